// dbt's node selection: names and dotted fqn with wildcards, path:, tag:, source:, config.K:V,
// test_type: (unit, data, generic, singular), graph operators (+, n+, +n, @), space for union, comma for intersection,
// --exclude, and tests brought in by the nodes they test (eager indirect selection).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "project.hpp"

namespace dbt_standin {

// The unique ids (nodes and sources) that the selection names; every enabled node and source when
// no --select was given. `unmatched`, when given, receives the --select criteria that matched
// nothing, as written.
std::set<std::string> select_ids(const Project& p, const std::vector<std::string>& select,
                                 const std::vector<std::string>& exclude,
                                 std::vector<std::string>* unmatched = nullptr);

// The selected ids in dependency order (parents first; ties by unique id).
std::vector<std::string> topo_order(const Project& p, const std::set<std::string>& ids);

}  // namespace dbt_standin
