// File systems of the places that file connections name, for reading back and removing what the
// system wrote there. Local files are reached directly; the object stores (s3, gcs, azure, sftp)
// need a client of their own that this build does not carry, so their families refuse with an
// error that names the store, and callers treat that as "cannot be reached from here".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
std::unique_ptr<FileSystem> fs_s3(const std::string& connection_url, const Value& options, const Value& storage_options,
                                  const Value& extra);
std::unique_ptr<FileSystem> fs_azure(const std::string& connection_url, const Value& options,
                                     const Value& storage_options, const Value& extra);
std::unique_ptr<FileSystem> fs_gcs(const std::string& connection_url, const Value& options,
                                   const Value& storage_options, const Value& extra);
std::unique_ptr<FileSystem> fs_sftp(const std::string& connection_url, const Value& options,
                                    const Value& storage_options, const Value& extra);

// A delete that was not attempted; the text says why (shown as a WARN, not an error).
struct TeardownSkip : Error {
  using Error::Error;
};
// The client that deleting from a kind of store needs is not part of this build; `package` names
// it for the user.
struct MissingPackage : Error {
  MissingPackage(const std::string& package_name, const std::string& message) : Error(message), package(package_name) {}
  std::string package;
};

// Connection type -> the client package that deleting its objects needs.
extern const std::map<std::string, std::string> FS_PACKAGES;

// Deletes the object `name` of a file connection: for "filesystem" and "local", the file
// <base>/<name>.<format> under the folder the connection names (metadata `path`, else the
// file:// URL), ".parquet" when no format is given. Answers (true, "DELETE"), or (true, "ABSENT")
// when no such file is there. A name that is empty, absolute, or holds "/", "\" or "..", and a
// format that is not a plain word, is a TeardownSkip: nothing outside the connection's folder is
// ever removed. Object stores (s3, gcs, azure, sftp) throw MissingPackage; any other type is a
// TeardownSkip. A delete that fails throws qel::Error.
std::pair<bool, std::string> delete_object(const std::string& type, const std::string& connection_url,
                                           const Value& metadata, const std::string& name,
                                           const std::optional<std::string>& format);

}  // namespace qel::federation::teardown
