// YAML reading and writing with YAML 1.1 scalar resolution.
#pragma once

#include <string>
#include <string_view>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/value.hpp"

namespace qel {

struct YamlError : Error {
  using Error::Error;
};

// Exactly one document. Plain scalars resolve as YAML 1.1 does: yes/no/on/off/true/false (any of
// the three usual casings) are booleans, ~ / null / empty are null, integers may carry "_", "0x",
// "0o", "0b", a leading "0" (octal) or base-60 groups (190:20:30), floats need a dot and include
// .inf/.nan; quoted scalars stay text; integers wider than int64 become `big_integer`. Dates stay
// text. Standard tags (!!str, !!int, !!float, !!bool, !!null, !!map, !!seq) are honoured, any
// other tag is refused. The last of duplicate keys wins, at the place of the first. Keys that are
// not strings become their `text_form` ("1", "True", "None"). Merge keys (<<) are applied.
// Aliases are followed; a self-referencing alias, and aliases expanding to more than a million
// nodes, are refused. Nesting deeper than the parser takes is refused as "too deeply nested". An
// empty or comments-only stream gives null. Throws YamlError, whose text says where (line and
// column).
Value load_yaml(std::string_view text);

// The largest YAML file load_yaml_file reads.
inline constexpr std::size_t MAX_YAML_FILE_BYTES = files::MAX_PROJECT_FILE_BYTES;

// load_yaml of a file's text. A path that is not a regular file or is larger than
// MAX_YAML_FILE_BYTES is refused before it is read (files::FileError, as any unreadable file);
// a YamlError's text starts with the path ("<path>: too deeply nested (over 499 levels of
// nesting) at line 1, column 500").
Value load_yaml_file(std::string_view path);

// Laid out as PyYAML's safe_dump(default_flow_style=False, sort_keys=False, allow_unicode=True)
// writes it: block style, key order kept, two-space indent, lists at their key's indent, text
// folded at 80 columns, strings quoted only when they would read back as something else (yes,
// 0123, "", "a: b", 0o17, ...). Where yaml-cpp would misread that layout, a safer one is written
// (NEL and U+2028/U+2029 escaped in double quotes; text ending in an empty line double-quoted).
// load_yaml(dump_yaml(v)) == v. Ends with "\n".
std::string dump_yaml(const Value& v);

}  // namespace qel
