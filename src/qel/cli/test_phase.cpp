// `qel test`: dbt runs the data tests it can, the federation lane runs those that read a federation
// model or a source on another connection than the default target, and both land in one
// run_results.json. Without such tests the command is dbt's, unchanged.
#include "qel/cli/test_phase.hpp"

#include <iostream>
#include <set>

#include "qel/cli/spanprobe.hpp"
#include "qel/cli/spanworks.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::test_phase {

namespace sw = qel::cli::spanworks;

namespace {

// The data tests of `ls --output json` lines (log lines, anything not an object and nodes of
// another resource type skipped).
std::vector<Value> listed_tests(const std::string& out) {
  std::vector<Value> tests;
  for (const auto& line : text::splitlines(out)) {
    const auto start = line.find('{');
    if (start == std::string::npos) continue;
    try {
      Value v = parse_json(line.substr(start));
      if (v.is_object() && v.value("resource_type", "test") == "test") tests.push_back(std::move(v));
    } catch (const std::exception&) {
      // not JSON: one of dbt's log lines
    }
  }
  return tests;
}

// Replaces dbt's records of the lane's tests (same unique_id) and adds the others; without
// `onto_dbts` (dbt did not run) the file holds the lane's records alone.
void merge_results(const std::string& path, const std::vector<Value>& records, bool onto_dbts) {
  Value doc;
  if (auto text = onto_dbts ? files::try_read_regular_text(path, files::MAX_LARGE_FILE_BYTES) : std::nullopt) {
    try {
      doc = parse_json(*text);
    } catch (const std::exception&) {
      doc = nullptr;
    }
  }
  if (!doc.is_object()) doc = Value::object();
  if (!doc.contains("results") || !doc["results"].is_array()) doc["results"] = Value::array();
  Value& results = doc["results"];
  for (const auto& record : records) {
    bool replaced = false;
    for (auto& existing : results) {
      if (existing.is_object() && existing.value("unique_id", "") == record["unique_id"]) {
        existing = record;
        replaced = true;
      }
    }
    if (!replaced) results.push_back(record);
  }
  paths::make_dirs(paths::dirname(path));
  files::write_atomic(path, json_text(doc));
}

}  // namespace

int test_cli(const std::vector<std::string>& argv) {
  const sw::Args rest(argv.begin() + 1, argv.end());
  // A misspelt option stops the command before any test runs, on either lane.
  if (sw::refuses_unknown_options("test", "test", rest)) return 2;
  const std::string project_dir = sw::project_dir(rest);
  const auto profiles_dir = sw::profiles_dir(rest);
  // The compile and the ls see every selection and project flag of the user's, so that the lane
  // chooses from exactly the tests that dbt's own run would choose.
  const sw::Args selection = sw::selection_args(rest);
  const auto default_target = sw::default_target(project_dir, profiles_dir, sw::flag(rest, {"--target", "-t"}));
  // A login the server refuses stops the command before any test runs, in one line: first the
  // target's (dbt compiles and tests there), then those of the relations the lane reads.
  const auto refused = [&](const std::vector<std::string>& outputs) {
    const auto line = sw::refused_login(project_dir, profiles_dir, outputs);
    if (line) std::cerr << secrets::mask_secrets("Nothing tested: " + *line) << std::endl;
    return line.has_value();
  };
  if (refused({default_target.value_or("")})) return 1;

  sw::Args compile = {"compile"};
  const sw::Args compiled = sw::without(selection, sw::RESOURCE_TYPE_FLAGS);
  compile.insert(compile.end(), compiled.begin(), compiled.end());
  auto [compile_rc, compile_out] = sw::dbt_capture(compile);
  // A compile that fails is dbt's to tell, in its own run of the tests.
  if (compile_rc != 0) return sw::pass(argv);
  auto manifest = sw::manifest(project_dir, rest, false);
  if (!manifest) {
    // Without it nobody can tell which tests read other connections, and dbt would run those on
    // the default target.
    std::cerr << "qel: no tests run: dbt compiled the project but left no "
              << utils::siteprefs::shown_path(project_dir, paths::join(sw::target_path(rest), "manifest.json"))
              << " to tell which tests read other connections — run `dbt parse` to see why.\n";
    return 1;
  }

  utils::environment::DbtLs ls;
  if (sw::flag_values(rest, {"--resource-type", "--resource-types"}).empty()) ls.resource_types = {"test"};
  ls.flags = selection;
  auto [ls_rc, ls_out] = sw::dbt_capture(utils::environment::dbt_ls_args(ls));
  if (ls_rc != 0) return sw::pass(argv);

  const Value fed = tasks::model_runner::federation_nodes(*manifest);
  const Value& sources = member(*manifest, "sources");
  std::vector<std::string> reached;  // the outputs the lane reads
  auto foreign = [&](const std::string& id) {
    if (fed.contains(id)) {
      reached.push_back(
          tasks::model_runner::resolve_model_target(fed[id], std::nullopt, default_target).first.value_or(""));
      return true;
    }
    if (!sources.contains(id)) return false;
    auto conn = sw::source_connection(sources[id]);
    const bool on_lane = conn && !conn->empty() && (!default_target || *conn != *default_target);
    if (on_lane) reached.push_back(*conn);
    return on_lane;
  };
  std::vector<std::string> lane;
  std::vector<std::string> dbts;
  for (const auto& test : listed_tests(ls_out)) {
    const Value& nodes = member(member(test, "depends_on"), "nodes");
    bool on_lane = false;
    if (nodes.is_array()) {
      for (const auto& id : nodes)
        if (id.is_string() && foreign(id.get<std::string>())) on_lane = true;
    }
    (on_lane ? lane : dbts).push_back(test.value("name", ""));
  }
  if (lane.empty()) return sw::pass(argv);
  if (refused(reached)) return 1;

  // dbt ignores --exclude beside --selector, so a selector's run names dbt's own tests instead.
  sw::Args dbt_test;
  if (sw::flag(rest, {"--selector"})) {
    dbt_test = {argv.front()};
    sw::Args kept = sw::without(sw::without(rest, {"--selector"}, false), sw::SELECT_FLAGS);
    kept = sw::without(kept, sw::EXCLUDE_FLAGS);
    dbt_test.insert(dbt_test.end(), kept.begin(), kept.end());
    dbt_test.push_back("--select");
    dbt_test.insert(dbt_test.end(), dbts.begin(), dbts.end());
  } else {
    dbt_test = argv;
    dbt_test.push_back("--exclude");
    dbt_test.insert(dbt_test.end(), lane.begin(), lane.end());
  }
  const bool dbt_runs = !dbts.empty() || !sw::flag(rest, {"--selector"});
  const int dbt_rc = dbt_runs ? sw::pass(dbt_test) : 0;

  const auto outcome = spanprobe::run_spanprobe(project_dir, profiles_dir, *manifest, lane,
                                                sw::profile_name(project_dir), default_target.value_or(""));
  merge_results(paths::join(sw::target_path(rest), "run_results.json"), outcome.results, dbt_runs);
  return dbt_rc != 0 || outcome.failed > 0 ? 1 : 0;
}

}  // namespace qel::cli::test_phase
