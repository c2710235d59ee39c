// Engine::cdc_apply: one staged batch of captured changes applied to its
// DuckDB target in one transaction together with the registration's new
// position and the drop of the staging table.
//
// Each cycle stages the rows of its claim in a table of its own, named
// after the target and the claim's number. Every staged row carries the
// number of the claim that took it from the SAP log ("_claim"); the rows
// above the position up to the staging table's claim are applied, and the
// position becomes the highest claim applied. The rows are coalesced to
// the latest change of each key (highest "_seq": within one key, sequence
// order is commit order); a latest delete removes the key, a latest insert
// or update replaces the row by the staged image. Keys match as values,
// NULL included. Reads (registration, maxima, counts) happen before BEGIN,
// under the target's lock like the writes; everything that writes happens
// inside it. The registration's new position is written only over the
// registration as the apply read it: should it have changed all the same
// (a write that did not wait for the lock), the whole apply is rolled back
// and the change stands. A failed apply is recorded in the registration
// (error, error_ts) after its rollback, and the next apply that succeeds
// clears it; a refused one (not the target's staging, a claim from before
// the last provisioning, a registration not seeded or disabled, a
// registration changed meanwhile) changes nothing at all.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cdc/cdc.h"
#include "engine/engine.h"
#include "engine/own_transaction.h"

namespace quib_rev {

namespace {

// Column names and types of 'table' (a quoted reference); throws 'prefix' +
// DuckDB's message.
std::vector<CdcColumn> describe(duckdb::Connection& con, const std::string& table,
                                const char* prefix) {
  auto result = con.Query("SELECT * FROM " + table + " LIMIT 0");
  if (result->HasError()) throw std::runtime_error(prefix + result->GetError());
  std::vector<CdcColumn> columns;
  for (std::size_t i = 0; i < result->names.size(); ++i) {
    columns.push_back(CdcColumn{to_lower_ascii(result->names[i]), result->types[i].ToString()});
  }
  return columns;
}

bool has_column(const std::vector<CdcColumn>& columns, const std::string& name) {
  for (const CdcColumn& c : columns) {
    if (c.name == name) return true;
  }
  return false;
}

// The refusal of an apply whose registration changed between its read and
// its final write: like the refusals before it, it changes nothing and is
// recorded nowhere (the change that came in between stands as it is).
class RegistrationChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The condition under which the registration row is still the one 'reg'
// read: the same status, position and provisioning (a new provisioning
// moves provisioned_claim above every claim issued before, and so above
// the claim being applied).
std::string unchanged_since(const CdcRegistration& reg) {
  return "COALESCE(status,'')=" + sql_quote(reg.status) +
         " AND COALESCE(position,0)=" + std::to_string(reg.position) +
         " AND COALESCE(provisioned_claim,0)=" + std::to_string(reg.provisioned_claim);
}

// Rows changed by an UPDATE on 'con'; throws "DuckDB execute failed: ".
std::int64_t updated_rows(duckdb::Connection& con, const std::string& sql) {
  auto result = con.Query(sql);
  if (result->HasError()) throw std::runtime_error("DuckDB execute failed: " + result->GetError());
  return result->RowCount() == 0 ? 0 : result->GetValue(0, 0).GetValue<std::int64_t>();
}

// Refuses a staging table that is no staging table: the target itself,
// the target of another registration or the registration table, each of
// which the apply would drop. Names meet as the target lock compares them
// (last dotted part, ASCII case aside).
void check_staging_name(duckdb::Connection& con, const std::string& staging,
                        const std::string& target) {
  const std::string staged = target_lock_key(staging);
  std::string what;
  if (staged == target_lock_key(target)) {
    what = "the target";
  } else if (staged == "_quib_rev_cdc") {
    what = "the registration table";
  } else {
    auto targets = con.Query("SELECT target FROM _quib_rev_cdc ORDER BY target");
    if (targets->HasError()) {
      throw std::runtime_error("DuckDB cdc get failed: " + targets->GetError());
    }
    for (std::size_t i = 0; i < targets->RowCount() && what.empty(); ++i) {
      const duckdb::Value t = targets->GetValue(0, i);
      if (!t.IsNull() && target_lock_key(t.ToString()) == staged) {
        what = "the registered target " + t.ToString();
      }
    }
  }
  if (!what.empty()) {
    throw std::runtime_error("CDC: staging table " + staging + " is " + what +
                             "; nothing applied, nothing dropped");
  }
}

// The first column of the first row as a signed 64-bit integer; false for
// no row or NULL. Throws 'prefix' + DuckDB's message.
bool max_of(duckdb::Connection& con, const std::string& sql, const char* prefix,
            std::int64_t& out) {
  auto result = con.Query(sql);
  if (result->HasError()) throw std::runtime_error(prefix + result->GetError());
  const duckdb::Value v = result->RowCount() == 0 ? duckdb::Value() : result->GetValue(0, 0);
  if (v.IsNull()) return false;
  try {
    out = v.GetValue<std::int64_t>();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(prefix) + e.what());
  }
  return true;
}

// Whether the staged images rewrite rows: they do when they hold a column
// of the target besides the keys, or when the target has no other column.
// An image of the keys alone tells only that the key exists; replacing the
// row by it would blank every other column.
bool images_rewrite_rows(const std::vector<CdcColumn>& common,
                         const std::vector<CdcColumn>& target_cols,
                         const std::vector<std::string>& keys) {
  const auto beyond_keys = [&](const std::vector<CdcColumn>& columns) {
    for (const CdcColumn& c : columns) {
      bool is_key = false;
      for (const std::string& k : keys) is_key = is_key || c.name == k;
      if (!is_key) return true;
    }
    return false;
  };
  return !common.empty() && (beyond_keys(common) || !beyond_keys(target_cols));
}

// The staging table dropped and the failure recorded before, if any,
// cleared: what an apply that found nothing to apply leaves. The record is
// cleared only in the registration as the apply read it.
void end_without_batch(duckdb::Connection& con, const std::string& staging,
                       const CdcAcceptedBatch& batch) {
  exec_sql(con, "DROP TABLE IF EXISTS " + staging);
  exec_sql(con, "UPDATE _quib_rev_cdc SET error=NULL, error_ts=NULL WHERE target=" +
                    sql_quote(batch.target) + " AND (error IS NOT NULL OR error_ts IS NOT NULL) AND " +
                    unchanged_since(batch.registration));
}

}  // namespace

std::string cdc_cast_expr(std::string_view expr, std::string_view type) {
  const std::string e(expr);
  const std::string upper = to_upper_ascii(type);
  if (upper == "DATE") return "try_strptime(" + e + ", '%Y%m%d')::DATE";
  if (upper == "TIME") return "try_strptime(" + e + ", '%H%M%S')::TIME";
  if (upper.rfind("TIMESTAMP", 0) == 0) {
    // Whole seconds, else seconds with a fraction of up to nine digits (long
    // SAP timestamps carry seven). The fraction pattern gives nanoseconds,
    // which DuckDB casts to the other precisions only by way of TIMESTAMP.
    const std::string t(type);
    const std::string whole = "try_strptime(" + e + ", '%Y%m%d%H%M%S')::" + t;
    std::string fraction = "try_strptime(" + e + ", '%Y%m%d%H%M%S.%n')::";
    fraction += upper == "TIMESTAMP_NS" ? t : "TIMESTAMP::" + t;
    return "COALESCE(" + whole + ", " + fraction + ")";
  }
  // SAP RAW values reach the log as their hex text.
  if (upper == "BLOB") return "from_hex(" + e + ")";
  return "CAST(" + e + " AS " + std::string(type) + ")";
}

std::string column_type_of(const std::vector<CdcColumn>& columns, std::string_view name) {
  for (const CdcColumn& c : columns) {
    if (c.name == name) return c.type;
  }
  return "VARCHAR";
}

std::string cdc_key_condition(std::string_view left, std::string_view right,
                              const std::vector<std::string>& keys,
                              const std::vector<CdcColumn>& target_columns) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += " AND ";
    const std::string q = sql_quote_ident(k);
    out += std::string(left) + "." + q + " IS NOT DISTINCT FROM " +
           cdc_cast_expr(std::string(right) + "." + q, column_type_of(target_columns, k));
  }
  return out;
}

CdcApplyResult Engine::cdc_apply(const std::string& target, const std::string& staging,
                                 const std::vector<std::string>& keys) {
  // Changes meet their rows by key: without one nothing can be applied.
  if (keys.empty()) {
    throw std::runtime_error("CDC: no key columns for " + target + "; nothing applied, nothing dropped");
  }
  // Held over the registration read too: the position it reads must be the
  // one this apply moves on from, so of two applies of one batch the second
  // finds it applied; over the record of a failure, so that it never lands
  // after the success of a later apply; and against the provisioning and
  // status steps of the target, which wait for the apply to end.
  const TargetLocks::Guard target_lock = target_locks.lock(target);
  return apply_accepted(accept_staging(target, staging), keys);
}

CdcAcceptedBatch Engine::accept_staging(const std::string& target, const std::string& staging) {
  CdcAcceptedBatch batch;
  batch.target = target;
  batch.staging = staging;
  batch.registration = cdc_get(target);
  const CdcRegistration& reg = batch.registration;
  if (!reg.found) throw std::runtime_error("CDC: no registration for " + target);
  if (reg.status == kCdcDisabled) {
    throw std::runtime_error("CDC: registration of " + target +
                             " is DISABLED; provision it again before applying changes");
  }
  if (reg.status == kCdcProvisioned) throw std::runtime_error(cdc_awaits_seed_text(target));
  const std::int64_t issued = std::max(reg.position, reg.last_claim);

  std::shared_ptr<duckdb::Connection> connection = connect();
  check_staging_name(*connection, staging, target);
  batch.claim = cdc_staging_claim(target, staging);
  const std::string claim = std::to_string(batch.claim);
  if (batch.claim == 0) {
    throw std::runtime_error("CDC: staging table " + staging + " is not a staging table of " +
                             target + " (" + target +
                             "__cdclog_<claim>); nothing applied, nothing dropped");
  }
  if (batch.claim > issued) {
    throw std::runtime_error("CDC: staging table " + staging + " is of claim " + claim +
                             ", which was not issued for " + target + " (the last issued is " +
                             std::to_string(issued) + "); nothing applied, nothing dropped");
  }
  // A batch staged from the log before the registration was provisioned
  // again may hold images older than the full load that followed.
  if (batch.claim <= reg.provisioned_claim) {
    throw std::runtime_error("CDC: staging table " + staging + " is of claim " + claim +
                             ", issued before " + target +
                             " was provisioned again (its claims now start above " +
                             std::to_string(reg.provisioned_claim) +
                             "); nothing applied, nothing dropped");
  }

  auto described = connection->Query("SELECT * FROM " + sql_quote_table(staging) + " LIMIT 0");
  if (described->HasError()) {
    // Gone, and of a claim the position has passed: the batch was applied
    // and its table dropped with it; a call sent again finds nothing to
    // do. Otherwise the batch's read fails, and that failure is recorded.
    batch.already_applied = batch.claim <= reg.position &&
                            described->GetErrorType() == duckdb::ExceptionType::CATALOG;
    return batch;
  }
  bool has_claim = false;
  for (const std::string& name : described->names) has_claim |= to_lower_ascii(name) == "_claim";
  if (!has_claim) {
    throw std::runtime_error("CDC: staging table " + staging +
                             " has no column _claim: every staged row carries the number of "
                             "its claim");
  }
  return batch;
}

CdcApplyResult Engine::apply_accepted(const CdcAcceptedBatch& batch,
                                      const std::vector<std::string>& keys) {
  if (batch.already_applied) {
    CdcApplyResult result;
    result.prune = batch.registration.position;
    return result;
  }
  try {
    return apply_staged_batch(batch, keys);
  } catch (const RegistrationChanged&) {
    throw;
  } catch (const std::exception& e) {
    record_apply_failure(batch, readable_error_text(e));
    throw;
  }
}

void Engine::record_apply_failure(const CdcAcceptedBatch& batch, const std::string& error) {
  // Its own statement, outside the rolled-back transaction, in the
  // registration as the apply read it (what a step wrote meanwhile, such as
  // an unconfirmed teardown, stays). When even this fails (the database
  // stopped), the failure itself still reaches the caller.
  try {
    std::shared_ptr<duckdb::Connection> connection = connect();
    exec_sql(*connection, "UPDATE _quib_rev_cdc SET error=" + sql_quote(error) +
                              ", error_ts=now() WHERE target=" + sql_quote(batch.target) +
                              " AND " + unchanged_since(batch.registration));
  } catch (const std::exception&) {
  }
}

CdcApplyResult Engine::apply_staged_batch(const CdcAcceptedBatch& batch,
                                          const std::vector<std::string>& keys) {
  const std::string& target = batch.target;
  const std::string& staging = batch.staging;
  const std::int64_t position = batch.registration.position;
  const std::int64_t claim = batch.claim;
  CdcApplyResult result;
  result.prune = position;

  const std::string tgt = sql_quote_table(target);
  const std::string stg = sql_quote_table(staging);
  std::shared_ptr<duckdb::Connection> connection = connect();
  duckdb::Connection& con = *connection;

  // Sequence and claim numbers are compared as numbers whatever type the
  // staging table gave them (as text, '9' would sort after '10').
  const std::string seq_number = "CAST(\"_seq\" AS BIGINT)";
  std::int64_t max_seq = 0;
  if (!max_of(con, "SELECT max(" + seq_number + ") FROM " + stg, "CDC: staging read failed: ",
              max_seq)) {
    end_without_batch(con, stg, batch);
    return result;
  }

  const std::vector<CdcColumn> target_cols = describe(con, tgt, "CDC: target describe failed: ");
  const std::vector<CdcColumn> staging_cols =
      describe(con, stg, "CDC: staging describe failed: ");

  // The rows of this claim and of earlier ones not applied yet. Rows
  // numbered at or below the position were applied by an earlier batch (a
  // stale batch of an overlapping run, or rows whose prune failed), rows of
  // a later claim belong to a later cycle: both are skipped, and the
  // position only moves forward.
  const std::string number = "CAST(\"_claim\" AS BIGINT)";
  const std::string fresh = "(SELECT * FROM " + stg + " WHERE " + number + " > " +
                            std::to_string(position) + " AND " + number +
                            " <= " + std::to_string(claim) + ")";
  std::int64_t new_position = 0;
  if (!max_of(con, "SELECT max(" + number + ") FROM " + fresh + " c",
              "CDC: staging read failed: ", new_position)) {
    end_without_batch(con, stg, batch);
    return result;
  }

  std::vector<std::string> lower_keys;
  std::string key_list;
  for (const std::string& k : keys) {
    lower_keys.push_back(to_lower_ascii(k));
    if (!key_list.empty()) key_list += ",";
    key_list += sql_quote_ident(lower_keys.back());
  }

  const std::string latest = "(SELECT * FROM " + fresh + " c QUALIFY row_number() OVER (PARTITION BY " +
                             key_list + " ORDER BY " + seq_number + " DESC)=1)";
  std::vector<CdcColumn> common;
  for (const CdcColumn& c : target_cols) {
    if (has_column(staging_cols, c.name)) common.push_back(c);
  }
  // Inserts and updates whose images cannot rewrite a row take no part
  // (their numbers still count for the position).
  const bool rewrites = images_rewrite_rows(common, target_cols, lower_keys);

  const std::string deletes = "(SELECT * FROM " + latest + " c WHERE lower(c.\"_op\")='d')";
  const std::string upserts = "(SELECT * FROM " + latest + " c WHERE lower(c.\"_op\") IN ('i','u')" +
                              (rewrites ? "" : " AND false") + ")";
  const std::string condition = cdc_key_condition("t", "c", lower_keys, target_cols);

  {
    const std::string in_target = "(SELECT 1 FROM " + tgt + " t WHERE " + condition + ")";
    auto counts = con.Query("SELECT (SELECT count(*) FROM " + deletes + " c WHERE EXISTS " +
                            in_target + ") AS del,(SELECT count(*) FROM " + upserts +
                            " c WHERE NOT EXISTS " + in_target + ") AS ins,(SELECT count(*) FROM " +
                            upserts + " c WHERE EXISTS " + in_target + ") AS upd");
    if (counts->HasError()) throw std::runtime_error("CDC: count failed: " + counts->GetError());
    result.del = counts->GetValue(0, 0).GetValue<std::int64_t>();
    result.ins = counts->GetValue(1, 0).GetValue<std::int64_t>();
    result.upd = counts->GetValue(2, 0).GetValue<std::int64_t>();
  }

  std::vector<std::string> statements;
  statements.push_back("DELETE FROM " + tgt + " t WHERE EXISTS (SELECT 1 FROM " + deletes +
                       " c WHERE " + condition + ")");
  if (rewrites) {
    std::string column_list, select_list;
    for (const CdcColumn& c : common) {
      const std::string q = sql_quote_ident(c.name);
      if (!column_list.empty()) {
        column_list += ",";
        select_list += ",";
      }
      column_list += q;
      select_list += cdc_cast_expr("c." + q, c.type) + " AS " + q;
    }
    statements.push_back("DELETE FROM " + tgt + " t WHERE EXISTS (SELECT 1 FROM " + upserts +
                         " c WHERE " + condition + ")");
    statements.push_back("INSERT INTO " + tgt + " (" + column_list + ") SELECT " + select_list +
                         " FROM " + upserts + " c");
  }
  const std::string moved = "UPDATE _quib_rev_cdc SET position=" + std::to_string(new_position) +
                            ", last_run_ts=now(), status='ACTIVE', error=NULL, error_ts=NULL "
                            "WHERE target=" + sql_quote(target) + " AND " +
                            unchanged_since(batch.registration);
  run_in_transaction(con, [&] {
    for (const std::string& sql : statements) exec_sql(con, sql);
    if (updated_rows(con, moved) != 1) {
      throw RegistrationChanged(
          "CDC: registration of " + target + " changed while the batch of claim " +
          std::to_string(claim) + " was applied (read as " + batch.registration.status +
          " at position " + std::to_string(position) +
          "); the change stands: nothing applied, nothing dropped");
    }
    exec_sql(con, "DROP TABLE " + stg);
  });

  result.prune = new_position;
  result.applied = true;
  return result;
}

}  // namespace quib_rev
