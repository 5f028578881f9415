// What the tests of the assistant's tools share.
#pragma once

#include <string>
#include <utility>

#include "qel/portal/chat_common.hpp"

namespace qel::testing {

// The status and message of the ChatError that `fn` raises; {0, ""} when it raises none.
template <typename Fn>
std::pair<int, std::string> refusal(Fn&& fn) {
  try {
    fn();
  } catch (const qel::portal::chat_common::ChatError& e) {
    return {e.status, e.message};
  }
  return {0, ""};
}

}  // namespace qel::testing
