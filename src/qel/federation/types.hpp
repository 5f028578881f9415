// Declared column types after a load. The loaders land a declared type in a looser form of their
// own (on postgres a declared decimal can land as bare `numeric`); the statements here restore
// the declared precision in the target's catalog. The values are exact either way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::federation::types {

// The statements that restore the declared types of `columns` (column name -> declared type text;
// null or empty gives none) on `target_object` of `engine`: on postgres and redshift one
// ALTER TABLE ... ALTER COLUMN ... TYPE numeric(p,s) per declared decimal or numeric with a
// precision; nothing on other engines, whose loaders keep the declared type. Throws qel::Error
// when the target object cannot be named safely.
std::vector<std::string> post_load_ddl(const Value& columns, const std::string& engine,
                                       const std::string& target_object);

// Whether `declared` (a seed's declared column type, as its configs give it) is a plain SQL type
// name that may stand in a statement as written: words of letters, digits and "_" (a letter or
// "_" first) with blanks between them, at most one list of whole numbers (or `max`) in parentheses,
// more words after it, "[]" at the end ("float", "double precision", "varchar(10)",
// "numeric(12, 2)", "timestamp(3) with time zone", "int[]"). Nothing else: no quote, semicolon,
// comment or expression.
bool plain_type_name(std::string_view declared);

// A character type, not an array of one (`varchar(10)`, `character varying`, `char`, which is one
// character, `bpchar(4)`): PostgreSQL gives text one by its assignment cast, which refuses a longer
// text where an explicit cast would cut it.
bool character_type(const std::string& type);

// The statements that give the columns of a landed seed the types its configs declare
// (`declared`: column name as it lands -> type text as the file gives it), so the engine reads
// that text as dbt hands it to the engine (`float` is DuckDB's 4-byte FLOAT, where the transfer
// tool's general `float` is a double): on duckdb one ALTER TABLE ... ALTER COLUMN ... SET DATA
// TYPE per column, on postgres one ALTER TABLE ... ALTER COLUMN ... TYPE ... USING CAST per column.
// Nothing on other engines (SQLite: sqlite_declared_type_ddl), and for a type that is not
// plain_type_name. Throws qel::Error when the target object cannot be named safely.
std::vector<std::string> declared_type_ddl(const Value& declared, const std::string& engine,
                                           const std::string& target_object);

// The same on SQLite, which keeps a column's declared type as its table was made: the table
// `table` (of the schema's own file, "main") made again under `scratch` with each declared column's
// type as written and every other column's as it is (`columns`: name and type of the table now, in
// order, as PRAGMA table_info gives them), its rows copied, the old table dropped and the new one
// renamed to `table`. The caller runs them in one transaction. Nothing when every declared type
// (that is a plain_type_name) is the column's already.
std::vector<std::string> sqlite_declared_type_ddl(const std::vector<std::pair<std::string, std::string>>& columns,
                                                  const Value& declared, const std::string& table,
                                                  const std::string& scratch);

// The shaping of a seed's Parquet columns before its load into `engine`: column name -> DuckDB SQL
// expression giving the shaped value (over the column's quoted name), only for the columns whose
// type (from `types`, column -> DuckDB type name) does not land faithfully there. An empty mapping
// when nothing needs shaping. The rules:
//   sqlite    DATE, TIME, TIMESTAMP (any unit), TIMESTAMP WITH TIME ZONE -> ISO-8601 text (SQLite
//             keeps dates as text, and its date functions read that form); BOOLEAN -> 0/1;
//             HUGEINT, UHUGEINT, UBIGINT and a DECIMAL of no fraction past 18 digits -> the
//             digits as text (no wider integer there: a REAL would round them)
//   postgres, redshift   HUGEINT, UHUGEINT, UBIGINT -> DECIMAL(38,0) (no 128-bit or unsigned
//             integers there)
//   others    nothing
Value result_shaping(const Value& types, const std::string& engine);

// A column's type as a catalog names it, placed among the kinds of value a seed's file holds, so
// that a table standing on a target can be judged against the file it would take: a text (with
// the length a character type keeps), a boolean, an integer, a decimal, a floating number, a
// date, a time, a timestamp with or without its zone, or another type known only by its name.
struct CatalogType {
  enum class Kind { Text, Boolean, Integer, Decimal, Float, Date, Time, Timestamp, TimestampTz, Other };
  Kind kind = Kind::Other;
  // DuckDB's type of the same values ("BIGINT", "DECIMAL(5,2)", "FLOAT"), in which a value's fit
  // is tried; "" where every number of its kind fits (PostgreSQL's unbounded numeric) or no DuckDB
  // type is the same (a timestamp that keeps fewer than six digits of a second).
  std::string duck;
  long long length = -1;  // the characters a text type keeps; -1 for any
  std::string name;       // as the catalog spells it, blanks folded and upper-cased
};
// `spelled` as `engine`'s catalog (or a seed's configs, for that engine) names a type: DuckDB's
// `information_schema`, PostgreSQL's `format_type`, SQLite's declared type by its affinity, and
// the common names of the other warehouses. Aliases are one type (`int4`, `integer`; `float8`,
// `double precision`; `decimal(5,2)`, `numeric(5,2)`), and `float` is the engine's own (DuckDB's
// 4-byte FLOAT, PostgreSQL's double).
CatalogType catalog_type(const std::string& engine, const std::string& spelled);
// Whether two types are one for the values they hold (kind, DuckDB type, length, or the same name).
bool same_type(const CatalogType& a, const CatalogType& b);

}  // namespace qel::federation::types
