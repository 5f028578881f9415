// The dispatcher with verbs of its own for the tests, so that a signal to this process meets qel's
// signal thread:
//   main_probe claim        claims SIGINT, says "ready", waits for one, says "claimed" and returns 0
//   main_probe claim-once   as claim, then drops the claim, says "released" and waits
//   main_probe where ARGS   prints the project folder the command's state goes to
//   main_probe cache DIR    opens DIR's compute cache, writes to it, says "ready" and waits
//   main_probe tidy         a best-effort step meets the drain's interrupt; says "after" if the
//                           verb went on past it
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "qel/cli/main.hpp"
#include "qel/core/best_effort.hpp"
#include "qel/federation/pondstash.hpp"
#include "qel/utils/interrupt.hpp"

namespace {

int claim_verb(bool then_wait) {
  std::mutex mutex;
  std::condition_variable cv;
  bool got = false;
  {
    qel::utils::interrupt::SigintClaim claim([&] {
      std::lock_guard lock(mutex);
      got = true;
      cv.notify_all();
    });
    std::cout << "ready" << std::endl;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return got; });
    std::cout << "claimed" << std::endl;
  }
  if (!then_wait) return 0;
  std::cout << "released" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qel::cli::main::detail::add_verb(
      {"claim", "claims SIGINT once", [](const std::vector<std::string>&) { return claim_verb(false); }});
  qel::cli::main::detail::add_verb({"claim-once", "claims SIGINT, then lets it go",
                                    [](const std::vector<std::string>&) { return claim_verb(true); }});
  qel::cli::main::detail::add_verb({"where", "prints the project folder", [](const std::vector<std::string>&) {
                                      std::cout << qel::utils::interrupt::project_dir() << std::endl;
                                      return 0;
                                    }});
  qel::cli::main::detail::add_verb({"cache", "holds a compute cache open", [](const std::vector<std::string>& args) {
                                      qel::federation::pondstash::Pondstash cache(args.at(0));
                                      cache.execute_query("CREATE TABLE t AS SELECT range AS i FROM range(100000)");
                                      std::cout << "ready" << std::endl;
                                      std::this_thread::sleep_for(std::chrono::seconds(30));
                                      return 0;
                                    }});
  qel::cli::main::detail::add_verb(
      {"tidy", "a best-effort step meets an interrupt", [](const std::vector<std::string>&) {
         qel::best_effort("qel.test.probe", "tidying", [] {
           qel::utils::interrupt::begin_drain(SIGINT);
           qel::utils::interrupt::throw_if_draining();
         });
         std::cout << "after" << std::endl;
         return 0;
       }});
  return qel::cli::main::run(argc, argv);
}
