/*
 * These tests run operations against a throwaway project and then judge them by what is left on
 * disk: the JSON record under the project's .qel/executions and the event lines under the private
 * home. Some tests drive an Operation by hand through start, notes or phases, and finish; others
 * go through run_operation, which does those steps around a handler. Many install a ManualClock
 * first, so heartbeats and durations move only when the test advances it, and they wait for the
 * heartbeat thread to be asleep before relying on that. OperationPeer reaches the internal writes
 * and phase views, and the last tests signal or run a real child process.
 */
#include "qel/utils/operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/intents.hpp"
#include "support/testing.hpp"
#include "utils/operation_peer.hpp"

namespace fs = std::filesystem;
namespace ops = qel::utils::operations;
using ops::Operation;
using ops::OperationPeer;
using ops::VerbResult;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// A dbt project in a temporary folder, with the user's home (and so the events file) beside it.
struct Project {
  // Must stay the first member: the initialisers of dir and home read it, and members are built in
  // the order of their declaration.
  TempDir tmp;
  EnvGuard env;
  std::string dir = tmp / "project";
  std::string home = tmp / "home";
  // The dbt_project.yml is what makes the folder count as a project; a folder without one gets no
  // record. HOME is switched here, before a test can make an operation, so that events land in
  // this home.
  Project() {
    write_file(dir + "/dbt_project.yml", "name: shop\n");
    fs::create_directories(home);
    env.set("HOME", home);
  }
  std::string executions() const { return dir + "/.qel/executions"; }
  // Lists the record files in name order, because a directory iterator promises no order. With the
  // error_code overload a missing folder gives an empty list instead of an exception, which is
  // what lets a test assert that nothing was written yet.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(executions(), ec))
      if (e.path().extension() == ".json") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Parses the events file line by line, one JSON value per line, in the order they were appended.
  // A missing or unreadable file gives an empty list, so "no event was sent" is checked by
  // emptiness.
  std::vector<Value> events() const {
    std::vector<Value> out;
    auto text = qel::files::try_read_text(home + "/.qel/events.jsonl");
    if (!text) return out;
    for (const auto& line : qel::text::splitlines(*text)) out.push_back(qel::parse_json(line));
    return out;
  }
};

Value read_record(const std::string& path) { return qel::parse_json(qel::testing::read_file(path)); }

// Returns the keys in the order items() yields them, so callers compare the order of the keys as
// well as their presence.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// Polls (a few real milliseconds at a time) until `ready` holds or about five seconds passed.
template <class F>
bool eventually(F ready) {
  // 500 rounds of 10 ms make the five seconds; time spent inside `ready` comes on top.
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, so a condition that came true during that sleep still
  // counts.
  return ready();
}

// The expected key order of a record while its operation runs. A final record has these same keys
// first, then finished_at and detail, so a new key belongs at its exact place in this list.
const std::vector<std::string> RUNNING_KEYS = {
    "schema", "id",          "verb",           "pid",       "owner",      "project_dir",  "started_at",
    "seq",    "heartbeat_s", "heartbeat_at",   "status",    "rc",         "duration_s",   "progress",
    "argv",   "phases",      "relation_count", "elapsed_s", "error_code", "child_signals"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record and its writes

TEST(ExecutionRecord, StartAndFinalWritesHaveTheirKeysInOrderAndNoBeatBetween) {
  // The clock starts at 100.0 and not at zero, so a duration that forgot to subtract the start
  // would show up as 101.5 instead of 1.5. It is installed before the Operation is made, so that
  // the operation reads this clock from its first moment.
  Project p;
  auto clock = std::make_shared<qel::threads::ManualClock>(100.0);
  qel::threads::ScopedClock scoped(clock);

  auto op = std::make_shared<Operation>("seed", p.dir);
  EXPECT_TRUE(p.records().empty()) << "construction writes nothing";
  op->start();
  // The heartbeat runs on its own thread. Waiting until it sleeps on the manual clock fixes the
  // starting point for the later advances; without it an advance could come before the sleep had
  // begun.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  ASSERT_EQ(p.records(), std::vector<std::string>{op->path});

  // The raw text is kept beside the parsed value, because the separators and the form of 5.0 are
  // lost by parsing, and because the later check for "no beat" compares the bytes.
  const std::string start_text = qel::testing::read_file(op->path);
  Value start = qel::parse_json(start_text);
  EXPECT_EQ(keys_of(start), RUNNING_KEYS);
  EXPECT_EQ(start["schema"], 2);
  EXPECT_EQ(start["status"], "running");
  EXPECT_TRUE(start["rc"].is_null());
  EXPECT_TRUE(start["duration_s"].is_null());
  EXPECT_EQ(start["pid"], static_cast<long long>(::getpid()));
  const auto me = qel::utils::intents::this_process();
  EXPECT_EQ(start["owner"], (Value{{"host", me.host}, {"pid", me.pid}, {"started", me.started}}));
  EXPECT_EQ(start["project_dir"], qel::paths::abspath(p.dir));
  EXPECT_EQ(start["phases"], Value::array());
  EXPECT_EQ(start["child_signals"], Value::array());
  EXPECT_EQ(start["relation_count"], 0);
  EXPECT_FALSE(start["argv"].empty());
  // JSON text form: one line, ", " and ": " separators, a float heartbeat stays 5.0.
  EXPECT_EQ(start_text.find('\n'), std::string::npos);
  // rfind with position 0 can match only at the very start of the text, so this tests a prefix.
  EXPECT_EQ(start_text.rfind("{\"schema\": 2, \"id\": \"", 0), 0u) << start_text;
  EXPECT_NE(start_text.find("\"heartbeat_s\": 5.0, "), std::string::npos);
  EXPECT_EQ(ops::current(), op);
  EXPECT_EQ(ops::current_id(), op->id);

  // Without an advance of the clock no heartbeat comes: the record stays the start write.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(qel::testing::read_file(op->path), start_text);

  // 1.5 s is less than the 5 s heartbeat period, so no beat falls due before finish. The final
  // duration is 101.5 - 100.0 = 1.5.
  clock->advance(std::chrono::milliseconds(1500));
  op->finish("ok", 0);
  op->finish("failed", 3);  // the second call changes nothing
  Value final_rec = read_record(op->path);
  std::vector<std::string> final_keys = RUNNING_KEYS;
  final_keys.push_back("finished_at");
  final_keys.push_back("detail");
  EXPECT_EQ(keys_of(final_rec), final_keys);
  EXPECT_EQ(final_rec["status"], "ok");
  EXPECT_EQ(final_rec["rc"], 0);
  EXPECT_DOUBLE_EQ(final_rec["duration_s"].get<double>(), 1.5);
  EXPECT_GE(final_rec["elapsed_s"].get<double>(), final_rec["duration_s"].get<double>());
  EXPECT_EQ(op->final_status(), "ok");

  // The detail's keys keep their order; an "ok" run never carries a log tail.
  const std::vector<std::string> detail_order = {"models",      "relations", "relations_omitted", "relations_dropped",
                                                 "connections", "footprint", "error_tail"};
  auto detail_keys = keys_of(final_rec["detail"]);
  ASSERT_FALSE(detail_keys.empty());
  EXPECT_EQ(detail_keys.front(), "models");
  // `at` only moves forward through detail_order, so keys may be missing but not swapped. For
  // example "models", "footprint" moves it from 0 to 5 and passes; a "relations" after that
  // searches from 5, runs off the end at 7 and fails.
  std::size_t at = 0;
  for (const auto& k : detail_keys) {
    while (at < detail_order.size() && detail_order[at] != k) ++at;
    EXPECT_LT(at, detail_order.size()) << "detail key out of order or unknown: " << k;
  }
  EXPECT_FALSE(final_rec["detail"].contains("error_tail"));

  EXPECT_EQ(ops::current(), nullptr);
  EXPECT_EQ(ops::current_id(), std::nullopt);

  // Nothing is written after the final record, however long the clock runs on.
  const std::string final_text = qel::testing::read_file(op->path);
  // Sixty seconds would be twelve heartbeat periods, so a heartbeat still alive after finish would
  // have rewritten the record. The short real sleep gives such a thread the time to do it.
  clock->advance(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(qel::testing::read_file(op->path), final_text);
}

TEST(ExecutionRecord, HeartbeatRewritesTheRecordAndRecreatesARemovedFolder) {
  Project p;
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  auto op = std::make_shared<Operation>("run", p.dir);
  op->start();
  ASSERT_TRUE(clock->wait_for_sleepers(1));

  // With the folder gone, the reappearance of the path can only come from a new write and not from
  // the one start made.
  fs::remove_all(p.executions());
  clock->advance(std::chrono::seconds(5));
  // The beat is written on the heartbeat thread in real time, after advance has returned, so the
  // test has to poll. It parses the file as soon as the path exists, which relies on the record
  // appearing under its name only when it is complete.
  ASSERT_TRUE(eventually([&] { return fs::exists(op->path); }));
  Value beat = read_record(op->path);
  EXPECT_EQ(beat["status"], "running");
  EXPECT_DOUBLE_EQ(beat["elapsed_s"].get<double>(), 5.0);

  op->finish("failed", 1);
  Value final_rec = read_record(op->path);
  EXPECT_EQ(final_rec["status"], "failed");
  EXPECT_EQ(final_rec["rc"], 1);
}

namespace {

// Real time, except that a heartbeat-long sleep holds on until the test releases it, whatever
// asks it to stop: a heartbeat that is still busy when its operation ends.
class HeldBeatClock final : public qel::threads::Clock {
 public:
  double now() const override { return real_.now(); }
  // Sleeps shorter than a heartbeat period go to the real clock; only the heartbeat's own long
  // sleep is held. The stop token is left unread in that branch on purpose of the test: a request
  // to stop does not wake the thread, only release() does.
  bool sleep_for(qel::threads::Duration d, const qel::threads::StopToken& stop) override {
    if (d.count() < ops::HEARTBEAT_S) return real_.sleep_for(d, stop);
    std::unique_lock lock(mutex_);
    // Set under the mutex and never cleared, so wait_held() also succeeds when it is called after
    // the sleep began. released_ stays set in the same way, and a long sleep that begins after
    // release() returns at once.
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return false;
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, qel::threads::Duration timeout,
                const qel::threads::StopToken& stop, const std::function<bool()>& ready) override {
    return real_.wait_for(lock, cv, timeout, stop, ready);
  }
  // Gives true once a heartbeat-long sleep has begun, or false after ten real seconds, so a
  // heartbeat that never starts fails the test instead of hanging it.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  // Has to be called before the held thread can be joined; until then whoever waits for that
  // thread is blocked too.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  qel::threads::RealClock real_;
  // Guards held_ and released_. The one condition variable serves both directions, the test
  // waiting for held_ and the sleeper waiting for released_, which is why each wait has its own
  // predicate.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace

// The threads of this process with the given name.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  // On Linux this folder has one entry per thread, and comm holds the thread's name. The kernel
  // keeps at most 15 characters of a name; "qel-heartbeat" has 13, so it compares whole.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    // getline drops the newline that ends comm. If a thread exits between the listing and the
    // open, the text stays empty and is not counted as a match.
    std::getline(comm, text);
    if (text == name) ++n;
  }
  return n;
}

// The order is the point of this test: the final status must be readable while the heartbeat is
// held, finishing must still be blocked at that moment, and only release() may let it end.
TEST(ExecutionRecord, FinishingWritesTheFinalRecordThenJoinsItsHeartbeat) {
  Project p;
  auto clock = std::make_shared<HeldBeatClock>();
  qel::threads::ScopedClock scoped(clock);
  auto op = std::make_shared<Operation>("run", p.dir);
  op->start();
  ASSERT_TRUE(clock->wait_held());
  EXPECT_EQ(threads_named("qel-heartbeat"), 1u);
  // Copied because the other thread resets `op`; reading op->path from here afterwards could touch
  // a null or destroyed operation.
  const std::string path = op->path;
  // Runs on its own thread since it is expected to block. It captures `op` by reference, so the
  // test must not use `op` again, and `ended` has to be waited for before the test returns.
  auto ended = std::async(std::launch::async, [&op] {
    op->finish("ok", 0);
    op.reset();
  });
  // The record is final while the heartbeat is still busy; finishing then waits for it, so that
  // nothing the heartbeat uses (this clock) can be destroyed under it.
  EXPECT_TRUE(eventually([&] { return read_record(path)["status"] == "ok"; }));
  // A timeout is the wanted outcome: 50 ms later the finishing thread is still waiting for the
  // held heartbeat.
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->release();
  ended.wait();
  EXPECT_EQ(threads_named("qel-heartbeat"), 0u);
}

// Both operations have the same verb, process and project and are made moments apart, so their
// timestamps can be equal. The optional number at the end of the id pattern leaves room to tell
// them apart.
TEST(ExecutionRecord, IdPathAndAsciiText) {
  Project p;
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  // The detour through "/./sub/.." has to fold back to the plain project path, although no folder
  // "sub" exists.
  Operation a("s\u00e9ed", p.dir + "/./sub/..");
  Operation b("s\u00e9ed", p.dir);
  const qel::Regex id_re("\\d{8}T\\d{6}-" + std::to_string(::getpid()) + "-s\u00e9ed(-\\d+)?");
  EXPECT_TRUE(id_re.fullmatch(a.id)) << a.id;
  EXPECT_TRUE(id_re.fullmatch(b.id)) << b.id;
  EXPECT_NE(a.id, b.id) << "two operations of one verb never share a record";
  EXPECT_EQ(a.project_dir, qel::paths::abspath(p.dir));
  EXPECT_EQ(a.path, ops::executions_dir(p.dir) + "/" + a.id + ".json");
  EXPECT_EQ(ops::executions_dir(p.dir), qel::paths::abspath(p.dir) + "/.qel/executions");
  EXPECT_DOUBLE_EQ(a.heartbeat_s, ops::HEARTBEAT_S);

  // Writes the record directly, without start, so no heartbeat thread takes part. `b` is never
  // written, which is why exactly one record is expected below.
  OperationPeer::write(a);
  const std::string text = qel::testing::read_file(a.path);
  // The bytes are read as unsigned char: where plain char is signed, a byte of 0x80 or more would
  // be negative and pass the comparison.
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  EXPECT_NE(text.find("s\\u00e9ed"), std::string::npos);
  // The private temporary file never stays behind after a good write.
  EXPECT_EQ(p.records().size(), 1u);
  for (const auto& e : fs::directory_iterator(p.executions())) EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

// With a plain file at .qel, the executions folder below it cannot be created. The handler's 3
// must still come back unchanged, and the event still arrives because it is written under the home
// and not under the project.
TEST(ExecutionRecord, AFailedWriteIsLoggedAndTheVerbStillRuns) {
  Project p;
  write_file(p.dir + "/.qel", "a file where the state folder belongs\n");
  qel::log::Capture capture;
  int code = ops::run_operation("seed", {"--project-dir", p.dir}, [] { return VerbResult{3}; });
  EXPECT_EQ(code, 3);
  auto lines = capture.texts("qel.utils.operations");
  // (a line that the run's number could not be kept may come first)
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("execution record write failed: ", 0) == 0;
  })) << qel::text::join(lines, "\n");
  ASSERT_EQ(p.events().size(), 1u);
  EXPECT_EQ(p.events()[0]["exit_class"], "fail");
}

// ---------------------------------------------------------------------------------------------
// The wrapper

TEST(RunOperation, OutcomeTable) {
  // The way control left run_operation: by a returned code or by one of three kinds of exception.
  // A handler's exception is expected to reach the caller, not to be turned into a code.
  enum class Ends { Return, Exit, Interrupt, Error };
  // One row is a handler and everything it should leave behind. rc is null when the handler ended
  // by an error or an interrupt, since there was no exit code. event_code and record_code differ
  // on purpose: a failure or crash without a code of its own is sent as QEL099 in the event, while
  // the record's error_code stays null. Only "coded error" has QEL001 in both.
  struct Case {
    const char* label;
    ops::Handler fn;
    Ends ends;
    int code;  // returned, or the exit request's value
    const char* status;
    Value rc;
    const char* exit_class;
    Value event_code;
    Value record_code;
  };
  const std::vector<Case> cases = {
      {"true", [] { return VerbResult{true}; }, Ends::Return, 0, "ok", 0, "ok", nullptr, nullptr},
      {"false", [] { return VerbResult{false}; }, Ends::Return, 1, "failed", 1, "fail", "QEL099", nullptr},
      {"nothing", [] { return VerbResult{}; }, Ends::Return, 0, "ok", 0, "ok", nullptr, nullptr},
      {"two", [] { return VerbResult{2}; }, Ends::Return, 2, "failed", 2, "parse-error", nullptr, nullptr},
      {"seven", [] { return VerbResult{7}; }, Ends::Return, 7, "failed", 7, "fail", "QEL099", nullptr},
      {"text", [] { return VerbResult{std::string("done")}; }, Ends::Return, 0, "ok", 0, "ok", nullptr, nullptr},
      {"exit 2", []() -> VerbResult { throw qel::ExitRequest{2}; }, Ends::Exit, 2, "failed", 2, "parse-error", nullptr,
       nullptr},
      {"exit 0", []() -> VerbResult { throw qel::ExitRequest{0}; }, Ends::Exit, 0, "ok", 0, "ok", nullptr, nullptr},
      {"exit with a message", []() -> VerbResult { throw qel::ExitRequest{1}; }, Ends::Exit, 1, "failed", 1, "fail",
       "QEL099", nullptr},
      {"coded error", []() -> VerbResult { throw qel::utils::errors::QELError("refused", "QEL001"); }, Ends::Error, 0,
       "crashed", nullptr, "crash", "QEL001", "QEL001"},
      {"plain error", []() -> VerbResult { throw std::runtime_error("boom"); }, Ends::Error, 0, "crashed", nullptr,
       "crash", "QEL099", nullptr},
      {"interrupt", []() -> VerbResult { throw qel::Interrupted{SIGINT}; }, Ends::Interrupt, 0, "interrupted", nullptr,
       "interrupted", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new project for each row, so that the counts of one record and one event hold for that row
    // alone.
    Project p;
    std::optional<Ends> ended;
    // No row expects -1, so a code that was never assigned cannot pass for a result.
    int code = -1;
    try {
      code = ops::run_operation("seed", {"--project-dir", p.dir}, c.fn);
      ended = Ends::Return;
    } catch (const qel::ExitRequest& e) {
      ended = Ends::Exit;
      code = e.code;
    } catch (const qel::Interrupted&) {
      ended = Ends::Interrupt;
    } catch (const std::exception&) {
      ended = Ends::Error;
    }
    EXPECT_EQ(ended, c.ends);
    // For errors and interrupts the row's code is a mere filler 0 and the local one is still -1,
    // so they are not compared.
    if (c.ends == Ends::Return || c.ends == Ends::Exit) {
      EXPECT_EQ(code, c.code);
    }

    auto files = p.records();
    ASSERT_EQ(files.size(), 1u);
    Value rec = read_record(files[0]);
    EXPECT_EQ(rec["status"], c.status);
    EXPECT_EQ(rec["rc"], c.rc);
    EXPECT_TRUE(rec["duration_s"].is_number());
    EXPECT_EQ(rec["error_code"], c.record_code);
    EXPECT_TRUE(rec.contains("detail"));

    auto events = p.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "operation");
    EXPECT_EQ(events[0]["verb"], "seed");
    EXPECT_EQ(events[0]["exit_class"], c.exit_class);
    EXPECT_EQ(events[0]["error_code"], c.event_code);
    EXPECT_TRUE(events[0]["duration_ms"].is_number_integer());
    EXPECT_EQ(ops::current(), nullptr);
  }
}

// The first finish decides both the record and the event. The handler's later 0 still becomes the
// return value, but it neither turns the record into "ok" nor sends a second event.
TEST(RunOperation, DrainThatFinishesFirstWinsOverALaterReturn) {
  Project p;
  int code = ops::run_operation("run", {"--project-dir=" + p.dir}, [] {
    ops::finalize_interrupted();  // what the dispatcher's drain does on its own thread
    return VerbResult{0};
  });
  EXPECT_EQ(code, 0);
  Value rec = read_record(p.records().at(0));
  EXPECT_EQ(rec["status"], "interrupted");
  EXPECT_TRUE(rec["rc"].is_null());
  EXPECT_TRUE(rec["duration_s"].is_number());
  ASSERT_EQ(p.events().size(), 1u);
  EXPECT_EQ(p.events()[0]["exit_class"], "interrupted");
  EXPECT_EQ(p.events()[0]["project_dir"], qel::paths::abspath(p.dir));

  ops::finalize_interrupted();  // nothing current any more: no write, no event
  EXPECT_EQ(p.events().size(), 1u);
}

// What the interrupt drain reads to tell a run that had already ended from one it stops.
TEST(RunOperation, RunOutcomeIsTheStatusOfTheFinalRecord) {
  Project p;
  ops::run_operation("seed", {"--project-dir", p.dir}, [] {
    EXPECT_EQ(ops::run_outcome(), std::nullopt);  // still running
    return VerbResult{0};
  });
  // The outcome outlives its operation: it can still be read after run_operation has returned,
  // until the next run begins.
  EXPECT_EQ(ops::run_outcome(), "ok");
  ops::run_operation("seed", {"--project-dir", p.dir}, [] {
    EXPECT_EQ(ops::run_outcome(), std::nullopt);  // a new run is undecided again
    ops::finalize_interrupted();
    EXPECT_EQ(ops::run_outcome(), "interrupted");
    return VerbResult{0};
  });
  // The handler returned 0 after the interrupt was recorded, and the outcome did not change.
  EXPECT_EQ(ops::run_outcome(), "interrupted");
}

TEST(RunOperation, OutsideAProjectOnlyTheEventIsSent) {
  Project p;
  // Has no dbt_project.yml, so run_operation makes no operation: current() is null inside the
  // handler and no .qel folder appears.
  TempDir elsewhere;
  int code = ops::run_operation("seed", {"--project-dir", elsewhere.path()}, [] {
    EXPECT_EQ(ops::current(), nullptr);
    return VerbResult{false};
  });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(fs::exists(elsewhere / ".qel"));
  auto events = p.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["project_dir"], "");
  EXPECT_EQ(events[0]["exit_class"], "fail");
  EXPECT_TRUE(events[0]["duration_ms"].is_null());
  // Compare the "false" row of the outcome table: the same result inside a project is sent with
  // QEL099, here with no code and no duration.
  EXPECT_TRUE(events[0]["error_code"].is_null());

  // The exception passes through outside a project too, and leaves a second event behind it.
  EXPECT_THROW(ops::run_operation("seed", {"--project-dir", elsewhere.path()},
                                  []() -> VerbResult { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(p.events().back()["exit_class"], "crash");
}

TEST(RunOperation, TelemetryTurnedOffOrBrokenCostsNothing) {
  {
    Project p;
    // The switch concerns events only; the record in the project is written all the same.
    write_file(p.dir + "/qel_project.yml", "telemetry_enabled: false\n");
    EXPECT_EQ(ops::run_operation("seed", {"--project-dir", p.dir}, [] { return VerbResult{1}; }), 1);
    EXPECT_TRUE(p.events().empty()) << "neither the operation nor the funnel event";
    EXPECT_EQ(read_record(p.records().at(0))["status"], "failed");
  }
  {
    // A settings file that cannot be read may be the one that said no.
    Project p;
    // The unclosed bracket makes the whole file invalid YAML, so its telemetry line cannot be
    // relied on. The expected answer is to send nothing, not to fall back to sending.
    write_file(p.dir + "/qel_project.yml", "telemetry_enabled: false\nsuite_port: [1\n");
    EXPECT_EQ(ops::run_operation("seed", {"--project-dir", p.dir}, [] { return VerbResult{1}; }), 1);
    EXPECT_TRUE(p.events().empty()) << "neither the operation nor the funnel event";
  }
  {
    Project p;
    // Appending to a directory fails, and that failure must change neither the verb's code nor its
    // record.
    fs::create_directories(p.home + "/.qel/events.jsonl");  // a folder where the file belongs
    EXPECT_EQ(ops::run_operation("seed", {"--project-dir", p.dir}, [] { return VerbResult{0}; }), 0);
    EXPECT_EQ(read_record(p.records().at(0))["status"], "ok");
  }
}

TEST(RunOperation, ProjectDirFromArgsAndExitCodes) {
  using ops::detail::project_dir_from_args;
  // The first flag wins, whichever of the two spellings it uses: "--project-dir=/p" followed by
  // "--project-dir q" gives "/p". The joined form is split at its first "=", so "a=b" survives
  // whole. A missing or empty value falls back to ".", while a separate value is taken as it
  // stands, even "-x".
  const std::vector<std::pair<std::vector<std::string>, std::string>> dirs = {
      {{}, "."},
      {{"--project-dir"}, "."},
      {{"--project-dir", "-x"}, "-x"},
      {{"--project-dir="}, "."},
      {{"--project-dir=a=b"}, "a=b"},
      {{"--project-dir", "first", "--project-dir=second"}, "first"},
      {{"--select", "x", "--project-dir=/p", "--project-dir", "q"}, "/p"},
  };
  for (const auto& [args, want] : dirs) EXPECT_EQ(project_dir_from_args(args), want);

  EXPECT_EQ(ops::exit_code_of(VerbResult{true}), 0);
  EXPECT_EQ(ops::exit_code_of(VerbResult{false}), 1);
  EXPECT_EQ(ops::exit_code_of(VerbResult{0}), 0);
  EXPECT_EQ(ops::exit_code_of(VerbResult{1}), 1);
  EXPECT_EQ(ops::exit_code_of(VerbResult{}), 0);
  // A text result means success whatever it says; "3" is not read as a number.
  EXPECT_EQ(ops::exit_code_of(VerbResult{std::string("3")}), 0);
  EXPECT_EQ(ops::detail::exit_class(0), "ok");
  EXPECT_EQ(ops::detail::exit_class(2), "parse-error");
  EXPECT_EQ(ops::detail::exit_class(1), "fail");
  EXPECT_EQ(ops::detail::exit_class(-1), "fail");
}

// ---------------------------------------------------------------------------------------------
// Error codes and signal deaths

TEST(ErrorCodes, Vocabulary) {
  // The tables below need two registered codes and one that is well formed but unregistered. If
  // the registry ever gains QEL555, the test stops here instead of failing confusingly further
  // down.
  ASSERT_TRUE(qel::utils::errors::ERROR_REGISTRY.count("QEL099"));
  ASSERT_TRUE(qel::utils::errors::ERROR_REGISTRY.count("QEL001"));
  ASSERT_FALSE(qel::utils::errors::ERROR_REGISTRY.count("QEL555"));

  // Surrounding blanks are trimmed, but case matters. A registry code has to be registered; a SIG_
  // token needs no registration, only upper-case letters after the underscore. The last two rows
  // mark the length limit: 16 letters pass and 17 do not.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> valid = {
      {"QEL001", "QEL001"},
      {"  QEL001\t", "QEL001"},
      {"qel001", std::nullopt},
      {"QEL555", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"SIG_SEGV", "SIG_SEGV"},
      {"SIG_", std::nullopt},
      {"SIG_segv", std::nullopt},
      {"SIGSEGV", std::nullopt},
      {"SIG_ABCDEFGHIJKLMNOP", "SIG_ABCDEFGHIJKLMNOP"},
      {"SIG_ABCDEFGHIJKLMNOPQ", std::nullopt},
  };
  for (const auto& [in, want] : valid) EXPECT_EQ(ops::valid_error_code(in), want) << in.value_or("<none>");

  // The code must stand alone as a word, so "xQEL001", "QEL0012" and "QEL001_x" give nothing. The
  // first match decides: in "QEL555 then QEL001" the unregistered QEL555 yields the general
  // QEL099, and the valid code after it is not looked for.
  const std::vector<std::pair<std::string, std::optional<std::string>>> messages = {
      {"load failed: QEL001 profiles", "QEL001"},
      {"see QEL555 for details", "QEL099"},
      {"QEL555 then QEL001", "QEL099"},
      {"xQEL001", std::nullopt},
      {"QEL0012", std::nullopt},
      {"QEL01", std::nullopt},
      {"QEL001_x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [msg, want] : messages) EXPECT_EQ(ops::error_code_from_message(msg), want) << msg;

  // A negative code is the signal number with its sign turned, so -11 is signal 11, SIG_SEGV. A
  // number without a name is kept as digits, as in SIG_200. Zero and positive codes are ordinary
  // exits and give no token.
  const std::vector<std::pair<long long, std::optional<std::string>>> tokens = {
      {-11, "SIG_SEGV"}, {-9, "SIG_KILL"},  {-15, "SIG_TERM"}, {-2, "SIG_INT"},   {-6, "SIG_ABRT"},
      {0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}, {-200, "SIG_200"},
  };
  for (const auto& [rc, want] : tokens) EXPECT_EQ(ops::signal_token(rc), want) << rc;
}

TEST(ErrorCodes, FirstValidCodeWinsAndEventCodes) {
  TempDir tmp;
  // Never started, so it does not become the current operation; the free functions further down
  // therefore find none.
  Operation op("seed", tmp.path());
  EXPECT_EQ(ops::detail::operation_error_code(&op, "interrupted"), std::nullopt);
  EXPECT_EQ(ops::detail::operation_error_code(&op, "fail"), "QEL099");
  EXPECT_EQ(ops::detail::operation_error_code(nullptr, "crash"), "QEL099");
  EXPECT_EQ(ops::detail::operation_error_code(nullptr, "ok"), std::nullopt);
  // An invalid or absent code leaves the slot empty, so it does not keep out a valid one that
  // follows.
  op.note_error_code("not a code");
  op.note_error_code(std::nullopt);
  EXPECT_EQ(op.error_code(), std::nullopt);
  op.note_error_code("SIG_SEGV");
  op.note_error_code("QEL001");
  EXPECT_EQ(op.error_code(), "SIG_SEGV");
  // A noted code is reported even when the run ended well; the class matters only for the QEL099
  // fallback.
  EXPECT_EQ(ops::detail::operation_error_code(&op, "ok"), "SIG_SEGV");

  // With no current operation the doors do nothing.
  ASSERT_EQ(ops::current(), nullptr);
  ops::note_error_code("QEL001");
  // With a current operation, -9 would give SIG_KILL; without one there is no token at all.
  EXPECT_EQ(ops::note_child_signal("sling", -9), std::nullopt);
}

TEST(ErrorCodes, ChildSignalDeathsOfARealChildAreListedUpToTwenty) {
  Project p;
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  auto op = std::make_shared<Operation>("run", p.dir);
  op->start();

  qel::process::Options crash;
  // The shell replaces $$ with its own process id, so it kills itself and the parent sees a true
  // signal death, reported as a negative code.
  crash.argv = {"/bin/sh", "-c", "kill -SEGV $$"};
  auto result = qel::process::run(crash);
  ASSERT_EQ(result.code, -SIGSEGV);
  EXPECT_EQ(ops::note_child_signal(std::string(100, 'c'), result.code), "SIG_SEGV");
  EXPECT_EQ(ops::note_child_signal("dbt", 1), std::nullopt);  // a plain failure is no death
  // Together with the crash above this makes 25 deaths for a list of 20. The calls past the limit
  // still return their token; only the list stops growing. The first entries are kept and the late
  // ones dropped, so the crash remains at index 0.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(ops::note_child_signal("sling", -9), "SIG_KILL");

  op->finish("failed", 1);
  Value rec = read_record(op->path);
  // The first death also set the operation's error code, and the SIG_KILLs after it did not
  // replace it.
  EXPECT_EQ(rec["error_code"], "SIG_SEGV");
  ASSERT_EQ(rec["child_signals"].size(), 20u);
  const Value& first = rec["child_signals"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"source", "rc", "signal", "at"}));
  // The source was 100 characters long and is cut to 40.
  EXPECT_EQ(first["source"], std::string(40, 'c'));
  EXPECT_EQ(first["rc"], -SIGSEGV);
  EXPECT_EQ(first["signal"], "SIG_SEGV");
  EXPECT_EQ(rec["child_signals"][19]["signal"], "SIG_KILL");
}

// ---------------------------------------------------------------------------------------------
// Phases

TEST(Phases, OverlappingRunsInFlightTimeAndOrder) {
  // The operation is never started, so no heartbeat takes part and the phases are read straight
  // from memory through the peer.
  TempDir tmp;
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  Operation op("run", tmp.path());
  EXPECT_EQ(OperationPeer::phase_view(op), Value::array());

  // The returned token has to go back to phase_exit, because runs of one phase may overlap and the
  // name alone would not tell which of them ends.
  double parse = op.phase_enter("parse");
  clock->advance(std::chrono::milliseconds(250));
  op.phase_exit("parse", parse);
  // Two overlapping runs of 2 s each, the second one second after the first.
  double a = op.phase_enter("compute");
  // Counted from the first "compute": run a lasts from 0 to 2 s, run b begins at 1 s, and the view
  // below is taken at 2.5 s.
  clock->advance(std::chrono::seconds(1));
  double b = op.phase_enter("compute");
  clock->advance(std::chrono::seconds(1));
  op.phase_exit("compute", a);
  clock->advance(std::chrono::milliseconds(500));
  Value view = OperationPeer::phase_view(op);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(keys_of(view[1]),
            (std::vector<std::string>{"seconds", "count", "open", "first_at", "last_at", "name", "in_flight_s"}));
  EXPECT_EQ(view[1]["name"], "compute");
  // The finished run a gives 2.0 s and the open run b 2.5 - 1 = 1.5 s so far, 3.5 s in all. count
  // covers finished runs only, hence 1, and b appears under open.
  EXPECT_DOUBLE_EQ(view[1]["seconds"].get<double>(), 3.5);
  EXPECT_DOUBLE_EQ(view[1]["in_flight_s"].get<double>(), 1.5);
  EXPECT_EQ(view[1]["open"], 1);
  EXPECT_EQ(view[1]["count"], 1);

  clock->advance(std::chrono::milliseconds(500));
  op.phase_exit("compute", b);
  parse = op.phase_enter("parse");  // a name entered again keeps its first place
  view = OperationPeer::phase_view(op);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]["name"], "parse");
  EXPECT_EQ(view[0]["count"], 1);
  EXPECT_EQ(view[0]["open"], 1);
  // Run b ended at 3 s, so the sum is 2 + 2 = 4.0 s although only 3 s passed on the clock:
  // overlapping runs are added, not merged.
  EXPECT_DOUBLE_EQ(view[1]["seconds"].get<double>(), 4.0);
  EXPECT_EQ(view[1]["count"], 2);
  EXPECT_EQ(view[1]["open"], 0);
  EXPECT_FALSE(view[1].contains("in_flight_s"));

  // A phase whose only run is open; exits that match nothing change nothing harmful.
  double only = op.phase_enter("load");
  clock->advance(std::chrono::milliseconds(100));
  view = OperationPeer::phase_view(op);
  // Until a run has ended, count is 0 and last_at null, and the whole of seconds is time in
  // flight.
  EXPECT_EQ(view[2]["count"], 0);
  EXPECT_TRUE(view[2]["last_at"].is_null());
  EXPECT_EQ(view[2]["seconds"], view[2]["in_flight_s"]);
  op.phase_exit("never-entered", 0.0);
  op.phase_exit("load", only);
  op.phase_exit("load", only);  // the same token twice
  view = OperationPeer::phase_view(op);
  // Leaving a phase that was never entered adds no entry: still parse, compute and load.
  EXPECT_EQ(view.size(), 3u);
  // The repeated exit is counted once more, so count is 2 after a single entry, but open stops at
  // 0 and does not go negative.
  EXPECT_EQ(view[2]["count"], 2);
  EXPECT_EQ(view[2]["open"], 0);
}

TEST(Phases, GuardAndWrapperTimeTheCurrentOperation) {
  // No operation: the block runs, nothing is recorded.
  EXPECT_EQ(ops::phased("compute")([](int x) { return x * 2; })(21), 42);

  Project p;
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  auto op = std::make_shared<Operation>("seed", p.dir);
  op->start();
  // The guard is closed by its destructor as the exception unwinds, so a phase that fails still
  // has its time: 2.0 s, one finished run and none open in the record below.
  EXPECT_THROW(
      {
        ops::phase guard("parse");
        clock->advance(std::chrono::seconds(2));
        throw std::runtime_error("unhealthy");
      },
      std::runtime_error);
  // The wrapper hands on the callable's result while it times the call.
  EXPECT_EQ(ops::phased("compute")([] { return std::string("done"); })(), "done");
  op->finish("ok", 0);

  Value phases = read_record(op->path)["phases"];
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0]["name"], "parse");
  EXPECT_EQ(phases[0]["count"], 1);
  EXPECT_EQ(phases[0]["open"], 0);
  EXPECT_DOUBLE_EQ(phases[0]["seconds"].get<double>(), 2.0);
  EXPECT_EQ(phases[1]["name"], "compute");
}

// ---------------------------------------------------------------------------------------------
// A real qel process: a journaled verb interrupted by a signal

namespace {

// The child runs inside the project folder with the test's home, so its record and events land
// where p.records() and p.events() look for them.
qel::process::Options child_options(const Project& p, std::vector<std::string> args) {
  qel::process::Options o;
  o.argv = {qel::testing::binary_dir() + "/bin/utils_operations_child"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"HOME", p.home}};
  o.cwd = p.dir;
  return o;
}

}  // namespace

TEST(QelProcess, InterruptDuringAJournaledVerbFinishesTheRecord) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Project p;
    // Atomic because the output callback may run on another thread than the polling below. It is
    // declared before the child, so it outlives it.
    std::atomic<bool> napping{false};
    auto opts = child_options(p, {"nap"});
    // Once true it stays true, whatever further lines the child prints.
    opts.on_out_line = [&](std::string_view line) { napping = napping || line == "napping"; };
    auto child = qel::process::Child::start(opts);
    // The signal must not be sent before the verb is running, or there might be no record to
    // finish yet.
    ASSERT_TRUE(eventually([&] { return napping.load(); }));
    ASSERT_TRUE(child->signal(sig));
    auto result = child->wait();
    // The expected code is 130 for SIGINT and 143 for SIGTERM. A child killed outright would give
    // a negative code, so this shows that it took the signal and exited by itself.
    EXPECT_EQ(result.code, 128 + sig) << result.err;

    ASSERT_EQ(p.records().size(), 1u);
    Value rec = read_record(p.records()[0]);
    EXPECT_EQ(rec["status"], "interrupted");
    EXPECT_TRUE(rec["rc"].is_null());
    EXPECT_TRUE(rec["duration_s"].is_number());
    EXPECT_EQ(rec["verb"], "nap");
    // The record carries the child's own process id, not that of the test.
    EXPECT_EQ(rec["pid"], child->pid());
    auto events = p.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["exit_class"], "interrupted");
  }
}

TEST(QelProcess, ShortRunRecordsItsArgumentsUpToSixty) {
  Project p;
  std::vector<std::string> args = {"quick"};
  for (int i = 0; i < 70; ++i) args.push_back("arg" + std::to_string(i));
  auto result = qel::process::run(child_options(p, args));
  EXPECT_EQ(result.code, 0) << result.err;
  Value rec = read_record(p.records().at(0));
  EXPECT_EQ(rec["status"], "ok");
  // The child gets 72 arguments: its program path, "quick" and arg0 to arg69. The record keeps the
  // first 60, so the path is at index 0, "quick" at 1 and arg0 at 2, which puts arg57 at the last
  // index, 59.
  ASSERT_EQ(rec["argv"].size(), 60u);
  EXPECT_TRUE(qel::text::ends_with(rec["argv"][0].get<std::string>(), "utils_operations_child"));
  EXPECT_EQ(rec["argv"][1], "quick");
  EXPECT_EQ(rec["argv"][59], "arg57");
  ASSERT_EQ(p.events().size(), 1u);
  EXPECT_EQ(p.events()[0]["exit_class"], "ok");
}
