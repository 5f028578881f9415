#include "qel/cli/flip_target.hpp"

#include "qel/utils/siteprefs.hpp"

namespace qel::cli::flip_target {

bool valid_in_dialect(const std::string& /*sql*/, const std::string& /*from_dialect*/, const std::string& to_dialect) {
  return to_dialect == "duckdb";
}

}  // namespace qel::cli::flip_target

namespace qel::cli::flip_target::detail {

Value siteprefs(const std::string& project_dir) {
  // A project file that is there but cannot be read fails the diagnosis instead of passing for
  // an empty project.
  return utils::siteprefs::read_siteprefs_checked(project_dir);
}

std::string find_profiles(const std::string& project_dir, const std::optional<std::string>& profiles_dir) {
  return utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir);
}

namespace {

// The node's own folder setting; "+materialized" wins over the bare key at one level.
std::optional<std::string> own_setting(const Value& node) {
  for (const char* key : {"+materialized", "materialized"}) {
    const auto it = node.find(key);
    if (it != node.end() && !it->is_null() && !it->is_object()) return text_form(*it);
  }
  return std::nullopt;
}

}  // namespace

std::string tree_materialized(const Value& models_tree, const std::vector<std::string>& parts) {
  if (!models_tree.is_object()) return "";
  std::string found = own_setting(models_tree).value_or("");
  const Value* node = &models_tree;
  for (const auto& part : parts) {
    const auto it = node->find(part);
    if (it == node->end() || !it->is_object()) break;
    node = &*it;
    if (auto own = own_setting(*node)) found = *own;
  }
  return found;
}

}  // namespace qel::cli::flip_target::detail
