// Regular expressions over PCRE2 (UTF and UCP), compiled once and shared between threads.
//
// Patterns, replacement templates and results follow Python's re module: Python's \Z (very end
// of the text) and \uXXXX / \UXXXXXXXX escapes are understood, lines end at \n only. One Regex
// may be used from many threads at once: each call has its own match block.
//
// Subject text that is not valid UTF-8 is matched in its decoded form (text::decode_utf8: each
// invalid sequence becomes U+FFFD); offsets and returned text then refer to that decoded form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/errors.hpp"

namespace qel {

class Regex {
 public:
  enum Flags : std::uint32_t {
    NONE = 0,
    IGNORECASE = 1u << 0,
    MULTILINE = 1u << 1,
    DOTALL = 1u << 2,
    VERBOSE = 1u << 3,
  };

  struct Match {
    // Group 0 is the whole match; an unmatched group is absent. Offsets are byte offsets.
    std::vector<std::optional<std::string>> groups;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // npos,npos when unmatched
    std::vector<std::string> names;                          // names[i] for group i, "" if none
    std::string str(std::size_t i = 0) const;                // "" when unmatched
    // The named group's text (nullopt when unmatched); std::out_of_range for a name the
    // pattern does not have.
    std::optional<std::string> named(std::string_view name) const;
    std::size_t start(std::size_t i = 0) const { return spans.at(i).first; }
    std::size_t end(std::size_t i = 0) const { return spans.at(i).second; }
  };

  // PCRE2's match limits (backtracking steps, depth, heap) ran out before the search could
  // decide: the pattern is too costly for that text (catastrophic backtracking).
  struct LimitError : Error {
    using Error::Error;
  };

  // Many searches in a row on one thread (each line of a file): one match block serves them all
  // and the subject is not checked again. Not to be shared between threads; the Regex must
  // outlive it.
  class Finder {
   public:
    explicit Finder(const Regex& re);
    ~Finder();
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;
    // Whether the pattern matches anywhere in `valid_utf8`, which must be valid UTF-8 (as
    // text::decode_utf8 gives). Throws LimitError as search does.
    bool found(std::string_view valid_utf8);

   private:
    const Regex& re_;
    void* md_;
  };

  // Throws qel::Error naming the pattern and PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, std::uint32_t flags = NONE);

  // Matching failures other than "no match" throw qel::Error (LimitError for PCRE2's match
  // limits).
  // A `pos` past the end means the end; one inside a multi-byte character means the next one.
  // First match anywhere from `pos`.
  std::optional<Match> search(std::string_view s, std::size_t pos = 0) const;
  // Match anchored at `pos` (need not reach the end).
  std::optional<Match> match(std::string_view s, std::size_t pos = 0) const;
  // Match of the whole text.
  std::optional<Match> fullmatch(std::string_view s) const;
  bool contains(std::string_view s) const { return search(s).has_value(); }
  // Every non-overlapping match, left to right (empty matches advance by one code point).
  std::vector<Match> finditer(std::string_view s) const;
  // Group 1 of each match when the pattern has groups ("" when it did not take part), else the
  // whole match. Unlike Python, several groups still give group 1, not tuples: use finditer.
  std::vector<std::string> findall(std::string_view s) const;
  // Replacement template as Python's: \1..\99 and \g<name> / \g<1> references (an unmatched
  // group gives ""), \n \t \r \f \v \a \b \\ escapes, \0 and three-digit octal escapes, other
  // escaped punctuation kept as written. A reference to a group the pattern lacks, or an escaped
  // unknown letter, throws qel::Error (even when nothing matches). count 0 replaces all.
  std::string sub(std::string_view repl, std::string_view s, std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& fn, std::string_view s, std::size_t count = 0) const;
  // The text between matches, as Python's re.split; captured groups are not put in the result.
  std::vector<std::string> split(std::string_view s) const;

  const std::string& pattern() const { return pattern_; }
  // Python's re.escape: a backslash before each character special in a pattern (ASCII
  // punctuation of the syntax and whitespace); everything else, non-ASCII included, as is.
  static std::string escape(std::string_view s);

 private:
  std::string pattern_;
  std::shared_ptr<void> code_;      // pcre2_code, read-only after construction
  std::vector<std::string> names_;  // one per group, group 0 included
  // One attempt on valid UTF-8 `s` from the character boundary `pos`, using the caller's
  // PCRE2 match block.
  std::optional<Match> run(std::string_view s, std::size_t pos, std::uint32_t opts, void* match_data) const;
  // Up to `count` (0: all) successive matches in valid UTF-8 `s`, with Python's empty-match rule.
  std::vector<Match> scan(std::string_view s, std::size_t count) const;
};

}  // namespace qel
