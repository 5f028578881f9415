// Small helpers shared by the test suites.
#pragma once

#include <sys/types.h>

#include "qel/core/process.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::testing {

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/rel
  std::string operator/(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets or unsets environment variables for a scope and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes `text` to `path`, creating parent folders.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Polls `ready` every 2 ms until it answers true (true) or `limit` passes (false): for events in
// another process, which no in-process synchronisation can wait on.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The throwaway PostgreSQL of scripts/with-postgres: whether it is there (PGHOST set), a
// profiles.yml output mapping for it (each line indented by `indent` blanks, schema `schema`), and
// one statement through psql answering its unaligned, tuples-only output without the last line end.
bool have_postgres();
std::string postgres_output_yaml(int indent, const std::string& schema = "public");
std::string psql(const std::string& sql);

// A TCP port free on 127.0.0.1 now (bound once to learn it, then let go).
int free_port();

// Runs the built `qel` with `args` and an environment overlay, capturing both streams.
qel::process::Result run_qel(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env = {});

// A program run as a user runs it on a terminal: on a pseudo-terminal of its own that is its
// controlling terminal, as leader of a new session whose process group has the terminal's
// foreground. What it prints is read off (so it never blocks on a full terminal) and kept.
class TerminalRun {
 public:
  // Starts `argv` with the environment overlay `env` (a nullopt value removes the name).
  TerminalRun(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});
  ~TerminalRun();  // kills the program's group if it still runs
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  pid_t pid() const { return pid_; }
  // Types Ctrl-C: the kernel sends SIGINT to the terminal's foreground process group.
  void ctrl_c();
  // Closes the terminal: the kernel sends SIGHUP to the foreground process group.
  void hang_up();
  // Whether the program blocks `sig` by now (it has set up its signal handling).
  bool blocks(int sig) const;
  // Waits at most `limit` for the program to end; its raw wait status, or nullopt (then it is
  // killed).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  // What the program printed so far (after wait: everything).
  std::string output();

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

// The pids of the live processes whose environment holds NAME=VALUE (zombies left out): what `ps e`
// would show of a run whose environment was given that mark.
std::vector<pid_t> processes_marked(const std::string& name, const std::string& value);
// Starts a child (`opts.on_out_line` is taken over) and waits up to `limit` for the first line of
// its standard output: for a server that announces itself once it serves. The line is nullopt
// when none came in time.
std::pair<std::unique_ptr<qel::process::Child>, std::optional<std::string>> start_until_first_line(
    qel::process::Options opts, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The built binaries and the source tree.
std::string source_dir();
std::string binary_dir();

}  // namespace qel::testing
