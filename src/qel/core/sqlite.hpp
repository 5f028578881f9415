// SQLite result rows as values: the one mapping every reader of a SQLite file uses.
#pragma once

#include <vector>

#include "qel/core/value.hpp"

struct sqlite3_stmt;

namespace qel::sqlite {

// Column `i` of the statement's current row: INTEGER as a 64-bit integer, FLOAT as a double, TEXT
// as UTF-8 with bad bytes replaced by U+FFFD, BLOB as binary, NULL as null.
Value column_value(sqlite3_stmt* stmt, int i);

// Every column of the statement's current row, mapped as column_value does.
std::vector<Value> row_values(sqlite3_stmt* stmt);

}  // namespace qel::sqlite
