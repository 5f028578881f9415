// The stand-in's Jinja parsed: expressions into trees, templates into bodies of nodes, and the
// macro blocks of a file with the names each one calls.
#include <algorithm>

#include "jinja.hpp"
#include "jinja_detail.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using qel::Value;

namespace jinja_detail {

namespace {

ExprP mk(Expr::Kind k) {
  auto e = std::make_shared<Expr>();
  e->kind = k;
  return e;
}

// Names a token for error messages. Operators are shown by their own text.
std::string describe(const Token& t) {
  if (t.kind == Tok::End) return "end of statement block";
  if (t.kind == Tok::Str) return "string";
  if (t.kind == Tok::Int) return "integer";
  if (t.kind == Tok::Float) return "float";
  if (t.kind == Tok::Name) return "name";
  return t.text;
}

// A recursive descent parser over the tokens of one expression. Each level reads its operands from
// the next tighter one, from loosest to tightest: inline if, or, and, not, comparisons, + and -,
// ~, then * / // %, signs, and last filters, tests and postfix forms. Statement parsers also use
// the public helpers to read targets and parameters.
class ExprParser {
 public:
  explicit ExprParser(std::vector<Token> toks) : t_(std::move(toks)) {}

  ExprP parse_all() {
    ExprP e = parse_expression();
    expect_end();
    return e;
  }
  ExprP parse_expression() {
    ExprP e = parse_or();
    if (is_name("if")) {
      ++p_;
      ExprP cond = parse_or();
      ExprP other;
      if (is_name("else")) {
        ++p_;
        // The recursion makes a chain of conditions group to the right: in "a if b else c if d
        // else e" the second condition belongs to the first else.
        other = parse_expression();
      }
      auto c = mk(Expr::Cond);
      // The condition is stored first, although it is written second: "a if c else b" gives the
      // children c, a, b.
      c->kids = {cond, e, other ? other : lit(Value(""))};  // an undefined else renders as nothing
      return c;
    }
    return e;
  }
  const Token& peek() const { return t_[p_]; }
  bool at_end() const { return t_[p_].kind == Tok::End; }
  bool is_name(const char* n) const { return t_[p_].kind == Tok::Name && t_[p_].text == n; }
  bool is_op(const char* o) const { return t_[p_].kind == Tok::Op && t_[p_].text == o; }
  void expect_op(const char* o) {
    if (!is_op(o)) throw JinjaError(std::string("expected token '") + o + "', got '" + describe(peek()) + "'");
    ++p_;
  }
  std::string expect_name() {
    if (t_[p_].kind != Tok::Name) throw JinjaError("expected name, got '" + describe(peek()) + "'");
    return t_[p_++].text;
  }
  // Parsing an expression stops at the first token that can't continue it. Callers that expect
  // nothing more must check here, or leftover tokens would be ignored silently.
  void expect_end() {
    if (!at_end()) throw JinjaError("expected token 'end of print statement', got '" + describe(peek()) + "'");
  }
  void advance() { ++p_; }

 private:
  std::vector<Token> t_;
  std::size_t p_ = 0;

  static ExprP lit(Value v) {
    auto e = mk(Expr::Lit);
    e->lit = std::move(v);
    return e;
  }
  ExprP binary(const std::string& op, ExprP a, ExprP b) {
    auto e = mk(Expr::Binary);
    e->name = op;
    e->kids = {std::move(a), std::move(b)};
    return e;
  }
  ExprP parse_or() {
    ExprP e = parse_and();
    while (is_name("or")) {
      ++p_;
      // Folding the result back into e groups equal operators to the left: "a or b or c" becomes
      // (a or b) or c. The other binary levels work the same way.
      e = binary("or", e, parse_and());
    }
    return e;
  }
  ExprP parse_and() {
    ExprP e = parse_not();
    while (is_name("and")) {
      ++p_;
      e = binary("and", e, parse_not());
    }
    return e;
  }
  ExprP parse_not() {
    if (is_name("not")) {
      ++p_;
      auto e = mk(Expr::Unary);
      e->name = "not";
      // The operand is parsed at this same level, so "not not x" works and "not a == b" negates
      // the whole comparison.
      e->kids = {parse_not()};
      return e;
    }
    return parse_compare();
  }
  ExprP parse_compare() {
    ExprP e = parse_math1();
    for (;;) {
      if (t_[p_].kind == Tok::Op &&
          (is_op("==") || is_op("!=") || is_op("<") || is_op(">") || is_op("<=") || is_op(">="))) {
        std::string op = t_[p_++].text;
        e = binary(op, e, parse_math1());
      } else if (is_name("in")) {
        ++p_;
        e = binary("in", e, parse_math1());
      } else if (is_name("not") && t_[p_ + 1].kind == Tok::Name && t_[p_ + 1].text == "in") {
        p_ += 2;
        e = binary("not in", e, parse_math1());
      } else {
        return e;
      }
    }
  }
  ExprP parse_math1() {
    ExprP e = parse_concat();
    while (is_op("+") || is_op("-")) {
      std::string op = t_[p_++].text;
      e = binary(op, e, parse_concat());
    }
    return e;
  }
  ExprP parse_concat() {
    // "~" binds tighter than "+" and looser than "*", so "a ~ b + c" groups as (a ~ b) + c.
    ExprP e = parse_math2();
    while (is_op("~")) {
      ++p_;
      e = binary("~", e, parse_math2());
    }
    return e;
  }
  ExprP parse_math2() {
    ExprP e = parse_unary();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      std::string op = t_[p_++].text;
      e = binary(op, e, parse_unary());
    }
    return e;
  }
  ExprP parse_unary() {
    if (is_op("-") || is_op("+")) {
      std::string op = t_[p_++].text;
      auto e = mk(Expr::Unary);
      e->name = op;
      e->kids = {parse_unary()};
      return e;
    }
    ExprP e = parse_postfix(parse_primary());
    while (is_op("|")) {
      ++p_;
      auto f = mk(Expr::Filter);
      f->name = expect_name();
      // The filtered value is child 0 and the filter's own arguments follow it. In "x|f(1)|g" the
      // node for f becomes child 0 of g.
      f->kids = {e};
      if (is_op("(")) parse_args(f);
      e = parse_postfix(f);
    }
    if (is_name("is")) {
      ++p_;
      auto t = mk(Expr::Test);
      // The literal slot of a test node records whether the test is negated by "is not".
      t->lit = false;
      if (is_name("not")) {
        ++p_;
        t->lit = true;
      }
      t->name = expect_name();
      t->kids = {e};
      if (is_op("(")) {
        // An argument may be given in parentheses, or bare when it is a literal or a list, as in
        // "n is divisibleby 3". A bare name isn't taken, since in "x is none and y" the word after
        // the test is an operator.
        parse_args(t);
      } else if (peek().kind == Tok::Str || peek().kind == Tok::Int || peek().kind == Tok::Float || is_op("[")) {
        t->kids.push_back(parse_primary());
      }
      e = t;
    }
    return e;
  }
  // Reads a parenthesised argument list into a node that already holds its subject as child 0: the
  // callee, the filtered value or the tested value. Positional arguments join the children and
  // named ones go to kwargs.
  void parse_args(const ExprP& call) {
    expect_op("(");
    while (!is_op(")")) {
      // A name counts as a keyword only if "=" follows it. "==" is a token of its own, so f(a ==
      // 1) passes a comparison.
      if (t_[p_].kind == Tok::Name && t_[p_ + 1].kind == Tok::Op && t_[p_ + 1].text == "=") {
        std::string k = t_[p_].text;
        p_ += 2;
        call->kwargs.emplace_back(k, parse_expression());
      } else {
        if (!call->kwargs.empty()) throw JinjaError("positional argument follows keyword argument");
        call->kids.push_back(parse_expression());
      }
      // Going back to the loop test after a comma allows a trailing one, as in f(a, b,).
      if (!is_op(",")) break;
      ++p_;
    }
    expect_op(")");
  }
  // Wraps the expression once for each suffix, so "a.b[0](x)" becomes a call of an item of an
  // attribute of a. The innermost node is the leftmost part of the text.
  ExprP parse_postfix(ExprP e) {
    for (;;) {
      if (is_op(".")) {
        ++p_;
        auto a = mk(Expr::Attr);
        a->name = expect_name();
        a->kids = {e};
        e = a;
      } else if (is_op("[")) {
        ++p_;
        auto a = mk(Expr::Item);
        a->kids = {e, parse_expression()};
        expect_op("]");
        e = a;
      } else if (is_op("(")) {
        auto c = mk(Expr::Call);
        c->kids = {e};
        parse_args(c);
        e = c;
      } else {
        return e;
      }
    }
  }
  ExprP parse_primary() {
    // The reference stays valid while p_ moves on, because the token list isn't changed after
    // construction.
    const Token& t = t_[p_];
    switch (t.kind) {
      case Tok::Str: {
        std::string s = t.text;
        ++p_;
        while (t_[p_].kind == Tok::Str) s += t_[p_++].text;  // adjacent literals join
        return lit(s);
      }
      case Tok::Int: ++p_; return lit(Value(std::stoll(t.text)));
      case Tok::Float: ++p_; return lit(Value(std::stod(t.text)));
      case Tok::Name: {
        ++p_;
        // Both the Jinja and the Python spelling of these constants are recognised here, so they
        // can't be used as variable names.
        if (t.text == "true" || t.text == "True") return lit(true);
        if (t.text == "false" || t.text == "False") return lit(false);
        if (t.text == "none" || t.text == "None") return lit(Value());
        auto n = mk(Expr::Name);
        n->name = t.text;
        return n;
      }
      case Tok::Op:
        if (t.text == "(") {
          ++p_;
          // "()" is an empty tuple, and tuples are represented as list nodes.
          if (is_op(")")) {
            ++p_;
            auto l = mk(Expr::List);
            return l;
          }
          ExprP e = parse_expression();
          // It is the comma that makes a tuple: "(a)" is just a, while "(a,)" is a list of one.
          if (is_op(",")) {
            auto l = mk(Expr::List);
            l->kids.push_back(e);
            while (is_op(",")) {
              ++p_;
              if (is_op(")")) break;
              l->kids.push_back(parse_expression());
            }
            e = l;
          }
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          ++p_;
          auto l = mk(Expr::List);
          while (!is_op("]")) {
            l->kids.push_back(parse_expression());
            if (!is_op(",")) break;
            ++p_;
          }
          expect_op("]");
          return l;
        }
        if (t.text == "{") {
          ++p_;
          auto d = mk(Expr::Dict);
          while (!is_op("}")) {
            // Keys and values alternate in the children, so entry n has its key at 2n and its
            // value at 2n + 1. Keys may be any expression.
            d->kids.push_back(parse_expression());
            expect_op(":");
            d->kids.push_back(parse_expression());
            if (!is_op(",")) break;
            ++p_;
          }
          expect_op("}");
          return d;
        }
        break;
      default: break;
    }
    throw JinjaError("unexpected '" + describe(t) + "'");
  }
};

}  // namespace

// Parses a text that must hold exactly one expression; tokens left over throw.
ExprP parse_expr_text(const std::string& text) {
  ExprParser p(lex_expr(text));
  return p.parse_all();
}

namespace {

// Turns the flat list of segments into nested nodes. The parser of each block tag calls parse_body
// for its contents, and all of them share the position p_, so nesting follows the call stack.
class TemplateParser {
 public:
  explicit TemplateParser(std::vector<Segment> segs) : s_(std::move(segs)) {}

  Body parse() {
    std::string stop;
    // With no stop words the body runs to the end of the template, and an end tag without an
    // opener is rejected as an unknown tag.
    Body b = parse_body({}, stop);
    return b;
  }

 private:
  std::vector<Segment> s_;
  std::size_t p_ = 0;

  // Splits a statement into its first word and the remainder: " elif x > 1 " returns "elif" and
  // leaves " x > 1 " in rest.
  static std::string keyword(const std::string& stmt, std::string& rest) {
    std::string t = qel::text::strip(stmt);
    std::size_t k = 0;
    while (k < t.size() && (std::isalnum(static_cast<unsigned char>(t[k])) || t[k] == '_')) ++k;
    rest = t.substr(k);
    return t.substr(0, k);
  }

  // Parses until one of `stops` (a block keyword) is met; that keyword is left in `stopped`.
  Body parse_body(const std::vector<std::string>& stops, std::string& stopped) {
    Body body;
    while (p_ < s_.size()) {
      const Segment& seg = s_[p_];
      if (seg.kind == Segment::Text) {
        if (!seg.content.empty()) {
          auto n = std::make_shared<Node>();
          n->kind = Node::Text;
          n->text = seg.content;
          body.push_back(n);
        }
        ++p_;
        continue;
      }
      if (seg.kind == Segment::Expr) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Print;
        if (qel::text::strip(seg.content).empty())
          throw JinjaError("Expected an expression, got 'end of print statement'");
        n->expr = parse_expr_text(seg.content);
        body.push_back(n);
        ++p_;
        continue;
      }
      std::string rest;
      std::string kw = keyword(seg.content, rest);
      for (const auto& s : stops) {
        // The position is left on the stopping tag, because callers still need its text or its end
        // offset. Each of them must step past it.
        if (kw == s) {
          stopped = kw;
          return body;
        }
      }
      // Moves past the opening tag before a handler runs. Handlers that parse a body start
      // directly at its first segment, and parse_macro finds its own tag at p_ - 1.
      ++p_;
      if (kw == "set") {
        body.push_back(parse_set(rest));
      } else if (kw == "do") {
        auto n = std::make_shared<Node>();
        n->kind = Node::Do;
        n->expr = parse_expr_text(rest);
        body.push_back(n);
      } else if (kw == "macro" || kw == "test") {
        body.push_back(parse_macro(rest, kw == "test"));
      } else if (kw == "for") {
        body.push_back(parse_for(rest));
      } else if (kw == "if") {
        body.push_back(parse_if(rest));
      } else if (kw == "endfor" || kw == "endif" || kw == "else" || kw == "elif" || kw == "enddocs") {
        throw JinjaError("Encountered unknown tag '" + kw + "'.");
      } else {
        throw JinjaError("Encountered unknown tag '" + kw + "'.");
      }
    }
    // Running out of segments is fine only for the outermost body; here a block was left open.
    if (!stops.empty())
      throw JinjaError("Unexpected end of template. Jinja was looking for the following tags: '" + stops.front() +
                       "'.");
    stopped.clear();
    return body;
  }

  NodeP parse_set(const std::string& rest) {
    ExprParser p(lex_expr(rest));
    auto n = std::make_shared<Node>();
    n->kind = Node::Set;
    n->targets.push_back(p.expect_name());
    while (p.is_op(",")) {
      p.advance();
      n->targets.push_back(p.expect_name());
    }
    // Without "=" this is the block form, where the contents up to endset are the value. It takes
    // one target only, while the assignment form can list several.
    if (!p.is_op("=")) {
      p.expect_end();
      if (n->targets.size() != 1) throw JinjaError("expected token 'end of statement block', got ','");
      n->kind = Node::SetBlock;
      std::string stopped;
      n->body = parse_body({"endset"}, stopped);
      // Steps past the endset tag on which parse_body stopped.
      ++p_;
      return n;
    }
    p.advance();
    n->expr = p.parse_expression();
    p.expect_end();
    return n;
  }

  NodeP parse_macro(const std::string& rest, bool is_test) {
    auto n = std::make_shared<Node>();
    n->kind = Node::MacroDef;
    n->is_test = is_test;
    // The begin and end offsets span the macro from its opening to its closing tag, so that
    // macro_blocks can cut its source text.
    n->src_begin = s_[p_ - 1].begin;
    auto m = std::make_shared<Macro>();
    ExprParser p(lex_expr(rest));
    std::string name = p.expect_name();
    // A test is stored as a macro with a prefixed name: "test unique(model)" defines test_unique.
    m->name = is_test ? "test_" + name : name;
    p.expect_op("(");
    while (!p.is_op(")")) {
      std::string param = p.expect_name();
      // Stays null when the parameter has no default, which is how the two cases are told apart
      // later.
      ExprP dflt;
      if (p.is_op("=")) {
        p.advance();
        dflt = p.parse_expression();
      }
      m->params.emplace_back(param, dflt);
      if (!p.is_op(",")) break;
      p.advance();
    }
    p.expect_op(")");
    p.expect_end();
    std::string stopped;
    m->body = parse_body({is_test ? "endtest" : "endmacro"}, stopped);
    // Must be read before p_ moves on, while it still stands on the closing tag.
    n->src_end = s_[p_].end;
    ++p_;
    n->macro = m;
    return n;
  }

  NodeP parse_for(const std::string& rest) {
    ExprParser p(lex_expr(rest));
    auto n = std::make_shared<Node>();
    n->kind = Node::For;
    n->targets.push_back(p.expect_name());
    while (p.is_op(",")) {
      p.advance();
      n->targets.push_back(p.expect_name());
    }
    if (!p.is_name("in")) throw JinjaError("expected token 'in', got '" + describe(p.peek()) + "'");
    p.advance();
    n->expr = p.parse_expression();
    p.expect_end();
    std::string stopped;
    // Either word may end the loop body. Only after "else" is there a second body, which must then
    // close with endfor.
    n->body = parse_body({"endfor", "else"}, stopped);
    ++p_;
    if (stopped == "else") {
      n->else_body = parse_body({"endfor"}, stopped);
      ++p_;
    }
    return n;
  }

  NodeP parse_if(const std::string& rest) {
    auto n = std::make_shared<Node>();
    n->kind = Node::If;
    ExprP cond = parse_expr_text(rest);
    // Each turn reads the body for the condition at hand and then looks at the tag that ended it:
    // elif supplies the next condition, else adds a final body, endif finishes.
    for (;;) {
      std::string stopped;
      Body b = parse_body({"elif", "else", "endif"}, stopped);
      n->branches.emplace_back(cond, std::move(b));
      std::string r;
      // parse_body reports only the keyword, so the tag is split again to get the condition that
      // follows an elif.
      keyword(s_[p_].content, r);
      ++p_;
      if (stopped == "elif") {
        cond = parse_expr_text(r);
        continue;
      }
      if (stopped == "else") {
        n->else_body = parse_body({"endif"}, stopped);
        ++p_;
      }
      return n;
    }
  }
};

}  // namespace

Body parse_template(const std::string& source) {
  TemplateParser parser(segments(source));
  return parser.parse();
}

namespace {

// Names called in a template, dotted as written (see MacroBlock::calls).
void collect_calls(const Expr& e, std::vector<std::string>& out);
// Walks the nodes and their nested bodies, and hands each expression to the overload for
// expressions, which gathers the names into the same list.
void collect_calls(const Body& body, std::vector<std::string>& out) {
  for (const auto& n : body) {
    // Text nodes, among others, have no expression, so the pointer may be null.
    if (n->expr) collect_calls(*n->expr, out);
    for (const auto& [cond, b] : n->branches) {
      collect_calls(*cond, out);
      collect_calls(b, out);
    }
    collect_calls(n->body, out);
    collect_calls(n->else_body, out);
    if (n->macro) collect_calls(n->macro->body, out);
  }
}

// Rebuilds a name such as "a.b.c" from nested attribute nodes. Anything else at the base, such as
// a call or an index, has no fixed name and gives nothing.
std::optional<std::string> dotted_name(const Expr& e) {
  if (e.kind == Expr::Name) return e.name;
  if (e.kind == Expr::Attr) {
    if (auto base = dotted_name(*e.kids[0])) return *base + "." + e.name;
  }
  return std::nullopt;
}

void collect_calls(const Expr& e, std::vector<std::string>& out) {
  auto add = [&](const std::string& name) {
    // Keeps each name once, in the order first met.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  if (e.kind == Expr::Call) {
    const Expr& callee = *e.kids[0];
    if (auto name = dotted_name(callee)) {
      add(*name);
      // A dispatch picks its target by a name in a string, which a plain list of callees would
      // miss. When that name is a literal, an extra entry records it: adapter.dispatch('m', 'pkg')
      // adds "dispatch:m:pkg", and without a namespace the entry is "dispatch:m:".
      if (*name == "adapter.dispatch" && e.kids.size() >= 2 && e.kids[1]->kind == Expr::Lit &&
          e.kids[1]->lit.is_string()) {
        std::string ns;
        if (e.kids.size() >= 3 && e.kids[2]->kind == Expr::Lit) ns = jinja_str(e.kids[2]->lit);
        for (const auto& [k, v] : e.kwargs) {
          // The namespace may also come as a keyword, which replaces a positional one.
          if (k == "macro_namespace" && v->kind == Expr::Lit) ns = jinja_str(v->lit);
        }
        add("dispatch:" + e.kids[1]->lit.get<std::string>() + ":" + ns);
      }
    }
  }
  // The callee is a child too, so in adapter.dispatch('m')(x) the outer call has no name of its
  // own but the inner one is still found here.
  for (const auto& k : e.kids) {
    if (k) collect_calls(*k, out);
  }
  for (const auto& [k, v] : e.kwargs) collect_calls(*v, out);
}

}  // namespace

}  // namespace jinja_detail

using namespace jinja_detail;

// Parses the whole source, so an error anywhere in it throws, even outside the macros.
std::vector<MacroBlock> macro_blocks(const std::string& source) {
  Body body = parse_template(source);
  std::vector<MacroBlock> out;
  for (const auto& n : body) {
    // Only definitions at the top level are listed; one nested inside an if or for block is passed
    // over.
    if (n->kind != Node::MacroDef) continue;
    MacroBlock b;
    b.name = n->macro->name;
    b.is_test = n->is_test;
    // Cut from the original source and not rebuilt from the tree, so comments and trim marks
    // inside the macro are kept.
    b.sql = source.substr(n->src_begin, n->src_end - n->src_begin);
    collect_calls(n->macro->body, b.calls);
    // Default values can call macros as well, and they aren't part of the body, so they are
    // searched separately.
    for (const auto& [param, dflt] : n->macro->params) {
      if (dflt) collect_calls(*dflt, b.calls);
    }
    b.macro = n->macro;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace dbt_standin
