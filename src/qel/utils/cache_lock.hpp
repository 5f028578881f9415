// Whether the project's DuckDB cache file may be opened now.
#pragma once

#include <string>
#include <utility>

namespace qel::utils::cache_lock {

// (false, who holds it) while another process holds a lock on the cache file (DuckDB keeps one
// for as long as a process has the file open), else (true, ""). A missing file is available.
// Looks only: it never takes the lock and never blocks.
std::pair<bool, std::string> ensure_cache_available(const std::string& cache_path);

}  // namespace qel::utils::cache_lock
