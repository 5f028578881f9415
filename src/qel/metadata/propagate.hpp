// Carrying recorded upstream changes through the project: the plan of what would change, built
// from the metadata store's current state, and its execution. The store records no upstream
// versions yet, so every plan finds nothing to do.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::portal::project {
class ProjectIndex;
}

namespace qel::metadata::propagate {

struct Plan {
  std::string error;  // empty when the plan could be built
  bool empty = true;
  bool nothing_to_execute = true;
  Value refused = Value::array();  // the changes the plan will not carry, with their reasons
  std::vector<std::string> plan_lines;
  std::optional<std::string> connection;
  std::optional<std::string> select;
  std::vector<std::string> lines() const { return plan_lines; }
};

struct Outcome {
  std::vector<std::string> outcome_lines;
  std::optional<std::string> error;  // absent when all went well
  Value incorporated = Value::array();
  Value run_output = "";
  std::vector<std::string> lines() const { return outcome_lines; }
};

// The plan for the current state of the project's metadata store, for one connection and a
// selection when given.
Plan build_plan(const portal::project::ProjectIndex* index, const std::string& project_dir,
                const std::optional<std::string>& connection = std::nullopt,
                const std::optional<std::string>& select = std::nullopt);

// Carries a plan out; `capture_output` keeps the run's output in the outcome.
Outcome execute(const Plan& plan, bool capture_output = false);

// Replaces build_plan and execute in this process (tests only); null restores them.
using PlanBuilder = std::function<Plan(const portal::project::ProjectIndex*, const std::string&,
                                       const std::optional<std::string>&,
                                       const std::optional<std::string>&)>;
using PlanExecutor = std::function<Outcome(const Plan&, bool)>;
void _set_plan_seam(PlanBuilder builder, PlanExecutor executor);

}  // namespace qel::metadata::propagate
