// Change capture end to end: the real server behind the gateway simulator,
// driven the way the ABAP executor drives it (plan, claim, stage through
// Z_DUCKDB_QUERY, apply, prune, plan again, disable). DuckDB stands in for
// the SAP database: the planned sequence and log table are created in it,
// and the planned triggers are played on it row by row.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <stdexcept>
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
    "log_table",    "seq_name", "op_col",    "seq_col",   "position",  "key_cols",
    "provision_ddl", "teardown_ddl", "read_sql", "read_from", "prune_sql", "claim_sql",
    "source",       "mode",     "keep_log",  "trigger_ddl", "trigger_teardown_ddl",
    "staging",      "triggers", "trigger_check_sql"};

// The calls of the CDC function modules and of Z_DUCKDB_QUERY on a server.
class CdcCalls : public ::testing::Test {
 protected:
  virtual Served& served() = 0;

  void SetUp() override {
    ASSERT_TRUE(served().listening()) << served().server().stderr_text();
  }

  // The exports of one call; fails the test when the call itself failed.
  Json exports(const std::string& fm, const std::vector<std::pair<std::string, std::string>>& in,
               const std::vector<std::string>& out) {
    const Json a = served().call(call_json(fm, in, out));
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

// A server of its own per test, for what each test shows about its life.
class CdcEndToEnd : public CdcCalls {
 protected:
  Served s{1};
  Served& served() override { return s; }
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
  EXPECT_EQ(p["provision_ddl"].size(), 4u);
  EXPECT_EQ(p["teardown_ddl"][3].text, "DROP SEQUENCE \"ZCDC_MARA_SEQ\"");
  EXPECT_EQ(p["read_sql"].text, R"(SELECT "MATNR","_OP","_SEQ","_CLAIM" FROM "ZCDC_MARA_LOG" )"
                                R"(WHERE "_CLAIM" IS NULL OR "_CLAIM" > 0 ORDER BY "_SEQ")");
  EXPECT_EQ(p["read_from"].text, R"((SELECT "MATNR","_OP",CAST("_SEQ" AS BIGINT) AS "_SEQ",)"
                                 R"(CAST("_CLAIM" AS BIGINT) AS "_CLAIM" FROM "ZCDC_MARA_LOG" )"
                                 R"(WHERE "_CLAIM" > 0 AND "_CLAIM" <= 1) AS LOGREAD)");
  EXPECT_EQ(p["prune_sql"].text, R"(DELETE FROM "ZCDC_MARA_LOG" WHERE "_CLAIM" <= %CONF%)");
  EXPECT_EQ(p["claim_sql"].text,
            R"(UPDATE "ZCDC_MARA_LOG" SET "_CLAIM" = 1 WHERE "_CLAIM" IS NULL AND "_SEQ" IN )"
            R"((SELECT "_SEQ" FROM "ZCDC_MARA_LOG" WHERE "_CLAIM" IS NULL ORDER BY "_SEQ" )"
            R"(LIMIT 100000) AND NOT EXISTS (SELECT 1 FROM "ZCDC_MARA_LOG" WHERE "_CLAIM" > 0))");
  EXPECT_EQ(p["source"].text, "MARA");
  EXPECT_EQ(p["mode"].text, "DELETE_ONLY");
  EXPECT_EQ(p["staging"].text, "mara_cdc__cdclog_1");
  EXPECT_EQ(registration("mara_cdc"),
            R"([{"status":"PROVISIONED","position":0,"mode":"DELETE_ONLY"}])");
  EXPECT_TRUE(s.server().wait_stderr(R"(Z_DUCKDB_CDC_PLAN target="mara_cdc" action="PROVISION")",
                                     10s));

  // SEED, in lower case and without source or keys: no plan.
  EXPECT_EQ(plan({"mara_cdc", "", "", "", "", "seed"}),
            (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(registration("mara_cdc"),
            R"([{"status":"SEEDED","position":0,"mode":"DELETE_ONLY"}])");

  // CYCLE plans from the registration and changes nothing but the claim
  // number it issues (numbers past 32 bits keep flowing).
  query("UPDATE _quib_rev_cdc SET last_claim=4294967296 WHERE target='mara_cdc'");
  p = good_plan({"mara_cdc", "", "", "", "", "CYCLE"});
  EXPECT_EQ(p["position"].text, "0");
  EXPECT_EQ(p["log_table"].text, "ZCDC_MARA_LOG");
  EXPECT_NE(p["claim_sql"].text.find(R"(SET "_CLAIM" = 4294967297 WHERE)"), std::string::npos);
  EXPECT_EQ(p["staging"].text, "mara_cdc__cdclog_4294967297");

  // The executor stages the claimed log rows past the position into the
  // plan's staging table, then applies them with the plan's key columns.
  query("CREATE TABLE mara_cdc__cdclog_4294967297 (MATNR VARCHAR, _OP VARCHAR, _SEQ BIGINT, "
        "_CLAIM BIGINT); INSERT INTO mara_cdc__cdclog_4294967297 VALUES "
        "('M1','D',8,4294967296),('M9','D',9,4294967297)");
  Json a = apply("mara_cdc", p["staging"].text, joined(p["key_cols"]));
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
  EXPECT_NE(p["read_sql"].text.find(R"("_CLAIM" > 4294967297 ORDER BY)"), std::string::npos);
  EXPECT_NE(p["read_from"].text.find(R"(WHERE "_CLAIM" > 4294967297 AND)"), std::string::npos);
  EXPECT_EQ(p["read_sql"].text.find("%POS%"), std::string::npos);
  EXPECT_EQ(p["read_from"].text.find("%POS%"), std::string::npos);
  EXPECT_NE(p["claim_sql"].text.find(R"(SET "_CLAIM" = 4294967298 WHERE)"), std::string::npos);
  EXPECT_NE(p["claim_sql"].text.find(R"("_CLAIM" > 4294967297))"), std::string::npos);
  EXPECT_NE(p["read_from"].text.find(R"("_CLAIM" <= 4294967298) AS)"), std::string::npos);
  EXPECT_NE(p["prune_sql"].text.find("%CONF%"), std::string::npos);

  // An empty batch: nothing applied, counts still decimal text.
  query("CREATE TABLE mara_cdc__cdclog_4294967298 (MATNR VARCHAR, _OP VARCHAR, _SEQ BIGINT, "
        "_CLAIM BIGINT)");
  a = apply("mara_cdc", p["staging"].text, "MATNR");
  EXPECT_EQ(a["EV_ERROR"].text, "");
  EXPECT_EQ(a["EV_INS"].text + "/" + a["EV_UPD"].text + "/" + a["EV_DEL"].text, "0/0/0");
  EXPECT_EQ(a["EV_PRUNE"].text, "4294967297");
  EXPECT_EQ(a["EV_APPLIED"].text, "");

  // DISABLE answers the plan (its teardown) and keeps the position; until
  // the SAP side reports the objects dropped, the registration says so.
  p = good_plan({"mara_cdc", "", "", "", "", "DISABLE"});
  EXPECT_EQ(p["position"].text, "4294967297");
  EXPECT_EQ(p["teardown_ddl"][0].text, "DROP TRIGGER \"ZCDC_MARA_D\"");
  EXPECT_EQ(registration("mara_cdc"),
            R"([{"status":"DISABLED","position":4294967297,"mode":"DELETE_ONLY"}])");
  EXPECT_EQ(query("SELECT error FROM _quib_rev_cdc WHERE target='mara_cdc'"),
            R"([{"error":"CDC: teardown of mara_cdc not confirmed: the SAP side has not reported )"
            R"(that it dropped the triggers"}])");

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
            R"(CREATE COLUMN TABLE "ZCDC_ZT_SRC_LOG" ("K1" NVARCHAR(5000),"NAME" NVARCHAR(5000),)"
            R"("ODD""COL" NVARCHAR(5000),"_OP" NVARCHAR(1),"_SEQ" BIGINT,"_TS" TIMESTAMP,)"
            R"("_CLAIM" BIGINT))");
  EXPECT_EQ(p["teardown_ddl"].size(), 5u);
  EXPECT_EQ(registration("zt"), R"([{"status":"PROVISIONED","position":0,"mode":"full_iud"}])");
  EXPECT_EQ(p["source"].text, "ZT_SRC");
  EXPECT_EQ(p["mode"].text, "FULL_IUD");
  // Later cycles keep the full mode from the registration.
  EXPECT_EQ(plan({"zt", "", "", "", "", "SEED"}), (std::pair<std::string, std::string>{"", ""}));
  p = good_plan({"zt", "", "", "", "", "CYCLE"});
  EXPECT_EQ(p["provision_ddl"].size(), 5u);
  EXPECT_EQ(p["mode"].text, "FULL_IUD");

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

  Json a = apply("nobody", "nobody__cdclog", "K");
  EXPECT_EQ(a["EV_ERROR"].text, "CDC: no registration for nobody");

  // A table that is not the staging table of one of the target's claims
  // is no batch of it: refused, the target, its position and the table
  // stay as they are.
  query("INSERT INTO zt VALUES (1,'one','x');"
        "CREATE TABLE o2__cdclog (K1 VARCHAR, _OP VARCHAR, _SEQ BIGINT, _CLAIM BIGINT);"
        "INSERT INTO o2__cdclog VALUES ('1','D',99,99)");
  a = apply("zt", "o2__cdclog", "K1");
  EXPECT_EQ(a["EV_ERROR"].text,
            "CDC: staging table o2__cdclog is not a staging table of zt (zt__cdclog_<claim>); "
            "nothing applied, nothing dropped");
  EXPECT_EQ(a["EV_APPLIED"].text, "");
  EXPECT_EQ(registration("zt"), R"([{"status":"SEEDED","position":0,"mode":"full_iud"}])");
  EXPECT_EQ(query("SELECT count(*) AS n FROM zt"), R"([{"n":1}])");
  EXPECT_EQ(query("SELECT count(*) AS n FROM o2__cdclog"), R"([{"n":1}])");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------
// The SAP side played on the server's DuckDB: the planned sequence and log
// table are created there, the planned triggers are played row by row, and
// the executor's cycle runs the planned claim, read source and prune as they
// stand.

using Row = std::map<std::string, std::string>;  // SAP column -> value as text

std::string text_replace(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string literal(const std::string& value) { return "'" + text_replace(value, "'", "''") + "'"; }

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// One server for all scenarios; each uses tables of its own.
class CdcSapStandIn : public CdcCalls {
 protected:
  static Served* shared_;
  std::map<std::string, std::string> triggers_;  // name -> planned statement

  static void SetUpTestSuite() { shared_ = new Served(2); }
  static void TearDownTestSuite() {
    EXPECT_EQ(shared_->stop(SIGTERM), 0);
    delete shared_;
    shared_ = nullptr;
  }
  Served& served() override { return *shared_; }

  // PROVISION, the planned objects on the stand-in, SEED (unless 'seed'
  // is off: the replication report seeds after the full load): what the
  // executor's provisioning does. Returns the plan.
  Json provision(const std::string& target, const std::string& source, const std::string& keys,
                 const std::string& mode, bool seed = true) {
    const Json p = good_plan({target, source, keys, mode, "", "PROVISION"});
    for (const Json& statement : p["provision_ddl"].items) {
      const std::string& sql = statement.text;
      if (starts_with(sql, "CREATE TRIGGER \"")) {
        triggers_[sql.substr(16, sql.find('"', 16) - 16)] = sql;
      } else {
        // HANA's column table and NVARCHAR in DuckDB's words.
        query(text_replace(text_replace(sql, "CREATE COLUMN TABLE", "CREATE TABLE"), "NVARCHAR(",
                           "VARCHAR("));
      }
    }
    if (seed) {
      EXPECT_EQ(plan({target, "", "", "", "", "SEED"}),
                (std::pair<std::string, std::string>{"", ""}));
    }
    return p;
  }

  // The log rows one firing of a planned trigger writes, as INSERT
  // statements: each takes its sequence number when the trigger fires, the
  // row becomes visible when the statement runs (the transaction commits).
  // The values are the texts HANA writes into NVARCHAR (hex digits for
  // VARBINARY).
  std::vector<std::string> fire(const std::string& trigger, const Row& old_row,
                                const Row& new_row) {
    const std::string sql = triggers_.at(trigger);
    const std::string begin = " FOR EACH ROW BEGIN ";
    std::string body = sql.substr(sql.find(begin) + begin.size());
    EXPECT_EQ(body.substr(body.size() - 4), " END") << sql;
    body = body.substr(0, body.size() - 4);
    std::vector<std::string> inserts;
    while (!body.empty()) {
      bool wanted = true;
      if (starts_with(body, "IF ")) {
        const std::size_t then = body.find(" THEN ");
        const std::string condition = values(body.substr(3, then - 3), old_row, new_row);
        wanted = query("SELECT (" + condition + ") AS c") == R"([{"c":true}])";
        body = body.substr(then + 6);
      }
      const std::size_t end = body.find(';');
      if (wanted) inserts.push_back(draw_sequence(values(body.substr(0, end), old_row, new_row)));
      body = body.substr(end + 1);
      if (starts_with(body, " END IF;")) body = body.substr(8);
      if (starts_with(body, " ")) body = body.substr(1);
    }
    return inserts;
  }
  void commit(const std::vector<std::string>& inserts) {
    for (const std::string& insert : inserts) query(insert);
  }

  // One cycle of the executor: plan, claim, stage the read source into the
  // plan's staging table, apply, prune up to the confirmed position when
  // something was applied. The apply's answer, which may carry an error.
  Json try_cycle(const std::string& target) {
    const Json p = good_plan({target, "", "", "", "", "CYCLE"});
    query(p["claim_sql"].text);
    stage(p["staging"].text, p["read_from"].text);
    const Json a = apply(target, p["staging"].text, joined(p["key_cols"]));
    if (a["EV_APPLIED"].text == "X") {
      query(text_replace(p["prune_sql"].text, "%CONF%", a["EV_PRUNE"].text));
    }
    return a;
  }
  // A cycle that must succeed.
  Json cycle(const std::string& target) {
    const Json a = try_cycle(target);
    EXPECT_EQ(a["EV_ERROR"].text, "");
    return a;
  }
  // The native load: every row of 'from' into the staging table, made anew.
  void stage(const std::string& staging, const std::string& from) {
    query("DROP TABLE IF EXISTS " + staging + "; CREATE TABLE " + staging +
          " AS SELECT * FROM " + from);
  }
  static std::string counts(const Json& a) {
    return a["EV_INS"].text + "/" + a["EV_UPD"].text + "/" + a["EV_DEL"].text + " prune " +
           a["EV_PRUNE"].text + (a["EV_APPLIED"].text == "X" ? " applied" : "");
  }

 private:
  // :oldr."C" and :newr."C" replaced by the row's value of C.
  static std::string values(const std::string& sql, const Row& old_row, const Row& new_row) {
    static const std::regex reference(R"re(:(oldr|newr)\."((?:[^"]|"")*)")re");
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), reference);
         it != std::sregex_iterator(); ++it) {
      const Row& row = (*it)[1] == "oldr" ? old_row : new_row;
      const std::string column = text_replace((*it)[2], "\"\"", "\"");
      const auto value = row.find(column);
      if (value == row.end()) throw std::runtime_error("no value for " + (*it)[0].str());
      out += sql.substr(last, it->position() - last) + literal(value->second);
      last = it->position() + it->length();
    }
    return out + sql.substr(last);
  }
  // "SEQ".NEXTVAL replaced by the number the sequence gives now.
  std::string draw_sequence(const std::string& sql) {
    static const std::regex nextval(R"re("([^"]*)"\.NEXTVAL)re");
    std::smatch m;
    if (!std::regex_search(sql, m, nextval)) return sql;
    const Json n = parse_json(query("SELECT nextval(" + literal(m[1]) + ") AS n"));
    return m.prefix().str() + n[0]["n"].text + m.suffix().str();
  }
};

Served* CdcSapStandIn::shared_ = nullptr;

// A transaction that drew its sequence number before a newer change was
// applied commits afterwards: the next cycle still applies it.
TEST_F(CdcSapStandIn, LateCommitIsAppliedByTheNextCycle) {
  query("CREATE TABLE late_t (K VARCHAR); INSERT INTO late_t VALUES ('A'),('B'),('C'),('D')");
  provision("late_t", "ZLATE", "K", "");
  const std::vector<std::string> delete_a = fire("ZCDC_ZLATE_D", {{"K", "A"}}, {});
  commit(fire("ZCDC_ZLATE_D", {{"K", "B"}}, {}));
  // Provisioning's plan took claim number 1; the cycles take the next ones.
  EXPECT_EQ(counts(cycle("late_t")), "0/0/1 prune 2 applied");
  commit(delete_a);
  commit(fire("ZCDC_ZLATE_D", {{"K", "C"}}, {}));
  EXPECT_EQ(counts(cycle("late_t")), "0/0/2 prune 3 applied");
  EXPECT_EQ(query("SELECT K FROM late_t"), R"([{"K":"D"}])");
  EXPECT_EQ(query(R"(SELECT count(*) AS n FROM "ZCDC_ZLATE_LOG")"), R"([{"n":0}])");
  EXPECT_EQ(registration("late_t"), R"([{"status":"ACTIVE","position":3,"mode":"DELETE_ONLY"}])");
  // Nothing new: nothing applied, nothing to prune.
  EXPECT_EQ(counts(cycle("late_t")), "0/0/0 prune 3");
}

// Two runs overlap: X claims and reads, Y runs a whole cycle after a newer
// change, then X stages what it read and applies it. X's batch is stale and
// changes neither the target nor the position.
TEST_F(CdcSapStandIn, StaleBatchAfterANewerOneChangesNothing) {
  query("CREATE TABLE stale_t (K VARCHAR, V VARCHAR); INSERT INTO stale_t VALUES ('1','v0')");
  provision("stale_t", "ZSTALE", "K", "FULL_IUD");
  commit(fire("ZCDC_ZSTALE_U", {{"K", "1"}, {"V", "v0"}}, {{"K", "1"}, {"V", "v1"}}));

  const Json x = good_plan({"stale_t", "", "", "", "", "CYCLE"});
  query(x["claim_sql"].text);
  query("CREATE TABLE x_read AS SELECT * FROM " + x["read_from"].text);

  // Y retries X's claimed rows (they wait above the position) and claims
  // nothing new; the next cycle takes the newer change.
  commit(fire("ZCDC_ZSTALE_U", {{"K", "1"}, {"V", "v1"}}, {{"K", "1"}, {"V", "v2"}}));
  EXPECT_EQ(counts(cycle("stale_t")), "0/1/0 prune 2 applied");
  EXPECT_EQ(query("SELECT V FROM stale_t"), R"([{"V":"v1"}])");

  stage(x["staging"].text, "x_read");
  EXPECT_EQ(counts(apply("stale_t", x["staging"].text, "K")), "0/0/0 prune 2");
  EXPECT_EQ(query("SELECT V FROM stale_t"), R"([{"V":"v1"}])");
  EXPECT_EQ(registration("stale_t"), R"([{"status":"ACTIVE","position":2,"mode":"FULL_IUD"}])");
  EXPECT_EQ(counts(cycle("stale_t")), "0/1/0 prune 4 applied");
  EXPECT_EQ(query("SELECT V FROM stale_t"), R"([{"V":"v2"}])");
}

// An update that changes the key removes the old key's row in both modes;
// the full mode also brings the new key's image (and other updates).
TEST_F(CdcSapStandIn, KeyChangingUpdateLeavesOnlyTheNewKey) {
  const struct {
    const char* mode;
    const char* counts;
    const char* rows;
  } cases[] = {
      {"", "0/0/1 prune 2 applied", R"([{"K":"2","V":"two"}])"},
      {"FULL_IUD", "1/1/1 prune 2 applied", R"([{"K":"2","V":"two b"},{"K":"9","V":"one"}])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string target = "kc" + std::to_string(++n);
    const std::string source = "ZKC" + std::to_string(n);
    query("CREATE TABLE " + target + " (K VARCHAR, V VARCHAR); INSERT INTO " + target +
          " VALUES ('1','one'),('2','two')");
    provision(target, source, "K", c.mode);
    const std::string update = "ZCDC_" + source + "_U";
    commit(fire(update, {{"K", "1"}, {"V", "one"}}, {{"K", "9"}, {"V", "one"}}));
    commit(fire(update, {{"K", "2"}, {"V", "two"}}, {{"K", "2"}, {"V", "two b"}}));
    EXPECT_EQ(counts(cycle(target)), c.counts);
    EXPECT_EQ(query("SELECT K, V FROM " + target + " ORDER BY K"), c.rows);
  }
}

// RAW columns load as BLOB and reach the log as hex digits: a delete by a
// 16-byte key finds its row, and a logged RAW value is stored as its bytes.
TEST_F(CdcSapStandIn, RawKeysAndValuesMatchTheirBytes) {
  query("CREATE TABLE raw_t (K BLOB, P BLOB); INSERT INTO raw_t VALUES "
        "(from_hex('00112233445566778899AABBCCDDEEFF'), from_hex('01')),"
        "(from_hex('0000000000000000000000000000AB01'), from_hex('02'))");
  provision("raw_t", "ZRAW", "K", "FULL_IUD");
  commit(fire("ZCDC_ZRAW_D", {{"K", "00112233445566778899AABBCCDDEEFF"}, {"P", "01"}}, {}));
  commit(fire("ZCDC_ZRAW_I", {}, {{"K", "FFEEDDCCBBAA99887766554433221100"}, {"P", "BEEF"}}));
  EXPECT_EQ(counts(cycle("raw_t")), "1/0/1 prune 2 applied");
  EXPECT_EQ(query("SELECT hex(K) AS k, hex(P) AS p FROM raw_t ORDER BY K"),
            R"([{"k":"0000000000000000000000000000AB01","p":"02"},)"
            R"({"k":"FFEEDDCCBBAA99887766554433221100","p":"BEEF"}])");
}

// Sources that sanitise alike share the log table: while one registration
// holds it, PROVISION for another target is refused, naming the holder, and
// nothing is registered. A disabled holder gives it up, and may then
// neither be disabled again (its teardown would drop the new holder's
// objects) nor provisioned.
TEST_F(CdcSapStandIn, SecondProvisionOnOneSourceIsRefused) {
  query("CREATE TABLE cd_a (K VARCHAR); CREATE TABLE cd_b (K VARCHAR)");
  good_plan({"cd_a", "/AB/CD", "K", "", "", "PROVISION"});
  for (const char* source : {"/AB/CD", "_AB_CD", "_ab_cd"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(plan({"cd_b", source, "K", "", "", "PROVISION"}),
              (std::pair<std::string, std::string>{
                  "", "CDC: log table ZCDC__AB_CD_LOG is held by the registration of cd_a; "
                      "disable cd_a before provisioning cd_b"}));
  }
  EXPECT_EQ(registration("cd_b"), "[]");
  EXPECT_EQ(registration("cd_a"), R"([{"status":"PROVISIONED","position":0,"mode":"DELETE_ONLY"}])");

  good_plan({"cd_a", "", "", "", "", "DISABLE"});
  good_plan({"cd_b", "_AB_CD", "K", "", "", "PROVISION"});
  const std::string held_by_b = "CDC: log table ZCDC__AB_CD_LOG is held by the registration of cd_b";
  EXPECT_EQ(plan({"cd_a", "", "", "", "", "DISABLE"}),
            (std::pair<std::string, std::string>{"", held_by_b + "; cd_a no longer owns it"}));
  EXPECT_EQ(plan({"cd_a", "", "", "", "", "PROVISION"}),
            (std::pair<std::string, std::string>{
                "", held_by_b + "; disable cd_b before provisioning cd_a"}));
  EXPECT_EQ(registration("cd_a"), R"([{"status":"DISABLED","position":0,"mode":"DELETE_ONLY"}])");
}

// An initial SAP date key ("00000000") loads as NULL. Its updates replace
// that one row and its delete removes it.
TEST_F(CdcSapStandIn, NullProducingKeyUpdatedTwiceThenDeletedLeavesNoRow) {
  query("CREATE TABLE nk_t (D DATE, V VARCHAR); "
        "INSERT INTO nk_t VALUES (NULL,'loaded'),('2024-01-31','other')");
  provision("nk_t", "ZNK", "D", "FULL_IUD");
  std::string before = "loaded";
  for (const char* after : {"v1", "v2"}) {
    SCOPED_TRACE(after);
    commit(fire("ZCDC_ZNK_U", {{"D", "00000000"}, {"V", before}}, {{"D", "00000000"}, {"V", after}}));
    EXPECT_NE(counts(cycle("nk_t")).find("0/1/0 prune"), std::string::npos);
    EXPECT_EQ(query("SELECT D, V FROM nk_t ORDER BY D NULLS FIRST"),
              std::string(R"([{"D":null,"V":")") + after + R"("},{"D":"2024-01-31","V":"other"}])");
    before = after;
  }
  commit(fire("ZCDC_ZNK_D", {{"D", "00000000"}, {"V", "v2"}}, {}));
  EXPECT_EQ(counts(cycle("nk_t")), "0/0/1 prune 4 applied");
  EXPECT_EQ(query("SELECT D, V FROM nk_t"), R"([{"D":"2024-01-31","V":"other"}])");
}

// Run A plans, claims its ten deletes and stages them; its APPLY is held
// back (its SAP side is gone while the call is on its way: a cancelled
// job, a time limit, a broken connection). Run B plans before it arrives;
// a delete is committed and B claims: nothing, as A's claimed rows wait
// above the position, so B retries those. B stages the first package of
// five of what it read into the staging table of its own claim (the plan
// dropped A's, a table of an earlier claim). A's APPLY arrives and finds
// no batch; B stages its second package and applies all ten. The next
// cycle applies the later delete. With one staging table for every run,
// A's APPLY would apply B's first package and have the other five pruned
// unapplied; with B given A's number, B's batch would be skipped as
// applied.
TEST_F(CdcSapStandIn, ALateApplyNeverTakesAnotherRunsRows) {
  query("CREATE TABLE two_t (K VARCHAR); "
        "INSERT INTO two_t SELECT printf('%010d', range) FROM range(1, 13)");
  provision("two_t", "ZTWO", "K", "");
  for (int k = 1; k <= 10; ++k) {
    commit(fire("ZCDC_ZTWO_D", {{"K", "00000000" + std::string(k < 10 ? "0" : "") +
                                          std::to_string(k)}},
                {}));
  }

  const Json a = good_plan({"two_t", "", "", "", "", "CYCLE"});
  query(a["claim_sql"].text);
  stage(a["staging"].text, a["read_from"].text);
  EXPECT_EQ(query("SELECT count(*) AS n FROM " + a["staging"].text), R"([{"n":10}])");

  const Json b = good_plan({"two_t", "", "", "", "", "CYCLE"});
  EXPECT_NE(b["staging"].text, a["staging"].text);
  commit(fire("ZCDC_ZTWO_D", {{"K", "0000000011"}}, {}));
  query(b["claim_sql"].text);
  EXPECT_EQ(query(R"(SELECT count(*) AS n FROM "ZCDC_ZTWO_LOG" WHERE "_CLAIM" IS NULL)"),
            R"([{"n":1}])");
  // The native load reads every row before its first package.
  query("CREATE TABLE two_t_read AS SELECT * FROM " + b["read_from"].text);
  stage(b["staging"].text, "(SELECT * FROM two_t_read ORDER BY \"_SEQ\" LIMIT 5)");

  const Json late = apply("two_t", a["staging"].text, "K");
  EXPECT_TRUE(starts_with(late["EV_ERROR"].text, "CDC: staging read failed: "))
      << late["EV_ERROR"].text;
  query("INSERT INTO " + b["staging"].text +
        " SELECT * FROM two_t_read ORDER BY \"_SEQ\" OFFSET 5");
  const Json applied_b = apply("two_t", b["staging"].text, "K");
  EXPECT_EQ(counts(applied_b), "0/0/10 prune 2 applied");
  query(text_replace(b["prune_sql"].text, "%CONF%", applied_b["EV_PRUNE"].text));

  EXPECT_EQ(counts(cycle("two_t")), "0/0/1 prune 4 applied");
  EXPECT_EQ(counts(cycle("two_t")), "0/0/0 prune 4");
  EXPECT_EQ(query("SELECT K FROM two_t"), R"([{"K":"0000000012"}])");
  EXPECT_EQ(query(R"(SELECT count(*) AS n FROM "ZCDC_ZTWO_LOG")"), R"([{"n":0}])");
  EXPECT_EQ(registration("two_t"), R"([{"status":"ACTIVE","position":4,"mode":"DELETE_ONLY"}])");
  EXPECT_EQ(query("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name LIKE 'two_t\\_\\_%' "
                  "ESCAPE '\\'"),
            R"([{"n":0}])");
}

// A logged value the target cannot take (a poison row) fails the apply:
// the registration records the error and its time while status and
// position stay, every cycle fails alike and the log keeps the row. Once
// the row is mended, the next cycle applies it and clears the error.
TEST_F(CdcSapStandIn, AFailedApplyShowsInTheRegistrationUntilOneSucceeds) {
  query("CREATE TABLE poison_t (K VARCHAR, N INTEGER); INSERT INTO poison_t VALUES ('1',1)");
  provision("poison_t", "ZPOISON", "K", "FULL_IUD");
  commit(fire("ZCDC_ZPOISON_U", {{"K", "1"}, {"N", "1"}}, {{"K", "1"}, {"N", "x1"}}));
  const std::string state = "SELECT status, position, error, error_ts IS NOT NULL AS at "
                            "FROM _quib_rev_cdc WHERE target='poison_t'";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Json a = try_cycle("poison_t");
    const std::string error = a["EV_ERROR"].text;
    EXPECT_TRUE(starts_with(error, "DuckDB execute failed: Conversion Error: ")) << error;
    EXPECT_EQ(a["EV_APPLIED"].text, "");
    const Json row = parse_json(query(state))[0];
    EXPECT_EQ(row["status"].text + " " + row["position"].text, "SEEDED 0");
    EXPECT_EQ(row["error"].text, error);
    EXPECT_TRUE(row["at"].b);
  }
  EXPECT_EQ(query(R"(SELECT count(*) AS n FROM "ZCDC_ZPOISON_LOG")"), R"([{"n":1}])");
  EXPECT_EQ(query("SELECT N FROM poison_t"), R"([{"N":1}])");

  // The row keeps the claim of the first failed cycle (2): the position
  // becomes that number.
  query(R"(UPDATE "ZCDC_ZPOISON_LOG" SET "N" = '7')");
  EXPECT_EQ(counts(cycle("poison_t")), "0/1/0 prune 2 applied");
  EXPECT_EQ(query(state), R"([{"status":"ACTIVE","position":2,"error":null,"at":false}])");
  EXPECT_EQ(query("SELECT N FROM poison_t"), R"([{"N":7}])");
}

// A registration provisioned before its full load stays PROVISIONED until
// the load has landed and it is seeded. Its triggers log meanwhile, but
// nothing is claimed or applied before the seed (the load's replace would
// undo it): the plan of a cycle is refused and issues no number, the log
// keeps its rows unclaimed, and an APPLY is refused, changing nothing.
// After the seed, the first cycle applies what was logged.
TEST_F(CdcSapStandIn, NothingIsClaimedOrAppliedBeforeTheSeed) {
  query("CREATE TABLE seed_t (K VARCHAR); INSERT INTO seed_t VALUES ('1'),('2')");
  const Json p = provision("seed_t", "ZSEED", "K", "", false);
  commit(fire("ZCDC_ZSEED_D", {{"K", "1"}}, {}));
  const std::string refusal =
      "CDC: registration of seed_t is PROVISIONED: its full load has not been seeded yet, and no "
      "change is claimed or applied before the seed";
  const std::string state =
      "SELECT status, position, last_claim, error FROM _quib_rev_cdc WHERE target='seed_t'";
  const std::string provisioned =
      R"([{"status":"PROVISIONED","position":0,"last_claim":1,"error":null}])";
  EXPECT_EQ(plan({"seed_t", "", "", "", "", "CYCLE"}),
            (std::pair<std::string, std::string>{"", refusal}));
  EXPECT_EQ(query(state), provisioned);

  // A batch staged under the provisioning plan's claim is refused alike.
  query("CREATE TABLE " + p["staging"].text + R"( AS SELECT "K","_OP","_SEQ",1 AS "_CLAIM" )"
        R"(FROM "ZCDC_ZSEED_LOG")");
  const Json a = apply("seed_t", p["staging"].text, "K");
  EXPECT_EQ(a["EV_ERROR"].text, refusal);
  EXPECT_EQ(query(state), provisioned);
  EXPECT_EQ(query("SELECT count(*) AS n FROM seed_t"), R"([{"n":2}])");
  EXPECT_EQ(query(R"(SELECT count(*) AS n FROM "ZCDC_ZSEED_LOG" WHERE "_CLAIM" IS NULL)"),
            R"([{"n":1}])");
  EXPECT_EQ(query("SELECT count(*) AS n FROM " + p["staging"].text), R"([{"n":1}])");

  EXPECT_EQ(plan({"seed_t", "", "", "", "", "SEED"}),
            (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(counts(cycle("seed_t")), "0/0/1 prune 2 applied");
  EXPECT_EQ(query("SELECT K FROM seed_t"), R"([{"K":"2"}])");
  EXPECT_EQ(query(R"(SELECT count(*) AS n FROM "ZCDC_ZSEED_LOG")"), R"([{"n":0}])");
  EXPECT_EQ(query("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = " +
                  literal(p["staging"].text)),
            R"([{"n":0}])");
}

// A run whose SAP side read its claimed rows and staged them, its APPLY
// held back, while the target was torn down and the replication report
// then provisioned, loaded and seeded it anew. The teardown's DISABLE
// dropped the run's staging table; staged again after the seed, its batch
// (older than the new full load) is refused, changing nothing, and the
// reloaded row stays. A batch applied and then sent again (its answer lost)
// is answered without error, nothing applied, and leaves the registration
// healthy.
TEST_F(CdcSapStandIn, ABatchFromBeforeANewProvisioningIsRefused) {
  query("CREATE TABLE rp_t (K VARCHAR, V VARCHAR); INSERT INTO rp_t VALUES ('1','v0'),('2','w0')");
  provision("rp_t", "ZRP", "K", "FULL_IUD");
  commit(fire("ZCDC_ZRP_U", {{"K", "1"}, {"V", "v0"}}, {{"K", "1"}, {"V", "v1"}}));
  const Json late = good_plan({"rp_t", "", "", "", "", "CYCLE"});
  query(late["claim_sql"].text);
  query("CREATE TABLE rp_read AS SELECT * FROM " + late["read_from"].text);
  stage(late["staging"].text, "rp_read");
  const std::string late_staging_exists =
      "SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = " + literal(late["staging"].text);

  // The source changes on; the target is torn down, then provisioned,
  // loaded and seeded anew.
  commit(fire("ZCDC_ZRP_U", {{"K", "1"}, {"V", "v1"}}, {{"K", "1"}, {"V", "v2"}}));
  const Json teardown = good_plan({"rp_t", "", "", "", "", "DISABLE"});
  EXPECT_EQ(query(late_staging_exists), R"([{"n":0}])");
  for (const Json& statement : teardown["teardown_ddl"].items) {
    if (!starts_with(statement.text, "DROP TRIGGER ")) query(statement.text);
  }
  provision("rp_t", "ZRP", "K", "FULL_IUD", false);
  query("UPDATE rp_t SET V='v2' WHERE K='1'");
  EXPECT_EQ(plan({"rp_t", "", "", "", "", "SEED"}), (std::pair<std::string, std::string>{"", ""}));

  stage(late["staging"].text, "rp_read");
  const std::string state = "SELECT status, position, error FROM _quib_rev_cdc WHERE target='rp_t'";
  const Json refused = apply("rp_t", late["staging"].text, "K");
  EXPECT_EQ(refused["EV_ERROR"].text,
            "CDC: staging table rp_t__cdclog_2 is of claim 2, issued before rp_t was provisioned "
            "again (its claims now start above 3); nothing applied, nothing dropped");
  EXPECT_EQ(refused["EV_APPLIED"].text, "");
  EXPECT_EQ(query(state), R"([{"status":"SEEDED","position":0,"error":null}])");
  EXPECT_EQ(query("SELECT K, V FROM rp_t ORDER BY K"), R"([{"K":"1","V":"v2"},{"K":"2","V":"w0"}])");
  EXPECT_EQ(query(late_staging_exists), R"([{"n":1}])");

  EXPECT_EQ(counts(cycle("rp_t")), "0/0/0 prune 0");
  EXPECT_EQ(query(late_staging_exists), R"([{"n":0}])");
  commit(fire("ZCDC_ZRP_U", {{"K", "2"}, {"V", "w0"}}, {{"K", "2"}, {"V", "w1"}}));
  const Json p = good_plan({"rp_t", "", "", "", "", "CYCLE"});
  query(p["claim_sql"].text);
  stage(p["staging"].text, p["read_from"].text);
  EXPECT_EQ(counts(apply("rp_t", p["staging"].text, "K")), "0/1/0 prune 6 applied");
  const Json again = apply("rp_t", p["staging"].text, "K");
  EXPECT_EQ(again["EV_ERROR"].text, "");
  EXPECT_EQ(counts(again), "0/0/0 prune 6");
  EXPECT_EQ(query(state), R"([{"status":"ACTIVE","position":6,"error":null}])");
  EXPECT_EQ(query("SELECT K, V FROM rp_t ORDER BY K"), R"([{"K":"1","V":"v2"},{"K":"2","V":"w1"}])");
}

// A server whose cycles claim at most three log rows each.
class CdcSmallClaims : public CdcSapStandIn {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  Served small_{2, {{"QUIB_REV_CDC_CLAIM_ROWS", "3"}}};
  Served& served() override { return small_; }
};

// One cycle claims at most QUIB_REV_CDC_CLAIM_ROWS log rows, the lowest
// sequence numbers first (the rows are committed in the reverse order of
// their numbers): a backlog drains over several cycles, each holding no
// more than that, and the log ends empty.
TEST_F(CdcSmallClaims, ABacklogDrainsOverSeveralCycles) {
  query("CREATE TABLE backlog_t (K VARCHAR); "
        "INSERT INTO backlog_t SELECT range::VARCHAR FROM range(1, 9)");
  const Json p = provision("backlog_t", "ZBACKLOG", "K", "");
  EXPECT_NE(p["claim_sql"].text.find(R"( ORDER BY "_SEQ" LIMIT 3))"), std::string::npos)
      << p["claim_sql"].text;
  std::vector<std::vector<std::string>> deletes;
  for (const char* k : {"5", "1", "7", "2", "6", "3", "4"}) {
    deletes.push_back(fire("ZCDC_ZBACKLOG_D", {{"K", k}}, {}));
  }
  for (auto d = deletes.rbegin(); d != deletes.rend(); ++d) commit(*d);
  const struct {
    const char* counts;
    const char* left;
  } cycles[] = {
      {"0/0/3 prune 2 applied", "2,3,4,6,8"},
      {"0/0/3 prune 3 applied", "4,8"},
      {"0/0/1 prune 4 applied", "8"},
      {"0/0/0 prune 4", "8"},
  };
  for (const auto& c : cycles) {
    SCOPED_TRACE(c.counts);
    EXPECT_EQ(counts(cycle("backlog_t")), c.counts);
    EXPECT_EQ(query("SELECT string_agg(K, ',' ORDER BY K) AS k FROM backlog_t"),
              std::string(R"([{"k":")") + c.left + R"("}])");
  }
  EXPECT_EQ(query(R"(SELECT count(*) AS n FROM "ZCDC_ZBACKLOG_LOG")"), R"([{"n":0}])");
  EXPECT_EQ(small_.stop(SIGTERM), 0);
}

// Provisioning a target whose registration is live keeps its SAP-side
// log, and the changes it holds, when the log has the layout the new plan
// would create; it is made anew otherwise (disabled, another mode or other
// keys). The trigger statements are those of the plan's full lists.
TEST_F(CdcEndToEnd, ProvisioningALiveRegistrationKeepsItsLog) {
  query("CREATE TABLE keep_t (K1 VARCHAR, K2 VARCHAR, V VARCHAR)");
  Json p = good_plan({"keep_t", "ZKEEP", "K1,K2", "", "", "PROVISION"});
  EXPECT_EQ(p["keep_log"].kind, Json::Bool);
  EXPECT_FALSE(p["keep_log"].b);
  ASSERT_EQ(p["provision_ddl"].size(), 4u);
  ASSERT_EQ(p["trigger_ddl"].size(), 2u);
  EXPECT_EQ(p["trigger_ddl"][0].text, p["provision_ddl"][2].text);
  EXPECT_EQ(p["trigger_ddl"][1].text, p["provision_ddl"][3].text);
  ASSERT_EQ(p["trigger_teardown_ddl"].size(), 2u);
  EXPECT_EQ(p["trigger_teardown_ddl"][0].text, p["teardown_ddl"][0].text);
  EXPECT_EQ(p["trigger_teardown_ddl"][1].text, "DROP TRIGGER \"ZCDC_ZKEEP_U\"");
  // The names of the triggers, in the order of trigger_ddl, and the query
  // of those that stand on the source.
  ASSERT_EQ(p["triggers"].size(), 2u);
  EXPECT_EQ(joined(p["triggers"]), "ZCDC_ZKEEP_D,ZCDC_ZKEEP_U");
  EXPECT_EQ(p["trigger_check_sql"].text,
            "SELECT TRIGGER_NAME FROM SYS.TRIGGERS WHERE SCHEMA_NAME = CURRENT_SCHEMA AND "
            "SUBJECT_TABLE_NAME = 'ZKEEP' AND TRIGGER_NAME IN ('ZCDC_ZKEEP_D','ZCDC_ZKEEP_U')");

  const struct {
    const char* step;
    PlanArgs args;
    bool keep;
  } steps[] = {
      {"seed", {"keep_t", "", "", "", "", "SEED"}, false},
      {"again, keys in other case and blanks", {"keep_t", "ZKEEP", "k1, K2", "", "", ""}, true},
      {"from the registration", {"keep_t", "", "", "", "", "PROVISION"}, true},
      {"other keys", {"keep_t", "ZKEEP", "K1", "", "", "PROVISION"}, false},
      {"same keys again", {"keep_t", "ZKEEP", "K1", "DELETE_ONLY", "", "PROVISION"}, true},
      {"full mode", {"keep_t", "ZKEEP", "K1", "FULL_IUD", "", "PROVISION"}, false},
      {"disable", {"keep_t", "", "", "", "", "DISABLE"}, false},
      {"after disable", {"keep_t", "ZKEEP", "K1", "FULL_IUD", "", "PROVISION"}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    if (step.args.action == "SEED") {
      EXPECT_EQ(plan(step.args).second, "");
      continue;
    }
    p = good_plan(step.args);
    EXPECT_EQ(p["keep_log"].b, step.keep);
  }
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A value the target cannot take fails every cycle of its target. While
// its claimed rows wait above the position, a cycle claims nothing new and
// retries those rows alone: each failed cycle reads the same three rows
// (the bound), never more, the table it staged them in is dropped by the
// next cycle, and the numbers of the cycles that claimed nothing are never
// used. Once the value is mended (in SAP, and in the log row that waits),
// the backlog drains in sequence order, three rows a cycle, and the target
// ends equal to the source.
TEST_F(CdcSmallClaims, AFailingCycleRetriesItsRowsAndTheBacklogDrainsOnceMended) {
  // The SAP table keeps N as text (a CHAR field); the replica as INTEGER.
  query("CREATE TABLE psn_src (K VARCHAR, N VARCHAR); CREATE TABLE psn_t (K VARCHAR, N INTEGER)");
  provision("psn_t", "ZPSN", "K", "FULL_IUD");
  for (int k = 1; k <= 10; ++k) {
    const std::string key = "k" + std::string(k < 10 ? "0" : "") + std::to_string(k);
    const std::string n = k == 2 ? "x2" : std::to_string(k);
    query("INSERT INTO psn_src VALUES (" + literal(key) + "," + literal(n) + ")");
    commit(fire("ZCDC_ZPSN_I", {}, {{"K", key}, {"N", n}}));
  }
  const std::string log = R"("ZCDC_ZPSN_LOG")";
  // One cycle, its staged batch described before the apply: rows, the
  // sequence numbers they span and the claims they carry.
  std::string last_staging;
  const auto cycle_seen = [&](std::string& staged) {
    const Json p = good_plan({"psn_t", "", "", "", "", "CYCLE"});
    if (!last_staging.empty()) {
      EXPECT_EQ(query("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = " +
                      literal(last_staging)),
                R"([{"n":0}])");
    }
    query(p["claim_sql"].text);
    stage(p["staging"].text, p["read_from"].text);
    staged = query("SELECT count(*) AS n, min(\"_SEQ\") AS lo, max(\"_SEQ\") AS hi, "
                   "string_agg(DISTINCT \"_CLAIM\"::VARCHAR, ',') AS claims FROM " +
                   p["staging"].text);
    last_staging = p["staging"].text;
    const Json a = apply("psn_t", p["staging"].text, "K");
    if (a["EV_APPLIED"].text == "X") {
      query(text_replace(p["prune_sql"].text, "%CONF%", a["EV_PRUNE"].text));
    }
    return a;
  };

  std::string staged;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json a = cycle_seen(staged);
    EXPECT_TRUE(starts_with(a["EV_ERROR"].text, "DuckDB execute failed: Conversion Error: "))
        << a["EV_ERROR"].text;
    EXPECT_EQ(staged, R"([{"n":3,"lo":1,"hi":3,"claims":"2"}])");
    EXPECT_EQ(query("SELECT count(*) AS n FROM " + log + R"( WHERE "_CLAIM" IS NOT NULL)"),
              R"([{"n":3}])");
    EXPECT_EQ(query("SELECT status, position FROM _quib_rev_cdc WHERE target='psn_t'"),
              R"([{"status":"SEEDED","position":0}])");
  }

  // Mended in SAP (the update is logged) and in the log row that waits.
  query("UPDATE psn_src SET N='2' WHERE K='k02'");
  commit(fire("ZCDC_ZPSN_U", {{"K", "k02"}, {"N", "x2"}}, {{"K", "k02"}, {"N", "2"}}));
  query("UPDATE " + log + R"( SET "N"='2' WHERE "N"='x2')");
  const struct {
    const char* counts;
    const char* staged;
  } drained[] = {
      {"3/0/0 prune 2 applied", R"([{"n":3,"lo":1,"hi":3,"claims":"2"}])"},
      {"3/0/0 prune 6 applied", R"([{"n":3,"lo":4,"hi":6,"claims":"6"}])"},
      {"3/0/0 prune 7 applied", R"([{"n":3,"lo":7,"hi":9,"claims":"7"}])"},
      {"1/1/0 prune 8 applied", R"([{"n":2,"lo":10,"hi":11,"claims":"8"}])"},
      {"0/0/0 prune 8", R"([{"n":0,"lo":null,"hi":null,"claims":null}])"},
  };
  for (const auto& d : drained) {
    SCOPED_TRACE(d.counts);
    EXPECT_EQ(counts(cycle_seen(staged)), d.counts);
    EXPECT_EQ(staged, d.staged);
  }
  EXPECT_EQ(query("SELECT K, N FROM psn_t ORDER BY K"),
            query("SELECT K, CAST(N AS INTEGER) AS N FROM psn_src ORDER BY K"));
  EXPECT_EQ(query("SELECT count(*) AS n FROM psn_t"), R"([{"n":10}])");
  EXPECT_EQ(query("SELECT count(*) AS n FROM " + log), R"([{"n":0}])");
  EXPECT_EQ(query("SELECT status, position, error FROM _quib_rev_cdc WHERE target='psn_t'"),
            R"([{"status":"ACTIVE","position":8,"error":null}])");
  EXPECT_EQ(small_.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace serve_test
