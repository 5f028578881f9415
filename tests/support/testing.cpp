/*
 * Gives the tests their surroundings: temporary folders, environment changes that undo themselves,
 * child processes, awkward HTTP clients, a pseudo-terminal, SQLite access and a small dbt project
 * built file by file. Most of the types tie a resource to an object's life, so cleanup also
 * happens when a test leaves early. Waiting is done by polling through wait_until(), and failures
 * of the helpers are mostly thrown as std::runtime_error. ShopProject's writing methods return the
 * object for chaining and all end in write_file(), so a later call for the same path replaces the
 * earlier text.
 */
#include "support/testing.hpp"

#include "qel/core/duck.hpp"
#include "qel/core/http.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/sqlite.hpp"
#include "qel/core/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace qel::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, which is why the text sits in a writable string and is
  // copied to path_ only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "qel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first so a test that made a folder read-only still cleans up.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are passed over because fs::permissions follows them and would change a folder outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& rel) const { return (fs::path(path_) / rel).string(); }

EnvGuard::~EnvGuard() {
  // Newest first, so that a name changed twice gets its first value back: with A=1, set to 2 and
  // then to 3, the saved values are 1 and 2; restoring 2 and then 1 ends at 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void EnvGuard::remember(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // nullopt records that the variable did not exist, which the destructor answers with unsetenv;
  // an empty value is kept as an empty string.
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

// Creates the parent folders and replaces any earlier content. The stream is checked on opening
// only.
void write_file(const std::string& path, const std::string& text) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the "held" key out of each entry and writes the rest of the document back. The file must
// exist already, or read_file throws.
void forget_landing_identities(const std::string& project_dir) {
  const std::string path = project_dir + "/.qel/materializations.json";
  Value doc = parse_json(read_file(path));
  for (auto& e : doc["entries"]) e.erase("held");
  write_file(path, json_text(doc));
}

std::string source_dir() { return QEL_SOURCE_DIR; }
std::string binary_dir() { return QEL_BINARY_DIR; }

bool has_line(const std::string& text, const std::string& part) {
  for (const auto& l : qel::text::splitlines(text))
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Gives the number of a process that has run and been waited for. Nothing reserves the number, so
// the system may hand it to a new process later.
long long ended_pid() {
  qel::process::Options opts;
  opts.argv = {"/bin/true"};
  auto child = qel::process::Child::start(opts);
  const long long pid = child->pid();
  child->wait();
  return pid;
}

// A missing file counts as a database without tables. The read-only mode keeps the look from
// creating or changing anything, and the sort gives tests a fixed order, as the query asks for
// none.
std::vector<std::string> duckdb_tables(const std::string& path) {
  std::vector<std::string> out;
  if (!qel::paths::exists(path)) return out;
  qel::duck::Connection con(qel::duck::Database::open(path, {{"access_mode", "READ_ONLY"}}));
  for (const auto& row : con.query("select table_name from information_schema.tables").rows)
    out.push_back(row[0].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

JoiningThread::JoiningThread(std::function<void()> body, std::function<void()> release)
    : release_(std::move(release)), thread_([this, body = std::move(body)] {
        // Its destructor sets the flag once body() is over, which tells ~JoiningThread to stop
        // calling release_.
        struct Ended {
          std::atomic<bool>& ended;
          ~Ended() { ended = true; }
        } ended{ended_};
        body();
      }) {}

// A std::thread destroyed while joinable ends the whole process, so this joins on the way out of a
// failed test too. The release is repeated every 10 ms because the body may reach its blocking
// point only after an earlier call. If the release throws, the test is marked as failed and the
// join still waits for the body.
JoiningThread::~JoiningThread() {
  if (!thread_.joinable()) return;
  while (release_ && !ended_) {
    try {
      release_();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "freeing a test's thread failed: " << e.what();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  thread_.join();
}

void JoiningThread::join() {
  if (thread_.joinable()) thread_.join();
}

// Asks `ready` before it looks at the clock, so the condition is tried at least once even with a
// limit of zero. The steady clock keeps a change of the wall clock from stretching or cutting the
// wait.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool have_postgres() { return std::getenv("PGHOST") != nullptr; }

Value postgres_output() {
  // A missing variable becomes an empty string, since building a std::string from a null pointer
  // is not allowed; a missing port thus ends as 0.
  auto env = [](const char* n) { return std::string(std::getenv(n) ? std::getenv(n) : ""); };
  Value out = Value::object();
  out["type"] = "postgres";
  out["host"] = env("PGHOST");
  out["port"] = std::atoi(env("PGPORT").c_str());
  out["user"] = env("PGUSER");
  out["password"] = env("PGPASSWORD");
  out["dbname"] = env("PGDATABASE");
  // The bound on opening a session that scripts/with-postgres sets for the clients it runs, written
  // into the output as a user would: qel bounds a session by the output's connect_timeout alone.
  if (const std::string bound = env("PGCONNECT_TIMEOUT"); !bound.empty()) out["connect_timeout"] = std::stoi(bound);
  return out;
}

std::string postgres_output_yaml(int indent, const std::string& schema) {
  Value out = postgres_output();
  out["schema"] = schema;
  out["sslmode"] = "disable";
  return yaml_lines(out, indent);
}

// Strings are written bare and other values as JSON, so a string must be readable as a plain YAML
// value. With an indent of 6, a port of 5432 becomes six spaces and "port: 5432".
std::string yaml_lines(const Value& mapping, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string text;
  for (const auto& [key, value] : mapping.items())
    text += pad + key + ": " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
  return text;
}

std::string psql(const std::string& sql) {
  qel::process::Options o;
  // -X skips the user's psqlrc, which could change the output; -At prints bare rows without
  // headings; ON_ERROR_STOP turns an SQL error into a non-zero exit code. The server is found
  // through the PG* variables of the environment.
  o.argv = {"psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql};
  auto r = qel::process::run(o);
  if (r.code != 0) throw std::runtime_error("psql failed: " + r.err);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Port 0 lets the system choose, and the server is gone again on return. The number is not held
// for the caller, who should bind it soon.
int free_port() {
  qel::http::Server s("127.0.0.1", 0, [](qel::http::Request&, qel::http::Response&) {});
  return s.server_address().second;
}

// Returns "" when `n` descriptors are allowed, if need be after raising the soft limit, which then
// stays raised for the whole process. With a soft limit of 1024 and a hard one of 4096, asking for
// 2000 raises the soft limit to 2000, while asking for 5000 returns the reason.
std::string too_few_descriptors(std::size_t n, const std::string& what) {
  rlimit rl{};
  const bool enough = [&] {
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= n) return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) return false;
    rl.rlim_cur = static_cast<rlim_t>(n);
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
  }();
  if (enough) return "";
  return "the limit on open descriptors cannot be raised to " + std::to_string(n) + ", too low for " + what;
}

namespace {

// 11 characters and 4096 more make 4107 bytes, with no line end among them: the header is still
// unfinished when the last byte has gone out.
const std::string TRICKLED_LINE = "X-Trickle: " + std::string(4096, 'a');

// Each beginning leaves the server waiting for more: nothing at all, a head cut inside the Host
// line, a body of 2 bytes where 100 are announced, or a head without its closing blank line.
std::string slow_start(SlowClients::Kind kind) {
  switch (kind) {
    case SlowClients::Kind::Silent: return "";
    case SlowClients::Kind::CutHead: return "GET /cut-head HTTP/1.1\r\nHost: loc";
    case SlowClients::Kind::CutBody:
      return "POST /cut-body HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nab";
    case SlowClients::Kind::Trickle: return "GET /trickle HTTP/1.1\r\nHost: localhost\r\n";
  }
  return "";
}

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the server into an error here instead of a SIGPIPE that would end
// the test process.
void send_whole(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("slow client: send failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Each client sends a complete request and then leaves the answer unread, so what the server sends
// piles up in the socket buffers until the object closes them.
NeverReaders::NeverReaders(int port, int count, const std::string& target, const std::string& host) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("never-reading client: socket: ") + std::strerror(errno));
    fds_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("never-reading client: connect: ") + std::strerror(errno));
    send_whole(fd, request);
  }
}

NeverReaders::~NeverReaders() {
  for (int fd : fds_) ::close(fd);
}

std::size_t NeverReaders::answered() const {
  std::size_t n = 0;
  for (int fd : fds_) {
    // FIONREAD tells how many bytes wait without taking them, so counting does not make room for
    // the server to send more.
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) ++n;
  }
  return n;
}

SlowClients::SlowClients(int port, int count) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SlowClients::Kind kinds[] = {Kind::Silent, Kind::CutHead, Kind::CutBody, Kind::Trickle};
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("slow client: socket: ") + std::strerror(errno));
    // The kinds take turns: six clients are Silent, CutHead, CutBody, Trickle, Silent and CutHead.
    // A test that needs every kind asks for at least four.
    clients_.emplace_back(fd, kinds[i % 4]);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("slow client: connect: ") + std::strerror(errno));
    send_whole(fd, slow_start(clients_.back().second));
  }
}

SlowClients::~SlowClients() {
  for (const auto& [fd, kind] : clients_) ::close(fd);
}

// One call sends one byte to every Trickle client; the position is shared, so they stay in step.
// After 4107 calls nothing more is sent. A connection the server has dropped can make send_whole
// throw.
void SlowClients::trickle() {
  if (trickled_ >= TRICKLED_LINE.size()) return;
  for (const auto& [fd, kind] : clients_)
    if (kind == Kind::Trickle) send_whole(fd, TRICKLED_LINE.substr(trickled_, 1));
  ++trickled_;
}

std::size_t SlowClients::still_open() const {
  std::size_t open = 0;
  for (const auto& [fd, kind] : clients_) {
    char c;
    // Open here means connected with nothing to read. A closed connection gives 0, and one with an
    // answer waiting gives 1; neither is counted. The peek leaves that answer in place for
    // answers().
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  return open;
}

std::vector<std::string> SlowClients::answers(Kind kind, std::chrono::milliseconds limit) const {
  std::vector<std::string> out;
  for (const auto& [fd, k] : clients_) {
    if (k != kind) continue;
    std::string got;
    // The limit starts afresh for each client, so the whole call may take the limit times their
    // number. Each client gives one entry, read until the server closes or time runs out, and an
    // empty one if it got nothing.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back(got);
  }
  return out;
}

qel::process::Result run_qel(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd) {
  qel::process::Options opts;
  opts.argv = {binary_dir() + "/bin/qel"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
  opts.cwd = cwd;
  return qel::process::run(opts);
}

// Starts the program as leader of a new session on a pseudo-terminal. execve searches no PATH, so
// argv[0] must be a path to the program.
TerminalRun::TerminalRun(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env) {
  // O_NOCTTY keeps the terminal from becoming the test's own. O_CLOEXEC keeps the master side out
  // of the started program, which would otherwise hold it open and prevent a hang-up.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  const std::string slave = ::ptsname(master_);
  // Everything the child needs is built before fork: the test process has threads.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item = *e;
    const auto eq = item.find('=');
    if (eq != std::string::npos) merged[item.substr(0, eq)] = item.substr(eq + 1);
  }
  // A name with a value overrides the inherited one; a name with nullopt is removed.
  for (const auto& [name, value] : env) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
  // The pointers are taken only when env_text is complete, since a vector that grows moves its
  // strings and would leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> c_argv;
  for (auto& a : args) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A signal mask is inherited through fork and execve. Starting from an empty one means that
    // what blocks() reports later was set by the program itself.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    // Only a session leader without a terminal can take one as its controlling terminal, hence
    // setsid first. Exit code 120 marks a failure here, 121 a failed execve.
    const int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(120);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
    ::execve(c_argv[0], c_argv.data(), envp.data());
    ::_exit(121);
  }
  // Reads all the time, as a program whose terminal buffer is full would block in its writes. The
  // poll of 20 ms bounds how long hang_up() waits for closing_ to be noticed.
  reader_ = std::thread([this] {
    char buf[4096];
    while (!closing_) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        // Nothing holds the other side any more (EIO): all it printed is read; wait to be closed.
        drained_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::lock_guard lock(mutex_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

TerminalRun::~TerminalRun() {
  // Once the child has been waited for, its number may belong to another process, so the signal is
  // sent only before that. The negative number reaches the whole process group, which has the
  // child's number since setsid.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  hang_up();
}

// Types the interrupt character; the terminal itself turns it into SIGINT for the foreground
// process group, unless the program has switched that off.
void TerminalRun::ctrl_c() {
  const char ctrl_c = 0x03;
  if (::write(master_, &ctrl_c, 1) != 1) throw std::runtime_error("cannot type on the terminal");
}

void TerminalRun::hang_up() {
  // The reader stops first: the terminal hangs up only when its last descriptor is closed.
  closing_ = true;
  // May run twice, by the test and then by the destructor: joinable() and the -1 in master_ make
  // the second call do nothing.
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool TerminalRun::blocks(int sig) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    // The mask is hexadecimal, with signal n at bit n - 1: for SIGINT, which is 2, a mask of 2
    // shifted right by 1 gives 1, so it is blocked. An unreadable status file ends in false.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return ((mask >> (sig - 1)) & 1ULL) != 0;
  }
  return false;
}

// Returns the raw status of waitpid, to be taken apart with WIFEXITED and its like: exit code 3
// arrives as 768. nullopt means the child is still running and may be waited for again; after a
// status has been returned there is no child left to wait for.
std::optional<int> TerminalRun::wait(std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = wait_until(
      [&] {
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        return got == pid_;
      },
      limit);
  if (!ended) return std::nullopt;
  reaped_ = true;
  // Its last words may still be on their way through the terminal when it ends: read to the end of
  // what it (and any child still holding the terminal) printed. The limit only keeps a child that
  // holds the terminal on from hanging the test.
  wait_until([&] { return drained_.load(); }, std::chrono::milliseconds(10000));
  return status;
}

std::string TerminalRun::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

// Finds processes by a variable in the environment they were started with, which children inherit,
// so descendants of a marked process are found too. A process that vanishes during the search
// simply yields no lines.
std::vector<pid_t> processes_marked(const std::string& name, const std::string& value) {
  const std::string mark = name + "=" + value;
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
    }
    if (zombie) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    std::string item;
    while (std::getline(environ_file, item, '\0')) {
      // The entries are separated by NUL and compared whole, so a mark of 1 does not match a value
      // of 12.
      if (item == mark) {
        found.push_back(static_cast<pid_t>(std::stol(pid_text)));
        break;
      }
    }
  }
  return found;
}

std::pair<std::unique_ptr<qel::process::Child>, std::optional<std::string>> start_until_first_line(
    qel::process::Options opts, std::chrono::milliseconds limit) {
  // Shared with the callback, which may still be called for later lines after this function has
  // returned. `said` lets only the first line through, because setting a promise twice throws.
  auto first = std::make_shared<std::promise<std::string>>();
  auto said = std::make_shared<std::atomic<bool>>(false);
  opts.on_out_line = [first, said](std::string_view line) {
    if (!said->exchange(true)) first->set_value(std::string(line));
  };
  auto child = qel::process::Child::start(opts);
  auto f = first->get_future();
  // On a timeout the child is handed back all the same, so the caller can end it or read its
  // errors. A child that ends without printing a line also uses up the whole limit.
  if (f.wait_for(limit) != std::future_status::ready) return {std::move(child), std::nullopt};
  return {std::move(child), f.get()};
}

SqliteFile::SqliteFile(const std::string& path, bool read_only) {
  const int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails; the message belongs to it, so it is
    // copied before the handle is closed.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + why);
  }
  // Another process (a tool under test) may still hold the file a moment.
  sqlite3_busy_timeout(db_, 10000);
}

SqliteFile::~SqliteFile() { sqlite3_close(db_); }

void SqliteFile::exec(const std::string& sql) const {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied first because SQLite allocated it and it must be given back with
  // sqlite3_free, also when an exception follows.
  const std::string message = err ? err : "";
  sqlite3_free(err);
  if (rc != SQLITE_OK) throw std::runtime_error(message + " in " + sql);
}

namespace {

// Steps through a query's rows, handing each to `row`.
void each_row(sqlite3* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    throw std::runtime_error(why + " in " + sql);
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
  // Taken before sqlite3_finalize, which may replace the connection's last error. Any end other
  // than SQLITE_DONE is thrown, so a query that breaks off does not pass for a short result.
  const std::string why = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(why + " in " + sql);
}

}  // namespace

// Each cell as text. A NULL becomes the word NULL and so looks the same as a stored text 'NULL';
// values() keeps the types apart.
std::vector<std::vector<std::string>> SqliteFile::rows(const std::string& sql) const {
  std::vector<std::vector<std::string>> out;
  each_row(db_, sql, [&](sqlite3_stmt* st) {
    std::vector<std::string> cells;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // The type first: reading the text may convert the cell.
      if (sqlite3_column_type(st, i) == SQLITE_NULL) {
        cells.emplace_back("NULL");
        continue;
      }
      const auto* text = sqlite3_column_text(st, i);
      cells.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    out.push_back(std::move(cells));
  });
  return out;
}

std::vector<std::vector<Value>> SqliteFile::values(const std::string& sql) const {
  std::vector<std::vector<Value>> out;
  each_row(db_, sql, [&](sqlite3_stmt* st) { out.push_back(qel::sqlite::row_values(st)); });
  return out;
}

std::vector<std::string> SqliteFile::column(const std::string& sql) const {
  std::vector<std::string> out;
  for (auto& row : rows(sql)) out.push_back(row.empty() ? "" : std::move(row[0]));
  return out;
}

// The first cell of the first row. No row at all and an empty cell both give "", so a test that
// must tell them apart uses rows().
std::string SqliteFile::scalar(const std::string& sql) const {
  const auto all = rows(sql);
  return all.empty() || all[0].empty() ? "" : all[0][0];
}

// Both folders are built from tmp, so the class must declare tmp before them.
ShopProject::ShopProject() : dir(tmp / "shop"), profiles_dir_(dir) {}

// Only later calls of profile() write to the new folder, so this comes before them in the chain.
ShopProject& ShopProject::profiles_in(const std::string& folder) {
  profiles_dir_ = folder;
  return *this;
}

std::string ShopProject::expand(std::string text) const {
  // The search goes on behind the inserted path, so a path that itself contained the marker could
  // not cause an endless loop.
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
    text.replace(at, 5, dir);
  return text;
}

ShopProject& ShopProject::project(const std::string& rest) {
  return file("dbt_project.yml", "name: shop\nprofile: shop\n" + rest);
}

ShopProject& ShopProject::profile(const std::vector<std::pair<std::string, std::string>>& outputs,
                                  const std::string& target) {
  std::string text = "shop:\n  target: " + target + "\n  outputs:\n";
  // An output on one line follows its name directly, as in "duck: {type: duckdb}". One with line
  // breaks goes below the name and must bring its own indentation, deeper than the four spaces of
  // the name.
  for (const auto& [name, output] : outputs)
    text += "    " + name + (output.find('\n') == std::string::npos ? ": " + output + "\n" : ":\n" + output);
  write_file(profiles_dir_ + "/profiles.yml", expand(text));
  return *this;
}

ShopProject& ShopProject::file(const std::string& rel, const std::string& text) {
  write_file(dir + "/" + rel, expand(text));
  return *this;
}

ShopProject& ShopProject::seed(const std::string& name, const std::string& csv) {
  return file("seeds/" + name + ".csv", csv);
}

ShopProject& ShopProject::model(const std::string& name, const std::string& sql) {
  return file("models/" + name + ".sql", sql);
}

// Three seeds feed three staging views, which feed two tables. By its data, orders has the amounts
// 5, 7 and 3 for the orders 10, 11 and 12, and customers counts two orders for Ada and one for
// Grace. No profile is written: the caller adds one with profile() or warehouses().
ShopProject& ShopProject::layered() {
  project(
      "model-paths: [models]\nseed-paths: [seeds]\n"
      "models:\n  shop:\n    staging: {+materialized: view}\n    marts: {+materialized: table}\n");
  seed("raw_customers", "id,name\n1,Ada\n2,Grace\n");
  seed("raw_orders", "id,customer_id,status\n10,1,placed\n11,2,shipped\n12,1,shipped\n");
  seed("raw_payments", "id,order_id,amount\n100,10,5\n101,11,7\n102,12,3\n");
  model("staging/stg_customers", "select id as customer_id, name from {{ ref('raw_customers') }}\n");
  model("staging/stg_orders", "select id as order_id, customer_id, status from {{ ref('raw_orders') }}\n");
  model("staging/stg_payments", "select id as payment_id, order_id, amount from {{ ref('raw_payments') }}\n");
  model("marts/orders",
        "select o.order_id, o.customer_id, sum(p.amount) as amount\n"
        "from {{ ref('stg_orders') }} o join {{ ref('stg_payments') }} p on p.order_id = o.order_id\n"
        "group by 1, 2\n");
  model("marts/customers",
        "select c.customer_id, c.name, count(*) as orders\n"
        "from {{ ref('stg_customers') }} c join {{ ref('stg_orders') }} o on o.customer_id = c.customer_id\n"
        "group by 1, 2\n");
  return file("models/schema.yml",
              "version: 2\nmodels:\n"
              "  - name: stg_customers\n    columns:\n      - name: customer_id\n        tests: [unique, not_null]\n"
              "  - name: orders\n    columns:\n      - name: order_id\n        tests: [unique, not_null]\n"
              "  - name: customers\n    columns:\n      - name: customer_id\n        tests: [unique]\n");
}

ShopProject& ShopProject::sling_home() {
  // A script that does nothing and succeeds, placed below the folder that standins_env() passes as
  // SLING_HOME_DIR.
  const std::string engine = tmp / "sling-home/bin/duckdb/v1/duckdb";
  write_file(engine, "#!/bin/sh\nexit 0\n");
  ::chmod(engine.c_str(), 0755);
  return *this;
}

ShopProject& ShopProject::warehouses(const std::string& pg_schema) {
  std::vector<std::pair<std::string, std::string>> outputs = {
      {"duck", "{type: duckdb, path: " + (tmp / "wh.duckdb") + ", schema: main, threads: 4}"},
      {"lite", "{type: sqlite, database: " + (tmp / "wh.sqlite") + ", threads: 1}"}};
  // Without a server the pg output is left out, so a test that uses it checks have_postgres()
  // first. The indent of 6 sets its lines below the name.
  if (have_postgres()) outputs.emplace_back("pg", postgres_output_yaml(6, pg_schema));
  return profile(outputs, "duck");
}

// Only prepares the command, so the caller can still change the options before starting it. The
// extra arguments come after the two folder options.
qel::process::Options ShopProject::qel_run(const std::string& verb, const std::vector<std::string>& args,
                                           const std::string& dbt, const std::string& sling) const {
  qel::process::Options opts;
  opts.argv = {binary_dir() + "/bin/qel", verb, "--project-dir", dir, "--profiles-dir", dir};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = standins_env(dbt, sling);
  return opts;
}

// HOME and the sling folder point into the temporary folder, away from the user's own. The entries
// without a value name settings of the outer environment that should not reach the run.
std::map<std::string, std::optional<std::string>> ShopProject::standins_env(const std::string& dbt,
                                                                            const std::string& sling) const {
  return {{"QEL_DBT", dbt},
          {"QEL_SLING_BINARY", sling},
          {"SLING_HOME_DIR", tmp / "sling-home"},
          {"HOME", tmp / "home"},
          {"DBT_PROFILES_DIR", std::nullopt},
          {"DBT_PROJECT_DIR", std::nullopt},
          {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
          {"QEL_DBT_STANDIN_SCRIPT", std::nullopt}};
}

// A mapping on a single line, ready to be passed to profile() as one output.
std::string ShopProject::duckdb_output() const { return "{type: duckdb, path: " + dir + "/shop.duckdb, schema: main}"; }

std::string ShopProject::sqlite_output() const {
  return "{type: sqlite, schema: main, schemas_and_paths: {main: " + dir + "/ops.db}}";
}

}  // namespace qel::testing

namespace qel::testing {

// The shapes in which a secret might show up in a text: as it is, reversed, in upper and lower
// case, with spaces between its characters, and in base64. "abc" gives "a b c" and "YWJj" for the
// last two.
std::vector<std::string> secret_forms(const std::string& value) {
  static const char* const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < value.size(); i += 3) {
    // Three bytes fill 24 bits, which are cut into four groups of 6. A short end gives fewer
    // letters and no '=': "ab" becomes "YWI", which a search also finds inside the padded "YWI=".
    unsigned n = static_cast<unsigned char>(value[i]) << 16;
    if (i + 1 < value.size()) n |= static_cast<unsigned char>(value[i + 1]) << 8;
    if (i + 2 < value.size()) n |= static_cast<unsigned char>(value[i + 2]);
    b64 += B64[(n >> 18) & 63];
    b64 += B64[(n >> 12) & 63];
    if (i + 1 < value.size()) b64 += B64[(n >> 6) & 63];
    if (i + 2 < value.size()) b64 += B64[n & 63];
  }
  std::string spaced;
  for (char c : value) spaced += std::string(spaced.empty() ? "" : " ") + c;
  return {value, std::string(value.rbegin(), value.rend()), text::upper(value), text::lower(value), spaced, b64};
}

}  // namespace qel::testing
