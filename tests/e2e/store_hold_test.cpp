// The metadata store under the built binary while another real process holds it, and when it is
// no DuckDB database: `qel seed` keeps its landings and records them once the store frees (or
// moves a broken store aside); `qel vetmark` waits once, keeps the finding the store gives or
// fails naming the store.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::TempDir;
using qel::testing::write_file;
namespace store = qel::metadata::store;

constexpr const char* HOLD_ENV = "QEL_E2E_STORE_HOLD";
constexpr const char* HOLD_FILE_ENV = "QEL_E2E_DUCKDB_HOLD";

// The other process: records a captured relation with its key and a landing on the project's
// store, keeps the file open, says "held", and holds it until SIGUSR1.
int hold_store(const std::string& project_dir) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  store::MetadataStore held(project_dir);
  held.keep_writer();
  held.record_relation("pg", std::nullopt, "public", "orders", {"order_id"});
  store::LandedRecord landing;
  landing.connection = "duck";
  landing.relation = "held";
  held.record_landed(landing);
  std::printf("held\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&usr1, &sig);
  return 0;
}

// The other process for a warehouse: keeps a DuckDB file open read-write, says "held", and holds
// it until SIGUSR1.
int hold_duckdb_file(const std::string& path) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  qel::duck::Connection con(qel::duck::Database::open(path));
  con.query("select 1");
  std::printf("held\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&usr1, &sig);
  return 0;
}

std::unique_ptr<qel::process::Child> start_holder(const std::string& project_dir, const char* variable = HOLD_ENV) {
  qel::process::Options opts;
  opts.argv = {qel::paths::realpath("/proc/self/exe")};
  opts.env[variable] = project_dir;
  auto [child, line] = qel::testing::start_until_first_line(opts);
  EXPECT_EQ(line, std::optional<std::string>("held"));
  return std::move(child);
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : qel::text::splitlines(text))
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

class StoreHoldE2E : public ::testing::Test {
 protected:
  TempDir dir;
  std::string proj = dir / "proj";

  void SetUp() override {
    write_file(proj + "/dbt_project.yml", "name: p\nprofile: p\n");
    write_file(proj + "/qel_project.yml", "federation_direct: true\nsuite_port: 46100\n");
    write_file(proj + "/profiles.yml", "p:\n  target: duck\n  outputs:\n    duck:\n      type: duckdb\n      path: " +
                                           (dir / "wh.duckdb") + "\n      schema: main\n    pg: {type: postgres}\n");
    for (const char* name : {"alpha", "beta", "gamma"}) write_file(proj + "/seeds/" + name + ".csv", "id\n1\n");
    // The tool's engine is in place, so the engine-fetch guard stays out of the way.
    write_file(dir / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
    // An incremental model whose source's key only the store knows: its finding needs the store.
    write_file(proj + "/models/sources.yml",
               "sources:\n  - name: wh\n    config: {meta: {connection: pg}}\n    tables: [{name: orders}]\n");
    write_file(proj + "/models/m.sql",
               "{{ config(materialized='f_incremental') }}\nselect * from {{ source('wh', 'orders') }}\n");
  }

  qel::process::Options qel_options(const std::vector<std::string>& args) {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/qel"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.argv.insert(opts.argv.end(), {"--project-dir", proj, "--profiles-dir", proj});
    opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
                {"SLING_HOME_DIR", dir / "sling-home"},
                {"HOME", dir / "home"},
                {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
                {"DBT_PROFILES_DIR", std::nullopt}};
    // A selection that dbt cannot answer is matched by plain names.
    if (!args.empty() && args[0] == "retract") opts.env["QEL_DBT"] = "/bin/false";
    return opts;
  }

  // What retract reads of the seeds: dbt's manifest.
  void write_manifest() {
    std::string nodes;
    for (const char* name : {"alpha", "beta", "gamma"})
      nodes += std::string(nodes.empty() ? "" : ", ") + "\"seed.p." + name + "\": {\"name\": \"" + name +
               "\", \"resource_type\": \"seed\", \"schema\": \"main\", \"config\": {}}";
    write_file(proj + "/target/manifest.json",
               R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                   "nodes": {)j" +
                   nodes + R"j(}, "child_map": {}})j");
  }

  // `qel args` started, `on_line` told each line of either stream.
  std::unique_ptr<qel::process::Child> start_qel(const std::vector<std::string>& args,
                                                 std::function<void(std::string_view)> on_line) {
    auto opts = qel_options(args);
    opts.on_out_line = on_line;
    opts.on_err_line = on_line;
    return qel::process::Child::start(opts);
  }

  // The relations the store records as landed by seeds, and those the ledger records, sorted.
  std::vector<std::string> seeds_in_store() {
    std::vector<std::string> out;
    for (const auto& row : store::MetadataStore(proj).table_rows("landed_relations"))
      if (row["lane"] == "seed") out.push_back(row["relation"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> seeds_in_ledger() {
    std::vector<std::string> out;
    for (const auto& entry : qel::utils::materialization_ledger::read_entries(proj))
      out.push_back(entry["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> warehouse_tables() {
    qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
    std::vector<std::string> out;
    for (const auto& row : con.query("select table_name from information_schema.tables order by 1").rows)
      out.push_back(row[0].get<std::string>());
    return out;
  }
  // The journal's records that never got their final status.
  std::vector<std::string> unfinished_records() {
    std::vector<std::string> out;
    const std::string folder = proj + "/.qel/executions";
    if (!qel::paths::exists(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".json" || name.find(".stop.") != std::string::npos) continue;
      const qel::Value rec = qel::parse_json(qel::testing::read_file(e.path().string()));
      if (rec.value("status", "") == "running" || rec.value("status", "").empty()) out.push_back(name);
    }
    return out;
  }

  std::vector<std::string> landed() {
    std::vector<std::string> out;
    for (const auto& row : store::MetadataStore(proj).table_rows("landed_relations"))
      out.push_back(row["relation"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The store's file and whatever was moved aside beside it.
  std::vector<std::string> store_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(proj + "/.qel")) {
      const std::string name = e.path().filename().string();
      if (qel::text::starts_with(name, "metadata.duckdb")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Three seeds load while another process holds the store: no landing waits for it, the run says
// once what it waits for (the file, the holder's pid), and once the holder lets go every landing
// is recorded; the run ends as its loads did.
TEST_F(StoreHoldE2E, ASeedBesideAHeldStoreRecordsEveryLandingOnceItFrees) {
  auto holder = start_holder(proj);
  std::atomic<int> loaded{0}, waiting{0};
  std::atomic<bool> released{false};
  const auto release_when_all_loaded = [&] {
    // Every load has ended (and been kept) before the store frees.
    if (loaded >= 3 && waiting >= 1 && !released.exchange(true)) holder->signal(SIGUSR1);
  };
  auto opts = qel_options({"seed"});
  opts.on_out_line = [&](std::string_view l) {
    if (l.find("OK loaded") != std::string_view::npos) ++loaded;
    release_when_all_loaded();
  };
  opts.on_err_line = [&](std::string_view l) {
    if (l.find("is held by another process") != std::string_view::npos) ++waiting;
    release_when_all_loaded();
  };
  const auto r = qel::process::Child::start(opts)->wait();
  if (!released.exchange(true)) holder->signal(SIGUSR1);
  EXPECT_EQ(holder->wait().code, 0);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Completed successfully"), std::string::npos) << r.out;
  const auto told = lines_with(r.err, "is held by another process");
  ASSERT_EQ(told.size(), 1u) << r.err;
  EXPECT_NE(told[0].find("The metadata store " + store::store_path(proj) + " is held by another process (pid " +
                         std::to_string(holder->pid()) + ")"),
            std::string::npos)
      << told[0];
  EXPECT_TRUE(lines_with(r.err, "not recorded").empty()) << r.err;
  EXPECT_EQ(landed(), (std::vector<std::string>{"alpha", "beta", "gamma", "held"}));
}

// A seed whose load waits for the warehouse file another process holds keeps nothing of the store
// meanwhile: another process takes the store at once while the run waits, and once the warehouse
// frees the run lands and records every seed.
TEST_F(StoreHoldE2E, ASeedWaitingForTheWarehouseLeavesTheStoreFree) {
  ASSERT_EQ(qel::process::run(qel_options({"seed", "--select", "alpha"})).code, 0);
  ASSERT_TRUE(qel::paths::exists(store::store_path(proj)));
  auto warehouse = start_holder(dir / "wh.duckdb", HOLD_FILE_ENV);
  std::atomic<bool> waits{false};
  auto seed = start_qel({"seed"}, [&](std::string_view l) {
    if (l.find("waiting for it, up to") != std::string_view::npos) waits = true;
  });
  // The wait is said as the load begins it.
  ASSERT_TRUE(qel::testing::wait_until([&] { return waits.load(); }, std::chrono::seconds(120)));
  {
    store::MetadataStore other(proj);
    other.set_lock_wait(std::chrono::milliseconds(0));
    EXPECT_NO_THROW(other.record_relation("pg", std::nullopt, "public", "orders", {"order_id"}));
  }
  ASSERT_TRUE(warehouse->signal(SIGUSR1));
  EXPECT_EQ(warehouse->wait().code, 0);
  const auto r = seed->wait();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(lines_with(r.err, "not recorded").empty()) << r.err;
  EXPECT_TRUE(lines_with(r.err, "metadata store").empty()) << r.err;
  const std::vector<std::string> all = {"alpha", "beta", "gamma"};
  EXPECT_EQ(seeds_in_store(), all);
  EXPECT_EQ(seeds_in_ledger(), all);
  EXPECT_EQ(warehouse_tables(), all);
}

// vetmark while another process holds the store: one line says it waits, and once the store frees
// the finding it gives (the recorded key) is reported, exit 1 as for any suggestion.
TEST_F(StoreHoldE2E, VetmarkBesideAHeldStoreWaitsOnceAndKeepsItsFinding) {
  auto holder = start_holder(proj);
  std::atomic<bool> released{false};
  auto opts = qel_options({"vetmark"});
  opts.on_err_line = [&](std::string_view l) {
    if (l.find("is held by another process") != std::string_view::npos && !released.exchange(true))
      holder->signal(SIGUSR1);
  };
  const auto r = qel::process::Child::start(opts)->wait();
  if (!released.exchange(true)) holder->signal(SIGUSR1);
  EXPECT_EQ(holder->wait().code, 0);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("the metadata store records the primary key of pg public.orders as order_id"), std::string::npos)
      << r.out;
  EXPECT_EQ(lines_with(r.err, "is held by another process (pid " + std::to_string(holder->pid()) + ")").size(), 1u)
      << r.err;
}

// A store of random bytes: the seed moves it aside (its bytes kept), says so once, and records its
// landings on a new store; vetmark, which needs it, fails with one line naming it and leaves it
// as it is.
TEST_F(StoreHoldE2E, AStoreOfRandomBytesUnderVetmarkAndSeed) {
  std::string bytes(32768, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(store::store_path(proj), bytes);

  const auto vet = qel::process::run(qel_options({"vetmark"}));
  EXPECT_EQ(vet.code, 1) << vet.out << vet.err;
  EXPECT_EQ(vet.out, "");
  EXPECT_EQ(vet.err.rfind("vetmark: " + store::store_path(proj) + ": not a valid DuckDB database file", 0), 0u)
      << vet.err;
  EXPECT_EQ(std::count(vet.err.begin(), vet.err.end(), '\n'), 1) << vet.err;
  EXPECT_EQ(qel::testing::read_file(store::store_path(proj)), bytes);

  const auto seed = qel::process::run(qel_options({"seed"}));
  ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
  const auto files = store_files();
  // Beside the store, the lock its new file was made under.
  ASSERT_EQ(files.size(), 3u) << qel::text::join(files, " ");
  EXPECT_EQ(files[0], "metadata.duckdb");
  EXPECT_EQ(files[1].rfind("metadata.duckdb.corrupt-", 0), 0u) << files[1];
  EXPECT_EQ(files[2], "metadata.duckdb.lock");
  EXPECT_EQ(qel::testing::read_file(proj + "/.qel/" + files[1]), bytes);
  const auto told = lines_with(seed.err, "moved aside to " + files[1]);
  EXPECT_EQ(told.size(), 1u) << seed.err;
  EXPECT_EQ(landed(), (std::vector<std::string>{"alpha", "beta", "gamma"}));

  // The new store serves the diagnosis: the key is unknown there, so the plain hint.
  const auto again = qel::process::run(qel_options({"vetmark"}));
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("incremental with no unique_key"), std::string::npos) << again.out;
}

// The calling thread, and the children it starts, on one CPU while the object lives: where writers
// that find one broken store interleave most, as on a small runner. Not in a sanitized build: its
// processes run several times slower, and four of them on one CPU outlast the store's wait.
class OneCpu {
 public:
  OneCpu() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return;
#endif
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
        break;
      }
  }
  ~OneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// Threads that spin while the object lives, on the CPU of the thread that made them (pinned by a
// OneCpu): the load of a busy machine on the runs that share that CPU.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Four seeds at once on a store of random bytes, pinned to one CPU beside sixteen busy loops,
// round after round: the runs take turns with the warehouse file, and none holds the store while
// it waits for it, so however long the rounds take, one run moves the file aside (its bytes kept),
// the others record on the store it started; every run completes, no landing is left unrecorded
// (a run left little time may try the store only ever while another run writes it: its wait runs
// out on no holder of those), the warehouse, the ledger and the store agree, and every run's
// journal record ends. QEL_STORE_HOLD_ROUNDS sets the rounds (3 by default; more for a soak).
TEST_F(StoreHoldE2E, FourSeedsAtOnceOnAStoreOfRandomBytes) {
  std::string bytes(32768, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const char* asked = std::getenv("QEL_STORE_HOLD_ROUNDS");
  const std::size_t rounds = asked && std::atoi(asked) > 0 ? static_cast<std::size_t>(std::atoi(asked)) : 3;
  const OneCpu pinned;
  std::optional<BusyLoops> busy;
  if (pinned.pinned()) busy.emplace(16);
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(store::store_path(proj), bytes);
    std::vector<std::unique_ptr<qel::process::Child>> runs;
    for (int k = 0; k < 4; ++k) runs.push_back(qel::process::Child::start(qel_options({"seed"})));
    std::size_t moved = 0;
    for (auto& run : runs) {
      const auto r = run->wait();
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("Completed successfully"), std::string::npos) << r.out;
      EXPECT_TRUE(lines_with(r.err, "not recorded").empty()) << r.err;
      moved += lines_with(r.err, "was not a valid DuckDB database file: moved aside").size();
    }
    EXPECT_EQ(moved, 1u);
    const auto files = store_files();
    const auto aside = std::count_if(files.begin(), files.end(), [](const std::string& f) {
      return f.rfind("metadata.duckdb.corrupt-", 0) == 0 && !qel::text::ends_with(f, ".wal");
    });
    EXPECT_EQ(static_cast<std::size_t>(aside), round + 1) << qel::text::join(files, " ");
    EXPECT_EQ(seeds_in_store(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(seeds_in_ledger(), seeds_in_store());
    EXPECT_EQ(warehouse_tables(), seeds_in_store());
  }
  EXPECT_TRUE(unfinished_records().empty()) << qel::text::join(unfinished_records(), " ");
}

// A retract of one seed and a seed of it again, while a third process holds the store: the retract
// says it waits for the store; whichever order the drop and the landing came in, the store ends
// as the ledger does (the seed's landing after the drop stays, one before it goes with it), and
// every run's journal record ends.
TEST_F(StoreHoldE2E, ARetractBesideASeedWhileAHolderKeepsTheStore) {
  write_manifest();
  ASSERT_EQ(qel::process::run(qel_options({"seed"})).code, 0);
  const std::string held = "is held by another process";
  for (const bool drop_first : {true, false}) {
    SCOPED_TRACE(drop_first ? "the drop, then the landing" : "the landing, then the drop");
    auto holder = start_holder(proj);
    std::atomic<bool> retract_waits{false}, seed_kept{false};
    const auto start_retract = [&] {
      return start_qel({"retract", "--yes", "--select", "beta"}, [&](std::string_view l) {
        if (l.find(held) != std::string_view::npos) retract_waits = true;
      });
    };
    const auto start_seed = [&] {
      return start_qel({"seed", "--select", "beta"}, [&](std::string_view l) {
        if (l.find(held) != std::string_view::npos) seed_kept = true;
      });
    };
    std::unique_ptr<qel::process::Child> retract, seed;
    if (drop_first) {
      retract = start_retract();
      ASSERT_TRUE(qel::testing::wait_until([&] { return retract_waits.load(); }, std::chrono::seconds(60)));
      seed = start_seed();
      ASSERT_TRUE(qel::testing::wait_until([&] { return seed_kept.load(); }, std::chrono::seconds(60)));
    } else {
      seed = start_seed();
      ASSERT_TRUE(qel::testing::wait_until([&] { return seed_kept.load(); }, std::chrono::seconds(60)));
      retract = start_retract();
      ASSERT_TRUE(qel::testing::wait_until([&] { return retract_waits.load(); }, std::chrono::seconds(60)));
    }
    ASSERT_TRUE(holder->signal(SIGUSR1));
    EXPECT_EQ(holder->wait().code, 0);
    const auto r = retract->wait();
    const auto s = seed->wait();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_EQ(lines_with(r.out, held + " (pid " + std::to_string(holder->pid()) + "): the retracted relations leave it")
                  .size(),
              1u)
        << r.out;
    EXPECT_TRUE(lines_with(r.err, "could not remove").empty()) << r.err;
    EXPECT_TRUE(lines_with(s.err, "not recorded").empty()) << s.err;
    const std::vector<std::string> expected =
        drop_first ? std::vector<std::string>{"alpha", "beta", "gamma"} : std::vector<std::string>{"alpha", "gamma"};
    EXPECT_EQ(seeds_in_store(), expected);
    EXPECT_EQ(seeds_in_ledger(), expected);
    EXPECT_EQ(warehouse_tables(), expected);
  }
  EXPECT_TRUE(unfinished_records().empty()) << qel::text::join(unfinished_records(), " ");
}

// Two seeds of one relation and a retract of it, started at once, round after round, while a
// third process holds the store until each has met it: in whatever order they land and drop, the
// store's records end as the ledger's.
TEST_F(StoreHoldE2E, TwoSeedsAndARetractRacingEndWithTheStoreAsTheLedger) {
  write_manifest();
  ASSERT_EQ(qel::process::run(qel_options({"seed"})).code, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto holder = start_holder(proj);
    std::atomic<int> met{0};
    const auto on_line = [&](std::string_view l) {
      if (l.find("is held by another process") != std::string_view::npos) ++met;
    };
    std::vector<std::unique_ptr<qel::process::Child>> runs;
    runs.push_back(start_qel({"seed", "--select", "beta"}, on_line));
    runs.push_back(start_qel({"retract", "--yes", "--select", "beta"}, on_line));
    runs.push_back(start_qel({"seed", "--select", "beta"}, on_line));
    // Each run meets the held store once (or has ended without it).
    ASSERT_TRUE(qel::testing::wait_until(
        [&] {
          int ended = 0;
          for (const auto& run : runs) ended += run->finished() ? 1 : 0;
          return met.load() + ended >= 3;
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(holder->signal(SIGUSR1));
    EXPECT_EQ(holder->wait().code, 0);
    for (auto& run : runs) {
      const auto r = run->wait();
      // A seed whose relation the racing retract dropped before the seed looked for it says so
      // truly, takes its ledger entry back and fails (its seed is not in the warehouse); any other
      // landing left unrecorded is a loss.
      EXPECT_EQ(r.code, lines_with(r.out, "by a retract beside this run").empty() ? 0 : 1) << r.out << r.err;
      for (const auto& line : lines_with(r.err, "not recorded"))
        EXPECT_NE(line.find("by a retract beside this run"), std::string::npos) << r.out << r.err;
      EXPECT_TRUE(lines_with(r.err, "could not remove").empty()) << r.err;
    }
    EXPECT_EQ(seeds_in_store(), seeds_in_ledger());
  }
  EXPECT_TRUE(unfinished_records().empty()) << qel::text::join(unfinished_records(), " ");
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* project = std::getenv(HOLD_ENV)) return hold_store(project);
  if (const char* file = std::getenv(HOLD_FILE_ENV)) return hold_duckdb_file(file);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
