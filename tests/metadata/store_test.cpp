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

TEST(MetadataStore, ColumnVersionsPendingChangesAndLitter) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  EXPECT_TRUE(store.pending_changes().empty());
  EXPECT_EQ(store.summary()["exists"], false);
  EXPECT_FALSE(store.exists());  // reads create nothing

  const auto capture = [&](std::vector<ColumnInfo> cols, std::vector<std::pair<std::string, std::string>> litter = {}) {
    Capture c;
    c.seen = {{"sales", "orders"}, {"sales", "lines"}};
    c.columns[{"sales", "orders"}] = std::move(cols);
    c.columns[{"sales", "lines"}] = {{"id", "INTEGER", 0}};
    c.litter = std::move(litter);
    c.litter_listed = true;
    return store.record_capture("wh", std::string("shop"), c, true);
  };
  EXPECT_EQ(capture({{"id", "INTEGER", 1}, {"amount", "DOUBLE", 0}}, {{"main", "qel_stg_0123456789abcdef"}}).new_versions, 0);
  EXPECT_TRUE(store.pending_changes().empty());  // the first list seen is the baseline
  EXPECT_EQ(store.pk_for("wh", "sales", "orders"), std::vector<std::string>{"id"});
  EXPECT_EQ(store.column_infos("wh", "sales", "orders")[1], Value({{"name", "amount"}, {"type", "DOUBLE"}}));
  ASSERT_EQ(store.litter("wh").size(), 1u);
  EXPECT_EQ(store.litter("wh")[0]["table"], "qel_stg_0123456789abcdef");
  Value known = store.summary()["connections"][0];
  EXPECT_EQ(known, Value({{"connection", "wh"}, {"relations", 2}, {"columns", 3}, {"versions", 2}, {"pending", 0}, {"litter", 1}}));

  // The same columns again add nothing; a change adds the next version, pending.
  EXPECT_EQ(capture({{"id", "INTEGER", 1}, {"amount", "DOUBLE", 0}}).new_versions, 0);
  EXPECT_TRUE(store.litter("wh").empty());  // a listing without leftovers clears them
  EXPECT_EQ(capture({{"id", "BIGINT", 1}, {"note", "VARCHAR", 0}}).new_versions, 1);
  EXPECT_EQ(capture({{"id", "BIGINT", 1}, {"note", "VARCHAR", 0}, {"x", "", 0}}).new_versions, 1);
  auto pending = store.pending_changes();
  ASSERT_EQ(pending.size(), 1u);
  // One record per relation: the newest version, changed against the last one carried through.
  EXPECT_EQ(pending[0]["version_n"], 3);
  EXPECT_EQ(pending[0]["from_version"], 1);
  EXPECT_EQ(pending[0]["database"], "shop");
  EXPECT_EQ(summarize(pending[0]["changes"]), "removed amount; added note (VARCHAR), x; retyped id INTEGER → BIGINT");
  EXPECT_EQ(pending[0]["removed_columns"], Value::array({"amount"}));
  EXPECT_TRUE(store.pending_changes(std::string("other")).empty());
  EXPECT_EQ(summarize(Value::object()), "no column changes");

  store.close();
  EXPECT_EQ(store.incorporate(pending), 2);
  EXPECT_TRUE(store.pending_changes().empty());
  capture({{"id", "BIGINT", 1}});
  pending = store.pending_changes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["from_version"], 3);
  EXPECT_EQ(summarize(pending[0]["changes"]), "removed note, x");

  // A sweep that no longer sees a relation forgets its versions with it.
  Capture gone;
  gone.seen = {{"sales", "lines"}};
  EXPECT_EQ(store.record_capture("wh", std::string("shop"), gone, true).forgotten, std::vector<std::string>{"sales.orders"});
  EXPECT_TRUE(store.pending_changes().empty());
  EXPECT_TRUE(store.column_infos("wh", "sales", "orders").empty());
}

}  // namespace
}  // namespace qel::metadata::store
