// A whole number read from a value (implemented in value.cpp). A header of its own so that the few
// readers of counts and ports need not widen value.hpp for everyone.
#pragma once

#include <optional>
#include <string_view>

#include "qel/core/value.hpp"

namespace qel {

// A whole number as a count or a port is read from a value: an integer as it is, a finite float cut
// toward zero, text holding an optionally signed decimal integer (blanks around allowed) as that
// integer; nullopt for anything else (null, booleans, other text, lists, mappings). Each caller
// keeps its own message for a value that is no whole number.
std::optional<long long> as_whole_number(const Value& v);

// The largest number qel's sequences give (the materialization ledger's, which the metadata store
// keeps too, and the execution records'): 2^53 - 1, the largest whole number every JSON reader
// keeps exact. A number read past it is none qel gave: its reader refuses it, or sets aside the
// file that holds it, and never numbers past it.
inline constexpr long long SEQUENCE_MAX = 9007199254740991LL;

// A sequence's number as read from a file or a row: `number` for a whole number from 0 to
// SEQUENCE_MAX; `past_max` for a whole number above it, however large (never saturated into
// range); neither for anything else (absent, negative, no whole number), which each reader takes
// as its own default (an older writer's file, counted as 0).
struct SequenceNumber {
  std::optional<long long> number;
  bool past_max = false;
};
// A JSON value: an integer of any width (a big_integer too) or a float holding a whole number.
SequenceNumber sequence_number(const Value& v);
// A file's text: decimal digits, blanks around allowed.
SequenceNumber sequence_number_in_text(std::string_view text);
// Whether `more` numbers can still be given after `last`, none of them past SEQUENCE_MAX.
constexpr bool sequence_has_room(long long last, long long more = 1) {
  return more >= 0 && last <= SEQUENCE_MAX - more;
}

}  // namespace qel
