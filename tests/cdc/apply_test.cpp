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
  std::string staged_;  // the staging table staged last

  void SetUp() override {
    run("CREATE TABLE tgt (k INTEGER, name VARCHAR, d DATE)");
    run("INSERT INTO tgt VALUES (1,'one','2020-01-01'),(2,'two','2020-01-02'),"
        "(3,'three','2020-01-03')");
    registered("tgt", "K", "FULL_IUD");
  }

  void run(const std::string& sql) { e.query(sql, 0); }
  Rows rows(const std::string& sql) { return e.query(sql, 0).rows; }
  Rows target() { return rows("SELECT k, name, d FROM tgt ORDER BY k"); }

  // A registration whose full load has landed: provisioned and seeded.
  void registered(const std::string& target, const std::string& keys,
                  const std::string& mode = "") {
    e.cdc_provision(target, "Z" + target, keys, "", mode, CdcPlan{});
    e.cdc_set_status(target, kCdcSeeded);
  }

  // What a cycle does before its apply: the plan issues the next claim of
  // 'target', and the executor stages the rows it reads into that claim's
  // staging table: upper-case names ('columns', then "_OP" and "_SEQ" as
  // 'values' give them), every logged value as text, and "_CLAIM" with the
  // claim's number. Returns the claim.
  std::int64_t stage(const std::string& values, const std::string& target = "tgt",
                     const std::string& columns = "K VARCHAR, NAME VARCHAR, D VARCHAR",
                     const std::string& seq_type = "BIGINT") {
    const std::int64_t claim = e.cdc_cycle_claim(target).number;
    staged_ = cdc_staging_name(target, claim);
    const std::string table = sql_quote_table(staged_);
    run("CREATE TABLE " + table + " (" + columns + ", _OP VARCHAR, _SEQ " + seq_type +
        ", _CLAIM BIGINT)");
    if (!values.empty()) {
      run("INSERT INTO " + table + " SELECT *, " + std::to_string(claim) + " FROM (VALUES " +
          values + ")");
    }
    return claim;
  }
  bool exists(const std::string& table) {
    return rows("SELECT 1 FROM duckdb_tables() WHERE table_name=" + sql_quote(table)).size() == 1;
  }
  std::string registration(const std::string& target = "tgt") {
    return rows("SELECT status, position, last_run_ts IS NOT NULL AS ran FROM _quib_rev_cdc "
                "WHERE target=" + sql_quote(target))
        .at(0);
  }
  // The staging table staged last, applied to its target.
  CdcApplyResult apply(const std::vector<std::string>& keys = {"K"},
                       const std::string& target = "tgt") {
    return e.cdc_apply(target, staged_, keys);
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
      // key 6: an unknown letter is ignored but its claim counts
      "('6','six','20210107','x',19)");
  const CdcApplyResult r = apply();
  expect_counts(r, 1, 2, 1, 1);
  EXPECT_EQ(target(), (Rows{R"({"k":1,"name":"one again","d":"2021-01-01"})",
                            R"({"k":2,"name":"two c","d":"2021-01-04"})",
                            R"({"k":5,"name":"five","d":"2021-01-06"})"}));
  EXPECT_EQ(registration(), R"({"status":"ACTIVE","position":1,"ran":true})");
  EXPECT_FALSE(exists(staged_));
}

// SAP dates, times and timestamps arrive as digit texts; initial (all-zero)
// and malformed values become NULL, fractions of a second are kept. RAW
// values arrive as their hex text and are stored as those bytes.
TEST_F(CdcApply, SapTextsBecomeDuckDbValues) {
  run("CREATE TABLE typed (k INTEGER, d DATE, t TIME, ts TIMESTAMP, tsz TIMESTAMP_MS, "
      "tns TIMESTAMP_NS, n DECIMAL(10,2), v VARCHAR, b BLOB)");
  registered("typed", "K", "FULL_IUD");
  stage("('1','20240229','235959','20240229235959','20240229235959','20240229235959','12.50','a',"
        "'BEEF','I',1),"
        "('2','00000000','000000','00000000000000','00000000000000','00000000000000.0000000','0',"
        "'b','','I',2),"
        "('3','2024-02-29','ab','20240229235959.1234567','20240229235959.123',"
        "'20240229235959.1234567','-1',NULL,NULL,'I',3),"
        "('4','','','20240229235959.5','x','20240229235959.','1',' ',"
        "'00ff10203040506070809a0b0c0d0e0f','I',4)",
        "typed",
        "k VARCHAR, d VARCHAR, t VARCHAR, ts VARCHAR, tsz VARCHAR, tns VARCHAR, n VARCHAR, "
        "v VARCHAR, b VARCHAR");
  expect_counts(apply({"k"}, "typed"), 4, 0, 0, 1);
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
  run("UPDATE _quib_rev_cdc SET position=41");
  for (const char* values : {"", "('1','x','20200101','d',NULL)"}) {
    SCOPED_TRACE(values);
    stage(values);
    const CdcApplyResult r = apply();
    EXPECT_EQ(r.ins + r.upd + r.del, 0);
    EXPECT_EQ(r.prune, 41);
    EXPECT_FALSE(r.applied);
    EXPECT_FALSE(exists(staged_));
    EXPECT_EQ(registration(), R"({"status":"SEEDED","position":41,"ran":false})");
    EXPECT_EQ(target().size(), 3u);
  }
}

// Delete-only capture stages the keys alone: only deletes take effect, and
// a SEEDED registration ends ACTIVE at the batch's claim, which may exceed
// 32 bits.
TEST_F(CdcApply, KeysOnlyBatchDeletesAndEndsActiveAtItsClaim) {
  run("UPDATE _quib_rev_cdc SET position=3000000000");
  struct Case {
    const char* status;
    const char* rows;
    std::int64_t del, position;
  };
  for (const Case& c : {Case{"SEEDED", "('1','D',3),('9','d',4)", 1, 3000000001},
                        Case{"ACTIVE", "('2','d',5)", 1, 3000000002}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(e.cdc_get("tgt").status, c.status);
    stage(c.rows, "tgt", "K VARCHAR");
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
  run("UPDATE _quib_rev_cdc SET status='ACTIVE', position=6, last_claim=7");
  const std::string columns =
      " (K VARCHAR, NAME VARCHAR, D VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT)";
  run("CREATE TABLE tgt__cdclog_7" + columns);
  run("INSERT INTO tgt__cdclog_7 VALUES ('1','stale','20200101','u',30,6),"
      "('2',NULL,NULL,'d',3,7),('3','three b','20200104','u',31,7)");
  expect_counts(e.cdc_apply("tgt", "tgt__cdclog_7", {"K"}), 0, 1, 1, 7);
  EXPECT_EQ(target(), (Rows{R"({"k":1,"name":"one","d":"2020-01-01"})",
                            R"({"k":3,"name":"three b","d":"2020-01-04"})"}));
  EXPECT_EQ(registration(), R"({"status":"ACTIVE","position":7,"ran":true})");

  run("UPDATE _quib_rev_cdc SET last_run_ts=NULL");
  for (const char* claims : {"7", "NULL"}) {
    SCOPED_TRACE(claims);
    run("CREATE TABLE tgt__cdclog_7" + columns);
    run(std::string("INSERT INTO tgt__cdclog_7 VALUES ('1',NULL,NULL,'d',40,") + claims +
        "),('3','old','20200101','u',30," + claims + ")");
    const CdcApplyResult r = e.cdc_apply("tgt", "tgt__cdclog_7", {"K"});
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.ins + r.upd + r.del, 0);
    EXPECT_EQ(r.prune, 7);
    EXPECT_FALSE(exists("tgt__cdclog_7"));
    EXPECT_EQ(target().size(), 2u);
    EXPECT_EQ(registration(), R"({"status":"ACTIVE","position":7,"ran":false})");
  }
}

// An apply takes the rows of its own claim and of earlier claims not
// applied yet (a failed cycle's rows, which the next cycle retries), never
// those of a later claim: they belong to the cycle that claimed them, which
// applies them itself. The position becomes the highest claim applied.
TEST_F(CdcApply, RowsOfALaterClaimAreLeftToItsCycle) {
  run("UPDATE _quib_rev_cdc SET status='ACTIVE', position=3, last_claim=6");
  run("CREATE TABLE tgt__cdclog_5 (K VARCHAR, NAME VARCHAR, D VARCHAR, _OP VARCHAR, _SEQ BIGINT, "
      "_CLAIM BIGINT)");
  run("INSERT INTO tgt__cdclog_5 VALUES ('1',NULL,NULL,'d',1,4),('2','two b','20200105','u',2,5),"
      "('3',NULL,NULL,'d',3,6),('2','two c','20200106','u',4,6)");
  expect_counts(e.cdc_apply("tgt", "tgt__cdclog_5", {"K"}), 0, 1, 1, 5);
  EXPECT_EQ(target(), (Rows{R"({"k":2,"name":"two b","d":"2020-01-05"})",
                            R"({"k":3,"name":"three","d":"2020-01-03"})"}));
  EXPECT_EQ(registration(), R"({"status":"ACTIVE","position":5,"ran":true})");
}

// Sequence numbers order the batch as numbers, whatever type the staging
// table gave them: as text, '9' would beat '10'.
TEST_F(CdcApply, SequenceNumbersCompareAsNumbers) {
  const std::int64_t claim = stage("('1','ten','u','10'),('1','nine','u','9'),('2','eleven','u','11')",
                                   "tgt", "K VARCHAR, NAME VARCHAR", "VARCHAR");
  expect_counts(apply(), 0, 2, 0, claim);
  EXPECT_EQ(rows("SELECT k, name FROM tgt WHERE k < 3 ORDER BY k"),
            (Rows{R"({"k":1,"name":"ten"})", R"({"k":2,"name":"eleven"})"}));
}

// A statement failing inside the transaction leaves target, registration
// and staging table as they were, so the batch can be applied again.
TEST_F(CdcApply, FailingBatchRollsEverythingBack) {
  run("CREATE TABLE strict (k INTEGER, name VARCHAR NOT NULL)");
  run("INSERT INTO strict VALUES (1,'one'),(2,'two')");
  registered("strict", "K");
  run("UPDATE _quib_rev_cdc SET status='ACTIVE', position=5 WHERE target='strict'");
  // Key 1 is deleted (first statement), key 2 replaced by an image whose
  // name is NULL: the insert fails after both deletes ran.
  stage("('1',NULL,'d',6),('2',NULL,'u',7)", "strict", "k VARCHAR, name VARCHAR");
  const std::string err = error_of([&] { apply({"k"}, "strict"); });
  EXPECT_TRUE(starts_with(err, "DuckDB execute failed: ")) << err;
  EXPECT_NE(err.find("NOT NULL"), std::string::npos) << err;
  EXPECT_EQ(rows("SELECT * FROM strict ORDER BY k"),
            (Rows{R"({"k":1,"name":"one"})", R"({"k":2,"name":"two"})"}));
  EXPECT_EQ(rows("SELECT status, position FROM _quib_rev_cdc WHERE target='strict'"),
            Rows{R"({"status":"ACTIVE","position":5})"});
  EXPECT_EQ(rows("SELECT count(*) AS c FROM " + staged_), Rows{R"({"c":2})"});

  // Mended, the same batch applies.
  run("UPDATE " + staged_ + " SET name='two b' WHERE k='2'");
  expect_counts(apply({"k"}, "strict"), 0, 1, 1, 6);
  EXPECT_EQ(rows("SELECT * FROM strict"), Rows{R"({"k":2,"name":"two b"})"});
}

// A staged image of the keys alone tells only that the key exists: an
// insert or update of it rewrites no row (deleting the row and inserting
// the keys would blank every other column) and counts nothing, while
// deletes in the same batch apply and the claim counts for the position.
// A target whose columns are all keys takes such an image whole.
TEST_F(CdcApply, KeyOnlyImagesRewriteNoRow) {
  stage("('1','U',1),('4','I',2),('2','D',3),('3','i',4)", "tgt", "K VARCHAR");
  expect_counts(apply(), 0, 0, 1, 1);
  EXPECT_EQ(target(), (Rows{R"({"k":1,"name":"one","d":"2020-01-01"})",
                            R"({"k":3,"name":"three","d":"2020-01-03"})"}));

  run("CREATE TABLE pairs (a INTEGER, b VARCHAR); INSERT INTO pairs VALUES (1,'x')");
  registered("pairs", "A,B", "FULL_IUD");
  stage("('2','y','I',1),('1','x','U',2)", "pairs", "A VARCHAR, B VARCHAR");
  expect_counts(apply({"A", "B"}, "pairs"), 1, 1, 0, 1);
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
  }
  const std::int64_t claim = stage("('2',NULL,NULL,'d',5)");
  expect_counts(apply(), 0, 0, 1, claim);
  EXPECT_EQ(rows(failure), Rows{R"({"status":"ACTIVE","position":)" + std::to_string(claim) +
                                R"(,"error":null,"at":false})"});

  // An apply that finds nothing to apply is a success too.
  stage("('x','one b','20200101','u',6)");
  error_of([&] { apply(); });
  stage("");
  EXPECT_FALSE(apply().applied);
  EXPECT_EQ(rows(failure), Rows{R"({"status":"ACTIVE","position":)" + std::to_string(claim) +
                                R"(,"error":null,"at":false})"});
}

// Refusals of the request change nothing at all: not the target, not the
// registration (nor its record of failures), and the staging table stays.
// A staging table is accepted only as the staging table of a claim issued
// for the target: the name the plan gave that claim, its number at most
// the last one issued. Failures of the batch before the transaction
// change nothing but the record of the failure.
TEST_F(CdcApply, RefusalsAndFailuresBeforeTheTransactionChangeNothing) {
  run("CREATE TABLE other (k INTEGER)");
  registered("other", "K");
  const std::int64_t other_claim = e.cdc_cycle_claim("other").number;
  run("CREATE TABLE " + cdc_staging_name("other", other_claim) +
      " (K VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT)");
  run("CREATE TABLE o2__cdclog (K VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT)");
  run("INSERT INTO o2__cdclog VALUES ('1','d',99,99)");
  const std::string unrecorded = R"({"error":null})";
  const struct {
    const char* name;
    std::string target;
    std::string staging;  // "" for the staging table of the claim staged
    std::vector<std::string> keys;
    const char* error;  // the whole text, or its beginning when it ends in ": "
    bool recorded;
  } cases[] = {
      {"no registration", "nobody", "", {"K"}, "CDC: no registration for nobody", false},
      {"no keys", "tgt", "", {}, "CDC: no key columns for tgt; nothing applied, nothing dropped",
       false},
      // A staging table that is no staging table is neither read nor dropped.
      {"staging is the target", "tgt", "main.TGT", {"K"},
       "CDC: staging table main.TGT is the target; nothing applied, nothing dropped", false},
      {"staging is another target", "tgt", "Other", {"K"},
       "CDC: staging table Other is the registered target other; nothing applied, nothing "
       "dropped",
       false},
      {"staging is the registration table", "tgt", "_QUIB_REV_CDC", {"K"},
       "CDC: staging table _QUIB_REV_CDC is the registration table; nothing applied, nothing "
       "dropped",
       false},
      {"an unregistered table", "tgt", "o2__cdclog", {"K"},
       "CDC: staging table o2__cdclog is not a staging table of tgt (tgt__cdclog_<claim>); "
       "nothing applied, nothing dropped",
       false},
      {"another target's claim", "tgt", cdc_staging_name("other", other_claim), {"K"},
       "CDC: staging table other__cdclog_1 is not a staging table of tgt (tgt__cdclog_<claim>); "
       "nothing applied, nothing dropped",
       false},
      {"the one table of older executors", "tgt", "tgt__cdclog", {"K"},
       "CDC: staging table tgt__cdclog is not a staging table of tgt (tgt__cdclog_<claim>); "
       "nothing applied, nothing dropped",
       false},
      {"a number written otherwise", "tgt", "tgt__cdclog_01", {"K"},
       "CDC: staging table tgt__cdclog_01 is not a staging table of tgt (tgt__cdclog_<claim>); "
       "nothing applied, nothing dropped",
       false},
      {"a claim never issued", "tgt", "tgt__cdclog_99", {"K"},
       "CDC: staging table tgt__cdclog_99 is of claim 99, which was not issued for tgt (the last "
       "issued is %LAST%); nothing applied, nothing dropped",
       false},
      {"key not staged", "tgt", "", {"NAME2"}, "CDC: count failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t claim = stage("('1','x','20200101','d',8)");
    const std::string staging = c.staging.empty() ? staged_ : c.staging;
    const std::string err = error_of([&] { e.cdc_apply(c.target, staging, c.keys); });
    std::string want = c.error;
    const std::size_t last = want.find("%LAST%");
    if (last != std::string::npos) want.replace(last, 6, std::to_string(claim));
    if (want.size() > 2 && want.compare(want.size() - 2, 2, ": ") == 0) {
      EXPECT_TRUE(starts_with(err, want)) << err;
    } else {
      EXPECT_EQ(err, want);
    }
    EXPECT_EQ(registration(), R"({"status":"SEEDED","position":0,"ran":false})");
    EXPECT_EQ(rows("SELECT error FROM _quib_rev_cdc WHERE target='tgt'").at(0) == unrecorded,
              !c.recorded);
    run("UPDATE _quib_rev_cdc SET error=NULL, error_ts=NULL");
    EXPECT_EQ(target().size(), 3u);
    EXPECT_TRUE(exists(staged_));
    EXPECT_TRUE(exists("other"));
    EXPECT_TRUE(exists("o2__cdclog"));
    EXPECT_EQ(registration("other"), R"({"status":"SEEDED","position":0,"ran":false})");
  }

  // A staging table whose rows carry no claim is refused alike, also when
  // it holds no rows.
  for (const char* values : {" VALUES ('1','d',8)", ""}) {
    SCOPED_TRACE(values);
    const std::string bare = cdc_staging_name("tgt", e.cdc_cycle_claim("tgt").number);
    run("CREATE TABLE " + bare + " (K VARCHAR, _OP VARCHAR, _SEQ BIGINT)");
    if (*values != '\0') run("INSERT INTO " + bare + values);
    const std::string before = rows("SELECT * FROM _quib_rev_cdc WHERE target='tgt'").at(0);
    EXPECT_EQ(error_of([&] { e.cdc_apply("tgt", bare, {"K"}); }),
              "CDC: staging table " + bare +
                  " has no column _claim: every staged row carries the number of its claim");
    EXPECT_EQ(rows("SELECT * FROM _quib_rev_cdc WHERE target='tgt'").at(0), before);
    EXPECT_EQ(rows("SELECT error FROM _quib_rev_cdc WHERE target='tgt'").at(0), unrecorded);
    EXPECT_TRUE(exists(bare));
    EXPECT_EQ(target().size(), 3u);
  }

  // A registered target that does not exist.
  registered("gone", "K");
  stage("('1','x','20200101','d',8)", "gone");
  EXPECT_TRUE(starts_with(error_of([&] { apply({"K"}, "gone"); }), "CDC: target describe failed: "));
}

// The registration of a target whose full load has not landed
// (PROVISIONED) and of one torn down (DISABLED) takes no batch: the apply is
// refused, changing nothing, not even the record of failures, and the
// staging table stays. Once seeded, the same batch applies.
TEST_F(CdcApply, NoBatchBeforeTheSeedOrAfterTheTeardown) {
  stage("('1',NULL,NULL,'d',8)");
  const struct {
    const char* status;
    std::string error;
  } refusals[] = {
      {kCdcProvisioned,
       "CDC: registration of tgt is PROVISIONED: its full load has not been seeded yet, and no "
       "change is claimed or applied before the seed"},
      {kCdcDisabled,
       "CDC: registration of tgt is DISABLED; provision it again before applying changes"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.status);
    run(std::string("UPDATE _quib_rev_cdc SET status='") + r.status + "', error=NULL");
    const std::string before = rows("SELECT * FROM _quib_rev_cdc").at(0);
    EXPECT_EQ(error_of([&] { apply(); }), r.error);
    EXPECT_EQ(rows("SELECT * FROM _quib_rev_cdc").at(0), before);
    EXPECT_EQ(target().size(), 3u);
    EXPECT_TRUE(exists(staged_));
  }
  run("UPDATE _quib_rev_cdc SET status='PROVISIONED'");
  e.cdc_set_status("tgt", kCdcSeeded);
  expect_counts(apply(), 0, 0, 1, 1);
}

// A cycle that staged before its target was provisioned again (the
// replication report run anew) and applies after the new full load was
// seeded holds images older than that load. The provisioning dropped its
// staging table; made anew by the late cycle, it is refused, changing
// nothing and recording nothing. The first cycle of the new life applies
// and its plan drops the old table.
TEST_F(CdcApply, AClaimFromBeforeTheLastProvisioningChangesNothing) {
  const std::int64_t old_claim = stage("('1','one b','20210101','u',1)");
  const std::string old_staging = staged_;
  const std::string columns =
      " (K VARCHAR, NAME VARCHAR, D VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT)";
  e.cdc_provision("tgt", "Ztgt", "K", "", "FULL_IUD", CdcPlan{});
  EXPECT_FALSE(exists(old_staging));
  run("UPDATE tgt SET name='one reloaded' WHERE k=1");  // the new full load
  e.cdc_set_status("tgt", kCdcSeeded);

  run("CREATE TABLE " + old_staging + columns + "; INSERT INTO " + old_staging +
      " VALUES ('1','one b','20210101','u',1," + std::to_string(old_claim) + ")");
  const std::string before = rows("SELECT * FROM _quib_rev_cdc").at(0);
  EXPECT_EQ(error_of([&] { e.cdc_apply("tgt", old_staging, {"K"}); }),
            "CDC: staging table tgt__cdclog_1 is of claim 1, issued before tgt was provisioned "
            "again (its claims now start above 1); nothing applied, nothing dropped");
  EXPECT_EQ(rows("SELECT * FROM _quib_rev_cdc").at(0), before);
  EXPECT_EQ(rows("SELECT name FROM tgt WHERE k=1"), Rows{R"({"name":"one reloaded"})"});
  EXPECT_TRUE(exists(old_staging));

  const std::int64_t claim = stage("('2','two b','20210102','u',2)");
  EXPECT_EQ(claim, old_claim + 1);
  EXPECT_FALSE(exists(old_staging));
  expect_counts(apply(), 0, 1, 0, claim);
  EXPECT_EQ(rows("SELECT name FROM tgt WHERE k<3 ORDER BY k"),
            (Rows{R"({"name":"one reloaded"})", R"({"name":"two b"})"}));
}

// An APPLY sent again after its batch was applied (its answer was lost on
// the way back) finds its staging table gone with the batch: at or below
// the position, that is the batch applied, answered like an empty batch
// (zero counts, the stored position to prune to, nothing applied) and
// changing nothing, a failure recorded since included. Gone above the
// position, the table was never applied: that fails and is recorded.
TEST_F(CdcApply, ABatchSentAgainAfterItsApplyIsAnsweredAsApplied) {
  const std::int64_t first = stage("('1',NULL,NULL,'d',1)");
  const std::string first_staging = staged_;
  expect_counts(apply(), 0, 0, 1, first);
  const std::int64_t second = stage("('2',NULL,NULL,'d',2)");
  const std::string second_staging = staged_;
  expect_counts(apply(), 0, 0, 1, second);
  const std::string state = "SELECT status, position, error FROM _quib_rev_cdc WHERE target='tgt'";
  const std::string applied =
      R"({"status":"ACTIVE","position":)" + std::to_string(second) + R"(,"error":null})";

  for (const std::string& again : {second_staging, first_staging}) {
    SCOPED_TRACE(again);
    for (const char* error : {"NULL", "'CDC: count failed: of a later claim'"}) {
      run(std::string("UPDATE _quib_rev_cdc SET error=") + error);
      const std::string before = rows("SELECT * FROM _quib_rev_cdc").at(0);
      const CdcApplyResult r = e.cdc_apply("tgt", again, {"K"});
      EXPECT_EQ(r.ins + r.upd + r.del, 0);
      EXPECT_EQ(r.prune, second);
      EXPECT_FALSE(r.applied);
      EXPECT_EQ(rows("SELECT * FROM _quib_rev_cdc").at(0), before);
    }
  }
  run("UPDATE _quib_rev_cdc SET error=NULL");
  EXPECT_EQ(rows(state).at(0), applied);
  EXPECT_EQ(target().size(), 1u);

  const std::string never_staged = cdc_staging_name("tgt", e.cdc_cycle_claim("tgt").number);
  const std::string err = error_of([&] { e.cdc_apply("tgt", never_staged, {"K"}); });
  EXPECT_TRUE(starts_with(err, "CDC: staging read failed: ")) << err;
  EXPECT_EQ(rows("SELECT error FROM _quib_rev_cdc").at(0), "{\"error\":" + json_quote(err) + "}");
}

// The apply's last write moves the registration only as it read it. When
// the registration changed between that read and the write all the same
// (a write that did not wait for the target's lock: the apply is played
// here part by part, the change sent between its parts), the apply is
// rolled back and refused, and the change stands as it was made: its
// status, position, provisioning and error. Target and staging table stay.
// An apply that finds nothing to apply leaves such a change too (it only
// drops its staging table), and so does one that fails (its staging table
// went with the change): the failure is not recorded over it.
TEST_F(CdcApply, ARegistrationChangedDuringTheApplyIsNotOverwritten) {
  const std::string read_as = "UPDATE _quib_rev_cdc SET status='SEEDED', position=0, error=NULL, "
                              "error_ts=NULL, provisioned_claim=0";
  const struct {
    const char* name;
    const char* change;
  } changes[] = {
      {"disabled", "status='DISABLED', error='CDC: teardown of tgt not confirmed', error_ts=now()"},
      {"moved on", "status='ACTIVE', position=last_claim"},
      {"provisioned and seeded again", "provisioned_claim=last_claim"},
  };
  enum Batch { kRows, kEmpty, kDropped };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    for (const Batch batch_kind : {kRows, kEmpty, kDropped}) {
      SCOPED_TRACE(batch_kind);
      run(read_as);
      const std::int64_t claim =
          stage(batch_kind == kEmpty ? "" : "('1',NULL,NULL,'d',1),('2','two b','20210102','u',2)");
      const CdcAcceptedBatch batch = e.accept_staging("tgt", staged_);
      run(std::string("UPDATE _quib_rev_cdc SET ") + c.change);
      if (batch_kind == kDropped) run("DROP TABLE " + staged_);
      const std::string changed = rows("SELECT * FROM _quib_rev_cdc").at(0);
      const std::string err = error_of([&] { e.apply_accepted(batch, {"K"}); });
      EXPECT_EQ(rows("SELECT * FROM _quib_rev_cdc").at(0), changed);
      EXPECT_EQ(target().size(), 3u);
      EXPECT_EQ(rows("SELECT name FROM tgt WHERE k=2"), Rows{R"({"name":"two"})"});
      if (batch_kind == kRows) {
        EXPECT_EQ(err, "CDC: registration of tgt changed while the batch of claim " +
                           std::to_string(claim) +
                           " was applied (read as SEEDED at position 0); the change stands: "
                           "nothing applied, nothing dropped");
        EXPECT_TRUE(exists(staged_));
      } else if (batch_kind == kEmpty) {
        EXPECT_EQ(err, "(no error)");
        EXPECT_FALSE(exists(staged_));
      } else {
        EXPECT_TRUE(starts_with(err, "CDC: staging read failed: ")) << err;
      }
    }
  }
  // Unchanged, the same parts apply.
  run(read_as);
  const std::int64_t claim = stage("('1',NULL,NULL,'d',1)");
  expect_counts(e.apply_accepted(e.accept_staging("tgt", staged_), {"K"}), 0, 0, 1, claim);
}

// Names are references, never SQL: a qualified name keeps its parts and a
// quote inside a name stays part of it, also in the staging table's name.
TEST_F(CdcApply, NamesAreQuoted) {
  run("CREATE SCHEMA lake");
  run("CREATE TABLE lake.\"we\"\"ird\" (\"Key\" INTEGER, v VARCHAR)");
  run("INSERT INTO lake.\"we\"\"ird\" VALUES (1,'a'),(2,'b')");
  registered("lake.we\"ird", "Key");
  stage("('1',NULL,'D',1),('3','c','I',2)", "lake.we\"ird", "\"KEY\" VARCHAR, V VARCHAR");
  EXPECT_EQ(staged_, "lake.we\"ird__cdclog_1");
  expect_counts(apply({"Key"}, "lake.we\"ird"), 1, 0, 1, 1);
  EXPECT_EQ(rows("SELECT * FROM lake.\"we\"\"ird\" ORDER BY 1"),
            (Rows{R"({"Key":2,"v":"b"})", R"({"Key":3,"v":"c"})"}));
  EXPECT_EQ(rows("SELECT position FROM _quib_rev_cdc WHERE target='lake.we\"ird'"),
            Rows{R"({"position":1})"});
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
