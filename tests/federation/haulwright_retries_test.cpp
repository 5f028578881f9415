// Failure reasons and faces of the tool's runs, and the connect and wake retries on them.
#include "haulwright_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Failure reasons and faces

TEST(HaulwrightReasons, ErrorReasonTable) {
  // Shared by the crash rows below. It is expected for return codes 11, 139 (128 + 11) and 245
  // (-11 as an unsigned byte), since SIGSEGV is signal 11.
  const std::string crash =
      "crashed (SIGSEGV) before logging an error — usually resource exhaustion or a malformed option; retrying the "
      "model often succeeds";
  // Each row pairs raw output with the expected reason. A leading [rc=N] is kept as a prefix, but
  // the same text in mid-line is plain output. A crash code gives the crash text unless the output
  // holds a real error: "[rc=11] fatal:" is a bare marker and gets it, "[rc=-11] fatal: the engine
  // refused" does not. A bare "fatal:" takes up to four "~" lines as context, so "~ six" is
  // dropped, while "~ five failed here" returns as an error line of its own, tilde included. Of
  // six error lines the last four remain.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no output"},
      {"[rc=1] ", "[rc=1] no output"},
      {"[rc=11] Sling CLI | https://slingdata.io\n", "[rc=11] " + crash},
      {"[rc=11] fatal:", "[rc=11] " + crash + "; last output before the crash: fatal:"},
      {"[rc=11] error: relation does not exist", "[rc=11] error: relation does not exist"},
      {"[rc=-11] fatal: the engine refused", "[rc=-11] fatal: the engine refused"},
      {"[rc=139] INF starting", "[rc=139] " + crash},
      {"[rc=245] just text", "[rc=245] " + crash + "; last output before the crash: just text"},
      {"fatal:\n~ could not connect\n~ dial tcp: i/o timeout\n", "fatal: could not connect | dial tcp: i/o timeout"},
      {"fatal:\n~ one\n~ two\n~ three\n~ four\n~ five\n~ six\n", "fatal: one | two | three | four"},
      {"fatal:\n~ one\n~ two\n~ three\n~ four\n~ five failed here\n",
       "fatal: one | two | three | four | ~ five failed here"},
      {"error: bad 1\nerror: bad 2\nerror: bad 3\nerror: bad 4\nerror: bad 5\nerror: bad 6\n",
       "error: bad 3 | error: bad 4 | error: bad 5 | error: bad 6"},
      {"error: e1\n", "no error line found; last output: error: e1"},
      {"ERROR: relation x does not exist\n2024 WRN the task failed badly\n", "ERROR: relation x does not exist"},
      {"\x1b[31mfatal: boom here\x1b[0m\n", "fatal: boom here"},
      {"INF error in info line\nDBG fatal stuff\n", "DBG fatal stuff"},
      {"hello [rc=1] world", "no error line found; last output: hello [rc=1] world"},
      {"ok\n[rc=2] fatal: x\n", "no error line found; last output: ok"},
      {"ORA-00942: table or view does not exist", "ORA-00942: table or view does not exist"},
      {"ora-00942: lower case code", "ora-00942: lower case code"},
      {"some warning: disk failed\njust text",
       "no error line found; last output: some warning: disk failed | just text"},
      {"fatal:\ncontext without tilde\n", "no error line found; last output: fatal: | context without tilde"},
      {"fatal:\n~ ctx\nplain follow\nerror: next one\n", "fatal: ctx | plain follow | error: next one"},
  };
  // The raw output is streamed into the failure message because the loop gives no other hint of
  // which row broke.
  for (const auto& [output, reason] : cases) EXPECT_EQ(Haulwright::error_reason(output), reason) << output;
  // The second argument lowers the number of error lines kept; with 2, the last two of the three
  // remain.
  EXPECT_EQ(Haulwright::error_reason("error: no a1\nerror: no a2\nerror: no a3", 2), "error: no a2 | error: no a3");
  // The INF line is left out of the last output, and the 250 characters before it come through
  // uncut.
  EXPECT_EQ(Haulwright::error_reason(std::string(250, 'x') + "\n" + "INF only"),
            "no error line found; last output: " + std::string(250, 'x'));
  // Here both lines carry INF, so no plain output is left and the last line itself is returned,
  // without the usual lead-in. It is cut to its first 200 characters; a cut from the other end
  // would have kept " INF".
  EXPECT_EQ(Haulwright::error_reason("INF a\n" + std::string(250, 'y') + " INF"), std::string(200, 'y'));

  // A marker word followed by nothing but a colon, space or dash says nothing about the cause.
  // This is what separates a bare "fatal:" from a real error in the crash rows above.
  EXPECT_FALSE(hw::detail::has_substance("fatal:"));
  EXPECT_FALSE(hw::detail::has_substance("error: "));
  EXPECT_FALSE(hw::detail::has_substance("exception -"));
  EXPECT_TRUE(hw::detail::has_substance("error: relation does not exist"));
}

TEST(HaulwrightReasons, FailureFaces) {
  // The same GET error counts against the local address but not against another host, so the
  // address is part of the test.
  EXPECT_TRUE(hw::detail::is_sling_pipe_failure("HTTP GET error on 'http://127.0.0.1:4040/x'"));
  EXPECT_FALSE(hw::detail::is_sling_pipe_failure("HTTP GET error on 'http://example.com:80/'"));
  for (const char* s : {"crashed (SIGSEGV)", "signal SIGSEGV: segmentation", "panic: nil map", "fatal error: oom",
                        "runtime error: index", "goroutine 1 [running]"}) {
    EXPECT_TRUE(hw::detail::is_sling_crash(s)) << s;
  }
  // Crash markers are matched with their case: "panic:" counts, "Panic:" does not.
  EXPECT_FALSE(hw::detail::is_sling_crash("Panic: capital"));
  EXPECT_TRUE(hw::detail::is_accelerator_exec_failure("sqlldr: Bad CPU type in executable"));
  EXPECT_TRUE(hw::detail::is_accelerator_exec_failure("Oracle import error ... LINE 2: x"));
  EXPECT_FALSE(hw::detail::is_accelerator_exec_failure("oracle import error only"));
  EXPECT_TRUE(hw::detail::is_cloud_upload_face("Error executing PUT 'file:///tmp/x' @stage"));
  EXPECT_TRUE(hw::detail::is_cloud_upload_face("could not delete volume via API"));
  // An upload face needs more than "error executing": the PUT above matches, an insert does not.
  EXPECT_FALSE(hw::detail::is_cloud_upload_face("error executing insert into t"));
  EXPECT_TRUE(hw::detail::is_cloud_wake_face("Open Session Request Error"));
  EXPECT_TRUE(hw::detail::is_cloud_wake_face("context deadline exceeded"));
  // A spent daily limit also reads as a request error, but waiting for a warehouse to wake would
  // not cure it. The quota row of the wake test below relies on this answer.
  EXPECT_FALSE(hw::detail::is_cloud_wake_face("request error: daily limit reached"));
  EXPECT_FALSE(hw::detail::is_cloud_wake_face(""));
  EXPECT_TRUE(hw::detail::is_file_lock_refusal("Database Is Locked"));
  EXPECT_TRUE(hw::detail::is_file_lock_refusal("IO Error: Could not set lock on file \"/x\""));
  EXPECT_TRUE(hw::detail::is_empty_column_ddl("Incorrect column name ''"));
  // Unlike the lock and wake faces, this one depends on case.
  EXPECT_FALSE(hw::detail::is_empty_column_ddl("INCORRECT COLUMN NAME ''"));
  // The empty name is recognised in double quotes, backticks and square brackets, and by Oracle's
  // own error code.
  for (const char* s : {R"(create table t ("" int))", "create table t (`` int)", "create table t ([] int)",
                        "ORA-01741: illegal zero-length identifier"}) {
    EXPECT_TRUE(hw::detail::is_empty_column_ddl(s)) << s;
  }
  EXPECT_TRUE(hw::detail::is_cloud_quota_refusal("Quota Exceeded for project"));
  EXPECT_FALSE(hw::detail::is_cloud_quota_refusal(""));
}

// ---------------------------------------------------------------------------------------------
// Connect and wake retries

TEST(HaulwrightRetries, CloudTransientScopeReadsTheRecordsTypeFirst) {
  // The path names no tool, which does no harm here: the answer comes from the connection text and
  // meta, and nothing is run.
  const Haulwright h(std::string("/no/such/sling"));
  EXPECT_TRUE(HaulwrightPeer::is_cloud_transient_scope(h, "  SNOWFLAKE://acct/db  "));
  // A connection may also be a JSON record; its type is trimmed and compared without regard to
  // case, like the URL scheme above.
  EXPECT_TRUE(HaulwrightPeer::is_cloud_transient_scope(h, R"({"type": " Databricks ", "host": "h"})"));
  // The type in meta wins in both directions: it brings a postgres URL into scope here and takes a
  // snowflake URL out of it on the next line.
  EXPECT_TRUE(HaulwrightPeer::is_cloud_transient_scope(h, "postgres://h/db", Value{{"type", " Snowflake"}}));
  EXPECT_FALSE(HaulwrightPeer::is_cloud_transient_scope(h, "snowflake://acct/db", Value{{"type", "postgres"}}));
  // An empty type counts as no type, so the URL's scheme decides again.
  EXPECT_TRUE(HaulwrightPeer::is_cloud_transient_scope(h, "snowflake://acct/db", Value{{"type", ""}}));
  EXPECT_FALSE(HaulwrightPeer::is_cloud_transient_scope(h, "/tmp/file.parquet"));
}

TEST_F(HaulwrightTest, ConnectDoorRetriesConnectFacesByTheConnectionsPolicy) {
  TempDir dir;
  const std::string refused = "echo 'fatal: could not connect: dial tcp: i/o timeout' >&2; exit 1";
  // One step for each call: two refusals, then success on the third run.
  const std::string tool = scripted_tool(dir, {refused, refused, "echo 'wrote 3 rows'"});
  auto clock = std::make_shared<ManualClock>();
  // Retry waits go by the installed clock, so the test's nine seconds are manual time. It has to
  // be in place before the retries start.
  qel::threads::ScopedClock scoped(clock);
  const Haulwright h(tool);
  qel::log::Capture capture;
  int cleanups = 0;
  const auto r = pumped(*clock, [&] {
    return HaulwrightPeer::run_with_connect_retries(h, {tool, "run"}, {},
                                                    Value{{"type", "postgres"}, {"retries", 2}, {"retry_delay", 3.0}},
                                                    "load analytics.orders", [&] {
                                                      ++cleanups;
                                                      // A cleanup that throws must not stop the retry; the
                                                      // run still ends well below.
                                                      throw std::runtime_error("swallowed");
                                                    });
  });
  EXPECT_TRUE(r.ok);
  // The result is that of the last run alone; the refusals before it leave no trace in the output.
  EXPECT_EQ(r.output, "wrote 3 rows\n");
  EXPECT_EQ(calls(dir), 3u);
  // The hook runs before each of the two retries and not before the first run, hence 2 for 3
  // calls.
  EXPECT_EQ(cleanups, 2);
  // The waits are 3 s and then twice that, 6 s, which makes 9 s.
  EXPECT_GE(clock->now(), 9.0);
  // Comparing the whole list also fails on any extra warning. The reason is cut down to the short
  // face "i/o timeout".
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                   "load analytics.orders: postgres did not answer (i/o timeout) — retry 1/2 in 3s",
                                   "load analytics.orders: postgres did not answer (i/o timeout) — retry 2/2 in 6s"}));
}

TEST_F(HaulwrightTest, ConnectDoorCases) {
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  const std::string refused = "echo 'fatal: connection refused' >&2; exit 1";
  struct Case {
    Value meta;
    std::string url;
    std::string failure;
    // Counts the first run too, so one retry makes 2.
    std::size_t runs;
    std::string first_warning;  // empty: none
  };
  // Without meta, a postgres URL gets one retry after 3 s and a file path gets none. Explicit
  // retries apply even to a file path, where the warning says "engine" for want of a type. The
  // type "PG" is reported as postgres, and the count may be the string "1". The warning shows
  // whole seconds, so a delay of 0.5 reads as 0s.
  const Case cases[] = {
      {Value{{"type", "postgres"}, {"retries", 0}}, "", refused, 1, ""},
      {Value{{"type", "postgres"}, {"retries", 5}}, "", "echo 'ERROR: syntax error at or near x' >&2; exit 1", 1, ""},
      // A refused login is final, though the tool says it could not connect: one run, no wait.
      {Value{{"type", "postgres"}, {"retries", 5}}, "",
       "echo 'fatal: could not connect to postgres: fe_sendauth: no password supplied' >&2; exit 1", 1, ""},
      {nullptr, "postgresql://h/db", refused, 2,
       "statement: postgres did not answer (connection refused) — retry 1/1 in 3s"},
      {nullptr, "/tmp/file.parquet", refused, 1, ""},
      {Value{{"retries", 1}, {"retry_delay", 0.5}}, "/tmp/file.parquet", refused, 2,
       "statement: engine did not answer (connection refused) — retry 1/1 in 0s"},
      {Value{{"type", "PG"}, {"retries", "1"}}, "", refused, 2,
       "statement: postgres did not answer (connection refused) — retry 1/1 in 0s"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps the call count from carrying over.
    TempDir dir;
    // The single step has to answer the retry as well: rows with 2 runs still expect a failure.
    const std::string tool = scripted_tool(dir, {c.failure});
    const Haulwright h(tool);
    qel::log::Capture capture;
    const auto r = pumped(*clock, [&] {
      return HaulwrightPeer::run_with_connect_retries(h, {tool, "run"}, {}, c.meta, "statement", {}, c.url);
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(calls(dir), c.runs) << c.meta.dump() << " " << c.url;
    const auto w = warnings(capture);
    // The guard keeps front() off an empty list and turns "no warning" into the empty string the
    // table uses.
    EXPECT_EQ(w.empty() ? std::string() : w.front(), c.first_warning);
  }
  // A retry count that is no number fails before the first run.
  TempDir dir;
  const std::string tool = scripted_tool(dir, {refused});
  // No pumped() is needed, because the bad count throws before any run or wait; the zero calls
  // below confirm it.
  EXPECT_THROW(HaulwrightPeer::run_with_connect_retries(Haulwright(tool), {tool, "run"}, {}, Value{{"retries", "many"}},
                                                        "statement"),
               hw::SlingError);
  EXPECT_EQ(calls(dir), 0u);
}

TEST_F(HaulwrightTest, StatementLaneCrashRerunAndWakeRerunsOnlyForCloudWarehouses) {
  auto clock = std::make_shared<ManualClock>();
  qel::threads::ScopedClock scoped(clock);
  // The shell prints a Go-style panic and then kills itself with a real SIGSEGV, so the run ends
  // by signal and not by an exit code. The ulimit keeps it from leaving a core file.
  const std::string crash =
      "ulimit -c 0; echo 'panic: runtime error: invalid memory address or nil pointer dereference' >&2; "
      "echo '[signal SIGSEGV: segmentation violation]' >&2; kill -SEGV $$";
  const std::string wake = "echo 'fatal: open session request error' >&2; exit 1";
  const std::string quota = "echo 'fatal: request error: daily limit reached' >&2; exit 1";
  // Connect retries are switched off, so every extra run counted below comes from the crash rerun
  // or the wake reruns.
  const Value no_retries{{"retries", 0}};
  struct Case {
    std::vector<std::string> steps;
    std::string url;
    bool ok;
    std::size_t runs;
    double at_least;  // seconds of waits
  };
  // A crash is rerun once after 2 s on any of these engines. If the rerun meets a wake face on a
  // cloud warehouse, two more runs follow after 60 s and 120 s: 4 runs and 2 + 60 + 120 = 182 s.
  // In the databricks row the last step, wake, serves runs 2 to 4. The same face on postgres, or a
  // quota refusal on snowflake, ends after one run.
  const Case cases[] = {
      {{crash, "echo done"}, "postgres://h/db", true, 2, 2.0},
      {{crash, wake}, R"({"type": "databricks", "host": "h"})", false, 4, 182.0},
      {{crash, wake, wake, "echo woke"}, "snowflake://a/db", true, 4, 182.0},
      {{wake}, "postgres://h/db", false, 1, 0.0},
      {{quota}, "snowflake://a/db", false, 1, 0.0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string tool = scripted_tool(dir, c.steps);
    const Haulwright h(tool);
    qel::log::Capture capture;
    // The clock is shared by all cases and keeps its time, so each case measures from its own
    // start.
    const double start = clock->now();
    const auto r = pumped(*clock, [&] {
      return HaulwrightPeer::run_sling_waking(h, {tool, "conns", "exec"}, {}, c.url, no_retries);
    });
    EXPECT_EQ(r.ok, c.ok) << c.url << ": " << r.output;
    EXPECT_EQ(calls(dir), c.runs) << c.url;
    EXPECT_GE(clock->now() - start, c.at_least);
    const auto w = warnings(capture);
    // Each row with more than one run begins with a crash, so the first warning is the crash
    // rerun's. A row that starts with a wake face and reruns would need its own check.
    if (c.runs > 1) {
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(w.front(),
                "the statement crashed before answering ([rc=-11] panic: runtime error: invalid memory address or nil "
                "pointer dereference) — one retry");
    }
    // Four runs mean three warnings: the crash rerun, then the two waits. The size is asserted
    // first so that the indexing below stays in range.
    if (c.runs == 4) {
      ASSERT_EQ(w.size(), 3u);
      EXPECT_EQ(w[1],
                "cloud connection not answering ([rc=1] fatal: open session request error) — retry in 60s "
                "(warehouse wake window, ruling 399)");
      EXPECT_THAT(w[2], HasSubstr("— retry in 120s"));
    }
  }
}
