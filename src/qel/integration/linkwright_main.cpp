// linkwright <project> <output>: prints the transfer tool's connection string and the metadata of
// one profiles.yml output, credentials masked.
#include <iostream>
#include <string>
#include <vector>

#include "qel/core/stdout_check.hpp"
#include "qel/integration/linkwright.hpp"

int main(int argc, char** argv) {
  qel::open_standard_fds();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qel::finish_stdout(qel::integration::linkwright::main(args, std::cout, std::cerr), "linkwright");
}
