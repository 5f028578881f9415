// What the files of qel.metadata.store share beyond its header: the bound form of an optional, a
// JSON cell read back, the time a write stamps, one transaction, and the capture's write, which
// record_capture runs on its writer. Private to the module.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/duck.hpp"
#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"

namespace qel::metadata::store::detail {

// `v` as a statement binds it: its value, else null.
template <class T>
Value opt(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// A JSON text cell parsed, else `fallback` (not text, or no JSON).
Value parsed_or(const Value& cell, const Value& fallback);

// The settings of a writer's open (and of a reader in the process that holds the writer).
const std::map<std::string, std::string>& writer_config();

// DuckDB's words for a file that is no database, or one whose blocks cannot be read back.
bool is_broken_file(std::string_view what);

// StoreBroken's text for the file at `path`: what it is and what to do.
std::string broken_text(const std::string& path);

// Now, in UTC, as the writes stamp their rows ("YYYY-MM-DD HH:MM:SS", cast to a timestamp).
std::string utc_now();

// Runs `body` in one transaction on `con`, rolled back when it throws.
template <class Body>
void in_transaction(duck::Connection& con, Body&& body) {
  con.query("BEGIN TRANSACTION");
  try {
    body();
    con.query("COMMIT");
  } catch (...) {
    // The body's failure is what the caller hears of; a rollback that fails too (the connection
    // gone) leaves the transaction to end with the connection.
    try {
      con.query("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

// Raises the number kept beside the store at `store` (its path) to `seq`, in place: a writer calls
// it with the store open, whose lock makes the writers of all processes take turns. A failure
// costs nothing now: the store holds the number, which sequence_floor asks for when the file is
// gone.
void keep_sequence(const std::string& store, long long seq);

// record_capture's write on the writer `con`: one transaction, which answers what the capture
// changed.
CaptureResult capture_into(duck::Connection* con, const std::string& connection,
                           const std::optional<std::string>& database, const Capture& capture, bool complete_sweep);

}  // namespace qel::metadata::store::detail
