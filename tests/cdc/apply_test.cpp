// Engine::cdc_apply against a real in-memory DuckDB: coalescing to the
// latest change of each key, operation letters, conversions of SAP texts,
// the position, empty batches, and the rollback of a failing batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cdc/cdc.h"
#include "engine/engine.h"
#include "engine/engine_test_util.h"

namespace quib_rev {
namespace {

using test::error_of;
using test::starts_with;
using Rows = std::vector<std::string>;

class CdcApply : public ::testing::Test {
 protected:
  Engine e{"", "SELECT 1"};

  void SetUp() override {
    run("CREATE TABLE tgt (k INTEGER, name VARCHAR, d DATE)");
    run("INSERT INTO tgt VALUES (1,'one','2020-01-01'),(2,'two','2020-01-02'),"
        "(3,'three','2020-01-03')");
    e.cdc_provision("tgt", "ZSRC", "K", "", "FULL_IUD", CdcPlan{});
  }

  void run(const std::string& sql) { e.query(sql, 0); }
  Rows rows(const std::string& sql) { return e.query(sql, 0).rows; }
  Rows target() { return rows("SELECT k, name, d FROM tgt ORDER BY k"); }

  // A staging table as the executor makes it: upper-case names, every
  // logged value as text, "_OP" and "_SEQ".
  void stage(const std::string& values, const std::string& table = "tgt__cdclog") {
    run("CREATE TABLE " + table + " (K VARCHAR, NAME VARCHAR, D VARCHAR, _OP VARCHAR, _SEQ BIGINT)");
    if (!values.empty()) run("INSERT INTO " + table + " VALUES " + values);
  }
  bool exists(const std::string& table) {
    return rows("SELECT 1 FROM duckdb_tables() WHERE table_name=" + sql_quote(table)).size() == 1;
  }
  std::string registration() {
    return rows("SELECT status, position, last_run_ts IS NOT NULL AS ran FROM _quib_rev_cdc "
                "WHERE target='tgt'")
        .at(0);
  }
  CdcApplyResult apply(const std::vector<std::string>& keys = {"K"}) {
    return e.cdc_apply("tgt", "tgt__cdclog", keys);
  }
};

void expect_counts(const CdcApplyResult& r, std::int64_t ins, std::int64_t upd, std::int64_t del,
                   std::int64_t prune) {
  EXPECT_EQ(r.ins, ins);
  EXPECT_EQ(r.upd, upd);
  EXPECT_EQ(r.del, del);
  EXPECT_EQ(r.prune, prune);
  EXPECT_TRUE(r.applied);
}

TEST_F(CdcApply, BatchIsCoalescedToTheLatestChangeOfEachKey) {
  stage(
      // key 1: deleted, then inserted again -> the new image (an update)
      "('1','one again','20210101','d',10),('1','one again','20210101','i',11),"
      // key 2: updated three times -> the last image
      "('2','two a','20210102','u',12),('2','two c','20210104','U',15),"
      "('2','two b','20210103','u',13),"
      // key 3: deleted, upper-case letter
      "('3',NULL,NULL,'D',14),"
      // key 4: inserted then deleted, never in the target -> nothing
      "('4','four','20210105','I',16),('4',NULL,NULL,'d',17),"
      // key 5: new
      "('5','five','20210106','I',18),"
      // key 6: an unknown letter is ignored but its number counts
      "('6','six','20210107','x',19)");
  const CdcApplyResult r = apply();
  expect_counts(r, 1, 2, 1, 19);
  EXPECT_EQ(target(), (Rows{R"({"k":1,"name":"one again","d":"2021-01-01"})",
                            R"({"k":2,"name":"two c","d":"2021-01-04"})",
                            R"({"k":5,"name":"five","d":"2021-01-06"})"}));
  EXPECT_EQ(registration(), R"({"status":"ACTIVE","position":19,"ran":true})");
  EXPECT_FALSE(exists("tgt__cdclog"));
}

// SAP dates, times and timestamps arrive as digit texts; initial (all-zero)
// and malformed values become NULL, fractions of a second are kept. RAW
// values arrive as their hex text and are stored as those bytes.
TEST_F(CdcApply, SapTextsBecomeDuckDbValues) {
  run("CREATE TABLE typed (k INTEGER, d DATE, t TIME, ts TIMESTAMP, tsz TIMESTAMP_MS, "
      "tns TIMESTAMP_NS, n DECIMAL(10,2), v VARCHAR, b BLOB)");
  e.cdc_provision("typed", "ZT", "K", "", "FULL_IUD", CdcPlan{});
  run("CREATE TABLE typed__cdclog (k VARCHAR, d VARCHAR, t VARCHAR, ts VARCHAR, tsz VARCHAR, "
      "tns VARCHAR, n VARCHAR, v VARCHAR, b VARCHAR, _op VARCHAR, _seq BIGINT)");
  run("INSERT INTO typed__cdclog VALUES "
      "('1','20240229','235959','20240229235959','20240229235959','20240229235959','12.50','a',"
      "'BEEF','I',1),"
      "('2','00000000','000000','00000000000000','00000000000000','00000000000000.0000000','0',"
      "'b','','I',2),"
      "('3','2024-02-29','ab','20240229235959.1234567','20240229235959.123',"
      "'20240229235959.1234567','-1',NULL,NULL,'I',3),"
      "('4','','','20240229235959.5','x','20240229235959.','1',' ',"
      "'00ff10203040506070809a0b0c0d0e0f','I',4)");
  expect_counts(e.cdc_apply("typed", "typed__cdclog", {"k"}), 4, 0, 0, 4);
  EXPECT_EQ(rows("SELECT * EXCLUDE (b) FROM typed ORDER BY k"),
            (Rows{
                R"({"k":1,"d":"2024-02-29","t":"23:59:59","ts":"2024-02-29 23:59:59",)"
                R"("tsz":"2024-02-29 23:59:59","tns":"2024-02-29 23:59:59","n":12.50,"v":"a"})",
                R"({"k":2,"d":null,"t":"00:00:00","ts":null,"tsz":null,"tns":null,"n":0.00,)"
                R"("v":"b"})",
                R"({"k":3,"d":null,"t":null,"ts":"2024-02-29 23:59:59.123456",)"
                R"("tsz":"2024-02-29 23:59:59.123","tns":"2024-02-29 23:59:59.1234567",)"
                R"("n":-1.00,"v":null})",
                R"({"k":4,"d":null,"t":null,"ts":"2024-02-29 23:59:59.5","tsz":null,"tns":null,)"
                R"("n":1.00,"v":" "})",
            }));
  EXPECT_EQ(rows("SELECT k, hex(b) AS h, octet_length(b) AS n FROM typed ORDER BY k"),
            (Rows{R"({"k":1,"h":"BEEF","n":2})", R"({"k":2,"h":"","n":0})",
                  R"({"k":3,"h":null,"n":null})",
                  R"({"k":4,"h":"00FF10203040506070809A0B0C0D0E0F","n":16})"}));
}

TEST_F(CdcApply, EmptyBatchOnlyDropsTheStagingTable) {
  run("UPDATE _quib_rev_cdc SET status='SEEDED', position=41");
  for (const char* values : {"", "('1','x','20200101','d',NULL)"}) {
    SCOPED_TRACE(values);
    stage(values);
    const CdcApplyResult r = apply();
    EXPECT_EQ(r.ins + r.upd + r.del, 0);
    EXPECT_EQ(r.prune, 41);
    EXPECT_FALSE(r.applied);
    EXPECT_FALSE(exists("tgt__cdclog"));
    EXPECT_EQ(registration(), R"({"status":"SEEDED","position":41,"ran":false})");
    EXPECT_EQ(target().size(), 3u);
  }
}

// Delete-only capture stages the keys alone: only deletes take effect, and a
// registration in PROVISIONED or SEEDED status ends ACTIVE at the batch's
// highest number, which may exceed 32 bits.
TEST_F(CdcApply, KeysOnlyBatchDeletesAndMovesAnyStatusToActive) {
  struct Case {
    const char* status;
    const char* rows;
    std::int64_t del, position;
  };
  for (const Case& c : {Case{"PROVISIONED", "('1','D',3000000001),('9','d',3000000002)", 1,
                             3000000002},
                        Case{"SEEDED", "('2','d',3000000003)", 1, 3000000003}}) {
    SCOPED_TRACE(c.status);
    run(std::string("UPDATE _quib_rev_cdc SET status='") + c.status + "'");
    run("CREATE TABLE tgt__cdclog (K VARCHAR, _OP VARCHAR, _SEQ BIGINT)");
    run(std::string("INSERT INTO tgt__cdclog VALUES ") + c.rows);
    const CdcApplyResult r = apply();
    EXPECT_EQ(r.del, c.del);
    EXPECT_EQ(r.prune, c.position);
    EXPECT_EQ(registration(), "{\"status\":\"ACTIVE\",\"position\":" +
                                  std::to_string(c.position) + ",\"ran\":true}");
  }
  EXPECT_EQ(target(), (Rows{R"({"k":3,"name":"three","d":"2020-01-03"})"}));
}

// Each staged row carries the claim that took it from the SAP log; the
// position is the highest claim applied. A row that committed late (its
// sequence number below rows applied before) is applied with its claim;
// rows at or below the position were applied before, and a batch of only
// such rows (a stale run's) changes neither the target nor the position.
TEST_F(CdcApply, ClaimsAtOrBelowThePositionAreSkipped) {
  run("UPDATE _quib_rev_cdc SET status='ACTIVE', position=6");
  run("CREATE TABLE tgt__cdclog (K VARCHAR, NAME VARCHAR, D VARCHAR, _OP VARCHAR, _SEQ BIGINT, "
      "_CLAIM BIGINT)");
  run("INSERT INTO tgt__cdclog VALUES ('1','stale','20200101','u',30,6),"
      "('2',NULL,NULL,'d',3,7),('3','three b','20200104','u',31,7)");
  expect_counts(apply(), 0, 1, 1, 7);
  EXPECT_EQ(target(), (Rows{R"({"k":1,"name":"one","d":"2020-01-01"})",
                            R"({"k":3,"name":"three b","d":"2020-01-04"})"}));
  EXPECT_EQ(registration(), R"({"status":"ACTIVE","position":7,"ran":true})");

  run("UPDATE _quib_rev_cdc SET last_run_ts=NULL");
  for (const char* claims : {"7", "NULL"}) {
    SCOPED_TRACE(claims);
    run("CREATE TABLE tgt__cdclog (K VARCHAR, NAME VARCHAR, D VARCHAR, _OP VARCHAR, _SEQ BIGINT, "
        "_CLAIM BIGINT)");
    run(std::string("INSERT INTO tgt__cdclog VALUES ('1',NULL,NULL,'d',40,") + claims +
        "),('3','old','20200101','u',30," + claims + ")");
    const CdcApplyResult r = apply();
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.ins + r.upd + r.del, 0);
    EXPECT_EQ(r.prune, 7);
    EXPECT_FALSE(exists("tgt__cdclog"));
    EXPECT_EQ(target().size(), 2u);
    EXPECT_EQ(registration(), R"({"status":"ACTIVE","position":7,"ran":false})");
  }
}

// Sequence numbers order and bound the batch as numbers, whatever type the
// staging table gave them: as text, '9' would beat '10'.
TEST_F(CdcApply, SequenceNumbersCompareAsNumbers) {
  run("CREATE TABLE tgt__cdclog (K VARCHAR, NAME VARCHAR, _OP VARCHAR, _SEQ VARCHAR)");
  run("INSERT INTO tgt__cdclog VALUES ('1','ten','u','10'),('1','nine','u','9'),"
      "('2','eleven','u','11')");
  expect_counts(apply(), 0, 2, 0, 11);
  EXPECT_EQ(rows("SELECT k, name FROM tgt WHERE k < 3 ORDER BY k"),
            (Rows{R"({"k":1,"name":"ten"})", R"({"k":2,"name":"eleven"})"}));
  EXPECT_EQ(registration(), R"({"status":"ACTIVE","position":11,"ran":true})");
}

// A statement failing inside the transaction leaves target, registration
// and staging table as they were, so the batch can be applied again.
TEST_F(CdcApply, FailingBatchRollsEverythingBack) {
  run("CREATE TABLE strict (k INTEGER, name VARCHAR NOT NULL)");
  run("INSERT INTO strict VALUES (1,'one'),(2,'two')");
  e.cdc_provision("strict", "ZS", "K", "", "", CdcPlan{});
  run("UPDATE _quib_rev_cdc SET status='ACTIVE', position=5 WHERE target='strict'");
  // Key 1 is deleted (first statement), key 2 replaced by an image whose
  // name is NULL: the insert fails after both deletes ran.
  run("CREATE TABLE strict__cdclog (k VARCHAR, name VARCHAR, _op VARCHAR, _seq BIGINT)");
  run("INSERT INTO strict__cdclog VALUES ('1',NULL,'d',6),('2',NULL,'u',7)");
  const std::string err = error_of([&] { e.cdc_apply("strict", "strict__cdclog", {"k"}); });
  EXPECT_TRUE(starts_with(err, "DuckDB execute failed: ")) << err;
  EXPECT_NE(err.find("NOT NULL"), std::string::npos) << err;
  EXPECT_EQ(rows("SELECT * FROM strict ORDER BY k"),
            (Rows{R"({"k":1,"name":"one"})", R"({"k":2,"name":"two"})"}));
  EXPECT_EQ(rows("SELECT status, position FROM _quib_rev_cdc WHERE target='strict'"),
            Rows{R"({"status":"ACTIVE","position":5})"});
  EXPECT_EQ(rows("SELECT count(*) AS c FROM strict__cdclog"), Rows{R"({"c":2})"});

  // Mended, the same batch applies.
  run("UPDATE strict__cdclog SET name='two b' WHERE k='2'");
  expect_counts(e.cdc_apply("strict", "strict__cdclog", {"k"}), 0, 1, 1, 7);
  EXPECT_EQ(rows("SELECT * FROM strict"), Rows{R"({"k":2,"name":"two b"})"});
}

// A staged image of the keys alone tells only that the key exists: an
// insert or update of it rewrites no row (deleting the row and inserting
// the keys would blank every other column) and counts nothing, while
// deletes in the same batch apply and every number counts for the
// position. A target whose columns are all keys takes such an image whole.
TEST_F(CdcApply, KeyOnlyImagesRewriteNoRow) {
  run("CREATE TABLE tgt__cdclog (K VARCHAR, _OP VARCHAR, _SEQ BIGINT)");
  run("INSERT INTO tgt__cdclog VALUES ('1','U',1),('4','I',2),('2','D',3),('3','i',4)");
  expect_counts(apply(), 0, 0, 1, 4);
  EXPECT_EQ(target(), (Rows{R"({"k":1,"name":"one","d":"2020-01-01"})",
                            R"({"k":3,"name":"three","d":"2020-01-03"})"}));

  run("CREATE TABLE pairs (a INTEGER, b VARCHAR); INSERT INTO pairs VALUES (1,'x')");
  e.cdc_provision("pairs", "ZP", "A,B", "", "FULL_IUD", CdcPlan{});
  run("CREATE TABLE pairs__cdclog (A VARCHAR, B VARCHAR, _OP VARCHAR, _SEQ BIGINT)");
  run("INSERT INTO pairs__cdclog VALUES ('2','y','I',1),('1','x','U',2)");
  expect_counts(e.cdc_apply("pairs", "pairs__cdclog", {"A", "B"}), 1, 1, 0, 2);
  EXPECT_EQ(rows("SELECT * FROM pairs ORDER BY a"),
            (Rows{R"({"a":1,"b":"x"})", R"({"a":2,"b":"y"})"}));
}

// A failed apply is recorded in the registration, outside its rolled-back
// transaction: the error text and its time. Status and position stay; the
// next apply that succeeds, with a batch or without one, clears both.
TEST_F(CdcApply, FailedApplyIsRecordedUntilTheNextSuccess) {
  run("UPDATE _quib_rev_cdc SET status='ACTIVE', position=4");
  const std::string failure = "SELECT status, position, error, error_ts IS NOT NULL AS at "
                              "FROM _quib_rev_cdc WHERE target='tgt'";
  const struct {
    const char* name;
    const char* rows;
    const char* error_start;
  } poisons[] = {
      // A key that does not convert fails before the transaction ...
      {"key", "('x','one b','20200101','u',5)", "CDC: count failed: Conversion Error: "},
      // ... a name that the target refuses inside it.
      {"value", "('1',NULL,'20200101','u',5)", "DuckDB execute failed: "},
  };
  run("ALTER TABLE tgt ALTER name SET NOT NULL");
  for (const auto& p : poisons) {
    SCOPED_TRACE(p.name);
    stage(p.rows);
    const std::string err = error_of([&] { apply(); });
    EXPECT_TRUE(starts_with(err, p.error_start)) << err;
    EXPECT_EQ(rows(failure), Rows{R"({"status":"ACTIVE","position":4,"error":)" +
                                  json_quote(err) + R"(,"at":true})"});
    EXPECT_EQ(target().size(), 3u);
    run("DROP TABLE tgt__cdclog");
  }
  stage("('2',NULL,NULL,'d',5)");
  expect_counts(apply(), 0, 0, 1, 5);
  EXPECT_EQ(rows(failure), Rows{R"({"status":"ACTIVE","position":5,"error":null,"at":false})"});

  // An apply that finds nothing to apply is a success too.
  stage("('x','one b','20200101','u',6)");
  error_of([&] { apply(); });
  run("DROP TABLE tgt__cdclog");
  stage("");
  EXPECT_FALSE(apply().applied);
  EXPECT_EQ(rows(failure), Rows{R"({"status":"ACTIVE","position":5,"error":null,"at":false})"});
}

TEST_F(CdcApply, FailuresBeforeTheTransactionChangeNothing) {
  e.cdc_provision("other", "ZO", "K", "", "", CdcPlan{});
  run("CREATE TABLE other (k INTEGER)");
  const struct {
    const char* name;
    std::string target, staging;
    std::vector<std::string> keys;
    const char* error;  // the whole text, or its beginning when it ends in ": "
  } cases[] = {
      {"no registration", "nobody", "tgt__cdclog", {"K"}, "CDC: no registration for nobody"},
      {"staging missing", "tgt", "missing__cdclog", {"K"}, "CDC: staging read failed: "},
      {"no keys", "tgt", "tgt__cdclog", {}, "CDC: no key columns for tgt; nothing applied, nothing dropped"},
      {"key not staged", "tgt", "tgt__cdclog", {"NAME2"}, "CDC: count failed: "},
      // A staging table that is no staging table is neither read nor dropped.
      {"staging is the target", "tgt", "main.TGT", {"K"},
       "CDC: staging table main.TGT is the target; nothing applied, nothing dropped"},
      {"staging is another target", "tgt", "Other", {"K"},
       "CDC: staging table Other is the registered target other; nothing applied, nothing "
       "dropped"},
      {"staging is the registration table", "tgt", "_QUIB_REV_CDC", {"K"},
       "CDC: staging table _QUIB_REV_CDC is the registration table; nothing applied, nothing "
       "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage("('1','x','20200101','d',8)");
    const std::string err = error_of([&] { e.cdc_apply(c.target, c.staging, c.keys); });
    const std::string want = c.error;
    if (want.size() > 2 && want.compare(want.size() - 2, 2, ": ") == 0) {
      EXPECT_TRUE(starts_with(err, want)) << err;
    } else {
      EXPECT_EQ(err, want);
    }
    EXPECT_EQ(registration(), R"({"status":"PROVISIONED","position":0,"ran":false})");
    EXPECT_EQ(target().size(), 3u);
    EXPECT_TRUE(exists("tgt__cdclog"));
    EXPECT_TRUE(exists("other"));
    run("DROP TABLE tgt__cdclog");
  }

  // A registered target that does not exist.
  e.cdc_provision("gone", "ZG", "K", "", "", CdcPlan{});
  stage("('1','x','20200101','d',8)", "gone__cdclog");
  EXPECT_TRUE(starts_with(error_of([&] { e.cdc_apply("gone", "gone__cdclog", {"K"}); }),
                          "CDC: target describe failed: "));

  // A disabled registration is torn down on the SAP side; an apply does not
  // bring it back.
  run("UPDATE _quib_rev_cdc SET status='DISABLED', position=4 WHERE target='tgt'");
  stage("('1','x','20200101','d',8)");
  EXPECT_EQ(error_of([&] { apply(); }),
            "CDC: registration of tgt is DISABLED; provision it again before applying changes");
  EXPECT_EQ(registration(), R"({"status":"DISABLED","position":4,"ran":false})");
  EXPECT_EQ(target().size(), 3u);
  EXPECT_TRUE(exists("tgt__cdclog"));
}

// Names are references, never SQL: a qualified name keeps its parts and a
// quote inside a name stays part of it.
TEST_F(CdcApply, NamesAreQuoted) {
  run("CREATE SCHEMA lake");
  run("CREATE TABLE lake.\"we\"\"ird\" (\"Key\" INTEGER, v VARCHAR)");
  run("INSERT INTO lake.\"we\"\"ird\" VALUES (1,'a'),(2,'b')");
  e.cdc_provision("lake.we\"ird", "ZW", "Key", "", "", CdcPlan{});
  run("CREATE TABLE lake.\"st'g\" (\"KEY\" VARCHAR, V VARCHAR, \"_op\" VARCHAR, \"_seq\" BIGINT)");
  run("INSERT INTO lake.\"st'g\" VALUES ('1',NULL,'D',1),('3','c','I',2)");
  expect_counts(e.cdc_apply("lake.we\"ird", "lake.st'g", {"Key"}), 1, 0, 1, 2);
  EXPECT_EQ(rows("SELECT * FROM lake.\"we\"\"ird\" ORDER BY 1"),
            (Rows{R"({"Key":2,"v":"b"})", R"({"Key":3,"v":"c"})"}));
  EXPECT_EQ(rows("SELECT position FROM _quib_rev_cdc WHERE target='lake.we\"ird'"),
            Rows{R"({"position":2})"});
}

TEST(CdcApplyText, CastExpressions) {
  EXPECT_EQ(cdc_cast_expr("c.\"d\"", "DATE"), "try_strptime(c.\"d\", '%Y%m%d')::DATE");
  EXPECT_EQ(cdc_cast_expr("x", "time"), "try_strptime(x, '%H%M%S')::TIME");
  EXPECT_EQ(cdc_cast_expr("x", "DECIMAL(15,2)"), "CAST(x AS DECIMAL(15,2))");
  EXPECT_EQ(cdc_cast_expr("x", "BLOB"), "from_hex(x)");
  EXPECT_EQ(cdc_cast_expr("x", "TIMESTAMP WITH TIME ZONE"),
            "COALESCE(try_strptime(x, '%Y%m%d%H%M%S')::TIMESTAMP WITH TIME ZONE, "
            "try_strptime(x, '%Y%m%d%H%M%S.%n')::TIMESTAMP::TIMESTAMP WITH TIME ZONE)");
  const std::vector<CdcColumn> cols = {{"k1", "INTEGER"}, {"k2", "DATE"}};
  EXPECT_EQ(cdc_key_condition("t", "c", {"k1", "k2", "k3"}, cols),
            "t.\"k1\" IS NOT DISTINCT FROM CAST(c.\"k1\" AS INTEGER) AND "
            "t.\"k2\" IS NOT DISTINCT FROM try_strptime(c.\"k2\", '%Y%m%d')::DATE AND "
            "t.\"k3\" IS NOT DISTINCT FROM CAST(c.\"k3\" AS VARCHAR)");
}

}  // namespace
}  // namespace quib_rev
