// Where a command's project is and where dbt writes its artifacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qel/core/paths.hpp"
#include "qel/utils/siteprefs.hpp"
#include "support/testing.hpp"

using namespace qel::utils::siteprefs;
using qel::testing::EnvGuard;
using qel::testing::InFolder;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {}  // namespace

// A command's project is the folder it names, else the nearest one upward that holds
// dbt_project.yml; dbt's artifacts are where the flag, else the variable, else the project's
// `target-path` (its env_var() rendered), else `target` puts them, relative to the project.
TEST(ProjectAndTargetPath, TheProjectUpwardAndDbtsTargetPath) {
  TempDir tmp;
  EnvGuard env;
  env.unset("DBT_TARGET_PATH");
  env.unset("QEL_TEST_TARGET_FOLDER");
  const std::string project = std::filesystem::canonical(tmp.path()).string() + "/shop";
  write_file(project + "/dbt_project.yml", "name: shop\n");
  std::filesystem::create_directories(project + "/models/staging");
  {
    const InFolder in(project + "/models/staging");
    EXPECT_EQ(find_project_dir(), project);
    EXPECT_EQ(find_project_dir(""), project);
    EXPECT_EQ(find_project_dir("elsewhere"), "elsewhere");
  }
  {
    const InFolder in(project);
    EXPECT_EQ(find_project_dir(), ".");
  }
  {
    const InFolder in(tmp.path());
    EXPECT_EQ(find_project_dir(), ".");
  }

  struct Case {
    const char* settings;
    const char* variable;  // DBT_TARGET_PATH, nullptr: unset
    std::optional<std::string> flag;
    std::string folder;  // relative to the project, or absolute
  };
  const Case cases[] = {
      {"", nullptr, std::nullopt, "target"},
      {"target-path: build_target\n", nullptr, std::nullopt, "build_target"},
      {"target-path: \"{{ env_var('QEL_TEST_TARGET_FOLDER', 'rendered') }}\"\n", nullptr, std::nullopt, "rendered"},
      {"target-path: build_target\n", "", std::nullopt, "build_target"},
      {"target-path: build_target\n", "by_variable", std::nullopt, "by_variable"},
      {"target-path: build_target\n", "by_variable", "by_flag", "by_flag"},
      {"target-path: build_target\n", "by_variable", "", "by_variable"},
      {"", nullptr, "/elsewhere/out", "/elsewhere/out"},
      {"target-path: ../beside\n", nullptr, std::nullopt, "../beside"},
  };
  for (const auto& c : cases) {
    write_file(project + "/dbt_project.yml", std::string("name: shop\n") + c.settings);
    if (c.variable) {
      env.set("DBT_TARGET_PATH", c.variable);
    } else {
      env.unset("DBT_TARGET_PATH");
    }
    const std::string expected = qel::paths::normpath(c.folder[0] == '/' ? c.folder : project + "/" + c.folder);
    EXPECT_EQ(dbt_target_path(project, c.flag), expected) << c.settings << c.flag.value_or("-");
  }
  EXPECT_EQ(shown_path(project, project + "/build_target/manifest.json"), "build_target/manifest.json");
  EXPECT_EQ(shown_path(project, "/elsewhere/out/manifest.json"), "/elsewhere/out/manifest.json");
}

// dbt's log folder: the flag, else the variable (either taken from the folder dbt runs in, not the
// project), else the project's `log-path` as written (dbt renders nothing there), else `logs`,
// relative to the project. A command typed below its project keeps a relative --log-path as the
// user meant it from where they stood.
TEST(ProjectAndTargetPath, DbtsLogFolder) {
  TempDir tmp;
  EnvGuard env;
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  const std::string project = root + "/shop";
  std::filesystem::create_directories(project + "/models");
  std::filesystem::create_directories(root + "/here");
  const InFolder in(root + "/here");
  struct Case {
    const char* settings;
    const char* variable;  // DBT_LOG_PATH, nullptr: unset
    std::optional<std::string> flag;
    std::string folder;  // absolute
  };
  const std::string literal = project + "/{{ env_var('X', 'y') }}";
  const Case cases[] = {
      {"", nullptr, std::nullopt, project + "/logs"},
      {"log-path: ../project-logs\n", nullptr, std::nullopt, root + "/project-logs"},
      {"log-path: \"{{ env_var('X', 'y') }}\"\n", nullptr, std::nullopt, literal},
      {"log-path: mine\n", "", std::nullopt, project + "/mine"},
      {"log-path: mine\n", "by_variable", std::nullopt, root + "/here/by_variable"},
      {"log-path: mine\n", "by_variable", "by_flag", root + "/here/by_flag"},
      {"log-path: mine\n", "by_variable", "", root + "/here/by_variable"},
      {"", nullptr, "/elsewhere/logs", "/elsewhere/logs"},
  };
  for (const auto& c : cases) {
    write_file(project + "/dbt_project.yml", std::string("name: shop\n") + c.settings);
    if (c.variable) {
      env.set("DBT_LOG_PATH", c.variable);
    } else {
      env.unset("DBT_LOG_PATH");
    }
    EXPECT_EQ(dbt_log_path(project, c.flag), c.folder) << c.settings << c.flag.value_or("-");
  }
  {
    const InFolder below(project + "/models");
    const auto args = enter_project_folder({"run", "--log-path", "mine", "--log-path=../theirs"});
    EXPECT_EQ(args, (std::vector<std::string>{"run", "--log-path", project + "/models/mine",
                                              "--log-path=" + project + "/theirs"}));
    EXPECT_EQ(std::filesystem::current_path().string(), project);
  }
}
