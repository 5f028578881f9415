// How dbt is started.
#pragma once

#include <string>
#include <vector>

#include "qel/core/process.hpp"

namespace qel::utils::environment {

// The command prefix that starts dbt: the words of $QEL_DBT when it is set and not blank (split
// like a shell splits words, with quotes and backslashes), else "dbt" found on PATH.
std::vector<std::string> dbt_cmd();

// Shell-like word splitting without expansion; throws qel::Error on an unclosed quote.
std::vector<std::string> split_words(const std::string& text);

// Runs `cmd` (a dbt command line) with its output captured and stdin closed, for at most
// `timeout_s` seconds on the process clock. When it runs longer it is stopped and qel::Error
// "Command '['dbt', 'ls', ...]' timed out after N seconds" is thrown; a child that cannot start
// throws what process::run throws.
process::Result run_captured(const std::vector<std::string>& cmd, int timeout_s);

}  // namespace qel::utils::environment
