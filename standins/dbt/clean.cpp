// dbt clean: removes the folders named by `clean-targets` (the target path when unset), never a
// folder outside the project, the project itself, or one that holds the project's own files.
#include <filesystem>
#include <system_error>

#include "commands.hpp"
#include "console.hpp"
#include "project_detail.hpp"
#include "qel/core/paths.hpp"

namespace dbt_standin {

using namespace detail;
namespace paths = qel::paths;

namespace {

// Where a clean target points once its folder is resolved; the last part itself is not followed,
// so a link is removed as a link and never the folder it points to.
std::string resolved_entry(const std::string& project_dir, const std::string& target) {
  std::string abs = paths::normpath(target[0] == '/' ? target : paths::join(project_dir, target));
  std::string parent = paths::dirname(abs);
  return paths::join(paths::exists(parent) ? paths::realpath(parent) : parent, paths::basename(abs));
}

bool inside(const std::string& path, const std::string& root) { return path == root || path.rfind(root + "/", 0) == 0; }

}  // namespace

int cmd_clean(const Flags& f) {
  console().info("Running with dbt=1.8.0");
  Project p = load_project(f);
  const std::string root = paths::realpath(p.dir);
  std::vector<std::string> targets = str_list(member(p.yml, "clean-targets"), {p.target_path});
  std::vector<std::string> outside;
  for (const auto& t : targets) {
    if (t.empty()) continue;
    std::string entry = resolved_entry(root, t);
    if (!inside(entry, root)) outside.push_back(t);
  }
  if (!outside.empty()) {
    throw DbtError("Runtime Error\n  dbt will not clean the following directories outside the project: " +
                   qel::repr_text(Value(outside)));
  }
  // The project's own folders and files are never cleaned, nor a folder that holds one of them.
  std::vector<std::string> own = {paths::join(root, "dbt_project.yml")};
  for (const auto* list :
       {&p.model_paths, &p.seed_paths, &p.test_paths, &p.analysis_paths, &p.macro_paths, &p.snapshot_paths}) {
    for (const auto& d : *list) own.push_back(paths::normpath(paths::join(root, d)));
  }
  for (const auto& t : targets) {
    if (t.empty()) continue;
    console().info("Checking " + t + "/*");
    std::string entry = resolved_entry(root, t);
    bool is_protected = entry == root;
    for (const auto& o : own) is_protected = is_protected || inside(o, entry);
    if (is_protected) {
      console().error("ERROR: not cleaning " + t + "/* because it is protected");
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(entry, ec);  // a link is removed, not followed
    if (ec) throw DbtError("Runtime Error\n  Could not clean " + t + ": " + ec.message());
    console().info("Cleaned " + t + "/*");
  }
  console().info("Finished cleaning all paths.");
  return 0;
}

}  // namespace dbt_standin
