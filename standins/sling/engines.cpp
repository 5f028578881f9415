/*
 * Maps names and column types between SQL dialects and moves rows in and out of DuckDB, SQLite and
 * PostgreSQL. DuckDB's type names are the common form: declared, SQLite and PostgreSQL types are
 * turned into them, and they are turned into PostgreSQL or SQLite column types. duck_stream hands
 * each row to a callback as text cells, the same shape that DuckAppender::row takes. Sqlite and Pg
 * each own a connection and a CancelHook that stops its running statement. Several error paths
 * call check_interrupt before they throw Failure, so that a cancelled statement surfaces as the
 * interrupt and not as a query error.
 */
#include "engines.hpp"

#include <algorithm>
#include <map>

#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace sling_standin {

namespace text = qel::text;

// ---- SQL text --------------------------------------------------------------------------------

Ident parse_ident(const std::string& object_in, bool fold_lower) {
  // Builds the exception and leaves the throw to the caller. The name is decoded first because it
  // may be the very thing that is not valid UTF-8.
  auto bad = [&](const std::string& why) {
    return Failure("invalid object name '" + one_line(text::decode_utf8(object_in)) + "': " + why +
                   " (expected [schema.]table, either part may be double-quoted)");
  };
  if (!text::is_valid_utf8(object_in)) throw bad("not valid UTF-8");
  // The quoted branch below would let a NUL through, and an interface that takes the name as a C
  // string would cut it short there.
  if (object_in.find('\0') != std::string::npos) throw bad("a NUL character");
  const std::string object = text::strip(object_in);
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Each pass reads one part and leaves i at the end or on the character after the part. For
  // "a.b".c the first pass yields a.b, since dots inside quotes are plain text, and the second
  // yields c: schema a.b, table c.
  while (true) {
    std::string part;
    if (i < object.size() && object[i] == '"') {
      bool closed = false;
      for (++i; i < object.size(); ++i) {
        if (object[i] != '"') {
          // A doubled quote stands for one quote character, so "My""T" reads as My"T. A single
          // quote ends the part.
          part += object[i];
        } else if (i + 1 < object.size() && object[i + 1] == '"') {
          part += '"';
          ++i;
        } else {
          closed = true;
          ++i;
          break;
        }
      }
      if (!closed) throw bad("an unclosed quote");
    } else {
      std::size_t start = i;
      for (; i < object.size() && object[i] != '.'; ++i) {
        // Unsigned, because the bytes of non-ASCII characters would be negative where char is
        // signed and would then count as control characters below.
        unsigned char c = static_cast<unsigned char>(object[i]);
        if (c == '"') throw bad("a quote inside an unquoted part");
        if (c <= 0x20 || c == 0x7f) throw bad("white space or a control character outside quotes");
      }
      part = object.substr(start, i - start);
      // Only unquoted parts are folded; a quoted part keeps its case, as in PostgreSQL.
      if (fold_lower) part = text::ascii_lower(part);
    }
    // Rejects an empty name, "a..b" and a quoted part with nothing in it. It also rejects "a.":
    // the dot is skipped, and the next pass starts at the end and reads nothing.
    if (part.empty()) throw bad("an empty part");
    parts.push_back(std::move(part));
    if (i == object.size()) break;
    // An unquoted part stops only at a dot or at the end, so any other character here follows a
    // closing quote.
    if (object[i] != '.') throw bad("text after a closing quote");
    if (parts.size() == 2) throw bad("more than two parts");
    ++i;
  }
  Ident id;
  id.table = parts.back();
  if (parts.size() == 2) id.schema = parts[0];
  return id;
}

std::string duck_type_for_declared(const std::string& declared) {
  // Admits a name, an optional list of one or two numbers and an optional "[]". Since unknown
  // names are passed through at the end, this pattern is what limits the text that can come out.
  static const qel::Regex shape(R"re(^[A-Za-z][A-Za-z0-9_ ]*(\(\s*\d+\s*(,\s*\d+\s*)?\))?(\[\])?$)re");
  std::string s = text::strip(declared);
  if (!shape.contains(s)) throw Failure("invalid column type '" + one_line(s) + "'");
  std::string l = text::ascii_lower(s);
  std::string base = l, args;
  auto paren = l.find('(');
  if (paren != std::string::npos) {
    base = text::strip(l.substr(0, paren));
    // For "decimal(10, 2)" the parentheses are at 7 and 13, so this takes 13 - 7 - 1 = 5
    // characters: "10, 2".
    args = l.substr(paren + 1, l.find(')') - paren - 1);
  }
  // Runs of white space become one space, so that "double   precision" finds its key in the table.
  base = text::join(text::split_ws(base), " ");
  static const std::map<std::string, std::string> NAMES = {
      {"string", "VARCHAR"},
      {"text", "VARCHAR"},
      {"varchar", "VARCHAR"},
      {"char", "VARCHAR"},
      {"character", "VARCHAR"},
      {"character varying", "VARCHAR"},
      {"nvarchar", "VARCHAR"},
      {"nchar", "VARCHAR"},
      {"clob", "VARCHAR"},
      {"integer", "INTEGER"},
      {"int", "INTEGER"},
      {"int4", "INTEGER"},
      {"mediumint", "INTEGER"},
      {"bigint", "BIGINT"},
      {"int8", "BIGINT"},
      {"long", "BIGINT"},
      {"smallint", "SMALLINT"},
      {"int2", "SMALLINT"},
      {"tinyint", "TINYINT"},
      {"int1", "TINYINT"},
      {"hugeint", "HUGEINT"},
      {"float", "DOUBLE"},
      {"double", "DOUBLE"},
      {"real", "DOUBLE"},
      {"float8", "DOUBLE"},
      {"double precision", "DOUBLE"},
      {"float64", "DOUBLE"},
      {"float4", "FLOAT"},
      {"float32", "FLOAT"},
      {"bool", "BOOLEAN"},
      {"boolean", "BOOLEAN"},
      {"date", "DATE"},
      {"datetime", "TIMESTAMP"},
      {"timestamp", "TIMESTAMP"},
      {"timestamp without time zone", "TIMESTAMP"},
      {"timestampntz", "TIMESTAMP"},
      {"timestamp_ntz", "TIMESTAMP"},
      {"datetime2", "TIMESTAMP"},
      {"timestampz", "TIMESTAMPTZ"},
      {"timestamptz", "TIMESTAMPTZ"},
      {"timestamp with time zone", "TIMESTAMPTZ"},
      {"timestamp_tz", "TIMESTAMPTZ"},
      {"datetimeoffset", "TIMESTAMPTZ"},
      {"time", "TIME"},
      {"json", "JSON"},
      {"jsonb", "JSON"},
      {"variant", "JSON"},
      {"binary", "BLOB"},
      {"bytes", "BLOB"},
      {"blob", "BLOB"},
      {"bytea", "BLOB"},
      {"varbinary", "BLOB"},
      {"uuid", "UUID"},
  };
  // One argument means scale 0, so "number(5)" gives DECIMAL(5,0). Precision is clamped first
  // because it is the upper limit for the scale: "number(50,10)" gives DECIMAL(38,10).
  if (base == "decimal" || base == "numeric" || base == "number") {
    if (args.empty()) return "DECIMAL(38,9)";
    auto nums = text::split(args, ",");
    int p = std::stoi(text::strip(nums[0]));
    int sc = nums.size() > 1 ? std::stoi(text::strip(nums[1])) : 0;
    p = std::clamp(p, 1, 38);
    sc = std::clamp(sc, 0, p);
    return "DECIMAL(" + std::to_string(p) + "," + std::to_string(sc) + ")";
  }
  // List types skip the table. The base of "varchar(10)[]" is "varchar", and a lookup would return
  // VARCHAR and lose the list.
  if (!text::ends_with(l, "[]")) {
    auto it = NAMES.find(base);
    if (it != NAMES.end()) return it->second;
  }
  // A name that is not in the table is passed on in upper case, including any arguments, for
  // example "interval" as INTERVAL.
  return text::ascii_upper(s);
}

namespace {

std::string upper_type(const std::string& t) { return text::ascii_upper(text::strip(t)); }

// "DECIMAL(18,3)" -> {18, 3}
std::pair<int, int> decimal_args(const std::string& t) {
  // Without parentheses the result is DuckDB's own default, (18,3). A single argument gives scale
  // 0. std::stoi skips leading spaces but throws when there is no number, so a caller with
  // free-form text must catch that.
  auto open = t.find('('), comma = t.find(','), close = t.find(')');
  if (open == std::string::npos || close == std::string::npos) return {18, 3};
  if (comma == std::string::npos || comma > close) return {std::stoi(t.substr(open + 1, close - open - 1)), 0};
  return {std::stoi(t.substr(open + 1, comma - open - 1)), std::stoi(t.substr(comma + 1, close - comma - 1))};
}

}  // namespace

std::string pg_type_for(const std::string& duck_type) {
  std::string t = upper_type(duck_type);
  if (text::starts_with(t, "DECIMAL")) {
    auto [p, s] = decimal_args(t);
    return "numeric(" + std::to_string(p) + "," + std::to_string(s) + ")";
  }
  // PostgreSQL has neither one-byte nor unsigned integers, so these go to a type that holds their
  // whole range. UBIGINT reaches 18446744073709551615, which has 20 digits, hence numeric(20,0).
  static const std::map<std::string, std::string> M = {
      {"BOOLEAN", "boolean"},
      {"TINYINT", "smallint"},
      {"SMALLINT", "smallint"},
      {"INTEGER", "integer"},
      {"BIGINT", "bigint"},
      {"HUGEINT", "numeric(38,0)"},
      {"UTINYINT", "smallint"},
      {"USMALLINT", "integer"},
      {"UINTEGER", "bigint"},
      {"UBIGINT", "numeric(20,0)"},
      {"UHUGEINT", "numeric(39,0)"},
      {"FLOAT", "real"},
      {"DOUBLE", "double precision"},
      {"VARCHAR", "text"},
      {"DATE", "date"},
      {"TIME", "time"},
      {"TIMESTAMP", "timestamp"},
      {"TIMESTAMP_S", "timestamp"},
      {"TIMESTAMP_MS", "timestamp"},
      {"TIMESTAMP_NS", "timestamp"},
      {"TIMESTAMP WITH TIME ZONE", "timestamptz"},
      {"TIME WITH TIME ZONE", "timetz"},
      {"INTERVAL", "interval"},
      {"BLOB", "bytea"},
      {"UUID", "uuid"},
      {"JSON", "jsonb"},
  };
  auto it = M.find(t);
  // Types without an entry, such as lists and structs, are stored as text.
  return it == M.end() ? "text" : it->second;
}

std::string sqlite_type_for(const std::string& duck_type) {
  std::string t = upper_type(duck_type);
  if (text::starts_with(t, "DECIMAL")) {
    auto [p, s] = decimal_args(t);
    return "decimal(" + std::to_string(p) + "," + std::to_string(s) + ")";
  }
  // SQLite keeps the declared type name as written, so duck_type_for_sqlite can read these names
  // back. The trip may widen a type: INTEGER is declared as "integer" and comes back as BIGINT.
  static const std::map<std::string, std::string> M = {
      {"BOOLEAN", "boolean"},
      {"TINYINT", "tinyint"},
      {"SMALLINT", "smallint"},
      {"INTEGER", "integer"},
      {"BIGINT", "bigint"},
      {"HUGEINT", "numeric(38,0)"},
      {"UTINYINT", "smallint"},
      {"USMALLINT", "integer"},
      {"UINTEGER", "bigint"},
      {"UBIGINT", "numeric(20,0)"},
      {"FLOAT", "real"},
      {"DOUBLE", "double"},
      {"VARCHAR", "text"},
      {"DATE", "date"},
      {"TIME", "time"},
      {"TIMESTAMP", "timestamp"},
      {"TIMESTAMP_S", "timestamp"},
      {"TIMESTAMP_MS", "timestamp"},
      {"TIMESTAMP_NS", "timestamp"},
      {"TIMESTAMP WITH TIME ZONE", "timestamptz"},
      {"BLOB", "blob"},
      {"UUID", "uuid"},
      {"JSON", "json"},
  };
  auto it = M.find(t);
  return it == M.end() ? "text" : it->second;
}

// Returns nothing for an empty or unrecognised declaration, which leaves the choice of type to the
// caller. The order of the tests matters, because some of them match any name that contains a
// given word.
std::optional<std::string> duck_type_for_sqlite(const std::string& decl_in) {
  std::string d = text::ascii_lower(text::strip(decl_in));
  if (d.empty()) return std::nullopt;
  std::string base = text::strip(d.substr(0, d.find('(')));
  if (text::starts_with(base, "bool")) return "BOOLEAN";
  if (base == "tinyint") return "TINYINT";
  if (base == "smallint") return "SMALLINT";
  // Must follow the tinyint and smallint tests, which it would otherwise swallow. BIGINT is used
  // because SQLite integers can take 64 bits whatever width was declared.
  if (base.find("int") != std::string::npos) return "BIGINT";
  if (base == "decimal" || base == "numeric") {
    // Without arguments decimal_args would answer (18,3) and values would be held to three
    // decimals, so a bare decimal becomes DOUBLE.
    if (d.find('(') == std::string::npos) return "DOUBLE";
    try {
      auto [p, s] = decimal_args(d);
      // Only a precision and scale that DuckDB accepts are kept; decimal(50,2) falls through to
      // DOUBLE.
      if (p >= 1 && p <= 38 && s >= 0 && s <= p) return "DECIMAL(" + std::to_string(p) + "," + std::to_string(s) + ")";
    } catch (const std::exception&) {
      // unreadable arguments: the DOUBLE below
    }
    return "DOUBLE";
  }
  if (base == "real" || base == "double" || base == "float" || base == "double precision") return "DOUBLE";
  if (base == "date") return "DATE";
  if (base == "datetime" || base == "timestamp") return "TIMESTAMP";
  if (base == "timestamptz" || base == "timestamp with time zone") return "TIMESTAMPTZ";
  if (base == "time") return "TIME";
  if (base == "blob") return "BLOB";
  if (base == "uuid") return "UUID";
  if (base == "json") return "JSON";
  if (base.find("char") != std::string::npos || base.find("clob") != std::string::npos ||
      base.find("text") != std::string::npos)
    return "VARCHAR";
  return std::nullopt;
}

std::string duck_type_for_pg(Oid oid, int typmod) {
  switch (oid) {
    case 16: return "BOOLEAN";
    case 20: return "BIGINT";
    case 21: return "SMALLINT";
    case 23: return "INTEGER";
    case 26: return "BIGINT";
    case 700: return "FLOAT";
    case 701: return "DOUBLE";
    case 1700: {
      // PostgreSQL packs precision and scale into the modifier as (precision << 16 | scale) + 4,
      // and uses -1 when none was declared. For numeric(10,2) it is 655366: less 4, the high half
      // is 10 and the low half is 2. A precision over 38, or a scale above the precision, becomes
      // DOUBLE.
      if (typmod >= 4) {
        int p = ((typmod - 4) >> 16) & 0xffff, s = (typmod - 4) & 0xffff;
        if (p >= 1 && p <= 38 && s <= p) return "DECIMAL(" + std::to_string(p) + "," + std::to_string(s) + ")";
      }
      return "DOUBLE";
    }
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case 17: return "BLOB";
    case 2950: return "UUID";
    case 114:
    case 3802: return "JSON";
    // Types without a case of their own, such as enums and arrays, are carried as text.
    default: return "VARCHAR";
  }
}

ValueKind value_kind(const std::string& duck_type) {
  std::string t = upper_type(duck_type);
  if (t == "BOOLEAN") return ValueKind::Boolean;
  if (t == "TINYINT" || t == "SMALLINT" || t == "INTEGER" || t == "BIGINT" || t == "UTINYINT" || t == "USMALLINT" ||
      t == "UINTEGER")
    return ValueKind::Integer;
  // These can exceed a signed 64-bit integer, so they are kept apart from Integer; UINTEGER still
  // fits and is listed above.
  if (t == "HUGEINT" || t == "UBIGINT" || t == "UHUGEINT") return ValueKind::BigInteger;
  if (t == "FLOAT" || t == "DOUBLE") return ValueKind::Real;
  if (t == "BLOB") return ValueKind::Blob;
  // Everything else is Text, including DECIMAL, dates and times.
  return ValueKind::Text;
}

// Either form yields a VARCHAR, which duck_stream depends on when it reads column data as strings.
// The name must already be quoted.
std::string export_expr(const std::string& quoted, ValueKind kind) {
  if (kind == ValueKind::Blob) return "hex(" + quoted + ")";
  return "CAST(" + quoted + " AS VARCHAR)";
}

// ---- DuckDB streaming ----------------------------------------------------------------------

void duck_stream(duckdb_connection con, const std::string& sql, const std::function<void(const Cells&)>& row) {
  // Each column of the query must be VARCHAR, because the vectors below are read as
  // duckdb_string_t without a type check; export_expr produces such columns. The cells passed to
  // the callback point into the current chunk and are reused for the next row, so a callback that
  // keeps a value must copy it.
  duckdb_prepared_statement ps = nullptr;
  if (duckdb_prepare(con, sql.c_str(), &ps) == DuckDBError) {
    // The message belongs to the statement, so it is copied before the statement is destroyed.
    std::string err = duckdb_prepare_error(ps) ? duckdb_prepare_error(ps) : "could not prepare the query";
    duckdb_destroy_prepare(&ps);
    check_interrupt();
    throw Failure(one_line(err));
  }
  // A streaming result is produced chunk by chunk as it is fetched, so a large table is not held
  // in memory as a whole.
  duckdb_pending_result pending = nullptr;
  if (duckdb_pending_prepared_streaming(ps, &pending) == DuckDBError) {
    std::string err =
        pending && duckdb_pending_error(pending) ? duckdb_pending_error(pending) : "could not run the query";
    duckdb_destroy_pending(&pending);
    duckdb_destroy_prepare(&ps);
    check_interrupt();
    throw Failure(one_line(err));
  }
  duckdb_result res{};
  duckdb_state st = duckdb_execute_pending(pending, &res);
  duckdb_destroy_pending(&pending);
  duckdb_destroy_prepare(&ps);
  // A stream left before its end (the target failed, an interrupt) is stopped and read out here.
  // Its scan's tasks keep running on DuckDB's threads otherwise, and may still touch the
  // connection after it is closed: the process then hangs or corrupts its heap as it ends.
  struct ResultGuard {
    duckdb_connection con;
    duckdb_result* r;
    // Set once the stream has ended or never started. A throw from the callback or from
    // check_interrupt leaves it false, and the destructor then interrupts the query and drains the
    // remaining chunks.
    bool done = false;
    ~ResultGuard() {
      if (!done) {
        duckdb_interrupt(con);
        while (duckdb_data_chunk c = duckdb_fetch_chunk(*r)) duckdb_destroy_data_chunk(&c);
      }
      duckdb_destroy_result(r);
    }
  } guard{con, &res};
  if (st == DuckDBError) {
    guard.done = true;  // nothing runs
    check_interrupt();
    const char* e = duckdb_result_error(&res);
    throw Failure(one_line(e ? e : "the query failed"));
  }
  idx_t ncols = duckdb_column_count(&res);
  Cells cells(ncols);
  while (true) {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(res);
    if (!chunk) break;
    // Declared after the result's guard, so when a throw unwinds the loop the chunk is freed
    // before the result is drained and destroyed.
    struct ChunkGuard {
      duckdb_data_chunk c;
      ~ChunkGuard() { duckdb_destroy_data_chunk(&c); }
    } cg{chunk};
    idx_t n = duckdb_data_chunk_get_size(chunk);
    if (n == 0) break;
    std::vector<duckdb_string_t*> data(ncols);
    std::vector<uint64_t*> valid(ncols);
    for (idx_t c = 0; c < ncols; ++c) {
      duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
      data[c] = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v));
      valid[c] = duckdb_vector_get_validity(v);
    }
    for (idx_t r = 0; r < n; ++r) {
      for (idx_t c = 0; c < ncols; ++c) {
        // A null mask means that the column has no NULLs in this chunk.
        if (valid[c] && !duckdb_validity_row_is_valid(valid[c], r)) {
          cells[c].reset();
        } else {
          // Points at the element in the vector and does not copy it: DuckDB stores short strings
          // inside the duckdb_string_t itself, so a view into a local copy would dangle.
          duckdb_string_t* s = &data[c][r];
          cells[c] = std::string_view(duckdb_string_t_data(s), duckdb_string_t_length(*s));
        }
      }
      row(cells);
    }
    // Checked once per chunk, not per row, so the callback may still see the rest of a chunk after
    // an interrupt arrives.
    check_interrupt();
  }
  guard.done = true;
  check_interrupt();
  // A fetch returns no chunk both at the end of the data and on an error in mid-stream. Only the
  // result's error text tells a complete read from a broken one.
  const char* e = duckdb_result_error(&res);
  if (e && *e) throw Failure(one_line(e));
}

DuckAppender::DuckAppender(duckdb_connection con, const std::string& catalog, const std::string& schema,
                           const std::string& table) {
  if (duckdb_appender_create_ext(con, catalog.c_str(), schema.c_str(), table.c_str(), &app_) == DuckDBError) {
    // The destructor does not run when a constructor throws, so the appender is destroyed here,
    // after its message has been copied.
    std::string err = app_ && duckdb_appender_error(app_) ? duckdb_appender_error(app_) : "could not append";
    duckdb_appender_destroy(&app_);
    throw Failure(one_line(err));
  }
}

DuckAppender::~DuckAppender() {
  if (app_) duckdb_appender_destroy(&app_);
}

// The interrupt is tested first, so an append that failed because of a cancel is not reported as a
// bad row.
void DuckAppender::check(duckdb_state st) {
  if (st == DuckDBError) {
    check_interrupt();
    const char* e = duckdb_appender_error(app_);
    throw Failure(one_line(e ? e : "could not append a row"));
  }
}

// Cells go in by position as text or NULL, and their number must match the table's columns or
// ending the row fails.
void DuckAppender::row(const Cells& cells) {
  for (const auto& c : cells) {
    if (c)
      check(duckdb_append_varchar_length(app_, c->data(), c->size()));
    else
      check(duckdb_append_null(app_));
  }
  check(duckdb_appender_end_row(app_));
}

// Closing flushes the buffered rows, so errors in rows accepted earlier can first show here. The
// destructor reports nothing; a caller must call this to know that the data was written. The
// handle itself is still freed by the destructor.
void DuckAppender::close() {
  if (app_) {
    duckdb_state st = duckdb_appender_close(app_);
    check(st);
  }
}

// ---- SQLite ----------------------------------------------------------------------------------

Sqlite::Sqlite(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. It carries the message and must be
    // closed; it is null only when memory ran out.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw Failure(std::vector<std::string>{"execution failed", "could not open sqlite database " + path + ": " + msg});
  }
  // Waits up to 60 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db_, 60000);
  sqlite3* db = db_;
  hook_ = std::make_unique<CancelHook>([db]() { sqlite3_interrupt(db); });
}

Sqlite::~Sqlite() {
  // The hook goes first: its destructor waits for a running cancel_all, so sqlite3_interrupt
  // cannot reach a closed connection.
  hook_.reset();
  if (db_) sqlite3_close_v2(db_);
}

void Sqlite::fail(const std::string& what) const { throw Failure(one_line(what + ": " + sqlite3_errmsg(db_))); }

void Sqlite::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before it is freed; sqlite3_free accepts a null pointer.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    check_interrupt();
    throw Failure(one_line(msg));
  }
}

std::vector<std::vector<std::optional<std::string>>> Sqlite::rows(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  // Only the first statement in the text is compiled and run.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail("could not prepare query");
  std::vector<std::vector<std::optional<std::string>>> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    int n = sqlite3_column_count(st);
    std::vector<std::optional<std::string>> row;
    for (int i = 0; i < n; ++i) {
      // The type is asked for before the text, because sqlite3_column_text may convert the value
      // and the type is undefined after that.
      if (sqlite3_column_type(st, i) == SQLITE_NULL)
        row.emplace_back();
      else
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    // Copied before sqlite3_finalize, which can change the connection's current message.
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    throw Failure(one_line(msg));
  }
  sqlite3_finalize(st);
  return out;
}

// ---- PostgreSQL ------------------------------------------------------------------------------

Pg::Pg(const Conn& conn) {
  // These arrays borrow the strings in conn.pg_params, and libpq finds their end by the null entry
  // added after the loop.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : conn.pg_params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 keeps libpq from expanding a dbname value as a connection string of its own.
  pg_ = pq().PQconnectdbParams(keys.data(), values.data(), 0);
  if (!pg_ || pq().PQstatus(pg_) != CONNECTION_OK) {
    // A failed connection still has an object that holds the message and must be finished. The
    // text is masked because it may repeat connection details.
    std::string msg = pg_ ? pq().PQerrorMessage(pg_) : "out of memory";
    if (pg_) pq().PQfinish(pg_);
    pg_ = nullptr;
    throw Failure(std::vector<std::string>{
        "execution failed", "could not connect to postgres (" + conn.name + "): " + mask_secrets(one_line(msg))});
  }
  // The server's notices ("schema ... already exists, skipping") are no lines of the tool's log.
  pq().PQsetNoticeProcessor(
      pg_, [](void*, const char* message) { debug("postgres: " + one_line(message ? message : "")); }, nullptr);
  // A PGcancel is separate from the connection, so another thread can use it while this one waits
  // in a query. It may be null, which the hook tests for.
  cancel_ = pq().PQgetCancel(pg_);
  PGcancel* cancel = cancel_;
  hook_ = std::make_unique<CancelHook>([cancel]() {
    char buf[256];
    if (cancel) pq().PQcancel(cancel, buf, sizeof buf);
  });
  // Fixes how the server writes values as text, so that times, intervals and bytea read the same
  // whatever the server's defaults are. The float setting gives enough digits to restore the exact
  // value.
  exec(
      "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; SET bytea_output = 'hex'; "
      "SET IntervalStyle = 'postgres'; SET extra_float_digits = 3");
  if (!conn.pg_role.empty()) exec("SET ROLE " + quote_ident(conn.pg_role));
}

Pg::~Pg() {
  // The hook is removed before the cancel object it uses is freed, and waits out a cancel already
  // in progress.
  hook_.reset();
  if (cancel_) pq().PQfreeCancel(cancel_);
  if (pg_) pq().PQfinish(pg_);
}

void Pg::fail(const std::string& what, const PGresult* r) const {
  // Copied at once, because the text belongs to the result or the connection. Without a result,
  // only the connection can say what went wrong.
  std::string msg = r ? pq().PQresultErrorMessage(r) : pq().PQerrorMessage(pg_);
  check_interrupt();
  throw Failure(one_line(what.empty() ? msg : what + ": " + msg));
}

// With several statements in one text, PQexec returns the result of the last one run and stops at
// the first error. The COPY states count as success: the caller must then carry the copy through
// before it sends another command.
PgResult Pg::exec(const std::string& sql) {
  PgResult r(pq().PQexec(pg_, sql.c_str()));
  if (!r) fail("");
  auto st = pq().PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY && st != PGRES_COPY_IN &&
      st != PGRES_COPY_OUT)
    fail("", r.get());
  return r;
}

std::vector<std::vector<std::optional<std::string>>> Pg::rows(const std::string& sql) {
  PgResult r = exec(sql);
  std::vector<std::vector<std::optional<std::string>>> out;
  int n = pq().PQntuples(r.get()), m = pq().PQnfields(r.get());
  for (int i = 0; i < n; ++i) {
    std::vector<std::optional<std::string>> row;
    for (int j = 0; j < m; ++j) {
      // PQgetvalue returns an empty string for NULL, so only this test keeps NULL and empty text
      // apart.
      if (pq().PQgetisnull(r.get(), i, j))
        row.emplace_back();
      else
        row.emplace_back(pq().PQgetvalue(r.get(), i, j));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace sling_standin
