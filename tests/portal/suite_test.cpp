#include "qel/portal/suite.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "portal/suite_server_peer.hpp"
#include "qel/cli/hostroll.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/portal/hub.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/watcher.hpp"
#include "support/testing.hpp"

namespace http = qel::http;
namespace suite = qel::portal::suite;
namespace hr = qel::cli::hostroll;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using suite::SuiteServerPeer;
using namespace std::chrono_literals;

namespace {

// A suite whose app table a test may replace, and whose lint index builds are counted.
class TestSuite : public suite::SuiteServer {
 public:
  using SuiteServer::SuiteServer;
  std::optional<suite::FactoryTable> table;
  std::atomic<int> index_builds{0};
  std::function<void()> before_index;
  suite::FactoryTable _factories() override { return table ? *table : SuiteServer::_factories(); }
  std::shared_ptr<qel::utils::project::ProjectIndex> _make_lint_index() override {
    ++index_builds;
    // A copy: a hook that blocks may still run while the suite is being destroyed.
    if (const auto hook = before_index) hook();
    return SuiteServer::_make_lint_index();
  }
};

// An inner app that answers every request with what it saw.
suite::AppServer echo_app() {
  return std::make_shared<http::Server>("127.0.0.1", 0, [](http::Request& req, http::Response& res) {
    std::string seen = req.method() + " " + req.target() + "\n";
    for (const auto& h : req.headers()) seen += h.name + ": " + h.value + "\n";
    seen += "\n" + req.read_body();
    res.send_response(200);
    res.send_header("Set-Cookie", "a=1");
    res.send_header("Keep-Alive", "timeout=5");
    res.send_header("Set-Cookie", "b=2");
    res.send_header("Content-Length", std::to_string(seen.size()));
    res.end_headers();
    res.write(seen);
  });
}

// An inner app answering in chunks without a length.
suite::AppServer chunked_app() {
  return std::make_shared<http::Server>("127.0.0.1", 0, [](http::Request&, http::Response& res) {
    res.send_response(201);
    res.send_header("Transfer-Encoding", "chunked");
    res.send_header("Connection", "keep-alive");
    res.end_headers();
    res.write("4\r\nwho \r\n6\r\nstream\r\n0\r\n\r\n");
  });
}

class Suite : public ::testing::Test {
 protected:
  TempDir tmp;
  EnvGuard env;
  std::string project;
  std::unique_ptr<TestSuite> s;
  std::thread serving;

  void SetUp() override {
    project = tmp / "shop";
    qel::testing::write_file(project + "/dbt_project.yml", "name: shop\n");
    qel::testing::write_file(project + "/models/orders.sql", "select 1 as id\n");
    qel::testing::write_file(project + "/target/index.html", "<html>catalog</html>");
    env.set("HOME", tmp / "home");
    hr::detail::set_registry(tmp / "home/.qel/serving.json");
  }
  void TearDown() override {
    if (s) {
      s->shutdown();
      if (serving.joinable()) serving.join();
      s.reset();
    }
    hr::detail::set_registry("");
    suite::detail::set_pill_file("");
  }

  void start(std::optional<suite::FactoryTable> table = std::nullopt, const std::string& host = "127.0.0.1") {
    s = std::make_unique<TestSuite>(project, 0, std::nullopt, host);
    s->table = std::move(table);
    s->start();
    serving = std::thread([this] { s->serve_forever(); });
  }
  int port() const { return s->port; }

  http::FetchResult get(const std::string& target, http::Headers headers = {}, const std::string& method = "GET",
                        const std::string& body = "") {
    bool has_host = false;
    for (const auto& h : headers) has_host = has_host || http::iequals(h.name, "host");
    if (!has_host) headers.insert(headers.begin(), {"Host", "localhost:" + std::to_string(port())});
    return http::fetch("127.0.0.1", port(), method, target, headers, body);
  }

  std::vector<Value> events() {
    std::vector<Value> out;
    auto text = qel::files::try_read_text(tmp / "home/.qel/events.jsonl");
    if (!text) return out;
    for (const auto& line : qel::text::splitlines(*text))
      if (!line.empty()) out.push_back(qel::parse_json(line));
    return out;
  }
};

}  // namespace

TEST_F(Suite, MountsTheNineAppsAndServesThem) {
  start();
  ASSERT_EQ(s->mounts.size(), 9u);
  std::vector<std::string> names;
  for (const auto& [name, p] : s->mounts) {
    names.push_back(name);
    EXPECT_GT(p, 0);
  }
  EXPECT_EQ(names, suite::APP_NAMES);
  ASSERT_EQ(SuiteServerPeer::threads(*s).size(), 9u);
  EXPECT_EQ(SuiteServerPeer::threads(*s)[2].name, "qel-suite-api-portal");  // whole, past the 15-byte OS limit
  EXPECT_TRUE(SuiteServerPeer::threads(*s)[2].daemon);
  EXPECT_GT(port(), 0);

  auto hub = get("/");
  EXPECT_EQ(hub.head.status, 200);
  EXPECT_NE(hub.body.find("/suite/pill.js"), std::string::npos);
  auto status = get("/hub/status");
  EXPECT_EQ(status.body, "{\"version\": \"" + std::string(qel::portal::hub::QEL_VERSION) + "\"}");
  auto catalog = get("/catalog/");
  EXPECT_EQ(catalog.body, "<html>catalog</html>");
  EXPECT_EQ(get("/catalog/../dbt_project.yml").head.status, 404);
  auto chat = get("/chat?x=1");
  EXPECT_EQ(chat.head.status, 200);
  EXPECT_NE(chat.body.find("data-app=\"chat\""), std::string::npos);
}

TEST_F(Suite, AFailingAppIsLeftOutWithAWarning) {
  qel::log::Capture capture;
  suite::FactoryTable table;
  for (const auto& name : suite::APP_NAMES) {
    if (name == "chat")
      table.emplace_back(name, []() -> suite::AppServer { throw qel::Error("boom"); });
    else
      table.emplace_back(name, echo_app);
  }
  start(table);
  EXPECT_EQ(s->mounts.size(), 8u);
  EXPECT_EQ(SuiteServerPeer::threads(*s).size(), 8u);
  EXPECT_FALSE(s->mount_port("chat"));
  EXPECT_EQ(s->mounts[3].first, "profiling");
  auto warnings = capture.texts("qel.portal.suite");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "suite: app 'chat' failed to mount: boom"), warnings.end());

  auto r = get("/chat");
  EXPECT_EQ(r.head.status, 503);
  EXPECT_EQ(r.head.reason, "Service Unavailable");
  EXPECT_EQ(http::find_header(r.head.headers, "Connection"), "close");
  EXPECT_NE(r.body.find("this app failed to start — check the suite log"), std::string::npos);
}

TEST_F(Suite, RoutingTable) {
  std::vector<std::pair<std::string, int>> mounts;
  int n = 1000;
  for (const auto& name : suite::APP_NAMES) mounts.emplace_back(name, ++n);
  auto port_of = [&](const std::string& app) {
    for (const auto& [name, p] : mounts)
      if (name == app) return p;
    return 0;
  };
  struct Case {
    std::string target, app, inner, redirect;
  };
  const std::vector<Case> cases = {
      {"/", "hub", "/", ""},
      {"/?tab=2", "hub", "/?tab=2", ""},
      {"/hub/status", "hub", "/hub/status", ""},
      {"/hub", "hub", "/hub", ""},
      {"/settings/engines", "hub", "/settings/engines", ""},
      {"/favicon.ico", "hub", "/favicon.ico", ""},
      {"/catalog", "catalog", "", "/catalog/"},
      {"/catalog?x=1", "catalog", "", "/catalog/"},
      {"/catalog/", "catalog", "/", ""},
      {"/catalog/index.html?x=1", "catalog", "/index.html?x=1", ""},
      {"/catalog/a.css?v=1", "catalog", "/a.css?v=1", ""},
      {"/chat", "chat", "/", ""},
      {"/chat/", "chat", "/", ""},
      {"/chat?x=1", "chat", "/", ""},
      {"/chat/api/send", "chat", "/chat/api/send", ""},
      {"/portal", "api-portal", "/", ""},
      {"/api", "api-portal", "/api", ""},
      {"/api/models", "api-portal", "/api/models", ""},
      {"/profiling", "profiling", "/", ""},
      {"/profiler", "profiling", "/profiler", ""},
      {"//chat", "chat", "//chat", ""},
      {"/executions/", "executions", "/", ""},
      {"/explorer/x?y=1", "explorer", "/explorer/x?y=1", ""},
  };
  for (const auto& c : cases) {
    auto t = suite::detail::target(c.target, mounts);
    EXPECT_EQ(t.port.value_or(0), port_of(c.app)) << c.target;
    EXPECT_EQ(t.inner_path.value_or(""), c.inner) << c.target;
    EXPECT_EQ(t.redirect.value_or(""), c.redirect) << c.target;
  }
  mounts.erase(mounts.begin() + 1);  // the catalog did not mount: the redirect still stands
  auto t = suite::detail::target("/catalog", mounts);
  EXPECT_FALSE(t.port);
  EXPECT_EQ(t.redirect, "/catalog/");

  struct Open {
    std::string method, target, app;
  };
  const std::vector<Open> opens = {
      {"GET", "/", "hub"},        {"GET", "/?x=1", "hub"},        {"GET", "/chat", "chat"},
      {"GET", "/chat/", "chat"},  {"GET", "/catalog", "catalog"}, {"GET", "/catalog/", "catalog"},
      {"GET", "/hub/status", ""}, {"POST", "/chat", ""},          {"GET", "/nope", ""},
      {"GET", "/chat/api/x", ""}, {"GET", "/hub", "hub"},
  };
  for (const auto& o : opens) EXPECT_EQ(suite::detail::app_opened(o.method, o.target), o.app) << o.method << o.target;
}

TEST_F(Suite, HostPeerAndOriginGuards) {
  struct HostCase {
    std::optional<std::string> host;
    std::string bind;
    bool ok;
  };
  const std::vector<HostCase> hosts = {
      {"localhost:46100", "127.0.0.1", true},   {"127.0.0.1", "127.0.0.1", true},
      {"[::1]:46100", "127.0.0.1", true},       {"::1", "127.0.0.1", true},
      {std::nullopt, "127.0.0.1", true},        {"LOCALHOST", "127.0.0.1", true},
      {"evil.example", "127.0.0.1", false},     {"192.168.1.20:46100", "127.0.0.1", false},
      {"0.0.0.0:46100", "0.0.0.0", true},       {"0.0.0.0:46100", "127.0.0.1", false},
      {"localhost.evil:1", "127.0.0.1", false}, {"[::2]:1", "127.0.0.1", false},
  };
  for (const auto& c : hosts)
    EXPECT_EQ(suite::detail::host_ok(c.host, c.bind), c.ok) << c.host.value_or("(none)") << c.bind;

  struct PeerCase {
    std::string peer;
    std::optional<std::string> host;
    bool ok;
  };
  const std::vector<PeerCase> peers = {
      {"127.0.0.1", "localhost:46100", true},  {"::1", "[::1]:46100", true},
      {"127.0.0.1", std::nullopt, true},       {"10.0.0.5", "localhost:46100", false},
      {"192.168.1.2", "localhost", false},     {"127.0.0.2", "localhost", false},
      {"::ffff:10.0.0.1", "localhost", false}, {"127.0.0.1", "192.168.1.2:46100", false},
  };
  for (const auto& c : peers) EXPECT_EQ(suite::detail::front_ok(c.peer, c.host), c.ok) << c.peer;

  struct OriginCase {
    std::string origin, bind;
    int port;
    bool ok;
  };
  const std::vector<OriginCase> origins = {
      {"http://localhost:46100", "127.0.0.1", 46100, true},
      {"http://127.0.0.1:46100", "127.0.0.1", 46100, true},
      {"http://[::1]:46100", "127.0.0.1", 46100, true},
      {"http://localhost:46101", "127.0.0.1", 46100, false},
      {"http://evil.example", "127.0.0.1", 46100, false},
      {"https://localhost:46100", "127.0.0.1", 46100, false},
      {"null", "127.0.0.1", 46100, false},
      {"http://localhost", "127.0.0.1", 80, true},
      {"http://0.0.0.0:46100", "0.0.0.0", 46100, true},
  };
  for (const auto& c : origins) EXPECT_EQ(suite::detail::origin_ok(c.origin, c.bind, c.port), c.ok) << c.origin;
}

TEST_F(Suite, TheProxy) {
  suite::FactoryTable table;
  for (const auto& name : suite::APP_NAMES) table.emplace_back(name, name == "explorer" ? chunked_app : echo_app);
  start(table);
  const std::string origin = "http://localhost:" + std::to_string(port());

  // Refused hosts: 403, never counted.
  auto refused = get("/", {{"Host", "evil.example"}});
  EXPECT_EQ(refused.head.status, 403);
  EXPECT_EQ(refused.body, "{\"error\": \"suite answers local hosts only (DNS-rebinding guard)\"}");

  // Forwarded: method, inner path, end-to-end headers in order (repeats too), hop headers gone,
  // and the client named by the front alone (a client's own X-QEL-Peer dropped).
  auto r = get("/chat",
               {{"X-A", "1"},
                {"Connection", "keep-alive"},
                {"TE", "trailers"},
                {"X-QEL-Peer", "203.0.113.9"},
                {"X-A", "2"},
                {"Cookie", "c=1"}},
               "POST", "hello");
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body, "POST /\nHost: localhost:" + std::to_string(port()) +
                        "\nX-A: 1\nX-A: 2\nCookie: c=1\nContent-Length: 5\nX-QEL-Peer: 127.0.0.1\n\nhello");
  EXPECT_EQ(http::find_headers(r.head.headers, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(http::find_header(r.head.headers, "Keep-Alive"));
  EXPECT_EQ(http::find_header(r.head.headers, "Content-Length"), std::to_string(r.body.size()));
  const auto state = http::find_header(r.head.headers, "X-QEL-Project-State");
  ASSERT_TRUE(state);
  EXPECT_TRUE(qel::Regex(R"(^ok; last-good=\d+\.\d{3}; gen=1$)").fullmatch(*state)) << *state;

  auto verbatim = get("/chat/api/x?y=1");
  EXPECT_EQ(verbatim.body.substr(0, verbatim.body.find('\n')), "GET /chat/api/x?y=1");

  // A length kept keeps the connection: two answers on one.
  {
    http::Client c("127.0.0.1", port(), 5s);
    for (int i = 0; i < 2; ++i) {
      c.send_request("GET", "/api/models", {{"Host", "localhost"}});
      auto head = c.read_head();
      EXPECT_TRUE(head.keep_alive);
      EXPECT_EQ(c.read_body().substr(0, 15), "GET /api/models");
    }
  }
  // No length: no Transfer-Encoding, Connection close, the body ends with the connection.
  auto chunked = get("/explorer");
  EXPECT_EQ(chunked.head.status, 201);
  EXPECT_EQ(chunked.body, "who stream");
  EXPECT_FALSE(chunked.head.content_length);
  EXPECT_FALSE(http::find_header(chunked.head.headers, "Transfer-Encoding"));
  EXPECT_EQ(http::find_header(chunked.head.headers, "Connection"), "close");

  // A chunked request body is forwarded whole, with a length.
  {
    http::Client c("127.0.0.1", port(), 5s);
    c.write_raw(
        "POST /api/x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    c.read_head();
    const std::string body = c.read_body();
    EXPECT_NE(body.find("Content-Length: 5\n\nabcde"), std::string::npos) << body;
    EXPECT_EQ(body.find("Transfer-Encoding"), std::string::npos);
  }

  // Redirect, HEAD, oversized and malformed bodies.
  auto redirect = get("/catalog?x=1");
  EXPECT_EQ(redirect.head.status, 301);
  EXPECT_EQ(http::find_header(redirect.head.headers, "Location"), "/catalog/");
  EXPECT_EQ(http::find_header(redirect.head.headers, "Content-Length"), "0");
  EXPECT_EQ(get("/", {}, "HEAD").head.status, 501);
  for (const auto& [raw, status] : std::vector<std::pair<std::string, int>>{
           {"POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108865\r\n\r\n", 413},
           {"POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5x\r\n\r\n", 400}}) {
    http::Client c("127.0.0.1", port(), 5s);
    c.write_raw(raw);
    auto head = c.read_head();
    EXPECT_EQ(head.status, status);
    EXPECT_FALSE(head.keep_alive);
  }

  // Cross-site writes are refused; same-origin ones and reads pass; an unread body closes.
  auto cross = get("/api/x", {{"Origin", "http://evil.example"}}, "POST", "x");
  EXPECT_EQ(cross.head.status, 403);
  EXPECT_EQ(cross.body, "{\"error\": \"suite answers same-origin requests only (cross-site guard)\"}");
  EXPECT_EQ(http::find_header(cross.head.headers, "Connection"), "close");
  EXPECT_EQ(get("/api/x", {{"Origin", origin}}, "DELETE").head.status, 200);
  EXPECT_EQ(get("/api/x", {{"Origin", "http://evil.example"}}).head.status, 200);

  // A dead inner port gives 502.
  SuiteServerPeer::servers(*s)[2].second->shutdown();
  auto dead = get("/portal");
  EXPECT_EQ(dead.head.status, 502);
  EXPECT_EQ(dead.head.reason, "Bad Gateway");
  EXPECT_NE(dead.body.find("suite proxy error: Connection refused"), std::string::npos);

  // App opens as counted: GET of a bare app path or "/", whether mounted or not.
  std::vector<std::string> opened;
  for (const auto& e : events())
    if (e["event"] == "app_open") opened.push_back(e["app"].get<std::string>());
  EXPECT_EQ(opened, (std::vector<std::string>{"explorer", "catalog", "api-portal"}));
}

TEST_F(Suite, FrontEndpoints) {
  start();
  auto st = get("/project/state");
  EXPECT_EQ(st.head.status, 200);
  EXPECT_EQ(http::find_header(st.head.headers, "Content-Type"), "application/json");
  EXPECT_EQ(qel::parse_json(st.body), s->watcher->state()->to_json());
  EXPECT_FALSE(http::find_header(st.head.headers, "X-QEL-Project-State"));
  EXPECT_EQ(get("/project/state?x=1").head.status, 200);
  EXPECT_TRUE(http::find_header(get("/project/state/").head.headers, "X-QEL-Project-State"));
  EXPECT_EQ(get("/project/state", {}, "POST").body, "{\"error\": \"method not allowed\"}");
  EXPECT_EQ(get("/project/lint").head.status, 405);
  EXPECT_EQ(get("/project/state", {{"Host", "192.168.1.2"}}).head.status, 403);

  auto pill = get("/suite/pill.js");
  EXPECT_EQ(pill.head.status, 200);
  EXPECT_EQ(http::find_header(pill.head.headers, "Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_NE(pill.body.find("/project/state"), std::string::npos);
  suite::detail::set_pill_file(tmp / "nowhere/suite_pill.js");
  auto missing = get("/suite/pill.js");
  EXPECT_EQ(missing.head.status, 500);
  EXPECT_EQ(missing.body, "{\"error\": \"suite_pill.js missing from package\"}");

  // Lint: two first requests at once build one index.
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  s->before_index = [&] {
    std::unique_lock lock(m);
    ++waiting;
    cv.wait_for(lock, 200ms, [&] { return waiting > 1; });
  };
  auto lint = [&](const std::string& body) { return get("/project/lint", {}, "POST", body); };
  auto a = std::async(std::launch::async, lint, R"({"model_name": "x", "sql": "select * from {{ ref('orders') }}"})");
  auto b = std::async(std::launch::async, lint, R"({"model_name": "y", "sql": "select * from {{ ref('nope') }}"})");
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(s->index_builds, 1);
  const Value la = qel::parse_json(ra.body);
  EXPECT_EQ(la["ok"], true) << ra.body;
  EXPECT_EQ(la["generation"], s->watcher->state()->generation);
  EXPECT_EQ(qel::parse_json(rb.body)["findings"][0]["rule"], "unknown-ref");

  for (const std::string body : {"", "not json", "{}"}) {
    const Value r = qel::parse_json(lint(body).body);
    EXPECT_EQ(r["model"], "") << body;
    EXPECT_EQ(r["findings"][0]["rule"], "empty-sql") << body;
  }
  auto array = lint("[1, 2]");
  EXPECT_EQ(array.head.status, 500);
  EXPECT_EQ(qel::parse_json(array.body)["error"].get<std::string>().rfind("lint failed: ", 0), 0u);

  // Without a watcher: the fixed broken state, and no generation in lint answers.
  s->watcher.reset();
  EXPECT_EQ(get("/project/state").body,
            "{\"state\": \"broken\", \"error\": {\"cls\": \"Internal\", \"file\": null, \"line\": "
            "null, \"message\": \"watcher not started\"}, \"watcher\": \"down\", \"generation\": 0, "
            "\"last_parse_ts\": null, \"parse_duration\": null, \"model_count\": 0}");
}

TEST_F(Suite, StateHeaderBeforeTheFirstGoodParse) {
  ::unlink((project + "/dbt_project.yml").c_str());
  start();
  auto r = get("/chat");
  EXPECT_EQ(http::find_header(r.head.headers, "X-QEL-Project-State"), "broken; last-good=never; gen=1");
  EXPECT_EQ(qel::parse_json(get("/project/state").body)["state"], "broken");
}

TEST_F(Suite, StartAndShutdownEdges) {
  TestSuite never(project, 0);
  EXPECT_THROW(never.serve_forever(), qel::Error);
  never.shutdown();  // never started: nothing to do

  http::Server holder("127.0.0.1", 0, [](http::Request&, http::Response&) {});
  TestSuite blocked(project, holder.server_address().second);
  EXPECT_THROW(blocked.start(), http::NetError);
  EXPECT_FALSE(blocked.front);
  EXPECT_EQ(blocked.port, holder.server_address().second);
  EXPECT_EQ(blocked.mounts.size(), 9u);  // the apps stay until shutdown
  blocked.shutdown();
}

// `qel suite` as a real child process.
TEST_F(Suite, TheSuiteProcess) {
  auto run = [&](int port) {
    qel::process::Options o;
    o.argv = {
        qel::testing::binary_dir() + "/bin/qel", "suite", "--project-dir", "shop", "--port", std::to_string(port)};
    o.cwd = tmp.path();
    o.env["HOME"] = tmp / "home";
    o.err = qel::process::Output::Capture;
    auto [child, banner] = qel::testing::start_until_first_line(o, 30s);
    EXPECT_TRUE(banner);
    return std::make_pair(std::move(child), banner.value_or(""));
  };
  const std::string registry = tmp / "home/.qel/serving.json";

  auto [child, banner] = run(0);
  qel::Regex re(R"(^QEL suite for 'shop' at http://localhost:(\d+) — 9/9 apps mounted$)");
  auto m = re.fullmatch(banner);
  ASSERT_TRUE(m) << banner;
  const int bound = std::stoi(m->str(1));
  Value doc = qel::parse_json(qel::testing::read_file(registry));
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["pid"], child->pid());
  EXPECT_EQ(doc[0]["port"], bound);
  EXPECT_EQ(doc[0]["project"], "shop");
  EXPECT_EQ(doc[0]["app"], "suite");
  EXPECT_EQ(doc[0]["project_dir"], project);
  EXPECT_EQ(doc[0]["version"], qel::portal::hub::QEL_VERSION);
  EXPECT_EQ(http::fetch("127.0.0.1", bound, "GET", "/hub/status").head.status, 200);

  // A held port: one line, status 1, nothing registered.
  {
    qel::process::Options o;
    o.argv = {
        qel::testing::binary_dir() + "/bin/qel", "suite", "--project-dir", project, "--port", std::to_string(bound)};
    o.env["HOME"] = tmp / "home";
    auto r = qel::process::run(o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Cannot bind 127.0.0.1:" + std::to_string(bound) + ": Address already in use\n");
    EXPECT_EQ(qel::parse_json(qel::testing::read_file(registry)).size(), 1u);
  }

  // Ctrl-C: a clean end, status 0, the entry left for the registry to prune.
  child->signal(SIGINT);
  auto done = child->wait_for(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 0) << done->err;
  EXPECT_EQ(qel::parse_json(qel::testing::read_file(registry)).size(), 1u);

  // SIGTERM (what qel kill sends) ends it at once.
  auto [second, banner2] = run(0);
  EXPECT_TRUE(re.fullmatch(banner2)) << banner2;
  second->signal(SIGTERM);
  auto ended = second->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->code, 0);
}

// Two Host headers are refused before any guard or route looks at one of them, and an app that
// answers without reading a large body has its own answer passed on.
TEST_F(Suite, TwoHostsAndAnAnswerBeforeTheBody) {
  // The clock stands still: the time a loaded machine takes to move the body is not what is tested.
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  suite::FactoryTable table;
  for (const auto& name : suite::APP_NAMES) {
    if (name == "chat") {
      table.emplace_back(name, [] {
        return std::make_shared<http::Server>("127.0.0.1", 0, [](http::Request&, http::Response& res) {
          res.send_response(413);
          res.send_header("Content-Length", "7");
          res.end_headers();
          res.write("too big");
        });
      });
    } else {
      table.emplace_back(name, echo_app);
    }
  }
  start(table);
  for (const auto& second : {"evil.example", "localhost"}) {
    http::Client c("127.0.0.1", port(), 5s);
    c.write_raw(std::string("GET /hub/status HTTP/1.1\r\nHost: localhost\r\nHost: ") + second + "\r\n\r\n");
    EXPECT_EQ(c.read_head().status, 400) << second;
  }
  auto r = get("/chat/api/upload", {}, "POST", std::string(16 << 20, 'x'));
  EXPECT_EQ(r.head.status, 413);
  EXPECT_EQ(r.body, "too big");
}

TEST_F(Suite, APortOutsideTheRangeIsAUsageError) {
  for (const char* bad : {"99999", "65536", "-1"}) {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel", "suite", "--project-dir", project, "--port", bad};
    o.env["HOME"] = tmp / "home";
    o.timeout = 30s;
    auto r = qel::process::run(o);
    EXPECT_EQ(r.code, 2) << bad << r.out << r.err;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("error: argument --port: "), std::string::npos) << r.err;
  }
  EXPECT_FALSE(qel::paths::lexists(tmp / "home/.qel/serving.json"));
}

namespace {

// Field `n` (from 3, the state) of /proc/<pid>/stat.
long long stat_field(pid_t pid, int n) {
  const std::string stat = qel::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto fields = qel::text::split_ws(stat.substr(stat.rfind(')') + 1));
  return std::stoll(fields.at(static_cast<std::size_t>(n - 3)));
}

int thread_count(pid_t pid) {
  for (const auto& line : qel::text::splitlines(qel::testing::read_file("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

// 500 idle connections against a suite limited to 256 descriptors: it keeps answering, its thread
// count stays bounded, and while they sit there it spends no CPU.
TEST_F(Suite, ServesUnderIdleConnectionsAndFewDescriptors) {
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 1024 && mine.rlim_max >= 1024) {
    rlimit raised = mine;
    raised.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  qel::process::Options o;
  o.argv = {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" suite --project-dir \"$1\" --port 0",
            qel::testing::binary_dir() + "/bin/qel", project};
  o.env["HOME"] = tmp / "home";
  o.err = qel::process::Output::Null;
  auto [child, banner] = qel::testing::start_until_first_line(o);
  ASSERT_TRUE(banner);
  auto m = qel::Regex(R"(http://localhost:(\d+) )").search(*banner);
  ASSERT_TRUE(m);
  const int bound = std::stoi(m->str(1));

  std::vector<int> idle;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(bound));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    idle.push_back(fd);
  }
  // A suite that stopped answering hangs for ever; one that answers does so in well under 2 s on
  // an idle machine. The client waits longer than that so a loaded test machine does not fail it.
  for (int round = 0; round < 2; ++round) {
    http::Client c("127.0.0.1", bound, 15s);
    c.send_request("GET", "/hub/status", {{"Host", "localhost"}});
    EXPECT_EQ(c.read_head().status, 200) << round;
  }
  EXPECT_LT(thread_count(child->pid()), 256 + 64);
  const long long before = stat_field(child->pid(), 14) + stat_field(child->pid(), 15);
  std::this_thread::sleep_for(500ms);
  const long long after = stat_field(child->pid(), 14) + stat_field(child->pid(), 15);
  EXPECT_LT(after - before, ::sysconf(_SC_CLK_TCK) / 5) << "CPU ticks spent idle";

  for (int fd : idle) ::close(fd);
  child->signal(SIGTERM);
  EXPECT_TRUE(child->wait_for(30s));
}

// A thousand clients that never finish their requests (silent, a head cut short or trickling, a
// body that stops coming) hold none of the front's workers: proxied requests are answered while
// all of them stay open. The front's time-outs stand still meanwhile (a manual clock).
TEST_F(Suite, AThousandSlowClientsLeaveTheFrontAnswering) {
  constexpr int SLOW = 1000;
  if (auto why = qel::testing::too_few_descriptors(2 * SLOW + 512, "a thousand loopback clients and the suite");
      !why.empty())
    GTEST_SKIP() << why;
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  suite::FactoryTable table;
  for (const auto& name : suite::APP_NAMES) table.emplace_back(name, echo_app);
  start(table);
  qel::testing::SlowClients slow(port(), SLOW);
  ASSERT_TRUE(qel::testing::wait_until([&] { return s->front->open_connections() == SLOW; }, 60s));
  const http::Headers host = {{"Host", "localhost:" + std::to_string(port())}};
  for (int round = 0; round < 3; ++round) {
    slow.trickle();
    // Generous: an answer that comes at all while they stay open is what counts here.
    auto r = http::fetch("127.0.0.1", port(), "POST", "/chat/api/send", host, "hello", 60s);
    EXPECT_EQ(r.head.status, 200) << round;
    EXPECT_EQ(r.body.rfind("POST /chat/api/send\n", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("\n\nhello"), std::string::npos) << r.body;
  }
  EXPECT_EQ(slow.still_open(), static_cast<std::size_t>(SLOW));
}

// A thousand clients that ask the front for an 8 MiB manifest and never read it, far more than
// the front has workers, hold no worker of the front or of the catalog: the file goes out from
// disk as each client takes it, and probes are answered while they all stay. The idle time stands
// still meanwhile (a manual clock), so only answers written by the servers' loops let the probes
// through. (How fast the probes come and what the crowd costs in memory is the bench's.)
TEST_F(Suite, ClientsThatNeverReadACatalogFileHoldNoWorker) {
  constexpr int CROWD = 1000;
  // Each client: its socket, the front's connection, the front's to the catalog and the catalog's.
  if (auto why = qel::testing::too_few_descriptors(4 * CROWD + 512, "the never-reading clients and the suite");
      !why.empty())
    GTEST_SKIP() << why;
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const std::string manifest = "{\"nodes\": \"" + std::string((8 << 20) - 14, 'm') + "\"}";
  qel::testing::write_file(project + "/target/manifest.json", manifest);
  start();
  // One client that reads gets the file whole, through the front.
  auto whole = http::fetch("127.0.0.1", port(), "GET", "/catalog/manifest.json", {{"Host", "localhost"}}, {}, 60s);
  EXPECT_EQ(whole.head.status, 200);
  EXPECT_TRUE(whole.body == manifest);
  qel::testing::NeverReaders crowd(port(), CROWD, "/catalog/manifest.json", "localhost");
  // Generous limits: that the answers begin and the probes are answered at all is what counts.
  ASSERT_TRUE(qel::testing::wait_until([&] { return crowd.answered() == CROWD; }, 120s)) << crowd.answered();
  for (int round = 0; round < 10; ++round) {
    auto r = http::fetch("127.0.0.1", port(), "GET", "/hub/status", {{"Host", "localhost"}}, {}, 60s);
    EXPECT_EQ(r.head.status, 200) << round;
    // An app's answer through the front too, while the crowd holds the catalog's.
    auto c = http::fetch("127.0.0.1", port(), "GET", "/catalog/", {{"Host", "localhost"}}, {}, 60s);
    EXPECT_EQ(c.head.status, 200) << round;
  }
  // They all stay, each with its answer under way.
  EXPECT_TRUE(
      qel::testing::wait_until([&] { return s->front->open_connections() == static_cast<std::size_t>(CROWD); }, 60s));
}

// The suite's end waits for a request of the front still being answered, however long it takes,
// and says so, since the front's handlers use the suite.
TEST_F(Suite, TheEndWaitsForTheFrontsLastHandler) {
  start(suite::FactoryTable{{"hub", echo_app}});
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  s->before_index = [entered, released] {
    entered->set_value();
    released.wait();
  };
  auto lint = std::async(std::launch::async, [this] {
    try {
      return get("/project/lint", {}, "POST", "{}").head.status;
    } catch (const std::exception&) {
      return 0;  // the connection was cut under the answer
    }
  });
  ASSERT_EQ(entered->get_future().wait_for(60s), std::future_status::ready);
  qel::log::Capture capture;
  s->shutdown();
  serving.join();
  auto ending = std::async(std::launch::async, [this] { s.reset(); });
  const std::string said = "suite: waiting for the requests still being answered to end before stopping";
  auto waiting = [&] {
    for (const auto& t : capture.texts())
      if (t == said) return true;
    return false;
  };
  ASSERT_TRUE(qel::testing::wait_until(waiting, 60s));
  EXPECT_EQ(ending.wait_for(0s), std::future_status::timeout);  // the handler still runs
  release->set_value();
  ASSERT_EQ(ending.wait_for(60s), std::future_status::ready);
  lint.get();
}
