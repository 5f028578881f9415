#include "qel/core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "qel/core/errors.hpp"
#include "qel/core/text.hpp"

namespace qel {

namespace {

// A compiled pattern and its JIT code, made on the first match: patterns built at start-up (the
// modules' static ones) cost a compile each, not a JIT compile, until they are used.
struct Compiled {
  pcre2_code* code = nullptr;
  std::once_flag jit;
  ~Compiled() { pcre2_code_free(code); }
};

pcre2_code* _code(const std::shared_ptr<void>& p) { return static_cast<Compiled*>(p.get())->code; }

// The pattern, JIT-compiled first when it is the first match. Without JIT support (or memory for
// it) the interpreter runs the same pattern.
pcre2_code* _jitted(const std::shared_ptr<void>& p) {
  auto* c = static_cast<Compiled*>(p.get());
  std::call_once(c->jit, [c] { pcre2_jit_compile(c->code, PCRE2_JIT_COMPLETE); });
  return c->code;
}

std::string _pcre_message(int err) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(err, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(err);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

[[noreturn]] void _match_failed(const std::string& pattern, int rc) {
  const std::string what = "regular expression '" + pattern + "' failed: " + _pcre_message(rc);
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
    throw Regex::LimitError(what);
  throw Error(what);
}

bool _is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool _is_digit(char c) { return c >= '0' && c <= '9'; }
bool _is_octal(char c) { return c >= '0' && c <= '7'; }

// The few places where Python's pattern syntax and PCRE2's disagree on the same spelling:
// Python's \Z is the very end of the text (PCRE2's \z), and \UXXXXXXXX names a code point
// (PCRE2, in the \uXXXX mode set below, spells it \u{...}). Everything else is passed through
// untouched.
std::string _translate(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c != '\\' || i + 1 == p.size()) {
      out += c;
      continue;
    }
    const char d = p[i + 1];
    bool hex8 = d == 'U' && i + 10 <= p.size();
    for (std::size_t k = i + 2; hex8 && k < i + 10; ++k) hex8 = _is_hex(p[k]);
    if (d == 'Z') {
      // Inside a class both spellings are errors, so no need to tell classes apart.
      out += "\\z";
    } else if (hex8) {
      out += "\\u{";
      out.append(p.substr(i + 2, 8));
      out += "}";
      i += 8;
    } else {
      out += c;
      out += d;
    }
    ++i;
  }
  return out;
}

// PCRE2 is told the subject is valid UTF-8 (PCRE2_NO_UTF_CHECK), so every subject is checked
// here first; text that is not valid UTF-8 is matched in its decoded form, each invalid sequence
// read as U+FFFD, as Python would see it after decoding with errors="replace".
struct Subject {
  std::string owned;
  std::string_view view;
  explicit Subject(std::string_view s) {
    if (text::is_valid_utf8(s)) {
      view = s;
    } else {
      owned = text::decode_utf8(s);
      view = owned;
    }
  }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;
};

// A start offset past the end means the end; one inside a multi-byte character moves on to the
// next character, since PCRE2 must never start inside one.
std::size_t _boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// A parsed replacement template: literal text and group references, in order.
struct Piece {
  std::string literal;
  std::size_t group = std::string::npos;  // npos: literal
};

[[noreturn]] void _template_error(const std::string& what, std::size_t pos) {
  throw Error(what + " at position " + std::to_string(pos));
}

// Python's re template rules: \g<name>, \g<n>, \n and \nn group references, \0 and three-digit
// octal escapes, the usual single-letter escapes; other escaped letters are errors and other
// escaped characters stay as written (backslash included).
std::vector<Piece> _parse_template(std::string_view repl, const std::vector<std::string>& names) {
  const std::size_t groups = names.size() - 1;
  std::vector<Piece> out;
  std::string lit;
  auto add_group = [&](std::size_t g) {
    if (!lit.empty()) out.push_back({std::move(lit), std::string::npos});
    lit.clear();
    out.push_back({"", g});
  };
  for (std::size_t i = 0; i < repl.size(); ++i) {
    const char c = repl[i];
    if (c != '\\') {
      lit += c;
      continue;
    }
    if (i + 1 >= repl.size()) _template_error("bad escape (end of pattern)", i);
    const char d = repl[i + 1];
    if (d == 'g') {
      if (i + 2 >= repl.size() || repl[i + 2] != '<') _template_error("missing <", i + 2);
      const std::size_t gt = repl.find('>', i + 3);
      if (gt == std::string_view::npos) _template_error("missing >, unterminated name", i + 3);
      const std::string name(repl.substr(i + 3, gt - (i + 3)));
      if (name.empty()) _template_error("missing group name", i + 3);
      bool digits = true;
      for (char ch : name) digits = digits && _is_digit(ch);
      std::size_t g = std::string::npos;
      if (digits) {
        const std::size_t sig = name.find_first_not_of('0');
        const std::string_view num = sig == std::string::npos ? "0" : std::string_view(name).substr(sig);
        if (num.size() > 9 || std::stoul(std::string(num)) > groups)
          _template_error("invalid group reference " + std::string(num), i + 3);
        g = std::stoul(std::string(num));
      } else {
        for (std::size_t k = 1; k < names.size(); ++k)
          if (names[k] == name) g = k;
        if (g == std::string::npos) {
          bool ident = !_is_digit(name[0]);
          for (char ch : name)
            ident = ident && (static_cast<unsigned char>(ch) >= 0x80 || ch == '_' || _is_digit(ch) ||
                              (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
          if (!ident) _template_error("bad character in group name '" + name + "'", i + 3);
          throw Error("unknown group name '" + name + "'");
        }
      }
      add_group(g);
      i = gt;
    } else if (d == '0') {
      std::size_t j = i + 2;
      unsigned v = 0;
      while (j < repl.size() && j < i + 4 && _is_octal(repl[j])) v = v * 8 + static_cast<unsigned>(repl[j++] - '0');
      text::append_utf8(lit, v);
      i = j - 1;
    } else if (_is_digit(d)) {
      std::size_t j = i + 2;
      if (j < repl.size() && _is_digit(repl[j])) {
        if (_is_octal(d) && _is_octal(repl[j]) && j + 1 < repl.size() && _is_octal(repl[j + 1])) {
          const unsigned v = static_cast<unsigned>((d - '0') * 64 + (repl[j] - '0') * 8 + (repl[j + 1] - '0'));
          if (v > 0377)
            _template_error("octal escape value \\" + std::string(repl.substr(i + 1, 3)) + " outside of range 0-0o377",
                            i);
          text::append_utf8(lit, v);
          i = j + 1;
          continue;
        }
        ++j;
      }
      const std::string num(repl.substr(i + 1, j - (i + 1)));
      const std::size_t g = std::stoul(num);
      if (g > groups) _template_error("invalid group reference " + std::to_string(g), i + 1);
      add_group(g);
      i = j - 1;
    } else {
      char esc = 0;
      switch (d) {
        case 'a': esc = '\a'; break;
        case 'b': esc = '\b'; break;
        case 'f': esc = '\f'; break;
        case 'n': esc = '\n'; break;
        case 'r': esc = '\r'; break;
        case 't': esc = '\t'; break;
        case 'v': esc = '\v'; break;
        case '\\': esc = '\\'; break;
        default: break;
      }
      if (esc) {
        lit += esc;
      } else if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) {
        _template_error(std::string("bad escape \\") + d, i);
      } else {
        lit += '\\';
        lit += d;
      }
      ++i;
    }
  }
  if (!lit.empty()) out.push_back({std::move(lit), std::string::npos});
  return out;
}

}  // namespace

std::string Regex::Match::str(std::size_t i) const { return groups.at(i).value_or(""); }

std::optional<std::string> Regex::Match::named(std::string_view name) const {
  for (std::size_t i = 1; i < names.size(); ++i)
    if (names[i] == name) return groups.at(i);
  throw std::out_of_range("no such group '" + std::string(name) + "'");
}

Regex::Regex(std::string_view pattern, std::uint32_t flags) : pattern_(pattern) {
  std::uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX;
  if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
  if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  if (flags & VERBOSE) opts |= PCRE2_EXTENDED;

  const std::string translated = _translate(pattern);
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!ctx) throw std::bad_alloc();
  // Lines end at \n only, whatever PCRE2 was built with: this is what ^, $ and . see in Python.
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  // \uXXXX as a code point, as Python patterns write it (and \u{...}, which \U becomes). In
  // this mode \x takes exactly two hex digits, as in Python.
  pcre2_set_compile_extra_options(ctx.get(), PCRE2_EXTRA_ALT_BSUX);

  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), opts, &err, &off, ctx.get());
  if (!code)
    throw Error("invalid regular expression '" + pattern_ + "': " + _pcre_message(err) + " at offset " +
                std::to_string(off));
  auto compiled = std::make_shared<Compiled>();
  compiled->code = code;
  code_ = std::move(compiled);

  std::uint32_t captures = 0, name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  names_.assign(captures + 1, "");
  for (std::uint32_t k = 0; k < name_count; ++k) {
    const PCRE2_SPTR e = table + static_cast<std::size_t>(k) * entry_size;
    const std::size_t group = (static_cast<std::size_t>(e[0]) << 8) | e[1];
    if (group < names_.size()) names_[group] = reinterpret_cast<const char*>(e + 2);
  }
}

std::optional<Regex::Match> Regex::run(std::string_view s, std::size_t pos, std::uint32_t opts,
                                       void* match_data) const {
  auto* md = static_cast<pcre2_match_data*>(match_data);
  pcre2_code* code = _jitted(code_);
  int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, opts | PCRE2_NO_UTF_CHECK, md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos,
                     opts | PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) _match_failed(pattern_, rc);

  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.names = names_;
  m.groups.resize(names_.size());
  m.spans.assign(names_.size(), {std::string::npos, std::string::npos});
  // rc is one more than the highest group that took part; the rest are unset.
  for (std::size_t i = 0; i < names_.size() && i < static_cast<std::size_t>(rc); ++i) {
    const PCRE2_SIZE a = ov[2 * i], b = ov[2 * i + 1];
    if (a == PCRE2_UNSET || b == PCRE2_UNSET || a > b) continue;
    m.groups[i] = std::string(s.substr(a, b - a));
    m.spans[i] = {a, b};
  }
  return m;
}

Regex::Finder::Finder(const Regex& re) : re_(re), md_(pcre2_match_data_create_from_pattern(_code(re.code_), nullptr)) {
  if (!md_) throw std::bad_alloc();
}

Regex::Finder::~Finder() { pcre2_match_data_free(static_cast<pcre2_match_data*>(md_)); }

bool Regex::Finder::found(std::string_view s) {
  pcre2_code* code = _jitted(re_.code_);
  auto* md = static_cast<pcre2_match_data*>(md_);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  int rc = pcre2_match(code, subject, s.size(), 0, PCRE2_NO_UTF_CHECK, md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, subject, s.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) _match_failed(re_.pattern_, rc);
  return true;
}

std::vector<Regex::Match> Regex::scan(std::string_view s, std::size_t count) const {
  MatchData md(_code(code_));
  std::vector<Match> out;
  std::size_t pos = 0;
  bool after_empty = false;
  // Python's rule: a match may be empty, and may touch the previous one, but an empty match
  // never repeats where the last one ended. PCRE2 then looks for a non-empty match at that
  // spot or any match further on, stepping a whole character at a time.
  while (pos <= s.size() && (count == 0 || out.size() < count)) {
    auto m = run(s, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0, md.md);
    if (!m) break;
    after_empty = m->start() == m->end();
    pos = m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

std::optional<Regex::Match> Regex::search(std::string_view s, std::size_t pos) const {
  const Subject subj(s);
  MatchData md(_code(code_));
  return run(subj.view, _boundary(subj.view, pos), 0, md.md);
}

std::optional<Regex::Match> Regex::match(std::string_view s, std::size_t pos) const {
  const Subject subj(s);
  MatchData md(_code(code_));
  return run(subj.view, _boundary(subj.view, pos), PCRE2_ANCHORED, md.md);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view s) const {
  const Subject subj(s);
  MatchData md(_code(code_));
  return run(subj.view, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.md);
}

std::vector<Regex::Match> Regex::finditer(std::string_view s) const {
  const Subject subj(s);
  return scan(subj.view, 0);
}

std::vector<std::string> Regex::findall(std::string_view s) const {
  const std::size_t g = names_.size() > 1 ? 1 : 0;
  std::vector<std::string> out;
  for (const Match& m : finditer(s)) out.push_back(m.str(g));
  return out;
}

std::string Regex::sub(std::string_view repl, std::string_view s, std::size_t count) const {
  // The template is checked before any matching, so a bad one fails even when nothing matches.
  const std::vector<Piece> pieces = _parse_template(text::decode_utf8(repl), names_);
  return sub(
      [&](const Match& m) {
        std::string r;
        for (const Piece& p : pieces) r += p.group == std::string::npos ? p.literal : m.str(p.group);
        return r;
      },
      s, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& fn, std::string_view s,
                       std::size_t count) const {
  const Subject subj(s);
  const std::string_view t = subj.view;
  std::string out;
  std::size_t last = 0;
  for (const Match& m : scan(t, count)) {
    out.append(t.substr(last, m.start() - last));
    out.append(fn(m));
    last = m.end();
  }
  out.append(t.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view s) const {
  const Subject subj(s);
  const std::string_view t = subj.view;
  std::vector<std::string> out;
  std::size_t last = 0;
  for (const Match& m : scan(t, 0)) {
    out.emplace_back(t.substr(last, m.start() - last));
    last = m.end();
  }
  out.emplace_back(t.substr(last));
  return out;
}

std::string Regex::escape(std::string_view s) {
  static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (SPECIAL.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace qel
