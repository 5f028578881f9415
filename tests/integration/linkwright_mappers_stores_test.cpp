// The query-engine, object-store and file-connection mappers, every type through the profile, and
// the masking of their credentials.
#include "linkwright_mappers_test_support.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Trino and Athena

TEST_F(MapperTest, TrinoPlainAndHttps) {
  const std::string md = R"({"type": "trino", "database": "hive", "schema": "default"})";
  expect_maps(
      &LinkwrightPeer::map_trino,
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
  expect_refusals(&LinkwrightPeer::map_trino,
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
      &LinkwrightPeer::map_athena,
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
      &LinkwrightPeer::map_athena,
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
      &LinkwrightPeer::map_s3,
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
  expect_refusals(&LinkwrightPeer::map_s3,
                  {{R"({})", "s3: missing bucket"}, {R"({"bucket": "", "prefix": "x"})", "s3: missing bucket"}});
}

TEST_F(MapperTest, GcsKeyForms) {
  const std::string key = home + "/keys/sa.json";
  expect_maps(
      &LinkwrightPeer::map_gcs,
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
  expect_refusals(&LinkwrightPeer::map_gcs,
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
      &LinkwrightPeer::map_azure,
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
      &LinkwrightPeer::map_azure,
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
      &LinkwrightPeer::map_azure,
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
      &LinkwrightPeer::map_sftp,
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
  expect_refusals(&LinkwrightPeer::map_sftp,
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
  expect_maps(&LinkwrightPeer::map_filesystem,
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
      &LinkwrightPeer::map_filesystem,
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
    LinkwrightPeer::map_filesystem(l(), J(R"({"path": ")" + dir / "plain/sub" + R"("})"));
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
      {&LinkwrightPeer::map_clickhouse, R"({"user": "u", "database": "d", "password": "Zq9secret"})"},
      {&LinkwrightPeer::map_clickhouse, R"({"user": "u", "database": "d", "password": "Zq9secret", "driver": "http"})"},
      {&LinkwrightPeer::map_snowflake,
       R"({"user": "u", "account": "a", "database": "d", "warehouse": "w", "password": "Zq9secret"})"},
      {&LinkwrightPeer::map_snowflake,
       R"({"user": "u", "account": "a", "database": "d", "warehouse": "w", "private_key": "Zq9secret", "private_key_passphrase": "Zq9secret"})"},
      {&LinkwrightPeer::map_snowflake,
       R"({"user": "u", "account": "a", "database": "d", "warehouse": "w", "authenticator": "oauth", "token": "Zq9secret"})"},
      {&LinkwrightPeer::map_bigquery,
       R"({"project": "p", "dataset": "d", "keyfile_json": {"private_key": "Zq9secret"}})"},
      {&LinkwrightPeer::map_databricks,
       R"({"host": "h", "token": "Zq9secret", "catalog": "c", "schema": "s", "http_path": "/p"})"},
      {&LinkwrightPeer::map_sqlserver, R"({"database": "d", "user": "u", "password": "Zq9secret"})"},
      {&LinkwrightPeer::map_sqlserver,
       R"({"database": "d", "authentication": "ServicePrincipal", "client_id": "c", "tenant_id": "t", "client_secret": "Zq9secret"})"},
      {&LinkwrightPeer::map_oracle, R"({"user": "u", "password": "Zq9secret", "service": "s"})"},
      {&LinkwrightPeer::map_trino, R"({"user": "u", "catalog": "c", "password": "Zq9secret"})"},
      {&LinkwrightPeer::map_athena,
       R"({"schema": "s", "s3_staging_dir": "q", "region_name": "r", "aws_access_key_id": "AK", "aws_secret_access_key": "Zq9secret", "aws_session_token": "Zq9secret"})"},
      {&LinkwrightPeer::map_s3, R"({"bucket": "b", "secret_access_key": "Zq9secret", "session_token": "Zq9secret"})"},
      {&LinkwrightPeer::map_gcs, R"({"bucket": "mask-b", "project_id": "p", "keyfile_json": "Zq9secret"})"},
      {&LinkwrightPeer::map_azure, R"({"container": "c", "account": "a", "access_key": "Zq9secret"})"},
      {&LinkwrightPeer::map_azure, R"({"container": "c", "account": "a", "sas_token": "sv=1&sig=Zq9secret"})"},
      {&LinkwrightPeer::map_azure,
       R"({"container": "c", "tenant_id": "t", "client_id": "i", "client_secret": "Zq9secret"})"},
      {&LinkwrightPeer::map_sftp,
       R"({"host": "h", "user": "u", "password": "Zq9secret", "private_key": "-----Zq9secret", "passphrase": "Zq9secret"})"},
  };
  for (const auto& [mapper, output] : outputs) {
    const auto mapped = mapper(l(), J(output));
    ASSERT_NE(mapped.url.find(s), std::string::npos) << output;
    EXPECT_EQ(lw::detail::masked_connection_string(mapped.url).find(s), std::string::npos)
        << lw::detail::masked_connection_string(mapped.url);
  }
}

}  // namespace
