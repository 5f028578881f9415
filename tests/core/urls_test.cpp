#include "qel/core/urls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace urls = qel::urls;

TEST(ConnectionEngine, NamesTheEngineOfEitherFormAndNoneOfAPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"  SNOWFLAKE://acct/db  ", "snowflake"},
      {"postgresql://u:p@h:5432/db?sslmode=disable", "postgresql"},
      {"duckdb:////data/w.duckdb", "duckdb"},
      {"\tmotherduck://analytics\n", "motherduck"},
      {"file:///data/in", "file"},
      {R"({"type": "SQLite", "instance": "/p.db"})", "sqlite"},
      {R"(  {"type": " BigQuery ", "project": "p"})", "bigquery"},
      // Paths, a colon in a file's name included, name no engine; nor does a scheme without "//".
      {"/tmp/file.parquet", ""},
      {"T10:00.csv", ""},
      {"duckdb:/data/w.duckdb", ""},
      {"://h/db", ""},
      {"my db://h", ""},
      {"", ""},
      // JSON that names no engine as text, or that does not parse, names none.
      {R"({"host": "h"})", ""},
      {R"({"type": 5})", ""},
      {R"({"type": null})", ""},
      {R"(["postgres"])", ""},
      {R"({"type": "Databricks", "host": "h")", ""},
      {"{broken", ""},
  };
  for (const auto& [text, engine] : cases) EXPECT_EQ(urls::connection_engine(text), engine) << text;
}
