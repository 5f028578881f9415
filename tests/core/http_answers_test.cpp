// The HTTP server's answers that a client does not read: a worker's write that waits for room,
// and answers handed to the server's loop (a text, a file, a source), which no client holds a
// worker for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http_test_support.hpp"
#include "qel/core/http.hpp"
#include "qel/core/threads.hpp"
#include "support/testing.hpp"

using namespace std::chrono_literals;
using namespace http_test;

using qel::testing::NeverReaders;

// Clients that ask for a large answer and never read it hold a worker each while the answer waits
// for room, but only for the server's idle time: then their connections close and the workers
// serve others. The server meanwhile accepts at once, and a client that reads gets all.
TEST(Http, ClientsThatNeverReadTheirAnswerHoldNoWorkerPastTheIdleTime) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  constexpr int WORKERS = 4;
  constexpr std::size_t PIECE = 1 << 20;
  constexpr int PIECES = 64;  // far more than the sockets' buffers take
  http::ServerOptions opts;
  opts.max_workers = WORKERS;
  opts.idle_timeout = 20s;
  // The later client's request is timed from its accept on the same clock: were the clock moved on
  // before that request came whole (a slow client thread), its connection would close unanswered.
  // Only the stalled answers are timed here.
  opts.request_timeout = std::nullopt;
  const std::string piece(PIECE, 'x');
  Running srv(
      [&](http::Request& req, http::Response& res) {
        if (req.target() != "/big") return answer(res, 200, "probe");
        res.send_response(200);
        res.send_header("Content-Length", std::to_string(PIECE * PIECES));
        res.end_headers();
        for (int i = 0; i < PIECES; ++i) res.write(piece);
      },
      opts);
  // A client that reads takes the whole answer, however often the socket was full.
  EXPECT_EQ(http::fetch("127.0.0.1", srv.port(), "GET", "/big", {}, {}, 60s).body.size(), PIECE * PIECES);

  NeverReaders stuck(srv.port(), WORKERS, "/big");
  ASSERT_TRUE(soon([&] { return srv.server.open_connections() == WORKERS; }));
  // Every worker is held; later requests are still accepted at once, and answered once the stalled
  // answers have made no progress for the idle time.
  auto later = std::async(std::launch::async,
                          [&] { return http::fetch("127.0.0.1", srv.port(), "GET", "/probe", {}, {}, 60s).body; });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(http::probe("127.0.0.1", srv.port(), 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Each stalled write waits the idle time from its stall; one that stalls after an advance is
  // timed from then, so the clock moves on until every one has given up.
  auto all_done = [&] { return later.wait_for(0s) == std::future_status::ready && srv.server.open_connections() == 0; };
  for (int round = 0; round < 2 * WORKERS && !all_done(); ++round) {
    ASSERT_TRUE(clock->wait_for_sleeper_until(clock->now() + 20, 60s)) << "no stalled write waits " << round;
    clock->advance(qel::threads::Duration(20));
    soon(all_done);
  }
  EXPECT_EQ(later.get(), "probe");
  EXPECT_EQ(srv.server.open_connections(), 0u);
}

namespace {

// A pipe's read end as an answer's body: what the test writes reaches the client as it comes, the
// pipe's end is the body's end, and a cut-off is told to `cut`.
class PipeSource : public http::BodySource {
 public:
  PipeSource(int rd, std::function<void(const std::string&)> cut) : rd_(rd), cut_(std::move(cut)) {}
  ~PipeSource() override { ::close(rd_); }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;
  int fd() const override { return rd_; }
  std::size_t read(char* out, std::size_t max, bool& again) override {
    again = false;
    const ssize_t n = ::read(rd_, out, max);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN) throw std::runtime_error("the pipe failed");
    again = true;
    return 0;
  }
  std::optional<std::chrono::milliseconds> stall_limit() const override { return 30s; }
  void cut_off(const std::string& why) noexcept override { cut_(why); }

 private:
  int rd_;
  std::function<void(const std::string&)> cut_;
};

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return out;
}

}  // namespace

// An answer handed to the server's loop (a text, a file) is written as the client takes it: a
// client that reads gets every byte and its connection serves the next request; clients that
// never read, more of them than there are workers, hold none of the workers, so others are
// answered meanwhile; and each such answer is cut off once the client has taken nothing of it for
// the idle time. A file that ends short of the length given cuts its answer off there.
TEST(Http, AnswersHandedToTheLoopHoldNoWorker) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  qel::testing::TempDir dir;
  const std::string text = pattern(8 << 20, 1);
  const std::string bytes = pattern(8 << 20, 2);
  qel::testing::write_file(dir / "big.bin", bytes);
  http::ServerOptions opts;
  opts.max_workers = 2;
  opts.idle_timeout = 20s;
  Running srv(
      [&](http::Request& req, http::Response& res) {
        if (req.target() == "/text") {
          res.send_response(200);
          res.send_header("Content-Length", std::to_string(text.size()));
          res.send_body(text);
        } else if (req.target() == "/file" || req.target() == "/short") {
          const int fd = ::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
          const std::uint64_t claimed = bytes.size() + (req.target() == "/short" ? 100 : 0);
          res.send_response(200);
          res.send_header("Content-Length", std::to_string(claimed));
          res.send_file(fd, 0, claimed);
        } else {
          answer(res, 200, "probe");
        }
      },
      opts);
  {
    http::Client c("127.0.0.1", srv.port(), 60s);
    for (const auto& [target, expected] :
         std::vector<std::pair<std::string, std::string>>{{"/text", text}, {"/file", bytes}, {"/probe", "probe"}}) {
      c.send_request("GET", target, {});
      const auto head = c.read_head();
      EXPECT_EQ(head.status, 200) << target;
      EXPECT_TRUE(head.keep_alive) << target;
      EXPECT_TRUE(c.read_body() == expected) << target;
    }
  }
  EXPECT_THROW(http::fetch("127.0.0.1", srv.port(), "GET", "/short", {}, {}, 60s), qel::Error);

  NeverReaders texts(srv.port(), 8, "/text");
  NeverReaders files(srv.port(), 8, "/file");
  ASSERT_TRUE(qel::testing::wait_until([&] { return texts.answered() == 8 && files.answered() == 8; }, 60s));
  EXPECT_EQ(http::fetch("127.0.0.1", srv.port(), "GET", "/probe", {}, {}, 60s).body, "probe");
  ASSERT_TRUE(soon([&] { return srv.server.open_connections() == 16; }));
  // The idle time counts from the last bytes a client's socket took: one that took more after an
  // advance is timed from then, so the clock moves on until every answer has been cut off.
  const auto all_cut = [&] { return srv.server.open_connections() == 0; };
  for (int round = 0; round < 16 && !all_cut(); ++round) {
    ASSERT_TRUE(clock->wait_for_sleeper_until(clock->now() + 20, 60s)) << "no answer waits " << round;
    clock->advance(qel::threads::Duration(20));
    // Every answer is cut now, or one that took bytes meanwhile waits its idle time again.
    qel::testing::wait_until([&] { return all_cut() || clock->wait_for_sleeper_until(clock->now() + 20, 10ms); }, 60s);
  }
  EXPECT_TRUE(all_cut());
}

namespace {

// The local port of a connected IPv4 socket.
int local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// A server whose answer to the test's client is the read end of a pipe (PipeSource): the test holds
// the write end and hears each cut-off. Any other client is refused at once: another test on the
// machine that took this port for a free one may probe it or ask it something, and its request
// must not take the test's pipe (nor its answer be cut off in the test's count).
class PipedAnswers {
 public:
  PipedAnswers()
      : srv_([this](http::Request& req, http::Response& res) {
          {
            std::lock_guard lock(m_);
            if (req.peer_port() != client_port_) return res.send_error(404);
          }
          int fds[2];
          ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
          {
            std::lock_guard lock(m_);
            wr_ = fds[1];
          }
          res.send_response(200);
          res.send_header("Connection", "close");
          res.close_connection();
          res.send_stream(std::make_unique<PipeSource>(fds[0], [this](const std::string& why) {
            std::lock_guard lock(m_);
            cuts_.push_back(why);
          }));
        }) {}
  ~PipedAnswers() { close_writer(); }
  PipedAnswers(const PipedAnswers&) = delete;
  PipedAnswers& operator=(const PipedAnswers&) = delete;

  int port() const { return srv_.port(); }
  // The client whose request gets the pipe; any other is refused.
  void serve(const http::Client& client) {
    std::lock_guard lock(m_);
    client_port_ = local_port(client.fd());
  }
  // The write end of the client's answer's pipe, made before the answer's head is sent (so known
  // once the client has read the head); -1 when none is open.
  int writer() {
    std::lock_guard lock(m_);
    return wr_;
  }
  void close_writer() {
    std::lock_guard lock(m_);
    if (wr_ >= 0) ::close(wr_);
    wr_ = -1;
  }
  std::vector<std::string> cuts() {
    std::lock_guard lock(m_);
    return cuts_;
  }

 private:
  std::mutex m_;
  int client_port_ = -1;
  int wr_ = -1;
  std::vector<std::string> cuts_;
  Running srv_;  // last: serves once the rest is set, and stops first
};

}  // namespace

// A body read from a source reaches the client piece by piece as the source gives it; the source's
// end is the answer's end, and no cut-off.
TEST(Http, AStreamedSourceReachesTheClientAsItComes) {
  auto clock = std::make_shared<qel::threads::ManualClock>();  // time stands: no limit is reached
  qel::threads::ScopedClock scoped(clock);
  PipedAnswers answers;
  http::Client c("127.0.0.1", answers.port(), 60s);
  answers.serve(c);
  c.send_request("GET", "/", {});
  EXPECT_EQ(c.read_head().status, 200);
  const int wr = answers.writer();
  ASSERT_GE(wr, 0);
  for (const std::string piece : {"one", "two"}) {
    ASSERT_EQ(::write(wr, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    EXPECT_EQ(c.read_some(), piece);
  }
  answers.close_writer();
  EXPECT_EQ(c.read_some(), "");
  EXPECT_TRUE(answers.cuts().empty());
}

// A source that gives nothing for its limit, counted from its last bytes, has the answer cut off,
// and is told why. The server and the clock are this test's own: a server's timer thread may still
// sleep until a deadline its loop has since dropped (it leaves it only when it next runs), and on a
// clock shared with an earlier answer such a sleeper could be taken for the one this test waits for.
TEST(Http, AStreamedSourceThatStallsPastItsLimitIsCutOff) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  PipedAnswers answers;
  http::Client c("127.0.0.1", answers.port(), 60s);
  answers.serve(c);
  c.send_request("GET", "/", {});
  EXPECT_EQ(c.read_head().status, 200);
  const int wr = answers.writer();
  ASSERT_GE(wr, 0);
  // The source has said "later": its limit runs from then, and bytes that come within it start it
  // again.
  ASSERT_TRUE(clock->wait_for_sleeper_until(clock->now() + 30, 60s));
  clock->advance(qel::threads::Duration(20));
  ASSERT_EQ(::write(wr, "one", 3), 3);
  EXPECT_EQ(c.read_some(), "one");
  ASSERT_TRUE(clock->wait_for_sleeper_until(clock->now() + 30, 60s)) << "the limit does not run from the last bytes";
  clock->advance(qel::threads::Duration(30));
  EXPECT_EQ(c.read_some(), "");
  EXPECT_EQ(answers.cuts(), (std::vector<std::string>{"timed out"}));
}
