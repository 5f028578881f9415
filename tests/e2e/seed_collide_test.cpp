// Two seed files that one engine would land on one relation: exactly the same name (two formats),
// names that differ only in ASCII case on DuckDB and SQLite, whose catalogs ignore it even in
// quoted names, or names whose first 63 bytes agree on PostgreSQL (when scripts/with-postgres
// provides one), which keeps the case of the names the loads hand it quoted, as dbt-postgres
// makes them. The run is refused before anything loads; names that differ in a letter beyond
// ASCII are two relations on all three, and names that differ in case are two on PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;
using ::testing::HasSubstr;

class SeedCollide : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;
  std::string pg_schema = "seed_collide_" + std::to_string(::getpid());

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"duck", "{type: duckdb, path: " + (shop.tmp / "wh.duckdb") + ", schema: main}"},
        {"lite", "{type: sqlite, database: " + (shop.tmp / "wh.sqlite") + "}"}};
    if (qel::testing::have_postgres()) outputs.emplace_back("pg", qel::testing::postgres_output_yaml(6, pg_schema));
    shop.project().profile(outputs, "duck").sling_home();
  }
  void TearDown() override {
    if (qel::testing::have_postgres()) qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
  }

  qel::process::Result seed(const std::string& target) {
    return qel::testing::run_qel({"seed", "--project-dir", shop.dir, "--profiles-dir", shop.dir, "--target", target},
                                 {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
                                  {"SLING_HOME_DIR", shop.tmp / "sling-home"},
                                  {"HOME", shop.tmp / "home"},
                                  {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
                                  {"DBT_PROFILES_DIR", std::nullopt}});
  }

  // The tables the target holds, as its catalog spells them.
  std::set<std::string> tables(const std::string& target) const {
    std::set<std::string> out;
    if (target == "duck") {
      qel::duck::Connection con(qel::duck::Database::open(shop.tmp / "wh.duckdb"));
      for (const auto& row : con.query("select table_name from information_schema.tables").rows)
        out.insert(row.at(0).get<std::string>());
    } else if (target == "lite") {
      if (!std::filesystem::exists(shop.tmp / "wh.sqlite")) return out;
      qel::testing::SqliteFile db(shop.tmp / "wh.sqlite", true);
      for (const auto& name : db.column("select name from sqlite_master where type = 'table'")) out.insert(name);
    } else {
      for (const auto& name : qel::text::splitlines(qel::testing::psql(
               "select table_name from information_schema.tables where table_schema = '" + pg_schema + "'")))
        out.insert(name);
    }
    return out;
  }
};

TEST_F(SeedCollide, NamesOneRelationAreRefusedAsTheEngineFoldsThem) {
  struct Case {
    std::string target;
    std::vector<std::string> files;  // under seeds/
    std::string said;                // the refusal's words after the two paths; "" when both load
  };
  const std::string same_duck = "both load into one relation ('UPPER' and 'upper' name the same duckdb relation)";
  const std::string long_name(63, 'a');
  const std::vector<Case> cases = {
      {"duck", {"ab.csv", "sub/ab.tsv"}, "both load into the relation 'ab'"},
      {"duck", {"UPPER.csv", "upper.csv"}, same_duck},
      {"duck", {"UPPER.csv", "sub/upper.tsv"}, same_duck},
      {"lite",
       {"Upper.csv", "uPPER.csv"},
       "both load into one relation ('Upper' and 'uPPER' name the same sqlite relation)"},
      // The engines fold ASCII letters only: these are two relations.
      {"duck", {"\u00c4rger.csv", "\u00e4rger.csv"}, ""},
      {"lite", {"\u00c4rger.csv", "\u00e4rger.csv"}, ""},
      {"pg", {"UPPER.csv", "upper.csv"}, ""},
      {"pg",
       {long_name + "1.csv", long_name + "2.csv"},
       "both load into one relation ('" + long_name + "1' and '" + long_name + "2' name the same postgres relation)"},
      {"pg", {"\u00c4rger.csv", "\u00e4rger.csv"}, ""},
  };
  for (const auto& c : cases) {
    if (c.target == "pg" && !qel::testing::have_postgres()) continue;
    SCOPED_TRACE(c.target + ": " + qel::text::join(c.files, " and "));
    std::filesystem::remove_all(shop / "seeds");
    std::filesystem::remove_all(shop / ".qel");
    for (const std::string db : {"wh.duckdb", "wh.sqlite"}) std::filesystem::remove(shop.tmp / db);
    if (c.target == "pg") qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string sep = qel::text::ends_with(c.files[i], ".tsv") ? "\t" : ",";
      std::string rows = "id" + sep + "file\n";
      for (std::size_t r = 0; r <= i; ++r) rows += std::to_string(r) + sep + std::to_string(i) + "\n";
      write_file(shop / ("seeds/" + c.files[i]), rows);
    }
    const auto r = seed(c.target);
    const auto entries = qel::utils::materialization_ledger::read_entries(shop.dir);
    if (c.said.empty()) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(tables(c.target).size(), 2u);
      EXPECT_EQ(entries.size(), 2u);
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(
        r.err, HasSubstr("Seed files " + (shop / ("seeds/" + c.files[0])) + " and " + (shop / ("seeds/" + c.files[1])) +
                         " " + c.said + "; rename one of them or leave one out with --exclude.\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("START")));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(tables(c.target), std::set<std::string>{});
  }
}

}  // namespace
