/*
 * Plans one dbt model per captured source table: a select of the recorded columns from the table's
 * declared source. The rows of the metadata store pass through the table filter, a lookup of the
 * declaring source (project YAML first, then the manifest), a search for a file already in the
 * project and a name-clash check. What survives is rendered to text and listed as writable or
 * skipped, and tables left out for lack of columns, lack of a source or a taken name end up in the
 * notes. The plan carries paths and contents, while no model file is written here. The marker
 * placed in the rendered text is what later identifies an older file as generated.
 */
#include "qel/metadata/base_views.hpp"

#include <map>
#include <tuple>

#include "qel/core/files.hpp"
#include "qel/core/jinja_text.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/metadata/propagate.hpp"
#include "qel/utils/origintag.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::metadata::base_views {

namespace {

// Lower-cases ASCII letters and turns each other byte outside a-z, 0-9 and "_" into "_", so
// "Order-Items" becomes "order_items". Different names can meet in one result ("a-b" and "a_b"
// both give "a_b"), which is why the planner checks model names for clashes after this step.
std::string file_part(const std::string& name) {
  std::string out;
  for (const char c : text::ascii_lower(name)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

// Patterns are trimmed and compared in lower case with both the bare table name and
// "schema.table", so "raw.ord*" picks ORDERS in schema RAW, and so does "ord*". One match is
// enough.
bool table_chosen(const std::optional<std::vector<std::string>>& tables, const std::string& schema,
                  const std::string& table) {
  // An absent list and an empty list both mean no filter, so the table is chosen.
  if (!tables || tables->empty()) return true;
  const std::string t = text::lower(table);
  const std::string st = text::lower(schema) + "." + t;
  for (const auto& pattern : *tables) {
    const std::string p = text::lower(text::strip(pattern));
    if (paths::fnmatch(t, p) || paths::fnmatch(st, p)) return true;
  }
  return false;
}

// A source table as a sources YAML file declares it: the names `source()` takes.
struct Declared {
  std::string source_name;
  // The declared name, not the identifier: a table named "orders" with identifier "ORD_1" is found
  // under "ord_1" but must be read as "orders" in `source()`.
  std::string table_name;
};

// Key of a declared relation: connection, then schema and identifier lower-cased.
using DeclaredKey = std::tuple<std::string, std::string, std::string>;

// The source tables the project's YAML files declare, by where they live: a source's connection is
// the one its YAML names (the default target when none), its schema its `schema` (else its name),
// a table's identifier its `identifier` (else its name). Read from the files, so a sources file
// just applied counts before dbt has parsed it; a file that does not read as YAML declares nothing.
std::map<DeclaredKey, Declared> declared_in_yaml(const std::string& project_dir,
                                                 const std::vector<std::string>& model_paths,
                                                 const std::string& default_target) {
  std::map<DeclaredKey, Declared> out;
  const auto& skip = utils::siteprefs::PROJECT_SKIP_DIRS;
  for (const std::string& root : model_paths.empty() ? std::vector<std::string>{"models"} : model_paths) {
    const std::string top = paths::join(project_dir, root);
    if (!paths::is_dir(top)) continue;
    paths::walk(top, [&](paths::WalkStep& step) {
      std::erase_if(step.dirs, [&](const std::string& d) { return skip.count(d) != 0; });
      const std::string& folder = step.dir;
      for (const auto& name : step.files) {
        if (!name.ends_with(".yml") && !name.ends_with(".yaml")) continue;
        Value doc;
        try {
          doc = load_yaml_file(paths::join(folder, name));
        } catch (const std::exception&) {
          continue;
        }
        const Value& sources = member(doc, "sources");
        if (!sources.is_array()) continue;
        for (const Value& src : sources) {
          // A source without a text name cannot be called through `source()`, so it is passed over
          // with all its tables.
          if (!src.is_object() || !member(src, "name").is_string()) continue;
          const std::string source_name = value_text(member(src, "name"));
          const std::string schema =
              nonempty_text(member(src, "schema")).empty() ? source_name : value_text(member(src, "schema"));
          const auto named = utils::origintag::yml_connection(src);
          // An empty connection name counts as none, so the default target is used in both cases.
          const std::string conn = named && !named->empty() ? *named : default_target;
          const Value& tables = member(src, "tables");
          if (!tables.is_array()) continue;
          for (const Value& t : tables) {
            if (!t.is_object() || !member(t, "name").is_string()) continue;
            const std::string table_name = value_text(member(t, "name"));
            const std::string ident =
                nonempty_text(member(t, "identifier")).empty() ? table_name : value_text(member(t, "identifier"));
            // emplace keeps the first entry, so when two declarations name the same relation the
            // one met first in the walk is used. Schema and identifier are lower-cased here and
            // again at the lookup; the connection name is compared as it is written.
            out.emplace(DeclaredKey{conn, text::lower(schema), text::lower(ident)}, Declared{source_name, table_name});
          }
        }
      }
    });
  }
  return out;
}

// Whether the file at `rel` holds the generator's marker.
bool generated_file(const std::string& project_dir, const std::string& rel) {
  // A file that yields no text counts as not generated, so the planner does not take it for one of
  // its own.
  const auto text = files::try_read_regular_text(paths::join(project_dir, rel));
  return text && text->find(GENERATED_BY) != std::string::npos;
}

// The model file of one view. Every name in it comes from outside (the upstream catalog, the
// profile, the manifest), so each is written through jinja_text: a name prints as it stands when
// dbt renders the file, and a comment line never breaks.
std::string view_text(const PlannedView& view, const std::string& source_name, const std::string& table_name,
                      const std::string& default_target) {
  using jinja_text::sql_comment_text;
  // The dialect comes from the engine of the source connection, and it decides below which column
  // names need quotes.
  const std::string dialect = federation::dialects::dialect_for(view.engine);
  // The marker goes into the first line because generated_file searches for it; dropping it would
  // make the file look handwritten to that check.
  std::string out =
      "-- " + std::string(GENERATED_BY) + " from the metadata store: " + sql_comment_text(view.connection) + " " +
      (view.schema.empty() ? "" : sql_comment_text(view.schema) + ".") + sql_comment_text(view.table) + "\n";
  if (view.materialized == "view") {
    out += "-- the source lives on the default target '" + sql_comment_text(default_target) +
           "': a view reads it live and stores nothing\n";
  } else {
    out += "-- the source lives on '" + sql_comment_text(view.connection) + "', not on the default target" +
           (default_target.empty() ? std::string() : " '" + sql_comment_text(default_target) + "'") +
           ": a plain view cannot cross engines, so it is a federated table (qel run and qel build hand it to dbt, "
           "which cannot land it)\n";
  }
  out += "{{ config(materialized='" + view.materialized + "') }}\n\nselect\n";
  // The comma depends on the position, so the last column has none. The caller drops tables
  // without columns beforehand; an empty list would leave a bare "select" in front of "from".
  for (std::size_t i = 0; i < view.columns.size(); ++i) {
    const std::string& col = view.columns[i];
    // SQL quoting comes first and the Jinja protection after it, so the quote characters are
    // covered along with the name.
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

// A short form of the view for reports: the columns appear as a count and the rendered text is
// left out. The path is the planned one, even when the existing file was found in the legacy
// folder. The source reads "wh: raw.orders", or "wh: orders" without a schema.
Value PlannedView::summary() const {
  Value out = Value::object();
  out["path"] = path;
  out["source"] = connection + ": " + (schema.empty() ? "" : schema + ".") + table;
  out["columns"] = columns.size();
  out["materialized"] = materialized;
  out["exists"] = exists;
  return out;
}

// Views go under the first model path alone, whatever others are configured: "models" gives
// "models/bronze", and an empty list gives the same.
std::string base_views_folder(const std::vector<std::string>& model_paths) {
  return paths::join(model_paths.empty() ? "models" : model_paths.front(), "bronze");
}

// Serves to recognise files from the earlier layout; the planner reads this location but lists no
// new file in it.
std::string legacy_base_views_folder(const std::vector<std::string>& model_paths) {
  return paths::join(model_paths.empty() ? "models" : model_paths.front(), "base");
}

// Builds the plan in one pass over the profile's outputs. A missing store ends it at once with an
// error; other obstacles drop single tables and become notes, so the remaining views are still
// planned.
BaseViewPlan plan_base_views(const utils::project_index::ToolIndex& index, const std::string& project_dir,
                             const std::optional<std::string>& /*profiles_dir*/, bool force,
                             const store::MetadataStore* given, const std::optional<std::string>& connection,
                             const std::optional<std::vector<std::string>>& tables) {
  BaseViewPlan plan;
  std::optional<store::MetadataStore> own;
  // The local store is opened when the caller passes none. It lives at function scope because the
  // reference below is used until the return.
  if (!given) own.emplace(project_dir);
  const store::MetadataStore& store = given ? *given : *own;
  if (!store.exists()) {
    plan.error =
        "no metadata store at " + store.path() + " — generate_sources on a connection captures its tables first";
    return plan;
  }
  if (connection && !member(index.outputs, *connection).is_object())
    plan.notes.push_back("no connection named '" + *connection + "' in this project's profile");
  const auto manifest = propagate::read_manifest(&index, project_dir);
  const auto declared = declared_in_yaml(project_dir, index.model_paths, index.default_target);
  const std::string folder = base_views_folder(index.model_paths);
  const std::string legacy = legacy_base_views_folder(index.model_paths);
  // Model names are one namespace across the project: the model files already there, by name.
  std::map<std::string, std::string> present;
  for (const std::string& root : index.model_paths.empty() ? std::vector<std::string>{"models"} : index.model_paths) {
    const std::string top = paths::join(project_dir, root);
    if (!paths::is_dir(top)) continue;
    paths::walk(top, [&](paths::WalkStep& step) {
      std::erase_if(step.dirs, [&](const std::string& d) { return utils::siteprefs::PROJECT_SKIP_DIRS.count(d) != 0; });
      for (const auto& name : step.files) {
        if (!name.ends_with(".sql") && !name.ends_with(".py")) continue;
        const std::string model = name.substr(0, name.rfind('.'));
        // Stored relative to the project, the same form as view.path, so the clash check can
        // compare the two.
        present.emplace(model, paths::relpath(paths::join(step.dir, name), project_dir));
      }
    });
  }
  std::map<std::string, std::string> planned;  // model name -> the source it was planned for
  std::vector<std::string> without_columns;
  std::vector<std::string> undeclared;
  std::vector<std::string> clashes;
  for (const auto& [conn, output] : index.outputs.items()) {
    if (connection && conn != *connection) continue;
    const std::string engine = output.is_object() ? value_text(member(output, "type")) : "";
    for (const Value& row : store.current(conn)) {
      PlannedView view;
      view.connection = conn;
      view.engine = engine;
      view.schema = value_text(member(row, "schema"));
      view.table = value_text(member(row, "table"));
      // Filtered before any list is filled, so tables the caller did not ask for never show up in
      // the notes.
      if (!table_chosen(tables, view.schema, view.table)) continue;
      const std::string where = conn + ": " + (view.schema.empty() ? "" : view.schema + ".") + view.table;
      // The model name holds neither connection nor schema, so "orders" on two connections gives
      // "bronze_orders" twice, although the files would lie in different folders.
      const std::string model = "bronze_" + file_part(view.table);
      view.path = paths::join(folder, file_part(conn), model + ".sql");
      view.columns = store.columns_for(conn, view.schema, view.table, member(row, "database"));
      // This comes before the search for an existing file, so a table without recorded columns is
      // left out even if its view is already in the project.
      if (view.columns.empty()) {
        without_columns.push_back(where);
        continue;
      }
      // The view reads the table through the source that declares it; without one it would not parse.
      std::optional<Declared> source;
      if (const auto it = declared.find({conn, text::lower(view.schema), text::lower(view.table)});
          it != declared.end())
        source = it->second;
      // The manifest is a fallback for sources the YAML lookup did not find; the first matching
      // node supplies the names.
      if (!source && manifest) {
        const auto nodes = propagate::declaring_sources(*manifest, conn, view.schema, view.table);
        if (!nodes.empty())
          source =
              Declared{value_text(member(*nodes.front(), "source_name")), value_text(member(*nodes.front(), "name"))};
      }
      const std::string legacy_path =
          paths::join(legacy, file_part(conn), "base_" + file_part(conn) + "__" + file_part(view.table) + ".sql");
      // A file at the new path counts whoever wrote it, while one at the legacy path, such as
      // "models/base/wh/base_wh__orders.sql", counts if it carries the marker.
      if (paths::lexists(paths::join(project_dir, view.path))) {
        view.existing_path = view.path;
      } else if (paths::lexists(paths::join(project_dir, legacy_path)) && generated_file(project_dir, legacy_path)) {
        view.existing_path = legacy_path;
      }
      view.exists = !view.existing_path.empty();
      // A view already in the project stays listed (it is skipped, and the diagnosis reads it);
      // a new one needs a declared source to read, else it would not parse.
      if (!source && !view.exists) {
        undeclared.push_back(where);
        continue;
      }
      // Reached without a source by existing views alone. They still need names to render, so
      // connection "wh" and schema "Raw" give the source "wh__raw".
      if (!source) source = Declared{text::lower(conn + "__" + view.schema), view.table};
      // Two views of one name would break the project: the first one planned (or the file already
      // there) keeps the name.
      const auto there = present.find(model);
      // A view that already exists is exempt from both clash checks, since its own file may be the
      // one holding the name.
      const bool clash_on_disk = !view.exists && there != present.end() && there->second != view.path;
      const bool clash_planned = !view.exists && planned.count(model) != 0;
      if (clash_planned || clash_on_disk) {
        clashes.push_back(where + " (" + model + " is " +
                          (clash_planned ? "planned for " + planned[model] : "already " + there->second) + ")");
        continue;
      }
      planned.emplace(model, where);
      // Set before view_text runs, which picks its header comment and config line from this value.
      view.materialized = conn == index.default_target ? "view" : "f_table";
      view.content = view_text(view, source->source_name, source->table_name, index.default_target);
      // A skipped entry names the file that was found, which may be the legacy one; with force the
      // entry is the bronze path in either case.
      if (view.exists && !force) {
        plan.skipped.push_back(view.existing_path);
      } else {
        plan.writable.push_back(view.path);
      }
      // The move empties the local view, so the path lists above have to be filled first.
      plan.views.push_back(std::move(view));
    }
  }
  // Reasons are gathered during the loop and reported here, one note per reason with its count and
  // names, instead of one note per table.
  if (!plan.skipped.empty())
    plan.notes.push_back(std::to_string(plan.skipped.size()) +
                         " file(s) already exist and are left alone: " + text::join(plan.skipped, ", "));
  if (!without_columns.empty())
    plan.notes.push_back(std::to_string(without_columns.size()) + " table(s) have no recorded columns, so no view: " +
                         text::join(without_columns, ", ") + " — generate_sources on the connection records them");
  if (!undeclared.empty())
    plan.notes.push_back(std::to_string(undeclared.size()) +
                         " table(s) have no declared source, so no view: " + text::join(undeclared, ", ") +
                         " — apply generate_sources on the connection first, then propose the base views again");
  if (!clashes.empty())
    plan.notes.push_back(
        std::to_string(clashes.size()) +
        " table(s) would give a model name that is already taken, so no view: " + text::join(clashes, ", "));
  // A plan without views is not an error: a filter that matches no table returns empty lists and
  // adds no note of its own.
  return plan;
}

}  // namespace qel::metadata::base_views
