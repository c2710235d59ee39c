// The engine after an I/O failure of its database file (a full disk): it
// answers nothing from that state, keeps every committed row in the file, and
// its start-up writes nothing when the bookkeeping objects already stand.
// Runs on a small tmpfs; skipped when it cannot be mounted (not root). The
// same for a database DuckDB itself invalidated (no tmpfs needed).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "common/tmpfs_mount.h"
#include "duckdb.hpp"
#include "duckdb/main/valid_checker.hpp"
#include "engine/engine.h"
#include "engine_test_util.h"

namespace quib_rev {
namespace {

using quib_test::TmpfsMount;
using test::EnvGuard;
using test::error_of;

#define REQUIRE_TMPFS(fs)                                          \
  if (!(fs).available()) GTEST_SKIP() << "skipped: " << (fs).reason()

std::int64_t count_of(Engine& e, const std::string& table) {
  auto r = e.query("SELECT count(*) AS c FROM " + table, 0);
  const std::string& row = r.rows.at(0);  // {"c":N}
  return std::stoll(row.substr(row.find(':') + 1));
}

const char* const kBatch =
    "INSERT INTO t SELECT range, md5(range::VARCHAR) || md5((range + 1)::VARCHAR) FROM range(100000)";

// Inserts batches until one fails; returns the rows committed before and the
// failure's text.
std::pair<std::int64_t, std::string> insert_until_full(Engine& e) {
  std::int64_t committed = 0;
  for (int i = 0; i < 200; ++i) {
    std::string error = error_of([&] { e.query(kBatch, 0); });
    if (error != "(no error)") return {committed, error};
    committed += 100000;
  }
  return {committed, "(disk never filled)"};
}

TEST(EngineIoFailure, AFullDiskStopsTheDatabaseAndTheFileKeepsEveryCommittedRow) {
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  TmpfsMount fs("24m");
  REQUIRE_TMPFS(fs);
  const std::string path = fs.file("full.duckdb");
  std::int64_t committed = 0;
  {
    Engine e(path, "");
    e.query("CREATE TABLE t (i BIGINT, s VARCHAR)", 0);
    e.query("CREATE TABLE small AS SELECT range AS i FROM range(3)", 0);
    // Open across the failure; it reads no table, so it holds no table lock
    // that the checkpoints of the inserts would wait for.
    const OpenCursorResult cursor = e.open_cursor("SELECT * FROM range(3)");
    EXPECT_EQ(e.io_failure(), "");

    auto [rows, failure] = insert_until_full(e);
    committed = rows;
    ASSERT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    ASSERT_GT(committed, 0);

    // From now on every kind of work is refused, naming the failure.
    EXPECT_NE(e.io_failure().find("No space left on device"), std::string::npos);
    const std::string prefix = "DuckDB database stopped after an I/O failure of its file: ";
    for (const std::string& error :
         {error_of([&] { e.query("SELECT count(*) FROM t", 0); }),
          error_of([&] { e.query("SELECT 42", 0); }),
          error_of([&] { e.open_cursor("SELECT * FROM small"); }),
          error_of([&] { e.fetch(cursor.handle, 10); }),
          error_of([&] { e.connect(); })}) {
      EXPECT_TRUE(test::starts_with(error, prefix)) << error;
      EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    }
  }
  // A restart on the still full disk opens the file (start-up writes
  // nothing) and finds every committed row.
  Engine again(path, "");
  EXPECT_EQ(again.io_failure(), "");
  EXPECT_EQ(count_of(again, "t"), committed);
  EXPECT_EQ(count_of(again, "small"), 3);
}

// Space freed after the failure (an operator deletes a file while the server
// still runs): closing the failed engine must not write its state in memory
// over the file, which a checkpoint at close could now do. The next start
// finds every committed row.
TEST(EngineIoFailure, FreedSpaceLetsNothingOfTheFailedStateReachTheFile) {
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  TmpfsMount fs("32m");
  REQUIRE_TMPFS(fs);
  {  // 8 MB the operator can free later
    std::FILE* f = std::fopen(fs.file("filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  const std::string path = fs.file("db.duckdb");
  std::int64_t committed = 0;
  {
    Engine e(path, "");
    e.query("CREATE TABLE t (i BIGINT, s VARCHAR)", 0);
    auto [rows, failure] = insert_until_full(e);
    committed = rows;
    ASSERT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    ASSERT_GT(committed, 0);
    fs.remove("filler");
  }
  Engine again(path, "");
  EXPECT_EQ(count_of(again, "t"), committed);
}

TEST(EngineIoFailure, FailuresOfOtherFilesLeaveTheDatabaseSound) {
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  TmpfsMount fs("4m");
  REQUIRE_TMPFS(fs);
  test::ScratchDir dir;  // the database lives off the full file system
  Engine e(dir.file("db.duckdb"), "");
  e.query("CREATE TABLE t AS SELECT range AS i FROM range(10)", 0);
  fs.fill("filler");
  const std::string cases[] = {
      "COPY (SELECT range, md5(range::VARCHAR) FROM range(200000)) TO '" + fs.file("out.csv") + "'",
      "SELECT * FROM read_csv('" + fs.file("missing.csv") + "')",
      "ATTACH '" + fs.file("other.duckdb") + "' AS other; "
      "CREATE TABLE other.x AS SELECT range FROM range(500000)",
  };
  for (const std::string& sql : cases) {
    EXPECT_NE(error_of([&] { e.query(sql, 0); }), "(no error)") << sql;
    EXPECT_EQ(e.io_failure(), "") << sql;
    EXPECT_EQ(count_of(e, "t"), 10) << sql;
  }
}

TEST(EngineIoFailure, StartUpWritesNothingWhenTheBookkeepingStandsAndMendsAChangedView) {
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  TmpfsMount fs("8m");
  REQUIRE_TMPFS(fs);
  const std::string path = fs.file("db.duckdb");
  { Engine first(path, ""); }
  fs.fill("filler");
  {
    Engine on_full_disk(path, "");  // would fail if start-up wrote anything
    EXPECT_EQ(count_of(on_full_disk, "quib_rev_run_stats"), 0);
    // A changed definition is not kept: the next start redefines the view.
    EXPECT_NE(error_of([&] {
                on_full_disk.query("CREATE OR REPLACE VIEW quib_rev_run_stats AS SELECT 1 AS x", 0);
              }),
              "(no error)");
  }
  fs.remove("filler");
  {
    Engine e(path, "");
    e.query("CREATE OR REPLACE VIEW quib_rev_run_stats AS SELECT 1 AS x", 0);
  }
  Engine mended(path, "");
  auto r = mended.query("SELECT * FROM quib_rev_run_stats LIMIT 0", 0);
  ASSERT_FALSE(r.columns.empty());
  EXPECT_EQ(r.columns[0].name, "run_id");
  EXPECT_EQ(r.columns.back().name, "error_text");
}

// ---------------------------------------------------------------------------
// A database DuckDB itself invalidated

// The text a handler reports for the exception 'fn' throws.
std::string reported_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return readable_error_text(e);
  }
  return "(no error)";
}

// DuckDB takes a fatal error (here its own checkpoint abort, a debug setting
// that raises one) as the end of its database and invalidates it. The engine
// stops as after an I/O failure of its file: the work that hit it throws
// DuckDB's first line (the handler reports the stop for it), every later
// one the stop, no text carries DuckDB's stack trace, and the file keeps
// every committed row.
TEST(EngineInvalidated, AFatalErrorStopsTheDatabaseAndTheFileKeepsEveryCommittedRow) {
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  test::ScratchDir dir;
  const std::string path = dir.file("db.duckdb");
  const std::string fatal =
      "FATAL Error: Failed to create checkpoint because of error: Checkpoint aborted before header "
      "write because of PRAGMA checkpoint_abort flag";
  {
    Engine e(path, "");
    e.query("CREATE TABLE t AS SELECT range AS i FROM range(1000)", 0);
    e.query("CREATE TABLE s (k INTEGER)", 0);
    const OpenCursorResult cursor = e.open_cursor("SELECT * FROM range(3)");
    e.query("SET GLOBAL debug_checkpoint_abort = 'before_header'", 0);
    EXPECT_EQ(reported_error_of([&] { e.query("CHECKPOINT", 0); }), "DuckDB query failed: " + fatal);

    const std::string stopped = "DuckDB database stopped after a fatal error: " + fatal;
    EXPECT_EQ(e.stopped(), stopped);
    EXPECT_EQ(e.io_failure(), fatal);
    for (const std::string& error :
         {reported_error_of([&] { e.query("SELECT count(*) FROM t", 0); }),
          reported_error_of([&] { e.query_array("SELECT 42", 10); }),
          reported_error_of([&] { e.open_cursor("SELECT * FROM t"); }),
          reported_error_of([&] { e.fetch(cursor.handle, 10); }),
          reported_error_of([&] { e.ingest_rows("s", "[{\"k\":1}]", IngestMode::Insert, {}, "", "", ""); }),
          reported_error_of([&] { e.snapshot_merge("s", "t", {"k"}); }),
          reported_error_of([&] { e.connect(); })}) {
      EXPECT_EQ(error, stopped);
    }
  }
  Engine again(path, "");
  EXPECT_EQ(again.stopped(), "");
  EXPECT_EQ(count_of(again, "t"), 1000);
}

// An invalidation that no statement's end reported (DuckDB invalidates in
// the middle of planning, or in a thread of its own) is seen before the next
// work starts; the kept text is the message's first line. DuckDB invalidates
// with an error's raw message, which for an internal error carries its note
// on assertion failures and its stack trace on the lines below, without the
// "INTERNAL Error: " that marks them elsewhere.
TEST(EngineInvalidated, AnInvalidationNoStatementReportedIsSeenByTheNextCall) {
  const char* const stopped =
      "DuckDB database stopped after a fatal error: Unaligned fetch in validity and main column "
      "data for update";
  for (const char* message :
       {"Unaligned fetch in validity and main column data for update\n\n"
        "Stack Trace:\n/usr/lib/libduckdb.so(+0x1234) [0x7f]\n",
        "Unaligned fetch in validity and main column data for update\nThis error signals an "
        "assertion failure within DuckDB.\nFor more information, see "
        "https://duckdb.org/docs/stable/dev/internal_errors\n\nStack Trace:\n"
        "/usr/lib/libduckdb.so(+0x1234) [0x7f]\n",
        "Unaligned fetch in validity and main column data for update\nsecond line\n"}) {
    SCOPED_TRACE(message);
    Engine e("", "");
    EXPECT_EQ(e.stopped(), "");
    duckdb::ValidChecker::Invalidate(*e.db->instance, message);
    EXPECT_EQ(error_of([&] { e.query("SELECT 1", 0); }), stopped);
    EXPECT_EQ(e.stopped(), stopped);
  }
}

// What DuckDB appends to an internal or fatal error stays out of every text
// the server reports: its first line is kept. Other errors keep every line.
TEST(EngineInvalidated, DuckDbsFirstLineOfAnInternalOrFatalError) {
  const struct {
    const char* error;
    const char* kept;
  } cases[] = {
      {"DuckDB query failed: INTERNAL Error: Unaligned fetch in validity and main column data for "
       "update\nThis error signals an assertion failure within DuckDB. This usually occurs due to "
       "unexpected conditions or errors in the program's logic.\nFor more information, see "
       "https://duckdb.org/docs/stable/dev/internal_errors\n\nStack Trace:\n"
       "/opt/lib/libduckdb.so(_ZN6duckdb9ExceptionC2E+0x5d) [0x7f0a]\n",
       "DuckDB query failed: INTERNAL Error: Unaligned fetch in validity and main column data for "
       "update"},
      {"FATAL Error: Failed: database has been invalidated because of a previous fatal error. The "
       "database must be restarted prior to being used again.\nOriginal error: \"INTERNAL Error: "
       "x\n\nStack Trace:\n/opt/lib/libduckdb.so(+0x1) [0x2]\n\"",
       "FATAL Error: Failed: database has been invalidated because of a previous fatal error. The "
       "database must be restarted prior to being used again."},
      {"TransactionContext Error: Failed to commit: INTERNAL Error: y\nThis error signals",
       "TransactionContext Error: Failed to commit: INTERNAL Error: y"},
      {"Checkpoint aborted\r\n\nStack Trace:\n/a/b.so\n", "Checkpoint aborted"},
      {"DuckDB query failed: Binder Error: Referenced column \"x\" not found\n\nLINE 1: SELECT x\n"
       "               ^",
       "DuckDB query failed: Binder Error: Referenced column \"x\" not found\n\nLINE 1: SELECT x\n"
       "               ^"},
      {"Conversion Error: Could not convert string 'a' to INT32", "Conversion Error: Could not convert "
                                                                   "string 'a' to INT32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_stack_trace(c.error), c.kept) << c.error;
    EXPECT_EQ(readable_error_text(std::runtime_error(c.error)), c.kept) << c.error;
  }
}

}  // namespace
}  // namespace quib_rev
