// The dbt stand-in's housekeeping verbs on fixture projects: clean (its targets, nothing outside
// the project or of the project's own), deps (local packages copied and read, others refused) and
// docs generate (a catalog read from the engine, an index page with escaped names).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "standin_run.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;
namespace paths = qel::paths;

// A project with one seed, a table over it, a view over the table and a model that stands alone.
// Tests add files or rewrite dbt_project.yml where they need other settings.
class DbtVerbs : public dbt_standin_testing::StandinFixture<> {
 protected:
  void SetUp() override {
    write_file(project + "/dbt_project.yml", "name: shop\nversion: '1.0.0'\nprofile: shop\n");
    write_file(project + "/seeds/raw_orders.csv", "id,amount,ordered_at\n1,12.5,2024-02-10\n");
    write_file(project + "/models/orders.sql",
               "{{ config(materialized='table') }}\nselect id, amount * 2 as doubled, 'x' as note from {{ "
               "ref('raw_orders') }}\n");
    write_file(project + "/models/orders_view.sql",
               "{{ config(materialized='view') }}\nselect id from {{ ref('orders') }}\n");
    // Left out of the build in the docs test, which shows that the catalog holds what the engine
    // has and not all that the project defines.
    write_file(project + "/models/not_built.sql", "select 1 as one\n");
    write_file(profiles + "/profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + project +
                   "/shop.duckdb\n      schema: main\n");
  }
};

// The runs differ in clean-targets: removable targets end with code 0, one outside the project is
// refused with code 2, and protected folders are reported but still end with 0.
TEST_F(DbtVerbs, CleanRemovesItsTargetsAndNothingElse) {
  write_file(project + "/target/manifest.json", "{}");
  write_file(project + "/dbt_packages/p/x.sql", "x");
  write_file(tmp / "elsewhere/keep.txt", "keep");
  // a link among the targets is removed as a link; what it points to stays
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (project + "/logs_link").c_str()), 0);
  write_file(
      project + "/dbt_project.yml",
      "name: shop\nversion: '1.0.0'\nprofile: shop\nclean-targets: [target, dbt_packages, logs_link, missing]\n");
  auto r = dbt({"clean"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Cleaned target/*"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Finished cleaning all paths."), std::string::npos) << r.out;
  EXPECT_FALSE(paths::lexists(project + "/target"));
  EXPECT_FALSE(paths::lexists(project + "/dbt_packages"));
  EXPECT_FALSE(paths::lexists(project + "/logs_link"));
  // Had clean followed logs_link, this file would be gone.
  EXPECT_TRUE(paths::is_file(tmp / "elsewhere/keep.txt"));

  // outside the project (also through a link to a folder outside): refused, nothing removed
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (project + "/out").c_str()), 0);
  // Four ways out of the project: a relative path, an absolute one, a path through the link just
  // made, and dots after an inner folder. The last goes from target up past the project to its
  // parent and then into elsewhere, though its first part is a folder that may be cleaned.
  for (const std::string& t :
       std::vector<std::string>{"../elsewhere", tmp / "elsewhere", "out/keep.txt", "target/../../elsewhere"}) {
    write_file(project + "/dbt_project.yml",
               "name: shop\nversion: '1.0.0'\nprofile: shop\nclean-targets: ['" + t + "']\n");
    r = dbt({"clean"});
    EXPECT_EQ(r.code, 2) << t << "\n" << r.out;
    EXPECT_NE(r.out.find("dbt will not clean the following directories outside the project"), std::string::npos)
        << r.out;
    // One target is this file itself and the other three are its folder, so a deletion in any
    // round would show here.
    EXPECT_TRUE(paths::is_file(tmp / "elsewhere/keep.txt")) << t;
  }

  // the project itself and its own folders are protected
  write_file(project + "/dbt_project.yml",
             "name: shop\nversion: '1.0.0'\nprofile: shop\nclean-targets: ['.', models, target]\n");
  r = dbt({"clean"});
  // Protected entries print an ERROR line but leave the exit code at 0, unlike targets outside the
  // project.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ERROR: not cleaning ./* because it is protected"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: not cleaning models/* because it is protected"), std::string::npos) << r.out;
  EXPECT_TRUE(paths::is_file(project + "/models/orders.sql"));
  EXPECT_TRUE(paths::is_file(project + "/dbt_project.yml"));
}

// Takes one local package from declared, through reported missing and installed, to built and
// listed in the manifest. The installs after that must be refused without leaving anything behind.
TEST_F(DbtVerbs, DepsInstallsLocalPackagesAndRefusesTheRest) {
  // no packages.yml: nothing to do, and that is fine
  auto r = dbt({"deps"});
  EXPECT_EQ(r.code, 0) << r.out;

  // The package lies beside the project folder, and the local path in packages.yml starts from the
  // project: ../pkgs/util leads from shop to its sibling pkgs.
  write_file(tmp / "pkgs/util/dbt_project.yml", "name: util\nversion: '1.0.0'\n");
  write_file(tmp / "pkgs/util/macros/twice.sql", "{% macro twice(x) %}({{ x }} * 2){% endmacro %}\n");
  write_file(tmp / "pkgs/util/models/util_numbers.sql", "select 1 as n\n");
  write_file(project + "/packages.yml", "packages:\n  - local: ../pkgs/util\n");
  // Uses both things the package offers: the macro renders (n * 2) and the model gives n = 1, so m
  // is 2 in the row checked after the build.
  write_file(project + "/models/uses_util.sql", "select {{ util.twice('n') }} as m from {{ ref('util_numbers') }}\n");

  // before deps the package is missing
  r = dbt({"parse"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("Run \"dbt deps\""), std::string::npos) << r.out;

  r = dbt({"deps"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Installed from <local @ ../pkgs/util>"), std::string::npos) << r.out;
  EXPECT_TRUE(paths::is_file(project + "/dbt_packages/util/macros/twice.sql"));

  r = dbt({"build"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(dbt_standin_testing::duck_rows(project + "/shop.duckdb", "select m from main.uses_util")[0][0], 2);
  Value m = qel::parse_json(qel::files::read_text(project + "/target/manifest.json"));
  // Nodes of a package carry its name in their unique id, and their paths are relative to the
  // package's own root, not to the project that installed it.
  const Value& util_model = m["nodes"]["model.util.util_numbers"];
  EXPECT_EQ(util_model["package_name"], "util");
  EXPECT_EQ(util_model["original_file_path"], "models/util_numbers.sql");
  EXPECT_EQ(m["nodes"]["model.shop.uses_util"]["depends_on"]["macros"], Value({"macro.util.twice"}));
  EXPECT_TRUE(m["macros"].contains("macro.util.twice"));

  // a package from the hub needs the network: one line, nothing installed
  write_file(project + "/packages.yml",
             "packages:\n  - package: dbt-labs/dbt_utils\n    version: 1.1.1\n  - local: ../pkgs/util\n");
  // Clears the earlier install, so that the lexists check below proves that this run made nothing,
  // not even for the local package in the same list.
  std::filesystem::remove_all(project + "/dbt_packages");
  r = dbt({"deps"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("packages need network access ('dbt-labs/dbt_utils'"), std::string::npos) << r.out;
  EXPECT_FALSE(paths::lexists(project + "/dbt_packages"));

  // a packages folder that leads out of the project is refused
  write_file(project + "/packages.yml", "packages:\n  - local: ../pkgs/util\n");
  // The link leads to the folder that holds the source package, so an install through it would
  // write over what it copies from. symlink needs the name to be free, which it is because the
  // refused run before this created nothing.
  ASSERT_EQ(symlink((tmp / "pkgs").c_str(), (project + "/dbt_packages").c_str()), 0);
  r = dbt({"deps"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("packages-install-path must be a folder inside the project"), std::string::npos) << r.out;
  EXPECT_TRUE(paths::is_file(tmp / "pkgs/util/macros/twice.sql"));
  // so is one that passes a link out on its way to folders not made yet
  std::filesystem::remove(project + "/dbt_packages");
  paths::make_dirs(tmp / "elsewhere");
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (project + "/out").c_str()), 0);
  // Neither new nor pkgs exists yet, so the path cannot be resolved as a whole; only its existing
  // part, out, shows that it leads away from the project.
  write_file(project + "/dbt_project.yml",
             "name: shop\nversion: '1.0.0'\nprofile: shop\npackages-install-path: out/new/pkgs\n");
  r = dbt({"deps"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("packages-install-path must be a folder inside the project"), std::string::npos) << r.out;
  EXPECT_FALSE(paths::lexists(tmp / "elsewhere/new"));
}

TEST_F(DbtVerbs, DocsGenerateReadsColumnsFromTheEngine) {
  write_file(project + "/models/schema.yml", "models:\n  - name: orders\n    description: \"<b>Orders</b> & more\"\n");
  ASSERT_EQ(dbt({"build", "--exclude", "not_built"}).code, 0);
  auto r = dbt({"docs", "generate"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Catalog written to " + project + "/target/catalog.json"), std::string::npos) << r.out;
  Value c = qel::parse_json(qel::files::read_text(project + "/target/catalog.json"));
  EXPECT_EQ(c["metadata"]["dbt_schema_version"], "https://schemas.getdbt.com/dbt/catalog/v1.json");
  EXPECT_TRUE(c["errors"].is_null());
  const Value& orders = c["nodes"]["model.shop.orders"];
  // The database is called shop after the file shop.duckdb, as DuckDB names a database it opens.
  // comment and owner must be present as null, not left out, because the whole object is compared.
  EXPECT_EQ(orders["metadata"], Value({{"type", "BASE TABLE"},
                                       {"schema", "main"},
                                       {"name", "orders"},
                                       {"database", "shop"},
                                       {"comment", nullptr},
                                       {"owner", nullptr}}));
  // every column with the engine's own type, in order
  auto engine =
      dbt_standin_testing::duck_rows(project + "/shop.duckdb",
                                     "select column_name, data_type, ordinal_position from information_schema.columns "
                                     "where table_name = 'orders' order by ordinal_position");
  // Equal counts close the gap the loop leaves: it looks up the engine's columns in the catalog
  // and would not notice an extra one there.
  ASSERT_EQ(orders["columns"].size(), engine.size());
  for (const auto& row : engine) {
    const Value& col = orders["columns"][row[0].get<std::string>()];
    EXPECT_EQ(col["type"], row[1]);
    EXPECT_EQ(col["index"], row[2]);
    EXPECT_EQ(col["name"], row[0]);
  }
  EXPECT_EQ(c["nodes"]["model.shop.orders_view"]["metadata"]["type"], "VIEW");
  EXPECT_EQ(c["nodes"]["seed.shop.raw_orders"]["columns"]["ordered_at"]["type"], "DATE");
  EXPECT_FALSE(c["nodes"].contains("model.shop.not_built"));  // not on the engine

  std::string html = qel::files::read_text(project + "/target/index.html");
  EXPECT_NE(html.find("model.shop.orders_view"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;Orders&lt;/b&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(html.find("<b>Orders"), std::string::npos);
  // amount holds 12.5 and is loaded as a double, so amount * 2 is one too. The page shows a
  // column's name followed by its type.
  EXPECT_NE(html.find("doubled DOUBLE"), std::string::npos) << html;
}

// A project in the shape dbt 0.x left it: the folders under their old names (read, with dbt's
// deprecation warning), docs blocks under docs-paths, and a seed whose properties YAML declares its
// delimiter and column types; one seed described twice stops the parse as dbt stops it.
TEST_F(DbtVerbs, OldFolderNamesDocsPathsAndSeedProperties) {
  write_file(project + "/dbt_project.yml",
             "name: shop\nprofile: shop\ndata-paths: [data]\nsource-paths: [src]\ndocs-paths: [docs]\n");
  // The file starts with a UTF-8 byte order mark, separates cells by semicolons and has a trailing
  // space in its last header. The mark must not end up in the first column's name, while the space
  // stays in the last one's.
  write_file(project + "/data/kunden.csv",
             "\xEF\xBB\xBFKundeID;Plz;Bestelldatum;Rabatt3 \n1;01067;04.11.2020;5\n2;80331;15.12.2021;10\n");
  // Without the declared types, 01067 could load as the number 1067 and 04.11.2020 as a date; as
  // varchar both keep their text.
  write_file(project + "/data/_schema.yml",
             "version: 2\nseeds:\n  - name: kunden\n    description: \"{{ doc('kd') }}\"\n    config:\n"
             "      delimiter: ';'\n      column_types: {Plz: varchar(500), Bestelldatum: varchar(2000)}\n");
  write_file(project + "/src/k.sql", "select \"KundeID\" from {{ ref('kunden') }}\n");
  write_file(project + "/docs/kunden.md", "{% docs kd %}\nKunden.\n{% enddocs %}\n");

  auto r = dbt({"seed"});
  ASSERT_EQ(r.code, 0) << r.out;
  for (const std::string old_key : {"data-paths", "source-paths"})
    EXPECT_NE(r.out.find("The `" + old_key + "` config has been renamed"), std::string::npos) << r.out;
  const auto cols = dbt_standin_testing::duck_rows(
      project + "/shop.duckdb",
      "select column_name, data_type from information_schema.columns where table_name = 'kunden' "
      "order by ordinal_position");
  // Four columns prove that the semicolon was used; split at commas, the header would be a single
  // name.
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0][0], "KundeID");
  EXPECT_EQ(cols[1][1], "VARCHAR");
  EXPECT_EQ(cols[3][0], "Rabatt3 ");
  const auto rows =
      dbt_standin_testing::duck_rows(project + "/shop.duckdb", "select Plz, Bestelldatum from main.kunden order by 1");
  EXPECT_EQ(rows[0][0], "01067");
  EXPECT_EQ(rows[0][1], "04.11.2020");
  r = dbt({"ls", "--resource-type", "model", "--output", "name"});
  // Warnings may share this output, so the name is looked for as a whole line.
  EXPECT_NE(r.out.find("\nk\n"), std::string::npos) << r.out;
  const Value manifest = Value::parse(qel::files::read_text(project + "/target/manifest.json"));
  // The line breaks around the text inside the docs block are dropped.
  EXPECT_EQ(manifest["nodes"]["seed.shop.kunden"]["description"], "Kunden.");

  struct Dup {
    std::string file, text, said;
  } dups[] = {
      {"data/more.yml", "seeds:\n  - name: kunden\n",
       "remove the resource entry for kunden in one of these files:\n - data/_schema.yml\n - data/more.yml"},
      {"data/_schema.yml", "seeds:\n  - name: kunden\n  - name: kunden\n",
       "remove one of the resource entries for kunden in this file:\n - data/_schema.yml"},
  };
  // The order matters. The first case leaves data/more.yml in place, so in the second kunden is
  // described in both files as well; the double entry inside data/_schema.yml is the one reported.
  for (const auto& d : dups) {
    write_file(project + "/" + d.file, d.text);
    r = dbt({"parse"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("dbt found two schema.yml entries for the same resource named kunden. Resources and their "
                         "associated columns may only be described a single time. To fix this, " +
                         d.said),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
