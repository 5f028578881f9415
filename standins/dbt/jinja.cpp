#include "jinja.hpp"

#include <cmath>
#include <map>
#include <memory>

#include "qel/core/text.hpp"

namespace dbt_standin {

using qel::Value;

namespace {

// ---- values ----------------------------------------------------------------------------------

const char* const REL_KEY = "\x01relation";

bool truthy(const Value& v) {
  if (is_relation(v)) return true;
  return !qel::is_empty(v);
}

std::string repr(const Value& v) {
  if (is_relation(v)) return v.value("text", std::string());
  return qel::repr_text(v);
}

bool is_number(const Value& v) { return v.is_number() && !v.is_boolean(); }

bool equal(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) return a.get<double>() == b.get<double>();
  if (is_relation(a) || is_relation(b)) return jinja_str(a) == jinja_str(b) && is_relation(a) == is_relation(b);
  return a == b;
}

// ---- expression tokens -----------------------------------------------------------------------

enum class Tok { Name, Str, Int, Float, Op, End };

struct Token {
  Tok kind;
  std::string text;
};

std::vector<Token> lex_expr(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Tok::Name, s.substr(i, j - i)});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      bool flt = false;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
        flt = true;
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      std::string num = qel::text::replace_all(s.substr(i, j - i), "_", "");
      out.push_back({flt ? Tok::Float : Tok::Int, num});
      i = j;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string val;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\\' && j + 1 < s.size()) {
          char n = s[j + 1];
          switch (n) {
            case 'n': val += '\n'; break;
            case 't': val += '\t'; break;
            case 'r': val += '\r'; break;
            default: val += n;
          }
          j += 2;
          continue;
        }
        if (s[j] == c) {
          closed = true;
          break;
        }
        val += s[j++];
      }
      if (!closed) throw JinjaError("unexpected end of string");
      out.push_back({Tok::Str, val});
      i = j + 1;
      continue;
    }
    static const char* const OPS[] = {"**", "//", "==", "!=", "<=", ">=", "(", ")", "[", "]", "{", "}",
                                      ",", ".", ":", "|", "~", "+", "-", "*", "/", "%", "<", ">", "="};
    bool matched = false;
    for (const char* op : OPS) {
      std::size_t n = std::char_traits<char>::length(op);
      if (s.compare(i, n, op) == 0) {
        out.push_back({Tok::Op, op});
        i += n;
        matched = true;
        break;
      }
    }
    if (!matched) throw JinjaError(std::string("unexpected char '") + c + "' at " + std::to_string(i));
  }
  out.push_back({Tok::End, ""});
  return out;
}

// ---- expression tree -------------------------------------------------------------------------

struct Expr;
using ExprP = std::shared_ptr<Expr>;

struct Expr {
  enum Kind { Lit, Name, List, Dict, Attr, Item, Call, Filter, Unary, Binary, Cond } kind;
  Value lit;
  std::string name;  // Name, Attr, Filter, operator of Unary/Binary
  std::vector<ExprP> kids;
  std::vector<std::pair<std::string, ExprP>> kwargs;  // Call, Filter
};

ExprP mk(Expr::Kind k) {
  auto e = std::make_shared<Expr>();
  e->kind = k;
  return e;
}

std::string describe(const Token& t) {
  if (t.kind == Tok::End) return "end of statement block";
  if (t.kind == Tok::Str) return "string";
  if (t.kind == Tok::Int) return "integer";
  if (t.kind == Tok::Float) return "float";
  if (t.kind == Tok::Name) return "name";
  return t.text;
}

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
        other = parse_expression();
      }
      auto c = mk(Expr::Cond);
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
      e->kids = {parse_not()};
      return e;
    }
    return parse_compare();
  }
  ExprP parse_compare() {
    ExprP e = parse_math1();
    for (;;) {
      if (t_[p_].kind == Tok::Op && (is_op("==") || is_op("!=") || is_op("<") || is_op(">") || is_op("<=") || is_op(">="))) {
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
      f->kids = {e};
      if (is_op("(")) parse_args(f);
      e = parse_postfix(f);
    }
    if (is_name("is")) throw JinjaError("tests ('is') are not supported");
    return e;
  }
  void parse_args(const ExprP& call) {
    expect_op("(");
    while (!is_op(")")) {
      if (t_[p_].kind == Tok::Name && t_[p_ + 1].kind == Tok::Op && t_[p_ + 1].text == "=") {
        std::string k = t_[p_].text;
        p_ += 2;
        call->kwargs.emplace_back(k, parse_expression());
      } else {
        if (!call->kwargs.empty()) throw JinjaError("positional argument follows keyword argument");
        call->kids.push_back(parse_expression());
      }
      if (!is_op(",")) break;
      ++p_;
    }
    expect_op(")");
  }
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
    const Token& t = t_[p_];
    switch (t.kind) {
      case Tok::Str: {
        std::string s = t.text;
        ++p_;
        while (t_[p_].kind == Tok::Str) s += t_[p_++].text;  // adjacent literals join
        return lit(s);
      }
      case Tok::Int:
        ++p_;
        return lit(Value(std::stoll(t.text)));
      case Tok::Float:
        ++p_;
        return lit(Value(std::stod(t.text)));
      case Tok::Name: {
        ++p_;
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
          if (is_op(")")) {
            ++p_;
            auto l = mk(Expr::List);
            return l;
          }
          ExprP e = parse_expression();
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
      default:
        break;
    }
    throw JinjaError("unexpected '" + describe(t) + "'");
  }
};

ExprP parse_expr_text(const std::string& text) {
  ExprParser p(lex_expr(text));
  return p.parse_all();
}

// ---- template tree ---------------------------------------------------------------------------

struct Node;
using NodeP = std::shared_ptr<Node>;
using Body = std::vector<NodeP>;

struct Node {
  enum Kind { Text, Print, Set, For, If } kind;
  std::string text;                  // Text
  ExprP expr;                        // Print, Set value, For iterable
  std::vector<std::string> targets;  // Set, For
  std::vector<std::pair<ExprP, Body>> branches;  // If (condition, body)
  Body body, else_body;              // For / If
};

struct Segment {
  enum Kind { Text, Expr, Stmt } kind;
  std::string content;
  int line = 1;
};

// Splits a template into text, {{ }} and {% %} pieces, dropping comments and applying "-" trims.
std::vector<Segment> segments(const std::string& src) {
  std::vector<Segment> out;
  std::size_t i = 0;
  bool trim_next = false;
  int line = 1;
  auto push_text = [&](std::string t) {
    if (trim_next) t = qel::text::lstrip(t);
    trim_next = false;
    out.push_back({Segment::Text, std::move(t), line});
  };
  while (i < src.size()) {
    std::size_t open = std::string::npos;
    for (std::size_t j = i; j + 1 < src.size(); ++j) {
      if (src[j] == '{' && (src[j + 1] == '{' || src[j + 1] == '%' || src[j + 1] == '#')) {
        open = j;
        break;
      }
    }
    if (open == std::string::npos) {
      push_text(src.substr(i));
      break;
    }
    std::string before = src.substr(i, open - i);
    char kind = src[open + 1];
    std::size_t inner = open + 2;
    bool trim_before = inner < src.size() && src[inner] == '-';
    if (trim_before) before = qel::text::rstrip(before);
    for (char ch : src.substr(i, open - i)) line += ch == '\n';
    push_text(before);
    if (trim_before) ++inner;
    std::string close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    std::size_t end = src.find(close, inner);
    if (kind == '{' || kind == '%') {
      // a closing mark inside a string literal does not close the tag
      char quote = 0;
      end = std::string::npos;
      for (std::size_t j = inner; j + 1 < src.size(); ++j) {
        char ch = src[j];
        if (quote) {
          if (ch == '\\') ++j;
          else if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
          quote = ch;
        } else if (ch == close[0] && src[j + 1] == close[1]) {
          end = j;
          break;
        }
      }
    }
    if (end == std::string::npos) {
      throw JinjaError(kind == '#' ? "Missing end of comment tag"
                                   : std::string("unexpected end of template, expected '") + (kind == '{' ? "end of print statement" : "end of statement block") + "'");
    }
    std::string content = src.substr(inner, end - inner);
    bool trim_after = !content.empty() && content.back() == '-';
    if (trim_after) content.pop_back();
    if (kind != '#') out.push_back({kind == '{' ? Segment::Expr : Segment::Stmt, content, line});
    for (char ch : src.substr(open, end + 2 - open)) line += ch == '\n';
    i = end + 2;
    trim_next = trim_after;
  }
  return out;
}

class TemplateParser {
 public:
  explicit TemplateParser(std::vector<Segment> segs) : s_(std::move(segs)) {}

  Body parse() {
    std::string stop;
    Body b = parse_body({}, stop);
    return b;
  }

 private:
  std::vector<Segment> s_;
  std::size_t p_ = 0;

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
        if (qel::text::strip(seg.content).empty()) throw JinjaError("Expected an expression, got 'end of print statement'");
        n->expr = parse_expr_text(seg.content);
        body.push_back(n);
        ++p_;
        continue;
      }
      std::string rest;
      std::string kw = keyword(seg.content, rest);
      for (const auto& s : stops) {
        if (kw == s) {
          stopped = kw;
          return body;
        }
      }
      ++p_;
      if (kw == "set") {
        body.push_back(parse_set(rest));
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
    if (!stops.empty()) throw JinjaError("Unexpected end of template. Jinja was looking for the following tags: '" + stops.front() + "'.");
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
    if (!p.is_op("=")) throw JinjaError("block set ({% set %} ... {% endset %}) is not supported");
    p.advance();
    n->expr = p.parse_expression();
    p.expect_end();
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
    for (;;) {
      std::string stopped;
      Body b = parse_body({"elif", "else", "endif"}, stopped);
      n->branches.emplace_back(cond, std::move(b));
      std::string r;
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

// ---- evaluation ------------------------------------------------------------------------------

class Renderer {
 public:
  explicit Renderer(const JinjaContext& ctx) : ctx_(ctx) { scopes_.emplace_back(); }

  void run(const Body& body, std::string& out) {
    for (const auto& n : body) {
      switch (n->kind) {
        case Node::Text: out += n->text; break;
        case Node::Print: out += jinja_str(eval(*n->expr)); break;
        case Node::Set: {
          Value v = eval(*n->expr);
          if (n->targets.size() == 1) {
            scopes_.back()[n->targets[0]] = v;
          } else {
            if (!v.is_array() || v.size() != n->targets.size()) throw JinjaError("cannot unpack value in set");
            for (std::size_t i = 0; i < n->targets.size(); ++i) scopes_.back()[n->targets[i]] = v[i];
          }
          break;
        }
        case Node::For: run_for(*n, out); break;
        case Node::If: {
          bool done = false;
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

 private:
  const JinjaContext& ctx_;
  std::vector<std::map<std::string, Value>> scopes_;

  void run_for(const Node& n, std::string& out) {
    Value seq = eval(*n.expr);
    std::vector<Value> items;
    if (seq.is_array()) {
      for (const auto& x : seq) items.push_back(x);
    } else if (seq.is_object() && !is_relation(seq)) {
      for (auto it = seq.begin(); it != seq.end(); ++it) items.push_back(it.key());
    } else if (seq.is_string()) {
      for (char32_t cp : qel::text::to_u32(seq.get<std::string>())) {
        std::string c;
        qel::text::append_utf8(c, cp);
        items.push_back(c);
      }
    } else if (!seq.is_null()) {
      throw JinjaError("'" + qel::text_form(seq) + "' object is not iterable");
    }
    if (items.empty()) {
      run(n.else_body, out);
      return;
    }
    const long long len = static_cast<long long>(items.size());
    for (long long i = 0; i < len; ++i) {
      scopes_.emplace_back();
      auto& sc = scopes_.back();
      if (n.targets.size() == 1) {
        sc[n.targets[0]] = items[static_cast<std::size_t>(i)];
      } else {
        const Value& it = items[static_cast<std::size_t>(i)];
        if (!it.is_array() || it.size() != n.targets.size()) throw JinjaError("cannot unpack loop item");
        for (std::size_t k = 0; k < n.targets.size(); ++k) sc[n.targets[k]] = it[k];
      }
      sc["loop"] = Value{{"index", i + 1}, {"index0", i}, {"revindex", len - i}, {"revindex0", len - i - 1},
                         {"first", i == 0}, {"last", i == len - 1}, {"length", len}};
      run(n.body, out);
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

  Value eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Lit: return e.lit;
      case Expr::Name: {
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
        if (base.is_array() && key.is_number_integer()) {
          long long i = key.get<long long>();
          if (i < 0) i += static_cast<long long>(base.size());
          if (i < 0 || i >= static_cast<long long>(base.size())) throw JinjaError("list index out of range");
          return base[static_cast<std::size_t>(i)];
        }
        if (key.is_string()) return attribute(base, key.get<std::string>());
        throw JinjaError("unsupported subscript");
      }
      case Expr::Call: {
        const Expr& callee = *e.kids[0];
        if (callee.kind != Expr::Name || local(callee.name)) throw JinjaError("only the functions of dbt's context can be called here");
        std::vector<Value> args;
        for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
        Kwargs kw;
        for (const auto& [k, v] : e.kwargs) kw.emplace_back(k, eval(*v));
        return ctx_.call(callee.name, args, kw);
      }
      case Expr::Filter: return filter(e);
      case Expr::Unary: {
        Value v = eval(*e.kids[0]);
        if (e.name == "not") return !truthy(v);
        if (!is_number(v)) throw JinjaError("bad operand type for unary " + e.name);
        if (e.name == "+") return v;
        if (v.is_number_integer()) return -v.get<long long>();
        return -v.get<double>();
      }
      case Expr::Binary: return binary(e);
      case Expr::Cond: return truthy(eval(*e.kids[0])) ? eval(*e.kids[1]) : eval(*e.kids[2]);
    }
    return Value();
  }

  static Value attribute(const Value& base, const std::string& name) {
    if (base.is_object()) {
      auto it = base.find(name);
      if (it != base.end() && name != REL_KEY) return *it;
    }
    throw JinjaError("'" + (base.is_object() ? std::string("dict object") : qel::text_form(base)) + "' has no attribute '" + name + "'");
  }

  Value filter(const Expr& e) {
    Value v = eval(*e.kids[0]);
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
    if (e.name == "lower") return qel::text::lower(jinja_str(v));
    if (e.name == "upper") return qel::text::upper(jinja_str(v));
    if (e.name == "trim") return qel::text::strip(jinja_str(v));
    if (e.name == "join") {
      std::string sep = args.empty() ? "" : jinja_str(args[0]);
      for (const auto& [k, val] : e.kwargs) {
        if (k == "d") sep = jinja_str(eval(*val));
      }
      std::vector<std::string> parts;
      if (v.is_array()) {
        for (const auto& x : v) parts.push_back(jinja_str(x));
      } else if (v.is_string()) {
        for (char32_t cp : qel::text::to_u32(v.get<std::string>())) {
          std::string c;
          qel::text::append_utf8(c, cp);
          parts.push_back(c);
        }
      } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) parts.push_back(it.key());
      }
      return qel::text::join(parts, sep);
    }
    throw JinjaError("No filter named '" + e.name + "'.");
  }

  Value binary(const Expr& e) {
    const std::string& op = e.name;
    if (op == "and") {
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
      bool found = false;
      if (b.is_string()) {
        found = b.get<std::string>().find(jinja_str(a)) != std::string::npos;
      } else if (b.is_array()) {
        for (const auto& x : b) found = found || equal(a, x);
      } else if (b.is_object()) {
        found = a.is_string() && b.contains(a.get<std::string>());
      } else {
        throw JinjaError("argument of type '" + qel::text_form(b) + "' is not iterable");
      }
      return op == "in" ? found : !found;
    }
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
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
    if (!is_number(a) || !is_number(b)) throw JinjaError("unsupported operand types for " + op);
    bool ints = a.is_number_integer() && b.is_number_integer();
    if (op == "/") {
      if (b.get<double>() == 0) throw JinjaError("division by zero");
      return a.get<double>() / b.get<double>();
    }
    if (ints) {
      long long x = a.get<long long>(), y = b.get<long long>();
      if (op == "+") return x + y;
      if (op == "-") return x - y;
      if (op == "*") return x * y;
      if (y == 0) throw JinjaError("integer division or modulo by zero");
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
    if (op == "//") return std::floor(x / y);
    return x - std::floor(x / y) * y;
  }
};

}  // namespace

Value make_relation(const std::string& text, const std::string& database, const std::string& schema,
                    const std::string& identifier) {
  Value v = Value::object();
  v[REL_KEY] = true;
  v["text"] = text;
  v["database"] = database;
  v["schema"] = schema;
  v["identifier"] = identifier;
  v["name"] = identifier;
  return v;
}

bool is_relation(const Value& v) { return v.is_object() && v.contains(REL_KEY); }

std::string jinja_str(const Value& v) {
  if (is_relation(v)) return v.value("text", std::string());
  if (v.is_string()) return v.get<std::string>();
  return qel::text_form(v);
}

std::string render(const std::string& source, const JinjaContext& ctx) {
  TemplateParser parser(segments(source));
  Body body = parser.parse();
  std::string out;
  Renderer r(ctx);
  r.run(body, out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::pair<std::string, std::string>> docs_blocks(const std::string& source) {
  static const std::string OPEN_RE_START = "{%";
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while ((i = source.find("{%", i)) != std::string::npos) {
    std::size_t close = source.find("%}", i);
    if (close == std::string::npos) break;
    std::string inner = source.substr(i + 2, close - i - 2);
    bool trim_after = !inner.empty() && inner.back() == '-';
    if (!inner.empty() && inner.front() == '-') inner.erase(0, 1);
    if (trim_after) inner.pop_back();
    auto words = qel::text::split_ws(inner);
    if (words.size() == 2 && words[0] == "docs") {
      std::size_t body_start = close + 2;
      std::size_t end = source.find("enddocs", body_start);
      if (end == std::string::npos) throw JinjaError("Unexpected end of template. Jinja was looking for the following tags: 'enddocs'.");
      std::size_t tag_open = source.rfind("{%", end);
      std::string body = source.substr(body_start, tag_open - body_start);
      if (tag_open + 2 < source.size() && source[tag_open + 2] == '-') body = qel::text::rstrip(body);
      if (trim_after) body = qel::text::lstrip(body);
      out.emplace_back(words[1], qel::text::strip(body));
      std::size_t tag_close = source.find("%}", end);
      i = tag_close == std::string::npos ? source.size() : tag_close + 2;
      continue;
    }
    i = close + 2;
  }
  return out;
}

}  // namespace dbt_standin
