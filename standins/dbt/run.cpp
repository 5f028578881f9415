// seed, run, test, build, clone, show and source freshness: compiled SQL run in the process on the
// target's database, one node at a time in dependency order.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands.hpp"
#include "console.hpp"
#include "engine.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/clock.hpp"
#include "select.hpp"
#include "snapshots.hpp"
#include "unit_tests.hpp"

namespace dbt_standin {

using qel::Value;
namespace paths = qel::paths;
namespace text = qel::text;

namespace {

std::atomic<bool> g_interrupted{false};
std::mutex g_engine_mu;
Engine* g_engine = nullptr;  // guarded by g_engine_mu

// The engine the signal thread may interrupt, for the life of this object.
class EngineSlot {
 public:
  explicit EngineSlot(Engine* e) {
    std::lock_guard<std::mutex> lock(g_engine_mu);
    g_engine = e;
  }
  ~EngineSlot() {
    std::lock_guard<std::mutex> lock(g_engine_mu);
    g_engine = nullptr;
  }
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;
};

// SIGINT interrupts the running statement and ends the call after writing what ran; SIGTERM keeps
// its default and ends the call at once. A statement that starts just after the signal is
// interrupted too: the thread keeps asking until the call ends.
void start_signal_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set]() mutable {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    g_interrupted = true;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(g_engine_mu);
        if (g_engine) g_engine->interrupt();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
}

struct Interrupted {};

void check_interrupt() {
  if (g_interrupted) throw Interrupted{};
}


std::string secs(double s) { return qel::utils::clock::fixed2(s); }

struct Outcome {
  std::string status;   // success, error, skipped, pass, fail, warn
  std::string message;  // empty: null
  Value adapter_response = Value::object();
  Value failures;       // tests
  double started = 0, compiled = 0, finished = 0;
  std::optional<std::string> compiled_code;
  std::optional<std::string> relation_name;
};

// ---- CSV seeds --------------------------------------------------------------------------------

}  // namespace

std::vector<std::vector<std::string>> read_csv(const std::string& text_in, char delim) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  std::string t = text_in;
  if (text::starts_with(t, "\xEF\xBB\xBF")) t = t.substr(3);
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      if (c == '"' && i + 1 < t.size() && t[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == delim) {
      row.push_back(cell);
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      if (any || !cell.empty()) {
        row.push_back(cell);
        rows.push_back(row);
      }
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  if (any || !cell.empty()) {
    row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

std::string strip_semicolons(const std::string& sql) {
  std::string s = text::rstrip(sql);
  while (!s.empty() && s.back() == ';') s = text::rstrip(s.substr(0, s.size() - 1));
  return s;
}

namespace {

// The kind of a CSV column as dbt's type inference reads it: integer, number, boolean, date,
// datetime or text. Empty cells are null and do not decide.
std::string infer_kind(const std::vector<std::vector<std::string>>& rows, std::size_t col) {
  static const qel::Regex integer(R"re(^-?\d+$)re");
  static const qel::Regex number(R"re(^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$)re");
  static const qel::Regex date(R"re(^\d{4}-\d{2}-\d{2}$)re");
  static const qel::Regex datetime(R"re(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$)re");
  bool is_int = true, is_num = true, is_bool = true, is_date = true, is_dt = true, any = false;
  bool big = false;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (col >= rows[r].size()) continue;
    std::string v = text::strip(rows[r][col]);
    if (v.empty()) continue;
    any = true;
    std::string lv = text::ascii_lower(v);
    if (!integer.contains(v)) {
      is_int = false;
    } else if (v.size() > 9) {
      try {
        long long x = std::stoll(v);
        big = big || x > 2147483647LL || x < -2147483648LL;
      } catch (...) {
        is_int = false;
      }
    }
    if (!number.contains(v)) is_num = false;
    if (lv != "true" && lv != "false") is_bool = false;
    if (!date.contains(v)) is_date = false;
    if (!datetime.contains(v)) is_dt = false;
  }
  if (!any) return "text";
  if (is_int) return big ? "bigint" : "integer";
  if (is_num) return "number";
  if (is_bool) return "boolean";
  if (is_date) return "date";
  if (is_dt) return "datetime";
  return "text";
}

Value cell_value(const std::string& raw, const std::string& kind) {
  std::string v = text::strip(raw);
  if (v.empty()) return Value();
  if (kind == "integer" || kind == "bigint") return Value(std::stoll(v));
  if (kind == "number") return Value(std::stod(v));
  if (kind == "boolean") return Value(text::ascii_lower(v) == "true");
  return Value(raw);
}

// ---- the run ----------------------------------------------------------------------------------

class Runner {
 public:
  Runner(Project& p, const Flags& f) : p_(p), f_(f) {}

  int execute() {
    double t0 = qel::timefmt::now();
    std::string verb = f_.verb;
    if (verb == "source freshness") return freshness(t0);
    if (verb == "show") return show(t0);
    std::set<std::string> types;
    if (verb == "run") types = {"model"};
    else if (verb == "test") types = {"test", "unit_test"};
    else if (verb == "seed") types = {"seed"};
    else if (verb == "snapshot") types = {"snapshot"};
    else if (verb == "clone") types = {"model", "seed"};
    else types = {"model", "seed", "snapshot", "test", "unit_test"};
    if (verb == "build" || verb == "test") {
      // --resource-type narrows the verb's own types, --exclude-resource-type takes some away
      std::set<std::string> only = resource_filter(f_, types);
      std::set<std::string> keep;
      for (const auto& t : types) {
        if (only.count(t)) keep.insert(t);
      }
      types = keep;
    }
    std::set<std::string> ids;
    for (const auto& uid : select_ids(p_, f_.select, f_.exclude)) {
      const Node* n = p_.find_node(uid);
      if (!n || !types.count(n->resource_type)) continue;
      if (n->resource_type == "model" && qel::value_text(n->config["materialized"]) == "ephemeral") continue;
      ids.insert(uid);
    }
    std::vector<std::string> order = ordered(ids, verb == "build");
    console().info(found_line(p_));
    if (order.empty()) {
      console().warn("Nothing to do. Try checking your model configs and your selection arguments");
      write_run_results(p_, f_, Value::array(), qel::timefmt::now() - t0);
      write_manifest(p_);
      return 0;
    }
    engine_ = open_engine(p_);
    auto slot = std::make_unique<EngineSlot>(engine_.get());
    concurrency_header(p_);

    std::set<std::string> bad;  // failed or skipped
    std::map<std::string, std::vector<std::string>> tests_of;  // node -> tests on it (build)
    std::map<std::string, std::vector<std::string>> unit_tests_of;  // model -> its unit tests
    for (const auto& uid : order) {
      const Node* n = p_.find_node(uid);
      if (n->resource_type == "test") {
        for (const auto& d : n->depends_on) tests_of[d].push_back(uid);
      }
      if (n->resource_type == "unit_test") unit_tests_of[n->attached_node.value_or("")].push_back(uid);
    }
    Value results = Value::array();
    std::size_t total = order.size();
    bool stop = false, interrupted = false;
    std::string fail_fast_node;
    std::size_t index = 0;
    for (const auto& uid : order) {
      ++index;
      Node& n = *p_.find_node(uid);
      if (stop) {
        results.push_back(result_json(n, skipped()));
        continue;
      }
      bool skip = false;
      for (const auto& t : unit_tests_of[uid]) skip = skip || bad.count(t) > 0;  // a model whose unit test failed
      for (const auto& d : n.depends_on) {
        if (bad.count(d)) skip = true;
        if (verb == "build" && n.resource_type != "test") {
          for (const auto& t : tests_of[d]) {
            if (bad.count(t) && !is_dep_of(t, n)) skip = true;
          }
        }
      }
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
        if (g_interrupted) interrupted = true;
      }
      if (interrupted) {
        console().info("CANCEL query " + n.uid + " " + std::string(40, '.') + " [CANCEL]");
        break;
      }
      if (o.status == "error" || o.status == "fail" || o.status == "skipped") bad.insert(uid);
      if (o.status == "error" || o.status == "fail") {
        if (f_.fail_fast) {
          stop = true;
          fail_fast_node = uid;
        }
      }
      results.push_back(result_json(n, o));
    }
    double elapsed = qel::timefmt::now() - t0;
    slot.reset();
    write_run_results(p_, f_, results, elapsed);
    write_manifest(p_);
    if (interrupted) {
      console().error("Exited because of keyboard interrupt");
      console().info("");
      console().info(qel::utils::clock::done_text(
          {static_cast<long long>(count(results, {"success", "pass"})), static_cast<long long>(count(results, {"warn"})),
           static_cast<long long>(count(results, {"error", "fail"})), static_cast<long long>(count(results, {"skipped"})),
           static_cast<long long>(results.size())}));
      console().info("");
      console().error("Finished running in " + secs(elapsed) + "s.");
      throw ExitCode{2};
    }
    return summary(results, order, elapsed, fail_fast_node);
  }

 private:
  Project& p_;
  const Flags& f_;
  std::unique_ptr<Engine> engine_;

  static Outcome skipped() {
    Outcome o;
    o.status = "skipped";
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
    std::vector<std::string> base = topo_order(p_, ids);
    std::map<std::string, std::set<std::string>> extra;  // child -> tests that must come first
    for (const auto& uid : ids) {
      const Node* t = p_.find_node(uid);
      if (t->resource_type == "unit_test") {
        // a model's unit tests come before the model, and in test before its data tests
        const std::string model = t->attached_node.value_or("");
        if (ids.count(model)) extra[model].insert(uid);
        for (const auto& uid2 : ids) {
          const Node* c = p_.find_node(uid2);
          if (!build && c->resource_type == "test" && std::count(c->depends_on.begin(), c->depends_on.end(), model)) extra[uid2].insert(uid);
        }
      }
      if (!build || t->resource_type != "test") continue;
      for (const auto& parent : t->depends_on) {
        for (const auto& uid2 : ids) {
          const Node* c = p_.find_node(uid2);
          if (c->resource_type == "test" || c->uid == parent) continue;
          if (std::find(c->depends_on.begin(), c->depends_on.end(), parent) == c->depends_on.end()) continue;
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
        if (ids.count(d)) preds[uid].insert(d);
      }
      for (const auto& t : extra[uid]) preds[uid].insert(t);
    }
    std::vector<std::string> out;
    std::set<std::string> done;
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
  Outcome succeeded(const Node& n, Outcome o, const Counter& counter, const std::string& line, const std::string& message, Value response,
                    const std::string& status_word = "OK") {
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
    std::string rel = paths::basename(n.path) == paths::basename(n.ofp) ? n.ofp : paths::join(n.ofp, n.path);
    try {
      write_target_file(p_, paths::join("run", n.package, rel), sql);
    } catch (const std::exception&) {
    }
  }

  Outcome run_node(Node& n, const Counter& counter) {
    Outcome o;
    o.started = qel::timefmt::now();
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
      std::string ran = update_snapshot(p_, n, *engine_, sql, p_.started_at, [this](const std::string& s) { run_ddl(s); });
      write_run_file(n, ran);
    } catch (const DbtError& e) {
      o.finished = qel::timefmt::now();
      if (o.compiled == 0) o.compiled = o.finished;
      o.status = "error";
      o.message = e.what();
      console().error(dotted(counter, "ERROR snapshotting " + display(n), "ERROR in " + secs(o.finished - o.started) + "s"));
      return o;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      if (g_interrupted) throw Interrupted{};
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
    if (m != "view" && m != "table" && m != "incremental") {
      o.compiled = qel::timefmt::now();
      return fail("Compilation Error in " + node_label(n) + "\n  No materialization '" + m + "' was found for adapter " +
                  p_.target.type + "! (searched types 'default' and '" + p_.target.type + "')");
    }
    std::string sql;
    std::optional<std::string> existing;
    try {
      existing = engine_->kind(n.schema, n.alias);
      bool incremental = m == "incremental" && existing == std::string("table") && !full_refresh(n);
      sql = compile_node(p_, n, incremental);
      o.compiled = qel::timefmt::now();
      o.compiled_code = sql;
      engine_->ensure_schema(n.schema);
      std::string rel = engine_->rel(n.schema, n.alias);
      std::string body = text::rstrip(strip_semicolons(sql));
      std::string ddl;
      if (m == "view") {
        if (existing == std::string("table")) run_ddl("drop table " + rel);
        if (existing == std::string("view")) run_ddl("drop view " + rel);
        ddl = "create view " + rel + " as\n" + body;
        run_ddl(ddl);
      } else if (m == "table" || !incremental) {
        if (existing == std::string("view")) run_ddl("drop view " + rel);
        if (existing == std::string("table")) run_ddl("drop table " + rel);
        ddl = "create table " + rel + " as\n" + body;
        run_ddl(ddl);
      } else {
        ddl = incremental_sql(n, rel, body);
      }
      write_run_file(n, ddl);
    } catch (const DbtError& e) {
      return fail(e.what());
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      if (g_interrupted) throw Interrupted{};
      return fail(db_error(n, e.what()));
    }
    return succeeded(n, o, counter, "OK created " + desc, "OK", Value{{"_message", "OK"}});
  }

  bool full_refresh(const Node& n) const {
    const Value& fr = n.config["full_refresh"];
    if (fr.is_boolean()) return fr.get<bool>();
    return f_.full_refresh;
  }

  void run_ddl(const std::string& sql) {
    check_interrupt();
    console().debug("On " + p_.target.name + ": " + sql);
    engine_->run(sql);
  }

  std::string incremental_sql(const Node& n, const std::string& rel, const std::string& body) {
    std::string tmp_name = n.alias + "__dbt_tmp";
    std::string tmp = engine_->rel(n.schema, tmp_name);
    if (engine_->kind(n.schema, tmp_name)) run_ddl("drop table " + tmp);
    std::string all = "create table " + tmp + " as\n" + body + "\n;\n";
    run_ddl("create table " + tmp + " as\n" + body);
    std::vector<std::string> cols = engine_->columns(n.schema, tmp_name);
    std::vector<std::string> qcols;
    for (const auto& c : cols) qcols.push_back(qel::duck::quote_ident(c));
    std::string col_list = text::join(qcols, ", ");
    std::vector<std::string> keys;
    const Value& uk = n.config["unique_key"];
    if (uk.is_string() && !uk.get<std::string>().empty()) keys.push_back(uk.get<std::string>());
    if (uk.is_array()) {
      for (const auto& k : uk) keys.push_back(qel::value_text(k));
    }
    try {
      engine_->begin();
      if (!keys.empty()) {
        std::vector<std::string> cond;
        for (const auto& k : keys) cond.push_back(rel + "." + k + " = " + tmp + "." + k);
        std::string del = "delete from " + rel + " where exists (select 1 from " + tmp + " where " + text::join(cond, " and ") + ")";
        run_ddl(del);
        all += del + ";\n";
      }
      std::string ins = "insert into " + rel + " (" + col_list + ") select " + col_list + " from " + tmp;
      run_ddl(ins);
      all += ins + ";\n";
      engine_->commit();
    } catch (...) {
      engine_->rollback();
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
    o.compiled = qel::timefmt::now();
    long long inserted = 0;
    try {
      std::string csv = read_project_file(paths::join(p_.dir, n.ofp), qel::files::MAX_LARGE_FILE_BYTES);
      std::string delim = qel::value_text(n.config["delimiter"]);
      auto rows = read_csv(csv, delim.empty() ? ',' : delim[0]);
      if (rows.empty()) throw std::runtime_error("seed file " + n.ofp + " has no header");
      const auto& header = rows[0];
      std::vector<std::string> kinds, types;
      const Value& ct = n.config["column_types"];
      for (std::size_t c = 0; c < header.size(); ++c) {
        kinds.push_back(infer_kind(rows, c));
        std::string declared = ct.is_object() && ct.contains(header[c]) ? qel::value_text(ct[header[c]]) : "";
        types.push_back(declared.empty() ? engine_->type_name(kinds.back()) : declared);
        if (!declared.empty()) kinds.back() = "declared";
      }
      engine_->ensure_schema(n.schema);
      std::string rel = engine_->rel(n.schema, n.alias);
      auto existing = engine_->kind(n.schema, n.alias);
      engine_->begin();
      try {
        if (existing == std::string("view")) run_ddl("drop view " + rel);
        if (existing == std::string("table") && !full_refresh(n)) {
          run_ddl("delete from " + rel);
        } else {
          if (existing == std::string("table")) run_ddl("drop table " + rel);
          std::vector<std::string> defs;
          for (std::size_t c = 0; c < header.size(); ++c) defs.push_back(qel::duck::quote_ident(header[c]) + " " + types[c]);
          run_ddl("create table " + rel + " (" + text::join(defs, ", ") + ")");
        }
        std::vector<std::string> marks(header.size(), "?");
        std::vector<std::string> qcols;
        for (const auto& h : header) qcols.push_back(qel::duck::quote_ident(h));
        std::string ins = "insert into " + rel + " (" + text::join(qcols, ", ") + ") values (" + text::join(marks, ", ") + ")";
        for (std::size_t r = 1; r < rows.size(); ++r) {
          std::vector<Value> params;
          for (std::size_t c = 0; c < header.size(); ++c) {
            std::string raw = c < rows[r].size() ? rows[r][c] : "";
            params.push_back(kinds[c] == "declared" ? (raw.empty() ? Value() : Value(raw)) : cell_value(raw, kinds[c]));
          }
          engine_->run_bound(ins, params);
          ++inserted;
          check_interrupt();
        }
        engine_->commit();
      } catch (...) {
        engine_->rollback();
        throw;
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      if (g_interrupted) throw Interrupted{};
      return errored(n, o, counter, "ERROR loading " + desc, e.what());
    }
    std::string insert = "INSERT " + std::to_string(inserted);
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
        body = "select * from " + rel;
        o.relation_name = relation_text(p_, n.database, n.schema, n.alias);
      }
      std::string fail_calc = qel::value_text(n.config["fail_calc"]);
      std::string limit = qel::is_empty(n.config["limit"]) ? "" : "\n      limit " + qel::value_text(n.config["limit"]);
      std::string wrapped = "select\n      " + fail_calc + " as failures,\n      " + fail_calc + " " + qel::value_text(n.config["warn_if"]) +
                            " as should_warn,\n      " + fail_calc + " " + qel::value_text(n.config["error_if"]) +
                            " as should_error\n    from (\n      " + body + limit + "\n    ) dbt_internal_test";
      write_run_file(n, wrapped);
      Rows r = engine_->run(wrapped);
      if (!r.rows.empty()) {
        const auto& row = r.rows[0];
        failures = row[0].is_number() ? row[0].get<long long>() : 0;
        auto truth = [](const Value& v) { return v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0); };
        warn = truth(row[1]);
        error = truth(row[2]);
      }
    } catch (const DbtError& e) {
      return test_error(n, counter, o, e.what());
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      if (g_interrupted) throw Interrupted{};
      return test_error(n, counter, o, "Database Error in " + node_label(n) + "\n  " + text::strip(e.what()));
    }
    o.finished = qel::timefmt::now();
    o.failures = failures;
    std::string severity = text::ascii_lower(qel::value_text(n.config["severity"]));
    std::string in = " in " + secs(o.finished - o.started) + "s";
    std::string word = failures == 1 ? "result" : "results";
    if (error && severity != "warn") {
      o.status = "fail";
      o.message = "Got " + std::to_string(failures) + " " + word + ", configured to fail if " + qel::value_text(n.config["error_if"]);
      console().error(dotted(counter, "FAIL " + std::to_string(failures) + " " + n.name, "FAIL " + std::to_string(failures) + in));
    } else if (warn) {
      o.status = "warn";
      o.message = "Got " + std::to_string(failures) + " " + word + ", configured to warn if " + qel::value_text(n.config["warn_if"]);
      console().warn(dotted(counter, "WARN " + std::to_string(failures) + " " + n.name, "WARN " + std::to_string(failures) + in));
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
      o.compiled = qel::timefmt::now();
      o.compiled_code = n.compiled_code;
    } catch (const DbtError& e) {
      return test_error(n, counter, o, e.what());
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      if (g_interrupted) throw Interrupted{};
      o.compiled_code = n.compiled_code;
      return test_error(n, counter, o, "Runtime Error in unit_test " + n.name + " (" + n.ofp + ")\n  " + text::strip(e.what()));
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
      o.failures = 1;
      o.message = r.message;
      console().error(dotted(counter, "FAIL 1 " + label, "FAIL 1" + in));
    }
    return o;
  }

  Value state_manifest_;

  Outcome run_clone(Node& n, const Counter& counter, Outcome o) {
    std::string desc = "clone " + n.resource_type + " " + display(n);
    o.compiled = qel::timefmt::now();
    const Value nodes = state_manifest_.is_object() ? state_manifest_.value("nodes", Value::object()) : Value::object();
    if (!nodes.contains(n.uid)) {
      o.finished = qel::timefmt::now();
      o.status = "success";
      o.message = "No relation found in state manifest for " + n.uid;
      o.adapter_response = Value{{"_message", "OK"}};
      console().info(dotted(counter, "OK no relation in state for " + display(n), "OK in " + secs(o.finished - o.started) + "s"));
      return o;
    }
    const Value& sn = nodes[n.uid];
    std::string state_rel = sn.value("relation_name", Value()).is_string()
                                ? sn["relation_name"].get<std::string>()
                                : relation_text(p_, qel::value_text(sn.value("database", Value())), qel::value_text(sn.value("schema", Value())),
                                                qel::value_text(sn.value("alias", Value())));
    try {
      engine_->ensure_schema(n.schema);
      std::string rel = engine_->rel(n.schema, n.alias);
      auto existing = engine_->kind(n.schema, n.alias);
      if (existing && !f_.full_refresh) {
        return succeeded(n, o, counter, "OK relation " + display(n) + " already exists", "No-op", Value{{"_message", "OK"}});
      }
      if (existing) run_ddl("drop " + *existing + " " + rel);
      std::string ddl = "create view " + rel + " as select * from " + state_rel;
      run_ddl(ddl);
      write_run_file(n, ddl);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      if (g_interrupted) throw Interrupted{};
      return errored(n, o, counter, "ERROR " + desc, e.what());
    }
    return succeeded(n, o, counter, "OK cloned " + n.resource_type + " " + display(n), "OK", Value{{"_message", "OK"}});
  }

 public:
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

 private:
  Value result_json(const Node& n, const Outcome& o) const {
    Value r = Value::object();
    r["status"] = o.status;
    Value timing = Value::array();
    if (o.status != "skipped") {
      timing.push_back(Value{{"name", "compile"}, {"started_at", iso_z(o.started)}, {"completed_at", iso_z(o.compiled)}});
      timing.push_back(Value{{"name", "execute"}, {"started_at", iso_z(o.compiled)}, {"completed_at", iso_z(o.finished)}});
    }
    r["timing"] = timing;
    r["thread_id"] = "Thread-1 (worker)";
    r["execution_time"] = o.finished - o.started;
    r["adapter_response"] = o.adapter_response;
    r["message"] = o.message.empty() ? Value() : Value(o.message);
    r["failures"] = o.failures;
    r["unique_id"] = n.uid;
    r["compiled"] = o.compiled_code.has_value();
    r["compiled_code"] = o.compiled_code ? Value(*o.compiled_code) : Value();
    r["relation_name"] = o.relation_name ? Value(*o.relation_name) : (n.relation_name ? Value(*n.relation_name) : Value());
    return r;
  }

  static std::size_t count(const Value& results, const std::set<std::string>& statuses) {
    std::size_t c = 0;
    for (const auto& r : results) c += statuses.count(r["status"].get<std::string>()) ? 1 : 0;
    return c;
  }

  std::string kinds_line(const std::vector<std::string>& order) const {
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const auto& uid : order) {
      const Node* n = p_.find_node(uid);
      std::string k = n->resource_type == "model"       ? mat(*n) + " model"
                      : n->resource_type == "test"      ? "data test"
                      : n->resource_type == "unit_test" ? "unit test"
                                                        : n->resource_type;
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == k; });
      if (it == counts.end()) counts.emplace_back(k, 1);
      else ++it->second;
    }
    std::vector<std::string> parts;
    for (const auto& [k, c] : counts) parts.push_back(std::to_string(c) + " " + k + (c == 1 ? "" : "s"));
    return text::join(parts, ", ");
  }

  int summary(const Value& results, const std::vector<std::string>& order, double elapsed, const std::string& fail_fast_node) {
    console().info("");
    console().info(qel::utils::clock::finished_text("running " + kinds_line(order), elapsed));
    std::size_t errors = count(results, {"error", "fail"});
    std::size_t warns = count(results, {"warn"});
    console().info("");
    if (errors == 0 && warns == 0) {
      console().info("Completed successfully");
    } else if (errors == 0) {
      console().warn("Completed with " + std::to_string(warns) + " warning" + (warns == 1 ? "" : "s") + ":");
    } else {
      console().error("Completed with " + std::to_string(errors) + " error" + (errors == 1 ? "" : "s") + ", 0 partial successes, and " +
                      std::to_string(warns) + " warning" + (warns == 1 ? "" : "s") + ":");
    }
    for (const auto& r : results) {
      std::string st = r["status"].get<std::string>();
      if (st != "error" && st != "fail" && st != "warn") continue;
      const Node* n = p_.find_node(r["unique_id"].get<std::string>());
      console().info("");
      if (st == "error") {
        console().error(qel::value_text(r["message"]));
      } else {
        std::string word = st == "fail" ? "Failure" : "Warning";
        console().error(word + " in " + (n->resource_type == "unit_test" ? "unit_test " : "test ") + n->name + " (" + n->ofp + ")");
        console().error("  " + qel::value_text(r["message"]));
        if (n->compiled_path) {
          console().info("");
          console().info("  compiled code at " + *n->compiled_path);
        }
      }
    }
    if (!fail_fast_node.empty()) {
      const Node* n = p_.find_node(fail_fast_node);
      console().info("");
      console().error("Encountered an error:");
      console().plain("FailFast Error in " + node_label(*n) + "\n  Failing early due to test failure or runtime error");
    }
    console().info("");
    std::size_t pass = count(results, {"success", "pass"});
    std::size_t skip = count(results, {"skipped"});
    console().info(qel::utils::clock::done_text({static_cast<long long>(pass), static_cast<long long>(warns),
                                                 static_cast<long long>(errors), static_cast<long long>(skip),
                                                 static_cast<long long>(results.size())}));
    return errors ? 1 : 0;
  }

  // ---- source freshness -----------------------------------------------------------------------

  int freshness(double t0) {
    std::vector<const Source*> chosen;
    std::set<std::string> ids = select_ids(p_, f_.select, f_.exclude);
    for (const auto& s : p_.sources) {
      if (!ids.count(s.uid)) continue;
      const Value& fr = s.freshness;
      bool has = fr.is_object() && ((fr["warn_after"].is_object() && !qel::is_empty(fr["warn_after"]["count"])) ||
                                    (fr["error_after"].is_object() && !qel::is_empty(fr["error_after"]["count"])));
      if (!has || qel::is_empty(s.loaded_at_field)) continue;
      chosen.push_back(&s);
    }
    console().info(found_line(p_));
    std::string out_path = f_.output && !f_.output->empty() ? (paths::join(paths::abspath("."), *f_.output)) : target_file(p_, "sources.json");
    Value results = Value::array();
    if (chosen.empty()) {
      console().warn("Nothing to do. Try checking your model configs and your selection arguments");
      write_sources(out_path, results, qel::timefmt::now() - t0);
      return 0;
    }
    engine_ = open_engine(p_);
    EngineSlot slot(engine_.get());
    concurrency_header(p_);
    std::size_t total = chosen.size(), index = 0;
    std::size_t pass = 0, warn = 0, error = 0;
    Value rr = Value::array();
    for (const Source* s : chosen) {
      ++index;
      const Counter counter{static_cast<long long>(index), static_cast<long long>(total)};
      std::string name = s->source_name + "." + s->name;
      console().info(dotted(counter, "START freshness of " + name, "RUN"));
      double start = qel::timefmt::now();
      Value res = Value::object();
      res["unique_id"] = s->uid;
      std::string sql = "select max(" + qel::value_text(s->loaded_at_field) + ") as max_loaded_at from " + s->relation_name;
      if (!qel::is_empty(s->freshness["filter"])) sql += " where " + qel::value_text(s->freshness["filter"]);
      std::string status;
      try {
        Rows r = engine_->run(sql);
        double now = qel::timefmt::now();
        std::optional<double> loaded;
        if (!r.rows.empty() && !r.rows[0].empty() && !r.rows[0][0].is_null()) {
          const Value& v = r.rows[0][0];
          if (v.is_string()) loaded = qel::timefmt::parse_iso(v.get<std::string>());
          else if (v.is_number()) loaded = v.get<double>();
          if (!loaded) throw std::runtime_error("could not read " + qel::value_text(v) + " as a timestamp");
        } else {
          loaded = -62135596800.0;  // an empty table counts as loaded at 0001-01-01
        }
        double age = now - *loaded;
        auto limit = [&](const char* key) -> std::optional<double> {
          const Value& c = s->freshness[key];
          if (!c.is_object() || qel::is_empty(c["count"])) return std::nullopt;
          std::string period = qel::value_text(c["period"]);
          double mult = period == "minute" ? 60 : period == "day" ? 86400 : 3600;
          return c["count"].get<double>() * mult;
        };
        auto err_s = limit("error_after");
        auto warn_s = limit("warn_after");
        status = err_s && age > *err_s ? "error" : warn_s && age > *warn_s ? "warn" : "pass";
        res["max_loaded_at"] = *loaded < -62135596000.0 ? std::string("0001-01-01T00:00:00+00:00") : qel::timefmt::iso_utc(*loaded);
        res["snapshotted_at"] = qel::timefmt::iso_utc(now);
        res["max_loaded_at_time_ago_in_s"] = age;
        res["status"] = status;
        res["criteria"] = Value{{"warn_after", s->freshness["warn_after"]}, {"error_after", s->freshness["error_after"]},
                                {"filter", s->freshness["filter"]}};
        res["adapter_response"] = Value{{"_message", "OK"}};
        double end = qel::timefmt::now();
        res["timing"] = Value::array({Value{{"name", "compile"}, {"started_at", iso_z(start)}, {"completed_at", iso_z(start)}},
                                      Value{{"name", "execute"}, {"started_at", iso_z(start)}, {"completed_at", iso_z(end)}}});
        res["thread_id"] = "Thread-1 (worker)";
        res["execution_time"] = end - start;
        std::string in = " in " + secs(end - start) + "s";
        if (status == "pass") {
          ++pass;
          console().info(dotted(counter, "PASS freshness of " + name, "PASS" + in));
        } else if (status == "warn") {
          ++warn;
          console().warn(dotted(counter, "WARN freshness of " + name, "WARN" + in));
        } else {
          ++error;
          console().error(dotted(counter, "ERROR STALE freshness of " + name, "ERROR STALE" + in));
        }
      } catch (const std::exception& e) {
        if (g_interrupted) throw ExitCode{2};
        ++error;
        double end = qel::timefmt::now();
        res = Value::object();
        res["unique_id"] = s->uid;
        res["error"] = "Runtime Error in source " + s->name + " (" + s->ofp + ")\n  " + text::strip(e.what());
        res["status"] = "runtime error";
        console().error(dotted(counter, "ERROR freshness of " + name, "ERROR in " + secs(end - start) + "s"));
        rr.push_back(res);
        continue;
      }
      rr.push_back(res);
    }
    double elapsed = qel::timefmt::now() - t0;
    write_sources(out_path, rr, elapsed);
    console().info("");
    console().info(qel::utils::clock::finished_text(
        "running " + std::to_string(total) + " source" + (total == 1 ? "" : "s"), elapsed));
    console().info("Done.");
    return error ? 1 : 0;
  }

  void write_sources(const std::string& path, const Value& results, double elapsed) {
    Value doc = Value::object();
    doc["metadata"] = artifact_metadata(p_, "https://schemas.getdbt.com/dbt/sources/v3.json");
    doc["results"] = results;
    doc["elapsed_time"] = elapsed;
    paths::make_dirs(paths::dirname(path));
    qel::files::write_atomic(path, qel::json_text(doc));
  }

  // ---- show -----------------------------------------------------------------------------------

  int show(double t0) {
    long long limit = f_.limit ? std::atoll(f_.limit->c_str()) : 5;
    std::string sql, label;
    const Node* node = nullptr;
    if (f_.inline_sql) {
      sql = compile_inline(p_, *f_.inline_sql);
    } else {
      std::set<std::string> ids = select_ids(p_, f_.select, f_.exclude);
      std::vector<const Node*> picked;
      for (const auto& uid : ids) {
        const Node* n = p_.find_node(uid);
        if (n && (n->resource_type == "model" || n->resource_type == "seed" || n->resource_type == "analysis" ||
                  (n->resource_type == "test" && f_.select.size() == 1 && f_.select[0] == n->name))) {
          if (n->resource_type == "test" && picked.size()) continue;
          picked.push_back(n);
        }
      }
      // tests that came in by their model do not count
      std::vector<const Node*> models;
      for (const auto* n : picked) {
        if (n->resource_type != "test") models.push_back(n);
      }
      if (models.empty()) models = picked;
      if (models.size() != 1) {
        throw DbtError("Runtime Error\n  " + std::string(models.empty() ? "No nodes selected for show" : "dbt show only supports one node at a time; selected " + std::to_string(models.size())));
      }
      node = models[0];
    }
    console().info(found_line(p_));
    concurrency_header(p_);
    engine_ = open_engine(p_);
    EngineSlot slot(engine_.get());
    double start = qel::timefmt::now();
    if (node) {
      Node& n = *p_.find_node(node->uid);
      if (n.resource_type == "seed") {
        sql = "select * from " + engine_->rel(n.schema, n.alias);
      } else {
        bool inc = qel::value_text(n.config["materialized"]) == "incremental" && engine_->kind(n.schema, n.alias) == std::string("table") && !f_.full_refresh;
        sql = compile_node(p_, n, inc);
      }
    }
    std::string body = strip_semicolons(sql);
    std::string q = limit > 0 ? "select * from (\n" + body + "\n) as model_limit_subq limit " + std::to_string(limit) : body;
    Rows r;
    try {
      r = engine_->run(q);
    } catch (const std::exception& e) {
      if (g_interrupted) throw ExitCode{2};
      std::string where = node ? node_label(*node) : "sql_operation inline_query (from remote system.sql)";
      throw DbtError("Runtime Error in " + where + "\n  " + text::strip(e.what()));
    }
    double end = qel::timefmt::now();
    std::string name = node ? node->name : "inline_query";
    if (f_.output == std::string("json")) {
      Value rows = Value::array();
      for (const auto& row : r.rows) {
        Value o = Value::object();
        for (std::size_t i = 0; i < r.columns.size(); ++i) o[r.columns[i]] = row[i];
        rows.push_back(o);
      }
      Value doc = node ? Value{{"node", name}, {"show", rows}} : Value{{"show", rows}};
      console().info(qel::json_pretty(doc, 2));
    } else {
      console().info(node ? "Previewing node '" + name + "':" : std::string("Previewing inline node:"));
      console().plain(table(r));
    }
    Value res = success_result(node ? node->uid : "sql_operation." + p_.name + ".inline_query", start, start, end, sql,
                               std::nullopt);
    write_run_results(p_, f_, Value::array({res}), qel::timefmt::now() - t0);
    return 0;
  }

  // The table of a preview, as dbt prints it: | a | b | with a rule under the header.
  static std::string table(const Rows& r) {
    std::vector<std::size_t> w;
    for (const auto& c : r.columns) w.push_back(std::max<std::size_t>(text::length(c), 1));
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : r.rows) {
      std::vector<std::string> cs;
      for (std::size_t i = 0; i < row.size(); ++i) {
        cs.push_back(qel::value_text(row[i]));
        w[i] = std::max(w[i], text::length(cs.back()));
      }
      cells.push_back(cs);
    }
    auto line = [&](const std::vector<std::string>& cs, const std::vector<bool>& right) {
      std::string s = "|";
      for (std::size_t i = 0; i < cs.size(); ++i) s += " " + (right[i] ? text::rjust(cs[i], w[i]) : text::ljust(cs[i], w[i])) + " |";
      return s;
    };
    std::vector<bool> right(r.columns.size(), false);
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
      bool num = !r.rows.empty();
      for (const auto& row : r.rows) num = num && (row[i].is_null() || (row[i].is_number() && !row[i].is_boolean()));
      right[i] = num;
    }
    std::string out = line(r.columns, std::vector<bool>(r.columns.size(), false)) + "\n|";
    for (std::size_t i = 0; i < w.size(); ++i) out += " " + std::string(w[i], '-') + " |";
    for (const auto& cs : cells) out += "\n" + line(cs, right);
    return out;
  }
};

}  // namespace

bool is_incremental_now(const Project& p, const Node& n, bool full_refresh) {
  if (n.resource_type != "model" || qel::value_text(n.config["materialized"]) != "incremental") return false;
  const Value& fr = n.config["full_refresh"];
  if (fr.is_boolean() ? fr.get<bool>() : full_refresh) return false;
  if (p.target.type == "duckdb" && p.target.path != ":memory:" && !paths::is_file(p.target.path)) return false;
  try {
    auto e = open_engine(p);
    return e->kind(n.schema, n.alias) == std::string("table");
  } catch (const std::exception&) {
    return false;
  }
}

int cmd_execute(const Flags& f) {
  start_signal_thread();
  Project p = open_project(f);
  Runner r(p, f);
  if (f.verb == "clone") r.load_state();
  return r.execute();
}

}  // namespace dbt_standin
