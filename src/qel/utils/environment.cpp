/*
 * Turns a verb's request into a dbt command line and runs it with captured output. An ls request
 * becomes plain arguments, run_dbt_captured puts the command prefix before them and lets
 * with_project_profiles add the profiles folder, and run_captured starts the child and turns a
 * time-out into an exception. The flag tables and the functions over them serve command lines with
 * options typed before the verb; the profile functions expect the verb first, so leading flags
 * have to be dealt with before.
 */
#include "qel/utils/environment.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>

#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/shell_words.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::utils::environment {

std::vector<std::string> split_words(const std::string& text) {
  qel::text::ShellWords split = qel::text::shell_words(text);
  if (split.unclosed_quote) throw Error("unclosed quotation in: " + text);
  return std::move(split.words);
}

namespace {

// The verbs of two words: a group and its command.
const std::set<std::string> VERB_GROUPS = {"docs", "source"};

// Verbs of two words are kept joined by one blank, the form in which reads_profile builds its key.
const std::set<std::string> PROFILE_VERBS = {
    "build", "clone",         "compile", "debug", "docs generate", "docs serve",       "list", "ls", "parse", "retry",
    "run",   "run-operation", "seed",    "show",  "snapshot",      "source freshness", "test"};

// The value of `--flag V` or `--flag=V` (the last one given), or nullopt.
std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& flag) {
  // Three outcomes are kept apart: nullopt when the flag is absent, an empty string when it is the
  // last word or has nothing after "=", else its value. Later occurrences overwrite earlier ones.
  std::optional<std::string> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      found = i + 1 < args.size() ? args[i + 1] : std::string();
      // Steps over the value, so that a value spelled like the flag is not taken for another
      // occurrence.
      ++i;
    } else if (args[i].rfind(flag + "=", 0) == 0) {
      found = args[i].substr(flag.size() + 1);
    }
  }
  return found;
}

}  // namespace

bool reads_profile(const std::vector<std::string>& args) {
  const std::size_t n = dbt_verb_words(args);
  // Zero words means the line is empty or begins with an option; args[0] may be read only after
  // this check.
  if (n == 0) return false;
  std::string verb = args[0];
  if (n == 2) verb += " " + args[1];
  return PROFILE_VERBS.count(verb) != 0;
}

std::vector<std::string> with_project_profiles(const std::vector<std::string>& args) {
  if (!reads_profile(args)) return args;
  const std::vector<std::string> flags(args.begin() + static_cast<std::ptrdiff_t>(dbt_verb_words(args)), args.end());
  // The user's own choice stands.
  if (flag_value(flags, "--profiles-dir")) return args;
  std::optional<std::string> project = flag_value(flags, "--project-dir");
  // An empty --project-dir names no folder to search from, so the line goes to dbt as typed.
  if (project && project->empty()) return args;
  const std::string ours = siteprefs::resolve_profiles_path(siteprefs::find_project_dir(project));
  if (!paths::is_file(ours)) return args;
  // dbt finds the same file by itself.
  const std::string theirs = siteprefs::dbt_profiles_path();
  // Real paths are compared, so a symlink or another spelling of the same file counts as the same
  // one and no flag is added.
  if (paths::is_file(theirs) && paths::realpath(theirs) == paths::realpath(ours)) return args;
  // The flag goes between the verb words and the user's flags: {"docs", "generate", "--select",
  // "a"} becomes {"docs", "generate", "--profiles-dir", DIR, "--select", "a"}.
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(dbt_verb_words(args)));
  out.push_back("--profiles-dir");
  out.push_back(paths::dirname(ours));
  out.insert(out.end(), flags.begin(), flags.end());
  return out;
}

const std::map<std::string, bool>& DBT_GLOBAL_FLAGS() {
  // Built once, on the first call, and shared from then on; a function-local static is also ready
  // for callers that run during static initialization.
  static const std::map<std::string, bool> table = [] {
    std::map<std::string, bool> out;
    // Switches, each with its "--no-" form.
    for (const char* name : {"cache-selected-only",
                             "debug",
                             "defer",
                             "fail-fast",
                             "favor-state",
                             "log-cache-events",
                             "macro-debugging",
                             "partial-parse",
                             "partial-parse-file-diff",
                             "populate-cache",
                             "print",
                             "quiet",
                             "send-anonymous-usage-stats",
                             "show-all-deprecations",
                             "single-threaded",
                             "static-parser",
                             "use-colors",
                             "use-colors-file",
                             "use-experimental-parser",
                             "version-check",
                             "write-json"}) {
      out[std::string("--") + name] = false;
      out[std::string("--no-") + name] = false;
    }
    // These switches are listed as they stand, without a "--no-" form.
    for (const char* name : {"-d", "-q", "-x", "--warn-error"}) out[name] = false;
    for (const char* name :
         {"--defer-state", "--indirect-selection", "--log-file-max-bytes", "--log-format", "--log-format-file",
          "--log-level", "--log-level-file", "--log-path", "--partial-parse-file-path", "--printer-width",
          "--record-timing-info", "-r", "--state", "--warn-error-options"})
      out[name] = true;
    return out;
  }();
  return table;
}

const std::map<std::string, bool>& DBT_COMMON_FLAGS() {
  static const std::map<std::string, bool> table = {
      {"--profile", true}, {"--profiles-dir", true}, {"--project-dir", true}, {"--target", true},
      {"-t", true},        {"--target-path", true},  {"--threads", true},     {"--vars", true}};
  return table;
}

std::optional<LeadingFlag> leading_flag(const std::string& item) {
  const std::size_t eq = item.find('=');
  // Without "=" the position is npos and substr takes the whole item as the name.
  const std::string name = item.substr(0, eq);
  for (const auto* table : {&DBT_GLOBAL_FLAGS(), &DBT_COMMON_FLAGS()}) {
    const auto it = table->find(name);
    if (it == table->end()) continue;
    if (eq != std::string::npos && !it->second) return std::nullopt;  // a switch takes no value
    // The next item is the value only when the flag takes one and none was attached: "--target"
    // gives true, "--target=dev" gives false.
    return LeadingFlag{name, it->second && eq == std::string::npos};
  }
  // A short flag with its value glued on ("-tdev").
  if (item.size() > 2 && item[0] == '-' && item[1] != '-') {
    // Reached only when the whole name is in neither table. "-tdev" is looked up as "-t", which
    // takes a value, and matches; "-dq" is looked up as "-d", a switch, and stays unrecognized.
    const std::string shorter = item.substr(0, 2);
    for (const auto* table : {&DBT_GLOBAL_FLAGS(), &DBT_COMMON_FLAGS()}) {
      const auto it = table->find(shorter);
      if (it != table->end() && it->second) return LeadingFlag{shorter, false};
    }
  }
  return std::nullopt;
}

std::size_t leading_global_flags(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::optional<LeadingFlag> found = leading_flag(args[i]);
    if (!found) break;
    i += found->value_follows ? 2 : 1;
  }
  // A flag at the end that lacks its value counts two items though one is there: {"-q",
  // "--target"} reaches 3 and is cut to 2, so the result can be used as an offset into `args`.
  return std::min(i, args.size());
}

std::size_t dbt_verb_words(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0][0] == '-') return 0;
  // A group counts as two words only when a plain word follows: {"docs", "generate"} gives 2,
  // while {"docs"} and {"docs", "--help"} give 1.
  if (VERB_GROUPS.count(args[0]) && args.size() > 1 && !args[1].empty() && args[1][0] != '-') return 2;
  return 1;
}

std::vector<std::string> dbt_cmd() {
  const char* v = std::getenv("QEL_DBT");
  if (v != nullptr) {
    auto words = split_words(v);
    if (!words.empty()) return words;
  }
  return {"dbt"};
}

process::Result run_captured(const std::vector<std::string>& cmd, int timeout_s, const std::string& cwd,
                             const std::optional<std::map<std::string, std::string>>& environment) {
  process::Options opts;
  opts.argv = cmd;
  opts.cwd = cwd;
  if (environment) {
    // Decided by whether a map was passed, not by its size: an empty map starts the child with no
    // variables at all.
    opts.clear_env = true;
    for (const auto& [name, value] : *environment) opts.env[name] = value;
  }
  // A step of work that must end sooner (a question of the chat) ends the child with it.
  const threads::StepLimit allowed = threads::within_deadline(std::chrono::seconds(timeout_s));
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(allowed.limit);
  // A group of its own: an interrupt reaches qel alone, and the time-out reaches the whole tree.
  opts.group = process::Group::NewGroup;
  process::Result res = process::run(opts);
  if (res.timed_out) {
    // The limit that came first picks the exception. The message below names `timeout_s`, which
    // would be untrue if the thread's deadline had stopped the child earlier.
    if (allowed.deadline_nearer) throw threads::DeadlineReached("the command was stopped: its time ran out");
    std::string listed;
    for (const auto& c : cmd) listed += (listed.empty() ? "" : ", ") + repr_text(Value(c));
    throw Error("Command '[" + listed + "]' timed out after " + std::to_string(timeout_s) + " seconds");
  }
  // Only a time-out becomes an error here; any other outcome is left in the result for the caller
  // to judge.
  return res;
}

process::Result run_dbt_captured(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = dbt_cmd();
  const std::vector<std::string> passed = with_project_profiles(args);
  cmd.insert(cmd.end(), passed.begin(), passed.end());
  return run_captured(cmd, DBT_CAPTURE_TIMEOUT_S);
}

std::vector<std::string> dbt_ls_args(const DbtLs& ls) {
  std::vector<std::string> args = {"ls"};
  for (const auto& type : ls.resource_types) {
    args.push_back("--resource-type");
    args.push_back(type);
  }
  args.push_back("--output");
  args.push_back(ls.output);
  if (!ls.output_keys.empty()) {
    args.push_back("--output-keys");
    // One flag is followed by all the keys, unlike --resource-type, which is repeated for each
    // type: keys name and alias give "--output-keys", "name", "alias".
    args.insert(args.end(), ls.output_keys.begin(), ls.output_keys.end());
  }
  if (ls.quiet) args.push_back("--quiet");
  args.insert(args.end(), ls.flags.begin(), ls.flags.end());
  return args;
}

process::Result run_dbt_ls(const DbtLs& ls) { return run_dbt_captured(dbt_ls_args(ls)); }

}  // namespace qel::utils::environment
