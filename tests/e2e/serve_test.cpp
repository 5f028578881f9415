// `qel serve` from the built binary: a temporary HOME (so its own server registry), a project
// pinned to a free loopback port, the real `qel suite` as the child, and an xdg-open stub on PATH
// that records what it was asked to open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/webdriver.hpp"
#include "qel/cli/hostroll.hpp"
#include "qel/core/files.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/hub.hpp"
#include "qel/portal/suite.hpp"
#include "support/testing.hpp"

namespace hr = qel::cli::hostroll;
namespace http = qel::http;
namespace paths = qel::paths;
namespace process = qel::process;
using qel::Value;
using qel::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Runs the built `qel serve` and checks its exact output, the suite it registers and the command
// line of that suite. Each test gets a fresh project and port from the fixture, calls `serve`,
// which returns while the suite goes on, and then finds the suite again through the registry file
// that this process and the binary share. Because suites outlive the command that started them,
// they are stopped through the same registry, between cases and at teardown. The map below is
// compared byte for byte once {P} has been filled in with the port, so a changed label or column
// breaks most tests here.
const char* const GOLDEN =
    "\n"
    "✅ QEL suite · 'shop' · http://localhost:{P}\n"
    "   http://localhost:{P}/             hub: status line, links to every app\n"
    "   http://localhost:{P}/catalog      catalog\n"
    "   http://localhost:{P}/portal       api-portal\n"
    "   http://localhost:{P}/chat         Chat with Ozmer\n"
    "   http://localhost:{P}/profiling    profiling\n"
    "   http://localhost:{P}/scheduler    scheduler\n"
    "   http://localhost:{P}/explorer     explorer\n"
    "   http://localhost:{P}/dashboards   dashboards\n"
    "   http://localhost:{P}/executions   executions monitor\n"
    "\n"
    "Always up until `qel kill`. Apps with no artifacts serve their empty state and pick up "
    "compiles on refresh.\n";

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at every position and the loop
// would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Linux ends each argument in /proc/<pid>/cmdline with a NUL, so an argument is pushed when its
// NUL is met: "qel\0suite\0" gives {"qel", "suite"}. Empty arguments are kept, which lets a
// comparison notice a stray "" in the child's command line.
std::vector<std::string> cmdline_of(pid_t pid) {
  const std::string raw = qel::files::read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

class Serve : public ::testing::Test {
 protected:
  // Declared first because `tmp` and `project` below are initialized from it, and members are
  // initialized in the order of their declaration.
  qel::testing::ShopProject shop;
  TempDir& tmp = shop.tmp;
  std::string home, project = shop.dir, stubs, qel_bin;
  int port = 0;
  std::string P;

  void SetUp() override {
    home = tmp / "home";
    stubs = tmp / "stubs";
    qel_bin = qel::testing::binary_dir() + "/bin/qel";
    // The port goes into qel_project.yml as suite_port, and into P for the expected texts, so the
    // project and the expectations cannot disagree.
    port = qel::testing::free_port();
    P = std::to_string(port);
    shop.project()
        .model("orders", "select 1 as id\n")
        .file("target/index.html",
              "<!DOCTYPE html><html><head><title>shop docs</title></head>"
              "<body><div id=\"docs\">shop docs</div></body></html>\n")
        .file("qel_project.yml", "suite_port: " + P + "\n");
    // The stub appends, so a hub opened twice would leave two lines and not pass for one.
    qel::testing::write_file(stubs + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (tmp / "opened") + "'\n");
    ::chmod((stubs + "/xdg-open").c_str(), 0755);
    paths::make_dirs(home);
    // The hostroll calls in this process do not run under the HOME given to the binary. Pointing
    // them at that HOME's serving.json lets the test see and stop what `qel serve` registered.
    hr::detail::set_registry(home + "/.qel/serving.json");
  }
  void TearDown() override {
    // Must come before the registry path is changed: stop_all finds the suites through it, and
    // after the change they would be left running.
    stop_all();
    hr::detail::set_registry("");
  }
  void stop_all() {
    // Also called between the cases of a loop. A suite left up would be reused by the next
    // `serve`, which would then print the "already serving" line and keep the old command line.
    for (const auto& entry : hr::running_apps()) hr::stop_suite(entry);
  }

  // Blocks until the command itself ends, for at most 60 seconds; the suite it started keeps
  // running. An empty `cwd` is for the tests that name the project with --project-dir.
  process::Result serve(const std::vector<std::string>& args, const std::string& cwd = "") {
    process::Options opts;
    opts.argv = {qel_bin, "serve"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    // The stubs folder comes first on PATH, so its xdg-open is found before one installed on the
    // machine. The rest of PATH is kept for the other programs.
    opts.env = {{"HOME", home}, {"PATH", stubs + ":" + (path ? path : "/usr/bin:/bin")}};
    opts.cwd = cwd;
    opts.timeout = 60s;
    return process::run(opts);
  }
  std::string golden() const { return replace_all(GOLDEN, "{P}", P); }

  // The project's registered suite, once it has registered.
  Value suite_entry() {
    std::optional<Value> entry;
    // The lambda stores the entry while it polls, so the value returned is the one that ended the
    // wait. This is an EXPECT because gtest's ASSERT macros return without a value; after a
    // timeout the caller gets an empty Value.
    EXPECT_TRUE(qel::testing::wait_until([&] { return (entry = hr::suite_entry_for(project)).has_value(); }));
    return entry.value_or(Value());
  }
  // The head is the same for every start: binary, port and project. `tail` holds the flags that
  // vary, in the order the child must receive them.
  std::vector<std::string> child_argv(const std::vector<std::string>& tail) const {
    std::vector<std::string> argv = {qel_bin, "suite", "--port", P, "--project-dir", project};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  }
};

}  // namespace

TEST_F(Serve, StartsThenReusesAndOpensTheHubOnce) {
  auto first = serve({"--project-dir", project, "--no-browser"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, golden());
  EXPECT_EQ(first.err, "");
  const Value entry = suite_entry();
  const pid_t pid = entry["pid"].get<pid_t>();
  EXPECT_EQ(entry["version"], qel::portal::hub::QEL_VERSION);
  EXPECT_EQ(cmdline_of(pid), child_argv({"--host", "127.0.0.1"}));
  // The log belongs to the child, which may still be writing when `serve` has returned, so the
  // line is waited for.
  EXPECT_TRUE(qel::testing::wait_until([&] {
    auto log = qel::files::try_read_text(project + "/.qel/web_apps/suite/suite.log");
    return log &&
           log->find("QEL suite for 'shop' at http://localhost:" + P + " — 9/9 apps mounted\n") != std::string::npos;
  }));

  // A second run, from a model folder (the project found upward), reuses it and starts nothing.
  auto second = serve({"--no-browser"}, project + "/models");
  EXPECT_EQ(second.code, 0) << second.err;
  // Reuse adds one line and then prints the same map, so the addresses are shown whether or not a
  // suite was started.
  EXPECT_EQ(second.out, "▶ suite for 'shop' already serving on :" + P + "\n" + golden());
  auto third = serve({"--project-dir", project});
  EXPECT_EQ(third.code, 0) << third.err;
  // One entry with the first run's pid: neither later run started a second suite or replaced the
  // first.
  EXPECT_EQ(hr::running_apps().size(), 1u);
  EXPECT_EQ(hr::suite_entry_for(project).value()["pid"], pid);

  // Only the run without --no-browser opened the hub, once. The opener runs on its own after serve
  // has ended, and the stub's `>>` makes the file before it writes the line: wait for the line.
  std::optional<std::string> opened;
  ASSERT_TRUE(qel::testing::wait_until(
      [&] {
        opened = qel::files::try_read_text(tmp / "opened");
        return opened && !opened->empty() && opened->back() == '\n';
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(*opened, "http://localhost:" + P + "\n");
}

TEST_F(Serve, RestartsASuiteOfAnotherVersion) {
  paths::make_dirs(tmp / "old");
  ASSERT_EQ(::symlink((qel::testing::binary_dir() + "/bin/serve_old_suite").c_str(), (tmp / "old/qel").c_str()), 0);
  struct Case {
    std::vector<std::string> version_args;
    std::string running;
  };
  const std::vector<Case> cases = {
      {{"--version", "0.0.1-old"}, "0.0.1-old"},
      {{}, "an older version"},  // no version registered, and /hub/status answers 404
  };
  for (const auto& c : cases) {
    process::Options opts;
    opts.argv = {tmp / "old/qel", "suite", "--port", P, "--project-dir", project};
    opts.argv.insert(opts.argv.end(), c.version_args.begin(), c.version_args.end());
    // With the fixture's HOME the old suite registers where `qel serve` will look for it.
    opts.env = {{"HOME", home}};
    // A group of its own keeps a signal sent to the suite's group from reaching the test process.
    opts.group = process::Group::NewGroup;
    opts.out = process::Output::Null;
    auto old = process::Child::start(opts);
    const pid_t old_pid = suite_entry()["pid"].get<pid_t>();
    // Shows that the registered suite is this child. Otherwise the checks below could pass on an
    // entry left by the previous case.
    ASSERT_EQ(old_pid, old->pid());

    auto r = serve({"--project-dir", project, "--no-browser"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "↻ suite on :" + P + " runs qel " + c.running + ", you have " + qel::portal::hub::QEL_VERSION +
                         " — restarting\n" + golden());
    // Only the parent can collect the exit of its child, so the end of the old suite is awaited
    // here and not read from the registry.
    auto ended = old->wait_for(10s);
    ASSERT_TRUE(ended.has_value()) << "the old suite was stopped";
    const Value entry = suite_entry();
    EXPECT_NE(entry["pid"].get<pid_t>(), old_pid);
    EXPECT_EQ(entry["version"], qel::portal::hub::QEL_VERSION);
    stop_all();
  }
}

TEST_F(Serve, APinHeldByAnotherListenerIsRefused) {
  // Holds the pinned port with a plain HTTP server that has no entry in the registry, so it cannot
  // be taken for a suite to reuse.
  http::Server holder("127.0.0.1", port, [](http::Request&, http::Response&) {});
  std::string refusal;
  try {
    // Asks the library for its refusal of the same port, so the test compares the command's
    // message with that text and keeps no copy of the wording.
    qel::portal::suite::pick_suite_port(project);
  } catch (const qel::portal::suite::SuitePortError& e) {
    refusal = e.what();
  }
  // If nothing was thrown there is no text to compare, and the test stops here.
  ASSERT_NE(refusal, "");
  // Run without --no-browser on purpose: the missing `opened` file then shows that a refusal opens
  // nothing.
  auto r = serve({"--project-dir", project});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "❌ " + refusal + "\n");
  // The suite's log would exist if a child had been started.
  EXPECT_FALSE(paths::exists(project + "/.qel/web_apps/suite/suite.log"));
  EXPECT_FALSE(paths::exists(tmp / "opened"));
}

TEST_F(Serve, ProfilesFolderAndHostReachTheChild) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> tail;
  };
  // An empty --profiles-dir is dropped from the child's command line. A named one is passed on as
  // typed, "conf", and comes before --host whatever the order given to `serve`.
  const std::vector<Case> cases = {
      {{"--profiles-dir", "", "--host", "127.0.0.2"}, {"--host", "127.0.0.2"}},
      {{"--profiles-dir", "conf"}, {"--profiles-dir", "conf", "--host", "127.0.0.1"}},
  };
  // A folder the user names must hold profiles.yml (relative to where serve runs).
  qel::testing::write_file(tmp / "conf/profiles.yml",
                           "shop:\n  target: dev\n  outputs:\n    dev: " + shop.duckdb_output() + "\n");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--project-dir", project, "--no-browser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Runs from the temporary folder, where the relative "conf" leads to the profiles.yml written
    // above.
    auto r = serve(args, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, golden());
    EXPECT_EQ(cmdline_of(suite_entry()["pid"].get<pid_t>()), child_argv(c.tail));
    stop_all();
  }
}

TEST_F(Serve, EveryPrintedAddressOpensItsAppInABrowser) {
  if (qel::testing::webdriver::chromedriver_path().empty() || qel::testing::webdriver::chromium_path().empty()) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/bootstrap installs them)";
  }
  auto r = serve({"--project-dir", project, "--no-browser"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> addresses;
  // The addresses are taken from the printed map and not built from the port, so what is tested is
  // what a user would click. The first word of each indented line is the address.
  for (const auto& line : qel::text::splitlines(r.out))
    if (qel::text::starts_with(line, "   http://")) addresses.push_back(qel::text::split_ws(line)[0]);
  // `pages` below is indexed in step with the addresses, so both must hold nine, in the map's
  // order.
  ASSERT_EQ(addresses.size(), 9u);

  // Each app's own page: the element it alone serves, and its heading.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"body[data-app='hub'] h1", "QEL hub"},
      {"#docs", "shop docs"},
      {"body[data-app='api-portal'] h1", "QEL API portal"},
      {"body[data-app='chat'] h1", "Ozmer chat"},
      {"body[data-app='profiling'] h1", "QEL profiler"},
      {"body[data-app='scheduler'] h1", "QEL scheduler"},
      {"body[data-app='explorer'] h1", "QEL explorer"},
      {"body[data-app='dashboards'] h1", "QEL dashboards"},
      {"body[data-app='executions'] h1", "QEL executions"},
  };
  qel::testing::webdriver::Browser browser;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    browser.navigate(addresses[i]);
    const std::string body = browser.script("return document.body.innerText;").get<std::string>();
    // Navigating does not report the HTTP status, so it is read from the page's own navigation
    // timing entry.
    EXPECT_EQ(browser.script("return performance.getEntriesByType('navigation')[0].responseStatus;"), 200)
        << addresses[i] << ": " << body;
    // A missing element throws. Catching it per address lets the remaining pages be checked, and
    // adds the page's text to the failure.
    try {
      EXPECT_EQ(browser.text(browser.find(pages[i].first)), pages[i].second) << addresses[i];
    } catch (const qel::testing::webdriver::DriverError& e) {
      ADD_FAILURE() << addresses[i] << ": " << e.what() << "\n" << body;
    }
  }
}

// What the map says of the hub and the catalog holds: the hub's status line links every app, and
// the catalog before `qel docs generate` says to run it, with the same line, then shows the docs
// on refresh once they are there.
TEST_F(Serve, TheHubAndTheCatalogHoldWhatTheMapSays) {
  if (qel::testing::webdriver::chromedriver_path().empty() || qel::testing::webdriver::chromium_path().empty()) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/bootstrap installs them)";
  }
  ::unlink((project + "/target/index.html").c_str());
  auto r = serve({"--project-dir", project, "--no-browser"});
  ASSERT_EQ(r.code, 0) << r.err;
  qel::testing::webdriver::Browser browser;
  // getAttribute returns the href as written, "/catalog/", where the href property would give a
  // full address with the port.
  const auto links = [&] {
    return browser.script(
        "return Array.from(document.querySelectorAll('#qel-suite-pill a'))"
        ".map(function (a) { return a.getAttribute('href'); });");
  };
  const Value every_app =
      Value::parse(R"(["/", "/catalog/", "/portal", "/chat", "/profiling", "/scheduler", "/explorer",
                       "/dashboards", "/executions"])");
  browser.navigate("http://localhost:" + P + "/");
  // The links may arrive after the page has loaded, so their number is polled before their order
  // is compared.
  ASSERT_TRUE(qel::testing::wait_until([&] { return links().size() == 9; }));
  EXPECT_EQ(links(), every_app);

  browser.navigate("http://localhost:" + P + "/catalog");
  // A missing catalog is an ordinary page with status 200, not an error.
  EXPECT_EQ(browser.script("return performance.getEntriesByType('navigation')[0].responseStatus;"), 200);
  EXPECT_EQ(browser.text(browser.find("body[data-app='catalog'] p")),
            "There is no catalog yet. Run qel docs generate in the project folder, then refresh this page.");
  EXPECT_EQ(browser.text(browser.find("body[data-app='catalog'] code")), "qel docs generate");
  ASSERT_TRUE(qel::testing::wait_until([&] { return links().size() == 9; }));
  EXPECT_EQ(links(), every_app);

  // Written while the suite is running, so the docs must show without a restart.
  qel::testing::write_file(project + "/target/index.html",
                           "<html><body><div id=\"docs\">shop docs</div></body></html>\n");
  browser.navigate("http://localhost:" + P + "/catalog/");
  EXPECT_EQ(browser.text(browser.find("#docs")), "shop docs");
}
