/*
 * Turns the upstream changes still pending in the metadata store into edits of the project's YAML
 * and a rebuild of its models, in two separate steps. Planning reads the pending records, matches
 * them to the manifest's sources, walks the child map down to the models and sorts those into
 * rebuilt and refused, without writing a project file. Execution takes the finished plan and works
 * strictly in order: YAML files, then the rebuild command, then the mark in the store. An early
 * failure returns before the mark, so the versions stay pending and can be planned again. Both
 * public entry points first look for a replacement function, held under a mutex.
 */
#include "qel/metadata/propagate.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "qel/core/files.hpp"
#include "qel/core/jinja_text.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/origintag.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::metadata::propagate {

namespace {

// Guards the two functions below. While one of them is empty, the corresponding entry point uses
// the built-in make_plan or run_plan.
std::mutex g_seam_mutex;
PlanBuilder g_builder;
PlanExecutor g_executor;

std::string folded(const std::string& s) { return text::lower(s); }

// Each pattern is tried against three spellings, all in lower case. For schema RAW and table
// Orders, "raw" takes the whole schema, "raw.ord*" matches the joined name, and "orders" matches
// that table in any schema.
bool selected(const std::optional<std::vector<std::string>>& select, const std::string& schema,
              const std::string& table) {
  // An empty list selects everything, just as no list does.
  if (!select || select->empty()) return true;
  const std::string s = folded(schema);
  const std::string t = folded(table);
  for (const auto& pattern : *select) {
    const std::string p = folded(pattern);
    if (paths::fnmatch(s, p) || paths::fnmatch(s + "." + t, p) || paths::fnmatch(t, p)) return true;
  }
  return false;
}

// An empty part is left out together with its dot, so a record without a schema reads "orders"
// rather than ".orders".
std::string relation_name(const Value& rec) {
  std::vector<std::string> parts;
  for (const char* k : {"schema", "table"})
    if (!is_empty(member(rec, k))) parts.push_back(value_text(member(rec, k)));
  return text::join(parts, ".");
}

// The first line of `code` that names `column` as a word (any letter case), trimmed.
std::optional<std::string> naming_line(const std::string& code, const std::string& column) {
  // The name is escaped, so its characters match literally, and the lookarounds keep it from
  // matching inside a longer identifier: "id" is found in "o.id" but not in "order_id" or "id$1".
  // This is a search of the text, not a parse of the SQL.
  const Regex word("(?<![\\w$])" + Regex::escape(column) + "(?![\\w$])", Regex::IGNORECASE);
  for (const std::string& line : text::splitlines(code))
    if (word.contains(line)) return text::strip(line);
  return std::nullopt;
}

// Whether a name as a YAML file holds it (dbt renders it: written plainly, or with its Jinja
// marks made inert, as qel writes upstream names) is `name` as dbt reads it.
bool yml_names(const Value& written, const std::string& name) {
  // Source and table names are compared with their letter case, unlike column names in
  // same_column.
  const std::string w = value_text(written);
  return w == name || w == jinja_text::inert(name);
}

// The column entries of one table in a loaded sources YAML document, or null.
Value* yml_columns(Value& doc, const std::string& source, const std::string& table) {
  // The pointer leads into `doc` itself, so an edit made through it changes the document that is
  // dumped later. It is good only while `doc` lives and its lists are not rebuilt.
  if (!doc.is_object() || !doc.contains("sources") || !doc["sources"].is_array()) return nullptr;
  Value& sources = doc["sources"];
  for (Value& s : sources) {
    if (!yml_names(member(s, "name"), source) || !member(s, "tables").is_array()) continue;
    for (Value& t : s["tables"]) {
      // A matching table without a "columns" key does not end the search, since the same source
      // and table may be declared again further on. The first match that has the key settles it,
      // and an empty list there answers null.
      if (!yml_names(member(t, "name"), table) || !t.is_object() || !t.contains("columns")) continue;
      Value& cols = t["columns"];
      return cols.is_array() && !cols.empty() ? &cols : nullptr;
    }
  }
  return nullptr;
}

// Whether a column entry's name, as the YAML file holds it, is the upstream column `name` (any
// letter case).
bool same_column(const std::string& written, const std::string& name) {
  return folded(written) == folded(name) || folded(written) == folded(jinja_text::inert(name));
}

// Applies one edit to the column list; answers whether it changed. The names and types it writes
// come from upstream and dbt renders them, so their Jinja marks are made inert.
bool apply_edit(Value& columns, const YmlEdit& edit) {
  // The list is built anew in `kept` and swapped in at the end, so surviving entries keep their
  // order and their other keys, and additions go last.
  bool changed = false;
  Value kept = Value::array();
  bool typed = false;
  std::vector<std::string> present;
  for (const Value& c : columns) {
    const std::string name = value_text(member(c, "name"));
    // Noted before the drop test, so a typed entry that is about to be dropped still counts as a
    // sign that this list records types.
    if (!member(c, "data_type").is_null()) typed = true;
    if (std::find_if(edit.drop.begin(), edit.drop.end(), [&](const std::string& d) { return same_column(name, d); }) !=
        edit.drop.end()) {
      changed = true;
      continue;
    }
    Value entry = c;
    // Only an entry that already states a type is retyped; one without "data_type" stays without.
    // The type is compared in both its plain and its inert form, so a file that already holds
    // either is not counted as changed.
    for (const auto& [col, type] : edit.retype) {
      const Value written = jinja_text::inert(type);
      if (same_column(name, col) && entry.is_object() && entry.contains("data_type") && entry["data_type"] != written &&
          entry["data_type"] != type) {
        entry["data_type"] = written;
        changed = true;
      }
    }
    // Dropped entries never get here. A column both removed and added by the same record is
    // therefore dropped above and appended again below with its new type.
    present.push_back(name);
    kept.push_back(std::move(entry));
  }
  for (const Value& a : edit.add) {
    const std::string name = value_text(member(a, "name"));
    // A column the file already lists is not added twice, which also makes applying the same edit
    // again harmless.
    if (std::any_of(present.begin(), present.end(), [&](const std::string& p) { return same_column(p, name); }))
      continue;
    Value entry = Value::object();
    entry["name"] = jinja_text::inert(name);
    // A type is written only where the list had types before, so a list of bare names remains one.
    if (typed && !is_empty(member(a, "type"))) entry["data_type"] = jinja_text::inert(value_text(member(a, "type")));
    kept.push_back(std::move(entry));
    changed = true;
  }
  columns = std::move(kept);
  return changed;
}

// The comment lines that open a file (a generated file's header), kept above a rewritten body.
std::string leading_comments(const std::string& text) {
  std::string out;
  for (const std::string& line : text::split(text, "\n")) {
    // The header ends at the first line that does not start with '#', a blank line included: "#
    // a", "", "# b" yields only "# a".
    if (line.empty() || line[0] != '#') break;
    out += line + "\n";
  }
  return out;
}

// The store's pending records on `connection` (all connections without one) that the selection
// covers.
std::vector<Value> selected_pending(const std::string& project_dir, const std::optional<std::string>& connection,
                                    const std::optional<std::vector<std::string>>& select) {
  std::vector<Value> pending;
  const store::MetadataStore store(project_dir);
  for (Value& rec : store.pending_changes(connection))
    if (selected(select, value_text(member(rec, "schema")), value_text(member(rec, "table"))))
      pending.push_back(std::move(rec));
  return pending;
}

// The edit of the source entry `src` declares in its YAML file, when the entry lists columns and
// the record changes them.
std::optional<YmlEdit> source_yml_edit(const std::string& project_dir, const Value& src, const Value& rec,
                                       const std::vector<std::string>& removed) {
  // Answers an edit only if it would alter the file as it stands now. A source without a file, or
  // a file that cannot be read or parsed, gives no edit, yet make_plan still follows that source
  // to its models.
  const std::string yml = value_text(member(src, "original_file_path"));
  if (yml.empty()) return std::nullopt;
  YmlEdit edit;
  edit.path = yml;
  edit.source = value_text(member(src, "source_name"));
  edit.table = value_text(member(src, "name"));
  edit.drop = removed;
  edit.add = member(member(rec, "changes"), "added");
  for (const Value& r : member(member(rec, "changes"), "retyped"))
    edit.retype.emplace_back(value_text(member(r, "name")), value_text(member(r, "to")));
  const auto text = files::try_read_regular_text(paths::join(project_dir, yml), files::MAX_PROJECT_FILE_BYTES);
  if (text) {
    Value doc;
    try {
      doc = load_yaml(*text);
    } catch (const Error&) {
      doc = nullptr;
    }
    if (doc.is_object()) {
      if (Value* cols = yml_columns(doc, edit.source, edit.table)) {
        // A trial on a copy: nothing is written while planning, and an edit that would leave the
        // list as it is does not reach the plan. run_plan applies the edit afresh to the file it
        // reads then.
        Value copy = *cols;
        if (apply_edit(copy, edit)) return edit;
      }
    }
  }
  return std::nullopt;
}

// The affected models in the order first reached, each with the removed columns (and their
// source) that reach it.
struct Reach {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> columns;  // id -> (column, source)
};

// Every model downstream of the source `src`, breadth first, reached by its removed columns.
void reach_downstream(const Value& nodes, const Value& child_map, const Value& src,
                      const std::vector<std::string>& removed, const std::string& source_label, Reach& reach) {
  std::vector<std::string>& order = reach.order;
  auto& reaching = reach.columns;
  std::vector<std::string> queue = {value_text(member(src, "unique_id"))};
  // Starting with the source itself, `seen` stops a node reached by several paths, or a cycle,
  // from being walked twice. It belongs to this call alone, so another changed source can reach
  // the same model and add its own columns to it.
  std::set<std::string> seen(queue.begin(), queue.end());
  // Walked by index because the loop body appends to `queue`, which would invalidate iterators.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Value& children = member(child_map, queue[i]);
    if (!children.is_array()) continue;
    for (const Value& child : children) {
      const std::string id = value_text(child);
      if (!seen.insert(id).second) continue;
      queue.push_back(id);
      // A node of another kind is already queued at this point, so the walk passes through it to
      // the models beyond, but it is not listed itself.
      if (value_text(member(member(nodes, id), "resource_type")) != "model") continue;
      // Tested before the lookup below creates the entry; the other way round, no model would ever
      // enter `order`.
      if (!reaching.count(id)) order.push_back(id);
      auto& cols = reaching[id];
      // When the change removed nothing, the model keeps an empty column list. It still counts as
      // affected and is rebuilt, since there is no column to refuse it for.
      for (const auto& col : removed) cols.emplace_back(col, source_label);
    }
  }
}

// Each affected model is rebuilt (under a full refresh when incremental), or refused when its
// code names a removed column that reaches it.
void judge_models(const Value& nodes, Reach& reach, Plan& plan) {
  for (const auto& id : reach.order) {
    const Value& node = member(nodes, id);
    const std::string name = value_text(member(node, "name"));
    plan.affected.push_back(name);
    // Compiled code is preferred; the raw text serves for a model the manifest holds no compiled
    // code for.
    std::string code = value_text(member(node, "compiled_code"));
    if (code.empty()) code = value_text(member(node, "raw_code"));
    std::optional<Breakage> broken;
    for (const auto& [column, source] : reach.columns[id]) {
      // The first removed column found is enough to refuse the model, so each model has at most
      // one breakage.
      if (const auto line = naming_line(code, column)) {
        broken = Breakage{name, value_text(member(node, "original_file_path")), column, source, *line};
        break;
      }
    }
    if (broken) {
      plan.refused.push_back(name);
      plan.breakages.push_back(std::move(*broken));
      continue;
    }
    plan.rebuild.push_back(name);
    // Such a model goes into both lists: `rebuild` names it for the command, and `full_refresh`
    // decides the flag.
    const std::string mat = folded(value_text(member(member(node, "config"), "materialized")));
    if (mat == "incremental" || mat == "f_incremental") plan.full_refresh.push_back(name);
  }
}

// The plan's lines after those of the pending records: what is rewritten, rebuilt and refused.
void add_plan_lines(Plan& plan) {
  for (const auto& e : plan.yml_edits) plan.plan_lines.push_back("rewrite " + e.line());
  for (const auto& name : plan.rebuild) {
    // `full_refresh` is a JSON array, so the name is wrapped in a Value for the comparison.
    const bool full =
        std::find(plan.full_refresh.begin(), plan.full_refresh.end(), Value(name)) != plan.full_refresh.end();
    plan.plan_lines.push_back((full ? "FULL REFRESH " : "rebuild ") + name);
  }
  for (const auto& b : plan.breakages)
    plan.plan_lines.push_back("REFUSED " + b.model + " — " + b.path + " names the removed column " + b.column + " of " +
                              b.source + ": " + b.evidence);
  if (plan.nothing_to_execute)
    plan.plan_lines.push_back("nothing in this project declares or reads the changed tables");
}

Plan make_plan(const utils::project_index::ToolIndex* index, const std::string& project_dir,
               const std::optional<std::string>& connection, const std::optional<std::vector<std::string>>& select) {
  Plan plan;
  plan.connection = connection;
  plan.select = select;
  plan.project_dir = project_dir;
  plan.pending = selected_pending(project_dir, connection, select);
  // The early return leaves `empty` true and `error` blank, which tells "nothing pending" apart
  // from a plan that could not be built.
  if (plan.pending.empty()) {
    plan.plan_lines = {"no pending upstream changes" + (connection ? " on '" + *connection + "'" : std::string()) +
                       " — nothing to propagate"};
    return plan;
  }
  plan.empty = false;
  const auto manifest = read_manifest(index, project_dir);
  if (!manifest) {
    plan.error = "no manifest — run qel parse first";
    return plan;
  }
  const Value& nodes = member(*manifest, "nodes");
  const Value& child_map = member(*manifest, "child_map");

  Reach reach;
  for (const Value& rec : plan.pending) {
    const std::string conn = value_text(member(rec, "connection"));
    const std::string schema = value_text(member(rec, "schema"));
    const std::string table = value_text(member(rec, "table"));
    plan.plan_lines.push_back(conn + ": " + relation_name(rec) + " v" + value_text(member(rec, "version_n")) + " — " +
                              store::summarize(member(rec, "changes")));
    std::vector<std::string> removed;
    for (const Value& c : member(member(rec, "changes"), "removed")) removed.push_back(value_text(member(c, "name")));
    // One relation may be declared by several sources, each with its own edit and walk. A record
    // that none declares adds only its line above, and stays in `pending`, so execution marks it
    // too.
    for (const Value* src : declaring_sources(*manifest, conn, schema, table)) {
      const std::string source_label = value_text(member(*src, "source_name")) + "." + value_text(member(*src, "name"));
      if (std::optional<YmlEdit> edit = source_yml_edit(project_dir, *src, rec, removed))
        plan.yml_edits.push_back(std::move(*edit));
      reach_downstream(nodes, child_map, *src, removed, source_label, reach);
    }
  }

  // The order matters: judge_models fills `affected`, which the next line reads, and
  // add_plan_lines needs the flag set there.
  judge_models(nodes, reach, plan);
  plan.nothing_to_execute = plan.yml_edits.empty() && plan.affected.empty();
  add_plan_lines(plan);
  return plan;
}

Outcome run_plan(const Plan& plan, bool capture_output, const CommandRunner& run) {
  Outcome outcome;
  const std::string root = paths::abspath(plan.project_dir.empty() ? "." : plan.project_dir);
  // One rewrite per file, every edit of it applied.
  std::vector<std::string> files_in_order;
  for (const auto& e : plan.yml_edits)
    if (std::find(files_in_order.begin(), files_in_order.end(), e.path) == files_in_order.end())
      files_in_order.push_back(e.path);
  for (const auto& rel : files_in_order) {
    // The path is normalised before the test, so one like "../other/sources.yml" is refused before
    // anything is read.
    const std::string path = paths::normpath(paths::join(root, rel));
    if (!paths::is_within(path, root)) {
      outcome.error = rel + " lies outside the project — not rewritten";
      return outcome;
    }
    std::string old_text;
    Value doc;
    try {
      old_text = files::read_regular_text(path);
      doc = load_yaml(old_text);
    } catch (const Error& e) {
      outcome.error = std::string("cannot read ") + rel + ": " + e.what();
      return outcome;
    }
    bool changed = false;
    for (const auto& e : plan.yml_edits) {
      if (e.path != rel || !doc.is_object()) continue;
      // apply_edit stands first because `||` stops at a true left side; with `changed` first, the
      // second edit of a file would be skipped.
      if (Value* cols = yml_columns(doc, e.source, e.table)) changed = apply_edit(*cols, e) || changed;
    }
    // A file that already says what the edits ask for gets neither a backup nor a rewrite, as when
    // an earlier run rewrote it and then failed to rebuild.
    if (!changed) continue;
    try {
      // The body is dumped from the parsed document, so the opening comment lines are taken from
      // the old text and put back above it.
      const std::string backup =
          files::rewrite_in_place(path, leading_comments(old_text) + dump_yaml(doc), old_text, /*hyphen=*/false);
      outcome.outcome_lines.push_back("rewrote " + rel + " (backup " + paths::relpath(backup, root) + ")");
    } catch (const Error& e) {
      outcome.error = e.what();
      return outcome;
    }
  }

  const std::vector<std::string> argv = rebuild_command(plan);
  if (!argv.empty()) {
    // A runner is needed only when there are models to rebuild; a plan with YAML edits alone
    // succeeds without one.
    if (!run) {
      outcome.error = "no command runner to rebuild the models";
      return outcome;
    }
    const Value result = run(root, argv);
    // Taken before the success test, so the output of a failed run is kept as well.
    if (capture_output) outcome.run_output = member(result, "output").is_null() ? Value("") : result["output"];
    const std::string command = value_text(member(result, "command"));
    // Anything but a plain true counts as failure, a missing "ok" included. A null return code
    // reads "did not finish", and 2 reads "failed with exit code 2".
    if (member(result, "ok") != true) {
      outcome.error =
          command +
          (member(result, "returncode").is_null() ? " did not finish"
                                                  : " failed with exit code " + value_text(result["returncode"])) +
          " — the versions stay pending";
      outcome.outcome_lines.push_back(*outcome.error);
      return outcome;
    }
    outcome.outcome_lines.push_back("ran " + command);
  }

  // Opened only once the command has ended, so this function holds no store of its own during the
  // rebuild. The records marked are those the plan was made from, not a fresh reading of what is
  // pending.
  store::MetadataStore store(root);
  store.incorporate(plan.pending);
  for (const Value& rec : plan.pending)
    outcome.incorporated.push_back(value_text(member(rec, "connection")) + ": " + relation_name(rec) + " v" +
                                   value_text(member(rec, "version_n")));
  outcome.outcome_lines.push_back("carried through " + std::to_string(plan.pending.size()) + " changed table(s)");
  return outcome;
}

}  // namespace

// Kinds of change with nothing in them are left out, along with their "; ". Names and types appear
// as upstream gives them, not in the inert form written to the file.
std::string YmlEdit::line() const {
  std::vector<std::string> parts;
  if (!drop.empty()) parts.push_back("drop " + text::join(drop, ", "));
  std::vector<std::string> added;
  for (const Value& a : add) added.push_back(value_text(member(a, "name")));
  if (!added.empty()) parts.push_back("add " + text::join(added, ", "));
  std::vector<std::string> retyped;
  for (const auto& [col, type] : retype) retyped.push_back(col + " → " + type);
  if (!retyped.empty()) parts.push_back("retype " + text::join(retyped, ", "));
  return path + ": " + source + "." + table + " — " + text::join(parts, "; ");
}

void detail::set_plan_seam(PlanBuilder builder, PlanExecutor executor) {
  std::lock_guard lock(g_seam_mutex);
  g_builder = std::move(builder);
  g_executor = std::move(executor);
}

// A file that is absent or does not parse is no error here: both cases fall through to the index.
std::shared_ptr<const Value> read_manifest(const utils::project_index::ToolIndex* index,
                                           const std::string& project_dir) {
  const auto text = files::try_read_regular_text(
      paths::join(utils::siteprefs::dbt_target_path(project_dir), "manifest.json"), files::MAX_LARGE_FILE_BYTES);
  if (text) {
    try {
      return std::make_shared<const Value>(parse_json(*text));
    } catch (const Error& e) {
      log::get("qel.metadata.propagate")->debug("the manifest is unreadable: {}", e.what());
    }
  }
  return index ? index->manifest() : nullptr;
}

// The pointers lead into `manifest`, so the caller must keep it alive while using them; make_plan
// does so by holding the shared pointer.
std::vector<const Value*> declaring_sources(const Value& manifest, const std::string& connection,
                                            const std::string& schema, const std::string& table) {
  std::vector<const Value*> out;
  const Value& sources = member(manifest, "sources");
  if (!sources.is_object()) return out;
  for (const auto& [id, node] : sources.items()) {
    // The connection must match exactly, letter case included, while schema and table are folded.
    // A source that names no connection counts as "".
    if (utils::origintag::source_connection(node).value_or("") != connection) continue;
    if (folded(value_text(member(node, "schema"))) != folded(schema)) continue;
    const Value& ident = member(node, "identifier");
    const std::string name = is_empty(ident) ? value_text(member(node, "name")) : value_text(ident);
    if (folded(name) == folded(table)) out.push_back(&node);
  }
  return out;
}

Plan build_plan(const utils::project_index::ToolIndex* index, const std::string& project_dir,
                const std::optional<std::string>& connection, const std::optional<std::vector<std::string>>& select) {
  PlanBuilder builder;
  {
    // The function is copied under the lock and called after it is released, so a replacement may
    // itself call set_plan_seam or build_plan without deadlock.
    std::lock_guard lock(g_seam_mutex);
    builder = g_builder;
  }
  if (builder) return builder(index, project_dir, connection, select);
  return make_plan(index, project_dir, connection, select);
}

// Rebuilding stg_orders and an incremental fct_orders gives "run --select stg_orders fct_orders
// --full-refresh": one command, whose flag covers every model named. An empty answer tells
// run_plan to skip the rebuild.
std::vector<std::string> rebuild_command(const Plan& plan) {
  if (plan.rebuild.empty()) return {};
  std::vector<std::string> argv = {"run", "--select"};
  argv.insert(argv.end(), plan.rebuild.begin(), plan.rebuild.end());
  if (!plan.full_refresh.empty()) argv.push_back("--full-refresh");
  return argv;
}

Outcome execute(const Plan& plan, bool capture_output, const CommandRunner& run) {
  PlanExecutor executor;
  {
    std::lock_guard lock(g_seam_mutex);
    executor = g_executor;
  }
  // A replacement executor is not handed `run`, so it has to answer without the caller's command
  // runner.
  if (executor) return executor(plan, capture_output);
  return run_plan(plan, capture_output, run);
}

}  // namespace qel::metadata::propagate
