/*
 * Checks three things the builder does around a model: finding a source's unique key, placing the
 * provenance line in the model's text, and parsing a candidate model against a project. The key
 * tests record relations in a metadata store under a temporary folder, then ask through a fake
 * index that carries only a manifest and a profile. The Verify tests write a small project, run
 * the dbt that QEL_DBT names, and look at both the verdict and what is left on disk. They are
 * built only when QEL_DBT_STANDIN is defined.
 */
#include "qel/metadata/builder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/metadata/store.hpp"
#include "support/testing.hpp"

namespace qel::metadata::builder {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

// An index holding a manifest of the given source nodes.
struct FakeIndex : utils::project_index::ToolIndex {
  // Null until index_of fills it, so a default-made FakeIndex stands for a project with no
  // manifest.
  std::shared_ptr<const Value> held;
  std::shared_ptr<const Value> manifest() const override { return held; }
};

// Builds a source as a manifest node. The keys of `extra` are written last and each replaces a
// whole value: passing {"meta": {"connection": "crm"}} puts that object in place of the empty
// meta, it is not merged into it.
Value source_node(const std::string& source, const std::string& table, const Value& extra = Value::object()) {
  Value node = Value::object();
  node["source_name"] = source;
  node["name"] = table;
  node["database"] = "warehouse";
  node["schema"] = "public";
  node["identifier"] = table;
  node["meta"] = Value::object();
  node["source_meta"] = Value::object();
  for (const auto& [k, v] : extra.items()) node[k] = v;
  return node;
}

// Keys each node the way a manifest does, so crm and orders give "source.p.crm.orders"; a second
// node with the same pair would replace the first. The profile name "p" has to match the top key
// of the profiles.yml that the tests write. The caller sets profiles_dir, because only the caller
// knows its folder.
std::unique_ptr<FakeIndex> index_of(const std::vector<Value>& nodes) {
  auto index = std::make_unique<FakeIndex>();
  Value manifest = Value::object();
  manifest["sources"] = Value::object();
  for (const auto& n : nodes)
    manifest["sources"]["source.p." + n["source_name"].get<std::string>() + "." + n["name"].get<std::string>()] = n;
  index->held = std::make_shared<const Value>(std::move(manifest));
  index->profile_name = "p";
  return index;
}

TEST(Builder, UniqueKeyFromTheStoresRecordedPrimaryKey) {
  TempDir dir;
  // The target "dev" is what a source without a connection falls back to, which is why the events
  // relation is recorded under "dev" below.
  write_file(dir / "profiles.yml", "p:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: x.duckdb}\n");
  store::MetadataStore meta(dir.path());
  // The store keeps the engine's own spelling; the manifest's names match it ignoring case.
  meta.record_relation("crm", std::nullopt, "Public", "Orders", {"order_id"});
  // The one relation recorded with a database. The others pass nullopt, so the answer for
  // crm.orders has an empty database and its comment reads "crm Public.Orders", while crm.lines
  // answers "warehouse".
  meta.record_relation("crm", std::string("warehouse"), "public", "lines", {"order_id", "line_no"});
  meta.record_relation("dev", std::nullopt, "public", "events", {"event_id"});
  // An empty key list still records the relation. That sets this case apart from crm.missing,
  // which is in the manifest but never recorded, and the two get different reasons.
  meta.record_relation("crm", std::nullopt, "public", "nokey", {});
  // The lookups below receive the folder and not this handle, so the rows have to be in the
  // store's file before they start.
  meta.close();

  auto index = index_of({
      source_node("crm", "orders", Value{{"meta", {{"connection", "crm"}}}}),
      // The connection may sit on the source rather than on its table.
      source_node("crm", "lines", Value{{"source_meta", {{"connection", "crm"}}}}),
      // No connection at all: the profile's default target.
      source_node("app", "events"),
      source_node("crm", "nokey", Value{{"meta", {{"connection", "crm"}}}}),
      source_node("crm", "missing", Value{{"meta", {{"connection", "crm"}}}}),
  });
  index->profiles_dir = dir.path();

  // The blanks around the name are part of the test: the lookup trims them before it splits source
  // from table.
  const UniqueKeyAnswer orders = unique_key_for_source(dir.path(), *index, "  crm.orders ");
  ASSERT_TRUE(orders.known) << orders.reason;
  EXPECT_EQ(orders.unique_key, Value("order_id"));
  EXPECT_EQ(orders.connection, "crm");
  EXPECT_EQ(orders.database, "");
  // Schema and table come back in the store's spelling, although the manifest node says "public"
  // and "orders".
  EXPECT_EQ(orders.schema, "Public");
  EXPECT_EQ(orders.table, "Orders");
  EXPECT_EQ(orders.comment(),
            "{# unique_key 'order_id' is the primary key that the metadata store (.qel/metadata.duckdb) recorded "
            "for crm Public.Orders #}");

  const UniqueKeyAnswer lines = unique_key_for_source(dir.path(), *index, "crm.lines");
  ASSERT_TRUE(lines.known) << lines.reason;
  // A key of several columns is an array in the recorded order; a key of one column is a bare
  // string, as for orders above.
  EXPECT_EQ(lines.unique_key, Value::array({"order_id", "line_no"}));
  EXPECT_EQ(lines.database, "warehouse");

  const UniqueKeyAnswer events = unique_key_for_source(dir.path(), *index, "app.events");
  ASSERT_TRUE(events.known) << events.reason;
  EXPECT_EQ(events.connection, "dev");

  struct Case {
    std::string source;
    std::string reason;
  };
  // One row for each way to end without a key, from a malformed name to a relation the store does
  // not have. The last two reasons spell the relation from the manifest node: nokey was recorded
  // without a database, yet the text says warehouse.public.nokey.
  const std::vector<Case> cases = {
      {"crm", "source 'crm' is not of the form source_name.table_name"},
      {"crm.", "source 'crm.' is not of the form source_name.table_name"},
      {"crm.absent", "no source 'crm.absent' in the project's manifest"},
      {"crm.nokey", "the metadata store records no primary key for crm warehouse.public.nokey"},
      {"crm.missing", "the metadata store has not captured crm warehouse.public.missing"},
  };
  for (const auto& c : cases) {
    const UniqueKeyAnswer a = unique_key_for_source(dir.path(), *index, c.source);
    EXPECT_FALSE(a.known) << c.source;
    EXPECT_EQ(a.reason, c.reason);
    // An answer without a key yields an empty comment, which place_provenance takes as nothing to
    // place.
    EXPECT_EQ(a.comment(), "");
  }
}

// Walks the lookup's early exits in their order, supplying one missing piece at a time: first the
// manifest, then a default target, then a store file. A change to that order would change which
// reason a user sees first.
TEST(Builder, UniqueKeyReasonsBeforeTheStore) {
  TempDir dir;
  FakeIndex bare;
  EXPECT_EQ(unique_key_for_source(dir.path(), bare, "crm.orders").reason,
            "no manifest (target/manifest.json) to find source 'crm.orders' in — parse the project first");

  auto index = index_of({source_node("crm", "orders")});
  index->profiles_dir = dir.path();  // no profiles.yml there: no default target
  EXPECT_EQ(unique_key_for_source(dir.path(), *index, "crm.orders").reason,
            "source 'crm.orders' has no meta.connection and the profile names no default target");

  // The empty outputs map is enough here: only the target's name is needed to say which connection
  // the relation would be recorded under.
  write_file(dir / "profiles.yml", "p:\n  target: dev\n  outputs: {}\n");
  EXPECT_EQ(unique_key_for_source(dir.path(), *index, "crm.orders").reason,
            "no metadata store (.qel/metadata.duckdb) yet, so no primary key is recorded for dev "
            "warehouse.public.orders");

  // A store that cannot be read is an error, not a reason.
  write_file(dir / ".qel/metadata.duckdb", "not a database");
  EXPECT_ANY_THROW(unique_key_for_source(dir.path(), *index, "crm.orders"));
}

TEST(Builder, TheCommentStaysOneClosedLine) {
  UniqueKeyAnswer a;
  a.known = true;
  a.unique_key = "id";
  a.connection = "crm";
  // Left as it is, "#}" would end the Jinja comment early and the newline would split it. The
  // expected text shows both defused: "#}" becomes "# }" and the newline becomes a space, giving
  // "odd# } name".
  a.table = "odd#}\nname";
  EXPECT_EQ(a.comment(),
            "{# unique_key 'id' is the primary key that the metadata store (.qel/metadata.duckdb) recorded for crm "
            "odd# } name #}");
}

TEST(Builder, ProvenanceGoesRightAfterTheConfigBlock) {
  const std::string prov = "{# from the store #}";
  struct Case {
    std::string content;
    std::string placed;
  };
  // Beyond the plain case, the rows pin these rules: text following the block on its own line
  // moves below the provenance with its leading space kept, a CRLF file gets a CRLF line, a block
  // that ends the file without a newline gets one, and a model with no config block has the
  // provenance on top.
  const std::vector<Case> cases = {
      {"{{ config(materialized='table') }}\nselect 1\n",
       "{{ config(materialized='table') }}\n{# from the store #}\nselect 1\n"},
      // "}}" and ")" inside the block's strings are not its end.
      {"{{ config(post_hook=\"grant select on {{ this }} to r)\", tags=['a']) }}\nselect 1",
       "{{ config(post_hook=\"grant select on {{ this }} to r)\", tags=['a']) }}\n{# from the store #}\nselect 1"},
      {"{{ config(materialized='view') }} select 1",
       "{{ config(materialized='view') }}\n{# from the store #}\n select 1"},
      {"{{ config(a='b') }}\r\nselect 1\r\n", "{{ config(a='b') }}\r\n{# from the store #}\r\nselect 1\r\n"},
      {"-- header\n{{\n  config(\n    a='x'\n  )\n}}",
       "-- header\n{{\n  config(\n    a='x'\n  )\n}}\n{# from the store #}\n"},
      {"select 1", "{# from the store #}\nselect 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(place_provenance(c.content, prov), c.placed) << c.content;
  // Blank provenance, even with a newline in it, leaves the content exactly as it was.
  EXPECT_EQ(place_provenance("{{ config(a='b') }}\nselect 1", "  \n"), "{{ config(a='b') }}\nselect 1");
}

#ifdef QEL_DBT_STANDIN

// Gives each test its own project of two models, where b selects from a. The model a sits in a
// subfolder, so the ref in b has to be found by name and not by path.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QEL_DBT", QEL_DBT_STANDIN);
    write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
    write_file(dir / "profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "w.duckdb") + "}\n");
    write_file(dir / "models/base/a.sql", "select 1 as id\n");
    write_file(dir / "models/b.sql", "select * from {{ ref('a') }}\n");
  }
  // Whatever the check leaves under .qel/tmp.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // A missing folder counts as nothing left over, so a check that never creates .qel/tmp passes
    // too.
    if (!paths::is_dir(dir / ".qel/tmp")) return out;
    paths::walk(dir / ".qel/tmp", [&](paths::WalkStep& step) {
      for (const auto& d : step.dirs) out.push_back(d);
      for (const auto& f : step.files) out.push_back(f);
      // The names are taken before the list is cleared; clearing it keeps the walk from going
      // down, so a leftover folder is reported once by its own name and not with its whole
      // content.
      step.dirs.clear();
    });
    return out;
  }
  TempDir dir;
  EnvGuard env;
};

TEST_F(Verify, ACleanModelParsesAgainstTheProject) {
  const std::string model = "{{ config(materialized='table') }}\nselect * from {{ ref('b') }}\n";
  const Verdict v = verify_candidate(dir.path(), "models/gold/c.sql", model, dir.path());
  // An empty `skipped` says that the parse really ran. It is checked next to `ok` because a check
  // that could not run is a third outcome, neither pass nor failure.
  EXPECT_EQ(v.skipped, "");
  EXPECT_TRUE(v.ok) << v.message;
  EXPECT_EQ(v.message, "parsed cleanly against this project");
  EXPECT_EQ(v.content, model);
  EXPECT_TRUE(leftovers().empty());
  // dbt wrote into the mirror only, and the candidate went nowhere in the project.
  EXPECT_FALSE(paths::exists(dir / "target"));
  EXPECT_FALSE(paths::exists(dir / "logs"));
  EXPECT_FALSE(paths::exists(dir / "models/gold"));

  // Without a profiles folder, the location rule finds the project's profiles.yml.
  EXPECT_TRUE(verify_candidate(dir.path(), "models/gold/c.sql", model).ok);
}

TEST_F(Verify, AJinjaErrorFailsWithDbtsWordsAndTheUsersFileIsUntouched) {
  // The candidate replaces the existing file in the mirror, not in the project.
  const Verdict v = verify_candidate(dir.path(), "models/b.sql",
                                     "{{ config(materialized='table') }}\nselect {{ ref('a' }}\n", dir.path());
  // The candidate's ref call lacks its closing parenthesis. That is a verdict on the model, so it
  // shows up as not ok and not as skipped.
  EXPECT_EQ(v.skipped, "");
  EXPECT_FALSE(v.ok);
  EXPECT_NE(v.message.find("Compilation Error"), std::string::npos) << v.message;
  // The message is meant for the user: it keeps dbt's error but names neither the temporary
  // mirror's path nor dbt's own "Encountered an error" lead-in.
  EXPECT_EQ(v.message.find(".qel/tmp"), std::string::npos) << v.message;
  EXPECT_EQ(v.message.find("Encountered an error"), std::string::npos) << v.message;
  EXPECT_EQ(testing::read_file(dir / "models/b.sql"), "select * from {{ ref('a') }}\n");
  EXPECT_TRUE(leftovers().empty());
}

// The check parses as the project's own parse does: the packages installed for it, and every
// variable a file of the project, of a package or the candidate reads
// through env_var() (each as a placeholder of its kind); a variable that is not set fails it as
// it fails the project's parse.
TEST_F(Verify, PackagesAndTheVariablesTheProjectReadsAreSeenAsByItsOwnParse) {
  const std::string uses_package = "{{ config(materialized='view') }}\nselect {{ util.util_one() }} as one\n";
  struct Case {
    std::string what;
    bool package;       // a package installed in dbt_packages
    // Empty means that the case needs no special model, and a.sql gets a plain select instead.
    std::string model;  // another model of the project
    std::string candidate;
    bool ok;
  };
  const std::string plain = "{{ config(materialized='view') }}\nselect 1 as id\n";
  // The row with the built name joins "QEL_T_" and "BUILT" only when the template runs, so a
  // search of the files for literal env_var names would not find QEL_T_BUILT.
  const std::vector<Case> cases = {
      {"an installed package", true, "", uses_package, true},
      {"a model's variable without a default", false, "select {{ env_var('QEL_T_REGION') | int }} as r\n", plain, true},
      {"the candidate's own variable", false, "",
       "{{ config(materialized='view') }}\nselect '{{ env_var(\"QEL_T_CAND\") }}' as c\n", true},
      {"a variable read by a name built", false, "select '{{ env_var(\"QEL_T_\" ~ \"BUILT\") }}' as b\n", plain, true},
      {"a variable that is not set", false, "",
       "{{ config(materialized='view') }}\nselect '{{ env_var(\"QEL_T_UNSET\") }}' as u\n", false},
  };
  // Numeric because the model passes this variable through the int filter; the other two are plain
  // text.
  env.set("QEL_T_REGION", "4711");
  env.set("QEL_T_CAND", "Cand-Value-55");
  env.set("QEL_T_BUILT", "Built-Value-66");
  // Removed explicitly, so that a value inherited from the shell cannot make the failing case
  // pass.
  env.unset("QEL_T_UNSET");
  for (const Case& c : cases) {
    // A fresh project for each case, so that one case's package or model is not seen by the next.
    // From the fixture only the environment is used here.
    const TempDir project;
    write_file(project / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
    write_file(project / "profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (project / "w.duckdb") + "}\n");
    write_file(project / "models/a.sql", c.model.empty() ? "select 1 as id\n" : c.model);
    if (c.package) {
      write_file(project / "dbt_packages/util/dbt_project.yml", "name: util\n");
      write_file(project / "dbt_packages/util/macros/one.sql", "{% macro util_one() %}1{% endmacro %}\n");
    }
    const Verdict v = verify_candidate(project.path(), "models/c.sql", c.candidate, project.path());
    // Holds for the failing case as well: a variable that is not set is a failed parse, not a
    // check that could not run.
    EXPECT_EQ(v.skipped, "") << c.what;
    EXPECT_EQ(v.ok, c.ok) << c.what << ": " << v.message;
    if (!c.ok) {
      EXPECT_NE(v.message.find("Env var required but not provided: 'QEL_T_UNSET'"), std::string::npos) << v.message;
    }
  }
}

TEST_F(Verify, NoDbtMeansNotVerified) {
  // A path that nothing creates, so dbt cannot be started; the reason has to name it.
  env.set("QEL_DBT", dir / "no-such-dbt");
  const Verdict v = verify_candidate(dir.path(), "models/c.sql", "{{ config(materialized='view') }}\nselect 1\n");
  EXPECT_TRUE(v.skipped.starts_with("not verified: ")) << v.skipped;
  EXPECT_NE(v.skipped.find("no-such-dbt"), std::string::npos) << v.skipped;
  EXPECT_TRUE(leftovers().empty());
  // A path that climbs out of the project is refused with an exception instead of a verdict, even
  // while no usable dbt is set.
  EXPECT_THROW(verify_candidate(dir.path(), "../c.sql", "x"), std::invalid_argument);
}

#endif

}  // namespace
}  // namespace qel::metadata::builder
