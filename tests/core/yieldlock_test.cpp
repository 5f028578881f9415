// The lock files through which the assistant's reads give way to the user's runs: here with
// readers of this process and of a child that only holds a file; the live query's own program is
// ended so in tests/portal/chat_sql_test.cpp, and by a real `qel run` in chat_loop_test.cpp.
#include "qel/core/yieldlock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "qel/core/process.hpp"
#include "support/testing.hpp"

namespace yieldlock = qel::yieldlock;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Started with this variable naming a lock file, the test binary only holds that file as a reader,
// says so in one line and waits to be ended.
constexpr const char* READER_ENV = "QEL_YIELDLOCK_TEST_READER";

int hold_as_reader(const char* lock) {
  const yieldlock::ReaderHold hold(lock);
  std::puts("held");
  std::fflush(stdout);
  while (true) ::pause();
}

// One lock file per database file, whatever the spelling of its path; none before anyone asks.
TEST(YieldLock, OneLockFilePerRealPath) {
  TempDir dir;
  write_file(dir / "w.duckdb", "");
  std::filesystem::create_directory_symlink(dir.path(), dir / "via");
  const std::string lock = yieldlock::lock_file(dir.path(), "w.duckdb");
  for (const std::string& spelling : {dir / "w.duckdb", dir / "via/w.duckdb", std::string("./sub/../w.duckdb")})
    EXPECT_EQ(yieldlock::lock_file(dir.path(), spelling), lock) << spelling;
  EXPECT_NE(yieldlock::lock_file(dir.path(), "other.duckdb"), lock);
  EXPECT_EQ(lock.rfind(yieldlock::lock_folder(dir.path()) + "/", 0), 0u) << lock;
  EXPECT_TRUE(yieldlock::lock_files(dir.path()).empty());
  EXPECT_EQ(yieldlock::reader_of(lock), std::nullopt);
}

// While a writer claims a file no reader starts; once the claim ends a reader holds it, and a
// writer's look finds that reader's process.
TEST(YieldLock, AClaimTurnsReadersAwayUntilItEnds) {
  TempDir dir;
  const std::string lock = yieldlock::lock_file(dir.path(), "w.duckdb");
  {
    const yieldlock::WriterClaim claim({lock});
    EXPECT_EQ(claim.ended(), 0u);
    EXPECT_THROW(yieldlock::ReaderHold{lock}, yieldlock::WriterPresent);
    // Two writers may claim one file at once.
    const yieldlock::WriterClaim second({lock});
    EXPECT_THROW(yieldlock::ReaderHold{lock}, yieldlock::WriterPresent);
  }
  EXPECT_EQ(yieldlock::lock_files(dir.path()), std::vector<std::string>{lock});
  const yieldlock::ReaderHold hold(lock);
}

// A lock file that cannot be made is left out of the claim, which still claims the others.
TEST(YieldLock, AClaimNeverStopsTheWriter) {
  TempDir dir;
  write_file(dir / "blocked", "a file where a folder should be");
  const std::string lock = yieldlock::lock_file(dir.path(), "w.duckdb");
  const yieldlock::WriterClaim claim({dir / "blocked/x.lock", lock});
  EXPECT_THROW(yieldlock::ReaderHold{lock}, yieldlock::WriterPresent);
}

// A reader in another process that does not let go within the grace is told YIELD_SIGNAL, which
// ends it; the claim then holds the file.
TEST(YieldLock, AClaimEndsAReaderThatDoesNotLetGo) {
  TempDir dir;
  const std::string lock = yieldlock::lock_file(dir.path(), "w.duckdb");
  qel::process::Options opts;
  opts.argv = {"/proc/self/exe"};
  opts.env[READER_ENV] = lock;
  opts.err = qel::process::Output::Inherit;
  auto [reader, line] = qel::testing::start_until_first_line(opts);
  ASSERT_EQ(line, "held");
  EXPECT_EQ(yieldlock::reader_of(lock), reader->pid());
  const yieldlock::WriterClaim claim({lock}, std::chrono::milliseconds(200));
  EXPECT_EQ(claim.ended(), 1u);
  EXPECT_EQ(reader->wait().code, -yieldlock::YIELD_SIGNAL);
  EXPECT_EQ(yieldlock::reader_of(lock), std::nullopt);
  EXPECT_THROW(yieldlock::ReaderHold{lock}, yieldlock::WriterPresent);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* lock = std::getenv(READER_ENV)) return hold_as_reader(lock);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
