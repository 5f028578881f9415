// `qel seed --full-refresh` into PostgreSQL when an administrator stops the server while the load's
// staging table is filled: the seed fails and the table keeps its old rows; the staging table the
// tool could not drop is left with its intent, and the next run sweeps it once the server is back.
// The server is the test's own, so stopping it touches no other test. A server that refuses the
// login stops the run before any seed is tried, in one line.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "support/own_postgres.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;

std::string rows_csv(int count) {
  std::string csv = "id,name,amount\n";
  for (int i = 1; i <= count; ++i) csv += std::to_string(i) + ",order " + std::to_string(i) + ",1.5\n";
  return csv;
}

TEST(SeedLostServer, AStoppedServerLeavesNoStagingTableAfterTheNextRun) {
  qel::testing::ShopProject shop;
  qel::testing::OwnPostgres server(shop.tmp);
  if (!server.failure().empty()) GTEST_SKIP() << server.failure();
  Value pg = server.output();
  pg["schema"] = "lost";
  pg["retries"] = 0;  // a load that lost its server fails at once, without waiting to retry
  shop.project().profile({{"pg", qel::testing::yaml_lines(pg, 6)}}, "pg").sling_home();

  // The transfer tool, as the seed starts it, notes each call's pid so the test can end the load
  // it holds.
  const std::string calls = shop.tmp / "calls";
  const std::string tool = shop.tmp / "sling";
  write_file(tool, "#!/bin/sh\necho \"$$ $1\" >> '" + calls + "'\nexec '" QEL_SLING_STANDIN "' \"$@\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const std::string script = shop.tmp / "hold.script";
  auto seed = [&](bool hold) {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel",
              "seed",
              "--project-dir",
              shop.dir,
              "--profiles-dir",
              shop.dir,
              "--full-refresh"};
    o.env = shop.standins_env(QEL_DBT_STANDIN, tool);
    if (hold) {
      // The load waits once its staging table is filled, for longer than the test ever takes.
      write_file(script, "@run hold 900\n");
      std::filesystem::remove(script + ".state");
      o.env["QEL_SLING_STANDIN_SCRIPT"] = script;
    }
    return qel::process::Child::start(o);
  };
  auto staging_tables = [&] {
    return server.psql("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'qel\\_stg\\_%'");
  };
  const std::string journal = shop / ".qel/staging";
  auto intents = [&] {
    std::size_t n = 0;
    if (qel::paths::is_dir(journal))
      for (const auto& e : std::filesystem::directory_iterator(journal)) n += e.path().extension() == ".json";
    return n;
  };

  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    shop.seed("orders", rows_csv(3));
    auto first = seed(false)->wait();
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_EQ(server.psql("SELECT count(*) FROM lost.orders"), "3");

    shop.seed("orders", rows_csv(50000));
    std::filesystem::remove(calls);
    auto run = seed(true);
    // The staging table holds every row (its copy committed) and the load waits to land them.
    auto staged_rows = [&] {
      const std::string name = server.psql(
          "SELECT quote_ident(schemaname) || '.' || quote_ident(tablename) FROM pg_tables "
          "WHERE tablename LIKE 'qel\\_stg\\_%'");
      return name.empty() ? std::string() : server.psql("SELECT count(*) FROM " + name);
    };
    ASSERT_TRUE(qel::testing::wait_until([&] { return staged_rows() == "50000" || run->finished(); },
                                         std::chrono::seconds(300)));
    ASSERT_FALSE(run->finished()) << run->wait().out;
    server.stop(mode);
    // The held load is the tool's one run; it ends as a load that lost its server ends.
    pid_t load = 0;
    for (const auto& line : qel::text::splitlines(qel::testing::read_file(calls)))
      if (qel::text::ends_with(line, " run")) load = std::stoi(line);
    ASSERT_GT(load, 0);
    ::kill(load, SIGTERM);
    const auto failed = run->wait();
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;

    server.start();
    EXPECT_EQ(server.psql("SELECT count(*) FROM lost.orders"), "3");
    // The seed could not drop the staging table: its intent stays for the next run.
    EXPECT_EQ(staging_tables(), "1");
    EXPECT_EQ(intents(), 1u);

    auto next = seed(false)->wait();
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_EQ(server.psql("SELECT count(*) FROM lost.orders"), "50000");
    EXPECT_EQ(staging_tables(), "0");
    EXPECT_EQ(intents(), 0u);
  }
}

// A wrong password: the server answered and refused, so the run stops before the first seed in one
// line naming the output and the server's words, with no seed line, no line about turns and no
// retry; the transfer tool never starts a load.
TEST(SeedRefusedLogin, AWrongPasswordStopsTheRunBeforeTheFirstSeedInOneLine) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  qel::testing::ShopProject shop;
  Value pg = qel::testing::postgres_output();
  pg["password"] = "not-the-password";
  pg["schema"] = "refused";
  pg["sslmode"] = "disable";
  shop.project().profile({{"pgbad", qel::testing::yaml_lines(pg, 6)}}, "pgbad").sling_home();
  shop.seed("a", "id\n1\n").seed("b", "id\n2\n");
  const std::string calls = shop.tmp / "calls";
  const std::string tool = shop.tmp / "sling";
  write_file(tool, "#!/bin/sh\necho \"$$ $1\" >> '" + calls + "'\nexec '" QEL_SLING_STANDIN "' \"$@\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  qel::process::Options o;
  o.argv = {qel::testing::binary_dir() + "/bin/qel", "seed", "--project-dir", shop.dir, "--profiles-dir", shop.dir};
  o.env = shop.standins_env(QEL_DBT_STANDIN, tool);
  const auto r = qel::process::run(o);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  std::vector<std::string> lines;
  for (const auto& line : qel::text::splitlines(r.out + r.err))
    if (!qel::text::strip(line).empty()) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  EXPECT_NE(lines[0].find("Nothing loaded: the server of output 'pgbad' refused the login: password authentication "
                          "failed for user \"" +
                          pg["user"].get<std::string>() + "\""),
            std::string::npos)
      << lines[0];
  for (const auto& line : qel::text::splitlines(qel::testing::read_file(calls)))
    EXPECT_FALSE(qel::text::ends_with(line, " run")) << line;
}

}  // namespace
