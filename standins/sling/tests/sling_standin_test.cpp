// The local transfer tool, run as a child process the way the transfer layer runs it, against
// real DuckDB and SQLite files, local files and (when PGHOST is set) a PostgreSQL server.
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

namespace {

using qel::testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;
using Env = std::map<std::string, std::string>;

const std::string SLING = QEL_SLING_STANDIN;

struct Outcome {
  int code = 0;
  std::string out, err;
  std::string all() const { return out + err; }
};

qel::process::Options options(const std::vector<std::string>& args, const Env& env) {
  qel::process::Options o;
  o.argv = {SLING};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) o.env[k] = v;
  o.group = qel::process::Group::NewGroup;
  o.timeout = std::chrono::milliseconds(120000);
  return o;
}

// The count the transfer layer reads from a run's output: the last "wrote/inserted N rows".
long long parsed_rows(const std::string& output) {
  static const qel::Regex rows(R"re((?:wrote|inserted)\s+([\d,]+)\s+rows?)re");
  auto all = rows.finditer(output);
  if (all.empty()) return -1;
  return std::stoll(qel::text::replace_all(all.back().str(1), ",", ""));
}

// The table rows of a discovery listing, split the way the transfer layer splits them.
std::vector<std::vector<std::string>> table_rows(const std::string& output, std::size_t min_cells, std::size_t id_cell,
                                                 std::size_t name_cell) {
  static const qel::Regex digits(R"re(^\d+$)re");
  std::vector<std::vector<std::string>> out;
  for (const auto& line : qel::text::splitlines(output)) {
    auto cells = qel::text::split(line, "|");
    for (auto& c : cells) c = qel::text::strip(c);
    if (cells.size() >= min_cells && digits.contains(cells[id_cell]) && !cells[name_cell].empty()) out.push_back(cells);
  }
  return out;
}

std::string cell_text(const qel::Value& v) {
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
    if (name == "sqlite") r = query("SELECT type FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'");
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
    Rows rows = query("SELECT CAST(id AS TEXT), " + name_col + ", CAST(amount AS TEXT) FROM " + obj(table) +
                      " ORDER BY id");
    for (auto& r : rows) r[2] = fixed3(r[2]);
    return rows;
  }

  static std::string fixed3(const std::string& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", std::strtod(v.c_str(), nullptr));
    return buf;
  }
};

bool have_postgres() { return std::getenv("PGHOST") != nullptr; }

std::string pg_url() {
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
    con.query("COPY (SELECT CAST(id AS BIGINT) AS \"Id\", name AS \"OrderName\", CAST(amount AS DECIMAL(18,3)) AS "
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
    std::vector<std::string> args = {"run",      "--src-stream", "file://" + file, "--tgt-conn", "QEL_TGT",
                                     "--tgt-object", e.obj(table), "--mode",        mode};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--tgt-options");
    args.push_back("{\"table_tmp\": \"" + e.obj("qel_stg_" + table) + "\", \"column_casing\": \"snake\"}");
    return sling(args, {{"QEL_TGT", e.url}});
  }
};

// ---- loads -----------------------------------------------------------------------------------

class LoadModes : public SlingStandin, public ::testing::WithParamInterface<const char*> {};

TEST_P(LoadModes, EachModeLandsTheRowsItShouldAndLeavesNoStaging) {
  auto e = engine(GetParam());
  if (!e) GTEST_SKIP() << "PGHOST is not set";
  std::string first = parquet("first.parquet",
                              "(1, 'a', 1.5, '2024-01-01'), (2, 'b', 2.25, '2024-01-02'), (3, 'c', 3.125, '2024-01-03')");
  auto r = load(*e, first, "orders", "full-refresh");
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 3);
  EXPECT_EQ(e->ordered("orders"), (Rows{{"1", "a", "1.500"}, {"2", "b", "2.250"}, {"3", "c", "3.125"}}));
  // Types kept, names snake-cased.
  std::string amount = e->type_of("orders", "amount");
  EXPECT_TRUE(amount == "decimal(18,3)" || amount == "numeric(18,3)") << amount;
  EXPECT_NE(e->type_of("orders", "updated_at"), "");
  EXPECT_NE(e->type_of("orders", "order_name"), "");
  EXPECT_FALSE(e->has_table("qel_stg_orders"));

  std::string second = parquet("second.parquet", "(3, 'c', 3.125, '2024-01-03'), (4, 'd', 4, '2024-01-04')");
  r = load(*e, second, "orders", "truncate");
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 2);
  EXPECT_EQ(e->ordered("orders"), (Rows{{"3", "c", "3.125"}, {"4", "d", "4.000"}}));

  // Incremental with a key: rows older than the target's latest update are skipped, a row with the
  // latest update is merged, a newer one is added.
  std::string third = parquet("third.parquet",
                              "(2, 'old', 9, '2024-01-02'), (4, 'd2', 4.5, '2024-01-04'), (5, 'e', 5, '2024-01-05')");
  r = load(*e, third, "orders", "incremental", {"--primary-key", "Id", "--update-key", "UpdatedAt"});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 2);
  EXPECT_EQ(e->ordered("orders"), (Rows{{"3", "c", "3.125"}, {"4", "d2", "4.500"}, {"5", "e", "5.000"}}));

  // Incremental without a key appends what is newer than the latest update.
  std::string fourth = parquet("fourth.parquet", "(5, 'e', 5, '2024-01-05'), (6, 'f', 6, '2024-01-06')");
  r = load(*e, fourth, "orders", "incremental", {"--update-key", "UpdatedAt"});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 1);
  EXPECT_EQ(e->ordered("orders").size(), 4u);
  EXPECT_FALSE(e->has_table("qel_stg_orders"));
}

INSTANTIATE_TEST_SUITE_P(Engines, LoadModes, ::testing::Values("duckdb", "sqlite", "postgres"));

TEST_F(SlingStandin, DuckDbLoadKeepsEveryTypeAndPlacesTheEngineFile) {
  auto e = *engine("duckdb");
  std::string file = parquet("p.parquet", "(1, 'x', 10.5, '2024-03-01 10:30:00'), (2, NULL, NULL, NULL)");
  auto r = sling({"run", "--src-stream", "file://" + file, "--tgt-conn", "QEL_TGT", "--tgt-object", "analytics.facts",
                  "--mode", "full-refresh", "--tgt-options", R"({"table_tmp": "qel_stg_x"})", "--columns",
                  R"j({"Amount": "decimal(12,2)", "Id": "integer"})j"},
                 {{"QEL_TGT", e.url}});
  ASSERT_EQ(r.code, 0) << r.all();
  auto types = e.query(
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = 'analytics' AND "
      "table_name = 'facts' ORDER BY ordinal_position");
  EXPECT_EQ(types, (Rows{{"Id", "INTEGER"},
                         {"OrderName", "VARCHAR"},
                         {"Amount", "DECIMAL(12,2)"},
                         {"UpdatedAt", "TIMESTAMP"},
                         {"Day", "DATE"},
                         {"Flag", "BOOLEAN"}}));
  EXPECT_EQ(e.query("SELECT count(*) FROM information_schema.tables WHERE table_name = 'qel_stg_x'"), (Rows{{"0"}}));
  // The engine-fetch guard looks for an executable */duckdb under bin/duckdb of the tool's home.
  bool engine_file = false;
  qel::paths::walk(dir / "home/bin/duckdb", [&](qel::paths::WalkStep& s) {
    for (const auto& f : s.files)
      if (f == "duckdb" && access(qel::paths::join(s.dir, f).c_str(), X_OK) == 0) engine_file = true;
  });
  EXPECT_TRUE(engine_file);
}

TEST_F(SlingStandin, FailedLoadDropsItsStagingAndKeepsTheTarget) {
  for (const char* kind : {"duckdb", "postgres"}) {
    auto e = engine(kind);
    if (!e) continue;
    SCOPED_TRACE(kind);
    e->exec("CREATE TABLE " + e->obj("orders") + " (id BIGINT, order_name TEXT, amount DATE)");
    e->exec("INSERT INTO " + e->obj("orders") + " VALUES (7, 'kept', NULL)");
    std::string file = parquet(std::string(kind) + ".parquet", "(1, 'a', 1.5, '2024-01-01')");
    auto r = load(*e, file, "orders", "truncate");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("fatal:"), std::string::npos) << r.all();
    EXPECT_NE(r.err.find("\n~ "), std::string::npos) << r.all();
    EXPECT_FALSE(e->has_table("qel_stg_orders"));
    EXPECT_EQ(e->query("SELECT CAST(id AS TEXT), order_name FROM " + e->obj("orders")), (Rows{{"7", "kept"}}));
  }
}

// The staging table is never the target nor a table of the user's: a name that the engine cuts
// to the target's, a table_tmp that is the target, or one that names a user's table.
class StagingNames : public SlingStandin, public ::testing::WithParamInterface<const char*> {};

TEST_P(StagingNames, StagingNeverTakesTheTargetOrAUsersTable) {
  auto e = engine(GetParam());
  if (!e) GTEST_SKIP() << "PGHOST is not set";
  // 63 bytes: PostgreSQL's longest name, so "<table>_tmp" would be cut back to the table itself.
  const std::string table = "orders_" + std::string(56, 'x');
  ASSERT_EQ(table.size(), 63u);
  auto run = [&](const std::string& file, const std::string& options) {
    std::vector<std::string> args = {"run",          "--src-stream", "file://" + file, "--tgt-conn",
                                     "QEL_TGT",      "--tgt-object", e->obj(table),    "--mode",
                                     "incremental",  "--update-key", "UpdatedAt"};
    if (!options.empty()) {
      args.push_back("--tgt-options");
      args.push_back(options);
    }
    return sling(args, {{"QEL_TGT", e->url}});
  };
  std::string first = parquet("first.parquet", "(1, 'a', 1, '2024-01-01'), (2, 'b', 2, '2024-01-02')");
  std::string second = parquet("second.parquet", "(2, 'b', 2, '2024-01-02'), (3, 'c', 3, '2024-01-03')");
  auto r = run(first, "");
  ASSERT_EQ(r.code, 0) << r.all();
  r = run(second, "");
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 1);
  EXPECT_EQ(e->query("SELECT count(*) FROM " + e->obj(table)), (Rows{{"3"}}));
  if (e->name != "sqlite") {
    EXPECT_EQ(e->query("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + e->schema + "'"),
              (Rows{{"1"}}));
  }

  // A table_tmp that the engine takes for the target is refused before anything runs.
  std::vector<std::string> same = {e->obj(table)};
  if (e->name == "postgres") same.push_back(e->obj(table + "_tmp"));  // cut to 63 bytes: the target
  else same.push_back(e->obj("ORDERS_" + std::string(56, 'X')));      // names ignore case here
  for (const auto& tmp : same) {
    SCOPED_TRACE(tmp);
    r = run(second, "{\"table_tmp\": \"" + tmp + "\"}");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("names the target table itself"), std::string::npos) << r.all();
    EXPECT_EQ(e->query("SELECT count(*) FROM " + e->obj(table)), (Rows{{"3"}}));
  }

  // A table of the user's at the staging name is left alone and the load refused.
  e->exec("CREATE TABLE " + e->obj("keepme") + " (x INTEGER)");
  e->exec("INSERT INTO " + e->obj("keepme") + " VALUES (42)");
  r = run(second, "{\"table_tmp\": \"" + e->obj("keepme") + "\"}");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("is not a staging table of this tool"), std::string::npos) << r.all();
  EXPECT_EQ(e->query("SELECT CAST(x AS TEXT) FROM " + e->obj("keepme")), (Rows{{"42"}}));
  EXPECT_EQ(e->query("SELECT count(*) FROM " + e->obj(table)), (Rows{{"3"}}));
  // A target made from staging carries no staging mark: naming it as another load's staging is
  // refused too.
  r = sling({"run", "--src-stream", "file://" + first, "--tgt-conn", "QEL_TGT", "--tgt-object", e->obj("other"),
             "--tgt-options", "{\"table_tmp\": \"" + e->obj(table) + "\"}"},
            {{"QEL_TGT", e->url}});
  EXPECT_NE(r.code, 0) << r.all();
  EXPECT_EQ(e->query("SELECT count(*) FROM " + e->obj(table)), (Rows{{"3"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, StagingNames, ::testing::Values("duckdb", "sqlite", "postgres"));

TEST_F(SlingStandin, IncrementalLoadRefusesAnUpdateKeyTheStreamLacks) {
  auto e = *engine("duckdb");
  std::string file = parquet("rows.parquet", "(1, 'a', 1, '2024-01-01')");
  // Twice: the second run has a target whose checkpoint cannot be read either.
  for (int i = 0; i < 2; ++i) {
    auto r = sling({"run", "--src-stream", "file://" + file, "--tgt-conn", "QEL_TGT", "--tgt-object", "facts",
                    "--mode", "incremental", "--update-key", "modified_at"},
                   {{"QEL_TGT", e.url}});
    EXPECT_NE(r.code, 0) << r.all();
    EXPECT_NE(r.err.find("update key column 'modified_at' is not in the stream"), std::string::npos) << r.all();
    if (i == 0) e.exec("CREATE TABLE facts AS SELECT 1 AS \"Id\"");
  }
  EXPECT_EQ(e.query("SELECT count(*) FROM facts"), (Rows{{"1"}}));
  // A query stream is held to the same rule.
  auto lite = *engine("sqlite");
  lite.exec("CREATE TABLE src (id INTEGER, ts TEXT)");
  lite.exec("INSERT INTO src VALUES (1, '2024-01-01')");
  auto r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream", "SELECT id FROM src", "--tgt-conn", "QEL_TGT",
                  "--tgt-object", "facts", "--mode", "incremental", "--update-key", "ts"},
                 {{"QEL_SRC", lite.url}, {"QEL_TGT", e.url}});
  EXPECT_NE(r.code, 0) << r.all();
  EXPECT_NE(r.err.find("update key column 'ts'"), std::string::npos) << r.all();
  EXPECT_EQ(e.query("SELECT count(*) FROM facts"), (Rows{{"1"}}));
}

TEST_F(SlingStandin, ObjectNamesAreSchemaAndTableOrRefused) {
  std::string file = parquet("rows.parquet", "(1, 'a', 1, '2024-01-01')");
  auto e = *engine("duckdb");
  auto run = [&](const std::string& object, const std::string& tmp = "") {
    std::vector<std::string> args = {"run", "--src-stream", "file://" + file, "--tgt-conn", "QEL_TGT", "--tgt-object",
                                     object};
    if (!tmp.empty()) {
      args.push_back("--tgt-options");
      args.push_back(tmp);
    }
    return sling(args, {{"QEL_TGT", e.url}});
  };
  for (const std::string bad : {"x\"y\"z", "a.b.c.d", "a.b.c", "\"\"", "s.", ".t", "\"s\".\"\"", "\"unclosed",
                                "\"a\"b", "a b", "s..t", "bad\xff\xfe", "\xc3"}) {
    SCOPED_TRACE(bad);
    auto r = run(bad);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("invalid object name"), std::string::npos) << r.all();
  }
  for (const std::string bad_tmp : {R"({"table_tmp": "a.b.c"})", R"({"table_tmp": "x\"y"})", R"({"table_tmp": "s."})"}) {
    SCOPED_TRACE(bad_tmp);
    auto r = run("facts", bad_tmp);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("invalid object name"), std::string::npos) << r.all();
  }
  EXPECT_EQ(e.query("SELECT count(*) FROM duckdb_tables()"), (Rows{{"0"}}));
  // Quoted parts keep dots, blanks, case and doubled quotes.
  auto r = run(R"("My.Schema"."Ta""ble")");
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(e.query("SELECT schema_name, table_name FROM duckdb_tables()"), (Rows{{"My.Schema", "Ta\"ble"}}));
}

TEST_F(SlingStandin, LockedDuckDbFileIsRefusedInDuckDbsWords) {
  auto e = *engine("duckdb");
  e.exec("CREATE TABLE t (x INTEGER)");
  std::string file = parquet("p.parquet", "(1, 'a', 1.5, '2024-01-01')");
  // This process holds the file open for writing while the tool tries to load into it.
  auto db = qel::duck::Database::open(e.file);
  auto r = load(e, file, "orders", "full-refresh");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(qel::text::ascii_lower(r.all()).find("could not set lock on file"), std::string::npos) << r.all();
}

// ---- extraction and file writes -------------------------------------------------------------

TEST_F(SlingStandin, ExtractsQueriesAndTablesToEveryFileFormat) {
  std::vector<Engine> sources = {*engine("duckdb"), *engine("sqlite")};
  if (auto pg = engine("postgres")) sources.push_back(*pg);
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01'), (2, 'b', 2.5, '2024-01-02')");
  for (const auto& src : sources) {
    SCOPED_TRACE(src.name);
    ASSERT_EQ(load(src, seed, "orders", "full-refresh").code, 0);
    struct Case {
      std::string stream, file, options, reader;
    };
    std::string table = src.obj("orders");
    std::vector<Case> cases = {
        {"select id, order_name, amount from " + table + " where id > 0", "q.parquet", "", "read_parquet"},
        {table, "t.csv", "", "read_csv"},
        {"select id, order_name from " + table, "q.out", R"({"format": "jsonlines"})", "read_json_auto"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      std::string out = dir / (src.name + "/" + c.file);
      std::vector<std::string> args = {"run", "--src-conn", "QEL_SRC", "--src-stream", c.stream, "--tgt-object",
                                       "file://" + out};
      if (!c.options.empty()) args.insert(args.end(), {"--tgt-options", c.options});
      auto r = sling(args, {{"QEL_SRC", src.url}});
      ASSERT_EQ(r.code, 0) << r.all();
      EXPECT_EQ(parsed_rows(r.all()), 2);
      auto db = qel::duck::Database::open(":memory:");
      qel::duck::Connection con(db);
      auto back = con.query("SELECT CAST(id AS VARCHAR), order_name FROM " + c.reader + "('" + out + "') ORDER BY 1");
      ASSERT_EQ(back.rows.size(), 2u);
      EXPECT_EQ(back.rows[1][1], "b");
    }
    // Types survive the trip to Parquet.
    auto db = qel::duck::Database::open(":memory:");
    qel::duck::Connection con(db);
    auto types = con.query("SELECT column_type FROM (DESCRIBE SELECT * FROM read_parquet('" +
                           dir / (src.name + "/q.parquet") + "'))");
    EXPECT_EQ(types.rows[2][0], "DECIMAL(18,3)");
    // No rows: no file, and the run succeeds.
    std::string none = dir / (src.name + "/none.parquet");
    auto r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream", "select * from " + table + " where id < 0",
                    "--tgt-object", "file://" + none},
                   {{"QEL_SRC", src.url}});
    EXPECT_EQ(r.code, 0) << r.all();
    EXPECT_FALSE(qel::paths::exists(none));
    EXPECT_EQ(parsed_rows(r.all()), -1);
  }
}

TEST_F(SlingStandin, WritesFilesUnderAFolderConnectionInTheFormatAsked) {
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01')");
  std::string folder = dir / "lake";
  struct Case {
    std::string object, options, expect_prefix;
  };
  std::vector<Case> cases = {
      {"out/x.csv", "", "Id,OrderName"},
      {folder + "/abs.jsonl", "", "{\"Id\":1"},
      {"forced.parquet", R"({"format": "csv", "delimiter": "|"})", "Id|OrderName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    std::vector<std::string> args = {"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object",
                                     c.object};
    if (!c.options.empty()) args.insert(args.end(), {"--tgt-options", c.options});
    auto r = sling(args, {{"QEL_TGT", "file://" + folder}});
    ASSERT_EQ(r.code, 0) << r.all();
    std::string path = c.object[0] == '/' ? c.object : folder + "/" + c.object;
    EXPECT_EQ(qel::testing::read_file(path).rfind(c.expect_prefix, 0), 0u) << qel::testing::read_file(path);
    EXPECT_NE(r.all().find("wrote 1 rows"), std::string::npos);
  }
}

// ---- direct transfers --------------------------------------------------------------------------

TEST_F(SlingStandin, DirectTransferFillsTheIncrementalCondition) {
  std::vector<std::pair<Engine, Engine>> pairs = {{*engine("sqlite"), *engine("duckdb")}};
  if (auto pg = engine("postgres")) pairs.push_back({*pg, *engine("sqlite")});
  for (auto& [src, tgt] : pairs) {
    SCOPED_TRACE(src.name + " -> " + tgt.name);
    src.exec("CREATE TABLE " + src.obj("events") + " (id INTEGER, amount DECIMAL(10,2), updated_at TIMESTAMP)");
    src.exec("INSERT INTO " + src.obj("events") +
             " VALUES (1, 1.10, '2024-01-01 00:00:00'), (2, 2.20, '2024-01-02 00:00:00')");
    std::string sql = "select * from " + src.obj("events") + " where {incremental_where_cond}";
    std::vector<std::string> args = {"run",          "--src-conn", "QEL_SRC",      "--src-stream", sql,
                                     "--tgt-conn",   "QEL_TGT",    "--tgt-object", tgt.obj("events_copy"),
                                     "--mode",       "incremental", "--tgt-options", "{\"table_tmp\": \"" + tgt.obj("qel_stg_ev") + "\"}",
                                     "--update-key", "updated_at"};
    Env env = {{"QEL_SRC", src.url}, {"QEL_TGT", tgt.url}};
    auto r = sling(args, env);
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(parsed_rows(r.all()), 2);
    src.exec("INSERT INTO " + src.obj("events") + " VALUES (3, 3.30, '2024-01-03 00:00:00')");
    r = sling(args, env);
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(parsed_rows(r.all()), 1);
    EXPECT_EQ(tgt.ordered("events_copy", "'-'"), (Rows{{"1", "-", "1.100"}, {"2", "-", "2.200"}, {"3", "-", "3.300"}}));
    EXPECT_EQ(tgt.type_of("events_copy", "amount").find("(10,2)") != std::string::npos, true);
    EXPECT_FALSE(tgt.has_table("qel_stg_ev"));
  }
}

// ---- statements and discovery ----------------------------------------------------------------

TEST_F(SlingStandin, ExecReportsAffectedRecordsOnEachEngine) {
  std::vector<Engine> engines = {*engine("duckdb"), *engine("sqlite")};
  if (auto pg = engine("postgres")) engines.push_back(*pg);
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    Env env = {{"QEL_EXEC", e.url}};
    auto exec = [&](const std::string& sql) { return sling({"conns", "exec", "-l", "0", "QEL_EXEC", sql}, env); };
    auto r = exec("CREATE TABLE " + e.obj("t") + " (id INTEGER, note TEXT)");
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(r.all().find("affected"), std::string::npos);
    r = exec("INSERT INTO " + e.obj("t") + " VALUES (1, 'it''s'), (2, 'b')");
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_NE(r.all().find("(2 affected records)"), std::string::npos) << r.all();
    r = exec("SELECT note FROM " + e.obj("t") + " ORDER BY id");
    EXPECT_NE(r.out.find("it's"), std::string::npos) << r.all();
    r = exec("SELECT * FROM " + e.obj("no_such_table"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("fatal:\n~ ", 0), 0u) << r.err;
  }
}

TEST_F(SlingStandin, ExecWithALimitShowsThatManyRowsOnEachEngine) {
  std::vector<Engine> engines = {*engine("duckdb"), *engine("sqlite")};
  if (auto pg = engine("postgres")) engines.push_back(*pg);
  static const qel::Regex row_line(R"re(^\|\s*\d+\s*\|)re");
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    e.exec("CREATE TABLE " + e.obj("many") + " (id INTEGER)");
    e.exec("INSERT INTO " + e.obj("many") + " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) SELECT i FROM n");
    Env env = {{"QEL_EXEC", e.url}};
    auto r = sling({"conns", "exec", "-l", "3", "QEL_EXEC", "SELECT id FROM " + e.obj("many") + " ORDER BY id;"}, env);
    ASSERT_EQ(r.code, 0) << r.all();
    std::vector<std::string> rows;
    for (const auto& line : qel::text::splitlines(r.out))
      if (row_line.contains(line)) rows.push_back(qel::text::strip(line));
    EXPECT_EQ(rows.size(), 3u) << r.out;
    EXPECT_NE(r.out.find("| 1 "), std::string::npos) << r.out;
    // A write past a limit still runs whole.
    r = sling({"conns", "exec", "-l", "1", "QEL_EXEC", "DELETE FROM " + e.obj("many") + " WHERE id > 10"}, env);
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(e.query("SELECT count(*) FROM " + e.obj("many")), (Rows{{"10"}}));
  }
}

TEST_F(SlingStandin, StreamedSourcesKeepTypesAndFailInTheirOwnWords) {
  auto duck = *engine("duckdb");
  // SQLite: a declared type that every value fits is kept; one that some value misses, and an
  // undeclared column of mixed values, become text; a column of only integers becomes BIGINT.
  auto lite = *engine("sqlite");
  lite.exec("CREATE TABLE src (id INTEGER, amount DECIMAL(10,2), code INTEGER, anything)");
  lite.exec("INSERT INTO src VALUES (1, 1.5, 7, 'x'), (2, 2.25, 'n/a', 3), (3, NULL, 9, 4.5)");
  lite.exec("CREATE VIEW ints AS SELECT id * 2 AS doubled FROM src");
  auto r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream", "src", "--tgt-conn", "QEL_TGT", "--tgt-object",
                  "from_lite"},
                 {{"QEL_SRC", lite.url}, {"QEL_TGT", duck.url}});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 3);
  EXPECT_EQ(duck.query("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'from_lite' "
                       "ORDER BY ordinal_position"),
            (Rows{{"id", "BIGINT"}, {"amount", "DECIMAL(10,2)"}, {"code", "VARCHAR"}, {"anything", "VARCHAR"}}));
  EXPECT_EQ(duck.query("SELECT code FROM from_lite ORDER BY id"), (Rows{{"7"}, {"n/a"}, {"9"}}));
  r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream", "SELECT doubled FROM ints", "--tgt-conn", "QEL_TGT",
             "--tgt-object", "doubled"},
            {{"QEL_SRC", lite.url}, {"QEL_TGT", duck.url}});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(duck.query("SELECT data_type FROM information_schema.columns WHERE table_name = 'doubled'"),
            (Rows{{"BIGINT"}}));

  auto pg = engine("postgres");
  if (!pg) return;
  // PostgreSQL: a query that fails after thousands of rows have streamed fails the load in the
  // server's words, and the target keeps its rows.
  duck.exec("CREATE TABLE kept AS SELECT 1 AS x");
  r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream",
             "SELECT g, 1 / (g - 4000) AS x FROM generate_series(1, 5000) g", "--tgt-conn", "QEL_TGT", "--tgt-object",
             "kept", "--mode", "full-refresh"},
            {{"QEL_SRC", pg->url}, {"QEL_TGT", duck.url}});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("division by zero"), std::string::npos) << r.all();
  EXPECT_EQ(duck.query("SELECT * FROM kept"), (Rows{{"1"}}));
  EXPECT_FALSE(duck.has_table("kept_tmp"));
  // And one that succeeds lands every row, typed, into a Parquet file.
  std::string out = dir / "pg.parquet";
  r = sling({"run", "--src-conn", "QEL_SRC", "--src-stream",
             "SELECT g AS id, (g * 0.5)::numeric(10,1) AS half, decode('ff00', 'hex') AS raw, g % 2 = 0 AS even "
             "FROM generate_series(1, 5000) g",
             "--tgt-object", "file://" + out},
            {{"QEL_SRC", pg->url}});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(parsed_rows(r.all()), 5000);
  auto db = qel::duck::Database::open(":memory:");
  qel::duck::Connection con(db);
  auto d = con.query("SELECT count(*), sum(id), max(half), any_value(hex(raw)), count(*) FILTER (WHERE even) FROM '" +
                     out + "'");
  EXPECT_EQ(d.rows[0][0], 5000);
  EXPECT_EQ(d.rows[0][1], 12502500);
  EXPECT_EQ(d.rows[0][2], 2500.0);
  EXPECT_EQ(d.rows[0][3], "FF00");
  EXPECT_EQ(d.rows[0][4], 2500);
  auto types = con.query("SELECT column_type FROM (DESCRIBE SELECT * FROM '" + out + "')");
  EXPECT_EQ(types.rows, (std::vector<std::vector<qel::Value>>{{"INTEGER"}, {"DECIMAL(10,1)"}, {"BLOB"}, {"BOOLEAN"}}));
}

TEST_F(SlingStandin, DiscoverListsStreamsAndColumnsInTheParsedLayout) {
  std::vector<Engine> engines = {*engine("duckdb"), *engine("sqlite")};
  if (auto pg = engine("postgres")) engines.push_back(*pg);
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01')");
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(load(e, seed, "orders", "full-refresh").code, 0);
    Env env = {{"QEL_SRC", e.url}};
    auto r = sling({"conns", "discover", "QEL_SRC", "--recursive"}, env);
    ASSERT_EQ(r.code, 0) << r.all();
    bool listed = false;
    for (const auto& row : table_rows(r.out, 4, 1, 2)) listed |= qel::text::ends_with(row[2], "orders");
    EXPECT_TRUE(listed) << r.out;

    std::string pattern = e.name == "sqlite" ? "orders" : e.schema + ".orders";
    r = sling({"conns", "discover", "QEL_SRC", "--pattern", pattern, "--columns"}, env);
    ASSERT_EQ(r.code, 0) << r.all();
    auto facts = table_rows(r.out, 7, 4, 5);
    ASSERT_EQ(facts.size(), 6u) << r.out;
    EXPECT_EQ(facts[0][5], "id");
    EXPECT_EQ(facts[2][5], "amount");
    EXPECT_NE(qel::text::ascii_lower(facts[2][6]).find("(18,3)"), std::string::npos);

    r = sling({"conns", "discover", "QEL_SRC", "--pattern", "absent_table", "--columns"}, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(table_rows(r.out, 7, 4, 5).empty());
  }
}

TEST_F(SlingStandin, DiscoverListsFilesOfAFolderConnection) {
  std::string folder = dir / "lake";
  parquet("lake/a/one.parquet", "(1, 'a', 1.5, '2024-01-01')");
  qel::testing::write_file(folder + "/top.csv", "x,y\n1,2\n");
  Env env = {{"QEL_SRC", "file://" + folder}};
  auto names = [&](const std::vector<std::string>& args) {
    std::vector<std::string> out;
    auto r = sling(args, env);
    EXPECT_EQ(r.code, 0) << r.all();
    for (const auto& row : table_rows(r.out, 4, 1, 2)) out.push_back(row[2]);
    return out;
  };
  EXPECT_EQ(names({"conns", "discover", "QEL_SRC", "--recursive"}),
            (std::vector<std::string>{"file://" + folder + "/top.csv", "file://" + folder + "/a/one.parquet"}));
  EXPECT_EQ(names({"conns", "discover", "QEL_SRC", "-p", folder + "/a/**"}),
            (std::vector<std::string>{"file://" + folder + "/a/one.parquet"}));
  auto r = sling({"conns", "discover", "QEL_SRC", "-p", "a/*.parquet", "--columns"}, env);
  auto facts = table_rows(r.out, 7, 4, 5);
  ASSERT_EQ(facts.size(), 6u) << r.all();
  EXPECT_EQ(facts[2][5], "Amount");
}

// ---- refusals ----------------------------------------------------------------------------------

TEST_F(SlingStandin, EnginesOutOfReachAnswerLikeAnUnreachableConnection) {
  struct Case {
    std::string url, engine;
  };
  std::vector<Case> cases = {
      {"snowflake://me:SeCrEt99@acct/db", "snowflake"},
      {"mysql://me:SeCrEt99@localhost:3306/shop", "mysql"},
      {R"({"type": "s3", "bucket": "b", "secret_access_key": "SeCrEt99"})", "s3"},
      {"motherduck://analytics?motherduck_token=SeCrEt99", "motherduck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"conns", "exec", "QEL_EXEC", "select 1"},
             {"run", "--src-conn", "QEL_EXEC", "--src-stream", "t", "--tgt-object", "file://" + dir / "x.parquet"}}) {
      auto r = sling(args, {{"QEL_EXEC", c.url}});
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.all().find("could not connect to " + c.engine), std::string::npos) << r.all();
      EXPECT_EQ(r.all().find("SeCrEt99"), std::string::npos) << r.all();
    }
  }
}

TEST_F(SlingStandin, BadCommandLinesFailWithAReason) {
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01')");
  auto e = *engine("duckdb");
  e.exec("CREATE TABLE victim (x INTEGER)");
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  std::vector<Case> cases = {
      {{"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_UNSET", "--tgt-object", "t"}, "QEL_UNSET"},
      {{"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "t", "--mode", "upsert"},
       "invalid mode"},
      {{"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "t", "--bogus", "1"},
       "unknown flag"},
      {{"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "t", "--columns",
        R"j({"Id": "int); DROP TABLE victim; --"})j"},
       "invalid column type"},
      {{"run", "--src-stream", "file://" + dir / "missing.parquet", "--tgt-conn", "QEL_TGT", "--tgt-object", "t"},
       "file not found"},
      {{"launch"}, "unknown command"},
  };
  for (const auto& c : cases) {
    auto r = sling(c.args, {{"QEL_TGT", e.url}});
    EXPECT_NE(r.code, 0) << c.words;
    EXPECT_NE(r.err.find("fatal:"), std::string::npos) << r.all();
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.all();
  }
  EXPECT_TRUE(e.has_table("victim"));
}

TEST_F(SlingStandin, NeverCarriesThePlaceholderMarker) {
  // The transfer layer skips a candidate whose first bytes name it a placeholder.
  std::string marker = std::string("Mock") + " " + "Sling";
  EXPECT_EQ(qel::testing::read_file(SLING).find(marker), std::string::npos);
}

// ---- signals -----------------------------------------------------------------------------------

// Waits up to `limit` seconds for `ready`, polling every 20 ms.
bool eventually(const std::function<bool()>& ready, double limit = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

TEST_F(SlingStandin, SigintDropsTheStagingTableAndSigtermLeavesIt) {
  // An appending load fills its staging table, committed, before it reaches the target.
  auto e = *engine("sqlite");
  std::string seed = parquet("seed.parquet", "(1, 'a', 1.5, '2024-01-01')");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string script = dir / ("hold" + std::to_string(sig));
    qel::testing::write_file(script, "hold 60\n");
    auto child = start({"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "orders",
                        "--mode", "incremental", "--tgt-options", R"({"table_tmp": "qel_stg_sig"})"},
                       {{"QEL_TGT", e.url}, {"QEL_SLING_STANDIN_SCRIPT", script}});
    ASSERT_TRUE(eventually([&] { return e.has_table("qel_stg_sig"); }));
    child->signal(sig);
    auto done = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(done.has_value());
    if (sig == SIGINT) {
      EXPECT_EQ(done->code, 130) << done->err;
      EXPECT_NE(done->err.find("interrupted"), std::string::npos);
      EXPECT_FALSE(e.has_table("qel_stg_sig"));
    } else {
      EXPECT_EQ(done->code, -SIGTERM);
      EXPECT_TRUE(e.has_table("qel_stg_sig"));
      EXPECT_FALSE(e.has_table("orders"));
      // The leftover is the tool's own staging: the next load clears it and lands.
      auto again = sling({"run", "--src-stream", "file://" + seed, "--tgt-conn", "QEL_TGT", "--tgt-object", "orders",
                          "--mode", "incremental", "--tgt-options", R"({"table_tmp": "qel_stg_sig"})"},
                         {{"QEL_TGT", e.url}});
      ASSERT_EQ(again.code, 0) << again.all();
      EXPECT_FALSE(e.has_table("qel_stg_sig"));
      EXPECT_EQ(e.query("SELECT count(*) FROM orders"), (Rows{{"1"}}));
      e.exec("DROP TABLE orders");
    }
    EXPECT_FALSE(e.has_table("orders"));
  }
}

TEST_F(SlingStandin, TruncateAndFullRefreshLandInOneTransaction) {
  // On a file database both modes write the target itself in one transaction: a load stopped by
  // either signal after its rows went in leaves the old rows, and no table of its own, behind.
  std::string old_rows = parquet("old.parquet", "(1, 'a', 1.5, '2024-01-01'), (2, 'b', 2.5, '2024-01-02')");
  std::string new_rows = parquet("new.parquet", "(3, 'c', 3.5, '2024-01-03')");
  for (const std::string kind : {"sqlite", "duckdb"})
    for (const std::string mode : {"truncate", "full-refresh"})
      for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(kind + " " + mode + " " + std::to_string(sig));
        auto e = *engine(kind);
        auto first = load(e, old_rows, "orders", "full-refresh");
        ASSERT_EQ(first.code, 0) << first.all();
        std::string script = dir / ("hold_" + kind + mode + std::to_string(sig));  // a script line is used once
        qel::testing::write_file(script, "hold 60\n");
        Env all = base_env();
        all["QEL_TGT"] = e.url;
        all["QEL_SLING_STANDIN_SCRIPT"] = script;
        auto opts = options({"run", "--src-stream", "file://" + new_rows, "--tgt-conn", "QEL_TGT", "--tgt-object",
                             e.obj("orders"), "--mode", mode, "--tgt-options",
                             "{\"table_tmp\": \"" + e.obj("qel_stg_orders") + "\"}"},
                            all);
        std::atomic<bool> holding{false};
        opts.on_err_line = [&](std::string_view line) {
          if (line.find("filled; holding") != std::string_view::npos) holding = true;
        };
        auto child = qel::process::Child::start(opts);
        ASSERT_TRUE(eventually([&] { return holding.load(); }));
        child->signal(sig);
        auto done = child->wait_for(std::chrono::seconds(10));
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->code, sig == SIGINT ? 130 : -SIGTERM) << done->err;
        EXPECT_FALSE(e.has_table("qel_stg_orders"));
        EXPECT_EQ(e.query("SELECT count(*) FROM " + e.obj("orders")), (Rows{{"2"}}));
        e.exec("DROP TABLE " + e.obj("orders"));
      }
}

TEST_F(SlingStandin, ScriptedSignalIgnoring) {
  struct Case {
    std::string directive;
    int ignored, fatal;
  };
  // The env step's lines come after the ignoring is set: the signal is sent only then.
  for (const auto& c : std::vector<Case>{{"ignore-sigint; env; sleep 60", SIGINT, SIGTERM},
                                         {"ignore-sigterm; env; sleep 60", SIGTERM, SIGKILL}}) {
    SCOPED_TRACE(c.directive);
    std::string script = dir / ("ignore" + std::to_string(c.ignored));
    qel::testing::write_file(script, c.directive + "\n");
    Env all = base_env();
    all["QEL_SRC"] = "file://" + dir.path();
    all["QEL_SLING_STANDIN_SCRIPT"] = script;
    auto opts = options({"conns", "discover", "QEL_SRC"}, all);
    std::atomic<bool> ignoring{false};
    opts.on_out_line = [&](std::string_view line) {
      if (line.rfind("env: ", 0) == 0) ignoring = true;
    };
    auto child = qel::process::Child::start(opts);
    ASSERT_TRUE(eventually([&] { return ignoring.load(); }));
    child->signal(c.ignored);
    EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(300)).has_value());
    child->signal(c.fatal);
    auto done = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->code, -c.fatal);
  }
}

// ---- the failure script ------------------------------------------------------------------------

TEST_F(SlingStandin, ScriptedSequenceFailsThenSucceeds) {
  std::string script = dir / "seq.txt";
  qel::testing::write_file(script,
                           "# connect failures, then a good run\n"
                           "fail 1 dial tcp 127.0.0.1:5432: connect: connection refused\n"
                           "\n"
                           "fail 3 could not connect\\nsecond line\n");
  Env env = {{"QEL_SRC", "file://" + dir.path()}, {"QEL_SLING_STANDIN_SCRIPT", script}};
  auto r = sling({"conns", "discover", "QEL_SRC"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fatal:\n~ dial tcp 127.0.0.1:5432: connect: connection refused\n");
  r = sling({"conns", "discover", "QEL_SRC"}, env);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "fatal:\n~ could not connect\n~ second line\n");
  r = sling({"conns", "discover", "QEL_SRC"}, env);
  EXPECT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(qel::testing::read_file(script + ".state").rfind("calls 3\n", 0), 0u);
}

TEST_F(SlingStandin, ParallelCallsEachConsumeOneDirective) {
  std::string script = dir / "par.txt";
  qel::testing::write_file(script, "fail 7 one\nfail 7 two\nfail 7 three\nfail 7 four\n");
  Env env = {{"QEL_SRC", "file://" + dir.path()}, {"QEL_SLING_STANDIN_SCRIPT", script}};
  std::vector<std::thread> threads;
  std::vector<int> codes(8, -1);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { codes[i] = sling({"conns", "discover", "QEL_SRC"}, env).code; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 7), 4);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 4);
}

TEST_F(SlingStandin, ScriptedCrashesOutputsAndEnvironment) {
  std::string script = dir / "misc.txt";
  qel::testing::write_file(script,
                           "@exec echo exec only\n"
                           "segv Sling CLI | banner\n"
                           "exit 4 raw line\\n\\e[31mERROR\\e[0m boom\n"
                           "flood 3000000\n"
                           "grandchild 20\n"
                           "env; argv\n");
  Env env = {{"QEL_SRC", "file://" + dir.path()},
             {"QEL_SLING_STANDIN_SCRIPT", script},
             {"QEL_TGT", "postgres://me:Pa55word@localhost:5432/db"},
             {"API_TOKEN", "tok123"}};
  std::vector<std::string> discover = {"conns", "discover", "QEL_SRC"};

  auto r = sling(discover, env);  // the @exec line is skipped by discover
  EXPECT_EQ(r.code, -SIGSEGV);
  EXPECT_EQ(r.out, "Sling CLI | banner\n");

  r = sling(discover, env);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "raw line\n\x1b[31mERROR\x1b[0m boom\n");

  r = sling(discover, env);  // both pipes filled well past their buffers
  EXPECT_EQ(r.code, 0);
  EXPECT_GT(r.out.size(), 3000000u);
  EXPECT_GT(r.err.size(), 3000000u);

  // A grandchild keeps the pipes open after the tool exits: the call ends with the tool and the
  // reader's short drain after it (2 s), long before the grandchild's 20 s.
  auto t0 = std::chrono::steady_clock::now();
  auto held = start(discover, env);
  EXPECT_EQ(held->wait().code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  ::killpg(held->pid(), SIGKILL);  // the grandchild, still in the tool's own group

  r = sling(discover, env);
  EXPECT_NE(r.out.find("env: QEL_TGT=postgres://me:****@localhost:5432/db"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("env: API_TOKEN=****"), std::string::npos);
  EXPECT_EQ(r.out.find("Pa55word"), std::string::npos);
  EXPECT_NE(r.out.find(R"(argv: ["conns", "discover", "QEL_SRC"])"), std::string::npos);

  r = sling({"conns", "exec", "QEL_SRC", "select 1"}, env);
  EXPECT_NE(r.out.find("exec only"), std::string::npos);
}

}  // namespace
