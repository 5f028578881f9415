// The transfer tool's use of the shared failure script (standins/script): its selectors and its
// way of printing a failure.
#include "script.hpp"

#include "console.hpp"
#include "failure_script.hpp"

namespace sling_standin {

namespace {

// Built on first use and then reused for the life of the process, so the returned reference stays
// valid after the call. None of the callbacks captures anything; each forwards to a function of
// the tool.
const standin_script::Hooks& hooks() {
  static const standin_script::Hooks h{
      "QEL_SLING_STANDIN_SCRIPT",
      [](const std::string& selector, const std::string& command) {
        // An empty selector admits every command. "conns" admits "exec" and "discover" but not
        // "run"; any other selector has to equal the command, so "run" admits just "run".
        if (selector.empty()) return true;
        if (selector == "conns") return command == "exec" || command == "discover";
        return selector == command;
      },
      [](const std::vector<std::string>& lines) { print_fatal(lines); },
      [](std::string_view t) { out_text(t); },
      [](std::string_view t) { err_text(t); },
      [](double s) { sleep_interruptible(s); },
      [](std::string_view n) { return secret_name(n); },
      [](std::string_view t) { return mask_secrets(t); },
  };
  return h;
}

}  // namespace

bool ignoring_sigint() { return standin_script::ignoring_sigint(); }
bool ignoring_sigterm() { return standin_script::ignoring_sigterm(); }
double hold_seconds() { return standin_script::hold_seconds(); }

void linger() { standin_script::linger(); }

void apply_failure_script(const std::vector<std::string>& argv, const std::string& command) {
  try {
    standin_script::apply(hooks(), argv, command);
  } catch (const standin_script::ScriptError& e) {
    // Turns the shared code's error into the tool's own exception type, with message and code
    // unchanged.
    throw Failure(e.what(), e.code);
  }
}

}  // namespace sling_standin
