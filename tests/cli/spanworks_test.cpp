// The shared half of the federated verbs: argument scanning, dbt runs (script programs as dbt),
// project lookups, node homes, the query lane on real DuckDB, SQLite and PostgreSQL, previews and
// the compile variables.
#include "qel/cli/spanworks.hpp"
#include "qel/cli/spanworks_detail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <limits>

#include "qel/cli/main.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/pondstash.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace sw = qel::cli::spanworks;
namespace swd = qel::cli::spanworks::detail;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using O = std::optional<std::string>;

namespace {

// A dbt program made of a shell script: it appends its arguments (each followed by "|") as one
// line to <dir>/calls, then runs `body`.
std::string script_dbt(const TempDir& dir, const std::string& body) {
  const std::string path = dir / "fake-dbt";
  write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> '" + (dir / "calls") + "'\necho >> '" +
                       (dir / "calls") + "'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string calls(const TempDir& dir) {
  auto text = qel::files::try_read_text(dir / "calls");
  return text ? *text : "";
}

// A project with a DuckDB default target "dev", a SQLite output "side", an s3 output "lake", an
// sftp output "box" and a postgres output "pg" (from PG* when set).
void write_project(const TempDir& dir) {
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\n");
  const std::string pg = qel::testing::have_postgres() ? "    pg:\n" + qel::testing::postgres_output_yaml(6) : "";
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n"
             "    dev:\n      type: duckdb\n      path: " +
                 (dir / "dev.duckdb") +
                 "\n"
                 "    side:\n      type: sqlite\n      database: " +
                 (dir / "side.db") +
                 "\n"
                 "    lake:\n      type: S3\n      bucket: b\n      region: us-east-1\n"
                 "    box:\n      type: sftp\n      host: h\n      user: u\n" +
                 pg);
}

void duck_exec(const std::string& path, const std::string& sql) {
  auto db = qel::duck::Database::open(path);
  qel::duck::Connection c(db);
  c.query(sql);
}

class SpanworksTest : public ::testing::Test {
 protected:
  void SetUp() override { qel::cli::main::verbs(); }  // binds the dispatcher's entries
  EnvGuard env;
};

}  // namespace

// ---- argument scanning ----

TEST(Scanners, Flag) {
  const std::vector<std::string> target = {"--target"};
  const std::vector<std::string> both = {"--target", "-t"};
  struct Case {
    Args args;
    std::vector<std::string> names;
    O want;
  };
  const std::vector<Case> cases = {
      {{"--target"}, target, std::nullopt},
      {{"--target", "--vars", "x"}, target, "--vars"},
      {{"-t", "dev", "--target=prod"}, both, "dev"},
      {{"--target=prod", "-t", "dev"}, both, "prod"},
      {{"-t=x"}, both, "x"},
      {{"-tx"}, both, std::nullopt},
      {{"--target="}, target, ""},
      {{"--target=a=b"}, target, "a=b"},
      {{"--targets", "x"}, target, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sw::_flag(c.args, c.names), c.want) << testing::PrintToString(c.args);
}

TEST(Scanners, FlagValuesWithoutAndCommon) {
  const std::vector<std::string> sel = {"--select"};
  EXPECT_EQ(sw::_flag_values({"--select", "a", "b", "--full-refresh", "--select", "c"}, sel), (Args{"a", "b", "c"}));
  EXPECT_EQ(sw::_flag_values({"--select", "a", "--select=b  c"}, sel), (Args{"a", "b", "c"}));
  EXPECT_TRUE(sw::_flag_values({"--select", "-x"}, sel).empty());
  EXPECT_TRUE(sw::_flag_values({"--select="}, sel).empty());
  EXPECT_EQ(sw::_flag_values({"-s", "a", "--models", "b", "-m=c"}, sw::_SELECT_FLAGS), (Args{"a", "b", "c"}));

  EXPECT_EQ(sw::_without({"run", "--select", "a", "b", "--full-refresh"}, sel), (Args{"run", "--full-refresh"}));
  EXPECT_EQ(sw::_without({"--select=a", "b"}, sel), (Args{"b"}));
  EXPECT_EQ(sw::_without({"--vars", "{x: 1}", "--debug"}, {"--vars"}, false), (Args{"--debug"}));
  EXPECT_EQ(sw::_without({"--vars", "--debug"}, {"--vars"}, false), (Args{}));
  EXPECT_EQ(sw::_without({"--vars", "a", "--x", "--vars=b"}, {"--vars"}, false), (Args{"--x"}));

  EXPECT_EQ(sw::_project_dir({}), ".");
  EXPECT_EQ(sw::_project_dir({"--project-dir="}), ".");
  EXPECT_EQ(sw::_profiles_dir({}), std::nullopt);
  EXPECT_EQ(sw::_profiles_dir({"--profiles-dir="}), "");
  EXPECT_EQ(swd::_common({"-t", "prod", "--project-dir=p", "--select", "a"}),
            (Args{"--project-dir", "p", "--target", "prod"}));
  EXPECT_EQ(swd::_common({"--vars="}), (Args{"--vars", ""}));
  EXPECT_EQ(swd::_common({"--vars", "a", "--profiles-dir", "d", "--vars", "b"}),
            (Args{"--profiles-dir", "d", "--vars", "a"}));

  // Every flag that chooses nodes or the project, in the order typed and in long form; the rest
  // (and the values of the rest) stay out.
  EXPECT_EQ(sw::_selection_args({"--selector",
                                 "nightly",
                                 "--threads",
                                 "4",
                                 "-s",
                                 "a",
                                 "b",
                                 "--full-refresh",
                                 "--indirect-selection=cautious",
                                 "--state",
                                 "prod/",
                                 "--defer",
                                 "--favor-state",
                                 "--resource-type",
                                 "test",
                                 "unit_test",
                                 "-t",
                                 "prod",
                                 "--vars",
                                 "{x: 1}",
                                 "--exclude-resource-types=unit_test",
                                 "--no-defer",
                                 "-m",
                                 "c",
                                 "--exclude",
                                 "d"}),
            (Args{"--selector",
                  "nightly",
                  "--select",
                  "a",
                  "b",
                  "--indirect-selection",
                  "cautious",
                  "--state",
                  "prod/",
                  "--defer",
                  "--favor-state",
                  "--resource-type",
                  "test",
                  "unit_test",
                  "--target",
                  "prod",
                  "--vars",
                  "{x: 1}",
                  "--exclude-resource-type",
                  "unit_test",
                  "--no-defer",
                  "--select",
                  "c",
                  "--exclude",
                  "d"}));
  EXPECT_EQ(sw::_selection_args({"test", "--fail-fast", "--defer-state=s", "--project-dir", "p"}),
            (Args{"--defer-state", "s", "--project-dir", "p"}));
}

// ---- running dbt ----

TEST_F(SpanworksTest, DbtCaptureStatusOutputAndLineEnds) {
  TempDir dir;
  env.set("QEL_DBT", script_dbt(dir, "exit 2"));
  EXPECT_EQ(sw::_dbt_capture({"ls"}), (std::pair<int, std::string>{2, ""}));

  env.set("QEL_DBT", script_dbt(dir, "printf 'a\\r\\nb\\r\\n'; printf 'err\\n' >&2"));
  EXPECT_EQ(sw::_dbt_capture({"ls"}), (std::pair<int, std::string>{0, "a\nb\n"}));

  // A megabyte on standard error while standard output is read does not block the child.
  env.set("QEL_DBT", script_dbt(dir, "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo done"));
  EXPECT_EQ(sw::_dbt_capture({"ls"}), (std::pair<int, std::string>{0, "done\n"}));

  // Arguments reach dbt as items, never through a shell.
  EXPECT_THAT(calls(dir), HasSubstr("ls|\n"));
  sw::_dbt_capture({"compile", "--inline", "select '$(touch x)' ; echo hi"});
  EXPECT_THAT(calls(dir), HasSubstr("compile|--inline|select '$(touch x)' ; echo hi|"));
}

TEST_F(SpanworksTest, ManifestParsesOnceOnlyWhenAskedAndMissing) {
  TempDir dir;
  const std::string manifest = dir / "target/manifest.json";
  env.set("QEL_DBT",
          script_dbt(dir, "mkdir -p '" + (dir / "target") + "'; echo '{\"nodes\": {}}' > '" + manifest + "'"));
  const Args args = {"--select", "a", "-t", "prod", "--project-dir", dir.path()};

  EXPECT_EQ(sw::_manifest(dir.path(), args, false), std::nullopt);
  EXPECT_EQ(calls(dir), "");

  auto got = sw::_manifest(dir.path(), args, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Value{{"nodes", Value::object()}}));
  EXPECT_EQ(calls(dir), "parse|--project-dir|" + dir.path() + "|--target|prod|\n");

  EXPECT_TRUE(sw::_manifest(dir.path(), args, true));
  EXPECT_EQ(calls(dir), "parse|--project-dir|" + dir.path() + "|--target|prod|\n");  // still once

  write_file(manifest, "{not json");
  EXPECT_EQ(sw::_manifest(dir.path(), args, true), std::nullopt);
  write_file(manifest, "[1, 2]");
  EXPECT_EQ(sw::_manifest(dir.path(), args, false), std::nullopt);
}

TEST_F(SpanworksTest, ManifestAbsentWhenTheParseLeavesNone) {
  TempDir dir;
  env.set("QEL_DBT", script_dbt(dir, "exit 1"));
  EXPECT_EQ(sw::_manifest(dir.path(), {"--project-dir", dir.path()}, true), std::nullopt);
  EXPECT_EQ(calls(dir), "parse|--project-dir|" + dir.path() + "|\n");
}

// ---- project lookups ----

TEST_F(SpanworksTest, ProfileNameAndDefaultTarget) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  EXPECT_EQ(sw::_profile_name(dir.path()), "");
  write_file(dir / "dbt_project.yml", "name: x\n");
  EXPECT_EQ(sw::_profile_name(dir.path()), "");
  write_project(dir);
  EXPECT_EQ(sw::_profile_name(dir.path()), "shop");

  EXPECT_EQ(sw::_default_target(dir.path(), std::nullopt, std::nullopt), "dev");
  EXPECT_EQ(sw::_default_target(dir.path(), std::nullopt, ""), "dev");
  EXPECT_EQ(sw::_default_target(dir.path(), std::nullopt, "nowhere"), "nowhere");
  EXPECT_EQ(sw::_default_target(dir.path(), "", std::nullopt), "dev");

  TempDir other;
  write_file(other / "profiles.yml", "shop:\n  target: 5\n");
  EXPECT_EQ(sw::_default_target(dir.path(), other.path(), std::nullopt), std::nullopt);
  write_file(other / "profiles.yml", "elsewhere:\n  target: dev\n");
  EXPECT_EQ(sw::_default_target(dir.path(), other.path(), std::nullopt), std::nullopt);
  write_file(other / "profiles.yml", "shop: [unclosed\n");
  EXPECT_EQ(sw::_default_target(dir.path(), other.path(), std::nullopt), std::nullopt);
  write_file(other / "profiles.yml", "shop:\n  outputs: {}\n");
  EXPECT_EQ(sw::_default_target(dir.path(), other.path(), std::nullopt), std::nullopt);
}

// ---- node homes ----

TEST(NodeHomes, SourceConnectionPrecedence) {
  struct Case {
    Value node;
    O want;
  };
  const std::vector<Case> cases = {
      {{{"meta", {{"connection", ""}}}, {"origintag", {{"connection", "pg"}}}}, "pg"},
      {{{"meta", {{"qel_connection", "a"}}}, {"origintag", {{"connection", "b"}}}}, "b"},
      {{{"meta", {{"connection", "t"}}}, {"origintag", {{"connection", "b"}}}}, "t"},
      {{{"origintag", {{"qel_connection", ""}}}}, ""},
      {{{"source_meta", {{"connection", "sm"}}}}, "sm"},
      {{{"meta", {{"qel_connection", "old"}}}, {"source_meta", {{"qel_connection", "older"}}}}, "old"},
      {{{"meta", Value::object()}}, std::nullopt},
      {{{"meta", {{"connection", nullptr}}}}, std::nullopt},
      {Value::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sw::_source_connection(c.node), c.want) << c.node.dump();
  EXPECT_THROW(sw::_source_connection({{"meta", {{"connection", 5}}}}), qel::Error);
}

TEST(NodeHomes, LandingTakesTheLastMatchAndToleratesABrokenLedger) {
  TempDir dir;
  namespace ml = qel::utils::materialization_ledger;
  EXPECT_EQ(sw::_landing(dir.path(), "orders"), std::nullopt);
  ml::record(dir.path(), {"orders", "", "a", "duckdb", "main", "main.orders", "table", "federation", 3});
  ml::record(dir.path(), {"other", "orders", "b", "sqlite", "main", "main.o2", "table", "federation", 3});
  ml::record(dir.path(), {"zzz", "", "c", "sqlite", "main", "main.zzz", "table", "federation", 3});
  auto got = sw::_landing(dir.path(), "orders");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["connection"], "b");
  EXPECT_EQ(sw::_landing(dir.path(), "Orders"), std::nullopt);
  write_file(ml::ledger_path(dir.path()), "{broken");
  EXPECT_EQ(sw::_landing(dir.path(), "orders"), std::nullopt);
}

// ---- the query lane ----

TEST_F(SpanworksTest, QueryOnDuckDbAndSqliteFiles) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  duck_exec(dir / "dev.duckdb",
            "CREATE TABLE orders(z INTEGER, a VARCHAR); INSERT INTO orders VALUES (1, 'x'), (2, 'é')");
  qel::federation::haulwright::Haulwright::query_file_db_native(
      "{\"type\": \"sqlite\", \"database\": \"" + (dir / "side.db") + "\"}", "SELECT 1");
  {
    auto c = qel::federation::haulwright::FileDbConnection::open("sqlite", dir / "side.db");
    c->execute("CREATE TABLE accounts(b TEXT, a INTEGER)");
    c->execute("INSERT INTO accounts VALUES ('k', 7)");
    c->commit();
  }
  const std::string p = dir.path();
  EXPECT_EQ(swd::_connection_type(p, std::nullopt, "dev"), "duckdb");
  EXPECT_EQ(swd::_connection_type(p, std::nullopt, "lake"), "s3");

  auto r = swd::_query(p, std::nullopt, "dev", "SELECT z, a FROM orders ORDER BY z");
  EXPECT_EQ(r.columns, (Args{"z", "a"}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1], (std::vector<Value>{2, "é"}));

  auto empty = swd::_query(p, std::nullopt, "dev", "SELECT z, a FROM orders WHERE false");
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());

  auto s = swd::_query(p, std::nullopt, "side", "SELECT * FROM main.accounts");
  EXPECT_EQ(s.columns, (Args{"b", "a"}));
  EXPECT_EQ(s.rows[0], (std::vector<Value>{"k", 7}));

  try {
    swd::_query(p, std::nullopt, "dev", "SELECT * FROM missing_table");
    FAIL();
  } catch (const sw::QueryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("missing_table"));
  }
  try {
    swd::_query(p, std::nullopt, "lake", "SELECT 1");
    FAIL();
  } catch (const sw::QueryError& e) {
    EXPECT_STREQ(e.what(), "'lake' is a s3 bucket/filesystem connection — it has no SQL engine to preview on");
  }
  try {
    swd::_query(p, std::nullopt, "box", "SELECT 1");
    FAIL();
  } catch (const sw::QueryError& e) {
    EXPECT_STREQ(e.what(), "'box' is a sftp bucket/filesystem connection — it has no SQL engine to preview on");
  }
  EXPECT_THROW(swd::_query(p, std::nullopt, "nowhere", "SELECT 1"), qel::integration::linkwright::LinkwrightError);
}

#ifdef QEL_SLING_STANDIN
TEST_F(SpanworksTest, QueryOnPostgresThroughTheTransferTool) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
  write_project(dir);
  const std::string p = dir.path();
  qel::integration::linkwright::Linkwright mapper(p);
  const std::string url = mapper.map_to_sling_url("shop", "pg").url;
  qel::federation::haulwright::Haulwright h(std::string(QEL_SLING_STANDIN));
  ASSERT_TRUE(h.exec_on_target(url,
                               "DROP TABLE IF EXISTS sw_orders; CREATE TABLE sw_orders(id INTEGER, name TEXT);"
                               " INSERT INTO sw_orders VALUES (1, 'a'), (2, 'b'), (3, 'c')")
                  .ok);
  auto r = swd::_query(p, std::nullopt, "pg", "SELECT name, id FROM sw_orders ORDER BY id");
  EXPECT_EQ(r.columns, (Args{"name", "id"}));
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0], (std::vector<Value>{"a", 1}));

  auto preview = swd::_preview_rows(p, std::nullopt, "pg", "select * from sw_orders order by id;", 2);
  EXPECT_EQ(preview.rows.size(), 2u);
  EXPECT_THROW(swd::_query(p, std::nullopt, "pg", "SELECT * FROM sw_missing"), qel::Error);
  h.exec_on_target(url, "DROP TABLE sw_orders");
}
#endif

// ---- previews ----

TEST(Previews, WrapPreview) {
  EXPECT_EQ(swd::_wrap_preview("duckdb", "  select 1 ;; \n", 5), "SELECT * FROM (\nselect 1\n) AS qel_show LIMIT 5");
  EXPECT_EQ(swd::_wrap_preview("sqlserver", "select 1", 3), "SELECT TOP 3 * FROM (\nselect 1\n) AS qel_show");
  EXPECT_EQ(swd::_wrap_preview("oracle", "select 1 from dual", 2),
            "SELECT * FROM (\nselect 1 from dual\n) qel_show FETCH FIRST 2 ROWS ONLY");
  EXPECT_EQ(swd::_wrap_preview("duckdb", "select 1; ;", 0), "select 1;");
  EXPECT_EQ(swd::_wrap_preview("postgres", "select 1 -- note", 4),
            "SELECT * FROM (\nselect 1 -- note\n) AS qel_show LIMIT 4");
  EXPECT_EQ(swd::_wrap_preview("", "select 1", -1), "select 1");
}

TEST(Previews, PreviewSql) {
  EXPECT_EQ(swd::_preview_sql("duckdb", "main.orders", 5), "SELECT * FROM \"main\".\"orders\" LIMIT 5");
  EXPECT_EQ(swd::_preview_sql("sqlserver", "dbo.orders", 5), "SELECT TOP 5 * FROM [dbo].[orders]");
  EXPECT_EQ(swd::_preview_sql("oracle", "s.t", 1), "SELECT * FROM \"S\".\"T\" FETCH FIRST 1 ROWS ONLY");
  EXPECT_EQ(swd::_preview_sql("postgres", "public.t", 0), "SELECT * FROM \"public\".\"t\"");
  EXPECT_THROW(swd::_preview_sql("duckdb", "a..b", 5), sw::QueryError);
  // A name is never SQL: a quote inside it is doubled within the quoted identifier.
  EXPECT_EQ(swd::_preview_sql("duckdb", "x\"; drop table t; --", 5),
            "SELECT * FROM \"x\"\"; drop table t; --\" LIMIT 5");
}

TEST(Previews, PrintTableAndJson) {
  testing::internal::CaptureStdout();
  swd::_print_preview("node 'orders'", "dev", "compiled SQL", {"id", "name"}, {}, 0.0, false, "orders");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Previewing node 'orders' on dev (compiled SQL), 0 row(s) in 0.0s:\nid | name\n\n");

  testing::internal::CaptureStdout();
  swd::_print_preview("inline node", "dev", "compiled SQL", {"id", "name"}, {{1, "é"}, {22, nullptr}}, 0.42, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Previewing inline node on dev (compiled SQL), 2 row(s) in 0.42s:\n"
            "id | name\n1  | é\n22 | None\n\n");

  testing::internal::CaptureStdout();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  swd::_print_preview("x", "dev", "w", {"a", "a", "b"}, {{1, 2, nan}, {3}}, 1.0, true, "orders");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"node\": \"orders\", \"connection\": \"dev\", \"show\": [{\"a\": 2, \"b\": null}, {\"a\": 3}]}\n");

  testing::internal::CaptureStdout();
  swd::_print_preview("x", "side", "w", {"c"}, {{"\u00e9"}, {inf}}, 1.0, true, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"connection\": \"side\", \"show\": [{\"c\": \"\\u00e9\"}, {\"c\": null}]}\n");
}

// ---- compile variables ----

TEST_F(SpanworksTest, CompileVariables) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  const std::string p = dir.path();
  const Args pd = {"--project-dir", p};
  auto with = [&](Args extra) {
    Args a = pd;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const Value none = Value::object();
  EXPECT_EQ(sw::compile_vars(pd), (Value{{"qel_incremental_state", none}}));
  EXPECT_EQ(swd::_compile_args(pd), (Args{"--project-dir", p, "--vars", "{\"qel_incremental_state\": {}}"}));
  EXPECT_EQ(swd::_compile_args(with({"--vars", "{a: 1, b: x}"})),
            (Args{"--project-dir", p, "--vars", "{\"a\": 1, \"b\": \"x\", \"qel_incremental_state\": {}}"}));
  for (const std::string ignored : {"[1, 2]", "7", ""}) {
    EXPECT_EQ(swd::_compile_args(with({"--vars", ignored})),
              (Args{"--project-dir", p, "--vars", "{\"qel_incremental_state\": {}}"}));
  }
  EXPECT_EQ(sw::compile_vars(with({"--vars", "{qel_incremental_state: 5, a: 1}"})).dump(),
            "{\"qel_incremental_state\":{},\"a\":1}");
  // Invalid YAML: the preview keeps the user's own --vars rather than dropping them silently.
  EXPECT_THROW(sw::compile_vars(with({"--vars", "{a: [1, 2"})), qel::Error);
  EXPECT_EQ(swd::_compile_args(with({"--vars", "{a: [1, 2"})), (Args{"--project-dir", p, "--vars", "{a: [1, 2"}));
  EXPECT_EQ(swd::_compile_args(with({"--vars", "{a: 1}", "--vars", "{b: 2}", "-t", "prod"})),
            (Args{"--project-dir", p, "--target", "prod", "--vars", "{\"a\": 1, \"qel_incremental_state\": {}}"}));

  // The watermarks of the compute cache travel by model.
  {
    qel::federation::pondstash::Pondstash cache(p);
    cache.set_watermark("orders", "updated_at", "2024-05-01 00:00:00");
    cache.close();
  }
  EXPECT_EQ(sw::compile_vars(pd)["qel_incremental_state"],
            (Value{{"orders", {{"watermark_column", "updated_at"}, {"watermark_value", "2024-05-01 00:00:00"}}}}));

  // No readable project: no runner, so the common flags go as they are.
  TempDir empty;
  EXPECT_THROW(sw::compile_vars({"--project-dir", empty.path()}), qel::Error);
  EXPECT_EQ(swd::_compile_args({"--project-dir", empty.path(), "--vars", "{a: 1}"}),
            (Args{"--project-dir", empty.path(), "--vars", "{a: 1}"}));
}

#ifdef HAULWRIGHT_PROBE
// Another process holding .qel/cache.duckdb: the state lookup waits for it on the injectable clock;
// when the holder goes within the bound the compile carries the state, and when it stays the
// compile goes without it after one warning line.
TEST_F(SpanworksTest, IncrementalStateWaitsForABusyCache) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  const std::string p = dir.path();
  {
    qel::federation::pondstash::Pondstash cache(p);
    cache.set_watermark("orders", "updated_at", "2024-05-01 00:00:00");
    cache.close();
  }
  const std::string with_state =
      "{\"qel_incremental_state\": {\"orders\": {\"watermark_column\": \"updated_at\", "
      "\"watermark_value\": \"2024-05-01 00:00:00\"}}}";
  auto hold = [&] {
    qel::process::Options o;
    o.argv = {HAULWRIGHT_PROBE, "hold-duckdb", dir / ".qel/cache.duckdb", "60"};
    auto held = std::make_shared<std::promise<void>>();
    o.on_out_line = [held](std::string_view line) {
      if (line == "held") held->set_value();
    };
    auto child = qel::process::Child::start(o);
    EXPECT_EQ(held->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return child;
  };
  struct Case {
    const char* what;
    double release_after;  // seconds on the clock; < 0: never
    bool carries_state;
  };
  for (const Case& c : {Case{"released while waiting", 2.0, true}, Case{"held past the bound", -1.0, false}}) {
    SCOPED_TRACE(c.what);
    auto holder = hold();
    auto clock = std::make_shared<qel::threads::ManualClock>();
    qel::threads::ScopedClock scoped(clock);
    ::testing::internal::CaptureStderr();
    auto args = std::async(std::launch::async, [&] { return swd::_compile_args({"--project-dir", p}); });
    for (double t = 0; args.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;) {
      if (!clock->wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;  // not waiting (yet)
      if (c.release_after >= 0 && t >= c.release_after && holder) {
        holder->signal(SIGKILL);
        holder->wait();
        holder.reset();
      }
      clock->advance(qel::threads::Duration(0.5));
      t += 0.5;
    }
    const Args got = args.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (holder) {
      holder->signal(SIGKILL);
      holder->wait();
    }
    if (c.carries_state) {
      EXPECT_EQ(got, (Args{"--project-dir", p, "--vars", with_state}));
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(got, (Args{"--project-dir", p}));
      EXPECT_THAT(err, ::testing::StartsWith("WARNING: compiling without qel_incremental_state — "));
      EXPECT_THAT(err, HasSubstr("cache.duckdb"));
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}
#endif

TEST_F(SpanworksTest, CompileCommandCarriesTheVariables) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  env.set("QEL_DBT", script_dbt(dir, "exit 3"));
  EXPECT_EQ(qel::cli::main::dispatch({"compile", "--project-dir", dir.path(), "--select", "orders", "--vars", "{a: 1}"}),
            3);
  EXPECT_EQ(calls(dir), "compile|--profiles-dir|" + dir.path() + "|--project-dir|" + dir.path() +
                            "|--select|orders|--vars|{\"a\": 1, \"qel_incremental_state\": {}}|\n");
  write_file(dir / "calls", "");
  EXPECT_EQ(qel::cli::main::dispatch({"compile", "--project-dir", dir.path(), "--vars", "{a: [1"}), 3);
  EXPECT_EQ(calls(dir), "compile|--profiles-dir|" + dir.path() + "|--project-dir|" + dir.path() + "|--vars|{a: [1|\n");
}

// ---- show ----

TEST(Show, ReferencePatterns) {
  struct Case {
    std::string sql;
    std::vector<std::string> names;  // the model each recognised ref names
  };
  auto names_of = [](const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& m : sw::_REF_RE().finditer(sql)) out.push_back(m.groups[4] ? *m.groups[4] : m.str(2));
    return out;
  };
  const std::vector<Case> cases = {
      {"{{ ref('pkg', 'orders') }}", {"orders"}},
      {"{{ref('orders')}}", {"orders"}},
      {"{{\n  ref(\n 'orders'\n )\n}}", {"orders"}},
      {"{{ ref(\"a\", 'b') }} {{ ref('c') }}", {"b", "c"}},
      {"{{ ref('orders', v=2) }}", {}},
      {"{{ ref ('orders') }}", {}},
      {"{{ ref('orders\") }}", {}},
      {"{{- ref('orders') }}", {}},
      {"{{ ref('orders') | upper }}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(c.sql), c.names) << c.sql;
  auto m = sw::_SOURCE_RE().search("x {{ source('crm', \"accounts\") }} y");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(2), "crm");
  EXPECT_EQ(m->str(4), "accounts");
  EXPECT_FALSE(sw::_SOURCE_RE().search("{{ source('crm') }}"));
}

TEST(Show, CompiledInline) {
  EXPECT_EQ(swd::_compiled_inline(
                "\x1b[0m12:00:00  Compiled inline node is:\x1b[0m\nselect 1\n\nfrom t\n  12:00:01  Done\nx\n"),
            "select 1\n\nfrom t");
  EXPECT_EQ(swd::_compiled_inline("12:00:00  Compiled inline node is: tail\nselect 2\n"), "select 2");
  EXPECT_EQ(swd::_compiled_inline("12:00:00  Running\nselect 1\n"), std::nullopt);
  EXPECT_EQ(swd::_compiled_inline("Compiled inline node is:\n\n12:00:01  Done\n"), std::nullopt);
}

TEST(Show, CompiledSqlPrefersTheProjectsOwnPackage) {
  TempDir dir;
  const std::string p = dir.path();
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\n");
  EXPECT_EQ(swd::_compiled_sql(p, "orders"), std::nullopt);
  write_file(dir / "target/compiled/aaa_pkg/models/orders.sql", "from the package");
  write_file(dir / "target/compiled/shop/analyses/orders.sql", "not a model");
  EXPECT_EQ(swd::_compiled_sql(p, "orders"), "from the package");
  write_file(dir / "target/compiled/shop/models/marts/orders.sql", "from the project");
  EXPECT_EQ(swd::_compiled_sql(p, "orders"), "from the project");
  EXPECT_EQ(swd::_compiled_sql(p, "order"), std::nullopt);
  // A project folder inside a folder named "models": every folder below the root qualifies.
  TempDir outer;
  const std::string q = outer / "models/proj";
  write_file(q + "/dbt_project.yml", "name: proj\n");
  write_file(q + "/target/compiled/proj/analyses/x.sql", "found");
  EXPECT_EQ(swd::_compiled_sql(q, "x"), "found");
}

TEST_F(SpanworksTest, ResolveNames) {
  TempDir dir;
  write_file(dir / "ls.out", "12:00:00  Running with dbt\ncustomers\n orders \nraw_orders\n");
  env.set("QEL_DBT", script_dbt(dir, "cat '" + (dir / "ls.out") + "'; exit $(cat '" + (dir / "ls.rc") +
                                         "' 2>/dev/null || echo 0)"));
  Value manifest = {{"nodes",
                     {{"model.shop.orders", {{"name", "orders"}}},
                      {"model.other.customers", {{"name", "customers"}}},
                      {"seed.shop.raw_orders", {{"name", "raw_orders"}}}}}};
  EXPECT_TRUE(swd::_resolve_names({}, manifest, {}).empty());
  EXPECT_EQ(swd::_resolve_names({"orders", "orders"}, manifest, {}), (Args{"orders"}));
  EXPECT_EQ(calls(dir), "");
  EXPECT_EQ(swd::_resolve_names({"customers", "+orders"}, manifest, {"--target", "prod", "--vars", "{a: 1}", "-x"}),
            (Args{"customers", "orders"}));
  EXPECT_EQ(calls(dir), "ls|--resource-type|model|--output|name|--select|+orders|--target|prod|--vars|{a: 1}|\n");
  write_file(dir / "ls.out", "12:00:00  nothing\n");
  EXPECT_EQ(swd::_resolve_names({"tag:nightly", "Orders"}, manifest, {}), (Args{"tag:nightly", "Orders"}));
  write_file(dir / "ls.out", "orders\n");
  write_file(dir / "ls.rc", "2");
  EXPECT_EQ(swd::_resolve_names({"path:models/x"}, manifest, {}), (Args{"path:models/x"}));
  EXPECT_EQ(swd::_resolve_names({"orders"}, Value::object(), {}), (Args{"orders"}));
  EXPECT_THROW(swd::_resolve_names({"x"}, Value{{"nodes", {1, 2}}}, {}), qel::Error);
}

// ---- retry ----

TEST(Retry, Plan) {
  auto results = [](Value entries, Value args = nullptr) {
    Value r = {{"results", entries}};
    if (!args.is_null()) r["args"] = args;
    return r;
  };
  using Plan = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(sw::retry_plan(results(Value::array()), std::nullopt), (Plan{"run", {}}));
  EXPECT_EQ(sw::retry_plan(results(Value::array(), {{"which", ""}}), std::nullopt), (Plan{"run", {}}));
  const Value entries = {
      {{"status", "Error"}, {"unique_id", "model.shop.orders"}},
      {{"status", "success"}, {"unique_id", "model.shop.fine"}},
      {{"status", "SKIPPED"}, {"unique_id", "model.shop.customers.v2"}},
      {{"status", "skipped"}, {"unique_id", "model.shop.customers.v3"}},
      {{"status", "fail"}, {"unique_id", "model.orders"}},
      {{"status", "runtime error"}, {"unique_id", "bare"}},
      {{"status", "partial success"}},
      {{"status", "warn"}, {"unique_id", "test.shop.t1"}},
      {{"status", "error"}, {"unique_id", "model.shop.--select"}},
      {{"status", "error"}, {"unique_id", "test.shop.unique_orders_id.abc"}},
  };
  const Value manifest = {{"nodes", {{"test.shop.unique_orders_id.abc", {{"name", "unique_orders_id"}}}}}};
  EXPECT_EQ(sw::retry_plan(results(entries, {{"which", "build"}}), manifest),
            (Plan{"build", {"orders", "customers", "model.orders", "bare", "unique_orders_id"}}));
  EXPECT_EQ(sw::retry_plan(results(entries), std::nullopt).second,
            (std::vector<std::string>{"orders", "customers", "model.orders", "bare", "unique_orders_id"}));
}

TEST_F(SpanworksTest, RetryRefusalsAndDispatch) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  env.set("QEL_DBT", script_dbt(dir, "exit 7"));
  const std::string p = dir.path();
  auto retry = [&](Args extra) {
    Args argv = {"retry", "--project-dir", p};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = qel::cli::main::dispatch(argv);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return std::make_tuple(rc, out, err);
  };
  EXPECT_EQ(retry({}),
            std::make_tuple(
                1, std::string(),
                std::string("nothing to retry — target/run_results.json does not exist (no previous run here)\n")));
  const std::string rr = dir / "target/run_results.json";
  write_file(rr, "{oops");
  auto [rc, out, err] = retry({});
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(err, testing::StartsWith("cannot read " + rr + ": "));
  for (const std::string bad : {"[1]", "{\"results\": [1]}", "{\"results\": {\"a\": 1}}"}) {
    write_file(rr, bad);
    EXPECT_EQ(retry({}), std::make_tuple(1, std::string(), "cannot read " + rr + ": not a run results object\n"))
        << bad;
  }
  write_file(
      rr, "{\"args\": {\"which\": \"run-operation\"}, \"results\": [{\"status\": \"success\", \"unique_id\": \"x\"}]}");
  EXPECT_EQ(
      retry({}),
      std::make_tuple(
          0, std::string("Nothing to retry — the previous `qel run-operation` left no failed or skipped nodes.\n"),
          std::string()));
  // A misspelt option is a usage error even when there is nothing to retry.
  const auto bogus = qel::testing::run_qel({"retry", "--project-dir", p, "--bogus"});
  EXPECT_EQ(bogus.code, 2) << bogus.out << bogus.err;
  EXPECT_THAT(bogus.err, testing::HasSubstr("qel retry: error: unrecognized arguments: --bogus"));
  EXPECT_EQ(bogus.out, "");
  write_file(
      rr, "{\"args\": {\"which\": \"run-operation\"}, \"results\": [{\"status\": \"error\", \"unique_id\": \"x\"}]}");
  EXPECT_EQ(retry({}),
            std::make_tuple(
                1, std::string(),
                std::string(
                    "cannot retry a `qel run-operation` — retry covers run, build, seed, snapshot, test, compile\n")));
  EXPECT_EQ(calls(dir), "");

  // The example: dbt gets the generated selection, then the user's arguments.
  write_file(rr,
             "{\"args\": {\"which\": \"build\"}, \"results\": ["
             "{\"status\": \"error\", \"unique_id\": \"model.shop.orders\"},"
             "{\"status\": \"skipped\", \"unique_id\": \"model.shop.customers\"}]}");
  EXPECT_EQ(retry({"--target", "prod"}),
            std::make_tuple(7, std::string("Retrying 2 node(s) from the previous `qel build`: orders, customers\n"),
                            std::string()));
  EXPECT_EQ(calls(dir), "build|--select|orders|customers|--project-dir|" + p + "|--target|prod|\n");

  // The previous run's target, variables and full refresh travel unless the user names their own.
  write_file(dir / "calls", "");
  write_file(rr,
             "{\"args\": {\"which\": \"run\", \"target\": \"prod\", \"vars\": {\"a\": 1}, \"full_refresh\": true},"
             " \"results\": [{\"status\": \"error\", \"unique_id\": \"model.shop.orders\"}]}");
  std::get<0>(retry({"--select", "x"}));
  EXPECT_EQ(calls(dir),
            "run|--select|orders|--project-dir|" + p + "|--select|x|--target|prod|--vars|{\"a\": 1}|--full-refresh|\n");
  write_file(dir / "calls", "");
  std::get<0>(retry({"-t", "dev", "--vars={b: 2}", "--full-refresh"}));
  EXPECT_EQ(calls(dir), "run|--select|orders|--project-dir|" + p + "|-t|dev|--vars={b: 2}|--full-refresh|\n");
}

// ---- clone ----

TEST_F(SpanworksTest, CloneSkipsAndCommand) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  env.set("QEL_DBT", script_dbt(dir, "exit 5"));
  const std::string p = dir.path();
  auto fed = [](const std::string& name, const std::string& target) {
    Value config = {{"materialized", "f_table"}};
    if (!target.empty()) config["target"] = target;
    return Value{{"name", name}, {"resource_type", "model"}, {"config", config}};
  };
  Value manifest = {{"nodes", Value::object()}};
  manifest["nodes"]["model.shop.stats"] = fed("stats", "");
  manifest["nodes"]["model.shop.orders"] = fed("orders", "warehouse");
  manifest["nodes"]["model.pkg.orders"] = fed("orders", "aaa");
  manifest["nodes"]["model.shop.plain"] = Value{{"name", "plain"}, {"config", {{"materialized", "table"}}}};
  using Skips = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sw::clone_skips(manifest, std::nullopt, std::nullopt),
            (Skips{{"orders", "aaa"}, {"orders", "warehouse"}, {"stats", "its target"}}));
  EXPECT_EQ(sw::clone_skips(manifest, "prod", "dev")[2], (std::pair<std::string, std::string>{"stats", "prod"}));

  auto clone = [&](Args args) {
    Args argv = {"clone", "--project-dir", p};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::internal::CaptureStderr();
    const int rc = qel::cli::main::dispatch(argv);
    return std::make_pair(rc, testing::internal::GetCapturedStderr());
  };
  // No manifest anywhere: dbt gets the command unchanged.
  EXPECT_EQ(clone({"--state", dir / "nowhere"}), (std::pair<int, std::string>{5, ""}));
  EXPECT_EQ(calls(dir), "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|--state|" + (dir / "nowhere") + "|\n");
  // A state manifest when the project has none, in both spellings; a broken one passes through.
  write_file(dir / "prod-state/manifest.json", qel::json_text(manifest));
  for (const Args& state : {Args{"--state", dir / "prod-state"}, Args{"--state=" + (dir / "prod-state")}}) {
    write_file(dir / "calls", "");
    auto [rc, err] = clone(state);
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(err,
              "3 federation model(s) are not cloned — each lives on its own engine, where only a run lands it: "
              "orders (aaa), orders (warehouse), stats (dev). `qel run --select <model>` lands one there.\n");
    EXPECT_EQ(calls(dir), "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|" + qel::text::join(state, "|") +
                              "|--exclude|orders|orders|stats|\n");
  }
  write_file(dir / "bad-state/manifest.json", "[1]");
  write_file(dir / "calls", "");
  EXPECT_EQ(clone({"--state", dir / "bad-state"}), (std::pair<int, std::string>{5, ""}));
  EXPECT_EQ(calls(dir),
            "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|--state|" + (dir / "bad-state") + "|\n");

  // The project's own manifest decides; the user's own --exclude stays ahead of the added one.
  Value own = {{"nodes", {{"model.shop.plain", {{"name", "plain"}, {"config", {{"materialized", "table"}}}}}}}};
  write_file(dir / "target/manifest.json", qel::json_text(own));
  write_file(dir / "calls", "");
  EXPECT_EQ(clone({"--state", dir / "prod-state", "--exclude", "x"}), (std::pair<int, std::string>{5, ""}));
  EXPECT_EQ(calls(dir), "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|--state|" + (dir / "prod-state") +
                            "|--exclude|x|\n");
  manifest["nodes"].erase("model.pkg.orders");
  write_file(dir / "target/manifest.json", qel::json_text(manifest));
  write_file(dir / "calls", "");
  auto [rc, err] = clone({"--exclude", "x", "-t", "prod"});
  EXPECT_THAT(err, HasSubstr("2 federation model(s) are not cloned"));
  EXPECT_THAT(err, HasSubstr("orders (warehouse), stats (prod)."));
  EXPECT_EQ(calls(dir),
            "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|--exclude|x|-t|prod|--exclude|orders|stats|\n");
}

// ---- source freshness ----

TEST(Freshness, CriterionSecondsAndMatches) {
  struct Case {
    Value c;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {{{"count", 12}, {"period", "hour"}}, 43200.0},
      {{{"count", 30}, {"period", "minute"}}, 1800.0},
      {{{"count", 1}, {"period", "day"}}, 86400.0},
      {{{"count", 2}, {"period", "week"}}, 7200.0},
      {{{"count", 2}, {"period", "Hour"}}, 7200.0},
      {{{"count", 3}}, 10800.0},
      {{{"count", 0}, {"period", "day"}}, std::nullopt},
      {{{"count", nullptr}}, std::nullopt},
      {{{"count", " 1.5 "}, {"period", "minute"}}, 90.0},
      {{{"count", -1}}, -3600.0},
      {Value(), std::nullopt},
      {Value::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(swd::_criterion_seconds(c.c), c.want) << c.c.dump();
  EXPECT_THROW(swd::_criterion_seconds({{"count", "many"}}), qel::Error);

  for (const std::string s : {"source:raw.orders", "raw.orders", "raw", "raw.*", "source:raw", "source:raw.*", "*",
                              "source:*", "source:", "", "  raw.orders  "}) {
    EXPECT_TRUE(swd::_matches("raw", "orders", s)) << s;
  }
  for (const std::string s : {"RAW.orders", "raw.ord*", "tag:nightly", "raw.orders+", "raw.orders.extra"}) {
    EXPECT_FALSE(swd::_matches("raw", "orders", s)) << s;
  }
}

TEST(Freshness, ForeignSources) {
  auto src = [](const std::string& s, const std::string& t, Value meta, Value fresh, Value field = "_loaded_at") {
    return Value{{"unique_id", "source.p." + s + "." + t},
                 {"source_name", s},
                 {"name", t},
                 {"schema", "main"},
                 {"meta", meta},
                 {"freshness", fresh},
                 {"loaded_at_field", field}};
  };
  const Value warn = {{"warn_after", {{"count", 1}, {"period", "hour"}}}};
  const Value error_only = {{"error_after", {{"count", 2}, {"period", "day"}}}, {"filter", "x > 1"}};
  Value manifest = {{"sources", Value::object()}};
  auto& s = manifest["sources"];
  s["a"] = src("raw", "orders", {{"connection", "side"}}, warn);
  s["b"] = src("raw", "items", {{"connection", "side"}}, error_only);
  s["c"] = src("raw", "home", {{"connection", "dev"}}, warn);
  s["d"] = src("raw", "none", Value::object(), warn);
  s["e"] = src("raw", "nofield", {{"connection", "side"}}, warn, "");
  s["f"] = src("raw", "zero", {{"connection", "side"}}, {{"warn_after", {{"count", 0}}}});
  s["g"] = src("crm", "accounts", {{"connection", "pg"}}, warn);
  s["g"]["identifier"] = "acct";

  auto names = [](const std::vector<Value>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
      out.push_back(r["source_name"].get<std::string>() + "." + r["name"].get<std::string>());
    return out;
  };
  EXPECT_TRUE(sw::foreign_freshness_sources(Value::object(), "dev").empty());
  EXPECT_EQ(names(sw::foreign_freshness_sources(manifest, "dev")), (Args{"raw.orders", "raw.items", "crm.accounts"}));
  EXPECT_EQ(names(sw::foreign_freshness_sources(manifest, std::nullopt)),
            (Args{"raw.orders", "raw.items", "raw.home", "crm.accounts"}));
  EXPECT_EQ(names(sw::foreign_freshness_sources(manifest, "dev", {"raw"}, {"raw.orders"})), (Args{"raw.items"}));
  EXPECT_TRUE(sw::foreign_freshness_sources(manifest, "dev", {"nothing"}).empty());

  const auto records = sw::foreign_freshness_sources(manifest, "dev");
  const Value& items = records[1];
  std::vector<std::string> keys;
  for (const auto& [k, v] : items.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"unique_id", "source_name", "name", "connection", "schema", "identifier", "loaded_at_field",
                        "warn_after", "error_after", "filter", "warn_s", "error_s"}));
  EXPECT_EQ(items["warn_after"], (Value{{"count", nullptr}, {"period", nullptr}}));
  EXPECT_TRUE(items["warn_s"].is_null());
  EXPECT_EQ(items["error_s"], 172800.0);
  EXPECT_EQ(items["filter"], "x > 1");
  EXPECT_EQ(items["identifier"], "items");
  EXPECT_EQ(records[2]["identifier"], "acct");
}

TEST(Freshness, ParseTimestampsAndStatus) {
  const double noon = 1714564800.0;  // 2024-05-01T12:00:00Z
  EXPECT_EQ(swd::_parse_ts("2024-05-01T12:00:00Z"), noon);
  EXPECT_EQ(swd::_parse_ts("2024-05-01 12:00:00"), noon);
  EXPECT_EQ(swd::_parse_ts("2024-05-01T14:00:00+02:00"), noon);
  EXPECT_EQ(swd::_parse_ts(" 2024-05-01 12:00:00+00:00 "), noon);
  EXPECT_EQ(swd::_parse_ts("2024-05-01 07:00:00.5-05"), noon + 0.5);
  EXPECT_EQ(swd::_parse_ts("2024-05-01"), noon - 43200.0);
  EXPECT_EQ(qel::timefmt::iso_utc(*swd::_parse_ts("2024-05-01 12:00:00.123456789")),
            "2024-05-01T12:00:00.123456+00:00");
  EXPECT_EQ(swd::_parse_ts("yesterday"), std::nullopt);
  EXPECT_EQ(swd::_parse_ts(nullptr), std::nullopt);

  const std::optional<double> none;
  EXPECT_EQ(sw::freshness_status(3600, 3600, 7200), "pass");
  EXPECT_EQ(sw::freshness_status(3600.5, 3600, 7200), "warn");
  EXPECT_EQ(sw::freshness_status(7200, 3600, 7200), "warn");
  EXPECT_EQ(sw::freshness_status(7200.001, 3600, 7200), "error");
  EXPECT_EQ(sw::freshness_status(9000, none, 7200), "error");
  EXPECT_EQ(sw::freshness_status(100, none, 7200), "pass");
  EXPECT_EQ(sw::freshness_status(1e9, 3600, none), "warn");
  EXPECT_EQ(sw::freshness_status(-50, 3600, 7200), "pass");
  EXPECT_EQ(sw::freshness_status(none, 3600, 7200), "runtime error");
}

TEST_F(SpanworksTest, MeasureFreshnessOnFileDatabases) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  const std::string p = dir.path();
  duck_exec(dir / "dev.duckdb",
            "CREATE TABLE ev(ts TIMESTAMP, tz TIMESTAMPTZ, k INTEGER);"
            "INSERT INTO ev VALUES (TIMESTAMP '2024-05-01 12:00:00', TIMESTAMPTZ '2024-05-01 10:00:00+00', 1),"
            " (TIMESTAMP '2024-05-01 13:00:00.25', TIMESTAMPTZ '2024-05-01 11:00:00+00', 2);"
            "CREATE TABLE empty_t(ts TIMESTAMP)");
  {
    auto c = qel::federation::haulwright::FileDbConnection::open("sqlite", dir / "side.db");
    c->execute("CREATE TABLE loads(loaded TEXT)");
    c->execute("INSERT INTO loads VALUES ('2024-05-01T12:00:00Z'), ('2024-04-30T12:00:00Z')");
    c->commit();
  }
  auto record = [](const std::string& conn, const std::string& id, const std::string& field, Value filter = nullptr) {
    return Value{{"unique_id", "source.p.s." + id},
                 {"source_name", "s"},
                 {"name", id},
                 {"connection", conn},
                 {"schema", "main"},
                 {"identifier", id},
                 {"loaded_at_field", field},
                 {"warn_after", {{"count", 1}, {"period", "hour"}}},
                 {"error_after", {{"count", nullptr}, {"period", nullptr}}},
                 {"filter", filter},
                 {"warn_s", 3600.0},
                 {"error_s", nullptr}};
  };
  const auto results = sw::measure_freshness(
      {record("dev", "ev", "ts"), record("dev", "ev", "tz", "k = 1"), record("lake", "x", "ts"),
       record("dev", "empty_t", "ts"), record("side", "loads", "loaded"), record("dev", "missing", "ts")},
      p, std::nullopt);
  ASSERT_EQ(results.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : results[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"unique_id", "source_name", "name", "connection", "max_loaded_at", "snapshotted_at",
                        "max_loaded_at_time_ago_in_s", "status", "criteria", "adapter_response", "timing", "thread_id",
                        "execution_time", "error"}));
  EXPECT_EQ(results[0]["max_loaded_at"], "2024-05-01T13:00:00.250000+00:00");
  EXPECT_EQ(results[0]["status"], "warn");
  EXPECT_TRUE(results[0]["error"].is_null());
  EXPECT_EQ(results[0]["thread_id"], "qel-federation");
  EXPECT_EQ(results[0]["criteria"]["warn_after"], (Value{{"count", 1}, {"period", "hour"}}));
  EXPECT_EQ(results[1]["max_loaded_at"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(results[1]["criteria"]["filter"], "k = 1");
  EXPECT_EQ(results[2]["status"], "runtime error");
  EXPECT_EQ(results[2]["error"],
            "QueryError: 'lake' is a s3 bucket/filesystem connection — it has no SQL engine to preview on");
  EXPECT_EQ(results[3]["status"], "runtime error");
  EXPECT_TRUE(results[3]["error"].is_null());
  EXPECT_TRUE(results[3]["max_loaded_at_time_ago_in_s"].is_null());
  EXPECT_EQ(results[4]["max_loaded_at"], "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(results[4]["status"], "warn");
  EXPECT_THAT(results[5]["error"].get<std::string>(), testing::StartsWith("QueryError: "));
  const double age = results[4]["max_loaded_at_time_ago_in_s"].get<double>();
  EXPECT_GT(age, 3600.0 * 24 * 30);
}

#ifdef QEL_SLING_STANDIN
TEST_F(SpanworksTest, MeasureFreshnessOnPostgres) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
  write_project(dir);
  qel::integration::linkwright::Linkwright mapper(dir.path());
  const std::string url = mapper.map_to_sling_url("shop", "pg").url;
  qel::federation::haulwright::Haulwright h(std::string(QEL_SLING_STANDIN));
  ASSERT_TRUE(h.exec_on_target(url,
                               "DROP TABLE IF EXISTS fr_ev; CREATE TABLE fr_ev(ts timestamp, tz timestamptz, k int);"
                               " INSERT INTO fr_ev VALUES ('2024-05-01 12:00:00', '2024-05-01 14:00:00+02', 1),"
                               " ('2024-05-02 12:00:00', '2024-05-02 12:00:00+00', 2)")
                  .ok);
  auto record = [](const std::string& field, Value filter) {
    return Value{{"unique_id", "source.p.s.fr_ev"},
                 {"source_name", "s"},
                 {"name", "fr_ev"},
                 {"connection", "pg"},
                 {"schema", "public"},
                 {"identifier", "fr_ev"},
                 {"loaded_at_field", field},
                 {"warn_after", {{"count", 1}, {"period", "hour"}}},
                 {"error_after", {{"count", 1}, {"period", "day"}}},
                 {"filter", filter},
                 {"warn_s", 3600.0},
                 {"error_s", 86400.0}};
  };
  const auto results = sw::measure_freshness({record("ts", "k = 1"), record("tz", nullptr)}, dir.path(), std::nullopt);
  EXPECT_EQ(results[0]["max_loaded_at"], "2024-05-01T12:00:00+00:00") << results[0].dump();
  EXPECT_EQ(results[0]["status"], "error");
  EXPECT_EQ(results[1]["max_loaded_at"], "2024-05-02T12:00:00+00:00") << results[1].dump();
  h.exec_on_target(url, "DROP TABLE fr_ev");
}
#endif

TEST(Freshness, MergeSourcesJson) {
  TempDir dir;
  const Value a = {{"unique_id", "source.p.crm.accounts"},
                   {"source_name", "crm\u00e9"},
                   {"name", "accounts"},
                   {"connection", "pg"},
                   {"status", "pass"},
                   {"thread_id", "qel-federation"},
                   {"error", nullptr}};
  // Created: folder made, members in order.
  const std::string created = dir / "new/deeper/sources.json";
  swd::_merge_sources_json(created, {a});
  const std::string text = read_file(created);
  EXPECT_THAT(text, HasSubstr("crm\\u00e9"));
  EXPECT_NE(text.back(), '\n');
  Value doc = qel::parse_json(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"metadata", "results", "elapsed_time"}));
  EXPECT_EQ(doc["metadata"]["dbt_schema_version"], "https://schemas.getdbt.com/dbt/sources/v3.json");
  EXPECT_THAT(doc["metadata"]["generated_at"].get<std::string>(), testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));
  EXPECT_TRUE(doc["elapsed_time"].is_number_float());
  EXPECT_EQ(doc["results"], (Value::array({{{"unique_id", "source.p.crm.accounts"},
                                            {"source_name", "crm\u00e9"},
                                            {"name", "accounts"},
                                            {"status", "pass"},
                                            {"thread_id", "qel-federation"}}})));

  // dbt's own results first and unchanged; an old entry of a re-measured source moves to the end.
  const std::string path = dir / "sources.json";
  const Value dbt = {{"metadata", {{"dbt_schema_version", "v3"}, {"generated_at", "then"}, {"invocation_id", "i"}}},
                     {"results", Value::array({{{"unique_id", "source.p.raw.one"}, {"status", "pass"}},
                                               {{"unique_id", "source.p.crm.accounts"}, {"status", "error"}},
                                               {{"status", "no id"}}})},
                     {"elapsed_time", 1.25},
                     {"other", true}};
  write_file(path, dbt.dump());
  swd::_merge_sources_json(path, {a});
  doc = qel::parse_json(read_file(path));
  EXPECT_EQ(doc["metadata"], dbt["metadata"]);
  EXPECT_EQ(doc["elapsed_time"], 1.25);
  EXPECT_EQ(doc["other"], true);
  ASSERT_EQ(doc["results"].size(), 3u);
  EXPECT_EQ(doc["results"][0], dbt["results"][0]);
  EXPECT_EQ(doc["results"][1], dbt["results"][2]);
  EXPECT_EQ(doc["results"][2]["status"], "pass");

  // Invalid JSON is replaced; a top-level list fails and leaves the file as it was.
  write_file(path, "{\"results\": [");
  swd::_merge_sources_json(path, {a});
  EXPECT_EQ(qel::parse_json(read_file(path))["results"].size(), 1u);
  write_file(path, "[1, 2]");
  EXPECT_THROW(swd::_merge_sources_json(path, {a}), qel::Error);
  EXPECT_EQ(read_file(path), "[1, 2]");
  write_file(path, "{\"results\": [\"x\"]}");
  EXPECT_THROW(swd::_merge_sources_json(path, {a}), qel::Error);
  EXPECT_THROW(swd::_merge_sources_json(path, {Value{{"name", "x"}}}), qel::Error);
}

TEST_F(SpanworksTest, SourceFreshnessVerb) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  const std::string p = dir.path();
  env.set("QEL_DBT", script_dbt(dir, "exit $(cat '" + (dir / "rc") + "' 2>/dev/null || echo 0)"));
  duck_exec(dir / "dev.duckdb",
            "CREATE TABLE fresh_t(ts TIMESTAMPTZ); INSERT INTO fresh_t VALUES (now() - INTERVAL 90 MINUTE);"
            "CREATE TABLE empty_t(ts TIMESTAMP)");
  auto source = [](const std::string& s, const std::string& t, const std::string& conn, const std::string& ident) {
    Value node = {
        {"unique_id", "source.shop." + s + "." + t},
        {"source_name", s},
        {"name", t},
        {"schema", "main"},
        {"identifier", ident},
        {"loaded_at_field", "ts"},
        {"freshness",
         {{"warn_after", {{"count", 1}, {"period", "hour"}}}, {"error_after", {{"count", 1}, {"period", "day"}}}}}};
    if (!conn.empty()) node["meta"] = {{"connection", conn}};
    return node;
  };
  Value manifest = {{"nodes", Value::object()}, {"sources", Value::object()}};
  manifest["sources"]["source.shop.raw.home"] = source("raw", "home", "", "fresh_t");
  write_file(dir / "target/manifest.json", qel::json_text(manifest));

  auto run = [&](Args args) {
    Args argv = {"source"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = qel::cli::main::dispatch(argv);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return std::make_tuple(rc, out, err);
  };
  // Nothing foreign: dbt gets the command as typed, with the project's profiles.yml (qel runs
  // elsewhere).
  EXPECT_EQ(run({"freshness", "--project-dir", p}), std::make_tuple(0, std::string(), std::string()));
  EXPECT_EQ(calls(dir), "source|freshness|--profiles-dir|" + p + "|--project-dir|" + p + "|\n");
  // (The dispatcher answers `qel source --help` with qel's own help; the verb itself passes it on.)
  for (const Args& typed :
       {Args{"source"}, Args{"source", "--help"}, Args{"source", "--project-dir", p, "freshness"}}) {
    write_file(dir / "calls", "");
    EXPECT_EQ(sw::source_cli(typed), 0);
    EXPECT_EQ(calls(dir), qel::text::join(typed, "|") + "|\n");
  }
  EXPECT_FALSE(qel::paths::exists(dir / "target/sources.json"));

  // Two foreign sources: announced, excluded from dbt's run, measured, printed and merged.
  manifest["sources"]["source.shop.crm.accounts"] = source("crm", "accounts", "dev2", "fresh_t");
  manifest["sources"]["source.shop.ops.events"] = source("ops", "events", "dev2", "empty_t");
  write_file(dir / "target/manifest.json", qel::json_text(manifest));
  write_file(dir / "profiles.yml", read_file(dir / "profiles.yml") +
                                       "    dev2:\n      type: duckdb\n      path: " + (dir / "dev.duckdb") + "\n");
  write_file(dir / "calls", "");
  auto [rc, out, err] = run({"freshness", "--project-dir", p, "--select", "source:crm", "source:ops", "source:raw"});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(err,
            "2 source(s) declared on non-default connections are measured on their own engines: "
            "crm.accounts (dev2), ops.events (dev2)\n");
  EXPECT_EQ(calls(dir),
            "source|freshness|--profiles-dir|" + p + "|--project-dir|" + p +
                "|--select|source:crm|source:ops|source:raw|--exclude|source:crm.accounts|source:ops.events|\n");
  auto lines = qel::text::splitlines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0],
              testing::MatchesRegex("1 of 2 WARN freshness of crm\\.accounts on dev2 \\[WARN in [0-9.]+s\\] — "
                                    "max 20[0-9T:.-]+\\+00:00 · 1\\.5h ago"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(
                            "2 of 2 ERROR freshness of ops\\.events on dev2 \\[ERROR in [0-9.]+s\\] — no rows"));
  Value merged = qel::parse_json(read_file(dir / "target/sources.json"));
  EXPECT_EQ(merged["results"].size(), 2u);

  // dbt's non-zero code wins, and the file is still merged (at the -o path); warn only gives 0.
  write_file(dir / "rc", "2");
  manifest["sources"].erase("source.shop.ops.events");
  write_file(dir / "target/manifest.json", qel::json_text(manifest));
  std::remove((dir / "calls").c_str());
  std::tie(rc, out, err) = run({"snapshot-freshness", "--project-dir", p, "-o", dir / "out/fresh.json"});
  EXPECT_EQ(rc, 2);
  // The older spelling reaches dbt as the one it takes.
  EXPECT_THAT(calls(dir), testing::StartsWith("source|freshness|--profiles-dir|"));
  EXPECT_EQ(qel::parse_json(read_file(dir / "out/fresh.json"))["results"].size(), 1u);
  write_file(dir / "rc", "0");
  std::tie(rc, out, err) = run({"freshness", "--project-dir", p});
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(out, HasSubstr("1 of 1 WARN freshness of crm.accounts"));
}
