// Chunk planning: the first load of a large source table split into equal-width value ranges of
// one column (the model's `chunk_column`), so that the table never travels as one plain full
// select. The number of ranges follows from the pull's row count and the model's `chunk_size`.
//
// Bounds are exact: numbers are decimals (28 significant digits, ties to even, exponents kept as
// decimal arithmetic prescribes), dates and date-times are whole days and whole microseconds, so
// neighbouring ranges share one edge value and no row between the bounds is lost or taken twice.
// Conjuncts are written in DuckDB's dialect with typed literals, for the caller to re-render in the
// dialect of the engine it pulls from. Pure computation: any thread may call any function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::federation::chunking {

// A column that cannot be chunked, or an unusable chunk size; the text is the user-facing message.
struct ChunkPlanError : Error {
  using Error::Error;
};

// The decimal arithmetic's invalid operation: ordering a not-a-number, an infinity times zero,
// infinity minus infinity, and the like.
struct InvalidOperation : Error {
  using Error::Error;
};

// A result whose exponent would exceed the arithmetic's largest (999999).
struct DecimalOverflow : Error {
  using Error::Error;
};

// A decimal floating-point value: sign, integer coefficient and power-of-ten exponent, or an
// infinity or not-a-number. Conversions in are exact and keep the digits as given (1.50 stays
// coefficient 150, exponent -2). Equality compares values: 2.00 == 2, -0 == 0, NaN never equal.
class Decimal {
 public:
  enum class Kind { finite, infinite, nan, snan };

  Decimal() = default;  // 0
  // Digits of any length.
  static Decimal from_integer(long long v);
  static Decimal from_digits(bool negative, std::string digits, std::int64_t exponent = 0);
  // A numeric string of decimal arithmetic: sign, digits with an optional point, optional exponent,
  // or Inf / Infinity / NaN / sNaN in any case. No surrounding blanks. nullopt when not numeric,
  // and for an exponent beyond 10^15 in magnitude, which no column holds.
  static std::optional<Decimal> parse(std::string_view text);
  // The decimal of the shortest text that reads back as `d` (0.1 gives exactly 0.1).
  static Decimal from_double(double d);

  Kind kind() const { return kind_; }
  bool is_finite() const { return kind_ == Kind::finite; }
  bool negative() const { return negative_; }
  // The coefficient's decimal digits, no leading zeros ("0" for zero).
  const std::string& digits() const { return digits_; }
  std::int64_t exponent() const { return exponent_; }
  bool is_zero() const { return kind_ == Kind::finite && digits_ == "0"; }

  // The scientific string form: 1.50, 1E+3, 0E-27, 3.333333333333333333333333333, -Infinity, NaN.
  std::string to_string() const;

  bool operator==(const Decimal& other) const;

 private:
  bool negative_ = false;
  std::string digits_ = "0";
  std::int64_t exponent_ = 0;
  Kind kind_ = Kind::finite;
};

// A calendar date of the proleptic Gregorian calendar, years 1 to 9999.
struct Date {
  // Throws qel::Error when the fields do not form such a date.
  Date(int year, int month, int day);
  int year;
  int month;
  int day;
  bool operator==(const Date&) const = default;
};

// A date and a time of day to the microsecond, with no UTC offset.
struct DateTime {
  // Throws qel::Error when the fields do not form such a date-time.
  DateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int microsecond = 0);
  Date date;
  int hour;
  int minute;
  int second;
  int microsecond;
  bool operator==(const DateTime&) const = default;
};

// One edge of a chunk.
using Bound = std::variant<Decimal, DateTime, Date>;

// What the probe answered for the column's minimum or maximum: a free-form value (null for none,
// a boolean, number, text, list or mapping), a decimal, a date or a date-time.
using ProbeAnswer = std::variant<Value, Decimal, Date, DateTime>;

// One chunk of a plan: rows with lo <= column < hi (column <= hi when inclusive).
struct ChunkRange {
  std::optional<Bound> lo;
  std::optional<Bound> hi;
  bool inclusive = true;
  // True on the first range of a plan of several: it also takes the rows whose column is NULL,
  // which would otherwise fall between every range and be dropped from the load.
  bool nulls = false;
  bool operator==(const ChunkRange&) const = default;
};

// The whole pull, with no WHERE conjunct.
extern const ChunkRange UNPREDICATED_CHUNK;

// The plan of a chunked first load: UNPREDICATED_CHUNK alone, or n >= 2 ranges in ascending order
// whose neighbours share an edge, the last one inclusive. `count` is the pull's row count (null
// counts as 0), `chunk_size` the target rows per chunk; fractional numbers are truncated toward
// zero. Throws ChunkPlanError for an unusable chunk size (absent, not a number, below 1) or bound,
// InvalidOperation for a not-a-number or infinite bound in a plan of several chunks, qel::Error
// for a count that is not a number.
std::vector<ChunkRange> plan_chunks(const Value& count, const ProbeAnswer& lo, const ProbeAnswer& hi,
                                    const Value& chunk_size);

// The WHERE conjunct of one chunk ("id >= 0 AND id < 25"), or nullopt for a chunk without both
// bounds. `column` is inserted as given, twice: the caller quotes it.
std::optional<std::string> chunk_predicate(std::string_view column, const ChunkRange& chunk);

// The log phrase: "1 chunk", or "4 chunks (250,000 rows each, by value range)".
std::string describe(const std::vector<ChunkRange>& chunks, long long chunk_size);

namespace detail {
// A probe answer made a bound (nullopt for none), or ChunkPlanError.
std::optional<Bound> coerce_bound(const ProbeAnswer& value);
// The bound's SQL literal in DuckDB's dialect: 25, 0.0000125, CAST('2024-01-02' AS DATE).
std::string literal(const Bound& value);
}  // namespace detail

}  // namespace qel::federation::chunking
