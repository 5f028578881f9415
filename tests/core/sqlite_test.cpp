#include "qel/core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.hpp"

namespace qel::sqlite {
namespace {

TEST(SqliteRows, EveryStorageClassMapsToItsValue) {
  const qel::testing::SqliteFile db(":memory:");
  sqlite3_stmt* st = nullptr;
  // A text cell with a stray 0xFF byte: bad UTF-8 comes back with U+FFFD in its place.
  const char* sql = "SELECT 9007199254740993, 2.5, 'ok é', CAST(x'61FF62' AS TEXT), x'00FF10', NULL, x'', ''";
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), sql, -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const std::vector<Value> row = row_values(st);
  ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(row[0], Value(9007199254740993LL));
  EXPECT_EQ(row[1], Value(2.5));
  EXPECT_EQ(row[2], Value("ok é"));
  EXPECT_EQ(row[3], Value("a\xEF\xBF\xBD"
                          "b"));
  ASSERT_TRUE(row[4].is_binary());
  const std::vector<std::uint8_t>& bytes = row[4].get_binary();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_TRUE(row[5].is_null());
  ASSERT_TRUE(row[6].is_binary());
  EXPECT_TRUE(row[6].get_binary().empty());
  EXPECT_EQ(row[7], Value(""));
  EXPECT_EQ(column_value(st, 1), Value(2.5));
  sqlite3_finalize(st);
}

TEST(SqliteDatabase, OpensClosesAndSaysWhyAnOpenFailed) {
  const std::string dir = ::testing::TempDir() + "qel_sqlite_database_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/w.db";

  {
    const Database missing(path, SQLITE_OPEN_READONLY);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.get(), nullptr);
    EXPECT_EQ(missing.error(), "unable to open database file");
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  sqlite3* kept = nullptr;
  {
    Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db.error(), "");
    ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    kept = db.release();
    EXPECT_FALSE(db);
  }
  // Released: still open after the handle went, and the caller closes it.
  EXPECT_EQ(sqlite3_exec(kept, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(kept), SQLITE_OK);

  const Database reader(path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "SELECT x FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(column_value(st, 0), Value(1));
  sqlite3_finalize(st);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::sqlite
