// The shared half of the federated verbs: argument scanning, dbt runs (script programs as dbt),
// project lookups, node homes, the query lane on real DuckDB, SQLite and PostgreSQL, previews and
// the compile variables.
#include "spanworks_test_support.hpp"

#include <fcntl.h>

#include "qel/utils/manifest_guard.hpp"

// ---- argument scanning ----

TEST(Scanners, Flag) {
  // In the cases below nullopt means that the flag is absent or has nothing after it, while an
  // empty string means that it was given as "--target=".
  const std::vector<std::string> target = {"--target"};
  const std::vector<std::string> both = {"--target", "-t"};
  struct Case {
    Args args;
    std::vector<std::string> names;
    O want;
  };
  // The token after the flag is taken even when it looks like a flag itself, so "--target --vars
  // x" yields "--vars". With several spellings the first one typed wins. The short form is not
  // split without an equals sign ("-tx" is no match), and the value starts after the first equals
  // sign, so "--target=a=b" yields "a=b".
  const std::vector<Case> cases = {
      {{"--target"}, target, std::nullopt},
      {{"--target", "--vars", "x"}, target, "--vars"},
      {{"-t", "dev", "--target=prod"}, both, "dev"},
      {{"--target=prod", "-t", "dev"}, both, "prod"},
      {{"-t=x"}, both, "x"},
      {{"-tx"}, both, std::nullopt},
      {{"--target="}, target, ""},
      {{"--target=a=b"}, target, "a=b"},
      {{"--targets", "x"}, target, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sw::flag(c.args, c.names), c.want) << testing::PrintToString(c.args);
}

TEST(Scanners, FlagValuesWithoutAndCommon) {
  const std::vector<std::string> sel = {"--select"};
  // Values add up over repeated flags, and each run ends at the next token that starts with a
  // dash: "a b" before --full-refresh, then "c". The equals form is split on whitespace, so "b  c"
  // gives two values with no empty one between them.
  EXPECT_EQ(sw::flag_values({"--select", "a", "b", "--full-refresh", "--select", "c"}, sel), (Args{"a", "b", "c"}));
  EXPECT_EQ(sw::flag_values({"--select", "a", "--select=b  c"}, sel), (Args{"a", "b", "c"}));
  EXPECT_TRUE(sw::flag_values({"--select", "-x"}, sel).empty());
  EXPECT_TRUE(sw::flag_values({"--select="}, sel).empty());
  // The spellings of one flag are read together, in the order typed.
  EXPECT_EQ(sw::flag_values({"-s", "a", "--models", "b", "-m=c"}, sw::SELECT_FLAGS), (Args{"a", "b", "c"}));

  // By default the flag goes together with all the values that follow it, here "a" and "b".
  EXPECT_EQ(sw::without({"run", "--select", "a", "b", "--full-refresh"}, sel), (Args{"run", "--full-refresh"}));
  // The equals form carries its own value, so the "b" after it is a separate argument and stays.
  EXPECT_EQ(sw::without({"--select=a", "b"}, sel), (Args{"b"}));
  // With false the flag takes exactly one token. That token goes whatever it looks like, which is
  // why "--vars --debug" in the next check leaves nothing.
  EXPECT_EQ(sw::without({"--vars", "{x: 1}", "--debug"}, {"--vars"}, false), (Args{"--debug"}));
  EXPECT_EQ(sw::without({"--vars", "--debug"}, {"--vars"}, false), (Args{}));
  EXPECT_EQ(sw::without({"--vars", "a", "--x", "--vars=b"}, {"--vars"}, false), (Args{"--x"}));

  // An empty --project-dir falls back to the current directory, whereas an empty --profiles-dir is
  // kept as "" and stays distinct from one that was not given.
  EXPECT_EQ(sw::project_dir({}), ".");
  EXPECT_EQ(sw::project_dir({"--project-dir="}), ".");
  EXPECT_EQ(sw::profiles_dir({}), std::nullopt);
  EXPECT_EQ(sw::profiles_dir({"--profiles-dir="}), "");
  // The result has a fixed order whatever was typed: project directory, then target here, and
  // profiles directory before variables below. The equals form becomes two items, and --select is
  // dropped because it is not common to all dbt commands.
  EXPECT_EQ(swd::common({"-t", "prod", "--project-dir=p", "--select", "a"}),
            (Args{"--project-dir", "p", "--target", "prod"}));
  EXPECT_EQ(swd::common({"--vars="}), (Args{"--vars", ""}));
  // Of two --vars the first is kept: "a", not "b".
  EXPECT_EQ(swd::common({"--vars", "a", "--profiles-dir", "d", "--vars", "b"}),
            (Args{"--profiles-dir", "d", "--vars", "a"}));

  // Every flag that chooses nodes or the project, in the order typed and in long form; the rest
  // (and the values of the rest) stay out.
  EXPECT_EQ(sw::selection_args({"--selector",
                                "nightly",
                                "--threads",
                                "4",
                                "-s",
                                "a",
                                "b",
                                "--full-refresh",
                                "--indirect-selection=cautious",
                                "--state",
                                "prod/",
                                "--defer",
                                "--favor-state",
                                "--resource-type",
                                "test",
                                "unit_test",
                                "-t",
                                "prod",
                                "--vars",
                                "{x: 1}",
                                "--exclude-resource-types=unit_test",
                                "--no-defer",
                                "-m",
                                "c",
                                "--exclude",
                                "d"}),
            (Args{"--selector",
                  "nightly",
                  "--select",
                  "a",
                  "b",
                  "--indirect-selection",
                  "cautious",
                  "--state",
                  "prod/",
                  "--defer",
                  "--favor-state",
                  "--resource-type",
                  "test",
                  "unit_test",
                  "--target",
                  "prod",
                  "--vars",
                  "{x: 1}",
                  "--exclude-resource-type",
                  "unit_test",
                  "--no-defer",
                  "--select",
                  "c",
                  "--exclude",
                  "d"}));
  // The verb and --fail-fast choose no nodes and are left out.
  EXPECT_EQ(sw::selection_args({"test", "--fail-fast", "--defer-state=s", "--project-dir", "p"}),
            (Args{"--defer-state", "s", "--project-dir", "p"}));
}

// ---- running dbt ----

TEST_F(SpanworksTest, DbtCaptureStatusOutputAndLineEnds) {
  TempDir dir;
  env.set("QEL_DBT", script_dbt(dir, "exit 2"));
  // A failing dbt is reported through the status in the pair, not by an exception.
  EXPECT_EQ(sw::dbt_capture({"ls"}), (std::pair<int, std::string>{2, ""}));

  env.set("QEL_DBT", script_dbt(dir, "printf 'a\\r\\nb\\r\\n'; printf 'err\\n' >&2"));
  // CRLF becomes LF in the captured text, and what the child writes to standard error is not part
  // of it.
  EXPECT_EQ(sw::dbt_capture({"ls"}), (std::pair<int, std::string>{0, "a\nb\n"}));

  // A megabyte on standard error while standard output is read does not block the child.
  env.set("QEL_DBT", script_dbt(dir, "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo done"));
  // A pipe holds far less than 1048576 bytes (64 KiB by default on Linux), so a child whose
  // standard error went unread would hang before it reached the echo.
  EXPECT_EQ(sw::dbt_capture({"ls"}), (std::pair<int, std::string>{0, "done\n"}));

  // Arguments reach dbt as items, never through a shell.
  EXPECT_THAT(calls(dir), HasSubstr("ls|\n"));
  // The script logs each call as one line with a bar after each argument. The statement arrives as
  // one item, with its quotes, command substitution and semicolon untouched.
  sw::dbt_capture({"compile", "--inline", "select '$(touch x)' ; echo hi"});
  EXPECT_THAT(calls(dir), HasSubstr("compile|--inline|select '$(touch x)' ; echo hi|"));
}

TEST_F(SpanworksTest, ManifestParsesOnceOnlyWhenAskedAndMissing) {
  TempDir dir;
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  const std::string manifest = dir / "target/manifest.json";
  // The script leaves a manifest behind as a real parse would, so later calls can find one on
  // disk.
  env.set("QEL_DBT",
          script_dbt(dir, "mkdir -p '" + (dir / "target") + "'; echo '{\"nodes\": {}}' > '" + manifest + "'"));
  // The selection is there to be dropped: the logged parse below has the project directory and the
  // target but no --select.
  const Args args = {"--select", "a", "-t", "prod", "--project-dir", dir.path()};

  // With ensure false and no manifest on disk, the answer is nullopt and dbt is not started.
  EXPECT_EQ(sw::manifest(dir.path(), args, false), std::nullopt);
  EXPECT_EQ(calls(dir), "");

  auto got = sw::manifest(dir.path(), args, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Value{{"nodes", Value::object()}}));
  EXPECT_EQ(calls(dir), "parse|--project-dir|" + dir.path() + "|--target|prod|\n");

  // The manifest is now present and newer than dbt_project.yml, so the log does not grow.
  EXPECT_TRUE(sw::manifest(dir.path(), args, true));
  EXPECT_EQ(calls(dir), "parse|--project-dir|" + dir.path() + "|--target|prod|\n");  // still once

  // A damaged manifest (not JSON, no object) is parsed again, as an older one is, whatever `ensure`.
  const std::string parse = "parse|--project-dir|" + dir.path() + "|--target|prod|\n";
  write_file(manifest, "{not json");
  EXPECT_EQ(sw::manifest(dir.path(), args, false), (Value{{"nodes", Value::object()}}));
  write_file(manifest, "[1, 2]");
  EXPECT_EQ(sw::manifest(dir.path(), args, true), (Value{{"nodes", Value::object()}}));
  // Three parses in all: one for the absent manifest and one for each of the two damaged ones.
  EXPECT_EQ(calls(dir), parse + parse + parse);
}

TEST_F(SpanworksTest, ManifestAbsentWhenTheParseLeavesNone) {
  TempDir dir;
  env.set("QEL_DBT", script_dbt(dir, "exit 1"));
  // Without dbt_project.yml there is nothing to parse: the verb's own dbt command says so.
  EXPECT_EQ(sw::manifest(dir.path(), {"--project-dir", dir.path()}, true), std::nullopt);
  EXPECT_EQ(calls(dir), "");
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  // With a project but no earlier manifest, a failed parse gives nullopt after one attempt. This
  // differs from a failed parse over an outdated manifest, which throws, as the next test shows.
  EXPECT_EQ(sw::manifest(dir.path(), {"--project-dir", dir.path()}, true), std::nullopt);
  EXPECT_EQ(calls(dir), "parse|--project-dir|" + dir.path() + "|\n");
}

// A manifest older than a file of the project is parsed again first (its output captured, the
// user's run results kept), for every caller; one that dbt cannot bring up to date refuses in one
// line rather than answer from the older file.
TEST_F(SpanworksTest, AnOlderManifestIsParsedAgainOrRefused) {
  TempDir dir;
  const std::string manifest = dir / "target/manifest.json";
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  write_file(dir / "models/a.sql", "select 1\n");
  write_file(dir / "target/run_results.json", "{\"mine\": 1}");
  write_file(manifest, "{\"nodes\": {\"old\": {}}}");
  // The file "fail" switches the script to exit 2 before it writes anything. Otherwise it
  // overwrites run_results.json as well as the manifest, which is what lets the test see whether
  // the user's results are put back.
  env.set("QEL_DBT", script_dbt(dir, "[ -f '" + (dir / "fail") + "' ] && exit 2; echo '{\"nodes\": {}}' > '" +
                                         manifest + "'; echo '{}' > '" + (dir / "target/run_results.json") + "'"));
  // Sets the manifest's access and modification times to a fixed second, so that the comparison
  // does not depend on how fast the test runs.
  const auto age = [&](long seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), times, 0), 0);
  };
  const Args args = {"--select", "a", "-t", "prod", "--project-dir", dir.path()};
  const std::string parse = "parse|--project-dir|" + dir.path() + "|--target|prod|\n";

  // Current: read as it is, for both kinds of caller.
  for (const bool ensure : {false, true})
    EXPECT_EQ(*sw::manifest(dir.path(), args, ensure), (Value{{"nodes", {{"old", Value::object()}}}}));
  EXPECT_EQ(calls(dir), "");

  // dbt_project.yml is set 1000 seconds before the manifest's 1'000'000'000, so models/a.sql is
  // the newer of the two project files and the one that the refusal below has to name.
  const struct timespec project_time[2] = {{999'999'000, 0}, {999'999'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "dbt_project.yml").c_str(), project_time, 0), 0);
  age(1'000'000'000);  // written before models/a.sql
  for (const bool ensure : {false, true}) {
    // The first pass rewrote the manifest and so made it current. It has to be aged again for the
    // second kind of caller to meet an outdated one.
    if (ensure) age(1'000'000'000);
    testing::internal::CaptureStdout();
    auto got = sw::manifest(dir.path(), args, ensure);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Value{{"nodes", Value::object()}}));
  }
  EXPECT_EQ(calls(dir), parse + parse);
  // Both parses wrote "{}" to this file, so the old content shows that it was restored each time.
  EXPECT_EQ(read_file(dir / "target/run_results.json"), "{\"mine\": 1}");

  // The manifest must be outdated again before dbt is made to fail, since a current one would be
  // read without running dbt at all.
  age(1'000'000'000);
  write_file(dir / "fail", "");
  try {
    sw::manifest(dir.path(), args, false);
    ADD_FAILURE() << "an older manifest was taken";
  } catch (const qel::utils::manifest_guard::ManifestBehindError& e) {
    EXPECT_EQ(std::string(e.what()),
              "target/manifest.json is older than the project (models/a.sql changed since it was written), and dbt "
              "could not parse the project again: `dbt parse` exited with 2 — run it to see why, and fix the "
              "project first.");
  }
  // A dbt that cannot be started is refused in the same way as one that fails. The manifest is
  // still the aged one, because the failing script exited before its redirections.
  env.set("QEL_DBT", dir / "no-such-dbt");
  EXPECT_THROW(sw::manifest(dir.path(), args, true), qel::utils::manifest_guard::ManifestBehindError);
}

// The project as dbt reads it now: parsed every time; a parse that fails leaves no manifest to
// read, whatever older file is there.
TEST_F(SpanworksTest, ParsedManifestParsesEveryTimeAndNeverTakesAnOlderFile) {
  // No dbt_project.yml is written here and the parse still runs, whereas manifest() starts no dbt
  // without that file.
  TempDir dir;
  const std::string manifest = dir / "target/manifest.json";
  write_file(dir / "target/run_results.json", "{\"mine\": 1}");
  write_file(manifest, "{\"nodes\": {\"old\": {}}}");
  env.set("QEL_DBT", script_dbt(dir, "[ -f '" + (dir / "fail") + "' ] && exit 2; echo '{\"nodes\": {}}' > '" +
                                         manifest + "'; echo '{}' > '" + (dir / "target/run_results.json") + "'"));
  const Args args = {"--select", "a", "--project-dir", dir.path(), "--vars", "{x: 1}"};
  // The manifest on disk is current in both passes and is parsed again all the same, so the log
  // holds two lines.
  for (int i = 0; i < 2; ++i) {
    auto got = sw::parsed_manifest(dir.path(), args);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Value{{"nodes", Value::object()}}));
  }
  const std::string parse = "parse|--project-dir|" + dir.path() + "|--vars|{x: 1}|\n";
  EXPECT_EQ(calls(dir), parse + parse);
  EXPECT_EQ(read_file(dir / "target/run_results.json"), "{\"mine\": 1}");  // the user's, kept

  write_file(dir / "fail", "");
  // A readable manifest from the second pass is still in target/, yet the failed parse gives
  // nullopt instead of its content.
  EXPECT_EQ(sw::parsed_manifest(dir.path(), args), std::nullopt);
}

// ---- project lookups ----

TEST_F(SpanworksTest, ProfileNameAndDefaultTarget) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  // A missing project file and one without a profile key both give an empty name, not an error.
  EXPECT_EQ(sw::profile_name(dir.path()), "");
  write_file(dir / "dbt_project.yml", "name: x\n");
  EXPECT_EQ(sw::profile_name(dir.path()), "");
  write_project(dir);
  EXPECT_EQ(sw::profile_name(dir.path()), "shop");

  // A target passed by the caller is returned as given, even one that the profile does not have
  // ("nowhere"). An empty target or profiles directory counts as not given, and the profile's own
  // target is used.
  EXPECT_EQ(sw::default_target(dir.path(), std::nullopt, std::nullopt), "dev");
  EXPECT_EQ(sw::default_target(dir.path(), std::nullopt, ""), "dev");
  EXPECT_EQ(sw::default_target(dir.path(), std::nullopt, "nowhere"), "nowhere");
  EXPECT_EQ(sw::default_target(dir.path(), "", std::nullopt), "dev");

  TempDir other;
  // The next four files cover a target that is not text, a profile that is absent, YAML that does
  // not parse and a profile without a target. Each gives nullopt, so a caller has to handle having
  // no default.
  write_file(other / "profiles.yml", "shop:\n  target: 5\n");
  EXPECT_EQ(sw::default_target(dir.path(), other.path(), std::nullopt), std::nullopt);
  write_file(other / "profiles.yml", "elsewhere:\n  target: dev\n");
  EXPECT_EQ(sw::default_target(dir.path(), other.path(), std::nullopt), std::nullopt);
  write_file(other / "profiles.yml", "shop: [unclosed\n");
  EXPECT_EQ(sw::default_target(dir.path(), other.path(), std::nullopt), std::nullopt);
  write_file(other / "profiles.yml", "shop:\n  outputs: {}\n");
  EXPECT_EQ(sw::default_target(dir.path(), other.path(), std::nullopt), std::nullopt);
}

// ---- node homes ----

TEST(NodeHomes, SourceConnectionPrecedence) {
  struct Case {
    Value node;
    O want;
  };
  // The key "connection" is sought at all levels before "qel_connection", which is why "b" beats
  // "a" in the second case. For one key the table's meta comes before its config meta, and both
  // come before the source's meta. An empty value gives way to a later candidate ("" then "pg")
  // but is returned when nothing else is found, and null counts as absent.
  const std::vector<Case> cases = {
      {{{"meta", {{"connection", ""}}}, {"origintag", {{"connection", "pg"}}}}, "pg"},
      {{{"meta", {{"qel_connection", "a"}}}, {"origintag", {{"connection", "b"}}}}, "b"},
      {{{"meta", {{"connection", "t"}}}, {"origintag", {{"connection", "b"}}}}, "t"},
      {{{"origintag", {{"qel_connection", ""}}}}, ""},
      {{{"source_meta", {{"connection", "sm"}}}}, "sm"},
      // dbt lists a table's `config: {meta: ...}` under its config too: the table's own meta.
      {{{"meta", {{"owner", "x"}}},
        {"config", {{"meta", {{"connection", "cm"}}}}},
        {"source_meta", {{"connection", "sm"}}}},
       "cm"},
      {{{"meta", {{"connection", "t"}}}, {"config", {{"meta", {{"connection", "cm"}}}}}}, "t"},
      {{{"meta", {{"qel_connection", "old"}}}, {"source_meta", {{"qel_connection", "older"}}}}, "old"},
      {{{"meta", Value::object()}}, std::nullopt},
      {{{"meta", {{"connection", nullptr}}}}, std::nullopt},
      {Value::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sw::source_connection(c.node), c.want) << c.node.dump();
  // A connection that is not text is an error and not treated as absent, so a typing mistake in
  // the YAML does not pass unnoticed.
  EXPECT_THROW(sw::source_connection({{"meta", {{"connection", 5}}}}), qel::Error);
}

TEST(NodeHomes, LandingTakesTheLastMatchAndToleratesABrokenLedger) {
  TempDir dir;
  namespace ml = qel::utils::materialization_ledger;
  EXPECT_EQ(sw::detail::landing(dir.path(), "orders"), std::nullopt);
  // The first record matches "orders" by its first field and the second by its second field. The
  // third matches by neither, so it must not be taken although it is the latest.
  ml::record(dir.path(), {"orders", "", "a", "duckdb", "main", "main.orders", "table", "federation", 3});
  ml::record(dir.path(), {"other", "orders", "b", "sqlite", "main", "main.o2", "table", "federation", 3});
  ml::record(dir.path(), {"zzz", "", "c", "sqlite", "main", "main.zzz", "table", "federation", 3});
  auto got = sw::detail::landing(dir.path(), "orders");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["connection"], "b");
  // The name is compared with its case.
  EXPECT_EQ(sw::detail::landing(dir.path(), "Orders"), std::nullopt);
  write_file(ml::ledger_path(dir.path()), "{broken");
  // A ledger that cannot be parsed counts as one with no records, so the lookup does not throw.
  EXPECT_EQ(sw::detail::landing(dir.path(), "orders"), std::nullopt);
}

// ---- the query lane ----

TEST_F(SpanworksTest, QueryOnDuckDbAndSqliteFiles) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  // The columns are declared as z, a, out of alphabetical order, so the checks below notice if a
  // result is re-sorted by name. The accented letter checks that UTF-8 text comes through
  // unchanged.
  duck_exec(dir / "dev.duckdb",
            "CREATE TABLE orders(z INTEGER, a VARCHAR); INSERT INTO orders VALUES (1, 'x'), (2, 'é')");
  qel::federation::haulwright::Haulwright::query_file_db_native(
      "{\"type\": \"sqlite\", \"database\": \"" + (dir / "side.db") + "\"}", "SELECT 1");
  {
    // The insert has to be committed, and the connection closed at the end of the block, before
    // the query lane reads the same file.
    auto c = qel::federation::haulwright::FileDbConnection::open("sqlite", dir / "side.db");
    c->execute("CREATE TABLE accounts(b TEXT, a INTEGER)");
    c->execute("INSERT INTO accounts VALUES ('k', 7)");
    c->commit();
  }
  const std::string p = dir.path();
  EXPECT_EQ(swd::connection_type(p, std::nullopt, "dev"), "duckdb");
  EXPECT_EQ(swd::connection_type(p, std::nullopt, "lake"), "s3");

  auto r = swd::query(p, std::nullopt, "dev", "SELECT z, a FROM orders ORDER BY z");
  EXPECT_EQ(r.columns, (Args{"z", "a"}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1], (std::vector<Value>{2, "é"}));

  // With no rows the column names are empty too, although the statement names them. A caller that
  // needs headings cannot take them from an empty result.
  auto empty = swd::query(p, std::nullopt, "dev", "SELECT z, a FROM orders WHERE false");
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());

  auto s = swd::query(p, std::nullopt, "side", "SELECT * FROM main.accounts");
  EXPECT_EQ(s.columns, (Args{"b", "a"}));
  EXPECT_EQ(s.rows[0], (std::vector<Value>{"k", 7}));

  // The engine's own error arrives as a QueryError whose text still names the missing table.
  try {
    swd::query(p, std::nullopt, "dev", "SELECT * FROM missing_table");
    FAIL();
  } catch (const sw::QueryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("missing_table"));
  }
  try {
    // A bucket or file server connection is refused with a message that gives its name and type,
    // since there is no engine to run the SQL.
    swd::query(p, std::nullopt, "lake", "SELECT 1");
    FAIL();
  } catch (const sw::QueryError& e) {
    EXPECT_STREQ(e.what(), "'lake' is a s3 bucket/filesystem connection — it has no SQL engine to preview on");
  }
  try {
    swd::query(p, std::nullopt, "box", "SELECT 1");
    FAIL();
  } catch (const sw::QueryError& e) {
    EXPECT_STREQ(e.what(), "'box' is a sftp bucket/filesystem connection — it has no SQL engine to preview on");
  }
  // An unknown connection fails while its name is looked up in the profile, hence the other
  // exception type.
  EXPECT_THROW(swd::query(p, std::nullopt, "nowhere", "SELECT 1"), qel::integration::linkwright::LinkwrightError);
}

#ifdef QEL_SLING_STANDIN
TEST_F(SpanworksTest, QueryOnPostgresThroughTheTransferTool) {
  // The test needs a live server, so it is skipped and not failed when none is configured.
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
  write_project(dir);
  const std::string p = dir.path();
  qel::integration::linkwright::Linkwright mapper(p);
  const std::string url = mapper.map_to_sling_url("shop", "pg").url;
  qel::federation::haulwright::Haulwright h(std::string(QEL_SLING_STANDIN));
  // The leading drop clears a table left by a run that ended early, because a failed ASSERT below
  // returns before the drop at the end.
  ASSERT_TRUE(h.exec_on_target(url,
                               "DROP TABLE IF EXISTS sw_orders; CREATE TABLE sw_orders(id INTEGER, name TEXT);"
                               " INSERT INTO sw_orders VALUES (1, 'a'), (2, 'b'), (3, 'c')")
                  .ok);
  auto r = swd::query(p, std::nullopt, "pg", "SELECT name, id FROM sw_orders ORDER BY id");
  // The columns follow the select list, not the order in the table.
  EXPECT_EQ(r.columns, (Args{"name", "id"}));
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0], (std::vector<Value>{"a", 1}));

  // The trailing semicolon has to be removed before the statement is wrapped in a subquery, where
  // it would be a syntax error. The limit of 2 then cuts the three rows.
  auto preview = swd::preview_rows(p, std::nullopt, "pg", "select * from sw_orders order by id;", 2);
  EXPECT_EQ(preview.rows.size(), 2u);
  EXPECT_THROW(swd::query(p, std::nullopt, "pg", "SELECT * FROM sw_missing"), qel::Error);
  h.exec_on_target(url, "DROP TABLE sw_orders");
}
#endif

// ---- previews ----

TEST(Previews, WrapPreview) {
  // Outer whitespace and a run of semicolons are stripped: "select 1 ;;" becomes "select 1". The
  // row limit follows the engine: LIMIT, TOP for SQL Server, FETCH FIRST for Oracle, which also
  // accepts no AS before a table alias.
  EXPECT_EQ(swd::wrap_preview("duckdb", "  select 1 ;; \n", 5), "SELECT * FROM (\nselect 1\n) AS qel_show LIMIT 5");
  EXPECT_EQ(swd::wrap_preview("sqlserver", "select 1", 3), "SELECT TOP 3 * FROM (\nselect 1\n) AS qel_show");
  EXPECT_EQ(swd::wrap_preview("oracle", "select 1 from dual", 2),
            "SELECT * FROM (\nselect 1 from dual\n) qel_show FETCH FIRST 2 ROWS ONLY");
  // A limit of zero or less means no wrapping. One run of semicolons is removed and then the space
  // before it, so "select 1; ;" keeps its first semicolon.
  EXPECT_EQ(swd::wrap_preview("duckdb", "select 1; ;", 0), "select 1;");
  // The line break before the closing parenthesis matters: on the same line the "-- note" comment
  // would swallow it and the LIMIT.
  EXPECT_EQ(swd::wrap_preview("postgres", "select 1 -- note", 4),
            "SELECT * FROM (\nselect 1 -- note\n) AS qel_show LIMIT 4");
  EXPECT_EQ(swd::wrap_preview("", "select 1", -1), "select 1");
}

TEST(Previews, PreviewSql) {
  // The name is split at its dots and each part is quoted in the engine's style.
  EXPECT_EQ(swd::preview_sql("duckdb", "main.orders", 5), "SELECT * FROM \"main\".\"orders\" LIMIT 5");
  EXPECT_EQ(swd::preview_sql("sqlserver", "dbo.orders", 5), "SELECT TOP 5 * FROM [dbo].[orders]");
  // Oracle stores unquoted names in upper case, so the parts are raised before quoting; a quoted
  // "s" would not match the schema S.
  EXPECT_EQ(swd::preview_sql("oracle", "s.t", 1), "SELECT * FROM \"S\".\"T\" FETCH FIRST 1 ROWS ONLY");
  EXPECT_EQ(swd::preview_sql("postgres", "public.t", 0), "SELECT * FROM \"public\".\"t\"");
  // An empty part between two dots is refused, not quoted as an empty identifier.
  EXPECT_THROW(swd::preview_sql("duckdb", "a..b", 5), sw::QueryError);
  // A name is never SQL: a quote inside it is doubled within the quoted identifier.
  EXPECT_EQ(swd::preview_sql("duckdb", "x\"; drop table t; --", 5),
            "SELECT * FROM \"x\"\"; drop table t; --\" LIMIT 5");
}

TEST(Previews, PrintTableAndJson) {
  testing::internal::CaptureStdout();
  // Without rows the heading is still printed from the column names passed in.
  swd::print_preview("node 'orders'", "dev", "compiled SQL", {"id", "name"}, {}, 0.0, false, "orders");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Previewing node 'orders' on dev (compiled SQL), 0 row(s) in 0.0s:\nid | name\n\n");

  testing::internal::CaptureStdout();
  // Cells are padded to the widest entry of their column, so "1" gets one space to match "22". The
  // last column is not padded, and a null prints as None.
  swd::print_preview("inline node", "dev", "compiled SQL", {"id", "name"}, {{1, "é"}, {22, nullptr}}, 0.42, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Previewing inline node on dev (compiled SQL), 2 row(s) in 0.42s:\n"
            "id | name\n1  | é\n22 | None\n\n");

  testing::internal::CaptureStdout();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // As JSON, a repeated column keeps its last value (a is 2, not 1), NaN becomes null because JSON
  // has no such number, and a row shorter than the columns leaves out the missing keys.
  swd::print_preview("x", "dev", "w", {"a", "a", "b"}, {{1, 2, nan}, {3}}, 1.0, true, "orders");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"node\": \"orders\", \"connection\": \"dev\", \"show\": [{\"a\": 2, \"b\": null}, {\"a\": 3}]}\n");

  testing::internal::CaptureStdout();
  // An empty node name leaves out the "node" key. Text outside ASCII is escaped here, unlike in
  // the table above, and infinity becomes null just as NaN does.
  swd::print_preview("x", "side", "w", {"c"}, {{"\u00e9"}, {inf}}, 1.0, true, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"connection\": \"side\", \"show\": [{\"c\": \"\\u00e9\"}, {\"c\": null}]}\n");
}

// ---- compile variables ----

TEST_F(SpanworksTest, CompileVariables) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  const std::string p = dir.path();
  const Args pd = {"--project-dir", p};
  auto with = [&](Args extra) {
    Args a = pd;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const Value none = Value::object();
  // The state variable is present even when there is no cache, as an empty object, so a model can
  // read it without a default.
  EXPECT_EQ(sw::compile_vars(pd), (Value{{"qel_incremental_state", none}}));
  EXPECT_EQ(swd::compile_args(pd), (Args{"--project-dir", p, "--vars", "{\"qel_incremental_state\": {}}"}));
  // The user's YAML is written back as JSON with the state added after it.
  EXPECT_EQ(swd::compile_args(with({"--vars", "{a: 1, b: x}"})),
            (Args{"--project-dir", p, "--vars", "{\"a\": 1, \"b\": \"x\", \"qel_incremental_state\": {}}"}));
  // Text that is valid YAML but not a mapping counts as no variables: "[1, 2]", "7" and "" all
  // give the state alone.
  for (const std::string ignored : {"[1, 2]", "7", ""}) {
    EXPECT_EQ(swd::compile_args(with({"--vars", ignored})),
              (Args{"--project-dir", p, "--vars", "{\"qel_incremental_state\": {}}"}));
  }
  // The state overrides a value the user gave under the same name, and the key keeps its place
  // ahead of "a".
  EXPECT_EQ(sw::compile_vars(with({"--vars", "{qel_incremental_state: 5, a: 1}"})).dump(),
            "{\"qel_incremental_state\":{},\"a\":1}");
  // Invalid YAML: the preview keeps the user's own --vars rather than dropping them silently.
  EXPECT_THROW(sw::compile_vars(with({"--vars", "{a: [1, 2"})), qel::Error);
  EXPECT_EQ(swd::compile_args(with({"--vars", "{a: [1, 2"})), (Args{"--project-dir", p, "--vars", "{a: [1, 2"}));
  // The first --vars wins here too, so b is not passed on.
  EXPECT_EQ(swd::compile_args(with({"--vars", "{a: 1}", "--vars", "{b: 2}", "-t", "prod"})),
            (Args{"--project-dir", p, "--target", "prod", "--vars", "{\"a\": 1, \"qel_incremental_state\": {}}"}));

  // The watermarks of the compute cache travel by model.
  {
    // The cache is closed before compile_vars looks into the same file.
    qel::federation::pondstash::Pondstash cache(p);
    cache.set_watermark("orders", "updated_at", "2024-05-01 00:00:00");
    cache.close();
  }
  EXPECT_EQ(sw::compile_vars(pd)["qel_incremental_state"],
            (Value{{"orders", {{"watermark_column", "updated_at"}, {"watermark_value", "2024-05-01 00:00:00"}}}}));

  // No readable project: no runner, so the common flags go as they are.
  TempDir empty;
  // The two functions differ on purpose: compile_vars reports the failure, while compile_args
  // falls back to the user's flags so that the compile can still run.
  EXPECT_THROW(sw::compile_vars({"--project-dir", empty.path()}), qel::Error);
  EXPECT_EQ(swd::compile_args({"--project-dir", empty.path(), "--vars", "{a: 1}"}),
            (Args{"--project-dir", empty.path(), "--vars", "{a: 1}"}));
}

#ifdef HAULWRIGHT_PROBE
// Another process holding .qel/cache.duckdb: the state lookup waits for it on the injectable clock;
// when the holder goes within the bound the compile carries the state, and when it stays the
// compile goes without it after one warning line.
TEST_F(SpanworksTest, IncrementalStateWaitsForABusyCache) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  const std::string p = dir.path();
  {
    // The watermark has to be written and the file closed before the other process starts, since
    // DuckDB lets one process at a time open a file for writing.
    qel::federation::pondstash::Pondstash cache(p);
    cache.set_watermark("orders", "updated_at", "2024-05-01 00:00:00");
    cache.close();
  }
  const std::string with_state =
      "{\"qel_incremental_state\": {\"orders\": {\"watermark_column\": \"updated_at\", "
      "\"watermark_value\": \"2024-05-01 00:00:00\"}}}";
  // Starts the process that takes the cache and returns once it has printed "held", so the lock is
  // in place before the compile begins. The promise is shared because the output callback outlives
  // this call.
  auto hold = [&] {
    qel::process::Options o;
    o.argv = {HAULWRIGHT_PROBE, "hold-duckdb", dir / ".qel/cache.duckdb", "60"};
    auto held = std::make_shared<std::promise<void>>();
    o.on_out_line = [held](std::string_view line) {
      if (line == "held") held->set_value();
    };
    auto child = qel::process::Child::start(o);
    EXPECT_EQ(held->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return child;
  };
  struct Case {
    const char* what;
    double release_after;  // seconds on the clock; < 0: never
    bool carries_state;
  };
  for (const Case& c : {Case{"released while waiting", 2.0, true}, Case{"held past the bound", -1.0, false}}) {
    SCOPED_TRACE(c.what);
    // The holder comes first, then the manual clock, then the compile: the compile must find the
    // file taken, and its waits must land on the clock that this test moves.
    auto holder = hold();
    auto clock = std::make_shared<qel::threads::ManualClock>();
    qel::threads::ScopedClock scoped(clock);
    ::testing::internal::CaptureStderr();
    // The compile waits on the manual clock, so it needs its own thread while this one moves the
    // time forward.
    auto args = std::async(std::launch::async, [&] { return swd::compile_args({"--project-dir", p}); });
    for (double t = 0; args.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;) {
      // Time moves only while someone sleeps on the clock. The short real wait then returns to the
      // loop condition, so the loop also ends when the compile finishes without sleeping again.
      if (!clock->wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;  // not waiting (yet)
      // With steps of 0.5 the holder is killed when t reaches 2.0, after four advances. wait()
      // makes sure that the process is gone, and its lock with it, before the next advance wakes
      // the compile for another try.
      if (c.release_after >= 0 && t >= c.release_after && holder) {
        holder->signal(SIGKILL);
        holder->wait();
        holder.reset();
      }
      clock->advance(qel::threads::Duration(0.5));
      t += 0.5;
    }
    const Args got = args.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // In the second case the holder is still running and has to be ended here, or it would outlive
    // the test.
    if (holder) {
      holder->signal(SIGKILL);
      holder->wait();
    }
    if (c.carries_state) {
      EXPECT_EQ(got, (Args{"--project-dir", p, "--vars", with_state}));
      EXPECT_EQ(err, "");
    } else {
      // When the cache stays busy, --vars is left out altogether. That differs from an absent
      // cache, which gives an empty state object.
      EXPECT_EQ(got, (Args{"--project-dir", p}));
      EXPECT_THAT(err, ::testing::StartsWith("WARNING: compiling without qel_incremental_state — "));
      EXPECT_THAT(err, HasSubstr("cache.duckdb"));
      // One line end means a single warning, not one for each retry.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}
#endif

TEST_F(SpanworksTest, CompileCommandCarriesTheVariables) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  env.set("QEL_DBT", script_dbt(dir, "exit 3"));
  // dbt's exit status 3 becomes the verb's own, and the logged line shows the profiles directory
  // added although it was not typed.
  EXPECT_EQ(
      qel::cli::main::dispatch({"compile", "--project-dir", dir.path(), "--select", "orders", "--vars", "{a: 1}"}), 3);
  EXPECT_EQ(calls(dir), "compile|--profiles-dir|" + dir.path() + "|--project-dir|" + dir.path() +
                            "|--select|orders|--vars|{\"a\": 1, \"qel_incremental_state\": {}}|\n");
  // The log is emptied so that the next check sees the second call alone.
  write_file(dir / "calls", "");
  // Variables that do not parse reach dbt as typed, without the state, so dbt itself can report
  // the mistake.
  EXPECT_EQ(qel::cli::main::dispatch({"compile", "--project-dir", dir.path(), "--vars", "{a: [1"}), 3);
  EXPECT_EQ(calls(dir), "compile|--profiles-dir|" + dir.path() + "|--project-dir|" + dir.path() + "|--vars|{a: [1|\n");
}
