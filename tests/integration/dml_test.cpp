// One statement on a named connection: real DuckDB and SQLite files in this process, the
// transfer-tool stand-in for server engines (scripted through its failure script where the tool's
// own output must be exact), and PostgreSQL under scripts/with-postgres.
#include "qel/integration/dml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::federation::haulwright::Haulwright;
using qel::federation::haulwright::SlingNotFoundError;
using qel::integration::dml::DmlError;
using qel::integration::dml::DmlResult;
using qel::integration::dml::execute_on;
using qel::integration::linkwright::InvalidConnectionConfig;
using qel::integration::linkwright::Linkwright;
using qel::integration::linkwright::LinkwrightError;
using qel::integration::linkwright::UnsupportedAdapterError;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using ::testing::HasSubstr;
namespace detail = qel::integration::dml::detail;

const char* const REFUSAL_TAIL = " bucket/filesystem connection — it has no SQL engine to execute statements on";

class DmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Value outputs = Value::object();
    outputs["duck"] = {{"type", "duckdb"}, {"path", dir / "w.duckdb"}};
    outputs["lite"] = {{"type", "sqlite"}, {"schema", "main"}, {"schemas_and_paths", {{"main", dir / "w.db"}}}};
    // A server that is never reached: the scripted tool answers before it connects.
    outputs["pg"] = {{"type", "postgres"}, {"host", "127.0.0.1"}, {"port", 1},   {"user", "u"},
                     {"password", "pw"},   {"dbname", "d"},       {"retries", 0}};
    outputs["bucket"] = {{"type", "S3"}, {"bucket", "b"}};
    outputs["gcs"] = {{"type", "gcs"}, {"bucket", "b"}};
    outputs["folder"] = {{"type", "local"}, {"path", dir / "files"}};
    outputs["fs"] = {{"type", "filesystem"}, {"path", dir / "files"}};
    outputs["notype"] = {{"host", "h"}};
    outputs["odd"] = {{"type", "nosuchdb"}};
    outputs["pg_nouser"] = {{"type", "postgres"}, {"dbname", "d"}};
    if (qel::testing::have_postgres()) {
      outputs["live"] = qel::testing::postgres_output();
      outputs["live"]["retries"] = 0;
    }
    Value profiles = Value::object();
    profiles["proj"] = {{"target", "duck"}, {"outputs", outputs}};
    qel::testing::write_file(dir / "profiles/profiles.yml", qel::dump_yaml(profiles));
    env.set("QEL_SLING_STANDIN_SCRIPT", script());
  }

  std::string profiles_dir() const { return dir / "profiles"; }
  std::string script() const { return dir / "script"; }
  // The directives the stand-in tool follows on its next calls.
  void script_tool(const std::string& lines) const { qel::testing::write_file(script(), lines); }
  // Whether the tool ran at all since the script was written.
  bool tool_ran() const {
    struct stat st {};
    return ::stat((script() + ".state").c_str(), &st) == 0;
  }

  DmlResult run(const std::string& connection, const std::string& sql) const {
    return execute_on("proj", connection, sql, profiles_dir(), 300, &runner);
  }

  TempDir dir;
  EnvGuard env;
  Haulwright runner{std::string(QEL_SLING_STANDIN), 4, 60};
};

// The error that `fn` raised, of kind E, as its text.
template <class E, class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing of the expected kind was raised";
  return "";
}

TEST(DmlHelpers, StatementTrim) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"update t set x = 1 ;;  ", "update t set x = 1"},
      {"select 1; ;", "select 1;"},
      {"\n\t select ';' ;\n", "select ';'"},
      {"select 1;\nselect 2", "select 1;\nselect 2"},
      {"\u00a0select 1;\u2003", "select 1"},
      {"", ""},
      {" ;;; ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::trim_statement(in), out) << in;
}

TEST(DmlHelpers, AffectedCount) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"successful! duration: 0 seconds (3 affected records)", 3},
      {"(1 affected record)", 1},
      {"(12  affected\trecords)", 12},
      {"(3 Affected Records)", std::nullopt},
      {"(2 affected records) then (5 affected records)", 2},
      {"(affected records)", std::nullopt},
      {"3 affected records", std::nullopt},
      {"(-1 affected records)", std::nullopt},
      {"", std::nullopt},
      // Any decimal digits of Unicode count, each by its value.
      {"(\u0664\u0662 affected records)", 42},
      {"(9223372036854775807 affected records)", 9223372036854775807LL},
      {"(9223372036854775808 affected records)", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::affected_count(in), want) << in;
}

TEST_F(DmlTest, EmptyStatementsAreRefusedBeforeProfilesAreRead) {
  for (const std::string sql : {"", "  \n\t", ";;", " ;; "}) {
    EXPECT_EQ(error_of<DmlError>([&] { execute_on("no_such_profile", "x", sql, dir / "nowhere", 300, &runner); }),
              "empty SQL statement")
        << "[" << sql << "]";
  }
}

TEST_F(DmlTest, StoresAndFoldersAreRefusedBeforeAnythingRuns) {
  script_tool("@exec exit 0\n");
  const Linkwright mapper(profiles_dir());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bucket", "s3"}, {"gcs", "gcs"}, {"folder", "local"}, {"fs", "filesystem"}};
  for (const auto& [name, ctype] : cases) {
    const std::string want = "'" + name + "' is a " + ctype + REFUSAL_TAIL;
    EXPECT_EQ(error_of<DmlError>([&, &name = name] { run(name, "select 1"); }), want);
    // The refusal uses the mapper's class sets also when the caller brings its own mapper.
    EXPECT_EQ(error_of<DmlError>(
                  [&, &name = name] { execute_on("proj", name, "select 1", std::nullopt, 300, &runner, &mapper); }),
              want);
  }
  EXPECT_FALSE(tool_ran());
}

TEST_F(DmlTest, MapperRefusalsBecomeDmlErrorsWithTheirCause) {
  struct Case {
    std::string connection;
    std::string profile;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"notype", "proj", "Output 'notype' missing 'type' field"},
      {"odd", "proj", "Adapter type 'nosuchdb' not supported. Supported: "},
      {"pg_nouser", "proj", "postgres: missing user or database"},
      {"duck", "nope", "Project 'nope' not found in profiles.yml"},
      {"gone", "proj",
       "Output 'gone' not found in project 'proj'. Available: ['duck', 'lite', 'pg', 'bucket', "
       "'gcs', 'folder', 'fs', 'notype', 'odd', 'pg_nouser'"},
  };
  for (const auto& c : cases) {
    try {
      execute_on(c.profile, c.connection, "select 1", profiles_dir(), 300, &runner);
      ADD_FAILURE() << c.connection << ": nothing raised";
    } catch (const DmlError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
      ASSERT_TRUE(e.cause) << c.connection;
      try {
        std::rethrow_exception(e.cause);
      } catch (const LinkwrightError& cause) {
        EXPECT_STREQ(cause.what(), e.what());
      }
    }
  }
  // The kinds survive in the cause.
  try {
    run("odd", "select 1");
  } catch (const DmlError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause), UnsupportedAdapterError);
  }
  try {
    run("notype", "select 1");
  } catch (const DmlError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause), InvalidConnectionConfig);
  }
  EXPECT_THAT(error_of<DmlError>([&] { run("gone", "select 1"); }),
              HasSubstr("If 'gone' is a SOURCE name, that source is missing meta.connection — "
                        "add it, naming a real profiles.yml output."));
  EXPECT_FALSE(tool_ran());
}

TEST_F(DmlTest, MakingTheMapperOrRunnerFailsUnchanged) {
  const std::string missing = dir / "empty";
  qel::testing::write_file(missing + "/.keep", "");
  try {
    execute_on("proj", "duck", "select 1", missing, 300, &runner);
    ADD_FAILURE() << "nothing raised";
  } catch (const DmlError&) {
    ADD_FAILURE() << "turned into DmlError";
  } catch (const LinkwrightError& e) {
    const std::string path = missing + "/profiles.yml";
    EXPECT_THAT(e.what(), ::testing::StartsWith("profiles.yml not found at " + path));
    // Exactly the mapper's own words.
    EXPECT_EQ(e.what(), error_of<LinkwrightError>([&] { Linkwright{missing}; }));
  }

  // No tool anywhere: a runner made here fails even for a file database.
  env.set("QEL_SLING_BINARY", dir / "no-sling");
  env.set("PATH", "");
  env.set("HOME", dir.path());
  try {
    Haulwright probe;
    GTEST_SKIP() << "a transfer tool is installed on this machine: " << probe.sling_binary;
  } catch (const SlingNotFoundError&) {
    // no tool here: the case this test is about
  }
  EXPECT_THROW(execute_on("proj", "duck", "create table t (x int)", profiles_dir()), SlingNotFoundError);
}

TEST_F(DmlTest, DuckDbFileRunsInProcess) {
  EXPECT_EQ(run("duck", "create table t (x int, s text) ;; ").detail, "ok");
  const DmlResult insert = run("duck", "insert into t values (1, 'a;'), (2, 'b');");
  EXPECT_TRUE(insert.ok);
  EXPECT_EQ(insert.detail, "ok");
  EXPECT_EQ(insert.affected, std::nullopt);

  const DmlResult bad = run("duck", "insert into no_such_table values (1)");
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.detail, HasSubstr("no_such_table"));
  EXPECT_EQ(bad.detail.find('\n'), std::string::npos);

  auto db = qel::duck::Database::open(dir / "w.duckdb");
  qel::duck::Connection con(db);
  const auto rows = con.query("select x, s from t order by x").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "b");
  EXPECT_FALSE(tool_ran());
}

TEST_F(DmlTest, SqliteFileRunsInProcessAndCommits) {
  ASSERT_TRUE(run("lite", "create table t (x integer)").ok);
  const DmlResult insert = run("lite", "insert into t values (7) ;");
  EXPECT_EQ(insert.ok, true);
  EXPECT_EQ(insert.detail, "ok");
  EXPECT_EQ(insert.affected, std::nullopt);

  EXPECT_EQ(qel::testing::SqliteFile(dir / "w.db").rows("select count(*) from t"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  const DmlResult bad = run("lite", "insert into missing values (1)");
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.detail, HasSubstr("missing"));
}

// The statement reaches the tool trimmed, as its last argument, and the tool's own output decides
// the count and the reason.
TEST_F(DmlTest, ToolLaneTrimsAndReadsTheCount) {
  script_tool(
      "@exec argv; exit 0 successful! (3 affected records)\n"
      "@exec argv; exit 0\n");
  const DmlResult first = run("pg", "  update t set x = 1 ;;  ");
  EXPECT_TRUE(first.ok);
  EXPECT_THAT(first.detail, HasSubstr("\"QEL_EXEC\", \"update t set x = 1\"]"));
  EXPECT_THAT(first.detail, HasSubstr("(3 affected records)"));
  EXPECT_EQ(first.affected, 3);

  const DmlResult second = run("pg", "select 1; ;");
  EXPECT_THAT(second.detail, HasSubstr("\"select 1;\"]"));
  EXPECT_EQ(second.affected, std::nullopt);
}

TEST_F(DmlTest, ToolFailureGivesReasonAndStillTheCount) {
  script_tool("@exec fail 1 statement aborted: duplicate key (0 affected records)\n");
  const DmlResult failed = run("pg", "insert into t values (1)");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.affected, 0);
  EXPECT_THAT(failed.detail, ::testing::StartsWith("[rc=1] "));
  EXPECT_THAT(failed.detail, HasSubstr("duplicate key"));
  EXPECT_EQ(failed.detail.find('\n'), std::string::npos);
}

// Only the tail of the tool's output comes back: a count printed before it is not seen.
TEST_F(DmlTest, CountBeforeTheTailIsNotSeen) {
  script_tool("@exec exit 0 (5 affected records)" + std::string(400, '.') + "\n");
  const DmlResult r = run("pg", "delete from t");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.affected, std::nullopt);
  EXPECT_LE(r.detail.size(), 300u);
}

// A caller's mapper and runner are used as they are: neither profiles_dir nor the tool search
// (here pointing nowhere) is consulted.
TEST_F(DmlTest, CallersMapperAndRunnerAreUsed) {
  script_tool("@exec exit 0 (1 affected record)\n");
  env.set("QEL_SLING_BINARY", dir / "no-sling");
  env.set("PATH", "");
  const Linkwright mapper(profiles_dir());
  const DmlResult r = execute_on("proj", "pg", "update t set x = 2", dir / "nowhere", 1, &runner, &mapper);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.affected, 1);
  EXPECT_TRUE(tool_ran());
}

TEST_F(DmlTest, PostgresThroughTheTool) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "needs scripts/with-postgres";
  env.unset("QEL_SLING_STANDIN_SCRIPT");
  const DmlResult ddl = run("live", "create table if not exists dml_t (x int);");
  ASSERT_TRUE(ddl.ok) << ddl.detail;
  EXPECT_EQ(ddl.affected, std::nullopt);
  ASSERT_TRUE(run("live", "truncate dml_t").ok);

  const DmlResult insert = run("live", "insert into dml_t values (1), (2), (3) ;;");
  EXPECT_TRUE(insert.ok) << insert.detail;
  EXPECT_EQ(insert.affected, 3);
  const DmlResult update = run("live", "update dml_t set x = x + 10 where x > 1");
  EXPECT_EQ(update.affected, 2);
  const DmlResult none = run("live", "delete from dml_t where x < 0");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.affected, 0);

  const DmlResult bad = run("live", "insert into dml_missing values (1)");
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.detail, HasSubstr("dml_missing"));
  EXPECT_EQ(bad.detail.find('\n'), std::string::npos);
  // The password never reaches the answer.
  EXPECT_EQ(bad.detail.find(std::getenv("PGPASSWORD")), std::string::npos);
  run("live", "drop table dml_t");
}

}  // namespace
