#include "qel/metadata/store.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "qel/core/duck.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "support/testing.hpp"

namespace qel::metadata::store {
namespace {

constexpr const char* HOLD_ENV = "QEL_STORE_HOLD_PROBE";

LandedRecord landing_of(const std::string& relation) {
  LandedRecord r;
  r.connection = "dev";
  r.engine = "duckdb";
  r.schema = "main";
  r.relation = relation;
  r.model_name = relation;
  r.kind = "seed";
  r.lane = "seed";
  return r;
}

}  // namespace

// The other process of the lock tests: records one landing on a store that keeps its writer
// open, says "held", and holds the file until SIGUSR1.
int hold_store(const std::string& project_dir) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  MetadataStore store(project_dir);
  store.keep_writer();
  store.record_landed(landing_of("held_" + std::to_string(::getpid())));
  std::printf("held\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&usr1, &sig);
  return 0;
}

constexpr const char* RECORD_ENV = "QEL_STORE_RECORD_PROBE";
constexpr const char* RECORD_NAME_ENV = "QEL_STORE_RECORD_NAME";

// A writer of the race test: pinned to one CPU (a small runner, where writers that find one
// broken store interleave most), says "ready", waits for SIGUSR1, then records three landings on a
// store that keeps its writer open, as a seed run does; says "moved" if it moved the store aside.
int record_three(const std::string& project_dir, const std::string& name) {
  cpu_set_t one;
  CPU_ZERO(&one);
  if (::sched_getaffinity(0, sizeof one, &one) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &one)) {
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        break;
      }
  }
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&usr1, &sig);
  try {
    MetadataStore store(project_dir);
    store.keep_writer();
    store.set_notices({{}, [](const std::string&) { std::printf("moved\n"); }});
    for (int i = 0; i < 3; ++i) store.record_landed(landing_of(name + "_" + std::to_string(i)));
    store.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

namespace {

// Starts the holding process on the project's store and waits until it holds the file.
std::unique_ptr<process::Child> start_holder(const std::string& project_dir) {
  process::Options opts;
  opts.argv = {paths::realpath("/proc/self/exe")};
  opts.env[HOLD_ENV] = project_dir;
  auto [child, line] = testing::start_until_first_line(opts);
  EXPECT_EQ(line, std::optional<std::string>("held"));
  return std::move(child);
}

// A store that another process holds open (a seed run keeps it from its first landing to the end
// of its loads) is waited for, by writers and readers alike, and read or written once it is free.
TEST(MetadataStore, OpenersWaitForAStoreAnotherProcessHolds) {
  testing::TempDir dir;
  auto holder = start_holder(dir.path());
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    writing = true;
    MetadataStore(dir.path()).record_landed(landing_of("orders"));
  });
  while (!writing) std::this_thread::yield();
  ASSERT_TRUE(holder->signal(SIGUSR1));
  EXPECT_EQ(holder->wait().code, 0);
  writer.join();

  holder = start_holder(dir.path());
  std::vector<Value> rows;
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    reading = true;
    rows = MetadataStore(dir.path()).table_rows("landed_relations");
  });
  while (!reading) std::this_thread::yield();
  ASSERT_TRUE(holder->signal(SIGUSR1));
  EXPECT_EQ(holder->wait().code, 0);
  reader.join();
  ASSERT_EQ(rows.size(), 3u);  // both holders' landings and the waiting writer's
  EXPECT_EQ(rows[1]["relation"], "orders");
}

// A store that keeps its writer open records many times on one opening, and its readers see what
// it wrote; close() lets another process have the file.
TEST(MetadataStore, KeptWriterServesWritesAndReads) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  store.keep_writer();
  EXPECT_FALSE(store.exists());  // nothing opened yet
  store.record_landed(landing_of("a"));
  store.record_landed(landing_of("b"));
  EXPECT_EQ(store.table_rows("landed_relations").size(), 2u);
  store.record_relation("src", std::nullopt, "raw", "t", {"id"});
  EXPECT_EQ(store.pk_for("src", "raw", "t"), (std::vector<std::string>{"id"}));
  store.close();
  auto holder = start_holder(dir.path());
  ASSERT_TRUE(holder->signal(SIGUSR1));
  EXPECT_EQ(holder->wait().code, 0);
  EXPECT_EQ(MetadataStore(dir.path()).table_rows("landed_relations").size(), 3u);
}

// A run opens its kept writer ahead, on another thread, while it waits on its first load: the
// opening makes no store where there was none, waits out another process's hold like any opener,
// and serves the run's writes and reads; close() frees the file.
TEST(MetadataStore, WriterOpenedAheadWaitsForTheFileAndServesTheRun) {
  testing::TempDir dir;
  {
    MetadataStore store(dir.path());
    store.keep_writer();
    store.open_writer_ahead();
    EXPECT_FALSE(store.exists());  // no store of its own making
    store.record_landed(landing_of("first"));
  }
  auto holder = start_holder(dir.path());
  MetadataStore store(dir.path());
  store.keep_writer();
  store.open_writer_ahead();  // waits, on its own thread, for the holder
  ASSERT_TRUE(holder->signal(SIGUSR1));
  EXPECT_EQ(holder->wait().code, 0);
  store.record_landed(landing_of("second"));
  store.open_writer_ahead();  // the writer is open: nothing more
  EXPECT_EQ(store.table_rows("landed_relations").size(), 3u);
  store.close();
  holder = start_holder(dir.path());  // the file is free again
  ASSERT_TRUE(holder->signal(SIGUSR1));
  EXPECT_EQ(holder->wait().code, 0);
  EXPECT_EQ(MetadataStore(dir.path()).table_rows("landed_relations").size(), 4u);
}

// Lines an opener tells, gathered from whichever thread tells them.
struct Told {
  std::mutex m;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m);
      lines.push_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(m);
    return lines;
  }
};

// A store held by another process past the wait: the opener tells once that it waits, naming the
// file and the holder's pid, then fails naming both; the wait is the store's one wait, so its
// later openers, reader and writer alike, try once and never wait again.
TEST(MetadataStore, AStoreHeldPastTheWaitIsNamedAndWaitedForOnce) {
  testing::TempDir dir;
  auto holder = start_holder(dir.path());
  const std::string pid = std::to_string(holder->pid());
  auto clock = std::make_shared<threads::ManualClock>();
  threads::ScopedClock scoped(clock);
  MetadataStore store(dir.path());
  Told told;
  store.set_notices({told.sink(), {}});
  auto opening = std::async(std::launch::async, [&] { store.open(); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(LOCK_WAIT + std::chrono::seconds(1));
  try {
    opening.get();
    ADD_FAILURE() << "a held store opened";
  } catch (const StoreHeld& e) {
    EXPECT_EQ(std::string(e.what()),
              store.path() + ": held by another process (pid " + pid + ") past the wait of 30 s");
    EXPECT_EQ(e.holder, holder->pid());
  }
  auto again = std::async(std::launch::async, [&] {
    EXPECT_THROW(store.open(), StoreHeld);
    EXPECT_THROW(store.record_landed(landing_of("late")), StoreHeld);
  });
  // An opener that waited again would sleep on the standing clock until the stop below.
  if (again.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a later opener waited";
    store.cancel_wait();
  }
  again.get();
  EXPECT_EQ(told.all(), (std::vector<std::string>{"The metadata store " + store.path() +
                                                  " is held by another process (pid " + pid + ")"}));
  ASSERT_TRUE(holder->signal(SIGUSR1));
  EXPECT_EQ(holder->wait().code, 0);
}

// A store that is no DuckDB database (empty, foreign bytes, a real store cut in half): a reader
// names it and says what to do, leaving it as it is; a writer moves it aside (its bytes kept under
// "<name>.corrupt-<stamp>", nothing deleted), tells where once, and records on a new store.
TEST(MetadataStore, ABrokenStoreIsNamedByReadersAndMovedAsideByWriters) {
  std::string whole;
  {
    testing::TempDir src;
    MetadataStore(src.path()).record_landed(landing_of("first"));
    {
      duck::Connection con(duck::Database::open(store_path(src.path())));
      con.query(
          "insert into landed_relations (connection, relation, column_types) select 'dev', 'r' || i, "
          "repeat(md5(i::varchar), 8) from range(20000) t(i)");
    }
    whole = testing::read_file(store_path(src.path()));
  }
  std::string foreign(65536, '\0');
  for (std::size_t i = 0; i < foreign.size(); ++i) foreign[i] = static_cast<char>((i * 7919 + 13) % 251);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"foreign bytes", foreign},
      {"cut in half", whole.substr(0, whole.size() / 2)},
  };
  for (const auto& [what, bytes] : cases) {
    testing::TempDir dir;
    const std::string path = store_path(dir.path());
    testing::write_file(path, bytes);
    try {
      MetadataStore(dir.path()).table_rows("landed_relations");
      ADD_FAILURE() << what << ": read";
    } catch (const StoreBroken& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path + ": not a valid DuckDB database file — ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("move it aside"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::read_file(path), bytes) << what;

    Told moved;
    MetadataStore store(dir.path());
    store.set_notices({{}, moved.sink()});
    store.record_landed(landing_of("new"));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/.qel")) {
      const std::string name = entry.path().filename().string();
      if (text::starts_with(name, "metadata.duckdb.corrupt-") && !text::ends_with(name, ".wal")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u) << what;
    EXPECT_EQ(testing::read_file(dir.path() + "/.qel/" + aside[0]), bytes) << what;
    EXPECT_EQ(moved.all(), (std::vector<std::string>{"The metadata store " + path +
                                                     " was not a valid DuckDB database file: moved aside to " +
                                                     aside[0] + ", and a new store started"}))
        << what;
    const auto rows = store.table_rows("landed_relations");
    ASSERT_EQ(rows.size(), 1u) << what;
    EXPECT_EQ(rows[0]["relation"], "new");
  }
}

// Several writers that find one store of random bytes at once, round after round: one moves it
// aside (its bytes kept), the others record on the new store it started, and every landing of
// every writer is there.
TEST(MetadataStore, ABrokenStoreMetByWritersAtOnceIsMovedAsideOnce) {
  std::string bytes(32768, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dir;
    testing::write_file(store_path(dir.path()), bytes);
    std::vector<std::unique_ptr<process::Child>> writers;
    std::vector<std::string> expected;
    for (int w = 0; w < 4; ++w) {
      process::Options opts;
      opts.argv = {paths::realpath("/proc/self/exe")};
      opts.env[RECORD_ENV] = dir.path();
      opts.env[RECORD_NAME_ENV] = "w" + std::to_string(w);
      auto [child, line] = testing::start_until_first_line(opts);
      ASSERT_EQ(line, std::optional<std::string>("ready"));
      writers.push_back(std::move(child));
      for (int i = 0; i < 3; ++i) expected.push_back("w" + std::to_string(w) + "_" + std::to_string(i));
    }
    for (auto& w : writers) ASSERT_TRUE(w->signal(SIGUSR1));
    int moved = 0;
    for (auto& w : writers) {
      const auto r = w->wait();
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out.rfind("ready\n", 0), 0u) << r.out;
      moved += r.out == "ready\nmoved\n" ? 1 : 0;
    }
    EXPECT_EQ(moved, 1);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/.qel")) {
      const std::string name = entry.path().filename().string();
      if (text::starts_with(name, "metadata.duckdb.corrupt-")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u) << text::join(aside, " ");
    EXPECT_EQ(testing::read_file(dir.path() + "/.qel/" + aside[0]), bytes);
    std::vector<std::string> landed;
    for (const auto& row : MetadataStore(dir.path()).table_rows("landed_relations"))
      landed.push_back(row["relation"].get<std::string>());
    std::sort(landed.begin(), landed.end());
    EXPECT_EQ(landed, expected);
  }
}

// A landed record carries its landing's number in the ledger's sequence, which orders it whatever
// its time says (here the clock runs backwards): a landing recorded late never replaces a later
// one, a removal with a mark takes only what was numbered up to it and keeps a landing it took but
// recorded after it out, until a later landing of the relation.
TEST(MetadataStore, LandedRecordsFollowTheLedgersOrderNotTheClock) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  const auto numbered = [](const std::string& relation, long long seq, long long rows) {
    LandedRecord r = landing_of(relation);
    r.seq = seq;
    r.landed_at = 2000.0 - static_cast<double>(seq);
    r.rows = rows;
    return r;
  };
  const auto rows_of = [&](const std::string& relation) -> std::optional<long long> {
    for (const auto& row : store.landed())
      if (row["relation"] == relation) return row["rows"].get<long long>();
    return std::nullopt;
  };
  EXPECT_EQ(store.sequence_seen(), 0) << "no store yet";
  EXPECT_TRUE(store.record_landed(numbered("b", 2, 2)));
  EXPECT_FALSE(store.record_landed(numbered("b", 1, 1)));  // kept while the store was held: it comes late
  EXPECT_EQ(rows_of("b"), 2);
  EXPECT_EQ(store.sequence_seen(), 2);
  EXPECT_EQ(store.landed()[0]["recorded_at"], "1970-01-01 00:33:18");

  EXPECT_EQ(store.remove_landed({{"dev", std::nullopt, "b", 1}}), 0) << "it landed after the drop's mark";
  EXPECT_EQ(store.remove_landed({{"dev", std::string("MAIN"), "b", 5}}), 1);
  EXPECT_EQ(store.sequence_seen(), 5) << "the drop's mark is remembered";
  EXPECT_FALSE(store.record_landed(numbered("b", 4, 3)));  // taken by that drop, recorded after it
  EXPECT_EQ(rows_of("b"), std::nullopt);
  store.record_landed(numbered("b", 6, 4));  // landed after it
  EXPECT_EQ(rows_of("b"), 4);
  store.record_landed(numbered("b", 5, 5));
  EXPECT_EQ(rows_of("b"), 4);

  // A removal without a mark takes what it names, and leaves nothing behind to keep out.
  EXPECT_EQ(store.remove_landed({{"dev", std::nullopt, "b"}}), 1);
  store.record_landed(numbered("b", 1, 6));
  EXPECT_EQ(rows_of("b"), 6);
}

// The number kept beside the store counts for no more than the store holds: one behind it (a 0,
// an old copy) gives way to the store's own rows; one that leaves no room, however large, is set
// aside (kept, under a name no run reads) and said once in one line; a store whose rows hold a
// number past the last refuses, naming itself.
TEST(MetadataStore, TheSequenceFloorIsTheStoresOwnWithRoomToGoOn) {
  struct Case {
    const char* kept;
    long long floor;
    bool set_aside;
  };
  const std::vector<Case> cases = {{"0\n", 7, false},
                                   {"3\n", 7, false},
                                   {"12\n", 12, false},
                                   {"9007199254740991\n", 7, true},
                                   {"9223372036854775807\n", 7, true},
                                   {"99999999999999999999999\n", 7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    testing::TempDir dir;
    {
      MetadataStore store(dir.path());
      LandedRecord r = landing_of("a");
      r.seq = 7;
      ASSERT_TRUE(store.record_landed(r));
    }
    const std::string kept = sequence_path(dir.path());
    ASSERT_EQ(testing::read_file(kept), "7\n");
    testing::write_file(kept, c.kept);
    log::Capture capture;
    EXPECT_EQ(sequence_floor(dir.path()), c.floor);
    EXPECT_EQ(sequence_floor(dir.path()), c.floor);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/.qel"))
      if (text::starts_with(e.path().filename().string(), "metadata.sequence.no-room-"))
        aside.push_back(e.path().string());
    const auto lines = capture.texts("qel.metadata.store");
    const auto said = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return text::starts_with(l, kept + " holds ") &&
             l.find("set aside as metadata.sequence.no-room-") != std::string::npos;
    });
    EXPECT_EQ(said, c.set_aside ? 1 : 0);
    ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u);
    if (c.set_aside) {
      EXPECT_EQ(testing::read_file(aside[0]), c.kept);
    }
  }

  testing::TempDir dir;
  MetadataStore store(dir.path());
  LandedRecord r = landing_of("b");
  r.seq = 1;
  ASSERT_TRUE(store.record_landed(r));
  // A drop's mark a store kept before numbers had a last one.
  ASSERT_EQ(store.remove_landed({{"dev", std::nullopt, "b", std::numeric_limits<long long>::max()}}), 1);
  store.close();
  EXPECT_EQ(testing::read_file(sequence_path(dir.path())), "1\n") << "a number without room is not kept";
  try {
    sequence_floor(dir.path());
    ADD_FAILURE() << "a floor past the last number";
  } catch (const SequenceNoRoom& e) {
    EXPECT_EQ(std::string(e.what()).rfind(store_path(dir.path()) + " holds the number 9223372036854775807", 0), 0u)
        << e.what();
  }
}

// The relations a capture saw are recorded once each, in the order seen; a name that is no
// valid UTF-8 (a file's, on a bucket connection) with U+FFFD in place of its bad bytes.
TEST(MetadataStore, CapturedRelationsOnceInOrderWithBadBytesReplaced) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  const std::string bad = std::string("data/b\xff") + "d.csv";
  store.capture_relations("files", std::nullopt,
                          {{std::nullopt, "data/z.csv"},
                           {std::nullopt, bad},
                           {std::nullopt, "data/a.csv"},
                           {std::nullopt, "data/z.csv"},
                           {std::nullopt, bad}},
                          true);
  std::vector<std::string> tables;
  for (const auto& r : store.current("files")) tables.push_back(r["table"].get<std::string>());
  EXPECT_EQ(tables, (std::vector<std::string>{"data/z.csv",
                                              "data/b\xef\xbf\xbd"
                                              "d.csv",
                                              "data/a.csv"}));
}

// A reader in the process that holds the store's writer (a portal request while a capture
// writes) reads through the writer's open database, and sees what it committed.
TEST(MetadataStore, AReaderBesideThisProcesssWriterReadsThroughIt) {
  testing::TempDir dir;
  MetadataStore(dir.path()).record_landed(landing_of("first"));
  MetadataStore writer(dir.path());
  writer.keep_writer();
  writer.record_landed(landing_of("second"));
  EXPECT_EQ(MetadataStore(dir.path()).table_rows("landed_relations").size(), 2u);
  writer.close();
  EXPECT_EQ(MetadataStore(dir.path()).table_rows("landed_relations").size(), 2u);
}

// A store written before its newest column (every table there, one column short, and DuckDB's
// default block size) is brought up to date by its first writer, and keeps its rows.
TEST(MetadataStore, AStoreOfAnEarlierLayoutIsBroughtUpToDate) {
  testing::TempDir dir;
  paths::make_dirs(dir.path() + "/.qel");
  {
    duck::Connection con(duck::Database::open(dir.path() + "/.qel/metadata.duckdb"));
    con.query(
        "create table landed_relations (connection varchar not null, engine varchar, schema varchar, relation "
        "varchar not null, model_name varchar, kind varchar, lane varchar, rows bigint, column_types varchar, pins "
        "varchar, unpinned varchar, verified boolean, verified_rows bigint, recorded_at timestamp);"
        "create table relations (connection varchar not null, database varchar, schema varchar, table_name varchar "
        "not null, primary_key varchar, captured_at timestamp);"
        "create table relation_columns (connection varchar not null, database varchar, schema varchar, table_name "
        "varchar not null, position integer, column_name varchar not null);"
        "create table relation_versions (connection varchar not null, database varchar, schema varchar, table_name "
        "varchar not null, version_n integer not null, columns varchar, primary_key varchar, changes varchar, "
        "captured_at timestamp, incorporated_at timestamp);"
        "create table staging_litter (connection varchar not null, database varchar, schema varchar, table_name "
        "varchar not null, seen_at timestamp);"
        "insert into landed_relations (connection, relation) values ('dev', 'kept')");
  }
  MetadataStore store(dir.path());
  store.record_landed(landing_of("orders"));
  // The earlier row has no number: it is older than every drop's mark.
  EXPECT_EQ(store.remove_landed({{"dev", std::nullopt, "kept", 0}}), 1);
  store.record_landed(landing_of("kept"));
  Capture c;
  c.seen = {{"sales", "orders"}};
  c.columns[{"sales", "orders"}] = {{"id", "INTEGER", 1}};
  store.record_capture("wh", std::nullopt, c, true);
  EXPECT_EQ(store.table_rows("landed_relations").size(), 2u);
  EXPECT_EQ(store.column_infos("wh", "sales", "orders")[0], Value({{"name", "id"}, {"type", "INTEGER"}}));
}

TEST(MetadataStore, LandedRecordsReplaceAndRemove) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  EXPECT_FALSE(store.exists());
  EXPECT_TRUE(store.landed().empty());  // a read creates nothing
  EXPECT_EQ(store.remove_landed({{"dev", std::nullopt, "orders"}}), 0);
  EXPECT_FALSE(store.exists());

  LandedRecord r;
  r.connection = "dev";
  r.engine = "duckdb";
  r.schema = "Main";
  r.relation = "orders";
  r.model_name = "orders";
  r.kind = "seed";
  r.lane = "seed";
  r.rows = 3;
  r.column_types = Value::parse(R"({"b": "BIGINT", "a": "VARCHAR"})");
  store.record_landed(r);
  r.rows = 4;
  store.record_landed(r);  // the same relation again replaces it
  r.relation = "o'brien";
  r.model_name = "o'brien";
  r.schema = std::nullopt;
  store.record_landed(r);
  ASSERT_TRUE(store.exists());
  auto rows = store.landed();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["rows"], 4);
  EXPECT_EQ(rows[0]["column_types"].dump(), R"({"b":"BIGINT","a":"VARCHAR"})");  // order kept
  EXPECT_TRUE(rows[1]["schema"].is_null());

  // A schema on both sides must match ignoring case; another connection matches nothing.
  EXPECT_EQ(store.remove_landed({{"dev", std::string("other"), "orders"}, {"prod", std::nullopt, "o'brien"}}), 0);
  EXPECT_EQ(store.remove_landed({{"dev", std::string("MAIN"), "orders"}, {"dev", std::string("x"), "o'brien"}}), 2);
  EXPECT_TRUE(store.landed().empty());
}

// A record keeps what its output reached: one name in two databases is two records, a record that
// does not say where is replaced by one that does, and a removal takes only what landed where its
// drop went (and what does not say where).
TEST(MetadataStore, LandedRecordsAreKeyedByWhatTheirOutputReached) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  const auto in = [](const std::optional<std::string>& landed_in) {
    LandedRecord r;
    r.connection = "dev";
    r.schema = "main";
    r.relation = r.model_name = "orders";
    r.landed_in = landed_in;
    return r;
  };
  store.record_landed(in(std::nullopt));
  store.record_landed(in("/w/a.duckdb"));
  store.record_landed(in("/w/b.duckdb"));
  store.record_landed(in("/w/b.duckdb"));
  std::vector<std::string> places;
  for (const auto& row : store.landed()) places.push_back(value_text(row["landed_in"], "?"));
  EXPECT_EQ(places, (std::vector<std::string>{"/w/a.duckdb", "/w/b.duckdb"}));

  LandedRemoval in_b{"dev", std::string("main"), "orders", 10};
  in_b.landed_in = "/w/b.duckdb";
  EXPECT_EQ(store.remove_landed({in_b}), 1);
  ASSERT_EQ(store.landed().size(), 1u);
  EXPECT_EQ(store.landed()[0]["landed_in"], "/w/a.duckdb");
  // The retract remembered keeps out a late record of b's landing, never one of a's.
  LandedRecord late = in("/w/b.duckdb");
  late.seq = 9;
  store.record_landed(late);
  late.landed_in = "/w/a.duckdb";
  store.record_landed(late);
  places.clear();
  for (const auto& row : store.landed()) places.push_back(value_text(row["landed_in"], "?"));
  EXPECT_EQ(places, (std::vector<std::string>{"/w/a.duckdb"}));
}

TEST(MetadataStore, CapturedRelationsAndKeys) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  EXPECT_TRUE(store.current("src").empty());
  store.record_relation("src", std::nullopt, "raw", "Orders", {"order_id"});
  store.record_relation("src", std::string("db"), "raw", "lines", {"a", "b"});
  auto cur = store.current("src");
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_EQ(cur[0]["table"], "Orders");
  EXPECT_TRUE(cur[0]["database"].is_null());
  EXPECT_EQ(store.pk_for("src", "raw", "Orders"), (std::vector<std::string>{"order_id"}));
  EXPECT_EQ(store.pk_for("src", "raw", "lines", Value("db")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(store.pk_for("src", "raw", "nosuch").empty());
  EXPECT_EQ(store_path(dir.path()), paths::abspath(dir.path()) + "/.qel/metadata.duckdb");
}

TEST(MetadataStore, ColumnVersionsPendingChangesAndLitter) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  EXPECT_TRUE(store.pending_changes().empty());
  EXPECT_EQ(store.summary()["exists"], false);
  EXPECT_FALSE(store.exists());  // reads create nothing

  const auto capture = [&](std::vector<ColumnInfo> cols, std::vector<std::pair<std::string, std::string>> litter = {}) {
    Capture c;
    c.seen = {{"sales", "orders"}, {"sales", "lines"}};
    c.columns[{"sales", "orders"}] = std::move(cols);
    c.columns[{"sales", "lines"}] = {{"id", "INTEGER", 0}};
    c.litter = std::move(litter);
    c.litter_listed = true;
    return store.record_capture("wh", std::string("shop"), c, true);
  };
  EXPECT_EQ(
      capture({{"id", "INTEGER", 1}, {"amount", "DOUBLE", 0}}, {{"main", "qel_stg_0123456789abcdef"}}).new_versions, 0);
  EXPECT_TRUE(store.pending_changes().empty());  // the first list seen is the baseline
  EXPECT_EQ(store.pk_for("wh", "sales", "orders"), std::vector<std::string>{"id"});
  EXPECT_EQ(store.column_infos("wh", "sales", "orders")[1], Value({{"name", "amount"}, {"type", "DOUBLE"}}));
  ASSERT_EQ(store.litter("wh").size(), 1u);
  EXPECT_EQ(store.litter("wh")[0]["table"], "qel_stg_0123456789abcdef");
  Value known = store.summary()["connections"][0];
  EXPECT_EQ(
      known,
      Value({{"connection", "wh"}, {"relations", 2}, {"columns", 3}, {"versions", 2}, {"pending", 0}, {"litter", 1}}));

  // The same columns again add nothing; a change adds the next version, pending.
  EXPECT_EQ(capture({{"id", "INTEGER", 1}, {"amount", "DOUBLE", 0}}).new_versions, 0);
  EXPECT_TRUE(store.litter("wh").empty());  // a listing without leftovers clears them
  EXPECT_EQ(capture({{"id", "BIGINT", 1}, {"note", "VARCHAR", 0}}).new_versions, 1);
  EXPECT_EQ(capture({{"id", "BIGINT", 1}, {"note", "VARCHAR", 0}, {"x", "", 0}}).new_versions, 1);
  auto pending = store.pending_changes();
  ASSERT_EQ(pending.size(), 1u);
  // One record per relation: the newest version, changed against the last one carried through.
  EXPECT_EQ(pending[0]["version_n"], 3);
  EXPECT_EQ(pending[0]["from_version"], 1);
  EXPECT_EQ(pending[0]["database"], "shop");
  EXPECT_EQ(summarize(pending[0]["changes"]), "removed amount; added note (VARCHAR), x; retyped id INTEGER → BIGINT");
  EXPECT_EQ(pending[0]["removed_columns"], Value::array({"amount"}));
  EXPECT_TRUE(store.pending_changes(std::string("other")).empty());
  EXPECT_EQ(summarize(Value::object()), "no column changes");

  store.close();
  EXPECT_EQ(store.incorporate(pending), 2);
  EXPECT_TRUE(store.pending_changes().empty());
  capture({{"id", "BIGINT", 1}});
  pending = store.pending_changes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["from_version"], 3);
  EXPECT_EQ(summarize(pending[0]["changes"]), "removed note, x");

  // A sweep that no longer sees a relation forgets its versions with it.
  Capture gone;
  gone.seen = {{"sales", "lines"}};
  EXPECT_EQ(store.record_capture("wh", std::string("shop"), gone, true).forgotten,
            std::vector<std::string>{"sales.orders"});
  EXPECT_TRUE(store.pending_changes().empty());
  EXPECT_TRUE(store.column_infos("wh", "sales", "orders").empty());
}

// Columns stand only beside their relation: those of a relation the capture did not see are left
// out, so a later sweep that forgets nothing has nothing of theirs to clear.
TEST(MetadataStore, ColumnsOfARelationNotSeenAreLeftOut) {
  testing::TempDir dir;
  MetadataStore store(dir.path());
  Capture c;
  c.seen = {{"sales", "orders"}};
  c.columns[{"sales", "orders"}] = {{"id", "INTEGER", 1}};
  c.columns[{"sales", "ghost"}] = {{"id", "INTEGER", 0}};
  store.record_capture("wh", std::nullopt, c, true);
  EXPECT_EQ(store.column_infos("wh", "sales", "orders").size(), 1u);
  EXPECT_TRUE(store.column_infos("wh", "sales", "ghost").empty());
  EXPECT_EQ(store.table_rows("relation_versions").size(), 1u);
  c.columns.erase({"sales", "ghost"});
  EXPECT_TRUE(store.record_capture("wh", std::nullopt, c, true).forgotten.empty());
  EXPECT_EQ(store.column_infos("wh", "sales", "orders").size(), 1u);
}

// A partial capture touches only the relations it saw: those recorded take its time (a schema
// given as "" is the one recorded without), the new ones follow in the order seen. A sweep then
// forgets the unseen oldest capture first, one never timed last, equal times as recorded.
TEST(MetadataStore, APartialCaptureTouchesWhatItSawAndASweepForgetsOldestFirst) {
  testing::TempDir dir;
  MetadataStore(dir.path()).capture_relations("other", std::nullopt, {{"s", "kept"}}, true);
  {
    duck::Connection con(duck::Database::open(store_path(dir.path())));
    con.query(
        "insert into relations values ('wh', null, 's', 'late', '[]', '2026-01-03'), "
        "('wh', null, 's', 'never', '[]', null), ('wh', null, 's', 'early_b', '[]', '2026-01-01'), "
        "('wh', null, 's', 'early_a', '[]', '2026-01-01'), ('wh', null, null, 'bare', '[]', '2026-01-02')");
  }
  const auto rows = [&] {
    duck::Connection con(duck::Database::open(store_path(dir.path())));
    std::vector<std::string> out;
    for (const auto& r : con.query("select connection, table_name, captured_at > '2026-06-01' from relations "
                                   "order by rowid")
                             .rows)
      out.push_back(r[0].get<std::string>() + "." + r[1].get<std::string>() + (r[2] == true ? " now" : ""));
    return out;
  };
  MetadataStore store(dir.path());
  EXPECT_TRUE(store
                  .capture_relations("wh", std::nullopt,
                                     {{"", "bare"}, {"s", "new_b"}, {"s", "late"}, {"s", "new_a"}, {"s", "new_b"}},
                                     false)
                  .empty());
  store.close();
  EXPECT_EQ(rows(), (std::vector<std::string>{"other.kept now", "wh.late now", "wh.never", "wh.early_b", "wh.early_a",
                                              "wh.bare now", "wh.new_b now", "wh.new_a now"}));
  EXPECT_EQ(store.capture_relations("wh", std::nullopt, {{"s", "new_a"}}, true),
            (std::vector<std::string>{"s.early_b", "s.early_a", "s.late", "bare", "s.new_b", "s.never"}));
  store.close();
  EXPECT_EQ(rows(), (std::vector<std::string>{"other.kept now", "wh.new_a now"}));
}

}  // namespace

// Two paths of one file (a hard link) are one database: a record through either replaces the
// other's, a retract through either takes it and keeps out a late record through the other.
TEST(MetadataStore, AHardLinkOfTheFileIsTheSameDatabase) {
  testing::TempDir dir;
  const std::string file = dir / "a.duckdb", link = dir / "linked.duckdb";
  testing::write_file(file, "");
  std::filesystem::create_hard_link(file, link);
  MetadataStore store(dir.path());
  const auto in = [](const std::string& landed_in, long long seq) {
    LandedRecord r;
    r.connection = "dev";
    r.schema = "main";
    r.relation = r.model_name = "orders";
    r.landed_in = landed_in;
    r.seq = seq;
    return r;
  };
  EXPECT_TRUE(store.record_landed(in(file, 1)));
  EXPECT_TRUE(store.record_landed(in(link, 2)));
  ASSERT_EQ(store.landed().size(), 1u);
  EXPECT_EQ(store.landed()[0]["landed_in"], link);
  EXPECT_FALSE(store.record_landed(in(file, 1))) << "a later landing through the link stands";
  LandedRemoval through_file{"dev", std::string("main"), "orders", 5};
  through_file.landed_in = file;
  EXPECT_EQ(store.remove_landed({through_file}), 1);
  EXPECT_FALSE(store.record_landed(in(link, 3))) << "the retract through the file took it";
  EXPECT_TRUE(store.landed().empty());
}

}  // namespace qel::metadata::store

int main(int argc, char** argv) {
  if (const char* project = std::getenv(qel::metadata::store::HOLD_ENV))
    return qel::metadata::store::hold_store(project);
  if (const char* project = std::getenv(qel::metadata::store::RECORD_ENV))
    return qel::metadata::store::record_three(project, std::getenv(qel::metadata::store::RECORD_NAME_ENV));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
