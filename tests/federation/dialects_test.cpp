#include "qel/federation/dialects.hpp"

#include <gtest/gtest.h>

namespace dialects = qel::federation::dialects;

TEST(Dialects, FileConnectionTypesAreTheStorageTypesAndFile) {
  EXPECT_EQ(dialects::FILE_CONNECTION_TYPES,
            (std::set<std::string>{"s3", "gcs", "azure", "sftp", "filesystem", "local", "file"}));
}

TEST(Dialects, SingleWriterFileTypesAreTheLowerCaseFileDatabases) {
  EXPECT_EQ(dialects::SINGLE_WRITER_FILE_TYPES, (std::set<std::string>{"duckdb", "sqlite"}));
}
