// Which tables a caller's SQL text writes, read from DuckDB's own plan of
// each statement, and the guard it runs under (see sql_write_locks.h).
#include "engine/locks/sql_write_locks.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/parser/parsed_data/alter_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/planner/operator/logical_create_table.hpp"
#include "duckdb/planner/operator/logical_delete.hpp"
#include "duckdb/planner/operator/logical_insert.hpp"
#include "duckdb/planner/operator/logical_merge_into.hpp"
#include "duckdb/planner/operator/logical_simple.hpp"
#include "duckdb/planner/operator/logical_update.hpp"
#include "duckdb/planner/planner.hpp"

namespace quib_rev {

namespace {

void add_table(const duckdb::TableCatalogEntry& table, std::vector<std::string>& tables) {
  if (!table.temporary) tables.push_back(table.name);
}

// The lasting tables that the operators of 'op' write (a plan writes through
// its root or, under EXPLAIN ANALYZE, below it).
void collect_written_tables(const duckdb::LogicalOperator& op, std::vector<std::string>& tables) {
  switch (op.type) {
    case duckdb::LogicalOperatorType::LOGICAL_INSERT:
      add_table(op.Cast<duckdb::LogicalInsert>().table, tables);
      break;
    case duckdb::LogicalOperatorType::LOGICAL_UPDATE:
      add_table(op.Cast<duckdb::LogicalUpdate>().table, tables);
      break;
    case duckdb::LogicalOperatorType::LOGICAL_DELETE:
      add_table(op.Cast<duckdb::LogicalDelete>().table, tables);
      break;
    case duckdb::LogicalOperatorType::LOGICAL_MERGE_INTO:
      add_table(op.Cast<duckdb::LogicalMergeInto>().table, tables);
      break;
    case duckdb::LogicalOperatorType::LOGICAL_CREATE_TABLE: {
      const duckdb::CreateTableInfo& info = op.Cast<duckdb::LogicalCreateTable>().info->Base();
      if (!info.temporary) tables.push_back(info.table);
      break;
    }
    case duckdb::LogicalOperatorType::LOGICAL_DROP: {
      const auto& info = op.Cast<duckdb::LogicalSimple>().info->Cast<duckdb::DropInfo>();
      if (info.type == duckdb::CatalogType::TABLE_ENTRY) tables.push_back(info.name);
      break;
    }
    case duckdb::LogicalOperatorType::LOGICAL_ALTER: {
      const auto& info = op.Cast<duckdb::LogicalSimple>().info->Cast<duckdb::AlterInfo>();
      if (info.GetCatalogType() == duckdb::CatalogType::TABLE_ENTRY) tables.push_back(info.name);
      break;
    }
    default:
      break;
  }
  for (const auto& child : op.children) collect_written_tables(*child, tables);
}

// One statement's writes: read-only as DuckDB's properties say, else the
// tables its plan writes; kUnknown when it writes something else or cannot
// be planned.
SqlWrites statement_writes(duckdb::Connection& con, duckdb::unique_ptr<duckdb::SQLStatement> statement) {
  SqlWrites out;
  // A SELECT writes no table (DuckDB has no data-modifying WITH; it may
  // advance a sequence, which no lock protects), nor does a CALL, which
  // reads a table function as SELECT * would. Neither is planned ahead: the
  // bind of a table function may act (start a server, open a remote file),
  // and planning would make it act twice.
  if (statement->type == duckdb::StatementType::SELECT_STATEMENT ||
      statement->type == duckdb::StatementType::CALL_STATEMENT) {
    return out;
  }
  try {
    con.context->RunFunctionInTransaction([&] {
      duckdb::Planner planner(*con.context);
      planner.CreatePlan(std::move(statement));
      if (planner.properties.IsReadOnly()) return;
      collect_written_tables(*planner.plan, out.tables);
      out.kind = out.tables.empty() ? SqlWrites::Kind::kUnknown : SqlWrites::Kind::kTables;
    });
  } catch (const std::exception&) {
    out.kind = SqlWrites::Kind::kUnknown;
    out.tables.clear();
  }
  return out;
}

}  // namespace

SqlWrites sql_writes(duckdb::Connection& con, const std::string& sql) {
  duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> statements;
  try {
    statements = con.ExtractStatements(sql);
  } catch (const std::exception&) {
    return SqlWrites();  // does not parse: DuckDB runs none of it
  }
  SqlWrites all;
  for (auto& statement : statements) {
    SqlWrites one = statement_writes(con, std::move(statement));
    if (one.kind == SqlWrites::Kind::kUnknown) return one;
    if (one.kind == SqlWrites::Kind::kTables) {
      all.kind = SqlWrites::Kind::kTables;
      all.tables.insert(all.tables.end(), one.tables.begin(), one.tables.end());
    }
  }
  return all;
}

TargetLocks::Guard lock_for_sql(TargetLocks& locks, duckdb::Connection& con, const std::string& sql) {
  const SqlWrites writes = sql_writes(con, sql);
  switch (writes.kind) {
    case SqlWrites::Kind::kTables:
      return locks.lock_tables(writes.tables);
    case SqlWrites::Kind::kUnknown:
      return locks.lock_all();
    case SqlWrites::Kind::kReadsOnly:
      break;
  }
  return TargetLocks::Guard();
}

}  // namespace quib_rev
