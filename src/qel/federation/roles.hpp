// Which materializations are dbt's own and which the federation lane builds. Every module that
// sorts models by role (the diagnosis, the federation executor) reads these two lists, so the
// two never disagree about a name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::federation::roles {

// dbt's own materializations, built on the project's default target: view, table, incremental,
// ephemeral, materialized_view.
extern const std::vector<std::string> STANDARD_MATERIALIZATIONS;

// The federation lane's materializations: f_table, f_incremental, f_snapshot, federation_table,
// federation_incremental, federation_snapshot, federation_python.
extern const std::vector<std::string> FEDERATED_MATERIALIZATIONS;

// Why no run of this build lands a model of those: it has no federation executor, and dbt, which
// runs `run` and `build`, has no such materialization. Every text that would send the user to a
// run to land a federation model says this instead.
extern const char* const NOT_RUN_BY_THIS_BUILD;

// Whether a model reading from `connections` (one per source it reads; nullopt where a source
// names none) reads another engine than the default target: some listed connection is set and
// is not `default_target`. `profile_outputs` is the profile's outputs mapping.
bool reads_foreign_engine(const std::vector<std::optional<std::string>>& connections, const std::string& default_target,
                          const Value& profile_outputs);

// The standard materialization a federated one becomes when the model no longer needs the
// federation lane: f_table and federation_table -> table, f_incremental and
// federation_incremental -> incremental; nullopt for every other name.
std::optional<std::string> defederate_to(const std::string& materialization);

}  // namespace qel::federation::roles
