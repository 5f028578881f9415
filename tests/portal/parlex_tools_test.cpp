/*
 * Drives the chat tools through parlex::execute_tool and checks the ok, summary and content fields
 * of what comes back. The first tests look at static data: the tool table against its golden file,
 * the plan-mode subset, the patterns and the names shared with other modules. The later ones build
 * a throwaway project directory, open a ProjectIndex on it and call tools by name. fake_sql stands
 * in for the live query of run_sql, while get_columns reads real DuckDB and SQLite files. The chat
 * host is registered for the whole process, so a test that expects answers keeps a ScopedHost
 * alive around its calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/cli/vetmark.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/watcher.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::portal::chat_common::ChatError;
using qel::testing::content;
using qel::testing::TempDir;
using qel::testing::write_file;
using qel::utils::project::ProjectIndex;

namespace {

// Registers a chat host for one test and puts an empty one back afterwards.
struct ScopedHost {
  // Two of these alive at once would not nest: the destructor registers an empty host, not the one
  // that was there before, so the first to go would leave the other without a host.
  explicit ScopedHost(decltype(parlex::ChatHost::run_chat_sql) fn) {
    parlex::register_chat_host({.run_chat_sql = std::move(fn), .save_item = nullptr});
  }
  ~ScopedHost() { parlex::register_chat_host({}); }
};

// A live query that answers `n` rows of one column, or raises what the SQL names.
Value fake_sql(ProjectIndex&, const std::string&, const std::string& sql) {
  // The SQL text is a command word. ChatError and InvalidValue are kinds that execute_tool turns
  // into a refusal, whatever the status code; the runtime_error stands for a failure it lets
  // through to the caller.
  if (sql == "chat404") throw ChatError(404, "no such table");
  if (sql == "chat400") throw ChatError(400, "run_sql takes one read-only SELECT");
  if (sql == "value") throw qel::cli::vetmark::InvalidValue("not a number: 'x'");
  if (sql == "driver") throw std::runtime_error("driver crashed");
  Value rows = Value::array();
  // The count follows the five characters of "rows ", so "rows 31" gives 31 rows. Text without
  // that prefix gives none, and a prefix followed by something other than a number would make
  // std::stoi throw.
  const int n = sql.starts_with("rows ") ? std::stoi(sql.substr(5)) : 0;
  for (int i = 0; i < n; ++i) rows.push_back(Value::array({i}));
  Value out = Value::object();
  out["columns"] = Value::array({"sql"});
  out["rows"] = rows;
  // With no rows to show, the column name carries the received SQL back, which lets a test read
  // exactly what text reached the host.
  if (n == 0) out["columns"] = Value::array({sql});
  return out;
}

// The default is an empty object and not a null Value, because execute_tool throws
// invalid_argument on arguments that are not an object.
Value call(ProjectIndex& index, const std::string& name, const Value& args = Value::object()) {
  return parlex::execute_tool(index, index.project_dir, name, args);
}

// Goes through the list's own size and indexing, so it serves a plan subset as well as the whole
// table.
std::vector<std::string> names(const parlex::ToolList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i]["function"]["name"]);
  return out;
}

// The offered table as the golden file holds it: a JSON array with one tool a line, so a change
// shows as the lines of the tools it touches.
std::string golden_table_text(const Value& table) {
  std::string out = "[\n";
  // The comma follows each entry except the last, so two entries A and B give "[", "A,", "B", "]"
  // on four lines and the text stays valid JSON.
  for (std::size_t i = 0; i < table.size(); ++i)
    out += qel::json_text(table[i]) + (i + 1 < table.size() ? ",\n" : "\n");
  return out + "]\n";
}

// After a change to a tool's row, run this test with QEL_UPDATE_GOLDEN=1 to rewrite
// tests/portal/golden/tools_table.json from the code, then review the file's diff.
TEST(ParlexTools, TheTableIsTheGoldenOne) {
  const std::string golden = qel::testing::source_dir() + "/tests/portal/golden/tools_table.json";
  const std::string text = golden_table_text(parlex::TOOLS_SPEC());
  const char* update = std::getenv("QEL_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the file. The write comes before the comparison, so an
  // update run compares the table with what it has just written.
  if (update != nullptr && std::string(update) == "1") write_file(golden, text);
  // Comparing the text also pins the spacing and line layout, which the parsed comparison below
  // cannot see.
  EXPECT_EQ(text, qel::testing::read_file(golden));
  // The file is the table itself, read back as JSON.
  EXPECT_EQ(Value::parse(qel::testing::read_file(golden)), parlex::TOOLS_SPEC());
  // Every member of the plan set names a tool of the table.
  for (const auto& name : parlex::READONLY_TOOLS()) {
    EXPECT_TRUE(std::any_of(parlex::TOOLS_SPEC().begin(), parlex::TOOLS_SPEC().end(), [&](const Value& e) {
      return e["function"]["name"] == name;
    })) << name;
  }
}

TEST(ParlexTools, PlanModeOffersTheReadOnlyEntriesThemselves) {
  // Two lists are taken with the same mode so that the addresses of their entries can be compared
  // further down.
  const parlex::ToolList a = parlex::tools_for_mode("plan");
  const parlex::ToolList b = parlex::tools_for_mode("plan");
  // The vectors compare element by element, so a plan tool that moves fails here just as one that
  // is added or dropped does.
  EXPECT_EQ(names(a),
            (std::vector<std::string>{"project_state", "run_sql", "list_relations", "get_columns", "read_project_file",
                                      "list_project_files", "build_model_config", "diagnose_last_run",
                                      "metadata_status", "grep_project", "web_search", "web_fetch",
                                      "list_scheduler_jobs", "job_history", "connection_health"}));
  // A null table() marks a selection of entries. For the full set, table() is the address of
  // TOOLS_SPEC itself, as the loop over the other modes checks.
  EXPECT_EQ(a.table(), nullptr);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The table's own entries, never copies; each call a list of its own.
    EXPECT_GE(&a[i], &parlex::TOOLS_SPEC()[0]);
    // Together with the lower bound above, this places the entry's address inside the table's own
    // array; a copy would lie elsewhere.
    EXPECT_LE(&a[i], &parlex::TOOLS_SPEC().back());
    EXPECT_EQ(&a[i], &b[i]);
  }
  // The mode is matched exactly. A capital letter, a leading space, an empty string or another
  // word gives the whole table, so a caller that wants the plan subset must pass "plan" to the
  // letter.
  for (const char* mode : {"Plan", " plan", "", "build"}) {
    const parlex::ToolList all = parlex::tools_for_mode(mode);
    EXPECT_EQ(all.table(), &parlex::TOOLS_SPEC()) << mode;
    EXPECT_EQ(all.size(), parlex::TOOLS_SPEC().size());
  }
}

TEST(ParlexTools, TheModulesPatternsAndNames) {
  // SEARCH accepts a match anywhere in the text, START only one at its beginning, and WHOLE one
  // that covers all of it. Each row names the way its pattern is to be tried, since the same
  // pattern can give different answers under each.
  enum How { SEARCH, START, WHOLE };
  struct Case {
    const qel::Regex& re;
    How how;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  };
  const std::vector<Case> cases = {
      {parlex::SECRET_FILE_RE(),
       SEARCH,
       {".env", ".env.local", ".ENV", "profiles.yml", "dev_profiles.yml", "aws_credentials.json", "my_secrets.txt",
        "server.key", "cert.PEM", "prod.env", ".my.cnf", ".pgpass", "_netrc", "rsa.p8", "store.JKS", "app.keystore",
        "id_ed25519"},
       {"environment.yml", "profiles.yml.bak", "keys.txt", "orders.environment.sql", "keystore_notes.md", "id_rsa_x"}},
      {parlex::PRIVATE_HOST_RE(),
       START,
       {"localhost", "LocalHost", "127.0.0.1", "10.1.2.3", "192.168.0.10", "169.254.169.254", "0.0.0.0", "::1", "[::1]",
        "172.16.0.1", "172.31.255.255", "localhost.localdomain"},
       {"100.64.0.1", "172.15.0.1", "172.32.0.1", "11.0.0.1"}},
      {parlex::QEL_CODE_RE, SEARCH, {"error QEL042: boom"}, {"qel042"}},
      {parlex::REL_PATH_RE, WHOLE, {"models/gold/fct_sales.sql"}, {"models/a b.sql", ""}},
      {parlex::MODEL_NAME_RE, WHOLE, {"fct_sales", "stg-orders", "ventes_\u00e9t\u00e9"}, {"-orders", "fct.sales"}},
  };
  for (const auto& c : cases) {
    const auto found = [&](const std::string& t) {
      return c.how == SEARCH  ? c.re.contains(t)
             : c.how == START ? c.re.match(t).has_value()
                              : c.re.fullmatch(t).has_value();
    };
    for (const auto& t : c.yes) EXPECT_TRUE(found(t)) << c.re.pattern() << " " << t;
    for (const auto& t : c.no) EXPECT_FALSE(found(t)) << c.re.pattern() << " " << t;
  }
  EXPECT_TRUE(parlex::MATERIALIZATIONS.count("f_snapshot"));
  // The other modules' names the tools read are those very objects, not copies.
  EXPECT_EQ(&parlex::DATA_SUFFIXES, &qel::utils::file_formats::FILE_SUFFIXES);
  // This compares function addresses, so the name in detail has to refer to the same function; a
  // wrapper with the same behaviour would fail.
  EXPECT_EQ(parlex::detail::is_data_object, &qel::utils::file_formats::is_data_object);
}

// A refusal has a fixed shape: exactly three fields, with ok false, the full message under "error"
// in content, and at most its first 80 code points in summary. Exceptions outside the handled
// kinds leave execute_tool as they are.
TEST(ParlexTools, TheFrameRefusesAndPropagates) {
  TempDir dir;
  ProjectIndex index(dir.path());
  ScopedHost host(fake_sql);
  // The message becomes 14 characters of "unknown tool '", these 100 and a closing quote, 115 in
  // all, so the summary has to be cut while the content keeps everything.
  const std::string long_name(100, 'x');
  struct Case {
    std::string name;
    Value args;
    std::string message;
  };
  // The first two rows fail on the tool name, the first by its capitals alone. The other three
  // name a real tool and fail inside the host, where fake_sql throws.
  const std::vector<Case> cases = {
      {"Project_State", Value::object(), "unknown tool 'Project_State'"},
      {long_name, Value::object(), "unknown tool '" + long_name + "'"},
      {"run_sql", Value{{"sql", "chat404"}}, "no such table"},
      {"run_sql", Value{{"sql", "chat400"}}, "run_sql takes one read-only SELECT"},
      {"run_sql", Value{{"sql", "value"}}, "not a number: 'x'"},
  };
  for (const auto& c : cases) {
    const Value r = call(index, c.name, c.args);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.at("ok"), false);
    EXPECT_EQ(r.at("summary"), qel::text::cut(c.message, 80));
    EXPECT_EQ(r.at("content"), qel::json_text(Value{{"error", c.message}}));
  }
  EXPECT_EQ(call(index, long_name).at("summary").get<std::string>().size(), 80u);
  // The cut counts code points: é is one.
  const std::string accented = "unknown tool '" + std::string(63, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  // substr(14) drops "unknown tool '" and leaves the bare name of 63 a's and three é. Counted in
  // code points, 14 + 63 + 3 is 80, so the cut falls right after the third é. Counted in bytes, 14
  // + 63 + 2 is 79, and a cut at 80 would split the second é.
  EXPECT_EQ(call(index, accented.substr(14)).at("summary"), qel::text::cut(accented, 80));
  EXPECT_EQ(qel::text::length(call(index, accented.substr(14)).at("summary").get<std::string>()), 80u);

  // An unexpected failure is not turned into an answer for the model; the caller of execute_tool
  // has to deal with it.
  EXPECT_THROW(call(index, "run_sql", Value{{"sql", "driver"}}), std::runtime_error);
  // Null and an array are mistakes of the calling code, so they throw even for a tool that needs
  // no arguments. The empty object below is the accepted way to pass none.
  EXPECT_THROW(call(index, "project_state", Value()), std::invalid_argument);
  EXPECT_THROW(call(index, "project_state", Value::array()), std::invalid_argument);
  EXPECT_EQ(call(index, "project_state", Value::object()).at("ok"), true);
}

TEST(ParlexTools, WithoutAChatHostEveryCallFails) {
  TempDir dir;
  ProjectIndex index(dir.path());
  parlex::register_chat_host({});
  // The host is required before anything else is decided. project_state needs no SQL and still
  // throws, and an unknown name, which is a plain refusal once a host is registered, throws here
  // too.
  EXPECT_THROW(call(index, "project_state"), qel::Error);
  EXPECT_THROW(call(index, "no_such_tool"), qel::Error);
}

// The answer depends on index.state_provider. Without one it is a fixed note plus a look for the
// manifest on disk; with one it is the state that the provider holds at the time of the call.
TEST(ParlexTools, ProjectStateStandaloneAndWatched) {
  TempDir dir;
  ScopedHost host(fake_sql);
  ProjectIndex index(dir.path());
  // An argument the tool does not know is passed over without an error.
  Value r = call(index, "project_state", Value{{"ignored", 1}});
  EXPECT_EQ(r.at("summary"), "no watcher (standalone)");
  // The text is compared exactly, so key order, the blank after each colon and the escaped form of
  // the dash all count: json_text writes that non-ASCII character as an escape.
  EXPECT_EQ(
      r.at("content"),
      "{\"state\": \"unknown\", \"note\": \"no suite watcher attached (standalone chat) \\u2014 project health is "
      "whatever the last manifest on disk says\", \"manifest_present\": false}");
  write_file(dir / "target/manifest.json", R"({"nodes": {}})");
  // The same index answered false a moment ago, so the manifest is looked for on each call and not
  // remembered from the index's construction.
  EXPECT_EQ(content(call(index, "project_state")).at("manifest_present"), true);

  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  auto watcher = std::make_shared<qel::utils::watcher::ProjectWatcher>(dir.path());
  // refresh is called by hand after each change to the project file, so state() reflects the file
  // just written and the test need not wait for a background pass.
  watcher->refresh();
  index.state_provider = watcher;
  r = call(index, "project_state");
  EXPECT_EQ(r.at("summary"), watcher->state()->state);
  EXPECT_EQ(r.at("content"), qel::json_text(watcher->state()->to_json()));

  // The bracket is never closed, which makes the file invalid YAML and brings the watcher to its
  // broken state.
  write_file(dir / "dbt_project.yml", "name: [p\n");
  watcher->refresh();
  // Stops the test at once when the state is anything else, because the lines below read an error
  // that only a broken state is sure to have.
  ASSERT_EQ(watcher->state()->state, "broken");
  const Value error = watcher->state()->error;
  std::string place = qel::value_text(error.at("file"));
  if (!qel::is_empty(error.at("line"))) place += ":" + qel::text_form(error.at("line"));
  EXPECT_EQ(call(index, "project_state").at("summary"), "broken — " + place);
}

TEST(ParlexTools, RunSqlCapsTheRowsAndCountsThemAll) {
  TempDir dir;
  ProjectIndex index(dir.path());
  ScopedHost host(fake_sql);
  // The values sit at the edges of the 30-row cap. 30 rows pass whole; 31 give 30 rows in the
  // content, a row_count of 31 and truncated_for_context true.
  for (int n : {0, 30, 31}) {
    const Value r = call(index, "run_sql", Value{{"sql", "rows " + std::to_string(n)}});
    const Value c = content(r);
    EXPECT_EQ(r.at("summary"), std::to_string(n) + " row(s)");
    EXPECT_EQ(c.at("rows").size(), static_cast<std::size_t>(std::min(n, 30)));
    EXPECT_EQ(c.at("row_count"), n);
    EXPECT_EQ(c.at("truncated_for_context"), n > 30);
    // rfind with position 0 is a prefix test: "columns" has to be the first key of the content.
    EXPECT_EQ(r.at("content").get<std::string>().rfind("{\"columns\": ", 0), 0u);
  }
  // The SQL reaches the host as its text form, or "" when it is missing or false.
  EXPECT_EQ(content(call(index, "run_sql")).at("columns"), Value::array({""}));
  // None of these texts starts with "rows ", so fake_sql sends the SQL back as the column name. A
  // null or false argument arrives as the empty string, the number 5 as "5".
  EXPECT_EQ(content(call(index, "run_sql", Value{{"sql", nullptr}})).at("columns"), Value::array({""}));
  EXPECT_EQ(content(call(index, "run_sql", Value{{"sql", 5}})).at("columns"), Value::array({"5"}));
  EXPECT_EQ(content(call(index, "run_sql", Value{{"sql", false}})).at("columns"), Value::array({""}));
}

// A manifest of `models` models named m0001..., two sources, a seed and an ephemeral model.
void write_manifest(const TempDir& dir, int models) {
  Value nodes = Value::object();
  // The counter starts at 0, so 496 models run from m0000 to m0495. The zero padding keeps
  // alphabetical and numerical order the same.
  for (int i = 0; i < models; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%04d", i);
    nodes[std::string("model.p.") + name] =
        Value{{"resource_type", "model"}, {"name", name}, {"schema", "main"}, {"config", {{"materialized", "table"}}}};
  }
  nodes["model.p.fct_orders"] = Value{
      {"resource_type", "model"}, {"name", "fct_orders"}, {"schema", "main"}, {"config", {{"materialized", "table"}}}};
  nodes["model.p.Stg_Orders_Daily"] = Value{{"resource_type", "model"},
                                            {"name", "Stg_Orders_Daily"},
                                            {"schema", "main"},
                                            {"config", {{"materialized", "view"}}}};
  // list_relations leaves out the ephemeral model and the test node. What it counts besides the
  // numbered models is fct_orders, Stg_Orders_Daily, landed and crm.customers, four in all, and
  // the totals in the tests rest on that.
  nodes["model.p.eph"] =
      Value{{"resource_type", "model"}, {"name", "eph"}, {"config", {{"materialized", "ephemeral"}}}};
  nodes["seed.p.landed"] = Value{{"resource_type", "seed"}, {"name", "landed"}, {"schema", "main"}};
  nodes["test.p.t"] = Value{{"resource_type", "test"}, {"name", "t"}};
  Value sources = Value::object();
  // The identifier differs from the name on purpose: the tools list the source as crm.customers
  // but must read its columns from main.raw_customers.
  sources["source.p.crm.customers"] = Value{{"resource_type", "source"},
                                            {"source_name", "crm"},
                                            {"name", "customers"},
                                            {"schema", "main"},
                                            {"identifier", "raw_customers"}};
  // The path is fixed, so a second call replaces the earlier manifest, and an index that is
  // already open has to pick up the new one.
  write_file(dir / "target/manifest.json", qel::json_text(Value{{"nodes", nodes}, {"sources", sources}}));
}

TEST(ParlexTools, ListRelationsFiltersAndCaps) {
  TempDir dir;
  ScopedHost host(fake_sql);
  ProjectIndex index(dir.path());
  // With no manifest on disk the answer is an empty list and not a refusal.
  Value r = call(index, "list_relations");
  EXPECT_EQ(r.at("summary"), "0 relation(s)");
  EXPECT_EQ(r.at("content"), "[]");

  write_manifest(dir, 0);
  // Recording the seed as a landed parquet object is what makes its storage "file" in the list
  // below; a seed with no such landing is listed as "table".
  qel::testing::landed_object(dir.path(), "landed", "bucket", "s3", "seeds/landed.parquet");

  r = call(index, "list_relations", Value{{"contains", ""}});
  EXPECT_EQ(r.at("summary"), "4 relation(s)");
  // A model built as a view is listed as one.
  EXPECT_EQ(r.at("content"), R"([{"name": "fct_orders", "kind": "model", "storage": "table"}, )"
                             R"({"name": "Stg_Orders_Daily", "kind": "model", "storage": "view"}, )"
                             R"({"name": "landed", "kind": "seed", "storage": "file"}, )"
                             R"({"name": "crm.customers", "kind": "source", "storage": "table"}])");
  // "ORD" finds fct_orders and Stg_Orders_Daily, so case is ignored. The next filter has a leading
  // blank and finds nothing, so the text is not trimmed. A null filter counts as none.
  EXPECT_EQ(call(index, "list_relations", Value{{"contains", "ORD"}}).at("summary"), "2 relation(s)");
  EXPECT_EQ(call(index, "list_relations", Value{{"contains", " orders"}}).at("summary"), "0 relation(s)");
  EXPECT_EQ(call(index, "list_relations", Value{{"contains", nullptr}}).at("summary"), "4 relation(s)");

  write_manifest(dir, 496);  // 496 models and 4 more relations
  // 500 is exactly the cap, so everything is returned and the summary has no note.
  r = call(index, "list_relations");
  EXPECT_EQ(r.at("summary"), "500 relation(s)");
  EXPECT_EQ(content(r).size(), 500u);
  // One relation more crosses the cap. The summary still counts all 501, the content holds 500,
  // and the front of the list is what is kept.
  write_manifest(dir, 497);
  r = call(index, "list_relations");
  EXPECT_EQ(r.at("summary"), "501 relation(s) (showing 500 of 501 — narrow with contains=)");
  EXPECT_EQ(content(r).size(), 500u);
  EXPECT_EQ(content(r)[0].at("name"), "m0000");
}

TEST(ParlexTools, GetColumnsFromTheCatalogElseLive) {
  TempDir dir;
  ScopedHost host(fake_sql);
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  write_file(dir / "profiles.yml",
             "p:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + (dir / "wh.duckdb") + "\n");
  // The real fct_orders has one column, id, while the catalog written below claims a and b. The
  // answer therefore shows which of the two was read.
  qel::testing::run_duckdb(
      dir / "wh.duckdb",
      {"CREATE TABLE raw_customers (id INTEGER, name VARCHAR); CREATE TABLE fct_orders (id BIGINT)"});
  write_manifest(dir, 0);
  // The catalog puts b before a in its text, so the order a, b in the answer can only come from
  // the "index" values.
  write_file(dir / "target/catalog.json",
             R"({"nodes": {"model.p.fct_orders": {"columns": {"b": {"name": "b", "type": "TEXT", "index": 2},
                                                             "a": {"name": "a", "type": "INT", "index": 1}}}}})");
  ProjectIndex index(dir.path(), dir.path());
  Value r = call(index, "get_columns", Value{{"relation", "fct_orders"}});
  EXPECT_EQ(r.at("summary"), "2 column(s) of main.fct_orders on dev (duckdb)");
  EXPECT_EQ(r.at("content"), R"([{"name": "a", "type": "INT"}, {"name": "b", "type": "TEXT"}])");

  // The catalog has no entry for this source, so its columns are read live from DuckDB, under the
  // identifier and not the name.
  r = call(index, "get_columns", Value{{"relation", "crm.customers"}});
  EXPECT_EQ(r.at("summary"), "2 column(s) of main.raw_customers on dev (duckdb)");
  EXPECT_EQ(r.at("content"), R"([{"name": "id", "type": "INTEGER"}, {"name": "name", "type": "VARCHAR"}])");

  // Relation names are matched with their case, unlike the contains filter of list_relations. A
  // missing argument is looked up as the empty name and refused the same way.
  r = call(index, "get_columns", Value{{"relation", "FCT_ORDERS"}});
  EXPECT_EQ(r.at("content"), R"({"error": "no relation named 'FCT_ORDERS'"})");
  EXPECT_EQ(call(index, "get_columns").at("summary"), "no relation named ''");
  // Discovery that fails is a refusal naming the engine's words.
  r = call(index, "get_columns", Value{{"relation", "Stg_Orders_Daily"}});
  // The manifest knows Stg_Orders_Daily, but neither the catalog nor the warehouse holds it, so
  // the live lookup is tried and fails.
  EXPECT_EQ(r.at("ok"), false);
  EXPECT_NE(r.at("summary").get<std::string>().find("column discovery failed: "), std::string::npos);

  // A landing a verb put on another output (`qel seed --target`) is not where run_sql reads the
  // name: the columns are those of the default target's relation, which the answer names.
  qel::utils::materialization_ledger::Landing here;
  here.name = "fct_orders";
  here.connection = "dev";
  here.engine = "duckdb";
  here.relation = "main.fct_orders";
  here.kind = "model";
  qel::utils::materialization_ledger::record(dir.path(), here);
  // The second landing shares the name and kind but differs in connection, engine and relation. It
  // is recorded last, so code that simply took the newest landing would answer for
  // analytics.fct_orders.
  qel::utils::materialization_ledger::Landing elsewhere = here;
  elsewhere.connection = "other";
  elsewhere.engine = "postgres";
  elsewhere.relation = "analytics.fct_orders";
  qel::utils::materialization_ledger::record(dir.path(), elsewhere);
  // With the catalog gone the tool has to read live. A single BIGINT id then shows that the DuckDB
  // table of the default target was read.
  std::filesystem::remove(dir / "target/catalog.json");
  r = call(index, "get_columns", Value{{"relation", "fct_orders"}});
  EXPECT_EQ(r.at("summary"), "1 column(s) of main.fct_orders on dev (duckdb)") << r;
  EXPECT_EQ(r.at("content"), R"([{"name": "id", "type": "BIGINT"}])");
}

// The catalog as the dbt stand-in's parse leaves it: a model on the DuckDB default target and a
// source on a SQLite connection named in its meta, both read live since no catalog.json exists.
TEST(ParlexTools, CatalogToolsOnTheStandInsManifestReadDuckDbAndSqliteLive) {
  TempDir dir;
  ScopedHost host(fake_sql);
  write_file(dir / "dbt_project.yml", "name: p\nprofile: p\n");
  // dev is the default target. lite is used only by the source whose meta names it, and its schema
  // main is tied to the file lite.db through schemas_and_paths.
  write_file(dir / "profiles.yml",
             "p:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + (dir / "wh.duckdb") +
                 "\n    lite:\n      type: sqlite\n      schema: main\n"
                 "      schemas_and_paths:\n        main: " +
                 (dir / "lite.db") + "\n");
  write_file(dir / "models/fct_orders.sql", "{{ config(materialized='table') }}\nselect 1 as order_id\n");
  write_file(dir / "models/sources.yml",
             "version: 2\nsources:\n  - name: crm\n    schema: main\n    meta: {connection: lite}\n    tables:\n"
             "      - name: customers\n        identifier: raw_customers\n");
  write_file(dir / "seeds/countries.csv", "code\nNZ\n");
  // The table has a column, placed, that the model's SQL does not select, so seeing it in the
  // answer proves that the columns come from the database.
  qel::testing::run_duckdb(dir / "wh.duckdb", {"CREATE TABLE fct_orders (order_id BIGINT, placed DATE)"});
  qel::testing::run_sqlite(dir / "lite.db", "CREATE TABLE raw_customers (id INTEGER, name TEXT)");
  // The parse has to follow the project files and precede the index's first use, since it writes
  // the manifest that the tools read.
  qel::testing::dbt_parse(dir.path());

  ProjectIndex index(dir.path(), dir.path());
  Value r = call(index, "list_relations");
  EXPECT_EQ(r.at("summary"), "3 relation(s)");
  std::map<std::string, std::string> kinds;
  // Keyed by name, so the comparison does not depend on the order in which the relations are
  // listed.
  for (const Value& rel : content(r)) kinds[rel.at("name")] = qel::json_text(rel);
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"fct_orders", R"({"name": "fct_orders", "kind": "model", "storage": "table"})"},
                       {"countries", R"({"name": "countries", "kind": "seed", "storage": "table"})"},
                       {"crm.customers", R"({"name": "crm.customers", "kind": "source", "storage": "table"})"}}));

  EXPECT_EQ(call(index, "get_columns", Value{{"relation", "fct_orders"}}).at("content"),
            R"([{"name": "order_id", "type": "BIGINT"}, {"name": "placed", "type": "DATE"}])");
  EXPECT_EQ(call(index, "get_columns", Value{{"relation", "crm.customers"}}).at("content"),
            R"([{"name": "id", "type": "INTEGER"}, {"name": "name", "type": "TEXT"}])");
  // The seed was never loaded: its discovery fails in the engine's words.
  r = call(index, "get_columns", Value{{"relation", "countries"}});
  EXPECT_EQ(r.at("ok"), false);
  EXPECT_TRUE(qel::text::starts_with(r.at("summary").get<std::string>(), "column discovery failed: "))
      << r.at("summary");
}

TEST(ParlexTools, ProjectReadingBranches) {
  TempDir dir;
  ScopedHost host(fake_sql);
  ProjectIndex index(dir.path());
  Value r = call(index, "list_project_files");
  EXPECT_EQ(r.at("summary"), "0 file(s)");
  EXPECT_EQ(r.at("content"), "[]");
  write_file(dir / "models/gold/fct_sales.sql", "select 1 as order_id\n-- order_id again\n");
  write_file(dir / "models/gold/dim.sql", "select order_id from x\n");
  // The directory is named 5 so that the numeric prefix used further down has something to match
  // once it is turned into text.
  write_file(dir / "5/a.sql", "order_id\n");

  // A path that ends in a slash is read as a directory. Backslashes, as in the next call, become
  // forward slashes first, and the summary shows the converted path.
  EXPECT_EQ(call(index, "read_project_file", Value{{"path", "models/gold/"}}).at("summary"), "directory models/gold/");
  EXPECT_EQ(call(index, "read_project_file", Value{{"path", "models\\gold\\fct_sales.sql"}}).at("summary"),
            "file models/gold/fct_sales.sql");
  r = call(index, "read_project_file");
  EXPECT_EQ(r.at("summary"), "bad path ''");
  // Lines are counted: two in fct_sales.sql, one in dim.sql and one in 5/a.sql. The prefix 5 in
  // the next call leaves only the last.
  EXPECT_EQ(call(index, "grep_project", Value{{"pattern", "order_id"}}).at("summary"), "4 match(es)");
  EXPECT_EQ(call(index, "grep_project", Value{{"pattern", "order_id"}, {"prefix", 5}}).at("summary"), "1 match(es)");
  EXPECT_EQ(call(index, "grep_project").at("summary"), "empty search pattern");
  EXPECT_EQ(call(index, "list_project_files", Value{{"prefix", "models"}}).at("summary"), "2 file(s)");

  // Until a run has left its results file there is nothing to diagnose, and the tool refuses.
  EXPECT_EQ(call(index, "diagnose_last_run").at("ok"), false);
  write_file(dir / "target/run_results.json",
             R"({"results": [{"unique_id": "model.p.a", "status": "warn", "message": "careful"}]})");
  r = call(index, "diagnose_last_run");
  // A warning is not a failure: the summary stays green and the message is found under "warnings".
  EXPECT_EQ(r.at("summary"), "all green");
  EXPECT_EQ(content(r).at("warnings").size(), 1u);
  write_file(dir / "target/run_results.json",
             R"({"results": [{"unique_id": "model.p.a", "status": "error", "message": "QEL042 boom"}]})");
  EXPECT_EQ(call(index, "diagnose_last_run").at("summary"), "1 failure(s)");

  std::string many;
  // 120 lines and the 4 matches from before exceed the cap of 100. The summary then gives the
  // capped number, whereas list_relations reports the full count.
  for (int i = 0; i < 120; ++i) many += "order_id\n";
  write_file(dir / "models/many.sql", many);
  EXPECT_EQ(call(index, "grep_project", Value{{"pattern", "order_id"}}).at("summary"), "100 match(es) (truncated)");
}

TEST(ParlexTools, WebBranchesRefuseBeforeFetching) {
  TempDir dir;
  ScopedHost host(fake_sql);
  ProjectIndex index(dir.path());
  // The guard's error comes back in the same refusal shape as any other, so the model reads it as
  // an ordinary answer.
  EXPECT_EQ(call(index, "web_fetch", Value{{"url", "http://127.0.0.1:9/x"}}).at("content"),
            R"({"error": "local and private-network URLs are refused"})");
  // A missing url counts as an empty one and fails on its scheme. The query below is not empty but
  // only blanks, and is refused as though it were.
  EXPECT_EQ(call(index, "web_fetch").at("summary"), "only http(s) URLs");
  EXPECT_EQ(call(index, "web_search", Value{{"query", "  "}}).at("summary"), "empty search query");
}

}  // namespace
