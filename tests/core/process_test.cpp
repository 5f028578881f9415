/*
 * Starts real programs through run, Child::start and spawn_detached and compares what comes back
 * with what the kernel and a shell are known to do. Most tests fill an Options, often with sh(),
 * and check the exit code and captured text in the Result. Where a test must act while the child
 * is still running, it uses a line callback that fulfils a promise, so it goes on once the script
 * has really reached that point. The two time-out tests replace the process clock with a manual
 * one and move it by hand. Processes that are not our own children cannot be waited for, so they
 * are looked up in /proc, which ties the helpers to Linux.
 */
#include "qel/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "qel/core/threads.hpp"
#include "support/testing.hpp"

namespace qel::process {
namespace {

using namespace std::chrono_literals;
using qel::testing::TempDir;
using qel::testing::write_file;

// The script travels as a single argument, so it needs no quoting beyond C++'s own, and the
// absolute shell path keeps PATH out of the picture.
Options sh(const std::string& script) {
  Options o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// Gone means no such process, or a zombie that nobody reaped yet (it runs nothing any more).
bool process_gone(pid_t pid) {
  // The file vanishes with the process, so a failed read of its first line counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself hold a ')', so the last one is taken. In
  // "12 (a) b) Z 1" it is at index 8 and the state letter at index 10.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls for about two seconds, because a grandchild is reaped by whichever process adopts it and
// waitpid cannot be used on it here.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns void because ASSERT_EQ needs that; a failed chmod leaves this helper but not the calling
// test.
void make_executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(ProcessRun, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    // Death by a signal is expected as the negated signal number, so SIGSEGV (11) gives -11 and
    // cannot be confused with an exit status of 0 to 255. In the scripts $$ is the shell's own
    // pid.
    int code;
  } cases[] = {
      {"exit 0", 0}, {"exit 1", 1}, {"exit 255", 255}, {"kill -SEGV $$", -11}, {"kill -KILL $$", -9},
  };
  for (const auto& c : cases) {
    Result r = run(sh(c.script));
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(ProcessRun, NotFoundIsToldApartFromOtherStartFailures) {
  TempDir dir;
  make_executable(dir / "lost-interpreter", "#!/no/such/interpreter\n");
  write_file(dir / "plain.txt", "not a program\n");  // mode 0644: not executable, even for root
  std::filesystem::create_directory(dir / "folder");

  // Three routes to the same error: a bare name found nowhere on PATH, a path that does not exist,
  // and a script that exists but whose interpreter does not. The kernel answers the last one with
  // ENOENT too.
  for (const std::string& prog : {std::string("qel-no-such-program-here"), dir / "missing", dir / "lost-interpreter"}) {
    Options o;
    o.argv = {prog};
    try {
      run(o);
      ADD_FAILURE() << prog << " started";
    } catch (const NotFound& e) {
      EXPECT_EQ(std::string(e.what()), prog + ": not found");
    }
  }
  // These two exist, but the kernel refuses to execute them with EACCES. The handler for NotFound
  // stands first so that such a report fails the test and is not taken for a plain StartError.
  for (const std::string& prog : {dir / "folder", dir / "plain.txt"}) {
    Options o;
    o.argv = {prog};
    try {
      run(o);
      ADD_FAILURE() << prog << " started";
    } catch (const NotFound&) {
      ADD_FAILURE() << prog << " reported as not found";
    } catch (const StartError& e) {
      EXPECT_EQ(std::string(e.what()), prog + ": Permission denied");
    }
  }
  // A working folder that is a regular file and an empty argv must both surface as StartError,
  // although the first names a perfectly good program.
  Options bad_cwd = sh("true");
  bad_cwd.cwd = dir / "plain.txt";
  EXPECT_THROW(run(bad_cwd), StartError);
  EXPECT_THROW(run(Options{}), StartError);
}

TEST(ProcessRun, BareNameIsSearchedOnTheChildsPathAbsoluteEntriesOnly) {
  TempDir dir;
  make_executable(dir / "bin/qel-probe-tool", "#!/bin/sh\necho from-bin\n");
  Options o;
  o.argv = {"qel-probe-tool"};
  // The overlay's PATH decides the search, not the one of this process. The relative "bin" comes
  // first and is passed over; the absolute entry then supplies the tool.
  o.env["PATH"] = "bin:" + (dir / "bin");
  o.cwd = dir.path();
  EXPECT_EQ(run(o).out, "from-bin\n");

  // "bin" relative to the working folder would hold it, but relative entries never count.
  o.env["PATH"] = "bin";
  EXPECT_THROW(run(o), NotFound);
}

TEST(ProcessRun, EnvironmentOverlayRemovalAndClear) {
  // The three variables are set in this process first, so the child has something to inherit, lose
  // and replace.
  qel::testing::EnvGuard guard;
  guard.set("QEL_PROBE_KEEP", "kept");
  guard.set("QEL_PROBE_DROP", "dropped");
  guard.set("QEL_PROBE_SWAP", "old");

  Options o;
  o.argv = {"/usr/bin/env"};
  // An empty optional removes the inherited variable, which differs from setting it to an empty
  // string.
  o.env["QEL_PROBE_DROP"] = std::nullopt;
  o.env["QEL_PROBE_SWAP"] = "new";
  o.env["QEL_PROBE_ADD"] = "added value";
  std::string out = run(o).out;
  EXPECT_NE(out.find("QEL_PROBE_KEEP=kept\n"), std::string::npos);
  EXPECT_EQ(out.find("QEL_PROBE_DROP"), std::string::npos);
  EXPECT_NE(out.find("QEL_PROBE_SWAP=new\n"), std::string::npos);
  // Looks for a leftover: if the new value were merely added, the environment would hold the name
  // twice.
  EXPECT_EQ(out.find("QEL_PROBE_SWAP=old"), std::string::npos);
  EXPECT_NE(out.find("QEL_PROBE_ADD=added value\n"), std::string::npos);

  // With the inherited environment cleared, the output must equal the single entry exactly. The
  // program is named by an absolute path, so losing PATH does not matter.
  o.clear_env = true;
  o.env = {{"ONLY", "this"}};
  EXPECT_EQ(run(o).out, "ONLY=this\n");

  // An environment entry is split at its first '=', so a name containing one could not be told
  // from its value and has to be refused.
  o.env = {{"BAD=NAME", "x"}};
  EXPECT_THROW(run(o), StartError);
}

TEST(ProcessRun, WorkingFolderInputAndOutputRouting) {
  TempDir dir;
  Options o = sh("pwd; cat; echo to-err >&2");
  o.cwd = dir.path();
  Result r = run(o);  // stdin is /dev/null, so cat ends at once
  // The temporary folder may be reached through a symbolic link while the shell prints the
  // resolved path, hence canonical().
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r.err, "to-err\n");

  Options merged = sh("echo a; echo b >&2; echo c");
  // Merged output keeps the order of writing, "b" between "a" and "c", and leaves nothing in err.
  merged.err = Output::Merge;
  r = run(merged);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");

  write_file(dir / "log", "earlier\n");
  Options appended = sh("echo out; echo err >&2");
  // Both streams go to one file: the earlier text must survive and neither stream may overwrite
  // the other.
  appended.out = Output::Append;
  appended.err = Output::Append;
  appended.append_to = dir / "log";
  r = run(appended);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(qel::testing::read_file(dir / "log"), "earlier\nout\nerr\n");

  Options silent = sh("echo gone; echo gone >&2");
  silent.out = Output::Null;
  silent.err = Output::Null;
  r = run(silent);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(ProcessRun, TenMegabytesOnBothStreamsDoNotDeadlock) {
  // stderr is written first and in full: a reader that waited on stdout alone would block the
  // child on a full stderr pipe forever.
  Options o = sh("head -c 10485760 /dev/zero | tr '\\0' e >&2; head -c 10485760 /dev/zero | tr '\\0' o");
  o.timeout = 60s;  // a safety net only
  Result r = run(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.size(), 10485760u);
  EXPECT_EQ(r.err.size(), 10485760u);
  // Different letters on the two streams would expose bytes that ended up in the wrong capture,
  // which the sizes alone would not show.
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessRun, LineCallbacksSeeEveryLineAsItArrives) {
  std::vector<std::string> out_lines, err_lines;
  // Covers four line shapes: a plain end, a "\r\n" end that loses both characters, an empty line
  // that still counts, and a last line with no end at all.
  Options o = sh("printf 'one\\ntwo\\r\\n\\nlast-without-end'; printf 'e1\\n' >&2");
  o.on_out_line = [&](std::string_view l) { out_lines.emplace_back(l); };
  o.on_err_line = [&](std::string_view l) { err_lines.emplace_back(l); };
  Result r = run(o);
  EXPECT_EQ(out_lines, (std::vector<std::string>{"one", "two", "", "last-without-end"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"e1"}));
  EXPECT_EQ(r.out, "one\ntwo\r\n\nlast-without-end");  // the capture keeps the bytes

  int calls = 0;
  // A callback that throws is not called again, yet reading goes on: one call for three lines, the
  // full capture, and no exception out of run.
  Options throwing = sh("echo a; echo b; echo c");
  throwing.on_out_line = [&](std::string_view) {
    ++calls;
    throw std::runtime_error("callback failure");
  };
  r = run(throwing);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.out, "a\nb\nc\n");

  // An interrupt raised on the reader thread reaches the waiter once the child has ended, once;
  // it never ends the process from that thread.
  calls = 0;
  Options interrupted = sh("echo a; echo b");
  interrupted.on_out_line = [&](std::string_view) {
    ++calls;
    throw qel::Interrupted{SIGTERM};  // NOLINT(hicpp-exception-baseclass): the interrupt under test
  };
  // Started as a Child rather than with run, so that wait can be called twice: the first call
  // throws the interrupt, the second returns the result with its output complete.
  auto child = Child::start(interrupted);
  try {
    child->wait();
    ADD_FAILURE() << "the interrupt was lost";
  } catch (const qel::Interrupted& e) {
    EXPECT_EQ(e.signal, SIGTERM);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(child->wait().out, "a\nb\n");
}

// Blocked and ignored signals survive both fork and exec, so a child would take over this
// process's settings unless they are reset before the program starts.
TEST(ProcessChild, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, old_usr1{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ign, &old_usr1), 0);

  Options o;
  // /proc/self is grep's own entry here. The masks hold one bit per signal, number n at bit n-1:
  // blocked SIGINT (2) and SIGTERM (15) would show as 4002, and ignored SIGUSR1 (10) as 200.
  o.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  Result r = run(o);

  // Mask and disposition are put back before the comparison, so a mismatch does not affect later
  // tests.
  sigaction(SIGUSR1, &old_usr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessChild, NothingButTheStandardStreamsIsInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // F_DUPFD picks the lowest free descriptor from 200 up and leaves close-on-exec unset, so
  // closing just a few low numbers in the child would not be enough.
  int high = ::fcntl(leaked, F_DUPFD, 200);
  ::close(leaked);
  ASSERT_GE(high, 200);
  Options o;
  o.argv = {"ls", "/proc/self/fd"};
  Result r = run(o);
  ::close(high);
  std::istringstream in(r.out);
  for (std::string fd; std::getline(in, fd);) EXPECT_LE(std::stoi(fd), 3) << fd;  // 3: ls's own
}

// A memory limit is the child's data limit from its first instruction; this process keeps its own.
TEST(ProcessChild, AMemoryLimitIsTheChildsDataLimit) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &before), 0);
  Options o;
  o.argv = {"/bin/sh", "-c", "ulimit -d"};
  // 64 shifted by 20 is 67108864 bytes; the shell reports the limit in units of 1024 bytes, hence
  // 65536.
  o.memory_limit = std::size_t{64} << 20;
  EXPECT_EQ(run(o).out, "65536\n");
  // Without a limit the child inherits this process's own, so the expected text is computed from
  // that.
  o.memory_limit.reset();
  EXPECT_EQ(run(o).out,
            before.rlim_cur == RLIM_INFINITY ? "unlimited\n" : std::to_string(before.rlim_cur / 1024) + "\n");
  struct rlimit after {};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

TEST(ProcessChild, GroupModes) {
  for (Group g : {Group::Inherit, Group::NewGroup, Group::NewSession}) {
    Options o;
    o.argv = {"sleep", "5"};
    o.group = g;
    auto child = Child::start(o);
    pid_t pid = child->pid();
    ASSERT_GT(pid, 0);
    // Group and session are read directly after start with no waiting, so start may not return
    // before they are set up. A session leader also leads a new group, so NewSession passes this
    // check like NewGroup and differs in the next one.
    EXPECT_EQ(::getpgid(pid), g == Group::Inherit ? ::getpgrp() : pid);
    EXPECT_EQ(::getsid(pid), g == Group::NewSession ? pid : ::getsid(0));
    EXPECT_FALSE(child->finished());
    EXPECT_TRUE(child->signal(SIGKILL));
    EXPECT_EQ(child->wait().code, -9);
    EXPECT_TRUE(child->finished());
    EXPECT_FALSE(child->signal(SIGTERM));  // reaped: never signalled again
  }
}

TEST(ProcessChild, TimeoutKillsTheWholeGroup) {
  // The time-out runs on the process clock, so a loaded machine that is slow to start the shell
  // cannot time the child out before it has named its grandchild.
  auto manual = std::make_shared<threads::ManualClock>();
  // Installed before the child is started and, as locals are destroyed in reverse order, removed
  // after the child is gone.
  threads::ScopedClock scoped(manual);
  Options o = sh("sleep 30 & echo $!; wait");
  o.group = Group::NewGroup;
  o.timeout = 200ms;
  o.kill_grace = 200ms;
  // The callback refers to this promise, so it is declared before the child and outlives it. The
  // script prints one line; a second set_value would throw.
  std::promise<pid_t> named;
  o.on_out_line = [&](std::string_view line) { named.set_value(std::stoi(std::string(line))); };
  auto child = Child::start(o);
  const pid_t grandchild = named.get_future().get();
  // The clock is moved once somebody sleeps on it, so the advance has a waiter to wake.
  ASSERT_TRUE(manual->wait_for_sleepers(1));
  manual->advance(200ms);  // the time-out: SIGTERM to the whole group
  Result r = child->wait();
  EXPECT_TRUE(r.timed_out);
  // The shell dies of SIGTERM itself, so the grace never has to run out.
  EXPECT_EQ(r.code, -SIGTERM);
  EXPECT_TRUE(gone_soon(grandchild));
}

TEST(ProcessChild, TimeoutEscalatesToKillAfterTheGraceOnTheProcessClock) {
  auto manual = std::make_shared<threads::ManualClock>();
  threads::ScopedClock scoped(manual);
  // A signal ignored by the shell stays ignored in the programs it executes, so the short sleeps
  // survive SIGTERM as well. "ready" is printed after the trap, which makes it proof that the trap
  // is in force.
  Options o = sh("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  o.group = Group::NewGroup;
  o.timeout = 120s;
  o.kill_grace = 5s;
  std::promise<void> ready;
  o.on_out_line = [&](std::string_view) { ready.set_value(); };
  auto child = Child::start(o);
  ready.get_future().wait();  // the trap is set

  ASSERT_TRUE(manual->wait_for_sleepers(1));
  // 119 of 120 seconds: nothing may happen yet. The short real sleep gives a premature kill time
  // to show itself.
  manual->advance(119s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(child->finished());
  manual->advance(1s);                        // the time-out: SIGTERM, which the whole group ignores
  ASSERT_TRUE(manual->wait_for_sleepers(1));  // now in the grace
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(child->finished());
  manual->advance(5s);  // the grace is over: SIGKILL
  Result r = child->wait();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, -SIGKILL);
}

TEST(ProcessChild, GrandchildHoldingThePipesDoesNotHangWait) {
  Options o = sh("sleep 30 & echo $!; echo done");
  o.group = Group::NewGroup;
  auto start = std::chrono::steady_clock::now();
  Result r = run(o);
  // The background sleep holds the output pipes open for 30 seconds, so a wait for their end would
  // take that long; finishing within 10 proves it did not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.code, 0);
  // stoi stops at the first character that is no digit, so it reads the pid from the first line
  // and ignores "done".
  pid_t grandchild = std::stoi(r.out);
  EXPECT_NE(r.out.find("done\n"), std::string::npos);
  ::kill(grandchild, SIGKILL);
}

// With the test before, this brackets how long output is still read after the child's exit: more
// than one second if a writer is left, but well short of ten.
TEST(ProcessChild, WhatAGrandchildWritesSoonAfterTheExitIsKept) {
  // The child ends at once; its helper states the row count a moment later.
  Options o = sh("(sleep 1; echo 'wrote 5 rows') & echo done");
  o.group = Group::NewGroup;
  Result r = run(o);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "done\nwrote 5 rows\n");
}

TEST(ProcessChild, DestroyingARunningChildKillsItsGroup) {
  std::promise<pid_t> grandchild;
  Options o = sh("sleep 30 & echo $!; wait");
  o.group = Group::NewGroup;
  o.on_out_line = [&](std::string_view l) { grandchild.set_value(std::stoi(std::string(l))); };
  auto child = Child::start(o);
  pid_t pid = child->pid();
  // Waiting for the pid makes sure the grandchild exists before the child object is destroyed.
  pid_t gpid = grandchild.get_future().get();
  child.reset();
  // The destructor must have waited as well as killed: -1 means there is no such child left,
  // whereas a running one would give 0.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_TRUE(gone_soon(gpid));
}

// A child that reads what it is told answers each line as it comes and ends at the end of its
// input; a write to one that has gone fails, with no SIGPIPE here.
TEST(ProcessChild, APipedInputIsWrittenLineByLineAndClosed) {
  std::promise<std::string> first;
  Options o = sh("while read -r line; do echo \"got $line\"; done; echo done");
  o.input = Input::Pipe;
  // Three lines arrive but a promise can be fulfilled once, so the flag lets the first through and
  // ignores the others.
  o.on_out_line = [&, said = false](std::string_view l) mutable {
    if (!said) first.set_value(std::string(l));
    said = true;
  };
  auto child = Child::start(o);
  ASSERT_TRUE(child->write_input("go\n"));
  // The answer must come while the input is still open and before the second line is written,
  // which shows that nothing is held back until the end.
  EXPECT_EQ(first.get_future().get(), "got go");
  ASSERT_TRUE(child->write_input("on\n"));
  // End of input makes read fail, which ends the shell's loop and lets it print "done".
  child->close_input();
  const Result r = child->wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "got go\ngot on\ndone\n");
  EXPECT_FALSE(child->write_input("late\n"));

  auto gone = Child::start([] {
    Options quick = sh("exit 0");
    quick.input = Input::Pipe;
    return quick;
  }());
  gone->wait();
  // One mebibyte exceeds the usual pipe capacity, so the write could not succeed merely by filling
  // a buffer.
  EXPECT_FALSE(gone->write_input(std::string(1 << 20, 'x')));
}

TEST(ProcessWhich, FindsExecutableFilesOnAbsoluteEntries) {
  TempDir dir;
  make_executable(dir / "a/tool", "#!/bin/sh\n");
  write_file(dir / "b/tool", "not executable\n");
  std::filesystem::create_directories(dir / "c/tool");
  qel::testing::EnvGuard guard;

  // Ahead of the right answer stand a file without the execute bit, a folder of the same name, an
  // empty entry and a relative one; the search must step over each.
  guard.set("PATH", (dir / "b") + ":" + (dir / "c") + "::relative:" + (dir / "a"));
  EXPECT_EQ(which("tool"), dir / "a/tool");
  guard.set("PATH", (dir / "b") + ":" + (dir / "c"));
  EXPECT_EQ(which("tool"), "");
  // A name containing a slash is checked as it stands and not searched for, and it still has to be
  // executable.
  EXPECT_EQ(which(dir / "a/tool"), dir / "a/tool");
  EXPECT_EQ(which(dir / "b/tool"), "");
  EXPECT_EQ(which(""), "");
}

TEST(ProcessCommandOf, ALiveProcessAGoneOneAndNoProcessTable) {
  // exec replaces the shell, so the pid belongs to "sleep 30" and not to a shell running a script.
  auto child = Child::start(sh("exec sleep 30"));
  const pid_t pid = child->pid();
  auto live = command_of(pid);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, "sleep 30");
  child->signal(SIGKILL);
  child->wait();
  EXPECT_EQ(command_of(pid), std::string());  // reaped: no process has the pid
  EXPECT_EQ(command_of(0), std::string());
  TempDir dir;
  qel::testing::EnvGuard guard;
  // A PATH leading to an empty folder hides ps. The answer is then nullopt, "cannot tell", as
  // opposed to the empty string, "no such process".
  guard.set("PATH", dir.path());
  EXPECT_EQ(command_of(::getpid()), std::nullopt);  // no ps to ask
}

TEST(ProcessDetached, RunsInItsOwnSessionAppendingItsOutput) {
  TempDir dir;
  write_file(dir / "log", "earlier\n");
  // read fails at once on an empty input. Field 6 of the stat line is the session id, and $$ is
  // the shell's pid; the two being equal makes the shell a session leader.
  Options o = sh("read line || echo stdin-empty; awk '{print $6}' /proc/$$/stat; echo err >&2");
  o.append_to = dir / "log";
  pid_t pid = spawn_detached(o);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // not our child
  EXPECT_EQ(errno, ECHILD);

  std::string want = "earlier\nstdin-empty\n" + std::to_string(pid) + "\nerr\n";
  std::string got;
  // There is no child to wait for, so the log is polled, for about three seconds at most.
  for (int i = 0; i < 300 && got != want; ++i) {
    std::this_thread::sleep_for(10ms);
    got = qel::testing::read_file(dir / "log");
  }
  EXPECT_EQ(got, want);

  Options missing;
  missing.argv = {dir / "missing"};
  // Although the process is detached, a failure to start it still reaches the caller.
  EXPECT_THROW(spawn_detached(missing), NotFound);
}

TEST(ProcessStartTime, ReadsTheStatLineWhateverTheCommandName) {
  // A command name with blanks and parentheses, as the kernel shows it in the stat line.
  qel::testing::TempDir tmp;
  const std::string odd = tmp / "a) (b";
  // The kernel takes the command name from the last part of the executed path, so a link is enough
  // to give sleep a name that breaks naive splitting at blanks or at the first ')'.
  ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
  process::Options o;
  o.argv = {odd, "30"};
  auto child = process::Child::start(o);
  const auto t = process::start_time(child->pid());
  ASSERT_TRUE(t);
  // The child started after this process, so its start time cannot be smaller; asking twice must
  // give the same value.
  EXPECT_GE(*t, *process::start_time(::getpid()));
  EXPECT_EQ(process::start_time(child->pid()), t);
  child->signal(SIGKILL);
  child->wait();
  EXPECT_FALSE(process::start_time(child->pid()));
  EXPECT_FALSE(process::start_time(0));
}

TEST(ProcessStillRuns, AChildThatEndedButIsNotReapedHasEnded) {
  process::Options o;
  o.argv = {"sleep", "30"};
  auto child = process::Child::start(o);
  EXPECT_TRUE(process::still_runs(child->pid()));
  EXPECT_TRUE(process::still_runs(::getpid()));

  // A zombie: ended, not yet waited for. kill(pid, 0) still succeeds on it.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  // _exit skips exit handlers and stream flushing, which would otherwise run a second time in the
  // forked copy of the test program.
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the zombie in place, so the checks below do not race with
  // its exit.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(zombie, 0), 0);
  EXPECT_FALSE(process::still_runs(zombie));
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  EXPECT_FALSE(process::still_runs(zombie));

  child->signal(SIGKILL);
  child->wait();
  EXPECT_FALSE(process::still_runs(child->pid()));
  // For kill, 0 and -1 address groups of processes and would succeed, so they must be refused as
  // pids.
  EXPECT_FALSE(process::still_runs(0));
  EXPECT_FALSE(process::still_runs(-1));
}

}  // namespace
}  // namespace qel::process
