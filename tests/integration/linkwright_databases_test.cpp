// The databases an output's relations may stand in (its own, and the DuckDB files it attaches), and
// the names an output's keys are read under, as dbt's adapters read them.
#include <gtest/gtest.h>

#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/integration/linkwright.hpp"
#include "support/testing.hpp"

using qel::integration::linkwright::InvalidConnectionConfig;
using qel::integration::linkwright::Linkwright;
using qel::integration::linkwright::LinkwrightError;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

Linkwright load(const TempDir& dir, const std::string& profiles) {
  write_file(dir / "profiles.yml", qel::text::replace_all(profiles, "{d}", dir.path()));
  return Linkwright(dir.path());
}

}  // namespace

// A seed's `database` config is the output's own under its dbt name, a DuckDB file the output
// attaches (by its alias, else its file's stem), or refused in one line naming the database.
TEST(LinkwrightDatabases, OwnAttachedOrRefused) {
  TempDir dir;
  EnvGuard env;
  env.set("DBT_PROFILES_DIR", dir.path());
  const Linkwright l = load(dir,
                            "p:\n  outputs:\n"
                            "    duck:\n      type: duckdb\n      path: {d}/wh.duckdb\n"
                            "      attach:\n        - {path: {d}/ref.duckdb, alias: Referensdata}\n"
                            "        - {path: {d}/hist.duckdb}\n"
                            "        - {path: {d}/frozen.duckdb, read_only: true}\n"
                            "        - {path: {d}/lite.db, type: sqlite, alias: lite}\n"
                            "    pg: {type: postgres, user: u, pass: pw, dbname: Shop}\n"
                            "    lite: {type: sqlite, database: {d}/w.db}\n");
  const std::string d = dir.path();
  EXPECT_EQ(l.database_name("p", "duck"), "wh");
  EXPECT_EQ(l.database_name("p", "pg"), "Shop");
  EXPECT_EQ(l.database_name("p", "lite"), "main");
  const std::string own = l.map_to_sling_url("p", "duck").url;
  struct Case {
    std::string output, database, url_or_refusal;
  };
  const std::vector<Case> cases = {
      {"duck", "", own},
      {"duck", "WH", own},
      {"duck", "referensdata", "duckdb:///" + d + "/ref.duckdb"},
      {"duck", "hist", "duckdb:///" + d + "/hist.duckdb"},
      {"duck", "frozen", "duckdb: database 'frozen' is attached read_only: nothing can land there"},
      {"duck", "lite",
       "duckdb: database 'lite' is attached as type 'sqlite', and qel loads only into attached DuckDB "
       "files"},
      {"duck", "nowhere",
       "duckdb: database 'nowhere' is neither the output's own ('wh') nor one it attaches — add it to the output's "
       "attach: list (its path, and alias 'nowhere'), as dbt-duckdb attaches it"},
      {"pg", "Shop", l.map_to_sling_url("p", "pg").url},
      {"pg", "shop",
       "postgres: database 'shop' is not the output's own ('Shop'), and a connection reaches no other database "
       "(dbt-postgres refuses cross-database references too)"},
      // dbt's SQLite adapter names no database in a relation: a config places nothing there.
      {"lite", "anything", l.map_to_sling_url("p", "lite").url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " " + c.database);
    try {
      EXPECT_EQ(l.map_database_to_sling_url("p", c.output, c.database).url, c.url_or_refusal);
    } catch (const InvalidConnectionConfig& e) {
      EXPECT_EQ(e.what(), c.url_or_refusal);
    }
  }
  // A read attaches the DuckDB files that are there, under their names (never making one).
  write_file(dir / "hist.duckdb", "");
  write_file(dir / "frozen.duckdb", "");
  write_file(dir / "lite.db", "");
  EXPECT_EQ(l.attachments("p", "duck"), (std::vector<std::pair<std::string, std::string>>{
                                            {"hist", d + "/hist.duckdb"}, {"frozen", d + "/frozen.duckdb"}}));
  EXPECT_TRUE(l.attachments("p", "pg").empty());
  // What an attached database reaches is its own file, as the records key a landing there.
  EXPECT_EQ(qel::integration::linkwright::identity_of(l.map_database_to_sling_url("p", "duck", "Referensdata")),
            qel::paths::normpath(d + "/ref.duckdb"));
}

// dbt-postgres reads `pass` as `password` and `dbname` as `database`: so does every reader of the
// profile here, the password in the connection and among the values the masks hide. Two names of
// one key with different values are refused in one line naming both, never their values.
TEST(LinkwrightAliases, ReadAsTheAdaptersReadThem) {
  TempDir dir;
  EnvGuard env;
  env.set("DBT_PROFILES_DIR", dir.path());
  env.set("PASS_ALIAS_SECRET", "s3cret-Alias-77");
  const Linkwright l = load(dir,
                            "p:\n  outputs:\n"
                            "    pub: {type: postgres, host: h, user: u, pass: \"{{ env_var('PASS_ALIAS_SECRET') }}\", "
                            "dbname: d}\n"
                            "    same: {type: postgres, host: h, user: u, pass: x, password: x, dbname: d, "
                            "database: d}\n"
                            "    twice: {type: postgres, host: h, user: u, pass: x1-secret, password: x2-secret, "
                            "dbname: d}\n"
                            "    ms: {type: sqlserver, server: s, UID: u, PWD: w, database: d}\n"
                            "    bq: {type: bigquery, project: pr, dataset: ds, method: oauth}\n");
  EXPECT_EQ(l.map_to_sling_url("p", "pub").url, "postgres://u:s3cret-Alias-77@h:5432/d?sslmode=disable");
  EXPECT_EQ(qel::secrets::mask_secrets("the password s3cret-Alias-77"), "the password ****");
  EXPECT_EQ(l.map_to_sling_url("p", "same").url, "postgres://u:x@h:5432/d?sslmode=disable");
  try {
    l.map_to_sling_url("p", "twice");
    ADD_FAILURE() << "two passwords taken";
  } catch (const LinkwrightError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what, l.profiles_path() +
                        ": output 'twice' in profile 'p': `password` is given twice, as `password` and as `pass`, with "
                        "different values: keep one of them");
    EXPECT_EQ(what.find("secret"), std::string::npos);
  }
  EXPECT_EQ(qel::secrets::mask_secrets("x1-secret x2-secret"), "**** ****");
  const auto ms = qel::parse_json(l.map_to_sling_url("p", "ms").url);
  EXPECT_EQ(ms.at("user"), "u");
  EXPECT_EQ(ms.at("password"), "w");
  EXPECT_EQ(l.map_to_sling_url("p", "bq").metadata.at("project"), "pr");
  EXPECT_EQ(l.map_to_sling_url("p", "bq").metadata.at("dataset"), "ds");
}
