// The transfer layer: `Haulwright` finds the transfer tool (Sling) and runs it as a child process
// with connection strings only in its environment, under a process-wide cap on live tool
// processes, with progress lines, a time-out, one-line failure reasons, and retries chosen by the
// face of a failure. It names and sweeps the staging that loads leave on targets, stops every
// child on an interrupt, and runs single statements on targets: in this process for DuckDB and
// SQLite files, through the tool's `conns exec` for every other engine.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/process.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/transfer_records.hpp"

struct sqlite3;

namespace qel::federation::haulwright {

// The base error of the transfer layer.
struct SlingError : Error {
  using Error::Error;
};
// What to do about a missing transfer tool with this build, which installs none itself: what
// follows every "not installed" text.
extern const char* const SLING_INSTALL_HINT;
// No transfer-tool executable could be found.
struct SlingNotFoundError : SlingError {
  SlingNotFoundError();
};
// The time limit of one tool run passed while the child still ran.
struct SlingTimeoutExpired : SlingError {
  SlingTimeoutExpired(std::vector<std::string> cmd, long long timeout);
  std::vector<std::string> cmd;
  long long timeout = 0;
};

// The caller's variables of one tool run, in order: under QEL_SRC, QEL_TGT or QEL_EXEC, one
// connection string each. A later entry of the same name wins.
using SlingEnv = std::vector<std::pair<std::string, std::string>>;

// One live tool process; the runner and the interrupt drain share the handle.
using ChildHandle = std::shared_ptr<process::Child>;

// (ok, output) of one tool run: ok exactly when the tool exited with 0; output is standard output
// followed by standard error, prefixed with "[rc=N] " when N is not 0 (minus the signal number for
// a child that a signal ended). Credentials are masked in it.
struct RunResult {
  bool ok = false;
  std::string output;
};

// The most code points of a statement's text: the last ones of the tool's output (so its first
// line may begin inside a word), or the first ones of an in-process failure.
inline constexpr std::size_t STATEMENT_TEXT_MAX = 300;

// Whether the failures of statements on one relation all say that it is not there: each message
// holds a phrase of dialects::GONE_MARKERS (compared lower-cased), and none is a connect failure
// ("database ... does not exist" at connect is no answer about a relation). True for none.
bool says_relation_gone(const std::vector<std::string>& messages);

// (ok, text) of one statement.
struct StatementResult {
  bool ok = false;
  std::string text;
};

// (ok, rows, message) of one in-process query; rows is an array of objects keyed by column name
// in column order.
struct QueryResult {
  bool ok = false;
  Value rows = Value::array();
  std::string message;
};

// A DuckDB or SQLite file that a connection string names: kind "duckdb" or "sqlite" and the path
// as the string names it (maybe relative, maybe empty).
class Turn;

struct FileDatabase {
  std::string kind;
  std::string path;
  bool operator==(const FileDatabase&) const = default;
};

// What `_staged` answers: the target options with `table_tmp`, the staging table name, and the
// intent that journals it.
struct StagedTable {
  Value target_options = Value::object();
  std::string staging_table;
  std::string intent;
};

// What `_open_staging_root` answers: the connection string the load runs with, and the run's
// private root (none when the load stages without one).
struct LoadConnection {
  std::string connection_url;
  std::optional<std::string> root;
};

// The latest rows-so-far or size-so-far figure that a run's output showed; fed line by line.
class ProgressNote {
 public:
  // Reads one line of output (bytes as the tool wrote them; carriage returns end lines too).
  void feed(std::string_view line);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> note_;
};

// An open connection to a DuckDB or SQLite file, closed when it goes.
class FileDbConnection {
 public:
  struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
  };
  ~FileDbConnection();
  FileDbConnection(const FileDbConnection&) = delete;
  FileDbConnection& operator=(const FileDbConnection&) = delete;

  // Opens once, without waiting: DuckDB through the process's instance cache, SQLite with a busy
  // time-out of `busy_wait_s` (a statement's wait for another process's lock, the file's one wait
  // of the process as Haulwright::open_file_db says). Throws with the engine's own words.
  // Read-only opens never create the file (a missing one is the engine's error) and never write to
  // it; a DuckDB file that this process already holds open is read through that instance.
  static std::unique_ptr<FileDbConnection> open(const std::string& kind, const std::string& path,
                                                bool read_only = false, double busy_wait_s = 60.0);
  // A SQLite file's journal that a writer killed inside a transaction left beside it, rolled back
  // by the engine on a connection that may write (never creating the file), as a read-only one
  // cannot: its reads would fail while the journal stands. Nothing happens without a journal.
  static void roll_back_hot_journal(const std::string& path, double busy_wait_s = 60.0);
  const std::string& kind() const { return kind_; }
  // Runs the statement and reads every row of its result.
  Rows execute(const std::string& sql);
  // DECIMAL cells of later statements come back as exact decimals (value.hpp), not doubles.
  void set_exact_decimals(bool on);
  // SQLite: makes what the statement changed durable (autocommit already has); DuckDB: nothing.
  void commit();
  // Closes now (also done by the destructor); throws when the engine refuses.
  void close();

 private:
  FileDbConnection() = default;
  struct Duck;
  struct Busy;  // SQLite's wait for a lock another process holds
  std::string kind_;
  std::unique_ptr<Duck> duck_;
  std::unique_ptr<Busy> busy_;
  sqlite3* sqlite_ = nullptr;
};

class Haulwright {
 public:
  // ---- class-level constants ----
  static const std::set<std::string> CLOUD_TRANSIENT_TYPES;
  static constexpr double CLOUD_RETRY_DELAY_S = 20.0;
  static constexpr double CLOUD_WAKE_DELAY_S = 60.0;
  static constexpr std::array<double, 3> FILE_LOCK_RETRY_DELAYS_S = {5.0, 15.0, 40.0};
  static constexpr double FILE_LOCK_WAIT_S = 180.0;
  // How long a file another program holds is waited for: FILE_LOCK_WAIT_S, or the seconds that
  // QEL_FILE_LOCK_WAIT_S holds (read once; a shorter bound where a whole run is timed, as in a
  // test, which SQLite's busy time-out of a statement takes too).
  static double file_lock_wait_s();
  static constexpr int CSV_HEADER_REWRITES = 2;

  // Caps the live tool processes of the process at max(n, 1), replacing any earlier cap; runs
  // that hold the earlier semaphore release that one.
  static void install_global_limit(long long max_workers);
  static void clear_global_limit();

  // An empty or absent path searches for the tool (_find_sling_binary); any other is taken as
  // given. max_workers below 1 becomes 1. Starts nothing and takes no lock.
  explicit Haulwright(const std::optional<std::string>& sling_binary = std::nullopt, long long max_workers = 4,
                      long long timeout = 3600);

  std::string sling_binary;
  long long max_workers = 4;
  long long timeout = 3600;
  // The most memory each tool process may take (process::Options::memory_limit); none unless set.
  std::optional<std::size_t> memory_limit;

  // ---- running one tool process ----
  // Builds the child environment, takes the gate, the single-writer file guards of the connection
  // strings in `env` and the engine-fetch guard, runs `cmd` in a session of its own, registered
  // as a live child, and answers its result. A missing executable, a start failure and the
  // time-out are answered, not raised; an interrupt passes through.
  RunResult run_sling(const std::vector<std::string>& cmd, const SlingEnv& env) const;

  // ---- failure reasons ----
  // (The classifiers of a run's output by its face are the module's own: haulwright_detail.hpp.)
  static std::string error_reason(std::string_view output, std::size_t limit = 4);

  // ---- statements ----
  StatementResult exec_on_target(const std::string& connection_url, const std::string& sql,
                                 const Value& meta = nullptr) const;
  static std::optional<FileDatabase> file_database_of(const std::string& connection_url);
  // The DuckDB or SQLite file that the connection string names when that file does not exist
  // (":memory:" and a string without a path exist); absent otherwise.
  static std::optional<FileDatabase> missing_file_database(const std::string& connection_url);
  // Opens the file, retrying every 0.5 seconds while another process holds its lock (a program
  // other than qel: qel's writers take the file's turn first, which the caller holds); any other
  // failure, or the lock once the wait has run out, is thrown with the engine's words. The wait is
  // the process's one wait for that file (shared with a load's reruns and the run's other steps,
  // begun with `wait_s`: unless told, file_lock_wait_s() for a DuckDB file and SQLite's busy
  // time-out of 60 seconds for a SQLite file's statements): said on the console after TURN_NOTICE_S
  // with the holder's pid where the engine names it, again every WAIT_SAY_EVERY_S, and once when it
  // runs out. During the interrupt drain nothing is waited for.
  static std::unique_ptr<FileDbConnection> open_file_db(const std::string& kind, const std::string& path,
                                                        bool read_only = false,
                                                        std::optional<double> wait_s = std::nullopt);
  // Reads: the file is opened read-only, so a wrong path is an error and never a new empty
  // database. With `exact_decimals`, DECIMAL values keep every digit (value.hpp). Each (name, path)
  // of `attachments` is attached first under its name (Linkwright::attachments: SQLite's schema
  // files, the databases a DuckDB output attaches), read-only like the file itself.
  using Attachments = std::vector<std::pair<std::string, std::string>>;
  static std::optional<QueryResult> query_file_db_native(const std::string& connection_url, const std::string& sql,
                                                         bool exact_decimals = false,
                                                         const Attachments& attachments = {});

  // Transfers: extraction, loads, direct transfer, object stores, discovery, queries.
  // (Records and module-level helpers in transfer_records.hpp; bodies in haulwright_transfers.cpp.)

  // Runs each task's extraction on a pool of max_workers threads; results by result key, in
  // completion order. A task that throws an ordinary error gets a failed result; nothing is raised
  // for a failing task.
  ExtractionResults extract(const std::vector<ExtractionTask>& tasks) const;

  // One Parquet file into one database table: staging sweep, bulk lane, staging frame, the connect
  // door on the task's own retry settings, at most one ladder chosen by the failure's face, and
  // the declared shapes after a success. Failures are answered, never raised.
  TransferResult load(const LoadTask& task) const;

  // A source query straight into a target table in one tool run, under the larger retry policy of
  // the two sides.
  TransferResult direct_transfer(const std::string& source_connection_url, const std::string& extraction_sql,
                                 const std::string& target_connection_url, const std::string& target_object,
                                 const std::string& mode = "full-refresh",
                                 const std::optional<std::vector<std::string>>& primary_key = std::nullopt,
                                 const std::optional<std::string>& update_key = std::nullopt,
                                 const Value& target_options = nullptr, const Value& columns = nullptr,
                                 const Value& origintag = nullptr, const Value& target_meta = nullptr) const;

  // A Parquet file written to an object-store or local-file target, with the CSV header read-back.
  TransferResult load_to_bucket(const LoadTask& task) const;
  // The full URI that `load_to_bucket` writes the task's object to ("file:///..." on a local-file
  // target); "" when the object is relative and the connection names no base to place it under.
  std::string bucket_object_uri(const LoadTask& task) const;

  // The streams a connection serves, as the tool prints them.
  Discovery<std::string> discover_streams(const std::string& connection_url) const;
  // The columns of one relation with their native types; an empty success means no such relation.
  Discovery<ColumnFact> discover_column_facts(const std::string& connection_url,
                                              const std::optional<std::string>& schema, const std::string& table) const;
  Discovery<std::string> discover_columns(const std::string& connection_url, const std::optional<std::string>& schema,
                                          const std::string& table) const;

  // One SELECT landed as a JSON-lines file at dest_path: (true, "ok") or (false, reason).
  StatementResult query_to_jsonl(const std::string& connection_url, const std::string& sql,
                                 const std::string& dest_path) const;
  // One SELECT as (columns, rows) through a private JSON-lines file under <workdir>/.qel/tmp/api,
  // removed before it answers. A failed run throws std::runtime_error with the reason. Within a
  // `bound` the file is read a block at a time, each value cut as it is read and no row read past
  // the bound's bytes (readbound::read_json_lines); `cuts` says what was left out.
  QueryRows query_rows(const std::string& connection_url, const std::string& sql, const std::string& workdir,
                       const std::string& connection_type = "", const readbound::Bound& bound = {}) const;

 private:
  // Tests reach the members below through tests/federation/haulwright_peer.hpp.
  friend struct HaulwrightPeer;

  // ---- class-level state ----
  // The process limit as it is now: a bounded semaphore, or null for no limit.
  static std::shared_ptr<threads::BoundedSemaphore> _current_gate();

  // QEL_SLING_BINARY when the process may execute it; else the first usable of: `sling` beside
  // the running executable, the first absolute PATH folder holding an executable `sling`,
  // ~/.qel/bin/sling, ~/.local/bin/sling, /usr/local/bin/sling. A candidate whose first 400 bytes
  // hold "Mock Sling", or that cannot be read, is skipped. Throws SlingNotFoundError.
  static std::string _find_sling_binary();

  // ---- running one tool process ----
  // Waits for the started child, printing a progress line once the run has lasted 30 seconds and
  // every 30 seconds after; answers (stdout, stderr) decoded with universal line ends. Throws
  // SlingTimeoutExpired when `timeout` passes first (the child is left running).
  std::pair<std::string, std::string> _communicate_with_progress(process::Child& proc,
                                                                 const std::vector<std::string>& cmd,
                                                                 const ProgressNote& note) const;

  // ---- connect and wake retries ----
  // Whether the engine (the record's `type`, else `urls::connection_engine`) is a warehouse that wakes.
  bool _is_cloud_transient_scope(const std::string& connection_url, const Value& meta = nullptr) const;
  RunResult _run_with_connect_retries(const std::vector<std::string>& cmd, const SlingEnv& env, const Value& meta,
                                      const std::string& subject, const std::function<void()>& before_retry = {},
                                      const std::string& connection_url = "") const;
  RunResult _run_sling_waking(const std::vector<std::string>& cmd, const SlingEnv& env,
                              const std::string& connection_url, const Value& meta = nullptr) const;

  // ---- staging ----
  StagedTable _staged(const std::string& target_object, const std::string& connection_url,
                      const Value& target_options = nullptr) const;
  LoadConnection _open_staging_root(const std::string& target_object, const std::string& connection_url) const;
  void _close_staging_root(const std::string& connection_url, const std::optional<std::string>& root) const;
  // Removes the intent unless the interrupt drain is under way; a failure is logged, not raised.
  static void _complete_intent(const std::string& intent);
  // The end of a staged load: the root closed; after a failed load the staging table dropped here
  // (the tool may have lost its connection before its own clean-up), and the intent removed only
  // when the load landed or that drop went through, so that the next load sweeps what is left.
  void _finish_staged(const std::string& connection_url, const std::optional<std::string>& root,
                      const StagedTable& staged, bool landed) const;
  void _sweep_staging(const std::string& connection_url, const Value& stage = nullptr) const;
  void _clear_staging_for_retry(const std::string& connection_url, const Value& target_options) const;

  // ---- statements ----
  static std::optional<StatementResult> _exec_file_db_native(const std::string& connection_url, const std::string& sql);

  // ---- transfers ----
  // One extraction with its ladder: file sources through the file-source reader; everything else
  // through the tool behind the connect door, one crash rerun, and two cloud reruns for warehouses.
  ExtractionResult _execute_extraction(const ExtractionTask& task) const;

  // nullopt: take the per-batch path; otherwise the bulk load's own result.
  std::optional<TransferResult> _try_bulk_lane(const LoadTask& task) const;
  // What a bulk result comes to for the load on `connection_url` (the decline and success lines
  // are logged here).
  static std::optional<TransferResult> _bulk_lane_outcome(const bulkload::BulkResult& result,
                                                          const std::string& connection_url);
  // Restores the declared column types after a load; refusals are warnings, never failures.
  void _hold_declared_shapes(const LoadTask& task) const;

  // Whether a written CSV object's header names every column: true, false, or nullopt when the
  // object cannot be read back from here (or its first line is blank).
  std::optional<bool> _csv_header_intact(const std::string& object_uri, const SlingEnv& env) const;
};

// ---- interrupt drain ----
// (The registry of live children is the module's own: haulwright_detail.hpp.)
// SIGINT to every live child's group, up to the SIGINT grace for them to end, the active staging
// roots dropped, SIGTERM to the ones still running, `grace` more, then SIGKILL, and those waited
// for until they are reaped (a bounded wait). Answers how many took the SIGINT. Never throws.
int drain_children(double grace = 3.0, std::optional<double> interrupt_grace = std::nullopt);

// ---- the tool's home and its DuckDB engine ----
// While the DuckDB engine of `tool` is missing, serialises tool runs of every process of the user
// on an exclusive lock of .qel-duckdb-fetch.lock in the tool's home, and the run that fetches
// prints the first-use line. A run that waits for another's fetch says so after TURN_NOTICE_S,
// then how long it has waited, and gives up at TURN_WAIT_S with a TurnTimeout. With the engine
// present, a tool that fetches none (its `--version` says so: detail::tool_fetches_engine), or the
// lock unusable, it holds nothing.
class FetchGuard {
 public:
  explicit FetchGuard(const std::string& tool = "", bool active = true);
  ~FetchGuard();
  FetchGuard(const FetchGuard&) = delete;
  FetchGuard& operator=(const FetchGuard&) = delete;
  bool holds_lock() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---- turns: one writer at a time on a warehouse file or relation ----
// How long a writer waits for a turn another holds before it gives up in one line (the longest a
// holder's tool run lasts by default, `Haulwright::timeout`), and after how long of waiting it says
// once what it waits for and who holds it.
inline constexpr double TURN_WAIT_S = 3600.0;
inline constexpr double TURN_NOTICE_S = 3.0;

// A turn that its holder kept past the wait; the text names what was waited for and the holder.
struct TurnTimeout : SlingError {
  using SlingError::SlingError;
};

// A server that refused the login of the session that holds a relation's turn there: the turn
// cannot be had anywhere that counts, and the same login fails the work it guards. `reason` is the
// server's own words (retries::refused_login_reason); what() adds the connection's.
struct LoginRefused : SlingError {
  LoginRefused(const std::string& what, std::string reason) : SlingError(what), reason(std::move(reason)) {}
  std::string reason;
};

// The server's own words when the server a connection string names refuses its login (a wrong
// password, an unknown user); absent when it accepts it, when it cannot be asked (not there, not
// answering: the work that follows says so itself) and for every engine without a login qel can
// try on its own (a file, an object store, a server other than PostgreSQL, which a session of
// libpq reaches). Asked once per connection string in a process.
std::optional<std::string> refused_login(const std::string& connection_url);
// Where ("host:port") the PostgreSQL server a connection string names does not answer: nothing
// listens there, or nothing answers in time, so every step that would reach it fails alike after
// its own retries. Absent when it answers (a refused login too: refused_login), when it cannot be
// asked, and for every other engine. Asked with refused_login's one session per connection string.
std::optional<std::string> not_answering(const std::string& connection_url);

// Where a turn is held beyond this process, as db_file_lock and relation_turn place it.
struct TurnPlace {
  // A DuckDB or SQLite file's real path: the turn is the file's, by its path and, once the file
  // is there, by its device and inode.
  std::string file;
  // A relation's key: what its output reaches, its schema and its name.
  std::string key;
  // The folder beside whose warehouse file the lock files stand (in its LOCK_FOLDER); "" when
  // the turn is held elsewhere.
  std::string folder;
  // A relation on a server: what its output reaches (Linkwright::identity), the connection string
  // a session of qel's own holds the turn through, and the relation as the server tells it from
  // others (its schema and name: the server keeps the lock per database).
  std::string server;
  std::string connection;
  std::string on_server;
};

// The folder, beside a warehouse file, of the lock files of its turns.
inline constexpr const char* LOCK_FOLDER = ".qel-locks";

// One writer's turn with a warehouse file or relation: among the threads of this process (the
// thread that has it may take it again) and among everyone's qel runs that reach the warehouse.
// A DuckDB or SQLite file's turn is held through exclusive locks (flock) on lock files in the
// LOCK_FOLDER of the file's folder, made there when missing and shared as that folder is: one
// named by the file's name, which the first writers of a file not made yet share, and once the
// file is there one named by its device and inode, which every link to it in that folder shares
// (symbolic links reach its real folder; a hard link in another folder shares the inode's lock in
// the home folder's ~/.qel/locks too). A relation's turn on a file is held in that folder as well;
// on a PostgreSQL server, by an advisory lock keyed by the relation, held by a session of qel's
// own for the turn's whole length. Where none of these can be had (a lock folder that cannot be
// used, a server engine that holds no turns yet, a server no session reaches) the turn is held
// under ~/.qel/locks, and a run says so once; without a usable home folder the turn is the
// process's own, said once too. Each lock file holds the pid of the process that has it.
// Whoever waits for a turn waits for it alone, holding no other (SingleWriterGuard); the wait is
// on the process clock, says once after TURN_NOTICE_S what it waits for, and ends at TURN_WAIT_S.
// The interrupt drain never waits for a turn.
class Turn {
 public:
  // `what` is how a notice names it.
  Turn(std::string what, TurnPlace place);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // Takes the turn, waiting for it as the class says; TurnTimeout at the bound, Interrupted when
  // the drain is under way and the turn is had elsewhere.
  void lock();
  // Takes it when nothing else has it; false, with nothing taken, otherwise.
  bool try_lock();
  void unlock();
  const std::string& what() const { return what_; }
  // The real path of a file's turn, as it was first asked for; "" for a relation's.
  const std::string& file() const { return place_.file; }

  // Where a try found the turn: taken, had by another thread of this process, or by another
  // process. For the guards of several turns.
  enum class Try { Taken, HeldHere, HeldElsewhere };
  Try try_take();
  // Waits until the turn may be free (another thread of this process let go of it, or a pause for
  // another process's), at most until `until` on the process clock.
  void wait_some(double until);
  // Who has the turn, as a notice names it ("another qel run (pid 4242)").
  std::string holder(Try where) const;
  // A wait for the turn ended without it: what the tries kept open for the next one (a session
  // with the server) is let go.
  void stop_waiting();

 private:
  struct ServerHold;
  // Takes every lock of the turn without waiting, or none.
  bool take_files();
  void let_go_files();
  // The turn on its server: 1 taken, 0 had by another session, -1 the server holds none for us.
  int take_on_server();

  std::string what_;
  TurnPlace place_;
  mutable std::mutex m_;
  std::condition_variable_any free_;
  std::thread::id owner_;               // the thread that has the turn in this process
  int depth_ = 0;                       // how often that thread took it
  std::vector<int> fds_;                // the lock files it holds
  std::unique_ptr<ServerHold> server_;  // the session that holds it on its server, or tries to
  std::string last_busy_;               // the lock file a try found had elsewhere
  bool busy_on_server_ = false;         // or whether the server said another session has it
};

// The turn of one DuckDB or SQLite file (the same object for every path that reaches the file).
std::shared_ptr<Turn> db_file_lock(const std::string& path);
// The turn of one relation: `landed_in` is what its output reaches (Linkwright::identity), the
// schema and name as the catalog keeps them (materialization_ledger::catalog_name);
// `connection_url` the connection string through which the load or drop reaches it, through
// which a server holds the turn. Null when `landed_in` is empty.
std::shared_ptr<Turn> relation_turn(const RelationKey& relation, const std::string& connection_url);

// Holds turns together for its lifetime (a tool run's, a retract's drop): those of every DuckDB and
// SQLite file that the connection strings name and the relations' given. It never waits for one
// turn while it holds another: each is tried, and when one is had elsewhere, every turn taken is
// let go and that one alone is waited for (as Turn says, one wait for them all) before they are
// tried again. During the interrupt drain it takes only the turns that are free and goes on
// without the others.
class SingleWriterGuard {
 public:
  explicit SingleWriterGuard(const std::vector<std::string>& connection_urls,
                             const std::vector<std::shared_ptr<Turn>>& relations = {});
  ~SingleWriterGuard();
  SingleWriterGuard(const SingleWriterGuard&) = delete;
  SingleWriterGuard& operator=(const SingleWriterGuard&) = delete;
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::shared_ptr<Turn>> held_;
};

// Before a program other than qel (dbt) writes the DuckDB and SQLite files at `paths`: waits for
// each one that another program holds now, as the file's one wait of the process (said after
// TURN_NOTICE_S, then every WAIT_SAY_EVERY_S, and in one line at its bound), so that the program
// starts once the files are free rather than meet the engine's lock. A file nobody holds costs one
// look at its lock, no engine. Answers, for a file still held when the wait ran out, its path and
// the engine's words; nullopt otherwise (a file that is not there, or is no database, included).
std::optional<std::string> wait_for_held_files(const std::vector<std::string>& paths);

// The first line of `text` (a program's output or log) in which a DuckDB or SQLite engine refuses a
// file that another process holds, stripped; nullopt when there is none.
std::optional<std::string> file_lock_refusal(std::string_view text);

// The files a program other than qel (dbt) opens, waited for across its starts as the one wait of
// the process for each: another program may take a file between qel's look and the program's own
// open (a holder that lets go for a moment), and the program then stops on the engine's lock. So
// the program is started again once the file is free, within the bound of that file's one wait,
// begun at its first refusal (the look's or the program's) and never begun anew while the program
// has not had the file, whatever qel itself opens meanwhile; the wait speaks as it always does.
// The waits it began end with it.
class HeldFiles {
 public:
  explicit HeldFiles(std::vector<std::string> paths);
  ~HeldFiles();
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;
  // Before each start: wait_for_held_files of the files.
  std::optional<std::string> before_start();
  // The program stopped on `refusal`, the engine's words for a file another process holds (DuckDB
  // names the file; SQLite's words name none, so every SQLite file is looked at): waits until that
  // file is free, looking at its lock every moment. nullopt once it is (start the program again);
  // the file and the words when the wait has run out, or when the words name no file of these, or
  // during the interrupt drain.
  std::optional<std::string> after_refusal(const std::string& refusal);

 private:
  std::vector<std::string> paths_;
  std::set<std::string> kept_;
};

// The turns of the DuckDB and SQLite files at `paths` (each as db_file_lock reaches it), taken
// together as SingleWriterGuard takes its own, for its lifetime: a statement or query that qel runs
// on a file in this process, or dbt's run on its target's files.
class FileTurns {
 public:
  explicit FileTurns(const std::vector<std::string>& paths);
  ~FileTurns();
  FileTurns(const FileTurns&) = delete;
  FileTurns& operator=(const FileTurns&) = delete;

 private:
  std::vector<std::shared_ptr<Turn>> held_;
};

}  // namespace qel::federation::haulwright
