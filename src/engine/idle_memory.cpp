#include "engine/idle_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>
#include <condition_variable>
#include <vector>

#include "duckdb/common/allocator.hpp"

namespace quib_rev {

namespace {

using Clock = std::chrono::steady_clock;

// The server-function calls as the idle tasks see them. Never destroyed:
// calls may end while the process exits.
struct CallActivity {
  std::mutex mutex;
  std::condition_variable changed;  // a call ended, or a task is stopping
  std::size_t running = 0;
  std::uint64_t ended = 0;  // calls ended so far
  Clock::time_point last_end{};
};

CallActivity& activity() {
  static auto* a = new CallActivity();
  return *a;
}

// Every live IdleReleasable. Never destroyed: thread-local owners end at
// thread exit, possibly after the statics.
struct Releasables {
  std::mutex mutex;
  std::vector<IdleReleasable*> items;
};

Releasables& releasables() {
  static auto* r = new Releasables();
  return *r;
}

}  // namespace

IdleReleasable::IdleReleasable(std::mutex& in_use, std::function<std::size_t()> release)
    : in_use_(in_use), release_(std::move(release)) {
  Releasables& r = releasables();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.items.push_back(this);
}

IdleReleasable::~IdleReleasable() {
  Releasables& r = releasables();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.items.erase(std::find(r.items.begin(), r.items.end(), this));
}

void engine_call_started() noexcept {
  CallActivity& a = activity();
  std::lock_guard<std::mutex> lock(a.mutex);
  ++a.running;
}

void engine_call_ended() noexcept {
  CallActivity& a = activity();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    --a.running;
    ++a.ended;
    a.last_end = Clock::now();
  }
  a.changed.notify_all();
}

IdleTrim give_back_idle_memory() {
  IdleTrim trim;
  {
    Releasables& r = releasables();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (IdleReleasable* item : r.items) {
      std::unique_lock<std::mutex> idle(item->in_use_, std::try_to_lock);
      if (!idle.owns_lock()) continue;  // its thread is using it
      const std::size_t bytes = item->release_();
      if (bytes > 0) {
        ++trim.buffers;
        trim.buffer_bytes += bytes;
      }
    }
  }
  // DuckDB's own allocator keeps freed blocks in its caches and arenas.
  duckdb::Allocator::FlushAll();
#if defined(__GLIBC__)
  // The free pages of every arena, not only the top of the heap. DuckDB's
  // flush trims too, but skips it when one ran in the last 100 ms.
  (void)malloc_trim(0);
#endif
  return trim;
}

namespace {

std::uint64_t calls_ended_so_far() {
  CallActivity& a = activity();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.ended;
}

}  // namespace

// What ran before the task was made is not its to trim; what ends after it
// is, also before its thread gets to run.
IdleTrimTask::IdleTrimTask(std::chrono::nanoseconds delay)
    : delay_(delay), seen_calls_(calls_ended_so_far()), thread_([this] { run(); }) {}

IdleTrimTask::~IdleTrimTask() {
  CallActivity& a = activity();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    stopping_ = true;
  }
  a.changed.notify_all();
  thread_.join();
}

void IdleTrimTask::run() {
  CallActivity& a = activity();
  std::unique_lock<std::mutex> lock(a.mutex);
  while (!stopping_) {
    if (a.running > 0 || a.ended == seen_calls_) {
      a.changed.wait(lock);  // for a call to end
      continue;
    }
    const Clock::time_point due = a.last_end + delay_;
    if (Clock::now() < due) {
      a.changed.wait_until(lock, due);
      continue;
    }
    seen_calls_ = a.ended;
    lock.unlock();
    give_back_idle_memory();
    trims_.fetch_add(1);
    lock.lock();
  }
}

}  // namespace quib_rev
