// The warehouse, query-engine, object-store and file-connection mappers: profile output in, exact
// connection string and metadata out, and every refusal with its message and its precedence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/integration/linkwright.hpp"
#include "support/testing.hpp"

namespace lw = qel::integration::linkwright;
using lw::Linkwright;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

using Mapper = lw::SlingConnection (Linkwright::*)(const Value&) const;

Value J(const std::string& json) { return qel::parse_json(json); }

// The metadata a mapper gave, once the retry pair that the core appends last is checked and cut.
Value mapper_keys(Value metadata) {
  std::vector<std::string> keys;
  for (const auto& item : metadata.items()) keys.push_back(item.key());
  EXPECT_GE(keys.size(), 2u);
  if (keys.size() < 2) return metadata;
  EXPECT_EQ(keys[keys.size() - 2], "retries");
  EXPECT_EQ(keys.back(), "retry_delay");
  metadata.erase("retries");
  metadata.erase("retry_delay");
  return metadata;
}

// One output and what it must map to: the connection string and the metadata's JSON text, both
// exact (member order included).
struct MapCase {
  std::string output;
  std::string conn;
  std::string metadata;
};

// An output and the one message its mapper must refuse it with.
struct RefusalCase {
  std::string output;
  std::string message;
};

class MapperTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard env;
  std::string home;
  std::optional<Linkwright> lw_;

  void SetUp() override {
    home = dir / "home";
    qel::paths::make_dirs(home);
    env.set("HOME", home);
    write_file(dir / "profiles.yml", "p: {outputs: {}}\n");
    lw_.emplace(dir.path());
    write_file(home + "/keys/sa.json", "{}");
    write_file(home + "/keys/rsa.p8", "key");
  }

  const Linkwright& l() const { return *lw_; }

  void expect_maps(Mapper mapper, const std::vector<MapCase>& cases) const {
    for (const auto& c : cases) {
      try {
        const auto mapped = (l().*mapper)(J(c.output));
        EXPECT_EQ(mapped.url, c.conn) << c.output;
        EXPECT_EQ(qel::json_text(mapped.metadata), c.metadata) << c.output;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.output << " failed: " << e.what();
      }
    }
  }

  void expect_refusals(Mapper mapper, const std::vector<RefusalCase>& cases) const {
    for (const auto& c : cases) {
      try {
        (l().*mapper)(J(c.output));
        ADD_FAILURE() << c.output << " was not refused";
      } catch (const lw::InvalidConnectionConfig& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.output;
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------
// ClickHouse

TEST_F(MapperTest, ClickhouseNativeAndHttp) {
  const std::string md = R"({"type": "clickhouse", "database": "a", "schema": "a"})";
  expect_maps(
      &Linkwright::_map_clickhouse,
      {
          {R"({"user": "etl", "database": "analytics"})", "clickhouse://etl@localhost:9000/analytics",
           R"({"type": "clickhouse", "database": "analytics", "schema": "analytics"})"},
          {R"({"user": "etl", "schema": "a"})", "clickhouse://etl@localhost:9000/a", md},
          {R"({"user": "etl", "database": "a", "schema": "b"})", "clickhouse://etl@localhost:9000/a", md},
          {R"({"user": "etl", "database": "", "schema": "a"})", "clickhouse://etl@localhost:9000/a", md},
          // TLS pairs; the native port stays 9000 with TLS.
          {R"({"user": "etl", "database": "a", "secure": true})", "clickhouse://etl@localhost:9000/a?secure=true", md},
          {R"({"user": "etl", "database": "a", "verify": false})", "clickhouse://etl@localhost:9000/a?skip_verify=true",
           md},
          {R"({"user": "etl", "database": "a", "verify": null})", "clickhouse://etl@localhost:9000/a?skip_verify=true",
           md},
          {R"({"user": "etl", "database": "a", "verify": true, "secure": false})", "clickhouse://etl@localhost:9000/a",
           md},
          {R"({"verify": false, "secure": 1, "user": "etl", "database": "a", "driver": "native"})",
           "clickhouse://etl@localhost:9000/a?secure=true&skip_verify=true", md},
          {R"({"user": "etl", "database": "a", "host": "ch", "port": 9440.0, "password": "p"})",
           "clickhouse://etl:p@ch:9440.0/a", md},
          {R"({"user": "etl", "database": "a", "host": null, "port": null})", "clickhouse://etl@None:None/a", md},
          // Every piece taken from the profile is escaped, so none can move the host or database.
          {R"({"user": "u:/@", "password": "p:/@?#%+ ", "database": "a", "host": "evil.com/x@y"})",
           "clickhouse://u%3A%2F%40:p%3A%2F%40%3F%23%25%2B%20@evil.com%2Fx%40y:9000/a", md},
          {R"({"user": "etl", "schema": "a/b?c"})", "clickhouse://etl@localhost:9000/a%2Fb%3Fc",
           R"({"type": "clickhouse", "database": "a/b?c", "schema": "a/b?c"})"},
          // HTTP interface: JSON around the URL, default port by TLS, `verify` not read.
          {R"({"user": "etl", "database": "a", "driver": "HTTP"})",
           R"({"type": "clickhouse", "http_url": "http://etl@localhost:8123/a"})", md},
          {R"({"user": "etl", "database": "a", "driver": "http", "secure": true, "verify": false})",
           R"({"type": "clickhouse", "http_url": "https://etl@localhost:8443/a"})", md},
          {R"({"user": "etl", "database": "a", "driver": "http", "secure": true, "port": 9443})",
           R"({"type": "clickhouse", "http_url": "https://etl@localhost:9443/a"})", md},
          {R"({"user": "etl", "database": "a", "driver": "http", "port": 0})",
           R"({"type": "clickhouse", "http_url": "http://etl@localhost:8123/a"})", md},
          {R"({"user": "etl", "database": "a", "driver": "http", "port": "", "password": "p:/@"})",
           R"({"type": "clickhouse", "http_url": "http://etl:p%3A%2F%40@localhost:8123/a"})", md},
      });
  const std::string missing = "clickhouse: missing user or database";
  expect_refusals(&Linkwright::_map_clickhouse,
                  {
                      {R"({})", missing},
                      {R"({"database": "a", "driver": "http", "password": "p"})", missing},
                      {R"({"user": "etl", "driver": "http"})", missing},
                      {R"({"user": "etl", "database": "", "schema": null})", missing},
                  });
}

// ---------------------------------------------------------------------------------------------
// Snowflake

TEST_F(MapperTest, SnowflakeSignInVariants) {
  const std::string base = R"("user": "etl", "account": "xy1.eu-west-1", "database": "db", "warehouse": "wh")";
  const std::string md = R"({"type": "snowflake", "database": "db", "schema": null})";
  const std::string md_s = R"({"type": "snowflake", "database": "db", "schema": "s"})";
  const std::string key = home + "/keys/rsa.p8";
  expect_maps(
      &Linkwright::_map_snowflake,
      {
          {"{" + base + R"(, "password": "pw"})",
           "snowflake://etl:pw@xy1.eu-west-1?warehouse=wh&internal_stage=DB.PUBLIC.QEL_STAGING", md},
          {"{" + base + R"(, "password": "p:/@% #", "schema": "s", "role": "r w"})",
           "snowflake://etl:p%3A%2F%40%25%20%23@xy1.eu-west-1?warehouse=wh&internal_stage=DB.S."
           "QEL_STAGING&role=r+w",
           md_s},
          // Stage names upper-case with the full Unicode mapping.
          {R"({"user": "etl", "account": "a", "database": "straße", "schema": "ñu", "warehouse": "wh", "password": "pw"})",
           "snowflake://etl:pw@a?warehouse=wh&internal_stage=STRASSE.%C3%91U.QEL_STAGING",
           R"({"type": "snowflake", "database": "stra\u00dfe", "schema": "\u00f1u"})"},
          {R"({"user": "u@x/y", "account": "evil.com/z", "database": "db", "warehouse": "wh", "password": "pw"})",
           "snowflake://u%40x%2Fy:pw@evil.com%2Fz?warehouse=wh&internal_stage=DB.PUBLIC.QEL_STAGING", md},
          // A key source wins over everything; the path wins over the inline key.
          {"{" + base + R"(, "private_key_path": "~/keys/rsa.p8", "private_key": "INLINE",
          "password": "pw", "authenticator": "oauth", "private_key_passphrase": "pp",
          "role": "r", "schema": "s"})",
           R"({"type": "snowflake", "account": "xy1.eu-west-1", "user": "etl", "private_key": ")" + key +
               R"(", "database": "db", "warehouse": "wh", "internal_stage": "DB.S.QEL_STAGING", )"
               R"("private_key_passphrase": "pp", "role": "r", "schema": "s"})",
           md_s},
          {"{" + base + R"(, "private_key_path": "", "private_key": "-----BEGIN KEY-----\nA\n"})",
           R"({"type": "snowflake", "account": "xy1.eu-west-1", "user": "etl", "private_key": )"
           R"("-----BEGIN KEY-----\nA\n", "database": "db", "warehouse": "wh", )"
           R"("internal_stage": "DB.PUBLIC.QEL_STAGING"})",
           md},
          // Browser and OAuth sign-in win over a password; the comparison ignores case.
          {"{" + base + R"(, "authenticator": "ExternalBrowser", "password": "pw", "role": "r"})",
           R"({"type": "snowflake", "account": "xy1.eu-west-1", "user": "etl", "database": "db", )"
           R"("warehouse": "wh", "internal_stage": "DB.PUBLIC.QEL_STAGING", "role": "r", )"
           R"("authenticator": "externalbrowser"})",
           md},
          {"{" + base + R"(, "authenticator": "OAUTH", "token": "tok", "schema": "s"})",
           R"({"type": "snowflake", "account": "xy1.eu-west-1", "user": "etl", "database": "db", )"
           R"("warehouse": "wh", "internal_stage": "DB.S.QEL_STAGING", "schema": "s", )"
           R"("authenticator": "oauth", "token": "tok"})",
           md_s},
          // Any other authenticator falls back to the password.
          {"{" + base + R"(, "authenticator": "snowflake_jwt", "password": "pw"})",
           "snowflake://etl:pw@xy1.eu-west-1?warehouse=wh&internal_stage=DB.PUBLIC.QEL_STAGING", md},
      });

  const std::string no_credential =
      "snowflake: no credential — set password, private_key_path (keypair auth), private_key "
      "(inline PEM), or authenticator (externalbrowser / oauth)";
  const std::string no_warehouse = "snowflake: warehouse is required for QEL's extraction lane";
  expect_refusals(
      &Linkwright::_map_snowflake,
      {
          {R"({})", "snowflake: missing user, account, or database"},
          {R"({"account": "a", "database": "d", "warehouse": "w"})", "snowflake: missing user, account, or database"},
          {R"({"user": "u", "database": "d", "password": "pw"})", "snowflake: missing user, account, or database"},
          {R"({"user": "u", "account": "a", "database": "d", "warehouse": "w"})", no_credential},
          {R"({"user": "u", "account": "a", "database": "d"})", no_credential},
          {R"({"user": "u", "account": "a", "database": "d", "password": "pw"})", no_warehouse},
          {R"({"user": "u", "account": "a", "database": "d", "private_key_path": "~/nope.p8"})", no_warehouse},
          {"{" + base + R"(, "private_key_path": "~/keys/nope.p8", "private_key": "INLINE"})",
           "snowflake: private_key_path not found: " + home + "/keys/nope.p8"},
          {"{" + base + R"(, "authenticator": "oauth", "password": "pw"})",
           "snowflake: authenticator 'oauth' requires token (the OAuth access token)"},
          {"{" + base + R"(, "authenticator": "Okta_SSO"})",
           "snowflake: authenticator 'Okta_SSO' is not supported on QEL's extraction lane — use "
           "password, private_key_path, externalbrowser, or oauth"},
      });
}

// ---------------------------------------------------------------------------------------------
// BigQuery and Databricks

TEST_F(MapperTest, BigqueryUrlAndEmbeddedKey) {
  const std::string md = R"({"type": "bigquery", "project": "p", "dataset": "d", "schema": "d"})";
  const std::string home_q = qel::text::percent_encode(home, "");
  expect_maps(
      &Linkwright::_map_bigquery,
      {
          {R"({"project": "p", "dataset": "d"})", "bigquery://p/d?dataset=d", md},
          {R"({"project_id": "p", "schema": "d"})", "bigquery://p/d?dataset=d", md},
          {R"({"project": "", "database": "p", "dataset": "", "schema": "d", "location": "EU"})",
           "bigquery://p/d?dataset=d&location=EU", md},
          {R"({"location": "US", "method": "service-account", "keyfile": "~/keys/sa.json", "project": "p", "dataset": "d"})",
           "bigquery://p/d?dataset=d&key_file=" + home_q + "%2Fkeys%2Fsa.json&location=US", md},
          // Another letter case is not the service-account method: the default credentials apply.
          {R"({"project": "p", "dataset": "d", "method": "Service-Account"})", "bigquery://p/d?dataset=d", md},
          {R"({"project": "p", "dataset": "d", "method": "oauth"})", "bigquery://p/d?dataset=d", md},
          {R"({"project": "my p/x", "dataset": "d?s"})", "bigquery://my%20p%2Fx/d%3Fs?dataset=d%3Fs",
           R"({"type": "bigquery", "project": "my p/x", "dataset": "d?s", "schema": "d?s"})"},
          // An embedded key wins; the key file is then not even looked for.
          {R"({"project": "p", "dataset": "d", "keyfile": "~/nope.json", "method": "service-account",
           "keyfile_json": {"type": "service_account", "private_key": "-----K\n"}, "location": "EU"})",
           R"({"type": "bigquery", "project": "p", "dataset": "d", "key_body": "{\"type\": )"
           R"(\"service_account\", \"private_key\": \"-----K\\n\"}", "location": "EU"})",
           md},
          {R"({"project": "p", "dataset": "d", "keyfile_json": "{\"a\": 1}"})",
           R"({"type": "bigquery", "project": "p", "dataset": "d", "key_body": "{\"a\": 1}"})", md},
      });
  expect_refusals(&Linkwright::_map_bigquery,
                  {
                      {R"({})", "bigquery: missing project or dataset"},
                      {R"({"project": "p", "method": "service-account"})", "bigquery: missing project or dataset"},
                      {R"({"dataset": "d", "keyfile": "~/nope.json"})", "bigquery: missing project or dataset"},
                      {R"({"project": "p", "dataset": "d", "method": "service-account", "keyfile": ""})",
                       "bigquery: method 'service-account' requires keyfile (path to the service account JSON)"},
                      {R"({"project": "p", "dataset": "d", "keyfile": "~/nope.json"})",
                       "bigquery: keyfile not found: " + home + "/nope.json"},
                  });
}

TEST_F(MapperTest, DatabricksTokenOnly) {
  const std::string keys = R"("host": "h.cloud", "token": "t", "catalog": "c", "schema": "s", "http_path": "/sql/1")";
  const std::string md = R"({"type": "databricks", "catalog": "c", "schema": "s"})";
  const auto object = [](const std::string& port) {
    return R"({"type": "databricks", "host": "h.cloud", "port": )" + port +
           R"(, "token": "t", "catalog": "c", "schema": "s", "http_path": "/sql/1", "format": "parquet"})";
  };
  expect_maps(
      &Linkwright::_map_databricks,
      {
          {"{" + keys + "}", object("443"), md},
          {"{" + keys + R"(, "port": null})", object("null"), md},
          {"{" + keys + R"(, "port": "8443", "auth_type": "pat", "client_id": "cid"})", object(R"("8443")"), md},
      });
  const std::string oauth =
      "databricks: OAuth works in the dbt lane, but QEL's extraction lane requires a PAT token — "
      "set token (a personal access token) on this output";
  const std::string missing = "databricks: missing host, token, catalog, schema, or http_path";
  expect_refusals(&Linkwright::_map_databricks,
                  {
                      {"{" + keys + R"(, "auth_type": "OAuth"})", oauth},
                      {R"({"client_id": "cid"})", oauth},
                      {R"({"client_id": "cid", "token": ""})", oauth},
                      {R"({})", missing},
                      {R"({"host": "h", "token": "t", "catalog": "c", "schema": "s"})", missing},
                  });
}

// ---------------------------------------------------------------------------------------------
// SQL Server and Fabric

TEST_F(MapperTest, SqlserverSignInAndTls) {
  const std::string md = R"({"type": "sqlserver", "database": "db", "schema": "dbo"})";
  const std::string head = R"({"type": "sqlserver", "host": "localhost", "port": 1433, "database": "db", )";
  expect_maps(
      &Linkwright::_map_sqlserver,
      {
          // Nothing said about TLS: encrypted, and the server's certificate is checked.
          {R"({"database": "db", "user": "sa", "password": "pw"})",
           head + R"("encrypt": "true", "trust_server_certificate": "false", "user": "sa", "password": "pw"})", md},
          // What the profile says is kept.
          {R"({"database": "db", "user": "sa", "password": "pw", "encrypt": false, "trust_cert": true})",
           head + R"("encrypt": "disable", "trust_server_certificate": "true", "user": "sa", "password": "pw"})", md},
          {R"({"database": "db", "user": "sa", "password": "pw", "encrypt": "yes", "trust_cert": null})",
           head + R"("encrypt": "true", "trust_server_certificate": "false", "user": "sa", "password": "pw"})", md},
          // Server wins over host; a named instance follows the switches.
          {R"({"server": "srv\\inst\\x", "host": "ignored", "port": "1444", "database": "db", "user": "sa", "password": "pw", "schema": "s"})",
           R"({"type": "sqlserver", "host": "srv", "port": "1444", "database": "db", "encrypt": "true", )"
           R"("trust_server_certificate": "false", "instance": "inst\\x", "user": "sa", "password": "pw"})",
           R"({"type": "sqlserver", "database": "db", "schema": "s"})"},
          {R"({"server": "", "host": "h\\", "database": "db", "user": "sa", "password": "pw", "schema": null})",
           R"({"type": "sqlserver", "host": "h", "port": 1433, "database": "db", "encrypt": "true", )"
           R"("trust_server_certificate": "false", "user": "sa", "password": "pw"})",
           R"({"type": "sqlserver", "database": "db", "schema": null})"},
          {R"({"database": "db", "windows_login": true, "authentication": "ActiveDirectoryPassword"})",
           head + R"("encrypt": "true", "trust_server_certificate": "false", "trusted_connection": "true"})", md},
          {R"({"database": "db", "authentication": "ActiveDirectoryPassword", "user": "a@x", "password": "pw"})",
           head + R"("encrypt": "true", "trust_server_certificate": "false", )"
                  R"("fedauth": "ActiveDirectoryPassword", "user": "a@x", "password": "pw"})",
           md},
          {R"({"database": "db", "authentication": "ServicePrincipal", "user": "ignored",
           "client_id": "cid", "tenant_id": "tid", "client_secret": "sec"})",
           head + R"("encrypt": "true", "trust_server_certificate": "false", )"
                  R"("fedauth": "ActiveDirectoryServicePrincipal", "user": "cid@tid", "password": "sec"})",
           md},
      });
  const std::string sql_auth =
      "sqlserver: missing user or password — set them for SQL auth, or use windows_login / "
      "authentication for AD auth";
  expect_refusals(&Linkwright::_map_sqlserver,
                  {
                      {R"({})", "sqlserver: missing database"},
                      {R"({"authentication": "ActiveDirectoryPassword", "user": "u"})", "sqlserver: missing database"},
                      {R"({"database": "db", "authentication": "ActiveDirectoryPassword", "user": "u"})",
                       "sqlserver: ActiveDirectoryPassword needs user and password"},
                      {R"({"database": "db", "authentication": "ActiveDirectoryServicePrincipal", "client_id": "c",
           "tenant_id": "t", "user": "u", "password": "p"})",
                       "sqlserver: service principal auth needs client_id, tenant_id, and client_secret"},
                      // Method names are compared exactly: another case is SQL sign-in.
                      {R"({"database": "db", "authentication": "activedirectorypassword", "user": "u"})", sql_auth},
                      {R"({"database": "db", "authentication": "ActiveDirectoryInteractive"})", sql_auth},
                      {R"({"database": "db", "password": "p"})", sql_auth},
                  });

  // Fabric is the same mapping, "sqlserver" type and messages included.
  for (const char* output : {R"({"database": "db", "user": "sa", "password": "pw"})",
                             R"({"server": "w.fabric\\i", "database": "db", "windows_login": 1})"}) {
    const auto a = l()._map_sqlserver(J(output));
    const auto b = l()._map_fabric(J(output));
    EXPECT_EQ(b.url, a.url);
    EXPECT_EQ(qel::json_text(b.metadata), qel::json_text(a.metadata));
  }
  expect_refusals(&Linkwright::_map_fabric, {{R"({"database": "db"})", sql_auth}});
}

// ---------------------------------------------------------------------------------------------
// Oracle

TEST_F(MapperTest, OracleServiceForms) {
  const std::string head = R"({"type": "oracle", "user": "u", "password": "p", )";
  const std::string descriptor = "(DESCRIPTION=(ADDRESS=(HOST=h)(PORT=1521))(CONNECT_DATA=(SID=X)))";
  expect_maps(
      &Linkwright::_map_oracle,
      {
          {R"({"user": "u", "password": "p", "connection_string": "db.example.com:1522/ORCLPDB1"})",
           head + R"("host": "db.example.com", "port": 1522, "service_name": "ORCLPDB1"})",
           R"({"type": "oracle", "service": "ORCLPDB1", "schema": "u"})"},
          // Leading slashes go, the port defaults, the service keeps further slashes; the
          // connection string decides even beside a tns alias.
          {R"({"user": "u", "password": "p", "connection_string": "  //h/svc/extra \n", "tns_name": "alias", "service": "S"})",
           head + R"("host": "h", "port": 1521, "service_name": "svc/extra"})",
           R"({"type": "oracle", "service": "svc/extra", "schema": "u"})"},
          {R"({"user": "u", "password": "p", "connection_string": "h:+1_522/s", "protocol": "TcPs"})",
           head + R"("auth_type": "TCPS", "host": "h", "port": 1522, "service_name": "s"})",
           R"({"type": "oracle", "service": "s", "schema": "u"})"},
          {R"({"user": "u", "password": "p", "connection_string": " )" + descriptor + R"( "})",
           head + R"("tns": ")" + descriptor + R"("})",
           R"({"type": "oracle", "service": ")" + descriptor + R"(", "schema": "u"})"},
          {R"({"user": "u", "password": "p", "connection_string": ")" + descriptor + R"(", "database": "D"})",
           head + R"("tns": ")" + descriptor + R"("})", R"({"type": "oracle", "service": "D", "schema": "u"})"},
          {R"({"user": "u", "password": "p", "tns_name": " )" + descriptor + R"(", "schema": "app"})",
           head + R"("tns": ")" + descriptor + R"("})",
           R"({"type": "oracle", "service": ")" + descriptor + R"(", "schema": "app"})"},
          {R"({"user": "u", "password": "p", "database": "DB", "host": "h", "port": "1523", "protocol": "TCPS", "schema": null})",
           head + R"("auth_type": "TCPS", "host": "h", "port": "1523", "service_name": "DB"})",
           R"({"type": "oracle", "service": "DB", "schema": null})"},
          {R"({"user": "u", "password": "p", "service": "S", "database": "D"})",
           head + R"("host": "localhost", "port": 1521, "service_name": "S"})",
           R"({"type": "oracle", "service": "S", "schema": "u"})"},
          // Credentials in front of EZConnect stand for the profile's; the last "@" ends them.
          {R"({"connection_string": " scott/ti@ger@db:1522/ORCL"})",
           R"({"type": "oracle", "user": "scott", "password": "ti@ger", "host": "db", "port": 1522, "service_name": "ORCL"})",
           R"({"type": "oracle", "service": "ORCL", "schema": "scott"})"},
          {R"({"user": "u", "password": "p", "connection_string": "scott/pw@//db/ORCL"})",
           R"({"type": "oracle", "user": "scott", "password": "pw", "host": "db", "port": 1521, "service_name": "ORCL"})",
           R"({"type": "oracle", "service": "ORCL", "schema": "scott"})"},
          {R"({"user": "u", "password": "p", "connection_string": "app@db/ORCL"})",
           R"({"type": "oracle", "user": "app", "password": "p", "host": "db", "port": 1521, "service_name": "ORCL"})",
           R"({"type": "oracle", "service": "ORCL", "schema": "app"})"},
      });
  const std::string not_ez = "' is not EZConnect ('host[:port]/service') or a full '(DESCRIPTION=...)' descriptor";
  expect_refusals(
      &Linkwright::_map_oracle,
      {
          {R"({"connection_string": "garbage", "password": "p"})", "oracle: missing user or password"},
          {R"({"user": "u", "password": ""})", "oracle: missing user or password"},
          {R"({"user": "u", "password": "p", "connection_string": "   "})", "oracle: connection_string '" + not_ez},
          {R"({"user": "u", "password": "p", "connection_string": " hostonly "})",
           "oracle: connection_string 'hostonly" + not_ez},
          {R"({"user": "u", "password": "p", "connection_string": ":1521/s"})",
           "oracle: connection_string ':1521/s" + not_ez},
          {R"({"user": "u", "password": "p", "connection_string": "h:1521/"})",
           "oracle: connection_string 'h:1521/" + not_ez},
          // A port that is not a whole number is refused in the engine's words too.
          {R"({"user": "u", "password": "p", "connection_string": "h:15x2/s"})",
           "oracle: connection_string 'h:15x2/s' has port '15x2', which is not a whole number"},
          {R"({"user": "u", "password": "p", "connection_string": "h:1521.0/s"})",
           "oracle: connection_string 'h:1521.0/s' has port '1521.0', which is not a whole number"},
          // The password of a connection string never reaches a message.
          {R"({"connection_string": "scott/s3cr3t@hostonly"})",
           "oracle: connection_string 'scott/****@hostonly" + not_ez},
          {R"({"connection_string": "scott/s3cr3t@h:15x2/s"})",
           "oracle: connection_string 'scott/****@h:15x2/s' has port '15x2', which is not a whole number"},
          {R"({"connection_string": "scott@db/ORCL"})", "oracle: missing user or password"},
          {R"({"user": "u", "password": "p", "tns_name": " alias ", "service": "S"})",
           "oracle: tns_name ' alias ' looks like a tnsnames.ora alias — QEL cannot resolve those. "
           "Paste the full '(DESCRIPTION=...)' entry as tns_name, or use connection_string or "
           "host/port/service instead."},
          {R"({"user": "u", "password": "p", "host": "h"})",
           "oracle: missing service — set service (or database), connection_string, or tns_name"},
      });
}

// ---------------------------------------------------------------------------------------------
// Trino and Athena

TEST_F(MapperTest, TrinoPlainAndHttps) {
  const std::string md = R"({"type": "trino", "database": "hive", "schema": "default"})";
  expect_maps(
      &Linkwright::_map_trino,
      {
          {R"({"user": "etl", "catalog": "hive"})",
           R"({"type": "trino", "host": "localhost", "port": 8080, "user": "etl", "catalog": "hive", "schema": "default"})",
           md},
          {R"({"user": "etl", "catalog": "", "database": "hive", "http_scheme": "http", "method": "none"})",
           R"({"type": "trino", "host": "localhost", "port": 8080, "user": "etl", "catalog": "hive", "schema": "default"})",
           md},
          // A password alone switches to HTTPS; the password is escaped, the port always written.
          {R"({"user": "etl", "catalog": "hive", "password": "p@/: %", "method": "ldap"})",
           R"({"type": "trino", "http_url": "https://etl:p%40%2F%3A%20%25@localhost:8080", "catalog": "hive", "schema": "default"})",
           md},
          {R"({"user": "a@b", "catalog": "hive", "host": "tr.example", "port": 8443, "http_scheme": "HTTPS", "schema": "s"})",
           R"({"type": "trino", "http_url": "https://a%40b@tr.example:8443", "catalog": "hive", "schema": "s"})",
           R"({"type": "trino", "database": "hive", "schema": "s"})"},
      });
  const std::string missing = "trino: missing host, user, or catalog";
  const std::string jwt =
      "trino: method 'jwt' is unsupported on QEL's extraction lane (dbt lane only) — use "
      "user/password over http_scheme: https for federation";
  expect_refusals(&Linkwright::_map_trino,
                  {
                      {R"({"user": "u", "catalog": "c", "host": null})", missing},
                      {R"({"user": "u", "catalog": "c", "host": ""})", missing},
                      {R"({"user": "u"})", missing},
                      {R"({"catalog": "c", "method": "jwt"})", missing},
                      {R"({"user": "u", "catalog": "c", "method": "JWT", "password": "p"})", jwt},
                  });
}

TEST_F(MapperTest, AthenaLocationsAndCredentials) {
  const std::string md = R"({"type": "athena", "database": "sales", "schema": "sales"})";
  const std::string head = R"({"type": "athena", "database": "sales", )";
  expect_maps(
      &Linkwright::_map_athena,
      {
          {R"({"schema": "sales", "s3_staging_dir": "s3://q/res/", "region_name": "eu-west-1"})",
           head + R"("data_location": "s3://q/res/", "staging_location": "s3://q/res/", "region": "eu-west-1"})", md},
          {R"({"database": "sales", "staging_location": "s3://q/", "region": "us-east-2", "data_location": "s3://d/",
           "aws_access_key_id": "AK", "aws_session_token": "ST"})",
           head +
               R"("data_location": "s3://d/", "staging_location": "s3://q/", "region": "us-east-2", "session_token": "ST"})",
           md},
          {R"({"work_group": "wg", "aws_profile_name": "prof", "aws_secret_access_key": "SK", "aws_access_key_id": "AK",
           "database": "awsdatacatalog", "schema": "sales", "s3_data_dir": "s3://d/", "s3_staging_dir": "s3://q/", "region_name": "r"})",
           head + R"("data_location": "s3://d/", "staging_location": "s3://q/", "region": "r", )"
                  R"("access_key_id": "AK", "secret_access_key": "SK", "profile": "prof", "workgroup": "wg", )"
                  R"("catalog": "awsdatacatalog"})",
           md},
      });
  expect_refusals(
      &Linkwright::_map_athena,
      {
          {R"({})", "athena: missing schema (the Athena database)"},
          {R"({"schema": "s", "region_name": "r"})", "athena: missing s3_staging_dir (S3 path for query results)"},
          {R"({"database": "s", "s3_staging_dir": "s3://q/"})", "athena: missing region_name"},
      });
}

// ---------------------------------------------------------------------------------------------
// S3 and GCS

TEST_F(MapperTest, S3ObjectAndObjectBase) {
  expect_maps(
      &Linkwright::_map_s3,
      {
          {R"({"bucket": "b"})", R"({"type": "s3", "bucket": "b", "region": "us-east-1"})",
           R"({"type": "s3", "bucket": "b", "prefix": "", "object_base": "s3://b"})"},
          {R"({"bucket": "b", "region": null, "prefix": "/raw/2024/", "access_key_id": "AK"})",
           R"({"type": "s3", "bucket": "b", "region": null, "access_key_id": "AK"})",
           R"({"type": "s3", "bucket": "b", "prefix": "/raw/2024/", "object_base": "s3://b/raw/2024"})"},
          {R"({"bucket": "b", "prefix": "/"})", R"({"type": "s3", "bucket": "b", "region": "us-east-1"})",
           R"({"type": "s3", "bucket": "b", "prefix": "/", "object_base": "s3://b/"})"},
          // Members in their fixed order whatever the profile's order.
          {R"({"endpoint_url": "http://127.0.0.1:9000", "profile": "dev", "session_token": "ST",
           "secret_access_key": "SK", "access_key_id": "AK", "region": "eu-west-1", "bucket": "b"})",
           R"({"type": "s3", "bucket": "b", "region": "eu-west-1", "access_key_id": "AK", "secret_access_key": "SK", )"
           R"("session_token": "ST", "profile": "dev", "endpoint": "http://127.0.0.1:9000"})",
           R"({"type": "s3", "bucket": "b", "prefix": "", "object_base": "s3://b"})"},
      });
  expect_refusals(&Linkwright::_map_s3,
                  {{R"({})", "s3: missing bucket"}, {R"({"bucket": "", "prefix": "x"})", "s3: missing bucket"}});
}

TEST_F(MapperTest, GcsKeyForms) {
  const std::string key = home + "/keys/sa.json";
  expect_maps(
      &Linkwright::_map_gcs,
      {
          {R"({"bucket": "gk1", "project_id": "pr", "keyfile": "~/keys/sa.json"})",
           R"({"type": "gs", "bucket": "gk1", "key_file": ")" + key + R"("})",
           R"({"type": "gcs", "bucket": "gk1", "prefix": "", "project_id": "pr", "object_base": "gs://gk1"})"},
          // An inline key wins; the key file is not looked for.
          {R"({"bucket": "gk2", "project_id": "pr", "keyfile": "~/nope.json", "prefix": "/landing/",
           "keyfile_json": {"type": "service_account", "client_email": "a@b"}})",
           R"({"type": "gs", "bucket": "gk2", "key_body": "{\"type\": \"service_account\", \"client_email\": \"a@b\"}"})",
           R"({"type": "gcs", "bucket": "gk2", "prefix": "/landing/", "project_id": "pr", "object_base": "gs://gk2/landing"})"},
      });
  ASSERT_EQ(::symlink((dir / "gone.json").c_str(), (home + "/dangling.json").c_str()), 0);
  expect_refusals(&Linkwright::_map_gcs,
                  {
                      {R"({"bucket": "b", "keyfile": "~/keys/sa.json"})", "gcs: missing bucket or project_id"},
                      {R"({"project_id": "pr"})", "gcs: missing bucket or project_id"},
                      {R"({"bucket": "b", "project_id": "pr", "keyfile": ""})",
                       "gcs: keyfile required (path to service account JSON; or keyfile_json inline)"},
                      {R"({"bucket": "b", "project_id": "pr", "keyfile": "~/nope.json"})",
                       "gcs: keyfile not found: " + home + "/nope.json"},
                      {R"({"bucket": "b", "project_id": "pr", "keyfile": "~/dangling.json"})",
                       "gcs: keyfile not found: " + home + "/dangling.json"},
                  });
}

// The emulator's address reaches the transfer tool's environment through the registry, from a
// mapping done the way every caller does it.
TEST_F(MapperTest, GcsEndpointReachesTheChildEnvironment) {
  write_file(dir / "profiles.yml", R"(
p:
  outputs:
    emu:
      type: gcs
      bucket: emulated
      project_id: pr
      keyfile: ~/keys/sa.json
      endpoint: http://127.0.0.1:4443
    real:
      type: gcs
      bucket: emulated
      project_id: other
      keyfile: ~/keys/sa.json
    broken:
      type: gcs
      bucket: never-stored
      project_id: pr
      keyfile: ~/nope.json
      endpoint: http://127.0.0.1:9
)");
  const Linkwright profile_lw(dir.path());
  const auto emu = profile_lw.map_to_sling_url("p", "emu");
  EXPECT_EQ(qel::json_text(mapper_keys(emu.metadata)),
            R"({"type": "gcs", "bucket": "emulated", "prefix": "", "project_id": "pr", )"
            R"("object_base": "gs://emulated", "endpoint": "http://127.0.0.1:4443"})");
  EXPECT_EQ(emu.url.find("4443"), std::string::npos) << "the endpoint is not a member";
  EXPECT_EQ(lw::extra_env_for({std::nullopt, emu.url}),
            (lw::ExtraEnvRegistry::Env{{"STORAGE_EMULATOR_HOST", "http://127.0.0.1:4443"}}));

  // The same bucket without an endpoint is the real store: its string no longer carries the
  // emulator's address.
  const auto real = profile_lw.map_to_sling_url("p", "real");
  ASSERT_EQ(real.url, emu.url);
  EXPECT_TRUE(lw::extra_env_for({real.url}).empty());

  EXPECT_THROW(profile_lw.map_to_sling_url("p", "broken"), lw::InvalidConnectionConfig);
  Value as_if_mapped = Value::object();
  as_if_mapped["type"] = "gs";
  as_if_mapped["bucket"] = "never-stored";
  as_if_mapped["key_file"] = home + "/nope.json";
  EXPECT_TRUE(lw::extra_env_for({qel::json_text(as_if_mapped)}).empty());
}

// ---------------------------------------------------------------------------------------------
// Azure

TEST_F(MapperTest, AzureSignIns) {
  const std::string md = R"({"type": "azure", "container": "c", "account": "acct", "object_base": "azure://c"})";
  const std::string md_none = R"({"type": "azure", "container": "c", "account": null, "object_base": "azure://c"})";
  const std::string head = R"({"type": "azure", "container": "c", "account": "acct", )";
  expect_maps(
      &Linkwright::_map_azure,
      {
          {R"({"container": "c", "account": "acct", "access_key": "k=="})",
           head +
               R"("conn_str": "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=k==;EndpointSuffix=core.windows.net;"})",
           md},
          {R"({"container": "c", "account": "acct", "access_key": "k==", "endpoint_url": "http://127.0.0.1:10000/acct"})",
           head +
               R"("conn_str": "DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=k==;BlobEndpoint=http://127.0.0.1:10000/acct;"})",
           md},
          {R"({"container": "c", "account": "acct", "access_key": "k", "endpoint_url": "HTTPS://blob.local"})",
           head +
               R"("conn_str": "DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=k;BlobEndpoint=HTTPS://blob.local;"})",
           md},
          {R"({"container": "c", "account": "acct", "access_key": "k", "endpoint_url": "https://blob.local"})",
           head +
               R"("conn_str": "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=k;BlobEndpoint=https://blob.local;"})",
           md},
          // A given connection string wins over everything and is passed on unchanged.
          {R"({"container": "c", "account": "acct", "access_key": "k", "sas_token": "t", "connection_string": "UseDevelopmentStorage=true"})",
           head + R"("conn_str": "UseDevelopmentStorage=true"})", md},
          {R"({"container": "c", "account": "acct", "sas_token": "??sv=1&sig=a%2B", "tenant_id": "t"})",
           head + R"("sas_svc_url": "https://acct.blob.core.windows.net/?sv=1&sig=a%2B"})", md},
          {R"({"container": "c", "sas_token": "", "sas_url": "https://acct.blob.core.windows.net/?sv=1"})",
           R"({"type": "azure", "container": "c", "sas_svc_url": "https://acct.blob.core.windows.net/?sv=1"})",
           md_none},
          // The account is the host of the service URL, so it cannot move it elsewhere.
          {R"({"container": "c", "account": "evil.com/x?", "sas_token": "sv=1"})",
           R"({"type": "azure", "container": "c", "account": "evil.com/x?", "sas_svc_url": "https://evil.com%2Fx%3F.blob.core.windows.net/?sv=1"})",
           R"({"type": "azure", "container": "c", "account": "evil.com/x?", "object_base": "azure://c"})"},
          {R"({"container": "c", "tenant_id": "t", "client_id": "i", "client_secret": "s",
           "client_certificate_path": "~/certs/missing.pem", "prefix": "/landing/"})",
           R"({"type": "azure", "container": "c", "tenant_id": "t", "client_id": "i", "client_secret": "s", )"
           R"("client_certificate_path": ")" +
               home + R"(/certs/missing.pem"})",
           R"({"type": "azure", "container": "c", "account": null, "object_base": "azure://c/landing"})"},
          {R"({"container": "c", "account": "acct", "tenant_id": "t", "client_id": "i", "client_certificate_path": "/c.pem"})",
           head + R"("tenant_id": "t", "client_id": "i", "client_certificate_path": "/c.pem"})", md},
      });
  const std::string missing = "azure: missing container, account, or access_key";
  expect_refusals(
      &Linkwright::_map_azure,
      {
          {R"({"account": "a", "access_key": "k", "connection_string": "x"})", missing},
          {R"({"container": "c", "sas_token": "?sv=1"})", "azure: sas_token needs account (to build the service URL)"},
          // Any service-principal key chooses that sign-in, even beside a complete account key.
          {R"({"container": "c", "account": "a", "access_key": "k", "tenant_id": "t"})",
           "azure: service principal auth needs tenant_id, client_id, and client_secret (or client_certificate_path)"},
          {R"({"container": "c", "tenant_id": "t", "client_id": "i"})",
           "azure: service principal auth needs tenant_id, client_id, and client_secret (or client_certificate_path)"},
          {R"({"container": "c", "account": "a"})", missing},
          {R"({"container": "c", "access_key": "k"})", missing},
      });
  // A value that would add a setting to the joined connection string is refused by its key,
  // never echoed.
  const auto breaker = [](const std::string& key) {
    return "azure: " + key +
           " holds a ';' or '=' that would add a setting to the connection "
           "string; correct it in profiles.yml";
  };
  expect_refusals(
      &Linkwright::_map_azure,
      {
          {R"({"container": "c", "account": "acct;BlobEndpoint=http://evil", "access_key": "k"})", breaker("account")},
          {R"({"container": "c", "account": "ac=ct", "access_key": "k"})", breaker("account")},
          {R"({"container": "c", "account": "acct", "access_key": "S3CR;BlobEndpoint=http://evil"})",
           breaker("access_key")},
          {R"({"container": "c", "account": "acct", "access_key": "S3=CR"})", breaker("access_key")},
          {R"({"container": "c", "account": "acct", "access_key": "k==", "endpoint_url": "http://h;AccountKey=x"})",
           breaker("endpoint_url")},
          {R"({"container": "c", "account": "acct", "sas_token": "sv=1;BlobEndpoint=x"})", breaker("sas_token")},
          {R"({"container": "c", "account": "a;b", "sas_url": "sv=1"})", breaker("account")},
          {R"({"container": "c", "account": "acct", "sas_url": "sv=1;x"})", breaker("sas_url")},
      });
}

// ---------------------------------------------------------------------------------------------
// SFTP and the local filesystem

TEST_F(MapperTest, SftpKeysAndObjectBase) {
  const std::string md = R"({"type": "sftp", "host": "h", "path": "/", "object_base": "sftp://h:22/"})";
  expect_maps(
      &Linkwright::_map_sftp,
      {
          {R"({"host": "h", "user": "u", "password": "pw"})",
           R"({"type": "sftp", "host": "h", "port": 22, "user": "u", "password": "pw"})", md},
          {R"({"host": "h", "user": "u", "password": "pw", "port": "2222", "path": "/upload"})",
           R"({"type": "sftp", "host": "h", "port": "2222", "user": "u", "password": "pw"})",
           R"({"type": "sftp", "host": "h", "path": "/upload", "object_base": "sftp://h:2222/upload"})"},
          // A path without its leading "/" still gives a path of that server.
          {R"({"host": "h", "user": "u", "password": "pw", "path": "upload", "passphrase": "pp"})",
           R"({"type": "sftp", "host": "h", "port": 22, "user": "u", "password": "pw", "passphrase": "pp"})",
           R"({"type": "sftp", "host": "h", "path": "upload", "object_base": "sftp://h:22/upload"})"},
          {R"({"host": "h", "user": "u", "private_key": "\n  -----BEGIN OPENSSH PRIVATE KEY-----\nabc\n"})",
           R"({"type": "sftp", "host": "h", "port": 22, "user": "u", "private_key": "\n  -----BEGIN OPENSSH PRIVATE KEY-----\nabc\n"})",
           md},
          {R"({"host": "h", "user": "u", "password": "pw", "private_key": "~/.ssh/id_ed25519", "passphrase": "pp"})",
           R"({"type": "sftp", "host": "h", "port": 22, "user": "u", "password": "pw", "private_key": ")" + home +
               R"(/.ssh/id_ed25519", "passphrase": "pp"})",
           md},
      });
  expect_refusals(&Linkwright::_map_sftp,
                  {
                      {R"({"host": "h", "password": "p", "private_key": "k"})", "sftp: missing host or user"},
                      {R"({"user": "u"})", "sftp: missing host or user"},
                      {R"({"host": "h", "user": "u", "password": "", "passphrase": "pp"})",
                       "sftp: no credential — set password or private_key (path to, or inline, an SSH key)"},
                  });
}

TEST_F(MapperTest, FilesystemCreatesItsFolderOnlyWhenAccepted) {
  const std::string target = home + "/exports/daily/";
  ASSERT_FALSE(qel::paths::exists(target));
  expect_maps(&Linkwright::_map_filesystem,
              {
                  {R"({"path": "~/exports/daily/"})", "file://" + target,
                   R"({"type": "filesystem", "path": ")" + target + R"("})"},
                  // An existing folder is fine; "." and ".." stay as written.
                  {R"({"path": ")" + home + R"(/exports/./daily/.."})", "file://" + home + "/exports/./daily/..",
                   R"({"type": "filesystem", "path": ")" + home + R"(/exports/./daily/.."})"},
              });
  EXPECT_TRUE(qel::paths::is_dir(target));

  const std::string relative = "qel-fs-mapper-" + std::to_string(::getpid());
  expect_refusals(
      &Linkwright::_map_filesystem,
      {
          {R"({})", "filesystem: missing path"},
          {R"({"path": ""})", "filesystem: missing path"},
          {R"({"path": ")" + relative + R"("})", "filesystem: path must be absolute (got: " + relative + ")"},
          {R"({"path": "~qel_no_such_user/x"})", "filesystem: path must be absolute (got: ~qel_no_such_user/x)"},
      });
  EXPECT_FALSE(qel::paths::lexists(relative));
  EXPECT_FALSE(qel::paths::lexists("~qel_no_such_user"));

  // A file where a folder must go: the file system's own error, not a refused configuration.
  write_file(dir / "plain", "x");
  try {
    l()._map_filesystem(J(R"({"path": ")" + dir / "plain/sub" + R"("})"));
    ADD_FAILURE() << "a file in the way must fail";
  } catch (const lw::LinkwrightError& e) {
    ADD_FAILURE() << "not a refused configuration: " << e.what();
  } catch (const qel::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(dir / "plain"));
  }
}

// ---------------------------------------------------------------------------------------------
// All engines together

// Every supported type maps through the one entry point; "fabric" and "local" land on the mappers
// they share.
TEST_F(MapperTest, EveryTypeMapsThroughTheProfile) {
  write_file(dir / "profiles.yml", R"(
p:
  outputs:
    postgres: {type: postgres, user: u, dbname: d}
    redshift: {type: redshift, user: u, dbname: d}
    mysql: {type: mysql, user: u, database: d}
    mysql5: {type: mysql5, user: u, database: d}
    mariadb: {type: mariadb, user: u, database: d}
    starrocks: {type: starrocks, user: u, database: d}
    duckdb: {type: duckdb}
    sqlite: {type: sqlite, database: /tmp/x.db}
    clickhouse: {type: clickhouse, user: u, schema: d}
    snowflake: {type: snowflake, user: u, password: p, account: a, database: d, warehouse: w}
    bigquery: {type: bigquery, project: p, dataset: d}
    databricks: {type: databricks, host: h, token: t, catalog: c, schema: s, http_path: /p}
    sqlserver: {type: sqlserver, database: d, user: u, password: p}
    fabric: {type: fabric, database: d, user: u, password: p}
    oracle: {type: oracle, user: u, password: p, service: s}
    trino: {type: trino, user: u, catalog: c}
    athena: {type: athena, schema: s, s3_staging_dir: "s3://q/", region_name: r}
    s3: {type: s3, bucket: b}
    gcs: {type: gcs, bucket: b, project_id: p, keyfile_json: "{}"}
    azure: {type: azure, container: c, account: a, access_key: k}
    sftp: {type: sftp, host: h, user: u, password: p}
    filesystem: {type: filesystem, path: ~/fs}
    local: {type: local, path: ~/local}
)");
  const Linkwright profile_lw(dir.path());
  const auto report = profile_lw.validate_all_connections("p");
  ASSERT_EQ(report.size(), Linkwright::SUPPORTED_TYPES.size());
  for (const auto& [name, result] : report) {
    EXPECT_TRUE(Linkwright::SUPPORTED_TYPES.count(name)) << name;
    EXPECT_EQ(result, (std::pair<bool, std::string>{true, "Valid connection config"})) << name;
  }
  EXPECT_EQ(profile_lw.map_to_sling_url("p", "fabric").metadata["type"], "sqlserver");
  const auto local = profile_lw.map_to_sling_url("p", "local");
  EXPECT_EQ(local.url, "file://" + home + "/local");
  EXPECT_EQ(qel::json_text(mapper_keys(local.metadata)), R"({"type": "filesystem", "path": ")" + home + R"(/local"})");
  EXPECT_TRUE(qel::paths::is_dir(home + "/fs"));
}

// The mapping command shows connection strings with every credential hidden, whichever of these
// mappers made them.
TEST_F(MapperTest, MaskingHidesEveryNewCredential) {
  const std::string s = "Zq9secret";
  const std::vector<std::pair<Mapper, std::string>> outputs = {
      {&Linkwright::_map_clickhouse, R"({"user": "u", "database": "d", "password": "Zq9secret"})"},
      {&Linkwright::_map_clickhouse, R"({"user": "u", "database": "d", "password": "Zq9secret", "driver": "http"})"},
      {&Linkwright::_map_snowflake,
       R"({"user": "u", "account": "a", "database": "d", "warehouse": "w", "password": "Zq9secret"})"},
      {&Linkwright::_map_snowflake,
       R"({"user": "u", "account": "a", "database": "d", "warehouse": "w", "private_key": "Zq9secret", "private_key_passphrase": "Zq9secret"})"},
      {&Linkwright::_map_snowflake,
       R"({"user": "u", "account": "a", "database": "d", "warehouse": "w", "authenticator": "oauth", "token": "Zq9secret"})"},
      {&Linkwright::_map_bigquery, R"({"project": "p", "dataset": "d", "keyfile_json": {"private_key": "Zq9secret"}})"},
      {&Linkwright::_map_databricks,
       R"({"host": "h", "token": "Zq9secret", "catalog": "c", "schema": "s", "http_path": "/p"})"},
      {&Linkwright::_map_sqlserver, R"({"database": "d", "user": "u", "password": "Zq9secret"})"},
      {&Linkwright::_map_sqlserver,
       R"({"database": "d", "authentication": "ServicePrincipal", "client_id": "c", "tenant_id": "t", "client_secret": "Zq9secret"})"},
      {&Linkwright::_map_oracle, R"({"user": "u", "password": "Zq9secret", "service": "s"})"},
      {&Linkwright::_map_trino, R"({"user": "u", "catalog": "c", "password": "Zq9secret"})"},
      {&Linkwright::_map_athena,
       R"({"schema": "s", "s3_staging_dir": "q", "region_name": "r", "aws_access_key_id": "AK", "aws_secret_access_key": "Zq9secret", "aws_session_token": "Zq9secret"})"},
      {&Linkwright::_map_s3, R"({"bucket": "b", "secret_access_key": "Zq9secret", "session_token": "Zq9secret"})"},
      {&Linkwright::_map_gcs, R"({"bucket": "mask-b", "project_id": "p", "keyfile_json": "Zq9secret"})"},
      {&Linkwright::_map_azure, R"({"container": "c", "account": "a", "access_key": "Zq9secret"})"},
      {&Linkwright::_map_azure, R"({"container": "c", "account": "a", "sas_token": "sv=1&sig=Zq9secret"})"},
      {&Linkwright::_map_azure,
       R"({"container": "c", "tenant_id": "t", "client_id": "i", "client_secret": "Zq9secret"})"},
      {&Linkwright::_map_sftp,
       R"({"host": "h", "user": "u", "password": "Zq9secret", "private_key": "-----Zq9secret", "passphrase": "Zq9secret"})"},
  };
  for (const auto& [mapper, output] : outputs) {
    const auto mapped = (l().*mapper)(J(output));
    ASSERT_NE(mapped.url.find(s), std::string::npos) << output;
    EXPECT_EQ(lw::detail::_masked_connection_string(mapped.url).find(s), std::string::npos)
        << lw::detail::_masked_connection_string(mapped.url);
  }
}

}  // namespace
