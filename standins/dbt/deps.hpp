// Packages: what packages.yml (or dependencies.yml) asks for, and where `dbt deps` puts them.
#pragma once

#include <string>
#include <vector>

#include "project.hpp"

namespace dbt_standin {

// A package as written in `file`: from a local folder (`local`), or from anywhere else (`remote`,
// its hub name, git URL, tarball or private name), which only a dbt with network access installs.
struct PackageSpec {
  std::string local, file, remote;
};

// The packages the project asks for.
std::vector<PackageSpec> package_specs(const Project& p);
// The absolute packages folder (`packages-install-path`, "dbt_packages" when unset); DbtError when
// it is not a folder inside the project.
std::string packages_folder(const Project& p);
// The `name` of a package's dbt_project.yml; DbtError when missing or not a plain identifier.
std::string package_name_of(const std::string& package_dir);
// The packages installed in the packages folder into `p.packages`; DbtError when packages.yml asks
// for more than are installed.
void load_packages(Project& p);

}  // namespace dbt_standin
