// `conns exec` (one statement on a connection) and `conns discover` (the streams of a connection,
// or the columns of the streams that a pattern names).
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "commands.hpp"
#include "connections.hpp"
#include "console.hpp"
#include "engines.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

namespace sling_standin {

namespace text = qel::text;
namespace paths = qel::paths;

namespace {

using Table = std::vector<std::vector<std::string>>;

// The first keyword of a statement, comments and opening parentheses skipped, in lower case.
std::string first_keyword(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(') {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      auto nl = sql.find('\n', i);
      i = nl == std::string::npos ? sql.size() : nl + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      auto end = sql.find("*/", i + 2);
      i = end == std::string::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::size_t j = i;
  while (j < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
  return text::ascii_lower(sql.substr(i, j - i));
}

bool changes_rows(const std::string& keyword) {
  return keyword == "insert" || keyword == "update" || keyword == "delete" || keyword == "merge" ||
         keyword == "replace" || keyword == "upsert" || keyword == "copy";
}

bool returns_rows(const std::string& keyword) {
  return keyword == "select" || keyword == "with" || keyword == "values" || keyword == "show" ||
         keyword == "describe" || keyword == "pragma" || keyword == "table" || keyword == "from" ||
         keyword == "explain" || keyword == "summarize";
}

std::string cell_text(const qel::Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

void finish_exec(double secs, std::optional<long long> affected) {
  std::string line = "successful! duration: " + std::to_string(static_cast<long long>(secs)) + " seconds";
  if (affected)
    line += " (" + std::to_string(*affected) + " affected records)";
  else
    line += ".";
  info(line);
}

void print_rows(const std::vector<std::string>& headers, Table rows, long long limit) {
  if (limit > 0 && static_cast<long long>(rows.size()) > limit) rows.resize(static_cast<std::size_t>(limit));
  out_text(render_table(headers, rows));
}

// One statement that only reads (no ";" but trailing ones): stopping it early changes nothing.
bool single_read(const std::string& query, const std::string& keyword) {
  if (keyword != "select" && keyword != "values" && keyword != "table" && keyword != "show") return false;
  std::string q = text::rstrip(query);
  while (!q.empty() && q.back() == ';') q = text::rstrip(q.substr(0, q.size() - 1));
  return q.find(';') == std::string::npos;
}

// The first `limit` rows of a read on PostgreSQL, fetched one by one; the server is told to stop
// once they are in.
void pg_rows_limited(Pg& pg, const std::string& query, long long limit) {
  if (!pq().PQsendQuery(pg.handle(), query.c_str())) pg.fail("could not run query");
  pq().PQsetSingleRowMode(pg.handle());
  std::vector<std::string> headers;
  Table rows;
  std::string error;
  bool stopped = false;
  while (PGresult* raw = pq().PQgetResult(pg.handle())) {
    PgResult res(raw);
    auto st = pq().PQresultStatus(res.get());
    if (stopped) continue;  // what the cancelled query still sends
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      if (headers.empty())
        for (int j = 0; j < pq().PQnfields(res.get()); ++j) headers.push_back(pq().PQfname(res.get(), j));
      for (int i = 0; i < pq().PQntuples(res.get()); ++i) {
        std::vector<std::string> cells;
        for (int j = 0; j < pq().PQnfields(res.get()); ++j)
          cells.push_back(pq().PQgetisnull(res.get(), i, j) ? "NULL" : pq().PQgetvalue(res.get(), i, j));
        rows.push_back(std::move(cells));
      }
      if (st == PGRES_SINGLE_TUPLE && static_cast<long long>(rows.size()) >= limit) {
        if (PGcancel* c = pq().PQgetCancel(pg.handle())) {
          char buf[256];
          pq().PQcancel(c, buf, sizeof buf);
          pq().PQfreeCancel(c);
        }
        stopped = true;
      }
    } else if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
      error = pq().PQresultErrorMessage(res.get());
    }
  }
  if (!error.empty()) {
    check_interrupt();
    throw Failure(one_line(error));
  }
  print_rows(headers, rows, limit);
}

// What `conns exec` was asked: the connection, the query and the most rows shown (0: all).
struct ExecArgs {
  std::string name;
  std::string query;
  long long limit = 0;
};

ExecArgs exec_args(const std::vector<std::string>& args) {
  std::vector<std::string> pos;
  std::string query;
  long long limit = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" || a == "--debug" || a == "--trace") {
      set_debug(true);
    } else if (a == "-l" || a == "--limit") {
      if (i + 1 >= args.size()) throw Failure("missing value for flag " + a);
      try {
        limit = std::stoll(args[++i]);
      } catch (const std::exception&) {
        throw Failure("invalid value for flag " + a + ": " + args[i]);
      }
    } else if (a == "-q" || a == "--query") {
      if (i + 1 >= args.size()) throw Failure("missing value for flag " + a);
      query = args[++i];
    } else if (text::starts_with(a, "-") && a.size() > 1 && pos.empty()) {
      throw Failure("unknown flag for conns exec: " + a);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.empty()) throw Failure("no connection given to conns exec");
  std::string name = pos[0];
  for (std::size_t i = 1; i < pos.size(); ++i) query += (query.empty() ? "" : " ") + pos[i];
  if (text::strip(query).empty()) throw Failure("no query given to conns exec");
  return {std::move(name), std::move(query), limit};
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void exec_duckdb(const Conn& conn, const ExecArgs& exec, const std::string& kw, Clock::time_point start) {
  const std::string& query = exec.query;
  const long long limit = exec.limit;
  std::shared_ptr<qel::duck::Database> db;
  std::unique_ptr<qel::duck::Connection> con;
  try {
    db = qel::duck::Database::open(conn.path);
    con = std::make_unique<qel::duck::Connection>(db);
  } catch (const qel::duck::DuckError& e) {
    throw Failure(std::vector<std::string>{"execution failed",
                                           "could not open duckdb database " + conn.path + ": " + one_line(e.what())});
  }
  qel::duck::Connection* c = con.get();
  CancelHook hook([c]() { c->interrupt(); });
  qel::duck::Result r;
  try {
    r = con->query(query, limit > 0 ? static_cast<std::size_t>(limit) : 0);
  } catch (const qel::duck::DuckError& e) {
    check_interrupt();
    throw Failure(one_line(e.what()));
  }
  if (returns_rows(kw) && !r.columns.empty()) {
    Table rows;
    for (const auto& row : r.rows) {
      std::vector<std::string> cells;
      for (const auto& v : row) cells.push_back(cell_text(v));
      rows.push_back(cells);
    }
    print_rows(r.columns, rows, limit);
  }
  finish_exec(seconds_since(start), changes_rows(kw) ? std::optional<long long>(r.rows_changed) : std::nullopt);
}

// Each statement of the query in turn; the rows of the last one that has columns are shown.
void exec_sqlite(const Conn& conn, const ExecArgs& exec, Clock::time_point start) {
  const long long limit = exec.limit;
  Sqlite db(conn.path, true);
  const char* sql = exec.query.c_str();
  std::vector<std::string> headers;
  Table rows;
  std::optional<long long> affected;
  while (sql && *sql) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &st, &tail) != SQLITE_OK) db.fail("could not run statement");
    sql = tail;
    if (!st) continue;  // white space or a comment
    int rc;
    int n = sqlite3_column_count(st);
    if (n > 0) {
      headers.clear();
      rows.clear();
      for (int i = 0; i < n; ++i) headers.push_back(sqlite3_column_name(st, i));
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (limit > 0 && static_cast<long long>(rows.size()) >= limit) {
        // Rows past the limit are not shown; a statement that only reads stops here.
        if (sqlite3_stmt_readonly(st)) {
          rc = SQLITE_DONE;
          break;
        }
        continue;
      }
      std::vector<std::string> cells;
      for (int i = 0; i < n; ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        cells.push_back(sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
      }
      rows.push_back(cells);
    }
    std::string stmt_kw = first_keyword(sqlite3_sql(st));
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
      check_interrupt();
      db.fail("statement failed");
    }
    if (changes_rows(stmt_kw)) affected = sqlite3_changes64(db.handle());
  }
  if (!headers.empty()) print_rows(headers, rows, limit);
  finish_exec(seconds_since(start), affected);
}

void exec_postgres(const Conn& conn, const ExecArgs& exec, const std::string& kw, Clock::time_point start) {
  const std::string& query = exec.query;
  const long long limit = exec.limit;
  Pg pg(conn);
  if (limit > 0 && single_read(query, kw)) {
    pg_rows_limited(pg, query, limit);
    finish_exec(seconds_since(start), std::nullopt);
    return;
  }
  PgResult r = pg.exec(query);
  std::optional<long long> affected;
  if (pq().PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
    std::vector<std::string> headers;
    for (int j = 0; j < pq().PQnfields(r.get()); ++j) headers.push_back(pq().PQfname(r.get(), j));
    Table rows;
    for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
      std::vector<std::string> cells;
      for (int j = 0; j < pq().PQnfields(r.get()); ++j)
        cells.push_back(pq().PQgetisnull(r.get(), i, j) ? "NULL" : pq().PQgetvalue(r.get(), i, j));
      rows.push_back(cells);
    }
    print_rows(headers, rows, limit);
  } else {
    std::string status = text::ascii_lower(pq().PQcmdStatus(r.get()));
    std::string tuples = pq().PQcmdTuples(r.get());
    if (!tuples.empty() && changes_rows(first_keyword(status))) affected = std::stoll(tuples);
  }
  finish_exec(seconds_since(start), affected);
}

}  // namespace

int conns_exec(const std::vector<std::string>& args) {
  const ExecArgs exec = exec_args(args);
  Conn conn = resolve_connection(exec.name);
  if (conn.kind == Kind::Unsupported) unreachable(conn);
  if (conn.kind == Kind::Files)
    throw Failure("cannot execute SQL on " + exec.name + ": a file connection has no SQL engine");
  const Clock::time_point start = Clock::now();
  std::string kw = first_keyword(exec.query);
  if (conn.kind == Kind::DuckDb) {
    exec_duckdb(conn, exec, kw, start);
  } else if (conn.kind == Kind::Sqlite) {
    exec_sqlite(conn, exec, start);
  } else {
    exec_postgres(conn, exec, kw, start);
  }
  return 0;
}

namespace {

// Shell-style wildcards, compared without regard to case.
bool wild(const std::string& name, const std::string& pattern) {
  return paths::fnmatch(text::ascii_lower(name), text::ascii_lower(pattern));
}

bool relation_matches(const std::string& schema, const std::string& table, const std::string& pattern) {
  if (pattern.empty()) return true;
  auto dot = pattern.rfind('.');
  if (dot == std::string::npos) return wild(table, pattern);
  return wild(schema, pattern.substr(0, dot)) && wild(table, pattern.substr(dot + 1));
}

struct Relation {
  std::string database, schema, table, type;
};
struct ColumnFact {
  std::string database, schema, table, column, type;
};

std::vector<Relation> db_relations(const Conn& conn, std::vector<ColumnFact>* columns) {
  std::vector<Relation> rels;
  if (conn.kind == Kind::DuckDb) {
    std::map<std::string, std::string> cfg;
    if (conn.path != ":memory:") cfg["access_mode"] = "READ_ONLY";
    std::shared_ptr<qel::duck::Database> db;
    std::unique_ptr<qel::duck::Connection> con;
    try {
      db = qel::duck::Database::open(conn.path, cfg);
      con = std::make_unique<qel::duck::Connection>(db);
    } catch (const qel::duck::DuckError& e) {
      throw Failure(std::vector<std::string>{
          "execution failed", "could not open duckdb database " + conn.path + ": " + one_line(e.what())});
    }
    auto r = con->query(
        "SELECT database_name, schema_name, table_name, 'table' FROM duckdb_tables() "
        "WHERE database_name = current_database() AND NOT temporary "
        "UNION ALL SELECT database_name, schema_name, view_name, 'view' FROM duckdb_views() "
        "WHERE database_name = current_database() AND NOT internal AND NOT temporary ORDER BY 2, 3");
    for (const auto& row : r.rows)
      rels.push_back(
          {row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>(), row[3].get<std::string>()});
    if (columns) {
      auto c = con->query(
          "SELECT database_name, schema_name, table_name, column_name, data_type FROM duckdb_columns() "
          "WHERE database_name = current_database() AND NOT internal ORDER BY schema_name, table_name, column_index");
      for (const auto& row : c.rows)
        columns->push_back({row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>(),
                            row[3].get<std::string>(), row[4].get<std::string>()});
    }
  } else if (conn.kind == Kind::Sqlite) {
    Sqlite db(conn.path, false);
    for (const auto& row : db.rows("SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') "
                                   "AND name NOT LIKE 'sqlite_%' ORDER BY name"))
      rels.push_back({"main", "main", row[0].value_or(""), row[1].value_or("")});
    if (columns) {
      for (const auto& rel : rels)
        for (const auto& row :
             db.rows("SELECT name, type FROM pragma_table_info(" + quote_literal(rel.table) + ") ORDER BY cid"))
          columns->push_back({"main", "main", rel.table, row[0].value_or(""), row[1].value_or("")});
    }
  } else {
    Pg pg(conn);
    for (const auto& row :
         pg.rows("SELECT current_database(), table_schema, table_name, "
                 "CASE WHEN table_type = 'VIEW' THEN 'view' ELSE 'table' END FROM information_schema.tables "
                 "WHERE table_schema NOT IN ('pg_catalog', 'information_schema') AND table_schema NOT LIKE 'pg_toast%' "
                 "AND table_schema NOT LIKE 'pg_temp%' ORDER BY 2, 3"))
      rels.push_back({row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), row[3].value_or("")});
    if (columns) {
      for (const auto& row :
           pg.rows("SELECT current_database(), n.nspname, c.relname, a.attname, format_type(a.atttypid, a.atttypmod) "
                   "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
                   "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                   "WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'v', 'm', 'p', 'f') "
                   "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%' "
                   "AND n.nspname NOT LIKE 'pg_temp%' ORDER BY n.nspname, c.relname, a.attnum"))
        columns->push_back(
            {row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), row[3].value_or(""), row[4].value_or("")});
    }
  }
  return rels;
}

struct FileEntry {
  std::string path;
  bool dir = false;
  long long size = 0;
  std::string updated;
};

FileEntry file_entry(const std::string& path) {
  FileEntry e;
  e.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    e.dir = S_ISDIR(st.st_mode);
    e.size = e.dir ? 0 : static_cast<long long>(st.st_size);
    std::tm tm{};
    gmtime_r(&st.st_mtime, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    e.updated = buf;
  }
  return e;
}

std::vector<FileEntry> list_files(const std::string& folder, bool recursive, const std::string& pattern) {
  std::vector<FileEntry> out;
  if (!paths::is_dir(folder)) {
    if (paths::exists(folder)) out.push_back(file_entry(folder));
    return out;
  }
  if (!pattern.empty()) {
    std::string pat = pattern[0] == '/' ? pattern : paths::join(folder, pattern);
    pat = text::replace_all(pat, "**", "*");
    paths::walk(folder, [&](paths::WalkStep& step) {
      for (const auto& f : step.files) {
        std::string p = paths::join(step.dir, f);
        if (paths::fnmatch(p, pat)) out.push_back(file_entry(p));
      }
    });
    return out;
  }
  if (recursive) {
    paths::walk(folder, [&](paths::WalkStep& step) {
      for (const auto& f : step.files) out.push_back(file_entry(paths::join(step.dir, f)));
    });
    return out;
  }
  paths::walk(folder, [&](paths::WalkStep& step) {
    if (step.dir != folder) return;
    for (const auto& f : step.files) out.push_back(file_entry(paths::join(step.dir, f)));
    for (const auto& d : step.dirs) out.push_back(file_entry(paths::join(step.dir, d)));
    step.dirs.clear();
  });
  return out;
}

std::string file_reader_for_columns(const std::string& path) {
  std::string l = text::ascii_lower(path);
  if (text::ends_with(l, ".gz")) l.resize(l.size() - 3);
  if (text::ends_with(l, ".parquet")) return "SELECT * FROM read_parquet(" + quote_literal(path) + ")";
  if (text::ends_with(l, ".json") || text::ends_with(l, ".jsonl") || text::ends_with(l, ".ndjson"))
    return "SELECT * FROM read_json_auto(" + quote_literal(path) + ")";
  return "SELECT * FROM read_csv(" + quote_literal(path) + ", strict_mode = false)";
}

}  // namespace

int conns_discover(const std::vector<std::string>& args) {
  std::vector<std::string> pos;
  std::string pattern;
  bool recursive = false, want_columns = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" || a == "--debug" || a == "--trace")
      set_debug(true);
    else if (a == "--recursive")
      recursive = true;
    else if (a == "--columns")
      want_columns = true;
    else if (a == "-p" || a == "--pattern" || a == "--filter") {
      if (i + 1 >= args.size()) throw Failure("missing value for flag " + a);
      pattern = args[++i];
    } else if (text::starts_with(a, "--pattern="))
      pattern = a.substr(10);
    else if (text::starts_with(a, "-") && a.size() > 1)
      throw Failure("unknown flag for conns discover: " + a);
    else
      pos.push_back(a);
  }
  if (pos.size() != 1) throw Failure("conns discover takes one connection");
  Conn conn = resolve_connection(pos[0]);
  if (conn.kind == Kind::Unsupported) unreachable(conn);

  if (conn.kind == Kind::Files) {
    std::string folder = conn.path.empty() ? paths::abspath(".") : conn.path;
    auto files = list_files(folder, recursive, pattern);
    if (!want_columns) {
      Table rows;
      int n = 0;
      for (const auto& f : files)
        rows.push_back({std::to_string(++n), "file://" + f.path + (f.dir ? "/" : ""), f.dir ? "directory" : "file",
                        f.dir ? "-" : std::to_string(f.size), f.updated});
      out_text(render_table({"#", "Name", "Type", "Size", "Last Updated (UTC)"}, rows));
      info("Found " + std::to_string(rows.size()) + " streams");
      return 0;
    }
    auto db = qel::duck::Database::open(":memory:");
    qel::duck::Connection con(db);
    Table rows;
    for (const auto& f : files) {
      if (f.dir) continue;
      try {
        auto r = con.query("DESCRIBE " + file_reader_for_columns(f.path));
        int id = 0;
        for (const auto& row : r.rows)
          rows.push_back({"", "", paths::basename(f.path), std::to_string(++id), row[0].get<std::string>(),
                          row[1].get<std::string>()});
      } catch (const qel::duck::DuckError& e) {
        warn("could not read the columns of " + f.path + ": " + one_line(e.what()));
      }
    }
    out_text(render_table({"Database", "Schema", "Table", "ID", "Column", "Native Type"}, rows));
    return 0;
  }

  std::vector<ColumnFact> facts;
  auto rels = db_relations(conn, want_columns ? &facts : nullptr);
  if (!want_columns) {
    Table rows;
    int n = 0;
    for (const auto& r : rels)
      if (relation_matches(r.schema, r.table, pattern))
        rows.push_back({std::to_string(++n), r.schema + "." + r.table, r.type});
    out_text(render_table({"#", "Name", "Type"}, rows));
    info("Found " + std::to_string(rows.size()) + " streams");
    return 0;
  }
  Table rows;
  std::string last;
  int id = 0;
  for (const auto& f : facts) {
    if (!relation_matches(f.schema, f.table, pattern)) continue;
    std::string key = f.schema + "\x1f" + f.table;
    if (key != last) {
      id = 0;
      last = key;
    }
    rows.push_back({f.database, f.schema, f.table, std::to_string(++id), f.column, f.type});
  }
  out_text(render_table({"Database", "Schema", "Table", "ID", "Column", "Native Type"}, rows));
  return 0;
}

}  // namespace sling_standin
