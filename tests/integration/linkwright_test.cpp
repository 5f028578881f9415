#include "qel/integration/linkwright.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "linkwright_peer.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/dialects.hpp"
#include "support/testing.hpp"

namespace lw = qel::integration::linkwright;
using lw::Linkwright;
using lw::LinkwrightPeer;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

Value J(const std::string& json) { return qel::parse_json(json); }

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& item : v.items()) keys.push_back(item.key());
  return keys;
}

// Runs `fn` and returns the text of the error of kind E it throws ("" when none).
template <typename E, typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

class LinkwrightTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard env;

  void SetUp() override {
    env.unset("MOTHERDUCK_TOKEN");
    env.set("DBT_PROFILES_DIR", dir.path());
  }

  Linkwright load(const std::string& yaml) {
    write_file(dir / "profiles.yml", yaml);
    return Linkwright(dir.path());
  }

  // Maps one output given as JSON through its mapper with the process in `dir`.
  static Value out(const std::string& json) { return J(json); }
};

// ---------------------------------------------------------------------------------------------
// profiles.yml

TEST_F(LinkwrightTest, LoadRefusesMissingEmptyAndMalformedFiles) {
  const std::string path = dir / "profiles.yml";
  EXPECT_EQ(error_of<lw::LinkwrightError>([&] { Linkwright l(dir.path()); }),
            "profiles.yml not found at " + path + ". Create it at " + path + " or set DBT_PROFILES_DIR.");
  for (const std::string text : {"{}", "", "\n# only a comment\n", "false", "[]"}) {
    write_file(path, text);
    EXPECT_EQ(error_of<lw::LinkwrightError>([&] { Linkwright l(dir.path()); }), path + " is empty") << text;
  }
  write_file(path, "- a\n- b\n");
  EXPECT_THROW(Linkwright l(dir.path()), lw::TypeError);
  write_file(path, "p: [unclosed\n");
  try {
    Linkwright l(dir.path());
    FAIL() << "a syntax error must fail";
  } catch (const lw::LinkwrightError&) {
    FAIL() << "a syntax error is the reader's error, not a LinkwrightError";
  } catch (const qel::YamlError&) {
    // the reader's own error, as it should be
  }
  // Text that is not UTF-8 is refused by the settings' reader, naming the file.
  write_file(path, "p: {target: \"d\xff\"}\n");
  EXPECT_EQ(error_of<qel::Error>([&] { Linkwright l(dir.path()); }), path + ": not valid UTF-8 text");
  // A folder where the file should be exists but cannot be read: the reader's error.
  qel::paths::make_dirs(dir / "sub/profiles.yml");
  EXPECT_THROW(Linkwright l(dir / "sub"), qel::Error);
}

TEST_F(LinkwrightTest, ProfilesDirArgumentAndLocationRule) {
  write_file(dir / "profiles.yml", "p: {outputs: {}}\n");
  // Absent and empty both let the location rule decide ($DBT_PROFILES_DIR here).
  for (const auto& arg : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Linkwright l(arg);
    EXPECT_EQ(l.profiles_dir(), dir.path());
    EXPECT_EQ(l.profiles_path(), dir.path() + "/profiles.yml");
    EXPECT_TRUE(l.profiles().contains("p"));
  }
  EXPECT_EQ(Linkwright(dir.path() + "/").profiles_path(), dir.path() + "/profiles.yml");
  // A tilde is taken literally, relative to the current folder.
  EXPECT_EQ(error_of<lw::LinkwrightError>([] { Linkwright l("~qel_no_such_user_dir"); }),
            "profiles.yml not found at ~qel_no_such_user_dir/profiles.yml. Create it at "
            "~qel_no_such_user_dir/profiles.yml or set DBT_PROFILES_DIR.");
}

TEST_F(LinkwrightTest, GetOutputLookupAndMessages) {
  Linkwright l = load(
      "p:\n  target: dev\n  outputs:\n    zeta: {type: postgres}\n    alpha: {type: duckdb}\n"
      "    blank:\n    listed: [1]\n"
      "bare:\n  target: dev\n");
  EXPECT_EQ(l.get_output("p", "alpha"), J(R"({"type": "duckdb"})"));
  // The mapping held by the object itself, not a copy.
  EXPECT_EQ(&l.get_output("p", "alpha"), &l.profiles()["p"]["outputs"]["alpha"]);
  EXPECT_TRUE(l.get_output("p", "blank").is_null());
  EXPECT_THROW(l.get_output("p", "listed"), lw::TypeError);

  EXPECT_EQ(error_of<lw::LinkwrightError>([&] { l.get_output("q", "dev"); }), "Project 'q' not found in profiles.yml");
  EXPECT_EQ(error_of<lw::LinkwrightError>([&] { l.get_output("p", "dev"); }),
            "Output 'dev' not found in project 'p'. Available: ['zeta', 'alpha', 'blank', "
            "'listed']. If 'dev' is a SOURCE name, that source is missing meta.connection — add "
            "it, naming a real profiles.yml output.");
  EXPECT_THAT(error_of<lw::LinkwrightError>([&] { l.get_output("bare", "dev"); }),
              ::testing::HasSubstr("Available: []. If 'dev'"));
}

TEST_F(LinkwrightTest, TypeIsCheckedExactlyAndDispatchedByFamily) {
  Linkwright l = load(R"(
p:
  outputs:
    notype: {user: u}
    emptytype: {type: ""}
    upper: {type: Postgres}
    spaced: {type: " postgres"}
    alias: {type: postgresql}
    number: {type: 5}
    listtype: {type: [postgres]}
    snow: {type: snowflake}
    s3: {type: s3}
    local: {type: local}
    fs: {type: filesystem}
)");
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { l.map_to_sling_url("p", "notype"); }),
            "Output 'notype' missing 'type' field");
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { l.map_to_sling_url("p", "emptytype"); }),
            "Output 'emptytype' missing 'type' field");
  for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{
           {"upper", "Postgres"}, {"spaced", " postgres"}, {"alias", "postgresql"}, {"number", "5"}}) {
    const std::string msg = error_of<lw::UnsupportedAdapterError>([&, &name = name] { l.map_to_sling_url("p", name); });
    EXPECT_TRUE(msg.rfind("Adapter type '" + shown + "' not supported. Supported: {", 0) == 0) << msg;
    EXPECT_EQ(msg.back(), '}');
    for (const auto& t : Linkwright::SUPPORTED_TYPES) {
      EXPECT_THAT(msg, ::testing::HasSubstr("'" + t + "'"));
    }
  }
  EXPECT_THROW(l.map_to_sling_url("p", "listtype"), lw::TypeError);
  // Each family reaches its own mapper, which refuses the bare output in its own words.
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { l.map_to_sling_url("p", "snow"); }),
            "snowflake: missing user, account, or database");
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { l.map_to_sling_url("p", "s3"); }), "s3: missing bucket");
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { l.map_to_sling_url("p", "local"); }),
            "filesystem: missing path");
  EXPECT_EQ(error_of<lw::UnsupportedAdapterError>([&] { LinkwrightPeer::map_database(l, "nope", J("{}")); }),
            "No mapper for adapter 'nope'");
  EXPECT_EQ(error_of<lw::UnsupportedAdapterError>([&] { LinkwrightPeer::map_cloud_storage(l, "nope", J("{}")); }),
            "No mapper for cloud storage type 'nope'");
  EXPECT_EQ(Linkwright::SUPPORTED_TYPES.size(), 23u);
}

TEST_F(LinkwrightTest, RetryKeysFollowTheMapperKeys) {
  Linkwright l = load(R"(
p:
  outputs:
    pg: {type: postgres, user: u, dbname: d, retries: 4}
    duck: {type: duckdb, retries: {connect_attempts: 3}}
)");
  const auto pg = l.map_to_sling_url("p", "pg");
  EXPECT_EQ(keys_of(pg.metadata), (std::vector<std::string>{"type", "database", "schema", "retries", "retry_delay"}));
  EXPECT_EQ(pg.metadata["retries"], 4);
  EXPECT_EQ(qel::repr_text(pg.metadata),
            "{'type': 'postgres', 'database': 'd', 'schema': 'public', 'retries': 4, "
            "'retry_delay': 3.0}");
  EXPECT_EQ(l.map_to_sling_url("p", "duck").metadata["retries"], 2);

  // A mapper's own "retries" is replaced where it stands; "retry_delay" follows the rest.
  EXPECT_EQ(
      qel::repr_text(lw::detail::metadata_with_retries(J(R"({"type": "x", "retries": 9, "schema": "s"})"), {2, 1.5})),
      "{'type': 'x', 'retries': 2, 'schema': 's', 'retry_delay': 1.5}");
  EXPECT_EQ(qel::repr_text(lw::detail::metadata_with_retries(Value(), {0, 3.0})), "{'retries': 0, 'retry_delay': 3.0}");
}

TEST_F(LinkwrightTest, ValidateAllConnectionsReportsEveryOutputInFileOrder) {
  Linkwright l = load(R"(
p:
  outputs:
    good: {type: postgres, user: u, dbname: d}
    notype: {host: h}
    blank:
    nouser: {type: postgres, dbname: d}
    other: {type: duckdb}
empty_profile:
  target: dev
only_error:
  outputs:
    error: {type: duckdb}
)");
  const auto report = l.validate_all_connections("p");
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0],
            (std::pair<std::string, std::pair<bool, std::string>>{"good", {true, "Valid connection config"}}));
  EXPECT_EQ(report[1].first, "notype");
  EXPECT_EQ(report[1].second, (std::pair<bool, std::string>{false, "Output 'notype' missing 'type' field"}));
  EXPECT_EQ(report[2].first, "blank");
  EXPECT_FALSE(report[2].second.first);
  EXPECT_THAT(report[2].second.second, ::testing::HasSubstr("must be a mapping"));
  EXPECT_EQ(report[3].second, (std::pair<bool, std::string>{false, "postgres: missing user or database"}));
  EXPECT_EQ(report[4].second.first, true);

  const auto missing = l.validate_all_connections("nope");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0],
            (std::pair<std::string, std::pair<bool, std::string>>{"error", {false, "Project 'nope' not found"}}));
  EXPECT_TRUE(l.validate_all_connections("empty_profile").empty());
  const auto only_error = l.validate_all_connections("only_error");
  ASSERT_EQ(only_error.size(), 1u);
  EXPECT_EQ(only_error[0].first, "error");
  EXPECT_EQ(only_error[0].second.first, true);
}

TEST_F(LinkwrightTest, MappersRefuseAnOutputThatIsNotAMapping) {
  Linkwright l = load("p: {outputs: {}}\n");
  EXPECT_EQ(error_of<lw::TypeError>([&] { LinkwrightPeer::map_postgres(l, Value()); }),
            "output must be a mapping, not None");
  EXPECT_THROW(LinkwrightPeer::map_sqlite(l, J("[1]")), lw::TypeError);
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL and MySQL families

struct UrlCase {
  const char* output;
  const char* url;
};

TEST_F(LinkwrightTest, ProfileValuesRenderEnvVarCalls) {
  env.set("QEL_T_PG_PASSWORD", "pw;1");
  env.unset("QEL_T_MISSING");
  env.unset("QEL_T_PG_PORT");
  Linkwright l = load(
      "p:\n  target: \"{{ env_var('QEL_T_TARGET', 'dev') }}\"\n  outputs:\n"
      "    dev:\n      type: postgres\n      user: \"{{ env_var('QEL_T_USER', 'etl') }}\"\n"
      "      password: \"{{ env_var('QEL_T_PG_PASSWORD') }}\"\n      dbname: d\n"
      "      port: \"{{ env_var('QEL_T_PG_PORT', '6543') | int }}\"\n"
      "    broken: {type: postgres, user: u, dbname: d, password: \"{{ env_var('QEL_T_MISSING') }}\"}\n"
      "    blocked: {type: postgres, user: u, dbname: d, schema: \"{% if x %}a{% endif %}\"}\n");
  EXPECT_EQ(l.profiles()["p"]["target"], "dev");
  EXPECT_EQ(l.map_to_sling_url("p", "dev").url, "postgres://etl:pw%3B1@localhost:6543/d?sslmode=disable");
  EXPECT_EQ(l.get_output("p", "dev")["port"], 6543);
  // A missing variable refuses only the output that names it, with the variable's name; Jinja qel
  // does not render, in one line naming the key and the file.
  const std::string missing = "Env var required but not provided: 'QEL_T_MISSING'";
  EXPECT_EQ(error_of<lw::LinkwrightError>([&] { l.map_to_sling_url("p", "broken"); }), missing);
  const std::string blocked = l.profiles_path() +
                              ": cannot render schema of output 'blocked' in profile 'p': a '{% %}' block is not "
                              "rendered in profiles.yml: qel renders '{{ }}' expressions";
  EXPECT_EQ(error_of<lw::LinkwrightError>([&] { l.map_to_sling_url("p", "blocked"); }), blocked);
  const lw::ValidationReport report = l.validate_all_connections("p");
  ASSERT_EQ(report.size(), 3u);
  EXPECT_TRUE(report[0].second.first);
  EXPECT_EQ(report[1].second, std::make_pair(false, missing));
  EXPECT_EQ(report[2].second, std::make_pair(false, blocked));
}

TEST_F(LinkwrightTest, PostgresUrls) {
  Linkwright l = load("p: {outputs: {}}\n");
  const std::string home = qel::paths::home_dir();
  std::string home_escaped;
  for (char c : home) home_escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::vector<UrlCase> cases = {
      {R"({"user": "etl", "dbname": "analytics"})", "postgres://etl@localhost:5432/analytics?sslmode=disable"},
      {R"({"user": "etl", "database": "db2"})", "postgres://etl@localhost:5432/db2?sslmode=disable"},
      {R"({"user": "etl", "dbname": "a", "database": "b"})", "postgres://etl@localhost:5432/a?sslmode=disable"},
      {R"({"user": "etl", "dbname": "", "database": "b"})", "postgres://etl@localhost:5432/b?sslmode=disable"},
      // Password and user are escaped alike, so neither can move the host.
      {R"({"user": "u:/@", "password": "p:/@?#%+ ", "dbname": "d", "host": "db.x", "port": 6543})",
       "postgres://u%3A%2F%40:p%3A%2F%40%3F%23%25%2B%20@db.x:6543/d?sslmode=disable"},
      {R"({"user": "u", "dbname": "a/b?c", "host": "evil.com/x@y"})",
       "postgres://u@evil.com%2Fx%40y:5432/a%2Fb%3Fc?sslmode=disable"},
      {R"({"user": "u", "dbname": "d", "host": "[::1]", "port": 5432.0})",
       "postgres://u@[::1]:5432.0/d?sslmode=disable"},
      {R"({"user": "u", "dbname": "d", "host": null})", "postgres://u@None:5432/d?sslmode=disable"},
      {R"({"user": "u", "dbname": "d", "password": ""})", "postgres://u@localhost:5432/d?sslmode=disable"},
      {R"({"user": "u", "dbname": "d", "sslmode": "require"})", "postgres://u@localhost:5432/d?sslmode=require"},
      {R"({"user": "u", "dbname": "d", "sslmode": "prefer"})", "postgres://u@localhost:5432/d?sslmode=disable"},
      {R"({"user": "u", "dbname": "d", "sslmode": "allow"})", "postgres://u@localhost:5432/d?sslmode=disable"},
      {R"({"user": "u", "dbname": "d", "sslmode": null})", "postgres://u@localhost:5432/d?sslmode=disable"},
      {R"({"user": "u", "dbname": "d", "sslmode": "verify-full"})",
       "postgres://u@localhost:5432/d?sslmode=verify-full"},
      {R"({"user": "u", "dbname": "d", "connect_timeout": 0, "role": ""})",
       "postgres://u@localhost:5432/d?sslmode=disable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkwrightPeer::map_postgres(l, J(c.output)).url, c.url) << c.output;
  }
  // Pairs come in their fixed order whatever the order of the keys; paths are home-expanded.
  const auto ordered = LinkwrightPeer::map_postgres(l, J(R"({"connect_timeout": 10, "role": "r w",
      "sslrootcert": "~/certs/root.crt", "sslkey": "/k", "sslcert": "/c", "user": "u",
      "dbname": "d", "sslmode": "verify-ca"})"));
  EXPECT_EQ(ordered.url,
            "postgres://u@localhost:5432/d?sslmode=verify-ca&sslcert=%2Fc&sslkey=%2Fk"
            "&sslrootcert=" +
                home_escaped +
                "%2Fcerts%2Froot.crt&role=r+w"
                "&connect_timeout=10");
  EXPECT_EQ(ordered.metadata, J(R"({"type": "postgres", "database": "d", "schema": "public"})"));
  // The schema is the output's own: "public" only when the key is missing; a key written without a
  // value (or with an empty one) maps to that value.
  for (const auto& [output, schema] : std::vector<std::pair<std::string, std::string>>{
           {R"({"user": "u", "dbname": "d", "schema": "s"})", R"("s")"},
           {R"({"user": "u", "dbname": "d"})", R"("public")"},
           {R"({"user": "u", "dbname": "d", "schema": null})", "null"},
           {R"({"user": "u", "dbname": "d", "schema": ""})", R"("")"},
       }) {
    EXPECT_EQ(LinkwrightPeer::map_postgres(l, J(output)).metadata,
              J(R"({"type": "postgres", "database": "d", "schema": )" + schema + "}"))
        << output;
  }
  EXPECT_TRUE(LinkwrightPeer::map_redshift(l, J(R"({"user": "u", "dbname": "d", "schema": null})"))
                  .metadata["schema"]
                  .is_null());

  for (const char* bad : {R"({"dbname": "d"})", R"({"user": "u"})", R"({"user": "", "dbname": "d"})",
                          R"({"user": "u", "dbname": "", "database": null})"}) {
    EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { LinkwrightPeer::map_postgres(l, J(bad)); }),
              "postgres: missing user or database")
        << bad;
  }
}

TEST_F(LinkwrightTest, RedshiftRaisesTlsAndRefusesIam) {
  Linkwright l = load("p: {outputs: {}}\n");
  const std::vector<UrlCase> cases = {
      {R"({"user": "u", "dbname": "d"})", "postgres://u@localhost:5432/d?sslmode=require"},
      {R"({"user": "u", "dbname": "d", "sslmode": "prefer"})", "postgres://u@localhost:5432/d?sslmode=require"},
      {R"({"user": "u", "dbname": "d", "sslmode": "disable"})", "postgres://u@localhost:5432/d?sslmode=disable"},
      {R"({"user": "u", "dbname": "d", "sslmode": "verify-full", "method": "IAM"})",
       "postgres://u@localhost:5432/d?sslmode=verify-full"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkwrightPeer::map_redshift(l, J(c.output)).url, c.url) << c.output;
  const Value output = J(R"({"user": "u", "dbname": "d"})");
  EXPECT_EQ(LinkwrightPeer::map_redshift(l, output).metadata["type"], "postgres");
  EXPECT_FALSE(output.contains("sslmode")) << "the caller's output is left alone";

  const std::string iam =
      "redshift: method 'iam' works in the dbt lane, but QEL's extraction lane needs "
      "user/password — add user and password to this output for federation";
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] {
              LinkwrightPeer::map_redshift(l, J(R"({"method": "iam", "user": "u", "password": "p", "dbname": "d"})"));
            }),
            iam);
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { LinkwrightPeer::map_redshift(l, J(R"({"method": "iam"})")); }),
            iam);
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { LinkwrightPeer::map_redshift(l, J(R"({"dbname": "d"})")); }),
            "postgres: missing user or database");
}

TEST_F(LinkwrightTest, MysqlFamilyUrls) {
  Linkwright l = load("p: {outputs: {}}\n");
  const std::vector<UrlCase> cases = {
      {R"({"user": "u", "database": "shop", "server": "", "host": "db1"})", "mysql://u@db1:3306/shop"},
      {R"({"user": "u", "database": "shop"})", "mysql://u@localhost:3306/shop"},
      {R"({"user": "u", "username": "boss", "database": "shop", "password": "a@b"})",
       "mysql://boss:a%40b@localhost:3306/shop"},
      {R"({"user": "u", "schema": "shop"})", "mysql://u@localhost:3306/shop"},
      {R"({"user": "u", "database": "shop", "ssl": true})", "mysql://u@localhost:3306/shop?tls=true"},
      {R"({"user": "u", "database": "shop", "ssl": "TRUE"})", "mysql://u@localhost:3306/shop?tls=true"},
      {R"({"user": "u", "database": "shop", "ssl": "yes"})", "mysql://u@localhost:3306/shop"},
      {R"({"user": "u", "database": "shop", "ssl_ca": "/ca.pem"})",
       "mysql://u@localhost:3306/shop?tls=true&cert_ca_file=%2Fca.pem"},
      {R"({"user": "u", "database": "shop", "ssl_ca": "/c", "ssl_key": "/k", "ssl_cert": "/e"})",
       "mysql://u@localhost:3306/shop?tls=true&cert_file=%2Fe&cert_key_file=%2Fk&cert_ca_file=%2Fc"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkwrightPeer::map_mysql(l, J(c.output)).url, c.url) << c.output;

  EXPECT_EQ(LinkwrightPeer::map_mysql(l, J(R"({"user": "u", "schema": "shop"})")).metadata,
            J(R"({"type": "mysql", "database": "shop", "schema": "shop"})"));
  EXPECT_EQ(LinkwrightPeer::map_mysql(l, J(R"({"user": "u", "database": "shop", "schema": "sales"})")).metadata,
            J(R"({"type": "mysql", "database": "shop", "schema": "sales"})"));

  const Value tls = J(R"({"user": "u", "database": "shop", "ssl": true, "port": 9030})");
  for (auto mapper : {&LinkwrightPeer::map_mysql5, &LinkwrightPeer::map_mariadb}) {
    const auto m = mapper(l, tls);
    EXPECT_EQ(m.url, "mysql://u@localhost:9030/shop?tls=true");
    EXPECT_EQ(m.metadata["type"], "mysql");
  }
  const auto sr = LinkwrightPeer::map_starrocks(l, J(R"({"user": "u", "database": "shop", "ssl": true})"));
  EXPECT_EQ(sr.url, "starrocks://u@localhost:3306/shop?tls=true");
  EXPECT_EQ(sr.metadata, J(R"({"type": "starrocks", "database": "shop", "schema": "shop"})"));

  for (auto mapper : {&LinkwrightPeer::map_mysql, &LinkwrightPeer::map_mysql5, &LinkwrightPeer::map_mariadb,
                      &LinkwrightPeer::map_starrocks}) {
    EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { mapper(l, J(R"({"database": "d"})")); }),
              "mysql: missing user or database");
    EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { mapper(l, J(R"({"user": "u"})")); }),
              "mysql: missing user or database");
  }
}

// libpq decodes the URL exactly as written: a user and a password full of URL syntax still reach
// the right server as the right role.
TEST_F(LinkwrightTest, PostgresUrlWithAwkwardCredentialsConnects) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "needs scripts/with-postgres";
  PGconn* admin = PQconnectdb("");
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  const std::string role = "qel lw:/@%+ role";
  const std::string password = "p:/@%+ w?#&=rd";
  auto quoted = [&](char* (*fn)(PGconn*, const char*, size_t), const std::string& s) {
    char* q = fn(admin, s.c_str(), s.size());
    std::string out(q);
    PQfreemem(q);
    return out;
  };
  const std::string role_ident = quoted(PQescapeIdentifier, role);
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(admin, sql.c_str());
    const auto status = PQresultStatus(r);
    PQclear(r);
    return status;
  };
  exec("SET client_min_messages = warning");
  exec("DROP ROLE IF EXISTS " + role_ident);
  ASSERT_EQ(exec("CREATE ROLE " + role_ident + " LOGIN PASSWORD " + quoted(PQescapeLiteral, password)),
            PGRES_COMMAND_OK)
      << PQerrorMessage(admin);

  Value output = qel::testing::postgres_output();
  output["user"] = role;
  output["password"] = password;
  Value profiles = Value::object();
  profiles["p"]["outputs"]["pg"] = output;
  Linkwright l = load(qel::dump_yaml(profiles));
  const auto mapped = l.map_to_sling_url("p", "pg");

  {
    // Nothing from the environment may fill in for the URL.
    EnvGuard bare;
    for (const char* name : {"PGUSER", "PGPASSWORD", "PGDATABASE", "PGHOST", "PGPORT"}) {
      bare.unset(name);
    }
    PGconn* conn = PQconnectdb(mapped.url.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* r = PQexec(conn, "SELECT current_user");
      ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
      EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), role);
      PQclear(r);
    }
    PQfinish(conn);
  }
  exec("DROP ROLE IF EXISTS " + role_ident);
  PQfinish(admin);
}

// ---------------------------------------------------------------------------------------------
// File databases

TEST_F(LinkwrightTest, DuckdbForms) {
  Linkwright l = load("p: {outputs: {}}\n");
  const std::string cwd = qel::paths::abspath(".");
  const std::string home = qel::paths::home_dir();

  auto mem = LinkwrightPeer::map_duckdb(l, J("{}"));
  EXPECT_EQ(mem.url, "duckdb:///:memory:");
  EXPECT_EQ(mem.metadata, J(R"({"type": "duckdb", "database": ":memory:", "schema": "main"})"));

  auto rel = LinkwrightPeer::map_duckdb(l, J(R"({"path": "./wh/../wh//main.duckdb", "database": "ignored"})"));
  EXPECT_EQ(rel.url, "duckdb:///" + cwd + "/wh/main.duckdb");
  EXPECT_EQ(rel.url.rfind("duckdb:////", 0), 0u) << "four slashes in a row";
  EXPECT_EQ(rel.metadata["database"], cwd + "/wh/main.duckdb");
  EXPECT_EQ(LinkwrightPeer::map_duckdb(l, J(R"({"path": "", "database": "~/x.duckdb", "schema": "s"})")).url,
            "duckdb:///" + qel::paths::normpath(home + "/x.duckdb"));
  EXPECT_EQ(LinkwrightPeer::map_duckdb(l, J(R"({"path": "/srv/wh/main.duckdb", "schema": ""})")).metadata,
            J(R"({"type": "duckdb", "database": "/srv/wh/main.duckdb", "schema": "main"})"));
  EXPECT_EQ(LinkwrightPeer::map_duckdb(l, J(R"({"path": "MD:analytics"})")).url, "duckdb:///" + cwd + "/MD:analytics");

  for (const char* p : {"md:analytics", "motherduck:analytics", "md://analytics"}) {
    auto md = LinkwrightPeer::map_duckdb(l, J(std::string(R"({"path": ")") + p + R"(", "schema": "raw"})"));
    EXPECT_EQ(md.url, "motherduck://analytics") << p;
    EXPECT_EQ(md.metadata, J(R"({"type": "duckdb", "database": "analytics", "schema": "raw"})"));
  }
  env.set("MOTHERDUCK_TOKEN", "env tok");
  EXPECT_EQ(LinkwrightPeer::map_duckdb(l, J(R"({"path": "md:a"})")).url, "motherduck://a?motherduck_token=env+tok");
  EXPECT_EQ(LinkwrightPeer::map_duckdb(l, J(R"({"path": "md:a", "motherduck_token": "mine&x=1"})")).url,
            "motherduck://a?motherduck_token=mine%26x%3D1");
  env.set("MOTHERDUCK_TOKEN", "");
  EXPECT_EQ(LinkwrightPeer::map_duckdb(l, J(R"({"path": "md:"})")).url, "motherduck://");
}

TEST_F(LinkwrightTest, DuckdbPathWithUrlSyntaxComesBackAsTheSameFile) {
  Linkwright l = load("p: {outputs: {}}\n");
  const std::string file = dir / "we%20ird?#.duckdb";
  auto mapped = LinkwrightPeer::map_duckdb(l, J(R"({"path": ")" + file + R"("})"));
  EXPECT_EQ(mapped.metadata["database"], file);
  EXPECT_EQ(lw::single_writer_files_for({mapped.url}), std::vector<std::string>{file});
}

TEST_F(LinkwrightTest, SqlitePathSources) {
  Linkwright l = load("p: {outputs: {}}\n");
  const std::string cwd = qel::paths::abspath(".");
  const auto as_map = LinkwrightPeer::map_sqlite(
      l, J(R"({"schema": "raw", "schemas_and_paths": {"raw": "a/../raw.db", "staging": "/s.db"}})"));
  EXPECT_EQ(as_map.url, R"({"type": "sqlite", "instance": ")" + cwd + R"(/raw.db"})");
  EXPECT_EQ(as_map.metadata, J(R"({"type": "sqlite", "database": ")" + cwd + R"(/raw.db", "schema": "raw"})"));
  const auto as_text = LinkwrightPeer::map_sqlite(
      l, J(R"({"schema": "raw", "schemas_and_paths": "{\"raw\": \"a/../raw.db\", \"staging\": \"/s.db\"}"})"));
  EXPECT_EQ(as_text.url, as_map.url);
  EXPECT_EQ(as_text.metadata, as_map.metadata);

  EXPECT_EQ(LinkwrightPeer::map_sqlite(l, J(R"({"schema_directory": "/srv/dbs"})")).url,
            R"({"type": "sqlite", "instance": "/srv/dbs/main.db"})");
  EXPECT_EQ(LinkwrightPeer::map_sqlite(l, J(R"({"schema": "st", "schema_directory": "/srv/dbs/",
                                "schemas_and_paths": {"raw": "/r.db"}})"))
                .url,
            R"({"type": "sqlite", "instance": "/srv/dbs/st.db"})");
  EXPECT_EQ(LinkwrightPeer::map_sqlite(l, J(R"({"schemas_and_paths": "{not json", "database": "/d.db"})")).url,
            R"({"type": "sqlite", "instance": "/d.db"})");
  EXPECT_EQ(LinkwrightPeer::map_sqlite(l, J(R"({"database": "/d.db", "schemas_and_paths": "  "})")).url,
            R"({"type": "sqlite", "instance": "/d.db"})");
  // Non-ASCII paths are written with \u escapes.
  EXPECT_EQ(LinkwrightPeer::map_sqlite(l, J(R"({"database": "/d\u00e9.db"})")).url,
            R"({"type": "sqlite", "instance": "/d\u00e9.db"})");

  const std::string not_in =
      "sqlite: schema 'raw' is not in schemas_and_paths (has: ['raw', 'staging', 'z']) and no "
      "schema_directory is set, so qel has nowhere to put it — add the schema to "
      "schemas_and_paths, or set schema_directory";
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] {
              LinkwrightPeer::map_sqlite(
                  l, J(R"({"schema": "raw", "schemas_and_paths": {"z": "/z", "staging": "/s", "raw": ""}})"));
            }),
            not_in);
  EXPECT_THAT(error_of<lw::InvalidConnectionConfig>([&] {
                LinkwrightPeer::map_sqlite(l, J(R"({"schemas_and_paths": {"raw": "/r"}, "database": "/d.db"})"));
              }),
              ::testing::StartsWith("sqlite: schema 'main' is not in schemas_and_paths (has: ['raw'])"));
  EXPECT_EQ(error_of<lw::InvalidConnectionConfig>([&] { LinkwrightPeer::map_sqlite(l, J(R"({"schema": "x"})")); }),
            "sqlite: missing database path — set schemas_and_paths, schema_directory, or database");
}

// The mapped strings name files that the engines really open, read back through the same
// recognition the transfer runner uses.
TEST_F(LinkwrightTest, MappedFileDatabasesOpen) {
  Linkwright l = load("p: {outputs: {}}\n");
  const std::string duck_file = dir / "my wh.duckdb";
  {
    auto db = qel::duck::Database::open(duck_file);
    qel::duck::Connection con(db);
    con.query("CREATE TABLE t AS SELECT 42 AS v");
  }
  const std::string lite_file = dir / "lite/raw.db";
  qel::paths::make_dirs(dir / "lite");
  { qel::testing::SqliteFile(lite_file).exec("CREATE TABLE t(v); INSERT INTO t VALUES (7);"); }
  const auto duck = LinkwrightPeer::map_duckdb(l, J(R"({"path": ")" + duck_file + R"("})"));
  const auto lite =
      LinkwrightPeer::map_sqlite(l, J(R"({"schema": "raw", "schema_directory": ")" + dir.path() + R"(/x/../lite"})"));
  const auto files = lw::single_writer_files_for({lite.url, duck.url});
  ASSERT_EQ(files, (std::vector<std::string>{lite_file, duck_file}));

  {
    auto db = qel::duck::Database::open(files[1], {{"access_mode", "READ_ONLY"}});
    qel::duck::Connection con(db);
    EXPECT_EQ(con.query("SELECT v FROM t").rows.at(0).at(0), 42);
  }
  EXPECT_EQ(qel::testing::SqliteFile(files[0], true).rows("SELECT v FROM t"),
            (std::vector<std::vector<std::string>>{{"7"}}));
}

// ---------------------------------------------------------------------------------------------
// Extra environment and single-writer files

TEST(ExtraEnv, MergesInArgumentOrderAndLooksUpExactly) {
  EXPECT_TRUE(lw::extra_env_for({}).empty());
  EXPECT_TRUE(lw::extra_env_for({std::nullopt, std::string()}).empty());
  const std::string a = R"({"type": "gs", "bucket": "merge-a"})";
  const std::string b = R"({"type": "gs", "bucket": "merge-b"})";
  lw::SLING_EXTRA_ENV.store(a, {{"STORAGE_EMULATOR_HOST", "http://a:1"}, {"ONLY_A", "1"}});
  lw::SLING_EXTRA_ENV.store(b, {{"STORAGE_EMULATOR_HOST", "http://b:2"}});
  EXPECT_EQ(lw::extra_env_for({a, std::nullopt, b}),
            (lw::ExtraEnvRegistry::Env{{"STORAGE_EMULATOR_HOST", "http://b:2"}, {"ONLY_A", "1"}}));
  EXPECT_EQ(lw::extra_env_for({b, a}).at("STORAGE_EMULATOR_HOST"), "http://a:1");
  EXPECT_TRUE(lw::extra_env_for({a + " ", a + "\n", "postgres://x"}).empty());
  // Storing again replaces the whole entry.
  lw::SLING_EXTRA_ENV.store(a, {{"STORAGE_EMULATOR_HOST", "http://c:3"}});
  EXPECT_EQ(lw::extra_env_for({a}), (lw::ExtraEnvRegistry::Env{{"STORAGE_EMULATOR_HOST", "http://c:3"}}));
}

TEST(ExtraEnv, ConcurrentStoresAndLookupsSeeWholeEntries) {
  const std::string key = R"({"type": "gs", "bucket": "concurrent"})";
  lw::SLING_EXTRA_ENV.store(key, {{"A", "0"}, {"B", "0"}});
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        const std::string v = std::to_string(w * 10000 + i);
        lw::SLING_EXTRA_ENV.store(key, {{"A", v}, {"B", v}});
        lw::SLING_EXTRA_ENV.store(key + std::to_string(i % 50), {{"C", v}});
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto env = lw::extra_env_for({key});
        if (env.size() != 2 || env.at("A") != env.at("B")) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
}

TEST(SingleWriterFiles, RecognisesTheFileFormsOnly) {
  using Files = std::vector<std::string>;
  const std::vector<std::pair<std::vector<std::optional<std::string>>, Files>> cases = {
      {{}, {}},
      {{std::nullopt, std::string()}, {}},
      {{"duckdb:////data/w.duckdb"}, {"/data/w.duckdb"}},
      {{"DUCKDB:////data/w.duckdb"}, {"/data/w.duckdb"}},
      {{"  duckdb:////data/w.duckdb\n"}, {"/data/w.duckdb"}},
      {{"duckdb:///:memory:"}, {}},
      {{R"({"type": "sqlite", "instance": ":memory:"})"}, {}},
      {{R"({"type": "sqlite", "instance": "/data/a.db"})"}, {"/data/a.db"}},
      {{R"({"type": "sqlite", "instance": "", "database": "/data/b.db"})"}, {"/data/b.db"}},
      {{R"({"type": "SQLite", "instance": "/data/a.db"})"}, {"/data/a.db"}},
      {{R"({"type": "sqlite", "instance": "rel/a.db"})"}, {}},
      {{R"({"type": "sqlite", "instance": "~/a.db"})"}, {}},
      {{R"({"type": "sqlite", "instance": 5})"}, {}},
      {{"duckdb:////data/./w.duckdb", "duckdb:////data/x/../w.duckdb"}, {"/data/w.duckdb"}},
      {{"duckdb:////data/my%20db.duckdb"}, {"/data/my db.duckdb"}},
      {{"duckdb:////data/w.duckdb?access_mode=read_only#frag"}, {"/data/w.duckdb"}},
      {{"duckdb:////../../etc/w.duckdb"}, {"/etc/w.duckdb"}},
      {{"{not json", R"({"type": "sqlite", "instance": "/a.db"} trailing)", "duckdb:////ok.duckdb"}, {"/ok.duckdb"}},
      {{"postgres://u@h:5432/d?sslmode=disable", "motherduck://analytics",
        R"({"type": "s3", "bucket": "b", "instance": "/x"})", "/data/w.duckdb"},
       {}},
      {{R"({"type": "sqlite", "instance": "/b/a.db"})", "duckdb:////a/z.duckdb"}, {"/a/z.duckdb", "/b/a.db"}},
  };
  for (const auto& [urls, expected] : cases) {
    std::string shown;
    for (const auto& u : urls) shown += (u ? *u : "<absent>") + " | ";
    EXPECT_EQ(lw::single_writer_files_for(urls), expected) << shown;
  }
}

// ---------------------------------------------------------------------------------------------
// Load-time check, masking and the mapping command

TEST(BucketTypes, AgreeWithTheDialectsHome) {
  EXPECT_FALSE(lw::detail::bucket_types_divergence(qel::federation::dialects::FILE_CONNECTION_TYPES));
  EXPECT_FALSE(lw::detail::bucket_types_divergence({"s3", "gcs", "azure", "sftp", "filesystem", "local"}));
  EXPECT_EQ(lw::detail::bucket_types_divergence({"s3", "gcs", "azure", "sftp", "local", "file"}),
            "Linkwright's bucket types diverged from dialects.FILE_CONNECTION_TYPES — fix the ONE "
            "home, not this copy");
}

TEST(Masking, HidesEveryCredential) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://u%40x:p%3Aw@h:5432/d?sslmode=disable", "postgres://u%40x:****@h:5432/d?sslmode=disable"},
      {"postgres://u@h:5432/d?sslmode=disable", "postgres://u@h:5432/d?sslmode=disable"},
      {"snowflake://u:pw@acct?warehouse=w&token=abc&Password=x#f",
       "snowflake://u:****@acct?warehouse=w&token=****&Password=****#f"},
      {"motherduck://a?motherduck_token=secret", "motherduck://a?motherduck_token=****"},
      {"duckdb:////srv/w.duckdb", "duckdb:////srv/w.duckdb"},
      {R"({"type": "sqlserver", "user": "u", "password": "p", "client_secret": "c"})",
       R"({"type": "sqlserver", "user": "u", "password": "****", "client_secret": "****"})"},
      {R"({"type": "snowflake", "private_key": "K", "private_key_passphrase": "pp", "token": "t"})",
       R"({"type": "snowflake", "private_key": "****", "private_key_passphrase": "****", "token": "****"})"},
      {R"({"type": "s3", "access_key_id": "id", "secret_access_key": "s", "session_token": "t"})",
       R"({"type": "s3", "access_key_id": "id", "secret_access_key": "****", "session_token": "****"})"},
      {R"({"type": "azure", "conn_str": "c", "sas_svc_url": "https://x?sig=1"})",
       R"({"type": "azure", "conn_str": "****", "sas_svc_url": "****"})"},
      {R"({"type": "gs", "key_body": "{}", "passphrase": "p"})",
       R"({"type": "gs", "key_body": "****", "passphrase": "****"})"},
      {R"({"type": "trino", "http_url": "https://u:pw@h:8443", "catalog": "c"})",
       R"({"type": "trino", "http_url": "https://u:****@h:8443", "catalog": "c"})"},
      {R"({"type": "sqlite", "instance": "/a.db"})", R"({"type": "sqlite", "instance": "/a.db"})"},
      {"{broken", "****"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(lw::detail::masked_connection_string(in), expected) << in;
  }
  EXPECT_EQ(lw::detail::masked_metadata(J(R"({"type": "x", "token": "t", "schema": "s"})")),
            J(R"({"type": "x", "token": "****", "schema": "s"})"));
}

class LinkwrightCommand : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    write_file(dir / "profiles.yml", R"(
p:
  outputs:
    pg:
      type: postgres
      user: etl
      password: "s3cr:et@"
      dbname: analytics
      port: 5432.0
    md: {type: duckdb, path: "md:wh", motherduck_token: tok}
    bad: {type: postgres}
    bare:
      type: postgres
      user: etl
      dbname: analytics
      schema:
)");
  }

  qel::process::Result run(std::vector<std::string> args, bool with_profiles = true) {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/linkwright"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = dir.path();
    opts.env["HOME"] = dir.path();
    opts.env["MOTHERDUCK_TOKEN"] = std::nullopt;
    if (with_profiles) {
      opts.env["DBT_PROFILES_DIR"] = dir.path();
    } else {
      opts.env["DBT_PROFILES_DIR"] = std::nullopt;
      opts.cwd = dir / "elsewhere";
      qel::paths::make_dirs(opts.cwd);
    }
    return qel::process::run(opts);
  }
};

TEST_F(LinkwrightCommand, UsageWithFewerThanTwoArguments) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"p"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Usage: linkwright <project> <output>\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(LinkwrightCommand, PrintsBothLinesWithSecretsMasked) {
  auto r = run({"p", "pg", "ignored", "too"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Federation URL: postgres://etl:****@localhost:5432.0/analytics?sslmode=disable\n"
            "Metadata: {'type': 'postgres', 'database': 'analytics', 'schema': 'public', "
            "'retries': 1, 'retry_delay': 3.0}\n");
  EXPECT_EQ(r.err, "");
  r = run({"p", "md"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("Federation URL: motherduck://wh?motherduck_token=****\nMetadata: "
                                           "{'type': 'duckdb', 'database': 'wh', 'schema': 'main', 'retries': "));
  EXPECT_EQ(r.out.find("tok\n"), std::string::npos);
  // `schema:` written without a value maps to no value, not to a default.
  r = run({"p", "bare"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, ::testing::EndsWith("Metadata: {'type': 'postgres', 'database': 'analytics', 'schema': None, "
                                         "'retries': 1, 'retry_delay': 3.0}\n"));
}

TEST_F(LinkwrightCommand, ErrorsGoToStderr) {
  auto r = run({"p", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: Output 'nope' not found in project 'p'. Available: ['pg', 'md', "
                                           "'bad', 'bare']."));
  r = run({"p", "bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: postgres: missing user or database\n");
  r = run({"p", "pg"}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string where = dir.path() + "/.dbt/profiles.yml";
  EXPECT_EQ(r.err,
            "Error: profiles.yml not found at " + where + ". Create it at " + where + " or set DBT_PROFILES_DIR.\n");
}

}  // namespace
