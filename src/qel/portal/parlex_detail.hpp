// What the parlex_*.cpp files share and nothing outside the module uses.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qel/core/value.hpp"

namespace qel::portal::project {
class ProjectIndex;
}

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

// The APPLY procedures, one per proposal kind; each gets the record already out of the store.
Value _apply_file(const Value& record, const std::string& project_dir, const std::string& pid);
Value _apply_edit(const Value& record, const std::string& project_dir, const std::string& pid);
Value _apply_choice(const Value& record, const std::string& project_dir, const std::string& pid,
                    const std::optional<std::string>& option);
Value _apply_run(const Value& record, const std::string& project_dir);
Value _apply_shell(const Value& record, const std::string& project_dir, const std::string& pid);
Value _apply_job(const Value& record, const std::string& project_dir, const std::string& pid);
Value _apply_propagate(const Value& record, const project::ProjectIndex* index,
                       const std::string& project_dir, const std::string& pid);
Value _apply_metadata_export(const Value& record, const std::string& project_dir,
                             const std::string& pid);

// A required field of a record as text (its text form when not a string); MissingField when
// the record lacks it.
std::string _required_text(const Value& record, const std::string& key);
// An optional field as text: absent when missing, null or empty.
std::optional<std::string> _optional_text(const Value& record, const std::string& key);

}  // namespace qel::portal::parlex::detail
