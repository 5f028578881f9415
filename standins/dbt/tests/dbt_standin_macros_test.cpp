// The dbt stand-in on a project that holds macros: a dispatching macro, a generate_schema_name
// override, a generic test written as a macro, Jinja in dbt_project.yml values and config blocks,
// dbt's context and its cross-database macros, built on real DuckDB and SQLite files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "standin_run.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;

class DbtMacros : public dbt_standin_testing::StandinFixture<> {
 protected:
  std::string db = tmp / "shop/shop.duckdb";

  void SetUp() override {
    write_file(project + "/dbt_project.yml", R"(name: 'shop'
version: '1.0.0'
profile: 'shop'
target-path: "{{ 'tar' ~ 'get' }}"
seeds:
  shop:
    +schema: raw
    jaffle-data:
      +enabled: "{{ var('load_source_data', false) }}"
models:
  shop:
    +materialized: table
    marts:
      +schema: "{{ 'mart' ~ 's' }}"
)");
    write_file(project + "/macros/cents.sql", R"({% macro cents_to_dollars(column_name, scale=2) -%}
    {{ return(adapter.dispatch('cents_to_dollars')(column_name, scale)) }}
{%- endmacro %}

{% macro default__cents_to_dollars(column_name, scale) -%}
    round({{ column_name }} / 100.0, {{ scale }}) /* default */
{%- endmacro %}

{% macro duckdb__cents_to_dollars(column_name, scale) -%}
    round(({{ column_name }})::numeric / 100, {{ scale }}) /* duckdb */
{%- endmacro %}
)");
    // seeds go to their own schema, named as written; the rest as dbt's default
    write_file(project + "/macros/generate_schema_name.sql",
               R"({% macro generate_schema_name(custom_schema_name, node) -%}
    {%- if node.resource_type == 'seed' -%}
        {{ custom_schema_name | trim }}
    {%- elif custom_schema_name is none -%}
        {{ target.schema }}
    {%- else -%}
        {{ default__generate_schema_name(custom_schema_name, node) }}
    {%- endif -%}
{%- endmacro %}
)");
    write_file(project + "/tests/generic/positive.sql", R"({% test is_positive(model, column_name, allow_zero=false) %}
select * from {{ model }} where {{ column_name }} {{ '<' if allow_zero else '<=' }} 0
{% endtest %}
)");
    write_file(project + "/seeds/raw_orders.csv",
               "id,amount_cents,ordered_at\n1,1250,2024-02-10 08:30:00\n2,999,2024-03-05 12:00:00\n");
    write_file(project + "/seeds/jaffle-data/raw_items.csv", "id,order_id\n1,1\n");
    write_file(project + "/models/orders.sql", R"(select
    id,
    {{ cents_to_dollars('amount_cents') }} as amount,
    {{ dbt.date_trunc('month', 'ordered_at') }} as order_month
from {{ ref('raw_orders') }}
)");
    write_file(project + "/models/items.sql", R"({{ config(enabled=var('load_source_data', false)) }}
select * from {{ ref('raw_items') }}
)");
    write_file(project + "/models/marts/summary.sql", "select count(*) as orders from {{ ref('orders') }}\n");
    write_file(project + "/models/schema.yml", R"(version: 2
models:
  - name: orders
    columns:
      - name: amount
        data_tests:
          - is_positive
      - name: id
        data_tests:
          - accepted_values:
              arguments:
                values: [1, 2]
                quote: false
              config:
                severity: warn
)");
    write_file(profiles + "/profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + db +
                   "\n      schema: main\n      threads: 1\n    lite:\n      type: sqlite\n      schema: main\n"
                   "      schemas_and_paths:\n        main: " +
                   project + "/lite.db\n      schema_directory: " + project + "\n");
  }

  std::vector<std::vector<Value>> duck(const std::string& sql) { return dbt_standin_testing::duck_rows(db, sql); }

  std::vector<std::string> listed(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"ls", "-q", "--output", "name"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = dbt(args);
    EXPECT_EQ(r.code, 0) << r.out;
    return qel::text::splitlines(r.out);
  }

  Value manifest() { return qel::parse_json(qel::files::read_text(project + "/target/manifest.json")); }
};

TEST_F(DbtMacros, DispatchAndSchemaOverrideBuildWhereDbtWould) {
  auto r = dbt({"build"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Done. PASS=5 WARN=0 ERROR=0 SKIP=0 TOTAL=5"), std::string::npos) << r.out;
  // the override puts seeds in `raw`; dbt's default gives `<target>_<custom>` for +schema
  auto tables = duck(
      "select table_schema || '.' || table_name from information_schema.tables "
      "where table_catalog = 'shop' order by 1");
  std::vector<std::string> names;
  for (const auto& row : tables) names.push_back(row[0].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"main.orders", "main_marts.summary", "raw.raw_orders"}));
  auto rows = duck("select id, amount::varchar, order_month::date::varchar from main.orders order by id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<Value>{1, "12.5", "2024-02-01"}));
  EXPECT_EQ(duck("select orders from main_marts.summary")[0][0], 2);
  std::string compiled = qel::files::read_text(project + "/target/compiled/shop/models/orders.sql");
  EXPECT_NE(compiled.find("round((amount_cents)::numeric / 100, 2) /* duckdb */"), std::string::npos) << compiled;

  Value m = manifest();
  const Value& orders = m["nodes"]["model.shop.orders"];
  EXPECT_EQ(orders["depends_on"]["macros"], Value({"macro.shop.cents_to_dollars", "macro.dbt.date_trunc"}));
  EXPECT_EQ(m["nodes"]["seed.shop.raw_orders"]["schema"], "raw");
  EXPECT_EQ(m["nodes"]["model.shop.summary"]["relation_name"], "\"shop\".\"main_marts\".\"summary\"");
  const Value& macro = m["macros"]["macro.shop.cents_to_dollars"];
  EXPECT_EQ(macro["resource_type"], "macro");
  EXPECT_EQ(macro["original_file_path"], "macros/cents.sql");
  EXPECT_EQ(macro["depends_on"]["macros"],
            Value({"macro.shop.duckdb__cents_to_dollars", "macro.shop.default__cents_to_dollars"}));
  EXPECT_TRUE(qel::text::starts_with(macro["macro_sql"].get<std::string>(),
                                     "{% macro cents_to_dollars(column_name, scale=2) -%}"));
  EXPECT_TRUE(m["macros"].contains("macro.shop.test_is_positive"));
  EXPECT_TRUE(m["macros"].contains("macro.dbt.date_trunc"));

  // the generic test macro and the arguments: form
  std::string positive, accepted;
  for (auto it = m["nodes"].begin(); it != m["nodes"].end(); ++it) {
    if (qel::text::starts_with(it.key(), "test.shop.is_positive_orders_amount")) positive = it.key();
    if (qel::text::starts_with(it.key(), "test.shop.accepted_values_orders_id__False__1__2")) accepted = it.key();
  }
  ASSERT_FALSE(positive.empty());
  ASSERT_FALSE(accepted.empty()) << m["nodes"].dump();
  EXPECT_EQ(m["nodes"][positive]["depends_on"]["macros"],
            Value({"macro.shop.test_is_positive", "macro.dbt.get_where_subquery"}));
  EXPECT_EQ(m["nodes"][positive]["schema"], "main_dbt_test__audit");
  EXPECT_EQ(m["nodes"][accepted]["config"]["severity"], "warn");
  EXPECT_EQ(m["nodes"][accepted]["test_metadata"]["kwargs"]["values"], Value({1, 2}));
}

TEST_F(DbtMacros, EnabledRenderedFalseListsAndBuildsNothingOfThoseNodes) {
  auto names = listed();
  for (const auto& n : names) {
    EXPECT_EQ(n.find("items"), std::string::npos) << n;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "raw_orders"), names.end());
  auto r = dbt({"build"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("items"), std::string::npos) << r.out;
  EXPECT_TRUE(duck("select 1 from information_schema.tables where table_name in ('raw_items', 'items')").empty());

  // the same project with the var set builds them
  r = dbt({"build", "--vars", "{load_source_data: true}"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(duck("select count(*) from main.items")[0][0], 1);
  EXPECT_EQ(duck("select count(*) from raw.raw_items")[0][0], 1);
}

TEST_F(DbtMacros, SqliteTakesTheDefaultImplementation) {
  auto r = dbt({"build", "-t", "lite"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::string compiled = qel::files::read_text(project + "/target/compiled/shop/models/orders.sql");
  EXPECT_NE(compiled.find("round(amount_cents / 100.0, 2) /* default */"), std::string::npos) << compiled;
  const auto rows =
      qel::testing::SqliteFile(project + "/lite.db").rows("select amount, order_month from orders order by id");
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(std::stod(rows[0][0]), 12.5);
  EXPECT_EQ(rows[0][1], "2024-02-01");
}

// The cross-database macros give the same answers on both engines, over a seed's dates and
// timestamps (typed by DuckDB, text in SQLite).
TEST_F(DbtMacros, CrossDatabaseMacrosAgreeOnDuckDbAndSqlite) {
  write_file(
      project + "/seeds/moments.csv",
      "ts,sun,mar1,jan31,dec31,jan1,may12,may13,h1,h2,jan15\n"
      "2024-05-17 10:20:30,2024-05-19 10:20:30,2024-03-01,2024-01-31,2023-12-31,2024-01-01,2024-05-12,2024-05-13,"
      "2024-05-13 10:59:00,2024-05-13 12:01:00,2024-01-15 06:00:00\n");
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"{{ dbt.date_trunc('year', 'ts') }}", "2024-01-01"},
      {"{{ dbt.date_trunc('quarter', 'ts') }}", "2024-04-01"},
      {"{{ dbt.date_trunc('month', 'ts') }}", "2024-05-01"},
      {"{{ dbt.date_trunc('week', 'sun') }}", "2024-05-13"},
      {"{{ dbt.date_trunc('day', 'ts') }}", "2024-05-17"},
      {"{{ dbt.date_trunc('hour', 'ts') }}", "2024-05-17 10:00:00"},
      {"{{ dbt.dateadd('day', -3, 'mar1') }}", "2024-02-27 00:00:00"},
      {"{{ dbt.dateadd(datepart='month', interval=2, from_date_or_timestamp='jan31') }}", "2024-03-31 00:00:00"},
      {"{{ dbt.dateadd('quarter', 1, 'jan15') }}", "2024-04-15 06:00:00"},
      {"{{ dbt.dateadd('hour', 30, 'jan15') }}", "2024-01-16 12:00:00"},
      {"{{ dbt.datediff('jan31', 'mar1', 'month') }}", "2"},
      {"{{ dbt.datediff('dec31', 'jan1', 'year') }}", "1"},
      {"{{ dbt.datediff('jan1', 'mar1', 'day') }}", "60"},
      {"{{ dbt.datediff('may12', 'may13', 'week') }}", "0"},
      {"{{ dbt.datediff('jan1', 'mar1', 'week') }}", "8"},
      {"{{ dbt.datediff('h1', 'h2', 'hour') }}", "2"},
      {"{{ dbt.datediff('dec31', 'may13', 'quarter') }}", "2"},
      {"{{ dbt.concat([\"'a'\", \"'b'\", \"'c'\"]) }}", "abc"},
      {"{{ dbt.safe_cast(\"'12'\", dbt.type_int()) }} + 1", "13"},
      {"{{ dbt.hash(\"'qel'\") }}", "84c27ce688fe9adcda8b4979748e179d"},
      {"cast(12.5 as {{ dbt.type_numeric() }}) * 2", "25"},
      {"{{ dbt.string_literal(\"it's\") }}", "it's"},
  };
  std::string sql = "select\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sql += std::string(i ? "," : " ") + " cast(" + cases[i].expr + " as {{ dbt.type_string() }}) as c" +
           std::to_string(i) + "\n";
  }
  write_file(project + "/models/xdb.sql", sql + "from {{ ref('moments') }}\n");
  for (const char* target : {"dev", "lite"}) {
    auto r = dbt({"build", "-t", target, "-s", "moments", "xdb"});
    ASSERT_EQ(r.code, 0) << target << "\n" << r.out;
    std::vector<std::string> got;
    if (std::string(target) == "dev") {
      auto rows = duck("select * from main.xdb");
      for (const auto& v : rows.at(0)) got.push_back(qel::value_text(v));
    } else {
      const auto rows = qel::testing::SqliteFile(project + "/lite.db").rows("select * from xdb");
      ASSERT_GE(rows.size(), 1u);
      got = rows[0];
    }
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string g = got[i];
      // a number may come back with a fraction, a midnight timestamp as its date
      if (qel::text::ends_with(g, ".0")) g = g.substr(0, g.size() - 2);
      if (qel::text::ends_with(g, ".000000")) g = g.substr(0, g.size() - 7);
      if (cases[i].want.size() == 10 && qel::text::ends_with(g, " 00:00:00")) g = g.substr(0, 10);
      EXPECT_EQ(g, cases[i].want) << target << ": " << cases[i].expr;
    }
  }
}

// The Jinja that macros are written in, through compile --inline.
TEST_F(DbtMacros, MacroJinjaAndDbtContext) {
  write_file(project + "/macros/util.sql", R"({% macro columns_of(names, prefix='') -%}
  {%- set out = [] -%}
  {%- for n in names -%}{%- do out.append(prefix ~ n | upper) -%}{%- endfor -%}
  {{ return(out | join(', ')) }}
{%- endmacro %}

{% macro label(x) -%}
  {%- set text -%} [{{ x }}] {%- endset -%}
  {{ text | trim }}{{ ' none' if x is none }}
{%- endmacro %}

{% macro loop_forever(n) -%}{{ loop_forever(n + 1) }}{%- endmacro %}
)");
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"{{ columns_of(['a', 'b'], prefix='t.') }}", "t.A, t.B"},
      {"{{ shop.columns_of(['a']) }}", "A"},
      {"{{ label(none) }}|{{ label(3) }}", "[None] none|[3]"},
      {"{% set d = {'k': 1} %}{% do d.update({'j': 2}) %}{{ d.keys() | sort | join(',') }} {{ d.get('z', 'dflt') }}",
       "j,k dflt"},
      {"{{ 'a,b'.split(',') | length }} {{ 'Hi'.lower().startswith('h') }} {{ [3, 1, 2] | sort | first }}", "2 True 1"},
      {"{{ modules.datetime.datetime(2024, 1, 31, 12, 5) + modules.datetime.timedelta(days=1) }}",
       "2024-02-01 12:05:00"},
      {"{{ modules.datetime.datetime(2024, 1, 31).strftime('%Y%m%d') }}", "20240131"},
      {"{{ target.name }}/{{ target.schema }}/{{ target.type }}/{{ target.threads }} {{ execute }}",
       "dev/main/duckdb/1 True"},
      {"{{ run_started_at.year > 2000 }} {{ invocation_id | length }}", "True 36"},
      {"{{ adapter.dispatch('cents_to_dollars')('x', 0) }}", "round((x)::numeric / 100, 0) /* duckdb */"},
      {"{{ var('missing', 'fallback') }} {{ 1 if 4 is divisibleby(2) }} {{ 10 // 3 }} {{ range(3) | list }}",
       "fallback 1 3 [0, 1, 2]"},
  };
  for (const auto& c : cases) {
    auto r = dbt({"compile", "-q", "--inline", c.sql});
    EXPECT_EQ(r.code, 0) << c.sql << "\n" << r.out;
    EXPECT_EQ(qel::text::strip(r.out), c.want) << c.sql;
  }
  struct Bad {
    std::string sql, want;
  } bad[] = {
      {"{{ exceptions.raise_compiler_error('bad input: ' ~ 42) }}", "bad input: 42"},
      {"{{ adapter.dispatch('nope')() }}", "In dispatch: No macro named 'nope' found within namespace: 'shop'"},
      {"{{ loop_forever(0) }}", "maximum recursion depth exceeded"},
      {"{{ label(1, 2) }}", "macro 'label' takes not more than 1 argument(s)"},
      {"{{ dbt_utils.star('x') }}", "'dbt_utils' is undefined"},
      {"{{ return(1) }}", "return() is only allowed inside a macro"},
  };
  for (const auto& c : bad) {
    auto r = dbt({"compile", "--inline", c.sql});
    EXPECT_EQ(r.code, 2) << c.sql;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.sql << "\n" << r.out;
  }
  // log(info=True) and print reach the console
  auto r =
      dbt({"compile", "--inline", "{% do log('hello from log', info=True) %}{{ print('hello from print') }}select 1"});
  ASSERT_EQ(r.code, 0) << r.out;
  static const qel::Regex logged(R"re(\d\d:\d\d:\d\d  hello from log\n)re");
  EXPECT_TRUE(logged.search(r.out)) << r.out;
  EXPECT_NE(r.out.find("\nhello from print\n"), std::string::npos) << r.out;
}

TEST_F(DbtMacros, ParseErrorsOfMacroFilesStopWithExitTwo) {
  struct Case {
    std::string file, text, want;
  } cases[] = {
      {"macros/broken.sql", "{% macro broken() %}select {{ 1 + }}", "Compilation Error"},
      {"macros/unclosed.sql", "{% macro unclosed() %}select 1", "Jinja was looking for the following tags: 'endmacro'"},
      {"macros/twice.sql", "{% macro cents_to_dollars(x) %}{% endmacro %}",
       "dbt found two macros named \"cents_to_dollars\""},
      {"models/bad.sql", "select {{ cents_to_dollars('a') ", "Compilation Error in model bad (models/bad.sql)"},
  };
  for (const auto& c : cases) {
    write_file(project + "/" + c.file, c.text);
    auto r = dbt({"parse"});
    EXPECT_EQ(r.code, 2) << c.file;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.file << "\n" << r.out;
    std::remove((project + "/" + c.file).c_str());
  }
}

}  // namespace
