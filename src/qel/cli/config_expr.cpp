/*
 * Finds the first config call by regex, cuts out the value of its materialized keyword with a
 * small quote and bracket scanner, and calls that value computed unless it is wholly one quoted
 * string.
 */
#include "qel/cli/config_expr.hpp"

#include "qel/core/text.hpp"

namespace qel::cli::config_expr {

namespace detail {

const Regex& CONFIG_CALL() {
  static const Regex re(R"re(\{\{\s*config\s*\(((?:'[^']*'|\"[^\"]*\"|[^'\"])*?)\)\s*\}\})re", Regex::DOTALL);
  return re;
}

std::optional<std::pair<std::size_t, std::size_t>> materialized_value_span(std::string_view block) {
  // The lookahead keeps a comparison such as `materialized == 'view'` from being taken for the
  // keyword.
  static const Regex keyword(R"re(\bmaterialized\s*=(?!=)\s*)re", Regex::IGNORECASE);
  const auto m = keyword.search(block);
  if (!m) return std::nullopt;
  const std::size_t start = m->end(0);
  std::size_t i = start;
  int depth = 0;
  char quote = 0;
  while (i < block.size()) {
    const char c = block[i];
    if (quote) {
      if (c == '\\') {
        // Skips the escaped character, so `\'` does not end the string; this can step past the
        // end, hence the clamp on return.
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // In `materialized=var('m'))` the first `)` returns depth to 0 and the second ends the
      // value.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
    ++i;
  }
  return std::make_pair(start, std::min(i, block.size()));
}

}  // namespace detail

bool declares_computed_materialization(std::string_view sql) {
  static const Regex literal(R"re('[^']*'|"[^"]*")re");
  const auto call = detail::CONFIG_CALL().search(sql);
  if (!call) return false;
  const std::string block = call->str(0);
  const auto span = detail::materialized_value_span(block);
  if (!span) return false;
  const std::string value = text::strip(block.substr(span->first, span->second - span->first));
  // `'view' if x else 'table'` counts as computed: neither pattern can cross its own inner quotes.
  return !value.empty() && !literal.fullmatch(value);
}

}  // namespace qel::cli::config_expr
