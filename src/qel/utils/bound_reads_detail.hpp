// What the files of qel.utils.bound_reads share and nothing else uses.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/pq.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/bound_reads.hpp"

namespace qel::utils::bound_reads::detail {

// Throws PlanError (Unreadable) with `why`: what the reader of the server's words could not read.
[[noreturn]] void unreadable(const std::string& why);

// A JSON string's text; empty for any other value.
std::string text_of(const Value& v);

// The names of a table function's (or a table's) columns in the order its scan in a DuckDB plan
// gives them.
std::vector<std::string> get_columns(const Value& get);

// The columns of each table function scanned in a DuckDB plan (`gets`: its scan -> its number)
// that reach the answer or decide which rows do (a filter, a join, a group, an order): followed
// up through every operator whose columns the plan spells out, by position; nullopt for a scan
// whose columns meet something that cannot be followed, any of which may then reach the answer.
std::map<std::size_t, std::optional<std::set<std::string>>> used_columns(
    const Value& root, const std::map<const Value*, std::size_t>& gets);

// The names each table function scanned in a DuckDB plan (`gets`) keeps in its `table_name`
// column: a filter above the scan (not under a common table expression, which two readers may
// share) whose conjunction compares that column alone with constants (=, IN). A scan no such
// filter keeps is left out: any relation's rows of it may reach the answer.
std::map<std::size_t, std::set<std::string>> kept_table_names(const Value& root,
                                                              const std::map<const Value*, std::size_t>& gets);

// A word (lower-cased), comma or semicolon of SQL text outside quotes, comments and parentheses,
// with its place.
struct TopToken {
  std::size_t begin;
  std::string text;
};

// The top-level tokens of `sql`; nullopt where its quotes, comments or parentheses do not close.
std::optional<std::vector<TopToken>> top_tokens(std::string_view sql);

// ------------------------------------------------------------------ PostgreSQL's parse

// What a statement's rewritten parse tree names, as the server resolved it: every relation of its
// range tables (views expanded into their own queries), and the functions, operators and types its
// expressions reach, by OID. The values a query computes are gathered in groups: a group is what
// one output of a subquery (a view, a CTE, a subquery in FROM, a join's merged column) computes, kept
// only where something kept uses that output, since the server leaves out what no one reads; group
// 0 is what is always computed (the answer itself, every condition, join and grouping).
struct PgColumn {
  std::size_t relation;   // index in PgTree::relations
  long attno;             // 0: the whole row
  unsigned long via = 0;  // a whole row handed to this function alone (information_schema's own)
};
struct PgGroup {
  std::vector<PgColumn> columns;
  std::vector<unsigned long> functions;
  std::vector<unsigned long> operators;
  std::vector<std::string> session;  // the session's own names it gives (CURRENT_USER, ...)
  std::vector<std::size_t> refs;     // the groups whose values it computes on
  bool forced = false;               // computed whoever reads it (a set-returning call, DISTINCT, ...)
};
struct PgRelation {
  unsigned long oid;
  char relkind;
  bool inherited;  // read with its inheritance children (no ONLY)
};
struct PgTree {
  std::vector<PgRelation> relations;
  std::vector<PgGroup> groups;
  std::set<unsigned long> types;
  // What the tree holds that only reading does not (a write, a lock of rows, a node this reader does
  // not know), in words.
  std::vector<std::string> unknown;
};

// The server's node dump as the LOG detail of debug_print_rewritten displays it (cut into lines of
// at most 78 bytes, each ended by a newline, at a blank it drops or inside a token), read as the
// server's own reader reads: every way of cutting the rule allows is followed, and the dump is
// given back (its tokens spaced as the server spaces them) only where all give one reading and that
// reading cut by the same rule is the display byte for byte. Anything else is left unread
// (PlanError, Unreadable), in one line.
std::string unwrapped_node_dump(std::string_view display);

// The tree of a dump (nodeToString's form): with `expression` false, the list of the one Query of a
// statement; with it true, one expression (a domain's check, pg_constraint.conbin). Read without
// recursion however deep it nests. Throws PlanError (Unreadable) for anything else.
PgTree read_postgres_tree(std::string_view dump, bool expression);

// A function of the database (no built-in of the server's, no extension's compiled code) that the
// server runs through a type, not by a call a tree names: what it is to its type ("input function",
// "btree operator family public.box_ops", "subtype ordering public.t_ops") and whether the server
// runs it while it parses a query (a literal's input, a range's ordering of its bounds).
struct PgTypeFunction {
  unsigned long oid = 0;
  std::string role, schema, name, language, volatility;
  bool parse = false;
};
// The database's types that reach such functions, read before a statement is parsed.
struct PgTypeFunctions {
  std::map<unsigned long, std::vector<PgTypeFunction>> own;    // a type -> the functions it serves
  std::map<unsigned long, std::set<unsigned long>> reaches;    // a type -> the types of `own` it reaches
  std::map<unsigned long, std::set<unsigned long>> parsed_by;  // ... of those, as a query is parsed
  std::map<unsigned long, std::string> shown;                  // a type of those maps -> its name
  // The names a query could reach a type of `parsed_by` by (lower-cased) and the operators'
  // symbols, each with that type.
  std::vector<std::pair<std::string, unsigned long>> names;
  std::vector<std::pair<std::string, unsigned long>> operators;
};

// Reads them on `session` (in a transaction the caller began), and in the same round trip turns on
// the session's settings that send the next statement's tree as a message (SET LOCAL). One round
// trip more where the database holds any.
PgTypeFunctions postgres_type_functions(pq::Session& session);

// The type of `types.parsed_by` that `sql` may name, by the words of its text (a name of the type,
// of a relation with a column of it, of a function or operator taking it; any at all where a name
// is written in Unicode escapes): nullopt where it names none.
std::optional<unsigned long> parse_time_type(const PgTypeFunctions& types, std::string_view sql);

// The functions of `types` that the types of `reached` make the server run (kind "support", each
// naming its type in `via`): all of them, or with `parsing` those it runs as it parses a query.
std::vector<Function> type_functions(const PgTypeFunctions& types, const std::set<unsigned long>& reached,
                                     bool parsing);

// What the live query's reads of PostgreSQL's catalog share: a cell's text ("" for NULL), an OID
// cell's number (none where the cell is no OID), and a set of OIDs as an `oid[]` literal.
std::string pg_text(const std::optional<std::string>& v);
std::optional<unsigned long> pg_oid(const std::optional<std::string>& v);
std::string pg_oid_array(const std::set<unsigned long>& oids);

}  // namespace qel::utils::bound_reads::detail
