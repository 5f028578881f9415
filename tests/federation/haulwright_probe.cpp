// A second process for the transfer-layer tests:
//   haulwright_probe fetch SLING          one tool run ("run") under the engine-fetch guard
//   haulwright_probe hold-duckdb PATH S   opens the DuckDB file, says "held", keeps it S seconds
//   haulwright_probe flicker-duckdb PATH HOLD FREE [TURN]
//                                         opens the DuckDB file for HOLD seconds, lets go for FREE,
//                                         again until killed (saying "held" the first time); with
//                                         TURN, under the file's turn, for TURN seconds only
//   haulwright_probe hold-turn PATH       takes the file's turn, says "held", keeps it until killed
//   haulwright_probe hold-relation LANDED SCHEMA NAME [CONNECTION]
//                                         the same with a relation's turn (on its server, through
//                                         the connection string when one is given)
//   haulwright_probe grace                the interrupt grace the module read when it loaded
//   haulwright_probe dispatch TOOL        qel's dispatcher with one verb "haul" that runs TOOL, so
//                                         that a signal to this process meets qel's interrupt thread
//   haulwright_probe extract3 TOOL DIR    the dispatcher with one verb "extract" that runs three
//                                         extractions to DIR on a pool of one with TOOL
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "qel/cli/main.hpp"
#include "qel/core/duck.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/utils/cache_lock.hpp"

namespace hw = qel::federation::haulwright;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fetch" && argc == 3) {
    const hw::Haulwright h{std::string(argv[2])};
    const hw::RunResult r = h.run_sling({h.sling_binary, "run"}, {});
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
  if (mode == "flicker-duckdb" && (argc == 5 || argc == 6)) {
    // Another program that keeps the file most of the time: open for HOLD seconds, let go for FREE
    // seconds, again and again until killed; when someone else has it, it waits for it. With
    // TURN_SECONDS, it takes the file's turn as a qel run does and flickers under it that long, then
    // lets go of both for good: a qel run whose dbt and records open the file in turn, then end.
    const double hold = std::stod(argv[3]);
    const double free = std::stod(argv[4]);
    const auto file_turn = hw::db_file_lock(argv[2]);
    const auto turn_until =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(argc == 6 ? std::stod(argv[5]) : 0.0));
    bool turn = argc == 6;
    if (turn) file_turn->lock();
    bool said = false;
    for (;;) {
      if (turn && std::chrono::steady_clock::now() >= turn_until) {
        file_turn->unlock();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      try {
        auto db = qel::duck::Database::open(argv[2]);
        qel::duck::Connection con(db);
        con.query("SELECT 1");
        if (!said) std::cout << "held\n" << std::flush;
        said = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(hold));
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // someone else has it now
        continue;
      }
      // It lets go for FREE seconds at the least, and then until another program has taken the
      // file (a lock the kernel shows, asked without taking one): however slowly that program
      // starts, it gets its turn before the holder comes back.
      std::this_thread::sleep_for(std::chrono::duration<double>(free));
      while (!(turn && std::chrono::steady_clock::now() >= turn_until) &&
             qel::utils::cache_lock::ensure_cache_available(argv[2]).first)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if ((mode == "hold-turn" && argc == 3) || (mode == "hold-relation" && (argc == 5 || argc == 6))) {
    const auto turn = mode == "hold-turn" ? hw::db_file_lock(argv[2])
                                          : hw::relation_turn({argv[2], argv[3], argv[4]}, argc == 6 ? argv[5] : "");
    std::lock_guard hold(*turn);
    std::cout << "held\n" << std::flush;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "dispatch" && argc == 3) {
    const std::string tool = argv[2];
    qel::cli::main::detail::add_verb({"haul", "runs the tool once", [tool](const std::vector<std::string>&) {
                                        const hw::Haulwright h{tool};
                                        const hw::RunResult r = h.run_sling({tool, "run"}, {});
                                        std::cout << r.output << std::flush;
                                        return r.ok ? 0 : 1;
                                      }});
    char* args[] = {argv[0], const_cast<char*>("haul")};
    return qel::cli::main::run(2, args);
  }
  if (mode == "extract3" && argc == 4) {
    const std::string tool = argv[2];
    const std::string dir = argv[3];
    qel::cli::main::detail::add_verb(
        {"extract", "three extractions on a pool of one", [tool, dir](const std::vector<std::string>&) {
           const hw::Haulwright h{tool, 1};
           const std::string lite = R"({"type": "sqlite", "instance": ")" + dir + R"(/s.db"})";
           std::vector<hw::ExtractionTask> tasks;
           for (const char* t : {"a", "b", "c"}) {
             tasks.emplace_back("s", t, lite, dir + "/.qel/tmp/" + t + ".parquet", "SELECT 1");
           }
           h.extract(tasks);
           return 0;
         }});
    char* args[] = {argv[0], const_cast<char*>("extract")};
    return qel::cli::main::run(2, args);
  }
  if (mode == "grace") {
    std::cout << hw::detail::sigint_grace() << "\n";
    return 0;
  }
  std::cerr
      << "usage: haulwright_probe fetch SLING | hold-duckdb PATH SECONDS | flicker-duckdb PATH HOLD FREE [TURN] | "
         "hold-turn PATH | hold-relation LANDED SCHEMA NAME [CONNECTION] | grace | dispatch TOOL\n";
  return 2;
}
