// The records that cross into and out of the transfer layer: one extraction of a source table to
// Parquet (`ExtractionTask`) and its outcome (`ExtractionResult`), one load of a Parquet file into
// a target (`LoadTask`), and the answers of the transfer operations of `Haulwright`.
//
// Header-only, so that the bulk loader, which receives a LoadTask from the layer, can read one
// without binding the layer itself.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/readbound.hpp"
#include "qel/core/value.hpp"

namespace qel::duck {
class Connection;
}

namespace qel::federation::bulkload {
struct BulkResult;
}

namespace qel::federation::haulwright {

// One source-table extraction to a Parquet file.
class ExtractionTask {
 public:
  ExtractionTask(std::string source_name_, std::string table_name_, std::string source_connection_url_,
                 std::string parquet_path_, std::string extraction_sql_ = "",
                 std::optional<std::string> file_stream_ = std::nullopt,
                 std::optional<std::string> object_base_ = std::nullopt, std::string cache_table_ = "",
                 Value origintag_ = Value::object(), Value columns_ = nullptr,
                 std::optional<std::pair<long long, long long>> part_ = std::nullopt)
      : source_name(std::move(source_name_)),
        table_name(std::move(table_name_)),
        source_connection_url(std::move(source_connection_url_)),
        parquet_path(std::move(parquet_path_)),
        extraction_sql(std::move(extraction_sql_)),
        file_stream(std::move(file_stream_)),
        object_base(std::move(object_base_)),
        cache_table(std::move(cache_table_)),
        origintag(std::move(origintag_)),
        columns(std::move(columns_)),
        part(part_) {
    // Derived once: renaming the source later leaves the cache table as it was.
    if (cache_table.empty()) cache_table = source_name + "__" + table_name;
  }

  std::string source_name;
  std::string table_name;
  // Reaches the tool only in the environment variable QEL_SRC.
  std::string source_connection_url;
  // The local Parquet file the extraction writes (handed to the tool as "file://" + the path).
  std::string parquet_path;
  // The stream read from the source: SQL text or a stream name, passed unchanged.
  std::string extraction_sql;
  // Set (non-empty) for a file or object source, which the file-source reader reads.
  std::optional<std::string> file_stream;
  std::optional<std::string> object_base;
  // The name the rows take in the compute cache; "<source>__<table>" unless the builder names one.
  std::string cache_table;
  // The source connection's metadata (`type`, `retries`, `retry_delay`, ...).
  Value origintag = Value::object();
  // Declared column types (name -> type text) to pin on the stream, or null.
  Value columns = nullptr;
  // One chunk of a chunked extraction: (part index, the builder's own second item).
  std::optional<std::pair<long long, long long>> part;

  // The key under which `extract` files this task's result: the cache table, and for a chunk "#"
  // and the part index zero-padded to four digits.
  std::string result_key() const {
    if (!part) return cache_table;
    char index[32];
    std::snprintf(index, sizeof index, "%04lld", part->first);
    return cache_table + "#" + index;
  }
  std::string repr() const { return "ExtractionTask(" + result_key() + " -> " + parquet_path + ")"; }

  bool operator==(const ExtractionTask&) const = default;
};

struct ExtractionResult {
  bool success = false;
  std::string message;
  long long rows = 0;
  // The file that holds the rows; empty when none was written or on failure.
  std::string parquet_path;

  bool operator==(const ExtractionResult&) const = default;
};

// What `extract` answers: each task's result under its result key, in completion order. A key
// met twice keeps its first place and the result that completed last.
struct ExtractionResults {
  std::vector<std::pair<std::string, ExtractionResult>> entries;

  void put(const std::string& key, ExtractionResult result) {
    for (auto& entry : entries) {
      if (entry.first == key) {
        entry.second = std::move(result);
        return;
      }
    }
    entries.emplace_back(key, std::move(result));
  }
  const ExtractionResult* find(const std::string& key) const {
    for (const auto& entry : entries) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
};

// A relation as the warehouse keeps it: what its output reaches (Linkwright::identity) and its
// schema and name as the catalog tells names apart. Loads and drops of one relation take turns by
// it across qel's processes (relation_turn).
struct RelationKey {
  std::string landed_in;
  std::string schema;
  std::string name;

  bool operator==(const RelationKey&) const = default;
};

// One load of a Parquet file into the target.
struct LoadTask {
  std::string parquet_path;
  // Reaches the tool only in the environment variable QEL_TGT.
  std::string target_connection_url;
  // The target relation in the target's notation; for bucket and file targets, the object's path.
  std::string target_object;
  std::string mode = "full-refresh";
  std::optional<std::vector<std::string>> primary_key = std::nullopt;
  std::optional<std::string> update_key = std::nullopt;
  // The tool's target options; a database load hands the tool a copy with its staging table added.
  Value target_options = Value::object();
  Value source_options = Value::object();
  // Declared column shapes (name -> type text) to pin on the stream and hold after the load, or null.
  Value columns = nullptr;
  // The bulk lane's staging companion; null means the bulk lane is not tried.
  Value bulk_stage = nullptr;
  // The column types the bulk lane hands to the bulk loader, or null.
  Value column_types = nullptr;
  // Connect retries of the database load, in place of the connection's own policy.
  long long retries = 1;
  double retry_delay = 3.0;
  // Bucket and file targets: the connection's object base (its metadata's `object_base`), under
  // which a relative target object is written.
  std::optional<std::string> object_base = std::nullopt;
  // The relation a database load writes: each of its tool runs takes the relation's turn with the
  // file's, so loads of one relation never overlap, on a server too. None: the file's turn alone.
  std::optional<RelationKey> relation = std::nullopt;

  std::string repr() const { return "LoadTask(" + parquet_path + " -> " + target_object + ", mode=" + mode + ")"; }

  bool operator==(const LoadTask&) const = default;
};

// (ok, message, rows) of `load`, `direct_transfer` and `load_to_bucket`.
struct TransferResult {
  bool ok = false;
  std::string message;
  long long rows = 0;

  bool operator==(const TransferResult&) const = default;
};

// (ok, items, reason) of discovery: on failure no items and the one-line reason; on success an
// empty reason.
template <class T>
struct Discovery {
  bool ok = false;
  std::vector<T> items;
  std::string reason;
};

// (column name, native type) as the tool prints them.
using ColumnFact = std::pair<std::string, std::string>;

// The rows of one query: the columns of the first record, and one list of values per record.
struct QueryRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  readbound::Cuts cuts{};  // what a bounded read left out
};

// ---- module-level operations of the transfer half (defined in the layer, qel_federation_haulwright;
// its private helpers are in haulwright_detail.hpp)

// The object name of one line of the tool's discovery table: split at "|", cells trimmed, at least
// 4 cells, the second all digits (the row number), the third not empty (the name); nullopt for a
// frame, header or log line.
std::optional<std::string> listing_row_name(const std::string& line);

// The column schema of a Parquet file: name -> DuckDB type text, in schema order. Empty when the
// file cannot be read. Only the schema is read.
Value parquet_column_types(const std::string& path);
// The same, read on a connection the caller already holds (one in-process database for a seed's
// conversion, types and shaping).
Value parquet_column_types(duck::Connection& con, const std::string& path);
// The names of the columns whose DuckDB type begins with VARCHAR, in schema order; empty when the
// file cannot be read.
std::vector<std::string> parquet_string_columns(const std::string& path);

}  // namespace qel::federation::haulwright
