// Engine::snapshot_merge: a target made equal to a complete snapshot in a
// staging table, by key, in one MERGE; the staging table is dropped with it.
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/ingest_sql.h"

namespace quib_rev {

namespace {

// t."a" = s."a" AND t."b" = s."b" for the keys a and b (lower-cased); empty
// for no keys.
std::string merge_key_condition(const std::vector<std::string>& keys, const std::string& left,
                                const std::string& right) {
  std::string out;
  for (const std::string& k : keys) {
    const std::string q = sql_quote_ident(to_lower_ascii(k));
    if (!out.empty()) out += " AND ";
    out += left + "." + q + " = " + right + "." + q;
  }
  return out;
}

}  // namespace

MergeCounts Engine::snapshot_merge(const std::string& target, const std::string& staging,
                                   const std::vector<std::string>& keys) {
  std::shared_ptr<duckdb::Connection> connection = connect();
  duckdb::Connection& con = *connection;
  const std::string tgt = sql_quote_table(target);
  const std::string stg = sql_quote_table(staging);
  const TargetLocks::Guard target_lock = target_locks.lock(target);

  std::unique_ptr<duckdb::MaterializedQueryResult> d = con.Query("SELECT * FROM " + tgt + " LIMIT 0");
  if (d->HasError()) throw std::runtime_error("DuckDB describe failed: " + d->GetError());
  std::vector<std::string> columns;
  for (const std::string& name : d->names) columns.push_back(to_lower_ascii(name));

  const std::string cond = merge_key_condition(keys, "t", "s");
  std::unique_ptr<duckdb::MaterializedQueryResult> c = con.Query(
      "SELECT (SELECT count(*) FROM " + stg + " s WHERE NOT EXISTS (SELECT 1 FROM " + tgt +
      " t WHERE " + cond + ")) AS ins,(SELECT count(*) FROM " + stg +
      " s WHERE EXISTS (SELECT 1 FROM " + tgt + " t WHERE " + cond +
      ")) AS upd,(SELECT count(*) FROM " + tgt + " t WHERE NOT EXISTS (SELECT 1 FROM " + stg +
      " s WHERE " + cond + ")) AS del");
  if (c->HasError()) throw std::runtime_error("DuckDB snapshot count failed: " + c->GetError());
  MergeCounts counts;
  counts.ins = c->GetValue(0, 0).GetValue<std::int64_t>();
  counts.upd = c->GetValue(1, 0).GetValue<std::int64_t>();
  counts.del = c->GetValue(2, 0).GetValue<std::int64_t>();

  std::string inserts, values, updates;
  for (const std::string& col : columns) {
    const std::string q = sql_quote_ident(col);
    if (!inserts.empty()) inserts += ',', values += ',';
    inserts += q;
    values += "s." + q;
    bool is_key = false;
    for (const std::string& k : keys) is_key = is_key || to_lower_ascii(k) == col;
    if (is_key) continue;
    if (!updates.empty()) updates += ',';
    updates += q + "=s." + q;
  }
  std::string merge = "MERGE INTO " + tgt + " AS t USING " + stg + " AS s ON " + cond;
  if (!updates.empty()) merge += " WHEN MATCHED THEN UPDATE SET " + updates;
  merge += " WHEN NOT MATCHED THEN INSERT (" + inserts + ") VALUES (" + values + ")";
  merge += " WHEN NOT MATCHED BY SOURCE THEN DELETE";

  exec_sql(con, "BEGIN");
  try {
    exec_sql(con, merge);
    exec_sql(con, "DROP TABLE " + stg);
    exec_sql(con, "COMMIT");
  } catch (...) {
    // The rollback's own failure, when it fails, is the one passed on; a
    // failed COMMIT has already ended the transaction, and its error stays.
    if (!con.HasActiveTransaction()) throw;
    auto r = con.Query("ROLLBACK");
    if (r->HasError()) throw std::runtime_error("DuckDB execute failed: " + r->GetError());
    throw;
  }
  return counts;
}

}  // namespace quib_rev
