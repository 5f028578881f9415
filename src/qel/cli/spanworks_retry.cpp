// `qel retry` and `qel clone`: the previous run's failures again, and clones that leave the
// federation models where they landed.
#include "qel/cli/spanworks.hpp"
#include "qel/cli/spanworks_detail.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "qel/cli/exec_cmd.hpp"
#include "qel/cli/parse.hpp"
#include "qel/cli/run.hpp"
#include "qel/core/args.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/roles.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::spanworks {

using namespace detail;

// ---- retry ----

const std::vector<std::string> RETRYABLE = {"run", "build", "seed", "snapshot", "test", "compile"};
// Statuses are lowercased before they are looked up here, so each entry must stay in lower case.
// "skipped" counts because a node skipped behind a failed parent never ran either.
const std::set<std::string> RETRY_STATUSES = {"error", "fail", "skipped", "runtime error", "partial success"};

// Returns the previous command and the names to select, in the order the results list them. The
// manifest is optional: it supplies a node's name, and without it the name is cut out of the
// unique id. Throws when the run results are not a mapping.
std::pair<std::string, std::vector<std::string>> retry_plan(const Value& run_results,
                                                            const std::optional<Value>& manifest) {
  if (!run_results.is_object()) throw Error("run results must be a mapping");
  std::string command = nonempty_text(member(member(run_results, "args"), "which"));
  // Results that do not say which command wrote them are taken as those of a `run`.
  if (command.empty()) command = "run";
  const Value no_manifest;
  // Both branches are const lvalues, so the conditional yields a reference and not a temporary
  // copy. That matters because `nodes` is read throughout the loop below; `no_manifest` must
  // therefore outlive the loop as well.
  const Value& nodes = member(manifest ? *manifest : no_manifest, "nodes");
  std::vector<std::string> names;
  const Value& results = member(run_results, "results");
  // The command is returned even with no names, since the caller's "nothing to retry" message
  // quotes it.
  if (is_empty(results)) return {command, names};
  for (const auto& result : results) {
    const std::string status = text::lower(nonempty_text(member(result, "status")));
    if (RETRY_STATUSES.count(status) == 0) continue;
    const std::string uid = nonempty_text(member(result, "unique_id"));
    std::string name = nonempty_text(member(member(nodes, uid), "name"));
    // Without a manifest entry the third dotted part of the id serves: "model.shop.orders" gives
    // "orders", and "test.shop.unique_orders_id.ab12" gives "unique_orders_id". An id of fewer
    // than three parts is used whole.
    if (name.empty()) {
      auto parts = text::split(uid, ".");
      name = parts.size() >= 3 ? parts[2] : uid;
    }
    // Text from a file never becomes a flag of the retried command.
    if (name.empty() || name[0] == '-') continue;
    // Two results can come down to one name, such as models of the same name in two packages. The
    // first keeps its place and later ones are dropped; a set would lose the order of the results.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return {command, names};
}

namespace {

// The user's arguments go on unchanged to the retried command; they are checked first, against
// the options dbt's retryable commands take, so that a misspelt option is a usage error (2) even
// when there is nothing to retry and no command ever sees it.
void _check_retry_arguments(const Args& args) {
  args::ArgumentParser p("Re-run only the nodes that failed in the previous run", "qel retry");
  using Names = std::vector<std::string>;
  // Options that take exactly one value.
  for (const Names& names :
       {Names{"--target", "-t"}, Names{"--project-dir"}, Names{"--profiles-dir"}, Names{"--profile"}, Names{"--vars"},
        Names{"--threads"}, Names{"--state"}, Names{"--target-path"}, Names{"--log-path"}, Names{"--log-level"},
        Names{"--log-format"}, Names{"--selector"}, Names{"--defer-state"}, Names{"--favor-state"},
        Names{"--event-time-start"}, Names{"--event-time-end"}, Names{"--indirect-selection"}})
    p.add_argument(names);
  // Options that take a list. Extend gathers the values when the option is repeated, as in
  // `--select a --select b`.
  for (const Names& names : {Names{"--select", "-s"}, Names{"--models", "-m"}, Names{"--model"}, Names{"--exclude"},
                             Names{"--resource-type"}, Names{"--resource-types"}})
    p.add_argument(names).nargs(args::ONE_OR_MORE).action(args::Action::Extend);
  // Switches without a value. Count lets the same switch appear more than once without an error.
  for (const Names& names : {Names{"--full-refresh", "-f"},
                             Names{"--fail-fast", "-x"},
                             Names{"--debug", "-d"},
                             Names{"--quiet", "-q"},
                             Names{"--no-fail-fast"},
                             Names{"--no-partial-parse"},
                             Names{"--partial-parse"},
                             Names{"--use-colors"},
                             Names{"--no-use-colors"},
                             Names{"--write-json"},
                             Names{"--no-write-json"},
                             Names{"--warn-error"},
                             Names{"--version-check"},
                             Names{"--no-version-check"},
                             Names{"--store-failures"},
                             Names{"--empty"},
                             Names{"--defer"},
                             Names{"--no-defer"},
                             Names{"--print"},
                             Names{"--no-print"},
                             Names{"--populate-cache"},
                             Names{"--no-populate-cache"},
                             Names{"--introspect"},
                             Names{"--no-introspect"},
                             Names{"--static-parser"},
                             Names{"--no-static-parser"},
                             Names{"--send-anonymous-usage-stats"},
                             Names{"--no-send-anonymous-usage-stats"}})
    p.add_argument(names).action(args::Action::Count);
  // The parsed values are dropped on purpose: the call is made for its errors, and the retried
  // command gets the raw arguments.
  p.parse_args(args);
}

// The dbt command that the journal last recorded, when it failed after run_results.json
// was last written (`results_time`; nullopt: never written): dbt stopped before it ran a node (at
// parse, at connect), so the file tells of an earlier command if of any. nullopt otherwise.
std::optional<std::string> _failed_before_any_node(const std::string& project_dir,
                                                   const std::optional<double>& results_time) {
  // The dbt commands the dispatcher journals, which write the file once they run a node.
  static const std::set<std::string> journaled = {"run", "build", "snapshot"};
  // The first record of a journaled verb decides, whatever its outcome; records of other verbs are
  // passed over. This relies on the journal being read newest first.
  for (const Value& record : utils::operations::read_executions(project_dir)) {
    const std::string verb = nonempty_text(member(record, "verb"));
    if (journaled.count(verb) == 0) continue;
    const Value& started = member(record, "started_at");
    // A command that started before the file was last written may have written it, so the file is
    // believed. With the file written at 1000, a failed build started at 1200 is returned, while
    // one started at 900 is not. A record without a numeric start cannot be placed in time, and
    // the file is believed then too. With no file there is nothing to compare, and the status
    // alone decides.
    if (results_time && (!started.is_number() || started.get<double>() < *results_time)) return std::nullopt;
    if (member(record, "status") == "failed") return verb;
    // A later command that did not fail supersedes older failures, so the search ends here.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Works in stages: check the arguments, find the project, ask the journal, read the results, plan,
// then hand a rebuilt command line to the dispatcher. Returns 1 when a stage refuses, 0 when
// nothing needs a retry, and otherwise the retried command's own exit code.
int retry_cli(const Args& argv) {
  // Drops the verb word. The test for an empty list is needed because stepping past the end of an
  // empty vector is undefined.
  const Args args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  _check_retry_arguments(args);
  const std::string project_dir = spanworks::project_dir(args);
  // A folder in no project holds no previous run: it is named for what it is.
  if (const auto missing = parse::missing_project(project_dir)) {
    complain("Error: " + *missing);
    return 1;
  }
  const std::string path = paths::join(target_path(args), "run_results.json");
  const std::optional<double> results_time = paths::mtime(path);
  // Asked before the file's existence is tested: a first run that died while parsing leaves no
  // results, and would otherwise be reported as no previous run at all.
  if (const auto failed = _failed_before_any_node(project_dir, results_time)) {
    complain("nothing to retry — the previous `qel " + *failed +
             "` failed before running any node: run it again in full once what stopped it is mended");
    return 1;
  }
  if (!paths::lexists(path)) {
    complain("nothing to retry — " + utils::siteprefs::shown_path(project_dir, path) +
             " does not exist (no previous run here)");
    return 1;
  }
  Value run_results;
  try {
    run_results = parse_json(text::decode_utf8(files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES)));
  } catch (const std::exception& e) {
    complain("cannot read " + path + ": " + e.what());
    return 1;
  }
  // Missing or empty results are acceptable and lead to "nothing to retry". Anything else must be
  // an array of objects, so that a malformed file gets a plain message here before retry_plan
  // walks it.
  bool shaped = run_results.is_object();
  if (shaped) {
    if (const Value& results = member(run_results, "results"); !is_empty(results)) {
      shaped = results.is_array();
      for (const auto& r : shaped ? results : Value::array()) shaped = shaped && r.is_object();
    }
  }
  if (!shaped) {
    complain("cannot read " + path + ": not a run results object");
    return 1;
  }
  const auto manifest = spanworks::manifest(project_dir, args, false);
  auto [command, names] = retry_plan(run_results, manifest);
  // Tested before the command is, so a previous command that retry does not cover still ends with
  // 0 when it left no failures.
  if (names.empty()) {
    std::cout << "Nothing to retry — the previous `qel " << command << "` left no failed or skipped nodes.\n";
    std::cout.flush();
    return 0;
  }
  // The command comes from a file and becomes the verb that is dispatched, so it must be one of
  // the listed ones.
  if (std::find(RETRYABLE.begin(), RETRYABLE.end(), command) == RETRYABLE.end()) {
    complain("cannot retry a `qel " + command + "` — retry covers " + text::join(RETRYABLE, ", "));
    return 1;
  }
  std::cout << "Retrying " << names.size() << " node(s) from the previous `qel " << command
            << "`: " << text::join(names, ", ") << "\n";
  std::cout.flush();

  // A failed build of orders and customers, retried with `--threads 4`, becomes `build --select
  // orders customers --threads 4`; the recorded settings follow after that.
  Args retried = {command, "--select"};
  retried.insert(retried.end(), names.begin(), names.end());
  retried.insert(retried.end(), args.begin(), args.end());
  // The previous run's own target, variables and full refresh, unless the user says otherwise:
  // a failed `run --target prod` is retried on prod.
  const Value& recorded = member(run_results, "args");
  if (!flag(args, {"--target", "-t"})) {
    const std::string target = nonempty_text(member(recorded, "target"));
    if (!target.empty()) {
      retried.push_back("--target");
      retried.push_back(target);
    }
  }
  if (!flag(args, {"--vars"}) && std::find(args.begin(), args.end(), "--vars") == args.end()) {
    if (const Value& vars = member(recorded, "vars"); !is_empty(vars)) {
      retried.push_back("--vars");
      // A recorded string is passed on as it is. A mapping is written as JSON, which dbt can read
      // because `--vars` takes YAML: {"region": "eu"} goes through in that form.
      retried.push_back(vars.is_string() ? vars.get<std::string>() : json_text(vars));
    }
  }
  if (std::find(args.begin(), args.end(), "--full-refresh") == args.end()) {
    // A recorded true is required; null, false or text adds nothing.
    if (const Value& fr = member(recorded, "full_refresh"); fr.is_boolean() && fr.get<bool>()) {
      retried.push_back("--full-refresh");
    }
  }
  const std::function<int(const Args&)> dispatch = detail::bound_dispatch();
  // Calling an empty std::function would throw bad_function_call, which says nothing of the cause.
  if (!dispatch) throw Error("the command dispatcher is not bound: cannot retry");
  return dispatch(retried);
}

// ---- what dbt built ----

DbtTarget dbt_target(const Args& dbt_args) {
  DbtTarget out;
  out.project_dir = project_dir(dbt_args);
  out.profiles_dir = profiles_dir(dbt_args);
  // An empty folder counts as not given, so the lookups below fall back to their own search.
  if (out.profiles_dir && out.profiles_dir->empty()) out.profiles_dir.reset();
  out.profile = flag(dbt_args, {"--profile"}).value_or("");
  // The profile has to be settled before the target, because the default target is looked up
  // within that profile.
  if (out.profile.empty()) out.profile = profile_name(out.project_dir);
  out.connection = flag(dbt_args, {"--target", "-t"}).value_or("");
  if (out.connection.empty())
    out.connection = utils::siteprefs::default_target(out.project_dir, out.profiles_dir, out.profile).value_or("");
  if (out.connection.empty()) throw Error("no target named, and profile '" + out.profile + "' has no default target");
  out.profiles_folder = paths::dirname(utils::siteprefs::resolve_profiles_path(out.project_dir, out.profiles_dir));
  const integration::linkwright::Linkwright mapper(out.profiles_folder);
  // Lowercased so that engine names compare equal however the profile spells them.
  out.engine = text::ascii_lower(value_text(member(mapper.get_output(out.profile, out.connection), "type")));
  return out;
}

// ---- clone ----

std::vector<std::pair<std::string, std::string>> clone_skips(const Value& manifest,
                                                             const std::optional<std::string>& cli_target,
                                                             const std::optional<std::string>& default_target) {
  std::vector<std::pair<std::string, std::string>> skips;
  // Held in a local because the loop iterates over it through items(); a temporary in the loop's
  // head could be destroyed before the body runs.
  const Value federation = tasks::model_runner::federation_nodes(manifest);
  for (const auto& [uid, node] : federation.items()) {
    const std::string home =
        tasks::model_runner::resolve_model_target(node, cli_target, default_target).first.value_or("");
    skips.emplace_back(text_form(member(node, "name")), home.empty() ? "its target" : home);
  }
  // Sorted by name, then by home, so the message and the `--exclude` list come out in a steady
  // order.
  std::sort(skips.begin(), skips.end());
  return skips;
}

// Clones everything but the federation models. A manifest is needed to tell which those are: the
// project's own is tried first, then the one in the `--state` folder.
int clone_cli(const Args& argv) {
  Args args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  const std::string project_dir = spanworks::project_dir(args);
  const auto profiles_dir = spanworks::profiles_dir(args);
  const auto cli_target = flag(args, {"--target", "-t"});
  auto manifest = spanworks::manifest(project_dir, args, false);
  if (!manifest) {
    const auto state = flag(args, {"--state"});
    if (state && !state->empty()) {
      const std::string path = paths::join(*state, "manifest.json");
      if (auto text = files::try_read_regular_text(path, files::MAX_LARGE_FILE_BYTES)) {
        try {
          Value doc = parse_json(text::decode_utf8(*text));
          if (doc.is_object()) manifest = std::move(doc);
        } catch (const std::exception& e) {
          // An unreadable state manifest does not stop the clone; it is treated like an absent
          // one.
          logger()->debug("state manifest {} unreadable: {}", path, e.what());
        }
      }
    }
  }
  // With no manifest no model can be singled out, so the user's command goes on unchanged.
  if (!manifest) return land(argv);
  const auto skips = clone_skips(*manifest, cli_target, default_target(project_dir, profiles_dir, cli_target));
  if (!skips.empty()) {
    std::vector<std::string> listed;
    for (const auto& [name, home] : skips) listed.push_back(name + " (" + home + ")");
    // This is a notice and not a refusal: the other models are still cloned, and the exit code is
    // that of the clone.
    complain(std::to_string(skips.size()) +
             " federation model(s) are not cloned — each lives on its own engine, where only a run lands it: " +
             text::join(listed, ", ") + ". This build lands none of them: " + federation::roles::NOT_RUN_BY_THIS_BUILD +
             ".");
    // Added after the user's arguments, since the option takes every name that follows it:
    // `--state prod` becomes `clone --state prod --exclude orders`.
    args.push_back("--exclude");
    for (const auto& [name, home] : skips) args.push_back(name);
  }
  Args cmd = {"clone"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  // What the clones are lands as a run's relations do: recorded, with the kind dbt made them, and
  // judged for hidden values, so a whole-project retract takes them back.
  return land(cmd);
}

}  // namespace qel::cli::spanworks
