#include "qel/cli/main.hpp"

int main(int argc, char** argv) { return qel::cli::main::run(argc, argv); }
