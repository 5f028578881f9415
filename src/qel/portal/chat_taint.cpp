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
#include <deque>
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
#include "qel/portal/chat.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/chat_detail.hpp"
#include "qel/portal/maskview.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/sqlbox_client.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/project.hpp"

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

struct RelationRef {
  std::string catalog;
  std::string schema;
  std::string name;
};

struct QueryReads {
  std::vector<RelationRef> relations;   // tables, views and table functions, as written
  std::vector<std::string> functions;   // every function called, lower-cased
  std::vector<std::string> bare;        // one-part column names (current_user reads as one)
  std::optional<std::string> sql_text;  // a column of SQL text named by the engine (SQLite)
  bool listing = false;                 // SHOW, DESCRIBE, a pragma: the catalog's names
  bool by_column = false;               // the engine named the columns read: sql_text says it all

  void add(QueryReads&& more) {
    relations.insert(relations.end(), more.relations.begin(), more.relations.end());
    functions.insert(functions.end(), more.functions.begin(), more.functions.end());
    bare.insert(bare.end(), more.bare.begin(), more.bare.end());
    if (!sql_text) sql_text = std::move(more.sql_text);
    listing = listing || more.listing;
  }
};

struct SqlToken {
  enum Kind { Literal, Quoted, Backticked, Word, Number, Punct } kind;
  std::string text;
  std::size_t end = 0;  // the offset just past it
};

// The tokens of SQL text, comments left out: literals ('...', $tag$...$tag$) and quoted names with
// their quotes taken off, words, numbers, and one character of anything else. An unclosed quote or
// comment runs to the end. `backslash_escapes`: a backslash escapes the next character in a
// literal or a double-quoted text (MySQL's reading).
std::vector<SqlToken> sql_tokens(std::string_view s, bool backslash_escapes) {
  std::vector<SqlToken> out;
  const auto word_char = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || c == '$' || u >= 0x80;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      const auto end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (s.compare(i, 2, "/*") == 0) {
      const auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      SqlToken t{c == '\'' ? SqlToken::Literal : c == '"' ? SqlToken::Quoted : SqlToken::Backticked, ""};
      std::size_t j = i + 1;
      for (; j < s.size(); ++j) {
        if (backslash_escapes && s[j] == '\\' && c != '`' && j + 1 < s.size()) {
          t.text += s[++j];
        } else if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            t.text += s[++j];
          } else {
            break;
          }
        } else {
          t.text += s[j];
        }
      }
      i = std::min(j + 1, s.size());
      t.end = i;
      out.push_back(std::move(t));
    } else if (c == '$' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) == 0) {
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) != 0 || s[j] == '_')) ++j;
      if (j < s.size() && s[j] == '$') {
        const std::string_view tag = s.substr(i, j - i + 1);
        const auto end = s.find(tag, j + 1);
        const std::size_t body_end = end == std::string_view::npos ? s.size() : end;
        i = end == std::string_view::npos ? s.size() : end + tag.size();
        out.push_back({SqlToken::Literal, std::string(s.substr(j + 1, body_end - j - 1)), i});
      } else {
        out.push_back({SqlToken::Punct, "$", ++i});
      }
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      std::size_t j = i;
      while (j < s.size() && (word_char(s[j]) || s[j] == '.')) ++j;
      out.push_back({SqlToken::Number, std::string(s.substr(i, j - i)), j});
      i = j;
    } else if (word_char(c)) {
      std::size_t j = i;
      while (j < s.size() && word_char(s[j])) ++j;
      out.push_back({SqlToken::Word, std::string(s.substr(i, j - i)), j});
      i = j;
    } else {
      out.push_back({SqlToken::Punct, std::string(1, c), ++i});
    }
  }
  return out;
}

bool punct(const std::vector<SqlToken>& t, std::size_t i, char c) {
  return i < t.size() && t[i].kind == SqlToken::Punct && t[i].text[0] == c;
}

// The relations and functions that text names, read from its words alone (for text no parser
// here reads): every name or dotted name, as a function when "(" follows it, else as a relation,
// in both readings of its quoting. Every name counts, whatever its place.
QueryReads token_reads(std::string_view sql) {
  QueryReads out;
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
std::optional<QueryReads> parsed_reads(const std::string& sql) {
  Value tree;
  try {
    duck::Connection con(parser_database());
    const duck::Result r = con.execute("SELECT json_serialize_sql($1::VARCHAR)", {Value(sql)});
    if (r.rows.size() != 1 || r.rows[0].size() != 1) return std::nullopt;
    tree = parse_json(value_text(r.rows[0][0]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (member(tree, "error") != Value(false)) return std::nullopt;
  QueryReads out;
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
      out.relations.push_back(
          {value_text(member(f, "catalog")), value_text(member(f, "schema")), value_text(member(f, "function_name"))});
    }
    if (kind == "FUNCTION") {
      out.functions.push_back(text::ascii_lower(value_text(member(*v, "function_name"))));
    } else if (kind == "COLUMN_REF") {
      const Value& names = member(*v, "column_names");
      if (names.is_array() && names.size() == 1) out.bare.push_back(text::ascii_lower(value_text(names[0])));
    }
    for (const auto& item : v->items())
      if (item.value().is_structured()) todo.push_back(&item.value());
  }
  return out;
}

QueryReads reads_of(const std::string& sql) {
  std::optional<QueryReads> parsed = parsed_reads(sql);
  return parsed ? std::move(*parsed) : token_reads(sql);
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
    for (const std::string& query : it->second) reads.add(reads_of(query));
  }
}

// What SQLite reads for `sql` in the file, as its authorizer is told while the statement is
// prepared (nothing runs, in qel-sqlbox as the live query reads the file): every table and view
// whose column it reads, through views too, every function, a pragma.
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
  for (const Value& event : member(told, "events")) {
    if (!event.is_array() || event.size() != 5) continue;
    const int action = static_cast<int>(as_whole_number(event[0]).value_or(0));
    const auto named = [&](std::size_t at) -> std::optional<std::string> {
      if (!event[at].is_string()) return std::nullopt;
      return event[at].get<std::string>();
    };
    const auto a = named(1);
    const auto b = named(2);
    const auto inner = named(4);
    if (inner && !inner->empty()) out.relations.push_back({"", "", *inner});
    if (action == SQLITE_READ && a) {
      const std::string& table = *a;
      const std::string column = b.value_or("");
      out.relations.push_back({"", "", table});
      const std::string lower = text::ascii_lower(table);
      if ((lower == "sqlite_master" || lower == "sqlite_temp_master") && text::ascii_lower(column) == "sql")
        out.sql_text = "sqlite_schema.sql";
    } else if (action == SQLITE_FUNCTION && b) {
      out.functions.push_back(text::ascii_lower(*b));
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

struct ProjectTaint {
  std::map<std::string, Tainted> by_identifier;  // lower-cased identifier -> the relation
  // What shows that a name the catalog lists (a relation's, the connection's) is a hidden value.
  std::optional<std::string> hidden_name;
};

std::string node_identifier(const Value& node) {
  std::string id = nonempty_text(member(node, "alias"));
  if (id.empty()) id = nonempty_text(member(node, "identifier"));
  return id.empty() ? nonempty_text(member(node, "name")) : id;
}

std::string node_shown(const Value& node) {
  const std::string schema = nonempty_text(member(node, "schema"));
  return schema.empty() ? node_identifier(node) : schema + "." + node_identifier(node);
}

// The text of the SQL literals of compiled code (strings, numbers, and a double-quoted text that
// is no part of a dotted name, which some dialects read as a string), in both readings of its
// quoting: what a relation built from it may hold as data. Names and comments are left out.
std::string data_literals(std::string_view sql, bool double_quotes_name) {
  std::string out;
  for (const bool escapes : {false, true}) {
    const std::vector<SqlToken> t = sql_tokens(sql, escapes);
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dotted = punct(t, i + 1, '.') || (i > 0 && punct(t, i - 1, '.'));
      if (t[i].kind == SqlToken::Literal || t[i].kind == SqlToken::Number ||
          (t[i].kind == SqlToken::Quoted && !(double_quotes_name && dotted)))
        out += t[i].text + "\n";
    }
  }
  return out;
}

ProjectTaint project_taint(utils::project::ProjectIndex& index, const std::string& project_dir,
                           const maskview::Masks& masks, const Value& output, const Value& mapped_metadata,
                           const std::string& engine) {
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
  std::shared_ptr<const Value> manifest;
  try {
    index.refresh();
    manifest = index.manifest();
  } catch (const std::exception&) {
    manifest = index.manifest();
  }
  if (!manifest) return out;
  const bool double_quotes_name = federation::dialects::quote_identifier(engine, "x").starts_with("\"");
  const Value& nodes = member(*manifest, "nodes");
  std::vector<std::pair<std::string, const Value*>> built;
  std::vector<std::string_view> raw;
  if (nodes.is_object())
    for (const auto& [id, node] : nodes.items()) {
      const std::string type = value_text(member(node, "resource_type"));
      if (type != "model" && type != "seed" && type != "snapshot") continue;
      built.emplace_back(id, &node);
      const Value& code = member(node, "raw_code").is_string() ? member(node, "raw_code") : member(node, "raw_sql");
      raw.push_back(code.is_string() ? std::string_view(code.get_ref<const std::string&>()) : std::string_view());
    }
  const std::vector<std::optional<std::string>> reads = parlex::data_reads(project_dir, index.profiles_dir, raw);
  std::map<std::string, std::pair<std::string, std::string>> why;  // unique id -> (origin's id, what)
  for (std::size_t n = 0; n < built.size(); ++n) {
    const Value& node = *built[n].second;
    if (reads[n]) {
      why[built[n].first] = {built[n].first, "SQL takes " + *reads[n]};
      continue;
    }
    const Value& compiled =
        member(node, "compiled_code").is_string() ? member(node, "compiled_code") : member(node, "compiled_sql");
    // Only where the masks find something in the code do its literals need reading apart.
    if (compiled.is_string() && hidden(compiled.get_ref<const std::string&>()) &&
        hidden(data_literals(compiled.get_ref<const std::string&>(), double_quotes_name)))
      why[built[n].first] = {built[n].first, "compiled SQL holds a value the masks hide"};
  }
  // Names: a relation's, a source's.
  std::vector<const Value*> named;
  for (const auto& [id, node] : built) named.push_back(node);
  if (const Value& sources = member(*manifest, "sources"); sources.is_object())
    for (const auto& [id, source] : sources.items()) named.push_back(&source);
  for (const Value* node : named) {
    if (out.hidden_name) break;
    for (const std::string& part :
         {nonempty_text(member(*node, "database")), nonempty_text(member(*node, "schema")), node_identifier(*node)})
      if (hidden(part)) out.hidden_name = "the name of " + node_shown(*node);
  }
  // Everything built on such a relation, however far down.
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, const Value*> by_id;
  for (const auto& [id, node] : built) {
    by_id[id] = node;
    const Value& parents = member(member(*node, "depends_on"), "nodes");
    if (parents.is_array())
      for (const Value& parent : parents) children[value_text(parent)].push_back(id);
  }
  std::deque<std::string> todo;
  for (const auto& [id, reason] : why) todo.push_back(id);
  while (!todo.empty()) {
    const std::string id = todo.front();
    todo.pop_front();
    for (const std::string& child : children[id])
      if (why.emplace(child, why[id]).second) todo.push_back(child);
  }
  for (const auto& [id, reason] : why) {
    const Value& node = *by_id[id];
    out.by_identifier.emplace(text::lower(node_identifier(node)),
                              Tainted{node_shown(node), node_shown(*by_id[reason.first]), reason.second});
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
  const threads::StepLimit allowed = threads::within_deadline(std::chrono::seconds(chat_sql_timeout_s()));
  const long long limit_s = allowed.whole_seconds();
  hw::QueryRows rows;
  try {
    const hw::Haulwright runner(std::nullopt, 4, limit_s);
    rows = utils::live::rows_via_sling(runner, federation::dialects::read_only_url(engine, mapped.url, limit_s * 1000),
                                       sql, project_dir, engine);
  } catch (const utils::live::LiveQueryError& e) {
    throw ChatError(502, std::string("query failed: the views on the relations it may not read could not be "
                                     "listed: ") +
                             e.what());
  }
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

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
  // Not "name: why", which the shape mask would read as a pair when the name looks secret.
  throw ChatError(400, "run_sql refuses to read " + what + " — " + why);
}

}  // namespace

void refuse_masked_reads(utils::project::ProjectIndex& index, const std::string& project_dir,
                         const std::string& connection, const integration::linkwright::SlingConnection& mapped,
                         const std::string& sql) {
  const std::string engine = text::lower(value_text(member(mapped.metadata, "type")));
  const maskview::Masks masks(project_dir, index.profiles_dir);
  ProjectTaint taint =
      project_taint(index, project_dir, masks, member(index.outputs, connection), mapped.metadata, engine);

  QueryReads reads;
  const auto file = hw::Haulwright::file_database_of(mapped.url);
  const std::string path =
      file ? (file->path.starts_with("/") ? file->path : paths::join(project_dir, file->path)) : std::string();
  if (file && file->kind != "duckdb") {
    reads = sqlite_reads(project_dir, path, file->path, sql);
  } else {
    reads = reads_of(sql);
    // A view or a macro of the file may read a relation the query does not name.
    if (file && !taint.by_identifier.empty()) expand(reads, duckdb_definitions(project_dir, path, file->path));
    if (!file && !taint.by_identifier.empty() && federation::dialects::dialect_for(engine) == "postgres")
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
    if (const auto it = taint.by_identifier.find(text::lower(r.name)); it != taint.by_identifier.end())
      refuse(it->second.shown, it->second.why() + "; a query could return that value in a form the masks cannot find");
    if (!taint.by_identifier.empty() && VALUE_CATALOGS().count(text::ascii_lower(r.name)) != 0)
      refuse(r.name, "it holds values of every relation, " + taint.by_identifier.begin()->second.shown +
                         " among them, whose " + taint.by_identifier.begin()->second.what);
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
