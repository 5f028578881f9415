// SIGINT during a run: the flag the run reads, the thread that waits for the signal, and the
// engine it interrupts.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine.hpp"
#include "run_detail.hpp"

namespace dbt_standin {

namespace run_detail {

std::atomic<bool> g_interrupted{false};

}  // namespace run_detail

namespace {

std::mutex g_engine_mu;
Engine* g_engine = nullptr;  // guarded by g_engine_mu
bool g_committing = false;   // guarded by g_engine_mu

}  // namespace

namespace run_detail {

// SIGINT interrupts the running statement (never a commit) and ends the call after writing what
// ran; SIGTERM keeps its default and ends the call at once. A statement that starts just after the
// signal is interrupted too: the thread keeps asking until the call ends.
void start_signal_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set]() mutable {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    g_interrupted = true;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(g_engine_mu);
        if (g_engine && !g_committing) g_engine->interrupt();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
}

EngineSlot::EngineSlot(Engine* e) {
  std::lock_guard<std::mutex> lock(g_engine_mu);
  g_engine = e;
}

EngineSlot::~EngineSlot() {
  std::lock_guard<std::mutex> lock(g_engine_mu);
  g_engine = nullptr;
}

CommitSlot::CommitSlot() {
  std::lock_guard<std::mutex> lock(g_engine_mu);
  // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
  if (g_interrupted) throw Interrupted{};
  g_committing = true;
}

CommitSlot::~CommitSlot() {
  std::lock_guard<std::mutex> lock(g_engine_mu);
  g_committing = false;
}

void check_interrupt() {
  // NOLINTNEXTLINE(hicpp-exception-baseclass): an interrupt passes every catch of a failure.
  if (g_interrupted) throw Interrupted{};
}

}  // namespace run_detail

}  // namespace dbt_standin
