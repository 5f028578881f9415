// SQLite files opened in RAII, and result rows as values: the one mapping every reader of a
// SQLite file uses.
#pragma once

#include <string>
#include <vector>

#include "qel/core/readbound.hpp"
#include "qel/core/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qel::sqlite {

// A SQLite database opened with sqlite3_open_v2 and closed (sqlite3_close_v2) when the handle
// goes. A failed open leaves no database: the handle tests false and error() is SQLite's text for
// the failure (the connection's message when SQLite made one, else the result code's).
//
//   sqlite::Database db(path, SQLITE_OPEN_READONLY);
//   if (!db) throw Error(db.error());
//   sqlite3_prepare_v2(db.get(), ...);
class Database {
 public:
  Database(const std::string& path, int flags);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }
  const std::string& error() const { return error_; }
  // Hands the open database to the caller, who closes it from then on.
  sqlite3* release();

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// Column `i` of the statement's current row: INTEGER as a 64-bit integer, FLOAT as a double, TEXT
// as UTF-8 with bad bytes replaced by U+FFFD, BLOB as binary, NULL as null.
Value column_value(sqlite3_stmt* stmt, int i);

// Every column of the statement's current row, mapped as column_value does.
std::vector<Value> row_values(sqlite3_stmt* stmt);
// The same, a TEXT or BLOB value cut to the bound's max_value_bytes before it is copied out of
// SQLite (counted in `cuts`).
std::vector<Value> row_values(sqlite3_stmt* stmt, const readbound::Bound& bound, readbound::Cuts& cuts);

}  // namespace qel::sqlite
