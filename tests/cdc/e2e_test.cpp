// Change capture end to end: the real server behind the gateway simulator,
// driven the way the ABAP executor drives it (plan, stage through
// Z_DUCKDB_QUERY, apply, plan again, disable).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "serve/json_lite.h"
#include "serve/served.h"

namespace serve_test {
namespace {

using namespace std::chrono_literals;

struct PlanArgs {
  std::string target, source, keys, mode, platform, action;
};

// EV_PLAN's members, in the order the ABAP side reads them.
const std::vector<std::string> kPlanMembers = {
    "log_table", "seq_name",     "op_col",   "seq_col",   "position", "key_cols",
    "provision_ddl", "teardown_ddl", "read_sql", "read_from", "prune_sql"};

class CdcEndToEnd : public ::testing::Test {
 protected:
  Served s{1};

  void SetUp() override { ASSERT_TRUE(s.listening()) << s.server().stderr_text(); }

  // The exports of one call; fails the test when the call itself failed.
  Json exports(const std::string& fm, const std::vector<std::pair<std::string, std::string>>& in,
               const std::vector<std::string>& out) {
    const Json a = s.call(call_json(fm, in, out));
    EXPECT_TRUE(a.has("ok") && a["ok"].b) << fm;
    return a["exports"];
  }
  std::string query(const std::string& sql) {
    const Json x = exports("Z_DUCKDB_QUERY", {{"IV_SQL", sql}}, {"EV_ROWS", "EV_ERROR"});
    EXPECT_EQ(x["EV_ERROR"].text, "") << sql;
    return x["EV_ROWS"].text;
  }
  // EV_PLAN and EV_ERROR of one plan call.
  std::pair<std::string, std::string> plan(const PlanArgs& p) {
    const Json x = exports("Z_DUCKDB_CDC_PLAN",
                           {{"IV_TARGET", p.target},
                            {"IV_SOURCE", p.source},
                            {"IV_KEYS", p.keys},
                            {"IV_MODE", p.mode},
                            {"IV_PLATFORM", p.platform},
                            {"IV_ACTION", p.action}},
                           {"EV_PLAN", "EV_ERROR"});
    return {x["EV_PLAN"].text, x["EV_ERROR"].text};
  }
  // A plan call that must succeed, its EV_PLAN parsed; checks the members.
  Json good_plan(const PlanArgs& p) {
    const auto [text, error] = plan(p);
    EXPECT_EQ(error, "") << p.action;
    const Json j = parse_json(text);
    EXPECT_EQ(j.keys, kPlanMembers);
    EXPECT_EQ(text.find(": "), std::string::npos);  // no blanks outside strings here
    return j;
  }
  Json apply(const std::string& target, const std::string& staging, const std::string& keys) {
    return exports("Z_DUCKDB_CDC_APPLY",
                   {{"IV_TARGET", target}, {"IV_STAGING", staging}, {"IV_KEYS", keys}},
                   {"EV_INS", "EV_UPD", "EV_DEL", "EV_PRUNE", "EV_APPLIED", "EV_ERROR"});
  }
  std::string registration(const std::string& target) {
    return query("SELECT status, position, mode FROM _quib_rev_cdc WHERE target='" + target + "'");
  }
};

std::string joined(const Json& array) {
  std::string out;
  for (const Json& item : array.items) out += (out.empty() ? "" : ",") + item.text;
  return out;
}

TEST_F(CdcEndToEnd, ProvisionSeedCycleApplyDisable) {
  query("CREATE TABLE mara_cdc (MATNR VARCHAR, MAKTX VARCHAR, ERSDA DATE);"
        "INSERT INTO mara_cdc VALUES ('M1','bolt','2020-01-01'),('M2','nut','2020-01-02')");

  // PROVISION (an empty action): the plan at position 0.
  Json p = good_plan({"mara_cdc", "MARA", "MATNR", "", "", ""});
  EXPECT_EQ(p["log_table"].text, "ZCDC_MARA_LOG");
  EXPECT_EQ(p["seq_name"].text, "ZCDC_MARA_SEQ");
  EXPECT_EQ(p["op_col"].text, "_OP");
  EXPECT_EQ(p["seq_col"].text, "_SEQ");
  EXPECT_EQ(p["position"].kind, Json::Number);
  EXPECT_EQ(p["position"].text, "0");
  EXPECT_EQ(joined(p["key_cols"]), "MATNR");
  EXPECT_EQ(p["provision_ddl"].size(), 3u);
  EXPECT_EQ(p["teardown_ddl"][2].text, "DROP SEQUENCE \"ZCDC_MARA_SEQ\"");
  EXPECT_EQ(p["read_sql"].text,
            R"(SELECT "MATNR","_OP","_SEQ" FROM "ZCDC_MARA_LOG" WHERE "_SEQ" > 0 ORDER BY "_SEQ")");
  EXPECT_EQ(p["read_from"].text, R"((SELECT "MATNR","_OP",CAST("_SEQ" AS BIGINT) AS "_SEQ" )"
                                 R"(FROM "ZCDC_MARA_LOG") AS LOGREAD)");
  EXPECT_EQ(p["prune_sql"].text, R"(DELETE FROM "ZCDC_MARA_LOG" WHERE "_SEQ" <= %CONF%)");
  EXPECT_EQ(registration("mara_cdc"),
            R"([{"status":"PROVISIONED","position":0,"mode":"DELETE_ONLY"}])");
  EXPECT_TRUE(s.server().wait_stderr(R"(Z_DUCKDB_CDC_PLAN target="mara_cdc" action="PROVISION")",
                                     10s));

  // SEED, in lower case and without source or keys: no plan.
  EXPECT_EQ(plan({"mara_cdc", "", "", "", "", "seed"}),
            (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(registration("mara_cdc"),
            R"([{"status":"SEEDED","position":0,"mode":"DELETE_ONLY"}])");

  // CYCLE plans from the registration and changes nothing.
  p = good_plan({"mara_cdc", "", "", "", "", "CYCLE"});
  EXPECT_EQ(p["position"].text, "0");
  EXPECT_EQ(p["log_table"].text, "ZCDC_MARA_LOG");

  // The executor stages the log rows past the position, then applies them
  // with the plan's key columns. Numbers past 32 bits keep flowing.
  query("CREATE TABLE mara_cdc__cdclog (MATNR VARCHAR, _OP VARCHAR, _SEQ BIGINT);"
        "INSERT INTO mara_cdc__cdclog VALUES ('M1','D',4294967296),('M9','D',4294967297)");
  Json a = apply("mara_cdc", "mara_cdc__cdclog", joined(p["key_cols"]));
  EXPECT_EQ(a["EV_ERROR"].text, "");
  EXPECT_EQ(a["EV_INS"].text + "/" + a["EV_UPD"].text + "/" + a["EV_DEL"].text, "0/0/1");
  EXPECT_EQ(a["EV_PRUNE"].text, "4294967297");
  EXPECT_EQ(a["EV_APPLIED"].text, "X");
  EXPECT_EQ(query("SELECT MATNR FROM mara_cdc"), R"([{"MATNR":"M2"}])");
  EXPECT_EQ(registration("mara_cdc"),
            R"([{"status":"ACTIVE","position":4294967297,"mode":"DELETE_ONLY"}])");

  // The next cycle reads past the new position.
  p = good_plan({"mara_cdc", "", "", "", "", "CYCLE"});
  EXPECT_EQ(p["position"].text, "4294967297");
  EXPECT_NE(p["read_sql"].text.find(R"(WHERE "_SEQ" > 4294967297 ORDER BY)"), std::string::npos);
  EXPECT_EQ(p["read_sql"].text.find("%POS%"), std::string::npos);
  EXPECT_NE(p["prune_sql"].text.find("%CONF%"), std::string::npos);

  // An empty batch: nothing applied, counts still decimal text.
  query("CREATE TABLE mara_cdc__cdclog (MATNR VARCHAR, _OP VARCHAR, _SEQ BIGINT)");
  a = apply("mara_cdc", "mara_cdc__cdclog", "MATNR");
  EXPECT_EQ(a["EV_ERROR"].text, "");
  EXPECT_EQ(a["EV_INS"].text + "/" + a["EV_UPD"].text + "/" + a["EV_DEL"].text, "0/0/0");
  EXPECT_EQ(a["EV_PRUNE"].text, "4294967297");
  EXPECT_EQ(a["EV_APPLIED"].text, "");

  // DISABLE answers the plan (its teardown) and keeps the position.
  p = good_plan({"mara_cdc", "", "", "", "", "DISABLE"});
  EXPECT_EQ(p["position"].text, "4294967297");
  EXPECT_EQ(p["teardown_ddl"][0].text, "DROP TRIGGER \"ZCDC_MARA_D\"");
  EXPECT_EQ(registration("mara_cdc"),
            R"([{"status":"DISABLED","position":4294967297,"mode":"DELETE_ONLY"}])");

  // A disabled target cannot be seeded; provisioning brings it back.
  EXPECT_EQ(plan({"mara_cdc", "", "", "", "", "SEED"}),
            (std::pair<std::string, std::string>{
                "", "CDC: illegal transition DISABLED -> SEEDED for mara_cdc"}));
  EXPECT_TRUE(s.server().wait_stderr("Z_DUCKDB_CDC_PLAN failed", 10s));
  p = good_plan({"mara_cdc", "", "", "", "", "PROVISION"});
  EXPECT_EQ(p["position"].text, "0");
  EXPECT_EQ(registration("mara_cdc"),
            R"([{"status":"PROVISIONED","position":0,"mode":"DELETE_ONLY"}])");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

TEST_F(CdcEndToEnd, FullModeAndRefusals) {
  query("CREATE TABLE zt (k1 INTEGER, Name VARCHAR, \"odd\"\"col\" VARCHAR)");

  // The full mode logs the target's columns, upper-cased; the mode text is
  // stored as given.
  Json p = good_plan({"zt", "ZT_SRC", "K1", "full_iud", "hana", "PROVISION"});
  ASSERT_EQ(p["provision_ddl"].size(), 5u);
  EXPECT_EQ(p["provision_ddl"][1].text,
            R"(CREATE COLUMN TABLE "ZCDC_ZT_SRC_LOG" ("K1" NVARCHAR(255),"NAME" NVARCHAR(255),)"
            R"("ODD""COL" NVARCHAR(255),"_OP" NVARCHAR(1),"_SEQ" BIGINT,"_TS" TIMESTAMP))");
  EXPECT_EQ(p["teardown_ddl"].size(), 5u);
  EXPECT_EQ(registration("zt"), R"([{"status":"PROVISIONED","position":0,"mode":"full_iud"}])");
  // Later cycles keep the full mode from the registration.
  p = good_plan({"zt", "", "", "", "", "CYCLE"});
  EXPECT_EQ(p["provision_ddl"].size(), 5u);

  const struct {
    const char* name;
    PlanArgs args;
    const char* error_prefix;
  } refusals[] = {
      {"nothing to plan from", {"nobody", "", "", "", "", "CYCLE"},
       "CDC: source and keys required to plan nobody"},
      {"keys without names", {"nobody", "SRC", ",", "", "", "CYCLE"},
       "CDC: no key columns for SRC"},
      {"other platform", {"ora", "SRC", "K", "", "Oracle", "PROVISION"},
       "CDC: platform 'ANYDB' is not supported in v1 (only HANA); see ADR-0004 roadmap"},
      {"full mode without target table", {"missing", "SRC", "K", "FULL_IUD", "", "PROVISION"},
       "DuckDB query failed: "},
      {"disable without registration", {"nobody", "SRC", "K", "", "", "DISABLE"},
       "CDC: no registration for nobody"},
      {"seed without registration", {"nobody", "", "", "", "", "SEED"},
       "CDC: no registration for nobody"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto [text, error] = plan(r.args);
    EXPECT_EQ(text, "");
    EXPECT_EQ(error.rfind(r.error_prefix, 0), 0u) << error;
  }
  // Nothing was registered by the refused calls.
  EXPECT_EQ(query("SELECT target FROM _quib_rev_cdc ORDER BY target"), R"([{"target":"zt"}])");

  const Json a = apply("nobody", "nobody__cdclog", "K");
  EXPECT_EQ(a["EV_ERROR"].text, "CDC: no registration for nobody");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace serve_test
