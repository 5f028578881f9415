// Threads, waits and time: the pieces every module that runs work in parallel or waits on
// something stands on.
//
// Every wait that is measured in seconds goes through the process-wide clock (`clock()`), so a
// test that installs a ManualClock runs waits of 30, 60 or 180 seconds in milliseconds:
//
//   while (qel::threads::clock()->sleep_for(std::chrono::seconds(5), stop)) beat();
//
// Stopping uses the standard stop tokens: a StopSource asks, every sleep given its token wakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"

namespace qel::threads {

using StopToken = std::stop_token;
using StopSource = std::stop_source;
// Seconds as a floating number; any std::chrono duration converts to it implicitly.
using Duration = std::chrono::duration<double>;

// ----------------------------------------------------------------------------------------------
// Clocks

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a steady scale (never goes back; its origin means nothing).
  virtual double now() const = 0;
  // Sleeps for `d`. Answers true when the whole time passed, false when `stop` was requested first
  // (or already). A zero or negative `d` answers at once.
  virtual bool sleep_for(Duration d, const StopToken& stop = {}) = 0;
  // Waits on `cv` (with `lock` held, as std::condition_variable_any does) until `ready()` holds,
  // `timeout` has passed on this clock, or `stop` is requested. Answers ready() at the end.
  // Whoever makes ready() true changes that state under the mutex behind `lock`, then notifies.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration timeout,
                        const StopToken& stop, const std::function<bool()>& ready) = 0;
};

// std::chrono::steady_clock.
class RealClock final : public Clock {
 public:
  double now() const override;
  bool sleep_for(Duration d, const StopToken& stop = {}) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration timeout,
                const StopToken& stop, const std::function<bool()>& ready) override;
};

// A clock for tests: time stands still until advance() moves it, which wakes every sleeper whose
// time has come. Waits on a condition (wait_for) still see notifications at once; they notice an
// advance within a few real milliseconds.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 0.0);
  double now() const override;
  bool sleep_for(Duration d, const StopToken& stop = {}) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration timeout,
                const StopToken& stop, const std::function<bool()>& ready) override;

  // Moves time forward by `d` (a negative `d` is refused with qel::Error).
  void advance(Duration d);
  // How many threads sleep (sleep_for or wait_for) on this clock for a time still to come; one
  // whose time an advance reached no longer counts, even before it has woken.
  std::size_t sleepers() const;
  // Blocks (in real time, at most `real_timeout`) until sleepers() is at least `n`, so that a test
  // advances only once the code under test is waiting. Answers whether it is.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  // Blocks (in real time, at most `real_timeout`) until a thread sleeps on this clock until time
  // `at` (within a microsecond), so that a test advances only once the code under test has set
  // that very deadline. Answers whether one does.
  bool wait_for_sleeper_until(double at, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  std::size_t sleepers_locked() const;
  void enter(double deadline);
  void leave(double deadline);

  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  double now_;
  std::multiset<double> deadlines_;  // of the threads sleeping now
};

// The process-wide clock, a RealClock unless set_clock installed another. The pointer keeps the
// clock alive for as long as the caller holds it, even when it is replaced meanwhile.
std::shared_ptr<Clock> clock();
// Installs `c` (nullptr: the real clock again) and answers the clock it replaced.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

// Installs a clock for a scope and puts the previous one back at its end.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

// clock()->sleep_for(d, stop): true when the whole time passed, false when stopped.
bool interruptible_sleep(Duration d, const StopToken& stop = {});

// ----------------------------------------------------------------------------------------------
// The deadline of this thread's work

// The end of the work this thread does for someone who waits for it (a question of the chat
// app), on the process clock, for as long as the object lives: every step with a limit of its
// own that runs on this thread (a query, a child process, a request) ends by then at the latest
// (`within_deadline`). Nested deadlines keep the nearer one; the previous one is back at the end.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(Duration limit);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  std::optional<double> saved_;
};

// What is left of this thread's deadline (at least 0); nullopt on a thread that has none.
std::optional<Duration> deadline_left();

// How long a step may run: its own limit, or what is left of the thread's deadline when that is
// shorter (`deadline_nearer` then says the deadline decides). Once the deadline has passed no step
// starts: DeadlineReached.
struct StepLimit {
  Duration limit;
  bool deadline_nearer = false;
  // The limit in whole seconds for a tool that counts them, a last fraction rounded up, at least 1.
  long long whole_seconds() const;
};
StepLimit within_deadline(Duration own);

// A step stopped because this thread's deadline came (not at its own limit): the work it served
// is over, so the step's caller stops too rather than going on with a partial result.
struct DeadlineReached : Error {
  using Error::Error;
};

// The cores this process may run on (its CPU affinity), at least 1: what a pool of CPU-bound
// work, or an embedded engine's own threads, should share.
int cpu_count();

// Runs `fn` on a thread of its own so that it overlaps the caller's work, and answers its
// future (whose end waits for it, as std::async's does). Where no thread can start, `fn` runs
// when its answer is first asked for (get or wait), on the asking thread; a future that is never
// asked never runs it.
template <class F>
auto start_or_defer(F fn) -> std::future<std::invoke_result_t<F&>> {
  // Held apart, so that a thread that cannot start leaves the work (and what it owns) for later.
  auto work = std::make_shared<F>(std::move(fn));
  try {
    return std::async(std::launch::async, [work] { return (*work)(); });
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, [work] { return (*work)(); });
  }
}

// ----------------------------------------------------------------------------------------------
// Bounded semaphore

// A counting semaphore that starts at `limit` and can never be released above it.
class BoundedSemaphore {
 public:
  explicit BoundedSemaphore(std::size_t limit);
  BoundedSemaphore(const BoundedSemaphore&) = delete;
  BoundedSemaphore& operator=(const BoundedSemaphore&) = delete;

  // Takes one unit. Without a timeout it waits until one is free or `stop` is requested; with one,
  // at most that long on the process clock. Answers false when it gave up (nothing was taken).
  bool acquire(std::optional<Duration> timeout = std::nullopt, const StopToken& stop = {});
  bool try_acquire();
  // Gives one unit back; throws qel::Error when that would pass the limit.
  void release();

  std::size_t limit() const { return limit_; }
  std::size_t available() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t count_;
};

// Holds one unit of a semaphore for a scope.
class SemaphoreGuard {
 public:
  // Acquires, waiting without a limit.
  explicit SemaphoreGuard(BoundedSemaphore& sem);
  // Takes over a unit that the caller already acquired.
  SemaphoreGuard(BoundedSemaphore& sem, std::adopt_lock_t);
  ~SemaphoreGuard();
  SemaphoreGuard(SemaphoreGuard&& other) noexcept;
  SemaphoreGuard& operator=(SemaphoreGuard&&) = delete;
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;
  // Gives the unit back now instead of at the end of the scope (once).
  void release();

 private:
  BoundedSemaphore* sem_;
};

// ----------------------------------------------------------------------------------------------
// Futures and the thread pool

// get() on a task that was cancelled before it started.
struct Cancelled : Error {
  using Error::Error;
};

enum class TaskStatus { Pending, Running, Done, Failed, Cancelled };

namespace detail {

struct CompletionQueue;

// What every task's shared state has, whatever its result type.
struct TaskState {
  std::mutex mutex;
  std::condition_variable_any cv;
  TaskStatus status = TaskStatus::Pending;
  std::exception_ptr error;
  // as_completed queues to tell when this task finishes, with the task's index there.
  std::vector<std::pair<std::shared_ptr<CompletionQueue>, std::size_t>> listeners;

  virtual ~TaskState() = default;
  // Pending -> Running; false when the task was cancelled meanwhile.
  bool start();
  // Pending -> Cancelled; false when it already started or finished.
  bool cancel();
  // Running -> Done or Failed, waking waiters and listeners.
  void finish(std::exception_ptr err);
  bool finished_locked() const {
    return status == TaskStatus::Done || status == TaskStatus::Failed || status == TaskStatus::Cancelled;
  }
  void wait();
  bool wait_for(Duration timeout);
  void listen(const std::shared_ptr<CompletionQueue>& queue, std::size_t index);

 private:
  void notify_finished(std::unique_lock<std::mutex>& lock);
};

template <class T>
struct ValueState : TaskState {
  std::optional<T> value;
};
template <>
struct ValueState<void> : TaskState {};

struct CompletionQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::size_t> ready;
};

}  // namespace detail

// The handle of one submitted task. Copies share the task.
template <class T>
class Future {
 public:
  Future() = default;

  bool valid() const { return state_ != nullptr; }
  TaskStatus status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }
  // Finished in any way: done, failed or cancelled.
  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished_locked();
  }
  bool cancelled() const { return status() == TaskStatus::Cancelled; }
  // Cancels the task when it has not started yet; answers whether it is cancelled now.
  bool cancel() { return state_->cancel() || cancelled(); }

  void wait() const { state_->wait(); }
  // Waits at most `timeout` on the process clock; answers done().
  bool wait_for(Duration timeout) const { return state_->wait_for(timeout); }

  // Waits, then gives the result (a reference into the shared state, valid while a handle lives),
  // rethrows what the task threw, or throws Cancelled.
  std::add_lvalue_reference_t<T> get() const {
    state_->wait();
    std::lock_guard lock(state_->mutex);
    if (state_->status == TaskStatus::Cancelled) throw Cancelled("the task was cancelled");
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }
  // What the task threw, or null (also while it runs and when it was cancelled).
  std::exception_ptr exception() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }

 private:
  template <class U>
  friend class AsCompleted;
  friend class ThreadPool;
  explicit Future(std::shared_ptr<detail::ValueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ValueState<T>> state_;
};

// Hands out futures in the order in which they finish (cancelled ones included), each once;
// those already finished when it is made come first, in list order.
//   for (auto& f : as_completed(futures)) use(f.get());
template <class T>
class AsCompleted {
 public:
  explicit AsCompleted(std::vector<Future<T>> futures)
      : futures_(std::move(futures)), queue_(std::make_shared<detail::CompletionQueue>()) {
    for (std::size_t i = 0; i < futures_.size(); ++i) futures_[i].state_->listen(queue_, i);
  }
  AsCompleted(const AsCompleted&) = delete;
  AsCompleted& operator=(const AsCompleted&) = delete;

  // The next future to finish, waiting for it; nullopt once every future was handed out.
  std::optional<Future<T>> next() {
    if (given_ == futures_.size()) return std::nullopt;
    std::unique_lock lock(queue_->mutex);
    queue_->cv.wait(lock, [&] { return !queue_->ready.empty(); });
    std::size_t index = queue_->ready.front();
    queue_->ready.pop_front();
    ++given_;
    return futures_[index];
  }
  std::size_t remaining() const { return futures_.size() - given_; }

  class iterator {
   public:
    using value_type = Future<T>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(AsCompleted* owner) : owner_(owner) { step(); }
    Future<T>& operator*() { return *current_; }
    Future<T>* operator->() { return &*current_; }
    iterator& operator++() {
      step();
      return *this;
    }
    bool operator==(const iterator& other) const { return owner_ == other.owner_; }

   private:
    void step() {
      current_ = owner_->next();
      if (!current_) owner_ = nullptr;
    }
    AsCompleted* owner_ = nullptr;
    std::optional<Future<T>> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::vector<Future<T>> futures_;
  std::shared_ptr<detail::CompletionQueue> queue_;
  std::size_t given_ = 0;
};

template <class T>
AsCompleted<T> as_completed(std::vector<Future<T>> futures) {
  return AsCompleted<T>(std::move(futures));
}

// A fixed set of worker threads taking tasks in submission order.
class ThreadPool {
 public:
  // `workers` threads (at least 1), started at once.
  explicit ThreadPool(std::size_t workers);
  // shutdown(true): finishes the queued tasks and joins.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `fn` (called with no arguments). What it returns or throws reaches the future; so do
  // exceptions that are not std::exception (an interrupt). Throws qel::Error after shutdown.
  template <class F>
  auto submit(F&& fn) -> Future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto state = std::make_shared<detail::ValueState<R>>();
    enqueue(state, [state, fn = std::forward<F>(fn)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        auto result = fn();
        std::lock_guard lock(state->mutex);
        state->value.emplace(std::move(result));
      }
    });
    return Future<R>(std::move(state));
  }

  // Cancels every task that has not started; their futures report Cancelled. Answers how many.
  std::size_t cancel_pending();
  // Refuses new tasks. With cancel_pending, drops the tasks not started yet (as cancel_pending()).
  // With wait, blocks until the workers have finished the remaining tasks and joins them;
  // without, returns at once and the destructor joins.
  void shutdown(bool wait = true, bool cancel_pending = false);

  std::size_t size() const { return workers_.size(); }

 private:
  struct Job {
    std::shared_ptr<detail::TaskState> state;
    std::function<void()> run;
  };
  void enqueue(std::shared_ptr<detail::TaskState> state, std::function<void()> run);
  void work();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool closed_ = false;
  std::vector<std::thread> workers_;
  std::mutex join_mutex_;
};

}  // namespace qel::threads
