// The assistant's live query never reads a relation whose rows may hold a value the masks hide in a
// form they cannot find (its SQL takes one, or it is built on one, or it is a view on one), nor the
// catalogs' SQL text: a query computes (reverse, hex, base64, one character a row) and no mask
// follows a function. Real DuckDB and SQLite files and, beside scripts/with-postgres, PostgreSQL
// through the transfer tool; each query goes through the run_sql tool.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/parlex_tools.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/taint.hpp"
#include "support/testing.hpp"

using qel::Value;
using qel::testing::content;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

const std::string TAINT_OPAQUE = "Opq-Value-91357";
const std::string STRIPE = "sk_live_51HxQ2eLkq8ZrT";

// A query and what its answer must be: refused naming `named`, or answered when it is "".
struct TaintRow {
  std::string sql;
  std::string named;
};

// A manifest node of the project "shop" (what the index reads of dbt's manifest.json).
Value node(const std::string& name, const std::string& schema, const std::string& raw, const std::string& compiled,
           const std::vector<std::string>& parents = {}) {
  Value depends = Value::array();
  for (const std::string& p : parents) depends.push_back("model.shop." + p);
  return fields({{"resource_type", "model"},
                 {"name", name},
                 {"alias", name},
                 {"schema", schema},
                 {"raw_code", raw},
                 {"compiled_code", compiled},
                 {"depends_on", fields({{"nodes", depends}})},
                 {"config", fields({{"materialized", "table"}})}});
}

class ChatTaint : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path());
    env.unset("DBT_PROFILES_DIR");
    env.set("OPAQUE_X", TAINT_OPAQUE);
    qel::testing::use_sling_standin(env, home.path());
    write_file(dir / "dbt_project.yml",
               "name: shop\nprofile: shop\nmodel-paths: [models]\nvars:\n  stripe_api_key: " + STRIPE + "\n");
  }

  void profile(const Value& output) {
    Value profiles = Value::object();
    profiles["shop"] = Value{{"target", "dev"}, {"outputs", Value{{"dev", output}}}};
    write_file(dir / "profiles.yml", qel::dump_yaml(profiles));
  }
  // What qel records of relations it built clean on the profile's output (the record alone tells
  // that a relation is clean).
  void recorded_clean(const std::vector<std::string>& names, const std::string& schema) {
    const qel::integration::linkwright::Linkwright mapper(dir.path());
    const std::string where = qel::integration::linkwright::identity_of(mapper.map_to_sling_url("shop", "dev"));
    std::vector<qel::utils::taint::Entry> entries;
    for (const std::string& name : names) {
      qel::utils::taint::Entry e;
      e.key = {where, schema, name};
      entries.push_back(e);
    }
    qel::utils::taint::settle(dir.path(), entries, 0);
  }
  void manifest(const Value& nodes) {
    write_file(
        dir / "target/manifest.json",
        qel::json_text(fields(
            {{"metadata", fields({{"dbt_schema_version", "v12"}})}, {"nodes", nodes}, {"sources", Value::object()}})));
  }

  // Runs each row's query through the run_sql tool and checks its answer; no answer holds any
  // spelling of the hidden values.
  void expect_rows(const std::vector<TaintRow>& rows) {
    qel::utils::project::ProjectIndex index(dir.path(), dir.path());
    for (const TaintRow& row : rows) {
      SCOPED_TRACE(row.sql);
      const Value r = qel::portal::parlex::execute_tool(index, dir.path(), "run_sql", fields({{"sql", row.sql}}));
      const std::string shown = r.dump();
      for (const std::string& value : {TAINT_OPAQUE, STRIPE}) {
        std::vector<std::string> forms = qel::testing::secret_forms(value);
        std::string hex;
        for (const unsigned char c : value) hex += fmt_hex(c);
        forms.push_back(hex);
        forms.push_back(qel::text::lower(hex));
        for (const std::string& form : forms) EXPECT_EQ(shown.find(form), std::string::npos) << form << " in " << r;
      }
      if (row.named.empty()) {
        EXPECT_EQ(r.at("ok"), true) << r;
        continue;
      }
      ASSERT_EQ(r.at("ok"), false) << r;
      const std::string error = content(r).at("error");
      // Refused, or not bound at all where the engine refuses it itself.
      EXPECT_TRUE(error.starts_with("run_sql refuses") || error.starts_with("query failed: ")) << error;
      EXPECT_NE(error.find(row.named), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
  static std::string fmt_hex(unsigned char c) {
    static const char* const DIGITS = "0123456789ABCDEF";
    return {DIGITS[c >> 4], DIGITS[c & 15]};
  }

  EnvGuard env;
  TempDir home, dir;
};

// A project built by dbt on DuckDB: a view that prints an environment value the masks hide, a
// table that prints a secret var, a table built on the view, a clean table; then a view and a
// macro of the user's own, made by hand on the file, that read the view.
TEST_F(ChatTaint, DuckDbRefusesWhatTakesAHiddenValueWhatIsBuiltOnItAndTheSqlText) {
  profile(Value{{"type", "duckdb"}, {"path", dir / "wh.duckdb"}});
  write_file(dir / "models/o.sql",
             "{{ config(materialized='view') }}\nselect '{{ env_var(\"OPAQUE_X\", \"none\") }}' as o\n");
  write_file(dir / "models/k.sql", "{{ config(materialized='table') }}\nselect '{{ var(\"stripe_api_key\") }}' as k\n");
  write_file(dir / "models/secret_o.sql", "select * from {{ ref('o') }}\n");
  write_file(dir / "models/down.sql", "{{ config(materialized='table') }}\nselect o as d from {{ ref('o') }}\n");
  write_file(dir / "models/plain.sql", "{{ config(materialized='table') }}\nselect 1 as id, 'visible' as v\n");
  const auto built =
      qel::testing::run_qel({"run", "--profiles-dir", dir.path()}, {{"QEL_DBT", QEL_DBT_STANDIN}}, dir.path());
  ASSERT_EQ(built.code, 0) << built.out << built.err;
  qel::testing::run_duckdb(dir / "wh.duckdb",
                           {"create view hand as select o from o", "create macro peek() as (select max(o) from o)"});
  expect_rows({
      {"select reverse(o) from o", "main.o"},
      {"select to_base64(encode(o)) from main.o", "main.o"},
      {"select hex(o) from {{ ref('o') }}", "main.o"},
      {"select unnest(string_split(o, '')) as c from o", "main.o"},
      {"with x as (select * from o) select reverse(o) from x", "main.o"},
      {"select reverse(k) from k", "main.k"},
      {"select reverse(o) from secret_o", "main.o — its SQL takes the environment variable 'OPAQUE_X'"},
      {"select reverse(d) from down", "main.down"},
      {"select reverse(o) from hand", "main.o"},
      {"select reverse(peek())", "peek()"},
      {"select * from query_table('o')", "query_table()"},
      {"select reverse(sql) from duckdb_views()", "duckdb_views"},
      {"select sql from duckdb_views where not internal", "duckdb_views"},
      {"select view_definition from information_schema.views", "duckdb_views()"},
      {"select sql from sqlite_master", "duckdb_tables()"},
      {"select pg_get_viewdef(1)", "duckdb_views()"},
      {"select id, reverse(v) from plain", ""},
      {"select table_name from information_schema.tables order by 1", ""},
  });
}

// What the project does not know is refused, naming it, and only built-ins that compute on their
// arguments are called: a table made by hand, a seed whose file holds a token (loaded by dbt, so
// judged from its file), the session's settings and variables; common table expressions, table
// functions that compute rows, window functions and the catalog's names still answer.
TEST_F(ChatTaint, OnlyWhatTheProjectKnowsCleanIsReadAndOnlyListedFunctionsAreCalled) {
  const std::string unknown = " — qel holds no record of what it holds";
  // DuckDB.
  profile(Value{{"type", "duckdb"}, {"path", dir / "wh.duckdb"}});
  write_file(dir / "models/plain.sql", "{{ config(materialized='table') }}\nselect 1 as id, 'visible' as v\n");
  write_file(dir / "seeds/tokens.csv", "id,t\n1," + STRIPE + "\n");
  const auto built =
      qel::testing::run_qel({"build", "--profiles-dir", dir.path()}, {{"QEL_DBT", QEL_DBT_STANDIN}}, dir.path());
  ASSERT_EQ(built.code, 0) << built.out << built.err;
  qel::testing::run_duckdb(dir / "wh.duckdb", {"create table handmade as select 'kept' as x"});
  expect_rows({
      {"select reverse(t) from tokens", "main.tokens — its file holds a value the masks hide"},
      {"select x from handmade", "handmade" + unknown},
      {"select x from main.handmade", "main.handmade" + unknown},
      {"select current_setting('threads')", "current_setting()"},
      {"select * from duckdb_settings()", "duckdb_settings()"},
      {"select * from read_text('profiles.yml')", "read_text()"},
      {"with x as (select * from plain) select upper(v), count(*) over () from x", ""},
      {"select i, v from range(3) r(i), plain", ""},
      {"select * from generate_series(1, 3), unnest([1, 2])", ""},
      {"select v, list_transform([1, 2], e -> e * 2), regexp_replace(v, 'i', 'I'), date_trunc('day', now()) "
       "from main.plain",
       ""},
      {"select table_name from information_schema.tables where table_schema = 'main'", ""},
  });
  // SQLite.
  profile(Value{{"type", "sqlite"}, {"schemas_and_paths", {{"main", dir / "lite.db"}}}, {"schema", "main"}});
  manifest(fields({{"model.shop.clean", node("clean", "main", "select 1 as id", "select 1 as id")}}));
  qel::testing::run_sqlite(dir / "lite.db",
                           "create table clean as select 1 as id; create table handmade as select 'kept' as x;");
  recorded_clean({"clean"}, "main");
  expect_rows({
      {"select x from handmade", "main.handmade" + unknown},
      // A common table expression of another scope hides no table of its name.
      {"select x from (with handmade as (select 1 as x) select 1) q, handmade", "main.handmade" + unknown},
      // A table opened whose columns no one reads: its rows still count.
      {"select count(*) from clean, handmade", "main.handmade" + unknown},
      {"select clean.* from clean, main.handmade", "main.handmade" + unknown},
      {"with c as (select 1 as v) select count(*) from clean, c", ""},
      {"select count(*) from clean, json_each('[1, 2]')", ""},
      {"select sqlite_version()", "sqlite_version()"},
      {"select * from pragma_database_list", "pragma_database_list()"},
      {"with recursive r(i) as (select 1 union all select i + 1 from r where i < 3) select i, id from r, clean", ""},
      {"select value from json_each('[1, 2]'), clean", ""},
      {"select name from pragma_table_info('clean')", ""},
      {"select name from sqlite_master", ""},
      {"select upper(hex(id)), row_number() over () from clean", ""},
  });
}

// SQLite tells which tables and views a statement reads, through views too, and which column of
// sqlite_schema: its SQL text is refused, its names are not.
TEST_F(ChatTaint, SqliteRefusesWhatItsAuthorizerSeesReadingAHiddenValue) {
  profile(Value{{"type", "sqlite"}, {"schemas_and_paths", {{"main", dir / "lite.db"}}}, {"schema", "main"}});
  manifest(fields(
      {{"model.shop.o",
        node("o", "main", "select '{{ env_var(\"OPAQUE_X\") }}' as o", "select '" + TAINT_OPAQUE + "' as o")},
       {"model.shop.v2", node("v2", "main", "select o from {{ ref('o') }}", "select o from \"main\".\"o\"", {"o"})},
       {"model.shop.clean", node("clean", "main", "select 1 as id", "select 1 as id")},
       // Parsed, never compiled: a macro of the project reads a variable it is handed.
       {"model.shop.via", node("via", "main", "select '{{ read_env(\"OPAQUE_X\") }}' as v", "")}}));
  write_file(dir / "macros/read_env.sql", "{% macro read_env(name) %}{{ env_var(name) }}{% endmacro %}\n");
  qel::testing::run_sqlite(dir / "lite.db",
                           "create view o as select '" + TAINT_OPAQUE +
                               "' as o; create table v2 as select o from o; create view hand as select o from v2; "
                               "create table clean as select 1 as id; create table via as select o as v from o;");
  recorded_clean({"clean"}, "main");
  expect_rows({
      {"select hex(o) from o", "main.o"},
      {"select substr(o, 2) from v2", "main.v2"},
      {"select * from hand", "main.v2"},
      {"select (select group_concat(o, '') from main.o)", "main.o"},
      {"select hex(v) from via", "main.via — its SQL takes a value qel cannot name"},
      {"select sql from sqlite_master", "sqlite_schema.sql"},
      {"select name from sqlite_master order by 1", ""},
      {"select id from clean", ""},
  });
}

// A value the masks hide only in a relation's compiled SQL (a package's macro printed it) is found
// among the SQL's literals; a relation named from a hidden value is no data of the relations that
// read it, but the catalog that lists names is refused.
TEST_F(ChatTaint, ARelationNamedFromAHiddenValueClosesTheCatalogNotItsReaders) {
  profile(Value{{"type", "duckdb"}, {"path", dir / "wh.duckdb"}});
  // The files the manifest was parsed from: a package's macro prints the value, which no proposal check
  // reads.
  write_file(dir / "dbt_packages/pkg/macros/opaque.sql",
             "{% macro opaque() %}{{ env_var('OPAQUE_X') }}{% endmacro %}\n");
  write_file(dir / "models/lit.sql", "select '{{ pkg.opaque() }}' as c\n");
  write_file(dir / "models/named.sql", "{{ config(alias=env_var('OPAQUE_X')) }}select 1 as id\n");
  write_file(dir / "models/reader.sql", "select id from {{ ref('named') }}\n");
  Value named = node("named", "main", "{{ config(alias=env_var('OPAQUE_X')) }}select 1 as id", "select 1 as id");
  named["alias"] = TAINT_OPAQUE;
  manifest(fields({{"model.shop.lit",
                    node("lit", "main", "select '{{ pkg.opaque() }}' as c", "select '" + TAINT_OPAQUE + "' as c")},
                   {"model.shop.named", named},
                   {"model.shop.reader", node("reader", "main", "select id from {{ ref('named') }}",
                                              "select id from \"wh\".\"main\".\"" + TAINT_OPAQUE + "\"", {"named"})}}));
  qel::testing::run_duckdb(dir / "wh.duckdb", {"create table lit as select '" + TAINT_OPAQUE + "' as c",
                                               "create table \"" + TAINT_OPAQUE + "\" as select 1 as id",
                                               "create table reader as select 1 as id"});
  recorded_clean({"reader"}, "main");
  expect_rows({
      {"select reverse(c) from lit", "main.lit"},
      {"select id + 1 from reader", ""},
      {"select reverse(table_name) from information_schema.tables", "duckdb_tables()"},
      {"select reverse(table_name) from duckdb_columns()", "duckdb_columns"},
      {"select * from (show tables)", "duckdb_tables()"},
  });
}

// On PostgreSQL the server's own catalog names the views built on such a relation, however far
// down, and the functions and operators a query calls; its SQL text is refused there too.
TEST_F(ChatTaint, PostgresRefusesTheViewsOnARelationThatHoldsAHiddenValue) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "needs scripts/with-postgres";
  PGconn* pg = PQconnectdb("");
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
  PQclear(PQexec(pg,
                 "DROP OPERATOR IF EXISTS public.@@@ (int, int); DROP FUNCTION IF EXISTS chat_taint_plus(int, int), "
                 "chat_taint_f(int); DROP FUNCTION IF EXISTS chat_taint_attr(chat_taint_clean)"));
  PQclear(
      PQexec(pg, ("DROP VIEW IF EXISTS chat_taint_far, chat_taint_hand; DROP TABLE IF EXISTS chat_taint_o, "
                  "chat_taint_clean; CREATE TABLE chat_taint_o AS SELECT '" +
                  TAINT_OPAQUE +
                  "'::text AS o; CREATE VIEW chat_taint_hand AS SELECT o FROM chat_taint_o; CREATE VIEW chat_taint_far "
                  "AS SELECT upper(o) AS u FROM chat_taint_hand; CREATE TABLE chat_taint_clean AS SELECT 1 AS id")
                     .c_str()));
  Value output = qel::testing::postgres_output();
  output["schema"] = "public";
  profile(output);
  manifest(fields(
      {{"model.shop.chat_taint_o", node("chat_taint_o", "public", "select '{{ env_var(\"OPAQUE_X\") }}'::text as o",
                                        "select '" + TAINT_OPAQUE + "'::text as o")},
       {"model.shop.chat_taint_clean", node("chat_taint_clean", "public", "select 1 as id", "select 1 as id")}}));
  recorded_clean({"chat_taint_clean"}, "public");
  expect_rows({
      {"select md5(o) from public.chat_taint_o", "public.chat_taint_o"},
      {"select reverse(u) from chat_taint_far", "public.chat_taint_o"},
      {"select definition from pg_views where viewname like 'chat_taint%'", "pg_get_viewdef()"},
      {"select pg_get_viewdef('chat_taint_hand'::regclass)", "pg_get_viewdef()"},
      {"select id from chat_taint_clean", ""},
  });
  // The server's catalog tells which functions and operators a query calls: pg_catalog's own
  // built-ins that compute on their arguments pass, the rest is refused by name.
  PQclear(
      PQexec(pg,
             "CREATE FUNCTION chat_taint_f(x int) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT x'; "
             "CREATE FUNCTION chat_taint_attr(c chat_taint_clean) RETURNS text STABLE LANGUAGE sql AS "
             "'SELECT max(o) FROM chat_taint_o'; CREATE FUNCTION chat_taint_plus(a int, b int) RETURNS int IMMUTABLE "
             "LANGUAGE sql AS 'SELECT a + b'; CREATE OPERATOR public.@@@ (leftarg = int, rightarg = int, function = "
             "chat_taint_plus)"));
  expect_rows({
      {"select now() is not null, to_char(now(), 'YYYY') <> '', concat('a', id), format('%s', id), upper('x'), "
       "date_trunc('day', now()) is not null, count(*) over (), random() < 2 from chat_taint_clean",
       ""},
      {"select * from generate_series(1, 3) g, chat_taint_clean", ""},
      {"select current_setting('server_version')", "current_setting()"},
      {"select version()", "version()"},
      {"select count(*) from pg_stat_get_backend_idset() s", "pg_stat_get_backend_idset()"},
      {"select chat_taint_f(id) from chat_taint_clean", "chat_taint_f()"},
      {"select c.chat_taint_attr from chat_taint_clean c", "chat_taint_attr"},
      {"select id @@@ 1 from chat_taint_clean", "operator public.@@@"},
  });
  PQclear(PQexec(pg,
                 "DROP OPERATOR public.@@@ (int, int); DROP FUNCTION chat_taint_plus(int, int), "
                 "chat_taint_attr(chat_taint_clean), chat_taint_f(int)"));
  PQclear(PQexec(pg, "DROP VIEW chat_taint_far, chat_taint_hand; DROP TABLE chat_taint_o, chat_taint_clean"));
  PQfinish(pg);
}

}  // namespace
