// How the metadata store's file is opened: the wait for a file another process holds, and, for a
// writer, a new store made and a broken one moved aside under the lock beside the store, so that
// of several processes that find one broken file, one moves it and the others use its new store.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <chrono>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/metadata/store.hpp"
#include "qel/metadata/store_detail.hpp"

namespace qel::metadata::store {

namespace detail {

const std::map<std::string, std::string>& writer_config() {
  // A new file gets small blocks: a write of a few rows then prepares and checkpoints a few small
  // segments per column rather than DuckDB's default 256 KiB ones, which made a one-row landing's
  // commit and close cost several times the write. A file made before keeps its own block size.
  // The checkpoint at close skips FSST, whose symbol table, trained anew for each text column,
  // cost more than the rest of a small write's checkpoint; the store's short, repeated texts keep
  // dictionary compression. Segments that FSST compressed before stay readable.
  static const std::map<std::string, std::string> config = {{"threads", "1"},
                                                            {"memory_limit", "256MB"},
                                                            {"allocator_background_threads", "false"},
                                                            {"default_block_size", "16384"},
                                                            {"disabled_compression_methods", "fsst"}};
  return config;
}

bool is_broken_file(std::string_view what) {
  return what.find("is not a valid DuckDB database file") != std::string_view::npos ||
         what.find("Could not read enough bytes from file") != std::string_view::npos ||
         what.find("Corrupt database file") != std::string_view::npos;
}

std::string broken_text(const std::string& path) {
  return path +
         ": not a valid DuckDB database file — the metadata store is derived data: move it aside (for instance "
         "to " +
         paths::basename(path) + ".corrupt-<stamp>) and the next landing or capture starts a new one";
}

}  // namespace detail

using namespace detail;

namespace {

// The pid DuckDB names as the holder of a conflicting lock ("... is held in /usr/bin/x (PID 42)").
std::optional<long long> holder_pid(const std::string& what) {
  static const Regex pid(R"re(\(PID ([0-9]{1,18})\))re");
  if (const auto m = pid.search(what)) return std::stoll(m->str(1));
  return std::nullopt;
}

std::string held_by(const std::optional<long long>& pid) {
  return pid ? "another process (pid " + std::to_string(*pid) + ")" : std::string("another process");
}

// Whether the file's tables are those SCHEMA_SQL defines (all there, the newest columns too):
// binding one empty query that names them writes nothing, where running the definitions would,
// and it spares the catalog functions (duckdb_tables() and its kin), whose first call in a
// process costs more than the landing it guards.
bool schema_current(duck::Connection& con) {
  try {
    con.query(
        "select 1 from landed_relations, relations, relation_columns, relation_versions, staging_litter, "
        "retracted_relations where relation_columns.data_type is null and landed_relations.seq is null and "
        "retracted_relations.seq is null limit 0");
    return true;
  } catch (const duck::DuckError&) {
    return false;  // a missing table or column; anything worse shows when the definitions run
  }
}

}  // namespace

std::optional<MetadataStore::FileId> MetadataStore::file_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

MetadataStore::Opened MetadataStore::open_file(const std::map<std::string, std::string>& config,
                                               std::optional<std::chrono::milliseconds> wait, Opening how) const {
  // Any opener may find the file held for a moment (another run's write): it waits for the lock,
  // polling, up to its wait. Runs that each hold the store for a write of theirs take it in turns,
  // which is no holder keeping it: the wait runs out only once one process has kept the store for
  // the whole wait. A waiter that a busy machine lets try only while one run or another writes
  // never gives up on them, while a process that keeps the store is still given up on.
  const auto clock = threads::clock();
  const auto bound = wait ? *wait : std::chrono::milliseconds(lock_wait_ms_.load());
  const double bound_s = std::chrono::duration<double>(bound).count();
  double deadline = clock->now() + bound_s;
  // Who holds the store: the pid DuckDB names, and the file it holds (a store moved aside and made
  // anew is another). Another process that takes it, or another file, shows here.
  struct Holding {
    std::optional<long long> pid;
    std::optional<FileId> file;
    bool operator==(const Holding&) const = default;
  };
  std::optional<Holding> seen;
  bool suspect = false;
  for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    try {
      return try_open(config, how, suspect);
    } catch (const duck::DuckError& e) {
      const std::string what = e.what();
      if (!duck::is_lock_conflict(what)) throw;
      const auto pid = holder_pid(what);
      const Holding now_held{pid, file_at(path_)};
      if (seen && now_held != *seen) deadline = clock->now() + bound_s;
      seen = now_held;
      if (cancel_wait_.stop_requested() || clock->now() + std::chrono::duration<double>(pause).count() > deadline) {
        // The store's one wait has run out: its later openers try once.
        if (bound.count() > 0) lock_wait_ms_ = 0;
        throw StoreHeld(path_ + ": held by " + held_by(pid) +
                            (bound.count() > 0 ? " past the wait of " + std::to_string(bound.count() / 1000) + " s"
                                               : std::string()),
                        pid);
      }
      if (!told_waiting_.exchange(true) && notices_.waiting)
        notices_.waiting("The metadata store " + path_ + " is held by " + held_by(pid));
    }
    clock->sleep_for(pause, cancel_wait_.get_token());
  }
}

MetadataStore::Opened MetadataStore::try_open(const std::map<std::string, std::string>& config, Opening how,
                                              bool& suspect) const {
  // A writer makes a new store, and looks again at one it found broken, under the lock that the
  // move-aside takes: no writer then finds another's new store half made, nor moves it aside.
  std::optional<files::FileLock> lock;
  if (how != Opening::Read && (suspect || !file_at(path_))) {
    try {
      lock.emplace(lock_path());
    } catch (const files::FileError& e) {
      throw StoreError(path_ + ": " + e.what());
    }
  }
  const auto before = file_at(path_);
  try {
    auto db = duck::Database::open(path_, config);
    const auto after = file_at(path_);
    return {std::move(db), before == after ? before : std::nullopt};
  } catch (const duck::DuckError& e) {
    if (!is_broken_file(e.what())) throw;
    log::get("qel.metadata.store")->debug("{}: {}", path_, e.what());
    if (how != Opening::Repair) throw StoreBroken(broken_text(path_));
    if (!lock) {
      suspect = true;
      return try_open(config, how, suspect);
    }
    // Nothing else moves or makes the store while the lock is held: the file found broken is the
    // one at the path.
    if (!before || file_at(path_) != before || !set_aside(*before)) throw StoreBroken(broken_text(path_));
  }
  auto db = duck::Database::open(path_, config);  // the new store, made under the lock
  return {std::move(db), file_at(path_)};
}

MetadataStore::Writer MetadataStore::open_writer(std::optional<std::chrono::milliseconds> wait, bool repair) const {
  paths::make_dirs(paths::dirname(path_), 0755);
  // A writer records a few rows per call: like a reader, one thread and a small pool keep opening
  // and closing (with its checkpoint) cheap.
  Opened opened = open_file(writer_config(), wait, repair ? Opening::Repair : Opening::Write);
  Writer w{std::make_unique<duck::Connection>(std::move(opened.db)), opened.file};
  if (!schema_current(*w.con)) w.con->query(SCHEMA_SQL);
  return w;
}

bool MetadataStore::set_aside(const FileId& broken) const {
  if (file_at(path_) != broken) return false;  // another writer moved it first
  // Nothing the store holds is the user's own, but it is never deleted: the broken file keeps
  // whatever can still be read from it, under a name no later run takes.
  const std::string stamp = timefmt::format_local(timefmt::now(), "%Y%m%d-%H%M%S");
  const std::string wal = path_ + ".wal";
  std::string aside;
  for (int n = 0;; ++n) {
    aside = path_ + ".corrupt-" + stamp + (n ? "-" + std::to_string(n) : "");
    if (paths::lexists(aside) || paths::lexists(aside + ".wal")) continue;
    // The write-ahead log first, while the broken file still stands at the path: it is that
    // file's own, as no new store can have begun one yet.
    if (paths::lexists(wal) &&
        ::renameat2(AT_FDCWD, wal.c_str(), AT_FDCWD, (aside + ".wal").c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      throw StoreBroken(broken_text(path_) + " (its write-ahead log could not be moved aside: " + errno_text(errno) +
                        ")");
    }
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    const int err = errno;
    // The log goes back beside its file.
    if (paths::lexists(aside + ".wal"))
      ::renameat2(AT_FDCWD, (aside + ".wal").c_str(), AT_FDCWD, wal.c_str(), RENAME_NOREPLACE);
    if (err == EEXIST) continue;
    throw StoreBroken(broken_text(path_) + " (it could not be moved aside: " + errno_text(err) + ")");
  }
  const std::string line = "The metadata store " + path_ + " was not a valid DuckDB database file: moved aside to " +
                           paths::basename(aside) + ", and a new store started";
  if (notices_.moved_aside) {
    notices_.moved_aside(line);
  } else {
    log::get("qel.metadata.store")->warn("{}", line);
  }
  return true;
}

}  // namespace qel::metadata::store
