// The executions reader with its history bound, and stop requests against real processes.
#include "operations_detail_test_support.hpp"

#include "qel/core/whole_number.hpp"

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

// A record that still says "running", written by this process (alive while the test runs).
Value live(const std::string& id, Value started, Value heartbeat = Value()) {
  Value r = record(id, "running", std::move(started), std::move(heartbeat));
  const auto me = qel::utils::intents::this_process();
  r["owner"] = Value{{"host", me.host}, {"pid", me.pid}, {"started", me.started}};
  return r;
}

// A record's id as the journal gives them, numbered `i`.
std::string numbered_id(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "20240501T%06d-1-seed", i);
  return std::string(buf);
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
  const auto id = numbered_id;
  for (int i = 0; i < 204; ++i) {
    put(p, id(i) + ".json", record(id(i), "ok", now - 1000 + i));
    put(p, id(i) + ".stop.json", Value{{"pid", 1}});
    // At the bound, nothing goes.
    if (i == 199) {
      d::prune_finished(p.dir);
      EXPECT_EQ(std::distance(fs::directory_iterator(p.executions()), fs::directory_iterator()), 400);
    }
  }
  put(p, id(300) + ".json", record(id(300), "failed", Value()));  // no start time: oldest of all
  for (int i = 400; i < 403; ++i) put(p, id(i) + ".json", live(id(i), now - 5000, now - 5000));
  // A finished record whose id is no journal id is never turned into a path to remove.
  write_file(p.tmp / "victim.json", "keep");
  put(p, "odd.json", record("../../victim", "ok", now - 5000));

  d::prune_finished(p.dir);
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
  const auto id = numbered_id;
  for (int i = 0; i < 200; ++i) put(p, id(i) + ".json", record(id(i), "ok", 1000.0 + i));
  Value nested = record(id(500), "ok", 10.0);
  nested["detail"] = Value{{"status", "running"}, {"started_at", 5000.0}};
  nested["phases"] = Value::array({Value{{"id", "x"}, {"status", "running"}}});
  put(p, id(500) + ".json", nested);
  put(p, id(501) + ".json", record(id(501), "ok", " 20 "));                                 // a start time in text
  put(p, id(502) + ".json", live(id(502), 1.0));                                            // running: kept however old
  put(p, id(503) + ".json", record(id(503), "failed", 9000.0));                             // newer than the 200: kept
  write_file(p.executions() + "/" + id(504) + ".json", "{\"id\": \"" + id(504) + "\", ");   // no JSON
  write_file(p.executions() + "/" + id(505) + ".json", "[{\"id\": \"" + id(505) + "\"}]");  // no object

  d::prune_finished(p.dir);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(p.executions())) left.insert(e.path().filename().string());
  EXPECT_FALSE(left.count(id(500) + ".json"));
  EXPECT_FALSE(left.count(id(501) + ".json"));
  EXPECT_FALSE(left.count(id(0) + ".json")) << "the 201st newest finished record";
  EXPECT_TRUE(left.count(id(1) + ".json"));
  for (int k : {502, 503, 504, 505}) EXPECT_TRUE(left.count(id(k) + ".json")) << k;
  EXPECT_EQ(left.size(), 199u + 4);
}

// The history is bounded by the order the runs were written in: runs numbered after 205 others
// stamped a year ahead (a clock corrected since) are the newest, and the run that prunes keeps
// its own record whatever its number.
TEST(Executions, PruneFollowsTheOrderRunsWereWrittenInNotTheirClock) {
  Project p;
  const double now = qel::timefmt::now();
  const double year_ahead = now + 365.0 * 86400;
  auto id = [](int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "20270501T%06d-1-seed", i);
    return std::string(buf);
  };
  auto numbered = [&](int i, double started) {
    Value r = record(id(i), "ok", started);
    r["seq"] = i;
    return r;
  };
  for (int i = 1; i <= 205; ++i) put(p, id(i) + ".json", numbered(i, year_ahead + i));
  put(p, id(206) + ".json", numbered(206, now));
  put(p, id(207) + ".json", record(id(207), "ok", year_ahead + 999));  // no number: written before they were kept
  put(p, id(208) + ".json", record(id(208), "ok", now - 50));          // the pruning run, without a number

  d::prune_finished(p.dir, id(208));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(p.executions())) left.insert(e.path().filename().string());
  EXPECT_TRUE(left.count(id(206) + ".json")) << "the newest written, though its clock is a year behind";
  EXPECT_TRUE(left.count(id(208) + ".json")) << "the pruning run's own record";
  EXPECT_FALSE(left.count(id(207) + ".json")) << "unnumbered records are older than every numbered one";
  for (int i = 1; i <= 6; ++i) EXPECT_FALSE(left.count(id(i) + ".json")) << i;
  for (int i = 7; i <= 205; ++i) EXPECT_TRUE(left.count(id(i) + ".json")) << i;
  EXPECT_EQ(left.size(), 201u);
}

// A record left "running" by a process that has ended is finished as interrupted by the next
// run's end (by its owner, or by its pid for a record from before owners were kept) and counts in
// the bound; a live writer's, another machine's and a reused pid's stay running.
TEST(Executions, ARecordWhoseProcessEndedIsFinishedInterruptedAndCountsInTheBound) {
  Project p;
  const auto id = numbered_id;
  for (int i = 0; i < 200; ++i) put(p, id(i) + ".json", record(id(i), "ok", 1000.0 + i));
  const long long gone = qel::testing::ended_pid();
  const auto me = qel::utils::intents::this_process();
  Value killed = record(id(900), "running", 5.0, 7.5);
  killed["owner"] = Value{{"host", me.host}, {"pid", gone}, {"started", 12345}};
  killed["elapsed_s"] = 2.5;
  Value legacy = record(id(901), "running", 9000.0, 9001.0);  // written before owners were kept
  legacy["pid"] = gone;
  Value reused = record(id(902), "running", 9000.0);  // this pid now, but another process's start
  reused["owner"] = Value{{"host", me.host}, {"pid", me.pid}, {"started", me.started + 1}};
  Value elsewhere = record(id(903), "running", 9000.0);
  elsewhere["owner"] = Value{{"host", me.host + "-other"}, {"pid", gone}, {"started", 1}};
  Value legacy_alive = record(id(904), "running", 9000.0);
  legacy_alive["pid"] = me.pid;
  put(p, id(900) + ".json", killed);
  put(p, id(901) + ".json", legacy);
  put(p, id(902) + ".json", reused);
  put(p, id(903) + ".json", elsewhere);
  put(p, id(904) + ".json", legacy_alive);
  put(p, id(905) + ".json", live(id(905), 1.0));

  d::prune_finished(p.dir);
  auto status = [&](int i) -> Value {
    const std::string path = p.executions() + "/" + id(i) + ".json";
    if (!fs::exists(path)) return "gone";
    return qel::parse_json(qel::testing::read_file(path))["status"];
  };
  // The killed run's record is the oldest finished one now: the bound takes it first.
  EXPECT_EQ(status(900), "gone");
  EXPECT_EQ(status(901), "interrupted");
  const Value finished = qel::parse_json(qel::testing::read_file(p.executions() + "/" + id(901) + ".json"));
  EXPECT_EQ(finished["finished_at"], 9001.0);
  EXPECT_TRUE(finished["rc"].is_null());
  EXPECT_EQ(status(902), "interrupted");
  EXPECT_EQ(status(903), "running") << "another machine's process is not judged here";
  EXPECT_EQ(status(904), "running");
  EXPECT_EQ(status(905), "running");
  EXPECT_EQ(status(0), "gone") << "two more finished records pushed the oldest two out";
  EXPECT_EQ(status(1), "gone");
  EXPECT_EQ(status(2), "ok");
}

// Numbers come one at a time, also to threads that ask at once, and a number file that is lost
// or cut short resumes after the largest number the records carry.
TEST(Executions, RunNumbersGrowAndResumeFromTheRecords) {
  Project p;
  EXPECT_EQ(d::next_sequence(p.dir), 1);
  EXPECT_EQ(d::next_sequence(p.dir), 2);
  std::vector<long long> got(8);
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < got.size(); ++i)
    askers.emplace_back([&, i] { got[i] = d::next_sequence(p.dir).value_or(-1); });
  for (auto& t : askers) t.join();
  std::sort(got.begin(), got.end());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<long long>(i) + 3);

  Value r = record(ID_A, "ok", 1.0);
  r["seq"] = 40;
  put(p, ID_A + ".json", r);
  // A number that leaves no room is none the journal gave, however large: never read cut to one
  // that overflows the next.
  for (const std::string cut : {"", "4x", "9007199254740991", "9223372036854775807", "99999999999999999999999"}) {
    write_file(p.executions() + "/" + d::SEQUENCE_FILE, cut);
    EXPECT_EQ(d::next_sequence(p.dir), 41) << "'" << cut << "'";
  }
  EXPECT_EQ(d::next_sequence(p.dir), 42);
  EXPECT_EQ(ops::read_executions(p.dir).size(), 1u) << "the number's file is no record";
  // A record's number past the last counts as none (older than every numbered one).
  Value past = record("20240501T100001-4243-seed", "ok", 2.0);
  past["seq"] = qel::parse_json("99999999999999999999");
  put(p, "20240501T100001-4243-seed.json", past);
  write_file(p.executions() + "/" + d::SEQUENCE_FILE, "");
  EXPECT_EQ(d::next_sequence(p.dir), 41);
  // At the last number, a run goes without one rather than past it.
  write_file(p.executions() + "/" + d::SEQUENCE_FILE, std::to_string(qel::SEQUENCE_MAX - 1));
  EXPECT_EQ(d::next_sequence(p.dir), qel::SEQUENCE_MAX);
  r["seq"] = qel::SEQUENCE_MAX;
  put(p, ID_A + ".json", r);
  EXPECT_EQ(d::next_sequence(p.dir), std::nullopt);
}

// A started run's record carries its number, and a run that finishes keeps its own record even
// when 200 finished records say they are newer.
TEST(Executions, ARunsRecordIsNumberedAndSurvivesItsOwnPrune) {
  Project p;
  auto id = [](int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "20990501T%06d-1-seed", i);
    return std::string(buf);
  };
  for (int i = 0; i < 205; ++i) put(p, id(i) + ".json", record(id(i), "ok", 4.0e9 + i));
  write_file(p.executions() + "/" + d::SEQUENCE_FILE, "3000\n");
  auto op = std::make_shared<Operation>("seed", p.dir);
  op->start();
  op->finish("ok", 0);
  const Value own = qel::parse_json(qel::testing::read_file(op->path));
  EXPECT_EQ(own["seq"], 3001);
  EXPECT_EQ(own["status"], "ok");
  EXPECT_EQ(ops::read_executions(p.dir).size(), 200u);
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
  for (const auto& c : cases) EXPECT_EQ(d::looks_like_qel(c.command, c.verb), c.qel) << c.command;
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

// Journaled commands killed outright (SIGKILL: no drain, no final record) leave "running"; the next
// journaled command finishes each as interrupted as it starts, so the monitor never shows them
// running beside it. QEL_RECORDS_ROUNDS kills more of them.
TEST(Executions, JournaledCommandsKilledOutrightAreFinishedByTheNextRun) {
  Project p;
  const char* knob = std::getenv("QEL_RECORDS_ROUNDS");
  const int kills = 3 * (knob ? std::max(1, std::atoi(knob)) : 1);
  std::set<std::string> killed;
  for (int i = 0; i < kills; ++i) {
    QelChild nap(p, "nap");
    const Value rec = nap.running_record(p);
    ASSERT_EQ(rec["status"], "running") << rec;
    killed.insert(rec["id"].get<std::string>());
    nap.child->signal(SIGKILL);
    nap.child->wait();
  }
  QelChild next(p, "nap");
  const Value own = next.running_record(p);
  ASSERT_EQ(own["status"], "running") << own;
  const auto killed_finished = [&] {
    std::size_t interrupted = 0;
    for (const auto& r : ops::read_executions(p.dir))
      interrupted += killed.count(r["id"].get<std::string>()) && r["status"] == "interrupted" ? 1 : 0;
    return interrupted == killed.size();
  };
  // A limit only for a broken run: the next run's start finishes them.
  EXPECT_TRUE(qel::testing::wait_until(killed_finished, std::chrono::seconds(60)));
  EXPECT_FALSE(next.child->finished()) << "finished while the next run still runs";
  for (const auto& r : ops::read_executions(p.dir)) {
    if (!killed.count(r["id"].get<std::string>())) continue;
    EXPECT_EQ(r["status"], "interrupted") << r["id"];
    EXPECT_FALSE(r["stale"].get<bool>());
  }
  next.child->signal(SIGTERM);
  EXPECT_EQ(next.child->wait().code, 128 + SIGTERM);
}
