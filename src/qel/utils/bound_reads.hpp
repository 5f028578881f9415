// What a query reads and calls, as its engine binds it: never read from the query's text. The
// engine resolves every name the text gives (a common table expression by its scope, a view or a
// macro by expanding it, a function by the overload it picks) and hands back its plan; the plan
// is read here into the relations the query scans and the functions it calls.
//
// DuckDB: the plan of its binder (json_serialize_plan, unoptimized: nothing the optimizer might
// drop or fold is lost), read in the process that holds the database open (duckdb_bound_reads):
// every base table scanned with its catalog, schema and name, every function bound with its
// catalog ("system" for DuckDB's own), the rows its binder takes from the catalog itself
// (DESCRIBE). DuckDB's plan keeps no trace of a view it expanded: a view is found as a part of
// the plan that is the view's own plan (duckdb_views_read). Nor of a macro of the database: the
// macros it holds are listed beside the reads (a caller may refuse a query while one exists).
//
// PostgreSQL: EXPLAIN (VERBOSE, FORMAT JSON) plans a statement without running it and names every
// relation scanned with its schema (views expanded) and, in its expressions as the server prints
// them, every function and operator the statement calls (postgres_reads; a call's overload is
// told by its name, schema and number of arguments, which the server's catalog then judges).
// A view leaves no trace in that plan either, but the statement locks it while it is planned:
// postgres_locks_sql plans the statement and answers every relation it locks.
//
// Both plans are obtained through the transfer layer like any other query on a server: run
// postgres_explain_sql(sql) with utils::live::rows_via_sling on a read-only session
// (federation::dialects::read_only_url); its one row's one value is the plan's JSON text, which
// parse_json reads and postgres_reads takes. Then run postgres_locks_sql(sql) the same way: its
// one row's one value is what postgres_locked takes. Neither runs the statement. What the server
// plans away leaves no trace in a plan: it puts a SQL function's body in its call's place, and
// computes the call of an immutable function on constants while it plans.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::duck {
class Connection;
}

namespace qel::utils::bound_reads {

// A relation the query reads.
struct Relation {
  // DuckDB: the database that holds it (the file's own name, "system" for DuckDB's catalog,
  // "temp"); PostgreSQL: "" (the session's database).
  std::string catalog;
  std::string schema;
  std::string name;
  // "table": a base table scanned (PostgreSQL: also a materialized view, a foreign or partitioned
  // table); "view": a view the engine expanded; DuckDB: "macro", a macro of the database whose
  // values the plan holds (one the query's own text does not write), and "type", a type of the
  // database (an ENUM) whose labels the plan holds other than as the type of a column it scans:
  // values qel holds no record of, as a view's.
  std::string kind = "table";
  // The columns of its rows that reach past its scan (PostgreSQL), when `all_columns` is false;
  // otherwise the reader could not tell which, and any may.
  std::vector<std::string> columns{};
  bool all_columns = true;

  bool operator==(const Relation&) const = default;
};

// A function the query calls.
struct Function {
  // DuckDB: "system" for its own, "" for one its binder adds itself (count_star of a subquery,
  // the error of a subquery that returns two rows); PostgreSQL: "".
  std::string catalog;
  // PostgreSQL: the schema the plan names it with, "" when the session's path finds it.
  std::string schema;
  // As the engine names it: DuckDB's operators by their symbols ("+", "~~", "->>"), PostgreSQL's
  // by theirs; a DuckDB macro of the database by its name.
  std::string name;
  // "scalar", "operator", "aggregate", "window", "table" (rows of a table function), "macro" (a
  // macro of the database: duckdb_macros).
  std::string kind;
  // PostgreSQL: how many arguments the call passes (count(*) passes none); -1 where not counted.
  int arguments = -1;
  // A table function (DuckDB): the columns of its rows that reach past its filters and
  // projections, when `all_columns` is false; otherwise any may.
  std::vector<std::string> columns{};
  bool all_columns = true;
  // A macro of the database: its definition as the database keeps it, and the values it brings
  // into a plan of its own (its literals and its parameters' defaults, as binding it alone with
  // NULL arguments gives them; those of a view it reads are the view's).
  std::string definition{};
  std::vector<std::string> literals{};
  // A catalog's table function (DuckDB): the names of the relations its rows describe, where the
  // plan tells them (pragma_table_info's argument; a filter that keeps only rows whose table_name
  // equals a constant, above the scan); nullopt when any relation's rows may reach the answer.
  std::optional<std::vector<std::string>> describes{};

  bool operator==(const Function&) const = default;
};

struct BoundReads {
  std::vector<Relation> relations;
  std::vector<Function> functions;
  // DuckDB: rows its binder made from the catalog itself (DESCRIBE or SHOW of a relation: the
  // names and types of its columns).
  bool catalog_rows = false;
  // DuckDB: the names of the relations whose columns those rows describe (DESCRIBE's relation or
  // query, bound on its own); nullopt when they cannot be told.
  std::optional<std::vector<std::string>> described{};
  // DuckDB: those rows hold a value written in the database (a column's default).
  bool catalog_values = false;
  // DuckDB, where a catalog is read: whether the database holds a value written beside its rows
  // that a catalog lists (a column's default, a comment, a tag); when it holds none, those columns
  // of a catalog hold nothing but nulls.
  bool written_values = true;
  // DuckDB: every relation of the database (tables and views, DuckDB's own aside), read where the
  // query reads a catalog, so that a read of every relation's names is judged by each of them.
  std::vector<Relation> database{};
  // What the plan holds that this reader does not know (an operator, an expression, a PostgreSQL
  // plan node), by the plan's own name: whatever it does, it is not read here.
  std::vector<std::string> unknown;
  // DuckDB: the macros of the database (duckdb_macros). The plan shows what a macro expands to,
  // never that one was called: a macro named like a built-in replaces it without a trace, and
  // the values a macro holds reach a plan as if the query had written them.
  std::vector<Function> macros;
  // DuckDB: these are what the query's parse names (duckdb_parse_reads), before anything binds:
  // a catalog's rows and columns are judged once it is bound.
  bool parsed = false;

  bool operator==(const BoundReads&) const = default;
};

// The reads as a plain value (for a process that hands them to another), and back; from_value
// throws PlanError (Unreadable) for a value that is no such reads.
Value to_value(const BoundReads& reads);
BoundReads from_value(const Value& value);

// A plan that could not be had or read.
struct PlanError : Error {
  enum class Why {
    Failed,     // the engine did not bind it (its words)
    Several,    // it is several statements (DuckDB: a PIVOT without its IN list, which its binder
                // splits into a query of the values and the pivot)
    Unreadable  // its plan is nothing this reader knows, or nested deeper than JSON is read
  };
  PlanError(Why why_, const std::string& what) : Error(what), why(why_) {}
  Why why;
};

// ------------------------------------------------------------------ DuckDB

// The plan of `sql` as `con`'s binder gives it (json_serialize_plan's answer, unoptimized), bound
// and not run. Throws PlanError: Failed with DuckDB's words when it does not bind, Several when it
// is not one statement.
Value duckdb_plan(duck::Connection& con, const std::string& sql);

// What a plan of json_serialize_plan (one statement) reads and calls. A table function's columns
// are followed up through the filters and projections directly above it. Throws PlanError
// (Unreadable) for anything that is no plan of one statement.
BoundReads duckdb_reads(const Value& plan);

// The views of `con`'s databases (not DuckDB's own) whose expansion `plan` holds: each view's own
// plan, as the binder expands it, found as a part of `plan` (its table indexes aside); only those
// of `among` where it is given. A view that no longer binds is never read. What a caller judges:
// it may count a view that the query does not read, where the query computes exactly what the
// view does.
std::vector<Relation> duckdb_views_read(duck::Connection& con, const Value& plan,
                                        const std::vector<Relation>* among = nullptr);

// The macros of `con`'s databases that are not DuckDB's own, kind "macro" (catalog, schema, name,
// definition, literals), each once however many overloads it has.
std::vector<Function> duckdb_macros(duck::Connection& con);

// All of the above for `sql` on `con`: the plan's reads, the views it expands (as relations of
// kind "view") and the database's macros; the macros and ENUM types whose values the plan holds
// (as relations of kind "macro" and "type"); what the binder folds away without a trace
// (getvariable(), as a function, found in DuckDB's own parse of `sql`); the relations DESCRIBE
// describes; and where a catalog is read, every relation of the database.
// With `parsed`, what duckdb_parse_reads named of the same text on the same database: only the
// views it reached are looked for in the plan, and the macros are listed only where it found any.
BoundReads duckdb_bound_reads(duck::Connection& con, const std::string& sql, const BoundReads* parsed = nullptr);

// How deep views are expanded from their own SQL (a view reading a view ...).
inline constexpr int MAX_VIEW_DEPTH = 16;

// What `sql` names as DuckDB's parser reads it (json_serialize_sql: nothing is bound, so nothing
// of the database is computed: no macro's body, table function's arguments, view's body or type's
// labels), each name identified by the catalog entry it reaches on `con`, as the binder would look
// it up (a name without a schema in any schema, a common table expression by its scope, which
// hides no table outside it): every relation (kind "table" or "view"; a name no entry answers as
// a "table" of the name as written), and the names of each view, read from its own SQL the same
// way (at most MAX_VIEW_DEPTH views deep; deeper, or a view whose SQL does not parse, is the view
// as kind "opaque"); a macro or table macro of the database as a relation of kind "macro"; a type
// the database made, or one no entry answers, as one of kind "type"; every function and table
// function of DuckDB's own (catalog "system"; "" for a name no entry answers) but a window, judged
// once bound, and DuckDB's own scalar macros, whose expansion the plan shows; and the database's
// macros (as `macros`: each with its definition, no literals, since none is bound). `parsed` is set.
// A PIVOT without its IN list is read as pivot_with_values gives it. Throws PlanError: Failed
// with the parser's words for a text that is no SELECT, Several for more than one statement.
BoundReads duckdb_parse_reads(duck::Connection& con, const std::string& sql);

// A PIVOT without its IN list (which DuckDB's parser splits in two: a type made of the values it
// pivots on, read from its source while it binds, and the pivot) as the same PIVOT over one value,
// ` IN (NULL)` after each of its ON columns that has no list: one statement whose plan reads and
// calls all that the PIVOT does, and runs nothing. nullopt for any other text (one that is no
// PIVOT, or that holds a second statement), and for a PIVOT whose every column has its list.
std::optional<std::string> pivot_with_values(std::string_view sql);

// ------------------------------------------------------------------ PostgreSQL

// EXPLAIN (VERBOSE, FORMAT JSON) of `sql`: plans it, runs nothing.
std::string postgres_explain_sql(const std::string& sql);

// What the plan EXPLAIN (VERBOSE, FORMAT JSON) gives for one statement (its value, a list of one
// {"Plan": ...}) reads and calls: every relation a node scans (with its schema and the columns of
// it that the plan's expressions use), every function a node scans, and every function and
// operator in the expressions the server printed. Throws PlanError (Unreadable) for anything else.
BoundReads postgres_reads(const Value& explain);

// A statement that answers, in one row and one value, the relations outside the system's schemas
// that `sql` locks as the server reads it: every one it names and each view it expands (parsed
// and rewritten, then planned away: nothing of `sql` runs).
std::string postgres_locks_sql(const std::string& sql);

// The relations of postgres_locks_sql's one value (a JSON text, or null for none): tables (also
// partitioned, materialized and foreign ones) and views (kind "view"); indexes, sequences and the
// like are left out. Throws PlanError (Unreadable) for another value.
std::vector<Relation> postgres_locked(const Value& locked);

}  // namespace qel::utils::bound_reads
