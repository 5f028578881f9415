#include "console.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/clock.hpp"

namespace dbt_standin {

extern "C" char** environ;

namespace {

// Values of DBT_ENV_SECRET_ variables: dbt shows them nowhere, whatever key they reach.
std::string scrub(std::string s) {
  static const std::vector<std::string> secrets = [] {
    std::vector<std::string> v;
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq == std::string::npos || kv.rfind("DBT_ENV_SECRET", 0) != 0) continue;
      std::string value = kv.substr(eq + 1);
      if (value.size() >= 2) v.push_back(value);
    }
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return v;
  }();
  for (const auto& value : secrets) s = qel::text::replace_all(s, value, "*****");
  return s;
}

void out(const std::string& s) {
  std::string t = scrub(s);
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Console& console() {
  static Console c;
  return c;
}

void Console::open_log(const std::string& log_dir, const std::string& invocation_id) {
  try {
    qel::paths::make_dirs(log_dir);
    log_path_ = qel::paths::join(log_dir, "dbt.log");
    std::string stamp = qel::timefmt::format_utc(qel::timefmt::now(), "%H:%M:%S.%f");
    qel::files::append_text(log_path_, "\n\n============================== " + stamp + " | " + invocation_id +
                                           " ==============================\n");
  } catch (const std::exception&) {
    log_path_.clear();  // a log that cannot be written never stops the command
  }
}

void Console::log(const char* level, const std::string& msg) {
  if (log_path_.empty()) return;
  std::string stamp = qel::timefmt::format_utc(qel::timefmt::now(), "%H:%M:%S.%f");
  std::string lvl = level;
  while (lvl.size() < 5) lvl += ' ';
  try {
    qel::files::append_text(
        log_path_, "\x1b[0m" + stamp + " [" + lvl + "] [MainThread]: " + scrub(qel::secrets::mask_secrets(msg)) + "\n");
  } catch (const std::exception&) {
    // a log that cannot be written never stops the command
  }
}

void Console::info(const std::string& msg) {
  log("info", msg);
  if (!quiet_) out(qel::utils::clock::stamp() + "  " + msg + "\n");
}

void Console::error(const std::string& msg) {
  log("error", msg);
  out(qel::utils::clock::stamp() + "  " + msg + "\n");
}

void Console::warn(const std::string& msg) {
  log("warn", msg);
  out(qel::utils::clock::stamp() + "  " + msg + "\n");
}

void Console::plain(const std::string& text) {
  log("info", text);
  out(text + "\n");
}

void Console::debug(const std::string& msg) { log("debug", msg); }

// dbt's status lines are 80 wide; the console stamps them.
constexpr qel::utils::clock::StatusLayout DOTTED{80, 0, false, false};

std::string dotted(const Counter& counter, const std::string& text, const std::string& status) {
  return qel::utils::clock::status_line(text, "[" + status + "]", DOTTED, counter);
}

}  // namespace dbt_standin
