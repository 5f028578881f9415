/*
 * Finds a connection name in the meta maps of a YAML or manifest node, and reads a source's own
 * meta through the same lookup by wrapping it as a node.
 */
#include "qel/utils/origintag.hpp"

namespace qel::utils::origintag {

namespace {}  // namespace

std::optional<std::string> yml_connection(const Value& node) {
  static const Value empty_map = Value::object();
  const Value& config = is_empty(member(node, "config")) ? empty_map : member(node, "config");
  const Value& config_meta = member(config, "meta");
  const Value& first = is_empty(config_meta) ? empty_map : config_meta;
  const Value& top_meta = member(node, "meta");
  const Value& second = is_empty(top_meta) ? empty_map : top_meta;
  for (const Value* bag : {&first, &second}) {
    if (!bag->is_object()) continue;
    const Value& connection = member(*bag, "connection");
    // An empty "connection" counts as unset, so "qel_connection" of the same map is tried before
    // the next map.
    const Value& candidate = is_empty(connection) ? member(*bag, "qel_connection") : connection;
    if (!is_empty(candidate)) return text_form(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> source_connection(const Value& node) {
  if (auto conn = yml_connection(node)) return conn;
  // The wrapper has no config, so just its meta can match.
  Value outer = Value::object();
  outer["meta"] = member(node, "source_meta");
  return yml_connection(outer);
}

}  // namespace qel::utils::origintag
