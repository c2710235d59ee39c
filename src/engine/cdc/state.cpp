// The registration row of each change-capture target in _quib_rev_cdc and
// the status machine it follows. Every step that reads the row to decide
// what to write (provisioning, status steps, claim numbers) does so under
// the target's lock, as the apply does: a step that comes while an apply
// runs waits for it, so the apply's end never overwrites the step.
// Provisioning is serialised as well, so that two targets can never come to
// share one SAP log table. A cycle's claim is refused while the registration
// waits for its seed.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cdc/cdc.h"
#include "engine/engine.h"
#include "engine/own_transaction.h"

namespace quib_rev {

namespace {

// A registration cell as text; NULL gives the empty text.
std::string text_or_empty(const duckdb::Value& v) { return v.IsNull() ? std::string() : v.ToString(); }

// Issues the next claim number of 'target' on 'con' (the caller holds the
// target's lock) and keeps it in the registration. Without a registration:
// position 0, number 1, nothing kept, and 'registered' false. A cycle's
// claim (for_cycle) is refused while the registration is PROVISIONED.
CdcClaim issue_next_claim(duckdb::Connection& con, const std::string& target, bool for_cycle,
                          bool& registered) {
  auto result = con.Query("SELECT position, last_claim, status FROM _quib_rev_cdc WHERE target = " +
                          sql_quote(target));
  if (result->HasError()) throw std::runtime_error("DuckDB cdc get failed: " + result->GetError());
  CdcClaim claim;
  registered = result->RowCount() > 0;
  if (!registered) return claim;  // nothing to apply to: nothing to keep
  if (for_cycle && text_or_empty(result->GetValue(2, 0)) == kCdcProvisioned) {
    throw std::runtime_error(cdc_awaits_seed_text(target));
  }
  const duckdb::Value position = result->GetValue(0, 0);
  const duckdb::Value last = result->GetValue(1, 0);
  claim.position = position.IsNull() ? 0 : position.GetValue<std::int64_t>();
  // A registration from before claim numbers were kept has none: its
  // claims so far were position + 1.
  const std::int64_t issued = last.IsNull() ? 0 : last.GetValue<std::int64_t>();
  claim.number = std::max(claim.position, issued) + 1;
  exec_sql(con, "UPDATE _quib_rev_cdc SET last_claim=" + std::to_string(claim.number) +
                    " WHERE target=" + sql_quote(target));
  return claim;
}

// The text of a staging table's name after the target's last name part:
// "__cdclog_" and a claim number, or "__cdclog" alone (the one table every
// cycle of older executors shared).
constexpr std::string_view kStagingSuffix = "__cdclog";

// Drops, on 'con', what the cycles of 'target' before claim 'claim' left in
// DuckDB: the staging tables of their claims (a cycle that failed or
// vanished before its apply) and the shared staging table of older
// executors. A cycle of such a claim that still stages finds its table gone
// and fails; its rows stay claimed in the SAP log, and a later cycle
// retries them. Tables of other schemas that only share the name stay.
void drop_older_stagings(duckdb::Connection& con, const std::string& target, std::int64_t claim) {
  const std::string prefix = target_lock_key(target) + std::string(kStagingSuffix);
  auto found = con.Query(
      "SELECT DISTINCT lower(table_name) AS name FROM duckdb_tables() WHERE "
      "starts_with(lower(table_name), " + sql_quote(prefix) + ") ORDER BY name");
  if (found->HasError()) throw std::runtime_error("DuckDB cdc get failed: " + found->GetError());
  for (std::size_t i = 0; i < found->RowCount(); ++i) {
    const std::string rest = text_or_empty(found->GetValue(0, i)).substr(prefix.size());
    std::string staging;
    if (rest.empty()) {
      staging = target + std::string(kStagingSuffix);
    } else {
      const std::int64_t older = cdc_staging_claim("", std::string(kStagingSuffix) + rest);
      if (older == 0 || older >= claim) continue;
      staging = cdc_staging_name(target, older);
    }
    exec_sql(con, "DROP TABLE IF EXISTS " + sql_quote_table(staging));
  }
}

// Every staging table of 'target', of every claim: what a new provisioning
// or a teardown leaves behind of the registration's earlier cycles.
void drop_all_stagings(duckdb::Connection& con, const std::string& target) {
  drop_older_stagings(con, target, std::numeric_limits<std::int64_t>::max());
}

}  // namespace

std::string cdc_awaits_seed_text(std::string_view target) {
  return "CDC: registration of " + std::string(target) +
         " is PROVISIONED: its full load has not been seeded yet, and no change is claimed or "
         "applied before the seed";
}

std::string cdc_teardown_unconfirmed_text(std::string_view target) {
  return "CDC: teardown of " + std::string(target) +
         " not confirmed: the SAP side has not reported that it dropped the triggers";
}

std::string cdc_staging_name(std::string_view target, std::int64_t claim) {
  return std::string(target) + std::string(kStagingSuffix) + "_" + std::to_string(claim);
}

std::int64_t cdc_staging_claim(std::string_view target, std::string_view staging) {
  const std::string head = std::string(target) + std::string(kStagingSuffix) + "_";
  if (staging.size() <= head.size() || staging.substr(0, head.size()) != head) return 0;
  const std::string_view digits = staging.substr(head.size());
  if (digits.size() > 18 || digits.front() == '0') return 0;  // below 10^18: no overflow
  std::int64_t claim = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    claim = claim * 10 + (c - '0');
  }
  return claim;
}

bool is_legal_cdc_transition(std::string_view from, std::string_view to) {
  struct Step {
    std::string_view from, to;
  };
  static constexpr Step kAllowed[] = {
      {kCdcProvisioned, kCdcSeeded}, {kCdcProvisioned, kCdcDisabled},
      {kCdcSeeded, kCdcActive},      {kCdcSeeded, kCdcDisabled},
      {kCdcActive, kCdcActive},      {kCdcActive, kCdcDisabled},
      {kCdcDisabled, kCdcProvisioned},
  };
  for (const Step& s : kAllowed) {
    if (s.from == from && s.to == to) return true;
  }
  return false;
}

CdcRegistration Engine::cdc_get(const std::string& target) {
  std::shared_ptr<duckdb::Connection> connection = connect();
  auto result = connection->Query(
      "SELECT target, source, keys, platform, mode, log_table, status, position, last_claim, "
      "provisioned_claim FROM _quib_rev_cdc WHERE target = " +
      sql_quote(target));
  if (result->HasError()) throw std::runtime_error("DuckDB cdc get failed: " + result->GetError());
  CdcRegistration reg;
  if (result->RowCount() == 0) return reg;
  reg.found = true;
  reg.target = text_or_empty(result->GetValue(0, 0));
  reg.source = text_or_empty(result->GetValue(1, 0));
  reg.keys = text_or_empty(result->GetValue(2, 0));
  reg.platform = text_or_empty(result->GetValue(3, 0));
  reg.mode = text_or_empty(result->GetValue(4, 0));
  reg.log_table = text_or_empty(result->GetValue(5, 0));
  reg.status = text_or_empty(result->GetValue(6, 0));
  const duckdb::Value position = result->GetValue(7, 0);
  reg.position = position.IsNull() ? 0 : position.GetValue<std::int64_t>();
  const duckdb::Value last_claim = result->GetValue(8, 0);
  reg.last_claim = last_claim.IsNull() ? 0 : last_claim.GetValue<std::int64_t>();
  const duckdb::Value provisioned_claim = result->GetValue(9, 0);
  reg.provisioned_claim =
      provisioned_claim.IsNull() ? 0 : provisioned_claim.GetValue<std::int64_t>();
  return reg;
}

std::string Engine::cdc_log_holder(const std::string& log_table, const std::string& target) {
  std::shared_ptr<duckdb::Connection> connection = connect();
  auto result = connection->Query(
      "SELECT target FROM _quib_rev_cdc WHERE log_table = " + sql_quote(log_table) +
      " AND target <> " + sql_quote(target) + " AND status <> " + sql_quote(kCdcDisabled) +
      " ORDER BY target LIMIT 1");
  if (result->HasError()) throw std::runtime_error("DuckDB cdc get failed: " + result->GetError());
  return result->RowCount() == 0 ? std::string() : text_or_empty(result->GetValue(0, 0));
}

void Engine::cdc_provision(const std::string& target, const std::string& source,
                           const std::string& keys, const std::string& platform,
                           const std::string& mode, const CdcPlan& plan) {
  const std::string& plat = platform.empty() ? std::string("HANA") : platform;
  const std::string& md = mode.empty() ? std::string("DELETE_ONLY") : mode;
  // The target's lock first, then the lock of all provisionings (the one
  // order in which both are taken): a provisioning that waits for an apply
  // of its target keeps no other target's provisioning waiting.
  const TargetLocks::Guard target_lock = target_locks.lock(target);
  // One log table, sequence and set of triggers per source: a second target
  // on it would have its changes pruned by the first and its objects dropped
  // when the first is provisioned again or torn down. The check and the
  // write are one step for all provisionings.
  const std::lock_guard<std::mutex> provisioning(cdc_provision_mutex);
  const std::string holder = plan.log_table.empty() ? "" : cdc_log_holder(plan.log_table, target);
  if (!holder.empty()) {
    throw std::runtime_error("CDC: log table " + plan.log_table +
                             " is held by the registration of " + holder + "; disable " + holder +
                             " before provisioning " + target);
  }
  // Claims issued so far belong to the registration's earlier life: their
  // batches are refused from now on, and numbering goes on above them (also
  // for a registration from before last_claim was kept, whose claims were
  // position + 1).
  const CdcRegistration before = cdc_get(target);
  const std::string issued =
      std::to_string(before.found ? std::max(before.position, before.last_claim) : 0);
  std::shared_ptr<duckdb::Connection> connection = connect();
  duckdb::Connection& con = *connection;
  run_in_transaction(con, [&] {
    exec_sql(con,
             "INSERT INTO _quib_rev_cdc (target, source, keys, platform, mode, log_table, status, "
             "position, provisioned_ts, last_claim, provisioned_claim) VALUES (" +
                 sql_quote(target) + "," + sql_quote(source) + "," + sql_quote(keys) + "," +
                 sql_quote(plat) + "," + sql_quote(md) + "," + sql_quote(plan.log_table) +
                 ",'PROVISIONED',0,now()," + issued + "," + issued +
                 ") ON CONFLICT (target) DO UPDATE SET "
                 "source=excluded.source, keys=excluded.keys, platform=excluded.platform, "
                 "mode=excluded.mode, log_table=excluded.log_table, status='PROVISIONED', "
                 "position=0, provisioned_ts=now(), error=NULL, error_ts=NULL, "
                 "last_claim=excluded.last_claim, provisioned_claim=excluded.provisioned_claim");
    drop_all_stagings(con, target);
  });
}

CdcClaim Engine::cdc_issue_claim(const std::string& target) {
  // The lock orders the issue against the apply of the same target: a plan
  // made while an apply runs reads the position that apply leaves.
  const TargetLocks::Guard target_lock = target_locks.lock(target);
  std::shared_ptr<duckdb::Connection> connection = connect();
  bool registered = false;
  return issue_next_claim(*connection, target, false, registered);
}

CdcClaim Engine::cdc_cycle_claim(const std::string& target) {
  const TargetLocks::Guard target_lock = target_locks.lock(target);
  std::shared_ptr<duckdb::Connection> connection = connect();
  bool registered = false;
  const CdcClaim claim = issue_next_claim(*connection, target, true, registered);
  if (registered) drop_older_stagings(*connection, target, claim.number);
  return claim;
}

void Engine::cdc_set_status(const std::string& target, const std::string& status) {
  const TargetLocks::Guard target_lock = target_locks.lock(target);
  const CdcRegistration reg = cdc_get(target);
  if (!reg.found) throw std::runtime_error("CDC: no registration for " + target);
  const bool disable = status == kCdcDisabled;
  std::shared_ptr<duckdb::Connection> connection = connect();
  duckdb::Connection& con = *connection;
  if (status == reg.status && status != kCdcActive) {
    // The row stays as it is (a teardown may have been confirmed since);
    // a teardown run again drops what late cycles staged meanwhile.
    if (disable) drop_all_stagings(con, target);
    return;
  }
  if (!is_legal_cdc_transition(reg.status, status)) {
    throw std::runtime_error("CDC: illegal transition " + reg.status + " -> " + status + " for " +
                             target);
  }
  std::string sql = "UPDATE _quib_rev_cdc SET status=" + sql_quote(status);
  if (status == kCdcSeeded) {
    sql += ", seeded_ts=now()";
  } else if (status == kCdcActive) {
    sql += ", last_run_ts=now()";
  } else if (disable) {
    // The SAP side drops the triggers after this step and reports it
    // (error and error_ts cleared, or its failure): until then live
    // triggers may still log, which the heartbeat shows.
    sql += ", error=" + sql_quote(cdc_teardown_unconfirmed_text(target)) + ", error_ts=now()";
  }
  sql += " WHERE target=" + sql_quote(target);
  run_in_transaction(con, [&] {
    exec_sql(con, sql);
    if (disable) drop_all_stagings(con, target);
  });
}

}  // namespace quib_rev
