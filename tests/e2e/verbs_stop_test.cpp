// Verbs that cannot reach what they were asked to reach stop before they measure, test, preview or
// drop anything, in one line, from the built binary with both stand-ins: a --target the profile
// does not define, and (beside the throwaway PostgreSQL of scripts/with-postgres) an output whose
// server refuses the login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::read_file;
using qel::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The shop with a model and a seed on the DuckDB default (dev), a source on SQLite (ops) that
// freshness measures and a data test reads on the federation lane, and, where PostgreSQL is there,
// an output pgbad whose password is wrong and an output pgdown at a loopback port where nothing
// listens. Nothing is seeded or run: the ledger records nothing.
struct StopShop : qel::testing::ShopProject {
  std::string user;
  int dead_port = qel::testing::free_port();

  StopShop() {
    std::vector<std::pair<std::string, std::string>> outputs = {{"dev", duckdb_output()}, {"ops", sqlite_output()}};
    if (qel::testing::have_postgres()) {
      qel::Value pg = qel::testing::postgres_output();
      user = pg["user"].get<std::string>();
      pg["password"] = "not-the-password";
      pg["schema"] = "refused";
      pg["sslmode"] = "disable";
      outputs.emplace_back("pgbad", qel::testing::yaml_lines(pg, 6));
      pg["port"] = dead_port;
      pg["host"] = "127.0.0.1";
      pg["schema"] = "down";
      outputs.emplace_back("pgdown", qel::testing::yaml_lines(pg, 6));
    }
    project("model-paths: [models]\ntest-paths: [tests]\n")
        .profile(outputs)
        .model("orders", "select 1 as id\n")
        .seed("raw_orders", "id\n1\n")
        .file("models/schema.yml",
              "version: 2\nsources:\n  - name: crm\n    schema: main\n    meta: {connection: ops}\n"
              "    loaded_at_field: loaded_at\n    freshness: {error_after: {count: 2, period: hour}}\n"
              "    tables:\n      - name: accounts\n")
        .file("tests/no_negative_amounts.sql", "select * from {{ source('crm', 'accounts') }} where amount < 0\n")
        .sling_home();
    qel::testing::SqliteFile(dir + "/ops.db")
        .exec(
            "create table accounts(id integer, amount real, loaded_at text);"
            "insert into accounts values (1, 10.5, '2020-01-01 00:00:00');");
  }

  // qel with `words` (the verb's and its options), then the project's folders.
  qel::process::Result qel(const std::vector<std::string>& words) const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    for (const char* flag : {"--project-dir", "--profiles-dir"}) {
      o.argv.push_back(flag);
      o.argv.push_back(dir);
    }
    o.env = standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    return qel::process::run(o);
  }
};

std::vector<std::string> nonblank_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : qel::text::splitlines(text))
    if (!qel::text::strip(line).empty()) out.push_back(line);
  return out;
}

// Each verb that takes dbt's --target refuses one the profile does not define in the line seed and
// retract give, before anything is parsed, measured or handed to dbt: sources.json stays as it was.
TEST(VerbsStop, ATargetTheProfileLacksStopsEveryVerbInOneLine) {
  StopShop shop;
  const std::string sources = shop / "target/sources.json";
  const std::string kept = "{\"results\": [\"as it was\"]}\n";
  const std::string outputs = qel::testing::have_postgres() ? "['dev', 'ops', 'pgbad', 'pgdown']" : "['dev', 'ops']";
  const std::string line = "Error: Output 'prd' not found in project 'shop'. Available: " + outputs +
                           ". If 'prd' is a SOURCE name, that source is missing meta.connection — add it, naming a "
                           "real profiles.yml output.\n";
  for (const std::vector<std::string>& words : {std::vector<std::string>{"source", "freshness", "--target", "prd"},
                                                {"test", "--target", "prd"},
                                                {"show", "--select", "orders", "--target", "prd"},
                                                {"retry", "-t", "prd"},
                                                {"clone", "--state", "prod_state", "--target", "prd"},
                                                {"compile", "--target=prd"}}) {
    SCOPED_TRACE(qel::text::join(words, " "));
    write_file(sources, kept);
    const auto r = shop.qel(words);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(read_file(sources), kept);
  }
}

// A server that refuses the login stops every verb that would connect to it before it measures,
// tests, previews or drops anything, in the one line `qel seed` gives: no line about turns, no
// error per relation, nothing after it.
TEST(VerbsStop, ARefusedLoginEndsEveryVerbInOneLine) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  StopShop shop;
  // The manifest that retract plans from, compiled on the default target.
  const auto compiled = shop.qel({"compile"});
  ASSERT_EQ(compiled.code, 0) << compiled.out << compiled.err;
  const std::string sources = shop / "target/sources.json";
  const std::string kept = "{\"results\": [\"as it was\"]}\n";
  const std::string refused =
      "the server of output 'pgbad' refused the login: password authentication failed for user \"" + shop.user + "\"";
  struct Case {
    std::vector<std::string> words;
    std::string nothing;
  };
  for (const Case& c : {Case{{"retract", "--yes", "--target", "pgbad"}, "Nothing dropped"},
                        Case{{"source", "freshness", "--target", "pgbad"}, "Nothing measured"},
                        Case{{"test", "--target", "pgbad"}, "Nothing tested"},
                        Case{{"show", "--select", "orders", "--target", "pgbad"}, "Nothing shown"}}) {
    SCOPED_TRACE(qel::text::join(c.words, " "));
    write_file(sources, kept);
    const auto r = shop.qel(c.words);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(nonblank_lines(r.out + r.err), ElementsAre(HasSubstr(c.nothing + ": " + refused))) << r.out << r.err;
    EXPECT_EQ(read_file(sources), kept);
  }
}

// A server where nothing listens stops seed and retract in one line naming where it was asked,
// before anything is listed or loaded: no line about turns, no error per relation, no engine's
// words after the retries of every step.
TEST(VerbsStop, AServerThatDoesNotAnswerIsSaidOnceBeforeThePlan) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  StopShop shop;
  const auto compiled = shop.qel({"compile"});
  ASSERT_EQ(compiled.code, 0) << compiled.out << compiled.err;
  const std::string silent =
      "the server of output 'pgdown' does not answer at 127.0.0.1:" + std::to_string(shop.dead_port);
  struct Case {
    std::vector<std::string> words;
    std::string nothing;
  };
  for (const Case& c : {Case{{"retract", "--yes", "--target", "pgdown"}, "Nothing dropped"},
                        Case{{"seed", "--target", "pgdown"}, "Nothing loaded"}}) {
    SCOPED_TRACE(qel::text::join(c.words, " "));
    const auto r = shop.qel(c.words);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(nonblank_lines(r.out + r.err), ElementsAre(HasSubstr(c.nothing + ": " + silent))) << r.out << r.err;
  }
}

}  // namespace
