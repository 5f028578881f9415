#include "qel/portal/parlex_runs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::parlex {

using chat_common::ChatError;

const Regex QEL_CODE_RE(R"(QEL\d{3})");

namespace {

constexpr std::size_t MAX_FAILURES = 20;
constexpr std::size_t MAX_WARNINGS = 10;
constexpr std::size_t MAX_MESSAGE_CHARS = 600;
// A run record of a very large project stays far below this; anything above is not dbt's.
constexpr std::size_t MAX_RECORD_BYTES = 512u << 20;

const std::string NO_RUN =
    "no run recorded yet — target/run_results.json appears after a qel run / build / test / compile";

// The member `key` of an object when it is there and not empty, else null.
Value _present(const Value& object, const char* key) {
  const Value& v = member(object, key);
  return is_empty(v) ? Value() : v;
}

Value _entry(const Value& result, const std::string& status) {
  const std::vector<std::string> pieces = text::split(nonempty_text(member(result, "unique_id")), ".");
  const std::string node = pieces.back().empty() ? "?" : pieces.back();
  const std::string message = text::cut(nonempty_text(member(result, "message")), MAX_MESSAGE_CHARS);

  std::set<std::string> found;
  for (const Regex::Match& m : QEL_CODE_RE.finditer(message)) found.insert(m.str());
  Value codes = Value::array();
  const auto& registry = utils::errors::ERROR_REGISTRY;
  for (const std::string& code : found) {
    const auto it = registry.find(code);
    if (it == registry.end()) continue;
    Value record = Value::object();
    record["code"] = code;
    record["meaning"] = it->second.meaning;
    record["common_cause"] = it->second.cause;
    record["official_fix"] = it->second.fix;
    codes.push_back(std::move(record));
  }

  Value entry = Value::object();
  entry["node"] = node;
  entry["status"] = status;
  entry["message"] = message;
  if (!codes.empty()) entry["qel_codes"] = std::move(codes);
  return entry;
}

// The newest finished record of the project's journal, masked, or null.
Value _newest_journaled_run(const maskview::Masks& masks, const std::string& project_dir) {
  for (Value& rec : maskview::journal(masks, project_dir)) {
    if (value_text(member(rec, "status")) == "running") continue;
    if (!member(rec, "started_at").is_number()) continue;
    return std::move(rec);
  }
  return Value();
}

// The diagnosis of a journaled run that left no run_results.json of its own (a compile that dbt
// refused at parse time writes none): its outcome and the end of dbt's log.
Value _journaled_diagnosis(const Value& rec) {
  const std::string verb = nonempty_text(member(rec, "verb"));
  const std::string status = text::lower(nonempty_text(member(rec, "status")));
  const Value& finished = member(rec, "finished_at");
  Value out = Value::object();
  out["command"] = verb.empty() ? Value("?") : Value(verb);
  out["generated_at"] = finished.is_number() ? Value(timefmt::iso_utc(finished.get<double>())) : Value("?");
  out["counts"] = Value::object();
  out["failures"] = Value::array();
  out["warnings"] = Value::array();
  out["all_green"] = status == "ok";
  out["execution"] = member(rec, "id");
  if (status == "ok") return out;
  // The error sits at the end of the log: keep the last lines that fit the message's length.
  std::string message;
  const Value& tail = member(member(rec, "detail"), "error_tail");
  if (tail.is_array()) {
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
      if (!it->is_string()) continue;
      const std::string& line = it->get_ref<const std::string&>();
      if (!message.empty() && text::length(line) + 1 + text::length(message) > MAX_MESSAGE_CHARS) break;
      message = message.empty() ? line : line + "\n" + message;
    }
  }
  if (message.empty()) {
    const Value& rc = member(rec, "rc");
    message = "qel " + verb + " ended " + status + (rc.is_number() ? " (exit code " + text_form(rc) + ")" : "");
  }
  Value result = Value::object();
  result["unique_id"] = verb.empty() ? "?" : verb;
  result["message"] = message;
  out["failures"].push_back(_entry(result, status));
  return out;
}

}  // namespace

Value diagnose_last_run(const std::string& project_dir) {
  return diagnose_last_run(maskview::Masks(project_dir, std::nullopt), project_dir);
}

Value diagnose_last_run(const maskview::Masks& masks, const std::string& project_dir) {
  // The record and the journal are read through the masked view: a message is cut, and its codes
  // found, in masked text.
  const std::string path = paths::join(utils::siteprefs::dbt_target_path(project_dir), "run_results.json");
  // A FIFO or a device in the record's place is never opened.
  struct stat st {};
  const bool have_results = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // The last run is the newer of the two: a journaled run that started after dbt last wrote its
  // results (a compile that failed at parse time writes none) is what happened last.
  const Value journaled = _newest_journaled_run(masks, project_dir);
  if (!journaled.is_null()) {
    const double results_at = have_results ? paths::mtime(path).value_or(0.0) : 0.0;
    if (!have_results || journaled.at("started_at").get<double>() > results_at) return _journaled_diagnosis(journaled);
  }
  if (!have_results) throw ChatError(404, NO_RUN);
  Value record;
  try {
    record = maskview::read_json_file(masks, path, MAX_RECORD_BYTES);
  } catch (const files::FileError& e) {
    if (e.err != EFBIG) throw ChatError(404, NO_RUN);
    throw ChatError(502, std::string("cannot parse run_results.json: ") + e.what());
  } catch (const Error& e) {
    throw ChatError(502, std::string("cannot parse run_results.json: ") + e.what());
  }
  if (!record.is_object()) throw ChatError(502, "cannot parse run_results.json: the record is not a JSON object");

  const Value args = _present(record, "args");
  Value results = _present(record, "results");
  if (!results.is_array()) results = Value::array();

  Value counts = Value::object();
  std::vector<Value> failures;
  std::vector<Value> warnings;
  for (const Value& result : results) {
    const std::string status = text::lower(nonempty_text(member(result, "status")));
    counts[status] = (counts.contains(status) ? counts[status].get<long long>() : 0) + 1;
    const bool failure = status == "error" || status == "fail" || status == "runtime error";
    if (!failure && status != "warn") continue;
    (failure ? failures : warnings).push_back(_entry(result, status));
  }

  Value command = _present(args, "which");
  if (command.is_null()) command = _present(args, "command");
  Value generated_at = _present(_present(record, "metadata"), "generated_at");

  Value out = Value::object();
  out["command"] = command.is_null() ? Value("?") : command;
  out["generated_at"] = generated_at.is_null() ? Value("?") : generated_at;
  out["counts"] = std::move(counts);
  out["failures"] = Value::array();
  for (std::size_t i = 0; i < failures.size() && i < MAX_FAILURES; ++i) out["failures"].push_back(failures[i]);
  out["warnings"] = Value::array();
  for (std::size_t i = 0; i < warnings.size() && i < MAX_WARNINGS; ++i) out["warnings"].push_back(warnings[i]);
  out["all_green"] = failures.empty();
  return out;
}

namespace detail {

// ------------------------------------------------------------------ the tool of the diagnosis

namespace {

Value _tool_diagnose_last_run(const ToolCall& call) {
  const Value answer = diagnose_last_run(call.masks, call.project_dir);
  const std::size_t failures = answer.at("failures").size();
  const bool green = answer.at("all_green") == true;
  return tool_result(true, green ? "all green" : count_of(failures, " failure(s)"), answer);
}

}  // namespace

std::vector<ToolRow> run_tools() {
  return {
      {.name = "diagnose_last_run",
       .place = 110,
       .read_only = true,
       .run = &_tool_diagnose_last_run,
       .description =
           R"(Read the last qel command's outcome (run_results.json): every errored/failed node with its message, QEL error codes resolved to their official meaning, common cause and fix. Chain it: diagnose -> read_project_file on the failing model -> propose the corrected file.)"},
  };
}

}  // namespace detail

}  // namespace qel::portal::parlex
