// The chat app's page of pending proposals in a headless Chromium, served by the suite in this
// process: APPLY writes and tells its result in one sentence, Dismiss removes, a choice applies its
// option, a card that replaces a file shows the change, and a proposal's text is shown as text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "portal/parlex_testing.hpp"
#include "qel/cli/hostroll.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/portal/suite.hpp"
#include "support/testing.hpp"
#include "webdriver.hpp"

namespace parlex = qel::portal::parlex;
namespace webdriver = qel::testing::webdriver;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Polls a script in the page until it answers true.
bool page_until(webdriver::Browser& b, const std::string& script) {
  return qel::testing::wait_until([&] { return b.script(script) == Value(true); }, std::chrono::seconds(60));
}

// The suite serving on a thread of its own, shut down and joined however the test leaves its
// scope, so a failed assertion reports itself instead of ending the process on a joinable thread.
class Serving {
 public:
  explicit Serving(qel::portal::suite::SuiteServer& suite)
      : suite_(suite), thread_([this] { suite_.serve_forever(); }) {}
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    suite_.shutdown();
    thread_.join();
    qel::cli::hostroll::detail::set_registry("");
  }

 private:
  qel::portal::suite::SuiteServer& suite_;
  std::thread thread_;
};

std::string card(const Value& p) { return ".proposal[data-id='" + p["id"].get<std::string>() + "']"; }

// Waits until the page has drawn its list again after a decision.
bool settled(webdriver::Browser& b) { return page_until(b, "return !document.body.hasAttribute('data-pending');"); }

}  // namespace

TEST(ChatPage, AppliesDismissesAndShowsProposalTextsAsText) {
  if (webdriver::chromium_path().empty() || webdriver::chromedriver_path().empty())
    GTEST_SKIP() << "no chromium or chromedriver here";
  EnvGuard env;
  TempDir home, dir;
  env.set("HOME", home.path());
  qel::cli::hostroll::detail::set_registry(home / ".qel/serving.json");
  write_file(dir / "dbt_project.yml", "name: p\n");
  write_file(dir / "models/m.sql", "{{ config(materialized='table', target='pg') }}\nselect 1\n");
  parlex::PROPOSALS.clear();

  const Value file = parlex::detail::new_proposal(
      "file", fields({{"path", "gold/fct.sql"}, {"content", "select 42\n"}, {"label", "model file"}}));
  const std::string hostile = "<img src=x onerror=\"window.pwned=1\"> select 1";
  const Value evil = parlex::detail::new_proposal(
      "file", fields({{"path", "evil.sql"}, {"content", hostile}, {"label", "<b>model</b>"}}));
  const Value choice = parlex::detail::new_proposal(
      "choice",
      fields({{"label", "target on a standard model"},
              {"options",
               Value::parse(R"([{"id": "federate", "label": "land it"}, {"id": "drop", "label": "drop target"}])")},
              {"resolver", fields({{"kind", "target_on_standard"}, {"path", "models/m.sql"}})}}));

  qel::portal::suite::SuiteServer suite(dir.path(), 0);
  suite.start();
  Serving serving(suite);
  {
    webdriver::Browser b;
    b.navigate("http://localhost:" + std::to_string(suite.port) + "/chat");
    ASSERT_TRUE(page_until(b, "return document.body.getAttribute('data-loaded') === '3';"));

    // The hostile texts are shown, not run or rendered.
    EXPECT_EQ(b.text(b.find(card(evil) + " pre.content")), hostile);
    EXPECT_EQ(b.text(b.find(card(evil) + " h3")), "<b>model</b>");
    EXPECT_TRUE(b.find_all("#proposals img").empty());
    EXPECT_TRUE(b.find_all("#proposals b").empty());
    EXPECT_EQ(b.script("return window.pwned === undefined;"), Value(true));

    // APPLY writes the file and shows the result.
    b.click(b.find(card(file) + " button.apply"));
    ASSERT_TRUE(page_until(
        b, "return document.querySelector(\".result[data-id='" + file["id"].get<std::string>() + "']\") !== null;"));
    ASSERT_TRUE(settled(b));
    EXPECT_NE(b.text(b.find(".result[data-id='" + file["id"].get<std::string>() + "']")).find("models/gold/fct.sql"),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "models/gold/fct.sql"), "select 42\n");

    // Dismiss removes the proposal, writing nothing.
    b.click(b.find(card(evil) + " button.dismiss"));
    ASSERT_TRUE(page_until(b, "return document.querySelector(\"" + card(evil) + "\") === null;"));
    EXPECT_FALSE(qel::paths::exists(dir / "models/evil.sql"));

    // A choice applies the option pressed.
    EXPECT_EQ(b.find_all(card(choice) + " button.apply").size(), 2u);
    b.click(b.find(card(choice) + " button[data-option='drop']"));
    ASSERT_TRUE(page_until(
        b, "return document.querySelector(\".result[data-id='" + choice["id"].get<std::string>() + "']\") !== null;"));
    EXPECT_EQ(read_file(dir / "models/m.sql"), "{{ config(materialized='table') }}\nselect 1\n");
    EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
    EXPECT_EQ(b.script("return window.pwned === undefined;"), Value(true));
  }
}

namespace {

// The diff lines of a card, each as "<class>:<text>".
Value diff_lines(webdriver::Browser& b, const Value& p) {
  return b.script(
      "return Array.from(document.querySelectorAll(arguments[0])).map(function (s) {"
      "  return s.className + ':' + s.textContent; });",
      Value::array({card(p) + " pre.diff span"}));
}

std::string result_of(webdriver::Browser& b, const Value& p) {
  const std::string sel = ".result[data-id='" + p["id"].get<std::string>() + "']";
  EXPECT_TRUE(page_until(b, "return document.querySelector(\"" + sel + "\") !== null;"));
  EXPECT_TRUE(settled(b));
  return b.text(b.find(sel + " .sentence"));
}

}  // namespace

// A card that would replace a file says so and shows the change from the file as it is; one whose
// path leads out of the model folders is not read. Each APPLY is told in one sentence.
TEST(ChatPage, AReplacingCardShowsItsDiffAndEachApplyIsOneSentence) {
  if (webdriver::chromium_path().empty() || webdriver::chromedriver_path().empty())
    GTEST_SKIP() << "no chromium or chromedriver here";
  EnvGuard env;
  TempDir home, dir;
  env.set("HOME", home.path());
  qel::cli::hostroll::detail::set_registry(home / ".qel/serving.json");
  write_file(dir / "dbt_project.yml", "name: p\n");
  write_file(dir / "models/a.sql", "select 1 as id\nfrom x\n");
  write_file(dir / "models/same.sql", "select 2\n");
  write_file(dir / "models/m.sql", "{{ config(materialized='table', target='pg') }}\nselect 1\n");
  write_file(dir / "outside.txt", "TOPSECRET\n");
  ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (dir / "models/link.sql").c_str()), 0);
  parlex::PROPOSALS.clear();

  const Value replace =
      parlex::detail::new_proposal("file", fields({{"path", "a.sql"}, {"content", "select 1 as id\nfrom y\n"}}));
  const Value same =
      parlex::detail::new_proposal("file", fields({{"path", "models/same.sql"}, {"content", "select 2\n"}}));
  const Value link = parlex::detail::new_proposal("file", fields({{"path", "link.sql"}, {"content", "select 3\n"}}));
  // A record that claims a replacement of its own is not believed: the page compares for itself.
  const Value fresh = parlex::detail::new_proposal(
      "file",
      fields({{"path", "gold/fct.sql"}, {"content", "select 42\n"}, {"replaces", "models/a.sql"}, {"diff", "-x"}}));
  const Value shell = parlex::detail::new_proposal("shell", fields({{"command", "echo hello"}}));
  const Value choice = parlex::detail::new_proposal(
      "choice", fields({{"options", Value::parse(R"([{"id": "drop", "label": "drop target"}])")},
                        {"resolver", fields({{"kind", "target_on_standard"}, {"path", "models/m.sql"}})}}));

  qel::portal::suite::SuiteServer suite(dir.path(), 0);
  suite.start();
  Serving serving(suite);
  {
    webdriver::Browser b;
    b.navigate("http://localhost:" + std::to_string(suite.port) + "/chat");
    ASSERT_TRUE(page_until(b, "return document.body.getAttribute('data-loaded') === '6';"));

    EXPECT_EQ(b.text(b.find(card(replace) + " .replaces")), "Replaces the existing file models/a.sql; the change:");
    EXPECT_EQ(diff_lines(b, replace), Value::parse(R"(["file:--- a/models/a.sql", "file:+++ b/models/a.sql",
        "hunk:@@ -1,2 +1,2 @@", "same: select 1 as id", "del:-from x", "add:+from y"])"));
    EXPECT_EQ(b.text(b.find(card(same) + " .replaces")),
              "Replaces the existing file models/same.sql with the same text: APPLY changes nothing in it.");
    EXPECT_TRUE(b.find_all(card(same) + " pre.diff").empty());
    EXPECT_EQ(b.text(b.find(card(link) + " .replaces")),
              "Replaces the existing file models/link.sql (it leads out of the model folders, so it is not "
              "compared here).");
    EXPECT_EQ(b.script("return document.documentElement.outerHTML.indexOf('TOPSECRET');"), Value(-1));
    // A new file says nothing of replacing and shows its text.
    EXPECT_TRUE(b.find_all(card(fresh) + " .replaces").empty());
    EXPECT_EQ(b.text(b.find(card(fresh) + " pre.content")), "select 42");

    b.click(b.find(card(replace) + " button.apply"));
    const std::string wrote = result_of(b, replace);
    std::string backup;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "models")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("a.sql.") && name.ends_with(".bak")) backup = "models/" + name;
    }
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(wrote, "Wrote models/a.sql; the previous version is kept at " + backup + ".");
    EXPECT_EQ(read_file(dir / backup), "select 1 as id\nfrom x\n");

    b.click(b.find(card(fresh) + " button.apply"));
    EXPECT_EQ(result_of(b, fresh), "Wrote models/gold/fct.sql (a new file, nothing replaced).");
    b.click(b.find(card(shell) + " button.apply"));
    EXPECT_EQ(result_of(b, shell), "Ran the shell command; it ended with exit code 0.");
    EXPECT_EQ(b.script("return document.querySelector(arguments[0]).textContent;",
                       Value::array({".result[data-id='" + shell["id"].get<std::string>() + "'] details pre"})),
              Value("hello\n"));
    b.click(b.find(card(choice) + " button.apply"));
    EXPECT_EQ(result_of(b, choice), "Changed models/m.sql: target= dropped — runs on the default target.");
    // A refused APPLY is its one error line, and the file outside stays as it was.
    b.click(b.find(card(link) + " button.apply"));
    EXPECT_EQ(result_of(b, link), "writes are confined to the model paths: ['models']");
    EXPECT_EQ(read_file(dir / "outside.txt"), "TOPSECRET\n");
  }
}
