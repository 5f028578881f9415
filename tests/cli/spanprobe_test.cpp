/*
 * Runs spanprobe against a temporary project and checks three things together: the printed lines,
 * the result records and the passed, warned and failed counts. A fixture writes the profiles and a
 * small SQLite database, and hand-built manifests stand for compiled dbt output. Lines reach the
 * checks through a printer callback and are stripped of their clock values before they are
 * compared. Some tests query real databases, while others swap the live query for a lambda to
 * force an error or a fixed set of rows.
 */
#include "qel/cli/spanprobe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/utils/live.hpp"
#include "support/testing.hpp"

namespace sp = qel::cli::spanprobe;
using qel::Value;
using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;

namespace {

Value J(const std::string& s) { return Value::parse(s); }

// A project whose default target is a DuckDB file and whose "ops" output is a SQLite file holding
// the source table main.accounts (two negative amounts).
struct Project : qel::testing::ShopProject {
  std::string profiles = tmp / "profiles";
  std::vector<std::string> lines;
  // The callback captures `this`, so a copied or moved Project would still append to the first
  // one's `lines`. Lines pile up across runs, which is why tests that run twice clear them in
  // between.
  sp::Printer printer = [this](const std::string& l) { lines.push_back(l); };

  Project() {
    project().profiles_in(profiles).profile({{"dev", duckdb_output()}, {"ops", sqlite_output()}});
    qel::testing::SqliteFile(dir + "/ops.db")
        .exec(
            "create table accounts(id integer, amount real);"
            "insert into accounts values (1, 10.5), (2, -3), (3, -4), (4, 7);");
  }

  // A test node reading the SQLite source; `sql` uses the source's relation_name.
  static Value test_node(const std::string& name, const std::string& sql, const std::string& severity = "ERROR") {
    // The dependency on the crm source is what ties the test's SQL to the "ops" connection. A test
    // that reads from elsewhere has to replace depends_on.
    Value n = J(
        R"({"resource_type": "test", "package_name": "shop", "config": {}, "depends_on": {"nodes": ["source.shop.crm.accounts"]}})");
    n["name"] = name;
    n["unique_id"] = "test.shop." + name;
    n["config"]["severity"] = severity;
    n["compiled_code"] = sql;
    return n;
  }
  static Value manifest(const std::vector<Value>& tests) {
    // The relation_name "shop"."crm"."accounts" differs from the real table, main.accounts, so a
    // query written with it works only if the name is mapped through the source's schema,
    // identifier and connection. The "orders" model is there so that a name can exist in the
    // manifest without being a test.
    Value m = J(R"({"nodes": {"model.shop.orders": {"name": "orders", "resource_type": "model"}},
                   "sources": {"source.shop.crm.accounts": {"name": "accounts", "source_name": "crm",
                      "schema": "main", "identifier": "accounts", "relation_name": "\"shop\".\"crm\".\"accounts\"",
                      "meta": {"connection": "ops"}}}})");
    // Nodes are keyed by unique_id, so two tests of the same name would leave just the later one.
    for (const auto& t : tests) m["nodes"][t["unique_id"].get<std::string>()] = t;
    return m;
  }
  sp::SpanprobeOutcome run(const Value& m, const std::vector<std::string>& names) {
    return sp::run_spanprobe(dir, profiles, m, names, "shop", "dev", "", 4, printer);
  }
};

// Lines without their stamp and with the time inside the bracket fixed.
std::vector<std::string> plain(const std::vector<std::string>& lines) {
  // Example: "12:00:01  1 of 1 PASS t [FEDERATED PASS in 0.03s]" becomes "1 of 1 PASS t [FEDERATED
  // PASS in Ts]". The time pattern is anchored to the end of the line, so similar text inside an
  // error message stays, and a line without a closing time loses just its stamp.
  static const qel::Regex stamp(R"(^\d\d:\d\d:\d\d  )");
  static const qel::Regex secs(R"( in \d+\.\d\ds\]$)");
  std::vector<std::string> out;
  for (const auto& l : lines) {
    EXPECT_TRUE(stamp.search(l).has_value()) << l;
    out.push_back(secs.sub(" in Ts]", stamp.sub("", l)));
  }
  return out;
}

// Replaces the live query for one scope. The destructor installs an empty function, not the
// previous one, so swaps must not be nested.
struct LiveSwap {
  explicit LiveSwap(sp::detail::LiveQuery q) { sp::detail::set_live_query(std::move(q)); }
  ~LiveSwap() { sp::detail::set_live_query({}); }
};

}  // namespace

// The names b, a, b, orders are run in sorted order, and the repeated b is kept: it gets its own
// number, line and record and counts twice, giving 3 passed. "orders" is a model, so it is
// reported as not in the manifest and counts as failed.
TEST(Spanprobe, PlanOrderNotFoundAndCompiledSql) {
  Project p;
  const std::string sql = "select * from \"shop\".\"crm\".\"accounts\" where amount < -100";
  Value m = Project::manifest({Project::test_node("a", sql), Project::test_node("b", sql)});
  auto out = p.run(m, {"b", "a", "b", "orders"});
  EXPECT_EQ(plain(p.lines), (std::vector<std::string>{
                                "1 of 4 PASS a [FEDERATED PASS in Ts]", "2 of 4 PASS b [FEDERATED PASS in Ts]",
                                "3 of 4 PASS b [FEDERATED PASS in Ts]", "4 of 4 ERROR orders — not in the manifest"}));
  EXPECT_EQ(out.passed, 3);
  EXPECT_EQ(out.failed, 1);
  ASSERT_EQ(out.results.size(), 4u);
  // Comparing the dumped text also fixes the order of the keys. The measured time is spliced in
  // because it differs from run to run.
  EXPECT_EQ(out.results[0].dump(), R"({"unique_id":"test.shop.a","status":"pass","execution_time":)" +
                                       out.results[0]["execution_time"].dump() +
                                       R"(,"message":"got 0 results","failures":0})");
  EXPECT_EQ(out.results[3], J(R"({"unique_id": "test..orders", "status": "error", "execution_time": 0.0,
                                  "message": "test node not found in the manifest"})"));

  // An empty list of names means no tests at all, not all the tests of the manifest.
  p.lines.clear();
  EXPECT_TRUE(p.run(m, {}).results.empty());
  EXPECT_TRUE(p.lines.empty());
}

TEST(Spanprobe, CompiledSqlCandidates) {
  TempDir tmp;
  // An empty compiled_code does not end the search; compiled_sql is tried next.
  EXPECT_EQ(sp::detail::compiled_sql(tmp.path(), J(R"({"compiled_code": "", "compiled_sql": "select 2"})")),
            "select 2");
  write_file(tmp / "target/compiled/shop/tests/big.sql", "select 3");
  const Value node = J(R"({"compiled_path": "target/missing.sql", "package_name": "shop",
                           "original_file_path": "tests/big.sql"})");
  // compiled_path names a file that does not exist, so the text comes from target/compiled, then
  // the package name, then original_file_path.
  EXPECT_EQ(sp::detail::compiled_sql(tmp.path(), node), "select 3");
  // An empty first candidate answers empty text, without trying the second.
  write_file(tmp / "target/empty.sql", "");
  Value empty_first = node;
  empty_first["compiled_path"] = "target/empty.sql";
  EXPECT_EQ(sp::detail::compiled_sql(tmp.path(), empty_first), "");
  // A path leaving the project is never read.
  write_file(tmp / "outside.sql", "select 4");
  // The project root here is tmp/target, so the path leads to the file just written. The empty
  // answer therefore comes from the refusal and not from a missing file.
  EXPECT_EQ(sp::detail::compiled_sql(tmp / "target", J(R"({"compiled_path": "../outside.sql"})")), "");

  Project p;
  Value no_sql = Project::test_node("t", "");
  auto out = p.run(Project::manifest({no_sql}), {"t"});
  EXPECT_EQ(plain(p.lines), std::vector<std::string>{"1 of 1 ERROR t [FEDERATED ERROR — no compiled SQL — run "
                                                     "`qel compile` (or let the calling phase compile) first in Ts]"});
  EXPECT_EQ(out.failed, 1);
}

// Of the amounts 10.5, -3, -4 and 7, two are below zero (FAIL 2), one equals -3 (WARN 1, by its
// severity) and none is below -100 (PASS). The records follow the sorted names: missing,
// negatives, none_negative_big, one_warn.
TEST(Spanprobe, OutcomesOnRealRows) {
  Project p;
  const std::string rel = "\"shop\".\"crm\".\"accounts\"";
  Value m = Project::manifest({
      Project::test_node("none_negative_big", "select * from " + rel + " where amount < -100"),
      Project::test_node("one_warn", "select * from " + rel + " where amount = -3", "WARN"),
      Project::test_node("negatives", "select * from " + rel + " where amount < 0"),
      Project::test_node("missing", "select * from \"main\".\"no_such_table\""),
  });
  // The missing table is read on the default target (it is not a dependency's name), whose
  // database exists: the engine itself says the table is not there.
  m["nodes"]["test.shop.missing"]["depends_on"]["nodes"] = Value::array();
  { qel::duck::Connection created(qel::duck::Database::open(p.dir + "/shop.duckdb")); }
  auto out = p.run(m, {"negatives", "one_warn", "none_negative_big", "missing"});
  auto lines = plain(p.lines);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "2 of 4 FAIL negatives [FEDERATED FAIL 2 in Ts]");
  EXPECT_EQ(lines[2], "3 of 4 PASS none_negative_big [FEDERATED PASS in Ts]");
  EXPECT_EQ(lines[3], "4 of 4 WARN one_warn [FEDERATED WARN 1 in Ts]");
  EXPECT_THAT(lines[0], HasSubstr("1 of 4 ERROR missing [FEDERATED ERROR — "));
  EXPECT_THAT(lines[0], HasSubstr("no_such_table"));  // the engine's own words
  // A query that breaks has no rows to count, so its failures are 0, yet it still adds to
  // `failed`: 2 is this error plus "negatives".
  EXPECT_EQ(out.results[0]["failures"], 0);
  EXPECT_EQ(out.results[1]["message"], "got 2 results");
  EXPECT_EQ(out.results[3]["message"], "got 1 result");
  EXPECT_EQ(out.results[3]["failures"], 1);
  EXPECT_EQ(out.passed, 1);
  EXPECT_EQ(out.warned, 1);
  EXPECT_EQ(out.failed, 2);
}

TEST(Spanprobe, OtherErrorsAreCutAndTimesKeptWhole) {
  Project p;
  Value m = Project::manifest({Project::test_node("t", "select 1")});
  {
    // A live-query failure is the user's reason: whole in the line, 500 characters in the record.
    LiveSwap swap([](auto&&...) -> qel::federation::haulwright::QueryRows {
      throw qel::utils::live::LiveQueryError(std::string(1000, 'q'));
    });
    auto out = p.run(m, {"t"});
    EXPECT_EQ(plain(p.lines)[0], "1 of 1 ERROR t [FEDERATED ERROR — " + std::string(1000, 'q') + " in Ts]");
    EXPECT_EQ(out.results[0]["message"], std::string(500, 'q'));
  }
  p.lines.clear();
  {
    // Any other exception is cut to 300 characters in both the line and the record.
    LiveSwap swap(
        [](auto&&...) -> qel::federation::haulwright::QueryRows { throw std::runtime_error(std::string(1000, 'e')); });
    auto out = p.run(m, {"t"});
    EXPECT_EQ(plain(p.lines)[0], "1 of 1 ERROR t [FEDERATED ERROR — " + std::string(300, 'e') + " in Ts]");
    EXPECT_EQ(out.results[0]["message"], std::string(300, 'e'));
  }
  p.lines.clear();
  {
    // federation_direct false on the test asks the lane to compute; more rows than asked report
    // what came back.
    Value m2 = m;
    m2["nodes"]["test.shop.t"]["config"]["federation_direct"] = false;
    // Declared before the swap, since the lambda writes to it by reference and must be gone first.
    bool forced = false;
    LiveSwap swap([&](const auto&, const auto&, const auto&, bool force) {
      forced = force;
      return qel::federation::haulwright::QueryRows{{"a"}, std::vector<std::vector<Value>>(3, {Value(1)})};
    });
    auto out = p.run(m2, {"t"});
    EXPECT_TRUE(forced);
    EXPECT_EQ(out.results[0]["failures"], 3);
    EXPECT_THAT(p.lines[0], ::testing::EndsWith("s]"));
    EXPECT_LT(out.results[0]["execution_time"].get<double>(), 5.0);
  }
}

// The profiles directory does not exist, so no test can be run. Names then keep the caller's order
// b, a, b, without sorting or "1 of 3" numbering, and each one counts as failed. Even "a", which
// is in the manifest, gets an id with an empty package part.
TEST(Spanprobe, LaneUnavailableReportsEveryNameInOrder) {
  Project p;
  Value m = Project::manifest({Project::test_node("a", "select 1")});
  auto out = sp::run_spanprobe(p.dir, p.tmp / "nowhere", m, {"b", "a", "b"}, "shop", "dev", "", 4, p.printer);
  EXPECT_EQ(out.passed, 0);
  EXPECT_EQ(out.warned, 0);
  EXPECT_EQ(out.failed, 3);
  auto lines = plain(p.lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("ERROR test..b — federated test lane unavailable: profiles.yml not found at ", 0), 0u)
      << lines[0];
  EXPECT_THAT(lines[0], HasSubstr("or set DBT_PROFILES_DIR."));
  EXPECT_EQ(out.results[1]["unique_id"], "test..a");
}

TEST(Spanprobe, ComputeLaneReadsParquetExtractionsAndPostgres) {
  Project p;
  qel::testing::EnvGuard env;
  env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
  env.set("SLING_HOME_DIR", p.tmp / "sling-home");
  const std::string rel = "\"shop\".\"crm\".\"accounts\"";
  // The project asks for the compute path: the SQLite source is extracted to Parquet and the
  // test's SQL runs in DuckDB over the file.
  write_file(p.dir + "/qel_project.yml", "federation_direct: false\n");
  Value m = Project::manifest({Project::test_node("negatives", "select * from " + rel + " where amount < 0")});
  auto out = p.run(m, {"negatives"});
  EXPECT_EQ(plain(p.lines), std::vector<std::string>{"1 of 1 FAIL negatives [FEDERATED FAIL 2 in Ts]"});
  EXPECT_EQ(out.failed, 1);
  // Nothing of the extraction is left behind.
  std::vector<std::string> left;
  // directory_iterator throws on a missing directory, and a missing one also means nothing was
  // left.
  if (qel::paths::is_dir(p.dir + "/.qel/tmp"))
    for (const auto& e : std::filesystem::directory_iterator(p.dir + "/.qel/tmp")) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::Not(::testing::Contains(::testing::StartsWith("live-"))));

  // The skip returns from the test here, after the SQLite checks above have already run.
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  // The schema is dropped first because a run that stopped early may have left it behind.
  qel::testing::psql(
      "drop schema if exists spanprobe cascade; create schema spanprobe;"
      "create table spanprobe.payments(id int, amount numeric); insert into spanprobe.payments values (1, -1), (2, "
      "5);");
  // The appended text relies on its indentation to place "pg" beside the outputs already in the
  // file, so those outputs must be the last block there.
  write_file(p.profiles + "/profiles.yml", qel::testing::read_file(p.profiles + "/profiles.yml") + "    pg:\n" +
                                               qel::testing::postgres_output_yaml(6, "spanprobe"));
  Value pay = J(R"({"name": "payments", "schema": "spanprobe", "identifier": "payments",
                    "relation_name": "\"shop\".\"pay\".\"payments\"", "meta": {"connection": "pg"}})");
  m["sources"]["source.shop.pay.payments"] = pay;
  Value t = Project::test_node("negative_payments", "select * from \"shop\".\"pay\".\"payments\" where amount < 0");
  // Replaces the crm dependency, so that the relation name is looked up on the payments source and
  // its "pg" connection.
  t["depends_on"]["nodes"] = J(R"(["source.shop.pay.payments"])");
  m["nodes"]["test.shop.negative_payments"] = t;
  // Pushed down to PostgreSQL through the transfer tool, and computed locally: the same answer.
  for (const char* direct : {"true", "false"}) {
    // Overwrites the project file from the first half of the test. Of the payments -1 and 5 one is
    // negative, so both settings must report FAIL 1.
    write_file(p.dir + "/qel_project.yml", std::string("federation_direct: ") + direct + "\n");
    p.lines.clear();
    auto pg_out = p.run(m, {"negative_payments"});
    EXPECT_EQ(plain(p.lines), std::vector<std::string>{"1 of 1 FAIL negative_payments [FEDERATED FAIL 1 in Ts]"})
        << direct;
  }
  qel::testing::psql("drop schema spanprobe cascade;");
}
