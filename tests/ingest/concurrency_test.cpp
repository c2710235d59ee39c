// Keyed writes to one table from several calls at once, each on its own
// connection of the one shared engine (also run with ThreadSanitizer): the
// target lock's key rule, packages of the same keys applied together, and
// snapshot-merge counts beside a concurrent writer.
#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/locks/target_lock.h"
#include "engine/engine_test_util.h"
#include "ingest/ingest_test_util.h"

namespace quib_rev {
namespace {

using ingest_test::bxml;

// Every spelling that reaches one table meets under one key.
TEST(TargetLocks, NamesOfOneTableShareOneLock) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {{"MARA", "mara"},          {"main.MARA", "mara"}, {"mara", "mara"},
               {"memory.main.Mara", "mara"}, {"sap.MARC", "marc"}, {"we\"ird", "we\"ird"}};
  for (const auto& c : cases) EXPECT_EQ(target_lock_key(c.name), c.key) << c.name;

  TargetLocks locks;
  {
    TargetLocks::Guard a = locks.lock("MARA");
    TargetLocks::Guard b = locks.lock("MARC");  // another table: no wait
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);  // entries go with their last guard

  // Threads that name the table differently never are inside together: the
  // plain counter below is only ever touched under the lock.
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  const char* spellings[kThreads] = {"MARA", "main.MARA", "mara", "Memory.Main.mara"};
  long counter = 0;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        TargetLocks::Guard g = locks.lock(spellings[t]);
        const long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(locks.size(), 0u);

  // Shared guards (inserts) never see an exclusive guard's work half done:
  // the counter does not move while one is held.
  counter = 0;
  std::atomic<int> moved{0};
  std::latch both(kThreads);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      both.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          TargetLocks::Guard g = locks.lock(spellings[t]);
          counter = counter + 1;
        } else {
          TargetLocks::Guard g = locks.lock_shared(spellings[t]);
          const long seen = counter;
          std::this_thread::yield();
          if (counter != seen) moved.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(counter, kThreads / 2 * kRounds);
  EXPECT_EQ(locks.size(), 0u);
}

class KeyedAtOnce : public ::testing::Test {
 protected:
  Engine engine{"", ""};

  std::string one(const std::string& select) { return engine.query(select, 0).rows.at(0); }

  // Runs 'work' on two threads released together, the first naming the
  // target "m", the second "Main.M"; the texts of their failures ("" for
  // success).
  std::vector<std::string> twice_at_once(const std::function<void(const std::string&)>& work) {
    std::vector<std::string> failures(2);
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        try {
          work(t == 0 ? "m" : "Main.M");
        } catch (const std::exception& e) {
          failures[t] = e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return failures;
  }
};

// Two packages of the same keys applied at once into a table without a
// primary key end as one serial order would leave them: one row per key,
// both calls successful; with the keys already there, no write conflict.
TEST_F(KeyedAtOnce, PackagesOfTheSameKeysEndWithOneRowPerKey) {
  // Binary packages of 1,000 keys; JSON rows of 100.
  auto package = [](int keys) {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < keys; ++i) rows.push_back({"100", "M" + std::to_string(i), "v", "U"});
    return bxml({"MANDT", "MATNR", "MAKTX", "OP"}, rows);
  };
  auto json_rows = [](int keys) {
    std::string json = "[";
    for (int i = 0; i < keys; ++i) {
      json += std::string(i > 0 ? "," : "") + "{\"mandt\":\"100\",\"matnr\":\"M" +
              std::to_string(i) + "\",\"maktx\":\"v\"}";
    }
    return json + "]";
  };
  const std::string xdata = package(1000);
  const std::string json = json_rows(100);
  const std::vector<std::string> keys = {"MANDT", "MATNR"};
  const struct {
    const char* name;
    int keys;
    std::function<void(const std::string&)> apply;
  } paths[] = {
      {"binary upsert", 1000,
       [&](const std::string& t) {
         engine.ingest_xdata(t, xdata, IngestMode::Upsert, keys, "", "", "", "");
       }},
      {"binary merge", 1000,
       [&](const std::string& t) {
         engine.ingest_xdata(t, xdata, IngestMode::Merge, keys, "", "", "", "OP");
       }},
      {"JSON upsert", 100,
       [&](const std::string& t) { engine.ingest_rows(t, json, IngestMode::Upsert, keys, "", "", ""); }},
  };
  for (const auto& path : paths) {
    const std::string n = std::to_string(path.keys);
    for (const bool holding : {false, true}) {
      for (int round = 0; round < 2; ++round) {
        engine.query("CREATE OR REPLACE TABLE m (mandt VARCHAR, matnr VARCHAR, maktx VARCHAR, "
                     "op VARCHAR)",
                     0);
        if (holding) {
          engine.query("INSERT INTO m SELECT '100', 'M' || i, 'old', NULL FROM range(" + n +
                           ") t(i)",
                       0);
        }
        const char* start = holding ? "holding the keys" : "empty";
        const std::vector<std::string> failures = twice_at_once(path.apply);
        EXPECT_EQ(failures, std::vector<std::string>(2)) << path.name << ", " << start;
        EXPECT_EQ(one("SELECT count(*) AS n, count(DISTINCT matnr) AS k, min(maktx) AS v FROM m"),
                  "{\"n\":" + n + ",\"k\":" + n + ",\"v\":\"v\"}")
            << path.name << ", " << start << ", round " << round;
      }
    }
  }
}

// Insert packages beside keyed packages of the same table: each call
// succeeds, the database stays usable, every inserted row is there and the
// keyed rows hold their last values.
TEST_F(KeyedAtOnce, InsertsBesideKeyedWritesOfTheSameTable) {
  engine.query("CREATE TABLE w (k INTEGER, v VARCHAR)", 0);
  engine.query("INSERT INTO w SELECT i, 'old' FROM range(100) t(i)", 0);
  std::vector<std::vector<std::string>> keyed_rows;
  for (int i = 0; i < 100; ++i) keyed_rows.push_back({std::to_string(i), "new"});
  const std::string keyed = bxml({"K", "V"}, keyed_rows);
  std::atomic<bool> stop{false};
  std::atomic<bool> inserter_ended{false};
  std::atomic<int> inserted{0};
  std::vector<std::string> failures(2);
  std::latch start(2);
  std::thread inserter([&] {
    start.arrive_and_wait();
    try {
      for (int n = 0; !stop.load(); n = inserted.fetch_add(1) + 1) {
        const std::string k = std::to_string(1000 + n);
        if (n % 5 != 4) {
          engine.ingest_xdata("w", bxml({"K", "V"}, {{k, "ins"}}), IngestMode::Insert, {}, "", "", "",
                              "");
        } else {
          engine.ingest_rows("W", "[{\"k\":" + k + ",\"v\":\"ins\"}]", IngestMode::Insert, {}, "", "",
                             "");
        }
      }
    } catch (const std::exception& e) {
      failures[0] = e.what();
    }
    inserter_ended.store(true);
  });
  start.arrive_and_wait();
  try {
    for (int i = 0; i < 300 || (inserted.load() < 50 && !inserter_ended.load()); ++i) {
      engine.ingest_xdata("main.w", keyed, i % 2 == 0 ? IngestMode::Upsert : IngestMode::Merge,
                          {"k"}, "", "", "", "");
    }
  } catch (const std::exception& e) {
    failures[1] = e.what();
  }
  stop.store(true);
  inserter.join();
  EXPECT_EQ(failures, std::vector<std::string>(2));
  EXPECT_EQ(one("SELECT count(*) FILTER (WHERE v = 'new') AS keyed, count(*) FILTER (WHERE v = "
                "'ins') AS inserted, count(DISTINCT k) AS k FROM w"),
            "{\"keyed\":100,\"inserted\":" + std::to_string(inserted.load()) +
                ",\"k\":" + std::to_string(100 + inserted.load()) + "}");
}

// A snapshot merge beside a writer that keeps inserting rows the snapshot
// does not hold: every such row is deleted by some merge, and the merges'
// delete counts add up to exactly those rows (counted in the transaction
// that deletes them, never before it).
TEST_F(KeyedAtOnce, SnapshotMergeCountsWhatItDeletesBesideAWriter) {
  // Key columns only: the merge inserts and deletes, and updates nothing
  // (DuckDB fails an UPDATE beside a concurrent append to its table; the
  // engine's own insert packages wait for keyed writes, this writer's plain
  // SQL does not).
  engine.query("CREATE TABLE s (k INTEGER)", 0);
  engine.query("INSERT INTO s SELECT i FROM range(100) t(i)", 0);
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::string writer_failure;
  std::thread writer([&] {
    try {
      for (long k = 1000; !stop.load(); ++k) {
        engine.query("INSERT INTO s VALUES (" + std::to_string(k) + ")", 0);
        written.fetch_add(1);
      }
    } catch (const std::exception& e) {
      writer_failure = e.what();
    }
  });
  auto merge = [&] {
    engine.query("CREATE OR REPLACE TABLE s__snap AS SELECT i AS k FROM range(100) t(i)", 0);
    return engine.snapshot_merge("s", "s__snap", {"K"});
  };
  long deleted = 0;
  std::string merge_failure;
  try {
    for (int round = 0; round < 40 || written.load() < 40; ++round) {
      const MergeCounts c = merge();
      EXPECT_EQ(c.ins, 0);
      EXPECT_EQ(c.upd, 100);
      deleted += c.del;
    }
  } catch (const std::exception& e) {
    merge_failure = e.what();
  }
  stop.store(true);
  writer.join();
  ASSERT_EQ(merge_failure, "");
  EXPECT_EQ(writer_failure, "");
  deleted += merge().del;
  EXPECT_EQ(deleted, written.load());
  EXPECT_EQ(one("SELECT count(*) AS n FROM s"), "{\"n\":100}");
}

// Compressed packages inflating at once on several threads hold no more
// than QUIB_REV_INFLATE_BUDGET_BYTES together, with the buffers kept between
// them: each call loads its package whole or fails with the budget's text
// having written nothing, and every byte held is given back (the kept
// buffers' when they are released).
TEST(InflateBudgetAtOnce, PackagesOnSeveralThreadsStayWithinTheBudget) {
  Engine engine("", "");
  engine.query("CREATE TABLE b (id INTEGER, name VARCHAR)", 0);
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({std::to_string(i), "name " + std::to_string(i)});
  const std::string table = bxml({"ID", "NAME"}, rows);
  const std::string package = ingest_test::qubz(table);
  const std::size_t budget = table.size() * 5 / 2;
  test::EnvGuard setting("QUIB_REV_INFLATE_BUDGET_BYTES", std::to_string(budget).c_str());
  constexpr int kThreads = 6;
  constexpr int kRounds = 3;
  std::atomic<int> loaded{0};
  std::vector<std::string> odd(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        try {
          if (engine.ingest_xdata("b", package, IngestMode::Insert, {}, "", "", "", "") == 3000) {
            loaded.fetch_add(1);
          }
        } catch (const std::exception& e) {
          if (std::string(e.what()).rfind("inflate budget exceeded: ", 0) != 0) odd[t] = e.what();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(odd, std::vector<std::string>(kThreads));
  EXPECT_LE(engine.inflate_budget.peak(), budget);
  EXPECT_EQ(engine.inflate_budget.in_use(), engine.inflate_pool.kept());
  engine.inflate_pool.release_unused();
  EXPECT_EQ(engine.inflate_budget.in_use(), 0u);
  EXPECT_EQ(engine.query("SELECT count(*) AS n FROM b", 0).rows.at(0),
            "{\"n\":" + std::to_string(3000 * loaded.load()) + "}");
}

}  // namespace
}  // namespace quib_rev
