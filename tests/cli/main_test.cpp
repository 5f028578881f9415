#include "qel/cli/main.hpp"

#include <signal.h>

#include <mutex>

#include <gtest/gtest.h>

#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

using qel::testing::TempDir;
using qel::testing::wait_until;
using qel::testing::write_file;

namespace {

qel::process::Result run_qel(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/qel"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
  return qel::process::run(opts);
}

// A child whose output lines can be waited for while it runs.
class Watched {
 public:
  explicit Watched(qel::process::Options opts) {
    opts.on_out_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    child_ = qel::process::Child::start(opts);
  }
  bool saw(const std::string& line) {
    return wait_until([&] {
      std::lock_guard lock(mutex_);
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  qel::process::Child& child() { return *child_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<qel::process::Child> child_;
};

qel::process::Options probe(const std::string& verb) {
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/main_probe", verb};
  return opts;
}

}  // namespace

TEST(QelBinary, VersionAndHelp) {
  auto v = run_qel({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string("qel ") + qel::cli::main::QEL_VERSION + "\n");

  auto h = run_qel({"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out.rfind("usage: qel ", 0), 0u);
  EXPECT_NE(h.out.find("passed to\ndbt unchanged"), std::string::npos);

  auto none = run_qel({});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("a verb is required"), std::string::npos);
}

TEST(QelBinary, OtherVerbsPassToDbtUnchanged) {
  TempDir tmp;
  // A recording dbt: one argument per line, then the exit status it was told to give.
  write_file(tmp / "dbt.sh",
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n"
             "echo dbt-out; echo dbt-err >&2\nexit 3\n");
  auto r = run_qel({"run", "--select", "a b", "--vars", "{x: 1}", "--version"},
                   {{"QEL_DBT", "/bin/sh " + tmp.path() + "/dbt.sh"},
                    {"RECORD", tmp / "args.txt"}});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "dbt-out\n");
  EXPECT_EQ(r.err, "dbt-err\n");
  EXPECT_EQ(qel::testing::read_file(tmp / "args.txt"), "run\n--select\na b\n--vars\n{x: 1}\n--version\n");
}

TEST(QelBinary, DbtKilledBySignalAndDbtMissing) {
  TempDir tmp;
  write_file(tmp / "dbt.sh", "kill -TERM $$\n");
  auto killed = run_qel({"debug"}, {{"QEL_DBT", "/bin/sh " + tmp.path() + "/dbt.sh"}});
  EXPECT_EQ(killed.code, 128 + 15);

  auto missing = run_qel({"debug"}, {{"QEL_DBT", tmp / "no-such-dbt"}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(qel::text::splitlines(missing.err).size(), 1u) << missing.err;
  EXPECT_NE(missing.err.find("cannot start dbt"), std::string::npos);
  EXPECT_TRUE(missing.out.empty());
}

TEST(SignalThread, AClaimTakesSigintInPlaceOfTheDrainAndExit) {
  Watched p(probe("claim"));
  ASSERT_TRUE(p.saw("ready"));
  ::kill(p.child().pid(), SIGINT);
  const auto r = p.child().wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\nclaimed\n");
}

TEST(SignalThread, SigintEndsTheProcessAgainOnceTheClaimIsDropped) {
  Watched p(probe("claim-once"));
  ASSERT_TRUE(p.saw("ready"));
  ::kill(p.child().pid(), SIGINT);
  ASSERT_TRUE(p.saw("released"));
  ::kill(p.child().pid(), SIGINT);
  const auto r = p.child().wait();
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.out, "ready\nclaimed\nreleased\n");
}

TEST(SignalThread, SigtermIsNeverClaimed) {
  Watched p(probe("claim"));
  ASSERT_TRUE(p.saw("ready"));
  ::kill(p.child().pid(), SIGTERM);
  const auto r = p.child().wait();
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.out, "ready\n");
}
