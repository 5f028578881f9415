// File systems of the places that file connections name, for reading back and removing what the
// system wrote there. Local files are reached directly; the object stores (s3, gcs, azure, sftp)
// need a client of their own that this build does not carry, so their families refuse with an
// error that names the store, and callers treat that as "cannot be reached from here".
#pragma once

#include <memory>
#include <string>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::federation::teardown {

// No file system for this place can be built in this process.
struct FileSystemUnavailable : Error {
  using Error::Error;
};

// A file opened for reading bytes; closed when it goes.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // At most `n` bytes from the current position (fewer at the end). Throws qel::Error on a read
  // failure.
  virtual std::string read(std::size_t n) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `path` in `mode` ("rb" is the one mode offered). Throws qel::Error when it cannot.
  virtual std::unique_ptr<ReadableFile> open(const std::string& path, const std::string& mode) = 0;
};

// The local file system.
class LocalFileSystem final : public FileSystem {
 public:
  std::unique_ptr<ReadableFile> open(const std::string& path, const std::string& mode) override;
};

// The file-system families of the object stores, each built from a connection string, two option
// mappings and a third, optional value (null). Each throws FileSystemUnavailable here.
std::unique_ptr<FileSystem> _fs_s3(const std::string& connection_url, const Value& options,
                                   const Value& storage_options, const Value& extra);
std::unique_ptr<FileSystem> _fs_azure(const std::string& connection_url, const Value& options,
                                      const Value& storage_options, const Value& extra);
std::unique_ptr<FileSystem> _fs_gcs(const std::string& connection_url, const Value& options,
                                    const Value& storage_options, const Value& extra);
std::unique_ptr<FileSystem> _fs_sftp(const std::string& connection_url, const Value& options,
                                     const Value& storage_options, const Value& extra);

}  // namespace qel::federation::teardown
