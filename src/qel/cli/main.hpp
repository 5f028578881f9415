// The command dispatcher: qel's own verbs go to their entry functions, every other verb to dbt.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qel::cli::main {

extern const char* const QEL_VERSION;

// A verb's entry takes the arguments after the verb and returns the exit code.
using VerbEntry = std::function<int(const std::vector<std::string>&)>;

struct Verb {
  std::string name;     // "seed", or two words such as "source freshness"
  std::string summary;  // one line for `qel --help`
  VerbEntry entry;
  bool recorded = false;  // journaled: run through qel.utils.operations' run_operation
};

// The verbs qel owns, in the order `qel --help` lists them.
const std::vector<Verb>& verbs();

// Adds a verb that this process dispatches without listing it in `qel --help`: for programs built
// on the dispatcher that bring verbs of their own. Call before run().
void _add_verb(Verb verb);

// Dispatches one command line (without the program name) and returns its exit code.
int main(const std::vector<std::string>& args);

// Runs dbt with `args` on the user's terminal and returns dbt's exit code (128 + signal when dbt
// was killed); prints one line and returns 1 when dbt cannot be started.
int _pass_to_dbt(const std::vector<std::string>& args);

// The process entry: signal set-up, dispatch, exit code.
int run(int argc, char** argv);

}  // namespace qel::cli::main
