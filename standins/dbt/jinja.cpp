// The stand-in's Jinja values of its own (relations, callables, Python's datetime and timedelta),
// how Jinja prints a value, and the truth and equality that rendering and the filters share.
#include "jinja.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "jinja_detail.hpp"
#include "qel/core/timefmt.hpp"

namespace dbt_standin {

using qel::Value;

namespace {

// Flooring keeps the fraction at or above zero even before the epoch: -1.25 floors to -2 and
// leaves .750000.
std::string micro_part(double epoch) {
  long long us = std::llround((epoch - std::floor(epoch)) * 1e6);
  // A fraction such as 0.9999997 rounds to 1000000, which would print seven digits; the caller has
  // already written the whole second and cannot carry, so it stays at 999999.
  if (us >= 1000000) us = 999999;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us));
  return buf;
}

// As in Python, only the day count carries a sign. Flooring to whole days leaves a rest that is
// not negative, so -1 second becomes day -1 with 86399 seconds left and prints "-1 day, 23:59:59".
std::string timedelta_text(double secs) {
  bool neg = secs < 0;
  double whole_days = std::floor(secs / 86400.0);
  double rest = secs - whole_days * 86400.0;
  long long days = static_cast<long long>(whole_days);
  long long r = static_cast<long long>(std::floor(rest));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", r / 3600, (r / 60) % 60, r % 60);
  std::string out = buf;
  if (rest != std::floor(rest)) out += micro_part(rest);
  (void)neg;
  if (days != 0) out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ") + out;
  return out;
}

// Seconds east of UTC at that very instant, so daylight saving time is taken into account where it
// applies.
double local_offset(double epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<double>(tm.tm_gmtoff);
}

// A numeric keyword argument wins over the positional one at `i`; a value that is not a number is
// passed over, which can end in `dflt`.
double num_arg(const std::vector<Value>& args, const Kwargs& kw, std::size_t i, const char* name, double dflt) {
  for (const auto& [k, v] : kw) {
    if (k == name && v.is_number()) return v.get<double>();
  }
  if (i < args.size() && args[i].is_number()) return args[i].get<double>();
  return dflt;
}

}  // namespace

namespace jinja_detail {

// The marked objects must be tested before is_empty, which would judge them as plain objects. A
// zero timedelta is false, as in Python; the other special values are true.
bool truthy(const Value& v) {
  if (is_timedelta(v)) return v[TD_KEY].get<double>() != 0;
  if (is_special(v)) return true;
  return !qel::is_empty(v);
}

std::string repr(const Value& v) {
  if (is_relation(v)) return v.value("text", std::string());
  return qel::repr_text(v);
}

// Numbers compare as doubles, so 1 equals 1.0. A relation equals another relation with the same
// text, but not a plain string with that text.
bool equal(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) return a.get<double>() == b.get<double>();
  if (is_relation(a) || is_relation(b)) return jinja_str(a) == jinja_str(b) && is_relation(a) == is_relation(b);
  return a == b;
}

double dt_epoch(const Value& v) { return v[DT_KEY].get<double>(); }
double td_seconds(const Value& v) { return v[TD_KEY].get<double>(); }

// str() (sep ' ') or isoformat() (sep 'T') of a datetime.
std::string datetime_text(const Value& v, char sep) {
  double e = dt_epoch(v);
  // A date returns here, before the time, fraction and offset are added.
  if (v.value("date", false)) return qel::timefmt::format_utc(e, "%Y-%m-%d");
  // Built by appends: GCC 12 takes `std::string + char + const char*` for a write past the end
  // (a false -Warray-bounds) where the precompiled header changes what it inlines.
  std::string format = "%Y-%m-%d";
  format += sep;
  format += "%H:%M:%S";
  // The whole second is formatted from the floor and the fraction appended from the same floor, so
  // both parts agree: 0.5 gives 00:00:00 and then .500000.
  std::string s = qel::timefmt::format_utc(std::floor(e), format);
  if (e != std::floor(e)) s += micro_part(e);
  if (v.value("aware", false)) s += "+00:00";
  return s;
}

// `fmt` must yield text that starts with a number, or std::stoi throws. Leading zeros are
// harmless, since it reads base 10: "09" gives 9.
int dt_field(const Value& v, const char* fmt) {
  return std::stoi(qel::timefmt::format_utc(std::floor(dt_epoch(v)), fmt));
}

}  // namespace jinja_detail

using namespace jinja_detail;

Value make_relation(const std::string& text, const std::string& database, const std::string& schema,
                    const std::string& identifier) {
  Value v = Value::object();
  // is_relation looks only for the presence of this key, not its value. Its leading control
  // character keeps it apart from ordinary dict keys.
  v[REL_KEY] = true;
  v["text"] = text;
  v["database"] = database;
  v["schema"] = schema;
  v["identifier"] = identifier;
  v["name"] = identifier;
  return v;
}

bool is_relation(const Value& v) { return v.is_object() && v.contains(REL_KEY); }

Value make_callable(const std::string& path) {
  Value v = Value::object();
  v[CALL_KEY] = path;
  return v;
}

bool is_callable(const Value& v) { return v.is_object() && v.contains(CALL_KEY); }

Value make_datetime(double epoch_seconds, bool utc_aware, bool date_only) {
  Value v = Value::object();
  v[DT_KEY] = epoch_seconds;
  v["aware"] = utc_aware;
  v["date"] = date_only;
  return v;
}

Value make_timedelta(double seconds) {
  Value v = Value::object();
  v[TD_KEY] = seconds;
  return v;
}

std::optional<Value> datetime_module_call(const std::string& path, const std::vector<Value>& args, const Kwargs& kw) {
  double now = qel::timefmt::now();
  // The value is naive local time: the epoch is shifted by the local offset, so the UTC formatter
  // prints the local clock.
  if (path == "datetime.now") return make_datetime(now + local_offset(now), false);
  if (path == "datetime.utcnow") return make_datetime(now, false);
  // Shifting before flooring to 86400 picks the local day, not the UTC one; a shifted time of
  // 90000 becomes 86400.
  if (path == "date.today")
    return make_datetime(std::floor((now + local_offset(now)) / 86400.0) * 86400.0, false, true);
  if (path == "timedelta") {
    // The positions follow the parameter order of Python's timedelta, and everything is summed in
    // seconds: (1, 30) gives 86430.
    double s = num_arg(args, kw, 0, "days", 0) * 86400 + num_arg(args, kw, 1, "seconds", 0) +
               num_arg(args, kw, 2, "microseconds", 0) / 1e6 + num_arg(args, kw, 3, "milliseconds", 0) / 1e3 +
               num_arg(args, kw, 4, "minutes", 0) * 60 + num_arg(args, kw, 5, "hours", 0) * 3600 +
               num_arg(args, kw, 6, "weeks", 0) * 604800;
    return make_timedelta(s);
  }
  if (path == "datetime" || path == "date") {
    if (args.size() < 3) throw JinjaError("function missing required argument 'day'");
    // Each argument is checked first because `at` reads it as an integer without a test of its
    // own.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].is_number_integer()) throw JinjaError("an integer is required");
    }
    // Omitted hour, minute and second count as 0.
    auto at = [&](std::size_t i) { return i < args.size() ? args[i].get<long long>() : 0LL; };
    // This comes before the casts to unsigned below, where a negative month or day would wrap.
    if (at(1) < 1 || at(1) > 12 || at(2) < 1 || at(2) > 31) throw JinjaError("day is out of range for month");
    double days = static_cast<double>(
        qel::timefmt::days_from_civil(at(0), static_cast<unsigned>(at(1)), static_cast<unsigned>(at(2))));
    // For example, (1970, 1, 2, 3) is day 1 plus 3 hours: 86400 + 10800 = 97200.
    double secs = days * 86400 + static_cast<double>(at(3) * 3600 + at(4) * 60 + at(5));
    return make_datetime(secs, false, path == "date");
  }
  return std::nullopt;
}

std::string jinja_str(const Value& v) {
  // Marked objects are handled before text_form, which would otherwise receive their internal
  // keys.
  if (is_relation(v)) return v.value("text", std::string());
  if (is_datetime(v)) return datetime_text(v, ' ');
  if (is_timedelta(v)) return timedelta_text(td_seconds(v));
  if (is_callable(v)) return "<macro " + v[CALL_KEY].get<std::string>() + ">";
  if (v.is_string()) return v.get<std::string>();
  return qel::text_form(v);
}

}  // namespace dbt_standin
