// Internal: memory given back while the server is idle.
//
// What a call frees goes back to the C library's and DuckDB's allocators,
// which keep it for the next call; buffers that a thread reuses from call to
// call keep it too. That is cheap while calls come, and costs the system the
// memory of the largest answer, cursor or package for as long as none come.
// Once no call has run for a few seconds, IdleTrimTask gives it back
// (give_back_idle_memory); the next large call faults its pages in again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/engine.h"

namespace quib_rev {

// The registration of memory that one thread keeps from call to call and
// that the idle task releases while the thread does not use it. The owner
// holds 'in_use' while it uses the memory; the idle task calls 'release'
// only when it can take 'in_use' at once. Made as the last member of its
// owner (registered once the memory and the mutex exist) and so destroyed
// first (unregistered before they go).
class IdleReleasable {
 public:
  // 'release' gives the memory back and returns its bytes.
  IdleReleasable(std::mutex& in_use, std::function<std::size_t()> release);
  ~IdleReleasable();
  IdleReleasable(const IdleReleasable&) = delete;
  IdleReleasable& operator=(const IdleReleasable&) = delete;

 private:
  friend IdleTrim give_back_idle_memory();
  std::mutex& in_use_;
  const std::function<std::size_t()> release_;
};

// How long no call may have run before the idle task gives memory back.
inline constexpr std::chrono::seconds kIdleTrimDelay{5};

// A thread that waits until no call has run for 'delay' since the last call
// ended, gives the memory back once, and then waits for the next call.
// Invariant: it trims at most once per idle period (a period begins with the
// end of the last call that ran).
class IdleTrimTask {
 public:
  explicit IdleTrimTask(std::chrono::nanoseconds delay);
  // Stops the thread and joins it (a trim in progress is finished first).
  ~IdleTrimTask();
  IdleTrimTask(const IdleTrimTask&) = delete;
  IdleTrimTask& operator=(const IdleTrimTask&) = delete;

  // Idle periods this task has ended with a trim.
  std::uint64_t trims() const { return trims_.load(); }

 private:
  void run();

  const std::chrono::nanoseconds delay_;
  // Guarded by the mutex of the calls' activity (idle_memory.cpp).
  bool stopping_ = false;
  std::uint64_t seen_calls_ = 0;  // calls ended when this task last trimmed
  std::atomic<std::uint64_t> trims_{0};
  std::thread thread_;  // last: starts once the fields above are set
};

}  // namespace quib_rev
