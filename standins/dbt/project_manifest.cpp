// The manifest (v12) and the metadata block of dbt's artifacts.
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "project.hpp"
#include "project_detail.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "unit_tests.hpp"

namespace dbt_standin {

using namespace detail;
namespace text = qel::text;

// Writes the identity keys that nodes and sources share, so node_json and source_json spell them
// alike. Keys are assigned in place on the caller's object, and keys already there under other
// names are left as they are.
void detail::put_names(Value& j, const std::string& name, const std::string& resource_type, const std::string& package,
                       const std::string& path, const std::string& ofp, const std::string& uid,
                       const std::vector<std::string>& fqn) {
  j["name"] = name;
  j["resource_type"] = resource_type;
  j["package_name"] = package;
  j["path"] = path;
  j["original_file_path"] = ofp;
  j["unique_id"] = uid;
  j["fqn"] = fqn;
}

// The caller passes the schema URL of its own artifact; everything else comes from the project and
// the environment. The object is returned by value, so manifest_json can add its own keys to it.
Value artifact_metadata(const Project& p, const std::string& schema_url) {
  Value m = Value::object();
  m["dbt_schema_version"] = schema_url;
  m["dbt_version"] = "1.8.0";
  m["generated_at"] = qel::timefmt::format_utc(qel::timefmt::now(), "%Y-%m-%dT%H:%M:%S.%fZ");
  m["invocation_id"] = p.invocation_id;
  // dbt's custom metadata: every DBT_ENV_CUSTOM_ENV_ variable, under its name without the prefix.
  m["env"] = Value::object();
  static constexpr std::string_view PREFIX = "DBT_ENV_CUSTOM_ENV_";
  // environ is an array ended by a null pointer and may itself be null, so both pointers are
  // tested before an entry is read.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // The first `=` ends the variable's name, so a value may contain more of them:
    // `DBT_ENV_CUSTOM_ENV_TEAM=a=b` has eq at 23 and gives `TEAM` the value `a=b`. A name that is
    // the bare prefix (eq at 19) is skipped, since it would leave an empty key.
    if (eq == std::string_view::npos || entry.substr(0, PREFIX.size()) != PREFIX || eq == PREFIX.size()) continue;
    m["env"][std::string(entry.substr(PREFIX.size(), eq - PREFIX.size()))] = std::string(entry.substr(eq + 1));
  }
  return m;
}

// The keys written depend on the kind of node: unit tests go to their own writer, seeds return
// early with a short form, and the rest gain code, model and test keys step by step.
Value node_json(const Project& p, const Node& n) {
  if (n.resource_type == "unit_test") return unit_test_json(p, n);
  Value j = Value::object();
  j["database"] = n.database;
  j["schema"] = n.schema;
  put_names(j, n.name, n.resource_type, n.package, n.path, n.ofp, n.uid, n.fqn);
  j["alias"] = n.alias;
  // A node with test_metadata has no file contents of its own to vouch for, so it gets the `none`
  // checksum. The same is_object test decides further down whether the test keys are written.
  j["checksum"] = n.test_metadata.is_object() ? Value{{"name", "none"}, {"checksum", ""}}
                                              : Value{{"name", n.checksum_name}, {"checksum", n.checksum}};
  j["config"] = n.config;
  j["tags"] = n.tags;
  j["description"] = n.description;
  j["columns"] = n.columns;
  j["meta"] = n.meta;
  j["group"] = nullptr;
  j["docs"] = n.config.contains("docs") ? n.config["docs"] : Value{{"show", true}, {"node_color", nullptr}};
  // An unset optional still produces its key with an empty Value, so readers find the same set of
  // keys whether or not the node was patched.
  j["patch_path"] = n.patch_path ? Value(*n.patch_path) : Value();
  j["build_path"] = nullptr;
  j["unrendered_config"] = n.unrendered;
  j["created_at"] = p.started_at;
  j["relation_name"] = n.relation_name ? Value(*n.relation_name) : Value();
  j["raw_code"] = n.raw_code;
  // A seed has no code to compile and no refs, so it leaves here with an empty macro list and
  // without the language, refs, compiled and contract keys below.
  if (n.resource_type == "seed") {
    j["root_path"] = p.dir;
    j["depends_on"] = Value{{"macros", Value::array()}};
    return j;
  }
  j["language"] = n.language;
  j["refs"] = n.refs;
  j["sources"] = n.sources;
  j["metrics"] = Value::array();
  j["depends_on"] = Value{{"macros", n.macros}, {"nodes", n.depends_on}};
  j["compiled_path"] = n.compiled_path ? Value(*n.compiled_path) : Value();
  // These keys appear once the node has compiled code; before that they are absent rather than
  // false, while compiled_path above is written either way.
  if (n.compiled_code) {
    j["compiled"] = true;
    j["compiled_code"] = *n.compiled_code;
    j["extra_ctes_injected"] = true;
    j["extra_ctes"] = Value::array();
  }
  j["contract"] = Value{{"enforced", false}, {"alias_types", true}, {"checksum", nullptr}};
  if (n.resource_type == "model") {
    j["access"] = "protected";
    j["constraints"] = Value::array();
    j["version"] = nullptr;
    j["latest_version"] = nullptr;
    j["deprecation_date"] = nullptr;
  }
  if (n.test_metadata.is_object()) {
    j["column_name"] = n.column_name ? Value(*n.column_name) : Value();
    j["file_key_name"] = n.file_key_name ? Value(*n.file_key_name) : Value();
    j["attached_node"] = n.attached_node ? Value(*n.attached_node) : Value();
    j["test_metadata"] = n.test_metadata;
  }
  return j;
}

// A source has no path relative to a resource folder, so the path of its YAML file serves as both
// `path` and `original_file_path`.
Value source_json(const Project& p, const Source& s) {
  Value j = Value::object();
  j["database"] = s.database;
  j["schema"] = s.schema;
  put_names(j, s.name, "source", s.package, s.ofp, s.ofp, s.uid, s.fqn);
  j["source_name"] = s.source_name;
  j["source_description"] = s.source_description;
  j["loader"] = s.loader;
  j["identifier"] = s.identifier;
  j["quoting"] = Value{{"database", nullptr}, {"schema", nullptr}, {"identifier", nullptr}, {"column", nullptr}};
  j["loaded_at_field"] = s.loaded_at_field;
  j["freshness"] = s.freshness;
  j["external"] = nullptr;
  j["description"] = s.description;
  j["columns"] = s.columns;
  j["meta"] = s.meta;
  j["source_meta"] = s.source_meta;
  j["tags"] = s.tags;
  j["config"] = s.config;
  j["patch_path"] = nullptr;
  j["unrendered_config"] = Value::object();
  j["relation_name"] = s.relation_name;
  j["created_at"] = p.started_at;
  return j;
}

// Inverts depends_on: if b and c both depend on a, the entry of a becomes [b, c]. The first two
// loops touch each node and source, so one that nothing depends on still has an entry, with an
// empty list.
std::map<std::string, std::vector<std::string>> child_map(const Project& p) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& n : p.nodes) out[n.uid];
  for (const auto& s : p.sources) out[s.uid];
  for (const auto& n : p.nodes) {
    // a unit test hangs off the model it tests
    if (n.resource_type == "unit_test") {
      out[n.attached_node.value_or("")].push_back(n.uid);
      continue;
    }
    for (const auto& d : n.depends_on) out[d].push_back(n.uid);
  }
  // Sorting makes each list independent of the order in which the files were read.
  for (auto& [k, v] : out) std::sort(v.begin(), v.end());
  return out;
}

namespace {

Value macro_json(const Project& p, const std::string& uid, const std::string& package, const std::string& name,
                 const std::string& ofp, const std::string& sql, const std::vector<std::string>& depends_on) {
  return Value{{"name", name},
               {"resource_type", "macro"},
               {"package_name", package},
               {"path", ofp},
               {"original_file_path", ofp},
               {"unique_id", uid},
               {"macro_sql", sql},
               {"depends_on", Value{{"macros", depends_on}}},
               {"description", ""},
               {"meta", Value::object()},
               {"docs", Value{{"show", true}, {"node_color", nullptr}}},
               {"patch_path", nullptr},
               {"arguments", Value::array()},
               {"created_at", p.started_at},
               {"supported_languages", nullptr}};
}

// The project's macros, and those of dbt's own that nodes and macros name.
Value macros_json(const Project& p) {
  // Works in two passes. The first writes the project's and packages' macros and collects the ids
  // that nodes and macros depend on; the second adds an entry for each collected dbt macro, with
  // empty SQL and no dependencies of its own.
  Value out = Value::object();
  std::vector<std::string> named;
  for (const auto& n : p.nodes) named.insert(named.end(), n.macros.begin(), n.macros.end());
  for (const auto& [name, m] : p.macros) {
    // A macro's package is empty when it belongs to the project itself, so the project's name is
    // put in for the output.
    out[m.uid] = macro_json(p, m.uid, m.package.empty() ? p.name : m.package, m.name, m.ofp, m.sql, m.depends_on);
    named.insert(named.end(), m.depends_on.begin(), m.depends_on.end());
  }
  for (const auto& uid : named) {
    // `named` can hold the same id many times; the contains test writes it once and also keeps the
    // entries of the first pass from being overwritten.
    if (out.contains(uid) || !text::starts_with(uid, "macro.dbt.")) continue;
    // The prefix `macro.dbt.` is 10 characters long, so `macro.dbt.run_query` leaves `run_query`,
    // with the path `macros/run_query.sql`.
    std::string name = uid.substr(10);
    out[uid] = macro_json(p, uid, "dbt", name, "macros/" + name + ".sql", "", {});
  }
  return out;
}

}  // namespace

// Builds the whole artifact from a parsed project without changing it. Sections this program does
// not fill are still written as empty objects, so the top-level keys are the same for every
// project.
Value manifest_json(const Project& p) {
  Value m = Value::object();
  Value meta = artifact_metadata(p, "https://schemas.getdbt.com/dbt/manifest/v12.json");
  meta["project_name"] = p.name;
  meta["project_id"] = md5_hex(p.name);
  meta["user_id"] = nullptr;
  meta["send_anonymous_usage_stats"] = false;
  meta["adapter_type"] = p.target.type;
  m["metadata"] = meta;
  Value nodes = Value::object(), unit_tests = Value::object();
  // Unit tests have a section of their own, so each node is sent to one of the two maps, keyed by
  // its unique id.
  for (const auto& n : p.nodes) (n.resource_type == "unit_test" ? unit_tests : nodes)[n.uid] = node_json(p, n);
  m["nodes"] = nodes;
  Value sources = Value::object();
  for (const auto& s : p.sources) sources[s.uid] = source_json(p, s);
  m["sources"] = sources;
  m["macros"] = macros_json(p);
  Value docs = Value::object();
  for (const auto& [name, body] : p.docs) {
    std::string uid = "doc." + p.name + "." + name;
    docs[uid] = Value{{"name", name},
                      {"resource_type", "doc"},
                      {"package_name", p.name},
                      {"path", ""},
                      {"original_file_path", ""},
                      {"unique_id", uid},
                      {"block_contents", body}};
  }
  m["docs"] = docs;
  m["exposures"] = Value::object();
  m["metrics"] = Value::object();
  m["groups"] = Value::object();
  m["selectors"] = Value::object();
  m["disabled"] = Value::object();
  Value parents = Value::object();
  for (const auto& n : p.nodes) {
    // Works on a copy, so sorting the parents here leaves the order of depends_on in the node
    // itself alone. A unit test has one parent, the model it is attached to.
    std::vector<std::string> d =
        n.resource_type == "unit_test" ? std::vector<std::string>{n.attached_node.value_or("")} : n.depends_on;
    std::sort(d.begin(), d.end());
    parents[n.uid] = d;
  }
  for (const auto& s : p.sources) parents[s.uid] = Value::array();
  m["parent_map"] = parents;
  Value children = Value::object();
  auto cm = child_map(p);
  // Copies the entries of known nodes and sources one by one, so an id that child_map picked up
  // merely from a depends_on list does not become a key of the manifest.
  for (const auto& n : p.nodes) children[n.uid] = cm[n.uid];
  for (const auto& s : p.sources) children[s.uid] = cm[s.uid];
  m["child_map"] = children;
  m["group_map"] = Value::object();
  m["saved_queries"] = Value::object();
  m["semantic_models"] = Value::object();
  m["unit_tests"] = unit_tests;
  return m;
}

}  // namespace dbt_standin
