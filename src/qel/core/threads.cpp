#include "qel/core/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qel::threads {

namespace {

std::chrono::steady_clock::duration to_steady(Duration d) {
  // Waits far beyond any real need (a "forever" of 1e300 seconds) would overflow the clock's
  // integer ticks; a century is forever enough.
  constexpr double kCentury = 100.0 * 365 * 24 * 3600;
  double s = d.count() > kCentury ? kCentury : d.count();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Duration(s));
}

// How often a ManualClock condition wait looks at the manual time again (real time).
constexpr auto kManualRecheck = std::chrono::milliseconds(2);

std::mutex g_clock_mutex;
std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> slot = std::make_shared<RealClock>();
  return slot;
}

}  // namespace

// ---- RealClock -------------------------------------------------------------------------------

double RealClock::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool RealClock::sleep_for(Duration d, const StopToken& stop) {
  if (d.count() <= 0) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Only a stop ends the wait early; the predicate is otherwise never true.
  bool stopped = cv.wait_for(lock, stop, to_steady(d), [&] { return stop.stop_requested(); });
  return !stopped;
}

bool RealClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration timeout,
                         const StopToken& stop, const std::function<bool()>& ready) {
  if (timeout.count() <= 0) return ready();
  return cv.wait_for(lock, stop, to_steady(timeout), ready);
}

// ---- ManualClock -----------------------------------------------------------------------------

ManualClock::ManualClock(double start) : now_(start) {}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleep_for(Duration d, const StopToken& stop) {
  if (d.count() <= 0) return !stop.stop_requested();
  std::unique_lock lock(mutex_);
  double deadline = now_ + d.count();
  deadlines_.insert(deadline);
  cv_.notify_all();  // wait_for_sleepers
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  deadlines_.erase(deadlines_.find(deadline));
  return reached;
}

void ManualClock::enter(double deadline) {
  std::lock_guard lock(mutex_);
  deadlines_.insert(deadline);
  cv_.notify_all();
}

void ManualClock::leave(double deadline) {
  std::lock_guard lock(mutex_);
  deadlines_.erase(deadlines_.find(deadline));
}

bool ManualClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration timeout,
                           const StopToken& stop, const std::function<bool()>& ready) {
  if (timeout.count() <= 0) return ready();
  double deadline = now() + timeout.count();
  enter(deadline);
  struct Leave {
    ManualClock* self;
    double deadline;
    ~Leave() { self->leave(deadline); }
  } leave_on_exit{this, deadline};
  // The caller's notifications wake this at once; an advance is seen at the next recheck.
  while (!ready()) {
    if (stop.stop_requested() || now() >= deadline) return ready();
    cv.wait_for(lock, stop, kManualRecheck, ready);
  }
  return true;
}

void ManualClock::advance(Duration d) {
  if (d.count() < 0) throw Error("a manual clock cannot go back");
  std::lock_guard lock(mutex_);
  now_ += d.count();
  cv_.notify_all();
}

std::size_t ManualClock::sleepers_locked() const {
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_locked();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, real_timeout, [&] { return sleepers_locked() >= n; });
}

bool ManualClock::wait_for_sleeper_until(double at, std::chrono::milliseconds real_timeout) const {
  constexpr double kSlack = 1e-6;  // a sleeper's time is now + (at - now), not always `at` bit for bit
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, real_timeout, [&] {
    const auto it = deadlines_.lower_bound(at - kSlack);
    return it != deadlines_.end() && *it <= at + kSlack;
  });
}

// ---- the process clock -----------------------------------------------------------------------

namespace {
// The end of this thread's work on the process clock (ScopedDeadline).
thread_local std::optional<double> thread_deadline;
}  // namespace

ScopedDeadline::ScopedDeadline(Duration limit) : saved_(thread_deadline) {
  const double at = clock()->now() + limit.count();
  thread_deadline = saved_ ? std::min(*saved_, at) : at;
}

ScopedDeadline::~ScopedDeadline() { thread_deadline = saved_; }

std::optional<Duration> deadline_left() {
  if (!thread_deadline) return std::nullopt;
  return Duration(std::max(0.0, *thread_deadline - clock()->now()));
}

long long StepLimit::whole_seconds() const {
  return std::max(1LL, static_cast<long long>(std::ceil(limit.count() - 1e-9)));
}

StepLimit within_deadline(Duration own) {
  const std::optional<Duration> left = deadline_left();
  // A step of work whose time is over never starts: a loop of steps ends at its deadline.
  if (left && left->count() <= 0) throw DeadlineReached("the time of this work ran out");
  if (left && *left < own) return {*left, true};
  return {own, false};
}

std::shared_ptr<Clock> clock() {
  std::lock_guard lock(g_clock_mutex);
  return clock_slot();
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  if (!c) c = std::make_shared<RealClock>();
  std::lock_guard lock(g_clock_mutex);
  std::swap(clock_slot(), c);
  return c;
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> c) : previous_(set_clock(std::move(c))) {}
ScopedClock::~ScopedClock() { set_clock(std::move(previous_)); }

bool interruptible_sleep(Duration d, const StopToken& stop) { return clock()->sleep_for(d, stop); }

int cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// ---- BoundedSemaphore ------------------------------------------------------------------------

BoundedSemaphore::BoundedSemaphore(std::size_t limit) : limit_(limit), count_(limit) {}

bool BoundedSemaphore::acquire(std::optional<Duration> timeout, const StopToken& stop) {
  std::unique_lock lock(mutex_);
  auto free = [&] { return count_ > 0; };
  bool got = timeout ? clock()->wait_for(lock, cv_, *timeout, stop, free) : cv_.wait(lock, stop, free);
  if (!got) return false;
  --count_;
  return true;
}

bool BoundedSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

void BoundedSemaphore::release() {
  {
    std::lock_guard lock(mutex_);
    if (count_ >= limit_) {
      throw Error(fmt::format("semaphore released too many times (limit {})", limit_));
    }
    ++count_;
  }
  // Every waiter looks: one woken alone might be giving up (stopped, timed out) at that moment.
  cv_.notify_all();
}

std::size_t BoundedSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return count_;
}

SemaphoreGuard::SemaphoreGuard(BoundedSemaphore& sem) : sem_(&sem) { sem.acquire(); }
SemaphoreGuard::SemaphoreGuard(BoundedSemaphore& sem, std::adopt_lock_t) : sem_(&sem) {}
SemaphoreGuard::SemaphoreGuard(SemaphoreGuard&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
SemaphoreGuard::~SemaphoreGuard() {
  // A guard gives back exactly the one unit it holds, so this cannot pass the limit unless
  // someone else released a unit they never took; that fault must not end in terminate().
  try {
    release();
  } catch (const Error&) {
  }
}
void SemaphoreGuard::release() {
  if (BoundedSemaphore* s = std::exchange(sem_, nullptr)) s->release();
}

// ---- task states -----------------------------------------------------------------------------

namespace detail {

bool TaskState::start() {
  std::lock_guard lock(mutex);
  if (status != TaskStatus::Pending) return false;
  status = TaskStatus::Running;
  return true;
}

bool TaskState::cancel() {
  std::unique_lock lock(mutex);
  if (status != TaskStatus::Pending) return false;
  status = TaskStatus::Cancelled;
  notify_finished(lock);
  return true;
}

void TaskState::finish(std::exception_ptr err) {
  std::unique_lock lock(mutex);
  error = std::move(err);
  status = error ? TaskStatus::Failed : TaskStatus::Done;
  notify_finished(lock);
}

void TaskState::notify_finished(std::unique_lock<std::mutex>& lock) {
  // The queues learn of the finish before the lock goes, so whoever sees this task done also
  // finds it queued ahead of any task that finishes after. Lock order: task, then queue.
  for (auto& [queue, index] : listeners) {
    {
      std::lock_guard qlock(queue->mutex);
      queue->ready.push_back(index);
    }
    queue->cv.notify_all();
  }
  listeners.clear();
  lock.unlock();
  cv.notify_all();
}

void TaskState::wait() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return finished_locked(); });
}

bool TaskState::wait_for(Duration timeout) {
  std::unique_lock lock(mutex);
  return clock()->wait_for(lock, cv, timeout, {}, [&] { return finished_locked(); });
}

void TaskState::listen(const std::shared_ptr<CompletionQueue>& queue, std::size_t index) {
  std::lock_guard lock(mutex);
  if (!finished_locked()) {
    listeners.emplace_back(queue, index);
    return;
  }
  std::lock_guard qlock(queue->mutex);
  queue->ready.push_back(index);
}

}  // namespace detail

// ---- ThreadPool ------------------------------------------------------------------------------

ThreadPool::ThreadPool(std::size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    shutdown(true);
    throw;
  }
}

ThreadPool::~ThreadPool() { shutdown(true); }

void ThreadPool::enqueue(std::shared_ptr<detail::TaskState> state, std::function<void()> run) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw Error("cannot submit a task to a thread pool that was shut down");
    queue_.push_back(Job{std::move(state), std::move(run)});
  }
  cv_.notify_one();
}

std::size_t ThreadPool::cancel_pending() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  std::size_t n = 0;
  // Outside the pool's lock: cancelling wakes waiters and as_completed queues.
  for (auto& job : dropped) n += job.state->cancel() ? 1 : 0;
  return n;
}

void ThreadPool::shutdown(bool wait, bool cancel) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
  if (cancel) cancel_pending();
  if (!wait) return;
  std::lock_guard join_lock(join_mutex_);
  for (auto& t : workers_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void ThreadPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!job.state->start()) continue;  // cancelled through its future
    std::exception_ptr err;
    try {
      job.run();
    } catch (...) {
      err = std::current_exception();
    }
    // The task's captures go before waiters wake, so a caller that saw the result does not race
    // the destruction of what the task held.
    job.run = nullptr;
    job.state->finish(std::move(err));
  }
}

}  // namespace qel::threads
