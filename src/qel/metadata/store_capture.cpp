// The capture's write: the relations seen on a connection, their columns and versions, and the
// staging leftovers, recorded in one transaction on the store's writer.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/metadata/store_detail.hpp"

namespace qel::metadata::store {

using namespace detail;

namespace {

using Relation = std::pair<std::optional<std::string>, std::string>;
using RelationKey = std::pair<std::string, std::string>;  // (schema or "", table), as compared

// The writer and the connection whose relations a capture records, as its statements bind them.
struct Recording {
  duck::Connection* con;
  const std::string& connection;
  const std::optional<std::string>& database;
  Value db;  // `database`, bound
  // Picks the connection's rows, binding `connection` and `db`.
  std::string mine = "connection = ? and coalesce(database, '') = coalesce(?, '')";
};

// Each relation seen once, in the order seen: new relations are recorded in capture order. A
// name that is no valid UTF-8 (an object's file name) is recorded with U+FFFD, as the store's
// JSON texts hold it; DuckDB takes no other text.
struct Seen {
  std::vector<Relation> relations;
  std::set<RelationKey> names;
};

Seen seen_once(const Capture& capture) {
  Seen out;
  std::vector<Relation>& seen = out.relations;
  std::set<RelationKey>& seen_names = out.names;
  const auto valid = [](const std::string& name) { return text::is_valid_utf8(name) ? name : text::decode_utf8(name); };
  std::set<Relation> once;
  for (const auto& [schema, table] : capture.seen) {
    Relation relation{schema ? std::optional<std::string>(valid(*schema)) : std::nullopt, valid(table)};
    if (!once.insert(relation).second) continue;
    seen_names.emplace(relation.first.value_or(""), relation.second);
    seen.push_back(std::move(relation));
  }
  return out;
}

// Which of the connection's recorded relations were seen is worked out in C++, from one plain read
// of them: DuckDB's joins and window functions cost several milliseconds each on a store just
// opened, even over a few rows. Only a sweep that forgets relations, or a partial capture, joins
// with the relations seen, which then go to a table through DuckDB's appender (a connection of
// many thousand relations is no statement per relation, and no JSON to unpack), made at the first
// need.
struct SeenTable {
  duck::Connection* con;
  const std::vector<Relation>& seen;
  bool made = false;

  void make() {
    if (made) return;
    con->query("CREATE OR REPLACE TEMP TABLE qel_capture_seen (s VARCHAR, t VARCHAR)");
    duck::Appender appender(*con, "temp", "main", "qel_capture_seen");
    for (const auto& [schema, table] : seen) {
      appender.text(schema).text(table);
      appender.end_row();
    }
    appender.flush();
    made = true;
  }
};

// The condition on the rows (of the table aliased `alias`) of the connection's relations not seen.
std::string unseen(const std::string& alias) {
  return "connection = ? and coalesce(" + alias +
         "database, '') = coalesce(?, '') and not exists (select 1 from "
         "qel_capture_seen x where coalesce(x.s, '') = coalesce(" +
         alias + "schema, '') and x.t = " + alias + "table_name)";
}

// The newest version of each relation of the connection, to compare the columns read with.
using NewestVersions = std::map<RelationKey, std::pair<long long, Value>>;

NewestVersions newest_versions(const Recording& rec, const Capture& capture) {
  duck::Connection* con = rec.con;
  NewestVersions newest;
  if (!capture.columns.empty()) {
    const duck::Result r = con->execute(
        "select coalesce(schema, ''), table_name, version_n, columns from relation_versions where " + rec.mine,
        {rec.connection, rec.db});
    std::map<RelationKey, const std::vector<Value>*> newest_row;
    for (const auto& row : r.rows) {
      const std::vector<Value>*& at = newest_row[{value_text(row[0]), value_text(row[1])}];
      if (!at || row[2].get<long long>() > (*at)[2].get<long long>()) at = &row;
    }
    for (const auto& [key, row] : newest_row)
      newest[key] = {(*row)[2].get<long long>(), parsed_or((*row)[3], Value::array())};
  }
  return newest;
}

// What the columns read change, as JSON lists the statements unpack: the new versions, the
// recorded columns rewritten (and the relations they belong to), and the primary keys.
struct ColumnWrites {
  Value versions = Value::array();
  Value columns = Value::array();
  Value read = Value::array();  // the relations whose recorded columns are rewritten
  Value keys = Value::array();
};

ColumnWrites column_writes(const Capture& capture, const NewestVersions& newest, CaptureResult& result) {
  ColumnWrites w;
  Value& versions = w.versions;
  Value& columns = w.columns;
  Value& read = w.read;
  Value& keys = w.keys;
  std::set<RelationKey> seen_keys;
  for (const auto& [schema, table] : capture.seen) seen_keys.emplace(schema.value_or(""), table);
  for (const auto& [key, cols] : capture.columns) {
    if (!seen_keys.count(key)) continue;  // a relation's columns stand only beside the relation
    Value list = Value::array();
    std::vector<std::pair<int, std::string>> pk;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      list.push_back(
          Value{{"name", cols[i].name}, {"type", cols[i].type.empty() ? Value(nullptr) : Value(cols[i].type)}});
      if (cols[i].pk_position > 0) pk.emplace_back(cols[i].pk_position, cols[i].name);
    }
    std::sort(pk.begin(), pk.end());
    Value pk_list = Value::array();
    for (const auto& [_, name] : pk) pk_list.push_back(name);
    if (!pk.empty()) keys.push_back(Value{{"s", key.first}, {"t", key.second}, {"k", json_text(pk_list, false)}});
    const auto prev = newest.find(key);
    // The recorded columns are written with each version: a relation whose columns match its
    // newest version keeps the ones recorded.
    if (prev != newest.end() && prev->second.second == list) continue;
    read.push_back(Value{{"s", key.first}, {"t", key.second}});
    for (std::size_t i = 0; i < cols.size(); ++i)
      columns.push_back(Value{{"s", key.first},
                              {"t", key.second},
                              {"p", static_cast<long long>(i + 1)},
                              {"c", cols[i].name},
                              {"d", cols[i].type.empty() ? Value(nullptr) : Value(cols[i].type)}});
    long long n = 1;
    Value changes = Value::object();
    if (prev != newest.end()) {
      changes = diff_columns(prev->second.second, list);
      n = prev->second.first + 1;
      ++result.new_versions;
    }
    versions.push_back(Value{{"s", key.first},
                             {"t", key.second},
                             {"n", n},
                             {"c", json_text(list, false)},
                             {"k", json_text(pk_list, false)},
                             {"ch", json_text(changes, false)}});
  }
  return w;
}

// One of the connection's recorded relations, with whether it was seen.
struct Recorded {
  std::optional<std::string> schema;
  std::string table;
  std::optional<long long> captured_at;  // microseconds
  long long rowid;
  bool seen;
};

struct RecordedRelations {
  std::vector<Recorded> relations;
  std::set<RelationKey> names;
};

RecordedRelations recorded_relations(const Recording& rec, const std::set<RelationKey>& seen_names) {
  duck::Connection* con = rec.con;
  RecordedRelations out;
  std::vector<Recorded>& recorded = out.relations;
  std::set<RelationKey>& recorded_names = out.names;
  for (const auto& row :
       con->execute("select schema, table_name, epoch_us(captured_at), rowid from relations where " + rec.mine,
                    {rec.connection, rec.db})
           .rows) {
    Recorded r{row[0].is_string() ? std::optional<std::string>(row[0].get<std::string>()) : std::nullopt,
               row[1].get<std::string>(),
               row[2].is_null() ? std::nullopt : std::optional<long long>(row[2].get<long long>()),
               row[3].get<long long>(), false};
    r.seen = seen_names.count({r.schema.value_or(""), r.table}) > 0;
    recorded_names.emplace(r.schema.value_or(""), r.table);
    recorded.push_back(std::move(r));
  }
  return out;
}

// A complete sweep forgets the recorded relations it did not see, and says which.
void forget_unseen(const Recording& rec, std::vector<Recorded>& recorded, SeenTable& seen_table,
                   CaptureResult& result) {
  duck::Connection* con = rec.con;
  // Forgotten in the order captured, oldest first (a capture time never set last), then as
  // recorded.
  std::vector<const Recorded*> gone;
  for (const auto& r : recorded)
    if (!r.seen) gone.push_back(&r);
  std::sort(gone.begin(), gone.end(), [](const Recorded* a, const Recorded* b) {
    if (a->captured_at.has_value() != b->captured_at.has_value()) return a->captured_at.has_value();
    if (a->captured_at != b->captured_at) return *a->captured_at < *b->captured_at;
    return a->rowid < b->rowid;
  });
  for (const Recorded* r : gone)
    result.forgotten.push_back(r->schema.value_or("").empty() ? r->table : *r->schema + "." + r->table);
  // The relations that go are those just listed. Their columns and versions go with them: a
  // capture records those only for relations it saw, and only this sweep forgets a relation,
  // so with none listed there is nothing to delete in any of the three.
  if (!gone.empty()) {
    seen_table.make();
    for (const char* table : {"relation_columns", "relation_versions", "relations"})
      con->execute(std::string("delete from ") + table + " c where " + unseen("c."), {rec.connection, rec.db});
    recorded.erase(std::remove_if(recorded.begin(), recorded.end(), [](const Recorded& r) { return !r.seen; }),
                   recorded.end());
  }
}

// The recorded relations seen take this capture's time. Where every one left was seen (a sweep,
// always), that is each of the connection's.
void stamp_seen(const Recording& rec, const std::vector<Recorded>& recorded, SeenTable& seen_table,
                const std::string& now) {
  duck::Connection* con = rec.con;
  const bool any_seen = std::any_of(recorded.begin(), recorded.end(), [](const Recorded& r) { return r.seen; });
  const bool all_seen = std::all_of(recorded.begin(), recorded.end(), [](const Recorded& r) { return r.seen; });
  if (any_seen && all_seen) {
    con->execute("update relations set captured_at = cast(? as timestamp) where " + rec.mine,
                 {now, rec.connection, rec.db});
  } else if (any_seen) {
    seen_table.make();
    con->execute("update relations set captured_at = cast(? as timestamp) where " + rec.mine +
                     " and exists (select 1 from qel_capture_seen x where coalesce(x.s, '') = coalesce(schema, '') "
                     "and x.t = table_name)",
                 {now, rec.connection, rec.db});
  }
}

// The relations seen that were not recorded, in the order seen.
void add_unrecorded(const Recording& rec, const std::vector<Relation>& seen,
                    const std::set<RelationKey>& recorded_names, const std::string& now) {
  duck::Connection* con = rec.con;
  std::optional<duck::Appender> added;
  for (const auto& [schema, table] : seen) {
    if (recorded_names.count({schema.value_or(""), table})) continue;
    if (!added) added.emplace(*con, "", "main", "relations");
    added->text(rec.connection).text(rec.database).text(schema).text(table).text(std::string("[]")).text(now);
    added->end_row();
  }
  if (added) added->flush();
}

// The columns, primary keys and versions the capture read.
void write_columns(const Recording& rec, const ColumnWrites& w, const std::string& now) {
  duck::Connection* con = rec.con;
  const std::string& connection = rec.connection;
  const Value& db = rec.db;
  if (!w.read.empty()) {
    con->execute(
        "delete from relation_columns c where c.connection = ? and coalesce(c.database, '') = coalesce(?, '') "
        "and exists (select 1 from (select unnest(from_json(cast(? as JSON), "
        "'[{\"s\": \"VARCHAR\", \"t\": \"VARCHAR\"}]'), recursive := true)) x "
        "where x.s = coalesce(c.schema, '') and x.t = c.table_name)",
        {connection, db, json_text(w.read, false)});
    con->execute(
        "insert into relation_columns (connection, database, schema, table_name, position, column_name, data_type) "
        "select ?, ?, nullif(x.s, ''), x.t, x.p, x.c, x.d from (select unnest(from_json(cast(? as JSON), "
        "'[{\"s\": \"VARCHAR\", \"t\": \"VARCHAR\", \"p\": \"INTEGER\", \"c\": \"VARCHAR\", \"d\": \"VARCHAR\"}]'), "
        "recursive := true)) x",
        {connection, db, json_text(w.columns, false)});
  }
  if (!w.keys.empty()) {
    con->execute(
        "update relations r set primary_key = x.k from (select unnest(from_json(cast(? as JSON), "
        "'[{\"s\": \"VARCHAR\", \"t\": \"VARCHAR\", \"k\": \"VARCHAR\"}]'), recursive := true)) x "
        "where r.connection = ? and coalesce(r.database, '') = coalesce(?, '') and coalesce(r.schema, '') = x.s "
        "and r.table_name = x.t",
        {json_text(w.keys, false), connection, db});
  }
  if (!w.versions.empty()) {
    // A first version is the baseline: carried through as it is captured.
    con->execute(
        "insert into relation_versions select ?, ?, nullif(x.s, ''), x.t, x.n, x.c, x.k, x.ch, "
        "cast(? as timestamp), case when x.n = 1 then cast(? as timestamp) end "
        "from (select unnest(from_json(cast(? as JSON), '[{\"s\": \"VARCHAR\", \"t\": \"VARCHAR\", \"n\": "
        "\"INTEGER\", \"c\": \"VARCHAR\", \"k\": \"VARCHAR\", \"ch\": \"VARCHAR\"}]'), recursive := true)) x",
        {connection, db, now, now, json_text(w.versions, false)});
  }
}

// The staging leftovers seen replace those recorded.
void replace_litter(const Recording& rec, const Capture& capture, const std::string& now) {
  duck::Connection* con = rec.con;
  con->execute("delete from staging_litter where " + rec.mine, {rec.connection, rec.db});
  for (const auto& [schema, table] : capture.litter)
    con->execute("insert into staging_litter values (?, ?, ?, ?, cast(? as timestamp))",
                 {rec.connection, rec.db, schema, table, now});
}

}  // namespace

namespace detail {

// record_capture's write on the writer `con`.
CaptureResult capture_into(duck::Connection* con, const std::string& connection,
                           const std::optional<std::string>& database, const Capture& capture, bool complete_sweep) {
  const Seen seen = seen_once(capture);
  const Recording rec{con, connection, database, opt(database)};
  SeenTable seen_table{con, seen.relations};
  CaptureResult result;
  const NewestVersions newest = newest_versions(rec, capture);
  const ColumnWrites writes = column_writes(capture, newest, result);

  in_transaction(*con, [&] {
    RecordedRelations recorded = recorded_relations(rec, seen.names);
    if (complete_sweep) forget_unseen(rec, recorded.relations, seen_table, result);
    const std::string now = utc_now();
    stamp_seen(rec, recorded.relations, seen_table, now);
    add_unrecorded(rec, seen.relations, recorded.names, now);
    write_columns(rec, writes, now);
    if (capture.litter_listed) replace_litter(rec, capture, now);
  });
  return result;
}

}  // namespace detail

}  // namespace qel::metadata::store
