// What the files of qel.cli.spanworks share beyond its header: its logger, the dispatcher's nested
// entry, the complaint line, and the steps of the verbs that only these files and the module's
// tests call. Private to the module.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "qel/cli/spanworks.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"

namespace qel::cli::spanworks::detail {

std::shared_ptr<spdlog::logger> logger();
// One message on standard error, credentials masked.
void complain(const std::string& message);
// The dispatcher's `dispatch` as bound (empty when unbound).
std::function<int(const Args&)> bound_dispatch();

// A query result plus the query's wall-clock seconds, to the nearest hundredth.
struct PreviewResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  double secs = 0.0;
};

// ---- module tables ----
// Terminal colour and cursor sequences: \x1b\[[0-9;]*[A-Za-z]
const Regex& ANSI_RE();

// ---- argument scanning ----
// --project-dir, --profiles-dir, --target (or -t), --vars, --target-path, each in long separate
// form, in that order, each only when given (an empty value counts).
Args common(const Args& args);

// ---- the query lane ----
// The lower-case `type` of a profiles.yml output ("" without one). Throws the mapper's errors.
std::string connection_type(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                            const std::string& connection);
// Runs one SELECT on a connection: in this process for DuckDB and SQLite files, through the
// transfer tool otherwise; with `schema`, on the connection of that schema
// (Linkwright::map_schema_to_sling_url: on SQLite, the schema's own file). Throws QueryError, the
// mapper's errors, SlingNotFoundError or LiveQueryError, each with its user-facing text.
QueryResult query(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                  const std::string& connection, const std::string& sql, const std::string& schema = "");

// ---- node homes ----
// The ledger's last entry whose name, or else alias, is `name`; absent when none, or when the
// ledger cannot be read.
std::optional<Value> landing(const std::string& project_dir, const std::string& name);

// ---- previews ----
// SELECT * of a relation (quoted part by part for the engine), capped in the engine's dialect when
// limit > 0. Throws QueryError when the relation name cannot be quoted.
std::string preview_sql(const std::string& engine, const std::string& relation, long long limit);
// `database` (a node's, as dbt names it) when the output reaches it as another database than its own
// (a DuckDB file it attaches); "" for its own, none, or one it does not reach.
std::string other_database(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                           const std::string& connection, const std::string& database);
// `sql` trimmed of white space and its last run of ";", wrapped in a capped SELECT for the
// engine's dialect when limit > 0; the body stands on lines of its own.
std::string wrap_preview(const std::string& engine, const std::string& sql, long long limit);
// The wrapped query run through the query lane, with its duration.
PreviewResult preview_rows(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                           const std::string& connection, const std::string& sql, long long limit);
void print_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows);
// A header line, the table and an empty line; or one JSON line {node?, connection, show}.
void print_preview(const std::string& label, const std::string& connection, const std::string& where,
                   const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows, double secs,
                   bool as_json, const std::optional<std::string>& node = std::nullopt);

// ---- compile variables ----
// The common flags without --vars, then --vars and the JSON text of compile_vars; the common flags
// as they are (the user's --vars kept) when compile_vars fails.
Args compile_args(const Args& args);

// ---- show ----
// Selectors as model names: a bare model name of the manifest as it is, any other selector through
// `dbt ls` (its model names in dbt's order, or the selector itself when ls fails or selects no
// model); repeats dropped.
std::vector<std::string> resolve_names(const std::vector<std::string>& selectors, const Value& manifest,
                                       const Args& args);
// The compiled SQL of a model under `compiled` of dbt's target path (utils::siteprefs::
// dbt_target_path, `target_path` the user's --target-path): the first `<name>.sql` in a folder whose path
// has a "models" component or the components of one of the project's `model-paths`, the project's
// own package searched first, then the others in sorted order. Absent when there is none.
std::optional<std::string> compiled_sql(const std::string& project_dir, const std::string& name,
                                        const std::optional<std::string>& target_path = std::nullopt);
// One model of the default target: dbt compiles it, the compiled SQL runs capped on the target.
// The compile leaves target/run_results.json as it was; a compile that selected no node (the
// model's file is gone) is refused like one that wrote no SQL, whatever stale file is left.
// 0 for a printed preview, 1 after a one-line refusal or failure on standard error.
int show_native(const std::string& name, const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                const std::optional<std::string>& cli_target, const std::optional<std::string>& default_target,
                long long limit, bool as_json, const Args& args);
// One federation model: the federation lane's last landing of it on the output the model lands on
// (resolve_model_target), previewed on its own engine; a row that another lane left there, or one
// on another output, is no landing of the model.
int show_landed(const std::string& name, const Value& node, const std::string& project_dir,
                const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                const std::optional<std::string>& default_target, long long limit, bool as_json);
// The options among show's arguments (without the verb word) that neither qel show nor dbt's show
// takes, as `qel show --help` lists them, each as typed up to any "=": a misspelt --target or
// --limit would otherwise preview on the default target, or the default number of rows, as if it
// had been taken. A value is read as the verb's scanners read it (the item after its option,
// whatever it is, or after "="), and a short option may carry its value or further short switches
// in the same item, as dbt reads them; nothing after "--" is looked at.
std::vector<std::string> unknown_show_options(const Args& args);

// A seed (which dbt never compiles) previewed on --target, else the default target, from the
// relation it was loaded as there: the ledger's last landing of it on that output (by `qel seed`
// or dbt). When the ledger has it only on other outputs, one line says it is not on this one and
// where it is; when the ledger has none, its manifest schema and alias on that output (loaded by
// dbt itself, or by hand). Answers 0, or 1 after one failure line on standard error.
int show_seed(const std::string& name, const Value& node, const std::string& project_dir,
              const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
              const std::optional<std::string>& default_target, long long limit, bool as_json);
// An inline query: compiled by dbt when it touches nothing off the default target, else its
// references rewritten to the relations of the one connection that holds them all.
int show_inline(const std::string& sql, const Value& manifest, const Value& fed, const Args& args, const Args& argv,
                const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                const std::optional<std::string>& cli_target, const std::optional<std::string>& default_target,
                long long limit, bool as_json);
// What show_cli previews once its options are read and the target's login is not refused: the
// inline query, or each selected model and seed (federation models last). A login a preview's server
// refuses ends it (federation::haulwright::LoginRefused), which show_cli says in one line.
int show_previews(const Args& argv, const Args& args, const std::string& project_dir,
                  const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                  const std::optional<std::string>& default_target, long long limit, bool as_json);
// The SQL after dbt's "Compiled inline node is:" line, up to its next time-stamped line.
std::optional<std::string> compiled_inline(const std::string& text);

// ---- source freshness ----
// Seconds of a freshness period: minute, hour, day (any other name counts as an hour).
extern const std::map<std::string, double> PERIOD_S;
// A freshness threshold ({count, period}) in seconds; absent when it states none (not a mapping,
// or a count that is absent, null, zero or empty). A count that is no number throws.
std::optional<double> criterion_seconds(const Value& c);
// Whether a selector picks table `table` of source `src`: "*", "", "src", "src.*", "src.table",
// each optionally after "source:"; nothing else matches.
bool matches(const std::string& src, const std::string& table, const std::string& selector);
// A loaded-at value as seconds since the epoch (UTC; no offset means UTC); absent when it is null
// or no readable timestamp.
std::optional<double> parse_ts(const Value& value);
// Merges freshness results into the sources.json at `path` (created when missing or unreadable):
// earlier entries of the same sources go, the new ones are appended without connection and error.
// Throws, leaving the file as it was, when it holds JSON that is not an object of result objects.
void merge_sources_json(const std::string& path, const std::vector<Value>& results);

}  // namespace qel::cli::spanworks::detail
