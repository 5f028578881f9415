// A program whose standard output cannot be written (a full disk: /dev/full) fails with one line
// on stderr, never exit 0 with its output silently lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

using qel::testing::TempDir;

namespace {

qel::process::Result run(const std::string& cwd, const std::vector<std::string>& argv, bool full) {
  qel::process::Options opts;
  // The shell only redirects; the program itself writes to /dev/full.
  opts.argv = {"/bin/sh", "-c", full ? "exec \"$@\" >/dev/full" : "exec \"$@\"", "sh"};
  opts.argv.insert(opts.argv.end(), argv.begin(), argv.end());
  opts.cwd = cwd;
  opts.timeout = std::chrono::seconds(60);
  return qel::process::run(opts);
}

TEST(FullStdout, EveryProgramFailsWithOneLine) {
  TempDir dir;
  qel::testing::write_file(dir / "profiles.yml", "p:\n  outputs:\n    d: {type: duckdb, path: w.duckdb}\n");
  qel::testing::EnvGuard env;
  env.set("DBT_PROFILES_DIR", dir.path());
  env.unset("QEL_SLING_STANDIN_SCRIPT");
  const std::string bin = qel::testing::binary_dir() + "/bin/";
  struct Case {
    std::string program;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"qel", {bin + "qel", "--help"}},
      {"linkwright", {bin + "linkwright", "p", "d"}},
      {"pondstash", {bin + "pondstash", "create", "s", "t"}},
      {"sling", {QEL_SLING_STANDIN, "conns", "exec", "QEL_EXEC", "SELECT 1 AS x"}},
  };
  env.set("QEL_EXEC", "duckdb:///" + dir / "w.duckdb");
  for (const auto& c : cases) {
    const auto ok = run(dir.path(), c.argv, false);
    ASSERT_EQ(ok.code, 0) << c.program << ": " << ok.err;
    ASSERT_FALSE(ok.out.empty()) << c.program;
    const auto full = run(dir.path(), c.argv, true);
    EXPECT_EQ(full.code, 1) << c.program << ": " << full.err;
    const auto lines = qel::text::splitlines(full.err);
    ASSERT_FALSE(lines.empty()) << c.program;
    // The stand-in logs on stderr as the real tool does; ours say only this.
    if (c.program != "sling") EXPECT_EQ(lines.size(), 1u) << c.program << ": " << full.err;
    EXPECT_EQ(lines.back(), c.program + ": error writing standard output: No space left on device")
        << c.program << ": " << full.err;
  }
}

}  // namespace
