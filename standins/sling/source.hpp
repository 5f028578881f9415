// Rows of a SQLite or PostgreSQL source handed to DuckDB a chunk at a time, through the table
// function qel_source() of one DuckDB connection, so that a transfer holds one chunk of the
// source in memory, never the whole of it. Every column arrives as text (NULL kept); the query
// that selects from qel_source() casts each column to the type that its source column had.
#pragma once

#include <duckdb.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engines.hpp"

namespace sling_standin {

class RowSource {
 public:
  virtual ~RowSource() = default;
  // Writes up to `max` rows into the VARCHAR vectors of `out`; answers how many (0: no more).
  // Throws Failure with the engine's words.
  virtual std::size_t fill(duckdb_data_chunk out, std::size_t max) = 0;

  // The source's columns: names as the engine gives them, and the cast expression of each from
  // its text column (`c0`, `c1`, ...) to its type.
  std::size_t width() const { return names_.size(); }
  // "SELECT CAST(c0 AS BIGINT) AS "id", ... FROM qel_source()".
  std::string typed_select() const;

  // The failure that ended a fill, kept so that the caller can raise the engine's words (or the
  // interrupt) rather than DuckDB's wrapping of them.
  std::exception_ptr error;

 protected:
  std::vector<std::string> names_;
  std::vector<std::string> exprs_;  // one per column, over "c<i>"
};

// Each source registers qel_source() on the DuckDB connection `hub`, reading from itself (so it
// must outlive the hub's use of it). The function reads the source once: a query that scans it
// twice sees it empty the second time, which is why callers only describe (bind) the query before
// the one run that moves the rows.

// The rows of `sql` on a PostgreSQL connection, read in single-row mode.
std::unique_ptr<RowSource> pg_source(Pg& pg, const std::string& sql, duckdb_connection hub);

// The rows of `sql` on a SQLite database, stepped. SQLite keeps any value in any column, so the
// statement is stepped once beforehand through `hub` to learn each column's type from its values
// (a declared type that some value does not fit falls back to text); then it runs again for the
// transfer.
std::unique_ptr<RowSource> sqlite_source(Sqlite& db, const std::string& sql, duckdb_connection hub);

}  // namespace sling_standin
