#include "qel/federation/retries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel/core/yaml.hpp"

namespace r = qel::federation::retries;
using qel::Value;

namespace {

// Outputs are written as profiles.yml writes them, so YAML's own typing (quoted text, .nan, ~)
// reaches the policy exactly as it does in a run.
struct RetryCase {
  const char* output_yaml;  // "" stands for an absent output
  long long count;
  double delay;
};

}  // namespace

TEST(ConnectionRetries, EnginesAliasesAndCoercions) {
  const std::vector<RetryCase> cases = {
      // absent output, missing type, engines without a row
      {"", 0, 3.0},
      {"{host: h}", 0, 3.0},
      {"{type: sqlite3, retries: 5}", 0, 3.0},
      {"{type: ' postgres'}", 0, 3.0},
      {"{type: 5, retries: 4}", 0, 3.0},
      // case and aliases
      {"{type: PostgreSQL}", 1, 3.0},
      {"{type: PG, retries: 2}", 2, 3.0},
      {"{type: mssql}", 3, 3.0},
      {"{type: sqlserver2019}", 3, 3.0},
      {"{type: azuresql}", 3, 3.0},
      {"{type: presto}", 3, 3.0},
      {"{type: prestodb}", 3, 3.0},
      {"{type: mysql8, retries: 7}", 7, 3.0},
      // defaults per engine and the engine's own key
      {"{type: spark}", 0, 3.0},
      {"{type: spark, connect_retries: 2}", 2, 3.0},
      {"{type: athena}", 5, 3.0},
      {"{type: athena, retries: 2}", 5, 3.0},
      {"{type: athena, num_retries: 2}", 2, 3.0},
      {"{type: snowflake, connect_retries: 6, retries: 1}", 6, 3.0},
      {"{type: databricks, connect_retries: 4}", 4, 3.0},
      {"{type: trino, retries: 0}", 0, 3.0},
      {"{type: bigquery, retries: 2}", 2, 3.0},
      {"{type: starrocks, retries: 2}", 2, 3.0},
      {"{type: exasol}", 1, 3.0},
      // coercion of the count
      {"{type: postgres, retries: 4}", 4, 3.0},
      {"{type: postgres, retries: '4'}", 4, 3.0},
      {"{type: postgres, retries: ' 7 '}", 7, 3.0},
      {"{type: postgres, retries: '+3'}", 3, 3.0},
      {"{type: postgres, retries: '4.0'}", 1, 3.0},
      {"{type: postgres, retries: four}", 1, 3.0},
      {"{type: postgres, retries: ''}", 1, 3.0},
      {"{type: postgres, retries: 4.9}", 4, 3.0},
      {"{type: postgres, retries: -0.5}", 0, 3.0},
      {"{type: postgres, retries: -2}", 0, 3.0},
      {"{type: postgres, retries: '-2'}", 0, 3.0},
      {"{type: postgres, retries: true}", 1, 3.0},
      {"{type: postgres, retries: null}", 1, 3.0},
      {"{type: postgres, retries: .nan}", 1, 3.0},
      {"{type: postgres, retries: .inf}", 1, 3.0},
      {"{type: postgres, retries: -.inf}", 1, 3.0},
      {"{type: postgres, retries: [3]}", 1, 3.0},
      {"{type: postgres, retries: {n: 3}}", 1, 3.0},
      {"{type: postgres, retries: 99999999999999999999999}", std::numeric_limits<long long>::max(), 3.0},
      {"{type: postgres, retries: '99999999999999999999999'}", std::numeric_limits<long long>::max(), 3.0},
      {"{type: postgres, retry_delay: 10}", 1, 3.0},
      // DuckDB counts attempts, the first included, under a nested mapping
      {"{type: duckdb, retries: {connect_attempts: 4}}", 3, 3.0},
      {"{type: duckdb, retries: {connect_attempts: 1}}", 0, 3.0},
      {"{type: duckdb, retries: {connect_attempts: 0}}", 0, 3.0},
      {"{type: duckdb, retries: {connect_attempts: two}}", 0, 3.0},
      {"{type: duckdb, retries: 5}", 0, 3.0},
      {"{type: duckdb}", 0, 3.0},
      {"{type: md, retries: {connect_attempts: 3}}", 2, 3.0},
      {"{type: MotherDuck, retries: {connect_attempts: 3}}", 2, 3.0},
      // Oracle alone has a delay key; text reads differently for the two members
      {"{type: oracle, retry_count: 2, retry_delay: '2.5'}", 2, 2.5},
      {"{type: oracle, retry_count: '2.5', retry_delay: 2.5}", 1, 2.5},
      {"{type: oracle, retry_count: 2.5, retry_delay: ' 1e1 '}", 2, 10.0},
      {"{type: oracle, retry_delay: -1}", 1, 0.0},
      {"{type: oracle, retry_delay: 0}", 1, 0.0},
      {"{type: oracle, retry_delay: .nan}", 1, 0.0},
      {"{type: oracle, retry_delay: 'NaN'}", 1, 0.0},
      {"{type: oracle, retry_delay: '-Infinity'}", 1, 3.0},
      {"{type: oracle, retry_delay: .inf}", 1, 3.0},
      {"{type: oracle, retry_delay: soon}", 1, 3.0},
      {"{type: oracle, retry_delay: true}", 1, 3.0},
      {"{type: oracle, retry_delay: null}", 1, 3.0},
      {"{type: oracle, retry_delay: [1]}", 1, 3.0},
      {"{type: oracle}", 1, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output_yaml);
    Value output = *c.output_yaml ? qel::load_yaml(c.output_yaml) : Value();
    auto [count, delay] = r::connection_retries(output);
    EXPECT_EQ(count, c.count);
    EXPECT_DOUBLE_EQ(delay, c.delay);
  }
}

TEST(ConnectionRetries, NonMappingOutputIsReadAsEmpty) {
  EXPECT_EQ(r::connection_retries(Value::array({1, 2})), (std::pair<long long, double>{0, 3.0}));
  EXPECT_EQ(r::connection_retries(Value("postgres")), (std::pair<long long, double>{0, 3.0}));
}

TEST(ConnectionRetries, EachEngineReadsItsAdaptersKeyAndNoOther) {
  struct EngineCase {
    const char* engine;
    const char* key_yaml;  // the adapter's own key set to 4
    long long from_key;    // what that reads as
    long long unset;       // the count with the key unset
  };
  const std::vector<EngineCase> cases = {
      {"postgres", "retries: 4", 4, 1},
      {"redshift", "retries: 4", 4, 1},
      {"clickhouse", "retries: 4", 4, 1},
      {"exasol", "retries: 4", 4, 1},
      {"sqlserver", "retries: 4", 4, 3},
      {"fabric", "retries: 4", 4, 3},
      {"trino", "retries: 4", 4, 3},
      {"oracle", "retry_count: 4", 4, 1},
      {"snowflake", "connect_retries: 4", 4, 1},
      {"databricks", "connect_retries: 4", 4, 1},
      {"spark", "connect_retries: 4", 4, 0},
      {"athena", "num_retries: 4", 4, 5},
      {"duckdb", "retries: {connect_attempts: 4}", 3, 0},
      {"motherduck", "retries: {connect_attempts: 4}", 3, 0},
      {"mysql", "retries: 4", 4, 1},
      {"mysql5", "retries: 4", 4, 1},
      {"mariadb", "retries: 4", 4, 1},
      {"starrocks", "retries: 4", 4, 1},
      {"sqlite", "retries: 4", 4, 1},
      {"bigquery", "retries: 4", 4, 1},
  };
  // Keys some other adapter reads; an engine counts only its own.
  const std::vector<std::string> keys = {"retries: 4", "retry_count: 4", "connect_retries: 4", "num_retries: 4",
                                         "retries: {connect_attempts: 4}"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const std::string type = std::string("type: ") + c.engine;
    EXPECT_EQ(r::connection_retries(qel::load_yaml("{" + type + ", " + c.key_yaml + "}")).first, c.from_key);
    EXPECT_EQ(r::connection_retries(qel::load_yaml("{" + type + "}")).first, c.unset);
    for (const auto& key : keys) {
      if (key == c.key_yaml) continue;
      EXPECT_EQ(r::connection_retries(qel::load_yaml("{" + type + ", " + key + "}")).first, c.unset) << key;
    }
    // Oracle alone reads a delay.
    EXPECT_DOUBLE_EQ(r::connection_retries(qel::load_yaml("{" + type + ", retry_delay: 1}")).second,
                     std::string(c.engine) == "oracle" ? 1.0 : 3.0);
  }
}

TEST(CanonicalEngine, LowerCasesThenAliases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Snowflake", "snowflake"},
      {"PG", "postgres"},
      {"postgresql", "postgres"},
      {"MSSQL", "sqlserver"},
      {"sqlserver2019", "sqlserver"},
      {"mysql8", "mysql"},
      {"md", "motherduck"},
      {"AzureSQL", "fabric"},
      {"prestodb", "trino"},
      {"Presto", "trino"},
      {"", ""},
      {" pg", " pg"},
      {"sqlite3", "sqlite3"},
      {"ÉNGINE", "éngine"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(r::canonical_engine(in), out) << in;
  EXPECT_EQ(r::canonical_engine(), "");
}

TEST(IsConnectFailure, FacesAndCaseRules) {
  using Face = std::optional<std::string>;
  const std::vector<std::pair<std::string, Face>> cases = {
      {"dial tcp 10.0.0.1:5432: i/o timeout", "i/o timeout"},
      {"could not connect to server: i/o timeout", "i/o timeout"},  // earlier entry wins
      {"psql: Could Not Connect to server", "could not connect"},
      {"dial tcp: Connection Refused", "connection refused"},
      {"lookup db.example: no such host", "no such host"},
      {"connect: Network Is Unreachable", "network unreachable"},
      {"network unreachable", std::nullopt},
      {"ORA-12170: TNS:Connect timeout occurred", "ORA-12170"},
      {"ORA-12541: TNS:no listener", "ORA-12541"},
      {"ora-12541: tns:no listener", std::nullopt},
      {"ORA-12154: TNS:could not resolve the connect identifier", std::nullopt},
      {"Login timeout expired", "login timeout"},
      {"ERROR 2003: Can't connect to MySQL server on 'h'", "can't connect"},
      {"cant connect to mysql server", "can't connect"},
      {"CAN'T CONNECT TO MARIADB SERVER", "can't connect"},
      {"Can't connect to PostgreSQL server", std::nullopt},
      {"Can't connect to local MySQL server through socket", std::nullopt},
      {"read: connection reset by peer", "connection reset"},
      {"Connection timed out", "connection timed out"},
      {"net/http: TLS handshake timeout", "tls handshake timeout"},
      {"syntax error at or near SELECT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [reason, face] : cases) EXPECT_EQ(r::is_connect_failure(reason), face) << reason;
}

// A login the server refused is final, however the tool words the failed connect around it: no
// retry mends a wrong or missing password.
TEST(IsRefusedLogin, FinalEvenWhenTheConnectFailed) {
  using Face = std::optional<std::string>;
  const std::vector<std::pair<std::string, Face>> cases = {
      {"could not connect to postgres (dev): connection to server at \"127.0.0.1\", port 5432 failed: "
       "fe_sendauth: no password supplied",
       "no password supplied"},
      {"could not connect to server: FATAL:  password authentication failed for user \"qel\"",
       "password authentication failed"},
      {"FATAL: no pg_hba.conf entry for host \"10.0.0.1\", user \"u\"", "no pg_hba.conf entry"},
      {"Error 1045: Access denied for user 'u'@'h' (using password: YES)", "access denied"},
      {"mssql: Login failed for user 'u'.", "login failed"},
      {"ORA-01017: invalid username/password; logon denied", "ORA-01017"},
      {"390100 (08004): Incorrect username or password was specified.", "incorrect username or password"},
      {"dial tcp: connection refused", std::nullopt},
  };
  for (const auto& [reason, face] : cases) {
    EXPECT_EQ(r::is_refused_login(reason), face) << reason;
    if (face) {
      EXPECT_EQ(r::is_connect_failure(reason), std::nullopt) << reason;
    }
  }
}

// The server's own words of a refused login, without what the tool or the driver put before them,
// from whichever line of the output shows it.
TEST(RefusedLoginReason, TheServersWordsAlone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[rc=1] fatal: execution failed | could not connect to postgres (QEL_TGT): connection to server at "
       "\"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user \"qel\"",
       "password authentication failed for user \"qel\""},
      {"fatal: execution failed\nconnection to server at \"h\", port 5432 failed: fe_sendauth: no password supplied",
       "fe_sendauth: no password supplied"},
      {"Error 1045 (28000): Access denied for user 'u'@'h' (using password: YES)",
       "Access denied for user 'u'@'h' (using password: YES)"},
      {"dial tcp 127.0.0.1:5432: connect: connection refused", std::nullopt},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(r::refused_login_reason(text), reason) << text;
}

TEST(RetryDelay, LinearBackoff) {
  EXPECT_EQ(r::retry_delay(3.0, 1), 3.0);
  EXPECT_EQ(r::retry_delay(3.0, 2), 6.0);
  EXPECT_EQ(r::retry_delay(3.0, 3), 9.0);
  EXPECT_EQ(r::retry_delay(3.0, 0), 3.0);
  EXPECT_EQ(r::retry_delay(3.0, -4), 3.0);
  EXPECT_EQ(r::retry_delay(2.5, 4), 10.0);
  EXPECT_EQ(r::retry_delay(-1.0, 5), 0.0);
  EXPECT_EQ(r::retry_delay(0.0, 5), 0.0);
  EXPECT_EQ(r::retry_delay(std::nan(""), 2), 0.0);
}
