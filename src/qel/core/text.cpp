/*
 * Helpers over UTF-8 byte strings: measuring, cutting, padding, stripping, splitting, case
 * mapping, transcoding, shell words and percent-encoding, several of them matching Python's string
 * methods. The functions that work by character walk forward through _step, which reports one code
 * point or one malformed run at a time, so their counts and offsets agree. A malformed run counts
 * as one character; decoding turns it into U+FFFD, while cutting and splitting copy its bytes
 * through unchanged. Code points built from other encodings are written through append_utf8, which
 * emits only well-formed UTF-8. Nothing is kept between calls.
 */
#include "qel/core/text.hpp"
#include "qel/core/shell_words.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>

namespace qel::text {

namespace {

// U+FFFD in UTF-8. It takes three bytes, so decoding a text with many bad bytes can outgrow the
// reserved size; the reserve calls are only a first estimate.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// One decoding step: a code point and the bytes it took. An invalid sequence is its maximal
// valid prefix (at least one byte), the unit that Python's "replace" error handler and the
// Unicode standard's recommended practice turn into one U+FFFD.
struct Step {
  // U+FFFD when ok is false. A genuine U+FFFD in the text has the same cp with ok true, so callers
  // must test ok, not cp.
  char32_t cp;
  std::size_t len;
  bool ok;
};

inline bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Needs i < s.size(). A failure at byte k returns the k bytes accepted so far and leaves the
// offending byte for the next step: in E2 82 41 the 41 is no continuation, so the result is a bad
// run of length 2 and the following step reads "A". The length is at least 1, which is what lets
// every loop over it end.
Step _step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII, and F5 to FF
  // because they would pass U+10FFFF. Like a stray continuation byte, they reach the last branch
  // and count as one bad byte.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrowed range; it alone decides whether a sequence is overlong,
    // a surrogate or too large.
    const bool good = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!good) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The loop leaves k one past need, which is the full length: 3 for E2 82 AC, where need is 2.
  return {cp, k, true};
}

// Byte offset after the first n code points (or the end).
std::size_t _offset(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += _step(s, i).len;
    --n;
  }
  return i;
}

// Accepts exactly one well-formed code point of any byte length and throws otherwise. The padding
// functions call it for this check before comparing widths, so a bad fill throws even when no
// padding is due.
char32_t _single(std::string_view fill) {
  if (fill.empty()) throw std::invalid_argument("The fill character must be exactly one character long");
  const Step st = _step(fill, 0);
  if (!st.ok || st.len != fill.size())
    throw std::invalid_argument("The fill character must be exactly one character long");
  return st.cp;
}

std::string _repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// The breaks that Python's str.splitlines knows. 0x1F is not among them, though is_space accepts
// it.
bool _is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
  }
}

bool _all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Bit flags: BOTH is LEFT | RIGHT, and _strip tests each side with a bitwise and.
enum class Side { LEFT = 1, RIGHT = 2, BOTH = 3 };

// Malformed bytes never match strip_it, so they stop the stripping on either side. The right-hand
// pass resumes at i, where the left one stopped, and moves end past each character that must stay;
// a text made up wholly of strippable characters therefore leaves end == begin and gives "".
template <class Pred>
std::string _strip(std::string_view s, Side side, Pred strip_it) {
  std::size_t begin = 0, i = 0;
  if (static_cast<int>(side) & static_cast<int>(Side::LEFT)) {
    while (i < s.size()) {
      const Step st = _step(s, i);
      if (!(st.ok && strip_it(st.cp))) break;
      i += st.len;
    }
    begin = i;
  }
  std::size_t end = s.size();
  if (static_cast<int>(side) & static_cast<int>(Side::RIGHT)) {
    // Walk forward so that we never have to find a code point's start from its end.
    end = begin;
    while (i < s.size()) {
      const Step st = _step(s, i);
      i += st.len;
      if (!(st.ok && strip_it(st.cp))) end = i;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

// `chars` is a set of code points, not a prefix or suffix. Bad bytes in it become U+FFFD and so
// match a genuine U+FFFD in `s`, but not bad bytes there.
std::string _strip_chars(std::string_view s, std::string_view chars, Side side) {
  const std::u32string set = to_u32(chars);
  return _strip(s, side, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

// Full case mapping in the root locale (no Turkish dotless i, no Lithuanian rules).
std::string _icu_case(std::string_view s, bool up) {
  // ICU works in UTF-16, so the text goes there and back; malformed bytes come out as U+FFFD. The
  // length may change, as when upper-casing "ß" gives "SS".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (up)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

constexpr char HEX[] = "0123456789ABCDEF";

bool _unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

// Only ASCII characters of `safe` count, as in Python's quote.
bool _safe(unsigned char c, std::string_view safe) {
  return c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos;
}

// Value of a hex digit in either case, or -1 for any other character, which percent_decode uses to
// recognise an escape.
int _hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += _step(s, i).len;
  return n;
}

// `n` counts code points, and a text shorter than that is returned whole.
std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, _offset(s, n))); }

// `n` is a limit in bytes. s[n] is the first byte to be dropped; while it is a continuation byte
// the cut would split a character, so it moves back to that character's start. "é" (C3 A9) cut to
// 1 byte gives "".
std::string cut_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Both arguments count code points, and npos as `n` means to the end. For "héllo" with start 1 and
// n 3, b is 1 and e is 1 + 4 = 5, giving "éll". A start past the end gives "".
std::string slice(std::string_view s, std::size_t start, std::size_t n) {
  const std::size_t b = _offset(s, start);
  const std::size_t e = n == std::string::npos ? s.size() : b + _offset(s.substr(b), n);
  return std::string(s.substr(b, e - b));
}

// Width counts code points, not bytes or screen columns; a text already that long is returned
// uncut.
std::string ljust(std::string_view s, std::size_t width, std::string_view fill) {
  _single(fill);
  const std::size_t len = length(s);
  if (len >= width) return std::string(s);
  return std::string(s) + _repeat(fill, width - len);
}

std::string rjust(std::string_view s, std::size_t width, std::string_view fill) {
  _single(fill);
  const std::size_t len = length(s);
  if (len >= width) return std::string(s);
  return _repeat(fill, width - len) + std::string(s);
}

std::string center(std::string_view s, std::size_t width, std::string_view fill) {
  _single(fill);
  const std::size_t len = length(s);
  if (len >= width) return std::string(s);
  // Python's split of an odd margin: the extra pad goes left only when the width is odd too.
  const std::size_t marg = width - len;
  // With "ab" in width 5, marg is 3 and left is 1 + 1 = 2; with "a" in width 4, marg is again 3
  // but left is 1.
  const std::size_t left = marg / 2 + (marg & width & 1);
  return _repeat(fill, left) + std::string(s) + _repeat(fill, marg - left);
}

// A break ends a line rather than separating two, so "a\n" gives one line and "" gives none, while
// "\n\n" gives two empty ones.
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const Step st = _step(s, i);
    if (st.ok && _is_line_break(st.cp)) {
      std::size_t brk = st.len;
      // CR LF is a single break; taken apart, it would add an empty line.
      if (st.cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') brk = 2;
      out.emplace_back(s.substr(start, (keepends ? i + brk : i) - start));
      i += brk;
      start = i;
    } else {
      i += st.len;
    }
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

// Turns CR LF and a lone CR into LF: "a\r\nb\rc" becomes "a\nb\nc". Working by bytes is enough,
// because in UTF-8 these values never occur inside a longer sequence.
std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_space(char32_t cp) {
  // 0x1C to 0x1F are listed by hand because Unicode's White_Space property lacks them, while
  // Python's str.isspace accepts them.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string strip(std::string_view s) { return _strip(s, Side::BOTH, is_space); }
std::string lstrip(std::string_view s) { return _strip(s, Side::LEFT, is_space); }
std::string rstrip(std::string_view s) { return _strip(s, Side::RIGHT, is_space); }
std::string strip(std::string_view s, std::string_view chars) { return _strip_chars(s, chars, Side::BOTH); }
std::string lstrip(std::string_view s, std::string_view chars) { return _strip_chars(s, chars, Side::LEFT); }
std::string rstrip(std::string_view s, std::string_view chars) { return _strip_chars(s, chars, Side::RIGHT); }

// Pure ASCII text takes the byte loop and skips the trip through ICU; the result is the same
// there.
std::string lower(std::string_view s) { return _all_ascii(s) ? ascii_lower(s) : _icu_case(s, false); }
std::string upper(std::string_view s) { return _all_ascii(s) ? ascii_upper(s) : _icu_case(s, true); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Copies well-formed sequences and writes one U+FFFD for each malformed run, so the result is
// valid UTF-8 whatever the input.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = _step(bytes, i);
    if (st.ok)
      out.append(bytes.substr(i, st.len));
    else
      out.append(REPLACEMENT);
    i += st.len;
  }
  return out;
}

// Keeps the bad bytes visible instead of replacing them: 61 FF becomes the text a\xff. A backslash
// already in the input is not escaped, so the output cannot be turned back with certainty.
std::string escape_invalid_utf8(std::string_view bytes) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = _step(bytes, i);
    for (std::size_t k = 0; k < st.len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if (st.ok) {
        out += static_cast<char>(b);
      } else {
        out += "\\x";
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
      }
    }
    i += st.len;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes are passed over without a call to _step; the result would be the same with one.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = _step(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

// The caller chooses the byte order; a byte order mark gets no special treatment and is decoded as
// U+FEFF.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8) | b : (b << 8) | a;
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    // Needs four bytes from i for a whole pair. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. If the second unit is no low surrogate, only the first is consumed and the second
    // is decoded on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, u);  // a lone surrogate becomes U+FFFD there
  }
  // An odd last byte cannot form a unit and becomes one U+FFFD.
  if (i < bytes.size()) out += REPLACEMENT;
  return out;
}

std::string decode_utf32(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  for (; i + 3 < bytes.size(); i += 4) {
    char32_t cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Bytes are taken from the most significant down, so little-endian input is read from offset
      // 3 back to 0.
      const auto b = static_cast<unsigned char>(bytes[i + (big_endian ? k : 3 - k)]);
      cp = (cp << 8) | b;
    }
    append_utf8(out, cp);  // past U+10FFFF or a surrogate becomes U+FFFD there
  }
  // One to three leftover bytes become a single U+FFFD.
  if (i < bytes.size()) out += REPLACEMENT;
  return out;
}

// One element for each step, a malformed run becoming U+FFFD, so the size equals length(s).
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = _step(s, i);
    out.push_back(st.cp);
    i += st.len;
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form. Replacing them here, before a length
  // is chosen, spares callers the check.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// A negative maxsplit means no limit, and otherwise at most that many cuts are made: "a,b,c" with
// 1 gives "a" and "b,c". Empty pieces are kept, so the result has at least one element, even for
// "".
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  // An empty separator would be found at every position without moving start, hence the throw
  // above.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Runs of whitespace act as one separator and those at the ends are dropped, so no piece is empty
// and a blank text gives none. `word` is the start of the current word, or npos between words.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t word = std::string_view::npos;
  while (i < s.size()) {
    const Step st = _step(s, i);
    const bool space = st.ok && is_space(st.cp);
    if (space && word != std::string_view::npos) {
      out.emplace_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += st.len;
  }
  if (word != std::string_view::npos) out.emplace_back(s.substr(word));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // As Python: the replacement goes before every code point and at the end.
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = _step(s, i).len;
      out.append(to);
      out.append(s.substr(i, n));
      i += n;
    }
    out.append(to);
    return out;
  }
  std::size_t start = 0;
  // Matches are taken left to right without overlap, and inserted text is not searched again:
  // "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

// One pass over the bytes, with `quote` holding the open quote character or 0. Quotes do not end a
// word, so a"b c"'d' is the single word ab cd. The flags report unfinished input; the words read
// up to there are still returned.
ShellWords shell_words(std::string_view s) {
  ShellWords out;
  std::string cur;
  // Kept apart from `cur` being empty so that '' or "" yields an empty word, while plain blanks
  // yield none.
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        cur += c;
    } else if (quote == '"') {
      if (c == '"')
        quote = 0;
      else if (c == '\\' && i + 1 < s.size() && std::string_view("\"\\$`").find(s[i + 1]) != std::string_view::npos)
        cur += s[++i];
      else
        cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 < s.size()) {
        cur += s[++i];
      } else {
        cur += c;
        out.trailing_backslash = true;
      }
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  out.unclosed_quote = quote != 0;
  if (in_word) out.words.push_back(cur);
  return out;
}

std::string shell_word(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s)
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("_.-/").find(c) != std::string_view::npos);
  if (plain) return std::string(s);
  // A single-quoted string cannot contain a quote, so each one closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  return "'" + replace_all(s, "'", "'\\''") + "'";
}

namespace {

// Python's quote, and with space_as_plus its quote_plus (a space in `safe` still stays a space).
std::string _percent_encode(std::string_view s, std::string_view safe, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Encoding goes byte by byte, so "é" becomes %C3%A9. `safe` is tested before the space rule,
    // which is why a space listed there stays a space.
    if (_unreserved(c) || _safe(c, safe)) {
      out.push_back(ch);
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view s, std::string_view safe) { return _percent_encode(s, safe, false); }

std::string percent_encode_plus(std::string_view s, std::string_view safe) { return _percent_encode(s, safe, true); }

std::string percent_decode(std::string_view s, bool plus) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A '%' without two hex digits after it is kept as it stands, so "100%" and "%zz" pass
    // unchanged.
    if (c == '%' && i + 2 < s.size() && _hexval(s[i + 1]) >= 0 && _hexval(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(_hexval(s[i + 1]) * 16 + _hexval(s[i + 2])));
      i += 2;
    } else if (plus && c == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  // Decoding waits until all bytes are gathered, since one character may be spread over several
  // escapes, as in %C3%A9.
  return decode_utf8(bytes);
}

std::string query_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Compares addresses, not key texts, to find the first pair, so a later pair with the same key
    // still gets its '&'.
    if (&k != &pairs.front().first) out.push_back('&');
    out.append(percent_encode_plus(k));
    out.push_back('=');
    out.append(percent_encode_plus(v));
  }
  return out;
}

std::string thousands(long long n) {
  // Work on the magnitude as unsigned so that the most negative value does not overflow.
  unsigned long long m = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  const std::string digits = std::to_string(m);
  std::string out;
  if (n < 0) out.push_back('-');
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits left are a multiple of three: 1234567 has 6 left at i = 1
    // and 3 at i = 4, giving 1,234,567. The test on i prevents a leading comma in 123.
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace qel::text
