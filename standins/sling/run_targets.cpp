// The database targets of a `run`: each engine's operations, the modes that land a stream on a
// table (through a staging table or in place), and the fills that move the hub's rows into SQLite
// and PostgreSQL tables.
#include <cstdlib>
#include <set>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "run_detail.hpp"

namespace sling_standin::detail {

namespace text = qel::text;

namespace {

const char* const STAGING_MARK = "sling staging table";

std::optional<std::string> find_ci(const std::vector<std::string>& names, const std::string& want) {
  for (const auto& n : names)
    if (n == want) return n;
  for (const auto& n : names)
    if (text::ascii_lower(n) == text::ascii_lower(want)) return n;
  return std::nullopt;
}

// An existing target meets the stream's columns: the ones it lacks are added when the load asks
// for new columns, else the stream's extra columns are left out of the load.
void align_to_target(TargetOps& t, const Ident& tgt, std::vector<Col>& cols, bool add_new_columns) {
  auto existing = t.columns(tgt);
  if (add_new_columns) {
    for (const auto& c : cols)
      if (!find_ci(existing, c.name))
        t.exec("ALTER TABLE " + t.name(tgt) + " ADD COLUMN " + quote_ident(c.name) + " " + t.ddl_type(c.type));
  } else {
    std::erase_if(cols, [&](const Col& c) { return !find_ci(existing, c.name); });
  }
}

std::string export_select(const std::string& wrapped, const std::vector<Col>& cols, std::vector<ValueKind>& kinds) {
  std::string s = "SELECT ";
  kinds.clear();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    ValueKind k = value_kind(cols[i].type);
    kinds.push_back(k);
    if (i) s += ", ";
    s += export_expr(quote_ident(cols[i].name), k);
  }
  return s + " FROM (" + wrapped + ") AS qel_x";
}

void copy_escape(std::string& out, std::string_view v) {
  for (char ch : v) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += ch;
    }
  }
}

// Runs `body`; when it throws, rolls back through `exec` (a failure of that is swallowed) and lets
// the body's failure through.
void with_rollback(const std::function<void(const std::string&)>& exec, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // The body's failure is what the caller hears of, not the rollback's after it.
    try {
      exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

namespace {

// Empties the target inside the load's transaction. PostgreSQL truncates, as dbt-postgres does:
// TRUNCATE takes the table's exclusive lock, so a second load's emptying waits for the first's
// commit and then takes its rows too, where a DELETE would see only the rows committed when it
// began and leave the first load's beside its own.
void empty_target(TargetOps& t, const Ident& tgt) {
  t.exec((t.engine == "postgres" ? "TRUNCATE TABLE " : "DELETE FROM ") + t.name(tgt));
}

}  // namespace

void in_transaction(TargetOps& t, const std::function<void()>& body) {
  t.exec(t.begin);
  with_rollback(t.exec, body);
}

// "("a" integer, "b" text)" for a table of these columns on this engine.
std::string columns_ddl(TargetOps& t, const std::vector<Col>& cols) {
  std::string s = "(";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) s += ", ";
    s += quote_ident(cols[i].name) + " " + t.ddl_type(cols[i].type);
  }
  return s + ")";
}

std::optional<Checkpoint> checkpoint(TargetOps& t, const Ident& tgt, const std::string& column) {
  if (!t.exists(tgt)) return std::nullopt;
  auto col = find_ci(t.columns(tgt), column);
  if (!col) return std::nullopt;
  auto m = t.max_of(tgt, *col);
  if (!m) return std::nullopt;
  static const qel::Regex number(R"re(^-?\d+(\.\d+)?([eE][-+]?\d+)?$)re");
  static const qel::Regex numeric_type(R"re(int|dec|num|real|double|float)re", qel::Regex::IGNORECASE);
  Checkpoint cp;
  cp.value = m->first;
  cp.numeric = number.contains(cp.value) && numeric_type.contains(m->second);
  return cp;
}

std::string literal(const Checkpoint& cp) { return cp.numeric ? cp.value : quote_literal(cp.value); }

void apply_mode(TargetOps& t, const Ident& stg, const Ident& tgt, const std::vector<Col>& cols_in,
                const std::string& mode, const std::vector<std::string>& pk, bool add_new_columns) {
  std::vector<Col> cols = cols_in;
  in_transaction(t, [&] {
    bool exists = mode != "full-refresh" && t.exists(tgt);
    if (!exists) {
      if (mode == "full-refresh") t.exec("DROP TABLE IF EXISTS " + t.name(tgt));
      if (stg.schema == tgt.schema) {
        t.promote(stg, tgt, columns_ddl(t, cols));
      } else {
        t.exec("CREATE TABLE " + t.name(tgt) + " AS SELECT * FROM " + t.name(stg));
        t.exec("DROP TABLE " + t.name(stg));
      }
    } else {
      align_to_target(t, tgt, cols, add_new_columns);
      if (mode == "truncate") {
        empty_target(t, tgt);
      } else if ((mode == "incremental" || mode == "backfill") && !pk.empty()) {
        std::string cond;
        for (const auto& k : pk) {
          if (!cond.empty()) cond += " AND ";
          cond += "qel_s." + quote_ident(k) + " = " + t.name(tgt) + "." + quote_ident(k);
        }
        t.exec("DELETE FROM " + t.name(tgt) + " WHERE EXISTS (SELECT 1 FROM " + t.name(stg) + " AS qel_s WHERE " +
               cond + ")");
      }
      std::string list;
      for (const auto& c : cols) list += (list.empty() ? "" : ", ") + quote_ident(c.name);
      t.exec("INSERT INTO " + t.name(tgt) + " (" + list + ") SELECT " + list + " FROM " + t.name(stg));
      t.exec("DROP TABLE " + t.name(stg));
    }
    t.exec("COMMIT");
  });
}

// Whether a load writes its rows straight into the target inside one transaction, with no
// staging copy: a truncate everywhere (the old rows are deleted in the same transaction, so
// readers see either the old rows or the new ones), and a full refresh on DuckDB and SQLite, where
// the one writer's transaction makes the drop and the new table one change. A full refresh on
// PostgreSQL fills its staging table first and swaps names, so readers of the old table are not
// locked out while rows stream; incremental modes merge from staging.
bool loads_in_place(const std::string& mode, Kind kind) {
  return mode == "truncate" || (mode == "full-refresh" && kind != Kind::Postgres);
}

// The in-place load: in one transaction the target is replaced (full refresh, or a target that
// does not exist yet) or emptied, then filled from the stream. Answers the rows written.
long long load_in_place(TargetOps& t, const Ident& tgt, const std::vector<Col>& cols_in, const std::string& mode,
                        bool add_new_columns,
                        const std::function<long long(const Ident&, const std::vector<Col>&)>& fill,
                        const std::function<void(const std::string&)>& hold) {
  std::vector<Col> cols = cols_in;
  long long rows = 0;
  in_transaction(t, [&] {
    const bool exists = mode != "full-refresh" && t.exists(tgt);
    if (!exists) {
      if (mode == "full-refresh") t.exec("DROP TABLE IF EXISTS " + t.name(tgt));
      t.exec("CREATE TABLE " + t.name(tgt) + " " + columns_ddl(t, cols));
    } else {
      align_to_target(t, tgt, cols, add_new_columns);
      empty_target(t, tgt);
    }
    rows = fill(tgt, cols);
    hold("table " + t.name(tgt));
    t.exec("COMMIT");
  });
  return rows;
}

// Runs the target's pre_sql / post_sql option as written.
void run_hook_sql(TargetOps& t, const Value& options, const char* key) {
  std::string sql = qel::value_text(qel::member(options, key));
  if (!text::strip(sql).empty()) {
    info(std::string("executing ") + key);
    t.exec(sql);
  }
}

namespace {

// Whether a table holds the name, looked up in the catalog directly: true, false when nothing of
// the kind does, and nothing when the lookup cannot tell (a view holds the name, or an answer it
// does not know), which the catalog query settles.
std::optional<bool> duck_table_lookup(Hub& hub, const Ident& id) {
  duckdb_table_description d = nullptr;
  const duckdb_state state = duckdb_table_description_create_ext(
      hub.raw(), hub.catalog.empty() ? nullptr : hub.catalog.c_str(), id.schema.c_str(), id.table.c_str(), &d);
  const char* err = d ? duckdb_table_description_error(d) : nullptr;
  std::optional<bool> out;
  if (state == DuckDBSuccess)
    out = true;
  else if (err && std::string_view(err) == "No table with that schema+name could be located")
    out = false;
  duckdb_table_description_destroy(&d);
  return out;
}

}  // namespace

TargetOps duck_ops(Hub& hub) {
  TargetOps t;
  t.engine = "duckdb";
  std::string cat = hub.catalog;
  t.exec = [&hub](const std::string& sql) { hub.q(sql); };
  t.name = [cat](const Ident& id) {
    return (cat.empty() ? "" : quote_ident(cat) + ".") + quote_ident(id.schema) + "." + quote_ident(id.table);
  };
  // duckdb_tables() and its kin answer in a few milliseconds (their first call in a process in
  // tens); information_schema binds a large view. A direct lookup answers first where it can.
  auto where = [cat](const Ident& id, const char* name_col) {
    return "database_name = " + (cat.empty() ? std::string("current_database()") : quote_literal(cat)) +
           " AND lower(schema_name) = lower(" + quote_literal(id.schema) + ") AND lower(" + name_col + ") = lower(" +
           quote_literal(id.table) + ")";
  };
  t.exists = [&hub, where](const Ident& id) {
    if (const auto known = duck_table_lookup(hub, id)) return *known;
    auto r = hub.q("SELECT (SELECT count(*) FROM duckdb_tables() WHERE " + where(id, "table_name") +
                   ") + (SELECT count(*) FROM duckdb_views() WHERE " + where(id, "view_name") + ")");
    return r.rows.at(0).at(0).get<long long>() > 0;
  };
  t.columns = [&hub, where, t](const Ident& id) {
    // DESCRIBE binds the one relation, and lists its columns in their order.
    auto r = duck_table_lookup(hub, id).value_or(false) ? hub.q("SELECT column_name FROM (DESCRIBE " + t.name(id) + ")")
                                                        : hub.q("SELECT column_name FROM duckdb_columns() WHERE " +
                                                                where(id, "table_name") + " ORDER BY column_index");
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.at(0).get<std::string>());
    return out;
  };
  t.ddl_type = [](const std::string& ty) { return ty; };
  t.max_of = [&hub, t](const Ident& id, const std::string& col) -> std::optional<std::pair<std::string, std::string>> {
    auto r = hub.q("SELECT CAST(max(" + quote_ident(col) + ") AS VARCHAR), typeof(max(" + quote_ident(col) +
                   ")) FROM " + t.name(id));
    if (r.rows.empty() || r.rows[0][0].is_null()) return std::nullopt;
    return std::make_pair(r.rows[0][0].get<std::string>(), r.rows[0][1].get<std::string>());
  };
  t.create_staging = [&hub, t](const Ident& id, const std::string& ddl) {
    with_rollback(t.exec, [&] {
      hub.q("BEGIN TRANSACTION; CREATE TABLE " + t.name(id) + " " + ddl + "; COMMENT ON TABLE " + t.name(id) + " IS " +
            quote_literal(STAGING_MARK) + "; COMMIT");
    });
  };
  t.is_staging = [&hub, where](const Ident& id) {
    auto r = hub.q("SELECT comment FROM duckdb_tables() WHERE " + where(id, "table_name"));
    return !r.rows.empty() && r.rows[0][0].is_string() && r.rows[0][0].get<std::string>() == STAGING_MARK;
  };
  t.promote = [&hub, t](const Ident& stg, const Ident& tgt, const std::string&) {
    hub.q("ALTER TABLE " + t.name(stg) + " RENAME TO " + quote_ident(tgt.table));
    hub.q("COMMENT ON TABLE " + t.name(tgt) + " IS NULL");
  };
  return t;
}

TargetOps sqlite_ops(Sqlite& db) {
  TargetOps t;
  t.engine = "sqlite";
  t.begin = "BEGIN IMMEDIATE";
  t.exec = [&db](const std::string& sql) {
    debug("sqlite: " + one_line(sql));
    db.exec(sql);
  };
  t.name = [](const Ident& id) { return quote_ident(id.table); };
  t.exists = [&db](const Ident& id) {
    auto r = db.rows("SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND lower(name) = lower(" +
                     quote_literal(id.table) + ")");
    return r.at(0).at(0).value_or("0") != "0";
  };
  t.columns = [&db](const Ident& id) {
    std::vector<std::string> out;
    for (const auto& row : db.rows("SELECT name FROM pragma_table_info(" + quote_literal(id.table) + ")"))
      out.push_back(row.at(0).value_or(""));
    return out;
  };
  t.ddl_type = [](const std::string& ty) { return sqlite_type_for(ty); };
  t.max_of = [&db](const Ident& id, const std::string& col) -> std::optional<std::pair<std::string, std::string>> {
    auto r = db.rows("SELECT max(" + quote_ident(col) + "), typeof(max(" + quote_ident(col) + ")) FROM " +
                     quote_ident(id.table));
    if (r.empty() || !r[0][0]) return std::nullopt;
    return std::make_pair(*r[0][0], r[0][1].value_or(""));
  };
  // SQLite keeps a table's CREATE text, comments included, so the mark lives there; a rename
  // would carry it to the target, so the target is made afresh instead.
  t.create_staging = [&db](const Ident& id, const std::string& ddl) {
    db.exec("CREATE TABLE " + quote_ident(id.table) + " (/* " + STAGING_MARK + " */ " + ddl.substr(1));
  };
  t.is_staging = [&db](const Ident& id) {
    auto r = db.rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND lower(name) = lower(" +
                     quote_literal(id.table) + ")");
    return !r.empty() && r[0][0] && r[0][0]->find(std::string("/* ") + STAGING_MARK + " */") != std::string::npos;
  };
  t.promote = [&db](const Ident& stg, const Ident& tgt, const std::string& ddl) {
    db.exec("CREATE TABLE " + quote_ident(tgt.table) + " " + ddl);
    db.exec("INSERT INTO " + quote_ident(tgt.table) + " SELECT * FROM " + quote_ident(stg.table));
    db.exec("DROP TABLE " + quote_ident(stg.table));
  };
  return t;
}

TargetOps pg_ops(Pg& pg) {
  TargetOps t;
  t.engine = "postgres";
  t.begin = "BEGIN";
  t.exec = [&pg](const std::string& sql) {
    debug("postgres: " + one_line(sql));
    pg.exec(sql);
  };
  t.name = [](const Ident& id) { return quote_ident(id.schema) + "." + quote_ident(id.table); };
  auto where = [](const Ident& id) {
    return "table_schema = " + quote_literal(id.schema) + " AND table_name = " + quote_literal(id.table);
  };
  t.exists = [&pg, where](const Ident& id) {
    auto r = pg.rows("SELECT count(*) FROM information_schema.tables WHERE " + where(id));
    return r.at(0).at(0).value_or("0") != "0";
  };
  t.columns = [&pg, where](const Ident& id) {
    std::vector<std::string> out;
    for (const auto& row : pg.rows("SELECT column_name FROM information_schema.columns WHERE " + where(id) +
                                   " ORDER BY ordinal_position"))
      out.push_back(row.at(0).value_or(""));
    return out;
  };
  t.ddl_type = [](const std::string& ty) { return pg_type_for(ty); };
  t.max_of = [&pg, t](const Ident& id, const std::string& col) -> std::optional<std::pair<std::string, std::string>> {
    auto r = pg.rows("SELECT max(" + quote_ident(col) + ")::text, pg_typeof(max(" + quote_ident(col) +
                     "))::text FROM " + t.name(id));
    if (r.empty() || !r[0][0]) return std::nullopt;
    return std::make_pair(*r[0][0], r[0][1].value_or(""));
  };
  t.create_staging = [&pg, t](const Ident& id, const std::string& ddl) {
    debug("postgres: create staging table " + t.name(id));
    // Straight to the connection: the rollback is no statement of the load's own (no debug line).
    with_rollback([&pg](const std::string& sql) { pg.exec(sql); },
                  [&] {
                    pg.exec("BEGIN; CREATE TABLE " + t.name(id) + " " + ddl + "; COMMENT ON TABLE " + t.name(id) +
                            " IS " + quote_literal(STAGING_MARK) + "; COMMIT");
                  });
  };
  t.is_staging = [&pg](const Ident& id) {
    auto r = pg.rows(
        "SELECT obj_description(c.oid, 'pg_class') FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
        "ON n.oid = c.relnamespace WHERE n.nspname = " +
        quote_literal(id.schema) + " AND c.relname = " + quote_literal(id.table));
    return !r.empty() && r[0][0] && *r[0][0] == STAGING_MARK;
  };
  t.promote = [t](const Ident& stg, const Ident& tgt, const std::string&) {
    t.exec("ALTER TABLE " + t.name(stg) + " RENAME TO " + quote_ident(tgt.table));
    t.exec("COMMENT ON TABLE " + t.name(tgt) + " IS NULL");
  };
  return t;
}

// Rows of `wrapped` (its columns `cols`) into the table `into`, inside the caller's transaction.
long long fill_sqlite(Hub& hub, Sqlite& db, const std::string& wrapped, const std::vector<Col>& cols,
                      const Ident& into) {
  std::vector<ValueKind> kinds;
  std::string sql = export_select(wrapped, cols, kinds);
  std::string list, marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    list += (i ? ", " : "") + quote_ident(cols[i].name);
    marks += i ? ", ?" : "?";
  }
  std::string insert = "INSERT INTO " + quote_ident(into.table) + " (" + list + ") VALUES (" + marks + ")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), insert.c_str(), -1, &st, nullptr) != SQLITE_OK)
    db.fail("could not prepare insert");
  struct StmtGuard {
    sqlite3_stmt* s;
    ~StmtGuard() { sqlite3_finalize(s); }
  } guard{st};
  long long rows = 0;
  duck_stream(hub.raw(), sql, [&](const Cells& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      const auto& c = cells[i];
      if (!c) {
        sqlite3_bind_null(st, idx);
        continue;
      }
      std::string v(*c);
      switch (kinds[i]) {
        case ValueKind::Integer: sqlite3_bind_int64(st, idx, std::stoll(v)); break;
        case ValueKind::Real: sqlite3_bind_double(st, idx, std::strtod(v.c_str(), nullptr)); break;
        case ValueKind::Boolean: sqlite3_bind_int(st, idx, v == "true" ? 1 : 0); break;
        case ValueKind::Blob: {
          std::string bytes;
          for (std::size_t j = 0; j + 1 < v.size(); j += 2)
            bytes += static_cast<char>(std::stoi(v.substr(j, 2), nullptr, 16));
          sqlite3_bind_blob(st, idx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
          break;
        }
        default: sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      }
    }
    if (sqlite3_step(st) != SQLITE_DONE) db.fail("could not insert into " + quote_ident(into.table));
    sqlite3_reset(st);
    ++rows;
  });
  return rows;
}

// Rows of `wrapped` (its columns `cols`) into the table `into` with one COPY.
long long fill_pg(Hub& hub, Pg& pg, const std::string& wrapped, const std::vector<Col>& cols, TargetOps& t,
                  const Ident& into) {
  std::vector<ValueKind> kinds;
  std::string sql = export_select(wrapped, cols, kinds);
  std::string list;
  for (const auto& c : cols) list += (list.empty() ? "" : ", ") + quote_ident(c.name);
  PgResult r(pq().PQexec(pg.handle(), ("COPY " + t.name(into) + " (" + list + ") FROM STDIN").c_str()));
  if (!r || pq().PQresultStatus(r.get()) != PGRES_COPY_IN) pg.fail("could not start copy", r.get());
  long long rows = 0;
  std::string buf;
  auto flush = [&]() {
    if (!buf.empty() && pq().PQputCopyData(pg.handle(), buf.data(), static_cast<int>(buf.size())) != 1)
      pg.fail("could not send rows");
    buf.clear();
  };
  try {
    duck_stream(hub.raw(), sql, [&](const Cells& cells) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) buf += '\t';
        if (!cells[i]) {
          buf += "\\N";
        } else if (kinds[i] == ValueKind::Blob) {
          buf += "\\\\x";
          buf += *cells[i];
        } else {
          copy_escape(buf, *cells[i]);
        }
      }
      buf += '\n';
      ++rows;
      if (buf.size() > (1u << 20)) flush();
    });
    flush();
  } catch (...) {
    pq().PQputCopyEnd(pg.handle(), "aborted");
    while (PGresult* rest = pq().PQgetResult(pg.handle())) pq().PQclear(rest);
    throw;
  }
  if (pq().PQputCopyEnd(pg.handle(), nullptr) != 1) pg.fail("could not finish copy");
  bool failed = false;
  std::string err;
  while (PGresult* res = pq().PQgetResult(pg.handle())) {
    if (pq().PQresultStatus(res) != PGRES_COMMAND_OK) {
      failed = true;
      err = pq().PQresultErrorMessage(res);
    }
    pq().PQclear(res);
  }
  if (failed) {
    check_interrupt();
    throw Failure(one_line(err));
  }
  return rows;
}

}  // namespace sling_standin::detail
