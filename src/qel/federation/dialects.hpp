// What the federation layer knows about each engine family, kept in one place so that every module
// that sorts connections by kind reads the same lists.
#pragma once

#include <set>
#include <string>

namespace qel::federation::dialects {

// Connection types whose data lives in files (object stores, SFTP, the local filesystem) rather
// than in a database engine: "s3", "gcs", "azure", "sftp", "filesystem", "local" and "file".
extern const std::set<std::string> FILE_CONNECTION_TYPES;

// Lower-case engine types that keep a whole database in one file which only one writer may hold
// open at a time: "duckdb" and "sqlite".
extern const std::set<std::string> SINGLE_WRITER_FILE_TYPES;

}  // namespace qel::federation::dialects
