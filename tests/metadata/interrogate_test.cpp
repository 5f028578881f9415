/*
 * Checks how a connection's relations are read and put into the metadata store. It covers the SQL
 * templates for each engine, the names taken for qel's own leftovers, a capture from a given list
 * of tables with and without a complete sweep, and the unfolding of catalog rows into column rows.
 * The catalog read is compared with the separate table and column queries on a real DuckDB file,
 * then tried on rows made by hand.
 */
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
  const std::string tmpl = interrogate::METADATA_SQL.at("postgres");
  EXPECT_NE(interrogate::format_sql(tmpl, Value{{"dbname", "it's"}}).find("coalesce('it''s', current_database())"),
            std::string::npos);
  // An empty database counts as not given, so the catalog is used. With no name at all the
  // template gets null, and coalesce falls through to current_database().
  EXPECT_NE(interrogate::format_sql(tmpl, Value{{"database", ""}, {"catalog", "c"}}).find("coalesce('c',"),
            std::string::npos);
  EXPECT_NE(interrogate::format_sql(tmpl, Value::object()).find("coalesce(null,"), std::string::npos);
  for (const char* engine : {"duckdb", "postgres", "sqlite"}) EXPECT_TRUE(interrogate::METADATA_SQL.count(engine));
  EXPECT_FALSE(interrogate::METADATA_SQL.count("mysql"));

  // A leftover is the marker followed by exactly 16 hex digits as the whole name, in either case,
  // on the table or on its schema. The refused names show why the prefix alone is not enough: a
  // user may well have a table called qel_stg_orders.
  EXPECT_TRUE(interrogate::detect_litter("main", "qel_stg_0123456789abcdef"));
  EXPECT_TRUE(interrogate::detect_litter("main", "QEL_STG_0123456789ABCDEF"));
  EXPECT_TRUE(interrogate::detect_litter("qel_root_0123456789abcdef", "anything"));
  EXPECT_FALSE(interrogate::detect_litter("main", "qel_stg_orders"));
  EXPECT_FALSE(interrogate::detect_litter("main", "qel_stg_0123456789abcdef_x"));
  EXPECT_FALSE(interrogate::detect_litter("qel_root_", "t"));
}

TEST(Interrogate, CaptureRecordsWhatWasSeenKeepsKeysAndASweepForgetsTheRest) {
  TempDir dir;
  qel::utils::project_index::ToolIndex index;
  index.outputs = Value{{"wh", {{"type", "postgres"}, {"dbname", "shop"}}}};
  // Two records from before the capture: orders has a key that the list of tables below does not
  // carry, and gone is not in that list.
  qel::metadata::store::MetadataStore(dir.path()).record_relation("wh", "shop", "sales", "orders", {"id"});
  qel::metadata::store::MetadataStore(dir.path()).record_relation("wh", "shop", "sales", "gone", {});

  interrogate::CaptureOptions opts;
  opts.captured_by = "generate-sources";
  // Four entries make two records: orders is listed twice, and M_Model is left out by omit_names,
  // which matches ignoring case.
  opts.known_tables = std::vector<std::pair<std::string, std::string>>{
      {"sales", "orders"}, {"sales", "it's"}, {"marts", "M_Model"}, {"sales", "orders"}};
  opts.omit_names = {"m_model"};
  auto [summary, forgotten] = interrogate::capture_connection(index, dir.path(), "wh", "postgres", opts);
  EXPECT_EQ(summary.recorded, 2);  // a relation listed twice is one
  EXPECT_EQ(summary.omitted, 1);
  EXPECT_TRUE(forgotten.empty());
  qel::metadata::store::MetadataStore store(dir.path());
  // These are orders, it's and gone. Without a complete sweep, absence from the list proves
  // nothing, so gone stays.
  EXPECT_EQ(store.current("wh").size(), 3u);
  EXPECT_EQ(store.pk_for("wh", "sales", "orders", "shop"), std::vector<std::string>{"id"});
  // Lets go of the store before the next capture writes to it; the same object serves the last
  // reads.
  store.close();

  // Now the list is taken as everything the connection has, so a recorded relation missing from it
  // is forgotten.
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

// The one catalog read gives the listing's rows unchanged and, per relation, the columns that the
// column query reads; the expansion puts them back in that query's shape and order.
TEST(Interrogate, TheCatalogReadCarriesTheListingAndTheColumns) {
  TempDir dir;
  qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
  // The quote inside a column name tests escaping in the packed column list, and the key declared
  // as (y, x) makes key order differ from column order.
  con.query(R"(create schema s1; create table s1.a(id int primary key, "we""ird" varchar, z double);
               create table s1.b(x int, y int, primary key (y, x)); create view s1.v as select id, z from s1.a;
               create table main.c(q date))");
  const auto rows_of = [&](const std::string& tmpl) {
    const qel::duck::Result r = con.query(interrogate::format_sql(tmpl, Value::object()));
    interrogate::CatalogRows out{r.columns, {}};
    for (const auto& row : r.rows) out.rows.emplace_back(row.begin(), row.end());
    return out;
  };
  for (const char* engine : {"duckdb", "postgres", "sqlite"}) EXPECT_TRUE(interrogate::CATALOG_SQL.count(engine));
  const auto listing = rows_of(interrogate::CATALOG_SQL.at("duckdb"));
  const auto tables = rows_of(interrogate::METADATA_SQL.at("duckdb"));
  const auto columns = rows_of(interrogate::COLUMNS_SQL.at("duckdb"));
  // Both queries must give the same relations in the same order, since the loop pairs them by
  // index.
  ASSERT_EQ(listing.rows.size(), tables.rows.size());
  for (std::size_t i = 0; i < tables.rows.size(); ++i) {
    EXPECT_EQ(listing.rows[i][0], tables.rows[i][0]);
    EXPECT_EQ(listing.rows[i][1], tables.rows[i][1]);
  }
  const auto expanded = interrogate::catalog_column_rows(listing);
  EXPECT_EQ(expanded.columns, (std::vector<std::string>{"table_schema", "table_name", "column_name", "data_type",
                                                        "ordinal_position", "pk_position"}));
  // Three columns of s1.a, two of s1.b, two of the view and one of main.c make 8.
  ASSERT_EQ(expanded.rows.size(), 8u);
  ASSERT_EQ(expanded.rows.size(), columns.rows.size());
  for (std::size_t i = 0; i < columns.rows.size(); ++i)
    for (std::size_t c = 0; c < 6; ++c)
      EXPECT_EQ(qel::value_text(expanded.rows[i][c]), qel::value_text(columns.rows[i][c])) << i << " " << c;
  // Rows run by schema, table and column position: main.c takes row 0, s1.a rows 1 to 3, so row 4
  // is x of s1.b, second in its key.
  EXPECT_EQ(qel::value_text(expanded.rows[4][2]), "x");  // s1.b's key is (y, x)
  EXPECT_EQ(qel::value_text(expanded.rows[4][5]), "2");
}

TEST(Interrogate, CatalogRowsExpandInOrderOnceAndRefuseWhatIsNoColumnList) {
  // The upper-case headers must be recognized too. Each packed column is name, type, position and
  // key position, with b deliberately ahead of a so that sorting by position shows. The null cell
  // stands for a relation without columns and adds no rows.
  interrogate::CatalogRows listing{{"TABLE_SCHEMA", "TABLE_NAME", "COLUMNS"},
                                   {{"s", "t", R"([["b", "INT", 2, 0], ["a", "TEXT", 1, 1]])"},
                                    {"s", "t", R"([["b", "INT", 2, 0], ["a", "TEXT", 1, 1]])"},
                                    {"s", "empty", nullptr}}};
  const auto rows = interrogate::catalog_column_rows(listing);
  ASSERT_EQ(rows.rows.size(), 2u);  // the relation listed twice has its columns once
  EXPECT_EQ(rows.rows[0], (std::vector<Value>{"s", "t", "a", "TEXT", 1, 1}));
  EXPECT_EQ(rows.rows[1], (std::vector<Value>{"s", "t", "b", "INT", 2, 0}));

  const interrogate::CatalogRows plain{{"table_schema", "table_name"}, {{"s", "t"}}};
  EXPECT_EQ(interrogate::catalog_column_rows(plain).columns, plain.columns);  // no columns cell: as it is
  // In turn: text that does not parse, JSON that is not a list, and a column with two of its four
  // fields.
  for (const char* bad : {"not json", R"({"a": 1})", R"([["a", "INT"]])"}) {
    listing.rows = {{"s", "t", bad}};
    EXPECT_THROW(interrogate::catalog_column_rows(listing), qel::Error) << bad;
  }
}

}  // namespace
