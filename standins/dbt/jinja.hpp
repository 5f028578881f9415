// The Jinja that ordinary dbt starter projects use, and nothing more: {{ }}, {% set %}, {% for %}
// with loop.first/last/index, {% if %}/elif/else, {# #}, "-" trims, ~, comparisons, and/or/not/in,
// the filters lower, upper, trim and join, and calls that the caller answers (ref, source, config,
// var, env_var, is_incremental, doc). Anything else is a JinjaError, which the caller turns into
// dbt's "Compilation Error in ..." lines.
#pragma once

#include <functional>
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
qel::Value make_relation(const std::string& text, const std::string& database,
                         const std::string& schema, const std::string& identifier);
bool is_relation(const qel::Value& v);

using Kwargs = std::vector<std::pair<std::string, qel::Value>>;

struct JinjaContext {
  // Global names (this, target, ...); nullopt when the name is unknown.
  std::function<std::optional<qel::Value>(const std::string& name)> lookup;
  // A call of a global function; throws JinjaError for an unknown function.
  std::function<qel::Value(const std::string& fn, const std::vector<qel::Value>& args,
                           const Kwargs& kwargs)>
      call;
};

// Renders `source`; the single newline that ends the text is dropped, as Jinja does.
std::string render(const std::string& source, const JinjaContext& ctx);

// {% docs name %}...{% enddocs %} blocks of a documentation file: (name, text) in file order.
std::vector<std::pair<std::string, std::string>> docs_blocks(const std::string& source);

// How Jinja prints a value (Python's str()).
std::string jinja_str(const qel::Value& v);

}  // namespace dbt_standin
