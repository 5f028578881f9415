/*
 * Reads and checks snapshot configuration, and writes the SQL that keeps each snapshot's history
 * table. Defaults go in before the configs are merged and finish_snapshot_node checks the merged
 * result; update_snapshot relies on that check and derives the same Strategy again from the node.
 * The first run creates the table directly from the query. Later runs compute all changes into a
 * staging table, add new columns to the target, then close old versions and insert new ones in one
 * transaction. In the table, a null dbt_valid_to marks the current version of a row.
 */
#include "snapshots.hpp"

#include <algorithm>
#include <set>

#include "commands.hpp"
#include "project_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"

namespace dbt_standin {

using namespace detail;
namespace text = qel::text;
using qel::duck::quote_ident;
using qel::duck::quote_literal;

std::vector<std::pair<std::string, std::string>> snapshot_blocks(const std::string& source) {
  return named_blocks(source, "snapshot");
}

// Wraps the call as a template expression: ref('orders') becomes select * from {{ ref('orders')
// }}.
std::string snapshot_relation_sql(const std::string& relation) {
  return "select * from {{ " + text::strip(relation) + " }}";
}

// Puts each key in place with a null value, because strategy_of and finish_snapshot_node read them
// without asking whether they exist.
void add_snapshot_defaults(Value& c) {
  c["materialized"] = "snapshot";
  for (const char* key : {"strategy", "unique_key", "updated_at", "check_cols", "target_schema", "target_database",
                          "invalidate_hard_deletes", "hard_deletes"}) {
    c[key] = nullptr;
  }
}

namespace {

struct Strategy {
  std::string kind;                     // timestamp or check
  std::vector<std::string> keys;        // unique_key: one expression or a list of columns
  std::string updated_at;               // timestamp: the column
  bool all_columns = false;             // check_cols: all
  std::vector<std::string> check_cols;  // check: the columns as written
  // When set, rows whose key has vanished from the query are closed as well.
  bool invalidate_deletes = false;
};

Strategy strategy_of(const Node& n) {
  Strategy s;
  s.kind = text::ascii_lower(value_text(n.config["strategy"]));
  s.keys = str_list(n.config["unique_key"], {});
  s.updated_at = value_text(n.config["updated_at"]);
  const Value& cc = n.config["check_cols"];
  // Only the plain string all has this meaning; a list holding all names a column called all.
  s.all_columns = cc.is_string() && text::ascii_lower(cc.get<std::string>()) == "all";
  if (!s.all_columns) s.check_cols = str_list(cc, {});
  const Value& inv = n.config["invalidate_hard_deletes"];
  // Two settings can ask for this, and either one is enough.
  s.invalidate_deletes =
      (inv.is_boolean() && inv.get<bool>()) || text::ascii_lower(value_text(n.config["hard_deletes"])) == "invalidate";
  return s;
}

}  // namespace

void finish_snapshot_node(Node& n) {
  if (!qel::is_empty(n.config["target_schema"])) n.schema = value_text(n.config["target_schema"]);
  if (!qel::is_empty(n.config["target_database"])) n.database = value_text(n.config["target_database"]);
  Strategy s = strategy_of(n);
  if (s.kind.empty() || s.keys.empty()) {
    compilation_error(n, "Snapshots must be configured with a 'strategy' and 'unique_key'.");
  }
  if (s.kind == "timestamp" && s.updated_at.empty()) {
    compilation_error(n, "A snapshot with the 'timestamp' strategy must set 'updated_at'.");
  }
  if (s.kind == "check" && !s.all_columns && s.check_cols.empty()) {
    compilation_error(n, "A snapshot configured with the check strategy must specify a check_cols configuration.");
  }
  // Comes after the check for a missing strategy, so that an unset one gets the message about
  // required settings.
  if (s.kind != "timestamp" && s.kind != "check") {
    compilation_error(n, "The snapshot strategy '" + s.kind + "' is not one of 'timestamp', 'check'.");
  }
  // strategy_of recognises only invalidate, so another value would pass silently as ignore if it
  // did not stop here.
  std::string hd = text::ascii_lower(value_text(n.config["hard_deletes"]));
  if (!hd.empty() && hd != "ignore" && hd != "invalidate") {
    throw DbtError("Not supported by the qel stand-in for dbt: hard_deletes '" + hd + "' of " + node_label(n));
  }
}

namespace {

// Numbered from 1: index 0 gives dbt_unique_key_1.
std::string key_column(std::size_t i) { return "dbt_unique_key_" + std::to_string(i + 1); }

// Compares without regard to case, so ID in the query is not taken for a new column beside id.
bool has_column(const std::vector<std::string>& cols, const std::string& name) {
  std::string want = text::ascii_lower(name);
  return std::any_of(cols.begin(), cols.end(), [&](const std::string& c) { return text::ascii_lower(c) == want; });
}

// dbt's hash of the key and the version's time, the id of one version of one row.
std::string scd_hash(const std::vector<std::string>& parts) {
  // Joining with || gives null if one part is null, hence the coalesce. The separator keeps the
  // parts a, bc apart from ab, c, which would otherwise hash alike.
  std::vector<std::string> args;
  for (const auto& p : parts) args.push_back("coalesce(cast(" + p + " as varchar), '')");
  return "md5(" + text::join(args, " || '|' || ") + ")";
}

}  // namespace

// Expects a node that has passed finish_snapshot_node. Statements are returned only when all of
// them succeed; on failure the exception goes to the caller. The same `now` serves the whole run,
// so every row it stamps carries the same time.
std::string update_snapshot(const Project& p, const Node& n, Engine& e, const std::string& select_sql, double now,
                            const std::function<void(const std::string&)>& run) {
  const Strategy s = strategy_of(n);
  const std::string body = strip_semicolons(select_sql);
  std::string stamp = quote_literal(qel::timefmt::format_utc(now, "%Y-%m-%d %H:%M:%S.%f"));
  // DuckDB gets a real timestamp; other targets get the time as a text literal.
  const std::string now_sql = p.target.type == "duckdb" ? "cast(" + stamp + " as timestamp)" : stamp;
  const std::string target = e.rel(n.schema, n.alias);
  std::string all;
  auto step = [&](const std::string& sql) {
    run(sql);
    all += sql + ";\n";
  };

  e.ensure_schema(n.schema);
  if (!e.kind(n.schema, n.alias)) {
    // A version starts at the row's own updated_at under the timestamp strategy, and at the time
    // of the run under check.
    std::string upd = s.kind == "timestamp" ? "sbq." + s.updated_at : now_sql;
    std::vector<std::string> parts;
    for (const auto& k : s.keys) parts.push_back(k);
    parts.push_back(upd);
    // The nullif of a value with itself is always null but, unlike a bare null, takes its type
    // from that value, so dbt_valid_to can later hold such times.
    step("create table " + target + " as\nselect sbq.*,\n    " + scd_hash(parts) + " as dbt_scd_id,\n    " + upd +
         " as dbt_updated_at,\n    " + upd + " as dbt_valid_from,\n    nullif(" + upd + ", " + upd +
         ") as dbt_valid_to\nfrom (\n" + body + "\n) sbq");
    return all;
  }

  std::vector<std::string> existing = e.columns(n.schema, n.alias);
  // Which columns decide that a row changed; a column the table lacks means every row did.
  std::string row_changed;
  if (s.kind == "timestamp") {
    // Strictly later: a row whose updated_at equals the start of its open version is unchanged.
    row_changed = "snapshotted_data.dbt_valid_from < source_data." + s.updated_at;
  } else {
    std::vector<std::string> cols;
    if (s.all_columns) {
      // The limit of 0 asks for the column names without fetching rows.
      for (const auto& c : e.run("select * from (\n" + body + "\n) sbq limit 0").columns) cols.push_back(c);
    } else {
      cols = s.check_cols;
    }
    bool added = false;
    std::vector<std::string> tests;
    for (const auto& c : cols) {
      if (!has_column(existing, c)) added = true;
      // Names reported by the engine need quoting; configured check_cols are used exactly as
      // written.
      std::string q = s.all_columns ? quote_ident(c) : c;
      std::string a = "snapshotted_data." + q, b = "source_data." + q;
      // Comparing with null gives null, not true, so a change from or to null needs its own two
      // conditions.
      tests.push_back(a + " != " + b + " or (" + a + " is null and " + b + " is not null) or (" + a +
                      " is not null and " + b + " is null)");
    }
    // A column missing from the table could not be compared at all, so every row counts as changed
    // and gets a new version.
    row_changed = added || tests.empty() ? "1 = 1" : text::join(tests, "\n        or ");
  }
  std::vector<std::string> key_sel, join, scd_parts;
  for (std::size_t i = 0; i < s.keys.size(); ++i) {
    // The key expressions are evaluated both on the query and on the table, under the same
    // aliases, so that expressions can be joined like plain columns.
    key_sel.push_back(s.keys[i] + " as " + key_column(i));
    join.push_back("snapshotted_data." + key_column(i) + " = source_data." + key_column(i));
    scd_parts.push_back("source_data." + key_column(i));
  }
  const std::string upd = s.kind == "timestamp" ? "source_data." + s.updated_at : now_sql;
  scd_parts.push_back(upd);
  const std::string on = text::join(join, " and ");
  const std::string staging_name = n.alias + "__dbt_tmp";
  const std::string staging = e.rel(n.schema, staging_name);
  // A staging table left by an earlier failed run would make the create below fail.
  if (e.kind(n.schema, staging_name)) step("drop table " + staging);
  // Insertions holds new keys and new versions of changed rows; updates holds the same changed
  // rows with the old version's dbt_scd_id and an end time. For key 7, open since 10:00 and with
  // updated_at now 12:00, the first gives an open row from 12:00 and the second closes the old one
  // at 12:00, leaving no gap. Both use the same row_changed, so they agree on what changed, and
  // the parentheses around it contain its or conditions.
  std::string sql =
      "create table " + staging + " as\nwith snapshot_query as (\n    select sbq.*, " + text::join(key_sel, ", ") +
      "\n    from (\n" + body + "\n    ) sbq\n),\nsnapshotted_data as (\n    select tgt.*, " +
      text::join(key_sel, ", ") + "\n    from " + target + " tgt\n    where tgt.dbt_valid_to is null\n),\n" +
      "insertions as (\n    select 'insert' as dbt_change_type, source_data.*,\n        " + upd +
      " as dbt_updated_at, " + upd + " as dbt_valid_from, nullif(" + upd + ", " + upd + ") as dbt_valid_to,\n        " +
      scd_hash(scd_parts) +
      " as dbt_scd_id\n    from snapshot_query as source_data\n    left outer join snapshotted_data on " + on +
      "\n    where snapshotted_data." + key_column(0) + " is null or (\n        " + row_changed + "\n    )\n),\n" +
      "updates as (\n    select 'update' as dbt_change_type, source_data.*,\n        " + upd + " as dbt_updated_at, " +
      upd + " as dbt_valid_from, " + upd +
      " as dbt_valid_to,\n        snapshotted_data.dbt_scd_id as dbt_scd_id\n    from snapshot_query as source_data\n"
      "    join snapshotted_data on " +
      on + "\n    where (\n        " + row_changed + "\n    )\n)";
  std::string unions = "select * from insertions\nunion all\nselect * from updates";
  // With no source row left, the source columns are null and the end time is that of the run.
  // Because union all pairs columns by position, this select must keep the column order of the
  // other two.
  if (s.invalidate_deletes) {
    sql += ",\ndeletes as (\n    select 'delete' as dbt_change_type, source_data.*,\n        " + now_sql +
           " as dbt_updated_at, " + now_sql + " as dbt_valid_from, " + now_sql +
           " as dbt_valid_to,\n        snapshotted_data.dbt_scd_id as dbt_scd_id\n    from snapshotted_data\n"
           "    left join snapshot_query as source_data on " +
           on + "\n    where source_data." + key_column(0) + " is null\n)";
    unions += "\nunion all\nselect * from deletes";
  }
  // Stays outside the try, since a failed create leaves no staging table to drop.
  step(sql + "\n" + unions);
  try {
    // Columns new in the query are added to the table, as dbt does, before the rows move.
    std::set<std::string> skip = {"dbt_change_type"};
    // Helper columns serve only the comparison and must not reach the target; the dbt_ history
    // columns are not skipped, as the insert needs them.
    for (std::size_t i = 0; i < s.keys.size(); ++i) skip.insert(key_column(i));
    std::vector<std::string> moved;
    for (const auto& [col, type] : e.column_types(n.schema, staging_name)) {
      if (skip.count(col)) continue;
      if (!has_column(existing, col)) {
        step("alter table " + target + " add column " + quote_ident(col) + (type.empty() ? "" : " " + type));
      }
      moved.push_back(quote_ident(col));
    }
    // Closing and inserting succeed or fail together; otherwise a failure between them would leave
    // changed keys with no open version.
    e.begin();
    try {
      step("update " + target + " as dbt_internal_dest\nset dbt_valid_to = dbt_internal_source.dbt_valid_to\nfrom " +
           staging +
           " as dbt_internal_source\nwhere dbt_internal_source.dbt_scd_id = dbt_internal_dest.dbt_scd_id\n"
           "  and dbt_internal_source.dbt_change_type in ('update', 'delete')\n  and dbt_internal_dest.dbt_valid_to is "
           "null");
      // Naming the columns on both sides makes the target's own column order irrelevant.
      const std::string cols = text::join(moved, ", ");
      step("insert into " + target + " (" + cols + ")\nselect " + cols + " from " + staging +
           "\nwhere dbt_change_type = 'insert'");
      e.commit();
    } catch (...) {
      // Ends the transaction before the outer handler tries to drop the staging table.
      e.rollback();
      throw;
    }
  } catch (...) {
    // The failure being raised is what the caller hears of; a staging table that cannot be
    // dropped too is left, as the failed run would leave it.
    try {
      run("drop table " + staging);
    } catch (...) {
    }
    throw;
  }
  step("drop table " + staging);
  return all;
}

}  // namespace dbt_standin
