// The record of landed relations: after a load, what landed where, with the column types of the
// file that was loaded, checked against the target where the check is cheap.
#pragma once

#include <optional>
#include <string>

#include "qel/core/value.hpp"

namespace qel::federation::haulwright {
class Haulwright;
}

namespace qel::metadata::landed {

struct Landing {
  std::string connection;
  std::string engine;
  std::optional<std::string> schema;
  std::string relation;  // the relation's own name, without schema
  std::string model_name;
  std::string kind;
  std::string lane;
  std::optional<long long> rows;
  Value column_types = Value::object();
  Value pins = Value::object();
  Value unpinned = Value::object();
};

// Writes one record of `landing` to the project's metadata store (replacing an earlier record of
// the same relation). On a DuckDB or SQLite file target it first counts the relation's rows in
// the process, so the record says whether the relation was seen and how many rows it holds;
// other targets are recorded unverified. Answers the stored record. Throws qel::Error when the
// store cannot be written.
Value record_and_verify(const std::string& project_dir, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing);

}  // namespace qel::metadata::landed
