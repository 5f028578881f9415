// The results of a run: each node's entry of run_results.json, and the lines that close the run.
#include <algorithm>

#include "console.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/clock.hpp"
#include "run_detail.hpp"

namespace dbt_standin::run_detail {

namespace text = qel::text;

namespace {

std::string mat(const Node& n) { return qel::value_text(n.config["materialized"]); }

// Builds the text after "running" in the closing line. Two table models and one test, in that
// order, give "2 table models, 1 data test". Every uid in order must belong to a node of the
// project, since the lookup is dereferenced unchecked.
std::string kinds_line(const Project& p, const std::vector<std::string>& order) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto& uid : order) {
    const Node* n = p.find_node(uid);
    std::string k = n->resource_type == "model"       ? mat(*n) + " model"
                    : n->resource_type == "test"      ? "data test"
                    : n->resource_type == "unit_test" ? "unit test"
                                                      : n->resource_type;
    // A linear search over a vector keeps the kinds in the order in which they first appear, which
    // a map sorted by name would lose; there are few kinds, so the search stays short.
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == k; });
    if (it == counts.end())
      counts.emplace_back(k, 1);
    else
      ++it->second;
  }
  std::vector<std::string> parts;
  for (const auto& [k, c] : counts) parts.push_back(std::to_string(c) + " " + k + (c == 1 ? "" : "s"));
  return text::join(parts, ", ");
}

}  // namespace

// Status, times and message come from the outcome, the id from the node. Absent optional values
// are written as explicit nulls, so the keys are the same for each entry.
Value result_json(const Node& n, const Outcome& o) {
  Value r = Value::object();
  r["status"] = o.status;
  Value timing = Value::array();
  // A skipped node neither compiled nor ran, so its timing stays an empty array.
  if (o.status != "skipped") {
    timing.push_back(Value{{"name", "compile"}, {"started_at", iso_z(o.started)}, {"completed_at", iso_z(o.compiled)}});
    timing.push_back(
        Value{{"name", "execute"}, {"started_at", iso_z(o.compiled)}, {"completed_at", iso_z(o.finished)}});
  }
  r["timing"] = timing;
  r["thread_id"] = "Thread-1 (worker)";
  // Covers compile and execute together; an outcome whose times were left at their defaults gives
  // 0.
  r["execution_time"] = o.finished - o.started;
  r["adapter_response"] = o.adapter_response;
  r["message"] = o.message.empty() ? Value() : Value(o.message);
  r["failures"] = o.failures;
  r["unique_id"] = n.uid;
  // The flag and the code below it come from the same optional, so they cannot disagree.
  r["compiled"] = o.compiled_code.has_value();
  r["compiled_code"] = o.compiled_code ? Value(*o.compiled_code) : Value();
  // The outcome's relation name wins over the node's own; null is left for a node with neither.
  r["relation_name"] =
      o.relation_name ? Value(*o.relation_name) : (n.relation_name ? Value(*n.relation_name) : Value());
  return r;
}

// Matches whole strings, so "error" does not count a "runtime error". Each entry must have a
// status that is a string.
std::size_t count_status(const Value& results, const std::set<std::string>& statuses) {
  std::size_t c = 0;
  for (const auto& r : results) c += statuses.count(r["status"].get<std::string>()) ? 1 : 0;
  return c;
}

// Works from the finished results alone, apart from node lookups for names and paths. Returns 1
// when a result is error or fail; warnings alone return 0.
int summary(const Project& p, const Value& results, const std::vector<std::string>& order, double elapsed,
            const std::string& fail_fast_node) {
  console().info("");
  console().info(qel::utils::clock::finished_text("running " + kinds_line(p, order), elapsed));
  std::size_t errors = count_status(results, {"error", "fail"});
  std::size_t warns = count_status(results, {"warn"});
  console().info("");
  // Warnings decide the wording only when there are no errors. One error and two warnings give
  // "Completed with 1 error, 0 partial successes, and 2 warnings:".
  if (errors == 0 && warns == 0) {
    console().info("Completed successfully");
  } else if (errors == 0) {
    console().warn("Completed with " + std::to_string(warns) + " warning" + (warns == 1 ? "" : "s") + ":");
  } else {
    console().error("Completed with " + std::to_string(errors) + " error" + (errors == 1 ? "" : "s") +
                    ", 0 partial successes, and " + std::to_string(warns) + " warning" + (warns == 1 ? "" : "s") + ":");
  }
  for (const auto& r : results) {
    std::string st = r["status"].get<std::string>();
    if (st != "error" && st != "fail" && st != "warn") continue;
    const Node* n = p.find_node(r["unique_id"].get<std::string>());
    console().info("");
    // An error's message is printed as it stands, while a failure or warning first gets a heading
    // with the node's name and file. Only that second branch uses n, so there the id must belong
    // to a known node.
    if (st == "error") {
      console().error(qel::value_text(r["message"]));
    } else {
      std::string word = st == "fail" ? "Failure" : "Warning";
      console().error(word + " in " + (n->resource_type == "unit_test" ? "unit_test " : "test ") + n->name + " (" +
                      n->ofp + ")");
      console().error("  " + qel::value_text(r["message"]));
      if (n->compiled_path) {
        console().info("");
        console().info("  compiled code at " + *n->compiled_path);
      }
    }
  }
  // An empty name means that there is no fail-fast stop to report.
  if (!fail_fast_node.empty()) {
    const Node* n = p.find_node(fail_fast_node);
    console().info("");
    console().error("Encountered an error:");
    console().plain("FailFast Error in " + node_label(*n) + "\n  Failing early due to test failure or runtime error");
  }
  console().info("");
  // The total passed below is the size of the results, not the sum of the counts, so a status
  // outside these sets would show up only in the total.
  std::size_t pass = count_status(results, {"success", "pass"});
  std::size_t skip = count_status(results, {"skipped"});
  console().info(qel::utils::clock::done_text({static_cast<long long>(pass), static_cast<long long>(warns),
                                               static_cast<long long>(errors), static_cast<long long>(skip),
                                               static_cast<long long>(results.size())}));
  return errors ? 1 : 0;
}

}  // namespace dbt_standin::run_detail
