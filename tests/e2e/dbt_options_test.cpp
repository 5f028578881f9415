// qel's own verbs read dbt's variables and flags as dbt reads them, from the built binary with both
// stand-ins: the project DBT_PROJECT_DIR names, the --vars a seed's configs render with, a usage
// error before anything runs, and the help and refusals a user meets first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "support/testing.hpp"

using qel::testing::read_file;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// The shop on a DuckDB default target `dev` with the seed raw_customers (one row), and a SQLite
// output `ops` where the source crm.loads lives (three rows loaded 3 hours ago, id 1 twice).
struct Shop : qel::testing::ShopProject {
  explicit Shop(const std::string& settings = "") {
    project(settings)
        .profile({{"dev", duckdb_output()}, {"ops", sqlite_output()}}, "dev")
        .seed("raw_customers", "id,name\n1,ann\n")
        .model("counted", "select 1 as id\n")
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
  }

  qel::process::Result qel(const std::vector<std::string>& args, const Env& env = {},
                           const std::string& cwd = "") const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd.empty() ? dir : cwd;
    o.env = standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    o.env["DBT_PROFILES_DIR"] = dir;
    o.env["DBT_TARGET_PATH"] = std::nullopt;
    o.env["DBT_LOG_PATH"] = std::nullopt;
    for (const auto& [name, value] : env) o.env[name] = value;
    return qel::process::run(o);
  }

  long long count(const std::string& relation) const {
    qel::duck::Connection c(qel::duck::Database::open(dir + "/shop.duckdb"));
    return c.query("select count(*) from " + relation).rows.at(0).at(0).get<long long>();
  }
  bool has_table(const std::string& name) const {
    qel::duck::Connection c(qel::duck::Database::open(dir + "/shop.duckdb"));
    return c.query("select count(*) from information_schema.tables where table_name = '" + name + "'")
               .rows.at(0)
               .at(0)
               .get<long long>() > 0;
  }
};

// How many journal records of `verb` a project's .qel holds.
int journaled(const std::string& project, const std::string& verb) {
  const std::string folder = project + "/.qel/executions";
  if (!qel::paths::is_dir(folder)) return 0;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    n += entry.path().filename().string().find("-" + verb) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

// In a monorepo, DBT_PROJECT_DIR names the project every verb acts on, relative to where the user
// stands or absolute, from inside the outer project or from no project at all; the journal and
// the ledger are that project's. --project-dir still wins over the variable.
TEST(DbtOptions, TheProjectDbtProjectDirNamesIsTheOneEveryVerbActsOn) {
  Shop shop;
  const std::string inner = shop / "subprojects/shop3";
  write_file(inner + "/dbt_project.yml", "name: shop3\nprofile: shop\n");
  write_file(inner + "/seeds/raw_customers.csv", "id,name\n1,ann\n2,bob\n3,cy\n");
  write_file(inner + "/models/inner_only.sql", "select 7 as id\n");
  const std::string nowhere = shop.tmp / "elsewhere";
  std::filesystem::create_directories(nowhere);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string variable;
    std::string cwd;
    int rc;
    std::string says;
  };
  const Case cases[] = {
      {"seed, relative", {"seed", "--select", "raw_customers"}, "subprojects/shop3", "", 0, "PASS=1"},
      {"run from the outer project", {"run", "--select", "inner_only"}, "subprojects/shop3", "", 0, "OK created"},
      {"show", {"show", "--select", "inner_only"}, "subprojects/shop3", "", 0, "inner_only"},
      {"seed from no project", {"seed", "--select", "raw_customers"}, inner, nowhere, 0, "PASS=1"},
      {"retract",
       {"retract", "--yes", "--select", "inner_only"},
       inner,
       nowhere,
       0,
       "OK retracted dev.main.inner_only"},
      {"a folder without dbt_project.yml", {"seed"}, nowhere, "", 1, "No dbt_project.yml found in " + nowhere},
      {"--project-dir wins", {"seed", "--project-dir", shop.dir}, inner, "", 0, "PASS=1"},
  };
  for (const auto& c : cases) {
    const auto r = shop.qel(c.args, {{"DBT_PROJECT_DIR", c.variable}}, c.cwd);
    EXPECT_EQ(r.code, c.rc) << c.name << ": " << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.name;
    if (c.name == "seed, relative") {
      EXPECT_EQ(shop.count("main.raw_customers"), 3) << "the inner project's seed is loaded";
    }
  }
  EXPECT_EQ(shop.count("main.raw_customers"), 1) << "the outer seed, loaded last through --project-dir";
  EXPECT_FALSE(shop.has_table("inner_only"));
  // The inner project's records are its own; the outer one holds only its own seed's run.
  EXPECT_EQ(journaled(inner, "seed"), 2);
  EXPECT_EQ(journaled(inner, "run"), 1);
  EXPECT_EQ(journaled(inner, "retract"), 1);
  EXPECT_EQ(journaled(shop.dir, "seed"), 1);
  EXPECT_EQ(journaled(shop.dir, "run"), 0);
  EXPECT_THAT(read_file(inner + "/.qel/materializations.json"), HasSubstr("raw_customers"));
  EXPECT_FALSE(qel::paths::exists(nowhere + "/.qel"));
}

// A misspelt option stops source freshness and test before any lane acts: nothing is measured,
// sources.json is not written, no test runs; what the verbs take still runs.
TEST(DbtOptions, AUsageErrorStopsBeforeAnythingRuns) {
  Shop shop;
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string says;
  };
  const Case cases[] = {
      {{"source", "freshness", "--selct", "source:crm"}, 2, "error: unrecognized arguments: --selct"},
      {{"test", "--selct", "source:crm.loads"}, 2, "error: unrecognized arguments: --selct"},
      {{"test", "--select", "source:crm.loads", "--taget", "ops"}, 2, "error: unrecognized arguments: --taget"},
      {{"--no-partial-parse", "test", "--select", "source:crm.loads"}, 1, "FEDERATED FAIL 1 in "},
      {{"source", "freshness", "-o", "fresh.json"}, 1, "ERROR freshness of crm.loads on ops"},
  };
  for (const auto& c : cases) {
    const auto r = shop.qel(c.args);
    const std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.code, c.rc) << what << ": " << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << what;
    if (c.rc == 2) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("FEDERATED"))) << what;
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("freshness of"))) << what;
      EXPECT_FALSE(qel::paths::exists(shop / "target/sources.json")) << what;
    }
  }
  EXPECT_THAT(read_file(shop / "fresh.json"), HasSubstr("source.shop.crm.loads"));
}

// Seeds switched on, renamed and typed through var(), as the published jaffle-shop loads its
// own: qel seed and qel retract take --vars (after the verb or before it), --target-path,
// --log-path and -q as dbt's seed does, and a --vars that is no mapping is a usage error.
TEST(DbtOptions, SeedAndRetractRenderTheProjectWithTheVarsGiven) {
  Shop shop(
      "seeds:\n  shop:\n    raw_customers:\n"
      "      +enabled: \"{{ var('load_source_data', false) }}\"\n"
      "      +alias: \"{{ var('customers_alias', 'raw_customers') }}\"\n"
      "      +column_types: {id: \"{{ var('id_type', 'integer') }}\"}\n");
  const std::string on = "{\"load_source_data\": true}";
  const std::string renamed = "{load_source_data: true, customers_alias: clients, id_type: varchar}";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int rc;
    std::string says;
    std::string never = "";
  };
  const Case cases[] = {
      {"no vars: switched off", {"seed"}, 0, "Nothing to do", "OK loaded"},
      {"switched on", {"seed", "--full-refresh", "--vars", on}, 0, "OK loaded seed file main.raw_customers"},
      {"renamed, typed, before the verb", {"--vars", renamed, "seed"}, 0, "OK loaded seed file main.clients"},
      {"quiet", {"-q", "seed", "--vars", on, "--target-path", "tp", "--log-path", "lp"}, 0, "", "OK loaded"},
      {"no mapping", {"seed", "--vars", "[1, 2]"}, 2, "argument --vars: a YAML mapping is needed"},
      {"no YAML", {"seed", "--vars", "{password: s3cr3t-value"}, 2, "argument --vars: a YAML mapping", "s3cr3t"},
      {"retract, renamed",
       {"retract", "--yes", "--select", "raw_customers", "--vars", renamed},
       0,
       "OK retracted dev.main.clients",
       "raw_customers"},
      {"retract, quiet", {"retract", "--yes", "-q", "--select", "raw_customers", "--vars", on}, 0, "", "OK retracted"},
  };
  for (const auto& c : cases) {
    const auto r = shop.qel(c.args);
    EXPECT_EQ(r.code, c.rc) << c.name << ": " << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.name;
    if (!c.never.empty()) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.never))) << c.name;
    }
    if (c.name == "renamed, typed, before the verb") {
      qel::duck::Connection con(qel::duck::Database::open(shop / "shop.duckdb"));
      EXPECT_EQ(con.query("select data_type from information_schema.columns where table_name = 'clients' and "
                          "column_name = 'id'")
                    .rows.at(0)
                    .at(0),
                "VARCHAR");
    }
    if (c.name == "quiet") {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(shop.has_table("clients"));
  EXPECT_FALSE(shop.has_table("raw_customers"));

  // A column type through var() alone (nothing that places the seed) is rendered too.
  shop.project("seeds:\n  shop:\n    raw_customers:\n      +column_types: {id: \"{{ var('id_type', 'integer') }}\"}\n");
  const auto r = shop.qel({"seed", "--vars", "{id_type: varchar}"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  qel::duck::Connection con(qel::duck::Database::open(shop / "shop.duckdb"));
  EXPECT_EQ(con.query("select data_type from information_schema.columns where table_name = 'raw_customers' and "
                      "column_name = 'id'")
                .rows.at(0)
                .at(0),
            "VARCHAR");
}

// The smalls a user meets first: qel run's help is qel's page, as build's is, and show names a
// --project-dir that holds no project rather than ask for --select.
TEST(DbtOptions, HelpAndAFolderThatIsNoProjectAreSaidInQelsWords) {
  Shop shop;
  const std::string empty = shop.tmp / "empty";
  std::filesystem::create_directories(empty);
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string says;
  };
  const Case cases[] = {
      {{"run", "--help"}, 0, "usage: qel run [OPTIONS]"},
      {{"build", "--help"}, 0, "usage: qel build [OPTIONS]"},
      {{"show", "--project-dir", empty}, 1, "No dbt_project.yml found in " + empty},
      {{"show", "--project-dir", empty, "--select", "counted"}, 1, "No dbt_project.yml found in " + empty},
  };
  for (const auto& c : cases) {
    const auto r = shop.qel(c.args);
    EXPECT_EQ(r.code, c.rc) << c.args[0] << ": " << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.args[0];
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("stand-in"))) << c.args[0];
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("needs something to preview"))) << c.args[0];
  }
  EXPECT_THAT(shop.qel({"run", "--help"}).out, StartsWith("usage: qel run [OPTIONS]\n\nQEL run — "));
}
