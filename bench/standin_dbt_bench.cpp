// The dbt stand-in on generated projects of 100 and 1,000 models, run by hand (not a test):
//   build/bench/standin_dbt_bench [pairs]
// Each project is half a chain of tables (each selects from the one before) and half a fan-out
// of views over the chain's first table, on a DuckDB file. `dbt parse` and `dbt build` are timed as
// whole processes, the two projects alternating; the ratio of medians is printed (aim: 1,000
// models at most 12 times 100 models, so the cost grows with the models and not their square).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pairs.hpp"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void make_project(const fs::path& dir, int n) {
  put(dir / "dbt_project.yml", "name: bench\nversion: '1.0'\nprofile: bench\nmodel-paths: ['models']\n");
  put(dir / "profiles.yml", "bench:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " +
                                (dir / "bench.duckdb").string() + "\n      schema: main\n");
  const int chain = n / 2;
  for (int i = 0; i < chain; ++i) {
    const std::string from =
        i == 0 ? "(select 1 as id, 'a' as label) as s" : "{{ ref('t" + std::to_string(i - 1) + "') }}";
    put(dir / "models" / "chain" / ("t" + std::to_string(i) + ".sql"),
        "{{ config(materialized='table') }}\nselect id, label from " + from + "\n");
  }
  for (int i = chain; i < n; ++i) {
    put(dir / "models" / "fan" / ("v" + std::to_string(i) + ".sql"),
        "{{ config(materialized='view') }}\nselect id, label, " + std::to_string(i) + " as n from {{ ref('t0') }}\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const fs::path root = fs::temp_directory_path() / ("standin_dbt_bench_" + std::to_string(::getpid()));
  const fs::path small = root / "p100", large = root / "p1000";
  make_project(small, 100);
  make_project(large, 1000);
  auto dbt = [](const fs::path& project, const char* verb) {
    return [project, verb] {
      bench::run_quiet({QEL_DBT_STANDIN, verb, "--project-dir", project.string(), "--profiles-dir", project.string()});
    };
  };
  int over = 0;
  for (const char* verb : {"parse", "build"}) {
    auto [t100, t1000] = bench::pairs(n, dbt(small, verb), dbt(large, verb), 1);
    if (bench::report(std::string("dbt ") + verb + " (stand-in)", "100 models", t100, "1,000 models", t1000, 12.0) >
        12.0)
      ++over;
  }
  fs::remove_all(root);
  return over ? 1 : 0;
}
