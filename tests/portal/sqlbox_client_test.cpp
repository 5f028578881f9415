// The assistant's reads of a DuckDB or SQLite file in qel-sqlbox, and the one memory budget of
// its query processes. The live query through it is tested in chat_sql_test.cpp, a user's run
// ending it in chat_yield_test.cpp.
#include "qel/portal/sqlbox_client.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/yieldlock.hpp"
#include "qel/utils/bound_reads.hpp"
#include "support/testing.hpp"

namespace box = qel::portal::sqlbox_client;
using qel::Value;
using qel::testing::TempDir;

namespace {

box::Request request_for(const TempDir& dir, const std::string& engine, const std::string& file,
                         const std::string& task, const std::string& sql = "") {
  box::Request r;
  r.project_dir = dir.path();
  r.engine = engine;
  r.path = dir / file;
  r.task = task;
  r.sql = sql;
  r.limit = std::chrono::seconds(60);
  return r;
}

}  // namespace

// A "rows" read answers one SELECT's rows with their types; anything but one SELECT is refused
// before it runs, and nothing is left in the scratch folder.
TEST(SqlboxClient, ARowsReadAnswersOneSelect) {
  TempDir dir;
  qel::duck::Connection(qel::duck::Database::open(dir / "w.duckdb"))
      .query("CREATE TABLE t AS SELECT range::INTEGER AS x, 'v' || range AS s FROM range(3)");
  qel::testing::SqliteFile(dir / "lite.db").exec("CREATE TABLE t (x INTEGER, s TEXT)");
  box::Outcome o = box::run(request_for(dir, "duckdb", "w.duckdb", "rows", "select x, s from t order by x"));
  ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
  EXPECT_EQ(o.answer["columns"], Value::parse(R"(["x", "s"])"));
  EXPECT_EQ(o.answer["types"], Value::parse(R"(["INTEGER", "VARCHAR"])"));
  EXPECT_EQ(o.answer["rows"], Value::parse(R"([[0, "v0"], [1, "v1"], [2, "v2"]])"));
  o = box::run(request_for(dir, "sqlite", "lite.db", "rows", "select x, s from t"));
  ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
  EXPECT_EQ(o.answer["types"], Value::parse(R"(["INTEGER", "TEXT"])"));
  for (const auto& [engine, file] : {std::pair{"duckdb", "w.duckdb"}, std::pair{"sqlite", "lite.db"}})
    EXPECT_EQ(box::run(request_for(dir, engine, file, "rows", "delete from t")).ending, box::Ending::NotOneSelect)
        << engine;
  EXPECT_TRUE(std::filesystem::is_empty(dir / ".qel/tmp"));
}

// The live query answers one step at a time on one open of the file, each only once it is told
// to go on: on DuckDB what the query names (a view's names and a macro among them, nothing bound),
// then what it binds, then its rows; on SQLite what its authorizer is told while it prepares the
// statement, then the rows of that statement. Told nothing more, the process ends where it stands.
TEST(SqlboxClient, TheLiveQueryAnswersEachStepWhenToldToGoOn) {
  TempDir dir;
  qel::duck::Connection(qel::duck::Database::open(dir / "w.duckdb"))
      .query(
          "CREATE TABLE t AS SELECT range::INTEGER AS x FROM range(3); CREATE VIEW v AS SELECT x FROM t; CREATE "
          "MACRO twice(a) AS a * 2");
  qel::testing::SqliteFile(dir / "lite.db")
      .exec("CREATE TABLE t (x INTEGER, s TEXT); CREATE VIEW v AS SELECT x FROM t");
  const auto kinds = [](const qel::utils::bound_reads::BoundReads& reads) {
    std::set<std::string> out;
    for (const auto& r : reads.relations) out.insert(r.kind + " " + r.schema + "." + r.name);
    return out;
  };
  {
    box::Steps read(request_for(dir, "duckdb", "w.duckdb", "query", "select twice(x) from v"));
    box::Outcome o = read.next();
    ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
    const auto parsed = qel::utils::bound_reads::from_value(o.answer["reads"]);
    EXPECT_TRUE(parsed.parsed);
    EXPECT_EQ(kinds(parsed), (std::set<std::string>{"table main.t", "view main.v", "macro main.twice"})) << o.answer;
    EXPECT_EQ(o.answer["database"], "w");
    read.go_on();
    o = read.next();
    ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
    EXPECT_EQ(kinds(qel::utils::bound_reads::from_value(o.answer["reads"])),
              (std::set<std::string>{"table main.t", "view main.v"}))
        << o.answer;
    read.go_on();
    o = read.next();
    ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
    EXPECT_EQ(o.answer["rows"].size(), 3u) << o.answer;
  }
  {
    box::Steps read(request_for(dir, "sqlite", "lite.db", "query", "select upper(s) from t join v using (x)"));
    box::Outcome o = read.next();
    ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
    std::vector<std::string> read_names;
    for (const Value& event : o.answer["events"])
      if (event[0] == SQLITE_READ || event[0] == SQLITE_FUNCTION)
        read_names.push_back(event[0] == SQLITE_READ ? event[1].get<std::string>() : event[2].get<std::string>());
    EXPECT_NE(std::find(read_names.begin(), read_names.end(), "upper"), read_names.end()) << o.answer;
    EXPECT_NE(std::find(read_names.begin(), read_names.end(), "t"), read_names.end()) << o.answer;
    read.go_on();
    o = read.next();
    ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
    EXPECT_TRUE(o.answer["rows"].empty());
  }
  {
    // A table opened with none of its columns read (through a view too) is told with the database
    // SQLite finds it in, whatever the case of its name; a common table expression is not.
    box::Steps read(
        request_for(dir, "sqlite", "lite.db", "query", "with c as (select 1) select count(*) from \"T\", v, c"));
    const box::Outcome o = read.next();
    ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
    std::set<std::string> opened;
    for (const Value& event : o.answer["events"])
      if (event[0] == SQLITE_READ && event[2] == "")
        opened.insert(qel::json_text(event[1]) + " " + qel::json_text(event[3]));
    EXPECT_EQ(opened, (std::set<std::string>{R"("T" "main")", R"("t" "main")", R"("c" null)"})) << o.answer;
  }
  {
    // A query that does not parse is answered as such, before anything binds.
    box::Steps read(request_for(dir, "duckdb", "w.duckdb", "query", "select from where"));
    const box::Outcome o = read.next();
    ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
    EXPECT_EQ(o.answer["plan_error"], "failed") << o.answer;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / ".qel/tmp"));
}

// Opening a DuckDB file holds its whole catalog: a listing of one of 20,000 tables (more than a
// catalog read's 128 MiB to open) answers with the share its file's size gives it, within the budget.
TEST(SqlboxClient, AListingTakesTheMemoryItsCatalogNeeds) {
  TempDir dir;
  {
    qel::duck::Connection con(qel::duck::Database::open(dir / "w.duckdb"));
    con.query("BEGIN TRANSACTION");
    for (int s = 0; s < 100; ++s) {
      std::string batch = "CREATE SCHEMA area_" + std::to_string(s) + ";";
      for (int t = 0; t < 200; ++t)
        batch += "CREATE TABLE area_" + std::to_string(s) + ".table_" + std::to_string(t) + "(id INT);";
      con.query(batch);
    }
    con.query("COMMIT");
  }
  box::Request request =
      request_for(dir, "duckdb", "w.duckdb", "rows", "select count(*) as n from information_schema.tables");
  request.memory_bytes = box::catalog_listing_bytes("duckdb", dir / "w.duckdb");
  EXPECT_GT(request.memory_bytes, box::CATALOG_READ_MEMORY_BYTES);
  EXPECT_LE(request.memory_bytes, box::QUERY_MEMORY_BUDGET_BYTES);
  const box::Outcome o = box::run(request);
  ASSERT_EQ(o.ending, box::Ending::Answered) << o.words;
  EXPECT_EQ(o.answer["rows"], Value::parse("[[20000]]"));
  // A SQLite file reads its schema as a statement needs it; a file that is not there is no larger.
  EXPECT_EQ(box::catalog_listing_bytes("sqlite", dir / "w.duckdb"), box::CATALOG_READ_MEMORY_BYTES);
  EXPECT_EQ(box::catalog_listing_bytes("duckdb", dir / "gone.duckdb"), box::CATALOG_READ_MEMORY_BYTES);
}

// While a run of the user's claims the file, no read opens it; a read that cannot start within its
// time says so.
TEST(SqlboxClient, AClaimedFileIsNotOpened) {
  TempDir dir;
  qel::duck::Connection(qel::duck::Database::open(dir / "w.duckdb")).query("CREATE TABLE t (x INTEGER)");
  const qel::yieldlock::WriterClaim claim({qel::yieldlock::lock_file(dir.path(), dir / "w.duckdb")});
  EXPECT_EQ(box::run(request_for(dir, "duckdb", "w.duckdb", "rows", "select * from t")).ending,
            box::Ending::WriterPresent);
}

// The budget serves shares in the order they were asked: a large one waits for what is held, and
// a small one asked after it waits behind it, though it would fit; a share that cannot be had
// within its time gives up, and the one after it goes on.
TEST(SqlboxClient, SharesOfTheBudgetAreServedInTurn) {
  const auto clock = std::make_shared<qel::threads::ManualClock>();
  const qel::threads::ScopedClock on_manual_time(clock);
  std::vector<std::string> order;
  std::mutex order_mutex;
  const auto note = [&](const std::string& who) {
    const std::lock_guard lock(order_mutex);
    order.push_back(who);
  };
  std::optional<box::MemoryShare> held;
  held.emplace(box::QUERY_MEMORY_BYTES, std::chrono::seconds(1));
  std::thread large([&] {
    const box::MemoryShare share(box::QUERY_MEMORY_BYTES, std::chrono::seconds(100));
    note("large");
  });
  ASSERT_TRUE(qel::testing::wait_until([] { return box::detail::budget_state().waiting == 1; }));
  std::thread small([&] {
    const box::MemoryShare share(box::CATALOG_READ_MEMORY_BYTES, std::chrono::seconds(100));
    note("small");
  });
  std::thread late([&] {
    EXPECT_THROW(box::MemoryShare(box::CATALOG_READ_MEMORY_BYTES, std::chrono::seconds(5)), box::NoShare);
    note("gave up");
  });
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  EXPECT_EQ(box::detail::budget_state().waiting, 3u);
  clock->advance(std::chrono::seconds(6));
  late.join();
  // The small share would fit beside what is held, and still waits behind the large one.
  EXPECT_EQ(box::detail::budget_state().waiting, 2u);
  EXPECT_EQ(order, std::vector<std::string>{"gave up"});
  held.reset();
  large.join();
  small.join();
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(box::detail::budget_state().held, 0u);
}
