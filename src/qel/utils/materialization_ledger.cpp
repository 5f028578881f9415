#include "qel/utils/materialization_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/metadata/store.hpp"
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

// The ledger as read: its entries and its sequence.
struct Ledger {
  std::vector<Value> entries;
  long long sequence = 0;
};

// A number of the ledger's sequence as it is read: 0 for none (a ledger written before numbers
// were kept, or a number that is not one); a number past the last the sequence gives is none qel
// wrote, and the ledger is not read.
long long sequence_of(const std::string& path, const Value& v, const std::string& what) {
  const SequenceNumber read = sequence_number(v);
  if (read.past_max)
    throw unreadable(path, what + " " + text::cut(text_form(v), 40) +
                               " is past the last number of the ledger's sequence (" + std::to_string(SEQUENCE_MAX) +
                               ")");
  return read.number.value_or(0);
}

// The ledger at `path` (none while no file is there); `raw`, when given, takes its text.
Ledger _read(const std::string& path, std::string* raw = nullptr) {
  std::string text;
  try {
    if (!paths::lexists(path)) return {};
    text = files::read_regular_text(path, files::MAX_LARGE_FILE_BYTES);
    if (raw) *raw = text;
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
  Ledger out;
  // A ledger written before the sequence was kept orders its entries after none of its own.
  out.sequence = sequence_of(path, member(doc, "sequence"), "its \"sequence\"");
  for (const auto& e : *entries) {
    const std::string which = "entry " + std::to_string(out.entries.size() + 1);
    // A write keeps only entries: one of another shape would be lost by the next.
    if (!e.is_object()) throw unreadable(path, which + " of its \"entries\" is not an object");
    out.sequence = std::max(out.sequence, sequence_of(path, member(e, "seq"), which + "'s \"seq\""));
    out.entries.push_back(e);
  }
  return out;
}

// The least the ledger's sequence may be: the largest number the metadata store holds, as it keeps
// it beside itself (asked of the store, once and never waited for, when that file is gone). A
// ledger deleted, or put back from a copy, whose numbers went below it would give a landing a
// number the store takes for an older one's, and a retract a mark that leaves the store's later
// records standing.
long long _floor(const std::string& ledger, bool kept_only = false) {
  const std::string project_dir = paths::dirname(paths::dirname(ledger));
  try {
    return kept_only ? metadata::store::kept_sequence_floor(project_dir) : metadata::store::sequence_floor(project_dir);
  } catch (const metadata::store::SequenceNoRoom& e) {
    // Numbering past it would run past the last number: nothing is numbered or marked.
    throw LedgerError(e.what());
  } catch (const std::exception& e) {
    log::get("qel.utils.materialization_ledger")->debug("the store's numbers are not known: {}", e.what());
    return 0;
  }
}

// The ledger at `path` with its sequence raised to the floor, read under the ledger's lock.
Ledger _read_numbered(const std::string& path, std::string* raw = nullptr, bool kept_only = false) {
  Ledger ledger = _read(path, raw);
  ledger.sequence = std::max(ledger.sequence, _floor(path, kept_only));
  return ledger;
}

// `more` landings numbered after `ledger`'s sequence stay within its last number; else the one line
// that refuses them, before anything is written.
void _check_room(const std::string& path, const Ledger& ledger, std::size_t more) {
  if (sequence_has_room(ledger.sequence, static_cast<long long>(more))) return;
  throw LedgerError(path + ": " + std::to_string(more) + " more landing(s) cannot be numbered after " +
                    std::to_string(ledger.sequence) + ": the ledger's sequence ends at " +
                    std::to_string(SEQUENCE_MAX) +
                    ", which no run of qel reaches, so the ledger, .qel/metadata.sequence or the metadata store "
                    "holds a number qel did not give. Mend the one that does, or put back a copy.");
}

void _write(const std::string& path, const Ledger& ledger) {
  Value doc = Value::object();
  doc["version"] = VERSION;
  doc["sequence"] = ledger.sequence;
  doc["entries"] = Value::array();
  for (const auto& e : ledger.entries) doc["entries"].push_back(e);
  try {
    files::write_atomic(path, json_text(doc));
  } catch (const std::exception& e) {
    throw LedgerError(std::string("materialization ledger not written: ") + e.what());
  }
}

Value _entry(const Landing& landing, double recorded_at, long long seq) {
  Value entry = Value::object();
  entry["name"] = landing.name;
  entry["alias"] = landing.alias;
  entry["connection"] = landing.connection;
  if (landing.landed_in) entry["landed_in"] = *landing.landed_in;
  if (landing.held) entry["held"] = *landing.held;
  entry["engine"] = landing.engine;
  entry["schema"] = landing.schema ? Value(*landing.schema) : Value();
  entry["relation"] = landing.relation;
  entry["kind"] = landing.kind;
  entry["lane"] = landing.lane;
  entry["rows"] = landing.rows && *landing.rows >= 0 ? Value(*landing.rows) : Value();
  entry["recorded_at"] = recorded_at;
  entry["seq"] = seq;
  return entry;
}

// Whether the new entry `added` lands where `earlier` did: the same names, and the same database
// when `earlier` says which (one written before that was kept is taken for the same).
bool _same_place(const Value& earlier, const Value& added) {
  for (const char* key : {"connection", "schema", "relation", "name", "alias"})
    if (earlier.value(key, Value()) != added.value(key, Value())) return false;
  const auto was = entry_landed_in(earlier);
  if (!was) return true;
  const auto now = entry_landed_in(added);
  return now && same_landed_in(*was, *now);
}

bool _matches(const Value& entry, const Removal& r) {
  if (value_text(member(entry, "connection")) != r.connection || r.name.empty()) return false;
  if (const auto in = entry_landed_in(entry); r.landed_in && in && !same_landed_in(*in, *r.landed_in)) return false;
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
  static const std::set<std::string, std::less<>> FOLDING = {"duckdb", "motherduck", "sqlite"};
  const std::string kept = stored_name(engine, name);
  return FOLDING.count(text::ascii_lower(engine)) ? text::ascii_lower(kept) : kept;
}

std::string ledger_path(const std::string& project_dir) {
  return paths::join(paths::abspath(project_dir), ".qel", "materializations.json");
}

std::vector<Value> read_entries(const std::string& project_dir) { return _read(ledger_path(project_dir)).entries; }

long long entry_seq(const Value& entry) { return sequence_number(member(entry, "seq")).number.value_or(0); }

std::optional<std::string> entry_landed_in(const Value& entry) {
  const Value& v = member(entry, "landed_in");
  if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
  return v.get<std::string>();
}

bool same_landed_in(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return !a.empty() && !b.empty() && a[0] == '/' && b[0] == '/' && files::same_file(a, b);
}

std::vector<Value> check_writable(const std::string& project_dir, bool make_folder, std::size_t added,
                                  StoreNumber store_number) {
  const std::string path = ledger_path(project_dir);
  std::vector<Value> entries = _read(path).entries;
  const std::string folder = paths::dirname(path);
  if (!make_folder && !paths::lexists(folder)) return entries;
  const auto refuse = [&](const std::string& why) {
    // A disk without room is no matter of rights: said as what it is.
    if (why.find(std::strerror(ENOSPC)) != std::string::npos || why.find(std::strerror(EDQUOT)) != std::string::npos)
      return LedgerError(folder + " is full (" + why +
                         "), so no landing or drop could be recorded in the materialization ledger: make room on its "
                         "disk and run again.");
    return LedgerError(folder + " cannot be written (" + why +
                       "), so no landing or drop could be recorded in the materialization ledger: make it writable "
                       "and run again.");
  };
  try {
    paths::make_dirs(folder);
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
  std::lock_guard guard(write_mutex);
  try {
    const files::FileLock lock(path + ".lock");
    // Under the lock the ledger is what the run's writes will start from, numbered as they will
    // number: a number that leaves the run no room refuses it here, before any change.
    std::string text;
    const Ledger numbered = _read_numbered(path, &text, store_number == StoreNumber::Later);
    _check_room(path, numbered, added);
    entries = numbered.entries;
    const bool there = paths::lexists(path);
    // Every write of the ledger makes a temporary file beside it that holds the whole ledger, the
    // run's own entries added, and renames it over the old one: the probe takes that room on the
    // disk and, over a ledger that is there, that rename, with the ledger's own bytes.
    std::string probe = paths::join(folder, ".materializations.json.check-XXXXXX");
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) throw Error(probe + ": " + errno_text(errno));
    const auto fail = [&](const std::string& what, int err) {
      ::close(fd);
      ::unlink(probe.c_str());
      throw Error(what + ": " + errno_text(err));
    };
    const auto room = static_cast<off_t>(text.size() + added * ENTRY_ROOM_BYTES);
    if (room > 0)
      if (const int err = ::posix_fallocate(fd, 0, room); err != 0)
        fail("room for the ledger's " + std::to_string(room) + " bytes", err);
    if (::ftruncate(fd, 0) != 0) fail(probe, errno);
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(probe, n < 0 ? errno : ENOSPC);
      at += static_cast<std::size_t>(n);
    }
    struct stat old {};
    if (there && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 0777);
    ::close(fd);
    if (there) {
      if (::rename(probe.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(probe.c_str());
        throw Error(path + " cannot be replaced: " + errno_text(err));
      }
    } else {
      ::unlink(probe.c_str());
    }
  } catch (const LedgerError&) {
    throw;  // the ledger's numbers, said as they are
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
  return entries;
}

void check_room(const std::string& project_dir, std::size_t added) {
  const std::string path = ledger_path(project_dir);
  // The store's answer is awaited before the ledger's lock is taken, which is then held only to
  // read the ledger.
  (void)_floor(path);
  std::lock_guard guard(write_mutex);
  const files::FileLock lock(path + ".lock");
  _check_room(path, _read_numbered(path), added);
}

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

Recorded record(const std::string& project_dir, const Landing& landing) { return record_many(project_dir, {landing}); }

Recorded record_many(const std::string& project_dir, const std::vector<Landing>& landings) {
  if (landings.empty()) return {timefmt::now(), 0};
  std::vector<Value> added;
  const std::string path = ledger_path(project_dir);
  Recorded recorded;
  {
    std::lock_guard guard(write_mutex);
    try {
      paths::make_dirs(paths::dirname(path));
    } catch (const std::exception& e) {
      throw LedgerError(std::string("materialization ledger not written: ") + e.what());
    }
    const files::FileLock lock = lock_ledger(path);
    Ledger ledger = _read_numbered(path);
    _check_room(path, ledger, landings.size());
    // Numbered under the lock: a drop's mark, taken under the same lock, then tells a landing
    // recorded before it from one recorded after, whatever the clock says.
    recorded.at = timefmt::now();
    recorded.seq = ledger.sequence + 1;
    for (const auto& landing : landings) added.push_back(_entry(landing, recorded.at, ++ledger.sequence));
    for (const auto& entry : added) {
      std::erase_if(ledger.entries, [&](const Value& e) { return _same_place(e, entry); });
      ledger.entries.push_back(entry);
    }
    _write(path, ledger);
  }
  for (const auto& entry : added) operations::note_relation("landed", entry);
  return recorded;
}

long long mark(const std::string& project_dir) {
  const std::string path = ledger_path(project_dir);
  std::lock_guard guard(write_mutex);
  // Without a ledger the numbers go on from the floor: what the store recorded is numbered below it.
  if (!paths::lexists(path)) return paths::is_dir(paths::dirname(path)) ? _floor(path) : 0;
  const files::FileLock lock = lock_ledger(path);
  return _read_numbered(path).sequence;
}

long long remove_many(const std::string& project_dir, const std::vector<Removal>& removals) {
  const std::string path = ledger_path(project_dir);
  std::vector<Value> removed;
  {
    std::lock_guard guard(write_mutex);
    if (removals.empty() || !paths::lexists(path)) return 0;
    const files::FileLock lock = lock_ledger(path);
    Ledger ledger = _read_numbered(path);
    std::vector<Value> kept;
    for (auto& entry : ledger.entries) {
      bool hit = false;
      for (const auto& r : removals) hit = hit || (_matches(entry, r) && (!r.mark || entry_seq(entry) <= *r.mark));
      (hit ? removed : kept).push_back(std::move(entry));
    }
    if (removed.empty()) return 0;
    ledger.entries = std::move(kept);
    _write(path, ledger);
  }
  for (const auto& entry : removed) operations::note_relation("dropped", entry);
  return static_cast<long long>(removed.size());
}

bool set_rows(const std::string& project_dir, long long seq, long long rows) {
  const std::string path = ledger_path(project_dir);
  std::lock_guard guard(write_mutex);
  if (!paths::lexists(path)) return false;
  const files::FileLock lock = lock_ledger(path);
  Ledger ledger = _read_numbered(path);
  for (auto& entry : ledger.entries) {
    if (entry_seq(entry) != seq) continue;
    entry["rows"] = rows;
    _write(path, ledger);
    return true;
  }
  return false;
}

bool holds(const std::string& project_dir, long long seq) {
  const std::vector<Value> entries = read_entries(project_dir);
  return std::any_of(entries.begin(), entries.end(), [seq](const Value& e) { return entry_seq(e) == seq; });
}

std::vector<std::pair<Value, std::size_t>> recorded_after_marks(const std::string& project_dir,
                                                                const std::vector<Removal>& removals) {
  std::vector<std::pair<Value, std::size_t>> out;
  for (const auto& entry : read_entries(project_dir))
    for (std::size_t i = 0; i < removals.size(); ++i)
      if (removals[i].mark && _matches(entry, removals[i]) && entry_seq(entry) > *removals[i].mark) {
        out.emplace_back(entry, i);
        break;
      }
  return out;
}

}  // namespace qel::utils::materialization_ledger
