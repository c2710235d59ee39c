#include "engine/idle_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <utility>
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
  std::uint64_t ended = 0;   // calls ended so far
  std::uint64_t closed = 0;  // cursors closed so far
  Clock::time_point last_end{};  // of the last call, or the last cursor's close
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

void engine_cursor_closed() noexcept {
  CallActivity& a = activity();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    ++a.closed;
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

IdleTrimStep next_idle_trim_step(const IdleTrimRule& rule, const IdleTrimState& s) {
  if (s.running > 0 || !s.ended_since_trim) return {IdleTrimStep::Kind::WaitForCall, {}};
  const bool large = s.cursor_closed || (s.resident >= s.resident_after_trim &&
                                          s.resident - s.resident_after_trim >= rule.growth);
  const auto due = s.last_end + (large ? rule.pause : rule.delay);
  if (s.now >= due) return {IdleTrimStep::Kind::TrimNow, {}};
  return {IdleTrimStep::Kind::WaitUntil, due};
}

std::size_t resident_bytes() {
  // "size resident shared text lib data dt", in pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = std::strchr(buf, ' ');
  if (p == nullptr) return 0;
  static const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(std::strtoull(p + 1, nullptr, 10)) *
         static_cast<std::size_t>(page > 0 ? page : 4096);
}

namespace {

std::uint64_t calls_ended_so_far() {
  CallActivity& a = activity();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.ended;
}

std::uint64_t cursors_closed_so_far() {
  CallActivity& a = activity();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.closed;
}

}  // namespace

// What ran before the task was made is not its to trim; what ends after it
// is, also before its thread gets to run.
IdleTrimTask::IdleTrimTask(IdleTrimRule rule, std::function<std::size_t()> resident)
    : rule_(rule),
      resident_(std::move(resident)),
      seen_calls_(calls_ended_so_far()),
      seen_closes_(cursors_closed_so_far()),
      resident_after_trim_(resident_()),
      thread_([this] { run(); }) {}

IdleTrimTask::~IdleTrimTask() {
  CallActivity& a = activity();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    stopping_ = true;
  }
  a.changed.notify_all();
  thread_.join();
}

// The resident memory is read without the activity's mutex (calls take it
// as they start and end); when a call started or ended, or a cursor was
// closed, meanwhile, the task looks again.
void IdleTrimTask::run() {
  CallActivity& a = activity();
  std::unique_lock<std::mutex> lock(a.mutex);
  while (!stopping_) {
    if (a.running > 0 || (a.ended == seen_calls_ && a.closed == seen_closes_)) {
      a.changed.wait(lock);  // for a call to end or a cursor to be closed
      continue;
    }
    const std::uint64_t ended = a.ended;
    const std::uint64_t closed = a.closed;
    lock.unlock();
    const std::size_t resident = resident_();
    lock.lock();
    if (stopping_ || a.running > 0 || a.ended != ended || a.closed != closed) continue;
    IdleTrimState state;
    state.running = a.running;
    state.ended_since_trim = true;
    state.cursor_closed = a.closed != seen_closes_;
    state.last_end = a.last_end;
    state.now = Clock::now();
    state.resident = resident;
    state.resident_after_trim = resident_after_trim_;
    const IdleTrimStep step = next_idle_trim_step(rule_, state);
    if (step.kind == IdleTrimStep::Kind::WaitUntil) {
      a.changed.wait_until(lock, step.until);
      continue;
    }
    if (step.kind == IdleTrimStep::Kind::WaitForCall) {
      a.changed.wait(lock);
      continue;
    }
    seen_calls_ = a.ended;
    seen_closes_ = a.closed;
    lock.unlock();
    give_back_idle_memory();
    resident_after_trim_ = resident_();
    trims_.fetch_add(1);
    lock.lock();
  }
}

}  // namespace quib_rev
