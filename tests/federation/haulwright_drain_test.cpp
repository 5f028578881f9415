// The interrupt drain: the tool's children are asked, told and made to stop, their staging roots
// dropped, and nothing new starts once it has begun.
#include "haulwright_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Interrupt drain

namespace {

// Starts `n` runs of `tool` on threads; answers once every child runs and is registered.
// Each child touches <dir>/ready.<name>.<pid> once it runs, <name> being its tool's file name.
struct Runs {
  Runs(const Haulwright& h, const std::string& tool, const TempDir& dir, int n) {
    const std::string prefix = "ready." + qel::paths::basename(tool) + ".";
    for (int i = 0; i < n; ++i) {
      // An assertion that ends the test early stops the tools for the threads.
      threads.push_back(std::make_unique<qel::testing::JoiningThread>(
          [&h, &tool, this, i] {
            results[i] = h.run_sling({tool, "run"}, {});
          },
          [] { hw::drain_children(0.0, 0.0); }));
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
    for (auto& t : threads) t->join();
  }
  hw::RunResult results[4];  // before the threads, which write it until they are joined
  std::vector<std::unique_ptr<qel::testing::JoiningThread>> threads;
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
  ASSERT_TRUE(wait_until([] { return hw::detail::live_children().size() == 2; }));
  std::thread signal_thread([] { EXPECT_EQ(hw::drain_children(3.0, 30.0), 2); });
  signal_thread.join();
  runs.join();
  EXPECT_EQ(read_file(dir / "sig"), "int\nint\n");  // no SIGTERM followed
  EXPECT_EQ(runs.results[0].output.substr(0, 7), "[rc=3] ");
  EXPECT_TRUE(hw::detail::live_children().empty());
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
  ASSERT_TRUE(wait_until([] { return hw::detail::live_children().size() == 3; }));
  const std::vector<hw::ChildHandle> children = hw::detail::live_children();
  EXPECT_EQ(hw::drain_children(0.3, 0.2), 3);
  // The process may end right after the drain: by then every child is gone, the killed ones too.
  for (const auto& child : children) EXPECT_TRUE(child->finished());
  a.join();
  b.join();
  EXPECT_EQ(read_file(order), "drop DROP STAGE IF EXISTS \"CAT\".\"SCH\".\"QEL_ROOT_T\"\nterm\n");
  EXPECT_TRUE(a.results[0].ok);
  EXPECT_EQ(b.results[0].output.substr(0, 8), "[rc=-9] ");
  EXPECT_TRUE(hw::detail::live_children().empty());
  EXPECT_EQ(staging::drop_active_roots([](const std::string&) -> staging::Runner { return {}; }), 0);
}

TEST_F(HaulwrightTest, DrainSignalsAChildInTheCallersGroupAlone) {
  qel::process::Options opts;
  opts.argv = {"sleep", "30"};
  const hw::ChildHandle child(qel::process::Child::start(opts));  // stays in our process group
  hw::detail::register_child(child);
  EXPECT_EQ(hw::drain_children(0.0, 0.0), 1);
  EXPECT_TRUE(child->wait_for(5s).has_value());
  EXPECT_EQ(child->wait().code, -SIGINT);
  hw::detail::unregister_child(child);
  hw::detail::unregister_child(child);                    // not there any more: no error
  EXPECT_FALSE(hw::detail::signal_tree(child, SIGTERM));  // reaped: nothing is signalled
  EXPECT_FALSE(hw::detail::signal_tree(nullptr, SIGTERM));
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
  // An assertion that ends the test early stops the tool for the thread.
  qel::testing::JoiningThread run(
      [&] {
        try {
          h.extract(tasks);
        } catch (const qel::Interrupted&) {
          interrupted = true;
        }
      },
      [] { hw::drain_children(0.0, 0.0); });
  ASSERT_TRUE(
      wait_until([&] { return qel::paths::exists(dir / "starts") && read_file(dir / "starts") == "started\n"; }));
  EXPECT_EQ(hw::drain_children(0.5, 3.0), 1);
  run.join();
  // The queued extractions never started a tool, and the runner refuses a late start too.
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(read_file(dir / "starts"), "started\n");
  EXPECT_THROW(h.run_sling({tool, "run"}, {}), qel::Interrupted);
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
      auto dropped = std::async(std::launch::async, [] { return hw::detail::drop_active_staging_roots(); });
      const bool ended = dropped.wait_for(10s) == std::future_status::ready;
      while (dropped.wait_for(10ms) != std::future_status::ready) clock->advance(100s);
      EXPECT_TRUE(ended);
      EXPECT_EQ(dropped.get(), 0);
      EXPECT_EQ(clock->now(), 0.0);
    } else {
      // Time moves only once the tool has noted its call: a time-out that came first would cut
      // the tool before it began.
      auto dropped = std::async(std::launch::async, [] { return hw::detail::drop_active_staging_roots(); });
      EXPECT_TRUE(wait_until([&] { return qel::paths::exists(calls_file) && read_file(calls_file) == "x\n"; }));
      EXPECT_EQ(pumped(
                    *clock, [&] { return dropped.get(); }, Pump::AlsoWhileToolsRun),
                0);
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

// SIGINT to qel reaches the tool's own group through qel's interrupt thread, whatever run of the
// tool is under way: the load itself, or, on a machine where the tool's DuckDB engine is not there
// yet, the question of its version that comes first (which a tool may take for work: this one
// starts its loop on any arguments). Neither outlives the drain unasked.
TEST(HaulwrightDrain, QelsInterruptThreadDrainsTheToolsGroupOnSigint) {
  for (const bool engine_present : {true, false}) {
    SCOPED_TRACE(engine_present ? "the engine in place: the load" : "no engine yet: the question of its version");
    TempDir dir;
    // The tool and its own child leave on SIGINT and say so; the tool is in a group of its own, so
    // only the drain can reach it.
    const std::string tool = write_script(dir / "sling", "D='" + dir.path() +
                                                             "'\ntrap 'echo int >> \"$D/sig\"; exit 3' INT\n"
                                                             "touch \"$D/ready\"\nwhile :; do sleep 0.05; done\n");
    if (engine_present) write_script(dir / "sling-home/bin/duckdb/v1/duckdb", "exit 0\n");
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "dispatch", tool};
    opts.env["SLING_HOME_DIR"] = dir / "sling-home";
    // The drain gives the tool this long to answer SIGINT before it insists with SIGTERM, which
    // this tool does not trap: on a busy machine the two seconds it has by default may pass before
    // the tool runs at all. The drain ends as soon as the tool has.
    opts.env["QEL_SLING_INTERRUPT_GRACE"] = "120";
    const auto probe = qel::process::Child::start(opts);
    ASSERT_TRUE(wait_until([&] { return qel::paths::exists(dir / "ready"); }));
    ::kill(probe->pid(), SIGINT);
    const auto r = probe->wait();
    // Whichever ends the process first, the interrupt thread or the verb that saw its tool stop.
    EXPECT_THAT(r.code, ::testing::AnyOf(130, 1)) << r.err;
    EXPECT_EQ(read_file(dir / "sig"), "int\n");
  }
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
