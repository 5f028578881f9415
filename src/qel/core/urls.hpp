// URL texts split and put back together by the generic syntax (scheme://netloc/path?query#fragment),
// the way the system's callers expect of a URL given to them as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::urls {

struct SplitUrl {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string netloc;  // after "//", up to the first "/", "?" or "#"
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

// Leading control characters and blanks are dropped, and so are tabs and line ends anywhere; a
// scheme is taken only when the text before the first ":" is a letter followed by letters,
// digits, "+", "-" or "."; the netloc only after "//". Never throws: the netloc is not checked.
SplitUrl split_url(std::string_view url);
// The parts put back: "scheme:" when there is one, "//netloc" when there is a netloc (or the
// scheme is a network one such as http), the path, then "?query" and "#fragment" when not empty.
std::string unsplit_url(const SplitUrl& parts);

// The engine a connection string names, lower-cased and trimmed: the `type` of a JSON object
// ("{\"type\": \"sqlite\", ...}"), else the scheme of a URL written with "//" after it
// ("postgresql://h/db", "duckdb:////data/w.duckdb"). Empty when it names none: a path (a colon in
// a file's name is no scheme), JSON that does not parse or whose `type` is not text. Every module
// that asks which engine a connection string is for asks here (the canonical spelling of an alias
// is `federation::retries::canonical_engine`).
std::string connection_engine(std::string_view connection);

// Whether the netloc's square brackets pair up ("[::1" does not): a netloc with one of them alone
// cannot be read for a host.
bool brackets_balanced(std::string_view netloc);
// The host of a netloc: after the last "@", without the port and the square brackets of an IPv6
// literal, lower-cased; nullopt when it is empty.
std::optional<std::string> hostname(std::string_view netloc);
// The port written in the netloc; nullopt when none (or not a number from 0 to 65535).
std::optional<int> port(std::string_view netloc);

}  // namespace qel::urls
