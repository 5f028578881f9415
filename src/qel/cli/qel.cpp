/*
 * Opens the standard descriptors first, then hands the run's result to finish_stdout.
 */
#include "qel/cli/main.hpp"
#include "qel/core/stdout_check.hpp"

int main(int argc, char** argv) {
  qel::open_standard_fds();
  return qel::finish_stdout(qel::cli::main::run(argc, argv), "qel");
}
