// Small helpers shared by the test suites.
#pragma once

#include "qel/core/process.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Writes `text` to `path`, creating parent folders.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Polls `ready` every 2 ms until it answers true (true) or `limit` passes (false): for events in
// another process, which no in-process synchronisation can wait on.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The throwaway PostgreSQL of scripts/with-postgres: whether it is there (PGHOST set), a
// profiles.yml output mapping for it (each line indented by `indent` blanks, schema `schema`), and
// one statement through psql answering its unaligned, tuples-only output without the last line end.
bool have_postgres();
std::string postgres_output_yaml(int indent, const std::string& schema = "public");
std::string psql(const std::string& sql);

// A TCP port free on 127.0.0.1 now (bound once to learn it, then let go).
int free_port();

// Runs the built `qel` with `args` and an environment overlay, capturing both streams.
qel::process::Result run_qel(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env = {});

// Starts a child (`opts.on_out_line` is taken over) and waits up to `limit` for the first line of
// its standard output: for a server that announces itself once it serves. The line is nullopt
// when none came in time.
std::pair<std::unique_ptr<qel::process::Child>, std::optional<std::string>> start_until_first_line(
    qel::process::Options opts, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The built binaries and the source tree.
std::string source_dir();
std::string binary_dir();

}  // namespace qel::testing
