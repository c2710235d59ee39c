// Interruption of the DuckDB work running on the engine's connections, from
// another thread, while connections come and go (also run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine_test_util.h"

namespace quib_rev {
namespace {

using test::EnvGuard;
using test::error_of;

// Runs for hours unless interrupted.
const char* const kEndless =
    "SELECT count(*) FROM range(1000000000000) a, range(1000) b WHERE a.range + b.range < 0";

TEST(EngineInterrupt, EndsTheWorkOfEveryConnectionAndLeavesTheEngineUsable) {
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  Engine e("", "");
  std::vector<std::string> errors(3);
  std::atomic<int> running{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&, i] {
      ++running;
      errors[i] = error_of([&] { e.query(kEndless, 0); });
      --running;
    });
  }
  workers.emplace_back([&] {  // a cursor's page read
    ++running;
    errors[2] = error_of([&] {
      OpenCursorResult c = e.open_cursor(kEndless);
      e.fetch(c.handle, 10);
    });
    --running;
  });
  // Short work on connections that come and go meanwhile.
  std::atomic<bool> churn_stop{false};
  std::thread churn([&] {
    while (!churn_stop) error_of([&] { e.query("SELECT 1", 0); });
  });
  while (running.load() < 3) std::this_thread::yield();
  // Interrupting is repeated until the work is gone: a statement that had
  // not started yet would not see an earlier interruption.
  for (int i = 0; i < 6000 && running.load() > 0; ++i) {
    interrupt_engine_work();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : workers) t.join();
  churn_stop = true;
  churn.join();
  for (const std::string& error : errors) {
    EXPECT_NE(error.find("INTERRUPT Error: Interrupted!"), std::string::npos) << error;
  }
  // Nothing is left over for later work.
  EXPECT_EQ(e.query("SELECT 42 AS v", 0).rows, std::vector<std::string>{"{\"v\":42}"});
}

}  // namespace
}  // namespace quib_rev
