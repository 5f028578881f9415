// What the files of qel.federation.haulwright share beyond its header: the logger, the console
// line of concurrent runs, the lock that children start under and the drain's bypass of the
// limits, text cuts, and the file helpers of the data-moving files. Private to the module.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"

namespace qel::federation::haulwright::detail {

std::shared_ptr<spdlog::logger> logger();

// ---- the runner (haulwright.cpp, haulwright_runs.cpp) ----------------------------------------

inline constexpr double POLL_S = 0.1;
inline constexpr std::size_t STATEMENT_TEXT_MAX = 300;

// Console lines of concurrent runs are written whole, one at a time.
void _console_line(const std::string& line);

// Held across "is a drain under way? start the child, register it" in every run, and by the drain
// while it marks itself and takes its list: so a child either starts before the drain's list is
// taken (and is on it) or sees the drain and never starts. Taken before the registry's own lock.
extern std::mutex _start_lock;

// Set on the drain's thread while it drops the active staging roots: children that ignored SIGINT
// may hold every slot of the gate (and the engine-fetch lock) until SIGTERM, which comes only
// after that drop, so the drop's own statements must not wait for them.
extern thread_local bool t_bypass_limits;

// ---- text ------------------------------------------------------------------------------------

// The last `n` code points of `s` (all of it when shorter).
std::string _tail(const std::string& s, std::size_t n);
// Seconds as a whole number ("20").
std::string _format_seconds(double seconds);
// The terminal colour codes in the tool's output.
const Regex& _colour_re();

// ---- the data-moving files (haulwright_transfers.cpp, haulwright_extraction.cpp) -------------

bool _non_empty_mapping(const Value& v);
// Sleeps on the injectable clock.
void _sleep(double seconds);
// Creates the missing levels of `dir` as folders private to the user (0700); existing folders keep
// their mode. Throws qel::Error naming the folder that could not be made.
void _make_private_dirs(const std::string& dir);
// A written result file is the user's alone; a failure to say so is not a failure of the move.
void _make_private(const std::string& path);
// Removes a file when one is there; throws qel::Error when it stays.
void _remove_file(const std::string& path);
void _remove_file_quietly(const std::string& path);

// Runs `cleanup` on every way out of `body`, an interrupt included, then lets the body's result
// or exception through.
template <class Body, class Cleanup>
auto _with_cleanup(Body&& body, Cleanup&& cleanup) {
  try {
    auto result = body();
    cleanup();
    return result;
  } catch (...) {
    cleanup();
    throw;
  }
}

}  // namespace qel::federation::haulwright::detail
