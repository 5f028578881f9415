// The stand-in's Jinja rendered: a template's body run against a context, and macros called.
#include <cmath>
#include <map>

#include "jinja.hpp"
#include "jinja_detail.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using qel::Value;
using namespace jinja_detail;

namespace {

// ---- evaluation ------------------------------------------------------------------------------

// Calls nested deeper than this stop with an error, not a crashed stack.
constexpr int MAX_MACRO_DEPTH = 200;
// One count per thread for all renderers on it, since a macro call builds its own Renderer and
// none of them sees the whole chain.
thread_local int macro_depth = 0;

// Walks a parsed body and its expressions against one context. Names live in a stack of scopes,
// searched from the innermost outwards before the context is asked. A macro call gets a fresh
// Renderer, so the macro sees its parameters and the context, but not its caller's variables.
class Renderer {
 public:
  // The bottom scope has to exist from the start, because bind and set write to scopes_.back().
  // The context is held by reference and must outlive the renderer.
  explicit Renderer(const JinjaContext& ctx) : ctx_(ctx) { scopes_.emplace_back(); }

  void bind(const std::string& name, Value v) { scopes_.back()[name] = std::move(v); }

  // Appends to out, so nested bodies write straight into the surrounding text. If and set push no
  // scope; a loop pass does.
  void run(const Body& body, std::string& out) {
    for (const auto& n : body) {
      switch (n->kind) {
        case Node::Text: out += n->text; break;
        case Node::Print: out += jinja_str(eval(*n->expr)); break;
        case Node::Set: {
          // Evaluated in full before a target is written, so set a, b = [b, a] swaps the two.
          Value v = eval(*n->expr);
          if (n->targets.size() == 1) {
            scopes_.back()[n->targets[0]] = v;
          } else {
            if (!v.is_array() || v.size() != n->targets.size()) throw JinjaError("cannot unpack value in set");
            for (std::size_t i = 0; i < n->targets.size(); ++i) scopes_.back()[n->targets[i]] = v[i];
          }
          break;
        }
        case Node::SetBlock: {
          // The body writes to a string of its own, so its text reaches the variable and not the
          // output.
          std::string text;
          run(n->body, text);
          scopes_.back()[n->targets[0]] = text;
          break;
        }
        case Node::Do: eval(*n->expr); break;
        // A macro exists from the moment the walk reaches its definition; a call placed earlier
        // goes to the context instead. A second definition of the same name replaces the first.
        case Node::MacroDef: macros_[n->macro->name] = n->macro; break;
        case Node::For: run_for(*n, out); break;
        case Node::If: {
          bool done = false;
          // Stops at the first true condition, so a later one is not evaluated and may name
          // something undefined.
          for (const auto& [cond, b] : n->branches) {
            if (truthy(eval(*cond))) {
              run(b, out);
              done = true;
              break;
            }
          }
          if (!done) run(n->else_body, out);
          break;
        }
      }
    }
  }

  // Recurses over the expression tree and returns values by copy, which is why call needs
  // local_ref for methods that change a variable.
  Value eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Lit: return e.lit;
      case Expr::Name: {
        // Locals shadow the context. A name that neither knows throws, and the defined test
        // depends on that throw.
        if (auto v = local(e.name)) return *v;
        if (ctx_.lookup) {
          if (auto v = ctx_.lookup(e.name)) return *v;
        }
        throw JinjaError("'" + e.name + "' is undefined");
      }
      case Expr::List: {
        Value l = Value::array();
        for (const auto& k : e.kids) l.push_back(eval(*k));
        return l;
      }
      case Expr::Dict: {
        Value d = Value::object();
        // kids alternates key and value. Keys become text, so two keys with the same text share
        // one entry and the later one wins.
        for (std::size_t i = 0; i + 1 < e.kids.size(); i += 2) d[jinja_str(eval(*e.kids[i]))] = eval(*e.kids[i + 1]);
        return d;
      }
      case Expr::Attr: {
        Value base = eval(*e.kids[0]);
        return attribute(base, e.name);
      }
      case Expr::Item: {
        Value base = eval(*e.kids[0]);
        Value key = eval(*e.kids[1]);
        if ((base.is_array() || base.is_string()) && key.is_number_integer()) {
          long long i = key.get<long long>();
          if (base.is_string()) {
            // Strings are indexed by code point, not by byte, so a multi-byte character is one
            // position and comes back whole.
            auto cps = qel::text::to_u32(base.get<std::string>());
            // Negative positions count from the end: in a string of 5, -1 becomes 4, while -6
            // becomes -1 and is caught by the range check after it.
            if (i < 0) i += static_cast<long long>(cps.size());
            if (i < 0 || i >= static_cast<long long>(cps.size())) throw JinjaError("string index out of range");
            std::string c;
            qel::text::append_utf8(c, cps[static_cast<std::size_t>(i)]);
            return c;
          }
          if (i < 0) i += static_cast<long long>(base.size());
          if (i < 0 || i >= static_cast<long long>(base.size())) throw JinjaError("list index out of range");
          return base[static_cast<std::size_t>(i)];
        }
        if (key.is_string()) return attribute(base, key.get<std::string>());
        throw JinjaError("unsupported subscript");
      }
      case Expr::Call: return call(e);
      case Expr::Filter: return filter(e);
      case Expr::Test: {
        // For a test, lit holds the "is not" flag, and true turns the result round.
        bool r = test(e);
        return e.lit.get<bool>() ? !r : r;
      }
      case Expr::Unary: {
        Value v = eval(*e.kids[0]);
        if (e.name == "not") return !truthy(v);
        if (!is_number(v)) throw JinjaError("bad operand type for unary " + e.name);
        if (e.name == "+") return v;
        if (v.is_number_integer()) return -v.get<long long>();
        return -v.get<double>();
      }
      case Expr::Binary: return binary(e);
      // Just the chosen side is evaluated, so the other may be an expression that would throw.
      case Expr::Cond: return truthy(eval(*e.kids[0])) ? eval(*e.kids[1]) : eval(*e.kids[2]);
    }
    return Value();
  }

 private:
  const JinjaContext& ctx_;
  // The last element is the innermost scope. A throw out of a loop body skips the pop, but it
  // leaves this renderer too, as nothing in the class catches around run.
  std::vector<std::map<std::string, Value>> scopes_;
  std::map<std::string, std::shared_ptr<const Macro>> macros_;  // {% macro %} blocks of this template

  // Copies the items first, so a body that appends to the list it walks neither lengthens the loop
  // nor disturbs the iteration.
  void run_for(const Node& n, std::string& out) {
    Value seq = eval(*n.expr);
    std::vector<Value> items;
    if (seq.is_array()) {
      for (const auto& x : seq) items.push_back(x);
    } else if (seq.is_object() && !is_special(seq)) {
      for (auto it = seq.begin(); it != seq.end(); ++it) items.push_back(it.key());
    } else if (seq.is_string()) {
      for (char32_t cp : qel::text::to_u32(seq.get<std::string>())) {
        std::string c;
        qel::text::append_utf8(c, cp);
        items.push_back(c);
      }
    } else if (!seq.is_null()) {
      // Null gets past this check with no items, so a loop over it runs the else body; a number or
      // a boolean throws.
      throw JinjaError("'" + qel::text_form(seq) + "' object is not iterable");
    }
    if (items.empty()) {
      run(n.else_body, out);
      return;
    }
    const long long len = static_cast<long long>(items.size());
    for (long long i = 0; i < len; ++i) {
      scopes_.emplace_back();
      // This reference holds until something pushes to scopes_, as a nested loop does, so it must
      // not be used after run.
      auto& sc = scopes_.back();
      if (n.targets.size() == 1) {
        sc[n.targets[0]] = items[static_cast<std::size_t>(i)];
      } else {
        const Value& it = items[static_cast<std::size_t>(i)];
        if (!it.is_array() || it.size() != n.targets.size()) throw JinjaError("cannot unpack loop item");
        for (std::size_t k = 0; k < n.targets.size(); ++k) sc[n.targets[k]] = it[k];
      }
      // Bound after the targets, so a target called loop is overwritten. For the second of three
      // items: index 2, index0 1, revindex 2, revindex0 1, first and last false.
      sc["loop"] = Value{{"index", i + 1},  {"index0", i},          {"revindex", len - i}, {"revindex0", len - i - 1},
                         {"first", i == 0}, {"last", i == len - 1}, {"length", len}};
      run(n.body, out);
      // a {% set %} in a loop body stays in the loop, as in Jinja
      scopes_.pop_back();
    }
  }

  std::optional<Value> local(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    return std::nullopt;
  }
  // The same search as local, but it points at the stored value, so a change reaches the variable.
  // The pointer ends with its scope; null means the name is not local.
  Value* local_ref(const std::string& name) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return &f->second;
    }
    return nullptr;
  }

  // Evaluates the arguments before it resolves the callee. A plain name is tried as a local
  // variable, then return, range and caller, then a macro of this template, and last the context.
  Value call(const Expr& e) {
    const Expr& callee = *e.kids[0];
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
    Kwargs kw;
    for (const auto& [k, v] : e.kwargs) kw.emplace_back(k, eval(*v));
    if (callee.kind == Expr::Name) {
      const std::string& name = callee.name;
      // A local variable hides a function of its name: after set range = 3, range(2) throws
      // instead of reaching the built-in.
      if (auto v = local(name)) {
        if (is_callable(*v)) return ctx_.call((*v)[CALL_KEY].get<std::string>(), args, kw);
        throw JinjaError("'" + qel::text_form(*v) + "' object is not callable");
      }
      // A macro's return() travels to its call, past every catch of a failure.
      // NOLINTNEXTLINE(hicpp-exception-baseclass)
      if (name == "return") throw ReturnSignal{args.empty() ? Value() : args[0]};
      if (name == "range") return range(args);
      if (name == "caller") throw JinjaError("caller() is not supported by the qel stand-in for dbt");
      auto m = macros_.find(name);
      if (m != macros_.end()) return call_macro(*m->second, args, kw, ctx_);
      return ctx_.call(name, args, kw);
    }
    if (callee.kind == Expr::Attr) {
      const Expr& base_expr = *callee.kids[0];
      // a method that changes a variable (list.append, dict.update) changes the variable itself
      if (base_expr.kind == Expr::Name) {
        // The arguments are values by now, so nothing is evaluated between taking this pointer and
        // using it. For a name that is not local, the method works on a copy from eval.
        Value* ref = local_ref(base_expr.name);
        if (ref && !is_callable(*ref)) return method(*ref, callee.name, args, kw);
      }
      Value base = eval(base_expr);
      // A method on a callable becomes one dotted name: if CALL_KEY holds "a", calling b on it
      // asks the context for "a.b".
      if (is_callable(base)) return ctx_.call(base[CALL_KEY].get<std::string>() + "." + callee.name, args, kw);
      return method(base, callee.name, args, kw);
    }
    Value f = eval(callee);
    if (is_callable(f)) return ctx_.call(f[CALL_KEY].get<std::string>(), args, kw);
    throw JinjaError("'" + qel::text_form(f) + "' object is not callable");
  }

  // Builds the whole list at once, hence the cap: 100000 items pass, one more throws. range(2, 8,
  // 3) gives 2 and 5, and range(3, 0, -1) gives 3, 2, 1.
  static Value range(const std::vector<Value>& args) {
    long long start = 0, stop = 0, step = 1;
    auto n = [&](std::size_t i) {
      if (!args[i].is_number_integer()) throw JinjaError("range() integer argument expected");
      return args[i].get<long long>();
    };
    if (args.size() == 1) {
      stop = n(0);
    } else if (args.size() == 2 || args.size() == 3) {
      start = n(0);
      stop = n(1);
      if (args.size() == 3) step = n(2);
    } else {
      throw JinjaError("range expected 1 to 3 arguments, got " + std::to_string(args.size()));
    }
    // A zero step would not move i, so range(5, 1, 0) would fill the list up to the cap.
    if (step == 0) throw JinjaError("range() arg 3 must not be zero");
    Value l = Value::array();
    for (long long i = start; step > 0 ? i < stop : i > stop; i += step) {
      if (l.size() >= 100000) throw JinjaError("range too big");
      l.push_back(i);
    }
    return l;
  }

  // Gives the plain result; eval applies "is not". The defined pair comes first because it has to
  // catch a throwing operand, which the other tests let through.
  bool test(const Expr& e) {
    const std::string& t = e.name;
    if (t == "defined" || t == "undefined") {
      bool defined = true;
      try {
        // A JinjaError of whatever cause counts as undefined, so an index past the end of a list
        // gives false here too.
        eval(*e.kids[0]);
      } catch (const JinjaError&) {
        defined = false;
      }
      return t == "defined" ? defined : !defined;
    }
    Value v = eval(*e.kids[0]);
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
    if (t == "none") return v.is_null();
    if (t == "string") return v.is_string();
    if (t == "number") return is_number(v);
    if (t == "integer") return v.is_number_integer() && !v.is_boolean();
    if (t == "float") return v.is_number_float();
    if (t == "boolean") return v.is_boolean();
    if (t == "true") return v.is_boolean() && v.get<bool>();
    if (t == "false") return v.is_boolean() && !v.get<bool>();
    if (t == "mapping") return v.is_object() && !is_special(v);
    if (t == "sequence" || t == "iterable") return v.is_array() || v.is_string() || (v.is_object() && !is_special(v));
    if (t == "callable") return is_callable(v);
    if (t == "even" || t == "odd") {
      if (!v.is_number_integer()) throw JinjaError("test '" + t + "' needs an integer");
      // Compares with 0 because the remainder of a negative odd number is -1 in C++: -3 is odd.
      bool even = v.get<long long>() % 2 == 0;
      return t == "even" ? even : !even;
    }
    if (t == "divisibleby") {
      if (args.empty() || !v.is_number_integer() || !args[0].is_number_integer() || args[0].get<long long>() == 0) {
        throw JinjaError("test 'divisibleby' needs two integers");
      }
      return v.get<long long>() % args[0].get<long long>() == 0;
    }
    if (t == "in") {
      if (args.empty()) throw JinjaError("test 'in' needs a sequence");
      return contains(args[0], v);
    }
    // Without an argument eq is false and ne is true, so the two stay opposites.
    if (t == "eq" || t == "equalto" || t == "sameas") return !args.empty() && equal(v, args[0]);
    if (t == "ne") return args.empty() || !equal(v, args[0]);
    throw JinjaError("No test named '" + t + "'.");
  }

  Value filter(const Expr& e) {
    Value v = eval(*e.kids[0]);
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
    Kwargs kw;
    for (const auto& [k, x] : e.kwargs) kw.emplace_back(k, eval(*x));
    return filter_value(e.name, v, args, kw);
  }

  // The order of the checks matters: and/or before both sides are evaluated, then operators open
  // to mixed types, then dates, text and lists. What is left has to be numeric.
  Value binary(const Expr& e) {
    const std::string& op = e.name;
    if (op == "and") {
      // Gives back an operand, not a boolean: 0 and f() is 0 without calling f, and '' or 'x' is
      // 'x'.
      Value a = eval(*e.kids[0]);
      return truthy(a) ? eval(*e.kids[1]) : a;
    }
    if (op == "or") {
      Value a = eval(*e.kids[0]);
      return truthy(a) ? a : eval(*e.kids[1]);
    }
    Value a = eval(*e.kids[0]);
    Value b = eval(*e.kids[1]);
    if (op == "~") return jinja_str(a) + jinja_str(b);
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    if (op == "in" || op == "not in") {
      bool found = contains(b, a);
      return op == "in" ? found : !found;
    }
    // Has to come before the comparisons and arithmetic below, which know numbers, text and lists
    // and would reject a date.
    if (is_datetime(a) || is_timedelta(a) || is_datetime(b) || is_timedelta(b)) return time_arith(op, a, b);
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
      // Numbers and text both reduce to the sign of c, so the four operators are decided in one
      // place. Text compares by bytes: '10' sorts before '9'.
      int c;
      if (is_number(a) && is_number(b)) {
        double x = a.get<double>(), y = b.get<double>();
        c = x < y ? -1 : x > y ? 1 : 0;
      } else if (a.is_string() && b.is_string()) {
        c = a.get<std::string>().compare(b.get<std::string>());
      } else {
        throw JinjaError("'" + op + "' not supported between " + repr(a) + " and " + repr(b));
      }
      if (op == "<") return c < 0;
      if (op == ">") return c > 0;
      if (op == "<=") return c <= 0;
      return c >= 0;
    }
    if (op == "+" && a.is_string() && b.is_string()) return a.get<std::string>() + b.get<std::string>();
    if (op == "+" && a.is_array() && b.is_array()) {
      Value l = a;
      for (const auto& x : b) l.push_back(x);
      return l;
    }
    if (op == "*" && a.is_string() && b.is_number_integer()) {
      // A count of zero or less gives an empty string. Growth stops once the text reaches 1000000
      // bytes, which bounds the memory a huge count can take.
      std::string out;
      for (long long i = 0; i < b.get<long long>() && out.size() < 1000000; ++i) out += a.get<std::string>();
      return out;
    }
    if (!is_number(a) || !is_number(b)) throw JinjaError("unsupported operand types for " + op);
    bool ints = a.is_number_integer() && b.is_number_integer();
    if (op == "/") {
      if (b.get<double>() == 0) throw JinjaError("division by zero");
      return a.get<double>() / b.get<double>();
    }
    // Two integers stay an integer unless the exponent is negative: 2 ** 3 is 8, but 2 ** -1 has
    // to be the float 0.5.
    if (op == "**")
      return ints && b.get<long long>() >= 0 ? Value(static_cast<long long>(std::pow(a.get<double>(), b.get<double>())))
                                             : Value(std::pow(a.get<double>(), b.get<double>()));
    if (ints) {
      long long x = a.get<long long>(), y = b.get<long long>();
      if (op == "+") return x + y;
      if (op == "-") return x - y;
      if (op == "*") return x * y;
      if (y == 0) throw JinjaError("integer division or modulo by zero");
      // C++ cuts towards zero while Python's // rounds down, so q drops by one when there is a
      // remainder and the signs differ. For -7 and 2, q goes from -3 to -4, and the modulo is -7 +
      // 8 = 1.
      long long q = x / y;
      if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
      if (op == "//") return q;
      return x - q * y;
    }
    double x = a.get<double>(), y = b.get<double>();
    if (op == "+") return x + y;
    if (op == "-") return x - y;
    if (op == "*") return x * y;
    if (y == 0) throw JinjaError("float division by zero");
    // Rounds down like the integer branch: -7.5 // 2 is -4.0, and -7.5 % 2 is 0.5.
    if (op == "//") return std::floor(x / y);
    return x - std::floor(x / y) * y;
  }

  // datetime +/- timedelta, datetime - datetime, timedelta +/- timedelta, and their comparisons.
  static Value time_arith(const std::string& op, const Value& a, const Value& b) {
    // Copies the datetime and replaces its epoch alone, so whatever else the value carries stays
    // with the result.
    auto with = [](const Value& dt, double epoch) {
      Value r = dt;
      r[DT_KEY] = epoch;
      return r;
    };
    if (is_datetime(a) && is_timedelta(b) && (op == "+" || op == "-")) {
      return with(a, dt_epoch(a) + (op == "+" ? 1 : -1) * td_seconds(b));
    }
    // A timedelta may stand on the left for + but not for -, since a duration minus a date has no
    // meaning and reaches the throw at the end.
    if (is_timedelta(a) && is_datetime(b) && op == "+") return with(b, dt_epoch(b) + td_seconds(a));
    if (is_datetime(a) && is_datetime(b) && op == "-") return make_timedelta(dt_epoch(a) - dt_epoch(b));
    if (is_timedelta(a) && is_timedelta(b) && (op == "+" || op == "-")) {
      return make_timedelta(td_seconds(a) + (op == "+" ? 1 : -1) * td_seconds(b));
    }
    bool both_dt = is_datetime(a) && is_datetime(b), both_td = is_timedelta(a) && is_timedelta(b);
    if ((both_dt || both_td) && (op == "<" || op == ">" || op == "<=" || op == ">=")) {
      double x = both_dt ? dt_epoch(a) : td_seconds(a), y = both_dt ? dt_epoch(b) : td_seconds(b);
      if (op == "<") return x < y;
      if (op == ">") return x > y;
      if (op == "<=") return x <= y;
      return x >= y;
    }
    throw JinjaError("unsupported operand types for " + op + ": '" + type_name(a) + "' and '" + type_name(b) + "'");
  }
};

// Keeps a call chain of macros from growing without bound.
struct DepthGuard {
  // Lowers the count again before throwing, because a constructor that throws gets no destructor
  // call and the thread would stay one level too deep. Depth 200 passes, 201 throws.
  DepthGuard() {
    if (++macro_depth > MAX_MACRO_DEPTH) {
      --macro_depth;
      throw JinjaError("maximum recursion depth exceeded while calling a macro");
    }
  }
  // Also runs while an exception unwinds, so a return() or an error leaves the count as it was
  // before the call.
  ~DepthGuard() { --macro_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

std::string render(const std::string& source, const JinjaContext& ctx) {
  Body body = parse_template(source);
  std::string out;
  Renderer r(ctx);
  try {
    r.run(body, out);
  } catch (const ReturnSignal&) {
    throw JinjaError("return() is only allowed inside a macro");
  }
  // Drops one newline, as Jinja does by default: two at the end leave one. A macro's text does not
  // pass here and keeps its own.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A template that is one expression, blanks around it aside, gives that expression's value with
// its type, so a list stays a list. With other text or a second expression it is rendered, and
// literal makes a value of the text.
Value render_native(const std::string& source, const JinjaContext& ctx) {
  std::vector<Segment> segs = segments(source);
  const Segment* only = nullptr;
  bool single = true;
  for (const auto& s : segs) {
    if (s.kind == Segment::Text && qel::text::strip(s.content).empty()) continue;
    if (s.kind != Segment::Expr || only) {
      single = false;
      break;
    }
    only = &s;
  }
  // A blank template leaves single true with no expression found, so both are tested; it then goes
  // through render.
  if (single && only) {
    Renderer r(ctx);
    try {
      return r.eval(*parse_expr_text(only->content));
    } catch (const ReturnSignal&) {
      throw JinjaError("return() is only allowed inside a macro");
    }
  }
  return literal(render(source, ctx));
}

Value call_macro(const Macro& m, const std::vector<Value>& args, const Kwargs& kwargs, const JinjaContext& ctx) {
  DepthGuard depth;
  if (args.size() > m.params.size()) {
    throw JinjaError("macro '" + m.name + "' takes not more than " + std::to_string(m.params.size()) + " argument(s)");
  }
  // Checked up front, because the binding loop below looks for parameter names and would silently
  // pass over a keyword that matches none.
  for (const auto& [k, v] : kwargs) {
    bool known = false;
    for (const auto& p : m.params) known = known || p.first == k;
    if (!known) throw JinjaError("macro '" + m.name + "' takes no keyword argument '" + k + "'");
  }
  Renderer r(ctx);
  // Binds in order, so a default can use an earlier parameter: with a and b=a, a call with 1 gives
  // b the value 1 as well.
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    const auto& [name, dflt] = m.params[i];
    std::optional<Value> v;
    if (i < args.size()) v = args[i];
    for (const auto& [k, x] : kwargs) {
      if (k == name) {
        // v is already set when the position or an earlier keyword gave it: with first parameter
        // a, a call with (1, a=2) throws.
        if (v) throw JinjaError("macro '" + m.name + "' got multiple values for argument '" + name + "'");
        v = x;
      }
    }
    // Defaults are evaluated anew per call. An explicit null counts as passed and keeps the
    // default out; with neither, the parameter is bound to null, so its name is still defined.
    if (!v && dflt) v = r.eval(*dflt);
    r.bind(name, v.value_or(Value()));
  }
  std::string out;
  // A return() unwinds through loops and ifs to this point. Its value keeps its type, and the text
  // written so far is dropped.
  try {
    r.run(m.body, out);
  } catch (ReturnSignal& ret) {
    return std::move(ret.value);
  }
  return out;
}

}  // namespace dbt_standin
