// Where a seed lands when the project's configs place it (a custom schema, an alias), from the built
// binary with both stand-ins, on DuckDB, SQLite and PostgreSQL (when scripts/with-postgres provides
// one). A project that dbt cannot parse as it stands (a model that refs a seed by a wrong name; a
// package that packages.yml names and `dbt deps` never installed) is seeded nowhere: `qel seed`
// stops with dbt's reason, as `dbt seed` stops at its parse. Configs that only say how a file reads
// still load it where it always lands. On PostgreSQL dbt places the seeds as dbt-postgres does,
// without a server, and `qel show` previews one there. A seed that its `database` config puts in a
// database the output attaches lands there, and `qel retract` drops it there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"
#include "support/testing.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class SeedPlacement : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;
  std::string pg_schema = "seed_place_" + std::to_string(::getpid());

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"duck", "{type: duckdb, path: {dir}/wh.duckdb, schema: main}"},
        {"lite", "{type: sqlite, schema: main, schemas_and_paths: {main: {dir}/wh.db}, schema_directory: {dir}/dbs}"}};
    if (qel::testing::have_postgres()) outputs.emplace_back("pg", qel::testing::postgres_output_yaml(6, pg_schema));
    shop.project("seeds:\n  shop:\n    +schema: input\n")
        .profile(outputs, "duck")
        .file("seeds/props.yml", "version: 2\nseeds:\n  - name: lieferung\n    config: {alias: pd_lieferung}\n")
        .seed("lieferung", "id,menge\n1,5\n2,7\n")
        .seed("kunden", "id,name\n1,Ada\n")
        .model("mengen", "select sum(menge) as menge from {{ ref('lieferung') }}\n")
        .sling_home();
    qel::paths::make_dirs(shop / "dbs");
  }
  void TearDown() override {
    if (qel::testing::have_postgres())
      qel::testing::psql("drop schema if exists " + pg_schema + " cascade; drop schema if exists " + pg_schema +
                         "_input cascade; drop schema if exists " + pg_schema + "_azuredl cascade");
  }

  qel::process::Result qel(const std::vector<std::string>& args) const {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--project-dir", shop.dir, "--profiles-dir", shop.dir});
    return qel::testing::run_qel(all, shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN), shop.dir);
  }

  // The relations on `output`, as "schema.name", sorted.
  std::vector<std::string> relations(const std::string& output) const {
    std::vector<std::string> out;
    if (output == "duck") {
      if (!qel::paths::exists(shop / "wh.duckdb")) return out;
      qel::duck::Connection con(qel::duck::Database::open(shop / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
      for (const auto& row : con.query("select schema_name || '.' || table_name from duckdb_tables() order by 1").rows)
        out.push_back(qel::value_text(row.at(0)));
    } else if (output == "lite") {
      for (const auto& [schema, file] :
           {std::pair<std::string, std::string>{"main", shop / "wh.db"}, {"main_input", shop / "dbs/main_input.db"}}) {
        if (!qel::paths::exists(file)) continue;
        for (const auto& name : qel::testing::SqliteFile(file, true)
                                    .column("select name from sqlite_master where type = 'table' order by name"))
          out.push_back(schema + "." + name);
      }
    } else {
      for (const auto& line : qel::text::splitlines(qel::testing::psql(
               "select table_schema || '.' || table_name from information_schema.tables where table_schema in ('" +
               pg_schema + "', '" + pg_schema + "_input') order by 1")))
        if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> outputs() const {
    std::vector<std::string> out = {"duck", "lite"};
    if (qel::testing::have_postgres()) out.emplace_back("pg");
    return out;
  }

  // The newest execution record of the project.
  qel::Value newest_record() const {
    qel::Value newest;
    for (const auto& e : std::filesystem::directory_iterator(shop / ".qel/executions")) {
      if (e.path().extension() != ".json" || e.path().filename().string().find(".stop.") != std::string::npos) continue;
      qel::Value rec = qel::parse_json(qel::testing::read_file(e.path().string()));
      if (newest.is_null() || rec.value("started_at", 0.0) > newest.value("started_at", 0.0)) newest = rec;
    }
    return newest;
  }
};

}  // namespace

TEST_F(SeedPlacement, AProjectDbtCannotParseIsSeededNowhere) {
  struct Breakage {
    std::string name, file, text, reason;
  };
  const std::vector<Breakage> breakages = {
      {"a ref by a wrong name", "models/bestand.sql", "select * from {{ ref('lieferungen') }}\n",
       "depends on a node named 'lieferungen' which was not found"},
      {"a package not installed", "packages.yml", "packages:\n  - package: dbt-labs/dbt_utils\n    version: 1.1.1\n",
       "dbt found 1 package(s) specified in packages.yml, but only 0 package(s) installed in dbt_packages. Run "
       "\"dbt deps\" to install package dependencies."},
  };
  for (const auto& broken : breakages) {
    shop.file(broken.file, broken.text);
    for (const auto& output : outputs()) {
      SCOPED_TRACE(broken.name + " on " + output);
      const auto r = qel({"seed", "--target", output});
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("Nothing loaded: the project's seed configs say where its seeds land, and dbt "
                                   "cannot say where (dbt: "));
      EXPECT_THAT(r.err, HasSubstr(broken.reason));
      EXPECT_THAT(r.out, Not(HasSubstr("START")));
      EXPECT_THAT(r.out, Not(HasSubstr("Completed")));
      EXPECT_THAT(relations(output), ::testing::IsEmpty());
      EXPECT_FALSE(qel::paths::exists(shop / ".qel/materializations.json"));
      const qel::Value record = newest_record();
      EXPECT_EQ(record["verb"], "seed");
      EXPECT_EQ(record["status"], "failed");
      EXPECT_EQ(record["rc"], 1);
    }
    std::filesystem::remove(shop / broken.file);
  }

  // Configs that only say how a file reads are qel's to read: the seeds land under their file names.
  shop.project("seeds:\n  shop:\n    +column_types: {menge: bigint}\n")
      .file("seeds/props.yml", "version: 2\n")
      .file("models/bestand.sql", "select * from {{ ref('lieferungen') }}\n");
  const auto r = qel({"seed"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Could not read the seed configs through dbt (dbt: "));
  EXPECT_THAT(relations("duck"), ::testing::ElementsAre("main.kunden", "main.lieferung"));
}

// dbt-postgres places the seeds (the target's schema joined with the custom one, the alias) and
// quotes what a model reads; the stand-in says so without a server, and qel loads them there.
TEST_F(SeedPlacement, OnPostgresAsDbtPostgresPlacesThem) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  auto r = qel({"seed", "--target", "pg"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(relations("pg"), ::testing::ElementsAre(pg_schema + "_input.kunden", pg_schema + "_input.pd_lieferung"));

  r = qel({"show", "--select", "lieferung", "--target", "pg"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("on pg (" + pg_schema + "_input.pd_lieferung), 2 row(s)"));
  EXPECT_THAT(r.out, HasSubstr("id | menge\n1  | 5\n2  | 7\n"));

  r = qel({"compile", "--target", "pg", "--inline", "select * from {{ ref('lieferung') }}"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"" + qel::value_text(qel::testing::postgres_output()["dbname"]) + "\".\"" + pg_schema +
                               "_input\".\"pd_lieferung\""));
}

// A properties file that does not load (its alias, or its `enabled: false`, inside a YAML error)
// stops `qel seed` with the file's name and the reason, before anything is written, on every
// engine; dbt stops at the same file.
TEST_F(SeedPlacement, APropertiesFileThatDoesNotLoadStopsTheSeed) {
  shop.project("");
  const std::vector<std::string> broken = {
      "version: 2\nseeds:\n  - name: lieferung\n    config: {alias: pd_lieferung\n",
      "version: 2\nseeds:\n  - name: lieferung\n    config:\n      enabled: false\n     oops: [\n",
  };
  for (const auto& text : broken) {
    shop.file("seeds/props.yml", text);
    for (const auto& output : outputs()) {
      SCOPED_TRACE(output + ": " + text);
      const auto r = qel({"seed", "--target", output});
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("Nothing loaded: seeds/props.yml cannot be read ("));
      EXPECT_THAT(r.err, Not(HasSubstr("yaml-cpp")));
      EXPECT_THAT(r.out, Not(HasSubstr("START")));
      EXPECT_THAT(relations(output), ::testing::IsEmpty());
      EXPECT_FALSE(qel::paths::exists(shop / "wh.duckdb"));
      EXPECT_FALSE(qel::paths::exists(shop / ".qel/materializations.json"));
    }
    const auto parse = qel({"parse"});
    EXPECT_NE(parse.code, 0);
    EXPECT_THAT(parse.out + parse.err, HasSubstr("Parsing Error"));
    EXPECT_THAT(parse.out + parse.err, HasSubstr("seeds/props.yml"));
  }
}

// A seed's `database` config: on DuckDB a database the output attaches takes the seed (its file,
// its schema), the records say it went there, and a model over it reads it where dbt's ref()
// points; a database the output does not reach refuses that seed in one line naming `database`
// and loads the others. SQLite's adapter names no database (the seed lands as it would anyway);
// PostgreSQL takes its own database and refuses another.
TEST_F(SeedPlacement, ASeedLandsInTheDatabaseItsConfigNames) {
  shop.project("seeds:\n  shop:\n    kunden:\n      +database: Referensdata\n      +schema: azuredl\n")
      .profile({{"att",
                 "{type: duckdb, path: {dir}/wh.duckdb, schema: main, attach: [{path: {dir}/ref.duckdb, "
                 "alias: Referensdata}]}"},
                {"duck", "{type: duckdb, path: {dir}/wh.duckdb, schema: main}"},
                {"lite",
                 "{type: sqlite, schema: main, schemas_and_paths: {main: {dir}/wh.db}, "
                 "schema_directory: {dir}/dbs}"}},
               "att")
      .model("kundenzahl", "{{ config(materialized='table') }}\nselect count(*) as n from {{ ref('kunden') }}\n");
  auto r = qel({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(relations("duck"), ::testing::ElementsAre("main.pd_lieferung"));
  {
    qel::duck::Connection con(qel::duck::Database::open(shop / "ref.duckdb", {{"access_mode", "READ_ONLY"}}));
    EXPECT_EQ(con.query("select name from main_azuredl.kunden").rows.at(0).at(0), "Ada");
  }
  const qel::Value ledger = qel::parse_json(qel::testing::read_file(shop / ".qel/materializations.json"));
  bool recorded = false;
  for (const auto& entry : ledger.at("entries"))
    if (entry.value("name", "") == "kunden") {
      recorded = true;
      EXPECT_EQ(entry.value("landed_in", ""), qel::paths::realpath(shop / "ref.duckdb"));
      EXPECT_EQ(entry.value("schema", ""), "main_azuredl");
    }
  EXPECT_TRUE(recorded) << ledger.dump();
  r = qel({"run", "--select", "kundenzahl"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  {
    qel::duck::Connection con(qel::duck::Database::open(shop / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
    EXPECT_EQ(con.query("select n from main.kundenzahl").rows.at(0).at(0), 1);
  }
  r = qel({"show", "--select", "kunden"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Ada"));
  // dbt's own seed (through `qel build`) lands it in the same place, never in the output's file.
  r = qel({"build"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(relations("duck"), ::testing::ElementsAre("main.kundenzahl", "main.pd_lieferung"));

  // Not attached: that seed is refused naming its database config; the other lands.
  r = qel({"seed", "--target", "duck"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("`database` config of seed 'kunden': duckdb: database 'Referensdata' is neither the "
                               "output's own ('wh') nor one it attaches"));
  EXPECT_THAT(r.out, HasSubstr("OK loaded seed file main.pd_lieferung"));

  r = qel({"seed", "--target", "lite"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(qel::testing::SqliteFile(shop / "dbs/main_azuredl.db", true).column("select name from kunden"),
              ::testing::ElementsAre("Ada"));

  if (!qel::testing::have_postgres()) return;
  shop.profile({{"pg", qel::testing::postgres_output_yaml(6, pg_schema)}}, "pg");
  r = qel({"seed"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("`database` config of seed 'kunden': postgres: database 'Referensdata' is not the "
                               "output's own"));
  EXPECT_THAT(relations("pg"), ::testing::ElementsAre(pg_schema + ".pd_lieferung"));
  const std::string own = qel::value_text(qel::testing::postgres_output()["dbname"]);
  shop.project("seeds:\n  shop:\n    kunden:\n      +database: " + own + "\n      +schema: azuredl\n");
  r = qel({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(qel::testing::psql("select name from " + pg_schema + "_azuredl.kunden"), "Ada");
}

// What landed in a database the output attaches (a seed its `database` config put there, a model
// dbt built there) is retracted there, by a whole-project run and by one that selects it: the drop
// goes to that file, and the ledger and the store forget the landing, with nothing left standing.
// A landing in a file the output no longer attaches is a decoy's place: it stays, named in one
// line, and so do its table and its records.
TEST_F(SeedPlacement, WhatLandedInAnAttachedDatabaseIsRetractedThere) {
  const auto attaching = [](const std::string& file) {
    return "{type: duckdb, path: {dir}/wh.duckdb, schema: main, attach: [{path: {dir}/" + file +
           ", alias: Referensdata}]}";
  };
  shop.project("seeds:\n  shop:\n    kunden:\n      +database: Referensdata\n      +schema: azuredl\n")
      .profile({{"att", attaching("ref.duckdb")}}, "att")
      .model("kundenzahl",
             "{{ config(materialized='table', database='Referensdata') }}\n"
             "select count(*) as n from {{ ref('kunden') }}\n");
  const auto tables_of = [&](const std::string& file) {
    std::vector<std::string> out;
    qel::duck::Connection con(qel::duck::Database::open(shop / file, {{"access_mode", "READ_ONLY"}}));
    for (const auto& row : con.query("select schema_name || '.' || table_name from duckdb_tables() order by 1").rows)
      out.push_back(qel::value_text(row.at(0)));
    return out;
  };
  // (name, landed_in) of each entry of the ledger, and of each record of the store.
  using Records = std::vector<std::pair<std::string, std::string>>;
  const auto ledger = [&] {
    Records out;
    const qel::Value doc = qel::parse_json(qel::testing::read_file(shop / ".qel/materializations.json"));
    for (const auto& e : doc.at("entries"))
      out.emplace_back(qel::value_text(qel::member(e, "name")), qel::value_text(qel::member(e, "landed_in")));
    return out;
  };
  const auto store = [&] {
    Records out;
    for (const auto& r : qel::metadata::store::MetadataStore(shop.dir).landed())
      out.emplace_back(qel::value_text(qel::member(r, "model_name")), qel::value_text(qel::member(r, "landed_in")));
    return out;
  };
  const std::string ref = qel::paths::realpath(shop / "ref.duckdb");

  auto r = qel({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(tables_of("ref.duckdb"), std::vector<std::string>{"main_azuredl.kunden"});
  r = qel({"retract", "--select", "kunden", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  ⌫ att: Referensdata.main_azuredl.kunden → " + ref + "\n"));
  EXPECT_THAT(r.out, HasSubstr("OK retracted att.Referensdata.main_azuredl.kunden"));
  EXPECT_THAT(r.out, Not(HasSubstr("Left standing")));
  EXPECT_TRUE(tables_of("ref.duckdb").empty());
  EXPECT_EQ(ledger(), (Records{{"lieferung", qel::paths::realpath(shop / "wh.duckdb")}}));
  EXPECT_EQ(store(), ledger());

  // A model dbt builds there is recorded there, and a whole-project run takes everything.
  ASSERT_EQ(qel({"seed"}).code, 0);
  r = qel({"run", "--select", "kundenzahl"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(tables_of("ref.duckdb"), (std::vector<std::string>{"main.kundenzahl", "main_azuredl.kunden"}));
  EXPECT_THAT(ledger(), ::testing::Contains(std::pair<std::string, std::string>{"kundenzahl", ref}));
  r = qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Left standing")));
  EXPECT_TRUE(tables_of("ref.duckdb").empty());
  EXPECT_TRUE(relations("duck").empty());
  EXPECT_TRUE(ledger().empty());
  EXPECT_TRUE(store().empty());

  // The decoy: the seed landed first in a file attached under the same name, then the profile
  // attached another file there. Only the landing in the file attached now is dropped.
  shop.profile({{"att", attaching("decoy.duckdb")}}, "att");
  ASSERT_EQ(qel({"seed", "--select", "kunden"}).code, 0);
  shop.profile({{"att", attaching("ref.duckdb")}}, "att");
  ASSERT_EQ(qel({"seed", "--select", "kunden"}).code, 0);
  const std::string decoy = qel::paths::realpath(shop / "decoy.duckdb");
  for (const std::vector<std::string>& run : {std::vector<std::string>{"retract", "--yes"},
                                              std::vector<std::string>{"retract", "--select", "kunden", "--yes"}}) {
    SCOPED_TRACE(run.size());
    r = qel(run);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Left standing: att: main_azuredl.kunden landed in " + decoy + ", but att reaches " +
                                 qel::paths::realpath(shop / "wh.duckdb") + " now\n"));
    EXPECT_TRUE(tables_of("ref.duckdb").empty());
    EXPECT_EQ(tables_of("decoy.duckdb"), std::vector<std::string>{"main_azuredl.kunden"});
    EXPECT_EQ(ledger(), (Records{{"kunden", decoy}}));
    EXPECT_EQ(store(), ledger());
  }
}

// Two names of the database that the connection mapping tries in an order (`dbname` before
// `database`, an empty `dbname` falling back) are read in that order by qel and by dbt alike: the
// seed lands in the database they name, and dbt compiles the model over it against that database.
TEST_F(SeedPlacement, TwoNamesOfTheDatabaseAreReadInOneOrderByQelAndDbt) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  qel::Value base = qel::testing::postgres_output();
  const std::string real = base["dbname"].get<std::string>();
  base.erase("dbname");
  base["schema"] = pg_schema;
  base["sslmode"] = "disable";
  for (const auto& [dbname, database] :
       std::vector<std::pair<std::string, std::string>>{{real, "no_such_db_qel"}, {"\"\"", real}}) {
    SCOPED_TRACE(dbname + " " + database);
    qel::Value out = base;
    out["dbname"] = dbname;
    out["database"] = database;
    shop.profile({{"pg", qel::testing::yaml_lines(out, 6)}}, "pg");
    auto r = qel({"seed", "--select", "lieferung"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(relations("pg"), ::testing::ElementsAre(pg_schema + "_input.pd_lieferung"));
    r = qel({"compile", "--select", "mengen"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(qel::testing::read_file(shop / "target/compiled/shop/models/mengen.sql"),
                HasSubstr("\"" + real + "\".\"" + pg_schema + "_input\".\"pd_lieferung\""));
    qel::testing::psql("drop schema " + pg_schema + "_input cascade");
  }
}

// A profile published with dbt-postgres's other names (`pass`, `dbname`) connects with its own
// password, whatever PGPASSWORD holds; two different passwords are refused in one line at once.
TEST_F(SeedPlacement, APublishedProfileConnectsWithItsPass) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  shop.project("");
  qel::Value out = qel::testing::postgres_output();
  out["pass"] = out["password"];
  out.erase("password");
  out["schema"] = pg_schema;
  out["sslmode"] = "disable";
  shop.profile({{"pg", qel::testing::yaml_lines(out, 6)}}, "pg");
  auto env = shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
  env["PGPASSWORD"] = "not-the-password";
  std::vector<std::string> args = {"seed", "--project-dir", shop.dir, "--profiles-dir", shop.dir};
  auto r = qel::testing::run_qel(args, env, shop.dir);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(relations("pg"), ::testing::ElementsAre(pg_schema + ".kunden", pg_schema + ".pd_lieferung"));

  out["password"] = "another-one";
  shop.profile({{"pg", qel::testing::yaml_lines(out, 6)}}, "pg");
  r = qel::testing::run_qel(args, env, shop.dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("output 'pg' in profile 'shop': `password` is given twice, as `password` and as "
                               "`pass`, with different values: keep one of them"));
  EXPECT_THAT(r.err, Not(HasSubstr("another-one")));

  // A password the server refuses stops the run at once: no retry of a login.
  out.erase("password");
  out["pass"] = "wrong-password";
  shop.profile({{"pg", qel::testing::yaml_lines(out, 6)}}, "pg");
  r = qel::testing::run_qel(args, env, shop.dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("password authentication failed"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("retry")));
}
