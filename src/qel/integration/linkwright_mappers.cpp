// The mappers of the warehouses, query engines, object stores and file connections. Each reads
// only its output (at most it tests whether a key file exists, the GCS mapper registers an
// emulator host and the filesystem mapper creates its folder) and returns the connection string
// with its metadata, or refuses with a message that begins with the engine's name.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/integration/linkwright_reading.hpp"

namespace qel::integration::linkwright {

using namespace detail;

namespace {

bool _text_starts_with(const Value& v, std::string_view prefix) {
  return text::starts_with(text_form(v), prefix);
}

// A first non-empty value as lower-cased text, the empty text when there is none.
std::string _lower_word(const Value& output, const char* key) {
  return text::lower(text_form(_first_non_empty(output, {key}, Value(""))));
}

void _add_when_not_empty(Value& object, const char* member, const Value& v) {
  if (!is_empty(v)) object[member] = v;
}

// A key embedded in the profile: a mapping travels as its own JSON text, text as it is.
std::string _key_body(const Value& v) {
  if (v.is_object()) return json_text(v);
  return text_form(v);
}

// "s3://bucket" plus "/" and the prefix without its outer slashes, when there is a prefix.
std::string _object_base(const std::string& scheme, const Value& bucket, const Value& prefix) {
  std::string base = scheme + "://" + text_form(bucket);
  if (!is_empty(prefix)) base += "/" + text::strip(text_form(prefix), "/");
  return base;
}

// A whole number written in decimal, with optional surrounding blanks, sign and "_" between
// digits; nullopt for anything else or a number beyond the range of a port-sized integer.
std::optional<long long> _whole_number(const std::string& written) {
  std::string digits;
  const std::string s = text::strip(written);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool previous_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      previous_digit = true;
    } else if (c == '_' && previous_digit && i + 1 < s.size() && s[i + 1] >= '0' &&
               s[i + 1] <= '9') {
      previous_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  errno = 0;
  const long long n = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return negative ? -n : n;
}

// The public Azure cloud.
constexpr const char* AZURE_BLOB_HOST_SUFFIX = ".blob.core.windows.net";
constexpr const char* AZURE_ENDPOINT_SUFFIX = "core.windows.net";

}  // namespace

// ---------------------------------------------------------------------------------------------
// ClickHouse: native TCP as a URL, or the HTTP interface as a JSON object around its URL.

SlingConnection Linkwright::_map_clickhouse(const Value& output) const {
  _require_output(output);
  const Value host = _default_when_absent(output, "host", "localhost");
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  // The dbt adapter names the database `schema`.
  const Value database = _first_non_empty(output, {"database", "schema"});
  const bool secure = !is_empty(member(output, "secure"));
  if (is_empty(user) || is_empty(database)) {
    throw InvalidConnectionConfig("clickhouse: missing user or database");
  }
  const std::string credentials = _escape_value(user) + _password_part(password) + "@";

  Value metadata = Value::object();
  metadata["type"] = "clickhouse";
  metadata["database"] = database;
  metadata["schema"] = database;

  if (_lower_word(output, "driver") == "http") {
    const Value port = _first_non_empty(output, {"port"}, Value(secure ? 8443 : 8123));
    const std::string url = std::string(secure ? "https" : "http") + "://" + credentials +
                            _host_piece(host) + ":" + _escape_value(port) + "/" +
                            _escape_value(database);
    Value conn = Value::object();
    conn["type"] = "clickhouse";
    conn["http_url"] = url;
    return {json_text(conn), std::move(metadata)};
  }

  const Value port = _default_when_absent(output, "port", 9000);
  std::string url = "clickhouse://" + credentials + _host_piece(host) + ":" + _escape_value(port) +
                    "/" + _escape_value(database);
  Pairs query;
  if (secure) query.emplace_back("secure", "true");
  // A missing `verify` means verify; only an explicit empty value turns checking off.
  const Value* verify = _find(output, "verify");
  if (verify && is_empty(*verify)) query.emplace_back("skip_verify", "true");
  if (!query.empty()) url += "?" + text::query_encode(query);
  return {std::move(url), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// Snowflake: password as a URL; key pair, browser and OAuth sign-in as JSON objects.

SlingConnection Linkwright::_map_snowflake(const Value& output) const {
  _require_output(output);
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  const Value key_source = _first_non_empty(output, {"private_key_path", "private_key"});
  const Value authenticator = member(output, "authenticator");
  const Value account = member(output, "account");
  const Value database = member(output, "database");
  const Value schema = member(output, "schema");
  const Value warehouse = member(output, "warehouse");

  if (is_empty(user) || is_empty(account) || is_empty(database)) {
    throw InvalidConnectionConfig("snowflake: missing user, account, or database");
  }
  if (is_empty(password) && is_empty(key_source) && is_empty(authenticator)) {
    throw InvalidConnectionConfig(
        "snowflake: no credential — set password, private_key_path (keypair auth), private_key "
        "(inline PEM), or authenticator (externalbrowser / oauth)");
  }
  if (is_empty(warehouse)) {
    throw InvalidConnectionConfig("snowflake: warehouse is required for QEL's extraction lane");
  }

  Value metadata = Value::object();
  metadata["type"] = "snowflake";
  metadata["database"] = database;
  metadata["schema"] = schema;
  // Unquoted Snowflake identifiers resolve upper-cased, so the stage is named that way.
  const std::string internal_stage =
      text::upper(text_form(database)) + "." +
      (is_empty(schema) ? std::string("PUBLIC") : text::upper(text_form(schema))) + ".QEL_STAGING";
  const Value role = member(output, "role");

  if (!is_empty(key_source)) {
    std::string key = text_form(key_source);
    if (!is_empty(member(output, "private_key_path"))) {
      key = paths::expand_home(key);
      if (!paths::exists(key)) {
        throw InvalidConnectionConfig("snowflake: private_key_path not found: " + key);
      }
    }
    Value conn = Value::object();
    conn["type"] = "snowflake";
    conn["account"] = account;
    conn["user"] = user;
    conn["private_key"] = key;
    conn["database"] = database;
    conn["warehouse"] = warehouse;
    conn["internal_stage"] = internal_stage;
    _add_when_not_empty(conn, "private_key_passphrase", member(output, "private_key_passphrase"));
    _add_when_not_empty(conn, "role", role);
    _add_when_not_empty(conn, "schema", schema);
    return {json_text(conn), std::move(metadata)};
  }

  if (!is_empty(authenticator)) {
    const std::string method = text::lower(text_form(authenticator));
    Value conn = Value::object();
    conn["type"] = "snowflake";
    conn["account"] = account;
    conn["user"] = user;
    conn["database"] = database;
    conn["warehouse"] = warehouse;
    conn["internal_stage"] = internal_stage;
    _add_when_not_empty(conn, "role", role);
    _add_when_not_empty(conn, "schema", schema);
    if (method == "externalbrowser") {
      conn["authenticator"] = "externalbrowser";
      return {json_text(conn), std::move(metadata)};
    }
    if (method == "oauth") {
      const Value token = member(output, "token");
      if (is_empty(token)) {
        throw InvalidConnectionConfig(
            "snowflake: authenticator 'oauth' requires token (the OAuth access token)");
      }
      conn["authenticator"] = "oauth";
      conn["token"] = token;
      return {json_text(conn), std::move(metadata)};
    }
    if (is_empty(password)) {
      throw InvalidConnectionConfig(
          "snowflake: authenticator '" + text_form(authenticator) +
          "' is not supported on QEL's extraction lane — use password, private_key_path, "
          "externalbrowser, or oauth");
    }
  }

  Pairs query{{"warehouse", text_form(warehouse)}, {"internal_stage", internal_stage}};
  if (!is_empty(role)) query.emplace_back("role", text_form(role));
  std::string url = "snowflake://" + _escape_value(user) + ":" + _escape_value(password) + "@" +
                    _escape_value(account) + "?" + text::query_encode(query);
  return {std::move(url), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// BigQuery and Databricks

SlingConnection Linkwright::_map_bigquery(const Value& output) const {
  _require_output(output);
  const Value project = _first_non_empty(output, {"project", "project_id", "database"});
  const Value dataset = _first_non_empty(output, {"dataset", "schema"});
  if (is_empty(project) || is_empty(dataset)) {
    throw InvalidConnectionConfig("bigquery: missing project or dataset");
  }
  const Value location = member(output, "location");
  Value metadata = Value::object();
  metadata["type"] = "bigquery";
  metadata["project"] = project;
  metadata["dataset"] = dataset;
  metadata["schema"] = dataset;

  const Value keyfile_json = member(output, "keyfile_json");
  if (!is_empty(keyfile_json)) {
    Value conn = Value::object();
    conn["type"] = "bigquery";
    conn["project"] = project;
    conn["dataset"] = dataset;
    conn["key_body"] = _key_body(keyfile_json);
    _add_when_not_empty(conn, "location", location);
    return {json_text(conn), std::move(metadata)};
  }

  const Value keyfile = member(output, "keyfile");
  const Value method = member(output, "method");
  if (method.is_string() && method.get<std::string>() == "service-account" && is_empty(keyfile)) {
    throw InvalidConnectionConfig(
        "bigquery: method 'service-account' requires keyfile (path to the service account JSON)");
  }
  Pairs query{{"dataset", text_form(dataset)}};
  if (!is_empty(keyfile)) {
    const std::string path = _home_expanded(keyfile);
    if (!paths::exists(path)) throw InvalidConnectionConfig("bigquery: keyfile not found: " + path);
    query.emplace_back("key_file", path);
  }
  if (!is_empty(location)) query.emplace_back("location", text_form(location));
  std::string url = "bigquery://" + _escape_value(project) + "/" + _escape_value(dataset) + "?" +
                    text::query_encode(query);
  return {std::move(url), std::move(metadata)};
}

SlingConnection Linkwright::_map_databricks(const Value& output) const {
  _require_output(output);
  const Value host = member(output, "host");
  const Value token = member(output, "token");
  const Value catalog = member(output, "catalog");
  const Value schema = member(output, "schema");
  const Value http_path = member(output, "http_path");
  if (_lower_word(output, "auth_type") == "oauth" ||
      (!is_empty(member(output, "client_id")) && is_empty(token))) {
    throw InvalidConnectionConfig(
        "databricks: OAuth works in the dbt lane, but QEL's extraction lane requires a PAT token "
        "— set token (a personal access token) on this output");
  }
  if (is_empty(host) || is_empty(token) || is_empty(catalog) || is_empty(schema) ||
      is_empty(http_path)) {
    throw InvalidConnectionConfig("databricks: missing host, token, catalog, schema, or http_path");
  }
  Value conn = Value::object();
  conn["type"] = "databricks";
  conn["host"] = host;
  conn["port"] = _default_when_absent(output, "port", 443);
  conn["token"] = token;
  conn["catalog"] = catalog;
  conn["schema"] = schema;
  conn["http_path"] = http_path;
  conn["format"] = "parquet";
  Value metadata = Value::object();
  metadata["type"] = "databricks";
  metadata["catalog"] = catalog;
  metadata["schema"] = schema;
  return {json_text(conn), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// SQL Server and Fabric

SlingConnection Linkwright::_map_sqlserver(const Value& output) const {
  _require_output(output);
  Value host = _first_non_empty(output, {"server", "host"}, Value("localhost"));
  const Value port = _default_when_absent(output, "port", 1433);
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  const Value database = member(output, "database");
  if (is_empty(database)) throw InvalidConnectionConfig("sqlserver: missing database");

  // SERVER\INSTANCE names a named instance on that host.
  std::string instance;
  const std::string host_text = text_form(host);
  if (const std::size_t slash = host_text.find('\\'); slash != std::string::npos) {
    host = host_text.substr(0, slash);
    instance = host_text.substr(slash + 1);
  }
  // Unless the profile says otherwise, the link is encrypted and the server's certificate checked.
  const Value encrypt = _default_when_absent(output, "encrypt", true);
  const Value trust_cert = _default_when_absent(output, "trust_cert", false);

  Value conn = Value::object();
  conn["type"] = "sqlserver";
  conn["host"] = host;
  conn["port"] = port;
  conn["database"] = database;
  conn["encrypt"] = is_empty(encrypt) ? "disable" : "true";
  conn["trust_server_certificate"] = is_empty(trust_cert) ? "false" : "true";
  if (!instance.empty()) conn["instance"] = instance;

  const std::string sign_in = text_form(_first_non_empty(output, {"authentication"}, Value("")));
  if (!is_empty(member(output, "windows_login"))) {
    conn["trusted_connection"] = "true";
  } else if (sign_in == "ActiveDirectoryPassword") {
    if (is_empty(user) || is_empty(password)) {
      throw InvalidConnectionConfig("sqlserver: ActiveDirectoryPassword needs user and password");
    }
    conn["fedauth"] = "ActiveDirectoryPassword";
    conn["user"] = user;
    conn["password"] = password;
  } else if (sign_in == "ServicePrincipal" || sign_in == "ActiveDirectoryServicePrincipal") {
    const Value client_id = member(output, "client_id");
    const Value tenant_id = member(output, "tenant_id");
    const Value client_secret = member(output, "client_secret");
    if (is_empty(client_id) || is_empty(tenant_id) || is_empty(client_secret)) {
      throw InvalidConnectionConfig(
          "sqlserver: service principal auth needs client_id, tenant_id, and client_secret");
    }
    conn["fedauth"] = "ActiveDirectoryServicePrincipal";
    conn["user"] = text_form(client_id) + "@" + text_form(tenant_id);
    conn["password"] = client_secret;
  } else {
    if (is_empty(user) || is_empty(password)) {
      throw InvalidConnectionConfig(
          "sqlserver: missing user or password — set them for SQL auth, or use windows_login / "
          "authentication for AD auth");
    }
    conn["user"] = user;
    conn["password"] = password;
  }

  Value metadata = Value::object();
  metadata["type"] = "sqlserver";
  metadata["database"] = database;
  metadata["schema"] = _default_when_absent(output, "schema", "dbo");
  return {json_text(conn), std::move(metadata)};
}

// Fabric warehouses speak the SQL Server protocol; downstream they are SQL Server connections.
SlingConnection Linkwright::_map_fabric(const Value& output) const {
  return _map_sqlserver(output);
}

// ---------------------------------------------------------------------------------------------
// Oracle: always an explicit service name or a whole connect descriptor, never a URL path that the
// driver would read as a SID.

SlingConnection Linkwright::_map_oracle(const Value& output) const {
  _require_output(output);
  const Value connection_string = member(output, "connection_string");
  // EZConnect may carry the credentials in front: "user/password@host:port/service". They are
  // taken out (the last "@" ends them, so a password may hold one) and stand for the profile's
  // user and password; every text shown afterwards has the password masked.
  std::string ez_text;        // the connection string less its credentials
  std::string ez_shown;       // the connection string as messages show it
  Value user = member(output, "user");
  Value password = member(output, "password");
  if (!is_empty(connection_string)) {
    ez_text = text::strip(text_form(connection_string));
    ez_shown = ez_text;
    const std::size_t at = text::starts_with(ez_text, "(") ? std::string::npos : ez_text.rfind('@');
    if (at != std::string::npos) {
      const std::string credentials = ez_text.substr(0, at);
      ez_text = ez_text.substr(at + 1);
      const std::size_t slash = credentials.find('/');
      const std::string cs_user = credentials.substr(0, slash);
      const std::string cs_password =
          slash == std::string::npos ? "" : credentials.substr(slash + 1);
      if (!cs_user.empty()) user = cs_user;
      if (!cs_password.empty()) password = cs_password;
      ez_shown = cs_user + (slash == std::string::npos ? "" : "/" + std::string(secrets::MASK)) +
                 "@" + ez_text;
    }
  }
  if (is_empty(user) || is_empty(password)) {
    throw InvalidConnectionConfig("oracle: missing user or password");
  }
  const Value tns_name = member(output, "tns_name");
  const Value service = _first_non_empty(output, {"service", "database"});
  const Value schema = _default_when_absent(output, "schema", user);

  Value conn = Value::object();
  conn["type"] = "oracle";
  conn["user"] = user;
  conn["password"] = password;
  if (_lower_word(output, "protocol") == "tcps") conn["auth_type"] = "TCPS";

  const auto result = [&](const Value& metadata_service) -> SlingConnection {
    Value metadata = Value::object();
    metadata["type"] = "oracle";
    metadata["service"] = metadata_service;
    metadata["schema"] = schema;
    return {json_text(conn), std::move(metadata)};
  };

  if (!is_empty(connection_string)) {
    const std::string& text = ez_text;
    if (text::starts_with(text, "(")) {
      conn["tns"] = text;
      return result(is_empty(service) ? Value(text) : service);
    }
    // EZConnect: [//]host[:port]/service
    const std::string rest = text.substr(std::min(text.find_first_not_of('/'), text.size()));
    const std::size_t slash = rest.find('/');
    const std::string host_port = rest.substr(0, slash);
    const std::string service_name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const std::size_t colon = host_port.find(':');
    const std::string host = host_port.substr(0, colon);
    const std::string port_text = colon == std::string::npos ? "" : host_port.substr(colon + 1);
    if (host.empty() || service_name.empty()) {
      throw InvalidConnectionConfig(
          "oracle: connection_string '" + ez_shown +
          "' is not EZConnect ('host[:port]/service') or a full '(DESCRIPTION=...)' descriptor");
    }
    long long port = 1521;
    if (!port_text.empty()) {
      const auto number = _whole_number(port_text);
      if (!number) {
        throw InvalidConnectionConfig("oracle: connection_string '" + ez_shown + "' has port '" +
                                      port_text + "', which is not a whole number");
      }
      port = *number;
    }
    conn["host"] = host;
    conn["port"] = port;
    conn["service_name"] = service_name;
    return result(service_name);
  }

  if (!is_empty(tns_name)) {
    const std::string text = text::strip(text_form(tns_name));
    if (!text::starts_with(text, "(")) {
      throw InvalidConnectionConfig(
          "oracle: tns_name '" + text_form(tns_name) +
          "' looks like a tnsnames.ora alias — QEL cannot resolve those. Paste the full "
          "'(DESCRIPTION=...)' entry as tns_name, or use connection_string or host/port/service "
          "instead.");
    }
    conn["tns"] = text;
    return result(is_empty(service) ? Value(text) : service);
  }

  if (is_empty(service)) {
    throw InvalidConnectionConfig(
        "oracle: missing service — set service (or database), connection_string, or tns_name");
  }
  conn["host"] = _default_when_absent(output, "host", "localhost");
  conn["port"] = _default_when_absent(output, "port", 1521);
  conn["service_name"] = service;
  return result(service);
}

// ---------------------------------------------------------------------------------------------
// Trino and Athena

SlingConnection Linkwright::_map_trino(const Value& output) const {
  _require_output(output);
  const Value host = _default_when_absent(output, "host", "localhost");
  const Value port = _default_when_absent(output, "port", 8080);
  const Value user = member(output, "user");
  const Value catalog = _first_non_empty(output, {"catalog", "database"});
  if (is_empty(host) || is_empty(user) || is_empty(catalog)) {
    throw InvalidConnectionConfig("trino: missing host, user, or catalog");
  }
  if (_lower_word(output, "method") == "jwt") {
    throw InvalidConnectionConfig(
        "trino: method 'jwt' is unsupported on QEL's extraction lane (dbt lane only) — use "
        "user/password over http_scheme: https for federation");
  }
  const Value schema = _default_when_absent(output, "schema", "default");
  const Value password = member(output, "password");

  Value conn = Value::object();
  conn["type"] = "trino";
  // Trino takes a password only over HTTPS, so a password always means the HTTPS address.
  if (_lower_word(output, "http_scheme") == "https" || !is_empty(password)) {
    conn["http_url"] = "https://" + _escape_value(user) + _password_part(password) + "@" +
                       _host_piece(host) + ":" + _escape_value(port);
  } else {
    conn["host"] = host;
    conn["port"] = port;
    conn["user"] = user;
  }
  conn["catalog"] = catalog;
  conn["schema"] = schema;
  Value metadata = Value::object();
  metadata["type"] = "trino";
  metadata["database"] = catalog;
  metadata["schema"] = schema;
  return {json_text(conn), std::move(metadata)};
}

SlingConnection Linkwright::_map_athena(const Value& output) const {
  _require_output(output);
  const Value database = _first_non_empty(output, {"schema", "database"});
  const Value staging = _first_non_empty(output, {"s3_staging_dir", "staging_location"});
  const Value region = _first_non_empty(output, {"region_name", "region"});
  if (is_empty(database)) throw InvalidConnectionConfig("athena: missing schema (the Athena database)");
  if (is_empty(staging)) {
    throw InvalidConnectionConfig("athena: missing s3_staging_dir (S3 path for query results)");
  }
  if (is_empty(region)) throw InvalidConnectionConfig("athena: missing region_name");

  Value conn = Value::object();
  conn["type"] = "athena";
  conn["database"] = database;
  conn["data_location"] = _first_non_empty(output, {"s3_data_dir", "data_location"}, staging);
  conn["staging_location"] = staging;
  conn["region"] = region;
  const Value key_id = member(output, "aws_access_key_id");
  const Value secret = member(output, "aws_secret_access_key");
  if (!is_empty(key_id) && !is_empty(secret)) {
    conn["access_key_id"] = key_id;
    conn["secret_access_key"] = secret;
  }
  _add_when_not_empty(conn, "session_token", member(output, "aws_session_token"));
  _add_when_not_empty(conn, "profile", member(output, "aws_profile_name"));
  _add_when_not_empty(conn, "workgroup", member(output, "work_group"));
  // With both, dbt's database is the data catalog and its schema the Athena database.
  const Value dbt_database = member(output, "database");
  if (!is_empty(dbt_database) && !is_empty(member(output, "schema"))) {
    conn["catalog"] = dbt_database;
  }

  Value metadata = Value::object();
  metadata["type"] = "athena";
  metadata["database"] = database;
  metadata["schema"] = database;
  return {json_text(conn), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// S3 and Google Cloud Storage

SlingConnection Linkwright::_map_s3(const Value& output) const {
  _require_output(output);
  const Value bucket = member(output, "bucket");
  const Value prefix = _default_when_absent(output, "prefix", "");
  if (is_empty(bucket)) throw InvalidConnectionConfig("s3: missing bucket");

  Value conn = Value::object();
  conn["type"] = "s3";
  conn["bucket"] = bucket;
  conn["region"] = _default_when_absent(output, "region", "us-east-1");
  _add_when_not_empty(conn, "access_key_id", member(output, "access_key_id"));
  _add_when_not_empty(conn, "secret_access_key", member(output, "secret_access_key"));
  _add_when_not_empty(conn, "session_token", member(output, "session_token"));
  _add_when_not_empty(conn, "profile", member(output, "profile"));
  _add_when_not_empty(conn, "endpoint", member(output, "endpoint_url"));

  Value metadata = Value::object();
  metadata["type"] = "s3";
  metadata["bucket"] = bucket;
  metadata["prefix"] = prefix;
  metadata["object_base"] = _object_base("s3", bucket, prefix);
  return {json_text(conn), std::move(metadata)};
}

SlingConnection Linkwright::_map_gcs(const Value& output) const {
  _require_output(output);
  const Value bucket = member(output, "bucket");
  const Value prefix = _default_when_absent(output, "prefix", "");
  const Value project_id = member(output, "project_id");
  const Value keyfile = member(output, "keyfile");
  const Value keyfile_json = member(output, "keyfile_json");
  const Value endpoint = member(output, "endpoint");
  if (is_empty(bucket) || is_empty(project_id)) {
    throw InvalidConnectionConfig("gcs: missing bucket or project_id");
  }

  Value metadata = Value::object();
  metadata["type"] = "gcs";
  metadata["bucket"] = bucket;
  metadata["prefix"] = prefix;
  metadata["project_id"] = project_id;
  metadata["object_base"] = _object_base("gs", bucket, prefix);
  _add_when_not_empty(metadata, "endpoint", endpoint);

  // The transfer tool reads no credentials from a gs:// URL, so both key forms travel as members.
  Value conn = Value::object();
  conn["type"] = "gs";
  conn["bucket"] = bucket;
  if (!is_empty(keyfile_json)) {
    conn["key_body"] = _key_body(keyfile_json);
  } else {
    if (is_empty(keyfile)) {
      throw InvalidConnectionConfig(
          "gcs: keyfile required (path to service account JSON; or keyfile_json inline)");
    }
    const std::string path = _home_expanded(keyfile);
    if (!paths::exists(path)) throw InvalidConnectionConfig("gcs: keyfile not found: " + path);
    conn["key_file"] = path;
  }

  std::string url = json_text(conn);
  // The emulator's address cannot ride in the object, so the child gets it from its environment.
  // A mapping without an endpoint drops an emulator address stored for the same string, so a real
  // bucket is never sent to an emulator that another output named.
  if (!is_empty(endpoint)) {
    SLING_EXTRA_ENV.store(url, {{"STORAGE_EMULATOR_HOST", text_form(endpoint)}});
  } else {
    SLING_EXTRA_ENV.erase(url);
  }
  return {std::move(url), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// Azure Blob Storage: the first sign-in the output provides wins.

namespace {
// A value joined into a storage connection string or a service URL must not carry a setting of
// its own: a ";" would end its setting and start another ("...;BlobEndpoint=..."). Account names
// hold no "=" either; an access key may end in base64's "=" padding, and a SAS token is a query
// of "name=value" pairs, so "=" is refused only where it cannot belong. The message names the
// key, never the value.
void _refuse_setting_breaker(const Value& value, const std::string& key, bool equals_allowed,
                             bool padding_only = false) {
  const std::string text = text_form(value);
  bool bad = text.find(';') != std::string::npos;
  if (!equals_allowed) {
    const std::size_t eq = text.find('=');
    bad = bad || (eq != std::string::npos &&
                  !(padding_only && text.find_first_not_of('=', eq) == std::string::npos));
  }
  if (bad) {
    throw InvalidConnectionConfig("azure: " + key +
                                  " holds a ';' or '=' that would add a setting to the "
                                  "connection string; correct it in profiles.yml");
  }
}
}  // namespace

SlingConnection Linkwright::_map_azure(const Value& output) const {
  _require_output(output);
  const Value container = member(output, "container");
  const Value account = member(output, "account");
  const Value access_key = member(output, "access_key");
  const Value prefix = _default_when_absent(output, "prefix", "");
  const Value endpoint_url = member(output, "endpoint_url");
  const Value connection_string = member(output, "connection_string");
  const Value sas = _first_non_empty(output, {"sas_token", "sas_url"});
  const Value tenant_id = member(output, "tenant_id");
  const Value client_id = member(output, "client_id");
  const Value client_secret = member(output, "client_secret");
  const Value certificate = member(output, "client_certificate_path");
  const std::string missing = "azure: missing container, account, or access_key";
  if (is_empty(container)) throw InvalidConnectionConfig(missing);

  Value conn = Value::object();
  conn["type"] = "azure";
  conn["container"] = container;
  _add_when_not_empty(conn, "account", account);

  if (!is_empty(connection_string)) {
    conn["conn_str"] = connection_string;
  } else if (!is_empty(sas)) {
    const std::string sas_text = text_form(sas);
    std::string service_url;
    if (text::starts_with(sas_text, "http")) {
      service_url = sas_text;
    } else {
      if (is_empty(account)) {
        throw InvalidConnectionConfig("azure: sas_token needs account (to build the service URL)");
      }
      _refuse_setting_breaker(account, "account", false);
      _refuse_setting_breaker(sas, is_empty(member(output, "sas_token")) ? "sas_url" : "sas_token",
                              true);
      service_url = "https://" + _escape_value(account) + AZURE_BLOB_HOST_SUFFIX + "/?" +
                    text::lstrip(sas_text, "?");
    }
    conn["sas_svc_url"] = service_url;
  } else if (!is_empty(tenant_id) || !is_empty(client_id) || !is_empty(client_secret) ||
             !is_empty(certificate)) {
    if (is_empty(tenant_id) || is_empty(client_id) ||
        (is_empty(client_secret) && is_empty(certificate))) {
      throw InvalidConnectionConfig(
          "azure: service principal auth needs tenant_id, client_id, and client_secret (or "
          "client_certificate_path)");
    }
    conn["tenant_id"] = tenant_id;
    conn["client_id"] = client_id;
    _add_when_not_empty(conn, "client_secret", client_secret);
    if (!is_empty(certificate)) conn["client_certificate_path"] = _home_expanded(certificate);
  } else {
    if (is_empty(account) || is_empty(access_key)) throw InvalidConnectionConfig(missing);
    _refuse_setting_breaker(account, "account", false);
    _refuse_setting_breaker(access_key, "access_key", false, true);
    if (!is_empty(endpoint_url)) _refuse_setting_breaker(endpoint_url, "endpoint_url", true);
    std::string conn_str;
    if (!is_empty(endpoint_url)) {
      conn_str = std::string("DefaultEndpointsProtocol=") +
                 (_text_starts_with(endpoint_url, "https") ? "https" : "http") +
                 ";AccountName=" + text_form(account) + ";AccountKey=" + text_form(access_key) +
                 ";BlobEndpoint=" + text_form(endpoint_url) + ";";
    } else {
      conn_str = "DefaultEndpointsProtocol=https;AccountName=" + text_form(account) +
                 ";AccountKey=" + text_form(access_key) + ";EndpointSuffix=" +
                 AZURE_ENDPOINT_SUFFIX + ";";
    }
    conn["conn_str"] = conn_str;
  }

  Value metadata = Value::object();
  metadata["type"] = "azure";
  metadata["container"] = container;
  metadata["account"] = account;
  metadata["object_base"] = _object_base("azure", container, prefix);
  return {json_text(conn), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// SFTP and the local filesystem

SlingConnection Linkwright::_map_sftp(const Value& output) const {
  _require_output(output);
  const Value host = member(output, "host");
  const Value port = _default_when_absent(output, "port", 22);
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  const Value private_key = member(output, "private_key");
  const Value path = _default_when_absent(output, "path", "/");
  if (is_empty(host) || is_empty(user)) throw InvalidConnectionConfig("sftp: missing host or user");
  if (is_empty(password) && is_empty(private_key)) {
    throw InvalidConnectionConfig(
        "sftp: no credential — set password or private_key (path to, or inline, an SSH key)");
  }

  Value conn = Value::object();
  conn["type"] = "sftp";
  conn["host"] = host;
  conn["port"] = port;
  conn["user"] = user;
  _add_when_not_empty(conn, "password", password);
  if (!is_empty(private_key)) {
    // The key itself (a PEM-style block) or the path of a key file.
    const std::string key = text_form(private_key);
    conn["private_key"] =
        text::starts_with(text::lstrip(key), "-----") ? key : paths::expand_home(key);
  }
  _add_when_not_empty(conn, "passphrase", member(output, "passphrase"));

  // The path runs on from the port, so it needs its own "/" to stay a path of that server.
  std::string path_text = text_form(path);
  if (!text::starts_with(path_text, "/")) path_text = "/" + path_text;
  Value metadata = Value::object();
  metadata["type"] = "sftp";
  metadata["host"] = host;
  metadata["path"] = path;
  metadata["object_base"] = "sftp://" + text_form(host) + ":" + text_form(port) + path_text;
  return {json_text(conn), std::move(metadata)};
}

SlingConnection Linkwright::_map_filesystem(const Value& output) const {
  _require_output(output);
  const Value path_value = member(output, "path");
  if (is_empty(path_value)) throw InvalidConnectionConfig("filesystem: missing path");
  const std::string path = _home_expanded(path_value);
  if (!text::starts_with(path, "/")) {
    throw InvalidConnectionConfig("filesystem: path must be absolute (got: " + path + ")");
  }
  // Every check is done before the folder is made, so a refused output leaves nothing behind.
  paths::make_dirs(path);
  Value metadata = Value::object();
  metadata["type"] = "filesystem";
  metadata["path"] = path;
  return {"file://" + path, std::move(metadata)};
}

}  // namespace qel::integration::linkwright
