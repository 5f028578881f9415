/*
 * Finds the federation models of a manifest and the profiles output a model lands on.
 * federation_nodes filters the manifest through is_federation_node, which checks a node's
 * materialization against one shared set. resolve_model_target stands apart: it works on a single
 * node and two fallback targets. Missing or mistyped parts of a node give false or absent values
 * rather than an error.
 */
#include "qel/tasks/model_runner.hpp"

#include "qel/federation/roles.hpp"

namespace qel::tasks::model_runner {

namespace {

// A member that is a text and not empty; a member of another type counts as unset.
std::optional<std::string> non_empty_text(const Value& mapping, const char* key) {
  const Value& v = member(mapping, key);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

const std::set<std::string>& federation_materializations() {
  // Built once, on the first call, and kept from then on, so callers may hold the reference.
  static const std::set<std::string> set(federation::roles::FEDERATED_MATERIALIZATIONS.begin(),
                                         federation::roles::FEDERATED_MATERIALIZATIONS.end());
  return set;
}

bool is_federation_node(const std::string& unique_id, const Value& node) {
  if (!node.is_object()) return false;
  // rfind from position 0 can match only at the start: "model.shop.orders" passes, "test.model.x"
  // does not.
  bool is_model = unique_id.rfind("model.", 0) == 0;
  if (!is_model) {
    auto rt = node.find("resource_type");
    is_model = rt != node.end() && rt->is_string() && *rt == "model";
  }
  if (!is_model) return false;
  auto materialized = non_empty_text(member(node, "config"), "materialized");
  return materialized && federation_materializations().count(*materialized) > 0;
}

Value federation_nodes(const Value& manifest) {
  Value out = Value::object();
  if (!manifest.is_object()) return out;
  auto nodes = manifest.find("nodes");
  if (nodes == manifest.end() || !nodes->is_object()) return out;
  for (const auto& [unique_id, node] : nodes->items()) {
    if (is_federation_node(unique_id, node)) out[unique_id] = node;
  }
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> resolve_model_target(
    const Value& node, const std::optional<std::string>& cli_target, const std::optional<std::string>& default_target) {
  const Value& config = member(node, "config");
  std::optional<std::string> explicit_target = non_empty_text(config, "target");
  // An empty or non-text `target` falls through, so target "" with target_output "lake" gives
  // ("lake", "lake").
  if (!explicit_target) explicit_target = non_empty_text(config, "target_output");
  if (explicit_target) return {explicit_target, explicit_target};
  // The second value stays absent here, which tells the caller that the node itself named no
  // output.
  if (non_empty(cli_target)) return {cli_target, std::nullopt};
  if (non_empty(default_target)) return {default_target, std::nullopt};
  return {std::nullopt, std::nullopt};
}

}  // namespace qel::tasks::model_runner
