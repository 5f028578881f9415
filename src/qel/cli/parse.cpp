/*
 * Checks a project's dbt files before a verb works on them, and rebuilds the dbt options a verb
 * passes on. The lookups share one convention: a string is a refusal ready to print, and nullopt
 * means either that nothing is wrong or that the files cannot tell. require_healthy asks them in
 * order and prints the first refusal on stderr. unknown_target stays outside that gate and is for
 * the verb to ask. dbt_options reads back the arguments that add_dbt_options registered, so the
 * two have to change together.
 */
#include "qel/cli/parse.hpp"

#include <iostream>
#include <optional>

#include "qel/core/args.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/core/yaml.hpp"
#include "qel/integration/linkwright.hpp"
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
  // An empty file is passed over here, so the refusal below has at least one profile name to list.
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
  // Both the read and the lookup of the default target may throw. The parsed file ends with this
  // block, so the name and the outputs are kept in variables declared before it.
  try {
    const utils::siteprefs::ProfilesFile file = utils::siteprefs::read_profiles_checked(path);
    name = utils::siteprefs::default_target(file, profile);
    outputs = member(member(file.doc, profile), "outputs");
  } catch (const std::exception&) {
    return std::nullopt;  // the file or its target cannot say: each verb names its failure itself
  }
  // With a default target `dev` and outputs holding only `prod`, the refusal is built. Outputs
  // that are no mapping give nullopt, but an empty mapping is refused, with an empty list of
  // names.
  if (!name || name->empty() || !outputs.is_object() || outputs.contains(*name)) return std::nullopt;
  Value names = Value::array();
  for (const auto& item : outputs.items()) names.push_back(item.key());
  return "The profile '" + profile + "' in " + path + " does not have a target named '" + *name +
         "' (its `target:`); its outputs are " + repr_text(names);
}

std::optional<std::string> unknown_target(const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          const std::optional<std::string>& target,
                                          const std::optional<std::string>& profile) {
  if (!target || target->empty()) return std::nullopt;
  // A given profile wins; dbt_project.yml is read only when it is absent or empty.
  std::string name = profile.value_or("");
  if (name.empty()) name = nonempty_text(member(utils::siteprefs::read_siteprefs(project_dir), "profile"));
  if (name.empty()) return std::nullopt;
  const std::string path = utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir);
  if (!paths::is_file(path)) return std::nullopt;
  // The optional lets the mapper be built inside the try and used after it, so this handler covers
  // construction alone. The mapper takes the folder of profiles.yml, not the file's path.
  std::optional<integration::linkwright::Linkwright> mapper;
  try {
    mapper.emplace(paths::dirname(path));
  } catch (const std::exception&) {
    return std::nullopt;  // the file cannot say: the verb's own work names its failure
  }
  // Three arguments with a mapper in front select the other overload, which does the actual check.
  return unknown_target(*mapper, name, *target);
}

std::optional<std::string> unknown_target(const integration::linkwright::Linkwright& mapper, const std::string& profile,
                                          const std::string& target) {
  const Value& entry = member(mapper.profiles(), profile);
  if (!entry.is_object()) return std::nullopt;  // a profile the file lacks is the gate's, or dbt's
  const Value& outputs = member(entry, "outputs");
  if (outputs.is_object() && outputs.contains(target)) return std::nullopt;
  try {
    // Called for its exception only: the result is dropped, and the text of a LinkwrightError
    // becomes the refusal, so its wording is kept in one place.
    mapper.get_output(profile, target);
  } catch (const integration::linkwright::LinkwrightError& e) {
    return std::string(e.what());
  } catch (const std::exception&) {
    return std::nullopt;  // outputs of another shape: the verb's own work names them
  }
  return std::nullopt;
}

std::optional<std::string> missing_project(const std::string& project_dir) {
  // Looks in the given folder alone and does not climb to its parents.
  if (paths::is_file(paths::join(project_dir, "dbt_project.yml"))) return std::nullopt;
  return "No dbt_project.yml found in " + paths::abspath(project_dir);
}

// The order matters: the later checks read dbt_project.yml, so its absence is settled first. Each
// refusal returns at once, and the user sees one problem at a time.
GateResult require_healthy(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                           const std::optional<std::string>& target) {
  if (const auto missing = missing_project(project_dir)) {
    std::cerr << "Error: " << *missing << "\n";
    std::cerr.flush();
    return GateResult{false, 1};
  }
  try {
    // Only MisplacedQELKeyError becomes a refusal here; another exception type leaves this
    // function for the caller.
    utils::siteprefs::check_dbt_project_has_no_qel_keys(project_dir);
  } catch (const utils::siteprefs::MisplacedQELKeyError& e) {
    std::cerr << e.what() << "\n";
    std::cerr.flush();
    return GateResult{false, 1};
  }
  const bool named = target && !target->empty();
  // Both lookups run while the list is built, before either result is tested; the profile's
  // refusal stands first and so is the one printed. A named target skips the second lookup, since
  // it replaces the profile's own.
  for (const auto& missing :
       {missing_profile(project_dir, profiles_dir), named ? std::nullopt : missing_target(project_dir, profiles_dir)})
    if (missing) {
      std::cerr << *missing << "\n";
      std::cerr.flush();
      return GateResult{false, 1};
    }
  return GateResult{};
}

void add_dbt_options(args::ArgumentParser& parser, const std::string& quiet_help) {
  // dbt_options finds these values under the long name without its dashes, inner ones as
  // underscores: --target-path is read as "target_path".
  parser.add_argument({"--vars"})
      .help(
          "Project variables as a YAML mapping, such as '{load_source_data: true}', over those of dbt_project.yml: "
          "rendered wherever dbt renders var() (enabled, schema, alias, column types)");
  parser.add_argument({"--target-path"})
      .help("Where dbt writes the project's artifacts (default: $DBT_TARGET_PATH, else dbt_project.yml's target-path)");
  parser.add_argument({"--log-path"})
      .help("Where dbt writes its log (default: $DBT_LOG_PATH, else dbt_project.yml's log-path, else logs)");
  parser.add_argument({"--quiet", "-q"}).action(args::Action::StoreTrue).help(quiet_help);
}

std::vector<std::string> dbt_options(const args::ArgumentParser& parser, const args::Namespace& ns) {
  std::vector<std::string> out;
  // A blank --vars counts as not given and is left out.
  if (const auto vars = ns.opt_str("vars"); vars && !text::strip(*vars).empty()) {
    Value parsed;
    // The reader's words may quote the text, and a value in it may be a credential: none is echoed.
    try {
      parsed = load_yaml(*vars);
    } catch (const std::exception&) {
      // A failed read becomes null, so broken YAML and a valid non-mapping such as '[1, 2]' meet
      // the same error below.
      parsed = nullptr;
    }
    if (!parsed.is_object()) parser.error("argument --vars: a YAML mapping is needed, such as '{my_var: 1}'");
    // The parsed value served only as a check; dbt gets the user's text unchanged, as an element
    // of its own after the flag.
    out.insert(out.end(), {"--vars", *vars});
  }
  for (const auto& [flag, key] : {std::pair{"--target-path", "target_path"}, std::pair{"--log-path", "log_path"}})
    if (const auto value = ns.opt_str(key); value && !value->empty()) out.insert(out.end(), {flag, *value});
  return out;
}

}  // namespace qel::cli::parse
