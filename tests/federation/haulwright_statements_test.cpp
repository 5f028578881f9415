// Staging roots, names and intents, and statements on targets: in-process file databases, other
// engines through the tool, and the stand-in tool through the runner, the doors and the drain.
#include "haulwright_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Staging roots, names and intents

TEST_F(HaulwrightTest, StagedNamesTheTableAndJournalsTheIntent) {
  TempDir project;
  qel::utils::interrupt::set_project_dir(project.path());
  const Haulwright h(std::string("/unused/sling"));
  const auto duck = HaulwrightPeer::staged(h, "main.orders", "duckdb:///" + project / "w.duckdb");
  EXPECT_TRUE(qel::Regex("qel_stg_[0-9a-f]{16}").fullmatch(duck.staging_table)) << duck.staging_table;
  EXPECT_EQ(duck.target_options, (Value{{"table_tmp", duck.staging_table}}));
  EXPECT_EQ(qel::paths::dirname(duck.intent), project / ".qel/staging");

  const Value given{{"batch_limit", 10}, {"table_tmp", "mine"}};
  const auto pg = HaulwrightPeer::staged(h, "analytics.orders", "postgres://h/db", given);
  EXPECT_TRUE(qel::Regex(R"(analytics\.qel_stg_[0-9a-f]{16})").fullmatch(pg.staging_table)) << pg.staging_table;
  EXPECT_EQ(pg.target_options["batch_limit"], 10);
  EXPECT_EQ(pg.target_options["table_tmp"], pg.staging_table);
  EXPECT_EQ(given["table_tmp"], "mine");

  // Completed normally; kept while the interrupt drain runs.
  HaulwrightPeer::complete_intent(duck.intent);
  EXPECT_FALSE(qel::paths::exists(duck.intent));
  qel::utils::interrupt::begin_drain();
  HaulwrightPeer::complete_intent(pg.intent);
  EXPECT_TRUE(qel::paths::exists(pg.intent));
}

TEST_F(HaulwrightTest, StagingRootsOpenCloseAndFallBack) {
  TempDir dir;
  const std::string tool = scripted_tool(dir, {"exit 0"});
  const Haulwright h(tool);
  qel::log::Capture capture;

  // No private root: an unknown engine, a temp-table engine, an unqualified target (each said once).
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(HaulwrightPeer::open_staging_root(h, "a.b.c", "/tmp/x.parquet").root, std::nullopt);
    EXPECT_EQ(HaulwrightPeer::open_staging_root(h, "a.b.c", "postgres://h/db").root, std::nullopt);
    EXPECT_EQ(HaulwrightPeer::open_staging_root(h, "sch.t", "snowflake://u:p@acct/db").root, std::nullopt);
    EXPECT_EQ(HaulwrightPeer::open_staging_root(h, "a.b.c", "neverheardof://h").root, std::nullopt);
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
  const auto opened = HaulwrightPeer::open_staging_root(h, "cat.sch.orders", url);
  ASSERT_TRUE(opened.root);
  EXPECT_EQ(opened.connection_url, url + "&stage=" + *opened.root);
  HaulwrightPeer::close_staging_root(h, url, opened.root);
  const auto lines = qel::text::splitlines(read_file(dir / "calls"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  R"(conns exec -l 0 QEL_EXEC CREATE STAGE IF NOT EXISTS "CAT"\."SCH"\."QEL_ROOT_[0-9A-F]+")"));
  EXPECT_THAT(lines[1],
              ::testing::StartsWith("conns exec -l 0 QEL_EXEC DROP STAGE IF EXISTS \"CAT\".\"SCH\".\"QEL_ROOT_"));
  HaulwrightPeer::close_staging_root(h, url, std::nullopt);  // nothing to do
  EXPECT_EQ(calls(dir), 2u);
}

TEST_F(HaulwrightTest, StagingRootCreationOrDropFailuresWarnAndFallBack) {
  TempDir dir;
  const std::string tool = scripted_tool(dir, {"echo 'fatal: insufficient privileges' >&2; exit 1"});
  const Haulwright h(tool);
  qel::log::Capture capture;
  for (int i = 0; i < 2; ++i) {
    const auto opened =
        HaulwrightPeer::open_staging_root(h, "cat.sch.orders", R"({"type": "databricks", "host": "h"})");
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
  HaulwrightPeer::close_staging_root(h, "snowflake://a/db", std::string("c.s.qel_root_x"));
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
  HaulwrightPeer::sweep_staging(h, url);
  EXPECT_FALSE(qel::paths::exists(intent));

  HaulwrightPeer::clear_staging_for_retry(h, url, Value::object());  // no table named: nothing runs
  HaulwrightPeer::clear_staging_for_retry(h, url, Value{{"table_tmp", "qel_stg_retry"}});
  const auto rows =
      Haulwright::query_file_db_native(url, "SELECT table_name FROM information_schema.tables ORDER BY 1");
  ASSERT_TRUE(rows && rows->ok);
  EXPECT_EQ(rows->rows, Value::array());

  // A sweep that cannot read its journal never raises.
  qel::utils::interrupt::set_project_dir(project / "w.duckdb");
  HaulwrightPeer::sweep_staging(h, url);
}

// A load that failed drops its staging table itself (the tool may have lost the server before its
// own clean-up); the intent goes only with a landing or that drop, so a table that could not be
// dropped is swept by the next load.
TEST_F(HaulwrightTest, AFailedLoadDropsItsStagingOrKeepsTheIntent) {
  struct Case {
    const char* what;
    bool landed;
    const char* drop;  // the tool's answer to the drop
    bool kept;
  };
  const Case cases[] = {{"landed", true, "exit 0", false},
                        {"failed, dropped", false, "exit 0", false},
                        {"failed, server gone", false, "echo 'fatal: connection refused' >&2; exit 1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    qel::utils::interrupt::set_project_dir(dir.path());
    const Haulwright h(scripted_tool(dir, {c.drop}));
    const std::string url = "postgres://u@127.0.0.1:1/db";
    const auto staged = HaulwrightPeer::staged(h, "analytics.orders", url);
    HaulwrightPeer::finish_staged(h, url, std::nullopt, staged, c.landed);
    EXPECT_EQ(qel::paths::exists(staged.intent), c.kept);
    if (c.landed) {
      EXPECT_EQ(calls(dir), 0u);
      continue;
    }
    ASSERT_EQ(calls(dir), 1u);
    EXPECT_EQ(qel::text::strip(read_file(dir / "calls")),
              "conns exec -l 0 QEL_EXEC DROP TABLE IF EXISTS \"analytics\".\"" +
                  staged.staging_table.substr(staged.staging_table.find('.') + 1) + "\"");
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

// A program's refusal names the file as the program spelled it, relative to its folder (this
// process's) too: that file is waited for (free here, so at once), and a file the program does
// not share with this run is not.
TEST(HaulwrightStatements, AProgramsRefusalIsMatchedToItsFileHoweverTheProgramSpelledIt) {
  TempDir dir;
  const std::string path = dir / "shop.duckdb";
  { qel::duck::Database::open(path); }
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto refusal = [](const std::string& named) {
    return "IO Error: Could not set lock on file \"" + named + "\": Conflicting lock is held in /bin/x (PID 1)";
  };
  struct Row {
    const char* label;
    std::string named;
    bool waited;
  };
  const std::vector<Row> rows = {
      {"absolute", path, true},
      {"relative to the folder", "shop.duckdb", true},
      {"through a dot", "./shop.duckdb", true},
      {"another file", "other.duckdb", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    hw::HeldFiles held({path});
    const auto left = held.after_refusal(refusal(row.named));
    EXPECT_EQ(left.has_value(), !row.waited) << left.value_or("");
  }
  std::filesystem::current_path(before);
}

TEST(HaulwrightStatements, ALockHeldByAnotherProcessIsWaitedOutOnTheInjectedClock) {
  TempDir dir;
  const std::string path = dir / "locked.duckdb";
  const std::string probe = qel::testing::binary_dir() + "/bin/haulwright_probe";
  auto hold = [&](std::unique_ptr<qel::process::Child>& holder) {
    qel::process::Options opts;
    opts.argv = {probe, "hold-duckdb", path, "600"};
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
  // An assertion that ends the test early lets the file go and moves time on for the thread.
  const auto let_go = [&] {
    holder->signal(SIGKILL);
    clock->advance(1s);
  };
  qel::testing::JoiningThread run([&] { r = h.exec_on_target("duckdb:///" + path, "CREATE TABLE t(x INTEGER)"); },
                                  let_go);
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

  // Held past the deadline: the wait says, a few seconds in, which process holds the file, then
  // how long it has waited at least every WAIT_SAY_EVERY_S, and once that it stops at the bound it
  // said; the statement ends with DuckDB's own lock message.
  hold(holder);
  const std::string holder_name = "another process (haulwright_probe, pid " + std::to_string(holder->pid()) + ")";
  ::testing::internal::CaptureStdout();
  qel::testing::JoiningThread late([&] { r = h.exec_on_target("duckdb:///" + path, "SELECT 1"); }, let_go);
  const double began = clock->now();
  std::atomic<bool> ended{false};
  qel::testing::JoiningThread stepper([&] {
    while (!ended)
      if (clock->wait_for_sleepers(1, 100ms)) clock->advance(0.5s);
  });
  late.join();
  ended = true;
  stepper.join();
  EXPECT_LE(clock->now() - began, Haulwright::FILE_LOCK_WAIT_S + 0.5);
  const auto told = qel::text::splitlines(::testing::internal::GetCapturedStdout());
  ASSERT_GE(told.size(), 3u) << qel::text::join(told, "\n");
  EXPECT_THAT(told.front(), HasSubstr("  " + path + " is held by " + holder_name + ": waiting for it, up to 180 s"));
  EXPECT_THAT(told.back(),
              HasSubstr("  " + path + " was still held by " + holder_name + " after 180 s: no longer waiting for it"));
  // Between them, how long it has waited, never more than WAIT_SAY_EVERY_S apart.
  const qel::Regex waited(R"re(is still held by .*: waited (\d+) s of 180 s$)re");
  double last_said = hw::TURN_NOTICE_S;
  for (std::size_t i = 1; i + 1 < told.size(); ++i) {
    const auto m = waited.search(told[i]);
    ASSERT_TRUE(m) << told[i];
    const double at = std::stod(m->str(1));
    EXPECT_LE(at - last_said, hw::detail::WAIT_SAY_EVERY_S + 0.5) << told[i];
    last_said = at;
  }
  EXPECT_LE(Haulwright::FILE_LOCK_WAIT_S - last_said, hw::detail::WAIT_SAY_EVERY_S + 0.5);
  EXPECT_FALSE(r->ok);
  EXPECT_THAT(qel::text::lower(r->text), HasSubstr("could not set lock"));

  // The wait has run out: a later step on that file (the run's next load, a drop) is not waited
  // for and says nothing more, as long as the holder keeps it.
  ::testing::internal::CaptureStdout();
  r = h.exec_on_target("duckdb:///" + path, "SELECT 2");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(clock->sleepers(), 0u);

  // Once the file was had again, the next holder is a new wait.
  holder->signal(SIGKILL);
  holder->wait();
  EXPECT_TRUE(h.exec_on_target("duckdb:///" + path, "SELECT 3").ok);
  hold(holder);
  ::testing::internal::CaptureStdout();
  qel::testing::JoiningThread again([&] { r = h.exec_on_target("duckdb:///" + path, "SELECT 4"); }, let_go);
  for (double waited = 0; waited < hw::TURN_NOTICE_S + 1; waited += 0.5) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(0.5s);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  holder->signal(SIGKILL);
  holder->wait();
  clock->advance(0.5s);
  again.join();
  EXPECT_TRUE(r->ok) << r->text;
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("waiting for it, up to 180 s"));

  // A failure that is no lock is answered at once, without a wait.
  r = h.exec_on_target("duckdb:///" + dir / "no/such/folder/x.duckdb", "SELECT 1");
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(clock->sleepers(), 0u);
}

// A SQLite file whose lock another connection holds: the statement waits (SQLite's busy time-out,
// on the process clock), says so once a few seconds in, and goes through once the lock is let go.
TEST(HaulwrightStatements, ASqliteLockHeldElsewhereIsWaitedForAndToldOnce) {
  TempDir dir;
  const std::string path = dir / "held.db";
  qel::testing::SqliteFile holder(path);
  holder.exec("CREATE TABLE t(x INTEGER)");
  holder.exec("BEGIN EXCLUSIVE");
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const Haulwright h(std::string("/no/such/sling"));
  const std::string url = R"({"type": "sqlite", "instance": ")" + path + R"("})";
  ::testing::internal::CaptureStdout();
  std::optional<hw::StatementResult> r;
  bool held = true;
  // An assertion that ends the test early lets the lock go and moves time on for the thread.
  qel::testing::JoiningThread run([&] { r = h.exec_on_target(url, "INSERT INTO t VALUES (1)"); },
                                  [&] {
                                    if (std::exchange(held, false)) holder.exec("COMMIT");
                                    clock->advance(1s);
                                  });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::duration<double>(hw::TURN_NOTICE_S));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  holder.exec("COMMIT");
  held = false;
  clock->advance(1s);
  run.join();
  const auto told = qel::text::splitlines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(told.size(), 1u) << qel::text::join(told, "\n");
  EXPECT_THAT(told[0], HasSubstr("  " + path + " is held by another process: waiting for it, up to 60 s"));
  EXPECT_TRUE(r->ok) << r->text;
  EXPECT_EQ(holder.scalar("SELECT count(*) FROM t"), "1");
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
    const auto r = pumped(*clock, [&] {
      return HaulwrightPeer::run_sling_waking(h, cmd, {{"QEL_EXEC", db}}, db, meta);
    });
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_GE(clock->now(), 5.0);
  }
  EXPECT_EQ(Haulwright::query_file_db_native(db, "SELECT x FROM t")->rows, Value::parse(R"([{"x": 1}])"));
  // Ten megabytes on each stream.
  auto flood = h.run_sling({h.sling_binary, "conns", "exec", "QEL_EXEC", "SELECT 1"}, {{"QEL_EXEC", db}});
  EXPECT_TRUE(flood.ok);
  EXPECT_GE(flood.output.size(), 2u * 10485760u);
  // A call that ignores SIGINT and SIGTERM is killed by the drain.
  std::optional<hw::RunResult> stuck;
  // An assertion that ends the test early stops the tool for the thread.
  qel::testing::JoiningThread run(
      [&] {
        stuck = h.run_sling({h.sling_binary, "conns", "exec", "QEL_EXEC", "SELECT 1"}, {{"QEL_EXEC", db}});
      },
      [] { hw::drain_children(0.0, 0.0); });
  ASSERT_TRUE(wait_until([] { return hw::detail::live_children().size() == 1; }));
  // The tool starts its grandchild only after it has begun to ignore both signals.
  const pid_t tool_pid = hw::detail::live_children().front()->pid();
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
