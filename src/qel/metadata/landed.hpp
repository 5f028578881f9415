// The record of landed relations: after a load, what landed where, with the column types of the
// file that was loaded, checked against the target where the check is cheap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"

namespace qel::federation::haulwright {
class Haulwright;
}

namespace qel::metadata::landed {

// What landed, as the store records it; record_and_verify fills `verified` and `verified_rows`.
using Landing = store::LandedRecord;

// What a query of the target says of one relation: whether it stands (none: not asked, on an
// engine this process cannot query, or the query failed for another reason, told in `why`) and
// its row count when it was counted.
struct Presence {
  std::optional<bool> present;
  std::optional<long long> rows;
  std::string why;
};
// Looks for `relation` (its own name, in `schema`) on a DuckDB or SQLite file target, in this
// process: its rows counted, and when that fails, the catalog asked whether it is there at all.
// Other targets are not asked.
Presence look_on_target(const std::string& target_url, const std::optional<std::string>& schema,
                        const std::string& relation);

// Writes one record of `landing` to the project's metadata store (replacing an earlier record of
// the same relation). On a DuckDB or SQLite file target it first counts the relation's rows in
// the process (look_on_target): `verified` says the relation was queried and found, with its
// count; other targets are recorded unverified. A relation the query finds gone (dropped between
// its load and this record) is not recorded. Answers {"connection", "relation", "verified",
// "verified_rows", "absent"}. Throws qel::Error when the store cannot be written.
Value record_and_verify(const std::string& project_dir, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing);
// The same on a store the caller holds (one that keeps its writer open records many landings
// with one opening of the file).
Value record_and_verify(store::MetadataStore& store, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing);

// The landings of one run (a seed run's loads), each recorded on the project's metadata store as
// it comes, the store opened for that write and closed again at once: it is held only while it is
// written, never while anything else is waited for (a load, the warehouse, the next landing), so
// another run waits for it no longer than a write. A landing never waits on the store, nor is it
// lost to it: one that finds the store held by another process is kept, and a thread of the
// recorder's waits for the store (up to `wait`, holding nothing, telling `note` once in one line
// that names the file and the holder) while the loads go on, then records what was kept; once a
// wait has run out, later landings try once. finish() records what is still kept, or tells `warn`
// which landings were not recorded. A store moved aside as broken is told to `warn` too.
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
  // store), and recorded now, or kept while the store is held (one found gone is neither);
  // answers as record_and_verify.
  Value record(const std::string& target_url, const Landing& landing);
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

  store::MetadataStore store_;
  Notices notices_;
  std::chrono::milliseconds wait_;
  mutable std::mutex m_;
  std::vector<store::LandedRecord> kept_;
  std::condition_variable cv_;  // a write has ended, or begun to wait for the store
  bool busy_ = false;           // a thread writes the store (or waits for it): it alone uses `store_`
  bool store_wait_ = false;     // that thread waits for a store another process holds
  bool waits_ = true;           // a wait may still be made (none has run out)
  bool finished_ = false;
  bool last_held_ = false;  // the last write found the store held
  std::string held_;        // what the store said when it was last found held
  std::string failure_;     // the last failure of a write, other than a held store
  std::thread waiter_;
};

// record_and_verify on a run's recorder.
Value record_and_verify(LandingRecorder& recorder, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing);

}  // namespace qel::metadata::landed
