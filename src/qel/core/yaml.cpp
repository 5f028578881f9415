#include "qel/core/yaml.hpp"
#include "qel/core/yaml_detail.hpp"

#include "qel/core/files.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel {

namespace {

// ---------------------------------------------------------------------------------------------
// Plain scalar resolution, YAML 1.1 style: which plain texts are null, booleans, integers, floats
// (and, for writing, which other texts a YAML 1.1 reader would not take as strings).

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_sign(char c) { return c == '-' || c == '+'; }

template <typename Pred>
bool all_of_nonempty(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// [0-9_]* starting at i; returns the end.
std::size_t skip_dec_(std::string_view s, std::size_t i) {
  while (i < s.size() && (is_dec(s[i]) || s[i] == '_')) ++i;
  return i;
}

// (?::[0-5]?[0-9])+ starting at i; returns the end, or npos when there is no group.
std::size_t skip_sexagesimal(std::string_view s, std::size_t i) {
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    std::size_t j = i + 1;
    while (j < s.size() && is_dec(s[j])) ++j;
    std::size_t n = j - i - 1;
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return std::string_view::npos;
    i = j;
    ++groups;
  }
  return groups ? i : std::string_view::npos;
}

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// 1 true, 0 false, -1 not a boolean word.
int bool_word(std::string_view s) {
  static const char* const yes[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char* const no[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (const char* w : yes)
    if (s == w) return 1;
  for (const char* w : no)
    if (s == w) return 0;
  return -1;
}

bool is_bin(char c) { return c == '0' || c == '1'; }

bool is_int_text(std::string_view s) {
  if (!s.empty() && is_sign(s[0])) s.remove_prefix(1);
  auto digits = [](std::string_view t, bool (*digit)(char)) {
    return all_of_nonempty(t, [digit](char c) { return digit(c) || c == '_'; });
  };
  if (s.substr(0, 2) == "0b") return digits(s.substr(2), is_bin);
  if (s.substr(0, 2) == "0x") return digits(s.substr(2), is_hex);
  if (s.substr(0, 2) == "0o") return digits(s.substr(2), is_oct);
  if (s == "0") return true;
  if (!s.empty() && s[0] == '0') return digits(s.substr(1), is_oct);
  if (s.empty() || s[0] < '1' || s[0] > '9') return false;
  std::size_t i = skip_dec_(s, 1);
  if (i == s.size()) return true;
  return skip_sexagesimal(s, i) == s.size();
}

// ([eE][-+][0-9]+)? up to the end.
bool is_exponent_tail(std::string_view s) {
  if (s.empty()) return true;
  return s.size() >= 3 && (s[0] == 'e' || s[0] == 'E') && is_sign(s[1]) && all_of_nonempty(s.substr(2), is_dec);
}

bool is_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  bool signed_ = !s.empty() && is_sign(s[0]);
  if (signed_) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.empty()) return false;
  if (s[0] == '.') {
    if (signed_ || s.size() < 2 || !is_dec(s[1])) return false;
    return is_exponent_tail(s.substr(skip_dec_(s, 2)));
  }
  if (!is_dec(s[0])) return false;
  std::size_t i = skip_dec_(s, 1);
  if (i < s.size() && s[i] == '.') return is_exponent_tail(s.substr(skip_dec_(s, i + 1)));
  if (i < s.size() && s[i] == ':') {
    i = skip_sexagesimal(s, i);
    if (i == std::string_view::npos || i >= s.size() || s[i] != '.') return false;
    return skip_dec_(s, i + 1) == s.size();
  }
  return false;
}

// YYYY-MM-DD, or a date and time with optional fraction and zone.
bool is_timestamp_text(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t start = i;
    while (i < s.size() && i - start < max && is_dec(s[i])) ++i;
    return i - start >= min;
  };
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (s.size() == 10 && digits(4, 4) && lit('-') && digits(2, 2) && lit('-') && digits(2, 2)) return true;
  i = 0;
  if (!(digits(4, 4) && lit('-') && digits(1, 2) && lit('-') && digits(1, 2))) return false;
  if (!lit('T') && !lit('t')) {
    std::size_t start = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == start) return false;
  }
  if (!(digits(1, 2) && lit(':') && digits(2, 2) && lit(':') && digits(2, 2))) return false;
  if (lit('.')) digits(0, std::string_view::npos);
  if (i == s.size()) return true;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (lit('Z')) return i == s.size();
  if (i < s.size() && is_sign(s[i])) {
    ++i;
    if (!digits(1, 2)) return false;
    if (lit(':') && !digits(2, 2)) return false;
    return i == s.size();
  }
  return false;
}

// Non-negative integer as base-1e9 limbs (least significant first), for integers of any width.
class Natural {
 public:
  void mul_add(uint32_t m, uint32_t a) {
    uint64_t carry = a;
    for (auto& limb : limbs_) {
      uint64_t v = static_cast<uint64_t>(limb) * m + carry;
      limb = static_cast<uint32_t>(v % BASE);
      carry = v / BASE;
    }
    while (carry) {
      limbs_.push_back(static_cast<uint32_t>(carry % BASE));
      carry /= BASE;
    }
  }
  std::string digits() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr uint64_t BASE = 1000000000;
  std::vector<uint32_t> limbs_;
};

int digit_value(char c) {
  if (is_dec(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

Value integer_value(bool negative, const std::string& digits) {
  std::string text = (negative && digits != "0" ? "-" : "") + digits;
  int64_t n = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return Value(n);
  return big_integer(text);
}

// Integer text (as a YAML 1.1 reader takes it: "_" ignored, 0b / 0x / 0o / leading-0 octal,
// base-60 groups); nullopt when there are no digits to read.
std::optional<Value> construct_int(std::string_view raw) {
  std::string s;
  for (char c : raw)
    if (c != '_') s += c;
  bool negative = false;
  std::string_view v = s;
  if (!v.empty() && is_sign(v[0])) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  Natural n;
  auto read = [&](std::string_view digits, uint32_t base) {
    if (digits.empty()) return false;
    for (char c : digits) {
      int d = digit_value(c);
      if (d >= static_cast<int>(base)) return false;
      n.mul_add(base, static_cast<uint32_t>(d));
    }
    return true;
  };
  bool ok;
  if (v.substr(0, 2) == "0b")
    ok = read(v.substr(2), 2);
  else if (v.substr(0, 2) == "0x")
    ok = read(v.substr(2), 16);
  else if (v.substr(0, 2) == "0o")
    ok = read(v.substr(2), 8);
  else if (v.find(':') != std::string_view::npos) {
    ok = true;
    bool first = true;
    std::size_t start = 0;
    while (ok && start <= v.size()) {
      std::size_t end = v.find(':', start);
      if (end == std::string_view::npos) end = v.size();
      std::string_view part = v.substr(start, end - start);
      if (first) {
        ok = read(part, 10);
        first = false;
      } else {
        uint32_t p = 0;
        ok = !part.empty() && part.size() <= 2 && all_of_nonempty(part, is_dec);
        if (ok) std::from_chars(part.data(), part.data() + part.size(), p);
        if (ok) n.mul_add(60, p);
      }
      start = end + 1;
    }
  } else if (v.size() > 1 && v[0] == '0')
    ok = read(v.substr(1), 8);
  else
    ok = read(v, 10);
  if (!ok) return std::nullopt;
  return integer_value(negative, n.digits());
}

std::optional<double> parse_double(std::string_view s) {
  if (s.empty() || !(is_dec(s[0]) || s[0] == '.' || s[0] == 'i' || s[0] == 'n')) return std::nullopt;
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as a dynamic runtime's float() has it.
    std::size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    return tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (res.ec != std::errc()) return std::nullopt;
  return d;
}

std::optional<Value> construct_float(std::string_view raw) {
  std::string s;
  for (char c : raw)
    if (c != '_') s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  double sign = 1;
  std::string_view v = s;
  if (!v.empty() && is_sign(v[0])) {
    sign = v[0] == '-' ? -1 : 1;
    v.remove_prefix(1);
  }
  if (v == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') != std::string_view::npos) {
    // Summed from the last group up, each group weighing 60 times the one after it.
    std::vector<double> parts;
    std::size_t start = 0;
    while (start <= v.size()) {
      std::size_t end = v.find(':', start);
      if (end == std::string_view::npos) end = v.size();
      auto part = parse_double(v.substr(start, end - start));
      if (!part) return std::nullopt;
      parts.push_back(*part);
      start = end + 1;
    }
    double total = 0, base = 1;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      total += *it * base;
      base *= 60;
    }
    return Value(sign * total);
  }
  auto d = parse_double(v);
  if (!d) return std::nullopt;
  return Value(sign * *d);
}

// ---------------------------------------------------------------------------------------------
// Reading: yaml-cpp's event stream built into a Value.

constexpr std::string_view STD_TAG = "tag:yaml.org,2002:";
// Bound on the nodes that aliases may copy in, so a few lines of nested aliases cannot expand
// into billions of nodes.
constexpr std::size_t MAX_ALIAS_NODES = 1'000'000;

std::string where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

[[noreturn]] void fail(const std::string& message, const YAML::Mark& mark) { throw YamlError(message + where(mark)); }

std::string_view standard_tag(std::string_view tag) {
  if (tag.substr(0, STD_TAG.size()) == STD_TAG) return tag.substr(STD_TAG.size());
  return {};
}

const char* kind_name(const Value& v) {
  if (v.is_object()) return "a mapping";
  if (v.is_array()) return "a sequence";
  return "a scalar";
}

// Honoured standard tags and the node kind each one needs.
const char* tag_kind(std::string_view tag) {
  std::string_view t = standard_tag(tag);
  if (t == "map") return "a mapping";
  if (t == "seq") return "a sequence";
  if (t == "str" || t == "int" || t == "float" || t == "bool" || t == "null") return "a scalar";
  return nullptr;
}

// The byte offset in `text` where yaml-cpp's positions start (after a UTF-8 byte order mark), or
// nullopt when its positions do not map onto the bytes (UTF-16 and UTF-32 input).
std::optional<std::size_t> position_base(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return 3;
  if (text.substr(0, 2) == "\xFE\xFF" || text.substr(0, 2) == "\xFF\xFE") return std::nullopt;
  if (text.substr(0, 4).find('\0') != std::string_view::npos) return std::nullopt;
  return 0;
}

// yaml-cpp takes a quoted scalar that runs into the end of the stream as complete, swallowing
// everything after the opening quote. True when the quoted scalar starting at `pos` (after its
// properties) has its closing quote.
bool quote_closed(std::string_view text, std::size_t pos) {
  for (int props = 0; props < 2 && pos < text.size() && (text[pos] == '&' || text[pos] == '!'); ++props) {
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  if (pos >= text.size()) return true;
  char quote = text[pos];
  if (quote != '\'' && quote != '"') return true;  // block scalar, or not where we expected
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return true;
    }
  }
  return false;
}

class Builder : public YAML::EventHandler {
 public:
  explicit Builder(std::string_view text) : text_(text), base_(position_base(text)) {}
  Value take() { return std::move(result_); }
  // How many collections are open now.
  std::size_t depth() const { return stack_.size(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    deliver(Value(nullptr), mark, anchor, 1, false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (open_.count(anchor)) fail("found a recursive alias (an anchor that contains itself)", mark);
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) fail("found an undefined alias", mark);
    expanded_ += it->second.second;
    if (expanded_ > MAX_ALIAS_NODES)
      fail("aliases expand to more than " + std::to_string(MAX_ALIAS_NODES) + " nodes", mark);
    deliver(it->second.first, mark, YAML::NullAnchor, it->second.second, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (tag != "?" && base_ && mark.pos >= 0 && !quote_closed(text_, *base_ + static_cast<std::size_t>(mark.pos)))
      fail("found unexpected end of stream while scanning a quoted scalar", mark);
    bool merge_key = false;
    const std::string* secret_key = nullptr;
    if (!stack_.empty() && stack_.back().is_map && stack_.back().have_key && stack_.back().key.is_string() &&
        secrets::is_secret_like(stack_.back().key.get_ref<const std::string&>()))
      secret_key = &stack_.back().key.get_ref<const std::string&>();
    Value v = scalar(mark, tag, value, merge_key, secret_key);
    deliver(std::move(v), mark, anchor, 1, merge_key);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_tag(tag, "a sequence", mark);
    open(false, mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_tag(tag, "a mapping", mark);
    open(true, mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    bool is_map = false;
    YAML::Mark mark;
    YAML::anchor_t anchor = YAML::NullAnchor;
    std::size_t nodes = 1;
    Value items = Value::array();
    // Mappings: pairs in order, merged-in mappings in merge order, the key awaiting its value.
    std::vector<std::pair<std::string, Value>> pairs;
    std::vector<Value> merged;
    bool have_key = false;
    bool key_is_merge = false;
    Value key;
    YAML::Mark key_mark;
  };

  // Standard tags are honoured on the kind of node they name; any other tag is refused, since a
  // tag is how YAML asks a loader to build objects of its own choosing.
  static void check_tag(const std::string& tag, std::string_view found, const YAML::Mark& mark) {
    if (tag == "?" || tag == "!") return;
    const char* kind = tag_kind(tag);
    if (!kind) fail("could not determine a constructor for the tag '" + tag + "'", mark);
    if (found != kind)
      fail("expected " + std::string(kind) + " for the tag '" + tag + "', but found " + std::string(found), mark);
  }

  // `secret_key` names the mapping key whose value this is when that key holds a credential: a
  // value that its tag refuses is then named by its key, never echoed.
  static Value scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text, bool& merge_key,
                      const std::string* secret_key) {
    const auto refuse = [&](const char* kind) {
      if (secret_key)
        fail("invalid " + std::string(kind) + " for the secret key '" + *secret_key + "' (value not shown)", mark);
      fail("invalid " + std::string(kind) + " '" + text + "'", mark);
    };
    if (tag == "!") return Value(text);  // quoted, or the non-specific tag: always text
    if (tag == "?") {
      if (is_null_word(text)) return Value(nullptr);
      int b = bool_word(text);
      if (b >= 0) return Value(b == 1);
      if (is_int_text(text)) {
        if (auto v = construct_int(text)) return *v;
      } else if (is_float_text(text)) {
        if (auto v = construct_float(text)) return *v;
      } else if (text == "<<") {
        merge_key = true;
      }
      return Value(text);
    }
    check_tag(tag, "a scalar", mark);
    std::string_view kind = standard_tag(tag);
    if (kind == "str") return Value(text);
    if (kind == "bool") {
      std::string lower;
      for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      int b = bool_word(lower);
      if (b < 0) refuse("boolean");
      return Value(b == 1);
    }
    if (kind == "int") {
      if (auto v = construct_int(text)) return *v;
      refuse("integer");
    }
    if (kind == "float") {
      if (auto v = construct_float(text)) return *v;
      refuse("float");
    }
    return Value(nullptr);  // !!null
  }

  void open(bool is_map, const YAML::Mark& mark, YAML::anchor_t anchor) {
    Frame f;
    f.is_map = is_map;
    f.mark = mark;
    f.anchor = anchor;
    if (anchor != YAML::NullAnchor) open_.insert(anchor);
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.is_map) {
      deliver(std::move(f.items), f.mark, f.anchor, f.nodes, false);
      return;
    }
    // Merged keys come first and the mapping's own keys override them; a key keeps the place of
    // its first appearance and the last value given to it.
    // Keys are looked up in a hash index and the ordered mapping is filled once at the end, so
    // building a mapping is linear in its keys (the ordered mapping's own lookup is a scan).
    std::vector<std::pair<std::string, Value>> entries;
    std::unordered_map<std::string, std::size_t> index;
    const auto put = [&](std::string key, Value value) {
      const auto [it, fresh] = index.try_emplace(key, entries.size());
      if (fresh) {
        entries.emplace_back(std::move(key), std::move(value));
      } else {
        entries[it->second].second = std::move(value);
      }
    };
    for (auto& m : f.merged)
      for (auto it = m.begin(); it != m.end(); ++it) put(it.key(), std::move(it.value()));
    for (auto& [k, v] : f.pairs) put(std::move(k), std::move(v));
    Value obj = Value::object();
    auto& storage = obj.get_ref<Value::object_t&>();
    using Container = std::vector<Value::object_t::value_type>;
    static_cast<Container&>(storage).reserve(entries.size());
    for (auto& [k, v] : entries) static_cast<Container&>(storage).emplace_back(std::move(k), std::move(v));
    deliver(std::move(obj), f.mark, f.anchor, f.nodes, false);
  }

  static std::string key_text(const Value& key, const YAML::Mark& mark) {
    if (key.is_array() || key.is_object()) fail("found unhashable key (" + std::string(kind_name(key)) + ")", mark);
    return text_form(key);
  }

  void merge(Frame& f, Value v, const YAML::Mark& mark) {
    if (v.is_object()) {
      f.merged.push_back(std::move(v));
    } else if (v.is_array()) {
      // Earlier mappings in the list take precedence, so they are applied last.
      for (auto it = v.rbegin(); it != v.rend(); ++it) {
        if (!it->is_object()) fail("expected a mapping for merging, but found " + std::string(kind_name(*it)), mark);
        f.merged.push_back(std::move(*it));
      }
    } else {
      fail("expected a mapping or list of mappings for merging, but found a scalar", mark);
    }
  }

  void deliver(Value v, const YAML::Mark& mark, YAML::anchor_t anchor, std::size_t nodes, bool merge_key) {
    if (anchor != YAML::NullAnchor) {
      open_.erase(anchor);
      anchors_[anchor] = {v, nodes};
    }
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    top.nodes += nodes;
    if (!top.is_map) {
      top.items.push_back(std::move(v));
    } else if (!top.have_key) {
      top.have_key = true;
      top.key_is_merge = merge_key;
      top.key = std::move(v);
      top.key_mark = mark;
    } else {
      top.have_key = false;
      if (top.key_is_merge)
        merge(top, std::move(v), top.key_mark);
      else
        top.pairs.emplace_back(key_text(top.key, top.key_mark), std::move(v));
    }
  }

  std::string_view text_;
  std::optional<std::size_t> base_;
  Value result_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::pair<Value, std::size_t>> anchors_;
  std::unordered_set<YAML::anchor_t> open_;
  std::size_t expanded_ = 0;
};

// Stops at the start of a second document.
class SecondDocument : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    fail("expected a single document in the stream, but found another document", mark);
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

namespace yaml_detail {

bool plain_reads_as_string(std::string_view s) {
  return !(is_null_word(s) || bool_word(s) >= 0 || is_int_text(s) || is_float_text(s) || s == "<<" || s == "=" ||
           is_timestamp_text(s));
}

}  // namespace yaml_detail

Value load_yaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  Builder builder(text);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return Value(nullptr);
    SecondDocument probe;
    parser.HandleNextDocument(probe);
    return builder.take();
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp names this "bad file"; say what it is.
    throw YamlError("too deeply nested (over " + std::to_string(builder.depth()) + " levels of nesting)" +
                    where(e.mark));
  } catch (const YAML::Exception& e) {
    // The parser's own words and where, without the library's name in front.
    throw YamlError(e.msg + where(e.mark));
  }
}

Value load_yaml_file(std::string_view path) {
  const std::string text = files::read_regular_text(path, MAX_YAML_FILE_BYTES);
  try {
    return load_yaml(text);
  } catch (const YamlError& e) {
    throw YamlError(std::string(path) + ": " + e.what());
  }
}

}  // namespace qel
