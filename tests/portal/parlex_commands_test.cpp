/*
 * Checks what applying a proposal does for the kinds run, shell, job, propagate and
 * metadata_export, and the command runner, command whitelist and cron arithmetic beneath them.
 * Most tests go through apply(), which registers a proposal and applies it by id, then compare the
 * whole result or the refusal's status and text. Shell scripts stand in for `qel`, a manual clock
 * replaces long waits, and a seam replaces planning and execution for propagate. The proposals,
 * the self program and the seam are process-wide, so the fixture puts them back after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "parlex_testing.hpp"
#include "qel/cli/vetmark.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/threads.hpp"
#include "qel/metadata/propagate.hpp"
#include "qel/metadata/store.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/portal/scheduler.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
namespace scheduler = qel::portal::scheduler;
namespace propagate = qel::metadata::propagate;
using qel::Value;
using qel::cli::vetmark::InvalidValue;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::keys;
using qel::testing::read_file;
using qel::testing::refusal;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Whether a process is gone (or a zombie nobody will run again).
bool gone(pid_t pid) {
  // Polls, because a killed process may take a moment to disappear. An orphan can also stay a
  // zombie until its new parent reaps it, and that counts as gone.
  return qel::testing::wait_until([pid] {
    // Signal 0 delivers nothing; the call only tells whether the process can be found.
    if (::kill(pid, 0) != 0) return true;
    const auto stat = qel::files::try_read_text("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The process name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one to trust. In "123 (sleep) Z 1" it is at index 10, and the state letter at 12.
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
  });
}

// Gives each test its own home, program folder and project. They are separate folders, so the
// event log and the fake programs never appear among the project's files.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path());
    // The private folder comes first, so a fake `qel` wins over an installed one, while the
    // scripts still find sleep, mv and the like in the system folders.
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
    parlex::PROPOSALS.clear();
    write_file(dir / "dbt_project.yml", "name: p\n");
  }
  void TearDown() override {
    parlex::PROPOSALS.clear();
    // Both settings outlive a test object. The seam's functions may hold references to a finished
    // test's locals, so they must be dropped before another test plans.
    parlex::detail::set_self_program("");
    propagate::detail::set_plan_seam(nullptr, nullptr);
  }
  // A `qel` on PATH: a shell script with `body`.
  void fake_qel(const std::string& body) {
    write_file(bin / "qel", "#!/bin/sh\n" + body + "\n");
    ::chmod((bin / "qel").c_str(), 0755);
  }
  // apply_proposal gets only the id, so it works on what new_proposal stored. A refusal leaves
  // here as an exception, which the tests catch with refusal() or EXPECT_THROW.
  Value apply(const std::string& kind, const Value& f) {
    const Value p = parlex::detail::new_proposal(kind, f);
    return parlex::apply_proposal(nullptr, dir.path(), p["id"]);
  }
  // A log that was never written reads as empty text, so a search in it fails cleanly instead of
  // throwing.
  std::string events() { return qel::files::try_read_text(home / ".qel/events.jsonl").value_or(""); }

  EnvGuard env;
  TempDir home;
  TempDir bin;
  TempDir dir;
};

}  // namespace

// ---------------------------------------------------------------- qel's own command

TEST_F(Commands, RunQelReportsStatusAndTheLastFortyLines) {
  struct Case {
    std::string script;
    std::vector<std::string> argv;
    bool ok;
    int code;
    std::string output;
  };
  std::string last40;
  // The script prints 98 lines and one error line. With the empty line that separates the two
  // streams this makes 100 lines, so the last 40 start at o61: 38 lines of output, the empty one
  // and e1.
  for (int i = 61; i <= 98; ++i) last40 += "o" + std::to_string(i) + "\n";
  last40 += "\ne1";
  const std::vector<Case> cases = {
      {"", {"compile"}, true, 0, ""},
      {"printf 'a\\nb\\n'; echo err >&2", {"compile"}, true, 0, "a\nb\n\nerr"},
      {"i=1; while [ $i -le 98 ]; do echo o$i; i=$((i+1)); done; echo e1 >&2", {"x"}, true, 0, last40},
      {"exit 2", {"run"}, false, 2, ""},
      {"echo \"$PWD|$*\"", {"run", "--select", "a b"}, true, 0, "PWD|run --select a b\n"},
      {"echo postgres://u:hunter2@h/db", {"x"}, true, 0, "postgres://u:****@h/db"},
  };
  for (const auto& c : cases) {
    fake_qel(c.script);
    const Value r = parlex::run_qel(dir.path(), c.argv);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"ok", "command", "returncode", "output"}));
    std::string command = "qel";
    for (const auto& a : c.argv) command += " " + a;
    EXPECT_EQ(r["command"], command);
    EXPECT_EQ(r["ok"], c.ok) << c.script;
    EXPECT_EQ(r["returncode"], c.code) << c.script;
    std::string want = c.output;
    // "PWD" stands for the project folder with its links resolved. substr(3) drops just that word
    // and keeps the rest, from the bar on.
    if (want.rfind("PWD|", 0) == 0) want = qel::paths::realpath(dir.path()) + want.substr(3);
    // This row's expected text serves only to pick it out: the check is that the password is
    // absent, not how the masked address looks.
    if (want == "postgres://u:****@h/db") {
      EXPECT_EQ(r["output"].get<std::string>().find("hunter2"), std::string::npos);
    } else {
      EXPECT_EQ(r["output"], want) << c.script;
    }
  }
}

TEST_F(Commands, WithoutQelOnPathTheRunningProgramIsStarted) {
  env.set("PATH", "/usr/bin:/bin");
  // With a `qel` installed in a system folder the fallback would never be reached and the test
  // would prove nothing, so it stops here.
  ASSERT_EQ(qel::process::which("qel"), "");
  write_file(bin / "self", "#!/bin/sh\necho \"self $*\"\n");
  ::chmod((bin / "self").c_str(), 0755);
  parlex::detail::set_self_program(bin / "self");
  Value r = parlex::run_qel(dir.path(), {"compile"});
  // The reported command reads `qel` whatever program was really started.
  EXPECT_EQ(r["command"], "qel compile");
  EXPECT_EQ(r["output"], "self compile\n");

  // The real binary, as the suite process would run itself.
  parlex::detail::set_self_program(qel::testing::binary_dir() + "/bin/qel");
  r = parlex::run_qel(dir.path(), {"--help"});
  EXPECT_EQ(r["ok"], true);
  EXPECT_NE(r["output"].get<std::string>().find("vetmark"), std::string::npos);
}

TEST_F(Commands, RunQelPastItsTimeOutKillsTheGroupAndAnswersWithoutAStatus) {
  auto manual = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(manual);
  // The background sleep is a grandchild of the test. Its pid is written under another name and
  // then renamed, so the file is complete once it can be seen. The final wait keeps the shell
  // alive alongside it.
  fake_qel("sleep 1000 & echo $! > grandchild.part; mv grandchild.part grandchild; wait");
  auto pending = std::async(std::launch::async, [&] { return parlex::run_qel(dir.path(), {"run"}, 5); });
  ASSERT_TRUE(qel::testing::wait_until([&] { return qel::paths::exists(dir / "grandchild"); }));
  // The clock may move only once the runner sleeps on it; an earlier advance could pass before the
  // time limit has begun to count.
  ASSERT_TRUE(manual->wait_for_sleepers(1));
  manual->advance(std::chrono::seconds(5));
  // Anything the runner still waits for on this clock after the limit would block for good, so the
  // clock is pushed on by 2 s at each turn until the answer is there.
  while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    manual->advance(std::chrono::seconds(2));
  const Value r = pending.get();
  // The whole value is compared, which also shows that there is no returncode key after a
  // time-out.
  EXPECT_EQ(r, fields({{"ok", false}, {"command", "qel run"}, {"output", "timed out after 5s"}}));
  // The runner started only the shell, so the end of the sleep shows that the whole process group
  // was killed.
  EXPECT_TRUE(gone(std::stoi(read_file(dir / "grandchild"))));
}

// ---------------------------------------------------------------- "run" and "shell"

TEST_F(Commands, RunApplyAnswersTheRunnersResultAndTheWhitelistRefuses) {
  fake_qel("echo ran \"$@\"");
  const Value r = apply("run", fields({{"command", "run --select 'a b'"}, {"label", "qel run"}}));
  // For this kind the answer is the runner's own result, without the applied and kind keys that
  // other kinds return. The quoted 'a b' was a single argument; its quotes are gone because the
  // command is shown joined by spaces.
  EXPECT_EQ(r, fields({{"ok", true},
                       {"command", "qel run --select a b"},
                       {"returncode", 0},
                       {"output", "ran run --select a b\n"}}));
  EXPECT_NE(events().find(R"("tool": "", "outcome": "applied")"), std::string::npos) << events();
  // A command outside the whitelist surfaces as InvalidValue whether it is a real subcommand, like
  // serve, or a foreign program.
  EXPECT_THROW(apply("run", fields({{"command", "serve"}})), InvalidValue);
  EXPECT_THROW(apply("run", fields({{"command", "rm -rf /"}})), InvalidValue);
}

TEST_F(Commands, ValidateCommandSplitsLikeAShellWithoutExpanding) {
  struct Case {
    std::string command;
    std::vector<std::string> argv;  // empty: refused
  };
  // A leading `qel` is optional and dropped, so "qel" alone leaves nothing to run and is refused
  // like an empty command. $HOME, backticks and ";ls" come through as literal words, since no
  // shell sees them. The unclosed quote is refused although its verb is allowed.
  const std::vector<Case> cases = {
      {"run", {"run"}},
      {"qel build -s 'tag:nightly'", {"build", "-s", "tag:nightly"}},
      {"run --vars \"{a: 1}\"", {"run", "--vars", "{a: 1}"}},
      {"run -s $HOME `id` ;ls", {"run", "-s", "$HOME", "`id`", ";ls"}},
      {"vetmark", {"vetmark"}},
      {"source freshness", {"source", "freshness"}},
      {"", {}},
      {"qel", {}},
      {"serve", {}},
      {"suite --port 1", {}},
      {"kill --all", {}},
      {"init x", {}},
      {"sh -c id", {}},
      {"run 'unclosed", {}},
  };
  for (const auto& c : cases) {
    if (c.argv.empty()) {
      EXPECT_THROW(scheduler::validate_command(c.command, dir.path()), InvalidValue) << c.command;
    } else {
      EXPECT_EQ(scheduler::validate_command(c.command, dir.path()), c.argv) << c.command;
    }
  }
}

// A path option's value, read from the project folder where the command runs, must name a place
// inside the project, however the option is written; the profiles folder in use may be named too.
// APPLY judges the command again.
TEST_F(Commands, APathOptionMustNameAPlaceInsideTheProject) {
  TempDir elsewhere;
  // By its text out_link/t lies in the project; only following the link shows that it does not.
  std::filesystem::create_symlink(elsewhere.path(), dir / "out_link");
  write_file(elsewhere / "profiles.yml", "p:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: x.duckdb}\n");
  const std::string out = elsewhere / "target";
  // The accepted rows hold values that only resemble paths: the text inside --vars, the format
  // after `ls --output`, the names after --profile and --target. The refused rows spell a path
  // option in other ways: joined with "=", glued to its letter (-r/tmp), bundled (-xo) or
  // shortened (--proj). A value may even begin with a dash: "-/../../elsewhere" comes down to
  // "../elsewhere".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"compile --target-path target/alt --log-path logs --state state/prod --vars '{dir: " + out + "}'", true},
      {"source freshness -o target/sources.json", true},
      {"ls --output json --output-keys name", true},
      {"run --project-dir . --profile dev --target dev -t dev -s +orders", true},
      {"compile --target-path " + out, false},
      {"compile --target-path=" + out, false},
      {"compile --target-path ../elsewhere", false},
      {"compile --target-path out_link/t", false},
      {"run --log-path ~/logs", false},
      {"run --state " + out + " --defer", false},
      {"build --defer-state=" + out, false},
      {"run -r " + out + "/timing.txt", false},
      {"run -r/tmp/timing.txt", false},
      {"source freshness -xo " + out + "/sources.json", false},
      {"seed --proj " + out, false},
      {"run --partial-parse --partial-parse-file-path " + out + "/pp.msgpack", false},
      {"run --partial-parse-file-path " + out + "/pp.msgpack --partial-parse", false},
      {"compile --target-path -/../../elsewhere", false},
      {"run --profiles-dir " + elsewhere.path(), false},
  };
  for (const auto& [command, inside] : cases) {
    if (inside) {
      EXPECT_NO_THROW(scheduler::validate_command(command, dir.path())) << command;
      continue;
    }
    try {
      scheduler::validate_command(command, dir.path());
      ADD_FAILURE() << "not refused: " << command;
    } catch (const InvalidValue& e) {
      // InvalidValue is also thrown for an unknown verb or a bad quote, so the text has to show
      // that the path was the reason.
      EXPECT_NE(std::string(e.what()).find("lies outside the project"), std::string::npos) << e.what();
    }
  }
  // The profiles folder the project reads already changes nothing.
  env.set("DBT_PROFILES_DIR", elsewhere.path());
  // The same command was refused in the table above; only DBT_PROFILES_DIR has changed in between.
  EXPECT_NO_THROW(scheduler::validate_command("run --profiles-dir " + elsewhere.path(), dir.path()));
  env.unset("DBT_PROFILES_DIR");

  // APPLY judges the command again.
  fake_qel("mkdir -p " + out);
  EXPECT_THROW(apply("run", fields({{"command", "compile --target-path " + out}})), InvalidValue);
  // The fake program would have created this folder, so its absence shows that the refusal came
  // before anything was started.
  EXPECT_FALSE(qel::paths::exists(out));
}

TEST_F(Commands, ShellJoinsOutputKeepsTheTailAndReportsStatusOrSignal) {
  struct Case {
    std::string command;
    int exit_code;
    std::string output;
  };
  // Of these 10000 characters the last 4000 are expected back, hence substr(6000) in the table
  // below.
  const std::string digits = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += static_cast<char>('0' + i % 10);
    return s;
  }();
  // Both streams arrive in one text, in the order written. A command ended by a signal reports the
  // negative signal number, so kill -9 gives -9.
  const std::vector<Case> cases = {
      {"printf a; printf b >&2", 0, "ab"},
      {"exit 3", 3, ""},
      {"kill -9 $$", -9, ""},
      {"printf " + digits, 0, digits.substr(6000)},
      {"pwd", 0, qel::paths::realpath(dir.path()) + "\n"},
  };
  for (const auto& c : cases) {
    const Value p = parlex::detail::new_proposal("shell", fields({{"command", c.command}, {"content", "why"}}));
    const Value r = parlex::apply_proposal(nullptr, dir.path(), p["id"]);
    // A failing command still counts as applied: the result has the same keys, and only exit_code
    // tells the failure.
    EXPECT_EQ(r, fields({{"applied", p["id"]}, {"kind", "shell"}, {"exit_code", c.exit_code}, {"output", c.output}}))
        << c.command;
  }
}

TEST_F(Commands, ShellPastTenMinutesIs504AndLeavesNoProcessBehind) {
  auto manual = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(manual);
  const Value p = parlex::detail::new_proposal(
      "shell", fields({{"command", "sleep 1000 & echo $! > gc.part; mv gc.part gc; wait"}}));
  // refusal() catches the exception inside the worker thread and returns status and text, so the
  // future carries a plain pair.
  auto pending = std::async(std::launch::async,
                            [&] { return refusal([&] { parlex::apply_proposal(nullptr, dir.path(), p["id"]); }); });
  ASSERT_TRUE(qel::testing::wait_until([&] { return qel::paths::exists(dir / "gc"); }));
  ASSERT_TRUE(manual->wait_for_sleepers(1));
  // One second short of the limit the command must still be running; the next second makes 600,
  // the ten minutes. The 50 ms are real time, in which a limit set too low would show.
  manual->advance(std::chrono::seconds(599));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  manual->advance(std::chrono::seconds(1));
  while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    manual->advance(std::chrono::seconds(2));
  EXPECT_EQ(pending.get(), std::make_pair(504, std::string("command timed out after 10 minutes")));
  EXPECT_TRUE(gone(std::stoi(read_file(dir / "gc"))));
}

// ---------------------------------------------------------------- "job"

TEST_F(Commands, JobSavesThroughTheSchedulerAndRefusesWhatItRefuses) {
  // The word "manual" and a missing cron both end as a null cron, and such a job has no next run.
  const Value manual = apply("job", fields({{"name", "nightly"}, {"command", "build"}, {"cron", "manual"}}));
  EXPECT_EQ(keys(manual), (std::vector<std::string>{"applied", "kind", "job", "next_run"}));
  EXPECT_EQ(manual["job"]["cron"], nullptr);
  EXPECT_EQ(manual["next_run"], nullptr);
  const Value none = apply("job", fields({{"name", "other"}, {"command", "run"}}));
  EXPECT_EQ(none["job"]["cron"], nullptr);
  const Value timed = apply("job", fields({{"name", "five"}, {"command", "run -s a"}, {"cron", "*/5 * * * *"}}));
  EXPECT_EQ(timed["job"]["cron"], "*/5 * * * *");
  // The time depends on the real clock, so only its shape is checked: a minute ending in 0 or 5,
  // zero seconds and no zone.
  EXPECT_TRUE(qel::Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d[05]:00$)").fullmatch(timed["next_run"].get<std::string>()))
      << timed["next_run"];
  EXPECT_EQ(scheduler::list_jobs(dir.path())["jobs"].size(), 3u);

  // In order: a name already taken, a blank name, a command off the whitelist, a cron with three
  // fields instead of five, and a minute beyond 59.
  for (const auto& bad :
       {fields({{"name", "nightly"}, {"command", "run"}}), fields({{"name", "  "}, {"command", "run"}}),
        fields({{"name", "x"}, {"command", "serve"}}), fields({{"name", "y"}, {"command", "run"}, {"cron", "* * *"}}),
        fields({{"name", "z"}, {"command", "run"}, {"cron", "61 * * * *"}})}) {
    EXPECT_EQ(refusal([&] { apply("job", bad); }).first, 400) << bad;
  }
  // A refused job leaves nothing behind, and the duplicate name did not add a second entry.
  EXPECT_EQ(scheduler::list_jobs(dir.path())["jobs"].size(), 3u);
}

TEST(Scheduler, NextRunIsTheFirstMatchingLocalMinute) {
  EnvGuard env;
  // Cron times are local, so the zone is pinned. tzset makes the C library read TZ again, both
  // here and after the variable is unset at the end.
  env.set("TZ", "UTC");
  ::tzset();
  const double at = 1740924189;  // 2025-03-02T14:03:09Z, a Sunday
  EXPECT_EQ(scheduler::next_run(scheduler::compile_cron("*/5 * * * *"), at), "2025-03-02T14:05:00");
  // From a Sunday, the first day within 1-5 is Monday the 3rd.
  EXPECT_EQ(scheduler::next_run(scheduler::compile_cron("0 6 * * 1-5"), at), "2025-03-03T06:00:00");
  EXPECT_EQ(scheduler::next_run(scheduler::compile_cron("30 2 1 * *"), at), "2025-04-01T02:30:00");
  // 2025, 2026 and 2027 have no 29 February, so the search has to run on into 2028.
  EXPECT_EQ(scheduler::next_run(scheduler::compile_cron("0 0 29 2 *"), at), "2028-02-29T00:00:00");
  // 7 means Sunday, like 0. The minute 14:03 has already begun, nine seconds ago, so it no longer
  // counts and the next match is a week later.
  EXPECT_EQ(scheduler::next_run(scheduler::compile_cron("3 14 * * 7"), at), "2025-03-09T14:03:00");
  env.unset("TZ");
  ::tzset();
}

// ---------------------------------------------------------------- "propagate"

TEST_F(Commands, PropagateRebuildsThePlanAndRunsOnlyWhatIsLeft) {
  // No seam is set yet, so this plans against the project's real store, which holds nothing.
  const Value nothing = apply("propagate", fields({{"plan_lines", Value::array()}, {"connection", "pg"}}));
  EXPECT_EQ(keys(nothing), (std::vector<std::string>{"applied", "kind", "note", "plan"}));
  EXPECT_EQ(nothing["note"], "nothing left to propagate — the store changed since the plan was shown");

  std::optional<std::string> seen_connection;
  std::optional<std::vector<std::string>> seen_select;
  bool captured = false;
  // The first function replaces planning and notes what it was asked for; the second replaces the
  // execution. Both write to this test's locals by reference.
  propagate::detail::set_plan_seam(
      [&](const qel::portal::parlex::ToolIndex*, const std::string&, const std::optional<std::string>& c,
          const std::optional<std::vector<std::string>>& s) {
        seen_connection = c;
        seen_select = s;
        propagate::Plan plan;
        // Both flags must be false, or the apply would stop at the "nothing left" note instead of
        // executing.
        plan.empty = plan.nothing_to_execute = false;
        plan.plan_lines = {"orders: +1 column"};
        plan.refused = Value::parse(R"(["legacy: renamed"])");
        if (s && s->front() == "broken") plan.error = "cannot read the store";
        return plan;
      },
      [&](const propagate::Plan&, bool capture) {
        captured = capture;
        propagate::Outcome o;
        o.outcome_lines = {"orders rebuilt"};
        o.incorporated = Value::parse(R"(["orders@2"])");
        o.run_output = "1 of 1 OK";
        return o;
      });
  const Value r = apply("propagate", fields({{"connection", "pg"}, {"select", "orders"}}));
  // The proposal's id is not known here, so applied is compared with itself; every other field is
  // checked for real. The single name in select reached the plan as a list of one.
  EXPECT_EQ(r, fields({{"applied", r["applied"]},
                       {"kind", "propagate"},
                       {"plan", Value::parse(R"(["orders: +1 column"])")},
                       {"result", Value::parse(R"(["orders rebuilt"])")},
                       {"ok", true},
                       {"refused", Value::parse(R"(["legacy: renamed"])")},
                       {"incorporated", Value::parse(R"(["orders@2"])")},
                       {"output", "1 of 1 OK"},
                       {"note", "carried through — the highlights for the incorporated versions are cleared"}}));
  EXPECT_EQ(seen_connection, "pg");
  EXPECT_EQ(seen_select, std::vector<std::string>{"orders"});
  EXPECT_TRUE(captured);
  // An error inside the plan becomes a 400 with the plan's own text.
  EXPECT_EQ(refusal([&] {
              apply("propagate", fields({{"select", "broken"}}));
            }),
            std::make_pair(400, std::string("cannot read the store")));
  apply("propagate", fields({}));
  EXPECT_EQ(seen_connection, std::nullopt);
}

// ---------------------------------------------------------------- "metadata_export"

// An export never writes into the project's own areas (qel's, dbt's, the models' and the like),
// links followed; anywhere else an existing file keeps a backup, as a "file" APPLY does.
TEST_F(Commands, MetadataExportKeepsOutOfTheProjectsOwnFiles) {
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  const auto entries = [](const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  // The project renames its models and target folders, so the protected areas have to come from
  // this file too: both build and the usual target are refused below.
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\nmodel-paths: [src]\ntarget-path: build\n");
  for (const char* job : {"a", "b", "c"}) qel::portal::scheduler::save_job(dir.path(), job, "run", std::nullopt, true);
  const std::string jobs = read_file(qel::portal::scheduler::jobs_path(dir.path()));
  write_file(dir / "target/manifest.json", "{\"nodes\": {}}");
  // Gives the private area a second name, which a check of the path's text alone would miss.
  ASSERT_EQ(::symlink((dir / ".qel").c_str(), (dir / "private").c_str()), 0);
  struct Case {
    const char* fmt;
    const char* out;
    const char* area;
  };
  // For csv the out value is a folder, for the other formats here a file. The area column names
  // the real place, so private/scheduler is expected to be reported as .qel.
  const std::vector<Case> cases = {
      {"json", ".qel/scheduler/jobs.json", ".qel"},
      {"json", "target/manifest.json", "target"},
      {"json", "build/x.json", "build"},
      {"csv", "dbt_packages/meta", "dbt_packages"},
      {"csv", "logs", "logs"},
      {"json", "src/meta.json", "src"},
      {"xlsx", "seeds/meta.xlsx", "seeds"},
      {"csv", "snapshots", "snapshots"},
      {"json", "macros/m.json", "macros"},
      {"json", "tests/t.json", "tests"},
      {"json", "./x/../.qel/metadata.json", ".qel"},
      {"csv", "private/scheduler", ".qel"},
  };
  for (const auto& c : cases) {
    // The message shows the path tidied but with links left as written:
    // "./x/../.qel/metadata.json" becomes ".qel/metadata.json", while "private/scheduler" stays.
    const std::string rel = qel::paths::normpath(c.out);
    EXPECT_EQ(refusal([&] {
                apply("metadata_export", fields({{"fmt", c.fmt}, {"out", c.out}}));
              }),
              std::make_pair(400, "'" + rel + "' is inside " + c.area + "/, which an export never writes"))
        << c.out;
  }
  EXPECT_EQ(read_file(qel::portal::scheduler::jobs_path(dir.path())), jobs);
  EXPECT_EQ(read_file(dir / "target/manifest.json"), "{\"nodes\": {}}");
  for (const char* made :
       {"build", "dbt_packages", "logs", "src", "seeds", "snapshots", "macros", "tests", ".qel/metadata.json"})
    EXPECT_FALSE(qel::paths::lexists(dir / made)) << made;
  // No backup or half-written file may lie beside the jobs either.
  EXPECT_EQ(entries(dir / ".qel/scheduler"), std::vector<std::string>{"jobs.json"});

  // Elsewhere an existing file (and each of a csv export's) keeps its old text in a backup.
  write_file(dir / "reports/catalog.json", "mine\n");
  write_file(dir / "reports/sources.csv", "mine too\n");
  // The old name, fourteen digits, a counter if needed, then .bak.
  const qel::Regex backup_name(R"(^reports/(catalog\.json|sources\.csv)\.\d{14}(-\d+)?\.bak$)");
  for (const char* fmt : {"json", "csv"}) {
    // For csv only sources.csv existed before, so the note names one backup although the export
    // writes several files.
    const Value r =
        apply("metadata_export",
              fields({{"fmt", fmt}, {"out", std::string(fmt) == "json" ? "reports/catalog.json" : "reports"}}));
    const std::string note = r["note"].get<std::string>();
    const auto kept = qel::Regex(R"(the old file kept as (\S+)\))").search(note);
    ASSERT_TRUE(kept) << note;
    EXPECT_TRUE(backup_name.fullmatch(kept->str(1))) << note;
    EXPECT_EQ(read_file(dir / kept->str(1)), std::string(fmt) == "json" ? "mine\n" : "mine too\n");
  }
  // The export's own folder holds its earlier exports alone: they are replaced.
  apply("metadata_export", fields({{"fmt", "json"}}));
  apply("metadata_export", fields({{"fmt", "json"}}));
  // .qel is closed to a named out, yet it is where an export goes when none is given. The second
  // run replaced the first without a backup.
  EXPECT_EQ(entries(dir / ".qel/exports"), std::vector<std::string>{"metadata.json"});
}

TEST_F(Commands, MetadataExportWritesTheStoreWithinTheProject) {
  qel::metadata::store::MetadataStore store(dir.path());
  qel::metadata::store::Capture capture;
  capture.seen = {{"main", "orders"}};
  // The third value of a column decides the constraint: id carries 1 and becomes the single
  // constraint found in the export below, amount carries 0 and adds none.
  capture.columns[{"main", "orders"}] = {{"id", "INTEGER", 1}, {"amount", "DOUBLE", 0}};
  store.record_capture("pg", std::nullopt, capture, true);
  store.close();

  // A null connection and an empty since set no bounds. For json, an out without a file name is
  // taken as a folder and gets metadata.json.
  const Value r = apply("metadata_export", fields({{"label", "metadata export"},
                                                   {"fmt", "json"},
                                                   {"out", "exports"},
                                                   {"connection", nullptr},
                                                   {"table", "orders"},
                                                   {"since", ""}}));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"applied", "kind", "paths", "counts", "empty", "note"}));
  EXPECT_EQ(r["paths"], Value::parse(R"(["exports/metadata.json"])"));
  EXPECT_EQ(r["counts"], Value::parse(R"({"sources": 1, "columns": 2, "constraints": 1, "changes": 1})"));
  EXPECT_EQ(r["empty"], false);
  const Value doc = Value::parse(read_file(dir / "exports/metadata.json"));
  EXPECT_EQ(doc["constraints"][0]["columns"], "id");

  // The capture was recorded just now, so it falls within the last seven days and its change is
  // counted.
  const Value csv = apply("metadata_export", fields({{"fmt", "csv"}, {"since", "7d"}, {"version_from", 0}}));
  EXPECT_EQ(csv["paths"], Value::parse(R"([".qel/exports/sources.csv", ".qel/exports/columns.csv",
                                            ".qel/exports/constraints.csv", ".qel/exports/changes.csv"])"));
  EXPECT_EQ(csv["counts"]["changes"], 1);
  // A bound in the far future leaves out the one change.
  const Value later = apply("metadata_export", fields({{"fmt", "csv"}, {"since", "2999-01-01"}, {"out", "later"}}));
  EXPECT_EQ(later["counts"]["changes"], 0);
  EXPECT_EQ(later["counts"]["sources"], 1);  // the time bounds the changes only

  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "linked").c_str()), 0);
  // Each row has one fault: a since that is no date, an unknown format, a version that is no
  // number, a path climbing out, and a path leaving through a link.
  for (const auto& bad :
       {fields({{"fmt", "json"}, {"since", "last tuesday"}, {"out", "x1"}}), fields({{"fmt", "xml"}, {"out", "x2"}}),
        fields({{"fmt", "json"}, {"version_to", "two"}, {"out", "x3"}}),
        fields({{"fmt", "json"}, {"out", "../escape"}}), fields({{"fmt", "json"}, {"out", "linked/deeper"}})}) {
    EXPECT_EQ(refusal([&] { apply("metadata_export", bad); }).first, 400) << bad;
  }
  EXPECT_EQ(refusal([&] {
              apply("metadata_export", fields({{"fmt", "json"}, {"out", "/tmp/elsewhere"}}));
            }),
            std::make_pair(400, std::string("writes are confined to the project")));
  // The bad since was noticed before anything was written: the out folder does not exist.
  EXPECT_FALSE(qel::paths::exists(dir / "x1"));
  EXPECT_FALSE(qel::paths::exists(qel::paths::dirname(dir.path()) + "/escape"));
  EXPECT_FALSE(qel::paths::exists(outside / "deeper"));
}
