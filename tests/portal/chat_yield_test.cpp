// The user's runs beside questions that read the warehouse: every read of a DuckDB file for the
// assistant runs in a process that holds the file's reader lock, so the user's `qel run` and
// `qel seed` (the built program, with the stand-ins) end that process, never fail on it, and the
// suite (here, the test's own process, which hosts the chat) is never the one ended.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portal/chat_test_support.hpp"
#include "qel/core/yieldlock.hpp"

namespace {

// How many rounds of a question beside `qel run` and another beside `qel seed`:
// QEL_TEST_YIELD_ROUNDS, else 2 (20 for a long run).
int rounds() {
  const char* set = std::getenv("QEL_TEST_YIELD_ROUNDS");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : 2;
}

}  // namespace

// A model that repeats short queries and column lookups (answers of sixteen calls, over and
// over) while the user runs and seeds: every run ends 0.
TEST_F(ChatLoop, TheUsersRunsNeverFailBesideAQuestionThatRepeatsItself) {
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\nseed-paths: [seeds]\n");
  write_file(dir / "seeds/raw_orders.csv", "id,amount\n1,10\n2,20\n3,30\n");
  write_file(dir / "models/orders.sql",
             "{{ config(materialized='table') }}\nselect id, amount from {{ ref('raw_orders') }}\n");
  write_file(dir / "models/orders_view.sql", "{{ config(materialized='view') }}\nselect * from {{ ref('orders') }}\n");
  // A model whose rows hold a hidden value: the query's check reads the file's views too.
  write_file(dir / "models/opaque.sql",
             "{{ config(materialized='table') }}\nselect '{{ env_var(\"QEL_T_OPAQUE\", \"none\") }}' as o\n");
  env.set("QEL_T_OPAQUE", "Opaque-Value-4242");
  const std::string engine = work / "sling-home/bin/duckdb/v1/duckdb";
  write_file(engine, "#!/bin/sh\nexit 0\n");
  ::chmod(engine.c_str(), 0755);
  const std::map<std::string, std::optional<std::string>> standins = {{"QEL_DBT", QEL_DBT_STANDIN},
                                                                      {"QEL_SLING_BINARY", QEL_SLING_STANDIN},
                                                                      {"SLING_HOME_DIR", work / "sling-home"},
                                                                      {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
                                                                      {"QEL_DBT_STANDIN_SCRIPT", std::nullopt}};
  const auto user_runs = [&](const std::string& verb) { return qel::testing::run_qel({verb}, standins, dir.path()); };
  for (const std::string verb : {"seed", "run"}) {
    const auto done = user_runs(verb);
    ASSERT_EQ(done.code, 0) << verb << "\n" << done.out << done.err;
  }

  // Each question: two answers of sixteen calls (short counts, a column lookup among them), then
  // its text.
  const int n = rounds();
  std::vector<std::string> script;
  for (int q = 0; q < 2 * n; ++q) {
    for (int answer = 0; answer < 2; ++answer) {
      Value calls = Value::array();
      for (int c = 0; c < 16; ++c) {
        if (c % 8 == 7) {
          calls.push_back(Value{{"tool", "get_columns"}, {"arguments", Value{{"relation", "orders"}}}});
        } else {
          const char* table = c % 2 == 0 ? "orders" : "orders_view";
          calls.push_back(
              Value{{"tool", "run_sql"}, {"arguments", Value{{"sql", std::string("select count(*) from ") + table}}}});
        }
      }
      script.push_back(qel::json_text(Value{{"calls", calls}}));
    }
    script.push_back(R"({"text": "counted"})");
  }
  start_model(script);

  const std::string lock = qel::yieldlock::lock_file(dir.path(), dir / "w.duckdb");
  for (int round = 0; round < n; ++round) {
    for (const std::string verb : {"run", "seed"}) {
      std::atomic<bool> answered{false};
      Answer a;
      std::thread asking([&] {
        // Waits as long as the question may take (each call starts a process of its own, slow on a
        // loaded machine), not the fixture's minute.
        try {
          const auto r = http::fetch("127.0.0.1", port, "POST", "/chat/api/ask", {{"Content-Type", "application/json"}},
                                     qel::json_text(Value{{"question", "count the orders again, and again"},
                                                          {"mode", "plan"},
                                                          {"conversation", Value::array()}}),
                                     std::chrono::seconds(chat::QUESTION_LIMIT_S + 30));
          a = {r.head.status, qel::parse_json(r.body)};
        } catch (const std::exception& e) {
          a = {0, Value(e.what())};
        }
        answered = true;
      });
      // The user's run starts once the question reads the warehouse (or has ended already).
      qel::testing::wait_until([&] { return answered || qel::yieldlock::reader_of(lock).has_value(); },
                               std::chrono::seconds(120));
      const auto done = user_runs(verb);
      asking.join();
      EXPECT_EQ(done.code, 0) << verb << " in round " << round << "\n" << done.out << done.err;
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body["answer"], "counted") << a.body;
    }
  }
}
