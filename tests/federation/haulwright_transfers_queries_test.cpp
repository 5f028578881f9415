// Discovery of streams and columns, and queries through the transfer tool.
#include "haulwright_transfers_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Discovery

TEST_F(TransfersTest, DiscoversStreamsAndColumns) {
  write_file(dir / "files/raw/a.csv", "id,name\n1,x\n");
  write_file(dir / "files/b.parquet.csv", "k\n1\n");
  Haulwright h;
  const auto streams = h.discover_streams("file://" + dir / "files");
  ASSERT_TRUE(streams.ok) << streams.reason;
  // ElementsAre also fixes the order, and the entry under `raw` shows that the search goes down
  // into subfolders.
  EXPECT_THAT(streams.items, ElementsAre("file://" + dir / "files/b.parquet.csv", "file://" + dir / "files/raw/a.csv"));

  const std::string duck = dir / "db.duckdb";
  duck_exec(duck,
            "CREATE SCHEMA sales; CREATE TABLE sales.orders (order_id INTEGER, total DECIMAL(18,2), note VARCHAR)");
  const auto facts = h.discover_column_facts("duckdb:///" + duck, "sales", "orders");
  ASSERT_TRUE(facts.ok) << facts.reason;
  // Columns come in the table's own order, and the type keeps its precision and scale.
  EXPECT_THAT(facts.items, ElementsAre(hw::ColumnFact{"order_id", "INTEGER"}, hw::ColumnFact{"total", "DECIMAL(18,2)"},
                                       hw::ColumnFact{"note", "VARCHAR"}));
  // Without a schema only success is checked here, not which columns come back.
  const auto names = h.discover_columns("duckdb:///" + duck, std::nullopt, "orders");
  EXPECT_TRUE(names.ok);
  // A table that does not exist is an empty success with no reason, so callers must look at
  // `items` as well as `ok` to notice it.
  const auto absent = h.discover_columns("duckdb:///" + duck, "sales", "nothing_here");
  EXPECT_TRUE(absent.ok);
  EXPECT_TRUE(absent.items.empty());
  EXPECT_EQ(absent.reason, "");

  // Tables as the tool prints them, colour codes included, and lines that are not rows.
  script(
      {"@discover exit 0 | # | NAME | TYPE |\\n| 1 | s3://bucket/raw/a.csv | file |\\n| 2 |  |\\n| 3 |\\n"
       "| 4a | x | file |\\n| 5 | s3://bucket/b.csv | file |",
       "@discover exit 0 \\e[1\\;36m| DB | PUBLIC | ORDERS | 3 | order_id | NUMBER(38,0) |\\e[0m\\n"
       "| DATABASE | SCHEMA | TABLE | ID | COLUMN | NATIVE TYPE |\\n| DB | PUBLIC | ORDERS | 12a | x | TEXT |",
       "@discover fail 1 could not list | 1 | s3://bucket/x | file |"});
  // Rows 1 and 5 survive. The heading and `4a` have no whole number in the first cell, row 2 has
  // an empty name, and row 3 ends before its name.
  EXPECT_THAT(h.discover_streams("s3://bucket").items, ElementsAre("s3://bucket/raw/a.csv", "s3://bucket/b.csv"));
  // The fourth cell must be a number here, which drops the heading (`ID`) and the `12a` line. The
  // colour codes around the good row do not end up in its values.
  EXPECT_THAT(h.discover_column_facts("x://", "PUBLIC", "ORDERS").items,
              ElementsAre(hw::ColumnFact{"order_id", "NUMBER(38,0)"}));
  // The error text holds something shaped like a table row. After a failed run it must stay part
  // of the reason and not become an item.
  const auto failed = h.discover_streams("s3://bucket");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.items.empty());
  EXPECT_EQ(failed.reason, "[rc=1] fatal: could not list | 1 | s3://bucket/x | file |");
}

// ---------------------------------------------------------------------------------------------
// Queries

TEST_F(TransfersTest, QueryRowsGivesTypedRowsAndRemovesItsFile) {
  const std::string lite = R"({"type": "sqlite", "instance": ")" + dir / "q.db" + R"("})";
  Haulwright h;
  ASSERT_TRUE(h.exec_on_target(lite, "CREATE TABLE t (a INTEGER, b TEXT, c REAL)").ok);
  ASSERT_TRUE(h.exec_on_target(lite, "INSERT INTO t VALUES (1, 'x', 1.5), (2, 'y', NULL)").ok);
  const std::string api = dir / ".qel/tmp/api";

  // The ORDER BY matters, since the rows are compared by position below.
  auto rows = h.query_rows(lite, "SELECT a, b, c FROM t ORDER BY a", dir.path());
  EXPECT_THAT(rows.columns, ElementsAre("a", "b", "c"));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0], (std::vector<Value>{1, "x", 1.5}));
  EXPECT_EQ(rows.rows[1], (std::vector<Value>{2, "y", nullptr}));
  // Equality of values may also hold between 1 and 1.0, so the integer kind is checked by itself.
  EXPECT_TRUE(rows.rows[0][0].is_number_integer());
  // The folder stays, with access for its owner only, while the query's own file is gone.
  EXPECT_TRUE(fs::is_empty(api));
  EXPECT_EQ(mode_of(api), "700");

  // With no rows the column names are empty too, although the statement names `a`; an empty result
  // cannot tell a caller its columns.
  rows = h.query_rows(lite, "SELECT a FROM t WHERE a > 5", dir.path());
  EXPECT_TRUE(rows.columns.empty());
  EXPECT_TRUE(rows.rows.empty());

  try {
    h.query_rows(lite, "SELECT nope FROM t", dir.path());
    // ADD_FAILURE records the missing exception without throwing, so the handler below does not
    // swallow it.
    ADD_FAILURE() << "a failed query must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("[rc=1] fatal: "));
    EXPECT_THAT(e.what(), HasSubstr("nope"));
  }
  // The file must also be gone when the query throws.
  EXPECT_TRUE(fs::is_empty(api));

  // An old file at the destination is removed before the tool runs: after a run that writes
  // nothing, no file is there.
  const std::string dest = dir / "q/out.jsonl";
  write_file(dest, "{\"a\": 1}\n");
  script({"@run exit 0 wrote 3 rows"});
  // Success follows the tool's exit code alone: the text is `ok` even though no file was written.
  EXPECT_EQ(h.query_to_jsonl(lite, "SELECT 1", dest).text, "ok");
  EXPECT_FALSE(qel::paths::exists(dest));
  script({"@run fail 1 boom"});
  // The same holds for a failing run: the stale content must go, or a caller could take it for the
  // new answer.
  write_file(dest, "stale");
  const auto failed = h.query_to_jsonl(lite, "SELECT 1", dest);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "[rc=1] fatal: boom");
  EXPECT_FALSE(qel::paths::exists(dest));

  // Ends the scripted answers, so the next query has to write real rows.
  env.unset("QEL_SLING_STANDIN_SCRIPT");
  ASSERT_TRUE(h.query_to_jsonl(lite, "SELECT a, b FROM t ORDER BY a", dest).ok);
  EXPECT_EQ(mode_of(dest), "600");
  // One compact object per line, with its keys in the order of the SELECT list.
  EXPECT_EQ(read_file(dest), "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n");
}

TEST(QueryDialects, EngineNamesGiveTheirDialectAndStatementsPassThrough) {
  namespace dialects = qel::federation::dialects;
  struct Case {
    const char* engine;
    const char* dialect;
  };
  // Names match whatever their case, related engines share a dialect, and an empty or unknown name
  // gives an empty dialect instead of an error.
  for (const Case& c : {Case{"sqlserver", "tsql"}, Case{"fabric", "tsql"}, Case{"oracle", "oracle"},
                        Case{"postgresql", "postgres"}, Case{"Snowflake", "snowflake"}, Case{"mariadb", "mysql"},
                        Case{"motherduck", "duckdb"}, Case{"", ""}, Case{"nosuch", ""}}) {
    EXPECT_EQ(dialects::dialect_for(c.engine), c.dialect) << c.engine;
  }
  // The unnamed `count(*)` comes back without an alias, even for tsql.
  EXPECT_EQ(dialects::alias_anonymous_projections("SELECT count(*) FROM t", "tsql"), "SELECT count(*) FROM t");
}

TEST_F(TransfersTest, QueryRowsOnPostgres) {
  const std::string url = pg_url();
  if (url.empty()) GTEST_SKIP() << "PGHOST is not set";
  // Column `three` holds nothing but a null, and must still appear among the columns.
  const auto rows = Haulwright().query_rows(url, "SELECT 1 AS one, 'two' AS two, NULL::int AS three", dir.path());
  EXPECT_THAT(rows.columns, ElementsAre("one", "two", "three"));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], (std::vector<Value>{1, "two", nullptr}));
}
