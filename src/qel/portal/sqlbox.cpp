// qel-sqlbox FOLDER: the assistant's reads of a DuckDB or SQLite file of the warehouse, each in a
// process of its own: the live query (chat::run_chat_sql) with what it names and binds, judged
// step by step on one open of the file, a relation's columns (get_columns) and a catalog listing
// (generate_sources). The client (qel.portal.sqlbox_client) starts it under a memory limit, which
// holds whatever the read computes (DuckDB's own memory_limit does not bound a chunk of large
// values), ends it at its time, and reads its answers. A run of the user's that must write the
// file ends it too: it holds the file's reader lock (yieldlock) while the file is open, and the
// suite that asked never does.
//
// FOLDER is the read's private scratch folder under .qel/tmp. It holds request.json:
//   {"task": "rows" or "query", "engine": "duckdb" or "sqlite", "path", "lock" (the file's lock
//    file), "sql", "max_rows", "max_value_bytes", "max_bytes" (the read's bound),
//    "max_answer_bytes", "engine_memory" (DuckDB's memory_limit), "threads", "max_temp_bytes"}
// and takes result.cbor: {"columns", "types", "rows", "values_cut", "bytes_reached"} (one SELECT's
// rows within the bound), or {"refused": why, "error": the engine's words} where why is
// "not_one_select", "writer" (a run claims the file), "memory" or "failed".
//
// "query" is the live query, one step at a time: after each step it writes STEP.cbor, prints STEP
// and a line end on its standard output, and reads a line of its standard input: "go" goes on to
// the next step; anything else, or the end of the input, ends the process with no result. DuckDB's
// steps: "parse" (what the query names, as its parser reads it, nothing bound:
// utils::bound_reads::duckdb_parse_reads) and "plan" (what it binds: duckdb_bound_reads), each
// {"reads": utils::bound_reads::to_value of them, "database": the file's own catalog} or
// {"plan_error": "failed", "several" or "unreadable", "error": why}; SQLite's step: "plan"
// ({"events": [[action, a, b, database, inner]], "views": [name]}: what its authorizer is told
// while the statement is prepared, nothing run, and the file's views; "error" with SQLite's words
// when it does not prepare). Then the rows, of the very statement judged (SQLite's prepared
// again, as the file's schema changed while it ran, is refused). What runs is the query's own
// text alone, prepared as one statement.
//
// DuckDB is opened with the confined settings (read-only, external access off, no extension, its
// settings locked) and spills to FOLDER/spill, at most max_temp_bytes; SQLite is opened read-only
// and keeps its temporary tables in memory, within the limit. Each answer is written whole or not
// at all; the program exits 0 once its last one is written (or it was told to stop), 1 when it
// could not be.
//
// With "engine" "postgres" it runs the live query on a server instead (sqlbox_postgres.hpp: the
// connection in its environment, what the server parsed handed over in FOLDER/reads.cbor to be
// judged before it runs).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/readbound.hpp"
#include "qel/core/sqlite.hpp"
#include "qel/core/stdout_check.hpp"
#include "qel/core/value.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/core/yieldlock.hpp"
#include "qel/portal/sqlbox_postgres.hpp"
#include "qel/utils/bound_reads.hpp"

namespace {

using qel::Value;
namespace readbound = qel::readbound;
namespace bound_reads = qel::utils::bound_reads;

// A refusal the live query words for the model.
struct Refused : std::exception {
  Refused(std::string why_, std::string text_) : why(std::move(why_)), text(std::move(text_)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string why;
  std::string text;
};

// The client told a step's read to go no further.
struct Stopped : std::exception {};

std::size_t count_of(const Value& request, const char* key) {
  const auto n = qel::as_whole_number(qel::member(request, key));
  return n && *n > 0 ? static_cast<std::size_t>(*n) : 0;
}

readbound::Bound bound_of(const Value& request) {
  return {count_of(request, "max_rows"), count_of(request, "max_value_bytes"), count_of(request, "max_bytes")};
}

using qel::portal::sqlbox_postgres::rows_answer;

Value refusal(const std::string& why, const std::string& text) {
  Value out = Value::object();
  out["refused"] = why;
  out["error"] = text;
  return out;
}

// The answer as CBOR (which keeps binary values, non-finite floats and every string as it is),
// at most `max_bytes`: the last rows are left out until it fits, as if the bound's bytes had
// stopped them; an answer of another kind that does not fit is refused.
std::vector<std::uint8_t> encoded(Value& answer, std::size_t max_bytes) {
  std::vector<std::uint8_t> bytes = Value::to_cbor(answer);
  while (max_bytes != 0 && bytes.size() > max_bytes && answer.contains("rows") && answer["rows"].is_array() &&
         !answer["rows"].empty()) {
    answer["rows"].erase(answer["rows"].size() - 1);
    answer["bytes_reached"] = true;
    bytes = Value::to_cbor(answer);
  }
  if (max_bytes != 0 && bytes.size() > max_bytes) {
    Value refused = refusal("failed", "the answer passed " + std::to_string(max_bytes) + " bytes");
    return Value::to_cbor(refused);
  }
  return bytes;
}

void write_answer(const std::string& path, Value& answer, std::size_t max_bytes) {
  const std::vector<std::uint8_t> bytes = encoded(answer, max_bytes);
  qel::files::write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
}

// The steps of a "query": each answer handed to the client, which judges it before the next step.
struct Steps {
  std::string folder;
  std::size_t max_bytes;

  // Writes the step's answer, says so, and waits to be told to go on (Stopped when it is not).
  void hand_over(const std::string& name, Value answer) const {
    write_answer(qel::paths::join(folder, name + ".cbor"), answer, max_bytes);
    const std::string said = name + "\n";
    if (::write(STDOUT_FILENO, said.data(), said.size()) != static_cast<ssize_t>(said.size())) throw Stopped{};
    std::string line;
    char c = 0;
    while (true) {
      const ssize_t got = ::read(STDIN_FILENO, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || c == '\n') break;
      if (line.size() < 16) line += c;
    }
    if (line != "go") throw Stopped{};
  }
};

// What the query names or binds on the open database (utils::bound_reads), or why it has none.
template <class Read>
Value reads_answer(qel::duck::Connection& con, Read read) {
  Value out = Value::object();
  try {
    out["reads"] = bound_reads::to_value(read());
    // The file's own catalog, which its relations name.
    const qel::duck::Result own = con.query("SELECT current_database()");
    if (!own.rows.empty() && !own.rows[0].empty()) out["database"] = own.rows[0][0];
  } catch (const bound_reads::PlanError& e) {
    out["plan_error"] = e.why == bound_reads::PlanError::Why::Failed    ? "failed"
                        : e.why == bound_reads::PlanError::Why::Several ? "several"
                                                                        : "unreadable";
    out["error"] = e.what();
  }
  return out;
}

Value duckdb_answer(const Value& request, const Steps& steps) {
  std::map<std::string, std::string> settings = qel::duck::confined_settings(true);
  settings["memory_limit"] = qel::value_text(qel::member(request, "engine_memory"), "256MB");
  settings["threads"] = std::to_string(std::max<std::size_t>(count_of(request, "threads"), 1));
  settings["temp_directory"] = qel::paths::join(steps.folder, "spill");
  settings["max_temp_directory_size"] = std::to_string(count_of(request, "max_temp_bytes")) + "B";
  try {
    qel::duck::Connection con(qel::duck::Database::open(qel::value_text(qel::member(request, "path")), settings));
    const std::string sql = qel::value_text(qel::member(request, "sql"));
    if (qel::value_text(qel::member(request, "task")) == "query") {
      // What it names, before anything binds; then what it binds; each judged before the next.
      std::optional<bound_reads::BoundReads> named;
      steps.hand_over("parse", reads_answer(con, [&] {
                        named = bound_reads::duckdb_parse_reads(con, sql);
                        return *named;
                      }));
      steps.hand_over("plan", reads_answer(con, [&] {
                        return bound_reads::duckdb_bound_reads(con, sql, named ? &*named : nullptr);
                      }));
    }
    // A PIVOT without its IN list runs as DuckDB splits it, once what it reads was judged.
    qel::duck::Result r = bound_reads::pivot_with_values(sql) ? con.query_pivot(sql, bound_of(request))
                                                              : con.query_one_select(sql, bound_of(request));
    return rows_answer(r.columns, r.types, std::move(r.rows), r.cuts);
  } catch (const qel::duck::NotOneSelect& e) {
    throw Refused("not_one_select", e.what());
  } catch (const qel::duck::DuckError& e) {
    if (std::string_view(e.what()).starts_with("Out of Memory Error")) throw Refused("memory", e.what());
    throw;
  }
}

// Each action SQLite's authorizer is told, with its arguments, in order, into the Value it is given.
int told(void* data, int action, const char* a, const char* b, const char* db, const char* inner) {
  try {
    const auto text = [](const char* s) { return s != nullptr ? Value(std::string(s)) : Value(nullptr); };
    static_cast<Value*>(data)->push_back(Value::array({action, text(a), text(b), text(db), text(inner)}));
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_DENY;
  }
}

// The file's views.
Value sqlite_views(sqlite3* raw) {
  Value views = Value::array();
  sqlite3_stmt* list = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT name FROM sqlite_schema WHERE type = 'view'", -1, &list, nullptr) == SQLITE_OK)
    while (sqlite3_step(list) == SQLITE_ROW)
      if (const unsigned char* name = sqlite3_column_text(list, 0))
        views.push_back(std::string(reinterpret_cast<const char*>(name)));
  sqlite3_finalize(list);
  return views;
}

// SQLite tells a table the statement opens but reads no column of (`count(*) from t`, `t1.* from
// t1, t2`) with an empty column and the database only as the query wrote it: one named without it
// is given here the database SQLite finds it in, searched as SQLite searches (temp, main, then each
// attached one in order). A name no table or view of a database answers is the query's own (a
// common table expression, a table-valued function) and stays without one.
void place_unqualified_reads(sqlite3* raw, Value& events) {
  std::vector<std::string> order;
  sqlite3_stmt* list = nullptr;
  if (sqlite3_prepare_v2(raw, "PRAGMA database_list", -1, &list, nullptr) == SQLITE_OK)
    while (sqlite3_step(list) == SQLITE_ROW)
      if (const unsigned char* name = sqlite3_column_text(list, 1))
        order.emplace_back(reinterpret_cast<const char*>(name));
  sqlite3_finalize(list);
  // database_list gives main first, then temp: SQLite looks in temp first.
  if (order.size() >= 2 && order[1] == "temp") std::swap(order[0], order[1]);
  for (Value& event : events) {
    if (event.size() != 5 || event[0] != SQLITE_READ || !event[1].is_string() || event[2] != "" || !event[3].is_null())
      continue;
    for (const std::string& database : order) {
      sqlite3_stmt* look = nullptr;
      const std::string sql = "SELECT 1 FROM " + qel::duck::quote_ident(database) +
                              ".sqlite_master WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE";
      bool found = false;
      if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &look, nullptr) == SQLITE_OK) {
        const std::string& table = event[1].get_ref<const std::string&>();
        sqlite3_bind_text(look, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
        found = sqlite3_step(look) == SQLITE_ROW;
      }
      sqlite3_finalize(look);
      if (found) {
        event[3] = database;
        break;
      }
    }
  }
}

// The one statement SQLite must call read-only, its rows read within the bound; for a "query",
// what its authorizer is told while it is prepared is handed over first.
Value sqlite_answer(const Value& request, const Steps& steps) {
  const std::string path = qel::value_text(qel::member(request, "path"));
  const std::string sql = qel::value_text(qel::member(request, "sql"));
  const readbound::Bound bound = bound_of(request);
  const qel::sqlite::Database db(path, SQLITE_OPEN_READONLY);
  if (!db) throw Refused("failed", db.error());
  sqlite3* raw = db.get();
  sqlite3_busy_timeout(raw, 5000);
  // Sorts and temporary tables stay in this process's memory, within its limit.
  sqlite3_exec(raw, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  const auto failed = [raw]() -> Refused {
    const int code = sqlite3_errcode(raw);
    return {code == SQLITE_NOMEM ? "memory" : "failed", sqlite3_errmsg(raw)};
  };
  using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
  sqlite3_stmt* first = nullptr;
  const char* tail = nullptr;
  // What the statement binds, as its authorizer is told while it is prepared (not while it runs,
  // when a table-valued function prepares statements of SQLite's own).
  const bool query = qel::value_text(qel::member(request, "task")) == "query";
  Value events = Value::array();
  if (query) sqlite3_set_authorizer(raw, told, &events);
  const int prepared = sqlite3_prepare_v2(raw, sql.c_str(), static_cast<int>(sql.size()), &first, &tail);
  const std::optional<Refused> unprepared = prepared != SQLITE_OK ? std::optional<Refused>(failed()) : std::nullopt;
  if (query) sqlite3_set_authorizer(raw, nullptr, nullptr);
  const Stmt stmt(first, sqlite3_finalize);
  if (query) {
    if (!unprepared) place_unqualified_reads(raw, events);
    Value plan = Value::object();
    plan["events"] = events;
    plan["views"] = sqlite_views(raw);
    if (unprepared) plan["error"] = unprepared->text;
    steps.hand_over("plan", std::move(plan));
  }
  if (unprepared) throw *unprepared;
  if (!first) throw Refused("not_one_select", "no statement");
  // Whatever follows the first statement must be blanks, comments and semicolons.
  const char* end = sql.c_str() + sql.size();
  while (tail && tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    const int prc = sqlite3_prepare_v2(raw, tail, static_cast<int>(end - tail), &next, &rest);
    const Stmt next_guard(next, sqlite3_finalize);
    if (prc != SQLITE_OK || next) throw Refused("not_one_select", "a second statement");
    if (rest == tail) break;
    tail = rest;
  }
  if (!sqlite3_stmt_readonly(first)) throw Refused("not_one_select", "not read-only");
  std::vector<std::string> columns;
  std::vector<std::string> types;
  for (int i = 0; i < sqlite3_column_count(first); ++i) {
    columns.emplace_back(sqlite3_column_name(first, i));
    const char* declared = sqlite3_column_decltype(first, i);
    types.emplace_back(declared != nullptr ? declared : "");
  }
  std::vector<std::vector<Value>> rows;
  readbound::Cuts cuts;
  std::size_t kept = 0;
  while (true) {
    const int step = sqlite3_step(first);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) throw failed();
    // A row that SQLite has made is read only within the bound.
    if (!readbound::may_begin_row(rows.size(), kept, bound, cuts)) break;
    rows.push_back(qel::sqlite::row_values(first, bound, cuts));
    for (const Value& v : rows.back()) kept += readbound::value_bytes(v);
  }
  // A statement SQLite prepared again as the file's schema changed is no longer the one judged.
  if (sqlite3_stmt_status(first, SQLITE_STMTSTATUS_REPREPARE, 0) != 0)
    throw Refused("failed", "the file's schema changed while the query ran; ask again");
  return rows_answer(columns, types, std::move(rows), cuts);
}

}  // namespace

int main(int argc, char** argv) {
  qel::open_standard_fds();
  if (argc != 2) {
    std::fputs("usage: qel-sqlbox FOLDER\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  Value answer;
  std::size_t max_answer = 0;
  try {
    const Value request = qel::parse_json(qel::files::read_regular_text(qel::paths::join(folder, "request.json")));
    max_answer = count_of(request, "max_answer_bytes");
    const std::string engine = qel::value_text(qel::member(request, "engine"));
    if (engine == "postgres") {
      answer = qel::portal::sqlbox_postgres::answer(request, folder);
    } else {
      const Steps steps{folder, max_answer};
      // Held until the file is closed: the answer is read and the engine gone before it is let go.
      const qel::yieldlock::ReaderHold hold(qel::value_text(qel::member(request, "lock")));
      answer = engine == "sqlite" ? sqlite_answer(request, steps) : duckdb_answer(request, steps);
    }
  } catch (const Stopped&) {
    return 0;
  } catch (const qel::yieldlock::WriterPresent& e) {
    answer = refusal("writer", e.what());
  } catch (const Refused& e) {
    answer = refusal(e.why, e.text);
  } catch (const std::bad_alloc&) {
    answer = refusal("memory", "out of memory");
  } catch (const std::exception& e) {
    answer = refusal("failed", e.what());
  }
  try {
    write_answer(qel::paths::join(folder, "result.cbor"), answer, max_answer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel-sqlbox: the answer could not be written: %s\n", e.what());
    return 1;
  }
  return 0;
}
