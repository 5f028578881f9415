// The assistant's live query (run_chat_sql) on real DuckDB and SQLite files and, beside
// scripts/with-postgres, on PostgreSQL in a session of qel's own; and the tools reaching it
// through the chat host that the chat module registers when it loads.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/readbound.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/yaml.hpp"
#include "qel/core/yieldlock.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex_tools.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace chat = qel::portal::chat;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::refusal;
using qel::testing::TempDir;
using qel::testing::write_file;
using qel::utils::project::ProjectIndex;

namespace {

const std::pair<int, std::string> NOT_ONE{400, "run_sql takes one read-only SELECT"};

class ChatSql : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
    write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
    {
      qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
      con.query("CREATE TABLE t AS SELECT range AS x FROM range(600)");
    }
    qel::testing::SqliteFile(dir / "lite.db")
        .exec(
            "CREATE TABLE t (x INTEGER); WITH RECURSIVE r(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM r "
            "WHERE x < 599) INSERT INTO t SELECT x FROM r;");
  }

  // profiles.yml whose default target is `target`.
  void target(const std::string& name) {
    Value outputs = Value::object();
    outputs["duck"] = Value{{"type", "duckdb"}, {"path", dir / "wh.duckdb"}};
    outputs["lite"] = Value{{"type", "sqlite"}, {"schemas_and_paths", {{"main", dir / "lite.db"}}}, {"schema", "main"}};
    outputs["books"] = Value{{"type", "duckdb"}, {"path", dir / "books.duckdb"}};
    if (qel::testing::have_postgres()) {
      outputs["pg"] = qel::testing::postgres_output();
      outputs["pg"]["schema"] = "public";
    }
    Value profiles = Value::object();
    profiles["p"] = Value{{"target", name}, {"outputs", outputs}};
    write_file(dir / "profiles.yml", qel::dump_yaml(profiles));
    // The tables the tests read are the project's declared sources: the live query reads only
    // relations the project knows.
    std::string sources =
        "version: 2\nsources:\n"
        "  - name: fixture_duck\n    schema: main\n    meta: {connection: duck}\n    tables: [{name: t}]\n"
        "  - name: fixture_lite\n    schema: main\n    meta: {connection: lite}\n    tables: [{name: t}]\n";
    if (qel::testing::have_postgres())
      sources +=
          "  - name: fixture_pg\n    schema: public\n    meta: {connection: pg}\n"
          "    tables: [{name: chat_t}, {name: chat_c}, {name: chat_s1}]\n";
    write_file(dir / "models/fixture_sources.yml", sources);
    if (outputs.contains(name)) qel::testing::dbt_parse(dir.path());
  }

  Value run(const std::string& sql) {
    ProjectIndex index(dir.path(), dir.path());
    return chat::run_chat_sql(index, dir.path(), sql);
  }
  std::pair<int, std::string> refused(const std::string& sql) {
    return refusal([&] { run(sql); });
  }

  EnvGuard env;
  TempDir dir;
};

// No statement of qel's own holds the text of the model's query: where the live query and what
// it binds are judged and run, no literal of SQL is joined to the query's text, and the helpers
// that once spliced the query into a statement of qel's are gone.
TEST(ChatSqlText, NoStatementOfQelsHoldsTheQuerysText) {
  const qel::Regex spliced(
      R"re("(?:[^"\\\n]|\\.)*\b(?:SELECT|EXPLAIN|FROM|WHERE|JOIN|WITH)\b[ (](?:[^"\\\n]|\\.)*"\s*\+\s*)re"
      R"re((?:home\.)?(?:sql|body|asked|query|statement|text)\b)re"
      R"re(|\b(?:sql|body|asked|query|statement|text)\s*\+\s*"(?:[^"\\\n]|\\.)*\b(?:SELECT|EXPLAIN|FROM|WHERE|JOIN|WITH)\b[ (])re");
  // The forms it replaced are what the search finds.
  for (const char* old : {R"x(return "EXPLAIN (VERBOSE, FORMAT JSON) " + sql;)x",
                          R"x("'information_schema' AND (true OR EXISTS (SELECT 1 FROM (" +
         sql + "\n) AS qel_bound))")x",
                          R"x(return "SELECT * FROM (" + body + ") AS q LIMIT 500";)x"})
    EXPECT_TRUE(spliced.search(old)) << old;
  const std::vector<std::string> gone = {"wrap_capped",          "qel_bound",     "postgres_locks_sql",
                                         "postgres_explain_sql", "one_statement", "EXPLAIN ("};
  std::vector<std::string> scanned;
  for (const auto& [dir, prefixes] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"src/qel/portal", {"chat", "sqlbox"}}, {"src/qel/utils", {"bound_reads"}}})
    for (const auto& entry : std::filesystem::directory_iterator(qel::testing::source_dir() + "/" + dir)) {
      const std::string name = entry.path().filename().string();
      if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); }))
        continue;
      scanned.push_back(name);
      const std::string source = qel::testing::read_file(entry.path().string());
      for (const auto& m : spliced.finditer(source))
        ADD_FAILURE() << name << " line " << std::count(source.begin(), source.begin() + m.start(), '\n') + 1
                      << " joins SQL and the query: " << m.str();
      for (const std::string& word : gone) EXPECT_EQ(source.find(word), std::string::npos) << name << ": " << word;
    }
  EXPECT_GE(scanned.size(), 10u) << qel::text::join(scanned, ", ");
}

TEST_F(ChatSql, DuckDbReadsOnlyOneSelect) {
  target("duck");
  Value r = run("select x from t where x < 2 order by x;");
  EXPECT_EQ(qel::json_text(r), R"({"columns": ["x"], "rows": [[0], [1]], "row_cap": 500})");
  EXPECT_EQ(run("  -- peek\nWITH d AS (SELECT * FROM t) SELECT * FROM d").at("rows").size(), 500u);
  // What is not one SELECT is refused as its plan shows it, before anything runs.
  for (const char* sql : {"delete from t", "select 1; drop table t", "WITH d AS (SELECT 1) DELETE FROM t", "",
                          "create table u as select 1", "select 1; select 2", "explain select 1"}) {
    const auto [status, message] = refused(sql);
    EXPECT_EQ(status, 400) << sql;
    EXPECT_EQ(message.rfind(NOT_ONE.second, 0), 0u) << sql << ": " << message;
  }
  // No file outside the database is read, nor a relation the database does not hold, in one line
  // of qel's before anything binds.
  const auto outside = refused("select * from read_csv('" + (dir / "profiles.yml") + "')");
  EXPECT_EQ(outside.first, 400);
  EXPECT_EQ(outside.second.rfind("run_sql refuses read_csv()", 0), 0u) << outside.second;
  const auto missing = refused("select * from missing");
  EXPECT_EQ(missing.first, 400);
  EXPECT_EQ(missing.second.rfind("run_sql refuses to read missing — qel holds no record", 0), 0u) << missing.second;
  // A query whose parse was judged clean hears DuckDB's own words of what does not bind.
  EXPECT_EQ(refused("select nothing from t"),
            std::make_pair(502, std::string("query failed: Referenced column \"nothing\" not found in "
                                            "FROM clause!")));
  qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
  EXPECT_EQ(con.query("select count(*) from t").rows[0][0], 600);
}

TEST_F(ChatSql, SqliteReadsOnlyOneSelect) {
  target("lite");
  EXPECT_EQ(qel::json_text(run("select x from t where x < 2 order by x")),
            R"({"columns": ["x"], "rows": [[0], [1]], "row_cap": 500})");
  EXPECT_EQ(run("select * from t").at("rows").size(), 500u);
  for (const char* sql : {"delete from t", "select 1; drop table t", "WITH d AS (SELECT 1) DELETE FROM t",
                          "select 1; -- fine\n select 2", "  "}) {
    const auto [status, message] = refused(sql);
    EXPECT_EQ(status, 400) << sql;
    EXPECT_EQ(message.rfind(NOT_ONE.second, 0), 0u) << sql << ": " << message;
  }
  EXPECT_EQ(run("select 1 as one; -- trailing note").at("rows"), Value::array({Value::array({1})}));
  const auto missing = refused("select * from missing");
  EXPECT_EQ(missing.first, 502);
  EXPECT_EQ(missing.second, "query failed: no such table: missing");
  EXPECT_EQ(qel::testing::SqliteFile(dir / "lite.db").scalar("select count(*) from t"), "600");
}

// An answer that stopped at the query service's cap says so; one that ended with the data does not.
TEST_F(ChatSql, RunSqlSaysWhenTheCapWasReached) {
  for (const char* name : {"duck", "lite"}) {
    target(name);
    ProjectIndex index(dir.path(), dir.path());
    const std::string many = std::string(name) == "duck"
                                 ? "select range as x from range(100000)"
                                 : "with recursive r(x) as (select 0 union all select x + 1 from r where x < 99999) "
                                   "select x from r";
    const Value capped = qel::portal::parlex::execute_tool(index, dir.path(), "run_sql", Value{{"sql", many}});
    EXPECT_EQ(capped.at("summary"), "500 row(s) (the cap of 500 was reached — narrow the query)") << name;
    const Value answer = qel::testing::content(capped);
    EXPECT_EQ(qel::testing::keys(answer),
              (std::vector<std::string>{"columns", "rows", "row_count", "truncated_for_context"}));
    EXPECT_EQ(answer.at("row_count"), 500);
    const Value whole = qel::portal::parlex::execute_tool(index, dir.path(), "run_sql",
                                                          Value{{"sql", "select x from t where x < 499"}});
    EXPECT_EQ(whole.at("summary"), "499 row(s)") << name;
  }
}

// Sources declared on other connections are read where they live, named as the tool's
// description says (source_name.table) or through dbt's source(); the default target still
// answers for its own tables.
TEST_F(ChatSql, RunSqlReadsSourcesWhereTheyLive) {
  target("duck");
  qel::testing::run_duckdb(dir / "books.duckdb", {"create table main.payments as select range as id from range(7)"});
  write_file(dir / "models/sources.yml",
             "version: 2\nsources:\n"
             "  - name: books__main\n    schema: main\n    meta: {connection: books}\n    tables: [{name: payments}]\n"
             "  - name: lite__main\n    schema: main\n    meta: {connection: lite}\n    tables: [{name: t}]\n"
             "  - name: gone__main\n    schema: main\n    meta: {connection: gone}\n    tables: [{name: x}]\n");
  qel::testing::dbt_parse(dir.path());
  ProjectIndex index(dir.path(), dir.path());
  const Value r = qel::portal::parlex::execute_tool(index, dir.path(), "run_sql",
                                                    Value{{"sql", "select count(*) as n from books__main.payments"}});
  EXPECT_EQ(r.at("summary"), "1 row(s)") << r;
  EXPECT_EQ(qel::testing::content(r).at("rows"), Value::array({Value::array({7})})) << r;
  EXPECT_EQ(run("select count(*) as n from {{ source('books__main', 'payments') }} where id > 2").at("rows"),
            Value::array({Value::array({4})}));
  EXPECT_EQ(run("select count(*) as n from lite__main.t").at("rows"), Value::array({Value::array({600})}));
  EXPECT_EQ(run("select count(*) as n from t").at("rows"), Value::array({Value::array({600})}));
  // Two engines in one query, and a connection the profile does not have: one-line refusals.
  const auto two = refused("select * from books__main.payments p join lite__main.t l on p.id = l.x");
  EXPECT_EQ(two.first, 400);
  EXPECT_NE(two.second.find("spans 2 engines"), std::string::npos) << two.second;
  const auto gone = refused("select * from gone__main.x");
  EXPECT_NE(gone.first, 0);
  EXPECT_EQ(gone.second.find('\n'), std::string::npos) << gone.second;
  EXPECT_NE(gone.second.find("gone"), std::string::npos) << gone.second;
  // Where it lives, its plan is judged.
  EXPECT_EQ(refused("delete from books__main.payments").second.rfind(NOT_ONE.second, 0), 0u);
  qel::duck::Connection con(qel::duck::Database::open(dir / "books.duckdb", {{"access_mode", "READ_ONLY"}}));
  EXPECT_EQ(con.query("select count(*) from main.payments").rows[0][0], 7);
}

TEST_F(ChatSql, TheDefaultTargetMustResolve) {
  write_file(dir / "profiles.yml", "p:\n  outputs:\n    duck:\n      type: duckdb\n      path: x.duckdb\n");
  EXPECT_EQ(refused("select 1").first, 404);
  target("nowhere");
  EXPECT_EQ(refused("select 1").first, 502);
  EXPECT_EQ(refused("drop table t").first, 502);
}

// On PostgreSQL the query is the one statement the server parses, judged and then run as it
// stands: its rows stop at the cap, and a second statement, a write or a statement the server
// cannot parse never runs.
TEST_F(ChatSql, PostgresRunsTheJudgedStatementAlone) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "needs scripts/with-postgres";
  PGconn* pg = PQconnectdb("");
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  PQclear(
      PQexec(pg, "DROP TABLE IF EXISTS chat_t; CREATE TABLE chat_t AS SELECT g AS x FROM generate_series(0, 599) g"));
  target("pg");
  EXPECT_EQ(qel::json_text(run("select x from chat_t where x < 2 order by x")),
            R"({"columns": ["x"], "rows": [[0], [1]], "row_cap": 500})");
  EXPECT_EQ(run("select * from chat_t").at("rows").size(), 500u);
  for (const char* sql :
       {"delete from chat_t", "select 1; drop table chat_t", "select 1) q; drop table chat_t; select * from (select 1",
        "with d as (delete from chat_t returning *) select * from d"}) {
    const auto [status, message] = refused(sql);
    EXPECT_EQ(status, 400) << sql;
    EXPECT_EQ(message.rfind(NOT_ONE.second, 0), 0u) << sql << ": " << message;
  }
  // The server's words reach the model only for a query judged: a failure while the server parses
  // one (a name it lacks) is qel's own line, what it would compute of the session is refused before
  // anything is planned, and a failure while a judged query runs is the server's.
  const std::pair<std::string, std::string> failures[] = {
      {"select nosuch from chat_t", "run_sql takes one read-only SELECT, and the server could not read"},
      {"select x from chat_t where x = current_setting('server_version')::int", "run_sql refuses current_setting()"},
      {"select 1 / (x - x) from chat_t", "division by zero"},
      {"select 1 / 0 from chat_t", "division by zero"}};
  for (const auto& [sql, says] : failures) {
    const std::string message = refused(sql).second;
    EXPECT_NE(message.find(says), std::string::npos) << sql << ": " << message;
    EXPECT_EQ(message.find(qel::testing::psql("show server_version")), std::string::npos) << message;
  }
  {
    // Beneath the allowlists, the engine refuses it itself.
    const chat::detail::ScopedAllowlistOff beneath;
    const auto cte = refused("with d as (delete from chat_t returning *) select * from d");
    EXPECT_EQ(cte.first, 502);
    EXPECT_EQ(cte.second.rfind("query failed: ", 0), 0u);
    EXPECT_NE(cte.second.find("read-only"), std::string::npos) << cte.second;
    EXPECT_EQ(cte.second.find(std::getenv("PGPASSWORD")), std::string::npos);
  }
  PGresult* count = PQexec(pg, "select count(*) from chat_t");
  EXPECT_STREQ(PQgetvalue(count, 0, 0), "600");
  PQclear(count);
  PQclear(PQexec(pg, "DROP TABLE chat_t"));
  PQfinish(pg);
}

// The query runs in a read-only session, and the functions that reach the server's files never
// leave qel: nothing moves, nothing is created, no file appears or is read on the server host.
TEST_F(ChatSql, PostgresRefusesWritesAndTheServersFiles) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "needs scripts/with-postgres";
  PGconn* pg = PQconnectdb("");
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  const auto one = [&](const std::string& sql) {
    PGresult* r = PQexec(pg, sql.c_str());
    std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  };
  one("DROP SEQUENCE IF EXISTS chat_s1; CREATE SEQUENCE chat_s1; SELECT nextval('chat_s1')");
  const std::string large_objects = one("select count(*) from pg_largeobject_metadata");
  const std::string exported = dir / "exported.bin";
  target("pg");
  struct Case {
    std::string sql;
    int status;
    std::string says;  // the refusal's text, or a piece of the engine's message
  };
  // Each is refused by what its plan calls, named, before anything runs.
  const std::vector<Case> cases = {
      {"select setval('chat_s1', 1000)", 400, "setval()"},
      {"select nextval('chat_s1')", 400, "nextval()"},
      {"with d as (select nextval('chat_s1') as n) select * from d", 400, "nextval()"},
      {"select lo_from_bytea(0, 'secret'::bytea)", 400, "lo_from_bytea()"},
      {"select loread(lo_open(1, 262144), 10)", 400, "lo"},
      {"select lo_export(lo_from_bytea(0, 'x'::bytea), '" + exported + "')", 400, "lo_"},
      {"select lo_import('" + dir / "profiles.yml" + "')", 400, "lo_import()"},
      {"select pg_read_file('" + dir / "profiles.yml" + "')", 400, "pg_read_file()"},
      {"select PG_CATALOG.Pg_Read_Binary_File('postgresql.conf')", 400, "pg_read_binary_file()"},
      {"select * from pg_ls_dir('.')", 400, "pg_ls_dir()"},
      {"select * from pg_ls_waldir()", 400, "pg_ls_waldir()"},
      {"select (pg_stat_file('postgresql.conf')).size", 400, "pg_stat_file()"},
      {"select \"pg_read_file\"('postgresql.conf')", 400, "pg_read_file()"},
      {"select U&\"pg\\005fread\\005ffile\"('postgresql.conf')", 400, "pg_read_file()"},
      {"select query_to_xml('select pg_' || 'read_file(''postgresql.conf'')', true, true, '')", 400, "query_to_xml()"},
      {"select set_config('default_transaction_read_only', 'off', false)", 400, "set_config()"},
  };
  for (const auto& c : cases) {
    const auto [status, message] = refused(c.sql);
    EXPECT_EQ(status, c.status) << c.sql << ": " << message;
    EXPECT_EQ(message.rfind(c.status == 400 ? "run_sql refuses " : "query failed: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << c.sql << ": " << message;
  }
  // A function the server does not have: the words of a query not judged are qel's own.
  EXPECT_EQ(refused("select * from dblink('dbname=x', 'select 1') as t(a int)").second.rfind(NOT_ONE.second, 0), 0u);
  {
    // Beneath the judgement, the read-only session refuses a sequence move itself.
    const chat::detail::ScopedAllowlistOff beneath;
    for (const std::string& sql : {cases[0].sql, cases[1].sql}) {
      const auto [status, message] = refused(sql);
      EXPECT_EQ(status, 502) << sql;
      EXPECT_NE(message.find("read-only"), std::string::npos) << sql << ": " << message;
    }
  }
  EXPECT_EQ(one("select last_value from chat_s1"), "1");
  EXPECT_EQ(one("select count(*) from pg_largeobject_metadata"), large_objects);
  EXPECT_FALSE(qel::paths::lexists(exported));
  // Reading still answers.
  EXPECT_EQ(run("select last_value from chat_s1").at("rows"), Value::parse("[[1]]"));
  one("DROP SEQUENCE chat_s1");
  PQfinish(pg);
}

// What the read-only session does not stop: functions that change the server outside the
// transaction (a replication slot, the statistics, a notification), the catalogs that hold
// password hashes; and a query the tool gave up on, which the server would go on running.
TEST_F(ChatSql, PostgresRefusesVolatileCallsAndSecretCatalogsAndStopsWhatItAbandons) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "needs scripts/with-postgres";
  PGconn* pg = PQconnectdb("");
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  const auto one = [&](const std::string& sql) {
    PGresult* r = PQexec(pg, sql.c_str());
    std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  };
  one("DROP TABLE IF EXISTS chat_c; CREATE TABLE chat_c AS SELECT 1 AS id");
  const std::string stats_reset =
      one("select coalesce(stats_reset::text, 'never') from pg_stat_database where datname = current_database()");
  target("pg");
  const struct {
    std::string sql;
    std::string refusal;  // how the refusal begins
  } refused_cases[] = {
      {"select pg_create_physical_replication_slot('qel_slot', true) from chat_c limit 1",
       "run_sql refuses pg_create_physical_replication_slot() \u2014 it may read more than its arguments"},
      {"select pg_stat_reset()", "run_sql refuses pg_stat_reset() \u2014 it reads the server's statistics"},
      {"select PG_CATALOG.pg_notify('c', 'x')", "run_sql refuses pg_notify() \u2014 it may read more"},
      {"select \"pg_notify\" /* a comment */ ('c', 'x')", "run_sql refuses pg_notify() \u2014 it may read more"},
      {"select pg_sleep(200)", "run_sql refuses pg_sleep() \u2014 it may read more"},
      {"select rolname, rolpassword from pg_authid",
       "run_sql refuses to read pg_catalog.pg_authid \u2014 it is no catalog"},
      {"select * from pg_catalog.\"pg_shadow\"", "run_sql refuses to read pg_catalog."},
      {"select * from pg_user_mappings", "run_sql refuses "},
      {"select count(*) from pg_largeobject", "run_sql refuses to read pg_catalog.pg_largeobject"},
  };
  for (const auto& c : refused_cases) {
    const auto [status, message] = refused(c.sql);
    EXPECT_EQ(status, 400) << c.sql;
    EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << c.sql << ": " << message;
  }
  EXPECT_EQ(one("select count(*) from pg_replication_slots where slot_name = 'qel_slot'"), "0");
  EXPECT_EQ(one("select coalesce(stats_reset::text, 'never') from pg_stat_database where datname = "
                "current_database()"),
            stats_reset);
  // The volatile functions that only read, and a name inside a literal, still answer.
  EXPECT_EQ(run("select random() < 2 as a, gen_random_uuid() is not null as b, clock_timestamp() is not null as c, "
                "timeofday() <> '' as d, 'pg_notify(' as e, now() is not null as f")
                .at("rows"),
            Value::parse(R"([[true, true, true, true, "pg_notify(", true]])"));

  // A query slow by its own work outlives the tool's limit: nothing of it stays on the server.
  {
    const chat::detail::ScopedChatSqlTimeout short_limit(2);
    const auto [status, message] = refused("select count(*) as n from generate_series(1, 10000000000) as g");
    EXPECT_EQ(status, 504) << message;
  }
  const std::string still =
      "select count(*) from pg_stat_activity where pid <> pg_backend_pid() and state = 'active' and query like "
      "'%generate_series(1, 10000000000)%'";
  for (int i = 0; i < 300 && one(still) != "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(one(still), "0");
  one("DROP TABLE chat_c");
  PQfinish(pg);
}

// The XML readers of whole tables, schemas and databases, a secret catalog named by its OID and a
// call that spends a transaction id never leave qel: through the tools' own driver, as the model
// asks, no password hash reaches what it reads.
TEST_F(ChatSql, PostgresRefusesTheXmlReadersAndTheSecretCatalogsByOid) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "needs scripts/with-postgres";
  target("pg");
  // Refused by what the plan calls and scans; a catalog's number is no read of that catalog.
  const std::pair<std::string, std::string> cases[] = {
      {"select table_to_xml(1260, true, false, '')", "run_sql refuses table_to_xml() "},
      {"select table_to_xml('1260'::regclass, true, false, '')", "run_sql refuses table_to_xml() "},
      {"select schema_to_xml('pg_catalog', true, false, '')", "run_sql refuses schema_to_xml() "},
      {"select table_to_xml(1418, true, false, '')", "run_sql refuses table_to_xml() "},
      {"select database_to_xml(true, false, '')", "run_sql refuses database_to_xml() "},
      {"select txid_current()", "run_sql refuses txid_current() "},
      {"select nspname from pg_namespace where oid = '1260'::regclass", ""},
      {"select starelid, stavalues1 from pg_statistic where starelid = 1",
       "run_sql refuses to read pg_catalog.pg_statistic \u2014 it is no catalog that only lists"},
  };
  std::string requests;
  for (const auto& [sql, why] : cases)
    requests += qel::json_text(Value{{"name", "run_sql"}, {"args", Value{{"sql", sql}}}}) + "\n";
  write_file(dir / "in.jsonl", requests);
  const auto done = qel::testing::run_toolcall(dir.path(), dir / "in.jsonl");
  ASSERT_EQ(done.code, 0) << done.err;
  const auto lines = qel::text::split(qel::text::strip(done.out), "\n");
  ASSERT_EQ(lines.size(), std::size(cases)) << done.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Value answer = qel::parse_json(lines[i]);
    EXPECT_EQ(answer.at("ok"), cases[i].second.empty()) << cases[i].first << ": " << answer;
    if (!cases[i].second.empty()) {
      EXPECT_EQ(qel::value_text(qel::testing::content(answer).at("error")).rfind(cases[i].second, 0), 0u)
          << cases[i].first << ": " << answer;
    }
  }
  const std::string hashes = qel::testing::psql("select string_agg(coalesce(rolpassword, ''), ' ') from pg_authid");
  for (const std::string& hash : qel::text::split(hashes, " ")) {
    if (hash.size() > 8) {
      EXPECT_EQ((done.out + done.err).find(hash), std::string::npos);
    }
  }
}

// A query of an engine in this process that never ends stops at the tool's own limit, on the
// process clock; once the tool has answered nothing of it runs on, and the file takes a writer.
TEST_F(ChatSql, AnEndlessQueryStopsAtTheToolsLimitOnDuckDbAndSqlite) {
  const auto clock = std::make_shared<qel::threads::ManualClock>();
  const qel::threads::ScopedClock on_manual_time(clock);
  const std::pair<std::string, std::string> cases[] = {
      {"lite", "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r"},
      {"duck", "SELECT count(*) FROM range(1000000000000000) t(x) WHERE x % 7 = 3"},
      {"duck", "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r"},
  };
  for (const auto& [where, sql] : cases) {
    target(where);
    std::pair<int, std::string> got;
    std::thread asking([&, sql = sql] { got = refused(sql); });
    EXPECT_TRUE(clock->wait_for_sleeper_until(clock->now() + 120)) << sql;
    clock->advance(std::chrono::seconds(120));
    asking.join();
    EXPECT_EQ(got, std::make_pair(504, std::string("run_sql stopped the query at its limit of 120 s"))) << sql;
  }
  qel::testing::SqliteFile(dir / "lite.db").exec("INSERT INTO t VALUES (600)");
  qel::duck::Connection(qel::duck::Database::open(dir / "wh.duckdb")).query("INSERT INTO t VALUES (600)");
  // A query within its time answers, and its watch ends with it.
  target("lite");
  EXPECT_EQ(run("select count(*) as n from t").at("rows"), Value::parse("[[601]]"));
  EXPECT_EQ(clock->sleepers(), 0u);
}

// Values far larger than anything the model may read are cut where they are read, and the rows
// stop at the read's byte bound, on every engine; the answer says which.
TEST_F(ChatSql, LargeValuesAreCutWhereTheyAreRead) {
  const std::string cut = "2 value(s) longer than 2 MiB cut where they were read";
  const std::string stopped = "the rows stopped at 4 MiB of values, more follow";
  struct Case {
    std::string where, sql;
    std::size_t rows;
    std::string note;
  };
  std::vector<Case> cases = {
      {"duck", "select repeat('x', 3000000) || 'TAIL' as s, 7 as n from range(2)", 2, cut},
      {"duck", "select repeat('y', 1000000) as s from range(10)", 5, stopped},
      {"lite",
       "select replace(hex(zeroblob(1500000)), '0', 'x') || 'TAIL' as s, 7 as n from (select 1 union all select 2)", 2,
       cut},
      {"lite",
       "with recursive r(i) as (select 1 union all select i + 1 from r where i < 10) "
       "select replace(hex(zeroblob(500000)), '0', 'y') as s from r",
       5, stopped},
  };
  if (qel::testing::have_postgres()) {
    cases.push_back({"pg", "select repeat('x', 3000000) || 'TAIL' as s, 7 as n from generate_series(1, 2)", 2, cut});
    cases.push_back({"pg", "select repeat('y', 1000000) as s from generate_series(1, 10)", 5, stopped});
  }
  for (const Case& c : cases) {
    target(c.where);
    ProjectIndex index(dir.path(), dir.path());
    const Value result = qel::portal::parlex::execute_tool(index, dir.path(), "run_sql", Value{{"sql", c.sql}});
    EXPECT_EQ(result.at("summary"), std::to_string(c.rows) + " row(s) (" + c.note + ")") << c.where << ": " << c.sql;
    const Value answer = qel::testing::content(result);
    EXPECT_EQ(answer.at("cut"), c.note) << c.where;
    ASSERT_EQ(answer.at("rows").size(), c.rows) << c.where;
    for (const Value& row : answer.at("rows")) {
      const std::string& s = row.at(0).get_ref<const std::string&>();
      EXPECT_EQ(s.size(), c.note == cut ? chat::CHAT_SQL_MAX_VALUE_BYTES : std::size_t{1000000}) << c.where;
      EXPECT_EQ(s.find("TAIL"), std::string::npos) << c.where;
      if (c.note == cut) {
        EXPECT_EQ(row.at(1), 7) << c.where;
      }
    }
  }
}

// The live query installs and loads no DuckDB extension: a function an extension would bring is
// refused before anything binds (beneath that judgement DuckDB names the function's extension in
// one line), nothing is fetched and nothing is written under HOME; the settings, which a query may
// read, say so.
TEST_F(ChatSql, DuckDbLoadsNoExtensionAndWritesNothingUnderHome) {
  std::filesystem::create_directories(dir / "home");
  env.set("HOME", dir / "home");
  target("duck");
  // No built-in of DuckDB's own that computes on its arguments alone: refused as the parse names it.
  EXPECT_EQ(refused("select * from sqlite_scan('ops.db', 'accounts')").second.rfind("run_sql refuses sqlite_scan()", 0),
            0u);
  EXPECT_EQ(refused("select * from read_csv('" + dir / "profiles.yml" + "')").first, 400);
  {
    // Beneath it, the engine's confinement holds alone.
    const chat::detail::ScopedAllowlistOff beneath;
    EXPECT_EQ(refused("select * from sqlite_scan('ops.db', 'accounts')"),
              std::make_pair(502, std::string("query failed: Catalog Error: Table Function with name \"sqlite_scan\" "
                                              "is not in the catalog, but it exists in the sqlite_scanner extension. "
                                              "(run_sql loads no DuckDB extension)")));
    EXPECT_EQ(refused("select * from read_csv('" + dir / "profiles.yml" + "')").first, 502);
    EXPECT_EQ(run("select name, value from duckdb_settings() where name in ('autoinstall_known_extensions', "
                  "'autoload_known_extensions', 'enable_external_access', 'lock_configuration') order by name")
                  .at("rows"),
              Value::parse(R"([["autoinstall_known_extensions", "false"], ["autoload_known_extensions", "false"],
                               ["enable_external_access", "false"], ["lock_configuration", "true"]])"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "home"));
}

// Whether the process `pid` is qel-sqlbox running the live query.
bool runs_the_query(pid_t pid) {
  try {
    const auto cmdline = qel::files::try_read_text("/proc/" + std::to_string(pid) + "/cmdline");
    const std::vector<std::string> argv = qel::text::split(cmdline.value_or(""), std::string(1, '\0'));
    if (argv.size() < 2) return false;
    const auto request = qel::files::try_read_text(argv[1] + "/request.json");
    return request && qel::parse_json(*request).value("task", "") == "query";
  } catch (const std::exception&) {
    return false;  // gone meanwhile
  }
}

// Waits for a live query's process to hold the lock file (a broken run gives up after a minute).
bool reader_holds(const std::string& lock) {
  for (int i = 0; i < 6000; ++i) {
    const auto reader = qel::yieldlock::reader_of(lock);
    if (reader && runs_the_query(*reader)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A run of the user's that must write the file ends the query that holds it, which says so in one
// line, and turns new queries away while it runs; then the file reads again. On DuckDB and SQLite.
TEST_F(ChatSql, TheUsersRunEndsTheQueryThatHoldsItsFile) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"duck", dir / "wh.duckdb", "SELECT count(*) FROM range(1000000000000000) t(x) WHERE x % 7 = 3"},
      {"lite", dir / "lite.db",
       "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r"},
  };
  for (const auto& [where, path, sql] : cases) {
    target(where);
    const std::string lock = qel::yieldlock::lock_file(dir.path(), path);
    std::pair<int, std::string> got;
    std::thread asking([&, sql = sql] { got = refused(sql); });
    ASSERT_TRUE(reader_holds(lock)) << where;
    {
      const qel::yieldlock::WriterClaim claim({lock}, std::chrono::milliseconds(100));
      asking.join();
      EXPECT_EQ(claim.ended(), 1u) << where;
      EXPECT_EQ(got, std::make_pair(409, "run_sql stopped the query: the user's own run needs " + path +
                                             "; ask again once it has ended"));
      EXPECT_EQ(refused("select count(*) from t"),
                std::make_pair(409, "run_sql cannot read " + path +
                                        " now: the user's own run is writing it; ask again once it has ended"));
    }
    EXPECT_EQ(run("select count(*) as n from t").at("rows"), Value::parse("[[600]]")) << where;
  }
}

// Questions at once share the one memory budget of the assistant's query processes: while it is
// held, four queries wait their turn (none has a process that holds the file), and once it is
// free each is answered in turn.
TEST_F(ChatSql, QueriesAtOnceWaitTheirTurnForTheMemoryTheyShare) {
  namespace box = qel::portal::sqlbox_client;
  target("duck");
  const std::string lock = qel::yieldlock::lock_file(dir.path(), dir / "wh.duckdb");
  std::optional<box::MemoryShare> held;
  held.emplace(box::QUERY_MEMORY_BUDGET_BYTES, std::chrono::seconds(1));
  std::vector<Value> answers(4);
  std::vector<std::thread> asking;
  for (std::size_t i = 0; i < answers.size(); ++i)
    asking.emplace_back([&, i] { answers[i] = run("select count(*) as n from t"); });
  ASSERT_TRUE(qel::testing::wait_until([] { return box::detail::budget_state().waiting == 4; }));
  EXPECT_EQ(qel::yieldlock::reader_of(lock), std::nullopt);
  held.reset();
  for (std::thread& t : asking) t.join();
  for (const Value& answer : answers) EXPECT_EQ(answer.at("rows"), Value::parse("[[600]]"));
  EXPECT_EQ(box::detail::budget_state().held, 0u);
}

// The process's resident memory in bytes, now ("VmRSS") or at its peak ("VmHWM").
std::size_t memory_bytes(const std::string& field) {
  for (const std::string& line : qel::text::splitlines(qel::testing::read_file("/proc/self/status")))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// How far the process's resident memory grows while `run` runs; nullopt where the kernel does not
// let the peak be reset.
std::optional<std::size_t> growth(const std::function<void()>& run) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    if (!reset) return std::nullopt;
  }
  const std::size_t before = memory_bytes("VmRSS");
  run();
  const std::size_t peak = memory_bytes("VmHWM");
  return peak > before ? peak - before : 0;
}

// The peak resident memory of the largest child this process has waited for, in bytes.
std::size_t children_peak_bytes() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// A query whose answer would take gigabytes costs the suite with the query's process about what
// DuckDB's own chunk costs (the same query read keeping the first bytes of each value): no answer
// is held whole.
TEST_F(ChatSql, AHugeAnswerCostsAboutTheEnginesOwnChunk) {
  target("duck");
  ProjectIndex index(dir.path(), dir.path());
  const std::string sql = "select repeat('x', 5000000) as s from range(20)";
  const auto tool = [&] {
    return qel::portal::parlex::execute_tool(index, dir.path(), "run_sql", Value{{"sql", sql}});
  };
  const auto plain = [&] {
    qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb", {{"access_mode", "READ_ONLY"}}));
    EXPECT_EQ(con.query_one_select(sql, qel::readbound::Bound{0, 16, 0}).rows.size(), 20u);
  };
  tool();  // the engine and the tools warmed up
  Value answer;
  const std::optional<std::size_t> floor = growth(plain);
  const std::optional<std::size_t> own = growth([&] { answer = tool(); });
  if (!floor || !own) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  EXPECT_EQ(answer.at("summary"),
            "2 row(s) (2 value(s) longer than 2 MiB cut where they were read; the rows stopped at 4 MiB of values, "
            "more follow)");
  EXPECT_LT(answer.at("content").get_ref<const std::string&>().size(), chat::CHAT_SQL_MAX_BYTES + 1024);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory in the query's process is no measure of its answer's cost";
#endif
  // 100 MB of values against the chunk that holds them: the answer and the query's process (its
  // libraries loaded) add a few tens of MiB.
  EXPECT_GT(*floor, std::size_t{50} << 20);
  EXPECT_LT(*own + children_peak_bytes(), *floor * 3 / 2 + (std::size_t{64} << 20))
      << "floor " << *floor << ", own " << *own << ", query's process " << children_peak_bytes();
}

// A query whose values its process cannot hold ends in one line at the memory limit, on every
// engine, and the suite with the query's process grows by far less than a GiB.
TEST_F(ChatSql, AQueryPastTheMemoryLimitEndsInOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory alone passes the limit, which is not set under one";
#endif
  std::vector<std::pair<std::string, std::string>> cases = {
      {"duck", "select repeat('x', 100000000) as s from range(20)"},
      {"lite", "select hex(zeroblob(300000000)) as s"},
  };
  // (A server's rows arrive one at a time, each within the bound of what is kept: one row of 600 MB
  // is what its process cannot hold.)
  if (qel::testing::have_postgres())
    cases.emplace_back("pg", "select repeat('x', 300000000) as a, repeat('y', 300000000) as b");
  for (const auto& [where, sql] : cases) {
    target(where);
    const std::optional<std::size_t> own = growth([&, sql = sql] {
      EXPECT_EQ(refused(sql), std::make_pair(422, std::string("run_sql stopped the query: it needs more memory "
                                                              "than a query's 512 MiB")))
          << where;
    });
    if (own) {
      EXPECT_LT(*own + children_peak_bytes(), std::size_t{1} << 30) << where;
    }
  }
  EXPECT_LT(children_peak_bytes(), chat::CHAT_SQL_MAX_MEMORY_BYTES + (std::size_t{64} << 20));
}

// The tools reach the live query through the chat module's registration, here and in toolcall.
TEST_F(ChatSql, ToolcallAnswersEachLine) {
  target("duck");
  write_file(dir / "in.jsonl",
             "{\"name\": \"run_sql\", \"args\": {\"sql\": \"select count(*) AS n from t\"}}\n"
             "{\"name\": \"run_sql\", \"args\": {\"sql\": \"delete from t\"}}\n"
             "{\"name\": \"run_sql\", \"args\": {\"sql\": \"create table u as select 1 as a\"}}\n"
             "{\"name\": \"project_state\"}\n"
             "{\"tools_for_mode\": \"plan\"}\n"
             "{\"new_proposal\": \"run\", \"fields\": {\"command\": \"nosuchverb\"}}\n"
             "{\"stored\": null}\n"
             "{\"apply\": \"000000000000\"}\n");
  const auto done = qel::testing::run_toolcall(dir.path(), dir / "in.jsonl");
  ASSERT_EQ(done.code, 0) << done.err;
  const auto lines = qel::text::split(qel::text::strip(done.out), "\n");
  ASSERT_EQ(lines.size(), 8u) << done.out;
  EXPECT_EQ(
      lines[0],
      R"x({"ok": true, "summary": "1 row(s)", "content": "{\"columns\": [\"n\"], \"rows\": [[600]], \"row_count\": 1, \"truncated_for_context\": false}"})x");
  // A refusal in the user's words, never the parser's.
  for (const std::size_t write : {1U, 2U})
    EXPECT_EQ(qel::testing::content(qel::parse_json(lines[write])).at("error"), "run_sql takes one read-only SELECT")
        << lines[write];
  EXPECT_EQ(lines[3], R"({"raised": "args must be a JSON object"})");
  EXPECT_EQ(qel::parse_json(lines[4]).size(), 15u);
  const Value record = qel::parse_json(lines[5]);
  EXPECT_EQ(record.at("kind"), "run");
  EXPECT_EQ(qel::parse_json(lines[6]), Value::array({record}));
  EXPECT_EQ(lines[7], R"({"status": 404, "error": "proposal expired or unknown \u2014 ask Ozmer again"})");
}

}  // namespace
