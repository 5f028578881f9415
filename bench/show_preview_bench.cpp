// The landed preview of a 5,000,000-row DuckDB relation against the same preview of a 5-row one,
// both capped at 5 rows. Each side is one whole preview (the file opened read-only, queried and
// closed). After one warm-up of each, the sides alternate for 15 pairs; the medians, minima and
// maxima of both are printed with the ratio of the medians and of the minima. The cap is part of
// the SQL the engine runs, so the big relation should cost about what the small one costs (aim:
// a ratio of medians of at most 1.5x).
//
//   build/bench/show_preview_bench [rows]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "pairs.hpp"
#include "qel/cli/spanworks_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/materialization_ledger.hpp"

namespace swd = qel::cli::spanworks::detail;
namespace ml = qel::utils::materialization_ledger;

int main(int argc, char** argv) {
  const long long rows = argc > 1 ? std::atoll(argv[1]) : 5000000;
  const qel::files::ScratchDir scratch("/tmp", "qel-show-bench-");
  const std::string& dir = scratch.path();
  const std::string db_path = dir + "/bench.duckdb";
  qel::files::write_atomic(dir + "/dbt_project.yml", "name: bench\nprofile: bench\n");
  qel::files::write_atomic(
      dir + "/profiles.yml",
      "bench:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + db_path + "\n");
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

  auto preview = [&](const std::string& name) {
    return [&dir, name] {
      std::ostringstream sink;
      auto* old = std::cout.rdbuf(sink.rdbuf());
      const int rc = swd::show_landed(name, qel::Value::object(), dir, std::nullopt, std::nullopt, "dev", 5, false);
      std::cout.rdbuf(old);
      if (rc != 0) {
        std::fprintf(stderr, "preview of %s failed\n", name.c_str());
        std::exit(1);
      }
    };
  };
  // One warm-up of each (the library, the file's pages and the ledger read once), then pairs.
  const auto [small, big] = bench::pairs(15, preview("small"), preview("big"), 1);
  bench::report("landed preview, cap 5", "5 rows", small, qel::text::thousands(rows) + " rows", big, 1.5);
  std::printf("  ratio of minima %.2f\n", big.min() / small.min());
  return 0;
}
