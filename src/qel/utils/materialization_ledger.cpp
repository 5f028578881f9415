#include "qel/utils/materialization_ledger.hpp"

#include <cmath>
#include <mutex>
#include <set>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/operations.hpp"

namespace qel::utils::materialization_ledger {

namespace {

constexpr int VERSION = 1;

// Serialises this process's writers; the file lock serialises processes.
std::mutex write_mutex;

// The exclusive lock on "<ledger>.lock", held while the returned object lives.
files::FileLock lock_ledger(const std::string& ledger) {
  try {
    return files::FileLock(ledger + ".lock");
  } catch (const files::FileError& e) {
    throw LedgerError(e.what());
  }
}

// The one text of a ledger that is there but cannot be read: the file, why, and what to do.
LedgerError unreadable(const std::string& path, const std::string& why) {
  return LedgerError(path + " cannot be read as the materialization ledger (" + why +
                     "): mend it or put back a copy. It is where `qel retract` learns what landed on other engines; "
                     "moving it aside would forget those landings, so qel never moves it itself.");
}

// Whether the entry was recorded before `before` (to the microsecond the store keeps); an entry
// without its time counts as older.
bool recorded_before(const Value& entry, double before) {
  const Value& at = member(entry, "recorded_at");
  if (!at.is_number()) return true;
  return std::llround(at.get<double>() * 1e6) < std::llround(before * 1e6);
}

std::vector<Value> _read(const std::string& path) {
  std::string text;
  try {
    if (!paths::lexists(path)) return {};
    text = files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES);
  } catch (const std::exception& e) {
    std::string why = e.what();
    if (text::starts_with(why, path + ": ")) why = why.substr(path.size() + 2);
    throw unreadable(path, why);
  }
  if (text::strip(text).empty()) throw unreadable(path, "it is empty");
  Value doc;
  try {
    doc = parse_json(text);
  } catch (const std::exception&) {
    // The parser's words quote the bytes it stopped at, which may be anything.
    throw unreadable(path, "it is not JSON");
  }
  auto entries = doc.is_object() ? doc.find("entries") : doc.end();
  if (!doc.is_object() || entries == doc.end() || !entries->is_array())
    throw unreadable(path, "it is JSON, but holds no \"entries\" list");
  std::vector<Value> out;
  for (const auto& e : *entries) {
    // A write keeps only entries: one of another shape would be lost by the next.
    if (!e.is_object())
      throw unreadable(path, "entry " + std::to_string(out.size() + 1) + " of its \"entries\" is not an object");
    out.push_back(e);
  }
  return out;
}

void _write(const std::string& path, const std::vector<Value>& entries) {
  Value doc = Value::object();
  doc["version"] = VERSION;
  doc["entries"] = Value::array();
  for (const auto& e : entries) doc["entries"].push_back(e);
  try {
    files::write_atomic(path, json_text(doc));
  } catch (const std::exception& e) {
    throw LedgerError(std::string("materialization ledger not written: ") + e.what());
  }
}

Value _entry(const Landing& landing, double recorded_at) {
  Value entry = Value::object();
  entry["name"] = landing.name;
  entry["alias"] = landing.alias;
  entry["connection"] = landing.connection;
  entry["engine"] = landing.engine;
  entry["schema"] = landing.schema ? Value(*landing.schema) : Value();
  entry["relation"] = landing.relation;
  entry["kind"] = landing.kind;
  entry["lane"] = landing.lane;
  entry["rows"] = landing.rows && *landing.rows >= 0 ? Value(*landing.rows) : Value();
  entry["recorded_at"] = recorded_at;
  return entry;
}

bool _same_place(const Value& a, const Value& b) {
  for (const char* key : {"connection", "schema", "relation", "name", "alias"})
    if (a.value(key, Value()) != b.value(key, Value())) return false;
  return true;
}

bool _matches(const Value& entry, const Removal& r) {
  if (value_text(member(entry, "connection")) != r.connection || r.name.empty()) return false;
  const std::string engine = value_text(member(entry, "engine"));
  auto kept = [&](const std::string& name) { return stored_name(engine, name); };
  const std::string schema = value_text(member(entry, "schema"));
  if (r.schema && !r.schema->empty() && !schema.empty() &&
      text::ascii_lower(kept(*r.schema)) != text::ascii_lower(kept(schema)))
    return false;
  const std::string relation = value_text(member(entry, "relation"));
  const auto dot = relation.rfind('.');
  const std::string last = dot == std::string::npos ? relation : relation.substr(dot + 1);
  const std::string name = kept(r.name);
  return name == kept(value_text(member(entry, "name"))) || name == kept(value_text(member(entry, "alias"))) ||
         r.name == relation || name == kept(last);
}

}  // namespace

std::string stored_name(const std::string& engine, const std::string& name) {
  const std::string e = text::ascii_lower(engine);
  return e == "postgres" || e == "postgresql" ? text::cut_bytes(name, 63) : name;
}

std::string catalog_name(const std::string& engine, const std::string& name) {
  static const std::set<std::string, std::less<>> FOLDING = {"duckdb", "motherduck", "sqlite", "postgres",
                                                             "postgresql"};
  const std::string kept = stored_name(engine, name);
  return FOLDING.count(text::ascii_lower(engine)) ? text::ascii_lower(kept) : kept;
}

std::string ledger_path(const std::string& project_dir) {
  return paths::join(paths::abspath(project_dir), ".qel", "materializations.json");
}

std::vector<Value> read_entries(const std::string& project_dir) { return _read(ledger_path(project_dir)); }

std::vector<std::string> ledger_names(const std::string& project_dir) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Value& entry : read_entries(project_dir)) {
    for (const char* key : {"name", "alias"}) {
      const Value& v = member(entry, key);
      if (!v.is_string()) continue;
      std::string name = text::lower(text::strip(v.get<std::string>()));
      if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    }
  }
  return out;
}

double record(const std::string& project_dir, const Landing& landing) { return record_many(project_dir, {landing}); }

double record_many(const std::string& project_dir, const std::vector<Landing>& landings) {
  if (landings.empty()) return timefmt::now();
  std::vector<Value> added;
  const std::string path = ledger_path(project_dir);
  double recorded_at = 0;
  {
    std::lock_guard guard(write_mutex);
    try {
      paths::make_dirs(paths::dirname(path));
    } catch (const std::exception& e) {
      throw LedgerError(std::string("materialization ledger not written: ") + e.what());
    }
    const files::FileLock lock = lock_ledger(path);
    std::vector<Value> entries = _read(path);
    // Stamped under the lock: a retract's removal, under the same lock, then tells a landing
    // written before it from one written after.
    recorded_at = timefmt::now();
    for (const auto& landing : landings) added.push_back(_entry(landing, recorded_at));
    for (const auto& entry : added) {
      std::erase_if(entries, [&](const Value& e) { return _same_place(e, entry); });
      entries.push_back(entry);
    }
    _write(path, entries);
  }
  for (const auto& entry : added) operations::note_relation("landed", entry);
  return recorded_at;
}

long long remove_many(const std::string& project_dir, const std::vector<Removal>& removals) {
  const std::string path = ledger_path(project_dir);
  std::vector<Value> removed;
  {
    std::lock_guard guard(write_mutex);
    if (removals.empty() || !paths::lexists(path)) return 0;
    const files::FileLock lock = lock_ledger(path);
    std::vector<Value> kept;
    for (auto& entry : _read(path)) {
      bool hit = false;
      for (const auto& r : removals)
        hit = hit || (_matches(entry, r) && (!r.before || recorded_before(entry, *r.before)));
      (hit ? removed : kept).push_back(std::move(entry));
    }
    if (removed.empty()) return 0;
    _write(path, kept);
  }
  for (const auto& entry : removed) operations::note_relation("dropped", entry);
  return static_cast<long long>(removed.size());
}

}  // namespace qel::utils::materialization_ledger
