/*
 * Runs read_file_source over a table of stream, connection and meta combinations and compares one
 * string per case: the row count when the read succeeds, the error's text when it throws.
 * Successes and refusals can so share a single expected column.
 */
#include "qel/federation/file_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "support/testing.hpp"

namespace fs = qel::federation::file_source;
using qel::Value;
using qel::testing::TempDir;
using ::testing::HasSubstr;

namespace {

// The rows read, or the failure's text.
std::string outcome(const std::string& type, const std::string& connection, const Value& meta,
                    const std::string& stream, const std::string& parquet) {
  try {
    // The suffix is fixed, so a single row reads "1 rows". The last argument is the label that
    // heads each expected failure text.
    return std::to_string(fs::read_file_source(type, connection, meta, stream, parquet, "source 'crm.orders'").first) +
           " rows";
  } catch (const qel::Error& e) {
    // Only qel::Error becomes text to compare; an exception of another type leaves the helper and
    // fails the test.
    return e.what();
  }
}

}  // namespace

// Which stream is a URL, and which connection names the folder of a relative one.
TEST(FileSource, StreamsAndFoldersAreToldApartByTheirStore) {
  TempDir dir;
  qel::paths::make_dirs(dir / "in");
  qel::testing::write_file(dir / "in/orders.csv", "id,name\n1,a\n2,b\n");
  // One data row against the two in orders.csv, so the count also shows which file was read.
  qel::testing::write_file(dir / "in/T10:00.csv", "id\n1\n");
  const std::string parquet = dir / "out.parquet";
  const std::string folder_url = "file://" + dir.path() + "/in";
  const Value in_path = Value{{"path", dir / "in"}};
  // With no path in meta, a relative stream has only the connection to take its folder from.
  const Value none = Value::object();
  struct Case {
    std::string type, connection;
    Value meta;
    std::string stream, expected;
  };
  // The host decides for file URLs: an empty one or localhost is read from disk, while otherhost
  // is refused just as s3 is. Blanks before a URL, in stream or connection, do not change the
  // result.
  const Case cases[] = {
      {"filesystem", "", none, dir / "in/orders.csv", "2 rows"},
      {"filesystem", "", none, "file://" + dir / "in/orders.csv", "2 rows"},
      {"filesystem", "", none, "  file://localhost" + dir / "in/orders.csv", "2 rows"},
      {"filesystem", "", in_path, "orders.csv", "2 rows"},
      {"filesystem", folder_url, none, "orders.csv", "2 rows"},
      {"filesystem", "  " + folder_url, none, "orders.csv", "2 rows"},
      // A colon in a file's name makes no URL of it.
      {"filesystem", "", in_path, "T10:00.csv", "1 rows"},
      {"filesystem", R"({"type": "file", "path": "/elsewhere"})", none, "orders.csv",
       "source 'crm.orders': orders.csv is a relative path and the connection names no folder"},
      {"s3", R"({"type": "s3", "bucket": "b"})", none, "s3://b/orders.csv",
       "source 'crm.orders': s3://b/orders.csv is on an object store, and no client for it is built into qel, so it "
       "cannot be read from here"},
      {"filesystem", "", none, "file://otherhost/in/orders.csv",
       "source 'crm.orders': file://otherhost/in/orders.csv is on an object store, and no client for it is built into "
       "qel, so it cannot be read from here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.type, c.connection, c.meta, c.stream, parquet), c.expected) << c.connection << " " << c.stream;
  }
}
