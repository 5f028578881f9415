// The scheduler's tick: due jobs run through qel's own runner, one at a time, and leave the run
// records that the job history reads. The loop runs on a ManualClock; `qel` is a script on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/scheduler.hpp"
#include "support/testing.hpp"

namespace scheduler = qel::portal::scheduler;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::keys;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

constexpr double YEAR = 365.0 * 24 * 3600;
// Once a year: a job saved years ago has missed several slots, one saved now has none due.
const std::string YEARLY = "0 0 1 1 *";

class Tick : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
    // Every call appends its arguments to calls.log in the project folder (its working folder);
    // the first `test` waits until the test writes a line to the FIFO "gate".
    write_file(bin / "qel",
               "#!/bin/sh\necho \"$*\" >> calls.log\n"
               "if [ \"$1\" = test ] && [ ! -e waited ]; then : > waited; read line < gate; fi\n"
               "echo token=hunter2; echo \"done $1\" >&2\n"
               "[ \"$1\" = build ] && exit 3\nexit 0\n");
    ::chmod((bin / "qel").c_str(), 0755);
  }
  void TearDown() override {
    // A run still waiting at its gate (after a failed check) is let go, so the loop can stop.
    if (const int fd = ::open((dir / "gate").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
      [[maybe_unused]] const auto n = ::write(fd, "go\n", 3);
      ::close(fd);
    }
    loop.reset();
  }

  // jobs.json as the scheduler keeps it; `saved` seconds before now.
  static Value job(const std::string& name, const std::string& command, const Value& cron, double saved_ago,
                   bool enabled = true) {
    Value j = Value::object();
    j["name"] = name;
    j["command"] = command;
    j["cron"] = cron;
    j["created_at"] = qel::timefmt::iso_utc(qel::timefmt::now() - saved_ago);
    if (!enabled) j["enabled"] = false;
    return j;
  }
  void jobs(std::initializer_list<Value> list) {
    Value all = Value::array();
    for (const auto& j : list) all.push_back(j);
    write_file(scheduler::jobs_path(dir.path()), qel::json_pretty(all));
  }

  void start_loop() {
    loop = std::make_unique<std::jthread>(
        [this](std::stop_token stop) { scheduler::tick_loop(dir.path(), runner, stop); });
  }
  // Lets the loop tick once and waits until it sleeps towards the next tick.
  void tick() {
    next += scheduler::TICK_SECONDS;
    ASSERT_TRUE(manual->wait_for_sleeper_until(next));
    manual->advance(qel::threads::Duration(scheduler::TICK_SECONDS));
    ASSERT_TRUE(manual->wait_for_sleeper_until(next + scheduler::TICK_SECONDS));
  }
  std::vector<std::string> calls() {
    const auto log = qel::files::try_read_text(dir / "calls.log");
    return log ? qel::text::split(qel::text::strip(*log), "\n") : std::vector<std::string>{};
  }
  Value runs(const std::string& name) { return scheduler::job_history(dir.path(), name)["runs"]; }

  EnvGuard env;
  TempDir bin;
  TempDir dir;
  std::shared_ptr<qel::threads::ManualClock> manual = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped{manual};
  double next = 0;
  const scheduler::Runner runner = [](const std::string& d, const std::vector<std::string>& argv) {
    return qel::portal::parlex::run_qel(d, argv);
  };
  std::unique_ptr<std::jthread> loop;  // stopped and joined before the clock goes back
};

}  // namespace

TEST_F(Tick, DueJobsRunOnceEachAndTheHistoryShowsTheirRecords) {
  jobs({job("missed", "run --select 'a b'", YEARLY, 3 * YEAR),  // three slots passed while down
        job("failing", "qel build", YEARLY, 2 * YEAR), job("fresh", "run", YEARLY, 0),
        job("off", "run", YEARLY, 3 * YEAR, /*enabled=*/false), job("by-hand", "run", nullptr, 3 * YEAR)});
  start_loop();
  tick();
  EXPECT_EQ(calls(), (std::vector<std::string>{"run --select a b", "build"}));

  const Value missed = runs("missed");
  ASSERT_EQ(missed.size(), 1u);
  const Value& run = missed[0];
  EXPECT_EQ(keys(run),
            (std::vector<std::string>{"job", "status", "started_at", "finished_at", "returncode", "output"}));
  EXPECT_EQ(run["job"], "missed");
  EXPECT_EQ(run["status"], "ok");
  EXPECT_EQ(run["returncode"], 0);
  EXPECT_EQ(run["output"], "token=****\n\ndone run");
  const auto started = qel::timefmt::parse_iso(run["started_at"].get<std::string>());
  const auto finished = qel::timefmt::parse_iso(run["finished_at"].get<std::string>());
  ASSERT_TRUE(started && finished);
  EXPECT_LE(*started, *finished);

  const Value failing = runs("failing");
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0]["status"], "failed");
  EXPECT_EQ(failing[0]["returncode"], 3);
  for (const char* name : {"fresh", "off", "by-hand"}) EXPECT_EQ(runs(name).size(), 0u) << name;
  EXPECT_EQ(scheduler::list_jobs(dir.path())["jobs"][0]["last_run"]["status"], "ok");

  // Their slot is taken: the next ticks run nothing more.
  tick();
  tick();
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(runs("missed").size(), 1u);
}

TEST_F(Tick, NothingRunsWhilePaused) {
  jobs({job("missed", "run", YEARLY, 3 * YEAR)});
  scheduler::set_paused(dir.path(), true);
  start_loop();
  tick();
  tick();
  EXPECT_EQ(calls().size(), 0u);
  EXPECT_EQ(runs("missed").size(), 0u);

  scheduler::set_paused(dir.path(), false);
  tick();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(runs("missed").size(), 1u);
}

TEST_F(Tick, RefusedCommandIsRecordedFailedWithoutRunning) {
  jobs({job("server", "serve --port 1", YEARLY, YEAR), job("shell", "rm -rf /", YEARLY, YEAR),
        job("quotes", "run 'a", YEARLY, YEAR), job("outside", "run --target-path /tmp/elsewhere", YEARLY, YEAR)});
  start_loop();
  tick();
  EXPECT_EQ(calls().size(), 0u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"server", "'qel serve' cannot be run from the portal"},
      {"shell", "'rm' is not a qel command — allowed: "},
      {"quotes", "unbalanced quotes in command"},
      {"outside", "--target-path '/tmp/elsewhere' lies outside the project"}};
  for (const auto& [name, output] : expected) {
    const Value r = runs(name);
    ASSERT_EQ(r.size(), 1u) << name;
    EXPECT_EQ(r[0]["status"], "failed") << name;
    EXPECT_EQ(r[0]["returncode"], nullptr) << name;
    EXPECT_TRUE(qel::text::starts_with(r[0]["output"].get<std::string>(), output)) << r[0]["output"];
  }
}

TEST_F(Tick, JobStillRunningIsNotStartedAgain) {
  ASSERT_EQ(::mkfifo((dir / "gate").c_str(), 0600), 0);
  jobs({job("slow", "test", "* * * * *", 3600)});
  start_loop();
  next += scheduler::TICK_SECONDS;
  ASSERT_TRUE(manual->wait_for_sleeper_until(next));
  manual->advance(qel::threads::Duration(scheduler::TICK_SECONDS));
  ASSERT_TRUE(qel::testing::wait_until([&] { return calls().size() == 1; }));

  // Its record says "running" while it runs.
  ASSERT_TRUE(qel::testing::wait_until([&] { return runs("slow").size() == 1; }));
  EXPECT_EQ(runs("slow")[0]["status"], "running");
  EXPECT_EQ(runs("slow")[0]["finished_at"], nullptr);

  // Ticks come due while it runs, and another tick a day later finds it due again: none starts it.
  manual->advance(qel::threads::Duration(3 * scheduler::TICK_SECONDS));
  scheduler::detail::tick(dir.path(), qel::timefmt::now() + 24 * 3600, runner);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(runs("slow").size(), 1u);

  // Let it end; the loop goes back to its ticks.
  const int fd = ::open((dir / "gate").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  ASSERT_TRUE(manual->wait_for_sleeper_until(next + 4 * scheduler::TICK_SECONDS));
  EXPECT_EQ(calls().size(), 1u);
  const Value done = runs("slow");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "ok");
  EXPECT_EQ(done[0]["returncode"], 0);
}
