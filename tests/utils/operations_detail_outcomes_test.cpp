// Model outcomes read from dbt's results, and the final record of a run.
#include "operations_detail_test_support.hpp"

// ---------------------------------------------------------------------------------------------
// Model outcomes

namespace {

// An empty uid leaves the unique_id key out altogether, so the harvest meets an entry without an
// id rather than one with an empty id. The time is a Value, not a double, so that callers can pass
// a number, a numeric string, null or plain nonsense.
Value result(const std::string& uid, const std::string& status, Value time, const std::string& message = "") {
  Value r = Value::object();
  if (!uid.empty()) r["unique_id"] = uid;
  r["status"] = status;
  r["execution_time"] = time;
  r["message"] = message;
  r["thread_id"] = "Thread-1";
  return r;
}

void write_results(const Project& p, const Value& results) {
  write_file(
      p.dir + "/target/run_results.json",
      qel::json_text(Value{{"metadata", {{"dbt_version", "1.8.0"}}}, {"results", results}, {"elapsed_time", 3.2}}));
}

}  // namespace

TEST(ModelOutcomes, ReasonsInsteadOfOutcomes) {
  Project p;
  const std::string artifact = p.dir + "/target/run_results.json";
  // The start is taken before the artifact exists, so the age checks below depend on set_mtime
  // alone and not on how fast the test runs.
  const double start = qel::timefmt::now();
  EXPECT_EQ(d::harvest_models(p.dir, start),
            (Value{{"reason", "no target/run_results.json — this operation produced no dbt artifact"}}));
  write_results(p, Value::array());
  const Value predates{{"reason",
                        "target/run_results.json predates this operation — refusing to describe a previous "
                        "run's models as this one's"}};
  // The mtime is compared with the start under a small tolerance: 1.5 s before the start is still
  // refused as a previous run's file, while 0.5 s before it is accepted and gives a count of 0.
  set_mtime(artifact, start - 86400);
  EXPECT_EQ(d::harvest_models(p.dir, start), predates);
  set_mtime(artifact, start - 1.5);
  EXPECT_EQ(d::harvest_models(p.dir, start), predates);
  set_mtime(artifact, start - 0.5);
  EXPECT_EQ(d::harvest_models(p.dir, start)["count"], 0);

  // Writing the file again renews its mtime, so the age check passes and the cut-off JSON is what
  // produces the reason.
  write_file(artifact, "{\"results\": [{\"unique_id\": \"model.shop.a\", ");
  Value cut = d::harvest_models(p.dir, start);
  ASSERT_TRUE(cut.contains("reason"));
  EXPECT_TRUE(qel::text::starts_with(cut["reason"].get<std::string>(), "target/run_results.json unreadable (")) << cut;
  // This is valid JSON, but its top level is an array and not an object; it is reported with the
  // same "unreadable" prefix as broken JSON.
  write_file(artifact, "[]");
  EXPECT_TRUE(qel::text::starts_with(d::harvest_models(p.dir, start)["reason"].get<std::string>(),
                                     "target/run_results.json unreadable ("));
}

TEST(ModelOutcomes, EmptyResults) {
  Project p;
  write_file(p.dir + "/target/run_results.json", "{\"results\": null}");
  // A start of 0 puts any freshly written artifact after the start, which takes the age check out
  // of play. A null results value then counts as an empty list, and the full set of keys still
  // appears.
  Value out = d::harvest_models(p.dir, 0);
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"generated_at", "count", "models", "truncated", "by_status", "rows_moved",
                                      "rows_known_for", "error_codes", "first_error_code"}));
  EXPECT_EQ(out["count"], 0);
  EXPECT_EQ(out["models"], Value::array());
  EXPECT_EQ(out["truncated"], 0);
  EXPECT_EQ(out["by_status"], Value::object());
  // Null means that no entry gave a row count, which differs from a known total of 0;
  // rows_known_for tells the two apart.
  EXPECT_TRUE(out["rows_moved"].is_null());
  EXPECT_EQ(out["rows_known_for"], 0);
  EXPECT_TRUE(out["error_codes"].is_null());
  EXPECT_TRUE(out["first_error_code"].is_null());
}

TEST(ModelOutcomes, EntriesFromARunResultsFixture) {
  Project p;
  Value results = Value::array();
  // The entry combines a success with an error code in its message, a rows_affected of 0 that must
  // survive as a real count, and an execute phase without completed_at, which is left out of the
  // timing.
  Value orders = result("model.shop.orders", "success", 1.2341, "SELECT 5 [hooks: 1 pre, 1 post] QEL002");
  orders["adapter_response"] = {{"_message", "SELECT 5"}, {"rows_affected", 0}};
  orders["timing"] = Value::array({
      {{"name", "compile"},
       {"started_at", "2024-05-01T10:00:00.000000Z"},
       {"completed_at", "2024-05-01T10:00:00.250000Z"}},
      {{"name", "execute"}, {"started_at", "2024-05-01T10:00:00.250000Z"}},
  });
  results.push_back(orders);
  // The time is a numeric string and is expected back as the number 1.234. The message carries two
  // lane markers, of which [direct] has to win.
  Value fed = result("model.shop.sub.fed_items", "error", "1.2344",
                     "Federated load failed: QEL005 [direct] materialized 12 rows [federation compute:project]");
  fed["thread_id"] = "qel-federation";
  fed["adapter_response"] = {{"rows_affected", -1}};  // "unknown": the message's count stands
  fed["timing"] = Value::array(
      {{{"name", "execute"}, {"started_at", "2024-05-01T10:00:00+00:00"}, {"completed_at", "2024-05-01T10:00:00"}}});
  results.push_back(fed);
  // With no id and a null time this entry falls back to the name "?", the type "?" and 0.0
  // seconds. The quoted name in the message becomes skipped_by.
  Value plain = result("", "skipped", Value(), "SKIPPED because upstream seed 'raw_customers' failed");
  results.push_back(plain);
  // The code and the lane marker sit behind 990 filler characters, beyond the 600 that the entry
  // keeps. Finding both shows that they are read from the message before it is shortened.
  Value pushed = result("model.shop.wide", "error", 9.5, std::string(990, 'm') + " QEL004 [federation compute]");
  pushed["thread_id"] = "qel-federation";
  results.push_back(pushed);
  Value counted = result("seed.shop.big", "success", 0.5, "materialized 1,234 rows");
  results.push_back(counted);
  // A code that is not recognised is reported as QEL099. "Got 3 results" is no row count, so this
  // entry adds nothing to rows_known_for.
  Value unknown_code = result("test.shop.t", "fail", 0.1, "Got 3 results: QEL777");
  results.push_back(unknown_code);
  results.push_back("not an object");
  write_results(p, results);

  Value out = d::harvest_models(p.dir, 0);
  // Seven elements were written; the bare string is passed over without failing the harvest.
  ASSERT_EQ(out["count"], 6) << out;
  std::vector<std::string> names;
  for (const auto& m : out["models"]) names.push_back(m["name"]);
  // Slowest first, compared after rounding to three decimals: 1.2341 and 1.2344 both become 1.234,
  // so orders stays ahead of fed_items as in the artifact. Comparing the raw times would swap
  // them.
  EXPECT_EQ(names, (std::vector<std::string>{"wide", "orders", "fed_items", "big", "t", "?"}));

  const Value& o = out["models"][1];
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"unique_id", "name", "resource_type", "status", "execution_time",
                                                  "rows", "rows_source", "lane", "engine", "hooks", "skipped_by",
                                                  "timing", "error_code", "message"}));
  EXPECT_EQ(o["resource_type"], "model");
  EXPECT_EQ(o["execution_time"], 1.234);
  EXPECT_EQ(o["rows"], 0);
  EXPECT_EQ(o["rows_source"], "adapter");
  EXPECT_EQ(o["lane"], "dbt");
  EXPECT_EQ(o["engine"], "dbt");
  EXPECT_EQ(o["hooks"], "hooks: 1 pre, 1 post");
  EXPECT_EQ(o["timing"], (Value{{"compile", 0.25}}));
  EXPECT_EQ(o["error_code"], "QEL002") << "shown on the entry, not counted for a success";

  const Value& f = out["models"][2];
  EXPECT_EQ(f["execution_time"], 1.234);
  EXPECT_EQ(f["rows"], 12);
  EXPECT_EQ(f["rows_source"], "qel");
  EXPECT_EQ(f["lane"], "sling-direct");
  EXPECT_EQ(f["engine"], "qel-federation");
  // The only phase has one timestamp with an offset and one without. The failed subtraction costs
  // the entry its timing, not the whole harvest.
  EXPECT_TRUE(f["timing"].is_null()) << "an offset against no offset cannot be measured";

  const Value& w = out["models"][0];
  EXPECT_EQ(w["lane"], "compute (push-down declined by config)");
  EXPECT_EQ(qel::text::length(w["message"].get<std::string>()), 600u);
  EXPECT_EQ(w["error_code"], "QEL004");

  const Value& s = out["models"][5];
  EXPECT_EQ(s["unique_id"], "");
  EXPECT_EQ(s["resource_type"], "?");
  EXPECT_EQ(s["execution_time"], 0.0);
  EXPECT_EQ(s["skipped_by"], "raw_customers");
  EXPECT_TRUE(s["rows"].is_null());
  EXPECT_TRUE(s["rows_source"].is_null());

  EXPECT_EQ(out["models"][3]["rows"], 1234);
  EXPECT_EQ(out["models"][4]["error_code"], "QEL099");
  EXPECT_TRUE(out["models"][4]["lane"] == "dbt");

  EXPECT_EQ(out["by_status"], (Value{{"error", 2}, {"success", 2}, {"fail", 1}, {"skipped", 1}}));
  // The sum is 0 from orders, 12 from fed_items and 1234 from big; these are the three entries
  // behind rows_known_for.
  EXPECT_EQ(out["rows_moved"], 1246);
  EXPECT_EQ(out["rows_known_for"], 3);
  EXPECT_EQ(out["error_codes"], (Value{{"QEL005", 1}, {"QEL004", 1}, {"QEL099", 1}}));
  EXPECT_EQ(out["first_error_code"], "QEL005") << "first in the artifact, not the slowest";
}

TEST(ModelOutcomes, CapAndHarvestFailure) {
  Project p;
  Value results = Value::array();
  // The execution time equals the index, so sorting puts m500 first and the cap of 500 cuts off
  // m0, the fastest. Status counts and moved rows still cover all 501 entries.
  for (int i = 0; i < 501; ++i) {
    Value r = result("model.p.m" + std::to_string(i), "success", i);
    r["adapter_response"] = {{"rows_affected", 1}};
    results.push_back(r);
  }
  write_results(p, results);
  Value out = d::harvest_models(p.dir, 0);
  EXPECT_EQ(out["count"], 501);
  EXPECT_EQ(out["truncated"], 1);
  ASSERT_EQ(out["models"].size(), 500u);
  EXPECT_EQ(out["models"][0]["name"], "m500");
  EXPECT_EQ(out["models"][499]["name"], "m1");
  EXPECT_EQ(out["by_status"]["success"], 501);
  EXPECT_EQ(out["rows_moved"], 501);

  // An execution time that is no number fails the harvest; the detail says so, and the first
  // error code of a readable artifact becomes the run's code.
  write_results(p, Value::array({result("model.p.x", "error", "soon")}));
  auto op = std::make_shared<Operation>("run", p.dir);
  Value models = OperationPeer::detail(*op, "failed")["models"];
  // The exception does not leave detail(): the models section shrinks to a single reason, and the
  // rest of the record can still be built.
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(qel::text::starts_with(models["reason"].get<std::string>(), "harvest failed (")) << models;
  write_results(
      p, Value::array({result("model.p.x", "error", 1, "boom QEL003"), result("model.p.y", "error", 2, "QEL005")}));
  // The second model is slower and would lead the sorted list, yet QEL003 wins because the first
  // code is taken in artifact order. The operation's own code is read after detail() has harvested
  // the artifact.
  EXPECT_EQ(OperationPeer::detail(*op, "failed")["models"]["first_error_code"], "QEL003");
  EXPECT_EQ(op->error_code(), "QEL003");
}

TEST(ModelOutcomes, IsoDeltaAndLanes) {
  // The result is end minus start in seconds, with offsets applied first: 10:00 at +02:00 is 08:00
  // UTC, so the next difference is 0. A reversed pair gives a negative value and is not clamped.
  EXPECT_DOUBLE_EQ(d::iso_delta("2024-05-01T10:00:00Z", "2024-05-01T10:00:01.5Z"), 1.5);
  EXPECT_DOUBLE_EQ(d::iso_delta("2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"), 0.0);
  EXPECT_DOUBLE_EQ(d::iso_delta("2024-05-01T10:00:05", "2024-05-01T10:00:00"), -5.0);
  EXPECT_THROW(d::iso_delta("2024-05-01T10:00:00Z", "2024-05-01T10:00:00"), qel::Error);
  EXPECT_THROW(d::iso_delta(Value(), "2024-05-01T10:00:00"), qel::Error);
  EXPECT_THROW(d::iso_delta("yesterday", "2024-05-01T10:00:00"), qel::Error);
  EXPECT_EQ(d::lane_from_message("x [sling direct] y"), "sling-direct");
  // The direct marker is tested before the federation one, whichever comes first in the text.
  // Matching is case-sensitive, and a message without a marker gives nullopt, leaving the caller
  // to choose a default such as "dbt".
  EXPECT_EQ(d::lane_from_message("[federation compute:project] and [direct]"), "sling-direct");
  EXPECT_EQ(d::lane_from_message("[federation compute:project]"), "compute (push-down declined by qel_project.yml)");
  EXPECT_EQ(d::lane_from_message("[Direct]"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The final record of a run

TEST(FinalRecord, DetailOfAFailedRun) {
  Project p;
  write_file(p.dir + "/logs/dbt.log", "1 of 2 START sql view model shop.a\n\x1b[31mDatabase Error\x1b[0m in model a\n");
  auto op = std::make_shared<Operation>("run", p.dir);
  // The free functions ops::note_relation and ops::note_disk find their operation through start();
  // without it the two notes below would go nowhere.
  op->start();
  write_results(p, Value::array({result("model.shop.a", "error", 0.2, "Database Error QEL005")}));
  ops::note_relation("landed", Value{{"name", "a"}, {"connection", "wh"}, {"engine", "duckdb"}, {"rows", 3}});
  // The file lies in the system temporary folder under the qel_ prefix, so its 64 bytes show up
  // twice: as a disk mark and in the system_tmp part of the last sample.
  write_bytes(p.systmp + "/qel_seed_a.parquet", 64);
  ops::note_disk("seed parquet: a", p.systmp + "/qel_seed_a.parquet");
  op->finish("failed", 1);

  // The record is read back from disk after finish(), so the checks cover what was written and not
  // just the state in memory.
  Value rec = qel::parse_json(qel::testing::read_file(op->path));
  EXPECT_EQ(rec["relation_count"], 1);
  EXPECT_EQ(rec["error_code"], "QEL005");
  EXPECT_EQ(rec["progress"]["node"], "1 of 2 START sql view model shop.a");
  const Value& detail = rec["detail"];
  EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"models", "relations", "relations_omitted", "relations_dropped",
                                                       "connections", "footprint", "error_tail"}));
  EXPECT_EQ(detail["models"]["count"], 1);
  EXPECT_EQ(detail["connections"][0]["rows"], 3);
  EXPECT_EQ(detail["footprint"]["disk_marks"][0]["bytes"], 64);
  EXPECT_EQ(detail["footprint"]["last"]["tmp_breakdown"]["system_tmp"], 64);
  // The colour codes around "Database Error" are gone from the tail, although the log holds them.
  EXPECT_EQ(detail["error_tail"], Value::array({"1 of 2 START sql view model shop.a", "Database Error in model a"}));
}
