#include "qel/utils/materialization_ledger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Holds the exclusive lock on "<ledger>.lock" for a scope.
class FileLock {
 public:
  explicit FileLock(const std::string& ledger) {
    const std::string path = ledger + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw LedgerError(path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw LedgerError(path + ": " + std::strerror(err));
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

std::vector<Value> _read(const std::string& path) {
  std::string text;
  try {
    if (!paths::lexists(path)) return {};
    text = files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES);
  } catch (const std::exception& e) {
    throw LedgerError(std::string("materialization ledger unreadable: ") + e.what());
  }
  Value doc;
  try {
    doc = parse_json(text);
  } catch (const std::exception& e) {
    throw LedgerError("materialization ledger " + path + " unreadable: " + e.what());
  }
  auto entries = doc.is_object() ? doc.find("entries") : doc.end();
  if (!doc.is_object() || entries == doc.end() || !entries->is_array())
    throw LedgerError("materialization ledger " + path + " is not a ledger (no \"entries\" list)");
  std::vector<Value> out;
  for (const auto& e : *entries)
    if (e.is_object()) out.push_back(e);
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

Value _entry(const Landing& landing) {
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
  entry["recorded_at"] = timefmt::now();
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

void record(const std::string& project_dir, const Landing& landing) { record_many(project_dir, {landing}); }

void record_many(const std::string& project_dir, const std::vector<Landing>& landings) {
  if (landings.empty()) return;
  std::vector<Value> added;
  for (const auto& landing : landings) added.push_back(_entry(landing));
  const std::string path = ledger_path(project_dir);
  {
    std::lock_guard guard(write_mutex);
    try {
      paths::make_dirs(paths::dirname(path));
    } catch (const std::exception& e) {
      throw LedgerError(std::string("materialization ledger not written: ") + e.what());
    }
    FileLock lock(path);
    std::vector<Value> entries = _read(path);
    for (const auto& entry : added) {
      std::erase_if(entries, [&](const Value& e) { return _same_place(e, entry); });
      entries.push_back(entry);
    }
    _write(path, entries);
  }
  for (const auto& entry : added) operations::note_relation("landed", entry);
}

long long remove_many(const std::string& project_dir, const std::vector<Removal>& removals) {
  const std::string path = ledger_path(project_dir);
  std::vector<Value> removed;
  {
    std::lock_guard guard(write_mutex);
    if (removals.empty() || !paths::lexists(path)) return 0;
    FileLock lock(path);
    std::vector<Value> kept;
    for (auto& entry : _read(path)) {
      bool hit = false;
      for (const auto& r : removals) hit = hit || _matches(entry, r);
      (hit ? removed : kept).push_back(std::move(entry));
    }
    if (removed.empty()) return 0;
    _write(path, kept);
  }
  for (const auto& entry : removed) operations::note_relation("dropped", entry);
  return static_cast<long long>(removed.size());
}

}  // namespace qel::utils::materialization_ledger
