/*
 * Runs a read of a database file in a child process and turns how that process ended into an
 * answer or a ChatError, while one process-wide budget bounds the memory such children get. A read
 * first takes a MemoryShare, then makes a scratch folder, writes request.json there and starts the
 * program on it. A line callback and a waiter thread record what the child says and how it ended
 * under the State's mutex, and next() sleeps until one of them has news. Answers come back as CBOR
 * files in the folder, so folder and share must outlive the child. A caller alternates next() and
 * go_on() for a read in steps, or calls run() for a single answer.
 */
#include "qel/portal/sqlbox_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/core/yieldlock.hpp"
#include "qel/portal/chat_common.hpp"

namespace qel::portal::sqlbox_client {

using chat_common::ChatError;

// ------------------------------------------------------------------ the memory budget

namespace {

// The budget: the bytes granted, and the shares that wait, in the order they asked.
struct Budget {
  std::mutex mutex;
  std::condition_variable_any changed;
  // The sum of the shares granted and not yet ended; it stays at or below
  // QUERY_MEMORY_BUDGET_BYTES because a share is added only once it fits.
  std::size_t held = 0;
  std::size_t most_held = 0;
  std::uint64_t next_ticket = 0;
  // The front is the only ticket that may be granted, so a small share never overtakes a large one
  // that asked first.
  std::deque<std::uint64_t> waiting;
};

Budget& budget() {
  static Budget* b = new Budget();  // never destroyed: a share may end while the process exits
  return *b;
}

}  // namespace

// The Clang test sits in an #if of its own because a compiler without __has_feature could not
// parse it as a call within the outer condition.
std::optional<std::size_t> process_memory_limit(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::nullopt;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return std::nullopt;
#else
  return bytes;
#endif
#else
  return bytes;
#endif
}

// A DuckDB file of 66 MiB gets 128 + 5 * 66 = 458 MiB. One of 200 MiB would need 1000 MiB beside
// the 128, so it is cut to the 512 MiB of room and takes the whole budget of 640 MiB.
std::size_t catalog_listing_bytes(const std::string& engine, const std::string& path) {
  if (engine != "duckdb") return CATALOG_READ_MEMORY_BYTES;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return CATALOG_READ_MEMORY_BYTES;
  const std::size_t room = QUERY_MEMORY_BUDGET_BYTES - CATALOG_READ_MEMORY_BYTES;
  const auto size = static_cast<std::size_t>(st.st_size);
  // The size is capped at the room before it is multiplied, so a huge file cannot overflow the
  // product; the outer min then caps the product itself.
  return CATALOG_READ_MEMORY_BYTES + std::min(room, std::min(size, room) * CATALOG_BYTES_PER_FILE_BYTE);
}

// The request is cut to the whole budget, since a larger one could never fit and would block the
// queue until its limit. Ticket, wait and booking all happen under the budget's mutex, which the
// wait lets go of only while it sleeps.
MemoryShare::MemoryShare(std::size_t bytes, threads::Duration limit)
    : bytes_(std::min(bytes, QUERY_MEMORY_BUDGET_BYTES)) {
  Budget& b = budget();
  const auto clock = threads::clock();
  const double start = clock->now();
  std::unique_lock lock(b.mutex);
  const std::uint64_t ticket = b.next_ticket++;
  b.waiting.push_back(ticket);
  // With 512 MiB held, a share of 128 MiB at the front fits exactly (640 <= 640); a second one of
  // 128 MiB then waits until something is given back.
  const auto granted = [&] { return b.waiting.front() == ticket && b.held + bytes_ <= QUERY_MEMORY_BUDGET_BYTES; };
  const bool ready = clock->wait_for(lock, b.changed, limit, {}, granted);
  // The ticket leaves the queue whether it was granted or not, or it would block those behind it.
  // It is searched for because a share that ran out of time may stand anywhere in the queue.
  b.waiting.erase(std::find(b.waiting.begin(), b.waiting.end(), ticket));
  if (!ready) {
    // The one after it may fit where it did not.
    b.changed.notify_all();
    throw NoShare("the assistant's other queries held the memory it needs");
  }
  b.held += bytes_;
  b.most_held = std::max(b.most_held, b.held);
  waited_ = threads::Duration(clock->now() - start);
  // The next ticket is now at the front and may fit as well. All are woken because only the front
  // can go on, and waking a single waiter might pick another.
  b.changed.notify_all();
}

// Runs only for a share that was granted: a constructor that threw NoShare added nothing to held,
// and its destructor is not called.
MemoryShare::~MemoryShare() {
  Budget& b = budget();
  {
    const std::lock_guard lock(b.mutex);
    b.held -= bytes_;
  }
  b.changed.notify_all();
}

detail::BudgetState detail::budget_state() {
  Budget& b = budget();
  const std::lock_guard lock(b.mutex);
  return {b.held, b.waiting.size(), b.most_held};
}

void detail::reset_most_held() {
  Budget& b = budget();
  const std::lock_guard lock(b.mutex);
  // Starts from what is held now rather than from zero, so shares still alive count towards the
  // new peak.
  b.most_held = b.held;
}

// ------------------------------------------------------------------ a read in qel-sqlbox

namespace {

// The program: beside the running program (qel, or a test), else where this build made it.
std::string sqlbox_program() {
  // The link is resolved to the real path of the executable, so neither the working directory nor
  // a symlink used to start it matters.
  const std::string beside = paths::join(paths::dirname(paths::realpath("/proc/self/exe")), "qel-sqlbox");
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  return QEL_SQLBOX_PROGRAM;
}

Outcome ended(Ending ending, std::string words = "") { return {ending, Value(), std::move(words)}; }

// An answer the process wrote (a step's or its last), as an outcome.
Outcome answered(const std::string& bytes) {
  Outcome out;
  try {
    out.answer = Value::from_cbor(bytes);
  } catch (const std::exception& e) {
    return ended(Ending::Failed, std::string("its process gave an answer that cannot be read: ") + e.what());
  }
  const std::string refused = value_text(member(out.answer, "refused"));
  out.words = value_text(member(out.answer, "error"));
  if (refused.empty()) {
    out.ending = Ending::Answered;
  } else {
    out.ending = refused == "not_one_select" ? Ending::NotOneSelect
                 : refused == "memory"       ? Ending::OutOfMemory
                 : refused == "writer"       ? Ending::WriterPresent
                                             : Ending::Failed;
    out.answer = Value();
  }
  return out;
}

}  // namespace

std::string detail::program() { return sqlbox_program(); }

// The process of a read, held for its life: its share of memory, its scratch folder, the process.
struct Steps::State {
  // What the process said so far, and how it ended (its line callback and its waiter tell).
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> said;  // the steps answered and not yet read
  // Set once by the waiter and never cleared, so next() gives the same ending again if it is
  // called after the end.
  std::optional<process::Result> done;

  std::size_t memory_bytes = 0;
  std::size_t max_answer = 0;
  std::optional<Outcome> failed;  // it never started
  std::optional<MemoryShare> share;
  std::optional<files::ScratchDir> scratch;
  std::unique_ptr<process::Child> child;
  std::thread waiter;

  // The waiter uses both the child and this State, so it is joined before any member goes. The
  // members then go in reverse order: the child's handle, the scratch folder and last the share,
  // so its bytes return to the budget only once the process is gone.
  ~State() {
    if (child) {
      // Told no more (and ended, should it be busy with its step): nothing of it is read again.
      child->close_input();
      child->signal(SIGKILL);
    }
    if (waiter.joinable()) waiter.join();
  }
};

// A failure on the way is kept in `failed` for next() to return, not thrown. The share comes
// first, so a read that still waits for memory has neither folder nor process.
Steps::Steps(const Request& request) : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.memory_bytes = request.memory_bytes;
  try {
    st.share.emplace(request.memory_bytes, request.limit);
  } catch (const NoShare& e) {
    st.failed = ended(Ending::TimedOut, e.what());
    return;
  }
  // The limit covers waiting and running together: of 120 s, a read that waited 50 s for its share
  // leaves its process 70 s.
  const threads::Duration left = request.limit - st.share->waited();
  if (left.count() <= 0) {
    st.failed = ended(Ending::TimedOut);
    return;
  }
  try {
    st.scratch.emplace(paths::join(request.project_dir, ".qel", "tmp"), "sqlbox-");
  } catch (const files::FileError& e) {
    st.failed = ended(Ending::Failed, std::string("no scratch folder for it: ") + e.what());
    return;
  }
  st.max_answer = request.max_answer_bytes != 0 ? request.max_answer_bytes : DEFAULT_ANSWER_BYTES;
  Value asked = Value::object();
  asked["task"] = request.task;
  asked["engine"] = request.engine;
  asked["path"] = request.path;
  asked["lock"] = yieldlock::lock_file(request.project_dir, request.path);
  asked["sql"] = request.sql;
  asked["max_rows"] = request.bound.max_rows;
  asked["max_value_bytes"] = request.bound.max_value_bytes;
  asked["max_bytes"] = request.bound.max_bytes;
  asked["max_answer_bytes"] = st.max_answer;
  // Shifting by 21 gives half the process's limit in MiB: 512 MiB becomes "256MiB", 128 MiB
  // becomes "64MiB". The other half is left for what the process needs beside the engine's
  // buffers.
  asked["engine_memory"] = std::to_string(request.memory_bytes >> 21) + "MiB";
  asked["threads"] = std::max(request.threads, 1);
  asked["max_temp_bytes"] = request.max_temp_bytes;
  try {
    // Written before the process starts, which is told nothing but the folder on its command line.
    files::write_new(paths::join(st.scratch->path(), "request.json"), json_text(asked), 0600);
  } catch (const files::FileError& e) {
    st.failed = ended(Ending::Failed, std::string("its request could not be written: ") + e.what());
    return;
  }

  process::Options opts;
  opts.argv = {sqlbox_program(), st.scratch->path()};
  opts.group = process::Group::NewGroup;
  opts.input = process::Input::Pipe;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  opts.memory_limit = process_memory_limit(request.memory_bytes);
  // Each step it answers, by its name on a line of its own.
  opts.on_out_line = [&st](std::string_view line) {
    {
      const std::lock_guard lock(st.mutex);
      st.said.emplace_back(line);
    }
    st.changed.notify_all();
  };
  try {
    st.child = process::Child::start(opts);
    st.waiter = std::thread([&st] {
      process::Result r;
      try {
        r = st.child->wait();
      } catch (const std::exception&) {
        // An exception that left the thread would end the whole program, so a failed wait is
        // recorded as a death by SIGKILL and next() still wakes.
        r.code = -SIGKILL;
      }
      {
        const std::lock_guard lock(st.mutex);
        st.done = std::move(r);
      }
      st.changed.notify_all();
    });
  } catch (const std::exception& e) {
    // A child is there only if the thread was what could not be made; without a waiter its end
    // would never be recorded, so it is killed at once.
    if (st.child) st.child->signal(SIGKILL);
    st.failed = ended(Ending::Failed, e.what());
  }
}

Steps::~Steps() = default;

// `failed` is looked at first because the scratch folder may not exist then. The wait has no limit
// of its own: it ends with a step or with the process, which its timeout bounds.
Outcome Steps::next() {
  State& st = *state_;
  if (st.failed) return *st.failed;
  std::unique_lock lock(st.mutex);
  st.changed.wait(lock, [&] { return !st.said.empty() || st.done; });
  const std::string folder = st.scratch->path();
  // Steps come before the ending, so one said just before the process ended is still handed over.
  if (!st.said.empty()) {
    const std::string step = st.said.front();
    st.said.pop_front();
    lock.unlock();
    // The step becomes part of a file name, so only lowercase letters pass: "plan" reads
    // plan.cbor, while "../x" is refused.
    const bool named = !step.empty() && step.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
    const auto bytes =
        named ? files::try_read_regular_text(paths::join(folder, step + ".cbor"), st.max_answer + 4096) : std::nullopt;
    if (!bytes) return ended(Ending::Failed, "its process said a step it gave no answer of");
    return answered(*bytes);
  }
  const process::Result done = *st.done;
  lock.unlock();
  // The timeout and the yield signal are judged before result.cbor is looked for, so an answer
  // file left behind by such an end is not used.
  if (done.timed_out) return ended(Ending::TimedOut);
  if (done.code == -yieldlock::YIELD_SIGNAL) return ended(Ending::Yielded);
  const auto bytes = files::try_read_regular_text(paths::join(folder, "result.cbor"), st.max_answer + 4096);
  if (!bytes) {
    // A negative code is the signal that ended the process: -9 is told as signal 9. The limit is
    // named with it, since running out of memory can end a process this way.
    if (done.code < 0)
      return ended(Ending::Failed, "its process ended without an answer (signal " + std::to_string(-done.code) +
                                       "; it may take at most " + std::to_string(st.memory_bytes >> 20) + " MiB)");
    const std::vector<std::string> said = text::splitlines(text::strip(done.err));
    return ended(Ending::Failed, said.empty() ? "its process ended without an answer" : said.back());
  }
  return answered(*bytes);
}

void Steps::go_on() {
  if (state_->child) state_->child->write_input("go\n");
}

// The temporary Steps lives until next() has returned its Outcome; then its process, folder and
// share go.
Outcome run(const Request& request) { return Steps(request).next(); }

// Both fragments must occur before the words are cut, so other errors pass unchanged with all
// their lines.
std::string engine_words(const std::string& words, const std::string& who) {
  if (words.find("but it exists in the ") == std::string::npos || words.find(" extension") == std::string::npos)
    return words;
  return text::splitlines(words).front() + " (" + who + " loads no DuckDB extension)";
}

Value answer_of(Outcome outcome, const Words& words, const std::string& shown, const threads::StepLimit& allowed,
                long long own_limit_s, std::size_t memory_bytes) {
  // There is no default: Failed, and an Ending without a case here, leave the switch and become
  // the 502 below.
  switch (outcome.ending) {
    case Ending::Answered: return std::move(outcome.answer);
    case Ending::NotOneSelect: throw ChatError(400, words.not_one_select);
    case Ending::WriterPresent:
      throw ChatError(409, words.who + " cannot read " + shown +
                               " now: the user's own run is writing it; ask again once it has ended");
    case Ending::Yielded:
      throw ChatError(409, words.who + " stopped " + words.what + ": the user's own run needs " + shown +
                               "; ask again once it has ended");
    case Ending::TimedOut:
      if (allowed.deadline_nearer)
        throw ChatError(504, words.who + " stopped " + words.what + ": the question reached its limit");
      // The words are there when the time went by waiting for memory, so the user can tell that
      // from a slow query.
      throw ChatError(504, words.who + " stopped " + words.what + " at its limit of " + std::to_string(own_limit_s) +
                               " s" + (outcome.words.empty() ? "" : " (" + outcome.words + ")"));
    case Ending::OutOfMemory:
      throw ChatError(422, words.who + " stopped " + words.what + ": it needs more memory than " + words.memory_of +
                               " " + std::to_string(memory_bytes >> 20) + " MiB");
    case Ending::Failed: break;
  }
  throw ChatError(502, words.failed + secrets::mask_secrets(engine_words(outcome.words, words.who)));
}

}  // namespace qel::portal::sqlbox_client
