/*
 * Reads local files back and deletes single objects from a connection's folder with plain POSIX
 * calls, while the object-store openers do nothing but throw. delete_object settles the type, the
 * name, the format and the folder, in that order, before it looks at the disk. Refusals have error
 * types of their own; a system call that fails becomes a plain Error with the errno text.
 */
#include "qel/federation/teardown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

namespace qel::federation::teardown {

namespace {

// Owns its descriptor from construction on; copying is deleted because a second owner would close
// the same descriptor twice.
class LocalFile final : public ReadableFile {
 public:
  explicit LocalFile(int fd) : fd_(fd) {}
  ~LocalFile() override { ::close(fd_); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Loops because ::read may return fewer bytes than asked before the end of the file. An
  // interrupted call is retried and a result of 0 ends the loop: with 10 bytes left and n = 64 the
  // answer has 10 bytes, and the next call gives an empty string.
  std::string read(std::size_t n) override {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Error("read failed: " + errno_text(errno));
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_;
};

[[noreturn]] void _unavailable(const char* store) {
  throw FileSystemUnavailable(std::string(store) +
                              ": no client for this object store is built into qel, so its objects cannot be "
                              "reached from this process");
}

}  // namespace

std::unique_ptr<ReadableFile> LocalFileSystem::open(const std::string& path, const std::string& mode) {
  if (mode != "rb") throw Error("file mode not offered: " + mode);
  // O_CLOEXEC keeps the descriptor out of programs that this process starts by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(path + ": " + errno_text(errno));
  return std::make_unique<LocalFile>(fd);
}

std::unique_ptr<FileSystem> fs_s3(const std::string&, const Value&, const Value&, const Value&) { _unavailable("s3"); }
std::unique_ptr<FileSystem> fs_azure(const std::string&, const Value&, const Value&, const Value&) {
  _unavailable("azure");
}
std::unique_ptr<FileSystem> fs_gcs(const std::string&, const Value&, const Value&, const Value&) {
  _unavailable("gcs");
}
std::unique_ptr<FileSystem> fs_sftp(const std::string&, const Value&, const Value&, const Value&) {
  _unavailable("sftp");
}

const std::map<std::string, std::string> FS_PACKAGES = {
    {"s3", "s3fs"}, {"gcs", "gcsfs"}, {"azure", "adlfs"}, {"sftp", "paramiko"}};

std::pair<bool, std::string> delete_object(const std::string& type_in, const std::string& connection_url,
                                           const Value& metadata, const std::string& name,
                                           const std::optional<std::string>& format) {
  std::string type;
  for (char c : type_in) type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Looked up before the general type check, so that these stores are reported with the package
  // they lack.
  if (auto it = FS_PACKAGES.find(type); it != FS_PACKAGES.end())
    throw MissingPackage(it->second,
                         "deleting " + type + " objects needs " + it->second + ", which this build does not carry");
  if (type != "filesystem" && type != "local" && type != "file")
    throw TeardownSkip("no way to delete objects of a " + type + " connection");
  // A NUL is refused too, since c_str() below would end the path there and name another file.
  if (name.empty() || name[0] == '/' || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
    throw TeardownSkip("'" + name + "' is not a plain object name; nothing outside the connection's folder is deleted");
  std::string fmt = format && !format->empty() ? *format : "parquet";
  for (char c : fmt)
    if (!std::isalnum(static_cast<unsigned char>(c))) throw TeardownSkip("'" + fmt + "' is not a file format");
  std::string base;
  if (metadata.is_object() && metadata.contains("path") && metadata["path"].is_string())
    base = metadata["path"].get<std::string>();
  if (base.empty() && connection_url.rfind("file://", 0) == 0) base = connection_url.substr(7);
  if (base.empty()) throw TeardownSkip("the connection names no folder");
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string path = base + "/" + name + "." + fmt;
  struct stat st {};
  // lstat looks at a link itself, as unlink does: a dangling symbolic link counts as present and
  // is removed, and a link's target is not touched.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {true, "ABSENT"};
    throw Error(path + ": " + errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) throw TeardownSkip(path + " is a folder; qel deletes only the files it wrote");
  if (::unlink(path.c_str()) != 0) throw Error(path + ": " + errno_text(errno));
  return {true, "DELETE"};
}

}  // namespace qel::federation::teardown
