// A dbt of our own for machines without dbt: the part of dbt-core 1.8 (with a DuckDB or SQLite
// adapter) that qel and its tests read, printing what dbt prints and writing the artifacts dbt
// writes. Test and demo scaffolding, never more.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.hpp"
#include "console.hpp"
#include "failure_script.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/stdout_check.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/core/yaml.hpp"
#include "qel/utils/clock.hpp"

namespace {

using namespace dbt_standin;

const char* const VERSION = "1.8.0";

// Flushes at once, so the text is out before a wait or an exit that follows and keeps its order
// with stderr.
void raw_out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void raw_err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// QEL_DBT_STANDIN_ARGV names a file that receives one JSON line per call: argv and folder.
void record_argv(const std::vector<std::string>& args) {
  // An unset variable and an empty one both switch the record off.
  const char* path = std::getenv("QEL_DBT_STANDIN_ARGV");
  if (!path || !*path) return;
  qel::Value line = qel::Value::object();
  // Taken before the arguments are parsed, so a call that later fails on its usage is recorded as
  // well. The program's own name is not in it.
  line["argv"] = args;
  line["folder"] = qel::paths::abspath(".");
  try {
    qel::files::append_text(path, qel::json_text(line, false) + "\n");
  } catch (const std::exception&) {
    // the record is for tests; one that cannot be written never stops the call
  }
}

// Gives the failure script this program's ways to match a command, print an error, wait and mask
// secrets. The static is built on first use, so the returned reference stays valid for later
// calls.
const standin_script::Hooks& script_hooks() {
  static const standin_script::Hooks h{
      "QEL_DBT_STANDIN_SCRIPT",
      [](const std::string& selector, const std::string& command) { return selector.empty() || selector == command; },
      [](const std::vector<std::string>& lines) {
        std::string t = qel::utils::clock::stamp() + "  Encountered an error:\n";
        // Masked line by line as the text is put together, so the single write below holds no
        // unmasked script line.
        for (const auto& l : lines) t += qel::secrets::mask_secrets(l) + "\n";
        raw_out(t);
      },
      raw_out,
      raw_err,
      [](double s) { usleep(static_cast<useconds_t>(s * 1e6)); },
      [](std::string_view n) {
        // Two checks that add up: is_secret_key gets the name in lower case, while the searches
        // look for the upper-case words anywhere in the name as given, so X_TOKEN_Y matches.
        return qel::secrets::is_secret_key(qel::text::ascii_lower(n)) || n.find("SECRET") != std::string_view::npos ||
               n.find("PASSWORD") != std::string_view::npos || n.find("TOKEN") != std::string_view::npos;
      },
      [](std::string_view t) { return qel::secrets::mask_secrets(t); },
  };
  return h;
}

// Carries the verb beside the message because usage() prints both. It is thrown while flags are
// parsed and ends in exit code 2.
struct UsageError : std::runtime_error {
  // The base class is initialised first and copies message_, so moving it into the member
  // afterwards is in the right order.
  UsageError(std::string verb_, std::string message_)
      : std::runtime_error(message_), verb(std::move(verb_)), message(std::move(message_)) {}
  std::string verb, message;
};

// Flags that take one value, several values, or none.
const std::set<std::string> ONE = {"--project-dir",
                                   "--profiles-dir",
                                   "--target",
                                   "-t",
                                   "--vars",
                                   "--output",
                                   "-o",
                                   "--inline",
                                   "--state",
                                   "--threads",
                                   "--limit",
                                   "--selector",
                                   "--log-level",
                                   "--log-format",
                                   "--target-path",
                                   "--log-path",
                                   "--indirect-selection",
                                   "--defer-state",
                                   "--event-time-start",
                                   "--event-time-end"};
// A name in this set without a branch of its own in parse_flags counts as selection, so an option
// added here alone would fill f.select.
const std::set<std::string> MANY = {"--select",
                                    "-s",
                                    "--models",
                                    "-m",
                                    "--model",
                                    "--exclude",
                                    "--resource-type",
                                    "--resource-types",
                                    "--exclude-resource-type",
                                    "--exclude-resource-types",
                                    "--output-keys"};
// Mostly accepted without effect, so that a call which passes them does not fail: parse_flags acts
// on quiet, full refresh and fail fast. Apart from -h and --help, an option in none of the three
// sets is a usage error.
const std::set<std::string> NONE = {"-q",
                                    "--quiet",
                                    "--full-refresh",
                                    "-f",
                                    "--fail-fast",
                                    "-x",
                                    "--debug",
                                    "-d",
                                    "--no-partial-parse",
                                    "--partial-parse",
                                    "--use-colors",
                                    "--no-use-colors",
                                    "--write-json",
                                    "--no-write-json",
                                    "--warn-error",
                                    "--no-version-check",
                                    "--store-failures",
                                    "--empty",
                                    "--no-fail-fast",
                                    "--no-print",
                                    "--no-populate-cache",
                                    "--populate-cache",
                                    "--defer",
                                    "--no-defer",
                                    "--favor-state",
                                    "--no-favor-state",
                                    "--version-check",
                                    "--introspect",
                                    "--no-introspect",
                                    "--compile",
                                    "--no-compile",
                                    "--static-parser",
                                    "--no-static-parser",
                                    "--send-anonymous-usage-stats",
                                    "--no-send-anonymous-usage-stats",
                                    "--no-inject-ephemeral-ctes"};

// Turns the words after the verb into Flags. The two lambdas share the index i and move it past
// the values they take, so the loop goes on at the next option. A single-value option given twice
// keeps its last value, while selections, exclusions and output keys add up.
Flags parse_flags(const std::string& verb, const std::vector<std::string>& args) {
  Flags f;
  f.verb = verb;
  f.args = args;
  bool project_named = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::optional<std::string> joined;
    // Splits at the first '=', so --vars=a=b becomes --vars with the value a=b. The value is taken
    // before the name is cut, since both come from the same text. A short option is not split:
    // -t=x stays whole and is unknown.
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      joined = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    }
    // Takes the next word as it stands, even with a leading dash. At the end of the line there is
    // none, which is a usage error.
    auto take_one = [&]() -> std::string {
      if (joined) return *joined;
      if (i + 1 >= args.size()) throw UsageError{verb, "Option '" + a + "' requires an argument."};
      return args[++i];
    };
    // Reads up to the next word that starts with a dash, though a lone "-" is still a value. From
    // --select a b --quiet it takes a and b and leaves --quiet to the loop. The joined form gives
    // one value and reads no further.
    auto take_many = [&]() {
      std::vector<std::string> out;
      if (joined) {
        out.push_back(*joined);
        return out;
      }
      while (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) out.push_back(args[++i]);
      if (out.empty()) throw UsageError{verb, "Option '" + a + "' requires an argument."};
      return out;
    };
    if (ONE.count(a)) {
      // Read before the options are told apart, so one without a branch below, such as
      // --log-level, still uses up its value, which would otherwise look like a stray argument.
      std::string v = take_one();
      // Kept apart from f.project_dir, so that the fallbacks after the loop can tell an explicit
      // folder from none and leave it alone.
      project_named = project_named || a == "--project-dir";
      if (a == "--project-dir")
        f.project_dir = v;
      else if (a == "--profiles-dir")
        f.profiles_dir = v;
      else if (a == "--target" || a == "-t")
        f.target = v;
      else if (a == "--vars")
        f.vars_text = v;
      else if (a == "--output" || a == "-o")
        f.output = v;
      else if (a == "--inline")
        f.inline_sql = v;
      else if (a == "--state")
        f.state = v;
      else if (a == "--threads")
        f.threads = v;
      else if (a == "--limit")
        f.limit = v;
      else if (a == "--selector")
        f.selector = v;
      else if (a == "--target-path")
        f.target_path = v;
      else if (a == "--log-path")
        f.log_path = v;
    } else if (MANY.count(a)) {
      auto vals = take_many();
      if (a == "--exclude") {
        f.exclude.insert(f.exclude.end(), vals.begin(), vals.end());
      } else if (a == "--resource-type" || a == "--resource-types") {
        f.resource_types.insert(f.resource_types.end(), vals.begin(), vals.end());
      } else if (a == "--exclude-resource-type" || a == "--exclude-resource-types") {
        f.exclude_resource_types.insert(f.exclude_resource_types.end(), vals.begin(), vals.end());
      } else if (a == "--output-keys") {
        // One value may hold several keys: the quoted text 'name alias' and the two separate words
        // both give two keys.
        for (const auto& v : vals) {
          for (const auto& k : qel::text::split_ws(v)) f.output_keys.push_back(k);
        }
      } else {
        f.select.insert(f.select.end(), vals.begin(), vals.end());
        f.select_given = true;
      }
    } else if (NONE.count(a)) {
      if (a == "-q" || a == "--quiet") f.quiet = true;
      if (a == "--full-refresh" || a == "-f") f.full_refresh = true;
      if (a == "--fail-fast" || a == "-x") f.fail_fast = true;
    } else if (a == "-h" || a == "--help") {
      // Ends the process from inside the parser, so no command runs. A bad option earlier in the
      // line has thrown before this is reached.
      raw_out("Usage: dbt " + verb + " [OPTIONS]\n\n  qel's stand-in for dbt " + verb + ".\n");
      std::exit(0);
    } else {
      throw UsageError{verb,
                       a.rfind("-", 0) == 0 ? "No such option: " + a : "Got unexpected extra argument (" + a + ")"};
    }
  }
  // As dbt does: without --project-dir, the folder DBT_PROJECT_DIR names, else the nearest folder
  // upward that holds dbt_project.yml (the current one when none does, which the command then names).
  const char* variable = std::getenv("DBT_PROJECT_DIR");
  // An empty variable counts as unset and leaves the choice to the upward search.
  if (!project_named && variable != nullptr && *variable != '\0') {
    f.project_dir = variable;
  } else if (!project_named) {
    f.project_dir = qel::paths::find_upward(".", "dbt_project.yml").value_or(".");
  }
  return f;
}

// One definition of selectors.yml as selection values: a selection text, a {method, value} mapping
// (with optional `parents` / `children`), or a {union: [...]} of those.
std::vector<std::string> selector_values(const qel::Value& def, const std::string& name) {
  if (def.is_string()) return qel::text::split_ws(def.get<std::string>());
  // Items may be unions themselves, hence the recursion. The results are joined in order with
  // duplicates kept; name is passed down just for the error text.
  if (def.is_object() && def.contains("union") && def["union"].is_array()) {
    std::vector<std::string> out;
    for (const auto& item : def["union"]) {
      auto more = selector_values(item, name);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
  if (def.is_object() && def.contains("method") && def.contains("value")) {
    const std::string method = qel::text_form(def["method"]);
    // fqn is written without a prefix: method fqn with value x gives "x", method tag with value
    // nightly gives "tag:nightly".
    std::string value = (method == "fqn" ? "" : method + ":") + qel::text_form(def["value"]);
    // Counts a real boolean true alone; a missing key or the text 'true' leaves the flag off. With
    // both flags set, tag:nightly becomes +tag:nightly+.
    auto flag = [&](const char* key) { return def.contains(key) && def[key].is_boolean() && def[key].get<bool>(); };
    if (flag("parents")) value = "+" + value;
    if (flag("children")) value += "+";
    return {value};
  }
  throw DbtError("Not supported by the qel stand-in for dbt: the definition of selector '" + name + "'");
}

// `--selector NAME` stands for the named selector of selectors.yml; as in dbt, it wins over
// --select and --exclude, which are then ignored.
void apply_selector(Flags& f) {
  if (!f.selector) return;
  // The selection is overwritten on a match below, but the exclusions would stay in force unless
  // they are cleared here.
  f.exclude.clear();
  const std::string path = qel::paths::join(f.project_dir, "selectors.yml");
  // A missing file becomes null, which holds no selectors, so it ends in the same "could not find"
  // error with an empty list of names.
  qel::Value doc = qel::paths::is_file(path) ? qel::load_yaml_file(path) : qel::Value();
  std::vector<std::string> names;
  if (doc.is_object() && doc.contains("selectors") && doc["selectors"].is_array()) {
    for (const auto& sel : doc["selectors"]) {
      if (!sel.is_object() || !sel.contains("name")) continue;
      const std::string name = qel::text_form(sel["name"]);
      if (name == *f.selector) {
        // The first selector with the name wins. One without a definition passes null, which
        // selector_values rejects, so it is reported as unsupported and not as missing.
        f.select = selector_values(sel.contains("definition") ? sel["definition"] : qel::Value(), name);
        f.select_given = true;
        return;
      }
      names.push_back(name);
    }
  }
  throw DbtError("Runtime Error\n  Could not find selector named " + *f.selector + ", expected one of " +
                 qel::repr_text(qel::Value(names)));
}

// Returns the exit code instead of exiting, so the call still ends through main and its last
// steps.
int usage(const UsageError& e) {
  raw_err("Usage: dbt " + e.verb + " [OPTIONS]\nTry 'dbt " + e.verb + " -h' for help.\n\nError: " + e.message + "\n");
  return 2;
}

}  // namespace

// Works in a fixed order: record the call, read the global flags, find the verb, apply the failure
// script, parse the verb's flags, run the command. Needs argc to be at least 1, since the
// arguments start after the program name. The result is the exit code.
int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  record_argv(args);
  // Global flags may come before the verb.
  bool quiet = false;
  std::optional<std::string> log_path;
  std::size_t i = 0;
  // Runs to the first word that is not an option, where i then rests on the verb. Options not
  // named here are skipped as single words, so one that takes a value needs a branch, or its value
  // would be read as the verb.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-q" || a == "--quiet")
      quiet = true;
    else if (a == "--log-path" && i + 1 < args.size())
      log_path = args[++i];
    else if (a.rfind("--log-path=", 0) == 0)
      log_path = a.substr(std::string("--log-path=").size());
    else if (a == "--log-format" || a == "--log-level" || a == "--profiles-dir")
      ++i;
    else if (a == "--version") {
      raw_out(std::string("Core:\n  - installed: ") + VERSION + " (qel stand-in)\n  - latest:    " + VERSION +
              " - Up to date!\n\nPlugins:\n  - duckdb: " + VERSION + " - Up to date!\n  - sqlite: " + VERSION +
              " - Up to date!\n");
      return 0;
    } else if (a == "-h" || a == "--help") {
      raw_out("Usage: dbt [OPTIONS] COMMAND [ARGS]...\n\n  qel's stand-in for dbt.\n");
      return 0;
    } else if (!a.empty() && a[0] == '-')
      continue;
    else
      break;
  }
  // Nothing but options, or nothing at all: the help text with code 2, where a requested help ends
  // with 0.
  if (i >= args.size()) {
    raw_out("Usage: dbt [OPTIONS] COMMAND [ARGS]...\n\n  qel's stand-in for dbt.\n");
    return 2;
  }
  std::string verb = args[i++];
  // dbt's verbs that the stand-in lacks: one line, whatever arguments follow them.
  if (verb == "run-operation" || verb == "retry" || verb == "init") {
    raw_err("Error: qel's stand-in for dbt has no " + verb + " (a real dbt has it).\n");
    return 2;
  }
  // The two groups: their commands as dbt has them now (`source snapshot-freshness` is gone).
  for (const auto& [group, command] :
       {std::pair<std::string, std::string>{"source", "freshness"}, {"docs", "generate"}}) {
    if (verb != group) continue;
    // Joins the two words into one verb and moves i past the second. A group with no word after
    // it, or with an option there, keeps its one-word verb, which matches no command further down.
    if (i < args.size() && args[i] == command) {
      verb = group + " " + command;
      ++i;
    } else if (i < args.size() && !args[i].empty() && args[i][0] != '-') {
      raw_err("Usage: dbt " + group + " [OPTIONS] COMMAND [ARGS]...\nTry 'dbt " + group +
              " -h' for help.\n\nError: No such command '" + args[i] + "'.\n");
      return 2;
    }
  }
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  // The script knows a command by one word: freshness for "source freshness", docs for "docs
  // generate", and ls for list, so both spellings of ls meet the same entry. It is applied before
  // the flags are parsed, so it can end a call whose options would be refused.
  std::string script_verb = verb == "source freshness" ? "freshness" : verb == "docs generate" ? "docs" : verb;
  try {
    standin_script::apply(script_hooks(), args, script_verb == "list" ? "ls" : script_verb);
  } catch (const standin_script::ScriptError& e) {
    raw_err(std::string(e.what()) + "\n");
    return e.code;
  }
  Flags f;
  try {
    f = parse_flags(verb, rest);
  } catch (const UsageError& e) {
    return usage(e);
  }
  // Quiet counts on either side of the verb. A --log-path after the verb wins over one before it.
  f.quiet = f.quiet || quiet;
  if (!f.log_path) f.log_path = log_path;
  // Set ahead of the selector and the command, so that whatever these print through the console
  // already follows it.
  console().set_quiet(f.quiet);
  try {
    // Inside the try because an unknown selector throws DbtError, which is then reported like a
    // failure of the command itself.
    apply_selector(f);
    if (verb == "debug") return cmd_debug(f);
    if (verb == "parse") return cmd_parse(f);
    if (verb == "ls" || verb == "list") return cmd_ls(f);
    if (verb == "compile") return cmd_compile(f);
    if (verb == "clean") return cmd_clean(f);
    if (verb == "deps") return cmd_deps(f);
    if (verb == "docs generate") return cmd_docs_generate(f);
    if (verb == "seed" || verb == "run" || verb == "test" || verb == "build" || verb == "snapshot" || verb == "clone" ||
        verb == "show" || verb == "source freshness") {
      return cmd_execute(f);
    }
  } catch (const ExitCode& e) {
    // A command ends with a code of its choice this way; nothing more is printed for it here.
    return e.code;
  } catch (const DbtError& e) {
    console().error("Encountered an error:");
    // A DbtError brings its full text, with a "Runtime Error" heading where one is wanted, as in
    // apply_selector. Other exceptions get that heading added below.
    console().plain(e.what());
    return 2;
  } catch (const std::exception& e) {
    console().error("Encountered an error:");
    console().plain(std::string("Runtime Error\n  ") + e.what());
    return 2;
  }
  // Reached by a verb that no branch matched, as the matching ones return. Its flags are parsed by
  // then, so a bad option is reported ahead of the unknown verb.
  std::string t = verb;
  raw_err("Usage: dbt [OPTIONS] COMMAND [ARGS]...\nTry 'dbt -h' for help.\n\nError: No such command '" + t + "'.\n");
  return 2;
}

int main(int argc, char** argv) {
  // Has to come before the first file is opened: on POSIX a new file takes the lowest free
  // descriptor, so with stdout closed at the start it could be given number 1.
  qel::open_standard_fds();
  // The code passes through finish_stdout, and its result, not run_main's own, is what the process
  // returns.
  const int code = qel::finish_stdout(run_main(argc, argv), "dbt");
  // A script's `linger`: the call's work is done and its files closed; it waits before it exits.
  standin_script::linger();
  return code;
}
