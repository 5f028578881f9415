// UTF-8 text: widths, cuts, lines, case, decoding and URL encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::text {

// Code points are counted as decode_utf8 would produce them: an invalid sequence counts one, and
// cuts never split a character.

// Length in code points.
std::size_t length(std::string_view s);
// The first n code points.
std::string cut(std::string_view s, std::size_t n);
// At most n bytes, never half a character (a name an engine keeps to a byte length).
std::string cut_bytes(std::string_view s, std::size_t n);
// Code points [start, start+n) (n = npos: to the end).
std::string slice(std::string_view s, std::size_t start, std::size_t n = std::string::npos);
// Padded to `width` code points with `fill` (a single code point, else std::invalid_argument) on
// the right / left / both. center splits an odd margin as Python does ('ab', 5 -> '**ab*').
std::string ljust(std::string_view s, std::size_t width, std::string_view fill = " ");
std::string rjust(std::string_view s, std::size_t width, std::string_view fill = " ");
std::string center(std::string_view s, std::size_t width, std::string_view fill = " ");

// Split at every Unicode line break (\n, \r\n, \r, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029).
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// \r\n and \r become \n.
std::string universal_newlines(std::string_view s);

// Unicode whitespace stripping; with `chars`, strip those code points instead.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);
bool is_space(char32_t cp);

// Full Unicode case mapping in the root locale ("ß" upper-cases to "SS"); invalid UTF-8
// sequences come out as U+FFFD.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Simple ASCII-only forms, for keys and engine names.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Bytes to valid UTF-8, each invalid sequence (its longest valid-looking prefix, at least one
// byte) replaced by U+FFFD, as Python's errors="replace".
std::string decode_utf8(std::string_view bytes);
// Bytes to show: valid UTF-8 kept, each byte of an invalid sequence written as \xNN (lower-case
// hex), as Python's errors="backslashreplace": what the user typed, echoed with its bad bytes
// visible rather than passed to the terminal or replaced.
std::string escape_invalid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view s);
// UTF-16 and UTF-32 bytes (big- or little-endian, no byte-order mark read) to UTF-8: a lone
// surrogate, a unit past U+10FFFF and an incomplete unit at the end each give U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);
std::string decode_utf32(std::string_view bytes, bool big_endian);
// Code points (each invalid sequence gives U+FFFD).
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Python's str.split(sep, maxsplit): maxsplit < 0 means no limit; an empty sep is
// std::invalid_argument.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// Split on runs of whitespace, dropping empty pieces.
std::vector<std::string> split_ws(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// An empty `from` inserts `to` around every code point, as Python's str.replace.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Percent-encoding of UTF-8 bytes: unreserved characters (A-Z a-z 0-9 _ . - ~) and those in
// `safe` (its ASCII characters) stay, every other byte becomes %XX (upper-case hex): Python's
// urllib.parse.quote.
std::string percent_encode(std::string_view s, std::string_view safe = "/");
// As percent_encode with no safe characters, but a space becomes "+".
std::string percent_encode_plus(std::string_view s, std::string_view safe = "");
// %XX sequences decoded (bad ones kept); with plus, "+" is a space. The decoded bytes are read
// as UTF-8 with U+FFFD for invalid sequences, as Python's unquote.
std::string percent_decode(std::string_view s, bool plus = false);
// key=value pairs joined with "&", each side encoded by percent_encode_plus.
std::string query_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// 1234567 -> "1,234,567" (negative numbers keep their sign).
std::string thousands(long long n);

}  // namespace qel::text
