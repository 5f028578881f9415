// The tests' way into a suite's own app servers and the threads it started.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qel/portal/suite.hpp"

namespace qel::portal::suite {

struct SuiteServerPeer {
  static const std::vector<std::pair<std::string, AppServer>>& servers(const SuiteServer& s) { return s._servers; }
  static const std::vector<SuiteThread>& threads(const SuiteServer& s) { return s._threads; }
};

}  // namespace qel::portal::suite
