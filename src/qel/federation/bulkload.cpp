/*
 * Declines each load offered to the bulk lane and resolves no staging companion; of the arguments,
 * only the engine's name is read.
 */
#include "qel/federation/bulkload.hpp"

namespace qel::federation::bulkload {

BulkResult run(const haulwright::Haulwright& /*layer*/, const haulwright::LoadTask& /*task*/, const Value& /*stage*/,
               const std::string& engine, const Value& /*column_types*/) {
  BulkResult result;
  result.declined = true;
  // An empty name gives "no bulk loader for this engine in this build".
  result.reason = "no bulk loader for " + (engine.empty() ? std::string("this engine") : engine) + " in this build";
  return result;
}

Value resolve_stage(const integration::linkwright::Linkwright&, const std::string&, const Value&) { return nullptr; }

}  // namespace qel::federation::bulkload
