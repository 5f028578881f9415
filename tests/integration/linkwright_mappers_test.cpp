// The warehouse mappers: profile output in, exact connection string and metadata out, and every
// refusal with its message and its precedence.
#include "linkwright_mappers_test_support.hpp"

namespace {

// A port that is no port (a blank, an unrendered template, a slash) is refused in the engine's
// words before anything connects: in a URL it would reach the driver, and its error, percent-encoded.
TEST_F(MapperTest, APortThatIsNoPortIsRefusedAsWritten) {
  for (const std::string port : {"54 32", "{{ env_var('P') }}", "5432/x"}) {
    const std::string p = qel::json_text(Value(port));
    expect_refusals(&LinkwrightPeer::map_postgres, {{R"({"user": "u", "dbname": "d", "port": )" + p + "}",
                                                     "postgres: port '" + port + "' is not a port number"}});
    expect_refusals(&LinkwrightPeer::map_mysql, {{R"({"user": "u", "database": "d", "port": )" + p + "}",
                                                  "mysql: port '" + port + "' is not a port number"}});
    expect_refusals(&LinkwrightPeer::map_clickhouse, {{R"({"user": "u", "database": "d", "port": )" + p + "}",
                                                       "clickhouse: port '" + port + "' is not a port number"}});
  }
}

// ---------------------------------------------------------------------------------------------
// ClickHouse

TEST_F(MapperTest, ClickhouseNativeAndHttp) {
  const std::string md = R"({"type": "clickhouse", "database": "a", "schema": "a"})";
  expect_maps(
      &LinkwrightPeer::map_clickhouse,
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
  expect_refusals(&LinkwrightPeer::map_clickhouse,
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
      &LinkwrightPeer::map_snowflake,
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
      &LinkwrightPeer::map_snowflake,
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
      &LinkwrightPeer::map_bigquery,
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
  expect_refusals(&LinkwrightPeer::map_bigquery,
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
      &LinkwrightPeer::map_databricks,
      {
          {"{" + keys + "}", object("443"), md},
          {"{" + keys + R"(, "port": null})", object("null"), md},
          {"{" + keys + R"(, "port": "8443", "auth_type": "pat", "client_id": "cid"})", object(R"("8443")"), md},
      });
  const std::string oauth =
      "databricks: OAuth works in the dbt lane, but QEL's extraction lane requires a PAT token — "
      "set token (a personal access token) on this output";
  const std::string missing = "databricks: missing host, token, catalog, schema, or http_path";
  expect_refusals(&LinkwrightPeer::map_databricks,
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
      &LinkwrightPeer::map_sqlserver,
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
  expect_refusals(&LinkwrightPeer::map_sqlserver,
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
    const auto a = LinkwrightPeer::map_sqlserver(l(), J(output));
    const auto b = LinkwrightPeer::map_fabric(l(), J(output));
    EXPECT_EQ(b.url, a.url);
    EXPECT_EQ(qel::json_text(b.metadata), qel::json_text(a.metadata));
  }
  expect_refusals(&LinkwrightPeer::map_fabric, {{R"({"database": "db"})", sql_auth}});
}

// ---------------------------------------------------------------------------------------------
// Oracle

TEST_F(MapperTest, OracleServiceForms) {
  const std::string head = R"({"type": "oracle", "user": "u", "password": "p", )";
  const std::string descriptor = "(DESCRIPTION=(ADDRESS=(HOST=h)(PORT=1521))(CONNECT_DATA=(SID=X)))";
  expect_maps(
      &LinkwrightPeer::map_oracle,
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
      &LinkwrightPeer::map_oracle,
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
// A schema's own connection: on SQLite each schema is a database file of its own; other engines
// keep one connection for all.

TEST_F(MapperTest, ASchemasOwnConnection) {
  write_file(dir / "profiles.yml", R"(
p:
  outputs:
    paths: {type: sqlite, schema: main, retries: 2, schemas_and_paths: {main: /w/ops.db, raw: /w/raw.db}}
    dir: {type: sqlite, schemas_and_paths: {main: /w/ops.db}, schema_directory: /w/dbs}
    bare: {type: sqlite, database: /w/ops.db}
    duck: {type: duckdb, path: /w/wh.duckdb, schema: main}
)");
  const Linkwright l(dir.path());
  const auto raw = l.map_schema_to_sling_url("p", "paths", "raw");
  EXPECT_EQ(raw.url, R"({"type": "sqlite", "instance": "/w/raw.db"})");
  EXPECT_EQ(qel::repr_text(raw.metadata),
            "{'type': 'sqlite', 'database': '/w/raw.db', 'schema': 'raw', 'retries': 2, 'retry_delay': 3.0}");
  for (const std::string schema : {"main", ""})
    EXPECT_EQ(l.map_schema_to_sling_url("p", "paths", schema).url, l.map_to_sling_url("p", "paths").url) << schema;
  EXPECT_EQ(l.map_schema_to_sling_url("p", "dir", "main_raw").url,
            R"({"type": "sqlite", "instance": "/w/dbs/main_raw.db"})");
  EXPECT_EQ(l.map_schema_to_sling_url("p", "duck", "raw").url, l.map_to_sling_url("p", "duck").url);
  auto refusal = [&](const std::string& output, const std::string& schema) {
    try {
      l.map_schema_to_sling_url("p", output, schema);
    } catch (const lw::InvalidConnectionConfig& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal("paths", "staging"),
            "sqlite: schema 'staging' is not in schemas_and_paths (has: ['main', 'raw']) and no schema_directory is "
            "set, so qel has nowhere to put it — add the schema to schemas_and_paths, or set schema_directory");
  // The database file is the output's own schema's alone.
  EXPECT_EQ(l.map_schema_to_sling_url("p", "bare", "main").url, R"({"type": "sqlite", "instance": "/w/ops.db"})");
  EXPECT_EQ(refusal("bare", "main_raw"),
            "sqlite: schema 'main_raw' is not attached to output 'bare', which declares no schemas_and_paths and no "
            "schema_directory — add the schema to schemas_and_paths, or set schema_directory");
}

}  // namespace
