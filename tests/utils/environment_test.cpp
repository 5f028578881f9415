#include "qel/utils/environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "qel/core/errors.hpp"
#include "support/testing.hpp"

using namespace qel::utils::environment;

TEST(DbtCmd, FromVariableOrDefault) {
  qel::testing::EnvGuard env;
  env.unset("QEL_DBT");
  EXPECT_EQ(dbt_cmd(), std::vector<std::string>{"dbt"});
  env.set("QEL_DBT", "   ");
  EXPECT_EQ(dbt_cmd(), std::vector<std::string>{"dbt"});
  env.set("QEL_DBT", "/opt/my env/bin/python -m 'dbt.cli.main'");
  EXPECT_EQ(dbt_cmd(), (std::vector<std::string>{"/opt/my", "env/bin/python", "-m", "dbt.cli.main"}));
  env.set("QEL_DBT", R"("/opt/my env/dbt" --no-color a\ b)");
  EXPECT_EQ(dbt_cmd(), (std::vector<std::string>{"/opt/my env/dbt", "--no-color", "a b"}));
  env.set("QEL_DBT", "'unclosed");
  EXPECT_THROW(dbt_cmd(), qel::Error);
}

// dbt looks for profiles.yml in the current folder; a verb run on a project elsewhere gets the
// project's own file, right after its verb words, unless the user named one.
TEST(WithProjectProfiles, AddsTheProjectFolderWhereDbtWouldMissIt) {
  qel::testing::EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  qel::testing::TempDir tmp;
  env.set("HOME", tmp / "home");
  const std::string p = tmp / "shop";
  const std::string bare = tmp / "bare";
  qel::testing::write_file(p + "/dbt_project.yml", "name: shop\n");
  qel::testing::write_file(p + "/profiles.yml", "shop: {}\n");
  qel::testing::write_file(bare + "/dbt_project.yml", "name: bare\n");
  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, Args>> cases = {
      {{"build", "--project-dir", p}, {"build", "--profiles-dir", p, "--project-dir", p}},
      {{"ls", "-s", "a", "--project-dir=" + p}, {"ls", "--profiles-dir", p, "-s", "a", "--project-dir=" + p}},
      {{"docs", "generate", "--project-dir", p}, {"docs", "generate", "--profiles-dir", p, "--project-dir", p}},
      {{"source", "freshness", "--project-dir", p, "-o", "f.json"},
       {"source", "freshness", "--profiles-dir", p, "--project-dir", p, "-o", "f.json"}},
      {{"run-operation", "m", "--project-dir", p}, {"run-operation", "--profiles-dir", p, "m", "--project-dir", p}},
      // unchanged: the user's own choice, a project without the file, verbs that read no profile
      {{"build", "--project-dir", p, "--profiles-dir", "/x"}, {"build", "--project-dir", p, "--profiles-dir", "/x"}},
      {{"build", "--profiles-dir=/x", "--project-dir", p}, {"build", "--profiles-dir=/x", "--project-dir", p}},
      {{"build", "--project-dir", bare}, {"build", "--project-dir", bare}},
      {{"clean", "--project-dir", p}, {"clean", "--project-dir", p}},
      {{"deps", "--project-dir", p}, {"deps", "--project-dir", p}},
      {{"--version"}, {"--version"}},
      {{}, {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(with_project_profiles(in), want) << ::testing::PrintToString(in);
  // A variable naming a folder without the file is final for both: dbt is handed no other folder.
  env.set("DBT_PROFILES_DIR", tmp / "elsewhere");
  EXPECT_EQ(with_project_profiles({"build", "--project-dir", p}), (Args{"build", "--project-dir", p}));
  // A variable naming the file: both read it.
  qel::testing::write_file(tmp / "elsewhere/profiles.yml", "shop: {}\n");
  EXPECT_EQ(with_project_profiles({"build", "--project-dir", p}), (Args{"build", "--project-dir", p}));
}

// Run from a repository's root with the project below it: the root's file is the one both read,
// so dbt needs no flag; a project folder that holds its own gets it named even then.
TEST(WithProjectProfiles, TheCurrentFoldersFileIsDbtsOwnChoice) {
  qel::testing::EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  qel::testing::TempDir tmp;
  env.set("HOME", tmp / "home");
  qel::testing::write_file(tmp / "home/.dbt/profiles.yml", "shop: {}\n");
  qel::testing::write_file(tmp / "repo/profiles.yml", "shop: {}\n");
  qel::testing::write_file(tmp / "repo/proj/dbt_project.yml", "name: shop\n");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp / "repo");
  using Args = std::vector<std::string>;
  EXPECT_EQ(with_project_profiles({"run", "--project-dir", "proj"}), (Args{"run", "--project-dir", "proj"}));
  qel::testing::write_file(tmp / "repo/proj/profiles.yml", "shop: {}\n");
  EXPECT_EQ(with_project_profiles({"run", "--project-dir", "proj"}),
            (Args{"run", "--profiles-dir", "proj", "--project-dir", "proj"}));
  std::filesystem::current_path(old);
}

TEST(DbtGlobalFlags, HowManyLeadingItemsAreDbtsGlobalFlags) {
  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, std::size_t>> cases = {
      {{"--debug", "seed"}, 1},
      {{"-q", "--no-use-colors", "retract", "--yes"}, 2},
      {{"--log-level", "debug", "run"}, 2},
      {{"--log-level=debug", "run"}, 1},
      {{"--printer-width", "80", "-x", "docs", "generate"}, 3},
      {{"--debug=1", "seed"}, 0},  // a switch takes no value
      {{"seed", "--debug"}, 0},
      // dbt's common options, with "=" or a separate value, and a short one with its value glued on
      {{"--project-dir", "p", "seed"}, 2},
      {{"--profiles-dir=~/.dbt", "-t", "dev", "--vars", "{a: 1}", "retract"}, 5},
      {{"--profile", "shop", "--threads=4", "-tdev", "seed"}, 4},
      {{"-t=dev", "--target-path", "out", "run"}, 3},
      {{"--select", "a", "seed"}, 0},  // a verb's own option, not dbt's common one
      {{"-sdev", "seed"}, 0},
      {{"--log-level"}, 1},
      {{}, 0},
  };
  for (const auto& [args, n] : cases) EXPECT_EQ(leading_global_flags(args), n) << ::testing::PrintToString(args);
  EXPECT_FALSE(DBT_GLOBAL_FLAGS().at("--no-use-colors"));
  EXPECT_TRUE(DBT_GLOBAL_FLAGS().at("--log-path"));
}
