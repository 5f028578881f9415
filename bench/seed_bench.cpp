// Seed loading, run by hand (not a test), whole processes on both sides, paired:
//   scripts/with-postgres build/bench/seed_bench [pairs] [--duckdb-only]
// (--duckdb-only: parts 1 and 2 alone)
// 1. A 1,000,000-row, 6-column CSV into a DuckDB file: `qel seed` against a process that opens a
//    DuckDB file, runs CREATE OR REPLACE TABLE ... AS SELECT * FROM read_csv(...), checkpoints and
//    closes (aim: at most 1.5); and against the route's own anchor, the two processes that the
//    seed's route stands for: one that COPYs the CSV to a Parquet file, then one that loads that
//    Parquet file into the DuckDB file (aim: at most 1.2).
// 2. A 2-row seed the same way (aims: at most 2.2 against CTAS, 1.3 against the route).
// 3. Peak resident memory at 10,000,000 rows, the same two sides (aim: at most 1.2).
// 4. The 1,000,000-row CSV into PostgreSQL: `qel seed` against `psql` running TRUNCATE and
//    `\copy` of the file (aim: at most 1.5). Skipped without PGHOST.
// 5. Eight 200,000-row seeds into PostgreSQL: `--threads 4` against `--threads 1` (aim: at most
//    0.5). Skipped without PGHOST.
// Each part prints both sides' medians with min and max, the ratio of the medians and the least
// and greatest ratio of one pair, after one warm-up run of each side; pairs alternate which side
// runs first (default 5).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/scratch.hpp"

namespace {

// id, amount, day, label, code, note: integers, decimals, dates and three text columns.
void write_csv(const std::string& path, long rows, int seed) {
  std::ofstream out(path);
  out << "id,amount,day,label,code,note\n";
  char line[160];
  for (long i = 0; i < rows; ++i) {
    const int n = std::snprintf(line, sizeof line, "%ld,%ld.%02ld,2024-%02ld-%02ld,label_%ld,C%ld,n%ld\n", i,
                                (i * 7 + seed) % 100000, i % 100, i % 12 + 1, i % 28 + 1, (i * 31 + seed) % 5000,
                                i % 977, i % 13);
    out.write(line, n);
  }
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The baseline: one whole process that loads the CSV into a DuckDB file as DuckDB itself does.
int ctas_main(const std::string& csv, const std::string& db_path) {
  qel::duck::Connection con(qel::duck::Database::open(db_path));
  con.query("CREATE OR REPLACE TABLE seed AS SELECT * FROM read_csv(" + qel::duck::quote_literal(csv) + ")");
  con.query("CHECKPOINT");
  return 0;
}

// The route's first process: the CSV to a Parquet file, as DuckDB's own COPY writes it.
int copy_main(const std::string& csv, const std::string& parquet) {
  qel::duck::Connection con(qel::duck::Database::open(":memory:"));
  con.query("COPY (SELECT * FROM read_csv(" + qel::duck::quote_literal(csv) + ")) TO " +
            qel::duck::quote_literal(parquet) + " (FORMAT parquet)");
  return 0;
}

// The route's second process: the Parquet file into the DuckDB file.
int load_main(const std::string& parquet, const std::string& db_path) {
  qel::duck::Connection con(qel::duck::Database::open(db_path));
  con.query("CREATE OR REPLACE TABLE seed AS SELECT * FROM read_parquet(" + qel::duck::quote_literal(parquet) + ")");
  con.query("CHECKPOINT");
  return 0;
}

struct Bench {
  std::string self, work, project;

  bench::Usage seed(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {QEL_BINARY, "seed", "--project-dir", project, "--profiles-dir", project};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return bench::run_quiet(
        argv, {std::string("QEL_SLING_BINARY=") + QEL_SLING_STANDIN, "SLING_HOME_DIR=" + work + "/sling-home"});
  }
  bench::Usage ctas(const std::string& csv) const {
    return bench::run_quiet({self, "--ctas", csv, work + "/plain.duckdb"});
  }
  // The route: two whole processes, one after the other.
  void route(const std::string& csv) const {
    const std::string parquet = work + "/route.parquet";
    bench::run_quiet({self, "--copy", csv, parquet});
    bench::run_quiet({self, "--load", parquet, work + "/route.duckdb"});
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--ctas") return ctas_main(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--copy") return copy_main(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--load") return load_main(argv[2], argv[3]);
  const int pairs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const bool duckdb_only = argc > 2 && std::string(argv[2]) == "--duckdb-only";

  const qel::files::ScratchDir scratch("/tmp", "qel-seed-bench-");
  Bench b;
  b.self = qel::paths::abspath(argv[0]);
  b.work = scratch.path();
  b.project = b.work + "/proj";
  qel::paths::make_dirs(b.project + "/seeds");
  qel::paths::make_dirs(b.work + "/sling-home/bin/duckdb/v1");
  { std::ofstream(b.work + "/sling-home/bin/duckdb/v1/duckdb") << "#!/bin/sh\nexit 0\n"; }
  ::chmod((b.work + "/sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
  { std::ofstream(b.project + "/dbt_project.yml") << "name: bench\nprofile: bench\n"; }
  const std::string pg_host = duckdb_only ? "" : env_or("PGHOST", "");
  {
    std::ofstream prof(b.project + "/profiles.yml");
    prof << "bench:\n  target: duck\n  outputs:\n    duck:\n      type: duckdb\n      path: " << b.work
         << "/wh.duckdb\n      schema: main\n";
    if (!pg_host.empty())
      prof << "    pg:\n      type: postgres\n      host: " << pg_host << "\n      port: " << env_or("PGPORT", "5432")
           << "\n      user: " << env_or("PGUSER", "postgres") << "\n      password: " << env_or("PGPASSWORD", "")
           << "\n      dbname: " << env_or("PGDATABASE", "postgres") << "\n      schema: seed_bench\n";
  }

  const std::string big = b.project + "/seeds/big.csv";
  write_csv(big, 1000000, 7);
  {
    auto [seed, ctas] = bench::pairs(
        pairs,
        [&] {
          b.seed({"--select", "big"});
        },
        [&] { b.ctas(big); }, 1);
    bench::report("1,000,000-row CSV into DuckDB", "CTAS from read_csv", ctas, "qel seed", seed, 1.5);
  }
  {
    auto [seed, route] = bench::pairs(
        pairs,
        [&] {
          b.seed({"--select", "big"});
        },
        [&] { b.route(big); }, 1);
    bench::report("1,000,000-row CSV into DuckDB", "the route (COPY to Parquet, then load)", route, "qel seed", seed,
                  1.2);
  }
  const std::string tiny = b.project + "/seeds/tiny.csv";
  write_csv(tiny, 2, 3);
  {
    auto [seed, ctas] = bench::pairs(
        pairs,
        [&] {
          b.seed({"--select", "tiny"});
        },
        [&] { b.ctas(tiny); }, 1);
    bench::report("2-row CSV into DuckDB", "CTAS from read_csv", ctas, "qel seed", seed, 2.2);
  }
  {
    auto [seed, route] = bench::pairs(
        pairs,
        [&] {
          b.seed({"--select", "tiny"});
        },
        [&] { b.route(tiny); }, 1);
    bench::report("2-row CSV into DuckDB", "the route (COPY to Parquet, then load)", route, "qel seed", seed, 1.3);
  }

  if (!pg_host.empty()) {
    std::string psql = qel::process::which("psql");
    if (psql.empty()) psql = "/usr/bin/psql";
    const std::vector<std::string> psql_copy = {
        psql,
        "-X",
        "-q",
        "-v",
        "ON_ERROR_STOP=1",
        "-c",
        "TRUNCATE seed_bench.plain_copy",
        "-c",
        "\\copy seed_bench.plain_copy FROM '" + big + "' WITH (FORMAT csv, HEADER true)"};
    b.seed({"--target", "pg", "--select", "big"});
    bench::run_quiet({psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c",
                      "DROP TABLE IF EXISTS seed_bench.plain_copy; CREATE TABLE seed_bench.plain_copy (id bigint, "
                      "amount double precision, day date, label text, code text, note text)"});
    auto [seed, copy] = bench::pairs(
        pairs,
        [&] {
          b.seed({"--target", "pg", "--select", "big"});
        },
        [&] { bench::run_quiet(psql_copy); }, 1);
    bench::report("1,000,000-row CSV into PostgreSQL", "psql \\copy", copy, "qel seed", seed, 1.5);
  } else {
    std::printf("PostgreSQL lines skipped: PGHOST is not set (run under scripts/with-postgres)\n");
  }
  ::unlink(big.c_str());
  ::unlink(tiny.c_str());

  if (!pg_host.empty()) {
    std::vector<std::string> names;
    for (int k = 0; k < 8; ++k) {
      names.push_back("s" + std::to_string(k));
      write_csv(b.project + "/seeds/s" + std::to_string(k) + ".csv", 200000, k);
    }
    auto with = [&](const char* threads) {
      std::vector<std::string> a = {"--target", "pg", "--threads", threads, "--select"};
      a.insert(a.end(), names.begin(), names.end());
      return a;
    };
    auto [four, one] = bench::pairs(
        pairs, [&] { b.seed(with("4")); }, [&] { b.seed(with("1")); }, 1);
    bench::report("8 seeds x 200,000 rows into PostgreSQL", "--threads 1", one, "--threads 4", four, 0.5);
    for (const auto& n : names) ::unlink((b.project + "/seeds/" + n + ".csv").c_str());
  }

  if (duckdb_only) return 0;
  const std::string huge = b.project + "/seeds/huge.csv";
  write_csv(huge, 10000000, 11);
  {
    auto [seed, ctas] = bench::measured_pairs(
        pairs,
        [&] {
          return b.seed({"--select", "huge"}).peak_mib;
        },
        [&] { return b.ctas(huge).peak_mib; });
    bench::report("10,000,000-row CSV into DuckDB, peak resident memory", "CTAS from read_csv", ctas, "qel seed", seed,
                  1.2, "MiB");
  }

  return 0;
}
