// Peak resident memory of the local transfer tool on large streams, beside a PostgreSQL server:
//
//   scripts/with-postgres build/bench/sling_memory_bench [rows] [exec-rows]
//
// 1. `rows` rows (default 20,000,000) from a PostgreSQL table to a Parquet file;
// 2. that Parquet file back into a PostgreSQL table;
// 3. `conns exec -l 5` over a DuckDB table of `exec-rows` rows (default 5,000,000), and over the
//    PostgreSQL table.
// Each run's peak resident memory (getrusage of the child) and wall time are printed.
// Aims: under 512 MiB for 1 and 2; under 100 MiB and under a second for 3.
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

int main(int argc, char** argv) {
  std::string sling = QEL_SLING_STANDIN;
  long long rows = argc > 1 ? std::atoll(argv[1]) : 20000000;
  long long exec_rows = argc > 2 ? std::atoll(argv[2]) : 5000000;
  if (!std::getenv("PGHOST")) {
    std::fprintf(stderr, "PGHOST is not set: run under scripts/with-postgres\n");
    return 2;
  }
  std::string pg = "postgres://" + env_or("PGUSER", "postgres") + ":" +
                   qel::text::percent_encode(env_or("PGPASSWORD", ""), "") + "@" + env_or("PGHOST", "127.0.0.1") + ":" +
                   env_or("PGPORT", "5432") + "/" + env_or("PGDATABASE", "postgres") + "?sslmode=disable";
  std::string tmpl = (fs::temp_directory_path() / "qel-sling-memory-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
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

  bool all = true;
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
