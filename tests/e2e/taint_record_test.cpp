// The record of relations that may hold a hidden value, kept by the verbs that build and load them,
// from the built binary with both stand-ins: `qel seed` judges each seed's file, a run of dbt each
// node it built with that run's environment and --vars, a clean build clears (an incremental one
// only when it refreshes whole), `qel clone` judges what it cloned, and `qel retract` forgets what
// it dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/taint.hpp"
#include "support/testing.hpp"

using qel::Value;
namespace taint = qel::utils::taint;

namespace {

const std::string OPAQUE = "Opq-Value-91357";
const std::string TOKEN = "ghp_Zq7Rt4Lm9Xw2Vb6Nc8Kd1Hs5Jf3Pa0Ye";

struct Project : qel::testing::ShopProject {
  Project() {
    project("model-paths: [models]\nseed-paths: [seeds]\n");
    profile({{"dev", duckdb_output()}, {"prod", "{type: duckdb, path: {dir}/shop.duckdb, schema: prod}"}});
    sling_home();
    seed("creds", "id,v\n1," + TOKEN + "\n");
    seed("plain", "id,v\n1,visible\n");
    model("o", "{{ config(materialized='table') }}\nselect '{{ env_var(\"OPAQUE_X\") }}' as o\n");
    model("c", "{{ config(materialized='table') }}\nselect id, v from {{ ref('plain') }}\n");
    model("inc", "{{ config(materialized='incremental') }}\nselect '{{ var(\"k\", \"none\") }}' as k\n");
  }

  qel::process::Result qel(const std::vector<std::string>& args) const {
    auto env = standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    env["DBT_PROFILES_DIR"] = dir;
    env["OPAQUE_X"] = OPAQUE;
    return qel::testing::run_qel(args, env, dir);
  }

  // The record's verdict on schema.name: "tainted", "clean", or "" when it holds none.
  std::string state(const std::string& schema, const std::string& name) const {
    for (const taint::Entry& e : taint::read(dir))
      if (e.key.landed_in == dir + "/shop.duckdb" && taint::matches(e, e.key.landed_in, schema, name))
        return e.tainted ? "tainted" : "clean";
    return "";
  }
};

}  // namespace

TEST(TaintRecord, EveryVerbThatBuildsOrDropsARelationRecordsWhetherItMayHoldAHiddenValue) {
  Project p;
  const auto ok = [&](const std::vector<std::string>& args) {
    const auto r = p.qel(args);
    ASSERT_EQ(r.code, 0) << args.front() << "\n" << r.out << r.err;
  };
  ok({"seed"});
  EXPECT_EQ(p.state("main", "creds"), "tainted");
  EXPECT_EQ(p.state("main", "plain"), "clean");

  ok({"run", "--vars", "{\"k\": \"" + TOKEN + "\"}"});
  EXPECT_EQ(p.state("main", "o"), "tainted");
  EXPECT_EQ(p.state("main", "c"), "clean");
  EXPECT_EQ(p.state("main", "inc"), "tainted");
  const std::string record = qel::testing::read_file(taint::record_path(p.dir));
  for (const std::string& value : {OPAQUE, TOKEN}) EXPECT_EQ(record.find(value), std::string::npos) << record;

  // A build without the token keeps the incremental rows it added; one that refreshes them whole
  // does not.
  ok({"run", "--select", "inc"});
  EXPECT_EQ(p.state("main", "inc"), "tainted");
  ok({"run", "--select", "inc", "--full-refresh"});
  EXPECT_EQ(p.state("main", "inc"), "clean");

  // A seed whose file no longer holds the token loads clean.
  p.seed("creds", "id,v\n1,nothing here\n");
  ok({"seed", "--select", "creds"});
  EXPECT_EQ(p.state("main", "creds"), "clean");

  // Clones of another target's relations, judged as the run that built them would be.
  ok({"run", "--target", "prod", "--select", "o"});
  std::filesystem::create_directories(p / "state");
  std::filesystem::copy_file(p / "target/manifest.json", p / "state/manifest.json");
  ok({"retract", "--yes", "--select", "o"});
  EXPECT_EQ(p.state("main", "o"), "");
  EXPECT_EQ(p.state("prod", "o"), "tainted");
  ok({"clone", "--state", p / "state", "--select", "o"});
  EXPECT_EQ(p.state("main", "o"), "tainted");
}
