// The metadata export: the metadata store's tables written as JSON or CSV files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::metadata::export_ {

// A refusal; the text is a user-facing message.
struct ExportError : Error {
  using Error::Error;
};

struct Outcome {
  std::vector<std::string> paths;  // the written files, absolute, in table order
  Value counts = Value::object();  // table -> rows written
  bool empty = true;               // no table had a row
  std::vector<std::string> outcome_lines;
  std::vector<std::string> lines() const { return outcome_lines; }
};

// The default folder of an export, relative to the project.
inline constexpr const char* DEFAULT_OUT = ".qel/exports";

// Writes one file per table ("<table>.json", a list of row objects, or "<table>.csv" with a
// header line) into `out` (relative to the project folder; DEFAULT_OUT when absent), created as
// needed and kept within the project. `fmt` is "json" or "csv"; `table` one table of the store
// (all when absent); `connection` and `since` (epoch seconds) filter rows. The store records no
// versions: a version range is refused. Refuses with ExportError.
Outcome export_(const std::string& project_dir, const std::string& fmt,
                const std::optional<std::string>& out = std::nullopt,
                const std::optional<std::string>& connection = std::nullopt,
                std::optional<double> since = std::nullopt,
                const std::optional<std::string>& version_from = std::nullopt,
                const std::optional<std::string>& version_to = std::nullopt,
                const std::optional<std::string>& table = std::nullopt);

}  // namespace qel::metadata::export_
