// Internal: the worker threads that render result chunks, and an ordered
// window of render jobs on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quib_rev {

// A fixed set of worker threads taking jobs from one queue. Jobs must not
// block on other jobs (they only render), so the pool cannot deadlock.
class TaskPool {
 public:
  // One per process, sized to the machine, never destroyed (its threads may
  // still be needed by engines released at process exit). Render jobs only.
  static TaskPool& shared();
  // (A job that waits for render jobs, such as a cursor's page read, runs
  // on a pool of its own: render jobs must always find a free thread.)

  // Runs 'job' on the pool; the future carries its result or exception.
  template <typename F>
  auto submit(F job) -> std::future<decltype(job())> {
    using R = decltype(job());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::future<R> f = task->get_future();
    post([task] { (*task)(); });
    return f;
  }

  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> job);
  std::size_t size() const { return threads_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Jobs started in order and taken back in the same order. At most 'window'
// run at a time per instance. Destruction waits for every job still running,
// so jobs may refer to the caller's frame.
template <typename R>
class OrderedJobs {
 public:
  explicit OrderedJobs(TaskPool& pool) : pool_(pool), window_(2 * pool.size()) {}
  ~OrderedJobs() {
    for (auto& f : pending_) {
      if (f.valid()) f.wait();
    }
  }
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  bool full() const { return pending_.size() >= window_; }
  // The oldest job has finished (take_front will not wait).
  bool front_ready() const {
    return !pending_.empty() &&
           pending_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  bool empty() const { return pending_.empty(); }

  // 'job' may be move-only.
  template <typename F>
  void submit(F job) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    pending_.push_back(task->get_future());
    pool_.post([task] { (*task)(); });
  }

  // The oldest job's result (waits for it; rethrows its exception).
  R take_front() {
    std::future<R> f = std::move(pending_.front());
    pending_.pop_front();
    return f.get();
  }

 private:
  TaskPool& pool_;
  std::size_t window_;
  std::deque<std::future<R>> pending_;
};

}  // namespace quib_rev
