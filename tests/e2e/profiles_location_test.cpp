// Which profiles.yml qel's verbs read, from the built binary with both stand-ins: the one dbt reads
// for the same command. A repository with profiles.yml at its root and the project in a folder
// below it, run from the root, while ~/.dbt holds a profile of the same name for another
// database: seed, show, vetmark and retract use the root's file and leave the other database
// alone. A project folder holding its own file is still read from anywhere, and dbt is told so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "support/testing.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The shop project at <tmp>/shop, a home at <tmp>/home whose ~/.dbt/profiles.yml names profile
// "shop" too, for <tmp>/home/other.duckdb, where a table `orders` of the user's already stands.
struct Repository : qel::testing::ShopProject {
  const std::string home = tmp / "home";
  const std::string other_db = tmp / "home/other.duckdb";

  Repository() {
    project()
        .seed("orders", "id,amount\n1,2.5\n2,3.5\n")
        .model("big_orders", "select * from {{ ref('orders') }} where amount > 3\n")
        .sling_home();
    qel::testing::write_file(
        home + "/.dbt/profiles.yml",
        "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + other_db + ", schema: main}\n");
    auto db = qel::duck::Database::open(other_db);
    qel::duck::Connection(db).query("create table orders as select 42 as id");
  }

  // The profile "shop" for `db`, written into `folder`.
  void profiles_at(const std::string& folder, const std::string& db) {
    profiles_in(folder).profile({{"dev", "{type: duckdb, path: " + db + ", schema: main}"}});
  }

  qel::process::Result qel(const std::vector<std::string>& args, const std::string& cwd) const {
    return qel::testing::run_qel(args, standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN), cwd);
  }

  // The ids of `table` in the DuckDB file `path`, in order; "gone" when there is no such table.
  static std::string ids(const std::string& path, const std::string& table) {
    auto db = qel::duck::Database::open(path);
    qel::duck::Connection con(db);
    try {
      std::string out;
      for (const auto& row : con.query("select id from " + table + " order by id").rows)
        out += (out.empty() ? "" : ",") + qel::value_text(row.at(0));
      return out;
    } catch (const std::exception&) {
      return "gone";
    }
  }
};

}  // namespace

TEST(ProfilesLocation, TheRepositoryRootsFileWhenRunFromTheRoot) {
  Repository repo;
  const std::string root = repo.tmp.path();
  const std::string db = root + "/wh.duckdb";
  repo.profiles_at(root, db);
  const std::vector<std::string> here = {"--project-dir", "shop"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), here.begin(), here.end());
    return args;
  };

  auto seed = repo.qel(with({"seed"}), root);
  ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
  EXPECT_EQ(Repository::ids(db, "orders"), "1,2");
  EXPECT_EQ(Repository::ids(repo.other_db, "orders"), "42");

  auto show = repo.qel(with({"show", "--select", "orders", "--output", "json"}), root);
  ASSERT_EQ(show.code, 0) << show.out << show.err;
  EXPECT_THAT(show.out, HasSubstr(R"({"node": "orders", "connection": "dev", "show": [{"id": 1, "amount": 2.5}, )"));

  // dbt, run from the root, reads the root's file too: the model finds the seed where it landed.
  auto run = repo.qel(with({"run"}), root);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(Repository::ids(db, "big_orders"), "2");

  auto vetmark = repo.qel(with({"vetmark"}), root);
  EXPECT_THAT(vetmark.out + vetmark.err, Not(HasSubstr("profiles.yml not found")));
  EXPECT_NE(vetmark.code, 2) << vetmark.out << vetmark.err;

  auto retract = repo.qel(with({"retract", "--yes"}), root);
  ASSERT_EQ(retract.code, 0) << retract.out << retract.err;
  EXPECT_EQ(Repository::ids(db, "orders"), "gone");
  EXPECT_EQ(Repository::ids(db, "big_orders"), "gone");
  EXPECT_EQ(Repository::ids(repo.other_db, "orders"), "42");
}

TEST(ProfilesLocation, TheProjectFoldersOwnFileFromAnywhere) {
  Repository repo;
  const std::string db = repo.dir + "/shop.duckdb";
  repo.profiles_at(repo.dir, db);
  // A file in the folder the command runs from is dbt's first choice; the project's own wins, and
  // dbt is handed it.
  repo.profiles_at(repo.tmp.path(), repo.tmp / "root.duckdb");
  const std::string elsewhere = repo.tmp.path();

  auto seed = repo.qel({"seed", "--project-dir", repo.dir}, elsewhere);
  ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
  auto run = repo.qel({"run", "--project-dir", repo.dir}, elsewhere);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  auto show = repo.qel({"show", "--project-dir", repo.dir, "--select", "big_orders", "--output", "json"}, elsewhere);
  ASSERT_EQ(show.code, 0) << show.out << show.err;
  EXPECT_THAT(show.out,
              HasSubstr(R"({"node": "big_orders", "connection": "dev", "show": [{"id": 2, "amount": 3.5}]})"));
  EXPECT_EQ(Repository::ids(db, "orders"), "1,2");
  EXPECT_EQ(Repository::ids(db, "big_orders"), "2");
  EXPECT_FALSE(qel::paths::exists(repo.tmp / "root.duckdb"));
  EXPECT_EQ(Repository::ids(repo.other_db, "orders"), "42");

  auto retract = repo.qel({"retract", "--yes", "--project-dir", repo.dir}, elsewhere);
  ASSERT_EQ(retract.code, 0) << retract.out << retract.err;
  EXPECT_EQ(Repository::ids(db, "orders"), "gone");
  EXPECT_EQ(Repository::ids(repo.other_db, "orders"), "42");
}
