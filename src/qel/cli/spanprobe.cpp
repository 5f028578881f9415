/*
 * Runs a list of data tests one after another, each as a live query whose returned rows count as
 * failures, and gathers counts and records in one outcome. run_spanprobe indexes the manifest's
 * test nodes by name, opens one mapper shared by the whole run, then takes each sorted name
 * through probe_test, which reaches the verdict, and report_test, which prints and records it. A
 * query that fails becomes an error result and the loop goes on, unless an interrupt is under way,
 * which ends the run. The replaceable query behind live_query is process-wide and unlocked, so it
 * has to be set before a run starts.
 */
#include "qel/cli/spanprobe.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::spanprobe {

namespace mr = qel::tasks::model_runner;

namespace {

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace clock = utils::clock;

// The lane's lines are stamped and not padded.
constexpr clock::StatusLayout LINE{};

// Record for a test whose query was never started: the time is 0 and there is no "failures" key,
// unlike the records report_test builds.
Value error_record(const std::string& unique_id, const std::string& message) {
  Value r = Value::object();
  r["unique_id"] = unique_id;
  r["status"] = "error";
  r["execution_time"] = 0.0;
  r["message"] = message;
  return r;
}

// The static is built on first use and starts empty, which probe_test takes to mean the real
// query.
detail::LiveQuery& live_query() {
  static detail::LiveQuery query;
  return query;
}

}  // namespace

void detail::set_live_query(LiveQuery query) { live_query() = std::move(query); }

std::string detail::compiled_sql(const std::string& project_dir, const Value& node) {
  for (const char* key : {"compiled_code", "compiled_sql"}) {
    const Value& inline_sql = member(node, key);
    // A null or empty value moves on to the next key, so an empty `compiled_code` does not hide a
    // filled `compiled_sql`.
    if (is_empty(inline_sql)) continue;
    if (!inline_sql.is_string()) throw std::invalid_argument(std::string(key) + " must be text");
    return inline_sql.get<std::string>();
  }
  // Order matters, because the first readable candidate wins: the path the manifest states comes
  // before the one derived from package and file name.
  std::vector<std::string> candidates;
  const std::string target = utils::siteprefs::dbt_target_path(project_dir);
  const Value& compiled_path = member(node, "compiled_path");
  if (compiled_path.is_string() && !compiled_path.get<std::string>().empty())
    candidates.push_back(compiled_path.get<std::string>());
  const Value& package = member(node, "package_name");
  const Value& original = member(node, "original_file_path");
  if (package.is_string() && original.is_string() && !package.get<std::string>().empty() &&
      !original.get<std::string>().empty()) {
    // For package "shop" and original file "tests/a.sql" this gives compiled/shop/tests/a.sql
    // under the target path.
    candidates.push_back(paths::join(target, "compiled", package.get<std::string>(), original.get<std::string>()));
  }
  for (const auto& candidate : candidates) {
    const std::string path = paths::join(project_dir, candidate);
    // The manifest is outside input: a path that leaves the project and dbt's target folder is
    // never read.
    if (!paths::is_within(path, project_dir) && !paths::is_within(path, target)) continue;
    // An empty file ends the search too. Its text is the same "" as when nothing is found, and
    // probe_test reports both as missing compiled SQL.
    if (auto text = files::try_read_regular_text(path)) return *text;
  }
  return "";
}

namespace {

// Name -> (unique id, node) over the manifest's test nodes; a later node of the same name wins.
using TestNodes = std::map<std::string, std::pair<std::string, const Value*>>;

// The map holds pointers into `manifest`, not copies of the nodes, so the manifest must outlive it
// and stay unchanged.
TestNodes test_nodes(const Value& manifest) {
  TestNodes by_name;
  const Value& nodes = member(manifest, "nodes");
  if (nodes.is_object()) {
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
      // Tests for a prefix: "test.shop.a" is kept, "model.shop.test.a" is not.
      if (it.key().rfind("test.", 0) != 0) continue;
      const Value& name = member(*it, "name");
      if (!name.is_string()) continue;
      by_name[name.get<std::string>()] = {it.key(), &*it};
    }
  }
  return by_name;
}

mr::RunSettings run_settings(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                             const std::string& profile_name, const std::string& default_target,
                             const std::string& active_target_type, long long threads) {
  mr::RunSettings settings;
  settings.profile_name = profile_name;
  settings.cli_target = std::nullopt;
  settings.default_target = default_target;
  settings.active_target_type = active_target_type;
  settings.profiles_dir = profiles_dir;
  settings.project_root = project_dir;
  settings.threads = threads;
  settings.full_refresh = false;
  return settings;
}

// The lane is unavailable: every name is an error, in the given order, none is looked up.
void lane_unavailable(const std::vector<std::string>& test_names, const std::string& message, const Printer& printer,
                      SpanprobeOutcome& out) {
  // No node is looked up here, so the package part of the id stays empty, as in
  // "test..not_null_id".
  for (const auto& name : test_names) out.results.push_back(error_record("test.." + name, message));
  for (const auto& r : out.results)
    printer(clock::status_line("ERROR " + r["unique_id"].get<std::string>() + " — " + message, "", LINE));
  out.failed = static_cast<int>(test_names.size());
}

// What one test's query came to: "pass", "warn", "fail" or "error", its message and the rows that
// failed it.
struct Probe {
  // Starts as an error, so a path that never gets an answer from the query needs to set only the
  // message.
  std::string status = "error";
  std::string message;
  long long n_fail = 0;
};

// Runs the test node's compiled SQL on the federated lane, as a table built for the query only.
Probe probe_test(const std::string& project_dir, const Value& node, const Value& manifest,
                 const mr::RunSettings& settings, const Value& project_direct,
                 integration::linkwright::Linkwright& mapper) {
  Value config = member(node, "config").is_object() ? member(node, "config") : Value::object();
  // A missing severity means "error". After lowering, only "warn" softens a failure; other text
  // counts as "error".
  std::string severity = is_empty(member(config, "severity")) ? "error" : value_text(member(config, "severity"));
  severity = text::lower(severity);

  // The edits go into copies, because the manifest's node is shared and a repeated test name reads
  // it again.
  Value live_node = node;
  Value live_config = config;
  // Only live_config changes; severity and federation_direct are still read from the test's
  // original config.
  live_config["materialized"] = "f_table";
  live_config.erase("target");
  live_config.erase("target_output");
  live_node["config"] = std::move(live_config);
  live_node["compiled_code"] = detail::compiled_sql(project_dir, node);

  Probe probe;
  std::string& status = probe.status;
  std::string& message = probe.message;
  long long& n_fail = probe.n_fail;
  if (live_node["compiled_code"].get<std::string>().empty()) {
    message = "no compiled SQL — run `qel compile` (or let the calling phase compile) first";
  } else if (auto context = mr::ModelExecutionContext::from_dbt_node(live_node, settings, manifest); !context) {
    message = "could not build a federation context";
  } else {
    // The test's own federation_direct goes first, then the project's setting, then true. The
    // negated result is passed as force_compute, so a false setting forces compute.
    const bool effective_direct = mr::as_bool(member(config, "federation_direct"), mr::as_bool(project_direct, true));
    try {
      auto answer = live_query() ? live_query()(*context, mapper, project_dir, !effective_direct)
                                 : utils::live::execute_live(*context, mapper, project_dir, {}, {}, MAX_FAILURE_ROWS, 0,
                                                             /*force_compute=*/!effective_direct);
      n_fail = static_cast<long long>(answer.rows.size());
      // Three rows under severity "warn" give "warn" and "got 3 results"; one row under "error"
      // gives "fail" and "got 1 result"; no rows pass under either.
      status = n_fail == 0 ? "pass" : (severity == "warn" ? "warn" : "fail");
      message = "got " + std::to_string(n_fail) + " result" + (n_fail == 1 ? "" : "s");
    } catch (const utils::live::LiveQueryError& e) {
      // Has to come before the message is stored: a query cut short by an interrupt would
      // otherwise be recorded as a broken test.
      utils::interrupt::throw_if_draining();
      message = secrets::mask_secrets(e.what());
    } catch (const std::exception& e) {
      utils::interrupt::throw_if_draining();
      // Masking comes before the cut, since a credential chopped at 300 characters might no longer
      // be recognised by the mask.
      message = text::cut(secrets::mask_secrets(e.what()), 300);
    }
  }
  return probe;
}

// The test's status line, its count and its record.
void report_test(const std::string& name, const std::string& unique_id, const Probe& probe, double elapsed,
                 const clock::Counter& counter, const Printer& printer, SpanprobeOutcome& out) {
  // Three failing rows in 0.42 seconds print the tag "FAIL" with "[FEDERATED FAIL 3 in 0.42s]"; an
  // error prints its message in place of the count.
  const std::string& status = probe.status;
  std::string tag = text::ascii_upper(status);
  std::string detail;
  if (status == "pass") {
    detail = tag;
  } else if (status == "error") {
    detail = "ERROR — " + probe.message;
  } else {
    detail = tag + " " + std::to_string(probe.n_fail);
  }
  printer(clock::status_line(tag + " " + name, "[FEDERATED " + detail + " in " + clock::fixed2(elapsed) + "s]", LINE,
                             counter));
  if (status == "pass") {
    ++out.passed;
  } else if (status == "warn") {
    ++out.warned;
  } else {
    // "fail" and "error" share this counter; only the record's status keeps them apart.
    ++out.failed;
  }
  Value record = Value::object();
  record["unique_id"] = unique_id.empty() ? "test.." + name : unique_id;
  record["status"] = status;
  record["execution_time"] = elapsed;
  // The cut applies to the record only; the console line above carries the message as probe_test
  // left it.
  record["message"] = text::cut(probe.message, 500);
  record["failures"] = probe.n_fail;
  out.results.push_back(std::move(record));
}

}  // namespace

SpanprobeOutcome run_spanprobe(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                               const Value& manifest, const std::vector<std::string>& test_names,
                               const std::string& profile_name, const std::string& default_target,
                               const std::string& active_target_type, long long threads, Printer printer) {
  if (!printer) printer = [](const std::string& line) { std::cout << line << "\n" << std::flush; };
  SpanprobeOutcome out;
  // With no names, neither the project's settings nor the mapper is touched, so broken profiles
  // cannot fail an empty run.
  if (test_names.empty()) return out;

  const Value project_direct = mr::project_federation_direct(project_dir);
  const TestNodes by_name = test_nodes(manifest);
  const mr::RunSettings settings =
      run_settings(project_dir, profiles_dir, profile_name, default_target, active_target_type, threads);

  // The optional lets the constructor's exception be caught while the mapper itself lives on past
  // the try block for the loop. When it cannot be built, every test is reported as failed.
  std::optional<integration::linkwright::Linkwright> mapper;
  try {
    mapper.emplace(profiles_dir);
  } catch (const std::exception& e) {
    lane_unavailable(test_names, "federated test lane unavailable: " + secrets::mask_secrets(e.what()), printer, out);
    return out;
  }

  // Sorting a copy puts repeats side by side without merging them: b, a, b runs as a, b, b,
  // counted 1 to 3 of 3.
  std::vector<std::string> order = test_names;
  std::sort(order.begin(), order.end());  // byte order of UTF-8 is code-point order
  const std::size_t n = order.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = order[i];
    const clock::Counter counter{static_cast<long long>(i + 1), static_cast<long long>(n)};
    auto found = by_name.find(name);
    const double start = wall_now();
    if (found == by_name.end()) {
      // An unknown name counts as a failure and keeps its place in the numbering, so the totals
      // still add up to the number of names given.
      ++out.failed;
      out.results.push_back(error_record("test.." + name, "test node not found in the manifest"));
      printer(clock::status_line("ERROR " + name + " — not in the manifest", "", LINE, counter));
      continue;
    }
    const std::string& unique_id = found->second.first;
    const Value& node = *found->second.second;
    const Probe probe = probe_test(project_dir, node, manifest, settings, project_direct, *mapper);
    report_test(name, unique_id, probe, wall_now() - start, counter, printer, out);
  }
  return out;
}

}  // namespace qel::cli::spanprobe
