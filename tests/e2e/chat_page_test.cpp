// The chat app's page of pending proposals in a headless Chromium, served by the suite in this
// process: APPLY writes and shows the result, Dismiss removes, a choice applies its option, and a
// proposal's text is shown as text.
#include <gtest/gtest.h>

#include <chrono>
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
  return qel::testing::wait_until([&] { return b.script(script) == Value(true); }, std::chrono::seconds(20));
}

std::string card(const Value& p) { return ".proposal[data-id='" + p["id"].get<std::string>() + "']"; }

}  // namespace

TEST(ChatPage, AppliesDismissesAndShowsProposalTextsAsText) {
  if (webdriver::chromium_path().empty() || webdriver::chromedriver_path().empty())
    GTEST_SKIP() << "no chromium or chromedriver here";
  EnvGuard env;
  TempDir home, dir;
  env.set("HOME", home.path());
  qel::cli::hostroll::detail::_set_registry(home / ".qel/serving.json");
  write_file(dir / "dbt_project.yml", "name: p\n");
  write_file(dir / "models/m.sql", "{{ config(materialized='table', target='pg') }}\nselect 1\n");
  parlex::_PROPOSALS.clear();

  const Value file = parlex::_new_proposal(
      "file", fields({{"path", "gold/fct.sql"}, {"content", "select 42\n"}, {"label", "model file"}}));
  const std::string hostile = "<img src=x onerror=\"window.pwned=1\"> select 1";
  const Value evil =
      parlex::_new_proposal("file", fields({{"path", "evil.sql"}, {"content", hostile}, {"label", "<b>model</b>"}}));
  const Value choice = parlex::_new_proposal(
      "choice",
      fields({{"label", "target on a standard model"},
              {"options",
               Value::parse(R"([{"id": "federate", "label": "land it"}, {"id": "drop", "label": "drop target"}])")},
              {"resolver", fields({{"kind", "target_on_standard"}, {"path", "models/m.sql"}})}}));

  qel::portal::suite::SuiteServer suite(dir.path(), 0);
  suite.start();
  std::thread serving([&] { suite.serve_forever(); });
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
    EXPECT_TRUE(parlex::_PROPOSALS.snapshot().empty());
    EXPECT_EQ(b.script("return window.pwned === undefined;"), Value(true));
  }
  suite.shutdown();
  serving.join();
  qel::cli::hostroll::detail::_set_registry("");
}
