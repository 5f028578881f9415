/*
 * Reads JSON-lines results in one forward pass, trimming oversized values as their characters
 * arrive and refusing further rows once a row or byte limit is met. The record loop pulls
 * characters from a scanner with one character of lookahead and hands each value to a string,
 * nested or plain-token reader, which leaves the scanner just past that value. A running byte
 * total decides whether the next record starts, and one shared tally gathers whatever was cut.
 * Newlines count as ordinary blanks, so a record ends at its closing brace.
 */
#include "qel/core/readbound.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qel/core/errors.hpp"
#include "qel/core/text.hpp"

namespace qel::readbound {

std::string cut_value(std::string_view text, const Bound& bound, Cuts& cuts) {
  if (bound.max_value_bytes == 0 || text.size() <= bound.max_value_bytes) return std::string(text);
  ++cuts.values_cut;
  return text::cut_bytes(text, bound.max_value_bytes);
}

std::size_t value_bytes(const Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  if (v.is_binary()) return v.get_binary().size();
  // A nested value that was cut is already a string by now, so it is counted above by its cut
  // size.
  if (v.is_array() || v.is_object()) return json_text(v).size();
  return 8;
}

// The limit is tested between rows, so the row that crosses it is still read in full: with
// max_bytes 100 and 90 kept, a 50-byte row brings the total to 140 and the next is refused. The
// row limit comes first, so stopping there leaves bytes_reached unset.
bool may_begin_row(std::size_t rows, std::size_t kept, const Bound& bound, Cuts& cuts) {
  if (bound.max_rows != 0 && rows >= bound.max_rows) return false;
  if (bound.max_bytes != 0 && kept >= bound.max_bytes) {
    cuts.bytes_reached = true;
    return false;
  }
  return true;
}

}  // namespace qel::readbound

// ------------------------------------------------------------------ JSON lines

namespace qel::readbound {

namespace {

// Reads a file a block at a time, one character ahead.
class Scanner {
 public:
  explicit Scanner(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (!file_) throw Error("cannot read " + path + ": " + std::strerror(errno));
  }
  ~Scanner() { std::fclose(file_); }
  // A copy would close the same FILE a second time.
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The next character, or -1 at the end.
  int peek() {
    if (at_ == size_) {
      size_ = std::fread(block_.data(), 1, block_.size(), file_);
      at_ = 0;
      if (size_ == 0) {
        if (std::ferror(file_)) throw Error("cannot read a query's result file");
        return -1;
      }
    }
    // Without the unsigned cast, a 0xFF byte could come out as -1 and look like the end of the
    // file.
    return static_cast<unsigned char>(block_[at_]);
  }
  int get() {
    const int c = peek();
    if (c >= 0) {
      ++at_;
      if (seen_.size() < 80) seen_.push_back(static_cast<char>(c));
    }
    return c;
  }
  void skip_blanks() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) get();
  }
  // Starts recording the characters of a new record, for an error that shows its beginning.
  void begin_record() { seen_.clear(); }
  [[noreturn]] void fail() {
    throw Error("query result line is not a JSON object: " + text::cut(text::decode_utf8(seen_), 80));
  }

 private:
  std::FILE* file_;
  std::array<char, 1 << 16> block_{};
  std::size_t size_ = 0;
  std::size_t at_ = 0;
  std::string seen_;
};

unsigned hex4(Scanner& in) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = in.get();
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      in.fail();
    }
  }
  return v;
}

// A JSON string after its opening quote, decoded; only the bytes the bound keeps (and a few past
// them, so that the cut finds the character's end) are held.
std::string read_string(Scanner& in, const Bound& bound, Cuts& cuts) {
  // With a limit of 10, room is 14. It is tested before a piece is added, so up to 17 bytes can be
  // held.
  const std::size_t room = bound.max_value_bytes == 0 ? std::string::npos : bound.max_value_bytes + 4;
  std::string out;
  bool over = false;
  std::string piece;
  while (true) {
    const int c = in.get();
    if (c < 0) in.fail();
    if (c == '"') break;
    piece.clear();
    if (c == '\\') {
      const int e = in.get();
      switch (e) {
        case '"': piece = "\""; break;
        case '\\': piece = "\\"; break;
        case '/': piece = "/"; break;
        case 'b': piece = "\b"; break;
        case 'f': piece = "\f"; break;
        case 'n': piece = "\n"; break;
        case 'r': piece = "\r"; break;
        case 't': piece = "\t"; break;
        case 'u': {
          unsigned cp = hex4(in);
          // A surrogate pair makes one code point: D83D then DE00 gives 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600. A half standing alone becomes U+FFFD.
          if (cp >= 0xD800 && cp < 0xDC00 && in.peek() == '\\') {
            in.get();
            if (in.get() != 'u') in.fail();
            const unsigned low = hex4(in);
            cp = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          text::append_utf8(piece, static_cast<char32_t>(cp));
          break;
        }
        default: in.fail();
      }
    } else {
      piece = static_cast<char>(c);
    }
    if (out.size() < room) {
      out += piece;
    } else {
      over = true;
    }
  }
  // Raw bytes arrive one at a time, so UTF-8 can be checked only once they are joined.
  out = text::decode_utf8(out);
  // Nothing was dropped, yet the text may still exceed the limit, as 12 bytes do against 10;
  // cut_value handles and counts that.
  if (!over) return cut_value(out, bound, cuts);
  ++cuts.values_cut;
  return text::cut_bytes(out, bound.max_value_bytes);
}

// A list or mapping after its opening bracket: its JSON text, the part the bound keeps.
Value read_nested(Scanner& in, char open, const Bound& bound, Cuts& cuts) {
  std::string raw(1, open);
  bool over = false;
  // Characters past the limit are dropped but still scanned, since the closing bracket must be
  // found before the next member can be read.
  const auto keep = [&](int c) {
    if (bound.max_value_bytes == 0 || raw.size() < bound.max_value_bytes)
      raw += static_cast<char>(c);
    else
      over = true;
  };
  int depth = 1;
  bool quoted = false;
  while (depth > 0) {
    const int c = in.get();
    if (c < 0) in.fail();
    keep(c);
    // Brackets inside a string must not change the depth, and an escaped character is consumed
    // with its backslash so that \" does not end the string.
    if (quoted) {
      if (c == '\\') {
        const int e = in.get();
        if (e < 0) in.fail();
        keep(e);
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // Only complete text can be parsed; a shortened one is returned as a string instead.
  if (!over) {
    try {
      return parse_json_exact(raw);
    } catch (const std::exception&) {
      in.fail();
    }
  }
  ++cuts.values_cut;
  return text::cut_bytes(text::decode_utf8(raw), bound.max_value_bytes);
}

Value read_value(Scanner& in, const Bound& bound, Cuts& cuts) {
  in.skip_blanks();
  const int c = in.get();
  if (c == '"') return read_string(in, bound, cuts);
  if (c == '{' || c == '[') return read_nested(in, static_cast<char>(c), bound, cuts);
  // A number or a literal: its characters up to the next separator.
  std::string token;
  if (c < 0) in.fail();
  token += static_cast<char>(c);
  // Peeking leaves the separator unread for read_json_lines, which checks it. A closing square
  // bracket is not needed here because read_nested consumes whole arrays.
  for (int n = in.peek(); n >= 0 && n != ',' && n != '}' && n != ' ' && n != '\t' && n != '\n' && n != '\r';
       n = in.peek()) {
    // Stops a malformed run without separators from growing the token without limit; 4097
    // characters is the longest accepted.
    if (token.size() > 4096) in.fail();
    token += static_cast<char>(in.get());
  }
  try {
    return parse_json_exact(token);
  } catch (const std::exception&) {
    in.fail();
  }
}

}  // namespace

std::vector<Record> read_json_lines(const std::string& path, const Bound& bound, Cuts& cuts) {
  Scanner in(path);
  std::vector<Record> out;
  std::size_t kept = 0;
  while (true) {
    in.skip_blanks();
    // The end is checked before the limits, so bytes_reached is set only when more input follows.
    if (in.peek() < 0) break;
    if (!may_begin_row(out.size(), kept, bound, cuts)) break;
    in.begin_record();
    if (in.get() != '{') in.fail();
    Record record;
    in.skip_blanks();
    if (in.peek() == '}') {
      in.get();
    } else {
      while (true) {
        in.skip_blanks();
        if (in.get() != '"') in.fail();
        std::string key = read_string(in, bound, cuts);
        in.skip_blanks();
        if (in.get() != ':') in.fail();
        Value value = read_value(in, bound, cuts);
        // Measured before the move below empties the value, and after cutting, so dropped bytes do
        // not use up the limit.
        kept += value_bytes(value);
        record.emplace_back(std::move(key), std::move(value));
        in.skip_blanks();
        const int c = in.get();
        if (c == '}') break;
        if (c != ',') in.fail();
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace qel::readbound
