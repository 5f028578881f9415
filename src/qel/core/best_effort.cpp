/*
 * Runs a step and sorts what it throws: an interrupt or exit request is held for the caller,
 * anything else ends as a debug line, and the throwing overload is built on the noexcept one.
 */
#include "qel/core/best_effort.hpp"

#include "qel/core/log.hpp"

namespace qel {

namespace {

void _log_dropped(const std::string& logger, std::string_view doing, std::string_view why) noexcept {
  try {
    log::get(logger)->debug("{} failed, went on without it: {}", doing, why);
  } catch (...) {  // the line about a dropped failure has nowhere else to go
  }
}

// Call it only from inside a catch block: the bare throw raises the exception being handled again
// to read its text, and with none active it would end the process.
void _drop_current(const std::string& logger, std::string_view doing) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    _log_dropped(logger, doing, e.what());
  } catch (...) {
    _log_dropped(logger, doing, "an error of no known kind");
  }
}

}  // namespace

bool best_effort(const std::string& logger, std::string_view doing, const std::function<void()>& step,
                 std::exception_ptr& held) noexcept {
  try {
    step();
    return true;
  } catch (const Interrupted&) {
    if (!held) held = std::current_exception();
  } catch (const ExitRequest&) {
    if (!held) held = std::current_exception();
  } catch (...) {
    _drop_current(logger, doing);
  }
  return false;
}

bool best_effort(const std::string& logger, std::string_view doing, const std::function<void()>& step) {
  std::exception_ptr held;
  const bool ended = best_effort(logger, doing, step, held);
  if (held) std::rethrow_exception(held);
  return ended;
}

}  // namespace qel
