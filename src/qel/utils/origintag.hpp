// Which named connection a source (or a source table) of a sources YAML file belongs to.
#pragma once

#include <optional>
#include <string>

#include "qel/core/value.hpp"

namespace qel::utils::origintag {

// Tries config.meta.connection, config.meta.qel_connection, meta.connection, meta.qel_connection;
// the first set value wins, as its text form. Absent when none is set.
std::optional<std::string> yml_connection(const Value& node);

// The connection a source node of dbt's manifest names: its own (yml_connection; dbt merges the
// table's meta into the node), else its source's meta (`source_meta`), read the same way.
std::optional<std::string> source_connection(const Value& node);

}  // namespace qel::utils::origintag
