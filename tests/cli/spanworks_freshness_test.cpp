// Source freshness: criteria, foreign sources, timestamps and status, measurement on real file
// databases and PostgreSQL, the merged sources.json and the verb itself.
#include "spanworks_test_support.hpp"

// ---- source freshness ----

TEST(Freshness, CriterionSecondsAndMatches) {
  // A `want` of nullopt means the criterion sets no threshold at all, which is different from a
  // threshold of zero seconds.
  struct Case {
    Value c;
    std::optional<double> want;
  };
  // Seconds are count times period, so 12 hours give 12 * 3600 = 43200. A missing period and the
  // unlisted "week" both count as hours: 3 gives 10800, and 2 weeks give 7200, not 1209600. A zero
  // or null count switches the criterion off, while a negative one is kept as it is. A count given
  // as text is trimmed and parsed, so " 1.5 " minutes is 90.
  const std::vector<Case> cases = {
      {{{"count", 12}, {"period", "hour"}}, 43200.0},
      {{{"count", 30}, {"period", "minute"}}, 1800.0},
      {{{"count", 1}, {"period", "day"}}, 86400.0},
      {{{"count", 2}, {"period", "week"}}, 7200.0},
      {{{"count", 2}, {"period", "Hour"}}, 7200.0},
      {{{"count", 3}}, 10800.0},
      {{{"count", 0}, {"period", "day"}}, std::nullopt},
      {{{"count", nullptr}}, std::nullopt},
      {{{"count", " 1.5 "}, {"period", "minute"}}, 90.0},
      {{{"count", -1}}, -3600.0},
      {Value(), std::nullopt},
      {Value::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(swd::criterion_seconds(c.c), c.want) << c.c.dump();
  // Text that is no number raises an error instead of quietly turning the criterion off.
  EXPECT_THROW(swd::criterion_seconds({{"count", "many"}}), qel::Error);

  // The `source:` prefix is optional, a bare word may name the whole source, and `*` stands for a
  // whole part. An empty selector, with or without the prefix, matches, and blanks around the text
  // are ignored.
  for (const std::string s : {"source:raw.orders", "raw.orders", "raw", "raw.*", "source:raw", "source:raw.*", "*",
                              "source:*", "source:", "", "  raw.orders  "}) {
    EXPECT_TRUE(swd::matches("raw", "orders", s)) << s;
  }
  // Matching respects case and knows no partial wildcard, other selector method, graph operator or
  // third name part; such selectors simply do not match.
  for (const std::string s : {"RAW.orders", "raw.ord*", "tag:nightly", "raw.orders+", "raw.orders.extra"}) {
    EXPECT_FALSE(swd::matches("raw", "orders", s)) << s;
  }
}

TEST(Freshness, ForeignSources) {
  // Builds one manifest source node. Its last argument has a default, so a case names the
  // timestamp field only when the field itself is under test.
  auto src = [](const std::string& s, const std::string& t, Value meta, Value fresh, Value field = "_loaded_at") {
    return Value{{"unique_id", "source.p." + s + "." + t},
                 {"source_name", s},
                 {"name", t},
                 {"schema", "main"},
                 {"meta", meta},
                 {"freshness", fresh},
                 {"loaded_at_field", field}};
  };
  const Value warn = {{"warn_after", {{"count", 1}, {"period", "hour"}}}};
  // With no `warn_after`, the record must fill that side with nulls; the filter has to come
  // through word for word.
  const Value error_only = {{"error_after", {{"count", 2}, {"period", "day"}}}, {"filter", "x > 1"}};
  Value manifest = {{"sources", Value::object()}};
  auto& s = manifest["sources"];
  // Entries a to g differ in one condition at a time. Of the ones left out below, d names no
  // connection, e has an empty timestamp field, and f has a zero count and so no usable threshold.
  s["a"] = src("raw", "orders", {{"connection", "side"}}, warn);
  s["b"] = src("raw", "items", {{"connection", "side"}}, error_only);
  // This one sits on the connection that the calls below pass as the default, so whether it is
  // foreign depends on that argument alone.
  s["c"] = src("raw", "home", {{"connection", "dev"}}, warn);
  s["d"] = src("raw", "none", Value::object(), warn);
  s["e"] = src("raw", "nofield", {{"connection", "side"}}, warn, "");
  s["f"] = src("raw", "zero", {{"connection", "side"}}, {{"warn_after", {{"count", 0}}}});
  s["g"] = src("crm", "accounts", {{"connection", "pg"}}, warn);
  // Only this source has a table name of its own; the others must fall back to `name`.
  s["g"]["identifier"] = "acct";

  // Reduces records to "source.name" in the order received, so the comparisons below check order
  // as well as membership.
  auto names = [](const std::vector<Value>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
      out.push_back(r["source_name"].get<std::string>() + "." + r["name"].get<std::string>());
    return out;
  };
  EXPECT_TRUE(sw::foreign_freshness_sources(Value::object(), "dev").empty());
  EXPECT_EQ(names(sw::foreign_freshness_sources(manifest, "dev")), (Args{"raw.orders", "raw.items", "crm.accounts"}));
  // Without a known default connection, a source that names any connection counts as foreign, so
  // raw.home joins the list. raw.none stays out, since it names none.
  EXPECT_EQ(names(sw::foreign_freshness_sources(manifest, std::nullopt)),
            (Args{"raw.orders", "raw.items", "raw.home", "crm.accounts"}));
  // Selection and exclusion combine: "raw" keeps orders and items, then the exclusion takes orders
  // away.
  EXPECT_EQ(names(sw::foreign_freshness_sources(manifest, "dev", {"raw"}, {"raw.orders"})), (Args{"raw.items"}));
  // A selection that matches nothing yields an empty list; it must not fall back to selecting
  // everything.
  EXPECT_TRUE(sw::foreign_freshness_sources(manifest, "dev", {"nothing"}).empty());

  const auto records = sw::foreign_freshness_sources(manifest, "dev");
  const Value& items = records[1];
  std::vector<std::string> keys;
  for (const auto& [k, v] : items.items()) keys.push_back(k);
  // The sequence of keys is part of the check, not just their presence. The records built by hand
  // in the measurement tests have this same shape.
  EXPECT_EQ(keys, (Args{"unique_id", "source_name", "name", "connection", "schema", "identifier", "loaded_at_field",
                        "warn_after", "error_after", "filter", "warn_s", "error_s"}));
  // An absent criterion is written as an object with null members, while its computed seconds are
  // plain null.
  EXPECT_EQ(items["warn_after"], (Value{{"count", nullptr}, {"period", nullptr}}));
  EXPECT_TRUE(items["warn_s"].is_null());
  // Two days: 2 * 86400 = 172800.
  EXPECT_EQ(items["error_s"], 172800.0);
  EXPECT_EQ(items["filter"], "x > 1");
  EXPECT_EQ(items["identifier"], "items");
  EXPECT_EQ(records[2]["identifier"], "acct");
}

TEST(Freshness, ParseTimestampsAndStatus) {
  const double noon = 1714564800.0;  // 2024-05-01T12:00:00Z
  EXPECT_EQ(swd::parse_ts("2024-05-01T12:00:00Z"), noon);
  // A timestamp without an offset is read as UTC, so the result does not depend on the machine's
  // time zone.
  EXPECT_EQ(swd::parse_ts("2024-05-01 12:00:00"), noon);
  // 14:00 at two hours ahead of UTC is 12:00 UTC.
  EXPECT_EQ(swd::parse_ts("2024-05-01T14:00:00+02:00"), noon);
  EXPECT_EQ(swd::parse_ts(" 2024-05-01 12:00:00+00:00 "), noon);
  // An offset may be hours only, as PostgreSQL prints it: 07:00:00.5 at -05 is 12:00:00.5 UTC.
  EXPECT_EQ(swd::parse_ts("2024-05-01 07:00:00.5-05"), noon + 0.5);
  // A bare date means its midnight, 43200 seconds before noon.
  EXPECT_EQ(swd::parse_ts("2024-05-01"), noon - 43200.0);
  // Digits past the microsecond are cut off, not rounded: .123456789 ends as .123456, where
  // rounding would give .123457.
  EXPECT_EQ(qel::timefmt::iso_utc(*swd::parse_ts("2024-05-01 12:00:00.123456789")), "2024-05-01T12:00:00.123456+00:00");
  // Text that cannot be read and a JSON null both give nullopt rather than an error, which leaves
  // the caller without an age.
  EXPECT_EQ(swd::parse_ts("yesterday"), std::nullopt);
  EXPECT_EQ(swd::parse_ts(nullptr), std::nullopt);

  const std::optional<double> none;
  // Both limits are exclusive: an age equal to the warn limit still passes, and one equal to the
  // error limit is still only a warning.
  EXPECT_EQ(sw::freshness_status(3600, 3600, 7200), "pass");
  EXPECT_EQ(sw::freshness_status(3600.5, 3600, 7200), "warn");
  EXPECT_EQ(sw::freshness_status(7200, 3600, 7200), "warn");
  EXPECT_EQ(sw::freshness_status(7200.001, 3600, 7200), "error");
  // The error limit works without a warn limit, and in the reverse case, two lines down, a huge
  // age can reach no more than "warn".
  EXPECT_EQ(sw::freshness_status(9000, none, 7200), "error");
  EXPECT_EQ(sw::freshness_status(100, none, 7200), "pass");
  EXPECT_EQ(sw::freshness_status(1e9, 3600, none), "warn");
  // A timestamp in the future gives a negative age, which passes.
  EXPECT_EQ(sw::freshness_status(-50, 3600, 7200), "pass");
  // No age at all, as for a table without rows, is reported as a runtime error and not as a pass.
  EXPECT_EQ(sw::freshness_status(none, 3600, 7200), "runtime error");
}

TEST_F(SpanworksTest, MeasureFreshnessOnFileDatabases) {
  TempDir dir;
  // An inherited value could point the measurement at another profiles.yml than the one of the
  // temporary project.
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  const std::string p = dir.path();
  // The newest `ts` is 13:00:00.25, to check fractions, and the newest `tz` is 11:00 unless a
  // filter picks the first row. `empty_t` stays without rows for the case where there is no
  // maximum.
  duck_exec(dir / "dev.duckdb",
            "CREATE TABLE ev(ts TIMESTAMP, tz TIMESTAMPTZ, k INTEGER);"
            "INSERT INTO ev VALUES (TIMESTAMP '2024-05-01 12:00:00', TIMESTAMPTZ '2024-05-01 10:00:00+00', 1),"
            " (TIMESTAMP '2024-05-01 13:00:00.25', TIMESTAMPTZ '2024-05-01 11:00:00+00', 2);"
            "CREATE TABLE empty_t(ts TIMESTAMP)");
  {
    // The inner block ends this connection before the measurement opens the file, and the commit
    // makes the rows visible to that later connection.
    auto c = qel::federation::haulwright::FileDbConnection::open("sqlite", dir / "side.db");
    c->execute("CREATE TABLE loads(loaded TEXT)");
    // The column is text, so the newest value has to be parsed from a string; ISO text in one
    // format sorts in time order, which makes the first row the maximum.
    c->execute("INSERT INTO loads VALUES ('2024-05-01T12:00:00Z'), ('2024-04-30T12:00:00Z')");
    c->commit();
  }
  // Stands for what `foreign_freshness_sources` returns. `error_s` is null, so old data here can
  // only reach "warn".
  auto record = [](const std::string& conn, const std::string& id, const std::string& field, Value filter = nullptr) {
    return Value{{"unique_id", "source.p.s." + id},
                 {"source_name", "s"},
                 {"name", id},
                 {"connection", conn},
                 {"schema", "main"},
                 {"identifier", id},
                 {"loaded_at_field", field},
                 {"warn_after", {{"count", 1}, {"period", "hour"}}},
                 {"error_after", {{"count", nullptr}, {"period", nullptr}}},
                 {"filter", filter},
                 {"warn_s", 3600.0},
                 {"error_s", nullptr}};
  };
  // One list mixes good and failing sources to show that a failure is recorded in its own result
  // and does not stop the ones after it. Results come back in the order of the records, which the
  // indexes below rely on.
  const auto results = sw::measure_freshness(
      {record("dev", "ev", "ts"), record("dev", "ev", "tz", "k = 1"), record("lake", "x", "ts"),
       record("dev", "empty_t", "ts"), record("side", "loads", "loaded"), record("dev", "missing", "ts")},
      p, std::nullopt);
  // Fatal on purpose, because the lines after it index into the list.
  ASSERT_EQ(results.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : results[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"unique_id", "source_name", "name", "connection", "max_loaded_at", "snapshotted_at",
                        "max_loaded_at_time_ago_in_s", "status", "criteria", "adapter_response", "timing", "thread_id",
                        "execution_time", "error"}));
  // The column has no time zone, so its value is taken as UTC; the quarter second is printed with
  // six digits.
  EXPECT_EQ(results[0]["max_loaded_at"], "2024-05-01T13:00:00.250000+00:00");
  EXPECT_EQ(results[0]["status"], "warn");
  EXPECT_TRUE(results[0]["error"].is_null());
  EXPECT_EQ(results[0]["thread_id"], "qel-federation");
  EXPECT_EQ(results[0]["criteria"]["warn_after"], (Value{{"count", 1}, {"period", "hour"}}));
  // The filter leaves only the row with k = 1, so 10:00 is the answer although the table holds
  // 11:00.
  EXPECT_EQ(results[1]["max_loaded_at"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(results[1]["criteria"]["filter"], "k = 1");
  EXPECT_EQ(results[2]["status"], "runtime error");
  EXPECT_EQ(results[2]["error"],
            "QueryError: 'lake' is a s3 bucket/filesystem connection — it has no SQL engine to preview on");
  // An empty table has the same status as a failed query, but a null error. That null is what
  // tells "no rows" from "could not measure".
  EXPECT_EQ(results[3]["status"], "runtime error");
  EXPECT_TRUE(results[3]["error"].is_null());
  EXPECT_TRUE(results[3]["max_loaded_at_time_ago_in_s"].is_null());
  EXPECT_EQ(results[4]["max_loaded_at"], "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(results[4]["status"], "warn");
  // The rest of the message comes from the engine, so only the prefix is fixed here.
  EXPECT_THAT(results[5]["error"].get<std::string>(), testing::StartsWith("QueryError: "));
  // Age is counted from the moment of the run and grows with time, so the check is a lower bound
  // of 30 days rather than an exact figure.
  const double age = results[4]["max_loaded_at_time_ago_in_s"].get<double>();
  EXPECT_GT(age, 3600.0 * 24 * 30);
}

#ifdef QEL_SLING_STANDIN
TEST_F(SpanworksTest, MeasureFreshnessOnPostgres) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
  write_project(dir);
  qel::integration::linkwright::Linkwright mapper(dir.path());
  const std::string url = mapper.map_to_sling_url("shop", "pg").url;
  qel::federation::haulwright::Haulwright h(std::string(QEL_SLING_STANDIN));
  // The table lives on a shared server and may be left from an interrupted run, hence the drop
  // first. Setup is fatal on failure, since measuring would then say nothing. 14:00+02 is 12:00
  // UTC.
  ASSERT_TRUE(h.exec_on_target(url,
                               "DROP TABLE IF EXISTS fr_ev; CREATE TABLE fr_ev(ts timestamp, tz timestamptz, k int);"
                               " INSERT INTO fr_ev VALUES ('2024-05-01 12:00:00', '2024-05-01 14:00:00+02', 1),"
                               " ('2024-05-02 12:00:00', '2024-05-02 12:00:00+00', 2)")
                  .ok);
  // Both limits are set here, so data older than 86400 seconds must come out as "error" and not
  // "warn".
  auto record = [](const std::string& field, Value filter) {
    return Value{{"unique_id", "source.p.s.fr_ev"},
                 {"source_name", "s"},
                 {"name", "fr_ev"},
                 {"connection", "pg"},
                 {"schema", "public"},
                 {"identifier", "fr_ev"},
                 {"loaded_at_field", field},
                 {"warn_after", {{"count", 1}, {"period", "hour"}}},
                 {"error_after", {{"count", 1}, {"period", "day"}}},
                 {"filter", filter},
                 {"warn_s", 3600.0},
                 {"error_s", 86400.0}};
  };
  // The first record is filtered down to the May 1 row; the second has a null filter and sees the
  // newer May 2 row.
  const auto results = sw::measure_freshness({record("ts", "k = 1"), record("tz", nullptr)}, dir.path(), std::nullopt);
  EXPECT_EQ(results[0]["max_loaded_at"], "2024-05-01T12:00:00+00:00") << results[0].dump();
  EXPECT_EQ(results[0]["status"], "error");
  EXPECT_EQ(results[1]["max_loaded_at"], "2024-05-02T12:00:00+00:00") << results[1].dump();
  // The checks above are non-fatal, so this cleanup runs even when one of them fails.
  h.exec_on_target(url, "DROP TABLE fr_ev");
}
#endif

TEST(Freshness, MergeSourcesJson) {
  TempDir dir;
  // Carries two members that must not reach the file, the connection and a null error, plus a
  // non-ASCII name to check escaping.
  const Value a = {{"unique_id", "source.p.crm.accounts"},
                   {"source_name", "crm\u00e9"},
                   {"name", "accounts"},
                   {"connection", "pg"},
                   {"status", "pass"},
                   {"thread_id", "qel-federation"},
                   {"error", nullptr}};
  // Created: folder made, members in order.
  const std::string created = dir / "new/deeper/sources.json";
  swd::merge_sources_json(created, {a});
  const std::string text = read_file(created);
  // The file stays plain ASCII: the accented letter is written as a JSON escape and becomes the
  // letter again when parsed.
  EXPECT_THAT(text, HasSubstr("crm\\u00e9"));
  EXPECT_NE(text.back(), '\n');
  Value doc = qel::parse_json(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"metadata", "results", "elapsed_time"}));
  EXPECT_EQ(doc["metadata"]["dbt_schema_version"], "https://schemas.getdbt.com/dbt/sources/v3.json");
  // The pattern has no dot, so the time must be in whole seconds.
  EXPECT_THAT(doc["metadata"]["generated_at"].get<std::string>(), testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));
  // The number must keep its decimal form even when it is zero; 0 instead of 0.0 would fail here.
  EXPECT_TRUE(doc["elapsed_time"].is_number_float());
  EXPECT_EQ(doc["results"], (Value::array({{{"unique_id", "source.p.crm.accounts"},
                                            {"source_name", "crm\u00e9"},
                                            {"name", "accounts"},
                                            {"status", "pass"},
                                            {"thread_id", "qel-federation"}}})));

  // dbt's own results first and unchanged; an old entry of a re-measured source moves to the end.
  const std::string path = dir / "sources.json";
  // Holds an unrelated result, a stale one for the source about to be merged, and one without a
  // `unique_id`, which can never be matched and so has to survive.
  const Value dbt = {{"metadata", {{"dbt_schema_version", "v3"}, {"generated_at", "then"}, {"invocation_id", "i"}}},
                     {"results", Value::array({{{"unique_id", "source.p.raw.one"}, {"status", "pass"}},
                                               {{"unique_id", "source.p.crm.accounts"}, {"status", "error"}},
                                               {{"status", "no id"}}})},
                     {"elapsed_time", 1.25},
                     {"other", true}};
  write_file(path, dbt.dump());
  swd::merge_sources_json(path, {a});
  doc = qel::parse_json(read_file(path));
  EXPECT_EQ(doc["metadata"], dbt["metadata"]);
  EXPECT_EQ(doc["elapsed_time"], 1.25);
  EXPECT_EQ(doc["other"], true);
  // Three entries less the stale one plus the new one makes three again; the two kept ones close
  // up and hold their order.
  ASSERT_EQ(doc["results"].size(), 3u);
  EXPECT_EQ(doc["results"][0], dbt["results"][0]);
  EXPECT_EQ(doc["results"][1], dbt["results"][2]);
  EXPECT_EQ(doc["results"][2]["status"], "pass");

  // Invalid JSON is replaced; a top-level list fails and leaves the file as it was.
  write_file(path, "{\"results\": [");
  swd::merge_sources_json(path, {a});
  EXPECT_EQ(qel::parse_json(read_file(path))["results"].size(), 1u);
  // This is valid JSON of the wrong shape, so unlike the truncated text above it is refused, and
  // refused before anything is written.
  write_file(path, "[1, 2]");
  EXPECT_THROW(swd::merge_sources_json(path, {a}), qel::Error);
  EXPECT_EQ(read_file(path), "[1, 2]");
  write_file(path, "{\"results\": [\"x\"]}");
  EXPECT_THROW(swd::merge_sources_json(path, {a}), qel::Error);
  EXPECT_THROW(swd::merge_sources_json(path, {Value{{"name", "x"}}}), qel::Error);
}

TEST_F(SpanworksTest, SourceFreshnessVerb) {
  TempDir dir;
  env.unset("DBT_PROFILES_DIR");
  write_project(dir);
  const std::string p = dir.path();
  // The script in place of dbt exits with the number in the file `rc`, or 0 while there is none,
  // so a later step can change dbt's outcome by writing that file.
  env.set("QEL_DBT", script_dbt(dir, "exit $(cat '" + (dir / "rc") + "' 2>/dev/null || echo 0)"));
  // 90 minutes lies between the one-hour warn limit and the one-day error limit, so this table
  // warns; the empty one ends as an error.
  duck_exec(dir / "dev.duckdb",
            "CREATE TABLE fresh_t(ts TIMESTAMPTZ); INSERT INTO fresh_t VALUES (now() - INTERVAL 90 MINUTE);"
            "CREATE TABLE empty_t(ts TIMESTAMP)");
  auto source = [](const std::string& s, const std::string& t, const std::string& conn, const std::string& ident) {
    Value node = {
        {"unique_id", "source.shop." + s + "." + t},
        {"source_name", s},
        {"name", t},
        {"schema", "main"},
        {"identifier", ident},
        {"loaded_at_field", "ts"},
        {"freshness",
         {{"warn_after", {{"count", 1}, {"period", "hour"}}}, {"error_after", {{"count", 1}, {"period", "day"}}}}}};
    // Without `meta` the source belongs to the default connection and is left to dbt.
    if (!conn.empty()) node["meta"] = {{"connection", conn}};
    return node;
  };
  Value manifest = {{"nodes", Value::object()}, {"sources", Value::object()}};
  manifest["sources"]["source.shop.raw.home"] = source("raw", "home", "", "fresh_t");
  write_file(dir / "target/manifest.json", qel::json_text(manifest));

  // Runs the verb through the dispatcher with both output streams captured, so code, output and
  // messages can be compared together.
  auto run = [&](Args args) {
    Args argv = {"source"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = qel::cli::main::dispatch(argv);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return std::make_tuple(rc, out, err);
  };
  // Nothing foreign: dbt gets the command as typed, with the project's profiles.yml (qel runs
  // elsewhere).
  EXPECT_EQ(run({"freshness", "--project-dir", p}), std::make_tuple(0, std::string(), std::string()));
  // The log holds one line per dbt call, each argument followed by a bar. It shows that qel adds
  // `--profiles-dir` right after the subcommand.
  EXPECT_EQ(calls(dir), "source|freshness|--profiles-dir|" + p + "|--project-dir|" + p + "|\n");
  // (The dispatcher answers `qel source --help` with qel's own help; the verb itself passes it on.)
  for (const Args& typed :
       {Args{"source"}, Args{"source", "--help"}, Args{"source", "--project-dir", p, "freshness"}}) {
    // The log is appended to, so it is emptied to leave just this pass's call.
    write_file(dir / "calls", "");
    EXPECT_EQ(sw::source_cli(typed), 0);
    EXPECT_EQ(calls(dir), qel::text::join(typed, "|") + "|\n");
  }
  // With nothing measured by qel, no results file is created.
  EXPECT_FALSE(qel::paths::exists(dir / "target/sources.json"));

  // Two foreign sources: announced, excluded from dbt's run, measured, printed and merged.
  manifest["sources"]["source.shop.crm.accounts"] = source("crm", "accounts", "dev2", "fresh_t");
  manifest["sources"]["source.shop.ops.events"] = source("ops", "events", "dev2", "empty_t");
  write_file(dir / "target/manifest.json", qel::json_text(manifest));
  // dev2 is a second name for the same DuckDB file. That is enough to make a source foreign,
  // because connections are compared by name.
  write_file(dir / "profiles.yml", read_file(dir / "profiles.yml") +
                                       "    dev2:\n      type: duckdb\n      path: " + (dir / "dev.duckdb") + "\n");
  write_file(dir / "calls", "");
  auto [rc, out, err] = run({"freshness", "--project-dir", p, "--select", "source:crm", "source:ops", "source:raw"});
  // dbt itself gave 0 here; the 1 comes from ops.events, whose table has no rows.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(err,
            "2 source(s) declared on non-default connections are measured on their own engines: "
            "crm.accounts (dev2), ops.events (dev2)\n");
  // The user's selection goes to dbt untouched, and the foreign sources are taken out by the added
  // `--exclude`, leaving source:raw for dbt to measure.
  EXPECT_EQ(calls(dir),
            "source|freshness|--profiles-dir|" + p + "|--project-dir|" + p +
                "|--select|source:crm|source:ops|source:raw|--exclude|source:crm.accounts|source:ops.events|\n");
  auto lines = qel::text::splitlines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // 90 minutes is printed as 1.5h.
  EXPECT_THAT(lines[0],
              testing::MatchesRegex("1 of 2 WARN freshness of crm\\.accounts on dev2 \\[WARN in [0-9.]+s\\] — "
                                    "max 20[0-9T:.-]+\\+00:00 · 1\\.5h ago"));
  // The "runtime error" status is shown as ERROR, with "no rows" in place of a timestamp and age.
  EXPECT_THAT(lines[1], testing::MatchesRegex(
                            "2 of 2 ERROR freshness of ops\\.events on dev2 \\[ERROR in [0-9.]+s\\] — no rows"));
  Value merged = qel::parse_json(read_file(dir / "target/sources.json"));
  EXPECT_EQ(merged["results"].size(), 2u);

  // dbt's non-zero code wins, and the file is still merged (at the -o path); warn only gives 0.
  write_file(dir / "rc", "2");
  // With the empty table gone, what is left only warns, so a non-zero code can come from dbt
  // alone.
  manifest["sources"].erase("source.shop.ops.events");
  write_file(dir / "target/manifest.json", qel::json_text(manifest));
  std::remove((dir / "calls").c_str());
  // The output path lies in a folder that does not exist yet, so the merge has to create it.
  std::tie(rc, out, err) = run({"snapshot-freshness", "--project-dir", p, "-o", dir / "out/fresh.json"});
  EXPECT_EQ(rc, 2);
  // The older spelling reaches dbt as the one it takes.
  EXPECT_THAT(calls(dir), testing::StartsWith("source|freshness|--profiles-dir|"));
  EXPECT_EQ(qel::parse_json(read_file(dir / "out/fresh.json"))["results"].size(), 1u);
  // With dbt succeeding again, the remaining warning must not turn into a failing exit code.
  write_file(dir / "rc", "0");
  std::tie(rc, out, err) = run({"freshness", "--project-dir", p});
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(out, HasSubstr("1 of 1 WARN freshness of crm.accounts"));
}
