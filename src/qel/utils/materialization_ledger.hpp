// The materialization ledger: where the project's nodes landed, on every engine. Seed, retract
// and the federation executor change it; retract, the federated verbs, diagnosis and the assistant
// read it. Every change is reported to the operation journal (`note_relation`): a landing as
// "landed", a removal as "dropped", so a journaled command is attributed what it touched without
// reporting anything itself.
//
// File: <project>/.qel/materializations.json, one JSON object
//
//   {"version": 1, "sequence": N, "entries": [ENTRY, ...]}
//
// with the entries oldest first. `sequence` is the last number given to a landing; it only grows
// (a removal leaves it), so it orders landings and drops whatever the wall clock does. A ledger
// written before it was kept has none: its sequence is its largest entry's `seq`, else 0. ENTRY is an object with these
// keys, in this order:
//
//   name         text         the node's name (a seed's file stem)
//   alias        text         the node's alias ("" when it has none)
//   connection   text         the profiles.yml output it landed on
//   landed_in    text         what that output reached when it landed
//                             (integration::linkwright::identity_of: a file's real path; engine,
//                             host, port and database for a server; an object store's base URL);
//                             an entry written before it was kept has none, and nothing tells
//                             which database its output named then
//   held         text         what told this landing of the relation from another in the
//                             warehouse's catalog right after it (metadata::landed::
//                             held_identities: "pg:<oid>/<relfilenode>"); absent where the engine
//                             keeps no such identity, where it could not be read, and in an
//                             entry written before it was kept: a drop then checks nothing more
//   engine       text         that output's type ("postgres", "s3", ...)
//   schema       text | null  the schema of the relation; null for an object-store object
//   relation     text         the relation as landed ("analytics.orders"), or the object's path
//   kind         text         "seed", "table", "view", "snapshot", "object", ...
//   lane         text         how it landed ("seed", "federation", "sling-direct", ...)
//   rows         int | null   rows landed, when known (never negative)
//   recorded_at  number       wall clock of the record, seconds since the epoch, for people to read
//   seq          int          the landing's number in the ledger's sequence, given under its lock;
//                             an entry written before it was kept has none and counts as 0,
//                             older than every mark a drop takes
//
// Recording the same node again at the same place (connection, schema, relation, name, alias, and
// what the connection reached, same_landed_in: an entry without `landed_in` counts as the same) replaces the
// earlier entry, which moves to the end; another place keeps both entries, so the first and the
// last entry of a node can differ, and a table landed under one output name in two databases (the
// output's path edited, another profiles folder) is recorded twice. Writes replace the file whole (temporary file and
// rename) under an exclusive lock on "<file>.lock", so readers never see half a file and
// concurrent writers, threads or processes, never lose each other's entries.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::utils::materialization_ledger {

// The ledger file could not be read or written; the message names the file. A ledger that is there
// but cannot be read (not a file, not JSON, empty, of another shape) is told in one line that says
// what to do and why moving it aside is no remedy: every reader and writer refuses it alike.
struct LedgerError : Error {
  using Error::Error;
};

// One landing, as `record` takes it.
struct Landing {
  std::string name;
  std::string alias;
  std::string connection;
  std::string engine;
  std::optional<std::string> schema;
  std::string relation;
  std::string kind;
  std::string lane;
  std::optional<long long> rows;                        // a negative count means unknown and is stored as null
  std::optional<std::string> landed_in = std::nullopt;  // identity_of the connection it landed through
  std::optional<std::string> held = std::nullopt;       // the relation's identity in its catalog then
};

// Which entries a removal takes away: those on `connection` whose name, alias or relation (or the
// relation's last dotted part) is `name` as the entry's engine keeps names (stored_name), and,
// when both sides state a schema, whose schema equals `schema` ignoring ASCII case; with `mark`
// (the ledger's sequence as the drop began, see `mark`), only those numbered at or below it, so a
// landing recorded while the drop ran stays until it is checked against the warehouse; with
// `landed_in` (what the drop's connection reached), only those that landed there or that were
// written before entries kept it: an entry of another database under the same output name stays.
struct Removal {
  std::string connection;
  std::optional<std::string> schema;
  std::string name;
  std::optional<long long> mark = std::nullopt;
  std::optional<std::string> landed_in = std::nullopt;
};

// What `record` wrote: the landing's wall-clock time (for people) and its sequence number (for
// order).
struct Recorded {
  double at = 0;
  long long seq = 0;
};

// A relation or schema name as the engine keeps it: PostgreSQL keeps the first 63 bytes (never
// half a character), every other engine the whole name. Two names of one engine reach one
// relation when these agree; the ledger and retract compare names this way.
std::string stored_name(const std::string& engine, const std::string& name);
// A relation or schema name that a landing hands the transfer tool (as
// dialects::sling_target_object writes it) as the engine's catalog tells names apart: stored_name
// with its ASCII letters lower-cased on DuckDB and SQLite, whose catalogs take "UPPER" and "upper"
// for one relation even when both are quoted; PostgreSQL keeps the case, since a name that is not
// plain lower case is handed quoted. Letters beyond ASCII keep their case. Two names of one engine
// that agree here land on one relation.
std::string catalog_name(const std::string& engine, const std::string& name);

// <project made absolute>/.qel/materializations.json. Pure.
std::string ledger_path(const std::string& project_dir);

// The entries oldest first; an empty list while no ledger file exists. Throws LedgerError when the
// file exists but cannot be read or is not a ledger.
std::vector<Value> read_entries(const std::string& project_dir);

// The names and aliases of every entry, trimmed and lower-cased, without empty ones, each once,
// in ledger order: the relations the project made, as the assistant must never declare them
// sources. Throws LedgerError as read_entries does.
std::vector<std::string> ledger_names(const std::string& project_dir);

// The room one entry may take in the ledger's file, as the up-front check counts it.
inline constexpr std::size_t ENTRY_ROOM_BYTES = 1024;
// The up-front check of a run that lands or drops, before its first load or drop: the ledger reads
// (LedgerError as read_entries), and its folder takes what the run's writes will need: the ledger's
// lock, a temporary file beside it with room for the whole ledger and `added` more entries
// (ENTRY_ROOM_BYTES each), and, over a ledger that is there, the rename of that file (holding the
// ledger's own bytes) over it; else LedgerError in one line naming the folder and why (a full disk,
// an immutable ledger). So a run never changes the warehouse and then finds it cannot record the
// change. With `make_folder` a missing `.qel` is made (a run that lands writes there anyway);
// without it a missing `.qel` holds nothing to keep in step and passes. Answers the entries.
// With StoreNumber::Later the room is counted from the ledger and the number kept beside the
// metadata store only: the caller has the store's own rows read alongside its work
// (metadata::store::ask_sequence_ahead) and calls check_room before its first change.
enum class StoreNumber { Now, Later };
std::vector<Value> check_writable(const std::string& project_dir, bool make_folder, std::size_t added = 0,
                                  StoreNumber store_number = StoreNumber::Now);
// check_writable's room for `added` more landings, counted again with the store's own number
// (awaited when it is being read); LedgerError in the same words when there is none.
void check_room(const std::string& project_dir, std::size_t added);

// Appends one landing (creating the ledger) and reports it to the journal as "landed"; answers its
// time and its sequence number, which the record of landed relations takes too. Throws
// LedgerError when the ledger cannot be read or written; an unreadable ledger is never replaced.
Recorded record(const std::string& project_dir, const Landing& landing);
// Appends several landings in one write, in order, as `record` does each (one time for all, the
// next numbers of the sequence in their order); answers the first one's.
Recorded record_many(const std::string& project_dir, const std::vector<Landing>& landings);

// The ledger's sequence now, read under its lock (0 while there is no ledger): a drop takes its
// mark before it begins, and every landing recorded after that has a larger number. Throws
// LedgerError as read_entries does.
long long mark(const std::string& project_dir);

// Removes every entry that one of `removals` matches, reports each as "dropped" and answers how
// many were removed. A missing ledger removes nothing. Throws LedgerError as `record` does.
long long remove_many(const std::string& project_dir, const std::vector<Removal>& removals);
// Sets the row count of the entry numbered `seq` (what the warehouse was found to hold after the
// landing); false when no entry has that number (a retract took it). Throws LedgerError as
// `record` does.
bool set_rows(const std::string& project_dir, long long seq, long long rows);
// Whether an entry numbered `seq` is still recorded. Throws LedgerError as read_entries does.
bool holds(const std::string& project_dir, long long seq);
// The entries a removal names that its mark kept, each with the index of the first such removal:
// recorded after the drop began, so whether the drop took them only the warehouse can tell.
// Throws LedgerError as read_entries does.
std::vector<std::pair<Value, std::size_t>> recorded_after_marks(const std::string& project_dir,
                                                                const std::vector<Removal>& removals);
// An entry's sequence number (0 for one written before numbers were kept).
long long entry_seq(const Value& entry);
// What an entry's connection reached when it landed; none for an entry written before that was
// kept.
std::optional<std::string> entry_landed_in(const Value& entry);
// Whether two of what connections reached (`landed_in`) are one database: the same text, or two
// paths of one file or folder that is there (a hard link of a DuckDB file names it too).
bool same_landed_in(const std::string& a, const std::string& b);

}  // namespace qel::utils::materialization_ledger
