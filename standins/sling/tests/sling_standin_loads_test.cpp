// The local transfer tool's loads, extraction, file writes and direct transfers, run as a child
// process the way the transfer layer runs it, against real DuckDB and SQLite files, local files and
// (when PGHOST is set) a PostgreSQL server.
#include "sling_standin_fixture.hpp"

namespace {

using namespace sling_standin_test;

// ---- loads -----------------------------------------------------------------------------------

class LoadModes : public SlingStandin, public ::testing::WithParamInterface<const char*> {};

TEST_P(LoadModes, EachModeLandsTheRowsItShouldAndLeavesNoStaging) {
  auto e = engine(GetParam());
  if (!e) GTEST_SKIP() << "PGHOST is not set";
  std::string first = parquet(
      "first.parquet", "(1, 'a', 1.5, '2024-01-01'), (2, 'b', 2.25, '2024-01-02'), (3, 'c', 3.125, '2024-01-03')");
  auto r = load(*e, first, "orders", "full-refresh");
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 3);
  EXPECT_EQ(e->ordered("orders"), (Rows{{"1", "a", "1.500"}, {"2", "b", "2.250"}, {"3", "c", "3.125"}}));
  // Types kept, names snake-cased.
  std::string amount = e->type_of("orders", "amount");
  EXPECT_TRUE(amount == "decimal(18,3)" || amount == "numeric(18,3)") << amount;
  EXPECT_NE(e->type_of("orders", "updated_at"), "");
  EXPECT_NE(e->type_of("orders", "order_name"), "");
  EXPECT_FALSE(e->has_table("qel_stg_orders"));

  std::string second = parquet("second.parquet", "(3, 'c', 3.125, '2024-01-03'), (4, 'd', 4, '2024-01-04')");
  r = load(*e, second, "orders", "truncate");
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 2);
  EXPECT_EQ(e->ordered("orders"), (Rows{{"3", "c", "3.125"}, {"4", "d", "4.000"}}));

  // Incremental with a key: rows older than the target's latest update are skipped, a row with the
  // latest update is merged, a newer one is added.
  std::string third =
      parquet("third.parquet", "(2, 'old', 9, '2024-01-02'), (4, 'd2', 4.5, '2024-01-04'), (5, 'e', 5, '2024-01-05')");
  r = load(*e, third, "orders", "incremental", {"--primary-key", "Id", "--update-key", "UpdatedAt"});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 2);
  EXPECT_EQ(e->ordered("orders"), (Rows{{"3", "c", "3.125"}, {"4", "d2", "4.500"}, {"5", "e", "5.000"}}));

  // Incremental without a key appends what is newer than the latest update.
  std::string fourth = parquet("fourth.parquet", "(5, 'e', 5, '2024-01-05'), (6, 'f', 6, '2024-01-06')");
  r = load(*e, fourth, "orders", "incremental", {"--update-key", "UpdatedAt"});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 1);
  EXPECT_EQ(e->ordered("orders").size(), 4u);
  EXPECT_FALSE(e->has_table("qel_stg_orders"));
}

INSTANTIATE_TEST_SUITE_P(Engines, LoadModes, ::testing::Values("duckdb", "sqlite", "postgres"));

// Two truncating loads of one PostgreSQL table, the second begun while the first holds its
// transaction open: the table is emptied and filled in each load's transaction (TRUNCATE waits for
// the first to commit, then takes its rows too), so it ends with one load's rows, never both.
TEST_F(SlingStandin, TwoTruncatesOfOneTableAtOnceLeaveOneLoadsRows) {
  auto e = engine("postgres");
  if (!e) GTEST_SKIP() << "PGHOST is not set";
  ASSERT_EQ(load(*e, parquet("old.parquet", "(1, 'a', 1.5, '2024-01-01')"), "orders", "full-refresh").code, 0);
  const std::string rows = parquet("rows.parquet", "(2, 'b', 2.5, '2024-01-02'), (3, 'c', 3.5, '2024-01-03')");
  const std::string script = dir / "hold.script";
  qel::testing::write_file(script, "hold 2\n");
  Env all = base_env();
  all["QEL_TGT"] = e->url;
  all["QEL_SLING_STANDIN_SCRIPT"] = script;
  const std::vector<std::string> args = {
      "run",
      "--src-stream",
      "file://" + rows,
      "--tgt-conn",
      "QEL_TGT",
      "--tgt-object",
      e->obj("orders"),
      "--mode",
      "truncate",
      "--tgt-options",
      "{\"table_tmp\": \"" + e->obj("qel_stg_orders") + "\", \"column_casing\": \"snake\"}"};
  auto opts = options(args, all);
  std::atomic<bool> holding{false};
  opts.on_err_line = [&](std::string_view line) {
    if (line.find("filled; holding") != std::string_view::npos) holding = true;
  };
  auto first = qel::process::Child::start(opts);
  if (!qel::testing::wait_until([&] { return holding.load(); }, std::chrono::seconds(60))) {
    const auto r = first->wait();
    FAIL() << "the first load never held its transaction: " << r.code << " " << r.out << r.err;
  }
  all.erase("QEL_SLING_STANDIN_SCRIPT");
  auto second = start(args, all);
  const auto a = first->wait();
  const auto b = second->wait();
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(e->ordered("orders").size(), 2u);
}

TEST_F(SlingStandin, DuckDbLoadKeepsEveryTypeAndPlacesTheEngineFile) {
  auto e = *engine("duckdb");
  std::string file = parquet("p.parquet", "(1, 'x', 10.5, '2024-03-01 10:30:00'), (2, NULL, NULL, NULL)");
  auto r = sling({"run", "--src-stream", "file://" + file, "--tgt-conn", "QEL_TGT", "--tgt-object", "analytics.facts",
                  "--mode", "full-refresh", "--tgt-options", R"({"table_tmp": "qel_stg_x"})", "--columns",
                  R"j({"Amount": "decimal(12,2)", "Id": "integer"})j"},
                 {{"QEL_TGT", e.url}});
  ASSERT_EQ(r.code, 0) << r.all();
  auto types = e.query(
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = 'analytics' AND "
      "table_name = 'facts' ORDER BY ordinal_position");
  EXPECT_EQ(types, (Rows{{"Id", "INTEGER"},
                         {"OrderName", "VARCHAR"},
                         {"Amount", "DECIMAL(12,2)"},
                         {"UpdatedAt", "TIMESTAMP"},
                         {"Day", "DATE"},
                         {"Flag", "BOOLEAN"}}));
  EXPECT_EQ(e.query("SELECT count(*) FROM information_schema.tables WHERE table_name = 'qel_stg_x'"), (Rows{{"0"}}));
  // The engine-fetch guard looks for an executable */duckdb under bin/duckdb of the tool's home.
  bool engine_file = false;
  qel::paths::walk(dir / "home/bin/duckdb", [&](qel::paths::WalkStep& s) {
    for (const auto& f : s.files)
      if (f == "duckdb" && access(qel::paths::join(s.dir, f).c_str(), X_OK) == 0) engine_file = true;
  });
  EXPECT_TRUE(engine_file);
}

TEST_F(SlingStandin, FailedLoadDropsItsStagingAndKeepsTheTarget) {
  for (const char* kind : {"duckdb", "postgres"}) {
    auto e = engine(kind);
    if (!e) continue;
    SCOPED_TRACE(kind);
    e->exec("CREATE TABLE " + e->obj("orders") + " (id BIGINT, order_name TEXT, amount DATE)");
    e->exec("INSERT INTO " + e->obj("orders") + " VALUES (7, 'kept', NULL)");
    std::string file = parquet(std::string(kind) + ".parquet", "(1, 'a', 1.5, '2024-01-01')");
    auto r = load(*e, file, "orders", "truncate");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("fatal:"), std::string::npos) << r.all();
    EXPECT_NE(r.err.find("\n~ "), std::string::npos) << r.all();
    EXPECT_FALSE(e->has_table("qel_stg_orders"));
    EXPECT_EQ(e->query("SELECT CAST(id AS TEXT), order_name FROM " + e->obj("orders")), (Rows{{"7", "kept"}}));
  }
}

// A CSV saved with CRLF line ends and then given one more row by an editor that writes LF: DuckDB's
// strict reader refuses the file, the tool reads every row, with no carriage return left in a value.
TEST_F(SlingStandin, CsvWithMixedLineEndsLoadsEveryRow) {
  std::string csv = "id,name\r\n";
  for (int i = 1; i <= 500; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\r\n";
  csv += "501,n501\n";
  const std::string file = dir / "seeds/mixed.csv";
  qel::testing::write_file(file, csv);
  for (const char* kind : {"duckdb", "sqlite", "postgres"}) {
    auto e = engine(kind);
    if (!e) continue;
    SCOPED_TRACE(kind);
    // Into a new table, then again into the same table with its rows replaced.
    for (const char* mode : {"full-refresh", "truncate"}) {
      SCOPED_TRACE(mode);
      auto r = load(*e, file, "seed_mixed", mode);
      ASSERT_EQ(r.code, 0) << r.all();
      EXPECT_EQ(parsed_rows(r.all()), 501);
      // 1,896 characters in n1 to n501: a carriage return kept in a value would add to them.
      EXPECT_EQ(e->query("SELECT CAST(count(*) AS TEXT), CAST(max(id) AS TEXT), CAST(sum(length(name)) AS TEXT) FROM " +
                         e->obj("seed_mixed")),
                (Rows{{"501", "501", "1896"}}));
    }
  }
  // Listing its columns reads it too.
  auto r = sling({"conns", "discover", "QEL_FILES", "--columns", "-p", "*.csv"},
                 {{"QEL_FILES", "file://" + (dir / "seeds")}});
  EXPECT_EQ(r.code, 0) << r.all();
  EXPECT_NE(r.out.find("| name "), std::string::npos) << r.all();
}

// The staging table is never the target nor a table of the user's: a name that the engine cuts
// to the target's, a table_tmp that is the target, or one that names a user's table.
class StagingNames : public SlingStandin, public ::testing::WithParamInterface<const char*> {};

TEST_P(StagingNames, StagingNeverTakesTheTargetOrAUsersTable) {
  auto e = engine(GetParam());
  if (!e) GTEST_SKIP() << "PGHOST is not set";
  // 63 bytes: PostgreSQL's longest name, so "<table>_tmp" would be cut back to the table itself.
  const std::string table = "orders_" + std::string(56, 'x');
  ASSERT_EQ(table.size(), 63u);
  auto run = [&](const std::string& file, const std::string& options) {
    std::vector<std::string> args = {"run",         "--src-stream", "file://" + file, "--tgt-conn",
                                     "QEL_TGT",     "--tgt-object", e->obj(table),    "--mode",
                                     "incremental", "--update-key", "UpdatedAt"};
    if (!options.empty()) {
      args.push_back("--tgt-options");
      args.push_back(options);
    }
    return sling(args, {{"QEL_TGT", e->url}});
  };
  std::string first = parquet("first.parquet", "(1, 'a', 1, '2024-01-01'), (2, 'b', 2, '2024-01-02')");
  std::string second = parquet("second.parquet", "(2, 'b', 2, '2024-01-02'), (3, 'c', 3, '2024-01-03')");
  auto r = run(first, "");
  ASSERT_EQ(r.code, 0) << r.all();
  r = run(second, "");
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 1);
  EXPECT_EQ(e->query("SELECT count(*) FROM " + e->obj(table)), (Rows{{"3"}}));
  if (e->name != "sqlite") {
    EXPECT_EQ(e->query("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + e->schema + "'"),
              (Rows{{"1"}}));
  }

  // A table_tmp that the engine takes for the target is refused before anything runs.
  std::vector<std::string> same = {e->obj(table)};
  if (e->name == "postgres")
    same.push_back(e->obj(table + "_tmp"));  // cut to 63 bytes: the target
  else
    same.push_back(e->obj("ORDERS_" + std::string(56, 'X')));  // names ignore case here
  for (const auto& tmp : same) {
    SCOPED_TRACE(tmp);
    r = run(second, "{\"table_tmp\": \"" + tmp + "\"}");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("names the target table itself"), std::string::npos) << r.all();
    EXPECT_EQ(e->query("SELECT count(*) FROM " + e->obj(table)), (Rows{{"3"}}));
  }

  // A table of the user's at the staging name is left alone and the load refused.
  e->exec("CREATE TABLE " + e->obj("keepme") + " (x INTEGER)");
  e->exec("INSERT INTO " + e->obj("keepme") + " VALUES (42)");
  r = run(second, "{\"table_tmp\": \"" + e->obj("keepme") + "\"}");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("is not a staging table of this tool"), std::string::npos) << r.all();
  EXPECT_EQ(e->query("SELECT CAST(x AS TEXT) FROM " + e->obj("keepme")), (Rows{{"42"}}));
  EXPECT_EQ(e->query("SELECT count(*) FROM " + e->obj(table)), (Rows{{"3"}}));
  // A target made from staging carries no staging mark: naming it as another load's staging is
  // refused too.
  r = sling({"run", "--src-stream", "file://" + first, "--tgt-conn", "QEL_TGT", "--tgt-object", e->obj("other"),
             "--tgt-options", "{\"table_tmp\": \"" + e->obj(table) + "\"}"},
            {{"QEL_TGT", e->url}});
  EXPECT_NE(r.code, 0) << r.all();
  EXPECT_EQ(e->query("SELECT count(*) FROM " + e->obj(table)), (Rows{{"3"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, StagingNames, ::testing::Values("duckdb", "sqlite", "postgres"));

// DuckDB names ignore case: a target named in another case is the same table, loaded in place, and
// a view at the staging name is the user's, refused and kept.
TEST_F(SlingStandin, DuckDbFindsItsTargetInAnyCaseAndNeverStagesIntoAView) {
  auto e = *engine("duckdb");
  std::string first = parquet("first.parquet", "(1, 'a', 1.5, '2024-01-01'), (2, 'b', 2.25, '2024-01-02')");
  std::string second = parquet("second.parquet", "(3, 'c', 3.125, '2024-01-03')");
  ASSERT_EQ(load(e, first, "Orders", "full-refresh").code, 0);
  for (const char* mode : {"truncate", "incremental"}) {
    SCOPED_TRACE(mode);
    auto r = load(e, second, "ORDERS", mode);
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(e.query("SELECT table_name FROM duckdb_tables()"), (Rows{{"Orders"}}));
  }
  EXPECT_EQ(e.query("SELECT CAST(id AS TEXT) FROM \"Orders\" ORDER BY id"), (Rows{{"3"}, {"3"}}));

  e.exec("CREATE VIEW held AS SELECT 42 AS x");
  auto r = sling({"run", "--src-stream", "file://" + second, "--tgt-conn", "QEL_TGT", "--tgt-object", "orders",
                  "--mode", "truncate", "--tgt-options", R"({"table_tmp": "HELD"})"},
                 {{"QEL_TGT", e.url}});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("is not a staging table of this tool"), std::string::npos) << r.all();
  EXPECT_EQ(e.query("SELECT CAST(x AS TEXT) FROM held"), (Rows{{"42"}}));
}

TEST_F(SlingStandin, IncrementalLoadRefusesAnUpdateKeyTheStreamLacks) {
  auto e = *engine("duckdb");
  std::string file = parquet("rows.parquet", "(1, 'a', 1, '2024-01-01')");
  // Twice: the second run has a target whose checkpoint cannot be read either.
  for (int i = 0; i < 2; ++i) {
    auto r = sling({"run", "--src-stream", "file://" + file, "--tgt-conn", "QEL_TGT", "--tgt-object", "facts", "--mode",
                    "incremental", "--update-key", "modified_at"},
                   {{"QEL_TGT", e.url}});
    EXPECT_NE(r.code, 0) << r.all();
    EXPECT_NE(r.err.find("update key column 'modified_at' is not in the stream"), std::string::npos) << r.all();
    if (i == 0) e.exec("CREATE TABLE facts AS SELECT 1 AS \"Id\"");
  }
  EXPECT_EQ(e.query("SELECT count(*) FROM facts"), (Rows{{"1"}}));
  // A query stream is held to the same rule.
  auto lite = *engine("sqlite");
  lite.exec("CREATE TABLE src (id INTEGER, ts TEXT)");
  lite.exec("INSERT INTO src VALUES (1, '2024-01-01')");
  auto r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream", "SELECT id FROM src", "--tgt-conn", "QEL_TGT",
                  "--tgt-object", "facts", "--mode", "incremental", "--update-key", "ts"},
                 {{"QEL_SRC", lite.url}, {"QEL_TGT", e.url}});
  EXPECT_NE(r.code, 0) << r.all();
  EXPECT_NE(r.err.find("update key column 'ts'"), std::string::npos) << r.all();
  EXPECT_EQ(e.query("SELECT count(*) FROM facts"), (Rows{{"1"}}));
}

TEST_F(SlingStandin, ObjectNamesAreSchemaAndTableOrRefused) {
  std::string file = parquet("rows.parquet", "(1, 'a', 1, '2024-01-01')");
  auto e = *engine("duckdb");
  auto run = [&](const std::string& object, const std::string& tmp = "") {
    std::vector<std::string> args = {"run",          "--src-stream", "file://" + file, "--tgt-conn", "QEL_TGT",
                                     "--tgt-object", object};
    if (!tmp.empty()) {
      args.push_back("--tgt-options");
      args.push_back(tmp);
    }
    return sling(args, {{"QEL_TGT", e.url}});
  };
  for (const std::string bad : {"x\"y\"z", "a.b.c.d", "a.b.c", "\"\"", "s.", ".t", "\"s\".\"\"", "\"unclosed", "\"a\"b",
                                "a b", "s..t", "bad\xff\xfe", "\xc3"}) {
    SCOPED_TRACE(bad);
    auto r = run(bad);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("invalid object name"), std::string::npos) << r.all();
  }
  for (const std::string bad_tmp :
       {R"({"table_tmp": "a.b.c"})", R"({"table_tmp": "x\"y"})", R"({"table_tmp": "s."})"}) {
    SCOPED_TRACE(bad_tmp);
    auto r = run("facts", bad_tmp);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("invalid object name"), std::string::npos) << r.all();
  }
  EXPECT_EQ(e.query("SELECT count(*) FROM duckdb_tables()"), (Rows{{"0"}}));
  // Quoted parts keep dots, blanks, case and doubled quotes.
  auto r = run(R"("My.Schema"."Ta""ble")");
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(e.query("SELECT schema_name, table_name FROM duckdb_tables()"), (Rows{{"My.Schema", "Ta\"ble"}}));
}

TEST_F(SlingStandin, LockedDuckDbFileIsRefusedInDuckDbsWords) {
  auto e = *engine("duckdb");
  e.exec("CREATE TABLE t (x INTEGER)");
  std::string file = parquet("p.parquet", "(1, 'a', 1.5, '2024-01-01')");
  // This process holds the file open for writing while the tool tries to load into it.
  auto db = qel::duck::Database::open(e.file);
  auto r = load(e, file, "orders", "full-refresh");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(qel::text::ascii_lower(r.all()).find("could not set lock on file"), std::string::npos) << r.all();
}

// ---- extraction and file writes -------------------------------------------------------------

TEST_F(SlingStandin, ExtractsQueriesAndTablesToEveryFileFormat) {
  std::vector<Engine> sources = {*engine("duckdb"), *engine("sqlite")};
  if (auto pg = engine("postgres")) sources.push_back(*pg);
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01'), (2, 'b', 2.5, '2024-01-02')");
  for (const auto& src : sources) {
    SCOPED_TRACE(src.name);
    ASSERT_EQ(load(src, seed, "orders", "full-refresh").code, 0);
    struct Case {
      std::string stream, file, options, reader;
    };
    std::string table = src.obj("orders");
    std::vector<Case> cases = {
        {"select id, order_name, amount from " + table + " where id > 0", "q.parquet", "", "read_parquet"},
        {table, "t.csv", "", "read_csv"},
        {"select id, order_name from " + table, "q.out", R"({"format": "jsonlines"})", "read_json_auto"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      std::string out = dir / (src.name + "/" + c.file);
      std::vector<std::string> args = {"run",    "--src-conn",   "QEL_SRC",      "--src-stream",
                                       c.stream, "--tgt-object", "file://" + out};
      if (!c.options.empty()) args.insert(args.end(), {"--tgt-options", c.options});
      auto r = sling(args, {{"QEL_SRC", src.url}});
      ASSERT_EQ(r.code, 0) << r.all();
      EXPECT_EQ(parsed_rows(r.all()), 2);
      auto db = qel::duck::Database::open(":memory:");
      qel::duck::Connection con(db);
      auto back = con.query("SELECT CAST(id AS VARCHAR), order_name FROM " + c.reader + "('" + out + "') ORDER BY 1");
      ASSERT_EQ(back.rows.size(), 2u);
      EXPECT_EQ(back.rows[1][1], "b");
    }
    // Types survive the trip to Parquet.
    auto db = qel::duck::Database::open(":memory:");
    qel::duck::Connection con(db);
    auto types = con.query("SELECT column_type FROM (DESCRIBE SELECT * FROM read_parquet('" +
                           dir / (src.name + "/q.parquet") + "'))");
    EXPECT_EQ(types.rows[2][0], "DECIMAL(18,3)");
    // No rows: no file, and the run succeeds.
    std::string none = dir / (src.name + "/none.parquet");
    auto r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream", "select * from " + table + " where id < 0",
                    "--tgt-object", "file://" + none},
                   {{"QEL_SRC", src.url}});
    EXPECT_EQ(r.code, 0) << r.all();
    EXPECT_FALSE(qel::paths::exists(none));
    EXPECT_EQ(parsed_rows(r.all()), -1);
  }
}

TEST_F(SlingStandin, WritesFilesUnderAFolderConnectionInTheFormatAsked) {
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01')");
  std::string folder = dir / "lake";
  struct Case {
    std::string object, options, expect_prefix;
  };
  std::vector<Case> cases = {
      {"out/x.csv", "", "Id,OrderName"},
      {folder + "/abs.jsonl", "", "{\"Id\":1"},
      {"forced.parquet", R"({"format": "csv", "delimiter": "|"})", "Id|OrderName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    std::vector<std::string> args = {"run",     "--src-stream", "file://" + seed, "--tgt-conn",
                                     "QEL_TGT", "--tgt-object", c.object};
    if (!c.options.empty()) args.insert(args.end(), {"--tgt-options", c.options});
    auto r = sling(args, {{"QEL_TGT", "file://" + folder}});
    ASSERT_EQ(r.code, 0) << r.all();
    std::string path = c.object[0] == '/' ? c.object : folder + "/" + c.object;
    EXPECT_EQ(qel::testing::read_file(path).rfind(c.expect_prefix, 0), 0u) << qel::testing::read_file(path);
    EXPECT_NE(r.all().find("wrote 1 rows"), std::string::npos);
  }
}

// ---- direct transfers --------------------------------------------------------------------------

TEST_F(SlingStandin, DirectTransferFillsTheIncrementalCondition) {
  std::vector<std::pair<Engine, Engine>> pairs = {{*engine("sqlite"), *engine("duckdb")}};
  if (auto pg = engine("postgres")) pairs.push_back({*pg, *engine("sqlite")});
  for (auto& [src, tgt] : pairs) {
    SCOPED_TRACE(src.name + " -> " + tgt.name);
    src.exec("CREATE TABLE " + src.obj("events") + " (id INTEGER, amount DECIMAL(10,2), updated_at TIMESTAMP)");
    src.exec("INSERT INTO " + src.obj("events") +
             " VALUES (1, 1.10, '2024-01-01 00:00:00'), (2, 2.20, '2024-01-02 00:00:00')");
    std::string sql = "select * from " + src.obj("events") + " where {incremental_where_cond}";
    std::vector<std::string> args = {"run",
                                     "--src-conn",
                                     "QEL_SRC",
                                     "--src-stream",
                                     sql,
                                     "--tgt-conn",
                                     "QEL_TGT",
                                     "--tgt-object",
                                     tgt.obj("events_copy"),
                                     "--mode",
                                     "incremental",
                                     "--tgt-options",
                                     "{\"table_tmp\": \"" + tgt.obj("qel_stg_ev") + "\"}",
                                     "--update-key",
                                     "updated_at"};
    Env env = {{"QEL_SRC", src.url}, {"QEL_TGT", tgt.url}};
    auto r = sling(args, env);
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(parsed_rows(r.all()), 2);
    src.exec("INSERT INTO " + src.obj("events") + " VALUES (3, 3.30, '2024-01-03 00:00:00')");
    r = sling(args, env);
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(parsed_rows(r.all()), 1);
    EXPECT_EQ(tgt.ordered("events_copy", "'-'"), (Rows{{"1", "-", "1.100"}, {"2", "-", "2.200"}, {"3", "-", "3.300"}}));
    EXPECT_EQ(tgt.type_of("events_copy", "amount").find("(10,2)") != std::string::npos, true);
    EXPECT_FALSE(tgt.has_table("qel_stg_ev"));
  }
}

}  // namespace
