#pragma once
// A session of qel's own with a PostgreSQL server, over libpq opened on first use (dynlib.hpp) and
// never linked: a process that opens no session neither loads nor relocates it (nor the TLS and
// Kerberos libraries it pulls in). A session holds what must live on the server itself for a while
// (the advisory lock of a writer's turn), reads what a statement names as the server parses it
// (prepare, with the server's notices), and runs a prepared statement a row at a time, so that its
// caller keeps only what it means to (the assistant's live query, in a process under a memory
// limit of its own). Every statement of qel's own is a constant text with its values as
// parameters; a statement it did not write is only ever prepared alone, never spliced.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"

struct pg_conn;

namespace qel::pq {

// libpq's connection keywords and their values ("host", "port", "user", "password", "dbname",
// "sslmode", ...), passed as they are: no value is ever spliced into a connection text.
using Params = std::vector<std::pair<std::string, std::string>>;

// The keywords of a postgres:// URL as the transfer tool reads it: the login and its password, the
// host, the port, the database, and of its query the TLS settings and connect_timeout (10 s when
// it names none). Error for a URL of another scheme.
Params params_of_url(const std::string& url);

// Loads libpq, once; a library that cannot be loaded is a qel::Error every time.
void ready();

// A failure the server reported for a statement: its words on one line, and its SQLSTATE ("" when
// libpq gave none, as for a connection lost or a result it could not hold).
struct ServerError : Error {
  ServerError(const std::string& what, std::string state) : Error(what), sqlstate(std::move(state)) {}
  std::string sqlstate;
};

// A message the server sent beside a statement's answer (a NOTICE, a LOG line).
struct Notice {
  std::string severity;  // as the server names it, untranslated ("LOG", "NOTICE")
  std::string message;
  std::string detail;
};

// A column of a statement's answer: its name and its type's OID.
struct Column {
  std::string name;
  unsigned type = 0;
};

// One row of an answer as the server sent it in text: each value, nullopt for a null. Valid only
// during the call that hands it over.
using RowView = std::vector<std::optional<std::string_view>>;

class Session {
 public:
  // Connects; throws qel::Error with libpq's words on one line (they name the host and the user,
  // never the password) when libpq cannot be loaded or the server refuses.
  explicit Session(const Params& params);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement with text parameters ($1, $2, ...) and answers the first value of its first
  // row (nullopt for a null or no row); throws ServerError with the server's words on one line.
  std::optional<std::string> scalar(const std::string& sql, const std::vector<std::string>& params = {});
  // The same, answering every row (each value its text, nullopt for a null).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql,
                                                            const std::vector<std::string>& params = {});
  // Prepares `sql` as the statement `name` with the extended protocol's Parse: the server takes
  // one statement alone and parses, analyses and rewrites it, planning and running nothing.
  // Throws ServerError when it cannot.
  void prepare(const std::string& name, const std::string& sql);
  // Runs the prepared statement `name` (no parameters), handing its columns to `columns` once and
  // then each row to `row` as it arrives; once `row` answers false the statement is cancelled on
  // the server and the rest left unread. Throws ServerError when the statement fails.
  void run_prepared(const std::string& name, const std::function<void(const std::vector<Column>&)>& columns,
                    const std::function<bool(const RowView&)>& row);
  // Each message the server sends from now on (none are kept otherwise); nullptr: none again.
  void on_notice(std::function<void(const Notice&)> receiver);
  // Whether the connection is still good, as libpq last saw it.
  bool ok() const;

 private:
  pg_conn* conn_ = nullptr;
  std::function<void(const Notice&)> notices_;
};

}  // namespace qel::pq
