#include "qel/cli/serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <tuple>

#include "qel/cli/hostroll.hpp"
#include "qel/core/args.hpp"
#include "qel/core/http.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/portal/hub.hpp"
#include "qel/portal/suite.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::serve {

const std::vector<std::pair<std::string, std::string>> SUITE_APPS = {
    {"/", "hub: status line, links to every app"},
    {"/catalog", "catalog"},
    {"/portal", "api-portal"},
    {"/chat", "Chat with Ozmer"},
    {"/profiling", "profiling"},
    {"/scheduler", "scheduler"},
    {"/explorer", "explorer"},
    {"/dashboards", "dashboards"},
    {"/executions", "executions monitor"},
};

namespace {

// The version this program runs; the suite it starts reports the same constant.
const std::string& qel_version() {
  static const std::string version = portal::hub::QEL_VERSION;
  return version;
}

constexpr double PROBE_TIMEOUT = 0.5;
constexpr int RELEASE_PROBES = 50;
constexpr double RELEASE_SLEEP = 0.1;
constexpr int START_PROBES = 50;
constexpr double START_SLEEP = 0.2;
// How long a started child that still runs may take to register and answer once its port takes
// connections; generous, since a loaded machine can keep it from running for seconds.
constexpr double REGISTER_WAIT = 60.0;
constexpr std::size_t PATH_COLUMN = 12;

const char* const CLOSING_LINE =
    "Always up until `qel kill`. Apps with no artifacts serve their empty state and pick up "
    "compiles on refresh.";

std::mutex g_argv0_mutex;
std::string g_argv0;  // guarded by g_argv0_mutex

std::string recorded_argv0() {
  std::lock_guard lock(g_argv0_mutex);
  return g_argv0;
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// The running program's own path.
std::string running_program() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Hands the address to the desktop's browser opener, when there is one; nothing is waited for
// and a failure is only logged.
void open_in_browser(const std::string& address) {
#ifdef __APPLE__
  const std::string opener = process::which("open");
#else
  const std::string opener = process::which("xdg-open");
#endif
  if (opener.empty()) return;
  try {
    process::Options opts;
    opts.argv = {opener, address};
    process::spawn_detached(opts);
  } catch (const std::exception& e) {
    log::get("qel.cli.serve")->debug("could not open a browser: {}", e.what());
  }
}

// After a start, whatever answers must be the suite of this version: an outdated suite that kept
// the port (and so kept the new one from binding) is not a successful restart. The child binds
// its port before it registers and before it answers requests, so a probe can connect while
// neither is done yet: ask again until it tells, for as long as the child we started runs.
bool started_suite_is_current(const std::string& abs, int port, const std::string& host, pid_t child) {
  const auto clock = threads::clock();
  const double deadline = clock->now() + REGISTER_WAIT;
  for (;;) {
    const bool runs = process::still_runs(child);
    if (detail::running_suite_version(hostroll::suite_entry_for(abs), port, host) == qel_version()) return true;
    if (!runs || clock->now() >= deadline) return false;
    clock->sleep_for(threads::Duration(START_SLEEP));
  }
}

}  // namespace

namespace detail {

void set_argv0(const std::string& argv0) {
  std::lock_guard lock(g_argv0_mutex);
  g_argv0 = argv0;
}

std::string probe_host(const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") return "127.0.0.1";
  return host;
}

}  // namespace detail

std::string suite_log_path(const std::string& project_dir) {
  return paths::join(paths::abspath(project_dir), ".qel", "web_apps", "suite", "suite.log");
}

std::vector<std::string> detail::qel_argv() {
  const std::string argv0 = recorded_argv0();
  if (!argv0.empty() && paths::basename(argv0) == "qel" && paths::is_file(argv0) &&
      ::access(argv0.c_str(), X_OK) == 0) {
    return {argv0};
  }
  const std::string on_path = process::which("qel");
  if (!on_path.empty()) return {on_path};
  return {running_program()};
}

bool detail::port_open(int port, const std::string& host, double timeout) {
  return http::probe(host, port, millis(timeout));
}

std::optional<std::string> detail::running_suite_version(const std::optional<Value>& entry, int port,
                                                         const std::string& host, double timeout) {
  if (entry) {
    if (std::string version = nonempty_text(member(*entry, "version")); !version.empty()) return version;
  }
  try {
    const auto answer = http::fetch(host, port, "GET", "/hub/status", {{"Host", "localhost:" + std::to_string(port)}},
                                    {}, millis(timeout));
    if (answer.head.status != 200) return std::nullopt;
    std::string version = nonempty_text(member(parse_json(answer.body), "version"));
    if (version.empty()) return std::nullopt;
    return version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

pid_t detail::spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  paths::make_dirs(paths::dirname(log_path));
  process::Options opts;
  opts.argv = argv;
  opts.out = process::Output::Append;
  opts.err = process::Output::Merge;
  opts.append_to = log_path;
  return process::spawn_detached(opts);
}

int serve_suite(const std::string& project_dir, const std::optional<std::string>& profiles_dir, const std::string& host,
                bool open_browser) {
  const std::vector<std::string> prefix = detail::qel_argv();
  const std::string abs = paths::abspath(project_dir);
  const std::string name = paths::basename(abs);
  const std::string probe_host = detail::probe_host(host);
  const auto clock = threads::clock();

  int port = 0;
  bool reused = false;
  try {
    std::tie(port, reused) = portal::suite::pick_suite_port(abs);
  } catch (const portal::suite::SuitePortError& e) {
    std::cerr << "❌ " << e.what() << std::endl;
    return 1;
  }
  const std::string port_text = std::to_string(port);

  if (reused && detail::port_open(port, probe_host, PROBE_TIMEOUT)) {
    const auto entry = hostroll::suite_entry_for(abs);
    const auto running = entry ? detail::running_suite_version(entry, port, probe_host) : std::optional<std::string>();
    if (running != qel_version()) {
      std::cout << "↻ suite on :" << port_text << " runs qel " << running.value_or("an older version") << ", you have "
                << qel_version() << " — restarting" << std::endl;
      if (entry) hostroll::stop_suite(*entry);
      for (int i = 0; i < RELEASE_PROBES; ++i) {
        if (!detail::port_open(port, probe_host, PROBE_TIMEOUT)) break;
        clock->sleep_for(threads::Duration(RELEASE_SLEEP));
      }
      reused = false;
    }
  }

  pid_t started = 0;  // the child this run started, if any
  if (reused && detail::port_open(port, probe_host, PROBE_TIMEOUT)) {
    std::cout << "▶ suite for '" << name << "' already serving on :" << port_text << std::endl;
  } else {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"suite", "--port", port_text, "--project-dir", abs});
    if (profiles_dir && !profiles_dir->empty()) argv.insert(argv.end(), {"--profiles-dir", *profiles_dir});
    argv.insert(argv.end(), {"--host", host});
    started = detail::spawn(argv, suite_log_path(abs));
    for (int i = 0; i < START_PROBES; ++i) {
      if (detail::port_open(port, probe_host, PROBE_TIMEOUT)) break;
      clock->sleep_for(threads::Duration(START_SLEEP));
    }
  }

  bool up = detail::port_open(port, probe_host, PROBE_TIMEOUT);
  if (up && started) up = started_suite_is_current(abs, port, probe_host, started);
  const std::string address = "http://localhost:" + port_text;
  std::cout << "\n";
  if (!up) {
    std::cout << "❌ suite did not come up on :" << port_text << " — see " << suite_log_path(abs) << std::endl;
    return 1;
  }
  std::cout << "✅ QEL suite · '" << name << "' · " << address << "\n";
  for (const auto& [path, label] : SUITE_APPS) {
    std::cout << "   " << address << path << std::string(PATH_COLUMN - path.size(), ' ') << "  " << label << "\n";
  }
  std::cout << "\n" << CLOSING_LINE << std::endl;
  if (open_browser) open_in_browser(address);
  return 0;
}

int serve_cli(const std::vector<std::string>& args) {
  args::ArgumentParser parser("Bring the project's portal suite up on its pinned port (or reuse it) and print its apps",
                              args::program_name() + " serve");
  args::add_project_dir(parser, args::ProjectDir::Unset,
                        "the project folder (default: the nearest folder upward with dbt_project.yml)");
  args::add_profiles_dir(parser, "the folder of profiles.yml");
  parser.add_argument({"--host"}).default_value("127.0.0.1").help("the address the suite binds");
  parser.add_argument({"--no-browser"})
      .action(args::Action::StoreTrue)
      .help("do not open the hub in the desktop's browser");
  const args::Namespace ns = parser.parse_args(args);
  // Found where dbt finds it: --project-dir, else $DBT_PROJECT_DIR, else the nearest folder upward
  // that holds dbt_project.yml, else this one.
  const std::string project_dir = paths::abspath(utils::siteprefs::find_project_dir(ns.opt_str("project_dir")));
  return serve_suite(project_dir, ns.opt_str("profiles_dir"), ns.str("host"), !ns.flag("no_browser"));
}

}  // namespace qel::cli::serve
