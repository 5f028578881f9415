// File sources of federated models: a file (or object) that a source names is read into the
// Parquet file of its extraction, in this process, instead of through the transfer tool.
//
// Local files are read through DuckDB (CSV, TSV, Parquet, JSON and JSON lines, gzip included);
// objects on a store (s3, gcs, azure, sftp) need a client that this build does not carry, and are
// refused with a message that says so.
#pragma once

#include <string>
#include <utility>

#include "qel/core/value.hpp"

namespace qel::federation::file_source {

// Writes the rows of `file_stream` to the Parquet file at `parquet_path` and answers (rows
// written, the Parquet file's path). `file_stream` is a "file://" URL, an absolute path, or a path
// under the source's folder: the metadata's `object_base` (a "file://" base), else its `path` (a
// filesystem connection), else a "file://" connection string. `subject` names the source in
// messages ("source 'crm.orders'").
//
// Throws utils::errors::QELError with code QEL004 when the file's format is not one that can be
// read (its text is meant for the user as it stands); qel::Error for every other failure.
std::pair<long long, std::string> read_file_source(const std::string& connection_type,
                                                   const std::string& connection_url, const Value& meta,
                                                   const std::string& file_stream, const std::string& parquet_path,
                                                   const std::string& subject);

}  // namespace qel::federation::file_source
