// The metadata store under the built binary while another real process holds it, and when it is
// no DuckDB database: `qel seed` keeps its landings and records them once the store frees (or
// moves a broken store aside); `qel vetmark` waits once, keeps the finding the store gives or
// fails naming the store.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::TempDir;
using qel::testing::write_file;
namespace store = qel::metadata::store;

constexpr const char* HOLD_ENV = "QEL_E2E_STORE_HOLD";

// The other process: records a captured relation with its key and a landing on the project's
// store, keeps the file open, says "held", and holds it until SIGUSR1.
int hold_store(const std::string& project_dir) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  store::MetadataStore held(project_dir);
  held.keep_writer();
  held.record_relation("pg", std::nullopt, "public", "orders", {"order_id"});
  store::LandedRecord landing;
  landing.connection = "duck";
  landing.relation = "held";
  held.record_landed(landing);
  std::printf("held\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&usr1, &sig);
  return 0;
}

std::unique_ptr<qel::process::Child> start_holder(const std::string& project_dir) {
  qel::process::Options opts;
  opts.argv = {qel::paths::realpath("/proc/self/exe")};
  opts.env[HOLD_ENV] = project_dir;
  auto [child, line] = qel::testing::start_until_first_line(opts);
  EXPECT_EQ(line, std::optional<std::string>("held"));
  return std::move(child);
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : qel::text::splitlines(text))
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

class StoreHoldE2E : public ::testing::Test {
 protected:
  TempDir dir;
  std::string proj = dir / "proj";

  void SetUp() override {
    write_file(proj + "/dbt_project.yml", "name: p\nprofile: p\n");
    write_file(proj + "/qel_project.yml", "federation_direct: true\nsuite_port: 46100\n");
    write_file(proj + "/profiles.yml", "p:\n  target: duck\n  outputs:\n    duck:\n      type: duckdb\n      path: " +
                                           (dir / "wh.duckdb") + "\n      schema: main\n    pg: {type: postgres}\n");
    for (const char* name : {"alpha", "beta", "gamma"}) write_file(proj + "/seeds/" + name + ".csv", "id\n1\n");
    // The tool's engine is in place, so the engine-fetch guard stays out of the way.
    write_file(dir / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
    // An incremental model whose source's key only the store knows: its finding needs the store.
    write_file(proj + "/models/sources.yml",
               "sources:\n  - name: wh\n    config: {meta: {connection: pg}}\n    tables: [{name: orders}]\n");
    write_file(proj + "/models/m.sql",
               "{{ config(materialized='f_incremental') }}\nselect * from {{ source('wh', 'orders') }}\n");
  }

  qel::process::Options qel_options(const std::vector<std::string>& args) {
    qel::process::Options opts;
    opts.argv = {qel::testing::binary_dir() + "/bin/qel"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.argv.insert(opts.argv.end(), {"--project-dir", proj, "--profiles-dir", proj});
    opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
                {"SLING_HOME_DIR", dir / "sling-home"},
                {"HOME", dir / "home"},
                {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
                {"DBT_PROFILES_DIR", std::nullopt}};
    return opts;
  }

  std::vector<std::string> landed() {
    std::vector<std::string> out;
    for (const auto& row : store::MetadataStore(proj).table_rows("landed_relations"))
      out.push_back(row["relation"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The store's file and whatever was moved aside beside it.
  std::vector<std::string> store_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(proj + "/.qel")) {
      const std::string name = e.path().filename().string();
      if (qel::text::starts_with(name, "metadata.duckdb")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Three seeds load while another process holds the store: no landing waits for it, the run says
// once what it waits for (the file, the holder's pid), and once the holder lets go every landing
// is recorded; the run ends as its loads did.
TEST_F(StoreHoldE2E, ASeedBesideAHeldStoreRecordsEveryLandingOnceItFrees) {
  auto holder = start_holder(proj);
  std::atomic<int> loaded{0}, waiting{0};
  std::atomic<bool> released{false};
  const auto release_when_all_loaded = [&] {
    // Every load has ended (and been kept) before the store frees.
    if (loaded >= 3 && waiting >= 1 && !released.exchange(true)) holder->signal(SIGUSR1);
  };
  auto opts = qel_options({"seed"});
  opts.on_out_line = [&](std::string_view l) {
    if (l.find("OK loaded") != std::string_view::npos) ++loaded;
    release_when_all_loaded();
  };
  opts.on_err_line = [&](std::string_view l) {
    if (l.find("is held by another process") != std::string_view::npos) ++waiting;
    release_when_all_loaded();
  };
  const auto r = qel::process::Child::start(opts)->wait();
  if (!released.exchange(true)) holder->signal(SIGUSR1);
  EXPECT_EQ(holder->wait().code, 0);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Completed successfully"), std::string::npos) << r.out;
  const auto told = lines_with(r.err, "is held by another process");
  ASSERT_EQ(told.size(), 1u) << r.err;
  EXPECT_NE(told[0].find("The metadata store " + store::store_path(proj) + " is held by another process (pid " +
                         std::to_string(holder->pid()) + ")"),
            std::string::npos)
      << told[0];
  EXPECT_TRUE(lines_with(r.err, "not recorded").empty()) << r.err;
  EXPECT_EQ(landed(), (std::vector<std::string>{"alpha", "beta", "gamma", "held"}));
}

// vetmark while another process holds the store: one line says it waits, and once the store frees
// the finding it gives (the recorded key) is reported, exit 1 as for any suggestion.
TEST_F(StoreHoldE2E, VetmarkBesideAHeldStoreWaitsOnceAndKeepsItsFinding) {
  auto holder = start_holder(proj);
  std::atomic<bool> released{false};
  auto opts = qel_options({"vetmark"});
  opts.on_err_line = [&](std::string_view l) {
    if (l.find("is held by another process") != std::string_view::npos && !released.exchange(true))
      holder->signal(SIGUSR1);
  };
  const auto r = qel::process::Child::start(opts)->wait();
  if (!released.exchange(true)) holder->signal(SIGUSR1);
  EXPECT_EQ(holder->wait().code, 0);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("the metadata store records the primary key of pg public.orders as order_id"), std::string::npos)
      << r.out;
  EXPECT_EQ(lines_with(r.err, "is held by another process (pid " + std::to_string(holder->pid()) + ")").size(), 1u)
      << r.err;
}

// A store of random bytes: the seed moves it aside (its bytes kept), says so once, and records its
// landings on a new store; vetmark, which needs it, fails with one line naming it and leaves it
// as it is.
TEST_F(StoreHoldE2E, AStoreOfRandomBytesUnderVetmarkAndSeed) {
  std::string bytes(32768, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(store::store_path(proj), bytes);

  const auto vet = qel::process::run(qel_options({"vetmark"}));
  EXPECT_EQ(vet.code, 1) << vet.out << vet.err;
  EXPECT_EQ(vet.out, "");
  EXPECT_EQ(vet.err.rfind("vetmark: " + store::store_path(proj) + ": not a valid DuckDB database file", 0), 0u)
      << vet.err;
  EXPECT_EQ(std::count(vet.err.begin(), vet.err.end(), '\n'), 1) << vet.err;
  EXPECT_EQ(qel::testing::read_file(store::store_path(proj)), bytes);

  const auto seed = qel::process::run(qel_options({"seed"}));
  ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
  const auto files = store_files();
  ASSERT_EQ(files.size(), 2u) << qel::text::join(files, " ");
  EXPECT_EQ(files[0], "metadata.duckdb");
  EXPECT_EQ(files[1].rfind("metadata.duckdb.corrupt-", 0), 0u) << files[1];
  EXPECT_EQ(qel::testing::read_file(proj + "/.qel/" + files[1]), bytes);
  const auto told = lines_with(seed.err, "moved aside to " + files[1]);
  EXPECT_EQ(told.size(), 1u) << seed.err;
  EXPECT_EQ(landed(), (std::vector<std::string>{"alpha", "beta", "gamma"}));

  // The new store serves the diagnosis: the key is unknown there, so the plain hint.
  const auto again = qel::process::run(qel_options({"vetmark"}));
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("incremental with no unique_key"), std::string::npos) << again.out;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* project = std::getenv(HOLD_ENV)) return hold_store(project);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
