// The number of the ledger's sequence the store has seen: kept beside the store by its writers, and
// read by the ledger, which never numbers below it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/metadata/store_detail.hpp"

namespace qel::metadata::store {

std::string sequence_path(const std::string& project_dir) {
  return paths::abspath(project_dir.empty() ? "." : project_dir) + "/.qel/metadata.sequence";
}

namespace {

// The number kept in the file beside the store; none when it is not there or holds no number.
std::optional<long long> kept_sequence(const std::string& path) {
  const auto text = files::try_read_text(path);
  if (!text) return std::nullopt;
  const std::string s = text::strip(*text);
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || end != s.c_str() + s.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

void detail::keep_sequence(const std::string& store, long long seq) {
  const std::string path = paths::join(paths::dirname(store), "metadata.sequence");
  if (kept_sequence(path).value_or(-1) >= seq) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  const std::string out = std::to_string(seq) + "\n";
  if (fd < 0 || ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
    log::get("qel.metadata.store")->debug("{} not written: {}", path, errno_text(errno));
  if (fd >= 0) ::close(fd);
}

long long sequence_floor(const std::string& project_dir) {
  if (const auto kept = kept_sequence(sequence_path(project_dir))) return *kept;
  MetadataStore store(project_dir);
  if (!store.exists()) return 0;
  store.set_lock_wait(std::chrono::milliseconds(0));
  return store.sequence_seen();
}

long long MetadataStore::sequence_seen() const {
  auto* con = reader();
  if (!con) return 0;
  long long seen = 0;
  for (const char* table : {"landed_relations", "retracted_relations"}) {
    try {
      const duck::Result r = con->query(std::string("select max(seq) from ") + table);
      if (!r.rows.empty() && !r.rows[0].empty() && r.rows[0][0].is_number_integer())
        seen = std::max(seen, r.rows[0][0].get<long long>());
    } catch (const duck::DuckError& e) {
      if (detail::is_broken_file(e.what())) throw StoreBroken(detail::broken_text(path_));
      // A store written before the table, or its numbers, were kept holds none of them.
      log::get("qel.metadata.store")->debug("{} holds no numbers: {}", table, e.what());
    }
  }
  return seen;
}

}  // namespace qel::metadata::store
