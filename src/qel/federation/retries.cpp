#include "qel/federation/retries.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace qel::federation::retries {

const std::vector<std::pair<std::string, RetryKey>> RETRY_KEYS = {
    {"postgres", {{"retries"}, std::nullopt, 1, false}},
    {"redshift", {{"retries"}, std::nullopt, 1, false}},
    {"clickhouse", {{"retries"}, std::nullopt, 1, false}},
    {"exasol", {{"retries"}, std::nullopt, 1, false}},
    {"sqlserver", {{"retries"}, std::nullopt, 3, false}},
    {"fabric", {{"retries"}, std::nullopt, 3, false}},
    {"trino", {{"retries"}, std::nullopt, 3, false}},
    {"oracle", {{"retry_count"}, std::string("retry_delay"), 1, false}},
    {"snowflake", {{"connect_retries"}, std::nullopt, 1, false}},
    {"databricks", {{"connect_retries"}, std::nullopt, 1, false}},
    // Spark connections are not retried unless the profile asks for it.
    {"spark", {{"connect_retries"}, std::nullopt, 0, false}},
    {"athena", {{"num_retries"}, std::nullopt, 5, false}},
    {"duckdb", {{"retries", "connect_attempts"}, std::nullopt, 1, true}},
    {"motherduck", {{"retries", "connect_attempts"}, std::nullopt, 1, true}},
    // Adapters without a connection-retry key of their own read the plain `retries`, which dbt
    // drops without complaint.
    {"mysql", {{"retries"}, std::nullopt, 1, false}},
    {"mysql5", {{"retries"}, std::nullopt, 1, false}},
    {"mariadb", {{"retries"}, std::nullopt, 1, false}},
    {"starrocks", {{"retries"}, std::nullopt, 1, false}},
    {"sqlite", {{"retries"}, std::nullopt, 1, false}},
    {"bigquery", {{"retries"}, std::nullopt, 1, false}},
};

namespace {

const std::unordered_map<std::string, std::string> ENGINE_ALIASES = {
    {"postgresql", "postgres"},     {"pg", "postgres"},    {"mssql", "sqlserver"},
    {"sqlserver2019", "sqlserver"}, {"mysql8", "mysql"},   {"md", "motherduck"},
    {"azuresql", "fabric"},         {"prestodb", "trino"}, {"presto", "trino"},
};

struct ConnectFace {
  std::string face;
  Regex pattern;
};

// One face as written: its name, its pattern and whether the pattern ignores case.
struct FaceText {
  const char* face;
  const char* pattern;
  bool ignore_case = true;
};

std::vector<ConnectFace> compiled(std::initializer_list<FaceText> texts) {
  std::vector<ConnectFace> out;
  for (const FaceText& t : texts)
    out.push_back({t.face, Regex(t.pattern, t.ignore_case ? Regex::IGNORECASE : Regex::NONE)});
  return out;
}

// The face of the first of `faces` that `reason` shows, in their order.
std::optional<std::string> first_face(const std::vector<ConnectFace>& faces, std::string_view reason) {
  if (reason.empty()) return std::nullopt;
  for (const auto& entry : faces)
    if (entry.pattern.contains(reason)) return entry.face;
  return std::nullopt;
}

// Connect failures only: the engine did not answer, refused or reset the connection, timed out
// while connecting, or was not found. ORA-12154 (an unresolvable TNS name) is configuration, not a
// transient failure, so it has no entry. Order matters: the first match names the face.
const std::vector<ConnectFace>& CONNECT_FACES() {
  static const std::vector<ConnectFace> faces = compiled({
      {"i/o timeout", "i/o timeout"},
      {"could not connect", "could not connect"},
      {"connection refused", "connection refused"},
      {"no such host", "no such host"},
      {"network unreachable", "network is unreachable"},
      {"ORA-12170", "ORA-12170", false},
      {"ORA-12541", "ORA-12541", false},
      {"login timeout", "login timeout"},
      {"can't connect", "can'?t connect to (?:mysql|mariadb) server"},
      {"connection reset", "connection reset"},
      {"connection timed out", "connection timed out"},
      {"tls handshake timeout", "tls handshake timeout"},
  });
  return faces;
}

// The server answered and refused the login: the same user and password fail again however long
// one waits. A connect error's text often names both ("could not connect to server: ... password
// authentication failed"), so these are asked first.
const std::vector<ConnectFace>& REFUSED_LOGIN_FACES() {
  static const std::vector<ConnectFace> faces = compiled({
      {"password authentication failed", "password authentication failed"},
      {"no password supplied", "no password supplied|fe_sendauth"},
      {"no pg_hba.conf entry", "no pg_hba\\.conf entry"},
      {"authentication failed", "authentication failed"},
      {"access denied", "access denied for user"},
      {"login failed", "login failed for user"},
      {"ORA-01017", "ORA-01017", false},
      {"incorrect username or password", "incorrect username or password"},
  });
  return faces;
}

const RetryKey* _retry_key(const std::string& engine) {
  static const std::unordered_map<std::string, const RetryKey*> index = [] {
    std::unordered_map<std::string, const RetryKey*> m;
    for (const auto& [name, key] : RETRY_KEYS) m.emplace(name, &key);
    return m;
  }();
  auto it = index.find(engine);
  return it == index.end() ? nullptr : it->second;
}

// The value at `path` (a key path into nested mappings), or nullptr when a key is missing or a
// step is not a mapping.
const Value* _read_path(const Value& output, const std::vector<std::string>& path) {
  const Value* current = &output;
  for (const auto& key : path) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

// Counts beyond 64 bits saturate: such a count is readable, only too large to hold.
long long _saturate(bool negative, std::string_view digits) {
  long long out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range || ptr != digits.data() + digits.size())
    return negative ? LLONG_MIN : LLONG_MAX;
  return negative ? -out : out;
}

// A whole number in decimal digits, with an optional sign and surrounding white space.
std::optional<long long> _count_from_text(std::string_view raw) {
  std::string s = text::strip(raw);
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  return _saturate(negative, v);
}

// The raw count made a whole number, or nullopt when it is unusable (booleans, nulls, text that is
// not a whole number, non-finite numbers, lists, mappings).
std::optional<long long> _whole_count(const Value& raw) {
  switch (raw.type()) {
    case Value::value_t::number_integer: return raw.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
      auto u = raw.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
    }
    case Value::value_t::number_float: {
      double d = raw.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      d = std::trunc(d);
      if (d >= 9223372036854775808.0) return LLONG_MAX;
      if (d < -9223372036854775808.0) return LLONG_MIN;
      return static_cast<long long>(d);
    }
    case Value::value_t::string: {
      const auto& s = raw.get_ref<const std::string&>();
      if (is_big_integer(raw)) {
        std::string digits = text_form(raw);
        bool negative = !digits.empty() && digits[0] == '-';
        std::string_view body = digits;
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
        return _saturate(negative, body);
      }
      return _count_from_text(s);
    }
    default: return std::nullopt;
  }
}

// A decimal number as text: optional sign, digits with an optional point, optional exponent, or
// the words for infinity and not-a-number, with surrounding white space.
std::optional<double> _delay_from_text(std::string_view raw) {
  static const Regex number(R"([+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan))",
                            Regex::IGNORECASE);
  std::string s = text::strip(raw);
  if (!number.fullmatch(s)) return std::nullopt;
  std::string_view v = s;
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  std::string lowered = text::ascii_lower(v);
  double out = 0.0;
  if (lowered == "inf" || lowered == "infinity") {
    out = HUGE_VAL;
  } else if (lowered == "nan") {
    out = std::nan("");
  } else {
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // Out of range means overflow to infinity or underflow to zero, as the text reads.
    if (ec == std::errc::result_out_of_range) {
      auto e = lowered.find('e');
      bool tiny = e != std::string::npos && lowered.find('-', e) != std::string::npos;
      out = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -out : out;
}

std::optional<double> _delay_value(const Value& raw) {
  switch (raw.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return raw.get<double>();
    case Value::value_t::string:
      return _delay_from_text(is_big_integer(raw) ? text_form(raw) : raw.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

}  // namespace

std::string canonical_engine(std::string_view engine) {
  std::string lowered = text::lower(engine);
  auto it = ENGINE_ALIASES.find(lowered);
  return it == ENGINE_ALIASES.end() ? lowered : it->second;
}

std::pair<long long, double> connection_retries(const Value& output) {
  static const Value empty = Value::object();
  const Value& out = output.is_object() ? output : empty;

  std::string engine;
  auto type = out.find("type");
  if (type != out.end() && type->is_string() && !is_big_integer(*type))
    engine = canonical_engine(type->get_ref<const std::string&>());
  const RetryKey* key = _retry_key(engine);
  if (key == nullptr) return {0, DEFAULT_DELAY_S};

  long long count = key->default_;
  if (const Value* raw = _read_path(out, key->count); raw != nullptr && !raw->is_boolean()) {
    if (auto whole = _whole_count(*raw)) count = *whole;
  }
  if (key->attempts && count > LLONG_MIN) count -= 1;
  if (count < 0) count = 0;

  double delay = DEFAULT_DELAY_S;
  if (key->delay) {
    auto raw = out.find(*key->delay);
    if (raw != out.end() && !raw->is_boolean()) {
      // An infinite delay could never be waited out: it counts as unreadable.
      if (auto value = _delay_value(*raw); value && !std::isinf(*value)) delay = *value > 0.0 ? *value : 0.0;
    }
  }
  return {count, delay};
}

std::optional<std::string> is_refused_login(std::string_view reason) {
  return first_face(REFUSED_LOGIN_FACES(), reason);
}

std::optional<std::string> refused_login_reason(std::string_view text) {
  for (const auto& line : text::splitlines(text)) {
    for (const auto& entry : REFUSED_LOGIN_FACES()) {
      const auto m = entry.pattern.search(line);
      if (!m) continue;
      // The clause begins after the last ": " before the words (libpq's "... failed: FATAL:  ",
      // the tool's "could not connect to postgres (QEL_TGT): ").
      const std::size_t colon = line.rfind(": ", m->start());
      return text::strip(colon == std::string::npos ? line : line.substr(colon + 2));
    }
  }
  return std::nullopt;
}

std::optional<std::string> is_connect_failure(std::string_view reason) {
  if (is_refused_login(reason)) return std::nullopt;
  return first_face(CONNECT_FACES(), reason);
}

double retry_delay(double base, long long attempt) {
  double b = base > 0.0 ? base : 0.0;
  long long a = attempt > 1 ? attempt : 1;
  return b * static_cast<double>(a);
}

}  // namespace qel::federation::retries
