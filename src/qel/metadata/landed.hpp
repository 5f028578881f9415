// The record of landed relations: after a load, what landed where, with the column types of the
// file that was loaded, checked against the target where the check is cheap.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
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

// Writes one record of `landing` to the project's metadata store (replacing an earlier record of
// the same relation in the same place). It first looks for the relation on the target
// (look_on_target): `verified` says the relation was queried and found, with its count. A
// relation the query finds gone (dropped between its load and this record) is not recorded; one
// the query could not settle is recorded unverified. Answers {"connection", "relation",
// "verified", "verified_rows", "absent", "unconfirmed"} (`unconfirmed`: why the target could not
// tell, "" when it did or was not asked). Throws qel::Error when the store cannot be written.
Value record_and_verify(const std::string& project_dir, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing);

// The landings of one run (a seed run's loads), recorded on one store that keeps its writer open
// from the first of them to finish(). A landing never waits on the store, nor is it lost to it:
// one that finds the file held by another process is kept, the run waits for the store once (on a
// thread of its own while its loads go on, telling `note` one line that names the file and the
// holder), and what it kept is recorded as soon as the store frees. finish() records what is
// still kept, or tells `warn` which landings were not recorded. A store moved aside as broken is
// told to `warn` too.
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

  // The store's writer starts opening on another thread while the caller's first load runs
  // (MetadataStore::open_writer_ahead); nothing while the store is known to be held.
  void open_writer_ahead();
  // One landing, verified as record_and_verify does (a server through `layer`), recorded now or
  // kept while the store is held (one found gone is neither); answers as record_and_verify.
  // Throws what the store throws otherwise.
  Value record(const std::string& target_url, const Landing& landing,
               const federation::haulwright::Haulwright* layer = nullptr, duck::Connection* probe = nullptr);
  // The run's end: the wait under way ends (when the store frees, or at its bound), what is kept
  // is recorded, and the store is closed. Answers the model names of the landings that could not
  // be recorded, told to `warn` in one line. Once only.
  std::vector<std::string> finish();
  // The landings kept for the store, for tests.
  std::size_t kept() const;

 private:
  // Records the kept landings in their order; those the store refuses stay kept (throws then).
  void record_kept();
  void wait_for_store();

  std::string project_dir_;
  store::MetadataStore store_;
  Notices notices_;
  std::chrono::milliseconds wait_;
  mutable std::mutex m_;
  std::vector<store::LandedRecord> kept_;
  bool waiting_ = false;  // the one wait is under way
  bool waited_ = false;   // the one wait has begun (it is never taken again)
  bool finished_ = false;
  std::string held_;  // what the store said when it was last found held
  std::future<void> waiter_;
};

// record_and_verify on a run's recorder (a DuckDB file looked at through `probe`, as
// look_on_target says).
Value record_and_verify(LandingRecorder& recorder, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing, duck::Connection* probe = nullptr);

}  // namespace qel::metadata::landed
