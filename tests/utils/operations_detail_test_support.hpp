// What the tests of the record's attribution and readers share: a project with private temporary
// and home folders, object keys, file times, a bounded wait and a clock that ticks on every read.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/operations.hpp"
#include "support/testing.hpp"
#include "utils/operation_peer.hpp"

namespace fs = std::filesystem;
namespace ops = qel::utils::operations;
namespace d = qel::utils::operations::detail;
using ops::Operation;
using ops::OperationPeer;
using ops::WalkResult;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;
// A dbt project in a temporary folder; the system temporary folder and the user's home are
// private to it, so footprint samples see only what the test puts there.
struct Project {
  TempDir tmp;
  EnvGuard env;
  std::string dir = tmp / "project";
  std::string home = tmp / "home";
  std::string systmp = tmp / "systmp";
  Project() {
    write_file(dir + "/dbt_project.yml", "name: shop\n");
    fs::create_directories(home);
    fs::create_directories(systmp);
    env.set("HOME", home);
    env.set("TMPDIR", systmp);
  }
  std::string executions() const { return dir + "/.qel/executions"; }
};

inline std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

inline void write_bytes(const std::string& path, std::size_t n) { write_file(path, std::string(n, 'x')); }

inline void set_mtime(const std::string& path, double epoch) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(epoch);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((epoch - static_cast<double>(times[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// A clock that moves on by `tick` seconds every time it is read, so a walk's budget runs out
// after a known number of folders.
class TickingClock final : public qel::threads::Clock {
 public:
  explicit TickingClock(double tick) : tick_(tick) {}
  double now() const override { return now_.fetch_add(tick_) + tick_; }
  bool sleep_for(qel::threads::Duration, const qel::threads::StopToken& = {}) override { return true; }
  bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable_any&, qel::threads::Duration,
                const qel::threads::StopToken&, const std::function<bool()>& ready) override {
    return ready();
  }

 private:
  double tick_;
  mutable std::atomic<double> now_{0.0};
};
