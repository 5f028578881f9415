// What an output reaches, as the ledger and the metadata store key a landing by it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qel/core/paths.hpp"
#include "qel/integration/linkwright.hpp"
#include "support/testing.hpp"

namespace {

namespace lw = qel::integration::linkwright;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

// Whatever an output is called and however its file is spelled: a file's real path, a server's
// host, port and database, a store's base; never a user, password or option.
TEST(LinkwrightIdentity, NamesWhatAnOutputReaches) {
  TempDir dir;
  EnvGuard env;
  env.unset("MOTHERDUCK_TOKEN");
  qel::paths::make_dirs(dir / "real");
  write_file(dir / "real/wh.duckdb", "");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = qel::paths::realpath(dir / "real");
  write_file(
      dir / "profiles.yml",
      "p:\n  outputs:\n"
      "    a: {type: duckdb, path: " +
          dir / "real/wh.duckdb" +
          "}\n"
          "    b: {type: duckdb, path: " +
          dir / "link/../link/wh.duckdb" +
          ", schema: other}\n"
          "    new: {type: duckdb, path: " +
          dir / "link/new.duckdb" +
          "}\n"
          "    md: {type: duckdb, path: 'md:sales', motherduck_token: tok}\n"
          "    lite: {type: sqlite, database: " +
          dir / "link/main.db" + ", schema: main, schema_directory: " + dir / "link" +
          "}\n"
          "    pg: {type: postgres, host: DB.Example.com, user: u1, password: s3cret, dbname: shop, schema: x}\n"
          "    pg2: {type: postgres, host: db.example.com, port: 5432, user: u2, dbname: shop, sslmode: require}\n"
          "    pg3: {type: postgres, host: db.example.com, user: u1, dbname: other}\n"
          "    my: {type: mysql, host: m, user: u, password: pw, database: d1}\n"
          "    my2: {type: mysql, host: m, user: u, database: d2}\n"
          "    sf: {type: snowflake, account: Acme-X1, user: u, password: pw, database: ANALYTICS, warehouse: w}\n"
          "    bq: {type: bigquery, method: oauth, project: proj-1, dataset: raw}\n"
          "    lake: {type: s3, bucket: b, prefix: /seeds/, access_key_id: k, secret_access_key: s}\n"
          "    files: {type: filesystem, path: " +
          dir / "link/out" + "}\n");
  const lw::Linkwright l(dir.path());
  const auto id = [&](const std::string& output, const std::string& schema = "") {
    return lw::identity_of(l.map_schema_to_sling_url("p", output, schema));
  };
  EXPECT_EQ(id("a"), real + "/wh.duckdb");
  EXPECT_EQ(id("b"), id("a")) << "a link and a detour reach the same file";
  EXPECT_EQ(id("new"), real + "/new.duckdb") << "a file not made yet";
  EXPECT_EQ(id("md"), "md:sales");
  EXPECT_EQ(id("lite"), real + "/main.db");
  EXPECT_EQ(id("lite", "ops"), real + "/ops.db") << "a SQLite schema is a file of its own";
  EXPECT_EQ(id("pg"), "postgres://db.example.com:5432/shop");
  EXPECT_EQ(id("pg2"), id("pg")) << "another user, the same database";
  EXPECT_EQ(id("pg3"), "postgres://db.example.com:5432/other");
  EXPECT_EQ(id("my"), "mysql://m:3306");
  EXPECT_EQ(id("my2"), id("my")) << "a MySQL database is a schema of the server";
  EXPECT_EQ(id("sf"), "snowflake://acme-x1/ANALYTICS");
  EXPECT_EQ(id("bq"), "bigquery://proj-1");
  EXPECT_EQ(id("lake"), "s3://b/seeds");
  EXPECT_EQ(l.identity("p", "files", ""), real + "/out") << "named before the mapping makes it";
  EXPECT_FALSE(qel::paths::exists(dir / "real/out"));
  EXPECT_EQ(id("files"), real + "/out");
  EXPECT_EQ(l.identity("p", "lite", "ops"), id("lite", "ops"));
  for (const char* output : {"pg", "pg2", "my", "sf", "lake"})
    for (const char* secret : {"s3cret", "pw", "u1", "u2", "secret_access_key", "sslmode"})
      EXPECT_EQ(id(output).find(secret), std::string::npos) << output << " " << secret;
}

}  // namespace
