// Runs whose records have nowhere to go, each told in one line: a seed whose execution record
// cannot be written (a full disk, `.qel/executions` that is no folder), a retract whose `.qel` is
// no folder (it refuses before dropping anything); and a selection that is not UTF-8, echoed with
// its bad bytes escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh temporary project with one seed, runs the built binary on it as a child
// process, and judges it by exit code, by what it printed and by which tables the DuckDB file then
// holds.
class Unjournaled : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;

  void SetUp() override {
    shop.project()
        .profile({{"dev", "{type: duckdb, path: " + (shop.tmp / "wh.duckdb") + ", schema: main}"}})
        .seed("orders", "id\n1\n2\n")
        .sling_home();
    // A hand-written manifest with the one seed node, `orders` in schema main: the same name and
    // schema that the CSV and the profile give.
    write_file(shop / "target/manifest.json",
               R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"},
                   "nodes": {"seed.shop.orders": {"name": "orders", "resource_type": "seed", "schema": "main",
                                                  "config": {}}}, "child_map": {}})j");
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
            {"SLING_HOME_DIR", shop.tmp / "sling-home"},
            {"HOME", shop.tmp / "home"},
            {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
            {"DBT_PROFILES_DIR", std::nullopt},
            {"QEL_DBT", QEL_DBT_STANDIN}};
  }

  // The project folder is a parameter because the full-disk test runs a copy of the project
  // elsewhere; the profile is read from the shop's own folder either way.
  std::vector<std::string> argv(const std::vector<std::string>& verb_and_args, const std::string& project) const {
    std::vector<std::string> out = {qel::testing::binary_dir() + "/bin/qel"};
    out.insert(out.end(), verb_and_args.begin(), verb_and_args.end());
    out.insert(out.end(), {"--project-dir", project, "--profiles-dir", shop.dir});
    return out;
  }

  qel::process::Result qel(const std::vector<std::string>& verb_and_args) const {
    qel::process::Options opts;
    opts.argv = argv(verb_and_args, shop.dir);
    opts.env = env();
    opts.timeout = std::chrono::seconds(120);
    return qel::process::run(opts);
  }

  // Counts tables named orders, not their rows: 1 once the seed has loaded, 0 if the table was
  // dropped. The connection closes on return, which matters because DuckDB lets only one process
  // hold a file open for writing, and the next qel run needs it.
  long long orders_rows() const {
    qel::duck::Connection con(qel::duck::Database::open(shop.tmp / "wh.duckdb"));
    const auto r = con.query("select count(*) from information_schema.tables where table_name = 'orders'");
    return r.rows.at(0).at(0).get<long long>();
  }
};

TEST_F(Unjournaled, ARetractWhoseQelIsNoFolderDropsNothing) {
  ASSERT_EQ(qel({"seed"}).code, 0);
  ASSERT_EQ(orders_rows(), 1);
  std::filesystem::rename(shop / ".qel", shop.tmp / "qel-aside");
  // The label is also the text expected in the message. The third kind is a link to an existing
  // file and is expected to be called "a plain file", so the link is followed; only a link whose
  // target is missing is named as a link.
  const std::pair<std::string, std::function<void(const std::string&)>> kinds[] = {
      {"a plain file", [](const std::string& p) { write_file(p, "x\n"); }},
      {"a link to nothing", [](const std::string& p) { ASSERT_EQ(::symlink("gone", p.c_str()), 0); }},
      {"a plain file",
       [&](const std::string& p) {
         write_file(shop.tmp / "file", "x\n");
         ASSERT_EQ(::symlink((shop.tmp / "file").c_str(), p.c_str()), 0);
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    // Clears what the round before left, or the symlink call would fail on an existing path. It
    // removes a link itself, not its target, and does nothing in the first round, where the path
    // is already free.
    std::filesystem::remove(shop / ".qel");
    make(shop / ".qel");
    const auto r = qel({"retract", "--yes"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const auto lines = qel::text::splitlines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "Nothing dropped: " + (shop / ".qel") + " is " + kind +
                            ", not qel's folder, so the materialization ledger cannot be read and no drop could be "
                            "recorded. Move it aside and retract again (qel makes the folder anew).");
    EXPECT_THAT(lines[1], StartsWith("qel: warning: this run is not journaled: " + (shop / ".qel")));
    // Checked in each round, so a drop is pinned on the kind that caused it.
    EXPECT_EQ(orders_rows(), 1);
  }
}

// The seed loads; only its record is missing, and it says so.
TEST_F(Unjournaled, ASeedWhoseRecordCannotBeWrittenSaysSo) {
  // `.qel` itself is a proper folder here, so only the step below it, making a record under
  // `executions`, can fail.
  std::filesystem::create_directories(shop / ".qel");
  write_file(shop / ".qel/executions", "not a folder\n");
  const auto r = qel({"seed"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Completed successfully"));
  const auto lines = qel::text::splitlines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_THAT(lines[0], StartsWith("qel: warning: this run is not journaled: " + (shop / ".qel/executions") + ": "));
  EXPECT_EQ(orders_rows(), 1);
}

// The project on a full file system of its own (a tmpfs in a mount namespace of the run's own;
// skipped where this process may not make one). The seed refuses before it loads, in one line
// that names the full disk; the record's is one line more.
TEST_F(Unjournaled, ASeedOnAFullDiskSaysItsRecordIsNotWritten) {
  const std::string full = shop.tmp / "full";
  std::filesystem::create_directories(full);
  std::filesystem::copy(shop / "dbt_project.yml", full + "/dbt_project.yml");
  std::filesystem::copy(shop / "seeds", full + "/seeds", std::filesystem::copy_options::recursive);
  const std::string mounted = shop.tmp / "mounted";
  qel::process::Options opts;
  // In the shell script $0 is `full`, $1 the marker file `mounted` and $2 the copied project. The
  // marker is touched only once the mount has worked. dd writes until the 1 MB is used up and so
  // ends with an error, which is why a semicolon and not && follows it. `shift 2` then drops the
  // marker and the copy, leaving qel's own command line in "$@" for exec.
  opts.argv = {"unshare",
               "-m",
               "--propagation",
               "private",
               "/bin/sh",
               "-c",
               "mount -t tmpfs -o size=1m tmpfs \"$0\" || exit 77; touch \"$1\"; cp -r \"$2\"/. \"$0\"/ && "
               "dd if=/dev/zero of=\"$0/filler\" bs=4k 2>/dev/null; shift 2; exec \"$@\"",
               full,
               mounted,
               shop.tmp / "copy"};
  // A mount hides whatever its folder held, so the project waits in `copy` and is copied in after
  // mounting; the empty `full` made next is the mount point.
  std::filesystem::rename(full, shop.tmp / "copy");
  std::filesystem::create_directories(full);
  const auto args = argv({"seed"}, full);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env();
  opts.timeout = std::chrono::seconds(120);
  const auto r = qel::process::run(opts);
  // The marker lies outside the mount, so it can still be seen after the namespace has gone.
  // Without it, unshare or the mount was refused and qel never ran.
  if (!qel::paths::exists(mounted)) GTEST_SKIP() << "no tmpfs of the test's own here: " << r.err;
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const auto lines = qel::text::splitlines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_THAT(lines[0], HasSubstr("Nothing loaded: " + full + "/.qel is full ("));
  EXPECT_THAT(lines[0], HasSubstr("No space left on device"));
  EXPECT_THAT(lines[1], StartsWith("qel: warning: this run is not journaled: " + full + "/.qel/executions/"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(": No space left on device"));
}

// A selection holding bytes that are not UTF-8 is echoed with each shown as \xNN.
TEST_F(Unjournaled, ASelectionThatIsNotUtf8IsEchoedEscaped) {
  // Split in two because a hex escape takes in every hex digit that follows: "\xffc" would be read
  // as one escape, not as the byte ff and the letter c.
  const std::string bad =
      "ab\xff"
      "c";
  // The expected text holds a literal backslash, so the four bytes a, b, ff, c appear as ab\xffc.
  // The config-fix case gives --exclude first, yet the echo puts --select first.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"seed", "--select", bad}, "Nothing to do: no seed file matches the selection (--select 'ab\\xffc')\n"},
      {{"vetmark", "--select", bad}, "No model matches the selection (--select 'ab\\xffc').\n"},
      {{"config-fix", "--silent", "--exclude", "x", "--select", bad},
       "No model matches the selection (--select 'ab\\xffc' --exclude 'x').\n"},
      {{"retract", "--yes", "--select", bad},
       "Nothing to drop — no model, seed, snapshot or stored-failure table matched --select 'ab\\xffc'.\n"},
      {{"show", "--select", bad}, "Nothing to show: no model or seed matches the selection 'ab\\xffc'\n"},
  };
  for (const auto& [args, said] : cases) {
    SCOPED_TRACE(args[0]);
    const auto r = qel(args);
    // The verbs need not agree on a stream, so the two are searched as one text.
    EXPECT_THAT(r.out + r.err, HasSubstr(said));
    EXPECT_TRUE(qel::text::is_valid_utf8(r.out + r.err)) << r.out << r.err;
  }
}

}  // namespace
