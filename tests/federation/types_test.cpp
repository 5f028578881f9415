#include "qel/federation/types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace types = qel::federation::types;
using qel::Value;
using ::testing::ElementsAre;

// A declared type reaches the engine as written only when it is a type's name: nothing that ends
// the statement, quotes, comments or computes.
TEST(DeclaredTypes, OnlyAPlainTypeNameStandsInAStatement) {
  for (const char* plain :
       {"float", "FLOAT", "double precision", "varchar(10)", "numeric(12, 2)", "decimal(38,9)",
        "timestamp(3) with time zone", "character varying(255)", "varchar(max)", "int[]", "_my_type", "bigint"})
    EXPECT_TRUE(types::plain_type_name(plain)) << plain;
  for (const char* not_plain :
       {"", "float; drop table x", "float -- c", "varchar(10) collate \"C\"", "int4)", "numeric(1,2", "text'", "1float",
        "float/**/", "numeric(a)", "varchar(10)(2)", "int[][]x", "float\ndrop"})
    EXPECT_FALSE(types::plain_type_name(not_plain)) << not_plain;
}

TEST(DeclaredTypes, TheEngineGetsTheTextAsTheFileGivesIt) {
  const Value declared{{"Preis", "float"}, {"menge", "numeric(10, 2)"}, {"bad", "int; drop table t"}, {"n", 3}};
  EXPECT_THAT(types::declared_type_ddl(declared, "duckdb", "main.Lieferung"),
              ElementsAre(R"(ALTER TABLE "main"."Lieferung" ALTER COLUMN "Preis" SET DATA TYPE float)",
                          R"(ALTER TABLE "main"."Lieferung" ALTER COLUMN "menge" SET DATA TYPE numeric(10, 2))"));
  EXPECT_THAT(
      types::declared_type_ddl(declared, "postgres", R"(public."Lieferung")"),
      ElementsAre(
          R"(ALTER TABLE "public"."Lieferung" ALTER COLUMN "Preis" TYPE float USING CAST("Preis" AS float))",
          R"(ALTER TABLE "public"."Lieferung" ALTER COLUMN "menge" TYPE numeric(10, 2) USING CAST("menge" AS numeric(10, 2)))"));
  // A sized character type takes PostgreSQL's assignment cast, which refuses a longer text where an
  // explicit cast would cut it.
  EXPECT_THAT(
      types::declared_type_ddl(
          Value{{"code", "varchar(3)"}, {"k", "Character (2)"}, {"t", "char"}, {"u", "varchar(3)[]"}}, "postgres",
          "public.t"),
      ElementsAre(R"(ALTER TABLE "public"."t" ALTER COLUMN "code" TYPE varchar(3))",
                  R"(ALTER TABLE "public"."t" ALTER COLUMN "k" TYPE Character (2))",
                  R"(ALTER TABLE "public"."t" ALTER COLUMN "t" TYPE char)",
                  R"(ALTER TABLE "public"."t" ALTER COLUMN "u" TYPE varchar(3)[] USING CAST("u" AS varchar(3)[]))"));
  EXPECT_TRUE(types::declared_type_ddl(declared, "sqlite", "main.t").empty());
  EXPECT_TRUE(types::declared_type_ddl(declared, "snowflake", "s.t").empty());
  EXPECT_THROW(types::declared_type_ddl(declared, "duckdb", "\"unclosed.t"), qel::Error);
}

// SQLite keeps a type as its table was made: the table is made again, every other column as it
// was, and only when a declared type differs.
TEST(DeclaredTypes, SqliteMakesTheTableAgainWithTheDeclaredTypes) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"Nr", "bigint"}, {"Preis", "double"}, {"Code", "text"}, {"frei", ""}};
  EXPECT_THAT(
      types::sqlite_declared_type_ddl(columns, Value{{"Preis", "float"}, {"Code", "varchar(8)"}}, "Lieferung",
                                      "qel_retype_1"),
      ElementsAre(R"(CREATE TABLE "main"."qel_retype_1" ("Nr" bigint, "Preis" float, "Code" varchar(8), "frei"))",
                  R"(INSERT INTO "main"."qel_retype_1" SELECT "Nr", "Preis", "Code", "frei" FROM "main"."Lieferung")",
                  R"(DROP TABLE "main"."Lieferung")", R"(ALTER TABLE "main"."qel_retype_1" RENAME TO "Lieferung")"));
  EXPECT_TRUE(
      types::sqlite_declared_type_ddl(columns, Value{{"Preis", "double"}, {"absent", "int"}}, "t", "s").empty());
  EXPECT_TRUE(types::sqlite_declared_type_ddl(columns, Value{{"Preis", "real); drop table t; --"}}, "t", "s").empty());
}

// A catalog's spelling of a type, a seed's declared text for the same engine and DuckDB's name of
// the file's column are one type where they hold the same values: aliases, an engine's own `float`,
// lengths that an engine keeps or ignores, and SQLite's affinities.
TEST(CatalogTypes, OneTypeHoweverAnEngineSpellsIt) {
  struct Case {
    const char* engine;
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres", "numeric(5,2)", "decimal(5, 2)", true},
           {"postgres", "integer", "int4", true},
           {"postgres", "double precision", "float", true},
           {"postgres", "real", "float", false},
           {"postgres", "character varying(3)", "varchar(3)", true},
           {"postgres", "character varying(3)", "varchar(4)", false},
           {"postgres", "timestamp(3) without time zone", "timestamp(3)", true},
           {"postgres", "timestamp without time zone", "timestamp with time zone", false},
           {"postgres", "numeric", "decimal", true},
           {"postgres", "money", "MONEY", true},
           {"duckdb", "FLOAT", "float", true},
           {"duckdb", "DOUBLE", "float", false},
           {"duckdb", "VARCHAR", "varchar(10)", true},
           {"duckdb", "DECIMAL(18,3)", "numeric", true},
           {"duckdb", "TIMESTAMP WITH TIME ZONE", "timestamptz", true},
           {"sqlite", "bigint", "INT", true},
           {"sqlite", "text", "varchar(3)", true},
           {"sqlite", "decimal(5,2)", "bigint", false},
       })
    EXPECT_EQ(types::same_type(types::catalog_type(c.engine, c.a), types::catalog_type(c.engine, c.b)), c.same)
        << c.engine << ": " << c.a << " / " << c.b;
  using K = types::CatalogType::Kind;
  // PostgreSQL's unbounded numeric holds every number; a text's kept length is said.
  EXPECT_EQ(types::catalog_type("postgres", "numeric").duck, "");
  EXPECT_EQ(types::catalog_type("postgres", "character(2)").length, 2);
  EXPECT_EQ(types::catalog_type("duckdb", "TIMESTAMP_NS").kind, K::Timestamp);
  EXPECT_EQ(types::catalog_type("postgres", "integer[]").kind, K::Other);
}
