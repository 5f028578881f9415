#include "qel/utils/intents.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"

namespace qel::utils::intents {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("qel.utils.intents"); }

long long whole(const Value& v) { return v.is_number_integer() || v.is_number_unsigned() ? v.get<long long>() : 0; }

Value owner_value(const Owner& o) { return Value{{"host", o.host}, {"pid", o.pid}, {"started", o.started}}; }

// A short mark of a machine's name, for the names of temporary files.
std::string host_mark(const std::string& host) { return hash::sha256_hex(host).substr(0, 8); }

// What the temporary file of an intent's write is named after: its writer, "<pid>.<started>.<host
// mark>", so that a sweep removes only the leftover of a writer that has ended.
std::string temp_tag() {
  const Owner me = this_process();
  return std::to_string(me.pid) + "." + std::to_string(me.started) + "." + host_mark(me.host);
}

// The writer a temporary file of the folder is named after (".<name>.tmp-<pid>.<started>.<host
// mark>-XXXXXX"), when its name has that form and the mark is this machine's.
std::optional<Owner> temp_writer(const std::string& name) {
  static const Regex TEMP(R"(\..*\.tmp-([0-9]+)\.([0-9]+)\.([0-9a-f]{8})-[A-Za-z0-9]{6})");
  const auto m = TEMP.fullmatch(name);
  if (!m) return std::nullopt;
  const std::string host = host_name();
  if (m->str(3) != host_mark(host)) return std::nullopt;
  return Owner{host, std::atoll(m->str(1).c_str()), std::atoll(m->str(2).c_str())};
}

// Removes from the intents' folder the temporary files of writers that have ended (killed during
// an intent's write): never one whose writer may still rename it.
void sweep_temporaries(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (const auto writer = temp_writer(name); writer && ended(*writer)) {
      const std::string path = paths::join(dir, name);
      if (::unlink(path.c_str()) == 0) logger()->debug("removed {}, left by a writer that has ended", path);
    }
}

// What an intent of `kind` stood for, as the line that sets a damaged one aside says it.
std::string what_it_owed(const std::string& kind) {
  if (kind == "drop")
    return "The retract's drop it stood for may have left entries in the materialization ledger and the metadata "
           "store of a relation that is gone";
  if (kind == "dbt")
    return "What the dbt run it stood for built may be missing from the materialization ledger: retract may leave "
           "it";
  return "The change it stood for may be unrecorded";
}

// The names of the intents' folder; none when it is not there.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

}  // namespace

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

Owner this_process() {
  const auto started = process::start_time(::getpid());
  return Owner{host_name(), static_cast<long long>(::getpid()), started ? static_cast<long long>(*started) : 0};
}

bool ended(const Owner& owner) {
  if (owner.host != host_name() || owner.pid <= 0 || owner.pid > INT32_MAX) return false;
  const auto pid = static_cast<pid_t>(owner.pid);
  // EPERM: the pid is there, under another user.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  if (!process::still_runs(pid)) return true;
  const auto current = process::start_time(pid);
  return owner.started != 0 && current && static_cast<long long>(*current) != owner.started;
}

std::optional<Owner> owner_of(const Value& intent) {
  if (!intent.is_object()) return std::nullopt;
  const Value& owner = member(intent, "owner");
  if (owner.is_object())
    return Owner{value_text(member(owner, "host")), whole(member(owner, "pid")), whole(member(owner, "started"))};
  if (owner.is_number_integer())
    return Owner{value_text(member(intent, "host")), whole(owner), whole(member(intent, "owner_started"))};
  return std::nullopt;
}

std::string intents_dir(const std::string& project_dir) {
  return paths::join(paths::abspath(project_dir.empty() ? std::string(".") : project_dir), ".qel", "intents");
}

std::string begin(const std::string& project_dir, const std::string& kind, const Value& body) {
  Value intent = Value::object();
  intent["kind"] = kind;
  intent["owner"] = owner_value(this_process());
  intent["written"] = timefmt::now();
  if (body.is_object())
    for (const auto& [key, value] : body.items()) intent[key] = value;
  const std::string dir = intents_dir(project_dir);
  // Named by the time first, so a listing sorted by name is oldest first.
  const std::string path = paths::join(
      dir, fmt::format("{}-{:015d}-{}.json", kind, static_cast<long long>(timefmt::now() * 1000), hash::uuid4()));
  try {
    paths::make_dirs(dir);
    files::write_new(path, json_text(intent) + "\n", 0600, temp_tag());
  } catch (const std::exception& e) {
    throw Error("the intent of the " + kind + " cannot be written (" + e.what() + ")");
  }
  return path;
}

void update(const std::string& path, const Value& body) {
  Value intent;
  try {
    intent = parse_json(files::read_regular_text(path));
    if (!intent.is_object()) throw Error("not a JSON object");
    if (body.is_object())
      for (const auto& [key, value] : body.items()) intent[key] = value;
    files::write_atomic(path, json_text(intent) + "\n", 0600, temp_tag());
  } catch (const std::exception& e) {
    throw Error("the intent " + path + " cannot be written (" + e.what() + ")");
  }
}

void complete(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) throw Error("the intent " + path + " cannot be removed (" + ec.message() + ")");
}

bool any(const std::string& project_dir, const std::string& kind) {
  const std::string dir = intents_dir(project_dir);
  const std::vector<std::string> names = listing(dir);
  // A look for one kind (the assistant's, which writes nothing) only reads; a run's look sweeps.
  if (kind.empty()) sweep_temporaries(dir, names);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return text::ends_with(n, ".json") && (kind.empty() || text::starts_with(n, kind + "-"));
  });
}

void set_aside_damaged(const std::string& path, const std::string& what, const std::string& why,
                       const std::string& owed) {
  try {
    const std::string aside = files::move_aside(path, "damaged");
    logger()->warn("{}", "The " + what + " " + path + " cannot be read (" + why + "): set aside as " +
                             paths::basename(aside) + ". " + owed + ".");
  } catch (const files::FileError& e) {
    // Gone: settled by its owner, or set aside by another run, which said so.
    if (e.err != ENOENT) logger()->debug("{} {} not set aside: {}", what, path, e.what());
  }
}

std::vector<Value> under_way(const std::string& project_dir, const std::string& kind) {
  const std::string dir = intents_dir(project_dir);
  std::vector<Value> out;
  for (const auto& name : listing(dir)) {
    if (!text::starts_with(name, kind + "-") || !text::ends_with(name, ".json")) continue;
    try {
      auto text = files::try_read_regular_text(paths::join(dir, name));
      if (!text) continue;  // completed meanwhile
      Value intent = parse_json(*text);
      // One that cannot be read is set aside by the run that settles intents, not here.
      if (!intent.is_object() || member(intent, "kind") != kind) continue;
      if (const auto owner = owner_of(intent); owner && !ended(*owner)) out.push_back(std::move(intent));
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

std::vector<Left> left_behind(const std::string& project_dir, const std::string& kind) {
  const std::string dir = intents_dir(project_dir);
  std::vector<std::string> names = listing(dir);
  sweep_temporaries(dir, names);
  std::erase_if(names, [&](const std::string& name) {
    return !text::starts_with(name, kind + "-") || !text::ends_with(name, ".json");
  });
  std::sort(names.begin(), names.end());
  std::vector<Left> out;
  for (const auto& name : names) {
    const std::string path = paths::join(dir, name);
    Value intent;
    try {
      auto text = files::try_read_regular_text(path);
      if (!text) continue;  // removed meanwhile by its owner, or by another run that settled it
      intent = parse_json(*text);
    } catch (const std::exception&) {
      // The parser's words quote the bytes it stopped at, which may be anything.
      set_aside_damaged(path, "intent", "it is not JSON", what_it_owed(kind));
      continue;
    }
    // Every intent is written whole (a temporary file renamed into place): one of another shape
    // was damaged afterwards, and no run could ever settle it.
    if (!intent.is_object()) {
      set_aside_damaged(path, "intent", "it is no JSON object", what_it_owed(kind));
    } else if (member(intent, "kind") != kind) {
      set_aside_damaged(path, "intent", "its \"kind\" is not \"" + kind + "\"", what_it_owed(kind));
    } else if (const auto owner = owner_of(intent); !owner) {
      set_aside_damaged(path, "intent", "it names no owner", what_it_owed(kind));
    } else if (ended(*owner)) {
      out.push_back(Left{path, std::move(intent)});
    }
  }
  return out;
}

}  // namespace qel::utils::intents
