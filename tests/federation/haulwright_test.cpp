#include "qel/federation/haulwright.hpp"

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
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::wait_until;
using qel::testing::write_file;
using qel::threads::ManualClock;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

const char* const LOGGER = "qel.federation.haulwright";

std::string write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A tool that answers each call with the next entry of `steps` (the last one repeats): a shell
// fragment that prints and exits. Every call appends its argument vector to <dir>/calls.
std::string scripted_tool(const TempDir& dir, const std::vector<std::string>& steps) {
  std::string body = "D='" + dir.path() + "'\n";
  body += "printf '%s\\n' \"$*\" >> \"$D/calls\"\n";
  body += "n=$(wc -l < \"$D/calls\")\ncase $n in\n";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    body += (i + 1 == steps.size() ? std::string("*") : std::to_string(i + 1)) + ") " + steps[i] + " ;;\n";
  }
  body += "esac\n";
  return write_script(dir / "sling", body);
}

std::size_t calls(const TempDir& dir) {
  if (!qel::paths::exists(dir / "calls")) return 0;
  return qel::text::splitlines(read_file(dir / "calls")).size();
}

// Runs `fn` on a thread while moving the manual clock on by one second whenever something sleeps
// on it, so retry and wake waits of minutes pass at once; answers fn's result.
template <class F>
auto pumped(ManualClock& clock, F fn) -> decltype(fn()) {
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
    if (clock.sleepers() > 0) {
      clock.advance(1s);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  worker.join();
  if (error) std::rethrow_exception(error);
  return *result;
}

std::vector<std::string> warnings(const qel::log::Capture& capture) {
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
    qel::utils::interrupt::_reset();
    env.set("SLING_HOME_DIR", home / "sling-home");
    // The engine is present, so the fetch guard stays out of the way unless a test removes it.
    write_script(home / "sling-home/bin/duckdb/v1/duckdb", "exit 0\n");
  }
  void TearDown() override {
    Haulwright::clear_global_limit();
    qel::utils::interrupt::_reset();
  }
  TempDir home;
  EnvGuard env;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Discovery and construction

TEST_F(HaulwrightTest, DiscoveryOrderOverrideMarkerAndNotFound) {
  TempDir dir;
  env.set("HOME", dir / "home");
  const std::string mock = write_script(dir / "override/sling", "# Mock Sling\nexit 0\n");
  const std::string marked = write_script(dir / "a/sling", "# Mock Sling\n");
  const std::string late_marker = write_script(dir / "b/sling", std::string(400, '#') + "Mock Sling\n");
  qel::paths::make_dirs(dir / "c/sling");  // a folder named sling
  ::chmod((dir / "c/sling").c_str(), 0755);
  write_file(dir / "d/sling", "not executable\n");

  // The override is taken unread, marker and all.
  env.set("QEL_SLING_BINARY", mock);
  EXPECT_EQ(Haulwright::_find_sling_binary(), mock);

  // An empty or unusable override is ignored; PATH skips relative entries and folders, and the
  // marker counts only in the first 400 bytes.
  for (const std::string& skipped : {std::string(), dir / "d/sling"}) {
    env.set("QEL_SLING_BINARY", skipped);
    env.set("PATH", "relative/bin::" + dir / "c" + ":" + dir / "b" + ":" + dir / "a");
    EXPECT_EQ(Haulwright::_find_sling_binary(), late_marker);
  }

  // A marked placeholder on PATH is passed over for the next place, the user's own folder.
  env.set("PATH", dir / "a" + ":" + dir / "b");
  const std::string user = write_script(dir / "home/.qel/bin/sling", "exit 0\n");
  EXPECT_EQ(Haulwright::_find_sling_binary(), user);

  std::filesystem::remove(user);
  if (!qel::paths::exists("/usr/local/bin/sling")) {
    try {
      Haulwright::_find_sling_binary();
      ADD_FAILURE() << "no tool should be found";
    } catch (const hw::SlingNotFoundError& e) {
      EXPECT_STREQ(e.what(),
                   "QEL's data mover is not installed — run `qel sync`. This build has no `qel sync` yet: set "
                   "QEL_SLING_BINARY to the transfer tool (sling), or put `sling` on PATH.");
    }
    EXPECT_THROW(Haulwright(std::string()), hw::SlingNotFoundError);
  }
}

TEST_F(HaulwrightTest, ConstructorTakesAGivenPathAsIsAndClampsWorkers) {
  const Haulwright h(std::string("/no/such/sling"), 0, 120);
  EXPECT_EQ(h.sling_binary, "/no/such/sling");
  EXPECT_EQ(h.max_workers, 1);
  EXPECT_EQ(h.timeout, 120);
  EXPECT_EQ(Haulwright(std::string("x"), -3).max_workers, 1);
  const Haulwright d(std::string("x"));
  EXPECT_EQ(d.max_workers, 4);
  EXPECT_EQ(d.timeout, 3600);
}

TEST_F(HaulwrightTest, GlobalLimitIsReplacedAndRunsReleaseTheSemaphoreTheyTook) {
  EXPECT_EQ(Haulwright::_current_gate(), nullptr);
  Haulwright::install_global_limit(0);
  EXPECT_EQ(Haulwright::_current_gate()->limit(), 1u);

  TempDir dir;
  const std::string gate_file = dir / "gate";
  Haulwright::install_global_limit(4);
  // The test keeps no reference of its own: only the run may keep the gate it took alive.
  const std::weak_ptr<qel::threads::BoundedSemaphore> first = Haulwright::_current_gate();
  auto available = [](const std::weak_ptr<qel::threads::BoundedSemaphore>& gate) {
    const auto held = gate.lock();
    return held ? held->available() : 0u;
  };
  // The tool replaces and then clears the gate while it runs; the run still releases the one it
  // took, which lives until then.
  const std::string tool = write_script(dir / "sling", "while [ ! -e '" + gate_file + "' ]; do sleep 0.01; done\n");
  const Haulwright h(tool);
  std::thread run([&] { EXPECT_TRUE(h._run_sling({tool, "run"}, {}).ok); });
  ASSERT_TRUE(wait_until([&] { return available(first) == 3; }));
  Haulwright::install_global_limit(4);
  const std::weak_ptr<qel::threads::BoundedSemaphore> second = Haulwright::_current_gate();
  EXPECT_NE(first.lock(), second.lock());
  Haulwright::clear_global_limit();
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(available(first), 3u);
  write_file(gate_file, "");
  run.join();
  EXPECT_TRUE(first.expired());
}

// ---------------------------------------------------------------------------------------------
// Running one tool process

TEST_F(HaulwrightTest, RunAnswersStatusAndBothStreams) {
  TempDir dir;
  const std::string ok_tool = write_script(dir / "ok", "echo out; echo err >&2; exit 0\n");
  const std::string fail_tool = write_script(dir / "fail", "printf 'a\\r\\nb\\rc\\n'; echo 'fatal: no' >&2; exit 1\n");
  const std::string segv_tool = write_script(dir / "segv", "ulimit -c 0; echo before; kill -SEGV $$\n");
  const Haulwright h(std::string("/configured/sling"));

  auto r = h._run_sling({ok_tool, "run"}, {});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "out\nerr\n");
  r = h._run_sling({fail_tool, "run"}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "[rc=1] a\nb\nc\nfatal: no\n");
  r = h._run_sling({segv_tool, "run"}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "[rc=-11] before\n");

  // A missing executable names the configured path, registers nothing and keeps no gate slot.
  Haulwright::install_global_limit(1);
  r = h._run_sling({dir / "missing", "run"}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output,
            "QEL's data mover is not installed (/configured/sling) — run `qel sync`. This build has no `qel sync` "
            "yet: set QEL_SLING_BINARY to the transfer tool (sling), or put `sling` on PATH.");
  EXPECT_EQ(Haulwright::_current_gate()->available(), 1u);
  EXPECT_TRUE(hw::_live_children().empty());
}

TEST_F(HaulwrightTest, ChildEnvironmentAndMaskedOutput) {
  TempDir dir;
  const std::string tool =
      write_script(dir / "sling",
                   "echo \"allow=$SLING_ALLOW_EMPTY compute=$SLING_DUCKDB_COMPUTE loaded=$SLING_LOADED_AT_COLUMN\"\n"
                   "echo \"tgt=$QEL_TGT\"\necho \"path=$PATH\"\n");
  env.set("SLING_DUCKDB_COMPUTE", "false");
  env.unset("SLING_LOADED_AT_COLUMN");
  env.set("HOME", dir / "home");
  env.set("PATH", "/usr/bin:/bin");
  const Haulwright h(tool);
  const hw::SlingEnv vars = {
      {"QEL_TGT", "postgres://u:hunter2@h/db"}, {"SLING_ALLOW_EMPTY", "FALSE"}, {"SLING_DUCKDB_COMPUTE", "true"}};
  auto r = h._run_sling({tool, "run"}, vars);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_THAT(r.output, HasSubstr("allow=TRUE compute=false loaded=FALSE\n"));
  EXPECT_THAT(r.output, HasSubstr("tgt=postgres://u:****@h/db\n"));
  EXPECT_THAT(r.output, HasSubstr("path=/usr/bin:/bin\n"));

  qel::paths::make_dirs(dir / "home/.qel/shims");
  r = h._run_sling({tool, "run"}, vars);
  EXPECT_THAT(r.output, HasSubstr("path=" + dir / "home/.qel/shims" + ":/usr/bin:/bin\n"));
}

TEST_F(HaulwrightTest, TenMegabytesOnBothStreamsDoNotHang) {
  TempDir dir;
  const std::string tool = write_script(
      dir / "sling", "yes abcdefghijklmno | head -c 10485760; yes ABCDEFGHIJKLMNO | head -c 10485760 >&2\n");
  const Haulwright h(tool);
  const auto r = h._run_sling({tool, "run"}, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.output.size(), 2u * 10485760u);
  EXPECT_EQ(r.output.substr(10485760, 16), "ABCDEFGHIJKLMNO\n");
}

TEST_F(HaulwrightTest, UndecodableBytesAreReplacedAndTheReaderGoesOn) {
  TempDir dir;
  const std::string tool = write_script(dir / "sling", "printf 'a\\377b\\n'; yes x | head -c 200000\n");
  const Haulwright h(tool);
  const auto r = h._run_sling({tool, "run"}, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.output.substr(0, 6),
            "a\xEF\xBF\xBD"
            "b\n");
  EXPECT_EQ(qel::text::splitlines(r.output).size(), 100001u);
}

TEST_F(HaulwrightTest, TimeOutKillsTheWholeGroupIncludingAGrandchildHoldingThePipes) {
  TempDir dir;
  const std::string tool =
      write_script(dir / "sling", "sleep 300 &\necho $! > '" + dir / "grandchild.part" + "'\nmv '" +
                                      dir / "grandchild.part" + "' '" + dir / "grandchild" + "'\nsleep 300\n");
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  Haulwright::install_global_limit(1);
  const Haulwright h(tool, 4, 120);
  std::optional<hw::RunResult> r;
  std::thread run([&] { r = h._run_sling({tool, "run", "--tgt-object", "a.b"}, {}); });
  ASSERT_TRUE(wait_until([&] { return qel::paths::exists(dir / "grandchild"); }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(119.9s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(hw::_live_children().size(), 1u);
  clock->advance(0.1s);
  run.join();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->output, "timed out after 120s");
  EXPECT_TRUE(hw::_live_children().empty());
  EXPECT_EQ(Haulwright::_current_gate()->available(), 1u);
  // The grandchild is gone (or a zombie waiting for its new parent to reap it). A kill is
  // delivered asynchronously: the grandchild may still be on its way out for a moment.
  const std::string pid = qel::text::strip(read_file(dir / "grandchild"));
  const auto ended = [&] {
    const auto stat = qel::files::try_read_text("/proc/" + pid + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(wait_until(ended)) << qel::files::try_read_text("/proc/" + pid + "/stat").value_or("");
}

TEST_F(HaulwrightTest, ProgressLinesEveryThirtySecondsOnTheInjectedClock) {
  TempDir dir;
  const std::string tool = write_script(
      dir / "sling",
      "D='" + dir.path() +
          "'\nwhile [ ! -e \"$D/go1\" ]; do sleep 0.01; done\n"
          // The filler (more than the pipe holds) is written only once the reader has taken the line
          // before it, so "printed" means the runner has seen the figure.
          "echo 'loaded 1,204 rows into t'\nhead -c 262144 /dev/zero | tr '\\0' 'x'; echo\ntouch \"$D/printed\"\n"
          "while [ ! -e \"$D/go2\" ]; do sleep 0.01; done\necho 'wrote 1,300 rows'\n");
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const Haulwright h(tool);
  ::testing::internal::CaptureStdout();
  std::optional<hw::RunResult> r;
  std::thread run([&] { r = h._run_sling({tool, "run", "--tgt-object", "analytics.orders"}, {}); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(29.9s);  // 29.9 seconds: nothing yet
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(0.1s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  write_file(dir / "go1", "");
  ASSERT_TRUE(wait_until([&] { return qel::paths::exists(dir / "printed"); }));
  clock->advance(30s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  write_file(dir / "go2", "");
  run.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(Haulwright::_parse_rows(r->output), 1300);
  const qel::Regex line(R"(\d\d:\d\d:\d\d  load analytics\.orders still running — (.*) \((\d+)s elapsed\))");
  const auto lines = qel::text::splitlines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  auto first = line.fullmatch(lines[0]);
  auto second = line.fullmatch(lines[1]);
  ASSERT_TRUE(first && second) << out;
  EXPECT_EQ(first->str(1), "no row count reported yet");
  EXPECT_EQ(first->str(2), "30");
  EXPECT_EQ(second->str(1), "1,204 rows so far");
  EXPECT_EQ(second->str(2), "60");
}

TEST(HaulwrightProgress, NoteTakesTheLatestRowsOrSizeFigure) {
  hw::ProgressNote note;
  EXPECT_EQ(note.get(), std::nullopt);
  note.feed("INF connecting");
  EXPECT_EQ(note.get(), std::nullopt);
  note.feed("12 rows 4.5 MiB");
  EXPECT_EQ(note.get(), "12 rows so far");
  note.feed("12.5 MiB | 30 r/s");
  EXPECT_EQ(note.get(), "12.5 MiB so far");
  note.feed("1 row\r2,000 rows\r");
  EXPECT_EQ(note.get(), "2,000 rows so far");
}

TEST(HaulwrightLabels, DescribeCommandAndParseRows) {
  const std::pair<std::vector<std::string>, std::string> labels[] = {
      {{"sling", "conns", "exec", "QEL_EXEC", "select 1"}, "statement"},
      {{"sling", "run", "--tgt-object", "analytics.orders"}, "load analytics.orders"},
      {{"sling", "run", "--tgt-object", "file:///p/.qel/tmp/crm__orders.parquet"}, "extraction crm__orders"},
      {{"sling", "run", "--tgt-object", "file:///p/.hidden"}, "extraction .hidden"},
      {{"sling", "run", "--tgt-object"}, "run"},
      {{"sling", "run", "--tgt-object", ""}, "run"},
      {{"sling"}, "operation"},
      {{"sling", "--version"}, "operation"},
      {{"sling", "clé2"}, "clé2"},
  };
  for (const auto& [cmd, label] : labels) EXPECT_EQ(Haulwright::_describe_cmd(cmd), label);

  const std::pair<std::string, long long> rows[] = {
      {"", 0},
      {"INF wrote 1,234 rows to x", 1234},
      {"wrote 1,234 rows\ninserted 56 rows", 56},
      {"Wrote 5 rows", 0},
      {"inserted 1 row", 1},
  };
  for (const auto& [output, count] : rows) EXPECT_EQ(Haulwright::_parse_rows(output), count) << output;
}

// ---------------------------------------------------------------------------------------------
// Single-writer guards and the process limit on real runs

TEST_F(HaulwrightTest, RunsOnOneDuckdbFileSerialiseWhileServerRunsAreCappedOnlyByTheGate) {
  TempDir dir;
  const std::string tool = write_script(
      dir / "sling",
      "D='" + dir.path() +
          "'\necho \"start\" >> \"$D/log\"\nmkdir \"$D/active.$$\"\n"
          // With QEL_TEST_RUNS set, a run waits (a minute at most) until a second one is active or all
          // of them have started: the runs that the gate lets through then overlap, however slowly
          // a loaded machine starts them.
          "if [ -n \"$QEL_TEST_RUNS\" ]; then i=0\n"
          "  while [ $(ls -d \"$D\"/active.* | wc -l) -lt 2 ] && [ $(grep -c start \"$D/log\") -lt $QEL_TEST_RUNS ] &&"
          " [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nfi\n"
          "ls -d \"$D\"/active.* | wc -l >> \"$D/counts\"\nsleep 0.3\nrmdir \"$D/active.$$\"\necho end >> "
          "\"$D/log\"\n");
  const Haulwright h(tool);
  auto run_all = [&](const std::vector<std::string>& urls, const std::string& overlap) {
    std::filesystem::remove(dir / "log");
    std::vector<std::thread> threads;
    for (const auto& url : urls) {
      threads.emplace_back([&, url] {
        EXPECT_TRUE(h._run_sling({tool, "run"}, {{"QEL_TGT", url}, {"QEL_TEST_RUNS", overlap}}).ok);
      });
    }
    for (auto& t : threads) t.join();
  };
  auto max_count = [&] {
    long long most = 0;
    for (const auto& n : qel::text::splitlines(read_file(dir / "counts"))) most = std::max(most, std::stoll(n));
    std::filesystem::remove(dir / "counts");
    return most;
  };

  // Same file, two spellings of its path: one after the other.
  run_all({"duckdb:///" + dir / "w.duckdb", "duckdb:////" + dir / "./w.duckdb"}, "");
  EXPECT_EQ(read_file(dir / "log"), "start\nend\nstart\nend\n");
  EXPECT_EQ(max_count(), 1);

  // Server engines: side by side, up to the gate.
  Haulwright::install_global_limit(2);
  run_all({"postgres://h/a", "postgres://h/b", "postgres://h/c"}, "3");
  EXPECT_EQ(max_count(), 2);
}

TEST(HaulwrightGuards, FileLocksAreReentrantPerThreadAndTakenInPathOrder) {
  EXPECT_EQ(hw::_db_file_lock("/x/a.duckdb"), hw::_db_file_lock("/x/a.duckdb"));
  EXPECT_NE(hw::_db_file_lock("/x/a.duckdb"), hw::_db_file_lock("/x/./a.duckdb"));

  const hw::SingleWriterGuard none({"postgres://h/db", "duckdb:///:memory:", "duckdb:rel/x.duckdb"});
  EXPECT_TRUE(none.paths().empty());

  std::atomic<bool> other_got{false};
  std::thread other;
  {
    const hw::SingleWriterGuard outer(
        {"duckdb:////g/b.duckdb", R"({"type": "sqlite", "instance": "/g/a.db"})", "duckdb:///g/b.duckdb"});
    EXPECT_EQ(outer.paths(), (std::vector<std::string>{"/g/a.db", "/g/b.duckdb"}));
    {
      const hw::SingleWriterGuard nested({"duckdb:///g/b.duckdb"});  // same thread: no wait
    }
    other = std::thread([&] {
      const hw::SingleWriterGuard g({"duckdb:///g/b.duckdb"});
      other_got = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other_got.load());
    std::thread server([&] { const hw::SingleWriterGuard g({"postgres://h/db"}); });
    server.join();  // a server engine never waits
  }
  // Released on leaving; the other thread then gets in.
  other.join();
  EXPECT_TRUE(other_got.load());
}

// ---------------------------------------------------------------------------------------------
// The engine-fetch guard

TEST_F(HaulwrightTest, FetchGuardLetsExactlyOneOfTwoProcessesPrintTheFirstUseLine) {
  TempDir dir;
  const std::string sling_home = dir / "sling-home";
  env.set("SLING_HOME_DIR", sling_home);
  const std::string tool = write_script(dir / "sling",
                                        "sleep 0.3\nmkdir -p \"$SLING_HOME_DIR/bin/duckdb/v9\"\n"
                                        "printf '#!/bin/sh\\n' > \"$SLING_HOME_DIR/bin/duckdb/v9/duckdb\"\nchmod 755 "
                                        "\"$SLING_HOME_DIR/bin/duckdb/v9/duckdb\"\n");
  EXPECT_FALSE(hw::_duckdb_binary_present());
  const std::string probe = qel::testing::binary_dir() + "/bin/haulwright_probe";
  std::vector<std::unique_ptr<qel::process::Child>> probes;
  for (int i = 0; i < 2; ++i) {
    qel::process::Options opts;
    opts.argv = {probe, "fetch", tool};
    probes.push_back(qel::process::Child::start(opts));
  }
  int lines = 0;
  for (auto& p : probes) {
    const auto result = p->wait();
    EXPECT_EQ(result.code, 0) << result.err;
    for (const auto& l : qel::text::splitlines(result.out)) {
      if (l.find("first use:") != std::string::npos) {
        ++lines;
        EXPECT_THAT(
            l,
            ::testing::MatchesRegex(
                R"(^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  first use: the data mover is fetching its DuckDB compute engine \(~295 MB, one time\) — the load starts when the download lands$)"));
      }
    }
  }
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(hw::_duckdb_binary_present());
  EXPECT_TRUE(qel::paths::is_file(sling_home + "/.qel-duckdb-fetch.lock"));
}

TEST_F(HaulwrightTest, FetchGuardStepsAsideWhenTheEngineIsThereOrTheLockCannotBeMade) {
  TempDir dir;
  // Present: nothing held, no lock file made.
  env.set("SLING_HOME_DIR", dir / "present");
  write_script(dir / "present/bin/duckdb/v1/duckdb", "");
  {
    const hw::FetchGuard g;
    EXPECT_FALSE(g.holds_lock());
  }
  EXPECT_FALSE(qel::paths::exists(dir / "present/.qel-duckdb-fetch.lock"));

  // An engine file without execute permission counts as absent.
  env.set("SLING_HOME_DIR", dir / "noexec");
  write_file(dir / "noexec/bin/duckdb/v1/duckdb", "");
  EXPECT_FALSE(hw::_duckdb_binary_present());

  // A home that cannot be made (a file stands where a folder is expected): no lock, no line.
  write_file(dir / "file", "");
  env.set("SLING_HOME_DIR", dir / "file/home");
  ::testing::internal::CaptureStdout();
  {
    const hw::FetchGuard g;
    EXPECT_FALSE(g.holds_lock());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // An empty SLING_HOME_DIR means ~/.sling.
  env.set("SLING_HOME_DIR", "");
  env.set("HOME", dir / "h");
  EXPECT_EQ(hw::_sling_home(), dir / "h/.sling");
}

// ---------------------------------------------------------------------------------------------
// Failure reasons and faces

TEST(HaulwrightReasons, ErrorReasonTable) {
  const std::string crash =
      "crashed (SIGSEGV) before logging an error — usually resource exhaustion or a malformed option; retrying the "
      "model often succeeds";
  const std::pair<std::string, std::string> cases[] = {
      {"", "no output"},
      {"[rc=1] ", "[rc=1] no output"},
      {"[rc=11] Sling CLI | https://slingdata.io\n", "[rc=11] " + crash},
      {"[rc=11] fatal:", "[rc=11] " + crash + "; last output before the crash: fatal:"},
      {"[rc=11] error: relation does not exist", "[rc=11] error: relation does not exist"},
      {"[rc=-11] fatal: the engine refused", "[rc=-11] fatal: the engine refused"},
      {"[rc=139] INF starting", "[rc=139] " + crash},
      {"[rc=245] just text", "[rc=245] " + crash + "; last output before the crash: just text"},
      {"fatal:\n~ could not connect\n~ dial tcp: i/o timeout\n", "fatal: could not connect | dial tcp: i/o timeout"},
      {"fatal:\n~ one\n~ two\n~ three\n~ four\n~ five\n~ six\n", "fatal: one | two | three | four"},
      {"fatal:\n~ one\n~ two\n~ three\n~ four\n~ five failed here\n",
       "fatal: one | two | three | four | ~ five failed here"},
      {"error: bad 1\nerror: bad 2\nerror: bad 3\nerror: bad 4\nerror: bad 5\nerror: bad 6\n",
       "error: bad 3 | error: bad 4 | error: bad 5 | error: bad 6"},
      {"error: e1\n", "no error line found; last output: error: e1"},
      {"ERROR: relation x does not exist\n2024 WRN the task failed badly\n", "ERROR: relation x does not exist"},
      {"\x1b[31mfatal: boom here\x1b[0m\n", "fatal: boom here"},
      {"INF error in info line\nDBG fatal stuff\n", "DBG fatal stuff"},
      {"hello [rc=1] world", "no error line found; last output: hello [rc=1] world"},
      {"ok\n[rc=2] fatal: x\n", "no error line found; last output: ok"},
      {"ORA-00942: table or view does not exist", "ORA-00942: table or view does not exist"},
      {"ora-00942: lower case code", "ora-00942: lower case code"},
      {"some warning: disk failed\njust text",
       "no error line found; last output: some warning: disk failed | just text"},
      {"fatal:\ncontext without tilde\n", "no error line found; last output: fatal: | context without tilde"},
      {"fatal:\n~ ctx\nplain follow\nerror: next one\n", "fatal: ctx | plain follow | error: next one"},
  };
  for (const auto& [output, reason] : cases) EXPECT_EQ(Haulwright::error_reason(output), reason) << output;
  EXPECT_EQ(Haulwright::error_reason("error: no a1\nerror: no a2\nerror: no a3", 2), "error: no a2 | error: no a3");
  EXPECT_EQ(Haulwright::error_reason(std::string(250, 'x') + "\n" + "INF only"),
            "no error line found; last output: " + std::string(250, 'x'));
  EXPECT_EQ(Haulwright::error_reason("INF a\n" + std::string(250, 'y') + " INF"), std::string(200, 'y'));

  EXPECT_FALSE(Haulwright::_has_substance("fatal:"));
  EXPECT_FALSE(Haulwright::_has_substance("error: "));
  EXPECT_FALSE(Haulwright::_has_substance("exception -"));
  EXPECT_TRUE(Haulwright::_has_substance("error: relation does not exist"));
}

TEST(HaulwrightReasons, FailureFaces) {
  EXPECT_TRUE(Haulwright::_is_sling_pipe_failure("HTTP GET error on 'http://127.0.0.1:4040/x'"));
  EXPECT_FALSE(Haulwright::_is_sling_pipe_failure("HTTP GET error on 'http://example.com:80/'"));
  for (const char* s : {"crashed (SIGSEGV)", "signal SIGSEGV: segmentation", "panic: nil map", "fatal error: oom",
                        "runtime error: index", "goroutine 1 [running]"}) {
    EXPECT_TRUE(Haulwright::_is_sling_crash(s)) << s;
  }
  EXPECT_FALSE(Haulwright::_is_sling_crash("Panic: capital"));
  EXPECT_TRUE(Haulwright::_is_accelerator_exec_failure("sqlldr: Bad CPU type in executable"));
  EXPECT_TRUE(Haulwright::_is_accelerator_exec_failure("Oracle import error ... LINE 2: x"));
  EXPECT_FALSE(Haulwright::_is_accelerator_exec_failure("oracle import error only"));
  EXPECT_TRUE(Haulwright::_is_cloud_upload_face("Error executing PUT 'file:///tmp/x' @stage"));
  EXPECT_TRUE(Haulwright::_is_cloud_upload_face("could not delete volume via API"));
  EXPECT_FALSE(Haulwright::_is_cloud_upload_face("error executing insert into t"));
  EXPECT_TRUE(Haulwright::_is_cloud_wake_face("Open Session Request Error"));
  EXPECT_TRUE(Haulwright::_is_cloud_wake_face("context deadline exceeded"));
  EXPECT_FALSE(Haulwright::_is_cloud_wake_face("request error: daily limit reached"));
  EXPECT_FALSE(Haulwright::_is_cloud_wake_face(""));
  EXPECT_TRUE(Haulwright::_is_file_lock_refusal("Database Is Locked"));
  EXPECT_TRUE(Haulwright::_is_file_lock_refusal("IO Error: Could not set lock on file \"/x\""));
  EXPECT_TRUE(Haulwright::_is_empty_column_ddl("Incorrect column name ''"));
  EXPECT_FALSE(Haulwright::_is_empty_column_ddl("INCORRECT COLUMN NAME ''"));
  for (const char* s : {R"(create table t ("" int))", "create table t (`` int)", "create table t ([] int)",
                        "ORA-01741: illegal zero-length identifier"}) {
    EXPECT_TRUE(Haulwright::_is_empty_column_ddl(s)) << s;
  }
  EXPECT_TRUE(hw::_is_cloud_quota_refusal("Quota Exceeded for project"));
  EXPECT_FALSE(hw::_is_cloud_quota_refusal(""));
}

// ---------------------------------------------------------------------------------------------
// Connect and wake retries

TEST(HaulwrightRetries, CloudTransientScopeReadsTheRecordsTypeFirst) {
  const Haulwright h(std::string("/no/such/sling"));
  EXPECT_TRUE(h._is_cloud_transient_scope("  SNOWFLAKE://acct/db  "));
  EXPECT_TRUE(h._is_cloud_transient_scope(R"({"type": " Databricks ", "host": "h"})"));
  EXPECT_TRUE(h._is_cloud_transient_scope("postgres://h/db", Value{{"type", " Snowflake"}}));
  EXPECT_FALSE(h._is_cloud_transient_scope("snowflake://acct/db", Value{{"type", "postgres"}}));
  EXPECT_TRUE(h._is_cloud_transient_scope("snowflake://acct/db", Value{{"type", ""}}));
  EXPECT_FALSE(h._is_cloud_transient_scope("/tmp/file.parquet"));
}

TEST_F(HaulwrightTest, ConnectDoorRetriesConnectFacesByTheConnectionsPolicy) {
  TempDir dir;
  const std::string refused = "echo 'fatal: could not connect: dial tcp: i/o timeout' >&2; exit 1";
  const std::string tool = scripted_tool(dir, {refused, refused, "echo 'wrote 3 rows'"});
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const Haulwright h(tool);
  qel::log::Capture capture;
  int cleanups = 0;
  const auto r = pumped(*clock, [&] {
    return h._run_with_connect_retries({tool, "run"}, {},
                                       Value{{"type", "postgres"}, {"retries", 2}, {"retry_delay", 3.0}},
                                       "load analytics.orders", [&] {
                                         ++cleanups;
                                         throw std::runtime_error("swallowed");
                                       });
  });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "wrote 3 rows\n");
  EXPECT_EQ(calls(dir), 3u);
  EXPECT_EQ(cleanups, 2);
  EXPECT_GE(clock->now(), 9.0);
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                   "load analytics.orders: postgres did not answer (i/o timeout) — retry 1/2 in 3s",
                                   "load analytics.orders: postgres did not answer (i/o timeout) — retry 2/2 in 6s"}));
}

TEST_F(HaulwrightTest, ConnectDoorCases) {
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const std::string refused = "echo 'fatal: connection refused' >&2; exit 1";
  struct Case {
    Value meta;
    std::string url;
    std::string failure;
    std::size_t runs;
    std::string first_warning;  // empty: none
  };
  const Case cases[] = {
      {Value{{"type", "postgres"}, {"retries", 0}}, "", refused, 1, ""},
      {Value{{"type", "postgres"}, {"retries", 5}}, "", "echo 'ERROR: syntax error at or near x' >&2; exit 1", 1, ""},
      {nullptr, "postgresql://h/db", refused, 2,
       "statement: postgres did not answer (connection refused) — retry 1/1 in 3s"},
      {nullptr, "/tmp/file.parquet", refused, 1, ""},
      {Value{{"retries", 1}, {"retry_delay", 0.5}}, "/tmp/file.parquet", refused, 2,
       "statement: engine did not answer (connection refused) — retry 1/1 in 0s"},
      {Value{{"type", "PG"}, {"retries", "1"}}, "", refused, 2,
       "statement: postgres did not answer (connection refused) — retry 1/1 in 0s"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string tool = scripted_tool(dir, {c.failure});
    const Haulwright h(tool);
    qel::log::Capture capture;
    const auto r = pumped(*clock, [&] {
      return h._run_with_connect_retries({tool, "run"}, {}, c.meta, "statement", {}, c.url);
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(calls(dir), c.runs) << c.meta.dump() << " " << c.url;
    const auto w = warnings(capture);
    EXPECT_EQ(w.empty() ? std::string() : w.front(), c.first_warning);
  }
  // A retry count that is no number fails before the first run.
  TempDir dir;
  const std::string tool = scripted_tool(dir, {refused});
  EXPECT_THROW(Haulwright(tool)._run_with_connect_retries({tool, "run"}, {}, Value{{"retries", "many"}}, "statement"),
               hw::SlingError);
  EXPECT_EQ(calls(dir), 0u);
}

TEST_F(HaulwrightTest, StatementLaneCrashRerunAndWakeRerunsOnlyForCloudWarehouses) {
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const std::string crash =
      "ulimit -c 0; echo 'panic: runtime error: invalid memory address or nil pointer dereference' >&2; "
      "echo '[signal SIGSEGV: segmentation violation]' >&2; kill -SEGV $$";
  const std::string wake = "echo 'fatal: open session request error' >&2; exit 1";
  const std::string quota = "echo 'fatal: request error: daily limit reached' >&2; exit 1";
  const Value no_retries{{"retries", 0}};
  struct Case {
    std::vector<std::string> steps;
    std::string url;
    bool ok;
    std::size_t runs;
    double at_least;  // seconds of waits
  };
  const Case cases[] = {
      {{crash, "echo done"}, "postgres://h/db", true, 2, 2.0},
      {{crash, wake}, R"({"type": "databricks", "host": "h"})", false, 4, 182.0},
      {{crash, wake, wake, "echo woke"}, "snowflake://a/db", true, 4, 182.0},
      {{wake}, "postgres://h/db", false, 1, 0.0},
      {{quota}, "snowflake://a/db", false, 1, 0.0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string tool = scripted_tool(dir, c.steps);
    const Haulwright h(tool);
    qel::log::Capture capture;
    const double start = clock->now();
    const auto r = pumped(*clock, [&] { return h._run_sling_waking({tool, "conns", "exec"}, {}, c.url, no_retries); });
    EXPECT_EQ(r.ok, c.ok) << c.url << ": " << r.output;
    EXPECT_EQ(calls(dir), c.runs) << c.url;
    EXPECT_GE(clock->now() - start, c.at_least);
    const auto w = warnings(capture);
    if (c.runs > 1) {
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(w.front(),
                "the statement crashed before answering ([rc=-11] panic: runtime error: invalid memory address or nil "
                "pointer dereference) — one retry");
    }
    if (c.runs == 4) {
      ASSERT_EQ(w.size(), 3u);
      EXPECT_EQ(w[1],
                "cloud connection not answering ([rc=1] fatal: open session request error) — retry in 60s "
                "(warehouse wake window, ruling 399)");
      EXPECT_THAT(w[2], HasSubstr("— retry in 120s"));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Staging roots, names and intents

TEST_F(HaulwrightTest, StagedNamesTheTableAndJournalsTheIntent) {
  TempDir project;
  qel::utils::interrupt::set_project_dir(project.path());
  const Haulwright h(std::string("/unused/sling"));
  const auto duck = h._staged("main.orders", "duckdb:///" + project / "w.duckdb");
  EXPECT_TRUE(qel::Regex("qel_stg_[0-9a-f]{16}").fullmatch(duck.staging_table)) << duck.staging_table;
  EXPECT_EQ(duck.target_options, (Value{{"table_tmp", duck.staging_table}}));
  EXPECT_EQ(qel::paths::dirname(duck.intent), project / ".qel/staging");

  const Value given{{"batch_limit", 10}, {"table_tmp", "mine"}};
  const auto pg = h._staged("analytics.orders", "postgres://h/db", given);
  EXPECT_TRUE(qel::Regex(R"(analytics\.qel_stg_[0-9a-f]{16})").fullmatch(pg.staging_table)) << pg.staging_table;
  EXPECT_EQ(pg.target_options["batch_limit"], 10);
  EXPECT_EQ(pg.target_options["table_tmp"], pg.staging_table);
  EXPECT_EQ(given["table_tmp"], "mine");

  // Completed normally; kept while the interrupt drain runs.
  Haulwright::_complete_intent(duck.intent);
  EXPECT_FALSE(qel::paths::exists(duck.intent));
  qel::utils::interrupt::begin_drain();
  Haulwright::_complete_intent(pg.intent);
  EXPECT_TRUE(qel::paths::exists(pg.intent));
}

TEST_F(HaulwrightTest, StagingRootsOpenCloseAndFallBack) {
  TempDir dir;
  const std::string tool = scripted_tool(dir, {"exit 0"});
  const Haulwright h(tool);
  qel::log::Capture capture;

  // No private root: an unknown engine, a temp-table engine, an unqualified target (each said once).
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(h._open_staging_root("a.b.c", "/tmp/x.parquet").root, std::nullopt);
    EXPECT_EQ(h._open_staging_root("a.b.c", "postgres://h/db").root, std::nullopt);
    EXPECT_EQ(h._open_staging_root("sch.t", "snowflake://u:p@acct/db").root, std::nullopt);
    EXPECT_EQ(h._open_staging_root("a.b.c", "neverheardof://h").root, std::nullopt);
  }
  EXPECT_EQ(calls(dir), 0u);
  const auto said = warnings(capture);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_THAT(said[0], HasSubstr("could not identify this connection's engine"));
  EXPECT_EQ(said[1],
            "Staging root: 'sch.t' is not fully qualified (catalog.schema.object), which snowflake requires to give "
            "this run private staging — falling back to the shared staging area.");

  // A root is created and registered, the load string carries it, and closing drops it.
  const std::string url = "snowflake://u:p@acct/db?warehouse=w";
  const auto opened = h._open_staging_root("cat.sch.orders", url);
  ASSERT_TRUE(opened.root);
  EXPECT_EQ(opened.connection_url, url + "&stage=" + *opened.root);
  h._close_staging_root(url, opened.root);
  const auto lines = qel::text::splitlines(read_file(dir / "calls"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  R"(conns exec -l 0 QEL_EXEC CREATE STAGE IF NOT EXISTS "CAT"\."SCH"\."QEL_ROOT_[0-9A-F]+")"));
  EXPECT_THAT(lines[1],
              ::testing::StartsWith("conns exec -l 0 QEL_EXEC DROP STAGE IF EXISTS \"CAT\".\"SCH\".\"QEL_ROOT_"));
  h._close_staging_root(url, std::nullopt);  // nothing to do
  EXPECT_EQ(calls(dir), 2u);
}

TEST_F(HaulwrightTest, StagingRootCreationOrDropFailuresWarnAndFallBack) {
  TempDir dir;
  const std::string tool = scripted_tool(dir, {"echo 'fatal: insufficient privileges' >&2; exit 1"});
  const Haulwright h(tool);
  qel::log::Capture capture;
  for (int i = 0; i < 2; ++i) {
    const auto opened = h._open_staging_root("cat.sch.orders", R"({"type": "databricks", "host": "h"})");
    EXPECT_EQ(opened.root, std::nullopt);
    EXPECT_EQ(opened.connection_url, R"({"type": "databricks", "host": "h"})");
  }
  const auto w = warnings(capture);
  ASSERT_EQ(w.size(), 2u);  // every failed creation warns
  EXPECT_THAT(
      w[0],
      ::testing::MatchesRegex(
          R"(Staging root cat\.sch\.qel_root_[0-9a-f]+ could not be created \(.*insufficient privileges.*\) — falling back to the shared staging area\. Grant CREATE VOLUME to keep each run's staging separable\.)"));

  // A drop that fails warns and still unregisters the root.
  staging::register_root("snowflake://a/db", "snowflake", "c.s.qel_root_x");
  h._close_staging_root("snowflake://a/db", std::string("c.s.qel_root_x"));
  EXPECT_THAT(warnings(capture).back(), ::testing::StartsWith("Could not drop staging root c.s.qel_root_x: "));
  EXPECT_EQ(staging::drop_active_roots([](const std::string&) -> staging::Runner { return {}; }), 0);
}

TEST_F(HaulwrightTest, SweepAndClearForRetry) {
  TempDir project;
  qel::utils::interrupt::set_project_dir(project.path());
  const std::string db = project / "w.duckdb";
  const std::string url = "duckdb:///" + db;
  const Haulwright h(std::string("/unused/sling"));
  {
    auto con = qel::duck::Connection(qel::duck::Database::open(db));
    con.query("CREATE TABLE qel_stg_left(x INT); CREATE TABLE qel_stg_retry(x INT)");
  }
  // An intent of a process that has gone: the next load's sweep drops its table.
  const std::string intent = staging::record(project.path(), "qel_stg_left", "main.orders", url);
  Value v = qel::parse_json(read_file(intent));
  v["owner"] = 999999999;
  write_file(intent, qel::json_text(v));
  h._sweep_staging(url);
  EXPECT_FALSE(qel::paths::exists(intent));

  h._clear_staging_for_retry(url, Value::object());  // no table named: nothing runs
  h._clear_staging_for_retry(url, Value{{"table_tmp", "qel_stg_retry"}});
  const auto rows =
      Haulwright::query_file_db_native(url, "SELECT table_name FROM information_schema.tables ORDER BY 1");
  ASSERT_TRUE(rows && rows->ok);
  EXPECT_EQ(rows->rows, Value::array());

  // A sweep that cannot read its journal never raises.
  qel::utils::interrupt::set_project_dir(project / "w.duckdb");
  h._sweep_staging(url);
}

// ---------------------------------------------------------------------------------------------
// Interrupt drain

namespace {

// Starts `n` runs of `tool` on threads; answers once every child runs and is registered.
// Each child touches <dir>/ready.<name>.<pid> once it runs, <name> being its tool's file name.
struct Runs {
  Runs(const Haulwright& h, const std::string& tool, const TempDir& dir, int n) {
    const std::string prefix = "ready." + qel::paths::basename(tool) + ".";
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&h, &tool, this, i] { results[i] = h._run_sling({tool, "run"}, {}); });
    }
    EXPECT_TRUE(wait_until([&] {
      int ready = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++ready;
      }
      return ready == n;
    }));
  }
  void join() {
    for (auto& t : threads) t.join();
  }
  std::vector<std::thread> threads;
  hw::RunResult results[4];
};

}  // namespace

TEST_F(HaulwrightTest, DrainWithNoChildrenAnswersZero) { EXPECT_EQ(hw::drain_children(0.1, 0.1), 0); }

TEST_F(HaulwrightTest, DrainEndsEarlyWhenEveryChildObeysSigint) {
  TempDir dir;
  const std::string tool =
      write_script(dir / "sling", "D='" + dir.path() +
                                      "'\ntrap 'echo int >> \"$D/sig\"; exit 3' INT\n"
                                      "trap 'echo term >> \"$D/sig\"; exit 4' TERM\ntouch \"$D/ready.$(basename "
                                      "$0).$$\"\nwhile :; do sleep 0.05; done\n");
  const Haulwright h(tool);
  Runs runs(h, tool, dir, 2);
  ASSERT_TRUE(wait_until([] { return hw::_live_children().size() == 2; }));
  std::thread signal_thread([] { EXPECT_EQ(hw::drain_children(3.0, 30.0), 2); });
  signal_thread.join();
  runs.join();
  EXPECT_EQ(read_file(dir / "sig"), "int\nint\n");  // no SIGTERM followed
  EXPECT_EQ(runs.results[0].output.substr(0, 7), "[rc=3] ");
  EXPECT_TRUE(hw::_live_children().empty());
  EXPECT_EQ(hw::drain_children(0.1, 0.1), 0);  // ended children are neither signalled nor counted
}

TEST_F(HaulwrightTest, DrainDropsRootsThenTerminatesThenKills) {
  TempDir dir;
  const std::string order = dir / "order";
  // The tool the drain's root drop finds: it records the statement.
  const std::string dropper = write_script(dir / "dropper", "echo \"drop $6\" >> '" + order + "'\n");
  env.set("QEL_SLING_BINARY", dropper);
  // One child leaves on SIGTERM, one ignores everything but SIGKILL.
  const std::string polite =
      write_script(dir / "polite", "D='" + dir.path() +
                                       "'\ntrap '' INT\ntrap 'echo term >> \"$D/order\"; exit 0' TERM\n"
                                       "touch \"$D/ready.$(basename $0).$$\"\nwhile :; do sleep 0.05; done\n");
  const std::string stubborn = write_script(
      dir / "stubborn",
      "D='" + dir.path() + "'\ntrap '' INT TERM\ntouch \"$D/ready.$(basename $0).$$\"\nwhile :; do sleep 0.05; done\n");
  staging::register_root("snowflake://u:p@acct/db", "snowflake", "CAT.SCH.QEL_ROOT_T");
  // The children hold every slot of the gate; the drop must not wait for one.
  Haulwright::install_global_limit(3);
  const Haulwright hp(polite), hs(stubborn);
  Runs a(hp, polite, dir, 1);
  Runs b(hs, stubborn, dir, 2);
  ASSERT_TRUE(wait_until([] { return hw::_live_children().size() == 3; }));
  EXPECT_EQ(hw::drain_children(0.3, 0.2), 3);
  a.join();
  b.join();
  EXPECT_EQ(read_file(order), "drop DROP STAGE IF EXISTS \"CAT\".\"SCH\".\"QEL_ROOT_T\"\nterm\n");
  EXPECT_TRUE(a.results[0].ok);
  EXPECT_EQ(b.results[0].output.substr(0, 8), "[rc=-9] ");
  EXPECT_TRUE(hw::_live_children().empty());
  EXPECT_EQ(staging::drop_active_roots([](const std::string&) -> staging::Runner { return {}; }), 0);
}

TEST_F(HaulwrightTest, DrainSignalsAChildInTheCallersGroupAlone) {
  qel::process::Options opts;
  opts.argv = {"sleep", "30"};
  const hw::ChildHandle child(qel::process::Child::start(opts));  // stays in our process group
  hw::_register_child(child);
  EXPECT_EQ(hw::drain_children(0.0, 0.0), 1);
  EXPECT_TRUE(child->wait_for(5s).has_value());
  EXPECT_EQ(child->wait().code, -SIGINT);
  hw::_unregister_child(child);
  hw::_unregister_child(child);                    // not there any more: no error
  EXPECT_FALSE(hw::_signal_tree(child, SIGTERM));  // reaped: nothing is signalled
  EXPECT_FALSE(hw::_signal_tree(nullptr, SIGTERM));
}

TEST_F(HaulwrightTest, NothingStartsOnceTheDrainHasBegun) {
  TempDir dir;
  // Each extraction's tool says it started and leaves on SIGINT (or by itself after 2 seconds).
  const std::string tool =
      write_script(dir / "sling", "echo started >> '" + dir.path() +
                                      "/starts'\ntrap 'exit 3' INT\n"
                                      "i=0; while [ $i -lt 40 ]; do sleep 0.05; i=$((i+1)); done\n");
  const std::string lite = R"({"type": "sqlite", "instance": ")" + dir / "s.db" + R"("})";
  std::vector<hw::ExtractionTask> tasks;
  for (const char* table : {"a", "b", "c"}) {
    tasks.emplace_back("s", table, lite, dir / (std::string(".qel/tmp/") + table + ".parquet"), "SELECT 1");
  }
  const Haulwright h(tool, 1);
  std::atomic<bool> interrupted{false};
  std::thread run([&] {
    try {
      h.extract(tasks);
    } catch (const qel::Interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(
      wait_until([&] { return qel::paths::exists(dir / "starts") && read_file(dir / "starts") == "started\n"; }));
  EXPECT_EQ(hw::drain_children(0.5, 3.0), 1);
  run.join();
  // The queued extractions never started a tool, and the runner refuses a late start too.
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(read_file(dir / "starts"), "started\n");
  EXPECT_THROW(h._run_sling({tool, "run"}, {}), qel::Interrupted);
  EXPECT_EQ(read_file(dir / "starts"), "started\n");
}

TEST_F(HaulwrightTest, TheDrainsRootDropIsOneShortRunPerRoot) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  };
  const Case cases[] = {
      // An engine that never answers: the statement is cut at its short time-out.
      {"hangs", "sleep 30\n", "timed out after 5s"},
      // An unreachable engine: neither connect retries nor warehouse wake reruns follow.
      {"refused", "echo 'fatal: dial tcp 127.0.0.1:9: connect: connection refused' >&2; exit 1\n",
       "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string calls_file = dir / (std::string(c.name) + ".calls");
    const std::string tool = write_script(dir / c.name, "echo x >> '" + calls_file + "'\n" + c.body);
    env.set("QEL_SLING_BINARY", tool);
    staging::register_root("snowflake://u:p@acct/db", "snowflake", "CAT.SCH.QEL_ROOT_T");
    auto clock = std::make_shared<ManualClock>();
    qel::threads::ScopedClock scoped(clock);
    qel::log::Capture capture;
    if (c.reason == std::string("connection refused")) {
      // Time stands still: any wait before a retry or rerun would stall the drop (and is then
      // pushed through, so that the test fails instead of hanging).
      auto dropped = std::async(std::launch::async, [] { return hw::_drop_active_staging_roots(); });
      const bool ended = dropped.wait_for(10s) == std::future_status::ready;
      while (dropped.wait_for(10ms) != std::future_status::ready) clock->advance(100s);
      EXPECT_TRUE(ended);
      EXPECT_EQ(dropped.get(), 0);
      EXPECT_EQ(clock->now(), 0.0);
    } else {
      // Time moves only once the tool has noted its call: a time-out that came first would cut
      // the tool before it began.
      auto dropped = std::async(std::launch::async, [] { return hw::_drop_active_staging_roots(); });
      EXPECT_TRUE(wait_until([&] { return qel::paths::exists(calls_file) && read_file(calls_file) == "x\n"; }));
      EXPECT_EQ(pumped(*clock, [&] { return dropped.get(); }), 0);
      // The 5 seconds of the time-out and at most the 10 of reaping the killed tool.
      EXPECT_LT(clock->now(), 20.0);
    }
    EXPECT_EQ(read_file(calls_file), "x\n");
    const auto texts = capture.texts("qel.federation.staging");
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const std::string& t) {
                              return t.find("CAT.SCH.QEL_ROOT_T not dropped") != std::string::npos &&
                                     t.find(c.reason) != std::string::npos;
                            }),
              1)
        << qel::text::join(texts, "\n");
    staging::unregister_root("snowflake://u:p@acct/db", "snowflake", "CAT.SCH.QEL_ROOT_T");
  }
}

TEST(HaulwrightDrain, QelsInterruptThreadDrainsTheToolsGroupOnSigint) {
  TempDir dir;
  // The tool and its own child leave on SIGINT and say so; the tool is in a group of its own, so
  // only the drain can reach it.
  const std::string tool = write_script(dir / "sling", "D='" + dir.path() +
                                                           "'\ntrap 'echo int >> \"$D/sig\"; exit 3' INT\n"
                                                           "touch \"$D/ready\"\nwhile :; do sleep 0.05; done\n");
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "dispatch", tool};
  const auto probe = qel::process::Child::start(opts);
  ASSERT_TRUE(wait_until([&] { return qel::paths::exists(dir / "ready"); }));
  ::kill(probe->pid(), SIGINT);
  const auto r = probe->wait();
  // Whichever ends the process first, the interrupt thread or the verb that saw its tool stop.
  EXPECT_THAT(r.code, ::testing::AnyOf(130, 1)) << r.err;
  EXPECT_EQ(read_file(dir / "sig"), "int\n");
}

TEST(HaulwrightDrain, SigintDuringTheFirstOfThreeQueuedExtractionsLeavesNoToolBehind) {
  TempDir dir;
  // Each tool leaves on SIGINT; one that started late would run on for 30 seconds, orphaned.
  const std::string tool =
      write_script(dir / "sling", "echo started >> '" + dir.path() +
                                      "/starts'\ntrap 'exit 3' INT\n"
                                      "i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "extract3", tool, dir.path()};
  const auto probe = qel::process::Child::start(opts);
  ASSERT_TRUE(
      wait_until([&] { return qel::paths::exists(dir / "starts") && read_file(dir / "starts") == "started\n"; }));
  ::kill(probe->pid(), SIGINT);
  EXPECT_EQ(probe->wait().code, 130);
  EXPECT_EQ(read_file(dir / "starts"), "started\n");
  // No process names the run's folder any more.
  qel::process::Options ps;
  ps.argv = {"ps", "-eo", "args="};
  const auto listed = qel::process::run(ps);
  EXPECT_EQ(listed.out.find(dir.path()), std::string::npos) << listed.out;
}

TEST(HaulwrightDrain, InterruptGraceIsReadWhenTheModuleLoads) {
  const std::string probe = qel::testing::binary_dir() + "/bin/haulwright_probe";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "2\n"}, {"0.5", "0.5\n"}, {"abc", "2\n"}, {"inf", "2\n"}};
  for (const auto& [value, printed] : cases) {
    qel::process::Options opts;
    opts.argv = {probe, "grace"};
    opts.env["QEL_SLING_INTERRUPT_GRACE"] = value;
    const auto r = qel::process::run(opts);
    EXPECT_EQ(r.out, printed);
    if (value == "abc") {
      EXPECT_THAT(r.err, HasSubstr("QEL_SLING_INTERRUPT_GRACE=\"abc\" is not a number of seconds; using 2.0"));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Statements on targets and in-process file databases

TEST(HaulwrightStatements, FileDatabaseOf) {
  using FD = hw::FileDatabase;
  const std::pair<std::string, std::optional<FD>> cases[] = {
      {"duckdb:////abs/w.duckdb", FD{"duckdb", "/abs/w.duckdb"}},
      {"duckdb://///abs/w.duckdb", FD{"duckdb", "/abs/w.duckdb"}},
      {"sqlite:////tmp/a.db?mode=ro", FD{"sqlite", "/tmp/a.db"}},
      {" DuckDB:////abs/w.duckdb ", FD{"duckdb", "/abs/w.duckdb"}},
      {"duckdb:///w%20x.duckdb", FD{"duckdb", "/w x.duckdb"}},
      // An escaped "?" or "#" is part of the file's name, not a query.
      {"duckdb:////tmp/a%3Fb%23c.duckdb", FD{"duckdb", "/tmp/a?b#c.duckdb"}},
      {"duckdb:////tmp/a%3Fb.duckdb?x=1", FD{"duckdb", "/tmp/a?b.duckdb"}},
      {R"({"type": "sqlite", "instance": "/p?x#y.db"})", FD{"sqlite", "/p?x#y.db"}},
      {"duckdb://data/w.duckdb", FD{"duckdb", "data/w.duckdb"}},
      {R"({"type": "SQLite", "instance": "/p.db"})", FD{"sqlite", "/p.db"}},
      {R"({"type": "sqlite", "database": "/q.db"})", FD{"sqlite", "/q.db"}},
      {R"({"type": "sqlite", "instance": "", "path": "/r.db"})", FD{"sqlite", "/r.db"}},
      {R"({"type": "sqlite"})", FD{"sqlite", ""}},
      {"{not json", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"", std::nullopt},
      {"postgresql:///warehouse", std::nullopt},
      {"motherduck://db", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(Haulwright::file_database_of(url), expected) << url;
}

TEST(HaulwrightStatements, AFilePathHoldingAQuestionMarkRunsOnThatFile) {
  TempDir dir;
  EnvGuard env;
  env.set("DBT_PROFILES_DIR", dir.path());
  write_file(dir / "profiles.yml", "p:\n  outputs:\n    duck: {type: duckdb, path: '" + dir / "a?b#c.duckdb" +
                                       "'}\n"
                                       "    lite: {type: sqlite, database: '" +
                                       dir / "l?x.db" + "'}\n");
  const qel::integration::linkwright::Linkwright mapper(dir.path());
  const Haulwright h(std::string("/no/such/sling"));
  for (const char* output : {"duck", "lite"}) {
    const std::string url = mapper.map_to_sling_url("p", output).url;
    const auto r = h.exec_on_target(url, "CREATE TABLE t AS SELECT 1 AS x");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(Haulwright::query_file_db_native(url, "SELECT x FROM t")->rows, Value::parse(R"([{"x": 1}])"));
  }
  EXPECT_TRUE(qel::paths::is_file(dir / "a?b#c.duckdb"));
  EXPECT_TRUE(qel::paths::is_file(dir / "l?x.db"));
  // Nothing was made under the name cut at the "?".
  EXPECT_FALSE(qel::paths::exists(dir / "a"));
  EXPECT_FALSE(qel::paths::exists(dir / "l"));
}

TEST(HaulwrightStatements, DuckdbAndSqliteFilesRunInTheProcess) {
  TempDir dir;
  const Haulwright h(std::string("/no/such/sling"));  // never started for file databases
  const std::string duck = "duckdb:///" + dir / "w.duckdb";
  const std::string lite = R"({"type": "sqlite", "instance": ")" + dir / "l.db" + R"("})";
  for (const std::string& url : {duck, lite}) {
    auto r = h.exec_on_target(url, "CREATE TABLE t(a INTEGER, b TEXT)");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "ok");
    EXPECT_TRUE(h.exec_on_target(url, "INSERT INTO t VALUES (1, 'x'), (2, NULL)").ok);
    auto q = Haulwright::query_file_db_native(url, "SELECT a, b, a AS a FROM t ORDER BY a");
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->ok) << q->message;
    EXPECT_EQ(q->message, "ok");
    EXPECT_EQ(q->rows, Value::parse(R"([{"a": 1, "b": "x"}, {"a": 2, "b": null}])"));
    q = Haulwright::query_file_db_native(url, "SELECT * FROM t WHERE a > 5");
    EXPECT_TRUE(q->ok);
    EXPECT_EQ(q->rows, Value::array());

    const std::string long_name(500, 'z');
    r = h.exec_on_target(url, "SELECT * FROM " + long_name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(qel::text::length(r.text), 300u);
    q = Haulwright::query_file_db_native(url, "SELECT * FROM nope");
    EXPECT_FALSE(q->ok);
    EXPECT_EQ(q->rows, Value::array());
  }
  // A query reads a read-only database: a data change is refused and nothing is committed.
  for (const char* change :
       {"INSERT INTO t VALUES (3, 'q')", " /* c */ -- c\n  delete FROM t", "WITH d AS (SELECT 1) UPDATE t SET a = 9"}) {
    const auto q = Haulwright::query_file_db_native(lite, change);
    EXPECT_FALSE(q->ok) << change;
    EXPECT_THAT(q->message, HasSubstr("readonly")) << change;
  }
  // The SQLite insert was committed: a new connection sees it.
  EXPECT_EQ(qel::testing::SqliteFile(dir / "l.db").rows("SELECT count(*), max(a) FROM t"),
            (std::vector<std::vector<std::string>>{{"2", "2"}}));

  // SQLite takes one statement at a time; trailing semicolons and comments are fine.
  EXPECT_TRUE(h.exec_on_target(lite, "UPDATE t SET b = 'y' WHERE a = 2; -- done").ok);
  EXPECT_EQ(h.exec_on_target(lite, "DELETE FROM t; DELETE FROM t").text,
            "You can only execute one statement at a time.");

  EXPECT_EQ(h.exec_on_target(R"({"type": "sqlite"})", "SELECT 1").text, "no file path in sqlite connection");
  EXPECT_EQ(Haulwright::query_file_db_native(R"({"type": "sqlite"})", "SELECT 1")->message,
            "no file path in sqlite connection");
  EXPECT_EQ(Haulwright::query_file_db_native("postgres://h/db", "SELECT 1"), std::nullopt);
}

TEST(HaulwrightStatements, AFileThisProcessHoldsOpenIsShared) {
  TempDir dir;
  const std::string path = dir / "held.duckdb";
  auto held = qel::duck::Database::open(path);
  qel::duck::Connection con(held);
  con.query("CREATE TABLE t(x INTEGER)");
  const Haulwright h(std::string("/no/such/sling"));
  EXPECT_TRUE(h.exec_on_target("duckdb:///" + path, "INSERT INTO t VALUES (7)").ok);
  EXPECT_EQ(con.query("SELECT x FROM t").rows[0][0], 7);

  // And a thread inside a run's guard on that file opens it in-process at once.
  const hw::SingleWriterGuard guard({"duckdb:///" + path});
  EXPECT_TRUE(h.exec_on_target("duckdb:///" + path, "INSERT INTO t VALUES (8)").ok);
}

TEST(HaulwrightStatements, ALockHeldByAnotherProcessIsWaitedOutOnTheInjectedClock) {
  TempDir dir;
  const std::string path = dir / "locked.duckdb";
  const std::string probe = qel::testing::binary_dir() + "/bin/haulwright_probe";
  auto hold = [&](std::unique_ptr<qel::process::Child>& holder) {
    qel::process::Options opts;
    opts.argv = {probe, "hold-duckdb", path, "60"};
    std::atomic<bool> held{false};
    opts.on_out_line = [&](std::string_view line) {
      if (line == "held") held = true;
    };
    holder = qel::process::Child::start(opts);
    ASSERT_TRUE(wait_until([&] { return held.load(); }));
  };
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const Haulwright h(std::string("/no/such/sling"));

  // Released after a few retries: the statement goes through.
  std::unique_ptr<qel::process::Child> holder;
  hold(holder);
  std::optional<hw::StatementResult> r;
  std::thread run([&] { r = h.exec_on_target("duckdb:///" + path, "CREATE TABLE t(x INTEGER)"); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(0.5s);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  holder->signal(SIGKILL);
  holder->wait();
  clock->advance(0.5s);
  run.join();
  EXPECT_TRUE(r->ok) << r->text;

  // Held past the deadline: DuckDB's own lock message.
  hold(holder);
  std::thread late([&] { r = h.exec_on_target("duckdb:///" + path, "SELECT 1"); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::duration<double>(Haulwright::FILE_LOCK_WAIT_S));
  late.join();
  EXPECT_FALSE(r->ok);
  EXPECT_THAT(qel::text::lower(r->text), HasSubstr("could not set lock"));
  holder->signal(SIGKILL);
  holder->wait();

  // A failure that is no lock is answered at once, without a wait.
  r = h.exec_on_target("duckdb:///" + dir / "no/such/folder/x.duckdb", "SELECT 1");
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(HaulwrightTest, OtherEnginesGoThroughTheToolsConnsExec) {
  TempDir dir;
  const std::string tool =
      scripted_tool(dir, {"printf '%0500d' 0; echo ' (3 affected records)'; echo \"url=$QEL_EXEC\" >&2"});
  const Haulwright h(tool);
  const auto r = h.exec_on_target("postgresql://u:pw@h/db", "UPDATE t SET x = 1", Value{{"retries", 0}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(qel::text::length(r.text), 300u);
  EXPECT_THAT(r.text, ::testing::EndsWith(" (3 affected records)\nurl=postgresql://u:****@h/db\n"));
  EXPECT_EQ(read_file(dir / "calls"), "conns exec -l 0 QEL_EXEC UPDATE t SET x = 1\n");
}

#ifdef QEL_SLING_STANDIN
TEST_F(HaulwrightTest, PostgresStatementsThroughTheStandInTool) {
  const char* host = std::getenv("PGHOST");
  if (!host) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  auto get = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
  const std::string url = "postgres://" + get("PGUSER") + ":" + get("PGPASSWORD") + "@" + get("PGHOST") + ":" +
                          get("PGPORT") + "/" + get("PGDATABASE") + "?sslmode=disable";
  const Haulwright h(std::string(QEL_SLING_STANDIN));
  auto r = h.exec_on_target(url, "CREATE TABLE IF NOT EXISTS hw_stmt(x INTEGER)");
  ASSERT_TRUE(r.ok) << r.text;
  r = h.exec_on_target(url, "INSERT INTO hw_stmt VALUES (1), (2)");
  EXPECT_TRUE(r.ok) << r.text;
  r = h.exec_on_target(url, "SELECT * FROM hw_missing_table", Value{{"type", "postgres"}, {"retries", 0}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(Haulwright::error_reason(r.text), HasSubstr("hw_missing_table"));
  EXPECT_EQ(r.text.find(get("PGPASSWORD")), std::string::npos);
  EXPECT_TRUE(h.exec_on_target(url, "DROP TABLE hw_stmt").ok);
}

TEST_F(HaulwrightTest, StandInToolThroughTheRunnerTheDoorsAndTheDrain) {
  TempDir dir;
  const std::string db = "duckdb:///" + dir / "s.duckdb";
  const std::string script = dir / "script";
  write_file(script,
             "fail 1 dial tcp 127.0.0.1:5432: connect: connection refused\n"
             "segv panic: runtime error: invalid memory address\n"
             "ok\n"
             "flood 10485760\n"
             "ignore-sigint; ignore-sigterm; grandchild 30; sleep 30\n");
  env.set("QEL_SLING_STANDIN_SCRIPT", script);
  const Haulwright h(std::string(QEL_SLING_STANDIN));
  const std::vector<std::string> cmd = {
      h.sling_binary, "conns", "exec", "-l", "0", "QEL_EXEC", "CREATE TABLE t AS SELECT 1 AS x"};
  {
    // A refused connection, rerun after 3 seconds; then a crash, rerun once.
    auto clock = std::make_shared<ManualClock>();
    qel::threads::ScopedClock scoped(clock);
    const Value meta{{"type", "duckdb"}, {"retries", 1}, {"retry_delay", 3.0}};
    const auto r = pumped(*clock, [&] { return h._run_sling_waking(cmd, {{"QEL_EXEC", db}}, db, meta); });
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_GE(clock->now(), 5.0);
  }
  EXPECT_EQ(Haulwright::query_file_db_native(db, "SELECT x FROM t")->rows, Value::parse(R"([{"x": 1}])"));
  // Ten megabytes on each stream.
  auto flood = h._run_sling({h.sling_binary, "conns", "exec", "QEL_EXEC", "SELECT 1"}, {{"QEL_EXEC", db}});
  EXPECT_TRUE(flood.ok);
  EXPECT_GE(flood.output.size(), 2u * 10485760u);
  // A call that ignores SIGINT and SIGTERM is killed by the drain.
  std::optional<hw::RunResult> stuck;
  std::thread run([&] {
    stuck = h._run_sling({h.sling_binary, "conns", "exec", "QEL_EXEC", "SELECT 1"}, {{"QEL_EXEC", db}});
  });
  ASSERT_TRUE(wait_until([] { return hw::_live_children().size() == 1; }));
  // The tool starts its grandchild only after it has begun to ignore both signals.
  const pid_t tool_pid = hw::_live_children().front()->pid();
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const auto stat = qel::files::try_read_text(e.path().string() + "/stat");
      if (!stat) continue;
      // "pid (comm) state ppid ...": the parent follows the state after the last ")".
      const auto fields = qel::text::split(stat->substr(stat->rfind(')') + 2), " ");
      if (fields.size() > 1 && fields[1] == std::to_string(tool_pid)) return true;
    }
    return false;
  }));
  std::thread signal_thread([] { hw::drain_children(0.2, 0.2); });
  signal_thread.join();
  run.join();
  EXPECT_EQ(stuck->output.substr(0, 8), "[rc=-9] ");
}
#endif
