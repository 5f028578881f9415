/*
 * Feeds the rows of a PostgreSQL or SQLite query into DuckDB through the table function
 * qel_source, whose columns c0, c1 and so on are all VARCHAR. A factory starts or prepares the
 * query and registers the source on the hub connection; running typed_select() there makes DuckDB
 * call bind, init and then scan, which takes one chunk at a time from fill(). The casts in that
 * SELECT restore types and names. The registration holds a bare pointer, so the source has to
 * outlive every query on qel_source. An exception met while scanning is kept in the source's error
 * field.
 */
#include "source.hpp"

#include <charconv>
#include <optional>
#include <set>

#include "qel/core/text.hpp"

namespace sling_standin {

namespace text = qel::text;

namespace {

// Text cells into the VARCHAR vectors of one output chunk.
class ChunkWriter {
 public:
  // The vectors belong to the output chunk, so a writer serves a single fill() call and is built
  // anew for the next chunk.
  ChunkWriter(duckdb_data_chunk out, std::size_t width) : vecs_(width), validity_(width, nullptr) {
    for (std::size_t i = 0; i < width; ++i) vecs_[i] = duckdb_data_chunk_get_vector(out, i);
  }
  // DuckDB copies the bytes, so the caller may reuse its buffer for the next cell.
  void put(std::size_t row, std::size_t col, const char* p, std::size_t len) {
    duckdb_vector_assign_string_element_len(vecs_[col], row, p, len);
  }
  void null(std::size_t row, std::size_t col) {
    // A vector has no validity mask until one is asked for, and without it every row counts as
    // valid. The mask is therefore made at the column's first null and its pointer kept for later
    // ones.
    if (!validity_[col]) {
      duckdb_vector_ensure_validity_writable(vecs_[col]);
      validity_[col] = duckdb_vector_get_validity(vecs_[col]);
    }
    duckdb_validity_set_row_invalid(validity_[col], row);
  }

 private:
  std::vector<duckdb_vector> vecs_;
  std::vector<uint64_t*> validity_;
};

void bind_source(duckdb_bind_info info) {
  auto* src = static_cast<RowSource*>(duckdb_bind_get_extra_info(info));
  duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  // A query without columns still gets c0, which fill() sets to NULL and typed_select() leaves
  // unread.
  std::size_t n = std::max<std::size_t>(1, src->width());  // a relation has at least one column
  for (std::size_t i = 0; i < n; ++i) duckdb_bind_add_result_column(info, ("c" + std::to_string(i)).c_str(), varchar);
  duckdb_destroy_logical_type(&varchar);
}

// One thread, because fill() advances a single cursor that parallel scans could not share.
void init_source(duckdb_init_info info) { duckdb_init_set_max_threads(info, 1); }

void scan_source(duckdb_function_info info, duckdb_data_chunk out) {
  auto* src = static_cast<RowSource*>(duckdb_function_get_extra_info(info));
  try {
    // A chunk of size 0 tells DuckDB that the scan is over.
    duckdb_data_chunk_set_size(out, src->fill(out, duckdb_vector_size()));
  } catch (const std::exception& e) {
    // No exception may pass through DuckDB's C frames. DuckDB gets the message alone, while the
    // original is stored so that it can be rethrown with its type.
    src->error = std::current_exception();
    duckdb_function_set_error(info, e.what());
  } catch (...) {  // an interrupt
    src->error = std::current_exception();
    duckdb_function_set_error(info, "interrupted");
  }
}

// Names made unique without regard to case (DuckDB's rule), empty ones called "col".
std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string n = name.empty() ? "col" : name;
    std::string candidate = n;
    // The suffix is tried until the lowercased name is free: "a", "A", "a_1" become "a", "A_1",
    // "a_1_1".
    for (int i = 1; seen.count(text::ascii_lower(candidate)); ++i) candidate = n + "_" + std::to_string(i);
    seen.insert(text::ascii_lower(candidate));
    out.push_back(candidate);
  }
  return out;
}

std::string cast_expr(std::size_t i, const std::string& type) {
  std::string raw = "c" + std::to_string(i);
  // Without a known type the text column passes through as it is; column 2 with BIGINT gives
  // CAST(c2 AS BIGINT).
  if (type.empty() || type == "VARCHAR") return raw;
  return "CAST(" + raw + " AS " + type + ")";
}

// ---- PostgreSQL ----------------------------------------------------------------------------

class PgSource : public RowSource {
 public:
  PgSource(Pg& pg, const std::string& sql) : pg_(pg) {
    if (!pq().PQsendQuery(pg.handle(), sql.c_str())) pg.fail("could not run query");
    // Has to come right after the send and before the first PQgetResult; otherwise libpq would
    // hold the whole result in memory.
    pq().PQsetSingleRowMode(pg.handle());
    // The first result with rows (or with none, but columns) describes the stream; statements
    // before it that return no rows are passed over.
    while (PGresult* raw = pq().PQgetResult(pg.handle())) {
      PgResult res(raw);
      auto st = pq().PQresultStatus(res.get());
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
        describe(res.get());
        // In single-row mode the result that describes the columns already carries the first row,
        // so it is held in pending_ for fill(). PGRES_TUPLES_OK here means no rows at all.
        if (st == PGRES_SINGLE_TUPLE)
          pending_ = std::move(res);
        else
          finish();
        return;
      }
      if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) fail_with(pq().PQresultErrorMessage(res.get()));
    }
    // No statement returned columns: the width stays 0 and fill() delivers nothing.
    done_ = true;
  }

  ~PgSource() override {
    // Once done_ is set outside finish() and fail_with(), or they have returned or thrown, the
    // results have been read to the end and the connection can take another query.
    if (done_) return;
    // Cut short (a failed target, an interrupt): stop the server rather than read the rest.
    if (PGcancel* c = pq().PQgetCancel(pg_.handle())) {
      char buf[256];
      // The cancel is only a request. The results still have to be read until null, or the
      // connection would refuse its next query.
      pq().PQcancel(c, buf, sizeof buf);
      pq().PQfreeCancel(c);
    }
    while (PGresult* r = pq().PQgetResult(pg_.handle())) pq().PQclear(r);
  }

  std::size_t fill(duckdb_data_chunk out, std::size_t max) override {
    check_interrupt();
    if (done_) return 0;
    ChunkWriter w(out, std::max<std::size_t>(1, width()));
    std::size_t n = 0;
    while (n < max) {
      // The row held back by the constructor goes first; after that each turn reads one from the
      // connection.
      PgResult res = pending_ ? std::move(pending_) : PgResult(pq().PQgetResult(pg_.handle()));
      if (!res) {
        done_ = true;
        break;
      }
      auto st = pq().PQresultStatus(res.get());
      if (st == PGRES_SINGLE_TUPLE) {
        // A row without columns still counts as a row, so its placeholder c0 is set to NULL.
        if (width() == 0) w.null(n, 0);
        for (std::size_t i = 0; i < width(); ++i) {
          int f = static_cast<int>(i);
          if (pq().PQgetisnull(res.get(), 0, f))
            w.null(n, i);
          else
            w.put(n, i, pq().PQgetvalue(res.get(), 0, f), static_cast<std::size_t>(pq().PQgetlength(res.get(), 0, f)));
        }
        ++n;
      } else if (st == PGRES_TUPLES_OK) {
        // In single-row mode an empty PGRES_TUPLES_OK follows the last row. finish() may still
        // throw, and then the rows gathered in this chunk are not delivered.
        finish();
        break;
      } else {
        fail_with(pq().PQresultErrorMessage(res.get()));
      }
    }
    return n;
  }

 private:
  void describe(const PGresult* res) {
    int n = pq().PQnfields(res);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.emplace_back(pq().PQfname(res, i));
      Oid oid = pq().PQftype(res, i);
      // The text \x4142 loses its first two characters through substr(…, 3), and unhex turns 4142
      // into two bytes. This relies on the server's hex output format.
      std::string expr = oid == 17 ? "unhex(substr(c" + std::to_string(i) + ", 3))"  // bytea as \x...
                                   : cast_expr(static_cast<std::size_t>(i), duck_type_for_pg(oid, pq().PQfmod(res, i)));
      exprs_.push_back(expr);
    }
    names_ = unique_names(names);
  }

  // The stream's rows are done: later results are read, and a failure among them fails the run.
  void finish() {
    done_ = true;
    std::string error;
    while (PGresult* raw = pq().PQgetResult(pg_.handle())) {
      PgResult res(raw);
      auto st = pq().PQresultStatus(res.get());
      // Reading goes on after an error so that the connection ends up free; the last error met is
      // the one reported.
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) error = pq().PQresultErrorMessage(res.get());
    }
    if (!error.empty()) {
      check_interrupt();
      throw Failure(one_line(error));
    }
  }

  [[noreturn]] void fail_with(std::string message) {
    while (PGresult* r = pq().PQgetResult(pg_.handle())) pq().PQclear(r);
    // The results are drained before the throw because a throw from the constructor never reaches
    // the destructor. Setting done_ keeps the destructor from cancelling when fill() was the
    // caller.
    done_ = true;
    check_interrupt();
    throw Failure(one_line(message));
  }

  Pg& pg_;
  PgResult pending_;
  bool done_ = false;
};

// ---- SQLite --------------------------------------------------------------------------------

class SqliteSource : public RowSource {
 public:
  SqliteSource(Sqlite& db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) db.fail("could not run query");
    // SQL holding only blanks or comments prepares to a null statement, which gives width 0 and no
    // rows.
    int n = st_ ? sqlite3_column_count(st_) : 0;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st_, i);
      names.emplace_back(name ? name : "");
      const char* decl = sqlite3_column_decltype(st_, i);
      declared.push_back(duck_type_for_sqlite(decl ? decl : "").value_or(""));
    }
    names_ = unique_names(names);
    seen.assign(static_cast<std::size_t>(n), 0);
  }
  ~SqliteSource() override { sqlite3_finalize(st_); }

  std::size_t fill(duckdb_data_chunk out, std::size_t max) override {
    check_interrupt();
    if (done_ || !st_) return 0;
    ChunkWriter w(out, std::max<std::size_t>(1, width()));
    std::size_t n = 0;
    // Room for the longest 64-bit integer and the longest shortest-form double. to_chars writes no
    // terminator, so the length is taken from the returned pointer.
    char num[64];
    while (n < max) {
      int rc = sqlite3_step(st_);
      if (rc == SQLITE_DONE) {
        done_ = true;
        break;
      }
      if (rc != SQLITE_ROW) {
        done_ = true;
        check_interrupt();
        db_.fail("could not read from source");
      }
      if (width() == 0) w.null(n, 0);
      for (std::size_t i = 0; i < width(); ++i) {
        int c = static_cast<int>(i);
        int type = sqlite3_column_type(st_, c);
        // Read before any accessor can convert the value. With INTEGER as 1 and NULL as 5, a
        // column of integers and nulls collects 2 | 32 = 34.
        seen[i] |= 1 << type;
        switch (type) {
          case SQLITE_NULL: w.null(n, i); break;
          case SQLITE_INTEGER: {
            auto r = std::to_chars(num, num + sizeof num, static_cast<long long>(sqlite3_column_int64(st_, c)));
            w.put(n, i, num, static_cast<std::size_t>(r.ptr - num));
            break;
          }
          case SQLITE_FLOAT: {
            auto r = std::to_chars(num, num + sizeof num, sqlite3_column_double(st_, c));
            w.put(n, i, num, static_cast<std::size_t>(r.ptr - num));
            break;
          }
          case SQLITE_BLOB: {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st_, c));
            int len = sqlite3_column_bytes(st_, c);
            // Raw bytes need not be valid UTF-8, which VARCHAR requires, so a blob travels as hex:
            // byte 0x4F becomes "4F". set_types() adds the unhex where the column is to be a BLOB.
            static const char* HEX = "0123456789ABCDEF";
            hex_.clear();
            for (int j = 0; j < len; ++j) {
              hex_ += HEX[p[j] >> 4];
              hex_ += HEX[p[j] & 15];
            }
            w.put(n, i, hex_.data(), hex_.size());
            break;
          }
          default: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
            w.put(n, i, t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, c)));
          }
        }
      }
      ++n;
    }
    return n;
  }

  // Back to the first row, for the second run of the statement.
  void restart() {
    sqlite3_reset(st_);
    done_ = false;
  }

  // Replaces the select expressions; both vectors need an entry for each column.
  void set_types(const std::vector<std::string>& types, const std::vector<bool>& hex_blob) {
    exprs_.clear();
    for (std::size_t i = 0; i < width(); ++i)
      exprs_.push_back(hex_blob[i] ? "unhex(c" + std::to_string(i) + ")" : cast_expr(i, types[i]));
  }

  std::vector<std::string> declared;  // DuckDB types of the declared column types ("" when none)
  std::vector<int> seen;              // storage classes met per column (bit 1 << class)

 private:
  Sqlite& db_;
  sqlite3_stmt* st_ = nullptr;
  bool done_ = false;
  std::string hex_;
};

// The single row of BIGINT counts that `sql` answers on `con`.
std::vector<long long> count_row(duckdb_connection con, const std::string& sql) {
  duckdb_result res{};
  // Frees the result on every way out, including a failed query, whose result owns the error text.
  struct Guard {
    duckdb_result* r;
    ~Guard() { duckdb_destroy_result(r); }
  } guard{&res};
  if (duckdb_query(con, sql.c_str(), &res) == DuckDBError) {
    const char* e = duckdb_result_error(&res);
    throw Failure(one_line(e ? e : "the query failed"));
  }
  std::vector<long long> out;
  duckdb_data_chunk chunk = duckdb_fetch_chunk(res);
  if (!chunk) return out;
  idx_t cols = duckdb_data_chunk_get_column_count(chunk);
  // Reads row 0 of the first chunk as 64-bit integers without a null check, so the query may
  // select nothing but counts.
  for (idx_t c = 0; c < cols; ++c)
    out.push_back(static_cast<const int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, c)))[0]);
  duckdb_destroy_data_chunk(&chunk);
  return out;
}

}  // namespace

std::string RowSource::typed_select() const {
  if (names_.empty()) return "SELECT NULL AS qel_empty FROM qel_source()";
  std::string sel;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i) sel += ", ";
    // A column without an expression is selected as its raw text cell.
    sel += (i < exprs_.size() ? exprs_[i] : "c" + std::to_string(i)) + " AS " + quote_ident(names_[i]);
  }
  return "SELECT " + sel + " FROM qel_source()";
}

namespace {

void register_source(duckdb_connection con, RowSource* src) {
  duckdb_table_function tf = duckdb_create_table_function();
  duckdb_table_function_set_name(tf, "qel_source");
  // The null argument is the delete callback: DuckDB never frees the source, which stays with the
  // factory's unique_ptr.
  duckdb_table_function_set_extra_info(tf, src, nullptr);
  duckdb_table_function_set_bind(tf, bind_source);
  duckdb_table_function_set_init(tf, init_source);
  duckdb_table_function_set_function(tf, scan_source);
  duckdb_state st = duckdb_register_table_function(con, tf);
  duckdb_destroy_table_function(&tf);
  if (st == DuckDBError) throw Failure("could not register the source reader");
}

}  // namespace

std::unique_ptr<RowSource> pg_source(Pg& pg, const std::string& sql, duckdb_connection hub) {
  // The query is already running when the constructor returns. If registration throws, the
  // destructor cancels it and drains the connection.
  auto src = std::make_unique<PgSource>(pg, sql);
  register_source(hub, src.get());
  return src;
}

std::unique_ptr<RowSource> sqlite_source(Sqlite& db, const std::string& sql, duckdb_connection hub) {
  auto src = std::make_unique<SqliteSource>(db, sql);
  register_source(hub, src.get());
  std::size_t n = src->width();
  std::vector<std::string> types = src->declared;
  std::vector<bool> hex_blob(n, false);
  bool all_text = true;
  for (const auto& t : types) all_text = all_text && t == "VARCHAR";
  // Text needs no check, so the probing run is skipped and the statement is still at its first
  // row. A statement without columns also ends here.
  if (all_text) {
    src->set_types(types, hex_blob);
    return src;
  }
  // First run: the storage classes of every column, and how many values miss their declared type.
  std::string probe = "SELECT count(*)";
  // Adds a count for each declared type other than VARCHAR. Types BIGINT, "", VARCHAR, DATE give
  // count(*), the misses of c0 and the misses of c3. The scan also fills seen for all columns.
  for (std::size_t i = 0; i < n; ++i)
    if (!types[i].empty() && types[i] != "VARCHAR")
      probe += ", count(*) FILTER (WHERE c" + std::to_string(i) + " IS NOT NULL AND TRY_CAST(c" + std::to_string(i) +
               " AS " + types[i] + ") IS NULL)";
  std::vector<long long> misses;
  try {
    misses = count_row(hub, probe + " FROM qel_source()");
  } catch (...) {
    // Prefers the source's own exception to DuckDB's wrapped message, so an interrupt keeps its
    // type.
    if (src->error) std::rethrow_exception(src->error);
    throw;
  }
  // Index 0 is the total row count. The condition below has to match the probe's, since m moves on
  // only for columns that were counted; above, misses[1] is c0 and misses[2] is c3.
  std::size_t m = 1;
  std::vector<bool> fits(n, true);
  for (std::size_t i = 0; i < n; ++i)
    if (!types[i].empty() && types[i] != "VARCHAR") fits[i] = m < misses.size() && misses[m++] == 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Nulls fit any type, so their bit is dropped: 34 becomes 2, integers alone.
    int s = src->seen[i] & ~(1 << SQLITE_NULL);
    if (s == (1 << SQLITE_BLOB) && (types[i].empty() || types[i] == "BLOB")) {
      hex_blob[i] = true;
      types[i] = "BLOB";
    } else if (s & (1 << SQLITE_BLOB)) {
      // Blobs mixed with other classes, or in a column declared as something else, stay as hex
      // text.
      types[i] = "VARCHAR";
    } else if (!types[i].empty()) {
      if (!fits[i]) types[i] = "VARCHAR";  // SQLite keeps any value in any column
    } else if (s == (1 << SQLITE_INTEGER)) {
      types[i] = "BIGINT";
    } else if (s && (s & ~((1 << SQLITE_INTEGER) | (1 << SQLITE_FLOAT))) == 0) {
      // Integers and floats together (2 | 4 = 6), or floats alone.
      types[i] = "DOUBLE";
    } else {
      // Undeclared columns with text, or with nothing but nulls, stay text.
      types[i] = "VARCHAR";
    }
  }
  src->set_types(types, hex_blob);
  // The probe consumed the statement; without the rewind done_ would still be set and the real run
  // would get no rows.
  src->restart();
  return src;
}

}  // namespace sling_standin
