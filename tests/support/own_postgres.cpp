/*
 * Runs a PostgreSQL server as the child of a waiting script and learns the rest from that script's
 * environment. The constructor waits for the PG* variables to appear in a file, then asks the
 * server for its data folder and derives the folder of its programs; stop() and start() go through
 * ctl(), which needs both folders. After a failed start the variables stay empty and output()
 * would throw std::out_of_range, so a test checks failure() first.
 */
#include "support/own_postgres.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "qel/core/text.hpp"

namespace fs = std::filesystem;

namespace qel::testing {

OwnPostgres::OwnPostgres(const TempDir& dir) {
  // The shell writes the variables under a .tmp name and renames the file, so once this path
  // exists its content is complete.
  const std::string env_file = dir / "own-pg.env";
  qel::process::Options o;
  // The command only says where the server is, then waits to be ended; its limit only keeps a
  // broken run from leaving a server behind for long.
  o.argv = {source_dir() + "/scripts/with-postgres",
            "/bin/sh",
            "-c",
            "env | grep '^PG' > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 900",
            "sh",
            env_file};
  o.group = qel::process::Group::NewGroup;
  child_ = qel::process::Child::start(o);
  wait_until([&] { return fs::exists(env_file) || child_->finished(); }, std::chrono::seconds(180));
  if (!fs::exists(env_file)) {
    child_->signal(SIGTERM);
    failure_ = "the server did not start: " + child_->wait().err;
    return;
  }
  for (const auto& line : qel::text::splitlines(read_file(env_file))) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Works only after the loop above: psql() reaches the server through vars_.
  data_ = psql("SHOW data_directory");
  // The server's own command line names its programs' folder.
  const std::string opts = read_file(data_ + "/postmaster.opts");
  // The text up to the first space is the program: /x/bin/postgres gives /x/bin.
  bin_ = fs::path(opts.substr(0, opts.find(' '))).parent_path().string();
}

OwnPostgres::~OwnPostgres() {
  if (child_ && !child_->finished()) {
    child_->signal(SIGTERM);
    child_->wait();
  }
}

Value OwnPostgres::output() const {
  Value out = Value::object();
  out["type"] = "postgres";
  out["host"] = vars_.at("PGHOST");
  out["port"] = std::atoi(vars_.at("PGPORT").c_str());
  out["user"] = vars_.at("PGUSER");
  out["password"] = vars_.at("PGPASSWORD");
  out["dbname"] = vars_.at("PGDATABASE");
  return out;
}

std::string OwnPostgres::psql(const std::string& sql) const {
  qel::process::Options o;
  o.argv = {"psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql};
  for (const auto& [k, v] : vars_) o.env[k] = v;
  auto r = qel::process::run(o);
  if (r.code != 0) throw std::runtime_error("psql failed: " + r.err);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

void OwnPostgres::stop(const std::string& mode) const { ctl({"-m", mode, "stop"}); }

void OwnPostgres::start() const {
  // The folder above the data takes the sockets and the log. The port is the one handed out
  // before, so vars() and output() still hold after a restart.
  const std::string sockets = fs::path(data_).parent_path().string();
  ctl({"-l", sockets + "/server.log", "-o",
       "-h 127.0.0.1 -p " + vars_.at("PGPORT") + " -k " + sockets + " -c fsync=off", "start"});
}

void OwnPostgres::ctl(const std::vector<std::string>& args) const {
  qel::process::Options o;
  if (::getuid() == 0) o.argv = {"runuser", "-u", "postgres", "--"};  // the server refuses to run as root
  o.argv.push_back(bin_ + "/pg_ctl");
  // With -w, pg_ctl returns only when the server is up or gone, or fails after 120 seconds.
  for (const auto& a : {std::string("-D"), data_, std::string("-w"), std::string("-t"), std::string("120")})
    o.argv.push_back(a);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  const auto r = qel::process::run(o);
  if (r.code != 0) throw std::runtime_error("pg_ctl " + args.back() + " failed: " + r.out + r.err);
}

}  // namespace qel::testing
