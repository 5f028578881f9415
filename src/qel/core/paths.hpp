// Path texts and the file system, the way the system's users expect them to behave.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::paths {

// "~" and "~user" at the start replaced by that home folder; anything else unchanged.
std::string expand_home(std::string_view p);
std::string home_dir();
// Join like a shell path: an absolute later part restarts the path; "" adds a trailing "/".
std::string join(std::string_view a, std::string_view b);
template <typename... Rest>
std::string join(std::string_view a, std::string_view b, Rest&&... rest) {
  return join(join(a, b), std::forward<Rest>(rest)...);
}
// Lexical: collapses "//", "." and "a/.." without touching the file system; "" gives ".".
std::string normpath(std::string_view p);
std::string abspath(std::string_view p);
// Lexical relative path of p from start (both made absolute first).
std::string relpath(std::string_view p, std::string_view start = ".");
std::string dirname(std::string_view p);
std::string basename(std::string_view p);
// Suffix with its dot ("a.tar.gz" -> ".gz"; ".bashrc" -> "").
std::string extension(std::string_view p);
// Resolved path (links followed); missing tails are kept lexically.
std::string realpath(std::string_view p);

bool exists(std::string_view p);   // follows links: a dangling link does not exist
bool lexists(std::string_view p);  // the entry itself
bool is_dir(std::string_view p);
bool is_file(std::string_view p);
// The last modification of what `p` names (links followed), in seconds since the epoch with
// fractions; absent when it cannot be read.
std::optional<double> mtime(std::string_view p);
bool is_link(std::string_view p);
// mkdir -p (parents with the default mode, the last folder with `mode`); an existing folder is
// fine. Throws qel::Error "<the folder that failed>: <platform words>".
void make_dirs(std::string_view p, unsigned mode = 0777);

struct WalkStep {
  std::string dir;
  std::vector<std::string> dirs;   // names; the callback may erase entries to prune
  std::vector<std::string> files;  // names (links to folders are listed here, not entered)
};
// Top-down; a folder's files before its sub-folders; names sorted; unreadable folders skipped.
// A folder is visited, then the sub-folders left in its step's `dirs` are walked in order.
void walk(std::string_view root, const std::function<void(WalkStep&)>& visit);

// Shell-wildcard match (*, ?, [seq], [!seq]), case-sensitive; "*" also matches "/"; a "[" without
// its "]" is a literal. "?" takes one character (a UTF-8 code point).
bool fnmatch(std::string_view name, std::string_view pattern);

// The nearest folder at or above `start` (made absolute) that holds a file `name` (a dbt
// project's folder for "dbt_project.yml"); nullopt when no folder up to "/" has one.
std::optional<std::string> find_upward(std::string_view start, std::string_view name);

// Whether `path` lies at or under `root` once both are resolved (links followed).
bool is_within(std::string_view path, std::string_view root);

}  // namespace qel::paths
