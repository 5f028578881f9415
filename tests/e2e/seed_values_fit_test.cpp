// What the target can hold of a seed, on DuckDB, SQLite and PostgreSQL: a seed whose header or
// column types changed since its table landed stops without --full-refresh in one line naming the
// seed and the flag, the table left as it was, and lands as the file is with it; a NUL byte and a
// column name longer than PostgreSQL keeps land as written on DuckDB and SQLite and stop the seed
// on PostgreSQL naming the file, its own line and the column; a landing whose relation another
// program changed before its record is recorded as the warehouse holds it, said in one warning that
// blames no retract, and one whose relation it removed fails its seed, with no record of it left.
// `qel seed` from the built binary, through the local transfer tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "seed_engines.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::has_line;
using qel::testing::write_file;

const std::string LONG_NAME = std::string(64, 'l');                                          // 64 bytes
const std::string TWIN_A = std::string(63, 't') + "a", TWIN_B = std::string(63, 't') + "b";  // equal in 63 bytes

// Rows 1..n of "id,v" with v = "r<id>".
std::string rows_csv(int n) {
  std::string s = "id,v\n";
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + ",r" + std::to_string(i) + "\n";
  return s;
}

class SeedValuesFit : public qel::testing::SeedOnEngines {
 protected:
  SeedValuesFit() : SeedOnEngines("seed_fit_") {}

  void SetUp() override {
    SeedOnEngines::SetUp();
    write_file(shop.dir + "/seeds/hdr.csv", "id,v\n1,a\n2,b\n");
    write_file(shop.dir + "/seeds/typ.csv", "id,n\n1,5\n2,6\n");
    // The NUL stands in data row 30001, on the file's line 30003 (row 1 spans two lines).
    std::string nul = "id,v\n1,\"two\nlines\"\n";
    for (int i = 2; i <= 30000; ++i) nul += std::to_string(i) + ",x\n";
    nul += "30001,a" + std::string(1, '\0') + "b\n30002,x\n";
    write_file(shop.dir + "/seeds/late_nul.csv", nul);
    write_file(shop.dir + "/seeds/long_name.csv", "id," + LONG_NAME + "\n1,x\n");
    write_file(shop.dir + "/seeds/twin_names.csv", "id," + TWIN_A + "," + TWIN_B + "\n1,x,y\n");
  }
  // The first cell of the query's first row as text ("" when none).
  std::string scalar(const std::string& target, const std::string& duck_sql, const std::string& lite_sql,
                     const std::string& pg_sql) {
    if (target == "duck") {
      qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
      const auto r = con.query(duck_sql);
      return r.rows.empty() || r.rows[0][0].is_null() ? "" : qel::value_text(r.rows[0][0]);
    }
    if (target == "lite") return qel::testing::SqliteFile(dir / "wh.sqlite", true).scalar(lite_sql);
    return qel::testing::psql(pg_sql);
  }
  // The table's columns, in order, joined by ",".
  std::string columns(const std::string& target, const std::string& table) {
    return scalar(target,
                  "select string_agg(column_name, ',' order by ordinal_position) from information_schema.columns "
                  "where table_name = '" +
                      table + "'",
                  "select group_concat(name, ',') from pragma_table_info('" + table + "')",
                  "select string_agg(column_name, ',' order by ordinal_position) from information_schema.columns "
                  "where table_schema = '" +
                      pg_schema + "' and table_name = '" + table + "'");
  }
  // One column's values in the order of id, as text joined by ",".
  std::string values(const std::string& target, const std::string& table, const std::string& col) {
    return scalar(target, "select string_agg(cast(" + col + " as varchar), ',' order by id) from " + table,
                  "select group_concat(" + col + ", ',') from (select " + col + " from " + table + " order by id)",
                  "select string_agg(" + col + "::text, ',' order by id) from " + pg_schema + "." + table);
  }
  long long ledger_rows(const std::string& name) {
    long long rows = -1;
    for (const auto& e : ledger(name)) rows = qel::member(e, "rows").get<long long>();
    return rows;
  }
  long long ledger_entries(const std::string& name) { return static_cast<long long>(ledger(name).size()); }

  void expect_every_value(const std::string& target);
  void expect_the_table_as_it_stands(const std::string& target);
  void expect_declared_types_judged_first(const std::string& target);
  // A load of seed `rep` whose relation `change` alters after the load committed, before its record.
  qel::process::Result with_change_after_load(const std::string& target, const std::function<void()>& change);
  void expect_limits_said_first(const std::string& target);
};

qel::process::Result SeedValuesFit::with_change_after_load(const std::string& target,
                                                           const std::function<void()>& change) {
  const std::string gate = dir / "gate";
  std::remove((gate + ".lingering").c_str());
  std::remove(gate.c_str());
  write_file(dir / "script", "@run linger " + gate + "\n");
  std::remove((dir / "script.state").c_str());
  auto opts = seed_options(target, {"--full-refresh", "--select", "rep"});
  opts.env["QEL_SLING_STANDIN_SCRIPT"] = dir / "script";
  auto seed = qel::process::Child::start(opts);
  EXPECT_TRUE(
      qel::testing::wait_until([&] { return qel::paths::exists(gate + ".lingering"); }, std::chrono::seconds(120)));
  change();
  write_file(gate, "");
  return seed->wait();
}

void SeedValuesFit::expect_every_value(const std::string& target) {
  const bool pg = target == "pg";
  auto r = qel_seed(target);
  EXPECT_EQ(r.code, pg ? 1 : 0) << r.out << r.err;
  if (pg) {
    EXPECT_TRUE(has_line(r.out, "seeds/late_nul.csv: line 30003, column 'v': the value holds a NUL byte")) << r.out;
    EXPECT_TRUE(has_line(r.out, "seeds/long_name.csv: line 1, column '" + LONG_NAME + "': the name is 64 bytes"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "seeds/twin_names.csv: line 1, column '" + TWIN_A + "'")) << r.out;
    for (const std::string t : {"late_nul", "long_name", "twin_names"}) EXPECT_EQ(columns(target, t), "") << t;
  } else {
    EXPECT_EQ(scalar(target, "select count(*) from late_nul where v = 'a' || chr(0) || 'b' and id = 30001",
                     "select count(*) from late_nul where hex(v) = '610062' and id = 30001", ""),
              "1");
    EXPECT_EQ(columns(target, "long_name"), "id," + LONG_NAME);
    EXPECT_EQ(columns(target, "twin_names"), "id," + TWIN_A + "," + TWIN_B);
  }

  // A changed header and a changed type, without --full-refresh: each stops in one line, and its
  // table keeps its columns and rows.
  write_file(shop.dir + "/seeds/hdr.csv", "id,w\n1,x\n2,y\n");
  write_file(shop.dir + "/seeds/typ.csv", "id,n\n1,abc\n2,6\n");
  r = qel_seed(target, {"--select", "hdr", "typ"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out, "seed hdr not loaded: its columns no longer match")) << r.out;
  EXPECT_TRUE(has_line(r.out, "seed typ not loaded: column 'n' of its file is now VARCHAR")) << r.out;
  for (const auto& line : qel::text::splitlines(r.out)) {
    if (line.find("not loaded") != std::string::npos) {
      EXPECT_NE(line.find("`qel seed --full-refresh --select "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(columns(target, "hdr"), "id,v");
  EXPECT_EQ(values(target, "hdr", "v"), "a,b");
  EXPECT_EQ(values(target, "typ", "n"), "5,6");
  // With it, each lands as its file is.
  r = qel_seed(target, {"--full-refresh", "--select", "hdr", "typ"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(columns(target, "hdr"), "id,w");
  EXPECT_EQ(values(target, "hdr", "w"), "x,y");
  EXPECT_EQ(values(target, "typ", "n"), "abc,6");

  // Another program leaves 5 of the 200 rows loaded before the landing is recorded: one warning,
  // and the ledger and the store record the 5.
  write_file(shop.dir + "/seeds/rep.csv", rows_csv(200));
  const auto five = [&] {
    if (target == "duck") {
      const std::string other = dir / "other.duckdb";
      {
        qel::duck::Connection con(qel::duck::Database::open(other));
        con.query("create table main.rep as select range + 1 as id, 'r' || (range + 1) as v from range(5)");
      }
      ASSERT_EQ(std::rename(other.c_str(), (dir / "wh.duckdb").c_str()), 0);
    } else if (target == "lite") {
      const std::string other = dir / "other.sqlite";
      qel::testing::SqliteFile(other).exec(
          "create table rep (id integer, v text); insert into rep values (1, 'r1'), "
          "(2, 'r2'), (3, 'r3'), (4, 'r4'), (5, 'r5')");
      ASSERT_EQ(std::rename(other.c_str(), (dir / "wh.sqlite").c_str()), 0);
    } else {
      qel::testing::psql("delete from " + pg_schema + ".rep where id > 5");
    }
  };
  r = with_change_after_load(target, five);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has_line(r.err + r.out, "holds 5 rows after its load, not the 200 loaded")) << r.out << r.err;
  EXPECT_EQ(ledger_rows("rep"), 5);
  const auto recs = store_records("rep");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["rows"], 5);
  EXPECT_EQ(recs[0]["verified_rows"], 5);

  // It removes the relation (another file in place of the warehouse; on PostgreSQL the table dropped).
  const auto gone = [&] {
    if (target == "duck") {
      const std::string other = dir / "empty.duckdb";
      { qel::duck::Connection con(qel::duck::Database::open(other)); }
      ASSERT_EQ(std::rename(other.c_str(), (dir / "wh.duckdb").c_str()), 0);
    } else if (target == "lite") {
      const std::string other = dir / "empty.sqlite";
      qel::testing::SqliteFile(other).exec("create table unrelated (x integer)");
      ASSERT_EQ(std::rename(other.c_str(), (dir / "wh.sqlite").c_str()), 0);
    } else {
      qel::testing::psql("drop table " + pg_schema + ".rep");
    }
  };
  // It removes the whole warehouse (the file; on PostgreSQL the schema): the same.
  const auto removed = [&] {
    if (target == "pg") {
      qel::testing::psql("drop schema " + pg_schema + " cascade");
    } else {
      ASSERT_EQ(std::remove((dir / (target == "duck" ? "wh.duckdb" : "wh.sqlite")).c_str()), 0);
    }
  };
  // Either way the seed fails in one line, and no record of the relation stays (an earlier
  // landing's neither).
  for (const auto& [what, change] :
       std::vector<std::pair<std::string, std::function<void()>>>{{"emptied", gone}, {"removed", removed}}) {
    SCOPED_TRACE(what);
    ASSERT_EQ(qel_seed(target, {"--full-refresh", "--select", "rep"}).code, 0);
    ASSERT_EQ(store_records("rep").size(), 1u);
    r = with_change_after_load(target, change);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "ERROR loading seed file")) << r.out;
    const std::string said = r.err + r.out;
    EXPECT_TRUE(has_line(said, "seed rep: rep was not found on the target after it loaded (another program")) << said;
    EXPECT_EQ(said.find("retract"), std::string::npos) << said;
    EXPECT_EQ(ledger_rows("rep"), -1);
    EXPECT_TRUE(store_records("rep").empty());
  }
  expect_limits_said_first(target);
}

// What an engine cannot take is said before anything lands: on PostgreSQL a seed whose relation
// name is longer than the 63 bytes it keeps (DuckDB and SQLite land it as written), and on every
// engine a file written as UTF-16 or UTF-32 (Excel's "Unicode Text"), small or large, in one line
// naming the file.
void SeedValuesFit::expect_limits_said_first(const std::string& target) {
  const bool pg = target == "pg";
  const std::string long_seed = "seed_" + std::string(59, 'n');  // 64 bytes
  write_file(shop.dir + "/seeds/" + long_seed + ".csv", "id,v\n1,a\n");
  // ASCII text in one of the wide encodings, byte-order mark first.
  const auto wide = [](const std::string& text, int width, bool big_endian) {
    std::string out = width == 2 ? (big_endian ? "\xfe\xff" : "\xff\xfe") : std::string("\xff\xfe\0\0", 4);
    for (const char c : text) {
      std::string unit(static_cast<std::size_t>(width), '\0');
      unit[big_endian ? unit.size() - 1 : 0] = c;
      out += unit;
    }
    return out;
  };
  write_file(shop.dir + "/seeds/wide_le.csv", wide("id,v\n1,a\n", 2, false));
  write_file(shop.dir + "/seeds/wide_big.csv", wide(rows_csv(60000), 2, true));  // past the small seeds' bytes
  write_file(shop.dir + "/seeds/wide_32.csv", wide("id,v\n1,a\n", 4, false));
  const auto landed = [&](const std::string& table) {
    const std::string c = columns(target, table);
    return c == "NULL" ? "" : c;  // SQLite's answer for no column
  };
  const auto r = qel_seed(target, {"--select", long_seed, "wide_le", "wide_big", "wide_32"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  for (const auto& [stem, encoding] : std::vector<std::pair<std::string, std::string>>{
           {"wide_le", "UTF-16"}, {"wide_big", "UTF-16"}, {"wide_32", "UTF-32"}}) {
    EXPECT_TRUE(has_line(r.out, "seeds/" + stem + ".csv: the file is " + encoding + ", not UTF-8")) << r.out;
    EXPECT_EQ(landed(stem), "") << stem;
    EXPECT_EQ(ledger_rows(stem), -1) << stem;
  }
  if (pg) {
    EXPECT_TRUE(has_line(r.out, "seeds/" + long_seed +
                                    ".csv: the relation name is 64 bytes long, and PostgreSQL keeps only the first 63"))
        << r.out;
    EXPECT_EQ(landed(long_seed.substr(0, 63)), "");
    EXPECT_EQ(ledger_rows(long_seed), -1);
    EXPECT_TRUE(store_records(long_seed).empty() && store_records(long_seed.substr(0, 63)).empty());
  } else {
    EXPECT_EQ(landed(long_seed), "id,v");
    EXPECT_EQ(ledger_rows(long_seed), 1);
  }
}

// A refill is judged by the table as the warehouse holds it, whoever made it and whatever the
// store holds: a column that would not hold a value of the file as written stops the seed, naming
// the value's line, and the table keeps its rows.
void SeedValuesFit::expect_the_table_as_it_stands(const std::string& target) {
  const bool pg = target == "pg";
  struct Case {
    std::string seed, table_sql, rows_sql, file, line, column, kept;
  };
  const std::vector<Case> cases = {
      // Made beside qel (no record of it anywhere): integers where the file now has decimals.
      {"nrec", "create table S.nrec (id bigint, v bigint)", "insert into S.nrec values (1, 7), (2, 8)",
       "id,v\n1,10.5\n2,2.75\n", "line 2, column 'v': the value '10.5'", "v", "7,8"},
      // A date where the file now holds a time of day too.
      {"ndate", "create table S.ndate (id bigint, day date)", "insert into S.ndate values (1, '2023-01-02')",
       "id,day\n1,2023-03-20\n2,2023-03-20 10:30:00\n", "line 3, column 'day': the value '2023-03-20 10:30:00", "day",
       "2023-01-02"},
      // Integers where the file now has text, the later line named.
      {"ntext", "create table S.ntext (id bigint, n integer)", "insert into S.ntext values (1, 5)", "id,n\n1,6\n2,x7\n",
       "line 3, column 'n': the value 'x7'", "n", "5"},
      // A long value: it is cut, never what the line says to do.
      {"nlong", "create table S.nlong (id bigint, amount bigint)", "insert into S.nlong values (1, 5)",
       "id,amount\n1,6\n2," + std::string(70, '7') + ".25\n", "line 3, column 'amount': the value '7777", "amount",
       "5"},
  };
  if (pg) qel::testing::psql("create schema " + pg_schema);
  for (const Case& c : cases) {
    exec(target, c.table_sql);
    exec(target, c.rows_sql);
    write_file(shop.dir + "/seeds/" + c.seed + ".csv", c.file);
  }
  auto r = qel_seed(target, {"--select", "nrec", "ndate", "ntext", "nlong"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  for (const auto& line : qel::text::splitlines(r.out)) {
    if (line.find(" not loaded: ") != std::string::npos) {
      EXPECT_TRUE(line.ends_with("lands the file anew")) << line;
    }
  }
  for (const Case& c : cases) {
    EXPECT_TRUE(has_line(r.out, "seed " + c.seed + " not loaded: column '" + c.column + "' of its file is now"))
        << c.seed << "\n"
        << r.out;
    EXPECT_TRUE(has_line(r.out, "(seeds/" + c.seed + ".csv, " + c.line)) << c.seed << "\n" << r.out;
    EXPECT_EQ(values(target, c.seed, c.column), c.kept) << c.seed;
    EXPECT_EQ(ledger_entries(c.seed), 0) << c.seed;
  }

  // A table qel landed itself, with the store held by another program: the table still decides.
  write_file(shop.dir + "/seeds/mine.csv", "id,v\n1,10\n2,20\n");
  r = qel_seed(target, {"--select", "mine"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  write_file(shop.dir + "/seeds/mine.csv", "id,v\n1,10.5\n2,20\n");
  {
    qel::duck::Connection held(qel::duck::Database::open(shop.dir + "/.qel/metadata.duckdb"));
    r = qel_seed(target, {"--select", "mine"});
  }
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out, "(seeds/mine.csv, line 2, column 'v': the value '10.5')")) << r.out;
  EXPECT_EQ(values(target, "mine", "v"), "10,20");
  EXPECT_EQ(ledger_entries("mine"), 1);

  // A header changed only in case is another column on PostgreSQL, and the same elsewhere.
  write_file(shop.dir + "/seeds/mine.csv", "id,V\n1,11\n2,21\n");
  r = qel_seed(target, {"--select", "mine"});
  EXPECT_EQ(r.code, pg ? 1 : 0) << r.out << r.err;
  if (pg) {
    EXPECT_TRUE(has_line(r.out, "seed mine not loaded: its columns no longer match " + pg_schema +
                                    ".mine (seeds/mine.csv, line 1: the file's V not in the table; the table's v "
                                    "not in the file)"))
        << r.out;
    EXPECT_EQ(values(target, "mine", "v"), "10,20");
  } else {
    EXPECT_EQ(values(target, "mine", "v"), "11,21");
  }
}

// A value its declared type refuses stops the seed before anything lands, with or without
// --full-refresh: the table keeps its type and rows, and the ledger its entries. The refusal
// names the file's line and the column on every engine that refuses (SQLite takes any value).
void SeedValuesFit::expect_declared_types_judged_first(const std::string& target) {
  const bool lite = target == "lite";
  shop.project(
      "seeds:\n  shop:\n    dec:\n      +column_types: {amount: 'decimal(5,2)'}\n"
      "    ct_big:\n      +column_types: {v: bigint}\n    ct_int:\n      +column_types: {v: integer}\n"
      "    ct_day:\n      +column_types: {v: date}\n    ct_chr:\n      +column_types: {v: 'varchar(3)'}\n");
  write_file(shop.dir + "/seeds/dec.csv", "id,amount\n1,1.5\n2,2.25\n");
  auto r = qel_seed(target, {"--select", "dec"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string landed = values(target, "dec", "amount");
  write_file(shop.dir + "/seeds/dec.csv", "id,amount\n1,1.5\n2,123456.7\n");
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{"--select", "dec"}, std::vector<std::string>{"--full-refresh", "--select", "dec"}}) {
    r = qel_seed(target, more);
    if (lite) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out,
                         "seeds/dec.csv: line 3, column 'amount': the value '123456.7' does not fit its "
                         "declared type 'decimal(5,2)'"))
        << r.out;
    EXPECT_EQ(values(target, "dec", "amount"), landed);
    EXPECT_EQ(landed, "1.50,2.25");
    EXPECT_EQ(ledger_entries("dec"), 1);
  }

  // Out of range for bigint and integer, a day no calendar has, a text longer than its type:
  // each named by its file's line, nothing of it landed.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"ct_big", "99999999999999999999"}, {"ct_int", "3000000000"}, {"ct_day", "2023-02-30"}, {"ct_chr", "abcd"}};
  std::vector<std::string> select = {"--select"};
  for (const auto& [seed, value] : bad) {
    write_file(shop.dir + "/seeds/" + seed + ".csv", "id,v\n1,\n2," + value + "\n");
    select.push_back(seed);
  }
  r = qel_seed(target, select);
  EXPECT_EQ(r.code, lite ? 0 : 1) << r.out << r.err;
  if (lite) return;
  for (const auto& [seed, value] : bad) {
    // DuckDB keeps any length in a varchar: the long text lands.
    if (seed == "ct_chr" && target == "duck") continue;
    EXPECT_TRUE(has_line(r.out, "seeds/" + seed + ".csv: line 3, column 'v': the value '" + value + "' does not fit"))
        << seed << "\n"
        << r.out;
    EXPECT_EQ(columns(target, seed), "") << seed;
    EXPECT_EQ(ledger_entries(seed), 0) << seed;
  }
}

TEST_F(SeedValuesFit, EveryValueLandsAsWrittenOnDuckDb) { expect_every_value("duck"); }

TEST_F(SeedValuesFit, EveryValueLandsAsWrittenOnSqlite) { expect_every_value("lite"); }

TEST_F(SeedValuesFit, EveryValueLandsAsWrittenOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  expect_every_value("pg");
}

TEST_F(SeedValuesFit, ARefillIsJudgedByTheTableAsItStandsOnDuckDb) { expect_the_table_as_it_stands("duck"); }

TEST_F(SeedValuesFit, ARefillIsJudgedByTheTableAsItStandsOnSqlite) { expect_the_table_as_it_stands("lite"); }

TEST_F(SeedValuesFit, ARefillIsJudgedByTheTableAsItStandsOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  expect_the_table_as_it_stands("pg");
}

TEST_F(SeedValuesFit, ARefusedDeclaredTypeChangesNothingOnDuckDb) { expect_declared_types_judged_first("duck"); }

TEST_F(SeedValuesFit, ARefusedDeclaredTypeChangesNothingOnSqlite) { expect_declared_types_judged_first("lite"); }

TEST_F(SeedValuesFit, ARefusedDeclaredTypeChangesNothingOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  expect_declared_types_judged_first("pg");
}

}  // namespace
