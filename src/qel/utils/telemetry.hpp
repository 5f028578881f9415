// Usage events, kept on this machine only: each event is one JSON line appended to
// ~/.qel/events.jsonl. Nothing is sent anywhere. Every call is best effort and never throws.
#pragma once

#include <optional>
#include <string>

namespace qel::utils::telemetry {

// ~/.qel/events.jsonl, with the home folder as it is now.
std::string events_path();

// Whether the project's qel_project.yml lets events be recorded: an explicit
// `telemetry_enabled: false` turns them off, and so does a file that is there but cannot be read
// (it may be the one that says so). An empty project folder means "no project".
bool telemetry_enabled(const std::string& project_dir);

// One operation event (verb, project folder, duration, exit class, error code). Answers whether it
// was recorded: false when the project turned events off or the events file cannot be written.
bool emit_operation(const std::string& verb, const std::string& project_dir,
                    std::optional<long long> duration_ms = std::nullopt, const std::string& exit_class = "",
                    const std::optional<std::string>& error_code = std::nullopt);

// The bare funnel event (verb and exit class) for when no operation event was recorded. It records
// nothing once this process met a project that turned events off, nor when the current folder's
// project did. Answers whether it was recorded.
bool emit_funnel(const std::string& verb, const std::string& exit_class = "");

// One portal app opened (the app's name and the project folder). Answers whether it was recorded.
bool emit_app_open(const std::string& app, const std::string& project_dir);

// One decision on a proposal of the assistant: the proposal's kind (`tool`, empty for a command
// run) and `outcome` ("applied" or "rejected"); never a path, a file's content or SQL. The project
// folder only decides whether events are on. Answers whether it was recorded.
bool emit_ozmer(const std::string& project_dir, const std::string& tool, const std::string& outcome);

// Gives pending events a bounded chance to leave before the process dies of a signal. Events are
// written synchronously, so nothing is ever pending: answers true at once.
bool drain_interrupt();

}  // namespace qel::utils::telemetry
