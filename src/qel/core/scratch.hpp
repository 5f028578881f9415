// Scratch folders: private working space that goes away with everything in it.
#pragma once

#include <string>

namespace qel::files {

// A private folder (mode 0700, made by mkdtemp) under `parent`, which is made when missing; its
// name is `prefix` and six random characters. Removed with everything in it when the object ends
// (links are removed, never followed). Throws FileError when it cannot be made.
class ScratchDir {
 public:
  ScratchDir(const std::string& parent, const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qel::files
