// The plan of generated base views: one model file per table captured in the metadata store,
// selecting its columns from the source. The plan says what the generator would write; making
// it writes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qel/metadata/store.hpp"
#include "qel/portal/project.hpp"

namespace qel::metadata::base_views {

struct PlannedView {
  std::string path;        // the view's model file, relative to the project folder
  std::string engine;      // the type of the connection the table lives on
  std::vector<std::string> columns;  // the captured columns, as stored
  std::string connection;
  std::string table;
};

// The folder, relative to the project, that holds the base views of a project with these model
// paths (`base` under the first of them): where it is missing, no base view file exists.
std::string base_views_folder(const std::vector<std::string>& model_paths);

struct BaseViewPlan {
  std::optional<std::string> error;  // set when no plan could be made
  std::vector<PlannedView> views;
};

// One view per table captured for an output of the project's profile, in the outputs' order and
// the store's order within one: "<first model path>/base/<connection>/base_<connection>__<table>.sql"
// (names lower-cased, anything but letters, digits and "_" made "_"). Without `force`, a view whose
// file exists is left out. No metadata store: a plan with `error` set. `store`, when given, is
// the caller's open store of the same project, read instead of opening the file again.
BaseViewPlan plan_base_views(const portal::project::ProjectIndex& index,
                             const std::string& project_dir,
                             const std::optional<std::string>& profiles_dir, bool force,
                             const store::MetadataStore* store = nullptr);

}  // namespace qel::metadata::base_views
