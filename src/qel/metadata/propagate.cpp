#include "qel/metadata/propagate.hpp"

#include <mutex>
#include <utility>

namespace qel::metadata::propagate {

namespace {

std::mutex g_seam_mutex;
PlanBuilder g_builder;
PlanExecutor g_executor;

}  // namespace

void _set_plan_seam(PlanBuilder builder, PlanExecutor executor) {
  std::lock_guard lock(g_seam_mutex);
  g_builder = std::move(builder);
  g_executor = std::move(executor);
}

Plan build_plan(const portal::project::ProjectIndex* index, const std::string& project_dir,
                const std::optional<std::string>& connection,
                const std::optional<std::string>& select) {
  PlanBuilder builder;
  {
    std::lock_guard lock(g_seam_mutex);
    builder = g_builder;
  }
  if (builder) return builder(index, project_dir, connection, select);
  Plan plan;
  plan.connection = connection;
  plan.select = select;
  plan.plan_lines = {"no upstream changes recorded — nothing to propagate"};
  return plan;
}

Outcome execute(const Plan& plan, bool capture_output) {
  PlanExecutor executor;
  {
    std::lock_guard lock(g_seam_mutex);
    executor = g_executor;
  }
  if (executor) return executor(plan, capture_output);
  Outcome outcome;
  outcome.outcome_lines = {"nothing to carry through"};
  return outcome;
}

}  // namespace qel::metadata::propagate
