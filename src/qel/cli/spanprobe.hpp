// Data tests that read relations living on other engines than the default target: dbt cannot
// run them in its own lane, so each runs as one live query through the federation lane and is
// reported in dbt's line format, "[FEDERATED ...]" in the bracket so the lane never runs silently.
// A test that cannot run is never skipped: it becomes an error result with its reason.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/federation/transfer_records.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/tasks/model_runner.hpp"

namespace qel::cli::spanprobe {

// The most rows one test's query asks for; a test with more failing rows reports this many.
inline constexpr long long MAX_FAILURE_ROWS = 1000000;

using Printer = std::function<void(const std::string&)>;

struct SpanprobeOutcome {
  int passed = 0;
  int warned = 0;
  int failed = 0;
  // One record per test name, in run order, shaped like an entry of dbt's run results:
  // unique_id, status, execution_time, message (and failures for tests that were run).
  std::vector<Value> results;
};

// The live query each test runs (utils::live::execute_live unless a test swaps it).
namespace detail {
using LiveQuery = std::function<federation::haulwright::QueryRows(const tasks::model_runner::ModelExecutionContext&,
                                                                  const integration::linkwright::Linkwright&,
                                                                  const std::string&, bool force_compute)>;
void set_live_query(LiveQuery query);  // empty: the real one
// The node's compiled SQL: inline `compiled_code` or `compiled_sql`, else the first readable file
// of `compiled_path` (relative to the project) and compiled/<package>/<original_file_path> of
// dbt's target path (a file outside the project folder and that path counts as unreadable); empty
// text when none is found.
std::string compiled_sql(const std::string& project_dir, const Value& node);
}  // namespace detail

// Runs the named data tests of `manifest` (repeats run again), sorted by name. `printer` gets
// each console line (default: standard output). profile_name, default_target,
// active_target_type and threads only travel in the run settings.
SpanprobeOutcome run_spanprobe(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                               const Value& manifest, const std::vector<std::string>& test_names,
                               const std::string& profile_name, const std::string& default_target,
                               const std::string& active_target_type = "", long long threads = 4, Printer printer = {});

}  // namespace qel::cli::spanprobe
