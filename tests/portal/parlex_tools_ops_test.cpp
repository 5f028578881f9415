// The tool branches that check a connection, draft its sources, compile the project, propose runs
// and jobs and save assets: through execute_tool, on real DuckDB, SQLite and PostgreSQL through
// the transfer stand-in, real child processes and the scheduler's own files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/yaml.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/portal/scheduler.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
namespace scheduler = qel::portal::scheduler;
using namespace std::chrono_literals;
using qel::Value;
using qel::testing::content;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::keys;
using qel::testing::landed;
using qel::testing::run_duckdb;
using qel::testing::run_sqlite;
using qel::testing::TempDir;
using qel::testing::write_file;
using qel::utils::project::ProjectIndex;

namespace {

// What the chat host lent the last save_asset call.
struct SavedCall {
  std::string dir, name, description, sql;
  Value chart;
};
SavedCall last_saved;

Value no_rows_sql(ProjectIndex&, const std::string&, const std::string&) {
  return fields({{"columns", Value::array()}, {"rows", Value::array()}});
}

Value fake_save(const std::string& dir, const std::string& name, const std::string& description, const std::string& sql,
                const Value& chart) {
  last_saved = {dir, name, description, sql, chart};
  return fields({{"saved", name}, {"where", "memory"}});
}

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    parlex::register_chat_host({no_rows_sql, fake_save});
    env.set("HOME", home / "home");
    qel::testing::use_sling_standin(env, home.path());
    parlex::PROPOSALS.clear();
  }
  void TearDown() override {
    parlex::PROPOSALS.clear();
    parlex::detail::set_self_program("");
    parlex::register_chat_host({});
  }

  // The project with these outputs (YAML lines under `outputs:`).
  void project(const std::string& outputs) {
    write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
    write_file(dir / "profiles.yml", "shop:\n  target: dev\n  outputs:\n" + outputs);
    index = std::make_unique<ProjectIndex>(dir.path(), dir.path());
  }
  Value call(const std::string& name, const Value& args = Value::object(), parlex::ProposalList* list = nullptr) {
    return parlex::execute_tool(*index, dir.path(), name, args, list);
  }
  void script(const std::string& text) { qel::testing::sling_script(env, home.path(), text); }
  // A `qel` on PATH: a shell script with `body`.
  void fake_qel(const std::string& body) {
    write_file(bin / "qel", "#!/bin/sh\n" + body + "\n");
    ::chmod((bin / "qel").c_str(), 0755);
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
  }

  EnvGuard env;
  TempDir home;
  TempDir bin;
  TempDir dir;
  std::unique_ptr<ProjectIndex> index;
};

// ---------------------------------------------------------------- connection health

TEST_F(Ops, ConnectionHealthOnEveryKindOfOutput) {
  run_duckdb(dir / "wh.duckdb", {"create schema sales", "create table sales.orders(id int)"});
  run_duckdb(dir / "void.duckdb", {});
  run_sqlite(dir / "lite.db", "create table orders(id int);");
  run_sqlite(dir / "empty.db", "create table t(x int); drop table t;");
  const std::string long_type(500, 'x');
  project("    wh: {type: duckdb, path: " + (dir / "wh.duckdb") +
          "}\n"
          "    void: {type: duckdb, path: " +
          (dir / "void.duckdb") +
          "}\n"
          "    lite: {type: sqlite, schemas_and_paths: {main: " +
          (dir / "lite.db") +
          "}}\n"
          "    empty: {type: sqlite, schemas_and_paths: {main: " +
          (dir / "empty.db") +
          "}}\n"
          "    down: {type: postgres, host: 127.0.0.1, port: " +
          std::to_string(qel::testing::free_port()) +
          ", user: u, password: hunter2-secret, dbname: d, schema: public, retries: 0}\n"
          "    lake: {type: filesystem, path: " +
          (dir / "lake") +
          "}\n"
          "    bucket: {type: s3, region: eu-west-1}\n"
          "    my: {type: mysql, host: h, user: u, password: p, schema: s}\n"
          "    odd: {type: " +
          long_type + "}\n");
  // A pending proposal of an earlier generation, and another: the probe leaves both alone.
  const Value earlier = parlex::detail::new_proposal(
      "file", fields({{"path", "models/x_sources.yml"}, {"content", "x"}, {"label", "generated sources.yml"}}));
  parlex::detail::new_proposal("run", fields({{"command", "run"}, {"label", "qel run"}}));
  const auto store_before = parlex::PROPOSALS.snapshot();
  parlex::ProposalList list = {earlier};

  struct Case {
    std::string name;
    bool ok;
    std::string mapping;
    std::optional<std::string> probe;  // nullopt: no probe key
  };
  const std::string answered = "live metadata query answered";
  const std::string skipped = "skipped (file/bucket — no live ping)";
  const std::string unsupported = "Adapter type '" + long_type + "' not supported. Supported: ";
  const std::vector<Case> cases = {
      {"wh", true, "ok", answered},
      {"void", true, "ok", answered},  // an empty database answers too
      {"lite", true, "ok", answered},
      {"empty", true, "ok", answered},
      {"lake", true, "ok", skipped},
      {"bucket", false, "failed: s3: missing bucket", skipped},
      {"my", true, "ok", std::nullopt},  // no information-schema query: the mapping alone
      {"odd", false, "failed: " + qel::text::cut(unsupported, 200), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value r = call("connection_health", fields({{"connection", c.name}}), &list);
    const Value answer = content(r);
    EXPECT_EQ(r.at("ok"), c.ok);
    EXPECT_EQ(r.at("summary"), c.name + ": " + (c.ok ? "healthy" : "NOT healthy — see detail"));
    EXPECT_EQ(answer.at("connection"), c.name);
    EXPECT_EQ(answer.at("engine"), c.name == "odd" ? long_type : index->output_type(c.name));
    EXPECT_EQ(answer.at("mapping"), c.mapping);
    EXPECT_EQ(answer.contains("probe"), c.probe.has_value());
    if (c.probe) {
      EXPECT_EQ(answer.at("probe"), *c.probe);
    }
  }

  // A stopped server: the probe fails in generate-sources' words, the password never shows.
  const Value down = call("connection_health", fields({{"connection", "down"}}), &list);
  EXPECT_EQ(down.at("ok"), false);
  EXPECT_EQ(keys(content(down)), (std::vector<std::string>{"connection", "engine", "mapping", "probe"}));
  const std::string probe = content(down).at("probe");
  EXPECT_TRUE(qel::text::starts_with(probe, "failed: metadata query failed: ")) << probe;
  EXPECT_EQ(down.dump().find("hunter2"), std::string::npos);

  // A probe failure of 500 characters keeps its first 250.
  script("@run fail 1 Catalog Error: " + std::string(500, 'e') + "\n");
  const std::string cut = content(call("connection_health", fields({{"connection", "down"}}))).at("probe");
  EXPECT_TRUE(qel::text::starts_with(cut, "failed: metadata query failed: ")) << cut;
  EXPECT_EQ(qel::text::length(cut), 8u + 250u);

  // Unknown names list what the profile holds, sorted.
  const std::string available = "bucket, down, empty, lake, lite, my, odd, void, wh";
  for (const Value& arg : {Value("nope"), Value(""), Value(nullptr), Value(false)}) {
    const Value r = call("connection_health", fields({{"connection", arg}}));
    const std::string name = arg == "nope" ? "nope" : "";
    EXPECT_EQ(content(r), fields({{"error", "no connection '" + name + "' — available: " + available}})) << arg;
  }
  ProjectIndex none(home / "none", home / "none");
  EXPECT_EQ(content(parlex::execute_tool(none, dir.path(), "connection_health", fields({{"connection", "wh"}}))),
            fields({{"error", "no connection 'wh' — available: "}}));

  // Read-only: the store, the caller's list and the metadata store are as they were.
  EXPECT_EQ(parlex::PROPOSALS.snapshot(), store_before);
  EXPECT_EQ(list, parlex::ProposalList{earlier});
  EXPECT_FALSE(qel::paths::exists(dir / ".qel/metadata.duckdb"));
}

TEST_F(Ops, ConnectionHealthOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  const std::string wrong = "not-the-pw-" + std::to_string(::getpid());
  std::string bad = qel::testing::postgres_output_yaml(6);
  bad.replace(bad.find("password: "), bad.find('\n', bad.find("password: ")) - bad.find("password: "),
              "password: " + wrong);
  project("    pg:\n" + qel::testing::postgres_output_yaml(6) + "    bad:\n" + bad);
  const Value pg = call("connection_health", fields({{"connection", "pg"}}));
  EXPECT_EQ(pg.at("summary"), "pg: healthy");
  EXPECT_EQ(content(pg).at("probe"), "live metadata query answered");

  const Value r = call("connection_health", fields({{"connection", "bad"}}));
  EXPECT_EQ(r.at("summary"), "bad: NOT healthy — see detail");
  EXPECT_EQ(content(r).at("mapping"), "ok");
  const std::string probe = content(r).at("probe");
  EXPECT_TRUE(qel::text::starts_with(probe, "failed: metadata query failed: ")) << probe;
  EXPECT_EQ(r.dump().find(wrong), std::string::npos) << probe;
  EXPECT_EQ(r.dump().find(std::getenv("PGPASSWORD")), std::string::npos);
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
}

// ---------------------------------------------------------------- generate_sources

TEST_F(Ops, GenerateSourcesForOneConnection) {
  run_duckdb(dir / "wh.duckdb", {"create schema sales", "create schema marts", "create table sales.orders(id int)",
                                 "create table sales.items(id int)", "create table main.customers(id int)",
                                 "create table marts.m_table(id int)"});
  landed(dir.path(), "m_table");
  project("    wh: {type: duckdb, path: " + (dir / "wh.duckdb") +
          "}\n"
          "    all: {type: duckdb, path: " +
          (dir / "wh.duckdb") + "}\n");
  parlex::ProposalList list;
  const Value r = call("generate_sources", fields({{"connection", "wh"}}), &list);
  EXPECT_EQ(r.at("ok"), true);
  EXPECT_EQ(r.at("summary"),
            "3 table(s), 2 schema(s) · excluded 1 qel-managed relation(s) (1 from ledger) — awaiting APPLY");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("path"), "models/wh_sources.yml");
  EXPECT_EQ(content(r), fields({{"proposal_id", list[0].at("id")},
                                {"engine", "duckdb"},
                                {"schemas", 2},
                                {"tables", 3},
                                {"excluded", 1},
                                {"excluded_ledger", 1},
                                {"status", "awaiting user APPLY"}}));

  // Only "all" itself sweeps: other spellings are one connection's name (trimmed by the generator).
  const Value spaced = call("generate_sources", fields({{"connection", " all"}}), &list);
  EXPECT_EQ(spaced.at("ok"), true);
  EXPECT_EQ(list.back().at("path"), "models/all_sources.yml");
  EXPECT_EQ(content(call("generate_sources", fields({{"connection", "All"}}))),
            fields({{"error", "no connection named 'All' in this project's profile — available: all, wh"}}));
  EXPECT_EQ(content(call("generate_sources")),
            fields({{"error", "no connection named '' in this project's profile — available: all, wh"}}));
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(Ops, GenerateSourcesSweepsEveryConnection) {
  run_duckdb(dir / "a.duckdb", {"create table orders(id int)"});
  run_sqlite(dir / "c.db", "create table items(id int); create table notes(id int);");
  project("    a_wh: {type: duckdb, path: " + (dir / "a.duckdb") +
          "}\n"
          "    b_bad: {type: mysql, host: h, user: u, password: p, schema: s}\n"
          "    c_lite: {type: sqlite, schemas_and_paths: {main: " +
          (dir / "c.db") + "}}\n");
  parlex::ProposalList list;
  const Value r = call("generate_sources", fields({{"connection", "all"}}), &list);
  EXPECT_EQ(r.at("summary"), "2 connection(s) proposed, 1 skipped/failed — awaiting APPLY");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("path"), "models/a_wh_sources.yml");
  EXPECT_EQ(list[1].at("path"), "models/c_lite_sources.yml");
  const Value ledger = content(r).at("ledger");
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[0], fields({{"connection", "a_wh"},
                               {"engine", "duckdb"},
                               {"tables", 1},
                               {"schemas", 1},
                               {"excluded", 0},
                               {"excluded_ledger", 0}}));
  EXPECT_EQ(ledger[1], fields({{"connection", "b_bad"},
                               {"engine", "mysql"},
                               {"error", "generate-sources doesn't know engine type 'mysql' yet"}}));
  EXPECT_EQ(ledger[2], fields({{"connection", "c_lite"},
                               {"engine", "sqlite"},
                               {"tables", 2},
                               {"schemas", 1},
                               {"excluded", 0},
                               {"excluded_ledger", 0}}));
  EXPECT_EQ(content(r).dump().find("proposal"), std::string::npos);

  ProjectIndex none(home / "none", home / "none");
  EXPECT_EQ(content(parlex::execute_tool(none, dir.path(), "generate_sources", fields({{"connection", "all"}}))),
            fields({{"error", "this project's profile has no connections"}}));
}

// ---------------------------------------------------------------- compile_project

TEST_F(Ops, CompileProjectReportsTheRun) {
  project("");
  fake_qel("echo compiling \"$@\"");
  const Value ok = call("compile_project", fields({{"ignored", "yes"}}));
  EXPECT_EQ(ok.at("ok"), true);
  EXPECT_EQ(ok.at("summary"), "compiled");
  EXPECT_EQ(content(ok),
            fields({{"ok", true}, {"command", "qel compile"}, {"returncode", 0}, {"output", "compiling compile\n"}}));

  fake_qel("echo 'Compilation Error in model m' >&2; exit 2");
  const Value failed = call("compile_project");
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_EQ(failed.at("summary"), "compile FAILED");
  EXPECT_EQ(content(failed).at("returncode"), 2);
  EXPECT_EQ(content(failed).at("output"), "\nCompilation Error in model m");
}

TEST_F(Ops, CompileProjectStopsAtThreeHundredSeconds) {
  project("");
  auto manual = std::make_shared<qel::threads::ManualClock>();
  qel::threads::ScopedClock scoped(manual);
  fake_qel("touch started; exec sleep 1000");
  auto pending = std::async(std::launch::async, [&] { return call("compile_project"); });
  ASSERT_TRUE(qel::testing::wait_until([&] { return qel::paths::exists(dir / "started"); }));
  ASSERT_TRUE(manual->wait_for_sleepers(1));
  manual->advance(299s);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  manual->advance(1s);
  while (pending.wait_for(20ms) != std::future_status::ready) manual->advance(2s);
  const Value r = pending.get();
  EXPECT_EQ(r.at("summary"), "compile FAILED");
  EXPECT_EQ(content(r), fields({{"ok", false}, {"command", "qel compile"}, {"output", "timed out after 300s"}}));
}

// ---------------------------------------------------------------- propose_run and save_asset

TEST_F(Ops, ProposeRunStoresOnlyWhatTheWhitelistAccepts) {
  project("");
  const Value before = parlex::detail::new_proposal("file", fields({{"path", "models/a.sql"}}));
  parlex::ProposalList list = {before};
  for (const Value& command : {Value("serve"), Value(42), Value(nullptr), Value("run 'open"),
                               Value("compile --target-path /tmp/qel-outside-1")}) {
    const Value r = call("propose_run", fields({{"command", command}}), &list);
    EXPECT_EQ(r.at("ok"), false) << command;
    if (command == 42) {
      EXPECT_TRUE(qel::text::starts_with(content(r).at("error").get<std::string>(), "'42' is not a qel command"));
    }
  }
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(parlex::PROPOSALS.snapshot().size(), 1u);

  const Value r = call("propose_run", fields({{"command", "  run --select a  "}}), &list);
  EXPECT_EQ(r.at("summary"), "proposed qel   run --select a   — awaiting APPLY");
  ASSERT_EQ(list.size(), 2u);
  const Value& p = list.back();
  EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "kind", "command", "label"}));
  EXPECT_EQ(p.at("command"), "  run --select a  ");
  EXPECT_EQ(p.at("label"), "qel   run --select a  ");
  EXPECT_EQ(content(r), fields({{"proposal_id", p.at("id")}, {"status", "awaiting user APPLY"}}));

  // Without a list the proposal is stored all the same.
  const Value alone = call("propose_run", fields({{"command", "build"}}));
  EXPECT_EQ(parlex::PROPOSALS.snapshot().back().second.at("id"), content(alone).at("proposal_id"));
}

TEST_F(Ops, SaveAssetHandsTheChatHostAChartObjectOrNone) {
  project("");
  const Value chart = fields({{"type", "bar"}, {"x", "day"}});
  const Value r =
      call("save_asset", fields({{"name", "daily"}, {"sql", "select 1"}, {"chart", chart}, {"description", "mine"}}));
  EXPECT_EQ(r.at("summary"), "saved 'daily'");
  EXPECT_EQ(content(r), fields({{"saved", "daily"}, {"where", "memory"}}));
  EXPECT_EQ(last_saved.dir, dir.path());
  EXPECT_EQ(last_saved.description, "saved by Ozmer");
  EXPECT_EQ(last_saved.sql, "select 1");
  EXPECT_EQ(last_saved.chart, chart);
  for (const Value& not_chart : {Value::array({1}), Value("bar"), Value(nullptr)}) {
    call("save_asset", fields({{"name", "daily"}, {"sql", "select 1"}, {"chart", not_chart}}));
    EXPECT_TRUE(last_saved.chart.is_null()) << not_chart;
  }
}

// ---------------------------------------------------------------- the scheduler's jobs

TEST_F(Ops, ListSchedulerJobsCountsAndMarksAPause) {
  project("");
  EXPECT_EQ(call("list_scheduler_jobs").at("summary"), "0 job(s)");
  scheduler::set_paused(dir.path(), true);
  const Value paused = call("list_scheduler_jobs");
  EXPECT_EQ(paused.at("summary"), "0 job(s) · PAUSED");
  EXPECT_EQ(content(paused), fields({{"jobs", Value::array()}, {"paused", true}}));
  scheduler::set_paused(dir.path(), false);

  scheduler::save_job(dir.path(), "nightly", "build", std::string("0 3 * * *"));
  scheduler::save_job(dir.path(), "adhoc", "run", std::nullopt);
  write_file(dir / ".qel/scheduler/runs/r1.json",
             R"({"job": "nightly", "status": "success", "started_at": "2026-01-01T03:00:00Z"})");
  write_file(dir / ".qel/scheduler/runs/r2.json",
             R"({"job": "nightly", "status": "error", "started_at": "2026-01-02T03:00:00Z"})");
  const Value two = call("list_scheduler_jobs");
  EXPECT_EQ(two.at("summary"), "2 job(s)");
  const Value jobs = content(two).at("jobs");
  EXPECT_EQ(jobs[0].at("name"), "nightly");
  EXPECT_EQ(jobs[0].at("enabled"), true);
  EXPECT_TRUE(jobs[0].at("next_run").is_string());
  EXPECT_EQ(jobs[0].at("last_run"), fields({{"started_at", "2026-01-02T03:00:00Z"}, {"status", "error"}}));
  EXPECT_EQ(jobs[1].at("next_run"), nullptr);
  EXPECT_EQ(jobs[1].at("last_run"), nullptr);

  // A token in a job's command is masked by its shape, whatever the var it stands under.
  const std::string hook = "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOp";
  scheduler::save_job(dir.path(), "notify", "run-operation notify --args '{channel: ops, hook: " + hook + "}'",
                      std::nullopt);
  const Value listed = call("list_scheduler_jobs");
  EXPECT_EQ(content(listed).at("jobs")[2].at("command"), "run-operation notify --args '{channel: ops, hook: ****}'");
  EXPECT_EQ(listed.dump().find("xoxb-"), std::string::npos) << listed;
}

TEST_F(Ops, JobHistoryStaysOneJsonDocument) {
  project("");
  EXPECT_EQ(call("job_history").at("summary"), "0 run(s) on record");
  write_file(dir / ".qel/scheduler/runs/x.json", R"({"job": "", "status": "success", "started_at": "2026"})");
  write_file(dir / ".qel/scheduler/runs/broken.json", "{not json");
  EXPECT_EQ(call("job_history").at("summary"), "1 run(s) on record");

  // 30 runs of 700 characters and one whose output is far longer than a tail: about 20,000.
  for (int i = 0; i < 30; ++i) {
    Value run = fields({{"job", "big"},
                        {"status", "success"},
                        {"started_at", "2026-01-01T00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z"},
                        {"output", std::string(700, 'a' + i % 26)}});
    write_file(dir / (".qel/scheduler/runs/big-" + std::to_string(i) + ".json"), qel::json_text(run));
  }
  write_file(dir / ".qel/scheduler/runs/big-last.json",
             qel::json_text(fields({{"job", "big"},
                                    {"status", "error"},
                                    {"started_at", "2026-01-01T01:00:00Z"},
                                    {"output", std::string(3000, 'x') + "the end"}})));
  ASSERT_GT(qel::json_text(scheduler::job_history(dir.path(), "big")).size(), 20000u);
  const Value r = call("job_history", fields({{"name", "big"}}));
  EXPECT_EQ(r.at("summary"), "31 run(s) on record");
  const std::string text = r.at("content");
  EXPECT_LE(text.size(), 8000u);
  const Value history = qel::parse_json(text);
  EXPECT_EQ(history.at("truncated"), true);
  const Value& runs = history.at("runs");
  ASSERT_GE(runs.size(), 5u);
  // The newest runs stay; the long output keeps its last 2000 characters.
  EXPECT_EQ(runs[0].at("status"), "error");
  EXPECT_EQ(runs[0].at("output").get<std::string>().size(), 2000u);
  EXPECT_TRUE(qel::text::ends_with(runs[0].at("output").get<std::string>(), "the end"));
  EXPECT_EQ(runs[1].at("started_at"), "2026-01-01T00:29:00Z");
  // One more run would not have fitted.
  Value more = history;
  more["runs"].push_back(runs.back());
  EXPECT_GT(qel::json_text(more).size(), 8000u);
}

TEST_F(Ops, ProposeSchedulerJob) {
  project("");
  parlex::ProposalList list;
  struct Refused {
    Value args;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {fields({{"name", "n"}, {"command", "run"}, {"cron", "* * * *"}}), "invalid cron '* * * *' (5 fields)"},
      {fields({{"name", "n"}, {"command", "run"}, {"cron", "61 * * * *"}}), "invalid cron '61 * * * *' (5 fields)"},
      // The command is judged before the schedule.
      {fields({{"name", "n"}, {"command", "serve"}, {"cron", "* * * *"}}), "'qel serve' cannot be run from the portal"},
      {fields({{"name", "n"}, {"command", "build --log-path=/tmp/qel-outside-2"}}),
       "--log-path '/tmp/qel-outside-2' lies outside the project: a command run from the portal reads and writes "
       "inside the project folder only"},
  };
  for (const auto& c : refused) {
    const Value r = call("propose_scheduler_job", c.args, &list);
    EXPECT_EQ(content(r), fields({{"error", c.error}})) << c.args;
  }
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());

  for (const Value& cron : {Value(nullptr), Value(""), Value("manual")}) {
    const Value r =
        call("propose_scheduler_job", fields({{"name", "adhoc"}, {"command", "run"}, {"cron", cron}}), &list);
    EXPECT_EQ(content(r).at("cron"), "manual") << cron;
  }
  const Value empty = call("propose_scheduler_job", fields({{"command", "build"}, {"cron", "*/5 * * * *"}}), &list);
  EXPECT_EQ(empty.at("summary"), "job '' proposed — awaiting APPLY");
  const Value& p = list.back();
  EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "kind", "name", "command", "cron", "label"}));
  EXPECT_EQ(p.at("label"), "scheduled job ''");
  EXPECT_EQ(content(empty),
            fields({{"proposal_id", p.at("id")}, {"name", ""}, {"command", "build"}, {"cron", "*/5 * * * *"}}));
  EXPECT_EQ(list.size(), 4u);
}

// ---------------------------------------------------------------- applied

TEST_F(Ops, AppliedJobsAndRunsReachTheSchedulerAndQel) {
  // A DuckDB project that the real qel runs through the dbt stand-in.
  project("    dev: {type: duckdb, path: " + (dir / "dev.duckdb") + "}\n");
  write_file(dir / "models/answer.sql", "select 42 as answer\n");
  env.set("PATH", "/usr/bin:/bin");
  env.set("QEL_DBT", QEL_DBT_STANDIN);
  env.set("DBT_PROFILES_DIR", dir.path());
  parlex::detail::set_self_program(qel::testing::binary_dir() + "/bin/qel");

  parlex::ProposalList list;
  call("propose_scheduler_job", fields({{"name", "nightly"}, {"command", "build"}, {"cron", "0 3 * * *"}}), &list);
  call("propose_run", fields({{"command", "run --select answer"}}), &list);
  ASSERT_EQ(list.size(), 2u);

  const Value job = parlex::apply_proposal(index.get(), dir.path(), list[0].at("id"));
  EXPECT_EQ(job.at("job").at("name"), "nightly");
  const Value listed = content(call("list_scheduler_jobs"));
  ASSERT_EQ(listed.at("jobs").size(), 1u);
  EXPECT_EQ(listed.at("jobs")[0].at("cron"), "0 3 * * *");
  EXPECT_EQ(listed.at("jobs")[0].at("next_run"), job.at("next_run"));

  const Value compiled = call("compile_project");
  EXPECT_EQ(compiled.at("summary"), "compiled") << compiled;

  const Value run = parlex::apply_proposal(index.get(), dir.path(), list[1].at("id"));
  EXPECT_EQ(run.at("command"), "qel run --select answer");
  EXPECT_EQ(run.at("ok"), true) << run.at("output");
  qel::duck::Connection con(qel::duck::Database::open(dir / "dev.duckdb"));
  EXPECT_EQ(con.query("select answer from main.answer").rows.at(0).at(0), 42);
}

// A compile that dbt refuses at parse time writes no run results: the diagnosis reads the journal's
// record of it, newer than the results of the run before, so the failure is what it reports.
TEST_F(Ops, DiagnosisAfterAFailedCompileReportsTheCompile) {
  project("    dev: {type: duckdb, path: " + (dir / "dev.duckdb") + "}\n");
  write_file(dir / "models/answer.sql", "select 42 as answer\n");
  env.set("PATH", "/usr/bin:/bin");
  env.set("QEL_DBT", QEL_DBT_STANDIN);
  env.set("DBT_PROFILES_DIR", dir.path());
  parlex::detail::set_self_program(qel::testing::binary_dir() + "/bin/qel");

  parlex::ProposalList list;
  call("propose_run", fields({{"command", "run"}}), &list);
  ASSERT_EQ(parlex::apply_proposal(index.get(), dir.path(), list.at(0).at("id")).at("ok"), true);
  EXPECT_EQ(call("diagnose_last_run").at("summary"), "all green");

  write_file(dir / "models/broken.sql", "select * from {{ ref('nowhere') }}\n");
  EXPECT_EQ(call("compile_project").at("summary"), "compile FAILED");
  const Value diagnosis = call("diagnose_last_run");
  EXPECT_EQ(diagnosis.at("summary"), "1 failure(s)") << diagnosis;
  const Value answer = content(diagnosis);
  EXPECT_EQ(answer.at("command"), "compile");
  EXPECT_EQ(answer.at("all_green"), false);
  EXPECT_NE(answer.at("failures").at(0).at("message").get<std::string>().find("nowhere"), std::string::npos) << answer;

  // A run after it is the last run again.
  std::filesystem::remove(dir / "models/broken.sql");
  ASSERT_EQ(call("compile_project").at("summary"), "compiled");
  EXPECT_EQ(call("diagnose_last_run").at("summary"), "all green");
}

}  // namespace
