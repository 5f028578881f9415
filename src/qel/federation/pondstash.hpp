// The project's compute cache: the DuckDB file `.qel/cache.duckdb` that the federation engine uses
// as its local store (cached source tables, the operation log, index signatures, watermarks).
//
// One `Pondstash` is made per command and closed by its maker; the interrupt clean-up closes every
// cache still open with `close_open_caches`. Every use of a cache's connection is serialised, and
// closing interrupts a running statement first, so a cache may be closed from another thread while
// it works: the running operation then fails, and later ones fail with "Not connected to cache
// database".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"

namespace qel::federation::pondstash {

// The cache's one error kind; its text is the whole message ("Not connected to cache database",
// "Failed to <what>: <underlying text>", "Data file not found: <path>").
struct CacheError : Error {
  using Error::Error;
};

namespace detail {
struct CacheCore;
}

// A model's watermark: the column it tracks and that column's current value, both as text.
struct Watermark {
  std::string watermark_column;
  std::string watermark_value;
};

class Pondstash {
 public:
  static constexpr const char* CACHE_DIR = ".qel";
  static constexpr const char* CACHE_FILE = "cache.duckdb";
  static constexpr const char* METADATA_TABLE = "__qel_metadata";
  static constexpr const char* WATERMARKS_TABLE = "__qel_watermarks";

  // Opens (creating when missing) `<project_root>/.qel/cache.duckdb`, applies the session
  // settings and creates the metadata tables. `memory_limit` is the project's
  // federation_memory_limit ("8GB"); absent or empty keeps DuckDB's default.
  // Throws CacheError when the file cannot be opened (another process holding it included);
  // qel::Error when the .qel folder cannot be made; DuckError when a metadata table cannot be
  // created.
  explicit Pondstash(std::string project_root = ".", std::optional<std::string> memory_limit = std::nullopt);
  // Closes the cache when its maker did not: leaving a scope always releases the file.
  ~Pondstash();
  Pondstash(const Pondstash&) = delete;
  Pondstash& operator=(const Pondstash&) = delete;

  const std::string project_root;
  const std::string cache_dir;
  const std::string cache_path;
  const std::optional<std::string> memory_limit;

  // Whether the connection is open (false once closed; a closed cache never reconnects).
  bool connected() const;
  // Releases the connection and the file lock, and leaves the registry of open caches. A running
  // statement is interrupted first. Any number of calls.
  void close();

  // Watermarks of incremental models (table __qel_watermarks).
  std::optional<Watermark> get_watermark(const std::string& model_name);
  void set_watermark(const std::string& model_name, const std::string& watermark_column,
                     const std::string& watermark_value);

  // Source tables, named `<source_name>__<table_name>`; each logs its row in __qel_metadata. A
  // source, table or column name that is empty or not valid UTF-8 is refused (CacheError) before
  // any statement runs.
  void create_source_table(const std::string& source_name, const std::string& table_name,
                           const std::vector<std::pair<std::string, std::string>>& columns);
  // Loads a "parquet" or "csv" file (exact words) through DuckDB's own reader; returns the table's
  // row count afterwards.
  std::int64_t insert_rows(const std::string& source_name, const std::string& table_name, const std::string& data_file,
                           const std::string& file_format = "parquet");
  // `where_clause` is the caller's SQL condition, without WHERE; returns the row count afterwards.
  std::int64_t delete_rows(const std::string& source_name, const std::string& table_name,
                           const std::string& where_clause);
  void truncate_table(const std::string& source_name, const std::string& table_name);
  void drop_table(const std::string& source_name, const std::string& table_name);

  // Runs the caller's SQL on the cache connection as written; not logged.
  duck::Result execute_query(const std::string& sql);
  // Drops every base table of the cache's current schema whose name does not begin with "__";
  // the cache's own tables and their rows stay. Not logged.
  void clear_cache();

 private:
  // Tests reach the members below through tests/federation/pondstash_peer.hpp.
  friend struct PondstashPeer;

  // The operation-log writer: one row of __qel_metadata with NOW(). Does nothing on a closed
  // cache, and swallows its own failure (the log never costs the operation).
  void _log_operation(const std::string& table_name, const std::string& operation,
                      std::optional<std::int64_t> row_count = std::nullopt);
  void _connect();
  void _init_metadata_tables();
  // Closes and deletes the cache file (and its write-ahead log) that construction created.
  void _remove_created_file() noexcept;

  std::shared_ptr<detail::CacheCore> core_;
};

// Closes every open cache of the process; returns how many closes completed. Never throws.
int close_open_caches();

// The module's command line (`pondstash create <source> <table>`, `pondstash clear`) over the
// arguments after the program name; returns the exit status.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qel::federation::pondstash
