// The record's attribution and readers: relations, disk footprint and marks, dbt's log and
// results, the executions reader with its history bound, and stop requests against real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/operations.hpp"
#include "support/testing.hpp"

namespace fs = std::filesystem;
namespace ops = qel::utils::operations;
namespace d = qel::utils::operations::detail;
using ops::Operation;
using ops::WalkResult;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// A dbt project in a temporary folder; the system temporary folder and the user's home are
// private to it, so footprint samples see only what the test puts there.
struct Project {
  TempDir tmp;
  EnvGuard env;
  std::string dir = tmp / "project";
  std::string home = tmp / "home";
  std::string systmp = tmp / "systmp";
  Project() {
    write_file(dir + "/dbt_project.yml", "name: shop\n");
    fs::create_directories(home);
    fs::create_directories(systmp);
    env.set("HOME", home);
    env.set("TMPDIR", systmp);
  }
  std::string executions() const { return dir + "/.qel/executions"; }
};

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

void write_bytes(const std::string& path, std::size_t n) { write_file(path, std::string(n, 'x')); }

void set_mtime(const std::string& path, double epoch) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(epoch);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((epoch - static_cast<double>(times[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// A clock that moves on by `tick` seconds every time it is read, so a walk's budget runs out
// after a known number of folders.
class TickingClock final : public qel::threads::Clock {
 public:
  explicit TickingClock(double tick) : tick_(tick) {}
  double now() const override { return now_.fetch_add(tick_) + tick_; }
  bool sleep_for(qel::threads::Duration, const qel::threads::StopToken& = {}) override { return true; }
  bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable_any&, qel::threads::Duration,
                const qel::threads::StopToken&, const std::function<bool()>& ready) override {
    return ready();
  }

 private:
  double tick_;
  mutable std::atomic<double> now_{0.0};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Relations and connections

TEST(Relations, CapsCountersAndLiveCount) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  for (int i = 0; i < 550; ++i)
    op->note_relation("landed", Value{{"name", "m" + std::to_string(i)}, {"connection", "wh"}});
  for (int i = 0; i < 50; ++i) op->note_relation("dropped", Value{{"name", "d"}, {"connection", "wh"}});
  EXPECT_EQ(op->_record()["relation_count"], 600);
  Value detail = op->_detail("ok");
  ASSERT_EQ(detail["relations"].size(), 500u);
  EXPECT_EQ(detail["relations"][499]["name"], "m499");
  EXPECT_EQ(detail["relations_omitted"], 100);
  EXPECT_EQ(detail["relations_dropped"], 50);
  ASSERT_EQ(detail["connections"].size(), 1u);
  EXPECT_EQ(detail["connections"][0]["relations"], 500);
  EXPECT_EQ(detail["connections"][0]["dropped"], 0);
}

TEST(Relations, EntryNamesAndCopiedValues) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  op->note_relation("landed", Value{{"alias", ""}, {"name", "orders"}, {"rows", "1,234"}, {"extra", 1}});
  op->note_relation("landed", Value{{"relation", "a.b"}});
  op->note_relation("landed",
                    Value{{"alias", "o2"}, {"name", "orders"}, {"rows", 12.5}, {"schema", Value::array({1})}});
  Value rels = op->_detail("ok")["relations"];
  ASSERT_EQ(rels.size(), 3u);
  EXPECT_EQ(keys_of(rels[0]), (std::vector<std::string>{"action", "at", "name", "relation", "connection", "engine",
                                                        "schema", "kind", "lane", "rows"}));
  EXPECT_EQ(rels[0]["name"], "orders");
  EXPECT_EQ(rels[0]["rows"], "1,234");
  EXPECT_TRUE(rels[0]["at"].is_number_float());
  EXPECT_TRUE(rels[1]["name"].is_null());
  EXPECT_EQ(rels[1]["relation"], "a.b");
  EXPECT_EQ(rels[2]["name"], "o2");
  EXPECT_EQ(rels[2]["schema"], Value::array({1}));
}

TEST(Relations, ConnectionSummary) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  auto land = [&](const char* conn, const char* engine, Value rows, const char* lane) {
    Value e{{"name", "x"}, {"rows", rows}};
    if (conn) e["connection"] = conn;
    if (engine) e["engine"] = engine;
    if (lane) e["lane"] = lane;
    op->note_relation("landed", e);
  };
  // a/pg: 3 landings; b/duckdb: 1 landing; c/pg: 3 landings; then drops only.
  land("a", "postgres", 10, "seed");
  land("a", "postgres", 0, "sling-direct");
  land("a", "postgres", "1,234", "seed");
  land("b", "duckdb", 12.5, nullptr);
  land("c", "postgres", -1, "");
  land("c", "postgres", 5, nullptr);
  land("c", "postgres", Value(), nullptr);
  land(nullptr, nullptr, 1, nullptr);
  land("a", "duckdb", 2, nullptr);
  op->note_relation("dropped", Value{{"connection", "a"}, {"engine", "postgres"}, {"rows", 99}, {"lane", "x"}});
  op->note_relation("dropped", Value{{"connection", "z"}, {"engine", "s3"}});

  Value s = op->_connections_view();
  std::vector<std::string> order;
  for (const auto& c : s) order.push_back(c["connection"].get<std::string>() + "/" + c["engine"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"a/postgres", "c/postgres", "b/duckdb", "?/?", "a/duckdb", "z/s3"}));
  EXPECT_EQ(s[0], (Value{{"connection", "a"},
                         {"engine", "postgres"},
                         {"relations", 3},
                         {"dropped", 1},
                         {"rows", 10},
                         {"rows_known", 2},
                         {"lanes", {{"seed", 2}, {"sling-direct", 1}}}}));
  // -1 is "unknown", not a count; an empty lane is no lane.
  EXPECT_EQ(s[1]["rows"], 5);
  EXPECT_EQ(s[1]["rows_known"], 1);
  EXPECT_EQ(s[1]["lanes"], Value::object());
  EXPECT_EQ(s[2]["rows_known"], 0);
  EXPECT_EQ(s[5]["relations"], 0);
  EXPECT_EQ(s[5]["dropped"], 1);
}

TEST(Relations, NothingReportedAndNoOperation) {
  Project p;
  ops::note_relation("landed", Value{{"name", "x"}});  // nobody journals: nothing, no failure
  auto op = std::make_shared<Operation>("seed", p.dir);
  Value detail = op->_detail("ok");
  EXPECT_EQ(detail["relations"], Value::array());
  EXPECT_EQ(detail["relations_omitted"], 0);
  EXPECT_EQ(detail["relations_dropped"], 0);
  EXPECT_EQ(detail["connections"], Value::array());
  EXPECT_EQ(op->_record()["relation_count"], 0);
}

// ---------------------------------------------------------------------------------------------
// Disk footprint sampling

TEST(Footprint, WalkCountsFilesFollowsFileLinksAndSkipsFolderLinks) {
  TempDir t;
  const std::string root = t / "root";
  write_bytes(root + "/a", 100);
  write_bytes(root + "/sub/b", 20);
  write_bytes(root + "/sub/deeper/c", 3);
  write_bytes(t / "outside/big", 1000);
  write_bytes(t / "outside_dir/inner", 777);
  fs::create_symlink(t / "outside/big", root + "/link_to_file");
  fs::create_symlink(t / "outside_dir", root + "/link_to_dir");
  fs::create_symlink(t / "nowhere", root + "/dangling");

  EXPECT_EQ(d::_walk_bytes(root), (WalkResult{1123, 4, true}));
  EXPECT_EQ(d::_walk_bytes(root + "/a"), (WalkResult{0, 0, true})) << "a file is no folder to walk";
  EXPECT_EQ(d::_walk_bytes(t / "missing"), (WalkResult{0, 0, true}));
  // A spent budget still measures the folder itself, then says it is incomplete.
  write_bytes(t / "flat/x", 7);
  write_bytes(t / "flat/y", 8);
  EXPECT_EQ(d::_walk_bytes(t / "flat", 0.0), (WalkResult{15, 2, false}));
}

TEST(Footprint, WalkBudgetRunsOnTheProcessClock) {
  TempDir t;
  std::string dir = t / "chain";
  for (int i = 0; i < 10; ++i) {
    write_bytes(dir + "/f", 10);
    dir += "/next";
  }
  // Each read of the clock moves it 0.1 s: the deadline is read once, then once per folder.
  qel::threads::ScopedClock scoped(std::make_shared<TickingClock>(0.1));
  WalkResult r = d::_walk_bytes(t / "chain", 0.35);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(r.bytes, 40);
  // The same tree within a budget large enough is complete.
  EXPECT_EQ(d::_walk_bytes(t / "chain", 5.0), (WalkResult{100, 10, true}));
}

TEST(Footprint, SystemTempFolderCountsOnlyPrefixedEntries) {
  TempDir t;
  EnvGuard env;
  env.set("TMPDIR", t.path());
  write_bytes(t / "qel_seed_a.parquet", 10);
  write_bytes(t / "qel_dir/part", 5);
  write_bytes(t / "other", 1000);
  write_bytes(t / "QEL_upper", 1000);
  write_bytes(t / "elsewhere/qel_nested", 1000);
  EXPECT_EQ(d::_system_tmp_bytes(), (WalkResult{15, 2, true}));

  env.set("TMPDIR", t / "qel_seed_a.parquet");  // not a folder: nothing to list
  EXPECT_EQ(d::_system_tmp_bytes(), (WalkResult{0, 0, false}));
}

TEST(Footprint, SampleOfAProject) {
  Project p;
  Value empty = ops::footprint_sample(p.dir);
  EXPECT_EQ(keys_of(empty),
            (std::vector<std::string>{"at", "cache_bytes", "metadata_bytes", "tmp_bytes", "tmp_files", "tmp_breakdown",
                                      "staging_bytes", "staging_files", "complete", "scope"}));
  EXPECT_TRUE(empty["cache_bytes"].is_null());
  EXPECT_TRUE(empty["metadata_bytes"].is_null());
  EXPECT_EQ(empty["tmp_bytes"], 0);
  EXPECT_EQ(empty["staging_files"], 0);
  EXPECT_EQ(empty["complete"], true);
  EXPECT_EQ(empty["scope"], "qel-owned");

  write_bytes(p.dir + "/.qel/cache.duckdb", 4096);
  write_bytes(p.dir + "/.qel/metadata.duckdb", 512);
  write_bytes(p.dir + "/.qel/tmp/run/a.parquet", 300);
  write_bytes(p.dir + "/target/manifest.json", 20);
  write_bytes(p.systmp + "/qel_seed_x.parquet", 7);
  write_bytes(p.dir + "/.qel/staging/i.json", 2);
  Value s = ops::footprint_sample(p.dir);
  EXPECT_EQ(s["cache_bytes"], 4096);
  EXPECT_EQ(s["metadata_bytes"], 512);
  EXPECT_EQ(s["tmp_bytes"], 327);
  EXPECT_EQ(s["tmp_files"], 3);
  EXPECT_EQ(s["tmp_breakdown"], (Value{{"qel_tmp", 300}, {"dbt_target", 20}, {"system_tmp", 7}}));
  EXPECT_EQ(s["staging_bytes"], 2);
  EXPECT_EQ(s["staging_files"], 1);

  // An unreadable system temporary folder makes the sample incomplete.
  p.env.set("TMPDIR", p.dir + "/dbt_project.yml");
  Value partial = ops::footprint_sample(p.dir);
  EXPECT_EQ(partial["tmp_breakdown"]["system_tmp"], 0);
  EXPECT_EQ(partial["complete"], false);
}

TEST(Footprint, StagingIntentsAreCappedAndOnlyObjectsCount) {
  Project p;
  const std::string staging = p.dir + "/.qel/staging";
  write_file(staging + "/array.json", "[1, 2]");
  write_file(staging + "/broken.json", "{\"staging_object\": ");
  write_file(staging + "/upper.JSON", "{\"staging_object\": \"u\"}");
  write_file(staging + "/ok.json", "{\"staging_object\": \"s1\"}");
  auto intents = d::_staging_intents(p.dir);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["staging_object"], "s1");

  for (int i = 0; i < 250; ++i) write_file(staging + "/n" + std::to_string(i) + ".json", "{}");
  EXPECT_EQ(d::_staging_intents(p.dir).size(), 199u) << "200 files read, one of them the array";
  EXPECT_TRUE(d::_staging_intents(p.tmp / "none").empty());
}

// ---------------------------------------------------------------------------------------------
// Disk marks and footprint summary

TEST(DiskMarks, LargestReadingPerSourceKeepsItsPlace) {
  Project p;
  write_bytes(p.tmp / "f5000", 5000);
  write_bytes(p.tmp / "f3000", 3000);
  write_bytes(p.tmp / "f6000", 6000);
  write_bytes(p.tmp / "folder/a", 10);
  write_bytes(p.tmp / "folder/b", 20);
  auto op = std::make_shared<Operation>("seed", p.dir);
  EXPECT_EQ(op->note_disk("seed parquet: a", p.tmp / "f5000"), 5000);
  EXPECT_EQ(op->note_disk("second", p.tmp / "folder"), 30);
  EXPECT_EQ(op->note_disk("seed parquet: a", p.tmp / "f3000"), 3000);
  Value marks = op->_footprint_view()["disk_marks"];
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(keys_of(marks[0]), (std::vector<std::string>{"source", "bytes", "files", "at"}));
  EXPECT_EQ(marks[0]["bytes"], 5000);
  const Value first_at = marks[0]["at"];
  EXPECT_EQ(marks[1]["files"], 2);

  EXPECT_EQ(op->note_disk("seed parquet: a", p.tmp / "f6000"), 6000);
  EXPECT_EQ(op->note_disk("missing", p.tmp / "nothing-here"), std::nullopt);
  const std::string forty(40, 'k');
  op->note_disk(forty + "-one", p.tmp / "f3000");
  op->note_disk(forty + "-two", p.tmp / "f3000");
  EXPECT_EQ(op->_disk_mark_totals(), (std::pair<long long, long long>{6000 + 30 + 3000, 4}));
  marks = op->_footprint_view()["disk_marks"];
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0]["bytes"], 6000);
  EXPECT_NE(marks[0]["at"], first_at);
  EXPECT_EQ(marks[1]["source"], forty);
  EXPECT_EQ(ops::note_disk("free", p.tmp / "f3000"), std::nullopt) << "no operation journals";
}

TEST(DiskMarks, ViewKeepsTwentyLargestAndRaisesThePeak) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  write_bytes(p.tmp / "small", 10);
  write_bytes(p.tmp / "large", 500);
  for (int i = 0; i < 25; ++i) op->note_disk("m" + std::to_string(i), p.tmp / (i % 5 == 0 ? "large" : "small"));
  Value view = op->_footprint_view();
  EXPECT_TRUE(view["first"].is_null());
  EXPECT_TRUE(view["peak"].is_null()) << "marks never make a peak of their own";
  ASSERT_EQ(view["disk_marks"].size(), 20u);
  std::vector<std::string> sources;
  for (const auto& m : view["disk_marks"]) sources.push_back(m["source"]);
  EXPECT_EQ(std::vector<std::string>(sources.begin(), sources.begin() + 6),
            (std::vector<std::string>{"m0", "m5", "m10", "m15", "m20", "m1"}));

  // Marks of 2600 bytes over 25 files beat a sampled peak of 300 bytes.
  write_bytes(p.dir + "/.qel/tmp/x", 300);
  op->_sample_footprint();
  view = op->_footprint_view();
  EXPECT_EQ(view["peak"]["tmp_bytes"], 2700);
  EXPECT_EQ(view["peak"]["tmp_files"], 25);
  EXPECT_EQ(view["peak"]["from_marks"], true);
  EXPECT_EQ(view["peak"]["tmp_breakdown"]["qel_tmp"], 300);
  EXPECT_EQ(view["first"]["tmp_bytes"], 300);
  EXPECT_FALSE(view["last"].contains("from_marks"));
}

TEST(DiskMarks, FirstLastAndPeakSamples) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  std::vector<double> at;
  for (int bytes : {100, 300, 300, 200}) {
    write_bytes(p.dir + "/.qel/tmp/x", static_cast<std::size_t>(bytes));
    op->_sample_footprint();
    at.push_back(op->_footprint_view()["last"]["at"].get<double>());
  }
  Value view = op->_footprint_view();
  EXPECT_EQ(view["first"]["tmp_bytes"], 100);
  EXPECT_EQ(view["peak"]["tmp_bytes"], 300);
  EXPECT_EQ(view["peak"]["at"].get<double>(), at[1]) << "a tie keeps the earlier peak";
  EXPECT_EQ(view["last"]["tmp_bytes"], 200);
  EXPECT_FALSE(view["peak"].contains("from_marks"));
}

TEST(DiskMarks, StagingObjectsSeenDuringTheRun) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  const std::string staging = p.dir + "/.qel/staging/";
  auto intent = [&](const std::string& file, Value v) { write_file(staging + file, qel::json_text(v)); };
  intent("old.json", {{"staging_object", "old"}, {"started_at", op->started_at - 2.0}});
  intent("recent.json", {{"staging_object", "recent"},
                         {"target_object", "t.x"},
                         {"owner", "seed"},
                         {"started_at", op->started_at - 0.5}});
  intent("num.json", {{"staging_object", 42}, {"started_at", qel::text_form(Value(op->started_at + 1))}});
  intent("unset.json", {{"staging_object", ""}, {"started_at", op->started_at}});
  intent("noborn.json", {{"staging_object", "nb"}, {"started_at", "soon"}});
  for (int i = 0; i < 10; ++i) op->_sample_footprint();
  Value view = op->_footprint_view();
  ASSERT_EQ(view["staging_count"], 2);
  const Value& recent = view["staging_objects"][0]["staging_object"] == "recent" ? view["staging_objects"][0]
                                                                                 : view["staging_objects"][1];
  EXPECT_EQ(keys_of(recent),
            (std::vector<std::string>{"staging_object", "target_object", "owner", "started_at", "first_seen"}));
  EXPECT_EQ(recent["target_object"], "t.x");
  EXPECT_LE(recent["first_seen"].get<double>(), view["first"]["at"].get<double>() + 1.0);
  EXPECT_LT(recent["first_seen"].get<double>(), view["last"]["at"].get<double>()) << "the first sighting stays";

  fs::remove_all(staging);
  for (int i = 0; i < 150; ++i)
    intent("s" + std::to_string(i) + ".json",
           {{"staging_object", "obj" + std::to_string(i)}, {"started_at", op->started_at}});
  op->_sample_footprint();
  view = op->_footprint_view();
  EXPECT_EQ(view["staging_count"], 152);
  EXPECT_EQ(view["staging_objects"].size(), 100u);
}

// ---------------------------------------------------------------------------------------------
// dbt's progress and log tail

TEST(DbtLog, StripAnsi) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[0m\x1b[32mOK\x1b[0m created", "OK created"},
      {"\x1b[1;31mERROR\x1b[K", "ERROR"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "\x1b]0;title\x1b\\text"},
      {"plain [0m", "plain [0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::_strip_ansi(c.in), c.out) << c.in;
}

TEST(DbtLog, ProgressNodeAndAge) {
  Project p;
  const std::string log = p.dir + "/logs/dbt.log";
  EXPECT_EQ(d::_dbt_progress(p.dir), Value::object());

  write_file(log,
             "\x1b[0m12:00:01.000000 [info ] [Thread-1  ]: 1 of 3 START sql table model shop.orders ... [RUN]\n"
             "12:00:02.000000 [info ] [Thread-1  ]: \x1b[32m1 of 3 OK\x1b[0m created sql table model shop.orders  [OK "
             "in 1.00s]\r\n"
             "12:00:02.100000 [debug] [Thread-1  ]: Finished running node model.shop.orders\n"
             "12:00:02.200000 [debug] [MainThread]: 2 of 3 STARTED something\n"
             "12:00:02.300000 [info ] [Thread-2  ]: 2 of 3 PASS not_null_orders_id\n");
  const double now = 1714557600.0;
  set_mtime(log, now - 2.3);
  Value prog = d::_dbt_progress(p.dir, now);
  EXPECT_EQ(keys_of(prog), (std::vector<std::string>{"log_age_s", "node"}));
  EXPECT_EQ(prog["log_age_s"], 2);
  EXPECT_EQ(prog["node"], "1 of 3 OK created sql table model shop.orders  [OK in 1.00s]");

  set_mtime(log, now - 3.7);
  EXPECT_EQ(d::_dbt_progress(p.dir, now)["log_age_s"], 4);
  set_mtime(log, now - 2.5);
  EXPECT_EQ(d::_dbt_progress(p.dir, now)["log_age_s"], 2) << "halves go to the even neighbour";
  set_mtime(log, now + 100);
  EXPECT_EQ(d::_dbt_progress(p.dir, now)["log_age_s"], 0);

  write_file(log, "x: 7 of 9 ERROR " + std::string(200, 'e') + "   \n");
  EXPECT_EQ(d::_dbt_progress(p.dir)["node"], "7 of 9 ERROR " + std::string(107, 'e'));

  // A counter line further back than the last 200,000 bytes is not seen.
  write_file(log, "1 of 1 START far away\n" + std::string(200000, 'y') + "\n");
  prog = d::_dbt_progress(p.dir);
  EXPECT_TRUE(prog.contains("log_age_s"));
  EXPECT_FALSE(prog.contains("node"));
}

TEST(DbtLog, TailKeepsTheLastNonBlankLines) {
  Project p;
  const std::string log = p.dir + "/logs/dbt.log";
  EXPECT_TRUE(d::_log_tail(p.dir).empty());

  std::string text;
  for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + "\n  \n\n";
  text += "\x1b[31m\x1b[0m\nlast one   \r\n";
  write_file(log, text);
  auto tail = d::_log_tail(p.dir);
  ASSERT_EQ(tail.size(), 12u);
  EXPECT_EQ(tail[0], "line 0");
  EXPECT_EQ(tail[10], "") << "a line of colour codes only is not blank";
  EXPECT_EQ(tail[11], "last one");

  text.clear();
  for (int i = 0; i < 200; ++i) text += "row " + std::to_string(i) + "\n";
  write_file(log, text);
  tail = d::_log_tail(p.dir);
  ASSERT_EQ(tail.size(), 60u);
  EXPECT_EQ(tail.front(), "row 140");
  EXPECT_EQ(tail.back(), "row 199");

  // Only the last 120,000 bytes are read: the first line of the window is a fragment.
  write_file(log, "start " + std::string(130000, 'z') + "\nend\n");
  tail = d::_log_tail(p.dir);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0], std::string(120000 - 5, 'z'));
}

// ---------------------------------------------------------------------------------------------
// Model outcomes

namespace {

Value result(const std::string& uid, const std::string& status, Value time, const std::string& message = "") {
  Value r = Value::object();
  if (!uid.empty()) r["unique_id"] = uid;
  r["status"] = status;
  r["execution_time"] = time;
  r["message"] = message;
  r["thread_id"] = "Thread-1";
  return r;
}

void write_results(const Project& p, const Value& results) {
  write_file(
      p.dir + "/target/run_results.json",
      qel::json_text(Value{{"metadata", {{"dbt_version", "1.8.0"}}}, {"results", results}, {"elapsed_time", 3.2}}));
}

}  // namespace

TEST(ModelOutcomes, ReasonsInsteadOfOutcomes) {
  Project p;
  const std::string artifact = p.dir + "/target/run_results.json";
  const double start = qel::timefmt::now();
  EXPECT_EQ(d::harvest_models(p.dir, start),
            (Value{{"reason", "no target/run_results.json — this operation produced no dbt artifact"}}));
  write_results(p, Value::array());
  const Value predates{{"reason",
                        "target/run_results.json predates this operation — refusing to describe a previous "
                        "run's models as this one's"}};
  set_mtime(artifact, start - 86400);
  EXPECT_EQ(d::harvest_models(p.dir, start), predates);
  set_mtime(artifact, start - 1.5);
  EXPECT_EQ(d::harvest_models(p.dir, start), predates);
  set_mtime(artifact, start - 0.5);
  EXPECT_EQ(d::harvest_models(p.dir, start)["count"], 0);

  write_file(artifact, "{\"results\": [{\"unique_id\": \"model.shop.a\", ");
  Value cut = d::harvest_models(p.dir, start);
  ASSERT_TRUE(cut.contains("reason"));
  EXPECT_TRUE(qel::text::starts_with(cut["reason"].get<std::string>(), "target/run_results.json unreadable (")) << cut;
  write_file(artifact, "[]");
  EXPECT_TRUE(qel::text::starts_with(d::harvest_models(p.dir, start)["reason"].get<std::string>(),
                                     "target/run_results.json unreadable ("));
}

TEST(ModelOutcomes, EmptyResults) {
  Project p;
  write_file(p.dir + "/target/run_results.json", "{\"results\": null}");
  Value out = d::harvest_models(p.dir, 0);
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"generated_at", "count", "models", "truncated", "by_status", "rows_moved",
                                      "rows_known_for", "error_codes", "first_error_code"}));
  EXPECT_EQ(out["count"], 0);
  EXPECT_EQ(out["models"], Value::array());
  EXPECT_EQ(out["truncated"], 0);
  EXPECT_EQ(out["by_status"], Value::object());
  EXPECT_TRUE(out["rows_moved"].is_null());
  EXPECT_EQ(out["rows_known_for"], 0);
  EXPECT_TRUE(out["error_codes"].is_null());
  EXPECT_TRUE(out["first_error_code"].is_null());
}

TEST(ModelOutcomes, EntriesFromARunResultsFixture) {
  Project p;
  Value results = Value::array();
  Value orders = result("model.shop.orders", "success", 1.2341, "SELECT 5 [hooks: 1 pre, 1 post] QEL002");
  orders["adapter_response"] = {{"_message", "SELECT 5"}, {"rows_affected", 0}};
  orders["timing"] = Value::array({
      {{"name", "compile"},
       {"started_at", "2024-05-01T10:00:00.000000Z"},
       {"completed_at", "2024-05-01T10:00:00.250000Z"}},
      {{"name", "execute"}, {"started_at", "2024-05-01T10:00:00.250000Z"}},
  });
  results.push_back(orders);
  Value fed = result("model.shop.sub.fed_items", "error", "1.2344",
                     "Federated load failed: QEL005 [direct] materialized 12 rows [federation compute:project]");
  fed["thread_id"] = "qel-federation";
  fed["adapter_response"] = {{"rows_affected", -1}};  // "unknown": the message's count stands
  fed["timing"] = Value::array(
      {{{"name", "execute"}, {"started_at", "2024-05-01T10:00:00+00:00"}, {"completed_at", "2024-05-01T10:00:00"}}});
  results.push_back(fed);
  Value plain = result("", "skipped", Value(), "SKIPPED because upstream seed 'raw_customers' failed");
  results.push_back(plain);
  Value pushed = result("model.shop.wide", "error", 9.5, std::string(990, 'm') + " QEL004 [federation compute]");
  pushed["thread_id"] = "qel-federation";
  results.push_back(pushed);
  Value counted = result("seed.shop.big", "success", 0.5, "materialized 1,234 rows");
  results.push_back(counted);
  Value unknown_code = result("test.shop.t", "fail", 0.1, "Got 3 results: QEL777");
  results.push_back(unknown_code);
  results.push_back("not an object");
  write_results(p, results);

  Value out = d::harvest_models(p.dir, 0);
  ASSERT_EQ(out["count"], 6) << out;
  std::vector<std::string> names;
  for (const auto& m : out["models"]) names.push_back(m["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"wide", "orders", "fed_items", "big", "t", "?"}));

  const Value& o = out["models"][1];
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"unique_id", "name", "resource_type", "status", "execution_time",
                                                  "rows", "rows_source", "lane", "engine", "hooks", "skipped_by",
                                                  "timing", "error_code", "message"}));
  EXPECT_EQ(o["resource_type"], "model");
  EXPECT_EQ(o["execution_time"], 1.234);
  EXPECT_EQ(o["rows"], 0);
  EXPECT_EQ(o["rows_source"], "adapter");
  EXPECT_EQ(o["lane"], "dbt");
  EXPECT_EQ(o["engine"], "dbt");
  EXPECT_EQ(o["hooks"], "hooks: 1 pre, 1 post");
  EXPECT_EQ(o["timing"], (Value{{"compile", 0.25}}));
  EXPECT_EQ(o["error_code"], "QEL002") << "shown on the entry, not counted for a success";

  const Value& f = out["models"][2];
  EXPECT_EQ(f["execution_time"], 1.234);
  EXPECT_EQ(f["rows"], 12);
  EXPECT_EQ(f["rows_source"], "qel");
  EXPECT_EQ(f["lane"], "sling-direct");
  EXPECT_EQ(f["engine"], "qel-federation");
  EXPECT_TRUE(f["timing"].is_null()) << "an offset against no offset cannot be measured";

  const Value& w = out["models"][0];
  EXPECT_EQ(w["lane"], "compute (push-down declined by config)");
  EXPECT_EQ(qel::text::length(w["message"].get<std::string>()), 600u);
  EXPECT_EQ(w["error_code"], "QEL004");

  const Value& s = out["models"][5];
  EXPECT_EQ(s["unique_id"], "");
  EXPECT_EQ(s["resource_type"], "?");
  EXPECT_EQ(s["execution_time"], 0.0);
  EXPECT_EQ(s["skipped_by"], "raw_customers");
  EXPECT_TRUE(s["rows"].is_null());
  EXPECT_TRUE(s["rows_source"].is_null());

  EXPECT_EQ(out["models"][3]["rows"], 1234);
  EXPECT_EQ(out["models"][4]["error_code"], "QEL099");
  EXPECT_TRUE(out["models"][4]["lane"] == "dbt");

  EXPECT_EQ(out["by_status"], (Value{{"error", 2}, {"success", 2}, {"fail", 1}, {"skipped", 1}}));
  EXPECT_EQ(out["rows_moved"], 1246);
  EXPECT_EQ(out["rows_known_for"], 3);
  EXPECT_EQ(out["error_codes"], (Value{{"QEL005", 1}, {"QEL004", 1}, {"QEL099", 1}}));
  EXPECT_EQ(out["first_error_code"], "QEL005") << "first in the artifact, not the slowest";
}

TEST(ModelOutcomes, CapAndHarvestFailure) {
  Project p;
  Value results = Value::array();
  for (int i = 0; i < 501; ++i) {
    Value r = result("model.p.m" + std::to_string(i), "success", i);
    r["adapter_response"] = {{"rows_affected", 1}};
    results.push_back(r);
  }
  write_results(p, results);
  Value out = d::harvest_models(p.dir, 0);
  EXPECT_EQ(out["count"], 501);
  EXPECT_EQ(out["truncated"], 1);
  ASSERT_EQ(out["models"].size(), 500u);
  EXPECT_EQ(out["models"][0]["name"], "m500");
  EXPECT_EQ(out["models"][499]["name"], "m1");
  EXPECT_EQ(out["by_status"]["success"], 501);
  EXPECT_EQ(out["rows_moved"], 501);

  // An execution time that is no number fails the harvest; the detail says so, and the first
  // error code of a readable artifact becomes the run's code.
  write_results(p, Value::array({result("model.p.x", "error", "soon")}));
  auto op = std::make_shared<Operation>("run", p.dir);
  Value models = op->_detail("failed")["models"];
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(qel::text::starts_with(models["reason"].get<std::string>(), "harvest failed (")) << models;
  write_results(
      p, Value::array({result("model.p.x", "error", 1, "boom QEL003"), result("model.p.y", "error", 2, "QEL005")}));
  EXPECT_EQ(op->_detail("failed")["models"]["first_error_code"], "QEL003");
  EXPECT_EQ(op->error_code(), "QEL003");
}

TEST(ModelOutcomes, IsoDeltaAndLanes) {
  EXPECT_DOUBLE_EQ(d::_iso_delta("2024-05-01T10:00:00Z", "2024-05-01T10:00:01.5Z"), 1.5);
  EXPECT_DOUBLE_EQ(d::_iso_delta("2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"), 0.0);
  EXPECT_DOUBLE_EQ(d::_iso_delta("2024-05-01T10:00:05", "2024-05-01T10:00:00"), -5.0);
  EXPECT_THROW(d::_iso_delta("2024-05-01T10:00:00Z", "2024-05-01T10:00:00"), qel::Error);
  EXPECT_THROW(d::_iso_delta(Value(), "2024-05-01T10:00:00"), qel::Error);
  EXPECT_THROW(d::_iso_delta("yesterday", "2024-05-01T10:00:00"), qel::Error);
  EXPECT_EQ(d::_lane_from_message("x [sling direct] y"), "sling-direct");
  EXPECT_EQ(d::_lane_from_message("[federation compute:project] and [direct]"), "sling-direct");
  EXPECT_EQ(d::_lane_from_message("[federation compute:project]"), "compute (push-down declined by qel_project.yml)");
  EXPECT_EQ(d::_lane_from_message("[Direct]"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The final record of a run

TEST(FinalRecord, DetailOfAFailedRun) {
  Project p;
  write_file(p.dir + "/logs/dbt.log", "1 of 2 START sql view model shop.a\n\x1b[31mDatabase Error\x1b[0m in model a\n");
  auto op = std::make_shared<Operation>("run", p.dir);
  op->start();
  write_results(p, Value::array({result("model.shop.a", "error", 0.2, "Database Error QEL005")}));
  ops::note_relation("landed", Value{{"name", "a"}, {"connection", "wh"}, {"engine", "duckdb"}, {"rows", 3}});
  write_bytes(p.systmp + "/qel_seed_a.parquet", 64);
  ops::note_disk("seed parquet: a", p.systmp + "/qel_seed_a.parquet");
  op->finish("failed", 1);

  Value rec = qel::parse_json(qel::testing::read_file(op->path));
  EXPECT_EQ(rec["relation_count"], 1);
  EXPECT_EQ(rec["error_code"], "QEL005");
  EXPECT_EQ(rec["progress"]["node"], "1 of 2 START sql view model shop.a");
  const Value& detail = rec["detail"];
  EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"models", "relations", "relations_omitted", "relations_dropped",
                                                       "connections", "footprint", "error_tail"}));
  EXPECT_EQ(detail["models"]["count"], 1);
  EXPECT_EQ(detail["connections"][0]["rows"], 3);
  EXPECT_EQ(detail["footprint"]["disk_marks"][0]["bytes"], 64);
  EXPECT_EQ(detail["footprint"]["last"]["tmp_breakdown"]["system_tmp"], 64);
  EXPECT_EQ(detail["error_tail"], Value::array({"1 of 2 START sql view model shop.a", "Database Error in model a"}));
}

// ---------------------------------------------------------------------------------------------
// The executions reader and the history bound

namespace {

const std::string ID_A = "20240501T100000-4242-seed";

Value record(const std::string& id, const std::string& status, Value started, Value heartbeat = Value()) {
  return Value{{"schema", 2},
               {"id", id},
               {"verb", "seed"},
               {"pid", 4242},
               {"started_at", started},
               {"heartbeat_s", 5.0},
               {"heartbeat_at", heartbeat},
               {"status", status}};
}

void put(const Project& p, const std::string& file, const Value& v) {
  write_file(p.executions() + "/" + file, qel::json_text(v));
}

}  // namespace

TEST(Executions, ReaderMergesSidecarsAndSkipsOtherFiles) {
  Project p;
  EXPECT_TRUE(ops::read_executions(p.dir).empty()) << "no folder yet";
  const double now = 1714557600.0;
  put(p, ID_A + ".json", record(ID_A, "ok", now - 10, now - 9));
  put(p, ID_A + ".stop.json", Value{{"stop_requested_at", now}, {"source", "executions-app"}});
  write_file(p.executions() + "/" + ID_A + ".json.tmp", "{\"id\": \"tmp\"}");
  write_file(p.executions() + "/notes.txt", "{\"id\": \"txt\"}");
  write_file(p.executions() + "/array.json", "[1]");
  write_file(p.executions() + "/noid.json", "{\"status\": \"ok\"}");
  write_file(p.executions() + "/broken.json", "{\"id\": ");
  const std::string id_b = "20240501T100001-4242-run";
  put(p, "renamed.json", record(id_b, "failed", now - 5));
  write_file(p.executions() + "/" + id_b + ".stop.json", "{broken");
  // An id that is not the journal's is listed, but never used to find a file.
  write_file(p.tmp / "secret.stop.json", "{\"leaked\": true}");
  put(p, "odd.json", record("../../secret", "ok", now - 1));

  auto recs = ops::read_executions(p.dir, now);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["id"], "../../secret");
  EXPECT_FALSE(recs[0].contains("stop_request"));
  EXPECT_EQ(recs[1]["id"], id_b);
  EXPECT_FALSE(recs[1].contains("stop_request"));
  EXPECT_EQ(recs[2]["id"], ID_A);
  EXPECT_EQ(recs[2]["stop_request"]["source"], "executions-app");
  EXPECT_EQ(recs[2]["heartbeat_age_s"], 9);
  EXPECT_EQ(recs[2]["stale"], false);
}

TEST(Executions, AgeAndStaleness) {
  Project p;
  const double now = 1714557600.0;
  struct Case {
    const char* id;
    Value rec;
    long long age;
    bool stale;
  } cases[] = {
      {"20240501T000001-1-a", record("", "running", now - 100, now - 16.2), 16, true},
      {"20240501T000002-1-a", record("", "running", now - 100, now - 14.8), 15, false},
      {"20240501T000003-1-a", record("", "ok", now - 100, now - 1000), 1000, false},
      {"20240501T000004-1-a", record("", "running", now - 20, 0), 20, true},
      {"20240501T000005-1-a", record("", "running", now - 30, Value()), 30, true},
      {"20240501T000006-1-a", record("", "running", now + 50, now + 50), 0, false},
      {"20240501T000007-1-a", record("", "running", Value(), Value()), 0, false},
  };
  for (auto& c : cases) {
    c.rec["id"] = c.id;
    put(p, std::string(c.id) + ".json", c.rec);
  }
  Value slow = record("20240501T000008-1-a", "running", now - 200, now - 100);
  slow["heartbeat_s"] = 60;
  put(p, "slow.json", slow);
  auto recs = ops::read_executions(p.dir, now);
  ASSERT_EQ(recs.size(), 8u);
  EXPECT_EQ(recs.back()["id"], "20240501T000007-1-a") << "no start time sorts last";
  EXPECT_EQ(recs.front()["id"], "20240501T000006-1-a");
  for (const auto& c : cases) {
    auto it = std::find_if(recs.begin(), recs.end(), [&](const Value& r) { return r["id"] == c.id; });
    ASSERT_NE(it, recs.end());
    EXPECT_EQ((*it)["heartbeat_age_s"], c.age) << c.id;
    EXPECT_EQ((*it)["stale"], c.stale) << c.id;
  }
  auto it = std::find_if(recs.begin(), recs.end(), [](const Value& r) { return r["heartbeat_s"] == 60; });
  EXPECT_EQ((*it)["stale"], false) << "100 s is within three beats of 60 s";
}

TEST(Executions, PruneKeepsTwoHundredFinishedAndEveryRunning) {
  Project p;
  const double now = qel::timefmt::now();
  auto id = [](int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "20240501T%06d-1-seed", i);
    return std::string(buf);
  };
  for (int i = 0; i < 204; ++i) {
    put(p, id(i) + ".json", record(id(i), "ok", now - 1000 + i));
    put(p, id(i) + ".stop.json", Value{{"pid", 1}});
    // At the bound, nothing goes.
    if (i == 199) {
      d::_prune_finished(p.dir);
      EXPECT_EQ(std::distance(fs::directory_iterator(p.executions()), fs::directory_iterator()), 400);
    }
  }
  put(p, id(300) + ".json", record(id(300), "failed", Value()));  // no start time: oldest of all
  for (int i = 400; i < 403; ++i) put(p, id(i) + ".json", record(id(i), "running", now - 5000, now - 5000));
  // A finished record whose id is no journal id is never turned into a path to remove.
  write_file(p.tmp / "victim.json", "keep");
  put(p, "odd.json", record("../../victim", "ok", now - 5000));

  d::_prune_finished(p.dir);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(p.executions())) left.insert(e.path().filename().string());
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(left.count(id(i) + ".json")) << i;
    EXPECT_FALSE(left.count(id(i) + ".stop.json")) << i;
  }
  EXPECT_FALSE(left.count(id(300) + ".json"));
  EXPECT_TRUE(left.count(id(4) + ".json"));
  EXPECT_TRUE(left.count(id(4) + ".stop.json"));
  for (int i = 400; i < 403; ++i) EXPECT_TRUE(left.count(id(i) + ".json"));
  EXPECT_TRUE(left.count("odd.json"));
  EXPECT_TRUE(fs::exists(p.tmp / "victim.json"));
  EXPECT_EQ(left.size(), 200u * 2 + 3 + 1);
}

// The bound reads a record's own "status" and "started_at", never a nested one, and skips what
// the reader skips.
TEST(Executions, PruneReadsTheRecordsTopLevelOnly) {
  Project p;
  auto id = [](int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "20240501T%06d-1-seed", i);
    return std::string(buf);
  };
  for (int i = 0; i < 200; ++i) put(p, id(i) + ".json", record(id(i), "ok", 1000.0 + i));
  Value nested = record(id(500), "ok", 10.0);
  nested["detail"] = Value{{"status", "running"}, {"started_at", 5000.0}};
  nested["phases"] = Value::array({Value{{"id", "x"}, {"status", "running"}}});
  put(p, id(500) + ".json", nested);
  put(p, id(501) + ".json", record(id(501), "ok", " 20 "));                                 // a start time in text
  put(p, id(502) + ".json", record(id(502), "running", 1.0));                               // running: kept however old
  put(p, id(503) + ".json", record(id(503), "failed", 9000.0));                             // newer than the 200: kept
  write_file(p.executions() + "/" + id(504) + ".json", "{\"id\": \"" + id(504) + "\", ");   // no JSON
  write_file(p.executions() + "/" + id(505) + ".json", "[{\"id\": \"" + id(505) + "\"}]");  // no object

  d::_prune_finished(p.dir);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(p.executions())) left.insert(e.path().filename().string());
  EXPECT_FALSE(left.count(id(500) + ".json"));
  EXPECT_FALSE(left.count(id(501) + ".json"));
  EXPECT_FALSE(left.count(id(0) + ".json")) << "the 201st newest finished record";
  EXPECT_TRUE(left.count(id(1) + ".json"));
  for (int k : {502, 503, 504, 505}) EXPECT_TRUE(left.count(id(k) + ".json")) << k;
  EXPECT_EQ(left.size(), 199u + 4);
}

// ---------------------------------------------------------------------------------------------
// Stop requests

TEST(StopRequest, EntryPointCheck) {
  struct Case {
    const char* command;
    const char* verb;
    bool qel;
  } cases[] = {
      {"/usr/local/bin/qel seed --select a", "", true},
      {"qel", "", true},
      {"  /opt/qel/bin/qel   nap  ", "nap", true},
      {"/usr/bin/qel source freshness --select x", "source freshness", true},
      {"/usr/bin/qel source", "source freshness", false},
      {"/usr/bin/qel run", "seed", false},
      {"/usr/bin/qel --select seed", "seed", false},
      {"/bin/sh -c qel seed", "", false},
      {"qel-helper seed", "", false},
      {"/usr/bin/python3 /usr/local/bin/qel seed", "", false},
      {"", "", false},
      {"   ", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(d::_looks_like_qel(c.command, c.verb), c.qel) << c.command;
  EXPECT_TRUE(ops::is_execution_id("20240501T100000-4242-seed"));
  EXPECT_TRUE(ops::is_execution_id("20240501T100000-4242-source freshness"));
  EXPECT_TRUE(ops::is_execution_id("20240501T100000-4242-seed-2"));
  EXPECT_FALSE(ops::is_execution_id("20240501T100000-4242-../x"));
  EXPECT_FALSE(ops::is_execution_id("a"));
}

TEST(StopRequest, Refusals) {
  Project p;
  const double now = qel::timefmt::now();
  auto refusal = [&](const std::string& id) -> std::string {
    try {
      ops::request_stop(p.dir, id);
    } catch (const ops::StopRefused& e) {
      return e.what();
    }
    return "accepted";
  };
  auto running = [&](const std::string& id, Value pid, const std::string& verb = "seed") {
    Value r = record(id, "running", now, now);
    r["verb"] = verb;
    if (pid.is_null())
      r.erase("pid");
    else
      r["pid"] = pid;
    put(p, id + ".json", r);
  };

  EXPECT_EQ(refusal("20240501T000000-1-none"), "no execution '20240501T000000-1-none'");
  EXPECT_EQ(refusal("../x"), "no execution '../x'");
  const std::string done = "20240501T000001-1-seed";
  put(p, done + ".json", record(done, "ok", now));
  EXPECT_EQ(refusal(done), "execution '" + done + "' is not running (status: ok)");

  const std::string gone_tail = " is gone) — its record will render stale, not live";
  const std::string no_pid = "20240501T000002-1-seed";
  running(no_pid, Value());
  EXPECT_EQ(refusal(no_pid), "execution '" + no_pid + "' has no live process (pid 0" + gone_tail);
  const std::string zero = "20240501T000003-1-seed";
  running(zero, 0);
  EXPECT_EQ(refusal(zero), "execution '" + zero + "' has no live process (pid 0" + gone_tail);

  // A process that has ended and been reaped.
  qel::process::Options o;
  o.argv = {"true"};
  auto ended = qel::process::Child::start(o);
  const long long dead = ended->pid();
  ended->wait();
  const std::string stale = "20240501T000004-1-seed";
  running(stale, dead);
  EXPECT_EQ(refusal(stale), "execution '" + stale + "' has no live process (pid " + std::to_string(dead) + gone_tail);

  auto reuse = [](long long pid) {
    return "pid " + std::to_string(pid) + " is not a qel process anymore (pid reuse) — refusing to signal it";
  };
  o.argv = {"sleep", "30"};
  auto other = qel::process::Child::start(o);
  const std::string foreign = "20240501T000005-1-seed";
  running(foreign, other->pid());
  EXPECT_EQ(refusal(foreign), reuse(other->pid()));
  EXPECT_FALSE(other->finished()) << "an unrelated program is never signalled";
  const std::string init = "20240501T000006-1-seed";
  running(init, 1);
  EXPECT_EQ(refusal(init), reuse(1));
  const std::string self = "20240501T000007-1-seed";
  running(self, static_cast<long long>(::getpid()));
  EXPECT_EQ(refusal(self), reuse(::getpid()));
  other->signal(SIGKILL);
  other->wait();

  for (const auto& e : fs::directory_iterator(p.executions()))
    EXPECT_FALSE(qel::text::ends_with(e.path().string(), ".stop.json")) << "a refusal leaves no trace";
}

namespace {

// The test program with journaled verbs of its own, started through a link named "qel" so its
// command line is a qel entry point.
struct QelChild {
  std::unique_ptr<qel::process::Child> child;
  std::atomic<bool> napping{false};
  QelChild(const Project& p, const std::string& verb) {
    const std::string link = p.tmp / "bin/qel";
    if (!fs::exists(link)) {
      fs::create_directories(p.tmp / "bin");
      fs::create_symlink(qel::testing::binary_dir() + "/bin/utils_operations_child", link);
    }
    qel::process::Options o;
    o.argv = {link, verb};
    o.env = {{"HOME", p.home}};
    o.cwd = p.dir;
    o.on_out_line = [this](std::string_view line) { napping = napping || line == "napping"; };
    child = qel::process::Child::start(o);
  }
  // The running record of the child, once it is napping.
  Value running_record(const Project& p) {
    EXPECT_TRUE(eventually([&] { return napping.load(); }));
    for (const auto& r : ops::read_executions(p.dir))
      if (r["pid"] == child->pid()) return r;
    return Value();
  }
};

}  // namespace

TEST(StopRequest, ARunningQelCommandIsStoppedAndEndsInterrupted) {
  Project p;
  QelChild nap(p, "nap");
  Value rec = nap.running_record(p);
  ASSERT_EQ(rec["status"], "running") << rec;
  const std::string id = rec["id"];

  // The same process named under another verb is not this record's command.
  Value other = rec;
  other["id"] = "20240501T000000-1-seed";
  other["verb"] = "seed";
  put(p, "20240501T000000-1-seed.json", other);
  EXPECT_THROW(ops::request_stop(p.dir, "20240501T000000-1-seed"), ops::StopRefused);
  EXPECT_FALSE(nap.child->finished());

  const double before = qel::timefmt::now();
  Value result = ops::request_stop(p.dir, id, "test-suite");
  EXPECT_EQ(result, (Value{{"stopped", id}, {"pid", nap.child->pid()}, {"signal", "SIGTERM"}}));
  auto done = nap.child->wait();
  EXPECT_EQ(done.code, 128 + SIGTERM) << done.err;

  Value sidecar = qel::parse_json(qel::testing::read_file(p.executions() + "/" + id + ".stop.json"));
  EXPECT_EQ(keys_of(sidecar), (std::vector<std::string>{"stop_requested_at", "source", "signal", "pid"}));
  EXPECT_GE(sidecar["stop_requested_at"].get<double>(), before);
  EXPECT_EQ(sidecar["source"], "test-suite");
  for (const auto& r : ops::read_executions(p.dir)) {
    if (r["id"] != id) continue;
    EXPECT_EQ(r["status"], "interrupted");
    EXPECT_EQ(r["stop_request"], sidecar);
    EXPECT_EQ(r["stale"], false);
  }
  EXPECT_THROW(ops::request_stop(p.dir, id), ops::StopRefused) << "a finished run is not stopped twice";
}

TEST(StopRequest, AnUnwritableSidecarStillStops) {
  Project p;
  QelChild nap(p, "nap");
  Value rec = nap.running_record(p);
  ASSERT_EQ(rec["status"], "running") << rec;
  const std::string id = rec["id"];
  // A folder where the sidecar file goes: the write fails even for root.
  fs::create_directories(p.executions() + "/" + id + ".stop.json/x");
  qel::log::Capture capture;
  Value result = ops::request_stop(p.dir, id);
  EXPECT_EQ(result["pid"], nap.child->pid());
  EXPECT_EQ(nap.child->wait().code, 128 + SIGTERM);
  auto lines = capture.texts("qel.utils.operations");
  ASSERT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return qel::text::starts_with(l, "stop sidecar write failed: "); }),
      1);
}
