#include "qel/portal/profiler.hpp"

#include <algorithm>
#include <map>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/siteprefs.hpp"
#include "qel/utils/taint.hpp"

namespace qel::portal::profiler {

namespace hw = federation::haulwright;
using chat_common::ChatError;

std::shared_ptr<http::Server> make_server(const std::string& host, int port, const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          pages::StateProvider state_provider) {
  return pages::make_page_server("profiling", "QEL profiler", host, port);
}

namespace {

// The columns of target/catalog.json by unique id ([{name, type}] in the catalog's index order);
// empty when the file is missing or unreadable.
std::map<std::string, Value> catalog_columns(const std::string& project_dir) {
  std::map<std::string, Value> out;
  const auto text = files::try_read_regular_text(
      paths::join(utils::siteprefs::dbt_target_path(project_dir), "catalog.json"), files::MAX_LARGE_FILE_BYTES);
  if (!text) return out;
  Value doc;
  try {
    doc = parse_json(*text);
  } catch (const std::exception&) {
    return out;
  }
  for (const char* section : {"nodes", "sources"}) {
    const Value& nodes = member(doc, section);
    if (!nodes.is_object()) continue;
    for (const auto& [uid, node] : nodes.items()) {
      const Value& cols = member(node, "columns");
      if (!cols.is_object()) continue;
      std::vector<std::pair<long long, Value>> ordered;
      for (const auto& [key, col] : cols.items()) {
        Value c = Value::object();
        c["name"] = member(col, "name").is_string() ? member(col, "name") : Value(key);
        c["type"] = value_text(member(col, "type"));
        const Value& idx = member(col, "index");
        ordered.emplace_back(idx.is_number_integer() ? idx.get<long long>() : 0, std::move(c));
      }
      std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      Value list = Value::array();
      for (auto& [i, c] : ordered) list.push_back(std::move(c));
      out[uid] = std::move(list);
    }
  }
  return out;
}

std::string dotted(const Value& schema, const std::string& name) {
  const std::string s = value_text(schema);
  return s.empty() ? name : s + "." + name;
}

}  // namespace

namespace {

// Without a parse of the project: the relations the taint record keeps clean on the default
// target (what `qel seed` loaded in a project not yet compiled), by their names; a seed where the
// seeds folder holds its file.
Value recorded_catalog(utils::project::ProjectIndex& index) {
  Value out = Value::array();
  std::string identity;
  std::vector<utils::taint::Entry> entries;
  try {
    identity = integration::linkwright::identity_of(resolve_connection(index, index.project_dir, "").second);
    entries = utils::taint::read(index.project_dir);
  } catch (const std::exception& e) {
    log::get("qel.portal.profiler")->debug("no relation of the record is listed: {}", e.what());
    return out;
  }
  for (const utils::taint::Entry& e : entries) {
    if (e.tainted || e.name_hidden || e.key.landed_in != identity || e.key.name.empty()) continue;
    Value entry = Value::object();
    entry["name"] = e.key.name;
    entry["kind"] = paths::exists(paths::join(index.project_dir, "seeds", e.key.name + ".csv")) ? "seed" : "model";
    entry["storage"] = "table";
    entry["columns"] = Value::array();
    entry["connection"] = "";
    entry["relation"] = dotted(Value(e.key.schema), e.key.name);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Value catalog(utils::project::ProjectIndex& index) {
  Value out = Value::array();
  if (!index.refresh()) return recorded_catalog(index);
  const auto manifest = index.manifest();
  if (!manifest) return recorded_catalog(index);
  const std::string& project_dir = index.project_dir;
  const auto columns = catalog_columns(project_dir);
  std::vector<Value> ledger;
  try {
    ledger = utils::materialization_ledger::read_entries(project_dir);
  } catch (const std::exception& e) {
    // Without the ledger every relation counts as landed where dbt put it.
    log::get("qel.portal.profiler")->debug("the ledger was not read, relations count where dbt put them: {}", e.what());
  }
  // The ledger's newest landing of each name, and of each name on each connection, looked up once
  // per relation: where it landed on the connection the relation resolves to (its own target, else
  // the default one), run_sql reads it there, not where a verb also put it on another output
  // (`qel seed --target`); else where it last landed.
  std::map<std::string, const Value*> newest;
  std::map<std::pair<std::string, std::string>, const Value*> landed;
  for (const Value& e : ledger) {
    newest[value_text(member(e, "name"))] = &e;
    landed[{value_text(member(e, "name")), value_text(member(e, "connection"))}] = &e;
  }
  auto add = [&](const std::string& uid, const std::string& name, const std::string& kind, std::string connection,
                 std::string relation, std::string storage) {
    const Value* landing = nullptr;
    if (const auto on = landed.find({name, connection.empty() ? index.default_target : connection}); on != landed.end())
      landing = on->second;
    else if (const auto last = newest.find(name); last != newest.end())
      landing = last->second;
    if (landing) {
      const Value& e = *landing;
      connection = value_text(member(e, "connection"));
      relation = value_text(member(e, "relation"));
      if (federation::dialects::FILE_CONNECTION_TYPES.count(text::lower(value_text(member(e, "engine")))))
        storage = "file";
    }
    Value entry = Value::object();
    entry["name"] = name;
    entry["kind"] = kind;
    entry["storage"] = storage;
    const auto found = columns.find(uid);
    entry["columns"] = found == columns.end() ? Value::array() : found->second;
    entry["connection"] = connection;
    entry["relation"] = relation;
    out.push_back(std::move(entry));
  };
  const Value& nodes = member(*manifest, "nodes");
  if (nodes.is_object()) {
    for (const auto& [uid, node] : nodes.items()) {
      const std::string kind = value_text(member(node, "resource_type"));
      if (kind != "model" && kind != "seed" && kind != "snapshot") continue;
      const Value& config = member(node, "config");
      // An ephemeral model is no relation: there is nothing to profile.
      if (value_text(member(config, "materialized")) == "ephemeral") continue;
      const std::string name = value_text(member(node, "name"));
      const std::string alias = value_text(member(node, "alias"));
      // A model built as a view is one: what it shows is computed from what it reads when asked.
      add(uid, name, kind, value_text(member(config, "target")),
          dotted(member(node, "schema"), alias.empty() ? name : alias),
          kind == "model" && value_text(member(config, "materialized")) == "view" ? "view" : "table");
    }
  }
  const Value& sources = member(*manifest, "sources");
  if (sources.is_object()) {
    for (const auto& [uid, node] : sources.items()) {
      const std::string name = value_text(member(node, "source_name")) + "." + value_text(member(node, "name"));
      std::string connection = value_text(member(member(node, "meta"), "connection"));
      if (connection.empty()) connection = value_text(member(member(member(node, "config"), "meta"), "connection"));
      if (connection.empty()) connection = value_text(member(member(node, "source_meta"), "connection"));
      const std::string identifier = value_text(member(node, "identifier"));
      add(uid, name, "source", connection,
          dotted(member(node, "schema"), identifier.empty() ? value_text(member(node, "name")) : identifier), "table");
    }
  }
  return out;
}

Value relation_ref(const Value& entry) {
  Value ref = Value::object();
  ref["connection"] = value_text(member(entry, "connection"));
  ref["relation"] = value_text(member(entry, "relation"));
  return ref;
}

integration::linkwright::SlingConnection map_connection(const utils::project_index::ToolIndex& index,
                                                        const std::string& name) {
  try {
    const integration::linkwright::Linkwright mapper(index.profiles_dir);
    return mapper.map_to_sling_url(index.profile_name, name);
  } catch (const std::exception& e) {
    throw ChatError(502, "cannot resolve connection: " + secrets::mask_secrets(e.what()));
  }
}

std::pair<std::string, integration::linkwright::SlingConnection> resolve_connection(
    const utils::project_index::ToolIndex& index, const std::string& project_dir, const std::string& name) {
  if (!name.empty()) return {name, map_connection(index, name)};
  std::optional<std::string> target;
  try {
    target = utils::siteprefs::default_target(project_dir, index.profiles_dir, index.profile_name);
  } catch (const std::exception& e) {
    throw ChatError(502, "cannot resolve connection: " + secrets::mask_secrets(e.what()));
  }
  if (!target || target->empty()) throw ChatError(404, "this project's profile names no default target");
  return {*target, map_connection(index, *target)};
}

namespace {

Value column(const std::string& name, const std::string& type) {
  Value c = Value::object();
  c["name"] = name;
  c["type"] = type;
  return c;
}

// How long a column lookup may take (its question's end may come sooner).
constexpr long long DISCOVERY_LIMIT_S = 120;

// The columns of a relation of a DuckDB or SQLite file, as the live query reads the file: in
// qel-sqlbox, under the file's reader lock (a run of the user's that must write the file ends the
// read, never fails on it), DuckDB confined, since a view may call anything: binding one installs,
// loads and reaches nothing.
Value file_columns(const std::string& project_dir, const std::string& kind, const std::string& path,
                   const std::string& shown, const std::string& sql) {
  const threads::StepLimit allowed = threads::within_deadline(std::chrono::seconds(DISCOVERY_LIMIT_S));
  sqlbox_client::Request request;
  request.project_dir = project_dir;
  request.engine = kind;
  request.path = path;
  request.sql = sql;
  request.bound = {1, 0, 0};
  request.limit = allowed.limit;
  const sqlbox_client::Words words{"get_columns", "the read", "a catalog read's",
                                   "column discovery failed: ", "column discovery failed: not one SELECT"};
  const Value found = sqlbox_client::answer_of(sqlbox_client::run(request), words, shown, allowed, DISCOVERY_LIMIT_S,
                                               request.memory_bytes);
  const Value& names = member(found, "columns");
  const Value& types = member(found, "types");
  Value out = Value::array();
  for (std::size_t i = 0; i < names.size(); ++i)
    out.push_back(column(value_text(names[i]), i < types.size() ? value_text(types[i]) : ""));
  return out;
}

}  // namespace

Value discover_columns(utils::project::ProjectIndex& index, const std::string& project_dir, const Value& ref) {
  const auto [connection, mapped] = resolve_connection(index, project_dir, value_text(member(ref, "connection")));
  const std::string relation = value_text(member(ref, "relation"));
  const std::string engine = text::lower(value_text(member(mapped.metadata, "type")));
  try {
    if (const auto file = hw::Haulwright::file_database_of(mapped.url)) {
      const auto quoted = federation::dialects::quote_relation(engine, relation);
      if (!quoted) throw Error("bad relation name '" + relation + "'");
      const std::string sql = "SELECT * FROM " + *quoted + " LIMIT 0";
      const std::string path = file->path.starts_with("/") ? file->path : paths::join(project_dir, file->path);
      return file_columns(project_dir, file->kind, path, file->path, sql);
    }
    const auto parts = federation::dialects::split_relation(relation);
    if (!parts || parts->empty()) throw Error("bad relation name '" + relation + "'");
    std::optional<std::string> schema;
    if (parts->size() > 1) schema = (*parts)[parts->size() - 2];
    // The question that asked for the columns ends the discovery with it.
    const hw::Haulwright runner(std::nullopt, 4,
                                threads::within_deadline(std::chrono::seconds(DISCOVERY_LIMIT_S)).whole_seconds());
    const auto found = runner.discover_column_facts(mapped.url, schema, parts->back());
    if (!found.ok) throw Error(found.reason);
    Value out = Value::array();
    for (const auto& [name, type] : found.items) out.push_back(column(name, type));
    return out;
  } catch (const ChatError&) {
    throw;
  } catch (const std::exception& e) {
    throw ChatError(502, "column discovery failed: " + secrets::mask_secrets(e.what()));
  }
}

}  // namespace qel::portal::profiler
