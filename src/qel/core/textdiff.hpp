// The change from one text to another, line by line, as `diff -u` shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::textdiff {

// Above this many changed lines the middle of the two texts (what lies between their common first
// and last lines) is shown as removed whole and added whole: the answer stays right, only longer,
// and the search never grows with the square of two unrelated large texts.
inline constexpr std::size_t MAX_EDIT_DISTANCE = 1000;

// A unified diff of `before` and `after`: "--- <from>" and "+++ <to>" lines, then hunks headed
// "@@ -l,n +l,n @@" (",1" left out, an empty side counted from the line before it) with `context`
// unchanged lines around each change and a change's removed lines before its added ones; a last
// line without a line break is followed by "\ No newline at end of file". "" when the texts are
// equal. Lines are compared byte for byte, their line breaks included.
std::string unified(std::string_view before, std::string_view after, std::string_view from, std::string_view to,
                    std::size_t context = 3);

}  // namespace qel::textdiff
