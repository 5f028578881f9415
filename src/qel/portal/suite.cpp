#include "qel/portal/suite.hpp"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "qel/cli/docs.hpp"
#include "qel/cli/hostroll.hpp"
#include "qel/core/args.hpp"
#include "qel/core/best_effort.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_loop.hpp"
#include "qel/portal/dashboards.hpp"
#include "qel/portal/executions.hpp"
#include "qel/portal/explorer.hpp"
#include "qel/portal/hub.hpp"
#include "qel/portal/lint.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/profiler.hpp"
#include "qel/portal/scheduler.hpp"
#include "qel/portal/server.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/siteprefs.hpp"
#include "qel/utils/telemetry.hpp"
#include "qel/utils/watcher.hpp"

namespace qel::portal::suite {

const std::vector<std::string> APP_NAMES = {"hub",       "catalog",  "api-portal", "chat",      "profiling",
                                            "scheduler", "explorer", "dashboards", "executions"};

const std::vector<std::pair<std::string, std::string>> SEGMENT_TO_APP = {
    {"", "hub"},
    {"hub", "hub"},
    {"settings", "hub"},
    {"catalog", "catalog"},
    {"portal", "api-portal"},
    {"api", "api-portal"},
    {"chat", "chat"},
    {"profiling", "profiling"},
    {"profiler", "profiling"},
    {"scheduler", "scheduler"},
    {"explorer", "explorer"},
    {"dashboards", "dashboards"},
    {"executions", "executions"},
};

const std::vector<std::string> HOP_HEADERS = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailers",   "transfer-encoding",  "upgrade",
};

namespace {

constexpr auto INNER_TIMEOUT = std::chrono::seconds(310);
// A question of the chat ends with its own line before the front gives up on the app.
static_assert(INNER_TIMEOUT >= std::chrono::seconds(chat::QUESTION_LIMIT_S + chat::QUESTION_WIND_DOWN_S));
constexpr std::size_t STREAM_READ = 65536;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("qel.portal.suite");
  return l;
}

std::mutex g_pill_mutex;
std::string g_pill_override;

bool is_hop(const std::string& name) {
  const std::string lower = text::ascii_lower(name);
  for (const auto& h : HOP_HEADERS)
    if (h == lower) return true;
  return false;
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The failure's representation in debug and warning lines.
std::string repr(const std::exception& e) { return "Error('" + std::string(e.what()) + "')"; }

bool is_local_name(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1" || host.empty();
}

bool bind_host_is_loopback(const std::string& bind_host) {
  return bind_host == "127.0.0.1" || bind_host == "::1" || bind_host == "localhost";
}

void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

// ----------------------------------------------------------------------------------------------
// Routing and guards

namespace detail {

std::string app_for_segment(const std::string& segment) {
  for (const auto& [seg, app] : SEGMENT_TO_APP)
    if (seg == segment) return app;
  return "hub";
}

namespace {

bool has_row(const std::string& segment) {
  for (const auto& [seg, app] : SEGMENT_TO_APP)
    if (seg == segment) return true;
  return false;
}

// (path without trailing "/", first segment) of a request target.
std::pair<std::string, std::string> path_and_segment(const std::string& target) {
  std::string path = path_of(target);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  std::string rest = path;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return {path, rest.substr(0, rest.find('/'))};
}

}  // namespace

Target target(const std::string& request_target, const std::vector<std::pair<std::string, int>>& mounts) {
  const auto [path, segment] = path_and_segment(request_target);
  const std::string app = app_for_segment(segment);
  Target t;
  for (const auto& [name, port] : mounts)
    if (name == app) t.port = port;
  if (segment == "catalog") {
    if (path_of(request_target) == "/catalog") {
      t.redirect = "/catalog/";
      return t;
    }
    // The catalog is a static site served at its own root: drop the "/catalog" prefix (after
    // however many leading slashes the target has).
    const std::size_t at = request_target.find("catalog");
    std::string inner = request_target.substr(at + 7);
    if (inner.empty() || inner.front() != '/') inner = "/" + inner;
    t.inner_path = inner;
    return t;
  }
  if (app != "hub" && path == "/" + segment && segment != "api" && segment != "profiler") {
    t.inner_path = "/";
    return t;
  }
  t.inner_path = request_target;
  return t;
}

std::string host_part(const std::optional<std::string>& host_header) {
  if (!host_header) return "";
  const std::string& v = *host_header;
  std::string part;
  if (!v.empty() && v.front() == '[') {
    const std::size_t close = v.find(']');
    part = close == std::string::npos ? v : v.substr(0, close + 1);
  } else {
    part = v.substr(0, v.find(':'));
  }
  return text::ascii_lower(part);
}

bool host_ok(const std::optional<std::string>& host_header, const std::string& bind_host) {
  const std::string host = host_part(host_header);
  if (is_local_name(host)) return true;
  return !bind_host_is_loopback(bind_host) && host == text::ascii_lower(bind_host);
}

bool front_ok(const std::string& peer, const std::optional<std::string>& host_header) {
  if (peer != "127.0.0.1" && peer != "::1") return false;
  return is_local_name(host_part(host_header));
}

bool origin_ok(const std::string& origin, const std::string& bind_host, int port) {
  const std::string o = text::ascii_lower(origin);
  const std::string scheme = "http://";
  if (!text::starts_with(o, scheme)) return false;
  std::string authority = o.substr(scheme.size());
  if (authority.find('/') != std::string::npos) authority = authority.substr(0, authority.find('/'));
  std::string host;
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  const bool host_ok =
      (is_local_name(host)) || (!bind_host_is_loopback(bind_host) && host == text::ascii_lower(bind_host));
  if (!host_ok) return false;
  if (port_text.empty()) return port == 80;
  return port_text == std::to_string(port);
}

std::string app_opened(const std::string& method, const std::string& request_target) {
  if (method != "GET") return "";
  const auto [path, segment] = path_and_segment(request_target);
  if (path == "/") return "hub";
  if (path == "/" + segment && has_row(segment)) return app_for_segment(segment);
  return "";
}

std::string state_header(const std::shared_ptr<utils::watcher::ProjectWatcher>& watcher) {
  if (!watcher) return "";
  const auto st = watcher->state();
  std::string last = "never";
  if (st->last_parse_ts && *st->last_parse_ts != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", *st->last_parse_ts);
    last = buf;
  }
  return st->state + "; last-good=" + last + "; gen=" + std::to_string(st->generation);
}

Value no_watcher_state() {
  Value error = Value::object();
  error["cls"] = "Internal";
  error["file"] = nullptr;
  error["line"] = nullptr;
  error["message"] = "watcher not started";
  Value out = Value::object();
  out["state"] = "broken";
  out["error"] = error;
  out["watcher"] = "down";
  out["generation"] = 0;
  out["last_parse_ts"] = nullptr;
  out["parse_duration"] = nullptr;
  out["model_count"] = 0;
  return out;
}

void set_pill_file(const std::string& path) {
  std::lock_guard lock(g_pill_mutex);
  g_pill_override = path;
}

}  // namespace detail

std::string PILL_FILE() {
  {
    std::lock_guard lock(g_pill_mutex);
    if (!g_pill_override.empty()) return g_pill_override;
  }
  // The code lies in <root>/lib (this module's library) or <root>/bin (linked into the
  // executable); the packaged assets in <root>/include.
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&PILL_FILE), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
      info.dli_fname) {
    // The executable's own link map names no file (dladdr would give argv[0], maybe a bare name).
    std::error_code ec;
    const std::string file = map && map->l_name && *map->l_name
                                 ? paths::abspath(map->l_name)
                                 : std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (!file.empty()) return paths::join(paths::dirname(paths::dirname(file)), "include", "suite_pill.js");
  }
  return "include/suite_pill.js";
}

// ----------------------------------------------------------------------------------------------
// The front's handler

namespace {

// The body of an app's answer, read from the app's connection as the front's client takes it.
class InnerAnswer : public http::BodySource {
 public:
  explicit InnerAnswer(std::unique_ptr<http::Client> inner) : inner_(std::move(inner)) {}
  int fd() const override { return inner_->fd(); }
  std::size_t read(char* out, std::size_t max, bool& again) override {
    return inner_->read_now(out, std::min(max, STREAM_READ), again);
  }
  // An app that stalls mid-body for the inner time-out cuts the answer off.
  std::optional<std::chrono::milliseconds> stall_limit() const override { return INNER_TIMEOUT; }
  void cut_off(const std::string& why) noexcept override {
    std::exception_ptr held;  // the front's loop has no caller to hand an interrupt to
    best_effort(
        "qel.portal.suite", "the stream's log line",
        [&] { logger()->debug("suite: stream aborted: {}", repr(Error(why))); }, held);
  }

 private:
  std::unique_ptr<http::Client> inner_;
};

class DispatchHandler {
 public:
  DispatchHandler(SuiteServer& suite, const std::vector<std::pair<std::string, int>>& mounts, http::Request& req,
                  http::Response& res)
      : suite_(suite), mounts_(mounts), req_(req), res_(res) {}

  void proxy() {
    if (!detail::host_ok(req_.header("Host"), suite_.host)) {
      _send_front_json(403, error_payload("suite answers local hosts only (DNS-rebinding guard)"));
      return;
    }
    const std::string& method = req_.method();
    if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
      auto origin = req_.header("Origin");
      if (origin && !detail::origin_ok(*origin, suite_.host, suite_.port)) {
        _send_front_json(403, error_payload("suite answers same-origin requests only (cross-site guard)"));
        return;
      }
    }
    if (_front_route()) return;
    _count_app_open();
    const detail::Target t = detail::target(req_.target(), mounts_);
    if (t.redirect) {
      res_.send_response(301);
      res_.send_header("Location", *t.redirect);
      res_.send_header("Content-Length", "0");
      res_.end_headers();
      return;
    }
    if (!t.port) {
      res_.send_error(503, "this app failed to start — check the suite log");
      return;
    }
    forward(*t.port, *t.inner_path);
  }

 private:
  static Value error_payload(const std::string& text) {
    Value v = Value::object();
    v["error"] = text;
    return v;
  }

  void forward(int inner_port, const std::string& inner_path) {
    // The body has come whole before the handler runs (a chunked one decoded); an oversized,
    // broken or late one was answered by the HTTP layer with 413, 400 or 408.
    const bool chunked = [&] {
      auto te = req_.header("Transfer-Encoding");
      return te && text::ascii_lower(*te).find("chunked") != std::string::npos;
    }();
    std::string body;
    if (req_.has_body()) body = req_.read_body();
    http::Headers forwarded;
    for (const auto& h : req_.headers())
      if (!is_hop(h.name) && text::ascii_lower(h.name) != "x-qel-peer") forwarded.push_back(h);
    // The apps behind the front see only its loopback address: it names the real client, and
    // replaces whatever the client said there.
    forwarded.push_back({"X-QEL-Peer", req_.peer_address()});
    if (chunked) forwarded.push_back({"Content-Length", std::to_string(body.size())});

    std::unique_ptr<http::Client> inner;
    http::ResponseHead head;
    try {
      inner = std::make_unique<http::Client>("127.0.0.1", inner_port, INNER_TIMEOUT);
      // An app may answer before it has read the whole body (a refusal of its size) and stop
      // reading: the answer it sent still counts, so a failed send is reported only when no
      // answer can be read after it.
      std::optional<http::NetError> send_failed;
      try {
        inner->send_request(req_.method(), inner_path, forwarded, body);
      } catch (const http::NetError& e) {
        if (e.err == ETIMEDOUT) throw;  // a stalled app: no answer is coming either
        send_failed = e;
      }
      try {
        head = inner->read_head();
      } catch (const std::exception&) {
        if (send_failed) throw *send_failed;
        throw;
      }
    } catch (const std::exception& e) {
      std::exception_ptr held;  // a handler's thread has no caller to hand an interrupt to
      best_effort(
          "qel.portal.suite", "answering 502 to a failed proxy request",
          [&] { res_.send_error(502, std::string("suite proxy error: ") + e.what()); }, held);
      return;
    }
    try {
      res_.send_response(head.status);
      for (const auto& h : head.headers) {
        if (is_hop(h.name) || text::ascii_lower(h.name) == "content-length") continue;
        res_.send_header(h.name, h.value);
      }
      const std::string state = detail::state_header(suite_.watcher);
      if (!state.empty()) res_.send_header("X-QEL-Project-State", state);
      if (head.content_length) {
        res_.send_header("Content-Length", std::to_string(*head.content_length));
      } else {
        // Without a length the end of the body is the end of the connection.
        res_.send_header("Connection", "close");
        res_.close_connection();
      }
      // The front's event loop writes the body as the client takes it: this worker is free
      // however slowly the client reads, and no more than one read of it is held.
      res_.send_stream(std::make_unique<InnerAnswer>(std::move(inner)));
    } catch (const std::exception& e) {
      logger()->debug("suite: stream aborted: {}", repr(e));
      res_.close_connection();
    }
  }

  bool _front_route() {
    const std::string path = path_of(req_.target());
    if (path != "/project/state" && path != "/suite/pill.js" && path != "/project/lint") return false;
    if (!detail::front_ok(req_.peer_address(), req_.header("Host"))) {
      _send_front_json(403, error_payload("suite endpoints answer loopback only"));
      return true;
    }
    const std::string& method = req_.method();
    if (path == "/project/state" && method == "GET") {
      _send_front_json(200, suite_.watcher ? suite_.watcher->state()->to_json() : detail::no_watcher_state());
    } else if (path == "/suite/pill.js" && method == "GET") {
      std::string bytes;
      try {
        bytes = files::read_regular_text(PILL_FILE());
      } catch (const std::exception&) {
        _send_front_json(500, error_payload("suite_pill.js missing from package"));
        return true;
      }
      res_.send_response(200);
      res_.send_header("Content-Type", "application/javascript; charset=utf-8");
      res_.send_header("Content-Length", std::to_string(bytes.size()));
      res_.send_body(std::move(bytes));
    } else if (path == "/project/lint" && method == "POST") {
      _front_lint();
    } else {
      _send_front_json(405, error_payload("method not allowed"));
    }
    return true;
  }

  void _send_front_json(int status, const Value& payload) {
    const std::string body = json_text(payload);
    res_.send_response(status);
    res_.send_header("Content-Type", "application/json");
    res_.send_header("Content-Length", std::to_string(body.size()));
    res_.send_body(body);
  }

  void _front_lint() {
    Value body = Value::object();
    try {
      std::string raw = req_.read_body();
      body = parse_json(raw.empty() ? std::string("{}") : raw);
    } catch (const http::Request::BodyTooLarge&) {
      throw;
    } catch (const std::exception&) {
      body = Value::object();
    }
    try {
      auto index = suite_.lint_index_for_request();
      if (!body.is_object()) throw Error("the lint request body is not a JSON object");
      Value result =
          lint::lint_model(*index, nonempty_text(member(body, "model_name")), nonempty_text(member(body, "sql")));
      if (suite_.watcher) result["generation"] = suite_.watcher->state()->generation;
      _send_front_json(200, result);
    } catch (const std::exception& e) {
      logger()->warn("suite lint error: {}", repr(e));
      _send_front_json(500, error_payload(std::string("lint failed: ") + e.what()));
    }
  }

  void _count_app_open() {
    const std::string app = detail::app_opened(req_.method(), req_.target());
    if (app.empty()) return;
    std::exception_ptr held;  // a handler's thread has no caller to hand an interrupt to
    best_effort(
        "qel.portal.suite", "counting an app's opening",
        [&] { utils::telemetry::emit_app_open(app, suite_.project_dir); }, held);
  }

  SuiteServer& suite_;
  const std::vector<std::pair<std::string, int>>& mounts_;
  http::Request& req_;
  http::Response& res_;
};

}  // namespace

// ----------------------------------------------------------------------------------------------
// The suite server

SuiteServer::SuiteServer(std::string project_dir_, int port_, std::optional<std::string> profiles_dir_,
                         std::string host_)
    : project_dir(std::move(project_dir_)),
      profiles_dir(std::move(profiles_dir_)),
      host(std::move(host_)),
      port(port_) {}

SuiteServer::~SuiteServer() {
  // Handlers of the front use this object, and those of the apps what the apps hold: every
  // connection is cut (the apps' first, which a front handler may be waiting on) and this returns
  // only once no handler runs, however long the last one takes, saying once what it waits for.
  // A destructor: what fails here has nowhere to go.
  try {
    if (front) front->shutdown();
    if (watcher) watcher->stop();
    std::vector<http::Server*> all;
    for (auto& [name, server] : _servers) {
      server->shutdown();
      all.push_back(server.get());
    }
    if (front) all.push_back(front.get());
    for (http::Server* server : all) server->close_connections(std::chrono::milliseconds(0));
    bool said = false;
    for (http::Server* server : all) {
      while (!server->close_connections()) {
        if (!said) logger()->warn("suite: waiting for the requests still being answered to end before stopping");
        said = true;
      }
    }
  } catch (...) {
  }
}

FactoryTable SuiteServer::_factories() {
  const std::string pd = project_dir;
  const std::optional<std::string> prof = profiles_dir;
  const std::shared_ptr<utils::watcher::ProjectWatcher> w = watcher;
  const std::string loopback = "127.0.0.1";
  return {
      {"hub", [=] { return hub::make_server(loopback, 0, pd, prof); }},
      {"catalog", [=] { return cli::docs::make_catalog_server(loopback, 0, utils::siteprefs::dbt_target_path(pd)); }},
      {"api-portal", [=] { return server::make_server(loopback, 0, pd, prof, w); }},
      {"chat", [=] { return chat::make_server(loopback, 0, pd, prof, w); }},
      {"profiling", [=] { return profiler::make_server(loopback, 0, pd, prof, w); }},
      {"scheduler", [=] { return scheduler::make_server(loopback, 0, pd, prof); }},
      {"explorer", [=] { return explorer::make_server(loopback, 0, pd, prof, w); }},
      {"dashboards", [=] { return dashboards::make_server(loopback, 0, pd, prof, w); }},
      {"executions", [=] { return executions::make_server(loopback, 0, pd, prof, w); }},
  };
}

void SuiteServer::start() {
  scheduler::sweep_interrupted(project_dir);
  {
    const std::string pd = project_dir;
    std::thread([pd] {
      set_thread_name("qel-suite-scheduler-tick");
      scheduler::tick_loop(
          pd, [](const std::string& dir, const std::vector<std::string>& argv) { return parlex::run_qel(dir, argv); });
    }).detach();
  }
  watcher = std::make_shared<utils::watcher::ProjectWatcher>(project_dir, profiles_dir);
  watcher->start();

  for (auto& [name, factory] : _factories()) {
    AppServer server;
    try {
      server = factory();
      if (!server) throw Error("the factory made no server");
    } catch (const std::exception& e) {
      logger()->warn("suite: app '" + name + "' failed to mount: " + e.what());
      continue;
    }
    _servers.emplace_back(name, server);
    mounts.emplace_back(name, server->server_address().second);
    const std::string thread_name = "qel-suite-" + name;
    std::thread([server, thread_name] {
      set_thread_name(thread_name);
      server->serve_forever();
    }).detach();
    _threads.push_back({thread_name, true});
  }

  http::ServerOptions options;
  options.thread_name = "qel-suite-front";
  options.log = [](const std::string& line) { logger()->debug("suite: " + line); };
  const auto* mount_table = &mounts;
  front = std::make_unique<http::Server>(
      host, port,
      [this, mount_table](http::Request& req, http::Response& res) {
        DispatchHandler(*this, *mount_table, req, res).proxy();
      },
      options);
  port = front->server_address().second;
}

void SuiteServer::serve_forever() {
  if (!front) throw Error("start() first");
  front->serve_forever();
}

void SuiteServer::shutdown() {
  if (watcher) {
    try {
      watcher->stop();
    } catch (const std::exception& e) {
      logger()->debug("suite: the watcher did not stop cleanly: {}", e.what());
    }
  }
  for (auto& [name, server] : _servers) {
    try {
      server->shutdown();
    } catch (const std::exception& e) {
      logger()->debug("suite: app {} did not shut down cleanly: {}", name, e.what());
    }
  }
  if (front) front->shutdown();
}

std::shared_ptr<utils::project::ProjectIndex> SuiteServer::_make_lint_index() {
  return std::make_shared<utils::project::ProjectIndex>(project_dir, profiles_dir, watcher);
}

std::shared_ptr<utils::project::ProjectIndex> SuiteServer::lint_index_for_request() {
  std::lock_guard lock(_lint_lock);
  if (!_lint_index) _lint_index = _make_lint_index();
  return _lint_index;
}

std::optional<int> SuiteServer::mount_port(const std::string& app) const {
  for (const auto& [name, p] : mounts)
    if (name == app) return p;
  return std::nullopt;
}

// ----------------------------------------------------------------------------------------------
// The process entry

int serve_suite_process(const std::string& project_dir, int port, const std::optional<std::string>& profiles_dir,
                        const std::string& host) {
  // The folder the user named is the one every reader of this process and of its children (the
  // assistant's key-file guard, a scheduled run, a verifying parse, dbt) looks in: before any
  // thread starts, it becomes the variable they all read when no flag names a folder.
  if (profiles_dir && !profiles_dir->empty()) ::setenv("DBT_PROFILES_DIR", paths::abspath(*profiles_dir).c_str(), 1);
  SuiteServer server(project_dir, port, profiles_dir, host);
  try {
    server.start();
  } catch (const http::NetError& e) {
    std::cout << "Cannot bind " << host << ":" << port << ": " << e.what() << "\n" << std::flush;
    return 1;
  } catch (const files::FileError& e) {
    std::cout << "Cannot bind " << host << ":" << port << ": " << e.what() << "\n" << std::flush;
    return 1;
  }
  const std::string abs = paths::abspath(project_dir);
  const std::string name = paths::basename(abs);
  cli::hostroll::register_(server.port, name, "suite", abs, hub::QEL_VERSION);
  std::cout << "QEL suite for '" << name << "' at http://localhost:" << server.port << " — " << server.mounts.size()
            << "/9 apps mounted\n"
            << std::flush;

  // Ctrl-C stops serving cleanly; SIGTERM (qel kill) is left to end the process at once.
  std::atomic<bool> interrupted{false};
  {
    http::Server* front = server.front.get();
    utils::interrupt::SigintClaim claim([&interrupted, front] {
      interrupted = true;
      front->request_shutdown();
    });
    server.serve_forever();
  }
  if (interrupted) server.shutdown();
  return 0;
}

int suite_cli(const std::vector<std::string>& argv) {
  args::ArgumentParser parser("Serve the portal suite of one project on one port", args::program_name() + " suite");
  args::add_project_dir(parser, args::ProjectDir::Required, "the project folder");
  parser.add_argument({"--port"}).type(args::Type::Int).required().help("the public port");
  args::add_profiles_dir(parser, "the folder of profiles.yml");
  parser.add_argument({"--host"}).default_value("127.0.0.1").help("the address to bind");
  const args::Namespace ns = parser.parse_args(argv);
  const long long port = ns.integer("port");
  if (port < 0 || port > 65535) {
    parser.error("argument --port: " + std::to_string(port) + " is not a port (0 to 65535)");
  }
  return serve_suite_process(ns.str("project_dir"), static_cast<int>(port), ns.opt_str("profiles_dir"), ns.str("host"));
}

}  // namespace qel::portal::suite
