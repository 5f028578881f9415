// The tests' one way into Pondstash's private members.
#pragma once

#include <utility>

#include "qel/federation/pondstash.hpp"

namespace qel::federation::pondstash {

struct PondstashPeer {
  template <class... A>
  static decltype(auto) log_operation(Pondstash& p, A&&... a) {
    return p._log_operation(std::forward<A>(a)...);
  }
};

}  // namespace qel::federation::pondstash
