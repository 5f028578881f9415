// Splitting a command text into words as a POSIX shell does (implemented in text.cpp). A header of
// its own so that the few modules that split commands need not widen text.hpp for everyone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::text {

// Words of a command text as a POSIX shell splits them, nothing expanded: blanks (space, tab,
// newline) separate, single quotes keep everything, double quotes keep all but a backslash before
// " \ $ `, a backslash outside quotes keeps the next character. Each caller words its own refusals.
struct ShellWords {
  std::vector<std::string> words;
  bool unclosed_quote = false;      // a quote runs to the end of the text
  bool trailing_backslash = false;  // the text ends in a backslash outside quotes (kept in the word)
};
ShellWords shell_words(std::string_view s);

// `s` as one word a user may paste into a POSIX shell: a name of letters, digits and "_.-/" as
// it is, anything else (the empty text included) in single quotes, each quote of its own written
// '\''. shell_words reads it back as `s`.
std::string shell_word(std::string_view s);

}  // namespace qel::text
