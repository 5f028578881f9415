// The tool runner: discovery and construction, one tool process (streams, environment, time-outs,
// progress).
#include "haulwright_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Discovery and construction

TEST_F(HaulwrightTest, DiscoveryOrderOverrideMarkerAndNotFound) {
  TempDir dir;
  env.set("HOME", dir / "home");
  const std::string mock = write_script(dir / "override/sling", "# Mock Sling\nexit 0\n");
  const std::string marked = write_script(dir / "a/sling", "# Mock Sling\n");
  // The 400 filler bytes push the marker out of the part that is read, so this script counts as a
  // real tool although it holds the same text as a/sling.
  const std::string late_marker = write_script(dir / "b/sling", std::string(400, '#') + "Mock Sling\n");
  qel::paths::make_dirs(dir / "c/sling");  // a folder named sling
  ::chmod((dir / "c/sling").c_str(), 0755);
  write_file(dir / "d/sling", "not executable\n");

  // The override is taken unread, marker and all.
  env.set("QEL_SLING_BINARY", mock);
  EXPECT_EQ(HaulwrightPeer::find_sling_binary(), mock);

  // An empty or unusable override is ignored; PATH skips relative entries and folders, and the
  // marker counts only in the first 400 bytes.
  for (const std::string& skipped : {std::string(), dir / "d/sling"}) {
    env.set("QEL_SLING_BINARY", skipped);
    // Entries are tried left to right: the relative one, the empty one between the two colons and
    // the folder c/sling, executable bit and all, are skipped. That makes b/sling the first hit,
    // ahead of the marked a/sling.
    env.set("PATH", "relative/bin::" + dir / "c" + ":" + dir / "b" + ":" + dir / "a");
    EXPECT_EQ(HaulwrightPeer::find_sling_binary(), late_marker);
  }

  // A marked placeholder on PATH is passed over for the next place, the user's own folder.
  env.set("PATH", dir / "a" + ":" + dir / "b");
  const std::string user = write_script(dir / "home/.qel/bin/sling", "exit 0\n");
  // b/sling, accepted from PATH above, still stands behind a/sling here and is not chosen. PATH
  // offers only its first executable hit, and when that one is marked the search leaves PATH
  // altogether.
  EXPECT_EQ(HaulwrightPeer::find_sling_binary(), user);

  std::filesystem::remove(user);
  // A tool installed at this fixed place would make the outcome depend on the machine, so the
  // not-found checks run only where it is absent.
  if (!qel::paths::exists("/usr/local/bin/sling")) {
    try {
      HaulwrightPeer::find_sling_binary();
      ADD_FAILURE() << "no tool should be found";
    } catch (const hw::SlingNotFoundError& e) {
      EXPECT_STREQ(e.what(),
                   "QEL's data mover is not installed: set QEL_SLING_BINARY to the transfer tool (sling), or put "
                   "`sling` on PATH.");
    }
    // An empty path is not taken as given: it ends in the same error as a failed discovery,
    // whereas the next test's non-empty path is accepted though nothing exists there.
    EXPECT_THROW(Haulwright{std::string()}, hw::SlingNotFoundError);
  }
}

TEST_F(HaulwrightTest, ConstructorTakesAGivenPathAsIsAndClampsWorkers) {
  const Haulwright h(std::string("/no/such/sling"), 0, 120);
  EXPECT_EQ(h.sling_binary, "/no/such/sling");
  // A worker count below one is raised to one: 0 here and -3 below both give 1.
  EXPECT_EQ(h.max_workers, 1);
  EXPECT_EQ(h.timeout, 120);
  EXPECT_EQ(Haulwright(std::string("x"), -3).max_workers, 1);
  const Haulwright d(std::string("x"));
  EXPECT_EQ(d.max_workers, 4);
  EXPECT_EQ(d.timeout, 3600);
}

TEST_F(HaulwrightTest, GlobalLimitIsReplacedAndRunsReleaseTheSemaphoreTheyTook) {
  EXPECT_EQ(HaulwrightPeer::current_gate(), nullptr);
  // A limit of 0 becomes 1, as a gate without slots would never let a run start.
  Haulwright::install_global_limit(0);
  EXPECT_EQ(HaulwrightPeer::current_gate()->limit(), 1u);

  TempDir dir;
  const std::string gate_file = dir / "gate";
  Haulwright::install_global_limit(4);
  // The test keeps no reference of its own: only the run may keep the gate it took alive.
  const std::weak_ptr<qel::threads::BoundedSemaphore> first = HaulwrightPeer::current_gate();
  // The strong reference lives only for the length of one call, so asking for the count does not
  // prolong the gate's life. An expired gate answers 0, the same as a full one, which is why
  // expiry is checked separately below.
  auto available = [](const std::weak_ptr<qel::threads::BoundedSemaphore>& gate) {
    const auto held = gate.lock();
    return held ? held->available() : 0u;
  };
  // The tool replaces and then clears the gate while it runs; the run still releases the one it
  // took, which lives until then.
  const std::string tool = write_script(dir / "sling", "while [ ! -e '" + gate_file + "' ]; do sleep 0.01; done\n");
  const Haulwright h(tool);
  // An assertion that ends the test early lets the tool end for the thread.
  qel::testing::JoiningThread run(
      [&] {
        EXPECT_TRUE(h.run_sling({tool, "run"}, {}).ok);
      },
      [&] { write_file(gate_file, ""); });
  // Four slots less the one taken leaves 3, which shows that the run holds the first gate before
  // it is replaced. Without this wait the run might start late and take the second gate instead.
  ASSERT_TRUE(wait_until([&] { return available(first) == 3; }));
  Haulwright::install_global_limit(4);
  const std::weak_ptr<qel::threads::BoundedSemaphore> second = HaulwrightPeer::current_gate();
  EXPECT_NE(first.lock(), second.lock());
  Haulwright::clear_global_limit();
  // No run took a slot from the second gate, so clearing the limit drops its last owner. The first
  // gate is no longer installed either, but the running tool's call still owns it, with its slot
  // still out.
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
  // The carriage returns test line-end handling: both \r\n and a lone \r come back as a single \n,
  // so the three pieces a, b and c end up on lines of their own.
  const std::string fail_tool = write_script(dir / "fail", "printf 'a\\r\\nb\\rc\\n'; echo 'fatal: no' >&2; exit 1\n");
  // The core size limit of 0 keeps the deliberate crash from leaving a core file. SIGSEGV is
  // signal 11, and a death by signal is reported as the negative number, hence rc=-11 below.
  const std::string segv_tool = write_script(dir / "segv", "ulimit -c 0; echo before; kill -SEGV $$\n");
  const Haulwright h(std::string("/configured/sling"));

  auto r = h.run_sling({ok_tool, "run"}, {});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "out\nerr\n");
  r = h.run_sling({fail_tool, "run"}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "[rc=1] a\nb\nc\nfatal: no\n");
  r = h.run_sling({segv_tool, "run"}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "[rc=-11] before\n");

  // A missing executable names the configured path, registers nothing and keeps no gate slot.
  Haulwright::install_global_limit(1);
  r = h.run_sling({dir / "missing", "run"}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output,
            "QEL's data mover is not installed (/configured/sling): set QEL_SLING_BINARY to the transfer tool "
            "(sling), or put `sling` on PATH.");
  // With a limit of 1, a slot lost on the failed start would show here as 0 and would block the
  // next run for good.
  EXPECT_EQ(HaulwrightPeer::current_gate()->available(), 1u);
  EXPECT_TRUE(hw::detail::live_children().empty());
}

TEST_F(HaulwrightTest, ChildEnvironmentAndMaskedOutput) {
  TempDir dir;
  const std::string tool =
      write_script(dir / "sling",
                   "echo \"allow=$SLING_ALLOW_EMPTY compute=$SLING_DUCKDB_COMPUTE loaded=$SLING_LOADED_AT_COLUMN\"\n"
                   "echo \"tgt=$QEL_TGT\"\necho \"path=$PATH\"\n");
  // The same variable is set to true in the vars passed to the run. The child is expected to see
  // false, so the value of this process wins over the passed one.
  env.set("SLING_DUCKDB_COMPUTE", "false");
  env.unset("SLING_LOADED_AT_COLUMN");
  env.set("HOME", dir / "home");
  env.set("PATH", "/usr/bin:/bin");
  const Haulwright h(tool);
  const hw::SlingEnv vars = {
      {"QEL_TGT", "postgres://u:hunter2@h/db"}, {"SLING_ALLOW_EMPTY", "FALSE"}, {"SLING_DUCKDB_COMPUTE", "true"}};
  auto r = h.run_sling({tool, "run"}, vars);
  ASSERT_TRUE(r.ok) << r.output;
  // The three values follow different rules: SLING_ALLOW_EMPTY is TRUE although the vars say
  // FALSE, the compute setting keeps this process's value, and the loaded-at column, set nowhere,
  // is filled in as FALSE.
  EXPECT_THAT(r.output, HasSubstr("allow=TRUE compute=false loaded=FALSE\n"));
  EXPECT_THAT(r.output, HasSubstr("tgt=postgres://u:****@h/db\n"));
  EXPECT_THAT(r.output, HasSubstr("path=/usr/bin:/bin\n"));

  // The first run had no shims folder under this HOME and left PATH as it was. The same object now
  // puts the folder in front, so its presence is looked up for each run and not once at
  // construction.
  qel::paths::make_dirs(dir / "home/.qel/shims");
  r = h.run_sling({tool, "run"}, vars);
  EXPECT_THAT(r.output, HasSubstr("path=" + dir / "home/.qel/shims" + ":/usr/bin:/bin\n"));
}

TEST_F(HaulwrightTest, TenMegabytesOnBothStreamsDoNotHang) {
  TempDir dir;
  // The tool fills one stream completely before it touches the other, and each holds far more than
  // a pipe can. A runner that read stderr to its end before stdout would wait forever on a tool
  // blocked in its first write.
  const std::string tool = write_script(
      dir / "sling", "yes abcdefghijklmno | head -c 10485760; yes ABCDEFGHIJKLMNO | head -c 10485760 >&2\n");
  const Haulwright h(tool);
  const auto r = h.run_sling({tool, "run"}, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.output.size(), 2u * 10485760u);
  // Each line is 16 bytes, and 10485760 / 16 is exactly 655360 lines, so stdout ends on a line
  // boundary and stderr begins right at this offset.
  EXPECT_EQ(r.output.substr(10485760, 16), "ABCDEFGHIJKLMNO\n");
}

TEST_F(HaulwrightTest, UndecodableBytesAreReplacedAndTheReaderGoesOn) {
  TempDir dir;
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The 200000 bytes after it make 100000
  // lines of "x", which with the first line gives the 100001 counted below.
  const std::string tool = write_script(dir / "sling", "printf 'a\\377b\\n'; yes x | head -c 200000\n");
  const Haulwright h(tool);
  const auto r = h.run_sling({tool, "run"}, {});
  ASSERT_TRUE(r.ok);
  // The replacement character takes three bytes, so the first line is 1 + 3 + 1 + 1 = 6 bytes
  // long. The literal is split because a "b" directly after \xBD would be read as another hex
  // digit.
  EXPECT_EQ(r.output.substr(0, 6),
            "a\xEF\xBF\xBD"
            "b\n");
  EXPECT_EQ(qel::text::splitlines(r.output).size(), 100001u);
}

TEST_F(HaulwrightTest, TimeOutKillsTheWholeGroupIncludingAGrandchildHoldingThePipes) {
  TempDir dir;
  // The background sleep inherits both pipes and would keep them open after the shell's death. Its
  // pid is written to a side file and then renamed, so once the final name exists the pid in it is
  // complete.
  const std::string tool =
      write_script(dir / "sling", "sleep 300 &\necho $! > '" + dir / "grandchild.part" + "'\nmv '" +
                                      dir / "grandchild.part" + "' '" + dir / "grandchild" + "'\nsleep 300\n");
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  Haulwright::install_global_limit(1);
  const Haulwright h(tool, 4, 120);
  std::optional<hw::RunResult> r;
  // An assertion that ends the test early moves time on to the run's time-out.
  qel::testing::JoiningThread run(
      [&] {
        r = h.run_sling({tool, "run", "--tgt-object", "a.b"}, {});
      },
      [&] { clock->advance(120s); });
  ASSERT_TRUE(wait_until([&] { return qel::paths::exists(dir / "grandchild"); }));
  // The clock may move only once the run sleeps on it; moved earlier, the run could measure its
  // 120 seconds from a later start and the steps below would miss the time-out.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(119.9s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(hw::detail::live_children().size(), 1u);
  clock->advance(0.1s);
  run.join();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->output, "timed out after 120s");
  EXPECT_TRUE(hw::detail::live_children().empty());
  EXPECT_EQ(HaulwrightPeer::current_gate()->available(), 1u);
  // The grandchild is gone (or a zombie waiting for its new parent to reap it). A kill is
  // delivered asynchronously: the grandchild may still be on its way out for a moment.
  const std::string pid = qel::text::strip(read_file(dir / "grandchild"));
  const auto ended = [&] {
    const auto stat = qel::files::try_read_text("/proc/" + pid + "/stat");
    // In /proc the state letter follows the command name in parentheses, so ") Z " marks a zombie.
    // A stat file that cannot be read means the process has gone.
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
  // An assertion that ends the test early lets the tool go on to its end.
  qel::testing::JoiningThread run(
      [&] {
        r = h.run_sling({tool, "run", "--tgt-object", "analytics.orders"}, {});
      },
      [&] {
        write_file(dir / "go1", "");
        write_file(dir / "go2", "");
      });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(29.9s);  // 29.9 seconds: nothing yet
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // This reaches 30 seconds while the tool still waits for go1, so the first notice has no row
  // count to report.
  clock->advance(0.1s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  write_file(dir / "go1", "");
  ASSERT_TRUE(wait_until([&] { return qel::paths::exists(dir / "printed"); }));
  clock->advance(30s);
  // The runner sleeping again means the 60-second notice is out. Letting the tool go on before
  // that could put 1,300 in the notice in place of 1,204.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  write_file(dir / "go2", "");
  run.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(hw::detail::parse_rows(r->output), 1300);
  const qel::Regex line(R"(\d\d:\d\d:\d\d  load analytics\.orders still running — (.*) \((\d+)s elapsed\))");
  const auto lines = qel::text::splitlines(out);
  // Two notices in all: the run ends at 60 seconds on the injected clock, and its end adds no
  // further line.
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
  // When one line carries both figures the row count is taken, even though the size comes later in
  // the line.
  note.feed("12 rows 4.5 MiB");
  EXPECT_EQ(note.get(), "12 rows so far");
  note.feed("12.5 MiB | 30 r/s");
  EXPECT_EQ(note.get(), "12.5 MiB so far");
  // A carriage return separates updates within one feed, as in a progress display that redraws
  // itself, and the last update counts.
  note.feed("1 row\r2,000 rows\r");
  EXPECT_EQ(note.get(), "2,000 rows so far");
}

TEST(HaulwrightLabels, DescribeCommandAndParseRows) {
  // A file target is labelled by its base name without the extension, but a name that starts with
  // its only dot is kept whole. A missing or empty target falls back to the subcommand, and an
  // option in the subcommand's place gives "operation".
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
  for (const auto& [cmd, label] : labels) EXPECT_EQ(hw::detail::describe_cmd(cmd), label);

  // The last matching line wins and counts are not summed: 1,234 followed by 56 gives 56. Matching
  // is case-sensitive, so "Wrote 5 rows" yields 0, the same answer as for empty output.
  const std::pair<std::string, long long> rows[] = {
      {"", 0},
      {"INF wrote 1,234 rows to x", 1234},
      {"wrote 1,234 rows\ninserted 56 rows", 56},
      {"Wrote 5 rows", 0},
      {"inserted 1 row", 1},
  };
  for (const auto& [output, count] : rows) EXPECT_EQ(hw::detail::parse_rows(output), count) << output;
}
