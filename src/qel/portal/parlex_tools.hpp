// The assistant's tool table and its dispatcher: the tools offered to the language model (all of
// them, or the read-only ones of the "plan" mode), the limits the chat loop keeps to, and
// `execute_tool`, which serves every tool call and answers one tool result. Each tool is one row
// (detail::ToolRow) in the file that serves it; the table is built from the rows.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::utils::project {
class ProjectIndex;
}

namespace qel::portal::parlex {

// The names of the tools of the read-only "plan" mode. Built once, on first use, with the table.
const std::set<std::string, std::less<>>& READONLY_TOOLS();
// Tool-call turns of one answer (the chat loop counts them).
inline constexpr int MAX_TOOL_TURNS = 6;
// Rows of a run_sql answer handed to the model; the rest are only counted.
inline constexpr std::size_t MAX_TOOL_ROWS = 30;

// The tool table: one entry {"type": "function", "function": {name, description, parameters}} per
// tool, in the order they are offered. Built once, on first use; never changed.
const Value& TOOLS_SPEC();

// The tools of one chat mode: TOOLS_SPEC itself, or (for "plan") a new list of pointers to the
// table's own entries. Never a copy of an entry.
class ToolList {
 public:
  explicit ToolList(const Value& table) : table_(&table) {}
  explicit ToolList(std::vector<const Value*> entries) : entries_(std::move(entries)) {}
  // The table itself when the mode offers every tool; null for a list of chosen entries.
  const Value* table() const { return table_; }
  std::size_t size() const { return table_ ? table_->size() : entries_.size(); }
  const Value& operator[](std::size_t i) const { return table_ ? (*table_)[i] : *entries_[i]; }
  // The list as one JSON array (a copy, for sending it on).
  Value to_value() const;

 private:
  const Value* table_ = nullptr;
  std::vector<const Value*> entries_;
};

// "plan" (exactly): the read-only tools in table order; any other mode: the whole table.
ToolList tools_for_mode(const std::string& mode);

// The proposals one chat request made, in the order they were stored.
using ProposalList = std::vector<Value>;

// The chat host's services that some tools use. The chat module registers them when it loads;
// this module never links the chat module (which links this one).
struct ChatHost {
  // The guarded live query of run_sql: (index, project folder, SQL) -> {columns, rows}.
  std::function<Value(utils::project::ProjectIndex&, const std::string&, const std::string&)> run_chat_sql;
  // The asset store of save_asset: (project folder, name, description, SQL, chart or null) ->
  // {"saved": name}.
  std::function<Value(const std::string&, const std::string&, const std::string&, const std::string&, const Value&)>
      save_item;
  // The guard of get_columns: (index, project folder, the relation's catalog entry) refuses, as a
  // ChatError, the columns of a relation whose column names may be a hidden value (one that takes
  // such a value, as the live query judges it); none: no guard.
  std::function<void(utils::project::ProjectIndex&, const std::string&, const Value&)> refuse_columns{};
};
// Replaces the registration (the chat module calls it once, when it loads).
void register_chat_host(ChatHost host);

// Serves one tool call: {ok, summary, content}, `content` the JSON text of the tool's answer.
// A ChatError (or cli::vetmark::InvalidValue) from the tool is answered as a refused result
// {ok false, summary (its first 80 characters), content {"error": message}}; every other error
// propagates, as does a chat host that registered nothing (checked on every call, before the
// name). `args` not a JSON object throws std::invalid_argument before any tool runs; arguments
// nested more than 100 levels deep, and a path, prefix or pattern argument that checked_arg
// refuses, are refused before the tool looks at anything. Every summary and content is masked of
// the values of the environment that secrets::EnvironmentMask hides (the variables profiles.yml
// and dbt_project.yml read, and those with secret-like names). Proposals a tool stores are
// appended to `proposals` when given. A step stopped by the end of the question that called the
// tool (threads::DeadlineReached) is refused too: "<name> stopped: the question reached its limit".
Value execute_tool(utils::project::ProjectIndex& index, const std::string& project_dir, const std::string& name,
                   const Value& args, ProposalList* proposals = nullptr);

}  // namespace qel::portal::parlex
