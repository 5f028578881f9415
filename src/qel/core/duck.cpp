#include "qel/core/duck.hpp"
#include "qel/core/duck_detail.hpp"
#include "qel/core/dynlib.hpp"
#include "qel/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::duck {

namespace detail {

QEL_DUCK_FUNCTIONS(QEL_DYNLIB_POINTER)

std::string take_c_string(char* text, const char* fallback) {
  std::string out = text ? text : fallback;
  if (text) duckdb_free(text);
  return out;
}

}  // namespace detail

namespace {

QEL_DUCK_FUNCTIONS(QEL_DUCK_USING)
using detail::bind_param;
using detail::Config;
using detail::Extracted;
using detail::PendingHandle;
using detail::Prepared;
using detail::read_result;
using detail::ResultHandle;
using detail::take_c_string;

// Binds the pointers above once per process; a library that cannot be loaded (or lacks a function)
// is a DuckError at every open, with the loader's words.
void load_library() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    try {
      // The copy a program that links DuckDB itself already holds, then the copy this build was
      // made against, then the soname through the loader's search: a search that came first
      // would look through every system folder (some milliseconds) before it failed.
      void* lib = dynlib::open_held("libduckdb.so");
      if (!lib) lib = dynlib::open_first({QEL_DUCKDB_LIBRARY, "libduckdb.so"}, "DuckDB");
#define QEL_DUCK_BIND(name) dynlib::bind(name, lib, #name, "DuckDB");
      QEL_DUCK_FUNCTIONS(QEL_DUCK_BIND)
#undef QEL_DUCK_BIND
    } catch (const dynlib::LoadError& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw DuckError(failure);
}

// DuckDB's own words for a cancelled query, reused when an interrupt lands between statements.
constexpr const char* INTERRUPTED_TEXT = "INTERRUPT Error: Interrupted!";

// One cache for the whole process, created on first use (thread-safe static initialisation). It is
// never destroyed: databases held by static objects elsewhere may close after this file's statics
// are gone, and the cache only holds weak references, so leaving it costs nothing.
duckdb_instance_cache instance_cache() {
  static duckdb_instance_cache cache = duckdb_create_instance_cache();
  return cache;
}

Result run_prepared(duckdb_prepared_statement stmt, bool exact_decimals = false) {
  ResultHandle res;
  if (duckdb_execute_prepared(stmt, &res.handle) == DuckDBError) {
    const char* err = duckdb_result_error(&res.handle);
    throw DuckError(err && *err ? err : "the statement failed");
  }
  return read_result(res.handle, 0, exact_decimals);
}

}  // namespace

// -------------------------------------------------------------------------------------------------

void preload() { load_library(); }

std::map<std::string, std::string> confined_settings(bool read_only) {
  std::map<std::string, std::string> out = {{"autoinstall_known_extensions", "false"},
                                            {"autoload_known_extensions", "false"},
                                            {"allow_community_extensions", "false"},
                                            {"allow_persistent_secrets", "false"},
                                            {"lock_configuration", "true"}};
  if (read_only) {
    out["access_mode"] = "READ_ONLY";
    out["enable_external_access"] = "false";
  }
  return out;
}

std::shared_ptr<Database> Database::open(const std::string& path, const std::map<std::string, std::string>& config) {
  load_library();
  Config cfg;
  if (duckdb_create_config(&cfg.handle) == DuckDBError) throw DuckError("could not create a DuckDB configuration");
  const auto set = [&cfg](const std::string& name, const std::string& value) {
    if (duckdb_set_config(cfg.handle, name.c_str(), value.c_str()) == DuckDBError)
      throw DuckError(fmt::format("invalid DuckDB setting {} = {}", name, quote_literal(value)));
  };
  static const std::array<std::string, 2> LOCKING = {"enable_external_access", "lock_configuration"};
  for (const auto& [name, value] : config)
    if (std::find(LOCKING.begin(), LOCKING.end(), name) == LOCKING.end()) set(name, value);
  for (const std::string& name : LOCKING)
    if (const auto it = config.find(name); it != config.end()) set(name, it->second);
  std::shared_ptr<Database> db(new Database());
  db->path_ = path;
  char* err = nullptr;
  duckdb_state state;
  if (path.empty() || path == ":memory:") {
    // Private: two opens of ":memory:" must not see each other's tables.
    state = duckdb_open_ext(":memory:", &db->db_, cfg.handle, &err);
  } else {
    state = duckdb_get_or_create_from_cache(instance_cache(), path.c_str(), &db->db_, cfg.handle, &err);
  }
  if (state == DuckDBError) {
    db->db_ = nullptr;
    throw DuckError(take_c_string(err, ("could not open database " + path).c_str()));
  }
  if (err) duckdb_free(err);
  return db;
}

Database::~Database() {
  if (db_) duckdb_close(&db_);
}

Value Result::objects() const {
  Value out = Value::array();
  for (const auto& row : rows) {
    Value obj = Value::object();
    for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) obj[columns[c]] = row[c];
    out.push_back(std::move(obj));
  }
  return out;
}

Connection::Connection(std::shared_ptr<Database> db) : db_(std::move(db)) {
  if (!db_ || !db_->handle()) throw DuckError("no database to connect to");
  if (duckdb_connect(db_->handle(), &con_) == DuckDBError) {
    con_ = nullptr;
    throw DuckError("could not connect to database " + db_->path());
  }
}

Connection::~Connection() {
  if (con_) duckdb_disconnect(&con_);
}

namespace {

// A prepared SELECT streamed, so that the rows past `max_rows` (0: none) are never computed.
Result run_streaming(duckdb_prepared_statement stmt, const readbound::Bound& bound, bool exact_decimals) {
  PendingHandle pending;
  if (duckdb_pending_prepared_streaming(stmt, &pending.handle) == DuckDBError) {
    const char* err = pending.handle ? duckdb_pending_error(pending.handle) : nullptr;
    throw DuckError(err && *err ? err : "the statement failed");
  }
  ResultHandle res;
  if (duckdb_execute_pending(pending.handle, &res.handle) == DuckDBError) {
    const char* err = duckdb_result_error(&res.handle);
    throw DuckError(err && *err ? err : "the statement failed");
  }
  if (bound.max_value_bytes == 0 && bound.max_bytes == 0)
    return read_result(res.handle, bound.max_rows, exact_decimals);
  return read_result(res.handle, bound, exact_decimals);
}

}  // namespace

Result Connection::query(const std::string& sql) { return query(sql, 0); }

Result Connection::query(const std::string& sql, std::size_t max_rows) {
  interrupted_.store(false);
  Extracted extracted;
  idx_t count = duckdb_extract_statements(con_, sql.c_str(), &extracted.handle);
  if (count == 0) {
    const char* err = extracted.handle ? duckdb_extract_statements_error(extracted.handle) : nullptr;
    if (err && *err) throw DuckError(err);
    return Result{};  // nothing but blanks, comments or semicolons
  }
  Result last;
  for (idx_t i = 0; i < count; ++i) {
    // DuckDB forgets an interrupt when the next statement starts, so it is remembered here too.
    if (interrupted_.load() || refusing_.load()) throw DuckError(INTERRUPTED_TEXT);
    Prepared stmt;
    if (duckdb_prepare_extracted_statement(con_, extracted.handle, i, &stmt.handle) == DuckDBError)
      throw DuckError(stmt.error());
    if (max_rows && i + 1 == count && duckdb_prepared_statement_type(stmt.handle) == DUCKDB_STATEMENT_TYPE_SELECT) {
      last = run_streaming(stmt.handle, readbound::Bound{max_rows}, exact_decimals_);
      continue;
    }
    last = run_prepared(stmt.handle, exact_decimals_);
  }
  return last;
}

Result Connection::query_one_select(const std::string& sql, std::size_t max_rows) {
  return query_one_select(sql, readbound::Bound{max_rows});
}

namespace {

// The statements DuckDB's parser finds in `sql`; DuckError with its words where it finds none.
idx_t extract(duckdb_connection con, const std::string& sql, Extracted& extracted) {
  const idx_t count = duckdb_extract_statements(con, sql.c_str(), &extracted.handle);
  if (count == 0) {
    const char* err = extracted.handle ? duckdb_extract_statements_error(extracted.handle) : nullptr;
    if (err && *err) throw DuckError(err);
  }
  return count;
}

// Statement `i` of them prepared, which must be of `type` (else NotOneSelect with `not_it`).
void prepare_extracted(duckdb_connection con, Extracted& extracted, idx_t i, Prepared& stmt, duckdb_statement_type type,
                       const char* not_it) {
  if (duckdb_prepare_extracted_statement(con, extracted.handle, i, &stmt.handle) == DuckDBError)
    throw DuckError(stmt.error());
  if (duckdb_prepared_statement_type(stmt.handle) != type) throw NotOneSelect(not_it);
}

}  // namespace

Result Connection::query_one_select(const std::string& sql, const readbound::Bound& bound) {
  interrupted_.store(false);
  Extracted extracted;
  if (extract(con_, sql, extracted) != 1) throw NotOneSelect("not one statement");
  if (refusing_.load()) throw DuckError(INTERRUPTED_TEXT);
  Prepared stmt;
  prepare_extracted(con_, extracted, 0, stmt, DUCKDB_STATEMENT_TYPE_SELECT, "not a SELECT");
  return run_streaming(stmt.handle, bound, exact_decimals_);
}

Result Connection::query_pivot(const std::string& sql, const readbound::Bound& bound) {
  interrupted_.store(false);
  Extracted extracted;
  if (extract(con_, sql, extracted) != 2) throw NotOneSelect("not one PIVOT");
  if (refusing_.load()) throw DuckError(INTERRUPTED_TEXT);
  {
    Prepared values;
    prepare_extracted(con_, extracted, 0, values, DUCKDB_STATEMENT_TYPE_CREATE, "not one PIVOT");
    run_prepared(values.handle);
  }
  if (interrupted_.load() || refusing_.load()) throw DuckError(INTERRUPTED_TEXT);
  Prepared stmt;
  prepare_extracted(con_, extracted, 1, stmt, DUCKDB_STATEMENT_TYPE_SELECT, "not a SELECT");
  return run_streaming(stmt.handle, bound, exact_decimals_);
}

Result Connection::execute(const std::string& sql, const std::vector<Value>& params) {
  interrupted_.store(false);
  Prepared stmt;
  if (duckdb_prepare(con_, sql.c_str(), &stmt.handle) == DuckDBError) throw DuckError(stmt.error());
  idx_t expected = duckdb_nparams(stmt.handle);
  if (expected != params.size())
    throw DuckError(fmt::format("the statement takes {} parameter{} but {} {} given", expected,
                                expected == 1 ? "" : "s", params.size(), params.size() == 1 ? "was" : "were"));
  for (idx_t i = 0; i < params.size(); ++i) bind_param(stmt.handle, i + 1, params[i]);
  if (interrupted_.load() || refusing_.load()) throw DuckError(INTERRUPTED_TEXT);
  return run_prepared(stmt.handle);
}

void Connection::interrupt() {
  interrupted_.store(true);
  duckdb_interrupt(con_);
}

void Connection::refuse_statements() {
  refusing_.store(true);
  interrupt();
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

Appender::Appender(Connection& con, const std::string& catalog, const std::string& schema, const std::string& table) {
  const duckdb_state state = duckdb_appender_create_ext(con.handle(), catalog.empty() ? nullptr : catalog.c_str(),
                                                        schema.c_str(), table.c_str(), &appender_);
  if (state != DuckDBError) return;
  // A throwing constructor runs no destructor: the handle that could not be created is destroyed
  // here, once its reason is read.
  try {
    check(state, "could not append to the table");
  } catch (...) {
    duckdb_appender_destroy(&appender_);
    throw;
  }
}

Appender::~Appender() {
  if (appender_) duckdb_appender_destroy(&appender_);
}

Appender& Appender::text(const std::optional<std::string>& value) {
  check(value ? duckdb_append_varchar_length(appender_, value->data(), value->size()) : duckdb_append_null(appender_),
        "could not append the value");
  return *this;
}

void Appender::end_row() { check(duckdb_appender_end_row(appender_), "could not end the row"); }

void Appender::flush() { check(duckdb_appender_flush(appender_), "could not write the appended rows"); }

void Appender::check(duckdb_state state, const char* what) {
  if (state != DuckDBError) return;
  std::string message = what;
  // A handle that could not be created is still one to destroy, and holds the reason.
  if (appender_) {
    duckdb_error_data error = duckdb_appender_error_data(appender_);
    if (const char* text = error ? duckdb_error_data_message(error) : nullptr; text && *text) message = text;
    if (error) duckdb_destroy_error_data(&error);
  }
  throw DuckError(message);
}

bool is_lock_conflict(std::string_view what) {
  const std::string low = text::lower(what);
  return low.find("could not set lock") != std::string::npos || low.find("conflicting lock") != std::string::npos;
}

bool is_config_conflict(std::string_view what) {
  return text::lower(what).find("different configuration") != std::string::npos;
}

}  // namespace qel::duck
