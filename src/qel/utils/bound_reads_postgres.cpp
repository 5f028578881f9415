// What a statement reads and calls on PostgreSQL, as the server parses it: the statement prepared
// alone (its rewritten tree sent as a LOG message, bound_reads_postgres_tree.cpp), and every OID
// of that tree named by the server's catalog in the same session.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/pq.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/bound_reads_detail.hpp"

namespace qel::utils::bound_reads {

namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The most of a statement's tree that is read (a constant's every byte is written in it).
constexpr std::size_t MAX_TREE_BYTES = std::size_t{64} << 20;
// The OIDs the server gives to what it makes with the database; the database's own come after.
constexpr unsigned long FIRST_OWN_OID = 16384;
// How many rounds of naming a type's parts (a domain over a row type of a range, ...) are followed.
constexpr int MAX_ROUNDS = 32;

// The catalog's words for what a statement reaches, asked by OID. Each statement is qel's own,
// its every name and operator qualified: the session's search path may put the database's own
// operators before the server's. (The settings that send the tree are turned on with the read of
// the functions a type reaches, bound_reads_postgres_types.cpp.)
constexpr const char* TREE_OFF =
    "SELECT pg_catalog.set_config('debug_print_rewritten', 'off', true), "
    "pg_catalog.set_config('client_min_messages', 'notice', true)";
constexpr const char* RELATIONS_SQL =
    "SELECT c.oid::pg_catalog.text, n.nspname::pg_catalog.text, c.relname::pg_catalog.text, "
    "c.relkind::pg_catalog.text, c.relispartition::pg_catalog.text FROM pg_catalog.pg_class c JOIN "
    "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE c.oid OPERATOR(pg_catalog.=) "
    "ANY ($1::pg_catalog.oid[])";
// The partitioned table at the top of each partition's tree.
constexpr const char* ROOTS_SQL =
    "SELECT c.oid::pg_catalog.text, n.nspname::pg_catalog.text, r.relname::pg_catalog.text FROM pg_catalog.pg_class "
    "c JOIN pg_catalog.pg_class r ON r.oid OPERATOR(pg_catalog.=) pg_catalog.pg_partition_root(c.oid) JOIN "
    "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) r.relnamespace WHERE c.oid OPERATOR(pg_catalog.=) "
    "ANY ($1::pg_catalog.oid[])";
constexpr const char* CHILDREN_SQL =
    "SELECT i.inhrelid::pg_catalog.text FROM pg_catalog.pg_inherits i WHERE i.inhparent OPERATOR(pg_catalog.=) ANY "
    "($1::pg_catalog.oid[])";
constexpr const char* COLUMNS_SQL =
    "SELECT a.attrelid::pg_catalog.text, a.attnum::pg_catalog.text, a.attname::pg_catalog.text FROM "
    "pg_catalog.pg_attribute a WHERE a.attrelid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[])";
constexpr const char* OPERATORS_SQL =
    "SELECT o.oid::pg_catalog.text, n.nspname::pg_catalog.text, o.oprname::pg_catalog.text, "
    "o.oprcode::pg_catalog.oid::pg_catalog.text, o.oprleft::pg_catalog.text, o.oprright::pg_catalog.text FROM "
    "pg_catalog.pg_operator o JOIN pg_catalog.pg_namespace n ON "
    "n.oid OPERATOR(pg_catalog.=) o.oprnamespace WHERE o.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[])";
constexpr const char* FUNCTIONS_SQL =
    "SELECT p.oid::pg_catalog.text, n.nspname::pg_catalog.text, p.proname::pg_catalog.text, "
    "p.provolatile::pg_catalog.text, l.lanname::pg_catalog.text, p.prokind::pg_catalog.text, EXISTS (SELECT FROM "
    "pg_catalog.pg_depend d WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass AND "
    "d.objid OPERATOR(pg_catalog.=) p.oid AND d.deptype OPERATOR(pg_catalog.=) 'e')::pg_catalog.text, "
    "pg_catalog.concat_ws(' ', a.aggtransfn::pg_catalog.oid, a.aggfinalfn::pg_catalog.oid, "
    "a.aggcombinefn::pg_catalog.oid, a.aggserialfn::pg_catalog.oid, a.aggdeserialfn::pg_catalog.oid, "
    "a.aggmtransfn::pg_catalog.oid, a.aggminvtransfn::pg_catalog.oid, a.aggmfinalfn::pg_catalog.oid) FROM "
    "pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace JOIN "
    "pg_catalog.pg_language l ON l.oid OPERATOR(pg_catalog.=) p.prolang LEFT JOIN pg_catalog.pg_aggregate a ON "
    "a.aggfnoid OPERATOR(pg_catalog.=) p.oid WHERE p.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[])";
constexpr const char* TYPES_SQL =
    "SELECT t.oid::pg_catalog.text, n.nspname::pg_catalog.text, t.typname::pg_catalog.text, "
    "t.typtype::pg_catalog.text, t.typbasetype::pg_catalog.text, t.typelem::pg_catalog.text, "
    "t.typrelid::pg_catalog.text, r.rngsubtype::pg_catalog.text, r.rngcanonical::pg_catalog.oid::pg_catalog.text, "
    "r.rngsubdiff::pg_catalog.oid::pg_catalog.text, r.rngsubopc::pg_catalog.text, m.rngtypid::pg_catalog.text FROM "
    "pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) t.typnamespace LEFT JOIN "
    "pg_catalog.pg_range r ON r.rngtypid OPERATOR(pg_catalog.=) t.oid LEFT JOIN pg_catalog.pg_range m ON "
    "m.rngmultitypid OPERATOR(pg_catalog.=) t.oid WHERE t.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[])";
constexpr const char* CHECKS_SQL =
    "SELECT c.contypid::pg_catalog.text, c.conbin::pg_catalog.text FROM pg_catalog.pg_constraint c WHERE c.contypid "
    "OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) AND c.conbin IS NOT NULL";
constexpr const char* FIELDS_SQL =
    "SELECT a.attrelid::pg_catalog.text, a.atttypid::pg_catalog.text FROM pg_catalog.pg_attribute a WHERE a.attrelid "
    "OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped";
constexpr const char* ORDERING_SQL =
    "SELECT c.oid::pg_catalog.text, p.amproc::pg_catalog.oid::pg_catalog.text FROM pg_catalog.pg_opclass c JOIN "
    "pg_catalog.pg_amproc p ON p.amprocfamily OPERATOR(pg_catalog.=) c.opcfamily WHERE c.oid OPERATOR(pg_catalog.=) "
    "ANY ($1::pg_catalog.oid[])";

unsigned long oid_of(const std::optional<std::string>& v) { return detail::pg_oid(v).value_or(0); }

struct NamedFunction {
  std::string schema, name, volatility, language, kind;
  bool extension = false;
};
struct NamedOperator {
  std::string schema, name;
  unsigned long code = 0;
  unsigned long left = 0, right = 0;  // the types it compares (0: none)
};
// A function the statement reaches other than by calling it: an operator's (kept in `op`, named
// once the operator is), a domain's check's, a range type's, an aggregate's.
struct Reached {
  unsigned long fn = 0;
  unsigned long op = 0;
  std::string via;
  bool used = false;
};

// The catalog's names for the OIDs a tree holds, asked in rounds until nothing new is reached.
class Naming {
 public:
  explicit Naming(pq::Session& session) : session_(session) {}

  std::map<unsigned long, NamedFunction> functions;
  std::map<unsigned long, NamedOperator> operators;
  std::vector<Reached> reached;
  std::vector<std::string> unknown;

  void want_function(unsigned long o) { want(o, functions, want_fn_); }
  void want_operator(unsigned long o) { want(o, operators, want_op_); }
  // Every type named, the server's own among them.
  const std::set<unsigned long>& types() const { return all_types_; }

  void want_type(unsigned long o) {
    if (o != 0) all_types_.insert(o);
    // The server's own types run only the server's own code as a value takes them.
    if (o >= FIRST_OWN_OID && seen_types_.insert(o).second) want_type_.insert(o);
  }

  void settle() {
    for (int round = 0; !want_type_.empty() || !want_op_.empty() || !want_fn_.empty(); ++round) {
      if (round == MAX_ROUNDS) detail::unreadable("types nested deeper than qel follows");
      if (!want_type_.empty()) name_types(take(want_type_));
      if (!want_op_.empty()) name_operators(take(want_op_));
      if (!want_fn_.empty()) name_functions(take(want_fn_));
    }
  }

 private:
  template <class M>
  static void want(unsigned long o, const M& named, std::set<unsigned long>& into) {
    if (o != 0 && named.count(o) == 0) into.insert(o);
  }
  static std::set<unsigned long> take(std::set<unsigned long>& from) {
    std::set<unsigned long> out;
    out.swap(from);
    return out;
  }
  Rows ask(const char* sql, const std::set<unsigned long>& oids) {
    return session_.rows(sql, {detail::pg_oid_array(oids)});
  }

  void reach_function(unsigned long fn, const std::string& via, bool used) {
    if (fn == 0) return;
    reached.push_back({fn, 0, via, used});
    want_function(fn);
  }

  void name_operators(const std::set<unsigned long>& oids) {
    for (const auto& row : ask(OPERATORS_SQL, oids)) {
      if (row.size() != 6) detail::unreadable("the catalog's operators in another shape");
      const unsigned long o = oid_of(row[0]);
      operators[o] = {detail::pg_text(row[1]), detail::pg_text(row[2]), oid_of(row[3]), oid_of(row[4]), oid_of(row[5])};
      want_function(oid_of(row[3]));
    }
    for (unsigned long o : oids)
      if (operators.count(o) == 0) unknown.push_back("an operator the catalog does not hold");
  }

  void name_functions(const std::set<unsigned long>& oids) {
    for (const auto& row : ask(FUNCTIONS_SQL, oids)) {
      if (row.size() != 8) detail::unreadable("the catalog's functions in another shape");
      const unsigned long o = oid_of(row[0]);
      NamedFunction f{detail::pg_text(row[1]), detail::pg_text(row[2]), detail::pg_text(row[3]),
                      detail::pg_text(row[4]), detail::pg_text(row[5]), detail::pg_text(row[6]) == "true"};
      // An aggregate the database made runs its own functions as it computes.
      if (f.kind == "a" && o >= FIRST_OWN_OID)
        for (const std::string& part : text::split(detail::pg_text(row[7]), " "))
          reach_function(oid_of(part), "the aggregate " + f.schema + "." + f.name, true);
      functions[o] = std::move(f);
    }
    for (unsigned long o : oids)
      if (functions.count(o) == 0) unknown.push_back("a function the catalog does not hold");
  }

  void name_types(const std::set<unsigned long>& oids) {
    std::set<unsigned long> domains;
    std::set<unsigned long> rows_of;
    std::set<unsigned long> orderings;
    std::map<unsigned long, std::string> shown;
    std::map<unsigned long, std::string> ordering_of;
    for (const auto& row : ask(TYPES_SQL, oids)) {
      if (row.size() != 12) detail::unreadable("the catalog's types in another shape");
      const unsigned long o = oid_of(row[0]);
      const std::string type = detail::pg_text(row[3]);
      shown[o] = detail::pg_text(row[1]) + "." + detail::pg_text(row[2]);
      want_type(oid_of(row[4]));   // a domain's base type
      want_type(oid_of(row[5]));   // an array's element
      want_type(oid_of(row[11]));  // a multirange's range
      if (type == "d") domains.insert(o);
      if (type == "c" && oid_of(row[6]) != 0) rows_of.insert(oid_of(row[6]));
      if (type == "r") {
        const std::string via = "the range type " + shown[o];
        want_type(oid_of(row[7]));
        reach_function(oid_of(row[8]), via, false);
        reach_function(oid_of(row[9]), via, false);
        if (const unsigned long opc = oid_of(row[10]); opc >= FIRST_OWN_OID) {
          orderings.insert(opc);
          ordering_of[opc] = via;
        }
      }
    }
    if (!domains.empty())
      for (const auto& row : ask(CHECKS_SQL, domains)) {
        if (row.size() != 2) detail::unreadable("the catalog's checks in another shape");
        const std::string via = "the domain " + shown[oid_of(row[0])] + "'s check";
        const detail::PgTree check = detail::read_postgres_tree(detail::pg_text(row[1]), true);
        for (const std::string& u : check.unknown) unknown.push_back(u + " (in " + via + ")");
        for (const detail::PgGroup& g : check.groups) {
          for (unsigned long fn : g.functions) reach_function(fn, via, false);
          for (unsigned long op : g.operators) {
            reached.push_back({0, op, via, false});
            want_operator(op);
          }
        }
        for (unsigned long t : check.types) want_type(t);
      }
    if (!rows_of.empty())
      for (const auto& row : ask(FIELDS_SQL, rows_of)) {
        if (row.size() != 2) detail::unreadable("the catalog's fields in another shape");
        want_type(oid_of(row[1]));
      }
    if (!orderings.empty())
      for (const auto& row : ask(ORDERING_SQL, orderings)) {
        if (row.size() != 2) detail::unreadable("the catalog's orderings in another shape");
        reach_function(oid_of(row[1]), ordering_of[oid_of(row[0])] + "'s ordering", false);
      }
  }

  pq::Session& session_;
  std::set<unsigned long> want_fn_, want_op_, want_type_, seen_types_, all_types_;
};

std::string function_kind(const std::string& prokind) {
  return prokind == "a" ? "aggregate" : prokind == "w" ? "window" : "scalar";
}

// The reads of a tree, every OID named by the catalog, with the functions of the database its
// types make the server run (`types`).
BoundReads named(pq::Session& session, const detail::PgTree& tree, const detail::PgTypeFunctions& types) {
  Naming naming(session);
  for (const detail::PgGroup& g : tree.groups) {
    for (unsigned long fn : g.functions) naming.want_function(fn);
    for (unsigned long op : g.operators) naming.want_operator(op);
  }
  for (unsigned long t : tree.types) naming.want_type(t);
  naming.settle();

  // What is computed: the statement's own parts, and the outputs of its subqueries that something
  // computed reads, or that are computed whoever reads them (a call that may change something is
  // computed all the same).
  const auto volatile_fn = [&](unsigned long fn) {
    const auto it = naming.functions.find(fn);
    return it != naming.functions.end() && it->second.volatility == "v";
  };
  std::vector<bool> kept(tree.groups.size(), false);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < tree.groups.size(); ++i) {
    const detail::PgGroup& g = tree.groups[i];
    bool keep = i == 0 || g.forced || std::any_of(g.functions.begin(), g.functions.end(), volatile_fn);
    for (unsigned long op : g.operators)
      if (const auto it = naming.operators.find(op); it != naming.operators.end())
        keep = keep || volatile_fn(it->second.code);
    if (keep) todo.push_back(i);
  }
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    if (kept[i]) continue;
    kept[i] = true;
    for (std::size_t r : tree.groups[i].refs) todo.push_back(r);
  }

  BoundReads out;
  out.unknown = tree.unknown;
  out.unknown.insert(out.unknown.end(), naming.unknown.begin(), naming.unknown.end());

  // Functions: each with whether its value reaches what is computed, and how it was reached.
  std::map<std::pair<unsigned long, std::string>, bool> calls;
  const auto call = [&](unsigned long fn, const std::string& via, bool used) {
    bool& u = calls[{fn, via}];
    u = u || used;
  };
  for (std::size_t i = 0; i < tree.groups.size(); ++i) {
    for (unsigned long fn : tree.groups[i].functions) call(fn, "", kept[i]);
    for (unsigned long op : tree.groups[i].operators)
      if (const auto it = naming.operators.find(op); it != naming.operators.end())
        call(it->second.code, "the operator " + it->second.schema + "." + it->second.name, kept[i]);
    for (const std::string& word : tree.groups[i].session) {
      Function f{"", "pg_catalog", word, "session"};
      f.used = kept[i];
      if (std::find(out.functions.begin(), out.functions.end(), f) == out.functions.end()) out.functions.push_back(f);
    }
  }
  for (const Reached& r : naming.reached) {
    if (r.fn != 0) call(r.fn, r.via, r.used);
    if (r.op != 0)
      if (const auto it = naming.operators.find(r.op); it != naming.operators.end())
        call(it->second.code, "the operator " + it->second.schema + "." + it->second.name + " of " + r.via, r.used);
  }
  // What the server runs through a type: its sorts, groups, hashes and comparisons of each type the
  // tree holds (an operator's too), and of what each is made of.
  std::set<unsigned long> reached = naming.types();
  for (const auto& [oid, op] : naming.operators) {
    if (op.left != 0) reached.insert(op.left);
    if (op.right != 0) reached.insert(op.right);
  }
  for (Function& f : detail::type_functions(types, reached, false)) out.functions.push_back(std::move(f));
  for (const auto& [key, used] : calls) {
    const auto it = naming.functions.find(key.first);
    if (it == naming.functions.end()) continue;  // among `unknown`
    const NamedFunction& n = it->second;
    Function f{"", n.schema, n.name, function_kind(n.kind)};
    f.oid = key.first;
    f.volatility = n.volatility;
    f.language = n.language;
    f.extension = n.extension;
    f.used = used;
    f.via = key.second;
    out.functions.push_back(std::move(f));
  }

  // Relations: each range table's, a table's inheritance children with it (the server reads their
  // rows too), and for the server's own catalogs the columns whose values reach what is computed.
  std::vector<unsigned long> order;
  std::set<unsigned long> all;
  std::set<unsigned long> parents;
  for (const detail::PgRelation& r : tree.relations) {
    if (all.insert(r.oid).second) order.push_back(r.oid);
    if (r.inherited) parents.insert(r.oid);
  }
  for (int round = 0; !parents.empty(); ++round) {
    if (round == MAX_ROUNDS) detail::unreadable("inheritance deeper than qel follows");
    std::set<unsigned long> next;
    for (const auto& row : session.rows(CHILDREN_SQL, {detail::pg_oid_array(parents)}))
      if (const unsigned long child = oid_of(row.empty() ? std::nullopt : row[0]); all.insert(child).second) {
        order.push_back(child);
        next.insert(child);
      }
    parents.swap(next);
  }
  std::map<unsigned long, Relation> relations;
  std::set<unsigned long> catalogs;
  std::set<unsigned long> partitions;
  if (!all.empty())
    for (const auto& row : session.rows(RELATIONS_SQL, {detail::pg_oid_array(all)})) {
      if (row.size() != 5) detail::unreadable("the catalog's relations in another shape");
      const unsigned long o = oid_of(row[0]);
      Relation r{"", detail::pg_text(row[1]), detail::pg_text(row[2]),
                 detail::pg_text(row[3]) == "v" ? "view" : "table"};
      r.oid = o;
      if (detail::pg_text(row[4]) == "true") partitions.insert(o);
      if (o < FIRST_OWN_OID) {
        r.all_columns = false;
        catalogs.insert(o);
      }
      relations[o] = std::move(r);
    }
  // A partition's rows are those of the partitioned table at the top of its tree.
  if (!partitions.empty())
    for (const auto& row : session.rows(ROOTS_SQL, {detail::pg_oid_array(partitions)})) {
      if (row.size() != 3) detail::unreadable("the catalog's partitions in another shape");
      if (const auto it = relations.find(oid_of(row[0])); it != relations.end())
        it->second.partition_of = {detail::pg_text(row[1]), detail::pg_text(row[2])};
    }
  std::map<std::pair<unsigned long, long>, std::string> column_names;
  if (!catalogs.empty())
    for (const auto& row : session.rows(COLUMNS_SQL, {detail::pg_oid_array(catalogs)})) {
      if (row.size() != 3) detail::unreadable("the catalog's columns in another shape");
      column_names[{oid_of(row[0]), std::stol(detail::pg_text(row[1]))}] = detail::pg_text(row[2]);
    }
  std::map<unsigned long, std::set<std::string>> used_columns;
  for (std::size_t i = 0; i < tree.groups.size(); ++i) {
    if (!kept[i]) continue;
    for (const detail::PgColumn& c : tree.groups[i].columns) {
      const unsigned long o = tree.relations[c.relation].oid;
      if (catalogs.count(o) == 0) continue;
      if (c.attno == 0) {
        // information_schema's own helpers read a column or two of the row they are handed.
        const auto fn = naming.functions.find(c.via);
        if (c.via != 0 && c.via < FIRST_OWN_OID && fn != naming.functions.end() &&
            fn->second.schema == "information_schema")
          continue;
        relations[o].all_columns = true;
        continue;
      }
      const auto name = column_names.find({o, c.attno});
      used_columns[o].insert(name == column_names.end() ? "#" + std::to_string(c.attno) : name->second);
    }
  }
  for (unsigned long o : order) {
    const auto it = relations.find(o);
    if (it == relations.end()) {
      out.unknown.push_back("a relation the catalog does not hold");
      continue;
    }
    Relation r = it->second;
    const std::set<std::string>& cols = used_columns[o];
    r.columns.assign(cols.begin(), cols.end());
    out.relations.push_back(std::move(r));
  }
  return out;
}

}  // namespace

BoundReads postgres_bound_reads(pq::Session& session, const std::string& sql, const std::string& name) {
  std::vector<std::string> trees;
  std::size_t held = 0;
  const detail::PgTypeFunctions types = detail::postgres_type_functions(session);
  // A type whose input or ordering is the database's own runs it as the server parses a literal of
  // it, before anything is judged: a query that may name one is not parsed at all, so that what
  // the model sees never depends on whether that function ran or what it raised.
  if (const auto type = detail::parse_time_type(types, sql)) {
    BoundReads out;
    out.functions = detail::type_functions(types, {*type}, true);
    if (out.functions.empty()) out.unknown.push_back("a query naming a type the database's own function parses");
    return out;
  }
  session.on_notice([&](const pq::Notice& n) {
    if (n.message != REWRITTEN_TREE) return;
    held += n.detail.size();
    if (held <= MAX_TREE_BYTES) trees.push_back(n.detail);
  });
  try {
    session.prepare(name, sql);
  } catch (const pq::ServerError& e) {
    session.on_notice(nullptr);
    throw PlanError(PlanError::Why::Failed, e.what());
  }
  session.on_notice(nullptr);
  session.rows(TREE_OFF);
  if (held > MAX_TREE_BYTES)
    detail::unreadable("its parse passes the " + std::to_string(MAX_TREE_BYTES >> 20) + " MiB qel reads of one");
  if (trees.empty()) throw PlanError(PlanError::Why::Failed, "no statement");
  if (trees.size() != 1) detail::unreadable("the server parsed it more than once");
  return named(session, detail::read_postgres_tree(detail::unwrapped_node_dump(trees[0]), false), types);
}

Value postgres_reads_value(const BoundReads& reads) {
  Value relations = Value::array();
  for (const Relation& r : reads.relations)
    relations.push_back(Value::array({r.schema, r.name, r.kind, r.oid, r.all_columns, r.columns, r.partition_of}));
  Value functions = Value::array();
  for (const Function& f : reads.functions)
    functions.push_back(
        Value::array({f.schema, f.name, f.kind, f.oid, f.volatility, f.language, f.extension, f.used, f.via}));
  return Value{{"relations", std::move(relations)}, {"functions", std::move(functions)}, {"unknown", reads.unknown}};
}

BoundReads postgres_reads_from(const Value& value) {
  const Value& relations = member(value, "relations");
  const Value& functions = member(value, "functions");
  const Value& unknown = member(value, "unknown");
  if (!relations.is_array() || !functions.is_array() || !unknown.is_array()) detail::unreadable("no reads");
  const auto text = [](const Value& v) {
    if (!v.is_string()) detail::unreadable("no reads");
    return v.get<std::string>();
  };
  const auto number = [](const Value& v) {
    if (!v.is_number_unsigned() && !v.is_number_integer()) detail::unreadable("no reads");
    return v.get<unsigned long>();
  };
  BoundReads out;
  for (const Value& r : relations) {
    if (!r.is_array() || r.size() != 7 || !r[4].is_boolean() || !r[5].is_array() || !r[6].is_array() ||
        (r[6].size() != 0 && r[6].size() != 2))
      detail::unreadable("no reads");
    Relation rel{"", text(r[0]), text(r[1]), text(r[2])};
    rel.oid = number(r[3]);
    rel.all_columns = r[4].get<bool>();
    for (const Value& c : r[5]) rel.columns.push_back(text(c));
    for (const Value& part : r[6]) rel.partition_of.push_back(text(part));
    out.relations.push_back(std::move(rel));
  }
  for (const Value& f : functions) {
    if (!f.is_array() || f.size() != 9 || !f[6].is_boolean() || !f[7].is_boolean()) detail::unreadable("no reads");
    Function fn{"", text(f[0]), text(f[1]), text(f[2])};
    fn.oid = number(f[3]);
    fn.volatility = text(f[4]);
    fn.language = text(f[5]);
    fn.extension = f[6].get<bool>();
    fn.used = f[7].get<bool>();
    fn.via = text(f[8]);
    out.functions.push_back(std::move(fn));
  }
  for (const Value& u : unknown) out.unknown.push_back(text(u));
  return out;
}

}  // namespace qel::utils::bound_reads
