// File systems that refuse writes the way a user's disk does, for the tests of what a run proves
// before it changes anything: a small tmpfs that fills up, and a file the kernel will not let
// anyone replace (the immutable attribute). Both need privileges a test may lack (CAP_SYS_ADMIN, a
// file system with the attribute): `why_not` then says so and the test skips.
#pragma once

#include <string>

namespace qel::testing {

// A tmpfs of `kib` KiB mounted at a new folder, unmounted (and the folder removed) at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, std::size_t kib);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return folder_; }
  // Bytes free on it now.
  long long free_bytes() const;
  // Writes `path` (on the disk) until at most `leave` bytes are free.
  void fill(const std::string& path, long long leave) const;

 private:
  std::string folder_;
  std::string why_not_;
};

// Sets the immutable attribute of `path` (no rename over it, no write, no unlink) and clears it
// at the end.
class Immutable {
 public:
  explicit Immutable(const std::string& path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string path_;
  std::string why_not_;
};

}  // namespace qel::testing
