// The journal's readers of dbt's log and run results, fed by the stand-in: what a journaled qel run
// records about a dbt build it passed through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/operations.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::TempDir;
using qel::testing::write_file;
namespace ops = qel::utils::operations::detail;

TEST(DbtStandinJournal, ProgressTailAndModelOutcomesOfABuild) {
  TempDir tmp;
  std::string project = tmp / "p";
  write_file(project + "/dbt_project.yml", "name: 'p'\nprofile: 'p'\nmodels:\n  p:\n    +materialized: table\n");
  write_file(project + "/seeds/nums.csv", "n\n1\n2\n3\n");
  write_file(project + "/models/ok.sql", "select n from {{ ref('nums') }}\n");
  write_file(project + "/models/bad.sql", "select n from {{ ref('nums') }} where nope = 1\n");
  write_file(project + "/models/after.sql", "select * from {{ ref('bad') }}\n");
  write_file(tmp / "dbt/profiles.yml", "p:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " +
                                           project + "/p.duckdb\n      schema: main\n");
  double start = qel::timefmt::now();
  qel::process::Options o;
  o.argv = {QEL_DBT_STANDIN, "build"};
  o.cwd = project;
  o.env["DBT_PROFILES_DIR"] = tmp / "dbt";
  auto r = qel::process::run(o);
  ASSERT_EQ(r.code, 1) << r.out;

  Value progress = ops::dbt_progress(project);
  ASSERT_TRUE(progress.contains("node")) << progress.dump();
  EXPECT_TRUE(qel::text::starts_with(progress["node"].get<std::string>(), "4 of 4 ")) << progress.dump();
  // The age is measured from the log's own time, so it does not depend on how long the run took.
  struct stat st {};
  ASSERT_EQ(::stat((project + "/logs/dbt.log").c_str(), &st), 0);
  const double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  EXPECT_EQ(ops::dbt_progress(project, written + 0.4)["log_age_s"], 0);
  EXPECT_EQ(ops::dbt_progress(project, written + 61.6)["log_age_s"], 62);

  auto tail = ops::log_tail(project);
  ASSERT_FALSE(tail.empty());
  EXPECT_NE(tail.back().find("Done. PASS=2 WARN=0 ERROR=1 SKIP=1 TOTAL=4"), std::string::npos) << tail.back();

  Value models = ops::harvest_models(project, start);
  ASSERT_FALSE(models.contains("reason")) << models.dump();
  EXPECT_EQ(models["count"], 4);
  EXPECT_EQ(models["by_status"]["success"], 2);
  EXPECT_EQ(models["by_status"]["error"], 1);
  EXPECT_EQ(models["by_status"]["skipped"], 1);
  EXPECT_EQ(models["rows_moved"], 3);  // the seed's rows_affected
  for (const auto& m : models["models"]) {
    EXPECT_EQ(m["engine"], "dbt");
    if (m["name"] == "bad") {
      EXPECT_NE(m["message"].get<std::string>().find("nope"), std::string::npos);
      EXPECT_TRUE(m["timing"].contains("execute"));
    }
  }
}

}  // namespace
