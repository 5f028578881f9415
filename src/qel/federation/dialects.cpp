#include "qel/federation/dialects.hpp"

namespace qel::federation::dialects {

const std::set<std::string> FILE_CONNECTION_TYPES{"s3",         "gcs",   "azure", "sftp",
                                                  "filesystem", "local", "file"};

const std::set<std::string> SINGLE_WRITER_FILE_TYPES{"duckdb", "sqlite"};

}  // namespace qel::federation::dialects
