// The change-capture plan for the SAP database: object names, statement
// texts, the choice of dialect and the plan's refusals.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cdc/cdc.h"

namespace quib_rev {
namespace {

using Texts = std::vector<std::string>;

CdcPlanRequest request(const std::string& source, Texts keys, CdcMode mode = CdcMode::DeleteOnly,
                       Texts columns = {}) {
  CdcPlanRequest r;
  r.source = source;
  r.keys = std::move(keys);
  r.columns = std::move(columns);
  r.mode = mode;
  return r;
}

std::string plan_error(const CdcDialect& d, const CdcPlanRequest& r) {
  try {
    d.plan(r);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// The delete-only plan in full: the log table has room for every non-LOB
// SAP value and a claim column the triggers leave NULL; besides deletes, an
// update that changes the key logs the old key as deleted. A cycle claims
// the unclaimed rows, stages the claimed rows above the position and prunes
// the claimed rows up to the confirmed position.
TEST(CdcPlan, DeleteOnlyPlanOfOneKeyIsExact) {
  const CdcPlan p = HanaDialect().plan(request("ABC", {"K"}));
  EXPECT_EQ(p.log_table, "ZCDC_ABC_LOG");
  EXPECT_EQ(p.seq_name, "ZCDC_ABC_SEQ");
  EXPECT_EQ(p.triggers, (Texts{"ZCDC_ABC_D", "ZCDC_ABC_U"}));
  EXPECT_EQ(p.provision_ddl,
            (Texts{
                R"(CREATE SEQUENCE "ZCDC_ABC_SEQ" START WITH 1 INCREMENT BY 1)",
                R"(CREATE COLUMN TABLE "ZCDC_ABC_LOG" ("K" NVARCHAR(5000),"_OP" NVARCHAR(1),)"
                R"("_SEQ" BIGINT,"_TS" TIMESTAMP,"_CLAIM" BIGINT))",
                R"(CREATE TRIGGER "ZCDC_ABC_D" AFTER DELETE ON "ABC" REFERENCING OLD ROW AS oldr )"
                R"(FOR EACH ROW BEGIN INSERT INTO "ZCDC_ABC_LOG" ("K","_OP","_SEQ","_TS") )"
                R"(VALUES (:oldr."K",'D',"ZCDC_ABC_SEQ".NEXTVAL,CURRENT_TIMESTAMP); END)",
                R"(CREATE TRIGGER "ZCDC_ABC_U" AFTER UPDATE ON "ABC" REFERENCING OLD ROW AS oldr, )"
                R"(NEW ROW AS newr FOR EACH ROW BEGIN IF :oldr."K" <> :newr."K" THEN )"
                R"(INSERT INTO "ZCDC_ABC_LOG" ("K","_OP","_SEQ","_TS") )"
                R"(VALUES (:oldr."K",'D',"ZCDC_ABC_SEQ".NEXTVAL,CURRENT_TIMESTAMP); END IF; END)",
            }));
  EXPECT_EQ(p.teardown_ddl,
            (Texts{R"(DROP TRIGGER "ZCDC_ABC_D")", R"(DROP TRIGGER "ZCDC_ABC_U")",
                   R"(DROP TABLE "ZCDC_ABC_LOG")", R"(DROP SEQUENCE "ZCDC_ABC_SEQ")"}));
  // The placeholders stay for the handler and the executor to fill in.
  EXPECT_EQ(p.read_sql, R"(SELECT "K","_OP","_SEQ","_CLAIM" FROM "ZCDC_ABC_LOG" )"
                        R"(WHERE "_CLAIM" IS NULL OR "_CLAIM" > %POS% ORDER BY "_SEQ")");
  // Sequence and claim are read as 64-bit integers, so numbers past
  // 2^31 - 1 keep flowing; a cycle reads no claim later than its own.
  EXPECT_EQ(p.read_from, R"((SELECT "K","_OP",CAST("_SEQ" AS BIGINT) AS "_SEQ",)"
                         R"(CAST("_CLAIM" AS BIGINT) AS "_CLAIM" FROM "ZCDC_ABC_LOG" )"
                         R"(WHERE "_CLAIM" > %POS% AND "_CLAIM" <= %CLAIM%) AS LOGREAD)");
  // One claim takes the oldest unclaimed rows, at most claim_rows of them,
  // and none while claimed rows above the position wait to be applied.
  EXPECT_EQ(p.claim_sql,
            R"(UPDATE "ZCDC_ABC_LOG" SET "_CLAIM" = %CLAIM% WHERE "_CLAIM" IS NULL AND "_SEQ" IN )"
            R"((SELECT "_SEQ" FROM "ZCDC_ABC_LOG" WHERE "_CLAIM" IS NULL ORDER BY "_SEQ" )"
            R"(LIMIT 100000) AND NOT EXISTS (SELECT 1 FROM "ZCDC_ABC_LOG" WHERE "_CLAIM" > %POS%))");
  EXPECT_EQ(p.prune_sql, R"(DELETE FROM "ZCDC_ABC_LOG" WHERE "_CLAIM" <= %CONF%)");
  // Which of the planned triggers stand on the source already.
  EXPECT_EQ(p.trigger_check_sql,
            "SELECT TRIGGER_NAME FROM SYS.TRIGGERS WHERE SCHEMA_NAME = CURRENT_SCHEMA AND "
            "SUBJECT_TABLE_NAME = 'ABC' AND TRIGGER_NAME IN ('ZCDC_ABC_D','ZCDC_ABC_U')");
  EXPECT_EQ(p.trigger_ddl, (Texts{p.provision_ddl[2], p.provision_ddl[3]}));
  EXPECT_EQ(p.op_col, "_OP");
  EXPECT_EQ(p.seq_col, "_SEQ");
  EXPECT_EQ(p.claim_col, "_CLAIM");
  EXPECT_EQ(p.key_cols, Texts{"K"});
  EXPECT_EQ(p.log_columns, Texts{"K"});
}

// Default names are sanitised and upper-cased; the source keeps its own
// spelling in quotes, and a double quote inside any name is doubled so the
// name stays one identifier.
TEST(CdcPlan, NamesAreSanitisedForObjectsAndQuotedWhereTheyAreUsed) {
  const struct {
    const char* source;
    const char* key;
    const char* prefix;    // default object name prefix
    const char* on;        // the trigger's ON clause
    const char* key_ref;   // the logged value in the trigger
    const char* subject;   // the source in the trigger check, a literal
  } cases[] = {
      {"/AB/CD-1", "K", "ZCDC__AB_CD_1", R"(ON "/AB/CD-1" )", R"(:oldr."K")", "'/AB/CD-1'"},
      {"abc", "k", "ZCDC_ABC", R"(ON "abc" )", R"(:oldr."k")", "'abc'"},
      {"A\"B", "K\"1", "ZCDC_A_B", R"(ON "A""B" )", R"(:oldr."K""1")", "'A\"B'"},
      {"A'B", "K", "ZCDC_A_B", R"(ON "A'B" )", R"(:oldr."K")", "'A''B'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const CdcPlan p = HanaDialect().plan(request(c.source, {c.key}));
    const std::string prefix = c.prefix;
    EXPECT_EQ(p.log_table, prefix + "_LOG");
    EXPECT_EQ(p.seq_name, prefix + "_SEQ");
    EXPECT_EQ(p.triggers, (Texts{prefix + "_D", prefix + "_U"}));
    ASSERT_EQ(p.provision_ddl.size(), 4u);
    for (std::size_t i : {2u, 3u}) {
      EXPECT_NE(p.provision_ddl[i].find(c.on), std::string::npos) << p.provision_ddl[i];
      EXPECT_NE(p.provision_ddl[i].find(c.key_ref), std::string::npos) << p.provision_ddl[i];
    }
    EXPECT_NE(p.provision_ddl[1].find(quote_identifier(c.key) + " NVARCHAR(5000)"),
              std::string::npos);
    EXPECT_NE(p.trigger_check_sql.find(std::string("SUBJECT_TABLE_NAME = ") + c.subject + " AND"),
              std::string::npos)
        << p.trigger_check_sql;
  }
  EXPECT_EQ(quote_identifier("a\"\"b"), "\"a\"\"\"\"b\"");
  EXPECT_EQ(sanitize_identifier("mara_1 x\xc3\xa9"), "MARA_1_X__");
}

// The full mode logs every given column. Its update trigger logs the new
// image as U and, when any key field changed, first the old row as D, so
// the old key leaves the target.
TEST(CdcPlan, FullModeLogsTheGivenColumnsWithThreeTriggers) {
  const CdcPlan p =
      HanaDialect().plan(request("ZT", {"K1", "K2"}, CdcMode::FullIud, {"K1", "K2", "NAME"}));
  EXPECT_EQ(p.log_columns, (Texts{"K1", "K2", "NAME"}));
  EXPECT_EQ(p.key_cols, (Texts{"K1", "K2"}));
  EXPECT_EQ(p.triggers, (Texts{"ZCDC_ZT_D", "ZCDC_ZT_I", "ZCDC_ZT_U"}));
  EXPECT_EQ(p.trigger_check_sql.substr(p.trigger_check_sql.find(" IN (")),
            " IN ('ZCDC_ZT_D','ZCDC_ZT_I','ZCDC_ZT_U')");
  ASSERT_EQ(p.provision_ddl.size(), 5u);
  EXPECT_EQ(p.provision_ddl[1],
            R"(CREATE COLUMN TABLE "ZCDC_ZT_LOG" ("K1" NVARCHAR(5000),"K2" NVARCHAR(5000),)"
            R"("NAME" NVARCHAR(5000),"_OP" NVARCHAR(1),"_SEQ" BIGINT,"_TS" TIMESTAMP,)"
            R"("_CLAIM" BIGINT))");
  EXPECT_EQ(p.provision_ddl[3],
            R"(CREATE TRIGGER "ZCDC_ZT_I" AFTER INSERT ON "ZT" REFERENCING NEW ROW AS newr )"
            R"(FOR EACH ROW BEGIN INSERT INTO "ZCDC_ZT_LOG" ("K1","K2","NAME","_OP","_SEQ","_TS") )"
            R"(VALUES (:newr."K1",:newr."K2",:newr."NAME",'I',"ZCDC_ZT_SEQ".NEXTVAL,)"
            R"(CURRENT_TIMESTAMP); END)");
  EXPECT_EQ(p.provision_ddl[4],
            R"(CREATE TRIGGER "ZCDC_ZT_U" AFTER UPDATE ON "ZT" REFERENCING OLD ROW AS oldr, )"
            R"(NEW ROW AS newr FOR EACH ROW BEGIN )"
            R"(IF :oldr."K1" <> :newr."K1" OR :oldr."K2" <> :newr."K2" THEN )"
            R"(INSERT INTO "ZCDC_ZT_LOG" ("K1","K2","NAME","_OP","_SEQ","_TS") )"
            R"(VALUES (:oldr."K1",:oldr."K2",:oldr."NAME",'D',"ZCDC_ZT_SEQ".NEXTVAL,)"
            R"(CURRENT_TIMESTAMP); END IF; )"
            R"(INSERT INTO "ZCDC_ZT_LOG" ("K1","K2","NAME","_OP","_SEQ","_TS") )"
            R"(VALUES (:newr."K1",:newr."K2",:newr."NAME",'U',"ZCDC_ZT_SEQ".NEXTVAL,)"
            R"(CURRENT_TIMESTAMP); END)");
  EXPECT_NE(p.provision_ddl[2].find(R"(:oldr."NAME",'D',)"), std::string::npos);
  EXPECT_EQ(p.read_sql, R"(SELECT "K1","K2","NAME","_OP","_SEQ","_CLAIM" FROM "ZCDC_ZT_LOG" )"
                        R"(WHERE "_CLAIM" IS NULL OR "_CLAIM" > %POS% ORDER BY "_SEQ")");
  EXPECT_EQ(p.teardown_ddl,
            (Texts{R"(DROP TRIGGER "ZCDC_ZT_D")", R"(DROP TRIGGER "ZCDC_ZT_I")",
                   R"(DROP TRIGGER "ZCDC_ZT_U")", R"(DROP TABLE "ZCDC_ZT_LOG")",
                   R"(DROP SEQUENCE "ZCDC_ZT_SEQ")"}));

  // Without columns the full mode logs the keys, still with three triggers;
  // the delete-only mode ignores the columns and logs no U row.
  const CdcPlan keys_only = HanaDialect().plan(request("ZT", {"K1"}, CdcMode::FullIud));
  EXPECT_EQ(keys_only.log_columns, Texts{"K1"});
  EXPECT_EQ(keys_only.triggers.size(), 3u);
  const CdcPlan del_only =
      HanaDialect().plan(request("ZT", {"K1"}, CdcMode::DeleteOnly, {"K1", "NAME"}));
  EXPECT_EQ(del_only.log_columns, Texts{"K1"});
  EXPECT_EQ(del_only.triggers, (Texts{"ZCDC_ZT_D", "ZCDC_ZT_U"}));
  EXPECT_EQ(del_only.provision_ddl[3].find("'U'"), std::string::npos) << del_only.provision_ddl[3];
}

TEST(CdcPlan, GivenNamesReplaceTheDefaults) {
  CdcPlanRequest r = request("ABC", {"K"});
  r.log_table = "MY_LOG";
  r.seq_name = "MY_SEQ";
  r.trigger_prefix = "MY_TRG";
  r.nvarchar_len = 40;
  r.claim_rows = 7;
  const CdcPlan p = HanaDialect().plan(r);
  EXPECT_EQ(p.triggers, (Texts{"MY_TRG_D", "MY_TRG_U"}));
  EXPECT_EQ(p.provision_ddl[0], R"(CREATE SEQUENCE "MY_SEQ" START WITH 1 INCREMENT BY 1)");
  // A given trigger name stays one literal in the trigger check.
  r.trigger_prefix = "MY'TRG";
  const std::string check = HanaDialect().plan(r).trigger_check_sql;
  EXPECT_EQ(check.substr(check.find(" IN (")), " IN ('MY''TRG_D','MY''TRG_U')");
  EXPECT_EQ(p.provision_ddl[1].rfind(R"(CREATE COLUMN TABLE "MY_LOG" ("K" NVARCHAR(40),)", 0), 0u);
  EXPECT_EQ(p.prune_sql, R"(DELETE FROM "MY_LOG" WHERE "_CLAIM" <= %CONF%)");
  EXPECT_EQ(p.claim_sql.substr(p.claim_sql.find(" IN (")),
            R"( IN (SELECT "_SEQ" FROM "MY_LOG" WHERE "_CLAIM" IS NULL ORDER BY "_SEQ" LIMIT 7) )"
            R"(AND NOT EXISTS (SELECT 1 FROM "MY_LOG" WHERE "_CLAIM" > %POS%))");
}

TEST(CdcPlan, DialectChoiceAndRefusals) {
  for (const char* hana : {"", "HANA", "hana", "Hana"}) {
    SCOPED_TRACE(hana);
    auto d = make_cdc_dialect(hana);
    EXPECT_EQ(d->platform(), "HANA");
    EXPECT_EQ(d->plan(request("ABC", {"K"})).log_table, "ZCDC_ABC_LOG");
  }
  const std::string anydb =
      "CDC: platform 'ANYDB' is not supported in v1 (only HANA); see ADR-0004 roadmap";
  for (const char* other : {"ORACLE", "HANA2", " hana"}) {
    SCOPED_TRACE(other);
    auto d = make_cdc_dialect(other);
    EXPECT_EQ(d->platform(), "ANYDB");
    EXPECT_EQ(plan_error(*d, request("ABC", {"K"})), anydb);
  }
  EXPECT_EQ(plan_error(HanaDialect(), request("", {"K"})), "CDC: empty source table");
  EXPECT_EQ(plan_error(HanaDialect(), request("ABC", {})), "CDC: no key columns for ABC");
}

}  // namespace
}  // namespace quib_rev
