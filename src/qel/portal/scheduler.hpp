// The scheduler app of the portal, its tick loop and the clean-up of runs that a stopped suite
// left "running".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/portal/pages.hpp"

namespace qel::portal::scheduler {

// The folder of the scheduler's run records: <project>/.qel/scheduler/runs.
std::string runs_dir(const std::string& project_dir);

// Marks every run record still "running" as "interrupted" (their suite is gone). Answers how many.
int sweep_interrupted(const std::string& project_dir);

// The verbs a scheduled or applied command may start: qel's own and dbt's, but never the ones
// that start or stop servers or scaffold a project.
extern const std::vector<std::string> ALLOWED_VERBS;

// The options of qel's and dbt's verbs whose value names a place on disk, read or written: the
// project and profiles folders, the target and log folders, the state compared or deferred to,
// the timing record, the partial-parse file and an output file (freshness' "-o").
extern const std::vector<std::string> PATH_FLAGS;

// The argument list after the program name of one command text ("run --select a", with or
// without a leading "qel") to run in the project `project_dir`: words split the way a shell
// quotes them, nothing expanded. Refuses (utils::errors::InvalidValue, a user-facing text) an
// empty or badly quoted command, a first word that is not an allowed verb, and a path option
// (PATH_FLAGS; its value after "=", glued to its short name or the next word; a long option that
// begins one counts as it, as qel's own verbs read a unique beginning) whose value, read from the
// project folder as the command runs there ("~" expanded, links followed), names a place outside
// the project: such a command would write or read another project's files on APPLY or at every
// run of a job. `--profiles-dir` may also name the folder whose profiles.yml the project reads
// already (siteprefs::resolve_profiles_path), which changes nothing.
std::vector<std::string> validate_command(const std::string& command, const std::string& project_dir);

// A five-field cron expression (minute hour day-of-month month day-of-week; "*", numbers, ranges
// "a-b", steps "*/n" and "a-b/n", lists with ","; day-of-week 0-7, 0 and 7 Sunday).
struct Cron {
  std::vector<bool> minute, hour, dom, month, dow;
  bool dom_any = true, dow_any = true;
};
// Refuses a malformed expression with utils::errors::InvalidValue.
Cron compile_cron(const std::string& expr);
// The first minute after `after` (epoch seconds) that the expression names, as local time
// "YYYY-MM-DDTHH:MM:00"; empty when none comes within five years.
std::string next_run(const Cron& cron, double after);
// The cron check save_job makes: the next run from now of a valid expression ("" when none comes
// within five years), nullopt for a text that is no valid five-field expression.
std::optional<std::string> parse_cron(const std::string& expr);

// The project's saved jobs: <project>/.qel/scheduler/jobs.json, a list of
// {name, command, cron (null: run by hand), created_at}.
std::string jobs_path(const std::string& project_dir);
// Scheduling is paused while this file exists: <project>/.qel/scheduler/paused.
std::string paused_path(const std::string& project_dir);
void set_paused(const std::string& project_dir, bool paused);
// {"jobs": [each saved job with "enabled", "next_run" (null without a schedule) and "last_run"
// (the newest run's {started_at, status}, or null)], "paused": bool}.
Value list_jobs(const std::string& project_dir);

// One run of a job, as the scheduler records it in runs_dir(): <runs>/<run id>.json holding
// {job, status, started_at, finished_at, returncode, output (its tail)}. The status is "running"
// from before the run starts until it ends, then "ok" (exit status 0) or "failed" (another exit
// status, a time-out with returncode null, or a command the whitelist refuses, never started);
// "interrupted" when the suite ended while it ran. Times are UTC ("2026-01-02T03:00:05Z").
// {"runs": the records of the job named `name`, newest first}; unreadable records are skipped.
Value job_history(const std::string& project_dir, const std::string& name);
// Saves one job and answers {"saved": the job, "next_run": local time} ("next_run" only with a
// schedule). `create`: the name must be new. Refuses (utils::errors::InvalidValue) an empty or
// taken name, a command that validate_command refuses, a malformed schedule.
Value save_job(const std::string& project_dir, const std::string& name, const std::string& command,
               const std::optional<std::string>& cron, bool create = false);

// Runs `qel <argv...>` in the project folder and answers {ok, returncode (absent after a
// time-out), output (masked, its tail)}: the assistant's runner of qel's own command, handed in by
// the suite (it lives above this module).
using Runner = std::function<Value(const std::string& project_dir, const std::vector<std::string>& argv)>;

namespace detail {
// One tick at wall time `now` (epoch seconds): unless scheduling is paused, runs every enabled
// job with a schedule whose next slot after its newest run (or, never run, after it was saved) is
// at or before `now`, one after another, each through validate_command and `run`. A job runs once
// however many slots it missed, and never while a run of it is under way in this process.
void tick(const std::string& project_dir, double now, const Runner& run, std::stop_token stop = {});
}  // namespace detail

// The scheduler's loop: wakes every TICK_SECONDS on the process clock and ticks, until `stop` is
// requested (for the suite: never; it ends with the process).
inline constexpr double TICK_SECONDS = 30.0;
void tick_loop(const std::string& project_dir, const Runner& run, std::stop_token stop = {});

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir);

}  // namespace qel::portal::scheduler
