#include "console.hpp"

#include <cstdio>
#include <iostream>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/clock.hpp"

namespace dbt_standin {

namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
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
    qel::files::append_text(log_path_, "\x1b[0m" + stamp + " [" + lvl + "] [MainThread]: " + qel::secrets::mask_secrets(msg) + "\n");
  } catch (const std::exception&) {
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

std::string dotted(const std::string& head, const std::string& status, std::size_t width) {
  return qel::text::ljust(head + " ", width, ".") + " [" + status + "]";
}

}  // namespace dbt_standin
