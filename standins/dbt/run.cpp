// seed, run, test, build, clone, show and source freshness: compiled SQL run in the process on the
// target's database, one node at a time in dependency order.
#include <algorithm>
#include <map>
#include <set>

#include "commands.hpp"
#include "console.hpp"
#include "engine.hpp"
#include "failure_script.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/clock.hpp"
#include "run_detail.hpp"
#include "select.hpp"
#include "snapshots.hpp"
#include "unit_tests.hpp"

namespace dbt_standin {

using qel::Value;
using namespace run_detail;
namespace paths = qel::paths;
namespace text = qel::text;

namespace run_detail {

std::string secs(double s) { return qel::utils::clock::fixed2(s); }

}  // namespace run_detail

namespace {

// ---- the run ----------------------------------------------------------------------------------

class Runner {
 public:
  // Both arguments are kept by reference, so the project and the flags must outlive the runner. No
  // database is opened here; execute does that once it knows there is something to run.
  Runner(Project& p, const Flags& f) : p_(p), f_(f) {}

  // Fixes the whole order first, then takes the nodes one by one, adding a JSON result for each
  // and noting the ones that block others in `bad`. Freshness and show hand over to their own
  // functions at once. The exit code is what summary returns, except after an interrupt, which
  // leaves by throwing ExitCode{2}.
  int execute() {
    double t0 = qel::timefmt::now();
    std::string verb = f_.verb;
    if (verb == "source freshness") return run_freshness(p_, f_, t0);
    if (verb == "show") return run_show(p_, f_, t0);
    std::vector<std::string> order = ordered(selected_ids(node_types(verb)), verb == "build");
    console().info(found_line(p_));
    // An empty selection still leaves run results (an empty array) and a manifest, and returns 0
    // without opening the database.
    if (order.empty()) {
      console().warn("Nothing to do. Try checking your model configs and your selection arguments");
      write_run_results(p_, f_, Value::array(), qel::timefmt::now() - t0);
      write_manifest(p_);
      return 0;
    }
    // The manifest first, as dbt writes it once the project is parsed: a run that never ends still
    // leaves it, with its invocation's id.
    write_manifest(p_);
    engine_ = open_engine(p_);
    // The slot gets a bare pointer to the engine, so it has to go before the engine does. As a
    // local it is destroyed ahead of the member `engine_`, even when an exception leaves this
    // method.
    auto slot = std::make_unique<EngineSlot>(engine_.get());
    concurrency_header(p_);

    const Attached attached = attached_tests(order);
    std::set<std::string> bad;  // failed or skipped
    Value results = Value::array();
    std::size_t total = order.size();
    bool stop = false, interrupted = false;
    std::string fail_fast_node;
    std::size_t index = 0;
    for (const auto& uid : order) {
      ++index;
      Node& n = *p_.find_node(uid);
      // After a fail-fast stop the loop keeps going only to give each remaining node a skipped
      // result. These nodes print no SKIP line and don't enter `bad`.
      if (stop) {
        results.push_back(result_json(n, skipped()));
        continue;
      }
      // The answer rests on `bad` being final for whatever comes before this node, which holds
      // because `order` puts those nodes earlier.
      const bool skip = upstream_failed(uid, n, attached, bad, verb);
      const Counter counter{static_cast<long long>(index), static_cast<long long>(total)};
      Outcome o;
      if (skip) {
        o = skipped();
        console().info(dotted(counter, "SKIP " + skip_text(n), "SKIP"));
      } else {
        try {
          check_interrupt();
          o = run_node(n, counter);
        } catch (const Interrupted&) {
          interrupted = true;
        }
        if (interrupted) {
          // The cancelled node gets this line but no entry in `results`, and neither do the nodes
          // after it. That differs from fail-fast, where the rest are recorded as skipped.
          console().info("CANCEL query " + n.uid + " " + std::string(40, '.') + " [CANCEL]");
          break;
        }
      }
      // A node that ended before the interrupt stopped anything keeps its result, as dbt writes it.
      if (g_interrupted) interrupted = true;
      // Skipped nodes count as blocking too, so a failure travels down a chain: if A fails, B on A
      // is skipped, and then C on B is skipped though C never names A. A warning blocks nothing.
      if (o.status == "error" || o.status == "fail" || o.status == "skipped") bad.insert(uid);
      if (o.status == "error" || o.status == "fail") {
        if (f_.fail_fast) {
          stop = true;
          fail_fast_node = uid;
        }
      }
      results.push_back(result_json(n, o));
      if (interrupted) break;
      // The failure script's `linger PATH`: after the first node's result, the run waits for PATH.
      if (index == 1) standin_script::linger();
      if (g_interrupted) interrupted = true;
      if (interrupted) break;
    }
    double elapsed = qel::timefmt::now() - t0;
    // Released before the result files are written, as the engine has no more nodes to run.
    slot.reset();
    write_run_results(p_, f_, results, elapsed);
    write_manifest(p_);
    // This call does not return, so both files must be written before it, and summary is reached
    // only by a run that was not interrupted.
    if (interrupted) report_interrupt(results, elapsed);
    return summary(p_, results, order, elapsed, fail_fast_node);
  }

 private:
  Project& p_;
  const Flags& f_;
  std::unique_ptr<Engine> engine_;

  // The resource types the verb runs; build and test narrowed by --resource-type and
  // --exclude-resource-type.
  std::set<std::string> node_types(const std::string& verb) const {
    // The last branch serves build and any verb not named above it. Run, seed, snapshot and clone
    // ignore the resource type flags here.
    std::set<std::string> types;
    if (verb == "run")
      types = {"model"};
    else if (verb == "test")
      types = {"test", "unit_test"};
    else if (verb == "seed")
      types = {"seed"};
    else if (verb == "snapshot")
      types = {"snapshot"};
    else if (verb == "clone")
      types = {"model", "seed"};
    else
      types = {"model", "seed", "snapshot", "test", "unit_test"};
    if (verb == "build" || verb == "test") {
      // --resource-type narrows the verb's own types, --exclude-resource-type takes some away
      std::set<std::string> only = resource_filter(f_, types);
      // Taking the intersection means a flag can only narrow the verb's types. For test, a filter
      // result of {model, unit_test} leaves {unit_test}, since model is not a type that test runs.
      std::set<std::string> keep;
      for (const auto& t : types) {
        if (only.count(t)) keep.insert(t);
      }
      types = keep;
    }
    return types;
  }

  // The selected nodes of those types; an ephemeral model never runs.
  std::set<std::string> selected_ids(const std::set<std::string>& types) const {
    std::set<std::string> ids;
    for (const auto& uid : select_ids(p_, f_.select, f_.exclude)) {
      const Node* n = p_.find_node(uid);
      // Ids for which find_node has nothing are dropped here. The ordering and the run loop look
      // up the surviving ids again and dereference the result without a check, so they depend on
      // this filter.
      if (!n || !types.count(n->resource_type)) continue;
      if (n->resource_type == "model" && qel::value_text(n->config["materialized"]) == "ephemeral") continue;
      ids.insert(uid);
    }
    return ids;
  }

  // The tests that run in this call, by the node they test.
  struct Attached {
    std::map<std::string, std::vector<std::string>> tests_of;       // node -> tests on it (build)
    std::map<std::string, std::vector<std::string>> unit_tests_of;  // model -> its unit tests
  };

  Attached attached_tests(const std::vector<std::string>& order) const {
    // Built from the run order, so a test that was not selected is not listed and cannot block
    // anything. A test that depends on two nodes is listed under both.
    Attached attached;
    for (const auto& uid : order) {
      const Node* n = p_.find_node(uid);
      if (n->resource_type == "test") {
        for (const auto& d : n->depends_on) attached.tests_of[d].push_back(uid);
      }
      if (n->resource_type == "unit_test") attached.unit_tests_of[n->attached_node.value_or("")].push_back(uid);
    }
    return attached;
  }

  // Whether the node `uid`, `n`, is skipped for what failed (or was skipped) before it: a unit test of its own, a
  // node it depends on, or, in a build, a test on such a node that does not test `n` itself.
  bool upstream_failed(const std::string& uid, const Node& n, const Attached& attached,
                       const std::set<std::string>& bad, const std::string& verb) const {
    // Example for a build: orders depends on customers. A failed not-null test on customers skips
    // orders. A failed relationship test that depends on both does not, because it tests orders as
    // well and can run only after it. A dependency outside the selection never enters `bad`, so it
    // does not block.
    bool skip = false;
    if (const auto tests = attached.unit_tests_of.find(uid); tests != attached.unit_tests_of.end())
      for (const auto& t : tests->second) skip = skip || bad.count(t) > 0;  // a model whose unit test failed
    for (const auto& d : n.depends_on) {
      if (bad.count(d)) skip = true;
      // Tests are left out of this rule: one failed test on a node does not stop the other tests
      // on the same node. They are skipped only when a node they depend on is itself in `bad`.
      if (verb == "build" && n.resource_type != "test") {
        if (const auto tests = attached.tests_of.find(d); tests != attached.tests_of.end())
          for (const auto& t : tests->second) {
            if (bad.count(t) && !is_dep_of(t, n)) skip = true;
          }
      }
    }
    return skip;
  }

  // What ran, then the end of a call a keyboard interrupt stopped (exit code 2).
  [[noreturn]] static void report_interrupt(const Value& results, double elapsed) {
    console().error("Exited because of keyboard interrupt");
    console().info("");
    // The total is the number of recorded results, not of selected nodes, so the cancelled node
    // and those never reached are not counted.
    console().info(qel::utils::clock::done_text({static_cast<long long>(count_status(results, {"success", "pass"})),
                                                 static_cast<long long>(count_status(results, {"warn"})),
                                                 static_cast<long long>(count_status(results, {"error", "fail"})),
                                                 static_cast<long long>(count_status(results, {"skipped"})),
                                                 static_cast<long long>(results.size())}));
    console().info("");
    console().error("Finished running in " + secs(elapsed) + "s.");
    // NOLINTNEXTLINE(hicpp-exception-baseclass): the exit code travels to main, past every catch of a failure.
    throw ExitCode{2};
  }

  static Outcome skipped() {
    Outcome o;
    o.status = "skipped";
    // One reading of the clock fills all three stamps, so a skipped node shows a duration of zero.
    o.started = o.compiled = o.finished = qel::timefmt::now();
    return o;
  }

  bool is_dep_of(const std::string& test, const Node& n) const {
    const Node* t = p_.find_node(test);
    return std::find(t->depends_on.begin(), t->depends_on.end(), n.uid) != t->depends_on.end();
  }

  // Dependency order; for build, a model's tests run before the models below it, and its unit
  // tests before it.
  std::vector<std::string> ordered(const std::set<std::string>& ids, bool build) {
    // The plain order is kept as the answer when no extra edges are needed, and as the fallback
    // when the extra edges cannot be satisfied.
    std::vector<std::string> base = topo_order(p_, ids);
    std::map<std::string, std::set<std::string>> extra;  // child -> tests that must come first
    for (const auto& uid : ids) {
      const Node* t = p_.find_node(uid);
      if (t->resource_type == "unit_test") {
        // a model's unit tests come before the model, and in test before its data tests
        const std::string model = t->attached_node.value_or("");
        // The edge is added only if the model is in the run too. A predecessor outside `ids` would
        // never be marked done, and the loop below would give up on the extra edges.
        if (ids.count(model)) extra[model].insert(uid);
        for (const auto& uid2 : ids) {
          const Node* c = p_.find_node(uid2);
          // In a test run the models are not in `ids`, so the edge goes straight from the unit
          // test to the data tests that depend on the same model.
          if (!build && c->resource_type == "test" && std::count(c->depends_on.begin(), c->depends_on.end(), model))
            extra[uid2].insert(uid);
        }
      }
      // From here on, build only: for each parent of data test `t`, every selected node that also
      // depends on that parent has to wait for `t`. With a test t on A, and B built from A,
      // extra[B] gains t and the order becomes A, t, B.
      if (!build || t->resource_type != "test") continue;
      for (const auto& parent : t->depends_on) {
        for (const auto& uid2 : ids) {
          const Node* c = p_.find_node(uid2);
          // Tests don't wait for one another, and the parent can't wait for its own test, which
          // needs the parent built first.
          if (c->resource_type == "test" || c->uid == parent) continue;
          if (std::find(c->depends_on.begin(), c->depends_on.end(), parent) == c->depends_on.end()) continue;
          // If the test depends on this node as well, it must run after it; an edge the other way
          // would close a cycle.
          if (std::find(t->depends_on.begin(), t->depends_on.end(), c->uid) != t->depends_on.end()) continue;
          extra[c->uid].insert(uid);
        }
      }
    }
    if (extra.empty()) return base;
    // Kahn's algorithm with the extra edges; ties by unique id.
    std::map<std::string, std::set<std::string>> preds;
    for (const auto& uid : ids) {
      const Node* n = p_.find_node(uid);
      for (const auto& d : n->depends_on) {
        // Dependencies that are not selected are treated as already met; kept as edges they would
        // block the node for good.
        if (ids.count(d)) preds[uid].insert(d);
      }
      for (const auto& t : extra[uid]) preds[uid].insert(t);
    }
    std::vector<std::string> out;
    std::set<std::string> done;
    // Each pass picks the first ready id in the set's order and then starts over, so the smallest
    // ready id wins every time. With ids a, b, c and a waiting for c, the passes give b, then c,
    // then a.
    while (out.size() < ids.size()) {
      bool progressed = false;
      for (const auto& uid : ids) {
        if (done.count(uid)) continue;
        bool ready = true;
        for (const auto& d : preds[uid]) ready = ready && done.count(d);
        if (ready) {
          out.push_back(uid);
          done.insert(uid);
          progressed = true;
          break;
        }
      }
      if (!progressed) return base;  // the extra edges made a cycle: plain order
    }
    return out;
  }

  std::string display(const Node& n) const { return n.schema + "." + n.alias; }

  // A node that ended well: its line and its outcome.
  Outcome succeeded(const Node& n, Outcome o, const Counter& counter, const std::string& line,
                    const std::string& message, Value response, const std::string& status_word = "OK") {
    // `o` arrives by value with `started` already set by run_node, so the time shown covers
    // compilation as well as execution. The message goes into the result, while the status word
    // only appears on the console line.
    o.finished = qel::timefmt::now();
    o.status = "success";
    o.message = message;
    o.adapter_response = std::move(response);
    o.relation_name = n.relation_name;
    console().info(dotted(counter, line, status_word + " in " + secs(o.finished - o.started) + "s"));
    return o;
  }

  // A node that failed on the engine: its ERROR line and its outcome.
  Outcome errored(const Node& n, Outcome o, const Counter& counter, const std::string& line, const std::string& what) {
    o.finished = qel::timefmt::now();
    // A zero here means the failure came before the compile stamp was set; the finish time stands
    // in for it, so the result still carries a time.
    if (o.compiled == 0) o.compiled = o.finished;
    o.status = "error";
    o.message = db_error(n, what);
    console().error(dotted(counter, line, "ERROR in " + secs(o.finished - o.started) + "s"));
    return o;
  }

  std::string skip_text(const Node& n) const {
    if (n.resource_type == "test") return "test " + n.name;
    if (n.resource_type == "unit_test") return "unit_test " + unit_test_label(p_, n);
    return "relation " + display(n);
  }

  std::string mat(const Node& n) const { return qel::value_text(n.config["materialized"]); }

  void write_run_file(const Node& n, const std::string& sql) {
    // A node whose two paths end in the same file name is written under `ofp`. Otherwise `ofp`
    // becomes a directory: models/schema.yml with the path not_null_id.sql gives
    // models/schema.yml/not_null_id.sql, so several nodes defined in one file don't overwrite each
    // other.
    std::string rel = paths::basename(n.path) == paths::basename(n.ofp) ? n.ofp : paths::join(n.ofp, n.path);
    try {
      write_target_file(p_, paths::join("run", n.package, rel), sql);
    } catch (const std::exception&) {
      // the run file is a by-product: one that cannot be written fails no node
    }
  }

  Outcome run_node(Node& n, const Counter& counter) {
    Outcome o;
    o.started = qel::timefmt::now();
    // A node lands in its own database: the target's, or one the target attaches.
    engine_->use_database(n.database);
    // The verb is checked before the resource type, because clone selects models and seeds, which
    // would otherwise be built and loaded by the branches below.
    if (f_.verb == "clone") return run_clone(n, counter, o);
    if (n.resource_type == "seed") return run_seed(n, counter, o);
    if (n.resource_type == "test") return run_test(n, counter, o);
    if (n.resource_type == "snapshot") return run_snapshot(n, counter, o);
    if (n.resource_type == "unit_test") return run_unit(n, counter, o);
    return run_model(n, counter, o);
  }

  Outcome run_snapshot(Node& n, const Counter& counter, Outcome o) {
    console().info(dotted(counter, "START snapshot " + display(n), "RUN"));
    try {
      std::string sql = compile_node(p_, n, false);
      o.compiled = qel::timefmt::now();
      o.compiled_code = sql;
      // run_ddl is passed in as the way to send statements, so those that go through it are logged
      // and preceded by an interrupt check like the runner's own.
      std::string ran =
          update_snapshot(p_, n, *engine_, sql, p_.started_at, [this](const std::string& s) { run_ddl(s); });
      write_run_file(n, ran);
    } catch (const DbtError& e) {
      // A DbtError carries a finished message and is stored as it stands. Other exceptions are
      // engine or system errors and get the node's label from db_error.
      o.finished = qel::timefmt::now();
      if (o.compiled == 0) o.compiled = o.finished;
      o.status = "error";
      o.message = e.what();
      console().error(
          dotted(counter, "ERROR snapshotting " + display(n), "ERROR in " + secs(o.finished - o.started) + "s"));
      return o;
    } catch (const std::exception& e) {
      // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
      if (g_interrupted) throw Interrupted{};
      // Reached only with no interrupt pending. An engine error that arrives while g_interrupted
      // is set is taken for the interrupt itself, so execute prints CANCEL for the node instead of
      // recording an error. The other node methods follow the same rule.
      return errored(n, o, counter, "ERROR snapshotting " + display(n), e.what());
    }
    return succeeded(n, o, counter, "OK snapshotted " + display(n), "OK", Value{{"_message", "OK"}});
  }

  std::string db_error(const Node& n, const std::string& what) const {
    std::string rel = paths::basename(n.path) == paths::basename(n.ofp) ? n.ofp : paths::join(n.ofp, n.path);
    return "Runtime Error in " + node_label(n) + "\n  " + text::strip(what);
  }

  Outcome run_model(Node& n, const Counter& counter, Outcome o) {
    std::string m = mat(n);
    std::string desc = "sql " + m + " model " + display(n);
    console().info(dotted(counter, "START " + desc, "RUN"));
    auto fail = [&](const std::string& msg) {
      o.finished = qel::timefmt::now();
      o.status = "error";
      o.message = msg;
      console().error(dotted(counter, "ERROR creating " + desc, "ERROR in " + secs(o.finished - o.started) + "s"));
      return o;
    };
    // An unknown materialization is refused before the engine is asked anything, so whatever
    // stands under the model's name is left untouched.
    if (m != "view" && m != "table" && m != "incremental") {
      o.compiled = qel::timefmt::now();
      return fail("Compilation Error in " + node_label(n) + "\n  No materialization '" + m +
                  "' was found for adapter " + p_.target.type + "! (searched types 'default' and '" + p_.target.type +
                  "')");
    }
    std::string sql;
    std::optional<std::string> existing;
    try {
      // The kind has to be known before compiling, because it decides whether the model is
      // compiled as incremental, and that can change the SQL.
      existing = engine_->kind(n.schema, n.alias);
      // An incremental model adds to what is there only if a table is there and no full refresh is
      // asked for. On a first run, or with a view under that name, this is false and the model is
      // built whole, like a table.
      bool incremental = m == "incremental" && existing == std::string("table") && !full_refresh(n);
      sql = compile_node(p_, n, incremental);
      o.compiled = qel::timefmt::now();
      o.compiled_code = sql;
      engine_->ensure_schema(n.schema);
      std::string rel = engine_->rel(n.schema, n.alias);
      // The query is placed inside a larger statement, where a semicolon at its end would cut that
      // statement short.
      std::string body = text::rstrip(strip_semicolons(sql));
      std::string ddl;
      if (m == "view") {
        // the old relation goes only with the new view's success
        ddl = "create view " + rel + " as\n" + body;
        in_transaction([&] {
          // The name has to be free before the view can be created, so the drop comes first here;
          // the rollback in in_transaction brings the old relation back if the create fails.
          drop_existing(existing, rel);
          run_ddl(ddl);
        });
      } else if (m == "table" || !incremental) {
        // built beside the old relation and swapped in: a failure or an interrupt keeps the old one
        const std::string tmp_name = n.alias + "__dbt_tmp";
        ddl = "create table " + engine_->rel(n.schema, tmp_name) + " as\n" + body;
        // For orders, the rows go into orders__dbt_tmp, then orders is dropped and the new table
        // renamed. Building before dropping also lets a model's query read its own old table. A
        // leftover with the temporary name goes first, or the create would fail.
        in_transaction([&] {
          drop_leftover(n.schema, tmp_name);
          run_ddl(ddl);
          swap_in(n.schema, tmp_name, n.alias, existing);
        });
      } else {
        // Unlike the branches above, this call both runs the statements and returns their text,
        // and it manages its own transaction.
        ddl = incremental_sql(n, rel, body);
      }
      // Written only once the model is built. For a table the file holds the create statement
      // under the temporary name, without the drops and the rename.
      write_run_file(n, ddl);
    } catch (const DbtError& e) {
      return fail(e.what());
    } catch (const std::exception& e) {
      // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
      if (g_interrupted) throw Interrupted{};
      return fail(db_error(n, e.what()));
    }
    return succeeded(n, o, counter, "OK created " + desc, "OK", Value{{"_message", "OK"}});
  }

  bool full_refresh(const Node& n) const {
    // A boolean in the node's config wins in both directions: `full_refresh: false` keeps the
    // table even when the command line asks for a full refresh. Any other value leaves the choice
    // to the flag.
    const Value& fr = n.config["full_refresh"];
    if (fr.is_boolean()) return fr.get<bool>();
    return f_.full_refresh;
  }

  void run_ddl(const std::string& sql) {
    // Checking before each statement means a run of several statements can be stopped between two
    // of them. Inside in_transaction the exception thrown here also rolls back what the earlier
    // statements did.
    check_interrupt();
    console().debug("On " + p_.target.name + ": " + sql);
    engine_->run(sql);
  }

  // Runs `body` in one transaction of the target: committed when it ends, rolled back when it
  // throws (an error, or the interrupt), so that nothing of it stays.
  template <class F>
  void in_transaction(F&& body) {
    // Begun outside the try, so a transaction that could not be started is not rolled back. A
    // commit that throws does lead to the rollback.
    engine_->begin();
    try {
      body();
      const CommitSlot committing;
      engine_->commit();
    } catch (...) {
      engine_->rollback();
      throw;
    }
  }

  void drop_existing(const std::optional<std::string>& existing, const std::string& rel) {
    // The kind is used as the SQL word, giving `drop view` or `drop table`, since the statement
    // must match what is there. With nothing there, no statement is sent.
    if (existing) run_ddl("drop " + *existing + " " + rel);
  }

  // A temporary relation that a run ended by force left behind.
  void drop_leftover(const std::string& schema, const std::string& name) {
    if (auto k = engine_->kind(schema, name)) run_ddl("drop " + *k + " " + engine_->rel(schema, name));
  }

  // The table `tmp` takes the place of `alias` (whatever `existing` says stands there).
  void swap_in(const std::string& schema, const std::string& tmp, const std::string& alias,
               const std::optional<std::string>& existing) {
    // To be called inside a transaction: between the drop and the rename no relation has the name
    // `alias`. The rename takes a bare name without a schema, so the table stays in the schema it
    // was built in.
    drop_existing(existing, engine_->rel(schema, alias));
    run_ddl("alter table " + engine_->rel(schema, tmp) + " rename to " + qel::duck::quote_ident(alias));
  }

  std::string incremental_sql(const Node& n, const std::string& rel, const std::string& body) {
    std::string tmp_name = n.alias + "__dbt_tmp";
    std::string tmp = engine_->rel(n.schema, tmp_name);
    // A table left by a run that did not reach its last drop is removed first, or the create below
    // would fail on the name.
    if (engine_->kind(n.schema, tmp_name)) run_ddl("drop table " + tmp);
    std::string all = "create table " + tmp + " as\n" + body + "\n;\n";
    // Created before the transaction begins, so a rollback does not remove it. That is why both
    // the failing path and the normal end drop it explicitly.
    run_ddl("create table " + tmp + " as\n" + body);
    // Reading the names from the new table lets the insert list its columns, so their order may
    // differ from the target's. A column the target lacks makes the insert fail, as nothing here
    // alters the target.
    std::vector<std::string> cols = engine_->columns(n.schema, tmp_name);
    std::vector<std::string> qcols;
    for (const auto& c : cols) qcols.push_back(qel::duck::quote_ident(c));
    std::string col_list = text::join(qcols, ", ");
    std::vector<std::string> keys;
    const Value& uk = n.config["unique_key"];
    // The key may be one name or a list. With neither, `keys` stays empty, no delete is sent and
    // the new rows are simply appended.
    if (uk.is_string() && !uk.get<std::string>().empty()) keys.push_back(uk.get<std::string>());
    if (uk.is_array()) {
      for (const auto& k : uk) keys.push_back(qel::value_text(k));
    }
    try {
      engine_->begin();
      if (!keys.empty()) {
        std::vector<std::string> cond;
        // Keys id and day give two equalities joined by `and`, so a row is replaced only if both
        // match. A null key equals nothing in SQL, so old rows with a null key stay. Keys are put
        // in as written, without the quoting the column names get.
        for (const auto& k : keys) cond.push_back(rel + "." + k + " = " + tmp + "." + k);
        std::string del =
            "delete from " + rel + " where exists (select 1 from " + tmp + " where " + text::join(cond, " and ") + ")";
        // The delete must come before the insert, or it would remove the rows just added. Both
        // share one transaction, so a failed insert brings the deleted rows back. New rows that
        // repeat a key among themselves are all inserted.
        run_ddl(del);
        all += del + ";\n";
      }
      std::string ins = "insert into " + rel + " (" + col_list + ") select " + col_list + " from " + tmp;
      run_ddl(ins);
      all += ins + ";\n";
      const CommitSlot committing;
      engine_->commit();
    } catch (...) {
      engine_->rollback();
      // The failure being raised is what the caller hears of; a cleanup that fails too leaves
      // what it could not drop, as the failed run would.
      try {
        run_ddl("drop table " + tmp);
      } catch (...) {
      }
      throw;
    }
    run_ddl("drop table " + tmp);
    return all;
  }

  Outcome run_seed(Node& n, const Counter& counter, Outcome o) {
    std::string desc = "seed file " + display(n);
    console().info(dotted(counter, "START " + desc, "RUN"));
    // A seed has no SQL to compile, so the stamp is set at once.
    o.compiled = qel::timefmt::now();
    long long inserted = 0;
    try {
      std::string csv = read_project_file(paths::join(p_.dir, n.ofp), qel::files::MAX_LARGE_FILE_BYTES);
      std::string delim = qel::value_text(n.config["delimiter"]);
      // Only the first character of a configured delimiter is used; without one, cells are split
      // at commas.
      auto rows = read_csv(csv, delim.empty() ? ',' : delim[0]);
      // Only a file without any row is an error. A header alone is accepted and gives a table with
      // zero rows.
      if (rows.empty()) throw std::runtime_error("seed file " + n.ofp + " has no header");
      const auto& header = rows[0];
      std::vector<std::string> kinds, types;
      const Value& ct = n.config["column_types"];
      for (std::size_t c = 0; c < header.size(); ++c) {
        kinds.push_back(infer_kind(rows, c));
        // A declared type replaces the inferred one, and the kind "declared" tells the loader to
        // pass the text on unparsed. With zip declared as varchar, the cell 00123 keeps its zeros
        // instead of being read as a number.
        std::string declared = ct.is_object() && ct.contains(header[c]) ? qel::value_text(ct[header[c]]) : "";
        types.push_back(declared.empty() ? engine_->type_name(kinds.back()) : declared);
        if (!declared.empty()) kinds.back() = "declared";
      }
      engine_->ensure_schema(n.schema);
      const std::string rel = engine_->rel(n.schema, n.alias);
      const auto existing = engine_->kind(n.schema, n.alias);
      // The rows load in bulk into a table of their own, which then refills the seed's table (its
      // rows replaced) or takes its place (recreated), all in one transaction: a failure or an
      // interrupt keeps the table as it was.
      const std::string tmp_name = n.alias + "__dbt_tmp";
      const std::string tmp = engine_->rel(n.schema, tmp_name);
      std::vector<std::string> defs, qcols;
      for (std::size_t c = 0; c < header.size(); ++c) {
        defs.push_back(qel::duck::quote_ident(header[c]) + " " + types[c]);
        qcols.push_back(qel::duck::quote_ident(header[c]));
      }
      in_transaction([&] {
        drop_leftover(n.schema, tmp_name);
        run_ddl("create table " + tmp + " (" + text::join(defs, ", ") + ")");
        const std::size_t width = header.size();
        static const std::string missing;  // a short row's last cells
        // The header is not loaded, hence the count less one and the reading of rows[r + 1]. The
        // bulk load is a single call, so the interrupt is checked inside it, once every 4096 rows.
        engine_->append(n.schema, tmp_name, width, rows.size() - 1, [&](std::size_t r, std::vector<Value>& out) {
          if (r % 4096 == 0) check_interrupt();
          const auto& cells = rows[r + 1];
          for (std::size_t c = 0; c < width; ++c) {
            // Under a header of three columns, a row of two cells takes `missing` for the third,
            // and a fourth cell would be ignored.
            const std::string& raw = c < cells.size() ? cells[c] : missing;
            out[c] = kinds[c] == "declared" ? (raw.empty() ? Value() : Value(raw)) : cell_value(raw, kinds[c]);
          }
        });
        inserted = static_cast<long long>(rows.size() - 1);
        // A table already there keeps its definition and only its rows change, so new column types
        // take effect only with a full refresh. In the other case, including a view under that
        // name, the loaded table takes the place.
        if (existing == std::string("table") && !full_refresh(n)) {
          const std::string cols = text::join(qcols, ", ");
          run_ddl("delete from " + rel);
          run_ddl("insert into " + rel + " (" + cols + ") select " + cols + " from " + tmp);
          run_ddl("drop table " + tmp);
        } else {
          swap_in(n.schema, tmp_name, n.alias, existing);
        }
      });
    } catch (const std::exception& e) {
      // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
      if (g_interrupted) throw Interrupted{};
      return errored(n, o, counter, "ERROR loading " + desc, e.what());
    }
    std::string insert = "INSERT " + std::to_string(inserted);
    // The same text serves as message and status word, so three rows show as "INSERT 3 in" and the
    // time.
    return succeeded(n, o, counter, "OK loaded " + desc, insert,
                     Value{{"_message", insert}, {"code", "INSERT"}, {"rows_affected", inserted}}, insert);
  }

  Outcome run_test(Node& n, const Counter& counter, Outcome o) {
    console().info(dotted(counter, "START test " + n.name, "RUN"));
    long long failures = 0;
    bool warn = false, error = false;
    try {
      std::string sql = compile_node(p_, n, false);
      o.compiled = qel::timefmt::now();
      o.compiled_code = sql;
      std::string body = strip_semicolons(sql);
      bool store = !qel::is_empty(n.config["store_failures"]) || !qel::is_empty(n.config["store_failures_as"]);
      if (store) {
        std::string as = text::ascii_lower(qel::value_text(n.config["store_failures_as"]));
        engine_->ensure_schema(n.schema);
        std::string rel = engine_->rel(n.schema, n.alias);
        auto existing = engine_->kind(n.schema, n.alias);
        if (existing) run_ddl("drop " + *existing + " " + rel);
        run_ddl(std::string("create ") + (as == "view" ? "view " : "table ") + rel + " as\n" + body);
        // The count then reads the stored rows, so with a table the test's own query is not run a
        // second time.
        body = "select * from " + rel;
        o.relation_name = relation_text(p_, n.database, n.schema, n.alias);
      }
      std::string fail_calc = qel::value_text(n.config["fail_calc"]);
      std::string limit = qel::is_empty(n.config["limit"]) ? "" : "\n      limit " + qel::value_text(n.config["limit"]);
      // The test's query becomes a subquery that yields the count and two verdicts. With fail_calc
      // `count(*)`, warn_if `!= 0` and error_if `> 10`, three failing rows give 3, true, false,
      // which ends as a warning.
      std::string wrapped = "select\n      " + fail_calc + " as failures,\n      " + fail_calc + " " +
                            qel::value_text(n.config["warn_if"]) + " as should_warn,\n      " + fail_calc + " " +
                            qel::value_text(n.config["error_if"]) + " as should_error\n    from (\n      " + body +
                            limit + "\n    ) dbt_internal_test";
      // Written before the query runs, so the file is there to look at even if the query fails.
      write_run_file(n, wrapped);
      Rows r = engine_->run(wrapped);
      if (!r.rows.empty()) {
        const auto& row = r.rows[0];
        // A result that is not a number, such as the null a sum over no rows gives, counts as zero
        // failures.
        failures = row[0].is_number() ? row[0].get<long long>() : 0;
        auto truth = [](const Value& v) {
          // Takes a boolean or a nonzero number as true; a null verdict counts as false.
          return v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0);
        };
        warn = truth(row[1]);
        error = truth(row[2]);
      }
    } catch (const DbtError& e) {
      return test_error(n, counter, o, e.what());
    } catch (const std::exception& e) {
      // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
      if (g_interrupted) throw Interrupted{};
      return test_error(n, counter, o, "Database Error in " + node_label(n) + "\n  " + text::strip(e.what()));
    }
    o.finished = qel::timefmt::now();
    o.failures = failures;
    std::string severity = text::ascii_lower(qel::value_text(n.config["severity"]));
    std::string in = " in " + secs(o.finished - o.started) + "s";
    std::string word = failures == 1 ? "result" : "results";
    // With severity warn the error verdict is ignored, and the test warns only if warn_if holds
    // too. When neither branch applies the test passes, even with failures above zero: 3 with
    // warn_if `> 5` is a pass that still records 3.
    if (error && severity != "warn") {
      o.status = "fail";
      o.message = "Got " + std::to_string(failures) + " " + word + ", configured to fail if " +
                  qel::value_text(n.config["error_if"]);
      console().error(
          dotted(counter, "FAIL " + std::to_string(failures) + " " + n.name, "FAIL " + std::to_string(failures) + in));
    } else if (warn) {
      o.status = "warn";
      o.message = "Got " + std::to_string(failures) + " " + word + ", configured to warn if " +
                  qel::value_text(n.config["warn_if"]);
      console().warn(
          dotted(counter, "WARN " + std::to_string(failures) + " " + n.name, "WARN " + std::to_string(failures) + in));
    } else {
      o.status = "pass";
      console().info(dotted(counter, "PASS " + n.name, "PASS" + in));
    }
    o.adapter_response = Value{{"_message", "OK"}};
    return o;
  }

  Outcome test_error(const Node& n, const Counter& counter, Outcome o, const std::string& msg) {
    o.finished = qel::timefmt::now();
    if (o.compiled == 0) o.compiled = o.finished;
    o.status = "error";
    o.message = msg;
    std::string name = n.resource_type == "unit_test" ? unit_test_label(p_, n) : n.name;
    console().error(dotted(counter, "ERROR " + name, "ERROR in " + secs(o.finished - o.started) + "s"));
    return o;
  }

  Outcome run_unit(Node& n, const Counter& counter, Outcome o) {
    std::string label = unit_test_label(p_, n);
    console().info(dotted(counter, "START unit_test " + label, "RUN"));
    UnitTestRun r;
    try {
      r = run_unit_test(p_, n, *engine_);
      // Stamped after the unit test has run, so the compile time here includes the execution.
      o.compiled = qel::timefmt::now();
      o.compiled_code = n.compiled_code;
    } catch (const DbtError& e) {
      return test_error(n, counter, o, e.what());
    } catch (const std::exception& e) {
      // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
      if (g_interrupted) throw Interrupted{};
      // Copied on this path as well, so the result of a failed query carries the SQL the node
      // holds.
      o.compiled_code = n.compiled_code;
      return test_error(n, counter, o,
                        "Runtime Error in unit_test " + n.name + " (" + n.ofp + ")\n  " + text::strip(e.what()));
    }
    o.finished = qel::timefmt::now();
    o.adapter_response = Value{{"_message", "OK"}};
    std::string in = " in " + secs(o.finished - o.started) + "s";
    if (r.passed) {
      o.status = "pass";
      o.failures = 0;
      console().info(dotted(counter, "PASS " + label, "PASS" + in));
    } else {
      o.status = "fail";
      // A flag rather than a count: a failed unit test records 1 however many rows differ.
      o.failures = 1;
      o.message = r.message;
      console().error(dotted(counter, "FAIL 1 " + label, "FAIL 1" + in));
    }
    return o;
  }

  // The manifest of the other state, filled by load_state before execute when the verb is clone.
  // Nodes are looked up in it by unique id.
  Value state_manifest_;

  Outcome run_clone(Node& n, const Counter& counter, Outcome o) {
    std::string desc = "clone " + n.resource_type + " " + display(n);
    o.compiled = qel::timefmt::now();
    const Value nodes = state_manifest_.is_object() ? state_manifest_.value("nodes", Value::object()) : Value::object();
    if (!nodes.contains(n.uid)) {
      o.finished = qel::timefmt::now();
      o.status = "success";
      // dbt's word for a node its clone made nothing of (its console line says why).
      o.message = "No-op";
      o.adapter_response = Value{{"_message", "OK"}};
      console().info(
          dotted(counter, "OK no relation in state for " + display(n), "OK in " + secs(o.finished - o.started) + "s"));
      return o;
    }
    const Value& sn = nodes[n.uid];
    // The recorded relation name is used as it stands; if it is absent or null, the name is put
    // together from the state node's database, schema and alias.
    std::string state_rel =
        sn.value("relation_name", Value()).is_string()
            ? sn["relation_name"].get<std::string>()
            : relation_text(p_, qel::value_text(sn.value("database", Value())),
                            qel::value_text(sn.value("schema", Value())), qel::value_text(sn.value("alias", Value())));
    try {
      engine_->ensure_schema(n.schema);
      std::string rel = engine_->rel(n.schema, n.alias);
      auto existing = engine_->kind(n.schema, n.alias);
      // An existing relation counts as success and stays as it is, whatever it contains, unless a
      // full refresh is asked for.
      if (existing && !f_.full_refresh) {
        return succeeded(n, o, counter, "OK relation " + display(n) + " already exists", "No-op",
                         Value{{"_message", "OK"}});
      }
      if (existing) run_ddl("drop " + *existing + " " + rel);
      // The clone is a view on the state's relation, for seeds and tables too: no rows are copied,
      // and later changes to that relation show through.
      std::string ddl = "create view " + rel + " as select * from " + state_rel;
      run_ddl(ddl);
      write_run_file(n, ddl);
    } catch (const std::exception& e) {
      // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
      if (g_interrupted) throw Interrupted{};
      return errored(n, o, counter, "ERROR " + desc, e.what());
    }
    return succeeded(n, o, counter, "OK cloned " + n.resource_type + " " + display(n), "OK", Value{{"_message", "OK"}});
  }

 public:
  // Must run before execute for the clone verb. Each failure is turned into a DbtError, including
  // a manifest that cannot be read or parsed.
  void load_state() {
    if (!f_.state) throw DbtError("Runtime Error\n  --state is required for clone");
    std::string path = paths::join(*f_.state, "manifest.json");
    if (!paths::is_file(path)) {
      throw DbtError("Runtime Error\n  Could not find manifest in --state path: '" + *f_.state + "'");
    }
    try {
      state_manifest_ = qel::parse_json(qel::files::read_regular_text(path, qel::files::MAX_LARGE_FILE_BYTES));
    } catch (const std::exception& e) {
      throw DbtError("Runtime Error\n  " + std::string(e.what()));
    }
  }
};

}  // namespace

// Answers ahead of a run what run_model decides during one: an incremental model, no full refresh,
// and a table already there. It opens an engine of its own for the question and closes it on
// return.
bool is_incremental_now(const Project& p, const Node& n, bool full_refresh) {
  if (n.resource_type != "model" || qel::value_text(n.config["materialized"]) != "incremental") return false;
  const Value& fr = n.config["full_refresh"];
  if (fr.is_boolean() ? fr.get<bool>() : full_refresh) return false;
  // Without a database file there can be no table, and opening DuckDB on a missing path would
  // create the file just to answer the question.
  if (p.target.type == "duckdb" && p.target.path != ":memory:" && !paths::is_file(p.target.path)) return false;
  try {
    auto e = open_engine(p);
    return e->kind(n.schema, n.alias) == std::string("table");
  } catch (const std::exception&) {
    // If the database can't be opened or asked, the answer is the same as when no table exists.
    return false;
  }
}

int cmd_execute(const Flags& f) {
  start_signal_thread();
  Project p = open_project(f);
  Runner r(p, f);
  // Loaded before execute, so a missing or unreadable state ends the command before the runner
  // writes a manifest or opens the database.
  if (f.verb == "clone") r.load_state();
  return r.execute();
}

}  // namespace dbt_standin
