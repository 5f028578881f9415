#include "qel/portal/sqlbox_postgres.hpp"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/pq.hpp"
#include "qel/core/readbound.hpp"
#include "qel/core/text.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/utils/bound_reads.hpp"

namespace qel::portal::sqlbox_postgres {

namespace {

namespace br = utils::bound_reads;

// The name of the statement judged and run.
constexpr const char* STATEMENT = "qel_judged";

Value refusal(const std::string& why, const std::string& text) {
  Value out = Value::object();
  out["refused"] = why;
  out["error"] = text;
  return out;
}

std::size_t count_of(const Value& request, const char* key) {
  const auto n = as_whole_number(member(request, key));
  return n && *n > 0 ? static_cast<std::size_t>(*n) : 0;
}

// Whether `s` is a number as JSON writes one (PostgreSQL's NaN and Infinity are not).
bool json_number(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.' && c != 'e' && c != 'E' && c != '+')
      return false;
  return std::isdigit(static_cast<unsigned char>(s.back())) != 0;
}

// One value as the server sent it in text, as the answer holds it: booleans and numbers as such,
// JSON as its value, anything else as its text, cut where the bound says.
Value cell(const std::optional<std::string_view>& v, unsigned type, const readbound::Bound& bound,
           readbound::Cuts& cuts) {
  if (!v) return Value(nullptr);
  const std::string_view s = *v;
  try {
    switch (type) {
      case 16: return Value(s == "t");
      case 20:
      case 21:
      case 23:
      case 26: return json_number(s) ? parse_json_exact(s) : Value(std::string(s));
      case 700:
      case 701:
      case 1700:
        if (json_number(s)) return parse_json_exact(s);
        break;
      case 114:
      case 3802:
        if (bound.max_value_bytes == 0 || s.size() <= bound.max_value_bytes) return parse_json_exact(s);
        break;
      default: break;
    }
  } catch (const std::exception&) {
    // Kept as its text.
  }
  return Value(readbound::cut_value(s, bound, cuts));
}

// The SQLSTATE of a statement the server stopped (its statement_timeout, a cancel).
constexpr const char* QUERY_CANCELED = "57014";

}  // namespace

Value answer(const Value& request, const std::string& folder) {
  // SIGUSR1 says: run it. Blocked before anything is handed over, so it waits for sigtimedwait.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);

  pq::Params params;
  try {
    const char* given = std::getenv(PARAMS_VARIABLE);
    for (const Value& pair : parse_json(given ? given : "[]"))
      if (pair.is_array() && pair.size() == 2) params.emplace_back(value_text(pair[0]), value_text(pair[1]));
  } catch (const std::exception&) {
    return refusal("failed", "the connection's settings could not be read");
  }
  ::unsetenv(PARAMS_VARIABLE);
  const std::size_t timeout_ms = count_of(request, "statement_timeout_ms");
  // A read-only session, whose statements the server ends by itself at the query's time.
  params.emplace_back("options",
                      "-c default_transaction_read_only=on" +
                          (timeout_ms != 0 ? " -c statement_timeout=" + std::to_string(timeout_ms) : std::string()));
  params.emplace_back("application_name", value_text(member(request, "application_name")));
  std::optional<pq::Session> session;
  try {
    session.emplace(params);
  } catch (const Error& e) {
    return refusal("failed", e.what());
  }
  const std::string sql = value_text(member(request, "sql"));
  br::BoundReads reads;
  try {
    // One transaction from the parse to the last row: the relations the statement names stay as
    // they were read (their locks) until it has run.
    session->rows("BEGIN TRANSACTION READ ONLY");
    reads = br::postgres_bound_reads(*session, sql, STATEMENT);
  } catch (const br::PlanError& e) {
    // The server's words for a statement not yet judged may quote what it names: not kept.
    if (e.why == br::PlanError::Why::Failed) return refusal("unread", "");
    return refusal("unreadable", e.what());
  } catch (const pq::ServerError& e) {
    if (e.sqlstate == QUERY_CANCELED) return refusal("timeout", "");
    return refusal("failed", std::string("while it named what the query reads: ") + e.what());
  }
  const std::vector<std::uint8_t> handed = Value::to_cbor(br::postgres_reads_value(reads));
  try {
    files::write_atomic(paths::join(folder, "reads.cbor"),
                        std::string_view(reinterpret_cast<const char*>(handed.data()), handed.size()), 0600);
  } catch (const std::exception& e) {
    return refusal("failed", std::string("what the query reads could not be handed over: ") + e.what());
  }
  std::printf("%s\n", JUDGE_LINE);
  std::fflush(stdout);

  // Judged: run it, or be ended. The wait is bounded by the query's own time.
  const std::size_t wait_ms = count_of(request, "limit_ms");
  timespec until{static_cast<time_t>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000000)};
  int got = -1;
  do {
    got = sigtimedwait(&go, nullptr, &until);
  } while (got < 0 && errno == EINTR);
  if (got != SIGUSR1) return refusal("timeout", "");

  const readbound::Bound bound{count_of(request, "max_rows"), count_of(request, "max_value_bytes"),
                               count_of(request, "max_bytes")};
  readbound::Cuts cuts;
  std::vector<std::string> columns;
  std::vector<unsigned> types;
  std::vector<std::vector<Value>> rows;
  std::size_t kept = 0;
  try {
    session->run_prepared(
        STATEMENT,
        [&](const std::vector<pq::Column>& cols) {
          for (const pq::Column& c : cols) {
            columns.push_back(c.name);
            types.push_back(c.type);
          }
        },
        [&](const pq::RowView& row) {
          // A row the server has sent is read only within the bound; then the rest is cancelled.
          if (!readbound::may_begin_row(rows.size(), kept, bound, cuts)) return false;
          std::vector<Value> values;
          for (std::size_t i = 0; i < row.size(); ++i) {
            values.push_back(cell(row[i], i < types.size() ? types[i] : 0, bound, cuts));
            kept += readbound::value_bytes(values.back());
          }
          rows.push_back(std::move(values));
          // The cap reached, nothing more is waited for.
          return bound.max_rows == 0 || rows.size() < bound.max_rows;
        });
  } catch (const pq::ServerError& e) {
    if (e.sqlstate == QUERY_CANCELED) return refusal("timeout", "");
    const std::string low = text::ascii_lower(e.what());
    // libpq's own words when a row is more than this process may hold.
    if (e.sqlstate.empty() &&
        (low.find("out of memory") != std::string::npos || low.find("cannot allocate memory") != std::string::npos))
      return refusal("memory", e.what());
    return refusal("failed", e.what());
  }
  std::vector<std::string> type_names;
  for (unsigned t : types) type_names.push_back(std::to_string(t));
  return rows_answer(columns, type_names, std::move(rows), cuts);
}

Value rows_answer(const std::vector<std::string>& columns, const std::vector<std::string>& types,
                  std::vector<std::vector<Value>> rows, const readbound::Cuts& cuts) {
  Value out = Value::object();
  out["columns"] = columns;
  out["types"] = types;
  Value list = Value::array();
  for (auto& row : rows) list.push_back(Value(std::move(row)));
  out["rows"] = std::move(list);
  out["values_cut"] = cuts.values_cut;
  out["bytes_reached"] = cuts.bytes_reached;
  return out;
}

}  // namespace qel::portal::sqlbox_postgres
