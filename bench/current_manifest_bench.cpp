// What a verb that reads the manifest adds when the manifest is current, run by hand (not a test):
//   build/bench/current_manifest_bench <qel to compare with> [pairs] [models]
// A project of `models` model files (default 2000) in nested folders, with seeds, properties and
// macros beside them, and target/manifest.json written after every file; dbt is a stub that exits
// at once (the start-up anchor). `qel source freshness` reads the manifest, finds it current and
// hands the command to the stub: each of this build's `qel` and the other one (a build before the
// check that the manifest is not older than the project) runs it in alternating pairs, on that
// project and on one of ten files, and the ratio of medians is printed (aim: at most 1.10).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pairs.hpp"
#include "support/testing.hpp"

namespace {

void write_project(const std::string& dir, int models) {
  const auto write_text = [](const std::string& path, const std::string& text) {
    qel::testing::write_file(path, text);
  };
  write_text(dir + "/dbt_project.yml", "name: shop\nprofile: shop\n");
  write_text(dir + "/profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + dir + "/shop.duckdb}\n");
  for (int i = 0; i < models; ++i) {
    const std::string folder = dir + "/models/area_" + std::to_string(i % 20) + "/part_" + std::to_string(i % 7);
    write_text(folder + "/model_" + std::to_string(i) + ".sql", "select " + std::to_string(i) + " as id\n");
    if (i % 50 == 0) write_text(folder + "/schema_" + std::to_string(i) + ".yml", "version: 2\nmodels: []\n");
  }
  for (int i = 0; i < models / 20 + 1; ++i) {
    write_text(dir + "/seeds/seed_" + std::to_string(i) + ".csv", "id\n1\n");
    write_text(dir + "/macros/macro_" + std::to_string(i) + ".sql", "{% macro m() %}1{% endmacro %}\n");
  }
  write_text(dir + "/target/manifest.json",
             R"({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},)"
             R"( "nodes": {}, "sources": {}, "child_map": {}})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <qel to compare with> [pairs] [models]\n", argv[0]);
    return 2;
  }
  const std::string before = argv[1];
  const int n = argc > 2 ? std::max(5, std::atoi(argv[2])) : 40;
  const int models = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;
  const std::string qel = QEL_BINARY;
  const std::string anchor = STARTUP_ANCHOR;
  int over = 0;
  for (const int count : {10, models}) {
    qel::testing::TempDir dir;
    write_project(dir.path(), count);
    const std::vector<std::string> env = {"QEL_DBT=" + anchor, "DBT_PROFILES_DIR=" + dir.path()};
    const auto verb = [&](const std::string& program) {
      return std::vector<std::string>{program, "source", "freshness", "--project-dir", dir.path()};
    };
    auto [base, subject] = bench::pairs(
        n, [&] { bench::run_quiet(verb(before), env); }, [&] { bench::run_quiet(verb(qel), env); }, 3);
    const std::string label =
        "qel source freshness, manifest current, " + std::to_string(count) + " model files (dbt: a stub)";
    if (bench::report(label, "the build compared with", base, "this build", subject, 1.10) > 1.10) ++over;
  }
  return over ? 1 : 0;
}
