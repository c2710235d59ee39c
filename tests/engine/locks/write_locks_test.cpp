// The locks that writes to one table take (also run with ThreadSanitizer):
// the fair reader/writer lock, the table locks and the write gate above
// them, which tables a caller's SQL text writes, and the engine's queries,
// cursors and ingest SQL waiting for the packages of the tables they write.
//
// No test here measures time: a waiting request is seen through the locks'
// count of waiting requests or through try-locks, and released by the test.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/locks/caller_transaction.h"
#include "engine/engine.h"
#include "engine/locks/fair_shared_mutex.h"
#include "engine/formats/formats.h"
#include "engine/loading/ingest_sql.h"
#include "engine/locks/sql_write_locks.h"
#include "engine/locks/target_lock.h"
#include "engine/engine_test_util.h"

namespace quib_rev {
namespace {

using test::error_of;

// Waits until 'done' holds; false after 30 s (a guard against hanging,
// not a timing check).
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The order in which threads got in.
class Arrivals {
 public:
  void add(const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(who);
  }
  std::vector<std::string> order() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
};

// ---------------------------------------------------------------------------
// FairSharedMutex

TEST(FairSharedMutex, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
  FairSharedMutex m;
  Arrivals in;
  m.lock_shared();  // a package inside
  EXPECT_TRUE(m.try_lock_shared());  // nobody waits: readers share
  m.unlock_shared();

  std::thread writer([&] {
    m.lock();
    in.add("writer");
    m.unlock();
  });
  EXPECT_TRUE(eventually([&] { return m.waiting() == 1; }));
  // A new shared request must not overtake the waiting writer.
  const bool overtook = m.try_lock_shared();
  if (overtook) m.unlock_shared();
  EXPECT_FALSE(overtook);
  const bool jumped = m.try_lock();
  if (jumped) m.unlock();
  EXPECT_FALSE(jumped);
  std::thread reader([&] {
    m.lock_shared();
    in.add("reader");
    m.unlock_shared();
  });
  EXPECT_TRUE(eventually([&] { return m.waiting() == 2; }));
  EXPECT_TRUE(in.order().empty());

  m.unlock_shared();  // the package ends: the writer, then the reader
  writer.join();
  reader.join();
  EXPECT_EQ(in.order(), (std::vector<std::string>{"writer", "reader"}));
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Requests are admitted in the order they came: readers queued behind a
// writer come in together before a writer that came after them, so writers
// cannot starve readers either.
TEST(FairSharedMutex, RequestsAreAdmittedInArrivalOrderReadersTogether) {
  FairSharedMutex m;
  Arrivals in;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> readers_may_leave{false};
  m.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      m.lock_shared();
      in.add("reader");
      readers_inside.fetch_add(1);
      while (!readers_may_leave.load()) std::this_thread::yield();
      m.unlock_shared();
    });
    EXPECT_TRUE(eventually([&, i] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  threads.emplace_back([&] {
    m.lock();
    in.add("writer");
    m.unlock();
  });
  EXPECT_TRUE(eventually([&] { return m.waiting() == 3; }));
  m.unlock();
  // Both readers are inside at once, the later writer still waits.
  EXPECT_TRUE(eventually([&] { return readers_inside.load() == 2; }));
  EXPECT_EQ(m.waiting(), 1u);
  readers_may_leave.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(in.order(), (std::vector<std::string>{"reader", "reader", "writer"}));
}

// ---------------------------------------------------------------------------
// TargetLocks: fairness per table and the write gate

TEST(TargetLocks, AKeyedWriteGoesBeforeInsertPackagesThatCameAfterIt) {
  TargetLocks locks;
  Arrivals in;
  std::optional<TargetLocks::Guard> insert;
  insert.emplace(locks.lock_shared("w"));  // an insert package inside
  std::thread keyed([&] {
    TargetLocks::Guard g = locks.lock("main.W");
    in.add("keyed");
  });
  EXPECT_TRUE(eventually([&] { return locks.waiting() == 1; }));
  std::thread later_insert([&] {
    TargetLocks::Guard g = locks.lock_shared("W");
    in.add("insert");
  });
  EXPECT_TRUE(eventually([&] { return locks.waiting() == 2; }));
  // Another table is not held up.
  { TargetLocks::Guard other = locks.lock("marc"); }
  EXPECT_TRUE(in.order().empty());
  insert.reset();
  keyed.join();
  later_insert.join();
  EXPECT_EQ(in.order(), (std::vector<std::string>{"keyed", "insert"}));
  EXPECT_EQ(locks.size(), 0u);
}

// lock_all() waits for every guard of every table and keeps new ones out
// until it is released; guards that came before it go first.
TEST(TargetLocks, TheWriteGateWaitsForEveryTableAndHoldsNewGuardsBack) {
  TargetLocks locks;
  Arrivals in;
  std::optional<TargetLocks::Guard> package;
  package.emplace(locks.lock_shared("a"));
  std::thread gate([&] {
    TargetLocks::Guard g = locks.lock_all();
    in.add("gate");
  });
  EXPECT_TRUE(eventually([&] { return locks.waiting() == 1; }));
  std::thread other_table([&] {
    TargetLocks::Guard g = locks.lock_tables({"b", "c"});
    in.add("b,c");
  });
  EXPECT_TRUE(eventually([&] { return locks.waiting() == 2; }));
  EXPECT_TRUE(in.order().empty());
  package.reset();
  gate.join();
  other_table.join();
  EXPECT_EQ(in.order(), (std::vector<std::string>{"gate", "b,c"}));
  EXPECT_EQ(locks.size(), 0u);
  { TargetLocks::Guard alone = locks.lock_all(); }  // nothing held: at once
  TargetLocks::Guard none;                            // an empty guard holds nothing
  TargetLocks::Guard moved(std::move(none));
}

// Several tables named in any order, and in several spellings, are locked
// in one order: two callers naming them the other way round never wait for
// each other in a circle.
TEST(TargetLocks, TablesAreTakenInOneOrder) {
  TargetLocks locks;
  constexpr int kRounds = 500;
  long counter = 0;  // touched only while both tables are held
  auto worker = [&](std::vector<std::string> tables) {
    for (int i = 0; i < kRounds; ++i) {
      TargetLocks::Guard g = locks.lock_tables(tables);
      ++counter;
    }
  };
  std::thread a(worker, std::vector<std::string>{"x", "y", "X"});
  std::thread b(worker, std::vector<std::string>{"main.Y", "x"});
  a.join();
  b.join();
  EXPECT_EQ(counter, 2 * kRounds);
  EXPECT_EQ(locks.size(), 0u);
}

// ---------------------------------------------------------------------------
// What a caller's SQL text writes

class SqlWriteLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.query("CREATE TABLE w (k INTEGER, v VARCHAR); CREATE TABLE v2 (k INTEGER, v VARCHAR); "
                 "CREATE SEQUENCE seq; CREATE SCHEMA sap; CREATE TABLE sap.Mara (m VARCHAR); "
                 "CREATE VIEW wv0 AS SELECT * FROM w; "
                 "INSERT INTO w SELECT i, 'old' FROM range(200) t(i)",
                 0);
  }

  // "reads", "gate" or the written tables joined by ",".
  std::string writes_of(const std::string& sql) {
    std::shared_ptr<duckdb::Connection> con = engine.connect();
    const SqlWrites w = sql_writes(*con, sql);
    switch (w.kind) {
      case SqlWrites::Kind::kReadsOnly: return "reads";
      case SqlWrites::Kind::kUnknown: return "gate";
      case SqlWrites::Kind::kTables: break;
    }
    std::string out;
    for (const std::string& t : w.tables) out += (out.empty() ? "" : ",") + t;
    return out;
  }

  // Runs 'work' on a thread while the test holds an insert package's
  // shared lock of w; true when the work waited for it (it did not end
  // while the lock was held, and ended once released).
  bool waits_for_an_insert_package_of_w(const std::function<void()>& work) {
    std::optional<TargetLocks::Guard> package;
    package.emplace(engine.target_locks.lock_shared("w"));
    std::atomic<bool> ended{false};
    std::string failure;
    std::thread t([&] {
      failure = error_of(work);
      ended.store(true);
    });
    // Either it queues behind the package, or it does not need to and ends.
    const bool seen = eventually([&] { return engine.target_locks.waiting() == 1 || ended.load(); });
    const bool waited = seen && !ended.load();
    package.reset();
    t.join();
    EXPECT_EQ(failure, "(no error)");
    return waited;
  }

  Engine engine{"", ""};
};

TEST_F(SqlWriteLocks, StatementsAreReadWrittenOrUnknownAsDuckDbPlansThem) {
  const struct {
    const char* sql;
    const char* writes;
  } cases[] = {
      {"SELECT * FROM w", "reads"},
      {"SELECT nextval('seq')", "reads"},  // a sequence, no table
      {"CALL pragma_version()", "reads"},
      {"SET threads = 2; SELECT 1", "reads"},
      {"BEGIN; SELECT 1; COMMIT", "reads"},
      {"this is not sql at all", "reads"},  // DuckDB runs none of it
      {"CREATE TEMPORARY TABLE tt AS SELECT 1 AS i", "reads"},
      {"UPDATE w SET v = 'u' WHERE k < 100", "w"},
      {"DELETE FROM main.W WHERE k = 1", "w"},
      {"INSERT INTO w VALUES (1, 'a') RETURNING *", "w"},
      {"MERGE INTO w USING (SELECT 1 AS k) s ON w.k = s.k WHEN MATCHED THEN DELETE", "w"},
      {"EXPLAIN ANALYZE UPDATE w SET v = v", "w"},
      {"INSERT INTO sap.mara VALUES ('x')", "Mara"},
      {"CREATE TABLE fresh AS SELECT 1 AS i", "fresh"},
      {"BEGIN; UPDATE w SET v = 'x'; INSERT INTO v2 SELECT * FROM w; COMMIT", "w,v2"},
      {"DROP TABLE v2", "v2"},
      {"DROP TABLE IF EXISTS sap.mara", "mara"},
      {"ALTER TABLE v2 ADD COLUMN x INTEGER", "v2"},
      {"DROP VIEW IF EXISTS nothing_here", "reads"},  // drops nothing
      {"DROP VIEW wv0", "gate"},
      {"ALTER TABLE v2 ADD PRIMARY KEY (k)", "gate"},
      {"CREATE INDEX wi ON w (k)", "gate"},
      {"CREATE TABLE later (i INTEGER); INSERT INTO later VALUES (1)", "gate"},
      {"UPDATE missing SET v = 1", "gate"},
  };
  for (const auto& c : cases) EXPECT_EQ(writes_of(c.sql), c.writes) << c.sql;
  EXPECT_EQ(engine.query("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'fresh'", 0)
                .rows.at(0),
            "{\"n\":0}")
      << "planning runs nothing";
}

// A query or cursor that writes w waits for the insert packages of w; one
// that reads it, or writes another table, does not. The gate is waited for
// by writes whose tables are unknown.
TEST_F(SqlWriteLocks, WritesWaitForThePackagesOfTheirTablesAndReadsDoNot) {
  const struct {
    const char* sql;
    bool waits;
  } queries[] = {
      {"UPDATE w SET v = 'u' WHERE k < 100", true},
      {"DELETE FROM w WHERE k = 150", true},
      {"SELECT count(*) FROM w", false},
      {"UPDATE v2 SET v = 'u'", false},
      {"CREATE OR REPLACE VIEW wv AS SELECT * FROM w", true},  // unknown: the gate
  };
  for (const auto& q : queries) {
    EXPECT_EQ(waits_for_an_insert_package_of_w([&] { engine.query(q.sql, 0); }), q.waits)
        << "query " << q.sql;
    EXPECT_EQ(waits_for_an_insert_package_of_w([&] { engine.query_array(q.sql, 10); }), q.waits)
        << "query_array " << q.sql;
  }
  EXPECT_TRUE(waits_for_an_insert_package_of_w([&] {
    engine.close_cursor(engine.open_cursor("UPDATE w SET v = 'c' WHERE k = 1 RETURNING k").handle);
  }));
  EXPECT_FALSE(waits_for_an_insert_package_of_w(
      [&] { engine.close_cursor(engine.open_cursor("SELECT * FROM w").handle); }));
  // An ingest's boot SQL and DDL, each with the locks of what it writes.
  EXPECT_TRUE(waits_for_an_insert_package_of_w([&] {
    engine.ingest_rows("v2", "[]", IngestMode::Insert, {}, "", "UPDATE w SET v = 'i' WHERE k = 2", "");
  }));
  EXPECT_TRUE(waits_for_an_insert_package_of_w([&] {
    engine.ingest_rows("v2", "[{\"k\":1,\"v\":\"n\"}]", IngestMode::Upsert, {"k"}, "", "",
                       "CREATE TABLE IF NOT EXISTS w (k INTEGER, v VARCHAR)");
  }));
  // They release them before the package takes its own: a keyed package
  // whose DDL writes its own target does not wait for itself.
  engine.ingest_rows("w", "[{\"k\":1,\"v\":\"n\"}]", IngestMode::Upsert, {"k"}, "",
                     "UPDATE w SET v = 'i' WHERE k = 3",
                     "CREATE TABLE IF NOT EXISTS w (k INTEGER, v VARCHAR)");
  EXPECT_EQ(engine.target_locks.size(), 0u);
}

// A cursor over a writing statement holds its locks while DuckDB runs it,
// not while it is read: DuckDB has committed the write when it answers.
TEST_F(SqlWriteLocks, ACursorHoldsItsLocksOnlyWhileItsWriteRuns) {
  const OpenCursorResult returning = engine.open_cursor("UPDATE w SET v = 'r' WHERE k < 10 RETURNING k");
  EXPECT_EQ(engine.target_locks.size(), 0u);
  { TargetLocks::Guard keyed = engine.target_locks.lock("w"); }  // not held up
  engine.close_cursor(returning.handle);
  EXPECT_EQ(engine.query("SELECT count(*) FILTER (WHERE v = 'r') AS r FROM w", 0).rows.at(0),
            "{\"r\":10}");
}

// A text whose statements would leave a transaction open is refused before
// any of it runs, wherever a caller's SQL runs: nothing of it stays, not
// even the statements before its BEGIN (which DuckDB would commit each on
// its own) or a transaction it ends before the one it leaves open, no
// package is applied after it, it holds no lock afterwards, and the next
// write of its table goes ahead.
TEST_F(SqlWriteLocks, ATextThatLeavesItsTransactionOpenIsRefusedBeforeItRuns) {
  const std::string query_failed = "DuckDB query failed: ";
  const std::string execute_failed = "DuckDB execute failed: ";
  BxmlWriter package({"K", "V"});
  package.begin_row();
  package.add_cell(0, "1", 1);
  package.add_cell(1, "p", 1);
  package.end_row();
  const std::string xdata = package.finish();
  std::vector<std::string> opened;  // handles of cursors that were not refused
  const struct {
    const char* where;
    std::string prefix;
    std::function<void(const std::string&)> run;
  } paths[] = {
      {"query", query_failed, [&](const std::string& sql) { engine.query(sql, 0); }},
      {"query, limited", query_failed, [&](const std::string& sql) { engine.query(sql, 5); }},
      {"query_array", query_failed, [&](const std::string& sql) { engine.query_array(sql, 0); }},
      {"query_array, limited", query_failed,
       [&](const std::string& sql) { engine.query_array(sql, 5); }},
      {"cursor", query_failed,
       [&](const std::string& sql) { opened.push_back(engine.open_cursor(sql).handle); }},
      {"JSON ingest boot SQL", execute_failed,
       [&](const std::string& sql) {
         engine.ingest_rows("v2", "[{\"k\":1,\"v\":\"p\"}]", IngestMode::Insert, {}, "", sql, "");
       }},
      {"JSON ingest DDL", execute_failed,
       [&](const std::string& sql) {
         engine.ingest_rows("v2", "[{\"k\":1,\"v\":\"p\"}]", IngestMode::Upsert, {"k"}, "", "", sql);
       }},
      {"binary ingest boot SQL", execute_failed,
       [&](const std::string& sql) {
         engine.ingest_xdata("v2", xdata, IngestMode::Insert, {}, "", sql, "", "");
       }},
      {"binary ingest DDL, boot SQL beside it", execute_failed,
       [&](const std::string& sql) {
         engine.ingest_xdata("v2", xdata, IngestMode::Upsert, {"k"}, "",
                             "INSERT INTO w VALUES (1000, 'late')", sql, "");
       }},
  };
  const char* const texts[] = {
      "INSERT INTO w VALUES (1000, 'late'); BEGIN; INSERT INTO w VALUES (1001, 'open')",
      "BEGIN; INSERT INTO w VALUES (1001, 'open')",
      "BEGIN TRANSACTION; UPDATE w SET v = 'open' WHERE k < 10; SELECT * FROM w",
      "UPDATE w SET v = 'late' WHERE k < 10; begin; DELETE FROM w WHERE k < 10; SELECT * FROM w",
      "CREATE TABLE fresh AS SELECT 1 AS i; START TRANSACTION; INSERT INTO fresh VALUES (2)",
      "BEGIN; INSERT INTO w VALUES (1000, 'late'); COMMIT; BEGIN; UPDATE w SET v = 'open'",
      "BEGIN; DELETE FROM w; ROLLBACK; INSERT INTO w VALUES (1000, 'late'); BEGIN; SELECT 1",
      "DELETE FROM w WHERE k < 10; EXPLAIN ANALYZE BEGIN; SELECT 1",
      "SELECT 1; BEGIN",
  };
  for (const auto& path : paths) {
    for (const char* sql : texts) {
      SCOPED_TRACE(std::string(path.where) + ": " + sql);
      EXPECT_EQ(error_of([&] { path.run(sql); }), path.prefix + kOpenTransactionRefused);
      ASSERT_EQ(engine.target_locks.size(), 0u) << "a lock outlived the call";
      // What the answer says is what the tables hold: nothing of the text.
      EXPECT_EQ(engine.query("SELECT count(*) AS n, count(*) FILTER (WHERE v IN ('open', 'late')) "
                             "AS marked, count(*) FILTER (WHERE k >= 1000) AS added FROM w",
                             0)
                    .rows.at(0),
                "{\"n\":200,\"marked\":0,\"added\":0}");
      EXPECT_EQ(engine.query("SELECT count(*) AS n FROM v2", 0).rows.at(0), "{\"n\":0}");
      EXPECT_EQ(engine.query("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'fresh'", 0)
                    .rows.at(0),
                "{\"n\":0}");
      // The next write of w neither waits nor conflicts.
      engine.query("UPDATE w SET v = 'next' WHERE k = 199", 0);
    }
  }
  EXPECT_TRUE(opened.empty());
  for (const std::string& handle : opened) engine.close_cursor(handle);
  // A COMMIT sent on its own finds no transaction to end.
  EXPECT_NE(error_of([&] { engine.query("COMMIT", 0); }).find("no transaction is active"),
            std::string::npos);
}

// The check reads DuckDB's parse of the text: a BEGIN in a string, a name
// or a comment, or under a plain EXPLAIN (which runs nothing), begins no
// transaction, and a text that does not parse runs nothing and fails as
// DuckDB fails it.
TEST_F(SqlWriteLocks, OnlyATransactionTheTextRunsCountsAsLeftOpen) {
  std::shared_ptr<duckdb::Connection> con = engine.connect();
  const struct {
    const char* sql;
    bool open;
  } cases[] = {
      {"INSERT INTO w VALUES (1, 'BEGIN')", false},
      {"SELECT 1 AS \"begin\" -- BEGIN;\n", false},
      {"/* START TRANSACTION; */ SELECT 1", false},
      {"EXPLAIN BEGIN", false},
      {"BEGIN; SELECT 1; COMMIT", false},
      {"BEGIN; SELECT 1; END", false},
      {"BEGIN; SELECT 1; ABORT", false},
      {"EXPLAIN ANALYZE BEGIN; EXPLAIN ANALYZE COMMIT", false},
      {"BEGIN; SELEC 1", false},
      {"BEGIN", true},
      {"START TRANSACTION READ ONLY; SELECT 1", true},
      {"EXPLAIN (ANALYZE) BEGIN", true},
      {"BEGIN; COMMIT; BEGIN", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(leaves_transaction_open(*con, c.sql), c.open);
  }
  EXPECT_NE(error_of([&] { engine.query("BEGIN; SELEC 1", 0); }).find("Parser Error"), std::string::npos);
}

// BEGIN ... COMMIT (or ROLLBACK) inside one text keeps working, and a text
// that fails inside its own transaction leaves nothing and no lock either.
TEST_F(SqlWriteLocks, ATransactionEndedInItsOwnTextWorksAsBefore) {
  engine.query("BEGIN; UPDATE w SET v = 'one' WHERE k < 10; INSERT INTO v2 VALUES (1, 'a'); COMMIT", 0);
  EXPECT_EQ(engine.query_array("BEGIN; SELECT count(*) AS n FROM w WHERE v = 'one'; COMMIT", 5).rows,
            "[{\"n\":10}]");
  engine.query("BEGIN; DELETE FROM w; ROLLBACK", 0);
  const OpenCursorResult cursor = engine.open_cursor("BEGIN; SELECT k FROM w WHERE v = 'one'; COMMIT");
  EXPECT_EQ(engine.fetch(cursor.handle, 100).fetched, 10);
  engine.close_cursor(cursor.handle);
  engine.ingest_rows("v2", "[{\"k\":2,\"v\":\"b\"}]", IngestMode::Insert, {}, "",
                     "BEGIN; UPDATE w SET v = 'two' WHERE k = 10; COMMIT", "");
  EXPECT_EQ(engine.query("SELECT count(*) FILTER (WHERE v = 'one') AS one, "
                         "count(*) FILTER (WHERE v = 'two') AS two, count(*) AS n FROM w",
                         0)
                .rows.at(0),
            "{\"one\":10,\"two\":1,\"n\":200}");
  EXPECT_EQ(engine.query("SELECT count(*) AS n FROM v2", 0).rows.at(0), "{\"n\":2}");

  for (const char* sql : {"BEGIN; UPDATE w SET v = 'bad' WHERE k < 10; SELECT no_such_column FROM w",
                          "BEGIN; UPDATE w SET v = 'bad' WHERE k < 10; SELECT 'x'::INTEGER; COMMIT"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(error_of([&] { engine.query(sql, 0); }), "(no error)");
    EXPECT_NE(error_of([&] { engine.open_cursor(sql); }), "(no error)");
    EXPECT_EQ(engine.target_locks.size(), 0u);
    EXPECT_EQ(engine.query("SELECT count(*) AS n FROM w WHERE v = 'bad'", 0).rows.at(0), "{\"n\":0}");
  }
}

// An ingest's boot SQL that fails inside its own transaction ends that
// transaction before its locks are released, not later with the
// connection: no write of it is left open beside the writes the locks let in.
TEST_F(SqlWriteLocks, IngestSqlEndsItsTransactionBeforeItsLocksAreReleased) {
  std::shared_ptr<duckdb::Connection> con = engine.connect();
  EXPECT_NE(error_of([&] {
              run_setup_sql(engine.target_locks, *con,
                            "BEGIN; UPDATE w SET v = 'bad' WHERE k < 10; SELECT no_such_column FROM w", "");
            }),
            "(no error)");
  EXPECT_TRUE(con->IsAutoCommit());
  EXPECT_EQ(engine.target_locks.size(), 0u);
  EXPECT_EQ(error_of([&] {
              run_setup_sql(engine.target_locks, *con, "INSERT INTO w VALUES (1000, 'ran')",
                            "BEGIN; UPDATE w SET v = 'x'");
            }),
            std::string("DuckDB execute failed: ") + kOpenTransactionRefused);
  EXPECT_TRUE(con->IsAutoCommit());
  EXPECT_EQ(engine.query("SELECT count(*) AS n FROM w WHERE v IN ('bad', 'x', 'ran')", 0).rows.at(0),
            "{\"n\":0}");
}

}  // namespace
}  // namespace quib_rev
