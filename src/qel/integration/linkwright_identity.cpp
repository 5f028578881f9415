// What a mapped connection reaches, told apart from what the output is called: the ledger and the
// metadata store key every landing by it, and retract drops only where it still agrees.
#include <map>
#include <string>

#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"
#include "qel/core/value.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/integration/linkwright_reading.hpp"

namespace qel::integration::linkwright {

namespace {

// A member of the connection's JSON object, or "" (the connection string is a URL, or lacks it).
std::string json_member(const Value& json, const char* key) { return value_text(member(json, key)); }

// "host:port" of a netloc (an IPv6 host in brackets), the host lower-cased; "" when it has none.
std::string server_of_netloc(const std::string& netloc) {
  const auto host = urls::hostname(netloc);
  if (!host) return "";
  std::string out = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  if (const auto port = urls::port(netloc)) out += ":" + std::to_string(*port);
  return out;
}

// The server a connection string names: its JSON object's host and port (or the host of its
// `http_url`), else the host and port of the URL.
std::string server_of(const std::string& url, const Value& json) {
  if (json.is_object()) {
    if (const std::string http = json_member(json, "http_url"); !http.empty())
      return server_of_netloc(urls::split_url(http).netloc);
    std::string host = text::ascii_lower(json_member(json, "host"));
    if (host.empty()) return "";
    if (const std::string port = json_member(json, "port"); !port.empty()) host += ":" + port;
    return host;
  }
  return server_of_netloc(urls::split_url(url).netloc);
}

}  // namespace

std::string identity_of(const SlingConnection& conn) {
  const Value& meta = conn.metadata;
  const std::string type = text::ascii_lower(value_text(member(meta, "type")));
  if (type == "duckdb" && text::starts_with(conn.url, "motherduck://"))
    return "md:" + value_text(member(meta, "database"));
  if (type == "duckdb" || type == "sqlite") {
    const std::string file = value_text(member(meta, "database"));
    return file.empty() || file == ":memory:" ? file : paths::realpath(file);
  }
  if (Linkwright::FILESYSTEMS.count(type)) {
    const std::string folder = value_text(member(meta, "path"));
    return folder.empty() ? "" : paths::realpath(folder);
  }
  if (Linkwright::CLOUD_STORAGE.count(type)) {
    std::string base = value_text(member(meta, "object_base"));
    // One container name may be taken in many storage accounts.
    if (const std::string account = value_text(member(meta, "account")); !account.empty() && type == "azure")
      base = "azure://" + account + "/" + base.substr(std::string("azure://").size());
    return base;
  }
  Value json;
  if (text::starts_with(text::lstrip(conn.url), "{")) {
    try {
      json = parse_json(conn.url);
    } catch (const std::exception&) {
      json = Value();
    }
  }
  // The place the output's schemas live in, beyond the server: a database of its own where a
  // relation cannot reach across databases (a PostgreSQL database, a Snowflake database, a
  // catalog); none where the schema is all there is (MySQL's and ClickHouse's databases are
  // schemas, BigQuery's project is the server and its dataset the schema).
  static const std::map<std::string, std::string> NAMESPACE_KEY = {
      {"postgres", "database"}, {"redshift", "database"}, {"snowflake", "database"}, {"sqlserver", "database"},
      {"fabric", "database"},   {"trino", "database"},    {"databricks", "catalog"}, {"oracle", "service"}};
  std::string server;
  if (type == "snowflake") {
    server = text::ascii_lower(json.is_object() ? json_member(json, "account")
                                                : urls::hostname(urls::split_url(conn.url).netloc).value_or(""));
  } else if (type == "bigquery") {
    server = value_text(member(meta, "project"));
  } else if (type == "athena") {
    server = json_member(json, "region") + "/" + value_text(member(json, "catalog"), "awsdatacatalog");
  } else if (type == "oracle" && !json_member(json, "tns").empty()) {
    server = json_member(json, "tns");
  } else {
    server = server_of(conn.url, json);
  }
  std::string identity = type + "://" + server;
  if (const auto key = NAMESPACE_KEY.find(type); key != NAMESPACE_KEY.end())
    identity += "/" + value_text(member(meta, key->second.c_str()));
  return identity;
}

std::string Linkwright::identity(const std::string& project_name, const std::string& output_name,
                                 const std::string& schema) const {
  const Value& output = get_output(project_name, output_name);
  if (FILESYSTEMS.count(text::ascii_lower(value_text(member(output, "type"))))) {
    const std::string folder = detail::home_expanded(member(output, "path"));
    if (text::starts_with(folder, "/")) return paths::realpath(folder);
  }
  return identity_of(map_schema_to_sling_url(project_name, output_name, schema));
}

}  // namespace qel::integration::linkwright
