/*
 * Holds what is known of a dbt project: names and outputs read once at construction, and two
 * caches filled on demand. The model map is rebuilt when the watcher's generation changes, and the
 * manifest is parsed again when the file's identity changes. Each cache has its own mutex, so
 * listing models does not wait for a manifest being parsed. manifest() reads nothing from disk and
 * returns what the last refresh() left, so refresh() has to come first.
 */
#include "qel/utils/project.hpp"

#include <sys/stat.h>

#include <mutex>
#include <tuple>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/siteprefs.hpp"
#include "qel/utils/watcher.hpp"

namespace qel::utils::project {

struct ProjectIndex::ModelCache {
  std::mutex mutex;
  // Needed beside generation, because 0 is also the generation used without a watcher and an empty
  // map is a valid result.
  bool loaded = false;
  long long generation = 0;
  std::map<std::string, std::string> models;
};

struct ProjectIndex::ManifestCache {
  std::mutex mutex;
  // Set and cleared together with identity, under the mutex.
  std::shared_ptr<const Value> manifest;
  // The file the manifest was read from: device, inode, size and change time.
  std::optional<std::tuple<dev_t, ino_t, off_t, long long, long long>> identity;
};

std::vector<std::string> model_paths_of(const Value& cfg) {
  return utils::siteprefs::project_paths(cfg, "model-paths");
}

std::vector<std::string> macro_paths_of(const Value& cfg) {
  return utils::siteprefs::project_paths(cfg, "macro-paths");
}

// Malformed profiles YAML is thrown on as YamlError, while a profiles file that cannot be read, or
// a profile that is missing, ends construction early with the outputs left unset.
ProjectIndex::ProjectIndex(const std::string& dir, const std::optional<std::string>& profiles,
                           std::shared_ptr<watcher::ProjectWatcher> provider)
    : project_dir(dir),
      state_provider(std::move(provider)),
      models_(std::make_shared<ModelCache>()),
      manifest_(std::make_shared<ManifestCache>()) {
  profiles_dir = profiles;
  const Value cfg = utils::siteprefs::read_siteprefs(project_dir);
  project_name = nonempty_text(member(cfg, "name"));
  profile_name = nonempty_text(member(cfg, "profile"));
  if (profile_name.empty()) profile_name = project_name;
  model_paths = model_paths_of(cfg);

  const std::string profiles_path = utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir);
  utils::siteprefs::ProfilesFile file;
  try {
    file = utils::siteprefs::read_profiles_checked(profiles_path);
  } catch (const utils::siteprefs::ProfilesYamlError& e) {
    throw YamlError(e.reason);
  } catch (const files::FileError&) {
    return;
  } catch (const utils::errors::InvalidValue& e) {
    // Text that is not UTF-8 is a file the index cannot read, as one that is not there.
    log::get("qel.utils.project")->debug("no outputs read: {}", e.what());
    return;
  }
  // The tools map connections from the very file the outputs were read from.
  if (!profiles_dir || profiles_dir->empty()) profiles_dir = paths::dirname(profiles_path);
  const Value& all = file.doc;
  if (!all.is_object()) return;
  const auto prof = all.find(profile_name);
  if (prof == all.end() || !prof->is_object()) return;
  try {
    // A failure here is just logged, so the outputs below are still read.
    default_target = utils::siteprefs::profile_target(*prof, profile_name, profiles_path).value_or("");
  } catch (const std::exception& e) {
    log::get("qel.utils.project")->debug("no default target in {}: {}", profiles_path, e.what());
  }
  const auto outs = prof->find("outputs");
  if (outs != prof->end() && outs->is_object()) outputs = *outs;
}

std::map<std::string, std::string> ProjectIndex::models() const {
  // Read before the walk: if the generation moves on meanwhile, the stored one no longer matches
  // and the next call rebuilds. Without a watcher it stays 0 and the first map is kept.
  const long long generation = state_provider ? state_provider->state()->generation : 0;
  std::lock_guard lock(models_->mutex);
  if (!models_->loaded || models_->generation != generation) {
    std::map<std::string, std::string> found;
    for (const auto& rel : model_paths) {
      paths::walk(paths::join(project_dir, rel), [&](paths::WalkStep& step) {
        for (const auto& f : step.files) {
          if (!text::ends_with(f, ".sql")) continue;
          // emplace keeps the first file found for a name, so earlier model paths win.
          // "orders.sql" is stored as "orders".
          found.emplace(f.substr(0, f.size() - 4), paths::relpath(paths::join(step.dir, f), project_dir));
        }
      });
    }
    models_->models = std::move(found);
    models_->generation = generation;
    models_->loaded = true;
  }
  return models_->models;
}

bool ProjectIndex::refresh() {
  const std::string path = paths::join(siteprefs::dbt_target_path(project_dir), "manifest.json");
  std::lock_guard lock(manifest_->mutex);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    manifest_->manifest.reset();
    manifest_->identity.reset();
    return false;
  }
  // Taken before the file is read, so a file replaced in between differs at the next refresh and
  // is parsed again.
  const auto identity = std::make_tuple(st.st_dev, st.st_ino, st.st_size, static_cast<long long>(st.st_mtim.tv_sec),
                                        static_cast<long long>(st.st_mtim.tv_nsec));
  if (manifest_->manifest && manifest_->identity == identity) return true;
  // Cleared before parsing, so a failed read leaves no outdated manifest behind and the next call
  // tries again.
  manifest_->manifest.reset();
  manifest_->identity.reset();
  Value parsed;
  try {
    parsed = parse_json(files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES));
  } catch (const std::exception& e) {
    throw Error(path + ": " + e.what());
  }
  // A new object is put in place instead of changing the old one, so callers still holding the
  // earlier pointer are not disturbed.
  manifest_->manifest = std::make_shared<const Value>(std::move(parsed));
  manifest_->identity = identity;
  return true;
}

std::shared_ptr<const Value> ProjectIndex::manifest() const {
  std::lock_guard lock(manifest_->mutex);
  return manifest_->manifest;
}

bool ProjectIndex::has_model(const std::string& name) const { return models().count(name) > 0; }

}  // namespace qel::utils::project
