// The conversion of a seed to Parquet, run by hand (not a test):
//   build/bench/seed_convert_bench [pairs]
// seed_as_parquet on a 1,000,000-row CSV with three VARCHAR columns (one of padded numbers)
// against one plain DuckDB COPY of the same file to Parquet (its database opened and closed each
// time). After one warm-up of each, the two alternate for `pairs` pairs (default 5); each one's
// median with min and max, the ratio of the medians and the range of one pair's ratio are printed
// (aim: at most 4, one probe per VARCHAR column plus the copy). Then the same for a CSV whose
// columns hold ISO dates and timestamps (the reader's ISO date format, each value checked against
// its type's plain form) and one whose timestamps are written day-first (read as text).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pairs.hpp"
#include "qel/cli/seed.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/scratch.hpp"

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const qel::files::ScratchDir scratch("/tmp", "qel-convert-bench-");
  const std::string& work = scratch.path();
  const std::string csv = work + "/big.csv";
  {
    std::ofstream out(csv);
    out << "id,padded,code,name\n";
    for (long i = 0; i < 1000000; ++i)
      out << i << ",\" " << (i % 9973) << "." << (i % 10) << " \",C" << (i % 777) << ",name_" << (i % 4999) << "\n";
  }
  auto convert = [&] {
    if (!qel::cli::seed::detail::seed_as_parquet(csv, work)) {
      std::fprintf(stderr, "conversion failed\n");
      std::exit(1);
    }
  };
  auto plain = [&] {
    qel::duck::Connection con(qel::duck::Database::open(":memory:"));
    con.query("COPY (SELECT * FROM read_csv(" + qel::duck::quote_literal(csv) + ")) TO " +
              qel::duck::quote_literal(work + "/plain.parquet") + " (FORMAT PARQUET)");
  };
  const auto [converted, copied] = bench::pairs(pairs, convert, plain, 1);
  bench::report("1,000,000-row CSV to Parquet", "plain COPY", copied, "seed_as_parquet", converted, 4.0);

  for (const bool iso : {true, false}) {
    const std::string dated = work + (iso ? "/iso.csv" : "/day_first.csv");
    {
      std::ofstream out(dated);
      out << "id,day,stamp,code\n";
      for (long i = 0; i < 1000000; ++i) {
        const long d = 1 + i % 28, m = 1 + i % 12;
        char day[16], stamp[32];
        if (iso) {
          std::snprintf(day, sizeof day, "2023-%02ld-%02ld", m, d);
          std::snprintf(stamp, sizeof stamp, "2023-%02ld-%02ld 10:%02ld:00", m, d, i % 60);
        } else {
          std::snprintf(day, sizeof day, "2023-%02ld-%02ld", m, d);
          std::snprintf(stamp, sizeof stamp, "%02ld/%02ld/2023 10:%02ld:00", d, m, i % 60);
        }
        out << i << "," << day << "," << stamp << ",C" << (i % 777) << "\n";
      }
    }
    auto convert_dated = [&] {
      if (!qel::cli::seed::detail::seed_as_parquet(dated, work, ',')) {
        std::fprintf(stderr, "conversion failed\n");
        std::exit(1);
      }
    };
    auto plain_dated = [&] {
      qel::duck::Connection con(qel::duck::Database::open(":memory:"));
      con.query("COPY (SELECT * FROM read_csv(" + qel::duck::quote_literal(dated) + ")) TO " +
                qel::duck::quote_literal(work + "/plain.parquet") + " (FORMAT PARQUET)");
    };
    const auto [dated_converted, dated_copied] = bench::pairs(pairs, convert_dated, plain_dated, 1);
    bench::report(iso ? "1,000,000-row CSV of ISO dates and timestamps to Parquet"
                      : "1,000,000-row CSV of day-first timestamps to Parquet",
                  "plain COPY", dated_copied, "seed_as_parquet", dated_converted, iso ? 4.0 : 6.0);
  }
  return 0;
}
