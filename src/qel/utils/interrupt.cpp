#include "qel/utils/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "qel/core/best_effort.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"

namespace qel::utils::interrupt {

namespace {

std::atomic<bool> g_draining{false};
std::atomic<int> g_drain_signal{SIGINT};
std::mutex g_mutex;
std::string g_project_dir;  // guarded by g_mutex; empty: not set

// The held claims, oldest first. The signal thread runs a callback while holding g_claims_mutex,
// so a claim that is being dropped waits for its callback to end.
std::mutex g_claims_mutex;
std::vector<const std::function<void()>*> g_claims;  // each claim's callback

// The changes under way whose records the drain waits for.
std::mutex g_settling_mutex;
std::condition_variable g_settled;
int g_settling = 0;  // guarded by g_settling_mutex
// The starting Settlings this thread holds, and its awaited outcomes that ended well.
thread_local int t_changes = 0;
// The awaited outcomes not yet recorded.
int g_outcomes = 0;  // guarded by g_settling_mutex

}  // namespace

Settling::Settling(bool starting) : starting_(starting) {
  std::lock_guard lock(g_settling_mutex);
  // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of std::exception.
  if (starting && g_draining.load()) throw Interrupted{g_drain_signal.load()};
  ++g_settling;
  if (starting) ++t_changes;
}

Settling::~Settling() {
  if (starting_) --t_changes;
  {
    std::lock_guard lock(g_settling_mutex);
    --g_settling;
  }
  g_settled.notify_all();
}

bool change_under_way() { return t_changes > 0; }

bool wait_settled(std::chrono::milliseconds bound) {
  std::unique_lock lock(g_settling_mutex);
  return g_settled.wait_for(lock, bound, [] { return g_settling == 0; });
}

AwaitedOutcome::AwaitedOutcome() {
  std::lock_guard lock(g_settling_mutex);
  ++g_outcomes;
}

AwaitedOutcome::~AwaitedOutcome() {
  if (recording_) --t_changes;
  {
    std::lock_guard lock(g_settling_mutex);
    --g_outcomes;
  }
  g_settled.notify_all();
}

void AwaitedOutcome::ended_well() {
  if (recording_) return;
  recording_ = true;
  ++t_changes;
}

bool wait_outcomes(std::chrono::milliseconds bound) {
  std::unique_lock lock(g_settling_mutex);
  return g_settled.wait_for(lock, bound, [] { return g_outcomes == 0; });
}

SigintClaim::SigintClaim(std::function<void()> on_sigint) : on_sigint_(std::move(on_sigint)) {
  std::lock_guard lock(g_claims_mutex);
  g_claims.push_back(&on_sigint_);
}

SigintClaim::~SigintClaim() {
  std::lock_guard lock(g_claims_mutex);
  if (auto it = std::find(g_claims.rbegin(), g_claims.rend(), &on_sigint_); it != g_claims.rend()) {
    g_claims.erase(std::next(it).base());
  }
}

bool deliver_sigint() {
  std::lock_guard lock(g_claims_mutex);
  if (g_claims.empty()) return false;
  const auto* callback = g_claims.back();
  if (*callback) {
    // A failing callback still took the signal: the verb that claimed it decides what follows.
    // This is the signal thread itself, which has no caller to hand an interrupt to.
    std::exception_ptr held;
    best_effort("qel.utils.interrupt", "a SIGINT claim's callback", *callback, held);
  }
  return true;
}

bool draining() { return g_draining.load(); }

void begin_drain(int sig) {
  if (!g_draining.exchange(true)) g_drain_signal.store(sig);
}

void throw_if_draining() {
  // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of std::exception.
  if (g_draining.load()) throw Interrupted{g_drain_signal.load()};
}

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

void detail::reset() {
  g_draining.store(false);
  g_drain_signal.store(SIGINT);
  std::lock_guard lock(g_mutex);
  g_project_dir.clear();
}

}  // namespace qel::utils::interrupt
