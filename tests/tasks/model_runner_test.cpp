/*
 * Checks three lookups of the model runner: which manifest nodes federation takes, which output a
 * model resolves to, and which ledger entry is a node's own landing. The first two work on values
 * in memory; the last records rows under a temporary directory and reads them back. That last test
 * depends on its order: the first lookup needs a directory with no ledger, and the rows must be
 * read before the broken text replaces them.
 */
#include "qel/tasks/model_runner.hpp"

#include <gtest/gtest.h>

#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace mr = qel::tasks::model_runner;
using qel::Value;

namespace {

Value model(const std::string& name, const Value& config) {
  return Value{{"name", name}, {"resource_type", "model"}, {"config", config}};
}

}  // namespace

// The match is on the exact word: F_TABLE in capitals and federation_view are both left out. A
// seed with f_table, a model without a materialization and a node that is a plain string are
// passed over without an error.
TEST(FederationNodes, PicksFederationModelsOnly) {
  Value manifest = {{"nodes", Value::object()}};
  auto& nodes = manifest["nodes"];
  nodes["model.p.a"] = model("a", {{"materialized", "f_table"}});
  nodes["model.p.b"] = model("b", {{"materialized", "table"}});
  nodes["model.p.c"] = model("c", {{"materialized", "federation_python"}});
  nodes["model.p.d"] = model("d", {{"materialized", "F_TABLE"}});
  nodes["seed.p.e"] = Value{{"name", "e"}, {"resource_type", "seed"}, {"config", {{"materialized", "f_table"}}}};
  nodes["model.p.f"] = model("f", Value::object());
  nodes["model.p.g"] = "not a node";
  nodes["model.p.h"] = model("h", {{"materialized", "f_incremental"}});
  nodes["model.p.i"] = model("i", {{"materialized", "f_snapshot"}});
  nodes["model.p.j"] = model("j", {{"materialized", "federation_view"}});
  Value fed = mr::federation_nodes(manifest);
  std::vector<std::string> names;
  for (const auto& [id, node] : fed.items()) names.push_back(node["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "h", "i"}));
}

// Missing nodes, null nodes and a manifest that is an array give an empty result; for the array it
// is still an object, so callers can iterate it by key.
TEST(FederationNodes, EmptyWithoutNodes) {
  EXPECT_TRUE(mr::federation_nodes(Value::object()).empty());
  EXPECT_TRUE(mr::federation_nodes(Value{{"nodes", nullptr}}).empty());
  EXPECT_TRUE(mr::federation_nodes(Value::array()).is_object());
}

TEST(ResolveModelTarget, Precedence) {
  using O = std::optional<std::string>;
  struct Case {
    Value config;
    // expl is set only when the model's own config chose the target; a target from cli or dflt
    // leaves it empty.
    O cli, dflt, target, expl;
  };
  // The order is target, target_output, cli, dflt, and an empty string counts as unset: in the
  // second row target is "", so "x" wins over "prod". A target that is no string, such as 5, is
  // skipped too.
  const std::vector<Case> cases = {
      {{{"target", "pg"}, {"target_output", "x"}}, "prod", "dev", "pg", "pg"},
      {{{"target", ""}, {"target_output", "x"}}, "prod", "dev", "x", "x"},
      {Value::object(), "prod", "dev", "prod", std::nullopt},
      {Value::object(), "", "dev", "dev", std::nullopt},
      {Value::object(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {{{"target", 5}}, std::nullopt, "dev", "dev", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [target, expl] = mr::resolve_model_target(model("m", c.config), c.cli, c.dflt);
    EXPECT_EQ(target, c.target) << c.config.dump();
    EXPECT_EQ(expl, c.expl) << c.config.dump();
  }
}

// A node's own landing: the lane of its kind, on the output asked for, the last such entry by name
// or alias; any other row of the same name is another node's, or an older life of this one.
TEST(LandingOn, OnlyTheLaneAndOutputOfTheNode) {
  namespace ml = qel::utils::materialization_ledger;
  qel::testing::TempDir dir;
  const std::string p = dir.path();
  EXPECT_EQ(mr::landing_on(p, "m", "dev", mr::LandingLane::own), std::nullopt);  // no ledger yet
  // The eighth field decides the lane: dbt and seed rows answer to own, federation and
  // sling-direct rows to federation. So the fifth row, though later on pg, does not displace
  // fed.m2 there.
  ml::record(p, {"m", "", "dev", "duckdb", "main", "main.m", "table", "dbt", 1});
  ml::record(p, {"m", "", "pg", "postgres", "fed", "fed.m", "table", "federation", 2});
  ml::record(p, {"other", "m", "pg", "postgres", "fed", "fed.m2", "table", "sling-direct", 3});
  ml::record(p, {"m", "", "lite", "sqlite", "main", "main.m", "seed", "seed", 4});
  ml::record(p, {"m", "", "pg", "postgres", "x", "x.m", "table", "dbt", 5});
  struct Case {
    std::string connection;
    mr::LandingLane lane;
    std::optional<std::string> relation;  // of the entry found
  };
  const std::vector<Case> cases = {
      {"pg", mr::LandingLane::federation, "fed.m2"},       // the later entry, found by its alias
      {"dev", mr::LandingLane::federation, std::nullopt},  // dbt's table there is not the model's
      {"dev", mr::LandingLane::own, "main.m"},
      {"pg", mr::LandingLane::own, "x.m"},
      {"lite", mr::LandingLane::own, "main.m"},
      {"", mr::LandingLane::own, "x.m"},  // any output: the last of the lane
      {"", mr::LandingLane::federation, "fed.m2"},
      {"nowhere", mr::LandingLane::own, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = mr::landing_on(p, "m", c.connection, c.lane);
    SCOPED_TRACE(c.connection);
    // Stops the test on a mismatch, so c.relation holds a value wherever it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.relation.has_value());
    if (got) {
      EXPECT_EQ((*got)["relation"], *c.relation);
    }
  }
  // The lookup that found main.m above now finds nothing: an unreadable ledger counts as no
  // landing, not as an exception.
  qel::testing::write_file(ml::ledger_path(p), "{broken");
  EXPECT_EQ(mr::landing_on(p, "m", "dev", mr::LandingLane::own), std::nullopt);
}
