// The federation executor's lookups that the verbs share: which models of a manifest are
// federation models (they land on an engine of their own, through the federation lane rather than
// dbt's adapter), and on which profiles.yml output a model lands.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::tasks::model_runner {

// The materializations that make a model a federation model: the federation lane's own list
// (qel.federation.roles).
const std::set<std::string>& federation_materializations();

// Whether one manifest node is a federation model: a model ("model." unique id or resource type
// "model") whose config's `materialized` is one of federation_materializations().
bool is_federation_node(const std::string& unique_id, const Value& node);

// unique id -> node record of every federation model of the manifest, in the manifest's order;
// an empty object when there are none (or no `nodes`). Entries that are not objects are skipped.
Value federation_nodes(const Value& manifest);

// (target, explicit) for one model: `explicit` is the output that the node's own config names
// (`target`, else `target_output`, non-empty text), absent when it names none; `target` is that
// output, else the command's target, else the default target (each only when non-empty), absent
// when none gives one.
std::pair<std::optional<std::string>, std::optional<std::string>> resolve_model_target(
    const Value& node, const std::optional<std::string>& cli_target, const std::optional<std::string>& default_target);

// ---- the federation lane's context of one node ----

// The project's `federation_direct` of qel_project.yml, raw (null when absent).
Value project_federation_direct(const std::string& project_dir);

// The truth value of a setting: `dflt` for null; booleans as they are; numbers non-zero; text
// true for "true", "yes", "on", "1" and false for "false", "no", "off", "0" (any case, blanks
// trimmed), `dflt` for any other text.
bool as_bool(const Value& value, bool dflt);

// What a run passes to the lane along with every node.
struct RunSettings {
  std::string profile_name;
  std::optional<std::string> cli_target;
  std::string default_target;
  std::string active_target_type;
  std::optional<std::string> profiles_dir;
  std::string project_root;
  long long threads = 4;
  bool full_refresh = false;
};

// The ledger's last landing whose name, or else alias, is `name`; absent when none or when the
// ledger cannot be read.
std::optional<Value> landing(const std::string& project_dir, const std::string& name);

// Which hand lands a node: dbt's adapter (lane "dbt") and the seed loader (lane "seed") land the
// project's own models and seeds; every other lane is the federation lane's.
enum class LandingLane { own, federation };

// The ledger's last landing of `name` (by name, or else alias) that is the node's own: made through
// a lane of `lane`'s kind, on `connection` (on any connection when `connection` is empty). A row
// that another lane left (a table that dbt built before the model became a federation model) or
// that stands on another output is no landing of the node there. Absent when none, or when the
// ledger cannot be read.
std::optional<Value> landing_on(const std::string& project_dir, const std::string& name, const std::string& connection,
                                LandingLane lane);

// The connection a manifest source node names: `connection` of its table meta (`meta` and its
// config's `meta`, where dbt lists a `config: {meta: ...}`; a set value of `meta` wins), then of its block
// meta (`origintag`, or dbt's `source_meta`), then `qel_connection` likewise; the last is taken as
// found (absent, or "" when present but empty). A non-text value throws qel::Error.
std::optional<std::string> source_connection(const Value& source);

// One relation a node reads: the text the compiled SQL names it by, and where it lives.
struct Dependency {
  std::string unique_id;
  std::string relation_name;  // as written in the compiled SQL (the manifest's relation_name)
  std::string connection;     // the profiles.yml output that holds it
  // The relation on that connection: dotted and unquoted (`quoted` false), to be quoted for the
  // engine; or already quoted SQL text (`quoted` true) when it is the default target's own name.
  std::string relation;
  bool quoted = false;
};

// A node made ready for the federation lane: its compiled SQL and every relation it reads.
struct ModelExecutionContext {
  std::string unique_id;
  std::string name;
  std::string compiled_sql;
  std::vector<Dependency> dependencies;
  RunSettings settings;

  // A model dependency lives where the ledger last landed it (by name or alias), else under its
  // relation_name on resolve_model_target's connection; a source on the connection its meta
  // names, else the default target. None when a dependency is not in the manifest or has no
  // relation_name.
  static std::optional<ModelExecutionContext> from_dbt_node(const Value& node, const RunSettings& settings,
                                                            const Value& manifest);
};

}  // namespace qel::tasks::model_runner
