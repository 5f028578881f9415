/*
 * Tests the registry of running servers and the commands that stop them, using real child
 * processes, a JSON registry in a temporary home and a replaced ps. The fixture points the
 * in-process functions at that registry, while the qel binary reaches the same file through HOME.
 * The tests write entries that carry the pids of children, make the call and then compare the
 * registry, the printed report and how the children ended. Where a call has to wait, it runs on a
 * second thread under a manual clock that the test thread advances, so seconds of waiting pass
 * without real delay.
 */
#include "qel/cli/hostroll.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "support/testing.hpp"

namespace hr = qel::cli::hostroll;
namespace process = qel::process;
namespace paths = qel::paths;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using namespace std::chrono_literals;

namespace {

std::string self_pid() { return std::to_string(::getpid()); }

// A temporary HOME and registry, stand-in servers installed as <tmp>/bin/qel, and a `ps` in front
// of PATH that shows only this test's own processes (so nothing else on the machine is touched).
class Hostroll : public ::testing::Test {
 protected:
  TempDir tmp;
  EnvGuard env;
  std::string home, bin, fakebin, registry, real_path;

  void SetUp() override {
    home = tmp / "home";
    bin = tmp / "bin";
    fakebin = tmp / "fakebin";
    paths::make_dirs(home);
    paths::make_dirs(bin);
    paths::make_dirs(fakebin);
    ASSERT_EQ(::symlink((qel::testing::binary_dir() + "/bin/hostroll_child").c_str(), (bin + "/qel").c_str()), 0);
    // The script calls ps by its full path, since a bare name would find the script itself again
    // through PATH. grep -F takes the folder as plain text rather than as a pattern, and the final
    // exit 0 hides the status 1 that grep gives when no line matches. A child such as `sleep 30`
    // has no such folder in its command line and so does not show.
    install_ps("#!/bin/sh\n/usr/bin/ps \"$@\" | grep -F -- '" + tmp.path() + "'\nexit 0\n");
    // Read before PATH is set below, so that it stays free of fakebin. The fallback is needed
    // because a std::string must not be built from the null that getenv gives for an unset
    // variable.
    real_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env.set("PATH", fakebin + ":" + real_path);
    env.set("HOME", home);
    registry = home + "/.qel/serving.json";
    hr::detail::set_registry(registry);
  }
  void TearDown() override { hr::detail::set_registry(""); }

  // May be called again to replace the script during a test, as ProcessTableMatching does. Without
  // the execute bit the PATH lookup would not run it.
  void install_ps(const std::string& script) {
    qel::testing::write_file(fakebin + "/ps", script);
    ::chmod((fakebin + "/ps").c_str(), 0755);
  }

  // The args follow the program path, so start({"suite", "--port", "1"}) shows up as <tmp>/bin/qel
  // suite --port 1. Returns only after the child has said ready; silence for 10 s is a non-fatal
  // failure, and the child is still returned.
  std::unique_ptr<process::Child> start(const std::vector<std::string>& args, bool ignore_term = false) {
    process::Options o;
    o.argv = {bin + "/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.err = process::Output::Null;
    if (ignore_term) o.env["HOSTROLL_CHILD_IGNORE_TERM"] = "1";
    // The callback can be called after this method has returned, so it shares ownership of the
    // promise and the flag instead of referring to locals.
    auto ready = std::make_shared<std::promise<void>>();
    auto said = std::make_shared<std::atomic<bool>>(false);
    // A promise throws when it is set twice; the exchange lets only the first ready line through.
    o.on_out_line = [ready, said](std::string_view line) {
      if (line == "ready" && !said->exchange(true)) ready->set_value();
    };
    auto child = process::Child::start(o);
    // The program has set its signals up once it says so.
    EXPECT_EQ(ready->get_future().wait_for(10s), std::future_status::ready);
    return child;
  }

  // Runs argv as given and does not wait for a ready line, which programs such as sleep do not
  // print.
  std::unique_ptr<process::Child> start_plain(const std::vector<std::string>& argv) {
    process::Options o;
    o.argv = argv;
    o.out = process::Output::Null;
    o.err = process::Output::Null;
    return process::Child::start(o);
  }

  // Waits for the child before giving its pid away, so the pid names a process that has already
  // ended.
  static pid_t dead_pid() {
    process::Options o;
    o.argv = {"true"};
    auto child = process::Child::start(o);
    child->wait();
    return child->pid();
  }

  void write_registry(const std::string& text) { qel::testing::write_file(registry, text); }
  std::string registry_text() { return qel::testing::read_file(registry); }

  // Without a dir the entry has no project_dir member and can be matched to a project by name
  // only. No proc_start is set either; tests that depend on the start time add it themselves.
  static Value entry(long long pid, int port, const std::string& project, const std::string& app = "suite",
                     const std::string& dir = "") {
    Value e = Value::object();
    e["pid"] = pid;
    e["port"] = port;
    e["project"] = project;
    e["app"] = app;
    e["started"] = 1700000000;
    if (!dir.empty()) e["project_dir"] = dir;
    return e;
  }

  // Runs the qel binary with the test's HOME and PATH.
  process::Result qel(const std::vector<std::string>& args, const std::string& cwd, const std::string& path = "") {
    process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env["HOME"] = home;
    // A path given by the caller replaces the whole PATH, fakebin included, which is how a test
    // runs the program with no ps to be found.
    o.env["PATH"] = path.empty() ? fakebin + ":" + real_path : path;
    o.timeout = 60s;
    return process::run(o);
  }
};

// Advances a manual clock in `step`s until `done` is ready; answers how many steps it took.
template <class F>
int drive(qel::threads::ManualClock& clock, std::future<F>& done, double step) {
  int steps = 0;
  while (done.wait_for(0ms) != std::future_status::ready) {
    // Time moves only while a sleeper is seen, so that no step is spent before the call has begun
    // to sleep. The 20 ms are real time and let the loop look at done again when the call ends
    // without another sleep.
    if (clock.wait_for_sleepers(1, 20ms)) {
      clock.advance(qel::threads::Duration(step));
      ++steps;
    }
    // Keeps a call that goes on sleeping from holding the loop for ever; done may then still not
    // be ready when the count is returned.
    if (steps > 10000) break;
  }
  return steps;
}

}  // namespace

TEST_F(Hostroll, RegistryBytesAreExactAndRegisterPrunes) {
  auto live = start({"docs", "serve"});
  const std::string L = std::to_string(live->pid());
  // Of these entries only the first outlives the registration below. The dead pid, the missing,
  // null, zero and text pids, and the earlier entry of this very process are all dropped.
  write_registry("[\n  {\"pid\": " + L +
                 ", \"port\": 1, \"project\": \"other\", \"extra\": {\"z\": 1, \"a\": [1, 2]}, "
                 "\"app\": \"catalog\"},\n"
                 "  {\"pid\": " +
                 std::to_string(dead_pid()) +
                 ", \"port\": 2, \"project\": \"d\"},\n"
                 "  {\"port\": 3, \"project\": \"no-pid\"},\n"
                 "  {\"pid\": null, \"port\": 4}, {\"pid\": 0, \"port\": 5}, {\"pid\": \"12\"},\n"
                 "  {\"pid\": " +
                 self_pid() + ", \"port\": 6, \"project\": \"mine-before\"}\n]");
  const std::string cwd = paths::abspath(".");
  // The folder is stored as an absolute, tidied path, so rel/../proj/ becomes <cwd>/proj although
  // neither folder exists here.
  hr::register_(46100, "caf\xc3\xa9", "suite", "rel/../proj/", "0.1.0");
  EXPECT_FALSE(paths::lexists(registry + ".lock"));
  const Value doc = qel::parse_json(registry_text());
  ASSERT_EQ(doc.size(), 2u);
  // The start second cannot be known beforehand, so it is read back, checked to lie within 5 s of
  // now, and then put into the expected text.
  const std::string started = std::to_string(doc[1]["started"].get<long long>());
  EXPECT_NEAR(doc[1]["started"].get<double>(), static_cast<double>(std::time(nullptr)), 5);
  // The entry of the other process keeps its unknown member extra, with z still before a, and only
  // the layout changes to two-space indents. The accented letter is written as a JSON escape, and
  // no newline follows the closing bracket.
  EXPECT_EQ(registry_text(), "[\n  {\n    \"pid\": " + L +
                                 ",\n    \"port\": 1,\n    \"project\": \"other\",\n    \"extra\": {\n"
                                 "      \"z\": 1,\n      \"a\": [\n        1,\n        2\n      ]\n    },\n"
                                 "    \"app\": \"catalog\"\n  },\n  {\n    \"pid\": " +
                                 self_pid() +
                                 ",\n    \"port\": 46100,\n    \"project\": \"caf\\u00e9\",\n    \"app\": \"suite\",\n"
                                 "    \"started\": " +
                                 started + ",\n    \"project_dir\": \"" + cwd +
                                 "/proj\",\n    \"version\": \"0.1.0\",\n    \"proc_start\": " +
                                 std::to_string(*process::start_time(::getpid())) + "\n  }\n]");

  // Registering again keeps one entry of this process, the newer, at the end; no dir or version
  // members when none are given.
  hr::register_(46101, "p");
  const Value again = hr::detail::load();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["port"], 46101);
  // The app that register_ records when the call names none.
  EXPECT_EQ(again[1]["app"], "catalog");
  EXPECT_FALSE(again[1].contains("project_dir"));
  EXPECT_FALSE(again[1].contains("version"));

  // Without an argument the entry of this process goes. With a pid that entry goes, even though
  // its process is still running.
  hr::unregister();
  EXPECT_EQ(hr::detail::load().size(), 1u);
  hr::unregister(live->pid());
  EXPECT_EQ(registry_text(), "[]");

  // Text that does not parse loads as an empty registry, and the next registration replaces it
  // with a valid one.
  write_registry("{ not json");
  EXPECT_EQ(hr::detail::load(), Value::array());
  hr::register_(7, "p");
  EXPECT_EQ(hr::detail::load().size(), 1u);
}

TEST_F(Hostroll, StaleLockIsBrokenAndALiveLockIsWaitedOut) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const std::string lock = registry + ".lock";
  paths::make_dirs(paths::dirname(registry));

  // A lock left by a registrant that died long ago costs nothing.
  qel::testing::write_file(lock, "");
  // Both file times are set 60 s back by the system clock, since the age of a file does not follow
  // the manual clock.
  struct timeval old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
  ::utimes(lock.c_str(), old);
  // Nobody advances the clock here, so a call that slept on it would not finish. Being ready
  // within 5 real seconds shows that the old lock was broken without a sleep.
  auto quick = std::async(std::launch::async, [] { hr::register_(1, "p"); });
  ASSERT_EQ(quick.wait_for(5s), std::future_status::ready);
  quick.get();
  EXPECT_FALSE(paths::lexists(lock));

  // A fresh lock is waited for 100 tries, 0.05 s apart on the clock, then passed by.
  qel::testing::write_file(lock, "");
  auto waited = std::async(std::launch::async, [] { hr::register_(2, "p"); });
  // Each step is as long as one sleep, so the number of steps is the number of tries: 100 times
  // 0.05 s, or 5 s on the clock.
  EXPECT_EQ(drive(*clock, waited, 0.05), 100);
  waited.get();
  EXPECT_TRUE(paths::lexists(lock));  // not ours to remove
  // The entry is written even though the lock was never obtained.
  EXPECT_EQ(hr::detail::load().back()["port"], 2);

  // A lock released during the wait is taken, and removed afterwards.
  auto taken = std::async(std::launch::async, [] { hr::register_(3, "p"); });
  // A sleeper means that the call has met the lock left from above and is waiting, so the unlink
  // falls inside the wait and not before it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  ::unlink(lock.c_str());
  drive(*clock, taken, 0.05);
  taken.get();
  EXPECT_FALSE(paths::lexists(lock));
  EXPECT_EQ(hr::detail::load().back()["port"], 3);
}

TEST_F(Hostroll, QueriesAndTheProjectRule) {
  auto live = start({"suite"});
  // Several entries share this one live pid, because the queries ask whether a pid is alive and
  // not whether it is unique.
  const long long L = live->pid();
  Value doc = Value::array();
  Value no_app = entry(L, 10, "shop");
  no_app.erase("app");
  doc.push_back(no_app);                                             // catalog by the kind rule
  doc.push_back(entry(dead_pid(), 11, "shop", "suite", "/w/shop"));  // dead
  doc.push_back(entry(L, 12, "shop", "suite", "/w/shop"));
  doc.push_back(entry(L, 13, "shop", "suite", "/w/shop"));  // second of the same project
  doc.push_back(entry(L, 14, "shop", "suite"));             // old entry: name only
  doc.push_back(entry(0, 15, "shop", "suite", "/w/shop"));  // pid 0 never counts
  write_registry(qel::json_pretty(doc));

  // Four of the six entries remain, ports 10, 12, 13 and 14; 11 has a dead pid and 15 has pid 0.
  auto running = hr::running_apps();
  ASSERT_EQ(running.size(), 4u);
  EXPECT_EQ(running[0]["app"], "catalog");
  EXPECT_EQ(running[0].items().begin().key(), "pid");
  EXPECT_EQ(std::prev(running[0].end()).key(), "app");  // added last when it was missing
  EXPECT_EQ(hr::detail::load().size(), 6u);             // nothing written

  // The first match in file order is returned. Port 10 counts as a catalog and 11 is dead, so 12
  // is the answer although 13 and 14 belong to the project too. The trailing slash makes no
  // difference.
  auto suite = hr::suite_entry_for("/w/shop/");
  ASSERT_TRUE(suite);
  EXPECT_EQ((*suite)["port"], 12);
  EXPECT_FALSE(hr::suite_entry_for("/w/shop2"));

  struct Case {
    Value entry;
    std::string dir;
    bool matches;
  };
  const std::string cwd = paths::abspath(".");
  // An entry with a project_dir is compared by tidied absolute path alone: /w/./a/../shop equals
  // /w/shop, and in the last row an equal name does not help when the folders differ. Without a
  // project_dir the last part of the path is compared with the project name, so shop matches
  // /any/where/shop but not shop2.
  const std::vector<Case> cases = {
      {entry(1, 1, "x", "suite", "/w/shop"), "/w/shop", true},
      {entry(1, 1, "x", "suite", "/w/shop"), "/w/shop/", true},
      {entry(1, 1, "x", "suite", "/w/shop"), "/w/./a/../shop", true},
      {entry(1, 1, "x", "suite", "/w/shop"), "/w/shop2", false},
      {entry(1, 1, "x", "suite", cwd + "/shop"), "shop", true},
      {entry(1, 1, "shop", "suite"), "/any/where/shop", true},
      {entry(1, 1, "shop", "suite"), "/any/where/shop2", false},
      {entry(1, 1, "shop", "suite", "/else/shop"), "/w/shop", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hr::detail::entry_matches_project(c.entry, c.dir), c.matches) << c.entry.dump() << c.dir;

  // The same folder reached through a link is another path.
  paths::make_dirs(tmp / "real");
  ::symlink((tmp / "real").c_str(), (tmp / "link").c_str());
  EXPECT_FALSE(hr::detail::entry_matches_project(entry(1, 1, "x", "suite", tmp / "real"), tmp / "link"));

  // An empty or null app is treated like a missing one.
  EXPECT_EQ(hr::entry_app(Value::parse(R"({"app": ""})")), "catalog");
  EXPECT_EQ(hr::entry_app(Value::parse(R"({"app": null})")), "catalog");
  EXPECT_EQ(hr::entry_app(Value::parse(R"({"app": "suite"})")), "suite");
}

TEST_F(Hostroll, StopSuite) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  // The call sleeps on the manual clock, so it needs a thread of its own while this one advances
  // the time. The inner lambda copies e, since the argument may be a temporary that is gone before
  // the thread ends.
  auto stop = [&](const Value& e, double wait) {
    return std::async(std::launch::async, [e, wait] { return hr::stop_suite(e, wait); });
  };

  // A server that exits on SIGTERM: gone, no SIGKILL needed, entry removed.
  auto polite = start({"suite", "--port", "1"});
  write_registry(qel::json_pretty(Value::array({entry(polite->pid(), 1, "p")})));
  auto f1 = stop(entry(polite->pid(), 1, "p"), 5.0);
  drive(*clock, f1, 0.1);
  EXPECT_TRUE(f1.get());
  auto r1 = polite->wait_for(5s);
  ASSERT_TRUE(r1);
  // The code of a child ended by a signal is the negated signal number. Here -15 shows that
  // SIGTERM was enough, where SIGKILL would have given -9.
  EXPECT_EQ(r1->code, -SIGTERM);
  EXPECT_EQ(hr::detail::load(), Value::array());

  // One that ignores SIGTERM is killed once the wait has passed on the clock.
  auto stubborn = start({"suite", "--port", "2"}, true);
  write_registry(qel::json_pretty(Value::array({entry(stubborn->pid(), 2, "p")})));
  const double before = clock->now();
  auto f2 = stop(entry(stubborn->pid(), 2, "p"), 1.0);
  drive(*clock, f2, 0.1);
  EXPECT_TRUE(f2.get());
  // Measured on the manual clock, SIGKILL must not come before the requested wait of 1.0 has been
  // used up, however little real time that took.
  EXPECT_GE(clock->now() - before, 1.0);
  auto r2 = stubborn->wait_for(5s);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->code, -SIGKILL);

  // Wait 0: SIGKILL right after SIGTERM, without sleeping.
  auto stubborn0 = start({"suite"}, true);
  // Called on this thread on purpose: with nobody left to advance the clock, a sleep inside the
  // call would hang the test.
  EXPECT_TRUE(hr::stop_suite(entry(stubborn0->pid(), 3, "p"), 0.0));
  auto r3 = stubborn0->wait_for(5s);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->code, -SIGKILL);

  // A dead server's entry goes without a signal.
  const pid_t gone = dead_pid();
  // The second entry is there to show that only the entry of the given pid is removed and that the
  // others are not pruned along with it.
  write_registry(qel::json_pretty(Value::array({entry(gone, 4, "p"), entry(77777777, 5, "q")})));
  EXPECT_TRUE(hr::stop_suite(entry(gone, 4, "p")));
  EXPECT_EQ(hr::detail::load().size(), 1u);

  // No usable pid: nothing signalled, registry untouched.
  const std::string before_text = registry_text();
  // Missing, null, zero, negative, text and fractional pids are each refused. Zero and -1 matter
  // most, because kill() takes 0 as the caller's own process group and -1 as every process the
  // caller may signal.
  for (const char* bad :
       {R"({"port": 1})", R"({"pid": null})", R"({"pid": 0})", R"({"pid": -1})", R"({"pid": "1"})", R"({"pid": 1.5})"})
    EXPECT_FALSE(hr::stop_suite(Value::parse(bad))) << bad;
  EXPECT_EQ(registry_text(), before_text);

  // A pid that now runs another program (reused) is left alone and its entry removed.
  auto other = start_plain({"sleep", "30"});
  write_registry(qel::json_pretty(Value::array({entry(other->pid(), 6, "p")})));
  // True means that the server of the entry is gone, not that a signal was sent.
  EXPECT_TRUE(hr::stop_suite(entry(other->pid(), 6, "p")));
  EXPECT_FALSE(other->finished());
  EXPECT_TRUE(hr::detail::alive(other->pid()));
  EXPECT_EQ(hr::detail::load(), Value::array());
}

TEST_F(Hostroll, StopSuiteTakesAnEndedUnreapedServerForGone) {
  auto clock = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  // A server that SIGTERM ends, whose parent (this test) does not reap it at once: where no init
  // reaps detached children, an ended server stays a zombie that signal 0 still reaches.
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  // The child only waits for the signal. Should pause() return, _exit keeps it from running the
  // rest of the test as a second copy.
  if (server == 0) {
    ::pause();
    ::_exit(0);
  }
  Value e = entry(server, 1, "p");
  // The child is a fork of the test program, so its command line does not read like a suite. The
  // recorded start time is what ties the entry to it.
  e["proc_start"] = *process::start_time(server);
  write_registry(qel::json_pretty(Value::array({e})));
  auto stopped = std::async(std::launch::async, [e] { return hr::stop_suite(e, 5.0); });
  // Once the server has ended, one more poll finds it gone, long before the wait is out.
  while (stopped.wait_for(0ms) != std::future_status::ready && !clock->wait_for_sleepers(1, 20ms)) {
  }
  siginfo_t ended{};
  // Blocks until the server has ended, so the clock is not moved too early. WNOWAIT leaves the
  // child unreaped, which keeps it a zombie while stop_suite polls it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(server), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ended.si_code, CLD_KILLED);
  EXPECT_EQ(ended.si_status, SIGTERM);
  // One second is well inside the 5.0 given to the call, so finishing after it means that a poll
  // took the zombie for gone and not that the wait ran out.
  if (stopped.wait_for(0ms) != std::future_status::ready) clock->advance(qel::threads::Duration(1.0));
  const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
  // If no poll ended the call, going past its limit lets it finish, so that the get() below does
  // not block.
  if (!in_time) clock->advance(qel::threads::Duration(10.0));
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(hr::detail::load(), Value::array());
  // The zombie is reaped only now, after stop_suite has given its answer.
  ASSERT_EQ(::waitpid(server, nullptr, 0), server);
}

TEST_F(Hostroll, ProcessTableMatching) {
  const std::string uid = std::to_string(::getuid());
  // Rows with this uid must be left out even where their command would match.
  const std::string other_uid = std::to_string(::getuid() + 1);
  // The script answers two different queries. When its arguments mention stat, the rows are pid,
  // uid, state and command, as qel_processes reads them; otherwise they are pid, uid and command,
  // for processes_matching.
  install_ps(
      "#!/bin/sh\n"
      "case \"$*\" in\n"
      "  *stat*) cat <<'EOF'\n"
      "   30 " +
      uid +
      " T+   /x/bin/qel run --select a\n"
      "   31 " +
      other_uid +
      " T    /x/bin/qel run\n"
      "   32 " +
      uid +
      " S    /x/bin/qel suite --port 1\n"
      "   33 " +
      uid +
      " T    less /home/u/qel notes\n"
      "   34 " +
      uid +
      " R    /x/bin/qel\n"
      "   35 " +
      uid +
      " S+   qel build\n"
      "   36 " +
      uid +
      " S    /x/bin/qel kill --all\n"
      "   37 " +
      uid +
      " S    /x/bin/qel serve\n"
      "   " +
      self_pid() + " " + uid +
      " S    /x/bin/qel seed\n"
      "   zz " +
      uid +
      " S    /x/bin/qel seed\n"
      "   38 " +
      uid +
      "\n"
      "EOF\n"
      ";;\n"
      "  *) cat <<'EOF'\n"
      " 4242 " +
      uid +
      " /opt/tools/bin/qel suite --port 46100 --project-dir /work/shop\n"
      " 4243 " +
      other_uid +
      " /opt/tools/bin/qel suite --port 46101 --project-dir /home/other/shop\n"
      "   17 " +
      uid +
      " qel docs serve --port 8080\n"
      "   16 " +
      other_uid +
      " qel docs serve --port 8081\n"
      "   18 " +
      uid +
      " qel docs --port 1\n"
      "   19 " +
      uid +
      " qel serve --port 1\n"
      "   20 " +
      uid +
      " /x/qel suites\n"
      "   21 " +
      uid +
      " /x/qel --flag suite\n"
      "   22 " +
      uid +
      " grep qel suite\n"
      "   23 " +
      uid +
      " vim /tmp/qel suite.txt\n"
      "   24 " +
      uid +
      " /usr/bin/python3 -m qel.cli.main suite\n"
      "   25 " +
      uid +
      " /u/qel2 suite\n"
      "   26 " +
      uid +
      " /u/myqel suite\n"
      "   27 " +
      uid +
      " /u/qel.sh suite\n"
      "  abc " +
      uid +
      " qel suite\n"
      "   28\n"
      "   15 qel suite\n"
      "   29 " +
      uid +
      " qel suite   \n"
      "EOF\n"
      ";;\n"
      "esac\n");
  using Pairs = std::vector<std::pair<pid_t, std::string>>;
  // The last path part of the program must be exactly qel, with suite as the next whole word. That
  // rules out suites (20), an option in between (21), qel as a mere argument (22, 23), another
  // program (24) and the names qel2, myqel and qel.sh (25 to 27). Rows with a non-numeric pid or a
  // missing column are skipped, and the blanks after row 29 are trimmed.
  EXPECT_EQ(hr::detail::processes_matching("qel suite"),
            (Pairs{{4242, "/opt/tools/bin/qel suite --port 46100 --project-dir /work/shop"}, {29, "qel suite"}}));
  // Both words have to follow the program: 18 has docs without serve and 19 serve without docs,
  // while 16 belongs to the other user.
  EXPECT_EQ(hr::detail::processes_matching("qel docs serve"), (Pairs{{17, "qel docs serve --port 8080"}}));

  auto procs = hr::detail::qel_processes();
  std::vector<pid_t> pids;
  for (const auto& [pid, state, command] : procs) pids.push_back(pid);
  // The commands suite (32), kill (36) and serve (37) are left out, and so are the calling process
  // itself, the other user's row, the less command and the two malformed rows. The state does not
  // filter here, and a bare qel without arguments (34) is kept.
  EXPECT_EQ(pids, (std::vector<pid_t>{30, 34, 35}));
  EXPECT_EQ(std::get<1>(procs[0]), "T+");
  EXPECT_EQ(std::get<2>(procs[0]), "/x/bin/qel run --select a");

  // The option is read in both spellings, with a blank or an equals sign, and its value ends
  // before the next option.
  EXPECT_EQ(hr::detail::project_dir_arg("/b/qel suite --project-dir /w/a --port 1"), "/w/a");
  EXPECT_EQ(hr::detail::project_dir_arg("/b/qel suite --project-dir=/w/b"), "/w/b");
  EXPECT_FALSE(hr::detail::project_dir_arg("/b/qel suite --port 1"));
}

TEST_F(Hostroll, KillFromTheBinary) {
  const std::string shop = tmp / "shop";
  const std::string shop2 = tmp / "shop2";
  const std::string other = tmp / "other";
  for (const auto& d : {shop, shop2, other}) {
    paths::make_dirs(d + "/models");
    qel::testing::write_file(d + "/dbt_project.yml", "name: x\n");
  }
  // mine and theirs get registry entries below, loose and loose2 run without one. The plain kill
  // from shop must find loose through its --project-dir and spare loose2, whose folder shop2
  // merely begins with the same letters.
  auto mine = start({"suite", "--port", "46100", "--project-dir", shop});
  auto theirs = start({"suite", "--port", "46200", "--project-dir", other});
  auto loose = start({"suite", "--port", "46300", "--project-dir", shop});
  auto loose2 = start({"suite", "--port", "46400", "--project-dir=" + shop2});
  Value doc = Value::array();
  doc.push_back(entry(mine->pid(), 46100, "shop", "suite", shop));
  doc.push_back(entry(theirs->pid(), 46200, "other", "suite", other));
  doc.push_back(entry(dead_pid(), 46500, "shop", "suite", shop));
  write_registry(qel::json_pretty(doc));
  // What the first kill must leave behind, with both shop entries gone; it is also used further
  // down to restore the registry.
  const std::string theirs_text = qel::json_pretty(Value::array({doc[1]}));

  auto r = qel({"kill"}, shop + "/models");  // the project is found upward
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "⛔ Stopped suite on port 46100 (pid " + std::to_string(mine->pid()) + ")\n" +
                       "⛔ Stopped unregistered 'qel suite' (pid " + std::to_string(loose->pid()) + ")\n" +
                       "   (1 stale entry cleared)\n" + "No stuck qel processes found.\n");
  EXPECT_EQ(registry_text(), theirs_text);
  EXPECT_TRUE(mine->wait_for(5s));
  EXPECT_TRUE(loose->wait_for(5s));
  EXPECT_FALSE(loose2->finished());
  EXPECT_FALSE(theirs->finished());

  // Every targeted entry stale.
  write_registry(qel::json_pretty(Value::array({entry(dead_pid(), 1, "shop", "suite", shop),
                                                entry(0, 2, "shop", "suite", shop), entry(dead_pid(), 3, "shop")})));
  // A dead pid and pid 0 both count as stale. The third entry has no project_dir and is still
  // targeted, because its project name equals the folder name shop.
  r = qel({"kill"}, shop);
  EXPECT_EQ(r.out,
            "   (3 stale entries cleared)\nAll registered apps for 'shop' were already gone.\n"
            "No stuck qel processes found.\n");

  // The machine-wide form, with a suspended run reaped and a running one spared.
  write_registry(theirs_text);
  auto stopped = start({"run", "--select", "a"});
  auto running = start({"build"});
  ::kill(stopped->pid(), SIGSTOP);
  // The stop is asynchronous: wait until the kernel shows the process stopped.
  for (int i = 0; i < 2000; ++i) {
    // The state letter comes after the last closing parenthesis, since the program name inside the
    // parentheses may contain one itself. The +2 skips that parenthesis and a blank, so `123 (qel)
    // T 1` gives T.
    const std::string stat = qel::testing::read_file("/proc/" + std::to_string(stopped->pid()) + "/stat");
    if (stat.substr(stat.rfind(')') + 2, 1) == "T") break;
    std::this_thread::sleep_for(1ms);
  }
  // This folder has no project file; the machine-wide form does not need one.
  r = qel({"kill", "--all"}, tmp.path());
  const std::string qel_path = bin + "/qel";
  // The report goes from registered suites to unregistered ones, then to the other qel processes,
  // where being suspended or running decides between ending a process and naming it only.
  EXPECT_EQ(r.out, "⛔ Stopped suite on port 46200 (pid " + std::to_string(theirs->pid()) + ")\n" +
                       "⛔ Stopped unregistered 'qel suite' (pid " + std::to_string(loose2->pid()) + ")\n" +
                       "⛔ Reaped suspended `qel run --select a` (pid " + std::to_string(stopped->pid()) +
                       ") — it was holding locks from beyond Ctrl-Z\n" + "▶ Running `qel build` (pid " +
                       std::to_string(running->pid()) + ") left alone — Ctrl+C in its terminal stops it cleanly\n");
  EXPECT_EQ(registry_text(), "[]");
  EXPECT_TRUE(stopped->wait_for(5s));
  EXPECT_FALSE(running->finished());

  // Nothing registered, no ps at all: still the report, still 0.
  r = qel({"kill", "--all"}, tmp.path(), "/nonexistent");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No hosted apps registered on this machine.\nNo stuck qel processes found.\n");
  // With no project file to be found, the name of the current folder stands for the project.
  r = qel({"kill"}, tmp.path(), "/nonexistent");
  EXPECT_EQ(r.out,
            "No hosted apps registered for '" + paths::basename(tmp.path()) + "'.\nNo stuck qel processes found.\n");
}

// A suite is known by the start time its entry records, whatever the name or folder of the program
// it runs as: one started through a link named qel-dev and one from a folder with a blank are both
// stopped by `qel kill`; an entry whose pid now belongs to another program (a later start) is
// stale, and that program is left alone.
TEST_F(Hostroll, KillKnowsSuitesByTheirStartTime) {
  const std::string shop = tmp / "shop";
  paths::make_dirs(shop + "/models");
  qel::testing::write_file(shop + "/dbt_project.yml", "name: shop\n");
  const std::string real = qel::testing::binary_dir() + "/bin/qel";
  const std::string dev = tmp / "links/qel-dev";
  const std::string blank = tmp / "with blank/qel";
  paths::make_dirs(paths::dirname(dev));
  paths::make_dirs(paths::dirname(blank));
  ASSERT_EQ(::symlink(real.c_str(), dev.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), blank.c_str()), 0);

  std::vector<std::unique_ptr<process::Child>> suites;
  for (const auto& program : {dev, blank}) {
    process::Options o;
    // Port 0 lets the system pick a free port, so the two suites cannot collide; the checks on the
    // report therefore go by pid.
    o.argv = {program, "suite", "--project-dir", shop, "--port", "0"};
    o.env["HOME"] = home;
    o.err = process::Output::Null;
    // The registry is read below without any further wait, so the test counts on a suite having
    // registered by the time its first line appears.
    auto [child, banner] = qel::testing::start_until_first_line(o);
    suites.push_back(std::move(child));
    ASSERT_TRUE(banner) << program;
  }
  Value doc = qel::parse_json(registry_text());
  ASSERT_EQ(doc.size(), 2u);
  for (const auto& e : doc) {
    ASSERT_TRUE(e.contains("proc_start")) << e;
    EXPECT_EQ(e["proc_start"], *process::start_time(e["pid"].get<pid_t>()));
  }
  // A pid taken over by a `sleep` that started after the suite recorded there.
  auto sleeper = start_plain({"sleep", "30"});
  Value reused = entry(sleeper->pid(), 1, "shop", "suite", shop);
  // One less than the real start time, as if the recorded suite had held this pid before the
  // sleeper.
  reused["proc_start"] = *process::start_time(sleeper->pid()) - 1;
  doc.push_back(reused);
  write_registry(qel::json_pretty(doc));

  auto r = qel({"kill"}, shop);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const auto& child : suites) {
    EXPECT_NE(r.out.find("⛔ Stopped suite on port "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(pid " + std::to_string(child->pid()) + ")"), std::string::npos) << r.out;
    EXPECT_TRUE(child->wait_for(30s)) << child->pid();
  }
  // The one stale entry is the reused pid. It leaves the registry with the others, but its process
  // gets no signal.
  EXPECT_NE(r.out.find("   (1 stale entry cleared)\n"), std::string::npos) << r.out;
  EXPECT_EQ(registry_text(), "[]");
  EXPECT_FALSE(sleeper->finished());
  EXPECT_TRUE(hr::detail::alive(sleeper->pid()));

  // stop_suite follows the same rule: a recorded start time that matches is stopped whatever the
  // command line, one that does not is stale.
  auto child = start({"not-a-suite"});
  // Neither this entry nor the stale one below is written to the registry; stop_suite works from
  // the entry it is handed.
  Value mine = entry(child->pid(), 2, "shop");
  mine["proc_start"] = *process::start_time(child->pid());
  // No manual clock is installed in this test, so a wait of 0.0 avoids sleeping in real time.
  EXPECT_TRUE(hr::stop_suite(mine, 0.0));
  EXPECT_TRUE(child->wait_for(5s));
  auto sleeper2 = start_plain({"sleep", "30"});
  Value stale = entry(sleeper2->pid(), 3, "shop");
  // One more here, one less above: the start times must be equal, and a difference in either
  // direction makes the entry stale.
  stale["proc_start"] = *process::start_time(sleeper2->pid()) + 1;
  EXPECT_TRUE(hr::stop_suite(stale, 0.0));
  EXPECT_TRUE(hr::detail::alive(sleeper2->pid()));
}
