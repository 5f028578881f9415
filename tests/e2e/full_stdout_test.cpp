// A program whose standard output cannot be written (a full disk: /dev/full, stdout closed, a pipe
// whose reader has gone) fails with one line on stderr, never exit 0 with its output silently lost
// nor a death by SIGPIPE; a closed stdout never becomes the file the program opens next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

using qel::testing::TempDir;

namespace {

// A stdout whose reader has gone: a FIFO opened for reading and writing, a writer opened on it,
// then the one reader closed, so the program's first write already meets a pipe nobody reads.
const std::string READER_GONE = "rm -f gone.fifo; mkfifo gone.fifo || exit 99; exec 4<>gone.fifo 5>gone.fifo 4<&-; ";

// How the shell hands stdout over: as it is, as /dev/full, closed, or a pipe nobody reads.
qel::process::Result run(const std::string& cwd, const std::vector<std::string>& argv, const std::string& redirect) {
  qel::process::Options opts;
  // The shell only redirects; the program itself writes.
  const bool to_pipe = redirect == ">&5";
  opts.argv = {"/bin/sh", "-c", (to_pipe ? READER_GONE : "") + "exec \"$@\" " + redirect + (to_pipe ? " 5>&-" : ""),
               "sh"};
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
      {"dbt", {QEL_DBT_STANDIN, "--version"}},
  };
  env.set("QEL_EXEC", "duckdb:///" + dir / "w.duckdb");
  for (const auto& c : cases) {
    const auto ok = run(dir.path(), c.argv, "");
    ASSERT_EQ(ok.code, 0) << c.program << ": " << ok.err;
    ASSERT_FALSE(ok.out.empty()) << c.program;
    // A pipe nobody reads is a failed write too (SIGPIPE is ignored), never a death by the signal.
    for (const auto& [redirect, reason] : {std::pair<std::string, std::string>{">/dev/full", "No space left on device"},
                                           {">&-", "Bad file descriptor"},
                                           {">&5", "Broken pipe"}}) {
      SCOPED_TRACE(c.program + " " + redirect);
      const auto failed = run(dir.path(), c.argv, redirect);
      EXPECT_EQ(failed.code, 1) << failed.err;
      const auto lines = qel::text::splitlines(failed.err);
      ASSERT_FALSE(lines.empty());
      // The stand-in logs on stderr as the real tool does; ours say only this.
      if (c.program != "sling") {
        EXPECT_EQ(lines.size(), 1u) << failed.err;
      }
      EXPECT_EQ(lines.back(), c.program + ": error writing standard output: " + reason) << failed.err;
    }
    // Nothing the program opened (the DuckDB file) took the console's lines.
    const auto again = run(dir.path(), c.argv, "");
    EXPECT_EQ(again.code, 0) << c.program << ": " << again.err;
  }
}

// Closed stdin and stderr are as harmless: /dev/null stands in for them.
TEST(ClosedStreams, StdinAndStderrClosedRunAsUsual) {
  TempDir dir;
  qel::testing::EnvGuard env;
  env.set("QEL_EXEC", "duckdb:///" + dir / "w.duckdb");
  env.unset("QEL_SLING_STANDIN_SCRIPT");
  const std::vector<std::string> argv = {QEL_SLING_STANDIN, "conns", "exec", "QEL_EXEC", "SELECT 42 AS x"};
  for (const std::string redirect : {"<&-", "2>&-", "<&- 2>&-"}) {
    SCOPED_TRACE(redirect);
    const auto r = run(dir.path(), argv, redirect);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("42"));
  }
  const auto again = run(dir.path(), argv, "");
  EXPECT_EQ(again.code, 0) << again.err;
}

}  // namespace
