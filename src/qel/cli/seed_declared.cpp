// A seed's declared column types: every value of the file judged by the engine as its declared
// type before anything lands, so a refused value leaves the table and its records as they were,
// and the types given to the relation after its load, as dbt hands their text to the engine.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/cli/seed.hpp"
#include "qel/cli/seed_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/pq.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/types.hpp"

namespace qel::cli::seed::detail {

namespace hw = federation::haulwright;
namespace dialects = federation::dialects;
namespace types = federation::types;

namespace {

// DuckDB, in a file or at MotherDuck: it keeps a text type as VARCHAR, and casts in this process.
bool duckdb_engine(const std::string& engine) { return dialects::dialect_for(engine) == "duckdb"; }

// The declared columns the engine is asked to cast: DuckDB keeps a text type as the VARCHAR the
// column already is, and SQLite keeps any value in any declared type.
std::vector<std::pair<std::string, std::string>> cast_columns(const DeclaredFit& fit) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string& engine = fit.file.target_type;
  if (engine == "sqlite") return out;
  for (const auto& [column, type] : fit.columns)
    if (!(duckdb_engine(engine) && is_text_type(type))) out.emplace_back(column, type);
  return out;
}

// The engine's refusal of `value` (data row `row`) of `column` as `type`, in its words, then `after`.
std::string misfit_line(const DeclaredFit& fit, const std::string& column, const std::string& type, long long row,
                        const std::string& value, const std::string& reason, const std::string& after = "") {
  return with_reason(fit.file.shown + ": " + value_place(fit.file, row) + ", column '" + column + "': the value '" +
                         value_shown(value) + "' does not fit its declared type '" + type + "' (" +
                         fit.file.target_type + ": ",
                     reason, ")" + after);
}
constexpr const char* NOT_LOADED = ", so the seed is not loaded";

std::string type_refused(const DeclaredFit& fit, const std::string& column, const std::string& type,
                         const std::string& reason) {
  return "seed " + fit.stem + " not loaded: " + fit.file.target_type + " refused the declared type '" + type +
         "' of column '" + column + "': " + reason;
}

// DuckDB's own cast, in this process: the engine the target runs.
std::string duckdb_refusal(const DeclaredFit& fit, duck::Connection& con) {
  const std::string file = duck::quote_literal(fit.file.parquet_path);
  for (const auto& [column, type] : cast_columns(fit)) {
    const std::string c = duck::quote_ident(column);
    duck::Result r;
    try {
      r = con.query("SELECT file_row_number, " + c + " FROM read_parquet(" + file + ", file_row_number = true) WHERE " +
                    c + " IS NOT NULL AND TRY_CAST(" + c + " AS " + type + ") IS NULL ORDER BY 1 LIMIT 1");
    } catch (const std::exception& e) {
      return type_refused(fit, column, type, reason_line(e.what()));
    }
    if (r.rows.empty()) continue;
    const std::string value = value_text(r.rows[0].at(1));
    std::string reason = "the value cannot be cast";
    try {
      con.execute("SELECT CAST($1::VARCHAR AS " + type + ")", {Value(value)});
    } catch (const std::exception& e) {
      reason = reason_line(e.what());
    }
    return misfit_line(fit, column, type, r.rows[0].at(0).get<long long>() + 1, value, reason, NOT_LOADED);
  }
  return "";
}

// PostgreSQL's array literal of texts: each element quoted, its quotes and backslashes escaped.
std::string text_array(const std::vector<std::pair<long long, std::string>>& values, std::size_t from, std::size_t to) {
  std::string out = "{";
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += '"';
    for (const char c : values[i].second) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::string number_array(const std::vector<std::pair<long long, std::string>>& values, std::size_t from,
                         std::size_t to) {
  std::string out = "{";
  for (std::size_t i = from; i < to; ++i) out += (i > from ? "," : "") + std::to_string(values[i].first);
  return out + "}";
}

// PostgreSQL's cast, in a session of qel's own: each declared column's distinct values go to a
// temporary table of that session (gone with it), and the cast of every value is asked of the
// server; where one is refused, a halving of the rows finds the first. A character type is given
// by the assignment cast the type's change makes, which refuses a longer text.
std::string postgres_refusal(const DeclaredFit& fit, duck::Connection& con) {
  const auto columns = cast_columns(fit);
  if (columns.empty()) return "";
  std::unique_ptr<pq::Session> session;
  try {
    session = std::make_unique<pq::Session>(pq::params_of_url(fit.url));
    session->scalar("CREATE TEMPORARY TABLE qel_seed_values (n bigint, v text)");
  } catch (const std::exception& e) {
    return "seed " + fit.stem + " not loaded: its declared types could not be tried on the server (" +
           reason_line(e.what()) + ")";
  }
  const std::string file = duck::quote_literal(fit.file.parquet_path);
  for (const auto& [column, type] : columns) {
    const std::string c = duck::quote_ident(column);
    std::vector<std::pair<long long, std::string>> values;  // first data row (from 0), the text
    for (const auto& row : con.query("SELECT min(file_row_number), " + c + " FROM read_parquet(" + file +
                                     ", file_row_number = true) WHERE " + c + " IS NOT NULL GROUP BY 2 ORDER BY 1")
                               .rows)
      values.emplace_back(row.at(0).get<long long>(), value_text(row.at(1)));
    const bool character = types::character_type(type);
    try {
      session->scalar("TRUNCATE pg_temp.qel_seed_values");
      session->scalar("DROP TABLE IF EXISTS pg_temp.qel_seed_fit");
      // The type itself first: one the server does not know is refused as a type, not as a value.
      session->scalar("CREATE TEMPORARY TABLE qel_seed_fit (x " + type + ")");
    } catch (const std::exception& e) {
      return type_refused(fit, column, type, reason_line(e.what()));
    }
    if (values.empty()) continue;
    try {
      constexpr std::size_t BATCH_VALUES = 20000;
      for (std::size_t at = 0; at < values.size(); at += BATCH_VALUES) {
        const std::size_t to = std::min(values.size(), at + BATCH_VALUES);
        session->scalar("INSERT INTO pg_temp.qel_seed_values SELECT * FROM unnest($1::bigint[], $2::text[])",
                        {number_array(values, at, to), text_array(values, at, to)});
      }
    } catch (const std::exception& e) {
      return "seed " + fit.stem + " not loaded: its declared types could not be tried on the server (" +
             reason_line(e.what()) + ")";
    }
    // Whether every value up to data row `last` takes the type; the server's words when one does not.
    const std::string probe =
        character ? "INSERT INTO pg_temp.qel_seed_fit SELECT v FROM pg_temp.qel_seed_values WHERE n <= $1"
                  : "SELECT count(CAST(v AS " + type + ")) FROM pg_temp.qel_seed_values WHERE n <= $1";
    auto refused = [&](long long last) -> std::optional<std::string> {
      try {
        session->scalar(probe, {std::to_string(last)});
        if (character) session->scalar("TRUNCATE pg_temp.qel_seed_fit");
        return std::nullopt;
      } catch (const pq::ServerError& e) {
        return reason_line(e.what());
      }
    };
    auto reason = refused(values.back().first);
    if (!reason) continue;
    std::size_t lo = 0, hi = values.size() - 1;  // the first refused value is at or before hi
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (auto why = refused(values[mid].first)) {
        hi = mid;
        reason = why;
      } else {
        lo = mid + 1;
      }
    }
    if (auto why = refused(values[lo].first)) reason = why;
    return misfit_line(fit, column, type, values[lo].first + 1, values[lo].second, *reason, NOT_LOADED);
  }
  return "";
}

// SQLite keeps a declared type as its table was made: the landed table is made again with the
// declared types, in one transaction (a refusal leaves it as it landed). Answers the refusal.
std::string retype_sqlite(const std::string& url, const std::string& object, const Value& declared) {
  const auto db = hw::Haulwright::file_database_of(url);
  const auto parts = dialects::split_relation(object);
  if (!db || db->path.empty() || !parts) return "no SQLite file or table to give the declared types to";
  const std::string& table = parts->back();
  // The connection closes (rolling back what it began, on a refusal) before the turn goes.
  std::optional<hw::FileTurns> turn;
  std::unique_ptr<hw::FileDbConnection> con;
  try {
    turn.emplace(std::vector<std::string>{db->path});
    con = hw::Haulwright::open_file_db("sqlite", db->path);
    std::vector<std::pair<std::string, std::string>> columns;
    for (const auto& row :
         con->execute("SELECT name, type FROM pragma_table_info(" + duck::quote_literal(table) + ")").rows)
      columns.emplace_back(value_text(row.at(0)), value_text(row.at(1)));
    std::string scratch = "qel_retype_" + hash::uuid4().substr(0, 8);
    const std::vector<std::string> statements = types::sqlite_declared_type_ddl(columns, declared, table, scratch);
    if (statements.empty()) return "";
    // The views and triggers over the table name it, not the scratch table: the rename leaves them
    // as they are written (rewriting them would refuse a view whose table is, for that moment, gone),
    // and they read the table by its name again once it stands.
    con->execute("PRAGMA legacy_alter_table = ON");
    con->execute("BEGIN");
    for (const std::string& statement : statements) con->execute(statement);
    con->commit();
    con->close();
  } catch (const std::exception& e) {
    return e.what();  // closing the connection rolls back what the transaction began
  }
  return "";
}

}  // namespace

std::string declared_refusal(const DeclaredFit& fit, duck::Connection* con) {
  const std::string& engine = fit.file.target_type;
  const bool duckdb = duckdb_engine(engine);
  if ((!duckdb && engine != "postgres") || cast_columns(fit).empty()) return "";
  std::unique_ptr<duck::Connection> own;
  try {
    if (!con) {
      own = std::make_unique<duck::Connection>(duck::Database::open(":memory:"));
      con = own.get();
    }
    return duckdb ? duckdb_refusal(fit, *con) : postgres_refusal(fit, *con);
  } catch (const std::exception& e) {
    return "seed " + fit.stem + " not loaded: its declared types could not be tried (" + reason_line(e.what()) + ")";
  }
}

std::string hold_declared_types(const hw::Haulwright& orchestrator, const DeclaredFit& fit) {
  const std::string& engine = fit.file.target_type;
  Value declared = Value::object();  // the landed column's name -> the declared text
  std::map<std::string, std::string> file_name;
  for (const auto& [column, type] : fit.columns) {
    if (duckdb_engine(engine) && is_text_type(type)) continue;
    const std::string landed = dialects::sling_column_casing(column, fit.casing);
    declared[landed.empty() ? column : landed] = type;
    file_name[landed.empty() ? column : landed] = column;
  }
  if (declared.empty()) return "";
  if (engine == "sqlite") {
    const std::string refused = retype_sqlite(fit.url, fit.object, declared);
    return refused.empty() ? "" : "seed " + fit.stem + " landed, but sqlite refused its declared types: " + refused;
  }
  for (auto it = declared.begin(); it != declared.end(); ++it) {
    Value one = Value::object();
    one[it.key()] = it.value();
    std::vector<std::string> statements;
    try {
      statements = types::declared_type_ddl(one, engine, fit.object);
    } catch (const std::exception& e) {
      return "column_types of seed '" + fit.stem + "': " + e.what();
    }
    for (const std::string& statement : statements) {
      const hw::StatementResult r = orchestrator.exec_on_target(fit.url, statement);
      if (r.ok) continue;
      const std::string type = value_text(it.value()), reason = hw::Haulwright::error_reason(r.text, 1);
      // The value the engine refused, found again in the file: its line and column.
      const auto misfit = fit.file.delimiter ? declared_misfit(fit.file.parquet_path, file_name[it.key()], type, r.text,
                                                               duckdb_engine(engine))
                                             : std::nullopt;
      if (misfit) return misfit_line(fit, file_name[it.key()], type, misfit->first, misfit->second, reason);
      return "seed " + fit.stem + " landed, but " + engine + " refused the declared type '" + type + "' of column '" +
             file_name[it.key()] + "': " + reason;
    }
  }
  return "";
}

}  // namespace qel::cli::seed::detail
