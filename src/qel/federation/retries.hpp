// The one policy for connect failures: how often and how slowly a connection is retried on each
// engine, which failure reasons are connect failures, and the canonical engine names.
//
// The retry count comes from the key that the engine's dbt adapter already reads for its own
// connection retries, so our extraction, load and statement connections are retried exactly as
// dbt retries its own. Pure computation over immutable tables: every function may be called from
// any thread, and none of them raises for an unusual value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::federation::retries {

// Where one engine keeps its retry settings in a profile output.
struct RetryKey {
  // The output key holding the retry count; more than one element is a key path into nested
  // mappings (DuckDB's retries -> connect_attempts).
  std::vector<std::string> count;
  // The top-level key holding the base delay in seconds, when the engine has one.
  std::optional<std::string> delay;
  // The count used when the key is unset or its value unusable.
  long long default_ = 1;
  // True when the key counts attempts including the first one (one less is the retry count).
  bool attempts = false;

  bool operator==(const RetryKey&) const = default;
};

// Canonical engine name -> its RetryKey, 20 rows in table order.
extern const std::vector<std::pair<std::string, RetryKey>> RETRY_KEYS;

// The base delay in seconds of every engine but Oracle, and Oracle's when its key is unusable.
inline constexpr double DEFAULT_DELAY_S = 3.0;

// `engine` lower-cased (nothing trimmed), then mapped from a variant spelling ("pg", "mssql",
// "presto", ...) to its canonical name; any other text is returned lower-cased. Absent is "".
std::string canonical_engine(std::string_view engine = {});

// (retries beyond the first attempt, base delay in seconds) for one profiles.yml output; a null
// Value stands for an absent output. Both members are never negative; an engine without a row, or
// an output without a text `type`, gives (0, DEFAULT_DELAY_S). Unreadable values give the
// engine's defaults.
std::pair<long long, double> connection_retries(const Value& output);

// The face of the first connect failure found in `reason` ("i/o timeout", "connection refused",
// "ORA-12541", ...), or nullopt when the reason is no connect failure. A refused login is none,
// even when the tool's words also say it could not connect: it is final.
std::optional<std::string> is_connect_failure(std::string_view reason);

// The face of a login the server refused ("password authentication failed", "no password
// supplied", "ORA-01017", "login failed", ...), or nullopt: a failure no retry mends.
std::optional<std::string> is_refused_login(std::string_view reason);
// The server's own words of a refused login in `text` (a tool's output, a driver's error): the
// clause of the line that shows it, from the words of the refusal on ("password authentication
// failed for user \"qel\""), without what the tool or driver put before them; nullopt when `text`
// shows no refused login.
std::optional<std::string> refused_login_reason(std::string_view text);

// Seconds to wait before the retry numbered `attempt` (from 1): linear backoff, base x attempt,
// a base below zero (or not a number) counting as 0 and an attempt below 1 as 1.
double retry_delay(double base, long long attempt);

}  // namespace qel::federation::retries
