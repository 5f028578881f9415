// What the parlex_*.cpp files share and nothing outside the module uses.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/portal/parlex_tools.hpp"

namespace qel::portal::project {
class ProjectIndex;
}

namespace qel::portal::parlex::detail {

// The files of one project that are never listed, searched or read, beyond the secret-looking
// names: the key files that the outputs of the project's profiles.yml name (`keyfile`,
// `private_key_path`), as real paths. Read afresh for each call of a tool.
struct SecretFiles {
  explicit SecretFiles(const std::string& project_dir);
  // Whether a file's own name (or the name its link resolves to) marks it secret: the
  // secret-looking names, SSH and client keys, password files, key stores.
  static bool secret_name(std::string_view name);
  // Whether the path (relative or real) goes through a ".git" folder, or is ".git" itself.
  static bool in_git(std::string_view path);
  // Whether the real path is one of the profile's key files.
  bool key_file(const std::string& real_path) const;

  std::set<std::string> key_files;
};

// The APPLY procedures, one per proposal kind; each gets the record already out of the store.
Value _apply_file(const Value& record, const std::string& project_dir, const std::string& pid);
Value _apply_edit(const Value& record, const std::string& project_dir, const std::string& pid);
Value _apply_choice(const Value& record, const std::string& project_dir, const std::string& pid,
                    const std::optional<std::string>& option);
Value _apply_run(const Value& record, const std::string& project_dir);
Value _apply_shell(const Value& record, const std::string& project_dir, const std::string& pid);
Value _apply_job(const Value& record, const std::string& project_dir, const std::string& pid);
Value _apply_propagate(const Value& record, const project::ProjectIndex* index,
                       const std::string& project_dir, const std::string& pid);
Value _apply_metadata_export(const Value& record, const std::string& project_dir,
                             const std::string& pid);

// A required field of a record as text (its text form when not a string); MissingField when
// the record lacks it.
std::string _required_text(const Value& record, const std::string& key);
// An optional field as text: absent when missing, null or empty.
std::optional<std::string> _optional_text(const Value& record, const std::string& key);
// An optional field as a list of texts (one text is a list of one): absent when missing, null or
// empty.
std::optional<std::vector<std::string>> _optional_list(const Value& record, const std::string& key);

// ------------------------------------------------------------------ the tool dispatcher

// One tool call as a branch of `_execute_tool` sees it.
struct ToolCall {
  project::ProjectIndex& index;
  const std::string& project_dir;
  const Value& args;
  ProposalList* proposals;
  const ChatHost& host;
};
// A branch serves the calls of one tool name and answers the tool result.
using ToolBranch = Value (*)(const ToolCall&);

// A tool result {ok, summary, content}: `content` the JSON text of `answer`.
Value _tool_result(bool ok, std::string summary, const Value& answer);
// A text argument: its text form when the value is truthy, else "" (missing, null, false, 0, "").
std::string _text_arg(const Value& args, std::string_view key);
// Stores a proposal of `kind` with `fields` (parlex::_new_proposal), hands it to the request's list
// when there is one, and answers its record.
Value _propose(const ToolCall& call, const std::string& kind, const Value& fields);

// The branches, one per tool (parlex_tools.cpp: state, live SQL, catalog, reading and web).
Value _tool_project_state(const ToolCall& call);
Value _tool_run_sql(const ToolCall& call);
Value _tool_list_relations(const ToolCall& call);
Value _tool_get_columns(const ToolCall& call);
Value _tool_read_project_file(const ToolCall& call);
Value _tool_list_project_files(const ToolCall& call);
Value _tool_diagnose_last_run(const ToolCall& call);
Value _tool_grep_project(const ToolCall& call);
Value _tool_web_search(const ToolCall& call);
Value _tool_web_fetch(const ToolCall& call);

// The config builder and the proposing branches (parlex_tools_propose.cpp): model configs, model
// files, sources and models YAML, targeted edits and shell commands.
Value _tool_build_model_config(const ToolCall& call);
Value _tool_propose_model_file(const ToolCall& call);
Value _tool_propose_sources_yml(const ToolCall& call);
Value _tool_propose_models_yml(const ToolCall& call);
Value _tool_propose_file_edit(const ToolCall& call);
Value _tool_propose_shell(const ToolCall& call);
// ChatError 400 "writes are confined to the model paths: ..." when something already at `full`
// (a file or a link) resolves outside the model roots; APPLY checks the same.
void _check_existing_in_roots(const std::string& project_dir, const std::string& full);
// Non-overlapping occurrences of `old` in `text`, scanning from the start (an empty `old`: once in
// an empty text, more than once in any other).
std::size_t _occurrences(const std::string& text, const std::string& old);

// The branches of parlex_tools_ops.cpp: source generation, connection health, the compile, run
// proposals, dashboard assets and the scheduler's jobs.
Value _tool_generate_sources(const ToolCall& call);
Value _tool_connection_health(const ToolCall& call);
Value _tool_compile_project(const ToolCall& call);
Value _tool_propose_run(const ToolCall& call);
Value _tool_save_asset(const ToolCall& call);
Value _tool_list_scheduler_jobs(const ToolCall& call);
Value _tool_job_history(const ToolCall& call);
Value _tool_propose_scheduler_job(const ToolCall& call);

// The metadata tools (parlex_tools_metadata.cpp): upstream changes, base views, propagation and
// export.
Value _tool_metadata_status(const ToolCall& call);
Value _tool_propose_base_views(const ToolCall& call);
Value _tool_propose_metadata_propagation(const ToolCall& call);
Value _tool_propose_metadata_export(const ToolCall& call);

}  // namespace qel::portal::parlex::detail
