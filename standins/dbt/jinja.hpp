// The Jinja that ordinary dbt projects use, and nothing more: {{ }}, {% set %} (and its block form),
// {% do %}, {% for %} with loop.*, {% if %}/elif/else, {% macro %} and {% test %} blocks with
// return(), {# #}, "-" trims, ~, arithmetic, comparisons, and/or/not/in, `is` tests, the common
// filters, the methods of Python's str, list and dict that macros call, and calls that the caller
// answers (ref, source, config, var, macros, ...). caller(), {% call %} and {% raw %} are out.
// Anything else is a JinjaError, which the caller turns into dbt's "Compilation Error in ..." lines.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"

namespace dbt_standin {

struct JinjaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A relation value (ref(), source(), this): renders as `text`, with attributes database, schema,
// identifier and name.
qel::Value make_relation(const std::string& text, const std::string& database, const std::string& schema,
                         const std::string& identifier);
bool is_relation(const qel::Value& v);

using Kwargs = std::vector<std::pair<std::string, qel::Value>>;

// A value that calls back into the context when called: `path` is the dotted name that the
// context's `call` receives ("dbt.date_trunc", "adapter.dispatch", "shop.default__cents").
// Attributes of a callable extend its path, so a context names a namespace by returning one.
qel::Value make_callable(const std::string& path);
bool is_callable(const qel::Value& v);

// Python's datetime and timedelta as Jinja values (modules.datetime, run_started_at): str() and
// isoformat() as Python prints them, strftime(), the date attributes, and +/- a timedelta.
qel::Value make_datetime(double epoch_seconds, bool utc_aware, bool date_only = false);
qel::Value make_timedelta(double seconds);
// modules.datetime.<path>(args): "datetime.now", "datetime.utcnow", "date.today", "timedelta",
// "datetime" (a constructor); nullopt for any other path.
std::optional<qel::Value> datetime_module_call(const std::string& path, const std::vector<qel::Value>& args,
                                               const Kwargs& kwargs);

struct JinjaContext {
  // Global names (this, target, ...); nullopt when the name is unknown.
  std::function<std::optional<qel::Value>(const std::string& name)> lookup;
  // A call of a global function; throws JinjaError for an unknown function.
  std::function<qel::Value(const std::string& fn, const std::vector<qel::Value>& args, const Kwargs& kwargs)> call;
};

// Renders `source`; the single newline that ends the text is dropped, as Jinja does.
std::string render(const std::string& source, const JinjaContext& ctx);

// Renders a YAML value as dbt's native rendering does: a text that is one {{ expression }} gives
// that expression's value; any other text gives its rendering, read back as a Python literal where
// it is one (True, False, None, numbers), else the text.
qel::Value render_native(const std::string& source, const JinjaContext& ctx);

// A {% macro %} or {% test %} block of a macro file. A test block `t` is the macro `test_t`.
struct Macro;
struct MacroBlock {
  std::string name;
  bool is_test = false;
  std::string sql;                 // the block as written, tags included
  std::vector<std::string> calls;  // names it calls, dotted as written, in order, once each;
                                   // adapter.dispatch('x', 'ns') with literal arguments as "dispatch:x:ns"
  std::shared_ptr<const Macro> macro;
};
// The top-level blocks of a macro file, in file order (text between them is ignored, as dbt does).
std::vector<MacroBlock> macro_blocks(const std::string& source);
// Calls a macro: its arguments bound, its body rendered in `ctx`. The value of return(...), or
// else the rendered text.
qel::Value call_macro(const Macro& m, const std::vector<qel::Value>& args, const Kwargs& kwargs,
                      const JinjaContext& ctx);

// {% docs name %}...{% enddocs %} blocks of a documentation file: (name, text) in file order.
std::vector<std::pair<std::string, std::string>> docs_blocks(const std::string& source);
// The top-level {% TAG name %}...{% endTAG %} blocks of a file: (name, body as written, the tags'
// `-` trims applied) in file order; JinjaError when one is not closed.
std::vector<std::pair<std::string, std::string>> named_blocks(const std::string& source, const std::string& tag);

// How Jinja prints a value (Python's str()).
std::string jinja_str(const qel::Value& v);

}  // namespace dbt_standin
