// What the chat app's files share and nothing else uses: the chat loop's routes, which the page
// server of chat.cpp hands the requests it has let through its guard.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "qel/core/http.hpp"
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

}  // namespace qel::portal::chat::detail
