// The APPLY procedures that act rather than write files themselves, and the runner of qel's own
// command that "run" and the compile tool use.
#include <chrono>
#include <mutex>

#include "qel/cli/metadata.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/metadata/export.hpp"
#include "qel/metadata/propagate.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/scheduler.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/project.hpp"

namespace qel::portal::parlex {

using chat_common::ChatError;

namespace {

// Guards g_self_program: one thread may set it while another is starting a command.
std::mutex g_self_mutex;
std::string g_self_program;

std::string self_program() {
  std::lock_guard lock(g_self_mutex);
  if (!g_self_program.empty()) return g_self_program;
  return paths::realpath("/proc/self/exe");
}

}  // namespace

// Setting an empty path takes the override away again, since self_program treats empty as "not
// set".
void detail::set_self_program(const std::string& path) {
  std::lock_guard lock(g_self_mutex);
  g_self_program = path;
}

// For callers that hold no masks: builds them for this one call and hands over to the overload
// below.
Value run_qel(const std::string& project_dir, const std::vector<std::string>& argv, int timeout) {
  return run_qel(maskview::Masks(project_dir, std::nullopt), project_dir, argv, timeout);
}

Value run_qel(const maskview::Masks& masks, const std::string& project_dir, const std::vector<std::string>& argv,
              int timeout) {
  // This text is for display and messages only. Arguments are joined by spaces without quoting, so
  // one argument "a b" reads like two; the process gets the separate argv built below.
  std::string command = "qel";
  for (const auto& a : argv) command += " " + a;

  // An installed qel wins even when set_self_program has given a path; that path is only the
  // fallback.
  std::string program = process::which("qel");
  if (program.empty()) program = self_program();
  process::Options opts;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), argv.begin(), argv.end());
  opts.cwd = project_dir;
  opts.group = process::Group::NewGroup;
  opts.input = process::Input::Null;
  // A question that runs the command (the compile tool) ends it with the question.
  const threads::StepLimit allowed = threads::within_deadline(std::chrono::seconds(timeout));
  // The limit comes from `allowed`, not from `timeout`, because the deadline of the question being
  // answered may be nearer than the command's own time.
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(allowed.limit);
  const maskview::CommandRun r = maskview::run_command(masks, opts);

  Value out = Value::object();
  out["ok"] = false;
  out["command"] = command;
  if (r.timed_out) {
    // Two kinds of timeout: when the question's deadline was the nearer one, the exception ends
    // the whole step; otherwise the command used up its own `timeout`, and the caller gets an
    // ordinary answer with ok false and no "returncode".
    if (allowed.deadline_nearer) throw threads::DeadlineReached(command + " was stopped: its time ran out");
    out["output"] = "timed out after " + std::to_string(timeout) + "s";
    return out;
  }
  // stdout, a line break, stderr, masked whole before the last lines are kept; a final line break
  // adds no empty line.
  std::vector<std::string> lines = text::split(r.output.str(), "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Keeps the tail: with a cap of 3, the lines a b c d e become c d e.
  if (lines.size() > RUN_QEL_LINES)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(RUN_QEL_LINES));
  // A non-zero exit is an answer, not an exception, so callers must look at "ok" or "returncode".
  out["ok"] = r.code == 0;
  out["returncode"] = r.code;
  out["output"] = text::join(lines, "\n");
  return out;
}

namespace detail {

// The recorded text is validated again when applied and becomes an argv, so no shell interprets
// it. The answer is run_qel's own, without the "applied" and "kind" keys that the other procedures
// here add.
Value apply_run(const Value& record, const std::string& project_dir) {
  // The whitelist's refusal reaches the caller as it is.
  const std::vector<std::string> argv = scheduler::validate_command(required_text(record, "command"), project_dir);
  return run_qel(project_dir, argv);
}

// The recorded text is passed as the single argument after -c, so the shell itself handles its
// pipes, quotes and variables. A non-zero exit is reported in "exit_code"; only a timeout throws.
Value apply_shell(const Value& record, const std::string& project_dir, const std::string& pid) {
  process::Options opts;
  opts.argv = {SHELL_PROGRAM, "-c", required_text(record, "command")};
  opts.cwd = project_dir;
  opts.group = process::Group::NewGroup;
  opts.input = process::Input::Null;
  // The timeout message below spells this limit out as 10 minutes, so the two must change
  // together.
  opts.timeout = std::chrono::seconds(SHELL_TIMEOUT);
  const maskview::CommandRun r = maskview::run_command(maskview::Masks(project_dir, std::nullopt), opts, "");
  if (r.timed_out) throw ChatError(504, "command timed out after 10 minutes");
  const std::string& output = r.output.str();
  const std::size_t n = text::length(output);
  Value out = Value::object();
  out["applied"] = pid;
  out["kind"] = "shell";
  out["exit_code"] = r.code;
  // Keeps the end of a long output: 5 characters over the cap drops the first 5.
  out["output"] = n > SHELL_OUTPUT_CHARS ? text::slice(output, n - SHELL_OUTPUT_CHARS) : output;
  return out;
}

Value apply_job(const Value& record, const std::string& project_dir, const std::string& pid) {
  const std::string name = required_text(record, "name");
  const std::string command = required_text(record, "command");
  // A missing, null or empty cron counts as "manual", which save_job receives as no schedule at
  // all.
  const std::string cron = optional_text(record, "cron").value_or("manual");
  Value saved;
  try {
    saved = scheduler::save_job(project_dir, name, command,
                                cron == "manual" ? std::nullopt : std::optional<std::string>(cron),
                                /*create=*/true);
  } catch (const utils::errors::InvalidValue& e) {
    throw ChatError(400, e.what());
  }
  Value out = Value::object();
  out["applied"] = pid;
  out["kind"] = "job";
  out["job"] = saved["saved"];
  // The key is present in each answer, null when the saved job reports no next run.
  out["next_run"] = saved.contains("next_run") ? saved["next_run"] : Value(nullptr);
  return out;
}

// The plan is built anew from the recorded selection rather than taken from the record, because
// the store may have changed since the proposal.
Value apply_propagate(const Value& record, const utils::project::ProjectIndex* index, const std::string& project_dir,
                      const std::string& pid) {
  namespace propagate = metadata::propagate;
  // The recorded selection is a list of patterns, or one pattern as text.
  const propagate::Plan plan =
      propagate::build_plan(index, project_dir, optional_text(record, "connection"), optional_list(record, "select"));
  if (!plan.error.empty()) throw ChatError(400, plan.error);
  Value out = Value::object();
  out["applied"] = pid;
  out["kind"] = "propagate";
  // This early answer runs nothing and carries no "ok", "result" or "output" key.
  if (plan.empty || plan.nothing_to_execute) {
    out["note"] = "nothing left to propagate — the store changed since the plan was shown";
    out["plan"] = Value(plan.lines());
    return out;
  }
  // The runner is passed in, so propagation starts qel through run_qel with its default timeout,
  // and a failing command comes back as a value.
  const propagate::Outcome outcome = propagate::execute(
      plan, /*capture_output=*/true,
      [](const std::string& dir, const std::vector<std::string>& argv) { return run_qel(dir, argv); });
  const bool failed = outcome.error.has_value();
  out["plan"] = Value(plan.lines());
  out["result"] = Value(outcome.lines());
  out["ok"] = !failed;
  out["refused"] = plan.refused;
  out["incorporated"] = outcome.incorporated;
  out["output"] = outcome.run_output;
  out["note"] = failed && !outcome.error->empty()
                    ? *outcome.error
                    : std::string("carried through — the highlights for the incorporated versions are cleared");
  return out;
}

// Each field is parsed and checked before the export starts, so a refused value leaves no files
// behind.
Value apply_metadata_export(const Value& record, const std::string& project_dir, const std::string& pid) {
  const std::string fmt = required_text(record, "fmt");
  std::optional<double> since;
  if (const auto text = optional_text(record, "since")) {
    try {
      since = cli::metadata::parse_since(*text);
    } catch (const cli::metadata::SinceError& e) {
      throw ChatError(400, e.what());
    }
  }
  // A recorded version is a whole number (or its text); anything else is refused before writing.
  const auto version = [&](const char* key) -> std::optional<long long> {
    const Value& v = member(record, key);
    if (v.is_null()) return std::nullopt;
    // Blank text means no bound, just like a missing or null version.
    if (v.is_string() && text::strip(v.get<std::string>()).empty()) return std::nullopt;
    // A fraction is refused rather than cut.
    const bool fraction =
        v.is_number_float() && v.get<double>() != static_cast<double>(static_cast<long long>(v.get<double>()));
    // 3.0 equals its truncated value and goes on to as_whole_number; 3.5 differs from 3 and falls
    // through to the refusal, as does text that is no whole number.
    if (!fraction)
      if (const auto n = as_whole_number(v)) return n;
    throw ChatError(400, std::string(key) + " must be a whole number, not " + text_form(v));
  };
  const std::optional<long long> version_from = version("version_from");
  const std::optional<long long> version_to = version("version_to");
  const std::optional<std::string> out_dir = optional_text(record, "out");
  // A relative folder is resolved against the project, not the process's working directory, before
  // the check.
  if (out_dir && !paths::is_within(paths::join(project_dir, *out_dir), project_dir))
    throw ChatError(400, "writes are confined to the project");
  metadata::export_::Outcome outcome;
  try {
    outcome = metadata::export_::export_(project_dir, fmt, out_dir, optional_text(record, "connection"), since,
                                         version_from, version_to, optional_text(record, "table"));
  } catch (const metadata::export_::ExportError& e) {
    throw ChatError(400, e.what());
  }
  Value paths_out = Value::array();
  for (const auto& p : outcome.paths) paths_out.push_back(paths::relpath(p, project_dir));
  Value out = Value::object();
  out["applied"] = pid;
  out["kind"] = "metadata_export";
  out["paths"] = paths_out;
  out["counts"] = outcome.counts;
  out["empty"] = outcome.empty;
  out["note"] = text::join(outcome.lines(), "\n");
  return out;
}

}  // namespace detail

}  // namespace qel::portal::parlex
