// The schema files that a connection to a SQLite output attaches beside its own.
#include <gtest/gtest.h>

#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/integration/linkwright.hpp"
#include "support/testing.hpp"

using qel::integration::linkwright::Linkwright;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

// The files a SQLite output's connection attaches beside its own, as dbt's SQLite adapter does.
TEST(LinkwrightSqlite, AttachmentsFollowTheAdapter) {
  TempDir dir;
  EnvGuard env;
  env.set("DBT_PROFILES_DIR", dir.path());
  for (const char* name : {"ops.db", "retail.db", "dbs/main.db", "dbs/extra.db", "dbs/retail.db", "dbs/ops.db"}) {
    qel::paths::make_dirs(qel::paths::dirname(dir / name));
    write_file(dir / name, "");
  }
  write_file(dir / "dbs/notes.txt", "");
  qel::paths::make_dirs(dir / "dbs/deeper.db");
  const std::string d = dir.path();
  const std::string profiles =
      "p:\n  outputs:\n"
      "    lite:\n      type: sqlite\n      schema: main\n"
      "      schemas_and_paths: {main: {d}/ops.db, retail: {d}/retail.db, gone: {d}/gone.db}\n"
      "      schema_directory: {d}/dbs\n"
      "    bare: {type: sqlite, database: {d}/ops.db}\n"
      "    duck: {type: duckdb, path: {d}/x.duckdb}\n";
  write_file(dir / "profiles.yml", qel::text::replace_all(profiles, "{d}", d));
  Linkwright l(dir.path());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // main is the connection's own; a file that is not there is not attached (never created); the
  // folder's files come after, sorted, less a name or a file attached already.
  EXPECT_EQ(l.sqlite_attachments("p", "lite"),
            (Pairs{{"retail", d + "/retail.db"}, {"extra", d + "/dbs/extra.db"}, {"ops", d + "/dbs/ops.db"}}));
  EXPECT_EQ(l.sqlite_attachments("p", "bare"), Pairs{});
  EXPECT_EQ(l.sqlite_attachments("p", "duck"), Pairs{});
}
