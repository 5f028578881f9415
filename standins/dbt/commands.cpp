#include "commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "console.hpp"
#include "engine.hpp"
#include "qel/core/best_effort.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"
#include "select.hpp"

namespace dbt_standin {

using qel::Value;
namespace paths = qel::paths;
namespace text = qel::text;

std::string iso_z(double t) { return qel::timefmt::format_utc(t, "%Y-%m-%dT%H:%M:%S.%fZ"); }

// An absolute target path stands as it is and a relative one hangs off the project folder:
// "target" in /w/shop with "manifest.json" gives /w/shop/target/manifest.json.
std::string target_file(const Project& p, const std::string& rel) {
  std::string tp = p.target_path[0] == '/' ? p.target_path : paths::join(p.dir, p.target_path);
  return paths::join(tp, rel);
}

void write_target_file(const Project& p, const std::string& rel, const std::string& data) {
  std::string path = target_file(p, rel);
  // The relative name may hold folders of its own, as compiled files do, so the parent is made for
  // each file.
  paths::make_dirs(paths::dirname(path));
  qel::files::write_atomic(path, data);
}

namespace {

std::string plural(std::size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void concurrency_header(const Project& p) {
  console().info("");
  console().info("Concurrency: " + std::to_string(p.target.threads) + " thread" + (p.target.threads == 1 ? "" : "s") +
                 " (target='" + p.target.name + "')");
  console().info("");
}

// The three times, in epoch seconds, cut the work into two phases that meet at `compiled`. With
// 10.0, 10.2 and 11.0 the compile phase lasts 0.2 s, the execute phase 0.8 s, and execution_time
// is 1.0. A node without a relation gets a null relation_name.
Value success_result(const std::string& uid, double started, double compiled, double finished, const std::string& sql,
                     const std::optional<std::string>& relation) {
  Value r = Value::object();
  r["status"] = "success";
  r["timing"] =
      Value::array({Value{{"name", "compile"}, {"started_at", iso_z(started)}, {"completed_at", iso_z(compiled)}},
                    Value{{"name", "execute"}, {"started_at", iso_z(compiled)}, {"completed_at", iso_z(finished)}}});
  r["thread_id"] = "Thread-1 (worker)";
  r["execution_time"] = finished - started;
  r["adapter_response"] = Value::object();
  r["message"] = nullptr;
  r["failures"] = nullptr;
  r["unique_id"] = uid;
  r["compiled"] = true;
  r["compiled_code"] = sql;
  r["relation_name"] = relation ? Value(*relation) : Value();
  return r;
}

// Kinds with a count of zero are left out, except macros, which are printed even then: two models
// and one seed give "Found 2 models, 1 seed, 0 macros". Looking up a kind that was not counted
// adds it to the map as zero, so no separate check is needed.
std::string found_line(const Project& p) {
  std::map<std::string, std::size_t> c;
  for (const auto& n : p.nodes) ++c[n.resource_type];
  std::vector<std::string> parts;
  if (c["model"]) parts.push_back(plural(c["model"], "model", "models"));
  if (c["snapshot"]) parts.push_back(plural(c["snapshot"], "snapshot", "snapshots"));
  if (c["test"]) parts.push_back(plural(c["test"], "data test", "data tests"));
  if (c["analysis"]) parts.push_back(plural(c["analysis"], "analysis", "analyses"));
  if (c["seed"]) parts.push_back(plural(c["seed"], "seed", "seeds"));
  if (!p.sources.empty()) parts.push_back(plural(p.sources.size(), "source", "sources"));
  parts.push_back(plural(p.macros.size(), "macro", "macros"));  // the project's; dbt's own are not counted
  if (c["unit_test"]) parts.push_back(plural(c["unit_test"], "unit test", "unit tests"));
  return "Found " + text::join(parts, ", ");
}

// Without `header` the version and adapter lines are dropped, but the project's warnings are still
// printed. The project comes back parsed, ready for selection.
Project open_project(const Flags& f, bool header) {
  // The log goes where dbt writes it as soon as the folder is known, also when loading fails:
  // --log-path, else DBT_LOG_PATH (either taken from the current folder, as any path on the
  // command line), else the project's log-path (unrendered, from the project's folder), else logs/
  // there.
  std::string dir = paths::abspath(f.project_dir.empty() ? "." : f.project_dir);
  // A folder without a project file gets no log opened here, so a command started in the wrong
  // place does not leave a logs folder behind.
  if (paths::is_file(paths::join(dir, "dbt_project.yml"))) {
    std::string log_dir;
    if (f.log_path && !f.log_path->empty()) {
      log_dir = paths::abspath(*f.log_path);
    } else if (const char* env = std::getenv("DBT_LOG_PATH"); env && *env) {
      log_dir = paths::abspath(env);
    } else {
      log_dir = "logs";
      // An unreadable project keeps the default log folder; its parse says what is wrong later.
      qel::best_effort("standin.dbt", "reading log-path", [&] {
        Value y = qel::load_yaml(qel::files::read_regular_text(paths::join(dir, "dbt_project.yml")));
        if (y.is_object() && y.contains("log-path") && y["log-path"].is_string())
          log_dir = y["log-path"].get<std::string>();
      });
      // An empty log-path counts as unset.
      if (log_dir.empty()) log_dir = "logs";
      if (log_dir[0] != '/') log_dir = paths::join(dir, log_dir);
    }
    console().open_log(log_dir, "");
  }
  if (header) console().info("Running with dbt=1.8.0");
  // No project is loaded yet, so the arguments come from the flags alone. The line is logged
  // before loading so that it is there even when loading fails.
  Value args_line = run_args(f, nullptr);
  // The arguments can carry values given with --vars, so they are masked before they reach the
  // log.
  console().debug("running dbt with arguments " + qel::secrets::mask_secrets(qel::json_text(args_line)));
  Project p = load_project(f);
  if (header) console().info("Registered adapter: " + p.target.type + "=1.8.0");
  parse_project(p);
  for (const auto& w : p.warnings) console().warn(w);
  return p;
}

void write_manifest(const Project& p) { write_target_file(p, "manifest.json", qel::json_text(manifest_json(p))); }

// Serves two callers: open_project() logs the result before a project exists and passes null,
// while write_run_results() passes the loaded project, whose folder and vars then replace those
// read from the flags. Most options that were not given are left out rather than written as null.
Value run_args(const Flags& f, const Project* p) {
  Value a = Value::object();
  // Three verbs are recorded under another name, such as "docs generate" as "generate"; the rest
  // keep the name they were called by.
  std::string which = f.verb == "source freshness" ? "source-freshness"
                      : f.verb == "ls"             ? "list"
                      : f.verb == "docs generate"  ? "generate"
                                                   : f.verb;
  a["which"] = which;
  a["project_dir"] = p ? p->dir : paths::abspath(f.project_dir);
  if (f.profiles_dir) a["profiles_dir"] = *f.profiles_dir;
  if (f.target) a["target"] = *f.target;
  Value vars = Value::object();
  if (p) {
    vars = p->cli_vars;
  } else if (f.vars_text) {
    // Vars that are no YAML show as none on this line; the parse refuses them where it counts.
    qel::best_effort("standin.dbt", "reading --vars", [&] {
      Value v = qel::load_yaml(*f.vars_text);
      if (v.is_object()) vars = v;
    });
  }
  a["vars"] = vars;
  if (!f.select.empty()) a["select"] = f.select;
  if (!f.exclude.empty()) a["exclude"] = f.exclude;
  if (!f.resource_types.empty()) a["resource_types"] = f.resource_types;
  // These verbs record full_refresh even when it is false, whereas fail_fast and quiet below
  // appear only when set.
  if (f.verb == "run" || f.verb == "build" || f.verb == "seed" || f.verb == "clone" || f.verb == "compile") {
    a["full_refresh"] = f.full_refresh;
  }
  if (f.fail_fast) a["fail_fast"] = true;
  if (f.quiet) a["quiet"] = true;
  if (f.threads) a["threads"] = std::atoi(f.threads->c_str());
  if (f.inline_sql) a["inline"] = *f.inline_sql;
  if (f.state) a["state"] = *f.state;
  if (f.limit) a["limit"] = std::atoi(f.limit->c_str());
  // One flag has two meanings: for the listing and show verbs it is recorded as output, for the
  // others as output_path.
  if (f.output) a[f.verb == "ls" || f.verb == "list" || f.verb == "show" ? "output" : "output_path"] = *f.output;
  if (!f.output_keys.empty()) a["output_keys"] = f.output_keys;
  return a;
}

// `elapsed` is in seconds, and `results` is an array of entries like those success_result()
// builds. An earlier run_results.json in the same target folder is replaced.
void write_run_results(const Project& p, const Flags& f, const Value& results, double elapsed) {
  Value rr = Value::object();
  rr["metadata"] = artifact_metadata(p, "https://schemas.getdbt.com/dbt/run-results/v6.json");
  rr["results"] = results;
  rr["elapsed_time"] = elapsed;
  rr["args"] = run_args(f, &p);
  write_target_file(p, "run_results.json", qel::json_text(rr));
}

// ---- parse -------------------------------------------------------------------------------------

int cmd_parse(const Flags& f) {
  Project p = open_project(f);
  write_manifest(p);
  console().debug("Command `dbt parse` succeeded");
  return 0;
}

// ---- ls ----------------------------------------------------------------------------------------

namespace {

// Also the list quoted in the error for an unknown type, in this order.
const std::vector<std::string> ALL_TYPES = {"model",       "seed",           "test",     "source",
                                            "analysis",    "snapshot",       "exposure", "metric",
                                            "saved_query", "semantic_model", "unit_test"};

// `flag` goes between single quotes in the message, so callers naming two flags put the inner
// quotes in themselves: "--a' / '--b" comes out as '--a' / '--b'. An empty list gives an empty
// set.
std::set<std::string> resource_types(const std::vector<std::string>& given, const char* flag) {
  std::set<std::string> out;
  for (const auto& t : given) {
    // "default" is taken to mean the same as "all", whatever default set the command itself uses.
    if (t == "all" || t == "default") {
      out.insert(ALL_TYPES.begin(), ALL_TYPES.end());
    } else if (std::find(ALL_TYPES.begin(), ALL_TYPES.end(), t) != ALL_TYPES.end()) {
      out.insert(t);
    } else {
      throw DbtError("Runtime Error\n  Invalid value for '" + std::string(flag) + "': '" + t + "' is not one of " +
                     qel::repr_text(Value(ALL_TYPES)));
    }
  }
  return out;
}

}  // namespace

// Types given on the command line replace `dflt` rather than add to it, and exclusions are taken
// out last, so they win. With a default of model, test and analysis, excluding test leaves model
// and analysis; asking for model and excluding model leaves nothing.
std::set<std::string> resource_filter(const Flags& f, const std::set<std::string>& dflt) {
  std::set<std::string> out =
      f.resource_types.empty() ? dflt : resource_types(f.resource_types, "--resource-type' / '--resource-types");
  for (const auto& t : resource_types(f.exclude_resource_types, "--exclude-resource-type' / '--exclude-resource-types"))
    out.erase(t);
  return out;
}

namespace {

std::string type_of(const Project& p, const std::string& uid) {
  if (const Node* n = p.find_node(uid)) return n->resource_type;
  // An id that belongs to no node is taken to be a source.
  return "source";
}

}  // namespace

int cmd_ls(const Flags& f) {
  // Checked before the project is opened, so a wrong value fails without writing a manifest.
  std::string output = f.output.value_or("selector");
  if (output != "selector" && output != "name" && output != "path" && output != "json") {
    throw DbtError("Runtime Error\n  Invalid value for '--output': '" + output +
                   "' is not one of 'json', 'name', 'path', 'selector'.");
  }
  Project p = open_project(f);
  // Written before the selection, so the manifest is there even when nothing matches.
  write_manifest(p);
  console().info(found_line(p));
  std::set<std::string> types = resource_filter(f, std::set<std::string>(ALL_TYPES.begin(), ALL_TYPES.end()));
  std::vector<std::string> unmatched;
  std::set<std::string> ids = select_ids(p, f.select, f.exclude, &unmatched);
  for (const auto& c : unmatched)
    console().warn("The selection criterion '" + c + "' does not match any enabled nodes");
  std::vector<std::string> lines;
  for (const auto& uid : ids) {  // std::set: sorted by unique id
    if (!types.count(type_of(p, uid))) continue;
    const Node* n = p.find_node(uid);
    // Exactly one of n and s is expected to be set: the branches below use s without a check
    // whenever n is null.
    const Source* s = n ? nullptr : p.find_source(uid);
    // A model with the parts shop, staging and orders prints as shop.staging.orders. A source
    // table prints as source:shop.raw.orders, and a unit test as unit_test:shop.its_name.
    if (output == "selector") {
      if (n && n->resource_type == "unit_test")
        lines.push_back("unit_test:" + n->package + "." + n->name);
      else
        lines.push_back(n ? text::join(n->fqn, ".") : "source:" + s->package + "." + s->source_name + "." + s->name);
    } else if (output == "name") {
      lines.push_back(n ? n->name : s->source_name + "." + s->name);
    } else if (output == "path") {
      lines.push_back(n ? n->ofp : s->ofp);
    } else {
      Value full = n ? node_json(p, *n) : source_json(p, *s);
      static const std::set<std::string> dflt = {
          "alias",  "name",          "package_name", "depends_on",         "tags",
          "config", "resource_type", "source_name",  "original_file_path", "unique_id"};
      Value out = Value::object();
      for (auto it = full.begin(); it != full.end(); ++it) {
        // Given output keys replace the default set. The loop runs over the keys the object has,
        // so a requested key it lacks is left out without an error.
        bool want = f.output_keys.empty()
                        ? dflt.count(it.key()) > 0
                        : std::find(f.output_keys.begin(), f.output_keys.end(), it.key()) != f.output_keys.end();
        if (want) out[it.key()] = *it;
      }
      lines.push_back(qel::json_text(out));
    }
  }
  // An empty selection is a warning, not a failure: the exit code stays 0.
  if (lines.empty()) {
    console().warn("No nodes selected!");
    return 0;
  }
  for (const auto& l : lines) console().plain(l);
  return 0;
}

// ---- compile -----------------------------------------------------------------------------------

std::string compile_node(Project& p, Node& n, bool incremental) {
  std::string sql = compile_sql(p, n, incremental);
  // A node whose name matches its file keeps the file's path: models/orders.sql stays as it is. A
  // node declared inside another file gets that file's path as a folder, so not_null_id.sql from
  // models/schema.yml goes to models/schema.yml/not_null_id.sql and several nodes of one file do
  // not overwrite each other.
  std::string rel = paths::basename(n.path) == paths::basename(n.ofp) ? n.ofp : paths::join(n.ofp, n.path);
  // Built from the target path as configured, so it stays relative when that is relative;
  // write_target_file() works out the real location by itself.
  std::string path = paths::join(p.target_path, "compiled", n.package, rel);
  write_target_file(p, paths::join("compiled", n.package, rel), sql);
  // Kept on the node because cmd_compile() prints it after the loop, once the artifacts are
  // written.
  n.compiled_code = sql;
  n.compiled_path = path;
  return sql;
}

int cmd_compile(const Flags& f) {
  // Taken before the project is opened, so the elapsed time in the run results includes loading
  // and parsing.
  double t0 = qel::timefmt::now();
  Project p = open_project(f);
  console().info(found_line(p));
  // Inline SQL takes the place of a selection: the select and exclude flags are not looked at, and
  // no run results are written.
  if (f.inline_sql) {
    std::string sql = compile_inline(p, *f.inline_sql);
    write_manifest(p);
    concurrency_header(p);
    // Quiet mode drops the heading here; the SQL itself goes out through plain() either way.
    if (!console().quiet()) console().info("Compiled inline node is:");
    console().plain(sql);
    return 0;
  }
  std::set<std::string> ids = select_ids(p, f.select, f.exclude);
  std::set<std::string> types = resource_filter(f, {"model", "test", "analysis"});
  std::vector<std::string> order;
  for (const auto& uid : topo_order(p, ids)) {
    const Node* n = p.find_node(uid);
    // Sources drop out because they are no nodes. Seeds have no SQL to compile and are skipped
    // even when asked for by resource type.
    if (n && types.count(n->resource_type) && (n->resource_type != "seed")) order.push_back(uid);
  }
  concurrency_header(p);
  Value results = Value::array();
  std::string last_sql;
  for (const auto& uid : order) {
    Node* n = p.find_node(uid);
    double s = qel::timefmt::now();
    last_sql = compile_node(p, *n, is_incremental_now(p, *n, f.full_refresh));
    double e = qel::timefmt::now();
    // Nothing is executed, so the compile end is passed twice and the execute phase has no length.
    Value r = success_result(uid, s, e, e, last_sql, n->relation_name);
    results.push_back(r);
  }
  // Comes after the loop, when the nodes hold their compiled SQL and paths.
  write_manifest(p);
  write_run_results(p, f, results, qel::timefmt::now() - t0);
  // dbt prints each compiled node whose name occurs in the first --select value.
  if (!f.select.empty()) {
    for (const auto& uid : order) {
      const Node* n = p.find_node(uid);
      // This is a plain substring test, so several nodes can match: with "stg_orders+" both
      // stg_orders and a compiled node named orders are printed, because "orders" occurs in the
      // text. Later select values play no part.
      if (f.select[0].find(n->name) == std::string::npos) continue;
      if (!console().quiet()) console().info("Compiled node '" + n->name + "' is:");
      // The value is set for each id in `order`, since the loop above sent them all through
      // compile_node().
      console().plain(*n->compiled_code);
    }
  }
  // The manifest and run results with an empty list are already written by now, and the exit code
  // stays 0.
  if (order.empty()) console().warn("No nodes selected!");
  return 0;
}

// ---- debug -------------------------------------------------------------------------------------

int cmd_debug(const Flags& f) {
  // Worked out from the flags because a failed load leaves no project to take the folder from.
  std::string dir = paths::abspath(f.project_dir.empty() ? "." : f.project_dir);
  console().info("Running with dbt=1.8.0 (qel stand-in)");
  Project p;
  try {
    p = load_project(f);
  } catch (const DbtError& e) {
    // A project or profile that does not load is a finding of this command, so its message is
    // printed and the exit code is 1.
    console().info("Using dbt_project.yml file at " + paths::join(dir, "dbt_project.yml"));
    console().info("Configuration:");
    console().info("  " + std::string(e.what()));
    console().info("1 check failed:");
    return 1;
  }
  console().info("Using profiles.yml file at " + p.profiles_path);
  console().info("Using dbt_project.yml file at " + paths::join(p.dir, "dbt_project.yml"));
  console().info("adapter type: " + p.target.type);
  console().info("adapter version: 1.8.0");
  console().info("Configuration:");
  console().info("  profiles.yml file [OK found and valid]");
  console().info("  dbt_project.yml file [OK found and valid]");
  console().info("Required dependencies:");
  console().info(" - git [OK found]");
  console().info("");
  console().info("Connection:");
  for (auto it = p.target.output.begin(); it != p.target.output.end(); ++it) {
    // Two steps keep credentials off the screen: an entry whose key looks secret is dropped whole,
    // and the values of the others are masked before printing.
    if (qel::secrets::is_secret_like(it.key())) continue;
    // Already shown above as the adapter type.
    if (it.key() == "type") continue;
    console().info("  " + it.key() + ": " + qel::secrets::mask_secrets(qel::text_form(*it)));
  }
  console().info("Registered adapter: " + p.target.type + "=1.8.0");
  // A postgres target ends with exit code 1 without a connection being tried; other adapter types
  // go on to the success lines.
  if (p.target.type == "postgres") {
    console().info("  Connection test: [ERROR]");
    console().info("");
    console().info("1 check failed:");
    console().info(NO_POSTGRES_CONNECTION);
    return 1;
  }
  console().info("  Connection test: [OK connection ok]");
  console().info("");
  console().info("All checks passed!");
  return 0;
}

}  // namespace dbt_standin
