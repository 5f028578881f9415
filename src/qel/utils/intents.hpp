// Intents of changes under way: a small file written before a change to the warehouse begins
// and removed once its records follow it, so that a run that ends before its records (killed
// outright, or stopped while the change ran) leaves behind what it was doing. The next run finds
// the intents whose owner has ended and settles each with the warehouse.
//
// Files: <project>/.qel/intents/<kind>-<ms>-<random>.json, readable by their owner only, one JSON
// object:
//
//   kind      text    what changes ("drop": a retract's drop; "dbt": a dbt command that lands)
//   owner     object  {"host", "pid", "started"}: the process that writes it (process::start_time
//                     of the pid, so a reused pid is told apart)
//   written   number  wall clock of the first write, seconds since the epoch, for people to read
//   ...       the kind's own members
//
// The owner check is shared with the staging intents of loads (federation::staging). An intent is
// written through a temporary file named after its writer (".<name>.tmp-<pid>.<started>.<host
// mark>-XXXXXX"): one that a writer killed midway left is removed by the next look at the folder
// (any, left_behind) once that writer has ended, never while it may still rename it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::utils::intents {

// A process named for good on its machine.
struct Owner {
  std::string host;
  long long pid = 0;
  long long started = 0;  // process::start_time of the pid; 0 when unknown
};

// This process.
Owner this_process();
// This machine's name ("" when it cannot be read).
std::string host_name();
// Whether `owner` is known to have ended: no process has its pid any more (or only a zombie), or
// the pid now names a process that started later. An owner of another host, or one without a pid,
// cannot be judged here and counts as alive.
bool ended(const Owner& owner);
// The owner an intent names (its "owner" member, or the flat "owner"/"host"/"owner_started" of the
// staging intents); absent when it names none.
std::optional<Owner> owner_of(const Value& intent);

// <project made absolute>/.qel/intents.
std::string intents_dir(const std::string& project_dir);

// Writes a new intent of `kind` (a word) holding `body`'s members and its owner, this process.
// Answers its path. Throws qel::Error when it cannot be written: the change must not begin then.
std::string begin(const std::string& project_dir, const std::string& kind, const Value& body);
// Replaces the members of the intent at `path` with `body`'s (its kind, owner and time kept).
// Throws qel::Error when it cannot be written.
void update(const std::string& path, const Value& body);
// Removes the intent (one already gone is fine). Throws qel::Error when it stays.
void complete(const std::string& path);

// One intent a run that has ended left behind.
struct Left {
  std::string path;
  Value intent;  // the whole object, owner and kind included
};
// Whether the project holds any intent at all (one look at the folder), so a run with nothing to
// settle reads nothing more; with `kind`, any of that kind, its owner alive or not (a change of
// that kind is under way, or its records are owed). Without `kind` it also sweeps the temporary
// files that writers killed midway left; with one it only reads.
bool any(const std::string& project_dir, const std::string& kind = "");
// Moves a file of intents that cannot be read (damaged after it was written whole, so no run could
// settle it) to "<path>.damaged-<stamp>", which no look at its folder reads again (nothing
// deleted), and says so once in one warning line: "The <what> <path> cannot be read (<why>): set
// aside as <name>. <owed>." One already gone (settled, or set aside by another run) is left unsaid.
void set_aside_damaged(const std::string& path, const std::string& what, const std::string& why,
                       const std::string& owed);
// The intents of `kind` whose owner is alive (a change of that kind under way, or its records
// owed), as they read now; one that cannot be read is passed over (left_behind sets it aside).
std::vector<Value> under_way(const std::string& project_dir, const std::string& kind);
// The intents of `kind` whose owner has ended, oldest first; those of live owners and of other
// hosts are left alone. A file of the kind's name that is no intent (not JSON, no object, another
// kind, no owner: damaged after it was written whole) could never be settled: it is renamed to
// "<name>.damaged-<stamp>", which no look at the folder reads again (nothing deleted), and said
// once in one warning line naming it and what it may have owed.
std::vector<Left> left_behind(const std::string& project_dir, const std::string& kind);

}  // namespace qel::utils::intents
