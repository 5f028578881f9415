#include "support/testing.hpp"

#include "qel/core/http.hpp"
#include "qel/core/process.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace qel::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first so a test that made a folder read-only still cleans up.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& rel) const { return (fs::path(path_) / rel).string(); }

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void EnvGuard::remember(const std::string& name) {
  const char* v = std::getenv(name.c_str());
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

std::string source_dir() { return QEL_SOURCE_DIR; }
std::string binary_dir() { return QEL_BINARY_DIR; }

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool have_postgres() { return std::getenv("PGHOST") != nullptr; }

std::string postgres_output_yaml(int indent, const std::string& schema) {
  auto env = [](const char* n) { return std::string(std::getenv(n) ? std::getenv(n) : ""); };
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  return pad + "type: postgres\n" + pad + "host: " + env("PGHOST") + "\n" + pad + "port: " + env("PGPORT") + "\n" +
         pad + "user: " + env("PGUSER") + "\n" + pad + "password: " + env("PGPASSWORD") + "\n" + pad +
         "dbname: " + env("PGDATABASE") + "\n" + pad + "schema: " + schema + "\n" + pad + "sslmode: disable\n";
}

std::string psql(const std::string& sql) {
  qel::process::Options o;
  o.argv = {"psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql};
  auto r = qel::process::run(o);
  if (r.code != 0) throw std::runtime_error("psql failed: " + r.err);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int free_port() {
  qel::http::Server s("127.0.0.1", 0, [](qel::http::Request&, qel::http::Response&) {});
  return s.server_address().second;
}

qel::process::Result run_qel(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env) {
  qel::process::Options opts;
  opts.argv = {binary_dir() + "/bin/qel"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
  return qel::process::run(opts);
}

std::pair<std::unique_ptr<qel::process::Child>, std::optional<std::string>> start_until_first_line(
    qel::process::Options opts, std::chrono::milliseconds limit) {
  auto first = std::make_shared<std::promise<std::string>>();
  auto said = std::make_shared<std::atomic<bool>>(false);
  opts.on_out_line = [first, said](std::string_view line) {
    if (!said->exchange(true)) first->set_value(std::string(line));
  };
  auto child = qel::process::Child::start(opts);
  auto f = first->get_future();
  if (f.wait_for(limit) != std::future_status::ready) return {std::move(child), std::nullopt};
  return {std::move(child), f.get()};
}

}  // namespace qel::testing
