/*
 * Talks to PostgreSQL through libpq functions found at run time, not linked. One macro list both
 * declares the function pointers and binds them in ready(), so a PQ call is valid only after
 * ready() has succeeded, which the Session constructor sees to. params_of_url turns a URL into the
 * keyword list that constructor takes. Statements then go through rows() in one step, or through
 * prepare() and run_prepared() for reading row by row. Failed results pass through failure(),
 * which copies the server's words and frees the result.
 */
#include "qel/core/pq.hpp"

#include <libpq-fe.h>

#include <mutex>
#include <set>

#include "qel/core/dynlib.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"

namespace qel::pq {

namespace {

// clang-format off
#define QEL_PQ_FUNCTIONS(X) \
  X(PQcancel) \
  X(PQclear) \
  X(PQconnectdbParams) \
  X(PQerrorMessage) \
  X(PQexecParams) \
  X(PQfinish) \
  X(PQfname) \
  X(PQfreeCancel) \
  X(PQftype) \
  X(PQgetCancel) \
  X(PQgetResult) \
  X(PQgetisnull) \
  X(PQgetlength) \
  X(PQgetvalue) \
  X(PQnfields) \
  X(PQntuples) \
  X(PQprepare) \
  X(PQresultErrorField) \
  X(PQresultErrorMessage) \
  X(PQresultStatus) \
  X(PQsendQueryPrepared) \
  X(PQsetNoticeReceiver) \
  X(PQsetSingleRowMode) \
  X(PQstatus)
// clang-format on

QEL_PQ_FUNCTIONS(QEL_DYNLIB_POINTER)

// How long a session may take to open when the connection names no bound.
constexpr const char* CONNECT_TIMEOUT_S = "10";

// libpq's words on one line: its messages end in a line break and may run over several lines.
std::string one_line(const char* words) {
  std::vector<std::string> lines;
  for (const std::string& line : text::splitlines(words ? words : ""))
    if (const std::string t = text::strip(line); !t.empty()) lines.push_back(t);
  return lines.empty() ? "no reason given" : text::join(lines, " ");
}

// libpq answers null for a field the report lacks; that becomes "".
std::string field(const PGresult* res, int code) {
  const char* value = PQresultErrorField(res, code);
  return value ? value : "";
}

// The failure of a result, which it clears.
ServerError failure(PGresult* res) {
  // The texts belong to the result, so they are copied into the error before PQclear frees them.
  ServerError e(one_line(PQresultErrorMessage(res)), field(res, PG_DIAG_SQLSTATE));
  PQclear(res);
  return e;
}

// A message of the server, handed to the session's receiver (the console never sees one).
void noticed(void* arg, const PGresult* res) {
  // `arg` is the address of the session's notices_, so a receiver set later by on_notice takes
  // effect without registering again.
  const auto* receiver = static_cast<const std::function<void(const Notice&)>*>(arg);
  if (!*receiver) return;
  Notice n;
  n.severity = field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  // Older servers send only the translated severity.
  if (n.severity.empty()) n.severity = field(res, PG_DIAG_SEVERITY);
  n.message = field(res, PG_DIAG_MESSAGE_PRIMARY);
  n.detail = field(res, PG_DIAG_MESSAGE_DETAIL);
  try {
    (*receiver)(n);
  } catch (...) {
    // A receiver keeps its own failures: libpq's callback has no way to carry one.
  }
}

}  // namespace

Params params_of_url(const std::string& url) {
  const urls::SplitUrl parts = urls::split_url(url);
  if (parts.scheme != "postgres" && parts.scheme != "postgresql") throw Error("the connection is no PostgreSQL URL");
  Params params;
  std::string netloc = parts.netloc;
  // The last "@" ends the login, so a password may hold a bare "@"; the first ":" within the login
  // ends the user, so it may hold ":" too.
  if (const auto at = netloc.rfind('@'); at != std::string::npos) {
    const std::string login = netloc.substr(0, at);
    netloc = netloc.substr(at + 1);
    const auto colon = login.find(':');
    params.emplace_back("user", text::percent_decode(login.substr(0, colon)));
    if (colon != std::string::npos) params.emplace_back("password", text::percent_decode(login.substr(colon + 1)));
  }
  if (const auto host = urls::hostname(netloc)) params.emplace_back("host", text::percent_decode(*host));
  if (const auto port = urls::port(netloc)) params.emplace_back("port", std::to_string(*port));
  const std::string db = text::percent_decode(text::lstrip(parts.path, "/"));
  if (!db.empty()) params.emplace_back("dbname", db);
  bool bounded = false;
  for (const std::string& pair : text::split(parts.query, "&")) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = text::percent_decode(pair.substr(0, eq), true);
    // Any other query key is dropped silently, as is a pair without "=".
    static const std::set<std::string> KEPT = {"sslmode", "sslcert", "sslkey", "sslrootcert", "connect_timeout"};
    if (!KEPT.count(key)) continue;
    params.emplace_back(key, text::percent_decode(pair.substr(eq + 1), true));
    bounded = bounded || key == "connect_timeout";
  }
  if (!bounded) params.emplace_back("connect_timeout", CONNECT_TIMEOUT_S);
  return params;
}

void ready() {
  static std::once_flag once;
  static std::string failure;
  // A LoadError is caught inside the call, so the once-flag counts as done: loading is not tried
  // again, and later calls throw the same stored text.
  std::call_once(once, [] {
    try {
      void* lib = dynlib::open_first({"libpq.so.5"}, "libpq");
#define QEL_PQ_BIND(name) dynlib::bind(name, lib, #name, "libpq");
      QEL_PQ_FUNCTIONS(QEL_PQ_BIND)
#undef QEL_PQ_BIND
    } catch (const dynlib::LoadError& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw Error(failure);
}

Session::Session(const Params& params) {
  ready();
  std::vector<const char*> keys;
  std::vector<const char*> values;
  // The arrays only borrow the text of `params`, which outlives the connect call.
  for (const auto& [key, value] : params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  // libpq finds the end of both arrays by a null entry.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 turns off expansion of dbname: a database name that looks like a connection string
  // stays a plain name.
  conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!conn_) throw Error("out of memory for a PostgreSQL session");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message lives in the connection, so it is copied before PQfinish. The destructor does
    // not run when a constructor throws, hence the clean-up here.
    const std::string why = one_line(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error(why);
  }
  // libpq keeps this address for the life of the connection; Session cannot be copied, so notices_
  // stays where it is.
  PQsetNoticeReceiver(conn_, noticed, &notices_);
}

Session::~Session() {
  if (conn_) PQfinish(conn_);
}

void Session::on_notice(std::function<void(const Notice&)> receiver) { notices_ = std::move(receiver); }

std::vector<std::vector<std::optional<std::string>>> Session::rows(const std::string& sql,
                                                                   const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  // With no types given the server infers them; the final 0 asks for values as text.
  PGresult* res =
      PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  if (!res) throw ServerError(one_line(PQerrorMessage(conn_)), "");
  const ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw failure(res);
  std::vector<std::vector<std::optional<std::string>>> out;
  if (status == PGRES_TUPLES_OK)
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::optional<std::string>> row;
      // PQgetvalue gives an empty string for a null as well, so only PQgetisnull tells the two
      // apart.
      for (int c = 0; c < PQnfields(res); ++c)
        row.push_back(PQgetisnull(res, r, c)
                          ? std::nullopt
                          : std::optional<std::string>(
                                std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)))));
      out.push_back(std::move(row));
    }
  PQclear(res);
  return out;
}

std::optional<std::string> Session::scalar(const std::string& sql, const std::vector<std::string>& params) {
  auto all = rows(sql, params);
  if (all.empty() || all[0].empty()) return std::nullopt;
  return std::move(all[0][0]);
}

void Session::prepare(const std::string& name, const std::string& sql) {
  PGresult* res = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
  if (!res) throw ServerError(one_line(PQerrorMessage(conn_)), "");
  if (PQresultStatus(res) != PGRES_COMMAND_OK) throw failure(res);
  PQclear(res);
}

void Session::run_prepared(const std::string& name, const std::function<void(const std::vector<Column>&)>& columns,
                           const std::function<bool(const RowView&)>& row) {
  if (PQsendQueryPrepared(conn_, name.c_str(), 0, nullptr, nullptr, nullptr, 0) != 1)
    throw ServerError(one_line(PQerrorMessage(conn_)), "");
  // This has to come after the send and before the first PQgetResult, or libpq gathers the whole
  // answer in memory.
  PQsetSingleRowMode(conn_);
  bool described = false;
  bool stopped = false;
  std::optional<ServerError> failed;
  // Two rows arrive as two PGRES_SINGLE_TUPLE results and a closing PGRES_TUPLES_OK without rows;
  // an empty answer is the closing one alone. Describing whichever comes first, once, gives
  // `columns` its call even when there are no rows.
  const auto describe = [&](const PGresult* res) {
    if (described) return;
    described = true;
    std::vector<Column> cols;
    for (int c = 0; c < PQnfields(res); ++c) cols.push_back({PQfname(res, c), PQftype(res, c)});
    columns(cols);
  };
  while (PGresult* res = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(res);
    // After a stop, what still arrives is discarded, including the error the server reports for
    // the cancelled statement, so stopping early is no failure.
    if (stopped || failed) {
      PQclear(res);
      continue;
    }
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      try {
        describe(res);
        if (status == PGRES_SINGLE_TUPLE) {
          RowView values;
          for (int c = 0; c < PQnfields(res); ++c)
            values.push_back(PQgetisnull(res, 0, c)
                                 ? std::nullopt
                                 : std::optional<std::string_view>(std::string_view(
                                       PQgetvalue(res, 0, c), static_cast<std::size_t>(PQgetlength(res, 0, c)))));
          stopped = !row(values);
        }
      } catch (...) {
        PQclear(res);
        throw;
      }
      // The views in `values` point into this result, so it is freed only after `row` has
      // returned.
      PQclear(res);
      if (stopped) {
        // The server would go on computing rows no one reads.
        if (PGcancel* cancel = PQgetCancel(conn_)) {
          char why[256];
          // The request may fail or come too late; its outcome is ignored because the loop reads
          // to the end either way.
          PQcancel(cancel, why, sizeof why);
          PQfreeCancel(cancel);
        }
      }
    } else if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      PQclear(res);
    } else {
      // Kept and thrown after the loop: libpq takes no new statement until PQgetResult has
      // answered null.
      failed = failure(res);
    }
  }
  if (failed) throw *failed;
}

// Reads libpq's local state and sends nothing, so a lost connection shows only after a call has
// run into it.
bool Session::ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

}  // namespace qel::pq
