// What the tests of the local transfer tool share: running the tool as the transfer layer runs it,
// the engines as the tests see them (DuckDB and SQLite files and, when PGHOST is set, a
// PostgreSQL server), and the fixture. Its tests are sling_standin_loads_test.cpp (loads,
// extraction, file writes and direct transfers), sling_standin_commands_test.cpp (statements,
// discovery, refusals, signals and the failure script) and sling_standin_lost_server_test.cpp (a
// PostgreSQL server of the test's own, stopped in the middle of loads).
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

namespace sling_standin_test {

using qel::testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;
using Env = std::map<std::string, std::string>;

inline const std::string SLING = QEL_SLING_STANDIN;

struct Outcome {
  int code = 0;
  std::string out, err;
  std::string all() const { return out + err; }
};

inline qel::process::Options options(const std::vector<std::string>& args, const Env& env) {
  qel::process::Options o;
  o.argv = {SLING};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) o.env[k] = v;
  o.group = qel::process::Group::NewGroup;
  o.timeout = std::chrono::milliseconds(120000);
  return o;
}

// The count the transfer layer reads from a run's output: the last "wrote/inserted N rows".
inline long long parsed_rows(const std::string& output) {
  static const qel::Regex rows(R"re((?:wrote|inserted)\s+([\d,]+)\s+rows?)re");
  auto all = rows.finditer(output);
  if (all.empty()) return -1;
  return std::stoll(qel::text::replace_all(all.back().str(1), ",", ""));
}

// The table rows of a discovery listing, split the way the transfer layer splits them.
inline std::vector<std::vector<std::string>> table_rows(const std::string& output, std::size_t min_cells,
                                                        std::size_t id_cell, std::size_t name_cell) {
  static const qel::Regex digits(R"re(^\d+$)re");
  std::vector<std::vector<std::string>> out;
  for (const auto& line : qel::text::splitlines(output)) {
    auto cells = qel::text::split(line, "|");
    for (auto& c : cells) c = qel::text::strip(c);
    if (cells.size() >= min_cells && digits.contains(cells[id_cell]) && !cells[name_cell].empty()) out.push_back(cells);
  }
  return out;
}

inline std::string cell_text(const qel::Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// ---- engines as the tests see them -----------------------------------------------------------

struct Engine {
  std::string name;    // duckdb, sqlite, postgres
  std::string url;     // the connection string handed to the tool
  std::string schema;  // where the test's tables live ("" for SQLite)
  std::string file;    // DuckDB / SQLite file

  std::string obj(const std::string& table) const { return schema.empty() ? table : schema + "." + table; }

  Rows query(const std::string& sql) const {
    Rows rows;
    if (name == "duckdb") {
      auto db = qel::duck::Database::open(file);
      qel::duck::Connection con(db);
      for (const auto& r : con.query(sql).rows) {
        std::vector<std::string> cells;
        for (const auto& v : r) cells.push_back(cell_text(v));
        rows.push_back(cells);
      }
    } else if (name == "sqlite") {
      rows = qel::testing::SqliteFile(file).rows(sql);
    } else {
      PGconn* pg = PQconnectdb("");
      PGresult* r = PQexec(pg, sql.c_str());
      auto st = PQresultStatus(r);
      if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        std::string err = PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(pg);
        throw std::runtime_error(err);
      }
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> cells;
        for (int j = 0; j < PQnfields(r); ++j) cells.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
        rows.push_back(cells);
      }
      PQclear(r);
      PQfinish(pg);
    }
    return rows;
  }

  void exec(const std::string& sql) const { query(sql); }

  bool has_table(const std::string& table) const {
    if (name == "sqlite")
      return !query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'").empty();
    return !query("SELECT table_name FROM information_schema.tables WHERE table_schema = '" + schema +
                  "' AND table_name = '" + table + "'")
                .empty();
  }

  std::string type_of(const std::string& table, const std::string& column) const {
    Rows r;
    if (name == "sqlite")
      r = query("SELECT type FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'");
    else if (name == "duckdb")
      r = query("SELECT data_type FROM information_schema.columns WHERE table_schema = '" + schema +
                "' AND table_name = '" + table + "' AND column_name = '" + column + "'");
    else
      r = query("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" + schema + "." + table +
                "'::regclass AND attname = '" + column + "'");
    return r.empty() ? "" : qel::text::ascii_lower(r[0][0]);
  }

  // Rows of a table ordered by id; the amount with three decimals whatever the engine keeps.
  Rows ordered(const std::string& table, const std::string& name_col = "order_name") const {
    Rows rows =
        query("SELECT CAST(id AS TEXT), " + name_col + ", CAST(amount AS TEXT) FROM " + obj(table) + " ORDER BY id");
    for (auto& r : rows) r[2] = fixed3(r[2]);
    return rows;
  }

  static std::string fixed3(const std::string& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", std::strtod(v.c_str(), nullptr));
    return buf;
  }
};

inline bool have_postgres() { return std::getenv("PGHOST") != nullptr; }

inline std::string pg_url() {
  auto env = [](const char* n) { return std::string(std::getenv(n) ? std::getenv(n) : ""); };
  return "postgres://" + env("PGUSER") + ":" + qel::text::percent_encode(env("PGPASSWORD"), "") + "@" + env("PGHOST") +
         ":" + env("PGPORT") + "/" + env("PGDATABASE") + "?sslmode=disable";
}

// ---- fixture -------------------------------------------------------------------------------

class SlingStandin : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> pg_schemas;

  void TearDown() override {
    for (const auto& s : pg_schemas) {
      Engine pg{"postgres", pg_url(), s, ""};
      try {
        pg.exec("DROP SCHEMA IF EXISTS " + s + " CASCADE");
      } catch (...) {
      }
    }
  }

  Env base_env() const { return {{"SLING_HOME_DIR", dir / "home"}, {"SLING_ALLOW_EMPTY", "TRUE"}}; }

  Outcome sling(const std::vector<std::string>& args, Env env = {}) const {
    Env all = base_env();
    for (const auto& [k, v] : env) all[k] = v;
    auto r = qel::process::run(options(args, all));
    return {r.code, r.out, r.err};
  }

  std::unique_ptr<qel::process::Child> start(const std::vector<std::string>& args, Env env = {}) const {
    Env all = base_env();
    for (const auto& [k, v] : env) all[k] = v;
    return qel::process::Child::start(options(args, all));
  }

  // A Parquet file of typed rows: (id, name, amount DECIMAL(18,3), ts, day, flag) with mixed-case
  // column names so that casing shows.
  std::string parquet(const std::string& name, const std::string& values) const {
    std::string path = dir / name;
    qel::paths::make_dirs(qel::paths::dirname(path));
    auto db = qel::duck::Database::open(":memory:");
    qel::duck::Connection con(db);
    con.query(
        "COPY (SELECT CAST(id AS BIGINT) AS \"Id\", name AS \"OrderName\", CAST(amount AS DECIMAL(18,3)) AS "
        "\"Amount\", CAST(ts AS TIMESTAMP) AS \"UpdatedAt\", CAST(ts AS DATE) AS \"Day\", id % 2 = 0 AS \"Flag\" "
        "FROM (VALUES " +
        values + ") AS v(id, name, amount, ts)) TO '" + path + "' (FORMAT PARQUET)");
    return path;
  }

  std::optional<Engine> engine(const std::string& kind) {
    static std::atomic<int> counter{0};
    if (kind == "duckdb") {
      std::string f = dir / "warehouse.duckdb";
      return Engine{"duckdb", "duckdb:///" + f, "main", f};
    }
    if (kind == "sqlite") {
      std::string f = dir / "lite.db";
      return Engine{"sqlite", "{\"type\": \"sqlite\", \"instance\": \"" + f + "\"}", "", f};
    }
    if (!have_postgres()) return std::nullopt;
    std::string schema = "sling_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    pg_schemas.push_back(schema);
    Engine pg{"postgres", pg_url(), schema, ""};
    pg.exec("CREATE SCHEMA " + schema);
    return pg;
  }

  Outcome load(const Engine& e, const std::string& file, const std::string& table, const std::string& mode,
               std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"run",          "--src-stream", "file://" + file, "--tgt-conn", "QEL_TGT",
                                     "--tgt-object", e.obj(table),   "--mode",         mode};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--tgt-options");
    args.push_back("{\"table_tmp\": \"" + e.obj("qel_stg_" + table) + "\", \"column_casing\": \"snake\"}");
    return sling(args, {{"QEL_TGT", e.url}});
  }
};

}  // namespace sling_standin_test
