// The landed preview of a 5,000,000-row DuckDB relation against the same preview of a 5-row one,
// both capped at 5 rows, one run each; the ratio of the two times is printed. The cap is part of
// the SQL the engine runs, so the big relation should cost about what the small one costs (aim:
// at most 1.5x).
//
//   build/bench/show_preview_bench [rows]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "qel/cli/spanworks.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/utils/materialization_ledger.hpp"

namespace fs = std::filesystem;
namespace sw = qel::cli::spanworks;
namespace ml = qel::utils::materialization_ledger;

int main(int argc, char** argv) {
  const long long rows = argc > 1 ? std::atoll(argv[1]) : 5000000;
  char tmpl[] = "/tmp/qel-show-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string db_path = dir + "/bench.duckdb";
  qel::files::write_atomic(dir + "/dbt_project.yml", "name: bench\nprofile: bench\n");
  qel::files::write_atomic(dir + "/profiles.yml",
                           "bench:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " +
                               db_path + "\n");
  setenv("DBT_PROFILES_DIR", dir.c_str(), 1);
  {
    auto db = qel::duck::Database::open(db_path);
    qel::duck::Connection c(db);
    c.query("CREATE TABLE big AS SELECT range AS id, 'row ' || range AS label, random() AS r FROM range(" +
            std::to_string(rows) + ")");
    c.query("CREATE TABLE small AS SELECT range AS id, 'row ' || range AS label, random() AS r FROM range(5)");
  }
  ml::record(dir, {"big", "", "dev", "duckdb", "main", "main.big", "table", "federation", rows});
  ml::record(dir, {"small", "", "dev", "duckdb", "main", "main.small", "table", "federation", 5});

  auto time_preview = [&](const std::string& name) {
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = sw::_show_landed(name, qel::Value::object(), dir, std::nullopt, std::nullopt, "dev", 5, false);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout.rdbuf(old);
    if (rc != 0) {
      std::fprintf(stderr, "preview of %s failed\n", name.c_str());
      std::exit(1);
    }
    return secs;
  };
  const double small = time_preview("small");
  const double big = time_preview("big");
  std::printf("landed preview, cap 5: %lld rows %.4fs, 5 rows %.4fs, ratio %.2fx\n", rows, big, small, big / small);
  fs::remove_all(dir);
  return 0;
}
