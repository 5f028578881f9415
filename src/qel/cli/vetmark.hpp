// Configuration diagnosis: what every model of a project really runs as, and what its written
// configuration gets wrong, read from the files alone and without writing anything.
//
// `run_checkup` is the one detection. One call is one pass: set-up (project file, profile,
// model paths, sources YAML), the walk over the model files, the checks in a fixed order over one
// shared pass state, then the report. The repair side acts on the report's `fixes` and nothing
// else, so the two can never disagree about what is wrong.
//
// Diagnosis report (a mapping, twelve keys in this order):
//   default_target   text   the target in force for the pass
//   default_dialect  text   the dialect of the default target's engine ("duckdb" when unknown)
//   project_dir      text   the argument, unchanged
//   phase            text   the argument, unchanged
//   results          list   findings in emission order: {model, tier, issue, action, ...}
//   fixed, suggested, info  counts of the tiers "fixed", "suggest", "info" ("manual" is in none)
//   effective        map    model rel -> the materialization it runs as, for every model
//   fixes            list   repairs: {model, path, fix_to, fix_kind, role_changed[, source]}
//   role_changes     list   sorted `model` of every repair whose role_changed is set
//   wrote            bool   always false
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/cli/flip_ai.hpp"
#include "qel/core/args.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/errors.hpp"

namespace qel::metadata::store {
class MetadataStore;
}

namespace qel::cli::vetmark {

// A value the diagnosis or the repair cannot accept (an unknown phase, a model file that is not
// UTF-8 text): the utilities' value error. The commands report it as one line and exit 1.
using utils::errors::InvalidValue;

// The config-block rewriter's refusal: the model computes its materialization from something
// the system cannot see, and the config call carries no literal to substitute.
struct ComputedMaterializationError : InvalidValue {
  using InvalidValue::InvalidValue;
};

inline constexpr std::string_view PHASE_BEFORE = "before";
inline constexpr std::string_view PHASE_AFTER = "after";
inline constexpr std::string_view PHASE_STANDALONE = "standalone";

using Patterns = std::optional<std::vector<std::string>>;

// Throws InvalidValue for an unknown phase (before anything is read) and for a model or YAML
// file under the model paths that is not UTF-8 text; files::FileError when profiles.yml, a model
// file or such a YAML file cannot be read; YamlError when profiles.yml or such a YAML file is not
// YAML.
Value run_checkup(const std::string& project_dir, const std::optional<std::string>& profiles_dir = std::nullopt,
                  const Patterns& select = std::nullopt, const Patterns& exclude = std::nullopt,
                  const std::string& phase = std::string(PHASE_STANDALONE),
                  const std::optional<std::string>& default_target = std::nullopt);

// ---- repairs ----
// Each targeted repair returns one line for a person and either writes its file (after a
// timestamped backup of the old text) or leaves it untouched; only invalid arguments and
// input-output failures throw. Files are read as UTF-8 with line feeds and written back so.

// mode "federate" (materialized='f_table', the target kept) or "drop" (the target= removed).
std::string fix_target_on_standard(const std::string& path, const std::string& mode);
// `new_mat` must be a legal name exactly as LEGAL holds it.
std::string fix_bad_materialization(const std::string& path, const std::string& new_mat);
// The model becomes the standard `new_mat`; its DuckDB SQL is kept when valid in `write_dialect`,
// else translated by the AI lane; without a translation it stays federated.
std::string fix_defederate(const std::string& path, const std::string& new_mat, const std::string& write_dialect);
// config.meta.connection of the source `source_name` of a sources YAML file, by a targeted
// insert that keeps the file's layout and comments; written only when the source then reads
// back with that connection.
std::string fix_missing_connection(const std::string& yml_path, const std::string& source_name,
                                   const std::string& connection);

// Carries out the repairs of `diagnosis` (computed by run_checkup when absent) that `phase`
// allows: "before" writes only "parsability" repairs, "after" and "standalone" every kind.
// Returns the diagnosis followed by phase, applied, fixed_files, needs_reflip,
// refused_computed, dry_run and wrote, and refused_settings (one line each) when a settings key
// could not be restored without changing what the file's mapping holds. Throws InvalidValue for an
// unknown phase before anything is read.
Value run_fix(const std::string& project_dir, const std::optional<std::string>& profiles_dir = std::nullopt,
              const Patterns& select = std::nullopt, const Patterns& exclude = std::nullopt, bool dry_run = false,
              const std::string& phase = std::string(PHASE_STANDALONE),
              const std::optional<std::string>& default_target = std::nullopt,
              const std::optional<Value>& diagnosis = std::nullopt);

// ---- commands ----
// Every `.bak` file the system's fixers left under `project_dir` (".git" folders skipped), in
// walk order: {removed (relative paths), count, bytes, dry_run}. Unless `dry_run`, each is deleted
// as it is found; `on_taken` hears of each at once. Throws qel::Error at the first failure.
Value run_clean_bak(const std::string& project_dir, bool dry_run = false,
                    const std::function<void(const std::string&)>& on_taken = {});
// The verbs' entries: the arguments after the verb, the exit code back.
int clean_bak_cli(const std::vector<std::string>& argv);
int checkup_cli(const std::vector<std::string>& argv);
int fix_cli(const std::vector<std::string>& argv);
// The numbered choices of `qel config-fix` on a terminal, one per suggest-tier finding of the
// repair report `out`; answers how many were resolved.
int interactive_resolve(const Value& out, const std::string& project_dir,
                        const std::optional<std::string>& profiles_dir = std::nullopt);

namespace detail {

// ---- vocabulary, built once on first use and read-only afterwards ----
const std::set<std::string>& STANDARD();
const std::set<std::string>& FEDERATED();
const std::set<std::string>& LEGAL();
// Provable misspelling -> the materialization it means, in the documented order.
const std::vector<std::pair<std::string, std::string>>& KNOWN_ALIASES();
const std::vector<std::string>& PHASES();
extern const char* const GENERATED_BY;

const Regex& CONFIG_BLOCK();
const Regex& MAT_IN_CONFIG();
const Regex& TARGET_IN_CONFIG();
const Regex& UNIQUE_KEY();
const Regex& REF();
const Regex& SOURCE();
const Regex& BAK();
const Regex& BASE_VIEW_SELECT();
const Regex& ONE_WORD();
const Regex& QUOTED_WORD();

// (source name, table name)
using SourcePair = std::pair<std::string, std::string>;

// The process-wide memo of source identifiers: every sources pass adds or replaces the pairs it
// reads and nothing removes one. Guarded, so passes may run on several threads.
void remember_identifier(const SourcePair& pair, const std::string& identifier);
std::optional<std::string> source_identifier(const SourcePair& pair);

// ---- nearest legal materialization ----
// 3 when the lengths (in code points) differ by more than 2, else the Levenshtein distance.
int edit_distance(std::string_view a, std::string_view b);
// The legal materialization `mat` provably means, or nullopt; `legal` defaults to LEGAL().
std::optional<std::string> nearest_legal(std::string_view mat);
std::optional<std::string> nearest_legal(std::string_view mat, const std::set<std::string>& legal);

// ---- sources map ----
struct SourcesMap {
  // (source, table) -> connection name, or nullopt when neither table nor source names one.
  std::map<SourcePair, std::optional<std::string>> connections;
  // {source, path} for every source entry that names no connection, in reading order.
  std::vector<Value> missing_conn;
};
// Every .yml/.yaml file under the model paths is read; one that is not a regular file, is over
// MAX_YAML_FILE_BYTES or cannot be read throws files::FileError, one that is not UTF-8 text
// InvalidValue, one that is not YAML YamlError, each text starting with the file's path.
SourcesMap load_sources_map(const std::string& project_dir, const std::vector<std::string>& model_paths);

// ---- selection ----
// Whether a model (its rel and name) is reported, by case-insensitive shell-style patterns.
bool selected(const std::string& rel, const std::string& name, const Patterns& select, const Patterns& exclude);

// ---- incremental keys ----
// The primary key the metadata store records for the first of `model_sources` whose connection's
// captured tables give one: (key, where), key being the one column's name or the list of the
// key's columns, where "<connection> <database.schema.table>". nullopt when nothing is recorded,
// when there is no store, and on any failure of the store.
std::optional<std::pair<Value, std::string>> store_primary_key(const std::string& project_dir,
                                                               const std::vector<SourcePair>& model_sources,
                                                               const SourcesMap& sources_map);

// ---- stale base views ----
// One "suggest" finding per generated base view that selects, bare, a column which its engine
// can only resolve quoted.
// `store`, when given, is the pass's open metadata store of the project.
std::vector<Value> stale_base_views(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                    const Patterns& select, const Patterns& exclude,
                                    const ::qel::metadata::store::MetadataStore* store = nullptr);
// The entries of a base view's select list (split at every comma, trimmed, empties dropped).
std::vector<std::string> selected_entries(std::string_view sql);
// The one column an entry names ("" when it names anything else); a quoted name loses its quotes.
std::string entry_column(std::string_view entry);

// ---- config-block rewriter and repair helpers ----
// The whole file as UTF-8 text with line feeds, read only when it is a regular file of a sane size
// (files::FileError otherwise); InvalidValue when it is not UTF-8.
std::string read_text(const std::string& path);
// [start, end) of the value of the first `materialized=` keyword inside one config call.
std::optional<std::pair<std::size_t, std::size_t>> materialized_span(std::string_view block);
// The value with its materialization literals replaced by `new_mat` (a lone quoted word always,
// other quoted words when they are legal names), and how many were replaced.
std::pair<std::string, int> substitute_materializations(std::string_view value, std::string_view new_mat);
// The model text with its first config call's materialization rewritten (or a config call put
// first); nullopt when nothing changes. Throws ComputedMaterializationError.
std::optional<std::string> set_materialization(std::string_view sql, std::string_view new_mat);
// write_backup of the old text, then the new text over the file.
void backup_and_write(const std::string& path, const std::string& old, const std::string& new_text);

// The dialect check and the AI lane that fix_defederate asks; tests put stand-ins here.
struct DefederateLanes {
  std::function<bool(const std::string& sql, const std::string& from, const std::string& to)> valid_in_dialect;
  std::function<flip_ai::FlipResult(const std::string& sql, const std::string& from, const std::string& to,
                                    const std::optional<std::string>& project_dir)>
      agentic_flip_sql;
};
DefederateLanes& defederate_lanes();

// ---- commands ----
// Nothing when `project_dir` is a folder; files::FileError "<dir>: No such file or directory" (or
// "Not a directory") otherwise, so that a mistyped --project-dir is never a clean project.
void require_project_dir(const std::string& project_dir);
// The parser both verbs share: -s/--select, -x/--exclude, --project-dir, --profiles-dir.
std::unique_ptr<args::ArgumentParser> checkup_parser(const std::string& prog, const std::string& description);
void print_checkup(const Value& out);
void print_fix(const Value& out);
// The picked option's index, or nullopt for a skip (Enter, a bad answer, end of input, Ctrl-C).
std::optional<std::size_t> ask_choice(const std::vector<std::string>& options);
bool is_tty();
// The output names of the project's profile, sorted; empty on any failure.
std::vector<std::string> profile_outputs(const std::string& project_dir,
                                         const std::optional<std::string>& profiles_dir);

}  // namespace detail

}  // namespace qel::cli::vetmark
