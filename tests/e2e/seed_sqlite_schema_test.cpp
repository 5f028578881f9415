// A seed that dbt's configs put in another schema, on SQLite, from the built binary with both
// stand-ins: each SQLite schema is a database file of its own, attached under its name as dbt's
// SQLite adapter attaches it. The seed lands in that file, or is refused in one line when the
// profile gives the schema none; the OK line, the ledger, show, dbt's models and retract all name
// the relation where the rows are, and a table of the same name in the main file is never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct Shop : qel::testing::ShopProject {
  explicit Shop(const std::string& lite) {
    project("seeds:\n  shop:\n    +schema: raw\n")
        .profile({{"lite", lite}}, "lite")
        .seed("countries", "code,name\nFR,France\nDE,Germany\n")
        // (SQLite keeps a view from reading another attached database: a table.)
        .model("named",
               "{{ config(materialized='table') }}\nselect name from {{ ref('countries') }} where code = 'DE'\n")
        .sling_home();
    // The user's own table of the seed's name in the main file.
    qel::testing::SqliteFile(dir + "/ops.db")
        .exec("create table countries (mine text); insert into countries values ('x')");
  }
  qel::process::Result qel(const std::vector<std::string>& args) const {
    return qel::testing::run_qel(args, standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN), dir);
  }
  std::string main_table() const {
    return qel::testing::SqliteFile(dir + "/ops.db").scalar("select mine from countries");
  }
};

}  // namespace

TEST(SeedSqliteSchema, LandsInTheSchemasOwnFileThroughRetract) {
  // The schema's file named in schemas_and_paths, or made in schema_directory as the adapter does.
  for (const std::string& attached :
       {std::string("schemas_and_paths: {main: {dir}/ops.db, main_raw: {dir}/raw.db}"),
        std::string("schemas_and_paths: {main: {dir}/ops.db}, schema_directory: {dir}/dbs")}) {
    Shop shop("{type: sqlite, schema: main, threads: 1, " + attached + "}");
    const std::string raw =
        qel::text::ends_with(attached, "dbs") ? shop.dir + "/dbs/main_raw.db" : shop.dir + "/raw.db";
    if (qel::text::ends_with(attached, "dbs")) qel::paths::make_dirs(shop.dir + "/dbs");

    auto seed = shop.qel({"seed"});
    ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
    EXPECT_THAT(seed.out, HasSubstr("OK loaded seed file main_raw.countries "));
    EXPECT_EQ(qel::testing::SqliteFile(raw).column("select name from countries order by name"),
              (std::vector<std::string>{"France", "Germany"}));
    EXPECT_EQ(shop.main_table(), "x");
    const qel::Value ledger = qel::parse_json(qel::testing::read_file(shop.dir + "/.qel/materializations.json"));
    EXPECT_THAT(ledger.dump(), HasSubstr(R"("schema":"main_raw")")) << ledger.dump();
    EXPECT_THAT(ledger.dump(), HasSubstr(R"("relation":"main_raw.countries")")) << ledger.dump();

    auto show = shop.qel({"show", "--select", "countries", "--output", "json"});
    ASSERT_EQ(show.code, 0) << show.out << show.err;
    EXPECT_THAT(show.out, HasSubstr(R"({"code": "DE", "name": "Germany"})"));

    // dbt reads the seed where it landed.
    auto run = shop.qel({"run"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(qel::testing::SqliteFile(shop.dir + "/ops.db").scalar("select name from named"), "Germany");

    auto retract = shop.qel({"retract", "--yes"});
    ASSERT_EQ(retract.code, 0) << retract.out << retract.err;
    EXPECT_THAT(retract.out, HasSubstr("lite: main_raw.countries"));
    EXPECT_THAT(retract.out, HasSubstr("OK retracted lite.main_raw.countries "));
    EXPECT_EQ(qel::testing::SqliteFile(raw).scalar("select count(*) from sqlite_master where name = 'countries'"), "0");
    EXPECT_EQ(shop.main_table(), "x");
  }
}

TEST(SeedSqliteSchema, ASchemaTheProfileGivesNoFileIsRefused) {
  Shop shop("{type: sqlite, schema: main, threads: 1, schemas_and_paths: {main: {dir}/ops.db}}");
  auto seed = shop.qel({"seed"});
  EXPECT_EQ(seed.code, 1) << seed.out << seed.err;
  EXPECT_THAT(seed.out, HasSubstr("ERROR loading seed file main_raw.countries "));
  EXPECT_THAT(seed.out, HasSubstr("sqlite: schema 'main_raw' is not in schemas_and_paths (has: ['main']) and no "
                                  "schema_directory is set"));
  EXPECT_EQ(shop.main_table(), "x");
  EXPECT_FALSE(qel::paths::exists(shop.dir + "/.qel/materializations.json"));

  // A profile with a database file alone attaches no other schema.
  Shop bare("{type: sqlite, schema: main, threads: 1, database: {dir}/ops.db}");
  seed = bare.qel({"seed"});
  EXPECT_EQ(seed.code, 1) << seed.out << seed.err;
  EXPECT_THAT(seed.out, HasSubstr("sqlite: schema 'main_raw' is not attached to output 'lite'"));
  EXPECT_THAT(seed.out, Not(HasSubstr("OK loaded")));
  EXPECT_EQ(bare.main_table(), "x");
}
