// A question typed in the chat page of `qel serve` (the built binary), answered by the scripted
// model program: the trace line and the proposal appear, APPLY writes the file, the model's text
// is shown as text, and the key reaches no page, log or file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/webdriver.hpp"
#include "qel/cli/hostroll.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace hr = qel::cli::hostroll;
namespace webdriver = qel::testing::webdriver;
using qel::Value;
using qel::testing::TempDir;
using qel::testing::write_file;
using namespace std::chrono_literals;

namespace {

const std::string KEY = "sk-e2e-9876543210-SECRET";

bool page_until(webdriver::Browser& b, const std::string& script) {
  return qel::testing::wait_until([&] { return b.script(script) == Value(true); }, std::chrono::seconds(60));
}

}  // namespace

TEST(ChatAsk, AQuestionTypedInThePageEndsInAnAppliedFile) {
  if (webdriver::chromium_path().empty() || webdriver::chromedriver_path().empty())
    GTEST_SKIP() << "no chromium or chromedriver here";
  TempDir tmp;
  const std::string home = tmp / "home", project = tmp / "shop";
  qel::paths::make_dirs(home);
  hr::detail::_set_registry(home + "/.qel/serving.json");
  const int port = qel::testing::free_port();
  write_file(project + "/dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  write_file(project + "/profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + project + "/w.duckdb}\n");
  write_file(project + "/models/a.sql", "select 1 as id\n");
  write_file(project + "/qel_project.yml", "suite_port: " + std::to_string(port) + "\nchat_model: scripted-7b\n");

  const std::string model_sql = "{{ config(materialized='table') }}\nselect * from {{ ref('a') }}\n";
  Value args = Value::object();
  args["path"] = "models/gold/fct.sql";
  args["content"] = model_sql;
  const std::string hostile = "<img src=x onerror=\"window.pwned=1\"> Review the card and press APPLY.";
  Value said = Value::object();
  said["text"] = hostile;
  write_file(tmp / "script.jsonl", R"({"tool": "propose_model_file", "arguments": )" + qel::json_text(args) + "}\n" +
                                       qel::json_text(said) + "\n");
  qel::process::Options mopts;
  mopts.argv = {QEL_MODEL_STANDIN, "--script", tmp / "script.jsonl", "--record", tmp / "record.jsonl"};
  mopts.group = qel::process::Group::NewGroup;
  auto [model, base] = qel::testing::start_until_first_line(mopts);
  ASSERT_TRUE(base.has_value());

  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/qel", "serve", "--project-dir", project, "--no-browser"};
  opts.env = {{"HOME", home},
              {"QEL_CHAT_MODEL_URL", *base},
              {"QEL_CHAT_API_KEY", KEY},
              {"QEL_DBT", QEL_DBT_STANDIN},
              {"DBT_PROFILES_DIR", project}};
  opts.timeout = 60s;
  const auto served = qel::process::run(opts);
  ASSERT_EQ(served.code, 0) << served.err;
  {
    webdriver::Browser b;
    b.navigate("http://localhost:" + std::to_string(port) + "/chat");
    ASSERT_TRUE(
        page_until(b, "return document.getElementById('model-status').getAttribute('data-state') === 'ready';"));
    b.type(b.find("#question"), "add a gold model over a");
    b.click(b.find("input[name=mode][value=build]"));
    b.click(b.find("#ask"));
    ASSERT_TRUE(page_until(b, "return document.body.getAttribute('data-asked') === '1';"));

    // The answer's trace line, its text shown as text, and its proposal in the list.
    EXPECT_EQ(b.text(b.find("#conversation .answer .trace li")),
              "propose_model_file — proposed models/gold/fct.sql — awaiting APPLY");
    EXPECT_EQ(b.text(b.find("#conversation .answer .text")), hostile);
    EXPECT_TRUE(b.find_all("#conversation img").empty());
    EXPECT_EQ(b.script("return window.pwned === undefined;"), Value(true));
    ASSERT_TRUE(page_until(b, "return document.body.getAttribute('data-loaded') === '1';"));
    EXPECT_EQ(b.text(b.find(".proposal .field.path")), "path: models/gold/fct.sql");

    b.click(b.find(".proposal button.apply"));
    ASSERT_TRUE(page_until(b, "return document.querySelector('.result') !== null;"));
    EXPECT_EQ(qel::testing::read_file(project + "/models/gold/fct.sql"), model_sql);
    EXPECT_EQ(b.script("return document.documentElement.outerHTML.indexOf(arguments[0]);", Value::array({KEY})),
              Value(-1));
  }
  for (const auto& entry : hr::running_apps()) hr::stop_suite(entry);

  // The model got the key as its bearer token; no file of the project (the suite's log among
  // them) holds it.
  const std::string record = qel::testing::read_file(tmp / "record.jsonl");
  EXPECT_NE(record.find("\"authorization\": \"Bearer " + KEY + "\""), std::string::npos);
  bool logged = false;
  qel::paths::walk(project, [&](qel::paths::WalkStep& step) {
    for (const auto& f : step.files) {
      const auto text = qel::files::try_read_text(qel::paths::join(step.dir, f));
      if (text && text->find(KEY) != std::string::npos) ADD_FAILURE() << "the key is in " << step.dir << "/" << f;
      if (f == "suite.log") logged = true;
    }
  });
  EXPECT_TRUE(logged) << "the suite's log was looked at";
  hr::detail::_set_registry("");
}
