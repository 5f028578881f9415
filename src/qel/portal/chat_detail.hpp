// What the chat app's files share and nothing else uses: the chat loop's routes, which the page
// server of chat.cpp hands the requests it has let through its guard.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel/core/http.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/portal/pages.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/utils/bound_reads.hpp"

namespace qel::utils::project {
class ProjectIndex;
}

namespace qel::portal::chat::detail {

// POST /chat/api/ask: {question, mode, conversation} in, the chat loop's answer out.
void serve_ask(http::Request& req, http::Response& res, const std::string& project_dir,
               const std::optional<std::string>& profiles_dir, const pages::StateProvider& state_provider);

// GET /chat/api/model: {state ("ready", "off", "unset" or "error"), text (one line), model,
// base_url (masked)}; nothing is sent anywhere and the key is not read.
void serve_model(http::Response& res, const std::string& project_dir);

// ------------------------------------------------------------------ what a query binds

// The judgement of what a live query binds on one connection (utils::bound_reads), with what the
// project knows of that connection's relations read once: refuses, ChatError 400 in one line
// naming it ("run_sql refuses to read <relation> — <why>", "run_sql refuses <function>() — <why>"),
// whatever the reads hold that qel does not know: a part of a plan that does not only read, a
// macro of the database named like a built-in or holding a value the masks hide (the plan shows
// what a macro computes, never that it was called), a relation whose SQL takes a value the masks
// hide or that is built on one (by its identifier, anywhere: through views too), a function not
// on the engine's allowlist, a catalog beyond those that list names and columns (or its SQL text),
// the catalogs at all where a name they list is a hidden value or no relation can be told clean
// now, and the list of columns while a relation of the connection holds a hidden value; a macro or
// a type of the database named, and a view whose SQL qel cannot read; then every relation that the
// project does not know clean. DuckDB's parse (`parsed`) is judged the same way, a catalog's columns
// once it is bound. On PostgreSQL the server's catalog judges the functions and
// operators (refuse_unlisted_server_calls). Judges nothing while a test's ScopedAllowlistOff lives.
using ReadsJudge = std::function<void(const utils::bound_reads::BoundReads&)>;
ReadsJudge reads_judge(utils::project::ProjectIndex& index, const std::string& project_dir,
                       const std::string& connection, const integration::linkwright::SlingConnection& mapped);

// Refuses, before it runs, a live query `sql` on a server `connection` (mapped) by what its engine
// binds: PostgreSQL's EXPLAIN and then the relations it locks through the transfer tool; any other
// engine is refused ("run_sql cannot tell what a query on <engine> reads ..."). A DuckDB or SQLite
// file's query is judged step by step where it runs (chat_sql.cpp's file_rows). Answers the
// judgement.
ReadsJudge refuse_masked_reads(utils::project::ProjectIndex& index, const std::string& project_dir,
                               const std::string& connection, const integration::linkwright::SlingConnection& mapped,
                               const std::string& sql);

// The guard of get_columns (parlex::ChatHost::refuse_columns): refuses, ChatError 400
// "get_columns refuses <relation> — <why>", the columns of a relation of the catalog (`entry`)
// that takes a value the masks hide or is built on one, as the live query judges it (a column's
// name can be that value), and every relation's while none can be told clean now.
void refuse_tainted_columns(utils::project::ProjectIndex& index, const std::string& project_dir, const Value& entry);

// The reads of DuckDB's parse of a query as qel-sqlbox answers them (bound_reads::duckdb_parse_reads),
// a relation of the file's own catalog named without it (as the project names it); ChatError 400
// for a text that is no one SELECT, the parser's words (which quote the query's text alone) beside
// qel's line.
utils::bound_reads::BoundReads parsed_reads_of(const Value& answer);
// The reads of DuckDB's plan of a query as qel-sqlbox answers them, named the same way: ChatError
// 502 "query failed: <DuckDB's words>" for what does not bind (the query's parse judged clean), 400
// for a PIVOT without its IN list that does not bind over one value (bound_reads::pivot_with_values),
// for several statements, and for a plan qel cannot read.
utils::bound_reads::BoundReads plan_reads_of(const Value& answer);
// SQLite's authorizer events ({"events", "views"}) as reads: every table and view read, through
// views too, with the columns read of it (a common table expression is named with no database);
// each function; a pragma and an eponymous table (json_each, pragma_table_info) as a table
// function.
utils::bound_reads::BoundReads sqlite_reads_of(const Value& told);
// What `sql` binds on a PostgreSQL server, through the transfer tool within the tool's limit and
// the question's: the relations it locks as the server reads it (each view it expands among them;
// parsed and rewritten, never planned), and, once those and the names of its text are judged, its
// plan (EXPLAIN), neither run. A failure is qel's own line (ChatError 502): the server's words of
// a query not yet judged may quote what planning it computed.
utils::bound_reads::BoundReads postgres_plan_reads(const integration::linkwright::SlingConnection& mapped,
                                                   const std::string& engine, const std::string& project_dir,
                                                   const std::string& sql);
utils::bound_reads::BoundReads postgres_locked_reads(const integration::linkwright::SlingConnection& mapped,
                                                     const std::string& engine, const std::string& project_dir,
                                                     const std::string& sql);

// A relation as the project's record and manifest name it.
struct RelationRef {
  std::string catalog;
  std::string schema;
  std::string name;
};

// ------------------------------------------------------------------ what a query may call and read

// Whether the judgement of what a query binds holds (always, but while a test's
// ScopedAllowlistOff lives).
bool allowlist_on();

// What a catalog that a query may read lists: the names of relations, or their columns too.
enum class CatalogList { Names, Columns };
// Whether `f` is a table function of the engine's catalog that lists names and columns alone
// (DuckDB's duckdb_tables, duckdb_views, duckdb_schemas, duckdb_columns, duckdb_constraints and
// pragma_table_info; SQLite's pragma_table_info), and what it lists; ChatError 400 for a read of
// its columns that hold values written in the database (refuse_catalog_values): SQL text, and
// where the database holds any (`written_values`), defaults, comments and tags. `kind`: "duckdb",
// "sqlite", or the engine's dialect.
std::optional<CatalogList> listed_catalog(const std::string& kind, const utils::bound_reads::Function& f,
                                          bool written_values = true);
// The same for a relation of the engine's own catalog (system_relation): SQLite's schema table
// (but its SQL text), PostgreSQL's catalogs of names (pg_class, pg_namespace, pg_type, ...) and
// of columns (pg_attribute, pg_attrdef), but their columns that hold values written in the
// database (a default, a partition's bound, an index's predicate or expressions, a kept value).
std::optional<CatalogList> listed_catalog(const std::string& kind, const utils::bound_reads::Relation& r);
// ChatError 400 for a read of `shown`, a catalog's part that holds values written in the database
// (SQL text, a column's default, a comment): a catalog answers names and types alone.
[[noreturn]] void refuse_catalog_values(const std::string& shown);
// Whether `r` belongs to the engine's own catalog: PostgreSQL's pg_catalog and
// information_schema, SQLite's sqlite_ tables.
bool system_relation(const std::string& kind, const utils::bound_reads::Relation& r);
// Whether `name` is a built-in on the engine's allowlist (a function or a table function).
bool listed_builtin(const std::string& kind, const std::string& name);
// Refuses a function that is no built-in on the engine's allowlist: DuckDB ("duckdb", also for a
// MotherDuck file) and SQLite ("sqlite") by their names, built-ins that compute on their
// arguments alone (DuckDB's of its own catalog, or one its binder adds); a table function only
// range, generate_series, unnest and their kin.
void refuse_unlisted_function(const std::string& kind, const utils::bound_reads::Function& f);
// PostgreSQL: refuses a call or an operator of `functions` that the server's catalog does not
// show to be pg_catalog's own built-in that computes on its arguments (immutable, or one of the
// few that read the clock, the time zone or a random source: ALWAYS_READ_FUNCTIONS), judged by
// the overloads of its name that take its number of arguments: every function of another schema
// (a user's, an extension's) and every statistics function (pg_stat_*) is refused by name. A
// query whose calls cannot be checked does not run. What the text names, which a plan need not
// show (the server puts a SQL function's body in its call's place, and computes an immutable
// function's call on constants while it plans), is only refused by it: a call ("named") of a
// function of the database, a name ("named word") of one of the database's functions of one
// argument (t.f calls it), an operator ("named operator") of the database. And, in the same read
// of the catalog, a cast or a domain's check that runs a function of the database's own in SQL or
// a procedural language (no built-in of pg_catalog, no compiled code) where the query may convert
// a value so, which the server runs as it converts (while it plans, on a constant) and no plan
// shows: a cast each of whose types that the database made, or a domain, that a word of the text
// names or a column or a row of `relations` has (or a domain's base type, an array's element
// type, a row type's fields of those). Answers the built-ins it let through that
// read the catalog (privileges, type and owner names), which are judged as catalogs.
std::vector<std::string> refuse_unlisted_server_calls(const integration::linkwright::SlingConnection& mapped,
                                                      const std::string& engine, const std::string& project_dir,
                                                      const std::vector<utils::bound_reads::Function>& functions,
                                                      const std::vector<utils::bound_reads::Relation>& relations);
// The rows of qel's own query `sql` on a server (read-only, within the tool's limit and the
// question's, the transfer tool's memory `memory_bytes` out of the budget of the assistant's query
// processes, its rows read within `bound`); ChatError 502 "query failed: <failed>: <why>" when it
// fails ("query failed: <why>" when `failed` is empty), 422 past its memory, 504 when its share of
// memory was not free in time.
federation::haulwright::QueryRows server_catalog(const integration::linkwright::SlingConnection& mapped,
                                                 const std::string& engine, const std::string& project_dir,
                                                 const std::string& sql, const std::string& failed,
                                                 std::size_t memory_bytes = sqlbox_client::CATALOG_READ_MEMORY_BYTES,
                                                 const readbound::Bound& bound = {});

}  // namespace qel::portal::chat::detail
