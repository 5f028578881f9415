// The dbt stand-in running what it parses on real DuckDB and SQLite files: the starter project of
// `qel init`, incremental models, failures and skips, tests with stored failures, source
// freshness, clone, show and an interrupted run, checked in the database and in the artifacts.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "standin_run.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;

const std::string DBT = QEL_DBT_STANDIN;

class DbtRun : public dbt_standin_testing::StandinFixture<> {
 protected:
  DbtRun() : StandinFixture("starter") {}

  std::string db = tmp / "starter/starter.duckdb";

  void SetUp() override {
    write_file(project + "/dbt_project.yml", R"(# starter — a QEL project (dbt-compatible)
name: 'starter'
version: '1.0.0'
profile: 'starter'

model-paths: ["models"]
seed-paths: ["seeds"]
test-paths: ["tests"]
macro-paths: ["macros"]

target-path: "target"
clean-targets: ["target", "dbt_packages"]

models:
  starter:
    +materialized: view

flags:
  send_anonymous_usage_stats: false
)");
    dbt_standin_testing::write_sample_orders(project);
    write_file(project + "/models/sources.yml", "version: 2\n\n# sources:\n#   - name: warehouse\n");
    write_file(project + "/macros/.keep", "");
    write_file(profiles + "/profiles.yml",
               "starter:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + db +
                   "\n      schema: main\n      threads: 4\n    other:\n      type: duckdb\n      path: " + db +
                   "\n      schema: other\n      threads: 1\n    lite:\n      type: sqlite\n      schema: main\n"
                   "      schemas_and_paths:\n        main: " +
                   project + "/lite.db\n      schema_directory: " + project + "\n");
  }

  std::vector<std::vector<Value>> duck(const std::string& sql) { return dbt_standin_testing::duck_rows(db, sql); }

  Value run_results() { return qel::parse_json(qel::files::read_text(project + "/target/run_results.json")); }

  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    Value rr = run_results();
    for (const auto& r : rr["results"]) out[r["unique_id"].get<std::string>()] = r["status"].get<std::string>();
    return out;
  }
};

TEST_F(DbtRun, StarterProjectBuildsOnDuckDb) {
  auto r = dbt({"build"});
  ASSERT_EQ(r.code, 0) << r.out;
  static const qel::Regex lines(
      R"re(\d\d:\d\d:\d\d  1 of 2 START seed file main\.sample_orders \.+ \[RUN\]\n)re"
      R"re(\d\d:\d\d:\d\d  1 of 2 OK loaded seed file main\.sample_orders \.+ \[INSERT 5 in \d+\.\d\ds\]\n)re"
      R"re(\d\d:\d\d:\d\d  2 of 2 START sql view model main\.revenue_by_region \.+ \[RUN\]\n)re"
      R"re(\d\d:\d\d:\d\d  2 of 2 OK created sql view model main\.revenue_by_region \.+ \[OK in \d+\.\d\ds\]\n)re");
  EXPECT_TRUE(lines.search(r.out)) << r.out;
  EXPECT_NE(r.out.find("Concurrency: 4 threads (target='dev')"), std::string::npos);
  EXPECT_NE(r.out.find("Finished running 1 seed, 1 view model in 0 hours 0 minutes and "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Done. PASS=2 WARN=0 ERROR=0 SKIP=0 TOTAL=2"), std::string::npos);
  // each status line is dotted to dbt's width
  for (const auto& l : qel::text::splitlines(r.out)) {
    auto at = l.find(" [");
    if (l.find(" of 2 ") != std::string::npos) EXPECT_EQ(qel::text::length(l.substr(10, at - 10)), 80u) << l;
  }

  EXPECT_EQ(duck("select count(*) from main.sample_orders")[0][0], 5);
  EXPECT_EQ(duck("select count(*) from main.revenue_by_region")[0][0], 3);
  EXPECT_EQ(duck("select table_type from information_schema.tables where table_name = 'revenue_by_region'")[0][0],
            "VIEW");
  EXPECT_EQ(duck("select data_type from information_schema.columns where table_name = 'sample_orders' order by "
                 "ordinal_position")
                .size(),
            3u);
  EXPECT_EQ(duck("select data_type from information_schema.columns where table_name = 'sample_orders' and column_name "
                 "= 'amount'")[0][0],
            "DOUBLE");

  Value rr = run_results();
  EXPECT_EQ(rr["metadata"]["dbt_schema_version"], "https://schemas.getdbt.com/dbt/run-results/v6.json");
  EXPECT_EQ(rr["args"]["which"], "build");
  EXPECT_EQ(rr["args"]["full_refresh"], false);
  EXPECT_EQ(rr["args"]["vars"], Value::object());
  ASSERT_EQ(rr["results"].size(), 2u);
  const Value& seed = rr["results"][0];
  std::vector<std::string> keys;
  for (auto it = seed.begin(); it != seed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "timing", "thread_id", "execution_time", "adapter_response", "message",
                                      "failures", "unique_id", "compiled", "compiled_code", "relation_name"}));
  EXPECT_EQ(seed["adapter_response"], Value({{"_message", "INSERT 5"}, {"code", "INSERT"}, {"rows_affected", 5}}));
  EXPECT_EQ(rr["results"][1]["adapter_response"], Value({{"_message", "OK"}}));
  EXPECT_EQ(rr["results"][1]["status"], "success");
  EXPECT_EQ(rr["results"][1]["timing"][0]["name"], "compile");
  std::string log = qel::files::read_text(project + "/logs/dbt.log");
  EXPECT_NE(log.find("2 of 2 OK created sql view model main.revenue_by_region"), std::string::npos);

  // seeding again empties and refills the table; --full-refresh recreates it
  write_file(project + "/seeds/sample_orders.csv", "id,region,amount\n1,north,1.5\n");
  r = dbt({"seed"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select count(*) from main.sample_orders")[0][0], 1);
  write_file(project + "/seeds/sample_orders.csv", "id,region,amount,note\n1,north,2,x\n");
  write_file(project + "/dbt_project.yml",
             qel::files::read_text(project + "/dbt_project.yml") +
                 "seeds:\n  starter:\n    sample_orders:\n      +column_types:\n        amount: varchar\n");
  r = dbt({"seed", "--full-refresh"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select amount, note from main.sample_orders")[0], (std::vector<Value>{"2", "x"}));

  // the seed's own full_refresh config recreates it without the flag; false keeps it under the flag
  const std::string yml = qel::files::read_text(project + "/dbt_project.yml");
  write_file(project + "/seeds/sample_orders.csv", "id,region,amount,note,extra\n1,north,3,y,z\n");
  write_file(project + "/dbt_project.yml", yml + "      +full_refresh: true\n");
  r = dbt({"seed"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select amount, extra from main.sample_orders")[0], (std::vector<Value>{"3", "z"}));
  write_file(project + "/seeds/sample_orders.csv", "id,region\n1,north\n");
  write_file(project + "/dbt_project.yml", yml + "      +full_refresh: false\n");
  r = dbt({"seed", "--full-refresh"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select count(*) from information_schema.columns where table_name = 'sample_orders'")[0][0], 5);
}

// A seed loads in bulk with the types its cells suggest (a declared type wins), empty cells as
// nulls, on both engines: DuckDB's types and values, SQLite's declared types and stored classes.
TEST_F(DbtRun, SeedColumnKindsAndValuesOnBothEngines) {
  write_file(project + "/seeds/kinds.csv",
             "i,big,num,flag,day,ts,txt,decl,blank\r\n"
             "1,3000000000,1.5,true,2024-01-02,2024-01-02 03:04:05,007,x,\r\n"
             "-2,,.25,FALSE,2024-12-31,2024-12-31T23:59:59,hello,,\n"
             " 3 , 4 ,1e3, True ,2024-02-29,2024-02-29 00:00,\"a, \"\"b\"\"\n c\",9,\n");
  write_file(project + "/dbt_project.yml", qel::files::read_text(project + "/dbt_project.yml") +
                                               "seeds:\n  starter:\n    kinds:\n      +column_types:\n"
                                               "        decl: varchar\n");
  auto r = dbt({"seed", "-s", "kinds"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("[INSERT 3 in "), std::string::npos) << r.out;
  std::vector<Value> types;
  for (const auto& row : duck("select data_type from information_schema.columns where table_name = 'kinds' order by "
                              "ordinal_position"))
    types.push_back(row[0]);
  EXPECT_EQ(types, (std::vector<Value>{"INTEGER", "BIGINT", "DOUBLE", "BOOLEAN", "DATE", "TIMESTAMP", "VARCHAR",
                                       "VARCHAR", "VARCHAR"}));
  auto rows = duck("select i, big, num, flag, day::varchar, ts::varchar, txt, decl, blank from main.kinds order by i");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<Value>{-2, Value(), 0.25, false, "2024-12-31", "2024-12-31 23:59:59", "hello",
                                         Value(), Value()}));
  EXPECT_EQ(rows[1],
            (std::vector<Value>{1, 3000000000LL, 1.5, true, "2024-01-02", "2024-01-02 03:04:05", "007", "x", Value()}));
  EXPECT_EQ(rows[2], (std::vector<Value>{3, 4, 1000.0, true, "2024-02-29", "2024-02-29 00:00:00", "a, \"b\"\n c", "9",
                                         Value()}));
  EXPECT_EQ(duck("select count(*) from information_schema.tables where table_name like '%__dbt_tmp'")[0][0], 0);

  r = dbt({"seed", "-s", "kinds", "-t", "lite"});
  ASSERT_EQ(r.code, 0) << r.out;
  const qel::testing::SqliteFile lite(project + "/lite.db");
  EXPECT_EQ(
      lite.column("select type from pragma_table_info('kinds')"),
      (std::vector<std::string>{"INT", "BIGINT", "REAL", "BOOLEAN", "DATE", "DATETIME", "TEXT", "varchar", "TEXT"}));
  EXPECT_EQ(
      lite.rows("select typeof(i), typeof(big), typeof(num), typeof(flag), typeof(day), typeof(txt), "
                "typeof(blank), i, big, num, flag, txt from kinds order by i"),
      (std::vector<std::vector<std::string>>{
          {"integer", "null", "real", "integer", "text", "text", "null", "-2", "NULL", "0.25", "0", "hello"},
          {"integer", "integer", "real", "integer", "text", "text", "null", "1", "3000000000", "1.5", "1", "007"},
          {"integer", "integer", "real", "integer", "text", "text", "null", "3", "4", "1000.0", "1", "a, \"b\"\n c"}}));
}

// A rebuild that fails keeps the relation it would replace, with its rows, on both engines: a
// table model whose new SQL fails, a table that would become a broken view, a seed recreated under
// --full-refresh whose load fails. A view over a rebuilt table reads the new one.
TEST_F(DbtRun, AFailedRebuildKeepsTheOldTableAndItsRows) {
  for (const std::string target : {"dev", "lite"}) {
    const bool lite = target == "lite";
    auto scalar = [&](const std::string& sql) -> std::string {
      if (lite) return qel::testing::SqliteFile(project + "/lite.db").scalar(sql);
      return qel::value_text(duck(sql)[0][0]);
    };
    write_file(project + "/models/keep.sql", "{{ config(materialized='table') }}\nselect 1 as id union all select 2\n");
    write_file(project + "/models/over_keep.sql", "select * from {{ ref('keep') }}\n");
    auto r = dbt({"build", "-t", target});
    ASSERT_EQ(r.code, 0) << target << "\n" << r.out;
    write_file(project + "/models/keep.sql",
               "{{ config(materialized='table') }}\nselect 1 as id union all select 2 union all select 3\n");
    r = dbt({"run", "-s", "keep", "-t", target});
    ASSERT_EQ(r.code, 0) << target << "\n" << r.out;
    EXPECT_EQ(scalar("select count(*) from over_keep"), "3") << target;

    // SQLite casts any text to an integer, and makes a view over a missing table: there the new
    // table's SQL names a missing table, and the view's is no SQL
    for (const std::string mat : {"table", "view"}) {
      const std::string broken = mat == "view" ? "select id from"
                                 : lite        ? "select id from no_such_table"
                                               : "select cast('x' as integer) as id";
      write_file(project + "/models/keep.sql", "{{ config(materialized='" + mat + "') }}\n" + broken + "\n");
      r = dbt({"run", "-s", "keep", "-t", target});
      EXPECT_EQ(r.code, 1) << target << " " << mat << "\n" << r.out;
      EXPECT_EQ(scalar("select count(*) from keep"), "3") << target << " " << mat;
      EXPECT_EQ(scalar("select count(*) from over_keep"), "3") << target << " " << mat;
    }

    ASSERT_EQ(dbt({"seed", "-t", target}).code, 0);
    // DuckDB refuses a region as a date; SQLite refuses a table with two columns of one name
    if (lite) {
      write_file(project + "/seeds/sample_orders.csv", "id,id\n1,2\n");
    } else {
      write_file(project + "/seeds/sample_orders.csv", "id,region\n1,north\n");
      write_file(project + "/dbt_project.yml", qel::files::read_text(project + "/dbt_project.yml") +
                                                   "seeds:\n  starter:\n    +column_types:\n      region: date\n");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"seed", "--full-refresh", "-t", target}, {"seed", "-t", target}}) {
      r = dbt(args);
      EXPECT_EQ(r.code, 1) << target << "\n" << r.out;
      EXPECT_EQ(scalar("select count(*) from sample_orders"), "5") << qel::text::join(args, " ");
      EXPECT_EQ(scalar("select sum(id) from sample_orders"), "15") << qel::text::join(args, " ");
    }
    EXPECT_EQ(scalar(lite ? "select count(*) from sqlite_master where name like '%__dbt_tmp'"
                          : "select count(*) from information_schema.tables where table_name like '%__dbt_tmp'"),
              "0");
    SetUp();  // the project's files as they were, for the next engine
  }
}

TEST_F(DbtRun, RelativeDuckDbPathIsTakenFromTheCurrentFolder) {
  // the profile names the file relative to where dbt runs, not to --project-dir
  write_file(profiles + "/profiles.yml",
             "starter:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
             "      path: wh/rel.duckdb\n      schema: main\n");
  qel::paths::make_dirs(tmp / "wh");
  qel::process::Options o;
  o.argv = {DBT, "seed", "--project-dir", "starter"};
  o.cwd = tmp.path();
  o.env["DBT_PROFILES_DIR"] = profiles;
  o.timeout = std::chrono::milliseconds(60000);
  auto r = qel::process::run(o);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(qel::paths::is_file(tmp / "wh/rel.duckdb"));
  EXPECT_FALSE(qel::paths::lexists(project + "/wh"));
  EXPECT_EQ(dbt_standin_testing::duck_rows(tmp / "wh/rel.duckdb", "select count(*) from main.sample_orders")[0][0], 5);
}

TEST_F(DbtRun, StarterProjectBuildsOnSqlite) {
  auto r = dbt({"build", "-t", "lite"});
  ASSERT_EQ(r.code, 0) << r.out;
  {
    const qel::testing::SqliteFile lite(project + "/lite.db");
    EXPECT_EQ(lite.scalar("select count(*) from sample_orders"), "5");
    EXPECT_EQ(lite.scalar("select count(*) from revenue_by_region"), "3");
    EXPECT_EQ(lite.scalar("select type from sqlite_master where name = 'revenue_by_region'"), "view");
  }
  EXPECT_EQ(run_results()["results"][1]["relation_name"], "\"main\".\"revenue_by_region\"");
}

// The relations are listed once per run and kept from the run's own statements: a model that
// changes from view to table and back, beside one in a schema of its own (on SQLite a file
// attached during the run), lands as configured on each run, on both engines.
TEST_F(DbtRun, RelationsFlipBetweenViewAndTableAcrossRuns) {
  write_file(project + "/models/extra.sql", "{{ config(schema='other', materialized='table') }}\nselect 1 as id\n");
  for (const std::string target : {"dev", "lite"}) {
    auto kind = [&](const std::string& schema, const std::string& name) -> std::string {
      if (target == "dev") {
        auto rows = duck("select table_type from information_schema.tables where table_schema = '" + schema +
                         "' and table_name = '" + name + "'");
        return rows.empty() ? "" : rows[0][0] == "VIEW" ? "view" : "table";
      }
      return qel::testing::SqliteFile(project + "/" + schema + ".db")
          .scalar("select type from sqlite_master where name = '" + name + "'");
    };
    const std::string main_file = target == "dev" ? "main" : "lite";  // SQLite: lite.db holds main

    for (const std::string mat : {"view", "table", "view"}) {
      write_file(project + "/models/revenue_by_region.sql",
                 "{{ config(materialized='" + mat +
                     "') }}\n"
                     "select region, count(*) as orders from {{ ref('sample_orders') }} group by region\n");
      auto r = dbt({"build", "-t", target});
      ASSERT_EQ(r.code, 0) << target << " " << mat << "\n" << r.out;
      EXPECT_EQ(kind(main_file, "revenue_by_region"), mat) << target;
      EXPECT_EQ(kind("main_other", "extra"), "table") << target;
    }
  }
}

TEST_F(DbtRun, IncrementalAppendsOrMergesAndFullRefreshRebuilds) {
  write_file(project + "/models/inc.sql", R"({{ config(materialized='incremental', unique_key='id') }}
select id, region, amount from {{ ref('sample_orders') }}
{% if is_incremental() %}where id >= (select max(id) from {{ this }}){% endif %}
)");
  write_file(project + "/models/app.sql", R"({{ config(materialized='incremental') }}
select id from {{ ref('sample_orders') }}
{% if is_incremental() %}where id > (select max(id) from {{ this }}){% endif %}
)");
  ASSERT_EQ(dbt({"seed"}).code, 0);
  auto r = dbt({"run", "-s", "inc", "app"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("START sql incremental model main.inc"), std::string::npos);
  EXPECT_EQ(duck("select count(*) from main.inc")[0][0], 5);
  // a changed row 5 and a new row 6: delete+insert by key, append without one
  write_file(
      project + "/seeds/sample_orders.csv",
      "id,region,amount\n1,north,120.50\n2,south,340.00\n3,north,88.25\n4,west,410.10\n5,east,1.00\n6,west,2.00\n");
  ASSERT_EQ(dbt({"seed"}).code, 0);
  r = dbt({"run", "-s", "inc", "app"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select count(*) from main.inc")[0][0], 6);
  EXPECT_EQ(duck("select region from main.inc where id = 5")[0][0], "east");
  EXPECT_EQ(duck("select count(*) from main.app")[0][0], 6);
  std::string compiled = qel::files::read_text(project + "/target/compiled/starter/models/inc.sql");
  EXPECT_NE(compiled.find("where id >= (select max(id) from \"starter\".\"main\".\"inc\")"), std::string::npos)
      << compiled;
  // the temporary relation is gone
  EXPECT_EQ(duck("select count(*) from information_schema.tables where table_name like '%__dbt_tmp'")[0][0], 0);

  write_file(project + "/seeds/sample_orders.csv", "id,region,amount\n9,north,1\n");
  ASSERT_EQ(dbt({"seed"}).code, 0);
  r = dbt({"run", "-s", "inc", "--full-refresh"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select count(*) from main.inc")[0][0], 1);
  EXPECT_EQ(run_results()["args"]["full_refresh"], true);
  // a view that becomes a table, and back
  write_file(project + "/models/revenue_by_region.sql", "{{ config(materialized='table') }}\nselect 1 as x\n");
  ASSERT_EQ(dbt({"run", "-s", "revenue_by_region"}).code, 0);
  EXPECT_EQ(duck("select table_type from information_schema.tables where table_name = 'revenue_by_region'")[0][0],
            "BASE TABLE");
}

TEST_F(DbtRun, FailuresSkipDependentsAndFailFastStops) {
  write_file(project + "/models/broken.sql", "select * from no_such_table\n");
  write_file(project + "/models/below.sql", "select * from {{ ref('broken') }}\n");
  write_file(project + "/models/fed.sql", "{{ config(materialized='f_table') }}\nselect 1 as x\n");
  ASSERT_EQ(dbt({"seed"}).code, 0);
  auto r = dbt({"run"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR creating sql view model main.broken"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SKIP relation main.below"), std::string::npos);
  EXPECT_NE(r.out.find("No materialization 'f_table' was found for adapter duckdb!"), std::string::npos);
  EXPECT_NE(r.out.find("Done. PASS=1 WARN=0 ERROR=2 SKIP=1 TOTAL=4"), std::string::npos) << r.out;
  auto st = statuses();
  EXPECT_EQ(st["model.starter.broken"], "error");
  EXPECT_EQ(st["model.starter.below"], "skipped");
  EXPECT_EQ(st["model.starter.fed"], "error");
  EXPECT_EQ(st["model.starter.revenue_by_region"], "success");
  Value rr = run_results();
  for (const auto& res : rr["results"]) {
    if (res["unique_id"] == "model.starter.broken")
      EXPECT_NE(res["message"].get<std::string>().find("no_such_table"), std::string::npos);
  }

  r = dbt({"run", "--fail-fast"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("FailFast Error"), std::string::npos) << r.out;
  st = statuses();
  EXPECT_EQ(st["model.starter.broken"], "error");
  EXPECT_EQ(st["model.starter.revenue_by_region"], "skipped");  // after the failure in unique-id order
}

TEST_F(DbtRun, TestsPassFailWarnAndStoreFailures) {
  write_file(project + "/models/schema.yml", R"(version: 2
seeds:
  - name: sample_orders
    columns:
      - name: id
        data_tests: [unique, not_null]
      - name: region
        data_tests:
          - accepted_values:
              values: ['north', 'south']
              config:
                store_failures: true
          - accepted_values:
              values: ['north']
              severity: warn
              store_failures_as: view
models:
  - name: revenue_by_region
    columns:
      - name: region
        data_tests:
          - relationships:
              to: ref('sample_orders')
              field: region
)");
  write_file(project + "/models/below.sql", "select * from {{ ref('sample_orders') }}\n");
  auto r = dbt({"build"});
  EXPECT_EQ(r.code, 1) << r.out;
  static const qel::Regex fail(R"re(FAIL 1 accepted_values_sample_orders_region__north__south \.+ \[FAIL 1 in)re");
  static const qel::Regex warn(R"re(WARN 2 accepted_values_sample_orders_region__north \.+ \[WARN 2 in)re");
  EXPECT_TRUE(fail.search(r.out)) << r.out;
  EXPECT_TRUE(warn.search(r.out)) << r.out;
  EXPECT_NE(r.out.find("Got 1 result, configured to fail if != 0"), std::string::npos);
  EXPECT_NE(r.out.find("Got 2 results, configured to warn if != 0"), std::string::npos);
  EXPECT_NE(r.out.find("PASS unique_sample_orders_id"), std::string::npos);
  // the failing test on the seed skips what is built on it
  EXPECT_NE(r.out.find("SKIP relation main.below"), std::string::npos);
  EXPECT_NE(r.out.find("SKIP relation main.revenue_by_region"), std::string::npos);
  auto st = statuses();
  std::map<std::string, int> by;
  for (const auto& [k, v] : st) ++by[v];
  EXPECT_EQ(by["fail"], 1);
  EXPECT_EQ(by["warn"], 1);
  Value rr = run_results();
  for (const auto& res : rr["results"]) {
    if (res["status"] == "fail") EXPECT_EQ(res["failures"], 1);
  }
  EXPECT_EQ(
      duck("select value_field from main_dbt_test__audit.accepted_values_sample_orders_region__north__south")[0][0],
      "west");
  EXPECT_EQ(duck("select table_type from information_schema.tables where table_schema = 'main_dbt_test__audit' and "
                 "table_name = 'accepted_values_sample_orders_region__north'")[0][0],
            "VIEW");

  r = dbt({"test", "-s", "sample_orders", "--exclude", "test_type:nothing"});
  EXPECT_EQ(r.code, 2);  // an unknown test type stops before nodes run
  r = dbt({"test", "-s", "sample_orders"});
  EXPECT_EQ(r.code, 1);
  // the relationships test reads revenue_by_region, which the failing build never created
  EXPECT_NE(r.out.find("Done. PASS=2 WARN=1 ERROR=2 SKIP=0 TOTAL=5"), std::string::npos) << r.out;
}

TEST_F(DbtRun, SourceFreshnessStatuses) {
  {
    auto d = qel::duck::Database::open(db);
    qel::duck::Connection c(d);
    c.query(
        "create schema raw; create table raw.fresh as select now()::timestamp as loaded_at;"
        "create table raw.stale as select (now() - interval 3 day)::timestamp as loaded_at;"
        "create table raw.aging as select (now() - interval 2 hour)::timestamp as loaded_at;"
        "create table raw.empty (loaded_at timestamp);");
  }
  write_file(project + "/models/sources.yml", R"(version: 2
sources:
  - name: raw
    loaded_at_field: loaded_at
    freshness:
      warn_after: {count: 1, period: hour}
      error_after: {count: 1, period: day}
    tables:
      - name: fresh
      - name: stale
      - name: aging
      - name: empty
      - name: missing
      - name: unmeasured
        freshness: null
)");
  auto r = dbt({"source", "freshness"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("PASS freshness of raw.fresh"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WARN freshness of raw.aging"), std::string::npos);
  EXPECT_NE(r.out.find("ERROR STALE freshness of raw.stale"), std::string::npos);
  EXPECT_NE(r.out.find("ERROR STALE freshness of raw.empty"), std::string::npos);
  EXPECT_NE(r.out.find("ERROR freshness of raw.missing"), std::string::npos);
  EXPECT_EQ(r.out.find("unmeasured"), std::string::npos);
  Value s = qel::parse_json(qel::files::read_text(project + "/target/sources.json"));
  EXPECT_EQ(s["metadata"]["dbt_schema_version"], "https://schemas.getdbt.com/dbt/sources/v3.json");
  std::map<std::string, Value> by;
  for (const auto& x : s["results"]) by[x["unique_id"].get<std::string>()] = x;
  ASSERT_EQ(by.size(), 5u);
  EXPECT_EQ(by["source.starter.raw.fresh"]["status"], "pass");
  EXPECT_EQ(by["source.starter.raw.aging"]["status"], "warn");
  EXPECT_EQ(by["source.starter.raw.stale"]["status"], "error");
  EXPECT_EQ(by["source.starter.raw.empty"]["max_loaded_at"], "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(by["source.starter.raw.missing"]["status"], "runtime error");
  EXPECT_EQ(by["source.starter.raw.fresh"]["criteria"]["warn_after"], Value({{"count", 1}, {"period", "hour"}}));
  EXPECT_TRUE(by["source.starter.raw.fresh"]["max_loaded_at_time_ago_in_s"].is_number());

  r = dbt({"source", "freshness", "-s", "source:raw.fresh", "-o", "out/fresh.json"});
  EXPECT_EQ(r.code, 0) << r.out;
  s = qel::parse_json(qel::files::read_text(project + "/out/fresh.json"));
  EXPECT_EQ(s["results"].size(), 1u);
  // dbt 1.8 no longer takes the older spelling: refused as click refuses an unknown command
  for (const auto& args : {std::vector<std::string>{"source", "snapshot-freshness", "-o", "out/old.json"},
                           std::vector<std::string>{"snapshot-freshness"}}) {
    r = dbt(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("Error: No such command 'snapshot-freshness'."), std::string::npos) << r.err;
  }
  EXPECT_FALSE(qel::paths::lexists(project + "/out/old.json"));
}

// A DuckDB source whose meta names an external_location reads from files: the pattern inherited
// from its block or its own (meta or config.meta), its fields filled in by the formatter, a path
// quoted and a call as written; models, tests and freshness read the files, SQLite keeps tables.
TEST_F(DbtRun, ExternalLocationSourcesReadFiles) {
  write_file(project + "/data/people.csv", "id,name,seen\n1,ann,2024-01-01 00:00:00\n2,bob,2024-01-02 00:00:00\n");
  write_file(project + "/data/raw_visits.csv", "id,pages\n1,3\n2,4\n2,1\n");
  write_file(project + "/data/files_$.csv", "id,tier\n1,gold\n");
  write_file(project + "/models/sources.yml", R"yml(version: 2
sources:
  - name: files
    meta:
      external_location: "read_csv_auto('data/{name}.csv')"
    tables:
      - name: people
        loaded_at_field: seen
        freshness:
          warn_after: {count: 1, period: day}
        columns:
          - name: id
            tests: [not_null, unique]
      - name: visits
        identifier: raw_visits
        meta:
          external_location: "data/{identifier}.csv"
      - name: tiers
        config:
          meta:
            external_location: "data/${schema}_$$.csv"
            formatter: template
      - name: typed
        meta:
          external_location: "read_csv('data/people.csv', types={'id': 'VARCHAR'}, header=true) where '%(name)s' = 'typed'"
          formatter: oldstyle
  - name: plain
    tables:
      - name: orders
)yml");
  write_file(project + "/models/visits_by_person.sql", R"({{ config(materialized='table') }}
select p.name, sum(v.pages) as pages, max(t.tier) as tier, max(typeof(y.id)) as typed
from {{ source('files', 'people') }} p
join {{ source('files', 'visits') }} v using (id)
left join {{ source('files', 'tiers') }} t using (id)
left join (select * from {{ source('files', 'typed') }}) y using (name)
group by p.name
)");
  auto r = dbt({"run", "-s", "visits_by_person"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select name, pages, tier, typed from main.visits_by_person order by name"),
            (std::vector<std::vector<Value>>{{"ann", 3, "gold", "VARCHAR"}, {"bob", 5, nullptr, "VARCHAR"}}));
  Value m = qel::parse_json(qel::files::read_text(project + "/target/manifest.json"));
  const std::map<std::string, std::string> want = {
      {"people", "read_csv_auto('data/people.csv')"},
      {"visits", "'data/raw_visits.csv'"},
      {"tiers", "'data/files_$.csv'"},
      {"typed", "read_csv('data/people.csv', types={'id': 'VARCHAR'}, header=true) where 'typed' = 'typed'"}};
  for (const auto& [table, rel] : want) EXPECT_EQ(m["sources"]["source.starter.files." + table]["relation_name"], rel);
  EXPECT_EQ(m["sources"]["source.starter.plain.orders"]["relation_name"], "\"starter\".\"plain\".\"orders\"");

  r = dbt({"test", "-s", "source:files"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Done. PASS=2 WARN=0 ERROR=0 SKIP=0 TOTAL=2"), std::string::npos) << r.out;
  r = dbt({"source", "freshness", "-s", "source:files.people"});
  EXPECT_NE(r.out.find("WARN freshness of files.people"), std::string::npos) << r.out;

  // dbt's SQLite adapter has no external files: its sources stay tables
  r = dbt({"parse", "-t", "lite"});
  ASSERT_EQ(r.code, 0) << r.out;
  m = qel::parse_json(qel::files::read_text(project + "/target/manifest.json"));
  EXPECT_EQ(m["sources"]["source.starter.files.people"]["relation_name"], "\"files\".\"people\"");

  // a pattern that does not fill in stops the parse in one message
  const std::string yml = qel::files::read_text(project + "/models/sources.yml");
  const std::pair<std::string, std::string> bad[] = {
      {"data/{nope}.csv", "names the field 'nope', which is none of name, identifier, schema, database"},
      {"read_csv('x.csv', types={'id': 'INT'})", "has a '{' that is no placeholder ({field}, or {{ and }}"},
      {"data/x.csv}", "has a '}' that is no placeholder"}};
  for (const auto& [pattern, message] : bad) {
    write_file(project + "/models/sources.yml",
               qel::text::replace_all(yml, "\"data/{identifier}.csv\"", "\"" + pattern + "\""));
    r = dbt({"parse"});
    EXPECT_EQ(r.code, 2) << pattern;
    EXPECT_NE(r.out.find("The external_location of source 'files.visits' (models/sources.yml) " + message),
              std::string::npos)
        << r.out;
  }
  write_file(project + "/models/sources.yml", qel::text::replace_all(yml, "formatter: template", "formatter: fstring"));
  r = dbt({"parse"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("has the formatter 'fstring', which is none of newstyle, oldstyle or template"),
            std::string::npos)
      << r.out;
}

TEST_F(DbtRun, CloneMakesViewsOverTheStateRelations) {
  ASSERT_EQ(dbt({"build"}).code, 0);
  std::string state = tmp / "state";
  qel::paths::make_dirs(state);
  qel::files::write_atomic(state + "/manifest.json", qel::files::read_text(project + "/target/manifest.json"));
  auto r = dbt({"clone", "--state", state, "-t", "other"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select table_type from information_schema.tables where table_schema = 'other' and table_name = "
                 "'sample_orders'")[0][0],
            "VIEW");
  EXPECT_EQ(duck("select count(*) from other.revenue_by_region")[0][0], 3);
  EXPECT_EQ(run_results()["args"]["which"], "clone");
  // an existing relation stays unless --full-refresh
  {
    auto d = qel::duck::Database::open(db);
    qel::duck::Connection c(d);
    c.query("drop view other.revenue_by_region; create table other.revenue_by_region as select 42 as x");
  }
  ASSERT_EQ(dbt({"clone", "--state", state, "-t", "other", "-s", "revenue_by_region"}).code, 0);
  EXPECT_EQ(duck("select x from other.revenue_by_region")[0][0], 42);
  ASSERT_EQ(dbt({"clone", "--state", state, "-t", "other", "-s", "revenue_by_region", "--full-refresh"}).code, 0);
  EXPECT_EQ(duck("select count(*) from other.revenue_by_region")[0][0], 3);
  EXPECT_EQ(dbt({"clone", "--state", tmp / "nowhere"}).code, 2);
}

TEST_F(DbtRun, ShowPreviewsNodesAndInlineQueries) {
  ASSERT_EQ(dbt({"seed"}).code, 0);
  auto r = dbt({"show", "--select", "revenue_by_region"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(
      r.out.find(
          "  Previewing node 'revenue_by_region':\n| region | orders | revenue |\n| ------ | ------ | ------- |\n"),
      std::string::npos)
      << r.out;
  r = dbt({"show", "--inline", "select id from {{ ref('sample_orders') }} order by id", "--limit", "2"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(qel::text::ends_with(r.out, "Previewing inline node:\n| id |\n| -- |\n|  1 |\n|  2 |\n")) << r.out;
  r = dbt({"show", "-s", "sample_orders", "--output", "json", "--limit", "1"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto at = r.out.find("{\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  Value doc = qel::parse_json(r.out.substr(at));
  EXPECT_EQ(doc["node"], "sample_orders");
  EXPECT_EQ(doc["show"], Value::parse(R"([{"id": 1, "region": "north", "amount": 120.5}])"));
  r = dbt({"show", "--inline", "select * from nowhere"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(run_results()["args"]["which"], "show");
}

TEST_F(DbtRun, SigintStopsTheStatementAndKeepsTheOldTable) {
  write_file(project + "/models/slow.sql", "{{ config(materialized='table') }}\nselect 42 as s\n");
  ASSERT_EQ(dbt({"seed"}).code, 0);
  ASSERT_EQ(dbt({"run", "-s", "slow"}).code, 0);
  write_file(
      project + "/models/slow.sql",
      "{{ config(materialized='table') }}\nselect sum(a.range * b.range) as s from range(200000) a, range(200000) b\n");
  qel::process::Options o;
  o.argv = {DBT, "run", "-s", "slow"};
  o.cwd = project;
  o.env["DBT_PROFILES_DIR"] = profiles;
  std::atomic<bool> started{false};
  o.on_out_line = [&](std::string_view l) {
    if (l.find("START sql table model main.slow") != std::string_view::npos) started = true;
  };
  auto child = qel::process::Child::start(o);
  for (int i = 0; i < 600 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  child->signal(SIGINT);
  auto res = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->code, 2) << res->out;
  EXPECT_NE(res->out.find("Exited because of keyboard interrupt"), std::string::npos) << res->out;
  EXPECT_TRUE(qel::paths::is_file(project + "/target/run_results.json"));
  // the table being rebuilt stands as it was, and nothing of the rebuild is left
  EXPECT_EQ(duck("select s from main.slow"), (std::vector<std::vector<Value>>{{42}}));
  EXPECT_EQ(duck("select count(*) from information_schema.tables where table_name like 'slow%'")[0][0], 1);
}

}  // namespace
