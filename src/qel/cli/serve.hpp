// `qel serve`: brings the project's portal suite up as one detached `qel suite` process on the
// project's pinned port (or reuses the one already serving it), waits until it answers, prints
// the address of each app and exits. The suite keeps running until `qel kill`.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::cli::serve {

// (path, label) of the nine apps, in the order the map prints them.
extern const std::vector<std::pair<std::string, std::string>> SUITE_APPS;

// The verb: 0 when the suite answers on its port, 1 when the port rule refuses or the suite did
// not come up. Errors other than the port rule's refusal propagate.
int serve_suite(const std::string& project_dir = ".", const std::optional<std::string>& profiles_dir = std::nullopt,
                const std::string& host = "127.0.0.1", bool open_browser = true);

// <absolute project folder>/.qel/web_apps/suite/suite.log
std::string suite_log_path(const std::string& project_dir);

// The entry point of `qel serve [--project-dir D] [--profiles-dir P] [--host H] [--no-browser]`.
int serve_cli(const std::vector<std::string>& args);

namespace detail {
// The command that re-invokes qel: the program's own argv[0] when it is an executable called
// "qel", else the first "qel" on PATH, else the running program.
std::vector<std::string> qel_argv();
// Whether a TCP connection to host:port succeeds within `timeout` seconds.
bool port_open(int port, const std::string& host = "127.0.0.1", double timeout = 0.5);
// The product version a running suite reports: the registry entry's "version" when it has one,
// else the "version" of its /hub/status answer; nullopt when neither tells.
std::optional<std::string> running_suite_version(const std::optional<Value>& entry, int port,
                                                 const std::string& host = "127.0.0.1", double timeout = 2.0);
// Starts `argv` detached (a session of its own, stdin /dev/null, output appended to `log_path`,
// whose folder is made when missing) and keeps no handle on it; answers its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path);
// Records the program's argv[0] (the dispatcher does, at start) for qel_argv.
void set_argv0(const std::string& argv0);
// Where the launcher's probes go for a suite bound to `host`: the host itself, or 127.0.0.1 for
// the wildcard addresses.
std::string probe_host(const std::string& host);
}  // namespace detail

}  // namespace qel::cli::serve
