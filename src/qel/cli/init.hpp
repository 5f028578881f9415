// `qel init`: a new project whose default target is a local DuckDB file, so that `qel build`
// works at once, plus a matching DuckDB profile merged into dbt's profiles.yml.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qel::cli::init {

// The starter files, byte for byte. `PROJECT_YML`, `QEL_PROJECT_YML` and `README` hold
// `{name}` placeholders (see `fill`); the others are written verbatim (the starter model keeps
// its `{{ ref(...) }}` braces). The configuration repair restores a missing qel_project.yml from
// `QEL_PROJECT_YML` filled through `sanitize`.
extern const std::string PROJECT_YML;
extern const std::string QEL_PROJECT_YML;
extern const std::string README;
extern const std::string GITIGNORE;
extern const std::string SEED_CSV;
extern const std::string STARTER_MODEL;
extern const std::string SOURCES_YML;

// Every `{name}` of `text` replaced by `name`; nothing else changes.
std::string fill(const std::string& text, const std::string& name);

// A folder name or typed name as a valid project and profile name: ASCII letters, digits and
// underscores only, lower case, never starting with a digit ("p_" is put in front) nor empty
// ("qel_project"). Never fails.
std::string sanitize(const std::string& raw);

// The refusal of the profile merge; its text is the whole user-facing message.
struct MergeRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the merge did. `elsewhere` is set when a profile of that name was there already and does
// not land in this project's own <project>/<name>.duckdb: the warehouse it does use, in words
// ("/abs/a/shop/shop.duckdb", "its 'pg' output, a postgres connection"). The note then warns.
struct MergeOutcome {
  std::string note;
  std::optional<std::string> elsewhere;
  // The type of the output that profile uses, lower case ("" when it names none it has).
  std::string output_type;
  std::string output_name;
};

// The verb: the arguments after `init`; 0 after a complete scaffold, 1 for a refusal.
int init_cli(const std::vector<std::string>& argv);

namespace detail {
// The folder the merge reads and writes: DBT_PROFILES_DIR when set and not empty, else ~/.dbt.
std::string profiles_dir();
// The note of the profile merge: adds a DuckDB profile `name` (output dev, file
// <project>/<name>.duckdb) as the last profile of profiles.yml, keeping a timestamped backup of
// the old file; an existing profile of that name is used as it is. Throws MergeRefused.
std::string merge_profile(const std::string& name, const std::string& project_dir);
// Writes the starter files into `project_dir` (an existing folder) and returns (created, kept).
std::pair<std::vector<std::string>, std::vector<std::string>> scaffold(const std::string& project_dir,
                                                                       const std::string& name);
}  // namespace detail

}  // namespace qel::cli::init
