// The executions folder seen from outside a run: the reader that lists a project's records with
// their liveness and stop requests, the history bound, and the stop request itself.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stop_token>
#include <system_error>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/operations.hpp"

namespace qel::utils::operations {

namespace {

// "%Y%m%dT%H%M%S-<pid>-<verb>", the verb one or more words of [A-Za-z0-9_-] (a "-2" the journal
// adds to keep two ids of one second apart is part of the last word).
const Regex& EXEC_ID_RE() {
  static const Regex re(R"([0-9]{8}T[0-9]{6}-[0-9]+-[A-Za-z0-9_][A-Za-z0-9_-]*(?: [A-Za-z0-9_-]+)*)");
  return re;
}

// A set value read as a finite number of seconds; absent otherwise.
std::optional<double> _number(const Value& v) {
  if (is_empty(v) || v.is_boolean()) return std::nullopt;
  double out = 0.0;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// Whole seconds from `then` to `now`, halves to the even neighbour, never negative.
long long _age(double now, double then) {
  double age = std::nearbyint(now - then);
  if (!(age > 0)) return 0;
  return static_cast<long long>(std::min(age, 9.0e15));
}

// The file of an execution id in the executions folder, or absent when the id does not have the
// journal's form (so no other path is ever touched).
std::optional<std::string> _id_file(const std::string& dir, const Value& id, const char* suffix) {
  if (!id.is_string() || !is_execution_id(id.get<std::string>())) return std::nullopt;
  return paths::join(dir, id.get<std::string>() + suffix);
}

[[noreturn]] void _refuse(const std::string& message) { throw StopRefused(message); }

// The names of the journal's records (their stop sidecars left out); none without a journal.
std::vector<std::string> _record_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (text::ends_with(name, ".json") && !text::ends_with(name, ".stop.json")) names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

}  // namespace

bool is_execution_id(const std::string& id) { return EXEC_ID_RE().fullmatch(id).has_value(); }

std::vector<Value> read_executions(const std::string& project_dir, std::optional<double> at) {
  std::vector<Value> out;
  const std::string dir = executions_dir(project_dir);
  const std::vector<std::string> names = _record_names(dir);

  const double now = at.value_or(timefmt::now());
  for (const auto& name : names) {
    Value rec;
    try {
      auto text = files::try_read_regular_text(paths::join(dir, name));
      if (!text) continue;
      rec = parse_json(*text);
    } catch (const std::exception&) {
      continue;
    }
    if (!rec.is_object() || !rec.contains("id")) continue;
    double sign = now;
    if (auto hb = _number(member(rec, "heartbeat_at")))
      sign = *hb;
    else if (auto st = _number(member(rec, "started_at")))
      sign = *st;
    const long long age = _age(now, sign);
    const double beat = _number(member(rec, "heartbeat_s")).value_or(HEARTBEAT_S);
    const bool stale = member(rec, "status") == "running" && static_cast<double>(age) > STALE_FACTOR * beat;
    rec["heartbeat_age_s"] = age;
    rec["stale"] = stale;
    rec.erase("stop_request");
    if (auto sidecar = _id_file(dir, rec["id"], ".stop.json")) {
      try {
        if (auto text = files::try_read_regular_text(*sidecar)) rec["stop_request"] = parse_json(*text);
      } catch (const std::exception& e) {
        log::get("qel.utils.operations")->debug("stop sidecar {} not read: {}", *sidecar, detail::repr(e));
      }
    }
    out.push_back(std::move(rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const Value& a, const Value& b) {
    return _number(member(a, "started_at")).value_or(0.0) > _number(member(b, "started_at")).value_or(0.0);
  });
  return out;
}

namespace {

// What the history bound reads of a record: its top-level "id", "status", "started_at", "seq" and
// "pid", and the members of its "owner".
struct BoundFacts {
  Value id;
  Value status;
  Value started_at;
  Value seq;
  Value pid;
  Value owner = Value::object();
};

// Collects a record's top-level "id", "status", "started_at", "seq" and "pid", and the plain
// members of its "owner", while the text is parsed, and builds nothing else: every journaled
// command's end bounds the history, and a full parse of each of a mature project's records
// (command line, phases, detail) cost more than its run's own end. A member given twice counts as
// its last value, as the full parse reads it. A structured value stands as an empty object:
// present, but no text and no number.
class BoundFactsReader final : public nlohmann::json_sax<Value> {
 public:
  explicit BoundFactsReader(BoundFacts& out) : out_(out) {}
  // Whether the text was an object with an "id" member (what the reader lists).
  bool listed() const { return object_ && has_id_; }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 2 && in_owner_) {
      slot_ = &out_.owner[k];
      return true;
    }
    if (depth_ != 1) return true;
    in_owner_ = false;
    slot_ = k == "id"           ? &out_.id
            : k == "status"     ? &out_.status
            : k == "started_at" ? &out_.started_at
            : k == "seq"        ? &out_.seq
            : k == "pid"        ? &out_.pid
                                : nullptr;
    if (slot_ == &out_.id) has_id_ = true;
    owner_next_ = k == "owner";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <class T>
  bool scalar(T&& v) {
    if ((depth_ == 1 || (depth_ == 2 && in_owner_)) && slot_) *slot_ = std::forward<T>(v);
    if (depth_ == 1) owner_next_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) object_ = object;
    if (depth_ == 1 && slot_) *slot_ = Value::object();
    if (depth_ == 1) {
      // The owner's own members are kept; a later "owner" replaces an earlier one.
      in_owner_ = owner_next_ && object;
      if (in_owner_) out_.owner = Value::object();
      owner_next_ = false;
    }
    if (depth_ == 2 && in_owner_ && slot_) *slot_ = Value::object();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) in_owner_ = false;
    return true;
  }

  BoundFacts& out_;
  int depth_ = 0;
  Value* slot_ = nullptr;
  bool object_ = false;
  bool has_id_ = false;
  bool owner_next_ = false;  // the member being read is the top level's "owner"
  bool in_owner_ = false;    // inside that object
};

// The records' facts as read_executions would list them (the same skips), in the folder's order.
std::vector<BoundFacts> _bound_facts(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<BoundFacts> records;
  for (const auto& name : names) {
    BoundFacts facts;
    try {
      auto text = files::try_read_regular_text(paths::join(dir, name));
      if (!text) continue;
      BoundFactsReader reader(facts);
      if (!Value::sax_parse(*text, &reader) || !reader.listed()) continue;
    } catch (const std::exception&) {
      continue;
    }
    records.push_back(std::move(facts));
  }
  return records;
}

// A record's number in the order the project's runs were written in; 0 for one written before
// numbers were kept (or of another shape), older than every numbered one.
long long _seq_of(const Value& seq) { return sequence_number(seq).number.value_or(0); }

// Whether the process that wrote a record has ended: its owner as the intents judge theirs, or,
// for a record written before owners were kept, its pid alone on this machine.
bool _writer_ended(const BoundFacts& rec) {
  if (auto owner = intents::owner_of(Value{{"owner", rec.owner}}); owner && owner->pid > 0)
    return intents::ended(*owner);
  if (!rec.pid.is_number_integer() && !rec.pid.is_number_unsigned()) return false;
  return intents::ended(intents::Owner{intents::host_name(), rec.pid.get<long long>(), 0});
}

// Writes the record of `rec` again as its run ended, interrupted: its last sign of life is when it
// finished, and what it had run by then its duration. Only a record still "running" in the
// journal's own file of its id; answers whether it was written.
bool _finish_interrupted(const std::string& dir, const BoundFacts& rec) {
  const auto path = _id_file(dir, rec.id, ".json");
  if (!path) return false;
  try {
    auto text = files::try_read_regular_text(*path);
    if (!text) return false;
    Value full = parse_json(*text);
    if (!full.is_object() || member(full, "status") != "running" || member(full, "id") != rec.id) return false;
    const auto last = _number(member(full, "heartbeat_at"));
    const auto elapsed = _number(member(full, "elapsed_s"));
    full["status"] = "interrupted";
    full["rc"] = nullptr;
    full["duration_s"] = elapsed ? Value(*elapsed) : Value();
    full["finished_at"] = last ? Value(*last) : member(full, "started_at");
    detail::atomic_write(*path, full);
    return true;
  } catch (const std::exception& e) {
    log::get("qel.utils.operations")->debug("record {} not finished: {}", *path, detail::repr(e));
    return false;
  }
}

// Finishes as interrupted each of `records` (but `own_id`'s) still "running" whose writer has ended,
// marking it so in `records`; stops early once `stop` is asked.
void _finish_ended(const std::string& dir, std::vector<BoundFacts>& records, const std::string& own_id,
                   const std::stop_token& stop = {}) {
  for (auto& rec : records) {
    if (stop.stop_requested()) return;
    if (rec.status != "running" || (rec.id.is_string() && rec.id.get<std::string>() == own_id)) continue;
    if (_writer_ended(rec) && _finish_interrupted(dir, rec)) rec.status = "interrupted";
  }
}

}  // namespace

namespace detail {

void finish_ended(const std::string& project_dir, const std::string& own_id, const std::stop_token& stop) {
  const std::string dir = executions_dir(project_dir);
  std::vector<BoundFacts> records = _bound_facts(dir, _record_names(dir));
  _finish_ended(dir, records, own_id, stop);
}

std::optional<long long> next_sequence(const std::string& project_dir) {
  const std::string dir = executions_dir(project_dir);
  try {
    paths::make_dirs(dir);
    const std::string path = paths::join(dir, SEQUENCE_FILE);
    // The file is its own lock: concurrent runs of the project take their numbers one at a time.
    const files::FileLock lock(path);
    long long last = -1;
    if (auto text = files::try_read_regular_text(path)) {
      // A number that leaves no room for the next is none the journal gave: it is written over.
      const SequenceNumber kept = sequence_number_in_text(*text);
      if (kept.number && sequence_has_room(*kept.number))
        last = *kept.number;
      else if (kept.number || kept.past_max)
        log::get("qel.utils.operations")->debug("{} holds no number with room: the records' numbers are used", path);
    }
    // No number kept (a journal from before, or a file that was cut short): the largest one the
    // records carry, so a new run still orders after every run written before it.
    if (last < 0) {
      last = 0;
      for (const auto& rec : _bound_facts(dir, _record_names(dir))) last = std::max(last, _seq_of(rec.seq));
    }
    // Never a number past the last one: the record goes without one.
    if (!sequence_has_room(last)) throw Error("the records' numbers have reached " + std::to_string(SEQUENCE_MAX));
    const long long next = last + 1;
    // A small file rewritten in place under its lock: a run's start pays no flush to the disk for
    // it, and a number lost to a crash is found again in the records above.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw Error(path + ": " + errno_text(errno));
    const std::string out = std::to_string(next) + "\n";
    const bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::close(fd);
    if (!written) throw Error(path + ": not written");
    return next;
  } catch (const std::exception& e) {
    log::get("qel.utils.operations")->debug("execution record not numbered: {}", repr(e));
    return std::nullopt;
  }
}

void prune_finished(const std::string& project_dir, const std::string& own_id) {
  const std::string dir = executions_dir(project_dir);
  const std::vector<std::string> names = _record_names(dir);
  std::vector<BoundFacts> records = _bound_facts(dir, names);
  // A run killed outright left its record "running": it ended as interrupted, and counts in the
  // bound like any finished run (one killed after this run began is found here).
  _finish_ended(dir, records, own_id);
  // No more records than are kept: none is pruned.
  if (names.size() <= RETAIN_FINISHED) return;
  // Newest first in the order the runs were written in (their numbers), never by the wall clock,
  // which a machine may step by a year: the records from before numbers were kept come last, by
  // their start.
  std::stable_sort(records.begin(), records.end(), [](const BoundFacts& a, const BoundFacts& b) {
    const long long sa = _seq_of(a.seq), sb = _seq_of(b.seq);
    if (sa != sb) return sa > sb;
    return _number(a.started_at).value_or(0.0) > _number(b.started_at).value_or(0.0);
  });
  std::size_t finished = 0;
  for (const auto& rec : records) {
    if (rec.status == "running") continue;
    if (++finished <= RETAIN_FINISHED) continue;
    // The run that prunes keeps its own record, whatever the others say.
    if (rec.id.is_string() && !own_id.empty() && rec.id.get<std::string>() == own_id) continue;
    if (auto record = _id_file(dir, rec.id, ".json")) ::unlink(record->c_str());
    if (auto sidecar = _id_file(dir, rec.id, ".stop.json")) ::unlink(sidecar->c_str());
  }
}

bool looks_like_qel(const std::string& command, const std::string& verb) {
  const auto words = text::split_ws(command);
  if (words.empty()) return false;
  const auto slash = words[0].rfind('/');
  const std::string exe = slash == std::string::npos ? words[0] : words[0].substr(slash + 1);
  if (exe != "qel") return false;
  const auto verb_words = text::split_ws(verb);
  if (words.size() < 1 + verb_words.size()) return false;
  return std::equal(verb_words.begin(), verb_words.end(), words.begin() + 1);
}

}  // namespace detail

Value request_stop(const std::string& project_dir, const std::string& exec_id, const std::string& source) {
  const std::string no_execution = "no execution '" + exec_id + "'";
  if (!is_execution_id(exec_id)) _refuse(no_execution);
  std::map<std::string, Value> by_id;
  for (auto& rec : read_executions(project_dir)) {
    const Value id = member(rec, "id");
    if (id.is_string()) by_id[id.get<std::string>()] = std::move(rec);
  }
  auto found = by_id.find(exec_id);
  if (found == by_id.end()) _refuse(no_execution);
  const Value& rec = found->second;

  const Value status = member(rec, "status");
  if (status != "running") _refuse("execution '" + exec_id + "' is not running (status: " + text_form(status) + ")");

  const Value pid_value = member(rec, "pid");
  const long long pid = pid_value.is_number_integer() ? pid_value.get<long long>() : 0;
  const std::string gone = "execution '" + exec_id + "' has no live process (pid " + std::to_string(pid) +
                           " is gone) — its record will render stale, not live";
  const std::string reused =
      "pid " + std::to_string(pid) + " is not a qel process anymore (pid reuse) — refusing to signal it";
  // A pid of 0 or below would signal a whole process group.
  if (pid <= 0 || pid > static_cast<long long>(INT32_MAX)) _refuse(gone);
  // Neither init nor the requester itself is ever the command of a record.
  if (pid == 1 || pid == static_cast<long long>(::getpid())) _refuse(reused);
  const auto command = process::command_of(static_cast<pid_t>(pid));
  if (!command || command->empty()) _refuse(gone);
  const Value verb = member(rec, "verb");
  if (!verb.is_string() || text::strip(verb.get<std::string>()).empty() ||
      !detail::looks_like_qel(*command, verb.get<std::string>()))
    _refuse(reused);

  Value sidecar = Value::object();
  sidecar["stop_requested_at"] = timefmt::now();
  sidecar["source"] = source;
  sidecar["signal"] = "SIGTERM";
  sidecar["pid"] = pid;
  try {
    const std::string dir = executions_dir(project_dir);
    paths::make_dirs(dir);
    detail::atomic_write(paths::join(dir, exec_id + ".stop.json"), sidecar);
  } catch (const std::exception& e) {
    log::get("qel.utils.operations")->debug("stop sidecar write failed: {}", detail::repr(e));
  }
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    throw std::system_error(errno, std::generic_category(), "kill " + std::to_string(pid));
  Value result = Value::object();
  result["stopped"] = exec_id;
  result["pid"] = pid;
  result["signal"] = "SIGTERM";
  return result;
}

}  // namespace qel::utils::operations
