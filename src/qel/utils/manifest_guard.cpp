#include "qel/utils/manifest_guard.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <set>
#include <string_view>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::utils::manifest_guard {

namespace {

constexpr const char* LOGGER = "qel.utils.manifest_guard";

// The files dbt reads among a project's folders: models, properties, sources, seeds, docs.
constexpr std::array<std::string_view, 6> READ_SUFFIXES = {".sql", ".py", ".yml", ".yaml", ".csv", ".md"};

// Every key of dbt_project.yml that names folders dbt reads the project from.
constexpr std::array<const char*, 6> FOLDER_KEYS = {"model-paths",    "seed-paths",  "snapshot-paths",
                                                    "analysis-paths", "macro-paths", "test-paths"};

std::optional<struct stat> _stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Written after `than`. A file written in the manifest's own clock tick counts as read by it: a
// project's files are written and then parsed, and a tick is a few milliseconds at most.
bool _newer(const struct timespec& t, const struct timespec& than) {
  return t.tv_sec > than.tv_sec || (t.tv_sec == than.tv_sec && t.tv_nsec > than.tv_nsec);
}

// The user's --target-path among a verb's dbt flags (long form: a separate value, or after "=").
std::optional<std::string> _target_path_flag(const std::vector<std::string>& flags) {
  static const std::string name = "--target-path";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == name && i + 1 < flags.size()) return flags[i + 1];
    if (text::starts_with(flags[i], name + "=")) return flags[i].substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string _manifest_path(const std::string& project_dir, const std::optional<std::string>& target_path) {
  return paths::join(siteprefs::dbt_target_path(project_dir, target_path), "manifest.json");
}

bool _read_by_dbt(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const auto suffix : READ_SUFFIXES)
    if (text::ends_with(name, suffix)) return true;
  return false;
}

}  // namespace

std::optional<int> manifest_version(const Value& manifest) {
  if (!manifest.is_object() || !manifest.contains("metadata") || !manifest["metadata"].is_object()) return std::nullopt;
  const Value& meta = manifest["metadata"];
  if (!meta.contains("dbt_schema_version") || !meta["dbt_schema_version"].is_string()) return std::nullopt;
  static const Regex version(R"(/manifest/v(\d{1,4})\.json\s*\Z)");
  auto m = version.search(meta["dbt_schema_version"].get<std::string>());
  if (!m) return std::nullopt;
  return std::stoi(m->str(1));
}

void check_manifest(const Value& manifest, const std::string& shown) {
  if (!manifest.is_object()) throw ManifestVersionError(shown + " is not a dbt manifest.");
  const auto v = manifest_version(manifest);
  const std::string range = "v" + std::to_string(MIN_MANIFEST_VERSION) + " to v" + std::to_string(MAX_MANIFEST_VERSION);
  if (!v)
    throw ManifestVersionError(shown + " states no manifest schema version qel can read (it reads " + range +
                               ") — run `qel compile` with a supported dbt to rewrite it.");
  if (*v < MIN_MANIFEST_VERSION || *v > MAX_MANIFEST_VERSION)
    throw ManifestVersionError(shown + " has manifest schema v" + std::to_string(*v) + "; qel reads " + range +
                               " — run `qel compile` with a supported dbt to rewrite it.");
}

namespace {

// changed_since_manifest of the manifest at `path`.
std::optional<std::string> _changed_since(const std::string& project_dir, const std::string& path) {
  const auto manifest = _stat(path);
  if (!manifest) return std::nullopt;
  const struct timespec written = manifest->st_mtim;
  const std::string project_file = paths::join(project_dir, "dbt_project.yml");
  if (const auto st = _stat(project_file); st && _newer(st->st_mtim, written)) return "dbt_project.yml";
  const Value project = siteprefs::read_siteprefs(project_dir);
  std::set<std::string> folders;
  for (const char* key : FOLDER_KEYS)
    for (const auto& folder : siteprefs::project_paths(project, key)) folders.insert(folder);
  // A file that changed is named; else a folder whose own time moved, as it does when a file in
  // it comes, goes or is renamed.
  std::optional<std::string> file;
  std::optional<std::string> folder_changed;
  const auto relative = [&](const std::string& path) {
    return text::starts_with(path, project_dir + "/") ? path.substr(project_dir.size() + 1) : path;
  };
  for (const auto& folder : folders) {
    paths::walk(paths::join(project_dir, folder), [&](paths::WalkStep& step) {
      if (file) {
        step.dirs.clear();
        return;
      }
      if (const auto d = _stat(step.dir); !folder_changed && d && _newer(d->st_mtim, written))
        folder_changed = relative(step.dir);
      for (const auto& name : step.files) {
        if (!_read_by_dbt(name)) continue;
        const std::string path = paths::join(step.dir, name);
        if (const auto f = _stat(path); f && _newer(f->st_mtim, written)) {
          file = relative(path);
          step.dirs.clear();
          return;
        }
      }
      std::erase_if(step.dirs, [](const std::string& d) { return siteprefs::PROJECT_SKIP_DIRS.count(d) != 0; });
    });
    if (file) return file;
  }
  if (folder_changed) return folder_changed;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> changed_since_manifest(const std::string& project_dir,
                                                  const std::optional<std::string>& target_path) {
  return _changed_since(project_dir, _manifest_path(project_dir, target_path));
}

RunResultsKept::RunResultsKept(const std::string& project_dir, const std::optional<std::string>& target_path)
    : path(paths::join(siteprefs::dbt_target_path(project_dir, target_path), "run_results.json")),
      before(files::try_read_text(path)) {}

RunResultsKept::~RunResultsKept() {
  try {
    if (files::try_read_text(path) == before) return;
    if (before) {
      files::write_atomic(path, *before);
    } else {
      std::remove(path.c_str());
    }
  } catch (const std::exception& e) {
    log::get(LOGGER)->warn("could not put back {}: {}", path, e.what());
  }
}

namespace {

// dbt parses the project again, as it does on each of its own commands, to write the manifest at
// `path` anew; `why` begins the one line of a failure (ManifestBehindError).
void _parse_again(const std::string& project_dir, const std::vector<std::string>& flags, const std::string& path,
                  const std::string& why) {
  const auto before = _stat(path);
  const std::string failed = why + ", and dbt could not parse the project again: ";
  std::vector<std::string> argv = {"parse"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  process::Result result;
  {
    const RunResultsKept kept(project_dir, _target_path_flag(flags));
    try {
      result = environment::run_dbt_captured(argv);
    } catch (const process::NotFound& e) {
      throw ManifestBehindError(failed + e.what());
    } catch (const process::StartError& e) {
      throw ManifestBehindError(failed + e.what());
    }
  }
  interrupt::throw_if_draining();
  if (result.code != 0) {
    log::get(LOGGER)->debug("dbt parse rc={}: {}", result.code, result.out);
    throw ManifestBehindError(failed + "`dbt parse` exited with " + std::to_string(result.code) +
                              " — run it to see why, and fix the project first.");
  }
  const auto after = _stat(path);
  if (!after || (before && after->st_ino == before->st_ino && after->st_size == before->st_size &&
                 after->st_mtim.tv_sec == before->st_mtim.tv_sec && after->st_mtim.tv_nsec == before->st_mtim.tv_nsec))
    throw ManifestBehindError(failed + "`dbt parse` left it as it was.");
}

// The manifest at `path` as one JSON object; throws (the reason, without the path) otherwise. A
// parse error is said by where it stands alone: the parser's words quote the file's text.
Value _read_whole(const std::string& path) {
  std::string text = files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES);
  Value doc;
  try {
    doc = parse_json(text);
  } catch (const Error& e) {
    const std::string why = e.what();
    throw Error(text::starts_with(why, "parse error at ") ? why.substr(0, why.find(':')) : why);
  }
  if (!doc.is_object()) throw Error("it holds no JSON object");
  return doc;
}

// parse_when_behind of the manifest at `path`.
bool _parse_when_behind(const std::string& project_dir, const std::vector<std::string>& flags,
                        const std::string& path) {
  const auto changed = _changed_since(project_dir, path);
  if (!changed) return false;
  _parse_again(project_dir, flags, path,
               siteprefs::shown_path(project_dir, path) + " is older than the project (" + *changed +
                   " changed since it was written)");
  return true;
}

}  // namespace

bool parse_when_behind(const std::string& project_dir, const std::vector<std::string>& flags) {
  return _parse_when_behind(project_dir, flags, _manifest_path(project_dir, _target_path_flag(flags)));
}

std::optional<Value> current_manifest(const std::string& project_dir, const std::vector<std::string>& flags) {
  const std::string path = _manifest_path(project_dir, _target_path_flag(flags));
  _parse_when_behind(project_dir, flags, path);
  if (!paths::lexists(path)) return std::nullopt;
  const std::string shown = siteprefs::shown_path(project_dir, path);
  try {
    return _read_whole(path);
  } catch (const std::exception& e) {
    // Cut short or written over by something else: dbt writes it whole again, as for an older one.
    log::get(LOGGER)->debug("{} cannot be read: {}", path, e.what());
    _parse_again(project_dir, flags, path, shown + " cannot be read (" + e.what() + ")");
  }
  try {
    return _read_whole(path);
  } catch (const std::exception& e) {
    throw ManifestBehindError(shown + " cannot be read (" + e.what() +
                              ") even as `dbt parse` wrote it again — run `dbt parse` to see why.");
  }
}

}  // namespace qel::utils::manifest_guard
