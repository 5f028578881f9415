/*
 * Decides from a file name or a format name whether data can be loaded, and words the refusal when
 * it cannot. Path checks go through last_suffix, which yields a lower-case suffix without its dot;
 * canonical brings typed format names to the spelling that duckdb_reader expects.
 */
#include "qel/utils/file_formats.hpp"

#include <algorithm>

#include "qel/core/text.hpp"
#include "qel/utils/errors.hpp"

namespace qel::utils::file_formats {

const std::vector<std::string> FILE_FORMATS = {"csv", "parquet", "json", "jsonl"};
const std::vector<std::string> FILE_SUFFIXES = {".csv", ".tsv", ".parquet", ".json", ".jsonl"};
const std::vector<std::string> REMOVED_FORMATS = {"xlsx", "xls", "avro", "orc"};

namespace {

std::string last_suffix(const std::string& name) {
  // Without a slash find_last_of gives npos, and adding 1 wraps it to 0, so the whole name is
  // kept.
  const std::string base = name.substr(name.find_last_of('/') + 1);
  const auto dot = base.find_last_of('.');
  // A leading dot marks a hidden file, not a suffix: ".csv" gives "", while "a/b.CSV" gives "csv"
  // and "x.csv.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return text::ascii_lower(base.substr(dot + 1));
}

}  // namespace

std::optional<std::string> format_for_path(const std::string& name) {
  const std::string suffix = last_suffix(name);
  for (const auto& s : FILE_SUFFIXES)
    if (s.substr(1) == suffix) return suffix;
  return std::nullopt;
}

std::string removed_format_for_path(const std::string& name) {
  const std::string suffix = last_suffix(name);
  for (const auto& f : REMOVED_FORMATS)
    if (f == suffix) return f;
  return "";
}

bool is_data_object(const std::string& path) {
  const std::string base = path.substr(path.find_last_of('/') + 1);
  // A path ending in a slash has an empty base name and is no data object.
  return !base.empty() && format_for_path(base).has_value();
}

const std::string SUPPORTED_SENTENCE =
    "Supported file formats: CSV (.csv), TSV (.tsv), Parquet (.parquet), JSON (.json) and JSON lines (.jsonl).";

std::string refusal_message(const std::string& fmt, const std::string& action, const std::string& where) {
  // The "x." makes a file name of the bare format name, so the suffix lookup can be reused: " XLSX
  // " becomes "x.xlsx" and finds "xlsx".
  const std::string removed = removed_format_for_path("x." + text::ascii_lower(text::strip(fmt)));
  std::string out = "format '" + fmt + "' is not supported for " + action + " in " + where;
  if (!removed.empty()) out += " (" + removed + " was removed)";
  return out + ". " + SUPPORTED_SENTENCE;
}

// Never returns: it throws with the registry's code for a refused file format.
void refuse(const std::string& fmt, const std::string& action, const std::string& subject) {
  throw errors::QELError(
      subject + " is in the " + fmt + " format, which qel cannot " + action + "; convert it to CSV or Parquet.",
      "QEL004");
}

std::string duckdb_reader(const std::string& fmt) {
  if (fmt == "csv" || fmt == "tsv") return "read_csv";
  if (fmt == "parquet") return "read_parquet";
  if (fmt == "json" || fmt == "jsonl") return "read_json";
  // Names are matched exactly, so "CSV" or "pq" ends here unless canonical was applied first.
  throw Error("no DuckDB reader for the format '" + fmt + "'");
}

// An empty result stands for both no format given and an unknown one. Aliases are folded after
// trimming and lower-casing: " NDJSON" gives "jsonl".
std::string canonical(const std::optional<std::string>& fmt) {
  if (!fmt) return "";
  const std::string f = text::ascii_lower(text::strip(*fmt));
  if (f == "csv" || f == "tsv" || f == "parquet" || f == "json" || f == "jsonl") return f;
  if (f == "pq" || f == "parq") return "parquet";
  if (f == "ndjson" || f == "jsonlines") return "jsonl";
  return "";
}

}  // namespace qel::utils::file_formats
