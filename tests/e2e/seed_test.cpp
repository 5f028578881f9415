// `qel seed` from the built binary, through the local transfer tool, into DuckDB and SQLite files,
// PostgreSQL (when scripts/with-postgres provides one) and a filesystem output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::TempDir;
using qel::testing::write_file;

// The throwaway PostgreSQL as an output's block lines, in schema `schema`.
std::string pg_output(const std::string& schema) {
  Value pg = qel::testing::postgres_output();
  pg["schema"] = schema;
  return qel::testing::yaml_lines(pg, 6);
}

class SeedE2E : public ::testing::Test {
 protected:
  // The shop project; the warehouses and the transfer tool's home lie beside it in `dir`.
  qel::testing::ShopProject shop;
  TempDir& dir = shop.tmp;
  std::string pg_schema = "seed_e2e_" + std::to_string(::getpid());

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"duck", "{type: duckdb, path: " + (dir / "wh.duckdb") + ", schema: main, threads: 4}"},
        {"lite", "{type: sqlite, database: " + (dir / "wh.sqlite") + ", threads: 1}"},
        {"files", "{type: filesystem, path: " + (dir / "out") + ", threads: 1}"}};
    if (qel::testing::have_postgres()) outputs.emplace_back("pg", pg_output(pg_schema));
    shop.project()
        .profile(outputs, "duck")
        .seed("orders", "id,amount,day\n1,2.50,2024-01-02\n2,3.25,2024-01-03\n3,1.00,2024-01-04\n")
        .seed("ref/countries", "code,name\nFR,France\nDE,Germany\n")
        .sling_home();
  }

  qel::process::Result qel_seed(std::vector<std::string> args,
                                std::map<std::string, std::optional<std::string>> env = {}) {
    qel::process::Options opts;
    opts.argv = {
        qel::testing::binary_dir() + "/bin/qel", "seed", "--project-dir", shop.dir, "--profiles-dir", shop.dir};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
                {"SLING_HOME_DIR", dir / "sling-home"},
                {"HOME", dir / "home"},
                {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
                {"DBT_PROFILES_DIR", std::nullopt}};
    for (auto& [k, v] : env) opts.env[k] = v;
    return qel::process::run(opts);
  }
};

// Console lines with stamps and times replaced, so they compare exactly.
std::string normalized(const std::string& out) {
  static const qel::Regex stamp(R"((?m)^\d\d:\d\d:\d\d  )");
  static const qel::Regex secs(R"(\d+\.\d\ds)");
  static const qel::Regex timing(R"(in 0 hours \d+ minutes and \d+\.\d\d seconds)");
  static const qel::Regex dots(R"( \.+ \[)");
  std::string s = stamp.sub("HH:MM:SS  ", out);
  s = dots.sub(" ... [", s);
  s = timing.sub("in 0 hours M minutes and S seconds", s);
  return secs.sub("T", s);
}

// A status line as normalized() shows it; the real lines are checked for their width apart.
std::string status(const std::string& prefix, const std::string& text, const std::string& suffix) {
  return "HH:MM:SS  " + prefix + " " + text + " ... [" + suffix + "]";
}

// Every status line of a run is 112 code points wide.
void expect_status_widths(const std::string& raw) {
  for (const auto& l : qel::text::splitlines(raw))
    if (qel::text::ends_with(l, "]")) {
      EXPECT_EQ(qel::text::length(l), 112u) << l;
    }
}

TEST_F(SeedE2E, DuckDbFileSerialisedWithExactLinesLedgerAndLanded) {
  auto r = qel_seed({});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  expect_status_widths(r.out);
  const std::string out = normalized(r.out);
  // Two seeds load one after the other on a file database; start lines keep their numbers. The
  // profile's threads (4) serve dbt's runs: no line says they collide.
  const std::vector<std::string> want_head = {"HH:MM:SS  Concurrency: 1 threads (target='duck')", ""};
  auto lines = qel::text::splitlines(out);
  ASSERT_GE(lines.size(), 11u) << out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), want_head);
  // Discovery order: seeds/orders.csv before seeds/ref/countries.csv ("orders.csv" < "ref").
  EXPECT_EQ(lines[2], status("1 of 2 START", "seed file main.orders", "RUN"));
  EXPECT_EQ(lines[3], status("1 of 2 OK loaded", "seed file main.orders", "INSERT 3 in T"));
  EXPECT_EQ(lines[4], status("2 of 2 START", "seed file main.countries", "RUN"));
  EXPECT_EQ(lines[5], status("2 of 2 OK loaded", "seed file main.countries", "INSERT 2 in T"));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
            (std::vector<std::string>{"", "HH:MM:SS  Finished running 2 seeds in 0 hours M minutes and S seconds (T).",
                                      "HH:MM:SS  Completed successfully", "",
                                      "HH:MM:SS  Done. PASS=2 WARN=0 ERROR=0 SKIP=0 TOTAL=2"}));

  {
    auto db = qel::duck::Database::open(dir / "wh.duckdb");
    qel::duck::Connection con(db);
    auto rows = con.query("select count(*) from main.orders");
    EXPECT_EQ(rows.rows[0][0], 3);
  }
  auto ledger = qel::utils::materialization_ledger::read_entries(shop.dir);
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0]["relation"], "main.orders");
  EXPECT_EQ(ledger[0]["schema"], "main");
  EXPECT_EQ(ledger[0]["kind"], "seed");
  EXPECT_EQ(ledger[0]["rows"], 3);
  auto landed = qel::metadata::store::MetadataStore(shop.dir).landed();
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0]["relation"], "orders");
  EXPECT_EQ(landed[0]["verified_rows"], 3);
  // The journal's record of the run.
  bool found = false;
  qel::paths::walk(shop / ".qel/executions", [&](qel::paths::WalkStep& s) {
    for (const auto& f : s.files)
      if (qel::text::ends_with(f, ".json")) {
        Value rec = qel::parse_json(qel::testing::read_file(s.dir + "/" + f));
        if (rec.value("command", "") == "seed" || rec.dump().find("\"seed\"") != std::string::npos) found = true;
      }
  });
  EXPECT_TRUE(found);
  // Nothing is left in the run's scratch folder.
  bool leftovers = false;
  qel::paths::walk(shop / ".qel/tmp",
                   [&](qel::paths::WalkStep& s) { leftovers = leftovers || !s.dirs.empty() || !s.files.empty(); });
  EXPECT_FALSE(leftovers);
}

// On a file database one seed loads at a time while the next ones convert (--threads 4): the
// console shows what one thread at a time shows, a seed that fails its layout check fails in its
// turn, every other seed lands, and the conversions leave nothing behind. With --fail-fast the
// seeds not started are skipped and the run ends cleanly.
TEST_F(SeedE2E, SeedsConvertAheadOfTheOneLoadWithTheLinesOfOneThread) {
  std::vector<std::string> names = {"orders"};
  for (int k = 0; k < 6; ++k) {
    std::string csv = "id,label\n";
    for (int row = 0; row < 2000 * (k + 1); ++row) csv += std::to_string(row) + ",l" + std::to_string(row % 7) + "\n";
    if (k == 2) csv += "1,2,3\n";
    names.push_back("s" + std::to_string(k));
    write_file(shop / ("seeds/s" + std::to_string(k) + ".csv"), csv);
  }
  std::vector<std::string> select = {"-s"};
  select.insert(select.end(), names.begin(), names.end());
  const auto run = [&](const char* threads, bool fail_fast) {
    std::vector<std::string> a = select;
    a.insert(a.end(), {"--threads", threads});
    if (fail_fast) a.push_back("-x");
    auto r = qel_seed(a);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    bool leftovers = false;
    qel::paths::walk(shop / ".qel/tmp",
                     [&](qel::paths::WalkStep& s) { leftovers = leftovers || !s.dirs.empty() || !s.files.empty(); });
    EXPECT_FALSE(leftovers);
    // The head (Concurrency, and Serialized beside more threads) names the threads asked for; what
    // follows its blank line must agree.
    auto lines = qel::text::splitlines(normalized(r.out));
    const auto blank = std::find(lines.begin(), lines.end(), "");
    return std::vector<std::string>(blank == lines.end() ? blank : blank + 1, lines.end());
  };
  const auto one = run("1", false);
  const auto four = run("4", false);
  EXPECT_EQ(four, one);
  ASSERT_GE(four.size(), 16u);
  EXPECT_EQ(four[0], status("1 of 7 START", "seed file main.orders", "RUN"));
  EXPECT_EQ(four[1], status("1 of 7 OK loaded", "seed file main.orders", "INSERT 3 in T"));
  EXPECT_EQ(four[6], status("4 of 7 START", "seed file main.s2", "RUN"));
  EXPECT_EQ(four[7], status("4 of 7 ERROR loading", "seed file main.s2", "ERROR in T"));
  EXPECT_EQ(four[13], status("7 of 7 OK loaded", "seed file main.s5", "INSERT 12000 in T"));
  {
    auto db = qel::duck::Database::open(dir / "wh.duckdb");
    qel::duck::Connection con(db);
    EXPECT_EQ(con.query("select count(*) from main.s4").rows[0][0], 10000);
    EXPECT_EQ(con.query("select count(*) from information_schema.tables where table_name = 's2'").rows[0][0], 0);
  }

  const auto fast = run("4", true);
  static const qel::Regex done(R"(Done\. PASS=(\d) WARN=0 ERROR=1 SKIP=(\d) TOTAL=7)");
  std::string joined = qel::text::join(fast, "\n");
  auto m = done.search(joined);
  ASSERT_TRUE(m.has_value()) << joined;
  EXPECT_EQ(std::stoi(m->str(1)) + std::stoi(m->str(2)), 6) << joined;
  EXPECT_GE(std::stoi(m->str(2)), 2) << joined;
}

TEST_F(SeedE2E, SqliteFileAndFilesystemOutput) {
  auto r = qel_seed({"--target", "lite", "--select", "orders"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(normalized(r.out).find("seed file main.orders"), std::string::npos) << r.out;
  EXPECT_EQ(normalized(r.out).find("Serialized"), std::string::npos);  // threads: 1 already
  EXPECT_EQ(qel::testing::SqliteFile(dir / "wh.sqlite").rows("select count(*) from orders"),
            (std::vector<std::vector<std::string>>{{"3"}}));

  r = qel_seed({"--target", "files", "-s", "countries"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(qel::paths::is_file(dir / "out/countries.parquet"));
  auto ledger = qel::utils::materialization_ledger::read_entries(shop.dir);
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_TRUE(ledger[1]["schema"].is_null());
  EXPECT_EQ(ledger[1]["engine"], "filesystem");
  // An object gets no landed record.
  EXPECT_EQ(qel::metadata::store::MetadataStore(shop.dir).landed(std::string("files")).size(), 0u);
}

TEST_F(SeedE2E, FailFastOnAPoolOfOneAndExitCodes) {
  write_file(shop / "seeds/a.csv", "x\n1\n");
  write_file(shop / "seeds/b.csv", "x\n1\n");
  write_file(dir / "script", "@run fail 1 ERROR: scripted failure on sqlite (QEL_TGT) QEL005\n");
  auto r = qel_seed({"--target", "lite", "--fail-fast"}, {{"QEL_SLING_STANDIN_SCRIPT", dir / "script"}});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string out = normalized(r.out);
  EXPECT_NE(out.find(status("1 of 4 ERROR loading", "seed file main.a", "ERROR in T")), std::string::npos) << out;
  // The worker may already have taken the next seed when the failure is handled: whatever had not
  // started is skipped, and the totals add up.
  static const qel::Regex aborting(R"(Aborting --fail-fast: a seed failed \.+ \[SKIP (\d)\])");
  auto m = aborting.search(out);
  ASSERT_TRUE(m.has_value()) << out;
  const int skipped = std::stoi(m->str(1));
  EXPECT_GE(skipped, 2);
  EXPECT_NE(out.find("HH:MM:SS  Completed with 1 error(s):\nHH:MM:SS    Failure in seed a\nHH:MM:SS      "),
            std::string::npos)
      << out;
  // The failure names the output, not the variable the tool was handed.
  EXPECT_NE(out.find("scripted failure on sqlite (lite) QEL005"), std::string::npos) << out;
  EXPECT_NE(out.find("HH:MM:SS  Done. PASS=" + std::to_string(3 - skipped) +
                     " WARN=0 ERROR=1 SKIP=" + std::to_string(skipped) + " TOTAL=4"),
            std::string::npos)
      << out;

  // A selection that names nothing: the warning, nothing to do (the selection quoted), exit 0.
  r = qel_seed({"--target", "lite", "-s", "zz", "yy"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Nothing to do: no seed file matches the selection (--select 'zz yy')\n");
  EXPECT_NE(r.err.find("Seeds not found: yy, zz"), std::string::npos) << r.err;

  // Two files with one stem: refused before any load.
  write_file(shop / "seeds/ref/a.csv", "x\n2\n");
  r = qel_seed({"--target", "lite"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("seeds/a.csv and "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("seeds/ref/a.csv"), std::string::npos) << r.err;
}

TEST_F(SeedE2E, PostgresSchemaTruncateAndFullRefresh) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  auto r = qel_seed({"--target", "pg", "-s", "orders"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(normalized(r.out).find("seed file " + pg_schema + ".orders"), std::string::npos);
  auto psql = [&](const std::string& sql) {
    qel::process::Options o;
    o.argv = {"psql", "-At", "-c", sql};
    auto res = qel::process::run(o);
    return qel::text::strip(res.out);
  };
  EXPECT_EQ(psql("select count(*) from " + pg_schema + ".orders"), "3");
  // A rerun truncates: a view on the table survives; --full-refresh recreates the table.
  psql("create view " + pg_schema + ".v as select * from " + pg_schema + ".orders");
  r = qel_seed({"--target", "pg", "-s", "orders"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psql("select count(*) from " + pg_schema + ".v"), "3");
  const std::string oid = psql("select '" + pg_schema + ".orders'::regclass::oid");
  psql("drop view " + pg_schema + ".v");
  r = qel_seed({"--target", "pg", "-s", "orders", "--full-refresh"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(psql("select '" + pg_schema + ".orders'::regclass::oid"), oid);
  psql("drop schema " + pg_schema + " cascade");
}

// One CSV with padded numbers, dates and codes: converted with DuckDB's reader, the padded column
// rescued as a number, shaped for SQLite, and +column_types still deciding its own column.
TEST_F(SeedE2E, TypesLandAsDuckDbReadsThemOnEveryEngine) {
  shop.project("seeds:\n  shop:\n    mixed:\n      +column_types:\n        id: varchar\n");
  write_file(shop / "seeds/mixed.csv",
             "id,price,day,code\n1,\" 29.976 \",2024-01-02,007\n2,1.5,2024-01-03,0.75%\n3,,2024-01-04,010\n");
  // DuckDB
  auto r = qel_seed({"-s", "mixed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  {
    auto db = qel::duck::Database::open(dir / "wh.duckdb");
    qel::duck::Connection con(db);
    auto t = con.query(
        "select typeof(id), typeof(price), typeof(day), typeof(code), price, code from main.mixed "
        "order by code");
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0][0], "VARCHAR");  // +column_types wins over the pin
    EXPECT_EQ(t.rows[0][1], "DOUBLE");
    EXPECT_EQ(t.rows[0][2], "DATE");
    EXPECT_EQ(t.rows[0][3], "VARCHAR");
    EXPECT_EQ(t.rows[0][5], "0.75%");
    EXPECT_EQ(t.rows[1][5], "007");
    EXPECT_EQ(t.rows[1][4], 29.976);
  }
  // The execution record carries the conversion's disk mark.
  std::string records;
  qel::paths::walk(shop / ".qel/executions", [&](qel::paths::WalkStep& s) {
    for (const auto& f : s.files) records += qel::testing::read_file(s.dir + "/" + f);
  });
  EXPECT_NE(records.find("seed parquet: mixed"), std::string::npos) << records;

  // SQLite: the date is shaped to text; the landed record keeps the types before shaping.
  r = qel_seed({"-s", "mixed", "--target", "lite"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  {
    const auto rows = qel::testing::SqliteFile(dir / "wh.sqlite")
                          .rows("select typeof(price), typeof(code), code, day from mixed where id = '1'");
    ASSERT_GE(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"real", "text", "007", "2024-01-02"}));
  }
  auto landed = qel::metadata::store::MetadataStore(shop.dir).landed(std::string("lite"));
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0]["column_types"]["day"], "DATE");
  EXPECT_EQ(landed[0]["column_types"]["price"], "DOUBLE");

  // PostgreSQL
  if (!qel::testing::have_postgres()) return;
  r = qel_seed({"-s", "mixed", "--target", "pg"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  qel::process::Options o;
  o.argv = {"psql", "-At", "-c",
            "select column_name || ':' || data_type from information_schema.columns where table_schema = '" +
                pg_schema + "' and table_name = 'mixed' order by ordinal_position"};
  auto res = qel::process::run(o);
  EXPECT_EQ(qel::text::splitlines(qel::text::strip(res.out))[1], "price:double precision") << res.out;
  EXPECT_NE(res.out.find("code:"), std::string::npos);
  EXPECT_EQ(res.out.find("code:bigint"), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("code:integer"), std::string::npos) << res.out;
  o.argv = {"psql", "-At", "-c", "drop schema " + pg_schema + " cascade"};
  qel::process::run(o);
}

TEST_F(SeedE2E, ExcludedFormatDeepBelowRefusesWithItsCode) {
  write_file(shop / "seeds/ref/deep/book.xlsx", "not really a workbook");
  auto r = qel_seed({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("seed file 'book.xlsx'"), std::string::npos) << r.err;
  std::string code;
  qel::paths::walk(shop / ".qel/executions", [&](qel::paths::WalkStep& s) {
    for (const auto& f : s.files)
      if (qel::text::ends_with(f, ".json")) {
        Value rec = qel::parse_json(qel::testing::read_file(s.dir + "/" + f));
        if (rec.contains("error_code") && rec["error_code"].is_string()) code = rec["error_code"].get<std::string>();
      }
  });
  EXPECT_EQ(code, "QEL004");
  EXPECT_TRUE(qel::utils::materialization_ledger::read_entries(shop.dir).empty());
}

// Every file of the run that a user or a support request could read afterwards: the execution
// records and any log under the project.
std::string records_and_logs(const std::string& project) {
  std::string all;
  qel::paths::walk(project, [&](qel::paths::WalkStep& s) {
    for (const auto& f : s.files)
      if (qel::text::ends_with(f, ".json") || qel::text::ends_with(f, ".log"))
        if (s.dir.find("/seeds") == std::string::npos)
          all += "\n== " + s.dir + "/" + f + "\n" + qel::testing::read_file(s.dir + "/" + f);
  });
  return all;
}

TEST_F(SeedE2E, SecretFormsInAFailingToolShowNowhere) {
  write_file(shop / "seeds/a.csv", "x\n1\n");
  // Each form as a failing tool (or driver) prints it; the secret part must be masked in the
  // console, the execution record and every log.
  struct Case {
    std::string printed;
    std::string secret;
  };
  const Case cases[] = {
      {"could not connect to postgres://u:p@ss/W0rd-S3CRET1@127.0.0.1:1/d?sslmode=disable", "W0rd-S3CRET1"},
      {"HTTP 401 with Authorization: Basic dTpTM0NSRVQy", "dTpTM0NSRVQy"},
      {"request failed, x-api-key: key-S3CRET3 was refused", "key-S3CRET3"},
      {"bad connection config password: S3CRET4-pw", "S3CRET4-pw"},
      {"ODBC error Driver=x pwd:S3CRET5", "S3CRET5"},
      {"auth {\"token\": \"S3CRET6-tok\"} rejected", "S3CRET6-tok"},
      // After "word:" prefixes, as Go errors print them.
      {"load failed: password=SECRETD4", "SECRETD4"},
      {"dial tcp: pq: (PGPASSWORD: S3CRET8) refused", "S3CRET8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::filesystem::remove_all(shop / ".qel");
    // Twice: a failure that reads as a connect failure is retried once. A script of its own per
    // case, since a script remembers which of its lines were used.
    const std::string script = dir / ("script" + std::to_string(++n));
    write_file(script, "@run fail 1 " + c.printed + "\n@run fail 1 " + c.printed + "\n");
    const auto r = qel_seed({"--target", "lite"}, {{"QEL_SLING_STANDIN_SCRIPT", script}});
    EXPECT_EQ(r.code, 1) << c.printed << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("****"), std::string::npos) << c.printed << "\n" << r.out;
    const std::string seen = r.out + r.err + records_and_logs(shop.dir);
    EXPECT_EQ(seen.find(c.secret), std::string::npos) << c.printed << "\n" << seen;
  }

  // A tag on a secret's value in profiles.yml: the error names the key, never the value.
  shop.profile({{"lite", "      type: sqlite\n      database: " + (dir / "wh.sqlite") +
                             "\n      password: !!int S3CRET7-tagged\n"}},
               "lite");
  const auto r = qel_seed({"--target", "lite"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string seen = r.out + r.err + records_and_logs(shop.dir);
  EXPECT_NE(seen.find("invalid integer for the secret key 'password'"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("S3CRET7"), std::string::npos) << seen;
}

TEST_F(SeedE2E, AFifoSeedIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((shop / "seeds/pipe.csv").c_str(), 0644), 0);
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/qel",
               "seed",
               "--project-dir",
               shop.dir,
               "--profiles-dir",
               shop.dir,
               "--target",
               "lite"};
  opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
              {"SLING_HOME_DIR", dir / "sling-home"},
              {"HOME", dir / "home"},
              {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
              {"DBT_PROFILES_DIR", std::nullopt}};
  opts.timeout = std::chrono::seconds(60);
  const auto r = qel::process::run(opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("seeds/pipe.csv: not a regular file, refused"), std::string::npos) << r.out << r.err;
  // The other seeds still land.
  EXPECT_NE(normalized(r.out).find("PASS=2 WARN=0 ERROR=1"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The failure lines of a run's closing block, stamps removed.
std::string failure_block(const std::string& out) {
  const std::string n = normalized(out);
  const auto at = n.find("Completed with");
  return at == std::string::npos ? "" : n.substr(at);
}

bool duck_table_exists(const std::string& db_path, const std::string& table) {
  auto db = qel::duck::Database::open(db_path);
  qel::duck::Connection con(db);
  auto r =
      con.query("select count(*) from information_schema.tables where table_name = " + qel::duck::quote_literal(table));
  return r.rows[0][0] != 0;
}

// A Parquet file's column names and row count, as DuckDB reads it.
std::pair<std::vector<std::string>, long long> parquet_shape(const std::string& path) {
  auto db = qel::duck::Database::open(":memory:");
  qel::duck::Connection con(db);
  std::vector<std::string> names;
  for (const auto& row : con.query("describe select * from read_parquet(" + qel::duck::quote_literal(path) + ")").rows)
    names.push_back(row[0].get<std::string>());
  auto n = con.query("select count(*) from read_parquet(" + qel::duck::quote_literal(path) + ")");
  return {names, n.rows[0][0].get<long long>()};
}

}  // namespace

// A seed whose rows do not fit its header fails with one line naming the file and its first bad
// line, on a database and on a file output alike: nothing lands and nothing is recorded. Files
// that fit (quoted delimiters and line breaks, blank lines, another delimiter) load whole.
TEST_F(SeedE2E, RaggedSeedsFailNamingTheirFirstBadLine) {
  struct Case {
    std::string file, text, message;
  };
  const std::string fits = "; every row needs one value per column";
  const std::vector<Case> bad = {
      {"longer.csv", "id,name\n1,a\n2,b,c\n3,d\n",
       "seeds/longer.csv: line 3 has 3 values but the header names 2 columns" + fits},
      {"shorter.csv", "id,name,amount\n1,a,2.5\n2,b\n3,c,1\n",
       "seeds/shorter.csv: line 3 has 2 values but the header names 3 columns" + fits},
      // The bad row comes after a quoted line break: the line named is where that row begins.
      {"quoted.csv", "id,note\n1,\"two\nlines\"\n2\n",
       "seeds/quoted.csv: line 4 has 1 value but the header names 2 columns" + fits},
      {"open.csv", "id,note\n1,\"never closed\n2,x\n",
       "seeds/open.csv: line 2 opens a quoted value that is never closed"},
      {"tabs.tsv", "a\tb\n1\t2\t3\n", "seeds/tabs.tsv: line 2 has 3 values but the header names 2 columns" + fits},
  };
  std::vector<std::string> args = {"-s"};
  for (const auto& c : bad) {
    write_file(shop / ("seeds/" + c.file), c.text);
    args.push_back(c.file.substr(0, c.file.find('.')));
  }
  for (const auto& target : {"duck", "files"}) {
    SCOPED_TRACE(target);
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--target", target});
    auto r = qel_seed(a);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("ERROR=5"), std::string::npos) << r.out;
    for (const auto& c : bad) {
      const std::string stem = c.file.substr(0, c.file.find('.'));
      EXPECT_NE(
          failure_block(r.out).find("HH:MM:SS    Failure in seed " + stem + "\nHH:MM:SS      " + c.message + "\n"),
          std::string::npos)
          << r.out;
    }
  }
  for (const auto& c : bad) ::unlink((shop / ("seeds/" + c.file)).c_str());
  EXPECT_TRUE(qel::utils::materialization_ledger::read_entries(shop.dir).empty());
  EXPECT_FALSE(qel::paths::exists(dir / "out/longer.parquet"));
  if (qel::paths::exists(dir / "wh.duckdb")) {
    for (const auto& t : {"longer", "shorter", "quoted", "open", "tabs"})
      EXPECT_FALSE(duck_table_exists(dir / "wh.duckdb", t)) << t;
  }

  // What fits loads whole: a quoted delimiter and line break, a blank line, semicolons, a header
  // of numbers (never taken for a row).
  write_file(shop / "seeds/fits.csv", "id,note\n1,\"a, b\"\n\n2,\"two\nlines\"\n3,\"say \"\"hi\"\"\"\n");
  write_file(shop / "seeds/semi.csv", "a;b;c\n1;2,5;x\n3;4,5;y\n");
  write_file(shop / "seeds/years.csv", "2023,2024\n1,2\n3,4\n");
  write_file(shop / "seeds/crlf.csv", "\xEF\xBB\xBFid,name\r\n1,a\r\n2,b\r\n");
  auto r = qel_seed({"-s", "fits", "semi", "years", "crlf"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto db = qel::duck::Database::open(dir / "wh.duckdb");
  qel::duck::Connection con(db);
  EXPECT_EQ(con.query("select count(*) from main.fits").rows[0][0], 3);
  EXPECT_EQ(con.query("select note from main.fits where id = 3").rows[0][0], "say \"hi\"");
  EXPECT_EQ(con.query("select c from main.semi order by a").rows.size(), 2u);
  EXPECT_EQ(con.query("select \"2024\" from main.years order by 1").rows[1][0], 4);
  EXPECT_EQ(con.query("select name from main.crlf order by id").rows.size(), 2u);
}

// A seed of one endless line is refused by the layout check at once, with no reader holding the
// line whole: nothing lands, nothing is recorded.
TEST_F(SeedE2E, ASeedOfOneEndlessLineFailsAtOnce) {
  write_file(shop / "seeds/endless.csv", "id," + std::string(17u << 20, 'v') + "\n1,2\n");
  const auto r = qel_seed({"-s", "endless"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(normalized(r.out).find("HH:MM:SS    Failure in seed endless\nHH:MM:SS      seeds/endless.csv: line 1 is "
                                   "longer than 16 MiB; every row of a seed must fit in 16 MiB\n"),
            std::string::npos)
      << r.out.substr(0, 4000);
  EXPECT_LT(r.out.size(), 4000u);  // the line is never quoted back
  EXPECT_TRUE(qel::utils::materialization_ledger::read_entries(shop.dir).empty());
  if (qel::paths::exists(dir / "wh.duckdb")) {
    EXPECT_FALSE(duck_table_exists(dir / "wh.duckdb", "endless"));
  }
}

// A seed without rows on a file output: a header-only seed becomes an object holding its columns
// and no row (replacing what an earlier load wrote), an empty one is an error; the ledger records
// only an object that is there.
TEST_F(SeedE2E, EmptyAndHeaderOnlySeedsOnAFileOutput) {
  namespace ledger = qel::utils::materialization_ledger;
  write_file(shop / "seeds/hollow.csv", "Code,Long Name\nFR,France\n");
  auto r = qel_seed({"--target", "files", "-s", "hollow"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(parquet_shape(dir / "out/hollow.parquet").second, 1);
  // A file output keeps snake casing by default, and the seed's status is followed by the renames.
  EXPECT_NE(normalized(r.out).find(status("1 of 1 OK loaded", "seed file public.hollow", "INSERT 1 in T") +
                                   "\nHH:MM:SS  renamed for the target: Code → code, Long Name → long_name; "
                                   "--column-casing source keeps the file's names\n"),
            std::string::npos)
      << r.out;

  write_file(shop / "seeds/hollow.csv", "Code,Long Name\n");
  r = qel_seed({"--target", "files", "-s", "hollow"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto [names, rows] = parquet_shape(dir / "out/hollow.parquet");
  EXPECT_EQ(names, (std::vector<std::string>{"code", "long_name"}));  // the run's snake casing
  EXPECT_EQ(rows, 0);
  ASSERT_EQ(ledger::read_entries(shop.dir).size(), 1u);

  write_file(shop / "seeds/void.csv", "");
  write_file(shop / "seeds/blank.csv", "\n\n");
  r = qel_seed({"--target", "files", "-s", "void", "blank"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("seeds/void.csv is empty: a seed needs a header line naming its columns"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("seeds/blank.csv is empty"), std::string::npos) << r.out;
  EXPECT_FALSE(qel::paths::exists(dir / "out/void.parquet"));
  EXPECT_FALSE(qel::paths::exists(dir / "out/blank.parquet"));
  for (const auto& e : ledger::read_entries(shop.dir)) EXPECT_EQ(e["name"], "hollow");
}

// Names that dbt lists are selected as listed, though a hyphen or a quote makes them more than
// plain names and sends the selection to dbt.
// dbt's seed configs say where a seed lands: `+schema` through dbt's generate_schema_name (the
// target's schema, "_", the custom one), an alias from properties YAML, a folder switched off; a
// TSV seed, which dbt does not know, lands as before, and retract takes all of it back. Without
// dbt's answer nothing lands.
TEST_F(SeedE2E, SeedsLandWhereDbtsConfigsPutThem) {
  shop.project("seeds:\n  shop:\n    +schema: raw\n    ref:\n      +enabled: false\n");
  write_file(shop / "seeds/props.yml", "version: 2\nseeds:\n  - name: orders\n    config:\n      alias: sales\n");
  write_file(shop / "seeds/rates.tsv", "code\trate\nFR\t1.5\n");
  auto relations = [&] {
    qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
    std::vector<std::string> out;
    for (const auto& row :
         con.query("select table_schema || '.' || table_name from information_schema.tables order by 1").rows)
      out.push_back(row[0].get<std::string>());
    return out;
  };
  auto r = qel_seed({}, {{"QEL_DBT", QEL_DBT_STANDIN}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string out = normalized(r.out);
  EXPECT_NE(out.find(status("1 of 2 OK loaded", "seed file main_raw.sales", "INSERT 3 in T")), std::string::npos)
      << out;
  EXPECT_NE(out.find(status("2 of 2 OK loaded", "seed file main.rates", "INSERT 1 in T")), std::string::npos) << out;
  expect_status_widths(r.out);
  EXPECT_THAT(relations(), ::testing::ElementsAre("main.rates", "main_raw.sales"));
  std::vector<std::string> recorded;
  for (const auto& e : qel::utils::materialization_ledger::read_entries(shop.dir))
    recorded.push_back(e["name"].get<std::string>() + " " + e["alias"].get<std::string>() + " " +
                       e["schema"].get<std::string>() + " " + e["relation"].get<std::string>());
  EXPECT_THAT(recorded,
              ::testing::UnorderedElementsAre("orders sales main_raw main_raw.sales", "rates rates main main.rates"));
  std::vector<std::string> landed;
  for (const auto& l : qel::metadata::store::MetadataStore(shop.dir).landed())
    landed.push_back(qel::value_text(l["schema"]) + "." + qel::value_text(l["relation"]) + " " +
                     qel::value_text(l["model_name"]));
  EXPECT_THAT(landed, ::testing::UnorderedElementsAre("main_raw.sales orders", "main.rates rates"));

  // dbt wrote the manifest as it listed the seeds: a whole-project retract drops both.
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/qel",
               "retract",
               "--yes",
               "--project-dir",
               shop.dir,
               "--profiles-dir",
               shop.dir};
  opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
              {"SLING_HOME_DIR", dir / "sling-home"},
              {"HOME", dir / "home"},
              {"DBT_PROFILES_DIR", std::nullopt},
              {"QEL_DBT", QEL_DBT_STANDIN}};
  r = qel::process::run(opts);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(relations(), ::testing::IsEmpty());

  // dbt cannot answer: no place is guessed, nothing lands.
  r = qel_seed({}, {{"QEL_DBT", "/bin/false"}});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Nothing loaded: the project's seed configs say where its seeds land, and dbt cannot say "
                       "where (dbt ls failed with exit code 1 and said nothing). Fix what dbt names, then run qel "
                       "seed again."),
            std::string::npos)
      << r.out << r.err;
  EXPECT_THAT(relations(), ::testing::IsEmpty());
}

TEST_F(SeedE2E, SelectionTakesTheNamesDbtLists) {
  for (const auto& stem : {"my-seed", "a-b", "o'brien"})
    write_file(shop / ("seeds/" + std::string(stem) + ".csv"), "x\n1\n");
  const std::vector<std::vector<std::string>> cases = {{"my-seed"}, {"a-b"}, {"o'brien"}, {"my-seed", "o'brien"}};
  for (const auto& names : cases) {
    SCOPED_TRACE(qel::text::join(names, " "));
    std::vector<std::string> args = {"--target", "files", "-s"};
    args.insert(args.end(), names.begin(), names.end());
    auto r = qel_seed(args, {{"QEL_DBT", QEL_DBT_STANDIN}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = normalized(r.out);
    EXPECT_NE(out.find("Done. PASS=" + std::to_string(names.size())), std::string::npos) << out;
    for (const auto& n : names) {
      EXPECT_NE(out.find("seed file public." + n + " ... [RUN]"), std::string::npos) << out;
      EXPECT_TRUE(qel::paths::is_file(dir / ("out/" + n + ".parquet"))) << n;
    }
  }
}

// The children of a running process, from every one of its threads.
static std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  qel::paths::walk("/proc/" + std::to_string(pid) + "/task", [&](qel::paths::WalkStep& s) {
    for (const auto& tid : s.dirs) {
      std::ifstream in(s.dir + "/" + tid + "/children");
      for (pid_t child; in >> child;) out.push_back(child);
    }
    s.dirs.clear();
  });
  return out;
}

// A run that ends without cleaning up (killed, or cut short by Ctrl-C's drain or SIGPIPE) leaves
// its scratch folder; the next run sweeps it, and never the folder of a run that is still going.
TEST_F(SeedE2E, NextRunSweepsScratchFoldersOfRunsNoLongerAlive) {
  auto run_folders = [&] {
    std::vector<std::string> out;
    if (!qel::paths::is_dir(shop / ".qel/tmp")) return out;
    qel::paths::walk(shop / ".qel/tmp", [&](qel::paths::WalkStep& s) {
      for (const auto& d : s.dirs)
        if (qel::text::starts_with(d, "seed_run_")) out.push_back(d);
      s.dirs.clear();
    });
    return out;
  };
  // The live run's tool sleeps until the test kills it.
  write_file(dir / "script", "@run sleep 600\n");
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/qel",
               "seed",
               "--project-dir",
               shop.dir,
               "--profiles-dir",
               shop.dir,
               "--target",
               "lite",
               "-s",
               "orders"};
  opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
              {"SLING_HOME_DIR", dir / "sling-home"},
              {"HOME", dir / "home"},
              {"QEL_SLING_STANDIN_SCRIPT", dir / "script"},
              {"DBT_PROFILES_DIR", std::nullopt}};
  opts.group = qel::process::Group::NewGroup;
  auto slow = qel::process::Child::start(opts);
  std::vector<pid_t> tools;
  auto kill_tools = [&] {  // the tool runs in a process group of its own
    for (pid_t tool : std::exchange(tools, {}))
      if (::kill(-tool, SIGKILL) != 0) ::kill(tool, SIGKILL);
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } at_exit{kill_tools};  // also when an assertion ends the test early
  // Its folder is made and its load is under way (the transfer tool sleeps), unless it ended.
  const bool under_way = qel::testing::wait_until(
      [&] {
        tools = children_of(slow->pid());
        return (!run_folders().empty() && !tools.empty()) || slow->finished();
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(under_way && !slow->finished()) << (slow->finished() ? slow->wait().err : "no folder or tool yet");
  const std::vector<std::string> live = run_folders();

  // Another run meanwhile leaves the live run's folder alone.
  auto r = qel_seed({"-s", "countries"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(run_folders(), live);

  slow->signal(SIGKILL);
  slow->wait();
  kill_tools();
  EXPECT_EQ(run_folders(), live);

  r = qel_seed({"-s", "countries"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(run_folders().empty());
}

// The serialisation line speaks of a file database and of the --threads the user asked for, so
// only a file database loaded with more threads than it takes gets it: the profile's threads serve
// dbt's own runs.
TEST_F(SeedE2E, SerializedLineOnlyForFileDatabases) {
  struct Case {
    std::string output;
    std::vector<std::string> args;
    bool serialized;
  };
  const std::vector<Case> cases = {
      {"      type: filesystem\n      path: " + (dir / "out") + "\n      threads: 0\n", {}, false},
      {"      type: filesystem\n      path: " + (dir / "out") + "\n      threads: many\n", {}, false},
      {"      type: sqlite\n      database: " + (dir / "t.sqlite") + "\n      threads: 3\n", {}, false},
      {"      type: sqlite\n      database: " + (dir / "t.sqlite") + "\n      threads: 3\n", {"--threads", "3"}, true},
      {"      type: sqlite\n      database: " + (dir / "t.sqlite") + "\n      threads: 3\n", {"--threads", "1"}, false},
      // Far more threads than the machine starts: the seeds still load, one worker each.
      {"      type: filesystem\n      path: " + (dir / "out") + "\n      threads: 100000\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + qel::text::join(c.args, " "));
    shop.profile({{"t", c.output}}, "t");
    std::vector<std::string> args = {"-s", "countries"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qel_seed(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Serialized:") != std::string::npos, c.serialized) << r.out;
  }
}
