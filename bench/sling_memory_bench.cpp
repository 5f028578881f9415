// Peak resident memory of the local transfer tool on large streams, run by hand:
//
//   scripts/with-postgres build/bench/sling_memory_bench [rows] [exec-rows] [pairs]
//
// 1. A DuckDB table of `rows` rows (default 20,000,000) to a Parquet file, paired against a
//    process that opens the same DuckDB file and runs its own COPY ... TO of the table: the peak
//    of each side (medians over the pairs after a warm-up), their ratio, and the aim of at most
//    512 MiB for the tool. Runs without PostgreSQL too.
// Beside a PostgreSQL server (PGHOST set), one run each:
// 2. `rows` rows from a PostgreSQL table to a Parquet file;
// 3. that Parquet file back into a PostgreSQL table;
// 4. `conns exec -l 5` over a DuckDB table of `exec-rows` rows (default 5,000,000), and over the
//    PostgreSQL table.
// Each run's peak resident memory (getrusage of the child) and wall time are printed.
// Aims: under 512 MiB for 1 to 3; under 100 MiB and under a second for 4.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;
  double seconds = 0;
  double peak_mib = 0;
};

// Runs the tool with `env` added, its output thrown away except standard error, which goes to
// `log`; answers its exit status, wall time and peak resident memory.
Run run_tool(const std::string& sling, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& log) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(devnull, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(sling.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(sling.c_str(), argv.data());
    _exit(127);
  }
  Run r;
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool report(const char* what, const Run& r, double aim_mib, double aim_seconds, const std::string& log) {
  bool ok = r.status == 0 && r.peak_mib < aim_mib && (aim_seconds <= 0 || r.seconds < aim_seconds);
  std::printf("%-48s %8.1f s %9.1f MiB peak   aim < %.0f MiB%s   %s\n", what, r.seconds, r.peak_mib, aim_mib,
              aim_seconds > 0 ? (" and < " + std::to_string(static_cast<int>(aim_seconds)) + " s").c_str() : "",
              r.status != 0 ? "FAILED" : ok ? "met" : "missed");
  if (r.status != 0) std::printf("  exit %d; see %s\n", r.status, log.c_str());
  std::fflush(stdout);
  return ok;
}

}  // namespace

// The baseline of part 1: DuckDB's own export of the table, in a process of its own.
int duck_export_main(const std::string& db_path, const std::string& parquet) {
  qel::duck::Connection con(qel::duck::Database::open(db_path, {{"access_mode", "READ_ONLY"}}));
  con.query("COPY (SELECT * FROM big) TO " + qel::duck::quote_literal(parquet) + " (FORMAT PARQUET)");
  return 0;
}

// Part 1; answers whether the aim was met.
bool duckdb_to_parquet(const std::string& self, const std::string& sling, const fs::path& dir, long long rows,
                       int pairs) {
  const std::string db_path = (dir / "export.duckdb").string();
  std::printf("preparing %lld rows in DuckDB...\n", rows);
  std::fflush(stdout);
  {
    qel::duck::Connection con(qel::duck::Database::open(db_path));
    con.query("CREATE OR REPLACE TABLE big AS SELECT range AS id, 'customer ' || (range % 5000) AS name, "
              "CAST(range * 0.37 AS DECIMAL(18,3)) AS amount, TIMESTAMP '2024-01-01' + to_seconds(range) AS "
              "updated_at, range % 3 = 0 AS flag FROM range(" + std::to_string(rows) + ")");
  }
  const std::string parquet = (dir / "export.parquet").string();
  auto [tool, duck] = bench::measured_pairs(
      pairs,
      [&] {
        return bench::run_quiet({sling, "run", "--src-conn", "QEL_DUCK", "--src-stream", "main.big", "--tgt-object",
                                 "file://" + parquet},
                                {"QEL_DUCK=duckdb:///" + db_path, "SLING_HOME_DIR=" + (dir / "home").string()})
            .peak_mib;
      },
      [&] { return bench::run_quiet({self, "--duck-export", db_path, parquet}).peak_mib; });
  bench::report("DuckDB to Parquet, " + qel::text::thousands(rows) + " rows, peak resident memory", "DuckDB's own COPY",
                duck, "transfer tool", tool, 1e9, "MiB");
  const bool met = tool.median() < 512;
  std::printf("  transfer tool median peak %.1f MiB: aim < 512 MiB %s\n", tool.median(), met ? "met" : "missed");
  std::fflush(stdout);
  return met;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--duck-export") return duck_export_main(argv[2], argv[3]);
  std::string sling = QEL_SLING_STANDIN;
  long long rows = argc > 1 ? std::atoll(argv[1]) : 20000000;
  long long exec_rows = argc > 2 ? std::atoll(argv[2]) : 5000000;
  const int pairs = argc > 3 ? std::max(5, std::atoi(argv[3])) : 5;
  std::string pg = "postgres://" + env_or("PGUSER", "postgres") + ":" +
                   qel::text::percent_encode(env_or("PGPASSWORD", ""), "") + "@" + env_or("PGHOST", "127.0.0.1") + ":" +
                   env_or("PGPORT", "5432") + "/" + env_or("PGDATABASE", "postgres") + "?sslmode=disable";
  std::string tmpl = (fs::temp_directory_path() / "qel-sling-memory-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  bool all = duckdb_to_parquet(fs::absolute(argv[0]).string(), sling, dir, rows, pairs);
  if (!std::getenv("PGHOST")) {
    std::printf("PostgreSQL parts skipped: PGHOST is not set (run under scripts/with-postgres)\n");
    std::error_code ec;
    if (all) fs::remove_all(dir, ec);
    return all ? 0 : 1;
  }
  std::string log = (dir / "tool.log").string();
  std::map<std::string, std::string> env = {{"QEL_SRC", pg}, {"QEL_TGT", pg}, {"QEL_EXEC", pg},
                                            {"SLING_HOME_DIR", (dir / "home").string()}};

  std::printf("preparing %lld rows in PostgreSQL and %lld in DuckDB...\n", rows, exec_rows);
  std::fflush(stdout);
  Run prep = run_tool(sling,
                      {"conns", "exec", "QEL_EXEC",
                       "DROP TABLE IF EXISTS public.qel_mem_big, public.qel_mem_back; "
                       "CREATE UNLOGGED TABLE public.qel_mem_big AS SELECT g AS id, 'customer ' || (g % 5000) AS name, "
                       "(g * 0.37)::numeric(18,3) AS amount, timestamp '2024-01-01' + g * interval '1 second' AS "
                       "updated_at, g % 3 = 0 AS flag FROM generate_series(1, " +
                           std::to_string(rows) + ") g"},
                      env, log);
  if (prep.status != 0) {
    std::fprintf(stderr, "could not create the PostgreSQL table; see %s\n", log.c_str());
    return 1;
  }
  std::string duck_file = (dir / "exec.duckdb").string();
  {
    auto db = qel::duck::Database::open(duck_file);
    qel::duck::Connection con(db);
    con.query("CREATE TABLE big AS SELECT range AS id, 'customer ' || (range % 5000) AS name, repeat('x', 100) AS pad "
              "FROM range(" + std::to_string(exec_rows) + ")");
  }

  std::string parquet = (dir / "big.parquet").string();
  Run r = run_tool(sling, {"run", "--src-conn", "QEL_SRC", "--src-stream", "public.qel_mem_big", "--tgt-object",
                           "file://" + parquet},
                   env, log);
  all &= report(("PostgreSQL to Parquet, " + qel::text::thousands(rows) + " rows").c_str(), r, 512, 0, log);

  r = run_tool(sling, {"run", "--src-stream", "file://" + parquet, "--tgt-conn", "QEL_TGT", "--tgt-object",
                       "public.qel_mem_back", "--mode", "full-refresh"},
               env, log);
  all &= report(("Parquet to PostgreSQL, " + qel::text::thousands(rows) + " rows").c_str(), r, 512, 0, log);

  std::map<std::string, std::string> duck_env = env;
  duck_env["QEL_EXEC"] = "duckdb:///" + duck_file;
  r = run_tool(sling, {"conns", "exec", "-l", "5", "QEL_EXEC", "SELECT * FROM big"}, duck_env, log);
  all &= report(("conns exec -l 5, DuckDB, " + qel::text::thousands(exec_rows) + " rows").c_str(), r, 100, 1, log);

  r = run_tool(sling, {"conns", "exec", "-l", "5", "QEL_EXEC", "SELECT * FROM public.qel_mem_big"}, env, log);
  all &= report(("conns exec -l 5, PostgreSQL, " + qel::text::thousands(rows) + " rows").c_str(), r, 100, 1, log);

  run_tool(sling, {"conns", "exec", "QEL_EXEC", "DROP TABLE IF EXISTS public.qel_mem_big, public.qel_mem_back"}, env,
           log);
  std::error_code ec;
  if (all) fs::remove_all(dir, ec);
  return all ? 0 : 1;
}
