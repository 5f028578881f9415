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
  // The database the output attaches that the relation landed in (its name in the output's
  // `attach:` list); none for the output's own.
  std::optional<std::string> database = std::nullopt;
  // What told the landing the ledger records from another in the warehouse's catalog (the entry's
  // `held`); none where it was not kept, and nothing more is checked then.
  std::optional<std::string> held = std::nullopt;

  bool operator==(const DropPlanRow&) const = default;
};

// The console stamp.
std::string now();
// Prints the progress line of the drop walk (without its line break: stamp, row i of `total`,
// text, dots up to WIDTH, never fewer than two, tail) and flushes.
void line(long long i, std::size_t total, const std::string& text, const std::string& tail);
// Where dbt places a node on the target that retract runs on: its schema and its alias, each
// absent when dbt did not say. A manifest compiled for another target holds that target's schemas.
struct NodePlace {
  std::optional<std::string> schema, alias;
};
// (chosen unique ids, why): no selection gives (none, none); a failure (none, message). When dbt
// answers, `places` (if given) receives where it places each chosen node. `dbt_flags` (the user's
// --vars, --target-path, --log-path with their values) go on to dbt's ls.
std::pair<std::optional<std::set<std::string>>, std::optional<std::string>> resolve_selection(
    const std::string& project_dir, const std::optional<std::string>& profiles_dir,
    const std::optional<std::string>& target, const std::optional<std::vector<std::string>>& select,
    const std::optional<std::vector<std::string>>& exclude, std::map<std::string, NodePlace>* places = nullptr,
    const std::vector<std::string>& dbt_flags = {});

namespace detail {
// The kind of relation a node lands ("table" or "view"; none when its materialization lands none
// that retract knows): the drops pick their statements by it, the dispatcher records dbt's
// landings with it.
std::optional<std::string> relation_kind(const Value& node);
}  // namespace detail

// The verb's entry: the arguments after "retract"; returns the exit code.
int retract_cli(const std::vector<std::string>& argv);

// Settles the drops that runs which have ended left half recorded (their intents under
// .qel/intents): a drop known to have committed has its ledger entries and store records taken
// off; one cut short is asked of the warehouse, through the project's profile as the drop reached
// it, and its records follow what the warehouse holds. A drop whose connection now resolves to
// another place, or whose warehouse cannot be asked, stays for a later run, named in one warning
// line on stderr. The dispatcher calls it before a run that lands or drops.
void settle_left_drops(const std::string& project_dir, const std::optional<std::string>& profiles_dir);

}  // namespace qel::cli::retract
