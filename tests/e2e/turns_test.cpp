// Writers of one warehouse take turns, run by the built binary with the stand-ins: two retracts and
// a seed racing, two seeds of one relation at once (on a server too, under one home folder or
// two), and runs that wait for a holder (dbt's run under qel, a program that keeps the file open)
// and say so once. No run meets another qel run as the engine's lock, and each race ends with the
// warehouse, the ledger and the metadata store in agreement and no intent left.
//
// QEL_TURNS_ROUNDS sets the rounds of each race (2 by default, so CI stays cheap; 20 for a soak).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

namespace store = qel::metadata::store;
namespace ledger = qel::utils::materialization_ledger;
using Names = std::vector<std::string>;
using ::testing::HasSubstr;

int rounds() {
  const char* v = std::getenv("QEL_TURNS_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2;
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : qel::text::splitlines(text)) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// A CPU this process may run on, when `taskset` can pin a run to it ("" otherwise).
std::string one_cpu() {
  cpu_set_t cpus;
  std::string cpu;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    for (int c = 0; c < CPU_SETSIZE && cpu.empty(); ++c)
      if (CPU_ISSET(c, &cpus)) cpu = std::to_string(c);
  qel::process::Options probe;
  probe.argv = {"taskset", "-c", cpu.empty() ? "0" : cpu, "true"};
  return !cpu.empty() && qel::process::run(probe).code == 0 ? cpu : "";
}

// One output of the project: its name in profiles.yml and how to list its tables.
struct Engine {
  std::string target;
  std::function<Names()> tables;
};

class TurnsE2E : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;
  std::string pg_schema = "turns_e2e_" + std::to_string(::getpid());
  static constexpr int BIG_ROWS = 3000;

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> outputs = {{"dev", shop.duckdb_output()},
                                                                {"lite", shop.sqlite_output()}};
    if (qel::testing::have_postgres()) outputs.emplace_back("pg", qel::testing::postgres_output_yaml(6, pg_schema));
    shop.profile(outputs).sling_home().project();
    for (const char* name : {"a", "b", "c", "d"}) shop.seed(name, "id\n1\n2\n");
    std::string big = "id,name\n";
    for (int i = 0; i < BIG_ROWS; ++i) big += std::to_string(i) + ",n" + std::to_string(i) + "\n";
    shop.seed("big", big);
    shop.model("m", "select 1 as x\n");
    // What retract reads of the seeds: dbt's manifest (dbt itself is not asked in the races).
    std::string nodes;
    for (const char* name : {"a", "b", "c", "d", "big"})
      nodes += std::string(nodes.empty() ? "" : ", ") + "\"seed.shop." + name + "\": {\"name\": \"" + name +
               "\", \"resource_type\": \"seed\", \"schema\": \"main\", \"config\": {}}";
    shop.file("target/manifest.json",
              R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                  "nodes": {)j" +
                  nodes + R"j(}, "child_map": {}})j");
  }
  void TearDown() override {
    if (qel::testing::have_postgres()) qel::testing::psql("drop schema if exists " + pg_schema + " cascade");
  }

  // The outputs to race on: DuckDB and SQLite always, PostgreSQL when scripts/with-postgres gives
  // a server.
  std::vector<Engine> engines() {
    std::vector<Engine> out = {
        {"dev",
         [this] {
           qel::duck::Connection con(qel::duck::Database::open(shop / "shop.duckdb", {{"access_mode", "READ_ONLY"}}));
           Names names;
           for (const auto& row : con.query("select table_name from information_schema.tables order by 1").rows)
             names.push_back(row[0].get<std::string>());
           return names;
         }},
        {"lite",
         [this] {
           return qel::testing::SqliteFile(shop / "ops.db", true)
               .column("select name from sqlite_master where type = 'table' order by 1");
         }},
    };
    if (qel::testing::have_postgres())
      out.push_back({"pg", [this] {
                       const std::string listed = qel::testing::psql(
                           "select table_name from information_schema.tables where table_schema = '" + pg_schema +
                           "' order by 1");
                       return listed.empty() ? Names{} : qel::text::splitlines(listed);
                     }});
    return out;
  }

  // `qel args` as a user runs it, with the stand-ins (dbt the stand-in only when `dbt`; else a dbt
  // that cannot answer, so a selection is matched by plain names), on one CPU when `pin` names one.
  qel::process::Options qel_options(const std::vector<std::string>& args, bool dbt = false,
                                    const std::string& pin = "") {
    qel::process::Options opts;
    if (!pin.empty()) opts.argv = {"taskset", "-c", pin};
    opts.argv.push_back(qel::testing::binary_dir() + "/bin/qel");
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.argv.insert(opts.argv.end(), {"--project-dir", shop.dir, "--profiles-dir", shop.dir});
    opts.cwd = shop.dir;
    for (const auto& [k, v] : shop.standins_env(dbt ? QEL_DBT_STANDIN : "/bin/false", QEL_SLING_STANDIN))
      opts.env[k] = v;
    return opts;
  }

  Names in_ledger(const std::string& target) {
    Names out;
    for (const auto& entry : ledger::read_entries(shop.dir))
      if (entry["connection"] == target) out.push_back(entry["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  Names in_store(const std::string& target) {
    Names out;
    for (const auto& row : store::MetadataStore(shop.dir).table_rows("landed_relations"))
      if (row["connection"] == target) out.push_back(row["relation"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The intents of changes under way that no run took back.
  Names intents_left() {
    Names out;
    for (const char* folder : {"/.qel/intents", "/.qel/staging"})
      if (qel::paths::is_dir(shop.dir + folder))
        for (const auto& e : std::filesystem::directory_iterator(shop.dir + folder)) out.push_back(e.path().string());
    return out;
  }
  void expect_agreement(const Engine& engine) {
    const Names tables = engine.tables();
    EXPECT_EQ(in_ledger(engine.target), tables);
    EXPECT_EQ(in_store(engine.target), tables);
    EXPECT_TRUE(intents_left().empty()) << qel::text::join(intents_left(), " ");
  }
  // No run met another qel run as the engine's lock of a warehouse file (the metadata store, which
  // runs hold only while they write it, is waited for as it always was).
  static void expect_no_lock_retry(const qel::process::Result& r) {
    std::size_t met = 0;
    for (const auto& l : qel::text::splitlines(r.out + r.err))
      met += l.find("held by another process") != std::string::npos && l.find("metadata store") == std::string::npos;
    EXPECT_EQ(met, 0u) << r.out << r.err;
  }
};

// Two retracts and a seed of overlapping relations, started at once round after round, free and
// with every run on one CPU: the drops and the load take turns with the file (and, on a server,
// the relations), so each run ends 0 without meeting the others as the engine's lock, and the
// warehouse, the ledger and the store agree.
TEST_F(TurnsE2E, TwoRetractsAndASeedRacingTakeTurns) {
  const std::string cpu = one_cpu();
  for (const Engine& engine : engines()) {
    for (int round = 0; round < rounds(); ++round) {
      const std::string pin = round % 2 ? cpu : "";
      SCOPED_TRACE(engine.target + " round " + std::to_string(round) + (pin.empty() ? " (free)" : " (one CPU)"));
      const auto seeded = qel::process::run(qel_options({"seed", "--target", engine.target}));
      ASSERT_EQ(seeded.code, 0) << seeded.out << seeded.err;
      std::vector<std::unique_ptr<qel::process::Child>> runs;
      runs.push_back(qel::process::Child::start(
          qel_options({"retract", "--yes", "--target", engine.target, "--select", "a b"}, false, pin)));
      runs.push_back(qel::process::Child::start(
          qel_options({"retract", "--yes", "--target", engine.target, "--select", "b c"}, false, pin)));
      runs.push_back(qel::process::Child::start(
          qel_options({"seed", "--full-refresh", "--target", engine.target, "--select", "b d"}, false, pin)));
      for (auto& run : runs) {
        const auto r = run->wait();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        expect_no_lock_retry(r);
        EXPECT_EQ(lines_with(r.err, "could not tell"), 0u) << r.err;
      }
      expect_agreement(engine);
    }
  }
}

// Two seeds of one relation at once, round after round, each load holding its transaction open a
// while, by one user and (every other round) under two home folders, as CI and a terminal are: the
// loads take the relation's turn where everyone who reaches the warehouse takes it (beside the
// file, on the server), one after the other, so each run ends 0 without meeting the other as the
// engine's lock, the table holds the file's rows once (never twice), and so do the ledger's and
// the store's records of it.
TEST_F(TurnsE2E, TwoSeedsOfOneRelationAtOnceLandItOnce) {
  const std::string script = shop.tmp / "script";
  qel::testing::write_file(script, "@run hold 1\n@run hold 1\n");
  for (const Engine& engine : engines()) {
    for (int round = 0; round < rounds(); ++round) {
      const bool two_homes = round % 2 == 0;
      SCOPED_TRACE(engine.target + " round " + std::to_string(round) + (two_homes ? " (two homes)" : ""));
      std::filesystem::remove(script + ".state");
      std::vector<std::unique_ptr<qel::process::Child>> runs;
      for (int k = 0; k < 2; ++k) {
        auto opts = qel_options({"seed", "--target", engine.target, "--select", "big"});
        opts.env["QEL_SLING_STANDIN_SCRIPT"] = script;
        if (two_homes) opts.env["HOME"] = shop.tmp / ("home-" + std::to_string(k));
        runs.push_back(qel::process::Child::start(opts));
      }
      for (auto& run : runs) {
        const auto r = run->wait();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        expect_no_lock_retry(r);
        EXPECT_EQ(lines_with(r.out, "Turns "), 0u) << r.out;
      }
      const std::string count_sql = "select count(*) from " + (engine.target == "pg" ? pg_schema + "." : "") + "big";
      std::string rows;
      if (engine.target == "dev") {
        qel::duck::Connection con(qel::duck::Database::open(shop / "shop.duckdb", {{"access_mode", "READ_ONLY"}}));
        rows = qel::value_text(con.query(count_sql).rows.at(0).at(0));
      } else if (engine.target == "lite") {
        rows = qel::testing::SqliteFile(shop / "ops.db", true).scalar(count_sql);
      } else {
        rows = qel::testing::psql(count_sql);
      }
      EXPECT_EQ(rows, std::to_string(BIG_ROWS));
      for (const auto& entry : ledger::read_entries(shop.dir))
        if (entry["name"] == "big" && entry["connection"] == engine.target) {
          EXPECT_EQ(entry["rows"], BIG_ROWS);
        }
      for (const auto& row : store::MetadataStore(shop.dir).table_rows("landed_relations"))
        if (row["relation"] == "big" && row["connection"] == engine.target) {
          EXPECT_EQ(row["rows"], BIG_ROWS);
        }
      EXPECT_TRUE(intents_left().empty()) << qel::text::join(intents_left(), " ");
    }
  }
}

// Runs that wait for a holder say once what they wait for and who holds it, then go on once it
// lets go: a retract beside a program that keeps the file open waits for the engine's lock, named
// with the holder's pid; a seed beside dbt's run under `qel run` (which takes the file's turn for
// dbt's whole run) waits for its turn.
TEST_F(TurnsE2E, ARunThatWaitsForAHolderSaysSoOnce) {
  ASSERT_EQ(qel::process::run(qel_options({"seed", "--target", "dev"})).code, 0);

  // A program that keeps the file open.
  qel::process::Options hold;
  hold.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "hold-duckdb", shop / "shop.duckdb", "300"};
  auto [holder, first] = qel::testing::start_until_first_line(hold);
  ASSERT_EQ(first, std::optional<std::string>("held"));
  const std::string held = "shop.duckdb is held by another process (haulwright_probe, pid " +
                           std::to_string(holder->pid()) + "): waiting for it, up to 180 s";
  std::atomic<bool> told{false};
  auto retract_opts = qel_options({"retract", "--yes", "--target", "dev", "--select", "a"});
  retract_opts.on_out_line = [&](std::string_view l) {
    if (l.find(held) != std::string_view::npos) told = true;
  };
  auto retract = qel::process::Child::start(retract_opts);
  ASSERT_TRUE(qel::testing::wait_until([&] { return told.load(); }, std::chrono::seconds(120)));
  holder->signal(SIGKILL);
  holder->wait();
  const auto t = retract->wait();
  qel::duck::Connection(qel::duck::Database::open(shop / "shop.duckdb")).query("drop table held");
  EXPECT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_EQ(lines_with(t.out, held), 1u) << t.out;
  EXPECT_THAT(t.out, HasSubstr("OK retracted dev.main.a"));
  expect_agreement(engines()[0]);

  // dbt's run, its work done, not yet ended.
  const std::string gate = shop.tmp / "gate";
  qel::testing::write_file(shop.tmp / "dbt-script", "@run linger " + gate + "\n");
  auto run_opts = qel_options({"run"}, true);
  run_opts.env["QEL_DBT_STANDIN_SCRIPT"] = shop.tmp / "dbt-script";
  auto run = qel::process::Child::start(run_opts);
  ASSERT_TRUE(
      qel::testing::wait_until([&] { return qel::paths::exists(gate + ".lingering"); }, std::chrono::seconds(120)));
  const std::string turn =
      "is in use by another qel run (pid " + std::to_string(run->pid()) + "): waiting for its turn";
  std::atomic<bool> waiting{false};
  auto seed_opts = qel_options({"seed", "--target", "dev", "--select", "a"});
  seed_opts.on_out_line = [&](std::string_view l) {
    if (l.find(turn) != std::string_view::npos) waiting = true;
  };
  auto seed = qel::process::Child::start(seed_opts);
  ASSERT_TRUE(qel::testing::wait_until([&] { return waiting.load(); }, std::chrono::seconds(120)));
  qel::testing::write_file(gate, "");
  const auto r = run->wait();
  const auto s = seed->wait();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(s.code, 0) << s.out << s.err;
  EXPECT_EQ(lines_with(s.out, turn), 1u) << s.out;
  expect_no_lock_retry(s);
}

}  // namespace
