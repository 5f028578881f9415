// A journaled dbt run killed outright after its first model, from the built binary with both
// stand-ins: what its dbt built is recorded from that run's own results (the token qel hands dbt,
// dbt's invocation, the folder dbt writes to), never from a later command's; the later command
// (a compile, a test, docs, the restarted run) first waits for the killed run's dbt to end; a run
// whose results are gone says so in one line; and a whole retract then leaves nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::has_line;
using qel::testing::wait_until;
using qel::testing::write_file;
namespace ledger = qel::utils::materialization_ledger;
using Names = std::vector<std::string>;
using Env = std::map<std::string, std::optional<std::string>>;

const char* const MARK = "QEL_DBT_INTERRUPTED_TEST_RUN";
const std::string GONE_LINE =
    "qel: warning: what dbt built in the interrupted run cannot be read: retract may leave it";

Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

class DbtInterrupted : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;
  Env env;
  std::string gate = shop.tmp / "gate";
  int runs = 0;

  void SetUp() override {
    shop.profile({{"dev", shop.duckdb_output()}}).sling_home().layered();
    env = shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    ASSERT_EQ(qel({"seed"}).code, 0);
  }

  qel::process::Options options(const std::vector<std::string>& args, const Env& more = {}) const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.insert(o.argv.end(), {"--project-dir", shop.dir});
    o.env = env;
    for (const auto& [k, v] : more) o.env[k] = v;
    return o;
  }
  qel::process::Result qel(const std::vector<std::string>& args) const { return qel::process::run(options(args)); }

  // What stands in the warehouse, and what the ledger records.
  Names standing() const { return qel::testing::duckdb_tables(shop / "shop.duckdb"); }
  Names recorded() const {
    Names out;
    for (const auto& e : ledger::read_entries(shop.dir)) out.push_back(e["name"].get<std::string>());
    return sorted(out);
  }

  // `qel run --select stg_customers stg_orders` (and `more` flags), killed outright once its dbt
  // has built the first of them; its dbt, told to stop, waits at the gate before it ends. Answers
  // the mark of the run's processes.
  std::string killed_run(const std::vector<std::string>& more = {}) {
    std::filesystem::remove(gate);
    std::filesystem::remove(gate + ".lingering");
    const std::string mark = "run-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
    // A script of the run's own: a script's lines are used once.
    const std::string script = shop.tmp / ("script-" + mark);
    write_file(script, "@run linger " + gate + "\n");
    std::vector<std::string> args = {"run", "--select", "stg_customers", "stg_orders"};
    args.insert(args.end(), more.begin(), more.end());
    auto run = qel::process::Child::start(options(args, {{"QEL_DBT_STANDIN_SCRIPT", script}, {MARK, mark}}));
    EXPECT_TRUE(wait_until([&] { return qel::paths::exists(gate + ".lingering"); }, std::chrono::seconds(120)));
    run->signal(SIGKILL);
    run->wait();
    return mark;
  }
  bool ended(const std::string& mark) const {
    return wait_until([&] { return qel::testing::processes_marked(MARK, mark).empty(); }, std::chrono::seconds(120));
  }

  // `args` started while the killed run's dbt still waits at the gate: once it says it waits for
  // that dbt, the gate opens. Answers how it ended.
  qel::process::Result beside_the_ending_dbt(const std::vector<std::string>& args) {
    std::atomic<bool> waiting{false};
    auto opts = options(args);
    opts.on_err_line = [&](std::string_view l) {
      if (l.find("qel: waiting for dbt (pid ") != std::string_view::npos) waiting = true;
    };
    auto later = qel::process::Child::start(opts);
    EXPECT_TRUE(wait_until([&] { return waiting.load(); }, std::chrono::seconds(120)));
    write_file(gate, "");
    return later->wait();
  }
};

}  // namespace

// The killed run's dbt is still ending when the next command starts, of every kind that lets dbt
// write its artifacts: that command waits for it, records what it built from its own results
// (the first model, not the second, which it never built), and only then lets its own dbt write.
TEST_F(DbtInterrupted, WhatTheKilledRunBuiltIsRecordedFromItsOwnResultsBeforeTheNextCommand) {
  const std::vector<std::vector<std::string>> laters = {{"compile", "--select", "stg_payments"},
                                                        {"test", "--select", "stg_customers"},
                                                        {"docs", "generate"},
                                                        {"run", "--select", "stg_payments"}};
  for (const auto& later : laters) {
    SCOPED_TRACE(qel::text::join(later, " "));
    const std::string mark = killed_run();
    const auto r = beside_the_ending_dbt(later);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.err, "relation(s) that dbt built in an interrupted run")) << r.err;
    EXPECT_FALSE(has_line(r.err, GONE_LINE)) << r.err;
    ASSERT_TRUE(ended(mark));
    const Names stands = standing();
    EXPECT_NE(std::count(stands.begin(), stands.end(), "stg_customers") +
                  std::count(stands.begin(), stands.end(), "stg_orders"),
              2)
        << "killed after its first model";
    EXPECT_EQ(recorded(), stands);
    EXPECT_TRUE(qel::utils::intents::left_behind(shop.dir, "dbt").empty());
    auto retract = qel({"retract", "--yes"});
    EXPECT_EQ(retract.code, 0) << retract.out << retract.err;
    EXPECT_EQ(standing(), Names{});
    EXPECT_EQ(recorded(), Names{});
    ASSERT_EQ(qel({"seed"}).code, 0);
  }
}

// The killed run wrote its artifacts where --target-path sent them: they are read there.
TEST_F(DbtInterrupted, TheKilledRunsResultsAreReadWhereItsTargetPathSentThem) {
  const std::string mark = killed_run({"--target-path", "elsewhere"});
  write_file(gate, "");
  ASSERT_TRUE(ended(mark));
  EXPECT_TRUE(qel::paths::exists(shop / "elsewhere/run_results.json"));
  const auto r = qel({"compile", "--select", "stg_payments"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(has_line(r.err, GONE_LINE)) << r.err;
  EXPECT_EQ(recorded(), standing());
  EXPECT_NE(recorded(), (Names{"raw_customers", "raw_orders", "raw_payments"})) << "a model was built and recorded";
}

// Another command replaced the killed run's artifacts (dbt run by hand): the next qel command says
// in one line that what the run built cannot be read, records nothing of another command's, and
// leaves no intent.
TEST_F(DbtInterrupted, ARunWhoseResultsAreGoneSaysSoInOneLine) {
  const std::string mark = killed_run();
  write_file(gate, "");
  ASSERT_TRUE(ended(mark));
  qel::process::Options by_hand;
  by_hand.argv = {QEL_DBT_STANDIN, "run",    "--select",       "stg_payments",
                  "--project-dir", shop.dir, "--profiles-dir", shop.dir};
  by_hand.env = env;
  ASSERT_EQ(qel::process::run(by_hand).code, 0);
  const Names before = recorded();
  const auto r = qel({"compile", "--select", "stg_payments"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::size_t told = 0;
  for (const auto& l : qel::text::splitlines(r.err)) told += l == GONE_LINE ? 1 : 0;
  EXPECT_EQ(told, 1u) << r.err;
  EXPECT_EQ(recorded(), before) << "nothing of the run by hand is taken for the killed run's";
  EXPECT_TRUE(qel::utils::intents::left_behind(shop.dir, "dbt").empty());
}
