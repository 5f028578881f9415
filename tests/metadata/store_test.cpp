#include "qel/metadata/store.hpp"

#include <gtest/gtest.h>

#include "qel/core/paths.hpp"
#include "support/testing.hpp"

namespace qel::metadata::store {
namespace {

TEST(MetadataStore, LandedRecordsReplaceAndRemove) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  EXPECT_FALSE(store.exists());
  EXPECT_TRUE(store.landed().empty());  // a read creates nothing
  EXPECT_EQ(store.remove_landed({{"dev", std::nullopt, "orders"}}), 0);
  EXPECT_FALSE(store.exists());

  LandedRecord r;
  r.connection = "dev";
  r.engine = "duckdb";
  r.schema = "Main";
  r.relation = "orders";
  r.model_name = "orders";
  r.kind = "seed";
  r.lane = "seed";
  r.rows = 3;
  r.column_types = Value::parse(R"({"b": "BIGINT", "a": "VARCHAR"})");
  store.record_landed(r);
  r.rows = 4;
  store.record_landed(r);  // the same relation again replaces it
  r.relation = "o'brien";
  r.model_name = "o'brien";
  r.schema = std::nullopt;
  store.record_landed(r);
  ASSERT_TRUE(store.exists());
  auto rows = store.landed();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["rows"], 4);
  EXPECT_EQ(rows[0]["column_types"].dump(), R"({"b":"BIGINT","a":"VARCHAR"})");  // order kept
  EXPECT_TRUE(rows[1]["schema"].is_null());

  // A schema on both sides must match ignoring case; another connection matches nothing.
  EXPECT_EQ(store.remove_landed({{"dev", std::string("other"), "orders"}, {"prod", std::nullopt, "o'brien"}}), 0);
  EXPECT_EQ(store.remove_landed({{"dev", std::string("MAIN"), "orders"}, {"dev", std::string("x"), "o'brien"}}), 2);
  EXPECT_TRUE(store.landed().empty());
}

TEST(MetadataStore, CapturedRelationsAndKeys) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  EXPECT_TRUE(store.current("src").empty());
  store.record_relation("src", std::nullopt, "raw", "Orders", {"order_id"});
  store.record_relation("src", std::string("db"), "raw", "lines", {"a", "b"});
  auto cur = store.current("src");
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_EQ(cur[0]["table"], "Orders");
  EXPECT_TRUE(cur[0]["database"].is_null());
  EXPECT_EQ(store.pk_for("src", "raw", "Orders"), (std::vector<std::string>{"order_id"}));
  EXPECT_EQ(store.pk_for("src", "raw", "lines", Value("db")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(store.pk_for("src", "raw", "nosuch").empty());
  EXPECT_EQ(store_path(dir.path()), paths::abspath(dir.path()) + "/.qel/metadata.duckdb");
}

}  // namespace
}  // namespace qel::metadata::store
