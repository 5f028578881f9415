// Running the transfer tool: one child process with its environment, the gate and guards, progress
// lines and the time-out (run_sling); the one-line failure reason read from its output and the
// faces of a failure that choose a retry; and the retry doors for connects and sleeping warehouses.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/federation/retries.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

using namespace detail;

namespace detail {

// Matches colour sequences alone, such as ESC[31m or ESC[0m; other terminal control sequences stay
// in the text. The static is compiled on first use and shared by later calls.
const Regex& colour_re() {
  static const Regex re(R"re(\x1b\[[0-9;]*m)re");
  return re;
}

}  // namespace detail

// True unless the tool exits with 0 and names ENGINE_IN_PROCESS on its standard output. A
// time-out, a failed start or an odd exit code therefore all count as "fetches", and that answer
// is remembered too. An empty name gives true without a run or a cache entry.
bool detail::tool_fetches_engine(const std::string& tool) {
  if (tool.empty()) return true;
  static std::mutex mutex;
  static std::map<std::string, bool> answers;
  {
    // The cache lock is let go before the tool runs, so a slow answer for one tool doesn't hold up
    // lookups of another. Two threads may then ask the same question at once; emplace keeps the
    // first answer stored.
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = answers.find(tool); it != answers.end()) return it->second;
  }
  // Asked once per tool and process, only while the engine is missing: what the tool is, not what
  // a home folder holds. The question is a run of the tool like any other for the interrupt drain:
  // started and registered under the start lock, never once the drain has begun, and drained with
  // the rest (a tool that took the question for work, or hangs on it, is asked to stop too).
  bool fetches = true;
  try {
    process::Options opts;
    opts.argv = {tool, "--version"};
    opts.group = process::Group::NewSession;
    opts.out = process::Output::Capture;
    opts.err = process::Output::Capture;
    opts.timeout = std::chrono::milliseconds(10000);
    ChildHandle child;
    {
      std::lock_guard starting(start_lock);
      // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of std::exception.
      if (utils::interrupt::draining() && !utils::interrupt::change_under_way()) throw Interrupted{};
      child = ChildHandle(process::Child::start(opts));
      register_child(child);
    }
    // Declared after child, so it is destroyed first and the child leaves the register on every
    // way out, also when wait() throws.
    struct Unregister {
      const ChildHandle& child;
      ~Unregister() { unregister_child(child); }
    } unregister{child};
    const process::Result r = child->wait();
    fetches = !(r.code == 0 && r.out.find(ENGINE_IN_PROCESS) != std::string::npos);
  } catch (const std::exception& e) {
    // The failure is swallowed and fetches keeps its starting value, true. Interrupted is not a
    // std::exception, so it passes this catch and nothing is cached for that tool.
    logger()->debug("the transfer tool's version not asked: {}", e.what());
  }
  std::lock_guard<std::mutex> lock(mutex);
  answers.emplace(tool, fetches);
  return fetches;
}

namespace {

constexpr double PROGRESS_AFTER = 30.0;
constexpr double PROGRESS_EVERY = 30.0;
constexpr double CRASH_RERUN_DELAY_S = 2.0;

// Text read from a child: invalid UTF-8 replaced, "\r\n" and lone "\r" made "\n".
std::string _decoded(std::string_view bytes) { return text::universal_newlines(text::decode_utf8(bytes)); }

// `int(value or 0)` of a retry count: null, false, 0 and "" count as 0; a fraction is cut; text
// must hold a whole number.
long long _whole_number(const Value& v, const char* key) {
  if (is_empty(v)) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (const auto n = as_whole_number(v)) return *n;
  throw SlingError(fmt::format("{} is not a whole number: {}", key, text_form(v)));
}

// `float(value or 0.0)` of a retry delay.
double _number(const Value& v, const char* key) {
  if (is_empty(v)) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod must have read the whole text: "2.5" passes, while "1.5s" stops at the "s" and
    // throws. The test for empty text is needed because blanks strip to "", where the end pointer
    // would equal the end of the text without any digit read.
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  throw SlingError(fmt::format("{} is not a number: {}", key, text_form(v)));
}

// The connection strings without their variable names; run_sling uses them both for the extra
// environment and for the file guards.
std::vector<std::string> _env_values(const SlingEnv& env) {
  std::vector<std::string> values;
  values.reserve(env.size());
  for (const auto& [name, value] : env) values.push_back(value);
  return values;
}

// ---- failure-reason patterns -----------------------------------------------------------------

const Regex& _error_shape_re() {
  // Whole words count: "failed" and "error" match, but "errors" does not, so a summary such as "0
  // errors" is not taken for a failure. Codes such as ORA-00942 match without any of the words.
  static const Regex re(
      R"re((?i)\b(?:fatal|error|exception|panic|traceback|fail(?:ed|ure)?)\b|\b[A-Z]{2,5}-\d{3,}\b|\bSQLSTATE\b|\[Errno\s*\d+\])re");
  return re;
}
const Regex& _warning_line_re() {
  static const Regex re(R"re((?:^|\s)(?:WRN|warning)\b)re", Regex::IGNORECASE);
  return re;
}
// Takes off one leading marker word with its colon or dash, so that has_substance can measure what
// is left: "fatal: disk full" leaves "disk full".
const Regex& _bare_marker_re() {
  static const Regex re(R"re(^(fatal|error|err|exception|panic)\s*[:\-]?\s*)re", Regex::IGNORECASE);
  return re;
}
const Regex& _rc_tag_re() {
  static const Regex re(R"re(\[rc=(-?\d+)\])re");
  return re;
}
const Regex& _rc_removal_re() {
  // Allows blanks before the tag, because error_reason finds the tag in stripped text but removes
  // it from the text as it came.
  static const Regex re(R"re(^\s*\[rc=-?\d+\]\s*)re");
  return re;
}

// The words "crashed (SIGSEGV)" are also what is_sling_crash looks for, so a reason already
// shortened by error_reason is still recognised as a crash. Keep the two in step.
const char* const CRASH_TEXT =
    "crashed (SIGSEGV) before logging an error — usually resource exhaustion or a malformed option; "
    "retrying the model often succeeds";
const char* const CRASH_SUFFIX = "; last output before the crash: ";
const char* const NO_ERROR_PREFIX = "no error line found; last output: ";

std::string _join_last(const std::vector<std::string>& lines, std::size_t limit) {
  // Compared before subtracting, since an unsigned difference would wrap for short lists. Five
  // lines with a limit of 3 start at index 2; two lines start at 0.
  const std::size_t from = lines.size() > limit ? lines.size() - limit : 0;
  return text::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), " | ");
}

// Compares case as written; callers that want to ignore case lower the text first.
bool _contains_any(std::string_view text, std::initializer_list<std::string_view> fragments) {
  for (std::string_view f : fragments) {
    if (text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Running one tool process

void ProgressNote::feed(std::string_view raw) {
  static const Regex rows_re(R"re((\d[\d,]*)\s+rows?\b)re", Regex::IGNORECASE);
  static const Regex bytes_re(R"re((\d[\d.,]*\s*[KMGT]i?B)\b)re", Regex::IGNORECASE);
  // A carriage return ends a line too (the tool redraws its progress that way).
  for (const std::string& line : text::split(text::decode_utf8(raw), "\r")) {
    std::optional<std::string> found;
    // A row count is preferred to a byte figure on the same piece of line, and a later piece
    // replaces an earlier one. "1,234 rows" becomes "1,234 rows so far"; a piece with neither
    // figure leaves the last note standing.
    if (auto m = rows_re.search(line)) {
      found = m->str(1) + " rows so far";
    } else if (auto b = bytes_re.search(line)) {
      found = b->str(1) + " so far";
    }
    if (found) {
      std::lock_guard lock(mutex_);
      note_ = std::move(found);
    }
  }
}

std::optional<std::string> ProgressNote::get() const {
  std::lock_guard lock(mutex_);
  return note_;
}

// Refused turns, a failed start, a time-out and a bad exit code come back as a result with ok
// false and a text; an interrupt is thrown instead. Gate, turns and fetch guard are held until the
// child has ended and are released on return, so a caller that waits between two runs holds none
// of them.
RunResult Haulwright::run_sling(const std::vector<std::string>& cmd, const SlingEnv& env) const {
  // The child environment: ours, the connection mapping's extras, the caller's variables, then
  // the fixed settings of the tool.
  const std::vector<std::string> values = _env_values(env);
  std::map<std::string, std::string> vars;
  {
    std::vector<std::optional<std::string>> urls(values.begin(), values.end());
    // Written first so that a variable of the same name given by the caller replaces the extra
    // one.
    for (auto& [name, value] : integration::linkwright::extra_env_for(urls)) vars[name] = value;
  }
  for (const auto& [name, value] : env) vars[name] = value;
  // Set after the caller's variables and so stronger than them. For the next two settings, a value
  // in this process's own environment wins over the default, and a value in env is overwritten
  // either way.
  vars["SLING_ALLOW_EMPTY"] = "TRUE";
  const char* compute = std::getenv("SLING_DUCKDB_COMPUTE");
  vars["SLING_DUCKDB_COMPUTE"] = compute ? compute : "true";
  const char* loaded_at = std::getenv("SLING_LOADED_AT_COLUMN");
  vars["SLING_LOADED_AT_COLUMN"] = loaded_at ? loaded_at : "FALSE";
  const std::string shims = paths::expand_home("~/.qel/shims");
  if (paths::is_dir(shims)) {
    std::string current;
    // The shims folder goes in front of the PATH the child would otherwise get: the one already in
    // vars if there is one, else this process's own. Programs in that folder are thus found first.
    if (auto it = vars.find("PATH"); it != vars.end()) {
      current = it->second;
    } else if (const char* own = std::getenv("PATH")) {
      current = own;
    }
    vars["PATH"] = shims + ":" + current;
  }
  logger()->debug("sling: {}", secrets::mask_secrets(text::join(cmd, " ")));

  // Gate, file guards, fetch guard: taken in this order, let go in reverse.
  // The run owns a reference to the gate it takes: a limit replaced or cleared meanwhile must not
  // free the semaphore under it, and the release goes to the one that was acquired.
  const std::shared_ptr<threads::BoundedSemaphore> gate = t_bypass_limits ? nullptr : _current_gate();
  // Stays empty for a run that bypasses the limits or when there is no gate. It is declared before
  // writers and fetch, and so is destroyed after them.
  std::optional<threads::SemaphoreGuard> gate_hold;
  if (gate) gate_hold.emplace(*gate);
  // The turns of the files the run names, and of the relation a load writes. A turn its holder kept
  // past the wait ends the run before it starts, in one line.
  std::optional<SingleWriterGuard> writers;
  try {
    writers.emplace(values, std::vector<std::shared_ptr<Turn>>{t_load_relation});
  } catch (const TurnTimeout& e) {
    return {false, std::string("fatal: ") + e.what()};
  } catch (const LoginRefused& e) {
    return {false, std::string("fatal: ") + e.what()};
  }
  std::optional<FetchGuard> fetch;
  try {
    fetch.emplace(cmd.empty() ? std::string() : cmd[0], !t_bypass_limits);
  } catch (const TurnTimeout& e) {
    return {false, std::string("fatal: ") + e.what()};
  }

  // Shared because both line callbacks keep a copy: the note lives as long as the options or the
  // child still hold a callback, whichever way this function is left.
  auto note = std::make_shared<ProgressNote>();
  process::Options opts;
  opts.argv = cmd;
  for (const auto& [name, value] : vars) opts.env[name] = value;
  // In a session of its own the tool does not get a terminal's Ctrl-C directly; stopping it is
  // left to the interrupt drain and to signal_tree.
  opts.group = process::Group::NewSession;
  opts.input = process::Input::Inherit;
  opts.out = process::Output::Capture;
  opts.err = process::Output::Capture;
  opts.on_out_line = [note](std::string_view line) { note->feed(line); };
  opts.on_err_line = [note](std::string_view line) { note->feed(line); };
  opts.memory_limit = memory_limit;

  ChildHandle child;
  {
    std::lock_guard starting(start_lock);
    // Once the interrupt drain has begun, nothing new starts: a child started after its list was
    // taken would outlive the process. The drain's own statements (bypass) still run, and so do
    // those of a change the drain waits for before it takes the list (a retract's drop that began
    // before the interrupt: refused here, it would leave its intent for nothing).
    // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of std::exception.
    if (!t_bypass_limits && utils::interrupt::draining() && !utils::interrupt::change_under_way()) throw Interrupted{};
    try {
      child = ChildHandle(process::Child::start(opts));
    } catch (const process::NotFound&) {
      return {false, "QEL's data mover is not installed (" + sling_binary + "): " + SLING_INSTALL_HINT};
    } catch (const process::StartError& e) {
      return {false, e.what()};
    }
    // Still under start_lock, so no drain that takes the lock can see the moment between the start
    // of the child and its entry in the register.
    register_child(child);
  }
  struct Unregister {
    const ChildHandle& child;
    ~Unregister() { unregister_child(child); }
  } unregister{child};

  std::pair<std::string, std::string> texts;
  try {
    texts = _communicate_with_progress(*child, cmd, *note);
  } catch (const SlingTimeoutExpired&) {
    // The tool gets no chance to finish once its time is up. The wait after the kill is bounded by
    // REAP_AFTER_KILL_S, so a process that will not go away cannot hold this thread for good.
    // Output gathered so far is dropped in favour of the time-out text.
    signal_tree(child, SIGKILL);
    try {
      child->wait_for(threads::Duration(REAP_AFTER_KILL_S));
    } catch (const std::exception& e) {
      logger()->debug("reaping the timed-out transfer tool failed: {}", e.what());
    }
    return {false, fmt::format("timed out after {}s", timeout)};
  } catch (const std::exception& e) {
    signal_tree(child, SIGKILL);
    return {false, e.what()};
  }
  const int code = child->wait().code;
  // Standard output comes first and standard error after it, not in the order of time; the last
  // lines, which error_reason prefers, are therefore those of standard error when it has any.
  // Masking happens here, before the text reaches a caller or a log.
  std::string output = secrets::mask_secrets(texts.first + texts.second);
  // error_reason reads this tag back to tell a crash from a plain failure, so its form must match
  // _rc_tag_re. Successful output carries no tag.
  if (code != 0) output = fmt::format("[rc={}] ", code) + output;
  return {code == 0, std::move(output)};
}

// Polls until the child ends, then returns its two decoded streams. The clock starts here, after
// the child has started, so time spent waiting for the gate or a file turn does not count towards
// the time-out.
std::pair<std::string, std::string> Haulwright::_communicate_with_progress(process::Child& proc,
                                                                           const std::vector<std::string>& cmd,
                                                                           const ProgressNote& note) const {
  const auto clock = threads::clock();
  const double start = clock->now();
  const std::string label = describe_cmd(cmd);
  double next_due = start + PROGRESS_AFTER;
  while (!proc.finished()) {
    const double now = clock->now();
    if (now - start >= static_cast<double>(timeout)) throw SlingTimeoutExpired(cmd, timeout);
    if (now >= next_due) {
      const std::string figure = note.get().value_or("no row count reported yet");
      console_line(fmt::format("{}  {} still running — {} ({}s elapsed)", utils::clock::stamp(), label, figure,
                               static_cast<long long>(now - start)));
      // Counted from now and not from the missed due time, so a late poll is followed by one line
      // and not by a burst to catch up.
      next_due = now + PROGRESS_EVERY;
    }
    // Sleeps at most POLL_S at a time, which bounds how late a time-out or a due progress line is
    // noticed.
    proc.wait_for(threads::Duration(POLL_S));
  }
  const process::Result result = proc.wait();
  return {_decoded(result.out), _decoded(result.err)};
}

// Gives the short label of progress lines. A table target reads "load schema.table", a file target
// "extraction" with the bare file name, and a command without a target its second word.
std::string detail::describe_cmd(const std::vector<std::string>& cmd) {
  std::optional<std::string> target;
  auto flag = std::find(cmd.begin(), cmd.end(), "--tgt-object");
  if (flag != cmd.end() && flag + 1 != cmd.end()) target = *(flag + 1);
  if (target && !target->empty() && !text::starts_with(*target, "file://")) return "load " + *target;
  if (target && !target->empty()) {
    std::string name = target->substr(target->rfind('/') + 1);
    const std::size_t first_real = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    // Cuts the last extension, but not the dot of a hidden file. For "orders.csv" the dot at 6
    // lies after the first real character at 0, leaving "orders"; in ".env" the dot at 0 lies
    // before the character at 1, so the name stays whole.
    if (dot != std::string::npos && first_real != std::string::npos && dot > first_real) name.erase(dot);
    return "extraction " + name;
  }
  static const Regex word(R"re([\p{L}\p{N}]+)re");
  std::string verb = "operation";
  // Only a word made of letters and digits is shown; a flag or a path in that place leaves the
  // label at "operation".
  if (cmd.size() >= 2 && !cmd[1].empty() && word.fullmatch(cmd[1])) verb = cmd[1];
  return verb == "conns" ? "statement" : verb;
}

// The last count in the output wins, so earlier figures of the same run are passed over: "wrote
// 1,204 rows" gives 1204. Output without such a line gives 0.
long long detail::parse_rows(std::string_view output) {
  static const Regex rows_re(R"re((?:wrote|inserted)\s+([\d,]+)\s+rows?)re");
  const auto matches = rows_re.finditer(output);
  if (matches.empty()) return 0;
  std::string digits;
  for (char c : matches.back().str(1)) {
    if (c != ',') digits += c;
  }
  try {
    return std::stoll(digits);
  } catch (const std::exception&) {
    return 0;  // no digit at all, or beyond any count a tool reports
  }
}

// ---------------------------------------------------------------------------------------------
// Failure reasons and faces

bool says_relation_gone(const std::vector<std::string>& messages) {
  // Every message must carry a marker of a missing relation, and one connect failure turns the
  // answer to false, since a server that was not reached says nothing about its tables. An empty
  // list comes out as true.
  for (const auto& msg : messages) {
    if (retries::is_connect_failure(msg)) return false;
    const std::string low = text::lower(msg);
    if (std::none_of(dialects::GONE_MARKERS.begin(), dialects::GONE_MARKERS.end(),
                     [&](const std::string& marker) { return low.find(marker) != std::string::npos; }))
      return false;
  }
  return true;
}

bool detail::has_substance(std::string_view line) {
  const std::string rest = text::strip(_bare_marker_re().sub("", line, 1));
  // Three characters must remain after the marker: "error: x1" leaves two and is bare, "fatal:
  // disk full" is not. error_reason uses this to decide whether a line needs the lines below it.
  return text::length(rest) >= 3;
}

// Works in stages: colours and the exit tag come off, log noise is dropped, bare markers are
// joined with their details, and then the last limit error lines are chosen. Without an error line
// it falls back to the crash text, then to the last output, and puts the tag back in front.
std::string Haulwright::error_reason(std::string_view output, std::size_t limit) {
  std::string t = colour_re().sub("", output);
  std::optional<std::string> rc;
  if (auto m = _rc_tag_re().match(text::strip(t))) rc = m->str(1);
  if (rc) t = _rc_removal_re().sub("", t, 1);

  std::vector<std::string> kept;
  for (const std::string& raw : text::splitlines(t)) {
    const std::string line = text::strip(raw);
    if (line.empty()) continue;
    // Padding lets a level word at either end of the line match the search with blanks on both
    // sides.
    const std::string padded = " " + line + " ";
    if (padded.find(" INF ") != std::string::npos || padded.find(" DBG ") != std::string::npos) continue;
    if (line.find("Sling CLI |") != std::string::npos) continue;
    if (text::starts_with(line, "[rc=")) continue;
    kept.push_back(line);
  }

  auto error_shaped = [](const std::string& s) { return _error_shape_re().contains(s); };
  auto warning_shaped = [](const std::string& s) { return _warning_line_re().contains(s); };

  std::vector<std::string> merged;
  for (std::size_t i = 0; i < kept.size();) {
    const std::string& line = kept[i];
    if (error_shaped(line) && !has_substance(line)) {
      std::vector<std::string> context;
      std::size_t j = i + 1;
      while (j < kept.size() && context.size() < 4) {
        const std::string& next = kept[j];
        // The first detail line must start with "~"; after it, plain lines are taken too until an
        // error, a warning or the fourth line. "fatal:", "~ could not open", "disk full" become
        // "fatal: could not open | disk full".
        const bool taken =
            text::starts_with(next, "~") || (!context.empty() && !error_shaped(next) && !warning_shaped(next));
        if (!taken) break;
        context.push_back(text::strip(text::lstrip(next, "~ ")));
        ++j;
      }
      if (!context.empty()) {
        merged.push_back(line + " " + text::join(context, " | "));
        // Lines folded into the marker are skipped so that they do not appear twice. A marker
        // without details falls through and is kept as it is.
        i = j;
        continue;
      }
    }
    merged.push_back(line);
    ++i;
  }

  std::vector<std::string> errors;
  for (const std::string& line : merged) {
    // A warning that mentions a failure is not an error here, and a bare marker is left out too;
    // both remain in merged and can still show up as last output.
    if (!warning_shaped(line) && error_shaped(line) && has_substance(line)) errors.push_back(line);
  }

  // Signal 11 shows up as -11, as 139 (128 + 11) or as 245 (256 - 11). A plain 11 may also be an
  // ordinary exit code, so it counts as a crash only when no error line was found.
  const bool crashed = rc && (*rc == "-11" || *rc == "139" || *rc == "245" || (*rc == "11" && errors.empty()));
  std::string reason;
  if (!errors.empty()) {
    reason = _join_last(errors, limit);
  } else if (crashed) {
    reason = CRASH_TEXT;
    if (!merged.empty()) reason += CRASH_SUFFIX + _join_last(merged, limit);
  } else if (!merged.empty()) {
    reason = NO_ERROR_PREFIX + _join_last(merged, limit);
  } else if (text::strip(t).empty()) {
    reason = "no output";
  } else {
    // Reached when there was text but every line was filtered out, for example nothing but INF
    // lines; the last of them is better than no reason.
    const auto lines = text::splitlines(text::strip(t));
    reason = text::cut(lines.empty() ? std::string() : lines.back(), 200);
  }
  return rc ? "[rc=" + *rc + "] " + reason : reason;
}

bool detail::is_sling_pipe_failure(std::string_view output) {
  return _contains_any(output, {"HTTP GET error on 'http://localhost:", "HTTP GET error on 'http://127.0.0.1:"});
}

bool detail::is_sling_crash(std::string_view output) {
  // "panic:" and "goroutine " are what a Go program prints when it dies. The exit code is not
  // consulted here, only the text.
  return _contains_any(output,
                       {"crashed (SIGSEGV)", "SIGSEGV", "panic:", "fatal error:", "runtime error:", "goroutine "});
}

bool detail::is_accelerator_exec_failure(std::string_view reason) {
  const std::string low = text::lower(reason);
  if (_contains_any(low, {"bad cpu type in executable", "exec format error", "cannot execute binary file"})) {
    return true;
  }
  return low.find("oracle import error") != std::string::npos && low.find("line 2:") != std::string::npos;
}

bool detail::is_cloud_upload_face(std::string_view reason) {
  const std::string low = text::lower(reason);
  // The blank before "put" and the quote after it keep words such as "output" from matching.
  if (low.find("error executing") != std::string::npos && low.find(" put '") != std::string::npos) return true;
  return low.find("could not delete volume via api") != std::string::npos;
}

bool detail::is_cloud_wake_face(std::string_view reason) {
  const std::string low = text::lower(reason);
  // Asked first because a used-up quota can also say "resource_exhausted" or "try again later",
  // and a wait of seconds does not lift a daily limit.
  if (is_cloud_quota_refusal(low)) return false;
  return _contains_any(low, {"request error", "context deadline exceeded", "open session request error", "throttling",
                             "resource_exhausted", "try again later"});
}

bool detail::is_file_lock_refusal(std::string_view reason) {
  return duck::is_lock_conflict(reason) || _contains_any(text::lower(reason), {"database is locked"});
}

bool detail::is_empty_column_ddl(std::string_view reason) {
  // The last three fragments are an empty quoted name right after an opening bracket, in the
  // quoting styles of different engines, as in a CREATE TABLE whose first column has no name.
  return _contains_any(reason, {"zero-length delimited identifier", "Incorrect column name ''",
                                "Need named argument for struct pack", "ORA-01741", "(\"\" ", "(`` ", "([] "});
}

bool detail::is_cloud_quota_refusal(std::string_view text_) {
  return _contains_any(text::lower(text_),
                       {"daily limit", "deny_new_and_existing", "come back again tomorrow", "quota exceeded"});
}

// ---------------------------------------------------------------------------------------------
// Connect and wake retries

bool Haulwright::_is_cloud_transient_scope(const std::string& connection_url, const Value& meta) const {
  // The record's `type` first: it names the engine whatever form the connection string takes.
  const std::string engine = meta.is_object() && !is_empty(member(meta, "type"))
                                 ? text::lower(text::strip(value_text(meta["type"])))
                                 : urls::connection_engine(connection_url);
  return CLOUD_TRANSIENT_TYPES.count(engine) > 0;
}

RunResult Haulwright::_run_with_connect_retries(const std::vector<std::string>& cmd, const SlingEnv& env,
                                                const Value& meta, const std::string& subject,
                                                const std::function<void()>& before_retry,
                                                const std::string& connection_url) const {
  // A copy, so the defaults filled in below do not reach the caller's record. Anything that is not
  // an object counts as an empty record.
  Value m = meta.is_object() ? meta : Value::object();
  std::string engine_word;
  if (m.contains("type") && !is_empty(m["type"])) engine_word = value_text(m["type"]);
  if (engine_word.empty()) engine_word = urls::connection_engine(connection_url);
  if (engine_word.empty()) engine_word = "engine";
  const std::string engine = retries::canonical_engine(engine_word);
  // A record that sets retries is taken at its word, with a missing retry_delay read as 0.
  // Otherwise both numbers come from connection_retries for the canonical engine.
  if (!m.contains("retries")) {
    Value output = m;
    output["type"] = engine;
    const auto [count, delay] = retries::connection_retries(output);
    m["retries"] = count;
    m["retry_delay"] = delay;
  }
  // A negative count becomes 0, which still leaves the first run; retries of 3 allow up to four
  // runs in all.
  const long long allowed = std::max<long long>(_whole_number(m["retries"], "retries"), 0);
  const double base = _number(m.contains("retry_delay") ? m["retry_delay"] : Value(nullptr), "retry_delay");

  RunResult result = run_sling(cmd, env);
  for (long long attempt = 0; !result.ok && attempt < allowed;) {
    // A server that refused the login answered: however the reason's first lines read, no retry.
    if (retries::is_refused_login(result.output)) break;
    // Only a connect failure is worth another try here; any other reason ends the loop and the
    // failed result goes back as it is.
    const auto face = retries::is_connect_failure(error_reason(result.output));
    if (!face) break;
    ++attempt;
    const double wait = retries::retry_delay(base, attempt);
    logger()->warn("{}: {} did not answer ({}) — retry {}/{} in {}s", subject, engine, *face, attempt, allowed,
                   format_seconds(wait));
    if (before_retry) {
      // Clearing is a courtesy to the next try: an ordinary exception from it is logged and the
      // retry goes ahead.
      try {
        before_retry();
      } catch (const std::exception& e) {
        logger()->debug("{}: clearing before retry {} failed: {}", subject, attempt, e.what());
      }
    }
    threads::clock()->sleep_for(threads::Duration(wait));
    result = run_sling(cmd, env);
  }
  return result;
}

// Three kinds of retry follow one another: connect failures as the record allows, one rerun after
// a crash or a broken local pipe, then two waits for a sleeping cloud warehouse. The same
// statement may thus be sent several times.
RunResult Haulwright::_run_sling_waking(const std::vector<std::string>& cmd, const SlingEnv& env,
                                        const std::string& connection_url, const Value& meta) const {
  RunResult result = _run_with_connect_retries(cmd, env, meta, "statement", {}, connection_url);
  if (!result.ok && (is_sling_crash(result.output) || is_sling_pipe_failure(result.output))) {
    logger()->warn("the statement crashed before answering ({}) — one retry",
                   text::cut(error_reason(result.output), 90));
    threads::clock()->sleep_for(threads::Duration(CRASH_RERUN_DELAY_S));
    // Calls run_sling directly, so this rerun does not open a new round of connect retries.
    result = run_sling(cmd, env);
  }
  if (result.ok || !_is_cloud_transient_scope(connection_url)) return result;
  // Read once, before the waits: a retry that fails for another reason does not end the loop
  // early. With a delay of d the waits are d and 2d, then the last result is returned.
  const std::string reason = error_reason(result.output);
  if (!is_cloud_wake_face(reason) && !is_cloud_upload_face(reason)) return result;
  for (const double wait : {CLOUD_WAKE_DELAY_S, CLOUD_WAKE_DELAY_S * 2}) {
    logger()->warn("cloud connection not answering ({}) — retry in {}s (warehouse wake window, ruling 399)",
                   text::cut(reason, 100), format_seconds(wait));
    threads::clock()->sleep_for(threads::Duration(wait));
    result = run_sling(cmd, env);
    if (result.ok) break;
  }
  return result;
}

}  // namespace qel::federation::haulwright
