// The tool table, gathered from the rows that each family of tools keeps beside its branches.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/portal/parlex_detail.hpp"
#include "qel/portal/parlex_tools.hpp"

namespace qel::portal::parlex {

namespace detail {

Value type_schema(std::string_view type) {
  Value s = Value::object();
  s["type"] = type;
  return s;
}

Value text_schema() { return type_schema("string"); }

Value described(std::string_view text) {
  Value s = text_schema();
  s["description"] = text;
  return s;
}

// The values reach the model only as the schema's "enum": execute_tool does not compare an
// argument with them, so a branch that depends on the set has to test it itself.
Value one_of(const std::vector<std::string>& values) {
  Value s = text_schema();
  s["enum"] = values;
  return s;
}

Value text_list() {
  Value s = type_schema("array");
  s["items"] = text_schema();
  return s;
}

ToolArg optional_arg(std::string name, Value schema) { return {std::move(name), std::move(schema), false, {}}; }
// The kind does not show in the schema, which stays plain text; execute_tool reads it and puts the
// argument through checked_arg before the tool's branch runs.
ToolArg optional_arg(std::string name, ArgKind checked) { return {std::move(name), text_schema(), false, checked}; }
ToolArg required_arg(std::string name, Value schema) { return {std::move(name), std::move(schema), true, {}}; }
ToolArg required_arg(std::string name, ArgKind checked) { return {std::move(name), text_schema(), true, checked}; }

}  // namespace detail

namespace {

using detail::ToolRow;

// The entry the model is offered for one row: {"type": "function", "function": {name,
// description, parameters}}.
Value entry_of(const ToolRow& row) {
  Value parameters = detail::type_schema("object");
  parameters["properties"] = Value::object();
  std::vector<std::string> required;
  for (const auto& arg : row.args) {
    parameters["properties"][arg.name] = arg.schema;
    if (arg.required) required.push_back(arg.name);
  }
  // Left out when no argument is required: project_state gets empty "properties" and no
  // "required", while get_columns gets "required": ["relation"].
  if (!required.empty()) parameters["required"] = required;
  Value function = Value::object();
  function["name"] = row.name;
  function["description"] = row.description;
  function["parameters"] = std::move(parameters);
  Value entry = Value::object();
  entry["type"] = "function";
  entry["function"] = std::move(function);
  return entry;
}

// Every tool's row in the order of the table, and what is built from them.
struct Registry {
  std::vector<ToolRow> rows;
  Value table = Value::array();
  std::set<std::string, std::less<>> read_only;
  // Points into `rows`, so `rows` must not grow or be reordered once this is filled.
  std::unordered_map<std::string_view, const ToolRow*> by_name;
};

Registry gather() {
  Registry r;
  for (const auto family : {&detail::state_tools, &detail::file_tools, &detail::run_tools, &detail::web_tools,
                            &detail::propose_tools, &detail::ops_tools, &detail::metadata_tools})
    for (ToolRow& row : family()) r.rows.push_back(std::move(row));
  // Sorting comes before an address is taken or an entry is built. It also puts equal places side
  // by side, so comparing each row with the one before it is enough to find a clash.
  std::sort(r.rows.begin(), r.rows.end(), [](const ToolRow& a, const ToolRow& b) { return a.place < b.place; });
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const ToolRow& row = r.rows[i];
    if (i > 0 && r.rows[i - 1].place == row.place)
      throw std::logic_error("tools " + std::string(r.rows[i - 1].name) + " and " + std::string(row.name) +
                             " share a place in the table");
    if (!r.by_name.emplace(row.name, &row).second)
      throw std::logic_error("two tools are named " + std::string(row.name));
    // Pushed in step with the rows, so table[i] is the entry of rows[i]; tools_for_mode picks
    // entries by that shared index.
    r.table.push_back(entry_of(row));
    if (row.read_only) r.read_only.emplace(row.name);
  }
  return r;
}

// Built on first use: the table is large, and most runs of the binary never chat.
const Registry& registry() {
  // A static local is initialised once even when threads race here, and if gather throws, the next
  // call tries again. Moving the result out of gather keeps the vector's buffer, so the pointers
  // in by_name still hold.
  static const Registry r = gather();
  return r;
}

}  // namespace

// Null means no such tool, which execute_tool turns into a ChatError 400. A found row lives as
// long as the static registry.
const detail::ToolRow* detail::tool_row(std::string_view name) {
  const auto& by_name = registry().by_name;
  const auto found = by_name.find(name);
  return found == by_name.end() ? nullptr : found->second;
}

const std::set<std::string, std::less<>>& READONLY_TOOLS() { return registry().read_only; }

const Value& TOOLS_SPEC() { return registry().table; }

Value ToolList::to_value() const {
  if (table_) return *table_;
  Value out = Value::array();
  for (const Value* entry : entries_) out.push_back(*entry);
  return out;
}

ToolList tools_for_mode(const std::string& mode) {
  if (mode != "plan") return ToolList(TOOLS_SPEC());
  const auto& rows = registry().rows;
  std::vector<const Value*> chosen;
  chosen.reserve(READONLY_TOOLS().size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].read_only) chosen.push_back(&TOOLS_SPEC()[i]);
  // The pointers lead into the static table, which is not changed after gather, so the list stays
  // usable once this returns.
  return ToolList(std::move(chosen));
}

}  // namespace qel::portal::parlex
