// Transfers that are not a plain extraction or load: direct transfer between two engines, and
// writes to object stores and file targets.
#include "haulwright_transfers_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Direct transfer

TEST_F(TransfersTest, DirectTransferBetweenTwoEngines) {
  // The `/` binds tighter than `+`, so the path is joined first and then set between the two
  // halves of the JSON text.
  const std::string lite = R"({"type": "sqlite", "instance": ")" + dir / "src.db" + R"("})";
  const std::string duck = "duckdb:///" + dir / "w.duckdb";
  Haulwright h;
  ASSERT_TRUE(h.exec_on_target(lite, "CREATE TABLE t AS SELECT 1 AS id, 'a' AS v UNION ALL SELECT 2, 'b'").ok);

  qel::log::Capture capture;
  // No mode is passed here, and the command checked below still says full-refresh, so that is the
  // default.
  auto r = h.direct_transfer(lite, "SELECT * FROM t", duck, "main.copied");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r, (hw::TransferResult{true, "Direct transfer: 2 rows to main.copied", 2}));
  EXPECT_EQ(count_of(duck, "main.copied"), 2);
  // The command names the connections only as QEL_SRC and QEL_TGT. The expected text stops at
  // `qel_stg_` because the rest of the temporary table's name is not fixed by this test.
  const std::string cmd = commands(capture).back();
  EXPECT_THAT(cmd, HasSubstr(" run --src-conn QEL_SRC --src-stream SELECT * FROM t --tgt-conn QEL_TGT --tgt-object "
                             "main.copied --mode full-refresh --tgt-options {\"table_tmp\": \"qel_stg_"));
  EXPECT_TRUE(qel::text::ends_with(cmd, "\"}"));  // nothing after the options

  // Both sides' policies: the larger count of the target, the larger delay of the source.
  script({"@run fail 1 dial tcp: connection refused", "@run fail 1 dial tcp: connection refused", "@run pass",
          "@run pass"});
  // Counts the pauses recorded so far, so that the comparison below sees only those of the next
  // transfer.
  const double before = clock->sleeps().size();
  // Two failures need two retries. The source's own limit of 1 would give up after the first, so
  // the target's 4 must be in force. The pauses start from the source's 3.0 and double to 6.0; the
  // target's delay would have given 2.0 and 4.0.
  r = h.direct_transfer(lite, "SELECT * FROM t WHERE id > 1", duck, "main.merged", "incremental",
                        std::vector<std::string>{"id"}, std::string("id"), Value{{"column_casing", "source"}},
                        Value{{"v", "varchar(10)"}}, Value{{"type", "sqlite"}, {"retries", 1}, {"retry_delay", 3.0}},
                        Value{{"retries", 4}, {"retry_delay", 2.0}});
  EXPECT_TRUE(r.ok) << r.message;
  // Of the two source rows only id 2 passes `id > 1`.
  EXPECT_EQ(r.rows, 1);
  // Two failed runs and the one that passed; the fourth step stays unused and would show up here
  // as an extra run.
  EXPECT_EQ(used(), 3u);
  const auto sleeps = clock->sleeps();
  EXPECT_THAT(std::vector<double>(sleeps.begin() + static_cast<long>(before), sleeps.end()), ElementsAre(3.0, 6.0));
  EXPECT_EQ(count_containing(lines_at(capture, spdlog::level::warn), "main.merged: sqlite did not answer ("), 2u);
  EXPECT_THAT(commands(capture).back(),
              HasSubstr("--primary-key id --update-key id --columns {\"v\": \"varchar(10)\"}"));

  // A syntax error is final: the passing second step would turn the result into a success if the
  // transfer were tried again.
  script({"@run fail 1 syntax error at or near FROM", "@run pass"});
  r = h.direct_transfer(lite, "SELECT FROM", duck, "main.bad");
  EXPECT_EQ(r, (hw::TransferResult{false, "direct load failed: [rc=1] fatal: syntax error at or near FROM", 0}));
  // A failed transfer has to clean up its staging in the target too, not only a successful one.
  expect_staging_clean(duck);
}

TEST_F(TransfersTest, DirectTransferFromPostgresIntoDuckDb) {
  const std::string url = pg_url();
  if (url.empty()) GTEST_SKIP() << "PGHOST is not set";
  const std::string duck = "duckdb:///" + dir / "w.duckdb";
  // generate_series includes both ends, so 1 to 500 gives exactly 500 rows.
  const auto r = Haulwright().direct_transfer(url, "SELECT g AS id, md5(g::text) AS h FROM generate_series(1, 500) g",
                                              duck, "main.from_pg");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.rows, 500);
  EXPECT_EQ(count_of(duck, "main.from_pg"), 500);
  expect_staging_clean(duck);
}

// ---------------------------------------------------------------------------------------------
// Object stores and files

TEST(BucketHelpers, ObjectPathsCsvWritesAndHeaderVerdicts) {
  struct Path {
    const char* uri;
    const char* sling;
  };
  for (const Path& p :
       {Path{"s3://bucket/dir/file.csv", "dir/file.csv"}, Path{"sftp://host/home/me/file.csv", "home/me/file.csv"},
        Path{"gs://bucket", "bucket"}, Path{"s3://bucket/", ""}, Path{"file:///data/out.csv", "/data/out.csv"},
        Path{"dir/file.csv", "dir/file.csv"}}) {
    EXPECT_EQ(hw::detail::object_path_for_sling(p.uri), p.sling) << p.uri;
  }

  struct Csv {
    Value options;
    const char* object;
    bool csv;
  };
  // A format in the options outranks the file's suffix in both directions, and an empty format
  // counts as none, leaving the suffix to decide. Case is ignored in both.
  for (const Csv& c : {Csv{Value::object(), "x.csv", true}, Csv{Value::object(), "X.CSV", true},
                       Csv{Value::object(), "x.parquet", false}, Csv{Value{{"format", "CSV"}}, "x.parquet", true},
                       Csv{Value{{"format", "parquet"}}, "x.csv", false}, Csv{Value{{"format", ""}}, "x.csv", true}}) {
    LoadTask t{.parquet_path = "p", .target_connection_url = "file:///d", .target_object = c.object};
    t.target_options = c.options;
    EXPECT_EQ(hw::detail::is_csv_write(t), c.csv) << c.object << " " << c.options.dump();
  }

  TempDir dir;
  // `/bin/false` fails on every run, so none of the verdicts below can depend on a tool run that
  // succeeds.
  const Haulwright h(std::string("/bin/false"));
  struct Head {
    std::string content;  // "<missing>" for no file
    // True means each column has a name, false that one is missing, and nullopt that the header
    // could not be judged.
    std::optional<bool> verdict;
  };
  // Only the first line is judged: `a,b` followed by a row of empty cells is intact, and a blank
  // first line gives no verdict even with `b,c` below it. A trailing comma, as in `x,`, leaves an
  // unnamed last column. A quoted empty name passes as intact.
  const std::vector<Head> heads = {{"a,,c\n1,2,3\n", false},  {"a, b ,c\n", true}, {"\"\",b\n", true},
                                   {"\nb,c\n", std::nullopt}, {"", std::nullopt},  {"<missing>", std::nullopt},
                                   {"a,b\r\n,\r\n", true},    {"x,\n", false}};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const std::string path = dir / ("h" + std::to_string(i) + ".csv");
    // An absent file and an empty one are separate cases, though both end without a verdict.
    if (heads[i].content != "<missing>") write_file(path, heads[i].content);
    EXPECT_EQ(HaulwrightPeer::csv_header_intact(h, "file://" + path, {}), heads[i].verdict) << heads[i].content;
    EXPECT_EQ(HaulwrightPeer::csv_header_intact(h, path, {}), heads[i].verdict) << heads[i].content;
  }
  // A header beyond the first 8192 bytes is not seen.
  write_file(dir / "wide.csv", std::string(9000, 'a') + ",\n");
  // The comma sits at byte 9000. Were it read, the verdict would be false, as it is for `x,`
  // above.
  EXPECT_EQ(HaulwrightPeer::csv_header_intact(h, dir / "wide.csv", {}), true);
  // Objects on a store cannot be read back from here: unverified, never broken.
  EXPECT_EQ(HaulwrightPeer::csv_header_intact(h, "s3://bucket/x.csv", {{"QEL_TGT", R"({"type": "s3"})"}}),
            std::nullopt);
  EXPECT_EQ(HaulwrightPeer::csv_header_intact(h, "ftp://host/x.csv", {}), std::nullopt);
  EXPECT_EQ(hw::detail::read_object_head(dir.path(), {}), std::nullopt);  // a folder
}

TEST_F(TransfersTest, WritesCsvAndParquetToAFileTargetWithTheHeaderReadBack) {
  // The bounds include both ends: ids 0, 1 and 2, hence the three rows reported below.
  const std::string in = parquet("in.parquet", 0, 2);
  const std::string root = dir / "out";
  // Only the root folder is made here; `seeds` and `based` must come into being through the writes
  // themselves.
  qel::paths::make_dirs(root);
  const std::string conn = "file://" + root;
  Haulwright h;

  // The leading slash does not make the object absolute on the file system: it lands under the
  // connection's root.
  LoadTask csv{.parquet_path = in, .target_connection_url = conn, .target_object = "/seeds/a.csv"};
  csv.mode = "incremental";  // plays no part in a file write
  csv.primary_key = std::vector<std::string>{"id"};
  qel::log::Capture capture;
  auto r = h.load_to_bucket(csv);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r, (hw::TransferResult{true, "Wrote 3 rows to file://" + root + "/seeds/a.csv", 3}));
  EXPECT_THAT(read_file(root + "/seeds/a.csv"), StartsWith("id,name,amount\n0,n0,0.00\n"));
  const std::string cmd = commands(capture).back();
  EXPECT_THAT(
      cmd, HasSubstr(" run --src-stream file://" + in + " --tgt-conn QEL_TGT --tgt-object " + root + "/seeds/a.csv"));
  // Mode and primary key were set on the task, so their absence shows that a file write leaves
  // them out of the command.
  for (const char* absent : {"--mode", "--primary-key", "--tgt-options", "--columns"}) {
    EXPECT_THAT(cmd, ::testing::Not(HasSubstr(absent)));
  }

  // The suffix `.out` says nothing about the format, so the option has to decide it. The `?x=1`
  // must not end up in the path of the written file.
  LoadTask pq{.parquet_path = in, .target_connection_url = conn + "?x=1", .target_object = "data.out"};
  pq.target_options = Value{{"format", "parquet"}};
  r = h.load_to_bucket(pq);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Wrote 3 rows to file://" + root + "/data.out");
  // Reading the file's column types as Parquet shows that the format was really applied; the three
  // are id, name and amount.
  EXPECT_EQ(hw::parquet_column_types(root + "/data.out").size(), 3u);

  // The object base of the connection's metadata places a relative object.
  LoadTask based{.parquet_path = in, .target_connection_url = R"({"type": "file"})", .target_object = "b.csv"};
  r = h.load_to_bucket(based);
  // With neither a path in the connection nor an object base, the write is refused rather than
  // placed in the working directory.
  EXPECT_EQ(r, (hw::TransferResult{false,
                                   "bucket load failed: b.csv is a relative object and the connection names no object "
                                   "base to place it under",
                                   0}));
  based.target_connection_url = conn;
  // The base takes the place of the connection's own root, and its closing slash is not doubled
  // when the object is joined on.
  based.object_base = "file://" + root + "/based/";
  r = h.load_to_bucket(based);
  EXPECT_EQ(r.message, "Wrote 3 rows to file://" + root + "/based/b.csv");
  EXPECT_TRUE(qel::paths::is_file(root + "/based/b.csv"));
}

TEST_F(TransfersTest, BucketWriteRetriesAnEmptyColumnAndRewritesABrokenHeader) {
  const std::string in = parquet("in.parquet", 0, 2);
  const std::string root = dir / "out";
  const std::string object = root + "/x.csv";
  LoadTask task{.parquet_path = in, .target_connection_url = "file://" + root, .target_object = "x.csv"};
  Haulwright h;
  {  // The writer lost a column name: one retry with the same command.
    qel::log::Capture capture;
    // The third step is a spare: a second retry would use it and raise the count. The count of
    // used steps starts again with each new script.
    script({"@run fail 1 Incorrect column name ''", "@run pass", "@run pass"});
    const auto r = h.load_to_bucket(task);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(used(), 2u);
    EXPECT_EQ(
        count_containing(lines_at(capture, spdlog::level::warn),
                         "[bucket] " + object +
                             ": the writer lost a column name writing the object (ruling 383's class) — one retry"),
        1u);
    // The retry is granted once, so the second failure is the result even though a passing step is
    // waiting.
    script({"@run fail 1 Incorrect column name ''", "@run fail 1 Incorrect column name ''", "@run pass"});
    EXPECT_EQ(h.load_to_bucket(task).message, "bucket load failed: [rc=1] fatal: Incorrect column name ''");
    EXPECT_EQ(used(), 2u);
    // Any other fatal error gets no retry at all, unlike the lost column name.
    script({"@run fail 1 permission denied", "@run pass"});
    EXPECT_FALSE(h.load_to_bucket(task).ok);
    EXPECT_EQ(used(), 1u);
  }
  {  // Broken on the first check, intact after one rewrite (the tool "succeeds" without writing).
    qel::log::Capture capture;
    // The first scripted run leaves this file as it is, so the header check after it reads the
    // unnamed second column and asks for a rewrite.
    write_file(object, "id,,amount\n1,2,3\n");
    script({"@run exit 0 wrote 9 rows", "@run pass", "@run pass"});
    const auto r = h.load_to_bucket(task);
    // The count is 3, not the 9 claimed by the first run, whose object was found broken.
    EXPECT_EQ(r, (hw::TransferResult{true, "Wrote 3 rows to file://" + object, 3}));
    EXPECT_EQ(used(), 2u);
    EXPECT_EQ(
        count_containing(lines_at(capture, spdlog::level::warn),
                         "[bucket] file://" + object + " came back with an unnamed column in its header — rewriting"),
        1u);
  }
  {  // Broken on all three checks: refused although the tool reported success.
    write_file(object, "id,,amount\n1,2,3\n");
    // The fourth step would write a good object, so using only three shows that the rewriting
    // stops at its limit.
    script({"@run exit 0 wrote 3 rows", "@run exit 0 wrote 3 rows", "@run exit 0 wrote 3 rows", "@run pass"});
    const auto r = h.load_to_bucket(task);
    // The result reports 0 rows although each run claimed 3, so a caller cannot count rows from a
    // broken object.
    EXPECT_EQ(r, (hw::TransferResult{false,
                                     "bucket load failed: file://" + object +
                                         " kept losing a column name from its CSV header across 3 writes — refusing "
                                         "to report a corrupt object as written",
                                     0}));
    EXPECT_EQ(used(), 3u);
  }
}
