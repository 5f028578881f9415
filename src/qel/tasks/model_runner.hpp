// The federation executor's lookups that the verbs share: which models of a manifest are
// federation models (they land on an engine of their own, through the federation lane rather than
// dbt's adapter), and on which profiles.yml output a model lands.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "qel/core/value.hpp"

namespace qel::tasks::model_runner {

// The materializations that make a model a federation model: the federation lane's own list
// (qel.federation.roles).
const std::set<std::string>& federation_materializations();

// Whether one manifest node is a federation model: a model ("model." unique id or resource type
// "model") whose config's `materialized` is one of federation_materializations().
bool is_federation_node(const std::string& unique_id, const Value& node);

// unique id -> node record of every federation model of the manifest, in the manifest's order;
// an empty object when there are none (or no `nodes`). Entries that are not objects are skipped.
Value federation_nodes(const Value& manifest);

// (target, explicit) for one model: `explicit` is the output that the node's own config names
// (`target`, else `target_output`, non-empty text), absent when it names none; `target` is that
// output, else the command's target, else the default target (each only when non-empty), absent
// when none gives one.
std::pair<std::optional<std::string>, std::optional<std::string>> resolve_model_target(
    const Value& node, const std::optional<std::string>& cli_target,
    const std::optional<std::string>& default_target);

}  // namespace qel::tasks::model_runner
