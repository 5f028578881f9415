/*
 * SQL runs through the wrapper against real DuckDB databases, and the tests check the values, type
 * names, write counts and error texts that come back. Many tests work on a private in-memory
 * database from memory_connection, while those on files, locks and settings use a temporary
 * folder. The lock test needs a second process, so probe_from_other_process starts this same
 * binary with LOCK_PROBE_ENV set; main sees the variable and calls run_lock_probe instead of the
 * tests. The child answers through its exit code and its standard output, which is sent to a file
 * the parent reads once the child has ended.
 */
#include "qel/core/duck.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "qel/core/dynlib.hpp"
#include "support/testing.hpp"

// POSIX leaves the declaration of this variable to the program; the probe's environment is copied
// from it.
extern char** environ;

namespace qel::duck {
namespace {

using qel::testing::TempDir;

// The test binary doubles as the "other process" of the lock test: started with this variable set
// it only tries to open the named database, prints DuckDB's message and exits.
constexpr const char* LOCK_PROBE_ENV = "QEL_DUCK_LOCK_PROBE";

// The child's side of the lock test. It returns 0 after printing the row count of t, or 3 after
// printing DuckDB's message; both go to standard output, so the parent has one file to read. The
// table t must already exist in the database, or the query counts as a refusal too.
int run_lock_probe(const char* path) {
  try {
    auto db = Database::open(path);
    Connection con(db);
    std::cout << con.query("SELECT count(*) FROM t").rows.at(0).at(0).dump();
    return 0;
  } catch (const DuckError& e) {
    std::cout << e.what();
    return 3;
  }
}

// What the parent learns of the child. A negative exit_code means there was no normal exit: the
// start value -1 stays when the process could not be started, and a child ended by a signal gives
// that signal's number negated.
struct ProbeOutcome {
  int exit_code = -1;
  std::string output;
};

// Runs this binary again as a separate process that opens `db_path`.
ProbeOutcome probe_from_other_process(const TempDir& dir, const std::string& db_path) {
  // The output file lies in the test's own folder, and a later probe in the same folder writes to
  // it again.
  std::string out_path = dir / "probe.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened in the child as its standard output. Truncating matters because the lock
  // test probes twice: without it, the long lock message of the first run would still trail behind
  // the short "3" of the second.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_store;
  // The child gets this process's whole environment plus the probe variable, since the list passed
  // to posix_spawn replaces the environment rather than adding to it.
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(std::string(LOCK_PROBE_ENV) + "=" + db_path);
  std::vector<char*> envp;
  // These pointers lead into the strings of env_store, so they are taken after its last push_back;
  // growing the vector later could move the strings and leave the pointers dangling.
  for (auto& s : env_store) envp.push_back(s.data());
  // Both the environment and the argument list must end in a null pointer, which is how
  // posix_spawn finds their length.
  envp.push_back(nullptr);
  // On Linux this link names the running program, so the child starts the same test binary
  // wherever it was built.
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  // Released before rc is looked at, so a failed start frees the file actions too.
  posix_spawn_file_actions_destroy(&actions);
  ProbeOutcome outcome;
  if (rc != 0) return outcome;
  int status = 0;
  // Waiting comes before reading: the output file is complete only once the child has ended.
  waitpid(pid, &status, 0);
  // A normal exit gives its code, such as 0 or 3; a child killed by SIGKILL gives -9.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  outcome.output = qel::testing::read_file(out_path);
  return outcome;
}

// Each call opens a separate in-memory database, so tables made in one test cannot show up in
// another. The Database handle is a temporary, and the caller holds just the Connection.
Connection memory_connection() { return Connection(Database::open(":memory:")); }

// ---------------------------------------------------------------------------------------------

struct MappedCase {
  const char* expr;
  const char* type;  // DuckDB's type name, as typeof() prints it
  // The value the wrapper should return. Integers wider than 64 bits are given through
  // big_integer, and dates and timestamps are expected as text.
  Value expected;
};

// DuckDB's library, once a database has opened, is found among the process's own without the
// loader's search; a library the process does not hold is not.
TEST(DuckLibrary, TheHeldCopyIsFoundWithoutASearch) {
  Connection con(Database::open(":memory:"));
  EXPECT_NE(dynlib::open_held("libduckdb.so"), nullptr);
  EXPECT_EQ(dynlib::open_held("libqel-never-loaded.so"), nullptr);
  EXPECT_EQ(dynlib::open_held("duckdb.so"), nullptr);  // a file's whole name, not its tail
}

// All cases run in one query of two rows: the first holds the values, the second a NULL cast to
// each case's type. This checks that a NULL is read as null for each type in the list, not as
// whatever its storage holds.
TEST(DuckTypeMapping, DirectTypesAndTheirNulls) {
  const std::vector<MappedCase> cases = {
      {"TRUE", "BOOLEAN", true},
      {"FALSE", "BOOLEAN", false},
      {"CAST(-128 AS TINYINT)", "TINYINT", -128},
      {"CAST(-32768 AS SMALLINT)", "SMALLINT", -32768},
      {"CAST(2147483647 AS INTEGER)", "INTEGER", 2147483647},
      {"CAST(-9223372036854775808 AS BIGINT)", "BIGINT", std::numeric_limits<std::int64_t>::min()},
      {"CAST(255 AS UTINYINT)", "UTINYINT", 255},
      {"CAST(65535 AS USMALLINT)", "USMALLINT", 65535},
      {"CAST(4294967295 AS UINTEGER)", "UINTEGER", 4294967295u},
      {"CAST(18446744073709551615 AS UBIGINT)", "UBIGINT", std::numeric_limits<std::uint64_t>::max()},
      {"CAST(-42 AS HUGEINT)", "HUGEINT", -42},
      {"CAST(18446744073709551615 AS HUGEINT)", "HUGEINT", std::numeric_limits<std::uint64_t>::max()},
      {"CAST('170141183460469231731687303715884105727' AS HUGEINT)", "HUGEINT",
       big_integer("170141183460469231731687303715884105727")},
      {"CAST('-170141183460469231731687303715884105728' AS HUGEINT)", "HUGEINT",
       big_integer("-170141183460469231731687303715884105728")},
      {"CAST('340282366920938463463374607431768211455' AS UHUGEINT)", "UHUGEINT",
       big_integer("340282366920938463463374607431768211455")},
      {"CAST(7 AS UHUGEINT)", "UHUGEINT", 7},
      {"CAST('123456789012345.678' AS DECIMAL(18,3))", "DECIMAL(18,3)", 123456789012345.678},
      {"CAST('-0.001' AS DECIMAL(18,3))", "DECIMAL(18,3)", -0.001},
      {"CAST('12.5' AS DECIMAL(4,1))", "DECIMAL(4,1)", 12.5},
      {"CAST('-1234567890123456789012.0123456789' AS DECIMAL(38,10))", "DECIMAL(38,10)",
       -1234567890123456789012.0123456789},
      {"CAST(1.5 AS FLOAT)", "FLOAT", 1.5},
      {"CAST(0.1 AS DOUBLE)", "DOUBLE", 0.1},
      {"'héllo wörld ✓ 😀'", "VARCHAR", "héllo wörld ✓ 😀"},
      {"''", "VARCHAR", ""},
      {"DATE '2024-02-29'", "DATE", "2024-02-29"},
      {"DATE '0099-01-01'", "DATE", "0099-01-01"},
      {"TIMESTAMP '2024-01-02 03:04:05.123456'", "TIMESTAMP", "2024-01-02 03:04:05.123456"},
      {"TIMESTAMP '2024-01-02 03:04:05'", "TIMESTAMP", "2024-01-02 03:04:05"},
      {"TIMESTAMP '2024-01-02 03:04:05.5'", "TIMESTAMP", "2024-01-02 03:04:05.500000"},
      {"TIMESTAMP '1969-12-31 23:59:59.000001'", "TIMESTAMP", "1969-12-31 23:59:59.000001"},
      {"CAST('2024-01-02 03:04:05' AS TIMESTAMP_S)", "TIMESTAMP_S", "2024-01-02 03:04:05"},
      {"CAST('2024-01-02 03:04:05.678' AS TIMESTAMP_MS)", "TIMESTAMP_MS", "2024-01-02 03:04:05.678000"},
      {"CAST('2024-01-02 03:04:05.123456789' AS TIMESTAMP_NS)", "TIMESTAMP_NS", "2024-01-02 03:04:05.123456"},
      {"CAST('1969-12-31 23:59:59.999999999' AS TIMESTAMP_NS)", "TIMESTAMP_NS", "1969-12-31 23:59:59.999999"},
      {"TIMESTAMPTZ '2024-01-02 03:04:05.25+02'", "TIMESTAMP WITH TIME ZONE", "2024-01-02 01:04:05.250000+00:00"},
      {"TIMESTAMPTZ '2024-06-30 23:59:59+00'", "TIMESTAMP WITH TIME ZONE", "2024-06-30 23:59:59+00:00"},
      // No plain form: DuckDB's own text.
      {"DATE 'infinity'", "DATE", "infinity"},
      {"DATE '0044-03-15 (BC)'", "DATE", "0044-03-15 (BC)"},
      {"TIMESTAMP '-infinity'", "TIMESTAMP", "-infinity"},
      {"CAST('infinity' AS TIMESTAMP_NS)", "TIMESTAMP_NS", "infinity"},
      {"CAST('{\"a\": [1, \"ü\"]}' AS JSON)", "JSON", "{\"a\": [1, \"ü\"]}"},
  };
  // Column k numbers the two rows and sits in front, so case i is found in column i + 1. For case
  // 0 the halves begin "SELECT 0 AS k, TRUE AS c0" and "SELECT 1, CAST(NULL AS BOOLEAN)"; the
  // typed NULL keeps the union from changing the column's type.
  std::string first = "SELECT 0 AS k", second = "SELECT 1";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    first += fmt::format(", {} AS c{}", cases[i].expr, i);
    second += fmt::format(", CAST(NULL AS {})", cases[i].type);
  }
  auto con = memory_connection();
  // Set before any timestamp is read, so the machine's own time zone plays no part. The value
  // 03:04:05.25+02 is then expected as 01:04:05.250000+00:00.
  con.query("SET TimeZone = 'UTC'");
  // UNION ALL promises no order of its own; sorting by k puts the values in row 0 and the NULLs in
  // row 1.
  Result r = con.query(first + " UNION ALL " + second + " ORDER BY k");
  ASSERT_EQ(r.rows.size(), 2u);
  ASSERT_EQ(r.columns.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expr);
    EXPECT_EQ(r.columns[i + 1], fmt::format("c{}", i));
    EXPECT_EQ(r.types[i + 1], cases[i].type);
    const Value& got = r.rows[0][i + 1];
    // Compared by name first, so that text returned where a number is due shows up as a wrong kind
    // and not just as an unequal value.
    EXPECT_STREQ(got.type_name(), cases[i].expected.type_name()) << got.dump();
    EXPECT_EQ(got, cases[i].expected);
    EXPECT_TRUE(r.rows[1][i + 1].is_null()) << r.rows[1][i + 1].dump();
  }
}

// DuckDB itself supplies the expected text here: each expression is selected as it is, cast to
// VARCHAR and passed to typeof, and the wrapper's reading must agree with the other two.
TEST(DuckTypeMapping, OtherTypesReadAsDuckDBsOwnTextCast) {
  const std::vector<const char*> exprs = {
      "[1, 2, NULL]",
      "[['a', 'it''s'], [], NULL]",
      "{'a': 1, 'b': 'x', 'c': [1.5, NULL]}",
      "{'n': CAST(NULL AS INTEGER), 'nested': {'d': DATE '2024-01-01', 'big': '-5'::BIGNUM}}",
      "MAP {'k1': 10, 'k2': NULL}",
      "CAST([1, 2, 3] AS INTEGER[3])",
      "[CAST('1.25' AS DECIMAL(10,2)), NULL]",
      "[CAST('170141183460469231731687303715884105727' AS HUGEINT)]",
      "[TIMESTAMP '2024-01-02 03:04:05.5']",
      "union_value(num := 2)",
      "CAST('b' AS ENUM('a', 'b', 'c'))",
      "UUID 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'",
      "UUID '00000000-0000-0000-0000-000000000001'",
      "INTERVAL '1 year 2 months 3 days 04:05:06.789'",
      "TIME '12:34:56.789'",
      "TIMETZ '12:34:56+05:30'",
      "'\\xAA\\x00ab'::BLOB",
      "'10110'::BIT",
      "'123456789012345678901234567890123456789012'::BIGNUM",
      "'-98765432109876543210987654321098765432109876'::BIGNUM",
      "'0'::BIGNUM",
      "[CAST(NULL AS UUID), UUID 'ffffffff-ffff-ffff-ffff-ffffffffffff']",
      "[{'a': 1, 'b': [CAST(NULL AS INTEGER), 2]}, NULL]",
      "CAST([{'x': 1}, NULL] AS STRUCT(x INTEGER)[2])",
      "MAP {'k': [1, 2], 'j': NULL}",
      "union_value(s := 'txt')",
  };
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (i) sql += ", ";
    // Each expression takes three neighbouring columns, so expression i has its value at 3i, its
    // text at 3i + 1 and its type name at 3i + 2. Expression 2, the first struct, therefore lies
    // at columns 6, 7 and 8.
    sql += fmt::format("{0} AS v{1}, CAST({0} AS VARCHAR) AS t{1}, typeof({0}) AS n{1}", exprs[i], i);
  }
  auto con = memory_connection();
  Result r = con.query(sql);
  ASSERT_EQ(r.rows.size(), 1u);
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    SCOPED_TRACE(exprs[i]);
    const Value& got = r.rows[0][3 * i];
    ASSERT_TRUE(got.is_string()) << got.dump();
    EXPECT_EQ(got, r.rows[0][3 * i + 1]);
    EXPECT_EQ(r.types[3 * i], r.rows[0][3 * i + 2].get<std::string>());
  }
  // The forms callers see, pinned so a change of route shows up here.
  EXPECT_EQ(r.rows[0][0], "[1, 2, NULL]");
  EXPECT_EQ(r.types[0], "INTEGER[]");
  EXPECT_EQ(r.rows[0][6], "{'a': 1, 'b': x, 'c': [1.5, NULL]}");
  EXPECT_EQ(r.types[6], "STRUCT(a INTEGER, b VARCHAR, c DECIMAL(2,1)[])");

  // A type the C API does not describe is refused with a way out, not read as garbage.
  try {
    con.query("SELECT CAST('12:00:00' AS TIME_NS) AS t");
    ADD_FAILURE() << "TIME_NS read without an error";
  } catch (const DuckError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read column \"t\""), std::string::npos) << e.what();
  }
  // Casting in SQL is the way out: the same value comes back once DuckDB has turned it into text.
  // It also shows that the connection still works after the refused read.
  EXPECT_EQ(con.query("SELECT CAST(CAST('12:00:00' AS TIME_NS) AS VARCHAR)").rows[0][0], "12:00:00");
}

// DuckDB hands out results in chunks of 2048 rows by default, so 5000 rows make the reader cross
// chunk borders with numbers, NULLs and nested values side by side.
TEST(DuckTypeMapping, ManyRowsAcrossChunksKeepOrderAndNulls) {
  auto con = memory_connection();
  Result r = con.query(
      "SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE 'r' || i END AS s, [i] AS l FROM range(5000) t(i) ORDER BY i");
  ASSERT_EQ(r.rows.size(), 5000u);
  // The rows lie at the start, on both sides of the first chunk border and at the very end. Row
  // 2048 must read "r2048", while 2049 is divisible by 3 and must be null.
  for (std::size_t i : {0u, 1u, 2047u, 2048u, 2049u, 4999u}) {
    EXPECT_EQ(r.rows[i][0], static_cast<std::int64_t>(i));
    if (i % 3 == 0) {
      EXPECT_TRUE(r.rows[i][1].is_null());
    } else {
      EXPECT_EQ(r.rows[i][1], "r" + std::to_string(i));
    }
    EXPECT_EQ(r.rows[i][2], "[" + std::to_string(i) + "]");
  }
}

TEST(DuckResult, ObjectsKeyRowsByColumnInOrder) {
  auto con = memory_connection();
  Value objs = con.query("SELECT 2 AS zeta, 'x' AS alpha UNION ALL SELECT NULL, 'y' ORDER BY alpha").objects();
  // The rows follow the ORDER BY, but the keys follow the SELECT list: zeta stays ahead of alpha,
  // where a sorted map would swap them.
  EXPECT_EQ(objs.dump(), R"([{"zeta":2,"alpha":"x"},{"zeta":null,"alpha":"y"}])");
  // A result without rows gives an empty array, not null, so callers can loop over it without a
  // check.
  EXPECT_EQ(con.query("SELECT 1 WHERE FALSE").objects(), Value::array());
}

// ---------------------------------------------------------------------------------------------

TEST(DuckExecute, BindsEveryScalarKind) {
  auto con = memory_connection();
  // Parameter $1 takes params[0] and so on up to $9. The last two test the edge of 128 bits: the
  // first of them is the smallest HUGEINT, and the second, with 43 digits, no longer fits.
  const std::vector<Value> params = {
      nullptr,
      true,
      -7,
      std::numeric_limits<std::uint64_t>::max(),
      2.5,
      "it's a \"quoted\" 'string'; DROP TABLE x; --",
      "ünï ✓",
      big_integer("-170141183460469231731687303715884105728"),
      big_integer("1234567890123456789012345678901234567890123"),
  };
  Result r = con.execute("SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9", params);
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& row = r.rows[0];
  EXPECT_TRUE(row[0].is_null());
  EXPECT_EQ(row[1], true);
  EXPECT_EQ(row[2], -7);
  EXPECT_EQ(row[3], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(row[4], 2.5);
  // The quotes, semicolon and comment marks come back unchanged, because a bound value is data and
  // is never parsed as SQL.
  EXPECT_EQ(row[5], params[5]);
  EXPECT_EQ(row[6], params[6]);
  EXPECT_EQ(r.types[7], "HUGEINT");
  EXPECT_EQ(row[7], params[7]);
  // Wider than 128 bits: the digits travel as text and DuckDB casts them where a number is needed.
  EXPECT_EQ(row[8], "1234567890123456789012345678901234567890123");
  EXPECT_EQ(con.execute("SELECT CAST(? AS BIGNUM) + 1", {params[8]}).rows[0][0],
            "1234567890123456789012345678901234567890124");
}

TEST(DuckExecute, StoresAndFiltersThroughParameters) {
  auto con = memory_connection();
  con.query("CREATE TABLE t (id INTEGER, name VARCHAR)");
  EXPECT_EQ(con.execute("INSERT INTO t VALUES (?, ?)", {1, "O'Brien"}).rows_changed, 1);
  EXPECT_EQ(con.execute("INSERT INTO t VALUES (?, ?)", {2, nullptr}).rows_changed, 1);
  Result r = con.execute("SELECT id FROM t WHERE name = $1", {"O'Brien"});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], 1);
  // In SQL a comparison with NULL by "=" is never true, so finding the row with the null name
  // takes IS NOT DISTINCT FROM.
  EXPECT_EQ(con.execute("SELECT id FROM t WHERE name IS NOT DISTINCT FROM $1", {nullptr}).rows[0][0], 2);
}

// The cases share one connection, so each also relies on the refusals before it leaving that
// connection fit for use.
TEST(DuckExecute, RefusesWhatCannotBeBound) {
  auto con = memory_connection();
  struct Case {
    const char* sql;
    std::vector<Value> params;
    // Part of the expected error. An empty text is found in any message, so for that case the test
    // asks just for a DuckError with some words in it.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"SELECT $1, $2", {1}, "the statement takes 2 parameters but 1 was given"},
      {"SELECT 1", {1, 2}, "the statement takes 0 parameters but 2 were given"},
      {"SELECT ?", {Value::array({1, 2})}, "parameter 1: a list cannot be bound as a value"},
      {"SELECT ?", {Value::object({{"a", 1}})}, "parameter 1: a mapping cannot be bound as a value"},
      {"SELECT 1; SELECT 2", {}, ""},  // one statement only: DuckDB's own refusal
      {"SELEC ?", {1}, "Parser Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      con.execute(c.sql, c.params);
      ADD_FAILURE() << "no error";
    } catch (const DuckError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_STRNE(e.what(), "");
    }
  }
  EXPECT_EQ(con.execute("SELECT 41 + 1", {}).rows[0][0], 42);  // still usable
}

// ---------------------------------------------------------------------------------------------

TEST(DuckAppender, AddsTextAndNullRowsAndTellsDuckDBsRefusals) {
  auto con = memory_connection();
  con.query("CREATE TEMP TABLE seen (s VARCHAR, t VARCHAR)");
  {
    // The inner block ends the appender's life before the table is read. The row "late" is added
    // after the flush and reaches the table when the appender is destroyed, so without the block
    // the query below could miss it.
    Appender rows(con, "temp", "main", "seen");
    rows.text("raw").text("o'rders");
    rows.end_row();
    // No value and an empty text must stay apart: the first is stored as NULL, the second as a
    // string of length zero.
    rows.text(std::nullopt).text("");
    rows.end_row();
    rows.flush();
    rows.text("late").text("row");  // ended, and written by the end of the appender
    rows.end_row();
  }
  EXPECT_EQ(con.query("SELECT s, t FROM seen ORDER BY t").objects().dump(),
            R"([{"s":null,"t":""},{"s":"raw","t":"o'rders"},{"s":"late","t":"row"}])");

  try {
    // A missing table is reported when the appender is built, before any row is given to it.
    Appender missing(con, "temp", "main", "no_such_table");
    ADD_FAILURE() << "no error";
  } catch (const DuckError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
  }
  Appender short_row(con, "temp", "main", "seen");
  // The table has two columns and the row gets one value; ending the row is what brings the error,
  // not adding the value.
  short_row.text("only one");
  EXPECT_THROW(short_row.end_row(), DuckError);
}

// ---------------------------------------------------------------------------------------------

TEST(DuckQuery, RunsSeveralStatementsAndReturnsTheLast) {
  auto con = memory_connection();
  Result r = con.query(
      "CREATE TABLE t (a INTEGER, s VARCHAR);\n"
      "INSERT INTO t VALUES (1, 'x'), (2, 'y'); -- a comment; with a semicolon\n"
      "INSERT INTO t VALUES (3, ';');\n"
      "SELECT sum(a) AS total, string_agg(s, '' ORDER BY a) AS joined FROM t;");
  // Just the last statement's columns come back. The semicolons inside the comment and inside the
  // literal must not split the text: if they did, the third row would be lost, and with it the
  // total 1 + 2 + 3 = 6 and the trailing ";" in joined.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"total", "joined"}));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], 6);
  EXPECT_EQ(r.rows[0][1], "xy;");
}

TEST(DuckQuery, StopsAtTheFailingStatementKeepingEarlierWork) {
  auto con = memory_connection();
  // There is no transaction around the whole text: t is created and stays, the bad INSERT adds
  // nothing, and u is never created because running stops at the error. The two queries below
  // check each of these.
  EXPECT_THROW(con.query("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES ('x'); CREATE TABLE u (b INTEGER)"),
               DuckError);
  EXPECT_EQ(con.query("SELECT count(*) FROM t").rows[0][0], 0);
  EXPECT_THROW(con.query("SELECT * FROM u"), DuckError);
}

TEST(DuckQuery, BlankTextGivesAnEmptyResult) {
  auto con = memory_connection();
  // Text that holds no statement is not an error; it gives a result without columns or rows.
  for (const char* sql : {"", "  ;  ", "-- only a comment"}) {
    Result r = con.query(sql);
    EXPECT_TRUE(r.columns.empty()) << sql;
    EXPECT_TRUE(r.rows.empty()) << sql;
  }
}

TEST(DuckQuery, ErrorsCarryDuckDBsMessage) {
  auto con = memory_connection();
  // Each message must open with DuckDB's own error class and words. In the last case the first
  // statement succeeds, so the error of a later statement has to come through as well.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT * FROM no_such_table", "Catalog Error: Table with name no_such_table does not exist!"},
      {"SELEC 1", "Parser Error: syntax error at or near \"SELEC\""},
      {"SELECT CAST('abc' AS INTEGER)", "Conversion Error: Could not convert string 'abc' to INT32"},
      {"SELECT 1; SELECT nope", "Binder Error: Referenced column \"nope\" was not found"},
  };
  for (const auto& [sql, message] : cases) {
    try {
      con.query(sql);
      ADD_FAILURE() << sql << ": no error";
    } catch (const DuckError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

// The counts build on one another, so the order of the statements matters. The table starts with 0
// to 9 and gains 0, 1 and 2, so deleting i < 2 removes two zeros and two ones, four rows; the
// update then finds 8 and 9. A SELECT reports 0 however many rows it returns.
TEST(DuckQuery, RowsChangedCountsWrites) {
  auto con = memory_connection();
  con.query("CREATE TABLE t AS SELECT range AS i FROM range(10)");
  EXPECT_EQ(con.query("INSERT INTO t SELECT range FROM range(3)").rows_changed, 3);
  EXPECT_EQ(con.query("DELETE FROM t WHERE i < 2").rows_changed, 4);
  EXPECT_EQ(con.query("UPDATE t SET i = i + 1 WHERE i >= 8").rows_changed, 2);
  EXPECT_EQ(con.query("DELETE FROM t WHERE i > 100").rows_changed, 0);
  EXPECT_EQ(con.query("SELECT * FROM t").rows_changed, 0);
}

TEST(DuckQuery, RowLimitKeepsTheFirstRowsAndRunsEveryWrite) {
  auto con = memory_connection();
  // Rows across several chunks: the limit cuts inside one and stops fetching.
  Result r = con.query("CREATE TABLE t AS SELECT range AS i FROM range(10000); SELECT i FROM t ORDER BY i", 3);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"i"}));
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{{0}, {1}, {2}}));
  // 2500 lies beyond the first chunk of 2048 rows, so the limit has to count across chunks and cut
  // inside the second.
  EXPECT_EQ(con.query("SELECT i FROM t ORDER BY i", 2500).rows.size(), 2500u);
  // A limit of 0 means no limit, not an empty result.
  EXPECT_EQ(con.query("SELECT i FROM t", 0).rows.size(), 10000u);
  // A write keeps its count whatever the limit.
  EXPECT_EQ(con.query("INSERT INTO t SELECT range FROM range(7)", 1).rows_changed, 7);
  // All 7 rows were written although the limit was 1, so the table now holds 10000 + 7.
  EXPECT_EQ(con.query("SELECT count(*) FROM t", 1).rows[0][0], 10007);
  EXPECT_THROW(con.query("SELECT nope FROM t", 5), DuckError);
}

TEST(DuckQuery, QuotingRoundTripsThroughDuckDB) {
  auto con = memory_connection();
  // Each pair is a text and its SQL literal. A single quote is doubled and the whole is wrapped in
  // quotes, so a text of two quotes becomes six; double quotes pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "'plain'"}, {"it's", "'it''s'"}, {"''", "''''''"},
      {"a\"b", "'a\"b'"},   {"", "''"},          {"ü; DROP TABLE x; --", "'ü; DROP TABLE x; --'"},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(quote_literal(text), literal);
    EXPECT_EQ(con.query("SELECT " + quote_literal(text)).rows[0][0], text);
  }
  // Identifiers follow the same rule with double quotes: those inside the name are doubled, and
  // case and spaces are kept.
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_ident("Mixed Case"), "\"Mixed Case\"");
  // Quotes and spaces in the table name, and a reserved word as the column name, would break the
  // statements below if either went in unquoted.
  std::string table = "we\"ird \"\" name";
  con.query("CREATE TABLE " + quote_ident(table) + " (" + quote_ident("select") + " INTEGER)");
  con.query("INSERT INTO " + quote_ident(table) + " VALUES (5)");
  Result r = con.query("SELECT " + quote_ident("select") + " FROM " + quote_ident(table));
  // The result gives the column's real name, without the quotes used to write it.
  EXPECT_EQ(r.columns[0], "select");
  EXPECT_EQ(r.rows[0][0], 5);
}

// ---------------------------------------------------------------------------------------------

TEST(DuckDatabase, SameFileSharesOneInstanceButLocksOutOtherProcesses) {
  TempDir dir;
  std::string path = dir / "shared.duckdb";
  {
    // Opening the same path twice in one process gives handles on one instance, so a table made
    // through connection a is seen by b at once, and the other way round.
    auto first = Database::open(path);
    auto second = Database::open(path);
    Connection a(first), b(second);
    a.query("CREATE TABLE t AS SELECT 1 AS x UNION ALL SELECT 2");
    EXPECT_EQ(b.query("SELECT count(*) FROM t").rows[0][0], 2);
    b.query("INSERT INTO t VALUES (3)");
    EXPECT_EQ(a.query("SELECT sum(x) FROM t").rows[0][0], 6);

    // Runs while both handles are open. A second open in this process would just join the shared
    // instance, so the lock can be seen only from another process.
    ProbeOutcome locked = probe_from_other_process(dir, path);
    EXPECT_EQ(locked.exit_code, 3) << locked.output;
    EXPECT_NE(locked.output.find("Could not set lock"), std::string::npos) << locked.output;

    // A private in-memory database is never shared.
    Connection m1(Database::open(":memory:")), m2(Database::open(""));
    m1.query("CREATE TABLE only_here (x INTEGER)");
    // Each in-memory open is a database of its own, so the table made through m1 does not exist
    // for m2.
    EXPECT_THROW(m2.query("SELECT * FROM only_here"), DuckError);
  }
  // Once every handle in this process is gone, the file is free for others.
  ProbeOutcome free = probe_from_other_process(dir, path);
  EXPECT_EQ(free.exit_code, 0) << free.output;
  // The probe counts the two rows first created and the one b inserted, which also shows that the
  // writes reached the file.
  EXPECT_EQ(free.output, "3");
}

TEST(DuckDatabase, OpenErrorsAreDuckErrors) {
  TempDir dir;
  qel::testing::write_file(dir / "not-a-db.duckdb", "this is not a database file at all, just text\n");
  struct Case {
    std::string path;
    std::map<std::string, std::string> config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "missing/folder/x.duckdb", {}, "IO Error"},
      {dir / "not-a-db.duckdb", {}, "not a valid DuckDB database file"},
      {dir / "ok.duckdb", {{"no_such_setting", "1"}}, "no_such_setting"},
      {":memory:", {{"threads", "many"}}, "invalid DuckDB setting threads = 'many'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      // The handle is dropped at once; the test cares just that opening throws and what the
      // message says.
      Database::open(c.path, c.config);
      ADD_FAILURE() << "no error";
    } catch (const DuckError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(DuckDatabase, ConfigReachesDuckDB) {
  TempDir dir;
  std::string path = dir / "ro.duckdb";
  // The file has to be created by a writable open, as a read-only one cannot make it. This
  // connection is a temporary that ends with the statement, so the next line opens the file afresh
  // with its own settings; DuckDB refuses a different configuration while an instance is still
  // open.
  Connection(Database::open(path)).query("CREATE TABLE t (x INTEGER)");
  auto ro = Database::open(path, {{"access_mode", "READ_ONLY"}, {"threads", "2"}});
  Connection con(ro);
  // The setting was given as the text "2" and is read back as a number.
  EXPECT_EQ(con.query("SELECT current_setting('threads')").rows[0][0], 2);
  try {
    con.query("INSERT INTO t VALUES (1)");
    ADD_FAILURE() << "wrote to a read-only database";
  } catch (const DuckError& e) {
    EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
  }
}

// A database that runs someone else's SQL installs and loads no extension (nothing is fetched and
// nothing written under HOME: DuckDB refuses the function by name), reaches no file or URL outside
// its own, and no statement changes that; a spill folder given beside those settings still counts.
TEST(DuckDatabase, ConfinedSettingsLoadNothingReachNothingAndStayLocked) {
  TempDir dir;
  qel::testing::EnvGuard env;
  std::filesystem::create_directories(dir / "home");
  // HOME points to an empty folder before any database opens, so anything DuckDB saved there would
  // be seen by the last check.
  env.set("HOME", dir / "home");
  const std::string path = dir / "w.duckdb";
  // As above, the table is made through a short-lived writable connection that is gone before the
  // confined open.
  Connection(Database::open(path)).query("CREATE TABLE t (x INTEGER)");
  qel::testing::write_file(dir / "x.csv", "a\n1\n");
  auto settings = qel::duck::confined_settings(true);
  // Added to the map before opening, because the locked configuration takes no SET afterwards.
  settings["temp_directory"] = dir / "spill";
  Connection con(Database::open(path, settings));
  // Each pair is a statement and the words its refusal must contain. They cover extension
  // functions, a local file that does exist, a URL, a write, and attempts to loosen the settings
  // from inside.
  const std::pair<std::string, std::string> refused[] = {
      {"SELECT * FROM sqlite_scan('ops.db', 'accounts')",
       "Table Function with name \"sqlite_scan\" is not in the catalog, but it exists in the sqlite_scanner "
       "extension."},
      {"SELECT * FROM postgres_scan('host=127.0.0.1', 'public', 't')", "exists in the postgres_scanner extension"},
      {"SELECT * FROM read_csv('" + dir / "x.csv" + "')", "file system operations are disabled by configuration"},
      {"SELECT * FROM read_parquet('http://127.0.0.1:9/x.parquet')", "disabled by configuration"},
      {"INSERT INTO t VALUES (1)", "read-only"},
      {"SET autoload_known_extensions = true", "the configuration has been locked"},
      {"SET enable_external_access = true", "the configuration has been locked"},
  };
  for (const auto& [sql, words] : refused) {
    try {
      con.query(sql);
      ADD_FAILURE() << "ran: " << sql;
    } catch (const DuckError& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << sql << ": " << e.what();
    }
  }
  // Reading a setting still works under the lock; it shows that the spill folder was taken over
  // with the others.
  EXPECT_EQ(con.query("SELECT current_setting('temp_directory')").rows[0][0], dir / "spill");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "home"));
}

// ---------------------------------------------------------------------------------------------

TEST(DuckConnection, InterruptStopsALongQueryFromAnotherThread) {
  auto con = memory_connection();
  auto started = std::chrono::steady_clock::now();
  // The query runs on a thread of its own while this one interrupts it through the same
  // connection, captured by reference.
  auto running = std::async(std::launch::async, [&] {
    // The join would go through 10^18 pairs, and two numbers from 0 upward never add to -1, so the
    // query has no early match and cannot end by itself within the test's time.
    return con.query("SELECT count(*) FROM range(1000000000) a, range(1000000000) b WHERE a.range + b.range = -1");
  });
  // Keep asking until the query gives up: an interrupt that lands before DuckDB starts the query
  // would otherwise be forgotten.
  while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    con.interrupt();
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "query not interrupted";
  }
  try {
    // get throws in this thread the exception that ended the query in the other, which is how the
    // DuckError reaches the handler.
    running.get();
    ADD_FAILURE() << "the query finished instead of stopping";
  } catch (const DuckError& e) {
    EXPECT_NE(std::string(e.what()).find("Interrupt"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(con.query("SELECT 1").rows[0][0], 1);  // the connection stays usable
}

}  // namespace
}  // namespace qel::duck

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so a probe child opens the database and exits with the
  // probe's code. Without this the child would run the whole test suite and start further children
  // of its own.
  if (const char* probe = std::getenv(qel::duck::LOCK_PROBE_ENV)) return qel::duck::run_lock_probe(probe);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
