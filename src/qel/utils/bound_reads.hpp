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
// PostgreSQL: the server's own parse of the statement (postgres_bound_reads). The statement is
// prepared alone with the extended protocol's Parse, which takes exactly one statement and plans
// and runs nothing, while the session has the server send the rewritten tree as a LOG message
// (debug_print_rewritten): every relation by OID (each view expanded into its query), every
// function, operator and type its expressions reach. Those are then named by the server's catalog,
// by OID, in the same session: a relation's schema, name and kind, with the columns of it that
// reach what the statement computes (a view's outputs no one reads are left out, as the server
// leaves them out); a function's schema, volatility, language and whether an extension brought
// it; an operator's function; and what a type runs as a value takes it (a domain's check, a range
// type's functions, a row type's fields), read from its own tree. Nothing of the statement runs.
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
namespace qel::pq {
class Session;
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
  // PostgreSQL: its OID (below 16384: one of the server's own, made with the database).
  unsigned long oid = 0;
  // PostgreSQL, a partition: the schema and name of the partitioned table at the top of its tree,
  // whose rows its rows are; empty for any other relation.
  std::vector<std::string> partition_of{};

  bool operator==(const Relation&) const = default;
};

// A function the query calls.
struct Function {
  // DuckDB: "system" for its own, "" for one its binder adds itself (count_star of a subquery,
  // the error of a subquery that returns two rows); PostgreSQL: "".
  std::string catalog;
  // PostgreSQL: its schema, as the server's catalog names it.
  std::string schema;
  // As the engine names it: DuckDB's operators by their symbols ("+", "~~", "->>"), PostgreSQL's
  // by theirs; a DuckDB macro of the database by its name.
  std::string name;
  // "scalar", "operator", "aggregate", "window", "table" (rows of a table function), "macro" (a
  // macro of the database: duckdb_macros).
  std::string kind;
  // How many arguments the call passes; -1 where not counted.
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
  // PostgreSQL, as the server's catalog names it: its OID, its volatility ("i", "s", "v"), the
  // language of its code ("internal", "c", "sql", "plpgsql", ...), whether an extension brought
  // it, whether its value reaches what the statement computes (false: it runs, its value read by
  // no one), and how the statement reaches it when not by calling it ("the operator public.=",
  // "the domain public.d's check"). Kind "session": the session's own names (CURRENT_USER); kind
  // "support": a function of the database the server runs through a type ("the type box's btree
  // operator family box_ops"), never the server's own or an extension's compiled code.
  unsigned long oid = 0;
  std::string volatility{};
  std::string language{};
  bool extension = false;
  bool used = true;
  std::string via{};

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
  // What the plan holds that this reader does not know (an operator, an expression), by the plan's
  // own name (PostgreSQL: in words, "a write", "a lock of rows"): whatever it does, it is not read
  // here.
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
// calls all that the PIVOT does, and runs nothing; the same for each PIVOT a query holds in
// parentheses (`select * from (pivot t on c using count(*)) p`). nullopt for any other text (one
// that holds no PIVOT, or a second statement), and where every PIVOT's every column has its list.
std::optional<std::string> pivot_with_values(std::string_view sql);

// ------------------------------------------------------------------ PostgreSQL

// What `sql` reads and calls as the server parses it on `session`, prepared alone as the statement
// `name`, in a transaction the caller began (whose locks keep every relation it names, views
// among them, as it was read until that transaction ends). The session's settings for the tree are
// the transaction's own (SET LOCAL), on only while it is prepared. Functions, operators and types
// that the database made are named as the catalog holds them; a part of the tree this reader does
// not know is among the reads' `unknown`. Throws PlanError: Failed with the server's words when it
// does not parse as one statement (words that may quote what the statement names: qel passes them
// on only for a statement it has judged), Unreadable for a tree it cannot read. The functions of
// the database the server runs through the tree's types are among the functions (kind "support");
// a statement that may name a type whose parse runs one is not prepared at all, its reads those
// functions alone.
BoundReads postgres_bound_reads(pq::Session& session, const std::string& sql, const std::string& name);

// The message of the server that carries a statement's rewritten tree (debug_print_rewritten).
inline constexpr const char* REWRITTEN_TREE = "rewritten parse tree:";

// PostgreSQL's reads as a plain value, for the process that judges them, and back; the latter
// throws PlanError (Unreadable) for a value that is no such reads.
Value postgres_reads_value(const BoundReads& reads);
BoundReads postgres_reads_from(const Value& value);

}  // namespace qel::utils::bound_reads
