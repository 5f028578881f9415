// What a query reads and calls, from the plan its engine binds: DuckDB's in a real database
// (PostgreSQL's parse: bound_reads_postgres_test.cpp).
#include "qel/utils/bound_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

using qel::Value;
namespace br = qel::utils::bound_reads;

namespace {

// "catalog.schema.name" of each relation (kind "view" marked), sorted.
std::set<std::string> relations(const br::BoundReads& r) {
  std::set<std::string> out;
  for (const br::Relation& rel : r.relations)
    out.insert((rel.kind == "view" ? "view " : "") + rel.catalog + "." + rel.schema + "." + rel.name);
  return out;
}

// "kind catalog.name" of each function.
std::set<std::string> functions(const br::BoundReads& r) {
  std::set<std::string> out;
  for (const br::Function& f : r.functions) out.insert(f.kind + " " + f.catalog + "." + f.name);
  return out;
}

const br::Function* table_function(const br::BoundReads& r, const std::string& name) {
  for (const br::Function& f : r.functions)
    if (f.kind == "table" && f.name == name) return &f;
  return nullptr;
}

class BoundReadsDuckDb : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      qel::duck::Connection setup(qel::duck::Database::open(dir / "wh.duckdb"));
      setup.query(
          "create table notes(v varchar); insert into notes values ('kept'); create table orders(id int, amount "
          "double, ts timestamp); create schema raw; create table raw.events(e varchar); create view vw as select "
          "upper(v) as u from notes; create view vlit as select 'lit-value' as c; create view vnest as select c "
          "from vlit; create macro md5(x) as (select reverse(v) from notes); create macro api(k := 'dflt-secret') as "
          "upper(k)");
    }
    con.emplace(qel::duck::Database::open(dir / "wh.duckdb", qel::duck::confined_settings(true)));
  }
  br::BoundReads reads(const std::string& sql) { return br::duckdb_bound_reads(*con, sql); }

  qel::testing::TempDir dir;
  std::optional<qel::duck::Connection> con;
};

// The binder resolves every name: a common table expression by its scope, a view and a macro by
// what they expand to; the plan names each base table with its catalog and schema.
TEST_F(BoundReadsDuckDb, EveryTableScannedIsNamedAsTheBinderResolvedIt) {
  struct Case {
    std::string sql;
    std::set<std::string> relations;
  };
  const std::vector<Case> cases = {
      // A CTE of another scope does not hide the table of the same name.
      {"select reverse(v) from (with notes as (select 1) select 1) q, notes", {"wh.main.notes"}},
      {"with notes as (select 'x' as v) select v from notes", {}},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) select n, v from r, notes",
       {"wh.main.notes"}},
      {"select e from raw.events join wh.main.orders on true", {"wh.main.orders", "wh.raw.events"}},
      // A view is expanded to the tables it reads, and found as itself; one over constants alone too.
      {"select reverse(u) from vw", {"wh.main.notes", "view wh.main.vw"}},
      {"select reverse(c) from vnest", {"view wh.main.vlit", "view wh.main.vnest"}},
      {"with vw as (select 1 as u) select u from vw", {}},
      // A macro named like a built-in reads what it expands to.
      {"select md5('a')", {"wh.main.notes"}},
      {"from notes", {"wh.main.notes"}},
      {"summarize orders", {"wh.main.orders"}},
      {"pivot orders on id in (1, 2) using sum(amount)", {"wh.main.orders"}},
      // Without its IN list: bound as the same PIVOT over one value, before any value is read.
      {"pivot orders on id using sum(amount)", {"wh.main.orders"}},
      {"pivot (select upper(u) as u, length(u) as n from vw) on u, n using count(*)",
       {"wh.main.notes", "view wh.main.vw"}},
      {"select * from (select id from orders) pivot (count(*) for id in (1, 2))", {"wh.main.orders"}},
  };
  for (const Case& c : cases) {
    const br::BoundReads r = reads(c.sql);
    EXPECT_EQ(relations(r), c.relations) << c.sql;
    // As a process hands them to another.
    EXPECT_EQ(br::from_value(br::to_value(r)), r) << c.sql;
  }
  // The macros of the database, with what each brings into a plan: its definition, and the values
  // it holds (a parameter's default is kept nowhere else).
  const std::vector<br::Function> macros = reads("select 1").macros;
  ASSERT_EQ(macros.size(), 2u);
  EXPECT_EQ(macros[0].catalog + "." + macros[0].schema + "." + macros[0].name + " " + macros[0].kind,
            "wh.main.api macro");
  EXPECT_EQ(std::count(macros[0].literals.begin(), macros[0].literals.end(), "dflt-secret"), 1) << macros[0].definition;
  EXPECT_EQ(macros[1].name, "md5");
  EXPECT_NE(macros[1].definition.find("reverse(v)"), std::string::npos) << macros[1].definition;
}

// Every function bound with its catalog and kind: scalars, operators by their symbols, aggregates,
// windows by their names, table functions with the columns of theirs that the answer uses.
TEST_F(BoundReadsDuckDb, EveryFunctionBoundIsNamedWithItsCatalogAndKind) {
  const br::BoundReads r = reads(
      "select upper(v) || 'x', count(*) over (), row_number() over (order by v), sum(length(v)) from notes, "
      "range(3) g(i) group by v");
  for (const char* f : {"scalar system.upper", "operator system.||", "window system.count", "window .row_number",
                        "aggregate system.sum", "scalar system.length", "table system.range"})
    EXPECT_EQ(functions(r).count(f), 1u) << f << " in "
                                         << qel::text::join({functions(r).begin(), functions(r).end()}, ", ");

  // The catalog's SQL text is told apart from its names, through the system's own views too.
  const auto sql_used = [&](const std::string& sql, const std::string& function) {
    const br::BoundReads got = reads(sql);
    const br::Function* f = table_function(got, function);
    if (!f) return std::string("no ") + function;
    if (f->all_columns) return std::string("all");
    return std::string(std::count(f->columns.begin(), f->columns.end(), "sql") != 0 ? "sql" : "names");
  };
  EXPECT_EQ(sql_used("select reverse(sql) from duckdb_views()", "duckdb_views"), "sql");
  EXPECT_EQ(sql_used("select view_name from duckdb_views() where sql like '%x%'", "duckdb_views"), "sql");
  EXPECT_EQ(sql_used("select table_name from information_schema.tables", "duckdb_views"), "names");
  EXPECT_EQ(sql_used("show tables", "duckdb_tables"), "names");
  EXPECT_EQ(sql_used("show all tables", "duckdb_views"), "names");
  EXPECT_EQ(sql_used("select t.table_name, count(*) from information_schema.tables t join information_schema.columns c "
                     "using (table_name) group by 1 order by 2 desc",
                     "duckdb_views"),
            "names");
  EXPECT_EQ(sql_used("select * from (select view_name, sql from duckdb_views()) v join duckdb_tables() t on "
                     "t.table_name = v.view_name",
                     "duckdb_views"),
            "sql");
  EXPECT_EQ(sql_used("select count(*) from duckdb_views() group by sql", "duckdb_views"), "sql");
  EXPECT_EQ(sql_used("with v as (select sql from duckdb_views()) select reverse(sql) from v", "duckdb_views"), "sql");
  EXPECT_TRUE(reads("describe notes").catalog_rows);
  EXPECT_FALSE(reads("select * from notes").catalog_rows);
}

// A catalog's rows are told by the relations they describe where the plan tells them: DESCRIBE's
// relation or query, pragma_table_info's argument, a filter that keeps table_name to constants
// above the scan; a filter that keeps a shared scan (a common table expression), one that does not
// keep every row (OR), or one above values computed of other rows (a window, an aggregate) tells
// nothing. Every relation of the database comes with a catalog read.
TEST_F(BoundReadsDuckDb, ACatalogsRowsAreToldByTheRelationsTheyDescribe) {
  using Names = std::optional<std::vector<std::string>>;
  const auto described = [&](const std::string& sql) -> Names {
    const br::BoundReads r = reads(sql);
    EXPECT_EQ(br::from_value(br::to_value(r)), r) << sql;
    if (r.catalog_rows) return r.described;
    for (const br::Function& f : r.functions)
      if (f.kind == "table") return f.describes;
    return Names{{"no catalog"}};
  };
  const std::vector<std::pair<std::string, Names>> cases = {
      {"describe orders", Names{{"orders"}}},
      {"describe raw.events", Names{{"events"}}},
      {"describe vw", Names{{"notes", "vw"}}},
      {"describe select v from notes", Names{{"notes"}}},
      {"select name from pragma_table_info('raw.events')", Names{{"events"}}},
      {"select column_name from information_schema.columns where table_name = 'orders'", Names{{"orders"}}},
      {"select column_name from duckdb_columns() where table_name in ('orders', 'notes') and column_name <> 'x'",
       Names{{"notes", "orders"}}},
      {"select column_name from duckdb_columns() where 'orders' = table_name", Names{{"orders"}}},
      {"select column_name from duckdb_columns() where table_name = 'orders' or true", std::nullopt},
      {"select column_name from duckdb_columns() where lower(table_name) = 'orders'", std::nullopt},
      {"with c as (select * from duckdb_columns()) select a.column_name from c a, c b where b.table_name = 'orders'",
       std::nullopt},
      {"select column_name from information_schema.columns", std::nullopt},
      // A value computed of other rows keeps nothing to the rows a filter keeps.
      {"select first_value(column_name) over () from duckdb_columns() qualify table_name = 'orders'", std::nullopt},
      {"select string_agg(column_name, ',') from duckdb_columns() having any_value(table_name) = 'orders'",
       std::nullopt},
      {"select count(*) from (select * from duckdb_columns() where table_name = 'orders')", Names{{"orders"}}},
  };
  for (const auto& [sql, names] : cases) EXPECT_EQ(described(sql), names) << sql;
  EXPECT_EQ(reads("show tables").database.size(), 6u);
  // Nothing was written beside the rows: a catalog's defaults and comments are nulls alone.
  EXPECT_FALSE(reads("select * from duckdb_columns()").written_values);
  EXPECT_TRUE(reads("select 1").database.empty());
}

// Values a plan holds that no relation does: a macro's (not those the query's own text writes), an
// ENUM type's labels (not as a scanned column's type), a default in DESCRIBE's rows; and
// getvariable(), which the binder folds into its value.
TEST_F(BoundReadsDuckDb, ValuesOfMacrosTypesAndDefaultsAreNamed) {
  {
    qel::duck::Connection setup(qel::duck::Database::open(dir / "more.duckdb"));
    setup.query(
        "create schema other; create macro other.m2() as 'macro-value'; create type mood as enum ('m-one', 'm-two'); "
        "create table moods(m mood); create table wares(id int, note varchar default 'dflt-value')");
  }
  qel::duck::Connection more(qel::duck::Database::open(dir / "more.duckdb", qel::duck::confined_settings(true)));
  const auto unrecorded = [&](const std::string& sql) {
    std::set<std::string> out;
    for (const br::Relation& r : br::duckdb_bound_reads(more, sql).relations)
      if (r.kind == "macro" || r.kind == "type") out.insert(r.kind + " " + r.schema + "." + r.name);
    return out;
  };
  EXPECT_EQ(unrecorded("select reverse(other.m2())"), std::set<std::string>{"macro other.m2"});
  EXPECT_EQ(unrecorded("select other.m2()::int"), std::set<std::string>{"macro other.m2"});
  EXPECT_EQ(unrecorded("select other.m2() = 'macro-value'"), std::set<std::string>{});
  EXPECT_EQ(unrecorded("select enum_range(null::mood)"), std::set<std::string>{"type main.mood"});
  EXPECT_EQ(unrecorded("select enum_range(m) from moods"), std::set<std::string>{});
  EXPECT_EQ(unrecorded("select 'a'::enum('a', 'b')"), std::set<std::string>{});
  EXPECT_TRUE(br::duckdb_bound_reads(more, "describe wares").catalog_values);
  EXPECT_TRUE(br::duckdb_bound_reads(more, "select * from duckdb_columns()").written_values);
  EXPECT_FALSE(br::duckdb_bound_reads(more, "describe moods").catalog_values);
  const br::BoundReads variable = br::duckdb_bound_reads(more, "select getvariable('x')");
  EXPECT_TRUE(std::any_of(variable.functions.begin(), variable.functions.end(),
                          [](const br::Function& f) { return f.name == "getvariable"; }));
}

// DuckDB's parse names every relation, function, macro and type before anything binds, each by
// the catalog entry it reaches: a common table expression only within its scope, a view with the
// names of its own SQL (nested views too, at most so deep), a macro of the database however it is
// reached (under a built-in's name, in another schema, in a table function's argument), a type the
// database made, and a name no entry answers as it is written.
TEST_F(BoundReadsDuckDb, TheParseNamesEachNameByItsCatalogEntry) {
  con.reset();
  {
    qel::duck::Connection setup(qel::duck::Database::open(dir / "wh.duckdb"));
    // Another schema's table under a name of main's, and a view there that reads it by that name.
    std::string nested =
        "create schema other; create macro other.m2() as 'm'; create type mood as enum ('a'); create table "
        "other.notes as select 'o' as v; create view other.vo as select v from notes";
    for (int i = 1; i <= br::MAX_VIEW_DEPTH + 1; ++i)
      nested += "; create view deep" + std::to_string(i) + " as select * from " +
                (i == 1 ? std::string("notes") : "deep" + std::to_string(i - 1));
    setup.query(nested);
  }
  con.emplace(qel::duck::Database::open(dir / "wh.duckdb", qel::duck::confined_settings(true)));
  const auto named = [&](const std::string& sql) {
    std::set<std::string> out;
    for (const br::Relation& r : br::duckdb_parse_reads(*con, sql).relations)
      out.insert(r.kind + " " + r.catalog + "." + r.schema + "." + r.name);
    return out;
  };
  struct Case {
    std::string sql;
    std::set<std::string> named;
  };
  const std::vector<Case> cases = {
      {"select reverse(v) from (with notes as (select 1) select 1) q, notes", {"table wh.main.notes"}},
      {"with notes as (select * from notes) select v from notes", {"table wh.main.notes"}},
      {"with a as (select 1 as v), b as (select v from a) select v from b", {}},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) select * from r", {}},
      {"select e from raw.events join wh.main.orders on true", {"table wh.raw.events", "table wh.main.orders"}},
      {"select u from vw", {"view wh.main.vw", "table wh.main.notes"}},
      {"select c from vnest", {"view wh.main.vnest", "view wh.main.vlit"}},
      {"describe orders", {"table wh.main.orders"}},
      {"pivot orders on id using sum(amount)", {"table wh.main.orders"}},
      {"select md5('a')", {"macro wh.main.md5"}},
      {"select * from range(cast(other.m2() as int))", {"macro wh.other.m2"}},
      {"select enum_range(null::mood), '{}'::json", {"type wh.main.mood"}},
      {"select null::nosuchtype from nowhere", {"type ..nosuchtype", "table ..nowhere"}},
      {"select table_name from information_schema.tables", {}},
      // A bare name where the binder's search path reaches it; in a view's SQL, its own schema first.
      {"select v from notes", {"table wh.main.notes"}},
      {"select v from other.vo", {"view wh.other.vo", "table wh.other.notes"}},
      {"select * from (pivot orders on id using sum(amount)) p", {"table wh.main.orders"}},
  };
  for (const Case& c : cases) EXPECT_EQ(named(c.sql), c.named) << c.sql;
  const std::set<std::string> deep = named("select * from deep" + std::to_string(br::MAX_VIEW_DEPTH + 1));
  EXPECT_EQ(deep.count("opaque wh.main.deep1"), 1u) << qel::text::join({deep.begin(), deep.end()}, ", ");

  const br::BoundReads calls = br::duckdb_parse_reads(
      *con, "select upper(v) || 'x', count(*), ifnull(v, 'x'), nosuchfunction(v) from notes, range(3)");
  EXPECT_EQ(functions(calls),
            (std::set<std::string>{"scalar system.upper", "operator system.||", "scalar system.count_star",
                                   "scalar .nosuchfunction", "table system.range"}));
  EXPECT_TRUE(calls.parsed);
  EXPECT_EQ(calls.macros.size(), 3u);
  EXPECT_EQ(br::from_value(br::to_value(calls)), calls);
  for (const char* not_one : {"delete from notes", "select 1; select 2", "select from where"})
    EXPECT_THROW(br::duckdb_parse_reads(*con, not_one), br::PlanError) << not_one;
}

// A PIVOT without its IN list, as the same PIVOT over one value; any other text is left alone.
TEST(BoundReadsPivot, APivotWithoutItsListIsBoundOverOneValue) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pivot orders on id using sum(amount)", "pivot orders on id  IN (NULL) using sum(amount)"},
      {"PIVOT t ON a, (b || 'x') USING count(*) GROUP BY c;",
       "PIVOT t ON a IN (NULL) , (b || 'x')  IN (NULL) USING "
       "count(*) GROUP BY c;"},
      {"pivot t on a", "pivot t on a IN (NULL) "},
      {"pivot t on a in (1) using count(*)", std::nullopt},
      {"pivot t on a using count(*); select 1", std::nullopt},
      {"select * from t pivot (count(*) for a in (1))", std::nullopt},
      {"pivot t on 'a''s -- (' using count(*)", "pivot t on 'a''s -- ('  IN (NULL) using count(*)"},
      // A PIVOT in a subquery, each of two, and one whose list is written.
      {"select * from (pivot orders on status using count(*)) as p",
       "select * from (pivot orders on status  IN (NULL) using count(*)) as p"},
      {"select * from (pivot a on x) p, (select 1), (pivot_wider b on y in (1), z group by w) q",
       "select * from (pivot a on x IN (NULL) ) p, (select 1), (pivot_wider b on y in (1), z  IN (NULL) group by w) "
       "q"},
      {"select * from (pivot a on x in (1) using count(*)) p", std::nullopt},
      {"select pivot from (select 1 as pivot)", std::nullopt},
  };
  for (const auto& [sql, bound] : cases) EXPECT_EQ(br::pivot_with_values(sql), bound) << sql;
}

// What is not one bound statement is refused by name: one that does not bind (the engine's words),
// a PIVOT its binder splits into two, and an operator this reader does not know.
TEST_F(BoundReadsDuckDb, WhatIsNoOneBoundReadIsNamed) {
  try {
    reads("select x from nowhere");
    ADD_FAILURE() << "bound";
  } catch (const br::PlanError& e) {
    EXPECT_EQ(e.why, br::PlanError::Why::Failed);
    EXPECT_NE(std::string(e.what()).find("nowhere"), std::string::npos) << e.what();
  }
  try {
    reads("pivot orders on id using sum(amount); select 1");
    ADD_FAILURE() << "bound";
  } catch (const br::PlanError& e) {
    EXPECT_EQ(e.why, br::PlanError::Why::Several) << e.what();
  }
  qel::duck::Connection writable(qel::duck::Database::open(":memory:"));
  writable.query("create table t(a int)");
  EXPECT_EQ(br::duckdb_reads(br::duckdb_plan(writable, "insert into t values (1)")).unknown,
            std::vector<std::string>{"LOGICAL_INSERT"});
  EXPECT_THROW(br::duckdb_reads(Value::object()), br::PlanError);
}

}  // namespace
