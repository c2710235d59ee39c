// Change capture calls run on several registration workers at once, each on
// its own connection of the one shared engine. Several targets are cycled
// in parallel (plan reads, status steps, batches applied) and each must end
// exactly as if it had been cycled alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/cdc/cdc.h"
#include "engine/engine.h"

namespace quib_rev {
namespace {

// Runs work(0) ... work(n - 1) on n threads released together; returns
// the text of what each threw ("" for none).
std::vector<std::string> at_once(int n, const std::function<void(int)>& work) {
  std::vector<std::string> errors(n);
  std::atomic<int> waiting{n};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      try {
        work(i);
      } catch (const std::exception& ex) {
        errors[i] = ex.what();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  return errors;
}

// Polls 'done' until it holds; false when it still does not after a
// minute (a guard against hanging, not a measure of time).
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A DISABLE or PROVISION that comes while an apply of its target runs (the
// apply's caller may be gone, its executor's next step already under way)
// waits for the apply, and then stands: the apply is played here part by
// part, as cdc_apply runs it under the target's lock, and the status step
// is sent between the apply's read of the registration and its write. The
// step queues on the lock; the apply ends as it would alone; then the step
// lands, and the registration ends as the step left it, not at the apply's
// status.
TEST(CdcThreads, AStatusStepThatComesWhileAnApplyRunsWaitsForIt) {
  const struct {
    const char* step;
    const char* registration;  // status, position, provisioned_claim, error after both
  } cases[] = {
      {"DISABLE",
       R"({"status":"DISABLED","position":2,"provisioned_claim":0,"error":"CDC: teardown of t )"
       R"(not confirmed: the SAP side has not reported that it dropped the triggers"})"},
      {"PROVISION", R"({"status":"PROVISIONED","position":0,"provisioned_claim":2,"error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Engine e("", "SELECT 1");
    e.query("CREATE TABLE t (k INTEGER, v VARCHAR); INSERT INTO t VALUES (1,'one'),(2,'two')", 0);
    e.cdc_provision("t", "SRC", "K", "", "FULL_IUD", CdcPlan{});
    e.cdc_issue_claim("t");  // the provisioning plan's
    e.cdc_set_status("t", kCdcSeeded);
    const std::int64_t claim = e.cdc_cycle_claim("t").number;
    const std::string staging = cdc_staging_name("t", claim);
    e.query("CREATE TABLE " + staging +
                " (K VARCHAR, V VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT); INSERT INTO " +
                staging + " VALUES ('1',NULL,'D',1," + std::to_string(claim) + "),('2','two b','U',2," +
                std::to_string(claim) + ")",
            0);

    std::atomic<bool> step_done{false};
    std::string step_error = "(running)";
    std::thread step;
    std::string apply_error;
    CdcApplyResult applied;
    {
      const TargetLocks::Guard in_flight = e.target_locks.lock("t");
      const CdcAcceptedBatch batch = e.accept_staging("t", staging);
      step = std::thread([&] {
        try {
          if (std::string(c.step) == "DISABLE") {
            e.cdc_set_status("t", kCdcDisabled);
          } else {
            e.cdc_provision("t", "SRC", "K", "", "FULL_IUD", CdcPlan{});
          }
          step_error.clear();
        } catch (const std::exception& ex) {
          step_error = ex.what();
        }
        step_done = true;
      });
      EXPECT_TRUE(eventually([&] { return e.target_locks.waiting() == 1 || step_done; }));
      EXPECT_FALSE(step_done) << "the step did not wait for the apply";
      try {
        applied = e.apply_accepted(batch, {"K"});
      } catch (const std::exception& ex) {
        apply_error = ex.what();
      }
    }
    step.join();
    EXPECT_EQ(apply_error, "");
    EXPECT_TRUE(applied.applied);
    EXPECT_EQ(applied.prune, claim);
    EXPECT_EQ(step_error, "");
    EXPECT_EQ(e.query("SELECT k, v FROM t", 0).rows,
              std::vector<std::string>{R"({"k":2,"v":"two b"})"});
    EXPECT_EQ(e.query("SELECT status, position, provisioned_claim, error FROM _quib_rev_cdc", 0)
                  .rows,
              std::vector<std::string>{c.registration});
  }
}

// A provisioning that waits for an apply of its target holds up no other
// target's provisioning: it takes the lock of all provisionings only once
// it holds its target's.
TEST(CdcThreads, AProvisioningWaitingForItsTargetLetsOthersThrough) {
  Engine e("", "SELECT 1");
  std::atomic<bool> a_done{false}, b_done{false};
  std::thread a, b;
  {
    const TargetLocks::Guard in_flight = e.target_locks.lock("a");
    a = std::thread([&] {
      e.cdc_provision("a", "SRC_A", "K", "", "", CdcPlan{});
      a_done = true;
    });
    EXPECT_TRUE(eventually([&] { return e.target_locks.waiting() == 1; }));
    b = std::thread([&] {
      e.cdc_provision("b", "SRC_B", "K", "", "", CdcPlan{});
      b_done = true;
    });
    EXPECT_TRUE(eventually([&] { return b_done.load(); })) << "b waited for a";
    EXPECT_FALSE(a_done);
  }
  a.join();
  b.join();
  EXPECT_EQ(e.cdc_get("a").status, kCdcProvisioned);
  EXPECT_EQ(e.cdc_get("b").status, kCdcProvisioned);
}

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
          const CdcClaim claim = e.cdc_cycle_claim(name);
          const std::string staging = cdc_staging_name(name, claim.number);
          const std::string number = std::to_string(claim.number);
          e.query("CREATE TABLE " + staging +
                      " (K VARCHAR, V VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT)",
                  0);
          // Round r inserts key r and deletes key r-1.
          const std::string seq = std::to_string(round * 10);
          e.query("INSERT INTO " + staging + " VALUES ('" + std::to_string(round) + "','v" +
                      std::to_string(round) + "','I'," + seq + "," + number + "),('" +
                      std::to_string(round - 1) + "',NULL,'D'," + seq + "," + number + ")",
                  0);
          const CdcApplyResult r = e.cdc_apply(name, staging, {"K"});
          if (!r.applied || r.ins != 1 || r.del != (round > 1 ? 1 : 0)) {
            failures[t] = "round " + std::to_string(round) + " counted wrongly";
          }
          if (e.cdc_get(name).position != claim.number) failures[t] = "position not advanced";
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
    EXPECT_EQ(reg.position, kRounds);
  }
}

// Run A plans and stages its batch; run B plans before A's apply has
// committed (A's SAP side may be gone while its apply still runs on the
// server), claims a newer change and stages what it reads: A's claimed rows
// and its own, each run in the staging table of its claim. The two applies
// then run at once, with a third plan beside them. B's claim number is new,
// so whichever apply comes first, B's change lands: the target ends with
// B's image at B's claim, and nothing fails. A plan that reused A's number
// would have B's rows skipped as applied once A's apply committed.
TEST(CdcThreads, PlanBeforeAnApplyCommitsGetsANumberOfItsOwn) {
  Engine e("", "SELECT 1");
  e.query("CREATE TABLE t (k INTEGER, v VARCHAR)", 0);
  e.query("INSERT INTO t VALUES (1, 'start')", 0);
  e.cdc_provision("t", "SRC", "K", "", "FULL_IUD", CdcPlan{});
  e.cdc_set_status("t", kCdcSeeded);
  constexpr int kRounds = 20;
  std::int64_t last = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const CdcClaim a = e.cdc_cycle_claim("t");
    const CdcClaim b = e.cdc_cycle_claim("t");
    const std::string staging_a = cdc_staging_name("t", a.number);
    const std::string staging_b = cdc_staging_name("t", b.number);
    EXPECT_GT(a.number, last);
    EXPECT_GT(b.number, a.number);
    const std::string r = std::to_string(round);
    const std::string seq_a = std::to_string(2 * round), seq_b = std::to_string(2 * round + 1);
    const std::string row_a = "('1','a" + r + "','U'," + seq_a + "," + std::to_string(a.number) + ")";
    const std::string row_b = "('1','b" + r + "','U'," + seq_b + "," + std::to_string(b.number) + ")";
    const char* const columns = " (K VARCHAR, V VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT)";
    e.query("CREATE TABLE " + staging_a + columns + "; INSERT INTO " + staging_a + " VALUES " +
                row_a,
            0);
    e.query("CREATE TABLE " + staging_b + columns + "; INSERT INTO " + staging_b + " VALUES " +
                row_a + "," + row_b,
            0);

    CdcApplyResult results[2];
    CdcClaim beside;
    EXPECT_EQ(at_once(3,
                      [&](int i) {
                        if (i < 2) {
                          results[i] = e.cdc_apply("t", i == 0 ? staging_a : staging_b, {"K"});
                        } else {
                          beside = e.cdc_issue_claim("t");
                        }
                      }),
              std::vector<std::string>(3));
    EXPECT_TRUE(results[1].applied);
    EXPECT_EQ(results[1].prune, b.number);
    EXPECT_EQ(beside.number, b.number + 1);
    EXPECT_EQ(e.query("SELECT v FROM t", 0).rows,
              std::vector<std::string>{"{\"v\":\"b" + r + "\"}"});
    EXPECT_EQ(e.cdc_get("t").position, b.number);
    EXPECT_EQ(e.query("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name LIKE 't\\_\\_%' "
                      "ESCAPE '\\'",
                      0)
                  .rows,
              std::vector<std::string>{R"({"n":0})"});
    last = beside.number;
  }
}

// Plans of one target on several workers at once each get a number of
// their own: the numbers issued are exactly 1 to N.
TEST(CdcThreads, PlansAtOnceNeverShareAClaimNumber) {
  Engine e("", "SELECT 1");
  e.cdc_provision("t", "SRC", "K", "", "", CdcPlan{});
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<std::int64_t>> numbers(kThreads);
  EXPECT_EQ(at_once(kThreads,
                    [&](int i) {
                      for (int n = 0; n < kEach; ++n) {
                        numbers[i].push_back(e.cdc_issue_claim("t").number);
                      }
                    }),
            std::vector<std::string>(kThreads));
  std::set<std::int64_t> all;
  for (const std::vector<std::int64_t>& issued : numbers) all.insert(issued.begin(), issued.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

// Two targets provisioned at once on one source (one log table): the check
// that no other registration holds the log table and the write of the
// registration are one step, so in every round exactly one is accepted and
// the other refused, naming the first. Both checks before both writes would
// accept both, and the two targets would share one log.
TEST(CdcThreads, TwoProvisionsOfOneSourceAtOnceAcceptOne) {
  Engine e("", "SELECT 1");
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string log = "ZCDC_SRC" + std::to_string(round) + "_LOG";
    CdcPlan plan;
    plan.log_table = log;
    const std::string targets[2] = {"a" + std::to_string(round), "b" + std::to_string(round)};
    const std::vector<std::string> errors =
        at_once(2, [&](int i) { e.cdc_provision(targets[i], "SRC", "K", "", "", plan); });
    ASSERT_NE(errors[0].empty(), errors[1].empty()) << errors[0] << " / " << errors[1];
    const int refused = errors[0].empty() ? 1 : 0;
    EXPECT_EQ(errors[refused], "CDC: log table " + log + " is held by the registration of " +
                                   targets[1 - refused] + "; disable " + targets[1 - refused] +
                                   " before provisioning " + targets[refused]);
    EXPECT_FALSE(e.cdc_get(targets[refused]).found);
  }
}

}  // namespace
}  // namespace quib_rev
