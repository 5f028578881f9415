/*
 * Checks how a file name or a configured format word becomes one of the supported data formats,
 * and the wording used when it can't. Names are judged by their last extension alone, whatever its
 * case. A format that was removed is told apart from one that was never known, so the refusal can
 * say so.
 */
#include "qel/utils/file_formats.hpp"

#include <gtest/gtest.h>

#include "qel/utils/errors.hpp"

namespace qel::utils::file_formats {
namespace {

TEST(FileFormats, VocabularyReadersAndRefusal) {
  struct Case {
    std::string name;
    std::optional<std::string> fmt;
    std::string removed;
  };
  // An empty third field means the extension is not a removed format. A leading dot with nothing
  // before it is no extension (".csv"), and "x.csv.gz" counts as gz, not csv.
  const std::vector<Case> cases = {
      {"a.csv", "csv", ""},           {"dir/b.TSV", "tsv", ""},         {"c.parquet", "parquet", ""},
      {"d.jsonl", "jsonl", ""},       {"e.json", "json", ""},           {"f.xlsx", std::nullopt, "xlsx"},
      {"g.XLS", std::nullopt, "xls"}, {"h.avro", std::nullopt, "avro"}, {"i.orc", std::nullopt, "orc"},
      {"notes.md", std::nullopt, ""}, {".csv", std::nullopt, ""},       {"noext", std::nullopt, ""},
      {"x.csv.gz", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_for_path(c.name), c.fmt) << c.name;
    EXPECT_EQ(removed_format_for_path(c.name), c.removed) << c.name;
  }
  EXPECT_EQ(duckdb_reader("csv"), "read_csv");
  EXPECT_EQ(duckdb_reader("jsonl"), "read_json");
  EXPECT_EQ(duckdb_reader("parquet"), "read_parquet");
  EXPECT_THROW(duckdb_reader("xlsx"), Error);
  // Configured words are trimmed, lower-cased and mapped from aliases; a removed or absent format
  // gives an empty string, not an error.
  EXPECT_EQ(canonical(std::string(" CSV ")), "csv");
  EXPECT_EQ(canonical(std::string("ndjson")), "jsonl");
  EXPECT_EQ(canonical(std::string("xlsx")), "");
  EXPECT_EQ(canonical(std::nullopt), "");
  try {
    refuse("xlsx", "seed", "seed file 'book.xlsx'");
    // Reached only if refuse returns, which it must not do.
    FAIL();
  } catch (const errors::QELError& e) {
    EXPECT_EQ(e.code, "QEL004");
    EXPECT_EQ(std::string(e.what()),
              "seed file 'book.xlsx' is in the xlsx format, which qel cannot seed; convert it to CSV or Parquet.");
  }
}

TEST(FileFormats, DataObjectsAndTheRefusalText) {
  for (const char* yes : {"a.csv", "raw/2024/B.PARQUET", "x/y.jsonl", "s3://b/k/t.tsv", "d.json"})
    EXPECT_TRUE(is_data_object(yes)) << yes;
  // A trailing slash marks a folder, so "raw.csv/" is no data object despite its name.
  for (const char* no : {"a.csv.gz", "book.xlsx", "raw/", "raw/.csv", "", "README", "raw.csv/"})
    EXPECT_FALSE(is_data_object(no)) << no;
  EXPECT_EQ(refusal_message("xml", "bucket write", "the model config"),
            "format 'xml' is not supported for bucket write in the model config. " + SUPPORTED_SENTENCE);
  // The message quotes the format as the user wrote it, while the removed note uses the lower-case
  // name.
  EXPECT_EQ(
      refusal_message("AVRO", "bucket write", "the model config"),
      "format 'AVRO' is not supported for bucket write in the model config (avro was removed). " + SUPPORTED_SENTENCE);
}

}  // namespace
}  // namespace qel::utils::file_formats
