// A headless Chromium for tests of the portal's pages, driven over WebDriver: the test starts
// Debian's chromedriver on a free loopback port and asks it for a browser with a profile folder of
// its own that reaches no outside host. Ending the Browser ends the browser session, then the
// driver's process group.
//
//   webdriver::Browser b;
//   b.navigate("http://localhost:46100/");
//   EXPECT_EQ(b.text(b.find("h1")), "QEL hub");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace qel::testing::webdriver {

// A WebDriver answer that is an error ("no such element", a session that could not be made):
// `error` is WebDriver's error code, the text its message.
struct DriverError : Error {
  DriverError(const std::string& error_, const std::string& message) : Error(error_ + ": " + message), error(error_) {}
  std::string error;
};

// Where the browser and its driver are: Debian's chromium and chromedriver on PATH; "" when absent.
std::string chromium_path();
std::string chromedriver_path();

class Browser {
 public:
  // Starts chromedriver and one headless browser session. Throws DriverError or qel::Error.
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads `url` and waits until the page has loaded.
  void navigate(const std::string& url);
  // The first element matching the CSS selector (its WebDriver id); DriverError "no such element"
  // when there is none.
  std::string find(const std::string& css);
  // Every element matching the CSS selector.
  std::vector<std::string> find_all(const std::string& css);
  void click(const std::string& element);
  // Types `keys` into the element (a text box) as a user types them.
  void type(const std::string& element, const std::string& keys);
  // The element's rendered text.
  std::string text(const std::string& element);
  // Runs `script` (a function body; `arguments` holds `args`) in the page and answers its result.
  Value script(const std::string& script, const Value& args = Value::array());

 private:
  Value call(const std::string& method, const std::string& path, const Value& body = nullptr);

  TempDir profile_;
  std::unique_ptr<process::Child> driver_;
  int port_ = 0;
  std::string session_;
};

}  // namespace qel::testing::webdriver
