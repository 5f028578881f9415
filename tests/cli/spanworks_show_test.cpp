// The show, retry and clone verbs' own steps: reference patterns, compiled SQL, name resolution,
// the retry plan and its refusals, and what clone skips and runs.
#include "spanworks_test_support.hpp"

#include <chrono>
#include <filesystem>

// ---- show ----

TEST(Show, ReferencePatterns) {
  struct Case {
    std::string sql;
    std::vector<std::string> names;  // the model each recognised ref names
  };
  // Group 4 is the second argument and is set only in the two-argument form, where the first is
  // the package. With one argument the model is in group 2: ref('pkg', 'orders') and ref('orders')
  // both give orders.
  auto names_of = [](const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& m : sw::REF_RE().finditer(sql)) out.push_back(m.groups[4] ? *m.groups[4] : m.str(2));
    return out;
  };
  // Blanks and line breaks inside the braces are accepted. A version argument, a space before the
  // parenthesis, quotes that do not pair, a whitespace-control dash and a filter each make the
  // reference unrecognised, so it yields no name.
  const std::vector<Case> cases = {
      {"{{ ref('pkg', 'orders') }}", {"orders"}},
      {"{{ref('orders')}}", {"orders"}},
      {"{{\n  ref(\n 'orders'\n )\n}}", {"orders"}},
      {"{{ ref(\"a\", 'b') }} {{ ref('c') }}", {"b", "c"}},
      {"{{ ref('orders', v=2) }}", {}},
      {"{{ ref ('orders') }}", {}},
      {"{{ ref('orders\") }}", {}},
      {"{{- ref('orders') }}", {}},
      {"{{ ref('orders') | upper }}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(c.sql), c.names) << c.sql;
  // The two arguments may use different quotes, as long as each is closed by the one that opened
  // it.
  auto m = sw::SOURCE_RE().search("x {{ source('crm', \"accounts\") }} y");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(2), "crm");
  EXPECT_EQ(m->str(4), "accounts");
  // A source needs both of its names; one argument is no match.
  EXPECT_FALSE(sw::SOURCE_RE().search("{{ source('crm') }}"));
}

// What show takes is what its help lists; anything else is a usage error before anything runs.
TEST(Show, RefusesAnOptionNeitherItNorDbtsShowTakes) {
  using Args = std::vector<std::string>;
  // Every option the help lists is taken, with a value where it takes one.
  for (const auto& entry : qel::cli::relayaid::listed_options("show"))
    for (const auto& name : entry.names) {
      // The placeholder value is given only to options that take one. Given to a switch, it would
      // be a stray word and blur what is being checked.
      const Args args = entry.takes_value ? Args{name, "v", "--select", "m"} : Args{name, "--select", "m"};
      EXPECT_EQ(swd::unknown_show_options(args), Args{}) << name;
    }
  // Each pair is the arguments and the ones reported. An option's value is skipped even when it
  // looks like an option, as "-1" after `--limit` or "--not-an-option" after `--inline`. An
  // unknown option is reported without its `=value` part, so "--outpt=json" becomes "--outpt", and
  // nothing after a bare `--` is examined.
  const std::vector<std::pair<Args, Args>> cases = {
      {{"--select", "m", "--taget", "pg"}, {"--taget"}},
      {{"--select", "m", "--limt", "2"}, {"--limt"}},
      {{"--select=m", "--limit=2", "-t", "pg", "--inline", "--not-an-option"}, {}},
      {{"--limit", "-1", "-sm", "-tpg", "-qd"}, {}},  // values glued to short names, short switches together
      {{"--select", "a", "b", "-z", "--output=json", "--outpt=json"}, {"-z", "--outpt"}},
      {{"--select", "m", "--", "--anything"}, {}},
      {{"--lim", "2"}, {"--lim"}},  // dbt takes no abbreviation
  };
  for (const auto& [args, unknown] : cases)
    EXPECT_EQ(swd::unknown_show_options(args), unknown) << ::testing::PrintToString(args);

  // From the binary: the usage error, and no dbt started.
  TempDir dir;
  // The script leaves a file behind as soon as it starts, so the absence of that file proves dbt
  // was never run.
  write_file(dir / "dbt.sh", "echo started > \"$RECORD\"\n");
  const auto r = qel::testing::run_qel({"show", "--select", "m", "--taget", "pg", "--limt", "2"},
                                       {{"QEL_DBT", "/bin/sh " + dir.path() + "/dbt.sh"}, {"RECORD", dir / "rec"}});
  EXPECT_EQ(r.code, 2);
  // Both misspellings come in one message, in the order typed; the words after them, pg and 2, are
  // not listed as unknown.
  EXPECT_EQ(r.err, "usage: qel show [OPTIONS]\nqel show: error: unrecognized arguments: --taget --limt\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(qel::paths::exists(dir / "rec"));
}

TEST(Show, CompiledInline) {
  // The SQL begins on the line after the marker and ends at the next line that starts with a clock
  // time, even an indented one, so the later "x" is not picked up. Colour codes do not hide the
  // marker, and the blank line inside the query is kept.
  EXPECT_EQ(swd::compiled_inline(
                "\x1b[0m12:00:00  Compiled inline node is:\x1b[0m\nselect 1\n\nfrom t\n  12:00:01  Done\nx\n"),
            "select 1\n\nfrom t");
  // Text on the marker's own line is not part of the SQL.
  EXPECT_EQ(swd::compiled_inline("12:00:00  Compiled inline node is: tail\nselect 2\n"), "select 2");
  // Without the marker there is no SQL, even if a line looks like a query; a marker followed by
  // nothing but blanks counts as none too.
  EXPECT_EQ(swd::compiled_inline("12:00:00  Running\nselect 1\n"), std::nullopt);
  EXPECT_EQ(swd::compiled_inline("Compiled inline node is:\n\n12:00:01  Done\n"), std::nullopt);
}

TEST(Show, CompiledSqlPrefersTheProjectsOwnPackage) {
  TempDir dir;
  const std::string p = dir.path();
  // The project name read from here decides which folder under target/compiled is preferred.
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\n");
  EXPECT_EQ(swd::compiled_sql(p, "orders"), std::nullopt);
  // aaa_pkg sorts before shop, so taking the first match in name order would keep returning the
  // package's file once the project has its own.
  write_file(dir / "target/compiled/aaa_pkg/models/orders.sql", "from the package");
  // This file is in the project's folder but not below a `models` folder, so the package's model
  // is still the answer.
  write_file(dir / "target/compiled/shop/analyses/orders.sql", "not a model");
  EXPECT_EQ(swd::compiled_sql(p, "orders"), "from the package");
  write_file(dir / "target/compiled/shop/models/marts/orders.sql", "from the project");
  EXPECT_EQ(swd::compiled_sql(p, "orders"), "from the project");
  // The file name must match in full; "order" does not find orders.sql.
  EXPECT_EQ(swd::compiled_sql(p, "order"), std::nullopt);
  // A project folder inside a folder named "models": every folder below the root qualifies.
  TempDir outer;
  const std::string q = outer / "models/proj";
  write_file(q + "/dbt_project.yml", "name: proj\n");
  write_file(q + "/target/compiled/proj/analyses/x.sql", "found");
  EXPECT_EQ(swd::compiled_sql(q, "x"), "found");
}

TEST_F(SpanworksTest, ResolveNames) {
  TempDir dir;
  // Mimics real `dbt ls` output, with a log line to be ignored, a name padded with blanks, and
  // raw_orders, which the manifest below lists as a seed.
  write_file(dir / "ls.out", "12:00:00  Running with dbt\ncustomers\n orders \nraw_orders\n");
  // Output and exit code come from files, so each step can change what `dbt ls` answers without a
  // new script.
  env.set("QEL_DBT", script_dbt(dir, "cat '" + (dir / "ls.out") + "'; exit $(cat '" + (dir / "ls.rc") +
                                         "' 2>/dev/null || echo 0)"));
  Value manifest = {{"nodes",
                     {{"model.shop.orders", {{"name", "orders"}}},
                      {"model.other.customers", {{"name", "customers"}}},
                      {"seed.shop.raw_orders", {{"name", "raw_orders"}}}}}};
  EXPECT_TRUE(swd::resolve_names({}, manifest, {}).empty());
  // A plain model name is answered from the manifest and repeats collapse into one. The empty log
  // on the next line shows that dbt was not asked.
  EXPECT_EQ(swd::resolve_names({"orders", "orders"}, manifest, {}), (Args{"orders"}));
  EXPECT_EQ(calls(dir), "");
  // customers is known from the manifest, so only +orders is sent to dbt. The listing repeats
  // customers, which is not added twice, and its seed raw_orders is dropped. Of the extra
  // arguments, the target and variables travel because they can change what dbt resolves; -x does
  // not.
  EXPECT_EQ(swd::resolve_names({"customers", "+orders"}, manifest, {"--target", "prod", "--vars", "{a: 1}", "-x"}),
            (Args{"customers", "orders"}));
  EXPECT_EQ(calls(dir), "ls|--resource-type|model|--output|name|--select|+orders|--target|prod|--vars|{a: 1}|\n");
  // When dbt lists no names, the selectors come back as typed instead of an empty list.
  write_file(dir / "ls.out", "12:00:00  nothing\n");
  EXPECT_EQ(swd::resolve_names({"tag:nightly", "Orders"}, manifest, {}), (Args{"tag:nightly", "Orders"}));
  write_file(dir / "ls.out", "orders\n");
  // A failing dbt is not believed even though it printed a name: orders is in the output but not
  // in the result.
  write_file(dir / "ls.rc", "2");
  EXPECT_EQ(swd::resolve_names({"path:models/x"}, manifest, {}), (Args{"path:models/x"}));
  EXPECT_EQ(swd::resolve_names({"orders"}, Value::object(), {}), (Args{"orders"}));
  // Nodes given as a list instead of an object are an error, not an empty manifest.
  EXPECT_THROW(swd::resolve_names({"x"}, Value{{"nodes", {1, 2}}}, {}), qel::Error);
}

// ---- retry ----

TEST(Retry, Plan) {
  // Leaves `args` out entirely when none are given, which is a different input from an `args`
  // whose `which` is empty.
  auto results = [](Value entries, Value args = nullptr) {
    Value r = {{"results", entries}};
    if (!args.is_null()) r["args"] = args;
    return r;
  };
  using Plan = std::pair<std::string, std::vector<std::string>>;
  // With no recorded command, or an empty one, the plan falls back to "run".
  EXPECT_EQ(sw::retry_plan(results(Value::array()), std::nullopt), (Plan{"run", {}}));
  EXPECT_EQ(sw::retry_plan(results(Value::array(), {{"which", ""}}), std::nullopt), (Plan{"run", {}}));
  // Statuses are compared without regard to case. Two versions of customers collapse into one
  // name, an id with fewer than three parts is kept whole, and an entry without an id is passed
  // over. The model named "--select" is dropped, since dbt would read it as an option. Successes
  // and warnings are not retried.
  const Value entries = {
      {{"status", "Error"}, {"unique_id", "model.shop.orders"}},
      {{"status", "success"}, {"unique_id", "model.shop.fine"}},
      {{"status", "SKIPPED"}, {"unique_id", "model.shop.customers.v2"}},
      {{"status", "skipped"}, {"unique_id", "model.shop.customers.v3"}},
      {{"status", "fail"}, {"unique_id", "model.orders"}},
      {{"status", "runtime error"}, {"unique_id", "bare"}},
      {{"status", "partial success"}},
      {{"status", "warn"}, {"unique_id", "test.shop.t1"}},
      {{"status", "error"}, {"unique_id", "model.shop.--select"}},
      {{"status", "error"}, {"unique_id", "test.shop.unique_orders_id.abc"}},
  };
  const Value manifest = {{"nodes", {{"test.shop.unique_orders_id.abc", {{"name", "unique_orders_id"}}}}}};
  EXPECT_EQ(sw::retry_plan(results(entries, {{"which", "build"}}), manifest),
            (Plan{"build", {"orders", "customers", "model.orders", "bare", "unique_orders_id"}}));
  // Without a manifest the name is the third part of the id, so test.shop.unique_orders_id.abc
  // still gives unique_orders_id.
  EXPECT_EQ(sw::retry_plan(results(entries), std::nullopt).second,
            (std::vector<std::string>{"orders", "customers", "model.orders", "bare", "unique_orders_id"}));
}

TEST_F(SpanworksTest, RetryRefusalsAndDispatch) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  // An unusual code, so that a 7 further down can only have come from dbt.
  env.set("QEL_DBT", script_dbt(dir, "exit 7"));
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  const std::string p = dir.path();
  auto retry = [&](Args extra) {
    Args argv = {"retry", "--project-dir", p};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = qel::cli::main::dispatch(argv);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return std::make_tuple(rc, out, err);
  };
  // A missing results file is a failure with a message on the error stream, not a silent success.
  EXPECT_EQ(retry({}),
            std::make_tuple(
                1, std::string(),
                std::string("nothing to retry — target/run_results.json does not exist (no previous run here)\n")));
  const std::string rr = dir / "target/run_results.json";
  write_file(rr, "{oops");
  auto [rc, out, err] = retry({});
  EXPECT_EQ(rc, 1);
  // What follows the prefix is the parser's own wording, so only the start is compared.
  EXPECT_THAT(err, testing::StartsWith("cannot read " + rr + ": "));
  // All three are valid JSON, but the wrong kind at the top, inside the list, or in place of the
  // list. They share one message.
  for (const std::string bad : {"[1]", "{\"results\": [1]}", "{\"results\": {\"a\": 1}}"}) {
    write_file(rr, bad);
    EXPECT_EQ(retry({}), std::make_tuple(1, std::string(), "cannot read " + rr + ": not a run results object\n"))
        << bad;
  }
  // The check for failed nodes comes before the check of the command: run-operation cannot be
  // retried, yet with nothing failed the answer is a plain success.
  write_file(
      rr, "{\"args\": {\"which\": \"run-operation\"}, \"results\": [{\"status\": \"success\", \"unique_id\": \"x\"}]}");
  EXPECT_EQ(
      retry({}),
      std::make_tuple(
          0, std::string("Nothing to retry — the previous `qel run-operation` left no failed or skipped nodes.\n"),
          std::string()));
  // A misspelt option is a usage error even when there is nothing to retry.
  const auto bogus = qel::testing::run_qel({"retry", "--project-dir", p, "--bogus"});
  EXPECT_EQ(bogus.code, 2) << bogus.out << bogus.err;
  EXPECT_THAT(bogus.err, testing::HasSubstr("qel retry: error: unrecognized arguments: --bogus"));
  EXPECT_EQ(bogus.out, "");
  // The same command with one failed node now reaches the refusal.
  write_file(
      rr, "{\"args\": {\"which\": \"run-operation\"}, \"results\": [{\"status\": \"error\", \"unique_id\": \"x\"}]}");
  EXPECT_EQ(retry({}),
            std::make_tuple(
                1, std::string(),
                std::string(
                    "cannot retry a `qel run-operation` — retry covers run, build, seed, snapshot, test, compile\n")));
  // None of the cases so far may have started dbt.
  EXPECT_EQ(calls(dir), "");

  // The example: dbt gets the generated selection, then the user's arguments.
  write_file(rr,
             "{\"args\": {\"which\": \"build\"}, \"results\": ["
             "{\"status\": \"error\", \"unique_id\": \"model.shop.orders\"},"
             "{\"status\": \"skipped\", \"unique_id\": \"model.shop.customers\"}]}");
  // The exit code is dbt's own, handed through.
  EXPECT_EQ(retry({"--target", "prod"}),
            std::make_tuple(7, std::string("Retrying 2 node(s) from the previous `qel build`: orders, customers\n"),
                            std::string()));
  EXPECT_EQ(calls(dir), "build|--select|orders|customers|--project-dir|" + p + "|--target|prod|\n");

  // The previous run's target, variables and full refresh travel unless the user names their own.
  write_file(dir / "calls", "");
  write_file(rr,
             "{\"args\": {\"which\": \"run\", \"target\": \"prod\", \"vars\": {\"a\": 1}, \"full_refresh\": true},"
             " \"results\": [{\"status\": \"error\", \"unique_id\": \"model.shop.orders\"}]}");
  // Written after the retried build failed: its time told, not taken from a clock coarser than the
  // journal's.
  std::filesystem::last_write_time(rr, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  // The user's own `--select` follows the generated one and does not remove it. The recorded
  // variables are passed as JSON text.
  std::get<0>(retry({"--select", "x"}));
  EXPECT_EQ(calls(dir),
            "run|--select|orders|--project-dir|" + p + "|--select|x|--target|prod|--vars|{\"a\": 1}|--full-refresh|\n");
  write_file(dir / "calls", "");
  // The short `-t` and the joined `--vars=` both count as the user naming their own, so neither
  // prod nor the old variables are added, and `--full-refresh` is not doubled.
  std::get<0>(retry({"-t", "dev", "--vars={b: 2}", "--full-refresh"}));
  EXPECT_EQ(calls(dir), "run|--select|orders|--project-dir|" + p + "|-t|dev|--vars={b: 2}|--full-refresh|\n");
}

// A journaled dbt command that failed without writing target/run_results.json (at parse, at
// connect) ran no node: retry says so and runs nothing, whatever an earlier file holds; once dbt
// writes the file again, it is read as before.
TEST_F(SpanworksTest, RetryAfterACommandThatFailedBeforeAnyNode) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  // The script fails without writing any results file, like a dbt that stops at parse.
  env.set("QEL_DBT", script_dbt(dir, "exit 2"));
  const std::string p = dir.path();
  auto dispatch = [&](const Args& argv) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = qel::cli::main::dispatch(argv);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return std::make_tuple(rc, out, err);
  };
  const std::string rr = dir / "target/run_results.json";
  // Holds one success, so if it is read the answer is "nothing to retry" with code 0. That keeps
  // it apart from the refusal, which gives 1.
  const std::string earlier = R"({"args": {"which": "run"}, "results": [{"status": "success", "unique_id": "x"}]})";
  // The file's time, told rather than taken from a clock coarser than the journal's.
  auto stamp = [&](int seconds_from_now) {
    // A negative number puts the file before the journaled command, a positive one after it.
    std::filesystem::last_write_time(
        rr, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds_from_now));
  };
  // The refusal must be the same whether an older file is lying there or none exists.
  for (const bool with_earlier_file : {true, false}) {
    SCOPED_TRACE(with_earlier_file);
    if (with_earlier_file) {
      write_file(rr, earlier);
      stamp(-5);
    } else {
      std::filesystem::remove(rr);
    }
    // Goes through the dispatcher so that the failed build is journaled; retry has nothing else to
    // learn of it from.
    EXPECT_EQ(std::get<0>(dispatch({"build", "--project-dir", p})), 2);
    // Clears the build's own call, so that an empty log afterwards means retry started nothing.
    write_file(dir / "calls", "");
    EXPECT_EQ(dispatch({"retry", "--project-dir", p}),
              std::make_tuple(1, std::string(),
                              std::string("nothing to retry — the previous `qel build` failed before running any node: "
                                          "run it again in full once what stopped it is mended\n")));
    EXPECT_EQ(calls(dir), "");
  }
  write_file(rr, earlier);
  // Now newer than the failed build, the file counts again, and the message names the `run`
  // recorded in it rather than the journaled build.
  stamp(5);
  EXPECT_EQ(
      dispatch({"retry", "--project-dir", p}),
      std::make_tuple(0, std::string("Nothing to retry — the previous `qel run` left no failed or skipped nodes.\n"),
                      std::string()));
}

// ---- clone ----

TEST_F(SpanworksTest, CloneSkipsAndCommand) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  env.set("QEL_DBT", script_dbt(dir, "exit 5"));
  const std::string p = dir.path();
  // Builds a federation model; an empty target leaves the key out, so the name of its engine has
  // to come from elsewhere.
  auto fed = [](const std::string& name, const std::string& target) {
    Value config = {{"materialized", "f_table"}};
    if (!target.empty()) config["target"] = target;
    return Value{{"name", name}, {"resource_type", "model"}, {"config", config}};
  };
  Value manifest = {{"nodes", Value::object()}};
  // Two packages each have an orders model on a different target, stats has no target, and plain
  // is an ordinary table that clone can handle and so must not be listed.
  manifest["nodes"]["model.shop.stats"] = fed("stats", "");
  manifest["nodes"]["model.shop.orders"] = fed("orders", "warehouse");
  manifest["nodes"]["model.pkg.orders"] = fed("orders", "aaa");
  manifest["nodes"]["model.shop.plain"] = Value{{"name", "plain"}, {"config", {{"materialized", "table"}}}};
  using Skips = std::vector<std::pair<std::string, std::string>>;
  // The pairs are sorted by name and then by target, not by order of entry: aaa comes before
  // warehouse though it was added later. With no target known, the text "its target" fills the
  // gap.
  EXPECT_EQ(sw::clone_skips(manifest, std::nullopt, std::nullopt),
            (Skips{{"orders", "aaa"}, {"orders", "warehouse"}, {"stats", "its target"}}));
  // For a model without a target, the first of the two names wins over the second.
  EXPECT_EQ(sw::clone_skips(manifest, "prod", "dev")[2], (std::pair<std::string, std::string>{"stats", "prod"}));

  // Only the error stream is captured, since that is where the notice about skipped models goes.
  auto clone = [&](Args args) {
    Args argv = {"clone", "--project-dir", p};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::internal::CaptureStderr();
    const int rc = qel::cli::main::dispatch(argv);
    return std::make_pair(rc, testing::internal::GetCapturedStderr());
  };
  // No manifest anywhere: dbt gets the command unchanged.
  EXPECT_EQ(clone({"--state", dir / "nowhere"}), (std::pair<int, std::string>{5, ""}));
  EXPECT_EQ(calls(dir), "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|--state|" + (dir / "nowhere") + "|\n");
  // A state manifest when the project has none, in both spellings; a broken one passes through.
  write_file(dir / "prod-state/manifest.json", qel::json_text(manifest));
  for (const Args& state : {Args{"--state", dir / "prod-state"}, Args{"--state=" + (dir / "prod-state")}}) {
    write_file(dir / "calls", "");
    auto [rc, err] = clone(state);
    EXPECT_EQ(rc, 5);
    // No target was typed, so stats is shown with dev; the two orders models show the targets from
    // their own config.
    EXPECT_EQ(err,
              "3 federation model(s) are not cloned — each lives on its own engine, where only a run lands it: "
              "orders (aaa), orders (warehouse), stats (dev). This build lands none of them: `qel run` and `qel build` "
              "hand f_table and f_incremental models to dbt, which has no such materialization.\n");
    // Exclusion is by model name, one for each skipped node, so orders appears twice.
    EXPECT_EQ(calls(dir), "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|" + qel::text::join(state, "|") +
                              "|--exclude|orders|orders|stats|\n");
  }
  // A manifest that is a list is treated as if there were none: no notice and no added exclusion.
  write_file(dir / "bad-state/manifest.json", "[1]");
  write_file(dir / "calls", "");
  EXPECT_EQ(clone({"--state", dir / "bad-state"}), (std::pair<int, std::string>{5, ""}));
  EXPECT_EQ(calls(dir),
            "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|--state|" + (dir / "bad-state") + "|\n");

  // The project's own manifest decides; the user's own --exclude stays ahead of the added one.
  Value own = {{"nodes", {{"model.shop.plain", {{"name", "plain"}, {"config", {{"materialized", "table"}}}}}}}};
  write_file(dir / "target/manifest.json", qel::json_text(own));
  write_file(dir / "calls", "");
  EXPECT_EQ(clone({"--state", dir / "prod-state", "--exclude", "x"}), (std::pair<int, std::string>{5, ""}));
  EXPECT_EQ(calls(dir), "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|--state|" + (dir / "prod-state") +
                            "|--exclude|x|\n");
  // Removes one of the two orders models, leaving two to skip.
  manifest["nodes"].erase("model.pkg.orders");
  write_file(dir / "target/manifest.json", qel::json_text(manifest));
  write_file(dir / "calls", "");
  // The typed target replaces dev for stats, which has none of its own, while orders keeps
  // warehouse.
  auto [rc, err] = clone({"--exclude", "x", "-t", "side"});
  EXPECT_THAT(err, HasSubstr("2 federation model(s) are not cloned"));
  EXPECT_THAT(err, HasSubstr("orders (warehouse), stats (side)."));
  // The added `--exclude` goes to the very end as a second option, leaving the user's arguments in
  // their place.
  EXPECT_EQ(calls(dir),
            "clone|--profiles-dir|" + p + "|--project-dir|" + p + "|--exclude|x|-t|side|--exclude|orders|stats|\n");
}
