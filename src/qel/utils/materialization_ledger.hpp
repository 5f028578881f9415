// The materialization ledger: where the project's nodes landed, on every engine. Seed, retract
// and the federation executor change it; retract, the federated verbs, diagnosis and the assistant
// read it. Every change is reported to the operation journal (`note_relation`): a landing as
// "landed", a removal as "dropped", so a journaled command is attributed what it touched without
// reporting anything itself.
//
// File: <project>/.qel/materializations.json, one JSON object
//
//   {"version": 1, "entries": [ENTRY, ...]}
//
// with the entries oldest first. ENTRY is an object with these keys, in this order:
//
//   name         text         the node's name (a seed's file stem)
//   alias        text         the node's alias ("" when it has none)
//   connection   text         the profiles.yml output it landed on
//   engine       text         that output's type ("postgres", "s3", ...)
//   schema       text | null  the schema of the relation; null for an object-store object
//   relation     text         the relation as landed ("analytics.orders"), or the object's path
//   kind         text         "seed", "table", "view", "snapshot", "object", ...
//   lane         text         how it landed ("seed", "federation", "sling-direct", ...)
//   rows         int | null   rows landed, when known (never negative)
//   recorded_at  number       wall clock of the record, seconds since the epoch, taken under the
//                             ledger's lock (so it orders the entry against a removal's `before`)
//
// Recording the same node again at the same place (connection, schema, relation, name, alias)
// replaces the earlier entry, which moves to the end; another place keeps both entries, so the
// first and the last entry of a node can differ. Writes replace the file whole (temporary file and
// rename) under an exclusive lock on "<file>.lock", so readers never see half a file and
// concurrent writers, threads or processes, never lose each other's entries.
#pragma once

#include <optional>
#include <string>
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
  std::optional<long long> rows;  // a negative count means unknown and is stored as null
};

// Which entries a removal takes away: those on `connection` whose name, alias or relation (or the
// relation's last dotted part) is `name` as the entry's engine keeps names (stored_name), and,
// when both sides state a schema, whose schema equals `schema` ignoring ASCII case; with `before`
// (seconds since the epoch: when the drop began), only those recorded before it, so a landing made
// while the drop ran stays.
struct Removal {
  std::string connection;
  std::optional<std::string> schema;
  std::string name;
  std::optional<double> before = std::nullopt;
};

// A relation or schema name as the engine keeps it: PostgreSQL keeps the first 63 bytes (never
// half a character), every other engine the whole name. Two names of one engine reach one
// relation when these agree; the ledger and retract compare names this way.
std::string stored_name(const std::string& engine, const std::string& name);
// A relation or schema name that a landing hands the transfer tool (unquoted, as
// dialects::sling_target_object writes it) as the engine's catalog tells names apart: stored_name
// with its ASCII letters lower-cased on DuckDB and SQLite, whose catalogs take "UPPER" and "upper"
// for one relation even when both are quoted, and on PostgreSQL, which keeps a quoted name's case
// but folds an unquoted one. Letters beyond ASCII keep their case on all three. Two names of one
// engine that agree here land on one relation.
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

// Appends one landing (creating the ledger) and reports it to the journal as "landed"; answers its
// `recorded_at`, which the record of landed relations takes as the landing's time. Throws
// LedgerError when the ledger cannot be read or written; an unreadable ledger is never replaced.
double record(const std::string& project_dir, const Landing& landing);
// Appends several landings in one write, in order, as `record` does each (one time for all).
double record_many(const std::string& project_dir, const std::vector<Landing>& landings);

// Removes every entry that one of `removals` matches, reports each as "dropped" and answers how
// many were removed. A missing ledger removes nothing. Throws LedgerError as `record` does.
long long remove_many(const std::string& project_dir, const std::vector<Removal>& removals);

}  // namespace qel::utils::materialization_ledger
