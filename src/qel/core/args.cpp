#include "qel/core/args.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "qel/core/text.hpp"

namespace qel::args {

namespace {

std::mutex g_prog_mutex;
std::string& prog_slot() {
  static std::string name = "qel";
  return name;
}

std::size_t cp_len(const std::string& s) { return text::length(s); }

// Greedy word wrap after collapsing whitespace; words longer than the width are broken.
std::vector<std::string> wrap(const std::string& text_in, std::size_t width) {
  std::vector<std::string> lines;
  std::vector<std::string> words = text::split_ws(text_in);
  if (width < 1) width = 1;
  std::string line;
  for (std::string word : words) {
    while (cp_len(word) > width) {
      if (!line.empty()) {
        const std::size_t room = cp_len(line) + 1 < width ? width - cp_len(line) - 1 : 0;
        if (room == 0) {
          lines.push_back(line);
          line.clear();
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

bool looks_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t i = 1;
  bool digits_before = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    ++i;
    digits_before = true;
  }
  if (i == s.size()) return digits_before;
  if (s[i] != '.') return false;
  ++i;
  bool digits_after = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    ++i;
    digits_after = true;
  }
  return i == s.size() && digits_after;
}

// Integer text the way most tools read it: blanks around, a sign, digits with single underscores
// between them.
std::optional<long long> parse_int(const std::string& raw) {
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
  const unsigned long long limit =
      neg ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL
          : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!prev_digit || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1])))
        return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (acc > (limit - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
    prev_digit = true;
  }
  if (neg) {
    if (acc == limit) return std::numeric_limits<long long>::min();
    return -static_cast<long long>(acc);
  }
  return static_cast<long long>(acc);
}

std::optional<double> parse_float(const std::string& raw) {
  const std::string s = text::strip(raw);
  if (s.empty()) return std::nullopt;
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  char* end = nullptr;
  const double d = std::strtod(clean.c_str(), &end);
  if (end == clean.c_str() || *end != '\0') return std::nullopt;
  return d;
}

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

void set_program_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_prog_mutex);
  prog_slot() = name.empty() ? "qel" : name;
}

const std::string& program_name() {
  std::lock_guard<std::mutex> lock(g_prog_mutex);
  return prog_slot();
}

int help_width() {
  if (const char* c = std::getenv("COLUMNS")) {
    if (auto n = parse_int(c); n && *n > 0 && *n < 100000) return static_cast<int>(*n) - 2;
  }
  return 78;
}

// ---------------------------------------------------------------- Namespace

bool Namespace::has(const std::string& dest) const {
  auto it = values.find(dest);
  return it != values.end() && !it->is_null();
}

const Value& Namespace::get(const std::string& dest) const {
  static const Value null_value;
  auto it = values.find(dest);
  return it == values.end() ? null_value : *it;
}

std::string Namespace::str(const std::string& dest) const {
  return opt_str(dest).value_or("");
}

std::optional<std::string> Namespace::opt_str(const std::string& dest) const {
  const Value& v = get(dest);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return text_form(v);
}

std::optional<long long> Namespace::opt_int(const std::string& dest) const {
  const Value& v = get(dest);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return std::nullopt;
}

long long Namespace::integer(const std::string& dest, long long fallback) const {
  return opt_int(dest).value_or(fallback);
}

bool Namespace::flag(const std::string& dest) const {
  const Value& v = get(dest);
  if (v.is_boolean()) return v.get<bool>();
  return !is_empty(v);
}

std::optional<std::vector<std::string>> Namespace::opt_list(const std::string& dest) const {
  const Value& v = get(dest);
  if (v.is_null()) return std::nullopt;
  std::vector<std::string> out;
  auto add = [&out](const Value& item) {
    out.push_back(text_form(item));
  };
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
Argument& Argument::suppress_help() {
  help_suppressed_ = true;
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
Argument& Argument::const_value(Value v) {
  const_ = std::move(v);
  return *this;
}
Argument& Argument::required(bool r) {
  required_ = r;
  return *this;
}

bool Argument::takes_values() const {
  switch (action_) {
    case Action::StoreTrue:
    case Action::StoreFalse:
    case Action::StoreConst:
    case Action::Count:
      return false;
    default:
      return !is_help_;
  }
}

int Argument::effective_nargs() const {
  if (!takes_values()) return 0;
  return nargs_.value_or(1);
}

// ---------------------------------------------------------------- ArgumentParser

namespace {

std::string metavar_of(const Argument& a, const std::string& dest, bool positional,
                       const std::optional<std::string>& metavar,
                       const std::vector<std::string>& choices) {
  (void)a;
  if (metavar) return *metavar;
  if (!choices.empty()) return "{" + text::join(choices, ",") + "}";
  if (positional) return dest;
  return text::ascii_upper(dest);
}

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
    Argument& h = add_argument({"-h", "--help"});
    h.is_help_ = true;
    h.help_ = "show this help message and exit";
    h.default_ = nullptr;
  }
}

ArgumentParser::~ArgumentParser() {
  for (Argument* a : args_) delete a;
}

Argument& ArgumentParser::add_argument(std::initializer_list<std::string> names) {
  return add_argument(std::vector<std::string>(names));
}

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

void ArgumentParser::set_streams(std::ostream* out, std::ostream* err) {
  out_ = out ? out : &std::cout;
  err_ = err ? err : &std::cerr;
}

std::string ArgumentParser::format_usage() const {
  const std::size_t width = static_cast<std::size_t>(std::max(help_width(), 11));
  std::vector<std::string> opt_parts;
  std::vector<std::string> pos_parts;
  for (const Argument* a : args_) {
    if (a->help_suppressed_) continue;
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

  auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                       const std::string* pre) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    std::size_t line_len = pre ? cp_len(*pre) - 1 : cp_len(indent) - 1;
    for (const auto& part : parts) {
      if (line_len + 1 + cp_len(part) > width && !line.empty()) {
        lines.push_back(indent + text::join(line, " "));
        line.clear();
        line_len = cp_len(indent) - 1;
      }
      line.push_back(part);
      line_len += cp_len(part) + 1;
    }
    if (!line.empty()) lines.push_back(indent + text::join(line, " "));
    if (pre && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
  };

  std::vector<std::string> lines;
  if (static_cast<double>(cp_len(prefix) + cp_len(prog_)) <= 0.75 * static_cast<double>(width)) {
    const std::string indent(cp_len(prefix) + cp_len(prog_) + 1, ' ');
    if (!opt_parts.empty()) {
      std::vector<std::string> head = {prog_};
      head.insert(head.end(), opt_parts.begin(), opt_parts.end());
      lines = get_lines(head, indent, &prefix);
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

  auto invocation = [](const Argument& a) {
    const std::string m = metavar_of(a, a.dest_, a.positional(), a.metavar_, a.choices_);
    if (a.positional()) return m;
    std::vector<std::string> parts;
    for (const auto& f : a.flags_)
      parts.push_back(a.takes_values() ? f + " " + args_format(m, a.nargs_) : f);
    return text::join(parts, ", ");
  };

  std::size_t max_len = 0;
  for (const Argument* a : args_)
    if (!a->help_suppressed_) max_len = std::max(max_len, cp_len(invocation(*a)) + 2);
  const int help_position = std::min(static_cast<int>(max_len) + 2, max_help_position);
  const std::size_t help_w = static_cast<std::size_t>(std::max(width - help_position, 11));
  const std::size_t action_w = static_cast<std::size_t>(std::max(help_position - 4, 0));

  auto section = [&](const std::string& title, bool positional) {
    std::vector<const Argument*> items;
    for (const Argument* a : args_)
      if (!a->help_suppressed_ && a->positional() == positional) items.push_back(a);
    if (items.empty()) return;
    out << title << ":\n";
    for (const Argument* a : items) {
      const std::string head = invocation(*a);
      const auto help_lines = a->help_.empty() ? std::vector<std::string>{} : wrap(a->help_, help_w);
      if (help_lines.empty()) {
        out << "  " << head << "\n";
        continue;
      }
      if (cp_len(head) <= action_w) {
        out << "  " << text::ljust(head, action_w) << "  " << help_lines[0] << "\n";
      } else {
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
    if (raw_description_) {
      out << epilog_ << "\n";
    } else {
      for (const auto& l : wrap(epilog_, static_cast<std::size_t>(width))) out << l << "\n";
    }
  }
  std::string s = out.str();
  while (s.size() >= 2 && s[s.size() - 1] == '\n' && s[s.size() - 2] == '\n') s.pop_back();
  return s;
}

void ArgumentParser::error(const std::string& message) const {
  *err_ << format_usage() << prog_ << ": error: " << message << "\n";
  err_->flush();
  throw ParserExit(2);
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& argv) const {
  return parse(argv, nullptr);
}

Namespace ArgumentParser::parse_known_args(const std::vector<std::string>& argv,
                                           std::vector<std::string>& rest) const {
  rest.clear();
  return parse(argv, &rest);
}

Namespace ArgumentParser::parse(const std::vector<std::string>& argv,
                                std::vector<std::string>* rest) const {
  Namespace ns;
  for (const Argument* a : args_) {
    if (a->is_help_) continue;
    if (!ns.values.contains(a->dest_)) ns.values[a->dest_] = a->default_;
  }

  bool negative_like_options = false;
  std::map<std::string, const Argument*> by_flag;
  for (const Argument* a : args_)
    for (const auto& f : a->flags_) {
      by_flag[f] = a;
      if (looks_negative_number(f)) negative_like_options = true;
    }

  auto name_of = [](const Argument& a) {
    if (a.positional()) return a.metavar_.value_or(a.dest_);
    return text::join(a.flags_, "/");
  };

  auto convert = [&](const Argument& a, const std::string& raw) -> Value {
    Value v;
    switch (a.type_) {
      case Type::Int: {
        auto n = parse_int(raw);
        if (!n) error("argument " + name_of(a) + ": invalid int value: " + repr_text(Value(raw)));
        v = *n;
        break;
      }
      case Type::Float: {
        auto d = parse_float(raw);
        if (!d) error("argument " + name_of(a) + ": invalid float value: " + repr_text(Value(raw)));
        v = *d;
        break;
      }
      case Type::String:
        v = raw;
    }
    if (!a.choices_.empty()) {
      const std::string as_text = text_form(v);
      bool ok = false;
      for (const auto& c : a.choices_) ok = ok || c == as_text;
      if (!ok) {
        std::vector<std::string> quoted;
        for (const auto& c : a.choices_) quoted.push_back(repr_text(Value(c)));
        error("argument " + name_of(a) + ": invalid choice: " + repr_text(v) + " (choose from " +
              text::join(quoted, ", ") + ")");
      }
    }
    return v;
  };

  std::set<const Argument*> seen;

  // Applies an argument with its raw values (already counted against nargs).
  auto apply = [&](const Argument& a, const std::vector<std::string>& raw, bool value_given) {
    seen.insert(&a);
    Value& slot = ns.values[a.dest_];
    switch (a.action_) {
      case Action::StoreTrue:
        slot = true;
        return;
      case Action::StoreFalse:
        slot = false;
        return;
      case Action::StoreConst:
        slot = a.const_;
        return;
      case Action::Count:
        slot = slot.is_number_integer() ? slot.get<long long>() + 1 : 1;
        return;
      default:
        break;
    }
    Value converted = Value::array();
    for (const auto& r : raw) converted.push_back(convert(a, r));
    Value item;
    const int n = a.effective_nargs();
    if (!a.nargs_) {
      item = converted.at(0);
    } else if (n == OPTIONAL) {
      item = value_given ? converted.at(0) : a.const_;
    } else {
      item = converted;
    }
    if (a.action_ == Action::Store) {
      slot = item;
    } else if (a.action_ == Action::Append) {
      if (!slot.is_array()) slot = Value::array();
      slot.push_back(item);
    } else if (a.action_ == Action::Extend) {
      if (!slot.is_array()) slot = Value::array();
      if (item.is_array()) {
        for (auto& x : item) slot.push_back(x);
      } else {
        slot.push_back(item);
      }
    }
  };

  auto is_option_like = [&](const std::string& s) {
    if (s.size() < 2 || s[0] != '-') return false;
    if (by_flag.count(s)) return true;
    if (!negative_like_options && looks_negative_number(s)) return false;
    if (s.find(' ') != std::string::npos) {
      // A value with a blank in it is a value unless it names an option ("--x=a b").
      const std::string head = s.substr(0, s.find('='));
      return by_flag.count(head) > 0;
    }
    return true;
  };

  // Finds the option an option-like argument names: exact, "--opt=value", "-sVALUE", or an
  // unambiguous prefix of a long option. Returns nullptr when nothing matches.
  auto match = [&](const std::string& s, std::optional<std::string>& explicit_value,
                   bool& single_dash_joined) -> const Argument* {
    explicit_value.reset();
    single_dash_joined = false;
    if (auto it = by_flag.find(s); it != by_flag.end()) return it->second;
    const auto eq = s.find('=');
    if (eq != std::string::npos) {
      if (auto it = by_flag.find(s.substr(0, eq)); it != by_flag.end()) {
        explicit_value = s.substr(eq + 1);
        return it->second;
      }
    }
    std::vector<std::pair<std::string, const Argument*>> found;
    if (s.rfind("--", 0) == 0) {
      const std::string pre = eq == std::string::npos ? s : s.substr(0, eq);
      for (const auto& [f, a] : by_flag)
        if (f.rfind(pre, 0) == 0) found.emplace_back(f, a);
      if (found.size() == 1 && eq != std::string::npos) explicit_value = s.substr(eq + 1);
    } else {
      // Single dash: "-sVALUE" (or "-xs" for flags), or a prefix of a single-dash long option.
      const std::string short_flag = s.substr(0, 2);
      for (const auto& [f, a] : by_flag) {
        if (f == short_flag) {
          found.emplace_back(f, a);
        } else if (f.rfind(s, 0) == 0 && f.rfind("--", 0) != 0) {
          found.emplace_back(f, a);
        }
      }
      if (found.size() == 1 && found[0].first == short_flag) {
        explicit_value = s.substr(2);
        single_dash_joined = true;
      }
    }
    // Keep the registration order in the ambiguity message.
    if (found.size() > 1) {
      std::vector<std::string> names;
      for (const Argument* a : args_)
        for (const auto& f : a->flags_)
          for (const auto& [ff, aa] : found)
            if (ff == f) names.push_back(f);
      error("ambiguous option: " + (eq == std::string::npos ? s : s.substr(0, eq)) +
            " could match " + text::join(names, ", "));
    }
    return found.empty() ? nullptr : found[0].second;
  };

  std::vector<std::string> positionals;
  std::vector<std::size_t> positional_at;  // argv index of each positional, to order leftovers
  std::vector<std::pair<std::size_t, std::string>> extras;
  bool only_positionals = false;
  std::size_t i = 0;
  while (i < argv.size()) {
    const std::string& s = argv[i];
    if (only_positionals) {
      positionals.push_back(s);
      positional_at.push_back(i);
      ++i;
      continue;
    }
    if (s == "--") {
      only_positionals = true;
      ++i;
      continue;
    }
    if (!is_option_like(s)) {
      positionals.push_back(s);
      positional_at.push_back(i);
      ++i;
      continue;
    }
    std::optional<std::string> explicit_value;
    bool joined = false;
    const Argument* a = match(s, explicit_value, joined);
    if (!a) {
      extras.emplace_back(i, s);
      ++i;
      continue;
    }
    ++i;
    // Flags joined in one single-dash argument ("-xy"): apply each in turn.
    while (true) {
      if (a->is_help_) {
        *out_ << format_help();
        out_->flush();
        throw ParserExit(0);
      }
      if (!a->takes_values()) {
        if (explicit_value) {
          if (joined && !explicit_value->empty()) {
            apply(*a, {}, false);
            const std::string next = "-" + explicit_value->substr(0, 1);
            auto it = by_flag.find(next);
            if (it == by_flag.end())
              error("argument " + name_of(*a) + ": ignored explicit argument " +
                    repr_text(Value(*explicit_value)));
            const std::string remainder = explicit_value->substr(1);
            a = it->second;
            if (remainder.empty()) {
              explicit_value.reset();
            } else {
              explicit_value = remainder;
            }
            continue;
          }
          error("argument " + name_of(*a) + ": ignored explicit argument " +
                repr_text(Value(*explicit_value)));
        }
        apply(*a, {}, false);
        break;
      }
      const int n = a->effective_nargs();
      std::vector<std::string> vals;
      if (explicit_value) {
        if (n == 0 || (n > 1)) {
          if (n > 1)
            error("argument " + name_of(*a) + ": expected " + std::to_string(n) + " arguments");
        }
        vals.push_back(*explicit_value);
        apply(*a, vals, true);
        break;
      }
      while (i < argv.size() && argv[i] != "--" && !is_option_like(argv[i])) {
        if ((n == 1 || n == OPTIONAL) && vals.size() == 1) break;
        if (n > 1 && static_cast<int>(vals.size()) == n) break;
        vals.push_back(argv[i]);
        ++i;
      }
      if (n == 1 && vals.empty()) error("argument " + name_of(*a) + ": expected one argument");
      if (n == ONE_OR_MORE && vals.empty())
        error("argument " + name_of(*a) + ": expected at least one argument");
      if (n > 1 && static_cast<int>(vals.size()) < n)
        error("argument " + name_of(*a) + ": expected " + std::to_string(n) + " arguments");
      apply(*a, vals, !vals.empty());
      break;
    }
  }

  // Positionals take values in order; an optional or open-ended one leaves what later ones need.
  std::vector<const Argument*> pos_args;
  for (const Argument* a : args_)
    if (a->positional()) pos_args.push_back(a);
  auto min_needed = [](const Argument& a) {
    const int n = a.nargs_.value_or(1);
    if (n == OPTIONAL || n == ZERO_OR_MORE) return 0;
    if (n == ONE_OR_MORE) return 1;
    return n;
  };
  std::size_t p = 0;
  std::vector<std::string> missing;
  for (std::size_t k = 0; k < pos_args.size(); ++k) {
    const Argument& a = *pos_args[k];
    std::size_t later = 0;
    for (std::size_t j = k + 1; j < pos_args.size(); ++j)
      later += static_cast<std::size_t>(min_needed(*pos_args[j]));
    const std::size_t avail = positionals.size() - p > later ? positionals.size() - p - later : 0;
    const int n = a.nargs_.value_or(1);
    std::size_t take = 0;
    if (n == OPTIONAL) {
      take = std::min<std::size_t>(avail, 1);
    } else if (n == ZERO_OR_MORE || n == ONE_OR_MORE) {
      take = avail;
    } else {
      take = std::min<std::size_t>(avail, static_cast<std::size_t>(n));
    }
    if (static_cast<int>(take) < min_needed(a)) {
      missing.push_back(name_of(a));
      continue;
    }
    std::vector<std::string> vals(positionals.begin() + static_cast<long>(p),
                                  positionals.begin() + static_cast<long>(p + take));
    p += take;
    if ((n == OPTIONAL || n == ZERO_OR_MORE) && vals.empty()) {
      if (n == OPTIONAL) ns.values[a.dest_] = a.default_.is_null() ? a.const_ : a.default_;
      continue;
    }
    apply(a, vals, true);
  }
  for (const Argument* a : args_)
    if (!a->positional() && a->required_ && !seen.count(a)) missing.push_back(name_of(*a));
  if (!missing.empty()) error("the following arguments are required: " + text::join(missing, ", "));
  for (; p < positionals.size(); ++p) extras.emplace_back(positional_at[p], positionals[p]);
  std::sort(extras.begin(), extras.end());
  std::vector<std::string> leftover;
  for (auto& e : extras) leftover.push_back(e.second);
  if (!leftover.empty()) {
    if (rest) {
      *rest = leftover;
    } else {
      error("unrecognized arguments: " + text::join(leftover, " "));
    }
  }
  return ns;
}

}  // namespace qel::args
