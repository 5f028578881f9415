#include "qel/core/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel::threads {
namespace {

using namespace std::chrono_literals;

// A gate a task waits at until the test opens it.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
  void pass() const { future.wait(); }
};

TEST(ThreadPool, AsCompletedYieldsInCompletionOrder) {
  ThreadPool pool(3);
  Gate gates[3];
  std::vector<Future<int>> futures;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(pool.submit([&gates, i] {
      gates[i].pass();
      return i;
    }));
  }
  // Let them finish one at a time in the order 2, 0, 1.
  auto completed = as_completed(futures);
  std::thread opener([&] {
    for (int i : {2, 0, 1}) {
      gates[i].open();
      futures[i].wait();
    }
  });
  std::vector<int> order;
  for (auto& f : completed) order.push_back(f.get());
  opener.join();
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));

  // Futures that finished before the call come out too; an empty list yields nothing.
  EXPECT_EQ(as_completed(futures).remaining(), 3u);
  int seen = 0;
  for (auto& f : as_completed(futures)) seen += f.done() ? 1 : 0;
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(as_completed(std::vector<Future<int>>{}).next().has_value());
}

TEST(ThreadPool, CancelPendingCancelsOnlyTasksNotStarted) {
  ThreadPool pool(1);
  Gate started, release;
  std::atomic<int> ran{0};
  auto running = pool.submit([&] {
    started.open();
    release.pass();
    ++ran;
    return std::string("first");
  });
  started.pass();
  std::vector<Future<std::string>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(pool.submit([&] {
      ++ran;
      return std::string("never");
    }));
  }
  EXPECT_EQ(pool.cancel_pending(), 3u);
  EXPECT_FALSE(running.cancel());  // already running
  for (auto& f : queued) {
    EXPECT_EQ(f.status(), TaskStatus::Cancelled);
    EXPECT_TRUE(f.done());
    EXPECT_THROW(f.get(), Cancelled);
  }
  // Cancelled tasks count as completed for as_completed.
  EXPECT_EQ(as_completed(queued).next()->status(), TaskStatus::Cancelled);

  release.open();
  EXPECT_EQ(running.get(), "first");
  EXPECT_EQ(running.status(), TaskStatus::Done);

  // A future cancelled on its own is skipped by the worker.
  Gate hold;
  auto blocker = pool.submit([&] { hold.pass(); });
  auto single = pool.submit([&] { ++ran; });
  EXPECT_TRUE(single.cancel());
  hold.open();
  pool.shutdown(true);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(blocker.status(), TaskStatus::Done);
  EXPECT_THROW(single.get(), Cancelled);
}

TEST(ThreadPool, ExceptionsReachTheFuture) {
  ThreadPool pool(2);
  auto failing = pool.submit([]() -> int { throw std::invalid_argument("bad input"); });
  auto interrupted = pool.submit([] { throw Interrupted{SIGTERM}; });
  auto fine = pool.submit([] { return std::make_unique<int>(7); });  // move-only result

  try {
    failing.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
  EXPECT_EQ(failing.status(), TaskStatus::Failed);
  EXPECT_TRUE(failing.exception());
  try {
    interrupted.get();
    ADD_FAILURE() << "no exception";
  } catch (const Interrupted& i) {
    EXPECT_EQ(i.signal, SIGTERM);
  }
  EXPECT_EQ(*fine.get(), 7);
  EXPECT_FALSE(fine.exception());
}

TEST(ThreadPool, ShutdownFinishesQueuedWorkThenRefusesMore) {
  std::atomic<int> done{0};
  ThreadPool pool(2);
  std::vector<Future<void>> futures;
  for (int i = 0; i < 20; ++i) futures.push_back(pool.submit([&] { ++done; }));
  pool.shutdown(true);
  EXPECT_EQ(done.load(), 20);
  for (auto& f : futures) EXPECT_EQ(f.status(), TaskStatus::Done);
  EXPECT_THROW(pool.submit([] {}), Error);
  EXPECT_EQ(ThreadPool(0).size(), 1u);
}

// Work started beside the caller runs on a thread of its own, owns what it was given (a
// move-only value too), answers through its future, and the future's end waits for it.
TEST(StartOrDefer, RunsBesideTheCallerAndItsEndWaits) {
  const auto caller = std::this_thread::get_id();
  auto owned = std::make_unique<int>(41);
  auto answer = start_or_defer([v = std::move(owned), caller] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    return *v + 1;
  });
  EXPECT_EQ(answer.get(), 42);

  std::atomic<bool> done{false};
  {
    const auto unasked = start_or_defer([&done] {
      std::this_thread::sleep_for(20ms);
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

TEST(BoundedSemaphore, CountsAndRefusesReleaseBeyondTheLimit) {
  BoundedSemaphore sem(2);
  EXPECT_THROW(sem.release(), Error);
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_TRUE(sem.acquire());
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  sem.release();
  sem.release();
  EXPECT_THROW(sem.release(), Error);
  EXPECT_EQ(sem.available(), 2u);
  {
    SemaphoreGuard a(sem);
    SemaphoreGuard b(std::move(a));  // one unit, released once
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(BoundedSemaphore, BoundsConcurrentHolders) {
  BoundedSemaphore sem(2);
  std::atomic<int> inside{0}, most{0};
  {
    ThreadPool pool(6);
    for (int i = 0; i < 60; ++i) {
      pool.submit([&] {
        SemaphoreGuard guard(sem);
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --inside;
      });
    }
  }
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(BoundedSemaphore, WaitsEndOnReleaseTimeoutOrStop) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock scoped(manual);
  BoundedSemaphore sem(1);
  ASSERT_TRUE(sem.try_acquire());

  // A release hands the unit to a waiter without any time passing.
  auto waiter = std::async(std::launch::async, [&] { return sem.acquire(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  sem.release();
  EXPECT_TRUE(waiter.get());

  // A 180-second time-out ends when the clock passes it.
  auto timed = std::async(std::launch::async, [&] { return sem.acquire(180s); });
  ASSERT_TRUE(manual->wait_for_sleepers(1));
  manual->advance(179s);
  EXPECT_EQ(timed.wait_for(50ms), std::future_status::timeout);
  manual->advance(1s);
  EXPECT_FALSE(timed.get());

  StopSource stop;
  auto stopped = std::async(std::launch::async, [&] { return sem.acquire(std::nullopt, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(sem.available(), 0u);
}

TEST(ThreadsClock, ManualSleepsOfThirtySecondsEndWhenAdvanced) {
  auto manual = std::make_shared<ManualClock>(100.0);
  ScopedClock scoped(manual);
  auto real_start = std::chrono::steady_clock::now();

  auto sleeper = std::async(std::launch::async, [] { return interruptible_sleep(30s); });
  ASSERT_TRUE(manual->wait_for_sleepers(1));
  EXPECT_TRUE(manual->wait_for_sleeper_until(130.0));  // the very deadline, not just a sleeper
  EXPECT_FALSE(manual->wait_for_sleeper_until(131.0, 20ms));
  manual->advance(29s);
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(manual->sleepers(), 1u);
  manual->advance(1s);
  EXPECT_TRUE(sleeper.get());
  EXPECT_DOUBLE_EQ(clock()->now(), 130.0);

  // A heartbeat loop: one beat per 5 s of clock time, ended by its stop source.
  StopSource stop;
  std::atomic<int> beats{0};
  std::thread heart([&, token = stop.get_token()] {
    while (clock()->sleep_for(5s, token)) ++beats;
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(manual->wait_for_sleepers(1));
    manual->advance(5s);
  }
  ASSERT_TRUE(manual->wait_for_sleepers(1));
  stop.request_stop();
  heart.join();
  EXPECT_EQ(beats.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 20s);  // 45 s of clock time
  EXPECT_THROW(manual->advance(-1s), Error);
}

TEST(ThreadsClock, InterruptibleSleepWakesOnStop) {
  for (bool manual : {false, true}) {
    ScopedClock scoped(manual ? std::shared_ptr<Clock>(std::make_shared<ManualClock>())
                              : std::make_shared<RealClock>());
    StopSource stop;
    auto start = std::chrono::steady_clock::now();
    auto sleeper = std::async(std::launch::async, [&] { return interruptible_sleep(60s, stop.get_token()); });
    EXPECT_EQ(sleeper.wait_for(30ms), std::future_status::timeout) << manual;
    stop.request_stop();
    EXPECT_FALSE(sleeper.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // of the 60 s asked
    EXPECT_FALSE(interruptible_sleep(1s, stop.get_token()));   // already stopped: no wait
  }
  EXPECT_TRUE(interruptible_sleep(0s));
  EXPECT_TRUE(interruptible_sleep(20ms));
}

// A step takes the smaller of its own limit and its thread's deadline on the process clock; a
// nested deadline never moves the end further; once it has passed no step starts; other threads
// and the end of the scope have none.
TEST(ThreadsClock, AStepEndsByItsThreadsDeadline) {
  const auto clock = std::make_shared<ManualClock>(100.0);
  const ScopedClock manual(clock);
  EXPECT_FALSE(deadline_left());
  EXPECT_FALSE(within_deadline(120s).deadline_nearer);
  {
    const ScopedDeadline question(10s);
    clock->advance(4s);
    const StepLimit step = within_deadline(120s);
    EXPECT_TRUE(step.deadline_nearer);
    EXPECT_DOUBLE_EQ(step.limit.count(), 6.0);
    EXPECT_EQ(StepLimit{Duration(5.2)}.whole_seconds(), 6);
    EXPECT_FALSE(within_deadline(2s).deadline_nearer);
    {
      const ScopedDeadline later(60s);
      EXPECT_DOUBLE_EQ(deadline_left()->count(), 6.0);
    }
    std::thread([] { EXPECT_FALSE(deadline_left()); }).join();
    clock->advance(6s);
    EXPECT_THROW(within_deadline(120s), DeadlineReached);
  }
  EXPECT_FALSE(deadline_left());
}

TEST(ThreadsClock, ScopedClockPutsThePreviousClockBack) {
  auto before = clock();
  {
    auto manual = std::make_shared<ManualClock>();
    ScopedClock scoped(manual);
    EXPECT_EQ(clock(), manual);
  }
  EXPECT_EQ(clock(), before);
  auto replaced = set_clock(nullptr);
  EXPECT_EQ(replaced, before);
  EXPECT_NE(dynamic_cast<RealClock*>(clock().get()), nullptr);
}

}  // namespace
}  // namespace qel::threads
