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
#include "qel/portal/maskview.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::parlex {

// Folder names pruned at any depth, compared exactly: the project's own skip list.
inline const std::set<std::string, std::less<>>& SKIP_DIRS = utils::siteprefs::PROJECT_SKIP_DIRS;
// Searched in a file's own name (case-insensitive): .env*, *profiles.yml, credentials, secret,
// *.key, *.pem.
const Regex& SECRET_FILE_RE();
// The most characters of one file that a read returns.
inline constexpr std::size_t MAX_FILE_CHARS = 40000;
// The longest search pattern, in characters: a search is a map of where something is used, and
// a longer pattern (or its literal form) is past what the expression engine compiles.
inline constexpr std::size_t MAX_PATTERN_CHARS = 2000;

// What a text argument of a tool names.
enum class ArgKind {
  Path,       // a path or a path prefix: to be opened, listed, written or looked for
  Pattern,    // a search pattern
  AssetName,  // the name of a saved asset, which names its file
};

// Relative paths ("/"-separated) of the project's files in walk order: a folder's files (sorted by
// code point), then its sub-folders in turn; at most 800; only paths beginning with `prefix` when
// it is not empty. Unreadable folders are passed over; a prefix that checked_arg refuses raises.
std::vector<std::string> list_project_files(const std::string& project_dir, const std::string& prefix = "");

// {path, kind "directory", files (first 200 of the listing under it)} or
// {path, kind "file", content (first 40000 characters), truncated}. The file is read through the
// masked view: `content` is the first 40000 characters of its masked text, and `truncated` says
// that the masked text goes on. ChatError 400 (a path that checked_arg refuses, a bad path, or
// outside the project), 403 (a secret file) or 404 (cannot be read, or no text: a file holding NUL
// bytes that is no UTF-16 or UTF-32 text, maskview::NOT_TEXT).
Value read_project_file(const maskview::Masks& masks, const std::string& project_dir, const std::string& rel_path);
// The same with the masks of the project's own settings.
Value read_project_file(const std::string& project_dir, const std::string& rel_path);

// {pattern, matches [{file, line, text}] (at most 100), truncated}: a case-insensitive regular
// expression when `pattern` is a valid one, else (or when it finds nothing, or is too costly to
// run) the pattern as literal text. Each file is read through the masked view (its first 5001
// lines, at most GREP_FILE_BYTES; a file that is no text, a database file among them, is passed
// over): the pattern is matched against masked lines and a match shows a masked line cut to 200
// characters, so no answer depends on what a mask hides. ChatError 400
// for an empty pattern, and "pattern too long (at most 2000 characters)" for a longer one.
Value grep_project(const maskview::Masks& masks, const std::string& project_dir, const std::string& pattern,
                   const std::string& prefix = "");
// The same with the masks of the project's own settings.
Value grep_project(const std::string& project_dir, const std::string& pattern, const std::string& prefix = "");
// The most bytes of one file that a search reads (of a file without line ends, the first part
// only).
inline constexpr std::size_t GREP_FILE_BYTES = 8u << 20;

namespace detail {

// The one check of every path, prefix and pattern that a tool takes, made before any other test
// of it: a NUL byte anywhere (the system calls stop at it, so the name the checks see and the
// name that is opened would differ), or in a path or asset name any control character (a tab or
// a line end included: a path is trimmed of blanks only), is refused with ChatError 400 and the
// tool's own word for a bad one: "bad path '...'", "bad pattern '...'", "bad asset name '...'",
// the text quoted with each such character written as a backslash, "u" and four hexadecimal
// digits. Answers `arg` as it is otherwise.
const std::string& checked_arg(const std::string& arg, ArgKind kind = ArgKind::Path);

}  // namespace detail

}  // namespace qel::portal::parlex
