/*
 * Replaces five characters in a single pass, so text that already holds entities is escaped again:
 * &lt; becomes &amp;lt; in the result.
 */
#include "qel/core/html.hpp"

namespace qel::html {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qel::html
