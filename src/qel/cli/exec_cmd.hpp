// Printing query results on the console.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::cli::exec_cmd {

// A table: a header of the column names, then one line per row. Each column is as wide as its
// widest cell, counted in code points; cells are separated by " | " and trailing blanks dropped.
// A value prints in its text form (None for null); a line break inside a cell prints as "\n" so
// that each row keeps one line.
void print_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                 std::ostream& out);
void print_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows);

}  // namespace qel::cli::exec_cmd
