/*
 * Checks how a row count, a column's minimum and maximum and a chunk size become the SQL
 * predicates that read a table in pieces. Table-driven tests push inputs through plan_chunks and
 * chunk_predicate and compare the exact text. Others look at single steps: decimal parsing,
 * coercion of a probe answer to a typed bound, and the phrase that describes a plan. The last test
 * runs plans against an in-memory DuckDB table, where gaps or overlaps between ranges would show
 * as rows read zero times or twice.
 */
#include "qel/federation/chunking.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/yaml.hpp"

namespace ch = qel::federation::chunking;
using ch::ChunkPlanError;
using ch::Date;
using ch::DateTime;
using ch::Decimal;
using ch::ProbeAnswer;
using qel::Value;

namespace {

// The conjuncts of a plan in order; "-" for a chunk without one.
std::vector<std::string> conjuncts(const std::vector<ch::ChunkRange>& plan, const std::string& col) {
  std::vector<std::string> out;
  for (const auto& c : plan) out.push_back(ch::chunk_predicate(col, c).value_or("-"));
  return out;
}

std::vector<std::string> plan_text(const Value& count, const ProbeAnswer& lo, const ProbeAnswer& hi, const Value& size,
                                   const std::string& col = "x") {
  return conjuncts(ch::plan_chunks(count, lo, hi, size), col);
}

// The text must parse, because the optional is dereferenced unchecked. Bounds such as
// 1234567890123456789012345677.5 are built this way since a double would lose their last digits.
Decimal dec(const char* text) { return *Decimal::parse(text); }

const std::vector<std::string> WHOLE = {"-"};

}  // namespace

// The chunk count is the row count over the size, rounded up, and the width is the span over that
// count: 1000 / 250 gives 4 chunks and 100 / 4 a width of 25. Inner upper bounds are exclusive and
// the last one is inclusive, so neighbours share an edge without sharing a row. The first chunk
// also takes the NULLs, which no comparison would match.
TEST(PlanChunks, DecimalPlans) {
  struct Case {
    const char* name;
    Value count;
    ProbeAnswer lo, hi;
    Value size;
    std::vector<std::string> expected;
  };
  // Edge i is the minimum plus i widths, rounded to 28 significant digits. For 0 to 2 in 3 chunks
  // the width is 0.6666666666666666666666666667, and twice that rounds to
  // 1.333333333333333333333333333. In the last case the width is 25: the minimum plus 50 ends in
  // 940 and rounds down to 900, while plus 75 ends in 965, would round up past the final 990, and
  // is replaced by the maximum. Floats go by their shortest text, so 0.1 plus 0.2 is exactly 0.3.
  const std::vector<Case> cases = {
      {"integers",
       1000,
       0,
       100,
       250,
       {"(x >= 0 AND x < 25 OR x IS NULL)", "x >= 25 AND x < 50", "x >= 50 AND x < 75", "x >= 75 AND x <= 100"}},
      {"reversed bounds",
       1000,
       100,
       0,
       250,
       {"(x >= 0 AND x < 25 OR x IS NULL)", "x >= 25 AND x < 50", "x >= 50 AND x < 75", "x >= 75 AND x <= 100"}},
      {"28 significant digits",
       9,
       0,
       10,
       3,
       {"(x >= 0 AND x < 3.333333333333333333333333333 OR x IS NULL)",
        "x >= 3.333333333333333333333333333 AND x < 6.666666666666666666666666666",
        "x >= 6.666666666666666666666666666 AND x <= 10"}},
      {"ties to even, rounded up",
       3,
       0,
       2,
       1,
       {"(x >= 0 AND x < 0.6666666666666666666666666667 OR x IS NULL)",
        "x >= 0.6666666666666666666666666667 AND x < 1.333333333333333333333333333",
        "x >= 1.333333333333333333333333333 AND x <= 2"}},
      {"quotient rounded up, fractional edges",
       10,
       0,
       10,
       3,
       {"(x >= 0 AND x < 2.5 OR x IS NULL)", "x >= 2.5 AND x < 5", "x >= 5 AND x < 7.5", "x >= 7.5 AND x <= 10"}},
      {"negative bounds",
       1000,
       -50,
       50,
       250,
       {"(x >= -50 AND x < -25 OR x IS NULL)", "x >= -25 AND x < 0", "x >= 0 AND x < 25", "x >= 25 AND x <= 50"}},
      {"text keeps trailing zeros",
       100,
       " 1.50 ",
       "2.50",
       50,
       {"(x >= 1.50 AND x < 2 OR x IS NULL)", "x >= 2 AND x <= 2.50"}},
      {"floats by shortest text",
       300,
       0.1,
       0.7,
       100,
       {"(x >= 0.1 AND x < 0.3 OR x IS NULL)", "x >= 0.3 AND x < 0.5", "x >= 0.5 AND x <= 0.7"}},
      {"28-digit decimals",
       4,
       dec("-1234567890.123456789012345678"),
       dec("8765432109.876543210987654321"),
       1,
       {"(x >= -1234567890.123456789012345678 AND x < 1265432109.876543210987654322 OR x IS NULL)",
        "x >= 1265432109.876543210987654322 AND x < 3765432109.876543210987654322",
        "x >= 3765432109.876543210987654322 AND x < 6265432109.876543210987654322",
        "x >= 6265432109.876543210987654322 AND x <= 8765432109.876543210987654321"}},
      {"exponent forms", 200, "1E+3", "2e3", 100, {"(x >= 1000 AND x < 1500 OR x IS NULL)", "x >= 1500 AND x <= 2000"}},
      {"fractional count and size truncated",
       1000.9,
       0,
       100,
       250.7,
       {"(x >= 0 AND x < 25 OR x IS NULL)", "x >= 25 AND x < 50", "x >= 50 AND x < 75", "x >= 75 AND x <= 100"}},
      {"integers beyond 64 bits",
       2,
       qel::load_yaml("-100000000000000000000"),
       qel::load_yaml("100000000000000000000"),
       1,
       {"(x >= -100000000000000000000 AND x < 0 OR x IS NULL)", "x >= 0 AND x <= 100000000000000000000"}},
      // More than 28 digits: the sums are rounded, yet the first range starts at the minimum and
      // no edge passes the maximum, so the rows at both ends stay in the plan.
      {"bounds wider than the precision",
       2,
       dec("1234567890123456789012345677.5"),
       dec("1234567890123456789012345999.5"),
       1,
       {"(x >= 1234567890123456789012345677.5 AND x < 1234567890123456789012345838 OR x IS NULL)",
        "x >= 1234567890123456789012345838 AND x <= 1234567890123456789012345999.5"}},
      {"edge past the maximum held back",
       4,
       dec("123456789012345678901234567890"),
       dec("123456789012345678901234567990"),
       1,
       {"(x >= 123456789012345678901234567890 AND x < 123456789012345678901234567900 OR x IS "
        "NULL)",
        "x >= 123456789012345678901234567900 AND x < 123456789012345678901234567900",
        "x >= 123456789012345678901234567900 AND x < 123456789012345678901234567990",
        "x >= 123456789012345678901234567990 AND x <= 123456789012345678901234567990"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_text(c.count, c.lo, c.hi, c.size), c.expected);
  }
}

// A plan collapses to one chunk without a predicate when there are no rows, when they fit one
// chunk, when a bound is missing, or when the bounds are equal once coerced. Such a chunk reads
// the whole table, NULLs included.
TEST(PlanChunks, SingleUnpredicatedChunk) {
  struct Case {
    const char* name;
    Value count;
    ProbeAnswer lo, hi;
  };
  // The size is 10 throughout, so a count of 10 sits on the limit and still fits. With a count of
  // 5, NaN and mixed kinds pass because the count settles the plan first; Refusals has similar
  // pairs failing with a count of 100. The infinities come with 1000 rows, so there it is their
  // equality that ends the plan before any arithmetic.
  const std::vector<Case> cases = {
      {"count 0", 0, 0, 100},
      {"absent count", Value(), 0, 100},
      {"negative count", -5, 0, 100},
      {"count fits one chunk", 10, 0, 100},
      {"absent lo", 1000, Value(), 100},
      {"absent hi", 1000, 0, Value()},
      {"text 5 and integer 5", 1000, "5", 5},
      {"integer 5 and float 5.0", 1000, 5, 5.0},
      {"2.00 and 2", 1000, "2.00", 2},
      {"equal date-times", 1000, "2024-01-01", "2024-01-01T00:00:00Z"},
      {"equal infinities", 1000, "Infinity", "inf"},
      {"not-a-number that fits one chunk", 5, "NaN", 5},
      {"mixed kinds in one chunk", 5, "20240105", "2024-01-05"},
      {"eight digits are a number", 5, 20240105, "20240105"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = ch::plan_chunks(c.count, c.lo, c.hi, 10);
    // Stops the test when the size is wrong, since the next lines index the first chunk.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0], ch::UNPREDICATED_CHUNK);
    EXPECT_EQ(ch::chunk_predicate("x", plan[0]), std::nullopt);
    EXPECT_EQ(ch::describe(plan, 10), "1 chunk");
  }
}

// The number of chunks is a double quotient rounded up, so huge counts can hide a row's
// difference: (2^53 + 1) / 2^53 is a tie that rounds to 1 and yields one chunk. (2^53 - 1) / 2^52
// has an exact double just below 2 and yields two.
TEST(PlanChunks, QuotientTakenInDoublePrecision) {
  const long long two53 = 1LL << 53;
  EXPECT_EQ(ch::plan_chunks(two53 + 1, 0, 100, two53).size(), 1u);
  EXPECT_EQ(ch::plan_chunks(two53 - 1, 0, 100, two53 / 2).size(), 2u);
  EXPECT_EQ(ch::plan_chunks(1000001, 0, 100, 1000000).size(), 2u);
  // The quotient is rounded once from the exact ratio, not from the two counts rounded first:
  // (2^54 + 3) / (2^54 + 1) lies just below 1 + 2^-53 and rounds to 1.
  const long long two54 = 1LL << 54;
  // Doubles just above 2^54 are 4 apart, so rounding the counts first would give (2^54 + 4) /
  // 2^54, which is 1 + 2^-52 and would make two chunks.
  EXPECT_EQ(ch::plan_chunks(two54 + 3, 0, 100, two54 + 1).size(), 1u);
  EXPECT_EQ(
      ch::plan_chunks(qel::load_yaml("100000000000000000000000"), 0, 100, qel::load_yaml("50000000000000000000000"))
          .size(),
      2u);
}

// The order of the checks is part of what is tested: the size first, then the type of each bound,
// even for a count of 0, and only when the rows need splitting whether the bounds are of one kind
// and finite. A call with several bad inputs must report the earliest.
TEST(PlanChunks, Refusals) {
  // Turns a refusal into its text. An exception that is not a ChunkPlanError passes through and
  // fails the test, and a plan that succeeds yields a marker that matches none of the expected
  // messages.
  auto message = [](const Value& count, const ProbeAnswer& lo, const ProbeAnswer& hi,
                    const Value& size) -> std::string {
    try {
      ch::plan_chunks(count, lo, hi, size);
    } catch (const ChunkPlanError& e) {
      return e.what();
    }
    return "(no error)";
  };
  // A size of 0.5 is refused although DecimalPlans accepts 250.7 as 250: the whole part counts,
  // and it must be at least 1. Text is refused as a size, even though a bound may be text.
  const std::string bad_size = "chunk_size must be a positive number of rows";
  EXPECT_EQ(message(1000, 0, 100, 0), bad_size);
  EXPECT_EQ(message(1000, true, 100, -5), bad_size);
  EXPECT_EQ(message(1000, 0, 100, Value()), bad_size);
  EXPECT_EQ(message(1000, 0, 100, 0.5), bad_size);
  EXPECT_EQ(message(1000, 0, 100, "250"), bad_size);
  EXPECT_EQ(message(1000, 0, 100, std::nan("")), bad_size);

  EXPECT_EQ(message(0, false, 100, 10), "a boolean column cannot be chunked");
  EXPECT_EQ(message(0, 5, true, 10), "a boolean column cannot be chunked");
  const std::string prefix = "chunk_column must be numeric or a date/time \xE2\x80\x94 the source answered ";
  EXPECT_EQ(message(0, "abc", true, 10), prefix + "'abc'");  // lo is reported before hi
  EXPECT_EQ(message(0, 1, "", 10), prefix + "''");
  EXPECT_EQ(message(0, 1, Value::array({1, "a"}), 10), prefix + "[1, 'a']");
  EXPECT_EQ(message(0, 1, "2024-02-30", 10), prefix + "'2024-02-30'");
  EXPECT_EQ(message(0, 1, "2024-01-01T25:00", 10), prefix + "'2024-01-01T25:00'");

  // Eight digits alone are a number, not a date, so 20240101 and 2024-01-05 differ in kind.
  const std::string mixed = "chunk_column's min and max are not the same type";
  EXPECT_EQ(message(100, "20240101", "2024-01-05", 10), mixed);
  EXPECT_EQ(message(100, 1, Date(2024, 1, 5), 10), mixed);

  EXPECT_THROW(ch::plan_chunks(100, "NaN", 5, 10), ch::InvalidOperation);
  EXPECT_THROW(ch::plan_chunks(100, 5, "sNaN", 10), ch::InvalidOperation);
  EXPECT_THROW(ch::plan_chunks(100, "-Infinity", 5, 10), ch::InvalidOperation);
  EXPECT_THROW(ch::plan_chunks(100, 0, std::numeric_limits<double>::infinity(), 10), ch::InvalidOperation);
  EXPECT_THROW(ch::plan_chunks("many", 0, 100, 10), qel::Error);
}

// Text bounds become UTC date-times even when they hold just a date, hence the TIMESTAMP literals.
// Edges are measured from the minimum, not from the rounded edge before: in the one-second span
// the second edge is 2/3 s, written .666667, where adding .333333 twice would give .666666. With
// offsets, the bounds become 10:00 and 00:30 the next day, and half of those 14.5 hours puts the
// edge at 17:15.
TEST(PlanChunks, DateTimePlans) {
  EXPECT_EQ(
      plan_text(300, "2024-01-01", "2024-01-31T00:00:00Z", 100, "d"),
      (std::vector<std::string>{"(d >= CAST('2024-01-01 00:00:00' AS TIMESTAMP) AND d < CAST('2024-01-11 00:00:00' "
                                "AS TIMESTAMP) OR d IS NULL)",
                                "d >= CAST('2024-01-11 00:00:00' AS TIMESTAMP) AND d < CAST('2024-01-21 00:00:00' "
                                "AS TIMESTAMP)",
                                "d >= CAST('2024-01-21 00:00:00' AS TIMESTAMP) AND d <= CAST('2024-01-31 00:00:00' "
                                "AS TIMESTAMP)"}));

  // Sub-second edges are rounded to the microsecond, ties to even.
  EXPECT_EQ(plan_text(3, DateTime(2024, 1, 1), "2024-01-01 00:00:01", 1, "t"),
            (std::vector<std::string>{"(t >= CAST('2024-01-01 00:00:00' AS TIMESTAMP) AND t < CAST('2024-01-01 "
                                      "00:00:00.333333' AS TIMESTAMP) OR t IS NULL)",
                                      "t >= CAST('2024-01-01 00:00:00.333333' AS TIMESTAMP) AND t < CAST('2024-01-01 "
                                      "00:00:00.666667' AS TIMESTAMP)",
                                      "t >= CAST('2024-01-01 00:00:00.666667' AS TIMESTAMP) AND t <= CAST('2024-01-01 "
                                      "00:00:01' AS TIMESTAMP)"}));

  // Offsets are converted to UTC and dropped; the span crosses a day.
  EXPECT_EQ(
      plan_text(2, "2024-03-10T12:00:00+02:00", "2024-03-10T23:30-01:00", 1, "t"),
      (std::vector<std::string>{"(t >= CAST('2024-03-10 10:00:00' AS TIMESTAMP) AND t < CAST('2024-03-10 17:15:00' "
                                "AS TIMESTAMP) OR t IS NULL)",
                                "t >= CAST('2024-03-10 17:15:00' AS TIMESTAMP) AND t <= CAST('2024-03-11 00:30:00' "
                                "AS TIMESTAMP)"}));

  // A date value beside a date-time is widened to midnight.
  EXPECT_EQ(
      plan_text(2, Date(2024, 1, 1), DateTime(2024, 1, 2, 12), 1, "t"),
      (std::vector<std::string>{"(t >= CAST('2024-01-01 00:00:00' AS TIMESTAMP) AND t < CAST('2024-01-01 18:00:00' "
                                "AS TIMESTAMP) OR t IS NULL)",
                                "t >= CAST('2024-01-01 18:00:00' AS TIMESTAMP) AND t <= CAST('2024-01-02 12:00:00' "
                                "AS TIMESTAMP)"}));
}

// With two date values the edges stay dates and a fraction of a day is dropped, so the last chunk
// takes up the remainder. Ten days in 3 chunks put the edges 3 and 6 days after the minimum, and
// the last range covers January 7 to 11.
TEST(PlanChunks, DatePlansMoveByWholeDays) {
  EXPECT_EQ(
      plan_text(3, Date(2024, 1, 11), Date(2024, 1, 1), 1, "d"),
      (std::vector<std::string>{"(d >= CAST('2024-01-01' AS DATE) AND d < CAST('2024-01-04' AS DATE) OR d IS NULL)",
                                "d >= CAST('2024-01-04' AS DATE) AND d < CAST('2024-01-07' AS DATE)",
                                "d >= CAST('2024-01-07' AS DATE) AND d <= CAST('2024-01-11' AS DATE)"}));
  // A quarter, half and three quarters of a day all drop to zero, so the inner edges equal the
  // minimum. The first three ranges select no dated rows, the first still collects the NULLs, and
  // the last reads both days.
  EXPECT_EQ(
      plan_text(4, Date(2024, 1, 1), Date(2024, 1, 2), 1, "d"),
      (std::vector<std::string>{"(d >= CAST('2024-01-01' AS DATE) AND d < CAST('2024-01-01' AS DATE) OR d IS NULL)",
                                "d >= CAST('2024-01-01' AS DATE) AND d < CAST('2024-01-01' AS DATE)",
                                "d >= CAST('2024-01-01' AS DATE) AND d < CAST('2024-01-01' AS DATE)",
                                "d >= CAST('2024-01-01' AS DATE) AND d <= CAST('2024-01-02' AS DATE)"}));
  // Across a leap day and a year end.
  EXPECT_EQ(
      plan_text(2, Date(2023, 12, 31), Date(2024, 3, 1), 1, "d"),
      (std::vector<std::string>{"(d >= CAST('2023-12-31' AS DATE) AND d < CAST('2024-01-30' AS DATE) OR d IS NULL)",
                                "d >= CAST('2024-01-30' AS DATE) AND d <= CAST('2024-03-01' AS DATE)"}));
}

TEST(CoerceBound, AnswersAndLiterals) {
  using ch::detail::coerce_bound;
  using ch::detail::literal;
  struct Case {
    ProbeAnswer answer;
    std::string literal;
  };
  // Numbers are written without an exponent; a fraction of zeros is dropped (2.00 becomes 2) while
  // 1.50 stays as it is. 2024-01-01T00:30:00-01:00Z is refused because it carries both an offset
  // and a Z, and 0001-01-01T00:30:00+01:00 because its UTC time falls before year 1. Years are
  // padded to four digits and fractions of a second to six.
  const std::vector<Case> cases = {
      {Value(42), "42"},
      {Value(-7), "-7"},
      {Value(18446744073709551615ull), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(5.0), "5"},
      {Value(1e16), "10000000000000000"},
      {Value(1.25e-5), "0.0000125"},
      {Value(-0.0), "-0"},
      {"2.00", "2"},
      {"1E+3", "1000"},
      {"0E-27", "0"},
      {"-0", "-0"},
      {"1.50", "1.50"},
      {"1.25E-5", "0.0000125"},
      {"-.5", "-0.5"},
      {"+12.", "12"},
      {"\t7 \n", "7"},
      {"2024-03-10T12:00:00+02:00", "CAST('2024-03-10 10:00:00' AS TIMESTAMP)"},
      {"2024-01-03 22:00:00.25", "CAST('2024-01-03 22:00:00.250000' AS TIMESTAMP)"},
      {"2024-01-03T22", "CAST('2024-01-03 22:00:00' AS TIMESTAMP)"},
      {"2024-01-01T00:30:00-01:00Z", "(refused)"},
      {"2024-01-01T00:30:00Z", "CAST('2024-01-01 00:30:00' AS TIMESTAMP)"},
      {"0001-01-01T00:30:00+01:00", "(refused)"},
      {"2024-01-02", "CAST('2024-01-02 00:00:00' AS TIMESTAMP)"},
      {Date(2024, 1, 2), "CAST('2024-01-02' AS DATE)"},
      {DateTime(999, 1, 2, 3, 4, 5, 6), "CAST('0999-01-02 03:04:05.000006' AS TIMESTAMP)"},
      {dec("3.14159"), "3.14159"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Refusals and absent answers become markers, so they can stand in the same table as the
    // literals.
    try {
      auto b = coerce_bound(c.answer);
      got = b ? literal(*b) : "(absent)";
    } catch (const ChunkPlanError&) {
      got = "(refused)";
    }
    EXPECT_EQ(got, c.literal) << c.literal;
  }
  EXPECT_EQ(coerce_bound(Value()), std::nullopt);
  EXPECT_THROW(literal(dec("NaN")), ch::InvalidOperation);
}

// A Decimal keeps its digits and exponent as written, so 1.50 is 150 with exponent -2, while
// equality goes by value: 2.00 equals 2. to_string may use an exponent (1E+3), unlike the SQL
// literal, which spells 1000.
TEST(DecimalType, ParsingKeepsDigitsAndComparesValues) {
  EXPECT_EQ(dec("1.50").digits(), "150");
  EXPECT_EQ(dec("1.50").exponent(), -2);
  EXPECT_EQ(dec("1.50").to_string(), "1.50");
  EXPECT_EQ(dec("1e3").to_string(), "1E+3");
  EXPECT_EQ(dec("0.0000001").to_string(), "1E-7");
  EXPECT_EQ(dec("-inf").to_string(), "-Infinity");
  EXPECT_EQ(dec("nan").to_string(), "NaN");
  EXPECT_EQ(Decimal::from_double(0.1).to_string(), "0.1");
  EXPECT_EQ(Decimal::from_integer(-9223372036854775807LL - 1).to_string(), "-9223372036854775808");
  EXPECT_EQ(dec("2.00"), Decimal::from_integer(2));
  EXPECT_EQ(dec("-0"), dec("0E+5"));
  EXPECT_FALSE(dec("NaN") == dec("NaN"));
  EXPECT_FALSE(dec("1.5") == dec("1.50001"));
  // A leading space fails here although coerce_bound accepts one, so trimming has to happen before
  // parse. An exponent too large to hold is rejected, not wrapped.
  for (const char* bad : {"", ".", "1e", "e5", "1.2.3", "0x10", "1_000", " 1", "infinit", "1e99999999999999999"})
    EXPECT_FALSE(Decimal::parse(bad).has_value()) << bad;
}

TEST(Describe, Phrases) {
  std::vector<ch::ChunkRange> four(4);
  EXPECT_EQ(ch::describe(four, 250000), "4 chunks (250,000 rows each, by value range)");
  EXPECT_EQ(ch::describe(four, 1000000), "4 chunks (1,000,000 rows each, by value range)");
  EXPECT_EQ(ch::describe(four, 999), "4 chunks (999 rows each, by value range)");
  EXPECT_EQ(ch::describe(four, -1500), "4 chunks (-1,500 rows each, by value range)");
  EXPECT_EQ(ch::describe({}, 10), "0 chunks (10 rows each, by value range)");
  EXPECT_EQ(ch::describe(ch::plan_chunks(1000, 0, 100, 250), 250), "4 chunks (250 rows each, by value range)");
}

// The predicates of a plan, run on a real table, take every row exactly once: NULLs, the minimum
// and the maximum included.
TEST(ChunkPredicates, SelectEveryRowExactlyOnceOnDuckDB) {
  auto db = qel::duck::Database::open(":memory:");
  qel::duck::Connection con(db);
  // The table holds 1001 rows with awkward spots: two identical rows of NULLs, a second row at the
  // minimum of wide, many rows per day in d, and values between the regular steps. The 29 digits
  // of wide force rounded edges.
  con.query(
      "CREATE TABLE t AS SELECT i AS id, CAST(i * 1.37 - 50 AS DECIMAL(18,4)) AS amount, "
      "CAST('1234567890123456789012345677.5' AS DECIMAL(38,1)) + i * 1001 AS wide, "
      "DATE '2023-12-20' + CAST(i % 45 AS INTEGER) AS d, "
      "TIMESTAMP '2024-01-01 00:00:00' + i * INTERVAL 1234567 MICROSECOND AS ts "
      "FROM range(0, 997) r(i);"
      "INSERT INTO t VALUES (NULL, NULL, NULL, NULL, NULL), (NULL, NULL, NULL, NULL, NULL), "
      "(1000, NULL, NULL, NULL, TIMESTAMP '2024-01-01 00:00:00.5'), "
      "(NULL, 900.0001, 1234567890123456789012345677.5, DATE '2024-03-01', NULL);");

  const long long total = con.query("SELECT count(*) FROM t").rows[0][0].get<long long>();
  struct Column {
    std::string name;
    std::string probe;  // min and max as the probe answers them
  };
  // amount and wide are probed as text so that all their digits reach the planner; wide has more
  // than a double can hold.
  const std::vector<Column> columns = {
      {"id", "min(id), max(id)"},
      {"amount", "CAST(min(amount) AS VARCHAR), CAST(max(amount) AS VARCHAR)"},
      {"wide", "CAST(min(wide) AS VARCHAR), CAST(max(wide) AS VARCHAR)"},
      {"d", "min(d), max(d)"},
      {"ts", "min(ts), max(ts)"},
  };
  for (const auto& col : columns) {
    auto probe = con.query("SELECT " + col.probe + " FROM t").rows[0];
    std::vector<std::pair<ProbeAnswer, ProbeAnswer>> bounds = {{probe[0], probe[1]}};
    if (col.name == "d") {
      // Also as date values, for the whole-day arithmetic and DATE literals.
      auto day = [](const Value& v) {
        const std::string s = v.get<std::string>();
        return Date(std::stoi(s.substr(0, 4)), std::stoi(s.substr(5, 2)), std::stoi(s.substr(8, 2)));
      };
      bounds.emplace_back(day(probe[0]), day(probe[1]));
    }
    for (const auto& [lo, hi] : bounds) {
      // With 1001 rows these sizes give 143, 11 and 4 chunks. The dates span 72 days, so 143
      // whole-day ranges include empty ones.
      for (long long size : {7LL, 100LL, 333LL}) {
        SCOPED_TRACE(col.name + " chunk_size " + std::to_string(size));
        auto plan = ch::plan_chunks(total, lo, hi, size);
        // Also ensures that each chunk has a predicate, which the loop below dereferences.
        ASSERT_GT(plan.size(), 1u);
        // Emptied for each plan, since leftovers from the previous one would count as rows read
        // twice.
        con.query("CREATE OR REPLACE TEMP TABLE hits (rid BIGINT)");
        for (const auto& chunk : plan)
          con.query("INSERT INTO hits SELECT rowid FROM t WHERE " + *ch::chunk_predicate(col.name, chunk));
        // Joining from t keeps rows that no chunk selected: their n is NULL, counted as 0, and so
        // differs from 1 just as a row read twice does. Grouping by rid leaves one joined row per
        // table row, so the second count must equal the total.
        auto r = con.query(
            "SELECT count(*) FILTER (WHERE coalesce(h.n, 0) <> 1), count(*) FROM t LEFT JOIN "
            "(SELECT rid, count(*) AS n FROM hits GROUP BY rid) h ON t.rowid = h.rid");
        EXPECT_EQ(r.rows[0][0].get<long long>(), 0);
        EXPECT_EQ(r.rows[0][1].get<long long>(), total);
      }
    }
  }
}
