#include "qel/federation/roles.hpp"

#include <gtest/gtest.h>

namespace roles = qel::federation::roles;
using qel::Value;

TEST(Roles, ForeignEngineAndDefederation) {
  const Value outputs = Value::parse(R"({"dev": {"type": "duckdb"}, "pg": {"type": "postgres"}})");
  using C = std::vector<std::optional<std::string>>;
  EXPECT_FALSE(roles::reads_foreign_engine(C{}, "dev", outputs));
  EXPECT_FALSE(roles::reads_foreign_engine(C{"dev", std::nullopt, ""}, "dev", outputs));
  EXPECT_TRUE(roles::reads_foreign_engine(C{"dev", "pg"}, "dev", outputs));
  EXPECT_TRUE(roles::reads_foreign_engine(C{"dev"}, "", outputs));

  const std::pair<const char*, const char*> cases[] = {
      {"f_table", "table"},
      {"federation_table", "table"},
      {"f_incremental", "incremental"},
      {"federation_incremental", "incremental"},
      {"f_snapshot", nullptr},
      {"federation_python", nullptr},
      {"table", nullptr},
  };
  for (const auto& [mat, want] : cases) {
    const auto got = roles::defederate_to(mat);
    EXPECT_EQ(got.value_or("<none>"), want ? want : "<none>") << mat;
  }
}
