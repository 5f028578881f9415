// The literal secrets of a project's settings (each password of profiles.yml as rendered, and the
// values of the variables the settings read through env_var) and the values of secret variables
// never reach the console or a file qel writes, in whatever words or spellings the transfer tool
// or dbt echoes them: the built binary with the
// stand-ins, the transfer tool failing through its script, dbt failing on models that quote them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

using qel::testing::read_file;
using qel::testing::write_file;
using ::testing::HasSubstr;

namespace {

// A password through env_var, a literal password of another output, and the value of a variable
// that only dbt_project.yml reads (its name says nothing of a secret). None has a secret's shape
// in the texts below: only knowing the value hides it.
const std::string ENV_PW = "Pw-From-Env-7391";
const std::string LITERAL_PW = "Lit-Password-4826";
const std::string BARE = "Bare-Value-2064";
// A literal password with every character a tool escapes, and the value of a secret variable that
// no setting reads (a model reads it through env_var, the transfer tool quotes it).
const std::string SPECIAL_PW = "Sp \"q\\u'o 5+9%";
const std::string W5_PW = "W5-Db-Pw-3318";

void expect_none(const std::string& where, const std::string& text) {
  for (const auto& value : {ENV_PW, LITERAL_PW, BARE, SPECIAL_PW, W5_PW})
    EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << where << ":\n" << text;
}

// Every file under `folder` (none when it is not there).
void expect_none_under(const std::string& folder) {
  if (!qel::paths::exists(folder)) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.ends_with(".duckdb") || name.ends_with(".wal") || name.ends_with(".parquet")) continue;
    expect_none(e.path().string(), read_file(e.path().string()));
  }
}

// A loopback port where a server answers every connection by closing it: a login there is neither
// refused nor unanswered, so the seed goes on to the transfer tool, whose script then fails.
struct Hangup {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::thread loop;
  Hangup() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("no loopback port for the test's server");
    port = ntohs(a.sin_port);
    // Each connection's first message is read whole before the close, so the client meets the
    // server's end of the stream, never a reset (which reads as a server that does not answer).
    loop = std::thread([this] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
        const timeval bound{5, 0};  // a client that sends nothing keeps no one waiting
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        unsigned char head[4];
        if (read_all(c, head, sizeof head)) {
          std::size_t left = (std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 | std::size_t{head[2]} << 8 |
                              std::size_t{head[3]});
          left = left > sizeof head ? left - sizeof head : 0;
          for (unsigned char buf[256]; left > 0;) {
            const std::size_t n = std::min(left, sizeof buf);
            if (!read_all(c, buf, n)) break;
            left -= n;
          }
        }
        ::close(c);
      }
    });
  }
  static bool read_all(int c, unsigned char* to, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(c, to, n);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  ~Hangup() {
    ::shutdown(fd, SHUT_RDWR);  // ends the accept
    loop.join();
    ::close(fd);
  }
  Hangup(const Hangup&) = delete;
  Hangup& operator=(const Hangup&) = delete;
};

struct Shop : qel::testing::ShopProject {
  Hangup server;
  Shop() {
    const std::string at = "host: 127.0.0.1, port: " + std::to_string(server.port);
    project("vars:\n  region: \"{{ env_var('QEL_T_REGION') }}\"\n")
        .profile({{"dev", duckdb_output()},
                  {"pg", "{type: postgres, " + at +
                             ", user: u, dbname: d, schema: s, "
                             "password: \"{{ env_var('QEL_T_PG_PW') }}\"}"},
                  {"pg2", "{type: postgres, " + at + ", user: u, dbname: d, schema: s, password: " + LITERAL_PW + "}"},
                  {"pg3", "{type: postgres, " + at + ", user: u, dbname: d, schema: s, password: " +
                              qel::json_text(qel::Value(SPECIAL_PW)) + "}"}})
        .seed("customers", "id,name\n1,Ada\n")
        .sling_home();
  }

  qel::process::Result qel(const std::vector<std::string>& args, const std::string& sling_script = "") const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.insert(o.argv.end(), {"--project-dir", dir});
    o.env = {{"HOME", tmp.path()},
             {"QEL_DBT", QEL_DBT_STANDIN},
             {"DBT_PROFILES_DIR", std::nullopt},
             {"QEL_SLING_BINARY", QEL_SLING_STANDIN},
             {"SLING_HOME_DIR", tmp / "sling-home"},
             {"QEL_SLING_STANDIN_SCRIPT", sling_script.empty() ? std::nullopt : std::optional(sling_script)},
             {"QEL_DBT_STANDIN_SCRIPT", std::nullopt},
             {"QEL_T_PG_PW", ENV_PW},
             {"QEL_T_REGION", BARE},
             {"W5_DB_PASSWORD", W5_PW},
             {"PGPASSWORD", "postgres"}};
    return qel::process::run(o);
  }
};

}  // namespace

// The transfer tool's failure texts, each quoting one secret in words of its own: the seed fails
// and says why, with the value masked, on the console and in every file of .qel/, logs/ and target/.
TEST(KnownSecrets, TheTransferToolsFailureTextsShowNoKnownValue) {
  struct Case {
    std::string target;
    std::string says;   // what the tool prints after "fatal:"
    std::string shown;  // what the console shows of it
  };
  const std::string json = qel::json_text(qel::Value(SPECIAL_PW));
  const std::vector<Case> cases = {
      // A password echoed in the spellings of JSON, SQL, forms and URLs.
      {"pg3", "auth for " + json + " refused", "auth for \"****\" refused"},
      {"pg3", "select '" + qel::text::replace_all(SPECIAL_PW, "'", "''") + "' failed", "select '****' failed"},
      {"pg3", "POST pw=" + qel::text::percent_encode_plus(SPECIAL_PW) + " denied", "POST pw=**** denied"},
      {"pg3", "login " + qel::text::lower(qel::text::percent_encode(SPECIAL_PW, "")) + " denied", "login **** denied"},
      {"pg3", "AUTH " + qel::text::upper(SPECIAL_PW) + " denied", "AUTH **** denied"},
      // A secret variable that no setting reads; a local PGPASSWORD of a plain word hides no word.
      {"pg", "login rejected: " + W5_PW, "login rejected: ****"},
      {"pg", "database postgres does not exist", "database postgres does not exist"},
      {"pg", "auth token - " + ENV_PW, "auth token - ****"},
      {"pg2", "conn: Password " + LITERAL_PW + " rejected", "conn: Password **** rejected"},
      {"pg", "region " + BARE + " is not served here", "region **** is not served here"},
      {"pg", "login as u:" + ENV_PW + " refused", "login as u:**** refused"},
  };
  Shop shop;
  const std::string script = shop.tmp / "sling-script";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // A rerun, if the runner tries one, fails the same way; the clean-up statements after the
    // failure answer at once instead of dialling a server that is not there.
    const std::string says = qel::text::replace_all(qel::text::replace_all(c.says, "\\", "\\\\"), ";", "\\;");
    const std::string line = "@run fail 1 " + says + "\n";
    const std::string statement = "@exec exit 0\n";
    write_file(script, line + line + line + statement + statement + statement);
    std::filesystem::remove(script + ".state");
    const auto r = shop.qel({"seed", "--target", c.target}, script);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.shown));
    expect_none("the console", r.out + r.err);
    for (const char* folder : {".qel", "logs", "target"}) expect_none_under(shop / folder);
  }
}

// dbt's failures quoting the secrets (its log and its run results hold them as dbt wrote them):
// the journal of `qel build` holds the failures, each value masked.
TEST(KnownSecrets, ABuildsJournalShowsNoKnownValueOfDbtsLogOrResults) {
  Shop shop;
  const std::string table = "{{ config(materialized='table') }}\n";
  shop.model("m_bare", table + "select cast('{{ env_var(\"QEL_T_REGION\") }}' as integer) as x\n")
      .model("m_url", table + "select cast('postgres://u:{{ env_var(\"QEL_T_PG_PW\") }}@h/db' as integer) as x\n")
      .model("m_pair", table + "select cast('password: " + LITERAL_PW + "' as integer) as x\n")
      .model("m_w5", table + "select cast('{{ env_var(\"W5_DB_PASSWORD\") }}' as integer) as x\n");
  const auto r = shop.qel({"build"});
  EXPECT_NE(r.code, 0) << r.out << r.err;
  // dbt's own artifacts quote the bare value: the journal read it from them.
  ASSERT_THAT(read_file(shop / "target/run_results.json"), HasSubstr(BARE));
  ASSERT_THAT(read_file(shop / "target/run_results.json"), HasSubstr(W5_PW));
  expect_none_under(shop / ".qel");
  std::string journal;
  for (const auto& e : std::filesystem::directory_iterator(shop / ".qel/executions"))
    if (e.path().extension() == ".json") journal += read_file(e.path().string());
  const qel::Value record = qel::parse_json(journal);
  ASSERT_EQ(record["status"], "failed") << journal;
  std::string messages;
  for (const auto& m : record["detail"]["models"]["models"]) messages += qel::value_text(m["message"]) + "\n";
  EXPECT_THAT(messages, HasSubstr("****")) << journal;
  EXPECT_FALSE(record["detail"]["error_tail"].empty()) << journal;
}

// What the models read from the environment under no secret's name, a secret var of
// dbt_project.yml and one of --vars: the journal of `qel build` (its command line, the models'
// failures) holds none of them, and a plain word that a model reads stays as it is.
TEST(KnownSecrets, AJournalHidesWhatTheModelsReadFromTheEnvironmentAndTheSecretVars) {
  const std::string pat = "ghp_Journal7Tok3n9";
  const std::string stripe = "sk_live_Journal44";
  const std::string cli = "Cli-Token-6602";
  Shop shop;
  shop.project("vars:\n  stripe_api_key: " + stripe + "\n");
  const std::string table = "{{ config(materialized='table') }}\n";
  shop.model("m_pat", table + "select cast('{{ env_var(\"QEL_T_GITHUB_PAT\") }}' as integer) as x\n")
      .model("m_stage", table + "select cast('{{ env_var(\"QEL_T_STAGE\") }}' as integer) as x\n")
      .model("m_stripe", table + "select cast('{{ var(\"stripe_api_key\") }}' as integer) as x\n")
      .model("m_cli", table + "select cast('{{ var(\"cli_api_token\") }}' as integer) as x\n");
  qel::process::Options o;
  const std::string hook = "xoxb-123456789012-1234567890123-Journal0Hook";
  o.argv = {qel::testing::binary_dir() + "/bin/qel",           "build", "--project-dir", shop.dir, "--vars",
            "{cli_api_token: " + cli + ", hook: " + hook + "}"};
  o.env = shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
  o.env["QEL_T_GITHUB_PAT"] = pat;
  o.env["QEL_T_STAGE"] = "staging";
  const auto r = qel::process::run(o);
  EXPECT_NE(r.code, 0) << r.out << r.err;
  std::string journal;
  for (const auto& e : std::filesystem::directory_iterator(shop / ".qel/executions"))
    if (e.path().extension() == ".json") journal += read_file(e.path().string());
  const qel::Value record = qel::parse_json(journal);
  std::string messages;
  for (const auto& m : record["detail"]["models"]["models"]) messages += qel::value_text(m["message"]) + "\n";
  EXPECT_THAT(messages, HasSubstr("staging")) << journal;
  for (const std::string& value : {pat, stripe, cli}) {
    EXPECT_THAT(read_file(shop / "target/run_results.json") + r.out, HasSubstr(value));
    EXPECT_EQ(journal.find(value), std::string::npos) << value << " in " << journal;
  }
  EXPECT_THAT(qel::json_text(record["argv"]), HasSubstr("{cli_api_token: ****, hook: ****}")) << journal;
  EXPECT_EQ(journal.find(hook), std::string::npos) << journal;
}
