// Streaming cursors: paging, names, limits, handles, concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine_test_util.h"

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

// A page also ends at the first chunk boundary at which its rows take
// QUIB_REV_PAGE_MAX_BYTES (64 MiB by default): a caller asking for huge pages
// gets pages of bounded size and loops until done, as it always does.
// Rows here take about 109 bytes, so a chunk of 2048 rows about 223 KB.
TEST(Cursor, PagesEndAtTheByteBudget) {
  struct Case {
    const char* setting;
    Sizes want;
  } cases[] = {
      {"500000", {{6144, false}, {6144, false}, {6144, false}, {1568, true}}},  // 3 chunks > 500 KB
      // A page that ends where the data ends is not done; an empty one follows.
      {"1", {{2048, false}, {2048, false}, {2048, false}, {2048, false}, {2048, false},
             {2048, false}, {2048, false}, {2048, false}, {2048, false}, {1568, false}, {0, true}}},
      {"abc", {{20000, true}}},  // unusable: the default
      {"0", {{20000, true}}},
      {nullptr, {{20000, true}}},
  };
  Engine e("", "SET GLOBAL threads = 1");
  for (const Case& c : cases) {
    EnvGuard budget("QUIB_REV_PAGE_MAX_BYTES", c.setting);
    EXPECT_EQ(page_sizes(e, "SELECT repeat('x', 100) AS s FROM range(20000)", {99999999999}), c.want)
        << (c.setting ? c.setting : "(unset)");
  }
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
// closed at the next cursor call: its slot is free and its handle unknown.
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
  BxmlWriter w(page.columns);
  for (const auto& row : page.rows) {
    w.begin_row();
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i]) {
        w.add_cell(i, row[i]->data(), row[i]->size());
      } else {
        w.add_cell(i, nullptr, 0);
      }
    }
    w.end_row();
  }
  EXPECT_TRUE(w.finish() == p.xdata);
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
