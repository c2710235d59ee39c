// Engine::snapshot_merge: a target made equal to a complete snapshot in a
// staging table, by key, in one MERGE; the staging table is dropped with it.
//
// Everything after the describe runs in one transaction under the target's
// lock: the counts, the refusals of a key held twice (in the snapshot, or in
// the target for a key of the snapshot), the MERGE and the DROP see the same
// tables, so the counts describe what the merge did.
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/planner.hpp"
#include "engine/engine.h"
#include "engine/loading/ingest_sql.h"
#include "engine/own_transaction.h"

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

// Where a table name leads: its database and whether it names a view.
// 'found' is false when it names nothing (the statements that follow report
// that).
struct CatalogPlace {
  bool found = false;
  std::string database;
  bool view = false;
};

// Looks 'table' up as sql_quote_table writes it (catalog.schema.name,
// schema-or-catalog.name or name) and DuckDB's binder resolves it.
CatalogPlace catalog_place(duckdb::Connection& con, const std::string& table) {
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = table.find('.', from);
    parts.push_back(table.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  CatalogPlace place;
  if (parts.size() > 3) return place;
  std::string catalog = parts.size() == 3 ? parts[0] : "";
  std::string schema = parts.size() >= 2 ? parts[parts.size() - 2] : "";
  try {
    con.context->RunFunctionInTransaction([&] {
      duckdb::Binder::BindSchemaOrCatalog(*con.context, catalog, schema);
      const duckdb::optional_ptr<duckdb::CatalogEntry> entry = duckdb::Catalog::GetEntry(
          *con.context, catalog, schema,
          duckdb::EntryLookupInfo(duckdb::CatalogType::TABLE_ENTRY, parts.back()),
          duckdb::OnEntryNotFound::RETURN_NULL);
      if (!entry) return;
      place.found = true;
      place.database = entry->ParentCatalog().GetName();
      place.view = entry->type == duckdb::CatalogType::VIEW_ENTRY;
    });
  } catch (const std::exception&) {
    return CatalogPlace();
  }
  return place;
}

// Refuses, before anything changes, a staging that the merge's transaction
// cannot drop: a view (DROP TABLE fails on it after the merge) or a table
// in another database than the target (DuckDB lets one transaction write to
// one database only, and the drop belongs to the merge: after a success the
// snapshot is gone, after a failure it remains).
void refuse_undroppable_staging(duckdb::Connection& con, const std::string& target,
                                const std::string& staging) {
  const CatalogPlace s = catalog_place(con, staging);
  if (!s.found) return;
  if (s.view) {
    throw std::runtime_error("snapshot merge refused: the staging " + staging +
                             " is a view; the merge drops its staging table with it");
  }
  const CatalogPlace t = catalog_place(con, target);
  if (t.found && t.database != s.database) {
    throw std::runtime_error("snapshot merge refused: the staging table " + staging +
                             " is in the database " + s.database + ", the target table " + target +
                             " in " + t.database +
                             "; the merge writes the target and drops the staging table in one "
                             "transaction, which DuckDB keeps to one database");
  }
}

// Refuses a merge in which one key stands for several rows (NULL keys count
// as equal, as in the merge), naming one such key. In the snapshot: which
// of its rows would win is undefined, and two unmatched ones would both be
// inserted. In the target, for a key the snapshot holds: every such row
// would be updated to the snapshot's one row, and the target would hold it
// twice (rows of keys the snapshot lacks are deleted, duplicates or not).
void refuse_duplicate_keys(duckdb::Connection& con, const char* what, const std::string& name,
                           const std::string& rows, const std::vector<std::string>& keys) {
  std::string key_list;
  for (const std::string& k : keys) {
    key_list += (key_list.empty() ? "" : ",") + sql_quote_ident(to_lower_ascii(k));
  }
  std::unique_ptr<duckdb::MaterializedQueryResult> r =
      con.Query("SELECT " + key_list + ",count(*) FROM " + rows + " GROUP BY " + key_list +
                " HAVING count(*) > 1 LIMIT 1");
  if (r->HasError()) throw std::runtime_error("DuckDB snapshot count failed: " + r->GetError());
  if (r->RowCount() == 0) return;
  std::string key;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const duckdb::Value v = r->GetValue(i, 0);
    key += (i > 0 ? ", " : "") + to_lower_ascii(keys[i]) + "=" +
           (v.IsNull() ? std::string("NULL") : sql_quote(v.ToString()));
  }
  throw std::runtime_error(std::string("snapshot merge refused: the ") + what + " " + name +
                           " holds " + r->GetValue(keys.size(), 0).ToString() +
                           " rows of the key " + key);
}

}  // namespace

MergeCounts Engine::snapshot_merge(const std::string& target, const std::string& staging,
                                   const std::vector<std::string>& keys) {
  // Rows meet by key: without one, no row of the snapshot has its place.
  if (keys.empty()) {
    throw std::runtime_error("snapshot merge refused: no key columns given; the merge matches the "
                             "staging and target rows by key");
  }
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
    refuse_undroppable_staging(con, target, staging);

    const std::string cond = merge_key_condition(keys, "t", "s");
    // ins and upd from one pass over the staging rows (each marked matched
    // or not), del from the target rows without a staging row; and the
    // target's rows, of which all but the deleted ones have a staging row.
    const std::string count_sql =
        "SELECT count(*) FILTER (WHERE NOT matched) AS ins,count(*) FILTER (WHERE matched) AS upd,"
        "(SELECT count(*) FROM " + tgt + " t WHERE NOT EXISTS (SELECT 1 FROM " + stg +
        " s WHERE " + cond + ")) AS del,(SELECT count(*) FROM " + tgt +
        ") AS target_rows FROM (SELECT EXISTS (SELECT 1 FROM " + tgt + " t WHERE " + cond +
        ") AS matched FROM " + stg + " s) m";

    KeyedApply apply;
    apply.target = target;
    apply.source = stg;
    apply.columns = std::move(columns);
    for (const std::string& k : keys) apply.keys.push_back(to_lower_ascii(k));
    apply.delete_unmatched = true;
    const std::string merge = keyed_merge_sql(apply);

    MergeCounts counts;
    run_in_transaction(con, [&] {
      std::unique_ptr<duckdb::MaterializedQueryResult> c = con.Query(count_sql);
      if (c->HasError()) throw std::runtime_error("DuckDB snapshot count failed: " + c->GetError());
      counts.ins = c->GetValue(0, 0).GetValue<std::int64_t>();
      counts.upd = c->GetValue(1, 0).GetValue<std::int64_t>();
      counts.del = c->GetValue(2, 0).GetValue<std::int64_t>();
      const std::int64_t matched_target_rows = c->GetValue(3, 0).GetValue<std::int64_t>() - counts.del;
      refuse_duplicate_keys(con, "staging table", staging, stg, keys);
      // With one staging row per key, more matched target rows than matched
      // staging rows means a key of the snapshot stands for several target
      // rows; only then is the key looked for.
      if (matched_target_rows > counts.upd) {
        refuse_duplicate_keys(con, "target table", target,
                              "(SELECT * FROM " + tgt + " t WHERE EXISTS (SELECT 1 FROM " + stg +
                                  " s WHERE " + cond + "))",
                              keys);
      }
      exec_sql(con, merge);
      exec_sql(con, "DROP TABLE " + stg);
    });
    return counts;
  });
}

}  // namespace quib_rev
