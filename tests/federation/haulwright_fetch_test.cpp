// The engine-fetch guard: while the transfer tool's DuckDB engine is missing, one run fetches it
// and every other run waits for it, saying so, within a bound.
#include <fcntl.h>
#include <sys/file.h>

#include "haulwright_test_support.hpp"

TEST_F(HaulwrightTest, FetchGuardLetsExactlyOneOfTwoProcessesPrintTheFirstUseLine) {
  TempDir dir;
  const std::string sling_home = dir / "sling-home";
  env.set("SLING_HOME_DIR", sling_home);
  const std::string tool = write_script(dir / "sling",
                                        "[ \"$1\" = --version ] && { echo 'Version: 9'; exit 0; }\n"
                                        "sleep 0.3\nmkdir -p \"$SLING_HOME_DIR/bin/duckdb/v9\"\n"
                                        "printf '#!/bin/sh\\n' > \"$SLING_HOME_DIR/bin/duckdb/v9/duckdb\"\nchmod 755 "
                                        "\"$SLING_HOME_DIR/bin/duckdb/v9/duckdb\"\n");
  EXPECT_FALSE(hw::detail::duckdb_binary_present());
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
  EXPECT_TRUE(hw::detail::duckdb_binary_present());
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
  EXPECT_FALSE(hw::detail::duckdb_binary_present());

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
  EXPECT_EQ(hw::detail::sling_home(), dir / "h/.sling");
}

// A run that finds another fetching the engine waits for it as every wait does: one line after
// TURN_NOTICE_S with its bound, one every WAIT_SAY_EVERY_S, and at the bound one line and no run.
TEST_F(HaulwrightTest, ARunWaitingForAnotherRunsFetchSaysItsBoundAndEndsAtIt) {
  TempDir dir;
  const std::string home = dir / "sling-home";
  env.set("SLING_HOME_DIR", home);
  const std::string tool = write_script(dir / "sling",
                                        "[ \"$1\" = --version ] && { echo 'Version: 9'; exit 0; }\n"
                                        "touch '" +
                                            dir.path() + "/ran'\n");
  // Another run fetches: it holds the lock (a lock of its own, as another process would have it).
  qel::paths::make_dirs(home);
  const std::string lock_path = home + "/.qel-duckdb-fetch.lock";
  const int other = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  ASSERT_TRUE(hw::detail::tool_fetches_engine(tool));  // asked now, on the real clock
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const Haulwright h(tool);
  ::testing::internal::CaptureStdout();
  hw::RunResult result;
  // An assertion that ends the test early moves time on to the wait's bound.
  qel::testing::JoiningThread run(
      [&] {
        result = h.run_sling({tool, "run"}, {});
      },
      [&] { clock->advance(std::chrono::duration<double>(hw::TURN_WAIT_S)); });
  ASSERT_TRUE(walk_wait_to_its_bound(*clock));
  run.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::close(other);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.output, "fatal: the data mover's DuckDB engine was still being fetched by another run (" +
                               lock_path + ") after waiting 3600 s");
  EXPECT_THAT(out, HasSubstr("  the data mover's DuckDB engine is being fetched by another run (" + lock_path +
                             "): waiting for it, up to 3600 s\n"));
  EXPECT_THAT(out, HasSubstr("  the data mover's DuckDB engine is still being fetched by another run: waited 18 s of "
                             "3600 s\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("first use:")));
  EXPECT_FALSE(qel::paths::exists(dir / "ran"));
}
