// scripts/with-postgres as the suite and a user run it: a signal reaches the command at once and
// the server goes with it; the password file is never readable by others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

namespace {

using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::wait_until;
using qel::testing::write_file;

std::string script() { return qel::testing::source_dir() + "/scripts/with-postgres"; }

// Whether a server of ours still listens on `port` (its folder holds its pid file).
bool server_folder_left(const std::string& port) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("qel-pg-", 0) != 0) continue;
    const auto pid_file = qel::files::try_read_text((e.path() / "data" / "postmaster.pid").string());
    if (!pid_file) continue;
    const auto lines = qel::text::splitlines(*pid_file);
    if (lines.size() > 3 && qel::text::strip(lines[3]) == port) return true;
  }
  return false;
}

// Whether a live process names something inside `folder` on its command line (as runuser does
// for the initdb it runs, until it has seen that initdb end).
bool named_by_a_process(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = qel::files::try_read_text((e.path() / "cmdline").string());
    if (cmdline && cmdline->find(folder + "/") != std::string::npos) return true;
  }
  return false;
}

// Server programs of our own in `dir`/bin: the given initdb body and a pg_ctl that does nothing;
// `dir`/notes is where they write (the server's user writes there when the suite runs as root).
// Answers the options that run the script on them.
qel::process::Options fake_server(const TempDir& dir, const std::string& initdb_body) {
  const std::string bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir / "notes");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(bin.c_str(), 0755);
  ::chmod((dir / "notes").c_str(), 0777);
  write_file(bin + "/initdb", "#!/bin/sh\n" + initdb_body);
  write_file(bin + "/pg_ctl", "#!/bin/sh\nexit 0\n");
  ::chmod((bin + "/initdb").c_str(), 0755);
  ::chmod((bin + "/pg_ctl").c_str(), 0755);
  qel::process::Options opts;
  opts.argv = {script(), "true"};
  opts.env["QEL_PGBIN"] = bin;
  return opts;
}

}  // namespace

TEST(WithPostgres, ASignalReachesTheCommandAtOnceAndTheServerIsRemoved) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    // The command says which port it got, then waits (at most 20 seconds) for the signal.
    const std::string body = "trap 'echo got >> \"" + dir / "got" +
                             "\"; exit 7' INT TERM\n"
                             "echo $PGPORT > '" +
                             dir / "port.tmp" + "'; mv '" + dir / "port.tmp" + "' '" + dir / "port" +
                             "'\n"
                             "i=0; while [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\nexit 0\n";
    write_file(dir / "cmd.sh", body);
    qel::process::Options opts;
    opts.argv = {script(), "/bin/sh", dir / "cmd.sh"};
    const auto child = qel::process::Child::start(opts);
    // The server starts first, which takes long on a busy machine; a start that fails ends the child.
    ASSERT_TRUE(
        wait_until([&] { return qel::paths::exists(dir / "port") || child->finished(); }, std::chrono::seconds(240)));
    ASSERT_FALSE(child->finished()) << child->wait().err;
    const std::string port = qel::text::strip(read_file(dir / "port"));
    EXPECT_TRUE(server_folder_left(port));
    ::kill(child->pid(), sig);
    const auto r = child->wait();
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_EQ(read_file(dir / "got"), "got\n");
    EXPECT_TRUE(wait_until([&] { return !server_folder_left(port); }, std::chrono::seconds(120)))
        << "the server of port " << port << " is left";
  }
}

TEST(WithPostgres, ThePasswordFileIsReadableByItsOwnerAlone) {
  TempDir dir;
  // Server programs of our own that note the password file's mode; the start then fails.
  const std::string notes = dir / "notes";
  const auto opts = fake_server(dir,
                                "for a in \"$@\"; do case $a in --pwfile=*) f=${a#--pwfile=};; esac; done\n"
                                "stat -c %a \"$f\" > '" +
                                    notes + "/mode'\nexit 1\n");
  const auto r = qel::process::run(opts);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(qel::text::strip(read_file(notes + "/mode")), "600");
}

TEST(WithPostgres, TheNextStartRemovesTheFolderOfARunKilledDuringStartUp) {
  TempDir dir;
  // Server programs of our own: initdb notes its data folder and its pid, then either waits (a
  // start-up that SIGKILL will cut short) or fails at once (a run that only starts and ends).
  const std::string notes = dir / "notes";
  auto opts =
      fake_server(dir,
                  "for a in \"$@\"; do case $a in -D) next=1;; *) [ -n \"$next\" ] && d=$a; next=;; esac; done\n"
                  "[ -f '" +
                      notes +
                      "/hang' ] || exit 1\n"
                      "echo \"$d\" > '" +
                      notes + "/data.tmp'; echo $$ > '" + notes + "/pid'; mv '" + notes + "/data.tmp' '" + notes +
                      "/data'\nexec sleep 60\n");
  opts.timeout = std::chrono::seconds(60);

  // Starts a run that stays in start-up; answers its server folder.
  const auto hanging_run = [&](std::unique_ptr<qel::process::Child>& child) {
    std::filesystem::remove(notes + "/data");
    write_file(notes + "/hang", "");
    child = qel::process::Child::start(opts);
    EXPECT_TRUE(wait_until([&] { return qel::paths::exists(notes + "/data"); }, std::chrono::seconds(120)));
    std::filesystem::remove(notes + "/hang");
    return qel::paths::dirname(qel::text::strip(read_file(notes + "/data")));
  };
  // Kills the waiting initdb and waits until no process names `folder` any more: runuser (when the
  // suite runs as root) ends only after it has seen its initdb end, and until then the next start
  // rightly keeps the folder.
  const auto kill_initdb = [&](const std::string& folder) {
    ::kill(std::stoi(qel::text::strip(read_file(notes + "/pid"))), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !named_by_a_process(folder); }, std::chrono::seconds(120))) << folder;
  };

  // A run killed outright: its folder stays behind it, and the next start takes it away.
  std::unique_ptr<qel::process::Child> killed;
  const std::string left = hanging_run(killed);
  ASSERT_FALSE(left.empty());
  killed->signal(SIGKILL);
  killed->wait();
  kill_initdb(left);
  ASSERT_TRUE(std::filesystem::exists(left + "/owner")) << left;
  EXPECT_EQ(qel::process::run(opts).code, 1);
  EXPECT_FALSE(std::filesystem::exists(left)) << left;

  // A run still starting keeps its folder while another run starts and ends beside it.
  std::unique_ptr<qel::process::Child> alive;
  const std::string busy = hanging_run(alive);
  EXPECT_EQ(qel::process::run(opts).code, 1);
  EXPECT_TRUE(std::filesystem::exists(busy + "/owner")) << busy;
  alive->signal(SIGKILL);
  alive->wait();
  kill_initdb(busy);
  EXPECT_EQ(qel::process::run(opts).code, 1);
  EXPECT_FALSE(std::filesystem::exists(busy)) << busy;
}

// Runs side by side sweep each other's folders while those come and go: none of them fails for it
// (a folder removed under the sweep, an owner file read half written).
TEST(WithPostgres, RunsSideBySideNeverFailForEachOthersFolders) {
  TempDir dir;
  const auto opts = fake_server(dir, "exit 0\n");
  const int runners = 4;
  const int runs = 5;
  std::vector<std::vector<qel::process::Result>> results(runners);
  std::vector<std::thread> threads;
  for (int t = 0; t < runners; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < runs; ++i) results[t].push_back(qel::process::run(opts));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& mine : results) {
    for (const auto& r : mine) EXPECT_EQ(r.code, 0) << "stderr: " << r.err;
  }
}
