// PostgreSQL's node trees, as the server writes them (nodeToString: "{QUERY :commandType 1 ...
// :rtable ({RANGETBLENTRY ... :relid 16384 :relkind r ...}) ...}"), read into what a statement
// names by OID. The reader holds no recursion: a tree nests as deep as the query the model wrote.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/text.hpp"
#include "qel/utils/bound_reads.hpp"
#include "qel/utils/bound_reads_detail.hpp"

namespace qel::utils::bound_reads::detail {

void unreadable(const std::string& why) { throw PlanError(PlanError::Why::Unreadable, why); }

namespace {

// ------------------------------------------------------------------ tokens and items

// One token of a dump: a bracket of a node or a list, or a word (a name, a number, a quoted
// string with its escapes read, "<>" for an empty field).
struct Tok {
  enum Kind { Open, Close, LParen, RParen, Word, Null } kind = Word;
  std::string text;
};

// The tokens of a dump, one at a time (a constant's bytes alone can number millions).
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}

  bool next(Tok& t) {
    // Only a blank, a newline or a tab separates, as the server reads: a carriage return is data.
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t')) ++i_;
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{' || c == '}' || c == '(' || c == ')') {
      t.kind = c == '{' ? Tok::Open : c == '}' ? Tok::Close : c == '(' ? Tok::LParen : Tok::RParen;
      t.text.assign(1, c);
      ++i_;
      return true;
    }
    t.kind = Tok::Word;
    t.text.clear();
    bool escaped = false;
    while (i_ < s_.size()) {
      const char d = s_[i_];
      if (d == ' ' || d == '\n' || d == '\t' || d == '{' || d == '}' || d == '(' || d == ')') break;
      if (d == '\\' && i_ + 1 < s_.size()) {
        t.text += s_[i_ + 1];
        i_ += 2;
        escaped = true;
        continue;
      }
      t.text += d;
      ++i_;
    }
    if (!escaped && t.text == "<>") {
      t.kind = Tok::Null;
      t.text.clear();
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// One value of the tree: a node with its fields, a list (its kind "i", "o", "b", "x" for numbers,
// "" for nodes and strings), a word, or nothing.
struct Item {
  enum Kind { Node, List, Word, Null } kind = Null;
  std::string text;  // a node's label, a list's kind, a word
  std::vector<std::pair<std::string, std::size_t>> fields;
  std::vector<std::size_t> elements;
};

// The dump as items; answers the index of its first value.
std::size_t parse_items(std::string_view dump, std::vector<Item>& items) {
  Tokens tokens(dump);
  struct Open {
    std::size_t item;
    bool labelled = false;
    std::string field;  // a node's field whose value comes next
    bool first = true;  // a list before its first element
  };
  std::vector<Open> stack;
  std::optional<std::size_t> root;
  // Hands a finished value to the container open around it.
  const auto attach = [&](std::size_t value) {
    if (stack.empty()) {
      if (root) unreadable("more than one value");
      root = value;
      return;
    }
    Open& top = stack.back();
    Item& into = items[top.item];
    if (into.kind == Item::Node) {
      into.fields.emplace_back(std::move(top.field), value);
      top.field.clear();
    } else {
      into.elements.push_back(value);
    }
  };
  Tok t;
  while (tokens.next(t)) {
    if (!stack.empty() && items[stack.back().item].kind == Item::Node) {
      Open& top = stack.back();
      if (!top.labelled) {
        if (t.kind != Tok::Word || t.text.empty()) unreadable("a node without its label");
        items[top.item].text = t.text;
        top.labelled = true;
        continue;
      }
      if (top.field.empty()) {
        if (t.kind == Tok::Close) {
          const std::size_t done = top.item;
          stack.pop_back();
          attach(done);
          continue;
        }
        if (t.kind != Tok::Word || t.text.size() < 2 || t.text[0] != ':') unreadable("a field without its name");
        top.field = t.text.substr(1);
        for (const auto& [name, value] : items[top.item].fields)
          if (name == top.field) unreadable("a node holding a field twice");
        if (top.field == "constvalue") {
          // A constant's value: its length and its bytes in brackets, or <>; none of it is read.
          Tok v;
          if (!tokens.next(v)) unreadable("a constant without its value");
          if (v.kind != Tok::Null) {
            Tok b;
            if (v.kind != Tok::Word || !tokens.next(b) || b.kind != Tok::Word || b.text != "[")
              unreadable("a constant's value in another form");
            while (tokens.next(b) && !(b.kind == Tok::Word && b.text == "]")) {
              if (b.kind != Tok::Word) unreadable("a constant's value in another form");
            }
            if (b.kind != Tok::Word || b.text != "]") unreadable("a constant's value left open");
          }
          items.push_back({Item::Null, "", {}, {}});
          attach(items.size() - 1);
        }
        continue;
      }
    } else if (!stack.empty()) {
      Open& top = stack.back();
      const bool first = top.first;
      top.first = false;
      if (t.kind == Tok::RParen) {
        const std::size_t done = top.item;
        stack.pop_back();
        attach(done);
        continue;
      }
      if (first && t.kind == Tok::Word && (t.text == "i" || t.text == "o" || t.text == "b" || t.text == "x")) {
        items[top.item].text = t.text;
        continue;
      }
    }
    // A value.
    if (t.kind == Tok::Open || t.kind == Tok::LParen) {
      items.push_back({t.kind == Tok::Open ? Item::Node : Item::List, "", {}, {}});
      stack.push_back({items.size() - 1, false, "", true});
    } else if (t.kind == Tok::Word || t.kind == Tok::Null) {
      items.push_back({t.kind == Tok::Word ? Item::Word : Item::Null, t.text, {}, {}});
      attach(items.size() - 1);
    } else {
      unreadable("a bracket out of place");
    }
  }
  if (!stack.empty() || !root) unreadable("a tree left open");
  return *root;
}

// ------------------------------------------------------------------ what the tree names

// The nodes a parsed, rewritten SELECT holds. Any other is no step of a query that only reads, or
// one this reader does not know: either way it is not read past.
const std::set<std::string, std::less<>>& KNOWN_NODES() {
  static const std::set<std::string, std::less<>> labels = {"QUERY",
                                                            "RANGETBLENTRY",
                                                            "RTEPERMISSIONINFO",
                                                            "ALIAS",
                                                            "RANGETBLREF",
                                                            "JOINEXPR",
                                                            "FROMEXPR",
                                                            "TARGETENTRY",
                                                            "VAR",
                                                            "CONST",
                                                            "PARAM",
                                                            "AGGREF",
                                                            "GROUPINGFUNC",
                                                            "WINDOWFUNC",
                                                            "SUBSCRIPTINGREF",
                                                            "FUNCEXPR",
                                                            "NAMEDARGEXPR",
                                                            "OPEXPR",
                                                            "DISTINCTEXPR",
                                                            "NULLIFEXPR",
                                                            "SCALARARRAYOPEXPR",
                                                            "BOOLEXPR",
                                                            "SUBLINK",
                                                            "FIELDSELECT",
                                                            "FIELDSTORE",
                                                            "RELABELTYPE",
                                                            "COERCEVIAIO",
                                                            "ARRAYCOERCEEXPR",
                                                            "CONVERTROWTYPEEXPR",
                                                            "COLLATEEXPR",
                                                            "CASEEXPR",
                                                            "CASEWHEN",
                                                            "CASETESTEXPR",
                                                            "ARRAYEXPR",
                                                            "ROWEXPR",
                                                            "ROWCOMPAREEXPR",
                                                            "COALESCEEXPR",
                                                            "MINMAXEXPR",
                                                            "SQLVALUEFUNCTION",
                                                            "XMLEXPR",
                                                            "NULLTEST",
                                                            "BOOLEANTEST",
                                                            "COERCETODOMAIN",
                                                            "COERCETODOMAINVALUE",
                                                            "SORTGROUPCLAUSE",
                                                            "GROUPINGSET",
                                                            "WINDOWCLAUSE",
                                                            "COMMONTABLEEXPR",
                                                            "CTESEARCHCLAUSE",
                                                            "CTECYCLECLAUSE",
                                                            "SETOPERATIONSTMT",
                                                            "RANGETBLFUNCTION",
                                                            "TABLESAMPLECLAUSE",
                                                            "TABLEFUNC"};
  return labels;
}

// The fields that hold a function's OID, an operator's, or a type's (one, or a list of them). An
// operator's own function (opfuncid) is named through the operator.
const std::set<std::string, std::less<>>& FUNCTION_FIELDS() {
  static const std::set<std::string, std::less<>> names = {
      "funcid", "hashfuncid", "negfuncid", "aggfnoid", "winfnoid", "tsmhandler", "startInRangeFunc", "endInRangeFunc"};
  return names;
}
const std::set<std::string, std::less<>>& OPERATOR_FIELDS() {
  static const std::set<std::string, std::less<>> names = {"opno", "opnos", "eqop", "sortop", "cycle_mark_neop"};
  return names;
}
const std::set<std::string, std::less<>>& TYPE_FIELDS() {
  static const std::set<std::string, std::less<>> names = {
      "vartype",      "consttype",        "paramtype",   "aggtype",      "aggtranstype",   "aggargtypes",
      "wintype",      "refcontainertype", "refelemtype", "refrestype",   "funcresulttype", "opresulttype",
      "resulttype",   "casetype",         "typeId",      "array_typeid", "element_typeid", "row_typeid",
      "coalescetype", "minmaxtype",       "type",        "coltypes",     "colTypes",       "ctecoltypes",
      "funccoltypes", "cycle_mark_type"};
  return names;
}

// How a query's outputs are grouped: with the group of what contains it (the statement itself, a
// subquery of an expression), or each output a group of its own (a subquery in FROM, a view),
// kept whoever reads it where the server computes every output (a set operation's branch, a CTE,
// which it may compute once for all its readers).
enum class Outputs { Inline, Separate, SeparateKept };

// A range table entry of a subquery (its rtekind).
constexpr long RTE_SUBQUERY = 1;

struct Rte {
  long kind = -1;
  std::optional<std::size_t> relation;
  std::optional<std::size_t> sub;  // the context of its query (a subquery, a view)
  std::vector<std::size_t> joins;  // a join's merged columns, one group each
  std::string ctename;
  long ctelevelsup = 0;
};

// A query of the tree, with what resolves a column reference made in it.
struct Ctx {
  std::optional<std::size_t> parent;
  std::vector<Rte> rtable;
  std::map<long, std::size_t> outputs;  // resno -> group
  std::map<std::string, std::size_t> ctes;
};

// A column reference, resolved once the whole tree is read.
struct Ref {
  std::size_t group;
  std::size_t ctx;
  long varno;
  long attno;
  unsigned long via;
};

class Walk {
 public:
  Walk(std::vector<Item>& items, PgTree& out) : items_(items), out_(out) { out_.groups.emplace_back(); }

  void run(std::size_t root, bool expression) {
    if (expression) {
      push(root, 0, std::nullopt);
    } else {
      const Item& list = items_[root];
      if (list.kind != Item::List || list.elements.size() != 1 || items_[list.elements[0]].text != "QUERY")
        unreadable("no tree of one query");
      todo_.push_back({list.elements[0], 0, std::nullopt, Outputs::Inline, {}});
    }
    while (!todo_.empty()) {
      Frame f = std::move(todo_.back());
      todo_.pop_back();
      visit(f);
    }
    resolve();
  }

 private:
  // A node still to read: its group, the query it is read in, and for a query how its outputs
  // are grouped and where it is bound (a range table entry's, or a CTE's).
  struct Frame {
    std::size_t item;
    std::size_t group;
    std::optional<std::size_t> ctx;
    Outputs outputs = Outputs::Inline;
    std::function<void(std::size_t)> bind{};
  };

  std::optional<std::size_t> field(const Item& node, std::string_view name) const {
    for (const auto& [key, value] : node.fields)
      if (key == name) return value;
    return std::nullopt;
  }
  [[noreturn]] static void wrong_kind(std::string_view name) {
    unreadable("a field holding a value of another kind (" + std::string(name) + ")");
  }
  // A field's word ("" where it is empty or absent).
  std::string word(const Item& node, std::string_view name) const {
    const auto at = field(node, name);
    if (!at || items_[*at].kind == Item::Null) return "";
    if (items_[*at].kind != Item::Word) wrong_kind(name);
    return items_[*at].text;
  }
  // A field holding a list (nullopt where it is empty or absent).
  std::optional<std::size_t> list(const Item& node, std::string_view name) const {
    const auto at = field(node, name);
    if (!at || items_[*at].kind == Item::Null) return std::nullopt;
    if (items_[*at].kind != Item::List) wrong_kind(name);
    return at;
  }
  // A field holding a query (nullopt where it is empty or absent).
  std::optional<std::size_t> query_of(const Item& node, std::string_view name) const {
    const auto at = field(node, name);
    if (!at || items_[*at].kind == Item::Null) return std::nullopt;
    if (items_[*at].kind != Item::Node || items_[*at].text != "QUERY") wrong_kind(name);
    return at;
  }
  long number(const Item& node, std::string_view name) const {
    const std::string w = word(node, name);
    if (w.empty()) return 0;
    try {
      return std::stol(w);
    } catch (const std::exception&) {
      unreadable("no number in " + std::string(name));
    }
  }
  static unsigned long oid(const std::string& w) {
    if (w.empty() ||
        !std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      unreadable("no OID: " + w);
    return std::stoul(w);
  }
  // The OIDs of a field: one word, or a list of them.
  std::vector<unsigned long> oids(const std::string& name, std::size_t at) const {
    const Item& v = items_[at];
    if (v.kind == Item::Word) return {oid(v.text)};
    if (v.kind == Item::Null) return {};
    if (v.kind != Item::List) wrong_kind(name);
    std::vector<unsigned long> out;
    for (std::size_t e : v.elements) {
      if (items_[e].kind != Item::Word) wrong_kind(name);
      out.push_back(oid(items_[e].text));
    }
    return out;
  }
  bool empty_field(const Item& node, std::string_view name) const {
    const auto at = field(node, name);
    if (!at) return true;
    const Item& v = items_[*at];
    return v.kind == Item::Null || (v.kind == Item::List && v.elements.empty());
  }

  void push(std::size_t item, std::size_t group, std::optional<std::size_t> ctx) {
    if (items_[item].kind == Item::Node || items_[item].kind == Item::List)
      todo_.push_back({item, group, ctx, Outputs::Inline, {}});
  }
  void push_field(const Item& node, std::string_view name, std::size_t group, std::optional<std::size_t> ctx) {
    if (const auto at = field(node, name)) push(*at, group, ctx);
  }

  std::size_t new_group(bool forced) {
    out_.groups.emplace_back();
    out_.groups.back().forced = forced;
    return out_.groups.size() - 1;
  }

  void visit(const Frame& f) {
    const Item& it = items_[f.item];
    if (it.kind == Item::List) {
      for (std::size_t e : it.elements) push(e, f.group, f.ctx);
      return;
    }
    if (it.kind != Item::Node) return;
    if (KNOWN_NODES().count(it.text) == 0) {
      out_.unknown.push_back("PostgreSQL's " + it.text + ", which qel does not read");
      return;
    }
    if (it.text == "QUERY") return query(f);
    PgGroup& g = out_.groups[f.group];
    for (const auto& [name, at] : it.fields) {
      if (FUNCTION_FIELDS().count(name) != 0) {
        for (unsigned long o : oids(name, at))
          if (o != 0) out_.groups[f.group].functions.push_back(o);
      } else if (OPERATOR_FIELDS().count(name) != 0) {
        for (unsigned long o : oids(name, at))
          if (o != 0) out_.groups[f.group].operators.push_back(o);
      } else if (TYPE_FIELDS().count(name) != 0) {
        for (unsigned long o : oids(name, at))
          if (o != 0) out_.types.insert(o);
      }
    }
    if (word(it, "funcretset") == "true" || word(it, "opretset") == "true") g.forced = true;
    if (it.text == "VAR") {
      if (!f.ctx) unreadable("a column outside any query");
      refs_.push_back(
          {f.group, ancestor(*f.ctx, number(it, "varlevelsup")), number(it, "varno"), number(it, "varattno"), 0});
      return;
    }
    if (it.text == "SQLVALUEFUNCTION" && word(it, "type") == "19") {
      // CURRENT_USER, SESSION_USER, CURRENT_CATALOG and their kin: the session's names (of type
      // name); the clock's values are dates and times.
      static const std::map<std::string, std::string, std::less<>> NAMES = {
          {"9", "current_role"},  {"10", "current_user"},    {"11", "user"},
          {"12", "session_user"}, {"13", "current_catalog"}, {"14", "current_schema"}};
      const auto name = NAMES.find(word(it, "op"));
      out_.groups[f.group].session.push_back(name == NAMES.end() ? "the session's name" : name->second);
      return;
    }
    if (it.text == "SUBLINK") {
      if (const auto sub = query_of(it, "subselect")) todo_.push_back({*sub, f.group, f.ctx, Outputs::Inline, {}});
      push_field(it, "testexpr", f.group, f.ctx);
      return;
    }
    for (const auto& [name, at] : it.fields) {
      if (it.text == "FUNCEXPR" && name == "args" && items_[at].kind == Item::List) {
        // A whole row handed to a function alone is told apart: information_schema's own helpers
        // take one and read a column or two of it.
        const unsigned long fn = oid(word(it, "funcid"));
        for (std::size_t e : items_[at].elements) {
          const Item& arg = items_[e];
          if (arg.kind == Item::Node && arg.text == "VAR" && number(arg, "varattno") == 0 && f.ctx) {
            refs_.push_back({f.group, ancestor(*f.ctx, number(arg, "varlevelsup")), number(arg, "varno"), 0, fn});
            out_.types.insert(oid(word(arg, "vartype")));
          } else {
            push(e, f.group, f.ctx);
          }
        }
        continue;
      }
      push(at, f.group, f.ctx);
    }
  }

  std::size_t ancestor(std::size_t ctx, long levels) const {
    for (long i = 0; i < levels; ++i) {
      if (!ctxs_[ctx].parent) unreadable("a reference past the outermost query");
      ctx = *ctxs_[ctx].parent;
    }
    return ctx;
  }

  void query(const Frame& f) {
    const Item& q = items_[f.item];
    const std::size_t c = ctxs_.size();
    ctxs_.push_back({f.ctx, {}, {}, {}});
    if (f.bind) f.bind(c);
    const long command = number(q, "commandType");
    if (command >= 2 && command <= 5)
      out_.unknown.push_back("a write");
    else if (command != 1)
      out_.unknown.push_back("a statement qel does not run");
    if (!empty_field(q, "utilityStmt")) out_.unknown.push_back("a statement qel does not run");
    if (!empty_field(q, "rowMarks")) out_.unknown.push_back("a lock of rows");
    const bool setop = !empty_field(q, "setOperations");
    const bool distinct = !empty_field(q, "distinctClause");
    const std::size_t g = f.group;
    // The range table: each entry's relation, and the queries it holds.
    if (const auto rtable = list(q, "rtable")) {
      for (std::size_t e : items_[*rtable].elements) {
        const Item& rte = items_[e];
        if (rte.kind != Item::Node || rte.text != "RANGETBLENTRY") unreadable("a range table entry in another form");
        Rte info;
        info.kind = number(rte, "rtekind");
        const std::size_t index = ctxs_[c].rtable.size();
        if (const unsigned long relid = oid(word(rte, "relid").empty() ? "0" : word(rte, "relid")); relid != 0) {
          const std::string kind = word(rte, "relkind");
          out_.relations.push_back({relid, kind.empty() ? 'r' : kind[0], word(rte, "inh") == "true"});
          info.relation = out_.relations.size() - 1;
        }
        for (const auto& [name, at] : rte.fields)
          if (TYPE_FIELDS().count(name) != 0)
            for (unsigned long o : oids(name, at))
              if (o != 0) out_.types.insert(o);
        const auto sub = query_of(rte, "subquery");
        if (info.kind == RTE_SUBQUERY && !sub) unreadable("a subquery range table entry without its query");
        if (sub) {
          todo_.push_back({*sub, g, c, setop ? Outputs::SeparateKept : Outputs::Separate,
                           [this, c, index](std::size_t made) { ctxs_[c].rtable[index].sub = made; }});
        }
        if (const auto joins = list(rte, "joinaliasvars")) {
          for (std::size_t j : items_[*joins].elements) {
            const std::size_t jg = new_group(false);
            info.joins.push_back(jg);
            push(j, jg, c);
          }
        }
        info.ctename = word(rte, "ctename");
        info.ctelevelsup = number(rte, "ctelevelsup");
        for (const char* part : {"functions", "tablefunc", "values_lists", "tablesample", "securityQuals"})
          push_field(rte, part, g, c);
        ctxs_[c].rtable.push_back(std::move(info));
      }
    }
    if (const auto ctes = list(q, "cteList")) {
      for (std::size_t e : items_[*ctes].elements) {
        const Item& cte = items_[e];
        if (cte.kind != Item::Node || cte.text != "COMMONTABLEEXPR") unreadable("a CTE in another form");
        const std::string name = word(cte, "ctename");
        if (const auto sub = query_of(cte, "ctequery"))
          todo_.push_back(
              {*sub, g, c, Outputs::SeparateKept, [this, c, name](std::size_t made) { ctxs_[c].ctes[name] = made; }});
        for (const auto& [fname, at] : cte.fields) {
          if (TYPE_FIELDS().count(fname) != 0)
            for (unsigned long o : oids(fname, at))
              if (o != 0) out_.types.insert(o);
          if (fname == "search_clause" || fname == "cycle_clause") push(at, g, c);
        }
      }
    }
    // A write's outputs are what it returns (a CTE that deletes and returns its rows).
    const char* outputs = command == 1 ? "targetList" : "returningList";
    if (const auto targets = list(q, outputs)) {
      for (std::size_t e : items_[*targets].elements) {
        const Item& te = items_[e];
        if (te.kind != Item::Node || te.text != "TARGETENTRY") unreadable("an output in another form");
        std::size_t tg = g;
        if (f.outputs != Outputs::Inline) {
          tg = new_group(f.outputs == Outputs::SeparateKept || setop || distinct || number(te, "ressortgroupref") != 0);
          ctxs_[c].outputs[number(te, "resno")] = tg;
        }
        push_field(te, "expr", tg, c);
      }
    }
    for (const auto& [name, at] : q.fields) {
      if (name == "rtable" || name == "cteList" || name == outputs || name == "utilityStmt" || name == "rowMarks" ||
          name == "rteperminfos" || name == "constraintDeps")
        continue;
      push(at, g, c);
    }
  }

  // The groups a reference to output `attno` of a query's context reads (0: all of them).
  void outputs_of(std::size_t sub, long attno, std::vector<std::size_t>& into) const {
    const Ctx& s = ctxs_[sub];
    if (attno == 0) {
      for (const auto& [resno, group] : s.outputs) into.push_back(group);
      return;
    }
    const auto it = s.outputs.find(attno);
    if (it == s.outputs.end()) unreadable("a reference to an output no query gives");
    into.push_back(it->second);
  }

  void resolve() {
    for (const Ref& r : refs_) {
      const Ctx& ctx = ctxs_[r.ctx];
      if (r.varno < 1 || static_cast<std::size_t>(r.varno) > ctx.rtable.size())
        unreadable("a reference to no range table entry");
      const Rte& rte = ctx.rtable[static_cast<std::size_t>(r.varno) - 1];
      PgGroup& g = out_.groups[r.group];
      std::vector<std::size_t> reads;
      if (rte.relation && !rte.sub) g.columns.push_back({*rte.relation, r.attno, r.via});
      if (rte.sub) outputs_of(*rte.sub, r.attno, reads);
      if (!rte.joins.empty()) {
        if (r.attno == 0) {
          reads.insert(reads.end(), rte.joins.begin(), rte.joins.end());
        } else {
          if (r.attno < 0 || static_cast<std::size_t>(r.attno) > rte.joins.size())
            unreadable("a reference to a join's column it does not have");
          reads.push_back(rte.joins[static_cast<std::size_t>(r.attno) - 1]);
        }
      }
      if (!rte.ctename.empty()) {
        const Ctx& home = ctxs_[ancestor(r.ctx, rte.ctelevelsup)];
        const auto it = home.ctes.find(rte.ctename);
        if (it == home.ctes.end()) unreadable("a reference to a CTE no query defines");
        outputs_of(it->second, r.attno, reads);
      }
      for (std::size_t read : reads) out_.groups[r.group].refs.push_back(read);
    }
  }

  std::vector<Item>& items_;
  PgTree& out_;
  std::vector<Frame> todo_;
  std::vector<Ctx> ctxs_;
  std::vector<Ref> refs_;
};

}  // namespace

PgTree read_postgres_tree(std::string_view dump, bool expression) {
  std::vector<Item> items;
  const std::size_t root = parse_items(dump, items);
  PgTree out;
  Walk(items, out).run(root, expression);
  return out;
}

}  // namespace qel::utils::bound_reads::detail
