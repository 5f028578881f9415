// What the parlex_*.cpp files share and nothing outside the module uses.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace qel::portal::parlex::detail {

// The files of one project that are never listed, searched or read, beyond the secret-looking
// names: the key files that the outputs of the project's profiles.yml name (`keyfile`,
// `private_key_path`), as real paths. Read afresh for each call of a tool.
struct SecretFiles {
  explicit SecretFiles(const std::string& project_dir);
  // Whether a file's own name (or the name its link resolves to) marks it secret: the
  // secret-looking names, SSH and client keys, password files, key stores.
  static bool secret_name(std::string_view name);
  // Whether the path (relative or real) goes through a ".git" folder, or is ".git" itself.
  static bool in_git(std::string_view path);
  // Whether the real path is one of the profile's key files.
  bool key_file(const std::string& real_path) const;

  std::set<std::string> key_files;
};

}  // namespace qel::portal::parlex::detail
