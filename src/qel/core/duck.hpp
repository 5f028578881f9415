// DuckDB through its C API, in RAII.
//
// Type mapping of result values: NULL -> null; BOOLEAN -> bool; signed and unsigned integers up to
// 64 bits -> integer; HUGEINT/UHUGEINT -> integer when it fits in 64 bits, else a big integer
// (value.hpp); FLOAT/DOUBLE -> float; DECIMAL -> float (the nearest double to the exact decimal),
// or on a connection set to exact decimals the exact decimal of value.hpp ("1.50", every digit);
// VARCHAR -> string; DATE -> "YYYY-MM-DD"; TIMESTAMP (any unit; nanoseconds cut to micros) ->
// "YYYY-MM-DD HH:MM:SS[.ffffff]" (six digits when the fraction is not zero); TIMESTAMPTZ -> the
// instant in UTC with "+00:00"; every other type (TIME, INTERVAL, BLOB, LIST, STRUCT, MAP, UUID,
// ENUM, ...) -> DuckDB's own text cast, the same text as CAST(x AS VARCHAR): the cell is rebuilt as
// a DuckDB value and DuckDB turns it into text, nested values included. A date or timestamp outside
// the years 1..9999, or infinite, also takes DuckDB's text ("infinity", "0044-03-15 (BC)"). Such
// rebuilt text has no session, so a TIMESTAMPTZ nested in a LIST or STRUCT prints in UTC ("+00").
// A column whose type the C API leaves undescribed (TIME_NS in 1.4) raises DuckError naming it.
// Result values are read through the data-chunk API.
#pragma once

#include <duckdb.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/readbound.hpp"
#include "qel/core/value.hpp"

namespace qel::duck {

struct DuckError : Error {
  using Error::Error;
};

// Connection::query_one_select was given something other than one SELECT.
struct NotOneSelect : DuckError {
  using DuckError::DuckError;
};

// Loads the DuckDB library now (once per process), so that the first open does not wait for it:
// a caller with other work to do before its first open can run this on another thread. Throws
// DuckError when the library cannot be loaded, as every open then would.
void preload();

// The settings of a database that runs SQL someone else wrote (the assistant's queries and its
// lookups of a relation's columns), added to the caller's own: no extension installed or loaded
// (DuckDB would otherwise download and load the one that a function of the SQL belongs to, into
// ~/.duckdb), no community extension, no secret kept on disk, and the configuration locked, so that
// no statement changes any of it; with `read_only`, the file opened read-only and nothing outside
// it reached (no other file, no URL).
std::map<std::string, std::string> confined_settings(bool read_only);

class Database {
 public:
  // Opens the database file at `path` (":memory:" or "" for a private in-memory database). File
  // databases go through one process-wide instance cache: opening the same file twice in a process
  // shares one instance instead of failing on the file lock. `config` holds DuckDB settings
  // ("access_mode" = "READ_ONLY", "threads", ...), given to DuckDB in the map's order but for
  // "enable_external_access" and "lock_configuration", which go last (DuckDB refuses a later
  // "temp_directory" once the first is off, and any later setting once the second is on). Throws
  // DuckError with DuckDB's own words.
  static std::shared_ptr<Database> open(const std::string& path, const std::map<std::string, std::string>& config = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  duckdb_database handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  Database() = default;
  duckdb_database db_ = nullptr;
  std::string path_;
};

struct Result {
  std::vector<std::string> columns;
  std::vector<std::string> types;  // DuckDB's type names ("INTEGER", "VARCHAR", "DECIMAL(18,3)")
  std::vector<std::vector<Value>> rows;
  std::int64_t rows_changed = 0;  // for INSERT/UPDATE/DELETE
  readbound::Cuts cuts{};         // what a bounded read (query_one_select) left out
  // Rows as objects keyed by column name, in column order.
  Value objects() const;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<Database> db);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text (several statements allowed; the last one's result is returned).
  Result query(const std::string& sql);
  // The same, keeping at most `max_rows` rows of the result (0: all). A last statement that is a
  // query is streamed and stops there, so its rows past the limit are never computed.
  Result query(const std::string& sql, std::size_t max_rows);
  // SQL that someone else wrote, run only when DuckDB's own parser finds exactly one statement
  // and calls it a SELECT (else NotOneSelect, before anything runs): at most `max_rows` rows (0:
  // all), streamed. A statement that does not parse, bind or run throws DuckError.
  Result query_one_select(const std::string& sql, std::size_t max_rows);
  // The same within `bound`: a text value is cut as it is read from DuckDB's chunk (a value of
  // another type once turned to text), and no row is read once the bound's bytes are kept, so
  // the result never holds much more than the bound whatever the query answers; `cuts` says what
  // was left out.
  Result query_one_select(const std::string& sql, const readbound::Bound& bound);
  // A PIVOT without its IN list, which DuckDB's parser splits in two: the making of a type of the
  // values it pivots on (a query of its source), then the one SELECT, read as query_one_select
  // reads it. Anything else is NotOneSelect before anything runs. For a caller that judged what the
  // PIVOT reads (utils::bound_reads::pivot_with_values).
  Result query_pivot(const std::string& sql, const readbound::Bound& bound);
  // One statement with bound parameters ($1 / ? placeholders); Values of any scalar kind: null,
  // bool, integers (unsigned ones beyond int64 as UBIGINT), floats as DOUBLE, strings as VARCHAR,
  // binary as BLOB. A big integer (value.hpp) binds as HUGEINT when it fits in 128 bits, else as
  // its digits in a VARCHAR that DuckDB casts where a number is needed. Lists and mappings are
  // refused, as is a parameter count that does not match the statement's.
  Result execute(const std::string& sql, const std::vector<Value>& params);
  // Asks a running query on this connection to stop (safe from another thread). The query throws
  // DuckError with DuckDB's "INTERRUPT Error: Interrupted!"; a multi-statement query stops before
  // its next statement too. A later query runs normally.
  void interrupt();
  // For a connection that is being closed: interrupts the running statement and refuses every
  // later one, which fails with the same interrupt text before it starts. Never taken back.
  void refuse_statements();
  // DECIMAL cells of later queries come back as exact decimals (value.hpp) instead of doubles:
  // for rows that are shown to a user rather than computed with.
  void set_exact_decimals(bool on) { exact_decimals_ = on; }

  duckdb_connection handle() const { return con_; }
  const std::shared_ptr<Database>& database() const { return db_; }

 private:
  std::shared_ptr<Database> db_;
  duckdb_connection con_ = nullptr;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> refusing_{false};
  bool exact_decimals_ = false;
};

// Rows added to one table of a connection a value at a time: for many rows far cheaper than
// any INSERT of bound values, with no statement to parse and no text to unpack. The rows are
// written by flush() (and by the end of the object, which drops a failure). Every failure
// throws DuckError with DuckDB's own words.
class Appender {
 public:
  // Appends to `table` of `schema` in `catalog` ("temp" and "main" for a temporary table; "" for
  // the connection's default catalog). In an open transaction the rows are part of it.
  Appender(Connection& con, const std::string& catalog, const std::string& schema, const std::string& table);
  ~Appender();
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // The row's next value: the text, or NULL.
  Appender& text(const std::optional<std::string>& value);
  // Ends the row; every column must have its value.
  void end_row();
  // Writes the rows ended so far.
  void flush();

 private:
  void check(duckdb_state state, const char* what);
  duckdb_appender appender_ = nullptr;
};

// "a""b" and 'a''b' in DuckDB's dialect.
std::string quote_ident(std::string_view name);
std::string quote_literal(std::string_view text);

// Whether an error's text is DuckDB's refusal of a file that another process holds locked (a
// writer locks out every other process; readers lock out writers): an opener may wait that out.
bool is_lock_conflict(std::string_view what);

// Whether an error's text is DuckDB's refusal to open a file that this process already holds
// open with other settings (read-write where read-only was asked): the opener may use the
// settings of the database already open, which then serves it.
bool is_config_conflict(std::string_view what);

}  // namespace qel::duck
