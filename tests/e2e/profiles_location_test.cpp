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
#include "qel/core/text.hpp"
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

  qel::process::Result qel(const std::vector<std::string>& args, const std::string& cwd,
                           const std::optional<std::string>& profiles_env = std::nullopt) const {
    auto env = standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN);
    env["DBT_PROFILES_DIR"] = profiles_env;
    return qel::testing::run_qel(args, env, cwd);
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

// A profiles folder the user names is final. Named by the flag (after the verb or before it, with
// "=" or a separate value) or by DBT_PROFILES_DIR, a folder without profiles.yml stops every verb
// that reads the profile, qel's own and dbt's, in one line naming that path: ~/.dbt's file, the
// project folder's and the current folder's are never read in its place, and dbt never starts.
TEST(ProfilesLocation, ANamedFolderWithoutTheFileStopsEveryVerb) {
  Repository repo;
  const std::string root = repo.tmp.path();
  repo.profiles_at(repo.dir, repo.dir + "/project.duckdb");
  repo.profiles_at(root, root + "/root.duckdb");
  const std::string empty = repo.tmp / "empty";
  const std::string nowhere = repo.tmp / "nowhere";
  qel::paths::make_dirs(empty);
  struct Form {
    std::string name;
    std::vector<std::string> before, after;  // around the verb's words
    std::optional<std::string> env;          // DBT_PROFILES_DIR
    std::string path, by;                    // what the refusal names
  };
  const std::vector<Form> forms = {
      {"flag after the verb", {}, {"--profiles-dir", empty}, std::nullopt, empty, "--profiles-dir"},
      {"flag= after the verb", {}, {"--profiles-dir=" + empty}, std::nullopt, empty, "--profiles-dir"},
      {"flag before the verb", {"--profiles-dir", empty}, {}, std::nullopt, empty, "--profiles-dir"},
      {"flag= before the verb", {"--profiles-dir=" + empty}, {}, std::nullopt, empty, "--profiles-dir"},
      {"variable", {}, {}, empty, empty, "DBT_PROFILES_DIR"},
      {"variable naming no folder", {}, {}, nowhere, nowhere, "DBT_PROFILES_DIR"},
      // the flag outranks a variable whose folder holds the file
      {"flag over the variable", {}, {"--profiles-dir", empty}, root, empty, "--profiles-dir"},
  };
  const std::vector<std::vector<std::string>> verbs = {
      {"seed"},
      {"retract", "--yes"},
      {"show", "--select", "orders"},
      {"show", "--inline", "select 1"},
      {"compile"},
      {"test"},
      {"vetmark"},
      {"config-fix", "--dry-run"},
      {"serve", "--no-browser"},
      {"clone"},
      {"source", "freshness"},
      {"retry"},
      {"run"},
      {"build"},
      {"ls"},
      {"parse"},
      {"debug"},
      {"docs", "generate"},
  };
  for (const auto& form : forms) {
    for (const auto& verb : verbs) {
      std::vector<std::string> args = form.before;
      args.insert(args.end(), verb.begin(), verb.end());
      args.insert(args.end(), {"--project-dir", "shop"});
      args.insert(args.end(), form.after.begin(), form.after.end());
      const auto r = repo.qel(args, root, form.env);
      SCOPED_TRACE(form.name + ": qel " + ::testing::PrintToString(args));
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "qel: error: profiles.yml not found at " + form.path + "/profiles.yml (" + form.by +
                           " names that folder); qel reads no other profiles.yml in its place\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(Repository::ids(repo.other_db, "orders"), "42");
  EXPECT_FALSE(qel::paths::exists(repo.dir + "/project.duckdb"));
  EXPECT_FALSE(qel::paths::exists(root + "/root.duckdb"));
  // dbt never ran: it leaves its target and logs folders behind.
  EXPECT_FALSE(qel::paths::exists(repo.dir + "/target"));
  EXPECT_FALSE(qel::paths::exists(root + "/logs"));
  EXPECT_FALSE(qel::paths::exists(empty + "/profiles.yml"));
  EXPECT_FALSE(qel::paths::exists(nowhere));
}

// dbt's options typed before a verb of qel's own, with "=" or a separate value, glued to a short
// name or not: the verb takes those it has (its own run, its ledger), and refuses the others in
// one line with 2, loading nothing; dbt's own verbs get them after their words. The database of
// ~/.dbt's profile of the same name is never touched.
TEST(ProfilesLocation, DbtsOptionsBeforeTheVerb) {
  const std::string conf_name = "conf";
  auto named = [&](Repository& repo) {
    const std::string conf = repo.tmp / conf_name;
    repo.profiles_at(conf, repo.tmp / "wh.duckdb");
    return conf;
  };
  struct Taken {
    std::string name;
    std::vector<std::string> args;  // {conf}: the named folder, {dir}: the project folder
  };
  const std::vector<Taken> seeds = {
      {"separate values", {"--profiles-dir", "{conf}", "seed", "--project-dir", "{dir}"}},
      {"= forms", {"--profiles-dir={conf}", "--project-dir={dir}", "seed"}},
      {"the target and the threads",
       {"--project-dir", "{dir}", "-t", "dev", "--threads", "2", "--profiles-dir", "{conf}", "seed"}},
      {"a short name glued to its value", {"-tdev", "--profiles-dir", "{conf}", "--project-dir", "{dir}", "seed"}},
  };
  auto expand = [](std::vector<std::string> args, const std::string& conf, const std::string& dir) {
    for (auto& a : args) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{conf}", conf}, {"{dir}", dir}})
        if (const auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
    }
    return args;
  };
  for (const auto& c : seeds) {
    SCOPED_TRACE(c.name);
    Repository repo;
    const std::string conf = named(repo);
    const auto args = expand(c.args, conf, repo.dir);
    const auto r = repo.qel(args, repo.tmp.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(Repository::ids(repo.tmp / "wh.duckdb", "orders"), "1,2");
    // qel's seed ran, not dbt's: the landing is in qel's ledger.
    EXPECT_TRUE(qel::paths::exists(repo.dir + "/.qel/materializations.json"));
    EXPECT_EQ(Repository::ids(repo.other_db, "orders"), "42");
  }

  Repository repo;
  const std::string conf = named(repo);
  const std::string wh = repo.tmp / "wh.duckdb";
  const std::string root = repo.tmp.path();
  const std::vector<std::vector<std::string>> refused = {
      {"--log-level", "debug", "--project-dir", repo.dir, "seed"},
      {"--profile", "shop", "seed", "--project-dir", repo.dir},
      {"--profile", "shop", "retract", "--yes", "--project-dir", repo.dir},
      {"--target=dev", "vetmark", "--project-dir", repo.dir},
      {"--threads", "2", "serve", "--project-dir", repo.dir},
      {"--profiles-dir", conf, "init", "fresh"},
      {"-t", "dev", "kill"},
  };
  for (const auto& args : refused) {
    const auto r = repo.qel(args, root);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args) << r.out << r.err;
    EXPECT_EQ(qel::text::splitlines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("does not take dbt's flag " + args[0].substr(0, args[0].find('='))));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(qel::paths::exists(wh));
  EXPECT_FALSE(qel::paths::exists(root + "/fresh"));

  // Taken: seed, dbt's run, then retract, each with its options before the verb.
  auto seed = repo.qel({"--profiles-dir", conf, "--project-dir", repo.dir, "seed"}, root);
  ASSERT_EQ(seed.code, 0) << seed.out << seed.err;
  auto run = repo.qel({"--project-dir", repo.dir, "--profiles-dir=" + conf, "-t", "dev", "run"}, root);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(Repository::ids(wh, "big_orders"), "2");
  auto retract = repo.qel({"-t", "dev", "--project-dir", repo.dir, "--profiles-dir", conf, "retract", "--yes"}, root);
  ASSERT_EQ(retract.code, 0) << retract.out << retract.err;
  EXPECT_EQ(Repository::ids(wh, "orders"), "gone");
  EXPECT_EQ(Repository::ids(wh, "big_orders"), "gone");
  EXPECT_EQ(Repository::ids(repo.other_db, "orders"), "42");
}

// A profiles.yml, named or found, that lacks the project's profile: qel's verbs refuse it in one
// line naming the file, vetmark and config-fix as seed and retract do, and write nothing.
TEST(ProfilesLocation, AFileWithoutTheProfileStopsQelsVerbs) {
  Repository repo;
  const std::string conf = repo.tmp / "conf";
  qel::testing::write_file(conf + "/profiles.yml", "other:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " +
                                                       (repo.tmp / "wh.duckdb") + ", schema: main}\n");
  const std::string refusal = "Could not find profile named 'shop' in " + conf +
                              "/profiles.yml (the `profile:` of dbt_project.yml); the file defines ['other']";
  const std::vector<std::pair<std::vector<std::string>, std::string>> verbs = {
      {{"seed"}, ""},
      {{"retract", "--yes"}, ""},
      {{"vetmark"}, "vetmark: "},
      {{"config-fix"}, "config-fix: "},
  };
  for (const auto& [verb, prefix] : verbs) {
    for (const bool by_flag : {false, true}) {
      std::vector<std::string> args = verb;
      args.insert(args.end(), {"--project-dir", repo.dir});
      if (by_flag) args.insert(args.end(), {"--profiles-dir", conf});
      const auto r = repo.qel(args, repo.tmp.path(), by_flag ? std::nullopt : std::optional<std::string>(conf));
      SCOPED_TRACE(::testing::PrintToString(args));
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, prefix + refusal + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // config-fix wrote nothing: not even the settings file the project lacks.
  EXPECT_FALSE(qel::paths::exists(repo.dir + "/qel_project.yml"));
  EXPECT_FALSE(qel::paths::exists(repo.tmp / "wh.duckdb"));
}
