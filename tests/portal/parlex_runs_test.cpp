#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/errors.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::testing::refusal;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

const std::string NO_RUN =
    "no run recorded yet — target/run_results.json appears after a qel run / build / test / compile";

// An empty argument leaves its key out, so an empty status stands for an entry that has no status
// at all.
Value result(const std::string& id, const std::string& status, const std::string& message = "") {
  Value r = Value::object();
  if (!id.empty()) r["unique_id"] = id;
  if (!status.empty()) r["status"] = status;
  if (!message.empty()) r["message"] = message;
  return r;
}

// A record with these results (and `args` / `metadata` as given).
std::string record(const std::vector<Value>& results, Value args = Value::object(), Value metadata = Value::object()) {
  Value rec = Value::object();
  rec["metadata"] = std::move(metadata);
  rec["results"] = results;
  rec["args"] = std::move(args);
  return qel::json_text(rec);
}

Value diagnose(const TempDir& dir, const std::string& text) {
  write_file(dir / "target/run_results.json", text);
  return parlex::diagnose_last_run(dir.path());
}

TEST(ParlexRuns, DiagnosesAFailingBuildOfTheDbtStandIn) {
  TempDir dir;
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "w.duckdb") + "}\n");
  write_file(dir / "models/good.sql", "select 1 as id\n");
  write_file(dir / "models/broken.sql", "select * from no_such_table_at_all\n");
  qel::process::Options opts;
  opts.argv = {QEL_DBT_STANDIN, "build", "--profiles-dir", dir.path()};
  opts.cwd = dir.path();
  opts.timeout = std::chrono::seconds(120);
  const auto run = qel::process::run(opts);
  // Exit code 1 is expected, since broken.sql selects from a table that does not exist. The check
  // is an ASSERT because the rest needs the record of that build.
  ASSERT_EQ(run.code, 1) << run.out << run.err;

  const Value d = parlex::diagnose_last_run(dir.path());
  EXPECT_EQ(d.at("command"), "build");
  EXPECT_NE(d.at("generated_at"), "?");
  // Counts keep the order in which statuses first appear, so the result of broken must come before
  // that of good.
  EXPECT_EQ(qel::json_text(d.at("counts")), R"({"error": 1, "success": 1})");
  ASSERT_EQ(d.at("failures").size(), 1u);
  EXPECT_EQ(d.at("failures")[0].at("node"), "broken");
  EXPECT_EQ(d.at("failures")[0].at("status"), "error");
  EXPECT_NE(d.at("failures")[0].at("message").get<std::string>().find("no_such_table_at_all"), std::string::npos);
  EXPECT_FALSE(d.at("all_green").get<bool>());
}

TEST(ParlexRuns, NoReadableRecordIsNotFoundAndABrokenOneCannotBeParsed) {
  TempDir bare;
  EXPECT_EQ(refusal([&] { parlex::diagnose_last_run(bare.path()); }), std::make_pair(404, NO_RUN));
  qel::paths::make_dirs(bare / "target");
  EXPECT_EQ(refusal([&] { parlex::diagnose_last_run(bare.path()); }), std::make_pair(404, NO_RUN));
  qel::paths::make_dirs(bare / "target/run_results.json");  // a folder in its place
  EXPECT_EQ(refusal([&] { parlex::diagnose_last_run(bare.path()); }), std::make_pair(404, NO_RUN));

  TempDir fifo;
  qel::paths::make_dirs(fifo / "target");
  // A plain open of a FIFO for reading blocks until a writer appears, so the file type has to be
  // checked first or this test would hang.
  ASSERT_EQ(::mkfifo((fifo / "target/run_results.json").c_str(), 0644), 0);
  EXPECT_EQ(refusal([&] { parlex::diagnose_last_run(fifo.path()); }), std::make_pair(404, NO_RUN));

  TempDir empty;
  // An empty file can be read but is not JSON, hence 502 and not 404. The size check below
  // requires some detail after the prefix.
  const auto broken = refusal([&] { diagnose(empty, ""); });
  EXPECT_EQ(broken.first, 502);
  EXPECT_TRUE(qel::text::starts_with(broken.second, "cannot parse run_results.json: ")) << broken.second;
  EXPECT_GT(broken.second.size(), std::string("cannot parse run_results.json: ").size());
}

TEST(ParlexRuns, CountsEveryStatusAndListsFailuresAndWarningsInOrder) {
  TempDir dir;
  EXPECT_EQ(
      qel::json_text(diagnose(dir, "{}")),
      R"({"command": "?", "generated_at": "?", "counts": {}, "failures": [], "warnings": [], "all_green": true})");

  // Statuses are lowercased before counting. The entry without a status is counted under an empty
  // key but listed neither as a failure nor as a warning. A node is the part after the last dot,
  // so the test id yields 3f2a9c, and a missing id yields a question mark.
  std::vector<Value> results = {result("model.shop.a", "success"),
                                result("model.shop.orders", "ERROR", "boom"),
                                result("model.shop.b", ""),
                                result("", "warn", "careful"),
                                result("test.shop.not_null_x.3f2a9c", "fail"),
                                result("model.shop.c", "success"),
                                result("model.shop.d", "Runtime Error")};
  // Here which and command disagree, and which wins; with command alone, further down, its value
  // is used.
  Value d = diagnose(
      dir, record(results, {{"which", "build"}, {"command", "run"}}, {{"generated_at", "2026-01-02T03:04:05Z"}}));
  EXPECT_EQ(d.at("command"), "build");
  EXPECT_EQ(d.at("generated_at"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(qel::json_text(d.at("counts")),
            R"({"success": 2, "error": 1, "": 1, "warn": 1, "fail": 1, "runtime error": 1})");
  std::vector<std::string> nodes;
  for (const auto& f : d.at("failures"))
    nodes.push_back(f.at("node").get<std::string>() + "/" + f.at("status").get<std::string>());
  EXPECT_EQ(nodes, (std::vector<std::string>{"orders/error", "3f2a9c/fail", "d/runtime error"}));
  EXPECT_EQ(qel::json_text(d.at("warnings")), R"([{"node": "?", "status": "warn", "message": "careful"}])");
  EXPECT_FALSE(d.at("all_green").get<bool>());

  EXPECT_EQ(diagnose(dir, record({}, {{"command", "run"}})).at("command"), "run");
  // The lists are capped at 20 failures and 10 warnings, while the count still shows all 25.
  // Warnings alone leave all_green true.
  results.assign(25, result("model.p.m", "error"));
  d = diagnose(dir, record(results));
  EXPECT_EQ(d.at("failures").size(), 20u);
  EXPECT_EQ(d.at("counts").at("error"), 25);
  results.assign(12, result("model.p.m", "warn"));
  d = diagnose(dir, record(results));
  EXPECT_EQ(d.at("warnings").size(), 10u);
  EXPECT_TRUE(d.at("all_green").get<bool>());
}

TEST(ParlexRuns, ProductCodesAreExplainedFromTheRegistryOncePerCode) {
  TempDir dir;
  // The 595 dots and the space put the code at characters 597 to 602, so a message cut to 600
  // keeps no more than QEL0 and gets no explanation.
  const std::string late = std::string(595, '.') + " QEL003";  // the code begins past character 600
  const Value d =
      diagnose(dir, record({result("model.p.a", "error", "QEL099 then QEL003 then QEL099 again"),
                            result("model.p.b", "error", "only QEL777 here"),
                            result("model.p.c", "error", "xQEL0031 glued"), result("model.p.d", "error", late)}));
  const Value& f = d.at("failures");
  std::vector<std::string> codes;
  for (const auto& c : f[0].at("qel_codes")) codes.push_back(c.at("code").get<std::string>());
  // QEL099 comes first in the message and occurs twice, yet it is listed once and after QEL003:
  // codes are sorted and free of duplicates.
  EXPECT_EQ(codes, (std::vector<std::string>{"QEL003", "QEL099"}));
  const auto& entry = qel::utils::errors::ERROR_REGISTRY.at("QEL099");
  // The comparison is on JSON text, so the order of the four keys counts too. The wording is taken
  // from the registry, so rewording an entry does not break the test.
  EXPECT_EQ(
      qel::json_text(f[0].at("qel_codes")[1]),
      qel::json_text(Value{
          {"code", "QEL099"}, {"meaning", entry.meaning}, {"common_cause", entry.cause}, {"official_fix", entry.fix}}));
  EXPECT_FALSE(f[1].contains("qel_codes"));  // an unknown code costs nothing
  // No word boundary is needed: xQEL0031 matches on QEL and the first three digits.
  EXPECT_EQ(f[2].at("qel_codes")[0].at("code"), "QEL003");
  EXPECT_FALSE(f[3].contains("qel_codes"));
  EXPECT_EQ(qel::text::length(f[3].at("message").get<std::string>()), 600u);
}

}  // namespace
