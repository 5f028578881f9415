/*
 * Drives the chat proposal endpoints over real loopback sockets and checks both the HTTP status
 * and the effect on disk and in the proposal store. The fixture runs the servers on threads of the
 * test process, so a proposal stored directly by a test is visible to the handlers through the
 * shared parlex::PROPOSALS. Requests are written by hand, which lets a test choose the source
 * address, Host, Origin and peer header separately. Servers must be shut down before their threads
 * are joined, and the store is cleared around each test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "qel/cli/hostroll.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/portal/suite.hpp"
#include "support/testing.hpp"

namespace http = qel::http;
namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// One request with Connection: close from the source address `from` (any 127.0.0.0/8 address):
// (status, body).
std::pair<int, std::string> raw_request(const std::string& from, int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // The port stays zero, so the system picks a free one; binding fixes only the address the server
  // sees as its peer.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  std::size_t sent = 0;
  // A write may take only part of the request, so the loop resumes at the first unsent byte and
  // gives up on an error.
  while (sent < request.size()) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection, so a request without Connection: close could
  // block here.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The status sits at offset 9: in "HTTP/1.1 403 ..." characters 9 to 11 are "403", so a shorter
  // answer has no code and yields 0.
  if (answer.size() < 12) return {0, answer};
  const auto body_at = answer.find("\r\n\r\n");
  return {std::stoi(answer.substr(9, 3)), body_at == std::string::npos ? "" : answer.substr(body_at + 4)};
}

// Each line in extra_headers must end with its own CRLF, since the next header is appended
// directly after it.
std::string post(const std::string& path, const std::string& body, const std::string& extra_headers) {
  return "POST " + path + " HTTP/1.1\r\n" + extra_headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class ChatProposals : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path());
    // Keeps the registry inside the temporary home; TearDown resets it because the setting
    // outlives the fixture.
    qel::cli::hostroll::detail::set_registry(home / ".qel/serving.json");
    write_file(dir / "dbt_project.yml", "name: p\n");
    parlex::PROPOSALS.clear();
  }
  void TearDown() override {
    // shutdown() makes serve_forever() return; joining first would wait forever.
    for (auto& [server, thread] : servers) {
      server->shutdown();
      thread.join();
    }
    if (suite) {
      suite->shutdown();
      suite_thread.join();
    }
    qel::cli::hostroll::detail::set_registry("");
    parlex::PROPOSALS.clear();
  }
  int chat_port() {
    // Port 0 asks for any free port, so the real one is read back from the server.
    auto server = qel::portal::chat::make_server("127.0.0.1", 0, dir.path(), std::nullopt);
    const int port = server->server_address().second;
    // The lambda holds its own shared_ptr, keeping the server alive while its thread runs.
    servers.emplace_back(server, std::thread([server] { server->serve_forever(); }));
    return port;
  }
  // Call at most once per test: assigning to suite_thread while it is still joinable would
  // terminate the process.
  int suite_port() {
    suite = std::make_unique<qel::portal::suite::SuiteServer>(dir.path(), 0);
    suite->start();
    suite_thread = std::thread([this] { suite->serve_forever(); });
    return suite->port;
  }
  Value file_proposal(const std::string& path) {
    Value f = Value::object();
    f["path"] = path;
    f["content"] = "select 1\n";
    f["label"] = "model file";
    return parlex::detail::new_proposal("file", f);
  }

  EnvGuard env;
  TempDir home;
  TempDir dir;
  std::vector<std::pair<std::shared_ptr<http::Server>, std::thread>> servers;
  std::unique_ptr<qel::portal::suite::SuiteServer> suite;
  std::thread suite_thread;
};

}  // namespace

TEST_F(ChatProposals, ApiListsAppliesAndDismissesForLocalSameOriginClients) {
  const int port = chat_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const Value a = file_proposal("a.sql");
  const Value b = file_proposal("b.sql");

  auto listed =
      raw_request("127.0.0.1", port, "GET /chat/api/proposals HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(listed.first, 200);
  EXPECT_EQ(qel::parse_json(listed.second)["proposals"].size(), 2u);

  auto applied = raw_request("127.0.0.1", port,
                             post("/chat/api/proposals/apply", R"({"id": ")" + a["id"].get<std::string>() + R"("})",
                                  host + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"));
  EXPECT_EQ(applied.first, 200) << applied.second;
  EXPECT_EQ(qel::parse_json(applied.second)["path"], "models/a.sql");
  EXPECT_EQ(read_file(dir / "models/a.sql"), "select 1\n");

  // Applying consumed the proposal, so the same id is now unknown.
  auto again = raw_request(
      "127.0.0.1", port, post("/chat/api/proposals/apply", R"({"id": ")" + a["id"].get<std::string>() + R"("})", host));
  EXPECT_EQ(again,
            std::make_pair(404, std::string(R"({"error": "proposal expired or unknown \u2014 ask Ozmer again"})")));

  auto dismissed =
      raw_request("127.0.0.1", port,
                  post("/chat/api/proposals/dismiss", R"({"id": ")" + b["id"].get<std::string>() + R"("})", host));
  EXPECT_EQ(dismissed.first, 200);
  // Empty because a left by being applied and b by being dismissed.
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
  EXPECT_EQ(raw_request("127.0.0.1", port, post("/chat/api/proposals/apply", "not json", host)).first, 400);
}

TEST_F(ChatProposals, ForeignOriginsHostsAndPeersChangeNothing) {
  const int port = chat_port();
  const int front = suite_port();
  const Value a = file_proposal("a.sql");
  const std::string body = R"({"id": ")" + a["id"].get<std::string>() + R"("})";
  const std::string local = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string via_front = "Host: localhost:" + std::to_string(front) + "\r\n";
  struct Case {
    std::string from;
    int port;
    std::string headers;
  };
  // Each case spoils one thing about a request whose id is valid: the origin (a different port on
  // localhost counts as foreign), the host, the reported peer or the source address.
  const std::vector<Case> cases = {
      {"127.0.0.1", port, local + "Origin: http://evil.example\r\n"},
      {"127.0.0.1", port, local + "Origin: http://localhost:1\r\n"},
      {"127.0.0.1", port, "Host: evil.example\r\n"},
      {"127.0.0.1", port, local + "X-QEL-Peer: 203.0.113.9\r\n"},
      {"127.0.0.1", front, via_front + "Origin: http://evil.example\r\n"},
      // A client that is not this machine's loopback address, forging the header the front sets.
      {"127.0.0.2", front, via_front + "X-QEL-Peer: 127.0.0.1\r\n"},
      {"127.0.0.2", front, via_front},
  };
  for (const auto& c : cases) {
    for (const char* action : {"apply", "dismiss"}) {
      const auto r = raw_request(c.from, c.port, post(std::string("/chat/api/proposals/") + action, body, c.headers));
      EXPECT_EQ(r.first, 403) << c.from << " " << c.headers << r.second;
    }
  }
  // After 14 refused requests, seven cases times two actions, the file is unwritten and the
  // proposal still pending.
  EXPECT_FALSE(qel::paths::exists(dir / "models/a.sql"));
  EXPECT_EQ(parlex::PROPOSALS.snapshot().size(), 1u);

  // Through the front from this machine, the proposal applies.
  const auto ok = raw_request("127.0.0.1", front,
                              post("/chat/api/proposals/apply", body,
                                   via_front + "Origin: http://localhost:" + std::to_string(front) + "\r\n"));
  // The same body succeeds here, which shows the refusals came from the headers and addresses, not
  // from a bad id.
  EXPECT_EQ(ok.first, 200) << ok.second;
  EXPECT_EQ(read_file(dir / "models/a.sql"), "select 1\n");
}
