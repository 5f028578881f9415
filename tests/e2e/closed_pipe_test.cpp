// `qel seed` and `qel retract --yes` writing into a pipe whose reader goes away: after its first
// line (`| head -1`, a real shell pipeline), or before qel writes anything (a FIFO whose one reader
// is closed). The run goes on to its end: every seed loads, every relation is dropped, the metadata
// store's records equal the ledger's, and every execution record is final and agrees with the exit
// code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;
using ::testing::HasSubstr;

const std::vector<std::string> SEEDS = {"s1", "s2", "s3", "s4", "s5"};

// How the shell hands qel a stdout whose reader goes away. "$0" is the file that qel's exit
// status is written to, "$@" the qel command.
struct Reader {
  std::string name;
  std::string script;
};
const std::vector<Reader> READERS = {
    {"| head -1", R"sh({ "$@"; echo $? > "$0"; } | head -1)sh"},
    // A FIFO opened for reading and writing, a writer opened on it, then the one reader closed:
    // qel's first write already meets a pipe nobody reads.
    {"reader closed before the first line",
     R"sh(mkfifo "$0.fifo" || exit 99; exec 4<>"$0.fifo" 5>"$0.fifo" 4<&-; "$@" >&5 5>&-; echo $? > "$0")sh"},
};

class ClosedPipe : public ::testing::Test {
 protected:
  qel::testing::ShopProject shop;

  void SetUp() override {
    shop.project().profile({{"dev", "{type: duckdb, path: " + (shop.tmp / "wh.duckdb") + ", schema: main}"}});
    std::string nodes;
    for (const auto& s : SEEDS) {
      shop.seed(s, "id,v\n1,a\n2,b\n");
      nodes += std::string(nodes.empty() ? "" : ", ") + "\"seed.shop." + s + "\": {\"name\": \"" + s +
               "\", \"resource_type\": \"seed\", \"schema\": \"main\", \"config\": {}}";
    }
    shop.sling_home();
    write_file(
        shop / "target/manifest.json",
        R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"}, "nodes": {)j" +
            nodes + R"j(}, "child_map": {}})j");
  }

  struct Piped {
    int code = -1;  // qel's own exit status
    qel::process::Result shell;
  };

  Piped run(const Reader& reader, const std::vector<std::string>& verb_and_args) {
    const std::string status = shop.tmp / "status";
    std::filesystem::remove(status);
    std::filesystem::remove(status + ".fifo");
    qel::process::Options opts;
    opts.argv = {"/bin/sh", "-c", reader.script, status, qel::testing::binary_dir() + "/bin/qel"};
    opts.argv.insert(opts.argv.end(), verb_and_args.begin(), verb_and_args.end());
    opts.argv.insert(opts.argv.end(), {"--project-dir", shop.dir, "--profiles-dir", shop.dir});
    opts.env = {{"QEL_SLING_BINARY", QEL_SLING_STANDIN},
                {"SLING_HOME_DIR", shop.tmp / "sling-home"},
                {"HOME", shop.tmp / "home"},
                {"QEL_SLING_STANDIN_SCRIPT", std::nullopt},
                {"DBT_PROFILES_DIR", std::nullopt},
                {"QEL_DBT", "/bin/false"}};
    opts.timeout = std::chrono::seconds(120);
    Piped out;
    out.shell = qel::process::run(opts);
    if (qel::paths::is_file(status)) out.code = std::stoi(qel::testing::read_file(status));
    return out;
  }

  // The names the ledger records and the names the metadata store records, each as a set.
  std::pair<std::set<std::string>, std::set<std::string>> recorded() const {
    std::set<std::string> ledger, store;
    for (const Value& e : qel::utils::materialization_ledger::read_entries(shop.dir))
      ledger.insert(e.value("name", ""));
    for (const Value& r : qel::metadata::store::MetadataStore(shop.dir).landed())
      store.insert(qel::value_text(r.value("model_name", Value())));
    return {ledger, store};
  }

  std::set<std::string> tables() const {
    std::set<std::string> out;
    qel::duck::Connection con(qel::duck::Database::open(shop.tmp / "wh.duckdb"));
    for (const auto& row : con.query("select table_name from information_schema.tables").rows)
      out.insert(row.at(0).get<std::string>());
    return out;
  }

  // The execution record of the run, which must be the newest and final, and every other record
  // final too.
  Value newest_record() const {
    Value newest;
    for (const auto& e : std::filesystem::directory_iterator(shop / ".qel/executions")) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".json" || name.find(".stop.") != std::string::npos) continue;
      Value rec = qel::parse_json(qel::testing::read_file(e.path().string()));
      EXPECT_NE(rec.value("status", ""), "running") << name;
      if (newest.is_null() || rec.value("started_at", 0.0) > newest.value("started_at", 0.0)) newest = rec;
    }
    return newest;
  }

  // What every run leaves: an exit status that its record repeats, and, when a write failed (as
  // it always does with the reader closed first), one line on stderr that says so.
  void expect_ended(const Piped& r, const Reader& reader, const std::string& verb) {
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.code << "\n" << r.shell.out << r.shell.err;
    if (reader.name != "| head -1") {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.shell.out, "");
    }
    if (r.code == 1) {
      EXPECT_THAT(r.shell.err, HasSubstr("qel: error writing standard output: Broken pipe\n"));
    }
    const Value rec = newest_record();
    EXPECT_EQ(rec.value("verb", ""), verb);
    EXPECT_EQ(rec.value("status", ""), r.code == 0 ? "ok" : "failed");
    EXPECT_EQ(rec.value("rc", -1), r.code);
  }
};

TEST_F(ClosedPipe, SeedAndRetractGoOnToTheirEndAndTheRecordsAgree) {
  const std::set<std::string> all(SEEDS.begin(), SEEDS.end());
  for (const auto& reader : READERS) {
    SCOPED_TRACE(reader.name);
    Piped r = run(reader, {"seed"});
    expect_ended(r, reader, "seed");
    if (reader.name == "| head -1") {
      EXPECT_THAT(r.shell.out, HasSubstr("Concurrency: 1 threads"));
    }
    EXPECT_EQ(qel::text::splitlines(r.shell.out).size(), reader.name == "| head -1" ? 1u : 0u) << r.shell.out;
    EXPECT_EQ(tables(), all);
    auto [ledger, store] = recorded();
    EXPECT_EQ(ledger, all);
    EXPECT_EQ(store, all);

    r = run(reader, {"retract", "--yes"});
    expect_ended(r, reader, "retract");
    if (reader.name == "| head -1") {
      EXPECT_THAT(r.shell.out, HasSubstr("Retracting 5 relations"));
    }
    EXPECT_EQ(tables(), std::set<std::string>{});
    std::tie(ledger, store) = recorded();
    EXPECT_EQ(ledger, std::set<std::string>{});
    EXPECT_EQ(store, std::set<std::string>{});
  }
}

}  // namespace
