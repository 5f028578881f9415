#include "jinja.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"

namespace dbt_standin {

using qel::Value;

namespace {

// ---- values ----------------------------------------------------------------------------------

const char* const REL_KEY = "\x01relation";
const char* const CALL_KEY = "\x01" "callable";
const char* const DT_KEY = "\x01" "datetime";   // epoch seconds; members "aware", "date"
const char* const TD_KEY = "\x01timedelta";  // seconds

bool is_datetime(const Value& v) { return v.is_object() && v.contains(DT_KEY); }
bool is_timedelta(const Value& v) { return v.is_object() && v.contains(TD_KEY); }
// Values of ours that are objects to the engine but no dict to Jinja.
bool is_special(const Value& v) { return is_relation(v) || is_callable(v) || is_datetime(v) || is_timedelta(v); }

bool truthy(const Value& v) {
  if (is_timedelta(v)) return v[TD_KEY].get<double>() != 0;
  if (is_special(v)) return true;
  return !qel::is_empty(v);
}

// The value return() carries out of a macro.
struct ReturnSignal {
  Value value;
};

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
          // Python's escapes: \xHH, \uHHHH and \UHHHHHHHH name a code point.
          const std::size_t digits = n == 'x' ? 2 : n == 'u' ? 4 : n == 'U' ? 8 : 0;
          if (digits && j + 2 + digits <= s.size() &&
              std::all_of(s.begin() + j + 2, s.begin() + j + 2 + digits,
                          [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; })) {
            const unsigned long cp = std::stoul(s.substr(j + 2, digits), nullptr, 16);
            if (cp > 0x10FFFF) throw JinjaError("illegal Unicode character in string");
            qel::text::append_utf8(val, static_cast<char32_t>(cp));
            j += 2 + digits;
            continue;
          }
          if (digits) throw JinjaError("truncated \\" + std::string(1, n) + " escape in string");
          switch (n) {
            case 'n': val += '\n'; break;
            case 't': val += '\t'; break;
            case 'r': val += '\r'; break;
            case 'b': val += '\b'; break;
            case 'f': val += '\f'; break;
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
  enum Kind { Lit, Name, List, Dict, Attr, Item, Call, Filter, Test, Unary, Binary, Cond } kind;
  Value lit;         // Lit; for Test, whether it is negated ("is not")
  std::string name;  // Name, Attr, Filter, Test, operator of Unary/Binary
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
    if (is_name("is")) {
      ++p_;
      auto t = mk(Expr::Test);
      t->lit = false;
      if (is_name("not")) {
        ++p_;
        t->lit = true;
      }
      t->name = expect_name();
      t->kids = {e};
      if (is_op("(")) {
        parse_args(t);
      } else if (peek().kind == Tok::Str || peek().kind == Tok::Int || peek().kind == Tok::Float || is_op("[")) {
        t->kids.push_back(parse_primary());
      }
      e = t;
    }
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
  enum Kind { Text, Print, Set, SetBlock, Do, For, If, MacroDef } kind;
  std::string text;                  // Text
  ExprP expr;                        // Print, Set value, Do, For iterable
  std::vector<std::string> targets;  // Set, SetBlock, For
  std::vector<std::pair<ExprP, Body>> branches;  // If (condition, body)
  Body body, else_body;              // For / If / SetBlock
  std::shared_ptr<const dbt_standin::Macro> macro;  // MacroDef
  bool is_test = false;                             // MacroDef of a {% test %} block
  std::size_t src_begin = 0, src_end = 0;           // MacroDef: the block in the source
};

struct Segment {
  enum Kind { Text, Expr, Stmt } kind;
  std::string content;
  int line = 1;
  std::size_t begin = 0, end = 0;  // of a tag in the source, marks included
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
    if (kind != '#') out.push_back({kind == '{' ? Segment::Expr : Segment::Stmt, content, line, open, end + 2});
    for (char ch : src.substr(open, end + 2 - open)) line += ch == '\n';
    i = end + 2;
    trim_next = trim_after;
  }
  return out;
}

}  // namespace

struct Macro {
  std::string name;
  std::vector<std::pair<std::string, ExprP>> params;  // default expression or null
  Body body;
};

namespace {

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
    if (!p.is_op("=")) {
      p.expect_end();
      if (n->targets.size() != 1) throw JinjaError("expected token 'end of statement block', got ','");
      n->kind = Node::SetBlock;
      std::string stopped;
      n->body = parse_body({"endset"}, stopped);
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
    n->src_begin = s_[p_ - 1].begin;
    auto m = std::make_shared<Macro>();
    ExprParser p(lex_expr(rest));
    std::string name = p.expect_name();
    m->name = is_test ? "test_" + name : name;
    p.expect_op("(");
    while (!p.is_op(")")) {
      std::string param = p.expect_name();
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

// ---- Python's datetime -----------------------------------------------------------------------

double dt_epoch(const Value& v) { return v[DT_KEY].get<double>(); }
double td_seconds(const Value& v) { return v[TD_KEY].get<double>(); }

std::string micro_part(double epoch) {
  long long us = std::llround((epoch - std::floor(epoch)) * 1e6);
  if (us >= 1000000) us = 999999;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us));
  return buf;
}

// str() (sep ' ') or isoformat() (sep 'T') of a datetime.
std::string datetime_text(const Value& v, char sep) {
  double e = dt_epoch(v);
  if (v.value("date", false)) return qel::timefmt::format_utc(e, "%Y-%m-%d");
  std::string s = qel::timefmt::format_utc(std::floor(e), std::string("%Y-%m-%d") + sep + "%H:%M:%S");
  if (e != std::floor(e)) s += micro_part(e);
  if (v.value("aware", false)) s += "+00:00";
  return s;
}

std::string timedelta_text(double secs) {
  bool neg = secs < 0;
  double whole_days = std::floor(secs / 86400.0);
  double rest = secs - whole_days * 86400.0;
  long long days = static_cast<long long>(whole_days);
  long long r = static_cast<long long>(std::floor(rest));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", r / 3600, (r / 60) % 60, r % 60);
  std::string out = buf;
  if (rest != std::floor(rest)) out += micro_part(rest);
  (void)neg;
  if (days != 0) out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ") + out;
  return out;
}

int dt_field(const Value& v, const char* fmt) { return std::stoi(qel::timefmt::format_utc(std::floor(dt_epoch(v)), fmt)); }

double local_offset(double epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<double>(tm.tm_gmtoff);
}

double num_arg(const std::vector<Value>& args, const Kwargs& kw, std::size_t i, const char* name, double dflt) {
  for (const auto& [k, v] : kw) {
    if (k == name && v.is_number()) return v.get<double>();
  }
  if (i < args.size() && args[i].is_number()) return args[i].get<double>();
  return dflt;
}

// ---- evaluation ------------------------------------------------------------------------------

// Calls nested deeper than this stop with an error, not a crashed stack.
constexpr int MAX_MACRO_DEPTH = 200;
thread_local int macro_depth = 0;

class Renderer {
 public:
  explicit Renderer(const JinjaContext& ctx) : ctx_(ctx) { scopes_.emplace_back(); }

  void bind(const std::string& name, Value v) { scopes_.back()[name] = std::move(v); }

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
        case Node::SetBlock: {
          std::string text;
          run(n->body, text);
          scopes_.back()[n->targets[0]] = text;
          break;
        }
        case Node::Do: eval(*n->expr); break;
        case Node::MacroDef: macros_[n->macro->name] = n->macro; break;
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
        if ((base.is_array() || base.is_string()) && key.is_number_integer()) {
          long long i = key.get<long long>();
          if (base.is_string()) {
            auto cps = qel::text::to_u32(base.get<std::string>());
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
      case Expr::Cond: return truthy(eval(*e.kids[0])) ? eval(*e.kids[1]) : eval(*e.kids[2]);
    }
    return Value();
  }

 private:
  const JinjaContext& ctx_;
  std::vector<std::map<std::string, Value>> scopes_;
  std::map<std::string, std::shared_ptr<const Macro>> macros_;  // {% macro %} blocks of this template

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
  Value* local_ref(const std::string& name) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return &f->second;
    }
    return nullptr;
  }

  Value call(const Expr& e) {
    const Expr& callee = *e.kids[0];
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
    Kwargs kw;
    for (const auto& [k, v] : e.kwargs) kw.emplace_back(k, eval(*v));
    if (callee.kind == Expr::Name) {
      const std::string& name = callee.name;
      if (auto v = local(name)) {
        if (is_callable(*v)) return ctx_.call((*v)[CALL_KEY].get<std::string>(), args, kw);
        throw JinjaError("'" + qel::text_form(*v) + "' object is not callable");
      }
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
        Value* ref = local_ref(base_expr.name);
        if (ref && !is_callable(*ref)) return method(*ref, callee.name, args, kw);
      }
      Value base = eval(base_expr);
      if (is_callable(base)) return ctx_.call(base[CALL_KEY].get<std::string>() + "." + callee.name, args, kw);
      return method(base, callee.name, args, kw);
    }
    Value f = eval(callee);
    if (is_callable(f)) return ctx_.call(f[CALL_KEY].get<std::string>(), args, kw);
    throw JinjaError("'" + qel::text_form(f) + "' object is not callable");
  }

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
    if (step == 0) throw JinjaError("range() arg 3 must not be zero");
    Value l = Value::array();
    for (long long i = start; step > 0 ? i < stop : i > stop; i += step) {
      if (l.size() >= 100000) throw JinjaError("range too big");
      l.push_back(i);
    }
    return l;
  }

  static std::string type_name(const Value& v) {
    if (v.is_string()) return "str object";
    if (v.is_array()) return "list object";
    if (is_datetime(v)) return "datetime.datetime object";
    if (v.is_object()) return "dict object";
    if (v.is_boolean()) return "bool object";
    if (v.is_number_integer()) return "int object";
    if (v.is_number()) return "float object";
    return "None";
  }

  // Python's methods of str, list, dict and datetime that macros call.
  Value method(Value& self, const std::string& name, const std::vector<Value>& args, const Kwargs& kw) {
    auto arg = [&](std::size_t i) -> const Value& {
      if (i >= args.size()) throw JinjaError(name + "() takes at least " + std::to_string(i + 1) + " argument");
      return args[i];
    };
    if (self.is_string()) {
      const std::string str = self.get<std::string>();
      if (name == "upper") return qel::text::upper(str);
      if (name == "lower") return qel::text::lower(str);
      if (name == "strip") return qel::text::strip(str);
      if (name == "lstrip") return qel::text::lstrip(str);
      if (name == "rstrip") return qel::text::rstrip(str);
      if (name == "title" || name == "capitalize") return filter_value(name, self, {});
      if (name == "replace") return qel::text::replace_all(str, jinja_str(arg(0)), jinja_str(arg(1)));
      if (name == "startswith" || name == "endswith") {
        std::vector<std::string> alts;
        if (arg(0).is_array()) {
          for (const auto& x : args[0]) alts.push_back(jinja_str(x));
        } else {
          alts.push_back(jinja_str(args[0]));
        }
        for (const auto& a : alts) {
          if (name == "startswith" ? qel::text::starts_with(str, a) : qel::text::ends_with(str, a)) return true;
        }
        return false;
      }
      if (name == "split") {
        Value l = Value::array();
        if (args.empty() || args[0].is_null()) {
          for (const auto& w : qel::text::split_ws(str)) l.push_back(w);
        } else {
          for (const auto& w : qel::text::split(str, jinja_str(args[0]))) l.push_back(w);
        }
        return l;
      }
      if (name == "join") {
        std::vector<std::string> parts;
        for (const auto& x : arg(0)) parts.push_back(jinja_str(x));
        return qel::text::join(parts, str);
      }
      if (name == "find") {
        auto at = str.find(jinja_str(arg(0)));
        return at == std::string::npos ? -1LL : static_cast<long long>(at);
      }
    } else if (self.is_array()) {
      if (name == "append") {
        self.push_back(arg(0));
        return Value();
      }
      if (name == "extend") {
        for (const auto& x : arg(0)) self.push_back(x);
        return Value();
      }
      if (name == "pop") {
        if (self.empty()) throw JinjaError("pop from empty list");
        long long i = args.empty() ? -1 : args[0].get<long long>();
        if (i < 0) i += static_cast<long long>(self.size());
        if (i < 0 || i >= static_cast<long long>(self.size())) throw JinjaError("pop index out of range");
        Value v = self[static_cast<std::size_t>(i)];
        self.erase(static_cast<std::size_t>(i));
        return v;
      }
      if (name == "index") {
        for (std::size_t i = 0; i < self.size(); ++i) {
          if (equal(self[i], arg(0))) return static_cast<long long>(i);
        }
        throw JinjaError(jinja_str(args[0]) + " is not in list");
      }
    } else if (is_timedelta(self)) {
      if (name == "total_seconds") return td_seconds(self);
    } else if (is_datetime(self)) {
      if (name == "strftime") return qel::timefmt::format_utc(dt_epoch(self), jinja_str(arg(0)));
      if (name == "isoformat") return datetime_text(self, 'T');
      if (name == "timestamp") return dt_epoch(self);
      if (name == "date") return make_datetime(std::floor(dt_epoch(self) / 86400.0) * 86400.0, false, true);
    } else if (self.is_object() && !is_special(self)) {
      if (name == "items" || name == "keys" || name == "values") {
        Value l = Value::array();
        for (auto it = self.begin(); it != self.end(); ++it) {
          if (name == "items") l.push_back(Value::array({it.key(), *it}));
          else if (name == "keys") l.push_back(it.key());
          else l.push_back(*it);
        }
        return l;
      }
      if (name == "get") {
        std::string k = jinja_str(arg(0));
        if (self.contains(k)) return self[k];
        return args.size() > 1 ? args[1] : Value();
      }
      if (name == "update") {
        if (!args.empty() && args[0].is_object()) {
          for (auto it = args[0].begin(); it != args[0].end(); ++it) self[it.key()] = *it;
        }
        for (const auto& [k, v] : kw) self[k] = v;
        return Value();
      }
      if (name == "pop") {
        std::string k = jinja_str(arg(0));
        if (self.contains(k)) {
          Value v = self[k];
          self.erase(k);
          return v;
        }
        if (args.size() > 1) return args[1];
        throw JinjaError("KeyError: '" + k + "'");
      }
    }
    throw JinjaError("'" + type_name(self) + "' has no attribute '" + name + "'");
  }

  static Value attribute(const Value& base, const std::string& name) {
    if (is_callable(base)) return make_callable(base[CALL_KEY].get<std::string>() + "." + name);
    if (is_datetime(base) && !base.value("date", false)) {
      if (name == "year") return dt_field(base, "%Y");
      if (name == "month") return dt_field(base, "%m");
      if (name == "day") return dt_field(base, "%d");
      if (name == "hour") return dt_field(base, "%H");
      if (name == "minute") return dt_field(base, "%M");
      if (name == "second") return dt_field(base, "%S");
    } else if (is_datetime(base)) {
      if (name == "year") return dt_field(base, "%Y");
      if (name == "month") return dt_field(base, "%m");
      if (name == "day") return dt_field(base, "%d");
    } else if (is_timedelta(base)) {
      double s = td_seconds(base);
      if (name == "days") return static_cast<long long>(std::floor(s / 86400.0));
      if (name == "seconds") return static_cast<long long>(std::floor(s - std::floor(s / 86400.0) * 86400.0));
    } else if (base.is_object()) {
      auto it = base.find(name);
      if (it != base.end() && name != REL_KEY) return *it;
    }
    throw JinjaError("'" + type_name(base) + "' has no attribute '" + name + "'");
  }

  bool test(const Expr& e) {
    const std::string& t = e.name;
    if (t == "defined" || t == "undefined") {
      bool defined = true;
      try {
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
    if (t == "eq" || t == "equalto" || t == "sameas") return !args.empty() && equal(v, args[0]);
    if (t == "ne") return args.empty() || !equal(v, args[0]);
    throw JinjaError("No test named '" + t + "'.");
  }

  static bool contains(const Value& seq, const Value& a) {
    if (seq.is_string()) return seq.get<std::string>().find(jinja_str(a)) != std::string::npos;
    if (seq.is_array()) {
      for (const auto& x : seq) {
        if (equal(a, x)) return true;
      }
      return false;
    }
    if (seq.is_object() && !is_special(seq)) return a.is_string() && seq.contains(a.get<std::string>());
    throw JinjaError("argument of type '" + type_name(seq) + "' is not iterable");
  }

  Value filter(const Expr& e) {
    Value v = eval(*e.kids[0]);
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
    Kwargs kw;
    for (const auto& [k, x] : e.kwargs) kw.emplace_back(k, eval(*x));
    return filter_value(e.name, v, args, kw);
  }

  static std::vector<std::string> chars_of(const std::string& s) {
    std::vector<std::string> out;
    for (char32_t cp : qel::text::to_u32(s)) {
      std::string c;
      qel::text::append_utf8(c, cp);
      out.push_back(c);
    }
    return out;
  }

  static Value as_list(const Value& v) {
    if (v.is_array()) return v;
    Value l = Value::array();
    if (v.is_string()) {
      for (auto& c : chars_of(v.get<std::string>())) l.push_back(c);
    } else if (v.is_object() && !is_special(v)) {
      for (auto it = v.begin(); it != v.end(); ++it) l.push_back(it.key());
    } else if (!v.is_null()) {
      throw JinjaError("'" + type_name(v) + "' is not iterable");
    }
    return l;
  }

  static Value filter_value(const std::string& name, const Value& v, const std::vector<Value>& args, const Kwargs& kw = {}) {
    auto opt = [&](std::size_t i, const char* key) -> std::optional<Value> {
      for (const auto& [k, x] : kw) {
        if (k == key) return x;
      }
      if (i < args.size()) return args[i];
      return std::nullopt;
    };
    if (name == "lower") return qel::text::lower(jinja_str(v));
    if (name == "upper") return qel::text::upper(jinja_str(v));
    if (name == "trim") return qel::text::strip(jinja_str(v));
    if (name == "capitalize" || name == "title") {
      std::string out;
      bool start = true;
      for (auto& c : chars_of(name == "capitalize" ? qel::text::lower(jinja_str(v)) : jinja_str(v))) {
        bool alpha = c.size() > 1 || std::isalnum(static_cast<unsigned char>(c[0]));
        out += start && alpha ? qel::text::upper(c) : (name == "title" ? qel::text::lower(c) : c);
        if (name == "capitalize") {
          if (alpha) start = false;
        } else {
          start = !alpha;
        }
      }
      return out;
    }
    if (name == "join") {
      std::string sep = jinja_str(opt(0, "d").value_or(Value("")));
      std::vector<std::string> parts;
      for (const auto& x : as_list(v)) parts.push_back(jinja_str(x));
      return qel::text::join(parts, sep);
    }
    if (name == "default" || name == "d") {
      bool boolean = truthy(opt(1, "boolean").value_or(Value(false)));
      if (v.is_null() || (boolean && !truthy(v))) return opt(0, "default_value").value_or(Value(""));
      return v;
    }
    if (name == "replace") {
      if (args.size() < 2) throw JinjaError("replace() needs two arguments");
      return qel::text::replace_all(jinja_str(v), jinja_str(args[0]), jinja_str(args[1]));
    }
    if (name == "length" || name == "count") {
      if (v.is_string()) return static_cast<long long>(qel::text::length(v.get<std::string>()));
      return static_cast<long long>(as_list(v).size());
    }
    if (name == "int") {
      if (v.is_number()) return static_cast<long long>(v.get<double>());
      try {
        return static_cast<long long>(std::stod(qel::text::strip(jinja_str(v))));
      } catch (const std::exception&) {
        return opt(0, "default").value_or(Value(0LL));
      }
    }
    if (name == "float") {
      if (v.is_number()) return v.get<double>();
      try {
        return std::stod(qel::text::strip(jinja_str(v)));
      } catch (const std::exception&) {
        return opt(0, "default").value_or(Value(0.0));
      }
    }
    if (name == "string" || name == "as_text") return jinja_str(v);
    if (name == "list") return as_list(v);
    if (name == "first" || name == "last") {
      Value l = as_list(v);
      if (l.empty()) return Value();
      return name == "first" ? l[0] : l[l.size() - 1];
    }
    if (name == "reverse") {
      if (v.is_string()) {
        auto cs = chars_of(v.get<std::string>());
        std::string out;
        for (auto it = cs.rbegin(); it != cs.rend(); ++it) out += *it;
        return out;
      }
      Value l = as_list(v);
      Value out = Value::array();
      for (std::size_t i = l.size(); i > 0; --i) out.push_back(l[i - 1]);
      return out;
    }
    if (name == "sort" || name == "unique") {
      std::vector<Value> items;
      for (const auto& x : as_list(v)) items.push_back(x);
      if (name == "sort") {
        bool rev = truthy(opt(0, "reverse").value_or(Value(false)));
        std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
          bool lt = (is_number(a) && is_number(b)) ? a.get<double>() < b.get<double>() : jinja_str(a) < jinja_str(b);
          bool gt = (is_number(a) && is_number(b)) ? a.get<double>() > b.get<double>() : jinja_str(a) > jinja_str(b);
          return rev ? gt : lt;
        });
      }
      Value out = Value::array();
      for (const auto& x : items) {
        if (name == "unique" && contains(out, x)) continue;
        out.push_back(x);
      }
      return out;
    }
    if (name == "abs") {
      if (!is_number(v)) throw JinjaError("bad operand type for abs()");
      if (v.is_number_integer()) return std::llabs(v.get<long long>());
      return std::fabs(v.get<double>());
    }
    if (name == "round") {
      double x = v.is_number() ? v.get<double>() : 0;
      long long digits = opt(0, "precision").value_or(Value(0LL)).get<long long>();
      double m = std::pow(10.0, static_cast<double>(digits));
      return std::round(x * m) / m;
    }
    if (name == "tojson") return qel::json_text(v, false);
    if (name == "as_bool") {
      if (v.is_string()) {
        std::string t = qel::text::strip(v.get<std::string>());
        if (t == "True" || t == "true") return true;
        if (t == "False" || t == "false") return false;
      }
      return v;
    }
    if (name == "as_number") {
      if (v.is_string()) {
        Value n = literal(v.get<std::string>());
        if (is_number(n)) return n;
      }
      return v;
    }
    if (name == "as_native") return v.is_string() ? literal(v.get<std::string>()) : v;
    throw JinjaError("No filter named '" + name + "'.");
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
      bool found = contains(b, a);
      return op == "in" ? found : !found;
    }
    if (is_datetime(a) || is_timedelta(a) || is_datetime(b) || is_timedelta(b)) return time_arith(op, a, b);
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
    if (op == "*" && a.is_string() && b.is_number_integer()) {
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
    if (op == "**") return ints && b.get<long long>() >= 0 ? Value(static_cast<long long>(std::pow(a.get<double>(), b.get<double>())))
                                                             : Value(std::pow(a.get<double>(), b.get<double>()));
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

  // datetime +/- timedelta, datetime - datetime, timedelta +/- timedelta, and their comparisons.
  static Value time_arith(const std::string& op, const Value& a, const Value& b) {
    auto with = [](const Value& dt, double epoch) {
      Value r = dt;
      r[DT_KEY] = epoch;
      return r;
    };
    if (is_datetime(a) && is_timedelta(b) && (op == "+" || op == "-")) {
      return with(a, dt_epoch(a) + (op == "+" ? 1 : -1) * td_seconds(b));
    }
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

 public:
  // Python's literal_eval of a rendered text, for the values dbt reads natively.
  static Value literal(const std::string& text) {
    std::string t = qel::text::strip(text);
    if (t == "True") return true;
    if (t == "False") return false;
    if (t == "None") return Value();
    static const qel::Regex int_re(R"re(^[-+]?\d+$)re");
    static const qel::Regex float_re(R"re(^[-+]?(\d+\.\d*|\.\d+|\d+)([eE][-+]?\d+)?$)re");
    try {
      if (int_re.match(t)) return std::stoll(t);
      if (float_re.match(t)) return std::stod(t);
    } catch (const std::exception&) {
    }
    return text;
  }
};

// Names called in a template, dotted as written (see MacroBlock::calls).
void collect_calls(const Expr& e, std::vector<std::string>& out);
void collect_calls(const Body& body, std::vector<std::string>& out) {
  for (const auto& n : body) {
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

std::optional<std::string> dotted_name(const Expr& e) {
  if (e.kind == Expr::Name) return e.name;
  if (e.kind == Expr::Attr) {
    if (auto base = dotted_name(*e.kids[0])) return *base + "." + e.name;
  }
  return std::nullopt;
}

void collect_calls(const Expr& e, std::vector<std::string>& out) {
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  if (e.kind == Expr::Call) {
    const Expr& callee = *e.kids[0];
    if (auto name = dotted_name(callee)) {
      add(*name);
      if (*name == "adapter.dispatch" && e.kids.size() >= 2 && e.kids[1]->kind == Expr::Lit && e.kids[1]->lit.is_string()) {
        std::string ns;
        if (e.kids.size() >= 3 && e.kids[2]->kind == Expr::Lit) ns = jinja_str(e.kids[2]->lit);
        for (const auto& [k, v] : e.kwargs) {
          if (k == "macro_namespace" && v->kind == Expr::Lit) ns = jinja_str(v->lit);
        }
        add("dispatch:" + e.kids[1]->lit.get<std::string>() + ":" + ns);
      }
    }
  }
  for (const auto& k : e.kids) {
    if (k) collect_calls(*k, out);
  }
  for (const auto& [k, v] : e.kwargs) collect_calls(*v, out);
}

// Keeps a call chain of macros from growing without bound.
struct DepthGuard {
  DepthGuard() {
    if (++macro_depth > MAX_MACRO_DEPTH) {
      --macro_depth;
      throw JinjaError("maximum recursion depth exceeded while calling a macro");
    }
  }
  ~DepthGuard() { --macro_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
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

Value make_callable(const std::string& path) {
  Value v = Value::object();
  v[CALL_KEY] = path;
  return v;
}

bool is_callable(const Value& v) { return v.is_object() && v.contains(CALL_KEY); }

Value make_datetime(double epoch_seconds, bool utc_aware, bool date_only) {
  Value v = Value::object();
  v[DT_KEY] = epoch_seconds;
  v["aware"] = utc_aware;
  v["date"] = date_only;
  return v;
}

Value make_timedelta(double seconds) {
  Value v = Value::object();
  v[TD_KEY] = seconds;
  return v;
}

std::optional<Value> datetime_module_call(const std::string& path, const std::vector<Value>& args, const Kwargs& kw) {
  double now = qel::timefmt::now();
  if (path == "datetime.now") return make_datetime(now + local_offset(now), false);
  if (path == "datetime.utcnow") return make_datetime(now, false);
  if (path == "date.today") return make_datetime(std::floor((now + local_offset(now)) / 86400.0) * 86400.0, false, true);
  if (path == "timedelta") {
    double s = num_arg(args, kw, 0, "days", 0) * 86400 + num_arg(args, kw, 1, "seconds", 0) +
               num_arg(args, kw, 2, "microseconds", 0) / 1e6 + num_arg(args, kw, 3, "milliseconds", 0) / 1e3 +
               num_arg(args, kw, 4, "minutes", 0) * 60 + num_arg(args, kw, 5, "hours", 0) * 3600 +
               num_arg(args, kw, 6, "weeks", 0) * 604800;
    return make_timedelta(s);
  }
  if (path == "datetime" || path == "date") {
    if (args.size() < 3) throw JinjaError("function missing required argument 'day'");
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].is_number_integer()) throw JinjaError("an integer is required");
    }
    auto at = [&](std::size_t i) { return i < args.size() ? args[i].get<long long>() : 0LL; };
    if (at(1) < 1 || at(1) > 12 || at(2) < 1 || at(2) > 31) throw JinjaError("day is out of range for month");
    double days = static_cast<double>(qel::timefmt::days_from_civil(at(0), static_cast<unsigned>(at(1)), static_cast<unsigned>(at(2))));
    double secs = days * 86400 + static_cast<double>(at(3) * 3600 + at(4) * 60 + at(5));
    return make_datetime(secs, false, path == "date");
  }
  return std::nullopt;
}

std::string jinja_str(const Value& v) {
  if (is_relation(v)) return v.value("text", std::string());
  if (is_datetime(v)) return datetime_text(v, ' ');
  if (is_timedelta(v)) return timedelta_text(td_seconds(v));
  if (is_callable(v)) return "<macro " + v[CALL_KEY].get<std::string>() + ">";
  if (v.is_string()) return v.get<std::string>();
  return qel::text_form(v);
}

std::string render(const std::string& source, const JinjaContext& ctx) {
  TemplateParser parser(segments(source));
  Body body = parser.parse();
  std::string out;
  Renderer r(ctx);
  try {
    r.run(body, out);
  } catch (const ReturnSignal&) {
    throw JinjaError("return() is only allowed inside a macro");
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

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
  if (single && only) {
    Renderer r(ctx);
    try {
      return r.eval(*parse_expr_text(only->content));
    } catch (const ReturnSignal&) {
      throw JinjaError("return() is only allowed inside a macro");
    }
  }
  return Renderer::literal(render(source, ctx));
}

std::vector<MacroBlock> macro_blocks(const std::string& source) {
  TemplateParser parser(segments(source));
  Body body = parser.parse();
  std::vector<MacroBlock> out;
  for (const auto& n : body) {
    if (n->kind != Node::MacroDef) continue;
    MacroBlock b;
    b.name = n->macro->name;
    b.is_test = n->is_test;
    b.sql = source.substr(n->src_begin, n->src_end - n->src_begin);
    collect_calls(n->macro->body, b.calls);
    for (const auto& [param, dflt] : n->macro->params) {
      if (dflt) collect_calls(*dflt, b.calls);
    }
    b.macro = n->macro;
    out.push_back(std::move(b));
  }
  return out;
}

Value call_macro(const Macro& m, const std::vector<Value>& args, const Kwargs& kwargs, const JinjaContext& ctx) {
  DepthGuard depth;
  if (args.size() > m.params.size()) {
    throw JinjaError("macro '" + m.name + "' takes not more than " + std::to_string(m.params.size()) + " argument(s)");
  }
  for (const auto& [k, v] : kwargs) {
    bool known = false;
    for (const auto& p : m.params) known = known || p.first == k;
    if (!known) throw JinjaError("macro '" + m.name + "' takes no keyword argument '" + k + "'");
  }
  Renderer r(ctx);
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    const auto& [name, dflt] = m.params[i];
    std::optional<Value> v;
    if (i < args.size()) v = args[i];
    for (const auto& [k, x] : kwargs) {
      if (k == name) {
        if (v) throw JinjaError("macro '" + m.name + "' got multiple values for argument '" + name + "'");
        v = x;
      }
    }
    if (!v && dflt) v = r.eval(*dflt);
    r.bind(name, v.value_or(Value()));
  }
  std::string out;
  try {
    r.run(m.body, out);
  } catch (ReturnSignal& ret) {
    return std::move(ret.value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> docs_blocks(const std::string& source) {
  auto out = named_blocks(source, "docs");
  for (auto& [name, body] : out) body = qel::text::strip(body);
  return out;
}

std::vector<std::pair<std::string, std::string>> named_blocks(const std::string& source, const std::string& tag) {
  const std::string end_tag = "end" + tag;
  const std::string unclosed = "Unexpected end of template. Jinja was looking for the following tags: '" + end_tag + "'.";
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
    if (words.size() == 2 && words[0] == tag) {
      std::size_t body_start = close + 2;
      std::size_t end = source.find(end_tag, body_start);
      if (end == std::string::npos) throw JinjaError(unclosed);
      std::size_t tag_open = source.rfind("{%", end);
      if (tag_open == std::string::npos || tag_open < body_start) throw JinjaError(unclosed);
      std::string body = source.substr(body_start, tag_open - body_start);
      if (tag_open + 2 < source.size() && source[tag_open + 2] == '-') body = qel::text::rstrip(body);
      if (trim_after) body = qel::text::lstrip(body);
      out.emplace_back(words[1], body);
      std::size_t tag_close = source.find("%}", end);
      i = tag_close == std::string::npos ? source.size() : tag_close + 2;
      continue;
    }
    i = close + 2;
  }
  return out;
}

}  // namespace dbt_standin
