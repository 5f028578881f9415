// The record of landed relations: after a load, what landed where, with the column types of the
// file that was loaded, checked against the target where the check is cheap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"

namespace qel::federation::haulwright {
class Haulwright;
}
namespace qel::duck {
class Connection;
}

namespace qel::metadata::landed {

// What landed, as the store records it; record_and_verify fills `verified` and `verified_rows`.
using Landing = store::LandedRecord;

// What a query of the target says of one relation: whether it stands (none: not asked, or the
// query failed for another reason than the relation's absence, told in `why`) and its row count
// when it was counted.
struct Presence {
  std::optional<bool> present;
  std::optional<long long> rows;
  std::string why;
};
// Looks for `relation` (its own name, in `schema`) on the target the way the target's drops reach
// it: a DuckDB or SQLite file in this process, any other database through the transfer tool of
// `layer` (its answer's file under `workdir`'s .qel/tmp). Its rows are counted; when the count
// says the relation is not there (dialects::GONE_MARKERS, no connect failure), the catalog is asked
// whether it is there at all, names compared as the catalog tells them apart (ASCII case folded,
// as the engine keeps them), so a name spelled otherwise than the load spelled it is never taken
// for a gone relation. An object store or file target, and any database without `layer` but a
// file, is not asked. With `probe` (an in-memory DuckDB connection that the caller holds open
// anyway), a DuckDB file is attached to it read-only for the look rather than opened in a DuckDB
// of its own, whose start costs a small seed more than its load; a file another process holds is
// then opened as without it, waiting for the file.
Presence look_on_target(const std::string& target_url, const std::optional<std::string>& schema,
                        const std::string& relation, const federation::haulwright::Haulwright* layer = nullptr,
                        const std::string& workdir = ".", duck::Connection* probe = nullptr);

// What tells one landing of each of `relations` ((schema, name), names as the catalog keeps them,
// ASCII case folded on DuckDB) from another, read from the catalog of the database `target_url`
// names now, in order; none where no such relation stands. On PostgreSQL the relation's identity,
// "pg:<oid>/<relfilenode>" (a rebuild makes a new relation, a refill by TRUNCATE a new file). A
// DuckDB file gives a rebuilt table no identity that outlives a reopen (its oids are numbered anew
// as the file opens), so there it is the mark a landing of qel's leaves in the relation's comment
// (mark_landings), "duckdb:<mark>", and "duckdb:" for a relation that holds none (rebuilt since by
// a program that leaves none). Every other engine answers none for all (SQLite reuses a dropped
// table's pages and keeps no comment). Throws qel::Error with the engine's words when the catalog
// cannot be asked (a DuckDB file another program holds is waited for as every open waits).
std::vector<std::optional<std::string>> held_identities(
    const std::string& target_url, const std::vector<std::pair<std::string, std::string>>& relations);
// A relation just landed: what tells this landing apart now (`held`, held_identities' answer), and
// what told the landing it replaced in place (`before`: a DuckDB relation refilled keeps its
// comment, and with it the mark of whoever landed it last; none where nothing tells).
struct Marked {
  std::optional<std::string> held, before;
};
// Marks each of `relations` as this landing's, where the engine needs a mark to tell landings
// apart (DuckDB: a line "qel-landing:<uuid>" closing its comment, any text of the comment before
// kept, which a rebuild of the relation leaves behind), under the file's turn, then answers what
// tells each apart. Throws as held_identities does, and when the mark cannot be written.
std::vector<Marked> mark_landings(const std::string& target_url,
                                  const std::vector<std::pair<std::string, std::string>>& relations);
// The marks of qel's landings standing in the database `target_url` names: (schema, name), ASCII
// case folded, to what held_identities answers of each ("duckdb:<mark>"). Read in one look at the
// catalog before a run that may rebuild them, since a rebuild takes the comment, and its mark,
// with it. Only a DuckDB file carries marks: every other engine answers none, and so does a file
// another program holds (tried once, never waited for) or one that cannot be read.
using StandingMarks = std::map<std::pair<std::string, std::string>, std::string>;
StandingMarks standing_marks(const std::string& target_url);
// The line that says a landing replaced `relation` where another project had landed it (what told
// that landing apart, `marked.before`, is none that this project's ledger records); none
// otherwise, and when the ledger cannot be read.
std::optional<std::string> replaced_line(const std::string& project_dir, const Marked& marked,
                                         const std::string& relation);
// The same for many landings of one record: the ledger is read once, at the first landing that
// replaced a mark, however many relations the record holds.
class ReplacedLines {
 public:
  explicit ReplacedLines(std::string project_dir) : project_dir_(std::move(project_dir)) {}
  std::optional<std::string> operator()(const Marked& marked, const std::string& relation);

 private:
  std::string project_dir_;
  bool read_ = false;
  std::optional<std::set<std::string>> recorded_;  // the marks the ledger records; none: unreadable
};

// Writes one record of `landing` to the project's metadata store (replacing an earlier record of
// the same relation in the same place). It first looks for the relation on the target
// (look_on_target): `verified` says the relation was queried and found, with its count. A
// relation the query finds gone (dropped between its load and this record, or its database file
// removed or replaced) is not recorded, and the store's records of it numbered up to this landing
// go too (the warehouse lost an earlier landing with it; no retract is remembered); one the query
// could not settle is recorded unverified. A landing is the relation's whole content
// (a seed's): the count found is recorded as its rows, whatever the load reported. Answers {"connection", "relation",
// "verified", "verified_rows", "absent", "unconfirmed"} (`unconfirmed`: why the target could not
// tell, "" when it did or was not asked), and "unrecorded" (unrecorded_line) when the store kept
// a later landing or drop of the relation while the ledger still records this one. Throws
// qel::Error when the store cannot be written.
Value record_and_verify(const std::string& project_dir, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing);

// The one line for the landings the store did not record (it holds a later landing or drop of
// each by the ledger's numbers) while the materialization ledger still records them; none when
// there are none. A landing the ledger no longer records either (a retract took both) is in step.
std::optional<std::string> unrecorded_line(const std::string& project_dir,
                                           const std::vector<store::LandedRecord>& skipped);

// The landings of one run (a seed run's loads), each recorded on the project's metadata store as
// it comes, the store opened for that write and closed again at once: it is held only while it is
// written, never while anything else is waited for (a load, the warehouse, the next landing), so
// another run waits for it no longer than a write. A landing never waits on the store, nor is it
// lost to it: one that finds the store held by another process is kept, and a thread of the
// recorder's waits for the store (up to `wait` for a process that keeps it, as the store's openers
// wait: runs that take it in turns for their writes do not run it out), holding nothing, telling
// `note` once in one line that names the file and the holder, while the loads go on, then records
// what was kept; once a wait has run out, later landings try once. finish() records what is
// still kept, or tells `warn` which landings were not recorded (and, in a line of their own, the
// relations found gone whose records the store still holds), and tells it unrecorded_line of
// the landings the store would not take. A store moved aside as broken is told to `warn` too.
class LandingRecorder {
 public:
  struct Notices {
    std::function<void(const std::string&)> note;
    std::function<void(const std::string&)> warn;
  };
  LandingRecorder(const std::string& project_dir, Notices notices, std::chrono::milliseconds wait = store::LOCK_WAIT);
  // Ends the wait, if one is under way, without recording what is kept (finish() records it).
  ~LandingRecorder();
  LandingRecorder(const LandingRecorder&) = delete;
  LandingRecorder& operator=(const LandingRecorder&) = delete;

  // One landing, verified as record_and_verify does (the target asked before anything of the
  // store; a server through `layer`, a DuckDB file through `probe`), and recorded now, or kept
  // while the store is held (one found gone takes its relation's records off, now or when it
  // frees, as record_and_verify does); answers as record_and_verify.
  Value record(const std::string& target_url, const Landing& landing,
               const federation::haulwright::Haulwright* layer = nullptr, duck::Connection* probe = nullptr);
  // The run's end: the wait under way ends (when the store frees, or at its bound), what is kept
  // is tried once more, and the store is closed. Answers the model names of the landings that
  // could not be recorded, told to `warn` in one line. Once only.
  std::vector<std::string> finish();
  // The landings kept for the store, for tests.
  std::size_t kept() const;

 private:
  // Records what is kept: one write at a time, so a landing that comes during another's write
  // waits for it to end (the store closed), and one that comes while the store is waited for is
  // kept for that wait.
  void write_now();
  // Opens the kept writer: tries once, then, with a `wait`, waits for the store with
  // `store_wait_` set.
  void open_store(std::chrono::milliseconds wait);
  // The write, by the thread that took it on: opens of the store until nothing is kept, each
  // waiting up to `wait` (zero: trying once). A store found held on a try hands the write to a
  // thread that waits for it, when a wait may still be made.
  void write_all(std::chrono::milliseconds wait);
  // One opening of the store: waits for it up to `wait`, records the kept landings in their order
  // (those that come meanwhile too) and closes it. Answers whether it went through; a failure is
  // kept in `held_` or `failure_`.
  bool write_kept(std::chrono::milliseconds wait);

  std::string project_dir_;
  store::MetadataStore store_;
  Notices notices_;
  std::chrono::milliseconds wait_;
  mutable std::mutex m_;
  // A landing kept for the store: recorded when it frees, or, one found gone, its relation's
  // records taken off then.
  struct Kept {
    store::LandedRecord record;
    bool gone = false;
  };
  std::vector<Kept> kept_;
  std::vector<store::LandedRecord> superseded_;  // written, and not taken: the store holds a later one
  std::condition_variable cv_;                   // a write has ended, or begun to wait for the store
  bool busy_ = false;                            // a thread writes the store (or waits for it): it alone uses `store_`
  bool store_wait_ = false;                      // that thread waits for a store another process holds
  bool waits_ = true;                            // a wait may still be made (none has run out)
  bool finished_ = false;
  bool last_held_ = false;  // the last write found the store held
  std::string held_;        // what the store said when it was last found held
  std::string failure_;     // the last failure of a write, other than a held store
  std::thread waiter_;
};

// record_and_verify on a run's recorder (a DuckDB file looked at through `probe`, as
// look_on_target says).
Value record_and_verify(LandingRecorder& recorder, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing, duck::Connection* probe = nullptr);

}  // namespace qel::metadata::landed
