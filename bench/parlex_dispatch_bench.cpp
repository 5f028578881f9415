// The assistant's dispatcher against the tools' own functions called directly, answers written by
// json_text on both sides: 10,000 tool calls (project_state, read_project_file, list_relations
// over 2,000 relations, an unknown name, in turn). And the tool list of a mode against a copy of
// the table: 10,000 tools_for_mode("plan") calls against 10,000 copies of TOOLS_SPEC.
// Run by hand: build/bench/parlex_dispatch_bench [pairs]  (default 7; aims: <= 1.15 and <= 0.1).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pairs.hpp"

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/scratch.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/profiler.hpp"
#include "qel/utils/project.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;

namespace {

// A project of one model file and a manifest of 2,000 models.
void make_project(const std::string& root) {
  qel::paths::make_dirs(root + "/models");
  qel::files::write_atomic(root + "/models/fct_orders.sql", "select 1 as order_id\n");
  Value nodes = Value::object();
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "model_" + std::to_string(i);
    nodes["model.p." + name] =
        Value{{"resource_type", "model"}, {"name", name}, {"schema", "main"}, {"config", {{"materialized", "table"}}}};
  }
  qel::paths::make_dirs(root + "/target");
  qel::files::write_atomic(root + "/target/manifest.json", qel::json_text(Value{{"nodes", nodes}}));
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 7);
  const qel::files::ScratchDir scratch("/tmp", "parlex-dispatch-bench-");
  const std::string& root = scratch.path();
  make_project(root);
  [[maybe_unused]] volatile auto keep = &qel::portal::chat::run_chat_sql;
  qel::utils::project::ProjectIndex index(root);
  constexpr int CALLS = 10000;
  const Value no_args = Value::object();
  const Value path_args = Value{{"path", "models/fct_orders.sql"}};

  // Each call's content through the dispatcher, and the same answer built from the same functions
  // called directly: the two sides differ only by the dispatcher's own share.
  const auto dispatched_text = [&](int i) -> std::string {
    Value r;
    switch (i % 4) {
      case 0: r = parlex::execute_tool(index, root, "project_state", no_args); break;
      case 1: r = parlex::execute_tool(index, root, "read_project_file", path_args); break;
      case 2: r = parlex::execute_tool(index, root, "list_relations", no_args); break;
      default: r = parlex::execute_tool(index, root, "no_such_tool", no_args); break;
    }
    return r["content"].get<std::string>();
  };
  const auto direct_text = [&](int i) -> std::string {
    switch (i % 4) {
      case 0: {
        Value a = Value::object();
        a["state"] = "unknown";
        a["note"] =
            "no suite watcher attached (standalone chat) \u2014 project health is whatever the last manifest "
            "on disk says";
        a["manifest_present"] = index.refresh();
        return qel::json_text(a);
      }
      case 1: return qel::json_text(parlex::read_project_file(root, "models/fct_orders.sql"));
      case 2: {
        Value rels = Value::array();
        for (const Value& e : qel::portal::profiler::catalog(index)) {
          if (rels.size() == 500) break;
          Value r = Value::object();
          r["name"] = e["name"];
          r["kind"] = e["kind"];
          r["storage"] = e["storage"];
          rels.push_back(std::move(r));
        }
        return qel::json_text(rels);
      }
      default: return qel::json_text(Value{{"error", "unknown tool 'no_such_tool'"}});
    }
  };
  for (int i = 0; i < 4; ++i) {
    if (dispatched_text(i) != direct_text(i)) {
      std::fprintf(stderr, "benchmark: the two sides answer call %d differently\n", i);
      return 1;
    }
  }

  std::size_t sink = 0;
  const auto dispatched = [&] {
    for (int i = 0; i < CALLS; ++i) sink += dispatched_text(i).size();
  };
  const auto direct = [&] {
    for (int i = 0; i < CALLS; ++i) sink += direct_text(i).size();
  };
  const auto [a, b] = bench::pairs(pairs, dispatched, direct, 1);
  bench::report("10,000 tool calls through execute_tool vs the functions called directly", "called directly", b,
                "execute_tool", a, 1.15);

  const auto modes = [&] {
    for (int i = 0; i < CALLS; ++i) sink += parlex::tools_for_mode("plan").size();
  };
  const auto copies = [&] {
    for (int i = 0; i < CALLS; ++i) {
      const Value copy = parlex::TOOLS_SPEC();
      sink += copy.size();
    }
  };
  const auto [c, d] = bench::pairs(pairs, modes, copies, 1);
  bench::report("10,000 tools_for_mode(\"plan\") vs 10,000 copies of TOOLS_SPEC", "copies of TOOLS_SPEC", d,
                "tools_for_mode", c, 0.1);
  return sink > 0 ? 0 : 1;
}
