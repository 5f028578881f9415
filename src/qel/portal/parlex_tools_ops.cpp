// The tools that act on the project's connections and commands, each a row and its branch: source
// generation, the connection health probe, the compile, proposed runs of qel's own commands,
// dashboard assets and the scheduler's jobs.
#include <algorithm>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/text.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/interrogate.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/parlex_sources.hpp"
#include "qel/portal/scheduler.hpp"
#include "qel/utils/project.hpp"

namespace qel::portal::parlex::detail {

using chat_common::ChatError;

namespace {

constexpr int COMPILE_TIMEOUT_S = 300;
constexpr std::size_t MAPPING_ERROR_CHARS = 200;
constexpr std::size_t PROBE_ERROR_CHARS = 250;
constexpr std::size_t HISTORY_CHARS = 8000;
constexpr std::size_t RUN_OUTPUT_CHARS = 2000;
const char* const AWAITING = " — awaiting APPLY";

// A count of a generation's result; 0 when the result does not carry it.
long long count_in(const Value& result, const char* key) {
  const Value& v = member(result, key);
  return v.is_number() ? v.get<long long>() : 0;
}

// A failure as the health answer records it: masked before it is cut, so a cut never leaves half
// a secret behind.
std::string failed(const maskview::Masks& masks, const std::string& reason, std::size_t chars) {
  return "failed: " + masks.text(reason).head(chars);
}

// The longest end of `text` whose JSON form (without its quotes) takes at most `chars`
// characters.
std::string escaped_tail(const std::string& text, std::size_t chars) {
  const std::u32string points = text::to_u32(text);
  std::size_t used = 0;
  std::size_t from = points.size();
  while (from > 0) {
    std::string one;
    text::append_utf8(one, points[from - 1]);
    const std::size_t cost = json_text(Value(one)).size() - 2;
    if (used + cost > chars) break;
    used += cost;
    --from;
  }
  std::string out;
  for (std::size_t i = from; i < points.size(); ++i) text::append_utf8(out, points[i]);
  return out;
}

// A proposal that source generation stored, handed to the request's list when there is one.
void hand_over(const ToolCall& call, const Value& proposal) {
  if (call.proposals) call.proposals->push_back(proposal);
}

// ------------------------------------------------------------------ source generation

Value _tool_generate_sources(const ToolCall& call) {
  const std::string connection = text_arg(call.args, "connection");
  if (connection != "all") {
    const Value result = generate_sources(call.index, call.project_dir, connection);
    hand_over(call, result.at("proposal"));
    const long long excluded = count_in(result, "excluded");
    const long long from_ledger = count_in(result, "excluded_ledger");
    std::string summary = text_form(result.at("tables")) + " table(s), " + text_form(result.at("schemas")) +
                          " schema(s) · " + excluded_line(excluded, from_ledger) + AWAITING;
    Value answer = Value::object();
    answer["proposal_id"] = result.at("proposal").at("id");
    answer["engine"] = result.at("engine");
    answer["schemas"] = result.at("schemas");
    answer["tables"] = result.at("tables");
    answer["excluded"] = excluded;
    answer["excluded_ledger"] = from_ledger;
    answer["status"] = "awaiting user APPLY";
    return tool_result(true, std::move(summary), answer);
  }

  const Value swept = generate_sources_all(call.index, call.project_dir);
  const Value& results = swept.at("results");
  Value ledger = Value::array();
  std::size_t proposed = 0;
  for (const Value& entry : results) {
    if (is_empty(member(entry, "proposal"))) {
      ledger.push_back(entry);  // a failure record, whole
      continue;
    }
    ++proposed;
    hand_over(call, entry.at("proposal"));
    Value reduced = Value::object();
    for (const char* key : {"connection", "engine", "tables", "schemas", "excluded", "excluded_ledger"})
      reduced[key] = member(entry, key);
    ledger.push_back(std::move(reduced));
  }
  Value answer = Value::object();
  answer["ledger"] = std::move(ledger);
  return tool_result(true,
                     std::to_string(proposed) + " connection(s) proposed, " +
                         std::to_string(results.size() - proposed) + " skipped/failed" + AWAITING,
                     answer);
}

// ------------------------------------------------------------------ connection health

Value _tool_connection_health(const ToolCall& call) {
  const std::string connection = text_arg(call.args, "connection");
  const Value& outputs = call.index.outputs;
  if (!outputs.is_object() || !outputs.contains(connection)) {
    std::vector<std::string> names;
    if (outputs.is_object())
      for (const auto& [name, output] : outputs.items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    throw ChatError(404, "no connection '" + connection + "' — available: " + text::join(names, ", "));
  }
  const std::string engine = call.index.output_type(connection);
  Value answer = Value::object();
  answer["connection"] = connection;
  answer["engine"] = engine;

  // The mapping check: the connection string carries credentials and is dropped at once.
  std::string mapping = "ok";
  try {
    const integration::linkwright::Linkwright mapper(call.index.profiles_dir);
    (void)mapper.map_to_sling_url(call.index.profile_name, connection);
  } catch (const std::exception& e) {
    mapping = failed(call.masks, e.what(), MAPPING_ERROR_CHARS);
  }
  answer["mapping"] = mapping;

  // The live probe asks the engine's information schema and keeps nothing: no proposal is
  // stored, nothing is captured, so no pending proposal of the chat is touched either.
  if (FILE_CONNECTION_TYPES.count(engine)) {
    answer["probe"] = "skipped (file/bucket — no live ping)";
  } else if (mapping == "ok" && metadata::interrogate::METADATA_SQL.count(engine)) {
    try {
      query_metadata(call.index, call.project_dir, connection, engine);
      answer["probe"] = "live metadata query answered";
    } catch (const ChatError& e) {
      answer["probe"] = failed(call.masks, e.message, PROBE_ERROR_CHARS);
    }
  }

  const bool healthy = mapping == "ok" && !text::starts_with(value_text(member(answer, "probe")), "failed");
  return tool_result(healthy, connection + ": " + (healthy ? "healthy" : "NOT healthy — see detail"), answer);
}

// ------------------------------------------------------------------ qel's own commands and assets

Value _tool_compile_project(const ToolCall& call) {
  const Value run = run_qel(call.masks, call.project_dir, {"compile"}, COMPILE_TIMEOUT_S);
  const bool ok = run.at("ok") == true;
  return tool_result(ok, ok ? "compiled" : "compile FAILED", run);
}

Value _tool_propose_run(const ToolCall& call) {
  const std::string command = text_arg(call.args, "command");
  scheduler::validate_command(command, call.project_dir);  // its refusal ends the call before anything is stored
  Value fields = Value::object();
  fields["command"] = command;
  fields["label"] = "qel " + command;
  const Value record = propose(call, "run", fields);
  Value answer = Value::object();
  answer["proposal_id"] = record.at("id");
  answer["status"] = "awaiting user APPLY";
  return tool_result(true, "proposed qel " + command + AWAITING, answer);
}

Value _tool_save_asset(const ToolCall& call) {
  if (!call.host.save_item) throw Error("the chat host has registered no asset store");
  const Value& chart = member(call.args, "chart");
  const Value result = call.host.save_item(call.project_dir, text_arg(call.args, "name"), "saved by Ozmer",
                                           text_arg(call.args, "sql"), chart.is_object() ? chart : Value());
  return tool_result(true, "saved '" + value_text(result.at("saved")) + "'", result);
}

// ------------------------------------------------------------------ the scheduler's jobs

Value _tool_list_scheduler_jobs(const ToolCall& call) {
  // A job's command may carry a credential (a token in its --vars): masked like any record.
  const Value listed = call.masks.value(scheduler::list_jobs(call.project_dir));
  std::string summary = std::to_string(listed.at("jobs").size()) + " job(s)";
  if (member(listed, "paused") == true) summary += " · PAUSED";
  return tool_result(true, std::move(summary), listed);
}

Value _tool_job_history(const ToolCall& call) {
  // The runs' outputs are logs: masked whole before their tails are cut.
  Value history = call.masks.value(scheduler::job_history(call.project_dir, text_arg(call.args, "name")));
  Value& runs = history.at("runs");
  const std::size_t total = runs.size();
  for (Value& run : runs) {
    const Value& output = member(run, "output");
    if (!output.is_string()) continue;
    // The tail tells most. It is cut by what it takes in the answer, escapes included: 2000
    // characters outside ASCII are 12000 there, more than the whole answer may hold.
    const std::string& text = output.get_ref<const std::string&>();
    if (json_text(output).size() - 2 > RUN_OUTPUT_CHARS) run["output"] = escaped_tail(text, RUN_OUTPUT_CHARS);
  }
  // The answer stays one whole JSON document: the oldest runs leave until it fits.
  if (text::length(json_text(history)) > HISTORY_CHARS) {
    history["truncated"] = true;  // (a new key may move the members: `runs` is looked up again)
    Value& kept = history.at("runs");
    std::size_t size = text::length(json_text(history));
    while (size > HISTORY_CHARS && kept.size() > 1) {                            // the newest run always stays
      size -= text::length(json_text(kept.back())) + (kept.size() > 1 ? 2 : 0);  // the run and its ", "
      kept.erase(kept.size() - 1);
    }
  }
  return tool_result(true, std::to_string(total) + " run(s) on record", history);
}

Value _tool_propose_scheduler_job(const ToolCall& call) {
  const std::string name = text_arg(call.args, "name");
  const std::string command = text_arg(call.args, "command");
  std::string cron = text_arg(call.args, "cron");
  if (cron.empty()) cron = "manual";
  scheduler::validate_command(command, call.project_dir);  // the command is judged first
  if (cron != "manual" && !scheduler::parse_cron(cron)) throw ChatError(400, "invalid cron '" + cron + "' (5 fields)");
  Value fields = Value::object();
  fields["name"] = name;
  fields["command"] = command;
  fields["cron"] = cron;
  fields["label"] = "scheduled job '" + name + "'";
  const Value record = propose(call, "job", fields);
  Value answer = Value::object();
  answer["proposal_id"] = record.at("id");
  answer["name"] = name;
  answer["command"] = command;
  answer["cron"] = cron;
  return tool_result(true, "job '" + name + "' proposed" + AWAITING, answer);
}

}  // namespace

std::vector<ToolRow> ops_tools() {
  return {
      {.name = "generate_sources",
       .place = 120,
       .read_only = false,
       .run = &_tool_generate_sources,
       .description =
           R"(Kick-start sources.yml: introspect one profiles.yml connection LIVE and PROPOSE models/<connection>_sources.yml, meta.connection included. Databases walk their information schema (every schema and table); file/bucket connections (s3, minio, gcs, azure, sftp, local) list their objects and declare each data file (csv, parquet, json, ...) as a source table named by its path. The user clicks APPLY. Pass connection='all' to sweep EVERY connection in one call — one proposal per connection plus a ledger of failures.)",
       .args = {required_arg("connection")}},
      {.name = "compile_project",
       .place = 130,
       .read_only = false,
       .run = &_tool_compile_project,
       .description =
           R"(Run qel compile and get the outcome — use it to validate the project after the user applies your proposals.)"},
      {.name = "propose_run",
       .place = 140,
       .read_only = false,
       .run = &_tool_propose_run,
       .description =
           R"(PROPOSE a qel command — executing touches real engines, so the user clicks APPLY and sees the output. Verb-whitelisted, never a shell. Covers transform verbs ('run --select fct_sales', 'test', 'build') AND project maintenance: 'sync' (drivers/environments), 'docs generate' (refresh the catalog), 'flip-target-to <target>' (make <target> the default and translate default-target files to its dialect through the AI lane, machine-judged — propose '--dry-run' first), 'vetmark' (REPORT what is wrong with the model configs — it never writes, so proposing it is safe and it is the right first step), 'config-fix' (REPAIR exactly what vetmark reported, each file keeping a .bak — no AI), 'clean-bak-files' (remove QEL's .bak files from the model folders), 'retract' (DROPS everything the project materialized — propose ONLY on an explicit user request, and say what it does).)",
       .args = {required_arg("command")}},
      {.name = "save_asset",
       .place = 190,
       .read_only = false,
       .run = &_tool_save_asset,
       .description =
           R"(Save a query (+ optional chart spec) as a named project asset for QEL Dashboards. Only when the user asks to save.)",
       .args = {required_arg("name", ArgKind::AssetName), required_arg("sql"),
                optional_arg("chart", type_schema("object"))}},
      {.name = "list_scheduler_jobs",
       .place = 250,
       .read_only = true,
       .run = &_tool_list_scheduler_jobs,
       .description = R"(Read the project's scheduled jobs: name, command, cron, enabled, next/last run. Read-only.)"},
      {.name = "job_history",
       .place = 260,
       .read_only = true,
       .run = &_tool_job_history,
       .description = R"(The last runs of one scheduled job — status, timing, output tail. Read-only.)",
       .args = {required_arg("name")}},
      {.name = "propose_scheduler_job",
       .place = 270,
       .read_only = false,
       .run = &_tool_propose_scheduler_job,
       .description =
           R"(PROPOSE a scheduled job (the user clicks APPLY): a named qel command on a 5-field cron, or cron='manual' for a saved run-now job. Same verb whitelist as propose_run — jobs are never shells.)",
       .args = {required_arg("name"), required_arg("command"), optional_arg("cron")}},
      {.name = "connection_health",
       .place = 280,
       .read_only = true,
       .run = &_tool_connection_health,
       .description =
           R"(Probe ONE profile connection read-only: engine type, Sling URL mapping, and (for databases) a live metadata ping. Never writes, never touches credentials.)",
       .args = {required_arg("connection")}},
  };
}

}  // namespace qel::portal::parlex::detail
