// The bulk lane: a loader that stages a load's Parquet rows through the target's staging
// companion and commits them in a few statements, where the transfer tool's per-batch path issues
// one statement per batch of rows. No engine reached by this build has such a loader yet, so
// every load is declined, with the reason, and goes by the per-batch path.
#pragma once

#include <string>

#include "qel/core/value.hpp"
#include "qel/federation/transfer_records.hpp"

namespace qel::federation::haulwright {
class Haulwright;
}

namespace qel::integration::linkwright {
class Linkwright;
}

namespace qel::federation::bulkload {

// The staging companion that the profile declares for `output` (its bulk stage), or null when it
// declares none. No engine reached by this build declares one, so the answer is always null.
Value resolve_stage(const integration::linkwright::Linkwright& mapper, const std::string& profile_name,
                    const Value& output);

// What one offer of a load to the bulk lane came to.
struct BulkResult {
  // The lane does not apply to this load; `reason` says why.
  bool declined = false;
  std::string reason;
  // The bulk load committed `rows` rows in `statements` statements.
  bool success = false;
  long long rows = 0;
  Value statements = 0;
  std::string message;
};

// Offers `task` to the bulk lane of `engine` through the staging companion `stage`, with the
// column types the load pins (null when none). `layer` is the transfer layer that would run the
// statements.
BulkResult run(const haulwright::Haulwright& layer, const haulwright::LoadTask& task, const Value& stage,
               const std::string& engine, const Value& column_types = nullptr);

}  // namespace qel::federation::bulkload
