// The assistant's project search against `grep -rni` on the same tree: 800 files of 5,001 lines,
// a pattern found nowhere, so both read every line that the search may read.
// Run by hand: build/bench/parlex_grep_bench [pairs]  (default 7; aim: ratio at most 3).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pairs.hpp"

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/scratch.hpp"
#include "qel/portal/parlex.hpp"

namespace {

// 800 SQL-like files of 5,001 lines under a few folders, as a large dbt project holds.
void make_tree(const std::string& root) {
  std::string body;
  for (int line = 1; line <= 5001; ++line)
    body += "  select o.order_id, c.customer_name, sum(o.amount) as total -- line " + std::to_string(line) + "\n";
  for (int i = 0; i < 800; ++i) {
    const std::string folder = root + "/models/area_" + std::to_string(i % 16);
    qel::paths::make_dirs(folder);
    qel::files::write_atomic(folder + "/model_" + std::to_string(i) + ".sql", body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 7);
  const qel::files::ScratchDir scratch("/tmp", "parlex-grep-bench-");
  const std::string& root = scratch.path();
  make_tree(root);
  const std::string pattern = "zebra_quokka";

  std::size_t ours_found = 1, grep_code = 0;
  const auto ours = [&] { ours_found = qel::portal::parlex::grep_project(root, pattern).at("matches").size(); };
  // The whole anchor: grep's process started, run and reaped each time.
  const auto theirs = [&] {
    qel::process::Options opts;
    opts.argv = {"grep", "-rni", pattern, root};
    opts.out = qel::process::Output::Null;
    grep_code = static_cast<std::size_t>(qel::process::run(opts).code);
  };
  // One warm-up of each side (the page cache too), then alternating pairs.
  const auto [a, b] = bench::pairs(pairs, ours, theirs, 1);
  bench::report("grep_project over 800 files x 5001 lines", "grep -rni", b, "grep_project", a, 3);
  // grep exits 1 when nothing matched, as intended here.
  return ours_found == 0 && grep_code == 1 ? 0 : 1;
}
