// Relations and connections: what a run landed on or dropped from the engines, as the
// materialization ledger reports it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "qel/core/timefmt.hpp"
#include "qel/utils/operations.hpp"

namespace qel::utils::operations {

namespace {

// The entry's value under `key`, or null.

// A row count that a run can add up: an integer that is not negative. Engines report -1 for
// "unknown", which must not lower a total.
bool _known_rows(const Value& rows) {
  if (rows.is_number_unsigned()) return rows.get<std::uint64_t>() <= INT64_MAX;
  return rows.is_number_integer() && rows.get<std::int64_t>() >= 0;
}

}  // namespace

void Operation::note_relation(const std::string& action, const Value& entry) {
  std::lock_guard lock(_depth_lock);
  if (action == "dropped") ++_relations_dropped;
  if (_relations.size() >= MAX_RELATIONS) {
    ++_relations_over;
    return;
  }
  Value alias = member(entry, "alias");
  Value rel = Value::object();
  rel["action"] = action;
  rel["at"] = timefmt::now();
  rel["name"] = is_empty(alias) ? member(entry, "name") : alias;
  for (const char* key : {"relation", "connection", "engine", "schema", "kind", "lane", "rows"})
    rel[key] = member(entry, key);
  _relations.push_back(std::move(rel));
}

Operation::Recorded Operation::recorded() const {
  std::lock_guard lock(_depth_lock);
  Recorded out;
  out.dropped = _relations_dropped;
  out.landed = static_cast<long long>(_relations.size()) + _relations_over - _relations_dropped;
  for (const auto& entry : _relations) {
    const Value& relation = member(entry, "relation");
    const std::string name = text_form(is_empty(relation) ? member(entry, "name") : relation);
    (member(entry, "action") == "dropped" ? out.dropped_names : out.landed_names).push_back(name);
  }
  return out;
}

Value Operation::_connections_view() const {
  std::vector<Value> kept;
  {
    std::lock_guard lock(_depth_lock);
    kept = _relations;
  }
  std::vector<Value> summaries;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& entry : kept) {
    const Value conn = member(entry, "connection");
    const Value engine = member(entry, "engine");
    std::pair<std::string, std::string> key{is_empty(conn) ? "?" : text_form(conn),
                                            is_empty(engine) ? "?" : text_form(engine)};
    auto [it, fresh] = index.emplace(key, summaries.size());
    if (fresh) {
      Value s = Value::object();
      s["connection"] = key.first;
      s["engine"] = key.second;
      s["relations"] = 0;
      s["dropped"] = 0;
      s["rows"] = 0;
      s["rows_known"] = 0;
      s["lanes"] = Value::object();
      summaries.push_back(std::move(s));
    }
    Value& s = summaries[it->second];
    if (member(entry, "action") == "dropped") {
      s["dropped"] = s["dropped"].get<long long>() + 1;
      continue;
    }
    s["relations"] = s["relations"].get<long long>() + 1;
    const Value rows = member(entry, "rows");
    if (_known_rows(rows)) {
      s["rows"] = s["rows"].get<long long>() + rows.get<long long>();
      s["rows_known"] = s["rows_known"].get<long long>() + 1;
    }
    const Value lane = member(entry, "lane");
    if (!is_empty(lane)) {
      const std::string name = text_form(lane);
      Value& lanes = s["lanes"];
      lanes[name] = lanes.contains(name) ? lanes[name].get<long long>() + 1 : 1;
    }
  }
  std::stable_sort(summaries.begin(), summaries.end(), [](const Value& a, const Value& b) {
    return a["relations"].get<long long>() > b["relations"].get<long long>();
  });
  Value out = Value::array();
  for (auto& s : summaries) out.push_back(std::move(s));
  return out;
}

namespace {

// The verb and the records of the last operation that left the current slot.
std::mutex last_lock;
std::optional<std::pair<std::string, Operation::Recorded>> last_recorded;

}  // namespace

void detail::keep_recorded(const std::string& verb, Operation::Recorded recorded) {
  std::lock_guard lock(last_lock);
  last_recorded.emplace(verb, std::move(recorded));
}

std::optional<std::pair<std::string, Operation::Recorded>> run_recorded() {
  if (const auto op = current()) return std::make_pair(op->verb, op->recorded());
  std::lock_guard lock(last_lock);
  return last_recorded;
}

void note_relation(const std::string& action, const Value& entry) noexcept {
  detail::noting("noting a relation", [&] {
    if (auto op = current()) {
      op->note_relation(action, entry);
      return;
    }
    // A change that ended as an interrupt finished the record (a seed's load whose tool was done)
    // is recorded after it: what the run kept still counts it.
    std::lock_guard lock(last_lock);
    if (!last_recorded) return;
    Operation::Recorded& kept = last_recorded->second;
    const Value& relation = member(entry, "relation");
    const Value& alias = member(entry, "alias");
    const std::string name = text_form(!is_empty(relation) ? relation
                                       : is_empty(alias)   ? member(entry, "name")
                                                           : alias);
    if (action == "dropped") {
      ++kept.dropped;
      kept.dropped_names.push_back(name);
    } else {
      ++kept.landed;
      kept.landed_names.push_back(name);
    }
  });
}

}  // namespace qel::utils::operations
