// What the assistant's live query never reads: a relation whose rows may hold a value the masks
// hide in a form they cannot find, and the catalogs that hold the database's SQL text. The masks
// find a value as it stands; a query computes (reverse(o), hex(o), one character a row) and no
// mask follows a function, so such a relation is refused before the query runs rather than masked
// after. Which relations are such comes from the project (dbt's manifest: a node whose SQL takes
// a hidden value, and every node built on one); which relations a query reads comes from the
// engine's own reading of it (DuckDB's parser, SQLite's authorizer, the server's catalog for its
// views), and only where no parser reads the text from its words.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/envvars.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/value.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/tasks/model_runner.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/taint.hpp"

namespace qel::portal::chat::detail {

namespace {

namespace hw = federation::haulwright;
using chat_common::ChatError;

// ------------------------------------------------------------------ the names

// Catalogs (relations and table functions, in any schema) whose rows hold SQL text: view and
// table definitions, macros, constraints and indexes, rules, functions' source, and the text of
// statements running or prepared.
const std::set<std::string, std::less<>>& SQL_TEXT_RELATIONS() {
  static const std::set<std::string, std::less<>> names = {"duckdb_views",
                                                           "duckdb_tables",
                                                           "duckdb_indexes",
                                                           "duckdb_sequences",
                                                           "duckdb_functions",
                                                           "duckdb_constraints",
                                                           "duckdb_prepared_statements",
                                                           "duckdb_logs",
                                                           "sqlite_master",
                                                           "sqlite_schema",
                                                           "sqlite_temp_master",
                                                           "sqlite_temp_schema",
                                                           "pg_views",
                                                           "pg_matviews",
                                                           "pg_indexes",
                                                           "pg_rules",
                                                           "pg_rewrite",
                                                           "pg_proc",
                                                           "pg_trigger",
                                                           "pg_policy",
                                                           "pg_policies",
                                                           "pg_attrdef",
                                                           "pg_constraint",
                                                           "pg_stat_activity",
                                                           "pg_stat_statements",
                                                           "pg_prepared_statements"};
  return names;
}
// Those of information_schema, named so only in that schema.
const std::set<std::string, std::less<>>& SQL_TEXT_INFORMATION_SCHEMA() {
  static const std::set<std::string, std::less<>> names = {"views", "check_constraints", "routines", "triggers"};
  return names;
}
// Functions that give SQL text back.
const std::set<std::string, std::less<>>& SQL_TEXT_FUNCTIONS() {
  static const std::set<std::string, std::less<>> names = {
      "pg_get_viewdef",    "pg_get_ruledef",      "pg_get_indexdef",   "pg_get_constraintdef",
      "pg_get_expr",       "pg_get_functiondef",  "pg_get_triggerdef", "pg_get_statisticsobjdef",
      "pg_get_partkeydef", "pg_stat_get_activity"};
  return names;
}
// Table functions that run SQL (or read a relation) given as text, which no reading of the query
// sees.
const std::set<std::string, std::less<>>& TEXT_SQL_FUNCTIONS() {
  static const std::set<std::string, std::less<>> names = {"query", "query_table"};
  return names;
}
// Catalogs that hold values of any relation (statistics, samples), and table functions that read
// one named as text.
const std::set<std::string, std::less<>>& VALUE_CATALOGS() {
  static const std::set<std::string, std::less<>> names = {"pg_stats",
                                                           "pg_statistic",
                                                           "pg_stats_ext",
                                                           "pg_stats_ext_exprs",
                                                           "pg_statistic_ext_data",
                                                           "pragma_storage_info",
                                                           "duckdb_table_sample",
                                                           "sqlite_stat1",
                                                           "sqlite_stat3",
                                                           "sqlite_stat4"};
  return names;
}
// What names the session's own login, database and schema.
const std::set<std::string, std::less<>>& SESSION_NAMES() {
  static const std::set<std::string, std::less<>> names = {"current_user",    "session_user",     "user",
                                                           "current_role",    "current_database", "current_catalog",
                                                           "current_schema",  "current_schemas",  "current_setting",
                                                           "inet_server_addr"};
  return names;
}

// ------------------------------------------------------------------ what a query reads

using utils::taint::punct;
using utils::taint::sql_tokens;
using utils::taint::SqlToken;

}  // namespace

void QueryReads::add(QueryReads&& more) {
  relations.insert(relations.end(), more.relations.begin(), more.relations.end());
  functions.insert(functions.end(), more.functions.begin(), more.functions.end());
  bare.insert(bare.end(), more.bare.begin(), more.bare.end());
  if (!sql_text) sql_text = std::move(more.sql_text);
  listing = listing || more.listing;
  parsed = parsed && more.parsed;
}

namespace {

// The relations and functions that text names, read from its words alone (for text no parser
// here reads): every name or dotted name, as a function when "(" follows it, else as a relation,
// in both readings of its quoting. Every name counts, whatever its place.
QueryReads token_reads(std::string_view sql) {
  QueryReads out;
  out.parsed = false;
  for (const bool escapes : {false, true}) {
    const std::vector<SqlToken> t = sql_tokens(sql, escapes);
    for (std::size_t i = 0; i < t.size();) {
      const auto is_name = [&](std::size_t k) {
        return k < t.size() &&
               (t[k].kind == SqlToken::Word || t[k].kind == SqlToken::Quoted || t[k].kind == SqlToken::Backticked);
      };
      if (!is_name(i)) {
        ++i;
        continue;
      }
      std::vector<std::string> parts;
      std::size_t k = i;
      for (;;) {
        if (t[k].kind == SqlToken::Backticked) {
          for (const std::string& part : text::split(t[k].text, ".")) parts.push_back(part);
        } else {
          parts.push_back(t[k].text);
        }
        if (punct(t, k + 1, '.') && is_name(k + 2)) {
          k += 2;
        } else {
          break;
        }
      }
      if (punct(t, k + 1, '(')) {
        out.functions.push_back(text::ascii_lower(parts.back()));
      } else {
        RelationRef r;
        r.name = parts.back();
        if (parts.size() >= 2) r.schema = parts[parts.size() - 2];
        if (parts.size() >= 3) r.catalog = parts[parts.size() - 3];
        out.relations.push_back(std::move(r));
        if (parts.size() == 1) out.bare.push_back(text::ascii_lower(parts.back()));
      }
      i = k + 1;
    }
  }
  return out;
}

// A private in-memory DuckDB whose parser reads queries for us: nothing to read, no extension
// loaded or installed, its settings locked. Opened once, never closed.
std::shared_ptr<duck::Database> parser_database() {
  static std::mutex mutex;
  static std::shared_ptr<duck::Database>* db = nullptr;
  const std::lock_guard lock(mutex);
  if (db == nullptr)
    db =
        new std::shared_ptr<duck::Database>(duck::Database::open(":memory:", {{"enable_external_access", "false"},
                                                                              {"autoinstall_known_extensions", "false"},
                                                                              {"autoload_known_extensions", "false"},
                                                                              {"threads", "1"},
                                                                              {"memory_limit", "64MB"},
                                                                              {"lock_configuration", "true"}}));
  return *db;
}

// The relations and functions of DuckDB's parse of `sql` (PostgreSQL's grammar, which DuckDB's
// parser keeps): nullopt when it does not parse or is no SELECT to it.
std::optional<QueryReads> parsed_reads(const std::string& sql, bool* no_select = nullptr) {
  Value tree;
  try {
    duck::Connection con(parser_database());
    const duck::Result r = con.execute("SELECT json_serialize_sql($1::VARCHAR)", {Value(sql)});
    if (r.rows.size() != 1 || r.rows[0].size() != 1) return std::nullopt;
    tree = parse_json(value_text(r.rows[0][0]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (member(tree, "error") != Value(false)) {
    if (no_select) *no_select = value_text(member(tree, "error_type")) == "not implemented";
    return std::nullopt;
  }
  QueryReads out;
  std::set<std::string> ctes;  // the names the query gives its common table expressions
  std::vector<const Value*> todo = {&tree};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      for (const Value& item : *v) todo.push_back(&item);
      continue;
    }
    if (!v->is_object()) continue;
    const std::string type = value_text(member(*v, "type"));
    const std::string kind = value_text(member(*v, "class"));
    if (type == "BASE_TABLE") {
      out.relations.push_back({value_text(member(*v, "catalog_name")), value_text(member(*v, "schema_name")),
                               value_text(member(*v, "table_name"))});
    } else if (type == "SHOW_REF") {
      out.listing = true;
    } else if (type == "TABLE_FUNCTION") {
      const Value& f = member(*v, "function");
      RelationRef r{value_text(member(f, "catalog")), value_text(member(f, "schema")),
                    value_text(member(f, "function_name"))};
      r.function = true;
      out.relations.push_back(std::move(r));
    }
    if (const Value& map = member(member(*v, "cte_map"), "map"); map.is_array())
      for (const Value& cte : map) ctes.insert(utils::taint::folded(value_text(member(cte, "key"))));
    if (kind == "FUNCTION" || kind == "WINDOW") {
      out.functions.push_back(text::ascii_lower(value_text(member(*v, "function_name"))));
    } else if (kind == "COLUMN_REF") {
      const Value& names = member(*v, "column_names");
      if (names.is_array() && names.size() == 1) out.bare.push_back(text::ascii_lower(value_text(names[0])));
    }
    for (const auto& item : v->items())
      if (item.value().is_structured()) todo.push_back(&item.value());
  }
  for (RelationRef& r : out.relations)
    r.cte = !r.function && r.schema.empty() && r.catalog.empty() && ctes.count(utils::taint::folded(r.name)) != 0;
  return out;
}

QueryReads reads_of(const std::string& sql) {
  bool no_select = false;
  std::optional<QueryReads> parsed = parsed_reads(sql, &no_select);
  if (parsed) return std::move(*parsed);
  QueryReads words = token_reads(sql);
  words.no_select = no_select;
  return words;
}

// The query of a view's definition as DuckDB keeps it ("CREATE VIEW s."v" (a) AS SELECT ...;"):
// what follows its first AS outside brackets and quotes.
std::string view_query(const std::string& definition) {
  const std::vector<SqlToken> t = sql_tokens(definition, false);
  int depth = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (punct(t, i, '(')) ++depth;
    if (punct(t, i, ')')) --depth;
    if (depth == 0 && t[i].kind == SqlToken::Word && text::ascii_lower(t[i].text) == "as") {
      std::string body = definition.substr(t[i].end);
      while (!body.empty() && (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back())) != 0))
        body.pop_back();
      return body;
    }
  }
  return definition;
}

// What the views and macros of a DuckDB file read, by their names (lower-cased): the queries of
// their definitions. The file is read as the live query reads it: in qel-sqlbox, under the file's
// reader lock, so a run of the user's ends the read rather than fail on it.
std::map<std::string, std::vector<std::string>> duckdb_definitions(const std::string& project_dir,
                                                                   const std::string& path, const std::string& shown) {
  sqlbox_client::Request request;
  request.project_dir = project_dir;
  request.engine = "duckdb";
  request.path = path;
  request.task = "definitions";
  request.max_answer_bytes = std::size_t{16} << 20;
  const Value found = file_read(request, shown);
  std::map<std::string, std::vector<std::string>> out;
  for (const Value& row : member(found, "views"))
    out[text::lower(value_text(row.at(0)))].push_back(view_query(value_text(row.at(1))));
  for (const Value& row : member(found, "macros"))
    out[text::lower(value_text(row.at(0)))].push_back((value_text(row.at(1)) == "macro" ? "SELECT " : "") +
                                                      value_text(row.at(2)));
  return out;
}

// Adds to `reads` what each view or macro it names reads, in turn, each once.
void expand(QueryReads& reads, const std::map<std::string, std::vector<std::string>>& definitions) {
  std::set<std::string> done;
  std::size_t relations = 0;
  std::size_t functions = 0;
  while (relations < reads.relations.size() || functions < reads.functions.size()) {
    const std::string name = relations < reads.relations.size() ? text::lower(reads.relations[relations++].name)
                                                                : reads.functions[functions++];
    const auto it = definitions.find(name);
    if (it == definitions.end() || !done.insert(name).second) continue;
    for (const std::string& query : it->second) {
      QueryReads more = reads_of(query);
      for (RelationRef& r : more.relations) r.expanded = true;
      reads.add(std::move(more));
    }
  }
}

// What SQLite reads for `sql` in the file, as its authorizer is told while the statement is
// prepared (nothing runs, in qel-sqlbox as the live query reads the file): every table and view
// whose column it reads, through views too (each such read marked expanded; one through a common
// table expression of the query is the query's own), every function, a pragma; an eponymous table
// (json_each, pragma_table_info) as a table function.
QueryReads sqlite_reads(const std::string& project_dir, const std::string& path, const std::string& shown,
                        const std::string& sql) {
  QueryReads out;
  out.by_column = true;
  sqlbox_client::Request request;
  request.project_dir = project_dir;
  request.engine = "sqlite";
  request.path = path;
  request.task = "authorizer";
  request.sql = sql;
  const Value told = file_read(request, shown);
  // The views of the file: a read through one of them is the view's, not the query's.
  std::set<std::string> views;
  for (const Value& name : member(told, "views"))
    if (name.is_string()) views.insert(utils::taint::folded(name.get<std::string>()));
  // The names the query gives its common table expressions, as DuckDB's parser reads them: SQLite
  // tells a read of a recursive one as a table's.
  std::set<std::string> ctes;
  if (const std::optional<QueryReads> parsed = parsed_reads(sql))
    for (const RelationRef& r : parsed->relations)
      if (r.cte) ctes.insert(utils::taint::folded(r.name));
  for (const Value& event : member(told, "events")) {
    if (!event.is_array() || event.size() != 5) continue;
    const int action = static_cast<int>(as_whole_number(event[0]).value_or(0));
    const auto named = [&](std::size_t at) { return event[at].is_string() ? event[at].get<std::string>() : ""; };
    const std::string a = named(1);
    const std::string b = named(2);
    const std::string db = named(3);
    const std::string inner = named(4);
    if (!inner.empty()) {
      RelationRef through{"", "", inner};
      through.expanded = true;
      out.relations.push_back(std::move(through));
    }
    if (action == SQLITE_READ && !a.empty()) {
      const std::string lower = text::ascii_lower(a);
      RelationRef r{"", db, a};
      r.expanded = !inner.empty() && views.count(utils::taint::folded(inner)) != 0;
      r.function = lower == "json_each" || lower == "json_tree" || lower.starts_with("pragma_");
      r.cte = db.empty() && ctes.count(utils::taint::folded(a)) != 0;
      out.relations.push_back(std::move(r));
      if ((lower == "sqlite_master" || lower == "sqlite_temp_master") && text::ascii_lower(b) == "sql")
        out.sql_text = "sqlite_schema.sql";
    } else if (action == SQLITE_FUNCTION && !b.empty()) {
      out.functions.push_back(text::ascii_lower(b));
    } else if (action == SQLITE_PRAGMA) {
      out.listing = true;
    }
  }
  return out;
}

// ------------------------------------------------------------------ what the project holds

// A relation of the project whose rows may hold a value the masks hide.
struct Tainted {
  std::string shown;   // as the project names it: schema.identifier
  std::string origin;  // the relation whose SQL takes the value (itself, or one it is built on)
  std::string what;    // what that SQL does: "SQL takes the environment variable 'X'"

  std::string why() const { return origin == shown ? "its " + what : "it is built on " + origin + ", whose " + what; }
};

// A relation qel knows clean: one the record keeps clean for the connection's database (qel built
// or loaded it, and judged what it took), or a source the project declares on the connection that
// no node of the project builds; its parts folded (utils::taint::folded).
struct Known {
  std::string database;
  std::string schema;
  std::string name;
};

struct ProjectTaint {
  // Folded identifier (or its hidden form) -> the relation.
  std::map<std::string, Tainted> by_identifier;
  std::vector<Known> known;
  // What shows that a name the catalog lists (a relation's, the connection's) is a hidden value.
  std::optional<std::string> hidden_name;
  // Why no relation can be told clean now (a run building them, an unreadable record).
  std::optional<std::string> unjudged;
  // Why the catalog's names cannot be told clean (no parse: a source's name may be a hidden value).
  std::optional<std::string> names_unjudged;
  // The project's models, seeds and snapshots on the connection by folded identifier: the verb that
  // records one (what the record does not hold, qel never judges from a manifest that did not build
  // it). Empty without a parse.
  std::map<std::string, std::string> recorded_by;
  bool parsed = false;

  const Tainted* tainted(const std::string& name) const {
    for (const std::string& key : {utils::taint::folded(name), utils::taint::hidden_form(name)})
      if (const auto it = by_identifier.find(key); it != by_identifier.end()) return &it->second;
    return nullptr;
  }
};

ProjectTaint project_taint(utils::project::ProjectIndex& index, const std::string& project_dir,
                           const maskview::Masks& masks, const std::string& connection, const Value& mapped_metadata,
                           const std::string& engine, const std::string& identity) {
  const Value& output = member(index.outputs, connection);
  ProjectTaint out;
  const auto hidden = [&](const std::string& s) { return !s.empty() && masks.text(s).str() != s; };
  // The output as the mapper rendered it, and as profiles.yml writes it rendered here.
  Value written = Value::object();
  try {
    written = envvars::render_env_vars(output);
  } catch (const std::exception&) {
    // A variable it needs is unset: what the mapper rendered stands.
  }
  for (const Value* settings : {&mapped_metadata, static_cast<const Value*>(&written)})
    for (const char* key : {"user", "username", "dbname", "database", "schema", "dataset", "catalog"})
      if (hidden(value_text(member(*settings, key)))) out.hidden_name = "the connection's " + std::string(key);

  // What qel recorded as it built and loaded the relations of this database: the one word on
  // which of them are clean. (A tainted entry that could not tell where it landed counts
  // everywhere; a clean one only where it says it landed.)
  std::vector<utils::taint::Entry> recorded;
  try {
    for (utils::taint::Entry& e : utils::taint::read(project_dir))
      if (e.key.landed_in.empty() || e.key.landed_in == identity) recorded.push_back(std::move(e));
  } catch (const utils::taint::RecordError& e) {
    out.unjudged = masks.text(e.what()).str();
  }
  for (const utils::taint::Entry& e : recorded) {
    const std::string shown = e.name_hidden          ? "a relation whose name is a hidden value"
                              : e.key.schema.empty() ? e.key.name
                                                     : e.key.schema + "." + e.key.name;
    if (e.name_hidden) out.hidden_name = "the name of a relation qel built";
    if (e.tainted)
      out.by_identifier.emplace(utils::taint::folded(e.key.name), Tainted{shown, e.origin, e.what});
    else if (!e.name_hidden && e.key.landed_in == identity)
      out.known.push_back({"", utils::taint::folded(e.key.schema), utils::taint::folded(e.key.name)});
  }
  // A run of dbt under way (or one that ended before its record) may be building any of them.
  if (utils::intents::any(project_dir, "dbt"))
    out.unjudged =
        "a qel run, build or snapshot is building the project's relations, or ended before it recorded "
        "them: ask again once it has ended (the next qel run, build, snapshot, seed or retract records "
        "what one that was stopped built)";

  std::shared_ptr<const Value> manifest;
  try {
    index.refresh();
    manifest = index.manifest();
  } catch (const std::exception&) {
    manifest = index.manifest();
  }
  if (!manifest) {
    // What the record holds clean is read all the same; the project's sources, and so whether a
    // name the catalog lists is a hidden value, only a parse tells.
    out.names_unjudged =
        "target/ holds no parse of the project (after `qel clean`, or in a fresh clone), so qel cannot tell "
        "that no source's name is a hidden value: run `qel compile` first";
    return out;
  }
  out.parsed = true;
  const utils::taint::Judge judge(project_dir, index.profiles_dir, masks.values(), engine);
  const auto from_record = [&](const utils::taint::Node& n) -> std::optional<utils::taint::Verdict> {
    for (const utils::taint::Entry& e : recorded)
      if (e.tainted && utils::taint::matches(e, identity, n.schema, n.identifier))
        return utils::taint::Verdict{e.origin, e.what};
    return std::nullopt;
  };
  const std::string& default_target = index.default_target;
  const Value& nodes = member(*manifest, "nodes");
  // What the project builds here: no source declared over one of them is known by its declaration.
  std::set<std::pair<std::string, std::string>> built_here;
  for (const auto& [id, j] : judge.judge(*manifest, from_record)) {
    if (!j.node.relation) continue;
    // Today's manifest may say tainted (so much the safer), never clean: only the record of the
    // build that made a relation does.
    if (j.taint) {
      out.by_identifier.emplace(utils::taint::folded(j.node.identifier),
                                Tainted{j.node.shown(), j.taint->origin, j.taint->what});
    }
    // Where it lands: the default target, or the output a federation model names.
    const std::string lands =
        tasks::model_runner::resolve_model_target(member(nodes, id), std::nullopt, default_target).first.value_or("");
    if (lands != connection) continue;
    if (j.name_hidden && !out.hidden_name) out.hidden_name = "the name of " + j.node.shown();
    built_here.emplace(utils::taint::folded(j.node.schema), utils::taint::folded(j.node.identifier));
    out.recorded_by.emplace(utils::taint::folded(j.node.identifier), j.node.resource_type == "seed" ? "qel seed"
                                                                     : j.node.resource_type == "snapshot"
                                                                         ? "qel snapshot"
                                                                         : "qel run");
  }
  // The project's declared sources, each on the connection its YAML names.
  if (const Value& sources = member(*manifest, "sources"); sources.is_object())
    for (const auto& [id, source] : sources.items()) {
      const utils::taint::Node n = utils::taint::node_of(id, source);
      std::string lives;
      try {
        lives = tasks::model_runner::source_connection(source).value_or("");
      } catch (const std::exception&) {
        lives = connection;  // a connection that is no text: its name counts here, the source is no known one
        if (!out.hidden_name && (hidden(n.database) || hidden(n.schema) || hidden(n.identifier)))
          out.hidden_name = "the name of " + n.shown();
        continue;
      }
      if ((lives.empty() ? default_target : lives) != connection) continue;
      if (!out.hidden_name && (hidden(n.database) || hidden(n.schema) || hidden(n.identifier)))
        out.hidden_name = "the name of " + n.shown();
      // A source over what a model builds is that model's relation: the record's to tell.
      if (built_here.count({utils::taint::folded(n.schema), utils::taint::folded(n.identifier)}) != 0) continue;
      out.known.push_back(
          {utils::taint::folded(n.database), utils::taint::folded(n.schema), utils::taint::folded(n.identifier)});
    }
  return out;
}

// The views of a PostgreSQL database built, however far down, on the tainted relations: each
// found that the project does not know joins them, built on the one it was found from.
void add_server_views(ProjectTaint& taint, const integration::linkwright::SlingConnection& mapped,
                      const std::string& engine, const std::string& project_dir) {
  std::vector<std::string> names;
  for (const auto& [identifier, relation] : taint.by_identifier)
    names.push_back(federation::dialects::literal(identifier, "postgres"));
  const std::string sql =
      "WITH RECURSIVE dep(oid, root) AS (SELECT c.oid, lower(c.relname)::text FROM pg_catalog.pg_class c WHERE "
      "lower(c.relname) IN (" +
      text::join(names, ", ") +
      ") UNION SELECT r.ev_class, dep.root FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_rewrite r ON r.oid = "
      "d.objid JOIN dep ON d.refobjid = dep.oid WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND r.ev_class "
      "<> dep.oid) SELECT DISTINCT n.nspname, c.relname, dep.root FROM dep JOIN pg_catalog.pg_class c ON c.oid = "
      "dep.oid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace";
  const hw::QueryRows rows = server_catalog(mapped, engine, project_dir, sql,
                                            "the views on the relations it may not read could not be listed");
  for (const auto& row : rows.rows) {
    if (row.size() != 3) continue;
    const auto root = taint.by_identifier.find(value_text(row[2]));
    if (root == taint.by_identifier.end()) continue;
    const Tainted view{value_text(row[0]) + "." + value_text(row[1]), root->second.origin, root->second.what};
    taint.by_identifier.emplace(text::lower(value_text(row[1])), view);
  }
}

// The catalogs: what lists the database's names or the session's.
bool catalog_relation(const RelationRef& r) {
  const std::string name = text::ascii_lower(r.name);
  const std::string schema = text::ascii_lower(r.schema);
  if (schema == "information_schema" || schema == "pg_catalog") return true;
  for (const char* prefix : {"duckdb_", "pragma_", "sqlite_", "pg_"})
    if (name.starts_with(prefix)) return true;
  return false;
}

// Why `r`, which qel does not know clean, is refused: the record does not hold it, and the verb
// that records it.
std::string unknown_why(const ProjectTaint& taint, const RelationRef& r) {
  const std::string why = "qel holds no record of what it holds, so it cannot tell that it holds no hidden value";
  if (const auto it = taint.recorded_by.find(utils::taint::folded(r.name)); it != taint.recorded_by.end())
    return why + ": `" + it->second + "` records it";
  if (!taint.parsed)
    return why +
           ": `qel seed`, `qel run`, `qel build` and `qel snapshot` record what they build (and once target/ "
           "holds a parse, `qel compile`, a source the project declares on this connection is read)";
  return why +
         ": `qel seed`, `qel run`, `qel build` and `qel snapshot` record what they build, and a table they "
         "do not build is read once the project declares it as a source on this connection";
}

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
  // Not "name: why", which the shape mask would read as a pair when the name looks secret.
  throw ChatError(400, "run_sql refuses to read " + what + " — " + why);
}

// Whether the project knows `r` clean (see Known). A name without a schema is the engine's
// default schema's on DuckDB and SQLite ("main"), the one the server resolves it to on PostgreSQL
// (`resolved`), any on engines whose session qel cannot ask; `wh.t` on DuckDB may name the catalog.
bool knows(const ProjectTaint& taint, const RelationRef& r, const std::string& kind,
           const std::set<std::string>& resolved) {
  const std::string name = utils::taint::folded(r.name);
  const std::string schema = utils::taint::folded(r.schema);
  const std::string catalog = utils::taint::folded(r.catalog);
  const bool file = kind == "duckdb" || kind == "sqlite";
  if (kind == "postgres" && schema.empty()) {
    // Every relation the name may reach in the session (as written and as folded) must be known.
    if (resolved.empty()) return false;
    for (const std::string& in : resolved)
      if (std::none_of(taint.known.begin(), taint.known.end(),
                       [&](const Known& k) { return k.name == name && k.schema == in; }))
        return false;
    return true;
  }
  for (const Known& k : taint.known) {
    if (k.name != name) continue;
    if (schema.empty()) {
      if (!file || k.schema == "main" || k.schema.empty()) return true;
    } else if (k.schema == schema) {
      if (catalog.empty() || k.database.empty() || k.database == catalog) return true;
    } else if (kind == "duckdb" && catalog.empty() && k.database == schema && k.schema == "main") {
      return true;
    }
  }
  return false;
}

}  // namespace

void refuse_masked_reads(utils::project::ProjectIndex& index, const std::string& project_dir,
                         const std::string& connection, const integration::linkwright::SlingConnection& mapped,
                         const std::string& sql) {
  const std::string engine = text::lower(value_text(member(mapped.metadata, "type")));
  const maskview::Masks masks(project_dir, index.profiles_dir);
  const std::string identity = integration::linkwright::identity_of(mapped);
  ProjectTaint taint = project_taint(index, project_dir, masks, connection, mapped.metadata, engine, identity);

  QueryReads reads;
  const auto file = hw::Haulwright::file_database_of(mapped.url);
  const std::string path =
      file ? (file->path.starts_with("/") ? file->path : paths::join(project_dir, file->path)) : std::string();
  // Whose allowlists and defaults hold: a file's engine, else the server's dialect.
  const std::string kind =
      file ? (file->kind == "duckdb" ? "duckdb" : "sqlite") : federation::dialects::dialect_for(engine);
  reads = kind == "sqlite" ? sqlite_reads(project_dir, path, file->path, sql) : reads_of(sql);
  // What the query itself calls (a view's or a macro's own SQL is the project's or the user's),
  // judged once what it reads is.
  const QueryReads own = reads;
  if (kind != "sqlite") {
    // A view or a macro of the file may read a relation the query does not name.
    if (file && !taint.by_identifier.empty()) expand(reads, duckdb_definitions(project_dir, path, file->path));
    if (!file && !taint.by_identifier.empty() && kind == "postgres")
      add_server_views(taint, mapped, engine, project_dir);
  }

  for (const std::string& f : reads.functions) {
    if (TEXT_SQL_FUNCTIONS().count(f) != 0)
      throw ChatError(400, "run_sql refuses " + f + "() — it runs SQL given as text, which qel cannot check");
    if (SQL_TEXT_FUNCTIONS().count(f) != 0)
      refuse(f + "()", "it gives the SQL text of the database's relations, which the masks cannot follow");
  }
  if (reads.sql_text) refuse(*reads.sql_text, "it holds the SQL text of the database's relations");
  for (const RelationRef& r : reads.relations) {
    const std::string name = text::ascii_lower(r.name);
    if ((SQL_TEXT_RELATIONS().count(name) != 0 && !reads.by_column) ||
        (text::ascii_lower(r.schema) == "information_schema" && SQL_TEXT_INFORMATION_SCHEMA().count(name) != 0))
      refuse(r.schema.empty() ? r.name : r.schema + "." + r.name, "it holds the SQL text of the database's relations");
  }
  for (const RelationRef& r : reads.relations) {
    if (const Tainted* t = taint.tainted(r.name))
      refuse(t->shown, t->why() + "; a query could return that value in a form the masks cannot find");
    if (!taint.by_identifier.empty() && VALUE_CATALOGS().count(text::ascii_lower(r.name)) != 0)
      refuse(r.name, "it holds values of every relation, " + taint.by_identifier.begin()->second.shown +
                         " among them, whose " + taint.by_identifier.begin()->second.what);
  }
  if (allowlist_on()) {
    if (!own.parsed && (own.no_select || !one_statement(sql)))
      throw ChatError(400, "run_sql takes one read-only SELECT");
    if (!own.parsed)
      throw ChatError(400,
                      "run_sql refuses a query that no parser here reads, since qel cannot tell what it reads "
                      "and calls: write it as a plain SELECT");
    refuse_unlisted_functions(kind, own);
  }
  // What the query names itself: a relation the project knows clean, or a catalog of names alone.
  std::vector<const RelationRef*> named;
  for (const RelationRef& r : reads.relations)
    if (!r.expanded && !r.cte && !(r.function && !listed_catalog(kind, r))) named.push_back(&r);
  if (taint.unjudged) {
    // Nor the catalog's names, which may be hidden values the project no longer tells of.
    if (reads.listing) refuse("the catalog", *taint.unjudged);
    for (const RelationRef* r : named) refuse(r->schema.empty() ? r->name : r->schema + "." + r->name, *taint.unjudged);
  }
  if (allowlist_on()) {
    std::map<std::string, std::set<std::string>> resolved;
    if (kind == "postgres") {
      std::set<std::string> bare_names;
      for (const RelationRef* r : named)
        if (r->schema.empty()) bare_names.insert(r->name);
      resolved = postgres_schemas_of(mapped, engine, project_dir, bare_names);
    }
    for (const RelationRef* r : named) {
      std::set<std::string> schemas;
      for (const std::string& s : resolved[r->name]) schemas.insert(utils::taint::folded(s));
      RelationRef as_resolved = *r;
      if (kind == "postgres" && r->schema.empty() && schemas.size() == 1) as_resolved.schema = *schemas.begin();
      if (listed_catalog(kind, as_resolved) || knows(taint, *r, kind, schemas)) continue;
      refuse(r->schema.empty() ? r->name : r->schema + "." + r->name, unknown_why(taint, *r));
    }
  }
  if (taint.names_unjudged) {
    if (reads.listing) refuse("the catalog", *taint.names_unjudged);
    for (const RelationRef& r : reads.relations)
      if (catalog_relation(r)) refuse(r.schema.empty() ? r.name : r.schema + "." + r.name, *taint.names_unjudged);
  }
  if (taint.hidden_name) {
    const std::string why = *taint.hidden_name + " is a value the masks hide, which the catalog gives in any form";
    if (reads.listing) refuse("the catalog", why);
    for (const RelationRef& r : reads.relations)
      if (catalog_relation(r)) refuse(r.schema.empty() ? r.name : r.schema + "." + r.name, why);
    for (const std::vector<std::string>* names : {&reads.functions, &reads.bare})
      for (const std::string& f : *names)
        if (SESSION_NAMES().count(f) != 0 || f.starts_with("pg_") || f.starts_with("duckdb_")) refuse(f, why);
  }
}

}  // namespace qel::portal::chat::detail
