/*
 * Checks named loggers by comparing what reaches file descriptor 2 with what a Capture collects in
 * memory. Console text goes through stderr_of, which redirects the descriptor around a callback,
 * and then often through unstamped, which removes the time. Loggers are shared across the process
 * by name, so the tests use separate names, and those that care about the console level settle
 * QEL_LOG_LEVEL before fetching a logger.
 */
#include "qel/core/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/secrets.hpp"
#include "support/testing.hpp"

namespace qel::log {
namespace {

using qel::testing::EnvGuard;
using qel::testing::TempDir;

// What `body` writes to file descriptor 2.
std::string stderr_of(const std::function<void()>& body) {
  TempDir tmp;
  const std::string path = tmp / "stderr";
  // Text still held by stdio belongs to the time before body, so it must leave before descriptor 2
  // is switched.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  // Must come before descriptor 2 is restored, or buffered output of body would reach the real
  // stderr and be missing from the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return testing::read_file(path);
}

// A console line of dbt's look less its stamp ("HH:MM:SS  "); the whole line when it has none.
std::string unstamped(const std::string& line) {
  // The size test comes first because the later ones index up to position 9. "12:34:56  degraded"
  // passes and loses its first 10 characters.
  const bool stamped = line.size() >= 10 && line[2] == ':' && line[5] == ':' && line.substr(8, 2) == "  " &&
                       std::isdigit(static_cast<unsigned char>(line[0])) &&
                       std::isdigit(static_cast<unsigned char>(line[7]));
  return stamped ? line.substr(10) : line;
}

// A logged line shows no credential: neither a value the process knows to be secret nor one that
// has a secret's shape, on the console as in a capture.
TEST(Log, EveryLineIsMasked) {
  EnvGuard env;
  env.unset("QEL_LOG_LEVEL");
  // This value has no telltale shape, so only remembering it can mask it; the password in the URL
  // below is masked without being remembered.
  secrets::remember_secret_values({"Known-Value-3141"});
  Capture cap;
  const std::string err =
      stderr_of([&] { get("qel.test.masked")->warn("load failed: auth Known-Value-3141 at postgres://u:pw@h/db"); });
  EXPECT_EQ(unstamped(err), "load failed: auth **** at postgres://u:****@h/db\n");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].text, "load failed: auth **** at postgres://u:****@h/db");
  secrets::detail::forget_known_values();
}

TEST(Log, SameLoggerPerName) {
  EXPECT_EQ(get("qel.test.same"), get("qel.test.same"));
  EXPECT_NE(get("qel.test.same"), get("qel.test.other"));
  EXPECT_EQ(spdlog::get("qel.test.same"), get("qel.test.same"));
}

TEST(Log, CaptureTakesDebugLinesOfOldAndNewLoggers) {
  EnvGuard env;
  env.unset("QEL_LOG_LEVEL");
  // One logger exists before the capture and the other is first fetched during it; both must
  // deliver to it.
  auto before = get("qel.test.before");
  EXPECT_FALSE(before->should_log(spdlog::level::debug));  // warning and above by default
  {
    Capture cap;
    const std::string err = stderr_of([&] {
      before->debug("swallowed {}", 42);
      get("qel.test.after")->warn("degraded");
    });
    // The console still shows warnings only, as a stamped line of dbt's look: no module's name.
    EXPECT_EQ(unstamped(err), "degraded\n");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].logger, "qel.test.before");
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_EQ(lines[0].text, "swallowed 42");
    EXPECT_EQ(lines[1].level, spdlog::level::warn);
    EXPECT_EQ(cap.texts("qel.test.after"), std::vector<std::string>{"degraded"});
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"swallowed 42", "degraded"}));
    {
      Capture inner;
      before->info("both");
      EXPECT_EQ(inner.texts(), std::vector<std::string>{"both"});
    }
    // The end of the inner capture must not put the level back to warning while the outer one is
    // still open.
    before->debug("outer still on");
    EXPECT_EQ(cap.texts().back(), "outer still on");
  }
  EXPECT_FALSE(before->should_log(spdlog::level::debug));
  EXPECT_FALSE(get("qel.test.after")->should_log(spdlog::level::debug));
}

TEST(Log, ConsoleKeepsItsLevelWhileCapturing) {
  EnvGuard env;
  env.set("QEL_LOG_LEVEL", "error");
  auto lg = get("qel.test.console");
  Capture cap;
  const std::string err = stderr_of([&] {
    lg->debug("quiet debug");
    lg->warn("quiet warning");
    lg->error("loud error");
  });
  EXPECT_EQ(err.find("quiet"), std::string::npos) << err;
  EXPECT_NE(err.find("loud error"), std::string::npos) << err;
  EXPECT_EQ(err.find("qel.test.console"), std::string::npos) << err;
  // All three lines are captured although the console level let only the error through.
  EXPECT_EQ(cap.texts().size(), 3u);

  env.set("QEL_LOG_LEVEL", "off");
  auto silent = get("qel.test.silent");
  EXPECT_TRUE(stderr_of([&] { silent->critical("nothing"); }).empty());
}

TEST(Log, CaptureFromManyThreads) {
  Capture cap;
  std::vector<std::thread> threads;
  // Four threads share two names through t % 2, so fetching a logger is contended as well as
  // writing; 4 * 250 gives the 1000 lines expected.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto lg = get("qel.test.thread" + std::to_string(t % 2));
      for (int i = 0; i < 250; ++i) lg->debug("line {}", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.lines().size(), 1000u);
}

}  // namespace
}  // namespace qel::log
