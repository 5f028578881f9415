/*
 * Sorts models between dbt and the federation lane with fixed name lists and exact, case-sensitive
 * string comparisons; it keeps no changing state.
 */
#include "qel/federation/roles.hpp"

namespace qel::federation::roles {

const std::vector<std::string> STANDARD_MATERIALIZATIONS = {
    "view", "table", "incremental", "ephemeral", "materialized_view",
};

const std::vector<std::string> FEDERATED_MATERIALIZATIONS = {
    "f_table",           "f_incremental",          "f_snapshot",
    "federation_table",  "federation_incremental", "federation_snapshot",
    "federation_python",
};

const char* const NOT_RUN_BY_THIS_BUILD =
    "`qel run` and `qel build` hand f_table and f_incremental models to dbt, which has no such materialization";

bool reads_foreign_engine(const std::vector<std::optional<std::string>>& connections, const std::string& default_target,
                          const Value& /*profile_outputs*/) {
  for (const auto& conn : connections) {
    // The connection's name decides, and an empty one counts as unset: with default target "dev",
    // the list {unset, "", "dev"} gives false, and adding "pg_src" gives true.
    if (conn && !conn->empty() && *conn != default_target) return true;
  }
  return false;
}

std::optional<std::string> defederate_to(const std::string& materialization) {
  if (materialization == "f_table" || materialization == "federation_table") return "table";
  if (materialization == "f_incremental" || materialization == "federation_incremental") {
    return "incremental";
  }
  // The federated snapshot and python names end here too, as do names that are already standard.
  return std::nullopt;
}

}  // namespace qel::federation::roles
