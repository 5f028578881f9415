#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::refusal;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

std::vector<std::string> files_of(const qel::Value& v) { return v.at("files").get<std::vector<std::string>>(); }

std::vector<std::string> where(const qel::Value& result) {
  std::vector<std::string> out;
  for (const auto& m : result.at("matches"))
    out.push_back(m.at("file").get<std::string>() + ":" + std::to_string(m.at("line").get<long>()));
  return out;
}

class ParlexFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("DBT_PROFILES_DIR");
    env.set("HOME", home.path());
  }
  std::string p(const std::string& rel) const { return dir / rel; }
  void put(const std::string& rel, const std::string& text = "x\n") { write_file(p(rel), text); }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), p(rel).c_str()), 0);
  }

  EnvGuard env;
  TempDir home;
  TempDir dir;
  TempDir outside;
};

TEST_F(ParlexFiles, ListingIsPreOrderSortedByCodePointAndPrunesNoiseFoldersAtAnyDepth) {
  for (const char* f : {"README.md", "dbt_project.yml", "models/a.sql", "models/staging/b.sql", "macros/m.sql",
                        "target/run_results.json", "models/logs/x.sql", "models/deep/target/y.sql",
                        "models/Target/z.sql", "node_modules/n.js", ".venv/v.py"})
    put(f);
  EXPECT_EQ(parlex::list_project_files(dir.path()),
            (std::vector<std::string>{"README.md", "dbt_project.yml", "macros/m.sql", "models/a.sql",
                                      "models/Target/z.sql", "models/staging/b.sql"}));
  EXPECT_EQ(parlex::list_project_files(dir.path(), "mod"),
            (std::vector<std::string>{"models/a.sql", "models/Target/z.sql", "models/staging/b.sql"}));
  EXPECT_TRUE(parlex::list_project_files(dir / "missing").empty());
}

TEST_F(ParlexFiles, ListingStopsAtEightHundredPathsInWalkOrder) {
  for (int i = 0; i < 810; ++i) put("m/f" + qel::text::rjust(std::to_string(i), 4, "0") + ".sql");
  const auto listed = parlex::list_project_files(dir.path());
  ASSERT_EQ(listed.size(), 800u);
  EXPECT_EQ(listed.front(), "m/f0000.sql");
  EXPECT_EQ(listed.back(), "m/f0799.sql");
}

TEST_F(ParlexFiles, SecretFilesAreNeverListedSearchedOrRead) {
  const std::vector<std::string> secrets = {".env", ".ENV.production", "sub/profiles.yml", "AWS_CREDENTIALS.txt",
                                            "my_secret_model.sql", "server.key", "cert.PEM", ".pgpass", ".netrc",
                                            ".git-credentials", "id_rsa", "id_ed25519", "keys/client.p12",
                                            "keys/store.PFX", ".git/config", "sa.json",
                                            // A secret name with a backup's or an editor's suffix.
                                            "profiles.yml.20261214-203505.bak", "profiles.yml~",
                                            "sub/profiles.yml.orig", ".env.bak", "id.pem.bak", "keys/id_rsa.old"};
  for (const auto& f : secrets) put(f, "needle\n");
  put("keep.sql", "needle\n");
  put("secrets/db.yml", "needle\n");
  // A key file that an output of the project's profiles.yml names is as secret as its name.
  put("profiles.yml", "p:\n  target: dev\n  outputs:\n    dev:\n      type: bigquery\n      keyfile: sa.json\n");
  EXPECT_EQ(parlex::list_project_files(dir.path()), (std::vector<std::string>{"keep.sql", "secrets/db.yml"}));
  EXPECT_EQ(where(parlex::grep_project(dir.path(), "needle")),
            (std::vector<std::string>{"keep.sql:1", "secrets/db.yml:1"}));
  for (const auto& f : secrets)
    EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), f); }),
              std::make_pair(403, std::string("that file looks like credentials — refused")))
        << f;
  // The base-name test sees the folder's own name; with a trailing "/" the name is empty.
  EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), "secrets"); }).first, 403);
  EXPECT_EQ(files_of(parlex::read_project_file(dir.path(), "secrets/")), (std::vector<std::string>{"secrets/db.yml"}));
  EXPECT_EQ(parlex::read_project_file(dir.path(), "secrets/db.yml").at("content"), "needle\n");
}

// Each key path of the profile is rendered on its own: a variable that another value of its
// output names and that is not set leaves the key file no less secret.
TEST_F(ParlexFiles, AKeyFilePathIsRenderedWhateverElseItsOutputNames) {
  env.set("QEL_TEST_KEY_DIR", "keys");
  env.unset("QEL_TEST_UNSET_PASSWORD");
  put("profiles.yml",
      "p:\n  target: dev\n  outputs:\n    dev:\n      type: snowflake\n"
      "      password: \"{{ env_var('QEL_TEST_UNSET_PASSWORD') }}\"\n"
      "      private_key_path: \"{{ env_var('QEL_TEST_KEY_DIR') }}/rsa.p8\"\n");
  put("keys/rsa.p8", "needle\n");
  put("keys/notes.txt", "needle\n");
  EXPECT_EQ(parlex::list_project_files(dir.path()), (std::vector<std::string>{"keys/notes.txt"}));
  EXPECT_EQ(where(parlex::grep_project(dir.path(), "needle")), (std::vector<std::string>{"keys/notes.txt:1"}));
  EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), "keys/rsa.p8"); }).first, 403);
}

// What reaches the model through the line-by-line driver: no key file that an output names by
// any of its key members (rendered), no other name of one, no file by a secret-looking name,
// and an edit of such a file is refused alike whatever it guesses and whether or not it exists.
TEST_F(ParlexFiles, KeyFilesAndSecretFilesNeverReachTheModelByAnyName) {
  env.set("QEL_TEST_KEYS", "keys");
  write_file(outside / "sa.json", "KEYDATA\n");
  put("profiles.yml",
      "p:\n  target: dev\n  outputs:\n"
      "    dev: {type: bigquery, method: service-account, keyfile: " +
          (outside / "sa.json") +
          "}\n"
          "    bq: {type: bigquery, keyfile_json: keys/bq_as_path}\n"
          "    wh: {type: postgres, host: h, user: u, password: pw, dbname: d, schema: s, sslkey: certs/pg_client}\n"
          "    sf: {type: snowflake, private_key_file: \"{{ env_var('QEL_TEST_KEYS') }}/sf_rsa\"}\n"
          "    ch: {type: clickhouse, client_cert_key: keys/ch_client}\n"
          "    tr: {type: trino, client_private_key: keys/tr_client}\n"
          "    my: {type: mysql, ssl_key: keys/my_client}\n"
          "    ora: {type: oracle, wallet_location: wallet}\n");
  const std::vector<std::string> keys = {"keys/bq_as_path", "certs/pg_client", "keys/sf_rsa",       "keys/ch_client",
                                         "keys/tr_client",  "keys/my_client",  "wallet/cwallet.sso"};
  const std::vector<std::string> named = {"prod.env",        "models/staging.env",
                                          ".my.cnf",         ".mylogin.cnf",
                                          ".pgpass",         ".npmrc",
                                          ".netrc",          "_netrc",
                                          ".pypirc",         "keys/rsa.p8",
                                          "keys/k.pk8",      "keys/store.jks",
                                          "app.keystore",    "id_rsa",
                                          "id_ed25519",      "id_ecdsa_sk",
                                          "models/x.env.bak"};
  for (const auto& f : keys) put(f, "KEYDATA\n");
  for (const auto& f : named) put(f, "KEYDATA\n");
  put("models/a.sql", "select 1\n");
  put("models/orders.environment.sql", "select 2\n");
  // Other names of the key files: hard links, two of them in the model folder, and a link.
  ASSERT_EQ(::link((outside / "sa.json").c_str(), p("notes.txt").c_str()), 0);
  ASSERT_EQ(::link(p("certs/pg_client").c_str(), p("models/pg.sql").c_str()), 0);
  ASSERT_EQ(::link((outside / "sa.json").c_str(), p("models/bq.sql").c_str()), 0);
  link(p("keys/tr_client"), "tr_link.txt");

  struct Row {
    std::string name;
    qel::Value args;
  };
  std::vector<Row> refused;
  for (const auto& f : keys) refused.push_back({"read_project_file", fields({{"path", f}})});
  for (const auto& f : named) refused.push_back({"read_project_file", fields({{"path", f}})});
  for (const std::string f : {"notes.txt", "models/pg.sql", "models/bq.sql", "tr_link.txt"})
    refused.push_back({"read_project_file", fields({{"path", f}})});
  for (const std::string f : {"models/pg.sql", "models/bq.sql", "models/staging.env", "models/.pgpass",
                              "models/gone/id_rsa", "models/x.env.bak"})
    for (const std::string guess : {"KEYDATA", "something else"})
      refused.push_back({"propose_file_edit", fields({{"path", f}, {"old_string", guess}, {"new_string", "x"}})});
  std::string lines;
  for (const auto& r : refused)
    lines += qel::json_text(fields({{"name", qel::Value(r.name)}, {"args", r.args}})) + "\n";
  lines += R"({"name": "list_project_files", "args": {}})"
           "\n";
  lines += R"({"name": "grep_project", "args": {"pattern": "EYDAT|select"}})"
           "\n";
  write_file(outside / "in.jsonl", lines);
  const auto done = qel::testing::run_toolcall(dir.path(), outside / "in.jsonl");
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out.find("EYDAT"), done.out.rfind("EYDAT")) << done.out;  // the pattern alone
  const auto answers = qel::text::splitlines(done.out);
  ASSERT_EQ(answers.size(), refused.size() + 2) << done.out;
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(qel::testing::content(qel::parse_json(answers[i])),
              fields({{"error", "that file looks like credentials — refused"}}))
        << refused[i].name << " " << refused[i].args.dump();
  EXPECT_EQ(qel::testing::content(qel::parse_json(answers[refused.size()])),
            qel::Value::parse(R"(["models/a.sql", "models/orders.environment.sql"])"));
  EXPECT_EQ(where(qel::testing::content(qel::parse_json(answers[refused.size() + 1]))),
            (std::vector<std::string>{"models/a.sql:1", "models/orders.environment.sql:1"}));
}

TEST_F(ParlexFiles, AHardLinkToASecretFileIsThatSecretFile) {
  TempDir profiles_home;
  env.set("DBT_PROFILES_DIR", profiles_home.path());
  write_file(profiles_home / "profiles.yml", "p: {outputs: {dev: {password: hunter2}}}\n");
  put(".env", "TOKEN=abc\n");
  put("models/a.sql", "needle\n");
  const auto hard = [&](const std::string& from, const std::string& rel) {
    ASSERT_EQ(::link(from.c_str(), p(rel).c_str()), 0) << rel;
  };
  hard(profiles_home / "profiles.yml", "notes.txt");  // the profiles.yml in use, outside the project
  hard(p(".env"), "models/env_copy.sql");             // a secret-looking file of the project
  hard(p("models/a.sql"), "models/b.sql");            // two names of an ordinary file
  EXPECT_EQ(parlex::list_project_files(dir.path()), (std::vector<std::string>{"models/a.sql", "models/b.sql"}));
  EXPECT_EQ(where(parlex::grep_project(dir.path(), "hunter2|TOKEN|needle")),
            (std::vector<std::string>{"models/a.sql:1", "models/b.sql:1"}));
  for (const std::string f : {"notes.txt", "models/env_copy.sql"})
    EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), f); }).first, 403) << f;
  EXPECT_EQ(parlex::read_project_file(dir.path(), "models/b.sql").at("content"), "needle\n");
}

TEST_F(ParlexFiles, LinksAreJudgedByWhereTheyLead) {
  write_file(outside / "leak.txt", "needle outside\n");
  write_file(outside / "folder/inner.txt", "needle outside\n");
  put("profiles.yml", "p: {}\n");
  put("models/a.sql", "needle\n");
  link(outside / "leak.txt", "out.txt");
  link(p("profiles.yml"), "notes.txt");
  link(p("nowhere.sql"), "dangling.sql");
  link(outside / "folder", "outdir");
  link(p("models"), "models_link");

  EXPECT_EQ(parlex::list_project_files(dir.path()),
            (std::vector<std::string>{"dangling.sql", "out.txt", "models/a.sql"}));
  EXPECT_EQ(where(parlex::grep_project(dir.path(), "needle")), (std::vector<std::string>{"models/a.sql:1"}));
  const std::pair<int, std::string> confined{400, "reads are confined to the project"};
  EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), "out.txt"); }), confined);
  EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), "outdir/inner.txt"); }), confined);
  EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), "outdir"); }), confined);
  EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), "notes.txt"); }).first, 403);
  const auto dangling = refusal([&] { parlex::read_project_file(dir.path(), "dangling.sql"); });
  EXPECT_EQ(dangling, std::make_pair(404, std::string("cannot read 'dangling.sql': No such file or directory")));
  // A link to a folder inside the project reads as a folder, but is never entered by the listing.
  EXPECT_TRUE(files_of(parlex::read_project_file(dir.path(), "models_link/")).empty());
  EXPECT_EQ(parlex::read_project_file(dir.path(), "models_link/a.sql").at("content"), "needle\n");
}

TEST_F(ParlexFiles, AFifoIsNeverOpened) {
  ASSERT_EQ(::mkfifo(p("pipe.sql").c_str(), 0644), 0);
  put("a.sql", "needle\n");
  EXPECT_EQ(where(parlex::grep_project(dir.path(), "needle")), (std::vector<std::string>{"a.sql:1"}));
  EXPECT_EQ(refusal([&] { parlex::read_project_file(dir.path(), "pipe.sql"); }),
            std::make_pair(404, std::string("cannot read 'pipe.sql': not a regular file")));
}

TEST_F(ParlexFiles, ReadCleansThePathAndRefusesWhatLeavesTheProject) {
  put("models/orders.sql", "select 1\n");
  put("a..b.sql");
  const auto read = parlex::read_project_file(dir.path(), "  /models/orders.sql ");
  EXPECT_EQ(qel::json_text(read),
            R"({"path": "models/orders.sql", "kind": "file", "content": "select 1\n", "truncated": false})");
  const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases = {
      {"../dbt_project.yml", {400, "bad path '../dbt_project.yml'"}},
      {"models/../x.sql", {400, "bad path 'models/../x.sql'"}},
      {"a..b.sql", {400, "bad path 'a..b.sql'"}},
      {"", {400, "bad path ''"}},
      {"   ", {400, "bad path ''"}},
      {"\\models\\orders.sql", {400, "reads are confined to the project"}},
      {".", {400, "reads are confined to the project"}},
      {"nope.sql", {404, "cannot read 'nope.sql': No such file or directory"}},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(refusal([&, &path = path] { parlex::read_project_file(dir.path(), path); }), expected) << path;
}

TEST_F(ParlexFiles, FolderReadsUseTheListing) {
  put("models/a.sql");
  put("models/staging/b.sql");
  put("modules/c.sql");
  put("target/run_results.json", "{}");
  const auto models = parlex::read_project_file(dir.path(), "models/");
  EXPECT_EQ(models.at("path"), "models/");
  EXPECT_EQ(models.at("kind"), "directory");
  EXPECT_EQ(files_of(models), (std::vector<std::string>{"models/a.sql", "models/staging/b.sql"}));
  EXPECT_TRUE(files_of(parlex::read_project_file(dir.path(), "target")).empty());
  EXPECT_TRUE(files_of(parlex::read_project_file(dir.path(), "./models")).empty());
  EXPECT_EQ(parlex::read_project_file(dir.path(), "target/run_results.json").at("content"), "{}");
  for (int i = 0; i < 205; ++i) put("big/f" + qel::text::rjust(std::to_string(i), 3, "0"));
  EXPECT_EQ(files_of(parlex::read_project_file(dir.path(), "big")).size(), 200u);
}

TEST_F(ParlexFiles, ReadCapsAtFortyThousandCharactersOfConvertedText) {
  put("exact.txt", std::string(40000, 'a'));
  put("over.txt", std::string(40001, 'a'));
  std::string crlf;
  for (int i = 0; i < 20000; ++i) crlf += "a\r\n";  // 60000 bytes, 40000 characters once converted
  put("crlf.txt", crlf);
  std::string wide;
  for (int i = 0; i < 40001; ++i) wide += "é";
  put("wide.txt", wide + "\xff");
  EXPECT_FALSE(parlex::read_project_file(dir.path(), "exact.txt").at("truncated").get<bool>());
  const auto over = parlex::read_project_file(dir.path(), "over.txt");
  EXPECT_TRUE(over.at("truncated").get<bool>());
  EXPECT_EQ(over.at("content").get<std::string>().size(), 40000u);
  const auto converted = parlex::read_project_file(dir.path(), "crlf.txt");
  EXPECT_FALSE(converted.at("truncated").get<bool>());
  EXPECT_EQ(converted.at("content").get<std::string>().find('\r'), std::string::npos);
  const auto w = parlex::read_project_file(dir.path(), "wide.txt");
  EXPECT_TRUE(w.at("truncated").get<bool>());
  EXPECT_EQ(qel::text::length(w.at("content").get<std::string>()), 40000u);
}

TEST_F(ParlexFiles, SearchFallsBackToLiteralTextWhereTheExpressionCannotServe) {
  put("a.sql", "SELECT count(*) FROM t\n");
  put("b.sql", "select $var\nSelect x\n");
  put("c.sql", "{{ ref\\(orders\\) }}\n");
  // The long line exhausts the engine's limits before the short one could match.
  put("d.sql", std::string(5000, 'a') + "!\n" + "the pattern (a+)+$ itself\naaa\n");
  EXPECT_EQ(refusal([&] { parlex::grep_project(dir.path(), "  \t "); }),
            std::make_pair(400, std::string("empty search pattern")));
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"SELECT", {"a.sql:1", "b.sql:1", "b.sql:2"}},  // one case-insensitive sweep
      {"count(*", {"a.sql:1"}},                       // not an expression: literal from the start
      {"$var", {"b.sql:1"}},                          // an expression that can never match
      {"\\(orders\\)", {"c.sql:1"}},                  // finds nothing, then its text is found
      {"(a+)+$", {"d.sql:2"}},                        // beyond the engine's match limits
  };
  for (const auto& [pattern, expected] : cases) {
    const auto result = parlex::grep_project(dir.path(), "  " + pattern + " ");
    EXPECT_EQ(where(result), expected) << pattern;
    EXPECT_EQ(result.at("pattern"), pattern);
  }
}

TEST_F(ParlexFiles, SearchBoundsLinesMatchesAndText) {
  std::string lines;
  for (int i = 1; i <= 5002; ++i) lines += (i >= 4999 ? "hit\r\n" : "x\r\n");
  put("long.sql", lines);
  EXPECT_EQ(where(parlex::grep_project(dir.path(), "hit")),
            (std::vector<std::string>{"long.sql:4999", "long.sql:5000", "long.sql:5001"}));

  put("wide.sql", "   " + std::string(300, 'w') + "\n");
  const auto wide = parlex::grep_project(dir.path(), "www");
  EXPECT_EQ(wide.at("matches").at(0).at("text"), std::string(200, 'w'));

  TempDir many;
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "needle\n";
  for (const char* f : {"a.sql", "b.sql", "c.sql"}) write_file(many / f, sixty);
  write_file(many / "models/m.sql", "needle\n");
  const auto capped = parlex::grep_project(many.path(), "needle");
  EXPECT_EQ(capped.at("matches").size(), 100u);
  EXPECT_TRUE(capped.at("truncated").get<bool>());
  EXPECT_EQ(capped.at("matches").back().at("file"), "b.sql");
  EXPECT_EQ(capped.at("matches").back().at("line"), 40);
  EXPECT_EQ(where(parlex::grep_project(many.path(), "needle", "models/")),
            (std::vector<std::string>{"models/m.sql:1"}));
  EXPECT_TRUE(parlex::grep_project(many.path(), "needle", "/models").at("matches").empty());
}

}  // namespace
