// A tool's steps end with the question that runs them: the verifying parse of a proposed model
// and the compile, whose own limits are minutes, stop at the question's limit, and the user reads
// the loop's one line (never the suite front's page of an app that did not answer).
#include "portal/chat_test_support.hpp"

namespace {

TEST_F(ChatLoop, AToolsChildEndsWithItsQuestion) {
  const chat::detail::ScopedQuestionLimit short_limit(3s);
  parlex::detail::set_self_program(qel::testing::binary_dir() + "/bin/qel");
  // Jinja that dbt would render for hours.
  const std::string endless =
      "{{ config(materialized='view') }}\n"
      "{% for i in range(99999) %}{% for j in range(99999) %}{% endfor %}{% endfor %}\nselect 1 as id\n";
  struct Row {
    std::string tool;
    Value args;
  };
  const std::vector<Row> rows = {
      {"propose_model_file", Value{{"path", "models/slow.sql"}, {"content", endless}}},
      {"compile_project", Value::object()},
  };
  std::vector<std::string> script;
  for (const Row& row : rows) script.push_back(qel::json_text(Value{{"tool", row.tool}, {"arguments", row.args}}));
  start_model(script);
  for (const Row& row : rows) {
    // The compile renders the project's own models: the endless one is among them.
    if (row.tool == "compile_project") write_file(dir / "models/slow.sql", endless);
    const Answer a = ask("go on", "build");
    EXPECT_EQ(a.status, 504) << a.body;
    EXPECT_EQ(a.body["error"],
              "Stopped: this question reached its limit of 3 s before the model's final answer; ask again to go on.");
    ASSERT_EQ(a.body["trace"].size(), 1u) << a.body;
    EXPECT_EQ(a.body["trace"][0]["summary"], row.tool + " stopped: the question reached its limit");
    EXPECT_EQ(a.body["trace"][0]["refused"], true);
    EXPECT_EQ(a.body["proposals"], Value::array());
  }
  parlex::detail::set_self_program("");
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
  EXPECT_EQ(records().size(), rows.size());
}

}  // namespace
