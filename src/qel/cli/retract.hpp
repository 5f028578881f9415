// `qel retract`: removes everything the project materialized (models, seeds, snapshots, stored
// test failures, and what only the materialization ledger records), on every engine, leaves
// first, after asking; then clears the retracted models' incremental state from the cache.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::cli::retract {

// Characters that mark an expression of dbt's richer selection language.
extern const std::set<char> _RICH_SELECTOR;
// Connection types whose relations are objects (deleted as files), not tables.
extern const std::set<std::string>& NON_SQL_TYPES;
// Progress lines are padded with dots up to this column.
inline constexpr int WIDTH = 88;

// One relation to drop.
struct DropPlanRow {
  std::optional<std::string> node_name;
  std::string connection;
  std::string schema;
  std::optional<std::string> relation;
  std::optional<std::string> format;
  std::optional<std::string> kind;  // "table", "view" or none

  bool operator==(const DropPlanRow&) const = default;
};

// Whether a data test leaves a relation behind (its stored failures). Throws qel::Error when
// `store_failures_as` is set to something that is not text.
bool _materializes_failures(const Value& n);
// The console stamp.
std::string now();
// The progress line of the drop walk (without its line break): stamp, row i of `total`, text,
// dots up to WIDTH (never fewer than two), tail.
std::string _line_text(long long i, std::size_t total, const std::string& text, const std::string& tail);
// Prints _line_text and flushes.
void line(long long i, std::size_t total, const std::string& text, const std::string& tail);
// Whether every failure message says the relation is already gone (a GONE_MARKERS phrase), and no
// message is a connect failure ("database ... does not exist" at connect is not a gone relation).
bool _already_gone(const std::vector<std::string>& attempts);
// Whether every expression is a plain name (true for none).
bool _all_plain(const std::vector<std::string>& select_exprs);

std::vector<DropPlanRow> _ledger_leftovers(const std::vector<DropPlanRow>& plan, const std::vector<Value>& entries,
                                           const Value& outputs);
bool _is_plain_name(const std::string& expr);
// Where dbt places a node on the target that retract runs on: its schema and its alias, each
// absent when dbt did not say. A manifest compiled for another target holds that target's schemas.
struct NodePlace {
  std::optional<std::string> schema, alias;
};
// (chosen unique ids, why): no selection gives (none, none); a failure (none, message). When dbt
// answers, `places` (if given) receives where it places each chosen node.
std::pair<std::optional<std::set<std::string>>, std::optional<std::string>> resolve_selection(
    const std::string& project_dir, const std::optional<std::string>& profiles_dir,
    const std::optional<std::string>& target, const std::optional<std::vector<std::string>>& select,
    const std::optional<std::vector<std::string>>& exclude,
    std::map<std::string, NodePlace>* places = nullptr);
// Why a plan came out empty. `declared`: the relations the project's manifest lands (before the
// ledger trimmed them).
std::string _empty_plan_reason(const std::string& project_dir, const std::optional<std::string>& select,
                               const std::optional<std::vector<Value>>& ledger_entries, std::size_t declared = 0);
std::pair<std::vector<DropPlanRow>, std::vector<DropPlanRow>> _source_declared_keeps(
    const std::vector<DropPlanRow>& plan, const Value& sources, const std::optional<std::string>& selected);
std::optional<std::string> _relation_kind(const Value& node);
std::vector<std::pair<std::string, std::string>> _drop_statements(const std::string& ttype, const std::string& schema,
                                                                  const std::string& name,
                                                                  const std::optional<std::string>& kind = std::nullopt,
                                                                  const std::optional<std::string>& database = std::nullopt);
long long _clear_incremental_state(const std::string& project_dir, const std::vector<std::string>& models,
                                   bool sweep_all = false);
std::vector<std::string> _reverse_topo(const Value& nodes, const Value& child_map);

// The verb's entry: the arguments after "retract"; returns the exit code.
int retract(const std::vector<std::string>& argv = {});

}  // namespace qel::cli::retract
