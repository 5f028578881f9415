// A project in the shape of one that dbt 0.x left behind (seeds under `data-paths`, `;` delimiters,
// a BOM before the header, capitalised column names, a header with a trailing blank, per-seed
// settings in `data/_schema.yml` and in dbt_project.yml): `qel seed` lands each seed with the
// column names and declared types that the dbt stand-in's own `dbt seed` gives it, the declared
// text as written, on DuckDB and on PostgreSQL (when scripts/with-postgres provides one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::write_file;
using ::testing::HasSubstr;

// (column, type) of a relation, in column order.
using Columns = std::vector<std::pair<std::string, std::string>>;

class SeedSettings : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;
  std::string pg_schema = "seed_settings_" + std::to_string(::getpid());

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"duck", "{type: duckdb, path: " + (shop.tmp / "qel.duckdb") + ", schema: main}"},
        {"dbtduck", "{type: duckdb, path: " + (shop.tmp / "dbt.duckdb") + ", schema: main}"}};
    if (qel::testing::have_postgres()) outputs.emplace_back("pg", qel::testing::postgres_output_yaml(6, pg_schema));
    shop.project("data-paths: [data]\nseeds:\n  shop:\n    preise:\n      +column_types:\n        Preis: varchar\n")
        .profile(outputs, "duck")
        .sling_home();
    shop.file("data/_schema.yml",
              "version: 2\nseeds:\n  - name: kunden\n    config:\n      delimiter: ';'\n      column_types:\n"
              "        Plz: varchar(500)\n        Bestelldatum: varchar(2000)\n"
              "  - name: lieferanten\n    config:\n      quote_columns: false\n");
    shop.file("data/kunden.csv",
              "\xEF\xBB\xBFKundeID;Plz;Bestelldatum;Rabatt3 ;Lieferung\n1;01067;04.11.2020;5;ja\n"
              "2;80331;15.12.2021;10;nein\n");
    shop.file("data/preise.csv", "Artikel,Preis\nA,1.50\nB,2.00\n");
    shop.file("data/lieferanten.csv", "LieferantID,Name\n1,Acme\n");
  }
  void TearDown() override {
    if (qel::testing::have_postgres()) qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
            {"SLING_HOME_DIR", shop.tmp / "sling-home"},
            {"HOME", shop.tmp / "home"},
            {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
            {"DBT_PROFILES_DIR", std::nullopt},
            {"QEL_DBT", QEL_DBT_STANDIN}};
  }
  qel::process::Result qel_seed(const std::string& target) const {
    return qel::testing::run_qel({"seed", "--project-dir", shop.dir, "--profiles-dir", shop.dir, "--target", target},
                                 env());
  }
  qel::process::Result dbt_seed(const std::string& target) const {
    qel::process::Options o;
    o.argv = {QEL_DBT_STANDIN, "seed", "--project-dir", shop.dir, "--profiles-dir", shop.dir, "--target", target};
    o.cwd = shop.dir;
    o.env = env();
    return qel::process::run(o);
  }

  static Columns duck_columns(const std::string& db, const std::string& table) {
    qel::duck::Connection con(qel::duck::Database::open(db, {{"access_mode", "READ_ONLY"}}));
    Columns out;
    for (const auto& row : con.query("select column_name, data_type from information_schema.columns where "
                                     "table_name = " +
                                     qel::duck::quote_literal(table) + " order by ordinal_position")
                               .rows)
      out.emplace_back(row.at(0).get<std::string>(), row.at(1).get<std::string>());
    return out;
  }
  static std::vector<std::string> duck_column(const std::string& db, const std::string& sql) {
    qel::duck::Connection con(qel::duck::Database::open(db, {{"access_mode", "READ_ONLY"}}));
    std::vector<std::string> out;
    for (const auto& row : con.query(sql).rows) out.push_back(qel::value_text(row.at(0)));
    return out;
  }
  Columns pg_columns(const std::string& table) const {
    Columns out;
    for (const auto& line : qel::text::splitlines(qel::testing::psql(
             "select column_name || '|' || data_type || coalesce('(' || character_maximum_length || ')', '') from "
             "information_schema.columns where table_schema = '" +
             pg_schema + "' and table_name = '" + table + "' order by ordinal_position"))) {
      const auto bar = line.rfind('|');
      out.emplace_back(line.substr(0, bar), line.substr(bar + 1));
    }
    return out;
  }
};

std::vector<std::string> names_of(const Columns& cols) {
  std::vector<std::string> out;
  for (const auto& [name, type] : cols) out.push_back(name);
  return out;
}

std::string type_of(const Columns& cols, const std::string& name) {
  for (const auto& [n, t] : cols)
    if (n == name) return t;
  return "(no column " + name + ")";
}

TEST_F(SeedSettings, QelAndDbtLandTheSameColumnsAndDeclaredTypes) {
  auto r = qel_seed("duck");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Done. PASS=3")) << r.out;
  auto d = dbt_seed("dbtduck");
  ASSERT_EQ(d.code, 0) << d.out << d.err;
  // The folders' old name is read with dbt's deprecation warning, by both.
  for (const std::string& said : {r.err, d.out})
    EXPECT_THAT(said, HasSubstr("[WARNING]: Deprecated functionality\nThe `data-paths` config has been renamed to "
                                "`seed-paths`. Please update your `dbt_project.yml` configuration to reflect this "
                                "change."));

  const std::string qel_db = shop.tmp / "qel.duckdb", dbt_db = shop.tmp / "dbt.duckdb";
  for (const std::string table : {"kunden", "preise", "lieferanten"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(names_of(duck_columns(qel_db, table)), names_of(duck_columns(dbt_db, table)));
  }
  const Columns kunden = duck_columns(qel_db, "kunden");
  EXPECT_THAT(names_of(kunden), ::testing::ElementsAre("KundeID", "Plz", "Bestelldatum", "Rabatt3 ", "Lieferung"));
  // Declared text lands as text, its bytes as written, as dbt lands it.
  const std::map<std::string, std::vector<std::string>> declared = {
      {"kunden.Plz", {"01067", "80331"}},
      {"kunden.Bestelldatum", {"04.11.2020", "15.12.2021"}},
      {"preise.Preis", {"1.50", "2.00"}}};
  for (const auto& [column, values] : declared) {
    SCOPED_TRACE(column);
    const auto dot = column.find('.');
    const std::string table = column.substr(0, dot), name = column.substr(dot + 1);
    for (const std::string& db : {qel_db, dbt_db}) {
      EXPECT_EQ(type_of(duck_columns(db, table), name), "VARCHAR") << db;
      EXPECT_EQ(duck_column(db, "select " + qel::duck::quote_ident(name) + " from main." + table + " order by 1"),
                values)
          << db;
    }
  }

  if (!qel::testing::have_postgres()) return;
  // On PostgreSQL dbt answers with the same settings (no server needed to list them), and the
  // columns keep the header's names as dbt-postgres quotes them (but where the seed turns
  // quoting off: then they fold to lower case, as PostgreSQL folds a plain name).
  r = qel_seed("pg");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Columns pg_kunden = pg_columns("kunden");
  EXPECT_EQ(names_of(pg_kunden), names_of(duck_columns(dbt_db, "kunden")));
  // Declared text lands as text, never as the sniffer's type (the local transfer tool makes any
  // declared text `text`, dropping the length).
  for (const auto& [name, declared] :
       {std::pair{"Plz", "character varying(500)"}, {"Bestelldatum", "character varying(2000)"}})
    EXPECT_THAT(type_of(pg_kunden, name), ::testing::AnyOf(declared, "text")) << name;
  EXPECT_EQ(
      qel::testing::psql("select \"Plz\" || ' ' || \"Bestelldatum\" from " + pg_schema + ".kunden order by 1 limit 1"),
      "01067 04.11.2020");
  EXPECT_EQ(qel::testing::psql("select string_agg(\"Preis\", ' ' order by 1) from " + pg_schema + ".preise"),
            "1.50 2.00");
  EXPECT_THAT(names_of(pg_columns("lieferanten")), ::testing::ElementsAre("lieferantid", "name"));
}

// One seed described twice in properties YAML: dbt refuses the project, and so does qel when it
// reads the settings itself; nothing loads.
TEST_F(SeedSettings, ASeedDescribedTwiceIsRefused) {
  shop.file("data/more.yml", "version: 2\nseeds:\n  - name: kunden\n    description: again\n");
  auto d = dbt_seed("dbtduck");
  EXPECT_EQ(d.code, 2);
  EXPECT_THAT(d.out, HasSubstr("dbt found two schema.yml entries for the same resource named kunden."));
  auto r = qel_seed("duck");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("seed 'kunden' is described twice in properties YAML"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("START")));
}

}  // namespace
