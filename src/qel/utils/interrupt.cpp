#include "qel/utils/interrupt.hpp"

#include <atomic>
#include <mutex>

#include "qel/core/paths.hpp"

namespace qel::utils::interrupt {

namespace {

std::atomic<bool> g_draining{false};
std::mutex g_mutex;
std::string g_project_dir;  // guarded by g_mutex; empty: not set

}  // namespace

bool draining() { return g_draining.load(); }

void begin_drain() { g_draining.store(true); }

std::string project_dir() {
  std::lock_guard lock(g_mutex);
  if (g_project_dir.empty()) return paths::abspath(".");
  return g_project_dir;
}

void set_project_dir(const std::string& path) {
  std::string absolute = path.empty() ? std::string() : paths::abspath(path);
  std::lock_guard lock(g_mutex);
  g_project_dir = std::move(absolute);
}

void _reset() {
  g_draining.store(false);
  std::lock_guard lock(g_mutex);
  g_project_dir.clear();
}

}  // namespace qel::utils::interrupt
