#include "qel/federation/roles.hpp"

namespace qel::federation::roles {

const std::vector<std::string> STANDARD_MATERIALIZATIONS = {
    "view", "table", "incremental", "ephemeral", "materialized_view",
};

const std::vector<std::string> FEDERATED_MATERIALIZATIONS = {
    "f_table",          "f_incremental",          "f_snapshot",       "federation_table",
    "federation_incremental", "federation_snapshot", "federation_python",
};

}  // namespace qel::federation::roles
