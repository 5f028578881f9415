#include "qel/metadata/interrogate.hpp"

#include <gtest/gtest.h>

#include "qel/core/duck.hpp"
#include "qel/metadata/store.hpp"
#include "support/testing.hpp"

namespace interrogate = qel::metadata::interrogate;
using qel::Value;
using qel::testing::TempDir;

namespace {

TEST(Interrogate, FormatSqlQuotesTheDatabaseAndLitterIsOnlyTheMarkedNames) {
  const std::string tmpl = interrogate::_METADATA_SQL.at("postgres");
  EXPECT_NE(interrogate::format_sql(tmpl, Value{{"dbname", "it's"}}).find("coalesce('it''s', current_database())"),
            std::string::npos);
  EXPECT_NE(interrogate::format_sql(tmpl, Value{{"database", ""}, {"catalog", "c"}}).find("coalesce('c',"),
            std::string::npos);
  EXPECT_NE(interrogate::format_sql(tmpl, Value::object()).find("coalesce(null,"), std::string::npos);
  for (const char* engine : {"duckdb", "postgres", "sqlite"}) EXPECT_TRUE(interrogate::_METADATA_SQL.count(engine));
  EXPECT_FALSE(interrogate::_METADATA_SQL.count("mysql"));

  EXPECT_TRUE(interrogate::detect_litter("main", "qel_stg_0123456789abcdef"));
  EXPECT_TRUE(interrogate::detect_litter("main", "QEL_STG_0123456789ABCDEF"));
  EXPECT_TRUE(interrogate::detect_litter("qel_root_0123456789abcdef", "anything"));
  EXPECT_FALSE(interrogate::detect_litter("main", "qel_stg_orders"));
  EXPECT_FALSE(interrogate::detect_litter("main", "qel_stg_0123456789abcdef_x"));
  EXPECT_FALSE(interrogate::detect_litter("qel_root_", "t"));
}

TEST(Interrogate, CaptureRecordsWhatWasSeenKeepsKeysAndASweepForgetsTheRest) {
  TempDir dir;
  qel::portal::parlex::ToolIndex index;
  index.outputs = Value{{"wh", {{"type", "postgres"}, {"dbname", "shop"}}}};
  qel::metadata::store::MetadataStore(dir.path()).record_relation("wh", "shop", "sales", "orders", {"id"});
  qel::metadata::store::MetadataStore(dir.path()).record_relation("wh", "shop", "sales", "gone", {});

  interrogate::CaptureOptions opts;
  opts.captured_by = "generate-sources";
  opts.known_tables = std::vector<std::pair<std::string, std::string>>{
      {"sales", "orders"}, {"sales", "it's"}, {"marts", "M_Model"}, {"sales", "orders"}};
  opts.omit_names = {"m_model"};
  auto [summary, forgotten] = interrogate::capture_connection(index, dir.path(), "wh", "postgres", opts);
  EXPECT_EQ(summary.recorded, 2);  // a relation listed twice is one
  EXPECT_EQ(summary.omitted, 1);
  EXPECT_TRUE(forgotten.empty());
  qel::metadata::store::MetadataStore store(dir.path());
  EXPECT_EQ(store.current("wh").size(), 3u);
  EXPECT_EQ(store.pk_for("wh", "sales", "orders", "shop"), std::vector<std::string>{"id"});
  store.close();

  opts.complete_sweep = true;
  std::tie(summary, forgotten) = interrogate::capture_connection(index, dir.path(), "wh", "postgres", opts);
  EXPECT_EQ(forgotten, std::vector<std::string>{"sales.gone"});
  const Value lines = interrogate::capture_lines(summary, forgotten);
  EXPECT_EQ(lines.at("lines"),
            Value::array({"captured 2 relation(s) of 'wh' into the metadata store (1 qel-managed left out)",
                          "forgot 1 relation(s) no longer on 'wh': sales.gone"}));
  EXPECT_EQ(store.current("wh").size(), 2u);
  EXPECT_EQ(store.pk_for("wh", "sales", "orders", "shop"), std::vector<std::string>{"id"});
}

}  // namespace
