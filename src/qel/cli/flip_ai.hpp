// The AI lane of the target flip: rewriting a model's SQL from one dialect into another.
#pragma once

#include <optional>
#include <string>

#include "qel/core/value.hpp"

namespace qel::cli::flip_ai {

// What one translation gave: the translated SQL, or nullopt when the lane reached no validated
// translation; what the lane tried (free-form); and why, in a few words.
struct FlipResult {
  std::optional<std::string> sql;
  Value attempts;
  std::string reason;
};

// Translates `sql` from `from_dialect` into `to_dialect`. This build has no AI lane configured:
// it never translates and says so ("AI lane not configured").
FlipResult agentic_flip_sql(const std::string& sql, const std::string& from_dialect, const std::string& to_dialect,
                            const std::optional<std::string>& project_dir, const std::string& kind,
                            const std::string& transition);

}  // namespace qel::cli::flip_ai
