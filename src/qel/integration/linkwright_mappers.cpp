// The mappers of the warehouses and query engines (object stores and file connections are
// linkwright_stores.cpp). Each reads only its output (at most it tests whether a key file exists)
// and returns the connection string with its metadata, or refuses with a message that begins with
// the engine's name.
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

// A first non-empty value as lower-cased text, the empty text when there is none.
std::string _lower_word(const Value& output, const char* key) {
  // The empty-text fallback lets callers compare at once with a plain word: a missing `driver`
  // gives "", and "HTTP" gives "http".
  return text::lower(text_form(first_non_empty(output, {key}, Value(""))));
}

// A whole number written in decimal, with optional surrounding blanks, sign and "_" between
// digits; nullopt for anything else or a number beyond the range of a port-sized integer.
std::optional<long long> _whole_number(const std::string& written) {
  // Digits are gathered without sign and underscores, then converted once: "1_521" gives 1521,
  // while "_1", "1_" and "1__5" are refused.
  std::string digits;
  const std::string s = text::strip(written);
  std::size_t i = 0;
  bool negative = false;
  // One sign at most is consumed, so the second sign of "+-5" reaches the loop and is refused
  // there.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool previous_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      // An underscore is accepted only after a digit, and accepting one clears this flag until the
      // next digit.
      previous_digit = true;
    } else if (c == '_' && previous_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      previous_digit = false;
    } else {
      return std::nullopt;
    }
  }
  // Blank text or a lone sign leaves no digits; without this test strtoll would turn it into 0.
  if (digits.empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look out of range.
  errno = 0;
  const long long n = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  // The parsed value is zero or more, so negating it cannot overflow.
  return negative ? -n : n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ClickHouse: native TCP as a URL, or the HTTP interface as a JSON object around its URL.

SlingConnection Linkwright::_map_clickhouse(const Value& output) const {
  require_output(output);
  // A default for an absent key does not replace a value that is present but empty, whereas
  // first_non_empty passes over empty values.
  const Value host = default_when_absent(output, "host", "localhost");
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  // The dbt adapter names the database `schema`.
  const Value database = first_non_empty(output, {"database", "schema"});
  // `false` counts as empty, so `secure: false` and a missing key both mean a plain connection.
  const bool secure = !is_empty(member(output, "secure"));
  // The password is not required, since ClickHouse users may have none.
  if (is_empty(user) || is_empty(database)) {
    throw InvalidConnectionConfig("clickhouse: missing user or database");
  }
  // User and password are escaped so that an "@" or ":" inside them cannot end their part of the
  // URL. password_part brings its own colon, so none is added here.
  const std::string credentials = escape_value(user) + password_part(password) + "@";

  Value metadata = Value::object();
  metadata["type"] = "clickhouse";
  // ClickHouse has one level of naming, so the same value stands as both database and schema.
  metadata["database"] = database;
  metadata["schema"] = database;

  // The HTTP form returns from inside this block, so the query options built further down belong
  // to the native form alone.
  if (_lower_word(output, "driver") == "http") {
    const Value port = first_non_empty(output, {"port"}, Value(secure ? 8443 : 8123));
    const std::string url = std::string(secure ? "https" : "http") + "://" + credentials + host_piece(host) + ":" +
                            port_piece("clickhouse", port) + "/" + escape_value(database);
    Value conn = Value::object();
    conn["type"] = "clickhouse";
    conn["http_url"] = url;
    return {json_text(conn), std::move(metadata)};
  }

  const Value port = default_when_absent(output, "port", 9000);
  std::string url = "clickhouse://" + credentials + host_piece(host) + ":" + port_piece("clickhouse", port) + "/" +
                    escape_value(database);
  // The options are gathered first so that "?" is added only when there is one. With `secure:
  // true` and `verify: false` the URL ends in "?secure=true&skip_verify=true".
  Pairs query;
  if (secure) query.emplace_back("secure", "true");
  // A missing `verify` means verify; only an explicit empty value turns checking off.
  const Value* verify = find(output, "verify");
  if (verify && is_empty(*verify)) query.emplace_back("skip_verify", "true");
  if (!query.empty()) url += "?" + text::query_encode(query);
  return {std::move(url), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// Snowflake: password as a URL; key pair, browser and OAuth sign-in as JSON objects.

SlingConnection Linkwright::_map_snowflake(const Value& output) const {
  require_output(output);
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  // The path comes before the inline key, so when both are set the inline key is ignored.
  const Value key_source = first_non_empty(output, {"private_key_path", "private_key"});
  const Value authenticator = member(output, "authenticator");
  const Value account = member(output, "account");
  const Value database = member(output, "database");
  const Value schema = member(output, "schema");
  const Value warehouse = member(output, "warehouse");

  // These checks run before a sign-in form is chosen, so each form below can rely on user,
  // account, database and warehouse.
  if (is_empty(user) || is_empty(account) || is_empty(database)) {
    throw InvalidConnectionConfig("snowflake: missing user, account, or database");
  }
  // One of the three is enough to pass here; whether an authenticator can be used, or has its
  // token, is decided in its own branch.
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
  // The schema is kept as the profile gives it, even when empty, while the stage falls back to
  // PUBLIC: database "analytics" without a schema gives "ANALYTICS.PUBLIC.QEL_STAGING".
  metadata["schema"] = schema;
  // Unquoted Snowflake identifiers resolve upper-cased, so the stage is named that way.
  const std::string internal_stage = text::upper(text_form(database)) + "." +
                                     (is_empty(schema) ? std::string("PUBLIC") : text::upper(text_form(schema))) +
                                     ".QEL_STAGING";
  const Value role = member(output, "role");

  // A key wins over both authenticator and password: when it is set, this branch returns without
  // looking at them.
  if (!is_empty(key_source)) {
    std::string key = text_form(key_source);
    // This mirrors the order in first_non_empty: when private_key_path is set, the text is a path,
    // otherwise it is the key itself and must not be treated as a file name.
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
    // For a key file this holds the expanded path, not the file's contents, which are not read
    // here.
    conn["private_key"] = key;
    conn["database"] = database;
    conn["warehouse"] = warehouse;
    conn["internal_stage"] = internal_stage;
    add_when_not_empty(conn, "private_key_passphrase", member(output, "private_key_passphrase"));
    add_when_not_empty(conn, "role", role);
    add_when_not_empty(conn, "schema", schema);
    return {json_text(conn), std::move(metadata)};
  }

  if (!is_empty(authenticator)) {
    const std::string method = text::lower(text_form(authenticator));
    // This object is common to browser and OAuth sign-in. For another authenticator it is dropped,
    // and the URL form below is used if there is a password.
    Value conn = Value::object();
    conn["type"] = "snowflake";
    conn["account"] = account;
    conn["user"] = user;
    conn["database"] = database;
    conn["warehouse"] = warehouse;
    conn["internal_stage"] = internal_stage;
    add_when_not_empty(conn, "role", role);
    add_when_not_empty(conn, "schema", schema);
    if (method == "externalbrowser") {
      conn["authenticator"] = "externalbrowser";
      return {json_text(conn), std::move(metadata)};
    }
    if (method == "oauth") {
      const Value token = member(output, "token");
      // The earlier credential check was satisfied by the authenticator alone, so a missing token
      // has to be caught here.
      if (is_empty(token)) {
        throw InvalidConnectionConfig("snowflake: authenticator 'oauth' requires token (the OAuth access token)");
      }
      conn["authenticator"] = "oauth";
      conn["token"] = token;
      return {json_text(conn), std::move(metadata)};
    }
    // With a password, another authenticator such as "snowflake" falls through to the password
    // URL, which does not carry the authenticator's name.
    if (is_empty(password)) {
      throw InvalidConnectionConfig("snowflake: authenticator '" + text_form(authenticator) +
                                    "' is not supported on QEL's extraction lane — use password, private_key_path, "
                                    "externalbrowser, or oauth");
    }
  }

  // The password is not empty here: the key form has returned, an authenticator without one has
  // returned or thrown, and with neither the credential check demanded it.
  Pairs query{{"warehouse", text_form(warehouse)}, {"internal_stage", internal_stage}};
  if (!is_empty(role)) query.emplace_back("role", text_form(role));
  std::string url = "snowflake://" + escape_value(user) + ":" + escape_value(password) + "@" + escape_value(account) +
                    "?" + text::query_encode(query);
  return {std::move(url), std::move(metadata)};
}

// ---------------------------------------------------------------------------------------------
// BigQuery and Databricks

SlingConnection Linkwright::_map_bigquery(const Value& output) const {
  require_output(output);
  // The first non-empty name wins, so `project` hides `project_id`, and both hide `database`.
  const Value project = first_non_empty(output, {"project", "project_id", "database"});
  const Value dataset = first_non_empty(output, {"dataset", "schema"});
  if (is_empty(project) || is_empty(dataset)) {
    throw InvalidConnectionConfig("bigquery: missing project or dataset");
  }
  const Value location = member(output, "location");
  Value metadata = Value::object();
  metadata["type"] = "bigquery";
  // database_name and identity_of look the project up under this key, not under "database", so
  // renaming it would leave both without a value.
  metadata["project"] = project;
  metadata["dataset"] = dataset;
  metadata["schema"] = dataset;

  const Value keyfile_json = member(output, "keyfile_json");
  // An inline key takes precedence over `keyfile` and `method`: this branch returns before either
  // is read.
  if (!is_empty(keyfile_json)) {
    Value conn = Value::object();
    conn["type"] = "bigquery";
    conn["project"] = project;
    conn["dataset"] = dataset;
    conn["key_body"] = key_body(keyfile_json);
    add_when_not_empty(conn, "location", location);
    return {json_text(conn), std::move(metadata)};
  }

  const Value keyfile = member(output, "keyfile");
  const Value method = member(output, "method");
  // Only this exact method demands a key file. Any other method without one goes on to a URL that
  // has no key_file option.
  if (method.is_string() && method.get<std::string>() == "service-account" && is_empty(keyfile)) {
    throw InvalidConnectionConfig(
        "bigquery: method 'service-account' requires keyfile (path to the service account JSON)");
  }
  Pairs query{{"dataset", text_form(dataset)}};
  if (!is_empty(keyfile)) {
    // The home sign is expanded before the existence test, and the expanded path is also what goes
    // into the URL.
    const std::string path = home_expanded(keyfile);
    if (!paths::exists(path)) throw InvalidConnectionConfig("bigquery: keyfile not found: " + path);
    query.emplace_back("key_file", path);
  }
  if (!is_empty(location)) query.emplace_back("location", text_form(location));
  std::string url =
      "bigquery://" + escape_value(project) + "/" + escape_value(dataset) + "?" + text::query_encode(query);
  return {std::move(url), std::move(metadata)};
}

// Accepts sign-in by personal access token alone and returns a JSON object. The metadata names the
// database under "catalog", where database_name and identity_of look for it.
SlingConnection Linkwright::_map_databricks(const Value& output) const {
  require_output(output);
  const Value host = member(output, "host");
  const Value token = member(output, "token");
  const Value catalog = member(output, "catalog");
  const Value schema = member(output, "schema");
  const Value http_path = member(output, "http_path");
  // Runs before the check for missing fields, so that an OAuth profile is told about the token it
  // needs rather than given the general list. A client_id beside a token is accepted unless
  // auth_type says oauth.
  if (_lower_word(output, "auth_type") == "oauth" || (!is_empty(member(output, "client_id")) && is_empty(token))) {
    throw InvalidConnectionConfig(
        "databricks: OAuth works in the dbt lane, but QEL's extraction lane requires a PAT token "
        "— set token (a personal access token) on this output");
  }
  if (is_empty(host) || is_empty(token) || is_empty(catalog) || is_empty(schema) || is_empty(http_path)) {
    throw InvalidConnectionConfig("databricks: missing host, token, catalog, schema, or http_path");
  }
  Value conn = Value::object();
  conn["type"] = "databricks";
  conn["host"] = host;
  conn["port"] = default_when_absent(output, "port", 443);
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
  require_output(output);
  // `server` is preferred to `host`, and either may carry an instance name, which is split off
  // below.
  Value host = first_non_empty(output, {"server", "host"}, Value("localhost"));
  const Value port = default_when_absent(output, "port", 1433);
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  const Value database = member(output, "database");
  if (is_empty(database)) throw InvalidConnectionConfig("sqlserver: missing database");

  // SERVER\INSTANCE names a named instance on that host.
  std::string instance;
  const std::string host_text = text_form(host);
  // For "db1\SALES" the host becomes "db1" and the instance "SALES"; without a backslash the host
  // stays as the profile gave it.
  if (const std::size_t slash = host_text.find('\\'); slash != std::string::npos) {
    host = host_text.substr(0, slash);
    instance = host_text.substr(slash + 1);
  }
  // Unless the profile says otherwise, the link is encrypted and the server's certificate checked.
  const Value encrypt = default_when_absent(output, "encrypt", true);
  const Value trust_cert = default_when_absent(output, "trust_cert", false);

  Value conn = Value::object();
  conn["type"] = "sqlserver";
  conn["host"] = host;
  conn["port"] = port;
  conn["database"] = database;
  // The two flags become words, with `false` counted as empty: `encrypt: false` gives "disable",
  // and a missing `encrypt` gives "true" through its default.
  conn["encrypt"] = is_empty(encrypt) ? "disable" : "true";
  conn["trust_server_certificate"] = is_empty(trust_cert) ? "false" : "true";
  if (!instance.empty()) conn["instance"] = instance;

  // The value keeps its case and must match the names below exactly. An unmatched one ends in the
  // last branch, which asks for user and password.
  const std::string sign_in = text_form(first_non_empty(output, {"authentication"}, Value("")));
  // Windows sign-in is tested first and wins over `authentication`; it sends neither user nor
  // password.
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
      throw InvalidConnectionConfig("sqlserver: service principal auth needs client_id, tenant_id, and client_secret");
    }
    conn["fedauth"] = "ActiveDirectoryServicePrincipal";
    // The tenant travels inside the user name: client "app" in tenant "corp" signs in as
    // "app@corp", with the client secret as its password.
    conn["user"] = text_form(client_id) + "@" + text_form(tenant_id);
    conn["password"] = client_secret;
  } else {
    // This covers a plain SQL login, where a missing half is refused here instead of at connection
    // time.
    if (is_empty(user) || is_empty(password)) {
      throw InvalidConnectionConfig(
          "sqlserver: missing user or password — set them for SQL auth, or use windows_login / "
          "authentication for AD auth");
    }
    conn["user"] = user;
    conn["password"] = password;
  }

  Value metadata = Value::object();
  // _map_fabric passes its output through here, so a Fabric output also carries the type
  // "sqlserver", and its refusals begin with that name.
  metadata["type"] = "sqlserver";
  metadata["database"] = database;
  metadata["schema"] = default_when_absent(output, "schema", "dbo");
  return {json_text(conn), std::move(metadata)};
}

// Fabric warehouses speak the SQL Server protocol; downstream they are SQL Server connections.
SlingConnection Linkwright::_map_fabric(const Value& output) const { return _map_sqlserver(output); }

// ---------------------------------------------------------------------------------------------
// Oracle: always an explicit service name or a whole connect descriptor, never a URL path that the
// driver would read as a SID.

SlingConnection Linkwright::_map_oracle(const Value& output) const {
  require_output(output);
  const Value connection_string = member(output, "connection_string");
  // EZConnect may carry the credentials in front: "user/password@host:port/service". They are
  // taken out (the last "@" ends them, so a password may hold one) and stand for the profile's
  // user and password; every text shown afterwards has the password masked.
  std::string ez_text;   // the connection string less its credentials
  std::string ez_shown;  // the connection string as messages show it
  Value user = member(output, "user");
  Value password = member(output, "password");
  if (!is_empty(connection_string)) {
    ez_text = text::strip(text_form(connection_string));
    ez_shown = ez_text;
    // A text starting with "(" is a whole descriptor, in which an "@" does not mark credentials,
    // so it is not split.
    const std::size_t at = text::starts_with(ez_text, "(") ? std::string::npos : ez_text.rfind('@');
    if (at != std::string::npos) {
      const std::string credentials = ez_text.substr(0, at);
      ez_text = ez_text.substr(at + 1);
      // The first slash ends the user name, so the password may hold slashes and "@" signs:
      // "scott/p@s/s@db/orcl" gives user "scott", password "p@s/s" and the rest "db/orcl".
      const std::size_t slash = credentials.find('/');
      const std::string cs_user = credentials.substr(0, slash);
      const std::string cs_password = slash == std::string::npos ? "" : credentials.substr(slash + 1);
      // Each half replaces the profile's value only when it is present, so "scott@db/orcl" still
      // uses the profile's password.
      if (!cs_user.empty()) user = cs_user;
      if (!cs_password.empty()) password = cs_password;
      // Built anew from the user, the mask and the rest, so the refusals below can quote it
      // without showing the password.
      ez_shown = cs_user + (slash == std::string::npos ? "" : "/" + std::string(secrets::MASK)) + "@" + ez_text;
    }
  }
  // This check has to follow the split above, or a profile with its credentials only in the
  // connection string would be refused.
  if (is_empty(user) || is_empty(password)) {
    throw InvalidConnectionConfig("oracle: missing user or password");
  }
  const Value tns_name = member(output, "tns_name");
  const Value service = first_non_empty(output, {"service", "database"});
  // The default is the user settled above, which may come from the connection string: an Oracle
  // user's own schema bears the user's name.
  const Value schema = default_when_absent(output, "schema", user);

  Value conn = Value::object();
  conn["type"] = "oracle";
  conn["user"] = user;
  conn["password"] = password;
  if (_lower_word(output, "protocol") == "tcps") conn["auth_type"] = "TCPS";

  // The lambda holds conn by reference and writes it out when called, so each form must fill in
  // its fields before calling it.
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
      // The descriptor is passed on whole and not searched for its service name. The metadata
      // takes the profile's service, or the descriptor text itself when there is none.
      conn["tns"] = text;
      return result(is_empty(service) ? Value(text) : service);
    }
    // EZConnect: [//]host[:port]/service
    const std::string rest = text.substr(std::min(text.find_first_not_of('/'), text.size()));
    // For "//db:1522/orcl" the leading slashes are gone by now, so this slash parts "db:1522" from
    // "orcl", and the colon then parts host from port.
    const std::size_t slash = rest.find('/');
    const std::string host_port = rest.substr(0, slash);
    const std::string service_name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const std::size_t colon = host_port.find(':');
    const std::string host = host_port.substr(0, colon);
    const std::string port_text = colon == std::string::npos ? "" : host_port.substr(colon + 1);
    // A bare word such as "db" has no slash and so no service name; it is refused here rather than
    // taken for an alias.
    if (host.empty() || service_name.empty()) {
      throw InvalidConnectionConfig(
          "oracle: connection_string '" + ez_shown +
          "' is not EZConnect ('host[:port]/service') or a full '(DESCRIPTION=...)' descriptor");
    }
    // The default also stands when a colon has nothing after it: "db:/orcl" connects to port 1521.
    long long port = 1521;
    if (!port_text.empty()) {
      // Text with stray characters, such as "15x", gives no number and is refused, instead of
      // being cut to 15.
      const auto number = _whole_number(port_text);
      if (!number) {
        throw InvalidConnectionConfig("oracle: connection_string '" + ez_shown + "' has port '" + port_text +
                                      "', which is not a whole number");
      }
      port = *number;
    }
    conn["host"] = host;
    conn["port"] = port;
    conn["service_name"] = service_name;
    // The service named in the connection string goes into the metadata, and a `service` in the
    // profile is not consulted for this form.
    return result(service_name);
  }

  // Reached only without a connection string, which takes precedence over tns_name; tns_name in
  // turn takes precedence over the separate host, port and service.
  if (!is_empty(tns_name)) {
    const std::string text = text::strip(text_form(tns_name));
    if (!text::starts_with(text, "(")) {
      throw InvalidConnectionConfig(
          "oracle: tns_name '" + text_form(tns_name) +
          "' looks like a tnsnames.ora alias — QEL cannot resolve those. Paste the full "
          "'(DESCRIPTION=...)' entry as tns_name, or use connection_string or host/port/service "
          "instead.");
    }
    // From here a descriptor in tns_name is treated like one in connection_string, including the
    // fallback to its own text as the service.
    conn["tns"] = text;
    return result(is_empty(service) ? Value(text) : service);
  }

  // The service has no default, unlike host and port, because nothing else in the profile would
  // name the database to open.
  if (is_empty(service)) {
    throw InvalidConnectionConfig(
        "oracle: missing service — set service (or database), connection_string, or tns_name");
  }
  conn["host"] = default_when_absent(output, "host", "localhost");
  conn["port"] = default_when_absent(output, "port", 1521);
  conn["service_name"] = service;
  return result(service);
}

// ---------------------------------------------------------------------------------------------
// Trino and Athena

SlingConnection Linkwright::_map_trino(const Value& output) const {
  require_output(output);
  const Value host = default_when_absent(output, "host", "localhost");
  const Value port = default_when_absent(output, "port", 8080);
  const Value user = member(output, "user");
  const Value catalog = first_non_empty(output, {"catalog", "database"});
  // The host is tested despite its default, because the default fills in for a missing key and not
  // for one that is set but empty.
  if (is_empty(host) || is_empty(user) || is_empty(catalog)) {
    throw InvalidConnectionConfig("trino: missing host, user, or catalog");
  }
  // Refused before any address is built; otherwise the token method would be dropped in silence
  // and the connection tried with the user alone.
  if (_lower_word(output, "method") == "jwt") {
    throw InvalidConnectionConfig(
        "trino: method 'jwt' is unsupported on QEL's extraction lane (dbt lane only) — use "
        "user/password over http_scheme: https for federation");
  }
  const Value schema = default_when_absent(output, "schema", "default");
  const Value password = member(output, "password");

  Value conn = Value::object();
  conn["type"] = "trino";
  // Trino takes a password only over HTTPS, so a password always means the HTTPS address.
  if (_lower_word(output, "http_scheme") == "https" || !is_empty(password)) {
    conn["http_url"] = "https://" + escape_value(user) + password_part(password) + "@" + host_piece(host) + ":" +
                       port_piece("trino", port);
  } else {
    conn["host"] = host;
    conn["port"] = port;
    conn["user"] = user;
  }
  conn["catalog"] = catalog;
  conn["schema"] = schema;
  Value metadata = Value::object();
  metadata["type"] = "trino";
  // The catalog is stored as "database", the key under which database_name and identity_of look
  // for Trino's top level.
  metadata["database"] = catalog;
  metadata["schema"] = schema;
  return {json_text(conn), std::move(metadata)};
}

// Takes the Athena database from `schema` first and from `database` otherwise, and sets a catalog
// only when the profile has both.
SlingConnection Linkwright::_map_athena(const Value& output) const {
  require_output(output);
  const Value database = first_non_empty(output, {"schema", "database"});
  const Value staging = first_non_empty(output, {"s3_staging_dir", "staging_location"});
  const Value region = first_non_empty(output, {"region_name", "region"});
  if (is_empty(database)) throw InvalidConnectionConfig("athena: missing schema (the Athena database)");
  if (is_empty(staging)) {
    throw InvalidConnectionConfig("athena: missing s3_staging_dir (S3 path for query results)");
  }
  if (is_empty(region)) throw InvalidConnectionConfig("athena: missing region_name");

  Value conn = Value::object();
  conn["type"] = "athena";
  conn["database"] = database;
  // Without a data folder of its own, the data goes to the staging location, which has already
  // been checked.
  conn["data_location"] = first_non_empty(output, {"s3_data_dir", "data_location"}, staging);
  conn["staging_location"] = staging;
  conn["region"] = region;
  const Value key_id = member(output, "aws_access_key_id");
  const Value secret = member(output, "aws_secret_access_key");
  // The key pair is sent whole or not at all; half a pair is left out, and no refusal is raised
  // for missing keys.
  if (!is_empty(key_id) && !is_empty(secret)) {
    conn["access_key_id"] = key_id;
    conn["secret_access_key"] = secret;
  }
  add_when_not_empty(conn, "session_token", member(output, "aws_session_token"));
  add_when_not_empty(conn, "profile", member(output, "aws_profile_name"));
  add_when_not_empty(conn, "workgroup", member(output, "work_group"));
  // With both, dbt's database is the data catalog and its schema the Athena database.
  const Value dbt_database = member(output, "database");
  // With schema "sales" and database "lake", the Athena database is "sales" and the catalog
  // "lake". With database "sales" alone, no catalog is set, and identity_of falls back to
  // "awsdatacatalog".
  if (!is_empty(dbt_database) && !is_empty(member(output, "schema"))) {
    conn["catalog"] = dbt_database;
  }

  Value metadata = Value::object();
  metadata["type"] = "athena";
  // This is the Athena database and not the catalog, so database_name answers with the same name
  // as the schema.
  metadata["database"] = database;
  metadata["schema"] = database;
  return {json_text(conn), std::move(metadata)};
}

}  // namespace qel::integration::linkwright
