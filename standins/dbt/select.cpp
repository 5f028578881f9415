/*
 * Turns selection arguments into a set of unique ids and puts such a set in running order.
 * select_ids flattens the project into a Graph of items and edges, then expression splits each
 * argument into criteria, one_criterion parses and resolves each of them, and matches tests a
 * single item. Graph operators are applied per criterion, before criteria are intersected or
 * united. Tests are pulled in only after the whole expression is known, and exclusions are worked
 * out the same way and subtracted last. topo_order is independent of the Graph and reads
 * dependencies from the project again.
 */
#include "select.hpp"

#include <deque>
#include <map>
#include <optional>

#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using qel::Value;
namespace text = qel::text;

namespace {

// Nodes and sources in one shape, so that matches can test either. build_graph fills it by
// position, so a field added or moved here must be added or moved in both of its push_back calls.
struct Item {
  std::string uid, name, ofp, resource_type, package;
  std::vector<std::string> fqn, tags;
  Value config;
  std::string source_name, table;  // sources
  std::string test_type;           // unit, generic or singular
};

// Edges are keyed by unique id. A source has no entry in `parents`, and an id nothing depends on
// has none in `children`, so look ids up with find.
struct Graph {
  std::vector<Item> items;
  std::map<std::string, std::vector<std::string>> parents, children;
};

Graph build_graph(const Project& p) {
  Graph g;
  for (const auto& n : p.nodes) {
    // Empty for whatever is not a test, which is how matches knows to refuse test_type: for it.
    std::string test_type = n.resource_type == "unit_test" ? "unit"
                            : n.resource_type != "test"    ? ""
                            : n.test_metadata.is_object()  ? "generic"
                                                           : "singular";
    g.items.push_back({n.uid, n.name, n.ofp, n.resource_type, n.package, n.fqn, n.tags, n.config, "", "", test_type});
    g.parents[n.uid] = n.depends_on;
    // The project stores only the upward edges; the downward ones are made here by inversion.
    for (const auto& d : n.depends_on) g.children[d].push_back(n.uid);
  }
  for (const auto& s : p.sources) {
    g.items.push_back({s.uid, s.name, s.ofp, "source", s.package, s.fqn, s.tags, s.config, s.source_name, s.name, ""});
  }
  return g;
}

// Accepts a glob on the last segment alone, or a match of the leading parts. With the fqn shop,
// staging, stg_orders, the selector stg_* succeeds on the last segment, and shop.staging succeeds
// as a prefix.
bool fqn_selected(const std::vector<std::string>& fqn, const std::string& sel) {
  if (fqn.empty()) return false;
  if (qel::paths::fnmatch(fqn.back(), sel)) return true;
  std::vector<std::string> flat;
  for (const auto& seg : fqn) {
    // A segment may itself hold dots, and the selector is split at dots too, so both sides must be
    // cut the same way to line up.
    for (const auto& x : text::split(seg, ".")) flat.push_back(x);
  }
  auto parts = text::split(sel, ".");
  if (flat.size() < parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A lone * takes whatever remains, but the length check above still applies: a.b.* needs at
    // least three flattened parts.
    if (parts[i] == "*") return true;
    if (parts[i] == flat[i] || qel::paths::fnmatch(flat[i], parts[i])) continue;
    return false;
  }
  return true;
}

// A selector names a node by its fqn with the package first, or without it, as a folder of any
// package does (`staging` selects every node under models/staging/).
bool fqn_matches(const std::vector<std::string>& fqn, const std::string& sel) {
  return fqn_selected(fqn, sel) || (fqn.size() > 1 && fqn_selected({fqn.begin() + 1, fqn.end()}, sel));
}

// Gives config values the form they have on the command line: strings without quotes, booleans as
// true or false.
std::string value_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return qel::text_form(v);
}

// Tests one item against one criterion, without graph operators. `arg` is used by config alone and
// holds the dotted key. An unknown method would simply match nothing here, so one_criterion
// rejects it beforehand.
bool matches(const Item& it, const std::string& method, const std::string& arg, const std::string& value) {
  // names and dotted paths reach nodes only; sources are named through source:
  if (method == "fqn") return it.resource_type != "source" && fqn_matches(it.fqn, value);
  if (method == "path") {
    std::string v = qel::paths::normpath(value);
    if (v == ".") return true;
    // The added slash keeps models/stag from taking in models/staging.
    return it.ofp == v || text::starts_with(it.ofp, v + "/") || qel::paths::fnmatch(it.ofp, v);
  }
  if (method == "file") return it.resource_type != "source" && qel::paths::fnmatch(qel::paths::basename(it.ofp), value);
  if (method == "tag") {
    for (const auto& t : it.tags) {
      if (qel::paths::fnmatch(t, value)) return true;
    }
    return false;
  }
  if (method == "source") {
    if (it.resource_type != "source") return false;
    // One part names the source, two the source and table, three the package, source and table.
    // Parts not given stay at *, so raw selects every table of the source raw.
    auto parts = text::split(value, ".");
    std::string pkg = "*", src = "*", tbl = "*";
    if (parts.size() == 1) {
      src = parts[0];
    } else if (parts.size() == 2) {
      src = parts[0];
      tbl = parts[1];
    } else if (parts.size() == 3) {
      pkg = parts[0];
      src = parts[1];
      tbl = parts[2];
    } else {
      return false;
    }
    return qel::paths::fnmatch(it.package, pkg) && qel::paths::fnmatch(it.source_name, src) &&
           qel::paths::fnmatch(it.table, tbl);
  }
  if (method == "resource_type") return it.resource_type == value;
  if (method == "test_type") {
    if (it.test_type.empty()) return false;
    // The value data covers both generic and singular tests.
    return value == it.test_type || (value == "data" && it.test_type != "unit");
  }
  if (method == "config") {
    if (!it.config.is_object()) return false;
    Value cur = it.config;
    // Steps down one object per key: config.meta.owner looks up meta, then owner inside it, and a
    // missing key at either step means no match.
    for (const auto& key : text::split(arg, ".")) {
      if (!cur.is_object() || !cur.contains(key)) return false;
      cur = cur[key];
    }
    if (cur.is_array()) {
      // A list matches when one of its elements equals the value.
      for (const auto& x : cur) {
        if (value_text(x) == value) return true;
      }
      return false;
    }
    if (cur.is_boolean()) return text::ascii_lower(value) == value_text(cur);
    return value_text(cur) == value;
  }
  return false;
}

// Breadth-first, so each id is first reached by its shortest path and the depth limit holds for
// it. The start is not put in the result unless a cycle leads back to it, and no depth means no
// limit.
std::set<std::string> walk(const Graph& g, const std::string& start, bool up, std::optional<int> depth) {
  std::set<std::string> out;
  std::deque<std::pair<std::string, int>> q{{start, 0}};
  const auto& edges = up ? g.parents : g.children;
  while (!q.empty()) {
    auto [cur, d] = q.front();
    q.pop_front();
    // An id at the limit is kept but not expanded: with depth 1 the start, at 0, is expanded and
    // its neighbours, at 1, are not.
    if (depth && d >= *depth) continue;
    auto it = edges.find(cur);
    if (it == edges.end()) continue;
    for (const auto& nx : it->second) {
      // Only the first arrival is queued, which also ends the walk on a cycle.
      if (out.insert(nx).second) q.emplace_back(nx, d + 1);
    }
  }
  return out;
}

std::set<std::string> one_criterion(const Graph& g, const std::string& raw) {
  // The value is matched lazily so that a trailing + and its digits go to the children group. For
  // 2+tag:daily+1 the groups are pd 2, method tag, value daily and cd 1.
  static const qel::Regex re(
      R"re(^(?P<cp>@)?(?P<parents>(?P<pd>\d*)\+)?(?:(?P<method>[\w.]+):)?(?P<value>.*?)(?P<children>\+(?P<cd>\d*))?$)re");
  auto m = re.fullmatch(raw);
  if (!m) return {};
  std::string method = m->named("method").value_or("");
  std::string value = m->named("value").value_or("");
  std::string arg;
  if (method.empty()) {
    // Without a method the shape of the value decides: a slash or leading dot means a path, a
    // known extension a file, and the rest a name.
    bool path_like = value.find('/') != std::string::npos || text::starts_with(value, ".");
    if (path_like) {
      method = "path";
    } else if (text::ends_with(text::ascii_lower(value), ".sql") || text::ends_with(text::ascii_lower(value), ".csv") ||
               text::ends_with(text::ascii_lower(value), ".py")) {
      method = "file";
    } else {
      method = "fqn";
    }
  } else if (text::starts_with(method, "config.")) {
    // For config.materialized:table the method arrives as config.materialized; cutting its first
    // seven characters leaves the key materialized.
    arg = method.substr(7);
    method = "config";
  }
  static const std::set<std::string> known = {"fqn",    "path",   "file",      "tag",
                                              "source", "config", "test_type", "resource_type"};
  if (!known.count(method)) {
    throw DbtError("Runtime Error\n  '" + method + "' is not a valid method name");
  }
  static const std::set<std::string> resource_types = {"model",     "seed",   "snapshot", "test",
                                                       "unit_test", "source", "analysis"};
  if (method == "resource_type" && !resource_types.count(value)) {
    throw DbtError("Runtime Error\n  '" + value + "' is not a valid resource type");
  }
  if (method == "test_type" && value != "unit" && value != "data" && value != "generic" && value != "singular") {
    throw DbtError("Runtime Error\n  Invalid test type selector " + value +
                   ": expected \"generic\", \"singular\", \"unit\", or \"data\"");
  }
  std::set<std::string> base;
  for (const auto& it : g.items) {
    if (matches(it, method, arg, value)) base.insert(it.uid);
  }
  // Operators start from the matched ids only. Growing a copy keeps the loop over `base` from also
  // walking from what it has just added.
  std::set<std::string> out = base;
  auto depth = [](const std::optional<std::string>& d) -> std::optional<int> {
    // A bare + has no digits and means no limit.
    if (!d || d->empty()) return std::nullopt;
    return std::stoi(*d);
  };
  bool cp = m->named("cp").has_value();
  for (const auto& uid : base) {
    if (m->named("parents")) {
      for (const auto& x : walk(g, uid, true, depth(m->named("pd")))) out.insert(x);
    }
    if (m->named("children") || cp) {
      auto kids = walk(g, uid, false, cp ? std::nullopt : depth(m->named("cd")));
      for (const auto& x : kids) out.insert(x);
      // The @ operator adds every descendant, then the ancestors of the whole family, so the other
      // parents of each descendant come along too. It ignores a number given after a trailing +.
      if (cp) {
        std::set<std::string> family = kids;
        family.insert(uid);
        for (const auto& k : family) {
          for (const auto& x : walk(g, k, true, std::nullopt)) out.insert(x);
        }
      }
    }
  }
  return out;
}

// Whitespace unites and commas intersect: "a,b c" gives what a and b share, plus c. `unmatched`
// collects criteria that are empty on their own; two that match but do not overlap are not
// reported.
std::set<std::string> expression(const Graph& g, const std::vector<std::string>& values,
                                 std::vector<std::string>* unmatched = nullptr) {
  std::set<std::string> out;
  for (const auto& v : values) {
    for (const auto& token : text::split_ws(v)) {
      // Unset means no criterion was seen yet, which differs from an intersection that has become
      // empty.
      std::optional<std::set<std::string>> inter;
      for (const auto& part : text::split(token, ",")) {
        if (part.empty()) continue;
        auto s = one_criterion(g, part);
        if (s.empty() && unmatched) unmatched->push_back(part);
        if (!inter) {
          inter = s;
        } else {
          std::set<std::string> keep;
          for (const auto& x : *inter) {
            if (s.count(x)) keep.insert(x);
          }
          inter = keep;
        }
      }
      if (inter) out.insert(inter->begin(), inter->end());
    }
  }
  return out;
}

// Tests whose tested node is in `set` join it.
void add_eager_tests(const Project& p, std::set<std::string>& set) {
  for (const auto& n : p.nodes) {
    if (n.resource_type == "unit_test" && set.count(n.attached_node.value_or(""))) set.insert(n.uid);
    if (n.resource_type != "test") continue;
    // One dependency in the set is enough, so a test relating orders to customers comes in with
    // either.
    for (const auto& d : n.depends_on) {
      if (set.count(d)) {
        set.insert(n.uid);
        break;
      }
    }
  }
}

}  // namespace

std::set<std::string> select_ids(const Project& p, const std::vector<std::string>& select,
                                 const std::vector<std::string>& exclude, std::vector<std::string>* unmatched) {
  Graph g = build_graph(p);
  std::set<std::string> chosen;
  // Only a missing selection means everything; one that matches nothing gives an empty set.
  if (select.empty()) {
    for (const auto& it : g.items) chosen.insert(it.uid);
  } else {
    chosen = expression(g, select, unmatched);
    add_eager_tests(p, chosen);
  }
  if (!exclude.empty()) {
    std::set<std::string> out = expression(g, exclude);
    // Excluding a model also excludes the tests that touch it, even those that a selected model
    // brought in.
    add_eager_tests(p, out);
    for (const auto& x : out) chosen.erase(x);
  }
  return chosen;
}

std::vector<std::string> topo_order(const Project& p, const std::set<std::string>& ids) {
  std::vector<std::string> order;
  std::set<std::string> done;
  std::vector<std::string> pending(ids.begin(), ids.end());  // sorted by unique id
  // Kahn's algorithm over the selected nodes, ties taken in unique-id order.
  std::map<std::string, int> indeg;
  for (const auto& uid : pending) {
    int d = 0;
    if (const Node* n = p.find_node(uid)) {
      // Only dependencies inside `ids` are counted; one left out of the selection will never be
      // emitted, and counting it would hold its dependents back for good.
      for (const auto& dep : n->depends_on) d += ids.count(dep) ? 1 : 0;
    }
    indeg[uid] = d;
  }
  std::set<std::string> ready;
  for (const auto& [uid, d] : indeg) {
    if (d == 0) ready.insert(uid);
  }
  std::map<std::string, std::vector<std::string>> kids;
  for (const auto& uid : pending) {
    if (const Node* n = p.find_node(uid)) {
      for (const auto& dep : n->depends_on) {
        if (ids.count(dep)) kids[dep].push_back(uid);
      }
    }
  }
  while (!ready.empty()) {
    // The set is ordered, so its first element is the smallest unique id that is ready. Ids on a
    // cycle never reach zero and do not appear in the result.
    std::string cur = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(cur);
    for (const auto& k : kids[cur]) {
      if (--indeg[k] == 0) ready.insert(k);
    }
  }
  return order;
}

}  // namespace dbt_standin
