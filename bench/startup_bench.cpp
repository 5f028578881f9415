// Start-up of the `qel` executable, run by hand (not a test):
//   build/bench/startup_bench [pairs]
// Each of `qel --version`, `qel --help` and a verb passed to dbt (`qel parse`, with QEL_DBT naming
// a stub that exits at once: the anchor itself) is timed as a whole process against the anchor, a
// static program that prints one line; the ratio of medians is printed (aim: at most 3 each). Then
// `ldd` of `qel`: libduckdb must not be among the libraries it loads at start.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pairs.hpp"
#include "qel/core/process.hpp"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  const std::string qel = QEL_BINARY;
  const std::string anchor = STARTUP_ANCHOR;
  auto run_anchor = [&] { bench::run_quiet({anchor}); };
  struct Case {
    std::string label;
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"qel --version", {qel, "--version"}, {}},
      {"qel --help", {qel, "--help"}, {}},
      {"qel parse (dbt: a stub that exits at once)", {qel, "parse"}, {"QEL_DBT=" + anchor}},
  };
  int over = 0;
  for (const auto& c : cases) {
    auto [base, subject] = bench::pairs(
        n, run_anchor, [&] { bench::run_quiet(c.argv, c.env); }, 5);
    if (bench::report(c.label, "static one-line program", base, c.label, subject, 3.0) > 3.0) ++over;
  }
  qel::process::Options opts;
  opts.argv = {"ldd", qel};
  const auto r = qel::process::run(opts);
  const bool duck = r.out.find("libduckdb") != std::string::npos;
  int libs = 0;
  for (char ch : r.out) libs += ch == '\n';
  std::printf("ldd qel: %d libraries, libduckdb %s\n", libs, duck ? "LISTED" : "not listed (ok)");
  return over || duck || r.code != 0 ? 1 : 0;
}
