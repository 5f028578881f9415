#include "qel/cli/serve.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "qel/cli/hostroll.hpp"
#include "qel/core/files.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/portal/hub.hpp"
#include "support/testing.hpp"

namespace serve = qel::cli::serve;
namespace hr = qel::cli::hostroll;
namespace http = qel::http;
namespace paths = qel::paths;
namespace process = qel::process;
namespace threads = qel::threads;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using namespace std::chrono_literals;

namespace {

void write_exec(const std::string& path, const std::string& text) {
  qel::testing::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// A loopback server that answers every request with `status` and `body`. Its time-outs are off so
// that it never sleeps on a test's manual clock.
struct Answering {
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::atomic<int> requests{0};
  // `before` (when given) runs ahead of each answer with the number of requests so far.
  Answering(int status, std::string body, const std::string& host = "127.0.0.1", std::function<void(int)> before = {}) {
    http::ServerOptions opts;
    opts.request_timeout.reset();
    opts.idle_timeout.reset();
    server = std::make_unique<http::Server>(
        host, 0,
        [this, status, body, before](http::Request&, http::Response& res) {
          const int n = ++requests;
          if (before) before(n);
          res.send_response(status);
          res.send_header("Content-Length", std::to_string(body.size()));
          res.end_headers();
          res.write(body);
        },
        opts);
    thread = std::thread([this] { server->serve_forever(); });
  }
  ~Answering() {
    server->shutdown();
    thread.join();
  }
  int port() const { return server->server_address().second; }
};

// A socket that accepts connections (the kernel does) and never answers.
struct Silent {
  int fd = -1;
  int port = 0;
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd); }
};

}  // namespace

TEST(ServeArgv, CommandPrefix) {
  TempDir tmp;
  EnvGuard env;
  write_exec(tmp / "bin/qel", "#!/bin/sh\n");
  write_exec(tmp / "bin/qel-dev", "#!/bin/sh\n");
  qel::testing::write_file(tmp / "plain/qel", "#!/bin/sh\n");  // not executable
  write_exec(tmp / "path/qel", "#!/bin/sh\n");
  paths::make_dirs(tmp / "empty");
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string running(self, static_cast<std::size_t>(n));

  struct Case {
    std::string argv0, path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {tmp / "bin/qel", tmp / "path", tmp / "bin/qel"},
      {tmp / "bin/qel", tmp / "empty", tmp / "bin/qel"},
      {tmp / "plain/qel", tmp / "path", tmp / "path/qel"},
      {tmp / "bin/qel-dev", tmp / "path", tmp / "path/qel"},
      {tmp / "plain/qel", tmp / "empty", running},
      {tmp / "bin/qel-dev", tmp / "empty", running},
      {"", tmp / "empty", running},
  };
  for (const auto& c : cases) {
    serve::detail::set_argv0(c.argv0);
    env.set("PATH", c.path);
    EXPECT_EQ(serve::detail::qel_argv(), std::vector<std::string>{c.expected}) << c.argv0 << " " << c.path;
  }
  serve::detail::set_argv0("");
}

TEST(ServeProbe, PortOpen) {
  Answering listener(200, "");
  EXPECT_TRUE(serve::detail::port_open(listener.port()));
  EXPECT_TRUE(serve::detail::port_open(listener.port(), "localhost"));
  EXPECT_FALSE(serve::detail::port_open(qel::testing::free_port()));
  EXPECT_FALSE(serve::detail::port_open(listener.port(), "no-such-host.invalid"));
}

TEST(ServeProbe, RunningSuiteVersion) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {200, "{\"version\": \"9.9.9\"}", "9.9.9"},
      {200, "{\"version\": 3}", "3"},
      {200, "{\"version\": \"\"}", std::nullopt},
      {200, "{\"other\": 1}", std::nullopt},
      {404, "{\"version\": \"9.9.9\"}", std::nullopt},
      {200, "not json", std::nullopt},
      {200, "[\"9.9.9\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    Answering suite(c.status, c.body);
    EXPECT_EQ(serve::detail::running_suite_version(std::nullopt, suite.port()), c.expected) << c.body;
  }

  // The registry entry's version wins; an entry without one asks the suite.
  Answering suite(200, "{\"version\": \"from-status\"}");
  Value entry = {{"pid", 1}, {"port", suite.port()}, {"version", "from-entry"}};
  EXPECT_EQ(serve::detail::running_suite_version(entry, suite.port()), "from-entry");
  EXPECT_EQ(suite.requests.load(), 0);
  entry.erase("version");
  EXPECT_EQ(serve::detail::running_suite_version(entry, suite.port()), "from-status");
  entry["version"] = nullptr;
  EXPECT_EQ(serve::detail::running_suite_version(entry, suite.port()), "from-status");

  // Nothing listening, or a listener that never answers within the time-out.
  EXPECT_EQ(serve::detail::running_suite_version(std::nullopt, qel::testing::free_port()), std::nullopt);
  Silent silent;
  EXPECT_EQ(serve::detail::running_suite_version(std::nullopt, silent.port, "127.0.0.1", 0.2), std::nullopt);
}

TEST(ServeSpawn, DetachedWithItsOutputAppended) {
  TempDir tmp;
  const std::string log = tmp / "a/b/suite.log";
  // The child reports its pid, its session id (field 6 of /proc/<pid>/stat) and its stdin.
  const std::vector<std::string> argv = {
      "/bin/sh", "-c", "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0)\"; echo \"$0\" >&2",
      "to-stderr"};
  serve::detail::spawn(argv, log);
  ASSERT_TRUE(qel::testing::wait_until([&] {
    auto t = qel::files::try_read_text(log);
    return t && t->find("to-stderr\n") != std::string::npos;
  }));
  serve::detail::spawn(argv, log);
  ASSERT_TRUE(qel::testing::wait_until([&] {
    auto t = qel::files::try_read_text(log);
    return t && qel::text::splitlines(*t).size() == 4;
  }));
  for (const auto& line : qel::text::splitlines(qel::testing::read_file(log))) {
    if (line == "to-stderr") continue;
    const auto words = qel::text::split(line, " ");
    ASSERT_EQ(words.size(), 3u) << line;
    EXPECT_EQ(words[0], words[1]) << "the child leads a session of its own";
    EXPECT_EQ(words[2], "/dev/null");
  }

  EXPECT_THROW(serve::detail::spawn({tmp / "no/such/program"}, log), process::NotFound);
  EXPECT_THROW(serve::detail::spawn({"no-such-program-of-qel"}, log), process::NotFound);
}

namespace {

// Sleeps on a manual clock that the test moves; waits on conditions (the HTTP client's time-outs)
// in real time, so that only the launcher's own sleeps are moved and counted.
class SleepsOnManual : public threads::Clock {
 public:
  threads::ManualClock manual;
  double now() const override { return manual.now(); }
  bool sleep_for(threads::Duration d, const threads::StopToken& stop = {}) override {
    return manual.sleep_for(d, stop);
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, threads::Duration timeout,
                const threads::StopToken& stop, const std::function<bool()>& ready) override {
    return real.wait_for(lock, cv, timeout, stop, ready);
  }

 private:
  threads::RealClock real;
};

// serve_suite on a manual clock, in-process: a temporary registry, a project pinned to a port, a
// `qel` script as the command prefix that only logs its arguments, and an xdg-open stub on PATH.
class ServeOnClock : public ::testing::Test {
 protected:
  TempDir tmp;
  EnvGuard env;
  std::string project;
  std::shared_ptr<SleepsOnManual> clock = std::make_shared<SleepsOnManual>();

  void SetUp() override {
    project = tmp / "shop";
    qel::testing::write_file(project + "/dbt_project.yml", "name: shop\n");
    hr::detail::set_registry(tmp / "home/.qel/serving.json");
    write_exec(tmp / "bin/qel", "#!/bin/sh\necho \"started: $*\"\n");
    serve::detail::set_argv0(tmp / "bin/qel");
    write_exec(tmp / "stubs/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (tmp / "opened") + "'\n");
    env.set("PATH", (tmp / "stubs") + ":/usr/bin:/bin");
  }
  void TearDown() override {
    hr::detail::set_registry("");
    serve::detail::set_argv0("");
  }
  void pin(int port) {
    qel::testing::write_file(project + "/qel_project.yml", "suite_port: " + std::to_string(port) + "\n");
  }

  // Runs serve_suite, moving the clock on by 0.2 s (the longest sleep it takes) whenever it
  // sleeps, so that each advance wakes one sleep. Answers (code, stdout); `sleeps` counts them.
  int sleeps = 0;
  std::pair<int, std::string> run() {
    threads::ScopedClock scoped(clock);
    std::atomic<bool> done{false};
    int code = -1;
    ::testing::internal::CaptureStdout();
    std::thread t([&] {
      code = serve::serve_suite(project, std::nullopt, "127.0.0.1", true);
      done = true;
    });
    while (!done) {
      if (clock->manual.wait_for_sleepers(1, 20ms)) {
        clock->manual.advance(0.2s);
        ++sleeps;
      }
    }
    t.join();
    return {code, ::testing::internal::GetCapturedStdout()};
  }
  // An outdated suite of the project on `port`, registered without a version: its process is a
  // `sleep` of this test.
  std::unique_ptr<process::Child> register_outdated(int port) {
    process::Options opts;
    opts.argv = {"sleep", "60"};
    opts.group = process::Group::NewGroup;
    auto sleeper = process::Child::start(opts);
    Value entry = {{"pid", sleeper->pid()},
                   {"port", port},
                   {"project", "shop"},
                   {"app", "suite"},
                   {"started", 0},
                   {"project_dir", project},
                   {"proc_start", *process::start_time(sleeper->pid())}};
    qel::testing::write_file(tmp / "home/.qel/serving.json", qel::json_text(Value::array({entry})));
    return sleeper;
  }
  std::string failure_line(int port) {
    return "❌ suite did not come up on :" + std::to_string(port) + " — see " +
           (project + "/.qel/web_apps/suite/suite.log") + "\n";
  }
};

}  // namespace

TEST_F(ServeOnClock, AChildThatNeverAnswersFails) {
  const int port = qel::testing::free_port();
  pin(port);
  auto [code, out] = run();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "\n" + failure_line(port));
  EXPECT_EQ(sleeps, 50) << "fifty probes, each followed by a sleep";
  // The child was started with the whole command line, its output in the suite log.
  ASSERT_TRUE(qel::testing::wait_until([&] { return paths::is_file(project + "/.qel/web_apps/suite/suite.log"); }));
  EXPECT_TRUE(qel::testing::wait_until([&] {
    return qel::testing::read_file(project + "/.qel/web_apps/suite/suite.log") ==
           "started: suite --port " + std::to_string(port) + " --project-dir " + project + " --host 127.0.0.1\n";
  }));
  EXPECT_FALSE(paths::exists(tmp / "opened"));
}

TEST_F(ServeOnClock, AnOldSuiteThatKeepsAnsweringIsNotARestart) {
  // An outdated suite of the project whose port is a server of this test that reports an old
  // version and stays up.
  Answering old(200, "{\"version\": \"0.0.1\"}");
  pin(old.port());
  auto sleeper = register_outdated(old.port());

  auto [code, out] = run();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "↻ suite on :" + std::to_string(old.port()) + " runs qel 0.0.1, you have " +
                     qel::portal::hub::QEL_VERSION + " — restarting\n\n" + failure_line(old.port()));
  // The registered process was stopped and its entry dropped; the release wait ran all its fifty
  // probes (and the stop its polls, at most 5 s of them).
  EXPECT_TRUE(sleeper->wait_for(10s).has_value());
  EXPECT_EQ(hr::detail::load(), Value::array());
  EXPECT_GE(sleeps, 50);
  // The started child (the logging script) ends at once; the launcher asks for its version until
  // it has, at most 60 s of sleeps.
  EXPECT_LE(sleeps, 50 + 25 + 300);
  EXPECT_FALSE(paths::exists(tmp / "opened"));
}

TEST_F(ServeOnClock, AStartedChildThatRegistersAfterItsPortAnswersIsWaitedFor) {
  // The port answers at once, without a version, as a suite does between binding its port and
  // registering; the started child (a script that keeps running) registers this version only
  // after the launcher's first version query that follows the start (the second request, after
  // the version gate's; this test's process stands in as the registrant).
  const std::string registry = tmp / "home/.qel/serving.json";
  const Value registered = {{"pid", ::getpid()},
                            {"project", "shop"},
                            {"app", "suite"},
                            {"project_dir", project},
                            {"version", qel::portal::hub::QEL_VERSION}};
  Answering port_holder(404, "", "127.0.0.1", [&](int n) {
    if (n == 2) qel::testing::write_file(registry, qel::json_text(Value::array({registered})));
  });
  pin(port_holder.port());
  auto outdated = register_outdated(port_holder.port());
  write_exec(tmp / "bin/qel", "#!/bin/sh\necho $$ > '" + (tmp / "child.pid") + "'\nexec sleep 60\n");

  auto [code, out] = run();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("✅ QEL suite · 'shop'"), std::string::npos) << out;
  EXPECT_EQ(port_holder.requests, 2) << "the second answer came from the registry";
  ASSERT_TRUE(qel::testing::wait_until([&] { return paths::is_file(tmp / "child.pid"); }));
  ::kill(std::stoi(qel::testing::read_file(tmp / "child.pid")), SIGKILL);
}
