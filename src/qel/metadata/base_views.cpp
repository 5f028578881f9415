#include "qel/metadata/base_views.hpp"

#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"

namespace qel::metadata::base_views {

namespace {

std::string file_part(const std::string& name) {
  std::string out;
  for (const char c : text::ascii_lower(name)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

}  // namespace

std::string base_views_folder(const std::vector<std::string>& model_paths) {
  return paths::join(model_paths.empty() ? "models" : model_paths.front(), "base");
}

BaseViewPlan plan_base_views(const portal::project::ProjectIndex& index,
                             const std::string& project_dir,
                             const std::optional<std::string>& /*profiles_dir*/, bool force,
                             const store::MetadataStore* given) {
  BaseViewPlan plan;
  std::optional<store::MetadataStore> own;
  if (!given) own.emplace(project_dir);
  const store::MetadataStore& store = given ? *given : *own;
  if (!store.exists()) {
    plan.error = "no metadata store at " + store.path() +
                 " — `qel metadata refresh` captures the connections first";
    return plan;
  }
  const std::string folder = base_views_folder(index.model_paths);
  for (const auto& [conn, output] : index.outputs.items()) {
    const std::string engine = output.is_object() ? value_text(member(output, "type")) : "";
    for (const Value& row : store.current(conn)) {
      PlannedView view;
      view.connection = conn;
      view.engine = engine;
      view.table = value_text(member(row, "table"));
      view.path = paths::join(folder, file_part(conn),
                              "base_" + file_part(conn) + "__" + file_part(view.table) + ".sql");
      if (!force && paths::lexists(paths::join(project_dir, view.path))) continue;
      view.columns = store.columns_for(conn, value_text(member(row, "schema")), view.table,
                                       member(row, "database"));
      plan.views.push_back(std::move(view));
    }
  }
  return plan;
}

}  // namespace qel::metadata::base_views
