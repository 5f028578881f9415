// The everyday questions of an analyst, as the model asks them through run_sql, answer on every
// engine the live query reads: dates, windows, joins, DESCRIBE, SHOW TABLES, SUMMARIZE, PIVOT, a
// FROM-first query, length, lists, JSON and the catalogs of names. The project's relations are
// declared sources of each connection, so each is known clean; what the engine binds decides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/yaml.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/parlex_tools.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

using qel::Value;
using qel::testing::content;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Gives each test a temporary home and dbt project, and asks the run_sql tool real queries against
// real databases. A test first creates its tables, then calls target(), which writes the profile
// and the sources and parses the project, and then expect_answers(), which opens a new project
// index over those files. Extra models therefore have to be written before target(), or be
// followed by another parse. The tests check whether a query is answered or refused and what a
// refusal says; the rows themselves are not compared.
class ChatEveryday : public ::testing::Test {
 protected:
  // HOME points at a temporary directory and DBT_PROFILES_DIR is unset, so a profile belonging to
  // whoever runs the tests cannot replace the one written into the project. The profile name shop
  // has to match the key that target() writes.
  void SetUp() override {
    env.set("HOME", home.path());
    env.unset("DBT_PROFILES_DIR");
    qel::testing::use_sling_standin(env, home.path());
    write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  }

  // profiles.yml with `target` as the default, and the sources of each engine's tables.
  void target(const std::string& name) {
    // Both file databases are outputs whatever the default target is, so a test can have DuckDB as
    // its default and still reach SQLite through a source. The Postgres output is added just when
    // a server is there, so a test that asks for target "pg" has to skip first without one.
    Value outputs = Value::object();
    outputs["duck"] = Value{{"type", "duckdb"}, {"path", dir / "wh.duckdb"}};
    outputs["lite"] = Value{{"type", "sqlite"}, {"schemas_and_paths", {{"main", dir / "lite.db"}}}, {"schema", "main"}};
    if (qel::testing::have_postgres()) {
      outputs["pg"] = qel::testing::postgres_output();
      // Replaces the schema that postgres_output() gives, so that it agrees with the schema
      // pg_shop declares below.
      outputs["pg"]["schema"] = "public";
    }
    Value profiles = Value::object();
    profiles["shop"] = Value{{"target", name}, {"outputs", outputs}};
    write_file(dir / "profiles.yml", qel::dump_yaml(profiles));
    // The same source lists are written for each test, even where a test creates fewer tables.
    // Both file engines have an orders and a customers table; meta.connection is what ties each
    // source to its output.
    std::string sources =
        "version: 2\nsources:\n"
        "  - name: duck_shop\n    schema: main\n    meta: {connection: duck}\n"
        "    tables: [{name: orders}, {name: customers}, {name: order_totals}]\n"
        "  - name: lite_shop\n    schema: main\n    meta: {connection: lite}\n"
        "    tables: [{name: orders}, {name: customers}]\n";
    // Same condition as for the pg output above, so no source names a connection that the profile
    // lacks.
    if (qel::testing::have_postgres())
      sources +=
          "  - name: pg_shop\n    schema: public\n    meta: {connection: pg}\n"
          "    tables: [{name: ev_orders}, {name: ev_customers}]\n";
    write_file(dir / "models/sources.yml", sources);
    // Comes last because it reads the files just written, together with the models a test put
    // there before calling target().
    qel::testing::dbt_parse(dir.path());
  }

  // Runs each query through the run_sql tool: every one answers.
  void expect_answers(const std::vector<std::string>& queries) {
    // A new index on each call, so queries after a change to the project do not depend on what an
    // earlier index had read.
    qel::utils::project::ProjectIndex index(dir.path(), dir.path());
    for (const std::string& sql : queries) {
      // EXPECT and not ASSERT: one refused query is reported with its SQL and summary, and the
      // rest of the list still runs.
      const Value r = qel::portal::parlex::execute_tool(index, dir.path(), "run_sql", Value{{"sql", sql}});
      EXPECT_EQ(r.at("ok"), true) << sql << "\n  " << r.at("summary") << "\n  " << content(r);
    }
  }

  // Members are destroyed in reverse order, so both directories go before env does.
  EnvGuard env;
  TempDir home, dir;
};

TEST_F(ChatEveryday, TheAnalystsQueriesAnswerOnDuckDb) {
  // The rows leave edge cases for the queries: customer 3 has no order, so the left join counts 0
  // for Cy, and order 3 has empty lists in both tags and items. Customer 1 has orders of 12.50 and
  // 3.00, so order_totals gives 15.50, and the qualify query keeps order 1 for that customer and
  // order 3 for customer 2.
  qel::testing::run_duckdb(
      dir / "wh.duckdb",
      {"create table customers(id int, name varchar, country varchar, signup date)",
       "insert into customers values (1, 'Ana', 'NL', date '2024-01-05'), (2, 'Bo', 'SE', date '2024-02-11'), "
       "(3, 'Cy', 'NL', date '2024-03-20')",
       "create table orders(id int, customer_id int, amount decimal(10, 2), status varchar, ordered_at timestamp, "
       "tags varchar[], payload json)",
       "insert into orders values (1, 1, 12.50, 'open', timestamp '2024-03-01 10:00:00', ['gift', 'rush'], "
       "'{\"channel\": \"web\", \"items\": [1, 2]}'), (2, 1, 3.00, 'shipped', timestamp '2024-03-15 09:30:00', "
       "['rush'], '{\"channel\": \"shop\", \"items\": [3]}'), (3, 2, 40.00, 'open', timestamp '2024-04-02 18:00:00', "
       "[], '{\"channel\": \"web\", \"items\": []}')",
       "create view order_totals as select customer_id, sum(amount) as total from orders group by customer_id",
       // Another program's table of the same name in a schema of its own: no bare name reaches it.
       "create schema other2", "create table other2.orders as select 'kept' as note"});
  target("duck");
  // Several queries depend on the current time, which is one reason to check for an answer and not
  // for rows. The pivot comes with and without an IN list: without one, DuckDB has to read the
  // distinct statuses, here open and shipped, before it knows the columns. try_cast(status as
  // integer) yields null for each of these texts where a plain cast would raise an error.
  expect_answers({
      // Counts, groups, dates.
      "select count(*) from orders",
      "select * from orders order by id limit 5",
      "select status, count(*), sum(amount) from orders group by status order by 1",
      "select date_trunc('month', ordered_at) as m, sum(amount) from orders group by 1 order by 1",
      "select strftime(ordered_at, '%Y-%m-%d') as d, dayname(ordered_at), extract(year from ordered_at) from orders",
      "select ordered_at + interval 1 day, age(ordered_at), date_diff('day', ordered_at, now()) from orders",
      "select year(ordered_at), month(ordered_at), week(ordered_at), quarter(ordered_at), last_day(ordered_at) "
      "from orders",
      "select make_date(2024, 1, 2), date_part('dow', ordered_at), strptime('2024-01-02', '%Y-%m-%d') from orders",
      "select current_date, today(), now() > timestamp '2000-01-01', epoch(ordered_at) from orders",
      "select * from generate_series(date '2024-01-01', date '2024-01-10', interval 1 day)",
      // Windows.
      "select id, amount, sum(amount) over (partition by customer_id order by ordered_at) as running from orders",
      "select id, row_number() over (order by amount desc), rank() over (partition by status order by amount), "
      "lag(amount) over (order by id), lead(amount, 2) over (order by id) from orders",
      "select ntile(2) over (order by amount), percent_rank() over (order by amount), first_value(id) over w, "
      "last_value(id) over w from orders window w as (order by id rows between unbounded preceding and unbounded "
      "following)",
      "select * from orders qualify row_number() over (partition by customer_id order by amount desc) = 1",
      // Joins and subqueries.
      "select c.name, count(o.id) from customers c left join orders o on o.customer_id = c.id group by c.name",
      "select o.id, c.name from orders o join customers c on c.id = o.customer_id where c.country = 'NL'",
      "select * from customers where id in (select customer_id from orders where amount > 10)",
      "select * from customers c where exists (select 1 from orders o where o.customer_id = c.id)",
      "with big as (select * from orders where amount > 5) select count(*) from big",
      "with recursive r(n) as (select 1 union all select n + 1 from r where n < 10) select sum(n) from r",
      "select id from orders union select id from customers",
      "select * from order_totals order by total desc",
      // DuckDB's own statements.
      "describe orders",
      "show tables",
      "show all tables",
      "summarize orders",
      "pivot orders on status in ('open', 'shipped') using sum(amount) group by customer_id",
      "pivot orders on status using sum(amount) group by customer_id",
      "select * from (pivot orders on status using count(*)) as p",
      "select * from (select customer_id, status, amount from orders) pivot (sum(amount) for status in ('open', "
      "'shipped'))",
      "unpivot (select id, cast(amount as double) as a, cast(customer_id as double) as c from orders) on a, c into "
      "name k value v",
      "from orders select id, amount where amount > 1",
      "from customers",
      "select * exclude (payload) from orders",
      "select customer_id, count(*) filter (where status = 'open') from orders group by all order by all",
      "select distinct on (customer_id) customer_id, amount from orders order by customer_id, amount desc",
      // Texts, numbers, lists, structs and JSON.
      "select upper(name), lower(country), length(name), substr(name, 1, 3), concat(name, '!'), name || '?', "
      "replace(name, 'a', 'A'), trim('  x  '), lpad(name, 10, '*'), regexp_replace(name, '[aeiou]', '') from "
      "customers",
      "select name ilike '%a%', starts_with(name, 'A'), contains(name, 'o'), regexp_matches(name, '^[A-M]') from "
      "customers",
      "select coalesce(null, status), nullif(status, 'open'), case when amount > 5 then 'big' else 'small' end from "
      "orders",
      "select round(avg(amount), 2), median(amount), quantile_cont(amount, 0.9), stddev(amount), min(amount), "
      "max(amount), approx_count_distinct(customer_id) from orders",
      "select string_agg(name, ', ' order by name) from customers",
      "select cast(amount as integer), try_cast(status as integer), amount::varchar from orders",
      "select hash(id), md5(status), sha256(status) from orders",
      "select list(id) from orders",
      "select tags, len(tags), list_contains(tags, 'gift'), tags[1] from orders",
      "select unnest(tags) from orders",
      "select list_transform(tags, t -> upper(t)), list_filter([1, 2, 3], x -> x > 1), list_sort([3, 1, 2]) from "
      "orders",
      "select payload->>'$.channel', json_extract(payload, '$.items'), json_array_length(payload->'$.items') from "
      "orders",
      "select to_json(o) from orders o",
      "select json_object('id', id, 'amount', amount), {'a': 1, 'b': id}.b, struct_pack(x := id) from orders",
      "select * from range(5)",
      // The catalogs of names.
      "select table_name, column_name, data_type from information_schema.columns where table_schema = 'main' order "
      "by 1, 2",
      "select table_name from information_schema.tables",
      "select schema_name from information_schema.schemata",
  });
}

// A model that takes a hidden value sits beside the clean sources: a catalog read of a clean
// relation's columns answers all the same, and one of every relation's columns names the tool
// that answers them.
TEST_F(ChatEveryday, ACleanRelationsColumnsAnswerBesideATaintedOne) {
  // Set before target() parses the project, since dbt's env_var without a default raises an error
  // when the variable is missing.
  env.set("EVERYDAY_TOKEN", "Everyday-Token-55120");
  // The model selects the variable's value, so its column v carries something that must stay
  // hidden.
  write_file(dir / "models/tokened.sql", "select '{{ env_var(\"EVERYDAY_TOKEN\") }}' as v\n");
  // The table tokened is created by hand under the model's name. That way the database catalog
  // lists it next to the clean relations without the model having to be run.
  qel::testing::run_duckdb(
      dir / "wh.duckdb", {"create table orders(id int, status varchar)", "create table customers(id int, name varchar)",
                          "create table tokened(v varchar)",
                          "create view order_totals as select status, count(*) as n from orders "
                          "group by status"});
  target("duck");
  expect_answers({
      "describe orders",
      "describe order_totals",
      "select column_name, data_type from information_schema.columns where table_name = 'orders'",
      "select table_name, column_name from duckdb_columns() where table_name in ('orders', 'customers')",
      "select name, type from pragma_table_info('orders')",
      "show tables",
      // A database that holds no default or comment: those columns are nulls alone.
      "select * from information_schema.columns where table_name = 'orders'",
      "select * from pragma_table_info('orders')",
  });
  // expect_answers() keeps its index to itself, so the direct calls below need one of their own.
  qel::utils::project::ProjectIndex index(dir.path(), dir.path());
  // The same catalog as above but with no filter on table_name, so its rows would take in tokened
  // as well.
  const Value every = qel::portal::parlex::execute_tool(
      index, dir.path(), "run_sql", Value{{"sql", "select table_name, column_name from information_schema.columns"}});
  EXPECT_EQ(every.at("ok"), false) << content(every);
  // Searched as JSON text, so the check does not depend on which field of the reply holds the
  // hint.
  EXPECT_NE(qel::json_text(content(every)).find("get_columns"), std::string::npos) << content(every);
  // A session's variable is a value of the session, whatever the binder makes of it.
  const Value variable =
      qel::portal::parlex::execute_tool(index, dir.path(), "run_sql", Value{{"sql", "select getvariable('x') as v"}});
  // The test sets no variable x and does not check ok. What it asks for is that the reply names
  // getvariable, whichever way the query ended.
  EXPECT_NE(qel::json_text(content(variable)).find("getvariable"), std::string::npos) << content(variable);
}

// A catalog of the SQLite output lists that file's relations: a clean relation's columns there
// answer beside a tainted model of the DuckDB default target, which no SQLite catalog lists.
TEST_F(ChatEveryday, ASqliteCatalogIsJudgedByTheRelationsOfItsOwnFile) {
  env.set("EVERYDAY_TOKEN", "Everyday-Token-55120");
  write_file(dir / "models/tokened.sql", "select '{{ env_var(\"EVERYDAY_TOKEN\") }}' as v\n");
  // The DuckDB file holds just the tainted table, while the clean orders and customers are created
  // in the SQLite file. Judging the SQLite catalog by the default target's relations would
  // therefore bring in tokened.
  qel::testing::run_duckdb(dir / "wh.duckdb", {"create table tokened(v varchar)"});
  qel::testing::run_sqlite(dir / "lite.db",
                           "create table orders(id integer, status text); create table customers(id integer);");
  // DuckDB stays the default, so a query has to name a lite_shop source to be run on the SQLite
  // file.
  target("duck");
  // The source() calls are there to pick the connection. Both tables are empty, so exists is false
  // in the first query and the join in the second has nothing to pair with: both give no rows, and
  // that still counts as an answer.
  expect_answers({
      "select name, type from pragma_table_info('orders') where exists (select 1 from {{ source('lite_shop', "
      "'orders') }})",
      "select name from sqlite_master, {{ source('lite_shop', 'customers') }} c where type = 'table'",
  });
}

// Right after `qel init` and `qel seed`, with no parse of the project yet, and then a seed that
// `+schema` places: the names the tools give are the names run_sql takes, and a model built as a
// view is listed as one.
TEST_F(ChatEveryday, TheToolsNamesAnswerRightAfterASeed) {
  env.set("QEL_DBT", QEL_DBT_STANDIN);
  env.set("DBT_PROFILES_DIR", dir.path());
  // Clears what SetUp wrote so that init starts without a project. remove_all on a path that does
  // not exist, as with models here, removes nothing and is no error.
  std::filesystem::remove_all(dir / "dbt_project.yml");
  std::filesystem::remove_all(dir / "models");
  // ASSERT_EQ needs a function that returns void, and it leaves just this lambda: after a failed
  // command the test is marked failed but goes on to the next statement.
  const auto qel_run = [&](const std::vector<std::string>& args) {
    const auto done = qel::testing::run_qel(args, {}, dir.path());
    ASSERT_EQ(done.code, 0) << done.out << done.err;
  };
  qel_run({"init"});
  qel_run({"seed"});
  // The point of the first half: without this check, the names could be coming from a manifest and
  // the test would still pass.
  ASSERT_FALSE(qel::paths::exists(dir / "target/manifest.json"));
  // This one index is kept through the whole test while the project changes under it, so the later
  // tool calls also show that it picks up the second seed. expect_answers() opens a new one each
  // time.
  qel::utils::project::ProjectIndex index(dir.path(), dir.path());
  // Returns the content as a string for the caller to search or parse. It returns a value, so it
  // can use EXPECT but not ASSERT.
  const auto tool = [&](const std::string& name, const Value& args) {
    const Value r = qel::portal::parlex::execute_tool(index, dir.path(), name, args);
    EXPECT_EQ(r.at("ok"), true) << name << " " << args << "\n  " << r.at("summary") << "\n  " << r.at("content");
    return r.at("content").get<std::string>();
  };
  // The name goes in bare, with no schema, and the same spelling is used in the SQL that follows.
  EXPECT_NE(tool("get_columns", Value{{"relation", "sample_orders"}}).find("region"), std::string::npos);
  expect_answers({"describe sample_orders", "show tables", "select region from sample_orders"});

  const std::string project = qel::testing::read_file(dir / "dbt_project.yml");
  // The project's name was chosen by init, so it is read back from the file. The text searched for
  // is 7 characters long, quote included, so at is the first character of the name; for name:
  // 'abc' the substr below runs up to the closing quote and gives abc.
  const std::size_t at = project.find("name: '") + 7;
  // dbt groups seed settings under the project's name, which is why the name is needed here. The
  // setting moves raw_qc_results alone, so sample_orders stays in the schema it had.
  write_file(dir / "dbt_project.yml", project + "\nseeds:\n  " + project.substr(at, project.find('\'', at) - at) +
                                          ":\n    raw_qc_results:\n      +schema: raw\n");
  write_file(dir / "seeds/raw_qc_results.csv", "id,passed\n1,true\n");
  write_file(dir / "models/qc_view.sql", "select * from {{ ref('raw_qc_results') }}\n");
  // Both commands run after the setting, the csv and the model are written, so that they see all
  // three.
  qel_run({"seed"});
  qel_run({"compile"});
  const Value listed = qel::parse_json(tool("list_relations", Value::object()));
  std::map<std::string, std::string> storage;
  // Keyed by name, so the checks do not depend on the order of the list. A relation missing from
  // it reads as an empty string below and fails the comparison instead of throwing.
  for (const Value& rel : listed) storage[rel.at("name").get<std::string>()] = qel::value_text(rel.at("storage"));
  EXPECT_EQ(storage["raw_qc_results"], "table") << listed;
  EXPECT_EQ(storage["qc_view"], "view") << listed;
  EXPECT_NE(tool("get_columns", Value{{"relation", "raw_qc_results"}}).find("passed"), std::string::npos);
  // The join crosses two schemas with bare names on both sides: raw_qc_results in the one set
  // above and sample_orders in the default one.
  expect_answers({"select count(*) from raw_qc_results",
                  "select r.passed from raw_qc_results r join sample_orders o on o.id = r.id"});

  // Another program's table under the seed's name in a schema of its own: the bare name is the
  // seed's, and the other is refused without saying that `qel seed` would record it.
  std::string warehouse;
  // The file's name is up to init, so it is found by its extension. A write-ahead log such as
  // x.duckdb.wal has the extension .wal and is passed over.
  for (const auto& file : std::filesystem::directory_iterator(dir.path()))
    if (file.path().extension() == ".duckdb") warehouse = file.path().string();
  // This table has an id column but no region, so the query on region below can succeed only if
  // the bare name still means the seed.
  qel::testing::run_duckdb(warehouse, {"create schema other2", "create table other2.sample_orders as select 1 as id"});
  expect_answers({"select region from sample_orders", "select count(*) from sample_orders"});
  const Value other = qel::portal::parlex::execute_tool(index, dir.path(), "run_sql",
                                                        Value{{"sql", "select id from other2.sample_orders"}});
  // The refusal has to name the relation with its schema and point to declaring it as a source.
  // The middle check wants a text to be absent: advice to run the seed would be wrong, since that
  // would not record this table.
  EXPECT_EQ(other.at("ok"), false) << content(other);
  const std::string said = qel::json_text(content(other));
  EXPECT_NE(said.find("other2.sample_orders"), std::string::npos) << said;
  EXPECT_EQ(said.find("`qel seed` records it"), std::string::npos) << said;
  EXPECT_NE(said.find("declares it as a source"), std::string::npos) << said;
}

TEST_F(ChatEveryday, TheAnalystsQueriesAnswerOnSqlite) {
  // SQLite has no date, list or JSON column type, so those values are stored as text. The
  // timestamps are in a form its date functions read, and tags holds a JSON array: json_each gives
  // one row, gift, for order 1 and none for order 2.
  qel::testing::run_sqlite(
      dir / "lite.db",
      "create table customers(id integer, name text, country text); insert into customers values (1, 'Ana', 'NL'), "
      "(2, 'Bo', 'SE'); create table orders(id integer, customer_id integer, amount real, status text, ordered_at "
      "text, tags text, payload text); insert into orders values (1, 1, 12.5, 'open', '2024-03-01 10:00:00', "
      "'[\"gift\"]', '{\"channel\": \"web\"}'), (2, 2, 3.0, 'shipped', '2024-03-15 09:30:00', '[]', '{\"channel\": "
      "\"shop\"}');");
  // With SQLite as the default target, the bare names below reach lite.db without a source() call.
  target("lite");
  // Includes a query with no FROM at all, which names no relation that could pick a connection,
  // and the catalog reads that were asked through a source above. With two orders, limit 2 offset
  // 1 gives a single row.
  expect_answers({
      "select count(*) from orders",
      "select status, sum(amount) from orders group by status",
      "select date(ordered_at), strftime('%Y-%m', ordered_at) from orders",
      "select id, row_number() over (order by amount desc), sum(amount) over (partition by customer_id) from orders",
      "select c.name, count(*) from customers c join orders o on o.customer_id = c.id group by c.name",
      "with recursive r(n) as (select 1 union all select n + 1 from r where n < 5) select n from r",
      "select json_extract(payload, '$.channel') from orders",
      "select value from orders, json_each(orders.tags)",
      "select name from sqlite_master where type = 'table'",
      "select name, type from pragma_table_info('orders')",
      "select upper(name), length(name), substr(name, 2), replace(name, 'a', 'b'), coalesce(null, name), ifnull(null, "
      "1), iif(1, 'y', 'n') from customers",
      "select round(avg(amount), 2), min(amount), max(amount), total(amount), group_concat(status, ',') from orders",
      "select * from customers where id in (select customer_id from orders)",
      "select julianday('now') > 0, datetime('now') is not null, unixepoch() > 0",
      "select abs(-1), cast(amount as integer), typeof(amount) from orders",
      "select * from orders limit 2 offset 1",
  });
}

// On PostgreSQL, in the server's own database and in one where an extension (citext) brought
// operators and functions of its own under the built-ins' names: a query is judged by what the
// server resolved it to, so the everyday questions answer in both, and so does one that reaches
// the extension's own compiled code.
TEST_F(ChatEveryday, TheAnalystsQueriesAnswerOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "needs scripts/with-postgres";
  // Copied into a string before the loop changes the variable, because the pointer from getenv
  // need not stay valid after that. PGDATABASE has to be set whenever have_postgres() is true.
  const std::string home_database = std::getenv("PGDATABASE");
  const std::string citext_database = "chat_everyday_citext";
  // Removes what an interrupted run may have left, since CREATE DATABASE fails if the name is
  // taken. FORCE ends sessions that are still connected to it.
  qel::testing::psql("DROP DATABASE IF EXISTS " + citext_database + " WITH (FORCE)");
  qel::testing::psql("CREATE DATABASE " + citext_database);
  for (const std::string& database : {home_database, citext_database}) {
    // Set first in each round, because psql takes its database from this variable. target() is
    // called again further down, so the profile is also written anew after the change.
    env.set("PGDATABASE", database);
    const bool citext = database == citext_database;
    // The extension has to exist before ev_people can use its type. The home database keeps its
    // contents between runs, hence the DROP TABLE IF EXISTS before the two shared tables are
    // created.
    qel::testing::psql(
        std::string(citext ? "CREATE EXTENSION citext; CREATE TABLE ev_people AS SELECT 'Ana@X.NL'::citext AS email; "
                           : "") +
        "DROP TABLE IF EXISTS ev_orders, ev_customers; CREATE TABLE ev_customers(id int, name text, country text); "
        "INSERT INTO ev_customers VALUES (1, 'Ana', 'NL'), (2, 'Bo', 'SE'); CREATE TABLE ev_orders(id int, "
        "customer_id int, amount numeric(10, 2), status varchar(20), ordered_at timestamp, tags text[], payload "
        "jsonb); INSERT INTO ev_orders VALUES (1, 1, 12.50, 'open', '2024-03-01 10:00', '{gift,rush}', '{\"channel\": "
        "\"web\", \"items\": [1, 2]}'), (2, 2, 30.00, 'shipped', '2024-03-15 09:30', '{}', '{\"channel\": "
        "\"shop\", \"items\": []}')");
    target("pg");
    // Built anew in each round, so that the queries on ev_people can be added for one database
    // alone. Many of them call functions or operators which citext also defines for its own type,
    // such as replace, max and =, but here on plain columns.
    std::vector<std::string> queries = {
        "select count(*) from ev_orders",
        "select status, count(*), sum(amount) from ev_orders group by status",
        "select date_trunc('month', ordered_at), to_char(ordered_at, 'YYYY-MM') from ev_orders",
        "select extract(year from ordered_at), ordered_at + interval '1 day', age(ordered_at) from ev_orders",
        "select length(status), char_length(status), upper(status), lower(status), substr(status, 1, 2), "
        "concat(status, '!'), status || '?' from ev_orders",
        "select id, row_number() over (order by amount desc), rank() over (partition by status order by amount), "
        "lag(amount) over (order by id), sum(amount) over (partition by customer_id) from ev_orders",
        "select c.name, count(o.id) from ev_customers c left join ev_orders o on o.customer_id = c.id group by c.name",
        "with big as (select * from ev_orders where amount > 5) select count(*) from big",
        "with recursive r(n) as (select 1 union all select n + 1 from r where n < 5) select sum(n) from r",
        "select coalesce(null, status), nullif(status, 'x'), greatest(1, 2), least(1, 2), case when amount > 5 then "
        "'big' else 'small' end from ev_orders",
        "select array_agg(id), string_agg(status, ',') from ev_orders",
        "select unnest(tags) from ev_orders",
        "select payload->>'channel', jsonb_array_length(payload->'items'), jsonb_build_object('id', id) from "
        "ev_orders",
        "select round(avg(amount), 2), percentile_cont(0.5) within group (order by amount) from ev_orders",
        "select * from generate_series(1, 3) g",
        "select id from ev_orders where status like 'o%' and amount between 1 and 100",
        "select regexp_replace(status, 'o', '0'), split_part('a,b', ',', 1), position('p' in status) from ev_orders",
        "select now() is not null, current_date, random() < 2",
        "select table_name, column_name, data_type from information_schema.columns where table_schema = 'public'",
        "select column_name from information_schema.columns c, ev_orders o where c.table_name = 'ev_orders'",
        "select column_name from information_schema.columns where table_name = 'ev_orders' and exists (select 1 "
        "from ev_orders)",
        "select domain_name, data_type from information_schema.domains",
        "select c.relname, i.indisunique, i.indisprimary from pg_index i join pg_class c on c.oid = i.indexrelid",
        "select relname, relkind from pg_class where relispartition or relkind = 'p'",
        "select typname from pg_type where typtype = 'd'",
        "select tablename from pg_tables where schemaname = 'public'",
        "select nspname from pg_namespace",
        // What the names of an extension's operators and functions once stopped.
        "select c.name, o.id from ev_customers c join ev_orders o on c.id = o.customer_id",
        "select max(amount) from ev_orders",
        "select id from ev_orders where amount > 20",
        "select replace(status, 'o', '0') from ev_orders",
        "select column_name, data_type from information_schema.columns where table_name = 'ev_orders'",
    };
    // The extension's own compiled code, reached by a value of its type.
    if (citext) {
      // A file of its own, because target() writes sources.yml whole. The citext round is the last
      // one, so this source is never declared while the home database is in use.
      write_file(dir / "models/people.yml",
                 "version: 2\nsources:\n  - name: pg_people\n    schema: public\n    meta: {connection: pg}\n"
                 "    tables: [{name: ev_people}]\n");
      // target() has already parsed the project, but before people.yml was there.
      qel::testing::dbt_parse(dir.path());
      queries.push_back("select email from ev_people where email = 'ana@x.nl'");
      queries.push_back("select lower(email), max(email) from ev_people group by 1");
    }
    expect_answers(queries);
    if (citext) {
      // The extension's own replace, in SQL, is refused saying what answers instead; and it does.
      qel::utils::project::ProjectIndex index(dir.path(), dir.path());
      const Value r = qel::portal::parlex::execute_tool(
          index, dir.path(), "run_sql", Value{{"sql", "select replace(email, 'x', 'y') from ev_people"}});
      EXPECT_EQ(r.at("ok"), false) << content(r);
      // The reply has to contain the cast itself, and the next query uses exactly that cast: on
      // text, the name replace resolves to the built-in function.
      EXPECT_NE(qel::json_text(content(r)).find("`email::text`"), std::string::npos) << content(r);
      expect_answers({"select replace(email::text, 'x', 'y') from ev_people"});
    }
    // Dropped in each round, which matters for the home database. ev_people needs no drop of its
    // own, as it goes with its database.
    qel::testing::psql("DROP TABLE ev_orders, ev_customers");
  }
  // Has to come before the DROP: PostgreSQL refuses to drop the database that the session is
  // connected to, and FORCE does not change that.
  env.set("PGDATABASE", home_database);
  qel::testing::psql("DROP DATABASE " + citext_database + " WITH (FORCE)");
}

// Seeds that `qel seed --target pg` landed answer, in a schema the profile reads from a variable
// (whose value the masks hide, so the record keeps the names in their hidden form); a partitioned
// table the project declares answers, and so do its partitions, whose rows are the table's.
TEST_F(ChatEveryday, SeedsAndAPartitionedSourceAnswerOnPostgres) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "needs scripts/with-postgres";
  env.set("QEL_DBT", QEL_DBT_STANDIN);
  // Set before any command reads the profile, which holds an env_var call in place of the schema's
  // name.
  env.set("EV_PG_SCHEMA", "ev_analytics");
  // Dropping ev_events takes its partitions along, so ev_events_2024 needs no drop. A range
  // partition includes its lower bound and excludes its upper one, so the row of 2024-03-01 goes
  // into ev_events_2024. The schema ev_analytics is dropped but not created here: that is left to
  // the seed command.
  qel::testing::psql(
      "DROP SCHEMA IF EXISTS ev_analytics CASCADE; DROP TABLE IF EXISTS ev_events; CREATE TABLE ev_events(id int, "
      "day date) PARTITION BY RANGE (day); CREATE TABLE ev_events_2024 PARTITION OF ev_events FOR VALUES FROM "
      "('2024-01-01') TO ('2025-01-01'); INSERT INTO ev_events VALUES (1, '2024-03-01')");
  // Written out by hand because target() fixes the Postgres schema to public, and this test needs
  // it to come from the variable.
  Value outputs = Value::object();
  outputs["duck"] = Value{{"type", "duckdb"}, {"path", dir / "wh.duckdb"}};
  outputs["pg"] = qel::testing::postgres_output();
  outputs["pg"]["schema"] = "{{ env_var('EV_PG_SCHEMA') }}";
  Value profiles = Value::object();
  profiles["shop"] = Value{{"target", "pg"}, {"outputs", outputs}};
  write_file(dir / "profiles.yml", qel::dump_yaml(profiles));
  write_file(dir / "seeds/orders.csv", "id,customer_id,status\n1,1,open\n2,2,shipped\n");
  write_file(dir / "seeds/customers.csv", "id,name\n1,Ana\n2,Bo\n");
  // Declares the parent table alone. The query on ev_events_2024 below therefore has to be
  // answered through the partition's tie to ev_events.
  write_file(dir / "models/sources.yml",
             "version: 2\nsources:\n  - name: pg_events\n    schema: public\n    meta: {connection: pg}\n"
             "    tables: [{name: ev_events}]\n");
  // SetUp unset DBT_PROFILES_DIR, so the command is told where the profile is. A failed seed ends
  // the test here, as the queries would have no tables to read.
  const auto seeded = qel::testing::run_qel({"seed", "--target", "pg", "--profiles-dir", dir.path()}, {}, dir.path());
  ASSERT_EQ(seeded.code, 0) << seeded.out << seeded.err;
  qel::testing::dbt_parse(dir.path());
  // The seeds are asked for with the schema's real name, which the profile does not spell out.
  // ev_events is asked for both with public and bare, although the profile's schema is
  // ev_analytics. The join gives Ana and Bo one order each.
  expect_answers({
      "select count(*) from ev_analytics.orders",
      "select c.name, count(*) from ev_analytics.orders o join ev_analytics.customers c on c.id = o.customer_id "
      "group by 1",
      "select count(*) from public.ev_events",
      "select id from ev_events where day > '2024-01-01'",
      "select * from ev_events_2024",
  });
  // CASCADE is needed because the schema still holds the seeded tables, and PostgreSQL will not
  // drop a schema that is not empty without it.
  qel::testing::psql("DROP SCHEMA ev_analytics CASCADE; DROP TABLE ev_events");
}

}  // namespace
