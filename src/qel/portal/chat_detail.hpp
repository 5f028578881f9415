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
// project does not know clean. DuckDB's parse is judged the same way, a catalog's columns once it
// is bound. On PostgreSQL each relation, function, operator and type is judged by the identity the
// server's parse gave it (refuse_server_calls). Judges nothing while a test's ScopedAllowlistOff
// lives. A file's query is judged at each step where it runs (chat_sql.cpp's file_rows), a
// server's as the server parsed it in the session that then runs it (server_rows).
using ReadsJudge = std::function<void(const utils::bound_reads::BoundReads&)>;
ReadsJudge reads_judge(utils::project::ProjectIndex& index, const std::string& project_dir,
                       const std::string& connection, const integration::linkwright::SlingConnection& mapped);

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
// (but its SQL text); PostgreSQL's catalogs of names (pg_class, pg_namespace, pg_type, ...) and
// of columns (pg_attribute, pg_attrdef) with the columns each gives (names, types and shapes;
// ChatError 400 for a read of any other, a value written in the database), and information_schema's
// own tables.
std::optional<CatalogList> listed_catalog(const std::string& kind, const utils::bound_reads::Relation& r);
// ChatError 400 for a read of `shown`, a catalog's part that holds values written in the database
// (SQL text, a column's default, a comment): a catalog answers names and types alone.
[[noreturn]] void refuse_catalog_values(const std::string& shown);
// Whether `r` belongs to the engine's own catalog: PostgreSQL's relations of pg_catalog and
// information_schema that the server made (OID under 16384), SQLite's sqlite_ tables.
bool system_relation(const std::string& kind, const utils::bound_reads::Relation& r);
// Whether `name` is a built-in on the engine's allowlist (a function or a table function).
bool listed_builtin(const std::string& kind, const std::string& name);
// Refuses a function that is no built-in on the engine's allowlist: DuckDB ("duckdb", also for a
// MotherDuck file) and SQLite ("sqlite") by their names, built-ins that compute on their
// arguments alone (DuckDB's of its own catalog, or one its binder adds); a table function only
// range, generate_series, unnest and their kin.
void refuse_unlisted_function(const std::string& kind, const utils::bound_reads::Function& f);
// PostgreSQL: refuses what a statement calls, by the identity the server's catalog gives each
// function (bound_reads::postgres_bound_reads): a function whose value reaches what the statement
// computes passes only as pg_catalog's own built-in (OID under 16384) that computes on its
// arguments (immutable, or one of the few that read the clock, the time zone or a random source:
// ALWAYS_READ_FUNCTIONS), or as an extension's compiled code that is immutable; one whose value no
// one reads (a view's output left out) as anything that changes nothing as it runs. Every
// function of the database in SQL or a procedural language is refused wherever it is reached: a
// call, an operator's function, a domain's check, a range type's functions, an aggregate's parts,
// what the server runs through a type (kind "support": its input and output, the operator
// families that sort, group, hash and compare it; an extension's compiled code passes there) (naming
// how it is reached); so is every statistics function (pg_stat_*) and the session's own
// names. Answers the built-ins it let through that read the catalog (privileges, type and owner
// names), which are judged as catalogs.
std::vector<std::string> refuse_server_calls(const std::vector<utils::bound_reads::Function>& functions);

}  // namespace qel::portal::chat::detail
