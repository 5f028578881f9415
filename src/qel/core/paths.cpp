#include "qel/core/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "qel/core/errors.hpp"

namespace qel::paths {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Head and tail at the last "/", the head without trailing slashes unless it is all slashes.
// The path for a system call, or nothing when a NUL byte would cut it short.
std::optional<std::string> c_path(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(p);
}

std::pair<std::string, std::string> split(std::string_view p) {
  const std::size_t i = p.rfind('/') + 1;  // npos + 1 == 0
  std::string head(p.substr(0, i));
  std::string tail(p.substr(i));
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> home_of_user(const char* name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t buflen = size > 0 ? static_cast<std::size_t>(size) : 16384;
  for (;;) {
    std::vector<char> buf(buflen);
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = name ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                        : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buflen < (1u << 20)) {
      buflen *= 2;
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::string read_link(const std::string& p) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Resolves `rest` on top of the already resolved `path`, following links one component at a
// time. A component that does not exist is kept as written; a link loop stops the resolution
// and keeps the remainder unresolved (the second member is false then).
std::pair<std::string, bool> join_real(std::string path, std::string_view rest,
                                       std::map<std::string, std::optional<std::string>>& seen) {
  if (starts_with(rest, "/")) {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string name(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!path.empty()) {
        auto [head, tail] = split(path);
        path = tail == ".." ? join(join(head, ".."), "..") : head;
      } else {
        path = "..";
      }
      continue;
    }
    std::string newpath = join(path, name);
    struct stat st {};
    if (!c_path(newpath) || ::lstat(newpath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(newpath);
      continue;
    }
    auto known = seen.find(newpath);
    if (known != seen.end()) {
      if (known->second) {
        path = *known->second;
        continue;
      }
      return {join(newpath, rest), false};  // a loop: resolution of this link is under way
    }
    seen[newpath] = std::nullopt;
    auto [resolved, ok] = join_real(path, read_link(newpath), seen);
    if (!ok) return {join(resolved, rest), false};
    path = resolved;
    seen[newpath] = path;
  }
  return {path, true};
}

// Code points of a path, undecodable bytes mapped to U+DC80..U+DCFF so that every byte string
// matches consistently and distinct bytes stay distinct.
std::u32string decode_path(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xDC00 + b0);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// One element of a compiled wildcard pattern.
struct Token {
  enum Kind { Literal, AnyOne, Star, Set, Never } kind = Literal;
  char32_t ch = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive

  bool matches(char32_t c) const {
    switch (kind) {
      case Literal: return c == ch;
      case AnyOne: return true;
      case Never: return false;
      case Set: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) {
          if (lo <= c && c <= hi) {
            in = true;
            break;
          }
        }
        return in != negate;
      }
      case Star: break;
    }
    return false;
  }
};

// Builds the token for a bracket expression whose contents (between "[" and "]") are `stuff`.
// Hyphens split the contents into chunks; the last character of one chunk and the first of the
// next form a range, and a reversed range (z-a) is dropped along with its two ends. A leading
// "!" negates; "[]" never matches and "[!]" matches any one character.
Token bracket(const std::u32string& stuff) {
  std::vector<std::u32string> chunks;
  std::size_t i = 0;
  std::size_t k = (!stuff.empty() && stuff[0] == U'!') ? 2 : 1;
  const std::size_t j = stuff.size();
  for (;;) {
    k = k < j ? stuff.find(U'-', k) : std::u32string::npos;
    if (k == std::u32string::npos) break;
    chunks.push_back(stuff.substr(i, k - i));
    i = k + 1;
    k += 3;
  }
  std::u32string last = stuff.substr(std::min(i, j));
  if (!last.empty()) {
    chunks.push_back(last);
  } else {
    chunks.back() += U'-';  // a trailing hyphen is a literal one
  }
  for (std::size_t c = chunks.size() - 1; c > 0; --c) {
    if (chunks[c - 1].back() > chunks[c].front()) {
      chunks[c - 1] = chunks[c - 1].substr(0, chunks[c - 1].size() - 1) + chunks[c].substr(1);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
    }
  }

  Token t;
  t.kind = Token::Set;
  const bool all_empty = chunks.size() == 1 && chunks[0].empty();
  if (all_empty) {
    t.kind = Token::Never;
    return t;
  }
  if (chunks.size() == 1 && chunks[0] == U"!") {
    t.kind = Token::AnyOne;
    return t;
  }
  if (chunks[0].front() == U'!') {
    t.negate = true;
    chunks[0].erase(0, 1);
  }
  // A negation that leaves the first chunk empty turns the joining hyphen into a literal one,
  // and the next chunk's first character stops being a range end.
  bool literal_lead = false;
  if (chunks[0].empty() && chunks.size() > 1) {
    t.ranges.emplace_back(U'-', U'-');
    literal_lead = true;
  }
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::u32string& s = chunks[c];
    const bool range_in = c > 0 && !(c == 1 && literal_lead);
    const bool range_out = c + 1 < chunks.size() && !(c == 0 && literal_lead);
    for (std::size_t p = 0; p < s.size(); ++p) {
      if (p == 0 && range_in) continue;  // counted in the range that ends here
      if (p + 1 == s.size() && range_out) {
        t.ranges.emplace_back(s[p], chunks[c + 1].front());
        continue;
      }
      t.ranges.emplace_back(s[p], s[p]);
    }
  }
  return t;
}

std::vector<Token> compile(const std::u32string& pat) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = pat.size();
  while (i < n) {
    const char32_t c = pat[i++];
    Token t;
    if (c == U'*') {
      if (!out.empty() && out.back().kind == Token::Star) continue;
      t.kind = Token::Star;
    } else if (c == U'?') {
      t.kind = Token::AnyOne;
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        t.ch = U'[';  // no closing bracket: a literal "["
      } else {
        t = bracket(pat.substr(i, j - i));
        i = j + 1;
      }
    } else {
      t.ch = c;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string home_dir() { return expand_home("~"); }

std::string expand_home(std::string_view p) {
  if (!starts_with(p, "~")) return std::string(p);
  std::size_t i = p.find('/', 1);
  if (i == std::string_view::npos) i = p.size();
  std::optional<std::string> home;
  if (p.find('\0') != std::string_view::npos) return std::string(p);
  if (i == 1) {
    if (const char* env = std::getenv("HOME")) {
      home = env;
    } else {
      home = home_of_user(nullptr);
    }
  } else {
    home = home_of_user(std::string(p.substr(1, i - 1)).c_str());
  }
  if (!home) return std::string(p);
  while (!home->empty() && home->back() == '/') home->pop_back();
  std::string out = *home + std::string(p.substr(i));
  return out.empty() ? "/" : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (starts_with(b, "/")) return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  int initial = 0;
  if (starts_with(p, "/")) initial = (starts_with(p, "//") && !starts_with(p, "///")) ? 2 : 1;
  std::vector<std::string_view> out;
  for (std::string_view comp : components(p)) {
    if (comp == ".") continue;
    if (comp != ".." || (initial == 0 && out.empty()) || (!out.empty() && out.back() == "..")) {
      out.push_back(comp);
    } else if (!out.empty()) {
      out.pop_back();
    }
  }
  std::string result(static_cast<std::size_t>(initial), '/');
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string abspath(std::string_view p) {
  if (starts_with(p, "/")) return normpath(p);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    const int err = errno;
    throw Error("current folder: " + errno_text(err));
  }
  return normpath(join(cwd.get(), p));
}

std::string relpath(std::string_view p, std::string_view start) {
  if (p.empty()) throw Error("no path specified");
  const std::string abs_start = abspath(start.empty() ? "." : start);
  const std::string abs_path = abspath(p);
  const auto from = components(abs_start);
  const auto to = components(abs_path);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) out = join(out, "..");
  for (std::size_t i = common; i < to.size(); ++i) out = join(out, to[i]);
  return out.empty() ? "." : out;
}

std::string dirname(std::string_view p) { return split(p).first; }

std::string basename(std::string_view p) { return split(p).second; }

std::string extension(std::string_view p) {
  const std::size_t sep = p.rfind('/');
  const std::size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  // Leading dots of the name do not start a suffix (".bashrc", "..x").
  const std::size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
  for (std::size_t i = name_start; i < dot; ++i) {
    if (p[i] != '.') return std::string(p.substr(dot));
  }
  return {};
}

std::string realpath(std::string_view p) {
  std::map<std::string, std::optional<std::string>> seen;
  return abspath(join_real("", p, seen).first);
}

bool exists(std::string_view p) {
  const auto path = c_path(p);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0;
}

std::optional<double> mtime(std::string_view p) {
  const auto path = c_path(p);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool lexists(std::string_view p) {
  const auto path = c_path(p);
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) == 0;
}

bool is_dir(std::string_view p) {
  const auto path = c_path(p);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(std::string_view p) {
  const auto path = c_path(p);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_link(std::string_view p) {
  const auto path = c_path(p);
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void make_dirs(std::string_view p, unsigned mode) {
  if (!c_path(p)) throw Error(std::string(p) + ": " + errno_text(EINVAL));
  auto [head, tail] = split(p);
  if (tail.empty()) std::tie(head, tail) = split(head);
  if (!head.empty() && !tail.empty() && !exists(head)) {
    // Parents get the default mode; only the last folder gets `mode`, as mkdir -p does.
    make_dirs(head);
    if (tail == ".") return;
  }
  const std::string path(p);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    if (err == EEXIST && is_dir(path)) return;
    throw Error(path + ": " + errno_text(err));
  }
}

void walk(std::string_view root, const std::function<void(WalkStep&)>& visit) {
  // An explicit stack keeps very deep trees from exhausting the call stack; children are pushed
  // in reverse so they come off in sorted order, giving the same order as recursion.
  if (!c_path(root)) return;
  std::vector<std::string> stack{std::string(root)};
  bool first = true;
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    // Below the root a folder is opened without following links, so a folder swapped for a link
    // after it was listed is not entered.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!first) flags |= O_NOFOLLOW;
    first = false;
    const int fd = ::open(dir.c_str(), flags);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    WalkStep step;
    step.dir = dir;
    bool failed = false;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        failed = errno != 0;
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_folder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      (is_folder ? step.dirs : step.files).push_back(name);
    }
    ::closedir(d);
    if (failed) continue;
    std::sort(step.dirs.begin(), step.dirs.end());
    std::sort(step.files.begin(), step.files.end());
    visit(step);
    for (auto it = step.dirs.rbegin(); it != step.dirs.rend(); ++it) {
      stack.push_back(join(step.dir, *it));
    }
  }
}

bool fnmatch(std::string_view name, std::string_view pattern) {
  const std::u32string s = decode_path(name);
  const std::vector<Token> toks = compile(decode_path(pattern));
  // Every token but "*" takes exactly one character, so remembering only the latest star is
  // enough: on a mismatch the star takes one more character and matching resumes after it.
  std::size_t si = 0;
  std::size_t ti = 0;
  std::size_t star = std::string::npos;
  std::size_t star_si = 0;
  while (si < s.size()) {
    if (ti < toks.size() && toks[ti].kind == Token::Star) {
      star = ti++;
      star_si = si;
    } else if (ti < toks.size() && toks[ti].matches(s[si])) {
      ++ti;
      ++si;
    } else if (star != std::string::npos) {
      ti = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < toks.size() && toks[ti].kind == Token::Star) ++ti;
  return ti == toks.size();
}

std::optional<std::string> find_upward(std::string_view start, std::string_view name) {
  for (std::string dir = abspath(start);;) {
    if (is_file(join(dir, name))) return dir;
    std::string parent = dirname(dir);
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

bool is_within(std::string_view path, std::string_view root) {
  const std::string p = realpath(path);
  const std::string r = realpath(root);
  if (p == r) return true;
  const std::string prefix = r.back() == '/' ? r : r + "/";
  return starts_with(p, prefix);
}

}  // namespace qel::paths
