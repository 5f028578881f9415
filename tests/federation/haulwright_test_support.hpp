// What the tests of the tool runner share: scripted tools that count their calls, a manual clock
// pumped while a call runs, the layer's warnings, and a fixture with a clean slate of process-wide
// state.
#pragma once

#include "federation/haulwright_peer.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/federation/staging.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/interrupt.hpp"
#include "support/testing.hpp"

namespace hw = qel::federation::haulwright;
namespace staging = qel::federation::staging;
using hw::Haulwright;
using hw::HaulwrightPeer;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::wait_until;
using qel::testing::write_file;
using qel::threads::ManualClock;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
const char* const LOGGER = "qel.federation.haulwright";

inline std::string write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A tool that answers each call with the next entry of `steps` (the last one repeats): a shell
// fragment that prints and exits. Every call appends its argument vector to <dir>/calls.
inline std::string scripted_tool(const TempDir& dir, const std::vector<std::string>& steps) {
  std::string body = "D='" + dir.path() + "'\n";
  body += "printf '%s\\n' \"$*\" >> \"$D/calls\"\n";
  body += "n=$(wc -l < \"$D/calls\")\ncase $n in\n";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    body += (i + 1 == steps.size() ? std::string("*") : std::to_string(i + 1)) + ") " + steps[i] + " ;;\n";
  }
  body += "esac\n";
  return write_script(dir / "sling", body);
}

inline std::size_t calls(const TempDir& dir) {
  if (!qel::paths::exists(dir / "calls")) return 0;
  return qel::text::splitlines(read_file(dir / "calls")).size();
}

// When `pumped` moves the manual clock: only in the pauses between the tool's runs (its retry and
// wake waits), or also while a tool runs (to reach a run's own time-out).
enum class Pump { BetweenRuns, AlsoWhileToolsRun };

// Walks a wait that sleeps on the manual clock through what it says and to its bound: to its first
// line (TURN_NOTICE_S), its next (WAIT_SAY_EVERY_S on), then past TURN_WAIT_S, each step taken
// once the wait sleeps again. False when it did not sleep again.
[[nodiscard]] inline bool walk_wait_to_its_bound(ManualClock& clock) {
  for (const double step : {hw::TURN_NOTICE_S, hw::detail::WAIT_SAY_EVERY_S, hw::TURN_WAIT_S}) {
    if (!clock.wait_for_sleepers(1)) return false;
    clock.advance(std::chrono::duration<double>(step));
  }
  return true;
}

// Runs `fn` on a thread while moving the manual clock on by one second whenever something sleeps
// on it, so retry and wake waits of minutes pass at once; answers fn's result. By default time
// stands still while a tool process lives: the runner's wait for the tool sleeps on the clock too,
// and a clock moved on while a slow machine still starts the tool would cut the run at its
// time-out before the tool could answer.
template <class F>
auto pumped(ManualClock& clock, F fn, Pump when = Pump::BetweenRuns) -> decltype(fn()) {
  std::atomic<bool> done{false};
  std::optional<decltype(fn())> result;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  });
  while (!done) {
    if (clock.sleepers() > 0 && (when == Pump::AlsoWhileToolsRun || hw::detail::live_children().empty())) {
      clock.advance(1s);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  worker.join();
  if (error) std::rethrow_exception(error);
  return *result;
}

inline std::vector<std::string> warnings(const qel::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.logger == LOGGER && line.level == spdlog::level::warn) out.push_back(line.text);
  }
  return out;
}

// A clean slate of process-wide state for each test.
class HaulwrightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Haulwright::clear_global_limit();
    qel::utils::interrupt::detail::reset();
    env.set("SLING_HOME_DIR", home / "sling-home");
    // The engine is present, so the fetch guard stays out of the way unless a test removes it.
    write_script(home / "sling-home/bin/duckdb/v1/duckdb", "exit 0\n");
  }
  void TearDown() override {
    Haulwright::clear_global_limit();
    qel::utils::interrupt::detail::reset();
  }
  TempDir home;
  EnvGuard env;
};
