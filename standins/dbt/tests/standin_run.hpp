// How the stand-in's tests run it: a child process in the project's folder with DBT_PROFILES_DIR
// set, and a read-only look into the DuckDB file it wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace dbt_standin_testing {

struct Outcome {
  int code = 0;
  std::string out, err;
};

inline Outcome run_standin(const std::string& project, const std::string& profiles,
                           const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  qel::process::Options o;
  o.argv = {QEL_DBT_STANDIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = project;
  o.env["DBT_PROFILES_DIR"] = profiles;
  for (const auto& [k, v] : env) o.env[k] = v;
  o.timeout = std::chrono::milliseconds(60000);
  auto r = qel::process::run(o);
  return {r.code, r.out, r.err};
}

// A fixture's temporary folder with a project folder in it ("shop" unless named) and the profiles
// folder "dbt", and the stand-in run there.
template <class Base = ::testing::Test>
class StandinFixture : public Base {
 protected:
  explicit StandinFixture(const std::string& project_folder = "shop") : project(tmp / project_folder) {}

  qel::testing::TempDir tmp;
  std::string project;
  std::string profiles = tmp / "dbt";

  Outcome dbt(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return run_standin(project, profiles, args, env);
  }
};

// The starter project's seed of five orders and its first model, revenue by region, over it.
inline void write_sample_orders(const std::string& project) {
  qel::testing::write_file(
      project + "/seeds/sample_orders.csv",
      "id,region,amount\n1,north,120.50\n2,south,340.00\n3,north,88.25\n4,west,410.10\n5,south,150.75\n");
  qel::testing::write_file(project + "/models/revenue_by_region.sql", R"(-- Your first model.

select
    region,
    count(*)    as orders,
    sum(amount) as revenue
from {{ ref('sample_orders') }}
group by region
)");
}

inline std::vector<std::vector<qel::Value>> duck_rows(const std::string& db, const std::string& sql) {
  auto d = qel::duck::Database::open(db, {{"access_mode", "READ_ONLY"}});
  qel::duck::Connection c(d);
  return c.query(sql).rows;
}

}  // namespace dbt_standin_testing
