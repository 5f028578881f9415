/*
 * Tests the verb that drops what a project has landed. The first groups call its rules directly:
 * which nodes have a relation, which statements drop it, in what order, and what is said when
 * nothing is left to drop. The RetractProject fixture then builds a small project on a DuckDB file
 * and runs the verb in this process, checking printed text, exit code, remaining tables and ledger
 * entries together. The last two tests cover landings recorded while a drop was running and the
 * clearing of incremental state in the cache file.
 */
#include "qel/cli/retract.hpp"
#include "qel/cli/retract_detail.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <sstream>
#include <thread>

#include "qel/core/args.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace qel::cli::retract {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;
using Row = DropPlanRow;
using namespace detail;

// ------------------------------------------------------------------------------------ tables

TEST(RetractRules, MaterializesFailures) {
  // The node's config decides whether a test leaves a table or view behind. The string "false"
  // still counts as set, being a non-empty string. A store_failures_as of table or view, in any
  // case, wins over store_failures false; a value of false there falls back to store_failures.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"j({})j", false},
      {R"j({"config": {}})j", false},
      {R"j({"config": [1]})j", false},
      {R"j({"config": {"store_failures": true}})j", true},
      {R"j({"config": {"store_failures": "false"}})j", true},
      {R"j({"config": {"store_failures": false, "store_failures_as": "TABLE"}})j", true},
      {R"j({"config": {"store_failures_as": "View"}})j", true},
      {R"j({"config": {"store_failures_as": "ephemeral"}})j", false},
      {R"j({"config": {"store_failures": true, "store_failures_as": false}})j", true},
  };
  for (const auto& [node, want] : cases) EXPECT_EQ(materializes_failures(Value::parse(node)), want) << node;
  // A number is neither a name nor a switch, so it raises an error instead of being taken as a yes
  // or a no.
  EXPECT_THROW(materializes_failures(Value::parse(R"j({"config": {"store_failures": true, "store_failures_as": 3}})j")),
               Error);
}

// Seeds and snapshots are tables whatever their config says, even when it is not an object. Other
// nodes need a materialization that leaves something in the database: ephemeral, or none given,
// yields no kind. Incremental and snapshot forms, federated ones included, count as tables, and
// case is ignored.
TEST(RetractRules, RelationKind) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"j({"resource_type": "seed", "config": {"materialized": "view"}})j", "table"},
      {R"j({"resource_type": "snapshot", "config": [1]})j", "table"},
      {R"j({"resource_type": "model", "config": [1]})j", std::nullopt},
      {R"j({"resource_type": "test", "config": {"store_failures_as": "VIEW"}})j", "view"},
      {R"j({"resource_type": "test", "config": {"store_failures": true}})j", "table"},
      {R"j({"resource_type": "model", "config": {"materialized": "INCREMENTAL"}})j", "table"},
      {R"j({"resource_type": "model", "config": {"materialized": "federation-incremental"}})j", "table"},
      {R"j({"resource_type": "model", "config": {"materialized": "federated_snapshot"}})j", "table"},
      {R"j({"resource_type": "model", "config": {"materialized": "View"}})j", "view"},
      {R"j({"resource_type": "model", "config": {"materialized": "ephemeral"}})j", std::nullopt},
      {R"j({"resource_type": "model"})j", std::nullopt},
  };
  for (const auto& [node, want] : cases) EXPECT_EQ(relation_kind(Value::parse(node)), want) << node;
}

// Each pair is a statement to try and the label shown when it works. The order matters: the
// recorded kind is tried first, and the other statements are there in case the record is out of
// date.
TEST(RetractRules, DropStatementsPerEngineAndKind) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(drop_statements("postgres", "public", "orders", std::string("table")),
            (P{{R"j(drop table "public"."orders" cascade)j", "DROP TABLE"}}));
  EXPECT_EQ(drop_statements("duckdb", "main", "v", std::string("view")),
            (P{{R"j(drop view "main"."v")j", "DROP VIEW"}, {R"j(drop table "main"."v" cascade)j", "DROP TABLE"}}));
  // With no kind known, the table form comes first and the view form second, the reverse of the
  // list for a known view.
  EXPECT_EQ(drop_statements("duckdb", "main", "v"),
            (P{{R"j(drop table "main"."v" cascade)j", "DROP TABLE"}, {R"j(drop view "main"."v")j", "DROP VIEW"}}));
  // Two spellings: a table tries each spelling's DROP TABLE; a view walks the list backwards.
  EXPECT_EQ(drop_statements("postgres", "Raw", "Orders", std::string("table")),
            (P{{R"j(drop table "Raw"."Orders" cascade)j", "DROP TABLE"},
               {R"j(drop table "raw"."orders" cascade)j", "DROP TABLE"}}));
  // Forward, the list would be table then view for "raw"."o", followed by the same two for
  // "RAW"."O". Read backwards for a view, it starts with the upper-case view, so both spellings
  // and both kinds are still covered.
  EXPECT_EQ(drop_statements("snowflake", "raw", "o", std::string("view")),
            (P{{R"j(drop view "RAW"."O")j", "DROP VIEW"},
               {R"j(drop table "RAW"."O")j", "DROP TABLE"},
               {R"j(drop view "raw"."o")j", "DROP VIEW"},
               {R"j(drop table "raw"."o")j", "DROP TABLE"}}));
  // Names already in upper case give one spelling, so there are two statements here and not four.
  // Oracle's word for dropping dependent keys is "cascade constraints".
  EXPECT_EQ(drop_statements("oracle", "S", "T"), (P{{R"j(drop table "S"."T" cascade constraints)j", "DROP TABLE"},
                                                    {R"j(drop view "S"."T")j", "DROP VIEW"}}));
  // SQLite gets the bare name with neither the "public" schema nor a cascade, and a quote inside a
  // name is doubled: a"b becomes "a""b".
  EXPECT_EQ(drop_statements("sqlite", "public", "a\"b", std::string("table")),
            (P{{R"j(drop table "a""b")j", "DROP TABLE"}}));
}

// Children must come before their parents, so that a relation is dropped after the ones built on
// it. Nodes with no link between them keep the order in which they were given.
TEST(RetractRules, ReverseTopo) {
  auto order = [](const std::string& nodes, const std::string& child_map) {
    return reverse_topo(Value::parse(nodes), Value::parse(child_map));
  };
  using L = std::vector<std::string>;
  // A chain A <- B <- test on B.
  EXPECT_EQ(order(R"j({"model.p.a": {}, "model.p.b": {}, "test.p.t": {}})j",
                  R"j({"model.p.a": ["model.p.b"], "model.p.b": ["test.p.t"]})j"),
            (L{"test.p.t", "model.p.b", "model.p.a"}));
  // The middle removed: no link through it.
  EXPECT_EQ(
      order(R"j({"model.p.a": {}, "test.p.t": {}})j", R"j({"model.p.a": ["model.p.b"], "model.p.b": ["test.p.t"]})j"),
      (L{"model.p.a", "test.p.t"}));
  // A cycle is cut where the walk comes back; a child listed twice comes once.
  EXPECT_EQ(order(R"j({"model.p.a": {}, "model.p.b": {}})j",
                  R"j({"model.p.a": ["model.p.b", "model.p.b"], "model.p.b": ["model.p.a"]})j"),
            (L{"model.p.b", "model.p.a"}));
  // A node that the child map does not mention is still returned; leaving it out would leave its
  // relation standing.
  EXPECT_EQ(order(R"j({"x": {}})j", R"j({})j"), (L{"x"}));
}

TEST(RetractRules, LinesPlainNamesAndGoneTests) {
  static const Regex stamp_re(R"(^\d\d:\d\d:\d\d  )");
  // Heads of 85, 86 and 87 code points: 3, 2 and 2 dots.
  for (const auto& [len, dots] : std::vector<std::pair<std::size_t, std::size_t>>{{85, 3}, {86, 2}, {87, 2}}) {
    // head = stamp(8) + 2 + "1 of 2 " (7) + text + " "
    const std::string text_ = "START " + std::string(len - 8 - 2 - 7 - 1 - 6, 'x');
    // Dots fill the line up to column 88, with at least two of them. A head of 85 takes 3 dots,
    // one of 86 takes 2, and one of 87 also takes 2 and so ends at 89. The status " [RUN]" adds 6
    // more.
    const std::string l = line_text(1, 2, text_, "[RUN]");
    ASSERT_TRUE(stamp_re.match(l));
    EXPECT_TRUE(text::ends_with(l, " " + std::string(dots, '.') + " [RUN]")) << l;
    EXPECT_EQ(text::length(l), len + dots + 6);
  }
  // Width is counted in code points: the head is 27 long despite the two characters outside ASCII,
  // so 61 dots bring it to 88.
  const std::string l = line_text(3, 12, "START ü✅", "[RUN]");
  EXPECT_EQ(text::length(l) - 6, 88u);

  // Plain names can be matched without dbt's graph. An empty list holds nothing that needs the
  // graph and passes, while an empty name is refused. A space does not split a name, so "two
  // names" is one plain name.
  EXPECT_TRUE(all_plain({"orders", "customers"}));
  EXPECT_FALSE(all_plain({"orders", "tag:x"}));
  EXPECT_TRUE(all_plain({}));
  EXPECT_FALSE(is_plain_name(""));
  EXPECT_TRUE(is_plain_name("two names"));
  for (const char* rich : {"+a", "a+", "@a", "a,b", "path:x", "a*"}) EXPECT_FALSE(is_plain_name(rich)) << rich;

  // The answer is yes when each message says the relation is missing, whatever its case. In the
  // next check the first message says so, but the empty one beside it is enough for a no, because
  // that attempt did not show the relation to be gone.
  EXPECT_TRUE(already_gone({"Catalog Error: Table with name x does Not Exist!", "no such table: x"}));
  EXPECT_FALSE(already_gone({"relation \"x\" does not exist", ""}));
  EXPECT_FALSE(already_gone({"permission denied"}));
  // At connect a missing database is a failure, never a gone relation.
  EXPECT_FALSE(already_gone({"could not connect to postgres (QEL_EXEC): FATAL: database \"nosuch\" does not exist"}));
}

// A failed drop's line names the connection, never the variable that carried its string, and ends
// with a whole word: a long line is cut before the word it would split, and a line the tool's
// output was cut inside loses the end of a word it begins with.
TEST(RetractRules, ErrorLinesNameTheConnectionAndEndAtAWord) {
  const std::string words = "could not connect to postgres (QEL_EXEC): " + std::string(100, 'x') +
                            " connection refused, is the server running on that host";
  struct Case {
    std::string line;
    bool fragment;
    std::string shown;
  };
  // The variable's name is replaced before the line is cut to 160, the closing mark included. In
  // the long case "(nodb)" is four shorter than "(QEL_EXEC)", so "refused," ends at 158 and fits
  // with the mark; cutting first would have lost that word. A line of exactly 160 stays whole, and
  // a single word of 200 is cut at 159 since it offers no earlier break. A fragment that is one
  // broken word leaves nothing to show.
  const std::vector<Case> cases = {
      {"~ could not connect to postgres (QEL_EXEC): refused ", false,
       "~ could not connect to postgres (nodb): refused"},
      {words, false, "could not connect to postgres (nodb): " + std::string(100, 'x') + " connection refused,…"},
      // a cut that falls between two words keeps the word before it whole
      {std::string(159, 'a') + " bb", false, std::string(159, 'a') + "…"},
      {std::string(200, 'a'), false, std::string(159, 'a') + "…"},  // one word longer than the line
      {"nnection refused (QEL_EXEC)", true, "…refused (nodb)"},
      {"nnection", true, ""},
      {std::string(160, 'a'), false, std::string(160, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(error_line(c.line, "nodb", c.fragment), c.shown) << c.line;
}

// ------------------------------------------------------------------------------------ completion

TEST(RetractCompletion, LeftoversSourceKeepsAndReasons) {
  // One output with a schema and one without, to show where a ledger entry that names no schema
  // gets its own from.
  const Value outputs = Value::parse(R"j({"wh": {"schema": "analytics"}, "files": {}})j");
  // The plan already covers "a" on wh. Its ledger entry below names schema x, yet it adds no
  // second row: connection and name are what is compared.
  const std::vector<Row> plan = {Row{"a", "wh", "analytics", "a", std::nullopt, "table"}};
  const std::vector<Value> entries = {
      Value::parse(R"j({"connection": "wh", "name": "a", "schema": "x"})j"),      // covered
      Value::parse(R"j({"connection": "wh", "name": "s1", "kind": "SEED"})j"),    // schema of the output
      Value::parse(R"j({"connection": "wh", "name": "s1", "schema": "late"})j"),  // first one decides
      Value::parse(
          R"j({"connection": "files", "alias": "emp", "name": "x", "kind": "Object", "relation": "dir/Employees.JSONL"})j"),
      Value::parse(R"j({"connection": "files", "name": "n1", "kind": "object", "relation": "dir/noext"})j"),
      Value::parse(R"j({"connection": "files", "name": "n2", "kind": "object", "relation": "dir/data."})j"),
      Value::parse(R"j({"connection": "nosuch", "name": "z"})j"),
      Value::parse(R"j({"connection": "wh", "name": "v1", "kind": "view", "schema": "s"})j"),
  };
  // Entries the plan lacks become rows. The first s1 entry takes the output's schema, its SEED
  // kind becomes table, and the later s1 entry is ignored. For files the alias is used before the
  // name, the schema falls back to "public", and the extension comes from the relation in lower
  // case: "dir/Employees.JSONL" gives jsonl, while no dot or a trailing dot gives none. The entry
  // on nosuch is left out because no output has that name.
  EXPECT_EQ(ledger_leftovers(plan, entries, outputs),
            (std::vector<Row>{Row{"s1", "wh", "analytics", "s1", std::nullopt, "table"},
                              Row{"emp", "files", "public", "emp", "jsonl", std::nullopt},
                              Row{"n1", "files", "public", "n1", std::nullopt, std::nullopt},
                              Row{"n2", "files", "public", "n2", std::nullopt, std::nullopt},
                              Row{"v1", "wh", "s", "v1", std::nullopt, "view"}}));

  // The places a source can name its connection in. In source c a meta without a connection hides
  // the one in origintag; source d has no meta, so its origintag is read; source e has it in
  // source_meta.
  const Value sources = Value::parse(R"j({
    "source.p.a": {"meta": {"connection": " Warehouse "}, "identifier": "ORDERS"},
    "source.p.b": {"meta": {"connection": "warehouse"}, "name": "lines", "schema": "raw"},
    "source.p.c": {"meta": {"other": 1}, "origintag": {"connection": "warehouse"}, "name": "hidden"},
    "source.p.d": {"origintag": {"connection": "warehouse"}, "name": "tagged"},
    "source.p.e": {"source_meta": {"connection": "warehouse"}, "name": "blockmeta"}})j");
  // A row is kept when it matches a declared source by connection, name and schema, with case
  // ignored. o matches through the identifier, and that source names no schema, so "any" fits. l2
  // sits in mart while the source says raw, so it may be dropped; l3 has no schema and is kept. sp
  // goes because the blank in the row's own connection is not trimmed, unlike the one in source a.
  const std::vector<Row> rows = {
      Row{"o", "Warehouse", "any", "orders", {}, {}},  Row{"l1", "warehouse", "RAW", "lines", {}, {}},
      Row{"l2", "warehouse", "mart", "lines", {}, {}}, Row{"l3", "warehouse", "", "lines", {}, {}},
      Row{"h", "warehouse", "x", "hidden", {}, {}},    Row{"t", "warehouse", "x", "tagged", {}, {}},
      Row{"b", "warehouse", "x", "blockmeta", {}, {}}, Row{"sp", " warehouse", "x", "orders", {}, {}}};
  auto [remaining, kept] = source_declared_keeps(rows, sources, std::nullopt);
  std::vector<std::string> kept_names, remaining_names;
  for (const auto& r : kept) kept_names.push_back(*r.node_name);
  for (const auto& r : remaining) remaining_names.push_back(*r.node_name);
  EXPECT_EQ(kept_names, (std::vector<std::string>{"o", "l1", "l3", "t", "b"}));
  EXPECT_EQ(remaining_names, (std::vector<std::string>{"l2", "h", "sp"}));
  // A selection keeps nothing.
  EXPECT_TRUE(source_declared_keeps(rows, sources, std::string("x")).second.empty());

  TempDir dir;
  EXPECT_EQ(empty_plan_reason(dir.path(), std::string("tag:x b"), std::nullopt),
            "no model, seed, snapshot or stored-failure table matched --select 'tag:x b'.");
  // No ledger file and a ledger without entries get different sentences; the next step creates the
  // file to tell them apart.
  EXPECT_EQ(empty_plan_reason(dir.path(), std::nullopt, std::nullopt),
            "this project declares nothing that lands a relation, and it has no materialization ledger yet: qel holds "
            "no record of it materializing anything, anywhere.");
  write_file(utils::materialization_ledger::ledger_path(dir.path()), R"j({"version": 1, "entries": []})j");
  EXPECT_EQ(empty_plan_reason(dir.path(), std::nullopt, std::vector<Value>{}),
            "this project declares nothing that lands a relation, and the materialization ledger is empty: qel holds "
            "no record of it materializing anything, anywhere.");
  EXPECT_EQ(empty_plan_reason(dir.path(), std::nullopt, std::vector<Value>{Value::object()}),
            "this project declares nothing that lands a relation, and the 1 materialization ledger entry point at "
            "connections this profile does not define — qel never drops what it cannot resolve.");
  EXPECT_NE(empty_plan_reason(dir.path(), std::nullopt, std::vector<Value>(3, Value::object()))
                .find("the 3 materialization ledger entries point"),
            std::string::npos);
  // A project that declares relations, none of them recorded as landed (all taken back before).
  for (const auto& entries : {std::optional<std::vector<Value>>(std::vector<Value>{}),
                              std::optional<std::vector<Value>>(std::vector<Value>(2, Value::object()))}) {
    EXPECT_EQ(empty_plan_reason(dir.path(), std::nullopt, entries, 14),
              "this project declares 14 relations, and the materialization ledger records none of them as landed: qel "
              "holds no record of materializing them, anywhere.");
    EXPECT_EQ(empty_plan_reason(dir.path(), std::nullopt, entries, 1),
              "this project declares 1 relation, and the materialization ledger records none of them as landed: qel "
              "holds no record of materializing them, anywhere.");
  }
  // With a selection the reason speaks of the selection, even when a count of declared relations
  // is passed as well.
  EXPECT_EQ(empty_plan_reason(dir.path(), std::string("x"), std::vector<Value>{}, 3),
            "no model, seed, snapshot or stored-failure table matched --select 'x'.");
}

// ------------------------------------------------------------------------------------ the verb

// A project on a DuckDB file: model a (table) <- model b (view) <- a test on b that stores its
// failures; a seed s; a federated model f on the files output; an object-store model o.
class RetractProject : public ::testing::Test {
 protected:
  // Holds the project, the profiles, the target folder, the database and the federated output, so
  // each test starts from its own copy.
  TempDir dir;
  EnvGuard env;
  std::string db;

  void SetUp() override {
    db = dir / "wh.duckdb";
    env.set("QEL_SLING_BINARY", QEL_SLING_STANDIN);
    env.set("SLING_HOME_DIR", dir / "sling-home");
    // A value set on the developer's machine must not take part in finding the profiles.
    env.unset("DBT_PROFILES_DIR");
    // A dbt that cannot answer: plain names fall back to matching node names.
    write_file(dir / "dbt.sh", "echo 'not parsing' >&2; exit 2\n");
    // The variable points at a path, so a test that needs a different dbt just rewrites dbt.sh and
    // leaves the variable alone.
    env.set("QEL_DBT", "/bin/sh " + (dir / "dbt.sh"));
    write_file(dir / "sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
    write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
    // Three outputs for three outcomes: relations on duck are dropped with SQL, files are deleted
    // from disk, and objects on lake end in a warning.
    write_file(
        dir / "profiles.yml",
        "p:\n  target: duck\n  outputs:\n    duck:\n      type: duckdb\n      path: " + db +
            "\n      schema: main\n    files:\n      type: filesystem\n      path: " + (dir / "out") +
            "\n    lake:\n      type: s3\n      bucket: b\n      access_key_id: k\n      secret_access_key: s\n");
    // Eight nodes, six of which have a relation: the test named plain stores no failures, and the
    // analysis lands nothing. f and o carry no schema and are shown under "public".
    write_manifest(R"j({
      "model.p.a": {"name": "a", "resource_type": "model", "schema": "main", "config": {"materialized": "table"}},
      "model.p.b": {"name": "b", "resource_type": "model", "schema": "main", "config": {"materialized": "view"}},
      "test.p.t": {"name": "t", "resource_type": "test", "schema": "main", "config": {"store_failures": true}},
      "test.p.plain": {"name": "plain", "resource_type": "test", "config": {}},
      "seed.p.s": {"name": "s", "resource_type": "seed", "schema": "main", "config": {}},
      "model.p.f": {"name": "f", "resource_type": "model", "config": {"materialized": "f_table", "target": "files", "format": "CSV"}},
      "model.p.o": {"name": "o", "resource_type": "model", "config": {"materialized": "f_table", "target": "lake"}},
      "analysis.p.x": {"name": "x", "resource_type": "analysis"}})j",
                   R"j({"model.p.a": ["model.p.b"], "model.p.b": ["test.p.t"]})j");
    // Closes when SetUp returns. The other helpers also open a connection for one piece of work
    // and let it go, so the tests hold none of their own while the verb runs on the same file.
    duck::Connection con(duck::Database::open(db));
    con.query(
        "create table main.a as select 1 as i; create view main.b as select * from main.a; "
        "create table main.t as select 1 as failures; create table main.s as select 1 as i");
    write_file(dir / "out/f.csv", "i\n1\n");
  }

  // The pieces are pasted in as raw JSON text, so extra has to begin with its own comma, as in the
  // call that adds sources. The v12 in the metadata is a schema version that the verb accepts;
  // ManifestGateAndVersions uses one that it refuses.
  void write_manifest(const std::string& nodes, const std::string& child_map, const std::string& extra = "") {
    write_file(
        dir / "target/manifest.json",
        R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json"}, "nodes": )j" +
            nodes + R"j(, "child_map": )j" + child_map + extra + "}");
  }

  struct Out {
    int code = -1;
    std::string out, err;
  };
  // Runs the verb in this process with the project's flags put in front. An empty input means that
  // the prompt meets the end of the input, which is not the same as an empty line.
  Out run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--project-dir", dir.path(), "--profiles-dir", dir.path()});
    std::istringstream in(input);
    // std::cin reads from a local stream during the call; the old buffer has to go back before
    // that stream is destroyed at the end of the function.
    auto* old = std::cin.rdbuf(in.rdbuf());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Out o;
    try {
      // The argument parser ends by throwing, with the exit status in the exception, so a parse
      // that stops early still yields a code here instead of ending the test program.
      o.code = retract_cli(args);
    } catch (const args::ParserExit& e) {
      o.code = e.code;
    }
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    std::cin.rdbuf(old);
    return o;
  }

  // Lists tables and views of all schemas by bare name, sorted. A name present in two schemas
  // appears twice, and a result does not say which schema a name came from.
  std::vector<std::string> tables() {
    duck::Connection con(duck::Database::open(db));
    std::vector<std::string> out;
    for (const auto& r : con.query("select table_name from information_schema.tables order by 1").rows)
      out.push_back(r[0].get<std::string>());
    return out;
  }
};

// Replaces what changes from run to run: the clock at each line start, both ways of writing a
// duration, and the dot filler, whose length depends on the name before it. "12:00:01  1 of 4
// START x ..... [RUN]" becomes "HH:MM:SS  1 of 4 START x .. [RUN]".
std::string normalized(const std::string& s) {
  static const Regex stamp(R"((?m)^\d\d:\d\d:\d\d  )");
  static const Regex secs(R"(\d+\.\d\ds)");
  static const Regex dots(R"( \.{2,} )");
  static const Regex secs_word(R"(\d+\.\d\d seconds)");
  std::string out = stamp.sub("HH:MM:SS  ", s);
  out = secs_word.sub("T seconds", out);
  out = secs.sub("Ts", out);
  return dots.sub(" .. ", out);
}

TEST_F(RetractProject, PromptAnswers) {
  // An empty line means no, as the capital N in the prompt says, and a word that merely begins
  // with y is not a yes either.
  for (const auto& [answer, code] : std::vector<std::pair<std::string, int>>{{"n\n", 1}, {"\n", 1}, {"yep\n", 1}}) {
    Out o = run({}, answer);
    EXPECT_EQ(o.code, code);
    EXPECT_TRUE(text::ends_with(o.out, "Drop ALL of the above? [y/N] Aborted.\n")) << o.out;
  }
  // Input that ends without any answer gets its own message pointing to --yes, where a typed
  // refusal prints Aborted.
  Out o = run({}, "");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(text::ends_with(
      o.out, "[y/N] No interactive terminal to confirm on — pass --yes to retract without a prompt.\n"));
  EXPECT_EQ(tables().size(), 4u);  // nothing dropped
  // The answer is trimmed and its case ignored. Just a is selected, so the view b stays although
  // it reads from a.
  o = run({"-s", "a"}, "  YES \n");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(tables(), (std::vector<std::string>{"b", "s", "t"}));
}

TEST_F(RetractProject, WholeProjectLeavesFirstThenAllAbsent) {
  Out o = run({"--yes"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;  // the object-store row WARNs: no error
  const std::string n = normalized(o.out);
  // The plan prints the resolved path of the database; a temporary folder reached through a
  // symbolic link would otherwise not match.
  const std::string wh = " → " + paths::realpath(db) + "\n";
  // The chain comes off as t, b, a, and then the unlinked s, f and o in the manifest's order. The
  // result lines for files and objects leave out the schema that the START lines show. The object
  // on lake counts under WARN, not ERROR, so the totals are 5 and 1 of 6 and the exit code stays
  // 0.
  const std::string want =
      "HH:MM:SS  Retracting 6 relations across 3 connections, in reverse dependency order:\n"
      "  ⌫ duck: main.t" +
      wh + "  ⌫ duck: main.b" + wh + "  ⌫ duck: main.a" + wh + "  ⌫ duck: main.s" + wh + "  ⌫ files: public.f → " +
      paths::realpath(dir / "out") +
      "\n"
      "  ⌫ lake: public.o → s3://b\n\n"
      "HH:MM:SS  1 of 6 START retract duck.main.t .. [RUN]\n"
      "HH:MM:SS  1 of 6 OK retracted duck.main.t .. [DROP TABLE in Ts]\n"
      "HH:MM:SS  2 of 6 START retract duck.main.b .. [RUN]\n"
      "HH:MM:SS  2 of 6 OK retracted duck.main.b .. [DROP VIEW in Ts]\n"
      "HH:MM:SS  3 of 6 START retract duck.main.a .. [RUN]\n"
      "HH:MM:SS  3 of 6 OK retracted duck.main.a .. [DROP TABLE in Ts]\n"
      "HH:MM:SS  4 of 6 START retract duck.main.s .. [RUN]\n"
      "HH:MM:SS  4 of 6 OK retracted duck.main.s .. [DROP TABLE in Ts]\n"
      "HH:MM:SS  5 of 6 START retract files.public.f .. [RUN]\n"
      "HH:MM:SS  5 of 6 OK retracted files.f .. [DELETE in Ts]\n"
      "HH:MM:SS  6 of 6 START retract lake.public.o .. [RUN]\n"
      "HH:MM:SS  6 of 6 WARN object delete needs s3fs lake.o .. [SKIP]\n"
      "HH:MM:SS    this build does not carry s3fs, which deleting s3 objects needs: delete o from 'lake' with the "
      "store's own tools\n\n"
      "HH:MM:SS  Finished retracting 6 relations in 0 hours 0 minutes and T seconds (Ts).\n\n"
      "HH:MM:SS  Done. PASS=5 WARN=1 ERROR=0 SKIP=0 TOTAL=6\n";
  EXPECT_EQ(n, want);
  EXPECT_TRUE(tables().empty());
  EXPECT_FALSE(paths::exists(dir / "out/f.csv"));
}

TEST_F(RetractProject, RerunShowsAbsentAndTheVerdict) {
  // No ledger exists in this test, so the second run plans the same four relations from the
  // manifest and finds each of them missing.
  ASSERT_EQ(run({"--yes", "-m", "a", "b", "t", "s"}).code, 0);
  Out o = run({"--yes", "-m", "a", "b", "t", "s"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  const std::string n = normalized(o.out);
  // A relation that is already missing counts as a pass, which makes a repeated run succeed with
  // exit code 0.
  EXPECT_NE(n.find("HH:MM:SS  1 of 4 OK retracted duck.main.t .. [ABSENT in Ts]\n"), std::string::npos) << n;
  EXPECT_NE(n.find("HH:MM:SS  Nothing to drop — all 4 relation(s) were already absent from their engines. Nothing qel "
                   "knows this project landed is left behind.\n\nHH:MM:SS  Finished retracting 4 relations"),
            std::string::npos)
      << n;
  EXPECT_NE(n.find("Done. PASS=4 WARN=0 ERROR=0 SKIP=0 TOTAL=4"), std::string::npos);
}

TEST_F(RetractProject, SelectionThroughDbt) {
  // Argument vectors: one flag per expression, --models after --select; --select and --exclude
  // take several values at once as well as one per occurrence.
  write_file(dir / "dbt.sh", "printf '%s\\n' \"$@\" > " + (dir / "argv.txt") +
                                 "\necho '12:00:00  Running'\necho '{\"unique_id\": \"model.p.b\"}'\n"
                                 "echo '{\"unique_id\": \"model.p.b\"}'\necho '{\"name\": 1}'\necho '{bad'\n"
                                 "echo '{\"unique_id\": \"source.p.x\"}'\n");
  // "tag:x b" must reach dbt as one argument, blank included. The values of both -s flags come
  // before those of -m, even though the second -s was typed last.
  Out o = run({"--yes", "-s", "tag:x b", "c", "-m", "b", "t", "--exclude", "+a", "d", "-s", "e", "-t", "duck"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(testing::read_file(dir / "argv.txt"),
            "ls\n--output\njson\n--output-keys\nunique_id\nschema\nalias\n--quiet\n--project-dir\n" + dir.path() +
                "\n--profiles-dir\n" + dir.path() +
                "\n--target\nduck\n--select\ntag:x b\n--select\nc\n--select\ne\n--select\nb\n--select\nt\n"
                "--exclude\n+a\n--exclude\nd\n");
  // Of the lines the script prints, one node counts: the repeated model.p.b is taken once, and the
  // log line, the object without an id, the broken JSON and the source do not add to the plan.
  EXPECT_NE(o.out.find("Retracting 1 relations across 1 connections"), std::string::npos) << o.out;
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "s", "t"}));

  // dbt fails: rich expressions or --exclude fail closed; the detail is the last line, cut to 300.
  write_file(dir / "dbt.sh", "echo first >&2; printf '%0500d\\n' 0 >&2; exit 1\n");
  o = run({"--yes", "-s", "+a"});
  EXPECT_EQ(o.code, 1);
  // The refusal comes before any plan is printed, so standard output stays empty.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "dbt could not resolve this selection: " + std::string(300, '0') + " — nothing was dropped.\n");
  // The name is plain, but --exclude cannot be worked out by matching names, so the fallback is
  // not used.
  o = run({"--yes", "-s", "a", "--exclude", "b"});
  EXPECT_EQ(o.code, 1);
  write_file(dir / "dbt.sh", "exit 2\n");
  o = run({"--yes", "--exclude", "a"});
  // When dbt writes nothing to explain itself, its exit status takes the place of the detail.
  EXPECT_EQ(o.err, "dbt could not resolve this selection: rc=2 — nothing was dropped.\n");
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "s", "t"}));
  // Only plain names: the fallback matches node names; two names with a space are one name.
  o = run({"--yes", "-s", "a b"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("Nothing to drop — no model, seed, snapshot or stored-failure table matched --select 'a b'."),
            std::string::npos)
      << o.out;
  // A name two candidates carry refuses.
  write_manifest(R"j({"model.p.a": {"name": "a", "config": {}}, "model.q.a": {"name": "a", "config": {}}})j", "{}");
  // Matching by name cannot tell which of the two is meant, and dropping either could be wrong, so
  // the run stops and lists both ids.
  o = run({"--yes", "-m", "a"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("'a' names 2 nodes (model.p.a, model.q.a)"), std::string::npos) << o.err;
}

TEST_F(RetractProject, SelectionTimeOutOnTheProcessClock) {
  // exec puts sleep in the shell's place, so the process that has to be killed at the time-out is
  // the sleep itself.
  write_file(dir / "dbt.sh", "exec sleep 30\n");
  // The time-out is 600 seconds; a clock moved by hand lets the test pass that limit without
  // waiting for it.
  auto clock = std::make_shared<threads::ManualClock>();
  threads::ScopedClock scoped(clock);
  std::pair<std::optional<std::set<std::string>>, std::optional<std::string>> got;
  std::atomic<bool> done{false};
  // The call blocks until dbt ends or is killed, so it needs a thread of its own while this one
  // moves the clock.
  std::thread t([&] {
    got = resolve_selection(dir.path(), std::nullopt, std::nullopt, std::vector<std::string>{"+a"}, std::nullopt);
    done = true;
  });
  // Waits until the call is sleeping on the clock. Moving the time earlier would shift the start
  // as well, and the 599 seconds would not count towards the limit.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::seconds(599));
  // A short real pause, so that a call that gave up too early has time to set done before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  // Past the time-out the kill grace runs on the same clock: keep it moving until the call returns
  // (up to a minute of real time on a loaded machine).
  for (int i = 0; i < 6000 && !done; ++i) {
    // The first step brings the total to 602 seconds, past the limit.
    clock->advance(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // got is a plain object written by the other thread, so it may be read only after the join; done
  // is atomic and can be polled before.
  t.join();
  EXPECT_FALSE(got.first.has_value());
  ASSERT_TRUE(got.second.has_value());
  EXPECT_TRUE(text::starts_with(*got.second, "could not resolve the selection (")) << *got.second;
  EXPECT_NE(got.second->find("timed out after 600 seconds) — nothing was dropped."), std::string::npos);
}

TEST_F(RetractProject, LedgerRestrictsPlanAndRecordedSchemasWin) {
  namespace ml = utils::materialization_ledger;
  // The ledger records a in schema "old" and a leftover seed r; b, t and s are not recorded.
  duck::Connection(duck::Database::open(db))
      .query(
          "create schema old; create table old.a as select 1 as i; "
          "create table main.r as select 1 as i");
  const std::string wh = paths::realpath(db);
  // The alias is empty, so the relation goes by its name. The schema old recorded here takes the
  // place of the manifest's main for model a.
  ml::record(dir.path(),
             ml::Landing{"a", "", "duck", "duckdb", std::string("old"), "old.a", "table", "federation", 1, wh});
  ml::record(dir.path(), ml::Landing{"r", "r", "duck", "duckdb", std::string("main"), "main.r", "seed", "seed", 1, wh});
  // No output is called nowhere, so this entry can be neither dropped nor forgotten, and it is the
  // one still in the ledger at the end.
  ml::record(dir.path(),
             ml::Landing{"gone", "gone", "nowhere", "duckdb", std::string("main"), "main.gone", "seed", "seed", 1, wh});
  // The metadata store keeps its own record of r, which has to disappear together with the
  // relation and the ledger entry.
  metadata::store::LandedRecord rec;
  rec.connection = "duck";
  rec.schema = "main";
  rec.relation = "r";
  rec.model_name = "r";
  metadata::store::MetadataStore(dir.path()).record_landed(rec);
  // With a ledger present, a run over the whole project drops what the ledger records: the six
  // relations of the manifest shrink to a, and the leftover r is added.
  Out o = run({"--yes"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Retracting 2 relations across 1 connections"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  ⌫ duck: old.a → " + wh + "\n  ⌫ duck: main.r → " + wh + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Removed 2 entries from the materialization ledger."), std::string::npos) << o.out;
  // old.a and main.r came off; main.a, which the ledger does not record, stands.
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b", "s", "t"}));
  EXPECT_EQ(ml::read_entries(dir.path()).size(), 1u);  // the entry on an unknown connection stays
  EXPECT_TRUE(metadata::store::MetadataStore(dir.path()).landed().empty());

  // An existing ledger without entries empties any plan.
  write_file(ml::ledger_path(dir.path()), R"j({"version": 1, "entries": []})j");
  o = run({"--yes"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("Nothing to drop — this project declares 6 relations, and the materialization ledger records "
                       "none of them as landed: qel holds no record of materializing them, anywhere.\n"),
            std::string::npos)
      << o.out;
  // Declared sources stay standing: only the "Nothing to drop." line.
  ::unlink(ml::ledger_path(dir.path()).c_str());
  // The model and the declared source name the same relation, duck's main.b. The source wins and
  // the plan becomes empty, although the view is still in the database.
  write_manifest(R"j({"model.p.b": {"name": "b", "schema": "main", "config": {"materialized": "view"}}})j", "{}",
                 R"j(, "sources": {"source.p.b": {"name": "b", "schema": "main", "meta": {"connection": "duck"}}})j");
  o = run({"--yes"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(text::ends_with(o.out, "  Nothing to drop.\n")) << o.out;
}

// A narrowed run drops from where this run's target has each node: dbt's answer for the target
// over the manifest's schema, and the ledger's recorded schema over both.
TEST_F(RetractProject, NarrowedRunTakesDbtsPlacementThenTheLedgers) {
  namespace ml = utils::materialization_ledger;
  // Puts a copy in each place that can be meant: dev is what dbt answers, old is what the ledger
  // says, and the manifest's main already has both names.
  duck::Connection(duck::Database::open(db))
      .query(
          "create schema dev; create table dev.a2 as select 1 as i; "
          "create schema old; create table old.s as select 1 as i");
  write_file(dir / "dbt.sh",
             "echo '{\"unique_id\": \"model.p.a\", \"schema\": \"dev\", \"alias\": \"a2\"}'\n"
             "echo '{\"unique_id\": \"seed.p.s\", \"schema\": \"dev\"}'\n");
  // Written without the database it landed in. Because s is selected by name, it is dropped all
  // the same.
  ml::record(dir.path(), ml::Landing{"s", "s", "duck", "duckdb", std::string("old"), "old.s", "seed", "seed", 1});
  Out o = run({"--yes", "-m", "a", "s"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  const std::string wh = " → " + paths::realpath(db) + "\n";
  // a is not in the ledger and follows dbt to dev.a2. s would be dev.s by dbt's answer, but its
  // recorded schema old comes first. Unlike a run over the whole project, a selection also drops a
  // relation that the ledger does not record.
  EXPECT_NE(o.out.find("  ⌫ duck: dev.a2" + wh + "  ⌫ duck: old.s" + wh), std::string::npos) << o.out;
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b", "s", "t"}));  // main's a and s stand
  EXPECT_TRUE(ml::read_entries(dir.path()).empty());
}

// One output name over two databases: the ledger says which database each relation landed in,
// and a retract drops only what landed where the output reaches now. Another database's relation
// of the same name is left standing and recorded, in one line; so, in a whole-project run, is one
// recorded before entries said where, which a run that selects it drops where the output reaches.
TEST_F(RetractProject, DropsOnlyWhereEachLandingWent) {
  namespace ml = utils::materialization_ledger;
  const std::string decoy = dir / "decoy.duckdb";
  duck::Connection(duck::Database::open(decoy))
      .query("create table main.a as select 1 as i; create table main.s as select 1 as i");
  const std::string wh = paths::realpath(db), other = paths::realpath(decoy);
  const auto landing = [](const std::string& name, const std::optional<std::string>& landed_in) {
    return ml::Landing{name, name, "duck", "duckdb", std::string("main"), "main." + name, "seed", "seed", 1, landed_in};
  };
  // One landing of each sort: t in the database that duck reaches, a in the other file, and s with
  // no database recorded.
  ml::record(dir.path(), landing("t", wh));
  ml::record(dir.path(), landing("a", other));
  ml::record(dir.path(), landing("s", std::nullopt));  // written before entries said where
  const auto tables_of = [](const std::string& file) {
    duck::Connection con(duck::Database::open(file));
    std::vector<std::string> out;
    for (const auto& r : con.query("select table_name from information_schema.tables order by 1").rows)
      out.push_back(r[0].get<std::string>());
    return out;
  };
  const auto ledger_names = [&] {
    std::vector<std::string> out;
    for (const auto& e : ml::read_entries(dir.path())) out.push_back(e["name"].get<std::string>());
    return out;
  };
  const std::string a_elsewhere =
      "HH:MM:SS  Left standing: duck: main.a landed in " + other + ", but duck reaches " + wh + " now\n";

  // Selected, a relation recorded only in the other database stands.
  Out o = run({"--yes", "-m", "a"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  // Finding nothing to drop here is not an error, but the run says why, so that the relation still
  // standing is not taken for a dropped one.
  EXPECT_EQ(normalized(o.out),
            a_elsewhere +
                "HH:MM:SS  Nothing to drop — of what the materialization ledger records, nothing is "
                "recorded where its connection reaches now: the 1 relation(s) named above stay standing, "
                "and recorded.\n");

  o = run({"--yes"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  std::string n = normalized(o.out);
  EXPECT_NE(n.find("HH:MM:SS  Retracting 1 relations across 1 connections, in reverse dependency order:\n"
                   "  ⌫ duck: main.t → " +
                   wh + "\n" + a_elsewhere +
                   "HH:MM:SS  Left standing: duck: main.s was recorded before qel kept which database a landing went "
                   "to; select it by name to drop it from " +
                   wh + "\n\n"),
            std::string::npos)
      << n;
  // t alone came off. The other file is untouched, and the entries for a and s remain so that a
  // later run can still find them.
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b", "s"}));
  EXPECT_EQ(tables_of(decoy), (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(ledger_names(), (std::vector<std::string>{"a", "s"}));

  // The output edited to reach the other file: a's landing is there now.
  write_file(dir / "profiles.yml", "p:\n  target: duck\n  outputs:\n    duck: {type: duckdb, path: " + decoy + "}\n");
  o = run({"--yes"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  n = normalized(o.out);
  EXPECT_NE(n.find("1 of 1 OK retracted duck.main.a .. [DROP TABLE in Ts]"), std::string::npos) << n;
  EXPECT_NE(n.find("Left standing: duck: main.s was recorded before"), std::string::npos) << n;
  // The same entry for a that was passed over before is now dropped, because its recorded file is
  // the one duck points at. s is passed over again, since its entry still does not say where it
  // landed.
  EXPECT_EQ(tables_of(decoy), (std::vector<std::string>{"s"}));
  EXPECT_EQ(ledger_names(), (std::vector<std::string>{"s"}));

  // Back on the first file, selected by name: dropped where the output reaches.
  write_file(dir / "profiles.yml", "p:\n  target: duck\n  outputs:\n    duck: {type: duckdb, path: " + db + "}\n");
  o = run({"--yes", "-m", "s"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b"}));
  // The selection drops s from the file duck reaches now; the table of the same name in the other
  // file stays, though the only entry for s is gone.
  EXPECT_EQ(tables_of(decoy), (std::vector<std::string>{"s"}));
  EXPECT_TRUE(ledger_names().empty());
}

TEST_F(RetractProject, ManifestGateAndVersions) {
  ::unlink((dir / "target/manifest.json").c_str());
  // Without a manifest and without ledger entries there is nothing to plan from, so the run fails
  // and --yes does not change that.
  Out o = run({"--yes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "No target/manifest.json — run `qel compile` (or any qel run) first.\n");
  write_file(
      dir / "target/manifest.json",
      R"j({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v9.json"}, "nodes": {}})j");
  o = run({"--yes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("manifest schema v9"), std::string::npos) << o.err;
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\nsuite_port: 1\n");
  o = run({"--yes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
}

// No manifest (a project that cannot compile), but a ledger: what it records is the plan, the
// newest landing first, each relation as its newest entry has it; plain names (a name or an
// alias) select among the entries, and a selection that needs dbt's graph is refused with nothing
// dropped. Without a ledger entry the run still asks for a compile.
TEST_F(RetractProject, WithoutAManifestTheLedgerIsThePlan) {
  namespace ml = utils::materialization_ledger;
  ::unlink((dir / "target/manifest.json").c_str());
  const std::string wh = paths::realpath(db);
  // The relation is named by the alias when there is one and by the name otherwise, the same
  // choice the printed plan shows: bee appears as main.b.
  const auto landing = [&](const std::string& name, const std::string& alias, const std::string& kind) {
    return ml::Landing{name, alias, "duck", "duckdb", std::string("main"), "main." + (alias.empty() ? name : alias),
                       kind, "dbt", 1,      wh};
  };
  ml::record(dir.path(), landing("a", "", "table"));
  ml::record(dir.path(), landing("s", "s", "seed"));
  ml::record(dir.path(), landing("bee", "b", "view"));
  ml::record(dir.path(), landing("a", "", "table"));  // built again: now the newest

  // Each of these needs dbt's graph: a tag, an exclusion beside a plain name, and a plus sign.
  // They are refused as a whole, so the plain name s in the second one is not dropped either.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"-s", "tag:x"}, {"-s", "s", "--exclude", "a"}, {"-m", "a+"}}) {
    Out o = run([&] {
      auto args = refused;
      args.push_back("--yes");
      return args;
    }());
    EXPECT_EQ(o.code, 1) << refused[1];
    EXPECT_EQ(o.err,
              "Without target/manifest.json only plain names select what the materialization ledger records (no "
              "--exclude, no tag:, +, @, `,` or *): run `qel compile` first — nothing was dropped.\n");
  }
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b", "s", "t"}));

  // b is found as the alias of bee. The unknown name matches nothing and does not fail the run.
  Out o = run({"--yes", "-s", "b", "nosuch"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  std::string n = normalized(o.out);
  EXPECT_NE(n.find("HH:MM:SS  No target/manifest.json: retracting what the materialization ledger records, newest "
                   "landing first (`qel compile` first gives dbt's order and keeps declared sources standing).\n"
                   "HH:MM:SS  Retracting 1 relations across 1 connections, in reverse dependency order:\n"
                   "  ⌫ duck: main.b → " +
                   wh + "\n"),
            std::string::npos)
      << n;
  EXPECT_NE(n.find("OK retracted duck.main.b .. [DROP VIEW in Ts]"), std::string::npos) << n;
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "s", "t"}));

  o = run({"--yes"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  n = normalized(o.out);
  // a was first recorded before s, but its second landing makes it the newest, so it leads the
  // plan.
  EXPECT_NE(n.find("  ⌫ duck: main.a → " + wh + "\n  ⌫ duck: main.s → " + wh + "\n"), std::string::npos) << n;
  EXPECT_EQ(tables(), (std::vector<std::string>{"t"}));  // t was never recorded
  EXPECT_TRUE(ml::read_entries(dir.path()).empty());

  // The run before emptied the ledger, which brings back the request to compile first, with exit
  // code 1.
  o = run({"--yes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "No target/manifest.json — run `qel compile` (or any qel run) first.\n");
}

// The entries a drop's mark kept (recorded while the drop ran) are asked of the warehouse: one
// whose relation is gone comes off up to its own number, one that stands stays, and one on an
// engine that does not answer is named as unsettled.
TEST(RetractAftermath, LandingsRecordedWhileADropRanAreAskedOfTheWarehouse) {
  TempDir t;
  const std::string proj = t / "proj";
  const std::string wh = t / "wh.duckdb";
  {
    // Of the names used below, the warehouse holds just back. early and gone have no table, so
    // what separates those two is whether they were recorded before or after the mark.
    duck::Connection con(duck::Database::open(wh));
    con.query("create table main.back as select 1 as id");
  }
  namespace ledger = utils::materialization_ledger;
  const auto landing = [](const std::string& connection, const std::string& name) {
    ledger::Landing l;
    l.name = l.alias = name;
    l.connection = connection;
    l.engine = connection == "duck" ? "duckdb" : "postgres";
    l.schema = "main";
    l.relation = "main." + name;
    l.kind = l.lane = "seed";
    return l;
  };
  ledger::record(proj, landing("duck", "early"));
  Drops d;
  // The mark is the number of the last entry so far, here the one for early. A removal takes
  // entries up to its mark, so a landing recorded later outlives it.
  const long long mark = ledger::mark(proj);
  for (const std::string name : {"early", "gone", "back"}) {
    d.ledger_removals.push_back({"duck", std::string("main"), name, mark});
    // Pushed in step with the removal above: the two lists are matched by position, so each
    // removal must have its address at the same index.
    d.removal_urls.push_back("duckdb://" + wh);
  }
  d.ledger_removals.push_back({"pg", std::string("main"), "far", mark});
  d.removal_urls.push_back("postgres://u@127.0.0.1:1/db");
  // Recorded after the mark, as if another run had landed them during the drop: gone gets mark + 1
  // and back gets mark + 2.
  ledger::record(proj, landing("duck", "gone"));
  ledger::record(proj, landing("duck", "back"));
  const long long far = ledger::record(proj, landing("pg", "far")).seq;
  std::vector<std::string> unsettled;
  const auto taken = taken_while_dropping(proj, d, unsettled);
  ASSERT_EQ(taken.size(), 1u);
  // early is not asked about because no entry of it is newer than the mark. back has its table and
  // keeps its entry, and far stays recorded because its engine gives no answer.
  EXPECT_EQ(taken[0].name, "gone");
  // The new removal reaches up to gone's own number, so a still later landing of the same name
  // would not be taken with it.
  EXPECT_EQ(taken[0].mark, mark + 1);
  EXPECT_EQ(unsettled, (std::vector<std::string>{"pg.main.far"}));
  EXPECT_EQ(ledger::remove_many(proj, d.ledger_removals), 1) << "early";
  // The first removal takes early alone. Taking gone needs this second call with its higher mark.
  EXPECT_EQ(ledger::remove_many(proj, taken), 1);
  std::vector<long long> left;
  for (const auto& e : ledger::read_entries(proj)) left.push_back(ledger::entry_seq(e));
  EXPECT_EQ(left, (std::vector<long long>{mark + 2, far}));
}

TEST(RetractCache, SweepNarrowedPrefixesAndQuotes) {
  TempDir dir;
  const std::string cache = dir / ".qel/cache.duckdb";
  paths::make_dirs(dir / ".qel");
  auto fill = [&] {
    duck::Connection con(duck::Database::open(cache));
    // The names are chosen to sit close together: a is a prefix of a__b, one name holds a double
    // quote, and orphan has a state table but no rows table.
    con.query(
        "create table if not exists __qel_idx_sigs (idx_table varchar, sig varchar); delete from __qel_idx_sigs;"
        "create table a__this__idx (i int); create table a__rows (i int);"
        "create table a__b__this__ran (i int); create table a__b__rows (i int);"
        "create table \"q\"\"m__this__idx\" (i int); create table orphan__this__ran (i int);"
        "create table xxthisyyidx (i int); create view a__v as select 1 as i;"
        "insert into __qel_idx_sigs values ('a__this__idx', 's1'), ('a__b__this__ran', 's2')");
  };
  auto names = [&] {
    duck::Connection con(duck::Database::open(cache));
    std::vector<std::string> out;
    for (const auto& r : con.query("select table_name from information_schema.tables order by 1").rows)
      out.push_back(r[0].get<std::string>());
    return out;
  };
  fill();
  // Clearing a spares a__b; the view is left alone.
  EXPECT_EQ(clear_incremental_state(dir.path(), {"a", "a", ""}, false), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"__qel_idx_sigs", "a__b__rows", "a__b__this__ran", "a__v",
                                               "orphan__this__ran", "q\"m__this__idx", "xxthisyyidx"}));
  {
    duck::Connection con(duck::Database::open(cache));
    // The signature row goes with its table: the one for a__this__idx is deleted and the one for
    // a__b__this__ran is left.
    EXPECT_EQ(con.query("select idx_table from __qel_idx_sigs").rows.size(), 1u);
  }
  // The sweep takes every model with state, the quoted name too, but not xxthisyyidx.
  EXPECT_EQ(clear_incremental_state(dir.path(), {}, true), 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"__qel_idx_sigs", "a__v", "xxthisyyidx"}));
  // No names and no sweep means nothing to clear, and the count is 0.
  EXPECT_EQ(clear_incremental_state(dir.path(), {}, false), 0);
  TempDir none;
  // A project that has no cache file yet gives 0 rather than an error, even when a sweep is asked
  // for.
  EXPECT_EQ(clear_incremental_state(none.path(), {"a"}, true), 0);
}

}  // namespace
}  // namespace qel::cli::retract
