// The tests' way into an operation's own record building, footprint and views.
#pragma once

#include <string>
#include <utility>

#include "qel/utils/operations.hpp"

namespace qel::utils::operations {

// Forwards each call straight to the matching underscore member of the operation passed in,
// keeping no state of its own, so a test gets that member's own result.
struct OperationPeer {
  // Left out, extra reaches _record as an empty object, not a null Value.
  static Value record(const Operation& op, const Value& extra = Value::object()) { return op._record(extra); }
  static void write(const Operation& op, const Value& extra = Value::object()) { op._write(extra); }
  static Value phase_view(const Operation& op) { return op._phase_view(); }
  static Value detail(Operation& op, const std::string& status) { return op._detail(status); }
  static std::pair<long long, long long> disk_mark_totals(const Operation& op) { return op._disk_mark_totals(); }
  // Needs a non-const operation and returns nothing, while footprint_view also accepts a const
  // one.
  static void sample_footprint(Operation& op) { op._sample_footprint(); }
  static Value footprint_view(const Operation& op) { return op._footprint_view(); }
  static Value connections_view(const Operation& op) { return op._connections_view(); }
};

}  // namespace qel::utils::operations
