// dbt deps: packages of packages.yml (or dependencies.yml) that come from `local:` folders are
// copied into the packages folder; any other package would need the network and stops the call.
// A parse counts every package, as dbt does, and reads those the packages folder holds.
#include "deps.hpp"

#include <filesystem>
#include <system_error>

#include "commands.hpp"
#include "console.hpp"
#include "project_detail.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/yaml.hpp"

namespace dbt_standin {

using namespace detail;
namespace paths = qel::paths;
namespace fs = std::filesystem;

namespace {

// Callers see a single error type: whatever the YAML loader throws becomes a DbtError that names
// `shown`, the bare file name for the project's own files and the full path for a package's.
Value read_yaml_or_stop(const std::string& path, const std::string& shown) {
  try {
    return qel::load_yaml_file(path);
  } catch (const std::exception& e) {
    throw DbtError("Runtime Error\n  Syntax error in " + shown + ": " + std::string(e.what()));
  }
}

}  // namespace

// Both files are read in the order listed and their entries appended to one list, with no merging
// of duplicates. A local entry leaves `remote` empty, which is what cmd_deps tests to tell the two
// kinds apart.
std::vector<PackageSpec> package_specs(const Project& p) {
  std::vector<PackageSpec> out;
  for (const char* file : {"packages.yml", "dependencies.yml"}) {
    std::string path = paths::join(p.dir, file);
    if (!paths::is_file(path)) continue;
    Value doc = read_yaml_or_stop(path, file);
    if (!qel::is_empty(member(doc, "projects"))) {
      throw DbtError("Not supported by the qel stand-in for dbt: projects of " + std::string(file) +
                     " need network access");
    }
    Value list = member(doc, "packages");
    // A file without a `packages` key, or with nothing under it, is allowed and adds nothing; a
    // value of another kind that is not a list stops the call.
    if (list.is_null()) continue;
    if (!list.is_array()) throw DbtError("Runtime Error\n  'packages' of " + std::string(file) + " must be a list");
    for (const auto& entry : list) {
      // `local` is looked at first, so an entry that has both `local` and `package` counts as
      // local.
      if (!qel::is_empty(member(entry, "local"))) {
        out.push_back({value_text(member(entry, "local")), file, ""});
        continue;
      }
      std::string name = value_text(member(entry, "package"));
      if (name.empty()) name = value_text(member(entry, "git"));
      if (name.empty()) name = value_text(member(entry, "tarball"));
      if (name.empty()) name = value_text(member(entry, "private"));
      // Installed by a dbt that reached the network, it counts like any other; deps refuses it.
      out.push_back({"", file, name});
    }
  }
  return out;
}

// Relative paths start at the project folder. For a project in /w/proj an unset path gives
// /w/proj/dbt_packages, while `../shared` normalizes to /w/shared and is refused.
std::string packages_folder(const Project& p) {
  std::string rel = value_text(member(p.yml, "packages-install-path"), "dbt_packages");
  // every link on the way followed, one in its own place too: the copies must not leave the project
  std::string resolved = paths::realpath(paths::normpath(rel[0] == '/' ? rel : paths::join(p.dir, rel)));
  // The project folder itself is refused as well: cmd_deps deletes the folder named after each
  // package before copying, so a package called `models` would otherwise replace the project's own
  // models folder.
  if (resolved == paths::realpath(p.dir) || !paths::is_within(resolved, p.dir)) {
    throw DbtError("Runtime Error\n  packages-install-path must be a folder inside the project, got '" + rel + "'");
  }
  return resolved;
}

std::string package_name_of(const std::string& package_dir) {
  std::string file = paths::join(package_dir, "dbt_project.yml");
  if (!paths::is_file(file)) {
    throw DbtError("Runtime Error\n  No dbt_project.yml found at expected path " + file);
  }
  std::string name = value_text(member(read_yaml_or_stop(file, file), "name"));
  // The name becomes a folder and a namespace: a plain identifier only.
  static const qel::Regex ident(R"re(^[A-Za-z_][A-Za-z0-9_]*$)re");
  // `dbt_utils` passes; `my-pkg`, `../x` and an empty name do not. cmd_deps appends this name to
  // the path it deletes and copies to, so the check has to come before any such use.
  if (!ident.contains(name)) {
    throw DbtError("Runtime Error\n  The package at " + package_dir + " has no valid name in dbt_project.yml: '" +
                   name + "'");
  }
  return name;
}

void load_packages(Project& p) {
  std::vector<PackageSpec> specs = package_specs(p);
  std::string folder = packages_folder(p);
  if (paths::is_dir(folder)) {
    std::vector<std::string> dirs;
    // Clearing step.dirs keeps the walk from descending, so `dirs` holds just the top level; a
    // deeper step would overwrite it.
    paths::walk(folder, [&](paths::WalkStep& step) {
      dirs = step.dirs;
      step.dirs.clear();
    });
    for (const auto& d : dirs) {
      std::string dir = paths::join(folder, d);
      // A folder without dbt_project.yml is passed over without an error, and it does not count as
      // installed in the check below.
      if (!paths::is_file(paths::join(dir, "dbt_project.yml"))) continue;
      std::string name = package_name_of(dir);
      // The name comes from dbt_project.yml, not from the folder, so two folders can claim the
      // same one. As the map is keyed by name, the second would silently replace the first.
      if (name == p.name || p.packages.count(name)) {
        throw DbtError("Compilation Error\n  dbt found two projects named \"" + name + "\" (" + dir + ")");
      }
      Package pkg;
      pkg.name = name;
      pkg.dir = dir;
      pkg.yml = read_yaml_or_stop(paths::join(dir, "dbt_project.yml"), paths::join(dir, "dbt_project.yml"));
      p.packages[name] = std::move(pkg);
    }
  }
  // Counts are compared, not names: three specs with two installed packages stop the load, while
  // two specs with three installed packages pass.
  if (specs.size() > p.packages.size()) {
    throw DbtError("Compilation Error\n  dbt found " + std::to_string(specs.size()) +
                   " package(s) specified in packages.yml, but only " + std::to_string(p.packages.size()) +
                   " package(s) installed in " + value_text(member(p.yml, "packages-install-path"), "dbt_packages") +
                   ". Run \"dbt deps\" to install package dependencies.");
  }
}

// Works in two phases: every spec is checked and turned into a plan first, and only then is the
// disk changed. A bad entry at the end of the list therefore leaves the installed packages as they
// were.
int cmd_deps(const Flags& f) {
  console().info("Running with dbt=1.8.0");
  Project p = load_project(f);
  std::vector<PackageSpec> specs = package_specs(p);  // every package checked before anything is copied
  if (specs.empty()) {
    console().warn("Warning: No packages were found in packages.yml");
    return 0;
  }
  std::string dest_root = packages_folder(p);
  struct Plan {
    PackageSpec spec;
    std::string from, name;
  };
  std::vector<Plan> plans;
  // A loop of its own, so that a remote entry anywhere in the list is reported before any local
  // path is examined.
  for (const auto& s : specs) {
    if (!s.remote.empty())
      throw DbtError("Not supported by the qel stand-in for dbt: packages need network access ('" + s.remote + "' in " +
                     s.file + "); only local: packages can be installed");
  }
  for (const auto& s : specs) {
    std::string from = paths::normpath(s.local[0] == '/' ? s.local : paths::join(p.dir, s.local));
    if (!paths::is_dir(from)) {
      throw DbtError("Runtime Error\n  Local package '" + s.local + "' of " + s.file + " is not a folder: " + from);
    }
    // Links are resolved so that the comparison below works on real paths on both sides; dest_root
    // is resolved already.
    from = paths::realpath(from);
    // With `local: .` the source would be the project, which contains the packages folder, and the
    // recursive copy would meet its own output.
    if (paths::is_within(dest_root, from)) {
      throw DbtError("Runtime Error\n  Local package '" + s.local +
                     "' holds the packages folder; it cannot be copied into it");
    }
    plans.push_back({s, from, package_name_of(from)});
  }
  paths::make_dirs(dest_root);
  for (const auto& plan : plans) {
    console().info("Installing " + plan.spec.local);
    fs::path to = fs::path(dest_root) / plan.name;
    std::error_code ec;
    // The old copy goes first so that files since deleted from the source do not linger. A target
    // that does not exist yet is no error for remove_all.
    fs::remove_all(to, ec);  // a link is removed, not followed
    if (!ec) fs::copy(plan.from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // Removal and copy share `ec`, so this one check reports a failure of either. Packages
    // installed earlier in the loop stay in place.
    if (ec) throw DbtError("Runtime Error\n  Could not install " + plan.spec.local + ": " + ec.message());
    console().info("Installed from <local @ " + plan.spec.local + ">");
  }
  return 0;
}

}  // namespace dbt_standin
