#include "qel/metadata/store.hpp"

#include <sys/stat.h>

#include <mutex>
#include <tuple>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/timefmt.hpp"

namespace qel::metadata::store {

const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS landed_relations (
  connection VARCHAR NOT NULL, engine VARCHAR, schema VARCHAR, relation VARCHAR NOT NULL,
  model_name VARCHAR, kind VARCHAR, lane VARCHAR, rows BIGINT, column_types VARCHAR,
  pins VARCHAR, unpinned VARCHAR, verified BOOLEAN, verified_rows BIGINT, recorded_at TIMESTAMP);
CREATE TABLE IF NOT EXISTS relations (
  connection VARCHAR NOT NULL, database VARCHAR, schema VARCHAR, table_name VARCHAR NOT NULL,
  primary_key VARCHAR, captured_at TIMESTAMP);
CREATE TABLE IF NOT EXISTS relation_columns (
  connection VARCHAR NOT NULL, database VARCHAR, schema VARCHAR, table_name VARCHAR NOT NULL,
  position INTEGER, column_name VARCHAR NOT NULL);
)SQL";

namespace {

Value text_or_null(const Value& database) {
  return database.is_string() && !database.get<std::string>().empty() ? database : Value(nullptr);
}

}  // namespace

std::string store_path(const std::string& project_dir) {
  return paths::abspath(project_dir.empty() ? "." : project_dir) + "/.qel/metadata.duckdb";
}

MetadataStore::MetadataStore(const std::string& project_dir) : path_(store_path(project_dir)) {}

MetadataStore::~MetadataStore() = default;

bool MetadataStore::exists() const {
  struct stat st{};
  return ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What a reader keeps of one connection: the relations in capture order (newest capture of a
// relation last) and the columns of each.
struct MetadataStore::Captured {
  struct Relation {
    Value database;  // text or null
    std::string schema;
    std::string table;
    Value primary_key;  // the JSON text as stored
  };
  std::vector<Relation> relations;
  // (database or "", schema, table) -> columns in order
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> columns;
};

void MetadataStore::close() const {
  con_.reset();
  captured_.clear();
}

duck::Connection* MetadataStore::reader() const {
  if (!con_) {
    if (!exists()) return nullptr;
    // A reader answers a few small queries: one thread and a small pool keep opening and closing
    // the file cheap.
    con_ = std::make_unique<duck::Connection>(duck::Database::open(
        path_, {{"access_mode", "READ_ONLY"},
                {"threads", "1"},
                {"memory_limit", "256MB"},
                {"allocator_background_threads", "false"}}));
  }
  return con_.get();
}

namespace {

// The rows of a query on a table the store may not have yet: none when the table is missing.
std::vector<std::vector<Value>> rows_if_table(duck::Connection& con, const char* table,
                                              const std::string& sql, const std::string& connection) {
  try {
    return con.execute(sql, {connection}).rows;
  } catch (const duck::DuckError& e) {
    const std::string what = e.what();
    if (what.find("Catalog Error") != std::string::npos && what.find(table) != std::string::npos) {
      return {};
    }
    throw;
  }
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& MetadataStore::TABLES() {
  static const std::vector<std::pair<std::string, std::string>> tables = {
      {"landed_relations", "recorded_at"}, {"relations", "captured_at"}, {"relation_columns", ""}};
  return tables;
}

std::vector<Value> MetadataStore::table_rows(const std::string& table,
                                             const std::optional<std::string>& connection,
                                             std::optional<double> since) const {
  std::string time_column;
  bool known = false;
  for (const auto& [name, column] : TABLES())
    if (name == table) {
      known = true;
      time_column = column;
    }
  if (!known) throw Error("unknown metadata table '" + table + "'");
  std::vector<Value> out;
  auto* con = reader();
  if (!con) return out;
  // The table name is one of the fixed names above; the filters are bound.
  std::string sql = "select * from " + table + " where (? is null or connection = ?)";
  std::vector<Value> params = {connection ? Value(*connection) : Value(nullptr),
                               connection ? Value(*connection) : Value(nullptr)};
  if (!time_column.empty()) {
    sql += " and (? is null or " + time_column + " >= make_timestamp(cast(? * 1000000 as bigint)))";
    params.push_back(since ? Value(*since) : Value(nullptr));
    params.push_back(since ? Value(*since) : Value(nullptr));
    sql += " order by " + time_column + ", rowid";
  } else {
    sql += " order by rowid";
  }
  try {
    for (auto& row : con->execute(sql, params).objects()) out.push_back(row);
  } catch (const duck::DuckError& e) {
    const std::string what = e.what();
    if (what.find("Catalog Error") != std::string::npos && what.find(table) != std::string::npos)
      return out;
    throw;
  }
  return out;
}

const MetadataStore::Captured& MetadataStore::captured(const std::string& connection) const {
  auto& slot = captured_[connection];
  if (slot) return *slot;
  auto cap = std::make_shared<Captured>();
  if (auto* con = reader()) {
    const auto rows = rows_if_table(
        *con, "relations",
        "select database, coalesce(schema, ''), table_name, primary_key from relations "
        "where connection = ? order by captured_at, rowid",
        connection);
    for (const auto& row : rows) {
      cap->relations.push_back({row[0], row[1].is_string() ? row[1].get<std::string>() : "",
                                row[2].is_string() ? row[2].get<std::string>() : "", row[3]});
    }
  }
  if (auto* con = reader()) {
    const auto rows = rows_if_table(
        *con, "relation_columns",
        "select coalesce(database, ''), coalesce(schema, ''), table_name, column_name "
        "from relation_columns where connection = ? order by position, rowid",
        connection);
    for (const auto& row : rows) {
      if (!row[2].is_string() || !row[3].is_string()) continue;
      cap->columns[{row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>()}]
          .push_back(row[3].get<std::string>());
    }
  }
  slot = cap;
  return *slot;
}

std::vector<Value> MetadataStore::current(const std::string& connection) const {
  std::vector<Value> out;
  for (const auto& rel : captured(connection).relations) {
    Value row = Value::object();
    row["database"] = rel.database;
    row["schema"] = rel.schema;
    row["table"] = rel.table;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> MetadataStore::pk_for(const std::string& connection,
                                               const std::string& schema, const std::string& table,
                                               const Value& database) const {
  std::vector<std::string> out;
  const Value db = text_or_null(database);
  const auto& rels = captured(connection).relations;
  // The newest capture of the relation decides.
  for (auto it = rels.rbegin(); it != rels.rend(); ++it) {
    if (it->schema != schema || it->table != table) continue;
    if (!db.is_null() && it->database != db) continue;
    if (!it->primary_key.is_string()) return out;
    Value keys;
    try {
      keys = parse_json(it->primary_key.get<std::string>());
    } catch (const Error&) {
      return out;
    }
    if (keys.is_array()) {
      for (const auto& k : keys) {
        if (k.is_string()) out.push_back(k.get<std::string>());
      }
    }
    return out;
  }
  return out;
}

std::vector<std::string> MetadataStore::columns_for(const std::string& connection,
                                                    const std::string& schema,
                                                    const std::string& table,
                                                    const Value& database) const {
  const Value db = text_or_null(database);
  const auto& cols = captured(connection).columns;
  if (!db.is_null()) {
    const auto it = cols.find({db.get<std::string>(), schema, table});
    return it == cols.end() ? std::vector<std::string>{} : it->second;
  }
  for (const auto& [key, names] : cols) {
    if (std::get<1>(key) == schema && std::get<2>(key) == table) return names;
  }
  return {};
}

// ------------------------------------------------------------------------------------ writers

namespace {

// One process may record from several load threads; DuckDB's own lock covers other processes.
std::mutex g_write_mutex;

const std::map<std::string, std::string>& WRITER_CONFIG() {
  static const std::map<std::string, std::string> config = {
      {"threads", "1"}, {"memory_limit", "256MB"}, {"allocator_background_threads", "false"}};
  return config;
}

std::unique_ptr<duck::Connection> open_writer(const std::string& path) {
  paths::make_dirs(paths::dirname(path), 0755);
  // A writer records a few rows per call: like a reader, one thread and a small pool keep opening
  // and closing (with its checkpoint) cheap.
  auto con = std::make_unique<duck::Connection>(duck::Database::open(path, WRITER_CONFIG()));
  con->query(SCHEMA_SQL);
  return con;
}

Value json_or(const Value& cell, const Value& fallback) {
  if (!cell.is_string()) return fallback;
  try {
    return parse_json(cell.get<std::string>());
  } catch (const Error&) {
    return fallback;
  }
}

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }
Value opt(const std::optional<long long>& n) { return n ? Value(*n) : Value(nullptr); }
std::string utc_now() { return timefmt::format_utc(timefmt::now(), "%Y-%m-%d %H:%M:%S"); }

}  // namespace

void MetadataStore::record_landed(const LandedRecord& r) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  close();
  auto con = open_writer(path_);
  con->query("BEGIN TRANSACTION");
  try {
    con->execute(
        "delete from landed_relations where connection = ? and relation = ? and "
        "coalesce(lower(schema), '') = coalesce(lower(?), '')",
        {r.connection, r.relation, opt(r.schema)});
    con->execute(
        "insert into landed_relations values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, cast(? as timestamp))",
        {r.connection, r.engine, opt(r.schema), r.relation, r.model_name, r.kind, r.lane, opt(r.rows),
         json_text(r.column_types, false), json_text(r.pins, false), json_text(r.unpinned, false), r.verified,
         opt(r.verified_rows), utc_now()});
    con->query("COMMIT");
  } catch (...) {
    try {
      con->query("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

std::vector<Value> MetadataStore::landed(const std::optional<std::string>& connection) {
  std::vector<Value> out;
  if (!exists()) return out;
  std::lock_guard<std::mutex> lock(g_write_mutex);
  close();
  auto con = open_writer(path_);
  const duck::Result r =
      connection ? con->execute("select * from landed_relations where connection = ? order by recorded_at, rowid",
                                {*connection})
                 : con->query("select * from landed_relations order by recorded_at, rowid");
  for (auto row : r.objects()) {
    for (const char* k : {"column_types", "pins", "unpinned"}) row[k] = json_or(row[k], Value::object());
    out.push_back(row);
  }
  return out;
}

long long MetadataStore::remove_landed(const std::vector<LandedRemoval>& removals) {
  if (!exists() || removals.empty()) return 0;
  std::lock_guard<std::mutex> lock(g_write_mutex);
  close();
  auto con = open_writer(path_);
  long long removed = 0;
  for (const auto& rm : removals) {
    removed += con->execute(
                      "delete from landed_relations where connection = ? and (relation = ? or model_name = ?) and "
                      "(? is null or schema is null or lower(schema) = lower(?))",
                      {rm.connection, rm.name, rm.name, opt(rm.schema), opt(rm.schema)})
                   .rows_changed;
  }
  return removed;
}

void MetadataStore::record_relation(const std::string& connection, const std::optional<std::string>& database,
                                    const std::string& schema, const std::string& table,
                                    const std::vector<std::string>& primary_key) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  close();
  auto con = open_writer(path_);
  Value keys = Value::array();
  for (const auto& k : primary_key) keys.push_back(k);
  con->execute(
      "delete from relations where connection = ? and coalesce(database, '') = coalesce(?, '') and "
      "coalesce(schema, '') = ? and table_name = ?",
      {connection, opt(database), schema, table});
  con->execute("insert into relations values (?, ?, ?, ?, ?, cast(? as timestamp))",
               {connection, opt(database), schema, table, json_text(keys, false), utc_now()});
}

std::vector<std::string> MetadataStore::capture_relations(
    const std::string& connection, const std::optional<std::string>& database,
    const std::vector<std::pair<std::optional<std::string>, std::string>>& seen, bool complete_sweep) {
  Value rows = Value::array();
  for (const auto& [schema, table] : seen) rows.push_back({{"s", opt(schema)}, {"t", table}});
  std::lock_guard<std::mutex> lock(g_write_mutex);
  close();
  auto con = open_writer(path_);
  // The whole list travels as one bound JSON text, so a connection of many thousand relations is
  // one statement, not one per relation.
  con->query("CREATE OR REPLACE TEMP TABLE qel_capture_seen (s VARCHAR, t VARCHAR)");
  con->execute(
      "insert into qel_capture_seen select distinct r.s, r.t from "
      "(select unnest(from_json(cast(? as JSON), '[{\"s\": \"VARCHAR\", \"t\": \"VARCHAR\"}]'), recursive := true)) r",
      {json_text(rows, false)});
  const std::string mine = "connection = ? and coalesce(database, '') = coalesce(?, '')";
  const std::string unseen = mine +
                             " and not exists (select 1 from qel_capture_seen x where coalesce(x.s, '') = "
                             "coalesce(schema, '') and x.t = table_name)";
  std::vector<std::string> forgotten;
  con->query("BEGIN TRANSACTION");
  try {
    if (complete_sweep) {
      const duck::Result gone = con->execute(
          "select schema, table_name from relations where " + unseen + " order by captured_at, rowid",
          {connection, opt(database)});
      for (const auto& row : gone.rows) {
        const std::string schema = row[0].is_string() ? row[0].get<std::string>() : "";
        forgotten.push_back(schema.empty() ? row[1].get<std::string>() : schema + "." + row[1].get<std::string>());
      }
      con->execute(
          "delete from relation_columns c where c.connection = ? and coalesce(c.database, '') = coalesce(?, '') "
          "and not exists (select 1 from qel_capture_seen x where coalesce(x.s, '') = coalesce(c.schema, '') "
          "and x.t = c.table_name)",
          {connection, opt(database)});
      con->execute("delete from relations where " + unseen, {connection, opt(database)});
    }
    const std::string now = utc_now();
    con->execute("update relations set captured_at = cast(? as timestamp) where " + mine +
                     " and exists (select 1 from qel_capture_seen x where coalesce(x.s, '') = coalesce(schema, '') "
                     "and x.t = table_name)",
                 {now, connection, opt(database)});
    con->execute(
        "insert into relations select ?, ?, x.s, x.t, '[]', cast(? as timestamp) from qel_capture_seen x "
        "where not exists (select 1 from relations r where r.connection = ? and coalesce(r.database, '') = "
        "coalesce(?, '') and coalesce(r.schema, '') = coalesce(x.s, '') and r.table_name = x.t)",
        {connection, opt(database), now, connection, opt(database)});
    con->query("COMMIT");
  } catch (...) {
    try {
      con->query("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  return forgotten;
}

}  // namespace qel::metadata::store
