#include "qel/portal/scheduler.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/shell_words.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::scheduler {

std::string runs_dir(const std::string& project_dir) { return paths::join(project_dir, ".qel", "scheduler", "runs"); }

namespace {

// Calls `fn(file name, path, record)` for every run record that reads as a JSON object; a record
// that cannot be read is skipped (and logged).
template <typename Fn>
void each_run_record(const std::string& project_dir, Fn&& fn) {
  const std::string dir = runs_dir(project_dir);
  if (!paths::is_dir(dir)) return;
  paths::walk(dir, [&](paths::WalkStep& step) {
    step.dirs.clear();
    for (const auto& f : step.files) {
      if (!text::ends_with(f, ".json")) continue;
      const std::string path = paths::join(step.dir, f);
      try {
        Value run = parse_json(files::read_regular_text(path));
        if (run.is_object()) fn(f, path, std::move(run));
      } catch (const std::exception& e) {
        log::get("qel.portal.scheduler")->debug("run record {} skipped: {}", path, e.what());
      }
    }
  });
}

}  // namespace

int sweep_interrupted(const std::string& project_dir) {
  int swept = 0;
  each_run_record(project_dir, [&](const std::string&, const std::string& path, Value run) {
    if (run.value("status", Value()) != "running") return;
    run["status"] = "interrupted";
    files::write_atomic(path, json_pretty(run));
    ++swept;
  });
  return swept;
}

using utils::errors::InvalidValue;

const std::vector<std::string> ALLOWED_VERBS = {
    "run",   "build",         "test",    "seed",    "snapshot",   "compile",        "parse", "ls",
    "list",  "show",          "retry",   "clone",   "source",     "docs",           "deps",  "clean",
    "debug", "run-operation", "retract", "vetmark", "config-fix", "clean-bak-files"};

namespace {

// Words of a command text as a POSIX shell splits them (text::shell_words), nothing expanded.
std::vector<std::string> shell_words(const std::string& text) {
  qel::text::ShellWords split = qel::text::shell_words(text);
  if (split.unclosed_quote) throw InvalidValue("unbalanced quotes in command");
  if (split.trailing_backslash) throw InvalidValue("command ends in a lone backslash");
  return std::move(split.words);
}

std::mutex g_jobs_mutex;

}  // namespace

const std::vector<std::string> PATH_FLAGS = {"--project-dir",
                                             "--profiles-dir",
                                             "--target-path",
                                             "--log-path",
                                             "--state",
                                             "--defer-state",
                                             "--record-timing-info",
                                             "-r",
                                             "--partial-parse-file-path",
                                             "--output",
                                             "-o"};

namespace {

// The path option that the word `word` is, and its value when the word carries one; nullopt for
// any other word. A long option counts by a beginning of its name ("--proj" is "--project-dir");
// short options may stand several in one word, the one that takes a path taking the rest of it
// ("-xo out.json", "-o/tmp/x").
struct PathOption {
  std::string flag;
  std::optional<std::string> value;
};
std::optional<PathOption> path_option(const std::string& word) {
  if (word.starts_with("--")) {
    const std::size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    if (name.size() < 3) return std::nullopt;  // "--" alone ends the options
    for (const std::string& flag : PATH_FLAGS) {
      if (!flag.starts_with("--") || !flag.starts_with(name)) continue;
      if (eq == std::string::npos) return PathOption{flag, std::nullopt};
      return PathOption{flag, word.substr(eq + 1)};
    }
    return std::nullopt;
  }
  if (word.size() < 2 || word[0] != '-') return std::nullopt;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const std::string flag = std::string("-") + word[i];
    if (std::find(PATH_FLAGS.begin(), PATH_FLAGS.end(), flag) == PATH_FLAGS.end()) continue;
    if (i + 1 == word.size()) return PathOption{flag, std::nullopt};
    return PathOption{flag, word.substr(i + 1)};
  }
  return std::nullopt;
}

// Refuses the value of the path option `flag` when, read from the project folder, it names a
// place outside the project (and, for --profiles-dir, not the folder of the profile in use).
void check_place(const std::string& flag, const std::string& value, const std::string& project_dir) {
  const std::string place = paths::join(project_dir, paths::expand_home(value));
  if (paths::is_within(place, project_dir)) return;
  if (flag == "--profiles-dir" &&
      paths::realpath(place) ==
          paths::realpath(paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, std::nullopt))))
    return;
  throw InvalidValue(flag + " '" + value +
                     "' lies outside the project: a command run from the portal reads and writes inside the "
                     "project folder only");
}

}  // namespace

std::vector<std::string> validate_command(const std::string& command, const std::string& project_dir) {
  std::vector<std::string> words = shell_words(command);
  if (!words.empty() && words.front() == "qel") words.erase(words.begin());
  if (words.empty()) throw InvalidValue("empty command — name a qel verb such as run or build");
  const std::string& verb = words.front();
  const bool allowed = std::find(ALLOWED_VERBS.begin(), ALLOWED_VERBS.end(), verb) != ALLOWED_VERBS.end();
  if (allowed) {
    // Every word is looked at as an option, and the word after a path option without its value
    // as that value too, whatever it begins with (dbt takes "-/../x" as one): no option hides
    // another from the check, nor a value that looks like one.
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::optional<PathOption> option = path_option(words[i]);
      if (!option) continue;
      if (option->value)
        check_place(option->flag, *option->value, project_dir);
      else if (i + 1 < words.size())
        check_place(option->flag, words[i + 1], project_dir);
    }
    return words;
  }
  if (verb == "serve" || verb == "suite" || verb == "kill" || verb == "init")
    throw InvalidValue("'qel " + verb + "' cannot be run from the portal");
  std::string list;
  for (const auto& allowed : ALLOWED_VERBS) list += (list.empty() ? "" : ", ") + allowed;
  throw InvalidValue("'" + verb + "' is not a qel command — allowed: " + list);
}

namespace {

// One cron field over [lo, hi] into `out` (indexed by value).
void cron_field(const std::string& expr, const std::string& field, int lo, int hi, std::vector<bool>& out, bool& any) {
  out.assign(static_cast<std::size_t>(hi) + 1, false);
  any = field == "*";
  const auto bad = [&] { return InvalidValue("bad cron expression '" + expr + "': field '" + field + "'"); };
  const auto number = [&](const std::string& t) {
    if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string::npos) throw bad();
    const int v = std::stoi(t);
    if (v < lo || v > hi) throw bad();
    return v;
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    const std::string part = field.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string range = part;
    int step = 1;
    if (const std::size_t slash = part.find('/'); slash != std::string::npos) {
      range = part.substr(0, slash);
      const std::string st = part.substr(slash + 1);
      if (st.empty() || st.size() > 4 || st.find_first_not_of("0123456789") != std::string::npos) throw bad();
      step = std::stoi(st);
      if (step <= 0) throw bad();
    }
    int a = lo, b = hi;
    if (range != "*") {
      if (const std::size_t dash = range.find('-'); dash != std::string::npos) {
        a = number(range.substr(0, dash));
        b = number(range.substr(dash + 1));
        if (a > b) throw bad();
      } else {
        a = b = number(range);
        if (part.find('/') != std::string::npos) b = hi;
      }
    }
    for (int v = a; v <= b; v += step) out[static_cast<std::size_t>(v)] = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

Cron compile_cron(const std::string& expr) {
  std::vector<std::string> fields;
  for (const auto& w : text::split_ws(expr)) fields.push_back(w);
  if (fields.size() != 5)
    throw InvalidValue("bad cron expression '" + expr + "': five fields expected (minute hour day month weekday)");
  Cron c;
  bool ignored = false;
  cron_field(expr, fields[0], 0, 59, c.minute, ignored);
  cron_field(expr, fields[1], 0, 23, c.hour, ignored);
  cron_field(expr, fields[2], 1, 31, c.dom, c.dom_any);
  cron_field(expr, fields[3], 1, 12, c.month, ignored);
  cron_field(expr, fields[4], 0, 7, c.dow, c.dow_any);
  if (c.dow[7]) c.dow[0] = true;
  return c;
}

std::string next_run(const Cron& cron, double after) {
  std::time_t t = static_cast<std::time_t>(after);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_sec = 0;
  tm.tm_min += 1;
  tm.tm_isdst = -1;
  for (int day = 0; day < 366 * 5; ++day) {
    std::tm d = tm;
    d.tm_isdst = -1;
    std::time_t dt = ::mktime(&d);
    ::localtime_r(&dt, &d);
    const bool dom_ok = cron.dom[static_cast<std::size_t>(d.tm_mday)];
    const bool dow_ok = cron.dow[static_cast<std::size_t>(d.tm_wday)];
    // Both day fields restricted: either matching day runs (cron's rule); else the restricted one.
    const bool day_ok = (!cron.dom_any && !cron.dow_any) ? (dom_ok || dow_ok) : (dom_ok && dow_ok);
    if (cron.month[static_cast<std::size_t>(d.tm_mon + 1)] && day_ok) {
      for (int h = d.tm_hour; h < 24; ++h) {
        if (!cron.hour[static_cast<std::size_t>(h)]) continue;
        for (int m = (h == d.tm_hour ? d.tm_min : 0); m < 60; ++m) {
          if (!cron.minute[static_cast<std::size_t>(m)]) continue;
          return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:00", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, h, m);
        }
      }
    }
    tm = d;
    tm.tm_mday += 1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
  }
  return "";
}

std::optional<std::string> parse_cron(const std::string& expr) {
  try {
    return next_run(compile_cron(expr), timefmt::now());
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
}

std::string jobs_path(const std::string& project_dir) {
  return paths::join(project_dir, ".qel", "scheduler", "jobs.json");
}

std::string paused_path(const std::string& project_dir) {
  return paths::join(project_dir, ".qel", "scheduler", "paused");
}

void set_paused(const std::string& project_dir, bool paused) {
  const std::string path = paused_path(project_dir);
  if (paused) {
    paths::make_dirs(paths::dirname(path));
    files::write_atomic(path, "");
  } else {
    ::unlink(path.c_str());
  }
}

namespace {

// Every readable run record (an object), newest first: by started_at, then by file name.
std::vector<Value> run_records(const std::string& project_dir) {
  std::vector<std::pair<std::string, Value>> found;
  each_run_record(project_dir, [&](const std::string& file, const std::string&, Value run) {
    found.emplace_back(file, std::move(run));
  });
  const auto started = [](const Value& run) { return value_text(member(run, "started_at")); };
  std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    const std::string sa = started(a.second), sb = started(b.second);
    return sa != sb ? sa > sb : a.first > b.first;
  });
  std::vector<Value> out;
  for (auto& [file, run] : found) out.push_back(std::move(run));
  return out;
}

// The saved jobs that read as objects; none when the file is missing or unreadable (logged).
Value saved_jobs(const std::string& project_dir) {
  Value jobs = Value::array();
  std::lock_guard lock(g_jobs_mutex);
  if (const auto text = files::try_read_text(jobs_path(project_dir))) {
    try {
      Value saved = parse_json(*text);
      if (saved.is_array())
        for (auto& j : saved)
          if (j.is_object()) jobs.push_back(j);
    } catch (const std::exception& e) {
      log::get("qel.portal.scheduler")->debug("jobs file unreadable: {}", e.what());
    }
  }
  return jobs;
}

}  // namespace

Value list_jobs(const std::string& project_dir) {
  Value jobs = saved_jobs(project_dir);
  const std::vector<Value> runs = run_records(project_dir);
  for (auto& job : jobs) {
    if (!job.contains("enabled")) job["enabled"] = true;
    const Value& cron = member(job, "cron");
    std::optional<std::string> next;
    if (cron.is_string()) next = parse_cron(cron.get<std::string>());
    job["next_run"] = next && !next->empty() ? Value(*next) : Value(nullptr);
    job["last_run"] = nullptr;
    for (const auto& run : runs) {
      if (member(run, "job") != member(job, "name")) continue;
      job["last_run"] = Value{{"started_at", member(run, "started_at")}, {"status", member(run, "status")}};
      break;
    }
  }
  Value out = Value::object();
  out["jobs"] = std::move(jobs);
  out["paused"] = paths::exists(paused_path(project_dir));
  return out;
}

Value job_history(const std::string& project_dir, const std::string& name) {
  Value runs = Value::array();
  for (auto& run : run_records(project_dir))
    if (member(run, "job") == Value(name)) runs.push_back(std::move(run));
  Value out = Value::object();
  out["runs"] = std::move(runs);
  return out;
}

Value save_job(const std::string& project_dir, const std::string& name, const std::string& command,
               const std::optional<std::string>& cron, bool create) {
  const std::string job_name = text::strip(name);
  if (job_name.empty()) throw InvalidValue("a job needs a name");
  validate_command(command, project_dir);
  std::optional<Cron> schedule;
  if (cron) schedule = compile_cron(*cron);

  std::lock_guard lock(g_jobs_mutex);
  std::vector<Value> jobs;
  if (const auto text = files::try_read_text(jobs_path(project_dir))) {
    Value parsed = parse_json(*text);
    if (!parsed.is_array()) throw Error(jobs_path(project_dir) + ": not a list of jobs");
    for (auto& j : parsed) jobs.push_back(j);
  }
  Value job = Value::object();
  job["name"] = job_name;
  job["command"] = command;
  job["cron"] = cron ? Value(*cron) : Value(nullptr);
  job["created_at"] = timefmt::iso_utc(timefmt::now());
  bool replaced = false;
  for (auto& j : jobs) {
    if (j.is_object() && j.value("name", Value()) == job_name) {
      if (create) throw InvalidValue("a job named '" + job_name + "' already exists");
      j = job;
      replaced = true;
    }
  }
  if (!replaced) jobs.push_back(job);
  Value all = Value::array();
  for (auto& j : jobs) all.push_back(j);
  paths::make_dirs(paths::dirname(jobs_path(project_dir)));
  files::write_atomic(jobs_path(project_dir), json_pretty(all));

  Value answer = Value::object();
  answer["saved"] = job;
  if (schedule) {
    const std::string next = next_run(*schedule, timefmt::now());
    if (!next.empty()) answer["next_run"] = next;
  }
  return answer;
}

namespace {

std::mutex g_running_mutex;
// The jobs whose run is under way in this process, as project folder, NUL, job name.
std::set<std::string> g_running;

// One job of one project, held for its run; `held` false when a run of it is under way already.
struct Claim {
  Claim(const std::string& project_dir, const std::string& name) : key(project_dir + '\0' + name) {
    std::lock_guard lock(g_running_mutex);
    held = g_running.insert(key).second;
  }
  ~Claim() {
    if (!held) return;
    std::lock_guard lock(g_running_mutex);
    g_running.erase(key);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  std::string key;
  bool held = false;
};

// Whether a job with this schedule, last run (or else saved) at `since`, has a slot at or before
// `now`. One slot or many missed, it is due once: the run it gets becomes the next `since`.
bool due(const Cron& cron, std::optional<double> since, double now) {
  if (!since) return true;  // never run, and when it was saved is unknown: due at once
  const std::string slot = next_run(cron, *since);
  return !slot.empty() && slot <= timefmt::format_local(now, "%Y-%m-%dT%H:%M:%S");
}

// One run of a saved job: a record "running" first, then the finished one. A command that the
// whitelist refuses is recorded as failed without running.
void run_job(const std::string& project_dir, const std::string& name, const std::string& command, const Runner& run) {
  const double started = timefmt::now();
  const std::string path = paths::join(runs_dir(project_dir), timefmt::format_utc(started, "%Y%m%dT%H%M%S") + "-" +
                                                                  hash::uuid4().substr(0, 8) + ".json");
  Value record = Value::object();
  record["job"] = name;
  record["status"] = "running";
  record["started_at"] = timefmt::iso_utc(started, /*micro=*/false, /*z=*/true);
  record["finished_at"] = nullptr;
  record["returncode"] = nullptr;
  record["output"] = "";
  const auto finish = [&](bool ok, const std::string& output) {
    record["status"] = ok ? "ok" : "failed";
    record["finished_at"] = timefmt::iso_utc(timefmt::now(), false, true);
    record["output"] = output;
    files::write_atomic(path, json_pretty(record));
  };
  paths::make_dirs(runs_dir(project_dir));

  std::vector<std::string> argv;
  try {
    argv = validate_command(command, project_dir);
  } catch (const InvalidValue& e) {
    finish(false, secrets::mask_secrets(e.what()));
    return;
  }
  files::write_atomic(path, json_pretty(record));
  Value result;
  try {
    result = run(project_dir, argv);
  } catch (const std::exception& e) {
    finish(false, secrets::mask_secrets(e.what()));
    return;
  }
  record["returncode"] = member(result, "returncode");  // null after a time-out
  finish(member(result, "ok") == Value(true), value_text(member(result, "output")));
}

}  // namespace

namespace detail {

void tick(const std::string& project_dir, double now, const Runner& run, std::stop_token stop) {
  Value jobs = saved_jobs(project_dir);
  // The newest run of each job, the start of its slot's reckoning.
  std::map<std::string, Value> last;
  for (auto& rec : run_records(project_dir))
    if (const Value& job = member(rec, "job"); job.is_string()) last.emplace(job.get<std::string>(), rec);

  for (const auto& job : jobs) {
    if (stop.stop_requested() || paths::exists(paused_path(project_dir))) return;
    const Value& name = member(job, "name");
    const Value& cron = member(job, "cron");
    const Value& command = member(job, "command");
    if (!name.is_string() || !cron.is_string() || !command.is_string()) continue;  // manual
    if (job.value("enabled", Value(true)) == Value(false)) continue;
    Cron schedule;
    try {
      schedule = compile_cron(cron.get<std::string>());
    } catch (const InvalidValue& e) {
      log::get("qel.portal.scheduler")->warn("job '{}' skipped: {}", name.get<std::string>(), e.what());
      continue;
    }
    const auto it = last.find(name.get<std::string>());
    const Value& since = it != last.end() ? member(it->second, "started_at") : member(job, "created_at");
    std::optional<double> since_epoch;
    if (since.is_string()) since_epoch = timefmt::parse_iso(since.get<std::string>());
    if (!due(schedule, since_epoch, now)) continue;

    const Claim claim(project_dir, name.get<std::string>());
    if (!claim.held) continue;  // its run is still under way
    run_job(project_dir, name.get<std::string>(), command.get<std::string>(), run);
  }
}

}  // namespace detail

void tick_loop(const std::string& project_dir, const Runner& run, std::stop_token stop) {
  while (threads::interruptible_sleep(threads::Duration(TICK_SECONDS), stop)) {
    try {
      detail::tick(project_dir, timefmt::now(), run, stop);
    } catch (const std::exception& e) {
      // A tick that cannot read or write the scheduler's files tries again at the next one.
      log::get("qel.portal.scheduler")->warn("scheduler tick failed: {}", e.what());
    }
  }
}

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir) {
  return pages::make_page_server("scheduler", "QEL scheduler", host, port);
}

}  // namespace qel::portal::scheduler
