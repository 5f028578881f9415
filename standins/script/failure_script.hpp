// The failure script shared by the stand-in programs: a small file named by an environment
// variable whose directive lines make the next calls of a stand-in fail, crash, hang, flood their
// output or ignore signals, so that tests of the callers can drive every failure path with a real
// child process. The syntax is documented in standins/sling/README.md; each program supplies how
// it prints a failure and which directive selectors admit which of its commands.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace standin_script {

// What a program lends the script runner.
struct Hooks {
  std::string env_var;  // names the script file, e.g. "QEL_SLING_STANDIN_SCRIPT"
  // Whether a directive's selector ("" for none) admits this call's command.
  std::function<bool(const std::string& selector, const std::string& command)> admits;
  // `fail`: prints the failure in the program's own way (context lines, unmasked).
  std::function<void(const std::vector<std::string>& lines)> print_failure;
  std::function<void(std::string_view)> out;  // raw text on stdout, flushed
  std::function<void(std::string_view)> err;  // raw text on stderr, flushed
  std::function<void(double seconds)> sleep;  // interruptible wait
  // Masking for the `env` directive: whether a variable's name says it holds a secret, and the
  // masking of free text.
  std::function<bool(std::string_view name)> secret_name;
  std::function<std::string(std::string_view text)> mask;
};

// A failure of the script itself (unreadable state file, unknown directive); exit with `code`.
struct ScriptError : std::runtime_error {
  ScriptError(const std::string& what, int exit_code) : std::runtime_error(what), code(exit_code) {}
  int code;
};

// Consumes this call's directive (the first unused line whose selector admits `command`) and
// carries it out. Returns when the call should go on with its real work; a directive that ends
// the call exits the process. Nothing happens when the variable is unset or empty.
void apply(const Hooks& hooks, const std::vector<std::string>& argv, const std::string& command);

// Set by the directives ignore-sigint / ignore-sigterm.
bool ignoring_sigint();
bool ignoring_sigterm();
// Seconds of the `hold` directive; 0 when none was given.
double hold_seconds();
// The `linger PATH` directive: once the call's work is done, before it exits, it makes
// "PATH.lingering" and waits until PATH exists (at most 300 s). Once a call: a later call of it
// returns at once. Nothing without one.
void linger();

}  // namespace standin_script
