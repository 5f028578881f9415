// The failure script: a small file named by QEL_SLING_STANDIN_SCRIPT whose directives make the
// next calls of the tool fail, crash, hang, flood their output or ignore signals, so that tests
// of the callers can drive every failure path with the real tool's process behaviour. The syntax
// is documented in README.md beside this file.
#pragma once

#include <string>
#include <vector>

namespace sling_standin {

// Consumes this call's directive (the first unused line whose selector admits `command`, one of
// "run", "exec", "discover" or "other") and carries it out. Returns when the call should go on
// with its real work; a directive that ends the call exits the process.
void apply_failure_script(const std::vector<std::string>& argv, const std::string& command);

// Set by the directives ignore-sigint / ignore-sigterm; read by the signal thread.
bool ignoring_sigint();
bool ignoring_sigterm();

// Seconds that a load holds, its staging table filled, before it lands the rows (directive
// `hold`); 0 when it does not.
double hold_seconds();

// Once the call's work is done: waits as the directive `linger` says (a tool slow to exit after
// its load committed); nothing without one.
void linger();

}  // namespace sling_standin
