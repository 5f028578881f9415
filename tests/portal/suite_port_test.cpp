/*
 * Checks which port pick_suite_port gives a project, and the words it uses when it refuses. The
 * answer depends on the project's qel_project.yml, the registry of live servers and what really
 * listens on the machine, so each test sets these up first. It then compares the text from
 * outcome() with the full expected wording, which makes any change to a message show up here. With
 * no pin and no live suite the expected port is 46100.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "qel/cli/hostroll.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/portal/suite.hpp"
#include "support/testing.hpp"

namespace hr = qel::cli::hostroll;
namespace suite = qel::portal::suite;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;

namespace {

class SuitePort : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string project;
  void SetUp() override {
    project = tmp / "shop";
    qel::paths::make_dirs(project);
    // Must be the same path that registry() writes, or the entries of a test would not be seen.
    hr::detail::set_registry(tmp / "home/.qel/serving.json");
  }
  // The path is set through a free function and outlives the fixture, so it is cleared before tmp
  // goes away.
  void TearDown() override { hr::detail::set_registry(""); }

  void pin(const std::string& yaml_line) { qel::testing::write_file(project + "/qel_project.yml", yaml_line + "\n"); }
  void registry(const Value& entries) {
    qel::testing::write_file(tmp / "home/.qel/serving.json", qel::json_pretty(entries));
  }
  static Value live(int port, const std::string& project, const std::string& app = "suite",
                    const std::string& dir = "") {
    Value e = Value::object();
    // The test's own pid belongs to a process sure to be alive, and it is the pid the "held by"
    // messages are expected to show.
    e["pid"] = ::getpid();
    e["port"] = port;
    e["project"] = project;
    e["app"] = app;
    if (!dir.empty()) e["project_dir"] = dir;
    return e;
  }
  // The outcome as text: "46100 reused", "46100 new", or the refusal.
  std::string outcome(const std::string& dir) {
    // Only a refusal becomes text; any other exception escapes and fails the test.
    try {
      auto [port, reused] = suite::pick_suite_port(dir);
      return std::to_string(port) + (reused ? " reused" : " new");
    } catch (const suite::SuitePortError& e) {
      return e.what();
    }
  }
};

// The pin is passed as text because the message repeats it as the file's value reads: ' 46100 '
// keeps its spaces and 046100 its zero.
std::string changed(int live, const std::string& pin) {
  return "this project's suite is already serving on :" + std::to_string(live) +
         ", but qel_project.yml now says suite_port: " + pin +
         ". QEL respects the file and never stops a running suite on its own — run `qel kill` "
         "(stops only this project's suite), then `qel serve` to come up on :" +
         pin + ". To keep :" + std::to_string(live) + " instead, set suite_port back.";
}

std::string occupied(int port, const std::string& holder) {
  return "port " + std::to_string(port) + " is this project's suite_port (qel_project.yml), but it is held by " +
         holder +
         " — free it, or change suite_port in qel_project.yml. QEL never evicts or hops (your API "
         "URLs never move), and it never picks a port for you.";
}

const std::string NAN_MSG = "suite_port in qel_project.yml is not a port number: ";

}  // namespace

TEST_F(SuitePort, PinsAgainstTheProjectsLiveSuite) {
  // With 46100 held by another process, the cases without a live suite would be refused instead of
  // answering "46100 new".
  if (suite::detail::port_occupied(46100)) GTEST_SKIP() << "46100 is in use on this machine";
  struct Case {
    std::string yaml;                     // "" for no file
    std::string none, on_pin, elsewhere;  // outcomes with no live suite, one on 46100, one on 46999
  };
  // A live suite is compared with the pin as trimmed text: ' 46100 ' matches one on 46100, but
  // '046100' and 46100.0 count as changed, though both give 46100 when nothing is live. Likewise
  // abc or 70000 is called not a port number only when no suite is live; otherwise the answer is
  // the "already serving" refusal.
  const std::vector<Case> cases = {
      {"", "46100 new", "46100 reused", "46999 reused"},
      {"suite_port:", "46100 new", "46100 reused", "46999 reused"},
      {"suite_port: null", "46100 new", "46100 reused", "46999 reused"},
      {"suite_port: 46100", "46100 new", "46100 reused", changed(46999, "46100")},
      {"suite_port: ' 46100 '", "46100 new", "46100 reused", changed(46999, " 46100 ")},
      {"suite_port: '046100'", "46100 new", changed(46100, "046100"), changed(46999, "046100")},
      {"suite_port: 46100.0", "46100 new", changed(46100, "46100.0"), changed(46999, "46100.0")},
      {"suite_port: abc", NAN_MSG + "'abc'", changed(46100, "abc"), changed(46999, "abc")},
      {"suite_port: [1, 2]", NAN_MSG + "[1, 2]", changed(46100, "[1, 2]"), changed(46999, "[1, 2]")},
      {"suite_port: true", NAN_MSG + "True", changed(46100, "True"), changed(46999, "True")},
      {"suite_port: 70000", NAN_MSG + "70000", changed(46100, "70000"), changed(46999, "70000")},
  };
  for (const auto& c : cases) {
    if (c.yaml.empty())
      ::unlink((project + "/qel_project.yml").c_str());
    else
      pin(c.yaml);
    registry(Value::array());
    EXPECT_EQ(outcome(project), c.none) << c.yaml;
    // Nothing listens on 46100 here: the registry entry alone makes the answer "reused".
    registry(Value::array({live(46100, "shop", "suite", project)}));
    EXPECT_EQ(outcome(project), c.on_pin) << c.yaml;
    registry(Value::array({live(46999, "shop", "suite", project)}));
    // The trailing slash must not stop the folder from matching the entry's project_dir.
    EXPECT_EQ(outcome(project + "/"), c.elsewhere) << c.yaml;
  }

  // An old entry without project_dir matches by name; one of another folder with the same name
  // does not, nor does a catalog of this project.
  ::unlink((project + "/qel_project.yml").c_str());
  registry(Value::array({live(46998, "shop")}));
  EXPECT_EQ(outcome(project), "46998 reused");
  registry(Value::array({live(46998, "shop", "suite", "/else/shop"), live(46997, "shop", "catalog", project)}));
  EXPECT_EQ(outcome(project), "46100 new");
}

TEST_F(SuitePort, TheHolderOfABusyPin) {
  // Port 0 lets the system choose a free port; the listener stays in scope to the end, so the pin
  // stays busy throughout.
  qel::http::Server listener("127.0.0.1", 0, [](qel::http::Request&, qel::http::Response&) {});
  const int port = listener.server_address().second;
  EXPECT_TRUE(suite::detail::port_occupied(port));
  pin("suite_port: " + std::to_string(port));

  const std::string pid = std::to_string(::getpid());
  registry(Value::array({live(port, "other", "catalog", "/w/other")}));
  EXPECT_EQ(outcome(project), occupied(port, "the catalog for project 'other' in /w/other (pid " + pid + ")"));
  registry(Value::array({live(port, "other", "suite", "/w/other")}));
  EXPECT_EQ(outcome(project), occupied(port, "the suite for project 'other' in /w/other (pid " + pid + ")"));
  // Another project of this one's name is told apart by its folder; an old entry has none.
  registry(Value::array({live(port, "shop", "suite", "/else/shop")}));
  EXPECT_EQ(outcome(project), occupied(port, "the suite for project 'shop' in /else/shop (pid " + pid + ")"));
  registry(Value::array({live(port, "other", "suite")}));
  EXPECT_EQ(outcome(project), occupied(port, "the suite for project 'other' (pid " + pid + ")"));

  // With no entry to name the holder, it has to be found from the port itself, and that is this
  // very process.
  registry(Value::array());
  const std::string by_lsof = suite::detail::describe_holder(port);
  EXPECT_EQ(by_lsof.rfind("pid " + std::to_string(::getpid()) + " (", 0), 0u) << by_lsof;
  EXPECT_EQ(outcome(project), occupied(port, by_lsof));

  EnvGuard env;
  // With no program to be found on PATH the lookup has no answer, yet the port is still refused.
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(outcome(project), occupied(port, "an unknown holder"));
}

TEST_F(SuitePort, AFreePortIsFree) {
  int port;
  {
    // The inner scope closes the server, leaving a port number that was free a moment ago.
    qel::http::Server gone("127.0.0.1", 0, [](qel::http::Request&, qel::http::Response&) {});
    port = gone.server_address().second;
  }
  EXPECT_FALSE(suite::detail::port_occupied(port));
  pin("suite_port: '" + std::to_string(port) + "'");
  EXPECT_EQ(outcome(project), std::to_string(port) + " new");
}
