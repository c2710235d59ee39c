// Engine construction, bookkeeping schema, boot SQL, query rendering, quack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "engine/locks/caller_transaction.h"
#include "engine/engine.h"
#include "engine/quack.h"
#include "engine_test_util.h"

namespace quib_rev {
namespace {

using test::EnvGuard;
using test::error_of;
using test::ScratchDir;
using test::starts_with;

std::vector<std::string> rows_of(Engine& e, const std::string& sql, std::int64_t max_rows = 0) {
  return e.query(sql, max_rows).rows;
}

std::string one_row(Engine& e, const std::string& sql) {
  auto rows = rows_of(e, sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? "" : rows[0];
}

TEST(EngineSchema, CreatedOnceAndKeptWhenAFileDatabaseIsReopened) {
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  ScratchDir dir;
  std::string path = dir.file("db.duckdb");
  {
    Engine e(path, "");
    e.query("INSERT INTO _quib_rev_cdc (target, source, keys) VALUES ('t1', 'SRC', 'K1,K2')", 0);
    e.query("INSERT INTO _quib_rev_delta_state (target, method, source_from, keys) "
            "VALUES ('d1', 'WM', 'MARA', 'MATNR')", 0);
    e.query("INSERT INTO _quib_rev_run_stats (target, status, duration_ms, rows_ins, rows_upd) "
            "VALUES ('a', 'SUCCESS', 2000, 10, 30)", 0);
    e.query("INSERT INTO _quib_rev_run_stats (target, status, duration_ms, rows_del) "
            "VALUES ('b', 'FAILED', NULL, 5)", 0);
  }
  Engine e(path, "");
  EXPECT_EQ(one_row(e, "SELECT target, source, keys, platform, mode, status, log_table, position, "
                       "provisioned_ts, seeded_ts, last_run_ts, error FROM _quib_rev_cdc"),
            R"({"target":"t1","source":"SRC","keys":"K1,K2","platform":"HANA","mode":"DELETE_ONLY",)"
            R"("status":"PROVISIONED","log_table":null,"position":0,"provisioned_ts":null,)"
            R"("seeded_ts":null,"last_run_ts":null,"error":null})");
  EXPECT_EQ(one_row(e, "SELECT safety_secs, cadence, status FROM _quib_rev_delta_state"),
            R"({"safety_secs":120,"cadence":"nightly","status":"IDLE"})");
  // Run ids continue from the sequence after the reopen.
  e.query("INSERT INTO _quib_rev_run_stats (target) VALUES ('c')", 0);
  EXPECT_EQ(rows_of(e, "SELECT run_id FROM _quib_rev_run_stats ORDER BY run_id"),
            (std::vector<std::string>{R"({"run_id":1})", R"({"run_id":2})", R"({"run_id":3})"}));

  // Column order and types of the tables and of the view.
  auto names = [&](const std::string& table) {
    std::string out;
    for (const auto& c : e.query("SELECT * FROM " + table + " LIMIT 0", 0).columns) {
      out += c.name + ":" + c.type + " ";
    }
    return out;
  };
  EXPECT_EQ(names("_quib_rev_run_stats"),
            "run_id:BIGINT ts:TIMESTAMP WITH TIME ZONE target:VARCHAR source:VARCHAR "
            "run_type:VARCHAR method:VARCHAR status:VARCHAR duration_ms:BIGINT rows_read:BIGINT "
            "rows_ins:BIGINT rows_upd:BIGINT rows_del:BIGINT wm_from:VARCHAR wm_to:VARCHAR "
            "jobs:INTEGER error_text:VARCHAR ");
  EXPECT_EQ(names("quib_rev_run_stats"),
            "run_id:BIGINT finished_at:TIMESTAMP WITH TIME ZONE started_at:TIMESTAMP WITH TIME ZONE "
            "target:VARCHAR source:VARCHAR run_type:VARCHAR method:VARCHAR status:VARCHAR "
            "duration_ms:BIGINT rows_read:BIGINT rows_ins:BIGINT rows_upd:BIGINT rows_del:BIGINT "
            "rows_applied:BIGINT rows_per_sec:DOUBLE wm_from:VARCHAR wm_to:VARCHAR jobs:INTEGER "
            "is_success:BOOLEAN error_text:VARCHAR ");
  EXPECT_EQ(names("_quib_rev_delta_state"),
            "target:VARCHAR method:VARCHAR source_from:VARCHAR keys:VARCHAR chg_col:VARCHAR "
            "wm_kind:VARCHAR wm_value:VARCHAR safety_secs:INTEGER cadence:VARCHAR extra:VARCHAR "
            "last_run_ts:TIMESTAMP WITH TIME ZONE rows_applied:BIGINT status:VARCHAR "
            "lease_ts:TIMESTAMP WITH TIME ZONE last_error:VARCHAR ");

  // The view's derived columns.
  EXPECT_EQ(rows_of(e, "SELECT target, finished_at - started_at AS d, rows_applied, rows_per_sec, "
                       "is_success FROM quib_rev_run_stats WHERE target IN ('a','b') ORDER BY target"),
            (std::vector<std::string>{
                R"({"target":"a","d":"00:00:02","rows_applied":40,"rows_per_sec":20.0,"is_success":true})",
                R"({"target":"b","d":"00:00:00","rows_applied":5,"rows_per_sec":null,"is_success":false})"}));
}

TEST(EngineBootSql, ArgumentEnvironmentAndFailure) {
  {
    EnvGuard init("QUIB_REV_DUCKDB_INIT", "CREATE TABLE from_env(x INTEGER)");
    Engine from_env("", "");
    EXPECT_EQ(from_env.query("SELECT * FROM from_env", 0).columns.size(), 1u);
    // The argument wins over the environment.
    Engine from_arg("", "CREATE TABLE from_arg(y INTEGER)");
    EXPECT_EQ(from_arg.query("SELECT * FROM from_arg", 0).columns.size(), 1u);
    EXPECT_TRUE(starts_with(error_of([&] { from_arg.query("SELECT * FROM from_env", 0); }),
                            "DuckDB query failed: "));
  }
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    EnvGuard init("QUIB_REV_DUCKDB_INIT", empty);
    Engine e("", "");
    EXPECT_EQ(e.query("SELECT count(*) AS n FROM duckdb_tables() WHERE NOT internal "
                      "AND table_name NOT LIKE '\\_quib\\_rev\\_%' ESCAPE '\\'", 0).rows[0],
              R"({"n":0})");
  }

  // A second statement that fails: reported, and the first one's effect stays.
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  ScratchDir dir;
  std::string path = dir.file("boot.duckdb");
  std::string err = error_of([&] {
    Engine e(path, "CREATE TABLE kept(x INTEGER); INSERT INTO kept VALUES (7); SELECT * FROM nope");
  });
  EXPECT_TRUE(starts_with(err, "DuckDB init SQL failed: ")) << err;
  EXPECT_NE(err.find("nope"), std::string::npos) << err;
  Engine reopened(path, "");  // the failed engine released the file
  EXPECT_EQ(one_row(reopened, "SELECT x FROM kept"), R"({"x":7})");
}

// Boot SQL that would leave its transaction open would lose what it wrote
// when its connection ends: the start fails instead, before any of it runs,
// so nothing of it stays, not even what it writes before its BEGIN. A
// transaction the boot SQL ends itself commits.
TEST(EngineBootSql, ATransactionLeftOpenFailsTheStart) {
  EnvGuard no_init("QUIB_REV_DUCKDB_INIT", nullptr);
  ScratchDir dir;
  const std::string path = dir.file("boot.duckdb");
  for (const char* boot : {"BEGIN; CREATE TABLE lost(x INTEGER)",
                           "CREATE TABLE lost(x INTEGER); INSERT INTO lost VALUES (1); BEGIN; "
                           "INSERT INTO lost VALUES (2)"}) {
    SCOPED_TRACE(boot);
    EXPECT_EQ(error_of([&] { Engine e(path, boot); }),
              std::string("DuckDB init SQL failed: ") + kOpenTransactionRefused);
  }
  Engine e(path, "BEGIN; CREATE TABLE kept(x INTEGER); INSERT INTO kept VALUES (7); COMMIT");
  EXPECT_EQ(one_row(e, "SELECT x FROM kept"), R"({"x":7})");
  EXPECT_EQ(one_row(e, "SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'lost'"),
            R"({"n":0})");
}

TEST(EngineConstruction, MissingHttpfsIsNotAnErrorAndBadPathsAreDuckDbs) {
  Engine e("", "");
  EXPECT_EQ(one_row(e, "SELECT current_setting('preserve_insertion_order') AS p"), R"({"p":false})");
  ScratchDir dir;
  std::string err = error_of([&] { Engine bad(dir.file("missing/dir/db.duckdb"), ""); });
  EXPECT_NE(err, "(no error)");
}

// Every value rendered by the vector path equals DuckDB's Value text, quoted
// or bare by column type.
TEST(EngineQuery, RowRenderingMatchesDuckDbValueText) {
  const std::string sql =
      "SELECT true AS b, (-7)::TINYINT AS ti, 300::SMALLINT AS si, (-2147483648)::INTEGER AS i, "
      "9223372036854775807::BIGINT AS bi, 170141183460469231731687303715884105727::HUGEINT AS hi, "
      "255::UTINYINT AS uti, 65535::USMALLINT AS usi, 4294967295::UINTEGER AS ui, "
      "18446744073709551615::UBIGINT AS ubi, "
      "340282366920938463463374607431768211455::UHUGEINT AS uhi, "
      "(-12.5)::DECIMAL(15,2) AS d2, 0.001::DECIMAL(38,10) AS d10, 1.5::FLOAT AS f, (-5256.59375)::FLOAT AS f2, 0.1::DOUBLE AS db, "
      "1e300::DOUBLE AS big, DATE '2024-02-29' AS dt, TIME '13:14:15.5' AS tm, "
      "TIMESTAMP '2024-01-02 03:04:05.123456' AS ts, TIMESTAMP_S '2024-01-02 03:04:05' AS tss, "
      "TIMESTAMP_MS '2024-01-02 03:04:05.5' AS tsms, TIMESTAMP_NS '2024-01-02 03:04:05.123456789' AS tsns, "
      "TIMESTAMPTZ '2024-01-02 03:04:05+00' AS tstz, INTERVAL 3 DAY AS iv, "
      "'\\x00\\xFF'::BLOB AS bl, '6ba7b810-9dad-11d1-80b4-00c04fd430c8'::UUID AS u, "
      "'a\"b\\c' || chr(9) || chr(31) || chr(127) || 'ä€' AS s, [1, NULL, 3] AS l, "
      "{'k': 'v', 'n': 1} AS st, MAP {'a': 1} AS m, NULL::INTEGER AS n_i, NULL::VARCHAR AS n_s, "
      "'x'::ENUM_T AS en "
      "FROM range(3000)";  // more than one chunk
  Engine e("", "CREATE TYPE ENUM_T AS ENUM ('x', 'y')");
  JsonQueryResult got = e.query(sql, 0);
  ASSERT_EQ(got.rows.size(), 3000u);
  EXPECT_EQ(got.total, 3000);
  EXPECT_FALSE(got.truncated);

  duckdb::DuckDB db(nullptr);
  duckdb::Connection con(db);
  ASSERT_FALSE(con.Query("CREATE TYPE ENUM_T AS ENUM ('x', 'y')")->HasError());
  auto ref = con.Query(sql + " LIMIT 1");
  ASSERT_FALSE(ref->HasError()) << ref->GetError();
  std::string want = "{";
  for (duckdb::idx_t c = 0; c < ref->ColumnCount(); ++c) {
    if (c > 0) want += ",";
    want += json_quote(ref->names[c]) + ":";
    duckdb::Value v = ref->GetValue(c, 0);
    bool bare = false;
    switch (ref->types[c].id()) {
      case duckdb::LogicalTypeId::BOOLEAN: case duckdb::LogicalTypeId::TINYINT:
      case duckdb::LogicalTypeId::SMALLINT: case duckdb::LogicalTypeId::INTEGER:
      case duckdb::LogicalTypeId::BIGINT: case duckdb::LogicalTypeId::HUGEINT:
      case duckdb::LogicalTypeId::UTINYINT: case duckdb::LogicalTypeId::USMALLINT:
      case duckdb::LogicalTypeId::UINTEGER: case duckdb::LogicalTypeId::UBIGINT:
      case duckdb::LogicalTypeId::DECIMAL: case duckdb::LogicalTypeId::FLOAT:
      case duckdb::LogicalTypeId::DOUBLE:
        bare = true;
        break;
      default:
        break;
    }
    if (v.IsNull()) {
      want += "null";
    } else if (bare) {
      want += v.ToString();
    } else {
      want += json_quote(v.ToString());
    }
  }
  want += "}";
  EXPECT_EQ(got.rows[0], want);
  EXPECT_EQ(got.rows[2999], want);

  // The documented cases, spelled out.
  const std::string& row = got.rows[0];
  for (const char* part : {R"("b":true,)", R"("hi":170141183460469231731687303715884105727,)",
                           R"("uhi":"340282366920938463463374607431768211455",)", R"("d2":-12.50,)",
                           R"("dt":"2024-02-29",)", R"("s":"a\"b\\c\t\u001f)", R"("n_i":null,)",
                           R"("n_s":null,)", R"("ubi":18446744073709551615,)"}) {
    EXPECT_NE(row.find(part), std::string::npos) << part << " in " << row;
  }
  EXPECT_NE(row.find("\x7F\xC3\xA4\xE2\x82\xAC\""), std::string::npos);

  ASSERT_EQ(got.columns.size(), ref->ColumnCount());
  EXPECT_EQ(got.columns[0].name, "b");
  EXPECT_EQ(got.columns[0].type, "BOOLEAN");
  EXPECT_EQ(got.columns[11].type, "DECIMAL(15,2)");
  EXPECT_NE(row.find(R"("f2":-5256.59375,)"), std::string::npos) << row;
}

// Builds the row text the way the rule says, from DuckDB's own Value texts.
std::string reference_row(duckdb::MaterializedQueryResult& ref, duckdb::idx_t row) {
  std::string want = "{";
  for (duckdb::idx_t c = 0; c < ref.ColumnCount(); ++c) {
    if (c > 0) want += ",";
    want += json_quote(ref.names[c]) + ":";
    duckdb::Value v = ref.GetValue(c, row);
    bool bare = false;
    switch (ref.types[c].id()) {
      case duckdb::LogicalTypeId::BOOLEAN: case duckdb::LogicalTypeId::TINYINT:
      case duckdb::LogicalTypeId::SMALLINT: case duckdb::LogicalTypeId::INTEGER:
      case duckdb::LogicalTypeId::BIGINT: case duckdb::LogicalTypeId::HUGEINT:
      case duckdb::LogicalTypeId::UTINYINT: case duckdb::LogicalTypeId::USMALLINT:
      case duckdb::LogicalTypeId::UINTEGER: case duckdb::LogicalTypeId::UBIGINT:
      case duckdb::LogicalTypeId::DECIMAL:
        bare = true;
        break;
      case duckdb::LogicalTypeId::FLOAT:
      case duckdb::LogicalTypeId::DOUBLE:
        bare = std::isfinite(v.IsNull() ? 0.0 : v.GetValue<double>());
        break;
      default:
        break;
    }
    if (v.IsNull()) {
      want += "null";
    } else if (bare) {
      std::string text = v.ToString();
      // JSON numbers need a digit before the point (DECIMAL(2,2) reads ".50").
      if (text.rfind(".", 0) == 0) text = "0" + text;
      if (text.rfind("-.", 0) == 0) text = "-0" + text.substr(1);
      want += text;
    } else {
      want += json_quote(v.ToString());
    }
  }
  return want + "}";
}

// Values spread over the whole range of each type that the engine writes
// itself (dates and timestamps before year 1 and after 9999 included).
TEST(EngineQuery, WrittenValuesMatchDuckDbOverWideRanges) {
  const std::string sql =
      "SELECT i, "
      "DATE '1970-01-01' + ((hash(i) % 4000000)::BIGINT - 1000000)::INTEGER AS d, "
      "make_timestamp((hash(i * 7) % 400000000000000000)::BIGINT - 100000000000000000) AS ts, "
      "make_timestamp((hash(i * 11) % 2000000000)::BIGINT * 1000000 + (hash(i) % 7)::BIGINT * 10) AS ts2, "
      "(((hash(i * 3) % 19999)::INTEGER - 9999) / 100)::DECIMAL(4,2) AS d4, "
      "(((hash(i * 5) % 199)::INTEGER - 99) / 100)::DECIMAL(2,2) AS d22, "
      "((hash(i * 13) % 1999999999)::BIGINT - 999999999)::DECIMAL(9,0) AS d9, "
      "(((hash(i * 17) % 1999999999999)::BIGINT - 999999999999) / 1000000)::DECIMAL(18,6) AS d18, "
      "(((hash(i * 19) % 1999999999999)::BIGINT - 999999999999) / 10000)::DECIMAL(38,4) AS d38, "
      "(hash(i * 23)::DOUBLE / (1 + hash(i * 29) % 1000000)::DOUBLE) * "
      "  10 ^ (((hash(i * 31) % 60)::INTEGER) - 30) * CASE WHEN i % 2 = 0 THEN 1 ELSE -1 END AS dbl, "
      "(hash(i * 37) % 2000000)::INTEGER - 1000000 AS int4, "
      "CASE WHEN i % 10 = 0 THEN NULL ELSE hash(i)::UBIGINT END AS u8 "
      "FROM range(20000) t(i) "
      "UNION ALL SELECT 20000, 'infinity'::DATE, 'infinity'::TIMESTAMP, '-infinity'::TIMESTAMP, "
      "NULL, NULL, NULL, NULL, NULL, 'nan'::DOUBLE, NULL, NULL "
      "UNION ALL SELECT 20001, '-infinity'::DATE, TIMESTAMP '0001-01-01 00:00:00', "
      "TIMESTAMP '9999-12-31 23:59:59.999999', -0.01, -0.99, -1, 0.000001, -0.0001, "
      "'-inf'::DOUBLE, -2147483648, 18446744073709551615 "
      "ORDER BY i";
  Engine e("", "");
  JsonQueryResult got = e.query(sql, 0);
  duckdb::DuckDB db(nullptr);
  duckdb::Connection con(db);
  auto ref = con.Query(sql);
  ASSERT_FALSE(ref->HasError()) << ref->GetError();
  ASSERT_EQ(got.rows.size(), ref->RowCount());
  int mismatches = 0;
  for (duckdb::idx_t r = 0; r < ref->RowCount() && mismatches < 5; ++r) {
    std::string want = reference_row(*ref, r);
    if (got.rows[r] != want) {
      ++mismatches;
      ADD_FAILURE() << "row " << r << "\n got  " << got.rows[r] << "\n want " << want;
    }
  }
  // The ranges reach the fallbacks: BC dates, five-digit years, infinity.
  std::string all;
  for (const auto& row : got.rows) all += row;
  EXPECT_NE(all.find(" (BC)"), std::string::npos);
  EXPECT_NE(all.find("\"infinity\""), std::string::npos);
  EXPECT_NE(all.find("\"d9\":-1,"), std::string::npos);
}

// Every day from 0001-01-01 to 9999-12-31 (the dates written without
// DuckDB's help) reads as DuckDB's own text of it.
TEST(EngineQuery, EveryWrittenDateMatchesDuckDbText) {
  Engine e("", "");
  const std::int64_t kDays = 3652059;  // 0001-01-01 .. 9999-12-31
  const std::int64_t kStep = 400000;
  std::int64_t checked = 0;
  for (std::int64_t from = 0; from < kDays; from += kStep) {
    const std::int64_t to = std::min(kDays, from + kStep);
    JsonQueryResult r = e.query(
        "SELECT DATE '0001-01-01' + i::INTEGER AS d, (DATE '0001-01-01' + i::INTEGER)::VARCHAR AS s "
        "FROM range(" + std::to_string(from) + ", " + std::to_string(to) + ") t(i)", 0);
    ASSERT_EQ(static_cast<std::int64_t>(r.rows.size()), to - from);
    for (const std::string& row : r.rows) {
      // {"d":"<ours>","s":"<DuckDB's>"}
      const std::size_t mid = row.find(",\"s\":");
      ASSERT_NE(mid, std::string::npos) << row;
      ASSERT_EQ(row.substr(5, mid - 5), row.substr(mid + 5, row.size() - mid - 6)) << row;
      ++checked;
    }
  }
  EXPECT_EQ(checked, kDays);
}

TEST(EngineQuery, CountRowIsSevenBytesWithoutBlanks) {
  Engine e("", "");
  e.query("CREATE TABLE five AS SELECT range AS i FROM range(5)", 0);
  JsonQueryResult r = e.query("SELECT count(*) AS c FROM five", 0);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], R"({"c":5})");
  EXPECT_EQ(r.rows[0].size(), 7u);
  ASSERT_EQ(r.columns.size(), 1u);
  EXPECT_EQ(r.columns[0].name, "c");
  EXPECT_EQ(r.columns[0].type, "BIGINT");
}

TEST(EngineQuery, NumbersStayValidJson) {
  Engine e("", "");
  // Decimals without integer digits get their leading zero.
  EXPECT_EQ(one_row(e, "SELECT 0.5::DECIMAL(2,2) AS a, (-0.05)::DECIMAL(2,2) AS b, "
                       "(-0.05)::DECIMAL(4,2) AS c, 0::DECIMAL(3,3) AS d"),
            R"({"a":0.50,"b":-0.05,"c":-0.05,"d":0.000})");
  // NaN and the infinities have no JSON number form: they are quoted.
  EXPECT_EQ(one_row(e, "SELECT 'nan'::DOUBLE AS a, 'inf'::DOUBLE AS b, '-inf'::DOUBLE AS c, "
                       "'nan'::FLOAT AS d, '-inf'::FLOAT AS e, 2.5::DOUBLE AS f, -0.0::DOUBLE AS g"),
            R"({"a":"nan","b":"inf","c":"-inf","d":"nan","e":"-inf","f":2.5,"g":-0.0})");
}

TEST(EngineQuery, StatementsWithoutResultAndSeveralStatements) {
  Engine e("", "");
  JsonQueryResult ddl = e.query("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2)", 0);
  EXPECT_TRUE(ddl.columns.empty());
  EXPECT_TRUE(ddl.rows.empty());
  EXPECT_EQ(ddl.total, 0);
  EXPECT_FALSE(ddl.truncated);
  for (const char* sql : {"SET threads=2", "UPDATE t SET x = x + 1", "DELETE FROM t WHERE x > 100", ""}) {
    JsonQueryResult r = e.query(sql, 0);
    EXPECT_TRUE(r.columns.empty()) << sql;
    EXPECT_EQ(r.total, 0) << sql;
  }
  JsonQueryResult two = e.query("SELECT 1 AS first; SELECT x AS second FROM t ORDER BY x", 0);
  ASSERT_EQ(two.columns.size(), 1u);
  EXPECT_EQ(two.columns[0].name, "second");
  EXPECT_EQ(two.rows, (std::vector<std::string>{R"({"second":2})", R"({"second":3})"}));
  // Two members with the same key stay two members.
  EXPECT_EQ(one_row(e, "SELECT 1 AS a, 2 AS a"), R"({"a":1,"a":2})");
}

// The ABAP client library replaces a target with the staging table of a
// full load by one script: the drop and the rename commit together, the
// primary key added to the staging table comes along, a failing step takes
// the drop back (the script's connection ends with its transaction open),
// and a reader inside a transaction keeps the rows it started with.
TEST(EngineQuery, ReplacingATableByRenameIsOneTransaction) {
  Engine e("", "");
  e.query("CREATE TABLE t (k INTEGER, v INTEGER); INSERT INTO t VALUES (1, 1), (2, 2); "
          "ALTER TABLE t ADD PRIMARY KEY (k); "
          "CREATE TABLE t__load_1 (k INTEGER, v INTEGER); INSERT INTO t__load_1 VALUES (1, 10), (2, 20), (3, 30); "
          "ALTER TABLE t__load_1 ADD PRIMARY KEY (k)",
          0);
  const auto replace = [](const std::string& staging) {
    return "BEGIN TRANSACTION; DROP TABLE IF EXISTS \"t\"; ALTER TABLE \"" + staging +
           "\" RENAME TO \"t\"; COMMIT;";
  };
  EXPECT_TRUE(starts_with(error_of([&] { e.query(replace("no_such_staging"), 0); }), "DuckDB query failed: "));
  EXPECT_EQ(one_row(e, "SELECT count(*) AS c, sum(v) AS s FROM t"), R"({"c":2,"s":3})");

  std::shared_ptr<duckdb::Connection> reader = e.connect();
  ASSERT_FALSE(reader->Query("BEGIN TRANSACTION")->HasError());
  auto count = [&] { return reader->Query("SELECT count(*) FROM t")->GetValue(0, 0).GetValue<std::int64_t>(); };
  ASSERT_EQ(count(), 2);
  e.query(replace("t__load_1"), 0);
  EXPECT_EQ(count(), 2);
  ASSERT_FALSE(reader->Query("COMMIT")->HasError());
  EXPECT_EQ(count(), 3);

  EXPECT_EQ(one_row(e, "SELECT count(*) AS c, sum(v) AS s FROM t"), R"({"c":3,"s":60})");
  EXPECT_EQ(one_row(e, "SELECT count(*) AS c FROM duckdb_tables() WHERE table_name = 't__load_1'"), R"({"c":0})");
  EXPECT_NE(error_of([&] { e.query("INSERT INTO t VALUES (3, 0)", 0); }).find("Constraint Error"), std::string::npos);
}

TEST(EngineQuery, RowLimit) {
  Engine e("", "");
  struct Case {
    std::string sql;
    std::int64_t max_rows;
    std::size_t rows;
    std::int64_t total;
    bool truncated;
  } cases[] = {
      {"SELECT * FROM range(2)", 2, 2, 2, false},
      {"SELECT * FROM range(3)", 2, 2, 3, true},
      {"SELECT * FROM range(1000000)", 2, 2, 3, true},
      {"SELECT * FROM range(5000)", 0, 5000, 5000, false},
      {"SELECT * FROM range(5000)", -1, 5000, 5000, false},
      {"SELECT * FROM range(4096)", 2048, 2048, 2049, true},  // cut at a chunk border
      {"SELECT * FROM range(4096)", 4096, 4096, 4096, false},
      {"SELECT * FROM range(0)", 5, 0, 0, false},
  };
  for (const Case& c : cases) {
    JsonQueryResult r = e.query(c.sql, c.max_rows);
    EXPECT_EQ(r.rows.size(), c.rows) << c.sql << " limit " << c.max_rows;
    EXPECT_EQ(r.total, c.total) << c.sql << " limit " << c.max_rows;
    EXPECT_EQ(r.truncated, c.truncated) << c.sql << " limit " << c.max_rows;
  }
  JsonQueryResult r = e.query("SELECT range AS i FROM range(3) ORDER BY i", 2);
  EXPECT_EQ(r.rows, (std::vector<std::string>{R"({"i":0})", R"({"i":1})"}));
}

// Without a limit the result is read another way (materialised, chunks
// rendered by several threads); the answer must be the one the streamed,
// limited read gives: same rows, same order, over many chunks.
// A large answer is collected by DuckDB on several threads into several
// parts and read back in place, part by part: every row comes back once.
TEST(EngineQuery, ALargeAnswerCollectedInParallelHoldsEveryRowOnce) {
  Engine e("", "");
  constexpr std::int64_t kRows = 1000000;  // several row groups, scanned in parallel
  e.query("CREATE TABLE t AS SELECT i FROM range(" + std::to_string(kRows) + ") t(i)", 0);
  for (const char* sql : {"SELECT i, -i AS j FROM t", "SELECT i, -i AS j FROM t ORDER BY j"}) {
    JsonArrayResult answer = e.query_array(sql, 0);
    ASSERT_EQ(answer.total, kRows) << sql;
    std::vector<bool> seen(kRows);
    std::int64_t rows = 0;
    const std::string key = "{\"i\":";
    for (std::size_t at = answer.rows.find(key); at != std::string::npos;
         at = answer.rows.find(key, at + 1)) {
      const std::int64_t i = std::atoll(answer.rows.c_str() + at + key.size());
      ASSERT_TRUE(i >= 0 && i < kRows && !seen[static_cast<std::size_t>(i)]) << sql << ": " << i;
      seen[static_cast<std::size_t>(i)] = true;
      ++rows;
    }
    EXPECT_EQ(rows, kRows) << sql;
  }
}

TEST(EngineQuery, UnlimitedAndLimitedReadsGiveTheSameRows) {
  Engine e("", "");
  const std::string sql =
      "SELECT i, i * 7919 AS b, i / 7.0 AS d, (i * 1.25)::DECIMAL(15,2) AS m, "
      "DATE '2000-01-01' + (i % 10000)::INTEGER AS dt, "
      "TIMESTAMP '2020-01-01 00:00:00' + to_seconds(i) AS ts, "
      "CASE WHEN i % 11 = 0 THEN NULL ELSE 'n\"' || i END AS s "
      "FROM range(20000) t(i) ORDER BY i DESC";
  JsonQueryResult all = e.query(sql, 0);
  JsonQueryResult streamed = e.query(sql, 1000000);
  ASSERT_EQ(all.rows.size(), 20000u);
  EXPECT_EQ(all.total, 20000);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(streamed.total, 20000);
  EXPECT_FALSE(streamed.truncated);
  EXPECT_TRUE(all.rows == streamed.rows);
  ASSERT_EQ(all.columns.size(), streamed.columns.size());
  for (std::size_t i = 0; i < all.columns.size(); ++i) {
    EXPECT_EQ(all.columns[i].name, streamed.columns[i].name);
    EXPECT_EQ(all.columns[i].type, streamed.columns[i].type);
  }
  EXPECT_EQ(all.rows.front(),
            R"({"i":19999,"b":158372081,"d":2857.0,"m":24998.75,"dt":"2027-05-18",)"
            R"("ts":"2020-01-01 05:33:19","s":"n\"19999"})");
  EXPECT_EQ(all.rows.back(),
            R"({"i":0,"b":0,"d":0.0,"m":0.00,"dt":"2000-01-01","ts":"2020-01-01 00:00:00","s":null})");
  // Several statements: the last one is answered either way.
  EXPECT_EQ(e.query("SELECT 1 AS a; SELECT 2 AS b", 0).rows, (std::vector<std::string>{R"({"b":2})"}));
  EXPECT_EQ(e.query("CREATE TABLE t AS SELECT 1 AS a; INSERT INTO t VALUES (2)", 0).columns.size(), 0u);
}

// query_array writes each chunk's rows straight into one text whose size it
// computes first; it must be byte for byte "[" + the rows of query joined by
// "," + "]", with the same counts: every value kind, escapes, NULLs, chunks
// rendered in parallel, limits that cut inside a chunk, no rows, no columns.
TEST(EngineQuery, ArrayTextIsTheJoinedRowTexts) {
  Engine e("", "CREATE TYPE ENUM_T AS ENUM ('x', 'y')");
  const std::string wide =
      "SELECT i, i % 2 = 0 AS b, (i * 1.25)::DECIMAL(15,2) AS m, ((i % 1000) / 1000)::DECIMAL(3,3) AS frac, "
      "-((i % 1000) / 1000)::DECIMAL(3,3) AS negfrac, CASE WHEN i % 5 = 0 THEN 'nan'::DOUBLE "
      "WHEN i % 5 = 1 THEN '-inf'::FLOAT ELSE i / 7.0 END AS d, "
      "DATE '2000-01-01' + (i % 10000)::INTEGER AS dt, TIMESTAMP '2020-01-01' + to_seconds(i) AS ts, "
      "CASE WHEN i % 11 = 0 THEN NULL ELSE 'q\"' || chr((i % 40)::INTEGER) || '\\ä' || i END AS s, "
      "[i, NULL] AS l, {'k': 'v\"' || i} AS st, 'y'::ENUM_T AS en, '\x01'::BLOB AS bl, "
      "INTERVAL (i) SECOND AS iv, 170141183460469231731687303715884105727::HUGEINT AS hi "
      "FROM range(10000) t(i)";
  struct Case {
    std::string sql;
    std::int64_t max_rows;
  } cases[] = {
      {wide, 0}, {wide + " ORDER BY i DESC", 0}, {wide, 4097}, {wide, 2048}, {wide, 1},
      {wide, 20000}, {"SELECT 1 AS x WHERE false", 0}, {"SELECT 1 AS x WHERE false", 5},
      {"CREATE TABLE t AS SELECT 1 AS a", 0}, {"SELECT 1 AS a; SELECT 2 AS b", 3},
  };
  for (const Case& c : cases) {
    const JsonQueryResult rows = e.query(c.sql, c.max_rows);
    e.query("DROP TABLE IF EXISTS t", 0);
    const JsonArrayResult array = e.query_array(c.sql, c.max_rows);
    e.query("DROP TABLE IF EXISTS t", 0);
    std::string joined = "[";
    for (std::size_t i = 0; i < rows.rows.size(); ++i) joined += (i ? "," : "") + rows.rows[i];
    joined += "]";
    const std::string label = c.sql.substr(0, 40) + " / " + std::to_string(c.max_rows);
    EXPECT_TRUE(array.rows == joined) << label << ": " << array.rows.substr(0, 300);
    EXPECT_EQ(array.total, rows.total) << label;
    EXPECT_EQ(array.truncated, rows.truncated) << label;
    EXPECT_EQ(array.shipped, static_cast<std::int64_t>(rows.rows.size())) << label;
    ASSERT_EQ(array.columns.size(), rows.columns.size()) << label;
    for (std::size_t i = 0; i < rows.columns.size(); ++i) {
      EXPECT_EQ(array.columns[i].name, rows.columns[i].name);
      EXPECT_EQ(array.columns[i].type, rows.columns[i].type);
    }
  }
  EXPECT_TRUE(starts_with(error_of([&] { e.query_array("SELECT * FROM missing_table", 0); }),
                          "DuckDB query failed: "));
}

// Every occurrence of 'from' in 'text' replaced by 'to'.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A value inside a LIST, STRUCT or MAP, also nested twice, has the text it
// has in a column of its own, in JSON rows and in cursor pages: the nested
// text is DuckDB's with DuckDB's text of the value replaced by the engine's.
// DuckDB prints 2^81 as 4.835703278458517e+24 (which is 2^82); the engine
// writes 2.4178516392292583e+24 wherever the value stands.
TEST(EngineQuery, NestedValuesHaveThePlainColumnsText) {
  const char* const values[] = {
      "power(2.0::DOUBLE, 81)", "-power(2.0::DOUBLE, 81)", "0.1::DOUBLE", "1e300::DOUBLE",
      "'-inf'::DOUBLE", "power(2.0::FLOAT, 81)::FLOAT", "(-5256.59375)::FLOAT", "(-12.5)::DECIMAL(15,2)",
      "0.5::DECIMAL(2,2)", "(-42)::BIGINT", "200::UTINYINT", "true", "DATE '2024-02-29'",
      "TIMESTAMP '2024-01-02 03:04:05.5'", "12345678901234567890.5::DECIMAL(38,1)"};
  // Column p holds the value alone; the others hold it nested.
  const char* const nested[] = {"[v]", "{'a': v}", "MAP {v: v}", "[[v, NULL], [v]]",
                                "{'s': {'d': [v]}}", "[{'m': MAP {'k': v}}]", "[v]::DOUBLE[1]",
                                "(v, 1)"};
  Engine e("", "");
  for (const char* v : values) {
    SCOPED_TRACE(v);
    std::string select = "SELECT p";
    std::string duckdb_text = "SELECT p::VARCHAR";
    for (std::size_t i = 0; i < std::size(nested); ++i) {
      if (std::string(nested[i]).find("DOUBLE[1]") != std::string::npos &&
          std::string(v).find("DOUBLE") == std::string::npos) {
        continue;  // the array column only for doubles
      }
      const std::string expr = replaced(nested[i], "v", "p");
      select += ", " + expr + " AS n" + std::to_string(i);
      duckdb_text += ", (" + expr + ")::VARCHAR AS n" + std::to_string(i);
    }
    const std::string from = " FROM (SELECT " + std::string(v) + " AS p)";
    // DuckDB's own texts, and the value's text as the engine writes it alone.
    const std::vector<std::string> theirs = [&] {
      std::vector<std::string> texts;
      OpenCursorResult c = e.open_cursor(duckdb_text + from);
      read_bxml_table(
          e.fetch(c.handle, 10).xdata, [](const std::vector<std::string>&) {},
          [&](const std::vector<BxmlCell>& cells) {
            for (const BxmlCell& cell : cells) texts.emplace_back(*cell);
          });
      e.close_cursor(c.handle);
      return texts;
    }();
    OpenCursorResult c = e.open_cursor(select + from);
    std::vector<std::string> ours;
    read_bxml_table(
        e.fetch(c.handle, 10).xdata, [](const std::vector<std::string>&) {},
        [&](const std::vector<BxmlCell>& cells) {
          for (const BxmlCell& cell : cells) ours.emplace_back(*cell);
        });
    e.close_cursor(c.handle);
    ASSERT_EQ(ours.size(), theirs.size());
    const std::string& plain = ours[0];
    const JsonQueryResult json = e.query(select + from, 0);
    ASSERT_EQ(json.rows.size(), 1u);
    for (std::size_t i = 1; i < ours.size(); ++i) {
      const std::string want = replaced(theirs[i], theirs[0], plain);
      EXPECT_EQ(ours[i], want) << json.columns[i].type;
      EXPECT_NE(json.rows[0].find("\"" + json.columns[i].name + "\":" + json_quote(want)), std::string::npos)
          << json.rows[0];
    }
  }
  // The case that DuckDB prints wrong, spelled out.
  const JsonQueryResult r = e.query(
      "SELECT p, [p] AS l, {'a': [p]} AS s, MAP {p: p} AS m FROM (SELECT power(2.0::DOUBLE, 81) AS p)", 0);
  EXPECT_EQ(r.rows.at(0),
            "{\"p\":2.4178516392292583e+24,\"l\":\"[2.4178516392292583e+24]\","
            "\"s\":\"{'a': [2.4178516392292583e+24]}\","
            "\"m\":\"{2.4178516392292583e+24=2.4178516392292583e+24}\"}");
}

TEST(EngineQuery, FailuresAreErrorsNeverPartialAnswers) {
  Engine e("", "");
  EXPECT_TRUE(starts_with(error_of([&] { e.query("SELEC 1", 0); }), "DuckDB query failed: "));
  EXPECT_TRUE(starts_with(error_of([&] { e.query("SELECT 1; SELECT * FROM missing_table", 0); }),
                          "DuckDB query failed: "));
  // The error is raised by rows far into the stream, after many chunks were
  // delivered: the answer must be the error, not the rows read so far.
  std::string err = error_of([&] {
    e.query("SELECT CASE WHEN i < 3000000 THEN i ELSE error('boom at ' || i) END AS v "
            "FROM range(4000000) t(i)", 0);
  });
  EXPECT_TRUE(starts_with(err, "DuckDB query failed: ")) << err;
  EXPECT_NE(err.find("boom at"), std::string::npos) << err;
  // The engine goes on serving.
  EXPECT_EQ(one_row(e, "SELECT 1 AS x"), R"({"x":1})");
}

// A parser error quotes the statement's excerpt once (DuckDB 1.4 adds it a
// second time), wherever a caller's SQL runs; the excerpt of any other error
// is left as DuckDB writes it.
TEST(EngineQuery, AParserErrorQuotesItsStatementOnce) {
  Engine e("", "");
  e.query("CREATE TABLE t (i INTEGER)", 0);
  const struct {
    const char* where;
    std::function<void(const std::string&)> run;
  } paths[] = {
      {"query", [&](const std::string& sql) { e.query(sql, 0); }},
      {"query, limited", [&](const std::string& sql) { e.query(sql, 5); }},
      {"query_array", [&](const std::string& sql) { e.query_array(sql, 0); }},
      {"cursor", [&](const std::string& sql) { e.open_cursor(sql); }},
      {"ingest boot SQL",
       [&](const std::string& sql) { e.ingest_rows("t", "[{\"i\":1}]", IngestMode::Insert, {}, "", sql, ""); }},
  };
  const struct {
    const char* sql;
    const char* error;
  } texts[] = {
      {"SELECT 1; SELEC 2",
       "Parser Error: syntax error at or near \"SELEC\"\n\nLINE 1: SELECT 1; SELEC 2\n                  ^"},
      {"SELECT nope FROM t",
       "Binder Error: Referenced column \"nope\" not found in FROM clause!\nCandidate bindings: \"i\"\n\n"
       "LINE 1: SELECT nope FROM t\n               ^"},
  };
  for (const auto& path : paths) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(path.where) + ": " + text.sql);
      const std::string error = error_of([&] { path.run(text.sql); });
      EXPECT_EQ(error.substr(error.find(": ") + 2), text.error);
    }
  }
  EXPECT_EQ(with_excerpt_once("Parser Error: x\n\nLINE 1: a\n^\n\nLINE 1: b\n^"),
            "Parser Error: x\n\nLINE 1: a\n^\n\nLINE 1: b\n^");
}

TEST(EngineQuack, CallTextsAndRedactionOfTokens) {
  EXPECT_EQ(quack_serve_sql("quack:localhost", false, ""), "CALL quack_serve('quack:localhost')");
  EXPECT_EQ(quack_serve_sql("quack:0.0.0.0:9494", true, "s3'cret"),
            "CALL quack_serve('quack:0.0.0.0:9494', allow_other_hostname => true, token => 's3''cret')");
  EXPECT_EQ(quack_serve_sql("", false, "t"), "CALL quack_serve('', token => 't')");
  EXPECT_EQ(quack_stop_sql("quack:localhost"), "CALL quack_stop('quack:localhost')");

  Engine e("", "");
  // A generated token, reported in a token column and inside a connect URI.
  JsonQueryResult generated = e.query(
      "SELECT 'quack:localhost:9494' AS listen, 'Gen8Tok' AS auth_token, "
      "'quack://Gen8Tok@localhost:9494' AS connect, 42 AS port", 0);
  EXPECT_EQ(render_quack_connect(generated, ""),
            R"([{"listen":"quack:localhost:9494","auth_token":"<redacted>",)"
            R"("connect":"quack://<redacted>@localhost:9494","port":42}])");
  // A pinned token that needs JSON escaping, and a NULL token column.
  JsonQueryResult pinned =
      e.query("SELECT 'x\"y' AS Token, 'uri x\"y' AS uri UNION ALL SELECT NULL, 'plain'", 0);
  std::string text = render_quack_connect(pinned, "x\"y");
  EXPECT_EQ(text.find("x\\\"y"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"Token":null,"uri":"plain"})"), std::string::npos) << text;
  EXPECT_EQ(render_quack_connect(JsonQueryResult{}, ""), "[]");
}

TEST(EngineQuack, StartAndStopFailuresAreReported) {
  ScratchDir dir;
  // The extension repository and folder are local and empty: the install
  // fails without leaving this machine.
  std::string boot = "SET GLOBAL custom_extension_repository = " + sql_quote(dir.file("repo")) +
                     "; SET GLOBAL extension_directory = " + sql_quote(dir.file("ext"));
  engine_instance = std::make_unique<Engine>("", boot);
  std::string err = error_of([] { engine_start_quack("quack:localhost", false, ""); });
  EXPECT_TRUE(starts_with(err, "DuckDB execute failed: ")) << err;
  err = error_of([] { engine_stop_quack("quack:localhost"); });
  EXPECT_TRUE(starts_with(err, "DuckDB execute failed: ")) << err;
  reset_engine();
  EXPECT_EQ(engine_instance, nullptr);
  reset_engine();  // nothing to release: no effect
  EXPECT_EQ(error_of([] { engine_stop_quack("x"); }), "DuckDB engine is not open");
}

}  // namespace
}  // namespace quib_rev
