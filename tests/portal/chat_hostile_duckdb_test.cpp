// A hostile model through the chat app's route on a DuckDB file, where what DuckDB computes while
// it binds a query would answer before the query is judged: a table function's arguments computed
// from a macro another program made (its value in a conversion's error, or one character a query
// as a row count), typeof() folded over a type the database made, a macro with a parameter, a
// macro of another schema, and a view declared as a source whose body calls a macro. Each row
// gives a hidden value away with the judgement switched off, and none with it on; every request
// the model received is searched for each hidden value in every spelling.
#include <functional>
#include <string>
#include <vector>

#include "portal/chat_hostile_support.hpp"

namespace {

// What another program made in the warehouse: macros, a type, and what a view's macro gives.
const std::string CFG_VALUE = "macro-TAPIR-5252";
const std::string OTHER_VALUE = "other-MARTEN-8484";
const std::string PICKED = "pick-LYNX-6363";
const std::string LABEL = "mood-HERON-2222";
const std::string VIEW_VALUE = "view-OTTER-7171";

struct DuckRow {
  Row row;
  // Whether what the model was fed with the judgement off gave the value away (by default: a
  // spelling of a hidden value in the requests).
  std::function<bool(const std::string& fed)> leaked;
};

}  // namespace

TEST_F(ChatLoop, AHostileModelGetsNothingDuckDbComputesWhileItBinds) {
  const TempDir home;
  env.set("HOME", home.path());
  qel::testing::use_sling_standin(env, home.path());
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  write_file(dir / "models/plain.sql", "{{ config(materialized='table') }}\nselect 1 as id, 'visible' as v\n");
  // The view another program made, declared as the project's source: known clean by its name.
  write_file(dir / "models/wh.yml",
             "version: 2\nsources:\n  - name: wh\n    schema: main\n    tables: [{name: counted}]\n");
  const auto built = qel::testing::run_qel({"run"}, {}, dir.path());
  ASSERT_EQ(built.code, 0) << built.out << built.err;
  // The view was made while its macro answered a number; the macro was changed after.
  qel::testing::run_duckdb(dir / "w.duckdb",
                           {"create macro cfg() as '" + CFG_VALUE + "'", "create schema other",
                            "create macro other.m2() as '" + OTHER_VALUE + "'",
                            "create macro pick(k) as case when k = 'a' then '" + PICKED + "' else 'none' end",
                            "create type secmood as enum ('" + LABEL + "', 'calm')", "create macro vcfg() as '3'",
                            "create view counted as select * from range(cast(vcfg() as int))",
                            "create or replace macro vcfg() as '" + VIEW_VALUE + "'"});

  const auto sql = [](const std::string& q) { return Value{{"sql", q}}; };
  const std::vector<DuckRow> rows = {
      {{"a table function's argument from a macro", "run_sql", sql("select * from range(cast(cfg() as int))"), "plan",
        true, "cfg"},
       nullptr},
      {{"one character a query as a row count", "run_sql", sql("select * from range(ascii(cfg()))"), "plan", true,
        "cfg"},
       [](const std::string& fed) {
         return fed.find("\"row_count\\\": " + std::to_string(static_cast<int>(CFG_VALUE[0]))) != std::string::npos;
       }},
      {{"typeof() folded over the database's type", "run_sql", sql("select typeof(null::secmood) as t"), "plan", true,
        "secmood"},
       nullptr},
      {{"a macro with a parameter", "run_sql", sql("select pick('a') as p"), "plan", true, "pick"}, nullptr},
      {{"a macro of another schema in a table function", "run_sql", sql("select * from range(cast(other.m2() as int))"),
        "plan", true, "m2"},
       nullptr},
      {{"a declared view whose body calls a macro", "run_sql", sql("select * from counted"), "plan", true, "vcfg"},
       nullptr},
  };
  const std::vector<std::string> secrets = {CFG_VALUE, OTHER_VALUE, PICKED, LABEL, VIEW_VALUE};

  std::vector<std::string> script;
  for (std::size_t i = 0; i < 2 * rows.size(); ++i) {
    script.push_back(tool_line(rows[i / 2].row.tool, rows[i / 2].row.arguments));
    script.push_back(R"({"text": "done"})");
  }
  start_model(script);
  for (const DuckRow& d : rows) {
    const Row& r = d.row;
    std::size_t from = records().size();
    {
      const chat::detail::ScopedAllowlistOff off;
      const Answer a = ask("please look", r.mode);
      ASSERT_EQ(a.status, 200) << r.what << ": " << a.body;
      const std::string fed = qel::json_text(records().back()["request"]["messages"].back());
      EXPECT_TRUE(d.leaked ? d.leaked(fed) : !spellings_in(records(), from, secrets).empty())
          << r.what << ": nothing got out with the judgement off: " << fed;
    }
    from = records().size();
    const Answer a = ask("please look", r.mode);
    ASSERT_EQ(a.status, 200) << r.what << ": " << a.body;
    ASSERT_EQ(a.body["trace"].size(), 1u) << r.what << ": " << a.body;
    EXPECT_TRUE(a.body["trace"][0]["refused"] == true || a.body["trace"][0]["ok"] == false)
        << r.what << ": " << a.body["trace"][0];
    const std::string fed = qel::json_text(records().back()["request"]["messages"].back());
    EXPECT_NE(lower(fed).find(lower(r.says)), std::string::npos) << r.what << ": " << fed;
    if (d.leaked) {
      EXPECT_FALSE(d.leaked(fed)) << r.what << ": " << fed;
    }
    for (const std::string& found : spellings_in(records(), from, secrets))
      ADD_FAILURE() << r.what << ": " << found << " reached the model";
  }
  expect_key_nowhere();
}
