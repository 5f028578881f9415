// A second process for the transfer-layer tests:
//   haulwright_probe fetch SLING          one tool run ("run") under the engine-fetch guard
//   haulwright_probe hold-duckdb PATH S   opens the DuckDB file, says "held", keeps it S seconds
//   haulwright_probe grace                the interrupt grace the module read when it loaded
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "qel/core/duck.hpp"
#include "qel/federation/haulwright.hpp"

namespace hw = qel::federation::haulwright;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fetch" && argc == 3) {
    const hw::Haulwright h{std::string(argv[2])};
    const hw::RunResult r = h._run_sling({h.sling_binary, "run"}, {});
    std::cout << "ok=" << r.ok << "\n" << std::flush;
    return r.ok ? 0 : 1;
  }
  if (mode == "hold-duckdb" && argc == 4) {
    auto db = qel::duck::Database::open(argv[2]);
    qel::duck::Connection con(db);
    con.query("CREATE TABLE IF NOT EXISTS held(x INTEGER)");
    std::cout << "held\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(argv[3])));
    return 0;
  }
  if (mode == "grace") {
    std::cout << hw::_sigint_grace() << "\n";
    return 0;
  }
  std::cerr << "usage: haulwright_probe fetch SLING | hold-duckdb PATH SECONDS | grace\n";
  return 2;
}
