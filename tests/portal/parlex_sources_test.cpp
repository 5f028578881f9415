#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/yaml.hpp"
#include "qel/core/yieldlock.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/metadata/store.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/file_formats.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
namespace ledger = qel::utils::materialization_ledger;
using namespace std::chrono_literals;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::landed;
using qel::testing::read_file;
using qel::testing::refusal;
using qel::testing::run_duckdb;
using qel::testing::run_sqlite;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

using Names = std::set<std::string>;
const std::string STAMP = "0123456789abcdef";
const std::string RULING = " — qel materializations never re-enter as sources (ruling 88)";

// An index of the test's own: outputs and a manifest held in memory, a refresh that may fail.
struct MemoryIndex : parlex::ToolIndex {
  std::shared_ptr<const Value> held;
  bool refresh_fails = false;
  bool refresh() override {
    if (refresh_fails) throw qel::Error("manifest unreadable");
    return held != nullptr;
  }
  std::shared_ptr<const Value> manifest() const override { return held; }
};

std::string lines_from(const std::string& text, std::size_t first, std::size_t count) {
  const std::vector<std::string> lines = qel::text::split(text, "\n");
  std::string out;
  for (std::size_t i = first; i < first + count && i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// The body a generated file must carry: the renderer's own text for these sources at "minimal".
std::string body_of(const Value& sources) {
  return parlex::render_sources_yml(fields({{"detail", "minimal"}, {"sources", sources}}));
}

Value table_list(const std::vector<std::string>& names) {
  Value out = Value::array();
  for (const auto& n : names) out.push_back(fields({{"name", n}}));
  return out;
}

class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::testing::use_sling_standin(env, home.path());
    previous_clock = qel::threads::set_clock(clock);
    parlex::PROPOSALS.clear();
  }
  void TearDown() override {
    qel::threads::set_clock(previous_clock);
    parlex::PROPOSALS.clear();
  }

  // The project with these outputs (YAML lines under `outputs:`).
  void project(const std::string& outputs, const std::string& more = "") {
    write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n" + more);
    write_file(dir / "profiles.yml", "shop:\n  target: dev\n  outputs:\n" + outputs);
  }
  std::unique_ptr<qel::utils::project::ProjectIndex> index() {
    return std::make_unique<qel::utils::project::ProjectIndex>(dir.path(), dir.path());
  }
  void script(const std::string& text) { qel::testing::sling_script(env, home.path(), text); }
  // A warehouse of the shapes the generation tells apart.
  std::string warehouse() {
    const std::string path = dir / "wh.duckdb";
    run_duckdb(path, {"create schema \"Sales\"", "create schema marts", "create schema qel_root_" + STAMP,
                      "create table \"Sales\".orders(id int)", "create table \"Sales\".\"Order-Items\"(id int)",
                      "create table marts.customers(id int)", "create table marts.m_table(id int)",
                      "create view marts.v_customers as select * from marts.customers",
                      "create table main.qel_stg_" + STAMP + "(id int)", "create table main.seed_orders(id int)",
                      "create table qel_root_" + STAMP + ".chunk(id int)"});
    write_file(dir / "seeds/seed_orders.csv", "id\n1\n");
    landed(dir.path(), "m_table");
    return path;
  }

  TempDir dir;
  TempDir home;
  EnvGuard env;
  std::shared_ptr<qel::threads::ManualClock> clock = std::make_shared<qel::threads::ManualClock>();
  std::shared_ptr<qel::threads::Clock> previous_clock;
};

// ------------------------------------------------------------------ exclusions and count lines

TEST_F(Sources, VocabularyFromTheStandInsManifestTheLedgerAndTheSeedFolders) {
  project("    dev: {type: duckdb, path: " + (dir / "w.duckdb") + "}\n", "seed-paths: data\n");
  write_file(dir / "models/m_table.sql", "{{ config(materialized='table', alias=' M_Alias') }}\nselect 1 as id\n");
  write_file(dir / "models/m_eph.sql", "{{ config(materialized='ephemeral') }}\nselect 1 as id\n");
  write_file(dir / "models/m_view.sql", "select 1 as id\n");
  write_file(dir / "data/orders.csv", "id\n1\n");
  write_file(dir / "data/nested/customers.csv.gz", "");
  write_file(dir / "data/.gitkeep", "");
  qel::testing::dbt_parse(dir.path());
  landed(dir.path(), "Landed", "Landed_Alias");

  auto idx = index();
  const auto [managed, ledger_only] = parlex::detail::qel_managed_exclusions(*idx, dir.path());
  EXPECT_EQ(managed,
            (Names{"landed", "landed_alias", "m_table", "m_alias", "m_view", "orders", "customers.csv", ".gitkeep"}));
  EXPECT_EQ(ledger_only, (Names{"landed", "landed_alias"}));

  // Without a manifest, a ledger or seed folders: nothing, and nothing raised for missing folders.
  TempDir bare;
  write_file(bare / "dbt_project.yml", "name: x\nseed-paths: [nowhere, also_missing]\n");
  MemoryIndex empty;
  EXPECT_EQ(parlex::detail::qel_managed_exclusions(empty, bare.path()), std::make_pair(Names{}, Names{}));
}

TEST_F(Sources, ManifestNodesThatLandRelationsAndWhatFailsWhere) {
  MemoryIndex idx;
  idx.held = std::make_shared<const Value>(qel::parse_json(R"({"nodes": {
      "model.p.eph": {"name": "eph", "config": {"materialized": "EPHEMERAL"}},
      "model.p.t": {"name": " Orders ", "alias": "ORD", "config": {"materialized": "table"}},
      "snapshot.p.s": {"name": "snap", "config": null},
      "seed.p.c": {"name": "Countries"},
      "test.p.plain": {"name": "not_null_x", "config": {}},
      "test.p.view": {"name": "uniq_view", "alias": "UV", "config": {"store_failures_as": "VIEW"}},
      "test.p.stored": {"name": "stored", "config": {"store_failures": true}},
      "analysis.p.a": {"name": "an", "config": {"materialized": "table"}},
      "model.p.odd": "not a node"}})"));
  TempDir bare;
  EXPECT_EQ(parlex::detail::qel_managed_exclusions(idx, bare.path()).first,
            (Names{"orders", "ord", "snap", "countries", "uniq_view", "uv", "stored"}));

  // A failing refresh drops only the manifest's names; a failing ledger fails the whole call.
  write_file(bare / "seeds/s1.csv", "");
  landed(bare.path(), "from_ledger");
  idx.refresh_fails = true;
  EXPECT_EQ(parlex::detail::qel_managed_exclusions(idx, bare.path()).first, (Names{"from_ledger", "s1"}));
  qel::files::write_atomic(ledger::ledger_path(bare.path()), "{broken");
  EXPECT_THROW(parlex::detail::qel_managed_exclusions(idx, bare.path()), ledger::LedgerError);
}

TEST(SourcesRules, ManagedStemSelectionAndCountLines) {
  const Names managed = {"orders", ""};
  EXPECT_TRUE(parlex::detail::is_qel_managed(" ORDERS ", managed));
  EXPECT_TRUE(parlex::detail::is_qel_managed("__QEL_cache", {}));
  EXPECT_FALSE(parlex::detail::is_qel_managed("_qel_cache", {}));
  EXPECT_FALSE(parlex::detail::is_qel_managed("", managed));
  EXPECT_FALSE(parlex::detail::is_qel_managed("   ", managed));
  EXPECT_FALSE(parlex::detail::is_qel_managed("orders2", managed));

  const std::vector<std::pair<std::string, std::string>> stems = {{"raw/orders.parquet.gz", "orders"},
                                                                  {"a.b.c.d.e", "a.b"},
                                                                  {"dir/", ""},
                                                                  {".gitkeep", ".gitkeep"},
                                                                  {"x/Name.", "name"},
                                                                  {"A/B/Sales.CSV", "sales"}};
  for (const auto& [path, stem] : stems) EXPECT_EQ(parlex::detail::object_stem(path), stem) << path;

  struct Case {
    std::vector<std::string> patterns;
    std::string schema, table;
    bool match;
  };
  const std::vector<Case> cases = {
      {{"sales"}, "SALES", "x", true},        {{"*.orders"}, "any", "Orders", true},
      {{"sales*"}, "sales_eu", "t", true},    {{}, "sales", "t", false},
      {{"orders"}, "sales", "orders", false}, {{"sales.o?ders"}, "Sales", "orders", true},
      {{"[!s]*"}, "sales", "t", false},       {{"x", "s*.t"}, "sa", "t", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parlex::detail::selection_match(c.patterns, c.schema, c.table), c.match) << c.schema << "." << c.table;

  EXPECT_EQ(parlex::detail::excluded_line(0, 0), "excluded 0 qel-managed relation(s) (0 from ledger)");
  EXPECT_EQ(parlex::detail::excluded_line(3, 1), "excluded 3 qel-managed relation(s) (1 from ledger)");
  EXPECT_EQ(parlex::detail::litter_line(1),
            "excluded 1 QEL staging leftover(s) — recognized by QEL's own opaque marker, recorded in the metadata "
            "store, never dropped (--select one to declare it anyway)");
}

// ------------------------------------------------------------------ database connections

TEST_F(Sources, ADuckDbWarehouseThroughTheTransferTool) {
  project("    wh: {type: duckdb, path: " + (dir / "wh.duckdb") + "}\n");
  warehouse();
  auto idx = index();
  const Value r = parlex::generate_sources(*idx, dir.path(), " wh ");

  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connection", "engine", "schemas", "tables", "excluded", "excluded_ledger",
                                            "litter_excluded", "metadata", "proposal"}));
  EXPECT_EQ(r.at("connection"), "wh");
  EXPECT_EQ(r.at("engine"), "duckdb");
  EXPECT_EQ(r.at("schemas"), 2);
  EXPECT_EQ(r.at("tables"), 4);
  EXPECT_EQ(r.at("excluded"), 2);
  EXPECT_EQ(r.at("excluded_ledger"), 1);
  EXPECT_EQ(r.at("litter_excluded"), 2);

  const Value& p = r.at("proposal");
  EXPECT_EQ(p.at("kind"), "file");
  EXPECT_EQ(p.at("path"), "models/wh_sources.yml");
  EXPECT_EQ(p.at("label"), "generated sources.yml");
  ASSERT_EQ(parlex::PROPOSALS.snapshot().size(), 1u);
  EXPECT_EQ(parlex::PROPOSALS.snapshot()[0].second, p);
  const std::string content = p.at("content").get<std::string>();
  EXPECT_EQ(lines_from(content, 0, 4),
            "# generated by /generate-sources from connection 'wh' (duckdb)\n"
            "# 4 table(s) across 2 schema(s) — prune what you don't need\n"
            "# excluded 2 qel-managed relation(s) (1 from ledger)" +
                RULING +
                "\n"
                "# " +
                parlex::detail::litter_line(2) + "\n");
  // Sales before marts (code points); source names lower-cased, schema and table names as they are.
  const std::string body = body_of(Value::array({fields({{"name", "wh__sales"},
                                                         {"connection", "wh"},
                                                         {"schema", "Sales"},
                                                         {"tables", table_list({"Order-Items", "orders"})}}),
                                                 fields({{"name", "wh__marts"},
                                                         {"connection", "wh"},
                                                         {"schema", "marts"},
                                                         {"tables", table_list({"customers", "v_customers"})}})}));
  EXPECT_EQ(content, lines_from(content, 0, 4) + body);
  EXPECT_EQ(qel::load_yaml(content)["sources"][0]["tables"][0]["quoting"]["identifier"], true);

  // The capture recorded every discovered relation but the project's own and the staging leftovers,
  // which it keeps apart, and read their columns.
  EXPECT_EQ(r.at("metadata").at("lines"),
            Value::array({"captured 4 relation(s) of 'wh' into the metadata store (2 qel-managed left out)",
                          "read the columns of 4 relation(s); 0 changed upstream since the last capture"}));
  qel::metadata::store::MetadataStore store(dir.path());
  EXPECT_EQ(store.current("wh").size(), 4u);
  EXPECT_EQ(store.litter("wh").size(), 2u);
  store.close();

  // A second generation is a second proposal.
  const Value again = parlex::generate_sources(*idx, dir.path(), "wh");
  EXPECT_NE(again.at("proposal").at("id"), p.at("id"));
  EXPECT_EQ(parlex::PROPOSALS.snapshot().size(), 2u);
}

TEST_F(Sources, SelectAndExcludeAfterTheProjectsOwnAndTheStaging) {
  project("    wh: {type: duckdb, path: " + (dir / "wh.duckdb") + "}\n");
  warehouse();
  auto idx = index();
  struct Case {
    parlex::Patterns select, exclude;
    std::vector<std::string> kept;  // "schema.table"
    long long litter;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{},
       std::vector<std::string>{},
       {"Sales.Order-Items", "Sales.orders", "marts.customers", "marts.v_customers"},
       2},
      {std::vector<std::string>{"sales"}, std::nullopt, {"Sales.Order-Items", "Sales.orders"}, 2},
      {std::vector<std::string>{"main.qel_stg_*"}, std::nullopt, {"main.qel_stg_" + STAMP}, 1},
      {std::vector<std::string>{"main.qel_stg_*", "sales"},
       std::vector<std::string>{"main.*"},
       {"Sales.Order-Items", "Sales.orders"},
       1},
      {std::vector<std::string>{"*.orders"}, std::nullopt, {"Sales.orders"}, 2},
      {std::nullopt, std::vector<std::string>{"marts"}, {"Sales.Order-Items", "Sales.orders"}, 2},
      {std::vector<std::string>{"sales*"}, std::vector<std::string>{"*.orders"}, {"Sales.Order-Items"}, 2},
  };
  for (const auto& c : cases) {
    const Value r = parlex::generate_sources(*idx, dir.path(), "wh", c.select, c.exclude);
    const Value doc = qel::load_yaml(r.at("proposal").at("content").get<std::string>());
    std::vector<std::string> kept;
    for (const auto& s : doc["sources"])
      for (const auto& t : s["tables"])
        kept.push_back(s["schema"].get<std::string>() + "." + t["name"].get<std::string>());
    EXPECT_EQ(kept, c.kept) << c.kept.size();
    EXPECT_EQ(r.at("litter_excluded"), c.litter);
    EXPECT_EQ(r.at("excluded"), 2);  // a pattern never brings the project's own back
  }
  // Naming only a managed table keeps nothing: the managed refusal comes first.
  EXPECT_EQ(
      refusal([&] { parlex::generate_sources(*idx, dir.path(), "wh", std::vector<std::string>{"marts.m_table"}); }),
      std::make_pair(400, std::string("every discovered table on 'wh' is qel-managed — excluded 2 qel-managed "
                                      "relation(s) (1 from ledger); nothing left to declare (QEL models never "
                                      "re-enter as sources)")));

  // Only a sweep without patterns forgets what is gone.
  run_duckdb(dir / "wh.duckdb", {"drop view marts.v_customers"});
  EXPECT_EQ(parlex::generate_sources(*idx, dir.path(), "wh", std::vector<std::string>{"sales"})
                .at("metadata")
                .at("forgotten"),
            0);
  const Value full = parlex::generate_sources(*idx, dir.path(), "wh", std::vector<std::string>{});
  EXPECT_EQ(full.at("metadata").at("lines")[1], "forgot 1 relation(s) no longer on 'wh': marts.v_customers");
}

TEST_F(Sources, EveryRefusalOfADatabaseConnection) {
  const std::string path = dir / "lite.db";
  run_sqlite(path, "create table orders(id int); create table \"Weird Name\"(id int);");
  project("    lite: {type: sqlite, schemas_and_paths: {main: " + path +
          "}}\n"
          "    empty: {type: sqlite, schemas_and_paths: {main: " +
          (dir / "empty.db") +
          "}}\n"
          "    own: {type: sqlite, schemas_and_paths: {main: " +
          (dir / "own.db") +
          "}}\n"
          "    my: {type: mysql, host: h, user: u, password: p, schema: s}\n"
          "    wh: {type: duckdb, path: " +
          (dir / "wh.duckdb") + "}\n");
  run_sqlite(dir / "empty.db", "create table t(x int); drop table t;");
  run_sqlite(dir / "own.db", "create table qel_stg_" + STAMP + "(id int);");
  auto idx = index();

  const Value r = parlex::generate_sources(*idx, dir.path(), "lite");
  EXPECT_EQ(r.at("tables"), 2);
  EXPECT_EQ(qel::load_yaml(r.at("proposal").at("content").get<std::string>())["sources"][0]["schema"], "main");

  const auto db = [&](const std::string& name, parlex::Patterns select = std::nullopt) {
    return refusal([&] { parlex::generate_sources(*idx, dir.path(), name, select); });
  };
  EXPECT_EQ(db(" nope "), std::make_pair(404, std::string("no connection named 'nope' in this project's profile — "
                                                          "available: empty, lite, my, own, wh")));
  MemoryIndex none;
  EXPECT_EQ(refusal([&] { parlex::generate_sources(none, dir.path(), ""); }),
            std::make_pair(404, std::string("no connection named '' in this project's profile — available: (none)")));
  EXPECT_EQ(db("my"), std::make_pair(400, std::string("generate-sources doesn't know engine type 'mysql' yet")));
  MemoryIndex untyped;
  untyped.outputs = fields({{"x", fields({{"path", "/p"}})}});
  EXPECT_EQ(refusal([&] { parlex::generate_sources(untyped, dir.path(), "x"); }),
            std::make_pair(400, std::string("generate-sources doesn't know engine type '' yet")));
  MemoryIndex elsewhere;
  elsewhere.outputs = fields({{"wh", fields({{"type", "duckdb"}})}});
  elsewhere.profiles_dir = home / "no-profiles-here";
  const auto unresolved = refusal([&] { parlex::generate_sources(elsewhere, dir.path(), "wh"); });
  EXPECT_EQ(unresolved.first, 502);
  EXPECT_TRUE(qel::text::starts_with(unresolved.second, "cannot resolve connection: profiles.yml not found at "))
      << unresolved.second;

  EXPECT_EQ(db("lite", std::vector<std::string>{"nomatch"}),
            std::make_pair(400, std::string("the selection matched no tables on 'lite' — patterns cover a schema or "
                                            "schema.table (wildcards ok: sales, sales.*, *.orders)")));
  EXPECT_EQ(db("empty"), std::make_pair(502, std::string("'empty' reported no tables — nothing to declare")));
  EXPECT_EQ(
      db("own"),
      std::make_pair(400, "every discovered table on 'own' is QEL's own staging — " + parlex::detail::litter_line(1) +
                              "; nothing left to declare (name one with --select to declare it anyway)"));
  // A file that is no database: the read with the columns fails, and so does the plain listing
  // after it.
  write_file(dir / "wh.duckdb", "no database here\n");
  const auto failed = db("wh");
  EXPECT_EQ(failed.first, 502);
  EXPECT_TRUE(qel::text::starts_with(failed.second, "metadata query failed: ")) << failed.second;
  // While a run of the user's writes the file, the listing does not open it.
  std::filesystem::remove(dir / "wh.duckdb");
  run_duckdb(dir / "wh.duckdb", {"create table t(x int)"});
  {
    const qel::yieldlock::WriterClaim claim({qel::yieldlock::lock_file(dir.path(), dir / "wh.duckdb")});
    EXPECT_EQ(db("wh"), std::make_pair(409, "qel cannot read " + (dir / "wh.duckdb") +
                                                " now: the user's own run is writing it; ask again once it has ended"));
  }
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().size() == 1u);  // only the first call proposed
}

// A catalog that cannot answer the relations with their columns still lists the relations: the
// generation proposes them, and the capture reads the columns on their own or says why it could not.
// (On a server, whose catalog the transfer tool reads: a DuckDB or SQLite file's reads never fail so.)
TEST_F(Sources, ACatalogReadWithoutTheColumnsStillProposesTheRelations) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  // A database of its own: the capture records every relation the server lists, and the tests
  // beside it make theirs in the shared one.
  const std::string schema = "gc_" + std::to_string(::getpid());
  qel::testing::psql("drop database if exists " + schema);
  qel::testing::psql("create database " + schema);
  qel::process::Options o;
  o.argv = {"psql",
            "-X",
            "-At",
            "-v",
            "ON_ERROR_STOP=1",
            "-d",
            schema,
            "-c",
            "create schema " + schema + "; create table " + schema + ".orders(id int); create table " + schema +
                ".customers(id int);"};
  ASSERT_EQ(qel::process::run(o).code, 0);
  Value output = qel::testing::postgres_output();
  output["dbname"] = schema;
  output["sslmode"] = "disable";
  project("    pg:\n" + qel::testing::yaml_lines(output, 6));
  auto idx = index();
  const struct {
    const char* script;  // the read with the columns, the plain listing, the column query
    const char* columns_line;
  } cases[] = {
      {"@run fail 1 Catalog Error: no json here\n",
       "read the columns of 2 relation(s); 0 changed upstream since the last capture"},
      {"@run fail 1 Catalog Error: no json here\nok\n@run fail 1 Catalog Error: no column listing here\n",
       "columns not read: "},
  };
  for (const auto& c : cases) {
    script(c.script);
    const Value r = parlex::generate_sources(*idx, dir.path(), "pg", std::vector<std::string>{schema});
    EXPECT_EQ(r.at("tables"), 2) << c.script;
    EXPECT_NE(r.at("proposal").at("content").get<std::string>().find("# 2 table(s) across 1 schema(s)"),
              std::string::npos);
    const Value& lines = r.at("metadata").at("lines");
    ASSERT_EQ(lines.size(), 2u) << lines.dump();
    EXPECT_EQ(lines[0], "captured 2 relation(s) of 'pg' into the metadata store (0 qel-managed left out)");
    EXPECT_TRUE(qel::text::starts_with(lines[1].get<std::string>(), c.columns_line)) << lines.dump();
    if (std::string(c.columns_line) == "columns not read: ") {
      EXPECT_NE(lines[1].get<std::string>().find("no column listing here"), std::string::npos) << lines.dump();
    }
  }
  qel::testing::psql("drop database " + schema);
  qel::metadata::store::MetadataStore store(dir.path());
  EXPECT_EQ(store.current("pg").size(), 2u);
}

// A transfer tool that answers every query with the rows of $QEL_TEST_ROWS: shapes no engine's
// information schema gives (duplicates, empty cells, other column names).
std::string rows_tool(const TempDir& home) {
  const std::string tool = home / "rows-tool/sling";
  write_file(tool,
             "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --tgt-object ]; then dest=\"${2#file://}\"; fi\n"
             "  shift\ndone\ncat \"$QEL_TEST_ROWS\" > \"$dest\"\n");
  ::chmod(tool.c_str(), 0755);
  return tool;
}

TEST_F(Sources, RowsOfOtherShapes) {
  // A server's catalog, which the transfer tool reads (the stand-in for one answers alone).
  project("    wh: {type: postgres, host: 127.0.0.1, port: 1, user: u, password: p, dbname: wh, schema: s}\n");
  env.set("QEL_SLING_BINARY", rows_tool(home));
  env.set("QEL_TEST_ROWS", home / "rows.jsonl");
  auto idx = index();
  write_file(home / "rows.jsonl",
             "{\"TABLE_SCHEMA\": \"s\", \"TABLE_NAME\": \"t\"}\n{\"TABLE_SCHEMA\": \"s\", \"TABLE_NAME\": \"t\"}\n"
             "{\"TABLE_SCHEMA\": null, \"TABLE_NAME\": \"x\"}\n{\"TABLE_SCHEMA\": \"s\", \"TABLE_NAME\": \"\"}\n"
             "{\"TABLE_SCHEMA\": \"s\", \"TABLE_NAME\": \"u\"}\n");
  const Value r = parlex::generate_sources(*idx, dir.path(), "wh");
  EXPECT_EQ(r.at("tables"), 3);
  const std::string content = r.at("proposal").at("content").get<std::string>();
  EXPECT_NE(content.find("# 3 table(s) across 1 schema(s)"), std::string::npos);
  EXPECT_EQ(content, lines_from(content, 0, 4) + body_of(Value::array({fields({{"name", "wh__s"},
                                                                               {"connection", "wh"},
                                                                               {"schema", "s"},
                                                                               {"tables", table_list({"t", "u"})},
                                                                               {"database", "wh"}})})));

  write_file(home / "rows.jsonl", "{\"schema\": \"s\", \"name\": \"t\"}\n");
  EXPECT_EQ(refusal([&] { parlex::generate_sources(*idx, dir.path(), "wh"); }),
            std::make_pair(502, std::string("unexpected metadata shape: columns ['schema', 'name']")));
  write_file(home / "rows.jsonl", "");
  EXPECT_EQ(refusal([&] { parlex::generate_sources(*idx, dir.path(), "wh"); }),
            std::make_pair(502, std::string("'wh' reported no tables — nothing to declare")));
}

TEST_F(Sources, AMissingTransferToolIsItsOwnError) {
  project(
      "    wh: {type: postgres, host: 127.0.0.1, port: 1, user: u, password: p, dbname: wh, schema: s}\n"
      "    lake: {type: filesystem, path: " +
      (dir / "lake") + "}\n");
  env.unset("QEL_SLING_BINARY");
  env.set("PATH", home / "empty-bin");
  env.set("HOME", home / "nohome");
  auto idx = index();
  for (const char* name : {"wh", "lake"}) {
    try {
      parlex::generate_sources(*idx, dir.path(), name);
      ADD_FAILURE() << name;
    } catch (const qel::federation::haulwright::SlingNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()),
                "QEL's data mover is not installed: set QEL_SLING_BINARY to the transfer tool (sling), or put "
                "`sling` on PATH.");
    }
  }
}

TEST_F(Sources, APostgresServerNamesItsDatabase) {
  if (!qel::testing::have_postgres()) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  const std::string schema = "gs_" + std::to_string(::getpid());
  qel::testing::psql("drop schema if exists " + schema + " cascade; create schema " + schema + "; create table " +
                     schema + ".orders(id int); create table " + schema + ".\"Mixed\"(id int);");
  project("    pg:\n" + qel::testing::postgres_output_yaml(6));
  auto idx = index();
  const Value r = parlex::generate_sources(*idx, dir.path(), "pg", std::vector<std::string>{schema});
  qel::testing::psql("drop schema " + schema + " cascade");
  const std::string content = r.at("proposal").at("content").get<std::string>();
  EXPECT_EQ(lines_from(content, 0, 2),
            "# generated by /generate-sources from connection 'pg' (postgres)\n"
            "# 2 table(s) across 1 schema(s) — prune what you don't need\n");
  EXPECT_EQ(content,
            lines_from(content, 0, 4) + body_of(Value::array({fields({{"name", "pg__" + schema},
                                                                      {"connection", "pg"},
                                                                      {"schema", schema},
                                                                      {"tables", table_list({"Mixed", "orders"})},
                                                                      {"database", std::getenv("PGDATABASE")}})})));
}

// ------------------------------------------------------------------ file connections

TEST(SourcesRelativize, BasesAtSegmentBoundaries) {
  const std::vector<std::string> s3 = {"s3://bkt/raw", "{\"type\": \"s3\"}", "", "raw/"};
  const std::vector<std::string> fs = {"", "file:///data/lake", "/data/lake"};
  const std::vector<std::string> sftp = {"sftp://h:22/home/u/in/", "{}", "/home/u/in/"};
  struct Case {
    const std::vector<std::string>* bases;
    std::string name, rel;
  };
  const std::vector<std::string> slash = {"/"};
  const std::vector<Case> cases = {
      {&s3, "s3://bkt/raw/orders/2024.csv", "orders/2024.csv"},
      {&s3, "raw/q.csv", "q.csv"},
      {&s3, "/raw/z.csv", "raw/z.csv"},
      {&s3, "s3://bkt/other/y.parquet", "s3://bkt/other/y.parquet"},
      {&s3, "s3://bkt/raw2/x.csv", "s3://bkt/raw2/x.csv"},
      {&s3, "s3://bkt/raw", ""},
      {&fs, "file:///data/lake/a/b.csv", "a/b.csv"},
      {&fs, "/data/lake/a/b.csv", "a/b.csv"},
      {&fs, "/elsewhere/d.csv", "elsewhere/d.csv"},
      {&fs, "/data/lakehouse/e.csv", "data/lakehouse/e.csv"},
      {&sftp, "/home/u/in/x/y.csv", "x/y.csv"},
      {&sftp, "sftp://h:22/home/u/in/x/y.csv", "x/y.csv"},
      {&slash, "/a/b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(parlex::detail::relativize_stream(c.name, *c.bases), c.rel) << c.name;
}

TEST_F(Sources, AFolderOfFiles) {
  const std::string lake = dir / "lake";
  for (const char* f : {"raw/2024/a.csv", "RAW/B.CSV", "clean/c.csv", "a.parquet", "x/a.parquet", "j/k.json",
                        "top.json", "raw/orders.parquet", "notes.md", "README"})
    write_file(lake + "/" + f, "id\n1\n");
  for (int i = 12; i >= 1; --i) write_file(lake + fmt::format("/books/b{:02}.xlsx", i), "");
  project("    Lake: {type: filesystem, path: " + lake + "}\n");
  qel::testing::landed_object(dir.path(), "orders", "Lake", "filesystem", "raw/orders.parquet");
  auto idx = index();

  const Value r = parlex::generate_sources(*idx, dir.path(), "Lake");
  const Value& p = r.at("proposal");
  EXPECT_EQ(p.at("path"), "models/Lake_sources.yml");
  const std::string content = p.at("content").get<std::string>();
  std::string refused;
  for (int i = 1; i <= 10; ++i) refused += fmt::format("{}books/b{:02}.xlsx", i > 1 ? ", " : "", i);
  const std::string header =
      "# generated by /generate-sources from connection 'Lake' (filesystem)\n"
      "# 7 data file(s) discovered, 2 non-data object(s) ignored — table names are object paths, streamed live\n"
      "# REFUSED, unsupported file format: " +
      refused +
      " …\n"
      "# " +
      qel::utils::file_formats::SUPPORTED_SENTENCE +
      "\n"
      "# excluded 1 qel-managed relation(s) (1 from ledger)" +
      RULING + "\n";
  EXPECT_EQ(content, header + body_of(Value::array(
                                  {fields({{"name", "lake__files"},
                                           {"connection", "Lake"},
                                           {"tables", table_list({"RAW/B.CSV", "a.parquet", "clean/c.csv", "j/k.json",
                                                                  "raw/2024/a.csv", "top.json", "x/a.parquet"})}})})));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connection", "engine", "schemas", "tables", "excluded", "excluded_ledger",
                                            "litter_excluded", "metadata", "proposal"}));
  EXPECT_EQ(r.at("schemas"), 1);
  EXPECT_EQ(r.at("tables"), 7);
  EXPECT_EQ(r.at("litter_excluded"), 0);
  EXPECT_EQ(r.at("metadata").at("recorded"), 7);

  struct Case {
    parlex::Patterns select, exclude;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{"raw/*.csv"}, std::nullopt, {"RAW/B.CSV", "raw/2024/a.csv"}},
      {std::vector<std::string>{"**/*.parquet"}, std::nullopt, {"x/a.parquet"}},
      {std::nullopt,
       std::vector<std::string>{"*.json"},
       {"RAW/B.CSV", "a.parquet", "clean/c.csv", "raw/2024/a.csv", "x/a.parquet"}},
  };
  for (const auto& c : cases) {
    const Value doc = qel::load_yaml(parlex::generate_sources(*idx, dir.path(), "Lake", c.select, c.exclude)
                                         .at("proposal")
                                         .at("content")
                                         .get<std::string>());
    std::vector<std::string> kept;
    for (const auto& t : doc["sources"][0]["tables"]) kept.push_back(t["name"].get<std::string>());
    EXPECT_EQ(kept, c.kept);
  }
  // Managed files and a selection that keeps nothing: the managed refusal wins.
  EXPECT_EQ(refusal([&] { parlex::generate_sources(*idx, dir.path(), "Lake", std::vector<std::string>{"none/*"}); }),
            std::make_pair(400, std::string("every data file on 'Lake' is qel-managed — excluded 1 qel-managed "
                                            "relation(s) (1 from ledger); nothing left to declare (QEL models never "
                                            "re-enter as sources)")));

  // Only a sweep without patterns forgets what is gone.
  ::unlink((lake + "/top.json").c_str());
  EXPECT_EQ(parlex::generate_sources(*idx, dir.path(), "Lake", std::vector<std::string>{"*.csv"})
                .at("metadata")
                .at("forgotten"),
            0);
  EXPECT_EQ(parlex::generate_sources(*idx, dir.path(), "Lake").at("metadata").at("lines")[1],
            "forgot 1 relation(s) no longer on 'Lake': top.json");
}

TEST_F(Sources, RefusalsOfAFolder) {
  const std::string only_xlsx = dir / "books";
  for (int i = 1; i <= 12; ++i) write_file(only_xlsx + fmt::format("/b{:02}.xlsx", i), "");
  write_file(dir / "mixed/a.csv", "id\n1\n");
  write_file(dir / "mixed/b.avro", "");
  qel::paths::make_dirs(dir / "empty");
  project("    books: {type: local, path: " + only_xlsx + "}\n    mixed: {type: filesystem, path: " + (dir / "mixed") +
          "}\n    empty: {type: filesystem, path: " + (dir / "empty") + "}\n");
  auto idx = index();
  std::string first_ten;
  for (int i = 1; i <= 10; ++i) first_ten += fmt::format("{}b{:02}.xlsx", i > 1 ? ", " : "", i);
  EXPECT_EQ(refusal([&] { parlex::generate_sources(*idx, dir.path(), "books"); }),
            std::make_pair(400, "every data file on 'books' is in a format QEL does not support: " + first_ten +
                                    " …. " + qel::utils::file_formats::SUPPORTED_SENTENCE));
  EXPECT_EQ(refusal([&] {
              parlex::generate_sources(*idx, dir.path(), "mixed", std::nullopt, std::vector<std::string>{"*"});
            }),
            std::make_pair(400, std::string("the selection matched no data files on 'mixed' — patterns match the "
                                            "object path (wildcards ok: raw/*.csv, **/*.parquet)")));
  EXPECT_EQ(refusal([&] { parlex::generate_sources(*idx, dir.path(), "empty"); }),
            std::make_pair(
                502, std::string("'empty' serves no data files (0 non-data object(s) ignored) — nothing to declare")));
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
}

TEST_F(Sources, AnSftpListingIsAskedForItsPathAndRelativized) {
  const std::string tool = home / "rec/sling";
  write_file(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (home / "argv") +
                       "'\n"
                       "[ -n \"$QEL_SRC\" ] && echo has-src >> '" +
                       (home / "argv") +
                       "'\n"
                       "cat <<'T'\n+---+------+\n| # | NAME | SIZE |\n+---+------+\n"
                       "| 1 | /home/u/in/a.csv | 10 |\n| 2 | sftp://h:2222/home/u/in/x/y.csv | 5 |\n"
                       "| 3 |  | 1 |\nnot | a | row\n| x | header | 1 |\nT\n");
  ::chmod(tool.c_str(), 0755);
  env.set("QEL_SLING_BINARY", tool);
  project(
      "    box: {type: sftp, host: h, port: 2222, user: u, password: pw, path: /home/u/in/}\n"
      "    root: {type: sftp, host: h, user: u, password: pw}\n");
  auto idx = index();
  EXPECT_EQ(parlex::discover_bucket_objects(*idx, "box", "sftp"), (std::vector<std::string>{"a.csv", "x/y.csv"}));
  EXPECT_EQ(read_file(home / "argv"), "conns\ndiscover\nQEL_SRC\n-p\n/home/u/in/**\nhas-src\n");
  parlex::discover_bucket_objects(*idx, "root", "sftp");
  EXPECT_EQ(read_file(home / "argv"), "conns\ndiscover\nQEL_SRC\n-p\n/**\nhas-src\n");
  const auto unknown = refusal([&] { parlex::discover_bucket_objects(*idx, "nope", "sftp"); });
  EXPECT_EQ(unknown.first, 502);
  EXPECT_TRUE(qel::text::starts_with(unknown.second, "cannot resolve connection: ")) << unknown.second;
}

TEST_F(Sources, AHangingListingEndsAtTheTimeOutOnTheInjectedClock) {
  qel::paths::make_dirs(dir / "lake");
  project("    lake: {type: filesystem, path: " + (dir / "lake") + "}\n");
  script("@discover sleep 300\n");
  auto idx = index();
  std::pair<int, std::string> outcome;
  std::thread call([&] { outcome = refusal([&] { parlex::discover_bucket_objects(*idx, "lake", "filesystem"); }); });
  ASSERT_TRUE(qel::testing::wait_until([&] { return qel::paths::exists(home / "script.state"); }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(120s);
  call.join();
  EXPECT_EQ(outcome.first, 502);
  EXPECT_TRUE(qel::text::starts_with(outcome.second, "listing 'lake' failed: ")) << outcome.second;
  EXPECT_NE(outcome.second.find("timed out after 120s"), std::string::npos) << outcome.second;
}

// ------------------------------------------------------------------ the whole profile

TEST_F(Sources, TheWholeProfileAndAnAppliedProposal) {
  write_file(dir / "files/data.csv", "id\n1\n");
  run_duckdb(dir / "wh.duckdb", {"create table t(x int)"});
  project("    dev: {type: duckdb, path: " + (dir / "dev.duckdb") +
          "}\n"
          "    c_bad: {type: MySQL, host: h}\n"
          "    a_wh: {type: duckdb, path: " +
          (dir / "wh.duckdb") +
          "}\n"
          "    B_fs: {type: filesystem, path: " +
          (dir / "files") +
          "}\n"
          "    d_untyped: {path: x}\n");
  auto idx = index();
  const Value all = parlex::generate_sources_all(*idx, dir.path());
  const Value& results = all.at("results");
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].at("connection"), "B_fs");
  EXPECT_EQ(results[0].at("tables"), 1);
  EXPECT_EQ(results[1].at("connection"), "a_wh");
  EXPECT_EQ(results[1].at("tables"), 1);
  EXPECT_EQ(results[2], fields({{"connection", "c_bad"},
                                {"engine", "mysql"},
                                {"error", "generate-sources doesn't know engine type 'MySQL' yet"}}));
  EXPECT_EQ(results[3], fields({{"connection", "d_untyped"},
                                {"engine", ""},
                                {"error", "generate-sources doesn't know engine type '' yet"}}));
  EXPECT_EQ(results[4].at("connection"), "dev");
  EXPECT_EQ(results[4].at("engine"), "duckdb");
  // A failure stands in its own entry, the sweep goes on.
  EXPECT_TRUE(qel::text::starts_with(results[4].at("error").get<std::string>(), "metadata query failed: "));
  EXPECT_NE(results[4].at("error").get<std::string>().find("does not exist"), std::string::npos);

  for (int i : {0, 1})
    parlex::apply_proposal(nullptr, dir.path(), results[i].at("proposal").at("id").get<std::string>());
  EXPECT_TRUE(qel::paths::exists(dir / "models/B_fs_sources.yml"));
  EXPECT_TRUE(qel::paths::exists(dir / "models/a_wh_sources.yml"));
  write_file(dir / "models/m.sql", "select * from {{ source('a_wh__main', 't') }}\n");
  const Value sources = qel::testing::dbt_parse(dir.path()).at("sources");
  EXPECT_EQ(sources.at("source.shop.a_wh__main.t").at("source_meta").at("connection"), "a_wh");
  EXPECT_EQ(sources.at("source.shop.b_fs__files.data.csv").at("source_meta").at("connection"), "B_fs");

  MemoryIndex none;
  EXPECT_EQ(refusal([&] { parlex::generate_sources_all(none, dir.path()); }),
            std::make_pair(404, std::string("this project's profile has no connections")));
}

TEST_F(Sources, AConnectionNameTheJailRefusesEndsTheCall) {
  write_file(dir / "files/data.csv", "id\n1\n");
  project("    \"my lake\": {type: filesystem, path: " + (dir / "files") + "}\n");
  auto idx = index();
  EXPECT_EQ(refusal([&] { parlex::generate_sources(*idx, dir.path(), "my lake"); }),
            std::make_pair(400, std::string("bad path 'models/my lake_sources.yml'")));
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
}

}  // namespace
