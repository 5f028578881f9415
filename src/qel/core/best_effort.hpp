// Steps whose failure the caller can do without, which still never swallow an interrupt.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "qel/core/errors.hpp"

namespace qel {

// Runs a step whose failure the caller can do without (a cleanup, a note, a best guess). An
// Interrupted or ExitRequest goes on to the caller: a Ctrl-C is never lost in a step that merely
// may fail. Anything else is dropped with a debug line on the logger named `logger` saying what
// was being done. Answers whether the step ended normally.
bool best_effort(const std::string& logger, std::string_view doing, const std::function<void()>& step);

// The same where nothing may leave (a destructor, a noexcept helper, a thread's entry): an
// Interrupted or ExitRequest is kept in `held` (the first one only) for the caller to rethrow once
// it may, rather than ending the process from a noexcept frame.
bool best_effort(const std::string& logger, std::string_view doing, const std::function<void()>& step,
                 std::exception_ptr& held) noexcept;

}  // namespace qel
