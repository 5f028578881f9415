// The assistant's run_sql on a query whose answer would take gigabytes: the peak memory growth of
// the tool's process (the dispatcher, the live query, the masks) against a plain program on the
// same DuckDB that runs the query and keeps only the first bytes of each value, whose growth is
// DuckDB's own chunk. Each side's growth is its peak with the query less its peak with SELECT 1.
// Run by hand: build/bench/run_sql_memory_bench [pairs]  (default 5; goal: <= 1.5).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pairs.hpp"

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/scratch.hpp"
#include "qel/portal/chat.hpp"
#include "qel/utils/project.hpp"

using qel::Value;

namespace {

const char* const QUERY = "select repeat('x', 50000000) as s from range(20)";
const char* const SMALL = "select 1 as s";

// The tool's side, in a process of its own: one run_sql call through the dispatcher.
int tool_side(const std::string& root, const std::string& sql) {
  // The chat module registers the live query with the tools as it loads: it must be linked.
  [[maybe_unused]] volatile auto keep = &qel::portal::chat::run_chat_sql;
  qel::utils::project::ProjectIndex index(root, root);
  const Value result = qel::portal::parlex::execute_tool(index, root, "run_sql", Value{{"sql", sql}});
  std::fprintf(stderr, "%s\n", result.at("summary").get<std::string>().c_str());
  return result.at("ok") == true ? 0 : 1;
}

std::string self_path() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--tool") return tool_side(argv[2], argv[3]);
  const int pairs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  const qel::files::ScratchDir scratch("/tmp", "run-sql-memory-bench-");
  const std::string& root = scratch.path();
  const std::string db = root + "/w.duckdb";
  qel::files::write_atomic(root + "/dbt_project.yml", "name: p\nprofile: p\n");
  qel::files::write_atomic(root + "/profiles.yml",
                           "p:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + db + "}\n");
  bench::run_quiet({RUN_SQL_ANCHOR, "create", db});
  const std::string self = self_path();

  const auto growth = [](const std::vector<std::string>& big, const std::vector<std::string>& small) {
    return bench::run_quiet(big).peak_mib - bench::run_quiet(small).peak_mib;
  };
  const auto plain = [&] { return growth({RUN_SQL_ANCHOR, "query", db, QUERY}, {RUN_SQL_ANCHOR, "query", db, SMALL}); };
  const auto tool = [&] { return growth({self, "--tool", root, QUERY}, {self, "--tool", root, SMALL}); };
  const auto [base, subject] = bench::measured_pairs(pairs, plain, tool);
  bench::report(std::string("peak memory growth of ") + QUERY + " on a DuckDB target", "plain DuckDB program", base,
                "run_sql (the tool's process)", subject, 1.5, "MiB");
  return 0;
}
