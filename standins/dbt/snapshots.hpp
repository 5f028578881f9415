// Snapshots: `{% snapshot %}` blocks and YAML-configured snapshots read into nodes, and the
// type-2 history table that `dbt snapshot` keeps for each (the timestamp and check strategies, with
// dbt_scd_id, dbt_updated_at, dbt_valid_from and dbt_valid_to).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "project.hpp"

namespace dbt_standin {

// The {% snapshot name %}...{% endsnapshot %} blocks of a file: (name, body) in file order.
// JinjaError when a block is not closed.
std::vector<std::pair<std::string, std::string>> snapshot_blocks(const std::string& source);

// The SQL of a snapshot configured in YAML by its `relation:` (a ref() or source() call).
std::string snapshot_relation_sql(const std::string& relation);

// The configs a snapshot has before any is set.
void add_snapshot_defaults(qel::Value& config);

// Once the configs are merged and dbt's names applied: the legacy target_schema/target_database
// win over the generated names, and a snapshot without a usable strategy stops the parse.
void finish_snapshot_node(Node& n);

// Brings the snapshot's table up to date with `select_sql` (the compiled snapshot): built at the
// first run, then rows that changed closed (dbt_valid_to) and their new versions added. `run` runs
// one statement on `e`; `now` is the snapshot's time. The statements run, for target/run.
std::string update_snapshot(const Project& p, const Node& n, Engine& e, const std::string& select_sql, double now,
                            const std::function<void(const std::string&)>& run);

}  // namespace dbt_standin
