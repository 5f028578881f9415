// What the chat's parts share: the refusal that a tool raises and the chat turns into a refused
// tool result.
#pragma once

#include <string>

#include "qel/core/errors.hpp"

namespace qel::portal::chat_common {

// A tool's refusal: an HTTP-like status (400 unusable input, 403 refused target, 404 missing,
// 409 conflict, 502 upstream failure, 503 try later, 504 time-out) and the user-facing message,
// which is also the error's text.
struct ChatError : Error {
  ChatError(int status, std::string message);
  int status;
  std::string message;
};

}  // namespace qel::portal::chat_common
