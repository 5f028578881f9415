#include "qel/federation/dialects.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace dialects = qel::federation::dialects;

TEST(Dialects, FileConnectionTypesAreTheStorageTypesAndFile) {
  EXPECT_EQ(dialects::FILE_CONNECTION_TYPES,
            (std::set<std::string>{"s3", "gcs", "azure", "sftp", "filesystem", "local", "file"}));
}

TEST(Dialects, SingleWriterFileTypesAreTheLowerCaseFileDatabases) {
  EXPECT_EQ(dialects::SINGLE_WRITER_FILE_TYPES, (std::set<std::string>{"duckdb", "sqlite"}));
}

TEST(Dialects, QuoteRelationQuotesEachPartInTheEnginesDialect) {
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"duckdb", "qel_stg_ab12", R"("qel_stg_ab12")"},
      {"postgres", "Analytics.qel_stg_1", R"("analytics"."qel_stg_1")"},
      {"snowflake", "db.sch.qel_stg_1", R"("DB"."SCH"."QEL_STG_1")"},
      {"snowflake", R"("Mixed Case".sch.t)", R"("Mixed Case"."SCH"."T")"},
      {"mysql", "shop.qel_stg_1", "`shop`.`qel_stg_1`"},
      {"bigquery", "my-project.ds.t", "`my-project`.`ds`.`t`"},
      {"sqlserver", "dbo.we]ird", "[dbo].[we]]ird]"},
      {"postgres", R"(s."a""b")", R"("s"."a""b")"},
      {"postgres", "x; DROP TABLE y", R"("x; DROP TABLE y")"},
      // Refused: nothing that can be named safely.
      {"postgres", "", std::nullopt},
      {"postgres", "a..b", std::nullopt},
      {"postgres", "a.", std::nullopt},
      {"postgres", R"("open.b)", std::nullopt},
      {"postgres", "a\nb", std::nullopt},
  };
  for (const auto& [engine, name, expected] : cases) {
    EXPECT_EQ(dialects::quote_relation(engine, name), expected) << engine << " " << name;
  }
}

TEST(Dialects, SplitRelationUnquotesParts) {
  EXPECT_EQ(dialects::split_relation(R"("a.b".[c]]d].`e`)"),
            (std::vector<std::string>{"a.b", "c]d", "e"}));
  EXPECT_EQ(dialects::split_relation("x"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(dialects::split_relation(R"("a"b)"), std::nullopt);
}

TEST(Dialects, CappedSelectSpellsTheCapPerDialect) {
  using qel::federation::dialects::capped_select;
  EXPECT_EQ(capped_select("tsql", "[s].[t]", 5), "SELECT TOP 5 * FROM [s].[t]");
  EXPECT_EQ(capped_select("oracle", "\"S\".\"T\"", 5), "SELECT * FROM \"S\".\"T\" FETCH FIRST 5 ROWS ONLY");
  EXPECT_EQ(capped_select("duckdb", "\"t\"", 7), "SELECT * FROM \"t\" LIMIT 7");
  EXPECT_EQ(capped_select("", "\"t\"", 1), "SELECT * FROM \"t\" LIMIT 1");
  EXPECT_EQ(capped_select("tsql", "[t]", 0), "SELECT * FROM [t]");
  EXPECT_EQ(capped_select("oracle", "\"T\"", -3), "SELECT * FROM \"T\"");
}

TEST(Dialects, NeedsQuotesWhenTheEngineFoldsOrTheNameIsNotPlain) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"amount", "postgres", false}, {"Amount", "postgres", true},  {"Amount", "redshift", true},
      {"AMOUNT", "snowflake", false}, {"amount", "snowflake", true}, {"Amount", "oracle", true},
      {"Amount", "duckdb", false},   {"order id", "duckdb", true},  {"9lives", "postgres", true},
      {"select", "duckdb", true},    {"Order", "bigquery", true},   {"_x1", "postgres", false},
      {"", "duckdb", true},
  };
  for (const auto& [name, dialect, want] : cases) {
    EXPECT_EQ(dialects::needs_quotes(name, dialect), want) << name << " " << dialect;
  }
  EXPECT_EQ(dialects::DIALECT_MAP.at("mariadb"), "mysql");
}
