// `qel show` from the built binary: a project on a DuckDB default target with a second output on
// a SQLite file (and PostgreSQL under scripts/with-postgres), dbt played by a script that records
// what it receives, federation models "landed" by creating their relations and recording them in
// the materialization ledger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

using qel::Value;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace ml = qel::utils::materialization_ledger;

namespace {

// dbt as a script: records each call (arguments each followed by "|") in calls; `compile --select
// m` copies sql/m.sql under target/compiled (or fails when sql/m.fail exists, printing it);
// `compile --inline` prints the marker, inline.sql and a time-stamped line; `ls` prints ls.out and
// exits with ls.rc; `parse` writes parse.json as the manifest when it exists.
const char* const SCRIPT = R"SH(#!/bin/sh
for a in "$@"; do printf '%s|' "$a"; done >> calls; echo >> calls
verb=$1
case "$verb" in
  compile)
    if [ "$2" = "--select" ]; then
      name=$3
      if [ -f "sql/$name.fail" ]; then cat "sql/$name.fail"; exit 2; fi
      mkdir -p target/compiled/shop/models/sub
      cp "sql/$name.sql" "target/compiled/shop/models/sub/$name.sql"
      echo "12:00:00  Compiled node '$name'"
    else
      printf '\033[0m12:00:00  Compiled inline node is:\033[0m\n'
      cat inline.sql
      echo "   12:00:01  Done."
    fi ;;
  ls) cat ls.out; exit "$(cat ls.rc 2>/dev/null || echo 0)" ;;
  parse) [ -f parse.json ] && mkdir -p target && cp parse.json target/manifest.json; exit 0 ;;
  *) exit "$(cat rc 2>/dev/null || echo 0)" ;;
esac
)SH";

// Builds a manifest node with only the fields these tests need. The schema is "main" and the alias
// is the name, so `orders` stands for main.orders. Without `target` the config has no such key at
// all, which is how a federation model with no known home is made.
Value model(const std::string& name, const std::string& materialized, const std::string& target = "") {
  Value config = {{"materialized", materialized}};
  if (!target.empty()) config["target"] = target;
  return {{"name", name}, {"resource_type", "model"}, {"schema", "main"}, {"alias", name}, {"config", config}};
}

// Each test sets up files, runs the binary with qel_cmd and compares its output and the recorded
// dbt calls. The scripted `parse` leaves target/manifest.json as it is unless parse.json exists,
// so what write_manifest wrote is what `qel show` classifies from. The calls file grows through a
// test; tests that check a later run alone empty it first.
class ShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop.project();
    write_profile();
    shop.file("fake-dbt", SCRIPT);
    ::chmod((shop / "fake-dbt").c_str(), 0755);
    // The upper end of DuckDB's range is excluded: orders gets ids 1 to 10, customers 1 to 3 and
    // big 0 to 19. Orders and big exceed the default cap of five rows, so a cut shows.
    duck(
        "CREATE TABLE orders AS SELECT range AS id, 'o' || range AS label FROM range(1, 11);"
        "CREATE TABLE customers AS SELECT range AS id FROM range(1, 4);"
        "CREATE TABLE big AS SELECT range AS id FROM range(0, 20);");
    {
      // The block closes the connection before the binary opens the same file.
      auto c = qel::federation::haulwright::FileDbConnection::open("sqlite", shop / "side.db");
      c->execute("CREATE TABLE stats(k TEXT, v INTEGER)");
      c->execute("INSERT INTO stats VALUES ('a', 1), ('b', 2)");
      c->execute("CREATE TABLE accounts(id INTEGER, name TEXT)");
      c->execute("INSERT INTO accounts VALUES (1, 'x'), (2, 'y'), (3, 'z')");
      // Without the commit another process would not see these tables and rows.
      c->commit();
    }
    // These are the texts the scripted compile copies out as compiled SQL. They query the tables
    // made above, and their `order by` fixes which rows a limit keeps.
    shop.file("sql/orders.sql", "select * from main.orders order by id")
        .file("sql/customers.sql", "select * from main.customers order by id")
        .file("sql/big.sql", "select * from main.big order by id");
    manifest = {{"nodes", Value::object()}, {"sources", Value::object()}};
    manifest["nodes"]["model.shop.orders"] = model("orders", "table");
    manifest["nodes"]["model.shop.customers"] = model("customers", "view");
    manifest["nodes"]["model.shop.big"] = model("big", "table");
    // Three states of a federation model: stats has landed, through the ledger entry below; ghost
    // has a home but no landing; nowhere has neither.
    manifest["nodes"]["model.shop.stats"] = model("stats", "f_table", "side");
    manifest["nodes"]["model.shop.ghost"] = model("ghost", "f_table", "side");
    manifest["nodes"]["model.shop.nowhere"] = model("nowhere", "f_incremental");
    manifest["nodes"]["seed.shop.raw_orders"] = {{"name", "raw_orders"}, {"resource_type", "seed"}};
    // This source names the output it lives on, so a query on it can be answered there. The next
    // one names none.
    manifest["sources"]["source.shop.crm.accounts"] = {{"source_name", "crm"},
                                                       {"name", "accounts"},
                                                       {"schema", "main"},
                                                       {"identifier", "accounts"},
                                                       {"meta", {{"connection", "side"}}}};
    manifest["sources"]["source.shop.raw.events"] = {
        {"source_name", "raw"}, {"name", "events"}, {"schema", "main"}, {"identifier", "orders"}};
    write_manifest();
    // The fields are positional. This entry says that stats landed on side as main.stats with 2
    // rows, matching the table created above.
    ml::record(shop.dir, {"stats", "", "side", "sqlite", "main", "main.stats", "table", "federation", 2});
  }

  // profiles.yml: the DuckDB default target dev, the SQLite file side, `more` outputs, the bucket
  // lake and (under scripts/with-postgres) PostgreSQL as pg.
  void write_profile(const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::vector<std::pair<std::string, std::string>> outputs = {{"dev", "{type: duckdb, path: {dir}/dev.duckdb}"},
                                                                {"side", "{type: sqlite, database: {dir}/side.db}"}};
    // The extra outputs go between the file outputs and the bucket. The whole list is handed over
    // on each call, so a later call must repeat the fixed outputs, as this method does.
    outputs.insert(outputs.end(), more.begin(), more.end());
    outputs.emplace_back("lake", "{type: s3, bucket: b, region: us-east-1}");
    if (qel::testing::have_postgres()) outputs.emplace_back("pg", qel::testing::postgres_output_yaml(6));
    shop.profile(outputs);
  }

  // The database is opened and closed within the call. DuckDB lets only one process hold a file
  // for writing, so a handle kept here would block the binary.
  void duck(const std::string& sql) {
    auto db = qel::duck::Database::open(shop / "dev.duckdb");
    qel::duck::Connection c(db);
    c.query(sql);
  }
  void write_manifest() { write_file(shop / "target/manifest.json", qel::json_text(manifest)); }

  // Runs in the project folder, where the scripted dbt looks up its files by relative path: sql/,
  // calls, ls.out, rc.
  qel::process::Result qel_cmd(std::vector<std::string> args) {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = shop.dir;
    o.env["QEL_DBT"] = shop / "fake-dbt";
    // The tests rely on the project's own profiles.yml, which one of them edits, so no folder is
    // named here.
    o.env["DBT_PROFILES_DIR"] = std::nullopt;
    o.env["QEL_SLING_BINARY"] = std::string(QEL_SLING_STANDIN);
    o.timeout = std::chrono::milliseconds(60000);
    return qel::process::run(o);
  }
  std::string calls() {
    // No file means that dbt was never started, and "" lets a test compare for exactly that.
    auto t = qel::files::try_read_text(shop / "calls");
    return t ? *t : "";
  }

  qel::testing::ShopProject shop;
  // The working copy of the manifest. Changes reach the binary only after write_manifest.
  Value manifest;
};

}  // namespace

TEST_F(ShowTest, NativePreviewCompilesWithTheVariablesAndRunsOnTheDefaultTarget) {
  auto r = qel_cmd({"show", "--select", "orders", "--vars", "{a: 1}"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The project is parsed anew before anything is classified.
  EXPECT_EQ(calls(),
            "parse|--vars|{a: 1}|\n"
            "compile|--select|orders|--vars|{\"a\": 1, \"qel_incremental_state\": {}}|\n");
  auto lines = qel::text::splitlines(r.out);
  // Eight lines are the heading, the column names, five of the ten rows and a blank line. Only the
  // time in the heading varies, hence the pattern.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_THAT(lines[0],
              testing::MatchesRegex("Previewing node 'orders' on dev \\(compiled SQL\\), 5 row\\(s\\) in [0-9.]+s:"));
  EXPECT_EQ(lines[1], "id | label");
  EXPECT_EQ(lines[2], "1  | o1");
  EXPECT_EQ(lines[6], "5  | o5");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(r.err, "");
}

TEST_F(ShowTest, LandedPreviewOnSqliteWithoutCompiling) {
  auto r = qel_cmd({"show", "-s", "stats", "--limit", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(calls(), "parse|\n");  // a selection of federation models only starts no dbt compile
  // The heading names the landed relation where a compiled preview says "compiled SQL".
  EXPECT_THAT(r.out, StartsWith("Previewing node 'stats' on side (main.stats), 2 row(s) in "));
  EXPECT_THAT(r.out, HasSubstr("k | v\na | 1\nb | 2\n\n"));
}

TEST_F(ShowTest, LandedPreviewOnDuckDbFromTheLedgersLastEntryOnTheModelsOutput) {
  duck("CREATE SCHEMA fed; CREATE TABLE fed.stats AS SELECT 42 AS answer");
  // Moves stats to dev, so the landing on side that SetUp recorded no longer counts for it.
  manifest["nodes"]["model.shop.stats"] = model("stats", "f_table", "dev");
  write_manifest();
  // The entry that must win is recorded first. The two after it are newer, and each fails on one
  // point: the output, or having been built by dbt.
  ml::record(shop.dir, {"stats", "", "dev", "duckdb", "fed", "fed.stats", "table", "federation", 1});
  // Neither another output's landing nor a table that dbt built under the name is the model's.
  ml::record(shop.dir, {"stats", "", "side", "sqlite", "main", "main.stats", "table", "federation", 2});
  ml::record(shop.dir, {"stats", "", "dev", "duckdb", "main", "main.orders", "table", "dbt", 10});
  // The format's name is accepted in capitals.
  auto r = qel_cmd({"show", "--select", "stats", "--output", "JSON"});
  EXPECT_EQ(r.code, 0) << r.err;
  // 42 exists only in fed.stats, so the value proves which entry was read.
  EXPECT_EQ(r.out, "{\"node\": \"stats\", \"connection\": \"dev\", \"show\": [{\"answer\": 42}]}\n");
}

#ifdef QEL_SLING_STANDIN
TEST_F(ShowTest, LandedPreviewOnPostgresThroughTheTransferTool) {
  if (!std::getenv("PGHOST")) GTEST_SKIP() << "PGHOST is not set (run under scripts/with-postgres)";
  qel::integration::linkwright::Linkwright mapper(shop.dir);
  const std::string url = mapper.map_to_sling_url("shop", "pg").url;
  qel::federation::haulwright::Haulwright h(std::string(QEL_SLING_STANDIN));
  // Made on the server itself, outside the temporary project. The leading DROP clears what a run
  // that stopped early may have left.
  ASSERT_TRUE(h.exec_on_target(url,
                               "DROP TABLE IF EXISTS show_pg_stats; CREATE TABLE show_pg_stats(n INTEGER);"
                               " INSERT INTO show_pg_stats SELECT generate_series(1, 9)")
                  .ok);
  manifest["nodes"]["model.shop.stats"] = model("stats", "f_table", "pg");
  write_manifest();
  ml::record(shop.dir, {"stats", "", "pg", "postgres", "public", "public.show_pg_stats", "table", "federation", 9});
  // The blanks around 7 are ignored, and seven of the nine rows come back.
  auto r = qel_cmd({"show", "--select", "stats", "--limit", " 7 "});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Previewing node 'stats' on pg (public.show_pg_stats), 7 row(s) in "));
  h.exec_on_target(url, "DROP TABLE show_pg_stats");
}
#endif

TEST_F(ShowTest, DefaultTargetModelsFirstAndAFailureDoesNotStopTheOthers) {
  // Ten lines with colour codes. The message below keeps the last eight without the codes, so it
  // begins at 3.
  write_file(shop / "sql/customers.fail",
             "\033[31m1\033[0m\n2\n3\n4\n5\n6\n7\n8\n9\n\033[31m12:00:00  Compilation Error in customers\033[0m\n");
  // stats is named first and must come out last, after the models of the default target.
  auto r = qel_cmd({"show", "--select", "stats", "customers", "orders", "--output", "json"});
  EXPECT_EQ(r.code, 1);
  auto lines = qel::text::splitlines(r.out);
  // Two lines for three models: the failed one adds nothing to the output, and its message goes to
  // the error stream.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("{\"node\": \"orders\", \"connection\": \"dev\", \"show\": [{\"id\": 1, "));
  EXPECT_THAT(lines[1], StartsWith("{\"node\": \"stats\", \"connection\": \"side\""));
  EXPECT_EQ(r.err,
            "could not compile 'customers' for the preview (dbt compile rc=2):\n"
            "3\n4\n5\n6\n7\n8\n9\n12:00:00  Compilation Error in customers\n");
  // orders is compiled after customers has failed, and stats is not compiled at all.
  EXPECT_EQ(calls(),
            "parse|\n"
            "compile|--select|customers|--vars|{\"qel_incremental_state\": {}}|\n"
            "compile|--select|orders|--vars|{\"qel_incremental_state\": {}}|\n");
}

TEST_F(ShowTest, RefusalsAndFailures) {
  // Never landed: the home it would land on, or "its target" when none is known.
  auto r = qel_cmd({"show", "--select", "ghost"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "'ghost' is a federation model that has not landed yet — this build cannot land it on side: `qel run` "
            "and `qel build` hand f_table and f_incremental models to dbt, which has no such materialization; "
            "nothing to preview until it has landed there by other means.\n");
  // Takes the default target out of the profile. With no target in its config either, nowhere has
  // no home to name. The later runs of models that are compiled must therefore pass the target
  // themselves.
  write_file(shop / "profiles.yml",
             qel::text::replace_all(qel::files::read_text(shop / "profiles.yml"), "  target: dev\n", ""));
  r = qel_cmd({"show", "--select", "nowhere"});
  EXPECT_THAT(r.err, HasSubstr("cannot land it on its target: `qel run`"));

  // An empty compiled file is a compile refusal with rc=0.
  write_file(shop / "sql/orders.sql", "");
  // The script copies the empty file and exits with 0, so the exit code alone would pass for
  // success. The message shows dbt's output instead.
  r = qel_cmd({"show", "--select", "orders", "--target", "dev"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "could not compile 'orders' for the preview (dbt compile rc=0):\n12:00:00  Compiled node 'orders'\n");

  // The engine's own error.
  write_file(shop / "sql/orders.sql", "select * from main.missing_relation");
  r = qel_cmd({"show", "--select", "orders", "-t", "dev"});
  EXPECT_EQ(r.code, 1);
  // This time the compile succeeds and the query fails, so the message speaks of the preview and
  // names the output.
  EXPECT_THAT(r.err, StartsWith("preview of 'orders' on dev failed: "));
  EXPECT_THAT(r.err, HasSubstr("missing_relation"));

  // A landed relation that is gone.
  ml::record(shop.dir, {"stats", "", "side", "sqlite", "main", "main.gone", "table", "federation", 2});
  r = qel_cmd({"show", "--select", "stats"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("preview of 'stats' on side (main.gone) failed: "));
}

TEST_F(ShowTest, RowCaps) {
  struct Case {
    std::vector<std::string> flags;
    std::size_t rows;
  };
  // big has 20 rows. No limit, an empty one or one that is not a number gives the default of 5;
  // zero and negative numbers lift the cap, so "--limit=-3" gives 20; blanks around a number are
  // ignored.
  const std::vector<Case> cases = {{{}, 5},
                                   {{"--limit", "abc"}, 5},
                                   {{"--limit="}, 5},
                                   {{"--limit", "0"}, 20},
                                   {{"--limit=-3"}, 20},
                                   {{"--limit", " 7 "}, 7}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"show", "--select", "big", "--output", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = qel_cmd(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const Value doc = qel::parse_json(r.out);
    // Rows are counted in the JSON, where no heading or column line can be mistaken for one.
    EXPECT_EQ(doc["show"].size(), c.rows) << testing::PrintToString(c.flags);
  }
}

TEST_F(ShowTest, PassThroughWithoutSelectionOrManifest) {
  // The script exits with this number for verbs other than compile, ls and parse. An exit code of
  // 4 from the binary therefore shows that `show` was handed to dbt and dbt's code returned.
  write_file(shop / "rc", "4");
  // Nothing named to preview: said at once, before any dbt run.
  auto r = qel_cmd({"show", "--limit", "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qel show needs something to preview: --select <model or seed>, or --inline '<query>'\n");
  EXPECT_EQ(calls(), "");
  // A selector of selectors.yml is dbt's to read.
  r = qel_cmd({"show", "--selector", "nightly"});
  EXPECT_EQ(r.code, 4);
  // The arguments go through unchanged, and no parse comes before them.
  EXPECT_EQ(calls(), "show|--selector|nightly|\n");
  write_file(shop / "calls", "");

  // With no parse.json the scripted parse succeeds without writing a manifest, so there is nothing
  // to classify from and dbt takes over.
  std::remove((shop / "target/manifest.json").c_str());
  write_file(shop / "calls", "");
  r = qel_cmd({"show", "--select", "orders", "-t", "dev"});
  EXPECT_EQ(r.code, 4);
  // The parse gets the long form --target, while the command handed on keeps -t as typed.
  EXPECT_EQ(calls(), "parse|--target|dev|\nshow|--select|orders|-t|dev|\n");
}

TEST_F(ShowTest, RichSelectorsThroughDbtLs) {
  // The list holds what must be sorted out: a log line, a name already selected, a name with
  // blanks around it and a seed.
  write_file(shop / "ls.out", "12:00:00  Running with dbt=1.8.0\ncustomers\n  orders  \nraw_orders\n");
  auto r = qel_cmd({"show", "--select", "customers", "+orders", "--limit", "1", "--output", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Only "+orders" is sent to ls, since customers is a plain name. customers appears in the list
  // as well but is compiled once, and the log line and the seed start no compile.
  EXPECT_EQ(calls(),
            "parse|\n"
            "ls|--resource-type|model|--output|name|--select|+orders|\n"
            "compile|--select|customers|--vars|{\"qel_incremental_state\": {}}|\n"
            "compile|--select|orders|--vars|{\"qel_incremental_state\": {}}|\n");
  // A selector that ls cannot resolve goes on as a name, and its preview says what is wrong: the
  // compile selected nothing and the manifest holds no model of that name.
  write_file(shop / "ls.rc", "2");
  write_file(shop / "calls", "");
  // The script finds no SQL file of that name, yet its compile branch ends with an echo and so
  // exits with 0. That leaves a successful compile with no compiled file.
  r = qel_cmd({"show", "--select", "tag:nightly"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Nothing to show: no model or seed matches the selection 'tag:nightly'\n");
}

TEST_F(ShowTest, InlineCompileLaneAndSourceLane) {
  // The script prints this between the marker line and the closing log line, so only these two
  // lines may reach the engine. orders has ten rows, hence the 10 below.
  write_file(shop / "inline.sql", "select count(*) as n\nfrom main.orders\n");
  // --inline wins over --select: stats is neither previewed nor compiled.
  auto r = qel_cmd({"show", "--inline", "select count(*) as n from {{ ref('orders') }}", "--select", "stats"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Previewing inline node on dev (compiled SQL), 1 row(s) in "));
  EXPECT_THAT(r.out, HasSubstr("n\n10\n"));
  EXPECT_EQ(calls(),
            "parse|\n"
            "compile|--inline|select count(*) as n from {{ ref('orders') }}|--vars|{\"qel_incremental_state\": {}}|\n");

  // A source declared on the SQLite output is answered there, its reference rewritten.
  write_file(shop / "calls", "");
  r = qel_cmd({"show", "--inline", "select name from {{ source('crm', 'accounts') }} order by id", "--limit", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Previewing inline node on side (landed relations), 2 row(s) in "));
  EXPECT_THAT(r.out, HasSubstr("name\nx\ny\n"));
  // The parse is enough here: the source reference is resolved without a dbt compile.
  EXPECT_EQ(calls(), "parse|\n");
}

TEST_F(ShowTest, InlineRefusals) {
  // The two references differ in quotes and spacing, and both must be recognized to see that the
  // query spans two engines.
  auto r = qel_cmd({"show", "--inline", "select * from {{ ref('stats') }} join {{ref(\"orders\")}} using (id)"});
  EXPECT_EQ(r.code, 1);
  // Each relation is listed with its output, dev's before side's, although stats comes first in
  // the query.
  EXPECT_EQ(r.err,
            "the inline query spans 2 engines (main.orders on dev, main.stats on side) — `qel show` previews "
            "on ONE engine; a query that joins engines is a federation model (materialized='f_table').\n");

  // Neither model has landed. The first one in the query is named, and the message gives no home.
  r = qel_cmd({"show", "--inline", "select * from {{ ref('ghost') }} join {{ ref('nowhere') }}"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "'ghost' is a federation model that has not landed yet — this build cannot land it: `qel run` and "
            "`qel build` hand f_table and f_incremental models to dbt, which has no such materialization.\n");
  EXPECT_EQ(calls(), "parse|\nparse|\n");  // and no compile

  // dbt's output without the marker.
  write_file(shop / "fake-dbt", "#!/bin/sh\necho '12:00:00  Running'\necho 'no marker here'\n");
  // The replaced script answers each verb with the same two lines and exit code 0. Without the
  // marker there is no SQL to find, so the whole output is shown.
  r = qel_cmd({"show", "--inline", "select 1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "could not compile the inline query (dbt compile rc=0):\n12:00:00  Running\nno marker here\n");
}

// A DECIMAL(38,10), a short fixed-scale decimal and a HUGEINT on each engine: the table shows every
// digit as the engine holds it, and JSON writes a decimal as a string of that text and a wide
// integer as a number. SQLite keeps no decimal type (it stores REAL), so its row holds the long
// decimal as text and the short one as the REAL it became.
TEST_F(ShowTest, DecimalsKeepEveryDigitInTablesAndJson) {
  // Thirty significant digits, far more than a double can hold, so a conversion to floating point
  // on the way would change the text.
  const std::string big = "12345678901234567890.1234567890";
  // 2^127 - 1, the largest HUGEINT.
  const std::string huge = "170141183460469231731687303715884105727";
  duck("CREATE SCHEMA fed; CREATE TABLE fed.nums AS SELECT " + big +
       "::DECIMAL(38,10) AS d, 1.50::DECIMAL(4,2) AS s, " + huge + "::HUGEINT AS h");
  {
    auto c = qel::federation::haulwright::FileDbConnection::open("sqlite", shop / "side.db");
    // The TEXT column keeps the long decimal as written. DECIMAL(4,2) gives SQLite only a numeric
    // preference, so 1.50 is stored as 1.5.
    c->execute("CREATE TABLE nums(d TEXT, s DECIMAL(4,2), h INTEGER)");
    c->execute("INSERT INTO nums VALUES ('" + big + "', 1.50, 9223372036854775807)");
    c->commit();
  }
  struct Case {
    std::string connection, engine, relation;
    std::string table_row;  // the one row of the table, cells joined by " | "
    std::string json_row;
  };
  // The same short decimal differs by engine: DuckDB keeps the scale and gives the string "1.50",
  // SQLite gives the number 1.5. The integers stay numbers in JSON, beyond what a double holds
  // exactly.
  std::vector<Case> cases = {
      {"dev", "duckdb", "fed.nums", big + " | 1.50 | " + huge,
       "{\"d\": \"" + big + "\", \"s\": \"1.50\", \"h\": " + huge + "}"},
      {"side", "sqlite", "main.nums", big + " | 1.5 | 9223372036854775807",
       "{\"d\": \"" + big + "\", \"s\": 1.5, \"h\": 9223372036854775807}"},
  };
#ifdef QEL_SLING_STANDIN
  // Declared outside the block because the table is dropped through it after the loop. It stays
  // empty when no server is set.
  std::optional<qel::federation::haulwright::Haulwright> pg;
  std::string pg_url;
  if (std::getenv("PGHOST")) {
    qel::integration::linkwright::Linkwright mapper(shop.dir);
    pg_url = mapper.map_to_sling_url("shop", "pg").url;
    pg.emplace(std::string(QEL_SLING_STANDIN));
    // The tool writes a numeric's JSON without a fixed scale's trailing zeros (1.50 as 1.5).
    const std::string wide = "12345678901234567890123456789012345678";
    ASSERT_TRUE(pg->exec_on_target(pg_url,
                                   "DROP TABLE IF EXISTS show_pg_nums; CREATE TABLE show_pg_nums("
                                   "d numeric(38,10), s numeric(4,2), n numeric(38,0));"
                                   " INSERT INTO show_pg_nums VALUES (" +
                                       big + ", 1.50, " + wide + ")")
                    .ok);
    cases.push_back({"pg", "postgres", "public.show_pg_nums", big + " | 1.5 | " + wide,
                     "{\"d\": \"" + big + "\", \"s\": 1.5, \"n\": " + wide + "}"});
  }
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    // One model is moved from output to output. Each round needs both the new target in the
    // manifest and a landing on that output.
    manifest["nodes"]["model.shop.nums"] = model("nums", "f_table", c.connection);
    write_manifest();
    ml::record(shop.dir, {"nums", "", c.connection, c.engine, "", c.relation, "table", "federation", 1});
    auto r = qel_cmd({"show", "-s", "nums"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = qel::text::splitlines(r.out);
    // The row is the third line, after the heading and the column names, and must exist before it
    // is indexed.
    ASSERT_GE(lines.size(), 3u) << r.out;
    // Trailing blanks are dropped, so padding after the last cell does not matter.
    EXPECT_EQ(qel::text::rstrip(lines[2]), c.table_row) << r.out;
    r = qel_cmd({"show", "-s", "nums", "--output", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"node\": \"nums\", \"connection\": \"" + c.connection + "\", \"show\": [" + c.json_row + "]}\n");
  }
#ifdef QEL_SLING_STANDIN
  // The table lives on the server and would outlast the temporary project.
  if (pg) pg->exec_on_target(pg_url, "DROP TABLE show_pg_nums");
#endif
}

// An output whose database file is not there: one line naming the output and the path, and no
// empty database left behind (a landed preview and an inline one alike).
TEST_F(ShowTest, AMissingDatabaseFileIsNamedAndNeverCreated) {
  // Both outputs are declared, but neither file is made.
  write_profile(
      {{"gone", "{type: duckdb, path: {dir}/gone.duckdb}"}, {"gone_lite", "{type: sqlite, database: {dir}/gone.db}"}});
  for (const auto& [connection, file] : std::vector<std::pair<std::string, std::string>>{
           {"gone", shop / "gone.duckdb"}, {"gone_lite", shop / "gone.db"}}) {
    SCOPED_TRACE(connection);
    manifest["nodes"]["model.shop.stats"] = model("stats", "f_table", connection);
    write_manifest();
    // The engine is left empty in the ledger entry, so the word duckdb or sqlite in the message
    // has to come from elsewhere than this entry.
    ml::record(shop.dir, {"stats", "", connection, "", "main", "main.stats", "table", "federation", 2});
    auto r = qel_cmd({"show", "--select", "stats"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "preview of 'stats' on " + connection + " (main.stats) failed: output '" + connection +
                         "' names the " + (connection == "gone" ? "duckdb" : "sqlite") + " file " + file +
                         ", which does not exist\n");
    // A reference to the landed model leads the inline query to the same missing file.
    r = qel_cmd({"show", "--inline", "select * from {{ ref('stats') }}"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("which does not exist\n"));
    // Both engines normally create a missing file when they open it for writing, so its absence
    // shows that neither preview did so.
    EXPECT_FALSE(qel::paths::lexists(file));
  }
}
