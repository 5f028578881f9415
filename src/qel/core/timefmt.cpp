#include "qel/core/timefmt.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "qel/core/errors.hpp"

namespace qel::timefmt {

namespace {

struct Instant {
  std::int64_t sec = 0;  // floor of the instant
  long usec = 0;         // 0..999999
};

// Whole seconds and microseconds of `epoch`, the fraction rounded half-to-even to microseconds
// the way datetime.fromtimestamp does. The fraction is taken with modf, which is exact, and a
// fraction that rounds up to a whole second carries: 1.9999996 is 2.000000, never 1 s + 1000000 us.
Instant split(double epoch) {
  // Beyond this the calendar functions cannot represent the year anyway.
  constexpr double LIMIT = 1e15;
  if (!std::isfinite(epoch) || std::fabs(epoch) > LIMIT) {
    throw Error("timestamp out of range: " + std::to_string(epoch));
  }
  double whole = 0;
  const double frac = std::modf(epoch, &whole);
  Instant out;
  out.sec = static_cast<std::int64_t>(whole);
  auto us = static_cast<long>(std::nearbyint(frac * 1e6));
  if (us >= 1000000) {
    out.sec += 1;
    us -= 1000000;
  } else if (us < 0) {
    out.sec -= 1;
    us += 1000000;
  }
  out.usec = us;
  return out;
}

std::tm calendar(std::int64_t sec, bool local) {
  const auto t = static_cast<std::time_t>(sec);
  std::tm tm{};
  bool ok = false;
  if (local) {
    // localtime_r need not look at TZ again; tzset makes a changed TZ count.
    ::tzset();
    ok = ::localtime_r(&t, &tm) != nullptr;
  } else {
    ok = ::gmtime_r(&t, &tm) != nullptr;
  }
  if (!ok) throw Error("timestamp out of range: " + std::to_string(sec));
  return tm;
}

std::string format_tm(const std::tm& tm, long usec, std::string_view fmt) {
  // "%f" is not strftime's: put the microseconds in first, leaving "%%" for strftime to undo.
  std::string f;
  f.reserve(fmt.size() + 8);
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 == fmt.size()) {
      f += "%%";  // a lone trailing "%" stands for itself
    } else if (fmt[i] == '%') {
      if (fmt[i + 1] == 'f') {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06ld", usec);
        f += buf;
      } else {
        f += fmt[i];
        f += fmt[i + 1];
      }
      ++i;
    } else {
      f += fmt[i];
    }
  }
  // A trailing marker tells "the buffer is too small" (0) apart from an empty result.
  f += '#';
  std::string out(f.size() * 2 + 64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(out.data(), out.size(), f.c_str(), &tm);
    if (n > 0) {
      out.resize(n - 1);
      return out;
    }
    if (out.size() > (1u << 20)) return {};
    out.resize(out.size() * 2);
  }
}

std::string iso_text(const std::tm& tm, long usec, bool micro) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (micro && usec != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", usec);
    out += buf;
  }
  return out;
}

bool is_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(long y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n ASCII digits.
  bool digits(std::size_t n, long& value) {
    if (s_.size() - i_ < n) return false;
    long v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    value = v;
    return true;
  }
  // One or more digits; returns how many.
  std::size_t run(long long& value, std::size_t max) {
    std::size_t n = 0;
    long long v = 0;
    while (i_ < s_.size() && n < max && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_++] - '0');
      ++n;
    }
    value = v;
    return n;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::string offset_text(long gmtoff) {
  const char sign = gmtoff < 0 ? '-' : '+';
  // An offset from UTC is less than a day; anything else is a broken zone file, kept in range.
  const int off = static_cast<int>((gmtoff < 0 ? -gmtoff : gmtoff) % 86400);
  char buf[32];
  if (off % 60) {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, off / 3600, off / 60 % 60, off % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  }
  return buf;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string format_utc(double epoch, std::string_view fmt) {
  const Instant t = split(epoch);
  return format_tm(calendar(t.sec, false), t.usec, fmt);
}

std::string format_local(double epoch, std::string_view fmt) {
  const Instant t = split(epoch);
  return format_tm(calendar(t.sec, true), t.usec, fmt);
}

std::string utc_hms(double epoch) { return format_utc(epoch, "%H:%M:%S"); }

std::string iso_utc(double epoch, bool micro, bool z) {
  const Instant t = split(epoch);
  return iso_text(calendar(t.sec, false), t.usec, micro) + (z ? "Z" : "+00:00");
}

std::string iso_local(double epoch, bool micro) {
  const Instant t = split(epoch);
  const std::tm tm = calendar(t.sec, true);
  return iso_text(tm, t.usec, micro) + offset_text(tm.tm_gmtoff);
}

std::optional<double> parse_iso(std::string_view s) {
  Reader r(s);
  long year = 0, month = 0, day = 0;
  if (!r.digits(4, year) || !r.eat('-') || !r.digits(2, month) || !r.eat('-') || !r.digits(2, day)) {
    return std::nullopt;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<int>(month))) {
    return std::nullopt;
  }
  long hour = 0, minute = 0, second = 0;
  double fraction = 0;
  long offset = 0;  // seconds east of UTC
  if (!r.done()) {
    if (!r.eat('T') && !r.eat(' ')) return std::nullopt;
    if (!r.digits(2, hour) || !r.eat(':') || !r.digits(2, minute)) return std::nullopt;
    if (r.eat(':')) {
      if (!r.digits(2, second)) return std::nullopt;
      if (r.eat('.')) {
        long long digits = 0;
        const std::size_t n = r.run(digits, 9);
        if (n == 0) return std::nullopt;
        fraction = static_cast<double>(digits) / std::pow(10.0, static_cast<double>(n));
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (r.eat('Z')) {
      offset = 0;
    } else if (r.peek() == '+' || r.peek() == '-') {
      const bool negative = r.peek() == '-';
      r.eat(r.peek());
      long oh = 0, om = 0;
      if (!r.digits(2, oh)) return std::nullopt;
      r.eat(':');
      if (!r.digits(2, om)) return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    }
  }
  if (!r.done()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(secs) + fraction;
}

}  // namespace qel::timefmt
