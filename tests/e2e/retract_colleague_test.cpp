// Two projects on one warehouse, the second run under a home folder of its own as a colleague's,
// from the built binary with both stand-ins: what the colleague's qel lands since under a name this
// project recorded is theirs, and this project's retract keeps it, listed so; what this project
// landed last still comes off; a ledger entry written before landings kept their identity drops as
// it always did. A run or seed that replaces the other project's landing (refilled, or rebuilt by
// dbt) says so in one line; one that replaces its own says nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Steps = std::vector<std::vector<std::string>>;

// Mine and the colleague's: the same seed raw_customers and (on DuckDB, where the dbt stand-in
// builds) the table customers over it, both on output dev: one DuckDB file, or one PostgreSQL
// schema.
struct Colleagues {
  qel::testing::ShopProject mine, theirs;
  bool pg;
  std::string schema;

  Colleagues(bool on_pg, const std::string& pg_schema) : pg(on_pg), schema(on_pg ? pg_schema : "main") {
    const std::string output = pg ? qel::testing::postgres_output_yaml(6, schema)
                                  : "{type: duckdb, path: " + (mine.tmp / "wh.duckdb") + ", schema: main}";
    for (auto* p : {&mine, &theirs}) {
      p->project("model-paths: [models]\nseed-paths: [seeds]\n").profile({{"dev", output}}).sling_home();
      p->seed("raw_customers", "id,name\n1,Ada\n2,Grace\n");
      if (!pg) p->model("customers", "{{ config(materialized='table') }}\nselect * from {{ ref('raw_customers') }}\n");
    }
    if (pg) qel::testing::psql("drop schema if exists " + schema + " cascade");
  }
  ~Colleagues() {
    if (pg) qel::testing::psql("drop schema if exists " + schema + " cascade");
  }
  Colleagues(const Colleagues&) = delete;
  Colleagues& operator=(const Colleagues&) = delete;

  static qel::process::Result qel(const qel::testing::ShopProject& p, const std::vector<std::string>& words) {
    const std::vector<std::string> args(words.begin() + 1, words.end());
    return qel::process::run(p.qel_run(words.front(), args, QEL_DBT_STANDIN, QEL_SLING_STANDIN));
  }

  bool stands(const std::string& name) const {
    if (pg)
      return qel::testing::psql("select count(*) from information_schema.tables where table_schema = '" + schema +
                                "' and table_name = '" + name + "'") == "1";
    qel::duck::Connection con(qel::duck::Database::open(mine.tmp / "wh.duckdb"));
    const auto r = con.query("select count(*) from information_schema.tables where table_name = '" + name + "'");
    return qel::value_text(r.rows.at(0).at(0)) == "1";
  }
};

TEST(RetractColleague, WhatAnotherProjectLandedSinceIsKept) {
  struct Case {
    const char* what;
    bool pg;
    Steps mine, theirs, mine_again;
    bool forget;
    std::vector<std::string> retract;
    std::string relation;
    bool kept;
    // What the colleague's runs say of a relation of mine they replaced ("" nothing asked).
    std::string they_say = "";
    // What my runs after the colleague's say of one of theirs I replaced (""; nothing of the kind
    // in any of my runs).
    std::string i_say = "";
  };
  const Steps seed_and_run = {{"seed"}, {"run"}};
  const Steps seed = {{"seed"}};
  const std::vector<std::string> customers = {"retract", "--yes", "--select", "customers"};
  const std::vector<std::string> whole = {"retract", "--yes"};
  const std::vector<Case> cases = {
      {"a table the colleague's run rebuilt",
       false,
       seed_and_run,
       seed_and_run,
       {},
       false,
       customers,
       "customers",
       true,
       "customers was another project's landing, which this one replaced"},
      {"a seed the colleague's seed refilled, in a whole-project retract",
       false,
       seed_and_run,
       seed,
       {},
       false,
       whole,
       "raw_customers",
       true,
       "raw_customers was another project's landing, which this one replaced"},
      {"a table this project rebuilt after the colleague",
       false,
       seed_and_run,
       seed_and_run,
       {{"run"}},
       false,
       customers,
       "customers",
       false,
       "",
       "customers was another project's landing, which this one replaced"},
      {"a table this project rebuilt over its own",
       false,
       {{"seed"}, {"run"}, {"run"}},
       {},
       {},
       false,
       customers,
       "customers",
       false},
      {"an entry written before landings kept their identity",
       false,
       seed_and_run,
       seed_and_run,
       {},
       true,
       customers,
       "customers",
       false},
      {"a seed the colleague refilled on PostgreSQL", true, seed, seed, {}, false, whole, "raw_customers", true},
      {"a seed this project refilled after the colleague on PostgreSQL", true, seed, seed, seed, false, whole,
       "raw_customers", false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++k;
    if (c.pg && !qel::testing::have_postgres()) continue;
    Colleagues two(c.pg, "colleagues_" + std::to_string(::getpid()) + "_" + std::to_string(k));
    std::string they_said, i_said;
    for (const auto& [who, steps] :
         {std::pair{&two.mine, &c.mine}, std::pair{&two.theirs, &c.theirs}, std::pair{&two.mine, &c.mine_again}})
      for (const auto& step : *steps) {
        const auto r = Colleagues::qel(*who, step);
        ASSERT_EQ(r.code, 0) << step.front() << "\n" << r.out << r.err;
        (who == &two.theirs ? they_said : i_said) += r.out + r.err;
      }
    if (!c.they_say.empty()) {
      EXPECT_THAT(they_said, HasSubstr(c.they_say));
    }
    if (!c.i_say.empty()) {
      EXPECT_THAT(i_said, HasSubstr(c.i_say));
    } else {
      EXPECT_THAT(i_said, Not(HasSubstr("another project's landing")));
    }
    if (c.forget) qel::testing::forget_landing_identities(two.mine.dir);
    const auto r = Colleagues::qel(two.mine, c.retract);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string line = "dev: " + two.schema + "." + c.relation + " — rebuilt since by another project: kept";
    if (c.kept) {
      EXPECT_THAT(r.out, HasSubstr(line)) << r.err;
      EXPECT_TRUE(two.stands(c.relation)) << r.out << r.err;
    } else {
      EXPECT_THAT(r.out, Not(HasSubstr("rebuilt since"))) << r.err;
      EXPECT_FALSE(two.stands(c.relation)) << r.out << r.err;
    }
    // What only this project landed comes off in a whole-project retract beside what it keeps.
    if (!c.pg && c.retract == whole) {
      EXPECT_FALSE(two.stands("customers")) << r.out << r.err;
    }
  }
}

}  // namespace
