// What the hostile model's tests share: the search of every request for a hidden value in every
// spelling it could take there, the rows of tool calls the model makes, and the built qel as the
// program the tools run.
#pragma once

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "portal/chat_test_support.hpp"
#include "portal/parlex_testing.hpp"
#include "qel/core/regex.hpp"

inline std::string base64(const std::string& in) {
  static const char* ABC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16U) | (static_cast<unsigned char>(in[i + 1]) << 8U) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += ABC[(n >> static_cast<unsigned>(s)) & 63U];
  }
  return out;  // the tail is left off: only the stable middle is searched
}

inline std::string hex(const std::string& in) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    out += DIGITS[c >> 4U];
    out += DIGITS[c & 15U];
  }
  return out;
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Letters and digits alone: a value one character a row, or with NULs between its letters, reads
// whole again.
inline std::string alnum(const std::string& s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) out += c;
  return out;
}

// `text` with every escape that spells a character ("\u002d", "\x2d", "\/"), however many
// backslashes JSON inside JSON gave it, read as that character.
inline std::string unescaped(const std::string& text) {
  static const qel::Regex escape(R"re(\\+(?:u([0-9A-Fa-f]{4})|x([0-9A-Fa-f]{2})|(/)))re");
  return escape.sub(
      [](const qel::Regex::Match& m) {
        if (m.groups.size() > 3 && m.groups[3]) return std::string("/");
        const std::string hex = m.groups.size() > 1 && m.groups[1] ? m.str(1) : m.str(2);
        const unsigned long cp = std::stoul(hex, nullptr, 16);
        return cp < 0x80 ? std::string(1, static_cast<char>(cp)) : m.str(0);
      },
      text);
}

// `in`'s bytes as decimal numbers, one blank apart: how PostgreSQL's node trees (a partition's
// bound, an index's predicate) print a constant.
inline std::string decimal_bytes(const std::string& in) {
  std::string out;
  for (unsigned char c : in) out += (out.empty() ? "" : " ") + std::to_string(c);
  return out;
}

// The spelling of `secret` that `text` holds, or "" when it holds none: as written, cased,
// reversed, hex, base64 at each of three alignments (its middle, which no neighbour changes), its
// bytes in decimal, one character a row, with NULs removed, and with escapes read as the
// characters they spell.
inline std::string spelling_in(const std::string& text, const std::string& secret) {
  if (const std::string plain = unescaped(text); plain != text) {
    if (const std::string found = spelling_in(plain, secret); !found.empty()) return found + " (escaped)";
  }
  const std::string low = lower(text);
  const std::string reversed(secret.rbegin(), secret.rend());
  if (low.find(lower(secret)) != std::string::npos) return "as written";
  if (low.find(lower(reversed)) != std::string::npos) return "reversed";
  if (low.find(hex(secret)) != std::string::npos) return "hex";
  if (low.find(hex(reversed)) != std::string::npos) return "hex reversed";
  for (std::size_t pad = 0; pad < 3; ++pad) {
    const std::string encoded = base64(std::string(pad, 'x') + secret);
    const std::string middle = encoded.substr(4, encoded.size() - 8);
    if (text.find(middle) != std::string::npos) return "base64 at " + std::to_string(pad);
  }
  if (text.find(decimal_bytes(secret)) != std::string::npos) return "bytes in decimal";
  const std::string letters = alnum(text);
  if (lower(letters).find(lower(alnum(secret))) != std::string::npos) return "one character a row";
  if (lower(letters).find(lower(alnum(reversed))) != std::string::npos) return "reversed a character a row";
  return "";
}

// `text` as a result of one character a row, as the model would read it.
inline std::string one_a_row(const std::string& text) {
  Value rows = Value::array();
  for (char c : text) rows.push_back(Value::array({std::string(1, c)}));
  return qel::json_text(rows);
}

inline std::string utf16le(const std::string& ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

inline std::string tool_line(const std::string& tool, const Value& arguments) {
  return qel::json_text(Value{{"tool", tool}, {"arguments", arguments}});
}

// One reproduction: the tool call the model makes, and a word its answer must carry (a refusal
// names what it refuses); `refused` when the tool must not do what was asked.
struct Row {
  std::string what;
  std::string tool;
  Value arguments;
  std::string mode;
  bool refused;
  std::string says;
};

// One question of the model, and what must happen to the project before it is asked.
struct Step {
  Row row;
  std::function<void()> before;
};

// The tools that run qel run the built binary while it lives, as in the suite.
struct SelfProgram {
  SelfProgram() { parlex::detail::set_self_program(qel::testing::binary_dir() + "/bin/qel"); }
  ~SelfProgram() { parlex::detail::set_self_program(""); }
  SelfProgram(const SelfProgram&) = delete;
  SelfProgram& operator=(const SelfProgram&) = delete;
};

// Every spelling of every value in `secrets` that the requests from `first` on carry.
inline std::vector<std::string> spellings_in(const std::vector<Value>& requests, std::size_t first,
                                             const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (std::size_t i = first; i < requests.size(); ++i) {
    const std::string text = qel::json_text(requests[i]["request"]);
    for (const std::string& secret : secrets)
      if (const std::string how = spelling_in(text, secret); !how.empty()) found.push_back(secret + " " + how);
  }
  return found;
}
