// The three verbs from the built `qel` binary: printers, exit codes, the interactive resolver
// through a pseudo-terminal, and backup cleaning.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>

#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/core/yaml.hpp"
#include "support/testing.hpp"

using qel::Value;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Both ways of starting the program, run_qel through pipes and Pty through a terminal, take the
// path from here, so the tests need the executable built before they run.
std::string qel_binary() { return qel::testing::binary_dir() + "/bin/qel"; }

// Runs one command to its end and returns exit code, stdout and stderr separately. There is no
// terminal behind it, so config-fix never prompts here; tests that answer menus use Pty.
// DBT_PROFILES_DIR is kept out of the child, as in Pty, so a setting in the caller's shell cannot
// choose the profiles, and COLUMNS is pinned so that width does not depend on the caller's
// terminal.
qel::process::Result run_qel(const std::vector<std::string>& args, const std::string& cwd = "") {
  qel::process::Options opts;
  opts.argv = {qel_binary()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // With an empty cwd the option stays unset. The clean-bak-files tests pass a folder here to
  // check the verb without --project-dir.
  if (!cwd.empty()) opts.cwd = cwd;
  opts.env = {{"DBT_PROFILES_DIR", std::nullopt}, {"COLUMNS", "100"}};
  return qel::process::run(opts);
}

// A project with its own profiles folder.
struct Project {
  // Must stay the first member: dir and profiles are initialised from it, and members are
  // initialised in declaration order.
  TempDir tmp;
  std::string dir = tmp / "proj";
  std::string profiles = tmp / "profiles";
  // By default the profile has two outputs: dev, the default target, and pg, a second one that
  // models can name. Tests that need another profile pass their own text.
  explicit Project(const std::string& profiles_yml =
                       "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb}\n    pg: {type: postgres}\n") {
    write_file(dir + "/dbt_project.yml", "name: shop\nprofile: shop\n");
    // Both scaffolded keys are present, because a missing one is itself a finding. Without this
    // line a project meant to be clean would not report "nothing to do".
    write_file(dir + "/qel_project.yml", "federation_direct: true\nsuite_port: 46100\n");
    write_file(profiles + "/profiles.yml", profiles_yml);
  }
  // Tests pass nested paths such as models/a.sql without making the folder first, so this relies
  // on write_file creating parent folders.
  void put(const std::string& rel, const std::string& text) { write_file(dir + "/" + rel, text); }
  // Builds the argument list without the program name, which run_qel and Pty each put in front.
  // Both folders are named explicitly, so the result does not depend on the current directory.
  std::vector<std::string> args(const std::string& verb, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {verb, "--project-dir", dir, "--profiles-dir", profiles};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// `qel` on a pseudo-terminal with echo and output translation off, so the transcript is exactly
// what the program wrote.
class Pty {
 public:
  // Opens the terminal pair, sets its modes, then forks. The modes are set before the fork so that
  // the child cannot write a byte under the default ones.
  explicit Pty(const std::vector<std::string>& args) {
    struct termios t {};
    int slave = -1;
    // gtest's fatal assertions cannot be used in a constructor, so a failure to get a terminal is
    // thrown instead.
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::tcgetattr(slave, &t);
    // Only ECHO and ONLCR are cleared: echo would mix typed answers into the transcript, and ONLCR
    // would turn each "\n" into "\r\n". ICANON and ISIG stay on, because the tests that send
    // Ctrl-C and Ctrl-D need the terminal to turn those bytes into a signal and an end of input.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    ::tcsetattr(slave, TCSANOW, &t);
    std::vector<std::string> argv = {qel_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    // The child starts a new session first, since only a session leader without a terminal can
    // take one with TIOCSCTTY. Without a controlling terminal the byte "\x03" would not reach the
    // program as SIGINT.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master_);
      // If the slave descriptor were already 0, 1 or 2, closing it would close one of the standard
      // streams just set up.
      if (slave > 2) ::close(slave);
      ::unsetenv("DBT_PROFILES_DIR");
      // Holds pointers into the strings of argv, which must stay alive and unchanged until execv.
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      // execv needs the closing null pointer. It returns only on failure, and _exit(127) then ends
      // the child without running the exit handlers it inherited from the test process; finish()
      // would report 127.
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(slave);
  }
  // Covers a test that leaves through a failed assertion before finish(): the child is killed and
  // reaped so it does not outlive the test. Once finish() has reaped it the pid may belong to
  // another process, so reaped_ keeps the signal from being sent.
  ~Pty() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  // Reads until the transcript holds `text` `count` times (10 s at most).
  bool await(const std::string& text, int count = 1) {
    // One deadline serves the whole call. Each round waits only for the time left, so output that
    // trickles in cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts over the whole transcript since the start, not since the last call. To wait for the
    // second prompt a test asks for 2, for the third 3.
    while (occurrences(text) < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // pump() also returns false when the output has ended, so a child that exits early fails the
      // wait at once and not after ten seconds.
      if (left <= 0 || !pump(static_cast<int>(left))) return false;
    }
    return true;
  }
  // The assertion is fatal only to this function: it marks the test failed and returns from send,
  // and the caller carries on.
  void send(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads to the end and answers the exit code.
  int finish() {
    // Each round waits up to 10 seconds for more output and the loop ends when none comes or the
    // child's side is closed. Draining before waitpid matters, since a child blocked on a full
    // terminal buffer could not exit.
    while (pump(10000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Set after waitpid so that the destructor neither signals nor waits for this pid again.
    reaped_ = true;
    // A child ended by a signal is reported the way shells do it: SIGINT, number 2, gives 130,
    // which no test could mistake for the exit codes 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& out() const { return out_; }

 private:
  int occurrences(const std::string& text) const {
    int n = 0;
    // Searching again from pos + 1 counts every starting position, so matches that overlap would
    // be counted too.
    for (auto pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + 1)) ++n;
    return n;
  }
  // Takes one chunk of output into out_. False means a timeout, an error or the end of output;
  // callers do not tell these apart.
  bool pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    // poll also wakes when the other side hangs up, even though only POLLIN is asked for, so the
    // read below decides whether there was data or the end.
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child is gone
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_;
};

// The tail of each menu that takes an answer. Tests await it before sending, so that an answer
// goes to the menu it was meant for. The spaces are part of the match.
const char* const PROMPT = "    > ";

}  // namespace

// ---------------------------------------------------------------- vetmark and config-fix

TEST(VetmarkCli, NothingToDo) {
  // A bare select has no config call and the settings file holds both scaffolded keys, so there is
  // nothing to find and both verbs print the same single line.
  Project p;
  p.put("models/a.sql", "select 1");
  for (const char* verb : {"vetmark", "config-fix"}) {
    const auto r = run_qel(p.args(verb, {"--dry-run", "--silent"}));
    EXPECT_EQ(r.code, 0) << verb << r.err;
    EXPECT_EQ(r.out, "Every config tells the truth — nothing to do.\n") << verb;
  }
}

// One misspelled materialization, which is repairable, and one incremental model without a
// unique_key, which is only informational. Neither leaves a decision open, so the exit code is 0
// throughout. The runs go from report to dry run to real repair, and each needs the files
// untouched by the one before.
TEST(VetmarkCli, FixedTierFindingsThenTheirRepair) {
  Project p;
  p.put("models/a.sql", "{{ config(materialized='tabel') }}\nselect 1");
  p.put("models/inc.sql", "{{ config(materialized='incremental') }}\nselect 1");
  const auto v = run_qel(p.args("vetmark"));
  EXPECT_EQ(v.code, 0) << v.err;
  // The whole report is compared, so any change of wording, order or spacing in the printer has to
  // be made here too.
  EXPECT_EQ(v.out,
            "🔧 models/a.sql\n"
            "    materialized='tabel' is not a QEL materialization\n"
            "    `qel config-fix` sets it to 'table' (the one legal neighbour)\n"
            "ℹ  models/inc.sql\n"
            "    incremental with no unique_key\n"
            "    fine for append; merge and direct-path incrementals want one. QEL can name it for "
            "you: the assistant of `qel serve` records each source's primary key when its generate_sources "
            "tool reads the connection, and `qel vetmark` then suggests the exact column.\n"
            "\n"
            "1 repairable, 0 suggested, 1 informational (default target: dev)\n"
            "vetmark only REPORTS — nothing was written.\n"
            "`qel config-fix` repairs the 1 provable one(s), each file keeping a .bak.\n");
  EXPECT_EQ(read_file(p.dir + "/models/a.sql"), "{{ config(materialized='tabel') }}\nselect 1");

  const auto dry = run_qel(p.args("config-fix", {"--dry-run"}));
  EXPECT_EQ(dry.code, 0);
  EXPECT_NE(dry.out.find("🔧 models/a.sql\n"), std::string::npos);
  // A dry run counts the finding as "1 fixed" although nothing was written; the line after the
  // counts is what tells the two runs apart.
  EXPECT_NE(dry.out.find("\n1 fixed, 0 suggested, 1 informational (default target: dev)\n"
                         "dry run — nothing written\n"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(read_file(p.dir + "/models/a.sql"), "{{ config(materialized='tabel') }}\nselect 1");

  const auto fix = run_qel(p.args("config-fix"));
  EXPECT_EQ(fix.code, 0) << fix.err;
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with the text. The mark changes from 🔧 to ✅ once the repair is really written.
  EXPECT_EQ(fix.out.rfind("✅ models/a.sql\n", 0), 0u) << fix.out;
  EXPECT_EQ(fix.out.find("dry run"), std::string::npos);
  EXPECT_EQ(read_file(p.dir + "/models/a.sql"), "{{ config(materialized='table') }}\nselect 1");
}

// Repairs rewrite the user's files where they live: a linked model's shared file is repaired
// and stays shared, a hard link stays one file, a private model stays private; each backup holds
// the old text. A folder without dbt_project.yml is refused whole.
TEST(VetmarkCli, RepairsRewriteModelsInPlace) {
  Project p;
  const std::string bad = "{{ config(materialized='tabel') }}\nselect 1";
  const std::string good = "{{ config(materialized='table') }}\nselect 1";
  // Outside the project folder, so config-fix can reach the shared text only through the link in
  // models.
  const std::string shared = p.tmp / "shared/linked.sql";
  write_file(shared, bad);
  qel::paths::make_dirs(p.dir + "/models");
  ASSERT_EQ(::symlink(shared.c_str(), (p.dir + "/models/linked.sql").c_str()), 0);
  p.put("models/hard.sql", bad);
  // The twin lives outside models, so it is not a model of its own and can change only because
  // both names share one file.
  ASSERT_EQ(::link((p.dir + "/models/hard.sql").c_str(), (p.tmp / "hard_twin.sql").c_str()), 0);
  p.put("models/private.sql", bad);
  ::chmod((p.dir + "/models/private.sql").c_str(), 0640);

  const auto fix = run_qel(p.args("config-fix", {"--silent"}));
  EXPECT_EQ(fix.code, 0) << fix.err;
  EXPECT_EQ(read_file(shared), good);
  // Writing a new file and renaming it over the old name would turn this link into a plain file
  // and would leave the hard link's twin with the old text. These checks tell that apart from a
  // rewrite in place.
  EXPECT_TRUE(std::filesystem::is_symlink(p.dir + "/models/linked.sql"));
  EXPECT_EQ(read_file(p.tmp / "hard_twin.sql"), good);
  struct stat st {};
  ASSERT_EQ(::stat((p.dir + "/models/private.sql").c_str(), &st), 0);
  // The mask drops the file type bits. 0640 differs from the 0644 a new file commonly gets, so a
  // model that was created anew would show up here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(p.dir + "/models/private.sql"), good);
  // One backup per model is expected, three in all. The linked model's backup is found in models
  // too, beside the link and not beside the shared file.
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(p.dir + "/models")) {
    if (e.path().extension() != ".bak") continue;
    ++backups;
    EXPECT_EQ(read_file(e.path().string()), bad) << e.path();
  }
  EXPECT_EQ(backups, 3);

  // Not a dbt project: one line naming the folder, status 1, no qel_project.yml written.
  const std::string plain = p.tmp / "plain";
  qel::paths::make_dirs(plain);
  // The arguments are spelled out because args() would name the valid project. The profiles folder
  // is a good one, so the missing dbt_project.yml is the only reason to refuse.
  const auto refused = run_qel({"config-fix", "--project-dir", plain, "--profiles-dir", p.profiles});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "config-fix: no dbt_project.yml in " + plain + " — not a dbt project folder, nothing written\n");
  EXPECT_FALSE(qel::paths::lexists(plain + "/qel_project.yml"));
}

TEST(VetmarkCli, RoleWarningAndEmptyDefaultTarget) {
  // This profile names no target, so the summary prints an empty name after "default target:". The
  // view reads a source whose connection is pg, and its repair changes the model's role, which
  // brings up the warning checked below.
  Project p("shop:\n  outputs:\n    dev: {type: duckdb}\n    pg: {type: postgres}\n");
  p.put("models/s.yml", "sources: [{name: ext, config: {meta: {connection: pg}}, tables: [{name: t}]}]\n");
  p.put("models/b.sql", "{{ config(materialized='view') }}\nselect * from {{ source('ext', 't') }}");
  const auto r = run_qel(p.args("config-fix", {"--silent"}));
  // The role warning alone does not raise the exit code.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(default target: )\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\n⚠️  these changed ROLE, so their SQL is now in the wrong dialect — "
                       "config-fix owns configs, flip owns transpilation (ruling 239):\n"
                       "      • models/b.sql\n"),
            std::string::npos)
      << r.out;
}

TEST(VetmarkCli, ExitCodesAndErrors) {
  Project p;
  // A table with target='pg' where the default is dev: a suggestion that config-fix cannot settle
  // without an answer, so it stays open in each run below.
  p.put("models/t.sql", "{{ config(materialized='table', target='pg') }}");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The codes are 1 while a suggestion is open, 0 when the selection leaves no finding or help is
  // asked for, and 2 for a command line that cannot be parsed. With "-s t -s nothing" the result
  // is 0 because the second pattern replaces the first; if patterns added up, t would still be
  // found and the code would be 1.
  const Case cases[] = {
      {p.args("vetmark"), 1},  // a suggest-tier finding
      {p.args("vetmark", {"--dry-run", "--silent"}), 1},
      {p.args("config-fix", {"--silent"}), 1},
      {p.args("config-fix", {"--dry-run"}), 1},
      {p.args("vetmark", {"-s", "nothing"}), 0},
      {p.args("vetmark", {"-s", "t", "-s", "nothing"}), 0},  // the later occurrence wins
      {{"vetmark", "-h"}, 0},
      {{"config-fix", "--help"}, 0},
      {{"vetmark", "--bogus"}, 2},
      {{"config-fix", "--select"}, 2},
  };
  for (const auto& c : cases) {
    const auto r = run_qel(c.args);
    EXPECT_EQ(r.code, c.code) << qel::text::join(c.args, " ") << "\n" << r.out << r.err;
  }
  const auto help = run_qel({"vetmark", "-h"});
  EXPECT_NE(help.out.find("TELL you the truth about your model configs"), std::string::npos);
  EXPECT_NE(help.out.find("PATTERN"), std::string::npos);

  // Here the folder given for the profiles does not exist. The message starts with "qel: error:"
  // and not with the verb's name, unlike the errors about project files.
  const auto missing = run_qel({"vetmark", "--project-dir", p.dir, "--profiles-dir", p.tmp / "none"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "qel: error: profiles.yml not found at " + (p.tmp / "none") +
                             "/profiles.yml (--profiles-dir names that folder); qel reads no other profiles.yml in its "
                             "place\n");
  // The byte 0xFF never occurs in UTF-8. The file is written only after the cases above, since it
  // would make config-fix fail in all of them.
  p.put("models/bad.sql", "select '\xff'");
  const auto bad = run_qel(p.args("config-fix"));
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "config-fix: " + p.dir + "/models/bad.sql: not valid UTF-8 text\n");
}

TEST(VetmarkCli, AnUnreadableProjectFileOrFolderIsOneErrorLine) {
  // Each case replaces one file of a clean project (or names a folder that is not there); both
  // verbs must answer at once with one line naming the path, exit 1, never block on a FIFO, read
  // /dev/zero forever or call the project clean.
  struct Case {
    const char* what;
    std::string rel;  // the file replaced, "" for the project folder itself
    // Puts the bad object at the given path, which must be free by then. It is null for the
    // missing project folder, where the loop takes the other branch and never calls it.
    std::function<void(const std::string& path)> make;
  };
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here, so
  // a program that simply opened the file would hang. The assertion inside returns from the lambda
  // only.
  const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; };
  const auto zero = [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path; };
  const auto folder = [](const std::string& path) { std::filesystem::create_directories(path); };
  // The name shows up in a folder listing but opening it fails. It has to count as an error, not
  // as a file that is absent.
  const auto dangling = [](const std::string& path) { ASSERT_EQ(::symlink("gone.yml", path.c_str()), 0) << path; };
  const auto garbage = [](const std::string& path) {
    // The length is given because the literal holds a NUL: without it the string would stop after
    // the first 8 bytes. The twelfth byte is the literal's own terminator.
    write_file(path, std::string("\x89PNG\r\n\x1a\n\0\xff\xfe", 12));
  };
  const auto not_yaml = [](const std::string& path) { write_file(path, "sources: [unclosed\n  - {name: raw\n"); };
  // One line of 100 MB, left sparse: it is refused by its size before a byte of it is read.
  const auto huge = [](const std::string& path) {
    write_file(path, "sources: [");
    // 100u << 20 is 104,857,600 bytes. The added part reads as zeros and holds no newline, so the
    // file stays one line.
    std::filesystem::resize_file(path, 100u << 20);
  };
  const Case cases[] = {
      {"a FIFO model", "models/f.sql", fifo},
      {"/dev/zero as a model", "models/z.sql", zero},
      // A properties file the diagnosis cannot read would hide every finding about its sources.
      {"a FIFO sources.yml", "models/sources.yml", fifo},
      {"/dev/zero as sources.yml", "models/sources.yml", zero},
      {"binary sources.yml", "models/sources.yml", garbage},
      {"a 100 MB line as sources.yml", "models/sources.yml", huge},
      {"sources.yml that is not YAML", "models/sources.yml", not_yaml},
      {"a sources.yml linked to nothing", "models/sources.yml", dangling},
      {"a FIFO schema YAML", "models/staging/schema.yml", fifo},
      {"/dev/zero as a schema YAML", "models/staging/schema.yml", zero},
      {"a binary schema YAML", "models/staging/schema.yml", garbage},
      {"a schema YAML of one 100 MB line", "models/staging/schema.yml", huge},
      {"a schema YAML that is not YAML", "models/staging/schema.yml", not_yaml},
      {"a FIFO qel_project.yml", "qel_project.yml", fifo},
      {"a FIFO dbt_project.yml", "dbt_project.yml", fifo},
      {"/dev/zero as dbt_project.yml", "dbt_project.yml", zero},
      {"a folder at dbt_project.yml", "dbt_project.yml", folder},
      {"a project folder that is not there", "", nullptr},
  };
  for (const auto& c : cases) {
    // A new project for each case, so that exactly one thing is wrong at a time.
    Project p;
    p.put("models/a.sql", "select 1");
    std::string path = p.dir + "/" + c.rel;
    if (c.rel.empty()) {
      // The path is the project folder itself here, because that is what the error line must name
      // when there is no folder.
      path = p.tmp / "missing";
    } else {
      // mkfifo and symlink fail if the name is taken, so an existing file goes first. Removing a
      // file that was never there is no error, and the parent folder is made for cases such as
      // models/staging.
      std::filesystem::remove(path);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      c.make(path);
    }
    for (const char* verb : {"vetmark", "config-fix"}) {
      // Does not use run_qel, which sets no time limit: a program stuck on a FIFO or on /dev/zero
      // would hang the whole test run.
      qel::process::Options opts;
      opts.argv = {qel_binary(),     verb,       "--project-dir", c.rel.empty() ? path : p.dir,
                   "--profiles-dir", p.profiles, "--silent"};
      opts.env = {{"DBT_PROFILES_DIR", std::nullopt}};
      opts.timeout = std::chrono::seconds(30);
      const auto r = qel::process::run(opts);
      EXPECT_FALSE(r.timed_out) << c.what << " " << verb;
      EXPECT_EQ(r.code, 1) << c.what << " " << verb << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "") << c.what << " " << verb;
      // The line must start with the verb and then the path, for example "vetmark: <path>: ". The
      // reason after it is left open, since it differs from case to case.
      EXPECT_EQ(r.err.rfind(std::string(verb) + ": " + path + ": ", 0), 0u) << c.what << " " << verb << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << " " << verb << ": " << r.err;
    }
  }
}

// A settings file that cannot be read as the settings it is (not UTF-8, not YAML, an alias bomb,
// nesting without end) would leave the project on silent defaults: both verbs answer with one
// line naming the file and exit 1, never "nothing to do".
TEST(VetmarkCli, AnUnreadableSettingsFileIsOneLineNamingIt) {
  // Ten levels, each a list of ten references to the level above. l0 holds 10 items, l1 stands for
  // 100, and l9 for 10 to the power of 10, all from less than a kilobyte of text. A reader that
  // expands aliases without a limit would run out of memory.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  // The brackets balance, so depth is the only thing wrong with it. A parser that recurses once
  // per level could exhaust its stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']') + "\n";
  struct Case {
    const char* what;
    std::string file;  // "dbt_project.yml", "qel_project.yml" or "profiles.yml"
    std::string text;
  };
  // In the first case the stray byte sits in a YAML comment, so the settings around it look
  // complete; the file is refused all the same.
  const Case cases[] = {
      {"one byte that is not UTF-8 in dbt_project.yml", "dbt_project.yml", "name: shop\nprofile: shop\n# caf\xe9\n"},
      {"a syntax error in qel_project.yml", "qel_project.yml", "federation_direct: true\nsuite_port: [46100\n"},
      {"an alias bomb as qel_project.yml", "qel_project.yml", bomb},
      {"100,000 levels of nesting as qel_project.yml", "qel_project.yml", deep},
      {"an alias bomb as profiles.yml", "profiles.yml", bomb},
  };
  for (const auto& c : cases) {
    Project p;
    p.put("models/a.sql", "select 1");
    // The profiles file lives in its own folder next to the project, so its path is built apart
    // from the other two.
    const std::string path = c.file == "profiles.yml" ? p.profiles + "/profiles.yml" : p.dir + "/" + c.file;
    write_file(path, c.text);
    for (const char* verb : {"vetmark", "config-fix"}) {
      const auto r = run_qel(p.args(verb, {"--silent"}));
      EXPECT_EQ(r.code, 1) << c.what << " " << verb << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "") << c.what << " " << verb;
      EXPECT_EQ(r.err.rfind(std::string(verb) + ": " + path + ": ", 0), 0u) << c.what << " " << verb << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << " " << verb << ": " << r.err;
    }
  }
}

// A qel_project.yml that is YAML but no mapping holds no setting: repairing it by appending keys
// would leave two documents, and reading it as empty would put the project on silent defaults.
// vetmark and config-fix answer with one line naming it and write nothing; seed refuses it. An
// empty file (or one of comments alone) is still the empty mapping the repairs fill.
TEST(VetmarkCli, SettingsThatAreNoMappingAreRefusedByEveryVerb) {
  // Each text is valid YAML with something other than a mapping at the top, paired with the words
  // the error uses for it. The 30-digit number does not fit in 64 bits and must still be called a
  // number, the quoted 'suite_port: 46100' is one string despite its colon, and an unquoted yes
  // reads as a boolean.
  const std::pair<const char*, const char*> forms[] = {
      {"- federation_direct: true\n- suite_port: 46100\n", "a list"},
      {"[federation_direct, suite_port]\n", "a list"},
      {"46100\n", "a number"},
      {"1.5\n", "a number"},
      {"123456789012345678901234567890\n", "a number"},
      {"federation_direct true\n", "plain text"},
      {"'suite_port: 46100'\n", "plain text"},
      {"--- yes\n", "true or false"},
  };
  for (const auto& [text, shape] : forms) {
    Project p;
    p.put("models/a.sql", "select 1");
    const std::string path = p.dir + "/qel_project.yml";
    write_file(path, text);
    for (const char* verb : {"vetmark", "config-fix", "seed"}) {
      SCOPED_TRACE(std::string(verb) + " on " + text);
      // seed runs without --silent, and its error line starts with "Error" where the other two
      // start with their own name.
      const auto r = run_qel(p.args(
          verb, std::string(verb) == "seed" ? std::vector<std::string>{} : std::vector<std::string>{"--silent"}));
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      const std::string said = std::string(std::string(verb) == "seed" ? "Error" : verb) + ": " + path +
                               ": must hold a mapping of settings (key: value lines), not " + shape + "\n";
      EXPECT_EQ(r.err, said);
      EXPECT_EQ(read_file(path), text);
    }
    // A backup would mean that a repair had been started on the file before it was refused.
    for (const auto& e : std::filesystem::directory_iterator(p.dir))
      EXPECT_EQ(e.path().filename().string().find(".bak"), std::string::npos) << e.path();
  }
  for (const char* empty : {"", "# nothing set yet\n"}) {
    Project p;
    write_file(p.dir + "/qel_project.yml", empty);
    const auto r = run_qel(p.args("config-fix", {"--silent"}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The leading newline in the search text asks for the key at the start of a line with
    // something before it, so it cannot be the first line of the file.
    EXPECT_NE(read_file(p.dir + "/qel_project.yml").find("\nsuite_port: 46100\n"), std::string::npos);
  }
}

// Every way of writing the settings mapping: a key is missing only when the mapping lacks it, and
// config-fix either restores it so the file reads as the old mapping plus the key, or refuses in
// one line and leaves the file as it was. Either way seed reads the file afterwards.
TEST(VetmarkCli, SettingsInAnyStyleAreRepairedOrRefusedNeverBroken) {
  // Used twice: as the text to look for in vetmark's report and as YAML merged into the expected
  // settings, so each must be both the exact repair line and a valid mapping.
  const char* const restored_fd = "federation_direct: true";
  const char* const restored_port = "suite_port: 46100";
  struct Form {
    const char* text;
    std::vector<std::string> missing;  // the keys vetmark reports, as their repair lines
    bool repairable;
  };
  // A key set to false is still present, so only suite_port is missing in the second form. Braces
  // and null documents cannot take another key as an appended line, so those with missing keys are
  // refused. The indented block can be repaired, but the new key has to line up with the two
  // spaces of the others.
  const Form forms[] = {
      {"{\"federation_direct\": true, \"suite_port\": 46100}\n", {}, true},
      {"{\"federation_direct\": false}\n", {restored_port}, false},
      {"{}\n", {restored_fd, restored_port}, false},
      {"~\n", {restored_fd, restored_port}, false},
      {"null\n", {restored_fd, restored_port}, false},
      {"  federation_direct: false\n  suite_port: 46200\n", {}, true},
      {"  # the port is set elsewhere\n  federation_direct: false\n", {restored_port}, true},
      {"ai_enabled: false\n", {restored_fd, restored_port}, true},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.text);
    Project p;
    const std::string path = p.dir + "/qel_project.yml";
    write_file(path, form.text);
    // "~" and "null" load as no mapping and are treated as an empty one, so both keys count as
    // missing.
    const Value before = qel::load_yaml(form.text).is_object() ? qel::load_yaml(form.text) : Value::object();

    const auto check = run_qel(p.args("vetmark", {"--silent"}));
    for (const char* line : {restored_fd, restored_port}) {
      const bool reported = std::find(form.missing.begin(), form.missing.end(), line) != form.missing.end();
      // Checks both directions: a missing key must be reported, and a key that is there must not
      // be.
      EXPECT_EQ(check.out.find(std::string("restores the scaffolded key (") + line) != std::string::npos, reported)
          << check.out;
    }

    const auto fix = run_qel(p.args("config-fix", {"--silent"}));
    const std::string after = read_file(path);
    const Value now = qel::load_yaml(after).is_object() ? qel::load_yaml(after) : Value::object();
    if (form.repairable) {
      EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
      EXPECT_EQ(fix.err, "");
      // Values are compared, not text, so the repair may lay the file out as it likes. For
      // "ai_enabled: false" the expected result is that key unchanged plus the two restored ones;
      // losing or altering an old key fails.
      Value want = before;
      for (const auto& line : form.missing) want.update(qel::load_yaml(line));
      EXPECT_EQ(now, want) << after;
    } else {
      EXPECT_EQ(fix.code, 1) << fix.out << fix.err;
      // One error line for each key that could not be restored: "{}" gives two, the form that has
      // only federation_direct gives one.
      EXPECT_EQ(qel::text::splitlines(fix.err).size(), form.missing.size()) << fix.err;
      EXPECT_NE(fix.err.find("not restored"), std::string::npos) << fix.err;
      EXPECT_EQ(after, form.text);
      for (const auto& e : std::filesystem::directory_iterator(p.dir))
        EXPECT_EQ(e.path().filename().string().find(".bak"), std::string::npos) << e.path();
    }
    // The file reads as settings for seed as it did before.
    const auto seed = run_qel(p.args("seed"));
    // Only stderr is searched for the file's name. The exit code of seed is not checked, so this
    // says nothing about how the rest of that run went.
    EXPECT_EQ(seed.err.find("qel_project.yml"), std::string::npos) << seed.err;
  }
}

// ---------------------------------------------------------------- the resolver on a terminal

namespace {

// Four suggest-tier findings, in report order: an illegal word (menu of every legal name), a
// target on a standard model (two options), a source without a connection (the profile's
// outputs), a hook on an unknown connection (no menu).
void put_decisions(Project& p) {
  // The report order is w, t, s, h, which is not the order of the names. The resolver tests depend
  // on it: prompt 1 belongs to w.sql, prompt 2 to t.sql, prompt 3 to s.yml, and h.sql gets none.
  p.put("models/w.sql", "{{ config(materialized='banana') }}\nselect 1");
  p.put("models/t.sql", "{{ config(materialized='table', target='pg') }}\nselect 1");
  p.put("models/s.yml", "sources:\n  - name: raw\n    tables:\n      - name: t\n");
  p.put("models/h.sql", "{{ config(post_hook=[{'sql': 'x', 'connection': 'nowhere'}]) }}\nselect 1");
}

// Twelve names in alphabetical order, followed by the prompt. It ends without a newline because
// the typed answer is not echoed.
const char* const LEGAL_MENU =
    "    [1] materialized='ephemeral'\n    [2] materialized='f_incremental'\n"
    "    [3] materialized='f_snapshot'\n    [4] materialized='f_table'\n"
    "    [5] materialized='federation_incremental'\n    [6] materialized='federation_python'\n"
    "    [7] materialized='federation_snapshot'\n    [8] materialized='federation_table'\n"
    "    [9] materialized='incremental'\n    [10] materialized='materialized_view'\n"
    "    [11] materialized='table'\n    [12] materialized='view'\n"
    "    [Enter] skip — leave as is\n    > ";

}  // namespace

// The three answers cover the ways to read a line: "abc" is no number and skips, " 2 " is trimmed
// and picks option 2, "0" is below the first option and skips. One finding is resolved and three
// stay, counting the hook that had no menu, so the exit code is 1.
TEST(VetmarkResolver, MenusAnswersAndTheClosingLine) {
  Project p;
  put_decisions(p);
  Pty t(p.args("config-fix"));
  ASSERT_TRUE(t.await(PROMPT)) << t.out();
  t.send("abc\n");
  ASSERT_TRUE(t.await(PROMPT, 2)) << t.out();
  t.send(" 2 \n");
  ASSERT_TRUE(t.await(PROMPT, 3)) << t.out();
  t.send("0\n");
  EXPECT_EQ(t.finish(), 1);
  const std::string& out = t.out();
  // What comes before this line is the ordinary report. Only the interactive part is compared in
  // full.
  const auto from = out.find("\n4 issue(s) need a decision");
  ASSERT_NE(from, std::string::npos) << out;
  // The ✅ stands on the prompt's own line because the Enter that ended the answer was not echoed.
  // After a skip, the newline that opens the next finding follows the prompt directly.
  EXPECT_EQ(out.substr(from),
            std::string("\n4 issue(s) need a decision — Enter skips:\n"
                        "\n💡 models/w.sql\n"
                        "    materialized='banana' is not a QEL materialization and nothing close is\n") +
                LEGAL_MENU +
                "\n💡 models/t.sql\n"
                "    target='pg' on a standard materialization — dbt runs those on the default "
                "target only\n"
                "    [1] federate it: materialized='f_table', keep the target (it does not run in this build: "
                "`qel run` and `qel build` hand f_table and f_incremental models to dbt, which has no such "
                "materialization)\n"
                "    [2] drop the target= (runs on the default target)\n"
                "    [Enter] skip — leave as is\n"
                "    >     ✅ target= dropped — runs on the default target\n"
                "\n💡 models/s.yml\n"
                "    source 'raw' has no meta.connection\n"
                "    [1] connection: dev\n"
                "    [2] connection: pg\n"
                "    [Enter] skip — leave as is\n"
                "    > \n💡 models/h.sql\n"
                "    hook addressed at 'nowhere', which is not an output in this profile\n"
                "    (no automated resolution for this one)\n"
                "\n1 resolved interactively, 3 left for you\n");
  // Dropping the target also removes the comma before it, while the skipped model keeps its text
  // exactly.
  EXPECT_EQ(read_file(p.dir + "/models/t.sql"), "{{ config(materialized='table') }}\nselect 1");
  EXPECT_EQ(read_file(p.dir + "/models/w.sql"), "{{ config(materialized='banana') }}\nselect 1");
}

TEST(VetmarkResolver, InterruptEndOfInputAndNineOutputs) {
  std::string outputs;
  // The numbers are padded to two digits so that sorting by name and by number agree: o09 comes
  // before o10.
  for (int i = 1; i <= 12; ++i)
    outputs += "    o" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ": {type: duckdb}\n";
  Project p("shop:\n  target: o01\n  outputs:\n" + outputs);
  put_decisions(p);
  {
    Pty t(p.args("config-fix"));
    ASSERT_TRUE(t.await(PROMPT)) << t.out();
    // The terminal turns this byte into SIGINT for the child, so the program has to catch the
    // signal and go on to the next menu.
    t.send("\x03");  // Ctrl-C at the prompt skips this finding only
    ASSERT_TRUE(t.await(PROMPT, 2)) << t.out();
    t.send("\n");  // Enter skips
    ASSERT_TRUE(t.await(PROMPT, 3)) << t.out();
    // Of the twelve outputs the menu offers nine: [Enter] follows [9] directly, and o10 must not
    // appear anywhere in the transcript.
    EXPECT_NE(t.out().find("    [9] connection: o09\n    [Enter]"), std::string::npos) << t.out();
    EXPECT_EQ(t.out().find("o10"), std::string::npos);
    t.send("2\n");
    EXPECT_EQ(t.finish(), 1);
    // Ctrl-C leaves one more newline than Enter does: the program ends the interrupted line itself
    // before the blank line of the next finding.
    EXPECT_NE(t.out().find("    > \n\n💡 models/t.sql"), std::string::npos) << t.out();
    EXPECT_NE(t.out().find("    >     ✅ config.meta.connection: o02 added\n"), std::string::npos) << t.out();
    EXPECT_NE(t.out().find("\n1 resolved interactively, 3 left for you\n"), std::string::npos);
  }
  {
    // The second run starts from what the first one left. s.yml got its connection o02 there, so
    // three findings remain: w.sql, t.sql and h.sql.
    Pty t(p.args("config-fix"));
    ASSERT_TRUE(t.await(PROMPT)) << t.out();
    // On an empty line the terminal turns this byte into a read of zero bytes. No further answer
    // is sent, so the run can finish only if later prompts do not wait.
    t.send("\x04");  // end of input: this prompt and every later one skip
    EXPECT_EQ(t.finish(), 1);
    EXPECT_NE(t.out().find("\n0 resolved interactively, 3 left for you\n"), std::string::npos) << t.out();
  }
}

TEST(VetmarkResolver, NoProfileOutputsAndEverythingResolved) {
  // No `target:` either: a target that names no output is refused before the diagnosis.
  Project p("shop:\n  outputs: {}\n");
  // The source lacks a connection, but with no outputs there is nothing to offer, so only t.sql
  // prompts. Answering 1 there resolves one finding and leaves the source, hence exit code 1.
  p.put("models/s.yml", "sources:\n  - name: raw\n");
  p.put("models/t.sql", "{{ config(materialized='table', target='pg') }}\nselect 1");
  Pty t(p.args("config-fix"));
  ASSERT_TRUE(t.await(PROMPT)) << t.out();
  t.send("1\n");
  EXPECT_EQ(t.finish(), 1);
  EXPECT_NE(t.out().find("    >     ✅ federated: materialized='f_table', target kept\n"), std::string::npos) << t.out();
  EXPECT_NE(t.out().find("    source 'raw' has no meta.connection\n    (no profile outputs found — fix by hand)\n"),
            std::string::npos);
  EXPECT_NE(t.out().find("\n1 resolved interactively, 1 left for you\n"), std::string::npos);

  // Both files are written again: the source now has a connection, and t.sql was changed by the
  // run above. That leaves a single finding, and resolving it brings the exit code to 0.
  p.put("models/s.yml", "sources:\n  - name: raw\n    meta: {connection: dev}\n");
  p.put("models/t.sql", "{{ config(materialized='table', target='pg') }}\nselect 1");
  Pty all(p.args("config-fix"));
  ASSERT_TRUE(all.await(PROMPT)) << all.out();
  all.send("2\n");
  EXPECT_EQ(all.finish(), 0);
  EXPECT_NE(all.out().find("\n1 resolved interactively, 0 left for you\n"), std::string::npos) << all.out();
}

TEST(VetmarkResolver, SilentDryRunAndPipesNeverPrompt) {
  Project p;
  put_decisions(p);
  // Both flags are tried on a real terminal, so the flag alone must suppress the menus. A program
  // that prompted anyway would get no answer. Suggestions are never applied without one, so all
  // the runs here see the same four findings.
  for (const auto& extra : std::vector<std::vector<std::string>>{{"--silent"}, {"--dry-run"}}) {
    Pty t(p.args("config-fix", extra));
    EXPECT_EQ(t.finish(), 1);
    EXPECT_EQ(t.out().find("need a decision"), std::string::npos) << t.out();
  }
  // The reverse case: no flag, but no terminal either.
  const auto piped = run_qel(p.args("config-fix"));
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.out.find("need a decision"), std::string::npos);
}

// ---------------------------------------------------------------- clean-bak-files

TEST(CleanBakFiles, WalkSizesDryRunAndTheUsersOwnFiles) {
  TempDir tmp;
  const std::string d = tmp.path();
  // The first three files are the ones to remove. Their names carry a timestamp, with or without a
  // dash inside and with an optional counter, before .bak. The rest must survive: files under .git
  // at either depth, names without a timestamp, another letter case, and a name that goes on after
  // .bak.
  write_file(d + "/b.sql.20240101-120000.bak", std::string(1000, 'x'));
  write_file(d + "/a.yml.20240101120000-1.bak", std::string(536, 'x'));
  write_file(d + "/models/m.sql.20240101-120000-2.bak", "");
  write_file(d + "/models/.git/x.20240101-120000.bak", "kept");
  write_file(d + "/.git/y.20240101-120000.bak", "kept");
  write_file(d + "/notes.bak", "mine");
  write_file(d + "/x.BAK", "mine");
  write_file(d + "/.bak", "mine");
  write_file(d + "/z.sql.20240101-120000.bak.old", "mine");
  // A folder whose name fits the pattern; it must not be listed, because only files count.
  std::filesystem::create_directories(d + "/dir.20240101-120000.bak");

  const auto dry = run_qel({"clean-bak-files", "--dry-run", "--project-dir", d});
  EXPECT_EQ(dry.code, 0) << dry.err;
  // Listed by relative path in sorted order. The sizes are 1000 + 536 + 0 = 1536 bytes, and 1536 /
  // 1024 gives 1.5 KB.
  EXPECT_EQ(dry.out,
            "  would remove  a.yml.20240101120000-1.bak\n"
            "  would remove  b.sql.20240101-120000.bak\n"
            "  would remove  models/m.sql.20240101-120000-2.bak\n"
            "3 .bak file(s), 1.5 KB — dry run, nothing removed\n");
  EXPECT_TRUE(std::filesystem::exists(d + "/b.sql.20240101-120000.bak"));

  // Run from inside the folder without --project-dir, so the current directory is the default. The
  // same three files come up again only because the dry run removed nothing.
  const auto real = run_qel({"clean-bak-files"}, d);
  EXPECT_EQ(real.code, 0);
  EXPECT_EQ(real.out,
            "  removed  a.yml.20240101120000-1.bak\n"
            "  removed  b.sql.20240101-120000.bak\n"
            "  removed  models/m.sql.20240101-120000-2.bak\n"
            "3 .bak file(s), 1.5 KB removed\n");
  for (const char* kept : {"models/.git/x.20240101-120000.bak", ".git/y.20240101-120000.bak", "notes.bak", "x.BAK",
                           ".bak", "z.sql.20240101-120000.bak.old"}) {
    EXPECT_TRUE(std::filesystem::exists(d + "/" + kept)) << kept;
  }
  // With nothing left to remove, the summary drops the size, and the dry run has its own wording
  // for this case.
  EXPECT_EQ(run_qel({"clean-bak-files"}, d).out, "0 .bak file(s) found\n");
  EXPECT_EQ(run_qel({"clean-bak-files", "--dry-run"}, d).out, "0 .bak file(s) — dry run, nothing removed\n");
  const auto missing = run_qel({"clean-bak-files", "--project-dir", d + "/missing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "clean-bak-files: " + d + "/missing: No such file or directory\n");
}

TEST(CleanBakFiles, KilobytesAndAFailureHalfWay) {
  // 1280 bytes are exactly 1.25 KB, and the tie goes to the even digit, giving 1.2 and not 1.3. An
  // empty file still counts as one file and shows 0.0.
  const std::pair<long long, const char*> sizes[] = {{1280, "1.2"}, {0, "0.0"}, {1536, "1.5"}, {3584, "3.5"}};
  for (const auto& [bytes, kb] : sizes) {
    TempDir tmp;
    write_file(tmp / "a.20240101-120000.bak", std::string(static_cast<std::size_t>(bytes), 'x'));
    EXPECT_EQ(run_qel({"clean-bak-files", "--dry-run", "--project-dir", tmp.path()}).out,
              "  would remove  a.20240101-120000.bak\n1 .bak file(s), " + std::string(kb) +
                  " KB — dry run, nothing removed\n");
  }
  TempDir tmp;
  write_file(tmp / "a.20240101-120000.bak", "x");
  // The middle one of three names is a link to nothing, so following it fails. Because names are
  // handled in sorted order, the break comes after a and before c.
  ASSERT_EQ(::symlink((tmp / "gone").c_str(), (tmp / "b.20240101-120000.bak").c_str()), 0);
  write_file(tmp / "c.20240101-120000.bak", "x");
  const auto r = run_qel({"clean-bak-files", "--project-dir", tmp.path()});
  EXPECT_EQ(r.code, 1);
  // The failure ends the run where it happens: a is already gone and has its line, c is untouched,
  // and no summary is printed.
  EXPECT_EQ(r.out, "  removed  a.20240101-120000.bak\n");
  EXPECT_EQ(r.err.rfind("clean-bak-files: ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp / "a.20240101-120000.bak"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "c.20240101-120000.bak"));
  EXPECT_EQ(run_qel({"clean-bak-files", "--bogus"}).code, 2);
}
