// Streaming cursors: paging, names, limits, handles, concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "engine/reading/cursor.h"
#include "engine/engine.h"
#include "engine/engine_test_util.h"

namespace quib_rev {
namespace {

using test::EnvGuard;
using test::error_of;
using test::starts_with;

struct Page {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

Page decode(const CursorPage& page) {
  Page p;
  if (page.xdata.empty()) return p;
  read_bxml_table(
      page.xdata, [&](const std::vector<std::string>& c) { p.columns = c; },
      [&](const std::vector<BxmlCell>& cells) {
        std::vector<std::optional<std::string>> row;
        for (const auto& c : cells) row.push_back(c ? std::optional<std::string>(std::string(*c)) : std::nullopt);
        p.rows.push_back(std::move(row));
      });
  return p;
}

// Page sizes (fetched, done) of a whole cursor.
std::vector<std::pair<std::int64_t, bool>> page_sizes(Engine& e, const std::string& sql,
                                                      std::vector<std::int64_t> asks) {
  OpenCursorResult c = e.open_cursor(sql);
  std::vector<std::pair<std::int64_t, bool>> out;
  for (std::size_t i = 0; i < 20; ++i) {
    CursorPage p = e.fetch(c.handle, asks[std::min(i, asks.size() - 1)]);
    out.emplace_back(p.fetched, p.done);
    EXPECT_EQ(p.xdata.empty(), p.fetched == 0);
    if (p.done) break;
  }
  e.close_cursor(c.handle);
  return out;
}

using Sizes = std::vector<std::pair<std::int64_t, bool>>;

TEST(Cursor, PagesAreWholeChunks) {
  Engine e("", "SET GLOBAL threads = 1");
  EXPECT_EQ(page_sizes(e, "SELECT * FROM range(10000)", {8192}),
            (Sizes{{8192, false}, {1808, true}}));
  EXPECT_EQ(page_sizes(e, "SELECT * FROM range(8192)", {8192}),
            (Sizes{{8192, false}, {0, true}}));
  EXPECT_EQ(page_sizes(e, "SELECT * FROM range(20000)", {5000}),
            (Sizes{{6144, false}, {6144, false}, {6144, false}, {1568, true}}));
  // The first fetch fixes the page size for the cursor's life. The third
  // page ends where the data ends without noticing it: an empty page follows.
  EXPECT_EQ(page_sizes(e, "SELECT * FROM range(5000)", {100, 5000}),
            (Sizes{{2048, false}, {2048, false}, {904, false}, {0, true}}));
  EXPECT_EQ(page_sizes(e, "SELECT * FROM range(0)", {8192}), (Sizes{{0, true}}));
}

// A page also ends at the first row at which its rows take
// QUIB_REV_PAGE_MAX_BYTES (64 MiB by default), inside a chunk if need be;
// the rest of the chunk begins the next page, and the row count is looked
// at only where a chunk ends. A caller asking for huge pages gets pages of
// bounded size and loops until done, as it always does. Every row here
// takes 110 bytes (a page's first row 9 more: the name definitions), so a
// chunk of 2048 rows takes 225,280.
TEST(Cursor, PagesEndAtTheByteBudget) {
  struct Case {
    const char* setting;
    std::int64_t rows, ask;
    Sizes want;
  } cases[] = {
      // 4546 rows reach 500,000 bytes: pages end inside the third chunk.
      {"500000", 10000, 99999999999, {{4546, false}, {4546, false}, {908, true}}},
      // 1364 rows reach 150,000 bytes; the 684 left of each chunk make a page
      // of their own, because 500 rows are asked for and their chunk ends.
      {"150000", 10000, 500,
       {{1364, false}, {684, false}, {1364, false}, {684, false}, {1364, false}, {684, false},
        {1364, false}, {684, false}, {1364, false}, {444, true}}},
      // One row is always taken. A page that ends where the data ends is not
      // done; an empty one follows.
      {"1", 3, 99999999999, {{1, false}, {1, false}, {1, false}, {0, true}}},
      {"abc", 10000, 99999999999, {{10000, true}}},  // unusable: the default
      {"0", 10000, 99999999999, {{10000, true}}},
      {nullptr, 10000, 99999999999, {{10000, true}}},
  };
  Engine e("", "SET GLOBAL threads = 1");
  for (const Case& c : cases) {
    const std::string label = c.setting ? c.setting : "(unset)";
    EnvGuard budget("QUIB_REV_PAGE_MAX_BYTES", c.setting);
    OpenCursorResult cur = e.open_cursor("SELECT lpad(i::VARCHAR, 100, '0') AS s FROM range(" +
                                         std::to_string(c.rows) + ") t(i)");
    Sizes sizes;
    std::int64_t next = 0;  // every row once, in order, across the cuts
    for (int i = 0; i < 30; ++i) {
      CursorPage p = e.fetch(cur.handle, c.ask);
      sizes.emplace_back(p.fetched, p.done);
      for (const auto& row : decode(p).rows) {
        ASSERT_EQ(row[0], std::string(100 - std::to_string(next).size(), '0') + std::to_string(next))
            << label;
        ++next;
      }
      if (p.done) break;
    }
    e.close_cursor(cur.handle);
    EXPECT_EQ(sizes, c.want) << label;
    EXPECT_EQ(next, c.rows) << label;
  }
}

// Registers a function of one BIGINT on the engine's database, for every
// connection.
void add_function(Engine& e, const std::string& name, duckdb::scalar_function_t fn) {
  auto con = e.connect();
  con->CreateVectorizedFunction(name, {duckdb::LogicalType::BIGINT}, duckdb::LogicalType::BIGINT,
                                std::move(fn));
}

// The read-ahead stops once the chunks it holds reach its budget (one chunk
// may cross it), counting the bytes of texts at any depth of nesting and the
// chunk the page reader is working on.
TEST(CursorMemory, ReadAheadCountsTextsInsideListsStructsAndMaps) {
  constexpr std::size_t kBudget = 1u << 20;
  constexpr std::size_t kText = 1000;  // bytes of text per row
  const std::string text = "repeat(chr(65 + (i % 26)::INTEGER), 1000)";
  const std::vector<std::string> shapes = {
      text,
      "[" + text + "]",
      "{'a': " + text + "}",
      "MAP {'k': " + text + "}",
      "[{'a': [" + text + "]}]",
      "[" + text + "]::VARCHAR[1]",
  };
  Engine e("", "");
  for (const std::string& shape : shapes) {
    std::shared_ptr<duckdb::Connection> con = e.connect();
    ChunkReadAhead ahead(con, con->SendQuery("SELECT i, " + shape + " AS v FROM range(100000) t(i)"),
                         kBudget);
    while (!ahead.backlog().waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const ChunkReadAhead::Backlog held = ahead.backlog();
    EXPECT_GT(held.rows, 0u) << shape;
    EXPECT_LE(held.rows * kText, kBudget + 2048 * kText) << shape << ": " << held.rows << " rows";
    // The chunk the page reader holds still counts: taking it makes no room.
    ASSERT_NE(ahead.next().chunk, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!ahead.backlog().waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t after = ahead.backlog().rows;
    EXPECT_LE(after * kText, kBudget + 2048 * kText) << shape << ": " << after << " rows in hand";
  }
}

// Rows a query has computed, counted by a function it calls.
std::atomic<std::int64_t> g_rows_made{0};

// The rows made once the query has come to rest (nothing more for half a
// second): those not yet handed out in pages are what the open cursor holds.
std::int64_t rows_made_at_rest() {
  std::int64_t seen = -1;
  int still = 0;
  while (still < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t now = g_rows_made.load();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
  return seen;
}

// An open cursor over wide rows holds a bounded number of bytes before and
// between fetches: its read-ahead, DuckDB's own buffer (whose count of a
// chunk leaves out long texts), the prefetched page and the chunk being cut
// into pages. Rows take 2,000 bytes here, a chunk about 4 MB; DuckDB left
// to itself buffers some twenty such chunks.
TEST(CursorMemory, AnOpenCursorHoldsBoundedBytesWhateverTheRowWidth) {
  constexpr std::int64_t kRowBytes = 2000;
  constexpr std::int64_t kChunk = 2048;
  // Read-ahead (8 MiB: about two chunks, plus the one that crosses it),
  // DuckDB's buffer and the chunk its query works on, with room to spare:
  // eight chunks, about 33 MB.
  constexpr std::int64_t kMostRowsHeld = 8 * kChunk;
  Engine e("", "");
  add_function(e, "quib_test_made", [](duckdb::DataChunk& args, duckdb::ExpressionState&,
                                       duckdb::Vector& out) {
    g_rows_made += static_cast<std::int64_t>(args.size());
    out.Reference(args.data[0]);
  });
  EnvGuard budget("QUIB_REV_PAGE_MAX_BYTES", "4000000");  // pages of 2,000 rows
  g_rows_made = 0;
  OpenCursorResult c = e.open_cursor(
      "SELECT quib_test_made(i) AS i, repeat('x', " + std::to_string(kRowBytes) +
      ") AS s FROM range(100000000) t(i)");
  EXPECT_LE(rows_made_at_rest(), kMostRowsHeld) << "before the first fetch";
  std::int64_t fetched = 0;
  for (int i = 0; i < 3; ++i) {
    CursorPage p = e.fetch(c.handle, 1000000);
    fetched += p.fetched;
    ASSERT_LT(p.fetched, 2100);
    EXPECT_LE(rows_made_at_rest() - fetched, kMostRowsHeld + p.fetched) << "after fetch " << i;
  }
  e.close_cursor(c.handle);
}

// A query function that holds its query at a chosen row until the test lets
// it go, the query is interrupted (when it heeds interruptions), or a minute
// has passed, so that a fault shows as a failed expectation, not a hang.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t hold_at = 0;
  bool heed_interrupt = true;
  bool released = false;
  bool holding = false;
  bool interrupted = false;  // it let go because the query was interrupted
  bool gave_up = false;      // it let go after a minute

  void reset(std::int64_t at, bool heed) {
    std::lock_guard<std::mutex> lock(mutex);
    hold_at = at;
    heed_interrupt = heed;
    released = holding = interrupted = gave_up = false;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  // Waits (at most a minute) until 'done' holds; returns whether it does.
  template <typename Pred>
  bool wait(Pred done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(1), done);
  }
};
Gate g_gate;

void gate_rows(duckdb::DataChunk& args, duckdb::ExpressionState& state, duckdb::Vector& out) {
  args.Flatten();
  const auto* v = duckdb::FlatVector::GetData<std::int64_t>(args.data[0]);
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  bool hold = false;
  for (duckdb::idx_t r = 0; r < args.size(); ++r) hold = hold || v[r] >= g_gate.hold_at;
  if (hold) {
    duckdb::ClientContext& context = state.GetContext();
    g_gate.holding = !g_gate.released;
    g_gate.changed.notify_all();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!g_gate.released) {
      if (g_gate.heed_interrupt && context.interrupted) {
        g_gate.interrupted = true;
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        g_gate.gave_up = true;
        g_gate.released = true;  // once: the query runs on from here
        break;
      }
      g_gate.changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    g_gate.holding = false;
    g_gate.changed.notify_all();
  }
  lock.unlock();
  out.Reference(args.data[0]);
}

// The gate holds the query at row 500,000, inside the second page: the
// first fetch returns, and the prefetch of the next page waits for a chunk
// the query is stuck on.
std::string open_held_cursor(Engine& e, bool heed) {
  g_gate.reset(500000, heed);
  add_function(e, "quib_test_gate", gate_rows);
  OpenCursorResult c = e.open_cursor("SELECT quib_test_gate(i) AS i FROM range(1000000) t(i)");
  EXPECT_EQ(e.fetch(c.handle, 400000).fetched, 401408);  // 196 chunks
  EXPECT_TRUE(g_gate.wait([] { return g_gate.holding; }));
  return c.handle;
}

// CLOSE interrupts the cursor's read before it waits for it: a read stuck
// on a slow query ends at once instead of running on.
TEST(CursorClosing, CloseInterruptsTheReadBeforeWaitingForIt) {
  EnvGuard idle("QUIB_REV_CURSOR_IDLE_S", nullptr);
  Engine e("", "");
  const std::string handle = open_held_cursor(e, true);
  e.close_cursor(handle);
  std::lock_guard<std::mutex> lock(g_gate.mutex);
  EXPECT_TRUE(g_gate.interrupted);
  EXPECT_FALSE(g_gate.gave_up);
  g_gate.released = true;
}

// An idle cursor is closed on time by the engine itself, with no cursor
// call to notice it, and its read is interrupted.
TEST(CursorClosing, IdleCursorsAreClosedOnTimeWithoutAnyCall) {
  EnvGuard idle("QUIB_REV_CURSOR_IDLE_S", "1");
  Engine e("", "");
  const std::string handle = open_held_cursor(e, true);
  EXPECT_TRUE(g_gate.wait([] { return !g_gate.holding; }));
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    EXPECT_TRUE(g_gate.interrupted);
    EXPECT_FALSE(g_gate.gave_up);
    g_gate.released = true;
  }
  EXPECT_EQ(error_of([&] { e.fetch(handle, 10); }), "unknown cursor handle: " + handle);
}

// Closing an idle cursor never makes an unrelated call wait for that
// cursor's read, even a read that does not heed the interruption (a system
// call that blocks): the call returns while the read is still stuck.
TEST(CursorClosing, AnUnrelatedCallNeverWaitsForAnIdleCursorsRead) {
  EnvGuard idle("QUIB_REV_CURSOR_IDLE_S", nullptr);  // 30 minutes while it opens
  Engine e("", "");
  const std::string handle = open_held_cursor(e, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ::setenv("QUIB_REV_CURSOR_IDLE_S", "1", 1);  // read at every cursor call: it is idle now
  OpenCursorResult other = e.open_cursor("SELECT 1 AS one");
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    EXPECT_TRUE(g_gate.holding) << "the call waited for the idle cursor's read";
    EXPECT_FALSE(g_gate.gave_up);
  }
  g_gate.release();
  EXPECT_EQ(e.fetch(other.handle, 10).fetched, 1);
  EXPECT_EQ(error_of([&] { e.fetch(handle, 10); }), "unknown cursor handle: " + handle);
  e.close_cursor(other.handle);
}

// A statement without a result set runs, answers a cursor that is done at
// once and takes none of the 64 slots; empty SQL is refused.
TEST(Cursor, StatementsWithoutRowsTakeNoSlotAndEmptySqlIsRefused) {
  Engine e("", "");
  for (const char* sql : {"", "   \n\t", ";", "-- nothing"}) {
    EXPECT_TRUE(starts_with(error_of([&] { e.open_cursor(sql); }), "DuckDB query failed: ")) << sql;
  }
  std::vector<std::string> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(e.open_cursor("SELECT 1").handle);
  OpenCursorResult ddl = e.open_cursor("CREATE TABLE t (i INTEGER)");
  OpenCursorResult insert = e.open_cursor("INSERT INTO t VALUES (1), (2)");
  EXPECT_TRUE(ddl.columns.empty());
  for (const OpenCursorResult& c : {ddl, insert}) {
    for (int i = 0; i < 2; ++i) {
      CursorPage p = e.fetch(c.handle, 8192);
      EXPECT_TRUE(p.done);
      EXPECT_EQ(p.fetched, 0);
      EXPECT_TRUE(p.xdata.empty());
    }
    e.close_cursor(c.handle);
  }
  EXPECT_EQ(e.query("SELECT count(*) AS c FROM t", 0).rows, std::vector<std::string>{"{\"c\":2}"});
  EXPECT_EQ(error_of([&] { e.open_cursor("SELECT 1"); }), "too many open cursors");
}

// A cursor neither opened nor fetched for QUIB_REV_CURSOR_IDLE_S seconds is
// closed, at the latest by the next cursor call (the setting is read at
// every call): its slot is free and its handle unknown.
TEST(Cursor, IdleCursorsAreClosed) {
  EnvGuard idle("QUIB_REV_CURSOR_IDLE_S", nullptr);  // 30 minutes while they open
  Engine e("", "");
  std::vector<std::string> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(e.open_cursor("SELECT * FROM range(1000000)").handle);
  EXPECT_EQ(e.fetch(handles[0], 2048).fetched, 2048);  // leaves a prefetch running
  EXPECT_EQ(error_of([&] { e.open_cursor("SELECT 1"); }), "too many open cursors");
  ::setenv("QUIB_REV_CURSOR_IDLE_S", "1", 1);  // read at every cursor call
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  OpenCursorResult fresh = e.open_cursor("SELECT 1");
  EXPECT_EQ(fresh.handle, "cur_65");
  for (const std::string& h : {handles[0], handles[63]}) {
    EXPECT_EQ(error_of([&] { e.fetch(h, 10); }), "unknown cursor handle: " + h);
  }
  EXPECT_EQ(e.fetch(fresh.handle, 10).fetched, 1);
}

// A SELECT is read in the table's order, whatever the server's setting lets
// other results do, on as many DuckDB threads as the machine has; a
// statement of another kind runs with the server's setting.
TEST(Cursor, SelectsAreReadInTableOrder) {
  Engine e("", "");
  e.query("CREATE TABLE t AS SELECT i FROM range(1000000) t(i)", 0);  // eight row groups
  OpenCursorResult c = e.open_cursor("SELECT rowid AS r, i FROM t");
  std::int64_t next = 0;
  bool in_order = true;
  while (true) {
    CursorPage p = e.fetch(c.handle, 100000);
    for (const auto& row : decode(p).rows) {
      in_order = in_order && row[0] == std::to_string(next);
      ++next;
    }
    if (p.done) break;
  }
  e.close_cursor(c.handle);
  EXPECT_EQ(next, 1000000);
  EXPECT_TRUE(in_order);

  const std::string setting = "current_setting('preserve_insertion_order') AS kept";
  OpenCursorResult select = e.open_cursor("SELECT " + setting);
  EXPECT_EQ(decode(e.fetch(select.handle, 10)).rows[0][0], "true");
  e.close_cursor(select.handle);
  e.close_cursor(e.open_cursor("CREATE TABLE s AS SELECT " + setting).handle);
  EXPECT_EQ(e.query("SELECT kept FROM s", 0).rows, std::vector<std::string>{"{\"kept\":false}"});
}

TEST(Cursor, ExhaustedCursorKeepsAnsweringEmptyDonePages) {
  Engine e("", "");
  OpenCursorResult c = e.open_cursor("SELECT * FROM range(8192)");
  EXPECT_EQ(e.fetch(c.handle, 8192).fetched, 8192);
  for (int i = 0; i < 3; ++i) {
    CursorPage p = e.fetch(c.handle, 8192);
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.fetched, 0);
    EXPECT_TRUE(p.xdata.empty());
  }
  e.close_cursor(c.handle);
}

TEST(Cursor, PageContentsRoundTripThroughTheReader) {
  Engine e("", "");
  OpenCursorResult c = e.open_cursor(
      "SELECT i AS \"order-date\", 'v' || i AS s, CASE WHEN i % 3 = 0 THEN NULL "
      "WHEN i % 3 = 1 THEN '' ELSE 'ä' END AS maybe, DATE '2024-01-01' + i::INTEGER AS d, "
      "(i / 4)::DECIMAL(15,2) AS dec, NULL::INTEGER AS n "
      "FROM range(3000) t(i) ORDER BY i");
  ASSERT_EQ(c.columns.size(), 6u);
  EXPECT_EQ(c.handle, "cur_1");
  std::vector<std::string> want_names = {"ORDER_DATE", "S", "MAYBE", "D", "DEC", "N"};
  std::vector<std::string> want_types = {"BIGINT", "VARCHAR", "VARCHAR", "DATE", "DECIMAL(15,2)", "INTEGER"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(c.columns[i].name, want_names[i]);
    EXPECT_EQ(c.columns[i].type, want_types[i]);
  }
  CursorPage p = e.fetch(c.handle, 10000);
  ASSERT_TRUE(p.done);
  ASSERT_EQ(p.fetched, 3000);
  Page page = decode(p);
  EXPECT_EQ(page.columns, want_names);
  ASSERT_EQ(page.rows.size(), 3000u);
  using O = std::optional<std::string>;
  EXPECT_EQ(page.rows[0], (std::vector<O>{O("0"), O("v0"), std::nullopt, O("2024-01-01"), O("0.00"), std::nullopt}));
  // NULL and empty VARCHAR are written alike.
  EXPECT_EQ(page.rows[1], (std::vector<O>{O("1"), O("v1"), std::nullopt, O("2024-01-02"), O("0.25"), std::nullopt}));
  EXPECT_EQ(page.rows[2][2], O("ä"));
  EXPECT_EQ(page.rows[2999][0], O("2999"));
  e.close_cursor(c.handle);
}

// A page is put together from chunks encoded apart; the document must be
// byte for byte what one writer makes of the same rows: wide tables (two-byte
// name indices), NULL and empty cells, texts of several chunks with
// multi-byte characters, more than one chunk per page.
TEST(Cursor, PagesAreTheDocumentOneWriterWrites) {
  Engine e("", "");
  std::string sql = "SELECT ";
  for (int i = 0; i < 130; ++i) {
    if (i > 0) sql += ", ";
    switch (i % 5) {
      case 0: sql += "NULL::VARCHAR"; break;
      case 1: sql += "''"; break;
      case 2: sql += "CASE WHEN r % 2 = 0 THEN repeat('\xC3\xA4', 700 + r % 3) END"; break;
      case 3: sql += "r * " + std::to_string(i); break;
      default: sql += "'x' || r"; break;
    }
    sql += " AS c" + std::to_string(i);
  }
  sql += " FROM range(3000) t(r) ORDER BY r";
  auto rewrite = [](const Page& page) { return test::write_doc(page.columns, page.rows); };
  OpenCursorResult c = e.open_cursor(sql);
  CursorPage p = e.fetch(c.handle, 10000);
  e.close_cursor(c.handle);
  ASSERT_EQ(p.fetched, 3000);
  Page page = decode(p);
  ASSERT_EQ(page.rows.size(), 3000u);
  std::string a700;
  for (int k = 0; k < 700; ++k) a700 += "\xC3\xA4";
  EXPECT_EQ(page.rows[0][2], a700);
  EXPECT_EQ(page.rows[1][2], std::nullopt);
  EXPECT_EQ(page.rows[0][1], std::nullopt);  // empty text: no text
  EXPECT_EQ(page.rows[2999][129], "x2999");
  EXPECT_TRUE(rewrite(page) == p.xdata);

  // Pages cut by the byte budget inside chunks and parts (rows take about
  // 37 KB): each is the document of its rows, and together they hold the
  // same rows in the same order.
  EnvGuard budget("QUIB_REV_PAGE_MAX_BYTES", "700000");
  OpenCursorResult cut = e.open_cursor(sql);
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < 1000; ++i) {
    CursorPage part = e.fetch(cut.handle, 10000);
    Page decoded = decode(part);
    if (part.fetched > 0) {
      EXPECT_TRUE(rewrite(decoded) == part.xdata) << "page " << i;
    }
    rows.insert(rows.end(), decoded.rows.begin(), decoded.rows.end());
    if (part.done) break;
  }
  e.close_cursor(cut.handle);
  EXPECT_TRUE(rows == page.rows);
}

// Pages are encoded in parts of a few hundred rows, each reading its slice of
// a chunk; the texts of every type, NULLs at any row included, must be
// DuckDB's text of the value whichever part the row falls into.
TEST(Cursor, CellTextsAreDuckDbTextsInEveryPart) {
  Engine e("", "");
  const std::vector<std::string> exprs = {
      "CASE WHEN r % 3 = 0 THEN NULL ELSE r END",
      "CASE WHEN r % 7 = 1 THEN NULL ELSE [r, r + 1] END",
      "{'a': r, 'b': 'x' || r}",
      "INTERVAL (r) SECOND",
      "TIME '00:00:00' + INTERVAL (r) SECOND",
      "(r * 1000000000000)::HUGEINT * 1000000",
      "CASE WHEN r % 5 = 2 THEN NULL ELSE DATE '1999-12-31' + r::INTEGER END",
      "TIMESTAMP '2001-02-03 04:05:06.5' + INTERVAL (r) MINUTE",
      "r / 3.0",
      "(r / 7)::DECIMAL(20,3)",
      "(-9223372036854775807 - 1 + r * 1000000007)::BIGINT",
      "(9223372036854775807 - r * 99999989)::BIGINT",
      "18446744073709551615::UBIGINT - r::UBIGINT * 3689348814741910",
      "(-2147483648 + r * 858993)::INTEGER",
      "(-128 + r % 256)::TINYINT",
      "(r * 13)::USMALLINT",
      "(-(r % 1000000) * 1000000007 / 1000)::DECIMAL(18,3)",
      "(-(r % 100)::INTEGER / 100)::DECIMAL(2,2)",
      "TIMESTAMP '1970-01-01' + INTERVAL (r * 1000003) MICROSECOND",
      "CASE WHEN r % 2 = 0 THEN 'text ' || r END"};
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += exprs[i] + " AS v" + std::to_string(i) + ", (" + exprs[i] + ")::VARCHAR AS t" + std::to_string(i);
  }
  sql += " FROM range(5000) t(r) ORDER BY r";
  OpenCursorResult c = e.open_cursor(sql);
  std::int64_t seen = 0;
  while (true) {
    CursorPage p = e.fetch(c.handle, 3000);
    Page page = decode(p);
    for (const auto& row : page.rows) {
      for (std::size_t i = 0; i < exprs.size(); ++i) {
        ASSERT_EQ(row[2 * i], row[2 * i + 1]) << exprs[i] << " at row " << seen;
      }
      ++seen;
    }
    if (p.done) break;
  }
  e.close_cursor(c.handle);
  EXPECT_EQ(seen, 5000);
}

TEST(Cursor, AbapColumnNames) {
  std::string forty(40, 'x');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"order-date", "ORDER_DATE"}, {"_x_", "X"}, {"", "COL"}, {"___", "COL"}, {"1st", "C1ST"},
      {forty, std::string(30, 'X')}, {"ä", "COL"}, {"aä1", "A__1"}, {"9", "C9"},
      {"_" + std::string(31, '1'), "C" + std::string(29, '1')},
  };
  for (const Case& c : cases) EXPECT_EQ(abap_column_name(c.in), c.want) << c.in;

  Engine e("", "");
  auto names = [&](const std::string& sql) {
    OpenCursorResult c = e.open_cursor(sql);
    e.close_cursor(c.handle);
    std::vector<std::string> out;
    for (const auto& col : c.columns) out.push_back(col.name);
    return out;
  };
  using V = std::vector<std::string>;
  std::string thirty(30, 'n');
  EXPECT_EQ(names("SELECT 1 AS id, 2 AS id"), (V{"ID", "ID_2"}));
  EXPECT_EQ(names("SELECT 1 AS " + thirty + ", 2 AS " + thirty),
            (V{std::string(30, 'N'), std::string(28, 'N') + "_2"}));
  EXPECT_EQ(names("SELECT 1 AS a, 2 AS a, 3 AS a"), (V{"A", "A_2", "A_3"}));
  // Generated names never collide with a column's own name.
  EXPECT_EQ(names("SELECT 1 AS a, 2 AS a, 3 AS a_2"), (V{"A", "A_2", "A_2_2"}));
  EXPECT_EQ(names("SELECT 1 AS a, 2 AS a_2, 3 AS a"), (V{"A", "A_2", "A_3"}));
}

TEST(Cursor, HandlesLimitsAndUnknownHandles) {
  Engine e("", "");
  std::vector<std::string> handles;
  for (int i = 1; i <= 64; ++i) {
    OpenCursorResult c = e.open_cursor("SELECT 1");
    EXPECT_EQ(c.handle, "cur_" + std::to_string(i));
    handles.push_back(c.handle);
  }
  EXPECT_EQ(error_of([&] { e.open_cursor("SELECT 1"); }), "too many open cursors");
  e.close_cursor("cur_10");
  EXPECT_EQ(e.open_cursor("SELECT 1").handle, "cur_65");  // a refused open took no number
  EXPECT_EQ(error_of([&] { e.open_cursor("SELECT 1"); }), "too many open cursors");

  e.close_cursor("cur_10");  // twice: silent
  e.close_cursor("cur_999");
  EXPECT_EQ(error_of([&] { e.fetch("cur_10", 10); }), "unknown cursor handle: cur_10");
  EXPECT_EQ(error_of([&] { e.fetch("nope", 10); }), "unknown cursor handle: nope");
  EXPECT_TRUE(starts_with(error_of([&] { e.open_cursor("SELECT * FROM missing"); }),
                          "DuckDB query failed: "));
}

TEST(Cursor, ReadErrorsReachTheFetchThatTakesThePage) {
  Engine e("", "");
  OpenCursorResult c = e.open_cursor(
      "SELECT CASE WHEN i < 3000000 THEN i ELSE error('boom at ' || i) END AS v FROM range(4000000) t(i)");
  std::string err;
  std::int64_t rows = 0;
  for (int i = 0; i < 1000 && err.empty(); ++i) {
    try {
      CursorPage p = e.fetch(c.handle, 8192);
      rows += p.fetched;
      ASSERT_FALSE(p.done) << "the failing query ended as if complete after " << rows << " rows";
    } catch (const std::exception& ex) {
      err = ex.what();
    }
  }
  EXPECT_TRUE(starts_with(err, "DuckDB query failed: ")) << err;
  EXPECT_NE(err.find("boom at"), std::string::npos) << err;
  // The cursor stays registered; further fetches keep failing, close works.
  EXPECT_TRUE(starts_with(error_of([&] { e.fetch(c.handle, 8192); }), "DuckDB query failed: "));
  e.close_cursor(c.handle);
  EXPECT_EQ(error_of([&] { e.fetch(c.handle, 1); }), "unknown cursor handle: " + c.handle);
}

TEST(Cursor, TooManyColumnsAreRefusedAtOpen) {
  Engine e("", "");
  std::string sql = "SELECT ";
  for (int i = 0; i < 4088; ++i) sql += (i ? ", " : "") + std::to_string(i) + " AS c" + std::to_string(i);
  EXPECT_EQ(error_of([&] { e.open_cursor(sql); }), "too many columns for a cursor: 4088 (at most 4087)");
}

// Several threads fetch one cursor while another closes it; then cursors are
// opened, read and closed from many threads at once.
TEST(CursorConcurrency, FetchAndCloseFromManyThreads) {
  Engine e("", "");
  for (int round = 0; round < 5; ++round) {
    OpenCursorResult c = e.open_cursor("SELECT i, 'x' || i AS s FROM range(200000) t(i)");
    std::atomic<std::int64_t> rows{0};
    std::atomic<int> unknown{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          try {
            CursorPage p = e.fetch(c.handle, 2048);
            rows += p.fetched;
            if (p.done) break;
          } catch (const std::runtime_error& ex) {
            EXPECT_TRUE(starts_with(ex.what(), "unknown cursor handle: ")) << ex.what();
            ++unknown;
            break;
          }
        }
      });
    }
    threads.emplace_back([&] { e.close_cursor(c.handle); });
    for (auto& t : threads) t.join();
    EXPECT_LE(rows.load(), 200000);
  }

  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        OpenCursorResult c = e.open_cursor("SELECT * FROM range(" + std::to_string(5000 + t * 100) + ")");
        std::int64_t total = 0;
        while (true) {
          CursorPage p = e.fetch(c.handle, 1000);
          total += p.fetched;
          if (p.done) break;
        }
        if (total != 5000 + t * 100) ++failures;
        e.close_cursor(c.handle);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CursorConcurrency, EngineReleaseWaitsForPendingPrefetches) {
  auto engine = std::make_unique<Engine>("", "");
  for (int i = 0; i < 10; ++i) {
    OpenCursorResult c = engine->open_cursor("SELECT * FROM range(1000000)");
    engine->fetch(c.handle, 2048);  // leaves a prefetch running
  }
  engine.reset();  // must neither crash nor hang
  SUCCEED();
}

}  // namespace
}  // namespace quib_rev
