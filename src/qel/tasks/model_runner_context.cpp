// The federation lane's context of one node: where each relation it reads lives.
#include <algorithm>

#include "qel/core/log.hpp"
#include "qel/core/text.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::tasks::model_runner {

Value project_federation_direct(const std::string& project_dir) {
  const Value prefs = utils::siteprefs::read_qel_siteprefs(project_dir);
  return member(prefs, "federation_direct");
}

bool as_bool(const Value& value, bool dflt) {
  if (value.is_null()) return dflt;
  if (value.is_boolean()) return value.get<bool>();
  // Any non-zero number is true, fractions included: 0.5 gives true, 0 gives false.
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const std::string s = text::lower(text::strip(value.get<std::string>()));
    if (s == "true" || s == "yes" || s == "on" || s == "1") return true;
    if (s == "false" || s == "no" || s == "off" || s == "0") return false;
  }
  // Lists and objects end here too and get the default, like unrecognised text.
  return dflt;
}

namespace {

// The ledger's last entry named (or else aliased) `name` that `keep` accepts; absent when none or
// when the ledger cannot be read.
template <typename Keep>
std::optional<Value> last_landing(const std::string& project_dir, const std::string& name, Keep keep) {
  std::vector<Value> entries;
  // Only the read is guarded: an unreadable ledger counts as no landing, while an exception thrown
  // by `keep` still reaches the caller.
  try {
    entries = utils::materialization_ledger::read_entries(project_dir);
  } catch (const std::exception& e) {
    log::get("qel.tasks.model_runner")->debug("ledger of {} unreadable: {}", project_dir, e.what());
    return std::nullopt;
  }
  std::optional<Value> found;
  // The scan runs to the end without a break, since a later match must replace an earlier one.
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    // Name and alias weigh the same, so a later row matching by alias replaces an earlier one
    // matching by name.
    if (value_text(member(entry, "name")) != name && value_text(member(entry, "alias")) != name) continue;
    // A row that `keep` rejects leaves the previous match standing, so a newer landing of the
    // wrong kind does not hide an older right one.
    if (keep(entry)) found = entry;
  }
  return found;
}

}  // namespace

std::optional<Value> landing(const std::string& project_dir, const std::string& name) {
  return last_landing(project_dir, name, [](const Value&) { return true; });
}

std::optional<Value> landing_on(const std::string& project_dir, const std::string& name, const std::string& connection,
                                LandingLane lane) {
  return last_landing(project_dir, name, [&](const Value& entry) {
    if (!connection.empty() && value_text(member(entry, "connection")) != connection) return false;
    const std::string entry_lane = value_text(member(entry, "lane"));
    const bool own = entry_lane == "dbt" || entry_lane == "seed";
    // Accepts when both sides agree: a "seed" row passes for `own` and fails for `federation`. A
    // row with any other lane text, even an empty one, counts as federation.
    return own == (lane == LandingLane::own);
  });
}

std::optional<std::string> source_connection(const Value& source) {
  Value block = Value::object();
  // One block is taken whole, not merged: a non-empty `origintag` means `source_meta` is not
  // consulted, even for a key that only the latter has.
  if (const Value& m = member(source, "origintag"); !is_empty(m)) {
    block = m;
  } else if (const Value& s = member(source, "source_meta"); !is_empty(s)) {
    block = s;
  }
  // The table's meta as dbt lists it, under `meta` and its config's `meta` (an empty value does not
  // hide the other's).
  Value table = Value::object();
  if (const Value& c = member(member(source, "config"), "meta"); c.is_object()) table = c;
  if (const Value& m = member(source, "meta"); m.is_object()) {
    // Overlays `meta` on the config's copy: with "lake" in the config, a `connection` of "wh" here
    // replaces it, but "" leaves "lake" in place.
    for (const auto& [key, value] : m.items())
      if (!is_empty(value) || !table.contains(key)) table[key] = value;
  }
  auto read = [](const Value& meta, const char* key) -> std::optional<std::string> {
    const Value& v = member(meta, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw Error(std::string("meta.") + key + " must be text, not " + repr_text(v));
    return v.get<std::string>();
  };
  // Holds pointers to the two locals above, so both must be complete by now. The first non-empty
  // text wins, and later keys are then not read, so a non-text value there raises no error.
  const std::vector<std::pair<const Value*, const char*>> order = {
      {&table, "connection"}, {&block, "connection"}, {&table, "qel_connection"}};
  for (const auto& [meta, key] : order) {
    auto v = read(*meta, key);
    if (v && !v->empty()) return v;
  }
  // Returned without the emptiness test, which keeps "" distinct from absent for the caller.
  return read(block, "qel_connection");
}

// Resolves the dependencies in the order the node lists them, looking in `sources` before `nodes`.
// One that cannot be placed voids the whole context, as the compiled SQL would name a relation
// with no known home. A non-text connection in a source's meta throws instead.
std::optional<ModelExecutionContext> ModelExecutionContext::from_dbt_node(const Value& node,
                                                                          const RunSettings& settings,
                                                                          const Value& manifest) {
  ModelExecutionContext ctx;
  ctx.name = value_text(member(node, "name"));
  ctx.unique_id = value_text(member(node, "unique_id"));
  ctx.compiled_sql = value_text(member(node, "compiled_code"));
  ctx.settings = settings;
  const Value& nodes = member(manifest, "nodes");
  const Value& sources = member(manifest, "sources");
  const Value& dep_nodes = member(member(node, "depends_on"), "nodes");
  // A node without a dependency list still gets a context, just with no dependencies.
  if (!dep_nodes.is_array()) return ctx;
  std::optional<std::string> default_target;
  if (!settings.default_target.empty()) default_target = settings.default_target;

  for (const auto& id_value : dep_nodes) {
    if (!id_value.is_string()) return std::nullopt;
    const std::string id = id_value.get<std::string>();
    // A repeated id is resolved once and keeps its first position.
    if (std::any_of(ctx.dependencies.begin(), ctx.dependencies.end(),
                    [&](const Dependency& d) { return d.unique_id == id; }))
      continue;
    Dependency dep;
    dep.unique_id = id;
    if (const Value& source = member(sources, id); !source.is_null()) {
      dep.relation_name = value_text(member(source, "relation_name"));
      if (dep.relation_name.empty()) return std::nullopt;
      auto conn = source_connection(source);
      // An absent and an empty connection are treated alike here: both fall back to the default
      // target.
      dep.connection = conn && !conn->empty() ? *conn : settings.default_target;
      std::string identifier = value_text(member(source, "identifier"));
      if (identifier.empty()) identifier = value_text(member(source, "name"));
      const std::string schema = value_text(member(source, "schema"));
      // On the default target the manifest's relation_name serves as it is, already quoted.
      // Elsewhere a plain dotted name is built for the engine to quote: schema "raw" and
      // identifier "orders" give raw.orders, with no database part.
      if (dep.connection == settings.default_target) {
        dep.relation = dep.relation_name;
        dep.quoted = true;
      } else {
        dep.relation = schema.empty() ? identifier : schema + "." + identifier;
      }
    } else if (const Value& model = member(nodes, id); !model.is_null()) {
      dep.relation_name = value_text(member(model, "relation_name"));
      if (dep.relation_name.empty()) return std::nullopt;
      // The ledger comes before the configuration, because it records where the table was really
      // put. The model's name is looked up first and its alias only if that finds nothing; each
      // lookup compares with both the name and the alias of a row.
      std::optional<Value> landed = landing(settings.project_root, value_text(member(model, "name")));
      const std::string alias = value_text(member(model, "alias"));
      if (!landed && !alias.empty()) landed = landing(settings.project_root, alias);
      if (landed) {
        // `quoted` stays false on this path, so the ledger's relation is treated as unquoted text.
        dep.connection = value_text(member(*landed, "connection"));
        dep.relation = value_text(member(*landed, "relation"));
      } else {
        // Not landed yet, so the place is predicted: the model's own configured output, else the
        // command's target, else the default.
        dep.connection = resolve_model_target(model, settings.cli_target, default_target).first.value_or("");
        dep.relation = dep.relation_name;
        dep.quoted = true;
      }
      // Applies to both paths: a ledger row without a connection is refused just like a model for
      // which no target resolves.
      if (dep.connection.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
    ctx.dependencies.push_back(std::move(dep));
  }
  return ctx;
}

}  // namespace qel::tasks::model_runner
