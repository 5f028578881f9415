// What the files of the stand-in's Jinja share (the lexer, the parser, the renderer, the filters
// and the values): the tokens, the trees of expressions and templates, and the helpers of values.
#pragma once

#include <cctype>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jinja.hpp"
#include "qel/core/value.hpp"

namespace dbt_standin {

struct Macro;

namespace jinja_detail {

using qel::Value;

// ---- values ----------------------------------------------------------------------------------

const char* const REL_KEY = "\x01relation";
const char* const CALL_KEY =
    "\x01"
    "callable";
const char* const DT_KEY =
    "\x01"
    "datetime";                              // epoch seconds; members "aware", "date"
const char* const TD_KEY = "\x01timedelta";  // seconds

inline bool is_datetime(const Value& v) { return v.is_object() && v.contains(DT_KEY); }
inline bool is_timedelta(const Value& v) { return v.is_object() && v.contains(TD_KEY); }
// Values of ours that are objects to the engine but no dict to Jinja.
inline bool is_special(const Value& v) { return is_relation(v) || is_callable(v) || is_datetime(v) || is_timedelta(v); }
inline bool is_number(const Value& v) { return v.is_number() && !v.is_boolean(); }

bool truthy(const Value& v);
std::string repr(const Value& v);
bool equal(const Value& a, const Value& b);

// The value return() carries out of a macro. Not a std::exception, like qel::ExitRequest: a catch
// of failures on the way never takes a macro's return.
struct ReturnSignal {
  Value value;
};

// Python's datetime: the epoch seconds of a datetime, the seconds of a timedelta, str() (sep ' ')
// or isoformat() (sep 'T') of a datetime, and one of its fields through a strftime format.
double dt_epoch(const Value& v);
double td_seconds(const Value& v);
std::string datetime_text(const Value& v, char sep);
int dt_field(const Value& v, const char* fmt);

// ---- expression tokens -----------------------------------------------------------------------

enum class Tok { Name, Str, Int, Float, Op, End };

struct Token {
  Tok kind;
  std::string text;
};

std::vector<Token> lex_expr(const std::string& s);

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

ExprP parse_expr_text(const std::string& text);

// ---- template tree ---------------------------------------------------------------------------

struct Node;
using NodeP = std::shared_ptr<Node>;
using Body = std::vector<NodeP>;

struct Node {
  enum Kind { Text, Print, Set, SetBlock, Do, For, If, MacroDef } kind;
  std::string text;                                 // Text
  ExprP expr;                                       // Print, Set value, Do, For iterable
  std::vector<std::string> targets;                 // Set, SetBlock, For
  std::vector<std::pair<ExprP, Body>> branches;     // If (condition, body)
  Body body, else_body;                             // For / If / SetBlock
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
std::vector<Segment> segments(const std::string& src);

// A whole template parsed.
Body parse_template(const std::string& source);

// ---- filters and methods ---------------------------------------------------------------------

// The name of a value's Python type as errors print it ("str object", "None", ...).
std::string type_name(const Value& v);
// Python's methods of str, list, dict and datetime that macros call; a list or dict method that
// changes the value changes `self`.
Value method(Value& self, const std::string& name, const std::vector<Value>& args, const Kwargs& kw);
// `base.name` (and `base['name']`).
Value attribute(const Value& base, const std::string& name);
// Python's `a in seq`.
bool contains(const Value& seq, const Value& a);
// The filter `name` applied to `v`.
Value filter_value(const std::string& name, const Value& v, const std::vector<Value>& args, const Kwargs& kw = {});
// Python's literal_eval of a rendered text, for the values dbt reads natively.
Value literal(const std::string& text);

}  // namespace jinja_detail

struct Macro {
  std::string name;
  std::vector<std::pair<std::string, jinja_detail::ExprP>> params;  // default expression or null
  jinja_detail::Body body;
};

}  // namespace dbt_standin
