// A dbt project as a new user runs it, from the built binary with the dbt stand-in: `qel seed`
// lands the seeds where dbt's models look for them, what dbt builds goes into the materialization
// ledger, and a whole-project `qel retract --yes` then leaves nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/small_disk.hpp"
#include "support/testing.hpp"

using qel::Value;
using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
namespace ledger = qel::utils::materialization_ledger;

namespace {

// The layered shop (three seeds, staging views over them, two tables joining the views, and tests
// on both layers) on one output, with the transfer tool's home.
struct Shop : qel::testing::ShopProject {
  // `output`: the profile's one output mapping, "{dir}" standing for the project folder. Without
  // `shop`, only the project file, the profile and the tool's home: the test writes the rest.
  explicit Shop(const std::string& output, bool shop = true) {
    profile({{"dev", output}});
    sling_home();
    if (shop)
      layered();
    else
      project();
  }

  qel::process::Result qel(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env = {},
                           const std::string& cwd = "") const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd.empty() ? dir : cwd;
    o.env = {{"QEL_DBT", QEL_DBT_STANDIN},
             {"DBT_PROFILES_DIR", dir},
             {"QEL_SLING_BINARY", QEL_SLING_STANDIN},
             {"SLING_HOME_DIR", tmp / "sling-home"},
             {"HOME", tmp / "home"},
             {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
             {"QEL_DBT_STANDIN_SCRIPT", std::nullopt}};
    for (const auto& [k, v] : env) o.env[k] = v;
    return qel::process::run(o);
  }

  std::vector<Value> entries() const { return ledger::read_entries(dir); }

  // name -> {schema, kind, lane} of every ledger entry
  std::map<std::string, std::vector<std::string>> recorded() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : entries())
      out[e["name"].get<std::string>()] = {e["schema"].is_null() ? "null" : e["schema"].get<std::string>(),
                                           e["kind"].get<std::string>(), e["lane"].get<std::string>()};
    return out;
  }
};

// Every relation left in a DuckDB file, as schema.name.
std::vector<std::string> duckdb_relations(const std::string& path) {
  qel::duck::Connection con(qel::duck::Database::open(path));
  std::vector<std::string> out;
  for (const auto& row : con.query("select table_schema || '.' || table_name from information_schema.tables").rows)
    out.push_back(row.at(0).get<std::string>());
  return out;
}

// Every table and view of a SQLite file (none when there is no file).
std::vector<std::string> sqlite_relations(const std::string& path) {
  if (!qel::paths::exists(path)) return {};
  return qel::testing::SqliteFile(path, true).column("select name from sqlite_master where type in ('table', 'view')");
}

std::size_t position(const std::string& out, const std::string& relation) {
  return out.find("OK retracted dev.main." + relation + " ");
}

struct Output {
  const char* label;
  std::string yaml;
  bool sqlite;
};

}  // namespace

// seed, run, build and retract on a DuckDB output with and without `schema:` and on a SQLite one:
// the seeds land in `main` where the models read them, every node dbt built is recorded, and the
// retract takes everything off, the views before the tables they read, leaving the ledger empty.
TEST(DbtLandings, SeedBuildRetractLeavesNothing) {
  const std::vector<Output> outputs = {
      {"duckdb with schema", "{type: duckdb, path: {dir}/shop.duckdb, schema: main}", false},
      {"duckdb without schema", "{type: duckdb, path: {dir}/shop.duckdb}", false},
      {"sqlite without schema", "{type: sqlite, schemas_and_paths: {main: {dir}/shop.db}}", true},
  };
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.label);
    Shop shop(o.yaml);
    auto r = shop.qel({"seed"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const auto& [name, fields] : shop.recorded())
      EXPECT_EQ(fields, (std::vector<std::string>{"main", "seed", "seed"})) << name;
    r = shop.qel({"run"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = shop.qel({"build"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    // Eight relations, each once: a seed that dbt loaded again keeps one entry, the last.
    const std::map<std::string, std::vector<std::string>> want = {
        {"raw_customers", {"main", "seed", "dbt"}}, {"raw_orders", {"main", "seed", "dbt"}},
        {"raw_payments", {"main", "seed", "dbt"}},  {"stg_customers", {"main", "view", "dbt"}},
        {"stg_orders", {"main", "view", "dbt"}},    {"stg_payments", {"main", "view", "dbt"}},
        {"orders", {"main", "table", "dbt"}},       {"customers", {"main", "table", "dbt"}}};
    EXPECT_EQ(shop.recorded(), want);
    EXPECT_EQ(shop.entries().size(), 8u);
    for (const auto& e : shop.entries()) {
      EXPECT_EQ(e["connection"], "dev");
      EXPECT_EQ(e["engine"], o.sqlite ? "sqlite" : "duckdb");
      EXPECT_EQ(e["relation"], "main." + e["name"].get<std::string>());
      // The seeds' entries and dbt's name the one file both landed in.
      EXPECT_EQ(e["landed_in"], qel::paths::realpath(shop.dir + (o.sqlite ? "/shop.db" : "/shop.duckdb")));
      EXPECT_TRUE(e["rows"].is_null());
    }

    r = shop.qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Done. PASS=8 WARN=0 ERROR=0 SKIP=0 TOTAL=8"));
    // Leaves first: each table before the views it reads, each view before the seed it reads.
    EXPECT_LT(position(r.out, "customers"), position(r.out, "stg_customers")) << r.out;
    EXPECT_LT(position(r.out, "orders"), position(r.out, "stg_payments")) << r.out;
    EXPECT_LT(position(r.out, "stg_customers"), position(r.out, "raw_customers")) << r.out;
    EXPECT_LT(position(r.out, "stg_payments"), position(r.out, "raw_payments")) << r.out;
    EXPECT_NE(position(r.out, "raw_orders"), std::string::npos) << r.out;
    EXPECT_TRUE(shop.entries().empty());
    if (o.sqlite) {
      EXPECT_EQ(sqlite_relations(shop.dir + "/shop.db"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(duckdb_relations(shop.dir + "/shop.duckdb"), std::vector<std::string>{});
    }
  }
}

// What dbt did not build is not recorded: a failing model and what it skipped, the nodes a
// selection left out, and an earlier run's artifact when dbt stopped before running anything.
TEST(DbtLandings, OnlyWhatThisCommandBuilt) {
  Shop shop("{type: duckdb, path: {dir}/shop.duckdb}");
  auto r = shop.qel({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  r = shop.qel({"run", "--select", "stg_orders"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::set<std::string> names;
  for (const auto& e : shop.entries()) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"raw_customers", "raw_orders", "raw_payments", "stg_orders"}));

  // stg_payments fails; orders, which reads it, is skipped; the others build.
  write_file(shop.dir + "/models/staging/stg_payments.sql", "select * from no_such_table\n");
  r = shop.qel({"build"});
  EXPECT_NE(r.code, 0) << r.out << r.err;
  names.clear();
  for (const auto& e : shop.entries()) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"raw_customers", "raw_orders", "raw_payments", "stg_orders", "stg_customers",
                                          "customers"}));

  // dbt stops before any node: the previous artifact is not this command's.
  r = shop.qel({"retract", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(shop.entries().empty());
  write_file(shop.tmp / "dbt-script", "@run fail stopped\n");
  r = shop.qel({"run"}, {{"QEL_DBT_STANDIN_SCRIPT", shop.tmp / "dbt-script"}});
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(shop.entries().empty());
}

// A clone lands as a run does: each relation dbt's clone made is recorded on the output it went to,
// with the kind dbt made it (on DuckDB a view of the state's relation, whatever the model's
// materialization), a second clone that finds them there records nothing more, and a whole-project
// retract takes the clones back with everything else.
TEST(DbtLandings, ClonesAreRecordedAndRetracted) {
  Shop shop("{type: duckdb, path: {dir}/shop.duckdb}");
  shop.profile({{"dev", "{type: duckdb, path: {dir}/shop.duckdb}"},
                {"dev2", "{type: duckdb, path: {dir}/shop.duckdb, schema: dev2}"}});
  ASSERT_EQ(shop.qel({"build"}).code, 0);
  qel::paths::make_dirs(shop.dir + "/prod_state");
  write_file(shop.dir + "/prod_state/manifest.json", qel::testing::read_file(shop.dir + "/target/manifest.json"));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("clone " + std::to_string(round + 1));
    auto r = shop.qel({"clone", "--state", "prod_state", "--target", "dev2"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("warning"))) << r.err;
    std::map<std::string, std::string> cloned;
    for (const auto& e : shop.entries()) {
      if (e["connection"] != "dev2") continue;
      EXPECT_EQ(e["schema"], "dev2");
      EXPECT_EQ(e["lane"], "dbt");
      EXPECT_EQ(e["landed_in"], qel::paths::realpath(shop.dir + "/shop.duckdb"));
      EXPECT_TRUE(cloned.emplace(e["name"].get<std::string>(), e["kind"].get<std::string>()).second) << e.dump();
    }
    EXPECT_EQ(cloned.size(), 8u);
    EXPECT_EQ(cloned["customers"], "view");
    EXPECT_EQ(cloned["raw_orders"], "view");
    EXPECT_EQ(shop.entries().size(), 16u);
  }
  EXPECT_THAT(duckdb_relations(shop.dir + "/shop.duckdb"), ::testing::Contains("dev2.customers"));

  auto r = shop.qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("OK retracted dev2.dev2.customers "));
  EXPECT_TRUE(shop.entries().empty());
  EXPECT_EQ(duckdb_relations(shop.dir + "/shop.duckdb"), std::vector<std::string>{});
}

// A run that cannot record what it lands does not build: with the ledger unreadable, or `.qel` on
// a disk without room, run, build, snapshot and clone each stop in one line naming the file before
// dbt starts, and the warehouse is as it was.
TEST(DbtLandings, ARunThatCannotRecordDoesNotBuild) {
  Shop shop("{type: duckdb, path: {dir}/shop.duckdb}");
  write_file(shop.dir + "/snapshots/customers.sql",
             "{% snapshot customers_snapshot %}\n"
             "{{ config(target_schema='history', unique_key='id', strategy='check', check_cols='all') }}\n"
             "select * from {{ ref('raw_customers') }}\n{% endsnapshot %}\n");
  ASSERT_EQ(shop.qel({"seed"}).code, 0);
  ASSERT_EQ(shop.qel({"parse"}).code, 0);
  qel::paths::make_dirs(shop.dir + "/prod_state");
  write_file(shop.dir + "/prod_state/manifest.json", qel::testing::read_file(shop.dir + "/target/manifest.json"));
  const std::vector<std::string> seeded = duckdb_relations(shop.dir + "/shop.duckdb");
  const std::string calls = shop.tmp / "dbt-calls";
  const std::vector<std::vector<std::string>> commands = {
      {"run"}, {"build"}, {"snapshot"}, {"clone", "--state", "prod_state"}};

  // Each command stops with `line` on stderr and dbt never runs it.
  const auto refused = [&](const std::string& line) {
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0]);
      std::filesystem::remove(calls);
      const auto r = shop.qel(command, {{"QEL_DBT_STANDIN_ARGV", calls}});
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      const auto lines = qel::text::splitlines(r.err);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("dbt was not started") != std::string::npos; }),
                1)
          << r.err;
      EXPECT_TRUE(qel::testing::has_line(r.err, "qel: dbt was not started: " + line)) << r.err;
      const std::string called = qel::paths::exists(calls) ? qel::testing::read_file(calls) : "";
      EXPECT_THAT(called, Not(HasSubstr("\"" + command[0] + "\""))) << called;
      EXPECT_EQ(duckdb_relations(shop.dir + "/shop.duckdb"), seeded);
    }
  };

  {
    SCOPED_TRACE("a ledger that is no ledger");
    const std::string path = shop.dir + "/.qel/materializations.json";
    const std::string kept = qel::testing::read_file(path);
    write_file(path, "not a ledger");
    refused(path + " cannot be read as the materialization ledger (it is not JSON)");
    EXPECT_EQ(qel::testing::read_file(path), "not a ledger");
    write_file(path, kept);
  }
  {
    SCOPED_TRACE("a full disk");
    qel::testing::SmallDisk disk(shop.tmp / "disk", 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    std::filesystem::copy(shop.dir + "/.qel", disk.path() + "/qel", std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(shop.dir + "/.qel");
    std::filesystem::create_directory_symlink(disk.path() + "/qel", shop.dir + "/.qel");
    disk.fill(disk.path() + "/filler", 0);
    refused(shop.dir + "/.qel is full (");
  }
}

// A PostgreSQL output without `schema` keeps "public", as dbt's adapter does.
TEST(DbtLandings, PostgresWithoutSchemaKeepsPublic) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  Shop shop("{type: duckdb, path: {dir}/shop.duckdb}");
  std::string pg = qel::testing::postgres_output_yaml(6);
  pg.erase(pg.find("      schema: public\n"), std::string("      schema: public\n").size());
  shop.profile({{"dev", "{type: duckdb, path: {dir}/shop.duckdb}"}, {"pg", pg}});
  const std::string seed = "landings_" + std::to_string(::getpid());
  write_file(shop.dir + "/seeds/" + seed + ".csv", "id\n1\n");
  qel::testing::psql("drop table if exists public." + seed);

  auto r = shop.qel({"seed", "--target", "pg", "--select", seed});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(qel::testing::psql("select count(*) from public." + seed), "1");
  EXPECT_EQ(shop.recorded()[seed], (std::vector<std::string>{"public", "seed", "seed"}));

  ASSERT_EQ(shop.qel({"parse"}).code, 0);
  r = shop.qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("OK retracted pg.public." + seed + " "));
  EXPECT_EQ(qel::testing::psql("select count(*) from information_schema.tables where table_name = '" + seed + "'"),
            "0");
}

// A snapshot that `qel snapshot` built is recorded as one, and a whole-project retract drops it
// with the seed it read.
TEST(DbtLandings, SnapshotIsRecordedAndRetracted) {
  Shop shop("{type: duckdb, path: {dir}/shop.duckdb, schema: main}");
  write_file(shop.dir + "/snapshots/customers.sql",
             "{% snapshot customers_snapshot %}\n"
             "{{ config(target_schema='history', unique_key='id', strategy='check', check_cols='all') }}\n"
             "select * from {{ ref('raw_customers') }}\n{% endsnapshot %}\n");
  auto r = shop.qel({"seed", "--select", "raw_customers"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  r = shop.qel({"snapshot"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("OK snapshotted history.customers_snapshot"));
  const std::map<std::string, std::vector<std::string>> want = {{"raw_customers", {"main", "seed", "seed"}},
                                                                {"customers_snapshot", {"history", "snapshot", "dbt"}}};
  EXPECT_EQ(shop.recorded(), want);
  EXPECT_THAT(duckdb_relations(shop.dir + "/shop.duckdb"), ::testing::Contains("history.customers_snapshot"));

  r = shop.qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("OK retracted dev.history.customers_snapshot "));
  EXPECT_TRUE(shop.entries().empty());
  EXPECT_EQ(duckdb_relations(shop.dir + "/shop.duckdb"), std::vector<std::string>{});
}

// Run from another folder with --project-dir and no DBT_PROFILES_DIR, the verbs handed to dbt read
// the project's profiles.yml as qel's own verbs do; `--profiles-dir` given stays the only one.
// `source snapshot-freshness` reaches dbt in the spelling it takes, and writes its -o file.
TEST(DbtLandings, PassedVerbsFromAnotherFolderReadTheProjectProfiles) {
  Shop shop("{type: duckdb, path: {dir}/shop.duckdb}");
  write_file(shop.dir + "/seeds/events.csv", "id,loaded_at\n1,2020-01-01 00:00:00\n");
  write_file(shop.dir + "/models/sources.yml",
             "version: 2\nsources:\n  - name: raw\n    schema: main\n    loaded_at_field: loaded_at\n"
             "    freshness: {warn_after: {count: 1, period: day}}\n    tables: [{name: events}]\n");
  const std::string elsewhere = shop.tmp / "elsewhere";
  qel::paths::make_dirs(elsewhere);
  const std::map<std::string, std::optional<std::string>> env = {{"DBT_PROFILES_DIR", std::nullopt}};

  auto r = shop.qel({"build", "--project-dir", "../shop"}, env, elsewhere);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("OK created sql table model main.orders"));
  r = shop.qel({"ls", "--project-dir", "../shop", "--resource-type", "model", "--output", "name", "-q"}, env,
               elsewhere);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("stg_orders\n"));

  r = shop.qel({"source", "snapshot-freshness", "--project-dir", "../shop", "-o", "out/f.json"}, env, elsewhere);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const Value fresh = qel::parse_json(qel::testing::read_file(elsewhere + "/out/f.json"));
  ASSERT_EQ(fresh["results"].size(), 1u) << fresh.dump();
  EXPECT_EQ(fresh["results"][0]["unique_id"], "source.shop.raw.events");
  EXPECT_EQ(fresh["results"][0]["status"], "warn");

  // A --profiles-dir of the user's is the only one: where it holds no profiles.yml the command stops
  // in one line before dbt starts, reading no other file.
  qel::paths::make_dirs(shop.tmp / "none");
  r = shop.qel({"ls", "--project-dir", "../shop", "--profiles-dir", shop.tmp / "none"}, env, elsewhere);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qel: error: profiles.yml not found at " + (shop.tmp / "none") +
                       "/profiles.yml (--profiles-dir names that folder); qel reads no other profiles.yml in its "
                       "place\n");
  EXPECT_EQ(r.out, "");
}

namespace {

// The column names of one relation in `main`, in order.
std::vector<std::string> columns_of(const std::string& path, bool sqlite, const std::string& table) {
  std::vector<std::string> out;
  if (!sqlite) {
    qel::duck::Connection con(qel::duck::Database::open(path));
    for (const auto& row : con.query("select column_name from information_schema.columns where table_schema = 'main' "
                                     "and table_name = '" +
                                     table + "' order by ordinal_position")
                               .rows)
      out.push_back(row.at(0).get<std::string>());
    return out;
  }
  if (!qel::paths::exists(path)) return out;
  return qel::testing::SqliteFile(path, true)
      .column("select name from pragma_table_info('" + table + "') order by cid");
}

}  // namespace

// Seeds that dbt's configs switch off through a var, every one or some, are neither loaded nor
// recorded, as `dbt seed` leaves them; what dbt builds then reads what was loaded, and a second
// whole-project retract says what the project declares.
TEST(DbtLandings, SeedsDisabledThroughAVarAreNotLoaded) {
  struct Case {
    const char* label;
    std::string seeds_config;  // the `seeds:` tree of dbt_project.yml
    std::string model;         // models/report.sql
    const char* verb;
    std::vector<std::string> seeded, built;
    const char* second_retract;
  };
  const std::vector<Case> cases = {
      {"every seed",
       "seeds:\n  shop:\n    +enabled: \"{{ var('load_source_data', false) }}\"\n",
       "select 1 as id\n",
       "build",
       {},
       {"main.report"},
       "this project declares 1 relation, and the materialization ledger records none of them as landed: qel holds "
       "no record of materializing them, anywhere."},
      {"one seed",
       "seeds:\n  shop:\n    raw_orders:\n      +enabled: \"{{ var('load_orders', false) }}\"\n",
       "select id, name from {{ ref('raw_customers') }}\n",
       "run",
       {"raw_customers"},
       {"main.raw_customers", "main.report"},
       "this project declares 2 relations, and the materialization ledger records none of them as landed: qel holds "
       "no record of materializing them, anywhere."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Shop shop("{type: duckdb, path: {dir}/shop.duckdb}", false);
    shop.project(c.seeds_config)
        .seed("raw_customers", "id,name\n1,Ada\n2,Grace\n")
        .seed("raw_orders", "id,customer_id\n10,1\n")
        .model("report", c.model);

    auto r = shop.qel({"seed"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Could not resolve"))) << r.out << r.err;
    std::vector<std::string> seeded;
    for (const auto& e : shop.entries()) seeded.push_back(e["name"].get<std::string>());
    EXPECT_EQ(seeded, c.seeded);
    if (c.seeded.empty()) {
      EXPECT_THAT(r.out, HasSubstr("  Nothing to do. Try checking your model configs and your selection arguments\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("START")));
    } else {
      EXPECT_THAT(r.out, HasSubstr("Done. PASS=1 WARN=0 ERROR=0 SKIP=0 TOTAL=1"));
    }

    r = shop.qel({c.verb});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(duckdb_relations(shop.dir + "/shop.duckdb"), ::testing::UnorderedElementsAreArray(c.built));

    r = shop.qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(duckdb_relations(shop.dir + "/shop.duckdb"), std::vector<std::string>{});
    r = shop.qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("  Nothing to drop — " + std::string(c.second_retract) + "\n"));
  }
}

// Headers that snake casing would rename (a leading underscore, a space, camelCase) land on DuckDB
// and SQLite under the file's own names, where the project's models, written for `dbt seed`, look
// for them. An explicit casing renames them and says so on the line after the seed's status.
TEST(DbtLandings, SeedColumnsKeepTheFileNamesOnFileDatabases) {
  const std::vector<Output> outputs = {
      {"duckdb", "{type: duckdb, path: {dir}/shop.duckdb}", false},
      {"sqlite", "{type: sqlite, schemas_and_paths: {main: {dir}/shop.db}}", true},
  };
  const std::vector<std::string> file_names = {"id", "_loaded_at", "Strata Name", "processedAt"};
  const std::string renamed =
      "  renamed for the target: _loaded_at → loaded_at, Strata Name → strata_name, processedAt → processed_at; "
      "--column-casing source keeps the file's names\n";
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.label);
    Shop shop(o.yaml, false);
    const std::string db = shop.dir + (o.sqlite ? "/shop.db" : "/shop.duckdb");
    write_file(shop.dir + "/seeds/events.csv",
               "id,_loaded_at,Strata Name,processedAt\n1,2024-01-01,North,2024-01-02\n");
    write_file(
        shop.dir + "/models/event_report.sql",
        "select id, _loaded_at, \"Strata Name\" as strata, \"processedAt\" as processed from {{ ref('events') }}\n");

    auto r = shop.qel({"seed"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("renamed for the target")));
    EXPECT_EQ(columns_of(db, o.sqlite, "events"), file_names);
    r = shop.qel({"run"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(columns_of(db, o.sqlite, "event_report"),
              (std::vector<std::string>{"id", "_loaded_at", "strata", "processed"}));

    // Asked for snake casing (the table made anew), for a model written for the renamed columns.
    r = shop.qel({"seed", "--column-casing", "snake", "--full-refresh"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("OK loaded seed file main.events"));
    EXPECT_THAT(r.out, HasSubstr(renamed));
    EXPECT_EQ(columns_of(db, o.sqlite, "events"),
              (std::vector<std::string>{"id", "loaded_at", "strata_name", "processed_at"}));
    write_file(shop.dir + "/models/event_report.sql",
               "select id, loaded_at, strata_name as strata, processed_at as processed from {{ ref('events') }}\n");
    r = shop.qel({"run"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    r = shop.qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    r = shop.qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("  Nothing to drop — this project declares 2 relations, and the materialization "
                                 "ledger records none of them as landed"));
  }
}

// A relation qel loaded and dbt then landed again leaves the metadata store's record of qel's load
// (its count and the file's columns, no longer what stands), on DuckDB and SQLite; the seeds dbt
// did not land keep theirs, and a later load of qel's is recorded anew.
TEST(DbtLandings, ALandingThroughDbtReplacesTheStoresRecordOfALoad) {
  const std::vector<Output> outputs = {
      {"duckdb", "{type: duckdb, path: {dir}/shop.duckdb}", false},
      {"sqlite", "{type: sqlite, schemas_and_paths: {main: {dir}/shop.db}}", true},
  };
  // What the store records after each step: relation -> verified rows.
  using Counts = std::map<std::string, long long>;
  const auto recorded = [](const Shop& shop) {
    Counts out;
    for (const auto& row : qel::metadata::store::MetadataStore(shop.dir).landed())
      out[row["relation"].get<std::string>()] =
          row["verified_rows"].is_null() ? -1 : row["verified_rows"].get<long long>();
    return out;
  };
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.label);
    Shop shop(o.yaml);
    struct Step {
      const char* label;
      std::vector<std::string> args;
      std::string orders;  // raw_orders.csv before the step
      Counts want;
    };
    const std::vector<Step> steps = {
        {"qel seed",
         {"seed"},
         "id,customer_id,status\n10,1,placed\n11,2,shipped\n12,1,shipped\n13,2,placed\n",
         {{"raw_customers", 2}, {"raw_orders", 4}, {"raw_payments", 3}}},
        {"build through dbt",
         {"build", "--select", "raw_orders"},
         "id,customer_id,status\n10,1,placed\n",
         {{"raw_customers", 2}, {"raw_payments", 3}}},
        {"qel seed again",
         {"seed", "--select", "raw_orders"},
         "id,customer_id,status\n10,1,placed\n11,2,shipped\n",
         {{"raw_customers", 2}, {"raw_orders", 2}, {"raw_payments", 3}}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.label);
      write_file(shop.dir + "/seeds/raw_orders.csv", step.orders);
      const auto r = shop.qel(step.args);
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
      EXPECT_EQ(recorded(shop), step.want);
    }
  }
}
