// Which columns of a catalog's table function reach a DuckDB query's answer: the plan refers to a
// child's columns by their positions, so each operator's columns are followed from the scans up.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/utils/bound_reads_detail.hpp"

namespace qel::utils::bound_reads::detail {

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

namespace {

// A scanned column: the scan's number and the column's name.
using Cols = std::set<std::pair<std::size_t, std::string>>;

// A scanned column as it stands: no value of another row computed into it (an aggregate, a window).
using Direct = std::optional<std::pair<std::size_t, std::string>>;

// What an operator's columns carry of the scans below it, by position; when `opaque`, any of its
// columns may carry any of `all`. `direct`: each column that is a scan's column as it stands, in
// rows that each come of one row of that scan.
struct Lineage {
  bool opaque = false;
  std::vector<Cols> cols;
  std::vector<Direct> direct;
  Cols all;

  Cols at(std::size_t i) const { return opaque || i >= cols.size() ? all : cols[i]; }
  Direct direct_at(std::size_t i) const { return opaque || i >= direct.size() ? Direct() : direct[i]; }
  void add(Cols c, Direct d = std::nullopt) {
    all.insert(c.begin(), c.end());
    cols.push_back(std::move(c));
    direct.push_back(std::move(d));
  }
  // The same columns, none of them as it stands any longer.
  Lineage mixed() const {
    Lineage out = *this;
    for (Direct& d : out.direct) d.reset();
    return out;
  }
  static Lineage opaque_of(const std::vector<Lineage>& children) {
    Lineage out;
    out.opaque = true;
    for (const Lineage& c : children) out.all.insert(c.all.begin(), c.all.end());
    return out;
  }
};

// The positions an expression refers to; false when it refers to something that cannot be told
// apart (a column of an outer query, a subquery).
bool refs_of(const Value& expr, std::set<std::size_t>& out) {
  if (expr.is_array()) {
    bool exact = true;
    for (const Value& item : expr) exact = refs_of(item, out) && exact;
    return exact;
  }
  if (!expr.is_object()) return true;
  const std::string kind = text_of(member(expr, "expression_class"));
  if (kind == "BOUND_REF") {
    if (const auto at = as_whole_number(member(expr, "index")); at && *at >= 0) {
      out.insert(static_cast<std::size_t>(*at));
      return true;
    }
    return false;
  }
  if (kind == "BOUND_COLUMN_REF" || kind == "BOUND_SUBQUERY" || text_of(member(expr, "type")).starts_with("LOGICAL_"))
    return false;
  bool exact = true;
  for (const auto& item : expr.items())
    if (item.value().is_structured()) exact = refs_of(item.value(), out) && exact;
  return exact;
}

// The positions of a projection map (empty: every column, in order).
std::optional<std::vector<std::size_t>> positions(const Value& map) {
  if (!map.is_array() || map.empty()) return std::nullopt;
  std::vector<std::size_t> out;
  for (const Value& m : map) out.push_back(static_cast<std::size_t>(as_whole_number(m).value_or(-1)));
  return out;
}

Lineage mapped(const Lineage& in, const Value& map) {
  const auto at = positions(map);
  if (!at || in.opaque) return in;
  Lineage out;
  for (const std::size_t i : *at) out.add(in.at(i), in.direct_at(i));
  return out;
}

std::size_t width_of(const Value& types) { return types.is_array() ? types.size() : 0; }

// An expression under the casts the binder puts around it.
const Value& uncast(const Value& expr) {
  const Value* at = &expr;
  while (text_of(member(*at, "expression_class")) == "BOUND_CAST") at = &member(*at, "child");
  return *at;
}

// The text of a constant that is not null, under its casts.
std::optional<std::string> constant_text(const Value& expr) {
  const Value& c = uncast(expr);
  if (text_of(member(c, "expression_class")) != "BOUND_CONSTANT") return std::nullopt;
  const Value& value = member(c, "value");
  if (member(value, "is_null") != false || !member(value, "value").is_string()) return std::nullopt;
  return member(value, "value").get<std::string>();
}

// The conjuncts of a filter's expressions (its list, and AND's children within it).
void conjuncts(const Value& exprs, std::vector<const Value*>& out) {
  if (exprs.is_array()) {
    for (const Value& e : exprs) conjuncts(e, out);
    return;
  }
  if (text_of(member(exprs, "type")) == "CONJUNCTION_AND") {
    conjuncts(member(exprs, "children"), out);
    return;
  }
  out.push_back(&exprs);
}

class Flow {
 public:
  explicit Flow(const std::map<const Value*, std::size_t>& gets) : gets_(gets) {}

  // The names of table_name that a filter keeps, by scan (see kept_table_names).
  std::map<std::size_t, std::set<std::string>> kept(const Value& root) {
    of(root);
    std::map<std::size_t, std::set<std::string>> out;
    for (const auto& [number, names] : kept_)
      if (shared_.count(number) == 0) out[number] = names;
    return out;
  }

  std::map<std::size_t, std::optional<std::set<std::string>>> run(const Value& root) {
    use(of(root).all);
    std::map<std::size_t, std::optional<std::set<std::string>>> out;
    for (const auto& get : gets_) {
      const std::size_t number = get.second;
      if (unfollowed_) {
        out[number] = std::nullopt;
      } else {
        out[number] = used_[number];
      }
    }
    return out;
  }

 private:
  void use(const Cols& cols) {
    for (const auto& [number, name] : cols) used_[number].insert(name);
  }

  // The scan whose table_name column alone `expr` (under its casts) is, in `in`.
  std::optional<std::size_t> table_name_of(const Value& expr, const Lineage& in) {
    const Value& ref = uncast(expr);
    if (text_of(member(ref, "expression_class")) != "BOUND_REF") return std::nullopt;
    const auto at = as_whole_number(member(ref, "index"));
    if (!at || *at < 0) return std::nullopt;
    const Direct d = in.direct_at(static_cast<std::size_t>(*at));
    if (!d || d->second != "table_name") return std::nullopt;
    return d->first;
  }

  // A filter's conjuncts that keep a scan's rows to named relations: table_name = 'x', or
  // table_name IN ('x', ...).
  void keep_names(const Value& exprs, const Lineage& in) {
    std::vector<const Value*> parts;
    conjuncts(exprs, parts);
    for (const Value* part : parts) {
      const std::string type = text_of(member(*part, "type"));
      std::optional<std::size_t> scan;
      std::set<std::string> names;
      bool constants = true;
      if (type == "COMPARE_EQUAL") {
        for (const auto& [ref, other] : {std::pair{"left", "right"}, std::pair{"right", "left"}}) {
          const auto s = table_name_of(member(*part, ref), in);
          const auto c = constant_text(member(*part, other));
          if (s && c) {
            scan = s;
            names.insert(*c);
          }
        }
      } else if (type == "COMPARE_IN") {
        const Value& children = member(*part, "children");
        if (!children.is_array() || children.size() < 2) continue;
        scan = table_name_of(children[0], in);
        for (std::size_t i = 1; i < children.size(); ++i) {
          const auto c = constant_text(children[i]);
          constants = constants && c.has_value();
          if (c) names.insert(*c);
        }
      }
      if (!scan || !constants || names.empty()) continue;
      // Two such conjuncts keep what both name; either alone keeps no more than it names.
      auto [at, fresh] = kept_.emplace(*scan, names);
      if (!fresh) {
        std::set<std::string> both;
        for (const std::string& n : names)
          if (at->second.count(n) != 0) both.insert(n);
        at->second = std::move(both);
      }
    }
  }

  // What an expression carries of `in`; what it cannot tell apart, all of it.
  Cols carried(const Value& expr, const Lineage& in) {
    std::set<std::size_t> at;
    if (!refs_of(expr, at)) return in.all;
    Cols out;
    for (const std::size_t i : at) {
      const Cols c = in.at(i);
      out.insert(c.begin(), c.end());
    }
    return out;
  }

  Lineage of(const Value& op) {
    const std::string type = text_of(member(op, "type"));
    const Value& children = member(op, "children");
    std::vector<Lineage> in;
    if (type == "LOGICAL_MATERIALIZED_CTE" || type == "LOGICAL_RECURSIVE_CTE") {
      // The definition first: what refers to it below its consumer reads its columns.
      if (!children.is_array() || children.size() != 2) return broken({});
      const auto cte = as_whole_number(member(op, "table_index"));
      ++in_cte_;
      in.push_back(of(children[0]));
      --in_cte_;
      if (cte) ctes_[*cte] = in[0];
      in.push_back(of(children[1]));
      if (type == "LOGICAL_MATERIALIZED_CTE") return in[1];
      // A recursion's columns may come round again from either part.
      Lineage out = Lineage::opaque_of(in);
      if (cte) ctes_[*cte] = out;
      return out;
    }
    if (children.is_array())
      for (const Value& child : children) in.push_back(of(child));
    const Lineage none;
    const Lineage& first = in.empty() ? none : in[0];

    if (type == "LOGICAL_GET") {
      Lineage out;
      const auto got = gets_.find(&op);
      if (got != gets_.end() && in_cte_ > 0) shared_.insert(got->second);
      for (const std::string& name : get_columns(op)) {
        if (got == gets_.end()) {
          out.add({});
        } else {
          out.add({{got->second, name}}, std::pair{got->second, name});
        }
      }
      return out;
    }
    if (type == "LOGICAL_PROJECTION") {
      Lineage out;
      for (const Value& expr : member(op, "expressions")) {
        const auto at = as_whole_number(member(expr, "index"));
        const bool ref = text_of(member(expr, "expression_class")) == "BOUND_REF" && at && *at >= 0;
        out.add(carried(expr, first), ref ? first.direct_at(static_cast<std::size_t>(*at)) : Direct());
      }
      return out;
    }
    if (type == "LOGICAL_FILTER") {
      use(carried(member(op, "expressions"), first));
      keep_names(member(op, "expressions"), first);
      return mapped(first, member(op, "projection_map"));
    }
    if (type == "LOGICAL_AGGREGATE_AND_GROUP_BY") {
      Lineage out;
      for (const Value& group : member(op, "groups")) {
        Cols c = carried(group, first);
        use(c);  // which rows fall together
        out.add(std::move(c));
      }
      for (const Value& aggregate : member(op, "expressions")) out.add(carried(aggregate, first));
      for (std::size_t i = 0; i < width_of(member(op, "grouping_functions")); ++i) out.add({});
      return out.mixed();
    }
    if (type == "LOGICAL_ORDER_BY" || type == "LOGICAL_TOP_N") {
      for (const Value& order : member(op, "orders")) use(carried(member(order, "expression"), first));
      return mapped(first, member(op, "projections"));
    }
    if (type == "LOGICAL_DISTINCT") {
      use(carried(member(op, "distinct_targets"), first));
      use(carried(member(op, "order_by"), first));
      return first;
    }
    if (type == "LOGICAL_LIMIT" || type == "LOGICAL_SAMPLE") return first;
    if (type == "LOGICAL_WINDOW" || type == "LOGICAL_UNNEST") {
      // A window's values come of other rows: no filter above it keeps what they hold.
      Lineage out = first.mixed();
      if (out.opaque) return out;
      for (const Value& expr : member(op, "expressions")) {
        Cols c = carried(expr, first);
        use(c);  // a window's partitions and orders decide its values
        out.add(std::move(c));
      }
      return out;
    }
    if (type == "LOGICAL_UNION" || type == "LOGICAL_EXCEPT" || type == "LOGICAL_INTERSECT") {
      if (in.size() != 2) return broken(in);
      // What the other side holds decides which rows remain.
      if (type != "LOGICAL_UNION") use(in[1].all);
      if (in[0].opaque || in[1].opaque) return Lineage::opaque_of(in);
      Lineage out;
      for (std::size_t i = 0; i < std::max(in[0].cols.size(), in[1].cols.size()); ++i) {
        Cols c = in[0].at(i);
        const Cols right = in[1].at(i);
        c.insert(right.begin(), right.end());
        out.add(std::move(c));
      }
      return out;
    }
    if (type == "LOGICAL_COMPARISON_JOIN" || type == "LOGICAL_ASOF_JOIN" || type == "LOGICAL_ANY_JOIN" ||
        type == "LOGICAL_CROSS_PRODUCT" || type == "LOGICAL_POSITIONAL_JOIN") {
      if (in.size() != 2) return broken(in);
      for (const Value& condition : member(op, "conditions")) {
        use(carried(member(condition, "left"), in[0]));
        use(carried(member(condition, "right"), in[1]));
      }
      if (op.contains("condition")) {
        // A condition over both sides' columns, in turn.
        Lineage both = in[0];
        for (std::size_t i = 0; i < in[1].cols.size(); ++i) both.add(in[1].at(i));
        if (in[0].opaque || in[1].opaque) both = Lineage::opaque_of(in);
        use(carried(member(op, "condition"), both));
      }
      const Lineage left = mapped(in[0], member(op, "left_projection_map"));
      const Lineage right = mapped(in[1], member(op, "right_projection_map"));
      const std::string join = text_of(member(op, "join_type"));
      if (join == "SEMI" || join == "ANTI") return left;
      if (join == "RIGHT_SEMI" || join == "RIGHT_ANTI") return right;
      if (left.opaque || right.opaque) return Lineage::opaque_of({left, right});
      Lineage out = left;
      if (join == "MARK") {
        out.add({});
        return out;
      }
      for (std::size_t i = 0; i < right.cols.size(); ++i) out.add(right.at(i), right.direct_at(i));
      return out;
    }
    if (type == "LOGICAL_CTE_REF") {
      const auto cte = as_whole_number(member(op, "cte_index"));
      if (!cte || ctes_.count(*cte) == 0) return broken(in);
      return ctes_[*cte];
    }
    if (type == "LOGICAL_EXPRESSION_GET") {
      Lineage out;
      for (std::size_t i = 0; i < width_of(member(op, "expr_types")); ++i) out.add({});
      return out;
    }
    if (type == "LOGICAL_CHUNK_GET") {
      Lineage out;
      for (std::size_t i = 0; i < width_of(member(op, "chunk_types")); ++i) out.add({});
      return out;
    }
    if (type == "LOGICAL_DUMMY_SCAN" || type == "LOGICAL_EMPTY_RESULT") {
      Lineage out;
      out.opaque = true;  // no scanned column
      return out;
    }
    return broken(in);
  }

  // An operator whose columns are not followed here: every scanned column below it may reach the
  // answer.
  Lineage broken(const std::vector<Lineage>& in) {
    Lineage out = Lineage::opaque_of(in);
    use(out.all);
    if (in.empty()) unfollowed_ = true;
    return out;
  }

  const std::map<const Value*, std::size_t>& gets_;
  std::map<long long, Lineage> ctes_;
  std::map<std::size_t, std::set<std::string>> used_;
  bool unfollowed_ = false;
  // The scans under a common table expression's definition, and how deep in one the walk is.
  std::set<std::size_t> shared_;
  int in_cte_ = 0;
  std::map<std::size_t, std::set<std::string>> kept_;
};

}  // namespace

std::vector<std::string> get_columns(const Value& get) {
  const Value& names = member(get, "names");
  std::vector<std::string> chosen;
  const Value& indexes = member(get, "column_indexes");
  if (indexes.is_array())
    for (const Value& c : indexes) {
      const auto at = as_whole_number(member(c, "index"));
      const bool named = at && *at >= 0 && names.is_array() && static_cast<std::size_t>(*at) < names.size();
      chosen.push_back(named ? text_of(names[static_cast<std::size_t>(*at)]) : "#virtual");
    }
  const auto projected = positions(member(get, "projection_ids"));
  if (!projected) return chosen;
  std::vector<std::string> out;
  for (const std::size_t p : *projected) out.push_back(p < chosen.size() ? chosen[p] : "#virtual");
  return out;
}

std::map<std::size_t, std::optional<std::set<std::string>>> used_columns(
    const Value& root, const std::map<const Value*, std::size_t>& gets) {
  return Flow(gets).run(root);
}

std::map<std::size_t, std::set<std::string>> kept_table_names(const Value& root,
                                                              const std::map<const Value*, std::size_t>& gets) {
  return Flow(gets).kept(root);
}

}  // namespace qel::utils::bound_reads::detail
