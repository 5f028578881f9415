/*
 * Writes the tool's log lines, tables and fatal reports, and holds the interrupt state shared by
 * the whole process. Log lines, raw text and fatal reports all end in write_locked, so one mutex
 * covers standard output and standard error. An interrupt works in two halves: set_interrupted
 * raises a flag that check_interrupt turns into an exception at the next polling point, and
 * cancel_all runs the registered hooks so that engine work in progress can stop and its caller can
 * reach such a point.
 */
#include "console.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "qel/core/best_effort.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"

namespace sling_standin {

namespace {

// Built on first use, so text printed while other globals are still being initialised finds a
// ready mutex.
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool> g_debug{false};
// Nothing resets this flag, so once it is set each later check_interrupt throws.
std::atomic<bool> g_interrupted{false};

// The tool stamps its lines with the local wall clock in the 12-hour form "3:04PM".
std::string clock_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Hours 0 and 12 both leave 0 here and become 12: 00:05 prints as "12:05AM", 12:05 as "12:05PM"
  // and 15:04 as "3:04PM".
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d%s", h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

// The lock spans both the write and the flush, so texts from different threads never mix within
// one call. A caller that needs several lines kept together must pass them as one text.
void write_locked(FILE* f, std::string_view text) {
  std::lock_guard<std::mutex> lock(out_mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The mutex guards both the counter and the map. Ids only grow, so the map's order is the order of
// registration.
struct Hooks {
  std::mutex m;
  std::size_t next = 1;
  std::map<std::size_t, std::function<void()>> items;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

// The base is initialised before the members, so what() copies the last context line before the
// vector is moved away. For {"execution failed", "could not open"} it is "could not open".
Failure::Failure(std::vector<std::string> context_lines, int exit_code)
    : std::runtime_error(context_lines.empty() ? std::string("execution failed") : context_lines.back()),
      context(std::move(context_lines)),
      code(exit_code) {}

Failure::Failure(const std::string& line, int exit_code) : Failure(std::vector<std::string>{line}, exit_code) {}

void set_debug(bool on) { g_debug = on; }

void log_line(std::string_view level, std::string_view message) {
  std::string line = clock_stamp();
  line += ' ';
  line += level;
  line += ' ';
  line += message;
  line += '\n';
  write_locked(stderr, line);
}

void debug(std::string_view m) {
  if (g_debug) log_line("DBG", m);
}

void out_text(std::string_view text) { write_locked(stdout, text); }
void err_text(std::string_view text) { write_locked(stderr, text); }

void print_fatal(const std::vector<std::string>& context) {
  std::string text = "fatal:\n";
  for (const auto& line : context) {
    // Masking comes before splitting, so it sees the whole text. Each resulting line then gets its
    // own "~ " prefix.
    for (const auto& part : qel::text::splitlines(mask_secrets(line))) {
      text += "~ ";
      text += part;
      text += '\n';
    }
  }
  write_locked(stderr, text);
}

// A column is as wide as its upper-cased header or its longest cell. Cells beyond the header count
// are dropped and missing ones print blank. A header "id" over a cell "1234" gives width 4, the
// rule "+------+" and the heading "| ID   |".
std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(headers.size(), 0);
  std::vector<std::string> heads;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    heads.push_back(qel::text::ascii_upper(headers[i]));
    width[i] = qel::text::length(heads[i]);
  }
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], qel::text::length(row[i]));
  std::string rule = "+";
  for (auto w : width) rule += std::string(w + 2, '-') + "+";
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s = "|";
    for (std::size_t i = 0; i < width.size(); ++i) {
      s += ' ';
      s += qel::text::ljust(i < cells.size() ? cells[i] : std::string(), width[i]);
      s += " |";
    }
    return s + "\n";
  };
  std::string out = rule + "\n" + line(heads) + rule + "\n";
  for (const auto& row : rows) out += line(row);
  out += rule + "\n";
  return out;
}

std::string one_line(std::string_view text) {
  static const qel::Regex ws(R"re(\s+)re");
  return qel::text::strip(ws.sub(" ", text));
}

bool secret_name(std::string_view name) {
  // "key" counts only as a whole word or between underscores: "API_KEY" and "api_key_id" match,
  // "monkey" does not.
  static const qel::Regex secret(R"re(pass|secret|token|credential|private|(?:^|_)key$|_key_)re",
                                 qel::Regex::IGNORECASE);
  return secret.contains(name);
}

std::string mask_secrets(std::string_view text) { return qel::secrets::mask_secrets(text); }

bool interrupted() { return g_interrupted.load(); }
void set_interrupted() { g_interrupted = true; }

void check_interrupt() {
  // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
  if (g_interrupted.load()) throw qel::Interrupted{SIGINT};
}

// The steady clock keeps the wait right when the wall clock is changed. The check after the loop
// catches an interrupt that came during the last nap, and runs even for a zero or negative
// duration.
void sleep_interruptible(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    check_interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  check_interrupt();
}

CancelHook::CancelHook(std::function<void()> cancel) {
  auto& h = hooks();
  std::lock_guard<std::mutex> lock(h.m);
  id_ = h.next++;
  h.items.emplace(id_, std::move(cancel));
}

// Takes the mutex that cancel_all holds while it runs hooks, so once this returns the hook can no
// longer be called. Owners rely on that to release the handle their hook uses.
CancelHook::~CancelHook() {
  auto& h = hooks();
  std::lock_guard<std::mutex> lock(h.m);
  h.items.erase(id_);
}

// The hooks run under the registry's mutex, which is not recursive: a hook must not create or
// destroy a CancelHook.
void cancel_all() {
  auto& h = hooks();
  std::lock_guard<std::mutex> lock(h.m);
  // Cancelling answers an interrupt already under way: one hook failing leaves the others to run.
  for (auto& [id, fn] : h.items) {
    std::exception_ptr held;
    qel::best_effort("standin.sling", "a cancel hook", fn, held);
  }
}

}  // namespace sling_standin
