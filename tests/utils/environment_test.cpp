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
  EXPECT_EQ(dbt_cmd(), (std::vector<std::string>{"/opt/my", "env/bin/python", "-m",
                                                 "dbt.cli.main"}));
  env.set("QEL_DBT", R"("/opt/my env/dbt" --no-color a\ b)");
  EXPECT_EQ(dbt_cmd(), (std::vector<std::string>{"/opt/my env/dbt", "--no-color", "a b"}));
  env.set("QEL_DBT", "'unclosed");
  EXPECT_THROW(dbt_cmd(), qel::Error);
}
