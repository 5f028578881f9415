// The assistant's reads of a DuckDB or SQLite file of the warehouse, and the memory that all the
// assistant's query processes share.
//
// DuckDB lets no process write a file that another one has open, even read-only: a read of the
// assistant's in the suite's own process would make the user's run fail, and nothing could end
// it but ending the suite. So every such read (the live query with what it names and binds, a
// relation's columns, a catalog listing) runs in qel-sqlbox, a process of its own that holds
// the file's reader lock (yieldlock::ReaderHold) for as long as it has the file open, with DuckDB
// confined (duck::confined_settings): a run of the user's that must write the file ends that
// process, never the suite, and a read asked while a run claims the file is refused.
//
// Each query process the assistant starts (qel-sqlbox, here for a live query on a server too, and
// the transfer tool) takes its memory limit out of one budget first (MemoryShare), so however many
// questions run at once, their query processes together take at most QUERY_MEMORY_BUDGET_BYTES:
// a share that is not free waits its turn, within the time its read may take.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/core/errors.hpp"
#include "qel/core/pq.hpp"
#include "qel/core/readbound.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/value.hpp"

namespace qel::portal::sqlbox_client {

// ------------------------------------------------------------------ the memory budget

// The memory limit of a live query's process (the chat's CHAT_SQL_MAX_MEMORY_BYTES: what it names
// and binds, then its rows), and of a read that only looks at the catalog (a relation's columns, a
// catalog listing).
inline constexpr std::size_t QUERY_MEMORY_BYTES = std::size_t{512} << 20;
inline constexpr std::size_t CATALOG_READ_MEMORY_BYTES = std::size_t{128} << 20;
// What all of the assistant's query processes may take together: one live query's and one
// catalog read's beside it (or several catalog reads), so the suite with its children stays well
// under a GiB whatever the questions.
inline constexpr std::size_t QUERY_MEMORY_BUDGET_BYTES = QUERY_MEMORY_BYTES + CATALOG_READ_MEMORY_BYTES;

// The share a catalog listing of a file takes. Opening a DuckDB file holds its whole catalog in
// memory, which grows with the catalog rather than with what the listing returns (a file of 20,000
// tables, some 66 MB, takes over 300 MiB to open and list): a listing takes
// CATALOG_READ_MEMORY_BYTES and CATALOG_BYTES_PER_FILE_BYTE times the file's size beside it, at
// most the whole budget. A SQLite file, which reads its schema as a statement needs it, or a file
// that cannot be sized, takes CATALOG_READ_MEMORY_BYTES.
inline constexpr std::size_t CATALOG_BYTES_PER_FILE_BYTE = 5;
std::size_t catalog_listing_bytes(const std::string& engine, const std::string& path);

// The most of an answer read as the process hands it over, where a request names no bound: the
// bound's values and what their encoding adds.
inline constexpr std::size_t DEFAULT_ANSWER_BYTES = std::size_t{4} << 20;

// The limit to give a process that may take `bytes`: none under a sanitizer, whose shadow memory
// alone would pass it.
std::optional<std::size_t> process_memory_limit(std::size_t bytes);

// The time a share may wait ran out before it was free.
struct NoShare : Error {
  using Error::Error;
};

// A share of the budget, held for the life of the object (the life of the process it bounds).
// Shares are granted in the order they were asked for: one is granted once those asked before it
// were and its bytes are free. Waits at most `limit` on the process clock, then throws NoShare.
class MemoryShare {
 public:
  MemoryShare(std::size_t bytes, threads::Duration limit);
  ~MemoryShare();
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

  // How long it waited for its bytes.
  threads::Duration waited() const { return waited_; }

 private:
  std::size_t bytes_;
  threads::Duration waited_{0};
};

// ------------------------------------------------------------------ a read in qel-sqlbox

struct Request {
  std::string project_dir;  // its scratch folder lies under .qel/tmp, the file's lock under .qel/readers
  std::string engine;       // "duckdb" or "sqlite"
  std::string path;         // the file, absolute
  // "rows": one SELECT's columns, types and rows within `bound`; "query": the live query in steps
  // (Steps): what it names and binds, each answered and judged before the next, then its rows.
  std::string task = "rows";
  std::string sql;
  readbound::Bound bound{};
  // The process's memory limit, taken out of the budget while it runs; DuckDB keeps half of it
  // for its buffers.
  std::size_t memory_bytes = CATALOG_READ_MEMORY_BYTES;
  int threads = 1;
  std::size_t max_temp_bytes = 0;    // what DuckDB may spill into the scratch folder
  std::size_t max_answer_bytes = 0;  // an answer as the process hands it over (0: 4 MiB)
  threads::Duration limit{120};      // waiting for its share, then running
};

// How a read ended.
enum class Ending {
  Answered,       // `answer` holds the task's answer
  NotOneSelect,   // "rows" of anything but one read-only SELECT (`words` says why)
  WriterPresent,  // a run of the user's claims the file: it was not opened
  Yielded,        // a run of the user's that must write the file ended it
  TimedOut,       // its limit came, while it waited for its share or while it ran
  OutOfMemory,    // it needed more memory than its limit
  Failed,         // the engine refused it, or the process failed (`words`)
};

struct Outcome {
  Ending ending = Ending::Failed;
  Value answer;
  std::string words;
};

// A read in qel-sqlbox (found beside the running program, else where this build made it), in a
// scratch folder that is gone again with it: started at once (once its share of memory is
// granted), so the caller may do other work while the file opens. A "query" answers its steps one
// at a time, on one open of the file: DuckDB's "parse" (what the query names, nothing bound) and
// "plan" (what it binds), SQLite's "plan" (what its authorizer is told); after each it waits for
// go_on(), so that nothing of the query binds or runs before the caller has judged the step
// before. Its rows come last, as a "rows" read's only answer does. Ending the object ends the
// process, wherever it is. Never throws for how the read ended.
class Steps {
 public:
  explicit Steps(const Request& request);
  ~Steps();
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  // The next answer: a step's, then the rows (Answered), or how the read ended.
  Outcome next();
  // Lets the read take its next step.
  void go_on();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A "rows" read to its end: its one answer, or how it ended.
Outcome run(const Request& request);

// The one line of a read that did not answer, for the tool `who` ("run_sql", "get_columns", ...)
// reading `shown` (the file as the profile names it): ChatError 409 when the user's run holds or
// needs the file, 504 at the read's own limit (`own_limit_s`), 422 past its memory, 400 for
// NotOneSelect (`not_one_select`), 502 `failed` + the engine's words (masked) otherwise. When the
// question's end came first (`allowed.deadline_nearer`), "<who> stopped <what>: the question
// reached its limit", 504. Answers the answer of an Answered outcome.
struct Words {
  std::string who;             // "run_sql"
  std::string what;            // "the query"
  std::string memory_of;       // "a query's"
  std::string failed;          // "query failed: "
  std::string not_one_select;  // the refusal of anything but one SELECT
};
Value answer_of(Outcome outcome, const Words& words, const std::string& shown, const threads::StepLimit& allowed,
                long long own_limit_s, std::size_t memory_bytes);

// An engine's words for a failed read, as the tool `who` answers them: DuckDB's refusal of a
// function that an extension would bring is cut to its first line and says that `who` loads no
// extension, since its advice (install it, turn auto-loading on) is what the tool never does.
std::string engine_words(const std::string& words, const std::string& who);

// ------------------------------------------------------------------ a live query on a server

// The assistant's live query on a PostgreSQL server, in qel-sqlbox as well (sqlbox_postgres.hpp):
// one session of qel's own whose keywords (`params`, the password among them) reach the process
// in its environment alone, read-only, named `application_name` on the server (unique to this
// query: a query given up on is cancelled there by that name). The query is prepared alone, what
// the server parsed is judged, and only then is that very statement run, its rows read within
// `bound` by the process, which takes `memory_bytes` out of the budget.
struct ServerRequest {
  std::string project_dir;  // its scratch folder lies under .qel/tmp
  pq::Params params;
  std::string sql;
  std::string application_name;
  readbound::Bound bound{};
  std::size_t memory_bytes = QUERY_MEMORY_BYTES;
  std::size_t max_answer_bytes = 0;  // the answer as the process hands it over (0: 4 MiB)
  threads::Duration limit{120};      // waiting for its share, then everything
};

struct ServerOutcome {
  enum class Ending {
    Answered,     // `answer` holds the columns, types, rows and cuts
    Unread,       // the server did not parse it as one statement (its words are not kept)
    Unreadable,   // what the server parsed is nothing qel reads (`words` says what)
    TimedOut,     // its limit came: the process was ended, the statement cancelled on the server
    OutOfMemory,  // the process needed more memory than its limit
    Failed,       // the server failed the statement, or the process failed (`words`)
  } ending = Ending::Failed;
  Value answer;
  std::string words;
};

// Runs `request`, handing what the server parsed (utils::bound_reads::postgres_reads_value's form)
// to `judge` before anything of it runs: a judge that throws refuses it, the process is ended with
// the statement unrun, and the refusal passes on. Never throws for how the query ended.
ServerOutcome run_on_server(const ServerRequest& request, const std::function<void(const Value&)>& judge);

namespace detail {
// The program qel-sqlbox, as every read finds it.
std::string program();
// For tests: what the budget holds now, how many shares wait, and the most it held at once since
// the last reset.
struct BudgetState {
  std::size_t held = 0;
  std::size_t waiting = 0;
  std::size_t most_held = 0;
};
BudgetState budget_state();
void reset_most_held();
}  // namespace detail

}  // namespace qel::portal::sqlbox_client
