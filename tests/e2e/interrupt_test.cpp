// Ctrl-C, a closed terminal, kill -9 and a closed stdout, on the built binaries with the dbt and
// transfer-tool stand-ins: every run ends as the signal says, leaves every execution record final
// and leaves no process of its own behind.
//
// The Ctrl-C loop runs QEL_CTRL_C_ROUNDS rounds (9 by default, so that it stays cheap in CI;
// QEL_CTRL_C_ROUNDS=200 for the full soak).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

using qel::Value;
using qel::testing::TempDir;
using qel::testing::TerminalRun;
using qel::testing::wait_until;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

const char* const MARK = "QEL_INTERRUPT_TEST_RUN";

// A project made by `qel init` with three seeds, run by the stand-ins. Every process of a run
// carries MARK in its environment, so what is left of it can be found.
struct Shop : qel::testing::ShopProject {
  int runs = 0;

  Shop() {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/qel", "init", "shop"};
    opts.cwd = tmp.path();
    opts.env = base_env();
    const auto r = qel::process::run(opts);
    if (r.code != 0) throw std::runtime_error("qel init failed: " + r.out + r.err);
    seed("customers", "id,name\n1,Ada\n2,Grace\n").seed("regions", "id,region\n1,north\n2,south\n");
  }

  Env base_env() const {
    return {{"HOME", tmp.path()},
            {"DBT_PROFILES_DIR", tmp / "dbt"},
            {"SLING_HOME_DIR", tmp / "sling"},
            {"QEL_DBT", QEL_DBT_STANDIN},
            {"QEL_SLING_BINARY", QEL_SLING_STANDIN},
            {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
            {"QEL_DBT_STANDIN_SCRIPT", std::nullopt}};
  }

  // The environment of one run, with its own mark.
  Env env(const std::string& mark, const Env& extra = {}) const {
    Env e = base_env();
    e[MARK] = mark;
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  std::vector<std::string> argv(const std::string& verb) const {
    return {qel::testing::binary_dir() + "/bin/qel", verb, "--project-dir", dir};
  }

  std::vector<Value> records() const {
    std::vector<Value> out;
    const std::string folder = dir + "/.qel/executions";
    if (!qel::paths::exists(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".json" || name.find(".stop.") != std::string::npos) continue;
      out.push_back(qel::parse_json(qel::testing::read_file(e.path().string())));
    }
    return out;
  }

  void clear_records() const { std::filesystem::remove_all(dir + "/.qel/executions"); }

  std::string next_mark() { return "run-" + std::to_string(::getpid()) + "-" + std::to_string(++runs); }
};

// Whether every process that carried `mark` is gone (a tool ends a moment after its signal; on
// busy CPUs, a while after).
bool none_left(const std::string& mark) {
  return wait_until([&] { return qel::testing::processes_marked(MARK, mark).empty(); });
}

// Whether the stand-in has taken line `line` of its failure script (the call that runs it is on).
bool took_line(const std::string& script, int line) {
  if (!qel::paths::exists(script + ".state")) return false;
  return qel::testing::read_file(script + ".state").find("used " + std::to_string(line) + "\n") != std::string::npos;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The dbt of the loop: the stand-in's real work, then a wait, so that a moment chosen within the
// work's length always finds qel still running.
std::string waiting_dbt(const Shop& shop) {
  const std::string path = shop.tmp / "dbt-then-wait.sh";
  write_file(path, std::string("\"") + QEL_DBT_STANDIN + "\" \"$@\"\nsleep 30\n");
  return "/bin/sh " + path;
}

// The transfer tool of the loop: the third load waits before it lands its rows.
std::string waiting_sling_script(const Shop& shop) {
  const std::string path = shop.tmp / "sling-script";
  write_file(path, "@run ok\n@run ok\n@run sleep 30\n");
  return path;
}

}  // namespace

TEST(CtrlC, AtRandomMomentsOfBuildRunAndSeedEndsWith130AndAFinalRecord) {
  int rounds = 9;
  if (const char* v = std::getenv("QEL_CTRL_C_ROUNDS")) rounds = std::max(1, std::atoi(v));
  Shop shop;
  const std::vector<std::string> verbs = {"seed", "build", "run"};

  // How long each verb's own work lasts, measured once uninterrupted.
  std::map<std::string, double> length;
  for (const auto& verb : verbs) {
    const auto start = std::chrono::steady_clock::now();
    qel::process::Options opts;
    opts.argv = shop.argv(verb);
    opts.env = shop.env(shop.next_mark());
    const auto r = qel::process::run(opts);
    ASSERT_EQ(r.code, 0) << verb << ": " << r.out << r.err;
    length[verb] = seconds_since(start);
  }
  shop.clear_records();

  std::mt19937 random(std::random_device{}());
  const std::string dbt = waiting_dbt(shop);
  const std::string script = waiting_sling_script(shop);
  for (int i = 0; i < rounds; ++i) {
    const std::string& verb = verbs[static_cast<std::size_t>(i) % verbs.size()];
    std::filesystem::remove(script + ".state");
    const double delay = std::uniform_real_distribution<double>(0.0, length[verb])(random);
    SCOPED_TRACE("round " + std::to_string(i) + ": qel " + verb + ", Ctrl-C after " + std::to_string(delay) + "s");
    const std::string mark = shop.next_mark();
    TerminalRun run(shop.argv(verb), shop.env(mark, {{"QEL_DBT", dbt}, {"QEL_SLING_STANDIN_SCRIPT", script}}));
    // Moments are counted from when qel takes its signals itself; before that (while the loader
    // maps its libraries) SIGINT's default action ends it, as any program.
    ASSERT_TRUE(wait_until([&] { return run.blocks(SIGINT); }));
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    run.ctrl_c();
    const auto status = run.wait();
    ASSERT_TRUE(status) << "qel did not end after Ctrl-C:\n" << run.output();
    EXPECT_EQ(describe(*status), "exit 130") << run.output();
    for (const auto& record : shop.records()) {
      EXPECT_NE(record["status"], "running") << record.dump();
    }
    EXPECT_TRUE(none_left(mark));
    shop.clear_records();
  }
}

// The seed the interrupt stops is reported once, as interrupted: no ERROR line for it, no START for
// a seed after it, exit 130 and the record "interrupted". The stopped load ends while the drain
// still runs, so the two race: many rounds, each interrupting the first of three loads once the
// transfer tool has taken it on.
TEST(CtrlC, TheSeedItStopsGetsNoLineAndNoSeedStartsAfterIt) {
  Shop shop;
  const std::string script = shop.tmp / "sling-script";
  write_file(script, "@run sleep 30\n");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(script + ".state");
    const std::string mark = shop.next_mark();
    TerminalRun run(shop.argv("seed"), shop.env(mark, {{"QEL_SLING_STANDIN_SCRIPT", script}}));
    ASSERT_TRUE(wait_until([&] { return took_line(script, 0); })) << run.output();
    run.ctrl_c();
    const auto status = run.wait();
    ASSERT_TRUE(status) << "qel did not end after Ctrl-C:\n" << run.output();
    const std::string out = run.output();
    EXPECT_EQ(describe(*status), "exit 130") << out;
    EXPECT_THAT(out, Not(HasSubstr("ERROR"))) << out;
    EXPECT_EQ(occurrences(out, "START "), 1u) << out;
    EXPECT_THAT(out, Not(HasSubstr("Done."))) << out;
    const auto records = shop.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "interrupted");
    EXPECT_TRUE(none_left(mark));
    shop.clear_records();
  }
}

// A seed or retract that Ctrl-C stops says in one line what it kept, as its records hold it, and
// ends 130: a seed the seed loaded before the stop, the relations a retract dropped before it.
TEST(CtrlC, ASeedOrRetractItStopsSaysWhatWasKept) {
  Shop shop;
  const std::string script = shop.tmp / "sling-script";
  write_file(script, "@run ok\n@run sleep 30\n");
  {
    SCOPED_TRACE("seed");
    TerminalRun run(shop.argv("seed"), shop.env(shop.next_mark(), {{"QEL_SLING_STANDIN_SCRIPT", script}}));
    ASSERT_TRUE(wait_until([&] { return took_line(script, 1); })) << run.output();
    run.ctrl_c();
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(describe(*status), "exit 130") << run.output();
    EXPECT_EQ(occurrences(run.output(), "qel: interrupted"), 1u) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("qel: interrupted: kept 1 seed (main.")) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("), loaded and recorded before the stop")) << run.output();
  }
  {
    SCOPED_TRACE("retract");
    const auto seeded = qel::testing::run_qel({"seed", "--project-dir", shop.dir}, shop.env(shop.next_mark()));
    ASSERT_EQ(seeded.code, 0) << seeded.out << seeded.err;
    // Another qel run holds the turn of the oldest landing, which the retract drops last.
    const Value ledger = qel::parse_json(qel::testing::read_file(shop.dir + "/.qel/materializations.json"));
    const Value* oldest = nullptr;
    for (const auto& entry : ledger["entries"])
      if (!oldest || entry["seq"].get<long long>() < (*oldest)["seq"].get<long long>()) oldest = &entry;
    ASSERT_NE(oldest, nullptr);
    qel::process::Options hold;
    hold.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "hold-relation",
                 (*oldest)["landed_in"].get<std::string>(), (*oldest)["schema"].get<std::string>(),
                 (*oldest)["name"].get<std::string>()};
    auto [holder, first] = qel::testing::start_until_first_line(hold);
    ASSERT_EQ(first, std::optional<std::string>("held"));
    std::vector<std::string> argv = shop.argv("retract");
    argv.push_back("--yes");
    TerminalRun run(argv, shop.env(shop.next_mark()));
    ASSERT_TRUE(wait_until([&] { return run.output().find("waiting for its turn") != std::string::npos; },
                           std::chrono::seconds(120)))
        << run.output();
    run.ctrl_c();
    const auto status = run.wait();
    holder->signal(SIGKILL);
    holder->wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(describe(*status), "exit 130") << run.output();
    EXPECT_EQ(occurrences(run.output(), "qel: interrupted"), 1u) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("qel: interrupted: dropped and recorded 2 relations (")) << run.output();
    EXPECT_THAT(run.output(), HasSubstr(") before the stop; the ledger keeps the rest")) << run.output();
  }
}

// A Ctrl-C that comes after the run's record is final "ok" (Done printed, the process on its way
// out) stops nothing: the process exits 0, as the record says. The usage event is written after
// the record; a FIFO in its place holds qel there until the signal has been sent.
TEST(CtrlC, AfterTheRecordIsFinalTheExitCodeAgreesWithIt) {
  Shop shop;
  const std::string events = shop.tmp / ".qel/events.jsonl";
  std::filesystem::create_directories(shop.tmp / ".qel");
  std::filesystem::remove(events);
  ASSERT_EQ(::mkfifo(events.c_str(), 0600), 0);
  qel::process::Options opts;
  opts.argv = shop.argv("seed");
  opts.env = shop.env(shop.next_mark());
  auto qel_child = qel::process::Child::start(opts);
  // The seed's own work bounds this wait; on a busy machine it may take a while.
  const auto recorded_ok = [&] {
    const auto records = shop.records();
    return records.size() == 1 && records[0]["status"] == "ok";
  };
  ASSERT_TRUE(wait_until([&] { return recorded_ok() || qel_child->finished(); }, std::chrono::milliseconds(120000)));
  ASSERT_TRUE(recorded_ok()) << "qel ended, or took two minutes, before its record was final \"ok\"";
  ASSERT_EQ(::kill(qel_child->pid(), SIGINT), 0);
  // Never blocks; once it is open the writers' opens go through.
  const int reader = ::open(events.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto result = qel_child->wait();
  ::close(reader);
  EXPECT_THAT(result.out, HasSubstr("Done. PASS=3"));
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  const auto records = shop.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "ok");
  EXPECT_EQ(records[0]["rc"], 0);
}

TEST(ClosedTerminal, SighupDrainsTheToolAndRecordsInterrupted) {
  Shop shop;
  // seed: qel's own verb with the transfer tool running; build: dbt running.
  for (const std::string verb : {"seed", "build"}) {
    SCOPED_TRACE(verb);
    const std::string script = shop.tmp / ("script-" + verb);
    write_file(script, "@" + verb + " sleep 30\n");
    const std::string mark = shop.next_mark();
    const std::string script_var = verb == "seed" ? "QEL_SLING_STANDIN_SCRIPT" : "QEL_DBT_STANDIN_SCRIPT";
    // The transfer tool's loads are its "run" calls.
    if (verb == "seed") write_file(script, "@run sleep 30\n");
    TerminalRun run(shop.argv(verb), shop.env(mark, {{script_var, script}}));
    // The tool has taken its line of the script: it runs.
    ASSERT_TRUE(wait_until([&] { return took_line(script, 0); })) << run.output();
    run.hang_up();
    const auto status = run.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(describe(*status), "exit " + std::to_string(128 + SIGHUP));
    const auto records = shop.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "interrupted");
    EXPECT_TRUE(none_left(mark));
    shop.clear_records();
  }
}

TEST(KillNine, TheTransferToolDiesWithQel) {
  Shop shop;
  const std::string script = shop.tmp / "script";
  write_file(script, "@run sleep 30\n");
  const std::string mark = shop.next_mark();
  qel::process::Options opts;
  opts.argv = shop.argv("seed");
  opts.env = shop.env(mark, {{"QEL_SLING_STANDIN_SCRIPT", script}});
  auto qel_child = qel::process::Child::start(opts);
  ASSERT_TRUE(wait_until([&] { return took_line(script, 0); }));
  ASSERT_EQ(::kill(qel_child->pid(), SIGKILL), 0);
  EXPECT_EQ(qel_child->wait().code, -SIGKILL);
  EXPECT_TRUE(none_left(mark)) << "the transfer tool outlived qel";
}

// A verb that is interrupted ends with 130 and reports no failure for what the interrupt stopped,
// whether or not it is journaled; dbt gets the interrupt once.
TEST(CtrlC, InterruptedVerbsExit130WithoutAFailureLine) {
  struct Case {
    std::vector<std::string> args;
    std::string waits_in;  // the dbt verb that waits for the interrupt
  };
  const std::vector<Case> cases = {
      {{"show", "--inline", "select 1"}, "compile"},
      {{"source", "freshness"}, "parse"},
      {{"test"}, "test"},
      {{"build"}, "build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Shop shop;
    if (c.args[0] == "show") {
      // The preview reads the manifest of a parsed project.
      const auto parsed = qel::testing::run_qel({"parse", "--project-dir", shop.dir}, shop.env(shop.next_mark()));
      ASSERT_EQ(parsed.code, 0) << parsed.out << parsed.err;
    }
    // dbt as a script: the waiting verb says so, counts the SIGINTs it gets and leaves after the
    // first with dbt's status for an interrupt; every other verb succeeds at once, a compile
    // leaving a manifest of no nodes where none is (a test reads which of its tests are federated).
    const std::string dbt = shop.tmp / "dbt.sh";
    write_file(dbt, "cd '" + shop.dir +
                        "'\n"
                        "if [ \"$1\" = '" +
                        c.waits_in +
                        "' ]; then\n"
                        "  trap 'echo int >> ints; got=1' INT\n  touch waiting\n  i=0\n"
                        "  while [ -z \"$got\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                        "  sleep 0.3\n  [ -n \"$got\" ] && exit 2\nfi\n"
                        "if [ \"$1\" = compile ] && [ ! -f target/manifest.json ]; then\n"
                        "  mkdir -p target && echo '{\"nodes\": {}}' > target/manifest.json\nfi\nexit 0\n");
    const std::string mark = shop.next_mark();
    std::vector<std::string> argv = {qel::testing::binary_dir() + "/bin/qel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--project-dir", shop.dir});
    TerminalRun run(argv, shop.env(mark, {{"QEL_DBT", "/bin/sh " + dbt}}));
    ASSERT_TRUE(wait_until([&] { return qel::paths::exists(shop.dir + "/waiting"); })) << run.output();
    run.ctrl_c();
    const auto status = run.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(describe(*status), "exit 130") << run.output();
    EXPECT_THAT(run.output(), Not(HasSubstr("rc="))) << run.output();
    EXPECT_THAT(run.output(), Not(HasSubstr("ERROR"))) << run.output();
    EXPECT_THAT(run.output(), Not(HasSubstr("could not"))) << run.output();
    // A child of qel's own verbs is stopped without a second SIGINT; a pass-through dbt gets one.
    const std::string ints = qel::paths::exists(shop.dir + "/ints") ? qel::testing::read_file(shop.dir + "/ints") : "";
    EXPECT_TRUE(ints.empty() || ints == "int\n") << ints;
    for (const auto& record : shop.records()) EXPECT_EQ(record["status"], "interrupted");
    EXPECT_TRUE(none_left(mark));
  }
}

TEST(ClosedStdout, TheDatabaseIsNeverTheConsole) {
  Shop shop;
  const std::string mark = shop.next_mark();
  qel::process::Options opts;
  // The shell only closes stdout; qel and dbt run with it closed.
  opts.argv = {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"};
  const auto argv = shop.argv("build");
  opts.argv.insert(opts.argv.end(), argv.begin(), argv.end());
  opts.env = shop.env(mark);
  const auto seeded = qel::process::run([&] {
    auto o = opts;
    o.argv = shop.argv("seed");
    return o;
  }());
  ASSERT_EQ(seeded.code, 0) << seeded.err;
  const auto closed = qel::process::run(opts);
  EXPECT_EQ(closed.code, 1) << closed.err;
  EXPECT_THAT(closed.err, HasSubstr("qel: error writing standard output: Bad file descriptor"));
  // The database is whole and holds the built model.
  qel::process::Options query;
  query.argv = {QEL_SLING_STANDIN, "conns", "exec", "QEL_EXEC", "select count(*) as n from main.revenue_by_region"};
  query.env = shop.env(mark, {{"QEL_EXEC", "duckdb://" + shop.dir + "/shop.duckdb"}});
  const auto rows = qel::process::run(query);
  EXPECT_EQ(rows.code, 0) << rows.out << rows.err;
}
