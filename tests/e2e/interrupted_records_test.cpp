// Records follow each change as it commits, from the built binary: a retract of many seeds stopped at
// random moments (Ctrl-C, a stop request, a closed terminal) on DuckDB and on PostgreSQL, and
// killed outright, ends with the warehouse, the ledger and the store in agreement; an intent a dead
// run left is settled by the next run with the warehouse; a build stopped or killed while dbt
// builds has what dbt built recorded, so a retract takes it, also when a compile follows the kill
// at once, while the killed run's dbt is still ending; and a build interrupted once dbt has ended,
// while qel records, records it all the same.
//
// QEL_RECORDS_ROUNDS sets the rounds of each loop and QEL_RECORDS_SEEDS the seeds the retracts
// drop (1 and 12 by default, so CI stays cheap; QEL_RECORDS_SEEDS=80 QEL_RECORDS_ROUNDS=5 for the
// full soak).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/staging.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/taint.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::TempDir;
using qel::testing::TerminalRun;
using qel::testing::wait_until;
using qel::testing::write_file;
namespace ledger = qel::utils::materialization_ledger;
namespace store = qel::metadata::store;
using Names = std::vector<std::string>;
using Env = std::map<std::string, std::optional<std::string>>;

const char* const MARK = "QEL_RECORDS_TEST_RUN";

int setting(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : otherwise;
}
int rounds() { return setting("QEL_RECORDS_ROUNDS", 1); }
int seed_count() { return setting("QEL_RECORDS_SEEDS", 12); }

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether every process of a run (its environment carries MARK=mark) is gone.
bool none_left(const std::string& mark) {
  return wait_until([&] { return qel::testing::processes_marked(MARK, mark).empty(); }, std::chrono::seconds(60));
}

Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A project of `count` seeds s00, s01, ... on one output (a DuckDB file, or a schema of the
// throwaway PostgreSQL), with dbt's manifest of them, run by the built binary and the stand-in
// transfer tool.
class Seeds {
 public:
  Seeds(int count, bool postgres) : postgres_(postgres) {
    schema_ = postgres ? "qel_rec_" + std::to_string(::getpid()) + "_" + std::to_string(++schemas_made) : "main";
    const std::string output =
        postgres ? qel::testing::postgres_output_yaml(6, schema_)
                 : "      type: duckdb\n      path: " + (dir / "wh.duckdb") + "\n      schema: main\n";
    write_file(proj + "/dbt_project.yml", "name: p\nprofile: p\n");
    write_file(proj + "/profiles.yml", "p:\n  target: wh\n  outputs:\n    wh:\n" + output);
    std::string nodes;
    for (int i = 0; i < count; ++i) {
      const std::string name = (i < 10 ? "s0" : "s") + std::to_string(i);
      names_.push_back(name);
      write_file(proj + "/seeds/" + name + ".csv", "id,v\n1,a\n2,b\n");
      nodes += std::string(nodes.empty() ? "" : ", ") + "\"seed.p." + name + "\": {\"name\": \"" + name +
               "\", \"resource_type\": \"seed\", \"schema\": \"" + schema_ + "\", \"config\": {}}";
    }
    write_file(proj + "/target/manifest.json",
               R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                   "nodes": {)j" +
                   nodes + R"j(}, "child_map": {}})j");
    write_file(dir / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir / "sling-home/bin/duckdb/v1/duckdb", std::filesystem::perms::owner_all);
  }
  ~Seeds() {
    if (postgres_) qel::testing::psql("drop schema if exists " + schema_ + " cascade");
  }
  Seeds(const Seeds&) = delete;
  Seeds& operator=(const Seeds&) = delete;

  TempDir dir;
  std::string proj = dir / "proj";

  Env env(const std::string& mark = "") const {
    Env e = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
             {"SLING_HOME_DIR", dir / "sling-home"},
             {"HOME", dir / "home"},
             {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
             {"DBT_PROFILES_DIR", std::nullopt},
             // A selection that dbt cannot answer is matched by plain names.
             {"QEL_DBT", "/bin/false"}};
    if (!mark.empty()) e[MARK] = mark;
    return e;
  }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {qel::testing::binary_dir() + "/bin/qel"};
    out.insert(out.end(), args.begin(), args.end());
    out.insert(out.end(), {"--project-dir", proj, "--profiles-dir", proj});
    return out;
  }
  qel::process::Result qel(const std::vector<std::string>& args) const {
    qel::process::Options o;
    o.argv = argv(args);
    o.env = env();
    return qel::process::run(o);
  }

  // Loads the seeds that the warehouse lacks.
  void seed_missing() {
    const Names standing = warehouse();
    std::string missing;
    for (const auto& n : names_)
      if (!std::binary_search(standing.begin(), standing.end(), n)) missing += (missing.empty() ? "" : " ") + n;
    if (missing.empty()) return;
    const auto r = qel({"seed", "--select", missing});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  Names warehouse() const {
    if (postgres_) {
      const std::string out = qel::testing::psql(
          "select table_name from information_schema.tables where table_schema = '" + schema_ + "' order by 1");
      Names names;
      for (const auto& l : qel::text::splitlines(out))
        if (!qel::text::strip(l).empty()) names.push_back(qel::text::strip(l));
      return sorted(names);
    }
    if (!qel::paths::exists(dir / "wh.duckdb")) return {};
    qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
    Names out;
    for (const auto& row : con.query("select table_name from information_schema.tables").rows)
      out.push_back(row[0].get<std::string>());
    return sorted(out);
  }
  Names in_ledger() const {
    Names out;
    for (const auto& entry : ledger::read_entries(proj)) out.push_back(entry["name"].get<std::string>());
    return sorted(out);
  }
  Names in_store() const {
    Names out;
    for (const auto& row : store::MetadataStore(proj).table_rows("landed_relations"))
      out.push_back(row["relation"].get<std::string>());
    return sorted(out);
  }
  void expect_agreement() const {
    const Names tables = warehouse();
    EXPECT_EQ(in_ledger(), tables);
    EXPECT_EQ(in_store(), tables);
  }
  const Names& names() const { return names_; }

 private:
  bool postgres_;
  std::string schema_;
  Names names_;
  static inline int schemas_made = 0;
};

// Stops a whole retract of the seeds at random moments, with each of `signals` in turn, round
// after round: whatever drop the signal meets, the run ends as the signal says and the warehouse,
// the ledger and the store agree at once. A run killed outright (SIGKILL) is settled by the next
// run.
void retract_stopped_at_random(Seeds& seeds, const std::vector<int>& signals) {
  std::mt19937 random(std::random_device{}());
  seeds.seed_missing();
  // How long the whole retract lasts, measured once.
  const auto start = std::chrono::steady_clock::now();
  auto r = seeds.qel({"retract", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const double length = seconds_since(start);
  seeds.expect_agreement();
  EXPECT_TRUE(seeds.warehouse().empty());
  int run = 0;
  for (int round = 0; round < rounds(); ++round) {
    for (const int sig : signals) {
      seeds.seed_missing();
      const double delay = std::uniform_real_distribution<double>(0.0, length)(random);
      SCOPED_TRACE("round " + std::to_string(round) + ": signal " + std::to_string(sig) + " after " +
                   std::to_string(delay) + "s");
      const std::string mark = "retract-" + std::to_string(::getpid()) + "-" + std::to_string(++run);
      TerminalRun retract(seeds.argv({"retract", "--yes"}), seeds.env(mark));
      ASSERT_TRUE(wait_until([&] { return retract.blocks(SIGINT); }));
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      if (sig == SIGINT)
        retract.ctrl_c();
      else if (sig == SIGHUP)
        retract.hang_up();
      else
        ::kill(retract.pid(), sig);
      const auto status = retract.wait(std::chrono::seconds(120));
      ASSERT_TRUE(status) << retract.output();
      const std::string how = describe(*status);
      if (sig == SIGKILL) {
        EXPECT_TRUE(how == "killed by signal 9" || how == "exit 0") << how << "\n" << retract.output();
        ASSERT_TRUE(none_left(mark));
        // The next run settles what the killed one left.
        r = seeds.qel({"retract", "--yes", "--select", "no_such_seed"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
      } else {
        EXPECT_TRUE(how == "exit " + std::to_string(128 + sig) || how == "exit 0") << how << "\n" << retract.output();
        EXPECT_TRUE(none_left(mark));
      }
      seeds.expect_agreement();
      EXPECT_FALSE(qel::utils::intents::any(seeds.proj)) << "every intent settled";
    }
  }
}

}  // namespace

TEST(InterruptedRetract, EveryDropLeavesItsRecordsOnDuckDB) {
  Seeds seeds(seed_count(), false);
  retract_stopped_at_random(seeds, {SIGINT, SIGTERM, SIGHUP, SIGKILL});
}

TEST(InterruptedRetract, EveryDropLeavesItsRecordsOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  Seeds seeds(seed_count(), true);
  // Killed outright mid-drop, a server's relation is asked of the server by the next run: not
  // here, where landings on a server are not looked up (see the settling's warning line).
  retract_stopped_at_random(seeds, {SIGINT, SIGTERM, SIGHUP});
}

// What a run that died left behind (an intent, its owner gone) is settled by the next run that
// lands or drops, against the warehouse: a drop known to have committed comes off the records; a
// drop cut short comes off them only when the warehouse lost the relation; one whose connection
// now leads elsewhere stays, named in one line.
TEST(InterruptedRetract, TheNextRunSettlesWhatADeadRunLeft) {
  Seeds seeds(5, false);
  seeds.seed_missing();
  // s00 dropped (its intent says so), s01 dropped while its intent said "dropping", s02 still
  // standing under a "dropping" intent, s03 under an intent whose connection is now elsewhere, s04
  // dropping in a file the output attaches (where it is gone) while the output's own file holds
  // another s04, which keeps its record.
  {
    qel::duck::Connection con(qel::duck::Database::open(seeds.dir / "wh.duckdb"));
    con.query("drop table s00");
    con.query("drop table s01");
  }
  qel::duck::Connection(qel::duck::Database::open(seeds.dir / "ref.duckdb")).query("create schema main_ref");
  write_file(seeds.proj + "/profiles.yml",
             "p:\n  target: wh\n  outputs:\n    wh:\n      type: duckdb\n      path: " + (seeds.dir / "wh.duckdb") +
                 "\n      schema: main\n      attach: [{path: " + (seeds.dir / "ref.duckdb") + ", alias: ref}]\n");
  const qel::integration::linkwright::Linkwright mapper(seeds.proj);
  const std::string url = mapper.map_schema_to_sling_url("p", "wh", "main").url;
  const std::string ref_url = mapper.map_database_to_sling_url("p", "wh", "ref").url;
  qel::process::Options gone;
  gone.argv = {"/bin/true"};
  auto dead = qel::process::Child::start(gone);
  const long long dead_pid = dead->pid();
  dead->wait();
  const long long mark = ledger::mark(seeds.proj);
  auto left = [&](const std::string& name, const std::string& state, const std::string& at,
                  const std::optional<std::string>& database = std::nullopt) {
    const std::string schema = database ? "main_ref" : "main";
    const Value landed_in = database ? Value(qel::paths::realpath(seeds.dir / "ref.duckdb")) : Value();
    const std::string path =
        qel::utils::intents::begin(seeds.proj, "drop",
                                   Value{{"state", state},
                                         {"connection", "wh"},
                                         {"schema", schema},
                                         {"database", database ? Value(*database) : Value()},
                                         {"relation", name},
                                         {"node_name", name},
                                         {"engine", "duckdb"},
                                         {"fingerprint", qel::federation::staging::connection_fingerprint(at)},
                                         {"removals", Value::array({Value{{"connection", "wh"},
                                                                          {"schema", schema},
                                                                          {"name", name},
                                                                          {"mark", mark},
                                                                          {"landed_in", landed_in}}})}});
    Value intent = qel::parse_json(qel::testing::read_file(path));
    intent["owner"]["pid"] = dead_pid;
    write_file(path, qel::json_text(intent));
  };
  left("s00", "dropped", url);
  left("s01", "dropping", url);
  left("s02", "dropping", url);
  left("s03", "dropping", "duckdb:///elsewhere.duckdb");
  left("s04", "dropping", ref_url, "ref");
  const auto r = seeds.qel({"retract", "--yes", "--select", "no_such_seed"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("a retract that ended before its records had dropped wh.main.s00, wh.main.s01, "
                       "wh.ref.main_ref.s04:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("may have dropped wh.main.s03 (its connection 'wh' now leads to another place"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(seeds.in_ledger(), (Names{"s02", "s03", "s04"}));
  EXPECT_EQ(seeds.in_store(), (Names{"s02", "s03", "s04"}));
  const auto still = qel::utils::intents::left_behind(seeds.proj, "drop");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].intent["relation"], "s03");
}

namespace {

// The layered shop on a DuckDB file, built by the stand-ins: what stands in its warehouse, what
// the ledger records, and a run of qel in it.
class InterruptedBuild : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;
  Env env;
  void SetUp() override {
    shop.profile({{"dev", shop.duckdb_output()}}).sling_home().layered();
    env = shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
  }
  Names standing() const { return qel::testing::duckdb_tables(shop / "shop.duckdb"); }
  Names recorded() const {
    Names out;
    for (const auto& e : ledger::read_entries(shop.dir)) out.push_back(e["name"].get<std::string>());
    return sorted(out);
  }
  qel::process::Result qel(const std::vector<std::string>& args) const {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--project-dir", shop.dir});
    return qel::testing::run_qel(all, env);
  }
  // Seconds of a whole build, which records all it built.
  double a_build() {
    const auto start = std::chrono::steady_clock::now();
    const auto r = qel({"build"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(recorded(), standing());
    return seconds_since(start);
  }
};

}  // namespace

// `qel build` of the layered shop stopped at random moments (Ctrl-C, a stop request, a closed
// terminal) or killed outright, round after round: dbt stops as on Ctrl-C and writes what it built,
// which is recorded before qel ends (or, killed outright, by the next run), so the ledger names
// what stands and a whole retract leaves nothing.
TEST_F(InterruptedBuild, WhatDbtBuiltIsRecordedSoARetractTakesIt) {
  const double length = a_build();
  qel::process::Result r;
  std::mt19937 random(std::random_device{}());
  int run = 0;
  for (int round = 0; round < rounds(); ++round) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      r = qel({"retract", "--yes"});
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      ASSERT_EQ(standing(), Names{});
      const double delay = std::uniform_real_distribution<double>(0.0, length)(random);
      SCOPED_TRACE("round " + std::to_string(round) + ": signal " + std::to_string(sig) + " after " +
                   std::to_string(delay) + "s");
      const std::string mark = "build-" + std::to_string(::getpid()) + "-" + std::to_string(++run);
      Env marked = env;
      marked[MARK] = mark;
      TerminalRun build({qel::testing::binary_dir() + "/bin/qel", "build", "--project-dir", shop.dir}, marked);
      ASSERT_TRUE(wait_until([&] { return build.blocks(SIGINT); }));
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      if (sig == SIGINT)
        build.ctrl_c();
      else if (sig == SIGHUP)
        build.hang_up();
      else
        ::kill(build.pid(), sig);
      const auto status = build.wait(std::chrono::seconds(120));
      ASSERT_TRUE(status) << build.output();
      ASSERT_TRUE(none_left(mark)) << "dbt ends on its SIGINT";
      if (sig != SIGKILL) {
        EXPECT_EQ(recorded(), standing()) << build.output();
      } else {
        // The next run records what the killed one built, tainted: it cannot judge the relations
        // with the environment and --vars of the run that built them. A run killed once its own
        // records were written (its intent gone) judged them itself.
        const bool owed = qel::utils::intents::any(shop.dir, "dbt");
        qel({"run", "--select", "no_such_node"});
        EXPECT_EQ(recorded(), standing()) << build.output();
        std::map<std::string, bool> tainted;
        for (const auto& e : qel::utils::taint::read(shop.dir)) tainted[e.key.name] = e.tainted;
        if (owed) {
          for (const std::string& name : standing()) EXPECT_TRUE(tainted[name]) << name;
        }
      }
    }
  }
  // The last round's records, a killed run's included, are what the retract drops.
  r = qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(standing(), Names{}) << r.out << r.err;
  EXPECT_EQ(recorded(), Names{});
}

// `qel build` killed outright at a random moment and followed at once by `qel compile`, while the
// killed run's dbt may still be ending, round after round: the compile first waits for that dbt
// and records what it built from its own results, never from the compile's, so the ledger names
// what stands.
TEST_F(InterruptedBuild, ACompileRightAfterAKilledBuildRecordsWhatTheBuildBuilt) {
  const double length = a_build();
  qel::process::Result r;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3 * rounds(); ++round) {
    r = qel({"retract", "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const double delay = std::uniform_real_distribution<double>(0.0, length)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ": killed after " + std::to_string(delay) + "s");
    const std::string mark = "compile-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    Env marked = env;
    marked[MARK] = mark;
    TerminalRun build({qel::testing::binary_dir() + "/bin/qel", "build", "--project-dir", shop.dir}, marked);
    ASSERT_TRUE(wait_until([&] { return build.blocks(SIGINT); }));
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));  // an offset, never a wait
    ::kill(build.pid(), SIGKILL);
    ASSERT_TRUE(build.wait(std::chrono::seconds(120)));
    r = qel({"compile"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(recorded(), standing()) << r.err;
    ASSERT_TRUE(none_left(mark)) << "the compile waited for the killed run's dbt";
  }
  r = qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(standing(), Names{}) << r.out << r.err;
  EXPECT_EQ(recorded(), Names{});
}

namespace {

// Whether process `pid` waits for a lock of a file (a blocked request in /proc/locks).
bool waits_for_a_lock(pid_t pid) {
  const std::string pid_text = " " + std::to_string(pid) + " ";
  for (const auto& line : qel::text::splitlines(qel::testing::read_file("/proc/locks")))
    if (line.find("->") != std::string::npos && line.find(pid_text) != std::string::npos) return true;
  return false;
}

}  // namespace

// `qel build` of a seed `a`, a table `m1` on it and a table `m2` after it, Ctrl-C'd where the
// interrupt meets dbt and qel in different states, round after round: while dbt builds a slow m2
// (dbt stops and writes what it built), and once dbt has ended while qel records it, the record
// held up (as a busy machine holds it up) by this test's hold of the ledger's lock. Either way
// what dbt built is recorded before qel ends with 130, the drain saying when it waits for the
// record; nothing is left for a later run.
TEST(InterruptedBuildMoments, WhatDbtBuiltIsRecordedWhereverTheInterruptMeetsTheRun) {
  struct Row {
    const char* label;
    const char* m2;
    bool record_held;
    Names recorded;
  };
  const std::vector<Row> rows = {
      {"while dbt builds m2",
       "select count(*) as n from range(100000000000) t(x), {{ ref('m1') }}",
       false,
       {"a", "m1"}},
      {"while qel records", "select count(*) as n from {{ ref('m1') }}", true, {"a", "m1", "m2"}},
  };
  for (int round = 0; round < rounds(); ++round) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.label) + ", round " + std::to_string(round));
      qel::testing::ShopProject shop;
      shop.profile({{"dev", shop.duckdb_output()}}).sling_home().project();
      shop.seed("a", "id\n1\n2\n");
      shop.model("m1", "{{ config(materialized='table') }}\nselect * from {{ ref('a') }}\n");
      shop.model("m2", std::string("{{ config(materialized='table') }}\n") + row.m2 + "\n");
      TerminalRun build({qel::testing::binary_dir() + "/bin/qel", "build", "--project-dir", shop.dir},
                        shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN));
      const auto said = [&](const std::string& part) { return build.output().find(part) != std::string::npos; };
      std::optional<qel::files::FileLock> ledger_lock;
      if (row.record_held) {
        // Past the ledger's up-front check once dbt runs a node: the record is then the lock's next
        // taker, and this test has it first.
        ASSERT_TRUE(wait_until([&] { return said("START seed file main.a"); }, std::chrono::seconds(120)));
        ledger_lock.emplace(ledger::ledger_path(shop.dir) + ".lock");
        ASSERT_TRUE(wait_until([&] { return waits_for_a_lock(build.pid()); }, std::chrono::seconds(120)))
            << build.output();
      } else {
        ASSERT_TRUE(wait_until([&] { return said("OK created sql table model main.m1"); }, std::chrono::seconds(120)))
            << build.output();
      }
      build.ctrl_c();
      if (ledger_lock) {
        EXPECT_TRUE(
            wait_until([&] { return said("waiting for the record, up to") || !qel::process::still_runs(build.pid()); },
                       std::chrono::seconds(120)))
            << build.output();
        ledger_lock.reset();
      }
      const auto status = build.wait(std::chrono::seconds(180));
      ASSERT_TRUE(status) << build.output();
      EXPECT_EQ(describe(*status), "exit 130") << build.output();
      Names recorded;
      for (const auto& e : ledger::read_entries(shop.dir)) recorded.push_back(e["name"].get<std::string>());
      EXPECT_EQ(sorted(recorded), row.recorded) << build.output();
      EXPECT_FALSE(qel::utils::intents::any(shop.dir, "dbt")) << build.output();
      EXPECT_EQ(build.output().find("not recorded"), std::string::npos) << build.output();
    }
  }
}
