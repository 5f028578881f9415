#include "qel/utils/environment.hpp"

#include <gtest/gtest.h>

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
  env.set("DBT_PROFILES_DIR", tmp / "elsewhere");
  EXPECT_EQ(with_project_profiles({"build", "--project-dir", p}), (Args{"build", "--project-dir", p}));
}
