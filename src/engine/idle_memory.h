// Internal: memory given back while the server is idle.
//
// What a call frees goes back to the C library's and DuckDB's allocators,
// which keep it for the next call; buffers that a thread reuses from call to
// call keep it too. That is cheap while calls come, and costs the system the
// memory of the largest answer, cursor or package for as long as none come.
// IdleTrimTask gives it back (give_back_idle_memory) a second after a large
// call or a cursor's close once no call has come since, and after any call
// once no call has run for a few seconds; the next large call faults its
// pages in again.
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
// The same after a large call: a call is large when, once it has ended, the
// process holds kTrimAfterGrowth more than after the last give-back; and
// after a cursor's close.
inline constexpr std::chrono::seconds kLargeCallPause{1};
inline constexpr std::size_t kTrimAfterGrowth = std::size_t{64} << 20;

// When the idle task gives memory back.
struct IdleTrimRule {
  std::chrono::nanoseconds delay = kIdleTrimDelay;
  std::chrono::nanoseconds pause = kLargeCallPause;
  std::size_t growth = kTrimAfterGrowth;
};

// What the idle task knows when it decides.
struct IdleTrimState {
  std::size_t running = 0;         // calls running now
  // A call ended, or a cursor was closed, since the last give-back.
  bool ended_since_trim = false;
  bool cursor_closed = false;  // a cursor was closed since the last give-back
  // When the last call ended or the last cursor was closed.
  std::chrono::steady_clock::time_point last_end{};
  std::chrono::steady_clock::time_point now{};
  std::size_t resident = 0;             // bytes the process holds now
  std::size_t resident_after_trim = 0;  // and held after the last give-back
};

// What the idle task does next: wait for a call to end, wait until 'until'
// (or a call's end) and decide again, or give memory back now.
struct IdleTrimStep {
  enum class Kind { WaitForCall, WaitUntil, TrimNow } kind = Kind::WaitForCall;
  std::chrono::steady_clock::time_point until{};
};

// The rule: never while a call runs, and at most once per idle period (a
// period begins with the end of a call, or with a cursor's close outside a
// call). When the process has grown by rule.growth since the last
// give-back (a large call ended), or a cursor was closed since then, memory
// goes back once no call has run for rule.pause, so that a caller who keeps
// calling (a ping every few seconds) does not keep a large call's or a
// cursor's memory held, while calls that follow each other closely
// (packages sent one after the other, the pages of a cursor) keep the
// memory they all need instead of faulting it in anew each time; otherwise
// once no call has run for rule.delay.
//
// A cursor's memory (its pages, its read-ahead, what DuckDB computed ahead)
// grows on the cursor's own threads, between the calls that fetch it, and
// the last give-back may have been while it was held: no call ends grown
// by it, so its close is what tells that it is free.
IdleTrimStep next_idle_trim_step(const IdleTrimRule& rule, const IdleTrimState& state);

// The bytes the process holds in memory now (its resident set).
std::size_t resident_bytes();

// A thread that follows next_idle_trim_step: after each call that ends with
// none running it looks at the memory the process holds ('resident'), and
// gives memory back (give_back_idle_memory) when the rule says so.
class IdleTrimTask {
 public:
  explicit IdleTrimTask(IdleTrimRule rule = {},
                        std::function<std::size_t()> resident = resident_bytes);
  // Stops the thread and joins it (a trim in progress is finished first).
  ~IdleTrimTask();
  IdleTrimTask(const IdleTrimTask&) = delete;
  IdleTrimTask& operator=(const IdleTrimTask&) = delete;

  // Idle periods this task has ended with a trim.
  std::uint64_t trims() const { return trims_.load(); }

 private:
  void run();

  const IdleTrimRule rule_;
  const std::function<std::size_t()> resident_;
  // Guarded by the mutex of the calls' activity (idle_memory.cpp).
  bool stopping_ = false;
  std::uint64_t seen_calls_ = 0;  // calls ended when this task last trimmed
  std::uint64_t seen_closes_ = 0;  // cursors closed by then
  std::size_t resident_after_trim_ = 0;  // only the task's thread uses it
  std::atomic<std::uint64_t> trims_{0};
  std::thread thread_;  // last: starts once the fields above are set
};

}  // namespace quib_rev
