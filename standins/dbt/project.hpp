// Reading a dbt project the way dbt-core 1.8 does for the files ordinary projects hold:
// dbt_project.yml, profiles.yml, models, seeds, singular tests, analyses, snapshots, properties
// YAML, docs blocks and installed local packages, into the nodes and sources of a manifest (v12).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "jinja.hpp"
#include "qel/core/files.hpp"
#include "qel/core/value.hpp"

namespace dbt_standin {

// A failure that stops the call before any node runs: printed after "Encountered an error:",
// exit 2.
struct DbtError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command-line flags that dbt reads after the verb.
struct Flags {
  std::string verb;
  std::vector<std::string> args;  // everything after the verb, as given
  std::string project_dir = ".";
  std::optional<std::string> profiles_dir;
  std::optional<std::string> target;
  std::optional<std::string> vars_text;
  std::vector<std::string> select, exclude, resource_types, exclude_resource_types, output_keys;
  std::optional<std::string> selector;  // a name in selectors.yml
  std::optional<std::string> output;
  std::optional<std::string> inline_sql;
  std::optional<std::string> state;
  std::optional<std::string> threads;
  std::optional<std::string> limit;
  std::optional<std::string> target_path;  // --target-path
  std::optional<std::string> log_path;     // --log-path, before the verb or after it
  bool quiet = false, full_refresh = false, fail_fast = false;
  bool select_given = false;
};

// The active profile output.
// A database a DuckDB output attaches beside its own file (dbt-duckdb's `attach:` entry).
struct Attachment {
  std::string path;   // absolute
  std::string alias;  // the database's name: `alias`, else the file's stem
  std::string type;   // "" for a DuckDB file
  bool read_only = false;
};

struct Target {
  std::string profile, name, type;
  std::string database, schema;
  int threads = 1;
  std::string path;                                 // duckdb
  std::vector<Attachment> attach;                   // duckdb
  std::map<std::string, std::string> schema_paths;  // sqlite: schemas_and_paths
  std::string schema_directory;                     // sqlite
  qel::Value output;                                // as rendered (secrets kept out of prints)
};

struct Node {
  std::string uid, resource_type, name, package, path, ofp;
  std::vector<std::string> fqn;
  std::string raw_code;
  std::string language = "sql";
  qel::Value config = qel::Value::object();
  qel::Value unrendered = qel::Value::object();
  qel::Value refs = qel::Value::array();     // [{name, package, version}]
  qel::Value sources = qel::Value::array();  // [[source, table]]
  std::vector<std::string> depends_on;       // unique ids
  std::vector<std::string> macros;
  std::string description;
  qel::Value columns = qel::Value::object();
  qel::Value meta = qel::Value::object();
  std::vector<std::string> tags;
  std::optional<std::string> patch_path;
  // generic tests
  qel::Value test_metadata;  // null for other nodes
  qel::Value test_target;    // [kind, model or source name, source table]
  std::optional<std::string> column_name, attached_node, file_key_name;
  // unit tests: {model, given, expect, description} as written; attached_node is the tested model
  qel::Value unit_test;
  std::string database, schema, alias;
  std::optional<std::string> relation_name;
  std::string checksum;
  std::string checksum_name = "sha256";  // "path" for a seed too large to hash: checksum is its path
  // compile results
  std::optional<std::string> compiled_code, compiled_path;

  // Whether ref() reaches it: a model, seed or snapshot.
  bool refable() const { return resource_type == "model" || resource_type == "seed" || resource_type == "snapshot"; }
};

struct Source {
  std::string uid, source_name, name, package, ofp, identifier, database, schema;
  std::vector<std::string> fqn;
  std::string description, source_description, loader;
  qel::Value meta = qel::Value::object(), source_meta = qel::Value::object();
  qel::Value freshness, loaded_at_field, columns = qel::Value::object();
  std::vector<std::string> tags;
  qel::Value config = qel::Value::object();
  std::string relation_name;
};

// A {% macro %} or {% test %} block of the project's macro files (a test `t` is the macro `test_t`).
struct ProjectMacro {
  std::string uid, name, ofp, sql;
  std::string package;  // an installed package's name; empty for the project's own
  bool is_test = false;
  std::vector<std::string> depends_on;  // unique ids of the macros it calls
  std::shared_ptr<const Macro> macro;
};

// A package that `dbt deps` installed: a folder of the packages folder.
struct Package {
  std::string name, dir;  // dir absolute
  qel::Value yml;         // its dbt_project.yml
};

struct Project {
  std::string dir;  // absolute
  std::string name, profile_name, version;
  qel::Value yml;
  std::vector<std::string> model_paths, seed_paths, test_paths, analysis_paths, macro_paths, snapshot_paths;
  std::vector<std::string> docs_paths;
  std::string target_path = "target", log_path = "logs";
  qel::Value project_vars = qel::Value::object();
  qel::Value cli_vars = qel::Value::object();
  std::string profiles_path;
  Target target;
  std::vector<Node> nodes;  // manifest order
  std::vector<Source> sources;
  std::map<std::string, std::string> docs;     // doc name -> text
  std::map<std::string, ProjectMacro> macros;  // by name; an installed package's as "package.name"
  std::map<std::string, Package> packages;     // installed, by name
  std::map<std::string, std::size_t> node_index;
  std::map<std::string, std::size_t> source_index;
  std::vector<std::string> warnings;  // printed by the command after the parse
  std::string invocation_id;
  double started_at = 0;

  const Node* find_node(const std::string& uid) const;
  Node* find_node(const std::string& uid);
  const Source* find_source(const std::string& uid) const;
  // The macro of the project or of an installed package that `name` calls when written with the
  // namespace `ns` ("" when bare) in code of `package` ("" for the project's own): a bare name is
  // that package's own macro, else the project's. Null when none is.
  const ProjectMacro* find_macro(const std::string& ns, const std::string& name, const std::string& package = "") const;
};

// Reads dbt_project.yml and the active profile output; DbtError in dbt's words.
Project load_project(const Flags& flags);
// Reads every resource of the project into nodes and sources; DbtError on a compilation error or
// on an unsupported feature (hooks, Python models, packages that need the network).
void parse_project(Project& project);

// The quoted relation text on the target's engine.
std::string relation_text(const Project& p, const std::string& database, const std::string& schema,
                          const std::string& identifier);

// Renders a node's SQL for execution or compile: refs and sources become relations, `this` the
// node's own, is_incremental() as given. Throws DbtError "Compilation Error in ...".
std::string compile_sql(const Project& p, const Node& node, bool incremental = false);
// A model's SQL for a unit test: each ref() and source() becomes a CTE of the rows given for it.
// `inputs` maps "ref:<name>" and "source:<source>.<table>" to the SQL of those rows; an input that
// the map lacks is a JinjaError.
std::string compile_with_fixtures(const Project& p, const Node& model,
                                  const std::map<std::string, std::string>& inputs);
// Renders inline SQL (compile --inline / show --inline).
std::string compile_inline(const Project& p, const std::string& sql);

// The SQL of a generic test (the rows that fail).
std::string generic_test_sql(const Project& p, const Node& node);

// Manifest as dbt writes it.
qel::Value node_json(const Project& p, const Node& n);
qel::Value source_json(const Project& p, const Source& s);
qel::Value manifest_json(const Project& p);
std::map<std::string, std::vector<std::string>> child_map(const Project& p);
// dbt's "run_results.json" / "manifest.json" metadata block.
qel::Value artifact_metadata(const Project& p, const std::string& schema_url);

// Node label in dbt's messages: "model x (models/x.sql)".
std::string node_label(const Node& n);

// Hashes through an in-memory DuckDB.
// A file of the project read as text: a regular file of at most `max_bytes` (a FIFO or a device
// would block or never end); DbtError "Runtime Error" naming the path otherwise.
std::string read_project_file(const std::string& path, std::size_t max_bytes = qel::files::MAX_PROJECT_FILE_BYTES);

std::string md5_hex(const std::string& data);
std::string sha256_hex(const std::string& data);
std::string new_uuid();

// The profile value with {{ env_var(...) }} rendered.
qel::Value render_profile_value(const qel::Value& v);

}  // namespace dbt_standin
