// The landed preview of a 5,000,000-row DuckDB relation against the same preview of a 5-row one,
// both capped at 5 rows. Each side is one whole preview (the file opened read-only, queried and
// closed). After one warm-up of each, the sides alternate for 15 pairs; the medians, minima and
// maxima of both are printed with the ratio of the medians and of the minima. The cap is part of
// the SQL the engine runs, so the big relation should cost about what the small one costs (aim:
// a ratio of medians of at most 1.5x).
//
//   build/bench/show_preview_bench [rows]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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
  constexpr int PAIRS = 15;
  time_preview("small");  // warm-up: the library, the file's pages and the ledger read once
  time_preview("big");
  std::vector<double> smalls, bigs;
  for (int i = 0; i < PAIRS; ++i) {
    // Alternate which side goes first, so that neither always follows the other.
    if (i % 2 == 0) {
      smalls.push_back(time_preview("small"));
      bigs.push_back(time_preview("big"));
    } else {
      bigs.push_back(time_preview("big"));
      smalls.push_back(time_preview("small"));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  };
  const double small_med = median(smalls), big_med = median(bigs);
  const double small_min = *std::min_element(smalls.begin(), smalls.end());
  const double big_min = *std::min_element(bigs.begin(), bigs.end());
  const double small_max = *std::max_element(smalls.begin(), smalls.end());
  const double big_max = *std::max_element(bigs.begin(), bigs.end());
  std::printf("landed preview, cap 5, %d pairs after a warm-up\n", PAIRS);
  std::printf("  %lld rows: median %.4fs  min %.4fs  max %.4fs\n", rows, big_med, big_min, big_max);
  std::printf("  5 rows: median %.4fs  min %.4fs  max %.4fs\n", small_med, small_min, small_max);
  std::printf("ratio of medians %.2fx (aim <= 1.5x), ratio of minima %.2fx\n", big_med / small_med,
              big_min / small_min);
  fs::remove_all(dir);
  return 0;
}
