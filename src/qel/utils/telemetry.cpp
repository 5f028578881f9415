/*
 * Builds usage events as JSON objects and appends each as one line to a file under the home
 * folder. The emitters share one path: ask telemetry_enabled() about the project, fill the object,
 * then hand it to _append_event(), whose answer they pass on. emit_operation() also leaves a mark
 * in opted_out that emit_funnel() reads later in the same process. Standard exceptions end as a
 * false answer, so callers need no error handling of their own.
 */
#include "qel/utils/telemetry.hpp"

#include <atomic>
#include <mutex>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::utils::telemetry {

namespace {

// Set once a project of this process said no; the funnel event has no project to ask.
std::atomic<bool> opted_out{false};
// One writer at a time within the process; appends of other processes are whole lines already.
std::mutex write_lock;

bool _append_event(const Value& event) {
  try {
    const std::string path = events_path();
    // Mode 0700 on the folder and 0600 on the file keep the events, some of which carry project
    // paths, to the user's own account.
    paths::make_dirs(paths::dirname(path), 0700);
    std::lock_guard lock(write_lock);
    // The newline goes out in the same call as the JSON, so the record and its end are not two
    // separate appends.
    files::append_text(path, json_text(event) + "\n", 0600);
    return true;
  } catch (const std::exception& e) {
    log::get("qel.utils.telemetry")->debug("event not recorded: {}", e.what());
    return false;
  }
}

}  // namespace

std::string events_path() { return paths::join(paths::home_dir(), ".qel", "events.jsonl"); }

bool telemetry_enabled(const std::string& project_dir) {
  if (project_dir.empty()) return true;
  try {
    const Value prefs = siteprefs::read_qel_siteprefs_checked(project_dir);
    if (!prefs.is_object()) return true;
    auto it = prefs.find("telemetry_enabled");
    // Only a real boolean false turns events off: a missing key, the string "false" or the number
    // 0 leaves them on.
    return !(it != prefs.end() && it->is_boolean() && !it->get<bool>());
  } catch (const std::exception&) {
    // A settings file that is there but cannot be read may be the one that turned it off.
    return false;
  }
}

bool emit_operation(const std::string& verb, const std::string& project_dir, std::optional<long long> duration_ms,
                    const std::string& exit_class, const std::optional<std::string>& error_code) {
  try {
    if (!telemetry_enabled(project_dir)) {
      // Nothing sets this back, so one refusal silences the funnel event for the rest of the
      // process, even if later operations run in other projects.
      opted_out = true;
      return false;
    }
    Value event = Value::object();
    event["event"] = "operation";
    event["at"] = timefmt::iso_utc(timefmt::now());
    event["verb"] = verb;
    event["project_dir"] = project_dir;
    // An absent duration or error code is written as null, so operation lines all have the same
    // keys.
    event["duration_ms"] = duration_ms ? Value(*duration_ms) : Value();
    event["exit_class"] = exit_class;
    event["error_code"] = error_code ? Value(*error_code) : Value();
    return _append_event(event);
  } catch (const std::exception&) {
    return false;
  }
}

bool emit_funnel(const std::string& verb, const std::string& exit_class) {
  try {
    if (opted_out || !telemetry_enabled(".")) return false;
    Value event = Value::object();
    event["event"] = "funnel";
    event["at"] = timefmt::iso_utc(timefmt::now());
    event["verb"] = verb;
    event["exit_class"] = exit_class;
    return _append_event(event);
  } catch (const std::exception&) {
    return false;
  }
}

bool emit_app_open(const std::string& app, const std::string& project_dir) {
  try {
    // A refusal here does not touch opted_out; only operations do that.
    if (!telemetry_enabled(project_dir)) return false;
    Value event = Value::object();
    event["event"] = "app_open";
    event["at"] = timefmt::iso_utc(timefmt::now());
    event["app"] = app;
    event["project_dir"] = project_dir;
    return _append_event(event);
  } catch (const std::exception&) {
    return false;
  }
}

bool emit_ozmer(const std::string& project_dir, const std::string& tool, const std::string& outcome) {
  try {
    if (!telemetry_enabled(project_dir)) return false;
    Value event = Value::object();
    event["event"] = "ozmer";
    event["at"] = timefmt::iso_utc(timefmt::now());
    event["tool"] = tool;
    event["outcome"] = outcome;
    return _append_event(event);
  } catch (const std::exception&) {
    return false;
  }
}

bool drain_interrupt() { return true; }

}  // namespace qel::utils::telemetry
