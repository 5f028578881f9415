// Connection mapping: one profiles.yml output becomes the transfer tool's connection string (a URL
// or the text of a JSON object) plus a metadata mapping, one mapper per engine type. The module also
// answers, from connection strings alone, which extra child environment and which single-writer
// database files a transfer needs.
#pragma once

#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::integration::linkwright {

// Every refusal of connection mapping; callers show its text.
struct LinkwrightError : Error {
  using Error::Error;
};
// A `type` outside the supported engines, or one whose mapper is not built.
struct UnsupportedAdapterError : LinkwrightError {
  using LinkwrightError::LinkwrightError;
};
// An output that lacks or contradicts keys; the text begins with the engine's name and a colon.
struct InvalidConnectionConfig : LinkwrightError {
  using LinkwrightError::LinkwrightError;
};
// A profiles.yml value of a shape the file should never have (a document, profile, `outputs` or
// output that is not a mapping, a `type` that is a list or mapping). Deliberately not a
// LinkwrightError: it is a broken file, not a refused connection.
struct TypeError : Error {
  using Error::Error;
};

// What the transfer tool needs for one output.
struct SlingConnection {
  // A URL, or the one-line text of a JSON object whose "type" names the engine.
  std::string url;
  // "type" first, then the mapper's keys, then (through map_to_sling_url) "retries" and
  // "retry_delay".
  Value metadata = Value::object();
};

// output name -> (valid, message)
using ValidationReport = std::vector<std::pair<std::string, std::pair<bool, std::string>>>;

class Linkwright {
 public:
  static const std::set<std::string> DATABASES;
  static const std::set<std::string> CLOUD_STORAGE;
  static const std::set<std::string> FILESYSTEMS;
  static const std::set<std::string> SUPPORTED_TYPES;

  // Locates (when profiles_dir is absent or empty) and loads profiles.yml at once.
  explicit Linkwright(const std::optional<std::string>& profiles_dir = std::nullopt);

  const std::string& profiles_dir() const { return profiles_dir_; }
  const std::string& profiles_path() const { return profiles_path_; }
  // profile name -> profile mapping (`target`, `outputs`, ...) as parsed, with each
  // `{{ env_var(...) }}` of its values rendered; an output naming a missing variable is kept as
  // written and refused (with the variable's name) when it is asked for.
  const Value& profiles() const { return file_.rendered; }
  // The file as read (its document as written beside the rendered one), for a caller that reads
  // more of it (the profile's default target) without reading it again.
  const utils::siteprefs::ProfilesFile& profiles_file() const { return file_; }

 private:
  // The directory of the profiles.yml that the location rule chooses.
  static std::string _find_profiles_dir();
  // profiles.yml read by the settings' one reader, refused when it is missing, empty or not a
  // mapping of profiles.
  utils::siteprefs::ProfilesFile _load_profiles() const;

 public:
  // The output mapping held in profiles() (null for an entry written without a value).
  const Value& get_output(const std::string& project_name, const std::string& output_name) const;
  // Mapped output with "retries" and "retry_delay" set in its metadata.
  SlingConnection map_to_sling_url(const std::string& project_name, const std::string& output_name) const;
  // The mapped output for relations in `schema`. On SQLite each schema is a database file of its
  // own, attached under that name as dbt's SQLite adapter attaches them: for a schema other than
  // the output's own, the file `schemas_and_paths` names for it, else `<schema_directory>/<schema>.db`
  // (where the adapter makes a new schema), and InvalidConnectionConfig when the output declares
  // neither. Relations there are in the file's `main`. Elsewhere (and for the output's own schema,
  // or none) map_to_sling_url's answer.
  SlingConnection map_schema_to_sling_url(const std::string& project_name, const std::string& output_name,
                                          const std::string& schema) const;
  // The name dbt gives the output's own database, where its relations stand unless a config names
  // another: a DuckDB file's stem ("memory" for none, a MotherDuck database's own name), "main" on
  // SQLite, BigQuery's project, Databricks' catalog, else the database the output names
  // (PostgreSQL's `database`, written `dbname` too). Throws as map_to_sling_url does.
  std::string database_name(const std::string& project_name, const std::string& output_name) const;
  // The mapped output for relations in `database` (a `database` config's value): the output's own
  // (map_to_sling_url) for "" or its own database_name (compared as the engine compares names:
  // PostgreSQL's exactly, the others' without case), and on SQLite, whose adapter names no
  // database in a relation, always. On DuckDB, a database the output attaches (dbt-duckdb's
  // `attach:` list: the entry whose `alias`, else its file's stem, is that name) is that file.
  // InvalidConnectionConfig, naming the database, for one the output neither is nor attaches, one
  // attached read_only or as another type than DuckDB, and any other database on another engine.
  SlingConnection map_database_to_sling_url(const std::string& project_name, const std::string& output_name,
                                            const std::string& database) const;
  // (name, absolute path) of each database file a read on the output attaches beside its own, as
  // the adapter attaches them: sqlite_attachments on SQLite; on DuckDB each DuckDB file of the
  // output's `attach:` list (under its `alias`, else its file's stem), but those that do not exist
  // (a read never creates one). Empty for an output of another type.
  std::vector<std::pair<std::string, std::string>> attachments(const std::string& project_name,
                                                               const std::string& output_name) const;
  // (schema, absolute path) of each database file that a connection to a SQLite output attaches
  // beside its own, as dbt's SQLite adapter attaches them, so that a query reads `schema.table`
  // where a model run reads it: every entry of `schemas_and_paths` but `main`, then each `*.db`
  // file of `schema_directory` (its own folder, not below) under its base name, sorted, unless
  // that name or that file is attached already (the output's own file among them). Only files
  // that exist are listed: a read never creates one. Empty for an output of another type.
  std::vector<std::pair<std::string, std::string>> sqlite_attachments(const std::string& project_name,
                                                                      const std::string& output_name) const;
  // identity_of what the output reaches for relations in `schema` (map_schema_to_sling_url's
  // mapping), without its side effects: a filesystem output's folder is named, never made, so a
  // caller that only looks (retract's plan) creates nothing. Throws as the mapping does.
  std::string identity(const std::string& project_name, const std::string& output_name,
                       const std::string& schema) const;
  // Every output of the profile in file order; one entry "error" for an unknown profile.
  ValidationReport validate_all_connections(const std::string& project_name) const;

 private:
  friend struct LinkwrightPeer;

  SlingConnection _map_database(const std::string& adapter_type, const Value& output) const;
  SlingConnection _map_cloud_storage(const std::string& storage_type, const Value& output) const;

  // PostgreSQL wire family.
  SlingConnection _map_postgres(const Value& output) const;
  SlingConnection _map_redshift(const Value& output) const;
  // MySQL wire family.
  SlingConnection _map_mysql(const Value& output) const;
  SlingConnection _map_mysql5(const Value& output) const;
  SlingConnection _map_mariadb(const Value& output) const;
  SlingConnection _map_starrocks(const Value& output) const;
  // File databases.
  SlingConnection _map_duckdb(const Value& output) const;
  SlingConnection _map_sqlite(const Value& output) const;
  // Warehouses and query engines.
  SlingConnection _map_clickhouse(const Value& output) const;
  SlingConnection _map_snowflake(const Value& output) const;
  SlingConnection _map_bigquery(const Value& output) const;
  SlingConnection _map_databricks(const Value& output) const;
  SlingConnection _map_sqlserver(const Value& output) const;
  SlingConnection _map_fabric(const Value& output) const;
  SlingConnection _map_oracle(const Value& output) const;
  SlingConnection _map_trino(const Value& output) const;
  SlingConnection _map_athena(const Value& output) const;
  // Object stores and file servers.
  SlingConnection _map_s3(const Value& output) const;
  // With an "endpoint", also registers STORAGE_EMULATOR_HOST for the returned string; without
  // one, drops what an earlier mapping registered for it.
  SlingConnection _map_gcs(const Value& output) const;
  SlingConnection _map_azure(const Value& output) const;
  SlingConnection _map_sftp(const Value& output) const;
  // Both "filesystem" and "local"; creates the folder.
  SlingConnection _map_filesystem(const Value& output) const;

  using Mapper = SlingConnection (Linkwright::*)(const Value&) const;
  // type -> its mapper; a type without a row is refused as having no mapper.
  static const std::unordered_map<std::string, Mapper>& _mappers();

  std::string profiles_dir_;
  std::string profiles_path_;
  utils::siteprefs::ProfilesFile file_;
};

// Process-wide registry: connection string (exact text) -> environment variables its transfer-tool
// child needs beyond the inherited ones. Every store and lookup is atomic.
class ExtraEnvRegistry {
 public:
  using Env = std::map<std::string, std::string>;
  // Replaces the whole entry of `connection_url`.
  void store(const std::string& connection_url, Env env);
  // Drops the entry of `connection_url`, if any.
  void erase(const std::string& connection_url);
  std::optional<Env> lookup(const std::string& connection_url) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Env> entries_;
};

extern ExtraEnvRegistry SLING_EXTRA_ENV;

// The registered variables of the given connection strings merged in argument order (a later
// string wins); absent and empty strings are skipped.
ExtraEnvRegistry::Env extra_env_for(const std::vector<std::optional<std::string>>& connection_urls);

// Absolute, lexically normalised paths of the single-writer database files that the strings name,
// without duplicates, in ascending byte order: the order in which file locks must be taken.
std::vector<std::string> single_writer_files_for(const std::vector<std::optional<std::string>>& connection_urls);

// The identity of what a mapped connection reaches, the same for every output that reaches it
// whatever the outputs are called: a DuckDB or SQLite file's real path (links and ".." resolved
// as far as the path exists; "md:<database>" on MotherDuck, ":memory:" for no file), a local
// folder's real path, an object store's base URL (bucket or container and prefix, an Azure one
// with its account), and for a server the engine, its host and port (or account, project) and
// the database its schemas live in where relations cannot reach across databases
// ("postgres://127.0.0.1:5432/shop"): never a user, a password or an option. The ledger and the
// metadata store key each landing by it, and retract drops only where it still agrees.
std::string identity_of(const SlingConnection& conn);

// Whether a duckdb output's path or database names a MotherDuck database ("md:..." or
// "motherduck:..."), a server's, not a file on this machine.
bool is_motherduck(const std::string& database);

// The mapping command: `args` are the arguments after the command name. Prints the connection
// string and the metadata of one output with every credential masked; returns the exit status.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

namespace detail {
// The message of the load-time check when the object-store and filesystem types differ from
// `file_connection_types` without "file"; nullopt when they agree.
std::optional<std::string> bucket_types_divergence(const std::set<std::string>& file_connection_types);
// A copy of the mapper's metadata (null counts as empty) with "retries" and "retry_delay" set:
// replaced in place when the mapper gave them, else appended in that order.
Value metadata_with_retries(const Value& mapper_metadata, const std::pair<long long, double>& retries);
// A connection string with the URL password and every secret member or query value as "****".
std::string masked_connection_string(const std::string& connection_string);
// A metadata mapping with every secret member as "****".
Value masked_metadata(const Value& metadata);
}  // namespace detail

}  // namespace qel::integration::linkwright
