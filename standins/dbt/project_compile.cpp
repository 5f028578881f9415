// Rendering a node's SQL: refs and sources become relations, ephemeral models CTEs, and generic
// tests the SQL of their failing rows.
#include "context.hpp"
#include "project.hpp"
#include "project_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using namespace detail;
namespace text = qel::text;

namespace {

// Turns a node's Jinja into SQL that can run. The public functions each start an empty
// CompileState and render through hooks that replace ref() and source() with relations; a ref to
// an ephemeral model compiles that model on the way and records it as a CTE in the state.
// inject_ctes then puts the collected CTEs in front of the finished text, once, at the outermost
// level. Generic tests branch off in compile_with: a macro of the project is called with the
// test's arguments, and otherwise generic_test_sql builds the query from strings.
struct CompileState {
  std::vector<std::pair<std::string, std::string>> ctes;  // (cte name, sql), dependencies first
};

// Declared early because it and ref_relation call each other when one ephemeral model refers to
// another.
std::string compile_with(const Project& p, const Node& n, bool incremental, CompileState& st);

Value ref_relation(const Project& p, const Node& from, const std::vector<Value>& args, CompileState& st) {
  // The model name is the last argument in both the one- and two-argument forms of ref(). Callers
  // must pass at least one argument, as back() on an empty vector is undefined.
  std::string name = value_text(args.back());
  for (const auto& n : p.nodes) {
    if (n.refable() && n.name == name) {
      if (value_text(n.config["materialized"]) == "ephemeral") {
        std::string cte = "__dbt__cte__" + n.name;
        bool have = false;
        // A model referred to twice, directly or through another ephemeral model, must be defined
        // once, since a WITH list cannot repeat a name.
        for (const auto& c : st.ctes) have = have || c.first == cte;
        if (!have) {
          // Compiling before appending gives the dependency order. If b refers to ephemeral c,
          // this call adds c first and b follows, so the list is [c, b]. Passing false makes
          // is_incremental() false inside the CTE even when the outer model runs incrementally.
          std::string sql = compile_with(p, n, false, st);
          st.ctes.emplace_back(cte, sql);
        }
        // A CTE has no database or schema, so the relation is just its name.
        return make_relation(cte, "", "", cte);
      }
      return make_relation(relation_text(p, n.database, n.schema, n.alias), n.database, n.schema, n.alias);
    }
  }
  throw JinjaError("Model '" + from.uid + "' (" + from.ofp + ") depends on a node named '" + name +
                   "' which was not found");
}

Value source_relation(const Project& p, const std::vector<Value>& args) {
  if (args.size() != 2)
    throw JinjaError("source() takes exactly two arguments (" + std::to_string(args.size()) + " given)");
  // Source ids carry the project's name: in project shop, source('raw', 'orders') looks for
  // source.shop.raw.orders.
  std::string uid = "source." + p.name + "." + value_text(args[0]) + "." + value_text(args[1]);
  const Source* s = p.find_source(uid);
  if (!s)
    throw JinjaError("depends on a source named '" + value_text(args[0]) + "." + value_text(args[1]) +
                     "' which was not found");
  return make_relation(s->relation_name, s->database, s->schema, s->identifier);
}

// The hooks of a node's Jinja when it runs: `this`, refs and sources as relations.
NodeHooks compile_hooks(const Project& p, const Node& n, bool incremental, CompileState& st) {
  NodeHooks h;
  // The hooks keep references to the project, the node and, below, the state, so all three must
  // outlive the context that uses them.
  h.lookup = [&p, &n](const std::string& name) -> std::optional<Value> {
    if (name == "this")
      return make_relation(relation_text(p, n.database, n.schema, n.alias), n.database, n.schema, n.alias);
    if (name == "model") return node_value(n);
    return std::nullopt;
  };
  h.call = [&p, &n, incremental, &st](const std::string& fn, const std::vector<Value>& args,
                                      const Kwargs&) -> std::optional<Value> {
    if (fn == "ref") {
      if (args.empty() || args.size() > 2) throw JinjaError("ref() takes at most two arguments");
      return ref_relation(p, n, args, st);
    }
    if (fn == "source") return source_relation(p, args);
    // The empty string keeps a config() call from leaving text in the SQL.
    if (fn == "config") return Value("");
    if (fn == "is_incremental") return Value(incremental);
    return std::nullopt;
  };
  return h;
}

std::string own_test_sql(const Project& p, const Node& n, CompileState& st);

std::string compile_with(const Project& p, const Node& n, bool incremental, CompileState& st) {
  if (n.test_metadata.is_object()) {
    // The first macro id decides who writes the test's SQL. In project shop,
    // macro.shop.test_positive is called as the project's own macro, while a test without macros,
    // or with one from elsewhere, uses the fixed queries. The closing dot keeps shop from matching
    // an id of shop2.
    if (n.macros.empty() || !text::starts_with(n.macros[0], "macro." + p.name + ".")) return generic_test_sql(p, n);
    return own_test_sql(p, n, st);
  }
  DbtContext ctx(p, n.name, true, compile_hooks(p, n, incremental, st));
  if (p.packages.count(n.package)) ctx.set_package(n.package);
  try {
    return ctx.render(n.raw_code);
  } catch (const JinjaError& e) {
    // An error in an ephemeral model is labelled here with that model's name. The resulting
    // DbtError is not a JinjaError, so this handler in the outer call does not relabel it.
    compilation_error(n, e.what());
  }
}

std::string inject_ctes(const std::string& sql, const CompileState& st) {
  if (st.ctes.empty()) return sql;
  std::vector<std::string> parts;
  // The line break before the closing parenthesis matters: a body ending in a "--" comment would
  // otherwise comment the parenthesis out.
  for (const auto& [name, body] : st.ctes) parts.push_back(name + " as (\n" + body + "\n)");
  std::string prefix = "with " + text::join(parts, ",\n");
  static const qel::Regex with_re(R"re(^\s*with\s)re", qel::Regex::IGNORECASE);
  // A statement takes one WITH keyword, so the query's own is cut and its CTEs join the list. With
  // c collected, "with x as (...) select ..." becomes "with c as (...), x as (...) select ...".
  // The collected ones go first so that x can read them.
  if (auto m = with_re.match(sql)) return prefix + ",\n" + sql.substr(m->end());
  return prefix + "\n" + sql;
}

}  // namespace

std::string compile_sql(const Project& p, const Node& node, bool incremental) {
  CompileState st;
  std::string sql = compile_with(p, node, incremental, st);
  // Nested ephemeral models share this state and are not injected into their own bodies, which
  // keeps the result one flat WITH list.
  return inject_ctes(sql, st);
}

std::string compile_with_fixtures(const Project& p, const Node& model,
                                  const std::map<std::string, std::string>& inputs) {
  CompileState st;
  // Looks up the rows given for an input and registers them as a CTE on first use, so repeated
  // refs share one definition. `written` is the call as shown in the error message.
  auto fixture = [&](const std::string& key, const std::string& cte, const std::string& written) {
    auto it = inputs.find(key);
    if (it == inputs.end()) throw JinjaError("no rows are given for " + written + " in this unit test");
    bool have = false;
    for (const auto& c : st.ctes) have = have || c.first == cte;
    if (!have) st.ctes.emplace_back(cte, it->second);
    return make_relation(cte, "", "", cte);
  };
  NodeHooks h = compile_hooks(p, model, false, st);
  // Copied before h.call is replaced; a new hook that called h.call itself would recurse without
  // end.
  auto plain = h.call;
  h.call = [&, plain](const std::string& fn, const std::vector<Value>& args, const Kwargs& kw) -> std::optional<Value> {
    // The real model is never looked up or compiled here, so even an ephemeral input is read from
    // its fixture. A ref() without arguments falls through to the plain hook, which throws.
    if (fn == "ref" && !args.empty()) {
      std::string name = value_text(args.back());
      return fixture("ref:" + name, "__dbt__cte__" + name, "ref('" + name + "')");
    }
    if (fn == "source" && args.size() == 2) {
      std::string src = value_text(args[0]), tbl = value_text(args[1]);
      // For source('raw', 'orders') the key is source:raw.orders and the CTE is
      // __dbt__cte__raw_orders.
      return fixture("source:" + src + "." + tbl, "__dbt__cte__" + src + "_" + tbl,
                     "source('" + src + "', '" + tbl + "')");
    }
    return plain(fn, args, kw);
  };
  DbtContext ctx(p, model.name, true, h);
  // A JinjaError leaves this function as it is, without the node label that compile_with adds.
  std::string sql = ctx.render(model.raw_code);
  return inject_ctes(sql, st);
}

std::string compile_inline(const Project& p, const std::string& sql) {
  // A temporary node gives the hooks something for `this` and for error messages. It is not added
  // to the project, so no ref() can find it.
  Node n;
  n.resource_type = "sql_operation";
  n.name = "inline_query";
  n.uid = "sql_operation." + p.name + ".inline_query";
  n.ofp = "from remote system.sql";
  n.database = p.target.database;
  n.schema = p.target.schema;
  n.alias = "inline_query";
  n.raw_code = sql;
  CompileState st;
  std::string out;
  DbtContext ctx(p, n.name, true, compile_hooks(p, n, false, st));
  try {
    out = ctx.render(sql);
  } catch (const JinjaError& e) {
    throw DbtError("Compilation Error in sql_operation inline_query (from remote system.sql)\n  " +
                   std::string(e.what()));
  }
  return inject_ctes(out, st);
}

namespace {
// The relation a generic test reads: [kind, model or source name, source table].
std::string test_relation(const Project& p, const Value& target) {
  if (!target.is_array() || target.size() < 3) return "";
  if (target[0] == "source") {
    const Source* s = p.find_source("source." + p.name + "." + value_text(target[1]) + "." + value_text(target[2]));
    return s ? s->relation_name : "";
  }
  for (const auto& m : p.nodes) {
    if (m.refable() && m.name == value_text(target[1])) {
      if (value_text(m.config["materialized"]) == "ephemeral") return "__dbt__cte__" + m.name;
      return relation_text(p, m.database, m.schema, m.alias);
    }
  }
  return "";
}

// The relation a generic test reads, narrowed by its `where` config (dbt's get_where_subquery).
std::string where_subquery(const Project& p, const Node& n) {
  std::string rel = test_relation(p, n.test_target);
  // A `where` of "id > 5" on relation t gives (select * from t where id > 5) dbt_subquery. The
  // alias is there because some engines reject an unnamed subquery in FROM.
  if (!qel::is_empty(n.config["where"]))
    rel = "(select * from " + rel + " where " + value_text(n.config["where"]) + ") dbt_subquery";
  return rel;
}

// The SQL of a test written as a macro of the project: the macro called with the test's
// arguments, `model` the relation it tests and ref()/source() arguments as relations.
std::string own_test_sql(const Project& p, const Node& n, CompileState& st) {
  const Value& md = n.test_metadata;
  std::string macro = "test_" + value_text(md["name"]);
  Kwargs kw;
  for (auto it = md["kwargs"].begin(); it != md["kwargs"].end(); ++it) {
    Value v = *it;
    if (it.key() == "model") {
      // The text may be a filtered subquery instead of a table name, so the database, schema and
      // identifier are left blank.
      v = make_relation(where_subquery(p, n), "", "", "");
    } else if (auto r = ref_argument(v)) {
      v = ref_relation(p, n, {Value(*r)}, st);
    } else if (auto s = source_argument(v)) {
      v = source_relation(p, {Value(s->first), Value(s->second)});
    }
    kw.emplace_back(it.key(), v);
  }
  DbtContext ctx(p, n.name, true, compile_hooks(p, n, false, st));
  try {
    return jinja_str(ctx.call(macro, {}, kw));
  } catch (const JinjaError& e) {
    compilation_error(n, e.what());
  }
}

}  // namespace

// Handles four test names and returns empty text for others. Each query returns the failing rows
// or values, so no rows means a pass.
std::string generic_test_sql(const Project& p, const Node& n) {
  const Value& md = n.test_metadata;
  std::string type = value_text(md["name"]);
  const Value& kw = md["kwargs"];
  std::string rel = where_subquery(p, n);
  std::string col = value_text(member(kw, "column_name"));
  // With stored failures not_null selects whole rows; otherwise the tested column is enough.
  bool store = !qel::is_empty(n.config["store_failures"]) || !qel::is_empty(n.config["store_failures_as"]);
  if (type == "not_null") {
    return "\n\n\n\nselect " + (store ? std::string("*") : col) + "\nfrom " + rel + "\nwhere " + col + " is null\n\n\n";
  }
  // Nulls are filtered out first, so several rows with a null do not count as duplicates.
  if (type == "unique") {
    return "\n\n\nselect\n    " + col + " as unique_field,\n    count(*) as n_records\n\nfrom " + rel + "\nwhere " +
           col + " is not null\ngroup by " + col + "\nhaving count(*) > 1\n\n\n";
  }
  if (type == "accepted_values") {
    // Quoting is on when `quote` is absent, null or true. Values 1 and 2 then become '1','2', and
    // with quote: false they become 1,2.
    bool q = !kw.contains("quote") || kw["quote"].is_null() || (kw["quote"].is_boolean() && kw["quote"].get<bool>());
    std::vector<std::string> vals;
    for (const auto& v : kw["values"]) vals.push_back(q ? qel::duck::quote_literal(jinja_str(v)) : jinja_str(v));
    // Grouping gives one row per unexpected value with its count. A null value does not fail,
    // because NOT IN yields null for it and WHERE drops the row.
    return "\n    \n    \n\nwith all_values as (\n\n    select\n        " + col +
           " as value_field,\n        count(*) as n_records\n\n    from " + rel + "\n    group by " + col +
           "\n\n)\n\nselect *\nfrom all_values\nwhere value_field not in (\n    " + text::join(vals, ",") + "\n)\n\n\n";
  }
  if (type == "relationships") {
    std::string to_rel;
    if (auto r = ref_argument(kw["to"])) {
      to_rel = test_relation(p, Value::array({"model", *r, ""}));
    } else if (auto s = source_argument(kw["to"])) {
      to_rel = test_relation(p, Value::array({"source", s->first, s->second}));
    }
    std::string field = value_text(kw["field"]);
    // The left join keeps children without a parent, whose to_field is then null. Null children
    // are removed beforehand because they match nothing and would be reported as orphans. The
    // `where` config narrows the child side only.
    return "\n    \n    \n\nwith child as (\n    select " + col + " as from_field\n    from " + rel + "\n    where " +
           col + " is not null\n),\n\nparent as (\n    select " + field + " as to_field\n    from " + to_rel +
           "\n)\n\nselect\n    from_field\n\nfrom child\nleft join parent\n    on child.from_field = "
           "parent.to_field\n\nwhere parent.to_field is null\n\n\n";
  }
  return "";
}

}  // namespace dbt_standin
