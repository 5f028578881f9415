#include "qel/core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "qel/core/paths.hpp"
#include "qel/core/timefmt.hpp"
#include "support/testing.hpp"

namespace qel::files {
namespace {

using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

mode_t mode_of(const std::string& p) {
  struct stat st{};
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
  EXPECT_TRUE(paths::fnmatch(name, "profiles.yml.[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]*.bak"))
      << name;
  EXPECT_EQ(name.find('-', 13), std::string::npos) << name;

  try {
    write_backup(tmp / "missing");
    ADD_FAILURE() << "backed up a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.err, ENOENT);
  }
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
    struct stat st{};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << b;
  }
  EXPECT_EQ(texts, (std::set<std::string>{"one", "two", "three"}));
  EXPECT_EQ(read_file(path), "current");
}

}  // namespace
}  // namespace qel::files
