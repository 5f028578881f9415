// The starter of the assistant's live query on a PostgreSQL server in qel-sqlbox: the process
// parses, then waits while what it parsed is judged here, then runs it or is ended.
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/portal/sqlbox_postgres.hpp"

namespace qel::portal::sqlbox_client {

namespace {

using ServerEnding = ServerOutcome::Ending;

ServerOutcome ended(ServerEnding ending, std::string words = "") { return {ending, Value(), std::move(words)}; }

// The most of what the server parsed that is read back (names and OIDs alone).
constexpr std::size_t MAX_READS_BYTES = std::size_t{16} << 20;
// How long the cancel of a query given up on may take, from its connection to its answer.
constexpr int CANCEL_S = 5;

// Cancels on the server the statement of the session named `application_name`, which the process
// that ran it no longer reads: best effort (the statement's own timeout ends it too).
void cancel_on_server(const ServerRequest& request) {
  // The query's own timeout, options and name are replaced: CANCEL_S is given as 5 in
  // connect_timeout, which counts seconds, and as 5000 in statement_timeout, which counts
  // milliseconds. A failure is only logged, as the caller reports the timeout either way.
  try {
    pq::Params params;
    for (const auto& [key, value] : request.params)
      if (key != "connect_timeout" && key != "options" && key != "application_name") params.emplace_back(key, value);
    params.emplace_back("connect_timeout", std::to_string(CANCEL_S));
    params.emplace_back("options", "-c statement_timeout=" + std::to_string(CANCEL_S * 1000));
    params.emplace_back("application_name", "qel run_sql cancel");
    pq::Session session(params);
    // The names and operators carry their schema, so the session's search_path cannot put others
    // in their place. The session's own pid is left out so that it cannot cancel itself.
    session.scalar(
        "SELECT pg_catalog.count(pg_catalog.pg_cancel_backend(a.pid)) FROM pg_catalog.pg_stat_activity a WHERE "
        "a.application_name OPERATOR(pg_catalog.=) $1 AND a.pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()",
        {request.application_name});
  } catch (const std::exception& e) {
    log::get("qel.portal.sqlbox")
        ->warn("the abandoned query could not be cancelled on the server: {}", secrets::mask_secrets(e.what()));
  }
}

// What the process and this side say to each other: the line that asks for a judgement, and its end.
struct Talk {
  // Guards the fields below, which the line callback and the waiter write. Both hold the Talk
  // through a shared_ptr, so it lives as long as either may still use it.
  std::mutex mutex;
  std::condition_variable changed;
  bool judge = false;
  bool ended = false;
  process::Result done;
};

}  // namespace

// Takes the share, writes the request and starts the process, then waits twice: for the line that
// asks for a judgement, and after the go-ahead for the end. Share and folder are declared before
// the child, so on every way out they go after it.
ServerOutcome run_on_server(const ServerRequest& request, const std::function<void(const Value&)>& judge) {
  std::optional<MemoryShare> share;
  try {
    share.emplace(request.memory_bytes, request.limit);
  } catch (const NoShare& e) {
    return ended(ServerEnding::TimedOut, e.what());
  }
  const threads::Duration left = request.limit - share->waited();
  if (left.count() <= 0) return ended(ServerEnding::TimedOut);
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);

  std::optional<files::ScratchDir> made;
  try {
    made.emplace(paths::join(request.project_dir, ".qel", "tmp"), "sqlbox-");
  } catch (const files::FileError& e) {
    return ended(ServerEnding::Failed, std::string("no scratch folder for it: ") + e.what());
  }
  const std::string folder = made->path();
  const std::size_t max_answer = request.max_answer_bytes != 0 ? request.max_answer_bytes : DEFAULT_ANSWER_BYTES;
  Value asked = Value::object();
  asked["engine"] = "postgres";
  asked["sql"] = request.sql;
  asked["application_name"] = request.application_name;
  asked["max_rows"] = request.bound.max_rows;
  asked["max_value_bytes"] = request.bound.max_value_bytes;
  asked["max_bytes"] = request.bound.max_bytes;
  asked["max_answer_bytes"] = max_answer;
  // What is left may be under a millisecond and cast to 0, which PostgreSQL takes as no timeout at
  // all, so at least 1 is asked for.
  asked["statement_timeout_ms"] = std::max<long long>(left_ms.count(), 1);
  asked["limit_ms"] = std::max<long long>(left_ms.count(), 1);
  try {
    files::write_new(paths::join(folder, "request.json"), json_text(asked), 0600);
  } catch (const files::FileError& e) {
    return ended(ServerEnding::Failed, std::string("its request could not be written: ") + e.what());
  }
  // The keywords go as [key, value] pairs, which keeps their order, and not into request.json, so
  // the password is not written to the scratch folder.
  Value params = Value::array();
  for (const auto& [key, value] : request.params) params.push_back(Value::array({key, value}));

  auto talk = std::make_shared<Talk>();
  process::Options opts;
  opts.argv = {detail::program(), folder};
  opts.env[sqlbox_postgres::PARAMS_VARIABLE] = json_text(params);
  opts.group = process::Group::NewGroup;
  // No input is needed: the go-ahead of this process is a signal, not a line as in Steps::go_on.
  opts.input = process::Input::Null;
  opts.timeout = left_ms;
  opts.memory_limit = process_memory_limit(request.memory_bytes);
  opts.on_out_line = [talk](std::string_view line) {
    {
      const std::lock_guard lock(talk->mutex);
      // Any other line is passed over. The flag is never cleared, so a line that comes before the
      // wait below begins is not lost.
      if (line == sqlbox_postgres::JUDGE_LINE) talk->judge = true;
    }
    talk->changed.notify_all();
  };
  std::unique_ptr<process::Child> child;
  try {
    child = process::Child::start(opts);
  } catch (const Error& e) {
    return ended(ServerEnding::Failed, e.what());
  }
  process::Child* running = child.get();
  std::thread waiter([talk, running] {
    process::Result r = running->wait();
    {
      const std::lock_guard lock(talk->mutex);
      talk->done = std::move(r);
      talk->ended = true;
    }
    talk->changed.notify_all();
  });
  // However this ends, the process is gone before its handle is: a refusal ends it unrun.
  struct Reaped {
    process::Child& child;
    std::thread& waiter;
    // Declared after the child and the thread, so it runs before either is destroyed. The kill
    // lets the waiter's wait() return, and the join must come before the child goes, since the
    // waiter still uses it; a std::thread destroyed while joinable would end the program.
    ~Reaped() {
      if (!child.finished()) child.signal(SIGKILL);
      waiter.join();
    }
  } reaped{*child, waiter};

  {
    std::unique_lock lock(talk->mutex);
    // The process may also end without asking, for instance when it could not parse the query; the
    // judgement is then skipped and its result is read directly.
    talk->changed.wait(lock, [&] { return talk->judge || talk->ended; });
  }
  if (talk->judge) {
    // The parse is read under a bound of its own, not the request's answer bound, which is meant
    // for rows.
    const auto bytes = files::try_read_regular_text(paths::join(folder, "reads.cbor"), MAX_READS_BYTES);
    if (!bytes) return ended(ServerEnding::Failed, "what the query reads was not handed over");
    Value reads;
    try {
      reads = Value::from_cbor(*bytes);
    } catch (const std::exception& e) {
      return ended(ServerEnding::Failed, std::string("what the query reads cannot be read: ") + e.what());
    }
    // Called without the mutex, so a slow judge does not hold up the callback or the waiter. If it
    // throws, the signal below is never sent and Reaped ends the process on the way out.
    judge(reads);
    // The go-ahead, sent only once the judge has returned. The wait after it needs no limit, as
    // the process's own timeout brings the end.
    child->signal(SIGUSR1);
    std::unique_lock lock(talk->mutex);
    talk->changed.wait(lock, [&] { return talk->ended; });
  }
  // No lock is needed: the waiter writes `done` once, before `ended`, which was seen under the
  // mutex.
  const process::Result done = talk->done;
  if (done.timed_out) {
    // Ending the process does not stop its statement, since a server busy with a query may not
    // notice that its client has gone; the cancel finds the session by its name.
    cancel_on_server(request);
    return ended(ServerEnding::TimedOut);
  }
  const auto bytes = files::try_read_regular_text(paths::join(folder, "result.cbor"), max_answer + 4096);
  if (!bytes) {
    // A negative code is a signal, so -9 reads as signal 9, and a limit of 512 << 20 bytes is told
    // as 512 MiB. A process that exited by itself is told by the last line of its error output
    // instead.
    if (done.code < 0)
      return ended(ServerEnding::Failed, "its process ended without an answer (signal " + std::to_string(-done.code) +
                                             "; it may take at most " + std::to_string(request.memory_bytes >> 20) +
                                             " MiB)");
    const std::vector<std::string> said = text::splitlines(text::strip(done.err));
    return ended(ServerEnding::Failed, said.empty() ? "its process ended without an answer" : said.back());
  }
  ServerOutcome out;
  try {
    out.answer = Value::from_cbor(*bytes);
  } catch (const std::exception& e) {
    return ended(ServerEnding::Failed, std::string("its process gave an answer that cannot be read: ") + e.what());
  }
  const std::string refused = value_text(member(out.answer, "refused"));
  if (refused.empty()) {
    out.ending = ServerEnding::Answered;
    return out;
  }
  out.words = value_text(member(out.answer, "error"));
  out.answer = Value();
  // A timeout that the process itself reports keeps its words, unlike the one above. A reason not
  // listed here counts as Failed.
  out.ending = refused == "unread"       ? ServerEnding::Unread
               : refused == "unreadable" ? ServerEnding::Unreadable
               : refused == "timeout"    ? ServerEnding::TimedOut
               : refused == "memory"     ? ServerEnding::OutOfMemory
                                         : ServerEnding::Failed;
  return out;
}

}  // namespace qel::portal::sqlbox_client
