// Every value of a seed lands as the file wrote it (or as the same value written another way) on
// DuckDB, SQLite and PostgreSQL, whether it stands among the first rows or after the rows DuckDB's
// sniffer types a column from; a file that cannot be read as written stops its seed in one line
// naming the file and the line. `qel seed` from the built binary, through the local transfer tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::TempDir;
using qel::testing::write_file;

// One shape: a column whose rows hold `plain` but one, which holds `odd` as the CSV writes it; what
// the odd value must land as (nullopt: null), DuckDB's type of the column where it matters, and
// what the plain values land as where the odd one gives them another spelling of themselves.
struct Shape {
  std::string name, plain, odd;
  std::optional<std::string> landed;
  std::string duck_type = "";
  std::string plain_landed = "";
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"late decimal", "7", "1.5", "1.5", "DOUBLE"},
      {"trailing zero", "7", "12.50", "12.5"},
      {"exponent", "7", "1e3", "1000"},
      {"small exponent", "7.5", "-1.5E-3", "-0.0015"},
      {"past bigint", "7", "12345678901234567890", "12345678901234567890", "DECIMAL(38,0)"},
      {"past bigint below", "7", "-9223372036854775809", "-9223372036854775809"},
      {"past 38 digits", "7", "123456789012345678901234567890123456789", "123456789012345678901234567890123456789",
       "VARCHAR"},
      {"digits a double drops", "7.5", "0.12345678901234567891", "0.12345678901234567891", "VARCHAR"},
      {"past a double", "7.5", "1.5e400", "1.5e400", "VARCHAR"},
      {"leading zeros", "7", "007", "007", "VARCHAR"},
      {"plus sign", "7", "+5", "+5"},
      {"thousands separator", "7", "\"1,234\"", "1,234"},
      {"decimal comma", "7", "\"1,5\"", "1,5"},
      {"quoted number", "7", "\"8\"", "8", "BIGINT"},
      {"hexadecimal", "7", "0x10", "16"},
      {"underscores", "7", "1_000", "1_000"},
      {"minus zero", "7", "-0", "0"},
      {"padded", "7", "\" 42 \"", "42"},
      {"empty", "7", "", std::nullopt},
      {"blank", "7", "\"  \"", std::nullopt},
      {"not a number", "7.5", "NaN", "NaN"},
      {"infinity", "7.5", "inf", "inf"},
      {"late quote", "Smith", "\"Smith, John\"", "Smith, John"},
      {"doubled quotes", "x", "\"He said \"\"hi\"\"\"", "He said \"hi\""},
      {"two lines", "x", "\"two\nlines\"", "two\nlines"},
      {"quote inside", "x", "5\" screen", "5\" screen"},
      {"blank text", "x", "\"  \"", "  "},
      {"long string", "x", std::string(3000, 'y'), std::string(3000, 'y')},
      {"unicode", "x", "Zo\xc3\xab \xe2\x98\x83", "Zo\xc3\xab \xe2\x98\x83"},
      {"boolean yes", "true", "yes", "true", "BOOLEAN"},
      {"boolean capital", "true", "False", "false"},
      {"boolean one", "true", "1", "1", "VARCHAR"},
      {"day first", "2023-01-07", "20/03/2023", "20/03/2023"},
      {"month unpadded", "2023-01-07", "2023-3-20", "2023-03-20", "DATE"},
      {"no such day", "2023-01-07", "2023-02-30", "2023-02-30"},
      {"date then timestamp", "2023-01-07", "2023-03-20 10:00:00", "2023-03-20 10:00:00"},
      {"offset", "2023-01-07 10:00:00", "2023-03-20 10:00:00+02", "2023-03-20 08:00:00+00", "TIMESTAMP WITH TIME ZONE",
       "2023-01-07 10:00:00+00"},
      {"utc mark", "2023-01-07 10:00:00", "2023-03-20T10:00:00Z", "2023-03-20 10:00:00+00", "",
       "2023-01-07 10:00:00+00"},
      {"seven fraction digits", "2023-01-07 10:00:00", "2023-03-20 10:00:00.1234567", "2023-03-20 10:00:00.1234567",
       "VARCHAR"},
      {"six fraction digits", "2023-01-07 10:00:00", "2023-03-20 10:00:00.123456", "2023-03-20 10:00:00.123456"},
      {"naive among offsets", "2023-01-07 10:00:00+02", "2023-03-20 10:00:00", "2023-03-20 10:00:00+00", "",
       "2023-01-07 08:00:00+00"},
      {"spaced offset", "2023-01-07 10:00:00+02", "2023-03-20 10:00:00 +02:00", "2023-03-20 10:00:00 +02:00"},
      {"time then timestamp", "10:07:00", "2023-03-20 10:00:00", "2023-03-20 10:00:00"},
      {"time fraction", "10:07:00", "10:00:00.1234567", "10:00:00.1234567"},
      {"short time", "10:07:00", "10:00", "10:00:00"},
      {"nothing then number", "", "5", "5"},
      {"nothing then text", "", "x", "x"},
  };
  return all;
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A seed file of its own, compared row by row with what Python's csv reads from it: `rows` holds
// each data row's values after its id, in id order (nullopt: null); `lite` what SQLite lands where
// it differs; `stop` a line the run prints on DuckDB and PostgreSQL in place of a landing (SQLite,
// which casts nothing it is handed, lands `lite`; DuckDB lands `duck` where one is given, as it
// keeps no length of a text type). `declared` is the seed's +column_types.
struct FileCase {
  std::string name, csv;
  std::string declared = "";
  Rows rows;
  Rows lite = {};
  std::string stop = "";
  std::vector<std::string> columns = {};  // the landed names, where they are not the header's
  Rows duck = {};
};

// Five-digit codes, one of them padded at data row `at` of `count`: every code keeps its text.
FileCase padded_code_at(long long at, long long count) {
  FileCase c{"padded_code_late", "id,code\n", "", {}};
  for (long long i = 1; i <= count; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "%05lld", (i * 7919) % 100000);
    const std::string written = i == at ? " " + std::string(code) : std::string(code);
    c.csv += std::to_string(i) + ",\"" + written + "\"\n";
    c.rows.push_back({written});
  }
  return c;
}

// Codes and numbers a padded value once turned into numbers, declared types cast from the file's
// text, a CRLF file with an LF row appended, and the names of empty and repeated header names.
const std::vector<FileCase>& file_cases() {
  static const std::vector<FileCase> all = [] {
    std::vector<FileCase> cases = {
        {"padded_codes", "id,zip\n1,02134\n2,\"02139 \"\n3,10001\n", "", {{"02134"}, {"02139 "}, {"10001"}}},
        {"padded_phone", "id,phone\n1,+4930123456\n2,\" +4930123457\"\n", "", {{"+4930123456"}, {" +4930123457"}}},
        {"padded_nan", "id,v\n1,\" 7.5\"\n2,nan\n3,inf\n", "", {{" 7.5"}, {"nan"}, {"inf"}}},
        {"declared_decimal",
         "id,amount\n1,1.005\n2,1.015\n3,2.5\n",
         "{amount: 'decimal(10,2)'}",
         {{"1.01"}, {"1.02"}, {"2.50"}},
         {{"1.005"}, {"1.015"}, {"2.5"}}},
        {"declared_misfit",
         "id,amount\n1,1.5\n2,abc\n",
         "{amount: 'decimal(10,2)'}",
         {},
         {{"1.5"}, {"abc"}},
         "seeds/declared_misfit.csv: line 3, column 'amount': the value 'abc' does not fit its declared type "
         "'decimal(10,2)'"},
        {"declared_length",
         "id,code\n1,abc\n2,abcd\n",
         "{code: 'varchar(3)'}",
         {},
         {{"abc"}, {"abcd"}},
         "seeds/declared_length.csv: line 3, column 'code': the value 'abcd' does not fit its declared type "
         "'varchar(3)'",
         {},
         {{"abc"}, {"abcd"}}},
        {"crlf_appended", "id,v\r\n1,x\r\n2,1.5\r\n3,y\n", "", {{"x"}, {"1.5"}, {"y"}}},
        {"header_names", "id,,a,a\n1,x,y,z\n", "", {{"x", "y", "z"}}, {}, "", {"column1", "a", "a_1"}},
    };
    cases.push_back(padded_code_at(30001, 50000));
    return cases;
  }();
  return all;
}

// The seeds' configs of the file cases: their declared types.
std::string file_case_configs() {
  std::string out = "seeds:\n  shop:\n";
  for (const FileCase& c : file_cases())
    if (!c.declared.empty()) out += "    " + c.name + ":\n      +column_types: " + c.declared + "\n";
  return out;
}

// A landed value's text in one spelling for every engine: numbers compared as doubles (whole
// numbers as their digits), dates as their midnight, timestamps with " " before the time, fractions
// without trailing zeros and UTC as "+00".
std::string canonical(const std::string& text) {
  static const qel::Regex whole(R"(^-?[0-9]+$)");
  static const qel::Regex number(R"(^-?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?$)");
  static const qel::Regex stamp(R"(^([0-9]{4}-[0-9]{2}-[0-9]{2})[ T]([0-9:]{8})([.][0-9]*)?(Z|[+-]00(:?00)?)?$)");
  static const qel::Regex date(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)");
  if (date.contains(text)) return text + " 00:00:00";  // a date, and its midnight in a timestamp column
  if (whole.contains(text)) return text == "-0" ? "0" : text;
  if (number.contains(text) && text.size() <= 24) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", std::strtod(text.c_str(), nullptr));
    return buf;
  }
  if (const auto m = stamp.search(text)) {
    std::string fraction = m->str(3);
    while (!fraction.empty() && (fraction.back() == '0' || fraction.back() == '.')) fraction.pop_back();
    return m->str(1) + " " + m->str(2) + fraction + (m->str(4).empty() ? "" : "+00");
  }
  return text;
}

// "" when `landed` on `target` is `expected` written another way, else what differs. SQLite holds
// a boolean as 1 or 0.
std::string same_value(const std::string& landed, const std::string& expected, const std::string& target) {
  const std::string a = canonical(landed), b = canonical(expected);
  if (a == b) return "";
  if (target == "lite" && ((b == "true" && a == "1") || (b == "false" && a == "0"))) return "";
  return "landed [" + qel::text::cut(landed, 60) + "], expected [" + qel::text::cut(expected, 60) + "]";
}

constexpr long long LATE_ROW = 20600;

// The seeds: `early` holds each odd value in its second row, `late` after LATE_ROW rows of plain
// values; column c<k> is shape k.
void write_seeds(const std::string& dir) {
  std::string header = "id";
  for (std::size_t k = 0; k < shapes().size(); ++k) header += ",c" + std::to_string(k);
  const auto row = [](long long id, bool odd) {
    std::string line = std::to_string(id);
    for (const Shape& s : shapes()) line += "," + (odd ? s.odd : s.plain);
    return line + "\n";
  };
  std::string early = header + "\n" + row(0, false) + row(1, true) + row(2, false);
  std::string late = header + "\n";
  for (long long i = 0; i < LATE_ROW; ++i) late += row(i, false);
  late += row(LATE_ROW, true) + row(LATE_ROW + 1, false);
  write_file(dir + "/seeds/early.csv", early);
  write_file(dir + "/seeds/late.csv", late);
  // A byte-order mark and CRLF line ends.
  write_file(dir + "/seeds/windows.csv", "\xEF\xBB\xBFid,v\r\n1,x\r\n2,1.5\r\n");
  // Files that cannot be read as written.
  write_file(dir + "/seeds/bad_utf8.csv", "id,v\n1,x\n2,\xff\xfe\n3,y\n");
  write_file(dir + "/seeds/extra_value.csv", "id,v\n1,x\n2,y,z\n");
  write_file(dir + "/seeds/missing_value.csv", "id,v,w\n1,x,y\n2,z\n");
  for (const FileCase& c : file_cases()) write_file(dir + "/seeds/" + c.name + ".csv", c.csv);
}

class SeedValues : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;
  TempDir& dir = shop.tmp;
  std::string pg_schema = "seed_values_" + std::to_string(::getpid());

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"duck", "{type: duckdb, path: " + (dir / "wh.duckdb") + ", schema: main, threads: 4}"},
        {"lite", "{type: sqlite, database: " + (dir / "wh.sqlite") + ", threads: 1}"}};
    if (qel::testing::have_postgres()) outputs.emplace_back("pg", qel::testing::postgres_output_yaml(6, pg_schema));
    shop.project(file_case_configs()).profile(outputs, "duck").sling_home();
    write_seeds(shop.dir);
  }
  void TearDown() override {
    if (qel::testing::have_postgres()) qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
  }

  qel::process::Result qel_seed(const std::string& target) {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/qel",
                 "seed",
                 "--project-dir",
                 shop.dir,
                 "--profiles-dir",
                 shop.dir,
                 "--target",
                 target};
    opts.env = shop.standins_env("", QEL_SLING_STANDIN);
    opts.env.erase("QEL_DBT");  // a seed placed by no config asks no dbt
    return qel::process::run(opts);
  }

  // Each column of `table`'s row `id` as the engine's text of it (nullopt for null).
  std::vector<std::optional<std::string>> landed_row(const std::string& target, const std::string& table,
                                                     long long id) {
    std::vector<std::string> cols;
    for (std::size_t k = 0; k < shapes().size(); ++k) cols.push_back("c" + std::to_string(k));
    const Rows rows = landed_rows(target, table, cols, " where id = " + std::to_string(id));
    return rows.size() == 1 ? rows[0] : std::vector<std::optional<std::string>>{};
  }

  // The columns `cols` of `table`'s rows (`where`, in id order), each as the engine's text of it.
  Rows landed_rows(const std::string& target, const std::string& table, const std::vector<std::string>& cols,
                   const std::string& where = "") {
    Rows out;
    std::vector<std::string> quoted;
    for (const auto& c : cols) quoted.push_back("\"" + c + "\"");
    const std::string rest = where + " order by id";
    const auto text_of = [](const std::string& v) { return v == "<null>" ? std::nullopt : std::optional(v); };
    if (target == "duck") {
      qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
      con.query("SET TimeZone = 'UTC'");
      std::vector<std::string> cast;
      for (const auto& c : quoted) cast.push_back("CAST(" + c + " AS VARCHAR)");
      for (const auto& row : con.query("select " + qel::text::join(cast, ", ") + " from " + table + rest).rows) {
        out.emplace_back();
        for (const auto& v : row)
          out.back().push_back(v.is_null() ? std::nullopt : std::optional(v.get<std::string>()));
      }
    } else if (target == "lite") {
      qel::testing::SqliteFile db(dir / "wh.sqlite", true);
      for (const auto& row : db.values("select " + qel::text::join(quoted, ", ") + " from " + table + rest)) {
        out.emplace_back();
        for (const auto& v : row)
          out.back().push_back(v.is_null() ? std::nullopt
                                           : std::optional(v.is_string() ? v.get<std::string>() : qel::json_text(v)));
      }
    } else {
      std::vector<std::string> cast;
      for (const auto& c : quoted) cast.push_back("coalesce(" + c + "::text, '<null>')");
      qel::process::Options o;
      o.argv = {"psql",
                "-X",
                "-At",
                "-F",
                "\x1f",
                "-R",
                "\x1e",
                "-v",
                "ON_ERROR_STOP=1",
                "-c",
                "select " + qel::text::join(cast, ", ") + " from " + pg_schema + "." + table + rest};
      o.env = {{"PGTZ", "UTC"}};
      auto r = qel::process::run(o);
      if (r.code != 0) return out;
      std::string all = r.out;
      while (!all.empty() && all.back() == '\n') all.pop_back();
      for (const auto& line : qel::text::split(all, "\x1e")) {
        if (line.empty()) continue;
        out.emplace_back();
        for (const auto& v : qel::text::split(line, "\x1f")) out.back().push_back(text_of(v));
      }
    }
    return out;
  }

  // Each file case lands row by row as its file holds it, or stops with its line.
  void expect_file_cases(const std::string& target, const qel::process::Result& run) {
    for (const FileCase& c : file_cases()) {
      SCOPED_TRACE(target + " " + c.name);
      expect_file_case(target, run, c);
    }
  }

  // A case's first row that differs is said, not every one after it.
  void expect_file_case(const std::string& target, const qel::process::Result& run, const FileCase& c) {
    const bool duck_lands = target == "duck" && !c.duck.empty();
    if (!c.stop.empty() && target != "lite" && !duck_lands) {
      EXPECT_NE(run.out.find(c.stop), std::string::npos) << run.out;
      return;
    }
    std::vector<std::string> cols = c.columns;
    if (cols.empty()) {
      cols = qel::text::split(c.csv.substr(0, c.csv.find_first_of("\r\n")), ",");
      cols.erase(cols.begin());
    }
    Rows landed;
    try {
      landed = landed_rows(target, c.name, cols);
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << run.out;  // no such table: the seed did not land
    }
    const Rows& expected = duck_lands ? c.duck : target == "lite" && !c.lite.empty() ? c.lite : c.rows;
    ASSERT_EQ(landed.size(), expected.size()) << run.out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(landed[i].size(), expected[i].size()) << "row " << i + 1;
      for (std::size_t k = 0; k < expected[i].size(); ++k) {
        if (!expected[i][k]) {
          ASSERT_FALSE(landed[i][k].has_value()) << "row " << i + 1;
        } else {
          ASSERT_TRUE(landed[i][k].has_value()) << "row " << i + 1 << " landed null";
          if (*landed[i][k] != *expected[i][k]) {
            ASSERT_EQ(same_value(*landed[i][k], *expected[i][k], target), "") << "row " << i + 1;
          }
        }
      }
    }
  }

  void expect_every_value(const std::string& target) {
    const auto r = qel_seed(target);
    EXPECT_EQ(r.code, 1) << r.out << r.err;  // the three files that cannot be read fail
    expect_file_cases(target, r);
    EXPECT_TRUE(qel::testing::has_line(r.out, "seeds/bad_utf8.csv: line 3: Invalid unicode")) << r.out;
    EXPECT_NE(r.out.find("seeds/extra_value.csv: line 3 has 3 values but the header names 2 columns"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("seeds/missing_value.csv: line 3 has 2 values but the header names 3 columns"),
              std::string::npos)
        << r.out;
    for (const auto& [table, id] : {std::pair<std::string, long long>{"early", 1}, {"late", LATE_ROW}}) {
      SCOPED_TRACE(target + " " + table);
      const auto row = landed_row(target, table, id);
      ASSERT_EQ(row.size(), shapes().size()) << r.out;
      for (std::size_t k = 0; k < shapes().size(); ++k) {
        const Shape& s = shapes()[k];
        if (!s.landed) {
          EXPECT_FALSE(row[k].has_value()) << s.name << ": " << *row[k];
        } else {
          ASSERT_TRUE(row[k].has_value()) << s.name;
          EXPECT_EQ(same_value(*row[k], *s.landed, target), "") << s.name;
        }
      }
      // The plain rows beside it land as written too.
      const auto plain = landed_row(target, table, id + 1);
      ASSERT_EQ(plain.size(), shapes().size());
      for (std::size_t k = 0; k < shapes().size(); ++k) {
        if (shapes()[k].plain.empty()) continue;
        ASSERT_TRUE(plain[k].has_value()) << shapes()[k].name;
        const Shape& s = shapes()[k];
        EXPECT_EQ(same_value(*plain[k], s.plain_landed.empty() ? s.plain : s.plain_landed, target), "") << s.name;
      }
    }
  }
};

TEST_F(SeedValues, EveryValueLandsAsWrittenOnDuckDb) {
  expect_every_value("duck");
  // The types hold the values: a late value gives its column the type an early one does.
  qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
  for (const std::string table : {"early", "late"}) {
    for (std::size_t k = 0; k < shapes().size(); ++k) {
      if (shapes()[k].duck_type.empty()) continue;
      const auto r = con.query("select data_type from information_schema.columns where table_name = '" + table +
                               "' and column_name = 'c" + std::to_string(k) + "'");
      ASSERT_EQ(r.rows.size(), 1u);
      EXPECT_EQ(r.rows[0][0], shapes()[k].duck_type) << table << " " << shapes()[k].name;
    }
  }
  const auto w = con.query("select id, v from main.windows order by id").objects();
  EXPECT_EQ(w.dump(), R"([{"id":1,"v":"x"},{"id":2,"v":"1.5"}])");
  // The files that cannot be read as written landed nothing.
  std::vector<std::string> cases;
  for (const FileCase& c : file_cases()) cases.push_back("'" + c.name + "'");
  EXPECT_EQ(con.query("select string_agg(table_name, ',' order by table_name) from information_schema.tables "
                      "where table_name not in (" +
                      qel::text::join(cases, ", ") + ")")
                .rows.at(0)
                .at(0),
            "early,late,windows");
}

TEST_F(SeedValues, EveryValueLandsAsWrittenOnSqlite) { expect_every_value("lite"); }

TEST_F(SeedValues, EveryValueLandsAsWrittenOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  expect_every_value("pg");
}

}  // namespace
