// Parsing a command line against the registered arguments, in stages: the options in argv order
// (each with the values it takes), then the positionals, then what is required or left over.
#include "qel/core/args.hpp"
#include "qel/core/args_detail.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <utility>

#include "qel/core/text.hpp"

namespace qel::args {

namespace {

// Accepts a minus followed by whole digits, or by a decimal number with digits after the point:
// "-5", "-1.5" and "-.5" pass. "-5." and "-1e5" do not, so is_option_like() takes those two for
// options.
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

// Drops underscores wherever they stand, so "1_000.5" reads as 1000.5, then leaves the number to
// strtod. Blank text, text that does not start with a number and text with anything after the
// number give nullopt.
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

}  // namespace

namespace detail {

// One run of ArgumentParser::parse: the namespace being filled and what the stages hand on.
class Parse {
 public:
  Parse(const ArgumentParser& parser, const std::vector<std::string>& argv, std::vector<std::string>* rest)
      : p_(parser), argv_(argv), rest_(rest) {}

  // The order matters: start() fills by_flag_, which scanning needs to tell options from values;
  // scanning collects the positionals that assign_positionals() shares out; finish() reads what
  // both left. The namespace is moved out at the end, so one object serves one run.
  Namespace run() {
    start();
    scan_options();
    std::vector<std::string> missing = assign_positionals();
    finish(missing);
    return std::move(ns_);
  }

 private:
  const ArgumentParser& p_;
  const std::vector<std::string>& argv_;
  std::vector<std::string>* rest_;
  Namespace ns_;
  // Set once a registered flag itself looks like a negative number, such as "-1"; "-5" in argv is
  // then read as an option instead of a value.
  bool negative_like_options_ = false;
  std::map<std::string, const Argument*> by_flag_;
  // Arguments applied at least once. finish() checks required options here, because the namespace
  // already holds the defaults and cannot show whether an option was given.
  std::set<const Argument*> seen_;
  std::vector<std::string> positionals_;
  std::vector<std::size_t> positional_at_;  // argv index of each positional, to order leftovers
  // Arguments nothing recognised, with their argv index, so that finish() can add the unused
  // positionals and sort the lot back into command-line order.
  std::vector<std::pair<std::size_t, std::string>> extras_;
  std::size_t used_positionals_ = 0;  // how many of positionals_ the positional arguments took

  [[noreturn]] void error(const std::string& message) const { p_.error(message); }

  static std::string name_of(const Argument& a) {
    if (a.positional()) return a.metavar_.value_or(a.dest_);
    return text::join(a.flags_, "/");
  }

  // Every destination at its default, and the option strings by name.
  void start() {
    for (const Argument* a : p_.args_) {
      if (a->is_help_) continue;
      // When several arguments share a destination, the first one registered sets its default.
      if (!ns_.values.contains(a->dest_)) ns_.values[a->dest_] = a->default_;
    }
    for (const Argument* a : p_.args_)
      for (const auto& f : a->flags_) {
        by_flag_[f] = a;
        if (looks_negative_number(f)) negative_like_options_ = true;
      }
  }

  // Turns one raw string into a typed value, then checks the choices. error() never returns, so
  // the dereferences after it run only on a number that was parsed.
  Value convert(const Argument& a, const std::string& raw) const {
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
      case Type::String: v = raw;
    }
    if (!a.choices_.empty()) {
      // Choices are compared with the text form of the converted value, not with what the user
      // typed.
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
  }

  // Applies an argument with its raw values (already counted against nargs).
  void apply(const Argument& a, const std::vector<std::string>& raw, bool value_given) {
    seen_.insert(&a);
    // The slot already holds the default from start(), so append and extend add to a default list,
    // and count goes on from an integer default: 2 becomes 3.
    Value& slot = ns_.values[a.dest_];
    switch (a.action_) {
      case Action::StoreTrue: slot = true; return;
      case Action::StoreFalse: slot = false; return;
      case Action::Count: slot = slot.is_number_integer() ? slot.get<long long>() + 1 : 1; return;
      default: break;
    }
    Value converted = Value::array();
    for (const auto& r : raw) converted.push_back(convert(a, r));
    Value item;
    const int n = a.effective_nargs();
    // Without nargs the bare value is stored, and at(0) relies on the caller having passed one. An
    // explicit nargs(1) reaches the last branch instead and stores a one-item list.
    if (!a.nargs_) {
      item = converted.at(0);
    } else if (n == OPTIONAL) {
      item = value_given ? converted.at(0) : Value();  // given bare: null
    } else {
      item = converted;
    }
    if (a.action_ == Action::Store) {
      slot = item;
    } else if (a.action_ == Action::Append) {
      // Append keeps each occurrence as one item: with ONE_OR_MORE, "-s a b -s c" gives [[a, b],
      // [c]], where Extend below gives [a, b, c].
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
  }

  // Decides both what scan_options() treats as an option and where an option's values end. A lone
  // "-" and the empty string are values. A registered flag is tested first, so it wins over the
  // number and blank tests.
  bool is_option_like(const std::string& s) const {
    if (s.size() < 2 || s[0] != '-') return false;
    if (by_flag_.count(s)) return true;
    if (!negative_like_options_ && looks_negative_number(s)) return false;
    if (s.find(' ') != std::string::npos) {
      // A value with a blank in it is a value unless it names an option ("--x=a b").
      const std::string head = s.substr(0, s.find('='));
      return by_flag_.count(head) > 0;
    }
    return true;
  }

  // Finds the option an option-like argument names: exact, "--opt=value", "-sVALUE", or an
  // unambiguous prefix of a long option. Returns nullptr when nothing matches.
  const Argument* match(const std::string& s, std::optional<std::string>& explicit_value,
                        bool& single_dash_joined) const {
    explicit_value.reset();
    single_dash_joined = false;
    // An exact name wins before any prefix is tried, so "--foo" still works when "--foobar" is
    // registered as well.
    if (auto it = by_flag_.find(s); it != by_flag_.end()) return it->second;
    const auto eq = s.find('=');
    if (eq != std::string::npos) {
      if (auto it = by_flag_.find(s.substr(0, eq)); it != by_flag_.end()) {
        // The split is at the first '=', so "--set=a=b" gives the value "a=b". "--set=" gives an
        // empty value, which still counts as given.
        explicit_value = s.substr(eq + 1);
        return it->second;
      }
    }
    std::vector<std::pair<std::string, const Argument*>> found;
    if (s.rfind("--", 0) == 0) {
      const std::string pre = eq == std::string::npos ? s : s.substr(0, eq);
      // With "--select" registered, "--sel=a" is cut to "--sel", finds that flag and takes "a" as
      // its value, provided no other flag matches.
      for (const auto& [f, a] : by_flag_)
        if (f.rfind(pre, 0) == 0) found.emplace_back(f, a);
      if (found.size() == 1 && eq != std::string::npos) explicit_value = s.substr(eq + 1);
    } else {
      // Single dash: "-sVALUE" (or "-xs" for flags), or a prefix of a single-dash long option.
      const std::string short_flag = s.substr(0, 2);
      for (const auto& [f, a] : by_flag_) {
        // For "-pr", the flag "-p" and a longer "-project" are both candidates, and having both is
        // an ambiguity error. If "-p" is the only match, "r" becomes its joined value.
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
      for (const Argument* a : p_.args_)
        for (const auto& f : a->flags_)
          for (const auto& [ff, aa] : found)
            if (ff == f) names.push_back(f);
      error("ambiguous option: " + (eq == std::string::npos ? s : s.substr(0, eq)) + " could match " +
            text::join(names, ", "));
    }
    return found.empty() ? nullptr : found[0].second;
  }

  // argv in order: positionals set aside, options applied with their values, the unknown kept.
  void scan_options() {
    bool only_positionals = false;
    std::size_t i = 0;
    while (i < argv_.size()) {
      const std::string& s = argv_[i];
      if (only_positionals) {
        positionals_.push_back(s);
        positional_at_.push_back(i);
        ++i;
        continue;
      }
      if (s == "--") {
        // Only the first "--" is dropped; whatever follows is positional, even a second "--" or a
        // registered flag.
        only_positionals = true;
        ++i;
        continue;
      }
      if (!is_option_like(s)) {
        positionals_.push_back(s);
        positional_at_.push_back(i);
        ++i;
        continue;
      }
      std::optional<std::string> explicit_value;
      bool joined = false;
      const Argument* a = match(s, explicit_value, joined);
      if (!a) {
        // Only the unknown option itself is set aside. A value after it is not tied to it and
        // lands among the positionals.
        extras_.emplace_back(i, s);
        ++i;
        continue;
      }
      // Step past the option first: take_option() expects `i` at the first possible value and
      // leaves it at the next unread argument.
      ++i;
      take_option(a, explicit_value, joined, i);
    }
  }

  // Applies the option `a` of one argument, with the values it takes from `i` on (advanced past
  // them). Flags joined in one single-dash argument ("-xy") are applied each in turn.
  void take_option(const Argument* a, std::optional<std::string>& explicit_value, bool joined, std::size_t& i) {
    while (true) {
      if (a->is_help_) {
        *p_.out_ << p_.format_help();
        // Help ends the run on the spot, so missing required arguments and mistakes later in argv
        // are not reported.
        p_.out_->flush();
        // NOLINTNEXTLINE(hicpp-exception-baseclass): a parser exit passes every catch of std::exception.
        throw ParserExit(0);
      }
      if (!a->takes_values()) {
        if (explicit_value) {
          // Unrolls joined flags. Take "-xysA", where -x and -y are plain flags and -s wants a
          // value: x is applied and "ysA" leads to -y with "sA" left; y is applied and leads to -s
          // with "A" left, which -s stores further down. "--x=1" on a plain flag is not joined and
          // is refused.
          if (joined && !explicit_value->empty()) {
            apply(*a, {}, false);
            const std::string next = "-" + explicit_value->substr(0, 1);
            auto it = by_flag_.find(next);
            if (it == by_flag_.end())
              error("argument " + name_of(*a) + ": ignored explicit argument " + repr_text(Value(*explicit_value)));
            const std::string remainder = explicit_value->substr(1);
            a = it->second;
            if (remainder.empty()) {
              explicit_value.reset();
            } else {
              explicit_value = remainder;
            }
            continue;
          }
          error("argument " + name_of(*a) + ": ignored explicit argument " + repr_text(Value(*explicit_value)));
        }
        apply(*a, {}, false);
        break;
      }
      const int n = a->effective_nargs();
      std::vector<std::string> vals;
      if (explicit_value) {
        if (n == 0 || (n > 1)) {
          if (n > 1) error("argument " + name_of(*a) + ": expected " + std::to_string(n) + " arguments");
        }
        // The attached value is the only one taken: after "--select=a", a following "b" stays in
        // argv and becomes a positional, even with ONE_OR_MORE.
        vals.push_back(*explicit_value);
        apply(*a, vals, true);
        break;
      }
      // An open-ended option takes everything up to the next option-like argument or "--", so a
      // positional placed right after its values is taken too; "--" is how the user separates
      // them.
      while (i < argv_.size() && argv_[i] != "--" && !is_option_like(argv_[i])) {
        if ((n == 1 || n == OPTIONAL) && vals.size() == 1) break;
        if (n > 1 && static_cast<int>(vals.size()) == n) break;
        vals.push_back(argv_[i]);
        ++i;
      }
      if (n == 1 && vals.empty()) error("argument " + name_of(*a) + ": expected one argument");
      if (n == ONE_OR_MORE && vals.empty()) error("argument " + name_of(*a) + ": expected at least one argument");
      if (n > 1 && static_cast<int>(vals.size()) < n)
        error("argument " + name_of(*a) + ": expected " + std::to_string(n) + " arguments");
      apply(*a, vals, !vals.empty());
      break;
    }
  }

  // Positionals take values in order; an optional or open-ended one leaves what later ones need.
  // Answers the positionals left without their values.
  std::vector<std::string> assign_positionals() {
    std::vector<const Argument*> pos_args;
    for (const Argument* a : p_.args_)
      if (a->positional()) pos_args.push_back(a);
    auto min_needed = [](const Argument& a) {
      const int n = a.nargs_.value_or(1);
      if (n == OPTIONAL || n == ZERO_OR_MORE) return 0;
      if (n == ONE_OR_MORE) return 1;
      return n;
    };
    // A reference, so the number of positionals taken is still known to finish().
    std::size_t& p = used_positionals_;
    std::vector<std::string> missing;
    for (std::size_t k = 0; k < pos_args.size(); ++k) {
      const Argument& a = *pos_args[k];
      std::size_t later = 0;
      for (std::size_t j = k + 1; j < pos_args.size(); ++j) later += static_cast<std::size_t>(min_needed(*pos_args[j]));
      // Holds back the minimum the later positionals need, comparing first because the subtraction
      // is unsigned. With a ONE_OR_MORE argument before a plain one and "a b c" given, later is 1
      // and avail is 2: the first takes a and b, the second c.
      const std::size_t avail = positionals_.size() - p > later ? positionals_.size() - p - later : 0;
      const int n = a.nargs_.value_or(1);
      std::size_t take = 0;
      if (n == OPTIONAL) {
        take = std::min<std::size_t>(avail, 1);
      } else if (n == ZERO_OR_MORE || n == ONE_OR_MORE) {
        take = avail;
      } else {
        take = std::min<std::size_t>(avail, static_cast<std::size_t>(n));
      }
      // An argument left short consumes nothing, and the loop goes on so that one error message
      // can name several of them.
      if (static_cast<int>(take) < min_needed(a)) {
        missing.push_back(name_of(a));
        continue;
      }
      std::vector<std::string> vals(positionals_.begin() + static_cast<long>(p),
                                    positionals_.begin() + static_cast<long>(p + take));
      p += take;
      // Skipping apply() keeps at(0) there from meeting an empty list, and lets a ZERO_OR_MORE
      // positional keep its default instead of becoming an empty list.
      if ((n == OPTIONAL || n == ZERO_OR_MORE) && vals.empty()) {
        if (n == OPTIONAL) ns_.values[a.dest_] = a.default_;
        continue;
      }
      apply(a, vals, true);
    }
    return missing;
  }

  // Required arguments missing, then what nothing took: refused, or handed back in `rest`.
  void finish(std::vector<std::string>& missing) {
    // Positionals left short are already in the list, so they are named before the options. This
    // check precedes the leftovers: a command line with both problems reports the missing
    // arguments.
    for (const Argument* a : p_.args_)
      if (!a->positional() && a->required_ && !seen_.count(a)) missing.push_back(name_of(*a));
    if (!missing.empty()) error("the following arguments are required: " + text::join(missing, ", "));
    for (std::size_t p = used_positionals_; p < positionals_.size(); ++p)
      extras_.emplace_back(positional_at_[p], positionals_[p]);
    // The argv index comes first in each pair, so unknown options and surplus positionals
    // interleave as they were typed.
    std::sort(extras_.begin(), extras_.end());
    std::vector<std::string> leftover;
    for (auto& e : extras_) leftover.push_back(e.second);
    if (!leftover.empty()) {
      if (rest_) {
        *rest_ = leftover;
      } else {
        error("unrecognized arguments: " + text::join(leftover, " "));
      }
    }
  }
};

}  // namespace detail

// The Parse object lives only for this expression, which keeps its references to the parser and
// argv valid. Its state is new on each call, so one const parser can parse several command lines.
Namespace ArgumentParser::parse(const std::vector<std::string>& argv, std::vector<std::string>* rest) const {
  return detail::Parse(*this, argv, rest).run();
}

}  // namespace qel::args
