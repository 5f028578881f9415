// The stand-in's Jinja, read as text: the tokens of an expression, the pieces of a template
// (text, {{ }} and {% %}), and the top-level named blocks of a file.
#include <algorithm>

#include "jinja.hpp"
#include "jinja_detail.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin::jinja_detail {

// Walks the text once; each branch consumes one token, moves i past it and restarts the loop.
// Keywords such as "if" and "not" come out as plain names, and the parser tells them apart by
// their text.
std::vector<Token> lex_expr(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Tok::Name, s.substr(i, j - i)});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      bool flt = false;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      // The dot belongs to the number only when a digit follows it. Otherwise it is left to become
      // an operator of its own.
      if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
        flt = true;
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      // Underscores are digit separators and must go before the parser converts the text: 1_000
      // becomes 1000.
      std::string num = qel::text::replace_all(s.substr(i, j - i), "_", "");
      out.push_back({flt ? Tok::Float : Tok::Int, num});
      i = j;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string val;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\\' && j + 1 < s.size()) {
          char n = s[j + 1];
          // Python's escapes: \xHH, \uHHHH and \UHHHHHHHH name a code point.
          const std::size_t digits = n == 'x' ? 2 : n == 'u' ? 4 : n == 'U' ? 8 : 0;
          // The length is checked before the digits, so the scan can't run past the end of the
          // text. For \x41 two digits are read, "A" is added and j moves on by four.
          if (digits && j + 2 + digits <= s.size() &&
              std::all_of(s.begin() + j + 2, s.begin() + j + 2 + digits,
                          [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; })) {
            const unsigned long cp = std::stoul(s.substr(j + 2, digits), nullptr, 16);
            // This is the highest code point Unicode has. Only the eight-digit form can exceed it.
            if (cp > 0x10FFFF) throw JinjaError("illegal Unicode character in string");
            qel::text::append_utf8(val, static_cast<char32_t>(cp));
            j += 2 + digits;
            continue;
          }
          if (digits) throw JinjaError("truncated \\" + std::string(1, n) + " escape in string");
          switch (n) {
            case 'n': val += '\n'; break;
            case 't': val += '\t'; break;
            case 'r': val += '\r'; break;
            case 'b': val += '\b'; break;
            case 'f': val += '\f'; break;
            // An escaped quote or backslash stands for itself. Both characters are consumed
            // together, so the quote doesn't reach the test that ends the string.
            default: val += n;
          }
          j += 2;
          continue;
        }
        if (s[j] == c) {
          closed = true;
          break;
        }
        val += s[j++];
      }
      if (!closed) throw JinjaError("unexpected end of string");
      out.push_back({Tok::Str, val});
      // j stands on the closing quote, so scanning resumes one past it.
      i = j + 1;
      continue;
    }
    // The first match wins, so the two-character operators must stay ahead of the single ones.
    // With "<" listed earlier, "<=" would be read as "<" and then "=".
    static const char* const OPS[] = {"**", "//", "==", "!=", "<=", ">=", "(", ")", "[", "]", "{", "}", ",",
                                      ".",  ":",  "|",  "~",  "+",  "-",  "*", "/", "%", "<", ">", "="};
    bool matched = false;
    for (const char* op : OPS) {
      std::size_t n = std::char_traits<char>::length(op);
      if (s.compare(i, n, op) == 0) {
        out.push_back({Tok::Op, op});
        i += n;
        matched = true;
        break;
      }
    }
    if (!matched) throw JinjaError(std::string("unexpected char '") + c + "' at " + std::to_string(i));
  }
  // The End token lets the parser look at its current token without a bounds check, and one
  // further whenever the current token isn't End.
  out.push_back({Tok::End, ""});
  return out;
}

// Splits a template into text, {{ }} and {% %} pieces, dropping comments and applying "-" trims.
std::vector<Segment> segments(const std::string& src) {
  std::vector<Segment> out;
  std::size_t i = 0;
  bool trim_next = false;
  int line = 1;
  // Adds a text piece and uses up a trim left by the tag before it. It is called ahead of each tag
  // even when the text between is empty, so a trim can't leak past the next tag. Empty pieces are
  // skipped by the parser.
  auto push_text = [&](std::string t) {
    if (trim_next) t = qel::text::lstrip(t);
    trim_next = false;
    out.push_back({Segment::Text, std::move(t), line});
  };
  while (i < src.size()) {
    std::size_t open = std::string::npos;
    for (std::size_t j = i; j + 1 < src.size(); ++j) {
      if (src[j] == '{' && (src[j + 1] == '{' || src[j + 1] == '%' || src[j + 1] == '#')) {
        open = j;
        break;
      }
    }
    if (open == std::string::npos) {
      push_text(src.substr(i));
      break;
    }
    std::string before = src.substr(i, open - i);
    char kind = src[open + 1];
    std::size_t inner = open + 2;
    // A "-" straight after the opening mark is a trim mark and not a minus sign. It strips the
    // white space at the end of the preceding text.
    bool trim_before = inner < src.size() && src[inner] == '-';
    if (trim_before) before = qel::text::rstrip(before);
    // Lines are counted in the source and not in the trimmed text, which may have lost newlines.
    for (char ch : src.substr(i, open - i)) line += ch == '\n';
    push_text(before);
    if (trim_before) ++inner;
    std::string close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    std::size_t end = src.find(close, inner);
    if (kind == '{' || kind == '%') {
      // a closing mark inside a string literal does not close the tag
      char quote = 0;
      end = std::string::npos;
      for (std::size_t j = inner; j + 1 < src.size(); ++j) {
        char ch = src[j];
        if (quote) {
          // The character after a backslash is skipped, so an escaped quote doesn't end the
          // string.
          if (ch == '\\')
            ++j;
          else if (ch == quote)
            quote = 0;
        } else if (ch == '\'' || ch == '"') {
          quote = ch;
        } else if (ch == close[0] && src[j + 1] == close[1]) {
          end = j;
          break;
        }
      }
    }
    if (end == std::string::npos) {
      throw JinjaError(kind == '#' ? "Missing end of comment tag"
                                   : std::string("unexpected end of template, expected '") +
                                         (kind == '{' ? "end of print statement" : "end of statement block") + "'");
    }
    std::string content = src.substr(inner, end - inner);
    bool trim_after = !content.empty() && content.back() == '-';
    // The dash must be removed here, or the expression would end in a stray minus operator.
    if (trim_after) content.pop_back();
    // Comments yield no piece, though their trim marks still work. The two offsets span the whole
    // tag with its marks, and the parser uses them to cut a macro's text out of the source.
    if (kind != '#') out.push_back({kind == '{' ? Segment::Expr : Segment::Stmt, content, line, open, end + 2});
    // Newlines inside the tag are added after it is stored, so that it carries the line on which
    // it opens.
    for (char ch : src.substr(open, end + 2 - open)) line += ch == '\n';
    i = end + 2;
    trim_next = trim_after;
  }
  return out;
}

}  // namespace dbt_standin::jinja_detail

namespace dbt_standin {

std::vector<std::pair<std::string, std::string>> docs_blocks(const std::string& source) {
  auto out = named_blocks(source, "docs");
  for (auto& [name, body] : out) body = qel::text::strip(body);
  return out;
}

// Finds the blocks by searching the text, without parsing it as a template, so a body may hold
// anything that isn't valid Jinja. Returns name and body pairs in source order; a repeated name
// appears again.
std::vector<std::pair<std::string, std::string>> named_blocks(const std::string& source, const std::string& tag) {
  const std::string end_tag = "end" + tag;
  const std::string unclosed =
      "Unexpected end of template. Jinja was looking for the following tags: '" + end_tag + "'.";
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while ((i = source.find("{%", i)) != std::string::npos) {
    std::size_t close = source.find("%}", i);
    // A last tag that isn't closed ends the search, and the blocks found so far are returned.
    if (close == std::string::npos) break;
    std::string inner = source.substr(i + 2, close - i - 2);
    bool trim_after = !inner.empty() && inner.back() == '-';
    if (!inner.empty() && inner.front() == '-') inner.erase(0, 1);
    if (trim_after) inner.pop_back();
    auto words = qel::text::split_ws(inner);
    // Only a tag made of the keyword and one name opens a block. Other tags are stepped over.
    if (words.size() == 2 && words[0] == tag) {
      std::size_t body_start = close + 2;
      std::size_t end = source.find(end_tag, body_start);
      if (end == std::string::npos) throw JinjaError(unclosed);
      // The body ends where the closing tag opens, which is the nearest "{%" before the end word.
      // In "{% docs a %}Hi{% enddocs %}" the body starts at 12, the end word is at 17 and the tag
      // opens at 14, leaving "Hi". An opening found ahead of the body is the block's own tag, so
      // the block counts as unclosed.
      std::size_t tag_open = source.rfind("{%", end);
      if (tag_open == std::string::npos || tag_open < body_start) throw JinjaError(unclosed);
      std::string body = source.substr(body_start, tag_open - body_start);
      if (tag_open + 2 < source.size() && source[tag_open + 2] == '-') body = qel::text::rstrip(body);
      if (trim_after) body = qel::text::lstrip(body);
      out.emplace_back(words[1], body);
      std::size_t tag_close = source.find("%}", end);
      // Resumes after the closing tag, so tags inside the body aren't taken for blocks themselves.
      i = tag_close == std::string::npos ? source.size() : tag_close + 2;
      continue;
    }
    i = close + 2;
  }
  return out;
}

}  // namespace dbt_standin
