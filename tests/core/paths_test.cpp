/*
 * Checks path functions in two groups: those that work on the text alone, mostly through tables of
 * inputs and expected results, and those that consult the file system, which run in a temporary
 * folder filled with files, folders and links. Where a result is compared as an exact path after
 * links are resolved, the temporary folder is itself resolved first. The home and relative path
 * tests also change process-wide state, namely HOME and the working directory.
 */
#include "qel/core/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "support/testing.hpp"

namespace qel::paths {
namespace {

using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

// The target is stored as given, so a relative one is resolved from the folder of the link, not
// from the working directory. A failed assertion leaves only this helper, and the calling test
// carries on.
void symlink_to(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Two texts and a result for the table tests. The dirname test uses it differently: a is the
// input, b the expected dirname and want the expected basename.
struct TextCase {
  std::string a, b, want;
};

TEST(PathsLexical, Join) {
  // An absolute second part discards the first, an empty second part leaves a trailing slash, and
  // slashes already there are not collapsed.
  const std::vector<TextCase> cases = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "/b"},    {"", "b", "b"},
      {"a", "", "a/"},   {"/", "x", "/x"},   {"a//", "b", "a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(join("a", "b", "/c", "d"), "/c/d");
}

TEST(PathsLexical, Normpath) {
  // Exactly two leading slashes are kept while three become one, and ".." cannot climb above the
  // root. In "a/../../b" the first ".." cancels a and the second has nothing left to cancel, so it
  // stays: "../b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},         {"a/../../b", "../b"}, {"//x", "//x"},           {"///x", "/x"},         {"/../x", "/x"},
      {"a/./b/", "a/b"}, {"./", "."},           {"../a/..", ".."},        {"/a/b/../../..", "/"}, {"a//b", "a/b"},
      {"//", "//"},      {"x/..", "."},         {"..//..//a", "../../a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normpath(in), want) << in;
}

TEST(PathsLexical, Relpath) {
  // The second text is the folder to start from. From /a/d to /a/b/c the shared part is /a, so one
  // step up and then b/c. Whole components are compared: /a/bc and /a/b share only /a, although
  // their texts share more.
  const std::vector<TextCase> cases = {
      {"/a/b/c", "/a/d", "../b/c"}, {"/a/b", "/a/b", "."},      {"/a", "/a/b/c", "../.."},  {"/x/y", "/", "x/y"},
      {"/", "/x/y", "../.."},       {"/a/bc", "/a/b", "../bc"}, {"/a/./b/../c", "/a", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(relpath(c.a, c.b), c.want) << c.a << " from " << c.b;
  EXPECT_THROW(relpath(""), Error);

  TempDir tmp;
  // The working directory is reported with links resolved, so an unresolved temporary path could
  // differ from what abspath returns below.
  const std::string here = realpath(tmp.path());
  ASSERT_EQ(::chdir(here.c_str()), 0);
  EXPECT_EQ(relpath("sub/x"), "sub/x");
  EXPECT_EQ(relpath("/", "sub"), relpath("/", here + "/sub"));
  EXPECT_EQ(abspath("sub/../y"), here + "/y");
  // Leaves the temporary folder before it goes away, since the working directory is shared by the
  // whole process.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(PathsLexical, DirnameBasenameExtension) {
  // Slashes between the two parts are dropped from the dirname, as in "a//b", unless it consists
  // of slashes only, as in "//".
  const std::vector<TextCase> parts = {
      {"a/b", "a", "b"}, {"a/b/", "a/b", ""}, {"/", "/", ""},     {"//", "//", ""},
      {"a", "", "a"},    {"/a", "/", "a"},    {"a//b", "a", "b"}, {"///a//b", "///a", "b"},
  };
  for (const auto& c : parts) {
    EXPECT_EQ(dirname(c.a), c.b) << c.a;
    EXPECT_EQ(basename(c.a), c.want) << c.a;
  }
  // Leading dots do not start an extension, so ".bashrc" and "..x" have none, and a dot in a
  // folder name does not count. A final dot is itself the extension.
  const std::vector<std::pair<std::string, std::string>> exts = {
      {"a.tar.gz", ".gz"}, {".bashrc", ""}, {"a/b.c/d", ""}, {"x.", "."}, {"..x", ""}, {"a/.b.c", ".c"}, {"dir.d/", ""},
  };
  for (const auto& [in, want] : exts) EXPECT_EQ(extension(in), want) << in;
}

TEST(PathsHome, ExpandHome) {
  EnvGuard env;
  // The trailing slash must be dropped, or "~/x/y" would give "/home/tester//x/y".
  env.set("HOME", "/home/tester/");
  EXPECT_EQ(expand_home("~"), "/home/tester");
  EXPECT_EQ(expand_home("~/x/y"), "/home/tester/x/y");
  EXPECT_EQ(home_dir(), "/home/tester");
  EXPECT_EQ(expand_home("~nosuchuser-qel/x"), "~nosuchuser-qel/x");
  EXPECT_EQ(expand_home("x/~"), "x/~");
  EXPECT_EQ(expand_home(""), "");

  // ~user comes from the password database, whatever HOME says.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && std::string(pw->pw_dir) != "/") {
    // A home of "/" is excluded above because this plain concatenation would then expect "//x".
    EXPECT_EQ(expand_home(std::string("~") + pw->pw_name + "/x"), std::string(pw->pw_dir) + "/x");
  }

  // Dropping the trailing slash here would leave nothing, so "~" must still give "/", and "~/x"
  // must not begin with two slashes.
  env.set("HOME", "/");
  EXPECT_EQ(expand_home("~"), "/");
  EXPECT_EQ(expand_home("~/x"), "/x");
}

TEST(PathsFs, LinksAndExistence) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  symlink_to(tmp / "missing", tmp / "dangling");
  symlink_to(tmp / "file", tmp / "good");

  EXPECT_FALSE(exists(tmp / "dangling"));
  EXPECT_TRUE(lexists(tmp / "dangling"));
  EXPECT_TRUE(is_link(tmp / "dangling"));
  EXPECT_FALSE(is_file(tmp / "dangling"));
  EXPECT_TRUE(exists(tmp / "good"));
  EXPECT_TRUE(is_file(tmp / "good"));
  EXPECT_FALSE(is_link(tmp / "file"));
  EXPECT_TRUE(is_dir(tmp.path()));
  EXPECT_FALSE(is_dir(tmp / "file"));
  EXPECT_FALSE(lexists(tmp / "nothing"));
  // A NUL byte would cut the path short at the system call: such a path names nothing.
  const std::string cut = tmp / "file" + std::string(1, '\0') + "x";
  // The part before the NUL names an existing file, so a check that handed the text on as a C
  // string would answer true.
  EXPECT_FALSE(exists(cut));
  EXPECT_FALSE(lexists(cut));
  EXPECT_FALSE(is_file(cut));
}

TEST(PathsFs, Realpath) {
  TempDir tmp;
  const std::string base = realpath(tmp.path());
  ::mkdir((base + "/real").c_str(), 0755);
  symlink_to("real", base + "/ln");
  // Each of the two links points to the other, so following them never reaches a real file.
  symlink_to(base + "/loop2", base + "/loop1");
  symlink_to(base + "/loop1", base + "/loop2");

  EXPECT_EQ(realpath(base + "/ln"), base + "/real");
  // A missing tail is kept; ".." after it is applied lexically.
  EXPECT_EQ(realpath(base + "/ln/missing/more"), base + "/real/missing/more");
  EXPECT_EQ(realpath(base + "/ln/missing/../x"), base + "/real/x");
  // ".." after a link applies to where the link leads.
  EXPECT_EQ(realpath(base + "/ln/.."), base);
  // A loop ends the resolution instead of hanging.
  EXPECT_EQ(realpath(base + "/loop1/x"), base + "/loop1/x");
}

TEST(PathsFs, MakeDirs) {
  TempDir tmp;
  const std::string deep = tmp / "a/b/c/";
  make_dirs(deep, 0700);
  EXPECT_TRUE(is_dir(deep));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a/b/c").c_str(), &st), 0);
  // 0700 grants nothing to group or others, so a usual umask such as 022 removes nothing from it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  make_dirs(tmp / "a/b");  // already there: fine

  write_file(tmp / "plain", "x");
  // The exception is caught by hand so that its message can be compared, not just its type.
  try {
    make_dirs(tmp / "plain");
    FAIL() << "a file in the way must fail";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), tmp / "plain" + ": File exists");
  }
  try {
    make_dirs(tmp / "plain/sub");
    FAIL() << "a file as parent must fail";
  } catch (const Error& e) {
    // The message names the whole path that was asked for, not the file "plain" that blocks it.
    EXPECT_EQ(std::string(e.what()), tmp / "plain/sub" + ": Not a directory");
  }
}

// A copy of one walk step, taken because the callback goes on to edit the step's own list of
// folders.
struct Seen {
  std::string dir;
  std::vector<std::string> dirs, files;
  bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print the steps in readable form.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << s.dir << " dirs[";
  for (const auto& d : s.dirs) os << d << ' ';
  os << "] files[";
  for (const auto& f : s.files) os << f << ' ';
  return os << ']';
}

TEST(PathsWalk, OrderLinksAndPruning) {
  TempDir tmp;
  const std::string r = tmp / "root";
  write_file(r + "/b.txt", "");
  write_file(r + "/a.txt", "");
  write_file(r + "/zdir/inner.sql", "");
  write_file(r + "/adir/deep/x", "");
  write_file(r + "/skip/never", "");
  write_file(tmp / "outside/secret", "");
  symlink_to(tmp / "outside", r + "/link_out");  // a folder link: a file here, not entered
  symlink_to("..", r + "/adir/up");              // a loop back to the root
  symlink_to("nowhere", r + "/dangling");

  std::vector<Seen> seen;
  walk(r, [&](WalkStep& step) {
    // Recorded before the erase, so "skip" is still listed under the root. Erasing it from
    // step.dirs is what keeps the walk from entering it, and no step for it appears below.
    seen.push_back({step.dir, step.dirs, step.files});
    std::erase(step.dirs, "skip");
  });
  // A folder comes before its subfolders, and names are sorted: a.txt precedes b.txt although it
  // was written later. Links count as files whether they lead to a folder, back up the tree or
  // nowhere.
  const std::vector<Seen> want = {
      {r, {"adir", "skip", "zdir"}, {"a.txt", "b.txt", "dangling", "link_out"}},
      {r + "/adir", {"deep"}, {"up"}},
      {r + "/adir/deep", {}, {"x"}},
      {r + "/zdir", {}, {"inner.sql"}},
  };
  EXPECT_EQ(seen, want);

  seen.clear();
  walk(tmp / "no-such-folder", [&](WalkStep& step) { seen.push_back({step.dir, {}, {}}); });
  EXPECT_TRUE(seen.empty());
}

TEST(PathsMatch, Fnmatch) {
  struct Case {
    std::string name, pattern;
    bool want;
  };
  // The pattern must cover the whole name, and "*" and "?" also match a slash. In brackets, "]" in
  // first place and "-" at either end are literal, "!" negates but "^" does not, and a backslash
  // is ordinary. "[a-c-e]" is the range a to c plus "-" and "e", so "d" fails. A reversed range
  // matches nothing, and its negation therefore accepts "x". An unclosed "[" stands for itself,
  // and a two-byte UTF-8 letter counts as one character.
  const std::vector<Case> cases = {
      {"a.sql", "*.sql", true},  {"dir/a.sql", "*.sql", true},
      {"A.SQL", "*.sql", false}, {"abc", "a?c", true},
      {"ac", "a?c", false},      {"a/c", "a?c", true},
      {"b", "[abc]", true},      {"d", "[!abc]", true},
      {"a", "[!abc]", false},    {"m", "[a-z]", true},
      {"M", "[a-z]", false},     {"-", "[a-]", true},
      {"-", "[-a]", true},       {"b", "[z-a]", false},
      {"x", "[!z-a]", true},     {"[", "[", true},
      {"[x", "[x", true},        {"]", "[]]", true},
      {"a", "[]a]", true},       {"x", "[!]]", true},
      {"]", "[!]]", false},      {"\\", "[\\]", true},
      {"a", "[\\]", false},      {"*", "[*]", true},
      {"x", "[*]", false},       {"abc", "", false},
      {"", "*", true},           {"", "", true},
      {"aaab", "*a*b", true},    {"aXbXc", "*b*c*", true},
      {"\xc3\xa9", "?", true},   {"\xc3\xa9", "[\xc3\xa9]", true},
      {"a\nb", "a*b", true},     {"ab", "a**b", true},
      {"a-c", "[a-]-c", true},   {"-", "[a-c-e]", true},
      {"d", "[a-c-e]", false},   {"^", "[^a]", true},
      {"b", "[^a]", false},      {"models/stg/x.sql", "models/*/x.sql", true},
      {"abab", "*ab", true},     {"aba", "*ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnmatch(c.name, c.pattern), c.want) << "'" << c.name << "' ~ '" << c.pattern << "'";
  }
}

TEST(PathsFs, FindUpwardStopsAtTheNearestFolderHoldingTheFile) {
  TempDir dir;
  write_file(dir / "proj/dbt_project.yml", "name: p\n");
  write_file(dir / "proj/sub/deeper/x.sql", "select 1\n");
  // It lies on the way up from "deeper", so the search must pass over it and go on to proj, where
  // the name is a regular file.
  std::filesystem::create_directories(dir / "proj/sub/dbt_project.yml");  // a folder of that name
  EXPECT_EQ(find_upward(dir / "proj/sub/deeper", "dbt_project.yml"), abspath(dir / "proj"));
  EXPECT_EQ(find_upward(dir / "proj", "dbt_project.yml"), abspath(dir / "proj"));
  EXPECT_EQ(find_upward(dir.path(), "no-such-marker-file-anywhere"), std::nullopt);
}

TEST(PathsFs, IsWithin) {
  TempDir tmp;
  const std::string base = realpath(tmp.path());
  const std::string root = base + "/proj";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((base + "/projx").c_str(), 0755);
  ::mkdir((base + "/other").c_str(), 0755);
  symlink_to(base + "/other", root + "/escape");
  // The target root/models is never created, so the path through this link is judged with its last
  // part missing.
  symlink_to(root + "/models", base + "/other/back");

  struct Case {
    std::string path;
    bool want;
  };
  // In "/models/../../other" the first ".." cancels models and the second leaves proj, which ends
  // at base/other, outside the root.
  const std::vector<Case> cases = {
      {root, true},
      {root + "/", true},
      {root + "/models/x.sql", true},  // missing paths are judged by their text
      {root + "/models/../../other", false},
      {root + "/a/../b", true},
      {base + "/projx/file", false},   // a sibling whose name starts the same
      {root + "/escape/file", false},  // a link inside that points outside
      {base + "/other/back/x", true},  // a link outside that points inside
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(c.path, root), c.want) << c.path;
  // The root already ends in a slash; a prefix formed by adding another would be "//" and match
  // nothing here.
  EXPECT_TRUE(is_within("/anything", "/"));
}

}  // namespace
}  // namespace qel::paths
