#include "qel/core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "qel/core/secrets.hpp"

namespace qel::log {

namespace {

// What a capture has collected; lives apart from Capture so the shared state below can name it.
struct CaptureBuffer {
  mutable std::mutex m;
  std::vector<Capture::Line> lines;

  void add(const spdlog::details::log_msg& msg) {
    Capture::Line line{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       std::string(msg.payload.data(), msg.payload.size())};
    std::lock_guard<std::mutex> lock(m);
    lines.push_back(std::move(line));
  }
};

spdlog::level::level_enum level_from_env() {
  const char* env = std::getenv("QEL_LOG_LEVEL");
  if (!env) return spdlog::level::warn;
  std::string v(env);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "trace") return spdlog::level::trace;
  if (v == "debug") return spdlog::level::debug;
  if (v == "info") return spdlog::level::info;
  if (v == "warning" || v == "warn") return spdlog::level::warn;
  if (v == "error") return spdlog::level::err;
  if (v == "critical") return spdlog::level::critical;
  if (v == "off" || v == "none") return spdlog::level::off;
  return spdlog::level::warn;
}

struct Entry {
  std::shared_ptr<spdlog::logger> logger;
  spdlog::level::level_enum level;  // the level chosen at creation, restored after captures
};

// Process-wide and never destroyed, so a logger used while statics are torn down still works.
struct State {
  std::mutex m;
  std::map<std::string, Entry> loggers;
  std::vector<std::shared_ptr<CaptureBuffer>> captures;

  static State& get() {
    static State* s = new State;
    return *s;
  }

  void deliver(const spdlog::details::log_msg& msg) {
    std::vector<std::shared_ptr<CaptureBuffer>> targets;
    {
      std::lock_guard<std::mutex> lock(m);
      if (captures.empty()) return;
      targets = captures;
    }
    for (const auto& c : targets) c->add(msg);
  }
};

// The one sink of every logger: the console at the configured level, plus every live capture.
// Captures are looked up per line, so adding or removing one never edits a logger's sink list
// (which spdlog does not guard) while another thread logs.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  explicit DispatchSink(spdlog::level::level_enum console_level)
      : console_(std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
    console_->set_level(console_level);
    // dbt's look: the console stamp (UTC) and the words, never the logger's name or level.
    console_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%H:%M:%S  %v", spdlog::pattern_time_type::utc));
  }
  // Every line passes the one mask first: a logged failure may quote what a tool or dbt echoed.
  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const std::string masked = secrets::mask_secrets(payload);
    if (masked == payload) {
      emit(msg);
      return;
    }
    emit(spdlog::details::log_msg(msg.time, msg.source, msg.logger_name, msg.level, masked));
  }
  void emit(const spdlog::details::log_msg& msg) {
    if (console_->should_log(msg.level)) console_->log(msg);
    State::get().deliver(msg);
  }
  void flush() override { console_->flush(); }
  void set_console_level(spdlog::level::level_enum level) { console_->set_level(level); }
  void set_pattern(const std::string& pattern) override { console_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { console_->set_formatter(std::move(f)); }

 private:
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> console_;
};

}  // namespace

struct Capture::Impl : CaptureBuffer {};

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  State& st = State::get();
  std::lock_guard<std::mutex> lock(st.m);
  if (auto it = st.loggers.find(name); it != st.loggers.end()) return it->second.logger;
  const auto level = level_from_env();
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<DispatchSink>(level));
  logger->set_level(st.captures.empty() ? level : spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  st.loggers.emplace(name, Entry{logger, level});
  // Also reachable through spdlog::get; a name someone else registered first keeps theirs.
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
  }
  return logger;
}

void configure_console(const std::string& name, spdlog::level::level_enum level, const std::string& pattern) {
  auto logger = get(name);
  State& st = State::get();
  std::lock_guard<std::mutex> lock(st.m);
  auto it = st.loggers.find(name);
  if (it == st.loggers.end()) return;
  it->second.level = level;
  if (st.captures.empty()) logger->set_level(level);
  for (auto& sink : logger->sinks()) {
    if (auto* d = dynamic_cast<DispatchSink*>(sink.get())) {
      d->set_console_level(level);
      // Stamps in UTC, as the console clock of every other line.
      if (!pattern.empty())
        d->set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
    }
  }
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  State& st = State::get();
  std::lock_guard<std::mutex> lock(st.m);
  st.captures.push_back(impl_);
  for (auto& [name, entry] : st.loggers) entry.logger->set_level(spdlog::level::trace);
}

Capture::~Capture() {
  State& st = State::get();
  std::lock_guard<std::mutex> lock(st.m);
  const std::shared_ptr<CaptureBuffer> mine = impl_;
  st.captures.erase(std::remove(st.captures.begin(), st.captures.end(), mine), st.captures.end());
  if (st.captures.empty()) {
    for (auto& [name, entry] : st.loggers) entry.logger->set_level(entry.level);
  }
}

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->lines;
}

std::vector<std::string> Capture::texts(const std::string& logger) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(impl_->m);
  for (const auto& line : impl_->lines) {
    if (logger.empty() || line.logger == logger) out.push_back(line.text);
  }
  return out;
}

}  // namespace qel::log
