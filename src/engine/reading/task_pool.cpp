/*
 * Workers sleep on one condition variable and take jobs from the deque in posting order; the mutex
 * covers the queue and the stop flag, not a running job.
 */
#include "engine/reading/task_pool.h"

#include <algorithm>

namespace quib_rev {

TaskPool& TaskPool::shared() {
  // hardware_concurrency may return 0 when the count is unknown, which gives 2 threads; 64 gives
  // 16.
  static TaskPool* pool = new TaskPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16));
  return *pool;
}

TaskPool::TaskPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

// Invariant: a worker leaves only when stopping and the queue is empty.
void TaskPool::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A posted job must not throw: an exception leaving the thread function ends the process.
    // submit's packaged_task stores it in the future instead.
    job();
  }
}

}  // namespace quib_rev
