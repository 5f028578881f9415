/*
 * Answers each translation request with the same result: no SQL, a default Value for the attempts
 * and a fixed reason, ignoring its arguments.
 */
#include "qel/cli/flip_ai.hpp"

namespace qel::cli::flip_ai {

FlipResult agentic_flip_sql(const std::string& /*sql*/, const std::string& /*from_dialect*/,
                            const std::string& /*to_dialect*/, const std::optional<std::string>& /*project_dir*/,
                            const std::string& /*kind*/, const std::string& /*transition*/) {
  return FlipResult{std::nullopt, Value(), "AI lane not configured"};
}

}  // namespace qel::cli::flip_ai
