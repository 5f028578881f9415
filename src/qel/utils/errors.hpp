// The system's error codes: the registry of known codes and the error type that carries one; and
// the error of a value the system refuses.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "qel/core/errors.hpp"

namespace qel::utils::errors {

// What a code means, why it usually happens and how to fix it.
struct ErrorEntry {
  std::string meaning;
  std::string cause;
  std::string fix;
};

// Code ("QEL" and three digits) -> entry. Read-only; always holds "QEL099", the code of an
// unclassified failure.
extern const std::map<std::string, ErrorEntry> ERROR_REGISTRY;

// The system's error with an optional code; the text is the user-facing message.
struct QELError : Error {
  explicit QELError(const std::string& message, std::optional<std::string> code = std::nullopt)
      : Error(message), code(std::move(code)) {}
  std::optional<std::string> code;
};

// A value the system cannot accept: an unknown phase or mode, a file that is not UTF-8 text, a
// command the scheduler refuses. The text is the whole user-facing line; the verbs report it as one
// line and exit 1, the assistant's tools as a refused result.
struct InvalidValue : Error {
  using Error::Error;
};

// An error kind of another family that carries a code of its own implements this; the journal
// asks it before it looks at a QELError's `code`.
struct CarriesErrorCode {
  virtual ~CarriesErrorCode() = default;
  virtual std::optional<std::string> error_code() const = 0;
};

}  // namespace qel::utils::errors
