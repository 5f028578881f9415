// The local transfer tool's statements, discovery, refusals, signals and failure script, run as a
// child process the way the transfer layer runs it, against real DuckDB and SQLite files, local
// files and (when PGHOST is set) a PostgreSQL server.
#include "sling_standin_fixture.hpp"

namespace {

using namespace sling_standin_test;

// ---- statements and discovery ----------------------------------------------------------------

TEST_F(SlingStandin, ExecReportsAffectedRecordsOnEachEngine) {
  std::vector<Engine> engines = {*engine("duckdb"), *engine("sqlite")};
  if (auto pg = engine("postgres")) engines.push_back(*pg);
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    Env env = {{"QEL_EXEC", e.url}};
    auto exec = [&](const std::string& sql) { return sling({"conns", "exec", "-l", "0", "QEL_EXEC", sql}, env); };
    auto r = exec("CREATE TABLE " + e.obj("t") + " (id INTEGER, note TEXT)");
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(r.all().find("affected"), std::string::npos);
    r = exec("INSERT INTO " + e.obj("t") + " VALUES (1, 'it''s'), (2, 'b')");
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_NE(r.all().find("(2 affected records)"), std::string::npos) << r.all();
    r = exec("SELECT note FROM " + e.obj("t") + " ORDER BY id");
    EXPECT_NE(r.out.find("it's"), std::string::npos) << r.all();
    r = exec("SELECT * FROM " + e.obj("no_such_table"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("fatal:\n~ ", 0), 0u) << r.err;
  }
}

TEST_F(SlingStandin, ExecWithALimitShowsThatManyRowsOnEachEngine) {
  std::vector<Engine> engines = {*engine("duckdb"), *engine("sqlite")};
  if (auto pg = engine("postgres")) engines.push_back(*pg);
  static const qel::Regex row_line(R"re(^\|\s*\d+\s*\|)re");
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    e.exec("CREATE TABLE " + e.obj("many") + " (id INTEGER)");
    e.exec("INSERT INTO " + e.obj("many") +
           " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) SELECT i FROM n");
    Env env = {{"QEL_EXEC", e.url}};
    auto r = sling({"conns", "exec", "-l", "3", "QEL_EXEC", "SELECT id FROM " + e.obj("many") + " ORDER BY id;"}, env);
    ASSERT_EQ(r.code, 0) << r.all();
    std::vector<std::string> rows;
    for (const auto& line : qel::text::splitlines(r.out))
      if (row_line.contains(line)) rows.push_back(qel::text::strip(line));
    EXPECT_EQ(rows.size(), 3u) << r.out;
    EXPECT_NE(r.out.find("| 1 "), std::string::npos) << r.out;
    // A write past a limit still runs whole.
    r = sling({"conns", "exec", "-l", "1", "QEL_EXEC", "DELETE FROM " + e.obj("many") + " WHERE id > 10"}, env);
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(e.query("SELECT count(*) FROM " + e.obj("many")), (Rows{{"10"}}));
  }
}

TEST_F(SlingStandin, StreamedSourcesKeepTypesAndFailInTheirOwnWords) {
  auto duck = *engine("duckdb");
  // SQLite: a declared type that every value fits is kept; one that some value misses, and an
  // undeclared column of mixed values, become text; a column of only integers becomes BIGINT.
  auto lite = *engine("sqlite");
  lite.exec("CREATE TABLE src (id INTEGER, amount DECIMAL(10,2), code INTEGER, anything)");
  lite.exec("INSERT INTO src VALUES (1, 1.5, 7, 'x'), (2, 2.25, 'n/a', 3), (3, NULL, 9, 4.5)");
  lite.exec("CREATE VIEW ints AS SELECT id * 2 AS doubled FROM src");
  auto r = sling(
      {"run", "--src-conn", "QEL_SRC", "--src-stream", "src", "--tgt-conn", "QEL_TGT", "--tgt-object", "from_lite"},
      {{"QEL_SRC", lite.url}, {"QEL_TGT", duck.url}});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 3);
  EXPECT_EQ(duck.query("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'from_lite' "
                       "ORDER BY ordinal_position"),
            (Rows{{"id", "BIGINT"}, {"amount", "DECIMAL(10,2)"}, {"code", "VARCHAR"}, {"anything", "VARCHAR"}}));
  EXPECT_EQ(duck.query("SELECT code FROM from_lite ORDER BY id"), (Rows{{"7"}, {"n/a"}, {"9"}}));
  r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream", "SELECT doubled FROM ints", "--tgt-conn", "QEL_TGT",
             "--tgt-object", "doubled"},
            {{"QEL_SRC", lite.url}, {"QEL_TGT", duck.url}});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(duck.query("SELECT data_type FROM information_schema.columns WHERE table_name = 'doubled'"),
            (Rows{{"BIGINT"}}));

  auto pg = engine("postgres");
  if (!pg) return;
  // PostgreSQL: a query that fails after thousands of rows have streamed fails the load in the
  // server's words, and the target keeps its rows.
  duck.exec("CREATE TABLE kept AS SELECT 1 AS x");
  r = sling(
      {"run", "--src-conn", "QEL_SRC", "--src-stream", "SELECT g, 1 / (g - 4000) AS x FROM generate_series(1, 5000) g",
       "--tgt-conn", "QEL_TGT", "--tgt-object", "kept", "--mode", "full-refresh"},
      {{"QEL_SRC", pg->url}, {"QEL_TGT", duck.url}});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("division by zero"), std::string::npos) << r.all();
  EXPECT_EQ(duck.query("SELECT * FROM kept"), (Rows{{"1"}}));
  EXPECT_FALSE(duck.has_table("kept_tmp"));
  // And one that succeeds lands every row, typed, into a Parquet file.
  std::string out = dir / "pg.parquet";
  r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream",
             "SELECT g AS id, (g * 0.5)::numeric(10,1) AS half, decode('ff00', 'hex') AS raw, g % 2 = 0 AS even "
             "FROM generate_series(1, 5000) g",
             "--tgt-object", "file://" + out},
            {{"QEL_SRC", pg->url}});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 5000);
  auto db = qel::duck::Database::open(":memory:");
  qel::duck::Connection con(db);
  auto d = con.query("SELECT count(*), sum(id), max(half), any_value(hex(raw)), count(*) FILTER (WHERE even) FROM '" +
                     out + "'");
  EXPECT_EQ(d.rows[0][0], 5000);
  EXPECT_EQ(d.rows[0][1], 12502500);
  EXPECT_EQ(d.rows[0][2], 2500.0);
  EXPECT_EQ(d.rows[0][3], "FF00");
  EXPECT_EQ(d.rows[0][4], 2500);
  auto types = con.query("SELECT column_type FROM (DESCRIBE SELECT * FROM '" + out + "')");
  EXPECT_EQ(types.rows, (std::vector<std::vector<qel::Value>>{{"INTEGER"}, {"DECIMAL(10,1)"}, {"BLOB"}, {"BOOLEAN"}}));
}

TEST_F(SlingStandin, DiscoverListsStreamsAndColumnsInTheParsedLayout) {
  std::vector<Engine> engines = {*engine("duckdb"), *engine("sqlite")};
  if (auto pg = engine("postgres")) engines.push_back(*pg);
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01')");
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(load(e, seed, "orders", "full-refresh").code, 0);
    Env env = {{"QEL_SRC", e.url}};
    auto r = sling({"conns", "discover", "QEL_SRC", "--recursive"}, env);
    ASSERT_EQ(r.code, 0) << r.all();
    bool listed = false;
    for (const auto& row : table_rows(r.out, 4, 1, 2)) listed |= qel::text::ends_with(row[2], "orders");
    EXPECT_TRUE(listed) << r.out;

    std::string pattern = e.name == "sqlite" ? "orders" : e.schema + ".orders";
    r = sling({"conns", "discover", "QEL_SRC", "--pattern", pattern, "--columns"}, env);
    ASSERT_EQ(r.code, 0) << r.all();
    auto facts = table_rows(r.out, 7, 4, 5);
    ASSERT_EQ(facts.size(), 6u) << r.out;
    EXPECT_EQ(facts[0][5], "id");
    EXPECT_EQ(facts[2][5], "amount");
    EXPECT_NE(qel::text::ascii_lower(facts[2][6]).find("(18,3)"), std::string::npos);

    r = sling({"conns", "discover", "QEL_SRC", "--pattern", "absent_table", "--columns"}, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(table_rows(r.out, 7, 4, 5).empty());
  }
}

TEST_F(SlingStandin, DiscoverListsFilesOfAFolderConnection) {
  std::string folder = dir / "lake";
  parquet("lake/a/one.parquet", "(1, 'a', 1.5, '2024-01-01')");
  qel::testing::write_file(folder + "/top.csv", "x,y\n1,2\n");
  Env env = {{"QEL_SRC", "file://" + folder}};
  auto names = [&](const std::vector<std::string>& args) {
    std::vector<std::string> out;
    auto r = sling(args, env);
    EXPECT_EQ(r.code, 0) << r.all();
    for (const auto& row : table_rows(r.out, 4, 1, 2)) out.push_back(row[2]);
    return out;
  };
  EXPECT_EQ(names({"conns", "discover", "QEL_SRC", "--recursive"}),
            (std::vector<std::string>{"file://" + folder + "/top.csv", "file://" + folder + "/a/one.parquet"}));
  EXPECT_EQ(names({"conns", "discover", "QEL_SRC", "-p", folder + "/a/**"}),
            (std::vector<std::string>{"file://" + folder + "/a/one.parquet"}));
  auto r = sling({"conns", "discover", "QEL_SRC", "-p", "a/*.parquet", "--columns"}, env);
  auto facts = table_rows(r.out, 7, 4, 5);
  ASSERT_EQ(facts.size(), 6u) << r.all();
  EXPECT_EQ(facts[2][5], "Amount");
}

// ---- refusals ----------------------------------------------------------------------------------

TEST_F(SlingStandin, EnginesOutOfReachAnswerLikeAnUnreachableConnection) {
  struct Case {
    std::string url, engine;
  };
  std::vector<Case> cases = {
      {"snowflake://me:SeCrEt99@acct/db", "snowflake"},
      {"mysql://me:SeCrEt99@localhost:3306/shop", "mysql"},
      {R"({"type": "s3", "bucket": "b", "secret_access_key": "SeCrEt99"})", "s3"},
      {"motherduck://analytics?motherduck_token=SeCrEt99", "motherduck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"conns", "exec", "QEL_EXEC", "select 1"},
             {"run", "--src-conn", "QEL_EXEC", "--src-stream", "t", "--tgt-object", "file://" + dir / "x.parquet"}}) {
      auto r = sling(args, {{"QEL_EXEC", c.url}});
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.all().find("could not connect to " + c.engine), std::string::npos) << r.all();
      EXPECT_EQ(r.all().find("SeCrEt99"), std::string::npos) << r.all();
    }
  }
}

TEST_F(SlingStandin, BadCommandLinesFailWithAReason) {
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01')");
  auto e = *engine("duckdb");
  e.exec("CREATE TABLE victim (x INTEGER)");
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  std::vector<Case> cases = {
      {{"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_UNSET", "--tgt-object", "t"}, "QEL_UNSET"},
      {{"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "t", "--mode", "upsert"},
       "invalid mode"},
      {{"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "t", "--bogus", "1"},
       "unknown flag"},
      {{"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "t", "--columns",
        R"j({"Id": "int); DROP TABLE victim; --"})j"},
       "invalid column type"},
      {{"run", "--src-stream", "file://" + dir / "missing.parquet", "--tgt-conn", "QEL_TGT", "--tgt-object", "t"},
       "file not found"},
      {{"launch"}, "unknown command"},
  };
  for (const auto& c : cases) {
    auto r = sling(c.args, {{"QEL_TGT", e.url}});
    EXPECT_NE(r.code, 0) << c.words;
    EXPECT_NE(r.err.find("fatal:"), std::string::npos) << r.all();
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.all();
  }
  EXPECT_TRUE(e.has_table("victim"));
}

TEST_F(SlingStandin, NeverCarriesThePlaceholderMarker) {
  // The transfer layer skips a candidate whose first bytes name it a placeholder.
  std::string marker = std::string("Mock") + " " + "Sling";
  EXPECT_EQ(qel::testing::read_file(SLING).find(marker), std::string::npos);
}

// ---- signals -----------------------------------------------------------------------------------

// Waits up to `limit` seconds for `ready`, polling every 20 ms.
bool eventually(const std::function<bool()>& ready, double limit = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

TEST_F(SlingStandin, SigintDropsTheStagingTableAndSigtermLeavesIt) {
  // An appending load fills its staging table, committed, before it reaches the target.
  auto e = *engine("sqlite");
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01')");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string script = dir / ("hold" + std::to_string(sig));
    qel::testing::write_file(script, "hold 60\n");
    auto child = start({"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "orders",
                        "--mode", "incremental", "--tgt-options", R"({"table_tmp": "qel_stg_sig"})"},
                       {{"QEL_TGT", e.url}, {"QEL_SLING_STANDIN_SCRIPT", script}});
    ASSERT_TRUE(eventually([&] { return e.has_table("qel_stg_sig"); }));
    child->signal(sig);
    auto done = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(done.has_value());
    if (sig == SIGINT) {
      EXPECT_EQ(done->code, 130) << done->err;
      EXPECT_NE(done->err.find("interrupted"), std::string::npos);
      EXPECT_FALSE(e.has_table("qel_stg_sig"));
    } else {
      EXPECT_EQ(done->code, -SIGTERM);
      EXPECT_TRUE(e.has_table("qel_stg_sig"));
      EXPECT_FALSE(e.has_table("orders"));
      // The leftover is the tool's own staging: the next load clears it and lands.
      auto again = sling({"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "orders",
                          "--mode", "incremental", "--tgt-options", R"({"table_tmp": "qel_stg_sig"})"},
                         {{"QEL_TGT", e.url}});
      ASSERT_EQ(again.code, 0) << again.all();
      EXPECT_FALSE(e.has_table("qel_stg_sig"));
      EXPECT_EQ(e.query("SELECT count(*) FROM orders"), (Rows{{"1"}}));
      e.exec("DROP TABLE orders");
    }
    EXPECT_FALSE(e.has_table("orders"));
  }
}

TEST_F(SlingStandin, TruncateAndFullRefreshLandInOneTransaction) {
  // On a file database both modes write the target itself in one transaction: a load stopped by
  // either signal after its rows went in leaves the old rows, and no table of its own, behind.
  std::string old_rows = parquet("old.parquet", "(1, 'a', 1.5, '2024-01-01'), (2, 'b', 2.5, '2024-01-02')");
  std::string new_rows = parquet("new.parquet", "(3, 'c', 3.5, '2024-01-03')");
  for (const std::string kind : {"sqlite", "duckdb"})
    for (const std::string mode : {"truncate", "full-refresh"})
      for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(kind + " " + mode + " " + std::to_string(sig));
        auto e = *engine(kind);
        auto first = load(e, old_rows, "orders", "full-refresh");
        ASSERT_EQ(first.code, 0) << first.all();
        std::string script = dir / ("hold_" + kind + mode + std::to_string(sig));  // a script line is used once
        qel::testing::write_file(script, "hold 60\n");
        Env all = base_env();
        all["QEL_TGT"] = e.url;
        all["QEL_SLING_STANDIN_SCRIPT"] = script;
        auto opts = options(
            {"run", "--src-stream", "file://" + new_rows, "--tgt-conn", "QEL_TGT", "--tgt-object", e.obj("orders"),
             "--mode", mode, "--tgt-options", "{\"table_tmp\": \"" + e.obj("qel_stg_orders") + "\"}"},
            all);
        std::atomic<bool> holding{false};
        opts.on_err_line = [&](std::string_view line) {
          if (line.find("filled; holding") != std::string_view::npos) holding = true;
        };
        auto child = qel::process::Child::start(opts);
        ASSERT_TRUE(eventually([&] { return holding.load(); }));
        child->signal(sig);
        auto done = child->wait_for(std::chrono::seconds(10));
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->code, sig == SIGINT ? 130 : -SIGTERM) << done->err;
        EXPECT_FALSE(e.has_table("qel_stg_orders"));
        EXPECT_EQ(e.query("SELECT count(*) FROM " + e.obj("orders")), (Rows{{"2"}}));
        e.exec("DROP TABLE " + e.obj("orders"));
      }
}

TEST_F(SlingStandin, ScriptedSignalIgnoring) {
  struct Case {
    std::string directive;
    int ignored, fatal;
  };
  // The env step's lines come after the ignoring is set: the signal is sent only then.
  for (const auto& c : std::vector<Case>{{"ignore-sigint; env; sleep 60", SIGINT, SIGTERM},
                                         {"ignore-sigterm; env; sleep 60", SIGTERM, SIGKILL}}) {
    SCOPED_TRACE(c.directive);
    std::string script = dir / ("ignore" + std::to_string(c.ignored));
    qel::testing::write_file(script, c.directive + "\n");
    Env all = base_env();
    all["QEL_SRC"] = "file://" + dir.path();
    all["QEL_SLING_STANDIN_SCRIPT"] = script;
    auto opts = options({"conns", "discover", "QEL_SRC"}, all);
    std::atomic<bool> ignoring{false};
    opts.on_out_line = [&](std::string_view line) {
      if (line.rfind("env: ", 0) == 0) ignoring = true;
    };
    auto child = qel::process::Child::start(opts);
    ASSERT_TRUE(eventually([&] { return ignoring.load(); }));
    child->signal(c.ignored);
    EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(300)).has_value());
    child->signal(c.fatal);
    auto done = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->code, -c.fatal);
  }
}

// ---- the failure script ------------------------------------------------------------------------

TEST_F(SlingStandin, ScriptedSequenceFailsThenSucceeds) {
  std::string script = dir / "seq.txt";
  qel::testing::write_file(script,
                           "# connect failures, then a good run\n"
                           "fail 1 dial tcp 127.0.0.1:5432: connect: connection refused\n"
                           "\n"
                           "fail 3 could not connect\\nsecond line\n");
  Env env = {{"QEL_SRC", "file://" + dir.path()}, {"QEL_SLING_STANDIN_SCRIPT", script}};
  auto r = sling({"conns", "discover", "QEL_SRC"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fatal:\n~ dial tcp 127.0.0.1:5432: connect: connection refused\n");
  r = sling({"conns", "discover", "QEL_SRC"}, env);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "fatal:\n~ could not connect\n~ second line\n");
  r = sling({"conns", "discover", "QEL_SRC"}, env);
  EXPECT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(qel::testing::read_file(script + ".state").rfind("calls 3\n", 0), 0u);
}

TEST_F(SlingStandin, ParallelCallsEachConsumeOneDirective) {
  std::string script = dir / "par.txt";
  qel::testing::write_file(script, "fail 7 one\nfail 7 two\nfail 7 three\nfail 7 four\n");
  Env env = {{"QEL_SRC", "file://" + dir.path()}, {"QEL_SLING_STANDIN_SCRIPT", script}};
  std::vector<std::thread> threads;
  std::vector<int> codes(8, -1);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { codes[i] = sling({"conns", "discover", "QEL_SRC"}, env).code; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 7), 4);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 4);
}

TEST_F(SlingStandin, ScriptedCrashesOutputsAndEnvironment) {
  std::string script = dir / "misc.txt";
  qel::testing::write_file(script,
                           "@exec echo exec only\n"
                           "segv Sling CLI | banner\n"
                           "exit 4 raw line\\n\\e[31mERROR\\e[0m boom\n"
                           "flood 3000000\n"
                           "grandchild 20\n"
                           "env; argv\n");
  Env env = {{"QEL_SRC", "file://" + dir.path()},
             {"QEL_SLING_STANDIN_SCRIPT", script},
             {"QEL_TGT", "postgres://me:Pa55word@localhost:5432/db"},
             {"API_TOKEN", "tok123"}};
  std::vector<std::string> discover = {"conns", "discover", "QEL_SRC"};

  auto r = sling(discover, env);  // the @exec line is skipped by discover
  EXPECT_EQ(r.code, -SIGSEGV);
  EXPECT_EQ(r.out, "Sling CLI | banner\n");

  r = sling(discover, env);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "raw line\n\x1b[31mERROR\x1b[0m boom\n");

  r = sling(discover, env);  // both pipes filled well past their buffers
  EXPECT_EQ(r.code, 0);
  EXPECT_GT(r.out.size(), 3000000u);
  EXPECT_GT(r.err.size(), 3000000u);

  // A grandchild keeps the pipes open after the tool exits: the call ends with the tool and the
  // reader's short drain after it (2 s), long before the grandchild's 20 s.
  auto t0 = std::chrono::steady_clock::now();
  auto held = start(discover, env);
  EXPECT_EQ(held->wait().code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  ::killpg(held->pid(), SIGKILL);  // the grandchild, still in the tool's own group

  r = sling(discover, env);
  EXPECT_NE(r.out.find("env: QEL_TGT=postgres://me:****@localhost:5432/db"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("env: API_TOKEN=****"), std::string::npos);
  EXPECT_EQ(r.out.find("Pa55word"), std::string::npos);
  EXPECT_NE(r.out.find(R"(argv: ["conns", "discover", "QEL_SRC"])"), std::string::npos);

  r = sling({"conns", "exec", "QEL_SRC", "select 1"}, env);
  EXPECT_NE(r.out.find("exec only"), std::string::npos);
}

}  // namespace
