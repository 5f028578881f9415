// Carrying recorded upstream changes through the project: the plan of what would change, built
// from the metadata store's pending versions and dbt's manifest, and its execution (the sources
// YAML column lists rewritten, the affected models rebuilt, the versions marked carried through).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/utils/project_index.hpp"

namespace qel::metadata::propagate {

// One sources YAML entry whose column list changes.
struct YmlEdit {
  std::string path;                                         // the YAML file, relative to the project folder
  std::string source;                                       // the source's name in that file
  std::string table;                                        // the table's name under it
  std::vector<std::string> drop;                            // column entries removed
  Value add = Value::array();                               // {"name", "type"} appended
  std::vector<std::pair<std::string, std::string>> retype;  // (column, new type)
  // "<path>: <source>.<table> — drop a, b; add c; retype d → T".
  std::string line() const;
};

// A model that names a column the change removed.
struct Breakage {
  std::string model;     // the model's name
  std::string path;      // its file, relative to the project folder
  std::string column;    // the removed column it names
  std::string source;    // "<source>.<table>" the column came from
  std::string evidence;  // the line of its SQL that names the column, trimmed
};

struct Plan {
  std::string error;               // empty when the plan could be built
  bool empty = true;               // nothing pending
  bool nothing_to_execute = true;  // pending changes, but no declaration or model depends on them
  std::vector<Value> pending;      // the store's pending records the plan covers
  std::vector<YmlEdit> yml_edits;
  Value affected = Value::array();      // model names downstream of the changed sources, in order
  Value full_refresh = Value::array();  // the incremental models among those rebuilt
  Value refused = Value::array();       // models a removed column breaks: never rebuilt
  std::vector<Breakage> breakages;
  std::vector<std::string> rebuild;  // the affected models not refused
  std::vector<std::string> plan_lines;
  std::optional<std::string> connection;
  std::optional<std::vector<std::string>> select;
  std::string project_dir;
  std::vector<std::string> lines() const { return plan_lines; }
};

struct Outcome {
  std::vector<std::string> outcome_lines;
  std::optional<std::string> error;  // absent when all went well
  Value incorporated = Value::array();
  Value run_output = "";
  std::vector<std::string> lines() const { return outcome_lines; }
};

// The plan for the current state of the project's metadata store: its pending versions on
// `connection` (all when none) whose schema, schema.table or table a `select` pattern matches
// (shell wildcards, any letter case; all when none); the sources the manifest declares for them
// (a source's `meta.connection`, schema and identifier); one YAML edit per such table whose entry
// lists columns; the models downstream of them in the manifest's child map; a model whose SQL
// (compiled, else raw) names a removed column as a word is refused, the rest rebuilt, incremental
// ones under a full refresh. Nothing pending: an empty plan. No manifest: `error` "no manifest —
// run qel parse first". Reads only.
Plan build_plan(const utils::project_index::ToolIndex* index, const std::string& project_dir,
                const std::optional<std::string>& connection = std::nullopt,
                const std::optional<std::vector<std::string>>& select = std::nullopt);

// The words after the program name that rebuild the plan's models: "run --select <models>", with
// "--full-refresh" when one of them is incremental; empty when nothing is to be rebuilt.
std::vector<std::string> rebuild_command(const Plan& plan);

// Runs qel with the words after the program name in the project folder and answers
// {"ok", "command", "returncode", "output"} (the assistant's command runner).
using CommandRunner = std::function<Value(const std::string& project_dir, const std::vector<std::string>& argv)>;

// Carries a plan out: rewrites each YAML file the edits name (a backup first, then the file
// rewritten in place; the column names and types it adds come from upstream and are written
// through jinja_text::inert, since dbt renders them), runs the rebuild command through `run`, and, when that succeeded
// (or there was nothing to rebuild), marks the plan's versions carried through. `capture_output` keeps the run's output
// in the outcome. A failed rebuild is the outcome's `error`; nothing is marked.
Outcome execute(const Plan& plan, bool capture_output = false, const CommandRunner& run = nullptr);

// Replaces build_plan and execute in this process (tests only); null restores them.
using PlanBuilder =
    std::function<Plan(const utils::project_index::ToolIndex*, const std::string&, const std::optional<std::string>&,
                       const std::optional<std::vector<std::string>>&)>;
using PlanExecutor = std::function<Outcome(const Plan&, bool)>;

namespace detail {
void set_plan_seam(PlanBuilder builder, PlanExecutor executor);
}  // namespace detail

// The parsed target/manifest.json of the project, else the index's manifest; null when neither.
std::shared_ptr<const Value> read_manifest(const utils::project_index::ToolIndex* index,
                                           const std::string& project_dir);

// The manifest's source nodes declaring one captured relation: `meta.connection` equal to
// `connection`, the schema and the identifier (else name) equal ignoring case.
std::vector<const Value*> declaring_sources(const Value& manifest, const std::string& connection,
                                            const std::string& schema, const std::string& table);

}  // namespace qel::metadata::propagate
