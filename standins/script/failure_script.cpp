/*
 * Makes a program fail or stall on cue, as a text script named by an environment variable tells
 * it. apply() claims the first unused script line whose selector the program admits, marks it used
 * in a state file beside the script, and runs the line's steps in order. Steps either act at once
 * through the caller's hooks, end the process, or leave a setting in a global that the program
 * reads later through the small accessors and linger(). The state file outlives the process, so
 * successive and parallel calls work through the script together.
 */
#include "failure_script.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

extern char** environ;

namespace standin_script {

namespace text = qel::text;

namespace {

// The steps only set these flags; no signal disposition changes here, so the program has to ask
// ignoring_sigint() and ignoring_sigterm() and act on the answer.
std::atomic<bool> g_ignore_int{false};
std::atomic<bool> g_ignore_term{false};
double g_hold = 0;
std::string g_linger;
// Null until apply() sets it; the helpers below dereference it unchecked, so they may run only
// from within apply().
const Hooks* g_hooks = nullptr;

void out_text(std::string_view t) { g_hooks->out(t); }
void err_text(std::string_view t) { g_hooks->err(t); }

// _exit() skips atexit handlers and static destructors and does not flush stdio, hence the flush
// first.
[[noreturn]] void leave(int code) {
  std::fflush(nullptr);
  _exit(code);
}

// \n \t \r \e \\ and \; in directive texts.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    switch (n) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      default: out += n;
    }
  }
  return out;
}

// Splits at ";" that is not escaped; escapes stay for unescape().
std::vector<std::string> split_steps(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      // Both characters are copied together, so in "a\\;b" the second backslash belongs to the
      // first and the ";" still splits, while "a\;b" stays one step.
      cur += line[i];
      cur += line[++i];
    } else if (line[i] == ';') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += line[i];
    }
  }
  // The last piece is added even when empty, so an empty body gives one empty step, which
  // run_step() skips.
  out.push_back(cur);
  return out;
}

struct Directive {
  // Counted after blank and "#" lines are dropped. The state file stores this number, so comments
  // can be added between calls, but inserting or reordering directives shifts which ones count as
  // used.
  std::size_t index;     // among the directive lines
  std::string selector;  // "" (any call), else what the program's admits() reads
  std::string body;
};

std::vector<Directive> read_directives(const std::string& path) {
  std::vector<Directive> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::string all;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  std::size_t index = 0;
  for (const auto& raw : text::split(all, "\n")) {
    std::string line = text::strip(raw);
    if (line.empty() || line[0] == '#') continue;
    Directive d;
    d.index = index++;
    if (line[0] == '@') {
      auto sp = line.find_first_of(" \t");
      // For "@build fail 2" the blank is at 6, so the selector is the 5 characters "build" and the
      // body "fail 2". A selector with no body still uses up its line and does nothing.
      d.selector = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
      line = sp == std::string::npos ? "" : text::strip(line.substr(sp));
    }
    d.body = line;
    out.push_back(d);
  }
  return out;
}

// Takes this call's directive under an exclusive lock on the state file, so that parallel calls
// each consume a different one. The state file counts the calls and lists the lines used.
std::optional<Directive> take_directive(const std::string& script, const std::string& command) {
  std::string state_path = script + ".state";
  int fd = ::open(state_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw ScriptError("failure script: cannot open " + state_path + ": " + qel::errno_text(errno), 2);
  // A signal can interrupt the wait for the lock, so EINTR tries again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      throw ScriptError("failure script: cannot lock " + state_path + ": " + qel::errno_text(errno), 2);
    }
  }
  std::string state;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) state.append(buf, static_cast<std::size_t>(n));
  // A new, empty state file leaves the count at 0 and no line used.
  long long calls = 0;
  std::set<std::size_t> used;
  for (const auto& line : text::split(state, "\n")) {
    auto parts = text::split_ws(line);
    if (parts.size() == 2 && parts[0] == "calls") calls = std::atoll(parts[1].c_str());
    if (parts.size() == 2 && parts[0] == "used") used.insert(static_cast<std::size_t>(std::atoll(parts[1].c_str())));
  }
  std::optional<Directive> chosen;
  // Script order decides: an earlier line that does not admit this command is passed over and
  // stays available for a later call.
  for (const auto& d : read_directives(script)) {
    if (!used.count(d.index) && g_hooks->admits(d.selector, command)) {
      chosen = d;
      used.insert(d.index);
      break;
    }
  }
  // The call is counted even when no directive was chosen.
  std::string out = "calls " + std::to_string(calls + 1) + "\n";
  for (auto u : used) out += "used " + std::to_string(u) + "\n";
  // Reading moved the file offset to the end, so the new text is written at offset 0 explicitly.
  // The lock is held until this is done, or another call could claim the same line.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    throw ScriptError("failure script: cannot update " + state_path, 2);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return chosen;
}

// The byte count applies to each stream separately and is rounded up to a whole line.
void flood(long long bytes) {
  std::string line;
  long long written = 0, i = 0;
  std::string chunk_out, chunk_err;
  while (written < bytes) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "12:00AM DBG flood line %08lld ......................................\n", ++i);
    chunk_out += buf;
    chunk_err += buf;
    written += static_cast<long long>(std::strlen(buf));
    // The streams take turns in chunks of just over 64 KiB, so a caller that drains only one pipe
    // can block this process on the other.
    if (chunk_out.size() > 65536) {
      out_text(chunk_out);
      err_text(chunk_err);
      chunk_out.clear();
      chunk_err.clear();
    }
  }
  out_text(chunk_out);
  err_text(chunk_err);
}

void grandchild(const std::string& secs) {
  // Built before fork: the child only restores its signal mask and replaces itself.
  std::string prog = "/bin/sleep";
  std::vector<char*> argv = {const_cast<char*>("sleep"), const_cast<char*>(secs.c_str()), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    // A signal mask survives exec, so without this the sleeper would keep blocking whatever the
    // parent blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(prog.c_str(), argv.data());
    // Reached only when exec fails; _exit keeps the child from flushing its copy of the parent's
    // stdio buffers.
    _exit(127);
  }
  // The parent does not wait for the child, which may outlive it and keep inherited output pipes
  // open.
  if (pid < 0) throw ScriptError("failure script: cannot start a grandchild: " + qel::errno_text(errno), 2);
}

void print_env() {
  std::vector<std::string> lines;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    std::string name = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
    lines.push_back("env: " + name + "=" + (g_hooks->secret_name(name) ? std::string("****") : g_hooks->mask(value)));
  }
  // Sorted so that the output does not depend on the order of the environment.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  out_text(out);
}

void run_step(const std::string& step, const std::vector<std::string>& argv) {
  std::string s = text::strip(step);
  if (s.empty()) return;
  auto sp = s.find_first_of(" \t");
  std::string verb = text::ascii_lower(s.substr(0, sp));
  std::string rest = sp == std::string::npos ? "" : text::strip(s.substr(sp));
  // Takes a whole number off the front of rest: "3 disk full" gives 3 and leaves "disk full". "3rd
  // try" is not a number as a whole, so the default is returned and the text stays.
  auto leading_int = [&](int dflt) {
    auto parts = text::split_ws(rest);
    if (!parts.empty()) {
      char* end = nullptr;
      long v = std::strtol(parts[0].c_str(), &end, 10);
      if (end && *end == '\0') {
        auto p = rest.find(parts[0]);
        rest = text::strip(rest.substr(p + parts[0].size()));
        return static_cast<int>(v);
      }
    }
    return dflt;
  };
  if (verb == "ok" || verb == "pass") return;
  if (verb == "fail") {
    int code = leading_int(1);
    std::string msg = rest.empty() ? "scripted failure" : unescape(rest);
    g_hooks->print_failure(text::split(msg, "\n"));
    leave(code);
  }
  if (verb == "exit") {
    int code = leading_int(0);
    std::string msg = unescape(rest);
    if (!msg.empty() && msg.back() != '\n') msg += '\n';
    out_text(msg);
    leave(code);
  }
  if (verb == "segv") {
    std::string msg = unescape(rest);
    if (!msg.empty() && msg.back() != '\n') msg += '\n';
    out_text(msg);
    std::fflush(nullptr);
    // The crash is the point; a core file left in the caller's folder is not.
    struct rlimit no_core {};
    setrlimit(RLIMIT_CORE, &no_core);
    // A handler installed by the program would otherwise catch the signal instead of letting it
    // kill the process.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    // Reached only if the raise did not end the process, for instance with the signal blocked; 139
    // is 128 + 11, a shell's status for this death.
    leave(139);
  }
  if (verb == "sleep") {
    g_hooks->sleep(std::strtod(rest.c_str(), nullptr));
    return;
  }
  if (verb == "gate") {
    // Told by a file, so that a test acts while the call has begun and done nothing yet.
    const std::string path = unescape(rest);
    std::fflush(nullptr);
    if (FILE* f = std::fopen((path + ".waiting").c_str(), "w")) std::fclose(f);
    // Looks every 10 ms, up to 30000 times, so the wait gives up after about 300 seconds and the
    // next step runs anyway.
    for (int i = 0; i < 30000 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    return;
  }
  if (verb == "hold") {
    g_hold = std::strtod(rest.c_str(), nullptr);
    return;
  }
  if (verb == "linger") {
    g_linger = unescape(rest);
    return;
  }
  if (verb == "flood") {
    flood(std::atoll(rest.c_str()));
    return;
  }
  if (verb == "ignore-sigint") {
    g_ignore_int = true;
    return;
  }
  if (verb == "ignore-sigterm") {
    g_ignore_term = true;
    return;
  }
  if (verb == "grandchild") {
    grandchild(rest.empty() ? "30" : rest);
    return;
  }
  if (verb == "env") {
    print_env();
    return;
  }
  if (verb == "argv") {
    qel::Value list = qel::Value::array();
    for (const auto& a : argv) list.push_back(a);
    out_text("argv: " + qel::json_text(list, false) + "\n");
    return;
  }
  if (verb == "echo") {
    out_text(unescape(rest) + "\n");
    return;
  }
  if (verb == "stderr") {
    err_text(unescape(rest) + "\n");
    return;
  }
  // The directive was marked used before its steps ran, so a misspelt verb still consumes its
  // line, and the steps before it have taken effect.
  throw ScriptError("failure script: unknown directive '" + verb + "'", 2);
}

}  // namespace

bool ignoring_sigint() { return g_ignore_int.load(); }
bool ignoring_sigterm() { return g_ignore_term.load(); }
double hold_seconds() { return g_hold; }

void linger() {
  if (g_linger.empty()) return;
  // The path is cleared before waiting, so a second call returns at once.
  const std::string path = std::exchange(g_linger, std::string());
  std::fflush(nullptr);
  // Told by a file, so that a test knows the work is done while the call has not ended.
  if (FILE* f = std::fopen((path + ".lingering").c_str(), "w")) std::fclose(f);
  for (int i = 0; i < 30000 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(10000);
}

void apply(const Hooks& hooks, const std::vector<std::string>& argv, const std::string& command) {
  const char* script = std::getenv(hooks.env_var.c_str());
  if (!script || !*script) return;
  // Set before take_directive(), which already needs the admits hook.
  g_hooks = &hooks;
  auto d = take_directive(script, command);
  if (!d) return;
  // fail, exit and segv end the process, so steps after them do not run; settings such as hold
  // must come first.
  for (const auto& step : split_steps(d->body)) run_step(step, argv);
}

}  // namespace standin_script
