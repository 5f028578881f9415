// Seed loading, run by hand (not a test):
//   scripts/with-postgres build/bench/seed_bench
// 1. Eight CSV seeds of 200,000 rows into PostgreSQL with `qel seed --threads 4` against
//    `--threads 1`, in one run; the ratio of the two wall times is printed (aim: at most 0.5).
//    Skipped without PGHOST.
// 2. One CSV of 1,000,000 rows (integers, decimals, dates, text) into a DuckDB file with the whole
//    `qel seed` process against DuckDB's own CREATE TABLE ... AS SELECT * FROM read_csv(...) of the
//    same file; the ratio is printed (aim: at most 1.5).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_csv(const std::string& path, long rows, int seed) {
  std::ofstream out(path);
  out << "id,amount,day,label\n";
  for (long i = 0; i < rows; ++i) {
    out << i << "," << (i * 7 + seed) % 100000 << "." << (i % 100 < 10 ? "0" : "") << i % 100 << ",2024-"
        << (i % 12 < 9 ? "0" : "") << (i % 12 + 1) << "-" << (i % 28 < 9 ? "0" : "") << (i % 28 + 1) << ",label_"
        << (i * 31 + seed) % 5000 << "\n";
  }
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double run_seed(const std::string& project, const std::string& work, const std::vector<std::string>& extra) {
  qel::process::Options opts;
  opts.argv = {QEL_BINARY, "seed", "--project-dir", project, "--profiles-dir", project};
  opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
  opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN}, {"SLING_HOME_DIR", work + "/sling-home"}};
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = qel::process::run(opts);
  const double s = seconds_since(t0);
  if (r.code != 0) {
    std::cerr << "qel seed failed (" << r.code << "):\n" << r.out << r.err;
    std::exit(1);
  }
  return s;
}

}  // namespace

int main() {
  char templ[] = "/tmp/qel-seed-bench-XXXXXX";
  const std::string work = ::mkdtemp(templ);
  const std::string project = work + "/proj";
  qel::paths::make_dirs(project + "/seeds");
  qel::paths::make_dirs(work + "/sling-home/bin/duckdb/v1");
  { std::ofstream(work + "/sling-home/bin/duckdb/v1/duckdb") << "#!/bin/sh\nexit 0\n"; }
  ::chmod((work + "/sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
  { std::ofstream(project + "/dbt_project.yml") << "name: bench\nprofile: bench\n"; }
  const std::string pg_host = env_or("PGHOST", "");
  {
    std::ofstream prof(project + "/profiles.yml");
    prof << "bench:\n  target: duck\n  outputs:\n    duck:\n      type: duckdb\n      path: " << work
         << "/wh.duckdb\n      schema: main\n";
    if (!pg_host.empty())
      prof << "    pg:\n      type: postgres\n      host: " << pg_host << "\n      port: " << env_or("PGPORT", "5432")
           << "\n      user: " << env_or("PGUSER", "postgres") << "\n      password: " << env_or("PGPASSWORD", "")
           << "\n      dbname: " << env_or("PGDATABASE", "postgres") << "\n      schema: seed_bench\n";
  }

  if (!pg_host.empty()) {
    std::vector<std::string> names;
    for (int k = 0; k < 8; ++k) {
      names.push_back("s" + std::to_string(k));
      write_csv(project + "/seeds/s" + std::to_string(k) + ".csv", 200000, k);
    }
    std::vector<std::string> sel = {"--target", "pg", "--select"};
    sel.insert(sel.end(), names.begin(), names.end());
    auto with = [&](const char* threads) {
      auto a = sel;
      a.push_back("--threads");
      a.push_back(threads);
      return a;
    };
    run_seed(project, work, with("4"));  // warm: the schema exists, the tool's caches are warm
    const double one = run_seed(project, work, with("1"));
    const double four = run_seed(project, work, with("4"));
    std::printf("8 seeds x 200,000 rows into PostgreSQL: --threads 1 %.2fs, --threads 4 %.2fs, ratio %.2f (aim <= 0.5)\n",
                one, four, four / one);
    for (const auto& n : names) ::unlink((project + "/seeds/" + n + ".csv").c_str());
  } else {
    std::printf("PostgreSQL part skipped: PGHOST is not set (run under scripts/with-postgres)\n");
  }

  const std::string big = project + "/seeds/big.csv";
  write_csv(big, 1000000, 7);
  const double qel_s = run_seed(project, work, {"--select", "big"});
  double duck_s = 0;
  {
    qel::duck::Connection con(qel::duck::Database::open(work + "/plain.duckdb"));
    const auto t0 = std::chrono::steady_clock::now();
    con.query("CREATE TABLE big AS SELECT * FROM read_csv(" + qel::duck::quote_literal(big) + ")");
    duck_s = seconds_since(t0);
  }
  std::printf("1,000,000-row CSV into DuckDB: qel seed %.2fs, DuckDB CREATE TABLE AS read_csv %.2fs, ratio %.2f (aim <= 1.5)\n",
              qel_s, duck_s, qel_s / duck_s);
  qel::process::run(qel::process::Options{{"rm", "-rf", work}});
  return 0;
}
