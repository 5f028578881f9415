// Waits for a DuckDB or SQLite file that another program holds: one wait per file in the process,
// shared by every step that meets the holder, said while it lasts and ended at the bound it says.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/utils/cache_lock.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

using namespace detail;

namespace {

constexpr const char* SOME_PROCESS = "another process";
// How often a program's wait looks whether the file is free again.
constexpr double PROGRAM_LOOK_S = 0.05;

struct HeldFile {
  double bound = 0;
  double last = 0;  // the latest refusal, or the latest moment a waiter still waited
  std::string holder;
  WaitLines lines;
  bool ran_out = false;
  // Begun for a program other than qel that met the holder (dbt): qel's own hold of the file ends
  // no such wait, since the program has not had the file.
  bool kept = false;
};

std::mutex HELD_GUARD;
std::map<std::string, HeldFile> HELD;  // by the path as it was opened
// How many waits are under way: a file had while none is costs no lock.
std::atomic<int> HELD_COUNT{0};

// Under HELD_GUARD: the wait for `path`, or null; one nobody has met for as long as its bound is
// forgotten (the holder of long ago may be gone, and a new look deserves a new wait).
HeldFile* current(const std::string& path, double now) {
  const auto it = HELD.find(path);
  if (it == HELD.end()) return nullptr;
  if (now - it->second.last <= it->second.bound) return &it->second;
  HELD.erase(it);
  --HELD_COUNT;
  return nullptr;
}

// Under HELD_GUARD: the line the wait owes at `now`, if any, marking it run out at its bound.
std::string owed(const std::string& path, HeldFile& w, double now) {
  const std::string bound = format_seconds(w.bound);
  if (now >= w.lines.began() + w.bound) {
    w.ran_out = true;
    return fmt::format("{}  {} was still held by {} after {} s: no longer waiting for it", utils::clock::stamp(), path,
                       w.holder, bound);
  }
  switch (w.lines.due(now)) {
    case WaitLines::Due::First:
      return fmt::format("{}  {} is held by {}: waiting for it, up to {} s", utils::clock::stamp(), path, w.holder,
                         bound);
    case WaitLines::Due::Again:
      return fmt::format("{}  {} is still held by {}: waited {} s of {} s", utils::clock::stamp(), path, w.holder,
                         format_seconds(std::floor(now - w.lines.began())), bound);
    case WaitLines::Due::None: break;
  }
  return "";
}

// The engine of the database file at `path`, by its header; absent for any other file.
std::optional<std::string> file_kind(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  if (!in.read(head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, "SQLite format 3", 16) == 0) return "sqlite";
  if (std::memcmp(head + 8, "DUCK", 4) == 0) return "duckdb";
  return std::nullopt;
}

}  // namespace

WaitLines::Due WaitLines::due(double now) {
  if (now < next_) return Due::None;
  // On a fixed beat from the first line: a waiter that came late says one line, not a late beat.
  while (next_ <= now) next_ += WAIT_SAY_EVERY_S;
  if (said_) return Due::Again;
  said_ = true;
  return Due::First;
}

double detail::file_refused(const std::string& path, const std::string& holder, double bound) {
  const double now = threads::clock()->now();
  std::string line;
  double left = 0;
  {
    std::lock_guard lock(HELD_GUARD);
    HeldFile* w = current(path, now);
    if (!w) {
      w = &HELD.emplace(path, HeldFile{bound, now, SOME_PROCESS, WaitLines(now)}).first->second;
      ++HELD_COUNT;
    }
    w->last = now;
    // The engine's latest words, unless they name no one where earlier ones did.
    if (!holder.empty() && (holder != SOME_PROCESS || w->holder == SOME_PROCESS)) w->holder = holder;
    if (w->ran_out) return 0;
    line = owed(path, *w, now);
    if (!w->ran_out) left = w->lines.began() + w->bound - now;
  }
  if (!line.empty()) console_line(line);
  return left;
}

bool detail::pause_for_file(const std::string& path, double seconds) {
  const auto clock = threads::clock();
  const double until = clock->now() + seconds;
  for (;;) {
    const double now = clock->now();
    if (now >= until) return true;
    double wake = until;
    std::string line;
    bool over = false;
    {
      std::lock_guard lock(HELD_GUARD);
      if (HeldFile* w = current(path, now)) {
        over = w->ran_out;
        if (!over) {
          w->last = now;
          line = owed(path, *w, now);
          over = w->ran_out;
          wake = std::min({wake, w->lines.next(), w->lines.began() + w->bound});
        }
      }
    }
    if (!line.empty()) console_line(line);
    if (over) return false;
    clock->sleep_for(threads::Duration(wake - now));
  }
}

void detail::file_had(const std::string& path) {
  if (HELD_COUNT.load() == 0) return;
  std::lock_guard lock(HELD_GUARD);
  const auto it = HELD.find(path);
  if (it == HELD.end() || it->second.kept) return;
  HELD.erase(it);
  --HELD_COUNT;
}

std::optional<std::string> detail::wait_until_free(const FileDatabase& db) {
  // A file not made yet is held by no one; a relative path is the tool's to read.
  if (db.path.empty() || !paths::is_file(db.path)) return std::nullopt;
  try {
    // Under the file's turn, so that another qel run is met as its turn, never as the engine's lock.
    const FileTurns turn({db.path});
    auto con = Haulwright::open_file_db(db.kind, db.path, false, Haulwright::file_lock_wait_s());
    if (db.kind == "sqlite") {
      // What a writer's commit needs: no other writer, and in a rollback journal no reader either.
      con->execute("BEGIN EXCLUSIVE");
      con->execute("ROLLBACK");
    }
    con->close();
  } catch (const std::exception& e) {
    if (is_file_lock_refusal(e.what())) return std::string(e.what());
    logger()->debug("{}: not looked at before the load: {}", db.path, e.what());
  }
  return std::nullopt;
}

std::optional<std::string> file_lock_refusal(std::string_view text) {
  for (const auto& line : text::splitlines(std::string(text)))
    if (is_file_lock_refusal(line)) return std::string(text::strip(line));
  return std::nullopt;
}

std::optional<std::string> wait_for_held_files(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // Nobody holds a lock on the file now: nothing to wait for, and no engine started to see it.
    if (!paths::is_file(path) || utils::cache_lock::ensure_cache_available(path).first) continue;
    const auto kind = file_kind(path);
    if (!kind) continue;
    if (const auto held = wait_until_free(FileDatabase{*kind, path})) return path + ": " + *held;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------- a program's held files

HeldFiles::HeldFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}

HeldFiles::~HeldFiles() {
  if (kept_.empty()) return;
  // The program had the files, or the run is over: a later holder is a new wait.
  std::lock_guard lock(HELD_GUARD);
  for (const auto& path : kept_)
    if (HELD.erase(path) > 0) --HELD_COUNT;
}

std::optional<std::string> HeldFiles::before_start() { return wait_for_held_files(paths_); }

std::optional<std::string> HeldFiles::after_refusal(const std::string& refusal) {
  // DuckDB names the file it could not lock, as the program spelled it (maybe relative to its
  // folder, which is this process's); SQLite names none, so each SQLite file is looked at.
  static const Regex named(R"re(lock on file "([^"]+)")re");
  const auto m = named.search(refusal);
  std::vector<std::string> met;
  for (const auto& path : paths_)
    if (refusal.find(path) != std::string::npos || (m && files::same_file(m->str(1), path))) met.push_back(path);
  if (met.empty())
    for (const auto& path : paths_)
      if (file_kind(path) == std::optional<std::string>("sqlite")) met.push_back(path);
  if (met.empty()) return refusal;  // a file this run does not wait for
  const double bound = Haulwright::file_lock_wait_s();
  const auto clock = threads::clock();
  std::string holder = lock_holder(refusal);
  for (const auto& path : met) {
    kept_.insert(path);
    for (;;) {
      // The program's own refusal begins the file's one wait, or goes on with it: its bound is the
      // first refusal's, however often qel itself had the file meanwhile.
      const double left = file_refused(path, holder, bound);
      std::string line;
      {
        // dbt's own words of the refusal are on the console: the wait says at once what it does.
        std::lock_guard lock(HELD_GUARD);
        const double now = clock->now();
        if (HeldFile* w = current(path, now); w && !w->ran_out) {
          w->kept = true;
          w->lines.say_now(now);
          line = owed(path, *w, now);
        }
      }
      if (!line.empty()) console_line(line);
      if (left <= 0 || utils::interrupt::draining()) return path + ": " + refusal;
      // A look at the file's lock, no engine: the program starts again the moment it is free, as
      // a holder that lets go briefly leaves no more time than that.
      if (utils::cache_lock::ensure_cache_available(path).first) break;
      holder = SOME_PROCESS;  // the engine's words named it; a look names nobody new
      clock->sleep_for(threads::Duration(std::min(PROGRAM_LOOK_S, left)));
    }
  }
  return std::nullopt;
}

}  // namespace qel::federation::haulwright
