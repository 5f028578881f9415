// `qel test`: dbt runs the data tests it can, the federation lane runs those that read a federation
// model or a source on another connection than the default target, and both land in one
// run_results.json. Without such tests the command is dbt's, unchanged.
#include "qel/cli/test_phase.hpp"

#include <iostream>
#include <set>

#include "qel/cli/spanprobe.hpp"
#include "qel/cli/spanworks.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/tasks/model_runner.hpp"

namespace qel::cli::test_phase {

namespace sw = qel::cli::spanworks;

namespace {

const Value* find_member(const Value& v, const std::string& key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The user's selection flags, each value after its own flag, as dbt takes them.
sw::Args selection_of(const sw::Args& args) {
  sw::Args out;
  for (const auto& v : sw::_flag_values(args, sw::_SELECT_FLAGS)) {
    out.push_back("--select");
    out.push_back(v);
  }
  const auto excluded = sw::_flag_values(args, sw::_EXCLUDE_FLAGS);
  if (!excluded.empty()) {
    out.push_back("--exclude");
    out.insert(out.end(), excluded.begin(), excluded.end());
  }
  return out;
}

// The tests of `ls --output json` lines (log lines and anything not an object skipped).
std::vector<Value> listed_tests(const std::string& out) {
  std::vector<Value> tests;
  for (const auto& line : text::splitlines(out)) {
    const auto start = line.find('{');
    if (start == std::string::npos) continue;
    try {
      Value v = Value::parse(line.substr(start));
      if (v.is_object()) tests.push_back(std::move(v));
    } catch (const std::exception&) {
    }
  }
  return tests;
}

// Replaces dbt's records of the lane's tests (same unique_id) and adds the others.
void merge_results(const std::string& path, const std::vector<Value>& records) {
  Value doc;
  if (auto text = files::try_read_regular_text(path, files::MAX_LARGE_FILE_BYTES)) {
    try {
      doc = Value::parse(*text);
    } catch (const std::exception&) {
      doc = nullptr;
    }
  }
  if (!doc.is_object()) doc = Value::object();
  if (!doc.contains("results") || !doc["results"].is_array()) doc["results"] = Value::array();
  Value& results = doc["results"];
  for (const auto& record : records) {
    bool replaced = false;
    for (auto& existing : results) {
      if (existing.is_object() && existing.value("unique_id", "") == record["unique_id"]) {
        existing = record;
        replaced = true;
      }
    }
    if (!replaced) results.push_back(record);
  }
  paths::make_dirs(paths::dirname(path));
  files::write_atomic(path, json_text(doc));
}

}  // namespace

int test_cli(const std::vector<std::string>& argv) {
  const sw::Args rest(argv.begin() + 1, argv.end());
  const std::string project_dir = sw::_project_dir(rest);
  const auto profiles_dir = sw::_profiles_dir(rest);
  const sw::Args common = sw::_common(rest);
  const sw::Args selection = selection_of(rest);

  sw::Args compile = {"compile"};
  compile.insert(compile.end(), selection.begin(), selection.end());
  compile.insert(compile.end(), common.begin(), common.end());
  auto [compile_rc, compile_out] = sw::_dbt_capture(compile);
  auto manifest = sw::_manifest(project_dir, rest, false);
  if (compile_rc != 0 || !manifest) return sw::_pass(argv);

  sw::Args ls = {"ls", "--resource-type", "test", "--output", "json"};
  ls.insert(ls.end(), selection.begin(), selection.end());
  ls.insert(ls.end(), common.begin(), common.end());
  auto [ls_rc, ls_out] = sw::_dbt_capture(ls);
  if (ls_rc != 0) return sw::_pass(argv);

  const Value fed = tasks::model_runner::federation_nodes(*manifest);
  const auto default_target = sw::_default_target(project_dir, profiles_dir, sw::_flag(rest, {"--target", "-t"}));
  const Value* sources = find_member(*manifest, "sources");
  auto foreign = [&](const std::string& id) {
    if (fed.contains(id)) return true;
    if (sources == nullptr || !sources->contains(id)) return false;
    auto conn = sw::_source_connection((*sources)[id]);
    return conn && !conn->empty() && (!default_target || *conn != *default_target);
  };
  std::vector<std::string> lane;
  for (const auto& test : listed_tests(ls_out)) {
    const Value* depends = find_member(test, "depends_on");
    const Value* nodes = depends ? find_member(*depends, "nodes") : nullptr;
    if (nodes == nullptr || !nodes->is_array()) continue;
    for (const auto& id : *nodes) {
      if (id.is_string() && foreign(id.get<std::string>())) {
        lane.push_back(test.value("name", ""));
        break;
      }
    }
  }
  if (lane.empty()) return sw::_pass(argv);

  sw::Args dbt_test = argv;
  dbt_test.push_back("--exclude");
  dbt_test.insert(dbt_test.end(), lane.begin(), lane.end());
  const int dbt_rc = sw::_pass(dbt_test);

  const auto outcome = spanprobe::run_spanprobe(project_dir, profiles_dir, *manifest, lane,
                                                sw::_profile_name(project_dir), default_target.value_or(""));
  merge_results(paths::join(project_dir, "target", "run_results.json"), outcome.results);
  return dbt_rc != 0 || outcome.failed > 0 ? 1 : 0;
}

}  // namespace qel::cli::test_phase
