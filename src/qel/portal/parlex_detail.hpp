// What the parlex_*.cpp files share and nothing outside the module uses.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/parlex_files.hpp"
#include "qel/portal/parlex_tools.hpp"
#include "qel/utils/secret_reads.hpp"

namespace qel::utils::project {
class ProjectIndex;
}

namespace qel::portal::parlex::detail {

// The files of one project that are never listed, searched or read, beyond the secret-looking
// names: the key files that the outputs of the project's profiles.yml name (`keyfile`,
// `keyfile_json` as a path, `private_key_path`, `sslkey`, `client_key`, ...: every key path
// member of every output, each rendered), as real paths, and any other name of one of them.
// Read afresh for each call of a tool.
struct SecretFiles {
  explicit SecretFiles(const std::string& project_dir);
  // Whether a file's own name (or the name its link resolves to) marks it secret: the
  // secret-looking names, SSH and client keys, password files, key stores, and any of those
  // followed by a suffix that starts with a character other than a letter or digit (a backup
  // "profiles.yml.20261214-203505.bak", "profiles.yml~", "id_rsa.orig").
  static bool secret_name(std::string_view name);
  // Whether the path (relative or real) goes through a ".git" folder, or is ".git" itself.
  static bool in_git(std::string_view path);
  // Whether the real path is one of the profile's key files, or lies in a key folder it names.
  bool key_file(const std::string& real_path) const;
  // Whether the file at `real_path` is, under another name, the profiles.yml in use, one of its
  // key files or a file of the project whose name is secret (a hard link "notes.txt"): same
  // device and inode. Only a file with more than one link can be; the project is walked for those
  // names then alone.
  bool same_as_secret(const std::string& real_path) const;

  std::set<std::string> key_files;

 private:
  std::string root_;
  std::string profiles_;
  mutable std::optional<std::set<std::pair<unsigned long long, unsigned long long>>> secret_ids_;
};

// What a proposed file may not read through dbt's Jinja: utils::secret_reads, which the live query's
// taint shares.
using utils::secret_reads::SecretReads;

// The APPLY procedures, one per proposal kind; each gets the record already out of the store.
Value apply_file(const Value& record, const std::string& project_dir, const std::string& pid);
Value apply_edit(const Value& record, const std::string& project_dir, const std::string& pid);
Value apply_choice(const Value& record, const std::string& project_dir, const std::string& pid,
                   const std::optional<std::string>& option);
Value apply_run(const Value& record, const std::string& project_dir);
Value apply_shell(const Value& record, const std::string& project_dir, const std::string& pid);
Value apply_job(const Value& record, const std::string& project_dir, const std::string& pid);
Value apply_propagate(const Value& record, const utils::project::ProjectIndex* index, const std::string& project_dir,
                      const std::string& pid);
Value apply_metadata_export(const Value& record, const std::string& project_dir, const std::string& pid);

// A required field of a record as text (its text form when not a string); MissingField when
// the record lacks it.
std::string required_text(const Value& record, const std::string& key);
// An optional field as text: absent when missing, null or empty.
std::optional<std::string> optional_text(const Value& record, const std::string& key);
// An optional field as a list of texts (one text is a list of one): absent when missing, null or
// empty.
std::optional<std::vector<std::string>> optional_list(const Value& record, const std::string& key);

// ------------------------------------------------------------------ the tool rows

// One tool call as a tool's branch sees it.
struct ToolCall {
  utils::project::ProjectIndex& index;
  const std::string& project_dir;
  const Value& args;
  ProposalList* proposals;
  const ChatHost& host;
  // The masked view's masks of this call: what the branch reads (a file, a record, a log, a
  // result), it reads through them before it cuts, searches or counts anything.
  const maskview::Masks& masks;
};
// A branch serves the calls of one tool and answers the tool result.
using ToolBranch = Value (*)(const ToolCall&);

// The schemas of the arguments: {"type": type}, a text, a described text, a text of fixed values,
// a list of texts.
Value type_schema(std::string_view type);
Value text_schema();
Value described(std::string_view text);
Value one_of(const std::vector<std::string>& values);
Value text_list();

// One argument of a tool: its JSON schema, whether the model must give it, and the kind of a
// path, prefix, pattern or asset name, which `execute_tool` checks with `checked_arg` before
// the branch runs (in the order of the arguments).
struct ToolArg {
  std::string name;
  Value schema;
  bool required = false;
  std::optional<ArgKind> checked;
};
// A text argument (or one of the given schema) the model may leave out, or must give.
ToolArg optional_arg(std::string name, Value schema = text_schema());
ToolArg optional_arg(std::string name, ArgKind checked);
ToolArg required_arg(std::string name, Value schema = text_schema());
ToolArg required_arg(std::string name, ArgKind checked);

// One tool, whole, beside the code that serves it: what the model is offered (name,
// description, arguments in the order shown), whether the read-only "plan" mode offers it, the
// branch that serves its calls, and its place in the table offered to the model (the rows sort
// by it; numbers leave gaps, so a new tool slots in without renumbering the others).
struct ToolRow {
  std::string_view name;
  int place;
  bool read_only;
  ToolBranch run;
  std::string_view description;
  std::vector<ToolArg> args = {};
};

// The rows of each family of tools, each list in the file that serves its tools: project state,
// live SQL and the catalog (parlex_tools.cpp); listing, reading and searching files
// (parlex_files.cpp); the last run's diagnosis (parlex_runs.cpp); the web (parlex_web.cpp); the
// config builder and the proposals of files and shell commands (parlex_tools_propose.cpp);
// connections, commands, assets and the scheduler (parlex_tools_ops.cpp); the metadata tools
// (parlex_tools_metadata.cpp). parlex_table.cpp gathers them once, on first use, into the table,
// the plan mode's names and the dispatcher's lookup.
std::vector<ToolRow> state_tools();
std::vector<ToolRow> file_tools();
std::vector<ToolRow> run_tools();
std::vector<ToolRow> web_tools();
std::vector<ToolRow> propose_tools();
std::vector<ToolRow> ops_tools();
std::vector<ToolRow> metadata_tools();

// The row of a tool name (compared exactly: no trimming, no case folding), or null.
const ToolRow* tool_row(std::string_view name);

// A tool result {ok, summary, content}: `content` the JSON text of `answer`.
Value tool_result(bool ok, std::string summary, const Value& answer);
// "<n><what>", e.g. "3 file(s)": the count in a tool's summary.
std::string count_of(std::size_t n, const char* what);
// A text argument: its text form when the value is truthy, else "" (missing, null, false, 0, "").
std::string text_arg(const Value& args, std::string_view key);
// Stores a proposal of `kind` with `fields` (new_proposal), hands it to the request's list
// when there is one, and answers its record.
Value propose(const ToolCall& call, const std::string& kind, const Value& fields);

// ChatError 400 "writes are confined to the model paths: ..." when something already at `full`
// (a file or a link) resolves outside the model roots; APPLY checks the same.
void check_existing_in_roots(const std::string& project_dir, const std::string& full);
// Non-overlapping occurrences of `old` in `text`, scanning from the start (an empty `old`: once in
// an empty text, more than once in any other).
std::size_t occurrences(const std::string& text, const std::string& old);

}  // namespace qel::portal::parlex::detail
