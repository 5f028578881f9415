/*
 * Drives a cache kept in a DuckDB file, both through its methods in this process and through the
 * pondstash binary in a child process, and checks returned totals, exact error texts and the rows
 * of the operation log. The fixture gives a test its own folder, and small helpers turn a thrown
 * CacheError, a single query value or the log into something that compares directly. Two facts
 * shape the order of steps: DuckDB locks its file against other processes, so a cache must be
 * closed before a child run that is meant to succeed, and open caches are counted in one
 * process-wide registry. The last tests close caches under running queries, and there the worker
 * thread and the closing thread race on purpose.
 */
#include "qel/federation/pondstash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "federation/pondstash_peer.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

namespace ps = qel::federation::pondstash;
using ps::CacheError;
using ps::Pondstash;
using ps::PondstashPeer;
using qel::Value;
using qel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string NOT_CONNECTED = "Not connected to cache database";
// The columns match what data_file writes, so its files can be inserted into a table made from
// this list.
const std::vector<std::pair<std::string, std::string>> ID_NAME = {{"id", "INT"}, {"name", "VARCHAR"}};

// Only a CacheError becomes text. Any other exception passes through and fails the test, or ends
// the process when it escapes on a worker thread.
template <typename Fn>
std::string cache_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const CacheError& e) {
    return e.what();
  }
  // A marker rather than an empty text, so that a failed comparison shows that nothing was thrown.
  return "<no CacheError>";
}

// The checked at() calls throw when the query gives no row, so an empty result cannot pass for a
// value.
Value scalar(Pondstash& cache, const std::string& sql) { return cache.execute_query(sql).rows.at(0).at(0); }

// Rows of the operation log as (table, operation, count) texts, in insertion order.
std::vector<std::string> log_rows(Pondstash& cache) {
  std::vector<std::string> out;
  // Two quick operations may carry the same timestamp, so the order comes from rowid. Reading the
  // log this way adds no row to it, which lets tests compare the whole list.
  auto result = cache.execute_query("SELECT table_name, operation, row_count FROM __qel_metadata ORDER BY rowid");
  // An operation without a total has a NULL row_count, written as "null": a create gives "s__t
  // CREATE null", an insert that leaves 5 rows gives "s__t INSERT 5".
  for (const auto& row : result.rows)
    out.push_back(row[0].get<std::string>() + " " + row[1].get<std::string>() + " " +
                  (row[2].is_null() ? "null" : std::to_string(row[2].get<std::int64_t>())));
  return out;
}

// A data file of `n` rows (id, name) written by a scratch in-memory database.
std::string data_file(const std::string& path, int n, const std::string& format) {
  // The scratch database keeps the cache under test out of it: its tables, its log and its file
  // lock are not touched.
  auto db = qel::duck::Database::open(":memory:");
  qel::duck::Connection conn(db);
  // range(n) stops before n, so n = 3 writes the ids 0, 1, 2 with the names n0, n1, n2. The delete
  // test counts on these values.
  conn.query("COPY (SELECT i::INT AS id, 'n' || i AS name FROM range(" + std::to_string(n) + ") t(i)) TO " +
             qel::duck::quote_literal(path) + " (FORMAT " + format + ")");
  return path;
}

// Runs the command line as a real child process. That is the way to see the file lock, because a
// second open inside this process would share DuckDB's instance instead of being refused.
qel::process::Result run_cli(const std::string& cwd, std::vector<std::string> args) {
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/pondstash"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The tool finds its cache through the current folder, so this picks the project it works on.
  opts.cwd = cwd;
  // Bounds a child that hangs, so that it cannot stall the whole test run.
  opts.timeout = std::chrono::seconds(60);
  return qel::process::run(opts);
}

class PondstashTest : public ::testing::Test {
 protected:
  // As a fixture member the folder outlives the caches that test bodies hold as locals, so their
  // files are closed before it goes.
  TempDir dir;
  std::string project() const { return dir.path(); }
};

// --- the cache file and its settings ------------------------------------------------------------

TEST_F(PondstashTest, ConstructionMakesTheFileSettingsAndMetadataTables) {
  const std::string root = dir / "proj";  // .qel and its parent do not exist yet
  Pondstash cache(root);
  EXPECT_EQ(cache.cache_dir, root + "/.qel");
  EXPECT_EQ(cache.cache_path, root + "/.qel/cache.duckdb");
  EXPECT_TRUE(qel::paths::is_file(cache.cache_path));
  EXPECT_TRUE(qel::paths::is_dir(root + "/.qel/tmp/duckdb"));
  EXPECT_EQ(scalar(cache, "SELECT current_setting('TimeZone')"), "UTC");
  EXPECT_EQ(scalar(cache, "SELECT current_setting('temp_directory')"), root + "/.qel/tmp/duckdb");

  // An underscore is a wildcard in LIKE, so each one is escaped to match itself. The ordering
  // fixes the list by table and then by column position.
  auto cols = cache.execute_query(
      "SELECT table_name || '.' || column_name || ' ' || data_type FROM information_schema.columns "
      "WHERE table_name LIKE '\\_\\_qel\\_%' ESCAPE '\\' ORDER BY table_name, ordinal_position");
  std::vector<std::string> texts;
  for (const auto& row : cols.rows) texts.push_back(row[0].get<std::string>());
  EXPECT_THAT(texts,
              ElementsAre("__qel_idx_sigs.idx_table VARCHAR", "__qel_idx_sigs.sig VARCHAR",
                          "__qel_metadata.table_name VARCHAR", "__qel_metadata.operation VARCHAR",
                          "__qel_metadata.timestamp TIMESTAMP", "__qel_metadata.row_count BIGINT",
                          "__qel_watermarks.model_name VARCHAR", "__qel_watermarks.watermark_column VARCHAR",
                          "__qel_watermarks.watermark_value VARCHAR", "__qel_watermarks.last_updated TIMESTAMP"));
  // The column list above says nothing about keys, so the primary key is looked up on its own.
  EXPECT_EQ(scalar(cache,
                   "SELECT count(*) FROM duckdb_constraints() WHERE table_name = '__qel_watermarks' "
                   "AND constraint_type = 'PRIMARY KEY'"),
            1);
}

TEST_F(PondstashTest, ProjectPathWithAQuoteStillGetsItsSpillFolder) {
  // The single quote would end an SQL literal early if the folder's path reached DuckDB unescaped.
  const std::string root = dir / "it's here";
  Pondstash cache(root);
  EXPECT_EQ(scalar(cache, "SELECT current_setting('temp_directory')"), root + "/.qel/tmp/duckdb");
}

// A limit can go four ways: taken, left empty without a log line, turned down by the cache's own
// size pattern, or passed by that pattern and refused by DuckDB. In none of them does construction
// fail; a limit that is not applied leaves DuckDB's default in force.
TEST_F(PondstashTest, MemoryLimitIsAppliedOrRefusedWithAWarning) {
  const std::string not_a_size =
      " is not a size DuckDB understands (e.g. \"8GB\", \"512MB\") — ignored, running with DuckDB's default";
  struct Case {
    std::string limit;
    bool applied;
    std::string warning;  // "" when none
  };
  const std::vector<Case> cases = {
      {"1GB", true, ""},
      {" 512 MiB ", true, ""},  // trimmed for DuckDB
      {"1.5 gib", true, ""},
      {"2TB", true, ""},
      {"", false, ""},  // nothing executed, nothing logged
      {"8G", false, "federation_memory_limit '8G'" + not_a_size},
      {"80%", false, "federation_memory_limit '80%'" + not_a_size},
      {"8 GBs", false, "federation_memory_limit '8 GBs'" + not_a_size},
      {".5GB", false, "federation_memory_limit '.5GB'" + not_a_size},
      // A digit of another script fits the pattern but not DuckDB's parser.
      {"\u0668GB", false, "federation_memory_limit '\u0668GB' was refused by DuckDB ("},
  };
  // The default limit depends on the machine's memory, so it is read from an untouched database
  // instead of being written down here.
  auto fresh = qel::duck::Database::open(":memory:");
  qel::duck::Connection oracle(fresh);
  const Value default_limit = oracle.query("SELECT current_setting('memory_limit')").rows[0][0];
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("limit '" + c.limit + "'");
    qel::log::Capture capture;
    // Each case gets a folder of its own (p0, p1, ...), so no case opens a file that an earlier
    // one set up.
    Pondstash cache(dir / ("p" + std::to_string(n++)), c.limit);
    const Value got = scalar(cache, "SELECT current_setting('memory_limit')");
    if (c.applied) {
      // DuckDB reports a limit in its own units, 1GB being 10^9 bytes or just under 954 MiB, so
      // the expected text comes from setting the same stripped limit on a second database and
      // reading it back.
      qel::duck::Connection probe(qel::duck::Database::open(":memory:"));
      probe.query("SET memory_limit = " + qel::duck::quote_literal(qel::text::strip(c.limit)));
      EXPECT_EQ(got, probe.query("SELECT current_setting('memory_limit')").rows[0][0]);
    } else {
      EXPECT_EQ(got, default_limit);
    }
    auto lines = capture.texts("qel.federation.pondstash");
    if (c.warning.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      // This has to be an ASSERT, since the next line reads the first element.
      ASSERT_EQ(lines.size(), 1u);
      // Only the start is compared, because a refusal by DuckDB goes on with DuckDB's own reason.
      EXPECT_THAT(lines[0], StartsWith(c.warning));
    }
  }
  // The refusal names DuckDB's own reason and what happens next.
  qel::log::Capture capture;
  Pondstash refused(dir / "refused", "\u0668GB");
  EXPECT_THAT(capture.texts("qel.federation.pondstash"),
              ElementsAre(AllOf(HasSubstr("Memory limit"), ::testing::EndsWith(") — running with its default"))));
}

TEST_F(PondstashTest, ReopeningKeepsEveryRowAndTable) {
  const std::string parquet = data_file(dir / "d.parquet", 3, "parquet");
  {
    Pondstash cache(project());
    cache.create_source_table("s", "t", ID_NAME);
    cache.insert_rows("s", "t", parquet);
    cache.set_watermark("m", "updated_at", "2024-01-01");
    cache.execute_query("INSERT INTO __qel_idx_sigs VALUES ('m__this__idx', 'sig1')");
    cache.execute_query("CREATE TABLE other_data AS SELECT 42 AS x");
    // Closing ends the first cache's hold on the file, so the reopened one reads what was really
    // stored.
    cache.close();
  }
  Pondstash again(project());
  EXPECT_EQ(scalar(again, "SELECT count(*) FROM s__t"), 3);
  EXPECT_EQ(scalar(again, "SELECT x FROM other_data"), 42);
  EXPECT_EQ(scalar(again, "SELECT sig FROM __qel_idx_sigs"), "sig1");
  // The log survives as well, and neither the reopening nor the watermark written above has added
  // a row to it.
  EXPECT_THAT(log_rows(again), ElementsAre("s__t CREATE null", "s__t INSERT 3"));
  ASSERT_TRUE(again.get_watermark("m"));
  EXPECT_EQ(again.get_watermark("m")->watermark_value, "2024-01-01");
}

TEST_F(PondstashTest, ALostCreationRaceStillCreatesTheOtherMetadataTables) {
  // The rival opens the file before any cache exists, so the folder has to be made by hand.
  qel::paths::make_dirs(dir / ".qel");
  // Another connection to the same database is creating __qel_metadata in a transaction of its own.
  qel::duck::Connection rival(qel::duck::Database::open(dir / ".qel/cache.duckdb"));
  // The transaction stays open while the cache is constructed, so the cache's own attempt to
  // create __qel_metadata collides with an uncommitted table of that name. Both connections live
  // in this process, so the file lock plays no part.
  rival.query(
      "BEGIN; CREATE TABLE __qel_metadata (table_name VARCHAR, operation VARCHAR, "
      "timestamp TIMESTAMP, row_count BIGINT)");
  Pondstash cache(project());
  // The rival's table becomes visible to others only with this commit. The list below then holds
  // it next to the two tables the cache made despite the collision.
  rival.query("COMMIT");
  EXPECT_EQ(scalar(cache, "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables"),
            "__qel_idx_sigs,__qel_metadata,__qel_watermarks");
}

TEST_F(PondstashTest, AFolderInTheWayOfTheCacheFolderIsTheFileSystemsError) {
  qel::testing::write_file(dir / ".qel", "a file, not a folder");
  // Handlers are tried in order, so CacheError stands first; below the general qel::Error it could
  // be swallowed there if it derives from it.
  try {
    Pondstash cache(project());
    FAIL() << "construction succeeded";
  } catch (const CacheError& e) {
    FAIL() << "expected the file system's error, got CacheError " << e.what();
  } catch (const qel::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(".qel"));
  }
}

// --- other processes and the command line -------------------------------------------------------

TEST_F(PondstashTest, AnotherProcessHoldingTheFileGetsThePrefixedErrorUntilClose) {
  Pondstash cache(project());
  // The cache above is still open on purpose: its lock is what makes the child fail.
  auto held = run_cli(project(), {"create", "s", "t"});
  EXPECT_EQ(held.code, 1);
  EXPECT_THAT(held.err, StartsWith("Error: Failed to connect to cache database: "));
  EXPECT_THAT(held.err, HasSubstr("lock"));
  // Gives the lock back. Without this the next two runs would fail in the same way as the first.
  cache.close();

  auto created = run_cli(project(), {"create", "s", "t"});
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out, "Created s__t\n");
  auto cleared = run_cli(project(), {"clear"});
  EXPECT_EQ(cleared.code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Cache cleared\n");

  Pondstash again(project());
  EXPECT_EQ(scalar(again, "SELECT count(*) FROM information_schema.tables WHERE table_name = 's__t'"), 0);
  // Clearing drops the table but keeps its CREATE row, and writes no row of its own.
  EXPECT_THAT(log_rows(again), ElementsAre("s__t CREATE null"));
}

TEST_F(PondstashTest, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, "Usage: pondstash [create|insert|delete|watermark] [args...]\n"},
      {{"create", "s"}, "Usage: create <source> <table>\n"},
      {{"watermark", "m"}, "Unknown command: watermark\n"},
      {{"insert"}, "Unknown command: insert\n"},
  };
  // These refusals go to standard output and leave standard error empty, whereas a failed
  // operation prints its "Error: " text on standard error. Both exit with 1.
  for (const auto& c : cases) {
    auto res = run_cli(project(), c.args);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, "");
  }
  // Every command but the bare usage works on the current folder's cache.
  EXPECT_TRUE(qel::paths::is_file(dir / ".qel/cache.duckdb"));
}

TEST_F(PondstashTest, ACacheFileThatCouldNotBeInitialisedIsRemoved) {
  // A full disk while the file is first created: the file-size limit makes every write past the
  // first 512 bytes fail, as a full disk would.
  qel::process::Options opts;
  // Going over the limit normally kills a process with SIGXFSZ. The ignored signal is inherited
  // across exec, so the write fails with an error that the tool can handle. $0 is the argument
  // after the script, the tool's path, and exec makes the exit code the tool's own.
  opts.argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" create s t",
               qel::testing::binary_dir() + "/bin/pondstash"};
  opts.cwd = project();
  opts.timeout = std::chrono::seconds(60);
  const auto full = qel::process::run(opts);
  EXPECT_EQ(full.code, 1) << full.out << full.err;
  EXPECT_THAT(full.err, StartsWith("Error: "));
  // Neither the half-written file nor its write-ahead log may stay behind, or the next run would
  // meet them as an existing cache.
  EXPECT_FALSE(qel::paths::lexists(dir / ".qel/cache.duckdb"));
  EXPECT_FALSE(qel::paths::lexists(dir / ".qel/cache.duckdb.wal"));
  // The next run starts afresh.
  const auto next = run_cli(project(), {"create", "s", "t"});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, "Created s__t\n");
}

TEST_F(PondstashTest, AnExistingCacheFileIsNeverRemovedOnFailure) {
  // Held by another process, the file cannot be opened here; it is not ours to remove.
  { Pondstash first(project()); }
  // Taken before the holder opens the file, so the equality at the end covers both the reopening
  // and the refused run.
  const auto size = std::filesystem::file_size(dir / ".qel/cache.duckdb");
  Pondstash holder(project());
  const auto held = run_cli(project(), {"create", "s", "t"});
  EXPECT_EQ(held.code, 1);
  EXPECT_TRUE(qel::paths::is_file(dir / ".qel/cache.duckdb"));
  EXPECT_EQ(std::filesystem::file_size(dir / ".qel/cache.duckdb"), size);
}

TEST_F(PondstashTest, EmptyAndNonUtf8NamesAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    std::string source, table, column, message;
  };
  const std::string prefix = "Failed to name cache table: the ";
  // The byte that breaks UTF-8 appears in the message as U+FFFD, the bytes EF BF BD. The three
  // samples break it differently: ff never occurs in UTF-8, c3 starts a two-byte character that is
  // cut off, and 80 is a continuation byte with nothing before it.
  const std::vector<Case> cases = {
      {"", "t", "id", prefix + "source name is empty"},
      {"s", "", "id", prefix + "table name is empty"},
      {"s\xff", "t", "id", prefix + "source name 's\xEF\xBF\xBD' is not valid UTF-8"},
      {"s", "t\xc3", "id", prefix + "table name 't\xEF\xBF\xBD' is not valid UTF-8"},
      {"s", "t", "", prefix + "column name is empty"},
      {"s", "t", "c\x80", prefix + "column name 'c\xEF\xBF\xBD' is not valid UTF-8"},
  };
  Pondstash cache(project());
  const auto tables = [&] { return scalar(cache, "SELECT count(*) FROM information_schema.tables"); };
  const Value before = tables();
  for (const auto& c : cases) {
    EXPECT_EQ(cache_error_of([&] { cache.create_source_table(c.source, c.table, {{c.column, "INT"}}); }), c.message);
    // Only creation takes a column name. Where the column is the valid "id", the fault lies in the
    // source or table name, so the other operations must refuse it with the same text.
    if (c.column == "id") {
      EXPECT_EQ(cache_error_of([&] { cache.drop_table(c.source, c.table); }), c.message);
      EXPECT_EQ(cache_error_of([&] { cache.truncate_table(c.source, c.table); }), c.message);
      EXPECT_EQ(cache_error_of([&] { cache.delete_rows(c.source, c.table, "true"); }), c.message);
    }
  }
  // The same table count and an empty log show that the names were refused before any statement
  // took effect.
  EXPECT_EQ(tables(), before);
  EXPECT_TRUE(log_rows(cache).empty());
  cache.close();

  // The command line refuses before it creates the cache file.
  TempDir fresh;
  const auto refused = run_cli(fresh.path(), {"create", "", "t"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Error: " + prefix + "source name is empty\n");
  EXPECT_FALSE(qel::paths::lexists(fresh / ".qel"));
}

// --- watermarks ---------------------------------------------------------------------------------

TEST_F(PondstashTest, WatermarksUpsertOneRowPerModelAndCarryQuotes) {
  Pondstash cache(project());
  EXPECT_FALSE(cache.get_watermark("orders"));

  cache.set_watermark("orders", "updated_at", "2024-01-01 00:00:00");
  const Value first = scalar(cache, "SELECT last_updated FROM __qel_watermarks");
  // A second call for the same model replaces both column and value. Pasted raw into a statement,
  // this value would close its literal and drop the log table; it has to come back letter for
  // letter.
  cache.set_watermark("orders", "o'id", "it's 42'); DROP TABLE __qel_metadata; --");
  auto wm = cache.get_watermark("orders");
  ASSERT_TRUE(wm);
  EXPECT_EQ(wm->watermark_column, "o'id");
  EXPECT_EQ(wm->watermark_value, "it's 42'); DROP TABLE __qel_metadata; --");
  EXPECT_EQ(scalar(cache, "SELECT count(*) FROM __qel_watermarks"), 1);
  // Not strictly greater, because both calls may fall on the same clock reading. The text form of
  // the timestamps sorts by time.
  EXPECT_GE(scalar(cache, "SELECT last_updated FROM __qel_watermarks").get<std::string>(), first.get<std::string>());

  // Names compare exactly, a quote in a name included.
  EXPECT_FALSE(cache.get_watermark("Orders"));
  cache.set_watermark("o'rders", "c", "v");
  EXPECT_EQ(cache.get_watermark("o'rders")->watermark_value, "v");
  EXPECT_EQ(cache.get_watermark("orders")->watermark_column, "o'id");

  // Watermark writes are not logged. The query also needs __qel_metadata to exist, so it shows
  // that the DROP inside the value never ran.
  EXPECT_THAT(log_rows(cache), ::testing::IsEmpty());
}

// --- source tables and the operation log --------------------------------------------------------

TEST_F(PondstashTest, CreateKeepsAnExistingTableAndLogsEachTime) {
  Pondstash cache(project());
  cache.create_source_table("s", "t", ID_NAME);
  // The table exists by now, so these other columns are ignored without an error, yet the call is
  // logged like the first.
  cache.create_source_table("s", "t", {{"other", "DOUBLE"}});
  auto cols = cache.execute_query(
      "SELECT column_name, data_type FROM information_schema.columns "
      "WHERE table_name = 's__t' ORDER BY ordinal_position");
  // INT is an alias in DuckDB and reads back as INTEGER.
  EXPECT_EQ(Value(cols.rows), Value::parse(R"([["id", "INTEGER"], ["name", "VARCHAR"]])"));
  EXPECT_THAT(log_rows(cache), ElementsAre("s__t CREATE null", "s__t CREATE null"));
  EXPECT_THAT(scalar(cache, "SELECT max(timestamp) FROM __qel_metadata").get<std::string>(), StartsWith("20"));

  // A table without columns and an unknown type are both refused by name, and a failed creation
  // leaves no log row, so the count below stays at 2.
  EXPECT_THAT(cache_error_of([&] { cache.create_source_table("s", "empty", {}); }),
              StartsWith("Failed to create cache table s__empty: "));
  EXPECT_THAT(cache_error_of([&] {
                cache.create_source_table("s", "bad", {{"id", "NOSUCHTYPE"}});
              }),
              StartsWith("Failed to create cache table s__bad: "));
  EXPECT_EQ(log_rows(cache).size(), 2u);
}

// Inserts and deletes return the table's total afterwards, not the number of rows they touched,
// and log that same total. The ids 0..4 give 5, then 0..9 bring it to 15; "id >= 7" takes 7, 8 and
// 9 from the second file and leaves 12.
TEST_F(PondstashTest, InsertDeleteTruncateDropGiveTotalsAndLogThem) {
  Pondstash cache(project());
  cache.create_source_table("s", "t", ID_NAME);
  EXPECT_EQ(cache.insert_rows("s", "t", data_file(dir / "five.csv", 5, "csv"), "csv"), 5);
  EXPECT_EQ(cache.insert_rows("s", "t", data_file(dir / "ten.parquet", 10, "parquet")), 15);
  EXPECT_EQ(cache.delete_rows("s", "t", "id >= 7 AND name LIKE 'n%'"), 12);
  // Matches no row, which is no error: the total stays 12 and the operation is still logged.
  EXPECT_EQ(cache.delete_rows("s", "t", "id > 1000"), 12);
  cache.truncate_table("s", "t");
  EXPECT_EQ(cache.insert_rows("s", "t", data_file(dir / "four.parquet", 4, "parquet"), "parquet"), 4);
  cache.drop_table("s", "t");
  // Dropping a table that never existed succeeds and is logged too.
  cache.drop_table("s", "never");
  EXPECT_THAT(log_rows(cache),
              ElementsAre("s__t CREATE null", "s__t INSERT 5", "s__t INSERT 15", "s__t DELETE 12", "s__t DELETE 12",
                          "s__t TRUNCATE null", "s__t INSERT 4", "s__t DROP null", "s__never DROP null"));
}

TEST_F(PondstashTest, AnOperationLogRowThatCannotBeWrittenIsADebugLineAndTheOperationStands) {
  Pondstash cache(project());
  // With the log table gone, each later attempt to write a log row fails while the cache itself
  // stays usable.
  cache.execute_query("DROP TABLE __qel_metadata");
  qel::log::Capture capture;
  cache.create_source_table("s", "t", ID_NAME);
  EXPECT_EQ(cache.insert_rows("s", "t", data_file(dir / "two.csv", 2, "csv"), "csv"), 2);
  std::vector<std::string> debug;
  for (const auto& line : capture.lines())
    if (line.logger == "qel.federation.pondstash" && line.level == spdlog::level::debug) debug.push_back(line.text);
  EXPECT_THAT(debug, ElementsAre(HasSubstr("CREATE of s__t not logged"), HasSubstr("INSERT of s__t not logged")));
}

TEST_F(PondstashTest, TableOperationFailuresCarryTheirPrefix) {
  Pondstash cache(project());
  cache.create_source_table("s", "t", ID_NAME);
  const std::string parquet = data_file(dir / "d.parquet", 2, "parquet");
  // The baseline for the end of the test: none of the failures in between may add a log row.
  const std::size_t logged = log_rows(cache).size();

  // A missing file is reported by its path alone, without the "Failed to insert rows" prefix that
  // the failures below carry.
  EXPECT_EQ(cache_error_of([&] { cache.insert_rows("s", "t", dir / "missing.parquet"); }),
            "Data file not found: " + (dir / "missing.parquet"));
  EXPECT_EQ(cache_error_of([&] { cache.insert_rows("s", "t", parquet, "json"); }),
            "Failed to insert rows into s__t: Unsupported format: json");
  // The format name is compared exactly, so upper case is refused although "parquet" is accepted.
  EXPECT_EQ(cache_error_of([&] { cache.insert_rows("s", "t", parquet, "PARQUET"); }),
            "Failed to insert rows into s__t: Unsupported format: PARQUET");
  EXPECT_THAT(cache_error_of([&] { cache.insert_rows("s", "nope", parquet); }),
              AllOf(StartsWith("Failed to insert rows into s__nope: "), HasSubstr("s__nope")));
  EXPECT_THAT(cache_error_of([&] { cache.insert_rows("s", "t", dir / "d.parquet", "csv"); }),
              StartsWith("Failed to insert rows into s__t: "));
  EXPECT_THAT(cache_error_of([&] { cache.delete_rows("s", "t", "no_such_column = 1"); }),
              StartsWith("Failed to delete rows from s__t: "));
  EXPECT_THAT(cache_error_of([&] { cache.truncate_table("s", "nope"); }), StartsWith("Failed to truncate s__nope: "));
  EXPECT_THAT(cache_error_of([&] { cache.execute_query("SELEC 1"); }), StartsWith("Failed to execute query: "));
  EXPECT_EQ(log_rows(cache).size(), logged);
}

TEST_F(PondstashTest, NamesAndPathsWithQuotesAreCarriedAsThemselves) {
  Pondstash cache(project());
  const std::string path = data_file(dir / "it's.parquet", 3, "parquet");
  cache.create_source_table("my src", "t\"x", {{"id", "INT"}, {"na\"me", "VARCHAR"}});
  EXPECT_EQ(cache.insert_rows("my src", "t\"x", path), 3);
  // Inside a quoted SQL identifier a double quote is written twice, so this names the table my
  // src__t"x and its column na"me. The log below holds the plain name without the doubling.
  EXPECT_EQ(scalar(cache, "SELECT count(\"na\"\"me\") FROM \"my src__t\"\"x\""), 3);
  EXPECT_THAT(log_rows(cache), ElementsAre("my src__t\"x CREATE null", "my src__t\"x INSERT 3"));
}

// Clearing is aimed at base tables in the main schema that are not the cache's own. The view, the
// table in another schema and the three __qel_ tables with their rows stay, even the signature row
// of the dropped m__this__idx.
TEST_F(PondstashTest, ClearCacheDropsOnlyCachedBaseTables) {
  Pondstash cache(project());
  cache.create_source_table("s", "t", ID_NAME);
  cache.execute_query("CREATE TABLE m__this__idx AS SELECT 1 AS x");
  cache.execute_query("CREATE VIEW a_view AS SELECT 1 AS x");
  cache.execute_query("CREATE SCHEMA other; CREATE TABLE other.kept AS SELECT 1 AS x");
  cache.execute_query("INSERT INTO __qel_idx_sigs VALUES ('m__this__idx', 'sig')");
  cache.set_watermark("m", "c", "v");
  const auto before = log_rows(cache);

  cache.clear_cache();

  // information_schema.tables lists views as well, so a_view appears beside the tables.
  auto left = cache.execute_query("SELECT table_schema || '.' || table_name FROM information_schema.tables ORDER BY 1");
  std::vector<std::string> names;
  for (const auto& row : left.rows) names.push_back(row[0].get<std::string>());
  EXPECT_THAT(names, ElementsAre("main.__qel_idx_sigs", "main.__qel_metadata", "main.__qel_watermarks", "main.a_view",
                                 "other.kept"));
  EXPECT_EQ(log_rows(cache), before);
  EXPECT_EQ(scalar(cache, "SELECT count(*) FROM __qel_idx_sigs"), 1);
  EXPECT_EQ(scalar(cache, "SELECT count(*) FROM __qel_watermarks"), 1);
}

// --- closing ------------------------------------------------------------------------------------

TEST_F(PondstashTest, AClosedCacheRefusesEverythingButTheLogWriter) {
  Pondstash cache(project());
  cache.close();
  // Closing twice is allowed; the second call has nothing left to do.
  cache.close();
  EXPECT_FALSE(cache.connected());
  // A real file, so that the insert below can be refused only for the closed connection.
  const std::string f = data_file(dir / "d.parquet", 1, "parquet");
  const std::vector<std::function<void()>> ops = {
      [&] { cache.get_watermark("m"); },
      [&] { cache.set_watermark("m", "c", "v"); },
      [&] { cache.create_source_table("s", "t", ID_NAME); },
      [&] { cache.insert_rows("s", "t", f); },
      [&] { cache.insert_rows("s", "t", dir / "missing"); },  // the connected check comes first
      [&] { cache.delete_rows("s", "t", "true"); },
      [&] { cache.truncate_table("s", "t"); },
      [&] { cache.drop_table("s", "t"); },
      [&] { cache.execute_query("SELECT 1"); },
      [&] { cache.clear_cache(); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(cache_error_of(ops[i]), NOT_CONNECTED) << "op " << i;
  // The log writer is reached through the peer because it is private. It must not throw even
  // without a connection, since a log row that cannot be written may not undo the operation it
  // describes.
  EXPECT_NO_THROW(PondstashPeer::log_operation(cache, "s__t", "CREATE"));
}

TEST_F(PondstashTest, CloseOpenCachesCountsTheCachesItClosed) {
  // The registry is shared by the whole process, so this also checks that earlier tests left no
  // cache open in it.
  EXPECT_EQ(ps::close_open_caches(), 0);
  Pondstash a(dir / "a");
  Pondstash b(dir / "b");
  Pondstash shared(dir / "a");  // same file, same process: shares DuckDB's instance
  b.close();
  { Pondstash dropped(dir / "c"); }  // destroyed unclosed: left the registry with its file
  // The count is of cache objects, not files: a and shared use one file and count as two, while b
  // was already closed and dropped is gone.
  EXPECT_EQ(ps::close_open_caches(), 2);
  EXPECT_FALSE(a.connected());
  EXPECT_FALSE(shared.connected());
  EXPECT_EQ(cache_error_of([&] { a.execute_query("SELECT 1"); }), NOT_CONNECTED);
  EXPECT_EQ(ps::close_open_caches(), 0);
  // Every file is free for another process now.
  EXPECT_EQ(run_cli(dir / "a", {"clear"}).code, 0);
  EXPECT_EQ(run_cli(dir / "c", {"clear"}).code, 0);
}

TEST_F(PondstashTest, LeavingAScopeByAnErrorClosesTheCacheAndKeepsTheError) {
  try {
    Pondstash cache(project());
    cache.create_source_table("s", "t", ID_NAME);
    // Unwinding destroys the cache before the handler runs. The original error has to arrive
    // unchanged, and the zero count below shows that the destructor closed the cache.
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_EQ(ps::close_open_caches(), 0);
  EXPECT_EQ(run_cli(project(), {"clear"}).code, 0);
}

TEST_F(PondstashTest, ClosingFromAnotherThreadInterruptsARunningQuery) {
  Pondstash cache(project());
  std::atomic<bool> started{false};
  std::string error;
  std::thread worker([&] {
    started = true;
    // The filter has to be tested over 10^12 numbers, so the count will not finish by itself
    // during the test. The error text is read only after the join, so it needs no lock.
    error =
        cache_error_of([&] { cache.execute_query("SELECT count(*) FROM range(1000000000000) a(i) WHERE i % 7 = 3"); });
  });
  while (!started) std::this_thread::yield();
  // The flag is set before the query begins, so it shows only that the thread runs. The pause
  // makes it likely, not certain, that the query is under way, hence the two accepted outcomes
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ps::close_open_caches(), 1);
  worker.join();
  // Either the query was stopped, or the close came first and the query never ran.
  EXPECT_THAT(error, ::testing::AnyOf(StartsWith("Failed to execute query: INTERRUPT"), NOT_CONNECTED));
  EXPECT_EQ(run_cli(project(), {"clear"}).code, 0);
}

TEST_F(PondstashTest, ClosingStopsAStatementThatIsJustStarting) {
  // The close lands while the statement is being set up (parsed, planned): an interrupt that
  // DuckDB forgets there must not leave the close waiting out the whole statement.
  // The statement runs for minutes, so a close that waits it out is told apart from a slow close
  // on a loaded machine by a wide margin.
  const std::string slow = "SELECT count(*) FROM range(1000000000000) a(i) WHERE i % 7 = 3";
  // Where the close lands within the statement's start varies from run to run, so the race is
  // repeated; one round could miss the narrow moment.
  for (int round = 0; round < 30; ++round) {
    Pondstash cache(project());
    std::mutex mutex;
    std::condition_variable cv;
    bool going = false;
    std::string error;
    std::thread worker([&] {
      {
        // The lock is released before the query. Held through it, it would keep the main thread
        // from returning from its wait until the statement had ended.
        std::lock_guard lock(mutex);
        going = true;
      }
      cv.notify_all();
      error = cache_error_of([&] { cache.execute_query(slow); });
    });
    {
      std::unique_lock lock(mutex);
      // The predicate covers a worker that notified before this wait began, and spurious wake-ups.
      cv.wait(lock, [&] { return going; });
    }
    const auto start = std::chrono::steady_clock::now();
    cache.close();
    // Measured before the join, so the time is that of the close alone.
    const auto took = std::chrono::steady_clock::now() - start;
    worker.join();
    // Twenty seconds leaves room for a slow machine and is still far below the minutes the whole
    // statement would take.
    EXPECT_LT(took, std::chrono::seconds(20)) << "round " << round << ": " << error;
    EXPECT_THAT(error, ::testing::AnyOf(StartsWith("Failed to execute query: INTERRUPT"), NOT_CONNECTED));
    // Nothing starts on a closed cache.
    EXPECT_EQ(cache_error_of([&] { cache.execute_query("SELECT 1"); }), NOT_CONNECTED);
  }
}

}  // namespace
