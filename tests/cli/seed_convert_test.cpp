// Seed files to Parquet with DuckDB's own reader (padded numbers rescued, each value checked), and
// the shaping of a Parquet file for the target engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "qel/cli/seed.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/transfer_records.hpp"
#include "support/testing.hpp"

namespace qel::cli::seed {
namespace {

using namespace detail;

using testing::TempDir;
using testing::write_file;

Value types_of(const std::string& parquet) { return federation::haulwright::parquet_column_types(parquet); }

Value rows_of(const std::string& parquet, const std::string& select = "*") {
  auto db = duck::Database::open(":memory:");
  duck::Connection con(db);
  return con.query("select " + select + " from read_parquet(" + duck::quote_literal(parquet) + ")").objects();
}

TEST(SeedConversion, PaddedNumbersAreRescuedCodesStayText) {
  TempDir dir;
  struct Case {
    std::vector<std::string> values;  // CSV fields of column v, written quoted
    std::string type;
  };
  const std::vector<Case> cases = {
      {{" 29.976 ", "1.5", ""}, "DOUBLE"},
      {{" 7 ", "12"}, "BIGINT"},
      {{" 7 ", "12", "7.0"}, "DOUBLE"},
      {{"007", "0.75%"}, "VARCHAR"},
      {{" 7 ", " seven "}, "VARCHAR"},
      // A number is rescued only as a type that holds it as written.
      {{" 7 ", "99999999999999999999"}, "DECIMAL(38,0)"},
      {{" 1.5 ", "0.12345678901234567891"}, "VARCHAR"},
      // Codes, a sign, nan and inf keep their text whatever their padding; blanks alone are null.
      {{"02134", "02139 ", "10001"}, "VARCHAR"},
      {{" 00042", "12345"}, "VARCHAR"},
      {{"+4930123456 ", "4930123457"}, "VARCHAR"},
      {{" 7.5 ", "nan"}, "VARCHAR"},
      {{" 7.5 ", "inf"}, "VARCHAR"},
      {{" 7 ", "  ", "8"}, "BIGINT"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(k));
    std::string csv = "id,v\n";
    int id = 0;
    for (const auto& v : c.values) csv += std::to_string(++id) + ",\"" + v + "\"\n";
    const std::string seed = dir / ("case" + std::to_string(k++) + ".csv");
    write_file(seed, csv);
    // As a run converts it: the look at the bytes beside the copy decides whether to probe.
    const SeedLayout layout = check_seed_layout(seed, "v.csv");
    auto out = seed_as_parquet(seed, dir.path(), layout.delimiter);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(types_of(*out)["v"], c.type);
    EXPECT_EQ(types_of(*out)["id"], "BIGINT");
    if (c.type != "VARCHAR") continue;
    const Value rows = rows_of(*out, "v");
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(rows[i]["v"], c.values[i]);
  }
}

// Declared text keeps the file's bytes (never the sniffer's date or number, nor a rescued padded
// number), through the plain conversion and the one that reads the records beside the copy; the
// header keeps its names as written, a trailing blank and a BOM's absence included; a declared
// name the file lacks is passed over.
TEST(SeedConversion, DeclaredTextAndTheHeadersNamesAsWritten) {
  TempDir dir;
  const std::string seed = dir / "kunden.csv";
  write_file(seed,
             "\xEF\xBB\xBFKundeID;Bestelldatum;Preis;\"Menge \";Rabatt3 \n1;04.11.2020;1.50;\" 5 \";2\n"
             "2;15.12.2021;2.00;\" 6 \";3\n");
  const std::vector<std::string> as_text = {"Bestelldatum", "Preis", "Menge ", "Nowhere"};
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "records read beside the copy" : "plain");
    SeedLayout layout;
    const auto out = beside ? seed_as_parquet_checked(seed, "kunden.csv", dir.path(), ';', nullptr, layout, as_text)
                            : seed_as_parquet(seed, dir.path(), ';', nullptr, false, as_text);
    ASSERT_TRUE(out.has_value());
    auto types = types_of(*out);
    std::vector<std::string> names;
    for (auto it = types.begin(); it != types.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"KundeID", "Bestelldatum", "Preis", "Menge ", "Rabatt3 "}));
    for (const std::string name : {"Bestelldatum", "Preis", "Menge "}) EXPECT_EQ(types[name], "VARCHAR") << name;
    EXPECT_EQ(types["KundeID"], "BIGINT");
    const auto rows = rows_of(*out, "\"Bestelldatum\", \"Preis\", \"Menge \", \"Rabatt3 \"");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["Bestelldatum"], "04.11.2020");
    EXPECT_EQ(rows[0]["Preis"], "1.50");
    EXPECT_EQ(rows[0]["Menge "], " 5 ");
  }
}

// dbt types only ISO dates: a column DuckDB's reader would type as a date or a timestamp from
// text written day-first or month-first keeps the file's text (every way a seed converts), an ISO
// one keeps its type (beside a day-first column too), and every other column keeps DuckDB's typing.
TEST(SeedConversion, DatesThatAreNotIsoKeepTheFilesText) {
  TempDir dir;
  const struct {
    std::string name, csv;
    std::map<std::string, std::string> types;
  } cases[] = {
      {"day_first",
       "id,Datum,Zeit,Menge,Stand\n1,20/03/2023,20/03/2023 00:00:00,5,2023-03-20\n"
       "2,21/2/2025,21/02/2025 10:30:00,6,2024-01-02\n",
       {{"id", "BIGINT"}, {"Datum", "VARCHAR"}, {"Zeit", "VARCHAR"}, {"Menge", "BIGINT"}, {"Stand", "DATE"}}},
      {"month_first", "id,d\n1,03/04/2023\n2,11/02/2023\n3,05/12/2023\n", {{"id", "BIGINT"}, {"d", "VARCHAR"}}},
      {"iso",
       "id,d,ts,tz\n1,2023-03-20,2023-03-20 10:00:00,2023-03-20T10:00:00Z\n2,2024-01-02,2024-01-02 11:00:00.5,"
       "2024-01-02T11:00:00+02:00\n",
       {{"id", "BIGINT"}, {"d", "DATE"}, {"ts", "TIMESTAMP"}, {"tz", "TIMESTAMP WITH TIME ZONE"}}},
      {"iso_date_day_first_time", "d,ts\n2023-03-20,20/03/2023 10:00:00\n", {{"d", "DATE"}, {"ts", "VARCHAR"}}},
      {"dotted", "id;d\n1;20.03.2023\n", {{"id", "BIGINT"}, {"d", "VARCHAR"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seed = dir / (c.name + ".csv");
    write_file(seed, c.csv);
    const SeedLayout checked = check_seed_layout(seed, c.name + ".csv");
    SeedLayout beside, sniffed;
    duck::Connection con(duck::Database::open(":memory:"));
    for (const auto& out :
         {seed_as_parquet(seed, dir.path(), checked.delimiter),
          seed_as_parquet_checked(seed, c.name + ".csv", dir.path(), checked.delimiter, nullptr, beside),
          seed_as_parquet_sniffed(seed, c.name + ".csv", dir.path(), &con, sniffed)}) {
      ASSERT_TRUE(out.has_value());
      const Value types = types_of(*out);
      for (const auto& [column, type] : c.types) EXPECT_EQ(types[column], type) << column;
    }
  }
  const auto out = seed_as_parquet(dir / "day_first.csv", dir.path(), ',');
  ASSERT_TRUE(out.has_value());
  const auto rows = rows_of(*out, "\"Datum\", \"Zeit\"");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["Datum"], "21/2/2025");
  EXPECT_EQ(rows[0]["Zeit"], "20/03/2023 00:00:00");
}

// DuckDB's sniffer types a column from the first 20,480 lines: a value after them that the sampled
// type does not hold as written (a decimal or "007" in an integer column, "1" in a boolean one, a
// day-first date in a date one, an offset in a timestamp one) has the seed typed from every row,
// the first type that holds every value as written; a later value of another plain form of the
// type (padded, "2023-3-20", "10:00") keeps the sampled type. No value is rounded, cut or read
// another way: an integer past BIGINT is a DECIMAL(38,0), a fraction past microseconds or a decimal
// a DOUBLE would round keeps its column the file's text, and a quote first seen late is read as
// dbt reads it (the issue's cases through the conversion that reads the records beside the copy too).
TEST(SeedConversion, AValuePastTheSampleTypesItsColumnFromEveryRow) {
  TempDir dir;
  const struct {
    std::string first, late, type, value;  // value: the late one as text, "" for null
  } cases[] = {
      {"7", "1.5", "DOUBLE", "1.5"},
      {"2023-01-07", "20/03/2023", "VARCHAR", "20/03/2023"},
      {"7", "12.50", "DOUBLE", "12.5"},
      {"7", "1e3", "DOUBLE", "1000.0"},
      {"7", "99999999999999999999", "DECIMAL(38,0)", "99999999999999999999"},
      {"7", "1234567890123456789012345678901234567890", "VARCHAR", "1234567890123456789012345678901234567890"},
      {"7.5", "0.12345678901234567891", "VARCHAR", "0.12345678901234567891"},
      {"7", "007", "VARCHAR", "007"},
      {"7", "+5", "VARCHAR", "+5"},
      {"7", "abc", "VARCHAR", "abc"},
      {"7", "-42", "BIGINT", "-42"},
      {"7", " 42 ", "BIGINT", "42"},
      {"7", "", "BIGINT", ""},
      {"7", "1,5", "VARCHAR", "1,5"},
      {"7.5", "+5", "VARCHAR", "+5"},
      {"7.5", " -1e3", "DOUBLE", "-1000.0"},
      {"true", "1", "VARCHAR", "1"},
      {"true", "FALSE", "BOOLEAN", "false"},
      {"2023-01-07", "2023-02-30", "VARCHAR", "2023-02-30"},
      {"2023-01-07", "2023-3-20", "DATE", "2023-03-20"},
      {"2023-01-07", "2023-03-20 10:00:00", "TIMESTAMP", "2023-03-20 10:00:00"},
      {"10:07:00", "2023-03-20 10:00:00", "VARCHAR", "2023-03-20 10:00:00"},
      {"10:07:00", "10:00", "TIME", "10:00:00"},
      {"2023-01-07 10:00:00", "10:00", "VARCHAR", "10:00"},
      {"2023-01-07 10:00:00", "2023-03-20", "TIMESTAMP", "2023-03-20 00:00:00"},
      {"2023-01-07 10:00:00", "2023-03-20 10:00:00+02", "TIMESTAMP WITH TIME ZONE", "2023-03-20 08:00:00+00"},
      {"2023-01-07 10:00:00", "2023-03-20 10:00:00.1234567", "VARCHAR", "2023-03-20 10:00:00.1234567"},
      {"2023-01-07 10:00:00+02", "2023-03-20 10:00:00 +02:00", "VARCHAR", "2023-03-20 10:00:00 +02:00"},
      {"2023-01-07 10:00:00+02", "2023-03-20T08:00:00Z", "TIMESTAMP WITH TIME ZONE", "2023-03-20 08:00:00+00"},
      {"", "5", "BIGINT", "5"},
      {"", "x", "VARCHAR", "x"},
      {"Smith", "Smith, John", "VARCHAR", "Smith, John"},
      {"Smith", "He said \"\"hi\"\"", "VARCHAR", "He said \"hi\""},
  };
  constexpr int LATE_ROW = 20600;
  duck::Connection con(duck::Database::open(":memory:"));
  con.query("SET TimeZone = 'UTC'");
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.first + "] then [" + c.late + "]");
    std::string csv = "id,\"v \"\n";
    for (int i = 0; i < LATE_ROW; ++i) csv += std::to_string(i) + "," + c.first + "\n";
    csv += std::to_string(LATE_ROW) + ",\"" + c.late + "\"\n" + std::to_string(LATE_ROW + 1) + "," + c.first + "\n";
    const std::string seed = dir / ("late" + std::to_string(k++) + ".csv");
    write_file(seed, csv);
    std::vector<std::optional<std::string>> outs = {seed_as_parquet(seed, dir.path(), ',')};
    SeedLayout beside;
    if (k <= 2) outs.push_back(seed_as_parquet_checked(seed, "late.csv", dir.path(), ',', &con, beside));
    for (const auto& out : outs) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(types_of(*out)["v "], c.type);
      const std::string copied = "read_parquet(" + duck::quote_literal(*out) + ")";
      const Value late = con.query("select \"v \"::varchar from " + copied + " where id = " + std::to_string(LATE_ROW))
                             .rows.at(0)
                             .at(0);
      EXPECT_EQ(late.is_null() ? "" : late.get<std::string>(), c.value);
      // Every row is there, in the file's order.
      EXPECT_EQ(con.query("select count(*) filter (where id = file_row_number) as n from read_parquet(" +
                          duck::quote_literal(*out) + ", file_row_number = true)")
                    .rows.at(0)
                    .at(0),
                LATE_ROW + 2);
    }
  }
}

// A file that DuckDB's reader cannot read as written stops the conversion with one line naming the
// file, the line and the reason, never a copy read some other way; so does a file the records'
// read finds a fault in first, with that fault.
TEST(SeedConversion, AFileThatDoesNotReadStopsWithItsLine) {
  TempDir dir;
  write_file(dir / "bad.csv", "id,v\n1,x\n2,\xff\xfe\n3,y\n");
  try {
    seed_as_parquet(dir / "bad.csv", dir.path(), ',', nullptr, false, {}, "seeds/bad.csv");
    ADD_FAILURE() << "converted";
  } catch (const SeedFileError& e) {
    EXPECT_TRUE(text::starts_with(e.what(), "seeds/bad.csv: line 3: Invalid unicode")) << e.what();
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
  }
  std::string big = "id,v\n";
  for (int i = 0; big.size() < (2u << 20); ++i) big += std::to_string(i) + ",x\n";
  write_file(dir / "big_bad.csv", big + "7,\xff\n");
  write_file(dir / "big_ragged.csv", big + "7,\xff,z\n");
  duck::Connection con(duck::Database::open(":memory:"));
  SeedLayout layout;
  EXPECT_THROW(seed_as_parquet_checked(dir / "big_bad.csv", "big_bad.csv", dir.path(), ',', &con, layout),
               SeedFileError);
  EXPECT_EQ(layout.error, "");
  EXPECT_FALSE(seed_as_parquet_checked(dir / "big_ragged.csv", "big_ragged.csv", dir.path(), ',', &con, layout));
  EXPECT_NE(layout.error.find("has 3 values but the header names 2 columns"), std::string::npos) << layout.error;
}

// The look at a seed's bytes answers "no value begins or ends with a space" only when none does;
// a space inside a value, or a tab (trim() keeps it), leaves the probe out. Its blocks of a MiB
// hide no edge between them.
TEST(SeedConversion, EdgeSpacesAreFoundInTheBytes) {
  TempDir dir;
  const std::size_t block = 1 << 20;
  std::string big_plain = "id,v\n";
  while (big_plain.size() < 3 * block) big_plain += "12345,a b\n";
  const struct {
    std::string name, text;
    char delimiter;
    bool edge_spaces;
  } cases[] = {
      {"plain.csv", "id,v\n1,7\n2,a b\n", ',', false},
      {"tab_edges.csv", "id,v\n1,\t7\t\n", ',', false},
      {"crlf.csv", "id,v\r\n1,7\r\n", ',', false},
      {"empty.csv", "", ',', false},
      {"leading.csv", "id,v\n1, 7\n", ',', true},
      {"trailing.csv", "id,v\n1,7 \n", ',', true},
      {"trailing_crlf.csv", "id,v\r\n1,7 \r\n", ',', true},
      {"quoted.csv", "id,v\n1,\" 7\"\n", ',', true},
      {"first_byte.csv", " id,v\n1,7\n", ',', true},
      {"last_byte.csv", "id,v\n1,7 ", ',', true},
      {"semicolon.csv", "id;v\n7 ;1\n8;2\n", ';', true},
      {"comma_in_semicolon.csv", "id;v\n7 ,1;2\n", ';', false},
      {"nbsp.csv",
       "id,v\n1,\xc2\xa0"
       "7\n",
       ',', true},
      {"big_plain.csv", big_plain, ',', false},
      // A space that ends one block, its line break the first byte of the next; a space that
      // begins a block after a delimiter that ends the one before.
      {"space_ends_block.csv", "id,v\n1," + std::string(block - 8, 'x') + " \n", ',', true},
      {"space_begins_block.csv", "id,v\n1," + std::string(block - 8, 'x') + ", y\n", ',', true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.text);
    EXPECT_EQ(may_have_edge_spaces(dir / c.name, c.delimiter), c.edge_spaces);
  }
  EXPECT_TRUE(may_have_edge_spaces(dir / "missing.csv", ','));
}

TEST(SeedConversion, NullsNamesPlainCopiesAndRefusals) {
  TempDir dir;
  write_file(dir / "o'brien.csv", "id,\"a\"\"b\",v\n1,x,\" 29.976 \"\n2,y,\n");
  auto out = seed_as_parquet(dir / "o'brien.csv", dir.path());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(text::starts_with(paths::basename(*out), "qel_seed_o'brien_"));
  Value t = types_of(*out);
  EXPECT_EQ(t.dump(), R"j({"id":"BIGINT","a\"b":"VARCHAR","v":"DOUBLE"})j");
  Value rows = rows_of(*out);
  EXPECT_EQ(rows[0]["v"], 29.976);
  EXPECT_TRUE(rows[1]["v"].is_null());

  // Without a padded VARCHAR column every column is copied as the sniffer typed it.
  write_file(dir / "plain.csv", "id,code\n1,007\n2,0.75%\n");
  {
    auto db = duck::Database::open(":memory:");
    duck::Connection con(db);
    EXPECT_EQ(sniffer_faithful_select(con, "read_csv(" + duck::quote_literal(dir / "plain.csv") + ")"), "*");
    EXPECT_EQ(sniffer_faithful_select(con, "read_csv('/no/such/file.csv')"), "*");
    const std::string select =
        sniffer_faithful_select(con, "read_csv(" + duck::quote_literal(dir / "o'brien.csv") + ")");
    EXPECT_TRUE(text::starts_with(select, R"j("id", "a""b", CASE )j")) << select;
    EXPECT_TRUE(text::ends_with(select, R"j( AS "v")j")) << select;
  }

  // A Parquet seed is its own answer: nothing written.
  write_file(dir / "p/seed.parquet", "");
  TempDir empty;
  EXPECT_EQ(seed_as_parquet(dir / "p/seed.parquet", empty.path()), dir / "p/seed.parquet");
  bool wrote = false;
  paths::walk(empty.path(), [&](paths::WalkStep& s) { wrote = wrote || !s.files.empty(); });
  EXPECT_FALSE(wrote);
  // No format: no value. A file the reader refuses stops its conversion, naming it.
  EXPECT_EQ(seed_as_parquet(dir / "notes.md", dir.path()), std::nullopt);
  write_file(dir / "broken.json", "{ not json at all");
  try {
    seed_as_parquet(dir / "broken.json", dir.path());
    ADD_FAILURE() << "converted";
  } catch (const SeedFileError& e) {
    EXPECT_TRUE(text::starts_with(e.what(), dir / "broken.json: ")) << e.what();
  }
}

TEST(SeedConversion, TwoSeedsWithOneStemAtOnceWriteTheirOwnFiles) {
  TempDir dir;
  write_file(dir / "a/x.csv", "v\n1\n");
  write_file(dir / "b/x.csv", "v\n2\n3\n");
  std::optional<std::string> one, two;
  std::thread t1([&] { one = seed_as_parquet(dir / "a/x.csv", dir.path()); });
  std::thread t2([&] { two = seed_as_parquet(dir / "b/x.csv", dir.path()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(rows_of(*one).size(), 1u);
  EXPECT_EQ(rows_of(*two).size(), 2u);
}

TEST(SeedShaping, OrderNamesLogAndFailures) {
  TempDir dir;
  const std::string src = dir / "in.parquet.parquet";
  {
    auto db = duck::Database::open(":memory:");
    duck::Connection con(db);
    con.query("COPY (SELECT 1 AS a, DATE '2024-01-02' AS b, 'x' AS \"c\"\"q\") TO " + duck::quote_literal(src) +
              " (FORMAT PARQUET)");
  }
  const Value types = types_of(src);
  ASSERT_EQ(types.dump(), R"j({"a":"INTEGER","b":"DATE","c\"q":"VARCHAR"})j");
  TempDir out_dir;
  log::Capture cap;
  // The rule of the engine: sqlite keeps dates as ISO text.
  auto out = shape_seed_parquet(src, "sqlite", types, out_dir.path());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(paths::basename(*out), "in_sqlite.parquet_sqlite.parquet");
  EXPECT_EQ(types_of(*out).dump(), R"j({"a":"INTEGER","b":"VARCHAR","c\"q":"VARCHAR"})j");
  EXPECT_EQ(rows_of(*out)[0]["b"], "2024-01-02");
  // Every entry of the shaping is counted, also one for a column the file does not have.
  Value shape = Value::parse(R"j({"b": "CAST(\"b\" AS VARCHAR)", "zz": "1"})j");
  out = shape_with(src, "x", types, shape, out_dir.path());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(cap.texts("qel.cli.seed").back(),
            R"j(seed parquet: 2 column(s) shaped for x: b -> CAST("b" AS VARCHAR), zz -> 1)j");
  // An expression DuckDB refuses: the warning and no value.
  out = shape_with(src, "y", types, Value::parse(R"j({"b": "no_such_function(\"b\")"})j"), out_dir.path());
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(text::starts_with(cap.texts("qel.cli.seed").back(), "seed parquet: shaping for y skipped ("));
  EXPECT_TRUE(text::ends_with(cap.texts("qel.cli.seed").back(), "); the landed world will name the crossing"));
  // Nothing to shape: no value, no file, no line, and no database (a missing folder is not touched).
  const auto lines = cap.texts("qel.cli.seed").size();
  EXPECT_FALSE(shape_seed_parquet(src, "duckdb", types, "/no/such/folder").has_value());
  EXPECT_EQ(cap.texts("qel.cli.seed").size(), lines);
}

TEST(SeedConversion, EachRunHasItsOwnPrivateFolderRemovedAtTheEnd) {
  TempDir project;
  std::string first, second;
  {
    RunTmpDir a(project.path());
    RunTmpDir b(project.path());
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(text::starts_with(first, paths::realpath(project.path()) + "/.qel/tmp/") ||
                text::starts_with(first, project.path() + "/.qel/tmp/"));
    write_file(project / "s.csv", "v\n 1 \n");
    auto out = seed_as_parquet(project / "s.csv", first);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(paths::dirname(*out), first);
  }
  EXPECT_FALSE(paths::exists(first));
  EXPECT_FALSE(paths::exists(second));
}

// The layout check reads a file in blocks of 1 MiB: a line break of two bytes, a quoted value that
// spans lines, a doubled quote and a quote that opens a value each keep their meaning when the
// block ends inside them or just before (the line named in the error proves what was counted
// before it).
TEST(SeedLayout, ConstructsAcrossTheReadBlockKeepTheirMeaning) {
  TempDir dir;
  constexpr std::size_t BLOCK = 1 << 20;
  struct Case {
    std::string name;
    std::string at_boundary;  // a row whose `split` byte is the first of the second block
    std::size_t split;
    long long lines;  // physical lines of that row
  };
  const std::vector<Case> cases = {
      {"crlf", "7,x\r\n", 4, 1},
      {"quoted", "7,\"a\nb\nc\"\r\n", 6, 3},
      {"doubled", "7,\"say \"\"hi\"\"\"\r\n", 8, 1},
      {"opening", "7,\"a\nb\"\r\n", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string csv = "id,name\r\n";
    long long line = 1;
    // Rows of a fixed width up to just before the boundary, then one padded to put the split there.
    const std::string filler = "1,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    while (csv.size() + filler.size() + c.split + 64 < BLOCK) {
      csv += filler;
      ++line;
    }
    csv += "1," + std::string(BLOCK - c.split - csv.size() - 4, 'p') + "\r\n";
    ++line;
    ASSERT_EQ(csv.size() + c.split, BLOCK);
    csv += c.at_boundary;
    line += c.lines;
    csv += "8,y,extra\r\n";
    ++line;
    write_file(dir / (c.name + ".csv"), csv);
    const SeedLayout layout = check_seed_layout(dir / (c.name + ".csv"), c.name + ".csv");
    EXPECT_EQ(layout.error, c.name + ".csv: line " + std::to_string(line) +
                                " has 3 values but the header names 2 columns; every row needs one value per column");
  }
}

// A record longer than MAX_SEED_RECORD_BYTES is refused before any reader holds it whole: one
// endless line, or a quoted value whose every line is short. A line too long is named whatever
// fault comes before it. One of exactly the bound fits, and a file over the bound made of short
// rows is read whole.
TEST(SeedLayout, ARecordLongerThanTheBoundIsRefused) {
  TempDir dir;
  const std::string tail = " is longer than 16 MiB; every row of a seed must fit in 16 MiB";
  const std::string endless = std::string(MAX_SEED_RECORD_BYTES + (1 << 20), 'x');
  const std::string at_bound = "id\r\n" + std::string(MAX_SEED_RECORD_BYTES, '7') + "\r\n8\r\n";
  std::string quoted = "id,note\n1,\"";
  const std::string short_line = std::string(1000, 'q') + "\n";
  while (quoted.size() < MAX_SEED_RECORD_BYTES + (1 << 20)) quoted += short_line;
  quoted += "\"\n2,b\n";
  std::string many = "id,name\n";
  const std::string row = "1," + std::string(998, 'n') + "\n";
  long long rows = 0;
  for (; many.size() < MAX_SEED_RECORD_BYTES + (1 << 20); ++rows) many += row;
  const struct {
    std::string name, text, error;
    long long rows;
  } cases[] = {
      {"endless", endless, "endless.csv: line 1" + tail, 0},
      {"late", "id\n1\n" + endless + "\n", "late.csv: line 3" + tail, 0},
      {"quoted", quoted, "quoted.csv: the row that starts on line 2" + tail, 0},
      {"at_bound", at_bound, "", 2},
      {"many", many, "", rows},
  };
  for (const auto& c : cases) {
    write_file(dir / (c.name + ".csv"), c.text);
    const SeedLayout layout = check_seed_layout(dir / (c.name + ".csv"), c.name + ".csv");
    EXPECT_EQ(layout.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(layout.rows, c.rows) << c.name;
    }
    ::unlink((dir / (c.name + ".csv")).c_str());
  }
  // The records' read alone (a large seed's, once the sniff passed) names the line too.
  write_file(dir / "after_fault.csv", "id,n\n1,a,b\n" + endless + "\n");
  EXPECT_EQ(read_seed_layout(dir / "after_fault.csv", "after_fault.csv", ',').error, "after_fault.csv: line 3" + tail);
}

// The delimiter is DuckDB's sniffer's, whether or not a line of the sample passes DuckDB's own
// line limit (2 MiB), and the seed then reads as that many columns. A seed over 1 MiB is read
// while the sniff runs, with the delimiter its name gives: the sniff's own is what counts.
TEST(SeedLayout, TheDelimiterIsSniffedPastALongLine) {
  TempDir dir;
  std::string big_semicolon = "a;b\n", big_comma = "a,b\n";
  long long big_rows = 0;
  for (; big_semicolon.size() < (3 << 20); ++big_rows) {
    big_semicolon += std::to_string(big_rows) + ";x,y\n";
    big_comma += std::to_string(big_rows) + ",xy\n";
  }
  const struct {
    std::string name, text;
    char delimiter;
    long long rows;
    std::string error;
  } cases[] = {
      {"long.csv", "a;b\n1;" + std::string(3 << 20, 'x') + "\n2;y\n", ';', 2, ""},
      {"short.csv", "a|b|c\n1|x|y\n2|z|w\n", '|', 2, ""},
      {"plain.csv", "a,b\n1,x\n", ',', 1, ""},
      {"big_semicolon.csv", big_semicolon, ';', big_rows, ""},
      {"big_comma.csv", big_comma, ',', big_rows, ""},
      {"big_ragged.csv", big_comma + "1,2,3\n", ',', 0,
       "big_ragged.csv: line " + std::to_string(big_rows + 2) +
           " has 3 values but the header names 2 columns; every row needs one value per column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.text);
    const SeedLayout layout = check_seed_layout(dir / c.name, c.name);
    EXPECT_EQ(layout.error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_EQ(layout.delimiter, c.delimiter);
    const auto out = seed_as_parquet(dir / c.name, dir.path(), layout.delimiter, nullptr, layout.long_records);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(types_of(*out).size(), c.name == "short.csv" ? 3u : 2u);
    ::unlink((dir / c.name).c_str());
  }
}

// A record over LONG_SEED_RECORD_BYTES (line break included, a quoted value's lines together) is
// what makes a seed's readers take the seeds' line limits; every other seed is read with DuckDB's
// own. A record past DuckDB's own limit converts only with the seeds' limits.
TEST(SeedLayout, LongRecordsAloneTakeTheSeedsLineLimits) {
  TempDir dir;
  const std::string head = "id,note\n1,a\n";
  // A row of `bytes` bytes, its line break included.
  const auto row = [](std::uint64_t bytes) { return "2," + std::string(bytes - 3, 'w') + "\n"; };
  std::string quoted = "2,\"";
  while (quoted.size() < LONG_SEED_RECORD_BYTES + 1000) quoted += std::string(99, 'q') + "\n";
  quoted += "\"\n";
  const struct {
    std::string name, text;
    bool long_records;
  } cases[] = {
      {"plain", head + "2,x\n3,b\n", false},
      {"at_bound", head + row(LONG_SEED_RECORD_BYTES) + "3,b\n", false},
      {"over_bound", head + row(LONG_SEED_RECORD_BYTES + 1) + "3,b\n", true},
      {"last_unended", head + "3,b\n" + row(LONG_SEED_RECORD_BYTES + 2).substr(0, LONG_SEED_RECORD_BYTES + 1), true},
      {"quoted", head + quoted + "3,b\n", true},
      {"past_duckdb", head + row(2500000) + "3,b\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seed = dir / (c.name + ".csv");
    write_file(seed, c.text);
    const SeedLayout layout = check_seed_layout(seed, c.name + ".csv");
    ASSERT_EQ(layout.error, "");
    EXPECT_EQ(layout.long_records, c.long_records);
    EXPECT_EQ(
        seed_relation(seed, "csv", layout.delimiter, layout.long_records).find("max_line_size") != std::string::npos,
        c.long_records);
    const auto out = seed_as_parquet(seed, dir.path(), layout.delimiter, nullptr, layout.long_records);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(rows_of(*out).size(), 3u);
  }
  EXPECT_THROW(seed_as_parquet(dir / "past_duckdb.csv", dir.path(), ',', nullptr, false), SeedFileError);
}

// A seed over DuckDB's own read buffer reads through smaller blocks, whose edges fall inside
// quoted values that span lines and hold the delimiter, and inside records of almost a million
// bytes: it converts to the rows, in their order, that DuckDB's reader with its own buffer finds.
TEST(SeedConversion, ALargeSeedReadsAsDuckDBReadsItWithItsOwnBuffer) {
  TempDir dir;
  const std::string seed = dir / "large.csv";
  {
    std::string csv = "id,note,n\n";
    const std::string wide(LONG_SEED_RECORD_BYTES - 100, 'w');
    for (long i = 0; csv.size() <= LARGE_SEED_BYTES; ++i) {
      if (i % 5000 == 0) {
        csv += std::to_string(i) + "," + wide + "," + std::to_string(i % 7) + "\n";
      } else {
        csv += std::to_string(i) + ",\"note " + std::to_string(i) + ", with\nits second line\"," +
               std::to_string(i % 7) + "\n";
      }
    }
    write_file(seed, csv);
  }
  const auto out = seed_as_parquet(seed, dir.path(), ',', nullptr, false);
  ASSERT_TRUE(out.has_value());
  auto db = duck::Database::open(":memory:");
  duck::Connection con(db);
  const auto digest = [&](const std::string& from) {
    return con.query("select count(*), sum(hash(id, note, n)) from " + from).objects().dump();
  };
  EXPECT_EQ(digest("read_parquet(" + duck::quote_literal(*out) + ")"),
            digest("read_csv(" + duck::quote_literal(seed) + ", delim = ',', header = true)"));
  // Each row's id is its place in the file.
  EXPECT_EQ(con.query("select count(*) filter (where id <> file_row_number) as moved from read_parquet(" +
                      duck::quote_literal(*out) + ", file_row_number = true)")
                .objects()
                .dump(),
            R"([{"moved":0}])");
}

// A large seed is copied knowing its delimiter alone while its records are read: a fault found by
// that read refuses the seed (its copy stopped, the connection fit for what follows), a long
// record has it copied again with the seeds' limits, and a clean one converts as it always did.
TEST(SeedConversion, RecordsAreReadBesideTheCopy) {
  TempDir dir;
  std::string rows = "id;v\n";
  long long n = 0;
  for (; rows.size() < (3u << 20); ++n) rows += std::to_string(n) + "; " + std::to_string(n % 7) + " \n";
  const std::string tail = "; every row needs one value per column";
  const struct {
    std::string name, text, error;
    long long rows;
    bool long_records;
  } cases[] = {
      {"clean", rows, "", n, false},
      {"ragged", rows + "1;2;3\n" + rows.substr(5),
       "ragged.csv: line " + std::to_string(n + 2) + " has 3 values but the header names 2 columns" + tail, 0, false},
      {"wide", rows + std::to_string(n) + ";" + std::string(3u << 20, ' ') + "5\n", "", n + 1, true},
      {"endless", rows + std::string(17u << 20, 'e') + "\n",
       "endless.csv: line " + std::to_string(n + 2) + " is longer than 16 MiB; every row of a seed must fit in 16 MiB",
       0, false},
  };
  auto db = duck::Database::open(":memory:");
  duck::Connection con(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seed = dir / (c.name + ".csv");
    write_file(seed, c.text);
    const SeedLayout sniffed = sniff_seed_layout(seed, c.name + ".csv");
    ASSERT_EQ(sniffed.error, "");
    ASSERT_EQ(sniffed.delimiter, ';');
    // Known first, or sniffed beside the copy (whose "," guess the ";" stops): the same answer.
    for (const bool sniffing : {false, true}) {
      SCOPED_TRACE(sniffing ? "sniffed beside the copy" : "delimiter known");
      SeedLayout layout;
      const auto out = sniffing ? seed_as_parquet_sniffed(seed, c.name + ".csv", dir.path(), &con, layout)
                                : seed_as_parquet_checked(seed, c.name + ".csv", dir.path(), ';', &con, layout);
      EXPECT_EQ(layout.error, c.error);
      EXPECT_EQ(con.query("select 42").rows[0][0], 42);
      if (!c.error.empty()) {
        EXPECT_FALSE(out.has_value());
        continue;
      }
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(layout.delimiter, ';');
      EXPECT_EQ(layout.rows, c.rows);
      EXPECT_EQ(layout.long_records, c.long_records);
      EXPECT_EQ(rows_of(*out, "count(*) as n")[0]["n"], c.rows);
      EXPECT_EQ(types_of(*out)["v"], "BIGINT");
    }
    ::unlink(seed.c_str());
  }
}

// A seed copied before its delimiter is sniffed: the format's own delimiter when the sniff agrees
// (its records still read, a ragged one refused), the sniffed one when it does not, and a file
// whose sample the sniffer refuses is refused with the sniff's words.
TEST(SeedConversion, TheDelimiterIsSniffedBesideTheCopy) {
  TempDir dir;
  const auto rows_with = [](char d) {
    std::string rows = std::string("id") + d + "v\n";
    for (long long n = 0; rows.size() < (2u << 20); ++n) rows += std::to_string(n) + d + std::to_string(n % 7) + "\n";
    return rows;
  };
  const struct {
    std::string file, text, error;
    char delimiter;
  } cases[] = {
      {"comma.csv", rows_with(','), "", ','},
      {"tab.tsv", rows_with('\t'), "", '\t'},
      {"pipe.csv", rows_with('|'), "", '|'},
      {"tab_in.csv", rows_with('\t'), "", '\t'},
      {"ragged.csv", "id,v\n1,2,3\n" + rows_with(',').substr(5),
       "ragged.csv: line 2 has 3 values but the header names 2 columns; every row needs one value per column", ','},
      {"endless.csv", "id,v\n" + std::string(17u << 20, 'e') + "\n",
       "endless.csv: line 2 is longer than 16 MiB; every row of a seed must fit in 16 MiB", ','},
  };
  auto db = duck::Database::open(":memory:");
  duck::Connection con(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string seed = dir / c.file;
    write_file(seed, c.text);
    SeedLayout layout;
    const auto out = seed_as_parquet_sniffed(seed, c.file, dir.path(), &con, layout);
    EXPECT_EQ(layout.error, c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(layout.delimiter, c.delimiter);
      EXPECT_EQ(types_of(*out)["v"], "BIGINT");
      EXPECT_EQ(rows_of(*out, "count(*) as n")[0]["n"], layout.rows);
    } else {
      EXPECT_FALSE(out.has_value());
    }
    EXPECT_EQ(con.query("select 42").rows[0][0], 42);
    ::unlink(seed.c_str());
  }
}

// A file whose rows end both in "\r\n" and in "\n" (a row appended to a Windows export) reads as
// dbt reads it, every way a seed converts, whatever its delimiter and however large; a quoted
// value closed before its value ends is refused there too, naming its line.
TEST(SeedConversion, RowsEndingBothWaysReadAsDbtReadsThem) {
  TempDir dir;
  std::string many = "id;v\r\n";
  long long n = 0;
  for (; many.size() < (3u << 20); ++n) many += std::to_string(n) + ";x" + std::to_string(n % 7) + "\r\n";
  const struct {
    std::string name, text, error;
    long long rows;
  } cases[] = {
      {"appended", "id;v\r\n1;x\r\n2;\"two\r\nlines\"\r\n3;y\n", "", 3},
      {"large", many + std::to_string(n) + ";y\n", "", n + 1},
      {"closed_early", "id;v\r\n1;x\r\n2;\"ab\"c\n",
       "closed_early.csv: line 3 closes a quoted value before the value ends", 0},
  };
  auto db = duck::Database::open(":memory:");
  duck::Connection con(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seed = dir / (c.name + ".csv"), shown = c.name + ".csv";
    write_file(seed, c.text);
    const SeedLayout checked = check_seed_layout(seed, shown);
    EXPECT_EQ(checked.error, c.error);
    SeedLayout sniffed;
    const auto beside = seed_as_parquet_sniffed(seed, shown, dir.path(), &con, sniffed);
    EXPECT_EQ(sniffed.error, c.error);
    if (!c.error.empty()) {
      EXPECT_FALSE(beside.has_value());
      continue;
    }
    EXPECT_EQ(checked.delimiter, ';');
    EXPECT_TRUE(checked.mixed_line_ends);
    const auto plain = seed_as_parquet(seed, dir.path(), checked.delimiter, &con, checked.long_records, {}, shown,
                                       checked.mixed_line_ends);
    for (const auto& out : {plain, beside}) {
      ASSERT_TRUE(out.has_value());
      const Value counted = rows_of(*out, "count(*) as n, count(*) filter (where v like ('%' || chr(13))) as cr");
      EXPECT_EQ(counted[0]["n"], c.rows);
      EXPECT_EQ(counted[0]["cr"], 0);
    }
    if (c.name == "appended") {
      EXPECT_EQ(rows_of(*plain, "v")[1]["v"], "two\r\nlines");
    }
  }
}

}  // namespace
}  // namespace qel::cli::seed
