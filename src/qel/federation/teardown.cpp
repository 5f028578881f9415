#include "qel/federation/teardown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qel::federation::teardown {

namespace {

class _LocalFile final : public ReadableFile {
 public:
  explicit _LocalFile(int fd) : fd_(fd) {}
  ~_LocalFile() override { ::close(fd_); }
  _LocalFile(const _LocalFile&) = delete;
  _LocalFile& operator=(const _LocalFile&) = delete;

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(path + ": " + errno_text(errno));
  return std::make_unique<_LocalFile>(fd);
}

std::unique_ptr<FileSystem> _fs_s3(const std::string&, const Value&, const Value&, const Value&) { _unavailable("s3"); }
std::unique_ptr<FileSystem> _fs_azure(const std::string&, const Value&, const Value&, const Value&) {
  _unavailable("azure");
}
std::unique_ptr<FileSystem> _fs_gcs(const std::string&, const Value&, const Value&, const Value&) { _unavailable("gcs"); }
std::unique_ptr<FileSystem> _fs_sftp(const std::string&, const Value&, const Value&, const Value&) {
  _unavailable("sftp");
}

}  // namespace qel::federation::teardown
