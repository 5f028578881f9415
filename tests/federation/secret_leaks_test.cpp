// Credentials written in profiles.yml, taken through the connection mapper, its command line and
// the transfer runner with a tool that echoes them back in its errors, must not show in any
// stdout, stderr, log line or execution record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/operations.hpp"
#include "support/testing.hpp"

namespace hw = qel::federation::haulwright;
namespace lw = qel::integration::linkwright;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// The secret part of each credential; none may appear anywhere.
const std::vector<std::string> SECRETS = {"W0rd-SECRET1", "U0VDUkVUMktFWQ", "T1ger-SECRET3", "SECRET4KEY",
                                          "SECRET5TOKEN", "SECRET6PEMBODY", "SECRET7APIKEY", "SECRET8SIG"};

void expect_no_secret(const std::string& where, const std::string& text) {
  for (const auto& s : SECRETS) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << where << ":\n" << text;
}

class SecretLeaks : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard env;
  void SetUp() override {
    env.set("DBT_PROFILES_DIR", dir.path());
    env.set("QEL_T_PG_PW", "p@ss:W0rd-SECRET1");
    env.set("QEL_SLING_STANDIN_SCRIPT", dir / "script");
    write_file(dir / "profiles.yml",
               "p:\n  target: pg\n  outputs:\n"
               "    pg: {type: postgres, host: 127.0.0.1, port: 1, user: u, dbname: d,\n"
               "         password: \"{{ env_var('QEL_T_PG_PW') }}\"}\n"
               "    az: {type: azure, container: c, account: acct, access_key: \"U0VDUkVUMktFWQ==\"}\n"
               "    ora: {type: oracle, connection_string: \"scott/T1ger-SECRET3@db:1522/ORCL\"}\n"
               "    azbad: {type: azure, container: c, account: \"acct;BlobEndpoint=http://127.0.0.1:1\",\n"
               "            access_key: SECRET4KEY}\n"
               "    orabad: {type: oracle, connection_string: \"scott/T1ger-SECRET3@hostonly\"}\n");
  }
};

TEST_F(SecretLeaks, MapperCommandLineShowsNoCredential) {
  struct Case {
    std::string output;
    int code;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"pg", 0, "postgres://u:****@127.0.0.1:1/d"},
      {"az", 0, "\"conn_str\": \"****\""},
      {"ora", 0, "\"password\": \"****\""},
      {"azbad", 1, "Error: azure: account holds a ';' or '='"},
      {"orabad", 1, "Error: oracle: connection_string 'scott/****@hostonly' is not EZConnect"},
  };
  for (const auto& c : cases) {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/linkwright", "p", c.output};
    opts.cwd = dir.path();
    opts.timeout = std::chrono::seconds(60);
    const auto r = qel::process::run(opts);
    EXPECT_EQ(r.code, c.code) << c.output << r.out << r.err;
    EXPECT_THAT(r.out + r.err, ::testing::HasSubstr(c.shown)) << c.output;
    expect_no_secret("linkwright " + c.output, r.out + r.err);
  }
}

TEST_F(SecretLeaks, RunnerOutputLogsAndJournalShowNoCredential) {
  // A tool whose every failure echoes the credential it was given, as real drivers do.
  write_file(dir / "script",
             "fail 1 could not connect to postgres://u:p@ss:W0rd-SECRET1@127.0.0.1:1/d?sslmode=disable\n"
             "fail 1 azure: bad connection DefaultEndpointsProtocol=https\\;AccountName=acct\\;"
             "AccountKey=U0VDUkVUMktFWQ==\\;EndpointSuffix=core.windows.net\\;\n"
             "stderr ORA-01017 {\"type\": \"oracle\", \"user\": \"scott\", \"password\": \"T1ger-SECRET3\"}; "
             "stderr GET /c?sv=2022-11-02&sig=SECRET8SIG%3D api_key=SECRET7APIKEY; "
             "fail 1 Authorization: Bearer SECRET5TOKENabcdef\\n-----BEGIN PRIVATE KEY-----\\n"
             "SECRET6PEMBODY\\n-----END PRIVATE KEY-----\n");
  const lw::Linkwright mapper(dir.path());
  const hw::Haulwright h(std::string(QEL_SLING_STANDIN));
  qel::log::Capture capture;
  auto op = std::make_shared<qel::utils::operations::Operation>("run", dir.path());
  op->start();
  std::string seen;
  for (const char* output : {"pg", "az", "ora"}) {
    const lw::SlingConnection conn = mapper.map_to_sling_url("p", output);
    Value meta = conn.metadata;
    meta["retries"] = 0;
    const auto r = h.exec_on_target(conn.url, "SELECT 1", meta);
    EXPECT_FALSE(r.ok) << output;
    seen += r.text + "\n" + hw::Haulwright::error_reason(r.text) + "\n";
  }
  op->note_error_code(qel::utils::operations::error_code_from_message(seen));
  op->finish("failed", 1);
  EXPECT_THAT(seen, ::testing::HasSubstr("****"));
  expect_no_secret("runner results", seen);
  for (const auto& line : capture.lines()) expect_no_secret("log " + line.logger, line.text);
  for (const auto& e : std::filesystem::directory_iterator(qel::utils::operations::executions_dir(dir.path()))) {
    expect_no_secret("journal " + e.path().string(), read_file(e.path().string()));
  }
}

}  // namespace
