// The column changes between two versions of a relation, and their wording.
#include <map>
#include <string>
#include <vector>

#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"

namespace qel::metadata::store {

namespace {

// Compares two column lists by name and puts the outcome into words. diff_columns sorts the
// differences into the lists added, removed and retyped; change_names words one of these lists,
// and summarize joins the wording of all three. A type that is not text counts as the empty string
// throughout, which stands for a type not known.
std::string type_text(const Value& type) { return type.is_string() ? type.get<std::string>() : ""; }

}  // namespace

// A retyped entry shows both its types whatever `with_types` says, as in "a INTEGER → BIGINT"; an
// added or removed one shows its type only when asked and known.
std::string change_names(const Value& changes, const std::string& kind, bool with_types) {
  std::vector<std::string> out;
  const Value& list = member(changes, kind);
  if (!list.is_array()) return "";
  for (const Value& c : list) {
    std::string t = value_text(member(c, "name"));
    if (kind == "retyped") {
      t += " " + value_text(member(c, "from")) + " → " + value_text(member(c, "to"));
    } else if (const std::string type = type_text(member(c, "type")); with_types && !type.empty()) {
      t += " (" + type + ")";
    }
    out.push_back(std::move(t));
  }
  return text::join(out, ", ");
}

std::string summarize(const Value& changes) {
  std::vector<std::string> parts;
  for (const auto& [kind, with_types] :
       {std::pair<const char*, bool>{"removed", false}, {"added", true}, {"retyped", false}})
    if (const Value& list = member(changes, kind); list.is_array() && !list.empty())
      parts.push_back(std::string(kind) + " " + change_names(changes, kind, with_types));
  // Reordered columns alone end here: column_writes compares whole lists and records a version,
  // but the diff by name is empty.
  return parts.empty() ? "no column changes" : text::join(parts, "; ");
}

// Columns match by name alone, so a rename from b to c gives b removed and c added.
Value diff_columns(const Value& before, const Value& after) {
  std::map<std::string, std::string> old_types;
  std::map<std::string, std::string> new_types;
  if (before.is_array())
    for (const Value& c : before) old_types[value_text(member(c, "name"))] = type_text(member(c, "type"));
  if (after.is_array())
    for (const Value& c : after) new_types[value_text(member(c, "name"))] = type_text(member(c, "type"));
  Value added = Value::array();
  Value removed = Value::array();
  Value retyped = Value::array();
  if (after.is_array())
    for (const Value& c : after) {
      const std::string name = value_text(member(c, "name"));
      const auto was = old_types.find(name);
      if (was == old_types.end()) {
        added.push_back(Value{{"name", name}, {"type", member(c, "type")}});
      } else if (!was->second.empty() && !new_types[name].empty() && was->second != new_types[name]) {
        // A type unknown on either side is no retyping: null to INTEGER is left out.
        retyped.push_back(Value{{"name", name}, {"from", was->second}, {"to", new_types[name]}});
      }
    }
  if (before.is_array())
    for (const Value& c : before) {
      const std::string name = value_text(member(c, "name"));
      if (!new_types.count(name)) removed.push_back(Value{{"name", name}, {"type", member(c, "type")}});
    }
  // All three lists are set even when empty, unlike the bare object column_writes gives a first
  // version.
  Value out = Value::object();
  out["added"] = std::move(added);
  out["removed"] = std::move(removed);
  out["retyped"] = std::move(retyped);
  return out;
}

}  // namespace qel::metadata::store
