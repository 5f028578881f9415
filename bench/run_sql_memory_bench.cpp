// The assistant's run_sql on queries whose answers would take gigabytes: the peak memory growth of
// the tool's side (the dispatcher, the live query and the masks in the tool's process, plus the
// query's own process, qel-sqlbox: the two peaks added) against a plain program on the same DuckDB
// that runs the query and keeps only the first bytes of each value, whose growth is DuckDB's own
// chunk. Each side's growth is its peak with the query less its peak with SELECT 1.
//   1. 100 MB of values, which the query's process holds: the tool's growth is about the chunk's
//      (goal: <= 1.5 times the plain program's).
//   2. 2 GB of values in one chunk, past the query's memory limit: the tool ends in one line and
//      grows by less than 1 GiB, where the plain program takes the whole chunk (goal: <= 0.5).
//   3. Four questions at once, each a join of range(3e7) with itself, against one such question:
//      the tool's process and all its children together (their resident memory summed, sampled
//      while the questions run) grow by about what one question takes, since the query processes
//      share one memory budget (goal: <= 1.5), and by less than 1 GiB.
// Run by hand: build/bench/run_sql_memory_bench [pairs]  (default 5).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pairs.hpp"

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat.hpp"
#include "qel/utils/project.hpp"

using qel::Value;

namespace {

const char* const LARGE = "select repeat('x', 5000000) as s from range(20)";
const char* const HUGE = "select repeat('x', 100000000) as s from range(20)";
const char* const SMALL = "select 1 as s";
const char* const JOIN = "select count(*) as n from range(30000000) a join range(30000000) b using (range)";

// This process's peak resident memory plus that of the largest child it waited for, in MiB.
double peak_with_children_mib() {
  double own = 0;
  for (const std::string& line : qel::text::splitlines(qel::files::read_text("/proc/self/status")))
    if (line.starts_with("VmHWM:")) own = std::atof(line.c_str() + 6) / 1024.0;
  struct rusage children {};
  getrusage(RUSAGE_CHILDREN, &children);
  return own + static_cast<double>(children.ru_maxrss) / 1024.0;
}

// The tool's side, in a process of its own: one run_sql call through the dispatcher; its peak with
// its children's goes to `peak_file`. A query stopped at the memory limit counts as answered.
int tool_side(const std::string& root, const std::string& sql, const std::string& peak_file) {
  // The chat module registers the live query with the tools as it loads: it must be linked.
  [[maybe_unused]] volatile auto keep = &qel::portal::chat::run_chat_sql;
  qel::utils::project::ProjectIndex index(root, root);
  const Value result = qel::portal::parlex::execute_tool(index, root, "run_sql", Value{{"sql", sql}});
  const std::string summary = result.at("summary").get<std::string>();
  std::fprintf(stderr, "%s\n", summary.c_str());
  qel::files::write_atomic(peak_file, std::to_string(peak_with_children_mib()));
  return result.at("ok") == true || summary.starts_with("run_sql stopped the query: it needs more memory") ? 0 : 1;
}

// The resident memory of process `pid` in MiB (0 once it is gone).
double rss_mib(const std::string& pid) {
  const auto status = qel::files::try_read_text("/proc/" + pid + "/status");
  if (!status) return 0;
  for (const std::string& line : qel::text::splitlines(*status))
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// The resident memory of this process and of all its descendants now, summed, in MiB.
double tree_rss_mib() {
  double sum = 0;
  std::vector<std::string> todo = {std::to_string(getpid())};
  while (!todo.empty()) {
    const std::string pid = todo.back();
    todo.pop_back();
    sum += rss_mib(pid);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
      const auto children = qel::files::try_read_text(task.path().string() + "/children");
      if (!children) continue;
      for (const std::string& child : qel::text::split(qel::text::strip(*children), " "))
        if (!child.empty()) todo.push_back(child);
    }
  }
  return sum;
}

// The tool's side with `n` questions at once, each one run_sql call through the dispatcher on a
// thread of its own: the growth of this process and its children together (their summed resident
// memory, sampled every few milliseconds while the questions run, less what it was before) goes
// to `peak_file`. A query stopped at its memory or its time counts as answered.
int questions_side(const std::string& root, const std::string& sql, int n, const std::string& peak_file) {
  [[maybe_unused]] volatile auto keep = &qel::portal::chat::run_chat_sql;
  const double before = tree_rss_mib();
  std::atomic<bool> done{false};
  double peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, tree_rss_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> asking;
  for (int i = 0; i < n; ++i)
    asking.emplace_back([&] {
      qel::utils::project::ProjectIndex index(root, root);
      const Value result = qel::portal::parlex::execute_tool(index, root, "run_sql", Value{{"sql", sql}});
      const std::string summary = result.at("summary").get<std::string>();
      std::fprintf(stderr, "%s\n", summary.c_str());
      if (result.at("ok") != true && !summary.starts_with("run_sql stopped the query")) ++failed;
    });
  for (std::thread& t : asking) t.join();
  done = true;
  sampler.join();
  qel::files::write_atomic(peak_file, std::to_string(peak - before));
  return failed == 0 ? 0 : 1;
}

std::string self_path() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--tool") return tool_side(argv[2], argv[3], argv[4]);
  if (argc == 6 && std::string(argv[1]) == "--questions")
    return questions_side(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  const int pairs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  const qel::files::ScratchDir scratch("/tmp", "run-sql-memory-bench-");
  const std::string& root = scratch.path();
  const std::string db = root + "/w.duckdb";
  const std::string peak_file = root + "/peak";
  qel::files::write_atomic(root + "/dbt_project.yml", "name: p\nprofile: p\n");
  qel::files::write_atomic(root + "/profiles.yml",
                           "p:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + db + "}\n");
  bench::run_quiet({RUN_SQL_ANCHOR, "create", db});
  const std::string self = self_path();

  const auto plain_peak = [&](const char* sql) {
    return bench::run_quiet({RUN_SQL_ANCHOR, "query", db, sql}).peak_mib;
  };
  const auto tool_peak = [&](const char* sql) {
    bench::run_quiet({self, "--tool", root, sql, peak_file});
    return std::atof(qel::files::read_text(peak_file).c_str());
  };
  for (const char* query : {LARGE, HUGE}) {
    const auto plain = [&] { return plain_peak(query) - plain_peak(SMALL); };
    const auto tool = [&] { return tool_peak(query) - tool_peak(SMALL); };
    const auto [base, subject] = bench::measured_pairs(pairs, plain, tool);
    bench::report(std::string("peak memory growth of ") + query + " on a DuckDB target", "plain DuckDB program", base,
                  "run_sql (tool and query processes)", subject, query == LARGE ? 1.5 : 0.5, "MiB");
    if (query == HUGE)
      std::printf("  run_sql's growth %s 1 GiB (max %.0f MiB)\n", subject.max() < 1024 ? "stays under" : "PASSES",
                  subject.max());
  }
  const auto questions = [&](int n) {
    bench::run_quiet({self, "--questions", root, JOIN, std::to_string(n), peak_file});
    return std::atof(qel::files::read_text(peak_file).c_str());
  };
  const auto [one, four] = bench::measured_pairs(
      pairs, [&] { return questions(1); }, [&] { return questions(4); });
  bench::report("growth of the tool and all its children while questions run, each a join of range(3e7)",
                "one question", one, "four questions at once", four, 1.5, "MiB");
  std::printf("  four questions' growth %s 1 GiB (max %.0f MiB)\n", four.max() < 1024 ? "stays under" : "PASSES",
              four.max());
  return 0;
}
