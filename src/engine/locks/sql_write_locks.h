// Internal: the locks that SQL handed over by a caller (Z_DUCKDB_QUERY,
// Z_DUCKDB_OPEN, an ingest's boot SQL and DDL) takes while it runs.
//
// The text is parsed and each statement planned, without running it, as
// DuckDB plans it for execution. SELECT and CALL statements, and what
// DuckDB's statement properties call read-only, take no lock. A statement
// that writes a table (INSERT, UPDATE, DELETE, MERGE INTO, COPY FROM,
// CREATE TABLE [AS], DROP TABLE, ALTER TABLE) takes it exclusively, as a
// keyed package does. Any other write (DROP of a view or schema, CREATE
// INDEX, CHECKPOINT and the like), and any statement that cannot be
// planned before the text runs (one that needs an object an earlier
// statement of the text creates, a failing one), takes the write gate
// alone. Temporary tables belong to the caller's own connection and take
// no lock.
#pragma once

#include <string>
#include <vector>

#include "duckdb.hpp"
#include "engine/locks/target_lock.h"

namespace quib_rev {

// What a SQL text writes, as far as the locks go.
struct SqlWrites {
  enum class Kind { kReadsOnly, kTables, kUnknown };
  Kind kind = Kind::kReadsOnly;
  std::vector<std::string> tables;  // kTables: the tables' names, as in the catalog
};

// Plans 'sql' on 'con' (in a transaction of its own that changes nothing).
// A text that does not parse writes nothing: DuckDB runs none of it.
SqlWrites sql_writes(duckdb::Connection& con, const std::string& sql);

// The guard 'sql' runs under: none for reads, its tables for table writes,
// the gate alone for the rest. Taken before the text runs, so that its
// transactions begin after every write it waited for has committed.
TargetLocks::Guard lock_for_sql(TargetLocks& locks, duckdb::Connection& con, const std::string& sql);

}  // namespace quib_rev
