// The chat app of the portal: its page, served for the suite, the chat loop that answers a question
// through the user's model (chat_loop.hpp), and the services it lends the assistant's tools. The assistant's names
// (parlex) are reachable through this module too: chat::TOOLS_SPEC, chat::execute_tool, ...
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "qel/core/value.hpp"
#include "qel/portal/chat_loop.hpp"
#include "qel/portal/pages.hpp"
#include "qel/portal/parlex.hpp"

namespace qel::utils::project {
class ProjectIndex;
}

namespace qel::portal::chat {

using namespace qel::portal::parlex;

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider = nullptr);

// The most rows one run_chat_sql answers.
inline constexpr std::size_t CHAT_SQL_MAX_ROWS = 500;
// The most bytes of one value that run_chat_sql reads (a longer one is cut where it is read), and
// of all its values (no row is read past them): twice and four times what the chat loop feeds the
// model in all (MAX_RESULTS_BYTES), so that a cut never falls inside what the model is shown and
// an answer holds a few MiB whatever the query gives.
inline constexpr std::size_t CHAT_SQL_MAX_VALUE_BYTES = std::size_t{2} << 20;
inline constexpr std::size_t CHAT_SQL_MAX_BYTES = std::size_t{4} << 20;
// The most memory the process of one live query may take (its data limit): the program that runs
// it (qel-sqlbox, whose DuckDB keeps half of it for its buffers). A query that needs more ends in one line.
inline constexpr std::size_t CHAT_SQL_MAX_MEMORY_BYTES = std::size_t{512} << 20;
// The most that a DuckDB query spills to disk, in its scratch folder under .qel/tmp.
inline constexpr std::size_t CHAT_SQL_MAX_TEMP_BYTES = std::size_t{1} << 30;

// The assistant's live query: SQL the model wrote, run on the profile's default target (or, when
// it names relations that live elsewhere, on their one connection: detail::home_of) only when
// what its engine names and binds passes detail::reads_judge: every relation it reads known clean,
// every function it calls a built-in on the allowlist, as DuckDB's parser and binder, SQLite's
// authorizer or PostgreSQL's parse resolves them (any other engine is refused). A DuckDB or SQLite file is
// read by a process of its own (qel-sqlbox), under CHAT_SQL_MAX_MEMORY_BYTES: DuckDB opened with
// duck::confined_settings (read-only, external access off, no extension installed or loaded, its
// settings locked), spilling into its scratch folder under .qel/tmp (CHAT_SQL_MAX_TEMP_BYTES), and
// the statement must be one SELECT to DuckDB's parser (DESCRIBE, SHOW, SUMMARIZE, PIVOT and a
// FROM-first query are); a SQLite file opened read-only and the statement must be read-only to
// SQLite; each step there (DuckDB's parse, what it binds or what SQLite's authorizer is told, then
// the rows of the query's own text prepared alone) goes on only once the step before was judged,
// on one open of the file. That process holds the
// file's reader lock (yieldlock): a run of the user's that must write the file ends it, ChatError
// 409 "run_sql stopped the query: the user's own run needs <path>; ..." (and while a run claims
// the file, 409 "run_sql cannot read <path> now ..."). On a PostgreSQL server qel-sqlbox, under the
// same memory limit, opens one read-only session of qel's own: the query is prepared alone (the
// server takes one statement), what the server parsed is judged, by OID, and only then is that
// very statement run, its rows read within the bound; a query given up on is cancelled on the
// server. The query's text is never part of a statement of qel's own. A query that needs more memory is ChatError 422
// "run_sql stopped the query: it needs more memory than a query's 512 MiB". Answers {columns, rows (lists, at most
// 500), row_cap (500: the tools say when an answer stopped there)}, and `cut`, a line saying what was left out, when a
// value was longer than CHAT_SQL_MAX_VALUE_BYTES (cut where it was read) or the rows stopped at CHAT_SQL_MAX_BYTES:
// every engine's rows are read within those bounds, so no answer is held whole. ChatError 400 "run_sql takes one
// read-only SELECT" for anything else, 502 "query failed: <the engine's words, masked>" when the engine fails it, and
// the connection's refusals (404 no default target, 502 cannot resolve connection). On every
// engine the query stops at the tool's limit (detail::chat_sql_timeout_s), or sooner at the end
// of the question that runs it (threads::ScopedDeadline, which the chat loop sets): its process
// is ended then, ChatError 504 "run_sql stopped the query at its limit of 120 s" (or "run_sql
// stopped the query: the question reached its limit").
Value run_chat_sql(utils::project::ProjectIndex& index, const std::string& project_dir, const std::string& sql);

// The dashboards' assets: <project>/.qel/web_apps/dashboards/assets, one <name>.json each.
std::string assets_dir(const std::string& project_dir);
// Saves a new named query asset {name, description, sql, chart (an object, else null)}, written
// atomically; answers {"saved": name}. ChatError 400 "bad asset name '<name>'" for a name that is
// not word characters and "-" (beginning with a word character), 409 "an asset named '<name>'
// exists already; ..." when anything is at its file's name: an asset is never replaced.
Value save_item(const std::string& project_dir, const std::string& name, const std::string& description,
                const std::string& sql, const Value& chart);

namespace detail {
// The most seconds the live query may take on any engine (120 unless a test set another): its
// process is ended, PostgreSQL's session gets the same statement_timeout, and a query the tool
// gives up on is cancelled on the server.
long long chat_sql_timeout_s();
// For tests: another limit while it lives.
class ScopedChatSqlTimeout {
 public:
  explicit ScopedChatSqlTimeout(long long seconds);
  ~ScopedChatSqlTimeout();
  ScopedChatSqlTimeout(const ScopedChatSqlTimeout&) = delete;
  ScopedChatSqlTimeout& operator=(const ScopedChatSqlTimeout&) = delete;

 private:
  long long saved_;
};

// For tests: the judgement of what a query binds (the relations it may read, the functions it may
// call) is off while it lives, so a test sees what it guards.
class ScopedAllowlistOff {
 public:
  ScopedAllowlistOff();
  ~ScopedAllowlistOff();
  ScopedAllowlistOff(const ScopedAllowlistOff&) = delete;
  ScopedAllowlistOff& operator=(const ScopedAllowlistOff&) = delete;
};

// Where a query of the assistant is answered: the connection ("" for the default target) and the
// text to run there.
struct ChatHome {
  std::string connection;
  std::string sql;
};
// The home of `sql`, as the inline preview of `qel show` finds it: each `{{ ref() }}`, `{{ source() }}`
// and plain `source_name.table` naming a model or source of the manifest is resolved to where it
// lives (a federation model where the ledger says it landed, a source on the connection its YAML
// names). Every reference is replaced by the relation's own name and the query runs on the one
// connection they live on; ChatError 400 when it would need two engines, 409 for a federation
// model that has not landed. A text that names none is unchanged and the default target answers;
// so is any text when there is no manifest.
ChatHome home_of(utils::project::ProjectIndex& index, const std::string& project_dir, const std::string& sql);
}  // namespace detail

}  // namespace qel::portal::chat
