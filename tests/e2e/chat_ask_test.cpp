// A question typed in the chat page of `qel serve` (the built binary), answered by the scripted
// model program: the trace line and the proposal appear, APPLY writes the file, the model's text
// is shown as text, and the key reaches no page, log or file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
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

// The test's own server registry under `home`; when the test ends, however it ends, the suites it
// started are stopped (a failed assertion leaves none running) and the registry is put back.
struct OwnRegistry {
  explicit OwnRegistry(const std::string& home) { hr::detail::set_registry(home + "/.qel/serving.json"); }
  ~OwnRegistry() {
    for (const auto& entry : hr::running_apps()) hr::stop_suite(entry);
    hr::detail::set_registry("");
  }
};

}  // namespace

TEST(ChatAsk, AQuestionTypedInThePageEndsInAnAppliedFile) {
  if (webdriver::chromium_path().empty() || webdriver::chromedriver_path().empty())
    GTEST_SKIP() << "no chromium or chromedriver here";
  qel::testing::ShopProject shop;
  const TempDir& tmp = shop.tmp;
  const std::string home = tmp / "home", project = shop.dir;
  qel::paths::make_dirs(home);
  const OwnRegistry registry(home);
  shop.project("model-paths: [models]\n")
      .profile({{"dev", "{type: duckdb, path: {dir}/w.duckdb}"}})
      .model("a", "select 1 as id\n");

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
  // The suite's port is picked once the model holds its own, so the two never meet.
  const int port = qel::testing::free_port();
  write_file(project + "/qel_project.yml", "suite_port: " + std::to_string(port) + "\nchat_model: scripted-7b\n");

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
}

// The page through a whole exchange with the model: a proposal that replaces a model file shows
// the change from the file and APPLY says in one sentence where the old file went; while the
// model takes its time the page says it waits and for how long; a model's refusal, and a model gone
// mid-question, each end the wait with the loop's one error line.
TEST(ChatAsk, TheDiffTheOneSentenceResultAndTheWaitAreShown) {
  if (webdriver::chromium_path().empty() || webdriver::chromedriver_path().empty())
    GTEST_SKIP() << "no chromium or chromedriver here";
  qel::testing::ShopProject shop;
  const TempDir& tmp = shop.tmp;
  const std::string home = tmp / "home", project = shop.dir;
  qel::paths::make_dirs(home);
  const OwnRegistry registry(home);
  const std::string before = "{{ config(materialized='table') }}\nselect 1 as id,\n  2 as amount\n";
  const std::string after = "{{ config(materialized='table') }}\nselect 1 as id,\n  3 as amount\n";
  shop.project().profile({{"dev", "{type: duckdb, path: {dir}/w.duckdb}"}}).model("orders", before);
  Value args = Value::object();
  args["path"] = "models/orders.sql";
  args["content"] = after;
  write_file(tmp / "script.jsonl",
             R"({"tool": "propose_model_file", "arguments": )" + qel::json_text(args) + "}\n" +
                 R"({"text": "Review the card."})" + "\n" +
                 "{\"status\": 401, \"body\": \"{\\\"error\\\": {\\\"message\\\": \\\"bad key\\\"}}\"}\n"
                 "{\"hang\": true}\n");
  qel::process::Options mopts;
  mopts.argv = {QEL_MODEL_STANDIN, "--script", tmp / "script.jsonl"};
  mopts.group = qel::process::Group::NewGroup;
  auto [model, base] = qel::testing::start_until_first_line(mopts);
  ASSERT_TRUE(base.has_value());
  // The suite's port is picked once the model holds its own, so the two never meet.
  const int port = qel::testing::free_port();
  write_file(project + "/qel_project.yml", "suite_port: " + std::to_string(port) + "\nchat_model: scripted-7b\n");

  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/qel", "serve", "--project-dir", project, "--no-browser"};
  opts.env = {{"HOME", home}, {"QEL_CHAT_MODEL_URL", *base}, {"QEL_DBT", QEL_DBT_STANDIN}};
  opts.timeout = 60s;
  const auto served = qel::process::run(opts);
  ASSERT_EQ(served.code, 0) << served.err;
  {
    webdriver::Browser b;
    b.navigate("http://localhost:" + std::to_string(port) + "/chat");
    ASSERT_TRUE(
        page_until(b, "return document.getElementById('model-status').getAttribute('data-state') === 'ready';"));
    EXPECT_EQ(b.script("return document.getElementById('waiting').hidden;"), Value(true));

    // The proposal replaces a file: the card says so and shows the change.
    b.type(b.find("#question"), "add the status column");
    b.click(b.find("input[name=mode][value=build]"));
    b.click(b.find("#ask"));
    ASSERT_TRUE(page_until(b, "return document.body.getAttribute('data-asked') === '1';"));
    ASSERT_TRUE(page_until(b, "return document.body.getAttribute('data-loaded') === '1';"));
    EXPECT_EQ(b.text(b.find(".proposal .replaces")), "Replaces the existing file models/orders.sql; the change:");
    EXPECT_EQ(b.script("return Array.from(document.querySelectorAll('.proposal pre.diff span.del, .proposal pre.diff "
                       "span.add')).map(function (s) { return s.textContent; });"),
              Value::parse(R"(["-  2 as amount", "+  3 as amount"])"));

    // APPLY: one sentence naming the file and its backup.
    b.click(b.find(".proposal button.apply"));
    ASSERT_TRUE(page_until(b, "return document.querySelector('.result .sentence') !== null;"));
    std::string backup;
    for (const auto& entry : std::filesystem::directory_iterator(project + "/models")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("orders.sql.") && name.ends_with(".bak")) backup = "models/" + name;
    }
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(b.text(b.find(".result .sentence")),
              "Wrote models/orders.sql; the previous version is kept at " + backup + ".");
    EXPECT_EQ(qel::testing::read_file(project + "/models/orders.sql"), after);
    EXPECT_EQ(qel::testing::read_file(project + "/" + backup), before);

    // The model refuses: one error line, shown as the loop words it, and no wait left on screen.
    b.type(b.find("#question"), "what is in this project?");
    b.click(b.find("#ask"));
    ASSERT_TRUE(page_until(b, "return document.body.getAttribute('data-asked') === '2';"));
    const std::string refused = b.text(b.find("#ask-error .line"));
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    EXPECT_EQ(b.script("return document.getElementById('waiting').hidden;"), Value(true));

    // The model holds its answer: the page counts the seconds it has waited.
    b.click(b.find("#ask"));
    ASSERT_TRUE(page_until(b,
                           "var w = document.getElementById('waiting');"
                           "return !w.hidden && Number(w.getAttribute('data-seconds')) >= 2;"));
    const std::string waiting = b.text(b.find("#waiting"));
    EXPECT_TRUE(waiting.starts_with("Waiting for Ozmer\u2019s answer\u2026 ")) << waiting;
    EXPECT_NE(waiting.find(" s (a question that reads much of the project may take a few minutes)"), std::string::npos)
        << waiting;
    EXPECT_EQ(b.script("return document.getElementById('ask').disabled;"), Value(true));

    // The model goes away: the wait ends with the loop's error line and the question can be asked again.
    model->signal(SIGKILL);
    model->wait();
    ASSERT_TRUE(page_until(b, "return document.body.getAttribute('data-asked') === '3';"));
    EXPECT_EQ(b.script("return document.getElementById('waiting').hidden;"), Value(true));
    EXPECT_FALSE(b.text(b.find("#ask-error .line")).empty());
    EXPECT_EQ(b.script("return document.getElementById('ask').disabled;"), Value(false));
  }
}
