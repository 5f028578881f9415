#include "qel/portal/maskview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::maskview {

std::string MaskedText::head(std::size_t chars) const { return text::cut(text_, chars); }

MaskedText MaskedText::prefix(std::size_t chars) const { return MaskedText(head(chars)); }

std::vector<std::string_view> MaskedText::lines() const {
  std::vector<std::string_view> out;
  const std::string_view all(text_);
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t nl = all.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? all.size() : nl + 1;
    out.push_back(all.substr(start, end - start));
    start = end;
  }
  return out;
}

Masks::Masks(const std::string& project_dir, const std::optional<std::string>& profiles_dir)
    : also_(secrets::environment_values(utils::siteprefs::remember_settings_secrets(project_dir, profiles_dir))) {}

MaskedText Masks::text(std::string_view raw, bool cut_short) const {
  return MaskedText(secrets::mask_secrets(raw, also_, cut_short));
}

std::string Masks::json(std::string_view json_text) const { return secrets::mask_secrets_in_json(json_text, also_); }

Value Masks::value(const Value& raw) const {
  // Walked in place rather than through its JSON text, so a number keeps its kind and an exact
  // decimal its digits.
  if (raw.is_number() || is_big_integer(raw) || is_exact_decimal(raw)) {
    const std::string shown = json_text(raw);
    return also_.in_text(secrets::known_values()->in_text(shown)) == shown ? raw : Value(std::string(secrets::MASK));
  }
  if (raw.is_string()) return text(raw.get_ref<const std::string&>()).str();
  if (raw.is_array()) {
    Value out = Value::array();
    for (const Value& item : raw) out.push_back(value(item));
    return out;
  }
  if (raw.is_object()) {
    Value out = Value::object();
    for (const auto& [key, item] : raw.items()) {
      const bool secret = secrets::is_secret_like(key) && (item.is_string() || item.is_number()) && !is_empty(item);
      out[text(key).str()] = secret ? Value(std::string(secrets::MASK)) : value(item);
    }
    return out;
  }
  return raw;
}

namespace {

// Opens `path` for reading when it is a regular file (a FIFO would hang the read, a device would
// never end); -1 with the system's words otherwise.
int _open_regular(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno_text(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file";
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    error = errno_text(errno);
    return -1;
  }
  // Swapped for something else between the look and the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "not a regular file";
    return -1;
  }
  return fd;
}

struct Fd {
  int fd;
  explicit Fd(int opened) : fd(opened) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Stop { End, Lines, Bytes };

// Reads `fd` into `bytes` up to the bound; how the read stopped. False with the system's words
// when a read fails.
bool _read_bounded(int fd, const Bound& bound, std::string& bytes, Stop& stop, std::string& error) {
  char chunk[65536];
  std::size_t scanned = 0;
  std::size_t lines = 0;
  bool eof = false;
  for (;;) {
    // The line ends of what came in since the last look.
    while (bound.max_lines > 0 && scanned < bytes.size()) {
      const char c = bytes[scanned];
      if (c == '\r' && scanned + 1 == bytes.size() && !eof) break;  // its "\n" may come next
      if (c == '\n' || c == '\r') {
        scanned += c == '\r' && scanned + 1 < bytes.size() && bytes[scanned + 1] == '\n' ? 2 : 1;
        if (++lines == bound.max_lines) {
          stop = eof && scanned == bytes.size() ? Stop::End : Stop::Lines;
          bytes.resize(scanned);
          return true;
        }
      } else {
        ++scanned;
      }
    }
    if (eof) break;
    // One byte past the bound tells whether the file goes on.
    if (bytes.size() > bound.max_bytes) {
      bytes.resize(bound.max_bytes);
      stop = Stop::Bytes;
      return true;
    }
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, bound.max_bytes + 1 - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    if (n == 0)
      eof = true;
    else
      bytes.append(chunk, static_cast<std::size_t>(n));
  }
  stop = Stop::End;
  return true;
}

}  // namespace

FileText read_file(const Masks& masks, const std::string& path, const Bound& bound) {
  FileText out;
  std::string error;
  const Fd file{_open_regular(path, error)};
  std::string bytes;
  Stop stop = Stop::End;
  if (file.fd < 0 || !_read_bounded(file.fd, bound, bytes, stop, error)) {
    out.error = error;
    return out;
  }
  const std::string decoded = text::universal_newlines(text::decode_utf8(bytes));
  bytes.clear();
  out.whole = stop == Stop::End;
  if (stop != Stop::Bytes) {
    out.text = masks.text(decoded);
    return out;
  }
  // Cut inside a line: nothing near the cut is shown.
  const MaskedText masked = masks.text(decoded, true);
  const std::size_t n = text::length(masked.str());
  out.text = masked.prefix(n > CUT_MARGIN_CHARS ? n - CUT_MARGIN_CHARS : 0);
  return out;
}

EditableFile read_for_edit(const Masks& masks, const std::string& path) {
  EditableFile out;
  out.raw = files::read_regular_text(path);
  out.seen = masks.text(text::universal_newlines(text::decode_utf8(out.raw)));
  return out;
}

Value read_json_file(const Masks& masks, const std::string& path, std::size_t max_bytes) {
  return parse_json(masks.json(files::read_regular_text(path, max_bytes)));
}

std::vector<Value> journal(const Masks& masks, const std::string& project_dir) {
  std::vector<Value> out = utils::operations::read_executions(project_dir);
  for (Value& record : out) record = masks.value(record);
  return out;
}

CommandRun run_command(const Masks& masks, const process::Options& options, std::string_view between) {
  const process::Result r = process::run(options);
  CommandRun out;
  out.code = r.code;
  out.timed_out = r.timed_out;
  out.output = masks.text(text::decode_utf8(r.out) + std::string(between) + text::decode_utf8(r.err));
  return out;
}

}  // namespace qel::portal::maskview
