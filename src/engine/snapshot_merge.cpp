// Engine::snapshot_merge: a target made equal to a complete snapshot in a
// staging table, by key, in one MERGE; the staging table is dropped with it.
//
// Everything after the describe runs in one transaction under the target's
// lock: the counts, the refusal of a snapshot that holds a key twice, the
// MERGE and the DROP see the same tables, so the counts describe what the
// merge did.
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/planner.hpp"
#include "engine/engine.h"
#include "engine/ingest_sql.h"

namespace quib_rev {

namespace {

void collect_tables(const duckdb::LogicalOperator& op, std::vector<std::string>& tables,
                    std::size_t& reads) {
  if (op.type == duckdb::LogicalOperatorType::LOGICAL_GET) {
    ++reads;
    const duckdb::optional_ptr<duckdb::TableCatalogEntry> table =
        op.Cast<duckdb::LogicalGet>().GetTable();
    if (table) {
      tables.push_back(table->ParentCatalog().GetName() + "." + table->ParentSchema().name + "." +
                       table->name);
    }
  }
  for (const auto& child : op.children) collect_tables(*child, tables, reads);
}

// The table that the reference 'table' (written through sql_quote_table)
// reads, resolved as DuckDB's binder resolves it (search path, catalog or
// schema, case): "catalog.schema.name" from the catalog entry. Empty when
// it names no single table (a missing one, a table function, a view over
// several tables).
std::string resolved_table(duckdb::Connection& con, const std::string& table) {
  std::vector<std::string> tables;
  std::size_t reads = 0;
  try {
    con.context->RunFunctionInTransaction([&] {
      duckdb::Parser parser;
      parser.ParseQuery("SELECT * FROM " + table);
      duckdb::Planner planner(*con.context);
      planner.CreatePlan(std::move(parser.statements.at(0)));
      collect_tables(*planner.plan, tables, reads);
    });
  } catch (const std::exception&) {
    return std::string();  // the statements that follow report it
  }
  return reads == 1 && tables.size() == 1 ? tables.front() : std::string();
}

// Refuses, before anything changes, a staging name that reaches the target
// itself ("MARA", "main.MARA", "mara", a view over it): the merge would
// match every row with itself and then drop the target.
void refuse_staging_as_target(duckdb::Connection& con, const std::string& target,
                              const std::string& staging) {
  const std::string t = resolved_table(con, sql_quote_table(target));
  if (t.empty() || t != resolved_table(con, sql_quote_table(staging))) return;
  throw std::runtime_error("snapshot merge refused: the staging table " + staging +
                           " is the target table " + target + " itself (" + t + ")");
}

// Refuses a snapshot that holds a key more than once (NULL keys count as
// equal, as in the merge): which of its rows would win is undefined, and
// two unmatched ones would both be inserted. The error names one such key.
void refuse_duplicate_keys(duckdb::Connection& con, const std::string& staging,
                           const std::vector<std::string>& keys) {
  std::string key_list;
  for (const std::string& k : keys) {
    key_list += (key_list.empty() ? "" : ",") + sql_quote_ident(to_lower_ascii(k));
  }
  std::unique_ptr<duckdb::MaterializedQueryResult> r =
      con.Query("SELECT " + key_list + ",count(*) FROM " + sql_quote_table(staging) +
                " GROUP BY " + key_list + " HAVING count(*) > 1 LIMIT 1");
  if (r->HasError()) throw std::runtime_error("DuckDB snapshot count failed: " + r->GetError());
  if (r->RowCount() == 0) return;
  std::string key;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const duckdb::Value v = r->GetValue(i, 0);
    key += (i > 0 ? ", " : "") + to_lower_ascii(keys[i]) + "=" +
           (v.IsNull() ? std::string("NULL") : sql_quote(v.ToString()));
  }
  throw std::runtime_error("snapshot merge refused: the staging table " + staging + " holds " +
                           r->GetValue(keys.size(), 0).ToString() + " rows of the key " + key);
}

}  // namespace

MergeCounts Engine::snapshot_merge(const std::string& target, const std::string& staging,
                                   const std::vector<std::string>& keys) {
  return with_readable_errors([&] {
    std::shared_ptr<duckdb::Connection> connection = connect();
    duckdb::Connection& con = *connection;
    const std::string tgt = sql_quote_table(target);
    const std::string stg = sql_quote_table(staging);
    const TargetLocks::Guard target_lock = target_locks.lock(target);

    std::unique_ptr<duckdb::MaterializedQueryResult> d =
        con.Query("SELECT * FROM " + tgt + " LIMIT 0");
    if (d->HasError()) throw std::runtime_error("DuckDB describe failed: " + d->GetError());
    std::vector<std::string> columns;
    for (const std::string& name : d->names) columns.push_back(to_lower_ascii(name));
    refuse_staging_as_target(con, target, staging);

    const std::string cond = merge_key_condition(keys, "t", "s");
    // ins and upd from one pass over the staging rows (each marked matched
    // or not), del from the target rows without a staging row.
    const std::string count_sql =
        "SELECT count(*) FILTER (WHERE NOT matched) AS ins,count(*) FILTER (WHERE matched) AS upd,"
        "(SELECT count(*) FROM " + tgt + " t WHERE NOT EXISTS (SELECT 1 FROM " + stg +
        " s WHERE " + cond + ")) AS del FROM (SELECT EXISTS (SELECT 1 FROM " + tgt + " t WHERE " +
        cond + ") AS matched FROM " + stg + " s) m";

    KeyedApply apply;
    apply.target = target;
    apply.source = stg;
    apply.columns = std::move(columns);
    for (const std::string& k : keys) apply.keys.push_back(to_lower_ascii(k));
    apply.delete_unmatched = true;
    const std::string merge = keyed_merge_sql(apply);

    MergeCounts counts;
    exec_sql(con, "BEGIN");
    try {
      std::unique_ptr<duckdb::MaterializedQueryResult> c = con.Query(count_sql);
      if (c->HasError()) throw std::runtime_error("DuckDB snapshot count failed: " + c->GetError());
      counts.ins = c->GetValue(0, 0).GetValue<std::int64_t>();
      counts.upd = c->GetValue(1, 0).GetValue<std::int64_t>();
      counts.del = c->GetValue(2, 0).GetValue<std::int64_t>();
      refuse_duplicate_keys(con, staging, keys);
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
  });
}

}  // namespace quib_rev
