/*
 * Opens a SQLite database under an owning handle and turns the columns of a statement's current
 * row into Value objects. The bounded row reader leaves most of the mapping to column_value and
 * steps in only for TEXT or BLOB over the limit, shortening it before the copy is made. The
 * statement must already stand on a row, since nothing here steps it.
 */
#include "qel/core/sqlite.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "qel/core/text.hpp"

namespace qel::sqlite {

Database::Database(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails; db is null when it could
    // not allocate one. The message is copied into error_ before the close below, which frees
    // SQLite's own text.
    error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return;
  }
  db_ = db;
}

Database::~Database() { sqlite3_close_v2(db_); }

// Leaves db_ null, so the destructor's close does nothing and the handle tests false from then on.
sqlite3* Database::release() { return std::exchange(db_, nullptr); }

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Value(text::decode_utf8(std::string_view(p ? p : "", p ? n : 0)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Value::binary(p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>());
    }
    default: return Value();
  }
}

std::vector<Value> row_values(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  std::vector<Value> row;
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) row.push_back(column_value(stmt, i));
  return row;
}

std::vector<Value> row_values(sqlite3_stmt* stmt, const readbound::Bound& bound, readbound::Cuts& cuts) {
  const int n = sqlite3_column_count(stmt);
  std::vector<Value> row;
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int type = sqlite3_column_type(stmt, i);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
    // A max_value_bytes of 0 means no limit, and numbers and nulls are never cut.
    if (bound.max_value_bytes == 0 || size <= bound.max_value_bytes || (type != SQLITE_TEXT && type != SQLITE_BLOB)) {
      row.push_back(column_value(stmt, i));
    } else if (type == SQLITE_TEXT) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(
          text::decode_utf8(readbound::cut_value(std::string_view(p ? p : "", p ? size : 0), bound, cuts)));
    } else {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      ++cuts.values_cut;
      // The test above has established that size exceeds max_value_bytes, so the range ends inside
      // the blob.
      row.push_back(
          Value::binary(p ? std::vector<std::uint8_t>(p, p + bound.max_value_bytes) : std::vector<std::uint8_t>()));
    }
  }
  return row;
}

}  // namespace qel::sqlite
