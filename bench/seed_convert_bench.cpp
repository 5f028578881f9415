// The conversion of a seed to Parquet, run by hand (not a test): build/bench/seed_convert_bench
// _seed_as_parquet on a 1,000,000-row CSV with three VARCHAR columns (one of padded numbers)
// against one plain DuckDB COPY of the same file to Parquet; the ratio is printed (aim: at most 4,
// one probe per VARCHAR column plus the copy).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "qel/cli/seed.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"

int main() {
  char templ[] = "/tmp/qel-convert-bench-XXXXXX";
  const std::string work = ::mkdtemp(templ);
  const std::string csv = work + "/big.csv";
  {
    std::ofstream out(csv);
    out << "id,padded,code,name\n";
    for (long i = 0; i < 1000000; ++i)
      out << i << ",\" " << (i % 9973) << "." << (i % 10) << " \",C" << (i % 777) << ",name_" << (i % 4999) << "\n";
  }
  auto t0 = std::chrono::steady_clock::now();
  auto out = qel::cli::seed::_seed_as_parquet(csv, work);
  const double conv = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!out) {
    std::fprintf(stderr, "conversion failed\n");
    return 1;
  }
  t0 = std::chrono::steady_clock::now();
  {
    qel::duck::Connection con(qel::duck::Database::open(":memory:"));
    con.query("COPY (SELECT * FROM read_csv(" + qel::duck::quote_literal(csv) + ")) TO " +
              qel::duck::quote_literal(work + "/plain.parquet") + " (FORMAT PARQUET)");
  }
  const double plain = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("1,000,000-row CSV to Parquet: _seed_as_parquet %.2fs, plain COPY %.2fs, ratio %.2f (aim <= 4)\n", conv,
              plain, conv / plain);
  qel::process::run(qel::process::Options{{"rm", "-rf", work}});
  return 0;
}
