// The mappers of the object stores and file connections. Each reads only its output (at most it
// tests whether a key file exists, the GCS mapper registers an emulator host and the filesystem
// mapper creates its folder) and returns the connection string with its metadata, or refuses with
// a message that begins with the engine's name.
#include <string>

#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/integration/linkwright_reading.hpp"

namespace qel::integration::linkwright {

using namespace detail;

namespace {

bool _text_starts_with(const Value& v, std::string_view prefix) { return text::starts_with(text_form(v), prefix); }

// "s3://bucket" plus "/" and the prefix without its outer slashes, when there is a prefix.
std::string _object_base(const std::string& scheme, const Value& bucket, const Value& prefix) {
  std::string base = scheme + "://" + text_form(bucket);
  if (!is_empty(prefix)) base += "/" + text::strip(text_form(prefix), "/");
  return base;
}

// The public Azure cloud.
constexpr const char* AZURE_BLOB_HOST_SUFFIX = ".blob.core.windows.net";
constexpr const char* AZURE_ENDPOINT_SUFFIX = "core.windows.net";

}  // namespace

// ---------------------------------------------------------------------------------------------
// S3 and Google Cloud Storage

SlingConnection Linkwright::_map_s3(const Value& output) const {
  require_output(output);
  const Value bucket = member(output, "bucket");
  const Value prefix = default_when_absent(output, "prefix", "");
  if (is_empty(bucket)) throw InvalidConnectionConfig("s3: missing bucket");

  Value conn = Value::object();
  conn["type"] = "s3";
  conn["bucket"] = bucket;
  conn["region"] = default_when_absent(output, "region", "us-east-1");
  add_when_not_empty(conn, "access_key_id", member(output, "access_key_id"));
  add_when_not_empty(conn, "secret_access_key", member(output, "secret_access_key"));
  add_when_not_empty(conn, "session_token", member(output, "session_token"));
  add_when_not_empty(conn, "profile", member(output, "profile"));
  add_when_not_empty(conn, "endpoint", member(output, "endpoint_url"));

  Value metadata = Value::object();
  metadata["type"] = "s3";
  metadata["bucket"] = bucket;
  metadata["prefix"] = prefix;
  metadata["object_base"] = _object_base("s3", bucket, prefix);
  return {json_text(conn), std::move(metadata)};
}

SlingConnection Linkwright::_map_gcs(const Value& output) const {
  require_output(output);
  const Value bucket = member(output, "bucket");
  const Value prefix = default_when_absent(output, "prefix", "");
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
  add_when_not_empty(metadata, "endpoint", endpoint);

  // The transfer tool reads no credentials from a gs:// URL, so both key forms travel as members.
  Value conn = Value::object();
  conn["type"] = "gs";
  conn["bucket"] = bucket;
  if (!is_empty(keyfile_json)) {
    conn["key_body"] = key_body(keyfile_json);
  } else {
    if (is_empty(keyfile)) {
      throw InvalidConnectionConfig("gcs: keyfile required (path to service account JSON; or keyfile_json inline)");
    }
    const std::string path = home_expanded(keyfile);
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
    bad = bad || (eq != std::string::npos && !(padding_only && text.find_first_not_of('=', eq) == std::string::npos));
  }
  if (bad) {
    throw InvalidConnectionConfig("azure: " + key +
                                  " holds a ';' or '=' that would add a setting to the "
                                  "connection string; correct it in profiles.yml");
  }
}
}  // namespace

SlingConnection Linkwright::_map_azure(const Value& output) const {
  require_output(output);
  const Value container = member(output, "container");
  const Value account = member(output, "account");
  const Value access_key = member(output, "access_key");
  const Value prefix = default_when_absent(output, "prefix", "");
  const Value endpoint_url = member(output, "endpoint_url");
  const Value connection_string = member(output, "connection_string");
  const Value sas = first_non_empty(output, {"sas_token", "sas_url"});
  const Value tenant_id = member(output, "tenant_id");
  const Value client_id = member(output, "client_id");
  const Value client_secret = member(output, "client_secret");
  const Value certificate = member(output, "client_certificate_path");
  const std::string missing = "azure: missing container, account, or access_key";
  if (is_empty(container)) throw InvalidConnectionConfig(missing);

  Value conn = Value::object();
  conn["type"] = "azure";
  conn["container"] = container;
  add_when_not_empty(conn, "account", account);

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
      _refuse_setting_breaker(sas, is_empty(member(output, "sas_token")) ? "sas_url" : "sas_token", true);
      service_url = "https://" + escape_value(account) + AZURE_BLOB_HOST_SUFFIX + "/?" + text::lstrip(sas_text, "?");
    }
    conn["sas_svc_url"] = service_url;
  } else if (!is_empty(tenant_id) || !is_empty(client_id) || !is_empty(client_secret) || !is_empty(certificate)) {
    if (is_empty(tenant_id) || is_empty(client_id) || (is_empty(client_secret) && is_empty(certificate))) {
      throw InvalidConnectionConfig(
          "azure: service principal auth needs tenant_id, client_id, and client_secret (or "
          "client_certificate_path)");
    }
    conn["tenant_id"] = tenant_id;
    conn["client_id"] = client_id;
    add_when_not_empty(conn, "client_secret", client_secret);
    if (!is_empty(certificate)) conn["client_certificate_path"] = home_expanded(certificate);
  } else {
    if (is_empty(account) || is_empty(access_key)) throw InvalidConnectionConfig(missing);
    _refuse_setting_breaker(account, "account", false);
    _refuse_setting_breaker(access_key, "access_key", false, true);
    if (!is_empty(endpoint_url)) _refuse_setting_breaker(endpoint_url, "endpoint_url", true);
    std::string conn_str;
    if (!is_empty(endpoint_url)) {
      conn_str = std::string("DefaultEndpointsProtocol=") +
                 (_text_starts_with(endpoint_url, "https") ? "https" : "http") + ";AccountName=" + text_form(account) +
                 ";AccountKey=" + text_form(access_key) + ";BlobEndpoint=" + text_form(endpoint_url) + ";";
    } else {
      conn_str = "DefaultEndpointsProtocol=https;AccountName=" + text_form(account) +
                 ";AccountKey=" + text_form(access_key) + ";EndpointSuffix=" + AZURE_ENDPOINT_SUFFIX + ";";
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
  require_output(output);
  const Value host = member(output, "host");
  const Value port = default_when_absent(output, "port", 22);
  const Value user = member(output, "user");
  const Value password = member(output, "password");
  const Value private_key = member(output, "private_key");
  const Value path = default_when_absent(output, "path", "/");
  if (is_empty(host) || is_empty(user)) throw InvalidConnectionConfig("sftp: missing host or user");
  if (is_empty(password) && is_empty(private_key)) {
    throw InvalidConnectionConfig("sftp: no credential — set password or private_key (path to, or inline, an SSH key)");
  }

  Value conn = Value::object();
  conn["type"] = "sftp";
  conn["host"] = host;
  conn["port"] = port;
  conn["user"] = user;
  add_when_not_empty(conn, "password", password);
  if (!is_empty(private_key)) {
    // The key itself (a PEM-style block) or the path of a key file.
    const std::string key = text_form(private_key);
    conn["private_key"] = text::starts_with(text::lstrip(key), "-----") ? key : paths::expand_home(key);
  }
  add_when_not_empty(conn, "passphrase", member(output, "passphrase"));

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
  require_output(output);
  const Value path_value = member(output, "path");
  if (is_empty(path_value)) throw InvalidConnectionConfig("filesystem: missing path");
  const std::string path = home_expanded(path_value);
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
