/*
 * Drives a headless Chromium through chromedriver's HTTP and JSON interface. The constructor
 * starts the driver on a loopback port and opens one session, whose id then forms part of the path
 * of every page request. All requests go through call(), which unwraps the answer's "value" and
 * turns a status other than 200 into a DriverError. Elements travel as plain id strings: find and
 * find_all return them, and click, type and text take them. The destructor closes the session
 * while the driver still runs, and only then stops the driver.
 */
#include "e2e/webdriver.hpp"

#include <signal.h>

#include <chrono>

#include "qel/core/http.hpp"

namespace qel::testing::webdriver {

namespace {

using namespace std::chrono_literals;

// The key under which WebDriver names an element.
const char* const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// Without these, Chromium reaches out to Google's hosts (updates, sync, field trials, QUIC).
const std::vector<std::string> CHROMIUM_ARGS = {"--headless",
                                                "--no-sandbox",
                                                "--disable-gpu",
                                                "--disable-quic",
                                                "--no-first-run",
                                                "--disable-background-networking",
                                                "--disable-component-update",
                                                "--disable-sync"};

std::string element_id(const Value& v) {
  if (!v.is_object() || !v.contains(ELEMENT_KEY)) throw Error("not an element: " + json_text(v));
  return v[ELEMENT_KEY].get<std::string>();
}

}  // namespace

std::string chromium_path() { return process::which("chromium"); }
std::string chromedriver_path() { return process::which("chromedriver"); }

Browser::Browser() {
  const std::string driver = chromedriver_path();
  const std::string chromium = chromium_path();
  if (driver.empty() || chromium.empty()) throw Error("chromium and chromedriver are not installed");
  // A port picked free may be taken before the driver binds it: then try another.
  for (int attempt = 0; attempt < 3 && !driver_; ++attempt) {
    port_ = testing::free_port();
    process::Options opts;
    // Without --allowed-ips the driver listens on the loopback addresses only.
    opts.argv = {driver, "--port=" + std::to_string(port_)};
    // A group of its own keeps the driver and the processes it starts apart from the test's group,
    // so they can be ended together.
    opts.group = process::Group::NewGroup;
    opts.out = process::Output::Null;
    opts.err = process::Output::Null;
    auto child = process::Child::start(opts);
    // An early exit also ends the wait, so a driver that failed to bind does not use up the whole
    // timeout. That makes `up` true for a dead child too, hence the second finished() check before
    // the child is kept.
    const bool up = wait_until([&] {
      if (child->finished()) return true;
      return http::probe("127.0.0.1", port_, 200ms);
    });
    if (up && !child->finished()) driver_ = std::move(child);
  }
  if (!driver_) throw Error("chromedriver did not start");

  Value args = Value::array();
  for (const auto& a : CHROMIUM_ARGS) args.push_back(a);
  // profile_ is declared before driver_, so the folder is destroyed after the driver's handle.
  args.push_back("--user-data-dir=" + profile_.path());
  Value caps = {
      {"capabilities",
       {{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
  // session_ is still empty if this throws; it is set only from a successful answer.
  const Value answer = call("POST", "/session", caps);
  session_ = answer.at("sessionId").get<std::string>();
}

Browser::~Browser() {
  // An exception leaving a destructor would end the test program, so a failed DELETE is swallowed
  // and the driver is stopped all the same.
  if (!session_.empty()) {
    try {
      call("DELETE", "/session/" + session_);
    } catch (...) {
    }
  }
  if (driver_) {
    driver_->signal(SIGTERM);
    // Five seconds to end on SIGTERM, then SIGKILL; the last wait() collects the child in both
    // cases.
    if (!driver_->wait_for(5s)) driver_->signal(SIGKILL);
    driver_->wait();
  }
}

// A null `body` sends no payload and no content type, as the GET and DELETE calls here do.
Value Browser::call(const std::string& method, const std::string& path, const Value& body) {
  http::Headers headers;
  std::string payload;
  if (!body.is_null()) {
    payload = json_text(body);
    headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  }
  const auto answer = http::fetch("127.0.0.1", port_, method, path, headers, payload, std::chrono::seconds(60));
  const Value doc = parse_json(answer.body);
  const Value value = doc.is_object() && doc.contains("value") ? doc["value"] : Value();
  // A missing element gives the error "no such element" with the driver's message. A 500 whose
  // value has neither field gives "HTTP 500" with the raw body as its message.
  if (answer.head.status != 200) {
    const std::string error = value.is_object() && value.contains("error")
                                  ? value["error"].get<std::string>()
                                  : "HTTP " + std::to_string(answer.head.status);
    const std::string message =
        value.is_object() && value.contains("message") ? value["message"].get<std::string>() : answer.body;
    throw DriverError(error, message);
  }
  return value;
}

void Browser::navigate(const std::string& url) { call("POST", "/session/" + session_ + "/url", {{"url", url}}); }

std::string Browser::find(const std::string& css) {
  return element_id(call("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}}));
}

// No match gives an empty list, where find throws.
std::vector<std::string> Browser::find_all(const std::string& css) {
  std::vector<std::string> out;
  for (const auto& e : call("POST", "/session/" + session_ + "/elements", {{"using", "css selector"}, {"value", css}}))
    out.push_back(element_id(e));
  return out;
}

// WebDriver wants a JSON object with every POST, so an empty one is passed; the default null would
// send nothing.
void Browser::click(const std::string& element) {
  call("POST", "/session/" + session_ + "/element/" + element + "/click", Value::object());
}

void Browser::type(const std::string& element, const std::string& keys) {
  Value body = Value::object();
  body["text"] = keys;
  call("POST", "/session/" + session_ + "/element/" + element + "/value", body);
}

std::string Browser::text(const std::string& element) {
  return call("GET", "/session/" + session_ + "/element/" + element + "/text").get<std::string>();
}

// `args` must be a JSON array, even for a script that takes none, which is why its default is an
// empty array.
Value Browser::script(const std::string& script, const Value& args) {
  return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

}  // namespace qel::testing::webdriver
