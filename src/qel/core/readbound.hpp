// How much of a query's answer a reader keeps when the answer goes to someone who may take only so
// much (the assistant's model): a value is cut where it is read and the rows stop at a byte
// bound, so an engine's answer is never held whole, however large its values or its rows. The
// DuckDB and SQLite readers (duck.hpp, sqlite.hpp) and the transfer tool's JSON-lines reader take
// one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::readbound {

struct Bound {
  // The most rows kept (0: all).
  std::size_t max_rows = 0;
  // A text (or binary) value longer than this keeps its first bytes, never half a character
  // (0: whole).
  std::size_t max_value_bytes = 0;
  // No further row is begun once the values kept hold this many bytes (0: no bound).
  std::size_t max_bytes = 0;
};

// What a bounded read left out.
struct Cuts {
  // Values cut to Bound::max_value_bytes.
  std::size_t values_cut = 0;
  // The rows stopped at Bound::max_bytes: more followed.
  bool bytes_reached = false;
};

// `text` within the bound: its first max_value_bytes bytes (never half a character), counted in
// `cuts` when it was cut.
std::string cut_value(std::string_view text, const Bound& bound, Cuts& cuts);

// How many bytes a value counts against Bound::max_bytes: a text's or a binary's size, 8 for any
// other scalar, a list's or a mapping's JSON text.
std::size_t value_bytes(const Value& v);

// Whether a row that the engine has (`rows` kept before it, holding `kept` bytes of values) may
// be read; marks `cuts` when the bytes say no.
bool may_begin_row(std::size_t rows, std::size_t kept, const Bound& bound, Cuts& cuts);

// One record of a JSON-lines file: its members in the file's order.
using Record = std::vector<std::pair<std::string, Value>>;

// The records of a JSON-lines file (one JSON object a line), read a block at a time within
// `bound`: a text longer than max_value_bytes is cut as it is read (a list or mapping longer than
// that is kept as its JSON text, cut), numbers keep every digit (parse_json_exact), text that is
// not UTF-8 takes U+FFFD, and no record is begun once the bound's bytes are kept, so the file is
// never held whole. Error for a file that cannot be read or a line that is no JSON object.
std::vector<Record> read_json_lines(const std::string& path, const Bound& bound, Cuts& cuts);

}  // namespace qel::readbound
