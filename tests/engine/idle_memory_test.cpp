// Memory given back while the server is idle: the buffers threads keep
// between calls, the C library's free memory, and the task that does it once
// no call has run for a while.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/idle_memory.h"
#include "engine_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUIB_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUIB_OWN_ALLOCATOR 1
#endif
#endif

namespace quib_rev {
namespace {

using namespace std::chrono_literals;

// A buffer whose release the test watches.
struct TestBuffer {
  explicit TestBuffer(std::size_t b) : bytes(b) {}
  std::size_t held() {
    std::lock_guard<std::mutex> lock(in_use);
    return bytes;
  }
  std::mutex in_use;
  std::size_t bytes;  // guarded by in_use
  IdleReleasable registration{in_use, [this] { return std::exchange(bytes, 0); }};
};

// Waits, at most 30 seconds, until 'done' holds.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(IdleMemory, OnlyBuffersNotInUseAreReleased) {
  TestBuffer idle(1000);
  TestBuffer busy(2000);
  {
    std::lock_guard<std::mutex> using_it(busy.in_use);
    const IdleTrim trim = give_back_idle_memory();
    EXPECT_GE(trim.buffers, 1u);
    EXPECT_GE(trim.buffer_bytes, 1000u);
  }
  EXPECT_EQ(idle.held(), 0u);
  EXPECT_EQ(busy.held(), 2000u);  // its thread was using it
  give_back_idle_memory();
  EXPECT_EQ(busy.held(), 0u);
}

// The engine keeps the buffer compressed packages inflate into from package
// to package, counted in the inflate budget; while no package uses it, the
// idle release gives it back (and its share of the budget), and the next
// package grows it again.
TEST(IdleMemory, AKeptInflateBufferIsGivenBackBetweenPackages) {
  Engine e("", "");
  e.query("CREATE TABLE t (id INTEGER, s VARCHAR)", 0);
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < 20000; ++i) rows.push_back({std::to_string(i), std::string(100, 'a' + i % 26)});
  const std::string plain = test::write_doc({"ID", "S"}, rows);
  const std::string package = deflate_payload(plain, false, 6);

  // The worker ingests when told to, and lives on between packages until it
  // is told to end (its buffer ends with it).
  std::mutex m;
  std::condition_variable cv;
  int asked = 0, done = 0;
  std::thread worker([&] {
    for (int n = 1;; ++n) {
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return asked >= n; });
      }
      if (n > 2) return;
      e.ingest_xdata("t", package, IngestMode::Insert, {}, "", "", "", "");
      {
        std::lock_guard<std::mutex> lock(m);
        done = n;
      }
      cv.notify_all();
    }
  });
  const auto run_package = [&](int n) {
    {
      std::lock_guard<std::mutex> lock(m);
      asked = n;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done >= n; });
  };
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    run_package(n);
    EXPECT_GE(e.inflate_budget.in_use(), plain.size()) << "the kept buffer is counted";
    const IdleTrim first = give_back_idle_memory();
    EXPECT_GE(first.buffer_bytes, plain.size()) << "the inflated package was held";
    EXPECT_EQ(e.inflate_budget.in_use(), 0u);
    EXPECT_EQ(give_back_idle_memory().buffer_bytes, 0u) << "given back once";
  }
  {
    std::lock_guard<std::mutex> lock(m);
    asked = 3;
  }
  cv.notify_all();
  worker.join();
  EXPECT_EQ(e.query("SELECT count(*) AS n FROM t", 0).rows.at(0), "{\"n\":40000}");
}

// The idle task gives memory back once no call has run for its delay: never
// while a call runs, once per idle period, and again after the next call.
// (Growth alone never trims here.)
TEST(IdleMemory, TheIdleTaskTrimsOnceAfterTheLastCall) {
  IdleTrimTask task(IdleTrimRule{50ms, 50ms, ~std::size_t{0}});
  TestBuffer buffer(100);
  engine_call_started();
  engine_call_started();
  engine_call_ended();  // one of two calls has ended; the other still runs
  std::this_thread::sleep_for(300ms);  // six delays
  EXPECT_EQ(task.trims(), 0u);
  EXPECT_EQ(buffer.held(), 100u);
  engine_call_ended();
  ASSERT_TRUE(eventually([&] { return task.trims() == 1; }));
  EXPECT_EQ(buffer.held(), 0u);

  {
    std::lock_guard<std::mutex> lock(buffer.in_use);
    buffer.bytes = 100;  // used again, outside a call
  }
  engine_call_started();
  engine_call_ended();
  ASSERT_TRUE(eventually([&] { return task.trims() == 2; }));
  EXPECT_EQ(buffer.held(), 0u);
}

// The rule, step by step on a clock of its own: nothing while a call runs or
// before a call has ended; after a large call (the process grew by 64 MiB
// since the last give-back) or a cursor's close, once no call has run for 1
// second; after any other call once no call has run for 5 seconds. A
// cursor's memory grows between calls and may have been held at the last
// give-back: its close counts however much the process holds.
TEST(IdleMemory, TheRuleGivesBackASecondAfterALargeCallOrACloseElseAfterFiveIdleSeconds) {
  using Kind = IdleTrimStep::Kind;
  const IdleTrimRule rule;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  const struct {
    const char* what;
    std::size_t running;
    bool ended;
    bool closed;  // a cursor was closed since the last give-back
    std::chrono::milliseconds since_end;
    std::size_t resident_mib;  // after the last give-back: 100 MiB
    Kind want;
    std::chrono::milliseconds until;  // after the last end, for WaitUntil
  } cases[] = {
      {"a call runs beside a large one that ended", 1, true, false, 60000ms, 1600, Kind::WaitForCall, 0ms},
      {"a call runs, long idle before", 1, true, false, 60000ms, 100, Kind::WaitForCall, 0ms},
      {"a call runs, a cursor closed", 1, true, true, 60000ms, 100, Kind::WaitForCall, 0ms},
      {"no call ended since the last give-back", 0, false, false, 60000ms, 1600, Kind::WaitForCall, 0ms},
      {"a large call has just ended", 0, true, false, 0ms, 1600, Kind::WaitUntil, 1000ms},
      {"a large call ended 0.999 s ago", 0, true, false, 999ms, 1600, Kind::WaitUntil, 1000ms},
      {"a large call ended 1 s ago", 0, true, false, 1000ms, 1600, Kind::TrimNow, 0ms},
      {"grown by exactly 64 MiB, 1 s ago", 0, true, false, 1000ms, 164, Kind::TrimNow, 0ms},
      {"grown by less, 1 s ago", 0, true, false, 1000ms, 163, Kind::WaitUntil, 5000ms},
      {"shrunk since the last give-back", 0, true, false, 1000ms, 20, Kind::WaitUntil, 5000ms},
      {"a small call ended 4.999 s ago", 0, true, false, 4999ms, 110, Kind::WaitUntil, 5000ms},
      {"a small call ended 5 s ago", 0, true, false, 5000ms, 110, Kind::TrimNow, 0ms},
      {"a cursor closed 0.999 s ago, no growth", 0, true, true, 999ms, 100, Kind::WaitUntil, 1000ms},
      {"a cursor closed 1 s ago, no growth", 0, true, true, 1000ms, 100, Kind::TrimNow, 0ms},
      {"a cursor closed 1 s ago, shrunk", 0, true, true, 1000ms, 20, Kind::TrimNow, 0ms},
  };
  for (const auto& c : cases) {
    IdleTrimState state;
    state.running = c.running;
    state.ended_since_trim = c.ended;
    state.cursor_closed = c.closed;
    state.last_end = t0;
    state.now = t0 + c.since_end;
    state.resident = c.resident_mib * kMiB;
    state.resident_after_trim = 100 * kMiB;
    const IdleTrimStep step = next_idle_trim_step(rule, state);
    EXPECT_EQ(step.kind, c.want) << c.what;
    if (c.want == Kind::WaitUntil) {
      EXPECT_EQ(step.until, t0 + c.until) << c.what;
    }
  }
}

// The task follows the rule for a large call: with a delay no test waits
// for, a call that ends with the process grown past the growth mark (as
// the task reads it) is followed by a give-back once the pause has passed
// without a call, but only once no other call runs.
TEST(IdleMemory, TheIdleTaskTrimsAfterALargeCallWhenNoOtherCallRuns) {
  std::atomic<std::size_t> resident{100u << 20};
  IdleTrimTask task(IdleTrimRule{std::chrono::hours(1), 20ms, kTrimAfterGrowth},
                    [&] { return resident.load(); });
  TestBuffer buffer(100);
  engine_call_started();  // a small call that runs on
  engine_call_started();  // the large one
  resident = (100u << 20) + kTrimAfterGrowth;
  engine_call_ended();
  std::this_thread::sleep_for(200ms);  // ten pauses
  EXPECT_EQ(task.trims(), 0u);
  engine_call_ended();
  ASSERT_TRUE(eventually([&] { return task.trims() == 1; }));
  EXPECT_EQ(buffer.held(), 0u);
}

// A cursor's close counts as a large call: with a delay no test waits for
// and a growth that is never reached, the task gives memory back once a
// cursor that streamed is closed, by a call (once that call has ended) or
// outside one (as the idle sweep closes it).
TEST(IdleMemory, TheIdleTaskTrimsAfterACursorIsClosed) {
  IdleTrimTask task(IdleTrimRule{std::chrono::hours(1), 20ms, ~std::size_t{0}});
  Engine e("", "");
  const auto open_and_fetch = [&] {
    const std::string handle =
        e.open_cursor("SELECT i, repeat('x', 1000) AS s FROM range(100000) t(i)").handle;
    EXPECT_EQ(e.fetch(handle, 4096).fetched, 4096);
    return handle;
  };
  const std::string first = open_and_fetch();
  engine_call_started();  // Z_DUCKDB_CLOSE
  e.close_cursor(first);
  std::this_thread::sleep_for(200ms);  // ten pauses
  EXPECT_EQ(task.trims(), 0u) << "never while the closing call runs";
  engine_call_ended();
  ASSERT_TRUE(eventually([&] { return task.trims() == 1; }));

  e.close_cursor(open_and_fetch());  // outside a call
  ASSERT_TRUE(eventually([&] { return task.trims() == 2; }));
}

#if !defined(QUIB_OWN_ALLOCATOR)
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Memory freed inside the heap (between blocks still in use) stays with the
// C library, which hands it out again but never returns it by itself; the
// idle trim returns it to the system.
TEST(IdleMemory, FreedHeapMemoryGoesBackToTheSystem) {
  const long before = rss_kib();
  std::vector<void*> blocks;
  for (int i = 0; i < 32768; ++i) {  // 128 MiB in blocks the heap serves
    blocks.push_back(std::malloc(4000));
    std::memset(blocks.back(), 1, 4000);
  }
  // Every 16th block stays: the free runs between them lie inside the heap.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 16 != 15) std::free(blocks[i]);
  }
  const long held = rss_kib();
  ASSERT_GT(held - before, 100 * 1024) << "the freed blocks are still held";
  give_back_idle_memory();
  const long after = rss_kib();
  EXPECT_LT(after - before, (held - before) / 4) << "before " << before << " KiB, held " << held
                                                 << " KiB, after " << after << " KiB";
  for (std::size_t i = 15; i < blocks.size(); i += 16) std::free(blocks[i]);
}
#endif

}  // namespace
}  // namespace quib_rev
