// The project's metadata store: what the system knows about relations, kept in one DuckDB file.
//
// File: <project>/.qel/metadata.duckdb. Its tables are defined here, once; every reader and
// writer of the file goes through this module. The tables are created by the first write, never
// by a read: a project that never recorded anything has no store file.
//
//   relations          the relations captured from a connection's information schema; read by
//                      the diagnosis for recorded primary keys. (connection, database, schema,
//                      table_name) is the key.
//     connection   VARCHAR
//     database     VARCHAR   NULL when the engine has none
//     schema       VARCHAR
//     table_name   VARCHAR
//     primary_key  VARCHAR   JSON list of column names ("[]" when none is recorded)
//     captured_at  TIMESTAMP
//
//   relation_columns   the columns captured with each relation, in the relation's own order.
//     connection   VARCHAR
//     database     VARCHAR   NULL when the engine has none
//     schema       VARCHAR
//     table_name   VARCHAR
//     position     INTEGER   1-based
//     column_name  VARCHAR   as the engine stores it
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::duck {
class Connection;
}

namespace qel::metadata::store {

// <project made absolute>/.qel/metadata.duckdb. Pure.
std::string store_path(const std::string& project_dir);

// The table definitions above, as the statements that create them (IF NOT EXISTS).
extern const char* const SCHEMA_SQL;

class MetadataStore {
 public:
  explicit MetadataStore(const std::string& project_dir);
  ~MetadataStore();
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;

  const std::string& path() const { return path_; }
  // True when the project has a store file.
  bool exists() const;

  // The readers open the file read-only on first use and keep it open until close() or the
  // store's end, so one pass opens it once; a DuckDB file held open blocks other processes.
  // Each throws qel::Error when the file cannot be read.

  // The captured relations of one connection, each {"database", "schema", "table"}, oldest
  // capture first; empty when there is no store.
  std::vector<Value> current(const std::string& connection) const;
  // The recorded primary-key columns of one captured relation; empty when none is recorded.
  std::vector<std::string> pk_for(const std::string& connection, const std::string& schema,
                                  const std::string& table, const Value& database = nullptr) const;
  // The captured columns of one relation, in their order; empty when none were captured.
  std::vector<std::string> columns_for(const std::string& connection, const std::string& schema,
                                       const std::string& table,
                                       const Value& database = nullptr) const;
  void close() const;

 private:
  struct Captured;
  // The read-only connection, opened on first use; null when there is no store file.
  duck::Connection* reader() const;
  // One connection's captured relations and columns, read in one query each on first use.
  const Captured& captured(const std::string& connection) const;

  std::string path_;
  mutable std::unique_ptr<duck::Connection> con_;
  mutable std::map<std::string, std::shared_ptr<Captured>> captured_;
};

}  // namespace qel::metadata::store
