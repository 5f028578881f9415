// The dispatcher of the assistant's tool calls, and the rows and branches of the project's state,
// live SQL and the relation catalog.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/portal/parlex_files.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/profiler.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/watcher.hpp"

namespace qel::portal::parlex {

using chat_common::ChatError;

namespace {

std::mutex host_mutex;
std::shared_ptr<const ChatHost> registered_host;

// The deepest nesting of arguments a call may bring: the richest tool argument (the sources a
// model proposes, a chart) is a handful of levels deep.
constexpr std::size_t MAX_ARG_DEPTH = 100;

Value refused(const std::string& message) {
  Value error = Value::object();
  error["error"] = message;
  return detail::tool_result(false, text::cut(message, 80), error);
}

}  // namespace

void register_chat_host(ChatHost host) {
  auto next = std::make_shared<const ChatHost>(std::move(host));
  const std::lock_guard<std::mutex> lock(host_mutex);
  registered_host = std::move(next);
}

Value execute_tool(utils::project::ProjectIndex& index, const std::string& project_dir, const std::string& name,
                   const Value& args, ProposalList* proposals) {
  if (!args.is_object()) throw std::invalid_argument("args must be a JSON object");
  std::shared_ptr<const ChatHost> host;
  {
    const std::lock_guard<std::mutex> lock(host_mutex);
    host = registered_host;
  }
  if (!host || !host->run_chat_sql) throw Error("the chat host has registered no services with the assistant's tools");
  // No answer hands the model a credential that the console would hide (the profile's secrets as
  // rendered, the values of the variables the settings read, anything by its shape), nor the value
  // of a secret variable of the environment. The tools read their data through the masked view, so
  // they cut and search masked text; a refusal is masked before its summary is cut, and every
  // answer once more as a whole.
  const maskview::Masks masks(project_dir, index.profiles_dir);
  Value result;
  try {
    if (nested_deeper_than(args, MAX_ARG_DEPTH))
      throw ChatError(400, "arguments nested too deeply (at most " + std::to_string(MAX_ARG_DEPTH) + " levels)");
    const detail::ToolRow* row = detail::tool_row(name);
    if (!row) throw ChatError(400, "unknown tool '" + name + "'");
    for (const auto& arg : row->args)
      if (arg.checked) detail::checked_arg(detail::text_arg(args, arg.name), *arg.checked);
    const detail::ToolCall call{index, project_dir, args, proposals, *host, masks};
    result = row->run(call);
  } catch (const ChatError& e) {
    return refused(masks.text(e.message).str());
  } catch (const utils::errors::InvalidValue& e) {
    return refused(masks.text(e.what()).str());
  } catch (const threads::DeadlineReached&) {
    // A step of the tool (a child, a query, a request) ran into the end of the question that
    // called it: the tool stops there, and the chat loop ends the question with its own line.
    return refused(name + " stopped: the question reached its limit");
  }
  result["summary"] = masks.text(value_text(result.at("summary")), true).str();
  result["content"] = masks.json(value_text(result.at("content")));
  return result;
}

namespace detail {

Value tool_result(bool ok, std::string summary, const Value& answer) {
  Value result = Value::object();
  result["ok"] = ok;
  result["summary"] = std::move(summary);
  result["content"] = json_text(answer);
  return result;
}

std::string count_of(std::size_t n, const char* what) { return std::to_string(n) + what; }

std::string text_arg(const Value& args, std::string_view key) { return nonempty_text(member(args, key)); }

Value propose(const ToolCall& call, const std::string& kind, const Value& fields) {
  Value record = detail::new_proposal(kind, fields);
  if (call.proposals) call.proposals->push_back(record);
  return record;
}

namespace {

// ------------------------------------------------------------------ project state and live SQL

Value _tool_project_state(const ToolCall& call) {
  const auto& provider = call.index.state_provider;
  if (!provider) {
    Value answer = Value::object();
    answer["state"] = "unknown";
    answer["note"] =
        "no suite watcher attached (standalone chat) — project health is whatever the last manifest on disk says";
    answer["manifest_present"] = call.index.refresh();
    return tool_result(true, "no watcher (standalone)", answer);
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
  return tool_result(true, std::move(summary), snapshot);
}

Value _tool_run_sql(const ToolCall& call) {
  const Value result =
      call.masks.value(call.host.run_chat_sql(call.index, call.project_dir, text_arg(call.args, "sql")));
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
  // The query service reads within a byte bound and says what it left out.
  if (const Value& cut = member(result, "cut"); cut.is_string()) {
    answer["cut"] = cut;
    summary += " (" + cut.get<std::string>() + ")";
  }
  return tool_result(true, summary, answer);
}

// ------------------------------------------------------------------ the relation catalog

Value _tool_list_relations(const ToolCall& call) {
  constexpr std::size_t CAP = 500;
  const Value entries = profiler::catalog(call.index);
  const std::string needle = text::lower(text_arg(call.args, "contains"));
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
  return tool_result(true, std::move(summary), rels);
}

Value _tool_get_columns(const ToolCall& call) {
  const std::string rel_name = text_arg(call.args, "relation");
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
  // A relation's columns are names the model may compute on as on any value.
  if (call.host.refuse_columns) call.host.refuse_columns(call.index, call.project_dir, *entry);
  const Value& held = entry->at("columns");
  const Value data =
      is_empty(held) ? profiler::discover_columns(call.index, call.project_dir, profiler::relation_ref(*entry)) : held;
  // Which relation on which engine: the one run_sql reads by that name.
  std::string where;
  try {
    const auto [connection, mapped] =
        profiler::resolve_connection(call.index, call.project_dir, value_text(member(*entry, "connection")));
    const std::string relation = value_text(member(*entry, "relation"));
    where = " of " + (relation.empty() ? rel_name : relation) + " on " + connection + " (" +
            text::lower(value_text(member(mapped.metadata, "type"))) + ")";
  } catch (const std::exception&) {
    // A profile that names no connection now: the columns stand without it.
  }
  return tool_result(true, count_of(data.size(), " column(s)") + where, data);
}

}  // namespace

std::vector<ToolRow> state_tools() {
  return {
      {.name = "project_state",
       .place = 10,
       .read_only = true,
       .run = &_tool_project_state,
       .description =
           R"(The project's LIVE parse health from the suite watcher (state fresh/parsing/broken, the parse error with file:line when broken, model count, last green parse time). Check it BEFORE answering DAG questions — when broken, lead with the breakage and help fix it.)"},
      {.name = "run_sql",
       .place = 20,
       .read_only = true,
       .run = &_tool_run_sql,
       .description =
           R"(Run a guarded SELECT against this project LIVE through federation. Use it to investigate — peek at samples, check distinct values, verify a join — BEFORE composing your final answer. Reference models by bare name and sources as source_name.table. SELECT-only; LIMIT enforced.)",
       .args = {required_arg("sql")}},
      {.name = "list_relations",
       .place = 30,
       .read_only = true,
       .run = &_tool_list_relations,
       .description =
           R"(List profilable relations: models (bare name) and sources (source_name.table), each with kind and storage (table/view/file). On large catalogs pass contains= to filter by substring — results cap at 500.)",
       .args = {optional_arg("contains", described("case-insensitive substring filter on the relation name"))}},
      {.name = "get_columns",
       .place = 40,
       .read_only = true,
       .run = &_tool_get_columns,
       .description =
           R"(Column names and types for one relation — from the catalog when fresh, discovered live from the relation when not.)",
       .args = {required_arg("relation")}},
  };
}

}  // namespace detail

}  // namespace qel::portal::parlex
