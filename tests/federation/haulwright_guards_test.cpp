// The single-writer guards and the process limit on real runs: file and relation turns, their
// waits and what they say, and a load whose turn another run keeps.
#include "haulwright_test_support.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "support/small_disk.hpp"

TEST_F(HaulwrightTest, RunsOnOneDuckdbFileSerialiseWhileServerRunsAreCappedOnlyByTheGate) {
  TempDir dir;
  const std::string tool = write_script(
      dir / "sling",
      "D='" + dir.path() +
          "'\necho \"start\" >> \"$D/log\"\nmkdir \"$D/active.$$\"\n"
          // With QEL_TEST_RUNS set, a run waits (a minute at most) until a second one is active or all
          // of them have started: the runs that the gate lets through then overlap, however slowly
          // a loaded machine starts them.
          "if [ -n \"$QEL_TEST_RUNS\" ]; then i=0\n"
          "  while [ $(ls -d \"$D\"/active.* | wc -l) -lt 2 ] && [ $(grep -c start \"$D/log\") -lt $QEL_TEST_RUNS ] &&"
          " [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nfi\n"
          "ls -d \"$D\"/active.* | wc -l >> \"$D/counts\"\nsleep 0.3\nrmdir \"$D/active.$$\"\necho end >> "
          "\"$D/log\"\n");
  const Haulwright h(tool);
  auto run_all = [&](const std::vector<std::string>& urls, const std::string& overlap) {
    std::filesystem::remove(dir / "log");
    std::vector<std::thread> threads;
    for (const auto& url : urls) {
      threads.emplace_back([&, url] {
        EXPECT_TRUE(h.run_sling({tool, "run"}, {{"QEL_TGT", url}, {"QEL_TEST_RUNS", overlap}}).ok);
      });
    }
    for (auto& t : threads) t.join();
  };
  auto max_count = [&] {
    long long most = 0;
    for (const auto& n : qel::text::splitlines(read_file(dir / "counts"))) most = std::max(most, std::stoll(n));
    std::filesystem::remove(dir / "counts");
    return most;
  };

  // Same file, two spellings of its path: one after the other.
  run_all({"duckdb:///" + dir / "w.duckdb", "duckdb:////" + dir / "./w.duckdb"}, "");
  EXPECT_EQ(read_file(dir / "log"), "start\nend\nstart\nend\n");
  EXPECT_EQ(max_count(), 1);

  // Server engines: side by side, up to the gate.
  Haulwright::install_global_limit(2);
  run_all({"postgres://h/a", "postgres://h/b", "postgres://h/c"}, "3");
  EXPECT_EQ(max_count(), 2);
}

TEST(HaulwrightGuards, FileLocksAreReentrantPerThreadAndNoneIsHeldWhileAnotherIsWaitedFor) {
  // One turn per file, however its path is written.
  EXPECT_EQ(hw::db_file_lock("/x/a.duckdb"), hw::db_file_lock("/x/a.duckdb"));
  EXPECT_EQ(hw::db_file_lock("/x/a.duckdb"), hw::db_file_lock("/x/./a.duckdb"));
  EXPECT_NE(hw::db_file_lock("/x/a.duckdb"), hw::db_file_lock("/x/b.duckdb"));

  const hw::SingleWriterGuard none({"postgres://h/db", "duckdb:///:memory:", "duckdb:rel/x.duckdb"});
  EXPECT_TRUE(none.paths().empty());

  std::atomic<bool> other_got{false};
  std::thread other;
  {
    const hw::SingleWriterGuard outer(
        {"duckdb:////g/b.duckdb", R"({"type": "sqlite", "instance": "/g/a.db"})", "duckdb:///g/b.duckdb"});
    EXPECT_EQ(outer.paths(), (std::vector<std::string>{"/g/a.db", "/g/b.duckdb"}));
    {
      const hw::SingleWriterGuard nested({"duckdb:///g/b.duckdb"});  // same thread: no wait
    }
    other = std::thread([&] {
      const hw::SingleWriterGuard g({"duckdb:///g/b.duckdb"});
      other_got = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other_got.load());
    std::thread server([&] { const hw::SingleWriterGuard g({"postgres://h/db"}); });
    server.join();  // a server engine never waits
  }
  // Released on leaving; the other thread then gets in.
  other.join();
  EXPECT_TRUE(other_got.load());

  // A guard of two files never holds one while it waits for the other: while it waits for d,
  // which another thread holds, c stays free for a third.
  std::promise<void> let_d_go;
  std::promise<void> d_taken;
  std::thread holder([&, go = let_d_go.get_future()]() mutable {
    const hw::SingleWriterGuard g({"duckdb:///g/d.duckdb"});
    d_taken.set_value();
    go.wait();
  });
  d_taken.get_future().wait();
  std::atomic<bool> both{false};
  std::thread waiter([&] {
    const hw::SingleWriterGuard g({"duckdb:///g/c.duckdb", "duckdb:///g/d.duckdb"});
    both = true;
  });
  std::this_thread::sleep_for(100ms);  // the waiter is most likely waiting for d by now
  auto third = std::async(std::launch::async, [] { const hw::SingleWriterGuard g({"duckdb:///g/c.duckdb"}); });
  const bool c_free = third.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(c_free) << "c was held while d was waited for";
  EXPECT_FALSE(both.load());
  let_d_go.set_value();
  holder.join();
  waiter.join();
  third.wait();
  EXPECT_TRUE(both.load());
}

namespace {

// The probe holding a turn as `words` say, with the home folder `home`; waits until it says "held".
// `said` gets the lines it printed before (its notices).
std::unique_ptr<qel::process::Child> start_holding(const std::vector<std::string>& words, const std::string& home,
                                                   std::vector<std::string>* said = nullptr) {
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe"};
  opts.argv.insert(opts.argv.end(), words.begin(), words.end());
  opts.env["HOME"] = home;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto guard = std::make_shared<std::mutex>();
  opts.on_out_line = [lines, guard](std::string_view line) {
    const std::lock_guard lock(*guard);
    lines->emplace_back(line);
  };
  auto child = qel::process::Child::start(opts);
  const bool held = wait_until(
      [&] {
        const std::lock_guard lock(*guard);
        return std::find(lines->begin(), lines->end(), "held") != lines->end();
      },
      60s);
  EXPECT_TRUE(held) << "the probe never held " << qel::text::join(words, " ");
  if (said) {
    const std::lock_guard lock(*guard);
    said->assign(lines->begin(), std::find(lines->begin(), lines->end(), "held"));
  }
  return child;
}

// Whether this process has yet to say `notice`: a notice is said once in a process, and a test
// repeated in one process meets those it said before.
bool first_time(const std::string& notice) {
  static std::set<std::string> said;
  return said.insert(notice).second;
}

// The throwaway server's connection string as the transfer tool is given it, and what it reaches.
std::string postgres_url() {
  const Value pg = qel::testing::postgres_output();
  return "postgres://" + pg["user"].get<std::string>() + ":" + pg["password"].get<std::string>() + "@" +
         pg["host"].get<std::string>() + ":" + std::to_string(pg["port"].get<int>()) + "/" +
         pg["dbname"].get<std::string>() + "?sslmode=disable";
}
std::string postgres_identity() {
  const Value pg = qel::testing::postgres_output();
  return "postgres://" + pg["host"].get<std::string>() + ":" + std::to_string(pg["port"].get<int>()) + "/" +
         pg["dbname"].get<std::string>();
}

}  // namespace

// A turn that another process has, under another home folder where everyone who reaches the
// warehouse holds it (beside the file, on the server): the wait says once, a few seconds in, what
// it waits for and who has it, and ends at its bound in one line; once the holder has ended, the
// turn is had at once. A file's turn is had through any link to the file, a hard one too; a
// relation's by its warehouse and name. A hard link in another folder shares the turn under one
// home folder. Where no such place can be had (a file stands where the lock folder should be, a
// server engine that holds no turns) the turn is the home folder's, and each process says so once.
TEST_F(HaulwrightTest, ATurnAnotherProcessHasIsWaitedForToldOnceAndBounded) {
  TempDir dir;
  env.set("HOME", dir / "home");
  const std::string file = dir / "w.duckdb";
  const std::string link = dir / "hard.duckdb";
  write_file(file, "");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  const std::string far_file = dir / "v.duckdb";
  const std::string far_link = dir / "elsewhere/far.duckdb";
  write_file(far_file, "");
  qel::paths::make_dirs(dir / "elsewhere");
  ASSERT_EQ(::link(far_file.c_str(), far_link.c_str()), 0);
  qel::paths::make_dirs(dir / "blocked");
  const std::string blocked = qel::paths::realpath(dir / "blocked") + "/b.duckdb";
  write_file(dir / "blocked" + "/" + hw::LOCK_FOLDER, "");
  const hw::RelationKey on_file{qel::paths::realpath(file), "main", "orders"};
  const hw::RelationKey elsewhere{"snowflake://acct/db", "public", "orders"};
  const std::string not_waited = "so a qel run under another home folder does not take turns with this one";
  struct Case {
    std::vector<std::string> hold;  // the probe's words
    bool own_home;                  // the probe's home folder is this process's
    std::function<void()> take;     // this process's writer
    std::string what;               // as the lines name it
    std::string notice;             // the line each process says first, if any
  };
  std::vector<Case> cases = {
      {{"hold-turn", file}, false, [&] { const hw::FileTurns turn({link}); }, qel::paths::realpath(link), ""},
      {{"hold-turn", far_file},
       true,
       [&] { const hw::FileTurns turn({far_link}); },
       qel::paths::realpath(far_link),
       ""},
      {{"hold-relation", on_file.landed_in, on_file.schema, on_file.name},
       false,
       [&] { const hw::SingleWriterGuard guard({}, {hw::relation_turn(on_file, "duckdb://" + file)}); },
       "main.orders in " + on_file.landed_in,
       ""},
      {{"hold-turn", blocked},
       true,
       [&] { const hw::FileTurns turn({blocked}); },
       blocked,
       "Turns on the files in " + qel::paths::dirname(blocked) +
           " are taken in this home folder only: " + qel::paths::dirname(blocked) +
           "/.qel-locks cannot be used (a file stands where the folder should be), " + not_waited},
      {{"hold-relation", elsewhere.landed_in, elsewhere.schema, elsewhere.name, "snowflake://u:p@acct/db"},
       true,
       [&] { const hw::SingleWriterGuard guard({}, {hw::relation_turn(elsewhere, "snowflake://u:p@acct/db")}); },
       "public.orders in snowflake://acct/db",
       "Turns on snowflake relations are taken in this home folder only: qel holds none on a snowflake server yet, " +
           not_waited},
  };
  const hw::RelationKey on_server{postgres_identity(), "public", "turn_" + std::to_string(::getpid())};
  if (qel::testing::have_postgres())
    cases.push_back(
        {{"hold-relation", on_server.landed_in, on_server.schema, on_server.name, postgres_url()},
         false,
         [&] { const hw::SingleWriterGuard guard({postgres_url()}, {hw::relation_turn(on_server, postgres_url())}); },
         "public." + on_server.name + " in " + on_server.landed_in,
         ""});
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> said;
    auto holder = start_holding(c.hold, c.own_home ? dir / "home" : dir / "other-home", &said);
    EXPECT_EQ(said.size(), c.notice.empty() ? 0U : 1U) << qel::text::join(said, "\n");
    if (said.size() == 1) {
      EXPECT_THAT(said[0], HasSubstr("  " + c.notice));
    }
    const std::string pid = std::to_string(holder->pid());

    ::testing::internal::CaptureStdout();
    std::string why;
    // An assertion that ends the test early moves time on past the wait's bound.
    qel::testing::JoiningThread waiter(
        [&] {
          try {
            c.take();
          } catch (const hw::TurnTimeout& e) {
            why = e.what();
          }
        },
        [&] { clock->advance(std::chrono::duration<double>(hw::TURN_WAIT_S)); });
    // Said a few seconds in, then every WAIT_SAY_EVERY_S while it lasts.
    ASSERT_TRUE(walk_wait_to_its_bound(*clock));
    waiter.join();
    auto lines = qel::text::splitlines(::testing::internal::GetCapturedStdout());
    if (!c.notice.empty() && first_time(c.notice)) {
      ASSERT_FALSE(lines.empty());
      EXPECT_THAT(lines[0], HasSubstr("  " + c.notice));
      lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 2u) << qel::text::join(lines, "\n");
    EXPECT_THAT(lines[0], HasSubstr("  " + c.what + " is in use by another qel run (pid " + pid +
                                    "): waiting for its turn, up to 3600 s"));
    EXPECT_THAT(lines[1], HasSubstr("  " + c.what + " is still in use by another qel run (pid " + pid +
                                    "): waited 18 s of 3600 s"));
    EXPECT_EQ(why, c.what + " was still in use by another qel run (pid " + pid + ") after waiting 3600 s");

    holder->signal(SIGKILL);
    holder->wait();
    c.take();
    EXPECT_EQ(clock->sleepers(), 0u);
  }
  // The sessions that held or waited for a turn on the server are gone with their turns.
  if (qel::testing::have_postgres()) {
    EXPECT_EQ(qel::testing::psql("select count(*) from pg_stat_activity where application_name like 'qel " +
                                 std::to_string(::getpid()) + "@%'"),
              "0");
  }
}

// Where no lock folder can be had beside a file (a link to nothing stands in its place, the file's
// folder cannot be written) nor in the home folder (a file stands there), the turn is the
// process's own: each says so once, in one line, however often the turn is taken.
TEST_F(HaulwrightTest, TurnsThatCannotBeKeptWhereTheyShouldSaySoOnce) {
  TempDir dir;
  env.set("HOME", dir / "home");
  qel::paths::make_dirs(dir / "dangling");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling" + "/" + hw::LOCK_FOLDER).c_str()), 0);
  qel::paths::make_dirs(dir / "fixed");
  const qel::testing::Immutable immutable(dir / "fixed");
  write_file(dir / "home/.qel/locks", "");
  const std::string dangling = qel::paths::realpath(dir / "dangling");
  const std::string fixed = qel::paths::realpath(dir / "fixed");
  struct Case {
    std::string folder;
    std::string why;
  };
  std::vector<Case> cases = {{dangling, "it is a link to nothing"}};
  if (immutable.set()) cases.push_back({fixed, "Operation not permitted"});
  ::testing::internal::CaptureStdout();
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      const hw::FileTurns turn({c.folder + "/w.duckdb"});
    }
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    expected.push_back("  Turns on the files in " + c.folder + " are taken in this home folder only: " + c.folder +
                       "/.qel-locks cannot be used (" + c.why + ")");
    if (expected.size() == 1 && first_time("home"))
      expected.push_back("  Turns cannot be kept in " + dir / "home/.qel/locks" +
                         " (a file stands where the folder should be): this run takes turns among its own threads "
                         "only");
  }
  const auto lines = qel::text::splitlines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), expected.size()) << qel::text::join(lines, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(expected[i]));
  if (!immutable.set()) GTEST_SKIP() << "no immutable folder here: " << immutable.why_not();
}

// One lock file beside a warehouse file that cannot be opened (another user's, in a folder where
// this one may make none; here a folder stands in its place) leaves the turn shared through the one
// that can: the lock folder still holds the file's name lock while the turn is had, and the run says
// so once, in one line that names what could not be used, never that turns are taken in this home
// folder only.
TEST_F(HaulwrightTest, ALockFileThatCannotBeOpenedLeavesTheTurnSharedThroughTheOther) {
  TempDir dir;
  env.set("HOME", dir / "home");
  write_file(dir / "w.duckdb", "");
  const std::string real = qel::paths::realpath(dir / "w.duckdb");
  const std::string locks = qel::paths::join(qel::paths::dirname(real), hw::LOCK_FOLDER);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  const std::string inode = locks + "/inode-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock";
  qel::paths::make_dirs(inode);
  ::testing::internal::CaptureStdout();
  for (int round = 0; round < 2; ++round) {
    const hw::FileTurns turn({real});
    // Another holder of the name's lock would wait for this one.
    const int fd = ::open((locks + "/file-w.duckdb.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  const auto lines = qel::text::splitlines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u) << qel::text::join(lines, "\n");
  EXPECT_THAT(lines[0], HasSubstr("  Turns on " + real + " are still shared through " + locks +
                                  "/file-w.duckdb.lock: " + inode + " cannot be used ("));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("home folder only")));
}

// A server that refuses the login of the session that would hold a relation's turn: the turn is
// not taken as kept in the home folder (nothing said of turns), the guard stops with the server's
// words, and the login probe says the same; a login the server accepts, a file and another engine
// are no refusal.
TEST_F(HaulwrightTest, ARefusedLoginIsNoServerWithoutTurns) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "no PostgreSQL (run under scripts/with-postgres)";
  TempDir dir;
  env.set("HOME", dir / "home");
  const Value pg = qel::testing::postgres_output();
  const std::string good = postgres_url();
  const std::string bad = qel::text::replace_all(good, ":" + pg["password"].get<std::string>() + "@", ":wrong@");
  const std::string words = "password authentication failed for user \"" + pg["user"].get<std::string>() + "\"";
  const hw::RelationKey orders{postgres_identity(), "public", "refused_" + std::to_string(::getpid())};
  ::testing::internal::CaptureStdout();
  for (int round = 0; round < 2; ++round) {
    try {
      const hw::SingleWriterGuard guard({bad}, {hw::relation_turn(orders, bad)});
      ADD_FAILURE() << "the turn was had";
    } catch (const hw::LoginRefused& e) {
      EXPECT_EQ(e.reason, words);
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("wrong")));
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(hw::refused_login(bad), words);
  for (const std::string& url : {good, "duckdb://" + (dir / "w.duckdb"), std::string("snowflake://u:p@acct/db")})
    EXPECT_EQ(hw::refused_login(url), std::nullopt) << url;
  // A relation's turn on the server is had with a login it accepts.
  const hw::RelationKey other{orders.landed_in, orders.schema, orders.name + "_good"};
  const hw::SingleWriterGuard guard({good}, {hw::relation_turn(other, good)});
}

// A wait for a turn on a thread whose work has an end (a question of the assistant's) ends with it.
TEST_F(HaulwrightTest, ATurnWaitEndsWithTheWorkItServes) {
  TempDir dir;
  env.set("HOME", dir / "home");
  write_file(dir / "w.duckdb", "");
  const hw::RelationKey orders{qel::paths::realpath(dir / "w.duckdb"), "main", "orders"};
  auto holder = start_holding({"hold-relation", orders.landed_in, orders.schema, orders.name}, dir / "home");
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  std::string why;
  // An assertion that ends the test early moves time on past the work's end.
  qel::testing::JoiningThread waiter(
      [&] {
        const qel::threads::ScopedDeadline question(10s);
        try {
          const hw::SingleWriterGuard guard({}, {hw::relation_turn(orders, "duckdb://" + orders.landed_in)});
        } catch (const qel::threads::DeadlineReached& e) {
          why = e.what();
        }
      },
      [&] { clock->advance(10s); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(10s);
  waiter.join();
  EXPECT_THAT(why, HasSubstr("main.orders in " + orders.landed_in + " was still in use by another qel run (pid " +
                             std::to_string(holder->pid()) + ") when the time of this work ran out"));
  holder->signal(SIGKILL);
  holder->wait();
}

// A load whose turn another run keeps past the wait never starts its tool: it fails in one line
// that names what it waited for and whose run has it.
TEST_F(HaulwrightTest, ALoadWhoseTurnIsKeptPastTheWaitFailsInOneLine) {
  TempDir dir;
  env.set("HOME", dir / "home");
  qel::utils::interrupt::set_project_dir(dir.path());
  const std::string file = dir / "w.duckdb";
  write_file(file, "");
  qel::process::Options opts;
  opts.argv = {qel::testing::binary_dir() + "/bin/haulwright_probe", "hold-turn", file};
  auto [holder, first] = qel::testing::start_until_first_line(opts);
  ASSERT_EQ(first, std::optional<std::string>("held"));
  const Haulwright h(scripted_tool(dir, {"exit 0"}));
  hw::LoadTask task;
  task.parquet_path = dir / "rows.parquet";
  task.target_connection_url = "duckdb:///" + file;
  task.target_object = "main.t";
  task.relation = hw::RelationKey{file, "main", "t"};
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  ::testing::internal::CaptureStdout();
  auto load = std::async(std::launch::async, [&] { return h.load(task); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::duration<double>(hw::TURN_NOTICE_S));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::duration<double>(hw::TURN_WAIT_S));
  const hw::TransferResult result = load.get();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "load failed: fatal: " + qel::paths::realpath(file) +
                                " was still in use by another qel run (pid " + std::to_string(holder->pid()) +
                                ") after waiting 3600 s");
  EXPECT_EQ(calls(dir), 0u);
  holder->signal(SIGKILL);
  holder->wait();
}
