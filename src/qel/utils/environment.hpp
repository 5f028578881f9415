// How dbt is started.
#pragma once

#include <string>
#include <vector>

namespace qel::utils::environment {

// The command prefix that starts dbt: the words of $QEL_DBT when it is set and not blank (split
// like a shell splits words, with quotes and backslashes), else "dbt" found on PATH.
std::vector<std::string> dbt_cmd();

// Shell-like word splitting without expansion; throws qel::Error on an unclosed quote.
std::vector<std::string> split_words(const std::string& text);

}  // namespace qel::utils::environment
