#include "qel/core/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "qel/core/paths.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/timefmt.hpp"
#include "support/testing.hpp"

namespace qel::files {
namespace {

using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Files, ReadText) {
  TempDir tmp;
  const std::string bytes("a\0b\r\n\xff", 6);
  write_file(tmp / "f", bytes);
  EXPECT_EQ(read_text(tmp / "f"), bytes);
  EXPECT_EQ(try_read_text(tmp / "f"), bytes);
  EXPECT_EQ(try_read_text(tmp / "missing"), std::nullopt);

  struct Case {
    std::string path;
    int err;
    std::string words;
  };
  ::mkdir((tmp / "folder").c_str(), 0755);
  write_file(tmp / "plain", "");
  const std::vector<Case> cases = {
      {tmp / "missing", ENOENT, "No such file or directory"},
      {tmp / "folder", EISDIR, "Is a directory"},
      {tmp / "plain/sub", ENOTDIR, "Not a directory"},
      {tmp / "plain" + std::string(1, '\0') + "x", EINVAL, "Invalid argument"},
  };
  const auto shown = [](std::string p) {
    if (auto nul = p.find('\0'); nul != std::string::npos) p.replace(nul, 1, "\\0");
    return p;
  };
  for (const auto& c : cases) {
    try {
      read_text(c.path);
      ADD_FAILURE() << c.path << " read";
    } catch (const FileError& e) {
      EXPECT_EQ(e.err, c.err) << c.path;
      EXPECT_EQ(std::string(e.what()), shown(c.path) + ": " + c.words);
    }
  }
}

TEST(Files, WriteAtomicModes) {
  UmaskGuard umask(022);
  TempDir tmp;
  write_atomic(tmp / "new", "one");
  EXPECT_EQ(read_file(tmp / "new"), "one");
  EXPECT_EQ(mode_of(tmp / "new"), 0644u);

  write_atomic(tmp / "secret", "s", 0600);
  EXPECT_EQ(mode_of(tmp / "secret"), 0600u);

  // The replaced file's mode wins over the one asked for.
  write_file(tmp / "profiles.yml", "old");
  ::chmod((tmp / "profiles.yml").c_str(), 0600);
  write_atomic(tmp / "profiles.yml", "new", 0644);
  EXPECT_EQ(read_file(tmp / "profiles.yml"), "new");
  EXPECT_EQ(mode_of(tmp / "profiles.yml"), 0600u);

  write_atomic(tmp / "empty", "");
  EXPECT_EQ(read_file(tmp / "empty"), "");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"new", "secret", "profiles.yml", "empty"}));
}

TEST(Files, WriteAtomicReplacesPlantedLink) {
  TempDir tmp;
  write_file(tmp / "victim", "precious");
  ::chmod((tmp / "victim").c_str(), 0640);
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), (tmp / "out.txt").c_str()), 0);

  write_atomic(tmp / "out.txt", "data", 0600);
  EXPECT_FALSE(paths::is_link(tmp / "out.txt"));
  EXPECT_EQ(read_file(tmp / "out.txt"), "data");
  EXPECT_EQ(mode_of(tmp / "out.txt"), 0600u);
  EXPECT_EQ(read_file(tmp / "victim"), "precious");
  EXPECT_EQ(mode_of(tmp / "victim"), 0640u);
}

TEST(Files, WriteAtomicFailuresLeaveNothing) {
  TempDir tmp;
  try {
    write_atomic(tmp / "no-folder/x.yml", "data");
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const FileError& e) {
    EXPECT_EQ(e.err, ENOENT);
    EXPECT_EQ(std::string(e.what()), tmp / "no-folder/x.yml" + ": No such file or directory");
  }
  EXPECT_TRUE(names_in(tmp.path()).empty());

  // A folder where the file should go: the rename fails after the temp file was written.
  write_file(tmp / "target/inside", "keep");
  try {
    write_atomic(tmp / "target", "data");
    ADD_FAILURE() << "replaced a folder";
  } catch (const FileError& e) {
    EXPECT_EQ(e.err, EISDIR);
  }
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_file(tmp / "target/inside"), "keep");
}

// A name that must be new is never taken from what is there: a file, a link (dangling too) or a
// folder keeps its place and its contents, and nothing is left beside it.
TEST(Files, WriteNewTakesOnlyAFreeName) {
  TempDir tmp;
  UmaskGuard umask(022);
  write_new(tmp / "fresh.json", "data", 0600);
  EXPECT_EQ(read_file(tmp / "fresh.json"), "data");
  EXPECT_EQ(mode_of(tmp / "fresh.json"), 0600u);
  write_new(tmp / "plain.json", "");
  EXPECT_EQ(mode_of(tmp / "plain.json"), 0644u);

  write_file(tmp / "victim", "precious");
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), (tmp / "link.json").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling.json").c_str()), 0);
  write_file(tmp / "folder.json/inside", "keep");
  for (const std::string name : {"fresh.json", "link.json", "dangling.json", "folder.json"}) {
    try {
      write_new(tmp / name, "overwritten");
      ADD_FAILURE() << "replaced " << name;
    } catch (const FileError& e) {
      EXPECT_EQ(e.err, EEXIST) << name;
    }
  }
  EXPECT_EQ(read_file(tmp / "fresh.json"), "data");
  EXPECT_EQ(read_file(tmp / "victim"), "precious");
  EXPECT_TRUE(paths::is_link(tmp / "link.json"));
  EXPECT_FALSE(paths::exists(tmp / "nowhere"));
  EXPECT_EQ(read_file(tmp / "folder.json/inside"), "keep");
  EXPECT_EQ(names_in(tmp.path()),
            (std::set<std::string>{"fresh.json", "plain.json", "victim", "link.json", "dangling.json", "folder.json"}));
}

TEST(Files, BackupsNeverOverwrite) {
  TempDir tmp;
  const std::string p = tmp / "profiles.yml";
  write_file(p, "original");
  ::chmod(p.c_str(), 0600);

  // Earlier backups named for this second and the next two, one of them a link to a file that
  // must stay untouched: whichever second the copy lands in, its plain name is taken.
  const double t = timefmt::now();
  std::set<std::string> planted;
  for (int i = 0; i < 3; ++i) {
    const std::string name = p + "." + timefmt::format_local(t + i, "%Y%m%d-%H%M%S") + ".bak";
    planted.insert(name);
    if (i == 1) {
      write_file(tmp / "victim", "victim");
      ASSERT_EQ(::symlink((tmp / "victim").c_str(), name.c_str()), 0);
    } else {
      write_file(name, "earlier");
    }
  }

  const std::string first = write_backup(p);
  const std::string second = write_backup(p);
  EXPECT_NE(first, second);
  for (const auto& b : {first, second}) {
    EXPECT_EQ(planted.count(b), 0u) << b;
    EXPECT_EQ(read_file(b), "original");
    EXPECT_EQ(mode_of(b), 0600u);
    const std::string tail = b.substr(b.size() - 6);
    EXPECT_TRUE(tail == "-1.bak" || tail == "-2.bak") << b;
  }
  for (const auto& name : planted) {
    if (!paths::is_link(name)) {
      EXPECT_EQ(read_file(name), "earlier");
    }
  }
  EXPECT_EQ(read_file(tmp / "victim"), "victim");
  EXPECT_EQ(read_file(p), "original");

  const std::string plain = write_backup(p, false);
  const std::string name = paths::basename(plain);
  // "profiles.yml." + 14 digits + optional "-N" + ".bak"
  EXPECT_TRUE(
      paths::fnmatch(name, "profiles.yml.[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]*.bak"))
      << name;
  EXPECT_EQ(name.find('-', 13), std::string::npos) << name;

  try {
    write_backup(tmp / "missing");
    ADD_FAILURE() << "backed up a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.err, ENOENT);
  }
}

// A file set aside takes a free name of its own word and stamp, never one that is taken, and keeps
// its bytes; nothing there is ENOENT.
TEST(Files, MoveAsideTakesAFreeName) {
  TempDir tmp;
  const std::string p = tmp / "metadata.sequence";
  write_file(p, "1");
  const std::string first = move_aside(p, "no-room");
  write_file(p, "2");
  const std::string second = move_aside(p, "no-room");
  EXPECT_NE(first, second);
  EXPECT_TRUE(paths::fnmatch(paths::basename(first), "metadata.sequence.no-room-[0-9]*")) << first;
  EXPECT_EQ(read_file(first), "1");
  EXPECT_EQ(read_file(second), "2");
  EXPECT_FALSE(paths::lexists(p));
  try {
    move_aside(p, "no-room");
    ADD_FAILURE() << "set aside a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.err, ENOENT);
  }
}

TEST(Files, ScratchDirGoesWithEverythingInItButNotThroughLinks) {
  TempDir dir;
  write_file(dir / "keep/file", "kept");
  std::string made;
  {
    ScratchDir scratch(dir / "a/tmp", "verify-");
    made = scratch.path();
    EXPECT_TRUE(paths::basename(made).starts_with("verify-"));
    EXPECT_EQ(mode_of(made), 0700u);
    write_file(made + "/sub/x", "x");
    std::filesystem::create_directory_symlink(dir / "keep", made + "/sub/link");
  }
  EXPECT_FALSE(paths::lexists(made));
  EXPECT_EQ(read_file(dir / "keep/file"), "kept");
  write_file(dir / "plain", "");
  EXPECT_THROW(ScratchDir(dir / "plain", "x-"), FileError);
}

TEST(Files, AppendText) {
  UmaskGuard umask(022);
  TempDir tmp;
  const std::string p = tmp / "journal.log";
  append_text(p, "a\n", 0600);
  append_text(p, "b\n");
  EXPECT_EQ(read_file(p), "a\nb\n");
  EXPECT_EQ(mode_of(p), 0600u);
  ::mkdir((tmp / "dir").c_str(), 0755);
  EXPECT_THROW(append_text(tmp / "dir", "x"), FileError);
}

TEST(Files, WriteBackupTextKeepsEveryOldText) {
  TempDir tmp;
  const std::string path = tmp / "m.sql";
  write_file(path, "current");
  ::chmod(path.c_str(), 0640);
  std::set<std::string> names;
  for (const char* old : {"one", "two", "three"}) names.insert(write_backup_text(path, old));
  ASSERT_EQ(names.size(), 3u);
  std::set<std::string> texts;
  for (const auto& b : names) {
    texts.insert(read_file(b));
    struct stat st {};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << b;
  }
  EXPECT_EQ(texts, (std::set<std::string>{"one", "two", "three"}));
  EXPECT_EQ(read_file(path), "current");
}

// Runs `work` in a forked child (after `setup` there) and answers its exit status: 0 when `work`
// answered true, 1 when false, 2 when it threw.
int in_child(const std::function<void()>& setup, const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 2;
    try {
      setup();
      code = work() ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::vector<std::string> backups_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : names_in(dir))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".bak") out.push_back(n);
  return out;
}

TEST(Files, RewriteInPlaceKeepsLinksModeAndOwner) {
  TempDir tmp;
  // The shared file behind a symbolic link, a hard link, and a private file.
  const std::string shared = tmp / "shared/m.sql";
  write_file(shared, "old\r\nshared");
  ::symlink(shared.c_str(), (tmp / "link.sql").c_str());
  write_file(tmp / "a.sql", "old a, longer than the new text");
  ::link((tmp / "a.sql").c_str(), (tmp / "twin.sql").c_str());
  write_file(tmp / "p.sql", "old p");
  ::chmod((tmp / "p.sql").c_str(), 0640);
  ::chown((tmp / "p.sql").c_str(), 4321, 4321);  // as root; a user's own file stays theirs anyway
  struct stat before {};
  ::stat((tmp / "p.sql").c_str(), &before);

  // The caller's normalised old text goes into the backup; the link's target is rewritten.
  const std::string b1 = rewrite_in_place(tmp / "link.sql", "new", std::string("old\nshared"));
  EXPECT_EQ(read_file(shared), "new");
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "link.sql").string(), shared);
  EXPECT_EQ(paths::dirname(b1), tmp.path());  // beside the name the user gave
  EXPECT_EQ(read_file(b1), "old\nshared");

  // Without an old text the backup holds the bytes on disk; both names still share the file.
  const std::string b2 = rewrite_in_place(tmp / "a.sql", "new a");
  EXPECT_EQ(read_file(b2), "old a, longer than the new text");
  EXPECT_EQ(read_file(tmp / "twin.sql"), "new a");
  struct stat a {
  }, twin{};
  ::stat((tmp / "a.sql").c_str(), &a);
  ::stat((tmp / "twin.sql").c_str(), &twin);
  EXPECT_EQ(a.st_ino, twin.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);

  rewrite_in_place(tmp / "p.sql", "new p, longer than the old one");
  struct stat after {};
  ::stat((tmp / "p.sql").c_str(), &after);
  EXPECT_EQ(read_file(tmp / "p.sql"), "new p, longer than the old one");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(Files, RewriteInPlaceRefusesWhatItMayNotWrite) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  const std::string ro = tmp / "ro.sql";
  write_file(ro, "mine");
  ::chmod(ro.c_str(), 0444);
  ::mkdir((tmp / "dir.sql").c_str(), 0755);
  ::mkfifo((tmp / "fifo.sql").c_str(), 0666);

  // A file that may not be written: one error naming it, no backup, the file as it was. Root may
  // write anything, so the child gives up root first.
  const int code = in_child(
      [] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
          throw std::runtime_error("could not give up root");
      },
      [&] {
        try {
          rewrite_in_place(ro, "new");
        } catch (const FileError& e) {
          return e.what() == ro + ": Permission denied" && e.err == EACCES;
        }
        return false;
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(ro), "mine");

  for (const char* name : {"dir.sql", "fifo.sql", "gone.sql"}) {
    try {
      rewrite_in_place(tmp / name, "new");
      ADD_FAILURE() << name;
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(tmp / name + ": ", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(backups_in(tmp.path()).empty());
}

TEST(Files, RewriteInPlacePutsTheOldBytesBackWhenAWriteFails) {
  TempDir tmp;
  const std::string p = tmp / "m.sql";
  const std::string old_text(3000, 'o');
  write_file(p, old_text);
  // A file size limit between the old and the new size: the backup fits, the new text does not.
  const int code = in_child(
      [] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{5000, 5000};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) throw std::runtime_error("could not set the file size limit");
      },
      [&] {
        try {
          rewrite_in_place(p, std::string(8000, 'n'));
        } catch (const FileError& e) {
          return e.what() == p + ": File too large; its old text was put back";
        }
        return false;
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(p), old_text);
  const auto backups = backups_in(tmp.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(tmp / backups[0]), old_text);
}

}  // namespace
}  // namespace qel::files
