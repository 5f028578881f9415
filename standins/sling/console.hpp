// Console output in the transfer tool's style, the failure it reports, secret masking, and the
// interrupt state that every long step of the tool checks.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sling_standin {

// A failure the tool reports as a "fatal:" line followed by "~" context lines, then exits with
// `code`. The context lines never hold a connection string.
struct Failure : std::runtime_error {
  explicit Failure(std::vector<std::string> context_lines, int exit_code = 1);
  explicit Failure(const std::string& line, int exit_code = 1);
  std::vector<std::string> context;
  int code = 1;
};

// Whether DBG lines are printed (-d / --debug).
void set_debug(bool on);

// "3:04PM INF message" on standard error, flushed at once. Level is "INF", "WRN" or "DBG".
void log_line(std::string_view level, std::string_view message);
inline void info(std::string_view m) { log_line("INF", m); }
inline void warn(std::string_view m) { log_line("WRN", m); }
void debug(std::string_view m);

// Raw text on standard output or standard error (no level, no stamp), flushed at once.
void out_text(std::string_view text);
void err_text(std::string_view text);

// "fatal:" then one "~ " line per context line, on standard error.
void print_fatal(const std::vector<std::string>& context);

// A boxed table with upper-cased headers, the way the tool prints listings.
std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// Message text folded onto one line: every run of white space becomes one space.
std::string one_line(std::string_view text);

// The text with URL passwords, JSON secret members and password=... pairs replaced by "****".
std::string mask_secrets(std::string_view text);
// Whether an environment variable's name says that it holds a secret.
bool secret_name(std::string_view name);

// ---- interrupts ---------------------------------------------------------------------------

// Set by the signal thread when SIGINT arrives and is not ignored.
bool interrupted();
void set_interrupted();
// Throws qel::Interrupted when an interrupt has arrived.
void check_interrupt();
// Sleeps, checking for an interrupt every 20 ms.
void sleep_interruptible(double seconds);

// A way to stop the engine work in progress (a DuckDB query, a SQLite statement, a PostgreSQL
// query), registered for the life of the object. The signal thread runs every registered hook.
class CancelHook {
 public:
  explicit CancelHook(std::function<void()> cancel);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  std::size_t id_;
};
void cancel_all();

}  // namespace sling_standin
