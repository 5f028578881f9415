// DuckDB's parse of a query (json_serialize_sql), read into what it names, each name identified by
// the catalog entry it reaches: nothing is bound, so nothing of the database is computed (a
// macro's body, a table function's arguments, a view's body, a type's labels).
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/bound_reads_detail.hpp"

namespace qel::utils::bound_reads {

namespace {

using detail::text_of;

std::string lower(const std::string& s) { return text::ascii_lower(s); }

// One entry of the catalogs, as they name it: a relation, a function or a type.
struct Entry {
  std::string catalog;
  std::string schema;
  std::string name;
  // A relation's "table" or "view", a function's type ("scalar", "macro", "table_macro", ...), a
  // type's logical type.
  std::string kind;
  bool internal = false;  // DuckDB's own
  std::string sql;        // a view's, or a macro's definition
  Relation shown() const { return {catalog, schema, name, "table"}; }
};

// Whether `e` answers a name written as catalog.schema.name (each part lower-cased, "" where not
// written): a name without a schema in any schema (a relation's is then narrowed to the binder's
// search path; a function's or type's wider reach only refuses more); schema.name also as
// catalog.name.
bool answers(const Entry& e, const std::string& catalog, const std::string& schema, const std::string& name) {
  if (lower(e.name) != name) return false;
  if (!catalog.empty()) return lower(e.catalog) == catalog && lower(e.schema) == schema;
  if (schema.empty()) return true;
  return lower(e.schema) == schema || (lower(e.catalog) == schema && lower(e.schema) == "main");
}

// The catalogs of the open database: its relations (with each view's SQL), functions and types,
// DuckDB's own among them.
struct Catalogs {
  std::vector<Entry> relations;
  std::vector<Entry> functions;
  std::vector<Entry> types;
  // Where the binder looks for a relation named without a schema, in its order (catalog, schema,
  // lower-cased): temp's main, the default database's main, then DuckDB's own. nullopt where the
  // session sets a search path of its own, when every schema answers such a name.
  std::optional<std::vector<std::pair<std::string, std::string>>> search_path;

  explicit Catalogs(duck::Connection& con) {
    const duck::Result all = con.query(
        "SELECT 's', current_database(), current_schema(), current_setting('search_path'), NULL, false, NULL "
        "UNION ALL SELECT 'r', database_name, schema_name, table_name, 'table', internal, NULL FROM duckdb_tables() "
        "UNION ALL "
        "SELECT 'r', database_name, schema_name, view_name, 'view', internal, CASE WHEN internal THEN NULL ELSE sql "
        "END FROM duckdb_views() UNION ALL SELECT DISTINCT 'f', database_name, schema_name, function_name, "
        "function_type, internal, CASE WHEN internal THEN NULL ELSE macro_definition END FROM duckdb_functions() "
        "UNION ALL SELECT 't', database_name, schema_name, "
        "type_name, logical_type, internal, NULL FROM duckdb_types()");
    for (const auto& row : all.rows) {
      if (row.size() != 7) continue;
      Entry e{value_text(row[1]), value_text(row[2]), value_text(row[3]),
              value_text(row[4]), row[5] == true,     value_text(row[6])};
      const std::string what = value_text(row[0]);
      if (what == "s") {
        // (A session that sets its own path, or another default schema, may reach any schema:
        // each answers.)
        if (!e.name.empty() || lower(e.schema) != "main") continue;
        search_path.emplace(std::vector<std::pair<std::string, std::string>>{
            {"temp", "main"}, {lower(e.catalog), "main"}, {"system", "main"}, {"system", "pg_catalog"}});
        continue;
      }
      (what == "r" ? relations : what == "f" ? functions : types).push_back(std::move(e));
    }
  }
};

// The body of a view's SQL as DuckDB keeps it ("CREATE VIEW name [(columns)] AS body;"): what
// follows its first AS outside quotes and parentheses; nullopt when there is none.
std::optional<std::string> view_body(const std::string& sql) {
  const std::optional<std::vector<detail::TopToken>> tokens = detail::top_tokens(sql);
  if (!tokens) return std::nullopt;
  bool view = false;
  for (const detail::TopToken& t : *tokens) {
    if (t.text == "view") view = true;
    if (view && t.text == "as") return sql.substr(t.begin + 2);
  }
  return std::nullopt;
}

// The one statement of DuckDB's parse of `sql`; PlanError as duckdb_parse_reads says.
Value parse_one(duck::Connection& con, const std::string& sql) {
  Value parsed;
  try {
    const duck::Result r = con.execute("SELECT json_serialize_sql($1::VARCHAR)", {Value(sql)});
    if (r.rows.size() != 1 || r.rows[0].size() != 1) throw PlanError(PlanError::Why::Unreadable, "no parse");
    parsed = parse_json(value_text(r.rows[0][0]));
  } catch (const PlanError&) {
    throw;
  } catch (const JsonTooDeep& e) {
    throw PlanError(PlanError::Why::Unreadable, e.what());
  } catch (const std::exception& e) {
    throw PlanError(PlanError::Why::Failed, e.what());
  }
  if (member(parsed, "error") != Value(false))
    throw PlanError(PlanError::Why::Failed, text_of(member(parsed, "error_message")));
  const Value& statements = member(parsed, "statements");
  if (!statements.is_array() || statements.size() != 1)
    throw PlanError(PlanError::Why::Several,
                    "it is " + std::to_string(statements.is_array() ? statements.size() : 0) + " statements");
  return statements[0];
}

// The reader of one parse, and of the views it reaches.
struct ParseReader {
  duck::Connection& con;
  const Catalogs& catalogs;
  BoundReads out;
  // The views read so far (catalog.schema.name): each is expanded once.
  std::set<std::string> expanded;
  // The catalog and schema of the view whose SQL is being read (lower-cased).
  std::optional<std::pair<std::string, std::string>> view_schema{};

  // A name of a relation: a common table expression in scope, else every entry that answers it.
  void relation(const Value& ref, const std::vector<std::string>& ctes, int depth) {
    const std::string catalog = lower(text_of(member(ref, "catalog_name")));
    const std::string schema = lower(text_of(member(ref, "schema_name")));
    const std::string name = lower(text_of(member(ref, "table_name")));
    if (catalog.empty() && schema.empty() && std::find(ctes.begin(), ctes.end(), name) != ctes.end()) return;
    // A name without a schema is the first relation of that name along the binder's search path
    // (in a view's SQL, the view's own schema first): a table of another schema named alike is
    // none it reads.
    std::optional<std::pair<std::string, std::string>> in;
    std::vector<std::pair<std::string, std::string>> path;
    if (catalogs.search_path) {
      if (view_schema) path.push_back(*view_schema);
      path.insert(path.end(), catalogs.search_path->begin(), catalogs.search_path->end());
    }
    if (catalog.empty() && schema.empty())
      for (const auto& place : path)
        if (std::any_of(catalogs.relations.begin(), catalogs.relations.end(), [&](const Entry& e) {
              return lower(e.name) == name && lower(e.catalog) == place.first && lower(e.schema) == place.second;
            })) {
          in = place;
          break;
        }
    bool found = false;
    for (const Entry& e : catalogs.relations) {
      if (!answers(e, catalog, schema, name)) continue;
      if (in && (lower(e.catalog) != in->first || lower(e.schema) != in->second)) continue;
      found = true;
      // DuckDB's own views list its catalogs: their reads are judged once bound.
      if (e.internal) continue;
      Relation r = e.shown();
      r.kind = e.kind;
      if (e.kind == "view") view(e, r, depth);
      out.relations.push_back(std::move(r));
    }
    if (!found)
      out.relations.push_back({text_of(member(ref, "catalog_name")), text_of(member(ref, "schema_name")),
                               text_of(member(ref, "table_name")), "table"});
  }

  // A view of the database: what its own SQL names, read the same way (binding the view binds it).
  void view(const Entry& e, Relation& r, int depth) {
    const std::string key = lower(e.catalog) + "." + lower(e.schema) + "." + lower(e.name);
    if (!expanded.insert(key).second) return;
    const std::optional<std::string> body = view_body(e.sql);
    if (depth >= MAX_VIEW_DEPTH || !body) {
      r.kind = "opaque";
      return;
    }
    // Its SQL binds in its own schema first.
    const std::optional<std::pair<std::string, std::string>> outer = view_schema;
    view_schema.emplace(lower(e.catalog), lower(e.schema));
    try {
      read(parse_one(con, *body), {}, depth + 1);
    } catch (const PlanError&) {
      r.kind = "opaque";
    }
    view_schema = outer;
  }

  // A call of a function, a table function (`table`) or a window.
  void function(const Value& call, bool table, bool window) {
    const std::string catalog = lower(text_of(member(call, "catalog")));
    const std::string schema = lower(text_of(member(call, "schema")));
    const std::string name = lower(text_of(member(call, "function_name")));
    if (name.empty()) return;
    std::vector<const Entry*> own;
    bool database = false;
    for (const Entry& e : catalogs.functions) {
      if (!answers(e, catalog, schema, name)) continue;
      if (!e.internal) {
        // A macro of the database: qel holds no record of what it computes.
        Relation r = e.shown();
        r.kind = "macro";
        if (std::find(out.relations.begin(), out.relations.end(), r) == out.relations.end())
          out.relations.push_back(std::move(r));
        database = true;
        continue;
      }
      const bool table_kind = e.kind == "table" || e.kind == "table_macro";
      if (table_kind == table) own.push_back(&e);
    }
    // A window's name is judged once bound; so is one of DuckDB's own scalar macros, whose
    // expansion the plan shows.
    if (database || window) return;
    if (!own.empty() && std::all_of(own.begin(), own.end(), [](const Entry* e) { return e->kind == "macro"; })) return;
    Function f{own.empty() ? "" : "system", text_of(member(call, "schema")), text_of(member(call, "function_name")),
               table                                 ? "table"
               : member(call, "is_operator") == true ? "operator"
                                                     : "scalar"};
    if (std::find(out.functions.begin(), out.functions.end(), f) == out.functions.end())
      out.functions.push_back(std::move(f));
  }

  // A type named by its name: one of DuckDB's own, or else one of the database's (or none).
  void type(const Value& info) {
    const std::string catalog = lower(text_of(member(info, "catalog")));
    const std::string schema = lower(text_of(member(info, "schema")));
    const std::string name = lower(text_of(member(info, "user_type_name")));
    std::vector<Relation> made;
    bool builtin = false;
    for (const Entry& e : catalogs.types) {
      if (!answers(e, catalog, schema, name)) continue;
      if (e.internal) {
        builtin = true;
      } else {
        Relation r = e.shown();
        r.kind = "type";
        made.push_back(std::move(r));
      }
    }
    if (builtin && made.empty()) return;
    if (made.empty())
      made.push_back({text_of(member(info, "catalog")), text_of(member(info, "schema")),
                      text_of(member(info, "user_type_name")), "type"});
    for (Relation& r : made)
      if (std::find(out.relations.begin(), out.relations.end(), r) == out.relations.end())
        out.relations.push_back(std::move(r));
  }

  // Every name of `v`, with the common table expressions in scope there.
  void read(const Value& v, std::vector<std::string> ctes, int depth) {
    if (v.is_array()) {
      for (const Value& item : v) read(item, ctes, depth);
      return;
    }
    if (!v.is_object()) return;
    const std::string type = text_of(member(v, "type"));
    const std::string kind = text_of(member(v, "class"));
    // A WITH: each expression sees those before it (and itself when recursive), the query all.
    if (const Value& map = member(member(v, "cte_map"), "map"); map.is_array() && !map.empty()) {
      for (const Value& entry : map) {
        const std::string name = lower(text_of(member(entry, "key")));
        const Value& body = member(member(entry, "value"), "query");
        std::vector<std::string> seen = ctes;
        if (text_of(member(member(body, "node"), "type")) == "RECURSIVE_CTE_NODE") seen.push_back(name);
        read(body, seen, depth);
        ctes.push_back(name);
      }
    }
    if (type == "BASE_TABLE") relation(v, ctes, depth);
    if (type == "USER_TYPE_INFO") this->type(v);
    if (kind == "FUNCTION") function(v, false, false);
    if (kind == "WINDOW") function(v, false, true);
    for (const auto& item : v.items()) {
      const std::string& key = item.key();
      // What was read above: the WITH's expressions (again as a CTE_NODE's query), a table
      // function's own call (its arguments are read below).
      if (key == "cte_map" || (key == "query" && type == "CTE_NODE")) continue;
      if (key == "function" && type == "TABLE_FUNCTION") {
        function(item.value(), true, false);
        for (const auto& part : item.value().items())
          if (part.value().is_structured()) read(part.value(), ctes, depth);
        continue;
      }
      if (item.value().is_structured()) read(item.value(), ctes, depth);
    }
  }
};

}  // namespace

BoundReads duckdb_parse_reads(duck::Connection& con, const std::string& sql) {
  Value statement;
  try {
    statement = parse_one(con, sql);
  } catch (const PlanError& e) {
    // DuckDB's parser splits a PIVOT without its IN list in two (no SELECT alone): it is read as
    // the same PIVOT over one value.
    const std::optional<std::string> values = pivot_with_values(sql);
    if (!values || e.why == PlanError::Why::Unreadable) throw;
    try {
      statement = parse_one(con, *values);
    } catch (const PlanError&) {
      throw e;
    }
  }
  const Catalogs catalogs(con);
  ParseReader reader{con, catalogs, {}, {}};
  reader.read(statement, {}, 0);
  reader.out.parsed = true;
  // The database's macros, each once with every overload's definition.
  for (const Entry& e : catalogs.functions) {
    if (e.internal || (e.kind != "macro" && e.kind != "table_macro")) continue;
    const auto same = [&](const Function& m) {
      return m.catalog == e.catalog && m.schema == e.schema && m.name == e.name;
    };
    if (const auto it = std::find_if(reader.out.macros.begin(), reader.out.macros.end(), same);
        it != reader.out.macros.end()) {
      it->definition += "\n" + e.sql;
      continue;
    }
    Function m{e.catalog, e.schema, e.name, "macro"};
    m.definition = e.sql;
    reader.out.macros.push_back(std::move(m));
  }
  return std::move(reader.out);
}

}  // namespace qel::utils::bound_reads
