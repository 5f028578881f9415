#include "qel/metadata/base_views.hpp"

#include "qel/core/jinja_text.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/metadata/propagate.hpp"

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

bool table_chosen(const std::optional<std::vector<std::string>>& tables, const std::string& schema,
                  const std::string& table) {
  if (!tables || tables->empty()) return true;
  const std::string t = text::lower(table);
  const std::string st = text::lower(schema) + "." + t;
  for (const auto& pattern : *tables) {
    const std::string p = text::lower(text::strip(pattern));
    if (paths::fnmatch(t, p) || paths::fnmatch(st, p)) return true;
  }
  return false;
}

// The model file of one view. Every name in it comes from outside (the upstream catalog, the
// profile, the manifest), so each is written through jinja_text: a name prints as it stands when
// dbt renders the file, and a comment line never breaks.
std::string view_text(const PlannedView& view, const std::string& source_name, const std::string& table_name,
                      const std::string& default_target) {
  using jinja_text::sql_comment_text;
  const std::string dialect = federation::dialects::dialect_for(view.engine);
  std::string out = "-- " + std::string(GENERATED_BY) + " from the metadata store: " +
                    sql_comment_text(view.connection) + " " +
                    (view.schema.empty() ? "" : sql_comment_text(view.schema) + ".") + sql_comment_text(view.table) +
                    "\n";
  if (view.materialized == "view") {
    out += "-- the source lives on the default target '" + sql_comment_text(default_target) +
           "': a view reads it live and stores nothing\n";
  } else {
    out += "-- the source lives on '" + sql_comment_text(view.connection) + "', not on the default target" +
           (default_target.empty() ? std::string() : " '" + sql_comment_text(default_target) + "'") +
           ": a plain view cannot cross engines, so it lands as a federated table\n";
  }
  out += "{{ config(materialized='" + view.materialized + "') }}\n\nselect\n";
  for (std::size_t i = 0; i < view.columns.size(); ++i) {
    const std::string& col = view.columns[i];
    const std::string name = federation::dialects::needs_quotes(col, dialect)
                                 ? federation::dialects::quote_identifier(view.engine, col)
                                 : col;
    out += "    " + jinja_text::inert(name);
    out += i + 1 < view.columns.size() ? ",\n" : "\n";
  }
  out += "from {{ source(" + jinja_text::string_literal(source_name) + ", " + jinja_text::string_literal(table_name) +
         ") }}\n";
  return out;
}

}  // namespace

Value PlannedView::summary() const {
  Value out = Value::object();
  out["path"] = path;
  out["source"] = connection + ": " + (schema.empty() ? "" : schema + ".") + table;
  out["columns"] = columns.size();
  out["materialized"] = materialized;
  out["exists"] = exists;
  return out;
}

std::string base_views_folder(const std::vector<std::string>& model_paths) {
  return paths::join(model_paths.empty() ? "models" : model_paths.front(), "base");
}

BaseViewPlan plan_base_views(const portal::project::ProjectIndex& index,
                             const std::string& project_dir,
                             const std::optional<std::string>& /*profiles_dir*/, bool force,
                             const store::MetadataStore* given,
                             const std::optional<std::string>& connection,
                             const std::optional<std::vector<std::string>>& tables) {
  BaseViewPlan plan;
  std::optional<store::MetadataStore> own;
  if (!given) own.emplace(project_dir);
  const store::MetadataStore& store = given ? *given : *own;
  if (!store.exists()) {
    plan.error = "no metadata store at " + store.path() +
                 " — generate_sources on a connection captures its tables first";
    return plan;
  }
  if (connection && !member(index.outputs, *connection).is_object())
    plan.notes.push_back("no connection named '" + *connection + "' in this project's profile");
  const auto manifest = propagate::read_manifest(&index, project_dir);
  const std::string folder = base_views_folder(index.model_paths);
  std::vector<std::string> without_columns;
  for (const auto& [conn, output] : index.outputs.items()) {
    if (connection && conn != *connection) continue;
    const std::string engine = output.is_object() ? value_text(member(output, "type")) : "";
    for (const Value& row : store.current(conn)) {
      PlannedView view;
      view.connection = conn;
      view.engine = engine;
      view.schema = value_text(member(row, "schema"));
      view.table = value_text(member(row, "table"));
      if (!table_chosen(tables, view.schema, view.table)) continue;
      view.path = paths::join(folder, file_part(conn),
                              "base_" + file_part(conn) + "__" + file_part(view.table) + ".sql");
      view.columns = store.columns_for(conn, view.schema, view.table, member(row, "database"));
      if (view.columns.empty()) {
        without_columns.push_back(conn + ": " + (view.schema.empty() ? "" : view.schema + ".") + view.table);
        continue;
      }
      view.exists = paths::lexists(paths::join(project_dir, view.path));
      view.materialized = conn == index.default_target ? "view" : "f_table";
      std::string source_name = text::lower(conn + "__" + view.schema);
      std::string table_name = view.table;
      if (manifest) {
        const auto declared = propagate::declaring_sources(*manifest, conn, view.schema, view.table);
        if (!declared.empty()) {
          source_name = value_text(member(*declared.front(), "source_name"));
          table_name = value_text(member(*declared.front(), "name"));
        }
      }
      view.content = view_text(view, source_name, table_name, index.default_target);
      if (view.exists && !force) {
        plan.skipped.push_back(view.path);
      } else {
        plan.writable.push_back(view.path);
      }
      plan.views.push_back(std::move(view));
    }
  }
  if (!plan.skipped.empty())
    plan.notes.push_back(std::to_string(plan.skipped.size()) +
                         " file(s) already exist and are left alone: " + text::join(plan.skipped, ", "));
  if (!without_columns.empty())
    plan.notes.push_back(std::to_string(without_columns.size()) + " table(s) have no recorded columns, so no view: " +
                         text::join(without_columns, ", ") + " — generate_sources on the connection records them");
  return plan;
}

}  // namespace qel::metadata::base_views
