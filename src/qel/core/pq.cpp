#include "qel/core/pq.hpp"

#include <libpq-fe.h>

#include <mutex>

#include "qel/core/dynlib.hpp"
#include "qel/core/text.hpp"

namespace qel::pq {

namespace {

// clang-format off
#define QEL_PQ_FUNCTIONS(X) \
  X(PQclear) \
  X(PQconnectdbParams) \
  X(PQerrorMessage) \
  X(PQexecParams) \
  X(PQfinish) \
  X(PQgetisnull) \
  X(PQgetvalue) \
  X(PQntuples) \
  X(PQresultErrorMessage) \
  X(PQresultStatus) \
  X(PQsetNoticeProcessor) \
  X(PQstatus)
// clang-format on

QEL_PQ_FUNCTIONS(QEL_DYNLIB_POINTER)

// libpq's words on one line: its messages end in a line break and may run over several lines.
std::string one_line(const char* words) {
  std::vector<std::string> lines;
  for (const std::string& line : text::splitlines(words ? words : ""))
    if (const std::string t = text::strip(line); !t.empty()) lines.push_back(t);
  return lines.empty() ? "no reason given" : text::join(lines, " ");
}

// The server's notices are none of the console's business.
void no_notices(void*, const char*) {}

}  // namespace

void ready() {
  static std::once_flag once;
  static std::string failure;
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
  for (const auto& [key, value] : params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!conn_) throw Error("out of memory for a PostgreSQL session");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string why = one_line(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error(why);
  }
  PQsetNoticeProcessor(conn_, no_notices, nullptr);
}

Session::~Session() {
  if (conn_) PQfinish(conn_);
}

std::optional<std::string> Session::scalar(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  PGresult* res =
      PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  if (!res) throw Error(one_line(PQerrorMessage(conn_)));
  const ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const std::string why = one_line(PQresultErrorMessage(res));
    PQclear(res);
    throw Error(why);
  }
  std::optional<std::string> out;
  if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && !PQgetisnull(res, 0, 0)) out = PQgetvalue(res, 0, 0);
  PQclear(res);
  return out;
}

bool Session::ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

}  // namespace qel::pq
