// The record's attribution: relations and connections, disk footprint sampling, disk marks with the
// footprint summary, and dbt's progress and log tail.
#include "operations_detail_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Relations and connections

TEST(Relations, CapsCountersAndLiveCount) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  for (int i = 0; i < 550; ++i)
    op->note_relation("landed", Value{{"name", "m" + std::to_string(i)}, {"connection", "wh"}});
  for (int i = 0; i < 50; ++i) op->note_relation("dropped", Value{{"name", "d"}, {"connection", "wh"}});
  // The live count includes entries beyond the cap: 550 landings and 50 drops make 600.
  EXPECT_EQ(OperationPeer::record(*op)["relation_count"], 600);
  Value detail = OperationPeer::detail(*op, "ok");
  ASSERT_EQ(detail["relations"].size(), 500u);
  // The cap keeps the first 500 entries, so m499 is the last one listed. The 100 omitted are m500
  // to m549 and all 50 drops.
  EXPECT_EQ(detail["relations"][499]["name"], "m499");
  EXPECT_EQ(detail["relations_omitted"], 100);
  EXPECT_EQ(detail["relations_dropped"], 50);
  ASSERT_EQ(detail["connections"].size(), 1u);
  EXPECT_EQ(detail["connections"][0]["relations"], 500);
  // The connection summary is built from the 500 kept entries, and the drops came after the cap
  // was reached. They are missing here even though relations_dropped counted all 50.
  EXPECT_EQ(detail["connections"][0]["dropped"], 0);
}

TEST(Relations, EntryNamesAndCopiedValues) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  // An empty alias falls through to the name. The rows value is copied as the text it came in, and
  // the unknown key "extra" is not carried over.
  op->note_relation("landed", Value{{"alias", ""}, {"name", "orders"}, {"rows", "1,234"}, {"extra", 1}});
  op->note_relation("landed", Value{{"relation", "a.b"}});
  op->note_relation("landed",
                    Value{{"alias", "o2"}, {"name", "orders"}, {"rows", 12.5}, {"schema", Value::array({1})}});
  Value rels = OperationPeer::detail(*op, "ok")["relations"];
  ASSERT_EQ(rels.size(), 3u);
  EXPECT_EQ(keys_of(rels[0]), (std::vector<std::string>{"action", "at", "name", "relation", "connection", "engine",
                                                        "schema", "kind", "lane", "rows"}));
  EXPECT_EQ(rels[0]["name"], "orders");
  EXPECT_EQ(rels[0]["rows"], "1,234");
  EXPECT_TRUE(rels[0]["at"].is_number_float());
  // The name comes from alias or name and is not derived from the relation, so it stays null here.
  EXPECT_TRUE(rels[1]["name"].is_null());
  EXPECT_EQ(rels[1]["relation"], "a.b");
  // A non-empty alias takes precedence over the name. The schema below is an array and is copied
  // unchanged, since values are not checked for their type at this point.
  EXPECT_EQ(rels[2]["name"], "o2");
  EXPECT_EQ(rels[2]["schema"], Value::array({1}));
}

TEST(Relations, ConnectionSummary) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  // A null pointer leaves the key out of the entry, which is different from passing an empty
  // string, as the lane "" below does.
  auto land = [&](const char* conn, const char* engine, Value rows, const char* lane) {
    Value e{{"name", "x"}, {"rows", rows}};
    if (conn) e["connection"] = conn;
    if (engine) e["engine"] = engine;
    if (lane) e["lane"] = lane;
    op->note_relation("landed", e);
  };
  // a/pg: 3 landings; b/duckdb: 1 landing; c/pg: 3 landings; then drops only.
  land("a", "postgres", 10, "seed");
  land("a", "postgres", 0, "sling-direct");
  land("a", "postgres", "1,234", "seed");
  land("b", "duckdb", 12.5, nullptr);
  land("c", "postgres", -1, "");
  land("c", "postgres", 5, nullptr);
  land("c", "postgres", Value(), nullptr);
  land(nullptr, nullptr, 1, nullptr);
  land("a", "duckdb", 2, nullptr);
  // A drop raises the dropped counter of its connection, but its 99 rows and its lane must not
  // reach the totals for landed data.
  op->note_relation("dropped", Value{{"connection", "a"}, {"engine", "postgres"}, {"rows", 99}, {"lane", "x"}});
  op->note_relation("dropped", Value{{"connection", "z"}, {"engine", "s3"}});

  Value s = OperationPeer::connections_view(*op);
  std::vector<std::string> order;
  for (const auto& c : s) order.push_back(c["connection"].get<std::string>() + "/" + c["engine"].get<std::string>());
  // Pairs are ordered by their number of landings, here 3, 3, 1, 1, 1 and 0, and ties keep the
  // order of first appearance. A missing connection or engine is shown as "?", and one connection
  // used with two engines gives two entries.
  EXPECT_EQ(order, (std::vector<std::string>{"a/postgres", "c/postgres", "b/duckdb", "?/?", "a/duckdb", "z/s3"}));
  // Of the three landings, 10 and 0 count as known rows. The text "1,234" is not parsed here, so
  // the sum is 10 over 2 known values.
  EXPECT_EQ(s[0], (Value{{"connection", "a"},
                         {"engine", "postgres"},
                         {"relations", 3},
                         {"dropped", 1},
                         {"rows", 10},
                         {"rows_known", 2},
                         {"lanes", {{"seed", 2}, {"sling-direct", 1}}}}));
  // -1 is "unknown", not a count; an empty lane is no lane.
  EXPECT_EQ(s[1]["rows"], 5);
  EXPECT_EQ(s[1]["rows_known"], 1);
  EXPECT_EQ(s[1]["lanes"], Value::object());
  // A fractional row count such as 12.5 is treated as unknown.
  EXPECT_EQ(s[2]["rows_known"], 0);
  EXPECT_EQ(s[5]["relations"], 0);
  EXPECT_EQ(s[5]["dropped"], 1);
}

TEST(Relations, NothingReportedAndNoOperation) {
  Project p;
  ops::note_relation("landed", Value{{"name", "x"}});  // nobody journals: nothing, no failure
  auto op = std::make_shared<Operation>("seed", p.dir);
  Value detail = OperationPeer::detail(*op, "ok");
  // With nothing reported the lists are empty arrays and the counters are 0, not null, so a reader
  // needs no special case.
  EXPECT_EQ(detail["relations"], Value::array());
  EXPECT_EQ(detail["relations_omitted"], 0);
  EXPECT_EQ(detail["relations_dropped"], 0);
  EXPECT_EQ(detail["connections"], Value::array());
  EXPECT_EQ(OperationPeer::record(*op)["relation_count"], 0);
}

// ---------------------------------------------------------------------------------------------
// Disk footprint sampling

TEST(Footprint, WalkCountsFilesFollowsFileLinksAndSkipsFolderLinks) {
  TempDir t;
  const std::string root = t / "root";
  write_bytes(root + "/a", 100);
  write_bytes(root + "/sub/b", 20);
  write_bytes(root + "/sub/deeper/c", 3);
  write_bytes(t / "outside/big", 1000);
  write_bytes(t / "outside_dir/inner", 777);
  fs::create_symlink(t / "outside/big", root + "/link_to_file");
  fs::create_symlink(t / "outside_dir", root + "/link_to_dir");
  fs::create_symlink(t / "nowhere", root + "/dangling");

  // 100 + 20 + 3 bytes come from the regular files and 1000 from the link to a file. The linked
  // folder's 777 bytes and the dangling link add nothing, and neither makes the walk incomplete.
  EXPECT_EQ(d::walk_bytes(root), (WalkResult{1123, 4, true}));
  EXPECT_EQ(d::walk_bytes(root + "/a"), (WalkResult{0, 0, true})) << "a file is no folder to walk";
  // A missing folder counts as fully measured with nothing in it.
  EXPECT_EQ(d::walk_bytes(t / "missing"), (WalkResult{0, 0, true}));
  // A spent budget still measures the folder itself, then says it is incomplete.
  write_bytes(t / "flat/x", 7);
  write_bytes(t / "flat/y", 8);
  EXPECT_EQ(d::walk_bytes(t / "flat", 0.0), (WalkResult{15, 2, false}));
}

TEST(Footprint, WalkBudgetRunsOnTheProcessClock) {
  TempDir t;
  std::string dir = t / "chain";
  // Each of the ten nested folders holds one file of 10 bytes, so the number of files found equals
  // the number of folders visited.
  for (int i = 0; i < 10; ++i) {
    write_bytes(dir + "/f", 10);
    dir += "/next";
  }
  // Each read of the clock moves it 0.1 s: the deadline is read once, then once per folder.
  qel::threads::ScopedClock scoped(std::make_shared<TickingClock>(0.1));
  // After the deadline is set, the checks read 0.1, 0.2, 0.3 and 0.4 s. The fourth is past 0.35,
  // so the walk ends with four folders measured, giving 4 files and 40 bytes.
  WalkResult r = d::walk_bytes(t / "chain", 0.35);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(r.bytes, 40);
  // The same tree within a budget large enough is complete.
  EXPECT_EQ(d::walk_bytes(t / "chain", 5.0), (WalkResult{100, 10, true}));
}

TEST(Footprint, SystemTempFolderCountsOnlyPrefixedEntries) {
  TempDir t;
  EnvGuard env;
  env.set("TMPDIR", t.path());
  // The prefix is matched, with case, against the names directly in the temporary folder. A
  // matching folder is measured whole, so the total is 10 + 5; qel_nested is ignored because its
  // parent does not match.
  write_bytes(t / "qel_seed_a.parquet", 10);
  write_bytes(t / "qel_dir/part", 5);
  write_bytes(t / "other", 1000);
  write_bytes(t / "QEL_upper", 1000);
  write_bytes(t / "elsewhere/qel_nested", 1000);
  EXPECT_EQ(d::system_tmp_bytes(), (WalkResult{15, 2, true}));

  env.set("TMPDIR", t / "qel_seed_a.parquet");  // not a folder: nothing to list
  // Unlike a walk over a missing folder, a temporary folder that cannot be listed is reported as
  // incomplete.
  EXPECT_EQ(d::system_tmp_bytes(), (WalkResult{0, 0, false}));
}

TEST(Footprint, SampleOfAProject) {
  Project p;
  Value empty = ops::footprint_sample(p.dir);
  EXPECT_EQ(keys_of(empty),
            (std::vector<std::string>{"at", "cache_bytes", "metadata_bytes", "tmp_bytes", "tmp_files", "tmp_breakdown",
                                      "staging_bytes", "staging_files", "complete", "scope"}));
  // A database file that does not exist is null, while folders without content are 0. This keeps
  // "no cache" distinct from "an empty cache file".
  EXPECT_TRUE(empty["cache_bytes"].is_null());
  EXPECT_TRUE(empty["metadata_bytes"].is_null());
  EXPECT_EQ(empty["tmp_bytes"], 0);
  EXPECT_EQ(empty["staging_files"], 0);
  EXPECT_EQ(empty["complete"], true);
  EXPECT_EQ(empty["scope"], "qel-owned");

  write_bytes(p.dir + "/.qel/cache.duckdb", 4096);
  write_bytes(p.dir + "/.qel/metadata.duckdb", 512);
  write_bytes(p.dir + "/.qel/tmp/run/a.parquet", 300);
  write_bytes(p.dir + "/target/manifest.json", 20);
  write_bytes(p.systmp + "/qel_seed_x.parquet", 7);
  write_bytes(p.dir + "/.qel/staging/i.json", 2);
  Value s = ops::footprint_sample(p.dir);
  EXPECT_EQ(s["cache_bytes"], 4096);
  EXPECT_EQ(s["metadata_bytes"], 512);
  // The temporary total is 300 + 20 + 7 over three files. The cache, the metadata database and the
  // staging folder are reported on their own and are not part of it.
  EXPECT_EQ(s["tmp_bytes"], 327);
  EXPECT_EQ(s["tmp_files"], 3);
  EXPECT_EQ(s["tmp_breakdown"], (Value{{"qel_tmp", 300}, {"dbt_target", 20}, {"system_tmp", 7}}));
  EXPECT_EQ(s["staging_bytes"], 2);
  EXPECT_EQ(s["staging_files"], 1);

  // An unreadable system temporary folder makes the sample incomplete.
  p.env.set("TMPDIR", p.dir + "/dbt_project.yml");
  Value partial = ops::footprint_sample(p.dir);
  // The failure stays local: the system part falls to 0, the sample is still returned, and the
  // complete flag is what warns the reader.
  EXPECT_EQ(partial["tmp_breakdown"]["system_tmp"], 0);
  EXPECT_EQ(partial["complete"], false);
}

TEST(Footprint, StagingIntentsAreCappedAndOnlyObjectsCount) {
  Project p;
  const std::string staging = p.dir + "/.qel/staging";
  // Four kinds of file are set up: valid JSON that is no object, broken JSON, an extension in
  // upper case, and a proper intent. The last is the one that comes back, and the others are
  // skipped without an error.
  write_file(staging + "/array.json", "[1, 2]");
  write_file(staging + "/broken.json", "{\"staging_object\": ");
  write_file(staging + "/upper.JSON", "{\"staging_object\": \"u\"}");
  write_file(staging + "/ok.json", "{\"staging_object\": \"s1\"}");
  auto intents = d::staging_intents(p.dir);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["staging_object"], "s1");

  for (int i = 0; i < 250; ++i) write_file(staging + "/n" + std::to_string(i) + ".json", "{}");
  // The array takes up one of the 200 places although it is dropped afterwards, while the broken
  // file takes none. Empty objects do count as intents at this level.
  EXPECT_EQ(d::staging_intents(p.dir).size(), 199u) << "200 files read, one of them the array";
  EXPECT_TRUE(d::staging_intents(p.tmp / "none").empty());
}

// ---------------------------------------------------------------------------------------------
// Disk marks and footprint summary

TEST(DiskMarks, LargestReadingPerSourceKeepsItsPlace) {
  Project p;
  write_bytes(p.tmp / "f5000", 5000);
  write_bytes(p.tmp / "f3000", 3000);
  write_bytes(p.tmp / "f6000", 6000);
  write_bytes(p.tmp / "folder/a", 10);
  write_bytes(p.tmp / "folder/b", 20);
  auto op = std::make_shared<Operation>("seed", p.dir);
  EXPECT_EQ(op->note_disk("seed parquet: a", p.tmp / "f5000"), 5000);
  EXPECT_EQ(op->note_disk("second", p.tmp / "folder"), 30);
  // The call returns the new reading of 3000, but the stored mark stays at 5000 because a smaller
  // reading does not replace a larger one.
  EXPECT_EQ(op->note_disk("seed parquet: a", p.tmp / "f3000"), 3000);
  Value marks = OperationPeer::footprint_view(*op)["disk_marks"];
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(keys_of(marks[0]), (std::vector<std::string>{"source", "bytes", "files", "at"}));
  EXPECT_EQ(marks[0]["bytes"], 5000);
  // This is a copy, needed because marks is assigned again below and the old timestamp is compared
  // with the new one.
  const Value first_at = marks[0]["at"];
  EXPECT_EQ(marks[1]["files"], 2);

  EXPECT_EQ(op->note_disk("seed parquet: a", p.tmp / "f6000"), 6000);
  // A path that does not exist gives no reading and leaves no mark, so the totals below are not
  // affected.
  EXPECT_EQ(op->note_disk("missing", p.tmp / "nothing-here"), std::nullopt);
  const std::string forty(40, 'k');
  // Source names are cut to 40 characters. The two names differ only after that point, so they
  // share one mark of 3000 bytes instead of adding up to 6000.
  op->note_disk(forty + "-one", p.tmp / "f3000");
  op->note_disk(forty + "-two", p.tmp / "f3000");
  // The totals take the largest reading per source, and the files are 1 + 2 + 1.
  EXPECT_EQ(OperationPeer::disk_mark_totals(*op), (std::pair<long long, long long>{6000 + 30 + 3000, 4}));
  marks = OperationPeer::footprint_view(*op)["disk_marks"];
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0]["bytes"], 6000);
  EXPECT_NE(marks[0]["at"], first_at);
  // The view is sorted by size, so the 3000-byte mark now stands before the folder of 30 bytes
  // that was noted earlier.
  EXPECT_EQ(marks[1]["source"], forty);
  EXPECT_EQ(ops::note_disk("free", p.tmp / "f3000"), std::nullopt) << "no operation journals";
}

TEST(DiskMarks, ViewKeepsTwentyLargestAndRaisesThePeak) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  write_bytes(p.tmp / "small", 10);
  write_bytes(p.tmp / "large", 500);
  // Every fifth mark is large, namely m0, m5, m10, m15 and m20. The other twenty are small, which
  // leaves ties for the sort and more marks than the view shows.
  for (int i = 0; i < 25; ++i) op->note_disk("m" + std::to_string(i), p.tmp / (i % 5 == 0 ? "large" : "small"));
  Value view = OperationPeer::footprint_view(*op);
  EXPECT_TRUE(view["first"].is_null());
  EXPECT_TRUE(view["peak"].is_null()) << "marks never make a peak of their own";
  ASSERT_EQ(view["disk_marks"].size(), 20u);
  std::vector<std::string> sources;
  for (const auto& m : view["disk_marks"]) sources.push_back(m["source"]);
  // The five large marks come first in the order they were noted, followed by m1 as the earliest
  // of the small ones.
  EXPECT_EQ(std::vector<std::string>(sources.begin(), sources.begin() + 6),
            (std::vector<std::string>{"m0", "m5", "m10", "m15", "m20", "m1"}));

  // Marks of 2600 bytes over 25 files beat a sampled peak of 300 bytes.
  write_bytes(p.dir + "/.qel/tmp/x", 300);
  OperationPeer::sample_footprint(*op);
  view = OperationPeer::footprint_view(*op);
  // The total is 5 × 500 + 20 × 10 = 2700. It is taken over all 25 marks, not over the 20 in the
  // view, and replaces the sampled 300 because it is larger.
  EXPECT_EQ(view["peak"]["tmp_bytes"], 2700);
  EXPECT_EQ(view["peak"]["tmp_files"], 25);
  EXPECT_EQ(view["peak"]["from_marks"], true);
  // The breakdown is still that of the sampled peak, so its parts do not add up to the raised
  // tmp_bytes. The from_marks flag tells a reader why.
  EXPECT_EQ(view["peak"]["tmp_breakdown"]["qel_tmp"], 300);
  EXPECT_EQ(view["first"]["tmp_bytes"], 300);
  EXPECT_FALSE(view["last"].contains("from_marks"));
}

TEST(DiskMarks, FirstLastAndPeakSamples) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  std::vector<double> at;
  // The same file is overwritten before each sample, so the sizes rise, repeat and fall. The
  // repeated 300 shows whether a later equal sample displaces the peak.
  for (int bytes : {100, 300, 300, 200}) {
    write_bytes(p.dir + "/.qel/tmp/x", static_cast<std::size_t>(bytes));
    OperationPeer::sample_footprint(*op);
    at.push_back(OperationPeer::footprint_view(*op)["last"]["at"].get<double>());
  }
  Value view = OperationPeer::footprint_view(*op);
  EXPECT_EQ(view["first"]["tmp_bytes"], 100);
  EXPECT_EQ(view["peak"]["tmp_bytes"], 300);
  EXPECT_EQ(view["peak"]["at"].get<double>(), at[1]) << "a tie keeps the earlier peak";
  EXPECT_EQ(view["last"]["tmp_bytes"], 200);
  EXPECT_FALSE(view["peak"].contains("from_marks"));
}

TEST(DiskMarks, StagingObjectsSeenDuringTheRun) {
  Project p;
  auto op = std::make_shared<Operation>("seed", p.dir);
  const std::string staging = p.dir + "/.qel/staging/";
  auto intent = [&](const std::string& file, Value v) { write_file(staging + file, qel::json_text(v)); };
  // An intent started 2 s before the operation belongs to an earlier run and is left out, while
  // one started 0.5 s before it is still accepted.
  intent("old.json", {{"staging_object", "old"}, {"started_at", op->started_at - 2.0}});
  intent("recent.json", {{"staging_object", "recent"},
                         {"target_object", "t.x"},
                         {"owner", "seed"},
                         {"started_at", op->started_at - 0.5}});
  // A numeric object name and a start time given as text are both accepted. An empty object name,
  // or a start time that cannot be read as a number, rules an intent out, which leaves two of the
  // five.
  intent("num.json", {{"staging_object", 42}, {"started_at", qel::text_form(Value(op->started_at + 1))}});
  intent("unset.json", {{"staging_object", ""}, {"started_at", op->started_at}});
  intent("noborn.json", {{"staging_object", "nb"}, {"started_at", "soon"}});
  for (int i = 0; i < 10; ++i) OperationPeer::sample_footprint(*op);
  Value view = OperationPeer::footprint_view(*op);
  ASSERT_EQ(view["staging_count"], 2);
  // The test picks the entry by its name because it does not rely on the order in which the
  // staging files are read.
  const Value& recent = view["staging_objects"][0]["staging_object"] == "recent" ? view["staging_objects"][0]
                                                                                 : view["staging_objects"][1];
  EXPECT_EQ(keys_of(recent),
            (std::vector<std::string>{"staging_object", "target_object", "owner", "started_at", "first_seen"}));
  EXPECT_EQ(recent["target_object"], "t.x");
  EXPECT_LE(recent["first_seen"].get<double>(), view["first"]["at"].get<double>() + 1.0);
  // Repeated sampling lets the clock move on, so a first_seen overwritten by each sample would
  // equal the last sample's time and fail here.
  EXPECT_LT(recent["first_seen"].get<double>(), view["last"]["at"].get<double>()) << "the first sighting stays";

  fs::remove_all(staging);
  for (int i = 0; i < 150; ++i)
    intent("s" + std::to_string(i) + ".json",
           {{"staging_object", "obj" + std::to_string(i)}, {"started_at", op->started_at}});
  OperationPeer::sample_footprint(*op);
  view = OperationPeer::footprint_view(*op);
  // The two earlier objects stay counted after their files are gone: 2 + 150 = 152. The view lists
  // 100 of them, and the count is what shows the full number.
  EXPECT_EQ(view["staging_count"], 152);
  EXPECT_EQ(view["staging_objects"].size(), 100u);
}

// ---------------------------------------------------------------------------------------------
// dbt's progress and log tail

TEST(DbtLog, StripAnsi) {
  // Colour and erase sequences are removed, and so is a title sequence closed by the BEL
  // character. One closed by ESC and a backslash is left as it is, and "[0m" without a leading ESC
  // is ordinary text.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[0m\x1b[32mOK\x1b[0m created", "OK created"},
      {"\x1b[1;31mERROR\x1b[K", "ERROR"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "\x1b]0;title\x1b\\text"},
      {"plain [0m", "plain [0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::strip_ansi(c.in), c.out) << c.in;
}

TEST(DbtLog, ProgressNodeAndAge) {
  Project p;
  const std::string log = p.dir + "/logs/dbt.log";
  // Without a log there is neither an age nor a node, so the result is an empty object and not one
  // with null values.
  EXPECT_EQ(d::dbt_progress(p.dir), Value::object());

  write_file(log,
             "\x1b[0m12:00:01.000000 [info ] [Thread-1  ]: 1 of 3 START sql table model shop.orders ... [RUN]\n"
             "12:00:02.000000 [info ] [Thread-1  ]: \x1b[32m1 of 3 OK\x1b[0m created sql table model shop.orders  [OK "
             "in 1.00s]\r\n"
             "12:00:02.100000 [debug] [Thread-1  ]: Finished running node model.shop.orders\n"
             "12:00:02.200000 [debug] [MainThread]: 2 of 3 STARTED something\n"
             "12:00:02.300000 [info ] [Thread-2  ]: 2 of 3 PASS not_null_orders_id\n");
  // A fixed time is passed in along with matching mtimes, which makes the rounding of the age
  // exact and independent of the real clock.
  const double now = 1714557600.0;
  set_mtime(log, now - 2.3);
  Value prog = d::dbt_progress(p.dir, now);
  EXPECT_EQ(keys_of(prog), (std::vector<std::string>{"log_age_s", "node"}));
  EXPECT_EQ(prog["log_age_s"], 2);
  // The last line with a recognised status word wins. STARTED does not pass for START, and PASS is
  // not among the words looked for, so both "2 of 3" lines are ignored. Colour codes, the text
  // before the counter and the line ending are removed.
  EXPECT_EQ(prog["node"], "1 of 3 OK created sql table model shop.orders  [OK in 1.00s]");

  set_mtime(log, now - 3.7);
  EXPECT_EQ(d::dbt_progress(p.dir, now)["log_age_s"], 4);
  set_mtime(log, now - 2.5);
  EXPECT_EQ(d::dbt_progress(p.dir, now)["log_age_s"], 2) << "halves go to the even neighbour";
  set_mtime(log, now + 100);
  // A log dated after the given time has an age of 0, never a negative one.
  EXPECT_EQ(d::dbt_progress(p.dir, now)["log_age_s"], 0);

  write_file(log, "x: 7 of 9 ERROR " + std::string(200, 'e') + "   \n");
  // The node is cut to 120 characters: "7 of 9 ERROR " takes 13, which leaves 107 for the rest.
  EXPECT_EQ(d::dbt_progress(p.dir)["node"], "7 of 9 ERROR " + std::string(107, 'e'));

  // A counter line further back than the last 200,000 bytes is not seen.
  write_file(log, "1 of 1 START far away\n" + std::string(200000, 'y') + "\n");
  prog = d::dbt_progress(p.dir);
  // The age comes from the file's mtime and not from its text, so it is reported even when no
  // counter line is in reach.
  EXPECT_TRUE(prog.contains("log_age_s"));
  EXPECT_FALSE(prog.contains("node"));
}

TEST(DbtLog, TailKeepsTheLastNonBlankLines) {
  Project p;
  const std::string log = p.dir + "/logs/dbt.log";
  EXPECT_TRUE(d::log_tail(p.dir).empty());

  std::string text;
  // Each line is followed by one line of spaces and one empty line; both kinds must be dropped
  // without using up the limit.
  for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + "\n  \n\n";
  text += "\x1b[31m\x1b[0m\nlast one   \r\n";
  write_file(log, text);
  auto tail = d::log_tail(p.dir);
  // The ten numbered lines, the line of colour codes and the last line make twelve. Blankness is
  // judged before the codes are stripped, which is why the second of these stays as an empty
  // string.
  ASSERT_EQ(tail.size(), 12u);
  EXPECT_EQ(tail[0], "line 0");
  EXPECT_EQ(tail[10], "") << "a line of colour codes only is not blank";
  EXPECT_EQ(tail[11], "last one");

  text.clear();
  for (int i = 0; i < 200; ++i) text += "row " + std::to_string(i) + "\n";
  write_file(log, text);
  tail = d::log_tail(p.dir);
  // The tail holds at most 60 lines, so of 200 rows it begins at row 140.
  ASSERT_EQ(tail.size(), 60u);
  EXPECT_EQ(tail.front(), "row 140");
  EXPECT_EQ(tail.back(), "row 199");

  // Only the last 120,000 bytes are read: the first line of the window is a fragment.
  write_file(log, "start " + std::string(130000, 'z') + "\nend\n");
  tail = d::log_tail(p.dir);
  ASSERT_EQ(tail.size(), 2u);
  // The window's last five bytes are the newline after the filler and "end" with its own newline.
  // The remaining 119,995 are filler, and the fragment is kept as a line.
  EXPECT_EQ(tail[0], std::string(120000 - 5, 'z'));

  // A project whose log-path moves dbt's log is read where dbt writes it.
  write_file(p.dir + "/dbt_project.yml", "name: shop\nlog-path: moved\n");
  write_file(p.dir + "/moved/dbt.log", "moved line\n");
  // The old logs/dbt.log is still there with its content, so this also shows that the configured
  // folder replaces the default one and is not merely added to it.
  EXPECT_EQ(d::log_tail(p.dir), std::vector<std::string>{"moved line"});
}
