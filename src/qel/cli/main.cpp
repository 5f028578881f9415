#include "qel/cli/main.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "qel/cli/hostroll.hpp"
#include "qel/cli/init.hpp"
#include "qel/cli/parse.hpp"
#include "qel/cli/relayaid.hpp"
#include "qel/cli/retract.hpp"
#include "qel/cli/seed.hpp"
#include "qel/cli/serve.hpp"
#include "qel/cli/spanworks.hpp"
#include "qel/cli/test_phase.hpp"
#include "qel/cli/vetmark.hpp"
#include "qel/core/args.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/stdout_check.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yieldlock.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/pondstash.hpp"
#include "qel/portal/suite.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::main {

const char* const QEL_VERSION = QEL_VERSION_TEXT;

namespace {

// The pass-through child. It runs in a process group of its own, so the terminal's Ctrl-C and a
// signal sent to qel's whole group reach qel alone, and qel hands each one on to dbt exactly once.
// The handle never signals a child that was already reaped.
std::mutex g_dbt_mutex;
std::shared_ptr<process::Child> g_dbt_child;  // guarded by g_dbt_mutex
// The intent of the record after the dbt command under way ("" when none): dbt's pid joins it.
std::string g_dbt_intent;  // guarded by g_dbt_mutex
// The landing run whose record after dbt may be owed (from dbt's end to its record), for a drain
// that must say what it could not wait for.
std::optional<detail::DbtRun> g_owed_run;  // guarded by g_dbt_mutex

void set_owed_run(std::optional<detail::DbtRun> run) {
  std::lock_guard lock(g_dbt_mutex);
  g_owed_run = std::move(run);
}

std::optional<detail::DbtRun> owed_run() {
  std::lock_guard lock(g_dbt_mutex);
  return g_owed_run;
}

void set_dbt_intent(std::string intent) {
  std::lock_guard lock(g_dbt_mutex);
  g_dbt_intent = std::move(intent);
}

std::shared_ptr<process::Child> dbt_child() {
  std::lock_guard lock(g_dbt_mutex);
  return g_dbt_child;
}

void set_dbt_child(std::shared_ptr<process::Child> child) {
  std::lock_guard lock(g_dbt_mutex);
  g_dbt_child = std::move(child);
}

// Starts dbt and makes it the child that an interrupt stops, in one step: the interrupt thread
// marks its drain before it looks for dbt, so either it finds this child or the drain is seen here
// and no dbt starts (it would run on in its own group after qel has ended).
std::shared_ptr<process::Child> start_dbt_child(const process::Options& opts) {
  std::lock_guard lock(g_dbt_mutex);
  utils::interrupt::throw_if_draining();
  g_dbt_child = process::Child::start(opts);
  return g_dbt_child;
}

std::string dbt_intent() {
  std::lock_guard lock(g_dbt_mutex);
  return g_dbt_intent;
}

// The signal that ended a run while dbt still had to finish: the process then exits as if that
// signal had ended it.
std::atomic<int> g_interrupt_signal{0};

// The signals that end a command: Ctrl-C, a stop (kill, a supervisor, a stop request) and a closed
// terminal, each drained the same way.
sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The one line of a seed or retract that an interrupt stopped: what it kept, as its records hold it
// ("" for any other verb).
std::string _kept_line(const std::string& verb, const utils::operations::Operation::Recorded& done) {
  const auto some = [](long long count, const std::vector<std::string>& names, const char* one, const char* many) {
    std::string out = std::to_string(count) + " " + (count == 1 ? one : many) + " (";
    constexpr std::size_t SHOWN = 5;
    for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) out += (i ? ", " : "") + names[i];
    if (count > static_cast<long long>(std::min(names.size(), SHOWN)))
      out += ", and " + std::to_string(count - static_cast<long long>(std::min(names.size(), SHOWN))) + " more";
    return out + ")";
  };
  if (verb == "seed")
    return done.landed == 0 ? "qel: interrupted before any seed was loaded and recorded\n"
                            : "qel: interrupted: kept " + some(done.landed, done.landed_names, "seed", "seeds") +
                                  ", loaded and recorded before the stop\n";
  if (verb == "retract")
    return done.dropped == 0 ? "qel: interrupted before any drop was recorded: the ledger keeps every relation\n"
                             : "qel: interrupted: dropped and recorded " +
                                   some(done.dropped, done.dropped_names, "relation", "relations") +
                                   " before the stop; the ledger keeps the rest\n";
  return "";
}

// Says once, whichever way the interrupted process ends (the drain's exit or the command's own), what
// the interrupted seed or retract kept.
void _say_kept() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  const auto run = utils::operations::run_recorded();
  if (!run) return;
  const std::string kept = _kept_line(run->first, run->second);
  if (kept.empty()) return;
  std::fflush(stdout);
  std::fputs(kept.c_str(), stderr);
}

// How long the drain waits for the record of what dbt built beyond SETTLE_WAIT.
constexpr std::chrono::seconds RECORD_WAIT{120};

// The drain waits for the changes under way and their records (utils::interrupt::wait_settled). A
// record of what dbt built is worth more than a prompt end, and on a busy machine it may take
// longer than SETTLE_WAIT: the wait then says so and goes on up to RECORD_WAIT; one that outlasts
// that too is named in one line and left to the next run, whose settling records it from dbt's own
// results (the run's intent stays).
void _wait_for_records() {
  // Once said and given up, the drain's later looks do not wait again.
  static std::atomic<bool> gave_up{false};
  if (gave_up.load() || utils::interrupt::wait_settled()) return;
  const auto owed = owed_run();
  if (!owed) return;
  std::fflush(stdout);
  std::fprintf(stderr,
               "qel: interrupted while what dbt built is being recorded: waiting for the record, up to %lld s\n",
               static_cast<long long>(RECORD_WAIT.count()));
  if (utils::interrupt::wait_settled(RECORD_WAIT)) return;
  gave_up = true;
  std::vector<std::string> built;
  try {
    built = detail::built_relations(*owed);
  } catch (const std::exception&) {
    built.clear();  // the line then names no relation: it still says what is left to the next run
  }
  const std::string names = built.empty() ? std::string() : " (" + text::join(built, ", ") + ")";
  std::fprintf(stderr,
               "qel: warning: what dbt built%s is not recorded in the materialization ledger yet: the next qel run "
               "records it from dbt's own results\n",
               secrets::mask_secrets(names).c_str());
}

// One interrupt, on the signal thread. A journaled run gets its final record "interrupted" here, in
// ordinary thread context. A verb that claims SIGINT for a while (utils::interrupt::SigintClaim)
// gets it in place of all of this.
void handle_interrupt(int sig) {
  if (sig == SIGINT && utils::interrupt::deliver_sigint()) return;
  // First of all, so that work failing on other threads from here on is taken for the interrupt.
  utils::interrupt::begin_drain(sig);
  // A change under way (a drop) ends and is recorded before anything stops: its records follow it
  // into the ledger and the store, and no new one begins.
  _wait_for_records();
  utils::operations::finalize_interrupted();
  // Whoever finished the record first decided how the run ended. When the verb's own end did (the
  // interrupt came after the record said "ok", "failed" or "crashed"), the interrupt stopped
  // nothing: the process must not contradict the record with 128 + the signal. The command's
  // thread is then past its verb and ends the process with the verb's code.
  const auto outcome = utils::operations::run_outcome();
  const bool ended_before = outcome && *outcome != "interrupted";
  const auto dbt = dbt_child();
  if (dbt) {
    // Whatever stops qel (Ctrl-C, a stop request, a closed terminal) reaches dbt first as SIGINT,
    // dbt's own way to stop: it cancels its queries and writes what it built, which qel then
    // records; dbt ends on SIGTERM with neither. A signal after that insists, as SIGTERM.
    dbt->signal(g_interrupt_signal.exchange(sig) == 0 ? SIGINT : SIGTERM);
  }
  // The transfer tool's children run in process groups of their own: ask them to stop (they drop
  // their staging on SIGINT), then insist. Open caches are closed, which releases their file locks.
  federation::haulwright::drain_children();
  federation::pondstash::close_open_caches();
  if (dbt) return;  // qel ends when dbt has
  if (ended_before) return;
  // A seed's load that ended well as the interrupt came is recorded before the process ends: its
  // tool has ended by now, so this waits for its records alone.
  utils::interrupt::wait_outcomes();
  // dbt may have ended while the drain looked for it: the record of what it built began after the
  // first wait (it holds its own Settling) and is waited for too, never cut off by the exit.
  _wait_for_records();
  // The record is final and the children are gone: end here, whatever the command's own thread is
  // doing, and destroy nothing under it.
  _say_kept();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(128 + sig);
}

// The process's signal thread. The interrupt signals are blocked in every thread and read here
// through a signalfd, so no work runs inside a signal handler. The thread is joined before the
// process ends: nothing it uses is destroyed under it.
class SignalThread {
 public:
  SignalThread() {
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signals_ < 0 || wake_ < 0) throw Error(std::string("cannot watch for signals: ") + errno_text(errno));
    thread_ = std::thread([this] { loop(); });
    pthread_setname_np(thread_.native_handle(), "qel-signals");
  }
  ~SignalThread() {
    stop();
    ::close(signals_);
    ::close(wake_);
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  // Handles every interrupt that has arrived by now (which may end the process), then ends and
  // joins the thread. An interrupt under way is waited for.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) continue;
      // Read before the signals, so that whatever arrived before stop() was asked is handled.
      const bool stopping = stopping_.load();
      signalfd_siginfo info{};
      while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        handle_interrupt(static_cast<int>(info.ssi_signo));
      }
      if (stopping) return;
    }
  }

  int signals_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A journaled run's code as the process will end with it: output that did not all reach its
// reader (a full disk, a reader that went away) ends the process with 1 (finish_stdout), and the
// run's record says the same.
int _with_output_told(int code) { return code == 0 && stdout_failed() ? 1 : code; }

// dbt's verbs that the journal records when they are handed to dbt.
const std::set<std::string> DBT_RECORDED_VERBS = {"run", "build", "snapshot"};
// Those among them that land relations, which the materialization ledger is then told of.
const std::set<std::string> DBT_LANDING_VERBS = {"run", "build", "seed", "snapshot"};
// qel's own verbs that land or drop.
const std::set<std::string> LEDGER_VERBS = {"seed", "retract"};

// Before a run that lands or drops: the records that runs which ended before them left unwritten
// (their intents) are settled first, so the run starts from records that are true. One look at
// the folder when there are none.
void settle_left(const std::string& project_dir, const std::vector<std::string>& rest) {
  if (!utils::intents::any(project_dir)) return;
  detail::settle_left_dbt_runs(project_dir);
  retract::settle_left_drops(project_dir, cli::spanworks::profiles_dir(rest));
}

// Before any other verb that lets dbt write its artifacts (a compile, a test, docs, a parse, a
// show's parse): what the dbt of an interrupted run built is recorded from that run's own results
// before another command's replace them.
void settle_left_dbt(const std::string& project_dir) {
  if (utils::intents::any(project_dir)) detail::settle_left_dbt_runs(project_dir);
}

std::vector<Verb>& extra_verbs() {
  static std::vector<Verb> extra;
  return extra;
}

// The verb that `args` starts with, or null; a two-word verb ("source freshness") wins over a
// one-word verb that is its first word.
const Verb* find_verb(const std::vector<std::string>& args, std::size_t& words_used) {
  const Verb* found = nullptr;
  words_used = 0;
  for (const auto* table : {&verbs(), static_cast<const std::vector<Verb>*>(&extra_verbs())}) {
    for (const auto& v : *table) {
      auto words = utils::environment::split_words(v.name);
      if (words.empty() || words.size() > args.size() || words.size() <= words_used) continue;
      if (std::equal(words.begin(), words.end(), args.begin())) {
        words_used = words.size();
        found = &v;
      }
    }
  }
  return found;
}

std::string usage_line() { return "usage: qel [--version] [-h] <verb> [args ...]"; }

std::string help_text() {
  std::string out = usage_line() + "\n\n";
  out +=
      "qel runs dbt projects whose sources live on several engines. This build reads each source on\n"
      "its own engine (show, test, source freshness) but lands no federated model: run and build go to\n"
      "dbt, which has no f_table or f_incremental materialization.\n\n";
  const auto& own = verbs();
  if (!own.empty()) {
    out += "verbs of qel:\n";
    for (const auto& v : own) {
      std::string name = v.name;
      if (name.size() < 18) name.resize(18, ' ');
      out += "  " + name + " " + v.summary + "\n";
    }
    out += "\n";
  }
  out += "Every other verb (run, build, snapshot, parse, ls, docs, debug, ...) is passed to\n";
  out += "dbt unchanged.\n\n";
  out += "options:\n";
  out += "  -h, --help        show this help and exit\n";
  out += "  --version         show qel's version and exit\n";
  return out;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Runs dbt with `args` on the user's terminal and returns dbt's exit code (128 + signal when dbt
// was killed); prints one line and returns 1 when dbt cannot be started.
int _pass_to_dbt(const std::vector<std::string>& args);
int _land_with_dbt(const std::vector<std::string>& args);
// How a command handed to dbt ended: dbt's exit code, and whether dbt is known to have built
// nothing (it never started, or stopped on a held file before any node).
struct DbtEnd {
  int code = 1;
  bool built_nothing = false;
};
DbtEnd _run_dbt(const std::vector<std::string>& args, std::unique_ptr<utils::interrupt::Settling>* owed,
                const std::string& run_token = "");

// The federated verbs call back into the dispatcher (the pass-through, and a nested dispatch for
// retry); this module links theirs, so it hands its entries over instead.
void bind_federated_verbs() {
  static std::once_flag once;
  std::call_once(once, [] { cli::spanworks::bind_dispatcher({&_pass_to_dbt, &dispatch, &_land_with_dbt}); });
}

// The federated verbs read their arguments from the verb word on: the word goes back in front.
VerbEntry with_word(const std::string& word, int (*entry)(const std::vector<std::string>&)) {
  return [word, entry](const std::vector<std::string>& args) {
    std::vector<std::string> argv{word};
    argv.insert(argv.end(), args.begin(), args.end());
    return entry(argv);
  };
}

// dbt's common options that mean to a verb of qel's own what they mean to dbt, as its help lists
// them: the project folder, the profiles folder and (for the verbs that land or drop) the target,
// the vars the project is rendered with, where dbt writes its artifacts and its log, and -q.
const std::set<std::string> PROJECT_FLAGS = {"--project-dir", "--profiles-dir"};
const std::set<std::string> TARGET_FLAGS = {"--project-dir", "--profiles-dir", "--target", "-t",     "--target-path",
                                            "--vars",        "--log-path",     "-q",       "--quiet"};

}  // namespace

const std::vector<Verb>& verbs() {
  bind_federated_verbs();
  static const std::vector<Verb> table = {
      // init writes profiles.yml into the folder DBT_PROFILES_DIR names: a missing file is its job.
      {"init", "scaffold a project with a DuckDB default target", init::init_cli, false, false, {}, false},
      {"seed",
       "load the project's seed files into the target output",
       seed::seed_cli,
       true,
       false,
       {"--debug", "--fail-fast", "-x", "--project-dir", "--profiles-dir", "--target", "-t", "--threads", "--vars",
        "--target-path", "--log-path", "-q", "--quiet"}},
      {"retract", "drop everything the project materialized, leaves first, after asking", retract::retract_cli, true,
       false, TARGET_FLAGS},
      {"compile", "compile through dbt, with the incremental state of federated models", spanworks::compile_cli, true,
       true},
      {"show", "preview rows of models and inline queries on the engine where they live",
       with_word("show", spanworks::show_cli), false, true},
      {"retry", "run again the nodes that the previous command left failed or skipped",
       with_word("retry", spanworks::retry_cli), false, true},
      {"clone", "clone through dbt, leaving federation models out", with_word("clone", spanworks::clone_cli), false,
       true},
      {"source", "source freshness, measured on each source's own connection",
       with_word("source", spanworks::source_cli), false, true},
      {"serve", "bring the project's portal suite up on its pinned port, or reuse it", serve::serve_cli, false, false,
       PROJECT_FLAGS},
      {"suite", "serve the portal suite of one project on one port (qel serve starts it)", portal::suite::suite_cli,
       false, false, PROJECT_FLAGS},
      {"kill",
       "stop this project's portal servers (--all: every one on this machine)",
       hostroll::kill_cli,
       false,
       false,
       {},
       false},
      {"test", "data tests; those reading federated relations run on the federation lane",
       with_word("test", test_phase::test_cli), false, true},
      {"vetmark", "report what every model config gets wrong, writing nothing", vetmark::checkup_cli, false, false,
       PROJECT_FLAGS},
      {"config-fix", "repair model configs, each file keeping a .bak; choices on a terminal", vetmark::fix_cli, false,
       false, PROJECT_FLAGS},
      {"clean-bak-files",
       "remove the timestamped .bak files qel's fixers left",
       vetmark::clean_bak_cli,
       false,
       false,
       {"--project-dir"},
       false},
  };
  return table;
}

void detail::add_verb(Verb verb) { extra_verbs().push_back(std::move(verb)); }

namespace {

int _pass_to_dbt(const std::vector<std::string>& args) { return _run_dbt(args, nullptr).code; }

// The pass-through. With `owed`, dbt's results are owed a record: from the moment dbt is reaped,
// before qel lets go of its handle, `owed` holds the drain off (a Settling), so an interrupt in
// between waits for the record instead of ending the process. A `run_token` goes to dbt in
// RUN_TOKEN_VARIABLE, so its artifacts name the run they are of.
//
// A command that opens the warehouse takes the turns of its target's files for dbt's whole run,
// whatever it does there (a reader's dbt-duckdb opens the file for writing too), so two runs of
// qel never meet as the engine's lock; and it waits for the files that another program holds, as
// the one wait of each file: before dbt starts, and again when dbt stopped on such a file having
// built nothing (the holder took it back between the look and dbt's own open), dbt then started
// anew once the file is free, for as long as that wait's bound lasts.
DbtEnd _run_dbt(const std::vector<std::string>& args, std::unique_ptr<utils::interrupt::Settling>* owed,
                const std::string& run_token) {
  std::vector<std::string> prefix;
  try {
    prefix = utils::environment::dbt_cmd();
  } catch (const Error& e) {
    std::cerr << "qel: cannot start dbt: " << e.what() << "\n";
    return {1, true};
  }
  process::Options opts;
  opts.argv = prefix;
  const std::vector<std::string> passed = utils::environment::with_project_profiles(args);
  opts.argv.insert(opts.argv.end(), passed.begin(), passed.end());
  opts.input = process::Input::Inherit;
  opts.out = process::Output::Inherit;
  opts.err = process::Output::Inherit;
  opts.group = process::Group::NewGroup;
  std::string token = run_token;
  std::optional<federation::haulwright::FileTurns> turns;
  std::optional<federation::haulwright::HeldFiles> held;
  if (detail::opens_warehouse(args) && !relayaid::wants_help(std::vector<std::string>(args.begin() + 1, args.end()))) {
    const std::vector<std::string> files = detail::dbt_target_files(cli::spanworks::project_dir(args), args);
    try {
      turns.emplace(files);
    } catch (const federation::haulwright::TurnTimeout& e) {
      std::cerr << "qel: dbt was not started: " << secrets::mask_secrets(e.what()) << "\n";
      return {1, true};
    }
    held.emplace(files);
    // Its own artifacts then tell whether a dbt that stopped ran any node.
    if (token.empty()) token = hash::uuid4();
  }
  if (!token.empty()) opts.env[detail::RUN_TOKEN_VARIABLE] = token;
  // qel killed outright stops dbt as an interrupt does, so dbt still writes what it built and the
  // next run records it.
  opts.parent_death_signal = SIGINT;
  const std::string log = held ? detail::dbt_log_file(args) : std::string();
  // Where dbt may meet a holder, its lines pass through qel, which keeps its words of it.
  detail::DbtConsole console;
  if (held) console.attach(opts);
  for (;;) {
    // dbt meets a file of its target that another program holds as the engine's lock and stops at
    // once: those files are waited for first, saying so, as qel's own writers wait, and no dbt
    // starts once that wait has run out.
    if (held)
      if (const auto still = held->before_start()) {
        utils::interrupt::throw_if_draining();
        std::cerr << "qel: dbt was not started: " << secrets::mask_secrets(*still) << "\n";
        return {1, true};
      }
    const std::uintmax_t log_from = held ? detail::log_size(log) : 0;
    int code = 1;
    try {
      std::shared_ptr<process::Child> child = start_dbt_child(opts);
      detail::note_dbt_child(dbt_intent(), static_cast<long long>(child->pid()));
      auto result = child->wait();
      if (owed) *owed = std::make_unique<utils::interrupt::Settling>(false);
      set_dbt_child(nullptr);
      // dbt ended because qel was interrupted: the command unwinds as interrupted, never as a
      // failure of dbt's.
      if (const int sig = g_interrupt_signal.load()) {
        console.flush();
        // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of std::exception.
        throw Interrupted{sig};
      }
      code = result.code >= 0 ? result.code : 128 - result.code;
    } catch (const process::NotFound& e) {
      std::cerr << "qel: cannot start dbt (" << join_words(prefix)
                << "): not found; install dbt or set QEL_DBT to the command that starts it\n";
      set_dbt_child(nullptr);
      return {1, true};
    } catch (const Error& e) {
      std::cerr << "qel: cannot start dbt (" << join_words(prefix) << "): " << e.what() << "\n";
      set_dbt_child(nullptr);
      return {1, true};
    }
    const auto refusal =
        held && code != 0 ? detail::stopped_on_held_file(args, token, log_from) : std::optional<std::string>();
    if (!refusal) {
      console.flush();
      return {code, false};
    }
    // It built nothing and owes no record; the file's wait says the rest.
    if (owed) owed->reset();
    if (held->after_refusal(*refusal)) {
      console.flush();
      utils::interrupt::throw_if_draining();
      return {code, true};
    }
    console.drop();
  }
}

// A dbt command that lands (run, build, snapshot, and clone through qel's verb): what runs that
// ended before it left unrecorded is settled first; a ledger that could not take its record stops
// it before dbt starts, in one line; its intent is written, dbt runs with the run's token (taking
// its files' turns and waiting for their holders), and what dbt built is recorded from its own
// results once dbt has ended, on its own or on an interrupt.
int _land_with_dbt(const std::vector<std::string>& args) {
  const std::string project_dir = cli::spanworks::project_dir(args);
  // Outside a project dbt says so itself, and nothing of qel's is left in that folder.
  if (!paths::is_file(paths::join(project_dir, "dbt_project.yml"))) return _run_dbt(args, nullptr).code;
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  settle_left(project_dir, rest);
  // dbt writes its target's files for its whole run: it takes their turns as qel's own writers do
  // (here before its intent, which tells others that a run is building; the pass-through takes
  // them again, as the same thread), so a seed or retract beside it waits rather than meet dbt's
  // lock.
  std::optional<federation::haulwright::FileTurns> turns;
  try {
    turns.emplace(detail::dbt_target_files(project_dir, args));
  } catch (const federation::haulwright::TurnTimeout& e) {
    std::cerr << "qel: dbt was not started: " << secrets::mask_secrets(e.what()) << "\n";
    return 1;
  }
  // A run that cannot record what it lands does not build: the ledger must read, and its folder
  // take the entries of everything the project may land, as before a seed or a retract.
  try {
    utils::materialization_ledger::check_writable(project_dir, true, detail::landing_room(args));
  } catch (const utils::materialization_ledger::LedgerError& e) {
    std::cerr << "qel: dbt was not started: " << secrets::mask_secrets(e.what()) << "\n";
    return 1;
  }
  const detail::DbtRun dbt_run = detail::new_dbt_run(args);
  const std::string intent = detail::begin_dbt_record(dbt_run);
  set_dbt_intent(intent);
  set_owed_run(dbt_run);
  DbtEnd end;
  std::unique_ptr<utils::interrupt::Settling> owed;
  try {
    end = _run_dbt(args, &owed, dbt_run.token);
  } catch (const Interrupted&) {
    // dbt ended on the interrupt, having written what it built: that is recorded before the
    // process ends.
    turns.reset();
    set_dbt_intent({});
    detail::end_dbt_record(dbt_run, intent);
    set_owed_run(std::nullopt);
    throw;
  }
  turns.reset();
  set_dbt_intent({});
  detail::end_dbt_record(dbt_run, intent, end.built_nothing);
  set_owed_run(std::nullopt);
  owed.reset();
  // An interrupt that waited for the record ends the run as interrupted, not racing its end.
  utils::interrupt::throw_if_draining();
  return end.code;
}

// dbt takes its global flags before its verb as well as after it, where its documentation puts
// them. The command line with such leading flags moved after the verb words, so that the verb is
// found as typed and its own options are where it reads them. For a verb of qel's own that does
// not take one of them, `refusal` is set instead (and the line comes back as it is): the command
// is refused, never left to dbt's verb of that name. Nothing to move (no such flag, or no verb
// after them): the line as it is.
std::vector<std::string> _verb_first(const std::vector<std::string>& args, std::string& refusal) {
  const std::size_t lead = utils::environment::leading_global_flags(args);
  if (lead == 0 || lead >= args.size() || args[lead].empty() || args[lead][0] == '-') return args;
  const std::vector<std::string> globals(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(lead));
  const std::vector<std::string> tail(args.begin() + static_cast<std::ptrdiff_t>(lead), args.end());
  std::size_t used = 0;
  const Verb* v = find_verb(tail, used);
  if (v == nullptr || v->reaches_dbt) {
    // dbt's verb words as dbt reads them: "source freshness" keeps its two words together.
    used = std::max(used, utils::environment::dbt_verb_words(tail));
  } else {
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < globals.size(); ++i) {
      const utils::environment::LeadingFlag flag = *utils::environment::leading_flag(globals[i]);
      if (v->dbt_flags.count(flag.name) == 0 && std::find(refused.begin(), refused.end(), flag.name) == refused.end())
        refused.push_back(flag.name);
      if (flag.value_follows) ++i;
    }
    if (!refused.empty()) {
      const std::string verb = "qel " + v->name;
      refusal = verb + " does not take dbt's flag" + (refused.size() == 1 ? " " : "s ") + text::join(refused, ", ") +
                " (typed before the verb); " + verb + "'s own options go after the verb: " + verb +
                " --help lists them";
      return args;
    }
  }
  std::vector<std::string> out(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(used));
  out.insert(out.end(), globals.begin(), globals.end());
  out.insert(out.end(), tail.begin() + static_cast<std::ptrdiff_t>(used), tail.end());
  return out;
}

}  // namespace

int dispatch(const std::vector<std::string>& typed) {
  std::string refusal;
  std::vector<std::string> args = _verb_first(typed, refusal);
  if (!refusal.empty()) {
    std::cerr << "qel: error: " << refusal << "\n";
    return 2;
  }
  if (args.empty()) {
    std::cerr << usage_line() << "\n";
    std::cerr << "qel: error: a verb is required (qel --help lists them)\n";
    return 2;
  }
  // Typed in a folder below its project, a command works from the project's folder, as dbt does
  // (qel init makes its project where it is typed).
  if (args[0] != "init") args = utils::siteprefs::enter_project_folder(args);
  const std::string& first = args[0];
  if (first == "--version") {
    std::cout << "qel " << QEL_VERSION << "\n";
    return 0;
  }
  if (first == "-h" || first == "--help") {
    std::cout << help_text();
    return 0;
  }
  // Verbs whose arguments reach dbt answer --help with qel's own text, also where qel takes
  // the verb over (show, retry, clone, source): dbt's text would describe another behaviour.
  if (relayaid::HELP_VERBS().count(first) != 0 &&
      relayaid::wants_help(std::vector<std::string>(args.begin() + 1, args.end()))) {
    return relayaid::show(first);
  }
  std::size_t used = 0;
  const Verb* v = find_verb(args, used);
  if (!v) used = 1;  // a verb of dbt's
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(used), args.end());
  // A profiles folder the user named is the one every step reads: without its file the command
  // stops here, before anything reads another one or dbt starts.
  if ((v ? v->reads_profile : utils::environment::reads_profile(args)) && !relayaid::wants_help(rest)) {
    if (const auto missing = utils::siteprefs::missing_named_profiles(cli::spanworks::profiles_dir(rest))) {
      std::cerr << "qel: error: " << *missing << "\n";
      return 1;
    }
  }
  // What the command leaves for a later run (staging intents) is kept in its own project.
  const std::string project_dir = utils::operations::detail::project_dir_from_args(rest);
  utils::interrupt::set_project_dir(project_dir);
  // A --target the profile does not define stops a verb of qel's own that reaches dbt here,
  // before it measures, changes or hands anything on, in the words seed and retract say it in.
  if (v && v->reaches_dbt && !relayaid::wants_help(rest)) {
    if (const auto unknown = parse::unknown_target(project_dir, cli::spanworks::profiles_dir(rest),
                                                   cli::spanworks::flag(rest, {"--target", "-t"}),
                                                   cli::spanworks::flag(rest, {"--profile"}))) {
      std::cerr << "Error: " << *unknown << "\n";
      return 1;
    }
  }
  // Every line printed or journaled from here on hides the settings' literal secrets, whatever
  // a tool or dbt echoes of them.
  if (paths::is_file(paths::join(project_dir, "dbt_project.yml")))
    utils::siteprefs::remember_settings_secrets(project_dir, cli::spanworks::profiles_dir(rest),
                                                cli::spanworks::flag(rest, {"--vars"}));
  // A verb that may write the warehouse first takes its files back from the assistant's queries,
  // and keeps them until it ends.
  std::optional<yieldlock::WriterClaim> claim;
  if (detail::NO_WAREHOUSE_VERBS.count(v ? v->name : first) == 0 && !relayaid::wants_help(rest) &&
      paths::is_dir(paths::join(project_dir, ".qel")))
    claim.emplace(detail::warehouse_lock_files(project_dir, args));
  const bool help = relayaid::wants_help(rest);
  if (v) {
    const bool ledger_verb = LEDGER_VERBS.count(v->name) != 0;
    if (!v->recorded) {
      if (v->reaches_dbt && !ledger_verb && !help) settle_left_dbt(project_dir);
      return v->entry(rest);
    }
    return utils::operations::run_operation(v->name, rest, [&]() -> utils::operations::VerbResult {
      if (ledger_verb && !help) settle_left(project_dir, rest);
      if (v->reaches_dbt && !ledger_verb && !help) settle_left_dbt(project_dir);
      return _with_output_told(v->entry(rest));
    });
  }
  if (DBT_RECORDED_VERBS.count(first) == 0 && !help) settle_left_dbt(project_dir);
  if (DBT_RECORDED_VERBS.count(first) != 0) {
    return utils::operations::run_operation(first, rest, [&]() -> utils::operations::VerbResult {
      const bool lands = DBT_LANDING_VERBS.count(first) != 0;
      if (!lands) return _with_output_told(_pass_to_dbt(args));
      return _with_output_told(_land_with_dbt(args));
    });
  }
  return _pass_to_dbt(args);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // What only prints a text (the version, the help, the missing verb) starts no thread and no
  // child: an interrupt meanwhile ends it as it would any program, with nothing to drain.
  if (args.empty() || args[0] == "--version" || args[0] == "-h" || args[0] == "--help") return dispatch(args);

  // Before any other thread exists, so that every thread inherits the blocked interrupt signals.
  // Children start with an empty mask (process.hpp).
  SignalThread signals;

  if (argc > 0 && argv[0] && *argv[0]) {
    const std::string self = argv[0];
    args::set_program_name(self.substr(self.find_last_of('/') + 1));
    serve::detail::set_argv0(self);
  }
  int code = 1;
  bool interrupted = false;
  try {
    code = dispatch(args);
  } catch (const ExitRequest& e) {
    code = e.code;
  } catch (const Interrupted& e) {
    code = 128 + e.signal;
    interrupted = true;
  } catch (const std::exception& e) {
    std::cerr << "qel: " << secrets::mask_secrets(e.what()) << "\n";
    code = 1;
  }
  // Ordered exit: an interrupt that has arrived is handled to its end (which may end the process
  // here), and the signal thread is joined before anything static is destroyed.
  signals.stop();
  if (interrupted || g_interrupt_signal.load() != 0) _say_kept();
  if (const int sig = g_interrupt_signal.load()) return 128 + sig;
  return code;
}

}  // namespace qel::cli::main
