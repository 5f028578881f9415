// The checkup on federated projects: the cascade, the model pass, source-to-ref, settings, base
// view entries and what the metadata store records.
#include "vetmark_test_support.hpp"

// ---------------------------------------------------------------- the cascade

namespace {

// A project whose sources live on pg (foreign to the default target dev) or on dev itself.
struct FedProject : Project {
  // Three sources cover three cases: ext.t lives on pg and so makes its readers federated, home.h
  // lives on the default target dev, and bare.b names no connection. The last one adds a
  // models/sources.yml row to the report of tests that list all rows.
  FedProject() {
    put("models/sources.yml",
        "sources:\n"
        "  - name: ext\n    config: {meta: {connection: pg}}\n    tables: [{name: t}]\n"
        "  - name: home\n    config: {meta: {connection: dev}}\n    tables: [{name: h}]\n"
        "  - name: bare\n    tables: [{name: b}]\n");
  }
};

// Keeps the report's order and its repeats, so a model with two findings appears twice. The tests
// below compare this list as a whole, and so check the order of findings as well as their
// presence.
std::vector<std::string> models_of(const Value& report) {
  std::vector<std::string> out;
  for (const auto& f : report["results"]) out.push_back(f["model"].get<std::string>());
  return out;
}

}  // namespace

// The cascade repeats its walk over the models until no more join, and a model joins when it reads
// a foreign source or refs a model that has joined. Here a, b, c, d and g join, while e and f stay
// out. The report lists joins in the order they happened, then findings on the other models, then
// the source files.
TEST(VetmarkCascade, JoinOrderCoercionsAndEphemeral) {
  FedProject p;
  p.put("models/a.sql", "{{ config(materialized='table') }}\nselect * from {{ ref('b') }}");
  p.put("models/b.sql",
        "{{ config(materialized='incremental', unique_key='id') }}\n"
        "select * from {{ source('ext', 't') }}");
  // An ephemeral model has no federated form, so its effective materialization stays 'ephemeral',
  // yet it still passes membership on: d reads c alone and becomes f_table.
  p.put("models/c.sql", "{{ config(materialized='ephemeral') }}\nselect * from {{ ref('b') }}");
  p.put("models/d.sql", "select * from {{ ref('c') }}");
  // e reads the same foreign source as b, but its explicit target keeps it out. That also stops
  // the chain there, so f, which refs e, keeps its plain 'table'.
  p.put("models/e.sql",
        "{{ config(materialized='view', target='pg') }}\n"
        "select * from {{ source('ext', 't') }}");
  p.put("models/f.sql", "{{ config(materialized='table') }}\nselect * from {{ ref('e') }}");
  // The materialization is an expression, so the literal in the file cannot simply be compared or
  // replaced. The effective value still becomes f_table, and the finding carries its own wording
  // for this case.
  p.put("models/g.sql",
        "{{ config(materialized=var('m', 'table')) }}\n"
        "select * from {{ source('ext', 't') }}");
  const Value r = p.check();
  const auto& eff = r["effective"];
  EXPECT_EQ(eff["models/b.sql"], "f_incremental");
  EXPECT_EQ(eff["models/a.sql"], "f_table");
  EXPECT_EQ(eff["models/c.sql"], "ephemeral");
  EXPECT_EQ(eff["models/d.sql"], "f_table");
  EXPECT_EQ(eff["models/e.sql"], "view");  // a model with a target never joins
  EXPECT_EQ(eff["models/f.sql"], "table");
  EXPECT_EQ(eff["models/g.sql"], "f_table");

  const auto& res = r["results"];
  // Pass 1: b (foreign), c (refs b), d (refs c, joined just before), g (foreign); pass 2: a (refs
  // b, met before b).
  ASSERT_GE(res.size(), 5u) << r.dump(2);
  // The first five rows are joins, in join order. Row 5 (e) comes from the check of the target
  // setting, and row 6 from the source without a connection. The index-based checks below depend
  // on this order.
  EXPECT_EQ(models_of(r), (std::vector<std::string>{"models/b.sql", "models/c.sql", "models/d.sql", "models/g.sql",
                                                    "models/a.sql", "models/e.sql", "models/sources.yml"}));
  EXPECT_EQ(res[0]["issue"],
            "materialized='incremental' but its dependencies are federated — the "
            "engine already coerces this at runtime");
  EXPECT_EQ(res[0]["action"],
            "`qel config-fix` sets it to 'f_incremental' (the config then says "
            "what actually runs)");
  EXPECT_EQ(res[0]["role_changed"], "incremental -> f_incremental");
  EXPECT_EQ(res[0]["needs_reflip"], true);
  // c gets a suggestion and no automatic repair, because the choice of a legal materialization is
  // left to the user. This is why c is missing from the list of fixes further down.
  EXPECT_EQ(res[1]["tier"], "suggest");
  EXPECT_EQ(res[1]["resolver"], "ephemeral");
  EXPECT_EQ(res[1]["action"],
            "pick a legal materialization: f_incremental, f_snapshot, f_table, "
            "federation_incremental, federation_python, federation_snapshot, federation_table, "
            "incremental, materialized_view, table, view");
  // d has no config block, so its starting role is 'view', the default materialization, and the
  // role change is reported from that.
  EXPECT_EQ(res[2]["role_changed"], "view -> f_table");
  EXPECT_EQ(res[3]["issue"],
            "its dependencies are federated, and its materialization is computed "
            "at render time (a Jinja expression, not a literal)");
  EXPECT_EQ(res[3]["action"],
            "`qel config-fix` substitutes the materialization literals inside the expression with "
            "'f_table' (ruling 277) — the expression stays an expression; one with no literal at "
            "all is named, never rewritten");
  EXPECT_EQ(res[4]["role_changed"], "table -> f_table");
  // e: a target on a standard materialization; the bare source has no connection.
  EXPECT_EQ(res[5]["issue"],
            "target='pg' on a standard materialization — dbt runs those on the "
            "default target only");
  EXPECT_EQ(res[5]["action"],
            "federate it (materialized='f_table') or drop the target=; a federated model does not run in this "
            "build: `qel run` and `qel build` hand f_table and f_incremental models to dbt, which has no such "
            "materialization");
  EXPECT_EQ(res[6]["issue"], "source 'bare' has no meta.connection");
  EXPECT_EQ(res[6]["action"],
            "qel reads it on the default target (dev); where it lives on another output, name that profiles.yml "
            "output");

  // Fixes come out in path order (a, b, d, g), unlike the findings, where a comes after g because
  // it joined in the second pass. role_changes holds the same four paths, g included.
  std::vector<std::string> fixed;
  for (const auto& f : r["fixes"]) {
    EXPECT_EQ(f["fix_kind"], "config-truth");
    fixed.push_back(f["model"].get<std::string>());
  }
  EXPECT_EQ(fixed, (std::vector<std::string>{"models/a.sql", "models/b.sql", "models/d.sql", "models/g.sql"}));
  EXPECT_EQ(r["role_changes"], Value(fixed));

  // Unselected models are coerced all the same, silently.
  const Value s = p.check(Patterns{{"f"}});
  // The pattern selects f alone, yet a is still resolved to f_table: the cascade has to run over
  // the whole project, or a selected model could be judged on wrong facts about its parents. f
  // itself stays a plain table, so there is nothing to fix.
  EXPECT_EQ(s["effective"]["models/a.sql"], "f_table");
  EXPECT_TRUE(s["fixes"].empty());
}

// The worst case for the walk: each model refs the next one in path order, so a pass over m0 to m5
// can add just one. m5 joins in the first pass, m4 in the second, and m0 in the sixth. A limit on
// passes below the chain's length would lose the head of the chain.
TEST(VetmarkCascade, ChainAgainstWalkOrderJoinsOnePerPass) {
  FedProject p;
  // Writes m0 to m4, where m4 refs m5; m5 itself is written after the loop because it reads the
  // foreign source instead of a ref.
  for (int i = 0; i < 5; ++i) {
    const std::string next = "m" + std::to_string(i + 1);
    p.put("models/m" + std::to_string(i) + ".sql", "select * from {{ ref('" + next + "') }}");
  }
  p.put("models/m5.sql", "select * from {{ source('ext', 't') }}");
  const Value r = p.check();
  EXPECT_EQ(models_of(r), (std::vector<std::string>{"models/m5.sql", "models/m4.sql", "models/m3.sql", "models/m2.sql",
                                                    "models/m1.sql", "models/m0.sql", "models/sources.yml"}));
}

// Checks which federated models are told they need not be. home, homeinc and viaref are, since
// what they read is already on dev. none, py, snap, nocon and fedtarget draw no row at all, so a
// change that widens the check shows up here as an extra line.
TEST(VetmarkModelPass, NeedlessFederationAndIncrementalKeys) {
  FedProject p;
  p.put("models/home.sql", "{{ config(materialized='f_table') }}\nselect * from {{ source('home', 'h') }}");
  p.put("models/homeinc.sql",
        "{{ config(materialized='f_incremental') }}\n"
        "select * from {{ source('home', 'h') }}");
  p.put("models/none.sql", "{{ config(materialized='f_table') }}\nselect 1");
  p.put("models/py.sql", "{{ config(materialized='federation_python') }}\nselect * from {{ ref('none') }}");
  p.put("models/plain.sql", "select 1");
  // snap reads the same ref as viaref, and differs from it in the materialization: f_snapshot is
  // left alone where f_table gets the suggestion.
  p.put("models/snap.sql", "{{ config(materialized='f_snapshot') }}\nselect * from {{ ref('plain') }}");
  p.put("models/viaref.sql", "{{ config(materialized='f_table') }}\nselect * from {{ ref('plain') }}");
  // Its source has no meta.connection, so nothing declares that the data is on the default target.
  // The model is not reported; the source declaration is.
  p.put("models/nocon.sql", "{{ config(materialized='f_table') }}\nselect * from {{ source('bare', 'b') }}");
  p.put("models/fedtarget.sql", "{{ config(materialized='f_table', target='pg') }}\nselect 1");
  // One model can raise two findings: the target on a standard materialization, and the absent
  // unique_key. homeinc does the same with needless federation and the absent key.
  p.put("models/inc.sql", "{{ config(materialized='incremental', target='pg') }}\nselect 1");
  const Value r = p.check();
  std::vector<std::string> got;
  for (const auto& f : r["results"]) {
    // The first 20 characters are enough to tell the kinds of finding apart, and keep the expected
    // table readable. The full wording is checked separately below.
    got.push_back(f["model"].get<std::string>() + " | " + f["tier"].get<std::string>() + " | " +
                  f["issue"].get<std::string>().substr(0, 20));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "models/home.sql | suggest | federated, yet every",
                     "models/homeinc.sql | suggest | federated, yet every",
                     "models/homeinc.sql | info | incremental with no ",
                     "models/inc.sql | suggest | target='pg' on a sta",
                     "models/inc.sql | info | incremental with no ",
                     "models/viaref.sql | suggest | federated, yet every",
                     "models/sources.yml | suggest | source 'bare' has no",
                 }))
      << r.dump(2);
  const auto& home = r["results"][0];
  EXPECT_EQ(home["issue"], "federated, yet every dependency already lives on the default target ('dev')");
  EXPECT_EQ(home["action"],
            "it computes there, but the result still round-trips OUT through Sling and back IN; a "
            "standard 'table' builds in-place — zero data movement. Convert (SQL transpiled from "
            "DuckDB) or keep federated.");
  EXPECT_EQ(home["resolver"], "defederate");
  // The repair names the standard counterpart of what the model has now: f_table goes back to
  // table.
  EXPECT_EQ(home["defed_to"], "table");
  EXPECT_EQ(r["results"][2]["action"],
            "fine for append; merge and direct-path incrementals want one. QEL can name it for "
            "you: the assistant of `qel serve` records each source's primary key when its "
            "generate_sources tool reads the connection, and `qel vetmark` then suggests the exact column.");
  // The counts add up to the seven rows above: two info rows (homeinc and inc, no key) and five
  // suggestions (home, homeinc, inc, viaref and the bare source).
  EXPECT_EQ(r["info"], 2);
  EXPECT_EQ(r["suggested"], 5);
}

// ---------------------------------------------------------------- source-to-ref, settings

TEST(VetmarkSourceToRef, OwnersIdentifiersLedgerAndShadows) {
  // The default target is 'warehouse', while source raw says 'Warehouse'. The cascade compares the
  // names exactly and takes raw as foreign; the source-to-ref check ignores case and still treats
  // its tables as living where the project lands its models.
  Project p("name: shop\nprofile: shop\n", "shop:\n  target: warehouse\n  outputs:\n    warehouse: {type: duckdb}\n");
  // A source table is matched by its identifier where it has one: orders_v points at STG_ORDERS,
  // so its owner is model stg_orders, and fct points at FCT_ORDERS, which the ledger's alias
  // claims. Case is ignored in both matches.
  p.put("models/sources.yml",
        "sources:\n  - name: raw\n    config: {meta: {connection: Warehouse}}\n    tables:\n"
        "      - name: stg_orders\n      - name: orders_v\n        identifier: STG_ORDERS\n"
        "      - name: fct\n        identifier: FCT_ORDERS\n"
        "  - name: a\n    config: {meta: {connection: warehouse}}\n"
        "    tables: [{name: z}, {name: b}]\n"
        "  - name: b\n    config: {meta: {connection: warehouse}}\n    tables: [{name: a}]\n");
  p.put("models/stg_orders.sql", "select 1");
  p.put("models/z.sql", "select 1");
  p.put("models/a.sql", "select 1");
  p.put("models/eph.sql", "{{ config(materialized='ephemeral') }} select 1");
  // Five source() calls give four findings. The repeated raw.stg_orders is reported again, since
  // each call has to be rewritten, while 'RAW' matches no declared source name, which is compared
  // with its case, and gives none.
  p.put("models/report.sql",
        "select * from {{ source('raw', 'stg_orders') }} join {{ source('raw', 'orders_v') }}\n"
        "join {{ source('RAW', 'orders_v') }} join {{ source('raw', 'fct') }}\n"
        "join {{ source('raw', 'stg_orders') }}");
  p.put("models/shadows.sql", "select * from {{ source('b', 'a') }}, {{ source('a', 'z') }}, {{ source('a', 'b') }}");
  p.put("models/ab.sql", "select 1");  // does not own a.b: owners are model names
  // The ledger adds owners that no model file provides: fct_orders belongs to node orders, and a.b
  // to node b. A finding names the node and not its alias, because ref() takes the node name.
  p.put(".qel/materializations.json",
        R"({"version": 1, "entries": [{"name": "orders", "alias": "fct_orders", "connection": "warehouse"},
            {"name": "b", "alias": "", "connection": "warehouse"}]})");
  Value r = p.check();
  // The connection "Warehouse" is not the default target "warehouse": report joins the cascade
  // first (its finding and repair lead), which the source-to-ref check does not care about.
  ASSERT_EQ(r["results"][0]["role_changed"], "view -> f_table");
  ASSERT_EQ(r["fixes"][0]["fix_kind"], "config-truth");
  // Drops the cascade's finding and its repair, so that index 0 below is the first source-to-ref
  // row. The summary counts in the report are not changed by this.
  r["results"].erase(0);
  r["fixes"].erase(0);
  std::vector<std::string> issues;
  for (const auto& f : r["results"])
    issues.push_back(f["model"].get<std::string>() + ": " + f["issue"].get<std::string>());
  // Thirteen is four reads in report.sql, three in shadows.sql and the six declared source tables,
  // all of which turn out to be the project's own output.
  ASSERT_EQ(issues.size(), 13u) << r.dump(2);
  EXPECT_EQ(issues[0],
            "models/report.sql: reads source('raw', 'stg_orders') — a relation QEL itself lands "
            "(model 'stg_orders'); a QEL output never re-enters the project as a source (ruling "
            "407: sources.yml is the client's world, the ledger is QEL's)");
  EXPECT_EQ(r["results"][0]["action"],
            "`qel config-fix` rewrites it to ref('stg_orders'), keeping a .bak; qel parse refuses "
            "the model until then");
  EXPECT_NE(issues[1].find("source('raw', 'orders_v')"), std::string::npos);
  EXPECT_NE(issues[2].find("(model 'orders')"), std::string::npos);             // the ledger's alias
  EXPECT_NE(issues[3].find("source('raw', 'stg_orders')"), std::string::npos);  // twice
  EXPECT_NE(issues[4].find("source('b', 'a')"), std::string::npos);
  EXPECT_NE(issues[5].find("source('a', 'z')"), std::string::npos);
  EXPECT_NE(issues[6].find("source('a', 'b')"), std::string::npos);  // the ledger's node b
  // Declarations follow the reads, sorted by source and table name rather than in the order of
  // sources.yml, where raw comes first and z stands before b.
  EXPECT_EQ(r["results"][7]["model"], "source a.b");
  EXPECT_EQ(r["results"][8]["model"], "source a.z");
  EXPECT_EQ(r["results"][9]["model"], "source b.a");
  EXPECT_EQ(r["results"][9]["tier"], "manual");
  EXPECT_EQ(r["results"][12]["model"], "source raw.stg_orders");
  EXPECT_EQ(r["results"][7]["issue"],
            "declared as a source but it is QEL's own output — the declaration shadows a QEL model");
  // Eight counts the cascade's repair, erased above, plus the seven reads. The fixes array holds
  // seven by now. The six declarations are left to the user and add no repair.
  EXPECT_EQ(r["fixed"], 8);
  EXPECT_EQ(r["suggested"], 0);
  ASSERT_EQ(r["fixes"].size(), 7u);
  // A source-to-ref repair carries the source and table pair to look for, and a null role_changed
  // because the model's materialization is not what it changes.
  EXPECT_EQ(r["fixes"][0], Value::parse(R"js({"model": "models/report.sql", "path": ")js" + p.dir +
                                        R"js(/models/report.sql", "fix_to": "ref('stg_orders')",
      "fix_kind": "source-to-ref", "role_changed": null, "source": ["raw", "stg_orders"]})js"));

  // A corrupt ledger: the owners come from the models alone.
  p.put(".qel/materializations.json", "{not json");
  // Six are left of the original eight: the cascade's repair, three reads in report.sql and two in
  // shadows.sql. The two reads whose owners came from the ledger, raw.fct and a.b, are lost, and
  // the check does not fail on the unreadable file.
  EXPECT_EQ(p.check()["fixes"].size(), 6u);
}

TEST(VetmarkSettings, MissingFileAndMissingKeys) {
  Project p;
  std::filesystem::remove(p.dir + "/qel_project.yml");
  // The settings belong to the project and not to a model, so the missing file is reported even
  // under a pattern meant to select nothing.
  const Value r = p.check(Patterns{{"nothing"}});
  ASSERT_EQ(r["results"].size(), 1u);
  EXPECT_EQ(r["results"][0]["issue"],
            "qel_project.yml is missing entirely — this project predates the qel init scaffold, or "
            "the file was deleted; every QEL decision (compute path, suite port, AI, telemetry) is "
            "running on silent defaults with no written record");
  EXPECT_EQ(r["fixes"][0]["fix_to"], "write the full qel init scaffold");
  EXPECT_EQ(r["fixes"][0]["fix_kind"], "project-file");
  EXPECT_EQ(r["fixes"][0]["path"], p.dir + "/qel_project.yml");

  // Each case pairs the text of qel_project.yml with the repairs it should bring. An empty file
  // asks for both keys, unlike a missing file, which asks for the whole scaffold. A key with no
  // value, as suite_port in the fourth case, still counts as present, and so do keys in JSON form.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"  suite_port : 1\n", {"federation_direct: true"}},
      // Presence is the parsed mapping's: a quoted key counts, a comment, another case or a key
      // nested under another does not.
      {"# federation_direct: true\n'suite_port': 1\nSuite_Port: 2\n", {"federation_direct: true"}},
      {"", {"federation_direct: true", "suite_port: 46100"}},
      {"nested:\n  federation_direct: false\nsuite_port:\n", {"federation_direct: true"}},
      {"{\"federation_direct\": true, \"suite_port\": 46100}\n", {}},
  };
  for (const auto& [text, want] : cases) {
    write_file(p.dir + "/qel_project.yml", text);
    const Value s = p.check();
    std::vector<std::string> got;
    for (const auto& f : s["fixes"]) {
      // A file that exists but lacks keys gets one project-state repair per key, as opposed to the
      // single project-file repair for a missing file.
      EXPECT_EQ(f["fix_kind"], "project-state");
      got.push_back(f["fix_to"].get<std::string>());
    }
    EXPECT_EQ(got, want) << text;
  }
  write_file(p.dir + "/qel_project.yml", "suite_port: 1\n");
  const Value s = p.check();
  EXPECT_EQ(s["results"][0]["issue"],
            "federation_direct is missing — deleted or never scaffolded; the engine would fall "
            "back to its silent default (true — push eligible compute down to the source engine), "
            "leaving no written record of which compute path this project runs");
  EXPECT_EQ(s["results"][0]["action"],
            "`qel config-fix` restores the scaffolded key (federation_direct: true), keeping a "
            ".bak of qel_project.yml");
}

// ---------------------------------------------------------------- base view entries

TEST(VetmarkBaseViews, SelectedEntriesAndEntryColumn) {
  // The select list is split at each comma, including those inside a function call, so coalesce(c,
  // d, e) as x gives three pieces. The outer pieces are no column names, but the middle one, d,
  // passes as a column that the view reads bare.
  EXPECT_EQ(selected_entries("-- x\nselect a, \"B\",\n  coalesce(c, d, e) as x, t.f\n"
                             "from {{ source('s', 't') }}"),
            (std::vector<std::string>{"a", "\"B\"", "coalesce(c", "d", "e) as x", "t.f"}));
  // Without a source() call in the from clause the text is not taken as a base view, and no
  // entries are returned.
  EXPECT_TRUE(selected_entries("select a from raw.t").empty());
  // Spaces are trimmed and one pair of double quotes, backticks or brackets is removed; inside
  // them a name may hold a space, as in [c d]. An unquoted entry must be a plain identifier.
  // Qualified names, aliases, stars and cut-off calls are no single column and give an empty
  // result.
  const std::pair<const char*, const char*> cases[] = {
      {" a ", "a"}, {"\"Mixed\"", "Mixed"}, {"`b`", "b"},   {"[c d]", "c d"}, {"\"\"", ""}, {"t.f", ""}, {"a as b", ""},
      {"*", ""},    {"coalesce(c", ""},     {"_x9", "_x9"}, {"9x", ""},
  };
  for (const auto& [entry, col] : cases) EXPECT_EQ(entry_column(entry), col) << entry;
}

// ---------------------------------------------------------------- metadata store

namespace {

// Writes .qel/metadata.duckdb with the store's own tables, then closes it.
void write_store(const std::string& project, const std::vector<std::string>& statements) {
  std::filesystem::create_directories(project + "/.qel");
  auto db = qel::duck::Database::open(project + "/.qel/metadata.duckdb");
  qel::duck::Connection con(db);
  con.query(qel::metadata::store::SCHEMA_SQL);
  for (const auto& sql : statements) con.query(sql);
}

}  // namespace

TEST(VetmarkModelPass, RecordedPrimaryKeys) {
  FedProject p;
  p.put("models/sources2.yml",
        "sources:\n  - name: wh\n    config: {meta: {connection: pg}}\n"
        "    tables: [{name: orders}, {name: items}]\n");
  // The source without a connection comes first on purpose: the search for a key has to go on to
  // wh.orders instead of stopping there.
  p.put("models/one.sql",
        "{{ config(materialized='f_incremental') }}\n"
        "select * from {{ source('bare', 'b') }} join {{ source('wh', 'orders') }}");
  p.put("models/two.sql", "{{ config(materialized='f_incremental') }}\nselect * from {{ source('wh', 'items') }}");
  const auto actions = [&] {
    std::map<std::string, std::string> out;
    // The report is held in a named variable because the loop walks a part of it; looping over
    // p.check()["results"] directly could leave the loop reading a destroyed temporary.
    const Value report = p.check();
    for (const auto& f : report["results"]) {
      if (f["issue"] == "incremental with no unique_key") {
        out[f["model"].get<std::string>()] = f["tier"].get<std::string>() + " " + f["action"].get<std::string>();
      }
    }
    return out;
  };
  // No store: the plain hint.
  EXPECT_EQ(actions()["models/one.sql"].rfind("info fine for append", 0), 0u);

  // The stored name 'Orders' has to match the declared 'orders', and the message then shows the
  // stored spelling. A row with a NULL database is shown as public.items, without a leading part.
  write_store(p.dir, {"insert into relations values ('pg', 'db', 'public', 'Orders', '[\"order_id\"]', now())",
                      "insert into relations values ('pg', NULL, 'public', 'items', '[\"a\", \"b\"]', now())"});
  auto got = actions();
  // A recorded key raises the finding from info to suggest. One column is written as a plain
  // string, and several, as for two.sql below, as a list.
  EXPECT_EQ(got["models/one.sql"],
            "suggest the metadata store records the primary key of pg db.public.Orders as order_id "
            "— add unique_key='order_id' to the config block (`qel vetmark` never edits models; Ozmer "
            "can propose the edit behind APPLY)");
  EXPECT_EQ(got["models/two.sql"],
            "suggest the metadata store records the primary key of pg public.items as ['a', 'b'] "
            "— add unique_key=['a', 'b'] to the config block (`qel vetmark` never edits models; Ozmer "
            "can propose the edit behind APPLY)");

  // A store that cannot be read fails the pass naming it, and is left as it is: the key it may
  // record is never dropped to the plain hint.
  const std::string path = p.dir + "/.qel/metadata.duckdb";
  std::filesystem::remove(path);
  write_file(path, "not a database");
  try {
    p.check();
    ADD_FAILURE() << "a broken store passed";
  } catch (const qel::metadata::store::StoreBroken& e) {
    EXPECT_EQ(std::string(e.what()).rfind(path + ": not a valid DuckDB database file", 0), 0u) << e.what();
  }
  // The check must not repair, replace or recreate a file it cannot open, since its content may
  // still matter to the user.
  EXPECT_EQ(qel::testing::read_file(path), "not a database");
}

// A base view is stale when it lists a column bare and the engine's folding turns that name into
// one the table does not have: Snowflake folds to upper case, PostgreSQL to lower. The store
// supplies the real spellings, so the same list can be right on one engine and wrong on the other.
TEST(VetmarkBaseViews, StaleViews) {
  Project p("name: shop\nprofile: shop\nmodel-paths: [models]\n",
            "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb}\n    sf: {type: snowflake}\n"
            "    pg: {type: postgres}\n");
  // The marker line is what makes a file count as generated. The pg 'plain' view has the same kind
  // of problem as 'o r' but lacks this line, so it is not reported.
  const std::string marker = "-- generated by `qel generate-base-views`\n";
  // No store: the plan has an error and nothing is reported.
  EXPECT_TRUE(stale_base_views(p.dir, p.profiles, std::nullopt, std::nullopt).empty());

  std::vector<std::string> rows;
  // Queues one relation row and one row per column, with positions counted from 1. Nothing reaches
  // the disk until write_store runs all the queued statements.
  auto table = [&](const std::string& conn, const std::string& name, const std::vector<std::string>& cols) {
    rows.push_back("insert into relations values ('" + conn + "', NULL, 'public', '" + name + "', '[]', now())");
    int i = 0;
    for (const auto& c : cols) {
      rows.push_back(
          "insert into relation_columns (connection, database, schema, table_name, position, "
          "column_name) values ('" +
          conn + "', NULL, 'public', '" + name + "', " + std::to_string(++i) + ", '" + c + "')");
    }
  };
  table("sf", "orders", {"id", "amount", "Region", "cust", "note", "x"});
  // Two columns that differ in case alone: bare id folds to ID on Snowflake, which this table has,
  // so the view over it is not stale.
  table("sf", "dup", {"Id", "ID"});
  table("pg", "o r", {"Amount", "id"});
  table("pg", "plain", {"Amount"});
  // A relation in the store with no view file on disk; it must cause neither a finding nor an
  // error.
  table("sf", "missing", {"id"});
  write_store(p.dir, rows);
  // Five columns are counted: id, amount, note, cust and x. "Region" is quoted and correct. note
  // comes from the middle of the coalesce call. amount and cust are each listed more than once but
  // counted once, and the message names four and sums up the fifth as "+1 more".
  p.put("models/base/sf/base_sf__orders.sql",
        marker +
            "select\n  id, amount, \"Region\", coalesce(cust, note, x) as y, `cust`, [amount], cust, x\n"
            "from {{ source('sf', 'orders') }}");
  p.put("models/base/sf/base_sf__dup.sql", marker + "select id from {{ source('sf', 'dup') }}");
  // PostgreSQL folds to lower case, so id is found as stored and just Amount fails. The space in
  // 'o r' becomes an underscore in the file name, and makes the action text quote the table name.
  p.put("models/base/pg/base_pg__o_r.sql", marker + "select amount, id from {{ source('pg', 'o r') }}");
  p.put("models/base/pg/base_pg__plain.sql", "select amount from {{ source('pg', 'plain') }}");

  auto findings = stale_base_views(p.dir, p.profiles, std::nullopt, std::nullopt);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0]["model"], "models/base/sf/base_sf__orders.sql");
  EXPECT_EQ(findings[0]["tier"], "suggest");
  EXPECT_EQ(findings[0]["issue"],
            "this base view leaves 5 column(s) BARE that snowflake cannot resolve unquoted — id → "
            "\"id\", amount → \"amount\", note → \"note\", cust → \"cust\" (+1 more). The engine "
            "folds a bare name and the column is not found at build time; a file generated by an "
            "older qel spells them this way.");
  EXPECT_EQ(findings[0]["action"],
            "move it aside and the assistant of `qel serve` proposes it again from the metadata store (its "
            "propose_base_views tool, select_connection sf, select_table orders) for you to APPLY");
  EXPECT_EQ(findings[1]["issue"],
            "this base view leaves 1 column(s) BARE that postgres cannot resolve unquoted — amount "
            "→ \"Amount\". The engine folds a bare name and the column is not found at build time; "
            "a file generated by an older qel spells them this way.");
  EXPECT_EQ(findings[1]["action"],
            "move it aside and the assistant of `qel serve` proposes it again from the metadata store (its "
            "propose_base_views tool, select_connection pg, select_table 'o r') for you to APPLY");

  // Selection by path or by stem, either case; an excluded view is never read.
  EXPECT_EQ(stale_base_views(p.dir, p.profiles, Patterns{{"BASE_PG__O_R"}}, std::nullopt).size(), 1u);
  // A pattern with a slash matches the path from the project root, while the bare name above
  // matches the file's stem.
  EXPECT_EQ(stale_base_views(p.dir, p.profiles, Patterns{{"models/base/sf/*"}}, std::nullopt).size(), 1u);
  EXPECT_EQ(stale_base_views(p.dir, p.profiles, std::nullopt, Patterns{{"*sf*"}}).size(), 1u);
  // A view that cannot be read is skipped; the findings come last in the report.
  std::filesystem::remove(p.dir + "/models/base/pg/base_pg__o_r.sql");
  // A directory under the view's name still exists on disk but cannot be read as a file, which
  // gives a read failure without relying on file permissions.
  std::filesystem::create_directories(p.dir + "/models/base/pg/base_pg__o_r.sql");
  const Value r = p.check();
  ASSERT_FALSE(r["results"].empty());
  EXPECT_EQ(r["results"].back()["model"], "models/base/sf/base_sf__orders.sql");
}
