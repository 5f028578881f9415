// The assistant's metadata tools, each a row and its branch: what changed upstream, and the
// proposals of base views, metadata propagations and metadata exports.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/base_views.hpp"
#include "qel/metadata/builder.hpp"
#include "qel/metadata/export.hpp"
#include "qel/metadata/propagate.hpp"
#include "qel/metadata/store.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/utils/project.hpp"

namespace qel::portal::parlex::detail {

using chat_common::ChatError;

namespace {

// The optional connection narrows the pending changes and the litter, but the summary under
// "store" is asked for without it. A filtered call can therefore say "no pending source changes"
// beside a summary that was not narrowed.
Value _tool_metadata_status(const ToolCall& call) {
  const metadata::store::MetadataStore store(call.project_dir);
  const std::optional<std::string> filter = optional_text(call.args, "connection");
  const Value known = store.summary();
  Value pending = Value::array();
  for (const Value& rec : store.pending_changes(filter)) {
    // Empty parts are dropped before joining, so a record with no database, schema "raw" and table
    // "orders" reads "raw.orders", without a leading dot.
    std::vector<std::string> parts;
    for (const char* k : {"database", "schema", "table"})
      if (!is_empty(rec.at(k))) parts.push_back(value_text(rec.at(k)));
    Value entry = Value::object();
    entry["connection"] = rec.at("connection");
    entry["table"] = text::join(parts, ".");
    entry["version"] = rec.at("version_n");
    entry["what_changed"] = metadata::store::summarize(rec.at("changes"));
    pending.push_back(std::move(entry));
  }
  const std::string summary =
      pending.empty() ? "no pending source changes" : std::to_string(pending.size()) + " table(s) changed upstream";
  Value litter = Value::array();
  for (Value& row : store.litter(filter)) litter.push_back(std::move(row));
  Value answer = Value::object();
  answer["store"] = known;
  // Copied and not moved, because "next" below still asks whether the list is empty.
  answer["pending"] = pending;
  answer["litter"] = std::move(litter);
  answer["next"] = pending.empty()
                       ? Value(nullptr)
                       : Value("propose_metadata_propagation shows what carrying these through would rebuild");
  return tool_result(true, summary, answer);
}

// Plans the views, checks those whose path is free, and stores one "file" proposal for each that
// is not refused. The answer's `views` lists the whole plan, existing and refused ones included; a
// refusal is told only in `notes`.
Value _tool_propose_base_views(const ToolCall& call) {
  const metadata::base_views::BaseViewPlan plan = metadata::base_views::plan_base_views(
      call.index, call.project_dir, call.index.profiles_dir, /*force=*/false, nullptr,
      optional_text(call.args, "select_connection"), optional_list(call.args, "select_table"));
  // The error may be set and still empty; only one with text ends the call. It is thrown before
  // the loop, so a failed plan leaves no cards behind.
  if (plan.error && !plan.error->empty()) throw ChatError(400, *plan.error);
  // Each view is checked in-process as a proposed model file is: a card the user applies must
  // leave a project that parses.
  Value notes = plan.notes;
  std::size_t refused = 0;
  for (const auto& view : plan.views) {
    if (view.exists) continue;
    const metadata::builder::Verdict verdict =
        metadata::builder::verify_candidate(call.project_dir, view.path, view.content, call.index.profiles_dir);
    // A verdict with text in `skipped` goes on to be proposed whatever `ok` says. Otherwise a
    // false `ok` drops this one view with a note, and the loop carries on with the rest.
    if (verdict.skipped.empty() && !verdict.ok) {
      ++refused;
      notes.push_back(view.path + " was not proposed: it does not parse against this project — " + verdict.message);
      continue;
    }
    Value fields = Value::object();
    fields["path"] = view.path;
    // The card takes the content the verdict handed back, so the user applies what was checked;
    // where the check was skipped, the plan's own text stands.
    fields["content"] = verdict.skipped.empty() ? verdict.content : view.content;
    fields["label"] = "bronze base view";
    propose(call, "file", fields);
  }
  // With 5 writable views and 2 refused the line says 3 proposed. The min keeps the unsigned
  // subtraction from wrapping round to a huge count if refusals ever outnumber the writable views.
  const std::string summary = std::to_string(plan.writable.size() - std::min(refused, plan.writable.size())) +
                              " base view(s) proposed, " + std::to_string(plan.skipped.size()) +
                              " skipped — awaiting APPLY";
  Value views = Value::array();
  for (const auto& view : plan.views) views.push_back(view.summary());
  Value answer = Value::object();
  answer["views"] = std::move(views);
  answer["notes"] = std::move(notes);
  answer["status"] = "awaiting user APPLY on each file card";
  return tool_result(true, summary, answer);
}

// Builds the plan, turns it into an answer, and stores a "propagate" proposal only when there is
// something to execute. Nothing is rebuilt or rewritten in this function.
Value _tool_propose_metadata_propagation(const ToolCall& call) {
  namespace propagate = metadata::propagate;
  const std::optional<std::string> connection = optional_text(call.args, "connection");
  const std::optional<std::vector<std::string>> select = optional_list(call.args, "select");
  const propagate::Plan plan = propagate::build_plan(&call.index, call.project_dir, connection, select);
  if (!plan.error.empty()) throw ChatError(400, plan.error);

  Value answer = Value::object();
  // The plan's details go into the answer before the decision whether to propose, so a plan that
  // leads to no card still shows its lines, edits, refusals and breakages.
  answer["plan"] = Value(plan.lines());
  answer["pending_tables"] = plan.pending.size();
  Value edits = Value::array();
  for (const auto& e : plan.yml_edits) edits.push_back(e.line());
  answer["yml_edits"] = std::move(edits);
  answer["affected_models"] = plan.affected;
  answer["full_refresh"] = plan.full_refresh;
  answer["refused_models"] = plan.refused;
  Value breakages = Value::array();
  for (const auto& b : plan.breakages) {
    Value entry = Value::object();
    entry["model"] = b.model;
    entry["path"] = b.path;
    entry["column"] = b.column;
    entry["source"] = b.source;
    entry["evidence"] = b.evidence;
    breakages.push_back(std::move(entry));
  }
  answer["breakages"] = std::move(breakages);
  // Only text for display: the words of the rebuild command are appended to "qel", each after one
  // space, and nothing is run.
  std::string would_run = "qel";
  for (const auto& word : propagate::rebuild_command(plan)) would_run += " " + word;
  answer["would_run"] = would_run;

  // Both cases are a success without a card, so the answer has no "proposal_id". `empty` is asked
  // first when the wording is chosen, so it wins if both flags are set.
  if (plan.empty || plan.nothing_to_execute) {
    const std::string status =
        plan.empty ? "nothing to propagate — no proposal was created"
                   : "nothing to execute — the changes are recorded but no declaration or model in this project "
                     "depends on them; no proposal was created";
    answer["status"] = status;
    return tool_result(true, status, answer);
  }
  // The card keeps the connection and selection the plan was built with, as null where the call
  // gave none, and the plan's lines as they stand now.
  Value fields = Value::object();
  fields["plan_lines"] = Value(plan.lines());
  fields["label"] = "metadata propagation";
  fields["connection"] = connection ? Value(*connection) : Value(nullptr);
  fields["select"] = select ? Value(*select) : Value(nullptr);
  // The record comes back even when the call brought no proposal list to append to, so its id can
  // be reported either way.
  const Value proposal = propose(call, "propagate", fields);
  answer["proposal_id"] = proposal.at("id");
  answer["status"] =
      "awaiting user APPLY — show the plan, and say plainly that applying REWRITES the listed declarations and "
      "FULLY REFRESHES the listed incremental models";
  if (!plan.breakages.empty())
    answer["repair_instruction"] =
        "these models are REFUSED and will not be rebuilt. Read each one and offer its SQL repair as its OWN "
        "propose_file_edit behind its OWN APPLY — never fold a repair into the propagation.";
  // For 2 pending tables, 5 models to rebuild, 1 full refresh and 1 refusal this reads "2 changed
  // table(s), 5 model(s) to rebuild, 1 FULL REFRESH, 1 refused — awaiting APPLY".
  const std::string summary = std::to_string(plan.pending.size()) + " changed table(s), " +
                              std::to_string(plan.rebuild.size()) + " model(s) to rebuild, " +
                              std::to_string(plan.full_refresh.size()) + " FULL REFRESH, " +
                              std::to_string(plan.refused.size()) + " refused — awaiting APPLY";
  return tool_result(true, summary, answer);
}

// Checks the format and the target path, then stores the request as a "metadata_export" proposal;
// no report is written here. Both checks come before propose, so a refused call leaves no card.
Value _tool_propose_metadata_export(const ToolCall& call) {
  const std::string fmt = text::lower(text_arg(call.args, "format"));
  const auto& formats = metadata::export_::FORMATS;
  // Lower-casing first lets "CSV" pass as "csv". The test is needed although the schema offers an
  // enum, since execute_tool does not hold arguments to it.
  if (std::find(formats.begin(), formats.end(), fmt) == formats.end())
    throw ChatError(400,
                    "the metadata export writes " + text::join(formats, ", ") + " — '" + fmt + "' is not one of them");
  // `out` is a place the model picks: one that leaves the project is refused before anything is
  // stored (APPLY checks again, and the exporter once more after making the folders).
  const std::optional<std::string> out = optional_text(call.args, "out");
  if (out) {
    // The path is joined to the root and normalised before the comparison, so ".." steps are
    // folded first. With the root /p, "a/../b" becomes /p/b and passes, while "../x" becomes /x
    // and is refused.
    const std::string root = paths::abspath(call.project_dir);
    if (!paths::is_within(paths::normpath(paths::join(root, *out)), root))
      throw ChatError(400, "writes are confined to the project");
  }
  // The versions as the call gave them: 0 stays 0, absent stays none.
  const auto as_is = [&](const char* key) { return member(call.args, key); };
  // Gives null where optional_text finds nothing, so the key is still present in the stored
  // fields.
  const auto text_value = [&](const char* key) {
    const auto t = optional_text(call.args, key);
    return t ? Value(*t) : Value(nullptr);
  };
  // The stored names differ from the call's: `format` becomes "fmt", `from_version` "version_from"
  // and `to_version` "version_to". Whatever reads the proposal depends on these keys.
  Value fields = Value::object();
  fields["label"] = "metadata export";
  fields["fmt"] = fmt;
  fields["out"] = out ? Value(*out) : Value(nullptr);
  fields["connection"] = text_value("connection");
  fields["table"] = text_value("table");
  fields["version_from"] = as_is("from_version");
  fields["version_to"] = as_is("to_version");
  fields["since"] = text_value("since");
  const Value proposal = propose(call, "metadata_export", fields);
  Value answer = Value::object();
  answer["proposal_id"] = proposal.at("id");
  answer["status"] = "awaiting user APPLY";
  return tool_result(true, "proposed a " + text::upper(fmt) + " metadata export — awaiting APPLY", answer);
}

}  // namespace

// Each `place` must be unique across all families, since gather sorts by it and throws on a clash;
// the steps of ten leave room for a row in between. Only metadata_status is read-only and so
// offered in "plan" mode: the others store proposals. `out` is the one argument here with a
// checked kind. The format list stands apart from metadata::export_::FORMATS, so a new format has
// to be added to both to be offered and accepted.
std::vector<ToolRow> metadata_tools() {
  return {
      {.name = "metadata_status",
       .place = 150,
       .read_only = true,
       .run = &_tool_metadata_status,
       .description =
           R"(READ-ONLY: what QEL's source-metadata store knows and what changed upstream since it last looked — the detail behind the 'source metadata changed under N of your models' line in your context. Costs one local DuckDB read, no engine traffic, no AI. Call it whenever the user asks what changed upstream, or before offering propagation.)",
       .args = {optional_arg("connection")}},
      {.name = "propose_metadata_propagation",
       .place = 160,
       .read_only = false,
       .run = &_tool_propose_metadata_propagation,
       .description =
           R"(PROPOSE carrying recorded upstream changes through: the plan names which <connection>_sources.yml entries change, which downstream models are affected via the DAG, which INCREMENTAL models will be FULLY REFRESHED, and which models the change BROKE. Broken models are REFUSED — never rebuilt — and the rest proceeds. Building the plan is FREE and read-only, so call it to SHOW the user what would happen; the user clicks APPLY to execute. Optional select[] narrows to some tables (a schema, schema.table, or a bare table name). When the plan reports breakages, DO NOT bundle the fix: read the broken model and offer the SQL repair as its own propose_file_edit behind its own APPLY.)",
       .args = {optional_arg("connection"), optional_arg("select", text_list())}},
      {.name = "propose_metadata_export",
       .place = 170,
       .read_only = false,
       .run = &_tool_propose_metadata_export,
       .description =
           R"(PROPOSE exporting the source-metadata catalog as a report the user can open: format csv (four files in a directory), xlsx (one workbook: Sources / Columns / Constraints / Changes) or json (one document). Optional connection, table, from/to (version numbers per table) and since (YYYY-MM-DD, bounds the changes). The user clicks APPLY and QEL writes the files.)",
       .args = {required_arg("format", one_of({"csv", "xlsx", "json"})), optional_arg("out", ArgKind::Path),
                optional_arg("connection"), optional_arg("table"), optional_arg("from_version", type_schema("integer")),
                optional_arg("to_version", type_schema("integer")), optional_arg("since")}},
      {.name = "propose_base_views",
       .place = 180,
       .read_only = false,
       .run = &_tool_propose_base_views,
       .description =
           R"(PROPOSE bronze base views: one .sql per source table, selecting the EXACT columns the metadata store recorded for that table (engine-actual spellings), placed at models/bronze/<connection>/bronze_<table>.sql. Sources on the project's default target become materialized='view' (live, zero storage); sources on another engine become 'federated_table' — a plain view cannot cross engines — and the generated header says which and why. Narrow with select_table[] or select_connection. Never overwrites an existing file silently: an existing path is reported as skipped.)",
       .args = {optional_arg("select_connection"), optional_arg("select_table", text_list())}},
  };
}

}  // namespace qel::portal::parlex::detail
