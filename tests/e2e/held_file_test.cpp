// A warehouse file that a program other than qel holds, under the built binary with the stand-ins:
// a seed waits for it once, says so while it waits and ends the wait at the bound it says (a short
// one, QEL_FILE_LOCK_WAIT_S, so that the test is quick), and its next seed on that file does not
// wait again; a holder that lets go within the bound lets every seed land. On DuckDB another
// process keeps the file open (the tool is refused at once); on SQLite this process keeps an
// exclusive transaction (the tool would wait for it unseen). A command handed to dbt waits for the
// target's file the same way before dbt starts, and starts dbt again when it stopped on a holder
// that took the file back meanwhile; every verb that opens the file does so, readers too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

using ::testing::HasSubstr;

constexpr const char* BOUND = "20";

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : qel::text::splitlines(text)) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class HeldFileE2E : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;

  void SetUp() override {
    shop.profile({{"dev", shop.duckdb_output()}, {"lite", shop.sqlite_output()}}).sling_home().project();
    shop.seed("a", "id\n1\n2\n").seed("b", "id\n3\n");
    shop.model("m", "select 1 as id\n");
  }

  // `qel run` with the dbt stand-in, the file's wait bounded by `bound` seconds.
  qel::process::Options run_models(const std::string& bound) {
    qel::process::Options opts = seed("dev");
    opts.argv[1] = "run";
    for (const auto& [k, v] : shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN)) opts.env[k] = v;
    opts.env["QEL_FILE_LOCK_WAIT_S"] = bound;
    return opts;
  }

  qel::process::Options seed(const std::string& target) {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/qel",
                 "seed",
                 "--target",
                 target,
                 "--project-dir",
                 shop.dir,
                 "--profiles-dir",
                 shop.dir};
    opts.cwd = shop.dir;
    for (const auto& [k, v] : shop.standins_env("/bin/false", QEL_SLING_STANDIN)) opts.env[k] = v;
    opts.env["QEL_FILE_LOCK_WAIT_S"] = BOUND;
    return opts;
  }

  // A holder of the target's file: for DuckDB another process, for SQLite this one; `release` lets
  // go. Answers how the lines name it.
  struct Holder {
    std::unique_ptr<qel::process::Child> probe;
    std::optional<qel::testing::SqliteFile> lite;
    std::string named;
    void release() {
      if (probe) {
        probe->signal(SIGKILL);
        probe->wait();
        probe.reset();
      }
      if (lite) lite->exec("COMMIT");
      lite.reset();
    }
  };
  void hold(const std::string& target, Holder& h) {
    if (target == "dev") {
      qel::process::Options opts;
      opts.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "hold-duckdb", shop / "shop.duckdb", "600"};
      auto [child, first] = qel::testing::start_until_first_line(opts);
      ASSERT_EQ(first, std::optional<std::string>("held"));
      h.named = "another process (haulwright_probe, pid " + std::to_string(child->pid()) + ")";
      h.probe = std::move(child);
    } else {
      h.lite.emplace(shop / "ops.db");
      h.lite->exec("CREATE TABLE IF NOT EXISTS held(x INTEGER)");
      h.lite->exec("BEGIN EXCLUSIVE");
      h.named = "another process";
    }
  }

  // Starts `opts`, lets `h` go once a line of the run holds `told` (the generous limit only keeps a
  // broken run from hanging), and answers whether it was said, with the run's result.
  std::pair<bool, qel::process::Result> release_once_told(qel::process::Options opts, Holder& h,
                                                          const std::string& told) {
    std::atomic<bool> said{false};
    opts.on_out_line = [&](std::string_view l) {
      if (l.find(told) != std::string_view::npos) said = true;
    };
    auto run = qel::process::Child::start(opts);
    const bool waited = qel::testing::wait_until([&] { return said.load(); }, std::chrono::seconds(120));
    h.release();
    return {waited, run->wait()};
  }

  // Runs `opts` to its end beside another program that holds the warehouse file 3 s at a time and
  // lets it go for 0.3 s (with `turn`, seconds, it takes the file's qel turn too, as a qel run
  // would); answers the run's result and the holder's pid.
  std::pair<qel::process::Result, pid_t> run_beside_flicker(const qel::process::Options& opts, const char* turn = "") {
    qel::process::Options holder;
    holder.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "flicker-duckdb", shop / "shop.duckdb", "3",
                   "0.3"};
    if (*turn) holder.argv.emplace_back(turn);
    auto [flicker, first] = qel::testing::start_until_first_line(holder);
    EXPECT_EQ(first, std::optional<std::string>("held"));
    auto r = qel::process::run(opts);
    flicker->signal(SIGKILL);
    flicker->wait();
    return {std::move(r), flicker->pid()};
  }
};

// Held past the bound: one wait for the run, said a few seconds in with its bound and the holder,
// never saying more time than its bound, ended in one line; both seeds fail with the engine's words,
// the second without a wait of its own.
TEST_F(HeldFileE2E, ASeedBesideAHolderWaitsOnceAndEndsAtTheBoundItSays) {
  for (const std::string target : {"dev", "lite"}) {
    SCOPED_TRACE(target);
    const std::string file = target == "dev" ? shop / "shop.duckdb" : shop / "ops.db";
    Holder holder;
    hold(target, holder);
    const auto r = qel::process::run(seed(target));
    holder.release();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, file + " is held by " + holder.named + ": waiting for it, up to 20 s"), 1u) << r.out;
    EXPECT_EQ(lines_with(r.out, file + " was still held by " + holder.named + " after 20 s: no longer waiting for it"),
              1u)
        << r.out;
    // Whatever it said meanwhile stays within the bound.
    static const qel::Regex waited(R"re(: waited (\d+) s of 20 s$)re");
    for (const auto& line : qel::text::splitlines(r.out)) {
      if (const auto m = waited.search(line)) {
        EXPECT_LT(std::stoi(m->str(1)), 20) << line;
      }
    }
    EXPECT_EQ(lines_with(r.out, "ERROR loading seed file main."), 2u) << r.out;
    // The wait speaks alone: no rerun of the tool adds a line of its own.
    EXPECT_EQ(lines_with(r.out + r.err, "retry in"), 0u) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(target == "dev" ? "Could not set lock" : "database is locked"));
    // However long the engine's words, each failure's closing line keeps its own and ends whole.
    EXPECT_EQ(lines_with(r.out, "the table is left as it was ("), 2u) << r.out;
    for (const auto& line : qel::text::splitlines(r.out)) {
      if (line.find("the table is left as it was (") != std::string::npos) {
        EXPECT_EQ(line.back(), ')') << line;
      }
    }
  }
}

// A holder that lets go once the wait has been said: every seed lands, and nothing says the wait
// ran out.
TEST_F(HeldFileE2E, ASeedLandsOnceTheHolderLetsGoWithinTheBound) {
  for (const std::string target : {"dev", "lite"}) {
    SCOPED_TRACE(target);
    Holder holder;
    hold(target, holder);
    const auto [waited, r] = release_once_told(seed(target), holder, "waiting for it, up to 20 s");
    ASSERT_TRUE(waited) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, "no longer waiting"), 0u) << r.out;
    EXPECT_EQ(lines_with(r.out, "OK loaded seed file main."), 2u) << r.out;
  }
}

// dbt beside another program that holds its target's file: qel waits for the file before dbt starts,
// saying so, and dbt builds once the holder lets go; a holder that outlasts the bound leaves dbt not
// started, in one line, and nothing is said of builds that dbt never made.
TEST_F(HeldFileE2E, ARunWaitsForAHeldFileBeforeDbtStarts) {
  {
    SCOPED_TRACE("released within the bound");
    Holder holder;
    hold("dev", holder);
    const auto [waited, r] =
        release_once_told(run_models(BOUND), holder, "is held by " + holder.named + ": waiting for it, up to 20 s");
    ASSERT_TRUE(waited) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(qel::testing::duckdb_tables(shop / "shop.duckdb"), ::testing::Contains("m")) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out + r.err, "Conflicting lock"), 0u) << r.out << r.err;
    EXPECT_EQ(lines_with(r.err, "not recorded"), 0u) << r.err;
  }
  {
    SCOPED_TRACE("held past the bound");
    shop.model("m2", "select 2 as id\n");
    Holder holder;
    hold("dev", holder);
    const auto r = qel::process::run(run_models("5"));
    holder.release();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, "was still held by " + holder.named + " after 5 s: no longer waiting for it"), 1u)
        << r.out;
    EXPECT_EQ(lines_with(r.err, "qel: dbt was not started: " + (shop / "shop.duckdb")), 1u) << r.err;
    EXPECT_EQ(lines_with(r.err, "not recorded"), 0u) << r.err;
    EXPECT_THAT(qel::testing::duckdb_tables(shop / "shop.duckdb"), ::testing::Not(::testing::Contains("m2")));
  }
}

// dbt's start takes a moment, in which the holder may take the file back after qel looked: dbt
// then stops on the engine's lock, having built nothing, and qel waits for the file as its one
// wait (saying so at once) and starts dbt again once it is free; nothing says a build went
// unrecorded. docs generate meets the holder after it has compiled the nodes, which built
// nothing: it is started again too. dbt's own words of the holder stay off the console.
TEST_F(HeldFileE2E, DbtThatMetTheHolderStartsAgainOnceTheFileIsFree) {
  struct Row {
    std::vector<std::string> args;
    const char* made;  // the file dbt writes once it has had the database: a table, or the catalog
  };
  const std::vector<Row> rows = {{{"run"}, "m"}, {{"docs", "generate"}, "target/catalog.json"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    const std::string gate = shop.tmp / "gate";
    std::filesystem::remove(gate);
    std::filesystem::remove(gate + ".waiting");
    const std::string script = shop.tmp / ("dbt-script-" + row.args.front());
    qel::testing::write_file(script, "@" + row.args.front() + " gate " + gate + "\n");
    qel::process::Options opts = run_models(BOUND);
    opts.argv.erase(opts.argv.begin() + 1);
    opts.argv.insert(opts.argv.begin() + 1, row.args.begin(), row.args.end());
    opts.env["QEL_DBT_STANDIN_SCRIPT"] = script;
    Holder holder;
    std::atomic<bool> waits{false};
    opts.on_out_line = [&](std::string_view l) {
      if (l.find("waiting for it, up to 20 s") != std::string_view::npos) waits = true;
    };
    auto run = qel::process::Child::start(opts);
    // dbt has started (qel looked: the file was free) and does nothing yet: the holder takes it.
    ASSERT_TRUE(
        qel::testing::wait_until([&] { return qel::paths::exists(gate + ".waiting"); }, std::chrono::seconds(120)));
    hold("dev", holder);
    qel::testing::write_file(gate, "");
    const bool waited = qel::testing::wait_until([&] { return waits.load(); }, std::chrono::seconds(120));
    holder.release();
    const auto r = run->wait();
    ASSERT_TRUE(waited) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out + r.err, "Conflicting lock"), 0u) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, "is held by " + holder.named + ": waiting for it, up to 20 s"), 1u) << r.out;
    if (row.args.front() == "run") {
      EXPECT_THAT(qel::testing::duckdb_tables(shop / "shop.duckdb"), ::testing::Contains(row.made)) << r.out << r.err;
    } else {
      EXPECT_TRUE(qel::paths::is_file(shop / row.made)) << r.out << r.err;
    }
    EXPECT_EQ(lines_with(r.err, "not recorded"), 0u) << r.err;
  }
}

// Beside a program that keeps the file 3 s and lets go for 0.3 s, again and again, and beside a qel
// run whose dbt and records keep it in turn: run, build and source freshness (a reader handed to
// dbt) each end 0 with their work done and recorded. A reader waits for the qel run's turn, and
// never meets that run's hold of the file.
TEST_F(HeldFileE2E, EveryVerbThatOpensTheFileWaitsForAFlickeringHolder) {
  shop.seed("events", "id,loaded_at\n1,2020-01-01 00:00:00\n");
  shop.file("models/sources.yml",
            "version: 2\nsources:\n  - name: raw\n    schema: main\n    loaded_at_field: loaded_at\n"
            "    freshness: {warn_after: {count: 1, period: day}}\n    tables: [{name: events}]\n");
  ASSERT_EQ(qel::process::run(seed("dev")).code, 0);
  struct Row {
    const char* label;
    std::vector<std::string> args;
    const char* turn;  // the holder's turn in seconds: a qel run beside; "" for another program
    std::vector<std::string> recorded;
  };
  const std::vector<Row> rows = {
      {"run", {"run"}, "", {"a", "b", "events", "m"}},
      {"build", {"build"}, "", {"a", "b", "events", "m"}},
      {"source freshness", {"source", "freshness"}, "", {}},
      {"source freshness beside a qel run", {"source", "freshness"}, "6", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::remove(shop / "target/sources.json");
    qel::process::Options opts = run_models("150");
    opts.argv.erase(opts.argv.begin() + 1);
    opts.argv.insert(opts.argv.begin() + 1, row.args.begin(), row.args.end());
    const auto [r, holder] = run_beside_flicker(opts, row.turn);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out + r.err, "no longer waiting"), 0u) << r.out << r.err;
    EXPECT_EQ(lines_with(r.err, "not recorded"), 0u) << r.err;
    if (*row.turn) {
      EXPECT_EQ(lines_with(r.out + r.err, "Conflicting lock"), 0u) << r.out << r.err;
      EXPECT_EQ(lines_with(r.out + r.err, "is in use by another qel run (pid " + std::to_string(holder)), 1u)
          << r.out << r.err;
    }
    if (row.recorded.empty()) {
      const qel::Value fresh = qel::parse_json(qel::testing::read_file(shop / "target/sources.json"));
      ASSERT_EQ(fresh["results"].size(), 1u) << fresh.dump();
      EXPECT_EQ(fresh["results"][0]["status"], "warn") << fresh.dump();
    } else {
      std::vector<std::string> names;
      for (const auto& e : qel::utils::materialization_ledger::read_entries(shop.dir))
        names.push_back(e["name"].get<std::string>());
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      EXPECT_EQ(names, row.recorded);
    }
  }
}

// Beside a program that keeps the file 3 s and lets go for 0.3 s, wherever dbt writes its log (the
// default logs/, the project's log-path, DBT_LOG_PATH, --log-path after the verb or before it,
// relative to where dbt runs), run, build, test, snapshot and docs generate each end 0 with their
// work done and recorded: qel reads dbt's words where dbt wrote them, and what docs generate
// compiled is no build that a start anew would make twice. dbt's own words of the holder are
// never on the console before the wait's line.
TEST_F(HeldFileE2E, EveryDbtVerbWaitsForAFlickeringHolderWhereverDbtLogs) {
  shop.file("snapshots/snap.sql",
            "{% snapshot snap %}\n{{ config(target_schema='main', unique_key='id', strategy='check', "
            "check_cols='all') }}\nselect 1 as id\n{% endsnapshot %}\n");
  shop.file("models/schema.yml",
            "version: 2\nmodels:\n  - name: m\n    columns:\n      - name: id\n        data_tests: [not_null]\n");
  ASSERT_EQ(qel::process::run(seed("dev")).code, 0);
  enum class Log { Default, Project, Variable, Flag, FlagFirst };
  struct Row {
    const char* label;
    std::vector<std::string> args;
    Log log;
    std::vector<std::string> recorded;  // ledger names the verb must have recorded
  };
  const std::vector<Row> rows = {
      {"run, the project's log-path", {"run"}, Log::Project, {"m"}},
      {"build, DBT_LOG_PATH", {"build"}, Log::Variable, {"m", "snap"}},
      {"test, --log-path", {"test"}, Log::Flag, {}},
      {"snapshot, --log-path before the verb", {"snapshot"}, Log::FlagFirst, {"snap"}},
      {"docs generate", {"docs", "generate"}, Log::Default, {}},
  };
  const std::string here = shop.tmp / "here";
  qel::paths::make_dirs(here);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::remove(shop / ".qel/materializations.json");
    std::filesystem::remove(shop / "target/catalog.json");
    shop.project(row.log == Log::Project ? "log-path: ../project-logs\n" : "");
    qel::process::Options opts = run_models("150");
    opts.argv.erase(opts.argv.begin() + 1);
    opts.argv.insert(opts.argv.begin() + 1, row.args.begin(), row.args.end());
    opts.env["DBT_LOG_PATH"] = std::nullopt;
    std::string log = shop / "logs/dbt.log";
    switch (row.log) {
      case Log::Default: break;
      case Log::Project: log = shop.tmp / "project-logs/dbt.log"; break;
      case Log::Variable:
        opts.env["DBT_LOG_PATH"] = shop.tmp / "variable-logs";
        log = shop.tmp / "variable-logs/dbt.log";
        break;
      case Log::Flag:
      case Log::FlagFirst:
        // Relative, from where the user stands (not the project folder).
        opts.cwd = here;
        opts.argv.insert(row.log == Log::Flag ? opts.argv.end() : opts.argv.begin() + 1, {"--log-path", "flag-logs"});
        log = here + "/flag-logs/dbt.log";
        break;
    }
    std::filesystem::remove(log);
    const auto r = run_beside_flicker(opts).first;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out + r.err, "no longer waiting"), 0u) << r.out << r.err;
    EXPECT_EQ(lines_with(r.err, "not recorded"), 0u) << r.err;
    EXPECT_TRUE(qel::paths::is_file(log)) << log;
    // dbt's refusal, if dbt met the holder, comes after qel said it waits.
    const std::size_t waits = r.out.find("waiting for it, up to 150 s");
    const std::size_t refused = r.out.find("Conflicting lock");
    if (refused != std::string::npos) {
      EXPECT_LT(waits, refused) << r.out;
    }
    std::vector<std::string> names;
    for (const auto& e : qel::utils::materialization_ledger::read_entries(shop.dir))
      names.push_back(e["name"].get<std::string>());
    for (const auto& name : row.recorded) EXPECT_THAT(names, ::testing::Contains(name));
    if (row.args.front() == "docs") {
      EXPECT_TRUE(qel::paths::is_file(shop / "target/catalog.json"));
    }
  }
}

// Beside the same holder, a seed run lands every seed: each load the holder refused is run again
// at the file's next free moment for as long as the wait lasts, never failing on the tool's own
// words before the bound.
TEST_F(HeldFileE2E, EverySeedLandsBesideAFlickeringHolder) {
  shop.seed("c", "id\n4\n").seed("d", "id\n5\n");
  qel::process::Options opts = seed("dev");
  opts.env["QEL_FILE_LOCK_WAIT_S"] = "150";
  const auto r = run_beside_flicker(opts).first;
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(lines_with(r.out, "OK loaded seed file main."), 4u) << r.out;
  EXPECT_EQ(lines_with(r.out + r.err, "no longer waiting"), 0u) << r.out << r.err;
  EXPECT_EQ(lines_with(r.out + r.err, "Could not set lock"), 0u) << r.out << r.err;
}

}  // namespace
