// What the tests of the transfer half share: a clock that records each wait, readers of the
// layer's log, DuckDB and SQLite helpers, and a fixture that scripts the local transfer tool.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include "federation/haulwright_peer.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/federation/bulkload.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/federation/types.hpp"
#include "qel/utils/interrupt.hpp"
#include "support/testing.hpp"

namespace hw = qel::federation::haulwright;
namespace fs = std::filesystem;
using hw::ExtractionTask;
using hw::Haulwright;
using hw::HaulwrightPeer;
using hw::LoadTask;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
const char* const LOGGER = "qel.federation.haulwright";

// Every wait is recorded and passes at once; waits on a condition (a child's end) take real time.
class RecordingClock final : public qel::threads::Clock {
 public:
  double now() const override {
    std::lock_guard lock(mutex_);
    return real_.now() + skipped_;
  }
  bool sleep_for(qel::threads::Duration d, const qel::threads::StopToken& stop = {}) override {
    if (stop.stop_requested()) return false;
    if (d.count() <= 0) return true;
    std::function<void()> due;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d.count());
      skipped_ += d.count();
      if (hook_ && skipped_ >= hook_at_) due = std::exchange(hook_, nullptr);
    }
    if (due) due();
    return true;
  }
  // Runs `fn` once, on the thread that sleeps, when the waits recorded add up to `total` seconds.
  void at(double total, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    hook_at_ = total;
    hook_ = std::move(fn);
  }
  // The seconds every wait recorded so far adds up to.
  double slept() const {
    std::lock_guard lock(mutex_);
    return skipped_;
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, qel::threads::Duration timeout,
                const qel::threads::StopToken& stop, const std::function<bool()>& ready) override {
    return real_.wait_for(lock, cv, timeout, stop, ready);
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  qel::threads::RealClock real_;
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
  double skipped_ = 0;
  double hook_at_ = 0;
  std::function<void()> hook_;
};

inline std::vector<std::string> lines_at(const qel::log::Capture& capture, spdlog::level::level_enum level) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.logger == LOGGER && line.level == level) out.push_back(line.text);
  }
  return out;
}

// The argument vectors the layer logged, one text each.
inline std::vector<std::string> commands(const qel::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& text : lines_at(capture, spdlog::level::debug)) {
    if (qel::text::starts_with(text, "sling: ")) out.push_back(text.substr(7));
  }
  return out;
}

inline std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

inline void duck_exec(const std::string& path, const std::string& sql) {
  auto db = qel::duck::Database::open(path);
  qel::duck::Connection con(db);
  con.query(sql);
}

// Rows of a query on a DuckDB or SQLite file, opened and closed in this process.
inline Value file_rows(const std::string& url, const std::string& sql) {
  const auto r = Haulwright::query_file_db_native(url, sql);
  EXPECT_TRUE(r && r->ok) << (r ? r->message : "not a file database");
  return r ? r->rows : Value::array();
}

inline long long count_of(const std::string& url, const std::string& relation) {
  const Value rows = file_rows(url, "SELECT count(*) AS n FROM " + relation);
  return rows.empty() ? -1 : rows[0]["n"].get<long long>();
}

inline std::string mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", st.st_mode & 0777);
  return buf;
}

inline std::string pg_url() {
  const char* host = std::getenv("PGHOST");
  if (!host || !*host) return {};
  auto env = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v && *v ? v : fallback);
  };
  return "postgresql://" + env("PGUSER", "postgres") + ":" + env("PGPASSWORD", "") + "@" + host + ":" +
         env("PGPORT", "5432") + "/" + env("PGDATABASE", "postgres") + "?sslmode=disable";
}

// A name no other test process uses at the same time on the shared server.
inline std::string unique_name(const std::string& stem) { return stem + "_" + std::to_string(::getpid()); }

class TransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::utils::interrupt::detail::reset();
    qel::utils::interrupt::set_project_dir(dir.path());
    env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
    env.set("SLING_HOME_DIR", dir / "sling-home");
    env.unset("QEL_SLING_STANDIN_SCRIPT");
    env.unset("SLING_LOADED_AT_COLUMN");
    // The tool's engine is in place, so the engine-fetch guard stays out of the way.
    write_file(dir / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
    previous_clock = qel::threads::set_clock(clock);
  }
  void TearDown() override {
    qel::threads::set_clock(previous_clock);
    qel::utils::interrupt::detail::reset();
  }

  // Directive lines for the tool's next calls (see standins/sling); a fresh script each time.
  void script(const std::vector<std::string>& lines) {
    const std::string path = dir / ("script-" + std::to_string(++scripts) + ".txt");
    write_file(path, qel::text::join(lines, "\n") + "\n");
    env.set("QEL_SLING_STANDIN_SCRIPT", path);
    script_path = path;
  }
  // How many directive lines the tool has used up: with one directive per run and a spare one at
  // the end, the number of tool runs.
  std::size_t used() const {
    const auto state = qel::files::try_read_text(script_path + ".state");
    if (!state) return 0;
    std::size_t n = 0;
    for (const auto& line : qel::text::splitlines(*state)) n += qel::text::starts_with(line, "used ");
    return n;
  }
  // The staging journal holds no intent, and the target no staging table.
  void expect_staging_clean(const std::string& duck_url = "") {
    const std::string journal = dir / ".qel/staging";
    if (qel::paths::is_dir(journal)) {
      EXPECT_TRUE(fs::is_empty(journal)) << "intents left in " << journal;
    }
    if (!duck_url.empty()) {
      const Value left =
          file_rows(duck_url, "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'qel_stg_%'");
      EXPECT_TRUE(left.empty()) << left.dump();
    }
  }
  // A Parquet file of rows lo..hi: id BIGINT, name VARCHAR, amount DECIMAL(10,2).
  std::string parquet(const std::string& name, int lo, int hi) {
    const std::string path = dir / name;
    duck_exec(":memory:",
              "COPY (SELECT range::BIGINT AS id, 'n' || range AS name, CAST(range * 1.5 AS DECIMAL(10,2)) "
              "AS amount FROM range(" +
                  std::to_string(lo) + ", " + std::to_string(hi + 1) + ")) TO " + qel::duck::quote_literal(path) +
                  " (FORMAT PARQUET)");
    return path;
  }

  TempDir dir;
  EnvGuard env;
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<qel::threads::Clock> previous_clock;
  std::string script_path;
  int scripts = 0;
};
