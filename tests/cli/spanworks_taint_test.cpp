// What dbt reports built is recorded with what its compiled SQL reads as the target's engine binds
// it, not only what dbt declares: on a DuckDB file in the process, on PostgreSQL through the
// server's own plan (beside scripts/with-postgres).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/cli/spanworks.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/value.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/taint.hpp"
#include "support/testing.hpp"

using qel::Value;
namespace taint = qel::utils::taint;

namespace {

// A model of the manifest whose compiled SQL is `sql`, built on nothing dbt knows.
Value model(const std::string& name, const std::string& database, const std::string& schema, const std::string& sql) {
  // The dependency list stays empty and the raw and compiled code are the same text, so a taint
  // recorded for such a model has to come from reading its SQL, not from a declared ref or source.
  return Value{{"resource_type", "model"},
               {"name", name},
               {"database", database},
               {"schema", schema},
               {"raw_code", sql},
               {"compiled_code", sql},
               {"depends_on", {{"nodes", Value::array()}}},
               {"config", {{"materialized", "table"}}}};
}

}  // namespace

TEST(SpanworksTaint, ABuiltModelIsTaintedByWhatItsSqlReadsAsTheEngineBindsIt) {
  for (const std::string engine : {"duckdb", "postgres"}) {
    SCOPED_TRACE(engine);
    if (engine == "postgres" && !qel::testing::have_postgres()) continue;
    qel::testing::EnvGuard env;
    const qel::testing::TempDir home;
    const qel::testing::TempDir dir;
    // With HOME in an empty directory and DBT_PROFILES_DIR unset, the profiles.yml written below
    // is the one in play, not one from the machine that runs the test.
    env.set("HOME", home.path());
    env.unset("DBT_PROFILES_DIR");
    qel::testing::use_sling_standin(env, home.path());
    const bool pg = engine == "postgres";
    const std::string schema = pg ? "public" : "main";
    const std::string p = pg ? "sw_taint_" : "";  // the shared server's tables, named apart
    qel::testing::write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\n");
    // The PostgreSQL output is a nested block and starts on a new line after "dev:", while the
    // DuckDB output is an inline mapping that stays on the same line.
    qel::testing::write_file(dir / "profiles.yml", "shop:\n  target: dev\n  outputs:\n    dev:" +
                                                       (pg ? "\n" + qel::testing::postgres_output_yaml(6)
                                                           : " {type: duckdb, path: " + (dir / "wh.duckdb") + "}\n"));
    // Order matters: v_secret selects from secret_t, so it comes last.
    const std::vector<std::string> made = {
        "create table " + p + "secret_t as select 'x' as o", "create table " + p + "clean_t as select 1 as id",
        "create table " + p + "loose_t as select 1 as id", "create table " + p + "src_t as select 1 as id",
        "create view " + p + "v_secret as select upper(o) as u from " + p + "secret_t"};
    if (pg) {
      // A run that stopped halfway may have left these on the shared server. The view goes first
      // because PostgreSQL refuses to drop a table that a view still depends on.
      qel::testing::psql("drop view if exists " + p + "v_secret; drop table if exists " + p + "secret_t, " + p +
                         "clean_t, " + p + "loose_t, " + p + "src_t");
      for (const std::string& sql : made) qel::testing::psql(sql);
    } else {
      // The connection lives in this branch alone, so the file is released before the code under
      // test opens it.
      qel::duck::Connection con(qel::duck::Database::open(dir / "wh.duckdb"));
      for (const std::string& sql : made) con.query(sql);
    }
    // What earlier builds recorded: a tainted table and a clean one.
    const qel::integration::linkwright::Linkwright mapper(dir.path());
    // The identity is the first part of a record's key. Both entries use it, so a table read by a
    // model can be matched to what was recorded for the same place.
    const std::string where = mapper.identity("shop", "dev", schema);
    taint::Entry secret;
    secret.key = {where, schema, p + "secret_t"};
    secret.tainted = true;
    secret.origin = schema + "." + p + "secret_t";
    secret.what = "SQL takes the environment variable 'X'";
    taint::Entry clean;
    clean.key = {where, schema, p + "clean_t"};
    // loose_t and src_t get no entry on purpose. They differ in the manifest alone, where src_t is
    // declared as a source.
    taint::settle(dir.path(), {secret, clean}, 0);

    // DuckDB names an attached database after its file, so wh.duckdb is "wh".
    const std::string database = pg ? qel::value_text(qel::testing::postgres_output().at("dbname")) : "wh";
    // Four of the six statements leave out the schema, so the name has to be resolved as the
    // engine does it. The last one names a table that does not exist.
    const std::vector<std::pair<std::string, std::string>> reads = {
        {"by_hand", "select o from " + schema + "." + p + "secret_t"},
        {"through_view", "select u from " + p + "v_secret"},
        {"clean_read", "select id from " + schema + "." + p + "clean_t"},
        {"loose_read", "select id from " + p + "loose_t"},
        {"source_read", "select id from " + p + "src_t"},
        {"unbound", "select id from " + p + "nowhere_t"},
    };
    Value nodes = Value::object();
    Value results = Value::array();
    for (const auto& [name, sql] : reads) {
      nodes["model.shop." + name] = model(name, database, schema, sql);
      results.push_back(Value{{"unique_id", "model.shop." + name}, {"status", "success"}});
    }
    Value sources = Value::object();
    sources["source.shop.raw." + p + "src_t"] =
        Value{{"resource_type", "source"}, {"name", p + "src_t"},  {"identifier", p + "src_t"},
              {"schema", schema},          {"database", database}, {"source_name", "raw"}};
    const Value manifest{{"nodes", nodes}, {"sources", sources}};
    // All six models count as recorded, the one whose SQL cannot be bound included.
    EXPECT_EQ(qel::cli::spanworks::record_built_taint({"run", "--project-dir", dir.path()}, Value{{"results", results}},
                                                      manifest, 0),
              reads.size());

    // A model with no record reads as an empty string through operator[], which fails the checks
    // below instead of stopping the test.
    std::map<std::string, std::string> found;
    for (const taint::Entry& e : taint::read(dir.path()))
      found[e.key.name] = e.tainted ? "tainted: " + e.origin + " " + e.what : "clean";
    // rfind with position 0 tests for a prefix, here "tainted: main.secret_t" on DuckDB.
    EXPECT_EQ(found["by_hand"].rfind("tainted: " + schema + "." + p + "secret_t", 0), 0u) << found["by_hand"];
    // (by the table it scans, or by the view, which qel holds no record of)
    EXPECT_EQ(found["through_view"].rfind("tainted: ", 0), 0u) << found["through_view"];
    EXPECT_EQ(found["clean_read"], "clean");
    // The reason text is put in the map for tainted entries alone, so finding it also proves that
    // an unknown table taints its reader.
    EXPECT_NE(found["loose_read"].find("qel holds no record of"), std::string::npos) << found["loose_read"];
    EXPECT_EQ(found["source_read"], "clean");
    EXPECT_NE(found["unbound"].find("could not be bound"), std::string::npos) << found["unbound"];
    if (pg)
      qel::testing::psql("drop view " + p + "v_secret; drop table " + p + "secret_t, " + p + "clean_t, " + p +
                         "loose_t, " + p + "src_t");
  }
}
