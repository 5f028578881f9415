/*
 * Gives DuckDB and SQLite one interface for running SQL, appending rows, looking up relations and
 * columns, and handling transactions. open_engine picks the class from the target type, turns
 * failures to open into DbtError and then hands the engine its project. The base class keeps a
 * listing of relations that the first kind() call loads. track() edits that listing from the text
 * of a statement, or drops it when the text cannot be followed, so that the next lookup asks the
 * database again. For DuckDB a schema lives inside the current database; for SQLite it is an
 * attached file.
 */
#include "engine.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "qel/core/duck.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/sqlite.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using qel::Value;
using qel::duck::quote_ident;
using qel::duck::quote_literal;

std::string Engine::rel(const std::string& schema, const std::string& name) const {
  return relation_text(*project, database(), schema, name);
}

// An empty database_ stands for the target's own database. The result is a reference, so it is
// valid only while the engine and its project are, and until use_database changes the name.
const std::string& Engine::database() const { return database_.empty() ? project->target.database : database_; }

void Engine::use_database(const std::string& database) {
  // Asking for the database already in use keeps the listing. An empty name is a request for the
  // target's own database, so it too changes nothing when that one is current.
  if (database == this->database() || (database.empty() && database_.empty())) return;
  forget_relations();  // the listing is of one database
  database_ = database == project->target.database ? "" : database;
}

std::optional<std::string> Engine::kind(const std::string& schema, const std::string& name) {
  // Must come before the listing is read: on SQLite this may attach a file, and track() answers an
  // attach statement by dropping the listing, so the new file's relations are included in the next
  // one.
  look_in(schema);
  if (!relations_) relations_ = list_relations();
  auto it = relations_->find({schema, name});
  if (it == relations_->end()) return std::nullopt;
  return it->second;
}

namespace {

// The cast matters because isalnum is undefined for negative char values, which bytes of UTF-8
// text can be. The underscore counts as part of a word, so `drop_date` is not read as `drop`.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads a word (lower-cased) or a run of double-quoted identifiers joined by dots.
struct SqlReader {
  // Held by reference: the statement text must outlive the reader.
  const std::string& sql;
  std::size_t at = 0;

  void space() {
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
  }
  // Gives empty text when the next character cannot be part of a word, such as a quote; only the
  // spaces before it are consumed then.
  std::string word() {
    space();
    std::size_t from = at;
    while (at < sql.size() && word_char(sql[at])) ++at;
    return qel::text::ascii_lower(std::string_view(sql).substr(from, at - from));
  }
  // All or nothing: on a mismatch the position returns to where it was, so optional phrases can be
  // tried freely. On `if not exists`, trying {"if", "exists"} consumes nothing.
  bool words(std::initializer_list<const char*> expected) {
    std::size_t back = at;
    for (const char* w : expected) {
      if (word() != w) {
        at = back;
        return false;
      }
    }
    return true;
  }
  // "a"."b"."c" as {a, b, c}; empty when the name is not quoted throughout.
  std::vector<std::string> quoted_name() {
    std::vector<std::string> parts;
    space();
    while (at < sql.size() && sql[at] == '"') {
      std::string part;
      for (++at;; ++at) {
        // An identifier whose closing quote never comes makes the whole name unreadable.
        if (at >= sql.size()) return {};
        // A doubled quote is an escaped one: `"a""b"` reads as a"b. A single quote closes the
        // part.
        if (sql[at] == '"') {
          if (at + 1 < sql.size() && sql[at + 1] == '"') {
            part += '"';
            ++at;
            continue;
          }
          ++at;
          break;
        }
        part += sql[at];
      }
      parts.push_back(part);
      if (at < sql.size() && sql[at] == '.') {
        ++at;
        continue;
      }
      // A word character right after the closing quote means this is no plain quoted name.
      if (at < sql.size() && word_char(sql[at])) return {};
      return parts;
    }
    // Reached when no quote stands at the start or after a dot, so `"a".b` gives nothing rather
    // than just {a}.
    return {};
  }
  // Whether the rest names a statement that may change the catalog.
  bool rest_may_change_catalog() const {
    static const char* const DDL[] = {"create", "drop", "alter", "attach", "detach", "rename", "import"};
    // The scan starts at the current position, so words already read do not count. It also looks
    // inside string literals and quoted names; a false hit costs no more than a fresh listing.
    const std::string lower = qel::text::ascii_lower(std::string_view(sql).substr(at));
    for (const char* w : DDL) {
      const std::size_t n = std::strlen(w);
      for (std::size_t i = lower.find(w); i != std::string::npos; i = lower.find(w, i + 1)) {
        // Whole words only: `created_at` is not a hit for `create`, because a `d` follows the
        // match.
        if ((i == 0 || !word_char(lower[i - 1])) && (i + n >= lower.size() || !word_char(lower[i + n]))) return true;
      }
    }
    return false;
  }
};

}  // namespace

// Keeps the listing true without asking the database after each statement. The rule is to edit it
// only when the effect is fully understood and to forget it otherwise. With target database `db`,
// `create table "db"."s"."t" as select 1` records {s, t} as a table.
void Engine::track(const std::string& sql) {
  // With no listing loaded there is nothing to keep true; the next kind() call reads a fresh one.
  if (!relations_) return;
  SqlReader r{sql};
  std::optional<std::string> made;  // the kind a create leaves; nullopt for a drop
  if (r.words({"create"})) {
    r.words({"or", "replace"});
    std::string what = r.word();
    // A new schema holds no relations, so the listing stays valid unless more DDL follows in the
    // same text.
    if (what == "schema") return r.rest_may_change_catalog() ? forget_relations() : void();
    // A temporary relation, or one that may already have stood, is not the stand-in's own DDL.
    if ((what != "table" && what != "view") || r.words({"if", "not", "exists"})) return forget_relations();
    made = what;
  } else if (r.words({"drop"})) {
    std::string what = r.word();
    // Dropping something else, a schema for instance, can take several relations with it.
    if (what != "table" && what != "view") return forget_relations();
    r.words({"if", "exists"});
  } else if (r.words({"alter", "table"})) {
    // a rebuilt table renamed into place: `alter table <quoted name> rename to <quoted name>`
    std::vector<std::string> from = r.quoted_name();
    // Three parts are database, schema and name; SQLite has only schema and name.
    const std::size_t parts = project && project->target.type != "sqlite" ? 3u : 2u;
    if (from.size() != parts || !r.words({"rename", "to"})) return forget_relations();
    std::vector<std::string> to = r.quoted_name();
    // The new name has one part, since a rename stays within its schema. Renaming `"s"."t__tmp"`
    // to `"t"` on SQLite moves the entry {s, t__tmp} to {s, t} and keeps its kind.
    if (to.size() != 1 || r.rest_may_change_catalog()) return forget_relations();
    if (parts == 3 && from[0] != database()) return;  // another database's relation
    const std::string schema = from[from.size() - 2];
    auto it = relations_->find({schema, from.back()});
    // The engine knows a table that the listing lacks, so the two are out of step and the listing
    // is dropped.
    if (it == relations_->end()) return forget_relations();
    // Copied before the erase, which invalidates the iterator.
    const std::string kind = it->second;
    relations_->erase(it);
    (*relations_)[{schema, to[0]}] = kind;
    return;
  } else {
    // An insert or select leaves the relations alone, but the text may carry further statements,
    // so it is scanned for DDL words.
    if (r.rest_may_change_catalog()) forget_relations();
    return;
  }
  std::vector<std::string> name = r.quoted_name();
  const bool catalog = project && project->target.type != "sqlite";
  // The listing covers the current database only, so this relation is not in it; later statements
  // in the same text still might touch what is.
  if (catalog && name.size() == 3 && name[0] != database()) {
    if (r.rest_may_change_catalog()) forget_relations();
    return;  // another database's relation
  }
  if (name.size() != (catalog ? 3u : 2u) || r.rest_may_change_catalog()) return forget_relations();
  // The last two parts are schema and name in both the two-part and the three-part form.
  const std::pair<std::string, std::string> key{name[name.size() - 2], name.back()};
  if (made) {
    (*relations_)[key] = *made;
  } else {
    relations_->erase(key);
  }
}

namespace {

class DuckEngine : public Engine {
 public:
  explicit DuckEngine(const Target& t) {
    db_ = qel::duck::Database::open(t.path == ":memory:" ? "" : t.path);
    con_ = std::make_unique<qel::duck::Connection>(db_);
    // As dbt-duckdb does: each database of the output's attach: list, under its name.
    for (const Attachment& a : t.attach) {
      if (!a.type.empty() && a.type != "duckdb")
        throw DbtError("Runtime Error\n  this dbt stand-in attaches DuckDB files only, not type '" + a.type + "' (" +
                       a.alias + ")");
      // Sent straight to the connection instead of through run(): no listing exists yet and the
      // project is not set while the constructor runs.
      con_->query("attach " + quote_literal(a.path) + " as " + quote_ident(a.alias) +
                  (a.read_only ? " (read_only)" : ""));
    }
  }
  Rows run(const std::string& sql) override {
    return tracked(sql, [&] {
      auto r = con_->query(sql);
      return Rows{r.columns, r.rows, r.rows_changed};
    });
  }
  // DuckDB's appender, each value as its text: DuckDB casts it to the column's type as it casts a
  // bound value (a double's text round-trips exactly).
  void append(const std::string& schema, const std::string& name, std::size_t columns, std::size_t rows,
              const RowSource& row) override {
    qel::duck::Appender app(*con_, database(), schema, name);
    std::vector<Value> values;
    for (std::size_t r = 0; r < rows; ++r) {
      // Refilled with nulls for each row, so a column the row source leaves alone is stored as
      // null and not as the previous row's value.
      values.assign(columns, Value());
      row(r, values);
      for (const Value& v : values) app.text(v.is_null() ? std::nullopt : std::optional(qel::value_text(v)));
      app.end_row();
    }
    // The appender buffers rows, so the last ones reach the table only with a flush.
    app.flush();
  }
  Relations list_relations() override {
    // Filtering by catalog keeps relations of attached databases out; the keys hold only schema
    // and name, so equal pairs from two databases would collide.
    auto r = con_->execute(
        "select table_schema, table_name, table_type from information_schema.tables where table_catalog = ?",
        {Value(database())});
    Relations out;
    for (const auto& row : r.rows) {
      out.emplace(std::make_pair(row[0].get<std::string>(), row[1].get<std::string>()),
                  row[2] == "VIEW" ? "view" : "table");
    }
    return out;
  }
  void ensure_schema(const std::string& schema) override {
    // Qualified with the current database, so that after use_database the schema is created there
    // and not in the connection's default one.
    con_->query("create schema if not exists " + quote_ident(database()) + "." + quote_ident(schema));
  }
  std::vector<std::string> columns(const std::string& schema, const std::string& name) override {
    auto r = con_->execute(
        "select column_name from information_schema.columns where table_catalog = ? and table_schema = ? and "
        "table_name = ? "
        "order by ordinal_position",
        {Value(database()), Value(schema), Value(name)});
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row[0].get<std::string>());
    return out;
  }
  Columns column_types(const std::string& schema, const std::string& name) override {
    auto r = con_->execute(
        "select column_name, data_type from information_schema.columns where table_catalog = ? and table_schema = ? "
        "and "
        "table_name = ? order by ordinal_position",
        {Value(database()), Value(schema), Value(name)});
    Columns out;
    for (const auto& row : r.rows) out.emplace_back(row[0].get<std::string>(), row[1].get<std::string>());
    return out;
  }
  Columns query_column_types(const std::string& sql) override {
    // Describing the query gives its column names and types without fetching its rows. The newline
    // after the SQL keeps a trailing `--` comment from swallowing the closing parenthesis. The
    // text has to be a single query that can stand as a subquery, without a closing semicolon.
    auto r = con_->query("describe select * from (\n" + sql + "\n) as dbt_query_columns");
    Columns out;
    for (const auto& row : r.rows) out.emplace_back(row[0].get<std::string>(), row[1].get<std::string>());
    return out;
  }
  void begin() override { con_->query("begin transaction"); }
  void commit() override { con_->query("commit"); }
  void rollback() override {
    // Relations created or dropped inside the transaction are undone by the rollback, so the
    // tracked listing no longer holds.
    forget_relations();
    // Only called while a failure is on its way up: that failure is what the caller hears of.
    try {
      con_->query("rollback");
    } catch (...) {
    }
  }
  void interrupt() override { con_->interrupt(); }
  std::string type_name(const std::string& kind) const override {
    static const std::map<std::string, std::string> t = {
        {"integer", "INTEGER"}, {"bigint", "BIGINT"},      {"number", "DOUBLE"}, {"boolean", "BOOLEAN"},
        {"date", "DATE"},       {"datetime", "TIMESTAMP"}, {"text", "VARCHAR"}};
    // An unknown kind throws std::out_of_range. A new kind has to be added here and in the SQLite
    // table alike.
    return t.at(kind);
  }

 private:
  // Declared before con_ on purpose to be kept: members are destroyed in reverse order, so the
  // connection closes before this handle on the database is released.
  std::shared_ptr<qel::duck::Database> db_;
  std::unique_ptr<qel::duck::Connection> con_;
};

// SQL null in gives null out, so a null is not hashed like an empty text. The text is fetched
// before its byte count, because sqlite3_value_text may convert the value and change its length.
void md5_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string hex = qel::hash::md5_hex(std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  // SQLITE_TRANSIENT makes SQLite copy the text; `hex` is gone once this function returns.
  sqlite3_result_text(ctx, hex.c_str(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
}

class SqliteEngine : public Engine {
 public:
  explicit SqliteEngine(const Target& t) : target_(t) {
    // An explicit path for `main` wins; otherwise the connection's main file is main.db in the
    // schema directory.
    auto it = t.schema_paths.find("main");
    std::string main_path = it != t.schema_paths.end() ? it->second : paths_for("main");
    if (sqlite3_open(main_path.c_str(), &db_) != SQLITE_OK) {
      std::string err = db_ ? sqlite3_errmsg(db_) : "out of memory";
      throw DbtError("Runtime Error\n  unable to open database file " + main_path + ": " + err);
    }
    // A file locked by another connection is retried for up to 10 seconds before the statement
    // fails.
    sqlite3_busy_timeout(db_, 10000);
    // A rebuilt table is renamed into place with the views over it left as they are, naming it as
    // before (as DuckDB binds a view's names when it is read); without this SQLite would refuse the
    // rename while such a view names the table just dropped.
    sqlite3_exec(db_, "pragma legacy_alter_table = on", nullptr, nullptr, nullptr);
    // dbt's hash() is md5 of the text, which SQLite lacks
    sqlite3_create_function(db_, "md5", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &md5_function, nullptr,
                            nullptr);
    for (const auto& [schema, path] : t.schema_paths) {
      // `main` is the file the connection was opened with, so it is not attached again.
      if (schema != "main") attach(schema, path);
    }
    // As the adapter does: every other *.db file of schema_directory is attached, its base name
    // the schema (a file attached already, the main one among them, stays under its own name).
    if (!t.schema_directory.empty()) {
      std::set<std::string> files;
      for (const auto& row : run("select file from pragma_database_list").rows)
        if (row[0].is_string()) files.insert(qel::paths::realpath(row[0].get<std::string>()));
      qel::paths::walk(t.schema_directory, [&](qel::paths::WalkStep& step) {
        for (const auto& name : step.files) {
          // `sales.db` gives the schema `sales`; a file named just `.db` gives an empty name and
          // is skipped below.
          const std::string schema = name.size() > 3 ? name.substr(0, name.size() - 3) : "";
          const std::string path = qel::paths::join(step.dir, name);
          // Checked by name and by real path: if schema_paths already maps `raw` to sales.db, that
          // file is not attached a second time as `sales`.
          if (qel::text::ends_with(name, ".db") && !schema.empty() && !attached(schema) &&
              files.count(qel::paths::realpath(path)) == 0)
            attach(schema, path);
        }
        step.dirs.clear();
      });
    }
  }
  ~SqliteEngine() override {
    // sqlite3_close refuses to close while a statement is still unfinalized, so code that prepares
    // a statement here has to finalize it.
    if (db_) sqlite3_close(db_);
  }
  Rows run(const std::string& sql) override {
    return tracked(sql, [&] { return execute(sql); });
  }
  // One prepared insert, bound and stepped for each row.
  void append(const std::string& schema, const std::string& name, std::size_t columns, std::size_t rows,
              const RowSource& row) override {
    // Three columns give `?, ?, ?`. Without a surrounding begin(), SQLite commits each inserted
    // row on its own.
    std::string marks;
    for (std::size_t c = 0; c < columns; ++c) marks += c ? ", ?" : "?";
    const std::string sql = "insert into " + rel(schema, name) + " values (" + marks + ")";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    // The guard finalizes the statement even when the row source or a step throws.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
    std::vector<Value> values;
    for (std::size_t r = 0; r < rows; ++r) {
      values.assign(columns, Value());
      row(r, values);
      bind(st.get(), values);
      if (sqlite3_step(st.get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      // A statement must be reset before it can take new bindings for the next row.
      sqlite3_reset(st.get());
      sqlite3_clear_bindings(st.get());
    }
  }
  Relations list_relations() override {
    Relations out;
    // Each attached database is one schema. This goes through execute() rather than run(), so that
    // building the listing does not itself pass through tracking.
    for (const auto& db : execute("select name from pragma_database_list").rows) {
      const std::string schema = db[0].get<std::string>();
      auto r =
          execute("select name, type from " + quote_ident(schema) + ".sqlite_master where type in ('table', 'view')");
      for (const auto& row : r.rows)
        out.emplace(std::make_pair(schema, row[0].get<std::string>()), row[1].get<std::string>());
    }
    return out;
  }
  // Runs every statement of the text in turn; `tail` moves past each one as it is prepared.
  // Statements that ran before a failing one are not undone here.
  Rows execute(const std::string& sql) {
    Rows out;
    const char* tail = sql.c_str();
    while (tail && *tail) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, tail, -1, &st, &tail) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
      // Nothing is prepared when only spaces or comments remain.
      if (!st) break;
      Rows r = step_all(st);
      // The last statement that returns columns supplies the result: in `select 1; insert ...` the
      // insert does not displace the select's row. The change count is saved first because the
      // move overwrites it.
      if (!r.columns.empty() || out.columns.empty()) {
        long long changed = out.changed;
        out = std::move(r);
        out.changed += changed;
      } else {
        out.changed += r.changed;
      }
    }
    return out;
  }
  // Binds values to the ? placeholders of `st`, in order.
  static void bind(sqlite3_stmt* st, const std::vector<Value>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers its parameters from 1. In the tests below integers come before numbers in
      // general, since an integer is a number too and would otherwise be bound as a double.
      int at = static_cast<int>(i + 1);
      const Value& v = params[i];
      if (v.is_null())
        sqlite3_bind_null(st, at);
      else if (v.is_boolean())
        sqlite3_bind_int(st, at, v.get<bool>() ? 1 : 0);
      else if (v.is_number_integer())
        sqlite3_bind_int64(st, at, v.get<long long>());
      else if (v.is_number())
        sqlite3_bind_double(st, at, v.get<double>());
      else {
        // Lists and objects are stored as their JSON text. SQLite has to copy it, as `s` ends with
        // this block.
        std::string s = v.is_string() ? v.get<std::string>() : v.dump();
        sqlite3_bind_text(st, at, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
    }
  }
  void ensure_schema(const std::string& schema) override {
    // Creating a schema means attaching its file; SQLite makes the file if there is none.
    if (!attached(schema)) attach(schema, paths_for(schema));
  }
  // A schema's file that an earlier run made is attached before a lookup in it, so that its
  // relations are seen (they are otherwise taken for missing and created again).
  void look_in(const std::string& schema) override {
    // Only a file that exists is attached, because attaching a missing one would start a new
    // database for a mere lookup.
    if (!attached(schema) && qel::paths::is_file(paths_for(schema))) attach(schema, paths_for(schema));
  }
  std::vector<std::string> columns(const std::string& schema, const std::string& name) override {
    auto r = run("select name from pragma_table_info(" + quote_literal(name) + ", " + quote_literal(schema) + ")");
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row[0].get<std::string>());
    return out;
  }
  Columns column_types(const std::string& schema, const std::string& name) override {
    // A schema without an attached file has no relations, so the answer is empty without asking
    // SQLite about a database it does not know.
    if (!attached(schema)) return {};
    auto r =
        run("select name, type from pragma_table_info(" + quote_literal(name) + ", " + quote_literal(schema) + ")");
    Columns out;
    for (const auto& row : r.rows) out.emplace_back(row[0].get<std::string>(), qel::value_text(row[1]));
    return out;
  }
  Columns query_column_types(const std::string& sql) override {
    // The query is prepared but never stepped, so it does not run. SQLite declares types only for
    // plain table columns: `select id, id + 1` gives a type for the first and empty text for the
    // second.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    Columns out;
    for (int i = 0; st && i < sqlite3_column_count(st); ++i) {
      const char* type = sqlite3_column_decltype(st, i);
      out.emplace_back(sqlite3_column_name(st, i), type ? type : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  void begin() override { run("begin"); }
  void commit() override { run("commit"); }
  void rollback() override {
    forget_relations();
    try {
      run("rollback");
    } catch (...) {
    }
  }
  void interrupt() override { sqlite3_interrupt(db_); }
  std::string type_name(const std::string& kind) const override {
    static const std::map<std::string, std::string> t = {
        {"integer", "INT"}, {"bigint", "BIGINT"},     {"number", "REAL"}, {"boolean", "BOOLEAN"},
        {"date", "DATE"},   {"datetime", "DATETIME"}, {"text", "TEXT"}};
    return t.at(kind);
  }

 private:
  // A reference into the project passed to open_engine, which therefore has to outlive the engine.
  const Target& target_;
  sqlite3* db_ = nullptr;

  // `staging` with the directory /data gives /data/staging.db, and without a directory
  // ./staging.db. Paths set in schema_paths are not consulted here; the constructor has attached
  // those.
  std::string paths_for(const std::string& schema) const {
    std::string dir = target_.schema_directory.empty() ? "." : target_.schema_directory;
    return qel::paths::join(dir, schema + ".db");
  }
  bool attached(const std::string& schema) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "select 1 from pragma_database_list where name = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, schema.c_str(), -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
  }
  void attach(const std::string& schema, const std::string& path) {
    // Goes through run() so that the attach is seen by tracking and a listing loaded earlier is
    // not reused without the new file.
    run("attach database " + quote_literal(path) + " as " + quote_ident(schema));
  }
  // Takes over the statement and finalizes it both on success and when a step fails.
  Rows step_all(sqlite3_stmt* st) {
    Rows out;
    int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) out.columns.push_back(sqlite3_column_name(st, i));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      out.rows.push_back(qel::sqlite::row_values(st));
    }
    if (rc != SQLITE_DONE) {
      // Copied before the finalize, since SQLite owns the message and later calls may overwrite
      // it.
      std::string err = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      throw std::runtime_error(err);
    }
    out.changed = sqlite3_changes(db_);
    sqlite3_finalize(st);
    return out;
  }
};

}  // namespace

std::unique_ptr<Engine> open_engine(const Project& p) {
  // Refused before an engine is built; past this point a type other than duckdb is opened as
  // SQLite.
  if (p.target.type == "postgres") throw DbtError(std::string("Runtime Error\n  ") + NO_POSTGRES_CONNECTION);
  std::unique_ptr<Engine> e;
  try {
    if (p.target.type == "duckdb") {
      e = std::make_unique<DuckEngine>(p.target);
    } else {
      e = std::make_unique<SqliteEngine>(p.target);
    }
  } catch (const DbtError&) {
    // Already worded for the user, so it passes unchanged instead of gaining a second `Runtime
    // Error` prefix below.
    throw;
  } catch (const std::exception& ex) {
    throw DbtError("Runtime Error\n  " + std::string(ex.what()));
  }
  // Set only after construction, so the constructors must not call database() or rel(). The engine
  // keeps a plain pointer, so the project must outlive it.
  e->project = &p;
  return e;
}

}  // namespace dbt_standin
