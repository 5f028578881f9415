// The metadata export: the catalog of captured source metadata as a report the user can open,
// in four parts: Sources (one row per captured relation), Columns, Constraints (primary keys) and
// Changes (the versions of each relation's column list).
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

// The formats written, in this order: csv (four files in a folder), xlsx (one workbook with the
// sheets Sources, Columns, Constraints and Changes) and json (one document).
extern const std::vector<std::string> FORMATS;

// The parts of the report, in order: their sheet names; their file names and JSON keys are the
// names lower-cased.
extern const std::vector<std::string> PARTS;

struct Outcome {
  std::vector<std::string> paths;  // the written files, absolute, in order
  Value counts = Value::object();  // part (lower case) -> rows written
  bool empty = true;               // no part had a row
  std::vector<std::string> outcome_lines;
  std::vector<std::string> lines() const { return outcome_lines; }
};

// The default folder of an export, relative to the project.
inline constexpr const char* DEFAULT_OUT = ".qel/exports";

// The report's rows, part by part ({"sources": [...], "columns": [...], "constraints": [...],
// "changes": [...]}, each row an object with the same keys in the same order), as the export
// writes them. `connection` narrows every part to one connection, `table` to the relations so
// named (the table, or schema.table, any letter case); `since` (epoch seconds) keeps the changes
// captured at or after it, `version_from` and `version_to` those of versions within the range.
Value report(const std::string& project_dir, const std::optional<std::string>& connection = std::nullopt,
             std::optional<double> since = std::nullopt, std::optional<long long> version_from = std::nullopt,
             std::optional<long long> version_to = std::nullopt,
             const std::optional<std::string>& table = std::nullopt);

// Writes the report in `fmt` (one of FORMATS; another is refused "the metadata export writes csv,
// xlsx, json — '<fmt>' is not one of them") into `out` (relative to the project folder, or
// absolute within it; DEFAULT_OUT when absent), created as needed and kept within the project:
// csv as sources.csv, columns.csv, constraints.csv and changes.csv in that folder; json as
// metadata.json and xlsx as metadata.xlsx there, or at `out` itself when it names a file with the
// format's suffix. Never inside the project's own areas: .qel/ (but DEFAULT_OUT), target/,
// dbt_packages/, logs/ and the model, seed, snapshot, macro and test paths, as dbt_project.yml
// names them ("'<path>' is inside <area>/, which an export never writes", before any folder is
// made). An existing file outside DEFAULT_OUT is moved to its backup first (its line says so);
// within it earlier exports are replaced whole. Refuses with ExportError.
Outcome export_(const std::string& project_dir, const std::string& fmt,
                const std::optional<std::string>& out = std::nullopt,
                const std::optional<std::string>& connection = std::nullopt, std::optional<double> since = std::nullopt,
                std::optional<long long> version_from = std::nullopt,
                std::optional<long long> version_to = std::nullopt,
                const std::optional<std::string>& table = std::nullopt);

}  // namespace qel::metadata::export_
