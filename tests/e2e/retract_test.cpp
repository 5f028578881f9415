// `qel retract --yes` from the built binary, after `qel seed`, on a DuckDB file, a filesystem
// output and PostgreSQL (when scripts/with-postgres provides one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::TempDir;
using qel::testing::write_file;

// The throwaway PostgreSQL as an output's block lines, in schema `schema` (and database `dbname`
// when given).
std::string pg_output(const std::string& schema, const std::string& dbname = "") {
  qel::Value pg = qel::testing::postgres_output();
  if (!dbname.empty()) pg["dbname"] = dbname;
  pg["schema"] = schema;
  return qel::testing::yaml_lines(pg, 6);
}

class RetractE2E : public ::testing::Test {
 protected:
  // The shop project; the warehouses and the transfer tool's home lie beside it in `dir`.
  qel::testing::ShopProject shop;
  TempDir& dir = shop.tmp;
  std::string pg_schema = "retract_e2e_" + std::to_string(::getpid());

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"duck", "{type: duckdb, path: " + (dir / "wh.duckdb") + ", schema: main}"},
        {"files", "{type: filesystem, path: " + (dir / "out") + "}"}};
    if (qel::testing::have_postgres()) {
      outputs.emplace_back("pg", pg_output(pg_schema));
      outputs.emplace_back("nodb", pg_output("x", "no_such_db_qel"));
    }
    shop.project().profile(outputs, "duck").seed("orders", "id\n1\n2\n").seed("lines", "id\n1\n").sling_home();
    write_file(shop / "target/manifest.json",
               R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v11.json"},
                   "nodes": {"seed.shop.orders": {"name": "orders", "resource_type": "seed", "schema": "main", "config": {}},
                             "seed.shop.lines": {"name": "lines", "resource_type": "seed", "schema": "main", "config": {}}},
                   "child_map": {}})j");
  }

  std::vector<std::string> argv(const std::vector<std::string>& verb_and_args) {
    std::vector<std::string> out = {qel::testing::binary_dir() + "/bin/qel"};
    out.insert(out.end(), verb_and_args.begin(), verb_and_args.end());
    for (const char* flag : {"--project-dir", "--profiles-dir"}) {
      out.push_back(flag);
      out.push_back(shop.dir);
    }
    return out;
  }

  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> script = std::nullopt) {
    return {{"QEL_SLING_BINARY", QEL_SLING_STANDIN}, {"SLING_HOME_DIR", dir / "sling-home"}, {"HOME", dir / "home"},
            {"QEL_SLING_STANDIN_SCRIPT", script},    {"DBT_PROFILES_DIR", std::nullopt},     {"QEL_DBT", "/bin/false"}};
  }

  qel::process::Result qel(const std::vector<std::string>& verb_and_args) {
    qel::process::Options opts;
    opts.argv = argv(verb_and_args);
    opts.env = env();
    return qel::process::run(opts);
  }
};

std::string normalized(const std::string& s) {
  static const qel::Regex stamp(R"((?m)^\d\d:\d\d:\d\d  )");
  static const qel::Regex secs(R"(\d+\.\d\d(s| seconds))");
  static const qel::Regex dots(R"( \.{2,} )");
  std::string out = stamp.sub("HH:MM:SS  ", s);
  out = secs.sub("T\\1", out);
  return dots.sub(" .. ", out);
}

TEST_F(RetractE2E, SeedsOffEveryEngineThenAllAbsent) {
  ASSERT_EQ(qel({"seed"}).code, 0);
  ASSERT_EQ(qel({"seed", "--target", "files", "-s", "lines"}).code, 0);
  ASSERT_TRUE(qel::paths::is_file(dir / "out/lines.parquet"));
  const bool pg = qel::testing::have_postgres();
  if (pg) {
    ASSERT_EQ(qel({"seed", "--target", "pg", "-s", "orders"}).code, 0);
  }
  ASSERT_EQ(qel::utils::materialization_ledger::read_entries(shop.dir).size(), pg ? 4u : 3u);

  auto r = qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::string n = normalized(r.out);
  // The ledger completes the plan with what the manifest does not place (the files object, the
  // pg seed), after the manifest's rows.
  EXPECT_NE(
      n.find("HH:MM:SS  1 of " + std::string(pg ? "4" : "3") + " OK retracted duck.main.orders .. [DROP TABLE in Ts]"),
      std::string::npos)
      << n;
  EXPECT_NE(n.find("OK retracted duck.main.lines .. [DROP TABLE in Ts]"), std::string::npos) << n;
  EXPECT_NE(n.find("OK retracted files.lines .. [DELETE in Ts]"), std::string::npos) << n;
  if (pg) {
    EXPECT_NE(n.find("OK retracted pg." + pg_schema + ".orders .. [DROP TABLE in Ts]"), std::string::npos) << n;
  }
  EXPECT_NE(n.find("Removed " + std::string(pg ? "4" : "3") + " entries from the materialization ledger."),
            std::string::npos)
      << n;
  EXPECT_FALSE(qel::paths::exists(dir / "out/lines.parquet"));
  EXPECT_TRUE(qel::utils::materialization_ledger::read_entries(shop.dir).empty());
  EXPECT_TRUE(qel::metadata::store::MetadataStore(shop.dir).landed().empty());
  {
    qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
    EXPECT_TRUE(con.query("select * from information_schema.tables").rows.empty());
  }

  // Again, narrowed (the ledger is not consulted): both seeds are already gone.
  r = qel({"retract", "--yes", "-m", "orders", "lines"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  n = normalized(r.out);
  EXPECT_NE(n.find("OK retracted duck.main.orders .. [ABSENT in Ts]"), std::string::npos) << n;
  EXPECT_NE(n.find("HH:MM:SS  Nothing to drop — all 2 relation(s) were already absent from their engines."),
            std::string::npos)
      << n;
}

// A plan on a DuckDB or SQLite file that is not there: the relation is absent, and no file is made.
TEST_F(RetractE2E, MissingDatabaseFileIsAbsentAndNeverCreated) {
  for (const std::string type : {"duckdb", "sqlite"}) {
    SCOPED_TRACE(type);
    const std::string file = dir / ("gone-" + type + ".db");
    shop.profile(
        {{"gone", "{type: " + type + ", " + (type == "duckdb" ? "path: " : "database: ") + file + ", schema: main}"}},
        "gone");
    write_file(shop / "target/manifest.json",
               R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                   "nodes": {"model.shop.m": {"name": "m", "resource_type": "model", "schema": "main",
                                           "config": {"materialized": "table"}}}, "child_map": {}})j");
    auto r = qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string n = normalized(r.out);
    EXPECT_NE(n.find("1 of 1 OK retracted gone.main.m .. [ABSENT in Ts]"), std::string::npos) << n;
    EXPECT_FALSE(qel::paths::lexists(file));
  }
}

TEST_F(RetractE2E, MissingDatabaseIsAnError) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  write_file(shop / "target/manifest.json",
             R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                 "nodes": {"model.shop.m": {"name": "m", "resource_type": "model", "schema": "x",
                                         "config": {"materialized": "table", "target": "nodb"}}}, "child_map": {}})j");
  auto r = qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string n = normalized(r.out);
  EXPECT_NE(n.find("HH:MM:SS  1 of 1 ERROR retracting nodb.x.m .. [ERROR in Ts]\nHH:MM:SS    "), std::string::npos)
      << n;
  EXPECT_NE(n.find("no_such_db_qel"), std::string::npos) << n;
  EXPECT_EQ(n.find("password="), std::string::npos);
  // The error names the connection, not the variable that carried its string to the tool.
  EXPECT_NE(n.find("(nodb)"), std::string::npos) << n;
  EXPECT_EQ(n.find("QEL_EXEC"), std::string::npos) << n;
  EXPECT_NE(n.find("Done. PASS=0 WARN=0 ERROR=1 SKIP=0 TOTAL=1"), std::string::npos) << n;
}

// Seeds whose names PostgreSQL cuts to 63 bytes (lower case, upper case, a two-byte character
// across byte 63), landed in PostgreSQL by dbt (qel's own seed refuses such a name) while the
// manifest was compiled for the DuckDB default (schema main): a retract on pg, narrowed to them or
// whole, drops each from the schema it landed in and forgets it.
TEST_F(RetractE2E, LongNamesOnPostgresWithAManifestOfAnotherTarget) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  const std::vector<std::string> names = {std::string(70, 'l'), std::string(70, 'U'),
                                          std::string(62, 'm') + "\u00e9_tail"};
  std::string nodes;
  for (const auto& n : names) {
    write_file(shop / ("seeds/" + n + ".csv"), "id\n1\n");
    nodes += std::string(nodes.empty() ? "" : ", ") + "\"seed.shop." + n + "\": {\"name\": \"" + n +
             "\", \"resource_type\": \"seed\", \"schema\": \"main\", \"config\": {}}";
  }
  write_file(
      shop / "target/manifest.json",
      R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"}, "nodes": {)j" +
          nodes + R"j(}, "child_map": {}})j");
  auto psql = [&](const std::string& sql) {
    qel::process::Options o;
    o.argv = {"psql", "-At", "-c", sql};
    return qel::text::strip(qel::process::run(o).out);
  };
  const std::string count = "select count(*) from information_schema.tables where table_schema = '" + pg_schema + "'";
  // As dbt-postgres lands each (the server cuts the name) and qel records what dbt built.
  const qel::Value out = qel::testing::postgres_output();
  const std::string landed_in = "postgres://" + qel::text::ascii_lower(out["host"].get<std::string>()) + ":" +
                                std::to_string(out["port"].get<int>()) + "/" + out["dbname"].get<std::string>();
  const auto land_as_dbt = [&] {
    psql("create schema if not exists " + pg_schema);
    for (const auto& n : names) {
      psql("create table " + pg_schema + ".\"" + n + "\" (id integer)");
      qel::utils::materialization_ledger::Landing landing;
      landing.name = landing.alias = n;
      landing.connection = "pg";
      landing.engine = "postgres";
      landing.schema = pg_schema;
      const bool plain = std::all_of(n.begin(), n.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      landing.relation = pg_schema + "." + (plain ? n : "\"" + n + "\"");
      landing.kind = "seed";
      landing.lane = "dbt";
      landing.landed_in = landed_in;
      qel::utils::materialization_ledger::record(shop.dir, landing);
    }
  };
  for (const bool narrowed : {true, false}) {
    SCOPED_TRACE(narrowed ? "narrowed" : "whole project");
    land_as_dbt();
    ASSERT_EQ(psql(count), "3");
    std::vector<std::string> args = {"retract", "--yes", "--target", "pg"};
    if (narrowed) args.insert(args.end(), {"-m", names[0], names[1], names[2]});
    auto r = qel(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string n = normalized(r.out);
    for (const auto& name : names)
      EXPECT_NE(n.find("OK retracted pg." + pg_schema + "." + name + " .. [DROP TABLE in Ts]"), std::string::npos) << n;
    EXPECT_EQ(n.find("ABSENT"), std::string::npos) << n;
    EXPECT_EQ(psql(count), "0");
    EXPECT_TRUE(qel::utils::materialization_ledger::read_entries(shop.dir).empty());
    EXPECT_TRUE(qel::metadata::store::MetadataStore(shop.dir).landed().empty());
  }
  psql("drop schema if exists " + pg_schema + " cascade");
}

// Another database under the same output name, on DuckDB and on PostgreSQL, reached in both ways
// a user gets there: another profiles folder named by DBT_PROFILES_DIR, and the output's own
// `path:` (or `dbname:`) edited. The seed landed in the project's database; a retract that reaches
// the other one drops nothing there, says in one line what it leaves standing and where that
// landed, and keeps the entry, so the retract run on the project's database afterwards drops it.
TEST_F(RetractE2E, ARetractThatReachesAnotherDatabaseLeavesItsTablesStanding) {
  struct Engine {
    std::string name;
    std::function<std::string(const std::string& where)> output;  // the `dev` output reaching `where`
    std::string project_db, decoy_db, schema;
    std::function<void(const std::string& where, const std::string& sql)> run_sql;
    std::function<std::vector<std::string>(const std::string& where)> tables;
    std::string identity_of_project, identity_of_decoy;
  };
  std::vector<Engine> engines;
  {
    Engine duck;
    duck.name = "duckdb";
    duck.project_db = dir / "a.duckdb";
    duck.decoy_db = dir / "decoy.duckdb";
    duck.schema = "main";
    duck.output = [](const std::string& where) { return "{type: duckdb, path: " + where + ", schema: main}"; };
    duck.run_sql = [](const std::string& where, const std::string& sql) {
      qel::duck::Connection(qel::duck::Database::open(where)).query(sql);
    };
    duck.tables = [](const std::string& where) {
      qel::duck::Connection con(qel::duck::Database::open(where));
      std::vector<std::string> out;
      for (const auto& r : con.query("select table_name from information_schema.tables order by 1").rows)
        out.push_back(r[0].get<std::string>());
      return out;
    };
    duck.identity_of_project = qel::paths::realpath(dir.path()) + "/a.duckdb";
    duck.identity_of_decoy = qel::paths::realpath(dir.path()) + "/decoy.duckdb";
    engines.push_back(duck);
  }
  const std::string decoy_database = "qel_decoy_" + std::to_string(::getpid());
  if (qel::testing::have_postgres()) {
    Engine pg;
    pg.name = "postgres";
    pg.project_db = qel::testing::postgres_output()["dbname"].get<std::string>();
    pg.decoy_db = decoy_database;
    pg.schema = pg_schema;
    const std::string schema = pg_schema;
    pg.output = [schema](const std::string& where) {
      qel::Value out = qel::testing::postgres_output();
      out["dbname"] = where;
      out["schema"] = schema;
      out["sslmode"] = "disable";
      return qel::testing::yaml_lines(out, 6);
    };
    const auto psql_in = [](const std::string& where, const std::string& sql) {
      qel::process::Options o;
      o.argv = {"psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", where, "-c", sql};
      const auto r = qel::process::run(o);
      if (r.code != 0) throw std::runtime_error("psql failed: " + r.err);
      return qel::text::strip(r.out);
    };
    pg.run_sql = [psql_in](const std::string& where, const std::string& sql) { psql_in(where, sql); };
    pg.tables = [psql_in, schema](const std::string& where) {
      const std::string listed = psql_in(
          where, "select table_name from information_schema.tables where table_schema = '" + schema + "' order by 1");
      return listed.empty() ? std::vector<std::string>{} : qel::text::splitlines(listed);
    };
    const qel::Value out = qel::testing::postgres_output();
    const std::string server = "postgres://" + qel::text::ascii_lower(out["host"].get<std::string>()) + ":" +
                               std::to_string(out["port"].get<int>()) + "/";
    pg.identity_of_project = server + pg.project_db;
    pg.identity_of_decoy = server + decoy_database;
    qel::testing::psql("drop database if exists " + decoy_database);
    qel::testing::psql("create database " + decoy_database);
    engines.push_back(pg);
  }
  const std::string decoy_profiles = dir / "decoy-profiles";
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    shop.profile({{"dev", e.output(e.project_db)}}, "dev").seed("sample_orders", "id\n1\n2\n");
    write_file(decoy_profiles + "/profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev:" +
                   (e.name == "duckdb" ? " " + e.output(e.decoy_db) + "\n" : "\n" + e.output(e.decoy_db)));
    // Another project's table of the same name in the other database.
    if (e.name == "postgres") e.run_sql(e.decoy_db, "create schema if not exists " + e.schema);
    e.run_sql(e.decoy_db, "create table " + e.schema + ".sample_orders as select 7 as id");
    write_file(shop / "target/manifest.json",
               R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                   "nodes": {"seed.shop.sample_orders": {"name": "sample_orders", "resource_type": "seed",
                             "schema": ")j" +
                   e.schema + R"j(", "config": {}}}, "child_map": {}})j");
    auto r = qel({"seed", "-s", "sample_orders"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto entries = qel::utils::materialization_ledger::read_entries(shop.dir);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["landed_in"], e.identity_of_project);

    const std::string left = "Left standing: dev: " + e.schema + ".sample_orders landed in " + e.identity_of_project +
                             ", but dev reaches " + e.identity_of_decoy + " now";
    for (const std::string form : {"DBT_PROFILES_DIR", "path edited"}) {
      SCOPED_TRACE(form);
      qel::process::Options opts;
      opts.env = env();
      if (form == "DBT_PROFILES_DIR") {
        opts.argv = {qel::testing::binary_dir() + "/bin/qel", "retract", "--yes", "--project-dir", shop.dir};
        opts.env["DBT_PROFILES_DIR"] = decoy_profiles;
      } else {
        shop.profile({{"dev", e.output(e.decoy_db)}}, "dev");
        opts.argv = argv({"retract", "--yes"});
      }
      r = qel::process::run(opts);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find(left + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("OK retracted"), std::string::npos) << r.out;
      EXPECT_EQ(e.tables(e.decoy_db), std::vector<std::string>{"sample_orders"});
      EXPECT_EQ(e.tables(e.project_db), std::vector<std::string>{"sample_orders"});
      EXPECT_EQ(qel::utils::materialization_ledger::read_entries(shop.dir).size(), 1u);
      EXPECT_EQ(qel::metadata::store::MetadataStore(shop.dir).landed().size(), 1u);
    }
    // The project's own database again: the confirmation list says where the drop goes.
    shop.profile({{"dev", e.output(e.project_db)}}, "dev");
    r = qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string n = normalized(r.out);
    EXPECT_NE(n.find("  ⌫ dev: " + e.schema + ".sample_orders → " + e.identity_of_project + "\n"), std::string::npos)
        << n;
    EXPECT_NE(n.find("OK retracted dev." + e.schema + ".sample_orders .. [DROP TABLE in Ts]"), std::string::npos) << n;
    EXPECT_TRUE(e.tables(e.project_db).empty());
    EXPECT_EQ(e.tables(e.decoy_db), std::vector<std::string>{"sample_orders"});
    EXPECT_TRUE(qel::utils::materialization_ledger::read_entries(shop.dir).empty());
    EXPECT_TRUE(qel::metadata::store::MetadataStore(shop.dir).landed().empty());
  }
  if (qel::testing::have_postgres()) {
    qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
    qel::testing::psql("drop database if exists " + decoy_database);
  }
}

}  // namespace

// A ledger that is there but cannot be read, in each damaged form: `qel seed` loads nothing and
// `qel retract` (whole or narrowed) drops nothing, each saying so in one line that names the file
// and what to do, and the file is left as it is.
TEST_F(RetractE2E, ADamagedLedgerStopsSeedAndRetractBeforeAnyChange) {
  ASSERT_EQ(qel({"seed", "-s", "orders"}).code, 0);
  const std::string path = shop / ".qel/materializations.json";
  std::string random_bytes(2048, '\0');
  for (std::size_t i = 0; i < random_bytes.size(); ++i) random_bytes[i] = static_cast<char>((i * 2654435761u) >> 9);
  const std::pair<std::string, std::string> forms[] = {
      {random_bytes, "it is not JSON"},
      {"[]", "it is JSON, but holds no \"entries\" list"},
      {"", "it is empty"},
      {"{\"version\": 1, \"entries\": [\"orders\"]}", "entry 1 of its \"entries\" is not an object"},
  };
  const std::string advice =
      "): mend it or put back a copy. It is where `qel retract` learns what landed on other engines; moving it "
      "aside would forget those landings, so qel never moves it itself.";
  const auto one_line = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') == 1; };
  for (const auto& [bytes, why] : forms) {
    SCOPED_TRACE(why);
    write_file(path, bytes);
    const std::string told = path + " cannot be read as the materialization ledger (" + why + advice;

    auto r = qel({"seed"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_THAT(normalized(r.err), ::testing::StartsWith("HH:MM:SS  Nothing loaded: " + told)) << r.err;

    for (const auto& args :
         {std::vector<std::string>{"retract", "--yes"}, std::vector<std::string>{"retract", "--yes", "-s", "orders"}}) {
      r = qel(args);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_TRUE(one_line(r.err)) << r.err;
      EXPECT_EQ(normalized(r.err), "HH:MM:SS  Nothing dropped: " + told + "\n");
    }
    EXPECT_EQ(qel::testing::read_file(path), bytes);
  }
  qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
  const auto tables = con.query("select table_name from information_schema.tables order by 1").rows;
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0][0], "orders");  // still standing, and nothing else loaded
}

// The drops stand when the metadata store cannot be updated afterwards, and the user is told.
TEST_F(RetractE2E, AMetadataStoreThatCannotBeUpdatedIsAWarning) {
  ASSERT_EQ(qel({"seed", "-s", "orders"}).code, 0);
  std::filesystem::remove(shop / ".qel/metadata.duckdb");
  write_file(shop / ".qel/metadata.duckdb", "not a database");
  auto r = qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("OK retracted"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("could not remove the retracted relations from the metadata store ("));
  EXPECT_THAT(r.err, ::testing::HasSubstr("): it may still record orders"));
}

// Ctrl-C while a drop on PostgreSQL is slow (the transfer tool's scripted pause): the run ends
// with 130 and says only that no drop was recorded, neither a failure for the drop it stopped nor
// the next START.
TEST_F(RetractE2E, CtrlCDuringASlowDropEndsTheRunWithoutAnotherLine) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  std::string nodes;
  for (const std::string name : {"m1", "m2", "m3", "m4"})
    nodes += std::string(nodes.empty() ? "" : ", ") + "\"model.shop." + name + "\": {\"name\": \"" + name +
             "\", \"resource_type\": \"model\", \"schema\": \"" + pg_schema +
             "\", \"config\": {\"materialized\": \"table\", \"target\": \"pg\"}}";
  write_file(
      shop / "target/manifest.json",
      R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"}, "nodes": {)j" +
          nodes + R"j(}, "child_map": {}})j");
  const std::string script = dir / "sling-script";
  write_file(script, "@exec sleep 30\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(script + ".state");
    qel::testing::TerminalRun run(argv({"retract", "--yes"}), env(script));
    // The tool has taken the pause: the first drop is under way.
    ASSERT_TRUE(qel::testing::wait_until(
        [&] {
          return qel::paths::exists(script + ".state") &&
                 qel::testing::read_file(script + ".state").find("used 0\n") != std::string::npos;
        },
        std::chrono::milliseconds(60000)))
        << run.output();
    run.ctrl_c();
    const auto status = run.wait();
    ASSERT_TRUE(status) << "qel did not end after Ctrl-C:\n" << run.output();
    const std::string out = run.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << *status << "\n" << out;
    EXPECT_NE(out.find("1 of 4 START retract pg." + pg_schema + ".m"), std::string::npos) << out;
    for (const std::string said : {"2 of 4", "ERROR", "fatal:", "execution interrupted", "Done."})
      EXPECT_EQ(out.find(said), std::string::npos) << said << " in:\n" << out;
    EXPECT_NE(out.find("qel: interrupted before any drop was recorded"), std::string::npos) << out;
  }
}

// A relation that the records call a table while the warehouse holds a view (a clone may land a
// table model so), and the reverse, on DuckDB, SQLite and PostgreSQL: a drop planned from the
// manifest, one a selection names and one planned from the ledger (a seed's table that became a
// view) each drop what the warehouse's catalog holds.
TEST_F(RetractE2E, ADropTakesTheKindTheWarehouseHolds) {
  struct Engine {
    std::string name, output, schema;
    std::function<void(const std::string& sql)> run_sql;
    std::function<std::vector<std::string>()> relations;
  };
  const std::string lite = dir / "kind.sqlite";
  std::vector<Engine> engines = {
      {"duckdb", "{type: duckdb, path: " + (dir / "kind.duckdb") + ", schema: main}", "main",
       [&](const std::string& sql) {
         qel::duck::Connection con(qel::duck::Database::open(dir / "kind.duckdb"));
         con.query(sql);
       },
       [&] { return qel::testing::duckdb_tables(dir / "kind.duckdb"); }},
      {"sqlite", "{type: sqlite, schema: main, schemas_and_paths: {main: " + lite + "}}", "main",
       [&](const std::string& sql) { qel::testing::SqliteFile(lite).exec(sql); },
       [&] { return qel::testing::SqliteFile(lite).column("select name from sqlite_master order by name"); }}};
  if (qel::testing::have_postgres())
    engines.push_back(
        {"postgres", pg_output(pg_schema), pg_schema,
         [&](const std::string& sql) { qel::testing::psql("set search_path to " + pg_schema + "; " + sql); },
         [&] {
           const std::string names = qel::testing::psql(
               "select table_name from information_schema.tables where table_schema = '" + pg_schema + "' order by 1");
           return names.empty() ? std::vector<std::string>{} : qel::text::splitlines(names);
         }});
  const std::string view = "create view customers as select 1 as id";
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    std::filesystem::remove(qel::utils::materialization_ledger::ledger_path(shop.dir));
    shop.profile({{"wh", e.output}}, "wh").seed("customers", "id\n1\n");
    if (e.name == "postgres") qel::testing::psql("create schema if not exists " + pg_schema);
    const std::string node = R"j(, "resource_type": "model", "schema": ")j" + e.schema + R"j(", "config": )j";
    const std::string manifest =
        R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"}, "nodes": {
            "model.shop.customers": {"name": "customers")j" +
        node + R"j({"materialized": "table"}},
            "model.shop.orders_v": {"name": "orders_v")j" +
        node + R"j({"materialized": "view"}}}, "child_map": {}})j";
    write_file(shop / "target/manifest.json", manifest);
    e.run_sql(view + "; create table orders_v (id integer)");
    auto r = qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::string n = normalized(r.out);
    EXPECT_THAT(n, ::testing::HasSubstr("OK retracted wh." + e.schema + ".customers .. [DROP VIEW in Ts]"));
    EXPECT_THAT(n, ::testing::HasSubstr("OK retracted wh." + e.schema + ".orders_v .. [DROP TABLE in Ts]"));
    EXPECT_EQ(e.relations(), std::vector<std::string>{});

    e.run_sql(view);
    r = qel({"retract", "--yes", "--select", "customers"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(normalized(r.out),
                ::testing::HasSubstr("1 of 1 OK retracted wh." + e.schema + ".customers .. [DROP VIEW in Ts]"));
    EXPECT_EQ(e.relations(), std::vector<std::string>{});

    // Without a manifest the ledger plans: it records the seed's table, which is a view now.
    std::filesystem::remove(shop / "target/manifest.json");
    r = qel({"seed", "-s", "customers"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    e.run_sql("drop table customers; " + view);
    if (e.name != "sqlite") {
      // Another program's relation stands where the seed's landed: the drop keeps it.
      r = qel({"retract", "--yes"});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_THAT(r.out,
                  ::testing::HasSubstr("wh: " + e.schema + ".customers — rebuilt since by another project: kept"));
      EXPECT_EQ(e.relations(), std::vector<std::string>{"customers"});
      // Recorded before landings kept what told them apart, it comes off as the kind that stands.
      qel::testing::forget_landing_identities(shop.dir);
    }
    r = qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(normalized(r.out),
                ::testing::HasSubstr("1 of 1 OK retracted wh." + e.schema + ".customers .. [DROP VIEW in Ts]"));
    EXPECT_EQ(e.relations(), std::vector<std::string>{});
    EXPECT_TRUE(qel::utils::materialization_ledger::read_entries(shop.dir).empty());
    if (e.name == "postgres") qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
  }
}
