// Every verb finds the project and its artifacts where dbt does, from the built binary with both
// stand-ins: dbt's target path (dbt_project.yml's `target-path`, --target-path, DBT_TARGET_PATH),
// the nearest folder upward that holds dbt_project.yml, and a manifest that is damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "support/testing.hpp"

using qel::testing::read_file;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The shop with its artifacts under `build_target` (as many older projects have it): a DuckDB
// default target `dev`, and a SQLite output `ops` where the source crm.loads lives, three rows
// loaded 3 hours ago, id 1 twice. The default target holds a table of that name with one fresh
// row, so a source measured or tested there passes: a PASS is the wrong engine's.
struct Shop : qel::testing::ShopProject {
  explicit Shop(const std::string& settings = "target-path: build_target\n") {
    project(settings)
        .profile({{"dev", duckdb_output()}, {"ops", sqlite_output()}}, "dev")
        .seed("orders", "id\n1\n")
        .model("counted", "select 1 as id\n")
        .model("broken", "select * from no_such_table\n")
        .model("landed", "{{ config(materialized='f_table', target='ops') }}\nselect 1 as id\n")
        .file("models/sources.yml",
              "version: 2\nsources:\n  - name: crm\n    schema: main\n    meta: {connection: ops}\n"
              "    loaded_at_field: loaded_at\n    freshness: {error_after: {count: 2, period: hour}}\n"
              "    tables:\n      - name: loads\n        columns:\n          - name: id\n"
              "            tests: [unique]\n")
        .sling_home();
    qel::testing::SqliteFile(dir + "/ops.db")
        .exec(
            "create table loads(id integer, loaded_at text);"
            "insert into loads select column1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3 hours') "
            "from (values (1), (1), (2))");
    qel::duck::Connection c(qel::duck::Database::open(dir + "/shop.duckdb"));
    c.query("create table loads as select 1 as id, now() as loaded_at");
  }

  qel::process::Result qel(const std::vector<std::string>& args, const std::string& cwd = "",
                           const std::map<std::string, std::optional<std::string>>& env = {}) const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd.empty() ? dir : cwd;
    o.env = standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    o.env["DBT_PROFILES_DIR"] = dir;
    o.env["DBT_TARGET_PATH"] = std::nullopt;
    for (const auto& [name, value] : env) o.env[name] = value;
    return qel::process::run(o);
  }
};

// One command of a table and what it must say (on either stream); rc -1: any.
struct Step {
  std::vector<std::string> args;
  int rc;
  std::string says;
  std::string never = "";
};

void run_steps(const Shop& shop, const std::vector<Step>& steps, const std::string& cwd = "") {
  for (const auto& s : steps) {
    const auto r = shop.qel(s.args, cwd);
    const std::string all = r.out + r.err;
    const std::string what = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
    if (s.rc >= 0) {
      EXPECT_EQ(r.code, s.rc) << what << ": " << all;
    }
    EXPECT_THAT(all, HasSubstr(s.says)) << what;
    if (!s.never.empty()) {
      EXPECT_THAT(all, Not(HasSubstr(s.never))) << what;
    }
    EXPECT_THAT(all, Not(HasSubstr("parse error at line"))) << what;
  }
}

const std::string SHOW_COUNT = "select count(*) as n_rows from {{ source('crm', 'loads') }}";

}  // namespace

// With `target-path: build_target`, every verb that reads dbt's artifacts reads them there: the
// source on `ops` is measured and tested on its own engine (not passed to dbt, which would measure
// the default target's table), a preview reads it there, retry repeats the run that wrote
// build_target/run_results.json, clone names the federation model, retract orders its drops by
// dbt's graph. No `target/` is made beside it.
TEST(ProjectWhere, EveryVerbReadsDbtsTargetPath) {
  Shop shop;
  run_steps(shop, {
                      {{"source", "freshness"}, 1, "ERROR freshness of crm.loads on ops", "PASS"},
                      {{"test", "--select", "source:crm.loads"}, 1, "FEDERATED FAIL 1 in "},
                      {{"show", "--inline", SHOW_COUNT, "--output", "json"}, 0, "\"n_rows\": 3"},
                      {{"run", "--select", "counted", "broken"}, 1, "ERROR creating"},
                      {{"retry"}, 1, "Retrying 1 node(s) from the previous `qel run`: broken"},
                      {{"clone", "--state", "prod_state"}, -1, "1 federation model(s) are not cloned"},
                      {{"seed"}, 0, "OK loaded seed file main.orders"},
                      {{"retract", "--yes", "--select", "orders"},
                       0,
                       "OK retracted dev.main.orders",
                       "manifest.json: retracting what the materialization ledger records"},
                  });
  const std::string sources = read_file(shop / "build_target/sources.json");
  EXPECT_THAT(sources, HasSubstr("source.shop.crm.loads"));
  EXPECT_FALSE(qel::paths::exists(shop / "target"));
}

// A folder named by --target-path or DBT_TARGET_PATH is where dbt's parse writes the manifest qel
// reads (the flag reaches dbt as typed) and where the measurement is merged.
TEST(ProjectWhere, TheTargetPathNamedByFlagOrVariableIsTheOneRead) {
  Shop shop("");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string folder;
  };
  const Case cases[] = {
      {{"source", "freshness", "--target-path", "by_flag"}, {}, "by_flag"},
      {{"source", "freshness"}, {{"DBT_TARGET_PATH", "by_variable"}}, "by_variable"},
  };
  for (const auto& c : cases) {
    const auto r = shop.qel(c.args, "", c.env);
    EXPECT_EQ(r.code, 1) << c.folder << ": " << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ERROR freshness of crm.loads on ops")) << c.folder;
    EXPECT_TRUE(qel::paths::is_file(shop / (c.folder + "/manifest.json"))) << c.folder;
    EXPECT_THAT(read_file(shop / (c.folder + "/sources.json")), HasSubstr("source.shop.crm.loads")) << c.folder;
  }
  EXPECT_FALSE(qel::paths::exists(shop / "target"));
}

// From `models/`, every verb acts on the project above it, as dbt does, and keeps its records
// there: nothing is made in `models/`.
TEST(ProjectWhere, VerbsRunFromASubfolderActOnTheProjectAboveIt) {
  Shop shop;
  const std::string models = shop / "models";
  run_steps(shop,
            {
                {{"seed"}, 0, "OK loaded seed file main.orders"},
                {{"run", "--select", "counted"}, 0, "OK created"},
                {{"retry"}, 0, "Nothing to retry — the previous `qel run` left no failed or skipped nodes."},
                {{"compile", "--select", "counted"}, 0, "Found 3 models"},
                {{"show", "--select", "orders"}, 0, "orders"},
                {{"source", "freshness"}, 1, "ERROR freshness of crm.loads on ops"},
                {{"test", "--select", "source:crm.loads"}, 1, "FEDERATED FAIL 1 in "},
                {{"clone", "--state", "prod_state"}, -1, "1 federation model(s) are not cloned"},
                {{"vetmark"}, -1, "", "no dbt_project.yml"},
                {{"retract", "--yes", "--select", "orders"}, 0, "OK retracted dev.main.orders"},
            },
            models);
  for (const char* made : {".qel", "target", "build_target", "logs"})
    EXPECT_FALSE(qel::paths::exists(models + "/" + made)) << made;
  // The run is journaled in the project's own record.
  bool journaled = false;
  for (const auto& entry : std::filesystem::directory_iterator(shop / ".qel/executions"))
    journaled = journaled || entry.path().filename().string().find("-run") != std::string::npos;
  EXPECT_TRUE(journaled);
}

// Typed in models/, a command works from the project's folder as dbt does: the profile's relative
// paths (a DuckDB file, a SQLite file) name the project's files, a profiles folder named on the
// command line is the one the user meant from where they stood, and nothing is made in models/.
TEST(ProjectWhere, APathOfTheProfileIsTheProjectsFromASubfolder) {
  Shop shop;
  const std::string models = shop / "models";
  write_file(shop / "conf/profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: shop.duckdb, schema: main}\n"
             "    ops: {type: sqlite, schema: main, schemas_and_paths: {main: ops.db}}\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"seed", "--profiles-dir", "../conf"},
        std::vector<std::string>{"run", "--select", "counted", "--profiles-dir", "../conf"},
        std::vector<std::string>{"source", "freshness", "--profiles-dir=../conf"}}) {
    const auto r = shop.qel(args, models);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Traceback"))) << args[0];
    if (args[0] != "source") {
      EXPECT_EQ(r.code, 0) << args[0] << ": " << r.out << r.err;
    } else {
      EXPECT_THAT(r.out + r.err, HasSubstr("ERROR freshness of crm.loads on ops")) << r.out << r.err;
    }
  }
  for (const char* made : {"shop.duckdb", "ops.db", ".qel-locks", ".qel", "target", "logs"})
    EXPECT_FALSE(qel::paths::exists(models + "/" + made)) << made;
  qel::duck::Connection c(qel::duck::Database::open(shop / "shop.duckdb"));
  EXPECT_EQ(c.query("select count(*) from main.orders").rows.at(0).at(0), 1);
  EXPECT_EQ(c.query("select count(*) from main.counted").rows.at(0).at(0), 1);
}

// A manifest cut short or written over is parsed again, as an older one is; where dbt cannot parse
// the project, one line names the file and what to run, and nothing is dropped or measured. Without
// any manifest, freshness measures nothing rather than hand the source on `ops` to dbt.
TEST(ProjectWhere, ADamagedManifestIsParsedAgainOrNamedInOneLine) {
  Shop shop("");
  const std::string manifest = shop / "target/manifest.json";
  const std::string script = shop.tmp / "dbt-script";
  write_file(script, "@parse fail 2 the project does not parse\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool parse_fails;
    int rc;
    std::string says;
    bool removed = false;  // the manifest gone rather than cut short
  };
  const Case cases[] = {
      {"cut short", {"retract", "--yes", "--select", "orders"}, false, 0, "OK retracted dev.main.orders"},
      {"cut short, for freshness", {"source", "freshness"}, false, 1, "ERROR freshness of crm.loads on ops"},
      {"cut short, dbt cannot parse",
       {"retract", "--yes", "--select", "orders"},
       true,
       1,
       "Nothing dropped: target/manifest.json cannot be read (parse error at line 1, column 3001), and dbt could "
       "not parse the project again: `dbt parse` exited with 2 — run it to see why, and fix the project first.\n"},
      {"cut short, dbt cannot parse, for freshness",
       {"source", "freshness"},
       true,
       1,
       "target/manifest.json cannot be read (parse error at line 1, column 3001), and dbt could not parse the "
       "project again"},
      {"gone, dbt cannot parse, for freshness",
       {"source", "freshness"},
       true,
       1,
       "Nothing measured: no target/manifest.json tells which sources live on other connections",
       true},
  };
  for (const auto& c : cases) {
    auto r = shop.qel({"seed"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = shop.qel({"compile"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string whole = read_file(manifest);
    ASSERT_GT(whole.size(), 3000U);
    if (c.removed) {
      std::filesystem::remove(manifest);
    } else {
      write_file(manifest, whole.substr(0, 3000));
    }
    std::filesystem::remove(script + ".state");
    r = shop.qel(c.args, "",
                 {{"QEL_DBT_STANDIN_SCRIPT", c.parse_fails ? std::optional<std::string>(script) : std::nullopt}});
    EXPECT_EQ(r.code, c.rc) << c.name << ": " << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.name;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("qel: parse error"))) << c.name;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("PASS freshness"))) << c.name;
    if (!c.parse_fails) {
      EXPECT_GT(read_file(manifest).size(), 3000U) << c.name;
    }
  }
}
