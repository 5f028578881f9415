// The ledger, the metadata store and the warehouse agree after seeds and retracts, run by the
// built binary: a load whose tool is slow to exit after its commit while a retract drops its
// table, seeds and retracts racing free and on one CPU, a wall clock stepped back an hour, a
// `.qel` that cannot be written, a ledger deleted or put back from a copy, numbers at and past the
// last of the ledger's sequence, a damaged intent, and a warehouse file reached through a hard
// link.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::has_line;
using qel::testing::TempDir;
using qel::testing::write_file;
namespace store = qel::metadata::store;
namespace ledger = qel::utils::materialization_ledger;
using Names = std::vector<std::string>;
using qel::Value;

// A program run with these arguments, no shell.
qel::process::Result run(const std::vector<std::string>& argv) {
  qel::process::Options opts;
  opts.argv = argv;
  return qel::process::run(opts);
}

class LedgerAgreementE2E : public ::testing::Test {
 protected:
  TempDir dir;
  std::string proj = dir / "proj";
  // The schema of the PostgreSQL output `pg`, when scripts/with-postgres provides a server.
  std::string pg_schema = "agree_e2e_" + std::to_string(::getpid());

  void TearDown() override {
    if (qel::testing::have_postgres()) qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
  }

  void SetUp() override {
    write_file(proj + "/dbt_project.yml", "name: p\nprofile: p\n");
    write_file(proj + "/profiles.yml",
               "p:\n  target: duck\n  outputs:\n    duck:\n      type: duckdb\n      path: " + (dir / "wh.duckdb") +
                   "\n      schema: main\n" +
                   (qel::testing::have_postgres() ? "    pg:\n" + qel::testing::postgres_output_yaml(6, pg_schema)
                                                  : std::string()));
    for (const char* name : {"a", "b", "c"}) write_file(proj + "/seeds/" + name + ".csv", "id\n1\n2\n");
    // The tool's engine is in place, so the engine-fetch guard stays out of the way.
    write_file(dir / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir / "sling-home/bin/duckdb/v1/duckdb", std::filesystem::perms::owner_all);
    // What retract reads of the seeds: dbt's manifest.
    std::string nodes;
    for (const char* name : {"a", "b", "c"})
      nodes += std::string(nodes.empty() ? "" : ", ") + "\"seed.p." + name + "\": {\"name\": \"" + name +
               "\", \"resource_type\": \"seed\", \"schema\": \"main\", \"config\": {}}";
    write_file(proj + "/target/manifest.json",
               R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                   "nodes": {)j" +
                   nodes + R"j(}, "child_map": {}})j");
  }

  // The manifest written again after the project's files, as a compile leaves it.
  void compiled() const {
    const std::string manifest = proj + "/target/manifest.json";
    write_file(manifest, qel::testing::read_file(manifest));
  }

  qel::process::Options qel_options(const std::vector<std::string>& args, const std::string& pin_to = "") {
    qel::process::Options opts;
    if (!pin_to.empty()) opts.argv = {"taskset", "-c", pin_to};
    opts.argv.push_back(qel::testing::binary_dir() + "/bin/qel");
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.argv.insert(opts.argv.end(), {"--project-dir", proj, "--profiles-dir", proj});
    opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
                {"SLING_HOME_DIR", dir / "sling-home"},
                {"HOME", dir / "home"},
                {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
                {"DBT_PROFILES_DIR", std::nullopt},
                {"LD_PRELOAD", std::nullopt}};
    // A selection that dbt cannot answer is matched by plain names.
    if (!args.empty() && args[0] == "retract") opts.env["QEL_DBT"] = "/bin/false";
    return opts;
  }
  qel::process::Result qel(const std::vector<std::string>& args) { return qel::process::run(qel_options(args)); }

  Names warehouse() {
    qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
    Names out;
    for (const auto& row : con.query("select table_name from information_schema.tables order by 1").rows)
      out.push_back(row[0].get<std::string>());
    return out;
  }
  Names pg_tables() {
    const std::string listed = qel::testing::psql(
        "select table_name from information_schema.tables where table_schema = '" + pg_schema + "' order by 1");
    return listed.empty() ? Names{} : qel::text::splitlines(listed);
  }
  Names in_ledger() {
    Names out;
    for (const auto& entry : ledger::read_entries(proj)) out.push_back(entry["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  Names in_store() {
    Names out;
    for (const auto& row : store::MetadataStore(proj).table_rows("landed_relations"))
      out.push_back(row["relation"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The store's row count of one landed relation.
  std::optional<long long> stored_rows(const std::string& relation) {
    for (const auto& row : store::MetadataStore(proj).table_rows("landed_relations"))
      if (row["relation"] == relation) return row["rows"].get<long long>();
    return std::nullopt;
  }

  void drop_between_load_and_entry(const std::vector<std::string>& target, const std::function<bool()>& drop_gone);

  // Every relation the ledger and the store record stands in the warehouse, and they record the
  // same ones.
  void expect_agreement(const Names& expected) {
    EXPECT_EQ(warehouse(), expected);
    EXPECT_EQ(in_ledger(), expected);
    EXPECT_EQ(in_store(), expected);
  }
};

// The retract's drop lands between a load's end and its ledger entry: the seed finds its table
// gone, fails saying so in one line and records nothing, so the ledger and the store keep no
// relation the warehouse lost. The drop waits for the load's turn (the tool slow to exit after its
// commit), says once whose run it waits for, and never meets the load as the engine's lock; the
// ledger, held by the test meanwhile, keeps the seed's entry back until the drop is done.
// `drop_gone` tells when the warehouse no longer holds b.
void LedgerAgreementE2E::drop_between_load_and_entry(const std::vector<std::string>& target,
                                                     const std::function<bool()>& drop_gone) {
  const std::string gate = dir / "gate";
  write_file(dir / "script", "@run linger " + gate + "\n");
  std::vector<std::string> seed_args = {"seed", "--full-refresh", "--select", "b"};
  seed_args.insert(seed_args.end(), target.begin(), target.end());
  auto seed_opts = qel_options(seed_args);
  seed_opts.env["QEL_SLING_STANDIN_SCRIPT"] = dir / "script";
  auto seed = qel::process::Child::start(seed_opts);
  ASSERT_TRUE(
      qel::testing::wait_until([&] { return qel::paths::exists(gate + ".lingering"); }, std::chrono::seconds(120)));
  const std::string waits =
      "is in use by another qel run (pid " + std::to_string(seed->pid()) + "): waiting for its turn";
  // What the retract planned is still its recorded landing only as far as the ledger tells: the
  // load beside it has replaced b, and a drop that checks what stands would keep it. This race is
  // the drop of an entry recorded before landings kept what told them apart.
  qel::testing::forget_landing_identities(proj);
  std::atomic<bool> waiting{false};
  std::vector<std::string> retract_args = {"retract", "--yes", "--select", "b"};
  retract_args.insert(retract_args.end(), target.begin(), target.end());
  auto retract_opts = qel_options(retract_args);
  retract_opts.on_out_line = [&](std::string_view l) {
    if (l.find(waits) != std::string_view::npos) waiting = true;
  };
  auto retract = qel::process::Child::start(retract_opts);
  ASSERT_TRUE(qel::testing::wait_until([&] { return waiting.load(); }, std::chrono::seconds(120)));
  {
    const qel::files::FileLock ledger_held(ledger::ledger_path(proj) + ".lock");
    write_file(gate, "");
    ASSERT_TRUE(qel::testing::wait_until(drop_gone, std::chrono::seconds(120)));
  }
  const auto s = seed->wait();
  const auto r = retract->wait();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The seed is not in the warehouse after its load: it fails, naming the retract that took it.
  EXPECT_EQ(s.code, 1) << s.out << s.err;
  EXPECT_TRUE(has_line(s.out, "seed b: b was dropped from the target after it loaded")) << s.out;
  std::size_t told = 0;
  for (const auto& l : qel::text::splitlines(r.out)) told += l.find(waits) != std::string::npos ? 1 : 0;
  EXPECT_EQ(told, 1u) << r.out;
  // Both runs take b's records off the metadata store, so either may find the other's write
  // under way and say it waits for the store; neither meets the other as the engine's lock. The
  // test's own look at the warehouse (`drop_gone`) may hold the file a moment: a wait for that
  // holder is no meeting of the two runs.
  const std::string test_itself = "pid " + std::to_string(::getpid()) + ")";
  for (const auto& l : qel::text::splitlines(s.out + "\n" + s.err + "\n" + r.out + "\n" + r.err)) {
    if (l.find("The metadata store") == std::string::npos && l.find(test_itself) == std::string::npos) {
      EXPECT_EQ(l.find("held by another process"), std::string::npos) << l;
    }
  }
}

TEST_F(LedgerAgreementE2E, ALoadWhoseTableWasDroppedBeforeItsEntryIsNotRecorded) {
  ASSERT_EQ(qel({"seed"}).code, 0);
  drop_between_load_and_entry({}, [&] {
    try {
      const Names tables = warehouse();
      return std::find(tables.begin(), tables.end(), "b") == tables.end();
    } catch (const std::exception&) {
      return false;  // a run has the file open
    }
  });
  expect_agreement({"a", "c"});
}

// The same race on PostgreSQL, which this process reaches only through the transfer tool: the
// load and the drop take the relation's turn, the seed asks the server for its table the way the
// drops reach it, finds it gone, fails saying so in one line and records nothing. And a server
// that does not answer the check leaves the landing recorded as the tool reported it, with one line
// saying that it could not be confirmed.
TEST_F(LedgerAgreementE2E, OnPostgresALoadWhoseTableWasDroppedBeforeItsEntryIsNotRecorded) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set";
  ASSERT_EQ(qel({"seed", "--target", "pg"}).code, 0);
  ASSERT_EQ(pg_tables(), (Names{"a", "b", "c"}));
  drop_between_load_and_entry({"--target", "pg"}, [&] { return pg_tables() == Names{"a", "c"}; });
  EXPECT_EQ(pg_tables(), (Names{"a", "c"}));
  EXPECT_EQ(in_ledger(), (Names{"a", "c"}));
  EXPECT_EQ(in_store(), (Names{"a", "c"}));

  // The check's query fails for another reason than a missing table (the seed's first run asks
  // the catalog for the columns of the table it would refill, its second loads).
  write_file(dir / "script", "@run ok\n@run ok\n@run fail 1 ERROR: permission denied for schema " + pg_schema + "\n");
  std::filesystem::remove(dir / "script.state");
  auto opts = qel_options({"seed", "--target", "pg", "--select", "b"});
  opts.env["QEL_SLING_STANDIN_SCRIPT"] = dir / "script";
  const auto again = qel::process::run(opts);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(has_line(again.err, "seed b: could not confirm that b stands on the target after its load ("))
      << again.err;
  EXPECT_TRUE(has_line(again.err, "permission denied for schema")) << again.err;
  EXPECT_EQ(pg_tables(), (Names{"a", "b", "c"}));
  EXPECT_EQ(in_ledger(), (Names{"a", "b", "c"}));
}

// `qel seed`, then a full refresh of two seeds and a whole retract started at random offsets,
// round after round, free and with every process on one CPU: whatever order the loads, the
// entries and the drops take, the runs end well (a seed whose relation the retract took after its
// load fails, saying so) and the warehouse, the ledger and the store agree.
TEST_F(LedgerAgreementE2E, SeedsAndRetractsRacingEndInAgreement) {
  cpu_set_t cpus;
  std::string one_cpu;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE && one_cpu.empty(); ++cpu)
      if (CPU_ISSET(cpu, &cpus)) one_cpu = std::to_string(cpu);
  const bool taskset = run({"taskset", "-c", one_cpu.empty() ? "0" : one_cpu, "true"}).code == 0;
  std::mt19937 random(20261215);
  for (int round = 0; round < 6; ++round) {
    const std::string pin = round % 2 && taskset ? one_cpu : "";
    SCOPED_TRACE("round " + std::to_string(round) + (pin.empty() ? " (free)" : " (on one CPU)"));
    ASSERT_EQ(qel::process::run(qel_options({"seed"}, pin)).code, 0);
    auto seed = qel::process::Child::start(qel_options({"seed", "--full-refresh", "--select", "b c"}, pin));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));  // an offset, never a wait
    auto retract = qel::process::Child::start(qel_options({"retract", "--yes"}, pin));
    const auto s = seed->wait();
    const auto r = retract->wait();
    // A seed whose relation the retract dropped between its load and its look fails, saying so.
    EXPECT_EQ(s.code, has_line(s.out, "by a retract beside this run") ? 1 : 0) << s.out << s.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has_line(r.err, "could not tell")) << r.err;
    const Names tables = warehouse();
    EXPECT_EQ(in_ledger(), tables);
    EXPECT_EQ(in_store(), tables);
  }
}

// The wall clock stepped back an hour (a preloaded shim): a re-seed's record replaces the
// earlier one, a narrowed retract takes its relation's records with it, and a later retract
// drops what the ledger lists. The order is the ledger's, never the clock's.
TEST_F(LedgerAgreementE2E, AClockSteppedBackChangesNoOrder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must be the first library a process loads: no shim before it";
#endif
  ASSERT_EQ(qel({"seed"}).code, 0);
  const auto stepped = [&](const std::vector<std::string>& args) {
    auto opts = qel_options(args);
    opts.env["LD_PRELOAD"] = QEL_CLOCK_SHIFT_LIB;
    opts.env["QEL_TEST_CLOCK_SHIFT"] = "-3600";
    return qel::process::run(opts);
  };
  write_file(proj + "/seeds/b.csv", "id\n1\n2\n3\n");
  compiled();  // retract's dbt cannot parse: the manifest is the project's
  auto r = stepped({"seed", "--select", "b"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& entry : ledger::read_entries(proj))
    if (entry["name"] == "b") {
      EXPECT_EQ(entry["rows"], 3);
      // The shim is in force: the entry's time is an hour behind.
      EXPECT_LT(entry["recorded_at"].get<double>(), static_cast<double>(::time(nullptr)) - 3000);
    }
  EXPECT_EQ(stored_rows("b"), 3);

  r = stepped({"retract", "--yes", "--select", "b"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  expect_agreement({"a", "c"});

  r = stepped({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(has_line(r.out, "Nothing to drop")) << r.out;
  expect_agreement({});
}

// A `.qel` that cannot be written (immutable, as on a read-only mount or a full quota): seed and
// retract each refuse in one line before the first load or drop, and the warehouse keeps what it
// held.
TEST_F(LedgerAgreementE2E, AnUnwritableQelFolderRefusesBeforeAnyChange) {
  ASSERT_EQ(qel({"seed"}).code, 0);
  const std::string qel_dir = proj + "/.qel";
  if (run({"chattr", "+i", qel_dir}).code != 0) GTEST_SKIP() << "chattr +i cannot be set on " << qel_dir << " here";
  struct Mutable {
    std::string path;
    ~Mutable() { run({"chattr", "-i", path}); }
  } undo{qel_dir};
  if (FILE* f = std::fopen((qel_dir + "/probe").c_str(), "w")) {
    std::fclose(f);
    std::remove((qel_dir + "/probe").c_str());
    GTEST_SKIP() << "an immutable folder takes new files here";
  }
  write_file(proj + "/seeds/a.csv", "id\n1\n2\n3\n4\n");
  compiled();
  const auto one_line = [&](const std::string& text, const std::string& head) {
    const auto lines = qel::text::splitlines(text);
    return lines.size() == 1 && lines[0].find(head + qel_dir + " cannot be written (") != std::string::npos;
  };
  auto r = qel({"seed"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(one_line(r.err, "Nothing loaded: ")) << r.err;
  r = qel({"retract", "--yes", "--select", "b"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(one_line(r.err, "Nothing dropped: ")) << r.err;
  EXPECT_EQ(warehouse(), (Names{"a", "b", "c"}));
  qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
  EXPECT_EQ(con.query("select count(*) from a").rows[0][0], 2) << "a was not loaded again";
}

// The ledger deleted, or put back from a copy taken before more landings and a retract (with and
// without the number the store keeps beside it), on DuckDB and on PostgreSQL: seeding every seed
// again (one of them retracted since) records each landing in the store too, and a whole retract
// then leaves the warehouse, the ledger and the store empty.
TEST_F(LedgerAgreementE2E, ALedgerDeletedOrPutBackNumbersPastWhatTheStoreHolds) {
  struct Form {
    const char* name;
    bool copy_back;    // the copy is put back, else the ledger is deleted
    bool number_gone;  // the number kept beside the store is deleted too
  };
  const std::vector<Form> forms = {{"deleted", false, false},
                                   {"put back from a copy", true, false},
                                   {"deleted with the store's number", false, true},
                                   {"put back without the store's number", true, true}};
  std::vector<std::string> targets = {"duck"};
  if (qel::testing::have_postgres()) targets.push_back("pg");
  for (const auto& target : targets) {
    const auto tables = [&] { return target == "pg" ? pg_tables() : warehouse(); };
    for (const auto& form : forms) {
      SCOPED_TRACE(target + ": " + form.name);
      ASSERT_EQ(qel({"seed", "--target", target}).code, 0);
      const std::string copy = qel::testing::read_file(ledger::ledger_path(proj));
      ASSERT_EQ(qel({"seed", "--target", target}).code, 0);
      auto r = qel({"retract", "--yes", "--target", target, "--select", "b"});
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      if (form.copy_back)
        write_file(ledger::ledger_path(proj), copy);
      else
        std::filesystem::remove(ledger::ledger_path(proj));
      if (form.number_gone) std::filesystem::remove(store::sequence_path(proj));

      r = qel({"seed", "--target", target});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_FALSE(has_line(r.err, "not recorded")) << r.err;
      EXPECT_EQ(tables(), (Names{"a", "b", "c"}));
      EXPECT_EQ(in_ledger(), (Names{"a", "b", "c"}));
      EXPECT_EQ(in_store(), (Names{"a", "b", "c"}));

      r = qel({"retract", "--yes", "--target", target});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(tables(), Names{});
      EXPECT_EQ(in_ledger(), Names{});
      EXPECT_EQ(in_store(), Names{}) << "no record of a dropped table stays";
    }
  }
}

// The ledger and the number the store keeps beside it both put back from an old copy, or the
// ledger deleted and that number written over with 0: a number behind the store counts for no more
// than the store's own, so every landing is recorded after the store's later ones and a drop's
// mark, with no line about landings the store did not take.
TEST_F(LedgerAgreementE2E, ANumberBehindTheStoreCountsAsTheStoresOwn) {
  for (const bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "ledger deleted, 0 kept" : "both put back from a copy");
    ASSERT_EQ(qel({"seed", "--select", "b"}).code, 0);
    const std::string ledger_copy = qel::testing::read_file(ledger::ledger_path(proj));
    const std::string number_copy = qel::testing::read_file(store::sequence_path(proj));
    ASSERT_EQ(qel({"seed", "--select", "b"}).code, 0);
    ASSERT_EQ(qel({"retract", "--yes", "--select", "b"}).code, 0);
    if (zero) {
      std::filesystem::remove(ledger::ledger_path(proj));
      write_file(store::sequence_path(proj), "0\n");
    } else {
      write_file(ledger::ledger_path(proj), ledger_copy);
      write_file(store::sequence_path(proj), number_copy);
    }
    const auto r = qel({"seed", "--select", "b"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has_line(r.err, "not recorded")) << r.err;
    expect_agreement({"b"});
    ASSERT_EQ(qel({"retract", "--yes"}).code, 0);
    expect_agreement({});
  }
}

// Numbers at and past the last one the ledger's sequence gives, in the number kept beside the
// store, in the ledger and in the store's rows (as an overflowing retract left them): seed,
// retract and seed again each leave the warehouse, the ledger and the store agreeing, or refuse
// in one line and change nothing. A kept number without room is set aside and said once.
TEST_F(LedgerAgreementE2E, NumbersAtAndPastTheLastNeverRunOver) {
  const std::string last = "9007199254740991";
  const std::string largest = "9223372036854775807";
  const auto ledger_sequence = [&](const std::string& n) {
    Value doc = qel::parse_json(qel::testing::read_file(ledger::ledger_path(proj)));
    doc["sequence"] = qel::parse_json(n);
    write_file(ledger::ledger_path(proj), qel::json_text(doc));
  };
  enum class Then { Agree, SeedRefused, BothRefused };
  struct Form {
    std::string name;
    std::function<void()> damage;
    Then then;
    std::string refusal;  // what the refusal line says
  };
  const std::vector<Form> forms = {
      {"kept number at the last", [&] { write_file(store::sequence_path(proj), last + "\n"); }, Then::Agree, ""},
      {"kept number the largest", [&] { write_file(store::sequence_path(proj), largest + "\n"); }, Then::Agree, ""},
      {"kept number past any", [&] { write_file(store::sequence_path(proj), "99999999999999999999999\n"); },
       Then::Agree, ""},
      {"ledger's sequence at the last", [&] { ledger_sequence(last); }, Then::SeedRefused,
       "more landing(s) cannot be numbered after " + last},
      {"ledger's sequence the largest", [&] { ledger_sequence(largest); }, Then::BothRefused,
       "its \"sequence\" " + largest + " is past the last number"},
      {"store's mark the largest",
       [&] {
         qel::duck::Connection con(qel::duck::Database::open(proj + "/.qel/metadata.duckdb"));
         con.query(
             "insert into retracted_relations (connection, schema, name, retracted_at, seq) values ('duck', "
             "'main', 'zz', timestamp '2024-01-01 00:00:00', " +
             largest + ")");
       },
       Then::BothRefused, "holds the number " + largest},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    std::filesystem::remove_all(proj + "/.qel");
    std::filesystem::remove(dir / "wh.duckdb");
    ASSERT_EQ(qel({"seed"}).code, 0);
    form.damage();
    // The state a refused step must leave as it found it.
    const auto state = [&] {
      return std::make_tuple(warehouse(), qel::testing::read_file(ledger::ledger_path(proj)), in_store());
    };
    const auto refused = [&](const qel::process::Result& r, const std::string& head) {
      const auto lines = qel::text::splitlines(r.err);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_EQ(lines.size(), 1u) << r.err;
      EXPECT_TRUE(!lines.empty() && lines[0].find(head) != std::string::npos &&
                  lines[0].find(form.refusal) != std::string::npos)
          << r.err;
    };
    std::size_t set_aside = 0;
    const auto said = [&](const qel::process::Result& r) {
      for (const auto& l : qel::text::splitlines(r.err))
        set_aside += l.find("set aside as metadata.sequence.no-room-") != std::string::npos;
    };
    auto before = state();
    auto r = qel({"seed"});
    said(r);
    if (form.then == Then::Agree) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      expect_agreement({"a", "b", "c"});
    } else {
      refused(r, "Nothing loaded: ");
      EXPECT_EQ(state(), before);
    }
    before = state();
    r = qel({"retract", "--yes", "--select", "b"});
    said(r);
    if (form.then == Then::BothRefused) {
      refused(r, "Nothing dropped: ");
      EXPECT_EQ(state(), before);
    } else {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      expect_agreement({"a", "c"});
    }
    before = state();
    r = qel({"seed"});
    said(r);
    if (form.then == Then::Agree) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_FALSE(has_line(r.err, "not recorded")) << r.err;
      expect_agreement({"a", "b", "c"});
    } else {
      refused(r, "Nothing loaded: ");
      EXPECT_EQ(state(), before);
    }
    EXPECT_EQ(set_aside, form.then == Then::Agree ? 1u : 0u);
  }
}

// An intent damaged after it was written (here cut short) is said once, on the console of the run
// that finds it, naming it; it is set aside with its bytes, and no later run says it again.
TEST_F(LedgerAgreementE2E, ADamagedIntentIsSaidOnceAndSetAside) {
  const std::string intent = proj + "/.qel/intents/drop-000000000000001-x.json";
  write_file(intent, "{\"kind\": \"drop\", \"own");
  const auto told = [&](const qel::process::Result& r) {
    std::size_t n = 0;
    for (const auto& l : qel::text::splitlines(r.err))
      n += l.find("The intent " + intent + " cannot be read (it is not JSON): set aside as ") != std::string::npos;
    return n;
  };
  auto r = qel({"seed"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(told(r), 1u) << r.err;
  r = qel({"retract", "--yes", "--select", "b"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(told(r), 0u) << r.err;
  expect_agreement({"a", "c"});
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(proj + "/.qel/intents")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(qel::text::starts_with(aside[0], intent + ".damaged-")) << aside[0];
  EXPECT_EQ(qel::testing::read_file(aside[0]), "{\"kind\": \"drop\", \"own");
}

// Two paths of one warehouse file (a hard link) are one database: seeds landed through one path are
// dropped, and their records taken, by a retract through the other, with no "Left standing" line,
// on DuckDB and on SQLite.
TEST_F(LedgerAgreementE2E, AHardLinkOfTheWarehouseIsTheSameDatabase) {
  struct Case {
    const char* engine;
    std::string file;
    std::function<std::string(const std::string&)> output;
    std::function<Names(const std::string&)> tables;
  };
  const std::vector<Case> cases = {
      {"duckdb", dir / "hard.duckdb",
       [](const std::string& path) { return "      type: duckdb\n      path: " + path + "\n      schema: main\n"; },
       [](const std::string& path) {
         qel::duck::Connection con(qel::duck::Database::open(path, {{"access_mode", "READ_ONLY"}}));
         Names out;
         for (const auto& row : con.query("select table_name from information_schema.tables order by 1").rows)
           out.push_back(row[0].get<std::string>());
         return out;
       }},
      {"sqlite", dir / "hard.db",
       [](const std::string& path) {
         return "      type: sqlite\n      schema: main\n      schemas_and_paths:\n        main: " + path + "\n";
       },
       [](const std::string& path) {
         return qel::testing::SqliteFile(path, true)
             .column("select name from sqlite_master where type = 'table' order by 1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const auto profile = [&](const std::string& path) {
      write_file(proj + "/profiles.yml", "p:\n  target: duck\n  outputs:\n    duck:\n" + c.output(path));
    };
    profile(c.file);
    auto r = qel({"seed"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(c.tables(c.file), (Names{"a", "b", "c"}));
    const std::string link = c.file + ".linked";
    std::filesystem::create_hard_link(c.file, link);
    profile(link);
    r = qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has_line(r.out + r.err, "Left standing")) << r.out << r.err;
    EXPECT_EQ(c.tables(c.file), Names{});
    EXPECT_EQ(in_ledger(), Names{});
    EXPECT_EQ(in_store(), Names{});
  }
}
}  // namespace
