// The registration row of each change-capture target in _quib_rev_cdc and
// the status machine it follows. Status steps take no lock: a target's row
// is driven by one executor at a time (the executor holds an SAP lock per
// target). Provisioning is serialised, so that two targets can never come to
// share one SAP log table. Claim numbers are issued under the target's lock.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/cdc/cdc.h"
#include "engine/engine.h"

namespace quib_rev {

namespace {

// A registration cell as text; NULL gives the empty text.
std::string text_or_empty(const duckdb::Value& v) { return v.IsNull() ? std::string() : v.ToString(); }

}  // namespace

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
      "SELECT target, source, keys, platform, mode, log_table, status, position "
      "FROM _quib_rev_cdc WHERE target = " +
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
  std::shared_ptr<duckdb::Connection> connection = connect();
  exec_sql(*connection,
           "INSERT INTO _quib_rev_cdc (target, source, keys, platform, mode, log_table, status, "
           "position, provisioned_ts) VALUES (" +
               sql_quote(target) + "," + sql_quote(source) + "," + sql_quote(keys) + "," +
               sql_quote(plat) + "," + sql_quote(md) + "," + sql_quote(plan.log_table) +
               ",'PROVISIONED',0,now()) ON CONFLICT (target) DO UPDATE SET "
               "source=excluded.source, keys=excluded.keys, platform=excluded.platform, "
               "mode=excluded.mode, log_table=excluded.log_table, status='PROVISIONED', "
               "position=0, provisioned_ts=now(), error=NULL, error_ts=NULL");
}

CdcClaim Engine::cdc_issue_claim(const std::string& target) {
  // The lock orders the issue against the apply of the same target: a plan
  // made while an apply runs reads the position that apply leaves.
  const TargetLocks::Guard target_lock = target_locks.lock(target);
  std::shared_ptr<duckdb::Connection> connection = connect();
  auto result = connection->Query(
      "SELECT position, last_claim FROM _quib_rev_cdc WHERE target = " + sql_quote(target));
  if (result->HasError()) throw std::runtime_error("DuckDB cdc get failed: " + result->GetError());
  CdcClaim claim;
  if (result->RowCount() == 0) return claim;  // nothing to apply to: nothing to keep
  const duckdb::Value position = result->GetValue(0, 0);
  const duckdb::Value last = result->GetValue(1, 0);
  claim.position = position.IsNull() ? 0 : position.GetValue<std::int64_t>();
  // A registration from before claim numbers were kept has none: its
  // claims so far were position + 1.
  const std::int64_t issued = last.IsNull() ? 0 : last.GetValue<std::int64_t>();
  claim.number = std::max(claim.position, issued) + 1;
  exec_sql(*connection, "UPDATE _quib_rev_cdc SET last_claim=" + std::to_string(claim.number) +
                            " WHERE target=" + sql_quote(target));
  return claim;
}

void Engine::cdc_set_status(const std::string& target, const std::string& status) {
  const CdcRegistration reg = cdc_get(target);
  if (!reg.found) throw std::runtime_error("CDC: no registration for " + target);
  if (status == reg.status && status != kCdcActive) return;
  if (!is_legal_cdc_transition(reg.status, status)) {
    throw std::runtime_error("CDC: illegal transition " + reg.status + " -> " + status + " for " +
                             target);
  }
  std::string sql = "UPDATE _quib_rev_cdc SET status=" + sql_quote(status);
  if (status == kCdcSeeded) {
    sql += ", seeded_ts=now()";
  } else if (status == kCdcActive) {
    sql += ", last_run_ts=now()";
  }
  sql += " WHERE target=" + sql_quote(target);
  std::shared_ptr<duckdb::Connection> connection = connect();
  exec_sql(*connection, sql);
}

}  // namespace quib_rev
