// A throwaway PostgreSQL server that a test may stop and start again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace qel::testing {

// A throwaway PostgreSQL server of the test's own (scripts/with-postgres, beside the suite's), which
// the test may stop and start again, so that stopping it touches no other test; gone with the
// object. When it could not start, failure() says why (for a skipped test).
class OwnPostgres {
 public:
  explicit OwnPostgres(const TempDir& dir);
  ~OwnPostgres();
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  const std::string& failure() const { return failure_; }
  // PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE of the server.
  const std::map<std::string, std::string>& vars() const { return vars_; }
  // The server as a profiles.yml output (as postgres_output() gives the suite's).
  Value output() const;
  // One statement through psql on the server: its rows, one a line, cells joined by '|'; throws
  // std::runtime_error with psql's words.
  std::string psql(const std::string& sql) const;
  // pg_ctl stop with its mode ("fast", "immediate"), as an administrator stops it; start again.
  void stop(const std::string& mode) const;
  void start() const;

 private:
  void ctl(const std::vector<std::string>& args) const;
  std::unique_ptr<qel::process::Child> child_;
  std::map<std::string, std::string> vars_;
  std::string data_, bin_, failure_;
};

}  // namespace qel::testing
