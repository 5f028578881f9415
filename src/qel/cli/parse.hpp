// The project's parse-health gate, asked by verbs before they start work on a project.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel::args {
class ArgumentParser;
class Namespace;
}  // namespace qel::args

namespace qel::integration::linkwright {
class Linkwright;
}

namespace qel::cli::parse {

struct GateResult {
  bool ok = true;
  int exit_code = 0;
};

// The one line that says `project_dir` holds no dbt_project.yml (a folder inside a project, a
// mistyped --project-dir); absent when it holds one.
std::optional<std::string> missing_project(const std::string& project_dir);

// Refuses (ok false, exit code 1, the refusal printed on stderr) a folder without dbt_project.yml
// (missing_project, after "Error: "), a dbt_project.yml that holds
// qel's own settings, and a `profile:` that the profiles.yml found for the project (through
// `profiles_dir`, DBT_PROFILES_DIR, the project folder, the current folder, ~/.dbt) reads well but
// lacks; passes every other project. Starts no process and writes no file.
// dbt's refusal of a `profile:` of dbt_project.yml that the profiles.yml found for the project
// (the same places) reads well but lacks, naming the file and the profiles it defines: one line.
// Absent when the profile is there, or when the file cannot say (missing, unreadable, empty),
// which each verb names in its own words. The gate refuses with it; a verb that may not run the
// whole gate (the diagnosis reports qel's keys in dbt_project.yml as findings) asks it alone.
std::optional<std::string> missing_profile(const std::string& project_dir,
                                           const std::optional<std::string>& profiles_dir);

// The one line that refuses a profile's own `target:` (rendered as dbt renders it) that no output
// of the profile in the profiles.yml found for the project bears, naming the profile, the file and
// the outputs it has. Absent when the output is there, or when the file, the profile or its target
// cannot say (each verb names that in its own words).
std::optional<std::string> missing_target(const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir);

// Also refuses (missing_target) a profile's own `target:` that it does not define, unless `target`
// (a --target value) is given and not empty: that one replaces it, and the verb names a --target
// the profile lacks in the connection mapping's words ("Output 'x' not found in project 'p'.
// Available: [...]. ...").
GateResult require_healthy(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                           const std::optional<std::string>& target = std::nullopt);

// The connection mapping's refusal of a --target (`target`) that the project's profile (`profile`,
// else dbt_project.yml's) in the profiles.yml found for the project does not define: "Output 'x'
// not found in project 'p'. Available: [...]. ...", one line. Absent when no target is named, the
// profile defines it, or the file or the profile cannot say (the verb's own work names that).
std::optional<std::string> unknown_target(const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          const std::optional<std::string>& target,
                                          const std::optional<std::string>& profile = std::nullopt);
// The same, for a verb that holds the mapper over the profiles.yml it reads.
std::optional<std::string> unknown_target(const integration::linkwright::Linkwright& mapper, const std::string& profile,
                                          const std::string& target);

// dbt's options that change how a verb of qel's own reads the project or where dbt writes, which
// seed and retract take as dbt's seed does: --vars, --target-path, --log-path and -q/--quiet
// (`quiet_help` the verb's own words for what -q leaves out).
void add_dbt_options(args::ArgumentParser& parser, const std::string& quiet_help);
// Those given (-q aside), in dbt's spelling with their values, for every dbt command the verb
// starts: dbt renders the project with the same vars and writes where the user said. A --vars
// that is no YAML mapping is the parser's error (status 2), as dbt refuses it, before anything runs.
std::vector<std::string> dbt_options(const args::ArgumentParser& parser, const args::Namespace& ns);

}  // namespace qel::cli::parse
