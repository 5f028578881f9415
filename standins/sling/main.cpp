// A transfer tool of our own for the engines that run on this machine: it speaks the command line
// that qel's transfer layer builds (`run`, `conns exec`, `conns discover`), takes connection
// strings only from the environment variables that the command line names, and prints in the
// tool's style: level-tagged lines, a row-count line, and "fatal:" with "~" context on failure.
#include <duckdb.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "console.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/stdout_check.hpp"
#include "qel/core/text.hpp"
#include "script.hpp"

namespace {

using namespace sling_standin;

const char* const USAGE =
    "sling - move data between databases and files\n"
    "\n"
    "  Usage:\n"
    "    sling run --src-conn NAME --src-stream STREAM --tgt-conn NAME --tgt-object OBJECT [--mode MODE]\n"
    "              [--primary-key COLS] [--update-key COL] [--src-options JSON] [--tgt-options JSON]\n"
    "              [--columns JSON]\n"
    "    sling conns exec NAME [-l LIMIT] QUERY\n"
    "    sling conns discover NAME [--recursive] [-p PATTERN] [--columns]\n"
    "\n"
    "  Connections are read from the environment variables that NAME names.\n";

// SIGINT asks the work to stop: running queries are cancelled and the command unwinds, dropping
// its staging table on the way. SIGTERM ends the process at once, staging left in place.
void signal_loop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGTERM) {
      if (ignoring_sigterm()) continue;
      std::fflush(nullptr);
      std::signal(SIGTERM, SIG_DFL);
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      raise(SIGTERM);
      _exit(143);
    }
    if (sig == SIGINT) {
      if (ignoring_sigint() || interrupted()) continue;
      set_interrupted();
      info("interrupting...");
      cancel_all();
    }
  }
}

// The real tool downloads its DuckDB engine into its home folder on first use; the transfer layer
// checks for that file before it lets runs go in parallel. This tool computes in-process, so the
// file it leaves there is a small launcher that only answers --version.
void ensure_engine_file() {
  try {
    const char* home_env = std::getenv("SLING_HOME_DIR");
    std::string home = home_env && *home_env ? home_env : qel::paths::join(qel::paths::home_dir(), ".sling");
    std::string version = duckdb_library_version();
    if (!version.empty() && version[0] == 'v') version.erase(0, 1);
    std::string dir = qel::paths::join(home, "bin", "duckdb", version);
    std::string file = qel::paths::join(dir, "duckdb");
    if (qel::paths::is_file(file) && ::access(file.c_str(), X_OK) == 0) return;
    debug("placing the duckdb engine file v" + version + " (nothing to download: it computes in-process)");
    qel::paths::make_dirs(dir);
    qel::files::write_atomic(file,
                             "#!/bin/sh\n"
                             "# DuckDB engine of the local transfer tool, which computes in-process.\n"
                             "if [ \"$1\" = \"--version\" ] || [ \"$1\" = \"-version\" ]; then echo \"v" +
                                 version +
                                 "\"; exit 0; fi\n"
                                 "echo \"this engine runs inside the transfer tool\" >&2\n"
                                 "exit 1\n",
                             0755);
  } catch (const std::exception& e) {
    debug(std::string("could not place the duckdb engine file: ") + e.what());
  }
}

std::string command_of(const std::vector<std::string>& args) {
  if (args.empty()) return "other";
  if (args[0] == "run") return "run";
  if (args[0] == "conns" && args.size() > 1 && (args[1] == "exec" || args[1] == "discover")) return args[1];
  return "other";
}

int dispatch(const std::vector<std::string>& args) {
  try {
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
      out_text(USAGE);
      return 0;
    }
    if (args[0] == "--version" || args[0] == "version") {
      // It says what it is: qel announces no engine download for a tool that has none to fetch.
      out_text(std::string("Version: ") + (duckdb_library_version() + 1) +
               " (computes in-process; fetches no engine)\n");
      return 0;
    }
    std::string command = command_of(args);
    apply_failure_script(args, command);
    if (command == "other") {
      if (args[0] == "conns") throw Failure("unknown conns command: " + (args.size() > 1 ? args[1] : std::string()));
      throw Failure("unknown command: " + args[0]);
    }
    ensure_engine_file();
    if (command == "run") return run_command({args.begin() + 1, args.end()});
    if (command == "exec") return conns_exec({args.begin() + 2, args.end()});
    return conns_discover({args.begin() + 2, args.end()});
  } catch (const Failure& f) {
    // A failure that an interrupt caused (a cancelled query) is reported as the interrupt.
    if (interrupted()) {
      print_fatal({"execution interrupted"});
      return 130;
    }
    print_fatal(f.context);
    return f.code;
  } catch (const qel::Interrupted&) {
    print_fatal({"execution interrupted"});
    return 130;
  } catch (const std::exception& e) {
    print_fatal({"execution failed", one_line(e.what())});
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qel::open_standard_fds();
  // Before any thread exists (DuckDB starts its own), so that every thread inherits the mask and
  // only the signal thread takes these two.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(signal_loop).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  // Output that could not be written is a failure, never exit 0.
  const int code = qel::finish_stdout(dispatch(args), "sling");
  linger();
  std::fflush(nullptr);
  _exit(code);
}
