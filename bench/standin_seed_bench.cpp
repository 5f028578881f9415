// The dbt stand-in's seed against `qel seed`, run by hand (not a test):
//   build/bench/standin_seed_bench [pairs]
// One 30,000-row, 7-column CSV (integers, a big integer, decimals, booleans, dates, timestamps and
// text) in a project on a DuckDB file: the stand-in's `dbt seed` against `qel seed` of the same file
// (through the transfer-tool stand-in), each a whole process, paired after one warm-up of each
// (aim: the stand-in at most 3 times `qel seed`).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pairs.hpp"
#include "qel/core/duck.hpp"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void write_csv(const fs::path& path, long rows) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "id,big,amount,paid,day,at,label\n";
  char line[200];
  for (long i = 0; i < rows; ++i) {
    const int n = std::snprintf(line, sizeof line,
                                "%ld,%ld,%ld.%02ld,%s,2024-%02ld-%02ld,2024-%02ld-%02ld %02ld:%02ld:00,label_%ld\n", i,
                                3000000000L + i, (i * 7) % 100000, i % 100, i % 3 ? "true" : "false", i % 12 + 1,
                                i % 28 + 1, i % 12 + 1, i % 28 + 1, i % 24, i % 60, (i * 31) % 5000);
    out.write(line, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const fs::path root = fs::temp_directory_path() / ("standin_seed_bench_" + std::to_string(::getpid()));
  const fs::path project = root / "proj";
  put(project / "dbt_project.yml", "name: bench\nversion: '1.0'\nprofile: bench\nseed-paths: ['seeds']\n");
  // each side lands in a file of its own, so that neither waits on the other's lock
  put(project / "profiles.yml",
      "bench:\n  target: qel\n  outputs:\n    qel:\n      type: duckdb\n      path: " + (root / "qel.duckdb").string() +
          "\n      schema: main\n    dbt:\n      type: duckdb\n      path: " + (root / "dbt.duckdb").string() +
          "\n      schema: main\n");
  write_csv(project / "seeds" / "orders.csv", 30000);
  // the transfer stand-in looks for DuckDB's command line where the real tool keeps it
  const fs::path duck = root / "sling-home" / "bin" / "duckdb" / "v1" / "duckdb";
  put(duck, "#!/bin/sh\nexit 0\n");
  ::chmod(duck.c_str(), 0755);
  const std::string dir = project.string();

  auto qel_seed = [&] {
    bench::run_quiet({QEL_BINARY, "seed", "--project-dir", dir, "--profiles-dir", dir, "--target", "qel"},
                     {std::string("QEL_SLING_BINARY=") + QEL_SLING_STANDIN,
                      "SLING_HOME_DIR=" + (root / "sling-home").string(), std::string("QEL_DBT=") + QEL_DBT_STANDIN});
  };
  auto dbt_seed = [&] {
    bench::run_quiet({QEL_DBT_STANDIN, "seed", "--project-dir", dir, "--profiles-dir", dir, "--target", "dbt"});
  };
  auto [qel_t, dbt_t] = bench::pairs(n, qel_seed, dbt_seed, 1);
  // both sides loaded every row, or nothing was measured
  for (const char* side : {"qel", "dbt"}) {
    qel::duck::Connection con(qel::duck::Database::open((root / (std::string(side) + ".duckdb")).string()));
    const auto rows = con.query("select count(*) from main.orders").rows;
    if (rows.empty() || rows[0][0] != 30000) {
      std::fprintf(stderr, "benchmark: %s seed loaded %s rows, not 30000\n", side,
                   rows.empty() ? "no" : rows[0][0].dump().c_str());
      return 1;
    }
  }
  const double ratio =
      bench::report("30,000-row CSV into DuckDB", "qel seed", qel_t, "dbt seed (stand-in)", dbt_t, 3.0);
  if (!std::getenv("STANDIN_SEED_BENCH_KEEP")) fs::remove_all(root);
  return ratio <= 3.0 ? 0 : 1;
}
