#include "qel/cli/main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

using qel::testing::run_qel;

using qel::testing::TempDir;
using qel::testing::wait_until;
using qel::testing::write_file;

namespace {

// A child whose output lines can be waited for while it runs.
class Watched {
 public:
  explicit Watched(qel::process::Options opts) {
    opts.on_out_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    child_ = qel::process::Child::start(opts);
  }
  bool saw(const std::string& line) {
    return wait_until([&] {
      std::lock_guard lock(mutex_);
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  qel::process::Child& child() { return *child_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<qel::process::Child> child_;
};

qel::process::Options probe(const std::string& verb) {
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/main_probe", verb};
  return opts;
}

}  // namespace

TEST(QelBinary, VersionAndHelp) {
  auto v = run_qel({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string("qel ") + qel::cli::main::QEL_VERSION + "\n");

  auto h = run_qel({"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out.rfind("usage: qel ", 0), 0u);
  EXPECT_NE(h.out.find("passed to\ndbt unchanged"), std::string::npos);

  auto none = run_qel({});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("a verb is required"), std::string::npos);
}

TEST(QelBinary, OtherVerbsPassToDbtUnchanged) {
  TempDir tmp;
  // A recording dbt: one argument per line, then the exit status it was told to give.
  write_file(tmp / "dbt.sh",
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n"
             "echo dbt-out; echo dbt-err >&2\nexit 3\n");
  auto r = run_qel({"run", "--select", "a b", "--vars", "{x: 1}", "--version"},
                   {{"QEL_DBT", "/bin/sh " + tmp.path() + "/dbt.sh"}, {"RECORD", tmp / "args.txt"}});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "dbt-out\n");
  EXPECT_EQ(r.err, "dbt-err\n");
  EXPECT_EQ(qel::testing::read_file(tmp / "args.txt"), "run\n--select\na b\n--vars\n{x: 1}\n--version\n");
}

// dbt's global flags before the verb: a verb of qel's own takes those it has and refuses the rest
// in one line, never handing the command to dbt's verb of that name; dbt's verbs get them after
// their words, where dbt documents them.
TEST(QelBinary, DbtsGlobalFlagsBeforeTheVerb) {
  TempDir tmp;
  write_file(tmp / "dbt.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n");
  const std::map<std::string, std::optional<std::string>> env = {{"QEL_DBT", "/bin/sh " + tmp.path() + "/dbt.sh"},
                                                                 {"RECORD", tmp / "args.txt"}};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of stderr
  };
  const std::vector<Case> refused = {
      {{"--warn-error", "seed"},
       2,
       "qel: error: qel seed does not take dbt's flag --warn-error (typed before the verb); qel seed's own options go "
       "after the verb: qel seed --help lists them\n"},
      {{"--no-use-colors", "retract", "--yes"},
       2,
       "qel: error: qel retract does not take dbt's flag --no-use-colors (typed before the verb); qel retract's own "
       "options go after the verb: qel retract --help lists them\n"},
      // options with values too, with "=" or a separate value, named once however often typed
      {{"--log-level", "debug", "--no-use-colors", "--log-level=info", "seed"},
       2,
       "qel: error: qel seed does not take dbt's flags --log-level, --no-use-colors (typed before the verb); qel "
       "seed's own options go after the verb: qel seed --help lists them\n"},
      {{"-tdev", "--profiles-dir", "x", "init", "p"},
       2,
       "qel: error: qel init does not take dbt's flags -t, --profiles-dir (typed before the verb); qel init's own "
       "options go after the verb: qel init --help lists them\n"},
      // vetmark's -x is its --exclude, not dbt's --fail-fast
      {{"--debug", "-x", "vetmark"},
       2,
       "qel: error: qel vetmark does not take dbt's flags --debug, -x (typed before the verb); qel vetmark's own "
       "options go after the verb: qel vetmark --help lists them\n"},
  };
  for (const auto& c : refused) {
    auto r = run_qel(c.args, env);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(qel::paths::exists(tmp / "args.txt")) << "dbt was started for " << c.args[0];
  }
  // seed has --debug and -x of its own: they reach it (its help shows it is seed that answers).
  auto seed = run_qel({"--debug", "-x", "seed", "--help"}, env);
  EXPECT_EQ(seed.code, 0) << seed.err;
  EXPECT_NE(seed.out.find("\nQEL Seed: Sling-based bulk seed loading\n"), std::string::npos) << seed.out;
  EXPECT_FALSE(qel::paths::exists(tmp / "args.txt"));
  // The options seed shares with dbt reach it, whatever their form.
  auto own = run_qel({"-t", "dev", "--project-dir=p", "--threads", "2", "seed", "--help"}, env);
  EXPECT_EQ(own.code, 0) << own.err;
  EXPECT_NE(own.out.find("\nQEL Seed: Sling-based bulk seed loading\n"), std::string::npos) << own.out;
  EXPECT_FALSE(qel::paths::exists(tmp / "args.txt"));
  // show hands its arguments to dbt: every global flag is one of its options.
  auto show = run_qel({"--no-use-colors", "show", "--help"}, env);
  EXPECT_EQ(show.code, 0);
  EXPECT_EQ(show.out.rfind("usage: qel show [OPTIONS]", 0), 0u) << show.out;

  auto run = run_qel({"--log-level", "debug", "-q", "docs", "generate", "--no-compile"}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(qel::testing::read_file(tmp / "args.txt"), "docs\ngenerate\n--log-level\ndebug\n-q\n--no-compile\n");
  // A verb of qel's own that hands dbt a verb of two words keeps them together.
  auto fresh = run_qel({"-tprod", "source", "freshness", "--select", "x"}, env);
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(qel::testing::read_file(tmp / "args.txt"), "source\nfreshness\n-tprod\n--select\nx\n");
}

// The dispatcher moves dbt's options that a verb of qel's own takes from before its word to after
// it: each must be one the verb's own parser knows, as its help lists it.
TEST(QelBinary, TheDbtOptionsAVerbTakesAreInItsHelp) {
  for (const auto& verb : qel::cli::main::verbs()) {
    if (verb.reaches_dbt || verb.dbt_flags.empty()) continue;
    const auto help = run_qel({verb.name, "--help"});
    ASSERT_EQ(help.code, 0) << verb.name << help.err;
    std::string words = help.out;
    for (char& c : words)
      if (c == ',' || c == '[' || c == ']' || c == '\n') c = ' ';
    std::set<std::string> listed;
    for (const auto& w : qel::text::split_ws(words)) listed.insert(w);
    for (const auto& flag : verb.dbt_flags) EXPECT_EQ(listed.count(flag), 1u) << verb.name << " " << flag;
  }
}

TEST(QelBinary, DbtKilledBySignalAndDbtMissing) {
  TempDir tmp;
  write_file(tmp / "dbt.sh", "kill -TERM $$\n");
  auto killed = run_qel({"debug"}, {{"QEL_DBT", "/bin/sh " + tmp.path() + "/dbt.sh"}});
  EXPECT_EQ(killed.code, 128 + 15);

  auto missing = run_qel({"debug"}, {{"QEL_DBT", tmp / "no-such-dbt"}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(qel::text::splitlines(missing.err).size(), 1u) << missing.err;
  EXPECT_NE(missing.err.find("cannot start dbt"), std::string::npos);
  EXPECT_TRUE(missing.out.empty());
}

TEST(SignalThread, AClaimTakesSigintInPlaceOfTheDrainAndExit) {
  Watched p(probe("claim"));
  ASSERT_TRUE(p.saw("ready"));
  ::kill(p.child().pid(), SIGINT);
  const auto r = p.child().wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\nclaimed\n");
}

TEST(SignalThread, SigintEndsTheProcessAgainOnceTheClaimIsDropped) {
  Watched p(probe("claim-once"));
  ASSERT_TRUE(p.saw("ready"));
  ::kill(p.child().pid(), SIGINT);
  ASSERT_TRUE(p.saw("released"));
  ::kill(p.child().pid(), SIGINT);
  const auto r = p.child().wait();
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.out, "ready\nclaimed\nreleased\n");
}

TEST(SignalThread, SigtermIsNeverClaimed) {
  Watched p(probe("claim"));
  ASSERT_TRUE(p.saw("ready"));
  ::kill(p.child().pid(), SIGTERM);
  const auto r = p.child().wait();
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.out, "ready\n");
}

TEST(SignalThread, TheCommandsStateGoesToItsOwnProjectFolder) {
  Watched p([] {
    auto opts = probe("where");
    opts.argv.insert(opts.argv.end(), {"--project-dir", "/tmp/some/../proj"});
    return opts;
  }());
  const auto r = p.child().wait();
  EXPECT_EQ(r.out, "/tmp/proj\n");
}

// An interrupt met inside a step that may fail is never taken for that step's failure: the verb
// ends as interrupted instead of going on.
TEST(SignalThread, AnInterruptInABestEffortStepEndsTheVerb) {
  Watched p(probe("tidy"));
  const auto r = p.child().wait();
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.out, "");
}

TEST(SignalThread, AnInterruptClosesTheOpenCaches) {
  TempDir dir;
  Watched p([&] {
    auto opts = probe("cache");
    opts.argv.push_back(dir.path());
    return opts;
  }());
  ASSERT_TRUE(p.saw("ready"));
  ::kill(p.child().pid(), SIGINT);
  EXPECT_EQ(p.child().wait().code, 130);
  // A cache closed in good order has folded its write-ahead log into the file.
  EXPECT_TRUE(qel::paths::exists(dir / ".qel/cache.duckdb"));
  EXPECT_FALSE(qel::paths::exists(dir / ".qel/cache.duckdb.wal"));
}

namespace {

// A project whose dbt (a shell script) writes its log, counts the SIGINTs it gets in <dir>/ints
// and, when told to, sleeps until one comes.
struct DbtProject {
  TempDir tmp;
  std::string dir = tmp / "shop";
  explicit DbtProject(const std::string& after_log) {
    write_file(dir + "/dbt_project.yml", "name: shop\n");
    write_file(tmp / "dbt.sh", "cd '" + dir +
                                   "'\nmkdir -p logs\n"
                                   "echo '12:00:01  1 of 2 OK created sql view model main.orders' >> logs/dbt.log\n"
                                   "trap 'echo int >> ints; got=1' INT\n" +
                                   after_log);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"QEL_DBT", "/bin/sh " + tmp / "dbt.sh"}, {"HOME", tmp.path()}};
  }
  qel::Value record() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/.qel/executions")) {
      if (e.path().extension() == ".json" && e.path().string().find(".stop.") == std::string::npos) {
        found.push_back(e.path().string());
      }
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? qel::Value() : qel::parse_json(qel::testing::read_file(found[0]));
  }
  std::string ints() const { return qel::paths::exists(dir + "/ints") ? qel::testing::read_file(dir + "/ints") : ""; }
};

// Waits for dbt to say it waits, then for one SIGINT (or 20 seconds), and exits 130 after one.
const char* const WAITING_DBT =
    "touch waiting\ni=0\nwhile [ -z \"$got\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
    "sleep 0.3\n[ -n \"$got\" ] && exit 130\nexit 0\n";

}  // namespace

TEST(DbtPassThrough, RunAndBuildAreJournaledWithDbtsProgress) {
  for (const std::string verb : {"run", "build"}) {
    DbtProject project("exit 0\n");
    const auto r = run_qel({verb, "--project-dir", project.dir}, project.env());
    EXPECT_EQ(r.code, 0) << r.err;
    const qel::Value rec = project.record();
    EXPECT_EQ(rec["verb"], verb);
    EXPECT_EQ(rec["status"], "ok");
    EXPECT_EQ(rec["rc"], 0);
    EXPECT_EQ(rec["progress"]["node"], "1 of 2 OK created sql view model main.orders");
  }
}

TEST(DbtPassThrough, SigintToQelAloneReachesDbtAndTheRunEndsInterrupted) {
  DbtProject project(WAITING_DBT);
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/qel", "run", "--project-dir", project.dir};
  opts.env = project.env();
  auto qel_child = qel::process::Child::start(opts);
  ASSERT_TRUE(wait_until([&] { return qel::paths::exists(project.dir + "/waiting"); }));
  ::kill(qel_child->pid(), SIGINT);  // a supervisor's signal, to qel alone
  const auto r = qel_child->wait();
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(project.ints(), "int\n");
  const qel::Value rec = project.record();
  EXPECT_EQ(rec["status"], "interrupted");
  EXPECT_TRUE(rec["rc"].is_null());
}

TEST(DbtPassThrough, SigintToTheWholeGroupReachesDbtOnce) {
  DbtProject project(WAITING_DBT);
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/qel", "run", "--project-dir", project.dir};
  opts.env = project.env();
  opts.group = qel::process::Group::NewGroup;
  auto qel_child = qel::process::Child::start(opts);
  ASSERT_TRUE(wait_until([&] { return qel::paths::exists(project.dir + "/waiting"); }));
  ::kill(-qel_child->pid(), SIGINT);  // `kill -INT -PGID`, as a script stops a job
  const auto r = qel_child->wait();
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(project.ints(), "int\n");
  EXPECT_EQ(project.record()["status"], "interrupted");
}

TEST(DbtPassThrough, TheTerminalsCtrlCReachesDbtOnce) {
  DbtProject project(WAITING_DBT);
  // qel runs on a terminal of its own; ^C there makes the kernel signal its foreground group, which
  // dbt (in a group of its own) is not part of: qel hands it on, once.
  qel::testing::TerminalRun run({qel::testing::binary_dir() + "/bin/qel", "run", "--project-dir", project.dir},
                                project.env());
  ASSERT_TRUE(wait_until([&] { return qel::paths::exists(project.dir + "/waiting"); })) << run.output();
  run.ctrl_c();
  const auto status = run.wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 130);
  EXPECT_EQ(project.ints(), "int\n");
  EXPECT_EQ(project.record()["status"], "interrupted");
}

// What the ledger is told of dbt's results: only successes with a relation, of models, seeds and
// snapshots that dbt ran itself, each under the kind retract drops it as.
TEST(DbtLandings, WhichResultsLandAndAsWhat) {
  const qel::Value manifest = qel::parse_json(R"j({"nodes": {
    "seed.s.raw":   {"name": "raw", "alias": "raw", "schema": "main", "resource_type": "seed", "relation_name": "x",
                     "config": {"materialized": "seed"}},
    "model.s.v":    {"name": "v", "alias": "v", "schema": "main", "resource_type": "model", "relation_name": "x",
                     "config": {"materialized": "view"}},
    "model.s.inc":  {"name": "inc", "alias": "inc_alias", "schema": "main_marts", "resource_type": "model",
                     "relation_name": "x", "config": {"materialized": "incremental"}},
    "model.s.mv":   {"name": "mv", "alias": "mv", "schema": "main", "resource_type": "model", "relation_name": "x",
                     "config": {"materialized": "materialized_view"}},
    "snapshot.s.sn": {"name": "sn", "alias": "sn", "schema": "snaps", "resource_type": "snapshot",
                      "relation_name": "x", "config": {"materialized": "snapshot"}},
    "model.s.eph":  {"name": "eph", "alias": "eph", "schema": "main", "resource_type": "model", "relation_name": null,
                     "config": {"materialized": "ephemeral"}},
    "model.s.bad":  {"name": "bad", "alias": "bad", "schema": "main", "resource_type": "model", "relation_name": "x",
                     "config": {"materialized": "table"}},
    "model.s.fed":  {"name": "fed", "alias": "fed", "schema": "main", "resource_type": "model", "relation_name": "x",
                     "config": {"materialized": "f_table"}},
    "test.s.t":     {"name": "t", "alias": "t", "schema": "main", "resource_type": "test", "relation_name": "x",
                     "config": {"store_failures": true}}}})j");
  const qel::Value results = qel::parse_json(R"j({"results": [
    {"unique_id": "seed.s.raw", "status": "success"}, {"unique_id": "model.s.v", "status": "success"},
    {"unique_id": "model.s.inc", "status": "success"}, {"unique_id": "model.s.mv", "status": "success"},
    {"unique_id": "snapshot.s.sn", "status": "success"}, {"unique_id": "model.s.eph", "status": "success"},
    {"unique_id": "model.s.bad", "status": "error"}, {"unique_id": "model.s.gone", "status": "success"},
    {"unique_id": "model.s.fed", "status": "success", "thread_id": "qel-federation"},
    {"unique_id": "test.s.t", "status": "pass"}, "not a result"]})j");
  std::vector<std::vector<std::string>> got;
  for (const auto& l : qel::cli::main::detail::dbt_landings(results, manifest, "dev", "duckdb")) {
    EXPECT_EQ(l.connection, "dev");
    EXPECT_EQ(l.engine, "duckdb");
    EXPECT_EQ(l.lane, "dbt");
    EXPECT_FALSE(l.rows.has_value());
    got.push_back({l.name, l.alias, l.schema.value_or("?"), l.relation, l.kind});
  }
  const std::vector<std::vector<std::string>> want = {
      {"raw", "raw", "main", "main.raw", "seed"},
      {"v", "v", "main", "main.v", "view"},
      {"inc", "inc_alias", "main_marts", "main_marts.inc_alias", "table"},
      {"mv", "mv", "main", "main.mv", "materialized_view"},
      {"sn", "sn", "snaps", "snaps.sn", "snapshot"},
  };
  EXPECT_EQ(got, want);
  // On SQLite the relation is named in the attached file's own `main`, as the seed verb names it.
  const auto lite = qel::cli::main::detail::dbt_landings(results, manifest, "ops", "sqlite");
  ASSERT_FALSE(lite.empty());
  EXPECT_EQ(lite[0].relation, "main.raw");
}

// dbt's landing run takes the turns of every file it writes: the target's own, and those the
// output attaches beside it (a DuckDB `attach:` list's files that are there; SQLite's schema files).
TEST(DbtTargetFiles, TheFilesAnOutputAttachesAreDbtsToo) {
  TempDir dir;
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  write_file(dir / "ref.duckdb", "");
  write_file(dir / "s1.db", "");
  write_file(dir / "profiles.yml",
             "p:\n  target: duck\n  outputs:\n"
             "    duck: {type: duckdb, path: " +
                 (dir / "wh.duckdb") + ", attach: [{path: " + (dir / "ref.duckdb") +
                 ", alias: ref}, {path: " + (dir / "gone.duckdb") +
                 "}]}\n"
                 "    lite: {type: sqlite, schema: main, schemas_and_paths: {main: " +
                 (dir / "wh.db") + ", s1: " + (dir / "s1.db") + "}}\n");
  namespace main = qel::cli::main::detail;
  EXPECT_EQ(main::dbt_target_files(dir.path(), {"run", "--profiles-dir", dir.path()}),
            (std::vector<std::string>{dir / "wh.duckdb", dir / "ref.duckdb"}));
  EXPECT_EQ(main::dbt_target_files(dir.path(), {"run", "--profiles-dir", dir.path(), "--target", "lite"}),
            (std::vector<std::string>{dir / "wh.db", dir / "s1.db"}));
}

// qel's own texts (the base views' marker, the starter files) name a verb that no entry of the verb
// table serves: README's list of what qel does not do names it and what to use instead, until the
// table gains it; it says too how to point qel at a transfer tool, which qel installs none of.
TEST(Readme, NamesTheVerbsTheTextsMentionButNoEntryServes) {
  const std::string readme = qel::files::read_regular_text(qel::paths::join(qel::testing::source_dir(), "README.md"));
  const auto start = readme.find("## What qel does not do yet");
  ASSERT_NE(start, std::string::npos);
  const std::string section = readme.substr(start, readme.find("\n## ", start + 1) - start);
  for (const char* verb : {"generate-base-views"}) {
    for (const auto& v : qel::cli::main::verbs()) EXPECT_NE(v.name, verb);
    EXPECT_NE(section.find(std::string("`qel ") + verb + "`"), std::string::npos) << verb;
  }
  for (const char* instead : {"`QEL_SLING_BINARY`", "`propose_base_views`", "`generate_sources`"})
    EXPECT_NE(section.find(instead), std::string::npos) << instead;
}
