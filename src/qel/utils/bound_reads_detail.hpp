// What the files of qel.utils.bound_reads share and nothing else uses.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::utils::bound_reads::detail {

// The names of a table function's (or a table's) columns in the order its scan in a DuckDB plan
// gives them.
std::vector<std::string> get_columns(const Value& get);

// The columns of each table function scanned in a DuckDB plan (`gets`: its scan -> its number)
// that reach the answer or decide which rows do (a filter, a join, a group, an order): followed
// up through every operator whose columns the plan spells out, by position; nullopt for a scan
// whose columns meet something that cannot be followed, any of which may then reach the answer.
std::map<std::size_t, std::optional<std::set<std::string>>> used_columns(
    const Value& root, const std::map<const Value*, std::size_t>& gets);

// The names each table function scanned in a DuckDB plan (`gets`) keeps in its `table_name`
// column: a filter above the scan (not under a common table expression, which two readers may
// share) whose conjunction compares that column alone with constants (=, IN). A scan no such
// filter keeps is left out: any relation's rows of it may reach the answer.
std::map<std::size_t, std::set<std::string>> kept_table_names(const Value& root,
                                                              const std::map<const Value*, std::size_t>& gets);

// A word (lower-cased), comma or semicolon of SQL text outside quotes, comments and parentheses,
// with its place.
struct TopToken {
  std::size_t begin;
  std::string text;
};

// The top-level tokens of `sql`; nullopt where its quotes, comments or parentheses do not close.
std::optional<std::vector<TopToken>> top_tokens(std::string_view sql);

}  // namespace qel::utils::bound_reads::detail
