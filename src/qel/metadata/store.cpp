#include "qel/metadata/store.hpp"

#include <sys/stat.h>

#include <mutex>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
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
)SQL";

namespace {

// One process may record from several load threads; DuckDB's own lock covers other processes.
std::mutex g_write_mutex;

std::string absolute(const std::string& dir) { return paths::abspath(dir.empty() ? "." : dir); }

bool file_exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Value json_or_empty(const Value& cell, const Value& fallback) {
  if (!cell.is_string()) return fallback;
  try {
    return parse_json(cell.get<std::string>());
  } catch (const Error&) {
    return fallback;
  }
}

std::unique_ptr<duck::Connection> open_store(const std::string& path, bool create) {
  if (create) {
    const std::string dir = path.substr(0, path.find_last_of('/'));
    ::mkdir(dir.c_str(), 0755);
  }
  auto con = std::make_unique<duck::Connection>(duck::Database::open(path));
  if (create) con->query(SCHEMA_SQL);
  return con;
}

bool has_table(duck::Connection& con, const std::string& table) {
  auto r = con.execute(
      "select count(*) from information_schema.tables where table_schema = 'main' and table_name = ?",
      {table});
  return !r.rows.empty() && r.rows[0][0].is_number_integer() && r.rows[0][0].get<long long>() > 0;
}

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }
Value opt(const std::optional<long long>& n) { return n ? Value(*n) : Value(nullptr); }

}  // namespace

std::string store_path(const std::string& project_dir) {
  return absolute(project_dir) + "/.qel/metadata.duckdb";
}

MetadataStore::MetadataStore(const std::string& project_dir) : path_(store_path(project_dir)) {}

bool MetadataStore::exists() const { return file_exists(path_); }

void MetadataStore::record_landed(const LandedRecord& r) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  auto con = open_store(path_, true);
  con->query("BEGIN TRANSACTION");
  try {
    con->execute(
        "delete from landed_relations where connection = ? and relation = ? and "
        "coalesce(lower(schema), '') = coalesce(lower(?), '')",
        {r.connection, r.relation, opt(r.schema)});
    con->execute(
        "insert into landed_relations values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "cast(? as timestamp))",
        {r.connection, r.engine, opt(r.schema), r.relation, r.model_name, r.kind, r.lane, opt(r.rows),
         json_text(r.column_types, false), json_text(r.pins, false), json_text(r.unpinned, false),
         r.verified, opt(r.verified_rows), timefmt::format_utc(timefmt::now(), "%Y-%m-%d %H:%M:%S")});
    con->query("COMMIT");
  } catch (...) {
    try {
      con->query("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

std::vector<Value> MetadataStore::landed(const std::optional<std::string>& connection) const {
  std::vector<Value> out;
  if (!exists()) return out;
  auto con = open_store(path_, false);
  if (!has_table(*con, "landed_relations")) return out;
  duck::Result r = connection
                       ? con->execute("select * from landed_relations where connection = ? "
                                      "order by recorded_at, rowid",
                                      {*connection})
                       : con->query("select * from landed_relations order by recorded_at, rowid");
  Value rows = r.objects();
  for (auto& row : rows) {
    for (const char* k : {"column_types", "pins", "unpinned"}) row[k] = json_or_empty(row[k], Value::object());
    out.push_back(row);
  }
  return out;
}

long long MetadataStore::remove_landed(const std::vector<LandedRemoval>& removals) {
  if (!exists() || removals.empty()) return 0;
  std::lock_guard<std::mutex> lock(g_write_mutex);
  auto con = open_store(path_, false);
  if (!has_table(*con, "landed_relations")) return 0;
  long long removed = 0;
  for (const auto& rm : removals) {
    auto r = con->execute(
        "delete from landed_relations where connection = ? and (relation = ? or model_name = ?) and "
        "(? is null or schema is null or lower(schema) = lower(?))",
        {rm.connection, rm.name, rm.name, opt(rm.schema), opt(rm.schema)});
    removed += r.rows_changed;
  }
  return removed;
}

std::vector<Value> MetadataStore::current(const std::string& connection) const {
  std::vector<Value> out;
  if (!exists()) return out;
  auto con = open_store(path_, false);
  if (!has_table(*con, "relations")) return out;
  auto r = con->execute(
      "select database, schema, table_name as \"table\" from relations where connection = ? "
      "order by captured_at, rowid",
      {connection});
  for (auto& row : r.objects()) out.push_back(row);
  return out;
}

std::vector<std::string> MetadataStore::pk_for(const std::string& connection, const std::string& schema,
                                               const std::string& table, const Value& database) const {
  std::vector<std::string> out;
  if (!exists()) return out;
  auto con = open_store(path_, false);
  if (!has_table(*con, "relations")) return out;
  const Value db = database.is_string() && !database.get<std::string>().empty() ? database : Value(nullptr);
  auto r = con->execute(
      "select primary_key from relations where connection = ? and coalesce(schema, '') = ? and "
      "table_name = ? and (? is null or database = ?) order by captured_at desc limit 1",
      {connection, schema, table, db, db});
  if (r.rows.empty()) return out;
  Value keys = json_or_empty(r.rows[0][0], Value::array());
  if (keys.is_array())
    for (const auto& k : keys)
      if (k.is_string()) out.push_back(k.get<std::string>());
  return out;
}

void MetadataStore::record_relation(const std::string& connection, const std::optional<std::string>& database,
                                    const std::string& schema, const std::string& table,
                                    const std::vector<std::string>& primary_key) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  auto con = open_store(path_, true);
  Value keys = Value::array();
  for (const auto& k : primary_key) keys.push_back(k);
  con->execute(
      "delete from relations where connection = ? and coalesce(database, '') = coalesce(?, '') and "
      "coalesce(schema, '') = ? and table_name = ?",
      {connection, opt(database), schema, table});
  con->execute("insert into relations values (?, ?, ?, ?, ?, cast(? as timestamp))",
               {connection, opt(database), schema, table, json_text(keys, false), timefmt::format_utc(timefmt::now(), "%Y-%m-%d %H:%M:%S")});
}

}  // namespace qel::metadata::store
