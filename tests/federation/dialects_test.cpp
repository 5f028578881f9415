/*
 * Checks the SQL fragments, names and URLs built for a given engine by comparing them with
 * expected text. The tests are independent, share no state and need no connection: each passes an
 * engine or dialect name plus the parts to write. What varies between engines is how unquoted
 * names are folded, which quote character is used and how it is escaped, and which statements or
 * session settings exist at all.
 */
#include "qel/federation/dialects.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <utility>

namespace dialects = qel::federation::dialects;

TEST(Dialects, FileConnectionsPrepareNoSchemaAndFileDatabasesLoadWithOneWriter) {
  using qel::Value;
  // Storage and the local filesystem hold files, not schemas; a database engine gets its schema.
  for (const char* type : {"s3", "gcs", "azure", "sftp", "filesystem", "local", "file", "S3"})
    EXPECT_EQ(dialects::create_schema_sql(type, std::nullopt, "raw"), "") << type;
  for (const char* type : {"postgres", "snowflake", "mysql"})
    EXPECT_NE(dialects::create_schema_sql(type, std::nullopt, "raw"), "") << type;
  // A database kept in one file has one writer at a time, however it is spelled; a server (and
  // MotherDuck's service) takes the threads.
  const std::pair<const char*, int> writers[] = {{"duckdb", 1},     {"DuckDB", 1},   {"sqlite", 1}, {"SQLITE", 1},
                                                 {"motherduck", 8}, {"postgres", 8}, {"s3", 8}};
  for (const auto& [type, expected] : writers) {
    Value output = Value::object();
    output["type"] = type;
    EXPECT_EQ(dialects::load_concurrency(Value(8), output), expected) << type;
  }
}

// A name is cut at the dots outside quotes. Bare parts are folded as the engine would, to lower
// case on PostgreSQL and upper case on Snowflake, while quoted parts keep their case. Each part is
// then quoted again with its closing character doubled, so we]ird becomes [we]]ird]. The text x;
// DROP TABLE y has no dot and ends up as a single identifier.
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

TEST(Dialects, OneIdentifierAndOneLiteralPerDialect) {
  const std::tuple<std::string, std::string, std::string> idents[] = {
      {"duckdb", R"(a"b)", R"("a""b")"},
      {"Postgres", "Mixed.Case", R"("Mixed.Case")"},  // as written: no folding, the dot kept
      {"snowflake", "lower", R"("lower")"},
      {"mysql", "a`b", "`a``b`"},
      {"databricks", "t", "`t`"},
      {"sqlserver", "we]ird", "[we]]ird]"},
      {"tsql", "x", "[x]"},  // a dialect name answers as its engines do
  };
  for (const auto& [engine, name, expected] : idents) {
    EXPECT_EQ(dialects::quote_identifier(engine, name), expected) << engine << " " << name;
  }
  EXPECT_EQ(dialects::literal("it's", "duckdb"), "'it''s'");
  // MySQL by default reads a backslash in a string as an escape, so it is doubled along with the
  // quote; PostgreSQL, in the next check, takes it as a plain character.
  EXPECT_EQ(dialects::literal(R"(a\'b)", "MySQL"), R"('a\\''b')");
  EXPECT_EQ(dialects::literal(R"(a\b)", "postgres"), R"('a\b')");
  // The name is written under two rules: as a string in the lookup, and as a bracketed identifier
  // inside the string given to EXEC, where its apostrophe must be doubled as well. SQL Server
  // wants CREATE SCHEMA alone in its batch, which EXEC provides after the IF.
  EXPECT_EQ(dialects::create_schema_sql("sqlserver", std::nullopt, "o'neil"),
            "IF NOT EXISTS (SELECT 1 FROM sys.schemas WHERE name = N'o''neil') "
            "EXEC('CREATE SCHEMA [o''neil]')");
}

TEST(Dialects, SplitRelationUnquotesParts) {
  // Three quote styles in one name: the dot inside the double quotes does not split, and ]] stands
  // for one bracket, giving a.b, c]d and e. In the last check, text after a closing quote makes
  // the whole name invalid.
  EXPECT_EQ(dialects::split_relation(R"("a.b".[c]]d].`e`)"), (std::vector<std::string>{"a.b", "c]d", "e"}));
  EXPECT_EQ(dialects::split_relation("x"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(dialects::split_relation(R"("a"b)"), std::nullopt);
}

// The relation is inserted as given, so the caller must have quoted it. A cap of zero or less
// means no cap, not an empty result.
TEST(Dialects, CappedSelectSpellsTheCapPerDialect) {
  using qel::federation::dialects::capped_select;
  EXPECT_EQ(capped_select("tsql", "[s].[t]", 5), "SELECT TOP 5 * FROM [s].[t]");
  EXPECT_EQ(capped_select("oracle", "\"S\".\"T\"", 5), "SELECT * FROM \"S\".\"T\" FETCH FIRST 5 ROWS ONLY");
  EXPECT_EQ(capped_select("duckdb", "\"t\"", 7), "SELECT * FROM \"t\" LIMIT 7");
  EXPECT_EQ(capped_select("", "\"t\"", 1), "SELECT * FROM \"t\" LIMIT 1");
  EXPECT_EQ(capped_select("tsql", "[t]", 0), "SELECT * FROM [t]");
  EXPECT_EQ(capped_select("oracle", "\"T\"", -3), "SELECT * FROM \"T\"");
}

TEST(Dialects, SeedLoadRules) {
  using qel::Value;
  // Pool size: one writer for file databases, else the threads value when it is a positive int.
  EXPECT_EQ(dialects::load_concurrency(Value(8), Value::parse(R"j({"type": "DuckDB"})j")), 1);
  EXPECT_EQ(dialects::load_concurrency(Value(8), Value::parse(R"j({"type": "sqlite"})j")), 1);
  EXPECT_EQ(dialects::load_concurrency(Value(8), Value::parse(R"j({"type": "postgres"})j")), 8);
  // Zero, negative, text, fractional and absent thread counts fall back to 4 and are not
  // converted, so the text 8 does not mean 8.
  for (const Value& bad : {Value(0), Value(-2), Value("8"), Value(2.5), Value()})
    EXPECT_EQ(dialects::load_concurrency(bad, Value::parse(R"j({"type": "postgres"})j")), 4) << bad.dump();

  // dbt's PostgreSQL adapter quotes what it creates: a schema keeps its case.
  EXPECT_EQ(dialects::create_schema_sql("postgres", std::nullopt, "Analytics"),
            R"(CREATE SCHEMA IF NOT EXISTS "Analytics")");
  // On DuckDB the database argument is a file path and stays out of the statement, while on
  // Snowflake it prefixes the schema and is folded with it, db to DB.
  EXPECT_EQ(dialects::create_schema_sql("duckdb", std::string("/x.duckdb"), "my\"s"),
            R"(CREATE SCHEMA IF NOT EXISTS "my""s")");
  EXPECT_EQ(dialects::create_schema_sql("snowflake", std::string("db"), "raw"),
            R"(CREATE SCHEMA IF NOT EXISTS "DB"."RAW")");
  EXPECT_EQ(dialects::create_schema_sql("sqlite", std::nullopt, "main"), "");
  EXPECT_EQ(dialects::create_schema_sql("duckdb", std::nullopt, "main"), "");
  EXPECT_EQ(dialects::create_schema_sql("duckdb", std::nullopt, "Main"), "");
  EXPECT_EQ(dialects::create_schema_sql("postgres", std::nullopt, ""), "");
  EXPECT_EQ(dialects::create_schema_sql("s3", std::nullopt, "x"), "");
  EXPECT_EQ(dialects::create_stage_sql("postgres", std::nullopt, "x"), "");
  EXPECT_TRUE(dialects::sling_load_target_options("postgres").is_object());

  // On PostgreSQL a part the engine would fold or refuse bare is handed quoted, so it lands as written.
  EXPECT_EQ(dialects::sling_target_object("postgres", std::nullopt, "raw", "my-seed"), R"(raw."my-seed")");
  EXPECT_EQ(dialects::sling_target_object("postgres", std::nullopt, "raw", "Lieferung"), R"(raw."Lieferung")");
  EXPECT_EQ(dialects::sling_target_object("postgres", std::nullopt, "Input", "orders"), R"("Input".orders)");
  EXPECT_EQ(dialects::sling_target_object("duckdb", std::nullopt, "main", "Lieferung"), "main.Lieferung");
  // SQLite calls its primary database main, so the schema asked for is replaced.
  EXPECT_EQ(dialects::sling_target_object("sqlite", std::nullopt, "public", "t"), "main.t");
  EXPECT_EQ(dialects::sling_target_object("duckdb", std::nullopt, "", "t"), "t");
  // The length 3 keeps the NUL byte in the string; without it the literal would end after a, which
  // is an ordinary name.
  for (const std::string& bad : {std::string(""), std::string("a.b"), std::string("o'x"), std::string("a\"b"),
                                 std::string("a\nb"), std::string("a\0b", 3), std::string("a\u2028b")})
    EXPECT_THROW(dialects::sling_target_object("duckdb", std::nullopt, "main", bad), dialects::UnsafeRelationName)
        << bad;
  try {
    dialects::sling_target_object("duckdb", std::nullopt, "main", "a.b");
  } catch (const dialects::UnsafeRelationName& e) {
    EXPECT_EQ(std::string(e.what()), "'a.b' cannot be a relation name: it holds a dot");
  }
}

TEST(Dialects, PinPlanAndColumnCasing) {
  using qel::Value;
  // Types with a known counterpart are pinned, and DECIMAL carries its precision and scale along.
  // The STRUCT has none, so it goes to unpinned and is named in the report. The dumps are compared
  // as text, so column order matters too.
  auto plan = dialects::pin_plan(
      Value::parse(
          R"j({"id": "BIGINT", "amt": "DECIMAL(18,3)", "d": "DATE", "s": "VARCHAR", "x": "STRUCT(a INTEGER)", "f": "DOUBLE"})j"),
      "postgres");
  EXPECT_EQ(plan.pins.dump(), R"j({"id":"bigint","amt":"decimal(18,3)","d":"date","s":"string","f":"float"})j");
  EXPECT_EQ(plan.unpinned.dump(), R"j({"x":"STRUCT(a INTEGER)"})j");
  EXPECT_EQ(plan.report("seed s"), "seed s: 1 column(s) left to the transfer tool's own typing: x (STRUCT(a INTEGER))");
  EXPECT_EQ(dialects::pin_plan(Value::parse(R"j({"a": "BIGINT"})j"), "duckdb").report("seed s"), "");

  // In snake case a run of capitals stays together and breaks before the one that starts a new
  // word: HTTPCode splits into http and code, OrderID into order and id. A name with no usable
  // character becomes col.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"OrderID", "snake", "order_id"},
      {"order_id", "snake", ""},
      {"Unit Price", "snake", "unit_price"},
      {"HTTPCode", "snake", "http_code"},
      {"***", "snake", "col"},
      {"Abc", "lower", "abc"},
      {"abc", "lower", ""},
      {"abc", "upper", "ABC"},
      {"Abc", "source", ""},
      {"Abc", "", ""},
  };
  for (const auto& [col, casing, want] : cases) EXPECT_EQ(dialects::sling_column_casing(col, casing), want) << col;
}

TEST(Dialects, NeedsQuotesWhenTheEngineFoldsOrTheNameIsNotPlain) {
  // The same spelling can be plain on one engine and not on another: PostgreSQL would fold a bare
  // Amount to amount, Snowflake folds to upper case and so leaves AMOUNT alone, and DuckDB keeps
  // the case given. A space, a leading digit or a reserved word needs quotes regardless of
  // folding.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"amount", "postgres", false},  {"Amount", "postgres", true},  {"Amount", "redshift", true},
      {"AMOUNT", "snowflake", false}, {"amount", "snowflake", true}, {"Amount", "oracle", true},
      {"Amount", "duckdb", false},    {"order id", "duckdb", true},  {"9lives", "postgres", true},
      {"select", "duckdb", true},     {"Order", "bigquery", true},   {"_x1", "postgres", false},
      {"", "duckdb", true},
  };
  for (const auto& [name, dialect, want] : cases) {
    EXPECT_EQ(dialects::needs_quotes(name, dialect), want) << name << " " << dialect;
  }
  EXPECT_EQ(dialects::DIALECT_MAP.at("mariadb"), "mysql");
}

TEST(Dialects, AReadOnlyQueryRunsOnAReadOnlySessionWhereTheEngineHasOne) {
  // The setting travels in the options query parameter, where + stands for a space and %3D for an
  // equals sign. In the third row the two options parameters merge into one, which moves behind
  // role. Redshift and Snowflake URLs come back unchanged.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"postgres", "postgres://u:p@h:5432/db?sslmode=disable",
       "postgres://u:p@h:5432/db?sslmode=disable&options=-c+default_transaction_read_only%3Don"},
      {"postgres", "postgres://u@h/db", "postgres://u@h/db?options=-c+default_transaction_read_only%3Don"},
      // The user's own options stay, ours come last so they win, and there is one `options` only.
      {"postgres", "postgres://u@h/db?options=-c%20search_path%3Dx&role=r&options=",
       "postgres://u@h/db?role=r&options=-c+search_path%3Dx+-c+default_transaction_read_only%3Don"},
      {"redshift", "postgres://u@h/db?sslmode=require", "postgres://u@h/db?sslmode=require"},
      {"snowflake", "snowflake://u:p@acct/db", "snowflake://u:p@acct/db"},
  };
  for (const auto& [engine, url, want] : cases) EXPECT_EQ(dialects::read_only_url(engine, url), want) << url;
  // The caller's own limit ends the statement on the server too.
  EXPECT_EQ(dialects::read_only_url("postgres", "postgres://u@h/db", 120000),
            "postgres://u@h/db?options=-c+default_transaction_read_only%3Don+-c+statement_timeout%3D120000");
  // The limit is carried by the same options parameter, so a MySQL URL comes back without it.
  EXPECT_EQ(dialects::read_only_url("mysql", "mysql://u@h/db", 120000), "mysql://u@h/db");
  EXPECT_TRUE(dialects::has_read_only_session("postgresql"));
  EXPECT_FALSE(dialects::has_read_only_session("mysql"));
}
