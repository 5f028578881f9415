// The masked view: the one way the assistant's tools read what they show the model. A file, its
// lines, a JSON record, the journal, a query's result or a command's output is masked whole, by
// every mask the tools apply, before anything cuts, matches, counts or shows any of it: a cut
// is a cut of masked text, so it never ends inside a secret, and a search matches masked lines, so
// whether it finds something never tells what a secret holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/value.hpp"

namespace qel::portal::maskview {

class Masks;

// Text that has passed every mask. Only the view makes one, so whatever cuts or searches a
// MaskedText cuts or searches masked text.
class MaskedText {
 public:
  MaskedText() = default;
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Its first `chars` characters (code points).
  std::string head(std::size_t chars) const;
  // The same cut, as masked text still.
  MaskedText prefix(std::size_t chars) const;
  // Its lines, each with its "\n" (the last one may have none).
  std::vector<std::string_view> lines() const;

 private:
  friend class Masks;
  explicit MaskedText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Every mask the assistant's tools apply, for one project: the process's known values (the
// profile's passwords, tokens and keys as rendered, the values of the variables the settings read),
// the values of the variables the project's settings read and of every secret variable of the
// environment (secrets::EnvironmentMask), each in its escaped and cased spellings, then the shapes
// of credentials (secrets::mask_shapes). The constructor is the one place where that set is put
// together: a mask the tools gain is added there, and every tool has it.
class Masks {
 public:
  // Reads the project's settings (profiles.yml as `profiles_dir` or the usual places name it, and
  // dbt_project.yml), remembering their secrets for the process, and the environment, now.
  Masks(const std::string& project_dir, const std::optional<std::string>& profiles_dir);

  // `raw` masked whole. With `cut_short` (a text that was cut to a length before it came here),
  // also its end when that is the first part of a known value. Its NUL characters go first: a
  // NUL between the letters of a value (UTF-16 text read as bytes) would hide it from every mask,
  // and no reader of the view has a use for one.
  MaskedText text(std::string_view raw, bool cut_short = false) const;
  // JSON text masked as secrets::mask_secrets_in_json masks it: each string whole, still JSON.
  // NULs go first as in text(): raw ones, and "\u0000" escapes inside its strings and keys.
  std::string json(std::string_view json_text) const;
  // A record (a query's result, a journal entry) with every string in it masked whole, and every
  // member whose key is secret-like masked as a value.
  Value value(const Value& raw) const;
  // The values these masks hide beyond the process's known ones.
  const secrets::ValueMask& values() const { return also_; }

 private:
  secrets::ValueMask also_;
};

// How much of a file a view reads.
struct Bound {
  std::size_t max_bytes;
  // Stop after this many lines (0: no limit), at the end of the last one.
  std::size_t max_lines = 0;
};

// A file read through the view.
struct FileText {
  MaskedText text;
  // The whole file was read: nothing of it lies past `text`.
  bool whole = true;
  // The system's words when the file could not be opened or read (`text` is then empty).
  std::string error;
};

// The characters that a view which stopped inside a line drops from its end: a value that the
// bound cut in two (a URL's password whose "@" lies past it, a value shorter than a mask finds
// by its first part) is never shown in part.
inline constexpr std::size_t CUT_MARGIN_CHARS = 4096;

// The reason a file that is no text is not read (FileText::error, read_for_edit's refusal).
inline constexpr std::string_view NOT_TEXT = "binary data (it holds NUL bytes), which the assistant does not read";

// Reads the regular file `path` (anything else, a FIFO or a device, is refused: "not a regular
// file"; a link at its last step is not followed) up to `bound`: decoded as UTF-8 with U+FFFD for
// an invalid byte, every line end ("\r\n", a lone "\r") read as "\n", and masked whole. A file
// written as UTF-16 or UTF-32 (by its byte-order mark, or by the NUL bytes its first 4 KiB hold:
// one in every other byte, three in four) is decoded as such first, so the masks see its words;
// any other file holding a NUL byte, or one whose decoded text holds a NUL, is no text and is
// not read (`error` NOT_TEXT). A read that stops at the line bound ends at a line end; one that
// stops at the byte bound inside a line is masked as cut short and loses its last
// CUT_MARGIN_CHARS characters.
FileText read_file(const Masks& masks, const std::string& path, const Bound& bound);

// A file the assistant proposes to edit: `seen`, its whole text as the model reads it (masked),
// and `raw`, the text the edit applies to, which is judged but never shown. Throws
// files::FileError as files::read_regular_text does, and with NOT_TEXT for a file holding a NUL
// byte (binary, or UTF-16 or UTF-32 text, which an edit would garble).
struct EditableFile {
  MaskedText seen;
  std::string raw;
};
EditableFile read_for_edit(const Masks& masks, const std::string& path);

// A JSON file (dbt's artifacts) parsed from its masked text: every string of it masked whole.
// Throws files::FileError when it cannot be read (EFBIG past `max_bytes`), Error when it is not
// JSON (the parser's words quote masked text only).
Value read_json_file(const Masks& masks, const std::string& path, std::size_t max_bytes);

// The project's journal (utils::operations::read_executions), newest first, each record masked.
std::vector<Value> journal(const Masks& masks, const std::string& project_dir);

// A child run through the view: how it ended, and what it printed, standard output, `between` and
// standard error, as text (invalid UTF-8 replaced), masked whole.
struct CommandRun {
  int code = 0;
  bool timed_out = false;
  MaskedText output;
};
CommandRun run_command(const Masks& masks, const process::Options& options, std::string_view between = "\n");

}  // namespace qel::portal::maskview
