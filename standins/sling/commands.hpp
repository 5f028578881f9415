// The tool's sub-commands: `run` (extractions, loads, direct transfers, file writes) and the
// `conns` commands `exec` and `discover`. Each takes the arguments after its name, prints in the
// tool's style and answers the exit status; failures are thrown as Failure.
#pragma once

#include <string>
#include <vector>

namespace sling_standin {

int run_command(const std::vector<std::string>& args);
int conns_exec(const std::vector<std::string>& args);
int conns_discover(const std::vector<std::string>& args);

// Column names under a casing: "source" (or empty, or "normalize") keeps them, "lower", "upper",
// and "snake" (lower case words joined by "_").
std::string cased(const std::string& name, const std::string& casing);

}  // namespace sling_standin
