// What PostgreSQL runs through a type, no node of a tree naming it: the functions of the database
// in a type's operator families and a range's ordering are named for each type a statement holds
// (whatever it is made of), and a query that may name a type whose literal runs the database's own
// function as it is parsed is not parsed at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/pq.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/bound_reads_detail.hpp"
#include "support/testing.hpp"

namespace br = qel::utils::bound_reads;

namespace {

// A query names a type that runs the database's function as it is parsed by any word of its text
// the server could read as one of the type's names, however written; other words are no name.
TEST(BoundReadsPostgresTypes, AQueryThatMayNameAParsedTypeIsFound) {
  br::detail::PgTypeFunctions types;
  const std::string long_name(63, 'q');
  types.names = {{"trange", 1}, {"spans", 2}, {"mk_span", 3}, {long_name, 4}};
  types.operators = {{"<<~", 5}};
  const std::vector<std::pair<std::string, std::optional<unsigned long>>> cases = {
      {"select '[a,b]'::trange", 1},
      {"select '[a,b]'::public.TRANGE", 1},
      {"select '[a,b]'::\"TRange\"", 1},
      {"select '{}'::trange[]", 1},
      {"select x from spans where r = '[a,b]'", 2},
      {"select mk_span('[a,b]')", 3},
      {"select '[a,b]'::" + long_name + "tail", 4},
      {"select 'a' <<~ 'b'", 5},
      {"select '[a,b]'::U&\"\\0074range\"", 1},
      {"select trangex, strange from spans_x", std::nullopt},
      {"select 'trange' as t", 1},  // a string's words count too: the check reads names, not syntax
      {"select id, amount from orders order by amount", std::nullopt}};
  for (const auto& [sql, want] : cases) EXPECT_EQ(br::detail::parse_time_type(types, sql), want) << sql;
  EXPECT_EQ(br::detail::parse_time_type(br::detail::PgTypeFunctions{}, "select '[a,b]'::trange"), std::nullopt);
}

// A database of its own: its operator classes would answer every other test's sort of a box.
class PostgresTypes : public ::testing::Test {
 protected:
  static constexpr const char* DATABASE = "br_types";

  void SetUp() override {
    if (!qel::testing::have_postgres()) GTEST_SKIP() << "needs scripts/with-postgres";
    home = std::getenv("PGDATABASE");
    qel::testing::psql(std::string("DROP DATABASE IF EXISTS ") + DATABASE + " WITH (FORCE)");
    qel::testing::psql(std::string("CREATE DATABASE ") + DATABASE);
    qel::pq::Params params;
    for (const auto& [key, var] : std::vector<std::pair<std::string, std::string>>{
             {"host", "PGHOST"}, {"port", "PGPORT"}, {"user", "PGUSER"}, {"password", "PGPASSWORD"}})
      params.emplace_back(key, std::getenv(var.c_str()));
    params.emplace_back("dbname", DATABASE);
    session.emplace(params);
    session->rows(
        "CREATE TABLE shapes AS SELECT g AS id, box(point(g, g), point(0, 0)) AS b, g::text AS t FROM "
        "generate_series(1, 3) g");
  }
  void TearDown() override {
    if (!session) return;
    session.reset();
    qel::testing::psql(std::string("DROP DATABASE ") + DATABASE + " WITH (FORCE)");
  }

  br::BoundReads parse(const std::string& sql) {
    session->rows("BEGIN");
    try {
      br::BoundReads out = br::postgres_bound_reads(*session, sql, "brt_" + std::to_string(++statements));
      session->rows("ROLLBACK");
      return out;
    } catch (...) {
      session->rows("ROLLBACK");
      throw;
    }
  }
  // "schema.name (via)" of each function the server runs through a type.
  static std::set<std::string> support(const br::BoundReads& r) {
    std::set<std::string> out;
    for (const br::Function& f : r.functions)
      if (f.kind == "support") out.insert(f.schema + "." + f.name + " (" + f.via + ")");
    return out;
  }

  std::string home;
  std::optional<qel::pq::Session> session;
  int statements = 0;
};

// A plpgsql operator class of a built-in type is named for each query that holds the type, alone,
// in an array or in a row; a range's plpgsql ordering is what a query naming the range would run
// as it is parsed, so that query is not parsed; what holds none of them reaches none.
TEST_F(PostgresTypes, TheDatabasesFunctionsATypeReachesAreNamed) {
  EXPECT_TRUE(support(parse("select b from shapes")).empty());
  for (const char* sql :
       {"CREATE FUNCTION box_cmp(a box, b box) RETURNS int LANGUAGE plpgsql IMMUTABLE AS 'BEGIN RETURN 0; END'",
        "CREATE OPERATOR CLASS box_bt DEFAULT FOR TYPE box USING btree AS OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 "
        "=, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 box_cmp(box, box)",
        "CREATE TYPE label AS ENUM ('a', 'b')",
        "CREATE FUNCTION label_cmp(a label, b label) RETURNS int LANGUAGE plpgsql IMMUTABLE AS 'BEGIN RETURN 0; "
        "END'",
        "CREATE OPERATOR CLASS label_ops FOR TYPE label USING btree AS OPERATOR 1 < (anyenum, anyenum), OPERATOR 2 "
        "<= (anyenum, anyenum), OPERATOR 3 = (anyenum, anyenum), OPERATOR 4 >= (anyenum, anyenum), OPERATOR 5 > "
        "(anyenum, anyenum), FUNCTION 1 label_cmp(label, label)",
        "CREATE TYPE lrange AS RANGE (subtype = label, subtype_opclass = label_ops)",
        "CREATE TABLE spans AS SELECT 1 AS id"})
    session->rows(sql);
  const std::set<std::string> box = {"public.box_cmp (the type box's btree operator family box_bt)"};
  EXPECT_EQ(support(parse("select b from shapes order by b")), box);
  EXPECT_EQ(support(parse("select count(distinct b) from shapes")), box);
  EXPECT_EQ(support(parse("select max(array[b]) from shapes")),
            (std::set<std::string>{"public.box_cmp (the type box[], through box's btree operator family box_bt)",
                                   "public.box_cmp (the type box's btree operator family box_bt)"}));
  EXPECT_EQ(support(parse("select distinct s from shapes s"))
                .count("public.box_cmp (the type shapes, through box's btree operator family box_bt)"),
            1u);
  EXPECT_TRUE(support(parse("select id, t from shapes order by t")).empty());

  const std::set<std::string> parsed = {
      "public.label_cmp (the type lrange's subtype ordering label_ops, which the server runs as it reads a query "
      "that names it)"};
  const br::BoundReads literal = parse("select '[a,b]'::lrange");
  EXPECT_EQ(support(literal), parsed);
  EXPECT_TRUE(literal.relations.empty());
  EXPECT_EQ(support(parse("select 1 from spans where '[a,b]'::LRANGE is null")), parsed);
  // Nothing was prepared for it.
  EXPECT_EQ(session->rows("select count(*) from pg_prepared_statements where name = 'brt_" +
                          std::to_string(statements) + "'")[0][0],
            "0");
}

}  // namespace
