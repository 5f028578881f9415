// Writing YAML: a block-style emitter that lays text out as PyYAML's safe_dump does (same quoting
// choices, line folding at 80 columns, indentation), so files we write read like the ones users
// already have.
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/core/yaml_detail.hpp"

#include <unicode/utf8.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

namespace {

using yaml_detail::plain_reads_as_string;

using U32 = std::u32string;

U32 to_u32(std::string_view s) { return text::to_u32(s); }

// A carriage return is not counted as a break. analyze() marks it special instead, so text holding
// one ends up in double quotes, written as "\r".
bool is_break(char32_t c) { return c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
// The zero character counts as whitespace here, so a ':' or '-' directly before it is treated as
// an indicator.
bool is_space_or_break(char32_t c) { return c == 0 || c == ' ' || c == '\t' || c == '\r' || is_break(c); }
bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Judged from the characters alone. Whether the text would resolve as a number, boolean or null is
// a separate question, which reaches scalar() as `plain_ok`.
struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_flow_plain = true;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

// Walks the text once with one character of context on each side, collects flags, and turns them
// into permitted styles after the loop. Double quotes have no flag because they are the fallback:
// "-x" may stay plain, "- x" needs single quotes, and text with a tab needs double quotes.
Analysis analyze(const U32& s) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    a.allow_flow_plain = false;
    return a;
  }
  bool block_indicators = false, flow_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false,
       break_space = false, space_break = false;
  // Text that starts like a document marker must not be written plain, or a reader could end or
  // start a document there.
  if (s.compare(0, 3, U"---") == 0 || s.compare(0, 3, U"...") == 0) block_indicators = flow_indicators = true;
  bool preceded_by_ws = true;
  // A lone character counts as followed by whitespace, so "-" or "?" on its own is quoted.
  bool followed_by_ws = s.size() == 1 || is_space_or_break(s[1]);
  bool previous_space = false, previous_break = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (i == 0) {
      if (in(c, U"#,[]{}&*!|>'\"%@`")) flow_indicators = block_indicators = true;
      if (c == '?' || c == ':') {
        flow_indicators = true;
        if (followed_by_ws) block_indicators = true;
      }
      if (c == '-' && followed_by_ws) flow_indicators = block_indicators = true;
    } else {
      if (in(c, U",?[]{}")) flow_indicators = true;
      // "a:b" can stay plain, but "a: b" and "a:" would read as a key, so a colon blocks plain
      // style when whitespace or the end of the text follows.
      if (c == ':') {
        flow_indicators = true;
        if (followed_by_ws) block_indicators = true;
      }
      // "a#b" can stay plain, while in "a #b" the rest would be lost as a comment.
      if (c == '#' && preceded_by_ws) flow_indicators = block_indicators = true;
    }
    if (is_break(c)) line_breaks = true;
    // Newline and printable ASCII need no further check. A tab or other control character falls
    // through to `special`, which leaves only double quotes, while a letter such as é passes.
    if (!(c == '\n' || (c >= 0x20 && c <= 0x7E))) {
      bool unicode_ok =
          (c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c < 0x10FFFF)) &&
          c != 0xFEFF;
      if (!unicode_ok) special = true;
    }
    // NEL and the Unicode line and paragraph separators are line breaks to a YAML 1.1 reader
    // but not to yaml-cpp: only their escaped forms read back the same in both.
    if (c == 0x85 || c == 0x2028 || c == 0x2029) special = true;
    // Tracks how spaces and breaks touch: "\n " sets break_space and " \n" sets space_break. Line
    // folding strips spaces next to a break, so either one forces double quotes, where the break
    // is escaped.
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i == s.size() - 1) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(c)) {
      if (i == 0) leading_break = true;
      if (i == s.size() - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_ws = is_space_or_break(c);
    // Prepares the next pass: seen from i + 1, the following character is i + 2, and running past
    // the end counts as whitespace.
    followed_by_ws = i + 2 >= s.size() || is_space_or_break(s[i + 2]);
  }
  // A reader trims whitespace around a plain scalar. Quotes keep it, so single quotes are not
  // ruled out here.
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.allow_flow_plain = a.allow_block_plain = false;
  if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  // yaml-cpp drops a line break from a single-quoted scalar that ends in an empty line.
  if (trailing_break && (s.size() == 1 || is_break(s[s.size() - 2]))) a.allow_single_quoted = false;
  if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
  if (flow_indicators) a.allow_flow_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  a.multiline = line_breaks;
  return a;
}

// NaN and the infinities are handled first because YAML has its own spellings for them and the dot
// rule below applies only to digits.
std::string yaml_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = text_form(Value(d));
  // A YAML 1.1 float needs a dot: 1e+16 is written 1.0e+16.
  if (s.find('.') == std::string::npos) {
    std::size_t e = s.find('e');
    if (e != std::string::npos) s.insert(e, ".0");
  }
  return s;
}

class Emitter {
 public:
  // Moves the buffer out at the end, so an Emitter serves one dump. A root plain scalar leaves
  // open_ended_ set and gets an end marker: the integer 5 becomes "5\n...\n", while a root mapping
  // or list ends with just its newline.
  std::string dump(const Value& v) {
    node(v, true, false, false);
    write_indent();
    if (open_ended_) {
      write_indicator(U"...", true);
      write_indent();
    }
    return std::move(out_);
  }

 private:
  static constexpr int BEST_INDENT = 2;
  static constexpr int BEST_WIDTH = 80;

  // Recurses through block_sequence and block_mapping, so call depth follows nesting depth.
  // `mapping` says the value follows a key, which decides list indentation; `root` is passed on so
  // that write_plain can mark the document open-ended.
  void node(const Value& v, bool root, bool mapping, bool simple_key) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded: return scalar(U"null", true, root, simple_key);
      case Value::value_t::boolean: return scalar(v.get<bool>() ? U"true" : U"false", true, root, simple_key);
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned: return scalar(to_u32(text_form(v)), true, root, simple_key);
      case Value::value_t::number_float: return scalar(to_u32(yaml_float(v.get<double>())), true, root, simple_key);
      case Value::value_t::string: {
        // Big integers are held as string values, so they must be caught before the ordinary
        // string case, which could quote them and turn them into text on reading.
        if (is_big_integer(v)) return scalar(to_u32(text_form(v)), true, root, simple_key);
        const auto& s = v.get_ref<const std::string&>();
        return scalar(to_u32(s), plain_reads_as_string(s), root, simple_key);
      }
      // Bytes are written as a list of integers, so they read back as an array rather than as
      // binary.
      case Value::value_t::binary: {
        Value bytes = Value::array();
        for (auto byte : v.get_binary()) bytes.push_back(byte);
        return node(bytes, root, mapping, simple_key);
      }
      case Value::value_t::array:
        if (v.empty()) return empty_collection(U"[", U"]");
        return block_sequence(v, mapping);
      case Value::value_t::object:
        if (v.empty()) return empty_collection(U"{", U"}");
        return block_mapping(v);
    }
  }

  void empty_collection(std::u32string_view open, std::u32string_view close) {
    write_indicator(open, true, true);
    write_indicator(close, false);
  }

  // A list right after "key:" keeps the key's indent, as in "a:\n- 1", because writing ':' cleared
  // indention_. After an explicit ": " on its own line, or inside another list, indention_ is
  // still set and the list is indented by two.
  void block_sequence(const Value& v, bool mapping) {
    increase_indent(false, mapping && !indention_);
    for (const auto& item : v) {
      write_indent();
      write_indicator(U"-", true, false, true);
      node(item, false, false, false);
    }
    pop_indent();
  }

  void block_mapping(const Value& v) {
    increase_indent(false, false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      write_indent();
      U32 key = to_u32(it.key());
      // The length is in code points, so a key of 122 characters still fits on the "key:" form and
      // one of 123 does not. Longer, empty or multi-line keys take the explicit form, "? key" with
      // ": value" on the next line.
      Analysis a = analyze(key);
      // A simple key stays under 128 characters counting its implicit "!!str" tag.
      if (key.size() + 5 < 128 && !a.empty && !a.multiline) {
        scalar(key, plain_reads_as_string(it.key()), false, true);
        write_indicator(U":", false);
      } else {
        write_indicator(U"?", true, false, true);
        scalar(key, plain_reads_as_string(it.key()), false, false);
        write_indent();
        write_indicator(U":", true, false, true);
      }
      node(it.value(), false, true, false);
    }
    pop_indent();
  }

  // Tries plain, then single quotes, then double quotes. The temporary indent makes folded lines
  // sit deeper than the parent, and a simple key is never split because it has to stay on one line
  // with its colon.
  void scalar(const U32& text, bool plain_ok, bool root, bool simple_key) {
    increase_indent(true, false);
    Analysis a = analyze(text);
    bool split = !simple_key;
    if (plain_ok && !(simple_key && (a.empty || a.multiline)) && a.allow_block_plain)
      write_plain(text, split, root);
    else if (a.allow_single_quoted && !(simple_key && a.multiline))
      write_single_quoted(text, split);
    else
      write_double_quoted(text, split);
    pop_indent();
  }

  // Saves the old indent even when it does not change, so each call must be paired with one
  // pop_indent(). From the initial -1, a block collection starts at column 0 and a scalar's
  // continuation lines at column 2.
  void increase_indent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0)
      indent_ = flow ? BEST_INDENT : 0;
    else if (!indentless)
      indent_ += BEST_INDENT;
  }
  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  // Encodes to UTF-8 but advances column_ by code points, so é adds two bytes and one column. Line
  // breaks must go through write_line_break(), which resets the column.
  void write(std::u32string_view data) {
    for (char32_t c : data) {
      char buf[4];
      int32_t i = 0;
      U8_APPEND_UNSAFE(buf, i, static_cast<UChar32>(c));
      out_.append(buf, static_cast<std::size_t>(i));
    }
    column_ += static_cast<int>(data.size());
  }

  void write_indicator(std::u32string_view indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false) {
    if (!whitespace_ && need_whitespace) write(U" ");
    write(indicator);
    whitespace_ = whitespace;
    // Stays true only while the line holds nothing but indentation and indicators such as "-",
    // which lets a nested collection begin on the same line.
    indention_ = indention_ && indention;
    open_ended_ = false;
  }

  // Moves to the current indent, breaking the line only when needed. For [[1, 2]] the inner list
  // starts at column 1 after "-", so one space of padding gives "- - 1"; the 2 then needs a new
  // line, "  - 2".
  void write_indent() {
    int indent = indent_ < 0 ? 0 : indent_;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }

  void write_line_break(char32_t br = '\n') {
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
    char buf[4];
    int32_t i = 0;
    U8_APPEND_UNSAFE(buf, i, static_cast<UChar32>(br));
    out_.append(buf, static_cast<std::size_t>(i));
  }

  // Returns an empty view when start has passed end, as happens just after an escape in
  // write_double_quoted(). The view points into `text`, which must outlive it.
  std::u32string_view slice(const U32& text, std::size_t start, std::size_t end) {
    if (end <= start) return {};
    return std::u32string_view(text).substr(start, end - start);
  }

  // Ends a run of spaces [start, end): a single space past the best width breaks the line when
  // `may_fold`; any other run is written as it is. Answers whether the line was broken.
  bool end_spaces(const U32& text, std::size_t start, std::size_t end, bool may_fold) {
    // The preceding word is already written, so a line breaks at the first single space after
    // column 80 and may run past it. The break replaces the space and reads back as one; a longer
    // run would shrink to one, so it is never folded.
    if (start + 1 == end && column_ > BEST_WIDTH && may_fold) {
      write_indent();
      return true;
    }
    write(slice(text, start, end));
    return false;
  }

  void write_plain(const U32& text, bool split, bool root) {
    if (root) open_ended_ = true;
    if (text.empty()) return;
    if (!whitespace_) write(U" ");
    whitespace_ = false;
    indention_ = false;
    bool spaces = false;
    std::size_t start = 0;
    // Runs one step past the end so that the last word or run of spaces is flushed too.
    for (std::size_t end = 0; end <= text.size(); ++end) {
      bool more = end < text.size();
      char32_t ch = more ? text[end] : 0;
      if (spaces) {
        if (!more || ch != ' ') {
          if (end_spaces(text, start, end, split)) {
            // write_indent() left both flags saying the line is still blank. They are cleared
            // because text follows directly.
            whitespace_ = false;
            indention_ = false;
          }
          start = end;
        }
      } else if (!more || ch == ' ' || is_break(ch)) {
        write(slice(text, start, end));
        start = end;
      }
      if (more) spaces = ch == ' ';
    }
  }

  void write_single_quoted(const U32& text, bool split) {
    write_indicator(U"'", true);
    bool spaces = false, breaks = false;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      bool more = end < text.size();
      char32_t ch = more ? text[end] : 0;
      if (spaces) {
        if (!more || ch != ' ') {
          // A space at either end of the text is never folded, since next to the quote it would
          // not read back reliably.
          end_spaces(text, start, end, split && start != 0 && end != text.size());
          start = end;
        }
      } else if (breaks) {
        if (!more || !is_break(ch)) {
          // A reader folds one line break into a space, so a run of n newlines is written as n +
          // 1: "a\nb" gets an empty line between a and b.
          if (text[start] == '\n') write_line_break();
          for (std::size_t i = start; i < end; ++i) write_line_break(text[i]);
          write_indent();
          start = end;
        }
      } else if (!more || ch == ' ' || is_break(ch) || ch == '\'') {
        if (start < end) {
          write(slice(text, start, end));
          start = end;
        }
      }
      // A quote is doubled, and start skips past it so the original is not written again.
      if (more && ch == '\'') {
        write(U"''");
        start = end + 1;
      }
      if (more) {
        spaces = ch == ' ';
        breaks = is_break(ch);
      }
    }
    write_indicator(U"'", false);
  }

  void write_double_quoted(const U32& text, bool split) {
    write_indicator(U"\"", true);
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      bool more = end < text.size();
      char32_t ch = more ? text[end] : 0;
      if (!more || in(ch, U"\"\\\x85\u2028\u2029\uFEFF") ||
          !((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD))) {
        if (start < end) {
          write(slice(text, start, end));
          start = end;
        }
        if (more) {
          write(escape(ch));
          start = end + 1;
        }
      }
      // Folds at a space or next to an escape once the pending text passes column 80. Requiring
      // end + 1 < size keeps text[start] below in range, as start is at most end + 1.
      if (end > 0 && end + 1 < text.size() && (ch == ' ' || start >= end) &&
          column_ + static_cast<int>(end - start) > BEST_WIDTH && split) {
        U32 data(slice(text, start, end));
        // A backslash before the line break makes the reader join the lines without adding a
        // space.
        data += U'\\';
        if (start < end) start = end;
        write(data);
        write_indent();
        whitespace_ = false;
        indention_ = false;
        // Leading spaces on a continuation line are stripped on reading, so the first one is
        // escaped to keep it and those after it.
        if (text[start] == ' ') write(U"\\");
      }
    }
    write_indicator(U"\"", false);
  }

  static U32 escape(char32_t ch) {
    switch (ch) {
      case 0: return U"\\0";
      case 0x07: return U"\\a";
      case 0x08: return U"\\b";
      case 0x09: return U"\\t";
      case 0x0A: return U"\\n";
      case 0x0B: return U"\\v";
      case 0x0C: return U"\\f";
      case 0x0D: return U"\\r";
      case 0x1B: return U"\\e";
      case '"': return U"\\\"";
      case '\\': return U"\\\\";
      // yaml-cpp reads "\N" as a lone byte; "\x85" reads back as the character.
      case 0x85: return U"\\x85";
      case 0x2028: return U"\\L";
      case 0x2029: return U"\\P";
      default: break;
    }
    char buf[16];
    if (ch <= 0xFF)
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
    else if (ch <= 0xFFFF)
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
    else
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
    return to_u32(buf);
  }

  std::string out_;
  int column_ = 0;
  // True when the next token needs no separating space. It starts true, as does indention_, so the
  // first token is written at column 0 without a leading line break.
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
  int indent_ = -1;  // none yet
  std::vector<int> indents_;
};

}  // namespace

std::string dump_yaml(const Value& v) { return Emitter().dump(v); }

}  // namespace qel
