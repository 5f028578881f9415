// `qel show`: previews of models on their own engines, landed relations and inline queries.
#include "qel/cli/spanworks.hpp"
#include "qel/cli/spanworks_detail.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "qel/cli/exec_cmd.hpp"
#include "qel/cli/parse.hpp"
#include "qel/cli/relayaid.hpp"
#include "qel/cli/run.hpp"
#include "qel/core/args.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/roles.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/manifest_guard.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::spanworks {

using namespace detail;

// ---- show ----

namespace {

// The last 8 lines of dbt's output without terminal sequences.
std::string output_tail(const std::string& output) {
  auto lines = text::splitlines(ANSI_RE().sub("", output));
  const std::size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
  return text::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "\n");
}

std::string first_non_empty(std::initializer_list<std::optional<std::string>> options) {
  for (const auto& o : options)
    if (o && !o->empty()) return *o;
  return "";
}

std::vector<std::pair<std::string, Value>> node_index(const Value& manifest, const std::string& prefix);

// Model name -> node, for the nodes whose unique id begins with "model." (later wins).
std::vector<std::pair<std::string, Value>> model_index(const Value& manifest) { return node_index(manifest, "model."); }

// Seed name -> node, likewise for "seed.".
std::vector<std::pair<std::string, Value>> seed_index(const Value& manifest) { return node_index(manifest, "seed."); }

std::vector<std::pair<std::string, Value>> node_index(const Value& manifest, const std::string& prefix) {
  std::vector<std::pair<std::string, Value>> out;
  const Value& nodes = member(manifest, "nodes");
  if (is_empty(nodes)) return out;
  if (!nodes.is_object()) throw Error("manifest nodes is not a mapping");
  for (const auto& [uid, node] : nodes.items()) {
    if (uid.rfind(prefix, 0) != 0) continue;
    if (!node.is_object()) throw Error("manifest node " + uid + " is not a mapping");
    const Value& name = member(node, "name");
    if (!name.is_string()) continue;
    const std::string key = name.get<std::string>();
    bool replaced = false;
    for (auto& entry : out) {
      if (entry.first == key) {
        entry.second = node;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(key, node);
  }
  return out;
}

const Value* find_model(const std::vector<std::pair<std::string, Value>>& index, const std::string& name) {
  for (const auto& [key, node] : index)
    if (key == name) return &node;
  return nullptr;
}

// A federation model's landing: the federation lane's last one on `target`, the output the model
// lands on (any output when none is known).
std::optional<Value> federation_landing(const std::string& project_dir, const std::string& name,
                                        const std::string& target) {
  return tasks::model_runner::landing_on(project_dir, name, target, tasks::model_runner::LandingLane::federation);
}

}  // namespace

const Regex& REF_RE() { return utils::live::REF_RE(); }

const Regex& SOURCE_RE() { return utils::live::SOURCE_RE(); }

std::vector<std::string> detail::resolve_names(const std::vector<std::string>& selectors, const Value& manifest,
                                               const Args& args) {
  const auto index = model_index(manifest);
  std::vector<std::string> collected;
  for (const auto& selector : selectors) {
    if (find_model(index, selector) != nullptr) {
      collected.push_back(selector);
      continue;
    }
    utils::environment::DbtLs ls;
    ls.resource_types = {"model"};
    ls.output = "name";
    ls.flags = {"--select", selector};
    for (auto& item : common(args)) ls.flags.push_back(item);
    auto [rc, out] = dbt_capture(utils::environment::dbt_ls_args(ls));
    std::vector<std::string> kept;
    for (const auto& line : text::splitlines(out)) {
      std::string name = text::strip(line);
      if (find_model(index, name) != nullptr) kept.push_back(name);
    }
    if (rc == 0 && !kept.empty()) {
      collected.insert(collected.end(), kept.begin(), kept.end());
    } else {
      collected.push_back(selector);
    }
  }
  std::vector<std::string> names;
  for (const auto& n : collected)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  return names;
}

std::optional<std::string> detail::compiled_sql(const std::string& project_dir, const std::string& name,
                                                const std::optional<std::string>& target_path) {
  const std::string root = paths::join(utils::siteprefs::dbt_target_path(project_dir, target_path), "compiled");
  if (!paths::is_dir(root)) return std::nullopt;
  const std::string file = name + ".sql";
  // A folder qualifies when its path holds a component "models" or the components of one of the
  // project's model-paths in a row (dbt writes compiled models under their own folder's path).
  std::vector<std::vector<std::string>> model_paths = {{"models"}};
  const Value project = utils::siteprefs::read_siteprefs(project_dir);
  for (const auto& entry : utils::siteprefs::project_paths(project, "model-paths")) {
    std::vector<std::string> parts;
    for (const auto& part : text::split(paths::normpath(entry), "/"))
      if (!part.empty() && part != ".") parts.push_back(part);
    if (!parts.empty()) model_paths.push_back(std::move(parts));
  }
  auto qualifies = [&](const std::string& dir) {
    const auto parts = text::split(dir, "/");
    for (const auto& wanted : model_paths) {
      if (std::search(parts.begin(), parts.end(), wanted.begin(), wanted.end()) != parts.end()) return true;
    }
    return false;
  };
  std::optional<std::string> found;
  auto search = [&](const std::string& top) {
    paths::walk(top, [&](paths::WalkStep& step) {
      if (found) {
        step.dirs.clear();
        return;
      }
      if (std::find(step.files.begin(), step.files.end(), file) != step.files.end() && qualifies(step.dir)) {
        found = paths::join(step.dir, file);
        step.dirs.clear();
      }
    });
  };
  // The root's own files first, then the project's package, then every other package, sorted.
  std::vector<std::string> packages;
  paths::walk(root, [&](paths::WalkStep& step) {
    if (std::find(step.files.begin(), step.files.end(), file) != step.files.end() && qualifies(step.dir)) {
      found = paths::join(step.dir, file);
    }
    packages = step.dirs;
    step.dirs.clear();
  });
  if (!found) {
    const std::string own_package = nonempty_text(member(project, "name"));
    std::stable_partition(packages.begin(), packages.end(),
                          [&](const std::string& p) { return !own_package.empty() && p == own_package; });
    for (const auto& package : packages) {
      search(paths::join(root, package));
      if (found) break;
    }
  }
  if (!found) return std::nullopt;
  return files::read_regular_text(*found);
}

namespace {

// What a nested `dbt compile` answered, the user's own run_results.json left as it was.
struct NestedCompile {
  int rc = 0;
  std::string output;
  // The results that the compile wrote to run_results.json; absent when it wrote none.
  std::optional<Value> results;

  // Whether the compile took up model `name`; true when it did not say (no results written).
  bool selected(const std::string& name) const {
    if (!results) return true;
    if (!results->is_array()) return true;
    for (const auto& r : *results) {
      const auto parts = text::split(nonempty_text(member(r, "unique_id")), ".");
      if (parts.size() >= 3 && parts[0] == "model" && parts[2] == name) return true;
    }
    return false;
  }
};

// Runs dbt with `argv`, its run_results.json kept as the user left it.
NestedCompile nested_compile(const std::string& project_dir, const Args& argv) {
  const utils::manifest_guard::RunResultsKept kept(project_dir, flag(argv, {"--target-path"}));
  NestedCompile answer;
  std::tie(answer.rc, answer.output) = dbt_capture(argv);
  const auto written = files::try_read_text(kept.path);
  if (written && written != kept.before) {
    try {
      const Value doc = parse_json(*written);
      if (const Value& results = member(doc, "results"); !results.is_null()) answer.results = results;
    } catch (const Error& e) {
      logger()->debug("the nested compile's run_results.json is not JSON: {}", e.what());
    }
  }
  return answer;
}

}  // namespace

int detail::show_native(const std::string& name, const std::string& project_dir,
                        const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                        const std::optional<std::string>& default_target, long long limit, bool as_json,
                        const Args& args) {
  Args compile = {"compile", "--select", name};
  for (auto& item : compile_args(args)) compile.push_back(item);
  const NestedCompile nested = nested_compile(project_dir, compile);
  const int rc = nested.rc;
  const std::string& out = nested.output;
  std::optional<std::string> sql;
  // A compile that selected no node (the model's file is gone) leaves only stale files behind.
  if (rc == 0 && nested.selected(name)) sql = compiled_sql(project_dir, name, flag(args, {"--target-path"}));
  if (rc == 0 && !sql) {
    // The compile parsed the project anew: when its manifest holds no model of that name, the
    // selection matched nothing, which is no failed compile.
    const auto parsed = nested.selected(name) ? manifest(project_dir, args, false) : std::nullopt;
    if (!nested.selected(name) || (parsed && find_model(model_index(*parsed), name) == nullptr)) {
      complain("Nothing to show: no model or seed matches the selection '" + text::escape_invalid_utf8(name) + "'");
      return 1;
    }
  }
  if (rc != 0 || !sql || sql->empty()) {
    complain("could not compile '" + name + "' for the preview (dbt compile rc=" + std::to_string(rc) + "):\n" +
             output_tail(out));
    return 1;
  }
  const std::string connection = first_non_empty({cli_target, default_target});
  PreviewResult preview;
  try {
    preview = preview_rows(project_dir, profiles_dir, connection, *sql, limit);
  } catch (const federation::haulwright::LoginRefused&) {
    throw;  // the verb stops, in one line
  } catch (const std::exception& e) {
    complain("preview of '" + name + "' on " + connection + " failed: " + e.what());
    return 1;
  }
  print_preview("node '" + name + "'", connection, "compiled SQL", preview.columns, preview.rows, preview.secs, as_json,
                name);
  return 0;
}

namespace {

// The capped SELECT * of one relation on its connection, printed; 1 after a failure line.
int preview_relation(const std::string& name, const std::string& connection, const std::string& relation,
                     std::string engine, const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                     long long limit, bool as_json) {
  QueryResult result;
  double secs = 0.0;
  try {
    if (engine.empty()) engine = connection_type(project_dir, profiles_dir, connection);
    // A SQLite schema is a database file of its own, attached under its name where dbt reads it:
    // the relation is read in that file.
    std::string schema;
    std::string in_file = relation;
    if (const auto parts = federation::dialects::split_relation(relation);
        engine == "sqlite" && parts && parts->size() == 2) {
      schema = (*parts)[0];
      in_file = "main." + federation::dialects::quote_identifier("sqlite", (*parts)[1]);
    }
    const std::string sql = preview_sql(engine, in_file, limit);
    const auto start = std::chrono::steady_clock::now();
    result = query(project_dir, profiles_dir, connection, sql, schema);
    secs = std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 100.0) / 100.0;
  } catch (const federation::haulwright::LoginRefused&) {
    throw;  // the verb stops, in one line
  } catch (const std::exception& e) {
    complain("preview of '" + name + "' on " + connection + " (" + relation + ") failed: " + e.what());
    return 1;
  }
  print_preview("node '" + name + "'", connection, relation, result.columns, result.rows, secs, as_json, name);
  return 0;
}

}  // namespace

int detail::show_landed(const std::string& name, const Value& node, const std::string& project_dir,
                        const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                        const std::optional<std::string>& default_target, long long limit, bool as_json) {
  const std::string home =
      tasks::model_runner::resolve_model_target(node, cli_target, default_target).first.value_or("");
  // Only the federation lane's landing on the model's own output is the model's: a table that dbt
  // built under the same name before the model became a federation model is not.
  const auto entry = federation_landing(project_dir, name, home);
  if (!entry) {
    complain("'" + name + "' is a federation model that has not landed yet — this build cannot land it on " +
             (home.empty() ? std::string("its target") : home) + ": " + federation::roles::NOT_RUN_BY_THIS_BUILD +
             "; nothing to preview until it has landed there by other means.");
    return 1;
  }
  const std::string connection = first_non_empty({nonempty_text(member(*entry, "connection")), home});
  const std::string relation = first_non_empty({nonempty_text(member(*entry, "relation")), name});
  return preview_relation(name, connection, relation, nonempty_text(member(*entry, "engine")), project_dir,
                          profiles_dir, limit, as_json);
}

int detail::show_seed(const std::string& name, const Value& node, const std::string& project_dir,
                      const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                      const std::optional<std::string>& default_target, long long limit, bool as_json) {
  using tasks::model_runner::LandingLane;
  // The output named (--target, else the default target) is the one previewed: the seed is read
  // where it landed there.
  const std::string connection = first_non_empty({cli_target, default_target});
  const auto entry = tasks::model_runner::landing_on(project_dir, name, connection, LandingLane::own);
  if (!entry && !connection.empty()) {
    if (const auto elsewhere = tasks::model_runner::landing_on(project_dir, name, "", LandingLane::own)) {
      complain("'" + name + "' has not been seeded on " + connection + " — it landed on " +
               nonempty_text(member(*elsewhere, "connection")) + " (" + nonempty_text(member(*elsewhere, "relation")) +
               "); `qel seed --select " + name + " --target " + connection + "` loads it on " + connection + ".");
      return 1;
    }
  }
  // Without a landing the ledger knows of (loaded by dbt itself, or by hand), where dbt puts it.
  const Value none = Value::object();
  const Value& landed = entry ? *entry : none;
  const std::string alias =
      first_non_empty({nonempty_text(member(node, "alias")), nonempty_text(member(node, "name")), name});
  const std::string schema = nonempty_text(member(node, "schema"));
  std::string relation =
      first_non_empty({nonempty_text(member(landed, "relation")), schema.empty() ? alias : schema + "." + alias});
  const std::string home = first_non_empty({connection, nonempty_text(member(landed, "connection"))});
  // A seed whose `database` config puts it in a database the output attaches is read there.
  if (const std::string database =
          other_database(project_dir, profiles_dir, home, nonempty_text(member(node, "database")));
      !database.empty())
    relation = database + "." + relation;
  return preview_relation(name, home, relation, nonempty_text(member(landed, "engine")), project_dir, profiles_dir,
                          limit, as_json);
}

std::optional<std::string> detail::compiled_inline(const std::string& text_in) {
  static const Regex stamp(R"(^\d\d:\d\d:\d\d)");
  const auto lines = text::splitlines(ANSI_RE().sub("", text_in));
  std::size_t i = 0;
  while (i < lines.size() && lines[i].find("Compiled inline node is:") == std::string::npos) ++i;
  if (i == lines.size()) return std::nullopt;
  std::vector<std::string> taken;
  for (++i; i < lines.size(); ++i) {
    if (stamp.match(text::strip(lines[i]))) break;
    taken.push_back(lines[i]);
  }
  std::string sql = text::strip(text::join(taken, "\n"));
  if (sql.empty()) return std::nullopt;
  return sql;
}

int detail::show_inline(const std::string& sql, const Value& manifest, const Value& fed, const Args& args,
                        const Args& /*argv*/, const std::string& project_dir,
                        const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                        const std::optional<std::string>& default_target, long long limit, bool as_json) {
  const auto models = model_index(manifest);
  std::vector<std::pair<std::pair<std::string, std::string>, Value>> sources;
  if (const Value& all = member(manifest, "sources"); all.is_object()) {
    for (const auto& [uid, node] : all.items()) {
      sources.push_back({{nonempty_text(member(node, "source_name")), nonempty_text(member(node, "name"))}, node});
    }
  }
  std::vector<std::pair<std::string, std::string>> homes;     // relation -> connection
  std::vector<std::pair<std::string, std::string>> rewrites;  // matched text -> relation
  bool federated_touch = false;
  auto home = [&](const std::string& relation, const std::string& connection) {
    for (auto& h : homes) {
      if (h.first == relation) {
        h.second = connection;
        return;
      }
    }
    homes.emplace_back(relation, connection);
  };
  const std::string dflt = default_target.value_or("");

  for (const auto& m : REF_RE().finditer(sql)) {
    const std::string name = m.groups[4] ? *m.groups[4] : m.str(2);
    const Value* node = find_model(models, name);
    if (node == nullptr) continue;
    std::string connection, relation;
    if (fed.is_object() && fed.contains(name)) {
      const std::string target =
          tasks::model_runner::resolve_model_target(*node, cli_target, default_target).first.value_or("");
      auto entry = federation_landing(project_dir, name, target);
      if (!entry) {
        complain("'" + name + "' is a federation model that has not landed yet — this build cannot land it: " +
                 federation::roles::NOT_RUN_BY_THIS_BUILD + ".");
        return 1;
      }
      connection = nonempty_text(member(*entry, "connection"));
      relation = first_non_empty({nonempty_text(member(*entry, "relation")), name});
      federated_touch = true;
    } else {
      connection = tasks::model_runner::resolve_model_target(*node, cli_target, default_target).first.value_or("");
      const std::string alias = first_non_empty({nonempty_text(member(*node, "alias")), name});
      const std::string schema = nonempty_text(member(*node, "schema"));
      relation = schema.empty() ? alias : schema + "." + alias;
    }
    home(relation, connection);
    rewrites.emplace_back(m.str(0), relation);
  }
  for (const auto& m : SOURCE_RE().finditer(sql)) {
    const std::pair<std::string, std::string> key = {m.str(2), m.str(4)};
    const Value* node = nullptr;
    for (const auto& s : sources)
      if (s.first == key) node = &s.second;
    if (node == nullptr) continue;
    const std::string connection = first_non_empty({source_connection(*node), default_target});
    if (connection != dflt) federated_touch = true;
    const std::string identifier =
        first_non_empty({nonempty_text(member(*node, "identifier")), nonempty_text(member(*node, "name"))});
    const std::string schema = nonempty_text(member(*node, "schema"));
    const std::string relation = schema.empty() ? identifier : schema + "." + identifier;
    home(relation, connection);
    rewrites.emplace_back(m.str(0), relation);
  }

  if (!federated_touch) {
    Args compile = {"compile", "--inline", sql};
    for (auto& item : compile_args(args)) compile.push_back(item);
    const NestedCompile nested = nested_compile(project_dir, compile);
    const int rc = nested.rc;
    const std::string& out = nested.output;
    std::optional<std::string> compiled;
    if (rc == 0) compiled = compiled_inline(out);
    if (rc != 0 || !compiled) {
      complain("could not compile the inline query (dbt compile rc=" + std::to_string(rc) + "):\n" + output_tail(out));
      return 1;
    }
    const std::string connection = first_non_empty({cli_target, default_target});
    PreviewResult preview;
    try {
      preview = preview_rows(project_dir, profiles_dir, connection, *compiled, limit);
    } catch (const federation::haulwright::LoginRefused&) {
      throw;  // the verb stops, in one line
    } catch (const std::exception& e) {
      complain("inline preview on " + connection + " failed: " + e.what());
      return 1;
    }
    print_preview("inline node", connection, "compiled SQL", preview.columns, preview.rows, preview.secs, as_json);
    return 0;
  }

  std::vector<std::string> connections;
  for (const auto& [relation, connection] : homes) {
    if (!connection.empty() && std::find(connections.begin(), connections.end(), connection) == connections.end())
      connections.push_back(connection);
  }
  std::sort(connections.begin(), connections.end());
  if (connections.size() >= 2) {
    auto sorted = homes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> where;
    for (const auto& [relation, connection] : sorted) where.push_back(relation + " on " + connection);
    complain("the inline query spans " + std::to_string(connections.size()) + " engines (" + text::join(where, ", ") +
             ") — `qel show` previews on ONE engine; a query that joins engines is a federation model "
             "(materialized='f_table').");
    return 1;
  }
  const std::string connection = connections.empty() ? dflt : connections[0];
  PreviewResult preview;
  try {
    // Each relation goes in quoted for the engine that answers, like the landed preview's.
    const std::string engine = connection_type(project_dir, profiles_dir, connection);
    std::string body = sql;
    for (const auto& [matched, relation] : rewrites) {
      auto quoted = federation::dialects::quote_relation(engine, relation);
      if (!quoted) throw QueryError("cannot use '" + relation + "' as a relation name");
      body = text::replace_all(body, matched, *quoted);
    }
    preview = preview_rows(project_dir, profiles_dir, connection, body, limit);
  } catch (const federation::haulwright::LoginRefused&) {
    throw;  // the verb stops, in one line
  } catch (const std::exception& e) {
    complain("inline preview on " + connection + " failed: " + e.what());
    return 1;
  }
  print_preview("inline node", connection, "landed relations", preview.columns, preview.rows, preview.secs, as_json);
  return 0;
}

namespace {

long long parse_limit(const std::optional<std::string>& value) {
  if (!value) return 5;
  const std::string v = text::strip(*value);
  static const Regex integer(R"([+-]?[0-9]+)");
  if (v.empty() || !integer.fullmatch(v)) return 5;
  try {
    return std::stoll(v);
  } catch (const std::exception&) {
    return 5;
  }
}

}  // namespace

std::vector<std::string> detail::unknown_show_options(const Args& args) { return unknown_options("show", args); }

std::vector<std::string> unknown_options(const std::string& command, const Args& args) {
  // dbt's global flags the dispatcher moved after the verb words are the verb's too.
  std::map<std::string, bool> known = utils::environment::DBT_GLOBAL_FLAGS();
  for (const auto& entry : relayaid::listed_options(command))
    for (const auto& name : entry.names) known[name] = entry.takes_value;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& item = args[i];
    if (item == "--") break;
    if (item.size() < 2 || item[0] != '-') continue;
    const std::size_t eq = item.find('=');
    const auto it = known.find(item.substr(0, eq));
    if (it != known.end()) {
      if (it->second && eq == std::string::npos) ++i;
      continue;
    }
    bool taken = item[1] != '-';
    for (std::size_t k = 1; taken && k < item.size(); ++k) {
      const auto shorter = known.find(std::string("-") + item[k]);
      taken = shorter != known.end();
      if (taken && shorter->second) break;  // the rest of the item is its value
    }
    if (!taken) unknown.push_back(item.substr(0, eq));
  }
  return unknown;
}

bool refuses_unknown_options(const std::string& verb, const std::string& command, const Args& args) {
  const auto unknown = unknown_options(command, args);
  if (unknown.empty()) return false;
  const std::string prog = args::program_name() + " " + verb;
  std::cerr << "usage: " << prog << " [OPTIONS]\n"
            << prog << ": error: unrecognized arguments: " << text::join(unknown, " ") << "\n";
  std::cerr.flush();
  return true;
}

int show_cli(const Args& argv) {
  const Args args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  if (refuses_unknown_options("show", "show", args)) return 2;
  const std::string project_dir = spanworks::project_dir(args);
  // A folder that holds no project is named for what it is before anything is asked of the preview.
  if (const auto missing = parse::missing_project(project_dir)) {
    complain("Error: " + *missing);
    return 1;
  }
  const auto profiles_dir = spanworks::profiles_dir(args);
  const auto cli_target = flag(args, {"--target", "-t"});
  const auto inline_sql = flag(args, {"--inline"});
  const auto selectors = flag_values(args, SELECT_FLAGS);
  const long long limit = parse_limit(flag(args, {"--limit"}));
  const std::string output = flag(args, {"--output"}).value_or("");
  const bool as_json = text::lower(output.empty() ? "text" : output) == "json";
  // A preview is of one node or one query: with neither named, say so before any dbt run, not
  // in dbt's words about how many nodes the whole project holds.
  if ((!inline_sql || inline_sql->empty()) && selectors.empty() && !flag(args, {"--selector"})) {
    complain("qel show needs something to preview: --select <model or seed>, or --inline '<query>'");
    return 1;
  }

  // A login the target's server refuses stops the preview before dbt compiles there, in one line;
  // so does one refused where a preview reads (query(): LoginRefused).
  const auto default_target = spanworks::default_target(project_dir, profiles_dir, cli_target);
  if (const auto refused = refused_login(project_dir, profiles_dir, {default_target.value_or("")})) {
    complain("Nothing shown: " + *refused);
    return 1;
  }
  try {
    return show_previews(argv, args, project_dir, profiles_dir, cli_target, default_target, limit, as_json);
  } catch (const federation::haulwright::LoginRefused& e) {
    complain("Stopped: " + std::string(e.what()));
    return 1;
  }
}

int detail::show_previews(const Args& argv, const Args& args, const std::string& project_dir,
                          const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                          const std::optional<std::string>& default_target, long long limit, bool as_json) {
  const auto inline_sql = flag(args, {"--inline"});
  const auto selectors = flag_values(args, SELECT_FLAGS);
  // A selector of selectors.yml alone is dbt's to read.
  if ((!inline_sql || inline_sql->empty()) && selectors.empty()) return pass(argv);
  // Which models are federation models, and where a source lives, is read from the project as it
  // is now: a manifest from before the user's last edit would preview the wrong engine.
  const auto manifest = parsed_manifest(project_dir, args);
  if (!manifest) return pass(argv);
  Value fed = Value::object();
  const Value federation = tasks::model_runner::federation_nodes(*manifest);
  for (const auto& [uid, node] : federation.items()) {
    fed[nonempty_text(member(node, "name"))] = node;
  }
  if (inline_sql && !inline_sql->empty()) {
    return show_inline(*inline_sql, *manifest, fed, args, argv, project_dir, profiles_dir, cli_target, default_target,
                       limit, as_json);
  }
  const auto names = resolve_names(selectors, *manifest, args);
  int code = 0;
  const auto models = model_index(*manifest);
  const auto seeds = seed_index(*manifest);
  for (const auto& name : names) {
    if (fed.contains(name)) continue;
    // A seed is not compiled: it is read where it was loaded.
    const Value* seed = find_model(models, name) == nullptr ? find_model(seeds, name) : nullptr;
    const int rc = seed != nullptr
                       ? show_seed(name, *seed, project_dir, profiles_dir, cli_target, default_target, limit, as_json)
                       : show_native(name, project_dir, profiles_dir, cli_target, default_target, limit, as_json, args);
    if (rc != 0) code = rc;
  }
  for (const auto& name : names) {
    if (!fed.contains(name)) continue;
    const int rc = show_landed(name, fed[name], project_dir, profiles_dir, cli_target, default_target, limit, as_json);
    if (rc != 0) code = rc;
  }
  return code;
}

}  // namespace qel::cli::spanworks
