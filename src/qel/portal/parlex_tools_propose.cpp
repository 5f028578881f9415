// The config builder and the tools that propose, each a row and its branch: a model's config
// block, a whole model file, sources and models YAML, a targeted edit and a shell command. A proposing
// branch checks everything first, then stores one proposal for the user's APPLY; it never writes a
// file or runs a command itself.
#include <stdexcept>
#include <string>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/builder.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/parlex_render.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/file_formats.hpp"
#include "qel/utils/project.hpp"

namespace qel::portal::parlex::detail {

using chat_common::ChatError;

namespace {

// The largest model file the assistant may propose, in characters.
constexpr std::size_t MAX_MODEL_CHARS = 200000;
// The characters of a rendered YAML file shown back to the model.
constexpr std::size_t RENDERED_YAML_CHARS = 1500;

// A path argument: the value when it is truthy, else "". A truthy value that is not text is the
// caller's type error, never a refusal.
std::string path_arg(const Value& args) {
  const Value& path = member(args, "path");
  if (is_empty(path)) return "";
  if (!path.is_string()) throw std::invalid_argument("path must be text");
  return path.get<std::string>();
}

Value proposal_answer(const Value& record, const char* second_key, const Value& second, const char* status) {
  Value answer = Value::object();
  answer["proposal_id"] = record.at("id");
  if (second_key) answer[second_key] = second;
  if (status) answer["status"] = status;
  return answer;
}

// `text` without the line feeds at its end (carriage returns stay).
std::string without_trailing_line_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The byte offset of the first sequence that is not UTF-8, or npos: the decoder's code points
// are encoded again until one stands for bytes that did not decode.
std::size_t first_invalid_byte(const std::string& bytes) {
  static const std::string REPLACEMENT = "\xEF\xBF\xBD";
  std::size_t at = 0;
  for (const char32_t cp : text::to_u32(bytes)) {
    if (cp == 0xFFFD && bytes.compare(at, REPLACEMENT.size(), REPLACEMENT) != 0) return at;
    std::string encoded;
    text::append_utf8(encoded, cp);
    at += encoded.size();
  }
  return std::string::npos;
}

Value propose_yml(const ToolCall& call, bool sources) {
  const Value& given = member(call.args, "spec");
  const Value spec = is_empty(given) ? Value::object() : given;
  const std::string yaml = sources ? render_sources_yml(spec) : render_models_yml(spec);
  const std::string path = path_arg(call.args);
  safe_models_path(call.project_dir, path);
  SecretReads(call.project_dir, call.index.profiles_dir).check_yaml(yaml);
  Value fields = Value::object();
  fields["path"] = path;
  fields["content"] = yaml;
  fields["label"] = sources ? "sources.yml" : "schema yml";
  const Value record = propose(call, "file", fields);
  Value answer = proposal_answer(record, "rendered_yaml", text::cut(yaml, RENDERED_YAML_CHARS), "awaiting user APPLY");
  return tool_result(true, "proposed " + path + " — awaiting APPLY", answer);
}

// A list of hooks: each a SQL text, or {sql, connection?}.
Value hook_list() {
  Value call = type_schema("object");
  call["properties"] = Value::object();
  call["properties"]["sql"] = text_schema();
  call["properties"]["connection"] = text_schema();
  call["required"] = Value::array({"sql"});
  Value any = Value::object();
  any["anyOf"] = Value::array({text_schema(), call});
  Value s = type_schema("array");
  s["items"] = any;
  return s;
}

// ------------------------------------------------------------------ build_model_config

Value _tool_build_model_config(const ToolCall& call) {
  const std::string source = text::strip(text_arg(call.args, "source"));
  // Lower-cased but not trimmed: " incremental" is no incremental model for the lookup.
  const std::string materialized = text::lower(text_arg(call.args, "materialized"));
  const bool incremental = materialized == "incremental" || materialized == "f_incremental";

  std::string note;
  std::string provenance;
  Value filled;
  if (!source.empty() && incremental && is_empty(member(call.args, "unique_key"))) {
    const metadata::builder::UniqueKeyAnswer found =
        metadata::builder::unique_key_for_source(call.project_dir, call.index, source);
    if (found.known) {
      filled = call.args;
      filled["unique_key"] = found.unique_key;
      provenance = found.comment();
      note = "unique_key=" + repr_text(found.unique_key) + " came from the metadata store's primary key for " +
             found.connection + " " + found.relation();
    } else {
      note = found.reason;
    }
  }
  Value answer = Value::object();
  answer["config_block"] = render_model_config(filled.is_null() ? call.args : filled);
  if (!note.empty()) answer["unique_key_note"] = note;
  if (!provenance.empty()) {
    answer["provenance_comment"] = provenance;
    answer["provenance_placement"] =
        "pass this back as propose_model_file(provenance=...) — QEL places it AFTER the config block's closing }}. "
        "NEVER put a comment inside a config block: it is jinja and will not compile.";
  }
  return tool_result(true, "config rendered", answer);
}

// ------------------------------------------------------------------ propose_model_file

Value _tool_propose_model_file(const ToolCall& call) {
  std::string content = text_arg(call.args, "content");
  if (text::strip(content).empty() || text::length(content) > MAX_MODEL_CHARS)
    throw ChatError(400, "empty or oversized model content");
  const std::string path = path_arg(call.args);
  const std::string full = safe_models_path(call.project_dir, path);
  if (content.find("config(") == std::string::npos)
    throw ChatError(400, "the model file has no config block — call build_model_config and include its output");

  const std::string provenance = text::strip(text_arg(call.args, "provenance"));
  if (!provenance.empty()) content = metadata::builder::place_provenance(content, provenance);
  SecretReads(call.project_dir, call.index.profiles_dir).check(content);
  // The candidate is checked where the proposal would land.
  const metadata::builder::Verdict verdict = metadata::builder::verify_candidate(
      call.project_dir, paths::relpath(full, paths::normpath(call.project_dir)), content, call.index.profiles_dir);
  std::string verification;
  if (verdict.skipped.empty()) {
    if (!verdict.ok)
      throw ChatError(422, verdict.message +
                               " — fix it and propose again; QEL verified it in-process against this project before "
                               "showing the user anything.");
    verification = verdict.message;
    content = verdict.content;
  } else {
    verification = verdict.skipped;
  }

  Value fields = Value::object();
  fields["path"] = path;
  fields["content"] = content;
  fields["label"] = "model file";
  const Value record = propose(call, "file", fields);
  const Value answer = proposal_answer(record, "verification", verification,
                                       "awaiting user APPLY — tell the user to review the file card and click APPLY");
  return tool_result(true, "proposed " + path + " — awaiting APPLY", answer);
}

// ------------------------------------------------------------------ sources and models YAML

Value _tool_propose_sources_yml(const ToolCall& call) { return propose_yml(call, true); }
Value _tool_propose_models_yml(const ToolCall& call) { return propose_yml(call, false); }

// ------------------------------------------------------------------ targeted edits and shell

Value _tool_propose_file_edit(const ToolCall& call) {
  const std::string path = text_arg(call.args, "path");
  const std::string old_text = text_arg(call.args, "old_string");
  const std::string new_text = text_arg(call.args, "new_string");
  if (old_text.empty()) throw ChatError(400, "old_string is required");
  const std::string full = safe_models_path(call.project_dir, path);
  // Whether old_string is found would tell the model what a secret file holds, and whether the
  // answer differs would tell it that one is there: a secret-looking name is refused before the
  // file system is asked anything.
  static const std::string SECRET = "that file looks like credentials — refused";
  if (SecretFiles::secret_name(paths::basename(full))) throw ChatError(403, SECRET);
  // Only a file whose real place is inside the model roots is read: a link out of them is not.
  check_existing_in_roots(call.project_dir, full);
  const SecretFiles secrets(call.project_dir);
  const std::string real = paths::realpath(full);
  if (SecretFiles::secret_name(paths::basename(real)) || secrets.key_file(real) || secrets.same_as_secret(real))
    throw ChatError(403, SECRET);
  maskview::EditableFile file;
  try {
    file = maskview::read_for_edit(call.masks, full);
  } catch (const files::FileError& e) {
    throw ChatError(404, "cannot read '" + path + "': " + (e.err ? errno_text(e.err) : std::string(e.what())));
  }
  const std::string& bytes = file.raw;
  if (const std::size_t bad = first_invalid_byte(bytes); bad != std::string::npos) {
    static const char* const HEX = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(bytes[bad]);
    throw utils::errors::InvalidValue("'" + path + "' is not UTF-8 text (byte 0x" + HEX[byte >> 4] + HEX[byte & 15] +
                                      " at offset " + std::to_string(bad) + ")");
  }
  // old_string is looked for in the text the model can read, the masked one: whether it is found,
  // and how often, never tells what a mask hides. A file that holds a masked value is not edited
  // through the assistant at all, as the place of a match in the masked text is not its place in
  // the file.
  const std::string text = text::universal_newlines(bytes);
  if (file.seen.str() != text)
    throw ChatError(403, "'" + path +
                             "' holds a value that qel masks (****), so the assistant does not edit it — ask the "
                             "user to make this change by hand");
  const std::size_t count = occurrences(file.seen.str(), old_text);
  if (count == 0)
    throw ChatError(400, "old_string not found in the file — read it again and match EXACTLY (whitespace included)");
  if (count > 1)
    throw ChatError(400, "old_string appears " + std::to_string(count) +
                             " times — include more surrounding lines to make it unique");
  // The file as it would read after the edit: a read may be put together from the file and the edit.
  std::string edited = text;
  edited.replace(edited.find(old_text), old_text.size(), new_text);
  SecretReads(call.project_dir, call.index.profiles_dir).check_file(full, edited);

  Value fields = Value::object();
  fields["path"] = path;
  fields["old"] = old_text;
  fields["new"] = new_text;
  fields["content"] =
      "--- remove\n" + without_trailing_line_feeds(old_text) + "\n+++ insert\n" + without_trailing_line_feeds(new_text);
  fields["label"] = "targeted edit";
  const Value record = propose(call, "edit", fields);
  return tool_result(true, "edit to " + path + " proposed — awaiting APPLY",
                     proposal_answer(record, "path", path, nullptr));
}

Value _tool_propose_shell(const ToolCall& call) {
  const std::string command = text::strip(text_arg(call.args, "command"));
  const std::string why = text::strip(text_arg(call.args, "why"));
  if (command.empty()) throw ChatError(400, "empty command");
  // No check of the command itself: it is shown whole and runs only when the user applies it.
  Value fields = Value::object();
  fields["command"] = command;
  fields["content"] = "$ " + command + "\n\n# why: " + (why.empty() ? "(not stated)" : why);
  fields["label"] = "SHELL COMMAND — review carefully";
  const Value record = propose(call, "shell", fields);
  return tool_result(true, "shell command proposed — awaiting APPLY",
                     proposal_answer(record, "command", command, nullptr));
}

}  // namespace

std::vector<ToolRow> propose_tools() {
  return {
      {.name = "build_model_config",
       .place = 70,
       .read_only = true,
       .run = &_tool_build_model_config,
       .description =
           R"(Render a valid {{ config(...) }} block from structured options — THE reference for every config a QEL model can carry. Validates QEL rules and teaches you when a combo is illegal (target= on standard materializations, insert_overwrite/microbatch on f_incremental). Options: materialized (view|table|incremental|ephemeral|f_table|f_incremental), unique_key, incremental_strategy (merge|append|delete+insert), watermark_column, target (another output or bucket — federated models only), format (bucket targets: csv|parquet|json|jsonl — QEL's four file formats, ruling 163), alias, schema, database, tags[], meta{}, pre_hook[], post_hook[], grants{}, persist_docs{}, enabled. Hooks run on ALL materializations including f_table/f_incremental: a plain string hook executes on the model's EFFECTIVE target (pinned target= or the default); a {sql, connection} dict hook (QEL extension) executes on that named profiles.yml connection — e.g. a pre_hook on the SOURCE engine and a post_hook on the target. Hook SQL is engine-native (never transpiled); {{ this }}, {{ target.name }} and {{ run_started_at }} are available. PASS source= (e.g. 'crm.customers') on incremental/f_incremental models: QEL looks the driving source's PRIMARY KEY up in the metadata store and fills unique_key for you, and hands back a provenance comment to pass to propose_model_file(provenance=...). If the store knows no key it fills nothing and tells you why — never guess a unique_key yourself.)",
       .args = {required_arg("materialized"), optional_arg("unique_key"),
                optional_arg("source",
                             described("the driving source as 'source_name.table_name' — QEL fills unique_key "
                                       "from the metadata store's primary key")),
                optional_arg("incremental_strategy"), optional_arg("watermark_column"), optional_arg("target"),
                optional_arg("format", one_of(utils::file_formats::FILE_FORMATS)), optional_arg("alias"),
                optional_arg("schema"), optional_arg("database"), optional_arg("tags", text_list()),
                optional_arg("meta", type_schema("object")), optional_arg("pre_hook", hook_list()),
                optional_arg("post_hook", hook_list()), optional_arg("grants", type_schema("object")),
                optional_arg("persist_docs", type_schema("object")), optional_arg("enabled", type_schema("boolean"))}},
      {.name = "propose_model_file",
       .place = 80,
       .read_only = false,
       .run = &_tool_propose_model_file,
       .description =
           R"(PROPOSE a model .sql file (full content including its config block — use build_model_config first). The user sees the file and clicks APPLY; you never write directly. Path is relative under models/ (e.g. models/gold/fct_sales.sql). QEL PARSE-VERIFIES the candidate in-process before the card exists and repairs what it can prove: a model that does not parse is REFUSED with the dbt error instead of proposed — read the error, fix the SQL, and call again. Pass provenance= with the comment build_model_config handed you; QEL places it AFTER the config block's closing }} (a comment INSIDE a config block is jinja and will not compile). After proposing, tell the user to review and APPLY.)",
       .args = {required_arg("path", ArgKind::Path), required_arg("content"),
                optional_arg("provenance",
                             described("a jinja comment to place after the config block's closing }} — never "
                                       "inside it"))}},
      {.name = "propose_sources_yml",
       .place = 90,
       .read_only = false,
       .run = &_tool_propose_sources_yml,
       .description =
           R"(PROPOSE a sources.yml from a structured spec — QEL renders canonical YAML and ENFORCES meta.connection on every source. detail levels: minimal (names only), documented (+ table/column descriptions), tested (+ yml data tests like unique / not_null / accepted_values). spec: {detail, sources: [{name, connection, database?, schema?, description?, tables: [{name, identifier?, description?, columns: [{name, description?, tests?[]}]}]}]}. The user clicks APPLY.)",
       .args = {required_arg("path", ArgKind::Path), required_arg("spec", type_schema("object"))}},
      {.name = "propose_models_yml",
       .place = 100,
       .read_only = false,
       .run = &_tool_propose_models_yml,
       .description =
           R"(PROPOSE a schema yml for models (descriptions + yml data tests) from a structured spec. detail levels: minimal | documented | tested. spec: {detail, models: [{name, description?, tests?[], columns: [{name, description?, tests?[]}]}]}. The user clicks APPLY.)",
       .args = {required_arg("path", ArgKind::Path), required_arg("spec", type_schema("object"))}},
      {.name = "propose_file_edit",
       .place = 210,
       .read_only = false,
       .run = &_tool_propose_file_edit,
       .description =
           R"(PROPOSE a targeted edit to an existing model-paths file (the user clicks APPLY): old_string must match the file EXACTLY ONCE and is replaced by new_string. Prefer this over propose_model_file for small fixes — a diff card is easier to review than a whole file. Same jail, same backup on apply.)",
       .args = {required_arg("path", ArgKind::Path), required_arg("old_string"), required_arg("new_string")}},
      {.name = "propose_shell",
       .place = 240,
       .read_only = false,
       .run = &_tool_propose_shell,
       .description =
           R"(LAST RESORT: propose an arbitrary shell command (runs in the project directory ONLY after the user clicks APPLY — never automatically). Use ONLY when no dedicated tool can do the job (e.g. pip install a python-model dependency the user asked for). Prefer propose_run for qel commands, always.)",
       .args = {required_arg("command"), required_arg("why")}},
  };
}

}  // namespace qel::portal::parlex::detail
