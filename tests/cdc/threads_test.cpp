// Change capture calls run on several registration workers at once, each on
// its own connection of the one shared engine. Several targets are cycled
// in parallel (plan reads, status steps, batches applied) and each must end
// exactly as if it had been cycled alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/cdc/cdc.h"
#include "engine/engine.h"

namespace quib_rev {
namespace {

TEST(CdcThreads, TargetsCycledInParallelEachEndAsAlone) {
  Engine e("", "SELECT 1");
  constexpr int kTargets = 4;
  constexpr int kRounds = 5;
  for (int t = 0; t < kTargets; ++t) {
    const std::string name = "t" + std::to_string(t);
    e.query("CREATE TABLE " + name + " (k INTEGER, v VARCHAR)", 0);
    e.cdc_provision(name, "SRC" + std::to_string(t), "K", "", "FULL_IUD", CdcPlan{});
  }
  std::vector<std::string> failures(kTargets);
  std::vector<std::thread> workers;
  for (int t = 0; t < kTargets; ++t) {
    workers.emplace_back([&e, &failures, t] {
      const std::string name = "t" + std::to_string(t);
      try {
        e.cdc_set_status(name, kCdcSeeded);
        for (int round = 1; round <= kRounds; ++round) {
          const std::string staging = name + "__cdclog";
          e.query("CREATE TABLE " + staging + " (K VARCHAR, V VARCHAR, _OP VARCHAR, _SEQ BIGINT)",
                  0);
          // Round r inserts key r and deletes key r-1.
          const std::string seq = std::to_string(round * 10);
          e.query("INSERT INTO " + staging + " VALUES ('" + std::to_string(round) + "','v" +
                      std::to_string(round) + "','I'," + seq + "),('" +
                      std::to_string(round - 1) + "',NULL,'D'," + seq + ")",
                  0);
          const CdcApplyResult r = e.cdc_apply(name, staging, {"K"});
          if (!r.applied || r.ins != 1 || r.del != (round > 1 ? 1 : 0)) {
            failures[t] = "round " + std::to_string(round) + " counted wrongly";
          }
          if (e.cdc_get(name).position != round * 10) failures[t] = "position not advanced";
        }
        e.cdc_set_status(name, kCdcDisabled);
      } catch (const std::exception& ex) {
        failures[t] = ex.what();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < kTargets; ++t) {
    const std::string name = "t" + std::to_string(t);
    EXPECT_EQ(failures[t], "") << name;
    EXPECT_EQ(e.query("SELECT k, v FROM " + name, 0).rows,
              std::vector<std::string>{R"({"k":5,"v":"v5"})"});
    const CdcRegistration reg = e.cdc_get(name);
    EXPECT_EQ(reg.status, kCdcDisabled);
    EXPECT_EQ(reg.position, kRounds * 10);
  }
}

// Two runs apply batches of the same claim to one target at the same time
// (an overlap that the executor's SAP lock exists to prevent). The target's
// lock orders the applies: the second reads the position the first wrote,
// finds its claim applied and changes nothing, so the first one's images
// stay and nothing fails.
TEST(CdcThreads, OneClaimAppliedTwiceAtOnceTakesEffectOnce) {
  Engine e("", "SELECT 1");
  e.query("CREATE TABLE t (k INTEGER, v VARCHAR)", 0);
  e.query("INSERT INTO t VALUES (1, 'start')", 0);
  e.cdc_provision("t", "SRC", "K", "", "FULL_IUD", CdcPlan{});
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string claim = std::to_string(round);
    const char* const runs[] = {"a", "b"};
    for (const char* run : runs) {
      e.query(std::string("CREATE TABLE t__") + run +
                  " (K VARCHAR, V VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT);"
                  "INSERT INTO t__" + run + " VALUES ('1','" + run + claim + "','U'," + claim +
                  "," + claim + ")",
              0);
    }
    std::atomic<int> waiting{2};
    CdcApplyResult results[2];
    std::string errors[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        try {
          results[i] = e.cdc_apply("t", std::string("t__") + runs[i], {"K"});
        } catch (const std::exception& ex) {
          errors[i] = ex.what();
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(errors[0] + errors[1], "");
    ASSERT_NE(results[0].applied, results[1].applied);
    const int winner = results[0].applied ? 0 : 1;
    EXPECT_EQ(results[1 - winner].ins + results[1 - winner].upd + results[1 - winner].del, 0);
    EXPECT_EQ(results[1 - winner].prune, round);
    EXPECT_EQ(e.query("SELECT v FROM t", 0).rows,
              std::vector<std::string>{"{\"v\":\"" + std::string(runs[winner]) + claim + "\"}"});
    EXPECT_EQ(e.cdc_get("t").position, round);
    EXPECT_EQ(e.query("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name LIKE 't\\_\\_%' "
                      "ESCAPE '\\'",
                      0)
                  .rows,
              std::vector<std::string>{R"({"n":0})"});
  }
}

}  // namespace
}  // namespace quib_rev
