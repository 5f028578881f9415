// Which materializations are dbt's own and which the federation lane builds. Every module that
// sorts models by role (the diagnosis, the federation executor) reads these two lists, so the
// two never disagree about a name.
#pragma once

#include <string>
#include <vector>

namespace qel::federation::roles {

// dbt's own materializations, built on the project's default target: view, table, incremental,
// ephemeral, materialized_view.
extern const std::vector<std::string> STANDARD_MATERIALIZATIONS;

// The federation lane's materializations: f_table, f_incremental, f_snapshot, federation_table,
// federation_incremental, federation_snapshot, federation_python.
extern const std::vector<std::string> FEDERATED_MATERIALIZATIONS;

}  // namespace qel::federation::roles
