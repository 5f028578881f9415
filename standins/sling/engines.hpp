// The engines the tool reaches: SQLite files and PostgreSQL servers through their client
// libraries, DuckDB through qel/core/duck.hpp and its C API for streaming, and the SQL text
// (identifiers, literals, column types) of each dialect.
#pragma once

#include <duckdb.h>
#include <sqlite3.h>
#include "pq.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections.hpp"
#include "console.hpp"
#include "qel/core/duck.hpp"

namespace sling_standin {

// ---- SQL text --------------------------------------------------------------------------------

// A relation named on the command line: schema (may be empty) and table. Parts may be written in
// double quotes; unquoted parts are folded to lower case when `fold_lower` (PostgreSQL's rule).
struct Ident {
  std::string schema;
  std::string table;
};
Ident parse_ident(const std::string& object, bool fold_lower);

// "a""b" and 'a''b': the same in DuckDB, SQLite and PostgreSQL, so all three use DuckDB's quoting.
using qel::duck::quote_ident;
using qel::duck::quote_literal;

// The DuckDB type that a declared column type names (the tool's general names such as "string",
// "decimal(18,3)", "timestamp", or an engine type). Throws Failure for a text that is not a
// plain type name, so that a declared type can never carry SQL.
std::string duck_type_for_declared(const std::string& declared);

// Column types of a table created on PostgreSQL or SQLite from a DuckDB column type.
std::string pg_type_for(const std::string& duck_type);
std::string sqlite_type_for(const std::string& duck_type);
// The DuckDB type that a SQLite declared type stands for; nullopt when it says nothing.
std::optional<std::string> duck_type_for_sqlite(const std::string& decl);
// The DuckDB type of a PostgreSQL result column.
std::string duck_type_for_pg(Oid oid, int typmod);

// How a value of a DuckDB column travels to PostgreSQL or SQLite as text.
enum class ValueKind { Integer, BigInteger, Real, Boolean, Blob, Text };
ValueKind value_kind(const std::string& duck_type);
// The expression that turns column `quoted` of that type into VARCHAR for the trip.
std::string export_expr(const std::string& quoted, ValueKind kind);

// ---- DuckDB streaming ----------------------------------------------------------------------

using Cells = std::vector<std::optional<std::string_view>>;

// Runs `sql` (every output column VARCHAR) on `con` as a streaming query and hands each row to
// `row`. Throws Failure with DuckDB's words.
void duck_stream(duckdb_connection con, const std::string& sql, const std::function<void(const Cells&)>& row);

// Appends rows of text (or NULL) to an existing table whose columns are all VARCHAR.
class DuckAppender {
 public:
  DuckAppender(duckdb_connection con, const std::string& catalog, const std::string& schema, const std::string& table);
  ~DuckAppender();
  DuckAppender(const DuckAppender&) = delete;
  DuckAppender& operator=(const DuckAppender&) = delete;
  void row(const Cells& cells);
  void close();

 private:
  void check(duckdb_state st);
  duckdb_appender app_ = nullptr;
};

// ---- SQLite ----------------------------------------------------------------------------------

class Sqlite {
 public:
  // Opens (creating when `create`) the database file with a 60-second busy time-out.
  Sqlite(const std::string& path, bool create);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  sqlite3* handle() const { return db_; }
  // Runs SQL text (several statements allowed); throws Failure with SQLite's words.
  void exec(const std::string& sql);
  // Rows of a query, every cell as text (nullopt for NULL).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql);
  [[noreturn]] void fail(const std::string& what) const;

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<CancelHook> hook_;
};

// ---- PostgreSQL ------------------------------------------------------------------------------

struct PgResultDeleter {
  void operator()(PGresult* r) const { pq().PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

class Pg {
 public:
  // Connects, applies the connection's role and fixes the session's text forms (UTC, ISO dates,
  // hex bytea). Throws Failure naming the variable, never the connection string.
  explicit Pg(const Conn& conn);
  ~Pg();
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;
  PGconn* handle() const { return pg_; }
  // Runs SQL text; answers the result of the last statement. Throws Failure on an error.
  PgResult exec(const std::string& sql);
  // Rows of a query, every cell as text (nullopt for NULL).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql);
  [[noreturn]] void fail(const std::string& what, const PGresult* r = nullptr) const;

 private:
  PGconn* pg_ = nullptr;
  PGcancel* cancel_ = nullptr;
  std::unique_ptr<CancelHook> hook_;
};

}  // namespace sling_standin
