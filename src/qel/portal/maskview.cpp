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

namespace {

// `text` without its NUL characters (the same text when it holds none).
std::string _without_nuls(std::string_view text) {
  std::string out(text);
  std::erase(out, '\0');
  return out;
}

// `v` with the NUL characters of every string and key dropped.
Value _json_without_nuls(const Value& v) {
  if (v.is_string()) return _without_nuls(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& item : v) out.push_back(_json_without_nuls(item));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [key, item] : v.items()) out[_without_nuls(key)] = _json_without_nuls(item);
    return out;
  }
  return v;
}

}  // namespace

MaskedText Masks::text(std::string_view raw, bool cut_short) const {
  if (raw.find('\0') != std::string_view::npos)
    return MaskedText(secrets::mask_secrets(_without_nuls(raw), also_, cut_short));
  return MaskedText(secrets::mask_secrets(raw, also_, cut_short));
}

std::string Masks::json(std::string_view json_text) const {
  if (json_text.find('\0') != std::string_view::npos)
    return secrets::mask_secrets_in_json(_without_nuls(json_text), also_);
  if (json_text.find("\\u0000") != std::string_view::npos) {
    try {
      return secrets::mask_secrets_in_json(qel::json_text(_json_without_nuls(parse_json(json_text))), also_);
    } catch (const std::exception&) {
      // Not JSON: the masks read it as free text, where an escape is no NUL.
    }
  }
  return secrets::mask_secrets_in_json(json_text, also_);
}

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

// Reads `fd` into `bytes` until it holds `n` bytes or the file ends. False with the system's words
// when a read fails.
bool _read_upto(int fd, std::size_t n, std::string& bytes, std::string& error) {
  char chunk[4096];
  while (bytes.size() < n) {
    const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, n - bytes.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

enum class Encoding { Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE, NotText };

// How many first bytes of a file the view looks at to tell how it is written.
constexpr std::size_t SNIFF_BYTES = 4096;

// Whether `head` reads as UTF-32 (a last partial unit aside): every unit a code point other than
// U+0000 and no surrogate.
bool _fits_utf32(std::string_view head, bool big_endian) {
  if (head.size() < 4) return false;
  for (std::size_t at = 0; at + 4 <= head.size(); at += 4) {
    char32_t cp = 0;
    for (std::size_t k = 0; k < 4; ++k)
      cp = (cp << 8) | static_cast<unsigned char>(head[at + (big_endian ? k : 3 - k)]);
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

// Whether `head` reads as UTF-16 of mostly Latin letters (a last partial unit aside): every NUL
// byte the high byte of its unit (odd places in little-endian, even ones in big-endian), so no
// unit is U+0000, and at least half the high bytes NUL. Text of another kind with a stray NUL
// read as UTF-16 would pair its bytes into other characters, out of the masks' sight.
bool _fits_utf16(std::string_view head, bool big_endian) {
  const std::size_t units = head.size() / 2;
  std::size_t latin = 0;
  for (std::size_t at = 0; at + 2 <= head.size(); at += 2) {
    if (head[at + (big_endian ? 1 : 0)] == '\0') return false;  // the low byte
    if (head[at + (big_endian ? 0 : 1)] == '\0') ++latin;
  }
  return units > 0 && 2 * latin >= units;
}

// Whether `body` (after a UTF-16 or UTF-32 byte-order mark) holds no NUL and no byte past ASCII:
// such bytes are ASCII text behind two stray bytes, not text of the mark's kind (UTF-32 always
// holds NULs, and UTF-16 without any has bytes past ASCII in nearly every character).
bool _ascii_behind_mark(std::string_view body) {
  return std::all_of(body.begin(), body.end(),
                     [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
}

// How a file whose first bytes are `head` is written: its byte-order mark says (unless plain ASCII
// follows it), else the pattern of its NUL bytes (UTF-16 of Latin letters holds one in every
// other byte, UTF-32 three in four); a head without NUL is UTF-8, any other NUL makes it no text.
// `mark` is the byte-order mark's length, which the decoding skips (UTF-8's is kept, as it always
// was).
Encoding _sniff(std::string_view head, std::size_t& mark) {
  mark = 0;
  const auto starts = [&](std::string_view m) { return head.substr(0, m.size()) == m; };
  using namespace std::string_view_literals;
  const auto marked = [&](std::size_t length, Encoding encoding) {
    if (_ascii_behind_mark(head.substr(length))) return Encoding::Utf8;
    mark = length;
    return encoding;
  };
  if (starts("\x00\x00\xFE\xFF"sv)) return marked(4, Encoding::Utf32BE);
  if (starts("\xFF\xFE\x00\x00"sv)) return marked(4, Encoding::Utf32LE);
  if (starts("\xFE\xFF"sv)) return marked(2, Encoding::Utf16BE);
  if (starts("\xFF\xFE"sv)) return marked(2, Encoding::Utf16LE);
  if (head.find('\0') == std::string_view::npos) return Encoding::Utf8;
  if (_fits_utf32(head, false)) return Encoding::Utf32LE;
  if (_fits_utf32(head, true)) return Encoding::Utf32BE;
  if (_fits_utf16(head, false)) return Encoding::Utf16LE;
  if (_fits_utf16(head, true)) return Encoding::Utf16BE;
  return Encoding::NotText;
}

// `text` up to the end of its `lines`th line; whether that cut anything.
bool _cut_lines(std::string& text, std::size_t lines) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < lines; ++n) {
    at = text.find('\n', at);
    if (at == std::string::npos) return false;
    ++at;
  }
  if (at >= text.size()) return false;
  text.resize(at);
  return true;
}

}  // namespace

FileText read_file(const Masks& masks, const std::string& path, const Bound& bound) {
  FileText out;
  std::string error;
  const Fd file{_open_regular(path, error)};
  std::string bytes;
  Stop stop = Stop::End;
  if (file.fd < 0 || !_read_upto(file.fd, std::min(SNIFF_BYTES, bound.max_bytes + 1), bytes, error)) {
    out.error = error;
    return out;
  }
  std::size_t mark = 0;
  const Encoding encoding = _sniff(bytes, mark);
  if (encoding == Encoding::NotText) {
    out.error = NOT_TEXT;
    return out;
  }
  // A UTF-16 or UTF-32 file is read whole to the byte bound, and its lines counted once decoded.
  const bool utf8 = encoding == Encoding::Utf8;
  if (!_read_bounded(file.fd, utf8 ? bound : Bound{.max_bytes = bound.max_bytes}, bytes, stop, error)) {
    out.error = error;
    return out;
  }
  std::string decoded;
  if (utf8) {
    decoded = text::decode_utf8(bytes);
  } else {
    const std::string_view body = std::string_view(bytes).substr(std::min(mark, bytes.size()));
    const bool big = encoding == Encoding::Utf16BE || encoding == Encoding::Utf32BE;
    decoded = encoding == Encoding::Utf16LE || encoding == Encoding::Utf16BE ? text::decode_utf16(body, big)
                                                                             : text::decode_utf32(body, big);
  }
  bytes.clear();
  // A NUL past the first bytes, or one that the decoding gives.
  if (decoded.find('\0') != std::string::npos) {
    out.error = NOT_TEXT;
    return out;
  }
  decoded = text::universal_newlines(decoded);
  if (!utf8 && bound.max_lines > 0 && _cut_lines(decoded, bound.max_lines)) stop = Stop::Lines;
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
  if (out.raw.find('\0') != std::string::npos) throw files::FileError(std::string(NOT_TEXT));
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
