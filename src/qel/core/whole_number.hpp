// A whole number read from a value (implemented in value.cpp). A header of its own so that the few
// readers of counts and ports need not widen value.hpp for everyone.
#pragma once

#include <optional>

#include "qel/core/value.hpp"

namespace qel {

// A whole number as a count or a port is read from a value: an integer as it is, a finite float cut
// toward zero, text holding an optionally signed decimal integer (blanks around allowed) as that
// integer; nullopt for anything else (null, booleans, other text, lists, mappings). Each caller
// keeps its own message for a value that is no whole number.
std::optional<long long> as_whole_number(const Value& v);

}  // namespace qel
