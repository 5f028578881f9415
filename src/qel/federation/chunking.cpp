#include "qel/federation/chunking.hpp"

#include "qel/core/timefmt.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace qel::federation::chunking {

using boost::multiprecision::cpp_int;

namespace {

// ---------------------------------------------------------------------------------------------
// Decimal arithmetic: 28 significant digits, ties to even, exponents between -999999 and 999999,
// results carrying the exponents that general decimal arithmetic prescribes (1.50 + 0.00 is 1.50,
// 10 / 4 is 2.5). The operations follow the reference algorithms step for step, so that the edges
// of a plan come out digit for digit as the arithmetic defines them.

constexpr std::int64_t PREC = 28;
constexpr std::int64_t EMAX = 999999;
constexpr std::int64_t EMIN = -999999;
constexpr std::int64_t ETINY = EMIN - PREC + 1;
constexpr std::int64_t ETOP = EMAX - PREC + 1;
// Exponents read from text beyond this magnitude are not taken as numbers: they would overflow
// the exponent arithmetic, and no column holds such values.
constexpr std::int64_t EXPONENT_LIMIT = 1'000'000'000'000'000;

using Kind = Decimal::Kind;

// The working form of a decimal: the coefficient as a big integer.
struct Num {
  bool neg = false;
  cpp_int coeff = 0;
  std::int64_t exp = 0;
  Kind kind = Kind::finite;
  std::string payload;  // diagnostic digits of a not-a-number
};

cpp_int pow10(std::int64_t n) { return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n)); }

std::int64_t ndigits(const cpp_int& c) { return c == 0 ? 1 : static_cast<std::int64_t>(c.str().size()); }

Num to_num(const Decimal& d) {
  Num n;
  n.neg = d.negative();
  n.kind = d.kind();
  if (d.is_finite()) {
    n.coeff = cpp_int(d.digits());
    n.exp = d.exponent();
  } else if (d.kind() != Kind::infinite) {
    n.payload = d.digits() == "0" ? "" : d.digits();
  }
  return n;
}

Decimal from_num(const Num& n) {
  if (n.kind == Kind::finite) return Decimal::from_digits(n.neg, n.coeff.str(), n.exp);
  std::string text = n.neg ? "-" : "";
  text += n.kind == Kind::infinite ? "Infinity" : n.kind == Kind::nan ? "NaN" : "sNaN";
  if (n.kind != Kind::infinite) text += n.payload;
  return *Decimal::parse(text);
}

Num finite(bool neg, cpp_int coeff, std::int64_t exp) {
  Num n;
  n.neg = neg;
  n.coeff = std::move(coeff);
  n.exp = exp;
  return n;
}

Num infinity(bool neg) {
  Num n;
  n.kind = Kind::infinite;
  n.neg = neg;
  return n;
}

bool is_nan(const Num& n) { return n.kind == Kind::nan || n.kind == Kind::snan; }
bool is_inf(const Num& n) { return n.kind == Kind::infinite; }
bool is_zero(const Num& n) { return n.kind == Kind::finite && n.coeff == 0; }

[[noreturn]] void invalid(const std::string& what) { throw InvalidOperation("invalid decimal operation: " + what); }

// A signalling not-a-number operand is an invalid operation; a quiet one is the result.
std::optional<Num> check_nans(const Num& a, const Num& b) {
  if (a.kind == Kind::snan || b.kind == Kind::snan) invalid("sNaN");
  if (a.kind == Kind::nan) return a;
  if (b.kind == Kind::nan) return b;
  return std::nullopt;
}

// Rounds to the context: 28 digits, ties to even, the exponent kept within its limits.
Num fix(Num x) {
  if (x.kind != Kind::finite) return x;
  if (x.coeff == 0) {
    x.exp = std::min(std::max(x.exp, ETINY), EMAX);
    return x;
  }
  const std::int64_t len = ndigits(x.coeff);
  std::int64_t exp_min = len + x.exp - PREC;
  if (exp_min > ETOP) throw DecimalOverflow("decimal overflow: the result exceeds 1E+999999");
  if (exp_min < ETINY) exp_min = ETINY;
  if (x.exp >= exp_min) return x;

  const std::int64_t drop = exp_min - x.exp;
  cpp_int kept = 0;
  if (drop <= len) {
    const cpp_int unit = pow10(drop);
    kept = x.coeff / unit;
    const cpp_int rest = x.coeff % unit;
    const cpp_int half = unit / 2;
    if (rest > half || (rest == half && (kept & 1) != 0)) kept += 1;
    if (ndigits(kept) > PREC) {
      kept /= 10;
      exp_min += 1;
    }
  }
  // Dropping more digits than the coefficient has leaves less than half a unit: zero.
  if (exp_min > ETOP) throw DecimalOverflow("decimal overflow: the result exceeds 1E+999999");
  x.coeff = kept;
  x.exp = exp_min;
  return x;
}

// Aligns two non-zero operands on one exponent; an operand far below the other's last digit is
// replaced by a single unit that only decides the rounding.
void normalize(Num& a, Num& b) {
  Num& tmp = a.exp < b.exp ? b : a;
  Num& other = a.exp < b.exp ? a : b;
  const std::int64_t tmp_len = ndigits(tmp.coeff);
  const std::int64_t other_len = ndigits(other.coeff);
  const std::int64_t exp = tmp.exp + std::min<std::int64_t>(-1, tmp_len - PREC - 2);
  if (other_len + other.exp - 1 < exp) {
    other.coeff = 1;
    other.exp = exp;
  }
  tmp.coeff *= pow10(tmp.exp - other.exp);
  tmp.exp = other.exp;
}

Num add(Num a, Num b) {
  if (a.kind != Kind::finite || b.kind != Kind::finite) {
    if (auto n = check_nans(a, b)) return *n;
    if (is_inf(a)) {
      if (is_inf(b) && a.neg != b.neg) invalid("-INF + INF");
      return a;
    }
    if (is_inf(b)) return b;
  }
  std::int64_t exp = std::min(a.exp, b.exp);
  if (is_zero(a) && is_zero(b)) return fix(finite(a.neg && b.neg, 0, exp));
  if (is_zero(a) || is_zero(b)) {
    Num other = is_zero(a) ? b : a;
    exp = std::max(exp, other.exp - PREC - 1);
    other.coeff *= pow10(other.exp - exp);  // exp never lies above other.exp here
    other.exp = exp;
    return fix(other);
  }
  normalize(a, b);
  Num result;
  result.exp = a.exp;
  if (a.neg != b.neg) {
    if (a.coeff == b.coeff) return fix(finite(false, 0, exp));
    const Num& big = a.coeff > b.coeff ? a : b;
    const Num& small = a.coeff > b.coeff ? b : a;
    result.neg = big.neg;
    result.coeff = big.coeff - small.coeff;
  } else {
    result.neg = a.neg;
    result.coeff = a.coeff + b.coeff;
  }
  return fix(result);
}

Num negate(Num a) {
  a.neg = !a.neg;
  return a;
}

Num subtract(const Num& a, const Num& b) {
  if (a.kind != Kind::finite || b.kind != Kind::finite) {
    if (auto n = check_nans(a, b)) return *n;
  }
  return add(a, negate(b));
}

Num multiply(const Num& a, const Num& b) {
  const bool sign = a.neg != b.neg;
  if (a.kind != Kind::finite || b.kind != Kind::finite) {
    if (auto n = check_nans(a, b)) return *n;
    if ((is_inf(a) && is_zero(b)) || (is_inf(b) && is_zero(a))) invalid("0 * INF");
    return infinity(sign);
  }
  return fix(finite(sign, a.coeff * b.coeff, a.exp + b.exp));
}

Num divide(const Num& a, const Num& b) {
  const bool sign = a.neg != b.neg;
  if (a.kind != Kind::finite || b.kind != Kind::finite) {
    if (auto n = check_nans(a, b)) return *n;
    if (is_inf(a) && is_inf(b)) invalid("INF / INF");
    if (is_inf(a)) return infinity(sign);
    return finite(sign, 0, ETINY);
  }
  if (b.coeff == 0) invalid(a.coeff == 0 ? "0 / 0" : "division by zero");
  Num q = finite(sign, 0, a.exp - b.exp);
  if (a.coeff != 0) {
    const std::int64_t shift = ndigits(b.coeff) - ndigits(a.coeff) + PREC + 1;
    q.exp = a.exp - b.exp - shift;
    cpp_int rest;
    if (shift >= 0) {
      const cpp_int num = a.coeff * pow10(shift);
      q.coeff = num / b.coeff;
      rest = num % b.coeff;
    } else {
      const cpp_int den = b.coeff * pow10(-shift);
      q.coeff = a.coeff / den;
      rest = a.coeff % den;
    }
    if (rest != 0) {
      // Inexact: a last digit of 0 or 5 would read as an exact tie or exact value when rounded.
      if (q.coeff % 5 == 0) q.coeff += 1;
    } else {
      const std::int64_t ideal = a.exp - b.exp;
      while (q.exp < ideal && q.coeff % 10 == 0) {
        q.coeff /= 10;
        q.exp += 1;
      }
    }
  }
  return fix(q);
}

// -1, 0 or 1; neither operand is a not-a-number.
int compare(const Num& a, const Num& b) {
  if (is_inf(a) || is_inf(b)) {
    const int ia = is_inf(a) ? (a.neg ? -1 : 1) : 0;
    const int ib = is_inf(b) ? (b.neg ? -1 : 1) : 0;
    return ia == ib ? 0 : (ia < ib ? -1 : 1);
  }
  if (is_zero(a)) return is_zero(b) ? 0 : (b.neg ? 1 : -1);
  if (is_zero(b)) return a.neg ? -1 : 1;
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  const int sign = a.neg ? -1 : 1;
  const std::int64_t adj_a = ndigits(a.coeff) + a.exp;
  const std::int64_t adj_b = ndigits(b.coeff) + b.exp;
  if (adj_a != adj_b) return adj_a > adj_b ? sign : -sign;
  // Same magnitude: the exponents differ by no more than the digit counts.
  const std::int64_t m = std::min(a.exp, b.exp);
  const cpp_int ca = a.coeff * pow10(a.exp - m);
  const cpp_int cb = b.coeff * pow10(b.exp - m);
  if (ca == cb) return 0;
  return ca > cb ? sign : -sign;
}

// Ordering a not-a-number is an invalid operation.
bool greater(const Decimal& a, const Decimal& b) {
  const Num x = to_num(a), y = to_num(b);
  if (is_nan(x) || is_nan(y)) invalid("comparison involving NaN");
  return compare(x, y) > 0;
}

// Equality as the planner tests it: a signalling not-a-number is an invalid operation.
bool equal(const Decimal& a, const Decimal& b) {
  if (a.kind() == Kind::snan || b.kind() == Kind::snan) invalid("comparison involving sNaN");
  return a == b;
}

Decimal operator-(const Decimal& a, const Decimal& b) { return from_num(subtract(to_num(a), to_num(b))); }

// ---------------------------------------------------------------------------------------------
// Dates and date-times as whole days and whole microseconds since 1970-01-01.

constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000;

using timefmt::days_from_civil;

Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Date(static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d));
}

bool valid_date(int y, int m, int d) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::int64_t to_days(const Date& d) {
  return days_from_civil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
}

std::int64_t to_micros(const DateTime& t) {
  return to_days(t.date) * MICROS_PER_DAY +
         ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1'000'000 + t.microsecond;
}

// The date-time at `micros` since the epoch, or nullopt outside years 1 to 9999.
std::optional<DateTime> datetime_from_micros(std::int64_t micros) {
  std::int64_t days = micros / MICROS_PER_DAY;
  std::int64_t rest = micros % MICROS_PER_DAY;
  if (rest < 0) {
    rest += MICROS_PER_DAY;
    days -= 1;
  }
  static const std::int64_t first = days_from_civil(1, 1, 1);
  static const std::int64_t last = days_from_civil(9999, 12, 31);
  if (days < first || days > last) return std::nullopt;
  const Date d = civil_from_days(days);
  const auto us = static_cast<int>(rest % 1'000'000);
  const std::int64_t secs = rest / 1'000'000;
  return DateTime(d.year, d.month, d.day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60), us);
}

// (span x i) / n rounded to the nearest microsecond, ties to even; span and i are not negative.
std::int64_t scaled(std::int64_t span, std::uint64_t i, std::uint64_t n) {
  const auto num = static_cast<unsigned __int128>(span) * i;
  auto q = num / n;
  const auto r = num % n;
  if (2 * r > n || (2 * r == n && (q & 1) != 0)) q += 1;
  return static_cast<std::int64_t>(q);
}

// ---------------------------------------------------------------------------------------------
// Probe answers.

// "2024-01-31", "2024-01-31T10:30", "2024-01-31 10:30:00.25+02:00": a calendar date, then an
// optional time of day (HH, HH:MM or HH:MM:SS with up to six fraction digits) and UTC offset.
const Regex& iso_datetime() {
  static const Regex re(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})"
      "(?:[T ]([0-9]{2})(?::([0-9]{2})(?::([0-9]{2})(?:\\.([0-9]{1,6}))?)?)?"
      "(?:([+-])([0-9]{2}):([0-9]{2}))?)?");
  return re;
}

std::optional<DateTime> parse_iso_datetime(const std::string& text) {
  auto m = iso_datetime().fullmatch(text);
  if (!m) return std::nullopt;
  auto num = [&](std::size_t g) { return m->groups[g] ? std::stoi(*m->groups[g]) : 0; };
  const int y = num(1), mo = num(2), d = num(3), h = num(4), mi = num(5), s = num(6);
  int us = 0;
  if (m->groups[7]) {
    std::string frac = *m->groups[7];
    frac.resize(6, '0');
    us = std::stoi(frac);
  }
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  DateTime local(y, mo, d, h, mi, s, us);
  if (!m->groups[8]) return local;
  const int oh = num(9), om = num(10);
  if (oh > 23 || om > 59) return std::nullopt;
  const std::int64_t offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60 * 1'000'000;
  // Read with an offset: converted to UTC, the offset dropped.
  return datetime_from_micros(to_micros(local) - (*m->groups[8] == "-" ? -offset : offset));
}

[[noreturn]] void refuse_answer(const Value& answer) {
  throw ChunkPlanError("chunk_column must be numeric or a date/time \xE2\x80\x94 the source answered " +
                       repr_text(answer));
}

std::optional<Bound> coerce_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return std::nullopt;
    case Value::value_t::boolean: throw ChunkPlanError("a boolean column cannot be chunked");
    case Value::value_t::number_integer: return Decimal::from_integer(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return Decimal::from_digits(false, std::to_string(v.get<std::uint64_t>()));
    case Value::value_t::number_float: return Decimal::from_double(v.get<double>());
    default: break;
  }
  if (is_big_integer(v)) return *Decimal::parse(text_form(v));
  // Any other answer counts by its display text; numbers are tried before dates, so eight digits
  // run together read as a number.
  const std::string shown = text::strip(text_form(v));
  if (auto d = Decimal::parse(shown)) return *d;
  if (auto t = parse_iso_datetime(text::replace_all(shown, "Z", "+00:00"))) return *t;
  refuse_answer(v);
}

// A count or chunk size: null is absent, a number is truncated toward zero, anything else (or a
// non-finite number) is nullopt in `usable`.
struct WholeNumber {
  bool present = false;
  bool usable = false;
  cpp_int value = 0;
};

WholeNumber whole_number(const Value& v) {
  WholeNumber w;
  if (v.is_null()) return w;
  w.present = true;
  switch (v.type()) {
    case Value::value_t::number_integer:
      w.value = v.get<std::int64_t>();
      w.usable = true;
      break;
    case Value::value_t::number_unsigned:
      w.value = v.get<std::uint64_t>();
      w.usable = true;
      break;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d)) {
        // Exact: the truncated double's own digits.
        const Decimal t = Decimal::from_double(std::trunc(d));
        Num n = to_num(t);
        w.value = n.exp >= 0 ? n.coeff * pow10(n.exp) : n.coeff / pow10(-n.exp);
        if (n.neg) w.value = -w.value;
        w.usable = true;
      }
      break;
    }
    default:
      if (is_big_integer(v)) {
        w.value = cpp_int(text_form(v));
        w.usable = true;
      }
  }
  return w;
}

// a / b for positive a and b, rounded once to the nearest double (ties to even).
double ratio_to_double(const cpp_int& a, const cpp_int& b) {
  const auto la = static_cast<std::int64_t>(boost::multiprecision::msb(a));
  const auto lb = static_cast<std::int64_t>(boost::multiprecision::msb(b));
  // Scale so the quotient has 54 or 55 bits: enough for 53 kept plus the rounding bits.
  const std::int64_t s = 54 + lb - la;
  cpp_int q, r;
  if (s >= 0) {
    const cpp_int num = a << static_cast<unsigned>(s);
    q = num / b;
    r = num % b;
  } else {
    const cpp_int den = b << static_cast<unsigned>(-s);
    q = a / den;
    r = a % den;
  }
  const auto bits = static_cast<std::int64_t>(boost::multiprecision::msb(q)) + 1;
  const std::int64_t shift = bits - 53;
  cpp_int kept = q >> static_cast<unsigned>(shift);
  const cpp_int dropped = q - (kept << static_cast<unsigned>(shift));
  const cpp_int half = cpp_int(1) << static_cast<unsigned>(shift - 1);
  if (dropped > half || (dropped == half && (r != 0 || (kept & 1) != 0))) kept += 1;
  return std::ldexp(kept.convert_to<double>(), static_cast<int>(shift - s));
}

template <class T>
const T* as(const Bound& b) {
  return std::get_if<T>(&b);
}

bool bounds_equal(const Bound& a, const Bound& b) {
  if (a.index() != b.index()) return false;
  if (auto x = as<Decimal>(a)) return equal(*x, *as<Decimal>(b));
  return a == b;
}

// a > b for bounds of one kind.
bool bound_greater(const Bound& a, const Bound& b) {
  if (auto x = as<Decimal>(a)) return greater(*x, *as<Decimal>(b));
  if (auto x = as<DateTime>(a)) return to_micros(*x) > to_micros(*as<DateTime>(b));
  return to_days(*as<Date>(a)) > to_days(*as<Date>(b));
}

Bound widen(const Bound& b) {
  if (auto d = as<Date>(b)) return DateTime(d->year, d->month, d->day);
  return b;
}

std::string two(int v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string date_text(const Date& d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string decimal_literal(const Decimal& d) {
  if (!d.is_finite()) invalid("no SQL literal for " + d.to_string());
  const std::string sign = d.negative() ? "-" : "";
  const std::string& digits = d.digits();
  const std::int64_t exp = d.exponent();
  if (exp >= 0) {
    if (digits == "0") return sign + "0";
    return sign + digits + std::string(static_cast<std::size_t>(exp), '0');
  }
  const auto frac = static_cast<std::size_t>(-exp);
  // A whole number: every digit after the point is zero.
  if (digits == "0" ||
      (digits.size() > frac && digits.find_first_not_of('0', digits.size() - frac) == std::string::npos)) {
    if (digits == "0") return sign + "0";
    return sign + digits.substr(0, digits.size() - frac);
  }
  std::string padded = digits;
  if (padded.size() <= frac) padded.insert(0, frac - padded.size() + 1, '0');
  return sign + padded.substr(0, padded.size() - frac) + "." + padded.substr(padded.size() - frac);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decimal

Decimal Decimal::from_integer(long long v) {
  const bool negative = v < 0;
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  return from_digits(negative, std::to_string(magnitude));
}

Decimal Decimal::from_digits(bool negative, std::string digits, std::int64_t exponent) {
  Decimal d;
  const auto first = digits.find_first_not_of('0');
  d.digits_ = first == std::string::npos ? "0" : digits.substr(first);
  d.negative_ = negative;
  d.exponent_ = exponent;
  return d;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  static const Regex numeric(
      "(?<sign>[-+])?(?:(?=[0-9]|\\.[0-9])(?<int>[0-9]*)(?:\\.(?<frac>[0-9]*))?"
      "(?:E(?<exp>[-+]?[0-9]+))?|(?<inf>Inf(?:inity)?)|(?<signal>s)?NaN(?<diag>[0-9]*))",
      Regex::IGNORECASE);
  auto m = numeric.fullmatch(text);
  if (!m) return std::nullopt;
  Decimal d;
  d.negative_ = m->named("sign").value_or("") == "-";
  if (m->named("inf")) {
    d.kind_ = Kind::infinite;
    return d;
  }
  if (auto diag_group = m->named("diag")) {
    d.kind_ = m->named("signal") ? Kind::snan : Kind::nan;
    const std::string& diag = *diag_group;
    const auto first = diag.find_first_not_of('0');
    d.digits_ = first == std::string::npos ? "0" : diag.substr(first);
    return d;
  }
  const std::string int_part = m->named("int").value_or("");
  const std::string frac = m->named("frac").value_or("");
  std::int64_t exponent = 0;
  if (auto e = m->named("exp")) {
    std::string_view ev = *e;
    bool neg = false;
    if (ev[0] == '+' || ev[0] == '-') {
      neg = ev[0] == '-';
      ev.remove_prefix(1);
    }
    const auto first = ev.find_first_not_of('0');
    ev = first == std::string_view::npos ? std::string_view("0") : ev.substr(first);
    if (ev.size() > 16) return std::nullopt;
    exponent = std::stoll(std::string(ev));
    if (exponent > EXPONENT_LIMIT) return std::nullopt;
    if (neg) exponent = -exponent;
  }
  d = from_digits(d.negative_, int_part + frac, exponent - static_cast<std::int64_t>(frac.size()));
  return d;
}

Decimal Decimal::from_double(double v) { return *parse(text_form(Value(v))); }

std::string Decimal::to_string() const {
  const std::string sign = negative_ ? "-" : "";
  switch (kind_) {
    case Kind::infinite: return sign + "Infinity";
    case Kind::nan: return sign + "NaN" + (digits_ == "0" ? "" : digits_);
    case Kind::snan: return sign + "sNaN" + (digits_ == "0" ? "" : digits_);
    case Kind::finite: break;
  }
  const auto len = static_cast<std::int64_t>(digits_.size());
  const std::int64_t left = exponent_ + len;
  const std::int64_t dot = exponent_ <= 0 && left > -6 ? left : 1;
  std::string int_part, frac_part;
  if (dot <= 0) {
    int_part = "0";
    frac_part = "." + std::string(static_cast<std::size_t>(-dot), '0') + digits_;
  } else if (dot >= len) {
    int_part = digits_ + std::string(static_cast<std::size_t>(dot - len), '0');
  } else {
    int_part = digits_.substr(0, static_cast<std::size_t>(dot));
    frac_part = "." + digits_.substr(static_cast<std::size_t>(dot));
  }
  std::string exp_part;
  if (left != dot) {
    const std::int64_t e = left - dot;
    exp_part = std::string("E") + (e >= 0 ? "+" : "-") + std::to_string(e >= 0 ? e : -e);
  }
  return sign + int_part + frac_part + exp_part;
}

bool Decimal::operator==(const Decimal& other) const {
  const Num a = to_num(*this), b = to_num(other);
  if (is_nan(a) || is_nan(b)) return false;
  return compare(a, b) == 0;
}

// ---------------------------------------------------------------------------------------------
// Dates

Date::Date(int y, int m, int d) : year(y), month(m), day(d) {
  if (!valid_date(y, m, d))
    throw Error("not a calendar date: " + std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d));
}

DateTime::DateTime(int y, int mo, int d, int h, int mi, int s, int us)
    : date(y, mo, d), hour(h), minute(mi), second(s), microsecond(us) {
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || us < 0 || us > 999999)
    throw Error("not a time of day: " + std::to_string(h) + ":" + std::to_string(mi) + ":" + std::to_string(s) + "." +
                std::to_string(us));
}

// ---------------------------------------------------------------------------------------------
// Planning

const ChunkRange UNPREDICATED_CHUNK{std::nullopt, std::nullopt, true, false};

namespace detail {

std::optional<Bound> coerce_bound(const ProbeAnswer& value) {
  if (auto v = std::get_if<Value>(&value)) return coerce_value(*v);
  if (auto d = std::get_if<Decimal>(&value)) return *d;
  if (auto d = std::get_if<Date>(&value)) return *d;
  return std::get<DateTime>(value);
}

std::string literal(const Bound& value) {
  if (auto d = as<Decimal>(value)) return decimal_literal(*d);
  if (auto t = as<DateTime>(value)) {
    std::string text = date_text(t->date) + " " + two(t->hour) + ":" + two(t->minute) + ":" + two(t->second);
    if (t->microsecond != 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, ".%06d", t->microsecond);
      text += buf;
    }
    return "CAST('" + text + "' AS TIMESTAMP)";
  }
  return "CAST('" + date_text(*as<Date>(value)) + "' AS DATE)";
}

}  // namespace detail

std::vector<ChunkRange> plan_chunks(const Value& count, const ProbeAnswer& lo_answer, const ProbeAnswer& hi_answer,
                                    const Value& chunk_size) {
  const WholeNumber size = whole_number(chunk_size);
  if (!size.usable || size.value <= 0) throw ChunkPlanError("chunk_size must be a positive number of rows");
  const WholeNumber rows = whole_number(count);
  if (rows.present && !rows.usable)
    throw Error("the row count of a chunked load must be a number, not " + repr_text(count));

  std::optional<Bound> lo = detail::coerce_bound(lo_answer);
  std::optional<Bound> hi = detail::coerce_bound(hi_answer);

  std::uint64_t n = 1;
  if (rows.value > 0) {
    const double quotient = std::ceil(ratio_to_double(rows.value, size.value));
    if (!(quotient < 9223372036854775808.0))
      throw Error("too many chunks: " + rows.value.str() + " rows in chunks of " + size.value.str());
    n = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quotient));
  }
  if (n == 1 || !lo || !hi || bounds_equal(*lo, *hi)) return {UNPREDICATED_CHUNK};
  Bound min = *lo;
  Bound max = *hi;

  if (min.index() != max.index()) {
    if (as<Decimal>(min) || as<Decimal>(max)) throw ChunkPlanError("chunk_column's min and max are not the same type");
    min = widen(min);
    max = widen(max);
  }
  if (bound_greater(min, max)) std::swap(min, max);

  // Each edge is computed afresh from the minimum and its index, never as a running sum, so the
  // end of one range is the very value that starts the next; the last end is the maximum itself.
  std::vector<Bound> edges;
  if (auto low = as<Decimal>(min)) {
    const Decimal& high = *as<Decimal>(max);
    const Num base = to_num(*low);
    const Num width = divide(to_num(high - *low), to_num(Decimal::from_digits(false, std::to_string(n))));
    for (std::uint64_t i = 0; i < n; ++i) {
      const Num step = multiply(width, to_num(Decimal::from_digits(false, std::to_string(i))));
      Decimal edge = from_num(add(base, step));
      // Bounds of more than 28 digits are rounded by the addition, which could start the first
      // range above the minimum or push an edge past the maximum, and drop the rows there. The
      // first range starts at the minimum itself and no edge passes the maximum.
      if (i == 0 ? !(edge == *low) : greater(edge, high)) edge = i == 0 ? *low : high;
      edges.emplace_back(edge);
    }
  } else if (auto low_time = as<DateTime>(min)) {
    const std::int64_t start = to_micros(*low_time);
    const std::int64_t span = to_micros(*as<DateTime>(max)) - start;
    for (std::uint64_t i = 0; i < n; ++i) edges.emplace_back(*datetime_from_micros(start + scaled(span, i, n)));
  } else {
    // A date moves by the whole days of the duration; the rest of a day is dropped.
    const std::int64_t start = to_days(*as<Date>(min));
    const std::int64_t span = (to_days(*as<Date>(max)) - start) * MICROS_PER_DAY;
    for (std::uint64_t i = 0; i < n; ++i)
      edges.emplace_back(civil_from_days(start + scaled(span, i, n) / MICROS_PER_DAY));
  }

  std::vector<ChunkRange> plan;
  for (std::uint64_t i = 0; i < n; ++i) {
    const bool last = i == n - 1;
    plan.push_back(ChunkRange{edges[i], last ? max : edges[i + 1], last, i == 0});
  }
  return plan;
}

std::optional<std::string> chunk_predicate(std::string_view column, const ChunkRange& chunk) {
  if (!chunk.lo || !chunk.hi) return std::nullopt;
  const std::string col(column);
  std::string out = col + " >= " + detail::literal(*chunk.lo) + " AND " + col + " " + (chunk.inclusive ? "<=" : "<") +
                    " " + detail::literal(*chunk.hi);
  if (chunk.nulls) out = "(" + out + " OR " + col + " IS NULL)";
  return out;
}

std::string describe(const std::vector<ChunkRange>& chunks, long long chunk_size) {
  if (chunks.size() == 1) return "1 chunk";
  return std::to_string(chunks.size()) + " chunks (" + text::thousands(chunk_size) + " rows each, by value range)";
}

}  // namespace qel::federation::chunking
