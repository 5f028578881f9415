#include "qel/metadata/landed.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace qel::metadata::landed {
namespace {

constexpr const char* HOLD_ENV = "QEL_LANDED_HOLD_PROBE";
// Set for a holder that takes the store only if it is free now: a holder that would wait for it
// says "busy" instead.
constexpr const char* AT_ONCE_ENV = "QEL_LANDED_HOLD_AT_ONCE";

Landing landing_of(const std::string& relation) {
  Landing r;
  r.connection = "dev";
  r.engine = "duckdb";
  r.schema = "main";
  r.relation = relation;
  r.model_name = relation;
  r.kind = "seed";
  r.lane = "seed";
  return r;
}

// The other process: holds the project's store (a writer kept open) until SIGUSR1.
int hold_store(const std::string& project_dir) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  store::MetadataStore held(project_dir);
  held.keep_writer();
  if (std::getenv(AT_ONCE_ENV)) held.set_lock_wait(std::chrono::milliseconds(0));
  try {
    held.record_landed(landing_of("held"));
  } catch (const store::StoreHeld&) {
    std::printf("busy\n");
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&usr1, &sig);
  return 0;
}

std::unique_ptr<process::Child> start_holder(const std::string& project_dir, bool at_once = false) {
  process::Options opts;
  opts.argv = {paths::realpath("/proc/self/exe")};
  opts.env[HOLD_ENV] = project_dir;
  if (at_once) opts.env[AT_ONCE_ENV] = "1";
  auto [child, line] = testing::start_until_first_line(opts);
  EXPECT_EQ(line, std::optional<std::string>("held"));
  return std::move(child);
}

void release(std::unique_ptr<process::Child>& holder) {
  ASSERT_TRUE(holder->signal(SIGUSR1));
  EXPECT_EQ(holder->wait().code, 0);
}

struct Lines {
  std::mutex m;
  std::vector<std::string> notes, warnings;
  LandingRecorder::Notices notices() {
    return {[this](const std::string& l) {
              std::lock_guard<std::mutex> lock(m);
              notes.push_back(l);
            },
            [this](const std::string& l) {
              std::lock_guard<std::mutex> lock(m);
              warnings.push_back(l);
            }};
  }
};

std::vector<std::string> recorded(const std::string& project_dir) {
  std::vector<std::string> out;
  for (const auto& row : store::MetadataStore(project_dir).table_rows("landed_relations"))
    out.push_back(row["relation"].get<std::string>());
  return out;
}

// Runs `fn` on another thread; fails the test when it has not returned within a minute (it slept
// on the standing manual clock: a wait it should not have taken), then `stop` frees it.
template <class Fn>
void without_waiting(Fn fn, const std::function<void()>& stop) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "it waited for the store";
    stop();
  }
  done.get();
}

// Steps the manual clock while the recorder's waiter sleeps, until it has recorded what it kept
// (or a minute of the clock has passed).
void step_until_recorded(threads::ManualClock& clock, const LandingRecorder& recorder) {
  for (int i = 0; i < 600 && recorder.kept() > 0; ++i)
    if (clock.wait_for_sleepers(1, std::chrono::milliseconds(100))) clock.advance(std::chrono::milliseconds(100));
}

}  // namespace

// A landing is verified only by a query of the target: on a DuckDB file the relation counted (its
// rows whatever the load said), one that is gone (dropped after its load committed, its file
// removed) is not recorded, and takes the store's records of its relation numbered up to it along
// (no retract remembered), and the answer says so; a target this process cannot query is recorded
// unverified.
TEST(LandingRecorder, VerifiesByQueryingTheTargetAndRecordsNothingGone) {
  testing::TempDir dir;
  const std::string wh = dir / "wh.duckdb";
  {
    duck::Connection con(duck::Database::open(wh));
    con.query("create table main.\"Stands\" as select * from range(3)");
  }
  // Earlier landings of the relations found gone below; one numbered after the look's landing
  // (another run's, later) stays.
  const auto numbered = [](const std::string& relation, long long seq) {
    Landing l = landing_of(relation);
    l.seq = seq;
    return l;
  };
  for (const auto& [relation, seq] : std::vector<std::pair<std::string, long long>>{{"gone", 1}, {"nowhere", 9}})
    ASSERT_TRUE(store::MetadataStore(dir / "proj").record_landed(numbered(relation, seq)));
  const double before = timefmt::now() - 1;
  Lines lines;
  LandingRecorder recorder(dir / "proj", lines.notices());
  Landing stands = landing_of("stands");
  stands.rows = 7;  // what the tool said, which the count overrules
  Value told = recorder.record("duckdb://" + wh, stands);
  EXPECT_EQ(told["verified"], true);
  EXPECT_EQ(told["verified_rows"], 3);
  EXPECT_EQ(told["absent"], false);
  told = recorder.record("duckdb://" + wh, numbered("gone", 2));
  EXPECT_EQ(told["absent"], true);
  EXPECT_EQ(told["verified"], false);
  told = recorder.record("duckdb://" + (dir / "no-such.duckdb"), numbered("nowhere", 3));
  EXPECT_EQ(told["absent"], true) << "a file that is not there holds nothing";
  told = recorder.record("postgres://u@127.0.0.1:1/db", landing_of("remote"));
  EXPECT_EQ(told["verified"], false);
  EXPECT_EQ(told["absent"], false);
  EXPECT_TRUE(recorder.finish().empty());
  EXPECT_EQ(recorded(dir / "proj"), (std::vector<std::string>{"nowhere", "stands", "remote"}));
  EXPECT_FALSE(store::MetadataStore(dir / "proj").retracted_since("dev", "main", {"gone"}, before));
  for (const auto& row : store::MetadataStore(dir / "proj").table_rows("landed_relations"))
    if (row["relation"] == "stands") {
      EXPECT_EQ(row["verified_rows"], 3);
      EXPECT_EQ(row["rows"], 3) << "the record holds what the warehouse holds";
    }
  EXPECT_TRUE(lines.warnings.empty());
}

// A DuckDB file is looked at through a connection the caller holds open anyway, attached read-only
// for the look and detached after it: the same answers as a DuckDB of its own would give.
TEST(LandingRecorder, ADuckdbFileIsLookedAtThroughAProbeConnection) {
  testing::TempDir dir;
  const std::string wh = dir / "wh.duckdb";
  duck::Connection(duck::Database::open(wh)).query("create table main.\"Stands\" as select * from range(3)");
  duck::Connection probe(duck::Database::open(":memory:", {{"threads", "1"}}));
  const std::string url = "duckdb://" + wh;
  Presence seen = look_on_target(url, std::string("main"), "stands", nullptr, dir.path(), &probe);
  EXPECT_EQ(seen.present, true) << seen.why;
  EXPECT_EQ(seen.rows, 3);
  seen = look_on_target(url, std::string("main"), "gone", nullptr, dir.path(), &probe);
  EXPECT_EQ(seen.present, false) << seen.why;
  EXPECT_EQ(probe.query("select count(*) from duckdb_databases() where database_name = 'qel_landing_check'").rows[0][0],
            0);
  // The file is free again: a writer opens it.
  duck::Connection(duck::Database::open(wh)).query("drop table main.\"Stands\"");
  EXPECT_EQ(look_on_target(url, std::string("main"), "stands", nullptr, dir.path(), &probe).present, false);
}

// A relation on a server is asked of it through the transfer tool, the way its drops reach it:
// counted when it stands, gone only when the catalog has it under no spelling (a name the load
// handed the tool unquoted is folded by the engine, so the count's own spelling may miss it), and
// unsettled, with the reason, when the server cannot answer.
TEST(LandingRecorder, AServerIsAskedThroughTheTransferTool) {
  if (!testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("SLING_HOME_DIR", dir / "sling-home");
  testing::write_file(dir / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
  const std::string schema = "landed_look_" + std::to_string(::getpid());
  testing::psql("create schema " + schema + "; create table " + schema +
                ".stands as select 1 as i union all select 2;" + " create table " + schema + ".\"sales-2024\" (i int)");
  const Value pg = testing::postgres_output();
  const std::string url = "postgres://" + pg["user"].get<std::string>() + ":" + pg["password"].get<std::string>() +
                          "@" + pg["host"].get<std::string>() + ":" + std::to_string(pg["port"].get<int>()) + "/" +
                          pg["dbname"].get<std::string>() + "?sslmode=disable";
  const federation::haulwright::Haulwright layer(QEL_SLING_STANDIN);
  const auto look = [&](const std::string& at, const std::string& relation) {
    return look_on_target(at, schema, relation, &layer, dir.path());
  };
  Presence seen = look(url, "stands");
  EXPECT_EQ(seen.present, true) << seen.why;
  EXPECT_EQ(seen.rows, 2);
  seen = look(url, "gone");
  EXPECT_EQ(seen.present, false) << seen.why;
  seen = look(url, "Sales-2024");
  EXPECT_EQ(seen.present, true) << seen.why;
  seen = look("postgres://u@127.0.0.1:1/db?sslmode=disable", "stands");
  EXPECT_FALSE(seen.present.has_value());
  EXPECT_NE(seen.why, "");
  EXPECT_FALSE(look_on_target(url, schema, "stands").present.has_value()) << "no tool, not asked";

  Lines lines;
  LandingRecorder recorder(dir / "proj", lines.notices());
  Landing gone = landing_of("gone");
  gone.connection = "pg";
  gone.schema = schema;
  EXPECT_EQ(record_and_verify(recorder, layer, url, gone)["absent"], true);
  Landing stands = landing_of("stands");
  stands.schema = schema;
  const Value told = record_and_verify(recorder, layer, url, stands);
  EXPECT_EQ(told["verified_rows"], 2);
  EXPECT_EQ(told["unconfirmed"], "");
  EXPECT_NE(record_and_verify(recorder, layer, "postgres://u@127.0.0.1:1/db?sslmode=disable",
                              landing_of("far"))["unconfirmed"],
            "");
  EXPECT_TRUE(recorder.finish().empty());
  EXPECT_EQ(recorded(dir / "proj"), (std::vector<std::string>{"stands", "far"}));
  testing::psql("drop schema " + schema + " cascade");
}

// Each landing is written as it comes, and the store is let go at once: between two landings (a
// load, or a wait for the warehouse, in a run) another process takes it without waiting, and a
// landing that then finds it held is kept for when it frees. Nothing is held at the end either.
TEST(LandingRecorder, HoldsTheStoreOnlyWhileItWrites) {
  testing::TempDir dir;
  auto clock = std::make_shared<threads::ManualClock>();
  threads::ScopedClock scoped(clock);
  Lines lines;
  LandingRecorder recorder(dir.path(), lines.notices());
  recorder.record("", landing_of("a"));
  EXPECT_EQ(recorder.kept(), 0u);
  EXPECT_EQ(recorded(dir.path()), (std::vector<std::string>{"a"}));
  auto holder = start_holder(dir.path(), true);
  without_waiting([&] { recorder.record("", landing_of("b")); }, [] {});
  EXPECT_EQ(recorder.kept(), 1u);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  release(holder);
  step_until_recorded(*clock, recorder);
  EXPECT_EQ(recorder.kept(), 0u);
  // A landing is written as it comes again, and the store is free once it is.
  recorder.record("", landing_of("c"));
  EXPECT_EQ(recorder.kept(), 0u);
  auto again = start_holder(dir.path(), true);
  release(again);
  EXPECT_TRUE(recorder.finish().empty());
  // The second holder's record of "held" replaced the first.
  EXPECT_EQ(recorded(dir.path()), (std::vector<std::string>{"a", "b", "c", "held"}));
  EXPECT_TRUE(lines.warnings.empty());
}

// A run whose store another process holds: no landing waits, each is kept in order, the run
// waits once (one line naming the file and the holder) while its loads go on, and what it kept is
// recorded as soon as the store frees; later landings are recorded at once, and the end has
// nothing left to say.
TEST(LandingRecorder, KeepsTheLandingsOfAHeldStoreAndRecordsThemWhenItFrees) {
  testing::TempDir dir;
  auto holder = start_holder(dir.path());
  auto clock = std::make_shared<threads::ManualClock>();
  threads::ScopedClock scoped(clock);
  Lines lines;
  LandingRecorder recorder(dir.path(), lines.notices());
  without_waiting(
      [&] {
        recorder.record("", landing_of("a"));
        recorder.record("", landing_of("b"));
        // The holder's relation, found gone: its record goes when the store frees.
        recorder.record("duckdb://" + (dir / "no-such.duckdb"), landing_of("held"));
      },
      [] {});
  EXPECT_EQ(recorder.kept(), 3u);
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the one wait, beside the loads
  release(holder);
  step_until_recorded(*clock, recorder);
  EXPECT_EQ(recorder.kept(), 0u);
  recorder.record("", landing_of("c"));
  EXPECT_EQ(recorder.kept(), 0u);
  EXPECT_TRUE(recorder.finish().empty());
  EXPECT_EQ(recorded(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(lines.notes.size(), 1u);
  EXPECT_EQ(lines.notes[0],
            "The metadata store " + store::store_path(dir.path()) + " is held by another process (pid " +
                std::to_string(holder->pid()) +
                "): the loads go on, and their landings are recorded when it frees (waiting up to 30 s for a "
                "process that keeps it)");
  EXPECT_TRUE(lines.warnings.empty());
}

// Runs that take the store in turns, each for a while shorter than the wait, keep it held for
// longer than the wait all told: the recorder's wait never runs out on them (on a busy machine its
// tries may fall only ever between their holds), and every landing is recorded once they are done.
TEST(LandingRecorder, HoldersTakingTheStoreInTurnsNeverRunItsWaitOut) {
  testing::TempDir dir;
  auto holder = start_holder(dir.path());
  auto clock = std::make_shared<threads::ManualClock>();
  threads::ScopedClock scoped(clock);
  Lines lines;
  LandingRecorder recorder(dir.path(), lines.notices());
  without_waiting([&] { recorder.record("", landing_of("a")); }, [] {});
  for (int turn = 0; turn < 3; ++turn) {
    // The waiter sleeps on the standing clock: the store changes hands unseen between its tries.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    release(holder);
    holder = start_holder(dir.path());
    clock->advance(store::LOCK_WAIT * 2 / 3);
  }
  // Twice the wait has passed, and it still waits.
  ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the wait ran out";
  EXPECT_EQ(recorder.kept(), 1u);
  release(holder);
  step_until_recorded(*clock, recorder);
  EXPECT_TRUE(recorder.finish().empty());
  EXPECT_EQ(recorded(dir.path()), (std::vector<std::string>{"held", "a"}));
  EXPECT_TRUE(lines.warnings.empty()) << lines.warnings.front();
}

// A store held past the run's one wait: later landings try it once without waiting, and the end
// names every landing not recorded in one warning; when the store frees before the end, the end
// records what was kept.
TEST(LandingRecorder, NamesTheLandingsAStoreHeldPastTheWaitKeptOut) {
  testing::TempDir dir;
  auto holder = start_holder(dir.path());
  auto clock = std::make_shared<threads::ManualClock>();
  threads::ScopedClock scoped(clock);
  {
    Lines lines;
    LandingRecorder recorder(dir.path(), lines.notices());
    recorder.record("", landing_of("a"));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    recorder.record("", landing_of("b"));
    clock->advance(store::LOCK_WAIT + std::chrono::seconds(1));
    std::vector<std::string> missed;
    without_waiting(
        [&] {
          recorder.record("", landing_of("c"));
          missed = recorder.finish();
        },
        [] {});
    EXPECT_EQ(missed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(lines.notes.size(), 1u);
    EXPECT_EQ(lines.warnings,
              (std::vector<std::string>{"3 landing(s) not recorded in the metadata store (" +
                                        store::store_path(dir.path()) + ": held by another process (pid " +
                                        std::to_string(holder->pid()) + ") past the wait of 30 s): a, b, c"}));
  }
  {
    Lines lines;
    LandingRecorder recorder(dir.path(), lines.notices());
    recorder.record("", landing_of("d"));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(store::LOCK_WAIT + std::chrono::seconds(1));
    release(holder);
    std::vector<std::string> missed = {"?"};
    without_waiting([&] { missed = recorder.finish(); }, [] {});
    EXPECT_TRUE(missed.empty());
    EXPECT_TRUE(lines.warnings.empty());
  }
  EXPECT_EQ(recorded(dir.path()), (std::vector<std::string>{"held", "d"}));
}

// A landing the store will not take (it holds a later number for the relation) is told in one
// line while the ledger still records it under the number it was given (here near the last one);
// one the ledger no longer records either (a retract took both) is in step and told nothing.
TEST(LandingRecorder, TellsTheLandingsTheStoreHoldsLaterNumbersForWhileTheLedgerRecordsThem) {
  testing::TempDir dir;
  const std::string proj = dir / "proj";
  const long long last = SEQUENCE_MAX;
  Landing later = landing_of("orders");
  later.seq = last;
  ASSERT_TRUE(store::MetadataStore(proj).record_landed(later));
  Landing lines_later = landing_of("lines");
  lines_later.seq = last - 1;
  ASSERT_TRUE(store::MetadataStore(proj).record_landed(lines_later));
  // The ledger's entry, numbered behind the store (the store's rows were not asked: another
  // process held it then).
  testing::write_file(
      utils::materialization_ledger::ledger_path(proj),
      R"({"version": 1, "sequence": )" + std::to_string(last - 1) +
          R"(, "entries": [{"name": "orders", "alias": "orders", "connection": "dev", "engine": "duckdb",)"
          R"( "schema": "main", "relation": "main.orders", "kind": "seed", "lane": "seed", "rows": 1,)"
          R"( "recorded_at": 1.0, "seq": )" +
          std::to_string(last - 1) + "}]}");

  Lines lines;
  LandingRecorder recorder(proj, lines.notices());
  Landing orders = landing_of("orders");
  orders.seq = last - 1;
  Landing gone = landing_of("lines");  // the ledger no longer records it
  gone.seq = last - 2;
  recorder.record("postgres://u@127.0.0.1:1/db", orders);
  recorder.record("postgres://u@127.0.0.1:1/db", gone);
  EXPECT_TRUE(recorder.finish().empty());
  ASSERT_EQ(lines.warnings.size(), 1u);
  EXPECT_EQ(lines.warnings[0],
            "1 landing(s) recorded in the materialization ledger are not recorded in the metadata store, which "
            "holds a later landing or drop of each by the ledger's numbers: orders");
}

}  // namespace qel::metadata::landed

int main(int argc, char** argv) {
  if (const char* project = std::getenv(qel::metadata::landed::HOLD_ENV))
    return qel::metadata::landed::hold_store(project);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
