// A qel executable with two journaled verbs of its own, so tests can run and interrupt a real
// journaled command: "nap" says "napping" once its run is journaled, then works (sleeps) until a
// signal ends the process; "quick" returns 0.
#include <chrono>
#include <cstdio>
#include <thread>

#include "qel/cli/main.hpp"

int main(int argc, char** argv) {
  using qel::cli::main::detail::add_verb;
  add_verb({"nap", "",
            [](const std::vector<std::string>&) {
              std::puts("napping");
              std::fflush(stdout);
              for (int i = 0; i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
              return 0;
            },
            true});
  add_verb({"quick", "", [](const std::vector<std::string>&) { return 0; }, true});
  return qel::cli::main::run(argc, argv);
}
