// Seed loading, run by hand (not a test), whole processes on both sides, paired:
//   scripts/with-postgres build/bench/seed_bench [pairs] [--duckdb-only] [--only PART...]
// (--duckdb-only: no PostgreSQL parts; --only: the parts named, of 1m, typed, text, tiny, 10m,
// eight, pg; the environment's QEL_BENCH_BINARY, when set, is the qel program measured, say an
// earlier build)
// The anchors are DuckDB's own statements in a plain C program on the project's libduckdb
// (build/bench/seed_anchor), a process of its own that loads nothing of qel. A seed's columns are
// typed from every row; the route stands for that twice: its copy typed from the sniffer's sample
// of the first rows (DuckDB's default, which may round a later value: the sampled route), and its
// copy typed from every row (`sample_size = -1`: the every-row route).
// 1m.   A 1,000,000-row, 6-column CSV into a DuckDB file: `qel seed` against one process that
//       runs CREATE OR REPLACE TABLE ... AS SELECT * FROM read_csv(...) and checkpoints (aim: at
//       most 1.5); against the route, the two processes that the seed's route stands for: one
//       that COPYs the CSV to a Parquet file, then one that loads that Parquet file into the DuckDB
//       file, typed from every row (aim: at most 1.15) and from the sample (aim: at most 1.35).
// typed, text. A 1,000,000-row CSV of seven typed columns (integers, decimals, a date, a timestamp)
//       and one of six text columns against the every-row route (aim: at most 1.15), with peak
//       memory against the route's larger process (aim: at most 1.0).
// tiny. A 2-row seed the same way: against the one process, no aim (qel's own share is the
//       design's floor; compare a run of an earlier build through QEL_BENCH_BINARY); against the
//       route, at most 1.4, which the run's records (the ledger, the store, the check that the
//       table stands) must keep to.
// 10m.  A 10,000,000-row CSV against the every-row route (aim: at most 1.1), and its peak resident
//       memory against the larger of the route's two processes' peaks (aim: at most 1.0); against
//       the sampled route (aim: at most 1.35); then against the sampled route whose load is a
//       truncate load, as a seed's is once its table is there (the table emptied and filled in
//       one transaction: DuckDB's own cost of keeping the table; aim: at most 1.35).
// eight. Eight 200,000-row seeds into the DuckDB file: `--threads 4` against `--threads 1` (aim: at
//       most 0.75).
// pg.   The 1,000,000-row CSV into PostgreSQL: `qel seed` against `psql` running TRUNCATE and
//       `\copy` of the file (aim: at most 1.5); eight 200,000-row seeds there, `--threads 4`
//       against `--threads 1` (aim: at most 0.5). Skipped without PGHOST.
// Each part prints both sides' medians with min and max, the ratio of the medians and the least
// and greatest ratio of one pair, after one warm-up run of each side; pairs alternate which side
// runs first (default 7).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/scratch.hpp"

namespace {

// id, qty, price, rate, day, at, label: more typed columns (integers, decimals, dates, timestamps),
// each value checked as it is copied; or six text columns, where nothing is typed.
void write_typed_csv(const std::string& path, long rows) {
  std::ofstream out(path);
  out << "id,qty,price,rate,day,at,label\n";
  char line[200];
  for (long i = 0; i < rows; ++i) {
    const int n = std::snprintf(line, sizeof line,
                                "%ld,%ld,%ld.%02ld,0.%04ld,2023-%02ld-%02ld,2023-%02ld-%02ld %02ld:%02ld:%02ld,l%ld\n",
                                i, i % 1000, i % 9973, i % 100, i % 10000, i % 12 + 1, i % 28 + 1, i % 12 + 1,
                                i % 28 + 1, i % 24, i % 60, (i * 7) % 60, i % 101);
    out.write(line, n);
  }
}

void write_text_csv(const std::string& path, long rows) {
  std::ofstream out(path);
  out << "a,b,c,d,e,f\n";
  char line[160];
  for (long i = 0; i < rows; ++i) {
    const int n = std::snprintf(line, sizeof line, "w%ld,label_%ld,C%ld,n%ld,x%ld,y%ld\n", i % 1000, i % 5000, i % 977,
                                i % 13, i % 31, i % 7);
    out.write(line, n);
  }
}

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

struct Bench {
  std::string qel, work, project;

  bench::Usage seed(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {qel, "seed", "--project-dir", project, "--profiles-dir", project};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return bench::run_quiet(
        argv, {std::string("QEL_SLING_BINARY=") + QEL_SLING_STANDIN, "SLING_HOME_DIR=" + work + "/sling-home"});
  }
  // DuckDB itself: one plain process that loads the CSV into a DuckDB file.
  bench::Usage ctas(const std::string& csv) const {
    return bench::run_quiet({SEED_ANCHOR, "ctas", csv, work + "/plain.duckdb"});
  }
  // The route: two whole plain processes, one after the other; their wall times add up, and the
  // peak is the larger process's. `copy_mode` "copyall" types the copy from every row.
  bench::Usage route(const std::string& csv, const char* load_mode = "load", const char* copy_mode = "copy") const {
    const std::string parquet = work + "/route.parquet";
    const bench::Usage copy = bench::run_quiet({SEED_ANCHOR, copy_mode, csv, parquet});
    const bench::Usage load =
        bench::run_quiet({SEED_ANCHOR, load_mode, parquet, work + "/route_" + load_mode + ".duckdb"});
    return {copy.ms + load.ms, std::max(copy.peak_mib, load.peak_mib)};
  }
};

}  // namespace

int main(int argc, char** argv) {
  int pairs = 7;
  bool duckdb_only = false;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--duckdb-only") {
      duckdb_only = true;
    } else if (a == "--only") {
      for (; i + 1 < argc && argv[i + 1][0] != '-'; ++i) only.insert(argv[i + 1]);
    } else {
      pairs = std::max(5, std::atoi(a.c_str()));
    }
  }
  const auto part = [&](const char* name) { return only.empty() || only.count(name) > 0; };

  const qel::files::ScratchDir scratch("/tmp", "qel-seed-bench-");
  Bench b;
  b.qel = env_or("QEL_BENCH_BINARY", QEL_BINARY);
  b.work = scratch.path();
  b.project = b.work + "/proj";
  qel::paths::make_dirs(b.project + "/seeds");
  qel::paths::make_dirs(b.work + "/sling-home/bin/duckdb/v1");
  { std::ofstream(b.work + "/sling-home/bin/duckdb/v1/duckdb") << "#!/bin/sh\nexit 0\n"; }
  ::chmod((b.work + "/sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
  { std::ofstream(b.project + "/dbt_project.yml") << "name: bench\nprofile: bench\n"; }
  const std::string pg_host = duckdb_only || !part("pg") ? "" : env_or("PGHOST", "");
  {
    std::ofstream prof(b.project + "/profiles.yml");
    prof << "bench:\n  target: duck\n  outputs:\n    duck:\n      type: duckdb\n      path: " << b.work
         << "/wh.duckdb\n      schema: main\n";
    if (!pg_host.empty())
      prof << "    pg:\n      type: postgres\n      host: " << pg_host << "\n      port: " << env_or("PGPORT", "5432")
           << "\n      user: " << env_or("PGUSER", "postgres") << "\n      password: " << env_or("PGPASSWORD", "")
           << "\n      dbname: " << env_or("PGDATABASE", "postgres") << "\n      schema: seed_bench\n";
  }
  std::printf("qel measured: %s\n", b.qel.c_str());

  // A whole seed run against an anchor: wall times, and the peaks from the same runs.
  const auto against = [&](const std::string& label, const std::string& base_name,
                           const std::function<bench::Usage()>& base, const std::vector<std::string>& seed_args,
                           double goal, double memory_goal = -1) {
    auto [seed, anchor] = bench::usage_pairs(
        pairs, [&] { return b.seed(seed_args); }, base);
    bench::report(label, base_name, anchor.ms, "qel seed", seed.ms, goal);
    if (memory_goal >= 0)
      bench::report(label + ", peak resident memory", base_name, anchor.mib, "qel seed", seed.mib, memory_goal, "MiB");
  };

  const std::string big = b.project + "/seeds/big.csv";
  if (part("1m") || !pg_host.empty()) write_csv(big, 1000000, 7);
  if (part("1m")) {
    against(
        "1,000,000-row CSV into DuckDB", "CTAS from read_csv", [&] { return b.ctas(big); }, {"--select", "big"}, 1.5);
    against(
        "1,000,000-row CSV into DuckDB", "the every-row route", [&] { return b.route(big, "load", "copyall"); },
        {"--select", "big"}, 1.15);
    against(
        "1,000,000-row CSV into DuckDB", "the sampled route", [&] { return b.route(big); }, {"--select", "big"}, 1.35);
  }
  // More typed columns, and none: the check of every value, and the look at the file's bytes for
  // values the masks hide (which runs beside the conversion), against the same route.
  for (const char* which : {"typed", "text"}) {
    if (!part(which)) continue;
    const std::string csv = b.project + "/seeds/" + which + ".csv";
    if (std::string(which) == "typed")
      write_typed_csv(csv, 1000000);
    else
      write_text_csv(csv, 1000000);
    against(
        std::string("1,000,000-row CSV of ") + (std::string(which) == "typed" ? "seven typed" : "six text") +
            " columns into DuckDB",
        "the every-row route", [&] { return b.route(csv, "load", "copyall"); }, {"--select", which}, 1.15, 1.0);
    ::unlink(csv.c_str());
  }
  if (part("tiny")) {
    const std::string tiny = b.project + "/seeds/tiny.csv";
    write_csv(tiny, 2, 3);
    against(
        "2-row CSV into DuckDB", "CTAS from read_csv", [&] { return b.ctas(tiny); }, {"--select", "tiny"}, 0);
    against(
        "2-row CSV into DuckDB", "the route (COPY to Parquet, then load)", [&] { return b.route(tiny); },
        {"--select", "tiny"}, 1.4);
    ::unlink(tiny.c_str());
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
    against(
        "1,000,000-row CSV into PostgreSQL", "psql \\copy", [&] { return bench::run_quiet(psql_copy); },
        {"--target", "pg", "--select", "big"}, 1.5);
  } else if (part("pg")) {
    std::printf("PostgreSQL lines skipped: PGHOST is not set (run under scripts/with-postgres)\n");
  }
  ::unlink(big.c_str());

  // Eight seeds on one target: --threads 4 against --threads 1.
  const auto eight = [&](const std::string& label, const std::vector<std::string>& target, double goal) {
    std::vector<std::string> names;
    for (int k = 0; k < 8; ++k) {
      names.push_back("s" + std::to_string(k));
      write_csv(b.project + "/seeds/s" + std::to_string(k) + ".csv", 200000, k);
    }
    auto with = [&](const char* threads) {
      std::vector<std::string> a = target;
      a.insert(a.end(), {"--threads", threads, "--select"});
      a.insert(a.end(), names.begin(), names.end());
      return a;
    };
    auto [four, one] = bench::pairs(
        pairs, [&] { b.seed(with("4")); }, [&] { b.seed(with("1")); }, 1);
    bench::report(label, "--threads 1", one, "--threads 4", four, goal);
    for (const auto& n : names) ::unlink((b.project + "/seeds/" + n + ".csv").c_str());
  };
  if (part("eight")) eight("8 seeds x 200,000 rows into DuckDB", {}, 0.75);
  if (!pg_host.empty()) eight("8 seeds x 200,000 rows into PostgreSQL", {"--target", "pg"}, 0.5);

  if (part("10m")) {
    const std::string huge = b.project + "/seeds/huge.csv";
    write_csv(huge, 10000000, 11);
    against(
        "10,000,000-row CSV into DuckDB", "the every-row route", [&] { return b.route(huge, "load", "copyall"); },
        {"--select", "huge"}, 1.1, 1.0);
    against(
        "10,000,000-row CSV into DuckDB", "the sampled route", [&] { return b.route(huge); }, {"--select", "huge"},
        1.35, 1.0);
    against(
        "10,000,000-row CSV into DuckDB", "the sampled route with a truncate load",
        [&] { return b.route(huge, "reload"); }, {"--select", "huge"}, 1.35);
    ::unlink(huge.c_str());
  }
  return 0;
}
