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

namespace qel::utils::watcher {
class ProjectWatcher;
}
namespace qel::utils::project {
class ProjectIndex;
}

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

// ----------------------------------------------------------------------------------------------
// The suite server

// The nine apps, in mounting order.
extern const std::vector<std::string> APP_NAMES;
// First path segment -> app name.
extern const std::vector<std::pair<std::string, std::string>> SEGMENT_TO_APP;
// Header names never forwarded in either direction (lower case).
extern const std::vector<std::string> HOP_HEADERS;

using AppServer = std::shared_ptr<http::Server>;
using Factory = std::function<AppServer()>;
using FactoryTable = std::vector<std::pair<std::string, Factory>>;

// A thread of the suite, named as the suite lists it (the OS name may be cut to 15 bytes).
struct SuiteThread {
  std::string name;
  bool daemon = true;
};

class SuiteServer {
 public:
  SuiteServer(std::string project_dir, int port, std::optional<std::string> profiles_dir = {},
              std::string host = "127.0.0.1");
  virtual ~SuiteServer();
  SuiteServer(const SuiteServer&) = delete;
  SuiteServer& operator=(const SuiteServer&) = delete;

  // Sweeps interrupted scheduler runs, starts the tick thread and the watcher, mounts every app
  // (one that fails is logged and left out), binds the front. Throws http::NetError when the
  // front cannot bind.
  void start();
  // Serves the front on this thread until shutdown(). Throws Error "start() first" before start.
  void serve_forever();
  // Stops the watcher, every app server and the front.
  void shutdown();
  // The lint endpoint's index, built once.
  std::shared_ptr<utils::project::ProjectIndex> lint_index_for_request();

  // The inner port of an app, when it mounted.
  std::optional<int> mount_port(const std::string& app) const;

  std::string project_dir;
  std::optional<std::string> profiles_dir;
  std::string host;
  int port;
  std::vector<std::pair<std::string, int>> mounts;
  std::unique_ptr<http::Server> front;
  std::shared_ptr<utils::watcher::ProjectWatcher> watcher;

 protected:
  // App name -> factory, in mounting order, bound to the current watcher.
  virtual FactoryTable _factories();
  // Builds a lint index (tests count or fail it).
  virtual std::shared_ptr<utils::project::ProjectIndex> _make_lint_index();

 private:
  friend struct SuiteServerPeer;

  std::vector<std::pair<std::string, AppServer>> _servers;
  std::vector<SuiteThread> _threads;
  std::shared_ptr<utils::project::ProjectIndex> _lint_index;
  std::mutex _lint_lock;
};

// The body of `qel suite`: builds, starts and registers the suite, prints the banner, serves until
// interrupted. Returns 0 after serving, 1 when the front could not bind.
int serve_suite_process(const std::string& project_dir, int port,
                        const std::optional<std::string>& profiles_dir = std::nullopt,
                        const std::string& host = "127.0.0.1");

// The entry point of `qel suite --project-dir D --port N [--profiles-dir P] [--host H]`.
int suite_cli(const std::vector<std::string>& args);

// The packaged pill script: include/suite_pill.js two levels above this library's file.
std::string PILL_FILE();

namespace detail {

// Whether something accepts a TCP connection on 127.0.0.1:`port` within 0.2 seconds.
bool port_occupied(long long port);
// Who holds `port`: a registered server, else what lsof names, else "an unknown holder".
std::string describe_holder(long long port);

struct Target {
  std::optional<int> port;
  std::optional<std::string> inner_path;
  std::optional<std::string> redirect;
};
// The route of a request target over `mounts`.
Target target(const std::string& request_target, const std::vector<std::pair<std::string, int>>& mounts);
// The app a first path segment goes to.
std::string app_for_segment(const std::string& segment);
// The lower-cased host part of a Host header value ("" when absent).
std::string host_part(const std::optional<std::string>& host_header);
// The dispatcher's host guard.
bool host_ok(const std::optional<std::string>& host_header, const std::string& bind_host);
// The front endpoints' guard: a loopback peer and a local Host.
bool front_ok(const std::string& peer, const std::optional<std::string>& host_header);
// The cross-site guard: whether an Origin header is the suite's own origin.
bool origin_ok(const std::string& origin, const std::string& bind_host, int port);
// The app a GET opens (counted as a usage event), or "".
std::string app_opened(const std::string& method, const std::string& request_target);
// The X-QEL-Project-State value ("" when there is no watcher).
std::string state_header(const std::shared_ptr<utils::watcher::ProjectWatcher>& watcher);
// The project state the front answers when the suite has no watcher.
Value no_watcher_state();
// Serves the pill script from another file (tests); "" goes back to the packaged one.
void set_pill_file(const std::string& path);

}  // namespace detail

}  // namespace qel::portal::suite
