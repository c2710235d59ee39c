// Registration rows in _quib_rev_cdc: reading, provisioning and the status
// machine, against a real in-memory DuckDB.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/cdc/cdc.h"
#include "engine/engine.h"
#include "engine/engine_test_util.h"

namespace quib_rev {
namespace {

using test::error_of;

const char* const kStatuses[] = {kCdcProvisioned, kCdcSeeded, kCdcActive, kCdcDisabled};

CdcPlan plan_with_log(const std::string& log_table) {
  CdcPlan p;
  p.log_table = log_table;
  return p;
}

class CdcState : public ::testing::Test {
 protected:
  Engine e{"", "SELECT 1"};

  // The row's columns as one JSON object text.
  std::string row(const std::string& target, const std::string& columns) {
    auto r = e.query("SELECT " + columns + " FROM _quib_rev_cdc WHERE target=" + sql_quote(target),
                     0);
    return r.rows.size() == 1 ? r.rows[0] : "(" + std::to_string(r.rows.size()) + " rows)";
  }
  void force(const std::string& target, const std::string& set) {
    e.query("UPDATE _quib_rev_cdc SET " + set + " WHERE target=" + sql_quote(target), 0);
  }
};

TEST_F(CdcState, GetProvisionAndReprovision) {
  const CdcRegistration none = e.cdc_get("nothing");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.target + none.source + none.keys + none.platform + none.mode + none.log_table +
                none.status,
            "");
  EXPECT_EQ(none.position, 0);

  // Empty platform and mode take their defaults; a quote in the target is
  // stored and found again.
  e.cdc_provision("o'brien", "ZSRC", "K1, K2", "", "", plan_with_log("ZCDC_ZSRC_LOG"));
  CdcRegistration r = e.cdc_get("o'brien");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.target, "o'brien");
  EXPECT_EQ(r.source, "ZSRC");
  EXPECT_EQ(r.keys, "K1, K2");
  EXPECT_EQ(r.platform, "HANA");
  EXPECT_EQ(r.mode, "DELETE_ONLY");
  EXPECT_EQ(r.log_table, "ZCDC_ZSRC_LOG");
  EXPECT_EQ(r.status, "PROVISIONED");
  EXPECT_EQ(r.position, 0);
  EXPECT_EQ(row("o'brien", "provisioned_ts IS NOT NULL AS p, seeded_ts IS NULL AS s"),
            R"({"p":true,"s":true})");

  // Provisioning again resets the status, position and error from any
  // status, takes the new settings and keeps the earlier time stamps.
  force("o'brien",
        "status='DISABLED', position=3000000000, error='boom', seeded_ts='2020-01-01 00:00:00+00'");
  e.cdc_provision("o'brien", "ZSRC2", "K", "hana", "full_iud", plan_with_log("L2"));
  r = e.cdc_get("o'brien");
  EXPECT_EQ(r.source, "ZSRC2");
  EXPECT_EQ(r.platform, "hana");
  EXPECT_EQ(r.mode, "full_iud");
  EXPECT_EQ(r.log_table, "L2");
  EXPECT_EQ(r.status, "PROVISIONED");
  EXPECT_EQ(r.position, 0);
  EXPECT_EQ(row("o'brien", "error, seeded_ts IS NOT NULL AS s"), R"({"error":null,"s":true})");

  // Positions are 64-bit.
  force("o'brien", "position=3000000000");
  EXPECT_EQ(e.cdc_get("o'brien").position, 3000000000);
}

TEST_F(CdcState, TransitionTable) {
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"PROVISIONED", "SEEDED"}, {"PROVISIONED", "DISABLED"}, {"SEEDED", "ACTIVE"},
      {"SEEDED", "DISABLED"},    {"ACTIVE", "ACTIVE"},        {"ACTIVE", "DISABLED"},
      {"DISABLED", "PROVISIONED"}};
  const char* const texts[] = {kCdcProvisioned, kCdcSeeded, kCdcActive, kCdcDisabled,
                               "seeded", "NEW", ""};
  for (const char* from : texts) {
    for (const char* to : texts) {
      bool want = false;
      for (const auto& [f, t] : allowed) want = want || (f == from && t == to);
      EXPECT_EQ(is_legal_cdc_transition(from, to), want) << from << " -> " << to;
    }
  }
}

// Every step from every status through cdc_set_status: allowed steps
// change the row, the same status again (other than ACTIVE) changes nothing,
// every other step is refused and changes nothing.
TEST_F(CdcState, SetStatusFromEveryStatus) {
  const std::string old_ts = "2001-02-03 04:05:06+00";
  for (const char* from : kStatuses) {
    for (const char* to : {kCdcProvisioned, kCdcSeeded, kCdcActive, kCdcDisabled, "seeded"}) {
      SCOPED_TRACE(std::string(from) + " -> " + to);
      e.cdc_provision("t", "S", "K", "", "", plan_with_log("L"));
      force("t", std::string("status='") + from + "', seeded_ts='" + old_ts + "', last_run_ts='" +
                     old_ts + "', position=7");
      const std::string before = row("t", "*");
      const std::string err = error_of([&] { e.cdc_set_status("t", to); });
      const std::string from_s = from, to_s = to;
      if (from_s == to_s && to_s != kCdcActive) {
        EXPECT_EQ(err, "(no error)");
        EXPECT_EQ(row("t", "*"), before);
      } else if (is_legal_cdc_transition(from, to)) {
        EXPECT_EQ(err, "(no error)");
        EXPECT_EQ(e.cdc_get("t").status, to_s);
        EXPECT_EQ(e.cdc_get("t").position, 7);
        // Only SEEDED stamps seeded_ts and only ACTIVE stamps last_run_ts.
        EXPECT_EQ(row("t", "seeded_ts > '" + old_ts + "' AS s, last_run_ts > '" + old_ts +
                               "' AS r"),
                  std::string("{\"s\":") + (to_s == kCdcSeeded ? "true" : "false") +
                      ",\"r\":" + (to_s == kCdcActive ? "true" : "false") + "}");
        // DISABLED records that the teardown is not confirmed yet: until
        // the SAP side reports it, the triggers may still log.
        EXPECT_EQ(row("t", "error, error_ts IS NOT NULL AS at"),
                  to_s == kCdcDisabled
                      ? R"({"error":"CDC: teardown of t not confirmed: the SAP side has not )"
                        R"(reported that it dropped the triggers","at":true})"
                      : R"({"error":null,"at":false})");
      } else {
        EXPECT_EQ(err, "CDC: illegal transition " + from_s + " -> " + to_s + " for t");
        EXPECT_EQ(row("t", "*"), before);
      }
    }
  }
  EXPECT_EQ(error_of([&] { e.cdc_set_status("missing", kCdcSeeded); }),
            "CDC: no registration for missing");
}

// One SAP log table serves one target: provisioning a second target whose
// plan names a log table that a registration not DISABLED holds is refused,
// naming that registration, and writes nothing. The holder itself may be
// provisioned again; once it is disabled, another target may take the log.
TEST_F(CdcState, ProvisionRefusedWhileAnotherRegistrationHoldsTheLogTable) {
  e.cdc_provision("a", "/AB/CD", "K", "", "", plan_with_log("ZCDC__AB_CD_LOG"));
  const std::string a_before = row("a", "*");

  const std::string refused_for_b =
      "CDC: log table ZCDC__AB_CD_LOG is held by the registration of a; disable a before "
      "provisioning b";
  for (const char* status : {kCdcProvisioned, kCdcSeeded, kCdcActive}) {
    SCOPED_TRACE(status);
    force("a", std::string("status='") + status + "'");
    EXPECT_EQ(error_of([&] {
                e.cdc_provision("b", "_AB_CD", "K", "", "", plan_with_log("ZCDC__AB_CD_LOG"));
              }),
              refused_for_b);
    EXPECT_FALSE(e.cdc_get("b").found);
    EXPECT_EQ(e.cdc_get("a").status, status);
  }
  force("a", "status='PROVISIONED'");
  EXPECT_EQ(row("a", "*"), a_before);

  // The holder again, and another log table: both fine.
  e.cdc_provision("a", "/AB/CD", "K", "", "FULL_IUD", plan_with_log("ZCDC__AB_CD_LOG"));
  e.cdc_provision("c", "ZOTHER", "K", "", "", plan_with_log("ZCDC_ZOTHER_LOG"));
  EXPECT_EQ(e.cdc_get("a").mode, "FULL_IUD");

  // Disabled, a gives the log table up; then b holds it against a.
  e.cdc_set_status("a", kCdcDisabled);
  e.cdc_provision("b", "_AB_CD", "K", "", "", plan_with_log("ZCDC__AB_CD_LOG"));
  EXPECT_EQ(e.cdc_log_holder("ZCDC__AB_CD_LOG", "a"), "b");
  EXPECT_EQ(e.cdc_log_holder("ZCDC__AB_CD_LOG", "b"), "");
  EXPECT_EQ(error_of([&] {
              e.cdc_provision("a", "/AB/CD", "K", "", "", plan_with_log("ZCDC__AB_CD_LOG"));
            }),
            "CDC: log table ZCDC__AB_CD_LOG is held by the registration of b; disable b before "
            "provisioning a");
  EXPECT_EQ(e.cdc_get("a").status, kCdcDisabled);
}

// Claim numbers: each issue is one above the position and above every
// number issued before, also across a new provisioning (which resets the
// position to 0) and after an apply moved the position past them. A
// registration without a kept number (from before numbers were kept)
// starts at position + 1; without a registration nothing is kept.
TEST_F(CdcState, ClaimNumbersAreNeverIssuedTwice) {
  EXPECT_EQ(e.cdc_issue_claim("none").number, 1);
  EXPECT_EQ(e.cdc_issue_claim("none").number, 1);
  EXPECT_FALSE(e.cdc_get("none").found);

  e.cdc_provision("t", "S", "K", "", "", plan_with_log("L"));
  const struct {
    const char* before;  // forced before the issue, or ""
    std::int64_t position, number;
  } steps[] = {
      {"", 0, 1},
      {"", 0, 2},
      {"position=3000000000", 3000000000, 3000000001},
      {"", 3000000000, 3000000002},
      {"position=5, last_claim=NULL", 5, 6},
      {"", 5, 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.number);
    if (*step.before != '\0') force("t", step.before);
    const CdcClaim c = e.cdc_issue_claim("t");
    EXPECT_EQ(c.position, step.position);
    EXPECT_EQ(c.number, step.number);
    EXPECT_EQ(row("t", "last_claim"), "{\"last_claim\":" + std::to_string(step.number) + "}");
  }
  // A provisioning keeps the last number issued before it: the claims of
  // the registration's earlier life end there.
  e.cdc_provision("t", "S", "K", "", "", plan_with_log("L"));
  EXPECT_EQ(row("t", "provisioned_claim"), R"({"provisioned_claim":7})");
  EXPECT_EQ(e.cdc_get("t").provisioned_claim, 7);
  const CdcClaim after_provision = e.cdc_issue_claim("t");
  EXPECT_EQ(after_provision.position, 0);
  EXPECT_EQ(after_provision.number, 8);
  force("t", "position=20");
  e.cdc_provision("t", "S", "K", "", "", plan_with_log("L"));
  EXPECT_EQ(e.cdc_get("t").provisioned_claim, 20);
  EXPECT_EQ(e.cdc_issue_claim("t").number, 21);
}

// The claim of a cycle waits for the seed: while the registration is
// PROVISIONED (its triggers log, its full load has not landed) it is
// refused and no number is issued; once SEEDED, numbers go on from the
// last one issued (the provisioning plan's).
TEST_F(CdcState, ACycleClaimWaitsForTheSeed) {
  e.cdc_provision("t", "S", "K", "", "", plan_with_log("L"));
  EXPECT_EQ(e.cdc_issue_claim("t").number, 1);
  const std::string before = row("t", "*");
  EXPECT_EQ(error_of([&] { e.cdc_cycle_claim("t"); }),
            "CDC: registration of t is PROVISIONED: its full load has not been seeded yet, and "
            "no change is claimed or applied before the seed");
  EXPECT_EQ(row("t", "*"), before);
  e.cdc_set_status("t", kCdcSeeded);
  EXPECT_EQ(e.cdc_cycle_claim("t").number, 2);
  // Without a registration nothing is refused, kept or dropped.
  e.query("CREATE TABLE nobody__cdclog_1 (k INTEGER)", 0);
  EXPECT_EQ(e.cdc_cycle_claim("nobody").number, 1);
  EXPECT_EQ(e.query("SELECT count(*) AS n FROM nobody__cdclog_1", 0).rows.at(0), R"({"n":0})");
}

// A cycle's claim drops what cycles of earlier claims of its target left
// in DuckDB: their staging tables (a cycle that failed or vanished before
// its apply) and the one staging table of older executors, whatever the
// case of their names. The tables of its own and later claims, of other
// targets, of other schemas and those that only look alike stay.
TEST_F(CdcState, ACycleClaimDropsTheStagingTablesOfEarlierClaims) {
  e.cdc_provision("t", "S", "K", "", "", plan_with_log("L"));
  e.cdc_set_status("t", kCdcSeeded);
  force("t", "last_claim=4");
  e.query("CREATE SCHEMA s", 0);
  const std::vector<std::string> dropped = {"t__cdclog", "t__cdclog_2", "T__CDCLOG_3",
                                            "t__cdclog_4"};
  const std::vector<std::string> kept = {"t__cdclog_5", "t__cdclog_9", "t__cdclog_02",
                                         "t__cdclog_x", "t__cdclog_2x", "tt__cdclog_1",
                                         "s.t__cdclog_2"};
  for (const std::vector<std::string>* names : {&dropped, &kept}) {
    for (const std::string& name : *names) e.query("CREATE TABLE " + name + " (k INTEGER)", 0);
  }
  EXPECT_EQ(e.cdc_cycle_claim("t").number, 5);
  const std::string tables =
      "SELECT string_agg(schema_name || '.' || table_name, ',' ORDER BY schema_name, table_name) "
      "AS t FROM duckdb_tables() WHERE table_name ILIKE '%cdclog%'";
  EXPECT_EQ(e.query(tables, 0).rows.at(0),
            R"({"t":"main.t__cdclog_02,main.t__cdclog_2x,main.t__cdclog_5,main.t__cdclog_9,)"
            R"(main.t__cdclog_x,main.tt__cdclog_1,s.t__cdclog_2"})");
  // Plans that are no cycle's leave them.
  e.query("CREATE TABLE t__cdclog_3 (k INTEGER)", 0);
  e.cdc_issue_claim("t");
  EXPECT_EQ(e.query("SELECT count(*) AS n FROM t__cdclog_3", 0).rows.at(0), R"({"n":0})");
}

// A new provisioning and a teardown (DISABLE, also of a registration
// disabled before) end the cycles of the registration's earlier life: the
// staging tables of all its claims go, those of claims not issued yet and
// the one table of older executors included, in the transaction that
// writes the row. What other targets, other schemas and names that only
// look alike hold stays; a SEED drops nothing, and a refused step nothing.
TEST_F(CdcState, ProvisioningAndTeardownDropEveryStagingTableOfTheTarget) {
  e.query("CREATE SCHEMA s", 0);
  const std::vector<std::string> ours = {"t__cdclog", "t__cdclog_1", "T__CDCLOG_3",
                                         "t__cdclog_99"};
  const std::vector<std::string> others = {"t__cdclog_02", "t__cdclog_x", "tt__cdclog_1",
                                           "s.t__cdclog_2", "v__cdclog_1"};
  const auto make = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      e.query("CREATE TABLE IF NOT EXISTS " + name + " (k INTEGER)", 0);
    }
  };
  const std::string tables =
      "SELECT string_agg(schema_name || '.' || table_name, ',' ORDER BY schema_name, table_name) "
      "AS t FROM duckdb_tables() WHERE table_name ILIKE '%cdclog%'";
  const std::string all =
      R"({"t":"main.T__CDCLOG_3,main.t__cdclog,main.t__cdclog_02,main.t__cdclog_1,)"
      R"(main.t__cdclog_99,main.t__cdclog_x,main.tt__cdclog_1,main.v__cdclog_1,s.t__cdclog_2"})";
  const std::string left =
      R"({"t":"main.t__cdclog_02,main.t__cdclog_x,main.tt__cdclog_1,main.v__cdclog_1,)"
      R"(s.t__cdclog_2"})";
  make(others);

  const struct {
    const char* name;
    std::function<void()> step;
    bool drops;
  } steps[] = {
      {"first provisioning", [&] { e.cdc_provision("t", "S", "K", "", "", plan_with_log("L")); },
       true},
      {"seed", [&] { e.cdc_set_status("t", kCdcSeeded); }, false},
      {"refused step", [&] { error_of([&] { e.cdc_set_status("t", kCdcProvisioned); }); }, false},
      {"provisioning again", [&] { e.cdc_provision("t", "S", "K", "", "", plan_with_log("L")); },
       true},
      {"disable", [&] { e.cdc_set_status("t", kCdcDisabled); }, true},
      {"disable again", [&] { e.cdc_set_status("t", kCdcDisabled); }, true},
      {"refused provisioning",
       [&] {
         e.cdc_provision("u", "S", "K", "", "", plan_with_log("LU"));
         error_of([&] { e.cdc_provision("t", "S", "K", "", "", plan_with_log("LU")); });
       },
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    make(ours);
    ASSERT_EQ(e.query(tables, 0).rows.at(0), all);
    const std::string before = row("t", "*");
    step.step();
    EXPECT_EQ(e.query(tables, 0).rows.at(0), step.drops ? left : all);
    if (std::string(step.name) == "disable again") {
      EXPECT_EQ(row("t", "*"), before);  // the row itself stays
    }
  }
}

// The staging table of a claim: the target's name, "__cdclog_" and the
// number as decimal digits; any other name is no claim's.
TEST(CdcStagingName, NameAndClaim) {
  EXPECT_EQ(cdc_staging_name("t", 5), "t__cdclog_5");
  EXPECT_EQ(cdc_staging_name("lake.we\"ird", 3000000000), "lake.we\"ird__cdclog_3000000000");
  const struct {
    const char* target;
    const char* staging;
    std::int64_t claim;
  } cases[] = {
      {"t", "t__cdclog_5", 5},
      {"t", "t__cdclog_999999999999999999", 999999999999999999},
      {"lake.t", "lake.t__cdclog_12", 12},
      {"t", "t__cdclog_0", 0},
      {"t", "t__cdclog_05", 0},
      {"t", "t__cdclog_", 0},
      {"t", "t__cdclog", 0},
      {"t", "t__cdclog_5x", 0},
      {"t", "t__cdclog_-5", 0},
      {"t", "t__cdclog_+5", 0},
      {"t", "t__cdclog_1000000000000000000", 0},
      {"t", "T__cdclog_5", 0},
      {"t", "o__cdclog_5", 0},
      {"lake.t", "t__cdclog_5", 0},
      {"t", "tt__cdclog_5", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cdc_staging_claim(c.target, c.staging), c.claim) << c.target << " " << c.staging;
  }
}

// A database made before the claim number, the error time and the claim
// of the last provisioning were kept gets the columns at its next start;
// its registrations go on working, and a new provisioning numbers its
// claims above the ones issued before (position + 1 while none was kept).
// A start on a database that has them changes nothing.
TEST(CdcBookkeeping, AnOlderRegistrationTableIsUpgradedInPlace) {
  test::ScratchDir dir;
  const std::string path = dir.file("old.duckdb");
  {
    Engine old(path, "SELECT 1");
    old.query("DROP TABLE _quib_rev_cdc", 0);
    old.query("CREATE TABLE _quib_rev_cdc (target VARCHAR PRIMARY KEY, source VARCHAR NOT NULL, "
              "keys VARCHAR NOT NULL, platform VARCHAR DEFAULT 'HANA', mode VARCHAR DEFAULT "
              "'DELETE_ONLY', status VARCHAR DEFAULT 'PROVISIONED', log_table VARCHAR, position "
              "BIGINT DEFAULT 0, provisioned_ts TIMESTAMPTZ, seeded_ts TIMESTAMPTZ, last_run_ts "
              "TIMESTAMPTZ, error VARCHAR)",
              0);
    old.query("INSERT INTO _quib_rev_cdc (target, source, keys, status, log_table, position) "
              "VALUES ('t','S','K','ACTIVE','L',41),('u','S2','K','ACTIVE','L2',41)",
              0);
  }
  const std::string columns =
      "SELECT string_agg(column_name, ',' ORDER BY column_index) AS c FROM duckdb_columns() "
      "WHERE table_name = '_quib_rev_cdc'";
  const std::string upgraded =
      R"({"c":"target,source,keys,platform,mode,status,log_table,position,provisioned_ts,)"
      R"(seeded_ts,last_run_ts,error,last_claim,error_ts,provisioned_claim"})";
  {
    Engine e(path, "SELECT 1");
    EXPECT_EQ(e.query(columns, 0).rows.at(0), upgraded);
    const CdcClaim c = e.cdc_issue_claim("t");
    EXPECT_EQ(c.position, 41);
    EXPECT_EQ(c.number, 42);
    EXPECT_EQ(e.cdc_get("t").status, kCdcActive);
  }
  Engine again(path, "SELECT 1");
  EXPECT_EQ(again.query(columns, 0).rows.at(0), upgraded);
  EXPECT_EQ(again.cdc_issue_claim("t").number, 43);
  again.cdc_provision("u", "S2", "K", "", "", plan_with_log("L2"));
  EXPECT_EQ(again.query("SELECT position, last_claim, provisioned_claim FROM _quib_rev_cdc WHERE "
                        "target='u'",
                        0)
                .rows.at(0),
            R"({"position":0,"last_claim":41,"provisioned_claim":41})");
  EXPECT_EQ(again.cdc_issue_claim("u").number, 42);
  // A fresh database has the same columns in the same order.
  Engine fresh("", "SELECT 1");
  EXPECT_EQ(fresh.query(columns, 0).rows.at(0), upgraded);
}

}  // namespace
}  // namespace quib_rev
