// The dispatcher of the assistant's tool calls and the branches of the read-only tools: project
// state, live SQL, the relation catalog, project reading and the web.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/cli/vetmark.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/portal/parlex_files.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/parlex_runs.hpp"
#include "qel/portal/parlex_web.hpp"
#include "qel/portal/profiler.hpp"
#include "qel/portal/project.hpp"
#include "qel/portal/watcher.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::parlex {

using chat_common::ChatError;

namespace {

std::mutex host_mutex;
std::shared_ptr<const ChatHost> registered_host;

// The tool names and their branches. Names are compared exactly: no trimming, no case folding.
const std::unordered_map<std::string_view, detail::ToolBranch>& branches() {
  static const std::unordered_map<std::string_view, detail::ToolBranch> table = {
      {"project_state", &detail::_tool_project_state},
      {"run_sql", &detail::_tool_run_sql},
      {"list_relations", &detail::_tool_list_relations},
      {"get_columns", &detail::_tool_get_columns},
      {"read_project_file", &detail::_tool_read_project_file},
      {"list_project_files", &detail::_tool_list_project_files},
      {"diagnose_last_run", &detail::_tool_diagnose_last_run},
      {"grep_project", &detail::_tool_grep_project},
      {"web_search", &detail::_tool_web_search},
      {"web_fetch", &detail::_tool_web_fetch},
      {"build_model_config", &detail::_tool_build_model_config},
      {"propose_model_file", &detail::_tool_propose_model_file},
      {"propose_sources_yml", &detail::_tool_propose_sources_yml},
      {"propose_models_yml", &detail::_tool_propose_models_yml},
      {"propose_file_edit", &detail::_tool_propose_file_edit},
      {"propose_shell", &detail::_tool_propose_shell},
      {"generate_sources", &detail::_tool_generate_sources},
      {"connection_health", &detail::_tool_connection_health},
      {"compile_project", &detail::_tool_compile_project},
      {"propose_run", &detail::_tool_propose_run},
      {"save_asset", &detail::_tool_save_asset},
      {"list_scheduler_jobs", &detail::_tool_list_scheduler_jobs},
      {"job_history", &detail::_tool_job_history},
      {"propose_scheduler_job", &detail::_tool_propose_scheduler_job},
      {"metadata_status", &detail::_tool_metadata_status},
      {"propose_base_views", &detail::_tool_propose_base_views},
      {"propose_metadata_propagation", &detail::_tool_propose_metadata_propagation},
      {"propose_metadata_export", &detail::_tool_propose_metadata_export},
  };
  return table;
}

// The text arguments of each tool that name a path, a path prefix or a search pattern: each is
// checked by _checked_arg before the tool looks at anything.
const std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, ArgKind>>>& path_args() {
  static const std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, ArgKind>>> table = {
      {"read_project_file", {{"path", ArgKind::Path}}},
      {"list_project_files", {{"prefix", ArgKind::Path}}},
      {"grep_project", {{"pattern", ArgKind::Pattern}, {"prefix", ArgKind::Path}}},
      {"propose_model_file", {{"path", ArgKind::Path}}},
      {"propose_sources_yml", {{"path", ArgKind::Path}}},
      {"propose_models_yml", {{"path", ArgKind::Path}}},
      {"propose_file_edit", {{"path", ArgKind::Path}}},
      {"propose_metadata_export", {{"out", ArgKind::Path}}},
      {"save_asset", {{"name", ArgKind::AssetName}}},
  };
  return table;
}

// The deepest nesting of arguments a call may bring: the richest tool argument (the sources a
// model proposes, a chart) is a handful of levels deep.
constexpr std::size_t MAX_ARG_DEPTH = 100;

Value refused(const std::string& message) {
  Value error = Value::object();
  error["error"] = message;
  return detail::_tool_result(false, text::cut(message, 80), error);
}

std::string count_of(std::size_t n, const char* what) { return std::to_string(n) + what; }

}  // namespace

void register_chat_host(ChatHost host) {
  auto next = std::make_shared<const ChatHost>(std::move(host));
  const std::lock_guard<std::mutex> lock(host_mutex);
  registered_host = std::move(next);
}

Value _execute_tool(project::ProjectIndex& index, const std::string& project_dir, const std::string& name,
                    const Value& args, ProposalList* proposals) {
  if (!args.is_object()) throw std::invalid_argument("args must be a JSON object");
  std::shared_ptr<const ChatHost> host;
  {
    const std::lock_guard<std::mutex> lock(host_mutex);
    host = registered_host;
  }
  if (!host || !host->run_chat_sql)
    throw Error("the chat host has registered no services with the assistant's tools");
  // No answer hands the model a value of the environment that the project's settings read or
  // whose name marks a secret: a refusal is masked before its summary is cut, every answer after.
  const secrets::EnvironmentMask mask(utils::siteprefs::settings_env_vars(project_dir, index.profiles_dir));
  Value result;
  try {
    if (nested_deeper_than(args, MAX_ARG_DEPTH))
      throw ChatError(400, "arguments nested too deeply (at most " + std::to_string(MAX_ARG_DEPTH) + " levels)");
    const auto& table = branches();
    const auto found = table.find(name);
    if (found == table.end()) throw ChatError(400, "unknown tool '" + name + "'");
    if (const auto checked = path_args().find(name); checked != path_args().end())
      for (const auto& [key, kind] : checked->second) _checked_arg(detail::_text_arg(args, key), kind);
    const detail::ToolCall call{index, project_dir, args, proposals, *host};
    result = found->second(call);
  } catch (const ChatError& e) {
    return refused(mask.in_text(e.message));
  } catch (const cli::vetmark::InvalidValue& e) {
    return refused(mask.in_text(e.what()));
  }
  if (mask.empty()) return result;
  result["summary"] = mask.in_text(value_text(result.at("summary")), true);
  result["content"] = mask.in_json(value_text(result.at("content")));
  return result;
}

namespace detail {

Value _tool_result(bool ok, std::string summary, const Value& answer) {
  Value result = Value::object();
  result["ok"] = ok;
  result["summary"] = std::move(summary);
  result["content"] = json_text(answer);
  return result;
}

std::string _text_arg(const Value& args, std::string_view key) {
  return nonempty_text(member(args, key));
}

Value _propose(const ToolCall& call, const std::string& kind, const Value& fields) {
  Value record = _new_proposal(kind, fields);
  if (call.proposals) call.proposals->push_back(record);
  return record;
}

// ------------------------------------------------------------------ project state and live SQL

Value _tool_project_state(const ToolCall& call) {
  const auto& provider = call.index.state_provider;
  if (!provider) {
    Value answer = Value::object();
    answer["state"] = "unknown";
    answer["note"] =
        "no suite watcher attached (standalone chat) — project health is whatever the last manifest on disk says";
    answer["manifest_present"] = call.index.refresh();
    return _tool_result(true, "no watcher (standalone)", answer);
  }
  const Value snapshot = provider->state()->to_json();
  const Value& state = snapshot.at("state");
  std::string summary = value_text(state);
  if (state == "broken") {
    const Value& error = member(snapshot, "error");
    if (!is_empty(error)) {
      if (!error.is_object()) throw Error("the watcher's error is not a mapping");
      const Value& file = member(error, "file");
      const Value& line = member(error, "line");
      std::string place = is_empty(file) ? "?" : text_form(file);
      if (!is_empty(line)) place += ":" + text_form(line);
      summary = "broken — " + place;
    }
  }
  return _tool_result(true, std::move(summary), snapshot);
}

Value _tool_run_sql(const ToolCall& call) {
  const Value result = call.host.run_chat_sql(call.index, call.project_dir, _text_arg(call.args, "sql"));
  const Value& rows = result.at("rows");
  if (!rows.is_array()) throw Error("the query's rows are not a list");
  Value capped = Value::array();
  for (std::size_t i = 0; i < rows.size() && i < MAX_TOOL_ROWS; ++i) capped.push_back(rows[i]);
  Value answer = Value::object();
  answer["columns"] = result.at("columns");
  answer["rows"] = std::move(capped);
  answer["row_count"] = rows.size();
  answer["truncated_for_context"] = rows.size() > MAX_TOOL_ROWS;
  // The query service stops at its own cap: a result that reached it is no whole answer, and the
  // model must not read the count as the size of the data.
  std::string summary = count_of(rows.size(), " row(s)");
  const Value& cap = member(result, "row_cap");
  if (cap.is_number_unsigned() && rows.size() >= cap.get<std::size_t>())
    summary += " (the cap of " + std::to_string(cap.get<std::size_t>()) + " was reached — narrow the query)";
  return _tool_result(true, summary, answer);
}

// ------------------------------------------------------------------ the relation catalog

Value _tool_list_relations(const ToolCall& call) {
  constexpr std::size_t CAP = 500;
  const Value entries = profiler::catalog(call.index);
  const std::string needle = text::lower(_text_arg(call.args, "contains"));
  // Records past the cap are only counted: the model never sees them, and a catalog of thousands
  // would otherwise cost more than the catalog itself.
  Value rels = Value::array();
  std::size_t total = 0;
  for (const Value& entry : entries) {
    const Value& name = entry.at("name");
    if (!needle.empty() && text::lower(text_form(name)).find(needle) == std::string::npos) continue;
    const Value& kind = entry.at("kind");
    if (++total > CAP) continue;
    Value rel = Value::object();
    rel["name"] = name;
    rel["kind"] = kind;
    const auto storage = entry.find("storage");
    rel["storage"] = storage == entry.end() ? Value("table") : *storage;
    rels.push_back(std::move(rel));
  }
  std::string summary = count_of(total, " relation(s)");
  if (total > CAP) summary += " (showing 500 of " + std::to_string(total) + " — narrow with contains=)";
  return _tool_result(true, std::move(summary), rels);
}

Value _tool_get_columns(const ToolCall& call) {
  const std::string rel_name = _text_arg(call.args, "relation");
  const Value entries = profiler::catalog(call.index);
  const Value* entry = nullptr;
  for (const Value& e : entries) {
    const Value& name = e.at("name");
    if (name.is_string() && name.get_ref<const std::string&>() == rel_name) {
      entry = &e;
      break;
    }
  }
  if (!entry) throw ChatError(404, "no relation named '" + rel_name + "'");
  const Value& held = entry->at("columns");
  const Value data =
      is_empty(held) ? profiler::_discover_columns(call.index, call.project_dir, profiler::relation_ref(*entry)) : held;
  return _tool_result(true, count_of(data.size(), " column(s)"), data);
}

// ------------------------------------------------------------------ project reading and the web

Value _tool_read_project_file(const ToolCall& call) {
  const Value answer = read_project_file(call.project_dir, _text_arg(call.args, "path"));
  return _tool_result(true, value_text(answer.at("kind")) + " " + value_text(answer.at("path")), answer);
}

Value _tool_list_project_files(const ToolCall& call) {
  const std::vector<std::string> paths = list_project_files(call.project_dir, _text_arg(call.args, "prefix"));
  return _tool_result(true, count_of(paths.size(), " file(s)"), Value(paths));
}

Value _tool_diagnose_last_run(const ToolCall& call) {
  const Value answer = diagnose_last_run(call.project_dir);
  const std::size_t failures = answer.at("failures").size();
  const bool green = answer.at("all_green") == true;
  return _tool_result(true, green ? "all green" : count_of(failures, " failure(s)"), answer);
}

Value _tool_grep_project(const ToolCall& call) {
  const Value answer =
      grep_project(call.project_dir, _text_arg(call.args, "pattern"), _text_arg(call.args, "prefix"));
  std::string summary = count_of(answer.at("matches").size(), " match(es)");
  if (answer.at("truncated") == true) summary += " (truncated)";
  return _tool_result(true, std::move(summary), answer);
}

Value _tool_web_search(const ToolCall& call) {
  const Value answer = web_search(_text_arg(call.args, "query"));
  return _tool_result(true, count_of(answer.at("results").size(), " result(s)"), answer);
}

Value _tool_web_fetch(const ToolCall& call) {
  const Value answer = web_fetch(_text_arg(call.args, "url"));
  return _tool_result(true, "fetched " + text::cut(value_text(answer.at("url")), 80), answer);
}

}  // namespace detail

}  // namespace qel::portal::parlex
