// The number of the ledger's sequence the store has seen: kept beside the store by its writers, and
// read by the ledger, which never numbers below it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/metadata/store.hpp"
#include "qel/metadata/store_detail.hpp"

namespace qel::metadata::store {

std::string sequence_path(const std::string& project_dir) {
  return paths::abspath(project_dir.empty() ? "." : project_dir) + "/.qel/metadata.sequence";
}

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("qel.metadata.store"); }

// The number kept in the file beside the store; none when it is not there or holds no number. One
// that leaves no room for another (SEQUENCE_MAX or past it, however large) is no number the store
// was given: the file is set aside, said in one line, and the store's own numbers count.
std::optional<long long> kept_sequence(const std::string& path) {
  const auto text = files::try_read_text(path);
  if (!text) return std::nullopt;
  const SequenceNumber read = sequence_number_in_text(*text);
  if (read.number && sequence_has_room(*read.number)) return read.number;
  if (!read.number && !read.past_max) return std::nullopt;
  try {
    const std::string aside = files::move_aside(path, "no-room");
    logger()->warn("{}", path + " holds " + text::cut(text::strip(*text), 40) +
                             ", which leaves no room in the ledger's sequence (its numbers end at " +
                             std::to_string(SEQUENCE_MAX) + "): set aside as " + paths::basename(aside) +
                             "; the metadata store's own numbers are used");
  } catch (const files::FileError& e) {
    // Gone: another run set it aside first, and said so.
    if (e.err != ENOENT) logger()->debug("{} not set aside: {}", path, e.what());
  }
  return std::nullopt;
}

// What the store held when this process asked it, by its path: asked once (a seed or a retract
// asks before its first change), since every writer of it raises the kept number from then on. A
// store made anew or put back from a copy since holds no more than was asked, and a floor above
// the store only leaves numbers unused; asking again would hold the file from the other runs'
// writers, or try it while they hold it, between each landing and its record.
std::mutex asked_mutex;
std::map<std::string, std::shared_future<long long>> asked;

// The largest number the store's own rows hold, read now; 0 when it cannot be asked (held by
// another process, whose writes raise the kept number; broken: its writer sets it aside). Throws
// SequenceNoRoom when the store holds a number past the largest.
long long read_own(const std::string& project_dir) {
  try {
    MetadataStore store(project_dir);
    store.set_lock_wait(std::chrono::milliseconds(0));
    return store.sequence_seen();
  } catch (const StoreError& e) {
    logger()->debug("the store's numbers are not known: {}", e.what());
  }
  return 0;
}

bool store_there(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the store's own rows hold: the answer asked first in this process (read ahead or not); 0,
// and nothing kept, when there is no store yet.
long long store_own(const std::string& project_dir) {
  const std::string key = store_path(project_dir);
  std::shared_future<long long> answer;
  {
    std::lock_guard lock(asked_mutex);
    if (const auto it = asked.find(key); it != asked.end()) answer = it->second;
  }
  if (answer.valid()) return answer.get();
  if (!store_there(key)) return 0;
  const long long seen = read_own(project_dir);
  std::lock_guard lock(asked_mutex);
  std::promise<long long> kept;
  kept.set_value(seen);
  asked.emplace(key, kept.get_future().share());
  return seen;
}

}  // namespace

std::shared_future<long long> ask_sequence_ahead(const std::string& project_dir) {
  const std::string key = store_path(project_dir);
  std::lock_guard lock(asked_mutex);
  if (const auto it = asked.find(key); it != asked.end()) return it->second;
  // No store, nothing to ask: the first to need the number finds the file as it is then.
  if (!store_there(key)) return {};
  std::shared_future<long long> answer =
      threads::start_or_defer([project_dir] { return read_own(project_dir); }).share();
  asked.emplace(key, answer);
  return answer;
}

void detail::keep_sequence(const std::string& store, long long seq) {
  // A number that leaves no room is not kept: the store's rows hold it, and the floor asks them.
  if (!sequence_has_room(seq)) return;
  const std::string path = paths::join(paths::dirname(store), "metadata.sequence");
  if (kept_sequence(path).value_or(-1) >= seq) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  const std::string out = std::to_string(seq) + "\n";
  if (fd < 0 || ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
    logger()->debug("{} not written: {}", path, errno_text(errno));
  if (fd >= 0) ::close(fd);
}

long long kept_sequence_floor(const std::string& project_dir) {
  return kept_sequence(sequence_path(project_dir)).value_or(0);
}

long long sequence_floor(const std::string& project_dir) {
  // The kept number may be behind the store (a 0 written over it, an old copy put back): the
  // store's own rows, asked once, count as well.
  const long long kept = kept_sequence(sequence_path(project_dir)).value_or(0);
  return std::max(kept, store_own(project_dir));
}

long long MetadataStore::sequence_seen() const {
  auto* con = reader();
  if (!con) return 0;
  long long seen = 0;
  for (const char* table : {"landed_relations", "retracted_relations"}) {
    try {
      const duck::Result r = con->query(std::string("select max(seq) from ") + table);
      if (r.rows.empty() || r.rows[0].empty()) continue;
      const SequenceNumber read = sequence_number(r.rows[0][0]);
      if (read.past_max)
        throw SequenceNoRoom(path_ + " holds the number " + text_form(r.rows[0][0]) + " in " + table +
                             ", past the last of the ledger's sequence (" + std::to_string(SEQUENCE_MAX) +
                             "): no landing or drop can be numbered after it. The store is derived data: move it "
                             "aside (and its .wal) and the next landing starts a new one");
      seen = std::max(seen, read.number.value_or(0));
    } catch (const duck::DuckError& e) {
      if (detail::is_broken_file(e.what())) throw StoreBroken(detail::broken_text(path_));
      // A store written before the table, or its numbers, were kept holds none of them.
      logger()->debug("{} holds no numbers: {}", table, e.what());
    }
  }
  return seen;
}

}  // namespace qel::metadata::store
