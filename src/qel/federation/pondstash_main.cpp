// pondstash create <source> <table> | pondstash clear: tries the project's compute cache in the
// current folder by hand.
#include <iostream>
#include <string>
#include <vector>

#include "qel/core/stdout_check.hpp"
#include "qel/federation/pondstash.hpp"

int main(int argc, char** argv) {
  qel::open_standard_fds();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qel::finish_stdout(qel::federation::pondstash::main(args, std::cout, std::cerr), "pondstash");
}
