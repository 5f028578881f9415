// Small helpers shared by the test suites.
#pragma once

#include <sys/types.h>

#include "qel/core/process.hpp"
#include "qel/core/value.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;

namespace qel::testing {

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/rel
  std::string operator/(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets or unsets environment variables for a scope and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The working folder for a scope.
struct InFolder {
  std::filesystem::path old = std::filesystem::current_path();
  explicit InFolder(const std::string& dir) { std::filesystem::current_path(dir); }
  ~InFolder() { std::filesystem::current_path(old); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
};

// A test's thread, joined however the test leaves its scope: a failed ASSERT returns at once, and a
// thread still joinable then would end the whole test process instead of failing the one test.
// On such an early end `release` runs first, again every few milliseconds until the thread has
// ended, to free what it may still wait for (its child process to stop, a manual clock to move
// on), so that the join ends.
class JoiningThread {
 public:
  explicit JoiningThread(std::function<void()> body, std::function<void()> release = {});
  ~JoiningThread();
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  // Waits for the thread to end (once; later calls return at once).
  void join();

 private:
  std::function<void()> release_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Writes `text` to `path`, creating parent folders.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
// The materialization ledger of the project at `project_dir` as one written before landings kept
// what told them apart in the warehouse: each entry's `held` taken out, so a drop checks nothing.
void forget_landing_identities(const std::string& project_dir);

// Whether one line of `text` holds `part`.
bool has_line(const std::string& text, const std::string& part);

// The pid of a process that has ended and been reaped: it names nobody now (or a later process).
long long ended_pid();

// The names of the tables and views of a DuckDB file, sorted, read without writing it; none when
// there is no file.
std::vector<std::string> duckdb_tables(const std::string& path);

// Polls `ready` every 2 ms until it answers true (true) or `limit` passes (false): for events in
// another process, which no in-process synchronisation can wait on. The limit only keeps a broken
// run from hanging, so it is generous: on two CPUs shared with other work, a qel run may take more
// than ten seconds to reach its transfer tool.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::milliseconds(120000));

// The throwaway PostgreSQL of scripts/with-postgres: whether it is there (PGHOST set); its
// connection as a profiles.yml output mapping (type, host, port as a number, user, password,
// dbname and connect_timeout, read from the PG* variables that the script sets), to which a test
// adds or changes keys;
// that mapping with schema `schema` and sslmode: disable as block lines of profiles.yml; and one
// statement through psql answering its unaligned, tuples-only output without the last line end.
// The forms in which a template or a query could spell `value` to hide it from a mask: as it is,
// reversed, upper- and lower-cased, spaced out letter by letter, and in base64 (without padding).
std::vector<std::string> secret_forms(const std::string& value);

bool have_postgres();
Value postgres_output();
std::string postgres_output_yaml(int indent, const std::string& schema = "public");
std::string psql(const std::string& sql);
// A flat mapping as block lines of profiles.yml ("key: value"), each indented by `indent` blanks:
// text as it is, other scalars as JSON writes them.
std::string yaml_lines(const Value& mapping, int indent);

// A SQLite file for a test to set up or read, open for the object's lifetime. The constructor and
// every call throw std::runtime_error with SQLite's words when SQLite refuses.
class SqliteFile {
 public:
  // Made when missing unless `read_only`.
  explicit SqliteFile(const std::string& path, bool read_only = false);
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;
  sqlite3* handle() const { return db_; }
  // Runs one or more statements.
  void exec(const std::string& sql) const;
  // Every row of a query, each cell as SQLite's text of it ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const;
  // Every row of a query as values (qel::sqlite::row_values).
  std::vector<std::vector<Value>> values(const std::string& sql) const;
  // The first cell of every row, and of the first row ("" when there is no row), as text.
  std::vector<std::string> column(const std::string& sql) const;
  std::string scalar(const std::string& sql) const;

 private:
  sqlite3* db_ = nullptr;
};

// A small dbt project named and profiled "shop" in the folder `dir` (<tmp>/shop), built as the
// end-to-end suites need it: each call writes its file at once, so a test can overwrite any of
// them afterwards. In every text, "{dir}" stands for the project folder.
class ShopProject {
 public:
  ShopProject();
  TempDir tmp;
  const std::string dir;

  // dbt_project.yml: "name: shop\nprofile: shop\n" followed by `rest`.
  ShopProject& project(const std::string& rest = "");
  // Where profile() writes profiles.yml from now on (at first the project folder).
  ShopProject& profiles_in(const std::string& folder);
  // profiles.yml: profile shop with default target `target` and these outputs
  // in order, each a flow mapping on the output's line or (text with line ends) block lines.
  ShopProject& profile(const std::vector<std::pair<std::string, std::string>>& outputs,
                       const std::string& target = "dev");
  // Any file under the project; seeds/<name>.csv; models/<name>.sql.
  ShopProject& file(const std::string& rel, const std::string& text);
  ShopProject& seed(const std::string& name, const std::string& csv);
  ShopProject& model(const std::string& name, const std::string& sql);
  // The layered shop: seeds raw_customers, raw_orders and raw_payments, staging views over them,
  // the tables orders and customers joining the views, and tests on both layers.
  ShopProject& layered();
  // profiles.yml with a warehouse on each engine: duck (DuckDB at <tmp>/wh.duckdb, the default
  // target), lite (SQLite at <tmp>/wh.sqlite) and, when PostgreSQL is there, pg (its schema
  // `pg_schema`).
  ShopProject& warehouses(const std::string& pg_schema);
  // The transfer tool's home at <tmp>/sling-home with its engine in place, so the tool's engine
  // fetch guard stays out of the way.
  ShopProject& sling_home();

  // The environment overlay of a run of qel with both stand-ins (`dbt` and `sling`, their
  // programs): the transfer tool's home of sling_home(), HOME at <tmp>/home, no DBT_PROFILES_DIR
  // nor DBT_PROJECT_DIR, and no failure scripts.
  std::map<std::string, std::optional<std::string>> standins_env(const std::string& dbt,
                                                                 const std::string& sling) const;
  // A run of the built qel on this project: `verb`, then --project-dir and --profiles-dir (the
  // project folder), then `args`, in standins_env(dbt, sling).
  qel::process::Options qel_run(const std::string& verb, const std::vector<std::string>& args, const std::string& dbt,
                                const std::string& sling) const;

  // The outputs most suites use: DuckDB at shop.duckdb and SQLite at ops.db, both schema main.
  std::string duckdb_output() const;
  std::string sqlite_output() const;
  // dir/rel
  std::string operator/(const std::string& rel) const { return dir + "/" + rel; }

 private:
  std::string expand(std::string text) const;
  std::string profiles_dir_;
};

// A TCP port free on 127.0.0.1 now (bound once to learn it, then let go).
int free_port();

// Raises the process's soft limit on descriptors to at least `n` when its hard limit allows.
// Answers "" when the soft limit is that high now, else a line saying the limit is too low for
// `what` (for a skipped test).
std::string too_few_descriptors(std::size_t n, const std::string& what);

// Loopback clients that hold a server's connections and never finish a request, of four kinds in
// turn: silent, a head cut short, a head and a body that stops coming (2 of 100 bytes), and a
// head whose last line trickles (trickle() sends each of those one byte more).
class SlowClients {
 public:
  enum class Kind { Silent, CutHead, CutBody, Trickle };
  // Connects `count` clients to 127.0.0.1:`port`; throws std::runtime_error when one cannot.
  SlowClients(int port, int count);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  void trickle();
  // How many the server has neither answered nor closed.
  std::size_t still_open() const;
  // What the server sent each client of `kind` until it closed that connection (at most `limit`
  // of waiting for each).
  std::vector<std::string> answers(Kind kind, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::vector<std::pair<int, Kind>> clients_;
  std::size_t trickled_ = 0;
};

// Loopback clients that each send one whole request and never read the answer.
class NeverReaders {
 public:
  // Connects `count` clients to 127.0.0.1:`port`, each sending "GET `target`" with `host` as its
  // Host header; throws std::runtime_error when one cannot.
  NeverReaders(int port, int count, const std::string& target, const std::string& host = "127.0.0.1");
  ~NeverReaders();
  NeverReaders(const NeverReaders&) = delete;
  NeverReaders& operator=(const NeverReaders&) = delete;

  // How many have some of their answer waiting unread.
  std::size_t answered() const;

 private:
  std::vector<int> fds_;
};

// Runs the built `qel` with `args` and an environment overlay, capturing both streams; in `cwd`
// when it is given.
qel::process::Result run_qel(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env = {},
                             const std::string& cwd = "");

// A program run as a user runs it on a terminal: on a pseudo-terminal of its own that is its
// controlling terminal, as leader of a new session whose process group has the terminal's
// foreground. What it prints is read off (so it never blocks on a full terminal) and kept.
class TerminalRun {
 public:
  // Starts `argv` with the environment overlay `env` (a nullopt value removes the name).
  TerminalRun(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});
  ~TerminalRun();  // kills the program's group if it still runs
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  pid_t pid() const { return pid_; }
  // Types Ctrl-C: the kernel sends SIGINT to the terminal's foreground process group.
  void ctrl_c();
  // Closes the terminal: the kernel sends SIGHUP to the foreground process group.
  void hang_up();
  // Whether the program blocks `sig` by now (it has set up its signal handling).
  bool blocks(int sig) const;
  // Waits at most `limit` for the program to end; its raw wait status, or nullopt (then it is
  // killed).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  // What the program printed so far (after wait: everything).
  std::string output();

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> drained_{false};  // the terminal's other side is closed: all printed is read
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

// The pids of the live processes whose environment holds NAME=VALUE (zombies left out): what `ps e`
// would show of a run whose environment was given that mark.
std::vector<pid_t> processes_marked(const std::string& name, const std::string& value);
// Starts a child (`opts.on_out_line` is taken over) and waits up to `limit` for the first line of
// its standard output: for a server that announces itself once it serves. The line is nullopt
// when none came in time.
std::pair<std::unique_ptr<qel::process::Child>, std::optional<std::string>> start_until_first_line(
    qel::process::Options opts, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The built binaries and the source tree.
std::string source_dir();
std::string binary_dir();

}  // namespace qel::testing
