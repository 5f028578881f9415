// The one vocabulary of data-file formats: which files load, which formats qel refuses, which
// DuckDB table function reads each one, and the canonical name of a configured format.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel::utils::file_formats {

// Suffixes of loadable data files, each beginning with ".": .csv, .tsv, .parquet, .json, .jsonl.
extern const std::vector<std::string> FILE_SUFFIXES;
// Formats qel does not load (spreadsheets and some columnar formats): xlsx, xls, avro, orc.
extern const std::vector<std::string> REMOVED_FORMATS;

// The format a file name carries by its last suffix ("csv", "tsv", "parquet", "json", "jsonl"),
// compared without regard to case; nullopt when the name carries none of them.
std::optional<std::string> format_for_path(const std::string& name);
// The refused format that the name carries by its last suffix ("xlsx", ...), or "" when none.
std::string removed_format_for_path(const std::string& name);
// Whether an object's path names a data file qel loads: a non-empty file name (not a folder
// ending in "/") whose last suffix is one of FILE_SUFFIXES, compared without regard to case.
bool is_data_object(const std::string& path);
// The sentence that names the formats qel loads, for refusals and generated headers.
extern const std::string SUPPORTED_SENTENCE;
// The refusal of a format qel does not handle for `action` ("bucket write", "seed", ...) in
// `where` ("the model config", ...): "format '<fmt>' is not supported for <action> in <where>"
// and, for a refused format, " (<fmt> was removed)", then ". " and SUPPORTED_SENTENCE.
std::string refusal_message(const std::string& fmt, const std::string& action, const std::string& where);
// Throws errors::QELError with code QEL004:
//   "<subject> is in the <fmt> format, which qel cannot <action>; convert it to CSV or Parquet."
[[noreturn]] void refuse(const std::string& fmt, const std::string& action, const std::string& subject);
// The DuckDB table function that reads a format, taking the path as its first argument:
// read_csv for csv and tsv, read_parquet, read_json for json and jsonl. Throws qel::Error for any
// other format.
std::string duckdb_reader(const std::string& fmt);
// The canonical name of a configured format ("CSV" -> "csv", "ndjson" -> "jsonl", "pq" ->
// "parquet"); "" when the vocabulary does not know it (and for no value).
std::string canonical(const std::optional<std::string>& fmt);

}  // namespace qel::utils::file_formats
