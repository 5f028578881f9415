#include "qel/utils/origintag.hpp"

namespace qel::utils::origintag {

namespace {


}  // namespace

std::optional<std::string> yml_connection(const Value& node) {
  static const Value empty_map = Value::object();
  const Value& config = is_empty(member(node, "config")) ? empty_map : member(node, "config");
  const Value& config_meta = member(config, "meta");
  const Value& first = is_empty(config_meta) ? empty_map : config_meta;
  const Value& top_meta = member(node, "meta");
  const Value& second = is_empty(top_meta) ? empty_map : top_meta;
  for (const Value* bag : {&first, &second}) {
    if (!bag->is_object()) continue;
    const Value& connection = member(*bag, "connection");
    const Value& candidate = is_empty(connection) ? member(*bag, "qel_connection") : connection;
    if (!is_empty(candidate)) return text_form(candidate);
  }
  return std::nullopt;
}

}  // namespace qel::utils::origintag
