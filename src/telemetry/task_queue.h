// The telemetry worker: one thread that runs queued tasks in order.
//
// Invariants (all under `mutex`):
//   - `busy` is true exactly while the worker runs a task; the mutex is never
//     held while a task runs;
//   - once `stopped` is set no task is added or started, and `tasks` is empty;
//   - `idle` is signalled whenever the worker finds `tasks` empty after a task,
//     and when the queue stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace duckdb {

template <typename T>
class TelemetryTaskQueue {
 public:
  using Task = std::function<void(T)>;

  TelemetryTaskQueue() : worker([this] { WorkerLoop(); }) {}
  ~TelemetryTaskQueue() { Stop(); }

  TelemetryTaskQueue(const TelemetryTaskQueue&) = delete;
  TelemetryTaskQueue& operator=(const TelemetryTaskQueue&) = delete;

  // Appends the task unless the queue is stopped (then it is dropped).
  void Enqueue(Task task, T argument) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      tasks.emplace_back(std::move(task), std::move(argument));
    }
    work.notify_one();
  }

  // Waits until no task is queued or running, the queue is stopped, or `ms`
  // milliseconds have passed (ms <= 0: no waiting). True unless the time ran
  // out with work still outstanding.
  bool WaitUntilIdle(std::int32_t ms) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    auto deadline = now;
    if (ms > 0) {
      auto step = std::chrono::milliseconds(ms);
      deadline = (Clock::time_point::max() - now > step) ? now + step : Clock::time_point::max();
    }
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped && (!tasks.empty() || busy)) {
      if (Clock::now() >= deadline) {
        return stopped || (tasks.empty() && !busy);
      }
      idle.wait_until(lock, deadline);
    }
    return true;
  }

  // Discards queued tasks, lets a running task finish and joins the worker.
  // Safe to call more than once and from several threads (not from a task).
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
      tasks.clear();
    }
    work.notify_all();
    idle.notify_all();
    std::lock_guard<std::mutex> join_lock(join_mutex);
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }

 private:
  void WorkerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopped) return;
      if (tasks.empty()) {
        work.wait(lock);
        continue;
      }
      auto entry = std::move(tasks.front());
      tasks.pop_front();
      busy = true;
      lock.unlock();
      try {
        if (!entry.first) throw std::bad_function_call();
        entry.first(std::move(entry.second));
      } catch (...) {
        // A failing task never stops the worker.
      }
      lock.lock();
      busy = false;
      if (tasks.empty()) idle.notify_all();
    }
  }

  std::deque<std::pair<Task, T>> tasks;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  bool stopped = false;
  bool busy = false;
  std::mutex join_mutex;  // serialises joining the worker
  std::thread worker;     // last: starts after every other member exists
};

}  // namespace duckdb
