/*
 * Checks the metadata export on stores in temporary folders. One test exports with no store
 * present; the other records two captures, narrows the report with its filters, and then confirms
 * that the JSON file holds the same value as the unfiltered report.
 */
#include "qel/metadata/export.hpp"

#include <gtest/gtest.h>

#include "qel/core/paths.hpp"
#include "qel/metadata/store.hpp"
#include "support/testing.hpp"

namespace export_ = qel::metadata::export_;
namespace store = qel::metadata::store;
using qel::Value;
using qel::testing::read_file;
using qel::testing::TempDir;

namespace {

TEST(MetadataExport, AnEmptyStoreStillWritesEveryPartWithItsHeader) {
  TempDir dir;
  const export_::Outcome out = export_::export_(dir.path(), "csv");
  EXPECT_TRUE(out.empty);
  EXPECT_EQ(out.counts, Value({{"sources", 0}, {"columns", 0}, {"constraints", 0}, {"changes", 0}}));
  ASSERT_EQ(out.paths.size(), 4u);
  // CSV writes one file per part, and a part without rows still has its header line.
  EXPECT_EQ(read_file(dir / ".qel/exports/constraints.csv"), "connection,database,schema,table,constraint,columns\n");
  EXPECT_FALSE(qel::paths::exists(store::store_path(dir.path())));  // an export creates no store

  try {
    export_::export_(dir.path(), "pdf");
    FAIL();
  } catch (const export_::ExportError& e) {
    EXPECT_STREQ(e.what(), "the metadata export writes csv, xlsx, json — 'pdf' is not one of them");
  }
}

TEST(MetadataExport, VersionsTablesAndAFileNamedByTheCaller) {
  TempDir dir;
  // Records the same two tables each time and varies only the columns of orders, so the second
  // capture can change nothing but that table.
  const auto capture = [&](std::vector<store::ColumnInfo> cols) {
    store::Capture c;
    c.seen = {{"sales", "orders"}, {"sales", "lines"}};
    c.columns[{"sales", "orders"}] = std::move(cols);
    c.columns[{"sales", "lines"}] = {{"id", "INTEGER", 0}};
    store::MetadataStore(dir.path()).record_capture("wh", std::nullopt, c, true);
  };
  capture({{"id", "INTEGER", 1}, {"amount", "DOUBLE", 0}});
  capture({{"id", "INTEGER", 1}, {"amount", "VARCHAR", 0}});

  const Value all = export_::report(dir.path());
  // The first capture gives one change per table and the second one more for orders, 2 + 1 = 3, so
  // index 2 is the retyped column.
  EXPECT_EQ(all["changes"].size(), 3u);
  EXPECT_EQ(all["changes"][2]["retyped"], "amount DOUBLE → VARCHAR");
  EXPECT_EQ(all["changes"][2]["incorporated"], false);
  EXPECT_EQ(all["sources"][0]["version"], 2);

  // The version bounds include their ends: from 2 keeps the one change at version 2, and 0 to 1
  // below keeps the two at version 1. They narrow the changes only, as orders still shows its
  // source and both columns. The table name matches ignoring case.
  const Value later =
      export_::report(dir.path(), std::nullopt, std::nullopt, 2, std::nullopt, std::string("SALES.Orders"));
  ASSERT_EQ(later["changes"].size(), 1u);
  EXPECT_EQ(later["changes"][0]["version"], 2);
  EXPECT_EQ(later["sources"].size(), 1u);
  EXPECT_EQ(later["columns"].size(), 2u);
  EXPECT_EQ(export_::report(dir.path(), std::nullopt, std::nullopt, 0, 1)["changes"].size(), 2u);
  EXPECT_EQ(export_::report(dir.path(), std::string("pg"))["sources"].size(), 0u);

  // A relative name is resolved against the project folder.
  const export_::Outcome json = export_::export_(dir.path(), "json", std::string("out/catalog.json"));
  EXPECT_EQ(json.paths, std::vector<std::string>{dir / "out/catalog.json"});
  EXPECT_EQ(Value::parse(read_file(dir / "out/catalog.json")), all);
}

}  // namespace
