/*
 * Rewrites text in single left-to-right passes over its bytes, for template text, a quoted Jinja
 * literal or a comment line. The functions share no state, and sql_comment_text chains two of
 * them.
 */
#include "qel/core/jinja_text.hpp"

#include <fmt/format.h>

namespace qel::jinja_text {

namespace {

bool opens_mark(std::string_view text, std::size_t i) {
  return text[i] == '{' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '%' || text[i + 1] == '#');
}

}  // namespace

bool has_marks(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (opens_mark(text, i)) return true;
  return false;
}

std::string inert(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (opens_mark(text, i)) {
      out += "{{ '{";
      out += text[i + 1];
      out += "' }}";
      // The mark's second character is already written: "{{{" gives "{{ '{{' }}", then "{{ '{' }}"
      // for the last brace.
      ++i;
    } else if (text[i] == '{' && i + 1 == text.size()) {
      out += "{{ '{' }}";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string string_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Unsigned, since a signed char would make UTF-8 bytes negative and send them to the control
    // character branch.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      // Fixed at two digits, so byte 0x01 before a "1" gives "\x011" and still reads back as both.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Backslashes are not escaped, so a newline and a written "\n" come out alike: for display, not
// for reading back.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u == '\n') {
      out += "\\n";
    } else if (u == '\r') {
      out += "\\r";
    } else if (u == 0x0b || u == 0x0c || (u >= 0x1c && u <= 0x1e)) {
      out += fmt::format("\\x{:02x}", u);
    } else if (u == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\x85";
      ++i;
    } else if (u == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The escapes from one_line hold no brace, so they cannot form a new mark.
std::string sql_comment_text(std::string_view text) { return inert(one_line(text)); }

}  // namespace qel::jinja_text
