// The assistant's read-only view of the project: the listing, one file or folder read, and the
// search of file contents. All three agree on what the project holds: noise folders pruned, secret
// files never listed, searched or read, nothing read outside the project (links included).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::parlex {

// Folder names pruned at any depth, compared exactly: the project's own skip list.
inline const std::set<std::string, std::less<>>& _SKIP_DIRS = utils::siteprefs::PROJECT_SKIP_DIRS;
// Searched in a file's own name (case-insensitive): .env*, *profiles.yml, credentials, secret,
// *.key, *.pem.
const Regex& _SECRET_FILE_RE();
// The most characters of one file that a read returns.
inline constexpr std::size_t MAX_FILE_CHARS = 40000;

// Relative paths ("/"-separated) of the project's files in walk order: a folder's files (sorted by
// code point), then its sub-folders in turn; at most 800; only paths beginning with `prefix` when
// it is not empty. Never raises: unreadable folders are passed over.
std::vector<std::string> list_project_files(const std::string& project_dir,
                                            const std::string& prefix = "");

// {path, kind "directory", files (first 200 of the listing under it)} or
// {path, kind "file", content (first 40000 characters), truncated}. ChatError 400 (bad path, or
// outside the project), 403 (a secret file) or 404 (cannot be read).
Value read_project_file(const std::string& project_dir, const std::string& rel_path);

// {pattern, matches [{file, line, text}] (at most 100), truncated}: a case-insensitive regular
// expression when `pattern` is a valid one, else (or when it finds nothing, or is too costly to
// run) the pattern as literal text. ChatError 400 for an empty pattern.
Value grep_project(const std::string& project_dir, const std::string& pattern,
                   const std::string& prefix = "");

}  // namespace qel::portal::parlex
