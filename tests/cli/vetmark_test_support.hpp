// What the tests of the checkup share: a project on disk and the issues of a report.
#pragma once

#include "qel/cli/vetmark.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/metadata/store.hpp"
#include "support/testing.hpp"

using namespace qel::cli::vetmark;
using namespace qel::cli::vetmark::detail;
using qel::Value;
using qel::testing::TempDir;
using qel::testing::write_file;
// A project on disk: dbt_project.yml, a profiles.yml of its own, model files and YAML.
struct Project {
  TempDir tmp;
  std::string dir = tmp / "proj";
  std::string profiles = tmp / "profiles";

  explicit Project(
      const std::string& dbt_project = "name: shop\nprofile: shop\nmodels:\n  shop:\n    +materialized: view\n",
      const std::string& profiles_yml =
          "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: x.duckdb}\n"
          "    pg: {type: postgres}\n    lake: {type: S3}\n") {
    std::filesystem::create_directories(dir);
    write_file(dir + "/dbt_project.yml", dbt_project);
    write_file(profiles + "/profiles.yml", profiles_yml);
    write_file(dir + "/qel_project.yml", "federation_direct: true\nsuite_port: 46100\n");
  }
  void put(const std::string& rel, const std::string& text) { write_file(dir + "/" + rel, text); }
  Value check(const Patterns& select = std::nullopt, const Patterns& exclude = std::nullopt) {
    return run_checkup(dir, profiles, select, exclude);
  }
};

inline std::vector<std::string> issues_of(const Value& report) {
  std::vector<std::string> out;
  for (const auto& f : report["results"]) out.push_back(f["issue"].get<std::string>());
  return out;
}
