// A new user's first hour, from the built binary: projects made by `qel init` under a temporary
// HOME (profiles in ~/.dbt), built with the dbt stand-in, seeded with the transfer stand-in, and the
// usual mistakes made on them. Each answer names what is there and what to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

class Newcomer : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::string profiles = tmp / "home/.dbt/profiles.yml";

  void SetUp() override {
    qel::paths::make_dirs(home);
    // The transfer tool's engine is in place, so its first-use fetch stays out of the way.
    write_file(tmp / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
    ::chmod((tmp / "sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
  }

  qel::process::Result qel(const std::vector<std::string>& args, const std::string& cwd,
                           std::map<std::string, std::optional<std::string>> env = {}) const {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/qel"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = cwd;
    opts.env = {{"HOME", home},
                {"DBT_PROFILES_DIR", std::nullopt},
                {"QEL_DBT", QEL_DBT_STANDIN},
                {"QEL_SLING_BINARY", QEL_SLING_STANDIN},
                {"SLING_HOME_DIR", tmp / "sling-home"},
                {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
                {"QEL_DBT_STANDIN_SCRIPT", std::nullopt}};
    for (auto& [k, v] : env) opts.env[k] = v;
    return qel::process::run(opts);
  }

  // `qel init shop` in tmp/<folder>; the project's folder.
  std::string init_shop(const std::string& folder, qel::process::Result* out = nullptr) {
    qel::paths::make_dirs(tmp / folder);
    auto r = qel({"init", "shop"}, tmp / folder);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    if (out) *out = r;
    return tmp / (folder + "/shop");
  }

  static std::vector<std::string> relations(const std::string& db) {
    qel::duck::Connection con(qel::duck::Database::open(db));
    std::vector<std::string> out;
    for (const auto& row : con.query("SELECT table_name FROM information_schema.tables ORDER BY 1").rows)
      out.push_back(row[0].get<std::string>());
    return out;
  }
};

// Two projects named alike under one HOME: the second keeps the first one's profile, and both
// its report and its README say that it will read and write the first one's warehouse.
TEST_F(Newcomer, ASecondProjectOfTheSameNameIsToldWhoseWarehouseItUses) {
  qel::process::Result first;
  const std::string a = init_shop("a", &first);
  EXPECT_THAT(first.out, HasSubstr("  ✓ added profile 'shop' (duckdb) to " + profiles + "\n"));
  ASSERT_EQ(qel({"build"}, a).code, 0);
  const auto built = relations(a + "/shop.duckdb");
  ASSERT_FALSE(built.empty());

  qel::process::Result second;
  const std::string b = init_shop("b", &second);
  const std::string a_db = a + "/shop.duckdb";
  EXPECT_THAT(second.out, HasSubstr("  ⚠ profile 'shop' already exists in " + profiles + " and points at " + a_db +
                                    ": this project will read and write that warehouse; rename the project or "
                                    "edit the profile\n"));
  EXPECT_THAT(second.out, Not(HasSubstr("✓")));
  const std::string readme = read_file(b + "/README.md");
  EXPECT_THAT(readme, HasSubstr("`" + a_db + "`"));
  EXPECT_THAT(readme, HasSubstr("Your warehouse is not a file of this project"));
  EXPECT_THAT(readme, Not(HasSubstr("shop.duckdb` file at the project root")));
  EXPECT_THAT(readme, Not(HasSubstr(b + "/shop.duckdb")));
  // The profile stays as it was: a's project keeps its warehouse.
  EXPECT_EQ(qel::testing::read_file(profiles).find(b), std::string::npos);
  EXPECT_EQ(relations(a_db), built);

  // A project made again in its own folder finds the profile pointing at its own file: a tick.
  std::filesystem::remove_all(a);
  qel::process::Result again;
  init_shop("a", &again);
  EXPECT_THAT(again.out, HasSubstr("  ✓ profile 'shop' already exists in " + profiles + " — using it as-is\n"));
  EXPECT_THAT(read_file(a + "/README.md"), HasSubstr("Your warehouse is the `shop.duckdb` file at the project root"));
}

// No transfer tool anywhere: the hint names no verb alone, it says what to do with this build.
TEST_F(Newcomer, AMissingTransferToolSaysHowToPointQelAtIt) {
  const std::string p = init_shop("w");
  auto r = qel({"seed"}, p, {{"QEL_SLING_BINARY", std::nullopt}, {"PATH", tmp / "empty-bin"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("QEL's data mover is not installed: set QEL_SLING_BINARY to the transfer tool "
                               "(sling), or put `sling` on PATH."));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("qel sync")));
}

// The starter files name only verbs this build has, qel's own (as `qel --help` lists them) or
// dbt's, and say how to do the rest.
TEST_F(Newcomer, TheStarterFilesNameOnlyVerbsThatAnswer) {
  const std::string p = init_shop("w");
  auto help = qel({"--help"}, p);
  ASSERT_EQ(help.code, 0);
  std::set<std::string> verbs = {"build", "run", "test", "compile", "docs", "snapshot", "parse", "ls", "debug"};
  static const qel::Regex listed(R"(^  ([a-z][a-z-]*)  )");
  for (const auto& line : qel::text::splitlines(help.out))
    if (const auto m = listed.search(line)) verbs.insert(m->str(1));
  ASSERT_TRUE(verbs.count("serve"));
  static const qel::Regex verb("`qel ([a-z][a-z-]*)");
  for (const char* rel : {"README.md", "models/sources.yml", "models/revenue_by_region.sql"})
    for (const auto& m : verb.finditer(read_file(p + "/" + rel)))
      EXPECT_TRUE(verbs.count(m.str(1))) << rel << " names `qel " << m.str(1) << "`";
  const std::string readme = read_file(p + "/README.md");
  EXPECT_THAT(readme, HasSubstr("`generate_sources` tool proposes the file"));
  EXPECT_THAT(readme, HasSubstr("point the profile's `target:` at the new\n  output by hand"));
}

// The first steps print nothing against the starter's own files and nothing of qel's insides: no
// collision of its threads, no engine download the stand-in never makes (its home folder is new),
// no module or library names; a second seed says no more.
TEST_F(Newcomer, TheFirstStepsAreClean) {
  std::filesystem::remove_all(tmp / "sling-home");
  const std::string p = init_shop("w");
  for (int round = 0; round < 2; ++round) {
    auto r = qel({"seed"}, p);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string all = r.out + r.err;
    for (const char* noise : {"Serialized", "collide", "first use", "295 MB", "[qel.", "yaml-cpp", "warning"})
      EXPECT_THAT(all, Not(HasSubstr(noise))) << noise;
    EXPECT_EQ(r.err, "") << round;
  }
}

// A `target:` that names no output of the profile: the diagnosis refuses it in the one line every
// other verb says, never "nothing to do".
TEST_F(Newcomer, ATargetThatNamesNoOutputIsRefusedByEveryVerb) {
  const std::string p = init_shop("w");
  write_file(profiles, qel::text::replace_all(read_file(profiles), "target: dev", "target: prod"));
  const std::string line = "The profile 'shop' in " + profiles +
                           " does not have a target named 'prod' (its `target:`); its outputs are ['dev']\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"seed"}, {"retract", "--yes"}}) {
    auto r = qel(args, p);
    EXPECT_EQ(r.code, 1) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.err, line) << args[0];
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"vetmark"}, {"config-fix", "--silent"}}) {
    auto r = qel(args, p);
    EXPECT_EQ(r.code, 1) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, args[0] + ": " + line);
  }
}

// A --target that names no output is said in the connection mapping's words by every verb that
// takes one, whatever the profile's own `target:` says (a --target replaces it); a --target that
// names one works beside a `target:` that names none.
TEST_F(Newcomer, ATargetFlagThatNamesNoOutputIsSaidInTheMappersWords) {
  const std::string p = init_shop("w");
  const std::string line =
      "Error: Output 'nosuch' not found in project 'shop'. Available: ['dev']. If 'nosuch' is a SOURCE name, that "
      "source is missing meta.connection — add it, naming a real profiles.yml output.\n";
  const std::string dev = read_file(profiles);
  for (const std::string own : {"dev", "prod"}) {
    write_file(profiles, qel::text::replace_all(dev, "target: dev", "target: " + own));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"seed", "--target", "nosuch"},
                                                 {"retract", "-t", "nosuch", "--yes"},
                                                 {"retract", "--target", "nosuch", "-s", "sample_orders", "--yes"}}) {
      SCOPED_TRACE(own + " " + args[0] + " " + args[1]);
      auto r = qel(args, p);
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_EQ(r.err, line);
    }
  }
  auto r = qel({"seed", "--target", "dev"}, p);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(relations(p + "/shop.duckdb").empty());
}

// A hub package not installed: dbt cannot compile the project, so there is no manifest, yet what
// qel seeded there comes off again from the ledger: several names to one --select, then the rest.
// A selection that needs dbt's graph is refused and drops nothing.
TEST_F(Newcomer, SeedsOfAProjectThatCannotCompileComeOffAgain) {
  const std::string p = init_shop("w");
  write_file(p + "/packages.yml", "packages:\n  - package: dbt-labs/dbt_utils\n    version: 1.1.1\n");
  for (const char* name : {"s01", "s02", "s03"}) write_file(p + "/seeds/" + name + ".csv", "id\n1\n");
  auto r = qel({"seed"}, p);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string db = p + "/shop.duckdb";
  ASSERT_EQ(relations(db), (std::vector<std::string>{"s01", "s02", "s03", "sample_orders"}));
  r = qel({"compile"}, p);
  EXPECT_NE(r.code, 0);
  EXPECT_THAT(r.out + r.err, HasSubstr("dbt deps"));
  ASSERT_FALSE(qel::paths::exists(p + "/target/manifest.json"));

  for (const std::vector<std::string>& args : {std::vector<std::string>{"retract", "-s", "s01+", "--yes"},
                                               {"retract", "-s", "s01", "--exclude", "s02", "--yes"}}) {
    r = qel(args, p);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("run `qel compile` first — nothing was dropped.\n"));
  }
  r = qel({"retract", "--select", "s01", "s02", "--yes"}, p);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Retracting 2 relations across 1 connections"));
  EXPECT_EQ(relations(db), (std::vector<std::string>{"s03", "sample_orders"}));
  r = qel({"retract", "--yes"}, p);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(relations(db).empty());
  r = qel({"retract", "--yes"}, p);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "No target/manifest.json — run `qel compile` (or any qel run) first.\n");
}

// A misspelt `profile:`: seed and retract name the profile and the file they read, change nothing.
TEST_F(Newcomer, AMisspeltProfileIsNamedWithTheFileRead) {
  const std::string p = init_shop("w");
  ASSERT_EQ(qel({"build"}, p).code, 0);
  const auto built = relations(p + "/shop.duckdb");
  write_file(p + "/dbt_project.yml",
             qel::text::replace_all(read_file(p + "/dbt_project.yml"), "profile: 'shop'", "profile: 'shopp'"));
  const std::string line = "Could not find profile named 'shopp' in " + profiles +
                           " (the `profile:` of dbt_project.yml); the file defines ['shop']\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"seed"}, {"retract", "--yes"}}) {
    auto r = qel(args, p);
    EXPECT_EQ(r.code, 1) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.err, line) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  EXPECT_EQ(relations(p + "/shop.duckdb"), built);
}

// A selection that matches nothing says so, quoting it; a show that names nothing says what is
// missing.
TEST_F(Newcomer, ASelectionThatMatchesNothingSaysSo) {
  const std::string p = init_shop("w");
  ASSERT_EQ(qel({"build"}, p).code, 0);

  auto r = qel({"seed", "--select", "nosuch"}, p);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing to do: no seed file matches the selection (--select 'nosuch')\n");

  r = qel({"show", "--select", "nosuch"}, p);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Nothing to show: no model or seed matches the selection 'nosuch'\n");

  r = qel({"vetmark", "--select", "nosuch"}, p);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No model matches the selection (--select 'nosuch').\n");
  r = qel({"config-fix", "--silent", "--select", "nosuch"}, p);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No model matches the selection (--select 'nosuch').\n");
  // A selection that matches keeps its usual report.
  r = qel({"vetmark", "--select", "revenue_by_region"}, p);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Every config tells the truth — nothing to do.\n");

  r = qel({"show"}, p);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qel show needs something to preview: --select <model or seed>, or --inline '<query>'\n");
  EXPECT_EQ(r.out, "");

  // The real ones still preview.
  r = qel({"show", "--select", "revenue_by_region"}, p);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("north"));
}

// A new user's first seed says nothing against the starter's own profile (its threads serve
// dbt's runs); only a --threads the user asks for is named as colliding. The help names the verb
// and where profiles.yml is looked for.
TEST_F(Newcomer, TheSerialisedLineAndTheHelpTellTheTruth) {
  const std::string p = init_shop("w");
  const std::string tail = " file database — one writer at a time, so ";
  auto r = qel({"seed"}, p);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Serialized")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("collide")));
  r = qel({"seed", "--threads", "8"}, p);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Serialized: 'dev' is a duckdb" + tail + "--threads 8 would collide on its lock."));
  write_file(profiles, qel::text::replace_all(read_file(profiles), "      threads: 4\n", ""));
  r = qel({"seed"}, p);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Serialized")));

  r = qel({"seed", "--help"}, p);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: qel seed [-h]", 0), 0u) << r.out;
  static const qel::Regex blanks(R"(\s+)");
  EXPECT_THAT(blanks.sub(" ", r.out),
              HasSubstr("$DBT_PROFILES_DIR when set, else the first of the project folder, the current folder and "
                        "~/.dbt"));
  EXPECT_THAT(r.out, Not(HasSubstr("(default: ~/.dbt)")));
}

}  // namespace
