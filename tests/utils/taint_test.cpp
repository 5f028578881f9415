// Which relations may hold a value the masks hide: the judgement of a project's nodes, and the
// record that qel keeps as it builds and loads them (raised before a change, cleared after it,
// never by a clean build that keeps old rows or that a raise beside it overtook).
#include "qel/utils/taint.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

namespace taint = qel::utils::taint;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

const std::string OPAQUE = "Opq-Value-91357";
const std::string TOKEN = "ghp_Zq7Rt4Lm9Xw2Vb6Nc8Kd1Hs5Jf3Pa0Ye";

taint::Entry tainted(const std::string& name, const std::string& what = "SQL takes a value") {
  taint::Entry e;
  e.key = {"/w.duckdb", "main", name};
  e.tainted = true;
  e.origin = "main." + name;
  e.what = what;
  return e;
}

taint::Entry clean(const std::string& name, bool keeps_rows = false) {
  taint::Entry e;
  e.key = {"/w.duckdb", "main", name};
  e.keeps_rows = keeps_rows;
  return e;
}

// The record's verdict on one relation: "tainted", "clean" or "" when it holds no entry.
std::string state(const std::string& project, const std::string& name) {
  for (const taint::Entry& e : taint::read(project))
    if (taint::matches(e, "/w.duckdb", "main", name)) return e.tainted ? "tainted" : "clean";
  return "";
}

Value node(const std::string& type, const std::string& name, const std::string& raw, const std::string& compiled,
           const std::vector<std::string>& parents = {}, const std::string& materialized = "table") {
  Value depends = Value::array();
  for (const std::string& p : parents) depends.push_back(p);
  return Value{{"resource_type", type},
               {"name", name},
               {"alias", name},
               {"schema", "main"},
               {"database", "w"},
               {"package_name", "shop"},
               {"original_file_path", type == "seed" ? "seeds/" + name + ".csv" : "models/" + name + ".sql"},
               {"raw_code", raw},
               {"compiled_code", compiled},
               {"config", Value{{"materialized", materialized}}},
               {"depends_on", Value{{"nodes", depends}}}};
}

// The project "shop" on a DuckDB file, whose environment holds the value OPAQUE_X.
void shop(EnvGuard& env, const TempDir& dir) {
  env.set("OPAQUE_X", OPAQUE);
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\n");
  write_file(dir / "profiles.yml", "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: w.duckdb}\n");
}

}  // namespace

// A clear or a drop takes effect only where no raise came after the mark its change took; a clean
// build of a relation that keeps its rows never clears it.
TEST(TaintRecord, ClearsAndDropsYieldToWhatWasRaisedAfterTheirMark) {
  const TempDir dir;
  const std::string p = dir.path();
  EXPECT_EQ(taint::mark(p), 0);
  EXPECT_TRUE(taint::read(p).empty());

  taint::raise(p, {tainted("a"), tainted("b"), tainted("inc"), clean("ignored")});
  EXPECT_EQ(state(p, "ignored"), "");  // a raise records only what it taints
  const long long before = taint::mark(p);
  EXPECT_EQ(before, 3);
  // A load beside this change raises b after the mark was taken.
  taint::raise(p, {tainted("b")});
  taint::settle(p, {clean("a"), clean("b"), clean("inc", true), clean("new")}, before);
  EXPECT_EQ(state(p, "a"), "clean");
  EXPECT_EQ(state(p, "b"), "tainted");
  EXPECT_EQ(state(p, "inc"), "tainted");  // an incremental build keeps the rows of the tainted one
  EXPECT_EQ(state(p, "new"), "clean");

  // A settle that finds the relation tainted taints it whatever its mark.
  taint::settle(p, {tainted("a")}, taint::mark(p));
  EXPECT_EQ(state(p, "a"), "tainted");

  const long long drop = taint::mark(p);
  taint::raise(p, {tainted("new")});
  taint::forget(p, {{"/w.duckdb", "MAIN", "A"}, {"/w.duckdb", "main", "new"}, {"/other.duckdb", "main", "b"}}, drop);
  EXPECT_EQ(state(p, "a"), "");           // dropped (names compared without case)
  EXPECT_EQ(state(p, "new"), "tainted");  // raised after the drop's mark
  EXPECT_EQ(state(p, "b"), "tainted");    // the drop went to another database
}

// A relation whose name is a hidden value is kept by a digest of its name, never the name, and
// still found by it; an entry that could not tell where it landed counts everywhere.
TEST(TaintRecord, KeepsNoHiddenNameAndMatchesItAllTheSame) {
  const TempDir dir;
  taint::Entry hidden = tainted(OPAQUE);
  hidden.name_hidden = true;
  hidden.key = {"/w.duckdb", taint::hidden_form("main"), taint::hidden_form(OPAQUE)};
  taint::Entry nowhere = tainted("lost");
  nowhere.key.landed_in = "";
  taint::raise(dir.path(), {hidden, nowhere});
  const std::string text = qel::testing::read_file(taint::record_path(dir.path()));
  EXPECT_EQ(text.find(OPAQUE), std::string::npos) << text;
  EXPECT_EQ(state(dir.path(), OPAQUE), "tainted");
  EXPECT_EQ(state(dir.path(), "opq-value-91357"), "tainted");  // names compared without case
  for (const taint::Entry& e : taint::read(dir.path()))
    if (e.key.name == "lost") {
      EXPECT_TRUE(taint::matches(e, "/any.duckdb", "", "LOST"));
    }
}

// A record that is there but cannot be read is refused naming the file, never read as empty;
// writers in several processes each take their turn, and none loses another's entry.
TEST(TaintRecord, AnUnreadableRecordIsAnErrorAndWritersTakeTurns) {
  const TempDir dir;
  for (const std::string& bad : {std::string("not json"), std::string("{\"entries\": 3}"), std::string("[1]")}) {
    write_file(taint::record_path(dir.path()), bad);
    try {
      taint::read(dir.path());
      ADD_FAILURE() << bad;
    } catch (const taint::RecordError& e) {
      EXPECT_NE(std::string(e.what()).find(taint::record_path(dir.path())), std::string::npos) << e.what();
    }
    EXPECT_THROW(taint::raise(dir.path(), {tainted("x")}), taint::RecordError) << bad;
  }
  std::filesystem::remove(taint::record_path(dir.path()));

  constexpr int WRITERS = 4;
  constexpr int EACH = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < WRITERS; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        for (int i = 0; i < EACH; ++i)
          taint::raise(dir.path(), {tainted("t" + std::to_string(w) + "_" + std::to_string(i))});
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(taint::read(dir.path()).size(), static_cast<std::size_t>(WRITERS * EACH));
  EXPECT_EQ(taint::mark(dir.path()), WRITERS * EACH);
}

// The judgement of a manifest: what a node's SQL takes, its compiled literals, a seed's file, and
// everything built on such a node, through an ephemeral model too; the record adds what it keeps.
TEST(TaintJudge, JudgesWhatANodeTakesAndWhatIsBuiltOnIt) {
  EnvGuard env;
  const TempDir dir;
  shop(env, dir);
  write_file(dir / "models/o.sql", "select '{{ env_var(\"OPAQUE_X\") }}' as o\n");
  write_file(dir / "seeds/creds.csv", "id,v\n1," + TOKEN + "\n");
  write_file(dir / "seeds/plain.csv", "id,v\n1,visible\n");
  Value nodes = Value::object();
  nodes["model.shop.o"] =
      node("model", "o", "select '{{ env_var(\"OPAQUE_X\") }}' as o", "select '" + OPAQUE + "' as o");
  nodes["model.shop.lit"] = node("model", "lit", "select '{{ pkg.m() }}' as c", "select '" + TOKEN + "' as c");
  nodes["seed.shop.creds"] = node("seed", "creds", "", "");
  nodes["seed.shop.plain"] = node("seed", "plain", "", "");
  nodes["model.shop.eph"] = node("model", "eph", "select * from creds", "", {"seed.shop.creds"}, "ephemeral");
  nodes["model.shop.far"] = node("model", "far", "select * from eph", "", {"model.shop.eph"});
  nodes["model.shop.clean"] = node("model", "clean", "select 1 as id", "select 1 as id", {"seed.shop.plain"});
  nodes["model.shop.old"] = node("model", "old", "select 1 as id", "select 1 as id");
  nodes["model.shop.below_old"] = node("model", "below_old", "select 1", "select 1", {"model.shop.old"});
  Value alias_hidden = node("model", "named", "select 1", "select 1");
  alias_hidden["alias"] = OPAQUE;
  nodes["model.shop.named"] = alias_hidden;
  const Value manifest{{"nodes", nodes}};

  const taint::Judge judge(dir.path(), std::nullopt, taint::Judge::masks_of(dir.path(), std::nullopt), "duckdb");
  const auto judged = judge.judge(manifest, [](const taint::Node& n) -> std::optional<taint::Verdict> {
    if (n.identifier == "old") return taint::Verdict{"main.old", "rows were built from a --vars token"};
    return std::nullopt;
  });
  const auto why = [&](const std::string& id) {
    const auto& j = judged.at(id);
    return j.taint ? j.taint->why(j.node.shown()) : std::string();
  };
  EXPECT_EQ(why("model.shop.o"), "its SQL takes the environment variable 'OPAQUE_X'");
  EXPECT_EQ(why("model.shop.lit"), "its compiled SQL holds a value the masks hide");
  EXPECT_EQ(why("seed.shop.creds"), "its file holds a value the masks hide");
  EXPECT_EQ(why("seed.shop.plain"), "");
  EXPECT_EQ(why("model.shop.far"), "it is built on main.creds, whose file holds a value the masks hide");
  EXPECT_FALSE(judged.at("model.shop.eph").node.relation);
  EXPECT_EQ(why("model.shop.clean"), "");
  EXPECT_EQ(why("model.shop.below_old"), "it is built on main.old, whose rows were built from a --vars token");
  EXPECT_TRUE(judged.at("model.shop.named").name_hidden);
  EXPECT_FALSE(judged.at("model.shop.o").name_hidden);
}

// What a run of dbt built is recorded with the run's own masks: tainted, clean (clearing an
// earlier taint), incremental (keeping it unless the run refreshed it whole), or all tainted when
// the run cannot be judged here.
TEST(TaintJudge, WhatARunBuiltIsRecordedWithItsOwnMasks) {
  EnvGuard env;
  const TempDir dir;
  shop(env, dir);
  Value nodes = Value::object();
  nodes["model.shop.o"] = node("model", "o", "select '{{ env_var(\"OPAQUE_X\") }}' as o", "");
  nodes["model.shop.c"] = node("model", "c", "select 1 as id", "select 1 as id");
  nodes["model.shop.inc"] = node("model", "inc", "select 1 as id", "select 1 as id", {}, "incremental");
  nodes["model.shop.skipped"] = node("model", "skipped", "select 1 as id", "select 1 as id");
  nodes["snapshot.shop.snap"] = node("snapshot", "snap", "select 1 as id", "select 1 as id");
  const Value manifest{{"nodes", nodes}};
  Value results = Value::array();
  for (const char* id : {"model.shop.o", "model.shop.c", "model.shop.inc", "snapshot.shop.snap"})
    results.push_back(Value{{"unique_id", id}, {"status", "success"}});
  results.push_back(Value{{"unique_id", "model.shop.skipped"}, {"status", "skipped"}});
  const Value run_results{{"results", results}};
  const auto where = [](const std::string&) { return std::optional<std::string>("/w.duckdb"); };

  taint::raise(dir.path(), {tainted("c"), tainted("inc"), tainted("skipped"), tainted("snap")});
  taint::BuiltRun run;
  run.project_dir = dir.path();
  run.engine = "duckdb";
  run.since = taint::mark(dir.path());
  EXPECT_EQ(taint::record_built(run, run_results, manifest, where), 4u);
  EXPECT_EQ(state(dir.path(), "o"), "tainted");
  EXPECT_EQ(state(dir.path(), "c"), "clean");
  EXPECT_EQ(state(dir.path(), "inc"), "tainted");
  EXPECT_EQ(state(dir.path(), "skipped"), "tainted");  // not built: left as it was

  run.full_refresh = true;
  run.since = taint::mark(dir.path());
  taint::record_built(run, run_results, manifest, where);
  EXPECT_EQ(state(dir.path(), "inc"), "clean");
  EXPECT_EQ(state(dir.path(), "snap"), "tainted");  // a snapshot keeps its history whatever the run

  run.unjudged = "it was built by a run qel cannot judge";
  taint::record_built(run, run_results, manifest, where);
  EXPECT_EQ(state(dir.path(), "c"), "tainted");
  for (const taint::Entry& e : taint::read(dir.path()))
    if (e.key.name == "c") {
      EXPECT_EQ(e.what, "it was built by a run qel cannot judge");
    }
}
