// Child processes: the one way the system starts another program.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/errors.hpp"

namespace qel::process {

// The program (or the interpreter its "#!" line names) does not exist, or a bare name is not
// on PATH as an executable file: "<program>: not found".
struct NotFound : Error {
  using Error::Error;
};
// Any other failure to start: permission denied, not an executable format, a working folder that
// cannot be entered, an unusable option, no resources (fork, pipes, threads).
struct StartError : Error {
  using Error::Error;
};

enum class Group {
  Inherit,     // stays in the caller's process group
  NewGroup,    // setpgid(0, 0): signals to -pid reach the whole tree
  NewSession,  // setsid(): detached from the terminal as well
};

// Pipe: a stream this process writes (Child::write_input) and closes (close_input), for a child
// that waits to be told what to do next.
enum class Input { Null, Inherit, Pipe };
enum class Output {
  Inherit,  // the caller's stream
  Capture,  // collected into Result::out / Result::err
  Null,     // /dev/null
  Merge,    // (stderr only) wherever stdout goes
  Append,   // appended to Options::append_to
};

struct Options {
  // Never through a shell. argv[0] holding no "/" is searched on the child's PATH (absolute
  // entries only; "/bin:/usr/bin" when the child has no PATH); with a "/" it is used as given,
  // relative to `cwd` when that is set.
  std::vector<std::string> argv;
  // Overlay on the current environment (or on nothing when clear_env); nullopt removes a name.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;
  std::string cwd;  // empty: the caller's
  Group group = Group::Inherit;
  Input input = Input::Null;
  Output out = Output::Capture;
  Output err = Output::Capture;
  // Called with each line of a captured stream as it arrives, in addition to the capture: without
  // its "\n" (or "\r\n"); a last line without an end is passed at the end of the stream. Bytes are
  // passed as read (maybe not UTF-8). Both callbacks run on the same reader thread, one at a time,
  // never on the caller's. A callback that throws is not called again; the capture goes on.
  std::function<void(std::string_view)> on_out_line;
  std::function<void(std::string_view)> on_err_line;
  // Kill the child's whole group (or the child alone with Group::Inherit) after this long:
  // SIGTERM, then SIGKILL after kill_grace. Both are measured on the process clock
  // (qel::threads::clock()), so tests with a ManualClock move them by advancing it.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds kill_grace{2000};
  // The file that Output::Append streams go to (opened O_APPEND|O_CREAT, mode 0644 when created).
  std::string append_to;
  // The signal the child gets when this process dies, even by SIGKILL (PR_SET_PDEATHSIG), so that
  // no tool outlives the command that started it; 0 for none. The kernel sends it when the thread
  // that started the child ends: start and wait on the same thread (as run() does) or set 0. A
  // child whose parent died before it could ask gets the signal at once.
  int parent_death_signal = SIGTERM;
  // The most memory the child may take, in bytes: its data limit (RLIMIT_DATA: the heap and every
  // private writable mapping), set before the exec, so the program runs under it from its first
  // instruction and an allocation past it fails in the child, never here. None when absent.
  std::optional<std::size_t> memory_limit;
};

struct Result {
  int code = 0;            // exit status, or minus the signal number that ended it
  bool timed_out = false;  // the time-out fired and the child was killed
  std::string out;
  std::string err;
};

// A started child. Its own threads reap it as soon as it exits and drain its pipes, so a handle
// serves several threads at once (one waits, another checks or signals). Destroying a Child that
// has not exited kills its group (SIGKILL) and reaps it.
class Child {
 public:
  // Starts the child; returns once it runs the program (after exec). Throws NotFound/StartError.
  static std::unique_ptr<Child> start(const Options& opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // Blocks until the child exits and its pipes are drained. A grandchild that keeps the pipes
  // open past the child's exit is read from for at most 2 seconds more, then cut off.
  Result wait();
  // wait() for at most `timeout` on the process clock; nullopt when the child is still running.
  std::optional<Result> wait_for(std::chrono::duration<double> timeout);
  // Non-blocking: whether the child has been reaped already.
  bool finished() const;
  // Sends `sig` to the child's group (NewGroup/NewSession; the child alone when the group is gone)
  // or to the child (Group::Inherit); never once the child was reaped. Returns false when nothing
  // was signalled.
  bool signal(int sig);
  // With Input::Pipe: writes `text` whole to the child's standard input; false when it cannot
  // (the child closed it or is gone, or the input was closed). Never raises SIGPIPE here.
  bool write_input(std::string_view text);
  // Closes the child's standard input (Input::Pipe): it reads its end.
  void close_input();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// start + wait.
Result run(const Options& opts);

// The path of the first executable regular file `name` on PATH (absolute entries only), or empty.
// A name holding "/" is answered as given when it is one, else empty.
std::string which(std::string_view name);

// The command line of process `pid` as the process table shows it (`ps -o command= -p PID`),
// stripped: "" when no process has that pid, nullopt when the table cannot be asked (no `ps`, or
// no answer within `timeout`).
std::optional<std::string> command_of(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A detached child in a session of its own: stdin /dev/null, stdout and stderr appended to
// `opts.append_to` (/dev/null when empty); argv, env, clear_env and cwd as for start, the other
// options ignored (it outlives this process on purpose). It is started through an intermediate process that exits at
// once (double fork), so it is not this process's child: init reaps it and no SIGCHLD handling is needed here. Returns
// its pid once it runs the program; throws NotFound/StartError as start does.
pid_t spawn_detached(const Options& opts);

// When the process `pid` started, in clock ticks since boot (field 22 of /proc/<pid>/stat): with
// the pid, it names one process for good, since a reused pid starts later. nullopt when the
// process is gone or the platform has no /proc.
std::optional<unsigned long long> start_time(pid_t pid);

// Whether the process `pid` still runs. One that has ended but is not yet reaped (a zombie: a
// detached child where no init reaps, or a child of this process not yet waited for) counts as
// ended, since signals and waiting can no longer change anything for it.
bool still_runs(pid_t pid);

}  // namespace qel::process
