#include "qel/cli/retract.hpp"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>

#include "qel/cli/parse.hpp"
#include "qel/cli/retract_detail.hpp"
#include "qel/core/args.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/environment.hpp"
#include "qel/utils/file_formats.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/operations.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::retract {

namespace dialects = federation::dialects;
namespace ledger = utils::materialization_ledger;
using integration::linkwright::Linkwright;
using namespace detail;

const std::set<std::string>& NON_SQL_TYPES = dialects::FILE_CONNECTION_TYPES;

namespace detail {

const std::set<char> RICH_SELECTOR = {'+', '@', ':', ',', '*'};

// The text of a member that is present and not empty, else nullopt, so that `value_or` names the
// fallback.
std::optional<std::string> text_of(const Value& m, const char* key) {
  std::string text = nonempty_text(member(m, key));
  if (text.empty()) return std::nullopt;
  return text;
}

// A member that is present and not empty, else an empty mapping.
Value mapping_or_empty(const Value& m, const char* key) {
  const Value& v = member(m, key);
  return is_empty(v) ? Value::object() : v;
}

bool truthy(const Value& v) { return !is_empty(v); }

// A relation name as the engine of `connection` (its output's type) keeps it: the ledger and the
// plan name one PostgreSQL relation alike only once both are cut to 63 bytes.
std::string kept_name(const Value& outputs, const std::string& connection, const std::string& name) {
  const Value& output = member(outputs, connection);
  return ledger::stored_name(text_of(output, "type").value_or(""), name);
}

// dbt's and the engines' texts are shown only after the shared masking.
std::string masked(const std::string& s) { return secrets::mask_secrets(s); }

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("qel.cli.retract");
  return l;
}

// ------------------------------------------------------------------------------------ small ones

bool materializes_failures(const Value& n) {
  Value c = n.is_object() && n.contains("config") && truthy(n["config"]) ? n["config"] : Value::object();
  if (!c.is_object()) return false;
  std::string as_;
  if (c.contains("store_failures_as") && truthy(c["store_failures_as"])) {
    if (!c["store_failures_as"].is_string())
      throw Error("store_failures_as must be text, not " + text_form(c["store_failures_as"]));
    as_ = text::lower(c["store_failures_as"].get<std::string>());
  }
  if (c.contains("store_failures") && truthy(c["store_failures"])) return true;
  return as_ == "table" || as_ == "view";
}

std::string line_text(long long i, std::size_t total, const std::string& text_, const std::string& tail) {
  static constexpr utils::clock::StatusLayout LAYOUT{WIDTH, 2, false, true};
  return utils::clock::status_line(text_, tail, LAYOUT, utils::clock::Counter{i, static_cast<long long>(total)});
}

bool is_plain_name(const std::string& expr) {
  if (expr.empty()) return false;
  for (char c : expr)
    if (RICH_SELECTOR.count(c)) return false;
  return true;
}

bool all_plain(const std::vector<std::string>& select_exprs) {
  for (const auto& e : select_exprs)
    if (!is_plain_name(e)) return false;
  return true;
}

}  // namespace detail

std::string now() { return utils::clock::stamp(); }

void line(long long i, std::size_t total, const std::string& text_, const std::string& tail) {
  std::cout << line_text(i, total, text_, tail) << std::endl;
}

// ------------------------------------------------------------------------------------ selection

std::pair<std::optional<std::set<std::string>>, std::optional<std::string>> resolve_selection(
    const std::string& project_dir, const std::optional<std::string>& profiles_dir,
    const std::optional<std::string>& target, const std::optional<std::vector<std::string>>& select,
    const std::optional<std::vector<std::string>>& exclude, std::map<std::string, NodePlace>* places,
    const std::vector<std::string>& dbt_flags) {
  const bool no_select = !select || select->empty();
  const bool no_exclude = !exclude || exclude->empty();
  if (no_select && no_exclude) return {std::nullopt, std::nullopt};
  utils::environment::DbtLs ls;
  ls.quiet = true;
  ls.output_keys = {"unique_id", "schema", "alias"};
  ls.flags = {"--project-dir", project_dir};
  if (profiles_dir && !profiles_dir->empty()) {
    ls.flags.push_back("--profiles-dir");
    ls.flags.push_back(*profiles_dir);
  }
  if (target && !target->empty()) {
    ls.flags.push_back("--target");
    ls.flags.push_back(*target);
  }
  ls.flags.insert(ls.flags.end(), dbt_flags.begin(), dbt_flags.end());
  for (const auto* exprs : {&select, &exclude}) {
    if (!*exprs) continue;
    for (const auto& e : **exprs) {
      ls.flags.push_back(exprs == &select ? "--select" : "--exclude");
      ls.flags.push_back(e);
    }
  }
  process::Result res;
  try {
    res = utils::environment::run_dbt_ls(ls);
  } catch (const std::exception& e) {
    return {std::nullopt, "could not resolve the selection (" + masked(e.what()) + ") — nothing was dropped."};
  }
  if (res.code != 0) {
    std::string src = !res.err.empty() ? res.err : res.out;
    std::vector<std::string> lines = text::splitlines(text::strip(src));
    std::string detail;
    if (lines.empty()) {
      detail = "rc=" + std::to_string(res.code);
    } else {
      detail = text::cut(lines.back(), 300);
    }
    return {std::nullopt, "dbt could not resolve this selection: " + masked(detail) + " — nothing was dropped."};
  }
  std::set<std::string> ids;
  for (const auto& raw : text::splitlines(res.out)) {
    const std::string l = text::strip(raw);
    if (!text::starts_with(l, "{")) continue;
    try {
      Value obj = parse_json(l);
      const std::string uid = nonempty_text(member(obj, "unique_id"));
      if (uid.empty()) continue;
      ids.insert(uid);
      if (places) (*places)[uid] = NodePlace{text_of(obj, "schema"), text_of(obj, "alias")};
    } catch (const std::exception&) {
      continue;
    }
  }
  return {ids, std::nullopt};
}

namespace detail {

// ------------------------------------------------------------------------------------ plan

std::optional<std::string> relation_kind(const Value& node) {
  std::string rtype = text::lower(text_of(node, "resource_type").value_or(""));
  if (rtype == "seed" || rtype == "snapshot") return "table";
  Value config =
      node.is_object() && node.contains("config") && truthy(node["config"]) ? node["config"] : Value::object();
  if (!config.is_object()) return std::nullopt;
  if (rtype == "test") {
    const std::string as_ = text::lower(text_of(config, "store_failures_as").value_or(""));
    return as_ == "view" ? "view" : "table";
  }
  std::string mat = text_of(config, "materialized").value_or("");
  std::replace(mat.begin(), mat.end(), '-', '_');
  mat = text::lower(mat);
  if (mat == "view") return "view";
  static const std::set<std::string> TABLES = {"table",         "incremental",         "f_table",
                                               "f_incremental", "federation_table",    "federation_incremental",
                                               "f_snapshot",    "federation_snapshot", "federated_snapshot"};
  if (TABLES.count(mat)) return "table";
  return std::nullopt;
}

std::vector<std::string> reverse_topo(const Value& nodes, const Value& child_map) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  // An explicit stack keeps long chains off the C++ call stack; the order is the recursive walk's.
  std::function<void(const std::string&)> visit = [&](const std::string& start) {
    if (seen.count(start) || !nodes.is_object() || !nodes.contains(start)) return;
    struct Frame {
      std::string id;
      std::vector<std::string> children;
      std::size_t next = 0;
    };
    auto children_of = [&](const std::string& id) {
      std::vector<std::string> out;
      if (child_map.is_object() && child_map.contains(id) && child_map[id].is_array())
        for (const auto& c : child_map[id])
          if (c.is_string()) out.push_back(c.get<std::string>());
      return out;
    };
    seen.insert(start);
    std::vector<Frame> stack;
    stack.push_back(Frame{start, children_of(start)});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.children.size()) {
        const std::string child = f.children[f.next++];
        if (seen.count(child) || !nodes.contains(child)) continue;
        seen.insert(child);
        stack.push_back(Frame{child, children_of(child)});
      } else {
        result.push_back(f.id);
        stack.pop_back();
      }
    }
  };
  if (nodes.is_object())
    for (auto it = nodes.begin(); it != nodes.end(); ++it) visit(it.key());
  return result;
}

// ------------------------------------------------------------------------------------ completion

std::vector<DropPlanRow> ledger_leftovers(const std::vector<DropPlanRow>& plan, const std::vector<Value>& entries,
                                          const Value& outputs) {
  std::set<std::pair<std::string, std::string>> covered;
  for (const auto& r : plan) covered.emplace(r.connection, kept_name(outputs, r.connection, r.relation.value_or("")));
  static const std::map<std::string, std::string> KINDS = {
      {"seed", "table"}, {"snapshot", "table"}, {"table", "table"}, {"view", "view"}};
  std::vector<DropPlanRow> added;
  for (const auto& e : entries) {
    const std::string target = text_of(e, "connection").value_or("");
    const std::string name = text_of(e, "alias").value_or(text_of(e, "name").value_or(""));
    if (target.empty() || name.empty() || covered.count({target, kept_name(outputs, target, name)})) continue;
    if (!outputs.is_object() || !outputs.contains(target)) continue;
    std::string schema = text_of(e, "schema").value_or(utils::siteprefs::output_schema(outputs[target]));
    const std::string kind_raw = text::lower(text_of(e, "kind").value_or(""));
    std::optional<std::string> kind;
    if (auto it = KINDS.find(kind_raw); it != KINDS.end()) kind = it->second;
    std::optional<std::string> format;
    if (kind_raw == "object") {
      const std::string rel = text_of(e, "relation").value_or("");
      const std::string last = rel.substr(rel.find_last_of('/') == std::string::npos ? 0 : rel.find_last_of('/') + 1);
      const auto dot = last.find_last_of('.');
      if (dot != std::string::npos) {
        const std::string ext = text::lower(last.substr(dot + 1));
        if (!ext.empty()) format = ext;
      }
    }
    added.push_back(DropPlanRow{name, target, schema, name, format, kind});
    covered.emplace(target, kept_name(outputs, target, name));
  }
  return added;
}

std::pair<std::vector<DropPlanRow>, std::vector<DropPlanRow>> source_declared_keeps(
    const std::vector<DropPlanRow>& plan, const Value& sources, const std::optional<std::string>& selected) {
  if (selected.has_value() || is_empty(sources) || !sources.is_object()) return {plan, {}};
  std::map<std::pair<std::string, std::string>, std::set<std::string>> index;
  auto norm = [](const std::string& s) { return text::lower(text::strip(s)); };
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    const Value& node = it.value();
    if (!node.is_object()) throw Error("a source of the manifest is not a mapping");
    // The block's meta: `meta`, else `origintag`, else dbt's `source_meta`.
    Value meta = mapping_or_empty(node, "meta");
    if (meta.empty()) meta = mapping_or_empty(node, "origintag");
    if (meta.empty()) meta = mapping_or_empty(node, "source_meta");
    const std::string conn = norm(text_of(meta, "connection").value_or(""));
    const std::string ident = norm(text_of(node, "identifier").value_or(text_of(node, "name").value_or("")));
    if (conn.empty() || ident.empty()) continue;
    index[{conn, ident}].insert(norm(text_of(node, "schema").value_or("")));
  }
  if (index.empty()) return {plan, {}};
  std::vector<DropPlanRow> remaining, kept;
  for (const auto& r : plan) {
    const std::pair<std::string, std::string> key{text::lower(r.connection), text::lower(r.relation.value_or(""))};
    const std::string schema = norm(r.schema);
    auto it = index.find(key);
    if (it != index.end() && (it->second.count("") || schema.empty() || it->second.count(schema))) {
      kept.push_back(r);
    } else {
      remaining.push_back(r);
    }
  }
  return {remaining, kept};
}

std::string empty_plan_reason(const std::string& project_dir, const std::optional<std::string>& select,
                              const std::optional<std::vector<Value>>& ledger_entries, std::size_t declared,
                              std::size_t left_standing) {
  if (left_standing > 0)
    return "of what the materialization ledger records, nothing is recorded where its connection reaches now: the " +
           std::to_string(left_standing) + " relation(s) named above stay standing, and recorded.";
  if (select.has_value())
    return "no model, seed, snapshot or stored-failure table matched --select '" + text::escape_invalid_utf8(*select) +
           "'.";
  // A project whose relations were all taken back (an earlier retract) still declares them.
  if (declared > 0)
    return "this project declares " + std::to_string(declared) + (declared == 1 ? " relation" : " relations") +
           ", and the materialization ledger records none of them as landed: qel holds no record of materializing "
           "them, anywhere.";
  if (!paths::exists(ledger::ledger_path(project_dir)))
    return "this project declares nothing that lands a relation, and it has no materialization ledger yet: qel "
           "holds no record of it materializing anything, anywhere.";
  if (!ledger_entries || ledger_entries->empty())
    return "this project declares nothing that lands a relation, and the materialization ledger is empty: qel "
           "holds no record of it materializing anything, anywhere.";
  const std::size_t n = ledger_entries->size();
  return "this project declares nothing that lands a relation, and the " + std::to_string(n) +
         " materialization ledger entr" + (n == 1 ? "y" : "ies") +
         " point at connections this profile does not define — qel never drops what it cannot resolve.";
}

}  // namespace detail

// ------------------------------------------------------------------------------------ the verb

namespace {

// Stage 1: the verb's options.
struct Options {
  std::string project_dir;
  std::optional<std::string> profiles_dir;
  std::optional<std::string> target, target_path;
  std::optional<std::vector<std::string>> select, models, exclude;
  bool yes = false, quiet = false;
  // The user's --vars and --log-path (with --target-path: `ls_flags`), as every dbt command the
  // verb starts takes them.
  std::vector<std::string> dbt_flags, ls_flags;
};

Options _options(const std::vector<std::string>& argv) {
  args::ArgumentParser parser("", "qel retract");
  // Each occurrence takes one value or several, as dbt's and `qel seed`'s do: `-s a b` is `-s a -s b`.
  parser.add_argument({"--select", "-s"})
      .nargs(args::ONE_OR_MORE)
      .action(args::Action::Extend)
      .help(
          "Selection syntax — which models to drop (repeatable). The full language: tag:, path:, config:, "
          "+model, model+, 2+model, model+3, @model, unions by space, intersections by comma.");
  parser.add_argument({"--models", "-m"}).nargs(args::ONE_OR_MORE).help("Specific model names");
  parser.add_argument({"--exclude"})
      .nargs(args::ONE_OR_MORE)
      .action(args::Action::Extend)
      .help("Selection syntax — which models to leave standing (repeatable)");
  parser.add_argument({"--target", "-t"})
      .help(
          "Resolve default-target models against this output instead of the profile default (mirrors qel run "
          "--target)");
  args::add_project_dir(parser, args::ProjectDir::Unset);
  args::add_profiles_dir(parser);
  parser.add_argument({"--yes", "-y"}).action(args::Action::StoreTrue).help("Skip the confirmation prompt");
  parse::add_dbt_options(parser, "With --yes, print errors only: no plan, OK or summary lines");
  const args::Namespace a = parser.parse_args(argv);
  Options o;
  o.ls_flags = parse::dbt_options(parser, a);
  for (std::size_t i = 0; i + 1 < o.ls_flags.size(); i += 2)
    if (o.ls_flags[i] != "--target-path") o.dbt_flags.insert(o.dbt_flags.end(), {o.ls_flags[i], o.ls_flags[i + 1]});
  o.quiet = a.flag("quiet");
  o.project_dir = utils::siteprefs::find_project_dir(a.opt_str("project_dir"));
  o.profiles_dir = a.opt_str("profiles_dir");
  o.target = a.opt_str("target");
  o.target_path = a.opt_str("target_path");
  o.select = a.opt_list("select");
  o.models = a.opt_list("models");
  o.exclude = a.opt_list("exclude");
  o.yes = a.flag("yes");
  return o;
}

// Stage 4: the candidate nodes: models, seeds, snapshots and tests that store their failures.
Value _candidate_nodes(const Value& manifest) {
  Value nodes = Value::object();
  const Value all_nodes = mapping_or_empty(manifest, "nodes");
  for (auto it = all_nodes.begin(); it != all_nodes.end(); ++it) {
    const std::string& id = it.key();
    if (text::starts_with(id, "model.") || text::starts_with(id, "seed.") || text::starts_with(id, "snapshot.")) {
      nodes[id] = it.value();
    } else if (text::starts_with(id, "test.") && materializes_failures(it.value())) {
      nodes[id] = it.value();
    }
  }
  return nodes;
}

// Stage 5: the selection narrows `nodes`. `narrowed` is the selection's text when any selection
// option was given; `exit_code` is set when the selection cannot be resolved safely. Without the
// graph (or a node) for them, `names` holds the plain names that select among the ledger's entries.
struct Narrowing {
  std::optional<std::string> narrowed;
  std::optional<int> exit_code;
  std::optional<std::set<std::string>> names;
};

Narrowing _narrow(const Options& o, Value& nodes, bool graph) {
  std::vector<std::string> select_exprs = o.select.value_or(std::vector<std::string>{});
  for (const auto& m : o.models.value_or(std::vector<std::string>{})) select_exprs.push_back(m);
  std::optional<std::string> narrowed;
  if (o.select || o.models || o.exclude) {
    // Any selection option narrows the run, even one whose text is empty: it never widens to the
    // ledger's whole record.
    std::vector<std::string> all = select_exprs;
    for (const auto& e : o.exclude.value_or(std::vector<std::string>{})) all.push_back(e);
    narrowed = text::join(all, " ");
    if (!graph) {
      // The ledger knows names, not dbt's graph: only plain names select there.
      if (o.exclude || !all_plain(select_exprs)) {
        std::cerr << "Without " << manifest_shown(o.project_dir, o.target_path)
                  << " only plain names select what the materialization ledger records (no --exclude, no tag:, +, "
                     "@, `,` or *): run `qel compile` first — nothing was dropped."
                  << std::endl;
        return {narrowed, 1, std::nullopt};
      }
      return {narrowed, std::nullopt, std::set<std::string>(select_exprs.begin(), select_exprs.end())};
    }
    std::map<std::string, NodePlace> places;
    auto [chosen, why] =
        resolve_selection(o.project_dir, o.profiles_dir, o.target, select_exprs, o.exclude, &places, o.ls_flags);
    if (why) {
      if (o.exclude || !all_plain(select_exprs)) {
        std::cerr << *why << std::endl;
        return {narrowed, 1, std::nullopt};
      }
      const std::set<std::string> wanted(select_exprs.begin(), select_exprs.end());
      // A destructive command does not guess: a name that several candidates carry refuses.
      std::map<std::string, std::vector<std::string>> by_name;
      for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        auto name = text_of(it.value(), "name");
        if (name && wanted.count(*name)) by_name[*name].push_back(it.key());
      }
      for (const auto& [name, ids] : by_name) {
        if (ids.size() > 1) {
          std::cerr << *why << std::endl;
          std::cerr << "'" << name << "' names " << ids.size() << " nodes (" << text::join(ids, ", ")
                    << "); select one by its unique id once dbt can resolve the selection." << std::endl;
          return {narrowed, 1, std::nullopt};
        }
      }
      Value kept = Value::object();
      for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        auto name = text_of(it.value(), "name");
        if (name && wanted.count(*name)) kept[it.key()] = it.value();
      }
      nodes = kept;
    } else if (chosen) {
      // The manifest may have been compiled for another target than the one this run drops on:
      // where dbt places each node on this run's target wins over what the manifest says.
      Value kept = Value::object();
      for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (!chosen->count(it.key())) continue;
        Value node = it.value();
        if (const auto p = places.find(it.key()); p != places.end() && node.is_object()) {
          if (p->second.schema) node["schema"] = *p->second.schema;
          if (p->second.alias) node["alias"] = *p->second.alias;
        }
        kept[it.key()] = node;
      }
      nodes = kept;
    }
    // A plain name no node carries (its file gone since it landed) selects what the ledger records.
    if (auto unplaced = unplaced_names(select_exprs, nodes); !o.exclude && all_plain(select_exprs) && !unplaced.empty())
      return {narrowed, std::nullopt, std::move(unplaced)};
  }
  return {narrowed, std::nullopt, std::nullopt};
}

// The profile the drops go through: the mapper over the profiles.yml found for the project (a
// missing or empty file throws its LinkwrightError) and the project's `profile:`.
void _read_profile(const Options& o, Plan& plan) {
  if (plan.mapper) return;
  const std::string profiles_path = utils::siteprefs::resolve_profiles_path(o.project_dir, o.profiles_dir);
  plan.mapper.emplace(paths::dirname(profiles_path));
  plan.profile_name = text_of(utils::siteprefs::read_siteprefs(o.project_dir), "profile");
}

// A --target that the profile does not define would find nothing recorded there to drop: it is
// refused before anything is read, in the words `qel seed` refuses it in; 1 then.
std::optional<int> _refuse_unknown_target(const Options& o, Plan& plan) {
  if (!o.target || o.target->empty()) return std::nullopt;
  _read_profile(o, plan);
  const auto unknown =
      plan.profile_name ? parse::unknown_target(*plan.mapper, *plan.profile_name, *o.target) : std::nullopt;
  if (unknown) std::cerr << "Error: " << *unknown << std::endl;
  return unknown ? std::optional<int>(1) : std::nullopt;
}

// Stage 6: the drop plan (detail::Plan), with what the drops need of the profile.
void _drop_plan(const Options& o, const Value& manifest, const Value& nodes, Plan& plan) {
  _read_profile(o, plan);
  const Linkwright& mapper = *plan.mapper;
  const std::optional<std::string>& profile_name = plan.profile_name;
  Value profile = Value::object();
  if (profile_name && mapper.profiles().is_object() && mapper.profiles().contains(*profile_name) &&
      truthy(mapper.profiles()[*profile_name]))
    profile = mapper.profiles()[*profile_name];
  // The default target comes from the file the mapper read: profiles.yml is read once.
  std::optional<std::string> default_target = o.target;
  if (!o.target || o.target->empty())
    default_target =
        profile_name ? utils::siteprefs::default_target(mapper.profiles_file(), *profile_name) : std::nullopt;
  plan.outputs = profile.is_object() ? mapping_or_empty(profile, "outputs") : Value::object();
  const std::vector<std::string> order = reverse_topo(nodes, mapping_or_empty(manifest, "child_map"));
  const Value& outputs = plan.outputs;
  for (const auto& id : order) {
    const Value& node = nodes[id];
    const auto [tgt, expl] = tasks::model_runner::resolve_model_target(node, std::nullopt, default_target);
    if (!tgt || tgt->empty()) continue;
    // A node that names its own output lands in that output's schema; dbt places the others.
    auto output_of = [&](const std::string& name) {
      return outputs.contains(name) && outputs[name].is_object() ? outputs[name] : Value::object();
    };
    std::string schema;
    if (expl && !expl->empty()) {
      schema = utils::siteprefs::output_schema(output_of(*expl));
    } else {
      schema = text_of(node, "schema").value_or(utils::siteprefs::output_schema(output_of(*tgt)));
    }
    const std::optional<std::string> name = text_of(node, "name");
    const std::optional<std::string> relation = text_of(node, "alias") ? text_of(node, "alias") : name;
    const Value config =
        node.is_object() && node.contains("config") && node["config"].is_object() ? node["config"] : Value::object();
    std::optional<std::string> raw_format;
    if (auto f = text_of(config, "format"); f && !text::lower(*f).empty()) raw_format = text::lower(*f);
    std::optional<std::string> format = raw_format;
    if (const std::string c = utils::file_formats::canonical(raw_format); !c.empty()) format = c;
    plan.rows.push_back(DropPlanRow{name, *tgt, schema, relation, format, relation_kind(node)});
  }
}

// Stage 7: the plan completed from the ledger and trimmed of declared sources, shown, and
// confirmed; the exit code when the run ends here.
std::optional<int> _complete_and_confirm(const Options& o, const Manifest& manifest_read, const Narrowing& narrowing,
                                         Plan& planned) {
  const Value& manifest = manifest_read.doc;
  const std::optional<std::string>& narrowed = narrowing.narrowed;
  std::vector<DropPlanRow>& plan = planned.rows;
  const Value& outputs = planned.outputs;
  const std::size_t declared = plan.size();
  std::optional<std::vector<Value>> ledger_entries;
  // Where the ledger recorded each relation landing: (connection, name as its engine keeps it) to
  // the recorded schema in each database it landed in (none: the output's own; else one the output
  // attaches, `databases` giving each entry's). A whole-project run drops only what the ledger
  // records; every run drops a recorded relation from the schema it landed in, which a manifest
  // compiled for another target than this run's does not name.
  auto landed_schemas = [&](const std::vector<Value>& entries,
                            const std::vector<std::optional<std::string>>& databases) {
    // Each with the identity the landing had in the catalog (`held`), where the entry keeps one.
    std::map<std::pair<std::string, std::string>,
             std::map<std::optional<std::string>, std::pair<std::optional<std::string>, std::optional<std::string>>>>
        landed;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const Value& e = entries[k];
      const std::string conn = text_of(e, "connection").value_or("");
      const std::string name = text_of(e, "alias").value_or(text_of(e, "name").value_or(""));
      landed[{conn, kept_name(outputs, conn, name)}][databases[k]] = {text_of(e, "schema"), text_of(e, "held")};
    }
    return landed;
  };
  const bool has_ledger = paths::exists(ledger::ledger_path(o.project_dir));
  // The ledger says what landed where, and what the drops then take out of it: one that cannot be
  // read, or could not record the drops, leaves every relation standing rather than dropping any.
  std::vector<Value> entries;
  try {
    entries = ledger::check_writable(o.project_dir, false);
  } catch (const ledger::LedgerError& e) {
    std::cerr << now() << "  Nothing dropped: " << e.what() << std::endl;
    return 1;
  }
  // A relation drops only where its landing went: an entry whose output now reaches another
  // database (its path edited, another profiles folder) is left standing, and so, in a
  // whole-project run, is one written before entries kept where they landed, since nothing tells
  // which database its output named then. A narrowed run drops such a relation, which the user
  // named, where its output reaches now, as it drops one the ledger does not record.
  Reach reach(planned);
  std::vector<Value> here;
  std::vector<std::optional<std::string>> here_in;  // the database each of `here` landed in
  std::vector<std::pair<Value, Standing>> apart;
  std::set<std::pair<std::string, std::string>> placed, elsewhere;
  const auto pair_of = [&](const Value& e) {
    const std::string conn = text_of(e, "connection").value_or("");
    return std::make_pair(conn,
                          kept_name(outputs, conn, text_of(e, "alias").value_or(text_of(e, "name").value_or(""))));
  };
  for (const auto& e : entries) {
    std::string database;
    const Standing standing = standing_of(e, reach, outputs, &database);
    if (standing == Standing::Here || standing == Standing::Attached) {
      here.push_back(e);
      here_in.push_back(standing == Standing::Attached ? std::optional<std::string>(database) : std::nullopt);
      placed.insert(pair_of(e));
    } else if (standing == Standing::Elsewhere) {
      apart.emplace_back(e, standing);
      elsewhere.insert(pair_of(e));
    } else if (narrowed) {
      here.push_back(e);
      here_in.emplace_back();
    } else {
      apart.emplace_back(e, standing);
    }
  }
  // An entry written before, of a relation recorded since where it is now: the newer one tells. A
  // narrowed run tells only of the relations it selected.
  std::set<std::pair<std::string, std::string>> selected;
  if (!manifest_read.graph || narrowing.names) {
    // No graph to order by (none, or none holding the names): the plan is what the ledger records
    // (of it, what the names select), the newest landing first, since a relation built on another
    // was built after it; seeds need no order. Each relation takes its newest entry's kind.
    const auto named = [&](const Value& e) {
      return !narrowing.names || narrowing.names->count(text_of(e, "name").value_or("")) ||
             narrowing.names->count(text_of(e, "alias").value_or(""));
    };
    std::vector<Value> newest_first;
    for (auto it = here.rbegin(); it != here.rend(); ++it)
      if (named(*it)) newest_first.push_back(*it);
    for (auto& r : ledger_leftovers(plan, newest_first, outputs)) plan.push_back(std::move(r));
    for (const auto& e : entries)
      if (named(e)) selected.insert(pair_of(e));
  }
  for (const auto& r : plan) selected.emplace(r.connection, kept_name(outputs, r.connection, r.relation.value_or("")));
  std::erase_if(apart, [&](const auto& a) {
    return (a.second == Standing::Unplaced && placed.count(pair_of(a.first))) ||
           (narrowed && !selected.count(pair_of(a.first)));
  });
  if (!narrowed) {
    ledger_entries = entries;
    for (auto& r : ledger_leftovers(plan, here, outputs)) plan.push_back(r);
  }
  if (has_ledger) {
    const auto landed = landed_schemas(here, here_in);
    std::vector<DropPlanRow> restricted;
    for (const auto& r : plan) {
      const auto pair = std::make_pair(r.connection, kept_name(outputs, r.connection, r.relation.value_or("")));
      auto it = landed.find(pair);
      if (it == landed.end()) {
        // A selected relation that the ledger records only in another database stands.
        if (narrowed && !elsewhere.count(pair)) restricted.push_back(r);
        continue;
      }
      // One drop in each database the relation landed in: the output's own, those it attaches.
      for (const auto& [database, place] : it->second) {
        DropPlanRow at = r;
        if (place.first) at.schema = *place.first;
        at.database = database;
        at.held = place.second;
        restricted.push_back(std::move(at));
      }
    }
    plan = restricted;
  }
  std::vector<std::string> left_lines;
  for (const auto& [e, standing] : apart) {
    const std::string conn = text_of(e, "connection").value_or("");
    const std::string schema = text_of(e, "schema").value_or(utils::siteprefs::output_schema(member(outputs, conn)));
    left_lines.push_back(now() + "  " + left_standing_line(e, standing, reach.of(conn, schema)));
  }
  const auto say_left = [&] {
    for (const auto& l : left_lines) std::cout << l << "\n";
    std::cout << std::flush;
  };
  const Value sources = manifest.is_object() && manifest.contains("sources") ? manifest["sources"] : Value();
  auto [remaining, kept_sources] = source_declared_keeps(plan, sources, narrowed);
  plan = remaining;
  if (plan.empty()) {
    say_left();
    if (!kept_sources.empty()) {
      std::cout << now() << "  Nothing to drop." << std::endl;
    } else {
      std::cout << now() << "  Nothing to drop — "
                << empty_plan_reason(o.project_dir, narrowed, ledger_entries, declared, left_lines.size()) << std::endl;
    }
    return 0;
  }
  // A server that refuses the login, or does not answer, would fail every drop on it: nothing is
  // listed or asked.
  if (const auto refused = refused_login_line(planned)) {
    std::cerr << now() << "  Nothing dropped: " << *refused << std::endl;
    return 1;
  }
  // What another project has landed since under a recorded name is theirs now: kept, and listed.
  const std::vector<std::string> kept_lines = keep_rebuilt_since(planned);
  const auto say_kept = [&] {
    for (const auto& l : kept_lines) std::cout << now() << "  " << l << "\n";
    std::cout << std::flush;
  };
  if (plan.empty()) {
    say_kept();
    say_left();
    std::cout << now() << "  Nothing to drop — every relation planned was landed since by another project."
              << std::endl;
    return 0;
  }
  {
    std::set<std::string> conns;
    for (const auto& r : plan) conns.insert(r.connection);
    std::string out = now() + "  Retracting " + std::to_string(plan.size()) + " relations across " +
                      std::to_string(conns.size()) + " connections, in reverse dependency order:\n";
    // Each drop with the database it goes to, so a path or profiles folder that changed shows here.
    for (const auto& r : plan) {
      const auto to = reach.of(r.connection, r.schema, r.database);
      out += "  ⌫ " + r.connection + ": " + (r.database ? *r.database + "." : "") + r.schema + "." +
             r.relation.value_or("None") + (to ? " → " + *to : "") + "\n";
    }
    std::cout << out << std::flush;
  }
  say_kept();
  say_left();
  if (!o.yes) {
    std::cout << "Drop ALL of the above? [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      std::cout << "No interactive terminal to confirm on — pass --yes to retract without a prompt." << std::endl;
      return 1;
    }
    answer = text::lower(text::strip(answer));
    if (answer != "y" && answer != "yes") {
      std::cout << "Aborted." << std::endl;
      return 1;
    }
  }
  std::cout << std::endl;
  return std::nullopt;
}

// Why the project's `.qel` cannot hold qel's records although something stands at its place (a
// plain file, a link to nothing), in words; nullopt when it is a folder or not there yet.
std::optional<std::string> _unusable_qel_dir(const std::string& project_dir) {
  const std::string dir = paths::join(paths::abspath(project_dir), ".qel");
  if (!paths::lexists(dir) || paths::is_dir(dir)) return std::nullopt;
  if (!paths::exists(dir)) return dir + " is a link to nothing";
  return dir + " is " + (paths::is_file(dir) ? "a plain file" : "no folder");
}

}  // namespace

int retract_cli(const std::vector<std::string>& argv) {
  const Options o = _options(argv);
  // The ledger that says what landed where lives there, and every drop is recorded there: a
  // retract that could do neither would drop in silence.
  if (const auto unusable = _unusable_qel_dir(o.project_dir)) {
    std::cerr << "Nothing dropped: " << *unusable
              << ", not qel's folder, so the materialization ledger cannot be read and no drop could be recorded. "
                 "Move it aside and retract again (qel makes the folder anew)."
              << std::endl;
    return 1;
  }

  // Stage 2: the parse-health gate.
  parse::GateResult gate;
  {
    utils::operations::phase guard("parse");
    gate = parse::require_healthy(o.project_dir, o.profiles_dir, o.target);
  }
  if (!gate.ok) return gate.exit_code;
  Plan plan;
  if (const auto code = _refuse_unknown_target(o, plan)) return *code;

  // With --yes nothing is asked: -q leaves the retract's errors alone on the console.
  std::optional<ErrorLinesOnly> quiet;
  if (o.quiet && o.yes) quiet.emplace();
  const std::optional<Manifest> manifest =
      checked_manifest(o.project_dir, o.profiles_dir, o.target, o.target_path, o.dbt_flags);
  if (!manifest) return 1;
  Value nodes = _candidate_nodes(manifest->doc);
  const Narrowing narrowing = _narrow(o, nodes, manifest->graph);
  if (narrowing.exit_code) return *narrowing.exit_code;
  if (!manifest->graph)
    std::cout << now() << "  No " << manifest_shown(o.project_dir, o.target_path)
              << ": retracting what the materialization ledger records, newest landing first (`qel compile` first "
                 "gives dbt's order and keeps declared sources standing)."
              << std::endl;
  _drop_plan(o, manifest->doc, nodes, plan);
  if (const auto code = _complete_and_confirm(o, *manifest, narrowing, plan)) return *code;
  Drops drops = drop_all(o.project_dir, plan);
  return aftermath(o.project_dir, narrowing.narrowed, drops, plan.rows.size());
}

}  // namespace qel::cli::retract
