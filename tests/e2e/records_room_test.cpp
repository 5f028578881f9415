// What a run proves before it changes anything, from the built binary: a seed or a retract on a
// nearly full disk, or over an immutable ledger, refuses in one line before the warehouse changes;
// a load or a drop that committed but could not be recorded says exactly that. And a journal whose
// history a clock a year ahead wrote keeps the record of every new run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/operations.hpp"
#include "support/small_disk.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::TempDir;
using qel::testing::write_file;
namespace ledger = qel::utils::materialization_ledger;
using Names = std::vector<std::string>;

// A project of seeds a and b in `proj` (on whatever disk the test chose), landing in a DuckDB file
// elsewhere, with dbt's manifest of them.
struct Project {
  TempDir dir;
  std::string proj;

  // `output`: the output's lines in profiles.yml, a DuckDB file of the test's own by default.
  explicit Project(std::string folder, const std::string& output = "") : proj(std::move(folder)) {
    write_file(proj + "/dbt_project.yml", "name: p\nprofile: p\n");
    write_file(proj + "/profiles.yml",
               "p:\n  target: duck\n  outputs:\n    duck:\n" +
                   (output.empty() ? "      type: duckdb\n      path: " + (dir / "wh.duckdb") + "\n      schema: main\n"
                                   : output));
    std::string nodes;
    for (const char* name : {"a", "b"}) {
      write_file(proj + "/seeds/" + name + ".csv", "id\n1\n2\n");
      nodes += std::string(nodes.empty() ? "" : ", ") + "\"seed.p." + name + "\": {\"name\": \"" + name +
               "\", \"resource_type\": \"seed\", \"schema\": \"main\", \"config\": {}}";
    }
    write_file(proj + "/target/manifest.json",
               R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                   "nodes": {)j" +
                   nodes + R"j(}, "child_map": {}})j");
    write_file(dir / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir / "sling-home/bin/duckdb/v1/duckdb", std::filesystem::perms::owner_all);
  }

  qel::process::Options options(const std::vector<std::string>& args, const std::string& script = "") const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.insert(o.argv.end(), {"--project-dir", proj, "--profiles-dir", proj});
    o.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
             {"SLING_HOME_DIR", dir / "sling-home"},
             {"HOME", dir / "home"},
             {"QEL_SLING_STANDIN_SCRIPT", script.empty() ? std::nullopt : std::optional<std::string>(script)},
             {"DBT_PROFILES_DIR", std::nullopt},
             {"QEL_DBT", "/bin/false"},
             {"LD_PRELOAD", std::nullopt}};
    return o;
  }
  qel::process::Result qel(const std::vector<std::string>& args) const { return qel::process::run(options(args)); }

  Names warehouse() const {
    if (!qel::paths::exists(dir / "wh.duckdb")) return {};
    qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
    Names out;
    for (const auto& row : con.query("select table_name from information_schema.tables order by 1").rows)
      out.push_back(row[0].get<std::string>());
    return out;
  }
  Names in_ledger() const {
    Names out;
    for (const auto& e : ledger::read_entries(proj)) out.push_back(e["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Whether `text` is one line that begins with `head`.
bool one_line(const std::string& text, const std::string& head) {
  const auto lines = qel::text::splitlines(text);
  return lines.size() == 1 && lines[0].find(head) != std::string::npos;
}

// A ledger of `count` landings on another connection (2200 make 800 KB), as a project that has
// loaded much elsewhere keeps.
void big_ledger(const std::string& proj, int count) {
  std::vector<ledger::Landing> many;
  for (int i = 0; i < count; ++i) {
    ledger::Landing l;
    l.name = l.alias = "elsewhere_" + std::to_string(i) + std::string(40, 'x');
    l.connection = "other";
    l.engine = "postgres";
    l.schema = "analytics";
    l.relation = "analytics." + l.name;
    l.kind = l.lane = "seed";
    many.push_back(l);
  }
  ledger::record_many(proj, many);
}

}  // namespace

// 248 KB free for an 800 KB ledger: the seed and the retract each refuse in one line before the
// warehouse changes, and the ledger stays as it was.
TEST(RecordsRoom, ANearlyFullDiskRefusesBeforeAnyChange) {
  TempDir t;
  qel::testing::SmallDisk disk(t / "disk", 2200);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  Project p(disk.path() + "/proj");
  auto r = p.qel({"seed", "--select", "b"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  big_ledger(p.proj, 2200);
  const std::string before = qel::testing::read_file(ledger::ledger_path(p.proj));
  disk.fill(disk.path() + "/filler", 248 * 1024);

  r = p.qel({"seed"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(one_line(r.err, "Nothing loaded: " + p.proj + "/.qel is full (")) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("make it writable"), std::string::npos) << r.err;
  r = p.qel({"retract", "--yes", "--select", "b"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(one_line(r.err, "Nothing dropped: " + p.proj + "/.qel is full (")) << r.err;
  EXPECT_EQ(p.warehouse(), Names{"b"});
  EXPECT_EQ(qel::testing::read_file(ledger::ledger_path(p.proj)), before);
}

// An immutable ledger (the rename over it is refused): the same refusals, before any change.
TEST(RecordsRoom, AnImmutableLedgerRefusesBeforeAnyChange) {
  TempDir t;
  Project p(t / "proj");
  auto r = p.qel({"seed", "--select", "b"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  qel::testing::Immutable frozen(ledger::ledger_path(p.proj));
  if (!frozen.set()) GTEST_SKIP() << frozen.why_not();
  r = p.qel({"seed"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(one_line(r.err, "Nothing loaded: ")) << r.err;
  EXPECT_NE(r.err.find("cannot be replaced: Operation not permitted"), std::string::npos) << r.err;
  r = p.qel({"retract", "--yes", "--select", "b"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(one_line(r.err, "Nothing dropped: ")) << r.err;
  EXPECT_EQ(p.warehouse(), Names{"b"});
  EXPECT_EQ(p.in_ledger(), Names{"b"});
}

// A disk with room for the run's records but not for its seeds' staging beside them: the seeds
// stage in the temporary folder, on another disk, and every landing is recorded; with the
// temporary folder on that same disk the run refuses in one line before anything loads.
TEST(RecordsRoom, TheStagingLeavesTheRecordsTheirRoom) {
  TempDir t;
  qel::testing::SmallDisk disk(t / "disk", 3072);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  Project p(disk.path() + "/proj");
  std::string rows = "id,name\n";
  for (int i = 0; i < 20000; ++i) rows += std::to_string(i) + ",name number " + std::to_string(i) + "\n";
  for (const char* name : {"a", "b"}) write_file(p.proj + "/seeds/" + name + ".csv", rows);
  const std::string outside = t / "outside-tmp", on_disk = disk.path() + "/tmp";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(on_disk);
  disk.fill(disk.path() + "/filler", 1200 * 1024);

  auto opts = p.options({"seed"});
  opts.env["TMPDIR"] = on_disk;
  auto r = qel::process::run(opts);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(one_line(r.err, "Nothing loaded: " + p.proj + "/.qel has ")) << r.err;
  EXPECT_EQ(p.warehouse(), Names{});

  opts.env["TMPDIR"] = outside;
  r = qel::process::run(opts);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("not recorded"), std::string::npos) << r.out;
  EXPECT_EQ(p.warehouse(), (Names{"a", "b"}));
  EXPECT_EQ(p.in_ledger(), (Names{"a", "b"}));
  EXPECT_TRUE(std::filesystem::is_empty(outside)) << "the run's scratch folder went with it";
}

// The disk fills after the check, while the load commits: the seed's line and its failure say it
// loaded and could not be recorded, never that it did not load.
TEST(RecordsRoom, ALoadThatCommittedButCouldNotBeRecordedSaysSo) {
  TempDir t;
  qel::testing::SmallDisk disk(t / "disk", 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  Project p(disk.path() + "/proj");
  big_ledger(p.proj, 300);
  const std::string gate = p.dir / "gate";
  write_file(p.dir / "script", "@run linger " + gate + "\n");
  auto seed = qel::process::Child::start(p.options({"seed", "--select", "a"}, p.dir / "script"));
  ASSERT_TRUE(
      qel::testing::wait_until([&] { return qel::paths::exists(gate + ".lingering"); }, std::chrono::seconds(120)));
  // What the run frees after its load (its scratch files) is less than its ledger's write needs.
  disk.fill(disk.path() + "/filler", 0);
  write_file(gate, "");
  const auto r = seed->wait();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("ERROR recording seed file main.a"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[INSERT 2, not recorded in "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR loading"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("loaded 2 rows into main.a, but the materialization ledger could not record the landing"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(p.warehouse(), Names{"a"});
  std::filesystem::remove(disk.path() + "/filler");
  for (const auto& e : ledger::read_entries(p.proj)) EXPECT_NE(e["name"], "a");
}

// The ledger turns immutable while a drop on PostgreSQL commits: the drop's line is followed by one
// that says it could not be recorded, the verb ends 1, and the next run takes the entry off
// without asking the server.
TEST(RecordsRoom, ADropThatCommittedButCouldNotBeRecordedSaysSo) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  TempDir t;
  const std::string schema = "qel_room_" + std::to_string(::getpid());
  Project p(t / "proj", qel::testing::postgres_output_yaml(6, schema));
  struct DropSchema {
    std::string schema;
    ~DropSchema() { qel::testing::psql("drop schema if exists " + schema + " cascade"); }
  } cleanup{schema};
  auto r = p.qel({"seed", "--select", "b"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto standing = [&] {
    return qel::text::strip(qel::testing::psql("select count(*) from information_schema.tables where table_schema = '" +
                                               schema + "' and table_name = 'b'"));
  };
  ASSERT_EQ(standing(), "1");
  const std::string gate = p.dir / "gate";
  write_file(p.dir / "script", "@exec linger " + gate + "\n");
  auto retract = qel::process::Child::start(p.options({"retract", "--yes", "--select", "b"}, p.dir / "script"));
  ASSERT_TRUE(
      qel::testing::wait_until([&] { return qel::paths::exists(gate + ".lingering"); }, std::chrono::seconds(120)));
  ASSERT_EQ(standing(), "0") << "the tool lingers after the drop committed";
  std::optional<qel::testing::Immutable> frozen;
  frozen.emplace(ledger::ledger_path(p.proj));
  if (!frozen->set()) {
    write_file(gate, "");
    retract->wait();
    GTEST_SKIP() << frozen->why_not();
  }
  write_file(gate, "");
  r = retract->wait();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("OK retracted duck." + schema + ".b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dropped, but the materialization ledger could not record it"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("dropped, but not taken off the materialization ledger: duck." + schema + ".b"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(p.in_ledger(), Names{"b"});

  frozen.reset();
  r = p.qel({"retract", "--yes", "--select", "no_such_seed"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("a retract that ended before its records had dropped duck." + schema + ".b"), std::string::npos)
      << r.err;
  EXPECT_EQ(p.in_ledger(), Names{});
}

// 205 runs whose records a clock a year ahead stamped (a clock corrected since): each later run
// keeps its own record, and the history keeps the 200 written last.
TEST(JournalHistory, RunsAfterAClockAYearAheadKeepTheirRecords) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must be the first library a process loads: no shim before it";
#endif
  TempDir t;
  Project p(t / "proj");
  std::filesystem::remove_all(p.proj + "/seeds");  // a seed run with nothing to load: quick
  const std::string folder = p.proj + "/.qel/executions";
  auto ahead = p.options({"seed"});
  ahead.env["LD_PRELOAD"] = QEL_CLOCK_SHIFT_LIB;
  ahead.env["QEL_TEST_CLOCK_SHIFT"] = std::to_string(365 * 86400);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(qel::process::run(ahead).code, 0);
  auto records = qel::utils::operations::read_executions(p.proj);
  ASSERT_EQ(records.size(), 3u);
  // The 202 others as the same clock wrote them, one after the other.
  Value last = records.front();
  ASSERT_EQ(last["seq"], 3);
  for (int i = 4; i <= 205; ++i) {
    last["id"] = "20991231T0000" + std::to_string(10 + i % 50) + "-" + std::to_string(100000 + i) + "-seed";
    last["seq"] = i;
    last["started_at"] = last["started_at"].get<double>() + 1;
    last.erase("heartbeat_age_s");
    last.erase("stale");
    write_file(folder + "/" + last["id"].get<std::string>() + ".json", qel::json_text(last));
  }
  write_file(folder + "/" + qel::utils::operations::detail::SEQUENCE_FILE, "205\n");

  for (int i = 0; i < 2; ++i) ASSERT_EQ(p.qel({"seed"}).code, 0);
  records = qel::utils::operations::read_executions(p.proj);
  EXPECT_EQ(records.size(), 200u);
  std::set<long long> seqs;
  for (const auto& rec : records) seqs.insert(rec["seq"].get<long long>());
  EXPECT_TRUE(seqs.count(206) && seqs.count(207)) << "the two runs after the clock was corrected";
  EXPECT_EQ(*seqs.begin(), 8) << "the seven written first are gone";
}
