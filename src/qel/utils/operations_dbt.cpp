// What the journal reads of dbt: the live progress and the tail of logs/dbt.log, and the model
// outcomes of target/run_results.json. dbt's configured log and target locations are not
// consulted. Nothing here writes, and no file-system condition makes a reader fail. Every text
// taken from dbt passes secrets::mask_secrets (the settings' known secrets, then credentials by
// their shape) before the journal holds it: dbt's messages quote connection strings and values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::utils::operations {

namespace {

// A colour or cursor sequence (ESC [ ... letter), or an operating-system command ended by a bell.
const Regex& ANSI_RE() {
  static const Regex re(R"(\x1b\[[0-9;]*[A-Za-z]|\x1b\][^\x07]*\x07)");
  return re;
}
// dbt's counter line: "3 of 12 START sql view model ...".
const Regex& NODE_RE() {
  static const Regex re(R"((\d+ of \d+ (?:START|OK|ERROR|SKIP)\b.*))");
  return re;
}

const Regex& ROWS_RE() {
  static const Regex re(R"(materialized ([\d,]+) rows)");
  return re;
}
const Regex& SKIP_PARENT_RE() {
  static const Regex re(R"(SKIPPED because upstream seed '([^']+)' failed)");
  return re;
}
const Regex& HOOKS_RE() {
  static const Regex re(R"(\[(hooks: [^\]]+)\])");
  return re;
}

constexpr std::size_t PROGRESS_WINDOW = 200000;
constexpr std::size_t TAIL_WINDOW = 120000;
constexpr std::size_t MAX_NODE_CHARS = 120;
constexpr std::size_t MAX_MESSAGE_CHARS = 600;
// How much older than the operation's start the artifact may be and still be this run's.
constexpr double ARTIFACT_TOLERANCE_S = 1.0;

const std::vector<std::pair<std::string, std::string>> LANE_MARKERS = {
    {"[direct]", "sling-direct"},
    {"[sling direct]", "sling-direct"},
    {"[federation compute:project]", "compute (push-down declined by qel_project.yml)"},
    {"[federation compute", "compute (push-down declined by config)"},
};

// dbt's log where dbt writes it for this project (its variable, else the project's log-path).
std::string _log_path(const std::string& project_dir) {
  return paths::join(siteprefs::dbt_log_path(project_dir), "dbt.log");
}

double _mtime(const struct stat& st) {
#if defined(__APPLE__)
  return static_cast<double>(st.st_mtimespec.tv_sec) + st.st_mtimespec.tv_nsec / 1e9;
#else
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
}

// The bytes of `path` from max(0, size - window) to the end of the file as it is now.
std::string _read_from(const std::string& path, long long size, std::size_t window) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw files::FileError(path + ": cannot open");
  std::string out;
  const long long offset = std::max(0LL, size - static_cast<long long>(window));
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ::close(fd);
    throw files::FileError(path + ": cannot seek");
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      throw files::FileError(path + ": cannot read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// An execution time in seconds: numbers as they are, numeric text as its number, unset as 0.
double _real(const Value& v) {
  if (is_empty(v)) return 0.0;
  double out = 0.0;
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) throw Error("could not convert string to float: " + repr_text(v));
  } else {
    throw Error("execution_time is not a number: " + json_text(v));
  }
  if (!std::isfinite(out)) throw Error("execution_time is not a finite number: " + json_text(v));
  return out;
}

// A row count written with optional thousands commas.
Value _row_count(const std::string& written) {
  std::string digits;
  for (char c : written)
    if (c != ',') digits += c;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Error("invalid row count: " + repr_text(Value(written)));
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return big_integer(digits);
  return n;
}

// An instant and whether it carries a UTC offset.
std::pair<double, bool> _instant(const Value& v) {
  if (v.is_null()) throw Error("no timestamp");
  const std::string written = text::replace_all(text_form(v), "Z", "+00:00");
  auto t = timefmt::parse_iso(written);
  if (!t) throw Error("Invalid isoformat string: " + repr_text(Value(written)));
  // Past the date, a sign can only start the offset.
  const bool aware = written.size() > 10 && written.find_first_of("+-", 10) != std::string::npos;
  return {*t, aware};
}

bool _counts_as_rows(const Value& rows) {
  if (rows.is_number_unsigned()) return rows.get<std::uint64_t>() <= INT64_MAX;
  return rows.is_number_integer();
}

bool _negative(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>() < 0;
  if (v.is_number_float()) return v.get<double>() < 0;
  return false;
}

}  // namespace

namespace detail {

std::string strip_ansi(const std::string& text) { return ANSI_RE().sub("", text); }

Value dbt_progress(const std::string& project_dir, std::optional<double> now) {
  Value r = Value::object();
  const std::string path = _log_path(project_dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return r;
  double age = std::nearbyint(now.value_or(timefmt::now()) - _mtime(st));  // halves to the even neighbour
  if (!(age > 0)) age = 0;
  r["log_age_s"] = static_cast<long long>(age);
  try {
    const std::string text = text::decode_utf8(_read_from(path, st.st_size, PROGRESS_WINDOW));
    const auto lines = text::splitlines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto m = NODE_RE().search(strip_ansi(*it));
      if (!m) continue;
      r["node"] = text::cut(secrets::mask_secrets(text::strip(m->str(1))), MAX_NODE_CHARS);
      break;
    }
  } catch (const std::exception& e) {
    log::get("qel.utils.operations")->debug("dbt progress not read from {}: {}", path, detail::repr(e));
  }
  return r;
}

std::vector<std::string> log_tail(const std::string& project_dir, int lines) {
  std::vector<std::string> kept;
  if (lines <= 0) return kept;
  try {
    const std::string path = _log_path(project_dir);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return kept;
    const std::string text = text::decode_utf8(_read_from(path, st.st_size, TAIL_WINDOW));
    for (const auto& line : text::splitlines(text)) {
      if (text::strip(line).empty()) continue;
      kept.push_back(text::rstrip(secrets::mask_secrets(strip_ansi(line))));
    }
  } catch (const std::exception&) {
    return {};
  }
  const std::size_t n = static_cast<std::size_t>(lines);
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
  return kept;
}

std::optional<std::string> lane_from_message(const std::string& message) {
  for (const auto& [marker, lane] : LANE_MARKERS)
    if (message.find(marker) != std::string::npos) return lane;
  return std::nullopt;
}

double iso_delta(const Value& a, const Value& b) {
  const auto [tb, aware_b] = _instant(b);
  const auto [ta, aware_a] = _instant(a);
  if (aware_a != aware_b) throw Error("can't subtract offset-naive and offset-aware datetimes");
  return tb - ta;
}

namespace {

// target/run_results.json's results when the file is this operation's: written at
// `generated_at`, no earlier than `not_before`. Else `refusal` holds the reason it is not read.
struct RunResults {
  double generated_at = 0;
  Value results;
  std::optional<Value> refusal;
};

RunResults read_run_results(const std::string& project_dir, double not_before,
                            const std::optional<std::string>& target_path) {
  RunResults read;
  const std::string path = paths::join(siteprefs::dbt_target_path(project_dir, target_path), "run_results.json");
  const std::string shown = siteprefs::shown_path(project_dir, path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    read.refusal = Value{{"reason", "no " + shown + " — this operation produced no dbt artifact"}};
    return read;
  }
  const double generated_at = _mtime(st);
  if (generated_at < not_before - ARTIFACT_TOLERANCE_S) {
    read.refusal = Value{{"reason", shown + " predates this operation — refusing to describe a "
                                            "previous run's models as this one's"}};
    return read;
  }
  read.generated_at = generated_at;
  Value doc;
  try {
    doc = parse_json(files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES));
    if (!doc.is_object()) throw Error("the document is not a JSON object");
  } catch (const std::exception& e) {
    read.refusal = Value{{"reason", shown + " unreadable (" + secrets::mask_secrets(e.what()) + ")"}};
    return read;
  }
  Value results = member(doc, "results");
  if (!results.is_array()) results = Value::array();
  read.results = std::move(results);
  return read;
}

// The rows a result moved and who counted them: the adapter's count, else the one its message
// states ("qel"), else null.
std::pair<Value, Value> rows_of(const Value& result, const std::string& message) {
  Value rows;
  const Value adapter = member(result, "adapter_response");
  if (adapter.is_object()) rows = member(adapter, "rows_affected");
  if (_negative(rows)) rows = nullptr;  // engines report -1 for "unknown"
  Value rows_source = rows.is_null() ? Value() : Value("adapter");
  if (rows.is_null()) {
    if (auto m = ROWS_RE().search(message)) {
      rows = _row_count(m->str(1));
      rows_source = "qel";
    }
  }
  return {std::move(rows), std::move(rows_source)};
}

// The seconds of each named phase of a result's timing.
Value timing_of(const Value& result) {
  Value timing = Value::object();
  const Value phases = member(result, "timing");
  if (phases.is_array()) {
    for (const auto& ph : phases) {
      if (!ph.is_object() || is_empty(member(ph, "name"))) continue;
      try {
        const double secs = iso_delta(member(ph, "started_at"), member(ph, "completed_at"));
        timing[text_form(member(ph, "name"))] = detail::round(secs, 3);
      } catch (const std::exception&) {
        // a phase without two readable times is left out
      }
    }
  }
  return timing;
}

// One model's entry, from its result in run_results.json.
Value model_entry(const Value& result) {
  const std::string uid = nonempty_text(member(result, "unique_id"));
  const std::string message = nonempty_text(member(result, "message"));

  auto [rows, rows_source] = rows_of(result, message);
  Value timing = timing_of(result);

  const Value thread_id = member(result, "thread_id");
  const bool federation = thread_id.is_string() && thread_id.get<std::string>() == "qel-federation";
  Value lane;
  if (auto l = lane_from_message(message))
    lane = *l;
  else if (!federation)
    lane = "dbt";
  auto hooks = HOOKS_RE().search(message);
  auto skipped = SKIP_PARENT_RE().search(message);
  auto code = error_code_from_message(message);

  Value e = Value::object();
  e["unique_id"] = uid;
  if (uid.empty()) {
    e["name"] = "?";
    e["resource_type"] = "?";
  } else {
    const auto last = uid.rfind('.');
    e["name"] = last == std::string::npos ? uid : uid.substr(last + 1);
    e["resource_type"] = uid.substr(0, uid.find('.'));
  }
  e["status"] = member(result, "status");
  e["execution_time"] = detail::round(_real(member(result, "execution_time")), 3);
  e["rows"] = rows;
  e["rows_source"] = rows_source;
  e["lane"] = lane;
  e["engine"] = federation ? "qel-federation" : "dbt";
  e["hooks"] = hooks ? Value(secrets::mask_secrets(hooks->str(1))) : Value();
  e["skipped_by"] = skipped ? Value(secrets::mask_secrets(skipped->str(1))) : Value();
  e["timing"] = timing.empty() ? Value() : timing;
  e["error_code"] = code ? Value(*code) : Value();
  // Masked whole before the cut, so no value is left half shown at the end.
  e["message"] = message.empty() ? Value() : Value(text::cut(secrets::mask_secrets(message), MAX_MESSAGE_CHARS));
  return e;
}

// The entries counted by status, and the rows moved by those whose count is known.
struct Tally {
  Value by_status = Value::object();
  long long rows_moved = 0;
  long long rows_known_for = 0;
};

Tally tally(const std::vector<Value>& entries) {
  Tally t;
  for (const auto& e : entries) {
    const std::string status = text_form(e["status"]);
    t.by_status[status] = t.by_status.contains(status) ? t.by_status[status].get<long long>() + 1 : 1;
    const Value& rows = e["rows"];
    long long sum = 0;
    if (_counts_as_rows(rows) && !__builtin_add_overflow(t.rows_moved, rows.get<long long>(), &sum)) {
      t.rows_moved = sum;
      ++t.rows_known_for;
    }
  }
  return t;
}

// The error codes of the results that failed, counted, and the first of them (null when none).
std::pair<Value, Value> error_codes(const Value& results) {
  Value codes = Value::object();
  Value first;
  for (const auto& result : results) {
    if (!result.is_object()) continue;
    const std::string status = nonempty_text(member(result, "status"));
    if (status == "success" || status == "skipped" || status == "pass") continue;
    auto code = error_code_from_message(nonempty_text(member(result, "message")));
    if (!code) continue;
    codes[*code] = codes.contains(*code) ? codes[*code].get<long long>() + 1 : 1;
    if (first.is_null()) first = *code;
  }
  return {std::move(codes), std::move(first)};
}

}  // namespace

Value harvest_models(const std::string& project_dir, double not_before, const std::vector<std::string>& argv) {
  // The command's own --target-path says where dbt wrote its results.
  std::optional<std::string> target_path;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--target-path" && i + 1 < argv.size()) target_path = argv[i + 1];
    if (argv[i].rfind("--target-path=", 0) == 0) target_path = argv[i].substr(14);
  }
  RunResults run = read_run_results(project_dir, not_before, target_path);
  if (run.refusal) return std::move(*run.refusal);
  const Value& results = run.results;

  std::vector<Value> entries;
  for (const auto& result : results) {
    if (!result.is_object()) continue;
    entries.push_back(model_entry(result));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Value& a, const Value& b) {
    return a["execution_time"].get<double>() > b["execution_time"].get<double>();
  });

  Tally counted = tally(entries);
  auto [codes, first] = error_codes(results);

  Value out = Value::object();
  out["generated_at"] = run.generated_at;
  out["count"] = entries.size();
  Value models = Value::array();
  for (std::size_t i = 0; i < entries.size() && i < MAX_MODELS; ++i) models.push_back(std::move(entries[i]));
  out["models"] = std::move(models);
  out["truncated"] = entries.size() > MAX_MODELS ? entries.size() - MAX_MODELS : 0;
  out["by_status"] = std::move(counted.by_status);
  out["rows_moved"] = counted.rows_known_for ? Value(counted.rows_moved) : Value();
  out["rows_known_for"] = counted.rows_known_for;
  out["error_codes"] = codes.empty() ? Value() : codes;
  out["first_error_code"] = first;
  return out;
}

}  // namespace detail

}  // namespace qel::utils::operations
