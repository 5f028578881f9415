// The metadata commands' shared reading of a time filter.
#pragma once

#include <string>

#include "qel/core/errors.hpp"

namespace qel::cli::metadata {

// A time filter that cannot be read; the text is a user-facing message.
struct SinceError : Error {
  using Error::Error;
};

// The instant (epoch seconds) that a "since" text names: "<n>d", "<n>h" or "<n>m" before now
// (the process clock's wall time), or an ISO-8601 date or time (UTC unless it states an offset).
double parse_since(const std::string& since);

}  // namespace qel::cli::metadata
