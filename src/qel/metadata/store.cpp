#include "qel/metadata/store.hpp"
#include "qel/metadata/store_detail.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <set>
#include <tuple>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"

namespace qel::metadata::store {

using namespace detail;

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
ALTER TABLE relation_columns ADD COLUMN IF NOT EXISTS data_type VARCHAR;
CREATE TABLE IF NOT EXISTS relation_versions (
  connection VARCHAR NOT NULL, database VARCHAR, schema VARCHAR, table_name VARCHAR NOT NULL,
  version_n INTEGER NOT NULL, columns VARCHAR, primary_key VARCHAR, changes VARCHAR,
  captured_at TIMESTAMP, incorporated_at TIMESTAMP);
CREATE TABLE IF NOT EXISTS staging_litter (
  connection VARCHAR NOT NULL, database VARCHAR, schema VARCHAR, table_name VARCHAR NOT NULL,
  seen_at TIMESTAMP);
CREATE TABLE IF NOT EXISTS retracted_relations (
  connection VARCHAR NOT NULL, schema VARCHAR, name VARCHAR NOT NULL, retracted_at TIMESTAMP);
ALTER TABLE landed_relations ADD COLUMN IF NOT EXISTS seq BIGINT;
ALTER TABLE retracted_relations ADD COLUMN IF NOT EXISTS seq BIGINT;
ALTER TABLE landed_relations ADD COLUMN IF NOT EXISTS landed_in VARCHAR;
ALTER TABLE retracted_relations ADD COLUMN IF NOT EXISTS landed_in VARCHAR;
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

MetadataStore::~MetadataStore() { close(); }

bool MetadataStore::exists() const {
  struct stat st {};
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
  // the same keys -> the columns' types (null when unknown), in the same order
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<Value>> types;
};

void MetadataStore::close() const {
  try {
    take_writer_ahead();
  } catch (const std::exception&) {
    // The writer was never opened: nothing of it to close.
  }
  con_.reset();
  captured_.clear();
  writer_.reset();
  writer_file_.reset();
}

namespace {

// A query of a reader; a file whose blocks cannot be read back is StoreBroken.
template <class Run>
auto reading(const std::string& path, Run&& run) {
  try {
    return run();
  } catch (const duck::DuckError& e) {
    if (is_broken_file(e.what())) {
      log::get("qel.metadata.store")->debug("{}: {}", path, e.what());
      throw StoreBroken(broken_text(path));
    }
    throw;
  }
}

}  // namespace

duck::Connection* MetadataStore::reader() const {
  try {
    take_writer_ahead();
  } catch (const std::exception&) {
    // The writer opened ahead failed: the reader opens the file its own way.
  }
  // A writer kept open serves the readers too: the file is open read-write in this process.
  if (writer_) return writer_.get();
  if (!con_) {
    if (!exists()) return nullptr;
    // A reader answers a few small queries: one thread and a small pool keep opening and closing
    // the file cheap. Where this process holds the file's writer (a capture, or a run, on another
    // store object), DuckDB refuses the file a second set of settings: the writer's open database
    // serves the read.
    try {
      con_ = std::make_unique<duck::Connection>(open_file({{"access_mode", "READ_ONLY"},
                                                           {"threads", "1"},
                                                           {"memory_limit", "256MB"},
                                                           {"allocator_background_threads", "false"}})
                                                    .db);
    } catch (const duck::DuckError& e) {
      if (!duck::is_config_conflict(e.what())) throw;
      con_ = std::make_unique<duck::Connection>(open_file(writer_config()).db);
    }
  }
  return con_.get();
}

namespace {

// The columns that hold JSON text.
constexpr const char* JSON_COLUMNS[] = {"column_types", "pins", "unpinned", "primary_key", "columns", "changes"};

}  // namespace

namespace detail {

// A JSON text cell parsed, else `fallback` (not text, or no JSON).
Value parsed_or(const Value& cell, const Value& fallback) {
  if (!cell.is_string()) return fallback;
  try {
    return parse_json(cell.get<std::string>());
  } catch (const Error&) {
    return fallback;
  }
}

}  // namespace detail

namespace {

// A query on `table`, which the store may not have (a store written before the table existed, or
// only by other writers): no rows when it is missing. A file whose blocks cannot be read back is
// StoreBroken.
duck::Result query_if_table(duck::Connection& con, const std::string& table, const std::string& sql,
                            const std::vector<Value>& params) {
  return reading(con.database()->path(), [&]() -> duck::Result {
    try {
      return con.execute(sql, params);
    } catch (const duck::DuckError& e) {
      const std::string what = e.what();
      if (what.find("Catalog Error") != std::string::npos && what.find(table) != std::string::npos) return {};
      throw;
    }
  });
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& MetadataStore::TABLES() {
  static const std::vector<std::pair<std::string, std::string>> tables = {{"landed_relations", "recorded_at"},
                                                                          {"relations", "captured_at"},
                                                                          {"relation_columns", ""},
                                                                          {"relation_versions", "captured_at"},
                                                                          {"staging_litter", "seen_at"}};
  return tables;
}

std::vector<Value> MetadataStore::table_rows(const std::string& table, const std::optional<std::string>& connection,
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
  std::vector<Value> params = {opt(connection), opt(connection)};
  if (!time_column.empty()) {
    sql += " and (? is null or " + time_column + " >= make_timestamp(cast(? * 1000000 as bigint)))";
    params.push_back(opt(since));
    params.push_back(opt(since));
    sql += " order by " + time_column + ", rowid";
  } else {
    sql += " order by rowid";
  }
  for (auto& row : query_if_table(*con, table, sql, params).objects()) {
    for (const char* k : JSON_COLUMNS)
      if (row.contains(k)) row[k] = parsed_or(row[k], row[k]);
    out.push_back(row);
  }
  return out;
}

bool MetadataStore::retracted_since(const std::string& connection, const std::optional<std::string>& schema,
                                    const std::vector<std::string>& names, double since) const {
  auto* con = reader();
  if (!con) return false;
  for (const auto& name : names) {
    const duck::Result r =
        query_if_table(*con, "retracted_relations",
                       "select count(*) from retracted_relations where connection = ? and lower(name) = lower(?) and "
                       "(schema is null or ? is null or lower(schema) = lower(?)) and "
                       "retracted_at >= make_timestamp(cast(? * 1000000 as bigint))",
                       {connection, name, opt(schema), opt(schema), since});
    if (!r.rows.empty() && !r.rows[0].empty() && r.rows[0][0] != 0) return true;
  }
  return false;
}

const MetadataStore::Captured& MetadataStore::captured(const std::string& connection) const {
  auto& slot = captured_[connection];
  if (slot) return *slot;
  auto cap = std::make_shared<Captured>();
  if (auto* con = reader()) {
    const duck::Result r = query_if_table(*con, "relations",
                                          "select database, coalesce(schema, ''), table_name, primary_key "
                                          "from relations where connection = ? order by captured_at, rowid",
                                          {connection});
    for (const auto& row : r.rows) {
      cap->relations.push_back({row[0], row[1].is_string() ? row[1].get<std::string>() : "",
                                row[2].is_string() ? row[2].get<std::string>() : "", row[3]});
    }
  }
  if (auto* con = reader()) {
    // `*`: a store written before the columns' types were recorded has no data_type column.
    const duck::Result r =
        query_if_table(*con, "relation_columns",
                       "select * from relation_columns where connection = ? order by position, rowid", {connection});
    for (const Value& row : r.objects()) {
      const Value& table = member(row, "table_name");
      const Value& column = member(row, "column_name");
      if (!table.is_string() || !column.is_string()) continue;
      const std::tuple<std::string, std::string, std::string> key{
          value_text(member(row, "database")), value_text(member(row, "schema")), table.get<std::string>()};
      cap->columns[key].push_back(column.get<std::string>());
      cap->types[key].push_back(member(row, "data_type"));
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

std::vector<std::string> MetadataStore::pk_for(const std::string& connection, const std::string& schema,
                                               const std::string& table, const Value& database) const {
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

std::vector<std::string> MetadataStore::columns_for(const std::string& connection, const std::string& schema,
                                                    const std::string& table, const Value& database) const {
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

std::vector<Value> MetadataStore::column_infos(const std::string& connection, const std::string& schema,
                                               const std::string& table, const Value& database) const {
  const Value db = text_or_null(database);
  const Captured& cap = captured(connection);
  std::vector<Value> out;
  for (const auto& [key, names] : cap.columns) {
    if (std::get<1>(key) != schema || std::get<2>(key) != table) continue;
    if (!db.is_null() && std::get<0>(key) != db.get<std::string>()) continue;
    const auto types = cap.types.find(key);
    for (std::size_t i = 0; i < names.size(); ++i) {
      Value col = Value::object();
      col["name"] = names[i];
      col["type"] = types != cap.types.end() && i < types->second.size() ? types->second[i] : Value(nullptr);
      out.push_back(std::move(col));
    }
    break;
  }
  return out;
}

Value MetadataStore::summary() const {
  Value out = Value::object();
  out["path"] = ".qel/metadata.duckdb";
  out["exists"] = exists();
  Value connections = Value::array();
  long long landed_count = 0;
  if (auto* con = reader()) {
    // One row per connection that any table names, with the counts of each table.
    std::map<std::string, Value> per;
    const auto count = [&](const char* table, const char* key) {
      const duck::Result r = query_if_table(
          *con, table, std::string("select connection, count(*) from ") + table + " group by 1 order by 1", {});
      for (const auto& row : r.rows) {
        Value& entry = per[value_text(row[0])];
        if (entry.is_null()) {
          entry = Value::object();
          entry["connection"] = row[0];
          for (const char* k : {"relations", "columns", "versions", "pending", "litter"}) entry[k] = 0;
        }
        entry[key] = row[1];
      }
    };
    count("relations", "relations");
    count("relation_columns", "columns");
    count("relation_versions", "versions");
    count("staging_litter", "litter");
    for (auto& [name, entry] : per) {
      entry["pending"] = static_cast<long long>(pending_changes(name).size());
      connections.push_back(entry);
    }
    const duck::Result landed_rows =
        query_if_table(*con, "landed_relations", "select count(*) from landed_relations", {});
    if (!landed_rows.rows.empty()) landed_count = landed_rows.rows[0][0].get<long long>();
  }
  out["connections"] = std::move(connections);
  out["landed_relations"] = landed_count;
  return out;
}

std::vector<Value> MetadataStore::pending_changes(const std::optional<std::string>& connection) const {
  std::vector<Value> out;
  auto* con = reader();
  if (!con) return out;
  const Value conn = opt(connection);
  const duck::Result r =
      query_if_table(*con, "relation_versions",
                     "select connection, database, schema, table_name, version_n, columns, incorporated_at is not null "
                     "from relation_versions where (? is null or connection = ?) "
                     "order by connection, coalesce(database, ''), coalesce(schema, ''), table_name, version_n",
                     {conn, conn});
  // The rows of one relation are consecutive, oldest version first.
  std::size_t i = 0;
  while (i < r.rows.size()) {
    std::size_t end = i;
    const auto same = [&](std::size_t a, std::size_t b) {
      for (int k = 0; k < 4; ++k)
        if (r.rows[a][k] != r.rows[b][k]) return false;
      return true;
    };
    while (end < r.rows.size() && same(i, end)) ++end;
    const auto& newest = r.rows[end - 1];
    if (newest[6] == false) {
      // The newest carried-through version, else the first one.
      std::size_t base = i;
      for (std::size_t k = i; k + 1 < end; ++k)
        if (r.rows[k][6] == true) base = k;
      const Value before = parsed_or(r.rows[base][5], Value::array());
      const Value after = parsed_or(newest[5], Value::array());
      Value rec = Value::object();
      rec["connection"] = newest[0];
      rec["database"] = newest[1];
      rec["schema"] = newest[2];
      rec["table"] = newest[3];
      rec["version_n"] = newest[4];
      rec["changes"] = diff_columns(before, after);
      rec["from_version"] = r.rows[base][4];
      rec["columns"] = after;
      Value removed = Value::array();
      for (const Value& c : rec["changes"]["removed"]) removed.push_back(c["name"]);
      rec["removed_columns"] = std::move(removed);
      out.push_back(std::move(rec));
    }
    i = end;
  }
  return out;
}

std::vector<Value> MetadataStore::litter(const std::optional<std::string>& connection) const {
  std::vector<Value> out;
  auto* con = reader();
  if (!con) return out;
  const Value conn = opt(connection);
  const duck::Result r = query_if_table(*con, "staging_litter",
                                        "select connection, database, schema, table_name as \"table\", "
                                        "strftime(seen_at, '%Y-%m-%dT%H:%M:%SZ') as seen_at from staging_litter "
                                        "where (? is null or connection = ?) order by connection, schema, table_name",
                                        {conn, conn});
  for (const Value& row : r.objects()) out.push_back(row);
  return out;
}

// ------------------------------------------------------------------------------------ writers

namespace {

// One process may record from several load threads; DuckDB's own lock covers other processes.
std::mutex g_write_mutex;

}  // namespace

namespace detail {

std::string utc_now() { return timefmt::format_utc(timefmt::now(), "%Y-%m-%d %H:%M:%S"); }

}  // namespace detail

duck::Connection* MetadataStore::writer(std::unique_ptr<duck::Connection>& own, std::optional<FileId>& file,
                                        bool repair) {
  // The reader goes first: one process opens the file one way at a time.
  con_.reset();
  captured_.clear();
  if (!keep_writer_) {
    Writer w = open_writer(std::nullopt, repair);
    own = std::move(w.con);
    file = w.file;
    return own.get();
  }
  take_writer_ahead();
  if (!writer_) {
    Writer w = open_writer(std::nullopt, repair);
    writer_ = std::move(w.con);
    writer_file_ = w.file;
  }
  file = writer_file_;
  return writer_.get();
}

template <class Body>
auto MetadataStore::write(Body&& body, bool repair) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  for (bool again = true;; again = false) {
    std::unique_ptr<duck::Connection> own;
    std::optional<FileId> file;
    duck::Connection* con = writer(own, file, repair);
    try {
      return body(*con);
    } catch (const duck::DuckError& e) {
      // A file whose header read fine but whose blocks do not: moved aside like one that opens
      // broken, and the call made once more on a new store.
      if (!is_broken_file(e.what())) throw;
      log::get("qel.metadata.store")->debug("{}: {}", path_, e.what());
      if (!again || !repair || !file) throw StoreBroken(broken_text(path_));
    }
    own.reset();
    writer_.reset();
    writer_file_.reset();
    con_.reset();
    captured_.clear();
    try {
      const files::FileLock aside(lock_path());
      set_aside(*file);
    } catch (const files::FileError& e) {
      throw StoreError(path_ + ": " + e.what());
    }
  }
}

void MetadataStore::take_writer_ahead() const {
  if (!writer_ahead_.valid()) return;
  Writer w = writer_ahead_.get();  // rethrows the opener's failure
  if (!writer_) {
    writer_ = std::move(w.con);
    writer_file_ = w.file;
  }
}

void MetadataStore::open_writer_ahead() {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  // Only a file already there: a run whose loads all fail leaves no store behind.
  if (!keep_writer_ || writer_ || writer_ahead_.valid() || !exists()) return;
  // The reader goes first, as in writer(): one process opens the file one way at a time.
  con_.reset();
  captured_.clear();
  writer_ahead_ = threads::start_or_defer([this] { return open_writer(); });
}

void MetadataStore::hold_writer(std::chrono::milliseconds wait) {
  if (!keep_writer_) return;
  {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    con_.reset();
    captured_.clear();
    try {
      take_writer_ahead();
    } catch (const std::exception&) {
      // The opener ahead found the file held: this call waits for it.
    }
    if (writer_) return;
  }
  // The wait holds no lock: the process's other stores write meanwhile.
  Writer w = open_writer(wait);
  std::lock_guard<std::mutex> lock(g_write_mutex);
  if (!writer_) {
    writer_ = std::move(w.con);
    writer_file_ = w.file;
  }
}

namespace {

// A time as the landed records keep it, to the microsecond (as the ledger orders a landing against
// a removal's drop), for make_timestamp.
long long micros(double seconds) { return std::llround(seconds * 1e6); }

// The condition on a row's `landed_in` that it names the database `in` does (or says none): its
// text, and every other path the store's rows name that is the same file (a hard link of it, as
// another output may name one database). Without `in`, every row.
std::string same_database(duck::Connection& con, const std::optional<std::string>& in) {
  if (!in) return "true";
  std::vector<std::string> spellings{*in};
  if (!in->empty() && (*in)[0] == '/') {
    // Every row's path, each looked at once here: a DISTINCT would build a hash table (megabytes
    // of memory to clear) for the few paths a store holds.
    const duck::Result r = con.query(
        "select landed_in from landed_relations where landed_in like '/%' union all "
        "select landed_in from retracted_relations where landed_in like '/%'");
    std::set<std::string> seen;
    for (const auto& row : r.rows) {
      if (row.empty() || !row[0].is_string()) continue;
      const std::string other = row[0].get<std::string>();
      if (!seen.insert(other).second) continue;
      if (std::find(spellings.begin(), spellings.end(), other) == spellings.end() && files::same_file(other, *in))
        spellings.push_back(other);
    }
  }
  std::string list;
  for (const auto& s : spellings) list += (list.empty() ? "" : ", ") + duck::quote_literal(s);
  return "(landed_in is null or landed_in in (" + list + "))";
}

}  // namespace

bool MetadataStore::record_landed(const LandedRecord& r) {
  const long long at = micros(r.landed_at ? *r.landed_at : timefmt::now());
  const Value seq = r.seq ? Value(*r.seq) : Value(nullptr);
  const Value in = opt(r.landed_in);
  bool written = false;
  write([&](duck::Connection& con) {
    written = false;
    // A record, or a retract, of the same names in another database is another relation's.
    const std::string same_place = same_database(con, r.landed_in);
    in_transaction(con, [&] {
      // A later landing of the relation stands, and so does a retract whose mark took this landing:
      // this one comes late (a run kept it while another process held the store), and the drop took
      // it. The ledger's sequence orders them; a record without a number has no order to keep.
      if (r.seq) {
        const duck::Result later = con.execute(
            "select (select count(*) from landed_relations where connection = ? and relation = ? and "
            "coalesce(lower(schema), '') = coalesce(lower(?), '') and coalesce(seq, 0) > ? and " +
                same_place +
                ") + (select count(*) from retracted_relations where connection = ? and (name = ? or name = ?) and "
                "(schema is null or ? is null or lower(schema) = lower(?)) and coalesce(seq, 0) >= ? and " +
                same_place + ")",
            {r.connection, r.relation, opt(r.schema), seq, r.connection, r.relation, r.model_name, opt(r.schema),
             opt(r.schema), seq});
        if (later.rows.empty() || later.rows[0][0] != 0) return;
      }
      con.execute(
          "delete from landed_relations where connection = ? and relation = ? and "
          "coalesce(lower(schema), '') = coalesce(lower(?), '') and " +
              (r.landed_in ? same_place : std::string("landed_in is null")),
          {r.connection, r.relation, opt(r.schema)});
      con.execute(
          "insert into landed_relations (connection, engine, schema, relation, model_name, kind, lane, rows, "
          "column_types, pins, unpinned, verified, verified_rows, recorded_at, seq, landed_in) values (?, ?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?, make_timestamp(cast(? as bigint)), ?, ?)",
          {r.connection, r.engine, opt(r.schema), r.relation, r.model_name, r.kind, r.lane, opt(r.rows),
           json_text(r.column_types, false), json_text(r.pins, false), json_text(r.unpinned, false), r.verified,
           opt(r.verified_rows), at, seq, in});
      // The retracts before this landing have nothing more to keep out.
      con.execute(
          "delete from retracted_relations where connection = ? and (name = ? or name = ?) and "
          "(schema is null or ? is null or lower(schema) = lower(?)) and " +
              same_place,
          {r.connection, r.relation, r.model_name, opt(r.schema), opt(r.schema)});
      written = true;
    });
    if (written && r.seq) keep_sequence(path_, *r.seq);
  });
  return written;
}

std::vector<Value> MetadataStore::landed(const std::optional<std::string>& connection) {
  std::vector<Value> out;
  if (!exists()) return out;
  return write(
      [&](duck::Connection& c) {
        duck::Connection* con = &c;
        out.clear();
        const duck::Result r =
            connection ? con->execute(
                             "select * from landed_relations where connection = ? order by coalesce(seq, 0), "
                             "recorded_at, rowid",
                             {*connection})
                       : con->query("select * from landed_relations order by coalesce(seq, 0), recorded_at, rowid");
        for (auto row : r.objects()) {
          for (const char* k : {"column_types", "pins", "unpinned"}) row[k] = parsed_or(row[k], Value::object());
          out.push_back(row);
        }
        return out;
      },
      false);
}

long long MetadataStore::remove_landed(const std::vector<LandedRemoval>& removals) {
  if (!exists() || removals.empty()) return 0;
  return write(
      [&](duck::Connection& con) {
        long long removed = 0;
        in_transaction(con, [&] {
          for (const auto& rm : removals) {
            const Value mark = rm.mark ? Value(*rm.mark) : Value(nullptr);
            const Value in = opt(rm.landed_in);
            removed += con.execute(
                              "delete from landed_relations where connection = ? and (relation = ? or model_name = ?) "
                              "and (? is null or schema is null or lower(schema) = lower(?)) and "
                              "(cast(? as bigint) is null or coalesce(seq, 0) <= cast(? as bigint)) and " +
                                  same_database(con, rm.landed_in),
                              {rm.connection, rm.name, rm.name, opt(rm.schema), opt(rm.schema), mark, mark})
                           .rows_changed;
            if (!rm.mark || !rm.retracted) continue;
            // Remembered (once per name and place: its latest mark), so that a landing the drop took
            // and recorded after it is not recorded then.
            const std::string place =
                "connection = ? and name = ? and coalesce(lower(schema), '') = coalesce(lower(?), '') and "
                "coalesce(landed_in, '') = coalesce(?, '')";
            con.execute("delete from retracted_relations where " + place + " and coalesce(seq, 0) <= ?",
                        {rm.connection, rm.name, opt(rm.schema), in, mark});
            con.execute(
                "insert into retracted_relations (connection, schema, name, retracted_at, seq, landed_in) select ?, ?, "
                "?, make_timestamp(cast(? as bigint)), ?, ? where not exists (select 1 from retracted_relations "
                "where " +
                    place + ")",
                {rm.connection, opt(rm.schema), rm.name, micros(timefmt::now()), mark, in, rm.connection, rm.name,
                 opt(rm.schema), in});
          }
        });
        for (const auto& rm : removals)
          if (rm.mark) keep_sequence(path_, *rm.mark);
        return removed;
      },
      false);
}

void MetadataStore::record_relation(const std::string& connection, const std::optional<std::string>& database,
                                    const std::string& schema, const std::string& table,
                                    const std::vector<std::string>& primary_key) {
  write([&](duck::Connection& c) {
    duck::Connection* con = &c;
    Value keys = Value::array();
    for (const auto& k : primary_key) keys.push_back(k);
    con->execute(
        "delete from relations where connection = ? and coalesce(database, '') = coalesce(?, '') and "
        "coalesce(schema, '') = ? and table_name = ?",
        {connection, opt(database), schema, table});
    con->execute("insert into relations values (?, ?, ?, ?, ?, cast(? as timestamp))",
                 {connection, opt(database), schema, table, json_text(keys, false), utc_now()});
  });
}

std::vector<std::string> MetadataStore::capture_relations(
    const std::string& connection, const std::optional<std::string>& database,
    const std::vector<std::pair<std::optional<std::string>, std::string>>& seen, bool complete_sweep) {
  Capture capture;
  capture.seen = seen;
  return record_capture(connection, database, capture, complete_sweep).forgotten;
}

CaptureResult MetadataStore::record_capture(const std::string& connection, const std::optional<std::string>& database,
                                            const Capture& capture, bool complete_sweep) {
  return write(
      [&](duck::Connection& con) { return capture_into(&con, connection, database, capture, complete_sweep); });
}

long long MetadataStore::incorporate(const std::vector<Value>& pending) {
  if (pending.empty() || !exists()) return 0;
  return write(
      [&](duck::Connection& c) {
        duck::Connection* con = &c;
        long long changed = 0;
        const std::string now = utc_now();
        in_transaction(*con, [&] {
          for (const Value& p : pending)
            changed +=
                con->execute(
                       "update relation_versions set incorporated_at = cast(? as timestamp) where connection = ? "
                       "and coalesce(database, '') = coalesce(?, '') and coalesce(schema, '') = coalesce(?, '') "
                       "and table_name = ? and version_n <= ? and incorporated_at is null",
                       {now, member(p, "connection"), text_or_null(member(p, "database")), member(p, "schema"),
                        member(p, "table"), member(p, "version_n")})
                    .rows_changed;
        });
        return changed;
      },
      false);
}

}  // namespace qel::metadata::store