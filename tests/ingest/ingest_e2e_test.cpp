// Z_DUCKDB_INGEST and Z_DUCKDB_SNAPSHOT_MERGE end to end: the real server
// against the gateway simulator, with packages compressed here.
#include <csignal>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/occurrences.h"
#include "engine/engine.h"
#include "engine/formats/formats.h"
#include "ingest/ingest_test_util.h"
#include "serve/json_lite.h"
#include "serve/served.h"

namespace serve_test {
namespace {

using ingest_test::bxml;
using ingest_test::gzip;
using ingest_test::hex;
using ingest_test::qubz;
using quib_rev::json_quote;

// A call line whose parameter values are given as JSON (a quoted text, or
// {"hex":...} for bytes).
std::string call(const std::string& fm, const std::vector<std::pair<std::string, std::string>>& p,
                 const std::vector<std::string>& exports) {
  std::string s = "{\"fm\":" + json_quote(fm) + ",\"params\":{";
  for (std::size_t i = 0; i < p.size(); ++i) {
    s += (i > 0 ? "," : "") + json_quote(p[i].first) + ":" + p[i].second;
  }
  s += "},\"exports\":[";
  for (std::size_t i = 0; i < exports.size(); ++i) s += (i > 0 ? "," : "") + json_quote(exports[i]);
  return s + "]}";
}

std::string text(const std::string& t) { return json_quote(t); }
std::string bytes(const std::string& b) { return "{\"hex\":\"" + hex(b) + "\"}"; }

const std::vector<std::string> kIngestExports = {"EV_ROWS_AFFECTED", "EV_ERROR"};

// EV_ROWS of a query.
std::string query(Served& s, const std::string& sql) {
  Json a = s.call(call("Z_DUCKDB_QUERY", {{"IV_SQL", text(sql)}}, {"EV_ROWS", "EV_ERROR"}));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "") << sql;
  return a["exports"]["EV_ROWS"].text;
}

TEST(IngestEndToEnd, PackagesModesAndErrors) {
  Served s;
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();

  // 1500 rows as an envelope; IV_DATA alongside is ignored.
  std::vector<std::vector<std::string>> r;
  for (int i = 0; i < 1500; ++i) r.push_back({"100", "M" + std::to_string(i), "text " + std::to_string(i)});
  const std::string ddl = "CREATE TABLE mat (mandt VARCHAR, matnr VARCHAR, maktx VARCHAR)";
  Json a = s.call(call("Z_DUCKDB_INGEST",
                       {{"IV_TARGET", text("mat")}, {"IV_MODE", text("merge")},
                        {"IV_KEYS", text(" MANDT , MATNR ")}, {"IV_DDL", text(ddl)},
                        {"IV_DATA", text("[{\"x\":1}]")},
                        {"IV_XDATA", bytes(qubz(bxml({"MANDT", "MATNR", "MAKTX"}, r)))}},
                       kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(a["exports"]["EV_ROWS_AFFECTED"].text, "1500");
  EXPECT_EQ(query(s, "SELECT count(*) AS n FROM mat"), "[{\"n\":1500}]");
  EXPECT_TRUE(s.server().wait_stderr(
      "INFO  [rfc] Z_DUCKDB_INGEST target=\"mat\" mode=\"merge\" keys=\" MANDT , MATNR \" "
      "op_col=\"\" init_len=0 ddl_len=" + std::to_string(ddl.size()) + " xdata_len=",
      std::chrono::seconds(10)))
      << s.server().stderr_text();

  // A gzip package with an operation column: one delete, one update.
  a = s.call(call("Z_DUCKDB_INGEST",
                  {{"IV_TARGET", text("mat")}, {"IV_MODE", text("MERGE")},
                   {"IV_KEYS", text("MANDT,MATNR")}, {"IV_OP_COL", text("OP")},
                   {"IV_XDATA", bytes(gzip(bxml({"MANDT", "MATNR", "MAKTX", "OP"},
                                                {{"100", "M1", "", "D"},
                                                 {"100", "M2", "changed", "U"}})))}},
                  kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ROWS_AFFECTED"].text, "2");
  EXPECT_EQ(query(s, "SELECT count(*) AS n, count(*) FILTER (maktx = 'changed') AS c FROM mat"),
            "[{\"n\":1499,\"c\":1}]");

  // The mode word: upper-cased, not trimmed; anything else inserts.
  const std::string package = bxml({"ID", "V"}, {{"1", "b"}});
  const std::string setup =
      "CREATE OR REPLACE TABLE w (id INTEGER, v VARCHAR); INSERT INTO w VALUES (1, 'a')";
  const struct {
    const char* mode;
    const char* want;
  } modes[] = {{"merge", "[{\"n\":1,\"v\":\"b\"}]"},  {"Merge", "[{\"n\":1,\"v\":\"b\"}]"},
               {"upsert", "[{\"n\":1,\"v\":\"b\"}]"}, {" MERGE", "[{\"n\":2,\"v\":\"b\"}]"},
               {"INSERT", "[{\"n\":2,\"v\":\"b\"}]"}, {"", "[{\"n\":2,\"v\":\"b\"}]"}};
  for (const auto& m : modes) {
    a = s.call(call("Z_DUCKDB_INGEST",
                    {{"IV_TARGET", text("w")}, {"IV_MODE", text(m.mode)}, {"IV_KEYS", text("id")},
                     {"IV_DDL", text(setup)}, {"IV_XDATA", bytes(package)}},
                    kIngestExports));
    EXPECT_EQ(a["exports"]["EV_ERROR"].text, "") << m.mode;
    EXPECT_EQ(query(s, "SELECT count(*) AS n, max(v) AS v FROM w"), m.want) << "'" << m.mode << "'";
  }

  // The texts the ABAP client resends uncompressed on, word for word; a failed
  // call leaves EV_ROWS_AFFECTED unwritten.
  a = s.call(call("Z_DUCKDB_INGEST",
                  {{"IV_TARGET", text("w")}, {"IV_XDATA", bytes(std::string("QUBZ\xff\xff", 6))}},
                  kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "payload inflate failed: invalid block type");
  EXPECT_EQ(a["exports"]["EV_ROWS_AFFECTED"].text, "");
  a = s.call(call("Z_DUCKDB_INGEST", {{"IV_TARGET", text("w")}, {"IV_XDATA", bytes("junk!")}},
                  kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "sXML: missing BXML magic");

  // Nothing to load (what a delta cycle sends when nothing changed).
  a = s.call(call("Z_DUCKDB_INGEST",
                  {{"IV_TARGET", text("fresh")}, {"IV_DDL", text("CREATE TABLE fresh (id INTEGER)")}},
                  kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(a["exports"]["EV_ROWS_AFFECTED"].text, "0");

  // JSON rows: the operation column is not used there.
  a = s.call(call("Z_DUCKDB_INGEST",
                  {{"IV_TARGET", text("w")}, {"IV_MODE", text("MERGE")}, {"IV_OP_COL", text("v")},
                   {"IV_DATA", text("[{\"id\":7,\"v\":\"D\"}]")}},
                  kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ROWS_AFFECTED"].text, "1");
  EXPECT_EQ(query(s, "SELECT v FROM w WHERE id = 7"), "[{\"v\":\"D\"}]");
  a = s.call(call("Z_DUCKDB_INGEST", {{"IV_TARGET", text("w")}, {"IV_DATA", text("[{\"id\":--1}]")}},
                  kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "JSON parse error at 10: bad number");
  // A character outside the BMP, escaped as a surrogate pair, arrives as
  // itself; a lone surrogate is refused and writes nothing.
  a = s.call(call("Z_DUCKDB_INGEST",
                  {{"IV_TARGET", text("w")}, {"IV_DATA", text("[{\"id\":8,\"v\":\"\\ud83d\\ude00\"}]")}},
                  kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ROWS_AFFECTED"].text, "1");
  EXPECT_EQ(query(s, "SELECT v = chr(128512) AS same FROM w WHERE id = 8"), "[{\"same\":true}]");
  a = s.call(call("Z_DUCKDB_INGEST",
                  {{"IV_TARGET", text("w")}, {"IV_DATA", text("[{\"id\":9,\"v\":\"\\ude00\"}]")}},
                  kIngestExports));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text.rfind("JSON parse error at 20: lone surrogate \\ude00: ", 0), 0u)
      << a["exports"]["EV_ERROR"].text;
  EXPECT_EQ(query(s, "SELECT count(*) AS n FROM w WHERE id = 9"), "[{\"n\":0}]");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// DuckDB reads SQL only up to a NUL byte: a field holding one is refused
// before anything runs, in every write-side module, instead of running the
// part before it (or nothing) and answering success. (Trailing NUL bytes
// of a STRING never arrive: the value decoding drops them.)
TEST(IngestEndToEnd, NulBytesInSqlAndNamesAreRefused) {
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  query(s, "CREATE TABLE w (id INTEGER, v VARCHAR); CREATE TABLE w__snap AS FROM w");
  const std::string nul(1, '\0');
  const std::string rows = bytes(bxml({"ID", "V"}, {{"1", "a"}}));
  const std::vector<std::string> write_exports = {"EV_ERROR"};
  const struct {
    const char* fm;
    std::vector<std::pair<std::string, std::string>> params;
    std::string error;
  } cases[] = {
      {"Z_DUCKDB_INGEST",
       {{"IV_TARGET", text("w")}, {"IV_DDL", text("CREATE TABLE n1 (i INT)" + nul + "; CREATE TABLE n2 (i INT)")},
        {"IV_XDATA", rows}},
       "IV_DDL holds a NUL byte (at byte 23); SQL text may not contain one"},
      {"Z_DUCKDB_INGEST",
       {{"IV_TARGET", text("w")}, {"IV_INIT_SQL", text(nul + "CREATE TABLE n1 (i INT)")}, {"IV_XDATA", rows}},
       "IV_INIT_SQL holds a NUL byte (at byte 0); SQL text may not contain one"},
      {"Z_DUCKDB_INGEST",
       {{"IV_TARGET", text("w" + nul + "x")}, {"IV_DDL", text("CREATE TABLE n1 (i INT)")}, {"IV_XDATA", rows}},
       "IV_TARGET holds a NUL byte (at byte 1); a name may not contain one"},
      {"Z_DUCKDB_INGEST",
       {{"IV_TARGET", text("w")}, {"IV_MODE", text("MERGE")}, {"IV_KEYS", text("id" + nul + ",v")},
        {"IV_XDATA", rows}},
       "IV_KEYS holds a NUL byte (at byte 2); names may not contain one"},
      {"Z_DUCKDB_INGEST",
       {{"IV_TARGET", text("w")}, {"IV_OP_COL", text("o" + nul + "p")}, {"IV_XDATA", rows}},
       "IV_OP_COL holds a NUL byte (at byte 1); a name may not contain one"},
      {"Z_DUCKDB_INGEST",
       {{"IV_TARGET", text("w")}, {"IV_PARQUET_OUT", text("/tmp/n1" + nul + ".parquet")}, {"IV_DATA", text("[]")}},
       "IV_PARQUET_OUT holds a NUL byte (at byte 7); a path may not contain one"},
      {"Z_DUCKDB_SNAPSHOT_MERGE",
       {{"IV_TARGET", text("w")}, {"IV_STAGING", text("w__snap" + nul + "x")}, {"IV_KEYS", text("id")}},
       "IV_STAGING holds a NUL byte (at byte 7); a name may not contain one"},
      {"Z_DUCKDB_CDC_PLAN",
       {{"IV_TARGET", text("w")}, {"IV_SOURCE", text("MARA" + nul + "X")}, {"IV_KEYS", text("ID")},
        {"IV_ACTION", text("CYCLE")}},
       "IV_SOURCE holds a NUL byte (at byte 4); a name may not contain one"},
      {"Z_DUCKDB_CDC_APPLY",
       {{"IV_TARGET", text("w" + nul + "x")}, {"IV_STAGING", text("w__snap")}, {"IV_KEYS", text("id")}},
       "IV_TARGET holds a NUL byte (at byte 1); a name may not contain one"},
  };
  for (const auto& c : cases) {
    const Json a = s.call(call(c.fm, c.params, write_exports));
    EXPECT_EQ(a["exports"]["EV_ERROR"].text, c.error) << c.fm;
  }
  // Nothing ran: no table made, no row loaded, the staging table still there.
  EXPECT_EQ(query(s, "SELECT count(*) AS n FROM duckdb_tables() WHERE table_name IN ('n1', 'n2')"),
            "[{\"n\":0}]");
  EXPECT_EQ(query(s, "SELECT count(*) AS n FROM w"), "[{\"n\":0}]");
  EXPECT_EQ(query(s, "SELECT count(*) AS n FROM w__snap"), "[{\"n\":0}]");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

TEST(IngestEndToEnd, SnapshotMerge) {
  Served s;
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  query(s,
        "CREATE TABLE t (k INTEGER, v VARCHAR); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c'); "
        "CREATE TABLE t__snap AS SELECT * FROM (VALUES (2,'B'),(3,'c'),(4,'d'),(5,'e')) v(k, v)");
  const std::vector<std::string> exports = {"EV_INS", "EV_UPD", "EV_DEL", "EV_ERROR"};
  Json a = s.call(call("Z_DUCKDB_SNAPSHOT_MERGE",
                       {{"IV_TARGET", text("t")}, {"IV_STAGING", text("t__snap")},
                        {"IV_KEYS", text(" K ")}},
                       exports));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(a["exports"]["EV_INS"].text, "2");
  EXPECT_EQ(a["exports"]["EV_UPD"].text, "2");
  EXPECT_EQ(a["exports"]["EV_DEL"].text, "1");
  EXPECT_EQ(query(s, "SELECT string_agg(v, ',' ORDER BY k) AS v FROM t"), "[{\"v\":\"B,c,d,e\"}]");
  EXPECT_EQ(query(s, "SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 't__snap'"),
            "[{\"n\":0}]");

  // A failure answers only EV_ERROR.
  a = s.call(call("Z_DUCKDB_SNAPSHOT_MERGE",
                  {{"IV_TARGET", text("t")}, {"IV_STAGING", text("t__snap")},
                   {"IV_KEYS", text("k")}},
                  exports));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text.rfind("DuckDB snapshot count failed: ", 0), 0u)
      << a["exports"]["EV_ERROR"].text;
  EXPECT_EQ(a["exports"]["EV_INS"].text, "");
  EXPECT_EQ(a["exports"]["EV_UPD"].text, "");
  EXPECT_EQ(a["exports"]["EV_DEL"].text, "");
  EXPECT_TRUE(s.server().wait_stderr(
      "ERROR [rfc] Z_DUCKDB_SNAPSHOT_MERGE failed error=\"DuckDB snapshot count failed: ",
      std::chrono::seconds(10)));
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Two registrations send two keyed packages of the same 1,000 keys at once
// (gwsim's bench mode hands the next call to each registration together;
// the whole file goes three times), into tables without a primary key, empty
// or already holding the keys: every call answers success (no write
// conflict) and every table ends with one row per key.
TEST(IngestEndToEnd, KeyedPackagesAtOnceOverTwoRegistrations) {
  TempDir dir;
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({"100", "M" + std::to_string(i), "new", "U"});
  const std::string package = dir.file("package.qubz");
  std::ofstream(package, std::ios::binary) << qubz(bxml({"MANDT", "MATNR", "MAKTX", "OP"}, rows));
  const char* tables[] = {"up_empty", "merge_empty", "up_holding", "merge_holding"};
  std::string init;
  for (const char* t : tables) {
    init += std::string("CREATE TABLE ") + t + " (mandt VARCHAR, matnr VARCHAR, maktx VARCHAR, op VARCHAR);";
    if (std::string(t).find("holding") != std::string::npos) {
      init += std::string("INSERT INTO ") + t + " SELECT '100', 'M' || i, 'old', NULL FROM range(1000) t(i);";
    }
  }
  const std::string calls = dir.file("calls.jsonl");
  {
    std::ofstream out(calls);
    for (const char* t : tables) {
      const bool merge = std::string(t).rfind("merge", 0) == 0;
      const std::string line =
          "{\"fm\":\"Z_DUCKDB_INGEST\",\"params\":{\"IV_TARGET\":" + json_quote(t) +
          ",\"IV_MODE\":" + json_quote(merge ? "MERGE" : "UPSERT") +
          ",\"IV_KEYS\":\"MANDT,MATNR\",\"IV_OP_COL\":" + json_quote(merge ? "OP" : "") +
          ",\"IV_XDATA\":{\"file\":" + json_quote(package) +
          "}},\"exports\":[\"EV_ROWS_AFFECTED\",\"EV_ERROR\"]}\n";
      out << line << line;  // the same package twice, sent together
    }
  }
  GwsimBench bench(dir, calls, 2, {"--repeat", "3", "--timeout", "120"},
                   {{"QUIB_REV_LOG_LEVEL", "debug"}}, {"--init-sql", init});
  ASSERT_TRUE(bench.server) << bench.gateway->stderr_text();
  Process& gw = *bench.gateway;
  Process& server = *bench.server;
  const std::string summary = gw.read_stdout_all(std::chrono::seconds(300));
  const auto gw_rc = gw.wait(std::chrono::seconds(60));
  ASSERT_TRUE(gw_rc.has_value());
  EXPECT_EQ(*gw_rc, 0) << gw.stderr_text();
  EXPECT_NE(summary.find("\"calls\":24,\"registrations\":2"), std::string::npos) << summary;
  server.signal(SIGTERM);
  const auto rc = server.wait(std::chrono::seconds(60));
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  const std::string err = server.stderr_text();
  EXPECT_EQ(occurrences(err, "Z_DUCKDB_INGEST ok rows_affected=1000"), 24u) << err;
  EXPECT_EQ(occurrences(err, "Z_DUCKDB_INGEST failed"), 0u) << err;

  quib_rev::Engine db(dir.file("quib-rev.duckdb"), "SELECT 1");
  for (const char* t : tables) {
    EXPECT_EQ(db.query(std::string("SELECT count(*) AS n, count(DISTINCT matnr) AS k, "
                                   "min(maktx) AS v FROM ") + t,
                       0)
                  .rows,
              std::vector<std::string>{"{\"n\":1000,\"k\":1000,\"v\":\"new\"}"})
        << t;
  }
}

// The SQL console beside loads of one table: three registrations take, in
// turn, one-row binary and JSON insert packages into w, a keyed package of
// w's first 100 keys, and plain UPDATE and DELETE statements of those keys
// through Z_DUCKDB_QUERY. DuckDB 1.4 fails an UPDATE beside a concurrent
// append to its table and stops the whole database; a keyed package meets
// a plain UPDATE of its rows as a write conflict. Here every call answers
// success, the server ends with 0, and the table holds every inserted row
// and one row per key.
TEST(IngestEndToEnd, PlainSqlBesideLoadsNeitherStopsTheDatabaseNorConflicts) {
  TempDir dir;
  const std::string one_row = dir.file("one_row.bin");
  std::ofstream(one_row, std::ios::binary) << bxml({"K", "V"}, {{"1000", "b"}});
  std::vector<std::vector<std::string>> keyed_rows;
  for (int i = 0; i < 100; ++i) keyed_rows.push_back({std::to_string(i), "k"});
  const std::string keyed = dir.file("keyed.bin");
  std::ofstream(keyed, std::ios::binary) << bxml({"K", "V"}, keyed_rows);
  auto ingest = [](const std::string& params) {
    return "{\"fm\":\"Z_DUCKDB_INGEST\",\"params\":{\"IV_TARGET\":\"w\"," + params +
           "},\"exports\":[\"EV_ROWS_AFFECTED\",\"EV_ERROR\"]}\n";
  };
  auto sql = [](const std::string& text) {
    return call("Z_DUCKDB_QUERY", {{"IV_SQL", json_quote(text)}}, {"EV_ERROR"}) + "\n";
  };
  const std::string calls = dir.file("calls.jsonl");
  {
    std::ofstream out(calls);
    out << ingest("\"IV_XDATA\":{\"file\":" + json_quote(one_row) + "}")
        << ingest("\"IV_DATA\":" + json_quote("[{\"k\":2000,\"v\":\"j\"}]"))
        << sql("UPDATE w SET v = 'u' WHERE k < 100")
        << ingest("\"IV_MODE\":\"UPSERT\",\"IV_KEYS\":\"K\",\"IV_XDATA\":{\"file\":" +
                  json_quote(keyed) + "}")
        << sql("DELETE FROM w WHERE k = 99");
  }
  constexpr int kRounds = 300;
  GwsimBench bench(dir, calls, 3, {"--repeat", std::to_string(kRounds), "--timeout", "120"}, {},
                   {"--init-sql",
                    "CREATE TABLE w (k INTEGER, v VARCHAR); "
                    "INSERT INTO w SELECT i, 'old' FROM range(100) t(i)"});
  ASSERT_TRUE(bench.server) << bench.gateway->stderr_text();
  Process& gw = *bench.gateway;
  Process& server = *bench.server;
  const std::string summary = gw.read_stdout_all(std::chrono::seconds(500));
  const auto gw_rc = gw.wait(std::chrono::seconds(60));
  ASSERT_TRUE(gw_rc.has_value());
  EXPECT_EQ(*gw_rc, 0) << gw.stderr_text();
  EXPECT_NE(summary.find("\"calls\":" + std::to_string(5 * kRounds) + ",\"registrations\":3"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\"failed_calls\":0}"), std::string::npos) << summary << gw.stderr_text();
  server.signal(SIGTERM);
  const auto rc = server.wait(std::chrono::seconds(60));
  ASSERT_TRUE(rc.has_value());
  const std::string err = server.stderr_text();
  EXPECT_EQ(*rc, 0) << err;
  EXPECT_EQ(occurrences(err, " failed error="), 0u) << err;
  EXPECT_EQ(occurrences(err, "Conflict"), 0u);
  EXPECT_EQ(occurrences(err, "invalidated"), 0u);

  quib_rev::Engine db(dir.file("quib-rev.duckdb"), "SELECT 1");
  EXPECT_EQ(db.query("SELECT count(*) FILTER (WHERE k = 1000) AS b, count(*) FILTER (WHERE k = 2000) "
                     "AS j, count(*) FILTER (WHERE k < 99) AS n, count(DISTINCT k) FILTER (WHERE k "
                     "< 99) AS keys, count(*) FILTER (WHERE k = 99) <= 1 AS once FROM w",
                     0)
                .rows,
            std::vector<std::string>{"{\"b\":" + std::to_string(kRounds) +
                                     ",\"j\":" + std::to_string(kRounds) +
                                     ",\"n\":99,\"keys\":99,\"once\":true}"});
}

// The demo shows the loading half: a compressed package upserted (its key
// holding SAP's initial date), a merge deleting by operation column, a
// snapshot merge with its counts, the table read back.
TEST(IngestEndToEnd, DemoShowsTheLoadingHalf) {
  Process demo({source_dir() + "/scripts/demo-run"}, Env{{"QUIB_REV_BUILD_DIR", build_dir()}});
  const std::string out = demo.read_stdout_all(std::chrono::seconds(300));
  const auto rc = demo.wait(std::chrono::seconds(60));
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << out << demo.stderr_text();
  for (const char* line : {"EV_ROWS_AFFECTED \"4\"", "matnr=M-03  datbi=null  price=0.06",
                           "EV_INS        \"1\"", "EV_UPD        \"3\"", "EV_DEL        \"1\"",
                           "matnr=M-06  datbi=9999-12-31  price=1.99", "staging_tables=0",
                           "quib_rev_server ended with exit code 0"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // After the merge M-02 is gone: M-03 follows M-01 directly.
  EXPECT_NE(out.find("matnr=M-01  datbi=9999-12-31  price=0.35\n                 matnr=M-03"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace serve_test
