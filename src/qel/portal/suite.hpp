// The portal suite: one process and one public port per project. Every app runs on a loopback
// port of its own inside the process; the front routes each request by its first path segment,
// guards hosts, origins and peers, answers its own project-state, pill and lint endpoints, and
// streams the apps' answers back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/http.hpp"
#include "qel/core/value.hpp"

namespace qel::portal::suite {

// ----------------------------------------------------------------------------------------------
// The port pin

// The suite port rule's refusal; the text is the whole message for the user.
struct SuitePortError : Error {
  using Error::Error;
};

inline constexpr int DEFAULT_SUITE_PORT = 46100;

// (port, reused): the port the project's suite serves on, and whether a live suite of the project
// already does. Throws SuitePortError for a changed pin, a pin that is not a number, or a pin
// held by something else.
std::pair<int, bool> pick_suite_port(const std::string& project_dir);
// Whether something accepts a TCP connection on 127.0.0.1:`port` within 0.2 seconds.
bool _port_occupied(long long port);
// Who holds `port`: a registered server, else what lsof names, else "an unknown holder".
std::string _describe_holder(long long port);

}  // namespace qel::portal::suite
