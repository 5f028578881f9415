#pragma once
// A session of qel's own with a PostgreSQL server, over libpq opened on first use (dynlib.hpp) and
// never linked: a process that opens no session neither loads nor relocates it (nor the TLS and
// Kerberos libraries it pulls in). The warehouse's data never goes this way (the transfer tool
// carries it); a session holds what must live on the server itself for a while, such as the
// advisory lock of a writer's turn.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"

struct pg_conn;

namespace qel::pq {

// libpq's connection keywords and their values ("host", "port", "user", "password", "dbname",
// "sslmode", ...), passed as they are: no value is ever spliced into a connection text.
using Params = std::vector<std::pair<std::string, std::string>>;

// Loads libpq, once; a library that cannot be loaded is a qel::Error every time.
void ready();

class Session {
 public:
  // Connects; throws qel::Error with libpq's words on one line (they name the host and the user,
  // never the password) when libpq cannot be loaded or the server refuses.
  explicit Session(const Params& params);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement with text parameters ($1, $2, ...) and answers the first value of its first
  // row (nullopt for a null or no row); throws qel::Error with the server's words on one line.
  std::optional<std::string> scalar(const std::string& sql, const std::vector<std::string>& params = {});
  // Whether the connection is still good, as libpq last saw it.
  bool ok() const;

 private:
  pg_conn* conn_ = nullptr;
};

}  // namespace qel::pq
