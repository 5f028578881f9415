#include "qel/federation/pondstash.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <thread>
#include <unordered_map>

#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

namespace qel::federation::pondstash {

namespace detail {

// What a Pondstash shares with the registry of open caches. The registry only holds weak
// references, so a cache that its owner destroys while the interrupt clean-up is closing it stays
// alive until that close is done.
//
// `use_mutex` serialises every use of the connection. `ptr_mutex` guards replacing the connection
// and interrupting it, so a closer can stop a running statement without waiting for the use lock.
// Lock order: use_mutex before ptr_mutex.
struct CacheCore {
  std::mutex use_mutex;
  std::mutex ptr_mutex;
  std::unique_ptr<duck::Connection> conn;
  std::atomic<bool> closing{false};

  ~CacheCore();
  void close();
};

}  // namespace detail

namespace {

using detail::CacheCore;

constexpr const char* NOT_CONNECTED = "Not connected to cache database";

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = qel::log::get("qel.federation.pondstash");
  return log;
}

// The sizes DuckDB's memory_limit takes: "8GB", "512 MiB", "1.5 gib".
const Regex& MEMORY_LIMIT_RE() {
  static const Regex re(R"(^\s*\d+(?:\.\d+)?\s*[KMGT]i?B\s*$)", Regex::IGNORECASE);
  return re;
}

// Serialises the creation of the metadata tables among all caches of the process.
std::mutex& INIT_LOCK() {
  static std::mutex m;
  return m;
}

// The registry of connected caches. Never destroyed, so a cache torn down late in the process's
// exit still finds it.
struct OpenCaches {
  std::mutex m;
  std::unordered_map<const CacheCore*, std::weak_ptr<CacheCore>> members;
};

OpenCaches& OPEN_CACHES() {
  static auto* caches = new OpenCaches;
  return *caches;
}

void registry_add(const std::shared_ptr<CacheCore>& core) {
  auto& reg = OPEN_CACHES();
  std::lock_guard<std::mutex> lock(reg.m);
  reg.members[core.get()] = core;
}

void registry_remove(const CacheCore* core) {
  auto& reg = OPEN_CACHES();
  std::lock_guard<std::mutex> lock(reg.m);
  reg.members.erase(core);
}

const std::string METADATA_DDL = R"(
    CREATE TABLE IF NOT EXISTS __qel_metadata (
        table_name VARCHAR,
        operation VARCHAR,
        timestamp TIMESTAMP,
        row_count BIGINT
    )
)";

const std::string IDX_SIGS_DDL = R"(
    CREATE TABLE IF NOT EXISTS __qel_idx_sigs (
        idx_table VARCHAR,
        sig VARCHAR
    )
)";

const std::string WATERMARKS_DDL = R"(
    CREATE TABLE IF NOT EXISTS __qel_watermarks (
        model_name VARCHAR PRIMARY KEY,
        watermark_column VARCHAR,
        watermark_value VARCHAR,
        last_updated TIMESTAMP
    )
)";

// DuckDB reports a transaction conflict (its TransactionException) under this type name.
bool is_transaction_conflict(const std::string& text) { return text.rfind("TransactionContext Error", 0) == 0; }

std::string source_table(const std::string& source_name, const std::string& table_name) {
  return source_name + "__" + table_name;
}

// A name that is empty or not valid UTF-8 makes a table that later listings cannot show or
// address; it is refused before any statement runs.
void check_name(const std::string& what, const std::string& name) {
  if (name.empty()) throw CacheError("Failed to name cache table: the " + what + " name is empty");
  if (!text::is_valid_utf8(name)) {
    throw CacheError("Failed to name cache table: the " + what + " name " + repr_text(Value(text::decode_utf8(name))) +
                     " is not valid UTF-8");
  }
}

// source_table of names that check_name accepts.
std::string checked_source_table(const std::string& source_name, const std::string& table_name) {
  check_name("source", source_name);
  check_name("table", table_name);
  return source_table(source_name, table_name);
}

// Runs `fn` with the open connection, holding the use lock; a closed (or closing) cache fails.
template <typename Fn>
auto with_conn(CacheCore& core, Fn&& fn) -> decltype(fn(std::declval<duck::Connection&>())) {
  std::lock_guard lock(core.use_mutex);
  if (!core.conn || core.closing.load()) throw CacheError(NOT_CONNECTED);
  return fn(*core.conn);
}

// Runs `fn`; any failure becomes a CacheError "<prefix><its text>". Interrupts are no
// std::exception and pass through unchanged.
template <typename Fn>
auto guarded(const std::string& prefix, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw CacheError(prefix + e.what());
  }
}

std::int64_t count_rows(duck::Connection& conn, const std::string& quoted_table) {
  auto result = conn.query("SELECT COUNT(*) FROM " + quoted_table);
  if (result.rows.empty() || result.rows[0].empty()) throw Error("COUNT(*) returned no row");
  return result.rows[0][0].get<std::int64_t>();
}

// One row of the operation log; a failure is swallowed so the log never costs the operation.
void log_row(duck::Connection& conn, const std::string& table_name, const std::string& operation,
             std::optional<std::int64_t> row_count) {
  try {
    conn.execute(
        "INSERT INTO __qel_metadata\n"
        "(table_name, operation, timestamp, row_count)\n"
        "VALUES ($1, $2, NOW(), $3)",
        {Value(table_name), Value(operation), row_count ? Value(*row_count) : Value()});
  } catch (const std::exception& e) {
    logger()->debug("federation cache: {} of {} not logged ({})", operation, table_name, e.what());
  }
}

}  // namespace

namespace detail {

CacheCore::~CacheCore() { registry_remove(this); }

void CacheCore::close() {
  {
    std::lock_guard<std::mutex> lock(ptr_mutex);
    if (conn) {
      closing.store(true);
      conn->refuse_statements();  // stops the running statement; no later one starts
    }
  }
  {
    // A statement that was being set up when the interrupt came may still begin (DuckDB forgets
    // an interrupt given between statements): interrupt again until its user lets go.
    // A plain lock, tried between pauses: a timed lock on the steady clock is one the thread
    // sanitizer cannot follow.
    std::unique_lock use(use_mutex, std::defer_lock);
    while (!use.try_lock()) {
      {
        std::lock_guard<std::mutex> lock(ptr_mutex);
        if (conn) conn->interrupt();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(ptr_mutex);
    conn.reset();  // disconnecting the last connection closes the database and frees its file lock
    closing.store(false);
  }
  registry_remove(this);
}

}  // namespace detail

// -------------------------------------------------------------------------------------------------
// The cache file.

Pondstash::Pondstash(std::string project_root_, std::optional<std::string> memory_limit_)
    : project_root(std::move(project_root_)),
      cache_dir(paths::join(project_root, CACHE_DIR)),
      cache_path(paths::join(cache_dir, CACHE_FILE)),
      memory_limit(std::move(memory_limit_)),
      core_(std::make_shared<CacheCore>()) {
  paths::make_dirs(cache_dir);
  // A cache file that this process creates and cannot initialise (a full disk) is removed, so
  // that the next run starts afresh instead of failing on a broken file.
  const bool existed = paths::lexists(cache_path);
  try {
    _connect();
    _init_metadata_tables();
  } catch (...) {
    if (!existed) _remove_created_file();
    throw;
  }
}

void Pondstash::_remove_created_file() noexcept {
  try {
    core_->close();
  } catch (const std::exception& e) {
    logger()->debug("federation cache: close failed ({})", e.what());
  }
  for (const std::string& path : {cache_path, cache_path + ".wal"}) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) logger()->debug("federation cache: {} not removed ({})", path, ec.message());
  }
}

Pondstash::~Pondstash() {
  try {
    core_->close();
  } catch (const std::exception& e) {
    logger()->debug("federation cache: close failed ({})", e.what());
  }
}

bool Pondstash::connected() const {
  std::lock_guard<std::mutex> lock(core_->ptr_mutex);
  return core_->conn != nullptr && !core_->closing.load();
}

void Pondstash::close() { core_->close(); }

void Pondstash::_connect() {
  CacheCore& core = *core_;
  try {
    auto conn = std::make_unique<duck::Connection>(duck::Database::open(cache_path));
    {
      std::lock_guard<std::mutex> lock(core.ptr_mutex);
      core.conn = std::move(conn);
    }
    registry_add(core_);
  } catch (const std::exception& e) {
    throw CacheError(std::string("Failed to connect to cache database: ") + e.what());
  }

  std::lock_guard use(core.use_mutex);
  duck::Connection& conn = *core.conn;
  // Time-zone-aware values read back from targets then render in UTC.
  try {
    conn.query("SET TimeZone = 'UTC'");
  } catch (const std::exception& e) {
    logger()->warn(
        "the federation cache could not set its session TimeZone to UTC ({}) — tz-aware values read back "
        "from targets render in this machine's zone",
        e.what());
  }
  // Spill next to the project rather than wherever DuckDB would pick.
  try {
    const std::string temp_dir = paths::join(cache_dir, "tmp", "duckdb");
    paths::make_dirs(temp_dir);
    conn.query("SET temp_directory = " + duck::quote_literal(temp_dir));
  } catch (const std::exception& e) {
    logger()->debug("federation cache: temp_directory not set ({})", e.what());
  }
  if (memory_limit && !memory_limit->empty()) {
    const std::string shown = repr_text(Value(*memory_limit));
    if (MEMORY_LIMIT_RE().search(*memory_limit)) {
      try {
        conn.query("SET memory_limit = " + duck::quote_literal(text::strip(*memory_limit)));
      } catch (const std::exception& e) {
        logger()->warn("federation_memory_limit {} was refused by DuckDB ({}) — running with its default", shown,
                       e.what());
      }
    } else {
      logger()->warn(
          "federation_memory_limit {} is not a size DuckDB understands (e.g. \"8GB\", \"512MB\") — ignored, "
          "running with DuckDB's default",
          shown);
    }
  }
}

void Pondstash::_init_metadata_tables() {
  with_conn(*core_, [](duck::Connection& conn) {
    std::lock_guard<std::mutex> init(INIT_LOCK());
    for (const std::string* ddl : {&METADATA_DDL, &IDX_SIGS_DDL, &WATERMARKS_DDL}) {
      try {
        conn.query(*ddl);
      } catch (const duck::DuckError& e) {
        // Another connection created the same table at this moment: it exists, so go on with the
        // next one rather than leaving it missing.
        if (!is_transaction_conflict(e.what())) throw;
      }
    }
  });
}

// -------------------------------------------------------------------------------------------------
// Watermarks.

std::optional<Watermark> Pondstash::get_watermark(const std::string& model_name) {
  return with_conn(*core_, [&](duck::Connection& conn) {
    return guarded("Failed to get watermark: ", [&]() -> std::optional<Watermark> {
      auto result = conn.execute(
          "SELECT watermark_column, watermark_value\n"
          "FROM __qel_watermarks\n"
          "WHERE model_name = $1",
          {Value(model_name)});
      if (result.rows.empty()) return std::nullopt;
      const auto& row = result.rows.front();
      return Watermark{value_text(row.at(0)), value_text(row.at(1))};
    });
  });
}

void Pondstash::set_watermark(const std::string& model_name, const std::string& watermark_column,
                              const std::string& watermark_value) {
  with_conn(*core_, [&](duck::Connection& conn) {
    guarded("Failed to set watermark: ", [&] {
      conn.execute(
          "INSERT INTO __qel_watermarks\n"
          "(model_name, watermark_column, watermark_value, last_updated)\n"
          "VALUES ($1, $2, $3, NOW())\n"
          "ON CONFLICT (model_name) DO UPDATE SET\n"
          "watermark_column = excluded.watermark_column,\n"
          "watermark_value = excluded.watermark_value,\n"
          "last_updated = NOW()",
          {Value(model_name), Value(watermark_column), Value(watermark_value)});
    });
  });
}

// -------------------------------------------------------------------------------------------------
// Source tables and the operation log.

void Pondstash::create_source_table(const std::string& source_name, const std::string& table_name,
                                    const std::vector<std::pair<std::string, std::string>>& columns) {
  with_conn(*core_, [&](duck::Connection& conn) {
    const std::string table = checked_source_table(source_name, table_name);
    for (const auto& column : columns) check_name("column", column.first);
    std::string col_defs;
    for (const auto& [name, type] : columns) {
      if (!col_defs.empty()) col_defs += ", ";
      col_defs += duck::quote_ident(name) + " " + type;
    }
    guarded("Failed to create cache table " + table + ": ", [&] {
      conn.query("CREATE TABLE IF NOT EXISTS " + duck::quote_ident(table) + " (" + col_defs + ")");
      log_row(conn, table, "CREATE", std::nullopt);
    });
  });
}

std::int64_t Pondstash::insert_rows(const std::string& source_name, const std::string& table_name,
                                    const std::string& data_file, const std::string& file_format) {
  return with_conn(*core_, [&](duck::Connection& conn) {
    const std::string table = checked_source_table(source_name, table_name);
    if (!paths::exists(data_file)) throw CacheError("Data file not found: " + data_file);
    return guarded("Failed to insert rows into " + table + ": ", [&] {
      const std::string quoted = duck::quote_ident(table);
      if (file_format == "parquet") {
        conn.query("INSERT INTO " + quoted + " SELECT * FROM read_parquet(" + duck::quote_literal(data_file) + ")");
      } else if (file_format == "csv") {
        conn.query("INSERT INTO " + quoted + " SELECT * FROM read_csv_auto(" + duck::quote_literal(data_file) + ")");
      } else {
        throw Error("Unsupported format: " + file_format);
      }
      const std::int64_t count = count_rows(conn, quoted);
      log_row(conn, table, "INSERT", count);
      return count;
    });
  });
}

std::int64_t Pondstash::delete_rows(const std::string& source_name, const std::string& table_name,
                                    const std::string& where_clause) {
  return with_conn(*core_, [&](duck::Connection& conn) {
    const std::string table = checked_source_table(source_name, table_name);
    return guarded("Failed to delete rows from " + table + ": ", [&] {
      const std::string quoted = duck::quote_ident(table);
      conn.query("DELETE FROM " + quoted + " WHERE " + where_clause);
      const std::int64_t count = count_rows(conn, quoted);
      log_row(conn, table, "DELETE", count);
      return count;
    });
  });
}

void Pondstash::truncate_table(const std::string& source_name, const std::string& table_name) {
  with_conn(*core_, [&](duck::Connection& conn) {
    const std::string table = checked_source_table(source_name, table_name);
    guarded("Failed to truncate " + table + ": ", [&] {
      conn.query("TRUNCATE TABLE " + duck::quote_ident(table));
      log_row(conn, table, "TRUNCATE", std::nullopt);
    });
  });
}

void Pondstash::drop_table(const std::string& source_name, const std::string& table_name) {
  with_conn(*core_, [&](duck::Connection& conn) {
    const std::string table = checked_source_table(source_name, table_name);
    guarded("Failed to drop " + table + ": ", [&] {
      conn.query("DROP TABLE IF EXISTS " + duck::quote_ident(table));
      log_row(conn, table, "DROP", std::nullopt);
    });
  });
}

duck::Result Pondstash::execute_query(const std::string& sql) {
  return with_conn(*core_, [&](duck::Connection& conn) {
    return guarded("Failed to execute query: ", [&] { return conn.query(sql); });
  });
}

void Pondstash::clear_cache() {
  with_conn(*core_, [&](duck::Connection& conn) {
    guarded("Failed to clear cache: ", [&] {
      // Only base tables of this database's current schema: a view, or a table of another schema
      // or an attached database, is no cached table and must not stop the clearing half-way.
      auto tables = conn.query(
          "SELECT table_schema, table_name FROM information_schema.tables "
          "WHERE table_catalog = current_database() AND table_schema = current_schema() "
          "AND table_type = 'BASE TABLE'");
      for (const auto& row : tables.rows) {
        const std::string schema = value_text(row.at(0));
        const std::string name = value_text(row.at(1));
        if (name.rfind("__", 0) == 0) continue;
        conn.query("DROP TABLE IF EXISTS " + duck::quote_ident(schema) + "." + duck::quote_ident(name));
      }
    });
  });
}

void Pondstash::_log_operation(const std::string& table_name, const std::string& operation,
                               std::optional<std::int64_t> row_count) {
  CacheCore& core = *core_;
  std::lock_guard lock(core.use_mutex);
  if (!core.conn || core.closing.load()) return;
  log_row(*core.conn, table_name, operation, row_count);
}

// -------------------------------------------------------------------------------------------------

int close_open_caches() {
  std::vector<std::shared_ptr<CacheCore>> open;
  try {
    auto& reg = OPEN_CACHES();
    std::lock_guard<std::mutex> lock(reg.m);
    for (const auto& [key, weak] : reg.members) {
      if (auto core = weak.lock()) open.push_back(std::move(core));
    }
  } catch (const std::exception& e) {
    logger()->debug("federation cache: open caches not listed ({})", e.what());
    return 0;
  }
  int closed = 0;
  for (const auto& core : open) {
    try {
      core->close();
      ++closed;
    } catch (const std::exception& e) {
      logger()->debug("federation cache: close failed ({})", e.what());
    }
  }
  return closed;
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << "Usage: pondstash [create|insert|delete|watermark] [args...]\n";
    return 1;
  }
  try {
    const std::string& command = args[0];
    // Names are checked before the cache file is opened, so a refused name creates nothing.
    if (command == "create" && args.size() >= 3) checked_source_table(args[1], args[2]);
    Pondstash cache;
    if (command == "create") {
      if (args.size() < 3) {
        out << "Usage: create <source> <table>\n";
        return 1;
      }
      cache.create_source_table(args[1], args[2], {{"id", "INT"}, {"name", "VARCHAR"}});
      out << "Created " << source_table(args[1], args[2]) << "\n";
    } else if (command == "clear") {
      cache.clear_cache();
      out << "Cache cleared\n";
    } else {
      out << "Unknown command: " << command << "\n";
      return 1;
    }
    cache.close();
    return 0;
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace qel::federation::pondstash
