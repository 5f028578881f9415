#include "qel/cli/parse.hpp"

#include <iostream>

#include "qel/core/paths.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::parse {

// Left to the verbs, a misspelt `profile:` reads as a profile without a default target, or as a
// project that lands nothing.
std::optional<std::string> missing_profile(const std::string& project_dir,
                                           const std::optional<std::string>& profiles_dir) {
  const std::string profile = nonempty_text(member(utils::siteprefs::read_siteprefs(project_dir), "profile"));
  if (profile.empty()) return std::nullopt;
  const std::string path = utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir);
  if (!paths::is_file(path)) return std::nullopt;
  Value doc;
  try {
    doc = utils::siteprefs::read_profiles_checked(path).doc;
  } catch (const std::exception&) {
    return std::nullopt;  // the file cannot say: each verb names its failure itself
  }
  if (!doc.is_object() || doc.empty() || doc.contains(profile)) return std::nullopt;
  Value names = Value::array();
  for (const auto& item : doc.items()) names.push_back(item.key());
  return "Could not find profile named '" + profile + "' in " + path +
         " (the `profile:` of dbt_project.yml); the file defines " + repr_text(names);
}

std::optional<std::string> missing_target(const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir) {
  const std::string profile = nonempty_text(member(utils::siteprefs::read_siteprefs(project_dir), "profile"));
  if (profile.empty()) return std::nullopt;
  const std::string path = utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir);
  if (!paths::is_file(path)) return std::nullopt;
  std::optional<std::string> name;
  Value outputs;
  try {
    const utils::siteprefs::ProfilesFile file = utils::siteprefs::read_profiles_checked(path);
    name = utils::siteprefs::default_target(file, profile);
    outputs = member(member(file.doc, profile), "outputs");
  } catch (const std::exception&) {
    return std::nullopt;  // the file or its target cannot say: each verb names its failure itself
  }
  if (!name || name->empty() || !outputs.is_object() || outputs.contains(*name)) return std::nullopt;
  Value names = Value::array();
  for (const auto& item : outputs.items()) names.push_back(item.key());
  return "The profile '" + profile + "' in " + path + " does not have a target named '" + *name +
         "' (its `target:`); its outputs are " + repr_text(names);
}

std::optional<std::string> missing_project(const std::string& project_dir) {
  if (paths::is_file(paths::join(project_dir, "dbt_project.yml"))) return std::nullopt;
  return "No dbt_project.yml found in " + paths::abspath(project_dir);
}

GateResult require_healthy(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                           const std::optional<std::string>& target) {
  if (const auto missing = missing_project(project_dir)) {
    std::cerr << "Error: " << *missing << "\n";
    std::cerr.flush();
    return GateResult{false, 1};
  }
  try {
    utils::siteprefs::check_dbt_project_has_no_qel_keys(project_dir);
  } catch (const utils::siteprefs::MisplacedQELKeyError& e) {
    std::cerr << e.what() << "\n";
    std::cerr.flush();
    return GateResult{false, 1};
  }
  const bool named = target && !target->empty();
  for (const auto& missing :
       {missing_profile(project_dir, profiles_dir), named ? std::nullopt : missing_target(project_dir, profiles_dir)})
    if (missing) {
      std::cerr << *missing << "\n";
      std::cerr.flush();
      return GateResult{false, 1};
    }
  return GateResult{};
}

}  // namespace qel::cli::parse
