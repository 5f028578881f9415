// The stand-in's Jinja filters, and the Python methods and attributes of values that macros call.
#include <algorithm>
#include <cmath>

#include "jinja.hpp"
#include "jinja_detail.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"

namespace dbt_standin::jinja_detail {

namespace {

// Splits UTF-8 text into one string per code point, by decoding to code points and encoding each
// one again. The filters need this so that reverse, list or title don't cut a multi-byte character
// in half: "né" is three bytes but gives two entries.
std::vector<std::string> chars_of(const std::string& s) {
  std::vector<std::string> out;
  for (char32_t cp : qel::text::to_u32(s)) {
    std::string c;
    qel::text::append_utf8(c, cp);
    out.push_back(c);
  }
  return out;
}

// Gives the sequence that filters such as join, sort and length walk: a list as it is, a string as
// its characters, a dict as its keys. Null becomes an empty list, so none|length is 0, while a
// number, a bool or an object that is_special picks out throws.
Value as_list(const Value& v) {
  if (v.is_array()) return v;
  Value l = Value::array();
  if (v.is_string()) {
    for (auto& c : chars_of(v.get<std::string>())) l.push_back(c);
  } else if (v.is_object() && !is_special(v)) {
    for (auto it = v.begin(); it != v.end(); ++it) l.push_back(it.key());
  } else if (!v.is_null()) {
    throw JinjaError("'" + type_name(v) + "' is not iterable");
  }
  return l;
}

}  // namespace

// The order of the tests matters. A datetime is itself stored as an object, so it has to be caught
// before the dict test, and integers before the general number test, which accepts them too.
std::string type_name(const Value& v) {
  if (v.is_string()) return "str object";
  if (v.is_array()) return "list object";
  if (is_datetime(v)) return "datetime.datetime object";
  if (v.is_object()) return "dict object";
  if (v.is_boolean()) return "bool object";
  if (v.is_number_integer()) return "int object";
  if (v.is_number()) return "float object";
  return "None";
}

// Python's methods of str, list, dict and datetime that macros call.
Value method(Value& self, const std::string& name, const std::vector<Value>& args, const Kwargs& kw) {
  // Fetches a required argument and turns a missing one into a template error. The index is
  // zero-based but the message counts from one, so arg(1) with a single argument given reports
  // that at least 2 are needed.
  auto arg = [&](std::size_t i) -> const Value& {
    if (i >= args.size()) throw JinjaError(name + "() takes at least " + std::to_string(i + 1) + " argument");
    return args[i];
  };
  // Each branch serves one type of receiver. A name the branch doesn't know drops out of the chain
  // to the throw at the bottom, so a method added here must return by itself.
  if (self.is_string()) {
    const std::string str = self.get<std::string>();
    if (name == "upper") return qel::text::upper(str);
    if (name == "lower") return qel::text::lower(str);
    if (name == "strip") return qel::text::strip(str);
    if (name == "lstrip") return qel::text::lstrip(str);
    if (name == "rstrip") return qel::text::rstrip(str);
    if (name == "title" || name == "capitalize") return filter_value(name, self, {});
    if (name == "replace") return qel::text::replace_all(str, jinja_str(arg(0)), jinja_str(arg(1)));
    if (name == "startswith" || name == "endswith") {
      std::vector<std::string> alts;
      // A list of alternatives is accepted as well as one string, and a single hit is enough. An
      // empty list gives false.
      if (arg(0).is_array()) {
        for (const auto& x : args[0]) alts.push_back(jinja_str(x));
      } else {
        alts.push_back(jinja_str(args[0]));
      }
      for (const auto& a : alts) {
        if (name == "startswith" ? qel::text::starts_with(str, a) : qel::text::ends_with(str, a)) return true;
      }
      return false;
    }
    if (name == "split") {
      Value l = Value::array();
      // An explicit none counts as no separator and takes the whitespace split.
      if (args.empty() || args[0].is_null()) {
        for (const auto& w : qel::text::split_ws(str)) l.push_back(w);
      } else {
        for (const auto& w : qel::text::split(str, jinja_str(args[0]))) l.push_back(w);
      }
      return l;
    }
    if (name == "join") {
      std::vector<std::string> parts;
      // The receiver is the separator and the argument holds the items, which are rendered to text
      // first so that numbers can be joined too.
      for (const auto& x : arg(0)) parts.push_back(jinja_str(x));
      return qel::text::join(parts, str);
    }
    if (name == "find") {
      auto at = str.find(jinja_str(arg(0)));
      return at == std::string::npos ? -1LL : static_cast<long long>(at);
    }
  } else if (self.is_array()) {
    // append, extend and pop change self in place, so the caller must pass the stored list, not a
    // copy, if the macro is to see the change. The first two give back null, matching Python's
    // None.
    if (name == "append") {
      self.push_back(arg(0));
      return Value();
    }
    if (name == "extend") {
      for (const auto& x : arg(0)) self.push_back(x);
      return Value();
    }
    if (name == "pop") {
      if (self.empty()) throw JinjaError("pop from empty list");
      // Without an argument the last item goes. Negative positions count from the end: in a list
      // of three, -1 becomes 2, while -4 becomes -1 and is rejected by the range check.
      long long i = args.empty() ? -1 : args[0].get<long long>();
      if (i < 0) i += static_cast<long long>(self.size());
      if (i < 0 || i >= static_cast<long long>(self.size())) throw JinjaError("pop index out of range");
      // The item is copied out before erase, which destroys it.
      Value v = self[static_cast<std::size_t>(i)];
      self.erase(static_cast<std::size_t>(i));
      return v;
    }
    if (name == "index") {
      for (std::size_t i = 0; i < self.size(); ++i) {
        if (equal(self[i], arg(0))) return static_cast<long long>(i);
      }
      throw JinjaError(jinja_str(args[0]) + " is not in list");
    }
  } else if (is_timedelta(self)) {
    if (name == "total_seconds") return td_seconds(self);
  } else if (is_datetime(self)) {
    if (name == "strftime") return qel::timefmt::format_utc(dt_epoch(self), jinja_str(arg(0)));
    if (name == "isoformat") return datetime_text(self, 'T');
    if (name == "timestamp") return dt_epoch(self);
    // Cuts the time down to midnight UTC: 90000 seconds becomes 86400. floor rather than
    // truncation keeps moments before 1970 on their own day, so -1 becomes -86400 and not 0.
    if (name == "date") return make_datetime(std::floor(dt_epoch(self) / 86400.0) * 86400.0, false, true);
  } else if (self.is_object() && !is_special(self)) {
    // This branch is closed to objects that is_special picks out, so their inner keys can't be
    // listed or changed through the dict methods.
    if (name == "items" || name == "keys" || name == "values") {
      Value l = Value::array();
      for (auto it = self.begin(); it != self.end(); ++it) {
        if (name == "items")
          l.push_back(Value::array({it.key(), *it}));
        else if (name == "keys")
          l.push_back(it.key());
        else
          l.push_back(*it);
      }
      return l;
    }
    if (name == "get") {
      std::string k = jinja_str(arg(0));
      // The key was turned into text, so get(1) looks up "1". A key that is present with a null
      // value returns that null, not the default.
      if (self.contains(k)) return self[k];
      return args.size() > 1 ? args[1] : Value();
    }
    if (name == "update") {
      if (!args.empty() && args[0].is_object()) {
        for (auto it = args[0].begin(); it != args[0].end(); ++it) self[it.key()] = *it;
      }
      // Keyword arguments are written after the positional dict and so win when both hold the same
      // key.
      for (const auto& [k, v] : kw) self[k] = v;
      return Value();
    }
    if (name == "pop") {
      std::string k = jinja_str(arg(0));
      if (self.contains(k)) {
        // Copied before the erase. A missing key falls back to the second argument, and is an
        // error only when there is none.
        Value v = self[k];
        self.erase(k);
        return v;
      }
      if (args.size() > 1) return args[1];
      throw JinjaError("KeyError: '" + k + "'");
    }
  }
  throw JinjaError("'" + type_name(self) + "' has no attribute '" + name + "'");
}

Value attribute(const Value& base, const std::string& name) {
  // An attribute of a callable is another callable with a longer dotted name: "adapter" and
  // "dispatch" give "adapter.dispatch". Nothing checks here that the longer name exists. This test
  // stands before the general object lookup, which would search the callable's own keys instead.
  if (is_callable(base)) return make_callable(base[CALL_KEY].get<std::string>() + "." + name);
  if (is_datetime(base) && !base.value("date", false)) {
    if (name == "year") return dt_field(base, "%Y");
    if (name == "month") return dt_field(base, "%m");
    if (name == "day") return dt_field(base, "%d");
    if (name == "hour") return dt_field(base, "%H");
    if (name == "minute") return dt_field(base, "%M");
    if (name == "second") return dt_field(base, "%S");
  } else if (is_datetime(base)) {
    // A value flagged as a date has the three calendar fields only; asking it for hour ends in the
    // error at the bottom.
    if (name == "year") return dt_field(base, "%Y");
    if (name == "month") return dt_field(base, "%m");
    if (name == "day") return dt_field(base, "%d");
  } else if (is_timedelta(base)) {
    double s = td_seconds(base);
    // Days are floored and seconds are what is left above them, so seconds stays within 0 to 86399
    // even for negative spans, as in Python. A span of -1 second gives days -1 and seconds 86399.
    if (name == "days") return static_cast<long long>(std::floor(s / 86400.0));
    if (name == "seconds") return static_cast<long long>(std::floor(s - std::floor(s / 86400.0) * 86400.0));
  } else if (base.is_object()) {
    auto it = base.find(name);
    // The entry under REL_KEY is internal and is reported as missing when a template asks for it
    // by name.
    if (it != base.end() && name != REL_KEY) return *it;
  }
  throw JinjaError("'" + type_name(base) + "' has no attribute '" + name + "'");
}

bool contains(const Value& seq, const Value& a) {
  // In a string this is a substring search, with the sought value rendered to text first.
  if (seq.is_string()) return seq.get<std::string>().find(jinja_str(a)) != std::string::npos;
  if (seq.is_array()) {
    for (const auto& x : seq) {
      if (equal(a, x)) return true;
    }
    return false;
  }
  // For a dict only the keys are searched. They are strings, so a value of another type is simply
  // not found.
  if (seq.is_object() && !is_special(seq)) return a.is_string() && seq.contains(a.get<std::string>());
  throw JinjaError("argument of type '" + type_name(seq) + "' is not iterable");
}

Value filter_value(const std::string& name, const Value& v, const std::vector<Value>& args, const Kwargs& kw) {
  // Finds an optional argument by keyword first and by position second. Positions leave out the
  // piped value, so in x|default('a', true) the 'a' is 0 and true is 1.
  auto opt = [&](std::size_t i, const char* key) -> std::optional<Value> {
    for (const auto& [k, x] : kw) {
      if (k == key) return x;
    }
    if (i < args.size()) return args[i];
    return std::nullopt;
  };
  if (name == "lower") return qel::text::lower(jinja_str(v));
  if (name == "upper") return qel::text::upper(jinja_str(v));
  if (name == "trim") return qel::text::strip(jinja_str(v));
  if (name == "capitalize" || name == "title") {
    std::string out;
    bool start = true;
    for (auto& c : chars_of(name == "capitalize" ? qel::text::lower(jinja_str(v)) : jinja_str(v))) {
      // A character of more than one byte counts as a letter without asking isalnum, which can
      // judge a single byte only.
      bool alpha = c.size() > 1 || std::isalnum(static_cast<unsigned char>(c[0]));
      out += start && alpha ? qel::text::upper(c) : (name == "title" ? qel::text::lower(c) : c);
      if (name == "capitalize") {
        if (alpha) start = false;
      } else {
        // For title, whatever isn't alphanumeric opens a new word, so "foo_bar baz" becomes
        // "Foo_Bar Baz". For capitalize the flag is cleared once and stays off.
        start = !alpha;
      }
    }
    return out;
  }
  if (name == "join") {
    std::string sep = jinja_str(opt(0, "d").value_or(Value("")));
    std::vector<std::string> parts;
    // as_list lets a string be joined by its characters: 'abc'|join('-') gives "a-b-c".
    for (const auto& x : as_list(v)) parts.push_back(jinja_str(x));
    return qel::text::join(parts, sep);
  }
  if (name == "default" || name == "d") {
    bool boolean = truthy(opt(1, "boolean").value_or(Value(false)));
    // Only null is replaced unless the boolean argument is true; then falsy values are replaced as
    // well. An empty string passes through default('x') but becomes 'x' with default('x', true).
    if (v.is_null() || (boolean && !truthy(v))) return opt(0, "default_value").value_or(Value(""));
    return v;
  }
  if (name == "replace") {
    if (args.size() < 2) throw JinjaError("replace() needs two arguments");
    return qel::text::replace_all(jinja_str(v), jinja_str(args[0]), jinja_str(args[1]));
  }
  if (name == "length" || name == "count") {
    if (v.is_string()) return static_cast<long long>(qel::text::length(v.get<std::string>()));
    return static_cast<long long>(as_list(v).size());
  }
  if (name == "int") {
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    try {
      // Text is read as a floating number and then cut toward zero, so "3.7" gives 3 instead of
      // failing. Text that isn't a number yields the default, or 0.
      return static_cast<long long>(std::stod(qel::text::strip(jinja_str(v))));
    } catch (const std::exception&) {
      return opt(0, "default").value_or(Value(0LL));
    }
  }
  if (name == "float") {
    if (v.is_number()) return v.get<double>();
    try {
      return std::stod(qel::text::strip(jinja_str(v)));
    } catch (const std::exception&) {
      return opt(0, "default").value_or(Value(0.0));
    }
  }
  if (name == "string" || name == "as_text") return jinja_str(v);
  if (name == "list") return as_list(v);
  if (name == "first" || name == "last") {
    Value l = as_list(v);
    // An empty sequence has no first or last item and gives null instead of an error.
    if (l.empty()) return Value();
    return name == "first" ? l[0] : l[l.size() - 1];
  }
  if (name == "reverse") {
    if (v.is_string()) {
      auto cs = chars_of(v.get<std::string>());
      std::string out;
      for (auto it = cs.rbegin(); it != cs.rend(); ++it) out += *it;
      return out;
    }
    Value l = as_list(v);
    Value out = Value::array();
    for (std::size_t i = l.size(); i > 0; --i) out.push_back(l[i - 1]);
    return out;
  }
  if (name == "sort" || name == "unique") {
    std::vector<Value> items;
    for (const auto& x : as_list(v)) items.push_back(x);
    if (name == "sort") {
      bool rev = truthy(opt(0, "reverse").value_or(Value(false)));
      std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
        // Two numbers are compared by value, so 9 sorts before 10. Any other pair is compared as
        // rendered text, where "10" comes before "9".
        bool lt = (is_number(a) && is_number(b)) ? a.get<double>() < b.get<double>() : jinja_str(a) < jinja_str(b);
        bool gt = (is_number(a) && is_number(b)) ? a.get<double>() > b.get<double>() : jinja_str(a) > jinja_str(b);
        // Descending order uses a real greater-than, not the negation of less-than. Equal items
        // must compare false both ways for the sort to be valid, and this also keeps them in their
        // input order.
        return rev ? gt : lt;
      });
    }
    Value out = Value::array();
    for (const auto& x : items) {
      // Checks against what has been kept so far, so the first of equal items survives in its
      // place: [3, 1, 3] gives [3, 1].
      if (name == "unique" && contains(out, x)) continue;
      out.push_back(x);
    }
    return out;
  }
  if (name == "abs") {
    if (!is_number(v)) throw JinjaError("bad operand type for abs()");
    if (v.is_number_integer()) return std::llabs(v.get<long long>());
    return std::fabs(v.get<double>());
  }
  if (name == "round") {
    double x = v.is_number() ? v.get<double>() : 0;
    long long digits = opt(0, "precision").value_or(Value(0LL)).get<long long>();
    // Shifts the wanted digit to the units place, rounds and shifts back: 2.75 with precision 1
    // becomes 27.5, then 28, then 2.8. The result is a floating number even with precision 0.
    double m = std::pow(10.0, static_cast<double>(digits));
    return std::round(x * m) / m;
  }
  if (name == "tojson") return qel::json_text(v, false);
  if (name == "as_bool") {
    if (v.is_string()) {
      std::string t = qel::text::strip(v.get<std::string>());
      if (t == "True" || t == "true") return true;
      if (t == "False" || t == "false") return false;
    }
    // Text other than the four spellings above, and values that aren't text, pass through
    // unchanged.
    return v;
  }
  if (name == "as_number") {
    if (v.is_string()) {
      // The parsed value is used only if it is a number; otherwise the text stays as it was.
      // as_native below takes whatever literal yields.
      Value n = literal(v.get<std::string>());
      if (is_number(n)) return n;
    }
    return v;
  }
  if (name == "as_native") return v.is_string() ? literal(v.get<std::string>()) : v;
  throw JinjaError("No filter named '" + name + "'.");
}

// Python's literal_eval of a rendered text, for the values dbt reads natively.
Value literal(const std::string& text) {
  // The stripped copy is used for recognition only.
  std::string t = qel::text::strip(text);
  if (t == "True") return true;
  if (t == "False") return false;
  if (t == "None") return Value();
  static const qel::Regex int_re(R"re(^[-+]?\d+$)re");
  static const qel::Regex float_re(R"re(^[-+]?(\d+\.\d*|\.\d+|\d+)([eE][-+]?\d+)?$)re");
  try {
    // The integer pattern has to be tried first, because the float pattern also accepts plain
    // digits and would turn "42" into 42.0.
    if (int_re.match(t)) return std::stoll(t);
    if (float_re.match(t)) return std::stod(t);
  } catch (const std::exception&) {
    // out of range: kept as text
  }
  // Returns the text as given, with its outer spaces: " 42 " becomes 42, but " abc " stays " abc
  // ".
  return text;
}

}  // namespace dbt_standin::jinja_detail
