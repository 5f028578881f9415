// Reading the materialization that a model's config call declares: whether it is one quoted
// literal or an expression computed when dbt renders the model.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "qel/core/regex.hpp"

namespace qel::cli::config_expr {

// True when the first `{{ config(...) }}` call of `sql` gives `materialized=` an expression (a
// variable, a macro call, a conditional) rather than one quoted literal. False when the model has
// no config call, the call sets no materialization, or sets it to a literal.
bool declares_computed_materialization(std::string_view sql);

namespace detail {

// One dbt config call written as its own Jinja expression; group 1 is the argument text. A `)`
// or `}}` inside a quoted string does not end it.
const Regex& CONFIG_CALL();

// Byte offsets [start, end) within `block` (one config call) of the value given to the first
// `materialized=` keyword: from after the "=" and the blanks after it to the first comma or
// closing bracket outside quotes and brackets (or the end of the block). nullopt without the
// keyword.
std::optional<std::pair<std::size_t, std::size_t>> materialized_value_span(std::string_view block);

}  // namespace detail

}  // namespace qel::cli::config_expr
