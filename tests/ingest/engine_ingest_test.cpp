// Ingest and snapshot merge on a real in-memory DuckDB database, checked by
// what the target holds afterwards.
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_test_util.h"
#include "ingest/ingest_test_util.h"

namespace quib_rev {
namespace {

using ingest_test::bxml;
using ingest_test::gzip;
using ingest_test::qubz;
using test::error_of;
using test::ScratchDir;
using test::starts_with;

class Ingest : public ::testing::Test {
 protected:
  Engine engine{"", ""};

  void sql(const std::string& text) { engine.query(text, 0); }
  // The rows of 'select' as their JSON texts joined by blanks.
  std::string rows(const std::string& select) {
    std::string out;
    for (const std::string& r : engine.query(select, 0).rows) out += (out.empty() ? "" : " ") + r;
    return out;
  }
  std::string count(const std::string& table) {
    return engine.query("SELECT count(*) AS n FROM " + table, 0).rows.at(0);
  }
  std::int64_t xdata(const std::string& target, const std::string& package, IngestMode mode,
                     const std::vector<std::string>& keys = {}, const std::string& op = "",
                     const std::string& parquet = "") {
    return engine.ingest_xdata(target, package, mode, keys, parquet, "", "", op);
  }
  std::int64_t json(const std::string& target, const std::string& data, IngestMode mode,
                    const std::vector<std::string>& keys = {}) {
    return engine.ingest_rows(target, data, mode, keys, "", "", "");
  }
};

// ---------------------------------------------------------------------------
// Binary sXML

// One package against the same starting table in every mode, with and without
// keys and an operation column. The package names key 100/A twice (the later
// row must win), deletes B, inserts C and carries an unknown operation for D.
TEST_F(Ingest, ModesKeysAndOperationColumn) {
  const std::string package =
      bxml({"MANDT", "MATNR", "MAKTX", "QTY", "OP"}, {{"100", "A", "first A", "10", "U"},
                                                      {"100", "B", "gone", "20", "d"},
                                                      {"100", "C", "new C", "30", "I"},
                                                      {"100", "D", "odd", "40", "X"},
                                                      {"100", "A", "last A", "11", "u"}});
  const std::vector<std::string> keys = {"MANDT", "MATNR"};
  const struct {
    const char* name;
    IngestMode mode;
    bool with_keys;
    const char* op;
    const char* want;  // maktx/qty of the target ordered by matnr, qty
  } cases[] = {
      {"insert", IngestMode::Insert, false, "", nullptr},
      {"insert ignores keys", IngestMode::Insert, true, "OP",
       "old A/1 first A/10 last A/11 old B/2 gone/20 new C/30 odd/40"},
      {"upsert without keys inserts", IngestMode::Upsert, false, "op",
       "old A/1 first A/10 last A/11 old B/2 gone/20 new C/30 odd/40"},
      {"upsert", IngestMode::Upsert, true, "op", "last A/11 gone/20 new C/30 odd/40"},
      {"merge without operations upserts", IngestMode::Merge, true, "",
       nullptr},
      {"merge with operations", IngestMode::Merge, true, "Op", "last A/11 new C/30"},
      {"merge with operations, no keys", IngestMode::Merge, false, "OP",
       "old A/1 first A/10 last A/11 old B/2 new C/30"},
  };
  for (const auto& c : cases) {
    sql("CREATE OR REPLACE TABLE t (mandt VARCHAR, matnr VARCHAR, maktx VARCHAR, qty INTEGER, "
        "op VARCHAR)");
    sql("INSERT INTO t VALUES ('100','A','old A',1,NULL), ('100','B','old B',2,NULL)");
    if (c.want == nullptr) {
      // Without an operation column OP is an ordinary column and is written.
      xdata("t", package, c.mode, c.with_keys ? keys : std::vector<std::string>{}, c.op);
      if (c.mode == IngestMode::Insert) {
        EXPECT_EQ(count("t"), "{\"n\":7}") << c.name;
      } else {
        EXPECT_EQ(rows("SELECT maktx, qty, op FROM t ORDER BY matnr"),
                  "{\"maktx\":\"last A\",\"qty\":11,\"op\":\"u\"} "
                  "{\"maktx\":\"gone\",\"qty\":20,\"op\":\"d\"} "
                  "{\"maktx\":\"new C\",\"qty\":30,\"op\":\"I\"} "
                  "{\"maktx\":\"odd\",\"qty\":40,\"op\":\"X\"}")
            << c.name;
      }
      continue;
    }
    EXPECT_EQ(xdata("t", package, c.mode, c.with_keys ? keys : std::vector<std::string>{}, c.op),
              5)
        << c.name;
    std::string got;
    for (const std::string& r :
         engine.query("SELECT maktx || '/' || qty AS v FROM t ORDER BY matnr, qty", 0).rows) {
      got += (got.empty() ? "" : " ") + r.substr(6, r.size() - 8);
    }
    EXPECT_EQ(got, c.want) << c.name;
    // The operation column is never written.
    EXPECT_EQ(count("t WHERE op IS NOT NULL"), "{\"n\":0}") << c.name;
  }
}

// Only key columns in the package: matched rows stay, new keys are inserted.
TEST_F(Ingest, UpsertOfKeyColumnsOnlyKeepsMatchedRows) {
  sql("CREATE TABLE k (mandt VARCHAR, matnr VARCHAR, maktx VARCHAR)");
  sql("INSERT INTO k VALUES ('100','A','keep')");
  const std::string package = bxml({"MANDT", "MATNR"}, {{"100", "A"}, {"100", "B"}, {"100", "B"}});
  EXPECT_EQ(xdata("k", package, IngestMode::Upsert, {"mandt", "matnr"}), 3);
  EXPECT_EQ(rows("SELECT matnr, maktx FROM k ORDER BY matnr"),
            "{\"matnr\":\"A\",\"maktx\":\"keep\"} {\"matnr\":\"B\",\"maktx\":null}");
}

// Keys compare as the target's values, not as payload text: 007 and 7 are one
// integer key, and the later row wins.
TEST_F(Ingest, DuplicateKeysInOnePackageLastRowWins) {
  sql("CREATE TABLE d (id INTEGER PRIMARY KEY, v VARCHAR)");
  const std::string package = bxml({"ID", "V"}, {{"007", "first"}, {"8", "x"}, {"7", "second"}});
  for (IngestMode mode : {IngestMode::Upsert, IngestMode::Merge}) {
    sql("DELETE FROM d");
    EXPECT_EQ(xdata("d", package, mode, {"ID"}), 3);
    EXPECT_EQ(rows("SELECT * FROM d ORDER BY id"),
              "{\"id\":7,\"v\":\"second\"} {\"id\":8,\"v\":\"x\"}");
  }
}

// SAP's initial date 0000-00-00 is NULL here; in a key column it must match
// itself like any other key value. The same package applied three times, by
// every keyed path, holds one row per key; a delete finds that row; a
// snapshot of an identical copy changes nothing.
TEST_F(Ingest, InitialDateKeysMatchInEveryKeyedPath) {
  const std::vector<std::string> keys = {"MANDT", "MATNR", "DATBI"};
  // Merge carries an operation column, upsert does not.
  auto binary = [&](IngestMode mode, int round) {
    const std::string price = std::to_string(round);
    std::vector<std::string> columns = {"MANDT", "MATNR", "DATBI", "PRICE"};
    std::vector<std::vector<std::string>> r = {{"100", "M1", "0000-00-00", price},
                                               {"100", "M1", "2024-12-31", "9"},
                                               {"100", "M2", "", price}};
    if (mode == IngestMode::Merge) {
      columns.push_back("OP");
      for (auto& row : r) row.push_back("U");
    }
    xdata("a", bxml(columns, r), mode, keys, mode == IngestMode::Merge ? "OP" : "");
  };
  // The texts SAP sends for the initial date, as the binary rows carry them.
  auto json_rows = [&](IngestMode mode, int round) {
    const std::string price = std::to_string(round);
    json("a",
         "[{\"mandt\":\"100\",\"matnr\":\"M1\",\"datbi\":\"0000-00-00\",\"price\":" + price +
             "},{\"mandt\":\"100\",\"matnr\":\"M1\",\"datbi\":\"2024-12-31\",\"price\":9},"
             "{\"mandt\":\"100\",\"matnr\":\"M2\",\"datbi\":\"\",\"price\":" + price + "}]",
         mode, keys);
  };
  const struct {
    const char* name;
    std::function<void(int)> apply;
  } paths[] = {
      {"binary upsert", [&](int r) { binary(IngestMode::Upsert, r); }},
      {"binary merge with operations", [&](int r) { binary(IngestMode::Merge, r); }},
      {"JSON upsert", [&](int r) { json_rows(IngestMode::Upsert, r); }},
  };
  for (const auto& path : paths) {
    sql("CREATE OR REPLACE TABLE a (mandt VARCHAR, matnr VARCHAR, datbi DATE, "
        "price DECIMAL(15,2))");
    for (int round = 1; round <= 3; ++round) path.apply(round);
    EXPECT_EQ(rows("SELECT matnr, datbi, price FROM a ORDER BY matnr, datbi NULLS FIRST"),
              "{\"matnr\":\"M1\",\"datbi\":null,\"price\":3.00} "
              "{\"matnr\":\"M1\",\"datbi\":\"2024-12-31\",\"price\":9.00} "
              "{\"matnr\":\"M2\",\"datbi\":null,\"price\":3.00}")
        << path.name;
  }

  // A delete by operation D reaches the row whose key holds the initial date.
  EXPECT_EQ(xdata("a", bxml({"MANDT", "MATNR", "DATBI", "PRICE", "OP"},
                            {{"100", "M1", "0000-00-00", "0", "D"}}),
                  IngestMode::Merge, keys, "OP"),
            1);
  EXPECT_EQ(rows("SELECT matnr, datbi FROM a ORDER BY matnr"),
            "{\"matnr\":\"M1\",\"datbi\":\"2024-12-31\"} {\"matnr\":\"M2\",\"datbi\":null}");

  // A snapshot identical to the target: every row matched, nothing deleted.
  sql("CREATE TABLE a__snap AS SELECT * FROM a");
  const MergeCounts c = engine.snapshot_merge("a", "a__snap", keys);
  EXPECT_EQ(c.ins * 100 + c.upd * 10 + c.del, 20);
  EXPECT_EQ(count("a"), "{\"n\":2}");
}

TEST_F(Ingest, DatesBlanksAndConversions) {
  sql("CREATE TABLE c (d DATE, v VARCHAR, n INTEGER, p DECIMAL(15,2), ts TIMESTAMP)");
  const std::string package =
      bxml({"D", "V", "N", "P", "TS"}, {{"0000-00-00", "", "1", "1.5", "2024-01-02 03:04:05"},
                                        {" - -  ", " x ", "2", "-0.25", "2024-01-02 03:04:05"},
                                        {"", "", "3", "0", "2024-01-02 03:04:05"},
                                        {"2024-02-29", "O'Brien", "4", "7", "2024-01-02 03:04:05"}});
  EXPECT_EQ(xdata("c", package, IngestMode::Insert), 4);
  EXPECT_EQ(rows("SELECT d, v, n, p FROM c ORDER BY n"),
            "{\"d\":null,\"v\":\"\",\"n\":1,\"p\":1.50} "
            "{\"d\":null,\"v\":\" x \",\"n\":2,\"p\":-0.25} "
            "{\"d\":null,\"v\":\"\",\"n\":3,\"p\":0.00} "
            "{\"d\":\"2024-02-29\",\"v\":\"O'Brien\",\"n\":4,\"p\":7.00}");

  // A row shorter than the first: the missing cells are empty texts.
  BxmlWriter w({"V", "D"});
  w.begin_row();
  w.add_cell(0, "a", 1);
  w.add_cell(1, "2024-01-01", 10);
  w.end_row();
  w.begin_row();
  w.add_cell(0, "short", 5);
  w.end_row();
  EXPECT_EQ(xdata("c", w.finish(), IngestMode::Insert), 2);
  EXPECT_EQ(rows("SELECT v, d FROM c WHERE v IN ('a', 'short') ORDER BY v"),
            "{\"v\":\"a\",\"d\":\"2024-01-01\"} {\"v\":\"short\",\"d\":null}");

  // Types that do not take the empty text fail the package.
  const std::string empty_int = bxml({"N"}, {{"5"}, {""}});
  EXPECT_NE(error_of([&] { xdata("c", empty_int, IngestMode::Insert); }).find("Conversion Error"),
            std::string::npos);
  // A column the target lacks is carried as text and fails by name.
  const std::string unknown = bxml({"N", "NOPE"}, {{"5", "x"}});
  EXPECT_NE(error_of([&] { xdata("c", unknown, IngestMode::Insert); }).find("nope"),
            std::string::npos);
  EXPECT_EQ(count("c"), "{\"n\":6}");
}

TEST_F(Ingest, CompressedPackagesAndChunksOf2048) {
  sql("CREATE TABLE z (id INTEGER, name VARCHAR)");
  std::vector<std::vector<std::string>> r;
  for (int i = 0; i < 5000; ++i) r.push_back({std::to_string(i), "name " + std::to_string(i)});
  const std::string table = bxml({"ID", "NAME"}, r);
  for (const std::string& package : {table, qubz(table), gzip(table)}) {
    sql("DELETE FROM z");
    EXPECT_EQ(xdata("z", package, IngestMode::Insert), 5000);
    EXPECT_EQ(rows("SELECT count(*) AS n, count(DISTINCT id) AS d, max(name) AS m FROM z"),
              "{\"n\":5000,\"d\":5000,\"m\":\"name 999\"}");
  }
  EXPECT_EQ(error_of([&] { xdata("z", std::string("QUBZ\xff\xff", 6), IngestMode::Insert); }),
            "payload inflate failed: invalid block type");
  EXPECT_EQ(error_of([&] { xdata("z", "not a table", IngestMode::Insert); }),
            "sXML: missing BXML magic");
  EXPECT_TRUE(starts_with(error_of([&] { xdata("missing", table, IngestMode::Insert); }),
                          "DuckDB describe failed: "));
}

// A package's rows land in the order they were sent, although the server
// leaves insertion order aside for everything else and DuckDB would spread
// an insert over its threads: read back in the table's own order (rowid),
// an insert package into a table without a key holds its rows in the
// order of the package, binary and JSON alike.
TEST_F(Ingest, InsertPackagesLandInTheOrderTheyWereSent) {
  sql("SET threads = 8");
  sql("CREATE TABLE from_xdata (id INTEGER, name VARCHAR); CREATE TABLE from_json (id INTEGER, name VARCHAR)");
  constexpr int kRows = 300000;
  std::vector<std::vector<std::string>> r;
  std::string data = "[";
  for (int i = 0; i < kRows; ++i) {
    r.push_back({std::to_string(i), "name " + std::to_string(i)});
    data += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"name\":\"n\"}";
  }
  data += "]";
  EXPECT_EQ(xdata("from_xdata", bxml({"ID", "NAME"}, r), IngestMode::Insert), kRows);
  EXPECT_EQ(json("from_json", data, IngestMode::Insert), kRows);
  for (const char* table : {"from_xdata", "from_json"}) {
    EXPECT_EQ(rows("SELECT count(*) AS n, count(*) FILTER (WHERE id <> place) AS moved FROM "
                   "(SELECT id, row_number() OVER (ORDER BY rowid) - 1 AS place FROM " +
                   std::string(table) + ")"),
              "{\"n\":" + std::to_string(kRows) + ",\"moved\":0}")
        << table;
  }
}

// Texts longer than one sXML chunk (1,024 bytes) are joined by the reader and
// live only until its next row; shorter ones are read where the package
// holds them. Every row keeps its own value either way.
TEST_F(Ingest, TextsOfSeveralChunksKeepEachRowsValue) {
  sql("CREATE TABLE long_texts (id INTEGER, name VARCHAR, tag VARCHAR)");
  std::vector<std::vector<std::string>> r;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = std::to_string(i);
    r.push_back({id, std::string(1000 + i % 50, static_cast<char>('a' + i % 26)) + id, "tag " + id});
  }
  const std::string table = bxml({"ID", "NAME", "TAG"}, r);
  for (const std::string& package : {table, qubz(table)}) {
    sql("DELETE FROM long_texts");
    EXPECT_EQ(xdata("long_texts", package, IngestMode::Insert), 5000);
    EXPECT_EQ(rows("SELECT count(*) AS n FROM long_texts WHERE name = repeat(chr(97 + id % 26), "
                   "1000 + id % 50) || id::VARCHAR AND tag = 'tag ' || id::VARCHAR"),
              "{\"n\":5000}");
  }
}

// Small packages that would make the server hold gigabytes are refused by
// the reader before the database sees them (the target here does not even
// exist: reaching DuckDB would fail with "DuckDB describe failed"), and a
// compressed package may inflate to QUIB_REV_INFLATE_MAX_BYTES at most.
TEST_F(Ingest, HostilePackagesAreRefusedBeforeTheDatabaseSeesThem) {
  const std::string open_row = bxml({"A"}, {}).substr(0, 106) + "+\x04item<\x08\x01+\x01" "A";
  std::string wide = open_row, deep = open_row;
  for (int i = 0; i < 200000; ++i) wide += std::string("<\x09\x01>", 4);
  for (int i = 0; i < 50000; ++i) deep += std::string("<\x09\x01", 3);
  wide += ">>>>";
  const struct {
    const char* name;
    std::string package;
    const char* error;
  } cases[] = {
      {"200,000 cells in one row", qubz(wide), "sXML: a row of more than 4087 columns"},
      {"50,000 nested elements", gzip(deep), "sXML: elements nested deeper than 5 levels"},
      {"a column twice", bxml({"ID", "NAME", "id"}, {{"1", "x", "2"}}), "sXML: duplicate column name id"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(starts_with(error_of([&] { xdata("missing", c.package, IngestMode::Insert); }), c.error))
        << c.name << ": " << error_of([&] { xdata("missing", c.package, IngestMode::Insert); });
  }
  EXPECT_LT(qubz(wide).size(), 2000u);  // as small as that

  sql("CREATE TABLE lim (id INTEGER, name VARCHAR)");
  std::vector<std::vector<std::string>> r;
  for (int i = 0; i < 3000; ++i) r.push_back({std::to_string(i), "name " + std::to_string(i)});
  const std::string table = bxml({"ID", "NAME"}, r);
  const std::string size = std::to_string(table.size());
  const std::string below = std::to_string(table.size() - 1);
  const struct {
    const char* setting;
    const char* error;  // nullptr: the package loads
  } limits[] = {
      {size.c_str(), nullptr},
      {below.c_str(), "payload inflate failed: inflated size exceeds the limit"},
      {"0", nullptr},    // not a positive number: the default of 8 GiB
      {"-5", nullptr},
      {"64k", nullptr},
  };
  for (const auto& l : limits) {
    test::EnvGuard limit("QUIB_REV_INFLATE_MAX_BYTES", l.setting);
    for (const std::string& package : {qubz(table), gzip(table)}) {
      sql("DELETE FROM lim");
      if (l.error == nullptr) {
        EXPECT_EQ(xdata("lim", package, IngestMode::Insert), 3000) << l.setting;
      } else {
        EXPECT_EQ(error_of([&] { xdata("lim", package, IngestMode::Insert); }), l.error) << l.setting;
        EXPECT_EQ(count("lim"), "{\"n\":0}");
      }
    }
    // A plain package is not inflated: the setting does not bound it.
    sql("DELETE FROM lim");
    EXPECT_EQ(xdata("lim", table, IngestMode::Insert), 3000) << l.setting;
  }
}

// A compressed package of a gigabyte of zeros (about 1 MB as sent) is
// refused with the reader's text at its first four inflated bytes: no room
// for its output is ever taken. One that begins with the magic inflates
// under the budget's watch like any package.
TEST_F(Ingest, ABombEndsAtItsFirstBytes) {
  sql("CREATE TABLE b (a VARCHAR)");
  for (bool gz : {false, true}) {
    EXPECT_EQ(error_of([&] { xdata("b", ingest_test::zero_bomb(1024, gz), IngestMode::Insert); }),
              "sXML: missing BXML magic")
        << gz;
  }
  EXPECT_EQ(engine.inflate_budget.peak(), 0u);
  // A table without rows, then zeros (bytes the reader skips).
  const std::string magic_then_zeros = ingest_test::zero_bomb(8, false, bxml({"A"}, {}));
  EXPECT_EQ(xdata("b", magic_then_zeros, IngestMode::Insert), 0);
  EXPECT_GE(engine.inflate_budget.peak(), std::size_t{8} << 20);
  // The buffer is kept for the next package, and counted in the budget.
  EXPECT_GE(engine.inflate_pool.kept(), std::size_t{8} << 20);
  EXPECT_EQ(engine.inflate_budget.in_use(), engine.inflate_pool.kept());
  engine.inflate_pool.release_unused();
  EXPECT_EQ(engine.inflate_budget.in_use(), 0u);
}

// QUIB_REV_INFLATE_BUDGET_BYTES bounds what compressed packages inflating at
// once hold together, the buffers kept for the next packages included: while
// another package holds its share, one that does not fit beside it fails
// with the budget's text and changes nothing; when the other is done, it
// loads. Unset or not a positive number, the budget is the per-package
// limit.
TEST_F(Ingest, CompressedPackagesShareTheInflateBudget) {
  sql("CREATE TABLE bud (id INTEGER, name VARCHAR)");
  std::vector<std::vector<std::string>> r;
  for (int i = 0; i < 3000; ++i) r.push_back({std::to_string(i), "name " + std::to_string(i)});
  const std::string table = bxml({"ID", "NAME"}, r);
  const std::string budget = std::to_string(table.size() * 3 / 2);
  {
    test::EnvGuard setting("QUIB_REV_INFLATE_BUDGET_BYTES", budget.c_str());
    for (const std::string& package : {qubz(table), gzip(table)}) {
      auto other = std::make_unique<InflateLease>(engine.inflate_budget, table.size() * 3 / 2);
      ASSERT_EQ(other->hold_up_to(table.size()), table.size());
      const std::string refused = error_of([&] { xdata("bud", package, IngestMode::Insert); });
      EXPECT_TRUE(starts_with(refused, "inflate budget exceeded: the " + budget +
                                           " bytes that packages may inflate to at once are taken ("))
          << refused;
      EXPECT_EQ(count("bud"), "{\"n\":0}");
      EXPECT_LE(engine.inflate_budget.peak(), table.size() * 3 / 2);
      EXPECT_EQ(engine.inflate_budget.in_use(), table.size() + engine.inflate_pool.kept());
      other.reset();
      EXPECT_EQ(xdata("bud", package, IngestMode::Insert), 3000);
      EXPECT_GE(engine.inflate_pool.kept(), table.size());
      EXPECT_EQ(engine.inflate_budget.in_use(), engine.inflate_pool.kept());
      engine.inflate_pool.release_unused();
      sql("DELETE FROM bud");
    }
    // Smaller than the package itself: refused even alone.
    test::EnvGuard tiny("QUIB_REV_INFLATE_BUDGET_BYTES", "1000");
    EXPECT_TRUE(starts_with(error_of([&] { xdata("bud", qubz(table), IngestMode::Insert); }),
                            "inflate budget exceeded: the 1000 bytes"));
  }
  // The default follows QUIB_REV_INFLATE_MAX_BYTES; a malformed value is the default.
  const std::string limit = std::to_string(table.size());
  test::EnvGuard max("QUIB_REV_INFLATE_MAX_BYTES", limit.c_str());
  for (const char* setting : {static_cast<const char*>(nullptr), "0", "64k"}) {
    test::EnvGuard unset("QUIB_REV_INFLATE_BUDGET_BYTES", setting);
    engine.inflate_pool.release_unused();  // the buffer the last package kept
    InflateLease other(engine.inflate_budget, ~std::size_t{0});
    ASSERT_EQ(other.hold_up_to(1), 1u);
    EXPECT_TRUE(starts_with(error_of([&] { xdata("bud", qubz(table), IngestMode::Insert); }),
                            "inflate budget exceeded: the " + limit + " bytes"))
        << (setting == nullptr ? "unset" : setting);
    other.hold_up_to(0);
    EXPECT_EQ(xdata("bud", qubz(table), IngestMode::Insert), 3000);
    sql("DELETE FROM bud");
  }
}

// Boot SQL and DDL run first and stay; the export runs also for a package
// without rows, and reads back.
TEST_F(Ingest, SetupSqlAndParquetExport) {
  ScratchDir dir;
  const std::string file = dir.file("out.parquet");
  const std::string package = bxml({"ID", "D"}, {{"1", "2024-02-29"}, {"2", "0000-00-00"}});
  EXPECT_EQ(engine.ingest_xdata("p", package, IngestMode::Insert, {}, file,
                                "CREATE SCHEMA IF NOT EXISTS boot",
                                "CREATE TABLE p (id INTEGER, d DATE)", ""),
            2);
  EXPECT_EQ(rows("SELECT * FROM read_parquet('" + file + "') ORDER BY id"),
            "{\"id\":1,\"d\":\"2024-02-29\"} {\"id\":2,\"d\":null}");
  std::filesystem::remove(file);
  const std::string preamble_only = bxml({"ID", "D"}, {});
  EXPECT_EQ(xdata("p", preamble_only, IngestMode::Insert, {}, "", file), 0);
  EXPECT_EQ(count("read_parquet('" + file + "')"), "{\"n\":2}");
  // The DDL stays even when the package then fails.
  EXPECT_NE(error_of([&] {
              engine.ingest_xdata("q", "junk", IngestMode::Insert, {}, "", "",
                                  "CREATE TABLE q (id INTEGER)", "");
            }),
            "(no error)");
  EXPECT_EQ(count("q"), "{\"n\":0}");
  // A failing export reports its error; the rows are applied.
  EXPECT_TRUE(starts_with(error_of([&] {
                            xdata("p", package, IngestMode::Insert, {}, "",
                                  dir.file("no/such/dir/x.parquet"));
                          }),
                          "DuckDB execute failed: "));
  EXPECT_EQ(count("p"), "{\"n\":4}");
}

// More rows than the appender holds before it applies them on its own, and a
// failure at the very end: the target must be exactly as before.
TEST_F(Ingest, PackagesAreAllOrNothing) {
  constexpr int kRows = 204800 + 3000;
  std::vector<std::vector<std::string>> good;
  for (int i = 0; i < kRows; ++i) good.push_back({std::to_string(i + 10), "v"});
  auto with_last = [&](const std::string& id) {
    auto r = good;
    r.back()[0] = id;
    return bxml({"ID", "V"}, r);
  };
  const std::string whole = bxml({"ID", "V"}, good);
  const struct {
    const char* name;
    std::string package;
    IngestMode mode;
    const char* error;
  } cases[] = {
      {"bad value in the last row", with_last("x"), IngestMode::Insert, "Conversion Error"},
      {"key violation in the last row", with_last("1"), IngestMode::Insert, "Constraint Error"},
      {"package cut in its last row", whole.substr(0, whole.size() - 8), IngestMode::Insert,
       "sXML: "},
      {"bad value in the last row, upsert", with_last("x"), IngestMode::Upsert,
       "Conversion Error"},
  };
  for (const auto& c : cases) {
    sql("CREATE OR REPLACE TABLE a (id INTEGER PRIMARY KEY, v VARCHAR)");
    sql("INSERT INTO a VALUES (1, 'before')");
    const std::string e = error_of([&] { xdata("a", c.package, c.mode, {"id"}); });
    EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
    EXPECT_EQ(rows("SELECT count(*) AS n, max(v) AS v FROM a"), "{\"n\":1,\"v\":\"before\"}")
        << c.name;
  }
  // The same connection-less engine still works, and the whole package fits.
  EXPECT_EQ(xdata("a", whole, IngestMode::Insert), kRows);
  EXPECT_EQ(count("a"), "{\"n\":" + std::to_string(kRows + 1) + "}");
}

// ---------------------------------------------------------------------------
// JSON rows

TEST_F(Ingest, JsonRowsAreWrittenAsTheirValues) {
  sql("CREATE TABLE j (a INTEGER, b VARCHAR, c VARCHAR, d BOOLEAN, e DOUBLE)");
  EXPECT_EQ(json("j",
                 "[{\"a\":1,\"b\":\"x\",\"c\":null,\"d\":true,\"e\":1e5},"
                 "{\"a\":2,\"b\":\"O'Brien\",\"c\":\"\\u00e9\",\"d\":false,\"e\":-0.5}]xyz",
                 IngestMode::Insert),
            2);
  EXPECT_EQ(rows("SELECT * FROM j ORDER BY a"),
            "{\"a\":1,\"b\":\"x\",\"c\":null,\"d\":true,\"e\":100000.0} "
            "{\"a\":2,\"b\":\"O'Brien\",\"c\":\"\xc3\xa9\",\"d\":false,\"e\":-0.5}");
  // Nothing to write: [] and, as a delta cycle sends it, no text at all,
  // after the boot SQL and DDL and with the export.
  ScratchDir dir;
  EXPECT_EQ(engine.ingest_rows("j", " [ ] ", IngestMode::Insert, {}, dir.file("j.parquet"), "",
                               ""),
            0);
  EXPECT_EQ(count("read_parquet('" + dir.file("j.parquet") + "')"), "{\"n\":2}");
  EXPECT_EQ(engine.ingest_rows("e", "", IngestMode::Insert, {}, "", "",
                               "CREATE TABLE e (id INTEGER)"),
            0);
  EXPECT_EQ(count("e"), "{\"n\":0}");
  // Values are bound, not written into the statement: a NUL stays a byte.
  EXPECT_EQ(json("j", "[{\"a\":3,\"b\":\"a\\u0000b\",\"c\":\"\\u0000\",\"d\":null,\"e\":null}]",
                 IngestMode::Insert),
            1);
  EXPECT_EQ(rows("SELECT b = 'a' || chr(0) || 'b' AS b, length(c) AS c FROM j WHERE a = 3"),
            "{\"b\":true,\"c\":1}");
}

// Texts with escapes, characters outside the BMP among them, land as the
// binary path lands the same texts, also over many chunks of rows and in a
// text longer than the reader's blocks; a lone surrogate fails the package
// with its own text and writes nothing.
TEST_F(Ingest, JsonEscapedTextsLandAsTheBinaryPathLandsThem) {
  sql("CREATE TABLE ej (id INTEGER, k VARCHAR, s VARCHAR)");
  sql("CREATE TABLE eb (id INTEGER, k VARCHAR, s VARCHAR)");
  std::string data = "[";
  std::vector<std::vector<std::string>> cells;
  for (int i = 0; i < 5000; ++i) {
    std::string json_text = "r" + std::to_string(i) + " \\u00e9\\ud83d\\ude00\\\"\\n";
    std::string text = "r" + std::to_string(i) + " \xc3\xa9\xf0\x9f\x98\x80\"\n";
    if (i == 4000) {
      // 200 KB, every character escaped.
      for (int j = 0; j < 10000; ++j) json_text += "\\ud834\\udd1e\\t";
      for (int j = 0; j < 10000; ++j) text += "\xf0\x9d\x84\x9e\t";
    }
    data += std::string(i > 0 ? "," : "") + "{\"id\":" + std::to_string(i) +
            ",\"k\":\"plain\",\"s\":\"" + json_text + "\"}";
    cells.push_back({std::to_string(i), "plain", text});
  }
  EXPECT_EQ(json("ej", data + "]", IngestMode::Insert), 5000);
  EXPECT_EQ(xdata("eb", bxml({"ID", "K", "S"}, cells), IngestMode::Insert), 5000);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM ej JOIN eb USING (id) WHERE ej.s = eb.s AND ej.k = eb.k"),
            "{\"n\":5000}");
  EXPECT_EQ(rows("SELECT strlen(s) AS n FROM ej WHERE id = 4000"), "{\"n\":50014}");

  const std::string e = error_of([&] {
    json("ej", "[{\"id\":1,\"k\":\"a\",\"s\":\"ok\"},{\"id\":2,\"k\":\"b\",\"s\":\"\\ud83d!\"}]",
         IngestMode::Insert);
  });
  EXPECT_TRUE(starts_with(e, "JSON parse error at 54: lone surrogate \\ud83d: ")) << e;
  EXPECT_EQ(count("ej"), "{\"n\":5000}");
}

// The boot SQL may lock DuckDB's settings (as the README advises for a
// narrowed server); JSON rows load all the same.
TEST(IngestLocked, JsonRowsLoadWhereTheSettingsAreLocked) {
  Engine locked("", "CREATE TABLE l (id INTEGER, v VARCHAR); SET lock_configuration = true");
  EXPECT_EQ(locked.ingest_rows("l", "[{\"id\":1,\"v\":\"a\"}]", IngestMode::Insert, {}, "", "", ""),
            1);
  EXPECT_EQ(locked.ingest_rows("l", "[{\"id\":1,\"v\":\"b\"}]", IngestMode::Upsert, {"id"}, "", "",
                               ""),
            1);
  EXPECT_EQ(locked.query("SELECT * FROM l", 0).rows, std::vector<std::string>{"{\"id\":1,\"v\":\"b\"}"});
}

// A JSON string or number lands as its text cast to the column's type (the
// quoted text here), true and false as the BOOLEAN literals: the row written
// from JSON equals the row the INSERT writes, or both fail.
TEST_F(Ingest, JsonValuesLandAsTheirTexts) {
  const struct {
    const char* type;
    const char* json;
    const char* sql;
  } cases[] = {
      {"VARCHAR", "1.50", "'1.50'"},      {"VARCHAR", "1e5", "'1e5'"},
      {"VARCHAR", "-0", "'-0'"},          {"VARCHAR", "true", "true"},
      {"VARCHAR", "\"a'b\"", "'a''b'"},   {"INTEGER", "1.5", "'1.5'"},
      {"INTEGER", "-2.5", "'-2.5'"},      {"INTEGER", "1e5", "'1e5'"},
      {"INTEGER", "1e10", "'1e10'"},      {"INTEGER", "\"7\"", "'7'"},
      {"INTEGER", "true", "true"},
      {"BIGINT", "9223372036854775807", "'9223372036854775807'"},
      {"BIGINT", "9223372036854775808", "'9223372036854775808'"},
      {"HUGEINT", "123456789012345678901234567890", "'123456789012345678901234567890'"},
      {"DOUBLE", "123456789012345678901234567890123456789012",
       "'123456789012345678901234567890123456789012'"},
      {"DECIMAL(5,2)", "1.005", "'1.005'"}, {"DECIMAL(5,2)", "12345.6", "'12345.6'"},
      {"BOOLEAN", "1", "'1'"},            {"BOOLEAN", "2", "'2'"},
      {"DATE", "\"2024-02-29\"", "'2024-02-29'"},
      {"DATE", "20240229", "'20240229'"}, {"BLOB", "\"\\\\x41\"", "'\\x41'"},
  };
  for (const auto& c : cases) {
    const std::string type = c.type;
    sql("CREATE OR REPLACE TABLE lj (x " + type + ")");
    sql("CREATE OR REPLACE TABLE ll (x " + type + ")");
    const std::string from_json =
        error_of([&] { json("lj", std::string("[{\"x\":") + c.json + "}]", IngestMode::Insert); });
    const std::string from_sql =
        error_of([&] { sql(std::string("INSERT INTO ll VALUES (") + c.sql + ")"); });
    EXPECT_EQ(from_json == "(no error)", from_sql == "(no error)")
        << type << " " << c.json << ": " << from_json << " / " << from_sql;
    EXPECT_EQ(rows("SELECT x FROM lj"), rows("SELECT x FROM ll")) << type << " " << c.json;
  }
}

// One column of many rows whose values come as different kinds (numbers of
// several shapes, texts, true and false, null): every row lands as the
// INSERT of its quoted text (true and false: of their literal) lands it.
TEST_F(Ingest, JsonValuesOfMixedKindsInOneColumnLandAsTheirTexts) {
  const struct {
    const char* type;
    std::vector<std::pair<const char*, const char*>> values;  // JSON, SQL
  } cases[] = {
      {"VARCHAR",
       {{"1", "'1'"}, {"\"x\"", "'x'"}, {"1.50", "'1.50'"}, {"true", "true"}, {"null", "NULL"},
        {"1e5", "'1e5'"}, {"-0", "'-0'"},
        {"123456789012345678901234567890", "'123456789012345678901234567890'"}}},
      {"INTEGER",
       {{"1", "'1'"}, {"\"7\"", "'7'"}, {"1.5", "'1.5'"}, {"-2.5", "'-2.5'"}, {"null", "NULL"},
        {"12345.6", "'12345.6'"}, {"1e3", "'1e3'"}, {"true", "true"}}},
      {"BIGINT",
       {{"9223372036854775807", "'9223372036854775807'"}, {"-5", "'-5'"}, {"\"12\"", "'12'"},
        {"7.0", "'7.0'"}, {"null", "NULL"}}},
      {"DOUBLE",
       {{"1", "'1'"}, {"0.1", "'0.1'"}, {"\"2.5\"", "'2.5'"}, {"1e300", "'1e300'"},
        {"123456789012345678901234567890", "'123456789012345678901234567890'"},
        {"0.142857142857142857", "'0.142857142857142857'"},
        {"14285.714285714286", "'14285.714285714286'"}, {"3.14", "'3.14'"}, {"-0", "'-0'"},
        {"false", "false"}, {"null", "NULL"}}},
      {"DECIMAL(15,2)",
       {{"1", "'1'"}, {"1.005", "'1.005'"}, {"\"3.14159\"", "'3.14159'"}, {"2.5", "'2.5'"},
        {"-0.125", "'-0.125'"}, {"12.50", "'12.50'"}, {"1.25e2", "'1.25e2'"}, {"null", "NULL"}}},
      {"BOOLEAN",
       {{"true", "true"}, {"false", "false"}, {"1", "'1'"}, {"0", "'0'"}, {"\"true\"", "'true'"},
        {"\"f\"", "'f'"}, {"null", "NULL"}}},
      {"TIMESTAMP",
       {{"\"2024-01-02 03:04:05\"", "'2024-01-02 03:04:05'"}, {"\"2024-01-02\"", "'2024-01-02'"},
        {"null", "NULL"}}},
  };
  for (const auto& c : cases) {
    const std::string type = c.type;
    sql("CREATE OR REPLACE TABLE lj (id INTEGER, x " + type + ")");
    sql("CREATE OR REPLACE TABLE ll (id INTEGER, x " + type + ")");
    std::string data = "[";
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      data += std::string(i > 0 ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"x\":" +
              c.values[i].first + "}";
      sql("INSERT INTO ll VALUES (" + std::to_string(i) + ", " + c.values[i].second + ")");
    }
    EXPECT_EQ(json("lj", data + "]", IngestMode::Insert), static_cast<std::int64_t>(c.values.size()))
        << type;
    EXPECT_EQ(rows("SELECT id, x FROM lj ORDER BY id"), rows("SELECT id, x FROM ll ORDER BY id"))
        << type;
  }
}

// A JSON number stores what the binary path stores for the same text, value
// by value: floating columns get the nearest value (no unit in the last
// place lost on the way), DECIMAL and HUGEINT every digit, in plain and
// exponent form; where one path refuses a number, so does the other.
TEST_F(Ingest, JsonNumbersStoreWhatTheBinaryPathStores) {
  const std::vector<std::string> types = {"DOUBLE",        "REAL",           "DECIMAL(10,3)",
                                          "DECIMAL(38,2)", "DECIMAL(38,0)",  "DECIMAL(38,37)",
                                          "HUGEINT",       "BIGINT",         "INTEGER"};
  const std::vector<std::string> numbers = {
      "0.142857142857142857", "14285.714285714286", "0.1", "-0", "1.005", "1.005e0", "1.0005e3",
      "1e27", "-1e27", "1E2", "12.5e-1", "5e-324", "1.7976931348623157e308", "3.4028235e38",
      "1e-45", "2.5e-3", "99999999999999999999999999999999999999",
      "9999999999999999999999999999999999999.9", "1.2345678901234567890123456789012345678e37",
      "0.12345678901234567890123456789012345678", "170141183460469231731687303715884105727",
      "-170141183460469231731687303715884105728", "1.7e38", "9223372036854775807", "2147483648",
      "123456789012345678901234567890"};
  for (const std::string& type : types) {
    sql("CREATE OR REPLACE TABLE nj (id INTEGER, x " + type + ")");
    sql("CREATE OR REPLACE TABLE nb (id INTEGER, x " + type + ")");
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const std::string id = std::to_string(i);
      const std::string from_json = error_of(
          [&] { json("nj", "[{\"id\":" + id + ",\"x\":" + numbers[i] + "}]", IngestMode::Insert); });
      const std::string from_binary =
          error_of([&] { xdata("nb", bxml({"ID", "X"}, {{id, numbers[i]}}), IngestMode::Insert); });
      EXPECT_EQ(from_json == "(no error)", from_binary == "(no error)")
          << type << " " << numbers[i] << ": " << from_json << " / " << from_binary;
    }
    EXPECT_EQ(rows("SELECT id, x::VARCHAR AS x FROM nj ORDER BY id"),
              rows("SELECT id, x::VARCHAR AS x FROM nb ORDER BY id"))
        << type;
  }
  // Random doubles in their shortest text, as DOUBLE and as REAL, in one
  // package of each kind.
  std::mt19937_64 random(38);
  std::string data = "[";
  std::vector<std::vector<std::string>> cells;
  for (int i = 0; i < 5000; ++i) {
    double d = 0;
    do {
      const std::uint64_t bits = random();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d) || std::fabs(d) > 3e38 || std::fabs(d) < 1e-30);
    char text[32];
    const std::string t(text, std::to_chars(text, text + sizeof text, d).ptr);
    data += std::string(i > 0 ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"d\":" + t +
            ",\"r\":" + t + "}";
    cells.push_back({std::to_string(i), t, t});
  }
  sql("CREATE TABLE rj (id INTEGER, d DOUBLE, r REAL)");
  sql("CREATE TABLE rb (id INTEGER, d DOUBLE, r REAL)");
  EXPECT_EQ(json("rj", data + "]", IngestMode::Insert), 5000);
  EXPECT_EQ(xdata("rb", bxml({"ID", "D", "R"}, cells), IngestMode::Insert), 5000);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM rj JOIN rb USING (id) WHERE rj.d = rb.d AND rj.r = rb.r "
                 "AND rj.d::VARCHAR = rb.d::VARCHAR"),
            "{\"n\":5000}");
}

// A DATE column takes SAP's initial date from JSON as the binary path takes
// it: 0000-00-00, and texts of blanks and dashes only, are NULL; other texts
// convert (or fail) as before, and a text column keeps them as they are.
TEST_F(Ingest, JsonInitialDatesLoadAsTheBinaryPathLoadsThem) {
  sql("CREATE TABLE dj (id INTEGER, d DATE, v VARCHAR)");
  sql("CREATE TABLE db (id INTEGER, d DATE, v VARCHAR)");
  const std::vector<std::string> texts = {"0000-00-00", " - -  ", "", "-", "2024-02-29"};
  std::string data = "[";
  std::vector<std::vector<std::string>> binary;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    data += std::string(i > 0 ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"d\":\"" + texts[i] +
            "\",\"v\":\"" + texts[i] + "\"}";
    binary.push_back({std::to_string(i), texts[i], texts[i]});
  }
  EXPECT_EQ(json("dj", data + "]", IngestMode::Insert), 5);
  EXPECT_EQ(xdata("db", bxml({"ID", "D", "V"}, binary), IngestMode::Insert), 5);
  EXPECT_EQ(rows("SELECT id, d FROM dj ORDER BY id"), rows("SELECT id, d FROM db ORDER BY id"));
  EXPECT_EQ(rows("SELECT d FROM dj WHERE d IS NOT NULL"), "{\"d\":\"2024-02-29\"}");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM dj WHERE v = '0000-00-00'"), "{\"n\":1}");
  EXPECT_TRUE(starts_with(
      error_of([&] { json("dj", "[{\"id\":9,\"d\":\"0000-00-01\"}]", IngestMode::Insert); }),
      "DuckDB execute failed: Conversion Error"));
}

// Upsert with keys applies JSON rows by key as the binary path does: the
// target needs no unique index, the last row of a key wins, and a primary
// key is kept. Merge inserts JSON rows (they carry no operation column).
TEST_F(Ingest, JsonUpsertAndMerge) {
  for (const char* ddl : {"CREATE OR REPLACE TABLE u (id INTEGER, v VARCHAR)",
                          "CREATE OR REPLACE TABLE u (id INTEGER PRIMARY KEY, v VARCHAR)"}) {
    sql(ddl);
    const std::string two = "[{\"id\":1,\"v\":\"a\"},{\"id\":1,\"v\":\"b\"}]";
    EXPECT_EQ(json("u", two, IngestMode::Upsert, {"id"}), 2) << ddl;
    EXPECT_EQ(rows("SELECT * FROM u"), "{\"id\":1,\"v\":\"b\"}") << ddl;
    EXPECT_EQ(json("u", "[{\"id\":5,\"v\":\"x\"},{\"id\":1,\"v\":\"c\"}]", IngestMode::Upsert,
                   {"ID"}),
              2)
        << ddl;
    EXPECT_EQ(rows("SELECT * FROM u ORDER BY id"), "{\"id\":1,\"v\":\"c\"} {\"id\":5,\"v\":\"x\"}")
        << ddl;
  }
  // Merge with keys inserts both rows of one key; on a primary key it fails
  // and writes nothing.
  sql("CREATE OR REPLACE TABLE u (id INTEGER, v VARCHAR)");
  const std::string same_key = "[{\"id\":7,\"v\":\"a\"},{\"id\":7,\"v\":\"b\"}]";
  EXPECT_EQ(json("u", same_key, IngestMode::Merge, {"id"}), 2);
  EXPECT_EQ(rows("SELECT * FROM u ORDER BY v"), "{\"id\":7,\"v\":\"a\"} {\"id\":7,\"v\":\"b\"}");
  sql("CREATE OR REPLACE TABLE u (id INTEGER PRIMARY KEY, v VARCHAR)");
  EXPECT_THROW(json("u", same_key, IngestMode::Merge, {"id"}), std::runtime_error);
  EXPECT_EQ(count("u"), "{\"n\":0}");
  // Every column a key: existing rows stay, new ones come in.
  sql("CREATE TABLE kk (a INTEGER, b INTEGER)");
  sql("INSERT INTO kk VALUES (1, 1)");
  EXPECT_EQ(json("kk", "[{\"a\":1,\"b\":1},{\"a\":2,\"b\":2}]", IngestMode::Upsert, {"a", "b"}),
            2);
  EXPECT_EQ(count("kk"), "{\"n\":2}");
  // Without keys, or in mode Insert, rows are inserted.
  EXPECT_EQ(json("kk", "[{\"a\":1,\"b\":1}]", IngestMode::Upsert), 1);
  EXPECT_EQ(json("kk", "[{\"a\":1,\"b\":1}]", IngestMode::Insert, {"a", "b"}), 1);
  EXPECT_EQ(count("kk"), "{\"n\":4}");
}

// A failing row, rows whose keys differ from the first row's, and texts that
// try to reach the SQL: nothing of the package is written, and a resent
// package is written once.
TEST_F(Ingest, JsonPackagesAreAllOrNothingAndStayData) {
  sql("CREATE TABLE s (a INTEGER, b VARCHAR)");
  const struct {
    const char* data;
    const char* error;
  } cases[] = {
      {"[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"},{\"a\":\"three\",\"b\":\"z\"}]",
       "DuckDB execute failed: Conversion Error"},
      {"[{\"a\":1,\"b\":\"x\"},{\"b\":\"y\",\"a\":2}]",
       "JSON row 2 has the keys b,a, the first row a,b"},
      {"[{\"a\":1,\"b\":\"x\"},{\"a\":2}]", "JSON row 2 has the keys a, the first row a,b"},
      {"[{\"a\":1,\"b\":\"x\"},{\"a\":--1,\"b\":\"y\"}]", "JSON parse error at 25: bad number"},
      {"[{\"a\":1,\"b\":\"x'); DROP TABLE s; --\"},{\"a\":0,\"b\":\"y\"}]xyz", nullptr},
      {"[{\"a\":1,\"b\\\") VALUES (1, 'x'); DROP TABLE s; --\":\"x\"}]",
       "DuckDB execute failed: Binder Error"},
      // A value DuckDB refuses before any statement runs (text that is not
      // UTF-8): its own error text, never the JSON object its exceptions carry.
      {"[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"\xff\"}]", "Invalid Input Error: "},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM s");
    const std::string e = error_of([&] { json("s", c.data, IngestMode::Insert); });
    if (c.error == nullptr) {
      EXPECT_EQ(e, "(no error)");
      EXPECT_EQ(rows("SELECT b FROM s ORDER BY a"),
                "{\"b\":\"y\"} {\"b\":\"x'); DROP TABLE s; --\"}");
      continue;
    }
    EXPECT_TRUE(starts_with(e, c.error)) << c.data << "\n" << e;
    EXPECT_EQ(count("s"), "{\"n\":0}") << c.data;
  }
  const std::string good = "[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"}]";
  EXPECT_EQ(json("s", good, IngestMode::Insert), 2);
  EXPECT_EQ(count("s"), "{\"n\":2}");
}

// ---------------------------------------------------------------------------
// Snapshot merge

TEST_F(Ingest, SnapshotMergeCountsAndDropsTheStaging) {
  sql("CREATE TABLE tgt (k INTEGER, v VARCHAR)");
  sql("INSERT INTO tgt VALUES (1,'one'), (2,'two'), (3,'three')");
  sql("CREATE TABLE tgt__snap (k INTEGER, v VARCHAR, extra VARCHAR)");
  sql("INSERT INTO tgt__snap VALUES (2,'TWO','x'), (3,'three','x'), (4,'four','x')");
  const MergeCounts c = engine.snapshot_merge("tgt", "tgt__snap", {"K"});
  EXPECT_EQ(c.ins, 1);
  EXPECT_EQ(c.upd, 2);
  EXPECT_EQ(c.del, 1);
  EXPECT_EQ(rows("SELECT * FROM tgt ORDER BY k"),
            "{\"k\":2,\"v\":\"TWO\"} {\"k\":3,\"v\":\"three\"} {\"k\":4,\"v\":\"four\"}");
  EXPECT_EQ(count("duckdb_tables() WHERE table_name = 'tgt__snap'"), "{\"n\":0}");

  // Every column a key: matched rows are counted and left alone. An empty
  // snapshot deletes everything.
  sql("CREATE TABLE kt (a INTEGER, b INTEGER)");
  sql("INSERT INTO kt VALUES (1,1), (2,2)");
  sql("CREATE TABLE ks AS SELECT * FROM kt WHERE a = 1");
  MergeCounts k = engine.snapshot_merge("kt", "ks", {"a", "b"});
  EXPECT_EQ(k.ins + k.upd * 10 + k.del * 100, 0 + 10 + 100);
  sql("CREATE TABLE empty_snap AS SELECT * FROM kt LIMIT 0");
  k = engine.snapshot_merge("kt", "empty_snap", {"a"});
  EXPECT_EQ(k.ins + k.upd * 10 + k.del * 100, 100);
  EXPECT_EQ(count("kt"), "{\"n\":0}");
}

TEST_F(Ingest, SnapshotMergeFailuresChangeNothing) {
  sql("CREATE TABLE m (k INTEGER, v INTEGER)");
  sql("INSERT INTO m VALUES (1, 10)");
  sql("CREATE TABLE m_lacks (k INTEGER)");
  sql("INSERT INTO m_lacks VALUES (2)");
  sql("CREATE TABLE m_text (k INTEGER, v VARCHAR)");
  sql("INSERT INTO m_text VALUES (2, 'not a number')");
  const struct {
    const char* target;
    const char* staging;
    std::vector<std::string> keys;
    const char* error;
  } cases[] = {
      {"missing", "m_lacks", {"k"}, "DuckDB describe failed: "},
      {"m", "missing", {"k"}, "DuckDB snapshot count failed: "},
      {"m", "m_lacks", {}, "snapshot merge refused: no key columns given; the merge matches the "
                           "staging and target rows by key"},
      {"m", "m_lacks", {"nokey"}, "DuckDB snapshot count failed: "},
      {"m", "m_lacks", {"k"}, "DuckDB execute failed: "},
      {"m", "m_text", {"k"}, "DuckDB execute failed: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(starts_with(error_of([&] { engine.snapshot_merge(c.target, c.staging, c.keys); }),
                            c.error))
        << c.target << " " << c.staging;
    EXPECT_EQ(rows("SELECT * FROM m"), "{\"k\":1,\"v\":10}");
    EXPECT_EQ(count("m_lacks"), "{\"n\":1}");
    EXPECT_EQ(count("m_text"), "{\"n\":1}");
  }
}

// A staging name that reaches the target table itself is refused before
// anything changes (the merge would match every row with itself, then drop
// the target), however it is written; a table of the same name in another
// schema is another table.
TEST_F(Ingest, SnapshotMergeRefusesTheTargetAsItsStaging) {
  sql("CREATE SCHEMA sap");
  sql("CREATE TABLE mara (matnr VARCHAR, maktx VARCHAR)");
  sql("INSERT INTO mara VALUES ('A', 'a'), ('B', 'b')");
  sql("CREATE VIEW mara_view AS SELECT * FROM mara");
  const struct {
    const char* target;
    const char* staging;
  } same[] = {{"mara", "mara"},        {"MARA", "mara"},        {"mara", "main.MARA"},
              {"main.mara", "Mara"},   {"mara", "memory.main.mara"}, {"mara", "mara_view"}};
  for (const auto& c : same) {
    const std::string e = error_of([&] { engine.snapshot_merge(c.target, c.staging, {"MATNR"}); });
    EXPECT_TRUE(starts_with(e, "snapshot merge refused: the staging table " +
                                   std::string(c.staging) + " is the target table " + c.target +
                                   " itself"))
        << c.target << " / " << c.staging << ": " << e;
    EXPECT_EQ(rows("SELECT * FROM mara ORDER BY matnr"),
              "{\"matnr\":\"A\",\"maktx\":\"a\"} {\"matnr\":\"B\",\"maktx\":\"b\"}");
  }
  sql("CREATE TABLE sap.mara AS SELECT matnr, upper(maktx) AS maktx FROM mara WHERE matnr = 'A'");
  const MergeCounts m = engine.snapshot_merge("mara", "sap.mara", {"MATNR"});
  EXPECT_EQ(m.ins * 100 + m.upd * 10 + m.del, 11);
  EXPECT_EQ(rows("SELECT * FROM mara"), "{\"matnr\":\"A\",\"maktx\":\"A\"}");
}

// A snapshot holding a key twice is refused with one such key named; the
// target stays as it was and the staging table remains. NULL keys are equal
// keys, as in the merge itself.
TEST_F(Ingest, SnapshotMergeRefusesDuplicateKeysInTheStaging) {
  sql("CREATE TABLE d (mandt VARCHAR, matnr VARCHAR, datbi DATE, v INTEGER)");
  sql("INSERT INTO d VALUES ('100', 'A', NULL, 1)");
  const struct {
    const char* rows;
    const char* key;
  } cases[] = {
      {"('100','A',NULL,1),('100','B',DATE '2024-01-31',2),('100','B',DATE '2024-01-31',3)",
       "2 rows of the key mandt='100', matnr='B', datbi='2024-01-31'"},
      {"('100','A',NULL,5),('100','A',NULL,6),('100','A',NULL,7)",
       "3 rows of the key mandt='100', matnr='A', datbi=NULL"},
  };
  for (const auto& c : cases) {
    sql("CREATE OR REPLACE TABLE d__snap AS SELECT * FROM d LIMIT 0");
    sql(std::string("INSERT INTO d__snap VALUES ") + c.rows);
    EXPECT_EQ(error_of([&] { engine.snapshot_merge("d", "d__snap", {"MANDT", "MATNR", "DATBI"}); }),
              std::string("snapshot merge refused: the staging table d__snap holds ") + c.key);
    EXPECT_EQ(rows("SELECT matnr, v FROM d"), "{\"matnr\":\"A\",\"v\":1}");
    EXPECT_EQ(count("d__snap"), "{\"n\":3}");
  }
}

// A target that holds a key of the snapshot twice is refused with one such
// key named, before anything changes: the merge would update both rows to
// the snapshot's one row and leave the target unequal to the snapshot.
// Duplicates of keys the snapshot lacks are deleted by the merge like any
// other such row.
TEST_F(Ingest, SnapshotMergeRefusesATargetHoldingAKeyOfTheSnapshotTwice) {
  sql("CREATE TABLE m (k VARCHAR, v INTEGER)");
  sql("INSERT INTO m VALUES ('A', 1), ('A', 2), ('B', 3)");
  sql("CREATE TABLE m__snap (k VARCHAR, v INTEGER)");
  sql("INSERT INTO m__snap VALUES ('A', 9), ('B', 3)");
  EXPECT_EQ(error_of([&] { engine.snapshot_merge("m", "m__snap", {"K"}); }),
            "snapshot merge refused: the target table m holds 2 rows of the key k='A'");
  EXPECT_EQ(rows("SELECT * FROM m ORDER BY k, v"),
            "{\"k\":\"A\",\"v\":1} {\"k\":\"A\",\"v\":2} {\"k\":\"B\",\"v\":3}");
  EXPECT_EQ(count("m__snap"), "{\"n\":2}");

  sql("CREATE OR REPLACE TABLE m__snap AS SELECT * FROM (VALUES ('B', 4), ('C', 5)) s(k, v)");
  const MergeCounts c = engine.snapshot_merge("m", "m__snap", {"K"});
  EXPECT_EQ(c.ins * 100 + c.upd * 10 + c.del, 112);
  EXPECT_EQ(rows("SELECT * FROM m ORDER BY k"), "{\"k\":\"B\",\"v\":4} {\"k\":\"C\",\"v\":5}");
}

// A staging that the merge's own transaction could not drop is refused
// before anything changes: a view, and a table in another attached database
// (DuckDB lets one transaction write to one database only). The staging
// remains for the caller.
TEST_F(Ingest, SnapshotMergeRefusesAStagingItCannotDrop) {
  sql("CREATE TABLE m (k INTEGER, v INTEGER)");
  sql("INSERT INTO m VALUES (1, 10)");
  sql("CREATE TABLE src (k INTEGER, v INTEGER)");
  sql("INSERT INTO src VALUES (2, 20)");
  sql("CREATE VIEW snap_view AS SELECT * FROM src");
  sql("ATTACH ':memory:' AS other");
  sql("CREATE TABLE other.main.snap (k INTEGER, v INTEGER)");
  sql("INSERT INTO other.main.snap VALUES (2, 20)");
  const struct {
    const char* staging;
    const char* error;
  } cases[] = {
      {"snap_view", "snapshot merge refused: the staging snap_view is a view; the merge drops its "
                    "staging table with it"},
      {"main.SNAP_VIEW", "snapshot merge refused: the staging main.SNAP_VIEW is a view; the merge "
                         "drops its staging table with it"},
      {"other.main.snap", "snapshot merge refused: the staging table other.main.snap is in the "
                          "database other, the target table m in memory; the merge writes the "
                          "target and drops the staging table in one transaction, which DuckDB "
                          "keeps to one database"},
      {"other.snap", "snapshot merge refused: the staging table other.snap is in the database "
                     "other, the target table m in memory; the merge writes the target and drops "
                     "the staging table in one transaction, which DuckDB keeps to one database"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { engine.snapshot_merge("m", c.staging, {"k"}); }), c.error);
    EXPECT_EQ(rows("SELECT * FROM m"), "{\"k\":1,\"v\":10}");
  }
  EXPECT_EQ(count("other.main.snap"), "{\"n\":1}");
  EXPECT_EQ(count("snap_view"), "{\"n\":1}");
  // Both in the other database: one database, merged and dropped.
  sql("CREATE TABLE other.main.m (k INTEGER, v INTEGER)");
  const MergeCounts c = engine.snapshot_merge("other.m", "other.main.snap", {"k"});
  EXPECT_EQ(c.ins * 100 + c.upd * 10 + c.del, 100);
  EXPECT_EQ(count("duckdb_tables() WHERE database_name = 'other' AND table_name = 'snap'"),
            "{\"n\":0}");
}

// Names are identifiers, never SQL: a schema-qualified target, and a staging
// name with a double quote in it, in the schema given.
TEST_F(Ingest, SnapshotMergeQualifiedAndQuotedNames) {
  sql("CREATE SCHEMA sap");
  sql("CREATE TABLE sap.mara (matnr VARCHAR, maktx VARCHAR)");
  sql("INSERT INTO sap.mara VALUES ('A', 'old')");
  sql("CREATE TABLE mara (matnr VARCHAR, maktx VARCHAR)");  // same name, main schema
  sql("CREATE TABLE sap.\"we\"\"ird; DROP TABLE mara\" (matnr VARCHAR, maktx VARCHAR)");
  sql("INSERT INTO sap.\"we\"\"ird; DROP TABLE mara\" VALUES ('A', 'new'), ('B', 'b')");
  const MergeCounts c =
      engine.snapshot_merge("sap.mara", "sap.we\"ird; DROP TABLE mara", {"MATNR"});
  EXPECT_EQ(c.ins * 100 + c.upd * 10 + c.del, 110);
  EXPECT_EQ(rows("SELECT * FROM sap.mara ORDER BY matnr"),
            "{\"matnr\":\"A\",\"maktx\":\"new\"} {\"matnr\":\"B\",\"maktx\":\"b\"}");
  EXPECT_EQ(count("mara"), "{\"n\":0}");
  EXPECT_EQ(count("duckdb_tables() WHERE schema_name = 'sap'"), "{\"n\":1}");
}

}  // namespace
}  // namespace quib_rev
