// Seeds land as dbt lands them, from the built binary with both stand-ins, on DuckDB, SQLite and
// PostgreSQL (when scripts/with-postgres provides one), in the shape of a published practice
// project: a capitalised seed keeps its name and a model over it finds it; each declared type
// reaches the engine as the file gives it; dates written day-first or month-first stay the file's
// text (ISO ones stay dates) and models over them build; the profile reads as dbt renders it, its
// filters included, and a value qel cannot render is refused in one line before anything connects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// (column, type) of a relation, in column order.
using Columns = std::vector<std::pair<std::string, std::string>>;

const char* const PROJECT =
    "seeds:\n  shop:\n    Lieferung:\n      +column_types:\n        Preis: float\n        Menge: numeric(10, 2)\n"
    "        Code: varchar(8)\n";
const char* const LIEFERUNG =
    "Nr,Preis,Menge,Code,Datum,Zeit,Stand\n"
    "1,12.5,3,A-1,20/03/2023,20/03/2023 00:00:00,2023-03-20\n"
    "2,7.25,4.5,B-22,21/2/2025,21/02/2025 10:30:00,2024-01-02\n";
// Every day is 12 or less: read day-first or month-first, it is the file's text all the same.
const char* const TERMINE = "Nr,Tag\n1,03/04/2023\n2,11/02/2023\n3,05/12/2023\n";

struct Practice : qel::testing::ShopProject {
  std::string pg_schema = "seed_as_dbt_" + std::to_string(::getpid());

  // `port_form`: how the PostgreSQL output converts its port (a filter, or "" for none).
  explicit Practice(const std::string& port_form = "| int") {
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"duck",
         "      type: duckdb\n      path: \"{{ env_var('QEL_T_DIR') | trim }}/shop.duckdb\"\n      schema: main\n"
         "      threads: \"{{ env_var('QEL_T_THREADS') | int }}\"\n"},
        {"lite",
         "      type: sqlite\n      schema: main\n      threads: \"{{ env_var('QEL_T_THREADS') | as_number }}\"\n"
         "      schemas_and_paths: {main: \"{{ env_var('QEL_T_DIR') | trim }}/ops.db\"}\n"}};
    if (qel::testing::have_postgres())
      outputs.emplace_back("pg",
                           "      type: postgres\n      host: \"{{ env_var('PGHOST') | trim }}\"\n"
                           "      port: \"{{ env_var('PGPORT') " +
                               port_form +
                               " }}\"\n      user: \"{{ env_var('PGUSER') }}\"\n"
                               "      password: \"{{ env_var('PGPASSWORD') }}\"\n"
                               "      dbname: \"{{ env_var('PGDATABASE') | as_text }}\"\n"
                               "      sslmode: \"{{ env_var('QEL_T_SSLMODE', 'DISABLE') | lower }}\"\n"
                               "      schema: " +
                               pg_schema + "\n");
    project(PROJECT).profile(outputs, "duck");
    seed("Lieferung", LIEFERUNG).seed("termine", TERMINE);
    // Each model reads the kept text as text: over a date or a timestamp, replace() would fail.
    model("lieferung_tage",
          "{{ config(materialized='table') }}\nselect \"Nr\", replace(\"Datum\", '/', '.') as datum, "
          "replace(\"Zeit\", '/', '.') as zeit, \"Stand\" as stand from {{ ref('Lieferung') }}\n");
    model("termin_tage",
          "{{ config(materialized='table') }}\nselect \"Nr\", replace(\"Tag\", '/', '.') as tag from "
          "{{ ref('termine') }}\n");
    sling_home();
  }
  ~Practice() {
    if (qel::testing::have_postgres()) qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
  }
  Practice(const Practice&) = delete;
  Practice& operator=(const Practice&) = delete;

  qel::process::Result qel(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& more = {}) const {
    auto env = standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    env["QEL_T_DIR"] = " " + dir + " ";
    env["QEL_T_THREADS"] = "2";
    env["QEL_T_SSLMODE"] = std::nullopt;
    for (const auto& [k, v] : more) env[k] = v;
    return qel::testing::run_qel(args, env, dir);
  }
};

Columns duck_columns(const std::string& db, const std::string& table) {
  qel::duck::Connection con(qel::duck::Database::open(db, {{"access_mode", "READ_ONLY"}}));
  Columns out;
  for (const auto& row : con.query("select column_name, data_type from information_schema.columns where table_name = " +
                                   qel::duck::quote_literal(table) + " order by ordinal_position")
                             .rows)
    out.emplace_back(row.at(0).get<std::string>(), row.at(1).get<std::string>());
  return out;
}

std::vector<std::string> duck_rows(const std::string& db, const std::string& sql) {
  qel::duck::Connection con(qel::duck::Database::open(db, {{"access_mode", "READ_ONLY"}}));
  std::vector<std::string> out;
  for (const auto& row : con.query(sql).rows) {
    std::vector<std::string> cells;
    for (const auto& v : row) cells.push_back(qel::value_text(v));
    out.push_back(qel::text::join(cells, "|"));
  }
  return out;
}

}  // namespace

TEST(SeedAsDbt, DuckDbLandsNamesTypesAndDatesAsDbtDoes) {
  Practice shop;
  auto seed = shop.qel({"seed"});
  ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
  EXPECT_THAT(seed.out, HasSubstr("OK loaded seed file main.Lieferung "));
  const std::string db = shop.dir + "/shop.duckdb";
  const Columns lieferung = duck_columns(db, "Lieferung");
  EXPECT_EQ(lieferung, (Columns{{"Nr", "BIGINT"},
                                {"Preis", "FLOAT"},  // DuckDB's own reading of `float`
                                {"Menge", "DECIMAL(10,2)"},
                                {"Code", "VARCHAR"},
                                {"Datum", "VARCHAR"},
                                {"Zeit", "VARCHAR"},
                                {"Stand", "DATE"}}));
  EXPECT_EQ(duck_rows(db, "select table_name from information_schema.tables where lower(table_name) = 'lieferung'"),
            std::vector<std::string>{"Lieferung"});
  EXPECT_EQ(duck_columns(db, "termine"), (Columns{{"Nr", "BIGINT"}, {"Tag", "VARCHAR"}}));

  auto run = shop.qel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(duck_rows(db, "select * from lieferung_tage order by 1"),
            (std::vector<std::string>{"1|20.03.2023|20.03.2023 00:00:00|2023-03-20",
                                      "2|21.2.2025|21.02.2025 10:30:00|2024-01-02"}));
  EXPECT_EQ(duck_rows(db, "select tag from termin_tage order by 1"),
            (std::vector<std::string>{"03.04.2023", "05.12.2023", "11.02.2023"}));

  auto show = shop.qel({"show", "--select", "Lieferung", "--output", "json"});
  ASSERT_EQ(show.code, 0) << show.out << show.err;
  EXPECT_THAT(show.out, HasSubstr("\"Datum\": \"20/03/2023\""));
  auto retract = shop.qel({"retract", "--yes"});
  ASSERT_EQ(retract.code, 0) << retract.out << retract.err;
  EXPECT_TRUE(duck_columns(db, "Lieferung").empty());
}

TEST(SeedAsDbt, SqliteKeepsTheDeclaredTypesAndTheFilesTextForDatesThatAreNotIso) {
  Practice shop;
  auto seed = shop.qel({"seed", "--target", "lite"});
  ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
  qel::testing::SqliteFile ops(shop.dir + "/ops.db", true);
  EXPECT_EQ(ops.scalar("select name from sqlite_master where lower(name) = 'lieferung'"), "Lieferung");
  // SQLite keeps the declared text as the table's own.
  EXPECT_EQ(ops.column("select name || ' ' || type from pragma_table_info('Lieferung') where name in ('Preis', "
                       "'Menge', 'Code')"),
            (std::vector<std::string>{"Preis float", "Menge numeric(10, 2)", "Code varchar(8)"}));
  EXPECT_EQ(ops.column("select typeof(\"Preis\") || ' ' || \"Datum\" || ' ' || \"Zeit\" || ' ' || \"Stand\" from "
                       "\"Lieferung\" order by \"Nr\""),
            (std::vector<std::string>{"real 20/03/2023 20/03/2023 00:00:00 2023-03-20",
                                      "real 21/2/2025 21/02/2025 10:30:00 2024-01-02"}));
  auto run = shop.qel({"run", "--target", "lite"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  qel::testing::SqliteFile built(shop.dir + "/ops.db", true);
  EXPECT_EQ(built.column("select datum || ' ' || stand from lieferung_tage order by 1"),
            (std::vector<std::string>{"20.03.2023 2023-03-20", "21.2.2025 2024-01-02"}));
  EXPECT_EQ(built.column("select tag from termin_tage order by 1"),
            (std::vector<std::string>{"03.04.2023", "05.12.2023", "11.02.2023"}));
}

// On PostgreSQL the stand-in runs no models: the landed tables are read directly. The capitalised
// seed is "Lieferung" (dbt-postgres quotes what it makes), and the port reaches the driver however
// the profile converts it.
TEST(SeedAsDbt, PostgresKeepsTheSeedsCaseAndEveryPortForm) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "scripts/with-postgres provides the server";
  for (const std::string form : {"| int", "| as_number", "| as_native", "| as_text", "| string", ""}) {
    SCOPED_TRACE(form);
    Practice shop(form);
    auto seed = shop.qel({"seed", "--target", "pg"}, {{"QEL_T_SSLMODE", "Disable"}});
    ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
    if (form != "| int") continue;  // the landing is the same for every form
    const std::string s = shop.pg_schema;
    EXPECT_EQ(qel::testing::psql("select string_agg(table_name, ',' order by table_name) from "
                                 "information_schema.tables where table_schema = '" +
                                 s + "'"),
              "Lieferung,termine");
    EXPECT_EQ(qel::testing::psql("select string_agg(column_name || ' ' || format_type(atttypid, atttypmod), ', ' "
                                 "order by attnum) from pg_attribute join information_schema.columns on "
                                 "column_name = attname where attrelid = '" +
                                 s + ".\"Lieferung\"'::regclass and attnum > 0 and table_schema = '" + s +
                                 "' and table_name = 'Lieferung'"),
              "Nr bigint, Preis double precision, Menge numeric(10,2), Code character varying(8), Datum text, "
              "Zeit text, Stand date");
    EXPECT_EQ(qel::testing::psql("select string_agg(\"Tag\", ' ' order by \"Nr\") from " + s + ".termine"),
              "03/04/2023 11/02/2023 05/12/2023");
  }
}

// DuckDB's reader types a seed from its first 20,480 lines: a decimal after 30,000 integers and a
// day-first date after 30,000 ISO ones land as every row types them (a double, and the file's
// text), on each engine, each value as written.
TEST(SeedAsDbt, AValuePastTheFirstRowsTypesItsColumnOnEachEngine) {
  Practice shop;
  std::string late = "id,amount,day\n";
  for (int i = 0; i < 30000; ++i)
    late += std::to_string(i) + "," + std::to_string(i % 100) + ",2023-01-" + std::to_string(10 + i % 18) + "\n";
  shop.seed("spaet", late + "30000,1.5,20/03/2023\n");
  std::vector<std::string> targets = {"duck", "lite"};
  if (qel::testing::have_postgres()) targets.push_back("pg");
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto seed = shop.qel({"seed", "--select", "spaet", "--target", target});
    ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
    EXPECT_THAT(seed.out, HasSubstr("spaet")) << seed.out;
  }
  const std::string db = shop.dir + "/shop.duckdb";
  EXPECT_EQ(duck_columns(db, "spaet"), (Columns{{"id", "BIGINT"}, {"amount", "DOUBLE"}, {"day", "VARCHAR"}}));
  EXPECT_EQ(duck_rows(db, "select amount, day from spaet where id in (0, 30000) order by id"),
            (std::vector<std::string>{"0.0|2023-01-10", "1.5|20/03/2023"}));
  qel::testing::SqliteFile ops(shop.dir + "/ops.db", true);
  EXPECT_EQ(ops.column("select typeof(amount) || ' ' || amount || ' ' || day from spaet where id in (0, 30000) "
                       "order by id"),
            (std::vector<std::string>{"real 0.0 2023-01-10", "real 1.5 20/03/2023"}));
  if (!qel::testing::have_postgres()) return;
  const std::string s = shop.pg_schema;
  EXPECT_EQ(qel::testing::psql("select string_agg(column_name || ' ' || data_type, ', ' order by ordinal_position) "
                               "from information_schema.columns where table_schema = '" +
                               s + "' and table_name = 'spaet'"),
            "id bigint, amount double precision, day text");
  EXPECT_EQ(qel::testing::psql("select amount || ' ' || day from " + s + ".spaet where id = 30000"), "1.5 20/03/2023");
}

// A value qel cannot render stops the verbs that read its output in one line naming the key and
// the file, before anything connects (no retries, no value URL-encoded); the other outputs serve.
TEST(SeedAsDbt, AProfileValueQelCannotRenderIsRefusedInOneLine) {
  Practice shop;
  const std::string profiles = qel::testing::read_file(shop.dir + "/profiles.yml");
  qel::testing::write_file(shop.dir + "/profiles.yml",
                           profiles +
                               "    broken:\n      type: postgres\n      host: 127.0.0.1\n      user: u\n"
                               "      dbname: d\n      port: \"{{ env_var('QEL_T_THREADS') | as_port }}\"\n");
  auto seed = shop.qel({"seed", "--target", "broken"});
  EXPECT_EQ(seed.code, 1) << seed.out << seed.err;
  const std::string said = seed.out + seed.err;
  EXPECT_THAT(said, HasSubstr("/profiles.yml: cannot render port of output 'broken' in profile 'shop': the filter "
                              "'as_port' is not one qel renders"));
  EXPECT_THAT(said, Not(HasSubstr("%7B")));
  EXPECT_THAT(said, Not(HasSubstr("START")));
  auto fine = shop.qel({"seed", "--select", "termine"});
  EXPECT_EQ(fine.code, 0) << fine.out << fine.err;
}

// A connection error names where it failed: a host read through env_var() is no secret on the
// console; the password read so stays masked.
TEST(SeedAsDbt, AConnectionErrorShowsTheHostAndMasksThePassword) {
  Practice shop;
  const std::string port = std::to_string(qel::testing::free_port());
  shop.profile({{"down", "{type: postgres, host: \"{{ env_var('QEL_T_HOST') }}\", port: " + port +
                             ", user: u, dbname: d, schema: s, retries: 0, password: \"{{ env_var('QEL_T_PW') }}\"}"}},
               "down");
  shop.project();
  auto seed = shop.qel({"seed", "--select", "termine"}, {{"QEL_T_HOST", "127.0.0.1"}, {"QEL_T_PW", "Pw-Env-60217"}});
  EXPECT_EQ(seed.code, 1) << seed.out << seed.err;
  const std::string said = seed.out + seed.err;
  EXPECT_THAT(said, HasSubstr("127.0.0.1")) << said;
  EXPECT_THAT(said, Not(HasSubstr("Pw-Env-60217")));
}

// A DuckDB file's path read through env_var() is where the output connects, written by the user:
// an error naming it shows it whole, never masked.
TEST(SeedAsDbt, AnErrorShowsAWarehousePathReadThroughEnvVarWhole) {
  Practice shop;
  // Running as root: a folder where the file belongs is what refuses it.
  const std::string path = shop.tmp / "wh.duckdb";
  std::filesystem::create_directories(path);
  shop.profile({{"dev", "{type: duckdb, path: \"{{ env_var('QEL_T_WAREHOUSE') }}\"}"}}, "dev");
  shop.project();
  auto seed = shop.qel({"seed", "--select", "termine"}, {{"QEL_T_WAREHOUSE", path}});
  EXPECT_EQ(seed.code, 1) << seed.out << seed.err;
  const std::string said = seed.out + seed.err;
  EXPECT_THAT(said, HasSubstr(path)) << said;
  EXPECT_THAT(said, Not(HasSubstr("****"))) << said;
}

// A warehouse file that the user running qel may not write (another user's, whose umask left it
// unwritable to the group): the failure names its owner and mode after the engine's words, with
// the path whole. The run is another user's (nobody) through setpriv.
TEST(SeedAsDbt, AWarehouseFileTheUserMayNotWriteNamesItsOwnerAndMode) {
  if (::geteuid() != 0 || !qel::paths::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  Practice shop;
  const std::string path = shop.tmp / "wh.duckdb";
  { qel::duck::Connection(qel::duck::Database::open(path)).query("create table kept(x integer)"); }
  for (const auto& e : std::filesystem::recursive_directory_iterator(shop.tmp.path()))
    std::filesystem::permissions(e.path(),
                                 e.is_directory() ? std::filesystem::perms::all : std::filesystem::perms(0666));
  std::filesystem::permissions(shop.tmp.path(), std::filesystem::perms::all);
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  shop.profile({{"dev", "{type: duckdb, path: \"{{ env_var('QEL_T_WAREHOUSE') }}\"}"}}, "dev");
  shop.project();
  qel::process::Options o;
  o.argv = {"/usr/bin/setpriv",
            "--reuid=65534",
            "--regid=65534",
            "--clear-groups",
            "--",
            qel::testing::binary_dir() + "/bin/qel",
            "seed",
            "--project-dir",
            shop.dir,
            "--profiles-dir",
            shop.dir,
            "--select",
            "termine"};
  o.env = shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
  o.env["QEL_T_WAREHOUSE"] = path;
  const auto r = qel::process::run(o);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string said = r.out + r.err;
  EXPECT_THAT(said, HasSubstr("\"" + path + "\": Permission denied (owner root, group root, mode 0644)")) << said;
}
