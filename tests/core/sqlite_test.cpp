#include "qel/core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/testing.hpp"

namespace qel::sqlite {
namespace {

TEST(SqliteRows, EveryStorageClassMapsToItsValue) {
  const qel::testing::SqliteFile db(":memory:");
  sqlite3_stmt* st = nullptr;
  // A text cell with a stray 0xFF byte: bad UTF-8 comes back with U+FFFD in its place.
  const char* sql =
      "SELECT 9007199254740993, 2.5, 'ok é', CAST(x'61FF62' AS TEXT), x'00FF10', NULL, x'', ''";
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), sql, -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const std::vector<Value> row = row_values(st);
  ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(row[0], Value(9007199254740993LL));
  EXPECT_EQ(row[1], Value(2.5));
  EXPECT_EQ(row[2], Value("ok é"));
  EXPECT_EQ(row[3], Value("a\xEF\xBF\xBD" "b"));
  ASSERT_TRUE(row[4].is_binary());
  EXPECT_EQ(row[4].get_binary(), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_TRUE(row[5].is_null());
  ASSERT_TRUE(row[6].is_binary());
  EXPECT_TRUE(row[6].get_binary().empty());
  EXPECT_EQ(row[7], Value(""));
  EXPECT_EQ(column_value(st, 1), Value(2.5));
  sqlite3_finalize(st);
}

}  // namespace
}  // namespace qel::sqlite
