// Readers of a database file that give way to its writers. DuckDB lets no process write a file
// that another one has open, even read-only, and SQLite makes a writer wait on a long read: a read
// of the assistant's must never make a run of the user's fail. So the process that runs such a
// read (qel-sqlbox) holds a reader's lock on the file's lock file for as long as it has the file
// open, and a verb that may write the file claims it first: the claim ends the readers that hold
// the file and turns new ones away until the verb ends.
//
// One lock file per database file, named by its real path, under the project's private folder;
// two locks in it: readers hold byte 0 shared, each with a lock of its process (whose pid any
// other process can read), and look for a writer's claim on byte 1; writers hold byte 1 shared
// (several may claim one file) with a lock of their open file, and look for readers on byte 0. A
// reader takes its lock before it looks, a writer its claim before it looks, so of a reader and a
// writer that start at once, at least one sees the other. Nobody waits for a lock: a reader that
// sees a claim gives up, and a writer waits only for readers to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"

namespace qel::yieldlock {

// The folder of a project's lock files.
std::string lock_folder(const std::string& project_dir);
// The lock file of the database file at `db_path` (relative to the project folder when it is not
// absolute): named by the SHA-256 of its real path, or of its normal absolute path while it does
// not exist.
std::string lock_file(const std::string& project_dir, const std::string& db_path);
// The lock files that the project's folder holds now.
std::vector<std::string> lock_files(const std::string& project_dir);

// The signal that ends a reader which does not let go by itself: a reader's process keeps its
// default action (the process ends), which no other cause sends it.
inline constexpr int YIELD_SIGNAL = SIGUSR1;

// A writer claims the file: the reader must not open it.
struct WriterPresent : Error {
  using Error::Error;
};

// A reader's hold on one file, for the life of the object (and of the process: its lock is the
// process's, which DuckDB's own files never touch). Throws WriterPresent when a writer claims the
// file, Error when the lock file cannot be made.
class ReaderHold {
 public:
  explicit ReaderHold(const std::string& lock_file);
  ~ReaderHold();
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;

 private:
  int fd_ = -1;
};

// The process of one reader that holds `lock_file` now, if any. Never asked by a reader of the
// file (nor does a reader claim it): a process lets go of its own lock on a file when it closes
// any descriptor of that file.
std::optional<pid_t> reader_of(const std::string& lock_file);

// A writer's claim on files, for the life of the object. Each lock file (made when missing, its
// folder too) is claimed in turn; then every reader that holds one is given `grace` to end by
// itself, told YIELD_SIGNAL, and killed should it still hold the file `grace` after that. A lock
// file that cannot be made or claimed is left out (a debug line says why): the claim never stops
// the writer.
class WriterClaim {
 public:
  explicit WriterClaim(const std::vector<std::string>& lock_files,
                       std::chrono::milliseconds grace = std::chrono::milliseconds(1000));
  ~WriterClaim();
  WriterClaim(const WriterClaim&) = delete;
  WriterClaim& operator=(const WriterClaim&) = delete;

  // How many readers were told to let go.
  std::size_t ended() const { return ended_; }

 private:
  std::vector<int> fds_;
  std::size_t ended_ = 0;
};

}  // namespace qel::yieldlock
