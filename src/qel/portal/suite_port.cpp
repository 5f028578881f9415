// The suite's port pin: suite_port of qel_project.yml, the registry of running servers and the
// state of the port decide the port of a project's suite, or refuse with the whole message.
#include <cmath>
#include <limits>

#include "qel/cli/hostroll.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/portal/suite.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::suite {

namespace {

// A registry entry's port as an integer; an entry that is not a number fails loudly, as it can
// only come from a hand-edited registry.
long long entry_port(const Value& entry) {
  auto it = entry.find("port");
  if (it == entry.end() || is_empty(*it)) return 0;
  if (const auto port = as_whole_number(*it)) return *port;
  throw Error("registry entry has a port that is not a number: " + text_form(*it));
}

// The pin as a port number, or nullopt when it is not one.
std::optional<long long> pin_number(const Value& pin) {
  if (pin.is_boolean()) return std::nullopt;
  if (pin.is_number_integer()) return pin.get<long long>();
  if (pin.is_number_float()) {
    const double d = pin.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (pin.is_string()) {
    std::string t = text::strip(pin.get<std::string>());
    std::string digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
    if (digits.empty() || digits.size() > 15) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

std::string quoted_pin(const Value& pin) {
  if (pin.is_string()) return "'" + pin.get<std::string>() + "'";
  return text_form(pin);
}

}  // namespace

bool detail::port_occupied(long long port) {
  if (port < 1 || port > 65535) return false;
  return http::probe("127.0.0.1", static_cast<int>(port), std::chrono::milliseconds(200));
}

std::string detail::describe_holder(long long port) {
  for (const auto& entry : cli::hostroll::running_apps()) {
    if (entry_port(entry) != port) continue;
    const std::string project = entry.contains("project") ? text_form(entry["project"]) : "None";
    const std::string pid = entry.contains("pid") ? text_form(entry["pid"]) : "None";
    // Projects of one name in two folders are told apart by the folder.
    const std::string folder = nonempty_text(member(entry, "project_dir"));
    return "the " + cli::hostroll::entry_app(entry) + " for project '" + project + "'" +
           (folder.empty() ? std::string() : " in " + folder) + " (pid " + pid + ")";
  }
  try {
    process::Options opts;
    opts.argv = {"lsof", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fpc"};
    opts.out = process::Output::Capture;
    opts.err = process::Output::Capture;
    opts.timeout = std::chrono::seconds(5);
    auto result = process::run(opts);
    if (!result.timed_out) {
      std::string pid, command;
      for (const auto& line : text::splitlines(text::decode_utf8(result.out))) {
        if (text::starts_with(line, "p"))
          pid = line.substr(1);
        else if (text::starts_with(line, "c"))
          command = line.substr(1);
      }
      if (!pid.empty()) return "pid " + pid + " (" + (command.empty() ? "unknown command" : command) + ")";
    }
  } catch (const std::exception&) {
    // No lsof, or it failed: the holder stays unknown.
  }
  return "an unknown holder";
}

std::pair<int, bool> pick_suite_port(const std::string& project_dir) {
  const std::string project_path = paths::abspath(project_dir);
  const std::string project_name = paths::basename(project_path);
  const Value prefs = utils::siteprefs::read_qel_siteprefs(project_path);
  Value pin;
  if (prefs.is_object() && prefs.contains("suite_port")) pin = prefs["suite_port"];
  const bool pinned = !pin.is_null();

  for (const auto& entry : cli::hostroll::running_apps()) {
    auto app = entry.find("app");
    if (app == entry.end() || !app->is_string() || *app != "suite") continue;
    bool ours;
    if (entry.contains("project_dir"))
      ours = entry["project_dir"].is_string() && entry["project_dir"] == project_path;
    else
      ours = entry.contains("project") && entry["project"].is_string() && entry["project"] == project_name;
    if (!ours) continue;
    const long long live = entry_port(entry);
    if (!pinned || text::strip(text_form(pin)) == std::to_string(live)) return {static_cast<int>(live), true};
    const std::string written = text_form(pin);
    throw SuitePortError("this project's suite is already serving on :" + std::to_string(live) +
                         ", but qel_project.yml now says suite_port: " + written +
                         ". QEL respects the file and never stops a running suite on its own — run `qel kill` "
                         "(stops only this project's suite), then `qel serve` to come up on :" +
                         written + ". To keep :" + std::to_string(live) + " instead, set suite_port back.");
  }

  long long number = DEFAULT_SUITE_PORT;
  if (pinned) {
    auto n = pin_number(pin);
    // A number outside the TCP range cannot be bound either: refused the same way.
    if (!n || *n < 1 || *n > 65535)
      throw SuitePortError("suite_port in qel_project.yml is not a port number: " + quoted_pin(pin));
    number = *n;
  }
  if (detail::port_occupied(number))
    throw SuitePortError("port " + std::to_string(number) +
                         " is this project's suite_port (qel_project.yml), but it is held by " +
                         detail::describe_holder(number) +
                         " — free it, or change suite_port in qel_project.yml. QEL never evicts or hops (your API "
                         "URLs never move), and it never picks a port for you.");
  return {static_cast<int>(number), false};
}

}  // namespace qel::portal::suite
