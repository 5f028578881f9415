// What the chat app's files share and nothing else uses: the chat loop's routes, which the page
// server of chat.cpp hands the requests it has let through its guard.
#pragma once

#include <chrono>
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

// A read of run_sql's on a DuckDB or SQLite file (the query, or what its check reads of the file),
// in qel-sqlbox within the query's time: its answer, or run_sql's one line for how it ended
// (sqlbox_client::answer_of), `shown` naming the file.
Value file_read(sqlbox_client::Request request, const std::string& shown);

// Refuses, before it runs, a live query `sql` on `connection` (mapped) that reads, as the engine
// reads it (DuckDB's parser, SQLite's authorizer; a PostgreSQL server's own catalog names the
// views on a relation), a relation whose SQL takes a value the masks hide (the manifest's raw SQL
// as a proposal is judged, a value the masks find in its compiled SQL's literals) or one built on
// it, however far down, a view on one included; a catalog of the database's SQL text (view and
// table definitions, sqlite_schema.sql, pg_views, pg_get_viewdef(), a running statement's text);
// a table function that runs SQL given as text; and, where a relation's or the connection's name
// is itself a hidden value, the catalog's names and the session's. ChatError 400 "run_sql refuses
// to read <relation> — <why>", one line.
void refuse_masked_reads(utils::project::ProjectIndex& index, const std::string& project_dir,
                         const std::string& connection, const integration::linkwright::SlingConnection& mapped,
                         const std::string& sql);

// ------------------------------------------------------------------ what a query reads

struct RelationRef {
  std::string catalog;
  std::string schema;
  std::string name;
  bool function = false;  // a table function the query reads from
  bool cte = false;       // a name the query gives a common table expression of its own
  bool expanded = false;  // read through a view or a macro of the database, not named by the query
};

struct QueryReads {
  std::vector<RelationRef> relations;   // tables, views and table functions, as written
  std::vector<std::string> functions;   // every function called, lower-cased
  std::vector<std::string> bare;        // one-part column names (current_user reads as one)
  std::optional<std::string> sql_text;  // a column of SQL text named by the engine (SQLite)
  bool listing = false;                 // SHOW, DESCRIBE, a pragma: the catalog's names
  bool by_column = false;               // the engine named the columns read: sql_text says it all
  bool parsed = true;                   // false: no parser here reads it, its words were taken
  bool no_select = false;               // DuckDB's parser reads it as another statement than a SELECT

  void add(QueryReads&& more);
};

// ------------------------------------------------------------------ what a query may call and read

// Whether the allowlists of functions and relations hold (always, but while a test's
// ScopedAllowlistOff lives).
bool allowlist_on();
// Refuses, naming it, the first function the query calls (or table function it reads from) that
// the engine's allowlist does not hold: DuckDB ("duckdb", also for a MotherDuck file) and SQLite
// ("sqlite") by their names, built-ins that compute on their arguments alone; a table function
// only range, generate_series, unnest and their kin. Other engines: the server decides
// (refuse_unlisted_server_calls) or their dialect's own refusals hold.
void refuse_unlisted_functions(const std::string& kind, const QueryReads& reads);
// Whether `r` is a catalog relation that only lists names and columns, which a query may read
// while no name is a hidden value: information_schema's tables, columns and schemata on every
// engine, SQLite's schema table (but its SQL text) and pragma_table_info, PostgreSQL's pg_tables
// and pg_namespace. `kind`: "duckdb", "sqlite", or the engine's dialect.
bool listed_catalog(const std::string& kind, const RelationRef& r);
// PostgreSQL: refuses a query whose functions or operators the server's catalog does not show to
// be pg_catalog's own built-ins that compute on their arguments (immutable, or one of the few that
// read the clock, the time zone or a random source: ALWAYS_READ_FUNCTIONS); every function of
// another schema (a user's, an extension's), whether called or reached by attribute notation
// (`t.f`), and every statistics function (pg_stat_*) is refused by name. A query whose calls
// cannot be checked does not run.
void refuse_unlisted_server_calls(const federation::haulwright::Haulwright& runner, const std::string& url,
                                  const std::string& body, const std::string& project_dir, const std::string& engine);
// The rows of qel's own catalog query `sql` on a server (read-only, within the tool's limit and the
// question's); ChatError 502 "query failed: <failed>: <why>" when it fails.
federation::haulwright::QueryRows server_catalog(const integration::linkwright::SlingConnection& mapped,
                                                 const std::string& engine, const std::string& project_dir,
                                                 const std::string& sql, const std::string& failed);
// PostgreSQL: the schema each of `names` (relations a query names without a schema) resolves to in
// the query's session, as written and folded to lower case ("" for one that resolves to none).
std::map<std::string, std::set<std::string>> postgres_schemas_of(const integration::linkwright::SlingConnection& mapped,
                                                                 const std::string& engine,
                                                                 const std::string& project_dir,
                                                                 const std::set<std::string>& names);

}  // namespace qel::portal::chat::detail
