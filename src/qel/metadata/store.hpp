// The project's metadata store: what the system knows about relations, kept in one DuckDB file.
//
// File: <project>/.qel/metadata.duckdb. Its tables are defined here, once; every reader and
// writer of the file goes through this module. Beside it, .qel/metadata.sequence keeps the largest
// number of the ledger's sequence its rows hold (sequence_floor). The tables are created by the first write, never
// by a read: a project that never recorded anything has no store file.
//
//   landed_relations   one row per relation qel loaded itself (its seeds, with the types of the
//                      file it loaded); what dbt built is recorded in the materialization ledger
//                      alone. (connection, schema, relation, landed_in) is the key, landed_in
//                      compared as one database (a hard link of a file names it too): a new
//                      record replaces the row (and one without landed_in at those names).
//     connection   VARCHAR   the profiles.yml output it landed on
//     engine       VARCHAR   that output's type
//     schema       VARCHAR   the schema, NULL when the target has none
//     relation     VARCHAR   the relation's own name (no schema)
//     model_name   VARCHAR   the node that landed it (a seed's stem)
//     kind         VARCHAR   "seed", "table", ...
//     lane         VARCHAR   how it landed ("seed", "federation", ...)
//     rows         BIGINT    rows the load reported, NULL when unknown
//     column_types VARCHAR   JSON object: column (landed name) -> DuckDB type of the file as read,
//                            before any shaping for the engine
//     pins         VARCHAR   JSON object: column -> type the load declared to the transfer tool
//     unpinned     VARCHAR   JSON object: column -> type left to the tool's own typing
//     verified     BOOLEAN   whether the relation was seen on the target after the load
//     verified_rows BIGINT   the row count seen there, NULL when not counted
//     recorded_at  TIMESTAMP UTC instant of the landing (the materialization ledger's time of it,
//                            to the microsecond), else of the record; for people to read
//     seq          BIGINT    the landing's number in the ledger's sequence, which orders it
//                            against other landings and drops; NULL (as 0, older than every
//                            drop's mark) in a record without one or written before it was kept
//     landed_in    VARCHAR   what the output reached (linkwright::identity_of, as the ledger
//                            keeps it); NULL in a record written before it was kept
//
//   relations          the relations captured from a connection's information schema; read by
//                      the diagnosis for recorded primary keys. (connection, database, schema,
//                      table_name) is the key.
//     connection   VARCHAR
//     database     VARCHAR   NULL when the engine has none
//     schema       VARCHAR
//     table_name   VARCHAR
//     primary_key  VARCHAR   JSON list of column names ("[]" when none is recorded)
//     captured_at  TIMESTAMP
//
//   relation_columns   the columns captured with each relation, in the relation's own order.
//     connection   VARCHAR
//     database     VARCHAR   NULL when the engine has none
//     schema       VARCHAR
//     table_name   VARCHAR
//     position     INTEGER   1-based
//     column_name  VARCHAR   as the engine stores it
//     data_type    VARCHAR   the engine's type name, NULL when the capture read none
//
//   relation_versions  the column lists a capture saw for each relation: version 1 is the first
//                      list seen (nothing to carry through); a later capture whose list differs
//                      from the newest version's adds the next version, pending until the project
//                      has carried it through (`incorporate`).
//     connection   VARCHAR
//     database     VARCHAR   NULL when the engine has none
//     schema       VARCHAR
//     table_name   VARCHAR
//     version_n    INTEGER   1, 2, ... per relation
//     columns      VARCHAR   JSON list of {"name", "type"} in the relation's order
//     primary_key  VARCHAR   JSON list of column names the catalog named as the primary key
//     changes      VARCHAR   JSON {"added": [{name, type}], "removed": [{name, type}],
//                            "retyped": [{name, from, to}]} against the version before
//     captured_at  TIMESTAMP
//     incorporated_at TIMESTAMP NULL while the version is pending
//
//   staging_litter     qel's own staging leftovers that a capture saw on a connection (never
//                      recorded as relations); each database capture replaces its connection's.
//     connection   VARCHAR
//     database     VARCHAR
//     schema       VARCHAR
//     table_name   VARCHAR
//     seen_at      TIMESTAMP
//
//   retracted_relations  the landed records a retract took away, remembered so that a landing
//                      the drop took and recorded after it (a run that kept it while the store
//                      was held) is not recorded then; a later landing of the relation forgets
//                      it. Matched as a removal matches landed records.
//     connection   VARCHAR
//     schema       VARCHAR   NULL when the removal named none
//     name         VARCHAR   the relation or model name
//     retracted_at TIMESTAMP UTC instant of the removal, for people to read
//     seq          BIGINT    the removal's mark: landings numbered up to it are the drop's
//     landed_in    VARCHAR   what the drop's connection reached; NULL when the removal said not
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::duck {
class Connection;
class Database;
}  // namespace qel::duck

namespace qel::metadata::store {

// <project made absolute>/.qel/metadata.duckdb. Pure.
std::string store_path(const std::string& project_dir);

// <project made absolute>/.qel/metadata.sequence: the largest number of the ledger's sequence the
// store holds, kept beside it by its writers (a landed record's number, a retract's mark), so the
// ledger reads it without opening the store. Pure.
std::string sequence_path(const std::string& project_dir);
// The largest number of the ledger's sequence the store has seen: the larger of its file beside
// the store and the store's own rows, asked once in a process and never waited for (a file behind
// the store, a 0 or an old copy put back, counts for no more than the store holds; a store held
// by another process then counts as 0, its writer raising the file); 0 when there is neither. A file
// whose number leaves no room (SEQUENCE_MAX or past it) is set aside, said in one line on the
// store's logger. Throws SequenceNoRoom when the store's rows hold a number past SEQUENCE_MAX.
long long sequence_floor(const std::string& project_dir);
// The number kept in the file beside the store alone (0 when there is none), set aside as
// sequence_floor sets it aside; for a caller that asked the store's rows ahead.
long long kept_sequence_floor(const std::string& project_dir);
// Starts the one question of the process to the store's own rows on a thread of its own, so that
// the open of the store runs beside the caller's work; sequence_floor then takes its answer
// (waiting for it). The store is held only while it is read, with no wait for a writer. Answers
// that question (a future that is not valid when there is no store to ask), which the caller
// waits for before it ends.
std::shared_future<long long> ask_sequence_ahead(const std::string& project_dir);

// The table definitions above, as the statements that create them (IF NOT EXISTS).
extern const char* const SCHEMA_SQL;

// How long an opener waits, by default, for a file that another process holds: for one process
// that keeps it that long (runs that hold it in turns, each for a write, start it anew).
inline constexpr std::chrono::seconds LOCK_WAIT{30};

// The store cannot be used; the text starts with the file's path.
struct StoreError : Error {
  using Error::Error;
};
// Another process held the file past the opener's wait. `holder` is its pid when DuckDB names it.
struct StoreHeld : StoreError {
  StoreHeld(const std::string& what, std::optional<long long> holder_pid) : StoreError(what), holder(holder_pid) {}
  std::optional<long long> holder;
};
// The file is no DuckDB database, or one whose blocks cannot be read back (empty, foreign bytes,
// cut short, a checksum that fails). The text says what to do: the store is derived data.
struct StoreBroken : StoreError {
  using StoreError::StoreError;
};

// The store holds a number of the ledger's sequence past the last one (SEQUENCE_MAX): none that
// qel gave, and no landing or drop can be numbered after it. The text names the file and says what
// to do. No StoreError: the store itself reads, and a reader that drops a store it cannot read
// must not drop this.
struct SequenceNoRoom : Error {
  using Error::Error;
};

// What an opener tells while it works, each at most once per store; set before the store is used.
struct StoreNotices {
  // The file is held by another process and the opener waits for it: `what` names the file and,
  // when DuckDB names it, the holder's pid ("The metadata store <path> is held by another process
  // (pid 4242)").
  std::function<void(const std::string& what)> waiting;
  // A writer found the file broken, moved it aside and started a new store: `what` says where the
  // old file went. Without it, the store's logger warns.
  std::function<void(const std::string& what)> moved_aside;
};

// One column as a capture read it from the engine's catalog.
struct ColumnInfo {
  std::string name;
  std::string type;
  int pk_position = 0;  // 1-based place in the primary key; 0 when not part of it
};

// What one capture of a connection saw, as record_capture writes it.
struct Capture {
  // Every relation seen: (schema or none, table).
  std::vector<std::pair<std::optional<std::string>, std::string>> seen;
  // The columns read for the relations, keyed by (schema or "", table); a relation missing here
  // keeps its recorded columns and versions, and one that is not among `seen` is left out.
  std::map<std::pair<std::string, std::string>, std::vector<ColumnInfo>> columns;
  // The staging leftovers seen, (schema, table); with `litter_listed` they replace the
  // connection's recorded ones.
  std::vector<std::pair<std::string, std::string>> litter;
  bool litter_listed = false;
};

// What record_capture changed.
struct CaptureResult {
  std::vector<std::string> forgotten;  // "schema.table" (the table alone without a schema)
  long long new_versions = 0;          // pending versions added (first versions not counted)
};

// One line for a change record {"added", "removed", "retyped"}: "removed amount; added status
// (VARCHAR); retyped id INTEGER → BIGINT", or "no column changes".
std::string summarize(const Value& changes);

// The entries of one kind ("added", "removed" or "retyped") of a change record, joined with ", ":
// a retyped one as "id INTEGER → BIGINT", the others by name, followed by " (TYPE)" where
// `with_types` and the entry names a type; "" when there are none.
std::string change_names(const Value& changes, const std::string& kind, bool with_types = false);

// The change record that takes the column list `before` to `after` (lists of {"name", "type"}):
// names compared exactly, a type change only where both sides name a type.
Value diff_columns(const Value& before, const Value& after);

// One landed relation, as record_landed takes it.
struct LandedRecord {
  std::string connection;
  std::string engine;
  std::optional<std::string> schema;
  std::string relation;
  std::string model_name;
  std::string kind;
  std::string lane;
  std::optional<long long> rows;
  Value column_types = Value::object();
  Value pins = Value::object();
  Value unpinned = Value::object();
  bool verified = false;
  std::optional<long long> verified_rows;
  // When it landed, in seconds since the epoch (the materialization ledger's `recorded_at` of it);
  // none: the time of the write. For people to read: `seq` orders it.
  std::optional<double> landed_at;
  // Its number in the ledger's sequence (materialization_ledger::Recorded::seq); none: a record
  // with no order against other landings and drops, written as it comes.
  std::optional<long long> seq;
  // What the connection reached (the ledger's `landed_in` of it); none: not known.
  std::optional<std::string> landed_in;
};

// Which landed records a removal takes away: those on `connection` whose relation or model name
// equals `name`, and, when both sides state a schema, whose schema equals `schema` ignoring ASCII
// case (the ledger's removal triples); with `mark` (the ledger's sequence as the drop began), only
// those numbered at or below it, as the ledger's removal takes its entries; with `landed_in`, only
// those that landed there or whose record does not say where. A removal with `mark` is a drop's,
// remembered as a retract's, unless `retracted` is false: a relation the warehouse lost by other
// hands (found gone after its load), which no retract took.
struct LandedRemoval {
  std::string connection;
  std::optional<std::string> schema;
  std::string name;
  std::optional<long long> mark = std::nullopt;
  std::optional<std::string> landed_in = std::nullopt;
  bool retracted = true;
};

class MetadataStore {
 public:
  explicit MetadataStore(const std::string& project_dir);
  ~MetadataStore();
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;

  const std::string& path() const { return path_; }
  // True when the project has a store file.
  bool exists() const;

  // How long the openers of this store wait for a file another process holds (LOCK_WAIT unless
  // set; zero tries once). A wait that runs out is the store's one wait: its later openers try
  // once, so a caller that asks many times never waits many times.
  void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ms_ = wait.count(); }
  void set_notices(StoreNotices notices) { notices_ = std::move(notices); }
  // Ends a wait under way on another thread (as if it had run out) and every later one.
  void cancel_wait() { cancel_wait_.request_stop(); }

  // The readers open the file read-only on first use and keep it open until close() or the
  // store's end, so one pass opens it once; a DuckDB file held open blocks other processes, and
  // every opener (reader or writer) that finds it held by another process waits for it (see
  // set_lock_wait), then throws StoreHeld. A file that is no DuckDB database is StoreBroken for a
  // reader. Each throws qel::Error when the file cannot be read.

  // The captured relations of one connection, each {"database", "schema", "table"}, oldest
  // capture first; empty when there is no store.
  std::vector<Value> current(const std::string& connection) const;
  // The recorded primary-key columns of one captured relation; empty when none is recorded.
  std::vector<std::string> pk_for(const std::string& connection, const std::string& schema, const std::string& table,
                                  const Value& database = nullptr) const;
  // The captured columns of one relation, in their order; empty when none were captured.
  std::vector<std::string> columns_for(const std::string& connection, const std::string& schema,
                                       const std::string& table, const Value& database = nullptr) const;
  // The captured columns of one relation with their types ({"name", "type"}; type null when
  // unknown), in their order.
  std::vector<Value> column_infos(const std::string& connection, const std::string& schema, const std::string& table,
                                  const Value& database = nullptr) const;

  // What the store knows, per connection: {"path", "exists", "connections": [{"connection",
  // "relations", "columns", "versions", "pending", "litter"}], "landed_relations"}.
  Value summary() const;
  // The relations whose newest version is pending, ordered by connection, database, schema and
  // table; only those of `connection` when given. Each {"connection", "database", "schema",
  // "table", "version_n" (the newest), "changes" (from the newest carried-through version to the
  // newest one), "from_version", "columns" (the newest list), "removed_columns" (names)}.
  std::vector<Value> pending_changes(const std::optional<std::string>& connection = std::nullopt) const;
  // The staging leftovers captures saw, each {"connection", "database", "schema", "table",
  // "seen_at"}, ordered by connection, schema and table.
  std::vector<Value> litter(const std::optional<std::string>& connection = std::nullopt) const;

  // Opens the reader now (the readers otherwise open it on first use); nothing when there is no
  // store file.
  void open() const { reader(); }
  void close() const;

  // The store's tables of relations in their definition order, and their time column ("" when
  // none); the retracts' memory is no table of relations.
  static const std::vector<std::pair<std::string, std::string>>& TABLES();
  // Every row of one of TABLES (refused with qel::Error otherwise) as objects keyed by column
  // (the JSON columns parsed), in recording order; only those of `connection` when given, and, for a table with a time
  // column, only those recorded at or after `since` (epoch seconds). Empty when there is no store
  // or the table was never written.
  // Whether a retract took a relation of one of `names` (its own or its model's) on `connection`
  // in `schema` at or after `since` (epoch seconds), as the retracts' memory keeps it.
  bool retracted_since(const std::string& connection, const std::optional<std::string>& schema,
                       const std::vector<std::string>& names, double since) const;
  std::vector<Value> table_rows(const std::string& table, const std::optional<std::string>& connection = std::nullopt,
                                std::optional<double> since = std::nullopt) const;

  // The writers open the file read-write for one call (closing this store's reader first) and
  // create the tables when they are missing. Each throws qel::Error when the file cannot be
  // written; a DuckDB file held open by another process blocks them (StoreHeld, after the openers'
  // wait). For a writer that records (a landing, a capture), a file that is no DuckDB database is
  // moved aside to "<name>.corrupt-<stamp>" (its write-ahead log beside it, nothing deleted) and a
  // new store started, told once through StoreNotices::moved_aside; the others throw StoreBroken.
  // A writer makes a new store, and moves a broken one aside, only under the lock on
  // "<name>.lock" beside it, and moves only the file it found broken there (by device and inode):
  // of several processes that find one broken file, one moves it and the others use its new store.

  // From now on the writers keep the file open read-write, with its lock, until close() or the
  // store's end, and the readers read through that connection: a caller that records many times
  // (a seed run's landings) opens the file once. Opens nothing by itself.
  void keep_writer() { keep_writer_ = true; }
  // With keep_writer and a store file, starts opening the kept writer on another thread when it is
  // not open yet, so that its open (a DuckDB instance and the schema check) overlaps the caller's
  // own wait (a seed run's first load); the next writer or reader call takes it, or waits for it,
  // and an opener's failure is that call's. Does nothing otherwise.
  void open_writer_ahead();
  // With keep_writer: opens the kept writer now when it is not open, waiting up to `wait` for a
  // file another process holds (the one wait, whatever set_lock_wait says); throws as the writers
  // do.
  void hold_writer(std::chrono::milliseconds wait);

  // Writes (replaces) one landed record, unless the store holds a later landing of the relation or
  // a retract whose mark took this landing (a landing recorded late, which the drop already took):
  // later by the ledger's sequence, never by the clock. Answers whether it was written.
  bool record_landed(const LandedRecord& record);
  // The largest number of the ledger's sequence the store holds (a landed record's, a retract's
  // mark); 0 when there is no store or it holds none. A reader: it waits as set_lock_wait says.
  // Throws SequenceNoRoom for a number past SEQUENCE_MAX.
  long long sequence_seen() const;
  // The landed records, oldest first, as objects keyed by the column names above (JSON columns
  // parsed); only those of `connection` when given. Empty when there is no store.
  std::vector<Value> landed(const std::optional<std::string>& connection = std::nullopt);
  // Removes the landed records that the removals name; answers how many went. No store: 0. A
  // retract's removal with `mark` is remembered (retracted_relations) in the same write.
  long long remove_landed(const std::vector<LandedRemoval>& removals);
  // Records a captured relation with its primary key, replacing an earlier capture.
  void record_relation(const std::string& connection, const std::optional<std::string>& database,
                       const std::string& schema, const std::string& table,
                       const std::vector<std::string>& primary_key);
  // Records the relations seen on one connection in one write: each (schema, table) pair not yet
  // captured is added with no primary key, one already captured keeps its recorded key and gets
  // the new capture time. With `complete_sweep` the connection's captured relations (of the same
  // database) that were not seen are forgotten, their columns with them; answers those, each as
  // "schema.table" (the table alone without a schema), in capture order.
  std::vector<std::string> capture_relations(
      const std::string& connection, const std::optional<std::string>& database,
      const std::vector<std::pair<std::optional<std::string>, std::string>>& seen, bool complete_sweep);
  // As capture_relations, in the same write: the columns read replace each relation's recorded
  // columns (a primary key the catalog names replaces the recorded one), a column list that
  // differs from the relation's newest version adds a pending version (the first list seen is
  // version 1, nothing to carry through), a sweep's forgotten relations lose their versions, and
  // the staging leftovers are recorded.
  CaptureResult record_capture(const std::string& connection, const std::optional<std::string>& database,
                               const Capture& capture, bool complete_sweep);
  // Marks every version of each relation named by `pending` (records as pending_changes gives
  // them) up to its "version_n" as carried through; answers how many versions changed.
  long long incorporate(const std::vector<Value>& pending);

 private:
  struct Captured;
  // A file by its device and inode.
  struct FileId {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    bool operator==(const FileId&) const = default;
  };
  // A read-write connection and the file it opened (none when the path changed while it opened).
  struct Writer {
    std::unique_ptr<duck::Connection> con;
    std::optional<FileId> file;
  };
  struct Opened {
    std::shared_ptr<duck::Database> db;
    std::optional<FileId> file;
  };
  // How an opener treats the file: a reader's open, a writer's (which makes a missing store under
  // the lock beside it), or a writer's that also moves a broken store aside.
  enum class Opening { Read, Write, Repair };

  // The file at `path` (not through a link); none when nothing is there.
  static std::optional<FileId> file_at(const std::string& path);
  std::string lock_path() const { return path_ + ".lock"; }
  // The read-only connection, opened on first use (the kept writer when there is one); null when
  // there is no store file.
  duck::Connection* reader() const;
  // The read-write connection of one writer call, the reader closed first: the kept one (opened
  // when missing), else one opened into `own` for the call. `file`: the file it opened.
  duck::Connection* writer(std::unique_ptr<duck::Connection>& own, std::optional<FileId>& file, bool repair = true);
  // One connection's captured relations and columns, read in one query each on first use.
  const Captured& captured(const std::string& connection) const;

  // Moves the writer opened ahead, once it is open, into writer_; throws the opener's failure.
  void take_writer_ahead() const;
  // The file opened with `config`, waiting as set_lock_wait says (or `wait` when given); a held
  // file past the wait is StoreHeld, a broken one StoreBroken (or moved aside, with Repair).
  Opened open_file(const std::map<std::string, std::string>& config,
                   std::optional<std::chrono::milliseconds> wait = std::nullopt, Opening how = Opening::Read) const;
  // One try of open_file; `suspect`: a try found the file broken outside the lock, so this one
  // looks under it.
  Opened try_open(const std::map<std::string, std::string>& config, Opening how, bool& suspect) const;
  // A read-write connection with the tables in place; a broken file is moved aside first (with
  // `repair`; StoreBroken without).
  Writer open_writer(std::optional<std::chrono::milliseconds> wait = std::nullopt, bool repair = true) const;
  // With the lock beside the store held: moves the file at the path aside (its write-ahead log
  // with it) when it is still `broken`, and tells where. Answers whether it moved it.
  bool set_aside(const FileId& broken) const;
  // One writer call: `body` on the writer, under the process's write lock; a file found broken
  // while it runs is moved aside and `body` runs once more on a new store (with `repair`: a call
  // that records; one that only reads or takes away has nothing to gain from a new store, and
  // throws StoreBroken).
  template <class Body>
  auto write(Body&& body, bool repair = true);

  std::string path_;
  mutable std::unique_ptr<duck::Connection> con_;
  mutable std::unique_ptr<duck::Connection> writer_;
  mutable std::optional<FileId> writer_file_;  // the file writer_ opened
  bool keep_writer_ = false;
  mutable std::map<std::string, std::shared_ptr<Captured>> captured_;
  // The kept writer while another thread opens it (see open_writer_ahead).
  mutable std::future<Writer> writer_ahead_;
  mutable std::atomic<long long> lock_wait_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(LOCK_WAIT).count()};
  StoreNotices notices_;
  mutable std::atomic<bool> told_waiting_{false};
  std::stop_source cancel_wait_;
};

}  // namespace qel::metadata::store
