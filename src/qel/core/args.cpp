/*
 * Declares command-line arguments, lays out their usage and help text, and gives typed access to
 * parsed results. A parser owns the arguments it hands out by reference; their setters return the
 * same object so calls chain, and the stored fields later feed format_usage and format_help.
 * Results come back as a Namespace, whose accessors convert one stored value to text, integer,
 * flag or list, with null standing for absent. The default program name is shared process state
 * that a parser copies when built, so set_program_name must run before construction to affect it.
 */
#include "qel/core/args.hpp"
#include "qel/core/args_detail.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "qel/core/text.hpp"

namespace qel::args {

namespace {

// Guards the string inside prog_slot, which takes no lock itself, so callers lock this before they
// call it.
std::mutex g_prog_mutex;
// A function-local static is built on first use, so the name is ready even for a parser created
// during static initialization elsewhere.
std::string& prog_slot() {
  static std::string name = "qel";
  return name;
}

// Wrapping, usage and help columns all measure through this one helper, so their widths stay in
// the same unit.
std::size_t cp_len(const std::string& s) { return text::length(s); }

// Greedy word wrap after collapsing whitespace; words longer than the width are broken.
std::vector<std::string> wrap(const std::string& text_in, std::size_t width) {
  // With width 5 and the words "xy abcdefgh", "xy" is topped up to "xy ab", then "cdefg" and "h"
  // follow. Blank input gives no lines at all, which format_help relies on.
  std::vector<std::string> lines;
  std::vector<std::string> words = text::split_ws(text_in);
  // A zero width would leave the loop below cutting nothing off a word and never ending.
  if (width < 1) width = 1;
  std::string line;
  for (std::string word : words) {
    while (cp_len(word) > width) {
      if (!line.empty()) {
        // The extra 1 is the joining space. Testing before subtracting keeps the unsigned
        // difference from wrapping around when the line is already full.
        const std::size_t room = cp_len(line) + 1 < width ? width - cp_len(line) - 1 : 0;
        if (room == 0) {
          lines.push_back(line);
          line.clear();
          // The word is still uncut here; the next pass finds the line empty and takes the
          // full-width cut instead.
          continue;
        }
        line += " " + text::cut(word, room);
        word = text::slice(word, room);
        lines.push_back(line);
        line.clear();
        continue;
      }
      lines.push_back(text::cut(word, width));
      word = text::slice(word, width);
    }
    if (word.empty()) continue;
    if (line.empty()) {
      line = word;
    } else if (cp_len(line) + 1 + cp_len(word) <= width) {
      line += " " + word;
    } else {
      lines.push_back(line);
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The first long flag wins wherever it stands, so {"-h", "--help"} gives "help"; with short flags
// only, the first one is used without its dashes. Inner dashes become underscores, so
// "--project-dir" is read back as "project_dir". The list must not be empty, because the fallback
// reads its front.
std::string default_dest(const std::vector<std::string>& flags) {
  std::string pick;
  for (const auto& f : flags)
    if (f.size() > 2 && f.rfind("--", 0) == 0) {
      pick = f.substr(2);
      break;
    }
  if (pick.empty()) {
    pick = flags.front();
    while (!pick.empty() && pick[0] == '-') pick.erase(0, 1);
  }
  for (char& c : pick)
    if (c == '-') c = '_';
  return pick;
}

}  // namespace

namespace detail {

// Integer text the way most tools read it: blanks around, a sign, digits with single underscores
// between them.
std::optional<long long> parse_int(const std::string& raw) {
  // Text that breaks the format or does not fit long long gives nullopt, never a clamped or
  // partial number.
  const std::string s = text::strip(raw);
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  unsigned long long acc = 0;
  // The negative range reaches one further than the positive one, so the magnitude is gathered
  // unsigned against a limit that depends on the sign.
  const unsigned long long limit = neg ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL
                                       : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: "1_000" passes, while "_1", "1_" and "1__0" are
      // refused.
      if (!prev_digit || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1]))) return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Checks before multiplying, so acc never passes the limit. For a positive number ending in 7
    // at the maximum, (limit - 7) / 10 is exactly the digits so far and it passes; a final 8
    // lowers the quotient by one and is refused.
    if (acc > (limit - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
    prev_digit = true;
  }
  if (neg) {
    // The magnitude of the minimum does not fit in long long, so it cannot go through the cast and
    // negation below.
    if (acc == limit) return std::numeric_limits<long long>::min();
    return -static_cast<long long>(acc);
  }
  return static_cast<long long>(acc);
}

}  // namespace detail

using detail::parse_int;

// An empty name puts the built-in default back.
void set_program_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_prog_mutex);
  prog_slot() = name.empty() ? "qel" : name;
}

const std::string& program_name() {
  std::lock_guard<std::mutex> lock(g_prog_mutex);
  return prog_slot();
}

// COLUMNS=80 gives 78, the same as the fallback used when the variable is unset, malformed or out
// of range. Very small values can give zero or less (1 gives -1), so both formatters raise the
// result to at least 11.
int help_width() {
  if (const char* c = std::getenv("COLUMNS")) {
    if (auto n = parse_int(c); n && *n > 0 && *n < 100000) return static_cast<int>(*n) - 2;
  }
  return 78;
}

// ---------------------------------------------------------------- Namespace

bool Namespace::has(const std::string& dest) const {
  // A stored null counts as absent, so an argument that is present with a null value also answers
  // false.
  auto it = values.find(dest);
  return it != values.end() && !it->is_null();
}

// An unknown name yields a shared static null, so callers can test the result without a lookup
// check. Otherwise the reference points into values and lasts only as long as that entry does.
const Value& Namespace::get(const std::string& dest) const {
  static const Value null_value;
  auto it = values.find(dest);
  return it == values.end() ? null_value : *it;
}

// Absent and empty text look the same here; opt_str keeps them apart.
std::string Namespace::str(const std::string& dest) const { return opt_str(dest).value_or(""); }

std::optional<std::string> Namespace::opt_str(const std::string& dest) const {
  const Value& v = get(dest);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return text_form(v);
}

// Fractions are cut toward zero, so 3.9 gives 3. Text is not parsed: a stored string "5" gives
// nullopt, and integer() then returns its fallback.
std::optional<long long> Namespace::opt_int(const std::string& dest) const {
  const Value& v = get(dest);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return std::nullopt;
}

long long Namespace::integer(const std::string& dest, long long fallback) const {
  return opt_int(dest).value_or(fallback);
}

// Values that are not booleans count as set when is_empty says they hold something, so this also
// works for arguments that take values.
bool Namespace::flag(const std::string& dest) const {
  const Value& v = get(dest);
  if (v.is_boolean()) return v.get<bool>();
  return !is_empty(v);
}

// Arrays are flattened by one level, so [["a","b"],"c"] becomes a, b, c, which suits options whose
// occurrences each store a list. A single value becomes a list of one. Null gives nullopt, while
// an empty array gives an empty list; list() drops that difference.
std::optional<std::vector<std::string>> Namespace::opt_list(const std::string& dest) const {
  const Value& v = get(dest);
  if (v.is_null()) return std::nullopt;
  std::vector<std::string> out;
  auto add = [&out](const Value& item) { out.push_back(text_form(item)); };
  if (v.is_array()) {
    for (const auto& item : v) {
      if (item.is_array()) {
        for (const auto& inner : item) add(inner);
      } else {
        add(item);
      }
    }
  } else {
    add(v);
  }
  return out;
}

std::vector<std::string> Namespace::list(const std::string& dest) const {
  return opt_list(dest).value_or(std::vector<std::string>{});
}

// ---------------------------------------------------------------- Argument

Argument& Argument::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Argument& Argument::metavar(std::string m) {
  metavar_ = std::move(m);
  return *this;
}
Argument& Argument::dest(std::string d) {
  dest_ = std::move(d);
  return *this;
}
Argument& Argument::nargs(int n) {
  nargs_ = n;
  return *this;
}
Argument& Argument::action(Action a) {
  action_ = a;
  // The implied default is filled in only while none is set, so a default_value given earlier in
  // the chain survives, and one given later replaces it.
  if (a == Action::StoreTrue && default_.is_null()) default_ = false;
  if (a == Action::StoreFalse && default_.is_null()) default_ = true;
  return *this;
}
Argument& Argument::type(Type t) {
  type_ = t;
  return *this;
}
Argument& Argument::choices(std::vector<std::string> c) {
  choices_ = std::move(c);
  return *this;
}
Argument& Argument::default_value(Value v) {
  default_ = std::move(v);
  return *this;
}
Argument& Argument::required(bool r) {
  required_ = r;
  return *this;
}

// The help argument keeps its ordinary action and is excluded through is_help_, so usage and help
// show no value name after it.
bool Argument::takes_values() const {
  switch (action_) {
    case Action::StoreTrue:
    case Action::StoreFalse:
    case Action::Count: return false;
    default: return !is_help_;
  }
}

// Unset nargs means one value here, but nargs_ itself stays unset; args_format treats that as a
// bare name.
int Argument::effective_nargs() const {
  if (!takes_values()) return 0;
  return nargs_.value_or(1);
}

// ---------------------------------------------------------------- ArgumentParser

namespace {

// An explicit metavar wins, even over choices, which otherwise show as "{a,b}". Positionals keep
// their dest as written, while options show it in upper case, such as PROJECT_DIR.
std::string metavar_of(const Argument& a, const std::string& dest, bool positional,
                       const std::optional<std::string>& metavar, const std::vector<std::string>& choices) {
  (void)a;
  if (metavar) return *metavar;
  if (!choices.empty()) return "{" + text::join(choices, ",") + "}";
  if (positional) return dest;
  return text::ascii_upper(dest);
}

// The special counts must be handled before the last step, which converts n to a size and repeats
// the name: nargs 2 turns FILE into "FILE FILE".
std::string args_format(const std::string& m, std::optional<int> nargs) {
  const int n = nargs.value_or(1);
  if (!nargs) return m;
  if (n == OPTIONAL) return "[" + m + "]";
  if (n == ZERO_OR_MORE) return "[" + m + " ...]";
  if (n == ONE_OR_MORE) return m + " [" + m + " ...]";
  std::vector<std::string> parts(static_cast<std::size_t>(n), m);
  return text::join(parts, " ");
}

}  // namespace

ArgumentParser::ArgumentParser(std::string description, std::string prog, bool add_help)
    : prog_(prog.empty() ? program_name() : std::move(prog)),
      description_(std::move(description)),
      out_(&std::cout),
      err_(&std::cerr) {
  if (add_help) {
    // Registered before the caller adds anything, so help comes first among the options in usage
    // and help.
    Argument& h = add_argument({"-h", "--help"});
    h.is_help_ = true;
    h.help_ = "show this help message and exit";
    h.default_ = nullptr;
  }
}

ArgumentParser::~ArgumentParser() {
  // The parser owns its arguments, so references from add_argument must not be used after it is
  // gone.
  for (Argument* a : args_) delete a;
}

Argument& ArgumentParser::add_argument(std::initializer_list<std::string> names) {
  return add_argument(std::vector<std::string>(names));
}

// One name without a leading dash makes a positional; anything else is taken as a list of flags
// and needs at least one entry. Arguments are held by pointer, so adding more never moves those
// already returned.
Argument& ArgumentParser::add_argument(const std::vector<std::string>& names) {
  auto* a = new Argument();
  if (names.size() == 1 && (names[0].empty() || names[0][0] != '-')) {
    a->dest_ = names[0];
  } else {
    a->flags_ = names;
    a->dest_ = default_dest(names);
  }
  args_.push_back(a);
  return *a;
}

void ArgumentParser::epilog(std::string text) { epilog_ = std::move(text); }
void ArgumentParser::raw_description(bool raw) { raw_description_ = raw; }

// Null selects the standard stream again. The parser only borrows the streams, so they must
// outlive its use of them.
void ArgumentParser::set_streams(std::ostream* out, std::ostream* err) {
  out_ = out ? out : &std::cout;
  err_ = err ? err : &std::cerr;
}

// Tries everything on one line first and wraps only if that is too wide. Options come before
// positionals whatever the order they were added in, and optional ones stand in brackets.
std::string ArgumentParser::format_usage() const {
  const std::size_t width = static_cast<std::size_t>(std::max(help_width(), 11));
  std::vector<std::string> opt_parts;
  std::vector<std::string> pos_parts;
  for (const Argument* a : args_) {
    const std::string m = metavar_of(*a, a->dest_, a->positional(), a->metavar_, a->choices_);
    if (a->positional()) {
      pos_parts.push_back(args_format(m, a->nargs_));
      continue;
    }
    std::string part = a->flags_.front();
    if (a->takes_values()) part += " " + args_format(m, a->nargs_);
    if (!a->required_) part = "[" + part + "]";
    opt_parts.push_back(part);
  }
  const std::string prefix = "usage: ";
  std::vector<std::string> all = {prog_};
  all.insert(all.end(), opt_parts.begin(), opt_parts.end());
  all.insert(all.end(), pos_parts.begin(), pos_parts.end());
  std::string one_line = text::join(all, " ");
  if (cp_len(prefix) + cp_len(one_line) <= width) return prefix + one_line + "\n";

  auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent, const std::string* pre) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Starts one short because each part adds its length plus a space, though the first has no
    // space before it: "usage: " gives 6, and adding "qel" makes 10, the true length of "usage:
    // qel".
    std::size_t line_len = pre ? cp_len(*pre) - 1 : cp_len(indent) - 1;
    for (const auto& part : parts) {
      // The second test keeps a part wider than the whole line from producing an empty line; such
      // a part stands alone, unbroken.
      if (line_len + 1 + cp_len(part) > width && !line.empty()) {
        lines.push_back(indent + text::join(line, " "));
        line.clear();
        line_len = cp_len(indent) - 1;
      }
      line.push_back(part);
      line_len += cp_len(part) + 1;
    }
    if (!line.empty()) lines.push_back(indent + text::join(line, " "));
    // The first line follows the prefix rather than the indent, so the indent put on above is
    // taken off again.
    if (pre && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
  };

  std::vector<std::string> lines;
  // Arguments line up after the program name only if it leaves them a quarter of the width. At
  // width 78 prefix and name may take 58 columns; a longer name gets its own line, with arguments
  // indented under the prefix.
  if (static_cast<double>(cp_len(prefix) + cp_len(prog_)) <= 0.75 * static_cast<double>(width)) {
    const std::string indent(cp_len(prefix) + cp_len(prog_) + 1, ' ');
    if (!opt_parts.empty()) {
      std::vector<std::string> head = {prog_};
      head.insert(head.end(), opt_parts.begin(), opt_parts.end());
      lines = get_lines(head, indent, &prefix);
      // Once wrapping is needed, positionals start on a fresh line instead of filling up the last
      // line of options.
      auto more = get_lines(pos_parts, indent, nullptr);
      lines.insert(lines.end(), more.begin(), more.end());
    } else if (!pos_parts.empty()) {
      std::vector<std::string> head = {prog_};
      head.insert(head.end(), pos_parts.begin(), pos_parts.end());
      lines = get_lines(head, indent, &prefix);
    } else {
      lines = {prog_};
    }
  } else {
    const std::string indent(cp_len(prefix), ' ');
    std::vector<std::string> parts = opt_parts;
    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
    lines = get_lines(parts, indent, nullptr);
    lines.insert(lines.begin(), prog_);
  }
  return prefix + text::join(lines, "\n") + "\n";
}

std::string ArgumentParser::format_help() const {
  const int width = std::max(help_width(), 11);
  // The help column sits at 24 at most and moves left on narrow output: width 30 gives 10, and it
  // never goes below 4.
  const int max_help_position = std::min(24, std::max(width - 20, 4));
  std::ostringstream out;
  out << format_usage() << "\n";
  if (!description_.empty()) {
    if (raw_description_) {
      out << description_ << "\n";
    } else {
      for (const auto& l : wrap(description_, static_cast<std::size_t>(width))) out << l << "\n";
    }
    out << "\n";
  }

  // Value names repeat after each flag, as in "-o FILE, --out FILE". A positional shows only its
  // name here; its count appears in the usage line.
  auto invocation = [](const Argument& a) {
    const std::string m = metavar_of(a, a.dest_, a.positional(), a.metavar_, a.choices_);
    if (a.positional()) return m;
    std::vector<std::string> parts;
    for (const auto& f : a.flags_) parts.push_back(a.takes_values() ? f + " " + args_format(m, a.nargs_) : f);
    return text::join(parts, ", ");
  };

  std::size_t max_len = 0;
  for (const Argument* a : args_) max_len = std::max(max_len, cp_len(invocation(*a)) + 2);
  // Two columns of indent and two of gap surround the invocation. If "-h, --help" is the longest,
  // at 10, max_len is 12, help starts at column 14 and action_w is 10, so it just fits.
  const int help_position = std::min(static_cast<int>(max_len) + 2, max_help_position);
  const std::size_t help_w = static_cast<std::size_t>(std::max(width - help_position, 11));
  const std::size_t action_w = static_cast<std::size_t>(std::max(help_position - 4, 0));

  auto section = [&](const std::string& title, bool positional) {
    std::vector<const Argument*> items;
    for (const Argument* a : args_)
      if (a->positional() == positional) items.push_back(a);
    if (items.empty()) return;
    out << title << ":\n";
    for (const Argument* a : items) {
      const std::string head = invocation(*a);
      const auto help_lines = a->help_.empty() ? std::vector<std::string>{} : wrap(a->help_, help_w);
      // Covers help made only of blanks too, since wrap returns nothing for it; help_lines[0]
      // below needs at least one line.
      if (help_lines.empty()) {
        out << "  " << head << "\n";
        continue;
      }
      if (cp_len(head) <= action_w) {
        out << "  " << text::ljust(head, action_w) << "  " << help_lines[0] << "\n";
      } else {
        // The invocation is too long for its column, so help starts on the next line.
        // "--project-dir PROJECT_DIR" takes 25 where at most 20 are available.
        out << "  " << head << "\n"
            << std::string(static_cast<std::size_t>(help_position), ' ') << help_lines[0] << "\n";
      }
      for (std::size_t i = 1; i < help_lines.size(); ++i)
        out << std::string(static_cast<std::size_t>(help_position), ' ') << help_lines[i] << "\n";
    }
    out << "\n";
  };
  section("positional arguments", true);
  section("options", false);
  if (!epilog_.empty()) {
    // The raw setting governs the epilog as well as the description, keeping line breaks that wrap
    // would collapse.
    if (raw_description_) {
      out << epilog_ << "\n";
    } else {
      for (const auto& l : wrap(epilog_, static_cast<std::size_t>(width))) out << l << "\n";
    }
  }
  // Each section ends with a blank line, so the surplus is trimmed to leave exactly one newline at
  // the end.
  std::string s = out.str();
  while (s.size() >= 2 && s[s.size() - 1] == '\n' && s[s.size() - 2] == '\n') s.pop_back();
  return s;
}

// Does not return: the exit status 2 travels in the exception, and the flush comes first so the
// message is out before the stack unwinds.
void ArgumentParser::error(const std::string& message) const {
  *err_ << format_usage() << prog_ << ": error: " << message << "\n";
  err_->flush();
  // NOLINTNEXTLINE(hicpp-exception-baseclass): a parser exit passes every catch of std::exception.
  throw ParserExit(2);
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& argv) const { return parse(argv, nullptr); }

Namespace ArgumentParser::parse_known_args(const std::vector<std::string>& argv, std::vector<std::string>& rest) const {
  // Cleared before parsing, so a vector reused by the caller keeps nothing from an earlier call.
  rest.clear();
  return parse(argv, &rest);
}

// ---------------------------------------------------------------- the options verbs share

Argument& add_project_dir(ArgumentParser& parser, ProjectDir when_absent, std::string help) {
  Argument& a = parser.add_argument({"--project-dir"}).help(std::move(help));
  if (when_absent == ProjectDir::Here) a.default_value(".");
  if (when_absent == ProjectDir::Required) a.required();
  return a;
}

Argument& add_profiles_dir(ArgumentParser& parser, std::string help) {
  return parser.add_argument({"--profiles-dir"}).help(std::move(help));
}

// Rebuilds the selection as it would be typed: select {a, b} with exclude {c} gives --select 'a b'
// --exclude 'c'. A list that is absent or empty is left out, so the result is empty when neither
// was given.
std::string selection_text(const std::optional<std::vector<std::string>>& select,
                           const std::optional<std::vector<std::string>>& exclude) {
  std::string asked;
  for (const auto& [flag, values] : {std::pair{"--select", &select}, std::pair{"--exclude", &exclude}})
    if (*values && !(*values)->empty())
      asked += std::string(asked.empty() ? "" : " ") + flag + " '" +
               text::escape_invalid_utf8(text::join(**values, " ")) + "'";
  return asked;
}

}  // namespace qel::args
