// The record of landed relations: after a load, what landed where, with the column types of the
// file that was loaded, checked against the target where the check is cheap.
#pragma once

#include <optional>
#include <string>

#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"

namespace qel::federation::haulwright {
class Haulwright;
}

namespace qel::metadata::landed {

// What landed, as the store records it; record_and_verify fills `verified` and `verified_rows`.
using Landing = store::LandedRecord;

// Writes one record of `landing` to the project's metadata store (replacing an earlier record of
// the same relation). On a DuckDB or SQLite file target it first counts the relation's rows in
// the process, so the record says whether the relation was seen and how many rows it holds;
// other targets are recorded unverified. `loaded_rows`, the rows that a load which replaced the
// relation's rows in one transaction reported, stands for that count: the target is not opened
// again. Answers the stored record. Throws qel::Error when the store cannot be written.
Value record_and_verify(const std::string& project_dir, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing,
                        std::optional<long long> loaded_rows = std::nullopt);
// The same on a store the caller holds (one that keeps its writer open records many landings
// with one opening of the file).
Value record_and_verify(store::MetadataStore& store, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing,
                        std::optional<long long> loaded_rows = std::nullopt);

}  // namespace qel::metadata::landed
