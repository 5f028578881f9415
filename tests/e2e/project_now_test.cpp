// Verbs read the project as it is now, from the built binary with both stand-ins: a manifest
// older than the project's files is parsed again first, and a folder that holds no project is
// named as such by every verb.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "support/testing.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The shop on a DuckDB default target `dev` with a SQLite output `ops` beside it, compiled once.
struct Shop : qel::testing::ShopProject {
  Shop() {
    project()
        .profile({{"dev", duckdb_output()}, {"ops", sqlite_output()}}, "dev")
        .seed("orders", "id\n1\n")
        .sling_home();
  }

  qel::process::Result qel(const std::vector<std::string>& args, const std::string& cwd = "") const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd.empty() ? dir : cwd;
    o.env = standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    o.env["DBT_PROFILES_DIR"] = dir;
    return qel::process::run(o);
  }

  // The manifest as a compile an hour ago left it: older than every file written since.
  void compiled_an_hour_ago() const {
    const auto r = qel({"compile"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/target/manifest.json").c_str(), &st), 0);
    const struct timespec times[2] = {{st.st_mtim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/target/manifest.json").c_str(), times, 0), 0);
  }

  long long count_tables(const std::string& name) const {
    qel::duck::Connection c(qel::duck::Database::open(dir + "/shop.duckdb"));
    return c.query("select count(*) from information_schema.tables where table_name = '" + name + "'")
        .rows.at(0)
        .at(0)
        .get<long long>();
  }
};

}  // namespace

// A seed added after the last compile, landed, then retracted by its name: the retract parses the
// project first and drops it, rather than finding it matched by nothing.
TEST(ProjectNow, ASeedAddedSinceTheLastCompileIsRetractedByName) {
  Shop shop;
  shop.compiled_an_hour_ago();
  shop.seed("fresh_seed", "id\n1\n2\n");
  auto r = shop.qel({"seed", "--select", "fresh_seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(shop.count_tables("fresh_seed"), 1);

  r = shop.qel({"retract", "--yes", "--select", "fresh_seed"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Nothing to drop")));
  EXPECT_THAT(r.out, HasSubstr("OK retracted dev.main.fresh_seed"));
  EXPECT_EQ(shop.count_tables("fresh_seed"), 0);
  EXPECT_EQ(shop.count_tables("orders"), 0);  // never landed: only the named seed was touched
}

// A seed whose file is gone since it landed: its name, which the ledger records, still selects
// the relation the ledger says it left.
TEST(ProjectNow, ANameOnlyTheLedgerRecordsIsRetracted) {
  Shop shop;
  shop.seed("gone_seed", "id\n1\n");
  auto r = shop.qel({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  shop.compiled_an_hour_ago();
  ASSERT_EQ(::unlink((shop.dir + "/seeds/gone_seed.csv").c_str()), 0);
  r = shop.qel({"retract", "--yes", "--select", "gone_seed"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("OK retracted dev.main.gone_seed"));
  EXPECT_EQ(shop.count_tables("gone_seed"), 0);
  EXPECT_EQ(shop.count_tables("orders"), 1);
}

// A manifest older than the project that dbt cannot parse again decides nothing: one line, and
// nothing dropped.
TEST(ProjectNow, AnOlderManifestThatCannotBeParsedDropsNothing) {
  Shop shop;
  auto r = shop.qel({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  shop.compiled_an_hour_ago();
  shop.model("broken", "select {{ no_such_macro() }}\n");
  r = shop.qel({"retract", "--yes", "--select", "orders"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Nothing dropped: target/manifest.json is older than the project ("));
  EXPECT_THAT(r.err, HasSubstr("changed since it was written), and dbt could not parse the project again"));
  EXPECT_EQ(shop.count_tables("orders"), 1);
}

// A source declared on the SQLite output after the last compile is measured there, on its own
// engine, against its own rule: 3 hours old against error_after 2 hours is an error, whatever a
// same-named table on the default target holds.
TEST(ProjectNow, ASourceDeclaredSinceTheLastCompileIsMeasuredOnItsOwnConnection) {
  Shop shop;
  shop.compiled_an_hour_ago();
  {
    qel::testing::SqliteFile ops(shop.dir + "/ops.db");
    ops.exec(
        "create table loads(id integer, loaded_at text);"
        "insert into loads values (1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3 hours'))");
  }
  {
    qel::duck::Connection c(qel::duck::Database::open(shop.dir + "/shop.duckdb"));
    c.query("create table loads as select 1 as id, now() as loaded_at");
  }
  shop.file("models/sources.yml",
            "version: 2\nsources:\n  - name: crm\n    schema: main\n    meta: {connection: ops}\n"
            "    loaded_at_field: loaded_at\n    freshness: {error_after: {count: 2, period: hour}}\n"
            "    tables:\n      - name: loads\n");
  const auto r = shop.qel({"source", "freshness"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ERROR freshness of crm.loads on ops"));
  EXPECT_THAT(r.out, Not(HasSubstr("PASS")));
}

// From a folder that no project holds (none at or above it), every verb of qel's own says once
// that no dbt_project.yml is there (in its own words, or in dbt's where it hands the command to
// dbt) and leaves nothing there.
TEST(ProjectNow, AFolderThatIsNoProjectIsNamedByEveryVerb) {
  Shop shop;
  shop.compiled_an_hour_ago();
  const std::string models = shop.tmp / "elsewhere";
  ASSERT_EQ(::mkdir(models.c_str(), 0755), 0);
  const std::string ours = "Error: No dbt_project.yml found in " + models + "\n";
  const std::string dbts = "No dbt_project.yml found at expected path " + models + "/dbt_project.yml";
  struct Case {
    std::vector<std::string> verb;
    std::string said;
  };
  const Case cases[] = {
      {{"seed"}, ours},
      {{"retract", "--yes"}, ours},
      {{"retry"}, ours},
      {{"vetmark"}, "vetmark: no dbt_project.yml in " + models + " — not a dbt project folder\n"},
      {{"config-fix"},
       "config-fix: no dbt_project.yml in " + models + " — not a dbt project folder, nothing written\n"},
      {{"compile"}, dbts},
      {{"show", "--select", "orders"}, ours},
      {{"clone"}, dbts},
      {{"source", "freshness"}, dbts},
      {{"test"}, dbts},
      {{"run"}, dbts},
  };
  for (const auto& c : cases) {
    const auto r = shop.qel(c.verb, models);
    const std::string all = r.out + r.err;
    EXPECT_NE(r.code, 0) << c.verb[0] << ": " << all;
    if (c.said == dbts) {
      const auto at = all.find(dbts);
      EXPECT_NE(at, std::string::npos) << c.verb[0] << ": " << all;
      EXPECT_EQ(all.find(dbts, at + 1), std::string::npos) << c.verb[0] << " says it twice: " << all;
    } else {
      EXPECT_EQ(r.err, c.said) << c.verb[0] << ": " << r.out;
    }
    EXPECT_FALSE(qel::paths::exists(models + "/.qel")) << c.verb[0];
    EXPECT_FALSE(qel::paths::exists(models + "/target")) << c.verb[0];
  }
}
