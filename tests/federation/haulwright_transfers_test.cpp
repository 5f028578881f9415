// The transfer half of Haulwright against the local transfer tool (standins/sling), real DuckDB,
// SQLite and PostgreSQL databases and local files. Scripted failures go through the tool's
// failure script (QEL_SLING_STANDIN_SCRIPT); the waits of the ladders go through a clock that
// records each wait and lets it pass at once. This file: records, Parquet column readers, parallel
// extraction and loads into database targets.
#include "haulwright_transfers_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Records

TEST(TransferRecords, ExtractionTaskKeysAndTextForms) {
  ExtractionTask t("crm", "orders", "postgres://x", ".qel/tmp/crm__orders.parquet");
  EXPECT_EQ(t.cache_table, "crm__orders");
  EXPECT_EQ(t.result_key(), "crm__orders");
  EXPECT_EQ(t.repr(), "ExtractionTask(crm__orders -> .qel/tmp/crm__orders.parquet)");
  EXPECT_TRUE(t.origintag.is_object() && t.origintag.empty());

  EXPECT_EQ(ExtractionTask("crm", "orders", "", "p", "", std::nullopt, std::nullopt, "orders_cache").cache_table,
            "orders_cache");
  EXPECT_EQ(ExtractionTask("", "", "", "p").cache_table, "__");

  struct Case {
    long long index;
    const char* key;
  };
  for (const Case& c : {Case{0, "crm__orders#0000"}, Case{3, "crm__orders#0003"}, Case{12345, "crm__orders#12345"}}) {
    t.part = std::make_pair(c.index, 4LL);
    EXPECT_EQ(t.result_key(), c.key);
  }
  // The cache table was derived once; renaming the source later leaves it.
  t.source_name = "erp";
  EXPECT_EQ(t.cache_table, "crm__orders");

  const LoadTask load{
      .parquet_path = "a.parquet", .target_connection_url = "duckdb:///w.duckdb", .target_object = "main.orders"};
  EXPECT_EQ(load.mode, "full-refresh");
  EXPECT_TRUE(load.target_options.is_object() && load.target_options.empty());
  EXPECT_TRUE(load.source_options.is_object() && load.source_options.empty());
  EXPECT_EQ(load.retries, 1);
  EXPECT_EQ(load.retry_delay, 3.0);
  EXPECT_EQ(load.repr(), "LoadTask(a.parquet -> main.orders, mode=full-refresh)");
}

// ---------------------------------------------------------------------------------------------
// Parquet column readers

TEST_F(TransfersTest, ParquetColumnReadersDescribeTheSchemaAndNeverThrow) {
  const std::string path = parquet("in.parquet", 0, 2);
  EXPECT_EQ(hw::parquet_column_types(path).dump(), R"j({"id":"BIGINT","name":"VARCHAR","amount":"DECIMAL(10,2)"})j");
  EXPECT_THAT(hw::parquet_string_columns(path), ElementsAre("name"));

  write_file(dir / "not.parquet", "id,name\n1,a\n");
  for (const std::string& bad : {dir / "missing.parquet", dir / "not.parquet", std::string("it's ' quoted")}) {
    EXPECT_TRUE(hw::parquet_column_types(bad).empty()) << bad;
    EXPECT_TRUE(hw::parquet_string_columns(bad).empty()) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Parallel extraction

TEST_F(TransfersTest, ExtractsSeveralSourcesInParallelIntoPrivateParquet) {
  const std::string duck = dir / "src.duckdb";
  duck_exec(duck, "CREATE TABLE orders AS SELECT range AS id, 'o' || range AS note FROM range(1234)");
  const std::string lite = dir / "src.db";
  Haulwright h;
  ASSERT_TRUE(h.exec_on_target(R"({"type": "sqlite", "instance": ")" + lite + R"("})",
                               "CREATE TABLE people AS SELECT 1 AS id, 'ada' AS name UNION ALL SELECT 2, 'bob'")
                  .ok);
  write_file(dir / "files/rates.csv", "code,rate\nEUR,1.1\nGBP,1.3\nJPY,0.01\n");

  const std::string tmp = dir / ".qel/tmp";
  write_file(tmp + "/duck__orders.parquet", "stale");  // left by an earlier run
  std::vector<ExtractionTask> tasks = {
      ExtractionTask("duck", "orders", "duckdb:///" + duck, tmp + "/duck__orders.parquet", "SELECT * FROM orders",
                     std::nullopt, std::nullopt, "", Value::object(), Value{{"id", "bigint"}}),
      ExtractionTask("lite", "people", R"({"type": "sqlite", "instance": ")" + lite + R"("})",
                     dir / "private/a/lite__people.parquet", "SELECT * FROM people"),
      ExtractionTask("lite", "broken", R"({"type": "sqlite", "instance": ")" + lite + R"("})",
                     tmp + "/lite__broken.parquet", "SELECT * FROM no_such_table"),
      ExtractionTask("lite", "empty", R"({"type": "sqlite", "instance": ")" + lite + R"("})",
                     tmp + "/lite__empty.parquet", "SELECT * FROM people WHERE id > 99"),
      ExtractionTask("files", "rates", "file://" + dir / "files", tmp + "/files__rates.parquet", "", "rates.csv",
                     "file://" + dir / "files"),
      ExtractionTask("files", "sheet", "file://" + dir / "files", tmp + "/files__sheet.parquet", "", "rates.xlsx",
                     "file://" + dir / "files"),
      // Its folder cannot be made: a file stands where the folder would be.
      ExtractionTask("bad", "place", "duckdb:///" + duck, dir / "blocker/x.parquet", "SELECT 1"),
  };
  write_file(dir / "blocker", "a file");

  qel::log::Capture capture;
  const hw::ExtractionResults results = Haulwright().extract(tasks);
  ASSERT_EQ(results.size(), tasks.size());

  const auto* orders = results.find("duck__orders");
  ASSERT_TRUE(orders);
  EXPECT_TRUE(orders->success) << orders->message;
  EXPECT_EQ(orders->message, "Extracted duck__orders (1234 rows)");
  EXPECT_EQ(orders->rows, 1234);
  EXPECT_EQ(orders->parquet_path, tmp + "/duck__orders.parquet");
  EXPECT_EQ(hw::parquet_column_types(orders->parquet_path)["id"], "BIGINT");
  EXPECT_EQ(mode_of(orders->parquet_path), "600");

  EXPECT_EQ(results.find("lite__people")->rows, 2);
  // Folders the extraction makes are the user's alone.
  EXPECT_EQ(mode_of(dir / "private"), "700");
  EXPECT_EQ(mode_of(dir / "private/a"), "700");
  const auto* broken = results.find("lite__broken");
  EXPECT_FALSE(broken->success);
  EXPECT_THAT(broken->message, StartsWith("extraction failed: [rc=1] "));
  EXPECT_THAT(broken->message, HasSubstr("no_such_table"));
  EXPECT_EQ(broken->parquet_path, "");

  const auto* empty = results.find("lite__empty");
  EXPECT_TRUE(empty->success);
  EXPECT_EQ(empty->message, "lite__empty: 0 rows (no file written)");
  EXPECT_EQ(empty->parquet_path, "");

  const auto* rates = results.find("files__rates");
  EXPECT_EQ(rates->message, "Extracted files__rates (3 rows)");
  EXPECT_EQ(hw::parquet_column_types(rates->parquet_path).size(), 2u);
  EXPECT_EQ(mode_of(rates->parquet_path), "600");

  // A format refusal carries a code: its text reaches the user as it stands.
  const auto* sheet = results.find("files__sheet");
  EXPECT_FALSE(sheet->success);
  EXPECT_THAT(sheet->message, StartsWith("source 'files.sheet': rates.xlsx is not a file format qel reads"));

  const auto* place = results.find("bad__place");
  EXPECT_FALSE(place->success);
  EXPECT_THAT(place->message, HasSubstr("blocker"));
  EXPECT_EQ(count_containing(lines_at(capture, spdlog::level::err), "Extraction failed for bad__place: "), 1u);
}

// The first task's query waits at a gate that the test opens only once the second task's result
// has come out of the pool (its failure is logged as it comes), so nothing but the order in which
// the results are taken decides the answer.
TEST_F(TransfersTest, ExtractionResultsComeInCompletionOrder) {
  const std::string url = pg_url();
  if (url.empty()) GTEST_SKIP() << "PGHOST is not set";
  const std::string gate = unique_name("gate");
  qel::testing::psql("CREATE TABLE " + gate + " (open boolean); CREATE FUNCTION " + gate +
                     "_wait() RETURNS integer LANGUAGE plpgsql AS $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM " + gate +
                     ") LOOP PERFORM pg_sleep(0.01); END LOOP; RETURN 1; END $$");
  write_file(dir / "blocker", "a file");
  const std::vector<ExtractionTask> tasks = {
      ExtractionTask("pg", "slow", url, dir / ".qel/tmp/slow.parquet", "SELECT " + gate + "_wait() AS x"),
      ExtractionTask("pg", "fast", url, dir / "blocker/fast.parquet", "SELECT 2 AS x"),
  };
  qel::log::Capture capture;
  auto opener = std::async(std::launch::async, [&] {
    // Opened in any case, so that results taken in the wrong order fail the test instead of hanging it.
    const bool fast_came = qel::testing::wait_until(
        [&] { return count_containing(lines_at(capture, spdlog::level::err), "Extraction failed for pg__fast: ") > 0; },
        std::chrono::seconds(60));
    qel::testing::psql("INSERT INTO " + gate + " VALUES (true)");
    return fast_came;
  });
  const hw::ExtractionResults results = Haulwright(std::nullopt, 2).extract(tasks);
  EXPECT_TRUE(opener.get());
  qel::testing::psql("DROP FUNCTION " + gate + "_wait(); DROP TABLE " + gate);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.entries[0].first, "pg__fast");
  EXPECT_EQ(results.entries[1].first, "pg__slow");
  EXPECT_EQ(results.entries[1].second.rows, 1);
}

TEST_F(TransfersTest, ExtractionLadderCrashAndCloudReruns) {
  const std::string lite = R"({"type": "sqlite", "instance": ")" + dir / "s.db" + R"("})";
  Haulwright h;
  ASSERT_TRUE(h.exec_on_target(lite, "CREATE TABLE t AS SELECT 1 AS id").ok);
  const std::string out = dir / ".qel/tmp/t.parquet";
  ExtractionTask task("s", "t", lite, out, "SELECT * FROM t");

  {  // A crash gets one rerun after 2 seconds.
    qel::log::Capture capture;
    script({"@run segv panic: runtime error: invalid memory address or nil pointer dereference", "@run pass",
            "@run pass"});
    const auto r = HaulwrightPeer::execute_extraction(h, task);
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(used(), 2u);
    EXPECT_THAT(clock->sleeps(), ElementsAre(2.0));
    EXPECT_EQ(count_containing(lines_at(capture, spdlog::level::warn),
                               "s__t: the extraction died before the source answered ("),
              1u);
  }
  {  // Outside the cloud warehouses a second crash is the answer.
    script({"@run segv SIGSEGV: segmentation violation", "@run segv", "@run pass"});
    const auto r = HaulwrightPeer::execute_extraction(h, task);
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.message, StartsWith("extraction failed: [rc=-11] crashed (SIGSEGV)"));
    EXPECT_EQ(used(), 2u);
  }
  // A warehouse source: two reruns after 20 and 120 seconds, each from a missing file.
  ExtractionTask cloud("wh", "t", "snowflake://user:pw@acct/db/sch", out, "SELECT 1");
  {
    qel::log::Capture capture;
    const double before = clock->sleeps().size();
    script({"@run fail 1 SQL compilation error: bad column", "@run fail 1 SQL compilation error: bad column",
            "@run fail 1 SQL compilation error: still bad", "@run pass"});
    write_file(out, "partial");
    const auto r = HaulwrightPeer::execute_extraction(h, cloud);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "extraction failed (after 2 cloud retries): [rc=1] fatal: SQL compilation error: still bad");
    EXPECT_EQ(used(), 3u);
    const auto sleeps = clock->sleeps();
    EXPECT_THAT(std::vector<double>(sleeps.begin() + static_cast<long>(before), sleeps.end()),
                ElementsAre(20.0, 120.0));
    const auto warns = lines_at(capture, spdlog::level::warn);
    EXPECT_EQ(count_containing(warns, ") — retry 1/2 in 20s (ruling 355)"), 1u);
    EXPECT_EQ(count_containing(warns, ") — retry 2/2 in 120s (ruling 355)"), 1u);
  }
  {  // A success on the first cloud rerun ends the retries.
    script({"@run fail 1 SQL compilation error: x", "@run exit 0 wrote 7 rows", "@run pass"});
    const auto r = HaulwrightPeer::execute_extraction(h, cloud);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "wh__t: 0 rows (no file written)");
    EXPECT_EQ(used(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------
// Loads into database targets

TEST_F(TransfersTest, LoadsEveryModeIntoDuckDbSqliteAndPostgresWithStagingCleaned) {
  const std::string first = parquet("first.parquet", 0, 4);
  const std::string second = parquet("second.parquet", 3, 7);
  struct Mode {
    std::string mode;
    bool keyed;
    long long after_two;
  };
  const std::vector<Mode> modes = {{"full-refresh", false, 5},
                                   {"truncate", false, 5},
                                   {"incremental", true, 8},
                                   {"backfill", true, 8},
                                   {"snapshot", false, 10}};
  struct Target {
    std::string url;
    std::string schema;  // prefix of the relation
    bool duck;
  };
  std::vector<Target> targets = {{"duckdb:///" + dir / "w.duckdb", "main.", true},
                                 {R"({"type": "sqlite", "instance": ")" + dir / "w.db" + R"("})", "", false}};
  if (!pg_url().empty()) targets.push_back({pg_url(), "public.", false});

  Haulwright h;
  for (const Target& target : targets) {
    for (const Mode& m : modes) {
      const std::string table = target.schema + unique_name("t_" + qel::text::replace_all(m.mode, "-", "_"));
      LoadTask task{.parquet_path = first, .target_connection_url = target.url, .target_object = table, .mode = m.mode};
      if (m.keyed) {
        task.primary_key = std::vector<std::string>{"id"};
        task.update_key = "id";
      }
      if (m.mode != "full-refresh") {
        // Modes other than a full refresh meet an existing table.
        LoadTask seed = task;
        seed.mode = "full-refresh";
        ASSERT_TRUE(h.load(seed).ok);
      } else {
        const auto r = h.load(task);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, "Loaded 5 rows to " + table);
        EXPECT_EQ(r.rows, 5);
      }
      task.parquet_path = second;
      const auto r = h.load(task);
      ASSERT_TRUE(r.ok) << target.url << " " << m.mode << ": " << r.message;
      EXPECT_THAT(r.message, StartsWith("Loaded "));
      long long n = -1;
      if (target.duck || qel::text::starts_with(target.url, "{")) {
        n = count_of(target.url, table);
      } else {
        const auto rows = h.query_rows(target.url, "SELECT count(*) AS n FROM " + table, dir.path());
        n = rows.rows.at(0).at(0).get<long long>();
        h.exec_on_target(target.url, "DROP TABLE " + table);
      }
      EXPECT_EQ(n, m.after_two) << target.url << " " << m.mode;
      expect_staging_clean(target.duck ? target.url : "");
    }
  }
}

TEST_F(TransfersTest, LoadCommandLineNamesOnlyWhatTheTaskSets) {
  const std::string in = parquet("in.parquet", 0, 2);
  const std::string url = "duckdb:///" + dir / "w.duckdb";
  Haulwright h;
  qel::log::Capture capture;
  LoadTask bare{.parquet_path = in, .target_connection_url = url, .target_object = "main.bare"};
  bare.primary_key = std::vector<std::string>{};
  bare.update_key = "";
  bare.columns = Value::object();
  ASSERT_TRUE(h.load(bare).ok);
  LoadTask full = bare;
  full.target_object = "main.full";
  full.mode = "incremental";
  full.primary_key = std::vector<std::string>{"id", "name"};
  full.update_key = "id";
  full.source_options = Value{{"empty_as_null", true}};
  full.target_options = Value{{"column_casing", "source"}};
  full.columns = Value{{"amount", "decimal(12,3)"}};
  ASSERT_TRUE(h.load(full).ok);

  const auto cmds = commands(capture);
  ASSERT_GE(cmds.size(), 2u);
  const std::string& b = cmds[cmds.size() - 2];
  EXPECT_THAT(b, HasSubstr(" run --src-stream file://" + in +
                           " --tgt-conn QEL_TGT --tgt-object main.bare "
                           "--mode full-refresh --tgt-options {\"table_tmp\": \"qel_stg_"));
  for (const char* absent : {"--src-options", "--primary-key", "--update-key", "--columns", "duckdb:"}) {
    EXPECT_THAT(b, ::testing::Not(HasSubstr(absent)));
  }
  const std::string& f = cmds.back();
  EXPECT_THAT(f, HasSubstr("--mode incremental --src-options {\"empty_as_null\": true} --primary-key id,name "
                           "--update-key id --tgt-options {\"column_casing\": \"source\", \"table_tmp\": \"qel_stg_"));
  EXPECT_THAT(f, HasSubstr("\"} --columns {\"amount\": \"decimal(12,3)\"}"));
  EXPECT_EQ(full.target_options, (Value{{"column_casing", "source"}}));  // the task's own mapping is untouched
}

TEST_F(TransfersTest, LoadLadderTakesEachRungWithItsRunsAndWaits) {
  const std::string in = parquet("in.parquet", 0, 2);
  const std::string url = "duckdb:///" + dir / "w.duckdb";
  Haulwright h;
  auto task = [&](const std::string& table) {
    return LoadTask{.parquet_path = in, .target_connection_url = url, .target_object = table};
  };
  struct Case {
    std::string name;
    std::vector<std::string> script;
    bool ok;
    std::size_t runs;
    std::vector<double> sleeps;
    std::string warning;  // a part of the rung's warning line
    long long retries = 1;
  };
  const std::vector<Case> cases = {
      {"connect door reruns a connect face after 3s",
       {"@run fail 1 dial tcp 10.0.0.1:5432: i/o timeout", "@run pass", "@run pass"},
       true,
       2,
       {3.0},
       "main.c1: duckdb did not answer (i/o timeout) — retry 1/1 in 3s"},
      {"crash: one rerun, no wait",
       {"@run segv", "@run fail 1 Could not set lock on file", "@run pass"},
       false,
       2,
       {},
       "main.c2: the load died before the target answered ([rc=-11] crashed (SIGSEGV) before"},
      {"empty first column name counts as a crash",
       {"@run fail 1 Parser Error: zero-length delimited identifier", "@run pass", "@run pass"},
       true,
       2,
       {},
       "main.c3: the load died before the target answered ([rc=1] fatal: Parser Error: zero-length"},
      {"accelerator: plain lane, and once more after its crash",
       {"@run fail 1 fork/exec sqlldr: exec format error", "@run segv panic: runtime error: index out of range",
        "@run pass", "@run pass"},
       true,
       3,
       {},
       "main.c4: the load died on the plain lane ([rc=-11] panic: runtime error: index out of range) — one retry"},
      {"accelerator: a plain-lane failure of another face stands",
       {"@run fail 1 fork/exec bcp: exec format error", "@run fail 1 syntax error", "@run pass"},
       false,
       2,
       {},
       "main.c5: the engine's bulk accelerator cannot run on this machine ([rc=1] fatal: fork/exec bcp"},
      // Each pause says, TURN_NOTICE_S in and then every WAIT_SAY_EVERY_S, that the load waits.
      {"file lock: three reruns after 5, 15 and 40 seconds",
       {"@run fail 1 IO Error: Could not set lock on file", "@run fail 1 other", "@run fail 1 other",
        "@run fail 1 other", "@run pass"},
       false,
       4,
       {3.0, 2.0, 3.0, 12.0, 3.0, 15.0, 15.0, 7.0},
       ""},
      // A holder that takes the file back between the look and the tool's open, again and again:
      // past the ladder each refusal is run again at once (the file is free), within the bound.
      {"file lock: past the ladder while the holder refuses",
       {"@run fail 1 IO Error: Could not set lock on file", "@run fail 1 IO Error: Could not set lock on file",
        "@run fail 1 IO Error: Could not set lock on file", "@run fail 1 IO Error: Could not set lock on file",
        "@run fail 1 IO Error: Could not set lock on file", "@run pass"},
       true,
       6,
       {3.0, 2.0, 3.0, 12.0, 3.0, 15.0, 15.0, 7.0},
       ""},
      {"file lock: stops at the first success",
       {"@run fail 1 database is locked", "@run pass", "@run pass"},
       true,
       2,
       {3.0, 2.0},
       ""},
      {"a wake face outside the warehouses stands",
       {"@run fail 1 request error: context deadline exceeded", "@run pass"},
       false,
       1,
       {},
       ""},
      {"connect retries of the task: none", {"@run fail 1 connection refused", "@run pass"}, false, 1, {}, "", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    qel::log::Capture capture;
    const double before = clock->sleeps().size();
    script(c.script);
    LoadTask t = task("main.c" + std::to_string(i + 1));
    t.retries = c.retries;
    const auto r = h.load(t);
    EXPECT_EQ(r.ok, c.ok) << r.message;
    EXPECT_EQ(used(), c.runs);
    const auto all = clock->sleeps();
    const std::vector<double> sleeps(all.begin() + static_cast<long>(before), all.end());
    // A pause cut where a line is due ends a few real milliseconds short of its beat.
    ASSERT_EQ(sleeps.size(), c.sleeps.size()) << ::testing::PrintToString(sleeps);
    for (std::size_t k = 0; k < sleeps.size(); ++k) EXPECT_NEAR(sleeps[k], c.sleeps[k], 0.05);
    if (!c.warning.empty()) {
      EXPECT_EQ(count_containing(lines_at(capture, spdlog::level::warn), c.warning), 1u);
    }
    if (r.ok) {
      EXPECT_EQ(r.message, "Loaded 3 rows to " + t.target_object);
    } else {
      EXPECT_THAT(r.message, StartsWith("load failed: [rc="));
      EXPECT_EQ(r.rows, 0);
    }
    if (c.name.rfind("accelerator: plain", 0) == 0) {
      const auto cmds = commands(capture);
      EXPECT_THAT(cmds.back(), HasSubstr("\", \"use_bulk\": false}"));
      EXPECT_THAT(cmds.front(), ::testing::Not(HasSubstr("use_bulk")));
    }
    if (c.name.rfind("file lock:", 0) == 0) {
      // The wait speaks for itself: no rerun adds a line of its own beside it.
      EXPECT_EQ(count_containing(lines_at(capture, spdlog::level::warn), "held by another process"), 0u);
    }
    if (c.name.rfind("file lock: three", 0) == 0) {
      EXPECT_EQ(r.message, "load failed: [rc=1] fatal: other");
    }
    expect_staging_clean(url);
  }
}

// A load into a file another program holds, DuckDB (the tool refuses it at once) and SQLite (the
// tool would wait for the lock unseen, so the load waits first): the tool's refusal, the pauses of
// the ladder, the waits for the file and the staging drop are one wait, said a few seconds in,
// again at least every WAIT_SAY_EVERY_S, and once when it ends at the bound it said; the run's next
// load on that file does not wait again. A holder that lets go within the bound lets the load land.
TEST_F(TransfersTest, ALoadWaitsForAFileAnotherProgramHoldsWithinTheOneBoundItSays) {
  const std::string in = parquet("in.parquet", 0, 2);
  struct Case {
    std::string kind;
    std::string holder;  // how the lines name it, "" for the probe's own name and pid
    std::function<std::string(const std::string& name)> url;
  };
  const std::vector<Case> cases = {
      {"duckdb", "", [&](const std::string& name) { return "duckdb:///" + dir / (name + ".duckdb"); }},
      {"sqlite", "another process",
       [&](const std::string& name) { return R"({"type": "sqlite", "instance": ")" + dir / (name + ".db") + R"("})"; }},
  };
  Haulwright h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A file the load may create, held by a program other than qel: for DuckDB another process
    // that keeps it open, for SQLite a connection of this one in an exclusive transaction.
    std::unique_ptr<qel::process::Child> probe;
    std::optional<qel::testing::SqliteFile> lite;
    std::string holder = c.holder;
    const auto hold = [&](const std::string& url) {
      const std::string path = Haulwright::file_database_of(url)->path;
      if (c.kind == "duckdb") {
        qel::process::Options opts;
        opts.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "hold-duckdb", path, "600"};
        auto [child, first] = qel::testing::start_until_first_line(opts);
        ASSERT_EQ(first, std::optional<std::string>("held"));
        probe = std::move(child);
        holder = "another process (haulwright_probe, pid " + std::to_string(probe->pid()) + ")";
      } else {
        lite.emplace(path);
        lite->exec("CREATE TABLE IF NOT EXISTS held(x INTEGER)");
        lite->exec("BEGIN EXCLUSIVE");
      }
    };
    const auto release = [&] {
      if (probe) {
        probe->signal(SIGKILL);
        probe->wait();
        probe.reset();
      }
      if (lite) lite->exec("COMMIT");
      lite.reset();
    };
    const auto load = [&](const std::string& url, const std::string& table) {
      qel::log::Capture capture;
      const double before = clock->slept();
      const double began = clock->now();
      ::testing::internal::CaptureStdout();
      const auto r = h.load(LoadTask{.parquet_path = in, .target_connection_url = url, .target_object = table});
      struct Seen {
        hw::TransferResult result;
        std::vector<std::string> lines;
        double slept;    // the waits alone
        double elapsed;  // on the clock the waits are measured by: the waits and the real time between
        std::size_t runs;
      };
      return Seen{r, qel::text::splitlines(::testing::internal::GetCapturedStdout()), clock->slept() - before,
                  clock->now() - began, commands(capture).size()};
    };

    const std::string url = c.url("held");
    hold(url);
    const auto held = load(url, "main.t1");
    EXPECT_FALSE(held.result.ok);
    EXPECT_THAT(held.result.message, HasSubstr(c.kind == "duckdb" ? "Could not set lock" : "database is locked"));
    // The tool never starts on a SQLite file whose wait ran out; on DuckDB its first refusal began it.
    EXPECT_EQ(held.runs, c.kind == "duckdb" ? 1u : 0u);
    EXPECT_GE(held.elapsed, Haulwright::FILE_LOCK_WAIT_S);
    EXPECT_LT(held.elapsed, Haulwright::FILE_LOCK_WAIT_S + 10);
    const std::string path = Haulwright::file_database_of(url)->path;
    ASSERT_GE(held.lines.size(), 3u) << qel::text::join(held.lines, "\n");
    EXPECT_THAT(held.lines.front(), HasSubstr(path + " is held by " + holder + ": waiting for it, up to 180 s"));
    EXPECT_THAT(held.lines.back(),
                HasSubstr(path + " was still held by " + holder + " after 180 s: no longer waiting for it"));
    EXPECT_EQ(count_containing(held.lines, "is still held by " + holder + ": waited "), held.lines.size() - 2);
    EXPECT_EQ(held.lines.size(), 2 + static_cast<std::size_t>((Haulwright::FILE_LOCK_WAIT_S - hw::TURN_NOTICE_S) /
                                                              hw::detail::WAIT_SAY_EVERY_S));

    // The run's next load on that file does not wait again.
    const auto next = load(url, "main.t2");
    EXPECT_FALSE(next.result.ok);
    EXPECT_EQ(next.slept, 0.0);
    EXPECT_TRUE(next.lines.empty()) << qel::text::join(next.lines, "\n");
    release();

    // Let go 100 s into the wait: the load lands then, without a line of giving up.
    const std::string freed = c.url("freed");
    hold(freed);
    clock->at(clock->slept() + 100, release);
    const auto landed = load(freed, "main.t3");
    EXPECT_TRUE(landed.result.ok) << landed.result.message;
    EXPECT_NEAR(landed.slept, 100, 5);
    EXPECT_EQ(count_containing(landed.lines, "no longer waiting"), 0u);
    EXPECT_EQ(count_of(freed, "main.t3"), 3);
  }
}

TEST_F(TransfersTest, LoadOnAWarehouseWaitsForItToWakeButNotForAQuota) {
  // The tool cannot reach a warehouse here, so every run of the load is scripted; the staging
  // drops before the reruns are statements of their own and take no "@run" directive.
  const std::string in = parquet("in.parquet", 0, 2);
  const std::string url = "snowflake://user:pw@acct/db/sch?warehouse=wh";
  Haulwright h;
  LoadTask task{.parquet_path = in, .target_connection_url = url, .target_object = "sch.orders"};
  {
    qel::log::Capture capture;
    script({"@run fail 1 request error: context deadline exceeded", "@run fail 1 request error",
            "@run exit 0 inserted 3 rows", "@run pass"});
    const auto r = h.load(task);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Loaded 3 rows to sch.orders");
    EXPECT_EQ(used(), 3u);
    const auto warns = lines_at(capture, spdlog::level::warn);
    EXPECT_EQ(count_containing(
                  warns, "sch.orders: cloud target request error — retry in 60s (warehouse wake window, ruling 399)"),
              1u);
    EXPECT_EQ(count_containing(
                  warns, "sch.orders: cloud target request error — retry in 120s (warehouse wake window, ruling 399)"),
              1u);
    const auto sleeps = clock->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 60.0), 1);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 120.0), 1);
  }
  {
    script({"@run fail 1 request error: daily limit reached, come back again tomorrow", "@run pass"});
    const auto r = h.load(task);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.message, HasSubstr("daily limit"));
    EXPECT_EQ(used(), 1u);
  }
  // The failed load's staging table could not be dropped (the tool reaches no warehouse here): its
  // intent stays for the next load's sweep; the loads that landed left none.
  const std::string journal = dir / ".qel/staging";
  ASSERT_TRUE(qel::paths::is_dir(journal));
  EXPECT_EQ(std::distance(fs::directory_iterator(journal), fs::directory_iterator()), 1);
}

TEST_F(TransfersTest, BulkLaneDeclinesAreExplainedOncePerConnectionAndReason) {
  const std::string in = parquet("in.parquet", 0, 2);
  Haulwright h;
  qel::log::Capture capture;
  for (const std::string table : {"main.a", "main.b"}) {
    LoadTask task{
        .parquet_path = in, .target_connection_url = "duckdb:///" + dir / "bulk.duckdb", .target_object = table};
    task.bulk_stage = Value{{"stage", "s3://bucket/stage"}};
    const auto r = h.load(task);
    EXPECT_TRUE(r.ok) << r.message;  // declined, so loaded by the per-batch path
  }
  const auto infos = lines_at(capture, spdlog::level::info);
  EXPECT_EQ(count_containing(infos,
                             "Bulk load lane unavailable — no bulk loader for duckdb in this build. Using the "
                             "per-batch load path."),
            1u);

  // What a bulk result comes to.
  struct Case {
    long long rows;
    const char* estimate;
  };
  for (const Case& c : {Case{0, "~1)"}, Case{199, "~1)"}, Case{400, "~2)"}, Case{1000000, "~5,000)"}}) {
    qel::federation::bulkload::BulkResult done;
    done.success = true;
    done.rows = c.rows;
    done.statements = 3;
    done.message = "bulk loaded";
    const auto r = HaulwrightPeer::bulk_lane_outcome(done, "postgres://h/db");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (hw::TransferResult{true, "bulk loaded", c.rows}));
    EXPECT_EQ(count_containing(lines_at(capture, spdlog::level::info),
                               "⚡ Bulk lane: staged " + std::to_string(c.rows) +
                                   " rows as parquet and committed them in 3 statements (the per-batch path would "
                                   "have issued " +
                                   c.estimate),
              1u);
  }
  qel::federation::bulkload::BulkResult failed;
  failed.rows = 10;
  failed.message = "bulk load failed: COPY refused";
  EXPECT_EQ(HaulwrightPeer::bulk_lane_outcome(failed, "postgres://h/db"),
            (hw::TransferResult{false, "bulk load failed: COPY refused", 0}));
}

TEST_F(TransfersTest, DeclaredShapesAreHeldAndARefusalIsOnlyAWarning) {
  const std::string url = pg_url();
  if (url.empty()) GTEST_SKIP() << "PGHOST is not set";
  EXPECT_THAT(qel::federation::types::post_load_ddl(Value{{"amount", "decimal(12, 3)"}, {"name", "text"}}, "postgres",
                                                    "public.Orders"),
              ElementsAre(R"(ALTER TABLE "public"."orders" ALTER COLUMN "amount" TYPE numeric(12,3))"));
  EXPECT_TRUE(qel::federation::types::post_load_ddl(Value{{"amount", "decimal(12,3)"}}, "duckdb", "t").empty());

  const std::string table = "public." + unique_name("shapes");
  Haulwright h;
  qel::log::Capture capture;
  LoadTask task{.parquet_path = parquet("in.parquet", 0, 2), .target_connection_url = url, .target_object = table};
  task.columns = Value{{"amount", "decimal(12,3)"}, {"absent", "decimal(5,1)"}};
  const auto r = h.load(task);
  EXPECT_TRUE(r.ok) << r.message;
  const auto rows = h.query_rows(url,
                                 "SELECT numeric_precision AS p, numeric_scale AS s FROM information_schema.columns "
                                 "WHERE table_name = '" +
                                     table.substr(7) + "' AND column_name = 'amount'",
                                 dir.path());
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], 12);
  EXPECT_EQ(rows.rows[0][1], 3);
  EXPECT_EQ(count_containing(lines_at(capture, spdlog::level::debug), table + ": declared shapes held — ALTER TABLE"),
            1u);
  EXPECT_EQ(
      count_containing(lines_at(capture, spdlog::level::warn),
                       table + ": the loader dropped a declared precision and the engine refused to restore it ("),
      1u);
  h.exec_on_target(url, "DROP TABLE " + table);
}
