// The metadata tools end to end: a DuckDB warehouse captured by generate-sources, changed upstream,
// captured again, then reported, propagated (applied through qel and the dbt stand-in), turned
// into base views and exported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/metadata/store.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::testing::content;
using qel::testing::EnvGuard;
using qel::testing::read_file;
using qel::testing::run_duckdb;
using qel::testing::TempDir;
using qel::testing::write_file;
using qel::utils::project::ProjectIndex;

namespace {

// A sources file that lists the columns of orders, as a user keeps it.
const char* const SOURCES_YML = R"(# kept by hand
version: 2
sources:
  - name: dev__main
    config:
      meta:
        connection: dev
    schema: main
    tables:
      - name: orders
        columns:
          - name: id
          - name: amount
          - name: note
      - name: customers
)";

// The fixture gives each test its own dbt project folder with a DuckDB warehouse, plus a separate
// home folder. The chat host, the self program and PROPOSALS belong to the whole process, so SetUp
// sets them and TearDown resets them, or one test's proposals would reach the next.
class MetadataTools : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::testing::use_sling_standin(env, home.path());
    env.set("HOME", home.path());
    env.set("QEL_DBT", QEL_DBT_STANDIN);
    // Programs started by bare name, such as unzip below, are looked up in these two folders.
    env.set("PATH", "/usr/bin:/bin");
    // dbt reads this variable to find profiles.yml, so a value inherited from the shell could
    // point it away from the project's own file.
    env.unset("DBT_PROFILES_DIR");
    // The tools need a registered host; this one answers chat SQL with an empty object and has no
    // way to save items.
    parlex::register_chat_host({.run_chat_sql = [](qel::utils::project::ProjectIndex&, const std::string&,
                                                   const std::string&) { return Value::object(); },
                                .save_item = nullptr});
    // The running program here is the test binary, so the tools are told which qel to start when
    // an applied proposal runs one.
    parlex::detail::set_self_program(qel::testing::binary_dir() + "/bin/qel");
    parlex::PROPOSALS.clear();
    // The profile name must match the top key of profiles.yml, and the project name shop becomes
    // part of the manifest's ids, as in model.shop.bronze_payments.
    write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
    write_file(dir / "profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "dev.duckdb") + "}\n");
    // Later expectations count on these tables: three relations, seven columns and one primary
    // key, the one on orders.
    run_duckdb(dir / "dev.duckdb", {"create table main.orders(id int primary key, amount double, note varchar)",
                                    "create table main.customers(id int, name varchar)",
                                    "create table main.payments(id int, total decimal(10, 2))"});
    // Built last, once both project files exist. A test that rewrites profiles.yml makes a new
    // index afterwards.
    index = std::make_unique<ProjectIndex>(dir.path(), dir.path());
  }
  void TearDown() override {
    parlex::register_chat_host({});
    parlex::detail::set_self_program("");
    parlex::PROPOSALS.clear();
  }
  // Proposals that the tool makes are appended to `list` when one is given; with null they can
  // still be found in PROPOSALS.
  Value call(const std::string& name, const Value& args = Value::object(), parlex::ProposalList* list = nullptr) {
    return parlex::execute_tool(*index, dir.path(), name, args, list);
  }
  // Records the current state of the dev warehouse in the metadata store. The returned sources
  // file proposal is dropped here but stays in PROPOSALS, so tests that count or search there must
  // reckon with one per capture.
  void capture() { parlex::generate_sources(*index, dir.path(), "dev"); }

  TempDir dir;
  TempDir home;
  EnvGuard env;
  // Held by pointer so that a test can replace the index after changing the profiles.
  std::unique_ptr<ProjectIndex> index;
};

// One change is followed through the whole cycle: a quiet baseline, a second capture, a refusal
// without a manifest, a plan, its application, and quiet again. The steps build on each other's
// files and store, so their order matters.
TEST_F(MetadataTools, AChangeUpstreamIsReportedPropagatedAndApplied) {
  // The first capture is the baseline: tables seen for the first time do not count as pending
  // changes.
  capture();
  EXPECT_EQ(call("metadata_status").at("summary"), "no pending source changes");
  const Value quiet = content(call("metadata_status"));
  EXPECT_EQ(quiet.at("next"), nullptr);
  EXPECT_EQ(quiet.at("pending"), Value::array());
  EXPECT_EQ(quiet.at("store").at("connections")[0].at("relations"), 3);
  EXPECT_EQ(qel::metadata::store::MetadataStore(dir.path()).pk_for("dev", "main", "orders"),
            std::vector<std::string>{"id"});

  // Both alterations fall between two captures, so they show up as one changed table at version 2
  // and not as two versions.
  run_duckdb(dir / "dev.duckdb",
             {"alter table main.orders drop column amount", "alter table main.orders add column status varchar"});
  capture();
  // An empty connection means no filter, while an unknown name, as tried below with elsewhere,
  // gives the quiet summary and no error.
  const Value status = call("metadata_status", Value{{"connection", ""}});
  EXPECT_EQ(status.at("summary"), "1 table(s) changed upstream");
  const Value answer = content(status);
  // The keys are gathered in iteration order because the order of the answer's fields is checked
  // too.
  std::vector<std::string> keys;
  for (const auto& [k, _] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"store", "pending", "litter", "next"}));
  EXPECT_EQ(answer.at("pending"), Value::array({Value{{"connection", "dev"},
                                                      {"table", "main.orders"},
                                                      {"version", 2},
                                                      {"what_changed", "removed amount; added status (VARCHAR)"}}}));
  EXPECT_EQ(answer.at("next"), "propose_metadata_propagation shows what carrying these through would rebuild");
  EXPECT_EQ(call("metadata_status", Value{{"connection", "elsewhere"}}).at("summary"), "no pending source changes");

  // Without a manifest the plan is refused.
  const Value unparsed = call("propose_metadata_propagation");
  // The changes are already known at this point; what the plan lacks is target/manifest.json, from
  // which it learns which models read which source.
  EXPECT_EQ(unparsed.at("ok"), false);
  EXPECT_EQ(unparsed.at("summary"), "no manifest — run qel parse first");

  // The file still lists amount and does not know status, so it needs one removal and one
  // addition.
  write_file(dir / "models/dev_sources.yml", SOURCES_YML);
  // This model selects the dropped column, so rebuilding it would fail and the plan has to refuse
  // it.
  write_file(dir / "models/stg_orders.sql", "select id,\n    amount\nfrom {{ source('dev__main', 'orders') }}\n");
  // Reads the changed table but just its id column, so it is affected and can still be rebuilt.
  write_file(dir / "models/order_ids.sql", "select id from {{ source('dev__main', 'orders') }}\n");
  // Reads a table that did not change and must stay out of the plan.
  write_file(dir / "models/customer_ids.sql", "select id from {{ source('dev__main', 'customers') }}\n");
  // Run after the models are written, since the plan sees the project through this manifest; the
  // returned value is not needed.
  qel::testing::dbt_parse(dir.path());

  parlex::ProposalList made;
  const Value proposed =
      call("propose_metadata_propagation", Value{{"select", Value::array()}, {"connection", "dev"}}, &made);
  // Of the two models that read orders, stg_orders is refused for its use of amount, which leaves
  // order_ids as the 1 to rebuild.
  EXPECT_EQ(proposed.at("summary"),
            "1 changed table(s), 1 model(s) to rebuild, 0 FULL REFRESH, 1 refused — awaiting APPLY");
  const Value plan = content(proposed);
  EXPECT_EQ(plan.at("pending_tables"), 1);
  EXPECT_EQ(plan.at("yml_edits"), Value::array({"models/dev_sources.yml: dev__main.orders — drop amount; add status"}));
  EXPECT_EQ(plan.at("affected_models"), Value::array({"order_ids", "stg_orders"}));
  EXPECT_EQ(plan.at("refused_models"), Value::array({"stg_orders"}));
  EXPECT_EQ(plan.at("breakages"), Value::array({Value{{"model", "stg_orders"},
                                                      {"path", "models/stg_orders.sql"},
                                                      {"column", "amount"},
                                                      {"source", "dev__main.orders"},
                                                      {"evidence", "amount"}}}));
  EXPECT_EQ(plan.at("would_run"), "qel run --select order_ids");
  EXPECT_TRUE(plan.contains("repair_instruction"));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(plan.at("proposal_id"), made[0].at("id"));
  // The empty `select` list given above is stored as null, meaning no selection.
  EXPECT_EQ(made[0].at("select"), nullptr);
  EXPECT_EQ(made[0].at("connection"), "dev");

  // Applying edits the sources file, rebuilds order_ids and then marks version 2 of orders as
  // incorporated, which is what clears the pending change.
  const Value applied = parlex::apply_proposal(index.get(), dir.path(), made[0].at("id").get<std::string>());
  EXPECT_EQ(applied.at("ok"), true) << applied;
  EXPECT_EQ(applied.at("note"), "carried through — the highlights for the incorporated versions are cleared");
  EXPECT_EQ(applied.at("incorporated"), Value::array({"dev: main.orders v2"}));
  const std::string yml = read_file(dir / "models/dev_sources.yml");
  // The user's leading comment must survive, so the file has to be edited in place and not dumped
  // anew from parsed YAML.
  EXPECT_TRUE(qel::text::starts_with(yml, "# kept by hand\n"));
  Value names = Value::array();
  const Value doc = qel::load_yaml(yml);
  for (const Value& c : doc["sources"][0]["tables"][0]["columns"]) names.push_back(c["name"]);
  // From id, amount, note, the edit takes out amount and puts status at the end; note keeps its
  // place although the plan never mentions it.
  EXPECT_EQ(names, Value::array({"id", "note", "status"})) << yml;
  // The edit leaves one backup beside the file, named after it and ending in .bak, with the former
  // text byte for byte.
  int backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "models")) {
    const std::string f = entry.path().filename().string();
    if (qel::text::ends_with(f, ".bak")) {
      ++backups;
      EXPECT_TRUE(qel::text::starts_with(f, "dev_sources.yml.")) << f;
      EXPECT_EQ(read_file(entry.path().string()), SOURCES_YML);
    }
  }
  EXPECT_EQ(backups, 1);
  // The dbt stand-in built the rebuilt model, and only that one.
  auto db = qel::duck::Database::open(dir / "dev.duckdb");
  // Opened after the apply has finished: DuckDB lets a single process hold a file open for
  // writing, and the rebuild happens in another one.
  qel::duck::Connection con(db);
  const auto built = con.query(
      "select table_name from information_schema.tables where table_name in "
      "('order_ids', 'stg_orders', 'customer_ids') order by 1");
  // stg_orders is missing because it was refused, customer_ids because nothing it reads has
  // changed.
  ASSERT_EQ(built.rows.size(), 1u);
  EXPECT_EQ(built.rows[0][0], "order_ids");

  EXPECT_EQ(call("metadata_status").at("summary"), "no pending source changes");
  // With nothing pending the tool still answers with a plan, but without a proposal id, and `made`
  // keeps its one entry from before.
  const Value after = content(call("propose_metadata_propagation", Value::object(), &made));
  EXPECT_EQ(after.at("status"), "nothing to propagate — no proposal was created");
  EXPECT_EQ(after.at("would_run"), "qel");
  EXPECT_FALSE(after.contains("proposal_id"));
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(MetadataTools, ChangesNothingDependsOnAreNothingToExecute) {
  capture();
  // payments appears neither in SOURCES_YML nor in a model, so its change has nothing to be
  // carried into.
  run_duckdb(dir / "dev.duckdb", {"alter table main.payments add column paid_at timestamp"});
  capture();
  write_file(dir / "models/customer_ids.sql", "select id from {{ source('dev__main', 'customers') }}\n");
  write_file(dir / "models/dev_sources.yml", SOURCES_YML);
  qel::testing::dbt_parse(dir.path());
  parlex::ProposalList made;
  // The pattern is matched against the name with its schema: main.pay* selects main.payments.
  const Value r = call("propose_metadata_propagation", Value{{"select", Value::array({"main.pay*"})}}, &made);
  EXPECT_EQ(r.at("summary"),
            "nothing to execute — the changes are recorded but no declaration or model in this project depends on "
            "them; no proposal was created");
  // No proposal may be made here, as applying it would do nothing.
  EXPECT_TRUE(made.empty());
  // A selection that matches none of the changed tables leaves nothing to propagate.
  EXPECT_EQ(call("propose_metadata_propagation", Value{{"select", Value::array({"orders"})}}).at("summary"),
            "nothing to propagate — no proposal was created");
}

// Base views as the tool's description tells the model: models/bronze/<connection>/bronze_<table>.sql,
// over sources the project declares, an existing file (also a generated one at the older base/
// place) skipped, a model name never planned twice, and the applied views parsing.
TEST_F(MetadataTools, BaseViewsLandWhereDescribedOverDeclaredSources) {
  // No store yet: the planner's refusal.
  const Value refused = call("propose_base_views");
  EXPECT_EQ(refused.at("ok"), false);
  EXPECT_NE(refused.at("summary").get<std::string>().find("no metadata store"), std::string::npos);

  // A second DuckDB output holds the source tables.
  run_duckdb(dir / "books.duckdb",
             {"create table main.payments(id int, amount double)", "create table main.accounts(id int, name varchar)"});
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "dev.duckdb") +
                 "}\n    books: {type: duckdb, path: " + (dir / "books.duckdb") + "}\n");
  // The new index is built over the rewritten profiles.yml, in which books exists as an output.
  index = std::make_unique<ProjectIndex>(dir.path(), dir.path());
  // The capture fills the store at once, but the sources file is just a proposal until it is
  // applied further down. That gap gives the state of captured but undeclared tables tested next.
  const Value generated = parlex::generate_sources(*index, dir.path(), "books");

  // Captured but not declared: no view, and the note says what to do first.
  parlex::ProposalList made;
  const Value before = call("propose_base_views", Value{{"select_connection", "books"}}, &made);
  // Undeclared tables count neither as proposed nor as skipped; they are named in the notes
  // instead.
  EXPECT_EQ(before.at("summary"), "0 base view(s) proposed, 0 skipped — awaiting APPLY");
  EXPECT_TRUE(made.empty());
  // The notes are turned into text as a whole, so the searches do not depend on how they are split
  // up.
  const std::string notes = qel::json_text(content(before).at("notes"));
  EXPECT_NE(notes.find("books: main.payments"), std::string::npos) << notes;
  EXPECT_NE(notes.find("apply generate_sources"), std::string::npos) << notes;

  // Declared, with a view of accounts generated by an older qel at the base/ place.
  parlex::apply_proposal(index.get(), dir.path(), generated.at("proposal").at("id").get<std::string>());
  // The file has another folder and another model name than the planner would choose now, yet it
  // must count as the existing view of accounts.
  write_file(dir / "models/base/books/base_books__accounts.sql",
             "-- generated by `qel generate-base-views` from the metadata store: books main.accounts\n"
             "{{ config(materialized='f_table') }}\nselect id, name from {{ source('books__main', 'accounts') }}\n");
  const Value r = call("propose_base_views", Value{{"select_connection", "books"}}, &made);
  // payments is proposed and accounts is skipped, yet both are listed under views, told apart by
  // `exists`.
  EXPECT_EQ(r.at("summary"), "1 base view(s) proposed, 1 skipped — awaiting APPLY") << r;
  const Value answer = content(r);
  EXPECT_EQ(answer.at("status"), "awaiting user APPLY on each file card");
  ASSERT_EQ(answer.at("views").size(), 2u);
  for (const Value& v : answer.at("views")) {
    EXPECT_EQ(v.at("materialized"), "f_table");
    EXPECT_EQ(v.at("exists"), v.at("source") == "books: main.accounts") << v;
  }
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].at("path"), "models/bronze/books/bronze_payments.sql");
  EXPECT_EQ(made[0].at("label"), "bronze base view");
  // Written to disk now so that the name bronze_payments is taken when the dev tables are planned.
  parlex::apply_proposal(index.get(), dir.path(), made[0].at("id").get<std::string>());

  // The default target's payments table would be a second bronze_payments: left out, named.
  capture();
  // capture() drops its result, so the sources proposal for dev is picked out of PROPOSALS by
  // label and path. The loop walks a snapshot, since apply_proposal works on proposals while it
  // runs.
  for (const auto& [id, p] : parlex::PROPOSALS.snapshot())
    if (p.at("label") == "generated sources.yml" && p.at("path") == "models/dev_sources.yml")
      parlex::apply_proposal(index.get(), dir.path(), id);
  parlex::ProposalList dev_made;
  const Value dev = call("propose_base_views", Value{{"select_connection", "dev"}}, &dev_made);
  // Of the three dev tables, orders and customers are proposed. payments is reported in the notes
  // and not counted as skipped, because dbt does not accept two models of one name in a project.
  EXPECT_EQ(dev.at("summary"), "2 base view(s) proposed, 0 skipped — awaiting APPLY") << dev;
  const std::string dev_notes = qel::json_text(content(dev).at("notes"));
  EXPECT_NE(dev_notes.find("dev: main.payments (bronze_payments is already models/bronze/books/bronze_payments.sql)"),
            std::string::npos)
      << dev_notes;
  for (const Value& p : dev_made) {
    EXPECT_EQ(qel::text::starts_with(p.at("path").get<std::string>(), "models/bronze/dev/bronze_"), true);
    parlex::apply_proposal(index.get(), dir.path(), p.at("id").get<std::string>());
  }

  // Every applied view parses, each reading its declared source.
  const Value manifest = qel::testing::dbt_parse(dir.path());
  for (const char* model : {"bronze_payments", "bronze_orders", "bronze_customers", "base_books__accounts"})
    EXPECT_TRUE(manifest.at("nodes").contains(std::string("model.shop.") + model)) << model;
  const std::string view = read_file(dir / "models/bronze/books/bronze_payments.sql");
  EXPECT_NE(view.find("generated by `qel generate-base-views`"), std::string::npos);
  EXPECT_NE(view.find("from {{ source('books__main', 'payments') }}"), std::string::npos);
}

// The manifest that the dbt stand-in writes for `verb` (parse or compile) of the project; throws
// with dbt's output when the verb fails.
Value dbt_manifest(const std::string& project_dir, const std::string& verb) {
  // Works like dbt_parse but takes the verb, because compile puts each model's rendered SQL into
  // the manifest as compiled_code and parse does not. Each run overwrites target/manifest.json, so
  // the returned value describes the latest run.
  qel::process::Options opts;
  opts.argv = {QEL_DBT_STANDIN, verb, "--profiles-dir", project_dir};
  opts.cwd = project_dir;
  opts.timeout = std::chrono::seconds(120);
  const auto run = qel::process::run(opts);
  // Both output streams go into the message, so the cause shows whichever one dbt wrote it to.
  if (run.code != 0) throw std::runtime_error("dbt " + verb + " failed: " + run.out + run.err);
  return qel::parse_json(read_file(project_dir + "/target/manifest.json"));
}

// Upstream schema, table, column and file names that hold Jinja: every generator (the sources
// files of a warehouse and of a folder, the base views, a propagated column list) writes them so
// that dbt, rendering the files, prints each as it stands and evaluates nothing.
TEST_F(MetadataTools, UpstreamNamesHoldingJinjaPrintAsTheyStand) {
  // If the expression were evaluated, the name would read s49; the search for 49 in the compiled
  // code relies on this.
  const std::string schema = "s{{ 7*7 }}";
  // Each name tries another way to go wrong: an expression, a statement, a comment, a line break,
  // a call that would print the home folder, and a lone brace at the end that could open a tag
  // together with the character written after it.
  const std::vector<std::string> names = {"a{{ 7*7 }}b", "c{% set x = 1 %}d",      "e{# note #}f",
                                          "g\nh",        "i{{ env_var('HOME') }}", "j{"};
  // Names are quoted as identifiers, without which DuckDB could not parse the statements.
  const auto q = [](const std::string& n) { return qel::duck::quote_ident(n); };
  std::vector<std::string> ddl = {"create schema " + q(schema)};
  // Each table has a column of the same name as itself, so one list tests both table names and
  // column names.
  for (const auto& n : names) {
    ddl.push_back("create table " + q(schema) + "." + q(n) + "(id int, " + q(n) + " varchar)");
    ddl.push_back("insert into " + q(schema) + "." + q(n) + " values (1, 'x')");
  }
  run_duckdb(dir / "dev.duckdb", ddl);
  for (const std::string f : {"a{{ 7*7 }}b.csv", "e{# note #}f.csv", "c{% if true %}d.csv"})
    write_file(dir / ("lake/" + f), "id\n1\n");
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "dev.duckdb") +
                 "}\n    lake: {type: filesystem, path: " + (dir / "lake") + "}\n");
  index = std::make_unique<ProjectIndex>(dir.path(), dir.path());

  // Sources generation, for the warehouse and for the folder.
  for (const char* conn : {"dev", "lake"}) {
    const Value r = parlex::generate_sources(*index, dir.path(), conn);
    parlex::apply_proposal(index.get(), dir.path(), r.at("proposal").at("id").get<std::string>());
  }
  Value manifest = dbt_manifest(dir.path(), "parse");
  for (const auto& n : names) {
    // A source's id is made of the project, the source name and the table name; the source name is
    // the connection and schema joined by two underscores. `at` throws when the id is missing,
    // which is how a changed name would show.
    const Value& src = manifest.at("sources").at("source.shop.dev__" + schema + "." + n);
    EXPECT_EQ(src.at("name"), n);
    EXPECT_EQ(src.at("schema"), schema);
  }
  for (const std::string f : {"a{{ 7*7 }}b.csv", "e{# note #}f.csv", "c{% if true %}d.csv"})
    EXPECT_TRUE(manifest.at("sources").contains("source.shop.lake__files." + f)) << f;

  // Base views: one per table, each named after its table.
  parlex::ProposalList made;
  const Value views = content(call("propose_base_views", Value{{"select_connection", "dev"}}, &made));
  std::map<std::string, std::string> model_of;  // table -> model name
  for (const Value& v : views.at("views")) {
    const std::string source = v.at("source");
    const std::string path = v.at("path");
    // The source reads like "dev: schema.table", and the schema used here has no dot, so the text
    // after the first dot is the table. The path loses its folders and the four characters of
    // .sql: in models/bronze/books/bronze_payments.sql the last slash is at 19 and the length is
    // 39, so 39 - 19 - 5 = 15 characters remain, bronze_payments.
    model_of[source.substr(source.find('.') + 1)] = path.substr(path.rfind('/') + 1, path.size() - path.rfind('/') - 5);
  }
  for (const Value& p : made) parlex::apply_proposal(index.get(), dir.path(), p.at("id").get<std::string>());

  // Propagation: each table's entry lists its columns, and upstream adds one of the same kind.
  Value doc = qel::load_yaml(read_file(dir / "models/dev_sources.yml"));
  // Gives each table a column list, so that propagation has a list to extend; id alone is
  // declared, although the table also has the column named after itself.
  for (Value& source : doc["sources"])
    for (Value& table : source["tables"]) table["columns"] = Value::array({Value{{"name", "id"}}});
  write_file(dir / "models/dev_sources.yml", qel::dump_yaml(doc));
  std::vector<std::string> alter;
  // The added column gets an n in front, as in na{{ 7*7 }}b, because the plain name is already a
  // column of that table.
  for (const auto& n : names)
    alter.push_back("alter table " + q(schema) + "." + q(n) + " add column " + q("n" + n) + " int");
  run_duckdb(dir / "dev.duckdb", alter);
  capture();
  // Refreshes the manifest after the base views and the edited sources file, so the plan knows the
  // models to rebuild.
  dbt_manifest(dir.path(), "parse");
  // The base view proposals are dropped from the list so that the size check below counts the
  // propagation alone.
  made.clear();
  call("propose_metadata_propagation", Value{{"connection", "dev"}}, &made);
  ASSERT_EQ(made.size(), 1u);
  const Value applied = parlex::apply_proposal(index.get(), dir.path(), made[0].at("id").get<std::string>());
  EXPECT_EQ(applied.at("ok"), true) << applied;

  // compile is needed here for compiled_code, where the names have been through dbt's rendering.
  manifest = dbt_manifest(dir.path(), "compile");
  qel::duck::Connection con(qel::duck::Database::open(dir / "dev.duckdb"));
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    const Value& src = manifest.at("sources").at("source.shop.dev__" + schema + "." + n);
    std::vector<std::string> columns;
    for (const auto& [c, _] : src.at("columns").items()) columns.push_back(c);
    // Propagation adds what changed between captures and nothing else: the column named after the
    // table was there before and stays undeclared.
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "n" + n}));

    // Checked first because operator[] below would insert an empty model name for a missing table.
    ASSERT_TRUE(model_of.count(n));
    const std::string code = manifest.at("nodes").at("model.shop." + model_of[n]).at("compiled_code");
    // The comment names the table on its one line; the select names the column as it stands.
    const std::string shown = qel::text::replace_all(schema + "." + n, "\n", "\\n");
    // The line break in g\nh has to appear as a backslash and an n; a real one would end the SQL
    // comment and leave the rest of the name as SQL.
    EXPECT_EQ(qel::text::split(code, "\n")[0],
              "-- generated by `qel generate-base-views` from the metadata store: dev " + shown);
    // The column is the last one selected, so its line ends without a comma.
    EXPECT_NE(code.find("    " + q(n) + "\n"), std::string::npos) << code;
    // 49 is what 7*7 would have become.
    EXPECT_EQ(code.find("49"), std::string::npos) << code;
    // SetUp pointed HOME at this folder, so its path would appear if env_var had been evaluated.
    EXPECT_EQ(code.find(home.path()), std::string::npos) << code;
    // The rebuild ran each view: it serves the column under the upstream name.
    const auto built = con.query("select column_name from information_schema.columns where table_name = '" +
                                 model_of[n] + "' order by ordinal_position");
    // Two columns and not three: the view lists its columns by name and was written before
    // upstream added the new one.
    ASSERT_EQ(built.rows.size(), 2u);
    EXPECT_EQ(built.rows[1][0], n);
  }
}

// The cells of one worksheet's XML (inline strings, numbers, booleans), row by row.
std::vector<std::vector<std::string>> sheet_rows(const std::string& xml) {
  static const qel::Regex row_re(R"(<row [^>]*>(.*?)</row>)");
  static const qel::Regex cell_re(R"(<c r="([A-Z]+)\d+"([^>]*)>(.*?)</c>)");
  // A cell holds either inline text or a value, so one of the two groups stays empty and joining
  // them gives the one that matched.
  static const qel::Regex text_re(R"(<t[^>]*>(.*?)</t>|<v>(.*?)</v>)");
  std::vector<std::vector<std::string>> out;
  for (const auto& row : row_re.finditer(xml)) {
    std::vector<std::string> cells;
    for (const auto& cell : cell_re.finditer(row.str(1))) {
      // The column comes from the first letter of the cell reference, so C3 gives 2. This holds
      // for columns A to Z, enough for sheets of up to 26 columns.
      const std::size_t col = cell.str(1)[0] - 'A';
      // The row grows to reach the cell's column, so cells left out of the XML become empty
      // strings: A1 followed by C1 gives three cells with an empty one between.
      cells.resize(std::max(cells.size(), col + 1));
      const auto t = text_re.search(cell.str(3));
      std::string v = t ? t->str(1) + t->str(2) : "";
      // The ampersand is decoded last. Done first, the text &amp;lt; would turn into &lt; and then
      // wrongly into <, where &lt; is meant.
      for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
        v = qel::text::replace_all(v, from, to);
      cells[col] = v;
    }
    out.push_back(cells);
  }
  return out;
}

// The -p option writes the member to standard output without messages, so the output is the file's
// content. A failing unzip marks the test as failed but still returns, and the caller goes on with
// what was printed.
std::string unzip(const std::string& archive, const std::string& member) {
  qel::process::Options opts;
  opts.argv = {"unzip", "-p", archive, member};
  const auto r = qel::process::run(opts);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

// The JSON and the workbook are written from the same store with no capture between them, so the
// JSON serves as the expected content of each worksheet.
TEST_F(MetadataTools, ExportsAreProposedConfinedAndWritten) {
  capture();
  run_duckdb(dir / "dev.duckdb", {"alter table main.orders drop column note"});
  capture();

  parlex::ProposalList made;
  const Value json =
      call("propose_metadata_export", Value{{"format", "JSON"}, {"out", "reports/all.json"}, {"since", ""}}, &made);
  EXPECT_EQ(json.at("summary"), "proposed a JSON metadata export — awaiting APPLY");
  ASSERT_EQ(made.size(), 1u);
  // The format is accepted in either case and stored in lower case; the empty `since` is stored as
  // null, meaning no limit.
  EXPECT_EQ(made[0].at("fmt"), "json");
  EXPECT_EQ(made[0].at("since"), nullptr);
  EXPECT_EQ(content(json), Value({{"proposal_id", made[0].at("id")}, {"status", "awaiting user APPLY"}}));

  const Value pdf = call("propose_metadata_export", Value{{"format", "pdf"}});
  EXPECT_EQ(pdf.at("ok"), false);
  EXPECT_EQ(content(pdf).at("error"), "the metadata export writes csv, xlsx, json — 'pdf' is not one of them");
  TempDir outside;
  // Three ways out of the project: a relative path upwards, an absolute path in another temporary
  // folder, and a bare system folder. Each must be refused before a proposal is made, as the size
  // check below confirms.
  for (const std::string& out : {std::string("../x"), outside / "report", std::string("/tmp")}) {
    const Value r = call("propose_metadata_export", Value{{"format", "csv"}, {"out", out}}, &made);
    EXPECT_EQ(r.at("summary"), "writes are confined to the project") << out;
  }
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(parlex::PROPOSALS.snapshot().size(), 3u);  // two generated sources files and the JSON export

  // An absolute path is accepted when it lies inside the project. Version 0 must be kept as a
  // number and not be taken for a missing bound, unlike the upper bound, which stays null.
  const Value xlsx =
      call("propose_metadata_export", Value{{"format", "Xlsx"}, {"out", dir / "reports"}, {"from_version", 0}}, &made);
  EXPECT_EQ(xlsx.at("summary"), "proposed a XLSX metadata export — awaiting APPLY");
  EXPECT_EQ(made.back().at("version_from"), 0);
  EXPECT_EQ(made.back().at("version_to"), nullptr);

  const Value wrote_json = parlex::apply_proposal(index.get(), dir.path(), made[0].at("id").get<std::string>());
  EXPECT_EQ(wrote_json.at("paths"), Value::array({"reports/all.json"}));
  // `out` named just the folder, so the workbook gets the default name metadata.xlsx inside it.
  // The JSON export has already been written there by now.
  const Value wrote_xlsx = parlex::apply_proposal(index.get(), dir.path(), made.back().at("id").get<std::string>());
  EXPECT_EQ(wrote_xlsx.at("paths"), Value::array({"reports/metadata.xlsx"}));
  // The seven columns of the three tables less the dropped note make 6, and the one constraint is
  // the primary key of orders. The 4 changes are the first sight of each table plus the drop.
  EXPECT_EQ(wrote_xlsx.at("counts"), Value({{"sources", 3}, {"columns", 6}, {"constraints", 1}, {"changes", 4}}));

  const Value doc = qel::parse_json(read_file(dir / "reports/all.json"));
  const std::string book = dir / "reports/metadata.xlsx";
  const std::string workbook = unzip(book, "xl/workbook.xml");
  std::vector<std::string> sheets;
  for (const auto& m : qel::Regex(R"re(<sheet name="([^"]+)")re").finditer(workbook)) sheets.push_back(m.str(1));
  EXPECT_EQ(sheets, (std::vector<std::string>{"Sources", "Columns", "Constraints", "Changes"}));
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    SCOPED_TRACE(sheets[i]);
    // Worksheet files are numbered from 1, in the order in which the workbook lists the sheets.
    const auto rows = sheet_rows(unzip(book, "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml"));
    const Value& expected = doc.at(qel::text::lower(sheets[i]));
    // The extra row is the header. The check must stop the test on failure, since the rows are
    // indexed below on the strength of it.
    ASSERT_EQ(rows.size(), expected.size() + 1);
    std::vector<std::string> header;
    for (const auto& [k, _] : expected[0].items()) header.push_back(k);
    EXPECT_EQ(rows[0], header);
    for (std::size_t r = 0; r < expected.size(); ++r) {
      std::vector<std::string> want;
      for (const auto& [k, v] : expected[r].items())
        want.push_back(v.is_null() ? "" : v.is_boolean() ? (v.get<bool>() ? "1" : "0") : qel::value_text(v));
      auto got = rows[r + 1];
      // A row may stop before its last columns when those are empty, so it is padded to the full
      // width before comparing.
      got.resize(want.size());
      EXPECT_EQ(got, want);
    }
  }
  // The three first captures come before it, so index 3 is the dropped column; it was never
  // propagated, hence not incorporated.
  const Value& change = doc.at("changes")[3];
  EXPECT_EQ(change.at("removed"), "note");
  EXPECT_EQ(change.at("incorporated"), false);
}

// Needs no warehouse or dbt, so it stands outside the fixture, registers its own host and writes
// captures straight into the store.
TEST(MetadataStatus, TableNamesJoinWhatTheRecordHolds) {
  TempDir dir;
  parlex::register_chat_host({.run_chat_sql = [](qel::utils::project::ProjectIndex&, const std::string&,
                                                 const std::string&) { return Value::object(); },
                              .save_item = nullptr});
  ProjectIndex index(dir.path());
  qel::metadata::store::MetadataStore store(dir.path());
  for (const auto& [database, n] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::string("shop"), "1"}, {std::nullopt, "2"}}) {
    // The second capture differs from the first in the type of id, which makes one pending change
    // per connection: wh1 with a database name and wh2 without.
    for (const char* type : {"INTEGER", "BIGINT"}) {
      qel::metadata::store::Capture c;
      c.seen = {{"sales", "orders"}};
      c.columns[{"sales", "orders"}] = {{"id", type, 0}};
      store.record_capture("wh" + n, database, c, true);
    }
  }
  // The tool is given just the index and the folder, so it reaches the captures through the
  // project's stored data and not through this object.
  store.close();
  const Value r = parlex::execute_tool(index, dir.path(), "metadata_status", Value{{"connection", 5}});
  EXPECT_EQ(r.at("summary"), "no pending source changes");  // 5 is the connection "5"
  // A null connection means no filter, so the changes of both connections come back.
  const Value all = content(parlex::execute_tool(index, dir.path(), "metadata_status", Value{{"connection", nullptr}}));
  ASSERT_EQ(all.at("pending").size(), 2u);
  // With a database recorded the name has three parts; without one it has two, with no empty part
  // or leading dot.
  EXPECT_EQ(all.at("pending")[0].at("table"), "shop.sales.orders");
  EXPECT_EQ(all.at("pending")[1].at("table"), "sales.orders");
  EXPECT_EQ(all.at("pending")[1].at("what_changed"), "retyped id INTEGER → BIGINT");
  // The host is shared by the whole process and would otherwise outlive this test.
  parlex::register_chat_host({});
}

}  // namespace
