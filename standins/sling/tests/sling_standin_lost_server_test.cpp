// The local transfer tool against a PostgreSQL server that an administrator stops ("fast") in the
// middle of a load, at each stage of it: the tool ends with one failure and exit 1, never with a
// crash or a hang, and the target keeps the rows it had. The server is the test's own (started by
// scripts/with-postgres beside the suite's), so that stopping it touches no other test.
#include "sling_standin_fixture.hpp"
#include "support/own_postgres.hpp"

namespace {

using namespace sling_standin_test;

// The test's own throwaway server with a session of the test's on it.
class OwnServer {
 public:
  explicit OwnServer(const TempDir& dir) : pg_(dir) {}
  ~OwnServer() { close(); }

  const std::string& failure() const { return pg_.failure(); }

  std::string url() const {
    const auto& v = pg_.vars();
    return "postgres://" + v.at("PGUSER") + ":" + qel::text::percent_encode(v.at("PGPASSWORD"), "") + "@" +
           v.at("PGHOST") + ":" + v.at("PGPORT") + "/" + v.at("PGDATABASE") + "?sslmode=disable";
  }

  // Rows of one statement on the test's own session (opened when there is none), every cell as
  // text; throws with the server's words.
  Rows query(const std::string& sql) {
    if (!session_) {
      const auto& v = pg_.vars();
      std::vector<const char*> keys = {"host", "port", "user", "password", "dbname", nullptr};
      std::vector<const char*> values = {v.at("PGHOST").c_str(),     v.at("PGPORT").c_str(),     v.at("PGUSER").c_str(),
                                         v.at("PGPASSWORD").c_str(), v.at("PGDATABASE").c_str(), nullptr};
      session_ = PQconnectdbParams(keys.data(), values.data(), 0);
      if (PQstatus(session_) != CONNECTION_OK) {
        std::string err = PQerrorMessage(session_);
        close();
        throw std::runtime_error(err);
      }
    }
    PGresult* r = PQexec(session_, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      std::string err = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    Rows rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> cells;
      for (int j = 0; j < PQnfields(r); ++j) cells.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
      rows.push_back(cells);
    }
    PQclear(r);
    return rows;
  }

  // As an administrator stops it: open sessions are ended and the server goes down.
  void stop_fast() {
    close();
    pg_.stop("fast");
  }

  void start() const { pg_.start(); }

 private:
  void close() {
    if (session_) PQfinish(session_);
    session_ = nullptr;
  }

  qel::testing::OwnPostgres pg_;
  PGconn* session_ = nullptr;
};

// Whether every line of the tool's standard error is a log line, "fatal:" or a "~ " line: nothing
// of a client library's own printing, no message broken over lines.
::testing::AssertionResult tool_lines_only(const std::string& err) {
  static const qel::Regex shape(R"re(^(\d{1,2}:\d\d[AP]M (INF|WRN|DBG) .*|fatal:|~ \S.*)$)re");
  for (const auto& line : qel::text::splitlines(err))
    if (!shape.contains(line)) return ::testing::AssertionFailure() << "line '" << line << "' in:\n" << err;
  return ::testing::AssertionSuccess();
}

TEST_F(SlingStandin, ServerStoppedMidLoadEndsTheRunWithOneFailureAndKeepsTheRows) {
  OwnServer server(dir);
  if (!server.failure().empty()) GTEST_SKIP() << server.failure();
  const Env env = {{"QEL_TGT", server.url()}};
  auto run_load = [&](const std::string& file, const std::string& mode) {
    return std::vector<std::string>{"run",          "--src-stream",  "file://" + file, "--tgt-conn", "QEL_TGT",
                                    "--tgt-object", "public.orders", "--mode",         mode};
  };
  // The rows the target holds before every stop.
  const std::string small = parquet("small.parquet", "(1, 'a', 1.5, '2024-01-01'), (2, 'b', 2.5, '2024-01-02')");
  auto r = sling(run_load(small, "full-refresh"), env);
  ASSERT_EQ(r.code, 0) << r.all();
  // Enough rows that the load is still copying when the server goes, and three rows to stage.
  const std::string big = dir / "big.parquet";
  const long long big_rows = 1000000;
  {
    auto db = qel::duck::Database::open(":memory:");
    qel::duck::Connection con(db);
    // Values whose text costs the reading side time (doubles above all), so that the scan is at
    // work, not only waiting for the copy, when the server goes.
    con.query(
        "COPY (SELECT i AS \"Id\", 'order ' || i || repeat('x', 40) AS \"OrderName\", i * 1.5 AS \"Amount\", "
        "TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND AS \"UpdatedAt\", i / 7 AS \"Share\", sqrt(i) AS \"Root\", "
        "ln(i) AS \"Log\" FROM range(1, " +
        std::to_string(big_rows + 1) + ") t(i)) TO '" + big + "' (FORMAT PARQUET)");
  }
  const std::string three =
      parquet("three.parquet", "(1, 'a', 1, '2024-01-01'), (2, 'b', 2, '2024-01-02'), (3, 'c', 3, '2024-01-03')");
  qel::testing::write_file(dir / "hold.script", "@run hold 2\n");

  // Where the server goes: as the run starts, once rows stream, while a filled staging table waits
  // to land, and once the server's copy has taken rows, at several depths. A copy cut short leaves
  // the tool's read of the file unfinished, with its scan at work on DuckDB's threads, which must be
  // stopped before the process closes the database.
  struct Stop {
    std::string when;
    std::string file;
    const char* mode;
    std::string line;       // a line of the tool's log to wait for ("": none)
    long long copied = -1;  // then the rows the server's copy has taken
  };
  std::vector<Stop> stops = {{"at start", big, "full-refresh", "", -1},
                             {"streaming", big, "truncate", "streaming data", -1},
                             {"staging filled", three, "full-refresh", "filled; holding", -1}};
  const char* modes[] = {"full-refresh", "truncate"};
  int n = 0;
  for (long long copied : {1LL, 100000LL, 250000LL, 400000LL})
    stops.push_back({std::to_string(copied) + " rows copied", big, modes[n++ % 2], "streaming data", copied});

  int cut_short = 0;
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.when);
    Env all = base_env();
    for (const auto& [k, v] : env) all[k] = v;
    if (stop.file == three) {
      all["QEL_SLING_STANDIN_SCRIPT"] = dir / "hold.script";
      std::remove((dir / "hold.script.state").c_str());
    }
    std::atomic<bool> seen{stop.line.empty()};
    auto o = options(run_load(stop.file, stop.mode), all);
    o.on_err_line = [&](std::string_view line) {
      if (!stop.line.empty() && line.find(stop.line) != std::string_view::npos) seen = true;
    };
    auto child = qel::process::Child::start(o);
    qel::testing::wait_until([&] { return seen.load() || child->finished(); }, std::chrono::seconds(120));
    if (stop.copied >= 0)
      qel::testing::wait_until(
          [&] {
            if (child->finished()) return true;
            auto rows = server.query("SELECT coalesce(max(tuples_processed), 0) FROM pg_stat_progress_copy");
            return std::stoll(rows.at(0).at(0)) >= stop.copied;
          },
          std::chrono::seconds(120));
    server.stop_fast();
    auto res = child->wait();
    server.start();

    // Neither a crash nor a hang, and either the whole load or one failure.
    EXPECT_FALSE(res.timed_out) << res.out << res.err;
    EXPECT_TRUE(res.code == 0 || res.code == 1) << "exit " << res.code << "\n" << res.out << res.err;
    if (res.timed_out || (res.code != 0 && res.code != 1)) continue;
    EXPECT_TRUE(tool_lines_only(res.err));
    const Rows count = server.query("SELECT count(*) FROM public.orders");
    if (res.code == 0) {
      EXPECT_EQ(count, (Rows{{std::to_string(stop.file == big ? big_rows : 3)}}));
      server.query("DELETE FROM public.orders WHERE \"Id\" > 2");  // back to the rows of before
      continue;
    }
    ++cut_short;
    const auto lines = qel::text::splitlines(res.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "fatal:"), 1) << res.err;
    EXPECT_EQ(count, (Rows{{"2"}})) << res.err;
  }
  // The stops land while the run works: the server goes long before a load of this size is done.
  EXPECT_GE(cut_short, 4);

  // The next load after the server is back lands, sweeping what a cut run left behind.
  r = sling(run_load(small, "full-refresh"), env);
  EXPECT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(server.query("SELECT count(*) FROM public.orders"), (Rows{{"2"}}));
}

}  // namespace
