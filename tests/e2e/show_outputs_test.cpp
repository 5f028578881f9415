// `qel show` from the built binary with both stand-ins, on the output the user names and on the
// project as it is now: a seed is read where it landed on the output named, a model is classified
// from the parse the show makes (never from a manifest older than the user's edit), a source's new
// connection is seen at once, and on SQLite the profile's other schema files are attached as a
// model run attaches them. DuckDB is the default target, a SQLite file a second output, and
// PostgreSQL a third under scripts/with-postgres.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

using qel::testing::read_file;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

struct Shop : qel::testing::ShopProject {
  // dev (DuckDB, the default target) and lite (SQLite), and pg under scripts/with-postgres.
  Shop() {
    std::vector<std::pair<std::string, std::string>> outputs = {{"dev", duckdb_output()}, {"lite", sqlite_output()}};
    if (qel::testing::have_postgres()) outputs.emplace_back("pg", qel::testing::postgres_output_yaml(6, pg_schema()));
    project().profile(outputs).sling_home();
    qel::testing::SqliteFile(dir + "/ops.db").exec("select 1");
  }
  qel::process::Result qel(const std::vector<std::string>& args) const {
    return qel::testing::run_qel(args, standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN), dir);
  }
  // A schema of this process's own on the throwaway server, so that runs beside it never meet.
  static std::string pg_schema() { return "show_outputs_" + std::to_string(::getpid()); }
  void pg(const std::string& sql) const {
    qel::testing::psql("create schema if not exists \"" + pg_schema() + "\"; set search_path to \"" + pg_schema() +
                       "\"; " + sql);
  }
  ~Shop() {
    if (qel::testing::have_postgres()) qel::testing::psql("drop schema if exists \"" + pg_schema() + "\" cascade");
  }
};

}  // namespace

TEST(ShowOutputs, ASeedIsReadWhereItLandedOnTheOutputNamed) {
  Shop shop;
  shop.seed("sample_orders", "id,label\n1,a\n2,b\n").seed("only_lite", "id\n7\n");
  auto r = shop.qel({"seed", "--select", "sample_orders"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::string> last = {"lite"};
  if (qel::testing::have_postgres()) last.push_back("pg");
  for (const auto& output : last) {
    r = shop.qel({"seed", "--target", output});
    ASSERT_EQ(r.code, 0) << output << r.out << r.err;
  }
  // The last landing is on another output: the one named wins, then the default target.
  struct Case {
    std::vector<std::string> flags;
    std::string heading;
  };
  std::vector<Case> cases = {{{"--target", "dev"}, "Previewing node 'sample_orders' on dev (main.sample_orders)"},
                             {{}, "Previewing node 'sample_orders' on dev (main.sample_orders)"},
                             {{"-t", "lite"}, "Previewing node 'sample_orders' on lite (main.sample_orders)"}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"show", "--select", "sample_orders"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = shop.qel(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, StartsWith(c.heading)) << testing::PrintToString(c.flags);
    EXPECT_THAT(r.out, HasSubstr("id | label\n1  | a\n2  | b\n"));
  }

  // Never seeded on the output named: one line says so and where it is, nothing else is read.
  const std::string elsewhere =
      qel::testing::have_postgres() ? "pg (" + shop.pg_schema() + ".only_lite)" : "lite (main.only_lite)";
  r = shop.qel({"show", "--select", "only_lite", "--target", "dev"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "'only_lite' has not been seeded on dev — it landed on " + elsewhere +
                       "; `qel seed --select only_lite --target dev` loads it on dev.\n");
}

TEST(ShowOutputs, AModelTurnedFederationIsClassifiedFromTheProjectAsItIs) {
  Shop shop;
  const std::string home = qel::testing::have_postgres() ? "pg" : "lite";
  shop.model("m2", "{{ config(materialized='table') }}\nselect 1 as id\n");
  auto r = shop.qel({"run"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  r = shop.qel({"show", "--select", "m2"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("Previewing node 'm2' on dev (compiled SQL)"));

  // The user makes it a federation model; target/manifest.json still says table. Neither the
  // first show nor the second (after the first's compile) reads dev's old table as its landing.
  shop.model("m2", "{{ config(materialized='f_table', target='" + home + "') }}\nselect 1 as id\n");
  for (int i = 0; i < 2; ++i) {
    r = shop.qel({"show", "--select", "m2"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("'m2' is a federation model that has not landed yet — this build cannot land it on " +
                                  home + ": "));
  }
  r = shop.qel({"show", "--inline", "select * from {{ ref('m2') }}"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("'m2' is a federation model that has not landed yet"));
}

TEST(ShowOutputs, ASourcesNewConnectionIsSeenAtOnce) {
  Shop shop;
  const bool pg = qel::testing::have_postgres();
  const std::string output = pg ? "pg" : "lite";
  const std::string schema = pg ? shop.pg_schema() : "main";
  if (pg) {
    shop.pg("create table scans (n integer); insert into scans values (1), (2), (3)");
  } else {
    qel::testing::SqliteFile(shop.dir + "/ops.db")
        .exec("create table scans (n integer); insert into scans values (1), (2), (3)");
  }
  const std::string source = "version: 2\nsources:\n  - name: shelf\n    schema: " + schema + "\n";
  shop.file("models/sources.yml", source + "    tables:\n      - name: scans\n");
  const std::vector<std::string> inline_query = {"show", "--inline",
                                                 "select count(*) as n from {{ source('shelf', 'scans') }}"};
  auto r = shop.qel(inline_query);
  EXPECT_EQ(r.code, 1) << r.out;  // on the default target, where the table is not
  EXPECT_THAT(r.err, StartsWith("inline preview on dev failed: "));

  // The connection the starter file recommends, added on the source: seen by the next show.
  shop.file("models/sources.yml",
            source + "    config: {meta: {connection: " + output + "}}\n    tables:\n      - name: scans\n");
  r = shop.qel(inline_query);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("Previewing inline node on " + output + " (landed relations), 1 row(s) in "));
  EXPECT_THAT(r.out, HasSubstr("n\n3\n"));
}

// A SQLite project whose source lives in a second file: attached under its schema name by the
// profile's schemas_and_paths, or found in its schema_directory. What `qel run` reads, the model's
// preview and an inline query read too.
TEST(ShowOutputs, SqliteSchemaFilesAreAttachedAsARunAttachesThem) {
  for (const std::string& attached :
       {std::string("schemas_and_paths: {main: {dir}/ops.db, retail: {dir}/retail.db}"),
        std::string("schemas_and_paths: {main: {dir}/ops.db}, schema_directory: {dir}")}) {
    SCOPED_TRACE(attached);
    qel::testing::ShopProject shop;
    shop.project()
        .profile({{"lite", "{type: sqlite, schema: main, threads: 1, " + attached + "}"}}, "lite")
        .file("models/sources.yml",
              "version: 2\nsources:\n  - name: retail\n    schema: retail\n    tables:\n      - name: scanner_data\n")
        .model("scans",
               "{{ config(materialized='table') }}\nselect sum(units) as units from "
               "{{ source('retail', 'scanner_data') }}\n")
        .sling_home();
    qel::testing::SqliteFile(shop.dir + "/ops.db").exec("select 1");
    qel::testing::SqliteFile(shop.dir + "/retail.db")
        .exec("create table scanner_data (units integer); insert into scanner_data values (2), (5)");
    auto qel = [&](const std::vector<std::string>& args) {
      return qel::testing::run_qel(args, shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN), shop.dir);
    };
    auto r = qel({"run"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = qel({"show", "--select", "scans", "--output", "json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "{\"node\": \"scans\", \"connection\": \"lite\", \"show\": [{\"units\": 7}]}\n");
    for (const std::string& query : {std::string("select count(*) as n from {{ source('retail', 'scanner_data') }}"),
                                     std::string("select count(*) as n from retail.scanner_data")}) {
      r = qel({"show", "--inline", query, "--output", "json"});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "{\"connection\": \"lite\", \"show\": [{\"n\": 2}]}\n");
    }
    // The preview reads: it creates no file and writes nothing.
    EXPECT_FALSE(qel::paths::lexists(shop.dir + "/main.db"));
  }
}
