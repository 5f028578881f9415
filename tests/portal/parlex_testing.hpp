// What the tests of the assistant's tools share.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "qel/core/value.hpp"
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

// A record (an object) with these fields in this order, as a proposing tool passes them.
inline Value fields(std::initializer_list<std::pair<const char*, Value>> kv) {
  Value v = Value::object();
  for (const auto& [k, val] : kv) v[k] = val;
  return v;
}

}  // namespace qel::testing
