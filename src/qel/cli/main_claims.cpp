// A verb that may write the warehouse first takes its DuckDB and SQLite files back from the
// assistant's live queries (yieldlock): a question that holds a file never makes the user's run
// fail.
#include <algorithm>

#include "qel/cli/main.hpp"
#include "qel/cli/spanworks.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/yieldlock.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::main {

std::vector<std::string> detail::warehouse_lock_files(const std::string& project_dir,
                                                      const std::vector<std::string>& args) {
  const auto logger = log::get("qel.cli.main");
  std::vector<std::string> out = yieldlock::lock_files(project_dir);
  try {
    std::optional<std::string> profiles_dir = spanworks::profiles_dir(args);
    if (profiles_dir && profiles_dir->empty()) profiles_dir.reset();
    std::string profile = spanworks::flag(args, {"--profile"}).value_or("");
    if (profile.empty()) profile = spanworks::profile_name(project_dir);
    const integration::linkwright::Linkwright mapper(
        paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir)));
    const Value& outputs = member(member(mapper.profiles(), profile), "outputs");
    if (outputs.is_object()) {
      for (const auto& [name, output] : outputs.items()) {
        try {
          const auto file =
              federation::haulwright::Haulwright::file_database_of(mapper.map_to_sling_url(profile, name).url);
          if (file && !file->path.empty() && file->path != ":memory:")
            out.push_back(yieldlock::lock_file(project_dir, file->path));
        } catch (const std::exception& e) {
          logger->debug("output {} left out of the files this run claims: {}", name, e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    logger->debug("the profile's files were not read for this run's claim: {}", e.what());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> detail::dbt_target_files(const std::string& project_dir,
                                                  const std::vector<std::string>& args) {
  const auto logger = log::get("qel.cli.main");
  std::vector<std::string> out;
  try {
    std::optional<std::string> profiles_dir = spanworks::profiles_dir(args);
    if (profiles_dir && profiles_dir->empty()) profiles_dir.reset();
    std::string profile = spanworks::flag(args, {"--profile"}).value_or("");
    if (profile.empty()) profile = spanworks::profile_name(project_dir);
    std::string target = spanworks::flag(args, {"--target", "-t"}).value_or("");
    if (target.empty()) target = utils::siteprefs::default_target(project_dir, profiles_dir, profile).value_or("");
    if (target.empty()) return out;
    const integration::linkwright::Linkwright mapper(
        paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir)));
    const auto file =
        federation::haulwright::Haulwright::file_database_of(mapper.map_to_sling_url(profile, target).url);
    if (!file || file->path.empty() || file->path == ":memory:") return out;
    out.push_back(file->path);
    for (const auto& attached : mapper.attachments(profile, target)) out.push_back(attached.second);
  } catch (const std::exception& e) {
    logger->debug("dbt's run takes no turn of its target's files: {}", e.what());
  }
  return out;
}

}  // namespace qel::cli::main
