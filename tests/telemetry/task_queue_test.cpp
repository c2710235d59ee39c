#include "telemetry/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Queue = duckdb::TelemetryTaskQueue<int>;

// A latch the test opens to let a blocked task finish.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void Enter() {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(TelemetryTaskQueue, RunsTasksInOrderWithTheirArgument) {
  Queue queue;
  std::mutex m;
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) {
    queue.Enqueue([&](int v) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(v);
    }, i);
  }
  EXPECT_TRUE(queue.WaitUntilIdle(60000));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(TelemetryTaskQueue, FailingTasksDoNotStopTheWorker) {
  Queue queue;
  std::atomic<int> ran{0};
  queue.Enqueue([](int) { throw std::runtime_error("boom"); }, 0);
  queue.Enqueue([](int) { throw 42; }, 0);
  queue.Enqueue(Queue::Task(), 0);  // an empty callable counts as a failing task
  queue.Enqueue([&](int) { ran++; }, 0);
  EXPECT_TRUE(queue.WaitUntilIdle(60000));
  EXPECT_EQ(ran.load(), 1);
}

TEST(TelemetryTaskQueue, WaitUntilIdleGivesUpWhileATaskRuns) {
  Queue queue;
  Latch latch;
  queue.Enqueue([&](int) { latch.Enter(); }, 0);
  latch.WaitEntered();
  EXPECT_FALSE(queue.WaitUntilIdle(0));
  EXPECT_FALSE(queue.WaitUntilIdle(-5));
  EXPECT_FALSE(queue.WaitUntilIdle(20));
  latch.Open();
  EXPECT_TRUE(queue.WaitUntilIdle(60000));
  EXPECT_TRUE(queue.WaitUntilIdle(0));  // idle: no waiting needed
}

TEST(TelemetryTaskQueue, StopFinishesTheRunningTaskAndDropsTheRest) {
  Queue queue;
  Latch latch;
  std::atomic<bool> first_done{false};
  std::atomic<int> later{0};
  queue.Enqueue([&](int) {
    latch.Enter();
    first_done = true;
  }, 0);
  latch.WaitEntered();
  queue.Enqueue([&](int) { later++; }, 0);
  queue.Enqueue([&](int) { later++; }, 0);

  std::thread stopper([&] { queue.Stop(); });
  // While the task runs, WaitUntilIdle(0) is true only once the queue stopped.
  while (!queue.WaitUntilIdle(0)) std::this_thread::yield();
  latch.Open();
  stopper.join();
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(later.load(), 0);

  // A stopped queue drops new tasks and never waits.
  queue.Enqueue([&](int) { later++; }, 0);
  EXPECT_TRUE(queue.WaitUntilIdle(60000));
  queue.Stop();  // a second stop is harmless
  EXPECT_EQ(later.load(), 0);
}

TEST(TelemetryTaskQueue, StopReleasesAWaiterBeforeTheRunningTaskEnds) {
  Queue queue;
  Latch latch;
  queue.Enqueue([&](int) { latch.Enter(); }, 0);
  latch.WaitEntered();
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = queue.WaitUntilIdle(600000); });
  std::thread stopper([&] { queue.Stop(); });  // blocks in join until the latch opens
  waiter.join();                               // released by the stop, not by the task
  EXPECT_TRUE(result.load());
  latch.Open();
  stopper.join();
}

}  // namespace
