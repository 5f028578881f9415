#include "qel/cli/spanworks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "qel/cli/exec_cmd.hpp"
#include "qel/cli/run.hpp"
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
#include "qel/integration/linkwright.hpp"
#include "qel/portal/live.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::spanworks {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("qel.cli.spanworks");
  return l;
}

std::mutex& dispatcher_lock() {
  static std::mutex m;
  return m;
}
Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool is_one_of(const std::string& item, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (item == n) return true;
  return false;
}

// The name whose "name=" begins `item`, or null.
const std::string* joined_name(const std::string& item, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (starts_with(item, n + "=")) return &n;
  return nullptr;
}

// A member of a mapping that is present and not null.
const Value* member(const Value& mapping, const char* key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  if (it == mapping.end() || it->is_null()) return nullptr;
  return &*it;
}

// NaN and infinities become null, so that a JSON line stays valid JSON.
Value finite_only(const Value& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(finite_only(item));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, item] : v.items()) out[k] = finite_only(item);
    return out;
  }
  return v;
}

}  // namespace

void bind_dispatcher(Dispatcher d) {
  std::lock_guard<std::mutex> g(dispatcher_lock());
  dispatcher() = std::move(d);
}

const std::vector<std::string> _SELECT_FLAGS = {"--select", "-s", "--models", "-m", "--model"};
const std::vector<std::string> _EXCLUDE_FLAGS = {"--exclude"};

const Regex& _ANSI_RE() {
  static const Regex re(R"(\x1b\[[0-9;]*[A-Za-z])");
  return re;
}

// ---- argument scanning ----

std::optional<std::string> _flag(const Args& args, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_one_of(args[i], names)) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (const std::string* n = joined_name(args[i], names)) return args[i].substr(n->size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> _flag_values(const Args& args, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < args.size()) {
    if (is_one_of(args[i], names)) {
      ++i;
      while (i < args.size() && !starts_with(args[i], "-")) out.push_back(args[i++]);
      continue;
    }
    if (const std::string* n = joined_name(args[i], names)) {
      for (auto& piece : text::split_ws(args[i].substr(n->size() + 1))) out.push_back(piece);
    }
    ++i;
  }
  return out;
}

Args _without(const Args& args, const std::vector<std::string>& names, bool multi) {
  Args out;
  std::size_t i = 0;
  while (i < args.size()) {
    if (is_one_of(args[i], names)) {
      ++i;
      if (multi) {
        while (i < args.size() && !starts_with(args[i], "-")) ++i;
      } else if (i < args.size()) {
        ++i;
      }
      continue;
    }
    if (joined_name(args[i], names) != nullptr) {
      ++i;
      continue;
    }
    out.push_back(args[i++]);
  }
  return out;
}

std::string _project_dir(const Args& args) {
  auto v = _flag(args, {"--project-dir"});
  if (!v || v->empty()) return ".";
  return *v;
}

std::optional<std::string> _profiles_dir(const Args& args) { return _flag(args, {"--profiles-dir"}); }

Args _common(const Args& args) {
  Args out;
  const std::vector<std::pair<std::string, std::vector<std::string>>> flags = {
      {"--project-dir", {"--project-dir"}},
      {"--profiles-dir", {"--profiles-dir"}},
      {"--target", {"--target", "-t"}},
      {"--vars", {"--vars"}},
  };
  for (const auto& [name, names] : flags) {
    if (auto v = _flag(args, names)) {
      out.push_back(name);
      out.push_back(*v);
    }
  }
  return out;
}

// ---- running dbt ----

std::pair<int, std::string> _dbt_capture(const Args& argv) {
  process::Options opts;
  opts.argv = utils::environment::dbt_cmd();
  opts.argv.insert(opts.argv.end(), argv.begin(), argv.end());
  opts.input = process::Input::Inherit;
  opts.out = process::Output::Capture;
  opts.err = process::Output::Capture;
  // A group of its own: an interrupt reaches qel alone, which drains and ends the command.
  opts.group = process::Group::NewGroup;
  std::cout.flush();
  auto result = process::run(opts);
  utils::interrupt::throw_if_draining();
  return {result.code, text::universal_newlines(text::decode_utf8(result.out))};
}

int _pass(const Args& argv) {
  std::function<int(const Args&)> pass;
  {
    std::lock_guard<std::mutex> g(dispatcher_lock());
    pass = dispatcher().pass_to_dbt;
  }
  if (!pass) throw Error("the command dispatcher is not bound: cannot hand the command to dbt");
  std::cout.flush();
  return pass(argv);
}

// ---- project lookups ----

std::optional<Value> _manifest(const std::string& project_dir, const Args& args, bool ensure) {
  const std::string path = paths::join(project_dir, "target", "manifest.json");
  if (ensure && !paths::lexists(path)) {
    Args parse = {"parse"};
    for (auto& item : _common(args)) parse.push_back(item);
    _pass(parse);
  }
  auto text = files::try_read_text(path);
  if (!text) return std::nullopt;
  try {
    Value doc = parse_json(*text);
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const Error& e) {
    logger()->debug("manifest at {} is not JSON: {}", path, e.what());
    return std::nullopt;
  }
}

std::string _profile_name(const std::string& project_dir) {
  try {
    const Value project = utils::siteprefs::read_siteprefs(project_dir);
    const Value* profile = member(project, "profile");
    if (profile == nullptr || is_empty(*profile)) return "";
    return text_form(*profile);
  } catch (const std::exception& e) {
    logger()->debug("no profile name in {}: {}", project_dir, e.what());
    return "";
  }
}

std::optional<std::string> _default_target(const std::string& project_dir,
                                           const std::optional<std::string>& profiles_dir,
                                           const std::optional<std::string>& cli_target) {
  if (cli_target && !cli_target->empty()) return cli_target;
  try {
    std::optional<std::string> dir = profiles_dir;
    if (dir && dir->empty()) dir.reset();
    const std::string path = utils::siteprefs::resolve_profiles_path(project_dir, dir);
    auto text = files::try_read_text(path);
    if (!text) return std::nullopt;
    Value doc = load_yaml(*text);
    if (doc.is_null()) doc = Value::object();
    if (!doc.is_object()) return std::nullopt;
    Value entry = Value::object();
    auto it = doc.find(_profile_name(project_dir));
    if (it != doc.end() && !is_empty(*it)) entry = *it;
    if (!entry.is_object()) return std::nullopt;
    auto target = entry.find("target");
    if (target == entry.end() || !target->is_string()) return std::nullopt;
    return target->get<std::string>();
  } catch (const std::exception& e) {
    logger()->debug("no default target for {}: {}", project_dir, e.what());
    return std::nullopt;
  }
}

// ---- node homes and the query lane ----

std::optional<std::string> _source_connection(const Value& source) {
  return tasks::model_runner::source_connection(source);
}

std::optional<Value> _landing(const std::string& project_dir, const std::string& name) {
  return tasks::model_runner::landing(project_dir, name);
}

namespace {

std::string profiles_folder(const std::string& project_dir, const std::optional<std::string>& profiles_dir) {
  std::optional<std::string> dir = profiles_dir;
  if (dir && dir->empty()) dir.reset();
  return paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, dir));
}

std::string output_type(const Value& output) {
  const Value* t = member(output, "type");
  if (t == nullptr) return "";
  return text::lower(text_form(*t));
}

}  // namespace

std::string _connection_type(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                             const std::string& connection) {
  integration::linkwright::Linkwright mapper(profiles_folder(project_dir, profiles_dir));
  return output_type(mapper.get_output(_profile_name(project_dir), connection));
}

QueryResult _query(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                   const std::string& connection, const std::string& sql) {
  using integration::linkwright::Linkwright;
  const std::string profile = _profile_name(project_dir);
  Linkwright mapper(profiles_folder(project_dir, profiles_dir));
  const std::string type = output_type(mapper.get_output(profile, connection));
  if (Linkwright::CLOUD_STORAGE.count(type) || Linkwright::FILESYSTEMS.count(type)) {
    throw QueryError("'" + connection + "' is a " + type +
                     " bucket/filesystem connection — it has no SQL engine to preview on");
  }
  const std::string url = mapper.map_to_sling_url(profile, connection).url;
  using federation::haulwright::Haulwright;
  if (auto answer = Haulwright::query_file_db_native(url, sql)) {
    if (!answer->ok) throw QueryError(secrets::mask_secrets(answer->message));
    QueryResult out;
    if (!answer->rows.empty()) {
      for (const auto& [key, value] : answer->rows[0].items()) out.columns.push_back(key);
    }
    for (const auto& row : answer->rows) {
      std::vector<Value> values;
      values.reserve(out.columns.size());
      for (const auto& c : out.columns) {
        auto it = row.find(c);
        values.push_back(it == row.end() ? Value(nullptr) : *it);
      }
      out.rows.push_back(std::move(values));
    }
    return out;
  }
  Haulwright runner(std::nullopt, 4, 300);
  auto rows = portal::live::_rows_via_sling(runner, url, sql, project_dir, type);
  return {std::move(rows.columns), std::move(rows.rows)};
}

// ---- previews ----

std::string _preview_sql(const std::string& engine, const std::string& relation, long long limit) {
  auto quoted = federation::dialects::quote_relation(engine, relation);
  if (!quoted) throw QueryError("cannot use '" + relation + "' as a relation name");
  return federation::dialects::capped_select(federation::dialects::dialect_for(engine), *quoted, limit);
}

std::string _wrap_preview(const std::string& engine, const std::string& sql, long long limit) {
  return federation::dialects::wrap_capped(federation::dialects::dialect_for(engine), sql, limit);
}

PreviewResult _preview_rows(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                            const std::string& connection, const std::string& sql, long long limit) {
  const std::string engine = _connection_type(project_dir, profiles_dir, connection);
  const auto start = std::chrono::steady_clock::now();
  QueryResult result = _query(project_dir, profiles_dir, connection, _wrap_preview(engine, sql, limit));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {std::move(result.columns), std::move(result.rows), std::round(secs * 100.0) / 100.0};
}

void _print_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows) {
  exec_cmd::_print_table(columns, rows, std::cout);
}

void _print_preview(const std::string& label, const std::string& connection, const std::string& where,
                    const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                    double secs, bool as_json, const std::optional<std::string>& node) {
  if (as_json) {
    Value doc = Value::object();
    if (node && !node->empty()) doc["node"] = *node;
    doc["connection"] = connection;
    Value show = Value::array();
    for (const auto& row : rows) {
      Value mapping = Value::object();
      for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) mapping[columns[i]] = row[i];
      show.push_back(std::move(mapping));
    }
    doc["show"] = std::move(show);
    std::cout << json_text(finite_only(doc)) << "\n";
    std::cout.flush();
    return;
  }
  std::cout << "Previewing " << label << " on " << connection << " (" << where << "), " << rows.size()
            << " row(s) in " << text_form(Value(secs)) << "s:\n";
  _print_table(columns, rows);
  std::cout << "\n";
  std::cout.flush();
}

// ---- compile variables ----

Value compile_vars(const Args& args) {
  const std::string project_dir = _project_dir(args);
  run::QELRunner runner(project_dir, _profiles_dir(args));
  std::string target = _flag(args, {"--target", "-t"}).value_or("");
  if (target.empty()) target = runner.default_target;
  Value vars = Value::object();
  auto user = _flag(args, {"--vars"});
  if (user && !user->empty()) {
    Value parsed = load_yaml(*user);
    if (parsed.is_object()) vars = parsed;
  }
  vars["qel_incremental_state"] = runner._incremental_state(target);
  return vars;
}

Args _compile_args(const Args& args) {
  Args common = _without(_common(args), {"--vars"}, false);
  Value vars;
  try {
    vars = compile_vars(args);
  } catch (const std::exception& e) {
    logger()->debug("compile variables unavailable, the user's --vars go as given: {}", e.what());
    return _common(args);
  }
  common.push_back("--vars");
  common.push_back(json_text(vars));
  return common;
}

int compile_cli(const Args& args) {
  Args argv = {"compile"};
  try {
    Value vars = compile_vars(args);
    for (auto& item : _without(args, {"--vars"}, false)) argv.push_back(item);
    argv.push_back("--vars");
    argv.push_back(json_text(vars));
  } catch (const std::exception& e) {
    logger()->debug("compile variables unavailable, dbt compiles with the arguments as typed: {}", e.what());
    argv = {"compile"};
    argv.insert(argv.end(), args.begin(), args.end());
  }
  return _pass(argv);
}

// ---- show ----

namespace {

// One message on standard error, credentials masked.
void complain(const std::string& message) {
  // What an interrupt cut short is no failure to report: the command ends as interrupted.
  utils::interrupt::throw_if_draining();
  std::cout.flush();
  std::cerr << secrets::mask_secrets(message) << "\n";
  std::cerr.flush();
}

// The last 8 lines of dbt's output without terminal sequences.
std::string output_tail(const std::string& output) {
  auto lines = text::splitlines(_ANSI_RE().sub("", output));
  const std::size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
  return text::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "\n");
}

// A text member of a mapping: "" when missing, null or empty.
std::string text_member(const Value& mapping, const char* key) {
  const Value* v = member(mapping, key);
  if (v == nullptr || is_empty(*v)) return "";
  return v->is_string() ? v->get<std::string>() : text_form(*v);
}

std::string first_non_empty(std::initializer_list<std::optional<std::string>> options) {
  for (const auto& o : options)
    if (o && !o->empty()) return *o;
  return "";
}

// Model name -> node, for the nodes whose unique id begins with "model." (later wins).
std::vector<std::pair<std::string, Value>> model_index(const Value& manifest) {
  std::vector<std::pair<std::string, Value>> out;
  const Value* nodes = member(manifest, "nodes");
  if (nodes == nullptr || is_empty(*nodes)) return out;
  if (!nodes->is_object()) throw Error("manifest nodes is not a mapping");
  for (const auto& [uid, node] : nodes->items()) {
    if (uid.rfind("model.", 0) != 0) continue;
    if (!node.is_object()) throw Error("manifest node " + uid + " is not a mapping");
    const Value* name = member(node, "name");
    if (name == nullptr || !name->is_string()) continue;
    const std::string key = name->get<std::string>();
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

}  // namespace

const Regex& _REF_RE() {
  static const Regex re(R"RE(\{\{\s*ref\(\s*(['\"])([^'\"]+)\1\s*(?:,\s*(['\"])([^'\"]+)\3\s*)?\)\s*\}\})RE");
  return re;
}

const Regex& _SOURCE_RE() {
  static const Regex re(R"RE(\{\{\s*source\(\s*(['\"])([^'\"]+)\1\s*,\s*(['\"])([^'\"]+)\3\s*\)\s*\}\})RE");
  return re;
}

std::vector<std::string> _resolve_names(const std::vector<std::string>& selectors, const Value& manifest,
                                        const Args& args) {
  const auto index = model_index(manifest);
  std::vector<std::string> collected;
  for (const auto& selector : selectors) {
    if (find_model(index, selector) != nullptr) {
      collected.push_back(selector);
      continue;
    }
    Args ls = {"ls", "--select", selector, "--resource-type", "model", "--output", "name"};
    for (auto& item : _common(args)) ls.push_back(item);
    auto [rc, out] = _dbt_capture(ls);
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

std::optional<std::string> _compiled_sql(const std::string& project_dir, const std::string& name) {
  const std::string root = paths::join(project_dir, "target", "compiled");
  if (!paths::is_dir(root)) return std::nullopt;
  const std::string file = name + ".sql";
  auto qualifies = [](const std::string& dir) {
    for (const auto& part : text::split(dir, "/"))
      if (part == "models") return true;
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
    const Value project = utils::siteprefs::read_siteprefs(project_dir);
    const std::string own_package = text_member(project, "name");
    std::stable_partition(packages.begin(), packages.end(),
                          [&](const std::string& p) { return !own_package.empty() && p == own_package; });
    for (const auto& package : packages) {
      search(paths::join(root, package));
      if (found) break;
    }
  }
  if (!found) return std::nullopt;
  return files::read_text(*found);
}

int _show_native(const std::string& name, const std::string& project_dir,
                 const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                 const std::optional<std::string>& default_target, long long limit, bool as_json,
                 const Args& args) {
  Args compile = {"compile", "--select", name};
  for (auto& item : _compile_args(args)) compile.push_back(item);
  auto [rc, out] = _dbt_capture(compile);
  std::optional<std::string> sql;
  if (rc == 0) sql = _compiled_sql(project_dir, name);
  if (rc != 0 || !sql || sql->empty()) {
    complain("could not compile '" + name + "' for the preview (dbt compile rc=" + std::to_string(rc) + "):\n" +
             output_tail(out));
    return 1;
  }
  const std::string connection = first_non_empty({cli_target, default_target});
  PreviewResult preview;
  try {
    preview = _preview_rows(project_dir, profiles_dir, connection, *sql, limit);
  } catch (const std::exception& e) {
    complain("preview of '" + name + "' on " + connection + " failed: " + e.what());
    return 1;
  }
  _print_preview("node '" + name + "'", connection, "compiled SQL", preview.columns, preview.rows, preview.secs,
                 as_json, name);
  return 0;
}

int _show_landed(const std::string& name, const Value& node, const std::string& project_dir,
                 const std::optional<std::string>& profiles_dir, const std::optional<std::string>& cli_target,
                 const std::optional<std::string>& default_target, long long limit, bool as_json) {
  const auto entry = _landing(project_dir, name);
  const std::string home = tasks::model_runner::resolve_model_target(node, cli_target, default_target).first.value_or("");
  if (!entry) {
    complain("'" + name + "' is a federation model that has not landed yet — `qel run --select " + name +
             "` lands it on " + (home.empty() ? std::string("its target") : home) +
             "; nothing to preview until then.");
    return 1;
  }
  const std::string connection = first_non_empty({text_member(*entry, "connection"), home});
  const std::string relation = first_non_empty({text_member(*entry, "relation"), name});
  QueryResult result;
  double secs = 0.0;
  try {
    std::string engine = text_member(*entry, "engine");
    if (engine.empty()) engine = _connection_type(project_dir, profiles_dir, connection);
    const std::string sql = _preview_sql(engine, relation, limit);
    const auto start = std::chrono::steady_clock::now();
    result = _query(project_dir, profiles_dir, connection, sql);
    secs = std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 100.0) / 100.0;
  } catch (const std::exception& e) {
    complain("preview of '" + name + "' on " + connection + " (" + relation + ") failed: " + e.what());
    return 1;
  }
  _print_preview("node '" + name + "'", connection, relation, result.columns, result.rows, secs, as_json, name);
  return 0;
}

std::optional<std::string> _compiled_inline(const std::string& text_in) {
  static const Regex stamp(R"(^\d\d:\d\d:\d\d)");
  const auto lines = text::splitlines(_ANSI_RE().sub("", text_in));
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

int _show_inline(const std::string& sql, const Value& manifest, const Value& fed, const Args& args,
                 const Args& /*argv*/, const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                 const std::optional<std::string>& cli_target, const std::optional<std::string>& default_target,
                 long long limit, bool as_json) {
  const auto models = model_index(manifest);
  std::vector<std::pair<std::pair<std::string, std::string>, Value>> sources;
  if (const Value* all = member(manifest, "sources"); all != nullptr && all->is_object()) {
    for (const auto& [uid, node] : all->items()) {
      sources.push_back({{text_member(node, "source_name"), text_member(node, "name")}, node});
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

  for (const auto& m : _REF_RE().finditer(sql)) {
    const std::string name = m.groups[4] ? *m.groups[4] : m.str(2);
    const Value* node = find_model(models, name);
    if (node == nullptr) continue;
    std::string connection, relation;
    if (fed.is_object() && fed.contains(name)) {
      auto entry = _landing(project_dir, name);
      if (!entry) {
        complain("'" + name + "' is a federation model that has not landed yet — `qel run --select " + name +
                 "` first.");
        return 1;
      }
      connection = text_member(*entry, "connection");
      relation = first_non_empty({text_member(*entry, "relation"), name});
      federated_touch = true;
    } else {
      connection = tasks::model_runner::resolve_model_target(*node, cli_target, default_target).first.value_or("");
      const std::string alias = first_non_empty({text_member(*node, "alias"), name});
      const std::string schema = text_member(*node, "schema");
      relation = schema.empty() ? alias : schema + "." + alias;
    }
    home(relation, connection);
    rewrites.emplace_back(m.str(0), relation);
  }
  for (const auto& m : _SOURCE_RE().finditer(sql)) {
    const std::pair<std::string, std::string> key = {m.str(2), m.str(4)};
    const Value* node = nullptr;
    for (const auto& s : sources)
      if (s.first == key) node = &s.second;
    if (node == nullptr) continue;
    const std::string connection = first_non_empty({_source_connection(*node), default_target});
    if (connection != dflt) federated_touch = true;
    const std::string identifier = first_non_empty({text_member(*node, "identifier"), text_member(*node, "name")});
    const std::string schema = text_member(*node, "schema");
    const std::string relation = schema.empty() ? identifier : schema + "." + identifier;
    home(relation, connection);
    rewrites.emplace_back(m.str(0), relation);
  }

  if (!federated_touch) {
    Args compile = {"compile", "--inline", sql};
    for (auto& item : _compile_args(args)) compile.push_back(item);
    auto [rc, out] = _dbt_capture(compile);
    std::optional<std::string> compiled;
    if (rc == 0) compiled = _compiled_inline(out);
    if (rc != 0 || !compiled) {
      complain("could not compile the inline query (dbt compile rc=" + std::to_string(rc) + "):\n" + output_tail(out));
      return 1;
    }
    const std::string connection = first_non_empty({cli_target, default_target});
    PreviewResult preview;
    try {
      preview = _preview_rows(project_dir, profiles_dir, connection, *compiled, limit);
    } catch (const std::exception& e) {
      complain("inline preview on " + connection + " failed: " + e.what());
      return 1;
    }
    _print_preview("inline node", connection, "compiled SQL", preview.columns, preview.rows, preview.secs, as_json);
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
    const std::string engine = _connection_type(project_dir, profiles_dir, connection);
    std::string body = sql;
    for (const auto& [matched, relation] : rewrites) {
      auto quoted = federation::dialects::quote_relation(engine, relation);
      if (!quoted) throw QueryError("cannot use '" + relation + "' as a relation name");
      body = text::replace_all(body, matched, *quoted);
    }
    preview = _preview_rows(project_dir, profiles_dir, connection, body, limit);
  } catch (const std::exception& e) {
    complain("inline preview on " + connection + " failed: " + e.what());
    return 1;
  }
  _print_preview("inline node", connection, "landed relations", preview.columns, preview.rows, preview.secs, as_json);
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

int show_cli(const Args& argv) {
  const Args args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  const std::string project_dir = _project_dir(args);
  const auto profiles_dir = _profiles_dir(args);
  const auto cli_target = _flag(args, {"--target", "-t"});
  const auto inline_sql = _flag(args, {"--inline"});
  const auto selectors = _flag_values(args, _SELECT_FLAGS);
  const long long limit = parse_limit(_flag(args, {"--limit"}));
  const std::string output = _flag(args, {"--output"}).value_or("");
  const bool as_json = text::lower(output.empty() ? "text" : output) == "json";

  const auto manifest = _manifest(project_dir, args, true);
  if (!manifest) return _pass(argv);
  Value fed = Value::object();
  const Value federation = tasks::model_runner::federation_nodes(*manifest);
  for (const auto& [uid, node] : federation.items()) {
    fed[text_member(node, "name")] = node;
  }
  const auto default_target = _default_target(project_dir, profiles_dir, cli_target);
  if (inline_sql && !inline_sql->empty()) {
    return _show_inline(*inline_sql, *manifest, fed, args, argv, project_dir, profiles_dir, cli_target,
                        default_target, limit, as_json);
  }
  if (selectors.empty()) return _pass(argv);
  const auto names = _resolve_names(selectors, *manifest, args);
  int code = 0;
  for (const auto& name : names) {
    if (fed.contains(name)) continue;
    const int rc = _show_native(name, project_dir, profiles_dir, cli_target, default_target, limit, as_json, args);
    if (rc != 0) code = rc;
  }
  for (const auto& name : names) {
    if (!fed.contains(name)) continue;
    const int rc = _show_landed(name, fed[name], project_dir, profiles_dir, cli_target, default_target, limit, as_json);
    if (rc != 0) code = rc;
  }
  return code;
}

// ---- retry ----

const std::vector<std::string> RETRYABLE = {"run", "build", "seed", "snapshot", "test", "compile"};
const std::set<std::string> RETRY_STATUSES = {"error", "fail", "skipped", "runtime error", "partial success"};

std::pair<std::string, std::vector<std::string>> retry_plan(const Value& run_results,
                                                            const std::optional<Value>& manifest) {
  if (!run_results.is_object()) throw Error("run results must be a mapping");
  std::string command = "run";
  if (const Value* args = member(run_results, "args"); args != nullptr && !is_empty(*args)) {
    if (const Value* which = member(*args, "which"); which != nullptr && !is_empty(*which)) {
      command = text_form(*which);
    }
  }
  Value nodes = Value::object();
  if (manifest) {
    if (const Value* n = member(*manifest, "nodes"); n != nullptr && !is_empty(*n)) nodes = *n;
  }
  std::vector<std::string> names;
  const Value* results = member(run_results, "results");
  if (results == nullptr || is_empty(*results)) return {command, names};
  for (const auto& result : *results) {
    const std::string status = text::lower(text_member(result, "status"));
    if (RETRY_STATUSES.count(status) == 0) continue;
    const std::string uid = text_member(result, "unique_id");
    std::string name;
    if (nodes.is_object()) {
      auto it = nodes.find(uid);
      if (it != nodes.end()) name = text_member(*it, "name");
    }
    if (name.empty()) {
      auto parts = text::split(uid, ".");
      name = parts.size() >= 3 ? parts[2] : uid;
    }
    // Text from a file never becomes a flag of the retried command.
    if (name.empty() || name[0] == '-') continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return {command, names};
}

int retry_cli(const Args& argv) {
  const Args args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  const std::string project_dir = _project_dir(args);
  const std::string path = paths::join(project_dir, "target", "run_results.json");
  if (!paths::lexists(path)) {
    complain("nothing to retry — target/run_results.json does not exist (no previous run here)");
    return 1;
  }
  Value run_results;
  try {
    run_results = parse_json(text::decode_utf8(files::read_text(path)));
  } catch (const std::exception& e) {
    complain("cannot read " + path + ": " + e.what());
    return 1;
  }
  bool shaped = run_results.is_object();
  if (shaped) {
    if (const Value* results = member(run_results, "results"); results != nullptr && !is_empty(*results)) {
      shaped = results->is_array();
      for (const auto& r : shaped ? *results : Value::array()) shaped = shaped && r.is_object();
    }
  }
  if (!shaped) {
    complain("cannot read " + path + ": not a run results object");
    return 1;
  }
  const auto manifest = _manifest(project_dir, args, false);
  auto [command, names] = retry_plan(run_results, manifest);
  if (names.empty()) {
    std::cout << "Nothing to retry — the previous `qel " << command << "` left no failed or skipped nodes.\n";
    std::cout.flush();
    return 0;
  }
  if (std::find(RETRYABLE.begin(), RETRYABLE.end(), command) == RETRYABLE.end()) {
    complain("cannot retry a `qel " + command + "` — retry covers " + text::join(RETRYABLE, ", "));
    return 1;
  }
  std::cout << "Retrying " << names.size() << " node(s) from the previous `qel " << command
            << "`: " << text::join(names, ", ") << "\n";
  std::cout.flush();

  Args retried = {command, "--select"};
  retried.insert(retried.end(), names.begin(), names.end());
  retried.insert(retried.end(), args.begin(), args.end());
  // The previous run's own target, variables and full refresh, unless the user says otherwise:
  // a failed `run --target prod` is retried on prod.
  const Value recorded = [&] {
    const Value* a = member(run_results, "args");
    return a != nullptr && a->is_object() ? *a : Value::object();
  }();
  if (!_flag(args, {"--target", "-t"})) {
    const std::string target = text_member(recorded, "target");
    if (!target.empty()) {
      retried.push_back("--target");
      retried.push_back(target);
    }
  }
  if (!_flag(args, {"--vars"}) && std::find(args.begin(), args.end(), "--vars") == args.end()) {
    if (const Value* vars = member(recorded, "vars"); vars != nullptr && !is_empty(*vars)) {
      retried.push_back("--vars");
      retried.push_back(vars->is_string() ? vars->get<std::string>() : json_text(*vars));
    }
  }
  if (std::find(args.begin(), args.end(), "--full-refresh") == args.end()) {
    if (const Value* fr = member(recorded, "full_refresh"); fr != nullptr && fr->is_boolean() && fr->get<bool>()) {
      retried.push_back("--full-refresh");
    }
  }
  std::function<int(const Args&)> dispatch;
  {
    std::lock_guard<std::mutex> g(dispatcher_lock());
    dispatch = dispatcher().main;
  }
  if (!dispatch) throw Error("the command dispatcher is not bound: cannot retry");
  return dispatch(retried);
}

// ---- clone ----

std::vector<std::pair<std::string, std::string>> clone_skips(const Value& manifest,
                                                             const std::optional<std::string>& cli_target,
                                                             const std::optional<std::string>& default_target) {
  std::vector<std::pair<std::string, std::string>> skips;
  const Value federation = tasks::model_runner::federation_nodes(manifest);
  for (const auto& [uid, node] : federation.items()) {
    const std::string home = tasks::model_runner::resolve_model_target(node, cli_target, default_target).first.value_or("");
    const Value* name = member(node, "name");
    skips.emplace_back(name == nullptr ? std::string("None") : text_form(*name), home.empty() ? "its target" : home);
  }
  std::sort(skips.begin(), skips.end());
  return skips;
}

int clone_cli(const Args& argv) {
  Args args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  const std::string project_dir = _project_dir(args);
  const auto profiles_dir = _profiles_dir(args);
  const auto cli_target = _flag(args, {"--target", "-t"});
  auto manifest = _manifest(project_dir, args, false);
  if (!manifest) {
    const auto state = _flag(args, {"--state"});
    if (state && !state->empty()) {
      const std::string path = paths::join(*state, "manifest.json");
      if (auto text = files::try_read_text(path)) {
        try {
          Value doc = parse_json(text::decode_utf8(*text));
          if (doc.is_object()) manifest = std::move(doc);
        } catch (const std::exception& e) {
          logger()->debug("state manifest {} unreadable: {}", path, e.what());
        }
      }
    }
  }
  if (!manifest) return _pass(argv);
  const auto skips = clone_skips(*manifest, cli_target, _default_target(project_dir, profiles_dir, cli_target));
  if (!skips.empty()) {
    std::vector<std::string> listed;
    for (const auto& [name, home] : skips) listed.push_back(name + " (" + home + ")");
    complain(std::to_string(skips.size()) +
             " federation model(s) are not cloned — each lives on its own engine, where only a run lands it: " +
             text::join(listed, ", ") + ". `qel run --select <model>` lands one there.");
    args.push_back("--exclude");
    for (const auto& [name, home] : skips) args.push_back(name);
  }
  Args cmd = {"clone"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return _pass(cmd);
}

// ---- source freshness ----

const std::map<std::string, double> _PERIOD_S = {{"minute", 60.0}, {"hour", 3600.0}, {"day", 86400.0}};

std::optional<double> _criterion_seconds(const Value& c) {
  if (!c.is_object()) return std::nullopt;
  const Value* count = member(c, "count");
  if (count == nullptr || is_empty(*count)) return std::nullopt;
  double n = 0.0;
  if (count->is_number()) {
    n = count->get<double>();
  } else if (count->is_string()) {
    const std::string t = text::strip(count->get<std::string>());
    static const Regex decimal(R"([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)");
    if (!decimal.fullmatch(t)) throw Error("could not convert string to float: " + repr_text(*count));
    n = std::strtod(t.c_str(), nullptr);
  } else {
    throw Error("a freshness count must be a number, not " + repr_text(*count));
  }
  std::string period = "hour";
  if (const Value* p = member(c, "period"); p != nullptr && !is_empty(*p)) period = text_form(*p);
  auto it = _PERIOD_S.find(period);
  return n * (it == _PERIOD_S.end() ? 3600.0 : it->second);
}

bool _matches(const std::string& src, const std::string& table, const std::string& selector) {
  std::string s = text::strip(selector);
  if (s.rfind("source:", 0) == 0) s = s.substr(7);
  return s == "*" || s.empty() || s == src || s == src + ".*" || s == src + "." + table;
}

std::vector<Value> foreign_freshness_sources(const Value& manifest, const std::optional<std::string>& default_target,
                                             const std::vector<std::string>& selectors,
                                             const std::vector<std::string>& excludes) {
  if (!manifest.is_object()) throw Error("the manifest must be a mapping");
  std::vector<Value> out;
  const Value* sources = member(manifest, "sources");
  if (sources == nullptr || is_empty(*sources)) return out;
  for (const auto& [uid, node] : sources->items()) {
    const auto connection = _source_connection(node);
    if (!connection || connection->empty() || (default_target && *connection == *default_target)) continue;
    Value fresh = Value::object();
    if (const Value* f = member(node, "freshness"); f != nullptr && !is_empty(*f)) fresh = *f;
    const Value warn_after = member(fresh, "warn_after") ? fresh["warn_after"] : Value();
    const Value error_after = member(fresh, "error_after") ? fresh["error_after"] : Value();
    const auto warn_s = _criterion_seconds(warn_after);
    const auto error_s = _criterion_seconds(error_after);
    const Value* field = member(node, "loaded_at_field");
    if ((!warn_s && !error_s) || field == nullptr || is_empty(*field)) continue;
    const std::string src = text_form(node.value("source_name", Value()));
    const std::string table = text_form(node.value("name", Value()));
    if (!selectors.empty()) {
      bool any = false;
      for (const auto& s : selectors)
        if ((any = _matches(src, table, s))) break;
      if (!any) continue;
    }
    bool excluded = false;
    for (const auto& s : excludes)
      if ((excluded = _matches(src, table, s))) break;
    if (excluded) continue;
    const Value no_threshold = {{"count", nullptr}, {"period", nullptr}};
    Value record = Value::object();
    record["unique_id"] = node.value("unique_id", Value());
    record["source_name"] = src;
    record["name"] = table;
    record["connection"] = *connection;
    record["schema"] = node.value("schema", Value());
    const std::string identifier = text_member(node, "identifier");
    record["identifier"] = identifier.empty() ? table : identifier;
    record["loaded_at_field"] = text_form(*field);
    record["warn_after"] = is_empty(warn_after) ? no_threshold : warn_after;
    record["error_after"] = is_empty(error_after) ? no_threshold : error_after;
    record["filter"] = fresh.value("filter", Value());
    record["warn_s"] = warn_s ? Value(*warn_s) : Value();
    record["error_s"] = error_s ? Value(*error_s) : Value();
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<double> _parse_ts(const Value& value) {
  if (value.is_null()) return std::nullopt;
  std::string t = text::strip(value.is_string() ? value.get<std::string>() : text_form(value));
  t = text::replace_all(t, "T", " ");
  if (!t.empty() && t.back() == 'Z') t = t.substr(0, t.size() - 1) + "+00:00";
  // PostgreSQL writes a whole-hour offset without its minutes ("+00", "-05").
  static const Regex hour_offset(R"((\d\d:\d\d(:\d\d(\.\d+)?)?[+-]\d\d)$)");
  if (hour_offset.search(t)) t += ":00";
  // More than six fraction digits are cut to microseconds.
  static const Regex long_fraction(R"((\.\d{6})\d+)");
  const std::string cut = long_fraction.sub("\\1", t, 1);
  if (auto parsed = timefmt::parse_iso(cut)) return parsed;
  const auto dot = t.find('.');
  if (dot != std::string::npos) return timefmt::parse_iso(t.substr(0, dot));
  return std::nullopt;
}

std::string freshness_status(std::optional<double> age_s, std::optional<double> warn_s, std::optional<double> error_s) {
  if (!age_s) return "runtime error";
  if (error_s && *age_s > *error_s) return "error";
  if (warn_s && *age_s > *warn_s) return "warn";
  return "pass";
}

namespace {

// x rounded to `digits` decimals, half to even on the exact binary value (printf rounds the exact
// value), as the shortest double that prints so.
double round_half_even(double x, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

// The kind of a failure as the freshness line names it.
std::string failure_kind(const std::exception& e) {
  using namespace integration::linkwright;
  if (dynamic_cast<const QueryError*>(&e)) return "QueryError";
  if (dynamic_cast<const portal::live::LiveQueryError*>(&e)) return "LiveQueryError";
  if (dynamic_cast<const federation::haulwright::SlingNotFoundError*>(&e)) return "SlingNotFoundError";
  if (dynamic_cast<const UnsupportedAdapterError*>(&e)) return "UnsupportedAdapterError";
  if (dynamic_cast<const InvalidConnectionConfig*>(&e)) return "InvalidConnectionConfig";
  if (dynamic_cast<const LinkwrightError*>(&e)) return "LinkwrightError";
  return "Error";
}

std::string iso_instant(double epoch) { return timefmt::iso_utc(epoch); }

}  // namespace

std::vector<Value> measure_freshness(const std::vector<Value>& sources, const std::string& project_dir,
                                     const std::optional<std::string>& profiles_dir, const QueryFunction& query) {
  const QueryFunction run = query ? query : QueryFunction(&_query);
  std::vector<Value> results;
  for (const auto& src : sources) {
    const std::string connection = src.at("connection").get<std::string>();
    const Value schema = src.value("schema", Value());
    const std::string identifier = text_form(src.at("identifier"));
    const std::string relation =
        (schema.is_null() || is_empty(schema)) ? identifier : text_form(schema) + "." + identifier;
    const std::string field = text_form(src.at("loaded_at_field"));
    const Value filter = src.value("filter", Value());
    const double start = timefmt::now();
    const double moment = timefmt::now();
    std::optional<std::string> error;
    std::optional<double> loaded;
    try {
      // The relation goes in quoted for the engine that answers; the loaded-at field and the filter
      // are SQL by dbt's contract and run as written.
      const std::string engine = _connection_type(project_dir, profiles_dir, connection);
      auto quoted = federation::dialects::quote_relation(engine, relation);
      if (!quoted) throw QueryError("cannot use '" + relation + "' as a relation name");
      std::string sql = "SELECT MAX(" + field + ") AS max_loaded_at FROM " + *quoted;
      if (!filter.is_null() && !is_empty(filter)) sql += " WHERE " + text_form(filter);
      const QueryResult answer = run(project_dir, profiles_dir, connection, sql);
      if (!answer.rows.empty() && !answer.rows[0].empty()) loaded = _parse_ts(answer.rows[0][0]);
    } catch (const std::exception& e) {
      utils::interrupt::throw_if_draining();
      error = failure_kind(e) + ": " + secrets::mask_secrets(e.what());
      loaded.reset();
    }
    std::optional<double> age;
    if (loaded) age = std::round((moment - *loaded) * 1e6) / 1e6;
    const std::string status = error ? "runtime error" : freshness_status(age, src.value("warn_s", Value()).is_number()
                                                                              ? std::optional<double>(src["warn_s"].get<double>())
                                                                              : std::nullopt,
                                                                          src.value("error_s", Value()).is_number()
                                                                              ? std::optional<double>(src["error_s"].get<double>())
                                                                              : std::nullopt);
    Value result = Value::object();
    result["unique_id"] = src.at("unique_id");
    result["source_name"] = src.at("source_name");
    result["name"] = src.at("name");
    result["connection"] = connection;
    result["max_loaded_at"] = loaded ? Value(iso_instant(*loaded)) : Value();
    result["snapshotted_at"] = iso_instant(moment);
    result["max_loaded_at_time_ago_in_s"] = age ? Value(*age) : Value();
    result["status"] = status;
    result["criteria"] = {{"warn_after", src.at("warn_after")}, {"error_after", src.at("error_after")}, {"filter", filter}};
    result["adapter_response"] = Value::object();
    result["timing"] = Value::array();
    result["thread_id"] = "qel-federation";
    result["execution_time"] = round_half_even(timefmt::now() - start, 3);
    result["error"] = error ? Value(*error) : Value();
    results.push_back(std::move(result));
  }
  return results;
}

void _merge_sources_json(const std::string& path, const std::vector<Value>& results) {
  std::set<std::string> ids;
  for (const auto& r : results) {
    const Value* id = member(r, "unique_id");
    if (id == nullptr) throw Error("a freshness result without unique_id cannot be merged into " + path);
    ids.insert(text_form(*id));
  }
  Value doc;
  bool fresh = true;
  if (auto text = files::try_read_text(path)) {
    try {
      doc = parse_json(*text);
      fresh = false;
    } catch (const Error&) {
      // Half a file or no JSON at all: replaced, not repaired.
    }
  }
  if (fresh) {
    doc = Value::object();
    doc["metadata"] = {{"dbt_schema_version", "https://schemas.getdbt.com/dbt/sources/v3.json"},
                       {"generated_at", timefmt::format_utc(timefmt::now(), "%Y-%m-%dT%H:%M:%SZ")}};
    doc["results"] = Value::array();
    doc["elapsed_time"] = 0.0;
  }
  if (!doc.is_object()) {
    const char* kind = doc.is_null() ? "null" : doc.is_array() ? "list" : doc.is_string() ? "string" : "number";
    throw Error("cannot merge into " + path + ": expected a JSON object, found a " + kind);
  }
  Value kept = Value::array();
  if (const Value* existing = member(doc, "results"); existing != nullptr && !is_empty(*existing)) {
    if (!existing->is_array()) throw Error("cannot merge into " + path + ": its results are not a list");
    for (const auto& entry : *existing) {
      if (!entry.is_object()) throw Error("cannot merge into " + path + ": its results are not a list of objects");
      const Value* id = member(entry, "unique_id");
      if (id != nullptr && ids.count(text_form(*id))) continue;
      kept.push_back(entry);
    }
  }
  for (const auto& r : results) {
    Value copy = Value::object();
    for (const auto& [k, v] : r.items())
      if (k != "connection" && k != "error") copy[k] = v;
    kept.push_back(std::move(copy));
  }
  doc["results"] = std::move(kept);
  const std::string folder = paths::dirname(path);
  if (!folder.empty()) paths::make_dirs(folder);
  files::write_atomic(path, json_pretty(doc, 2, true));
}

int source_cli(const Args& argv) {
  const Args rest(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  if (rest.empty() || (rest[0] != "freshness" && rest[0] != "snapshot-freshness")) return _pass(argv);
  const Args flags(rest.begin() + 1, rest.end());
  const std::string project_dir = _project_dir(flags);
  const auto profiles_dir = _profiles_dir(flags);
  const auto cli_target = _flag(flags, {"--target", "-t"});
  const auto manifest = _manifest(project_dir, flags, true);
  if (!manifest) return _pass(argv);
  const auto default_target = _default_target(project_dir, profiles_dir, cli_target);
  const auto foreign = foreign_freshness_sources(*manifest, default_target, _flag_values(flags, _SELECT_FLAGS),
                                                 _flag_values(flags, _EXCLUDE_FLAGS));
  if (foreign.empty()) return _pass(argv);

  std::vector<std::string> items;
  for (const auto& s : foreign) {
    items.push_back(s["source_name"].get<std::string>() + "." + s["name"].get<std::string>() + " (" +
                    s["connection"].get<std::string>() + ")");
  }
  complain(std::to_string(foreign.size()) +
           " source(s) declared on non-default connections are measured on their own engines: " +
           text::join(items, ", "));
  Args dbt = argv;
  dbt.push_back("--exclude");
  for (const auto& s : foreign) {
    dbt.push_back("source:" + s["source_name"].get<std::string>() + "." + s["name"].get<std::string>());
  }
  const int dbt_rc = _pass(dbt);

  const auto results = measure_freshness(foreign, project_dir, profiles_dir);
  bool failed = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Value& r = results[i];
    const std::string status = r["status"].get<std::string>();
    const std::string label = status == "pass"             ? "PASS"
                              : status == "warn"           ? "WARN"
                              : (status == "error" || status == "runtime error") ? "ERROR"
                                                                                 : text::upper(status);
    if (status == "error" || status == "runtime error") failed = true;
    std::string note;
    if (r["error"].is_string() && !r["error"].get<std::string>().empty()) {
      note = r["error"].get<std::string>();
    } else if (r["max_loaded_at_time_ago_in_s"].is_null()) {
      note = "no rows";
    } else {
      const double hours = round_half_even(r["max_loaded_at_time_ago_in_s"].get<double>() / 3600.0, 1);
      note = "max " + r["max_loaded_at"].get<std::string>() + " · " + text_form(Value(hours)) + "h ago";
    }
    std::cout << (i + 1) << " of " << results.size() << " " << label << " freshness of "
              << text_form(r["source_name"]) << "." << text_form(r["name"]) << " on " << r["connection"].get<std::string>()
              << " [" << label << " in " << text_form(r["execution_time"]) << "s] — " << secrets::mask_secrets(note)
              << "\n";
  }
  std::cout.flush();
  std::string out_path = _flag(flags, {"--output", "-o"}).value_or("");
  if (out_path.empty()) out_path = paths::join(project_dir, "target", "sources.json");
  _merge_sources_json(out_path, results);
  if (dbt_rc != 0) return dbt_rc;
  return failed ? 1 : 0;
}

}  // namespace qel::cli::spanworks
