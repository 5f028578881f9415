/*
 * Turns one output of profiles.yml into the connection string and metadata the transfer tool
 * takes. The constructor finds and reads the file once. get_output then picks an output from the
 * loaded data, map_to_sling_url checks its type and sends it through the table of member functions
 * to the mapper for its engine, and the retry settings are added to the metadata last. The
 * functions after the mappers work on finished connection strings: a mutex-guarded registry of
 * extra environment per string, the list of single-writer database files behind a set of strings,
 * and the masking of secrets for display. The mapping command at the end joins these steps and
 * prints the masked result.
 */
#include "qel/integration/linkwright.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>

#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/retries.hpp"
#include "qel/integration/linkwright_reading.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::integration::linkwright {

using namespace detail;

namespace {

// Home-expanded, made absolute against the current folder and normalised lexically.
std::string _absolute_path(const Value& v) {
  std::string p = paths::abspath(home_expanded(v));
  // The lexical normaliser keeps a leading "//"; a file path never needs it.
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.erase(0, 1);
  return p;
}

// The characters that would end or alter a URL path when the runner decodes it back.
std::string _escape_file_path(const std::string& path) {
  // "%" is escaped along with "?" and "#" because the reader decodes the path once: a file named
  // `a%20b` goes out as `a%2520b` and comes back as `a%20b`, where unescaped it would come back
  // with a blank. Slashes stay as they are, so the path keeps its folders.
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '%') {
      out += "%25";
    } else if (c == '?') {
      out += "%3F";
    } else if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine families and the load-time check against the one home of the file connection types.

const std::set<std::string> Linkwright::DATABASES{
    "postgres",   "snowflake", "bigquery", "redshift", "databricks", "duckdb", "sqlserver", "oracle",   "fabric",
    "clickhouse", "sqlite",    "trino",    "athena",   "mysql",      "mysql5", "mariadb",   "starrocks"};
const std::set<std::string> Linkwright::CLOUD_STORAGE{"s3", "gcs", "azure", "sftp"};
const std::set<std::string> Linkwright::FILESYSTEMS{"filesystem", "local"};
// Built from the three sets above, so it must stay below them: objects in one source file are
// initialised in the order they are defined, and an earlier place would copy sets not yet
// constructed.
const std::set<std::string> Linkwright::SUPPORTED_TYPES = [] {
  std::set<std::string> all(Linkwright::DATABASES);
  all.insert(Linkwright::CLOUD_STORAGE.begin(), Linkwright::CLOUD_STORAGE.end());
  all.insert(Linkwright::FILESYSTEMS.begin(), Linkwright::FILESYSTEMS.end());
  return all;
}();

namespace detail {
// Compares both sets in full, so a type added to or dropped from only one side is reported. "file"
// is taken out of the other set first because neither of the two sets here has a type of that
// name.
std::optional<std::string> bucket_types_divergence(const std::set<std::string>& file_connection_types) {
  std::set<std::string> ours(Linkwright::CLOUD_STORAGE);
  ours.insert(Linkwright::FILESYSTEMS.begin(), Linkwright::FILESYSTEMS.end());
  std::set<std::string> theirs(file_connection_types);
  theirs.erase("file");
  if (ours == theirs) return std::nullopt;
  return "Linkwright's bucket types diverged from dialects.FILE_CONNECTION_TYPES — fix the ONE "
         "home, not this copy";
}
}  // namespace detail

namespace {
// Runs when the library loads; like any assertion it is compiled out under NDEBUG.
[[maybe_unused]] const bool bucket_types_checked = [] {
#ifndef NDEBUG
  if (auto message = detail::bucket_types_divergence(qel::federation::dialects::FILE_CONNECTION_TYPES)) {
    std::fprintf(stderr, "AssertionError: %s\n", message->c_str());
    std::abort();
  }
#endif
  return true;
}();
}  // namespace

// ---------------------------------------------------------------------------------------------
// profiles.yml

Linkwright::Linkwright(const std::optional<std::string>& profiles_dir) {
  // An empty folder counts as none given. The three steps depend on each other: the path is joined
  // from the folder, and _load_profiles reads the path. Any refusal there leaves the constructor,
  // so a finished object holds a non-empty mapping of profiles.
  profiles_dir_ = (profiles_dir && !profiles_dir->empty()) ? *profiles_dir : _find_profiles_dir();
  profiles_path_ = paths::join(profiles_dir_, "profiles.yml");
  file_ = _load_profiles();
}

std::string Linkwright::_find_profiles_dir() {
  // Keeps only the folder of the resolved path: "/etc/dbt/profiles.yml" gives "/etc/dbt". A bare
  // file name gives "", and "/profiles.yml" needs its own case, since cutting before its only
  // slash would leave "" instead of the root.
  const std::string path = qel::utils::siteprefs::resolve_profiles_path();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

utils::siteprefs::ProfilesFile Linkwright::_load_profiles() const {
  // Checked before reading, so that a file that is not there gets a message saying where to create
  // it or which variable to set.
  if (!paths::exists(profiles_path_)) {
    throw LinkwrightError("profiles.yml not found at " + profiles_path_ + ". Create it at " + profiles_path_ +
                          " or set DBT_PROFILES_DIR.");
  }
  utils::siteprefs::ProfilesFile file = utils::siteprefs::read_profiles_checked(profiles_path_);
  // An empty document is tested before its kind, so an empty file is reported as empty and not as
  // a value of the wrong type.
  if (is_empty(file.doc)) throw LinkwrightError(profiles_path_ + " is empty");
  if (!file.doc.is_object()) {
    throw TypeError(profiles_path_ + " must hold a mapping of profiles, not " + type_name(file.doc));
  }
  return file;
}

namespace {
// The profile's outputs mapping; a profile without the key has none.
const Value& _outputs_of(const Value& profile, const std::string& project_name) {
  // Static because the function returns a reference: an empty mapping made in the call would be
  // gone before the caller could read it.
  static const Value no_outputs = Value::object();
  if (!profile.is_object()) {
    throw TypeError("profile '" + project_name + "' must be a mapping, not " + type_name(profile));
  }
  const Value* outputs = find(profile, "outputs");
  if (!outputs) return no_outputs;
  if (!outputs->is_object()) {
    throw TypeError("outputs of profile '" + project_name + "' must be a mapping, not " + type_name(*outputs));
  }
  return *outputs;
}
}  // namespace

const Value& Linkwright::get_output(const std::string& project_name, const std::string& output_name) const {
  // The returned reference points into the document held by this object, so it is valid only while
  // the Linkwright lives. A caller that has to change an output copies it first, as _map_redshift
  // does.
  const Value* profile = find(file_.rendered, project_name);
  if (!profile) throw LinkwrightError("Project '" + project_name + "' not found in profiles.yml");
  const Value& outputs = _outputs_of(*profile, project_name);
  const Value* output = find(outputs, output_name);
  if (output) {
    // A failure recorded for an output while the file was read is raised only when that very
    // output is asked for, so the other outputs of the file stay usable.
    const auto failed = file_.unrendered.find({project_name, output_name});
    if (failed != file_.unrendered.end()) throw LinkwrightError(failed->second);
  }
  if (!output) {
    // The names that do exist go into the message, so a misspelled output can be told from one
    // that was not declared.
    Value names = Value::array();
    for (const auto& item : outputs.items()) names.push_back(item.key());
    throw LinkwrightError("Output '" + output_name + "' not found in project '" + project_name +
                          "'. Available: " + repr_text(names) + ". If '" + output_name +
                          "' is a SOURCE name, that source is missing meta.connection — add it, "
                          "naming a real profiles.yml output.");
  }
  // An output with nothing under it passes here and is returned as it is. Callers must therefore
  // be ready for a value that is not a mapping; map_to_sling_url refuses it itself.
  if (!output->is_object() && !is_empty(*output)) {
    throw TypeError("output '" + output_name + "' of profile '" + project_name + "' must be a mapping, not " +
                    type_name(*output));
  }
  return *output;
}

SlingConnection Linkwright::map_to_sling_url(const std::string& project_name, const std::string& output_name) const {
  const Value& output = get_output(project_name, output_name);
  if (!output.is_object()) {
    throw TypeError("output '" + output_name + "' of profile '" + project_name + "' must be a mapping, not " +
                    type_name(output));
  }
  const Value type_value = member(output, "type");
  if (is_empty(type_value)) {
    throw InvalidConnectionConfig("Output '" + output_name + "' missing 'type' field");
  }
  if (type_value.is_array() || type_value.is_object()) {
    throw TypeError("type of output '" + output_name + "' must be text, not " + type_name(type_value));
  }
  // The type is matched with no lower-casing at this point, so it has to be spelled as in the sets
  // above.
  const std::string type = text_form(type_value);
  if (!SUPPORTED_TYPES.count(type)) {
    std::string listed;
    // The separator depends on whether anything is listed yet: the first name adds only a quote,
    // later ones a comma, blank and quote, giving 'athena', 'azure' and so on in the set's sorted
    // order.
    for (const auto& t : SUPPORTED_TYPES) listed += (listed.empty() ? "'" : ", '") + t + "'";
    throw UnsupportedAdapterError("Adapter type '" + type + "' not supported. Supported: {" + listed + "}");
  }

  SlingConnection mapped;
  if (DATABASES.count(type)) {
    mapped = _map_database(type, output);
  } else if (CLOUD_STORAGE.count(type)) {
    mapped = _map_cloud_storage(type, output);
  } else {
    // "filesystem" and "local" share one mapper.
    auto it = _mappers().find("filesystem");
    // The row is looked up by the fixed name "filesystem" and not by `type`, because "local" is a
    // supported type without a row of its own.
    if (it == _mappers().end()) {
      throw UnsupportedAdapterError("No mapper for adapter '" + type + "'");
    }
    mapped = (this->*(it->second))(output);
  }

  // The mappers know nothing of retries; these are read from the output and merged here, so that
  // results from the different mappers carry them alike.
  Value metadata = detail::metadata_with_retries(mapped.metadata, qel::federation::retries::connection_retries(output));
  return SlingConnection{std::move(mapped.url), std::move(metadata)};
}

SlingConnection Linkwright::map_schema_to_sling_url(const std::string& project_name, const std::string& output_name,
                                                    const std::string& schema) const {
  // Mapped first even when another schema is wanted, so an output that cannot be mapped at all
  // fails with its usual message. The result is also the answer for engines other than SQLite, for
  // an empty schema and for the output's own schema.
  SlingConnection own = map_to_sling_url(project_name, output_name);
  const Value& output = get_output(project_name, output_name);
  if (text_form(member(output, "type")) != "sqlite" || schema.empty() ||
      schema == utils::siteprefs::output_schema(output, "sqlite"))
    return own;
  // Another schema lives in another file, and only these two settings can say which. The check
  // comes before _map_sqlite so that the message names the schema asked for.
  if (is_empty(member(output, "schemas_and_paths")) && is_empty(member(output, "schema_directory")))
    throw InvalidConnectionConfig("sqlite: schema '" + schema + "' is not attached to output '" + output_name +
                                  "', which declares no schemas_and_paths and no schema_directory — add the schema "
                                  "to schemas_and_paths, or set schema_directory");
  // The output's `database` is the file of its own schema alone.
  Value in_schema = output;
  // A changed copy steers _map_sqlite to the other schema. `database` has to go, or the mapper
  // could fall back to it and return the file of the output's own schema under the wrong schema
  // name.
  in_schema["schema"] = schema;
  in_schema.erase("database");
  SlingConnection mapped = _map_sqlite(in_schema);
  // _map_sqlite is called directly here, past the step of map_to_sling_url that adds the retries,
  // so they are added again from the unchanged output.
  mapped.metadata =
      detail::metadata_with_retries(mapped.metadata, qel::federation::retries::connection_retries(output));
  return mapped;
}

std::vector<std::pair<std::string, std::string>> Linkwright::sqlite_attachments(const std::string& project_name,
                                                                                const std::string& output_name) const {
  std::vector<std::pair<std::string, std::string>> out;
  const Value& output = get_output(project_name, output_name);
  if (text::lower(text_form(member(output, "type"))) != "sqlite") return out;
  Value schemas_and_paths = member(output, "schemas_and_paths");
  if (schemas_and_paths.is_string()) {
    try {
      schemas_and_paths = parse_json(schemas_and_paths.get<std::string>());
    } catch (const std::exception&) {
      schemas_and_paths = Value();  // unreadable JSON counts as not given, as the mapper takes it
    }
  }
  // "main" and "temp" are names SQLite keeps for its own databases on a connection, so no other
  // file can be attached under them. Starting the set with both makes the checks below skip them
  // like any name already used.
  std::set<std::string> names = {"main", "temp"};
  std::set<std::string> files;
  // The output's own file is counted as used from the start, so the folder scan does not list it a
  // second time. Real paths are compared, which makes a link and its target one file. An output
  // that cannot be mapped throws from here.
  if (const std::string own = value_text(member(map_to_sling_url(project_name, output_name).metadata, "database"));
      !own.empty())
    files.insert(paths::realpath(own));
  if (schemas_and_paths.is_object()) {
    for (const auto& [schema, where] : schemas_and_paths.items()) {
      // Configured entries are checked by name and not by file, so two schemas set to one file are
      // both listed. The folder scan below is stricter and leaves out a file that is already
      // known.
      if (names.count(schema) != 0 || is_empty(where)) continue;
      const std::string path = _absolute_path(where);
      // A path without a file is left out: attaching it would make SQLite create an empty database
      // there.
      if (!paths::is_file(path)) continue;
      names.insert(schema);
      files.insert(paths::realpath(path));
      out.emplace_back(schema, path);
    }
  }
  if (const Value& folder = member(output, "schema_directory"); !is_empty(folder)) {
    const std::string dir = _absolute_path(folder);
    std::vector<std::string> found;
    // Clearing the subfolders in the first step stops the walk from going down, so `found` holds
    // the files of the top folder only.
    paths::walk(dir, [&](paths::WalkStep& step) {
      found = step.files;
      step.dirs.clear();
    });
    // A folder gives its files in no fixed order. Sorting makes the list the same on each run, and
    // settles which name wins when two of them lead to one file.
    std::sort(found.begin(), found.end());
    for (const auto& file : found) {
      // The schema is the file name without its last three characters: "sales.db" gives "sales". A
      // file called just ".db" would give an empty schema name, so the length is checked too.
      if (file.size() <= 3 || !text::ends_with(file, ".db")) continue;
      const std::string schema = file.substr(0, file.size() - 3);
      // Entries from schemas_and_paths were added earlier and so win over a file of the same
      // schema name in the folder.
      const std::string path = paths::join(dir, file);
      if (names.count(schema) != 0 || files.count(paths::realpath(path)) != 0 || !paths::is_file(path)) continue;
      names.insert(schema);
      files.insert(paths::realpath(path));
      out.emplace_back(schema, path);
    }
  }
  return out;
}

namespace detail {
Value metadata_with_retries(const Value& mapper_metadata, const std::pair<long long, double>& retries) {
  // The result is a new mapping, so the mapper's own metadata is left unchanged, and metadata that
  // is not a mapping simply adds nothing.
  Value metadata = Value::object();
  if (mapper_metadata.is_object()) {
    for (const auto& item : mapper_metadata.items()) metadata[item.key()] = item.value();
  }
  // A key of the same name from the mapper keeps its place; a new one is appended.
  metadata["retries"] = retries.first;
  // The pair is the retry count first and the delay second. Both overwrite a value the mapper may
  // have set.
  metadata["retry_delay"] = retries.second;
  return metadata;
}
}  // namespace detail

ValidationReport Linkwright::validate_all_connections(const std::string& project_name) const {
  ValidationReport report;
  const Value* profile = find(file_.rendered, project_name);
  if (!profile) {
    // An unknown project gives one row under the name "error" instead of an exception. Outputs of
    // the wrong kind still throw, as _outputs_of runs outside the try below.
    report.push_back({"error", {false, "Project '" + project_name + "' not found"}});
    return report;
  }
  for (const auto& item : _outputs_of(*profile, project_name).items()) {
    // Each output has its own try, so one bad output becomes a failed row and the rest are still
    // checked. "Valid" means only that the mapping raised no error.
    try {
      map_to_sling_url(project_name, item.key());
      report.push_back({item.key(), {true, "Valid connection config"}});
    } catch (const std::exception& e) {
      report.push_back({item.key(), {false, e.what()}});
    }
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// Dispatch: one row per type; adding an engine is a row here plus its member function.

const std::unordered_map<std::string, Linkwright::Mapper>& Linkwright::_mappers() {
  // Made on the first call and shared from then on. A type listed in DATABASES or CLOUD_STORAGE
  // needs a row here as well: without one it passes the supported-type check and is then refused
  // by its dispatch function.
  static const std::unordered_map<std::string, Mapper> table{
      {"postgres", &Linkwright::_map_postgres},
      {"redshift", &Linkwright::_map_redshift},
      {"mysql", &Linkwright::_map_mysql},
      {"mysql5", &Linkwright::_map_mysql5},
      {"mariadb", &Linkwright::_map_mariadb},
      {"starrocks", &Linkwright::_map_starrocks},
      {"duckdb", &Linkwright::_map_duckdb},
      {"sqlite", &Linkwright::_map_sqlite},
      {"clickhouse", &Linkwright::_map_clickhouse},
      {"snowflake", &Linkwright::_map_snowflake},
      {"bigquery", &Linkwright::_map_bigquery},
      {"databricks", &Linkwright::_map_databricks},
      {"sqlserver", &Linkwright::_map_sqlserver},
      {"fabric", &Linkwright::_map_fabric},
      {"oracle", &Linkwright::_map_oracle},
      {"trino", &Linkwright::_map_trino},
      {"athena", &Linkwright::_map_athena},
      {"s3", &Linkwright::_map_s3},
      {"gcs", &Linkwright::_map_gcs},
      {"azure", &Linkwright::_map_azure},
      {"sftp", &Linkwright::_map_sftp},
      // "local" reaches this row too: both filesystem types share one mapper.
      {"filesystem", &Linkwright::_map_filesystem},
  };
  return table;
}

SlingConnection Linkwright::_map_database(const std::string& adapter_type, const Value& output) const {
  auto it = _mappers().find(adapter_type);
  if (it == _mappers().end()) {
    throw UnsupportedAdapterError("No mapper for adapter '" + adapter_type + "'");
  }
  // The table holds pointers to member functions, so the call needs this object on its left; the
  // same form serves the other dispatch calls.
  return (this->*(it->second))(output);
}

SlingConnection Linkwright::_map_cloud_storage(const std::string& storage_type, const Value& output) const {
  auto it = _mappers().find(storage_type);
  if (it == _mappers().end()) {
    throw UnsupportedAdapterError("No mapper for cloud storage type '" + storage_type + "'");
  }
  return (this->*(it->second))(output);
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL wire family

SlingConnection Linkwright::_map_postgres(const Value& output) const {
  require_output(output);
  const Value host = default_when_absent(output, "host", "localhost");
  const Value port = default_when_absent(output, "port", 5432);
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  // `dbname` wins when both keys are filled, and an empty `dbname` falls through to `database`.
  const Value database = first_non_empty(output, {"dbname", "database"});
  // A `schema:` written without a value stays without one: the mapping reports what the output says,
  // and whoever needs a schema to land in asks siteprefs::output_schema.
  const Value schema = default_when_absent(output, "schema", "public");
  if (is_empty(user) || is_empty(database)) {
    throw InvalidConnectionConfig("postgres: missing user or database");
  }

  // The transfer tool speaks only the modes that really demand TLS; the opportunistic ones are
  // sent as "disable".
  const Value sslmode = default_when_absent(output, "sslmode", "prefer");
  // A missing sslmode becomes "prefer" and so ends as "disable", as do null and an empty text. A
  // mode outside that group, such as "verify-full", is sent as written.
  std::string mode = text_form(sslmode);
  if (sslmode.is_null() ||
      (sslmode.is_string() && (mode.empty() || mode == "prefer" || mode == "allow" || mode == "disable"))) {
    mode = "disable";
  }
  Pairs query{{"sslmode", mode}};
  // The certificate settings are file paths, so a leading "~" is expanded here, where no shell
  // will do it. Empty settings are left out of the query altogether.
  for (const char* key : {"sslcert", "sslkey", "sslrootcert"}) {
    const Value v = member(output, key);
    if (!is_empty(v)) query.emplace_back(key, home_expanded(v));
  }
  for (const char* key : {"role", "connect_timeout"}) {
    const Value v = member(output, key);
    if (!is_empty(v)) query.emplace_back(key, text_form(v));
  }

  // The user and database are escaped because a raw "@", "/" or "?" in them would move the borders
  // between the parts of the URL. The metadata below keeps the database name as the output gives
  // it.
  std::string url = "postgres://" + escape_value(user) + password_part(password) + "@" + host_piece(host) + ":" +
                    port_piece("postgres", port) + "/" + escape_value(database) + "?" + text::query_encode(query);
  Value metadata = Value::object();
  metadata["type"] = "postgres";
  metadata["database"] = database;
  metadata["schema"] = schema;
  return {std::move(url), std::move(metadata)};
}

SlingConnection Linkwright::_map_redshift(const Value& output) const {
  require_output(output);
  const Value method = member(output, "method");
  // Refused before anything else is mapped, since the connection string made below carries a user
  // and password and has no place for IAM sign-in.
  if (method.is_string() && method.get<std::string>() == "iam") {
    throw InvalidConnectionConfig(
        "redshift: method 'iam' works in the dbt lane, but QEL's extraction lane needs "
        "user/password — add user and password to this output for federation");
  }
  // Redshift endpoints enforce TLS: the opportunistic modes are raised to "require".
  Value copy = output;
  // This must happen before _map_postgres, which would turn the same opportunistic modes into
  // "disable". With "require" set, that mapper passes the mode through. An explicit "disable" is
  // not raised and stays what it is.
  const Value* sslmode = find(copy, "sslmode");
  if (!sslmode || sslmode->is_null() ||
      (sslmode->is_string() && (sslmode->get<std::string>().empty() || sslmode->get<std::string>() == "prefer" ||
                                sslmode->get<std::string>() == "allow"))) {
    copy["sslmode"] = "require";
  }
  return _map_postgres(copy);
}

// ---------------------------------------------------------------------------------------------
// MySQL wire family

SlingConnection Linkwright::_map_mysql(const Value& output) const {
  require_output(output);
  // `server` is preferred over `host` and `username` over `user`, with the second spelling used
  // when the first is empty.
  const Value host = first_non_empty(output, {"server", "host"}, Value("localhost"));
  const Value port = default_when_absent(output, "port", 3306);
  const Value user = first_non_empty(output, {"username", "user"});
  const Value password = member(output, "password");
  // `schema` stands in for a missing database, and just below `database` stands in for a missing
  // schema, so naming either one is enough.
  const Value database = first_non_empty(output, {"database", "schema"});
  // Schema and database are one namespace in MySQL.
  const Value schema = default_when_absent(output, "schema", database);
  if (is_empty(user) || is_empty(database)) {
    throw InvalidConnectionConfig("mysql: missing user or database");
  }

  std::string url = "mysql://" + escape_value(user) + password_part(password) + "@" + host_piece(host) + ":" +
                    port_piece("mysql", port) + "/" + escape_value(database);

  const Value ssl = default_when_absent(output, "ssl", "");
  Pairs files;
  const std::pair<const char*, const char*> file_keys[] = {
      {"ssl_cert", "cert_file"}, {"ssl_key", "cert_key_file"}, {"ssl_ca", "cert_ca_file"}};
  for (const auto& [key, pair_name] : file_keys) {
    const Value v = member(output, key);
    if (!is_empty(v)) files.emplace_back(pair_name, home_expanded(v));
  }
  // TLS is on when `ssl` reads "true" in any letter case, or when a certificate file is named. An
  // output with only `ssl_ca` set therefore gets `tls=true` followed by `cert_ca_file`.
  const bool tls = text::lower(text_form(ssl)) == "true" || !files.empty();
  Pairs query;
  if (tls) query.emplace_back("tls", "true");
  query.insert(query.end(), files.begin(), files.end());
  // The "?" is added only with something to follow it, so a plain connection ends at the database
  // name.
  if (!query.empty()) url += "?" + text::query_encode(query);

  Value metadata = Value::object();
  metadata["type"] = "mysql";
  metadata["database"] = database;
  metadata["schema"] = schema;
  return {std::move(url), std::move(metadata)};
}

// These two engines share the MySQL mapping whole, so their URL scheme and metadata type are
// "mysql" too.
SlingConnection Linkwright::_map_mysql5(const Value& output) const { return _map_mysql(output); }

SlingConnection Linkwright::_map_mariadb(const Value& output) const { return _map_mysql(output); }

SlingConnection Linkwright::_map_starrocks(const Value& output) const {
  SlingConnection mapped = _map_mysql(output);
  // Same URL shape on the front-end query port; only the scheme differs.
  mapped.url = "starrocks" + mapped.url.substr(5);
  mapped.metadata["type"] = "starrocks";
  return mapped;
}

// ---------------------------------------------------------------------------------------------
// File databases

bool is_motherduck(const std::string& database) {
  return text::starts_with(database, "md:") || text::starts_with(database, "motherduck:");
}

SlingConnection Linkwright::_map_duckdb(const Value& output) const {
  require_output(output);
  // `path` wins over `database`, and an output with neither is an in-memory database.
  std::string database = text_form(first_non_empty(output, {"path", "database"}, Value(":memory:")));
  const Value schema = utils::siteprefs::output_schema(output, "duckdb");

  if (is_motherduck(database)) {
    std::string name = database.substr(database.find(':') + 1);
    const std::size_t first = name.find_first_not_of('/');
    name = first == std::string::npos ? std::string() : name.substr(first);
    std::string token;
    // The token in the profile wins over the environment variable, and a variable set to nothing
    // counts as not set. Without either, the URL goes out with no query.
    const Value profile_token = member(output, "motherduck_token");
    if (!is_empty(profile_token)) {
      token = text_form(profile_token);
    } else if (const char* env = std::getenv("MOTHERDUCK_TOKEN"); env && *env) {
      token = env;
    }
    std::string url = "motherduck://" + escape(name);
    if (!token.empty()) url += "?" + text::query_encode({{"motherduck_token", token}});
    Value metadata = Value::object();
    metadata["type"] = "duckdb";
    metadata["database"] = name;
    metadata["schema"] = schema;
    return {std::move(url), std::move(metadata)};
  }

  // ":memory:" must stay as it is; made absolute it would become the path of a file in the current
  // folder.
  if (database != ":memory:") database = _absolute_path(Value(database));
  std::string url = "duckdb:///" + _escape_file_path(database);
  Value metadata = Value::object();
  metadata["type"] = "duckdb";
  metadata["database"] = database;
  metadata["schema"] = schema;
  return {std::move(url), std::move(metadata)};
}

SlingConnection Linkwright::_map_sqlite(const Value& output) const {
  require_output(output);
  const Value schema = utils::siteprefs::output_schema(output, "sqlite");
  const std::string schema_text = text_form(schema);

  Value schemas_and_paths = member(output, "schemas_and_paths");
  // The mapping may also be given as JSON text. A blank text is not parsed; it is no mapping, so
  // it counts as not given.
  if (schemas_and_paths.is_string() && !text::strip(schemas_and_paths.get<std::string>()).empty()) {
    try {
      schemas_and_paths = parse_json(schemas_and_paths.get<std::string>());
    } catch (const std::exception&) {
      schemas_and_paths = Value();  // unreadable JSON counts as not given
    }
  }
  // An empty mapping counts as none, so it does not block the use of `database` further down.
  const bool has_mapping = schemas_and_paths.is_object() && !schemas_and_paths.empty();

  Value candidate;
  if (has_mapping) candidate = member(schemas_and_paths, schema_text);
  const Value schema_directory = member(output, "schema_directory");
  // The folder serves a schema the mapping does not name: schema "raw" with folder "/data" gives
  // "/data/raw.db". "~" and relative folders are resolved later, together with the other kinds of
  // candidate.
  if (is_empty(candidate) && !is_empty(schema_directory)) {
    std::string dir = text_form(schema_directory);
    if (!text::ends_with(dir, "/")) dir += "/";
    candidate = dir + schema_text + ".db";
  }
  // Comes before the look at `database` on purpose of order: once a mapping is given, a schema
  // missing from it is an error even if `database` is set, because that file would not be the
  // schema's own.
  if (is_empty(candidate) && has_mapping) {
    std::vector<std::string> keys;
    for (const auto& item : schemas_and_paths.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    throw InvalidConnectionConfig("sqlite: schema '" + schema_text +
                                  "' is not in schemas_and_paths (has: " + repr_text(Value(keys)) +
                                  ") and no schema_directory is set, so qel has nowhere to put it — add the schema to "
                                  "schemas_and_paths, or set schema_directory");
  }
  if (is_empty(candidate)) {
    candidate = member(output, "database");
    if (is_empty(candidate)) {
      throw InvalidConnectionConfig(
          "sqlite: missing database path — set schemas_and_paths, schema_directory, or database");
    }
  }

  const std::string path = _absolute_path(candidate);
  // SQLite gets a JSON connection instead of a URL, so its path needs no percent-escaping.
  // _file_path_of looks for the path under the same "instance" key.
  Value conn = Value::object();
  conn["type"] = "sqlite";
  conn["instance"] = path;
  Value metadata = Value::object();
  metadata["type"] = "sqlite";
  metadata["database"] = path;
  metadata["schema"] = schema;
  return {json_text(conn), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// Extra child environment and single-writer files

ExtraEnvRegistry SLING_EXTRA_ENV;

void ExtraEnvRegistry::store(const std::string& connection_url, Env env) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second store for the same string replaces the whole earlier environment; the two are not
  // merged.
  entries_[connection_url] = std::move(env);
}

void ExtraEnvRegistry::erase(const std::string& connection_url) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(connection_url);
}

std::optional<ExtraEnvRegistry::Env> ExtraEnvRegistry::lookup(const std::string& connection_url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(connection_url);
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy made under the lock, so the caller can go on using it while another thread
  // replaces or erases the entry.
  return it->second;
}

ExtraEnvRegistry::Env extra_env_for(const std::vector<std::optional<std::string>>& connection_urls) {
  ExtraEnvRegistry::Env merged;
  for (const auto& url : connection_urls) {
    if (!url || url->empty()) continue;
    if (auto entry = SLING_EXTRA_ENV.lookup(*url)) {
      // Later strings win: if the first and second both set a variable, the second one's value is
      // kept. Missing strings and strings without an entry add nothing.
      for (auto& [name, value] : *entry) merged[name] = value;
    }
  }
  return merged;
}

namespace {

// The file path a connection string names, as written (not yet checked or normalised).
std::optional<std::string> _file_path_of(const std::string& text) {
  const auto& single_writer = qel::federation::dialects::SINGLE_WRITER_FILE_TYPES;
  const std::string kind = urls::connection_engine(text);
  // Only engines whose database is a single-writer file go on; for the others there is no path to
  // give.
  if (!single_writer.count(kind)) return std::nullopt;
  if (text::starts_with(text, "{")) {
    const Value conn = parse_json(text);  // it parsed once already, naming its engine
    Value file = member(conn, "instance");
    if (is_empty(file)) file = member(conn, "database");
    if (!file.is_string()) return std::nullopt;
    return file.get<std::string>();
  }

  std::string rest = text.substr(kind.size() + 1);
  if (text::starts_with(rest, "//")) {
    const std::size_t end = rest.find_first_of("/?#", 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  // The query is cut off before decoding. In the other order a "%3F" that belongs to the file name
  // would turn into "?" and end the path too early.
  const std::size_t path_end = rest.find_first_of("?#");
  return text::percent_decode(rest.substr(0, path_end));
}

// Lexical normalisation: no link is followed and the file system is not asked.
std::string _normalised_absolute(const std::string& path) {
  std::vector<std::string> segments;
  for (const std::string& seg : text::split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    // A ".." at the root has nothing to remove and is ignored: "/a/../../b" gives "/b". Empty
    // segments are dropped above, which folds repeated slashes into one.
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  return "/" + text::join(segments, "/");
}

}  // namespace

std::vector<std::string> single_writer_files_for(const std::vector<std::optional<std::string>>& connection_urls) {
  // A set, so two strings naming one file give one entry and the result comes out sorted, in the
  // same order whatever the order of the strings.
  std::set<std::string> found;
  for (const auto& url : connection_urls) {
    if (!url || url->empty()) continue;
    std::optional<std::string> raw = _file_path_of(text::strip(*url));
    if (!raw) continue;
    const std::string path = text::strip(*raw);
    if (path.empty()) continue;
    const std::size_t first = path.find_first_not_of('/');
    if (first != std::string::npos && path.compare(first, 8, ":memory:") == 0) continue;
    // A relative path is left out, since this function has no folder to resolve it against.
    if (!text::starts_with(path, "/")) continue;
    found.insert(_normalised_absolute(path));
  }
  return {found.begin(), found.end()};
}

// ---------------------------------------------------------------------------------------------
// The mapping command

namespace {

bool _is_secret_key(const std::string& key) { return secrets::is_secret_key(key); }

std::string _mask_url(const std::string& url) { return secrets::mask_url(url); }

Value _mask_value(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& item : v.items()) {
      // Under a secret key the whole value is replaced, even a mapping or list, without looking
      // inside. Under other keys the walk goes down, so nested secrets are reached.
      out[item.key()] = _is_secret_key(item.key()) ? Value("****") : _mask_value(item.value());
    }
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(_mask_value(item));
    return out;
  }
  // A text holding "://" is taken for a URL and masked as one, which catches credentials stored
  // under a key that does not sound secret. Numbers, booleans and other texts are returned
  // unchanged.
  if (v.is_string() && v.get<std::string>().find("://") != std::string::npos) {
    return _mask_url(v.get<std::string>());
  }
  return v;
}

}  // namespace

namespace detail {

std::string masked_connection_string(const std::string& connection_string) {
  // A leading brace, after blanks, marks the JSON form that _map_sqlite produces; everything else
  // is masked as a URL.
  if (text::starts_with(text::strip(connection_string), "{")) {
    try {
      return json_text(_mask_value(parse_json(connection_string)));
    } catch (const std::exception&) {
      return "****";  // not readable, so nothing in it can be shown safely
    }
  }
  return _mask_url(connection_string);
}

Value masked_metadata(const Value& metadata) { return _mask_value(metadata); }

}  // namespace detail

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // `args` holds the arguments without the program name, so the project is args[0] and the output
  // args[1]. Further arguments are ignored.
  if (args.size() < 2) {
    out << "Usage: linkwright <project> <output>\n";
    out.flush();
    return 1;
  }
  // The output is put together in full before anything is written, so a failure halfway leaves
  // `out` empty and only the error line appears on `err`.
  std::string lines;
  try {
    const Linkwright linkwright;
    const SlingConnection mapped = linkwright.map_to_sling_url(args[0], args[1]);
    lines = "Federation URL: " + detail::masked_connection_string(mapped.url) +
            "\nMetadata: " + repr_text(detail::masked_metadata(mapped.metadata)) + "\n";
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << "\n";
    err.flush();
    return 1;
  }
  out << lines;
  out.flush();
  return 0;
}

}  // namespace qel::integration::linkwright
