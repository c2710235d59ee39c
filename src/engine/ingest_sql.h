// Internal: SQL pieces shared by the ingest paths and the snapshot merge.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "duckdb.hpp"

namespace quib_rev {

// Runs the caller's boot SQL, then its DDL, each only when not empty. They run
// outside any transaction of the ingest and stay applied.
void run_setup_sql(duckdb::Connection& con, const std::string& init_sql, const std::string& ddl);

// COPY of the whole target to 'path' as Parquet.
void export_parquet(duckdb::Connection& con, const std::string& target, const std::string& path);

// Ends the open transaction after a failure; a failing rollback is ignored
// (the failure being reported is the one that matters).
void rollback_quietly(duckdb::Connection& con) noexcept;

// The text of a DuckDB exception as DuckDB's results report it
// ("Conversion Error: ..."), or what() of any other exception.
std::string duckdb_error_text(const std::exception& e);

// One row of a JSON ingest as an INSERT; Upsert with keys adds ON CONFLICT on
// the keys, updating the other columns from the proposed row (DO NOTHING when
// every column is a key). Names go through sql_quote_ident/sql_quote_table;
// 'values' are SQL literals already.
std::string build_insert_sql(const std::string& target, const std::vector<std::string>& columns,
                             const std::vector<std::string>& values, IngestMode mode,
                             const std::vector<std::string>& keys);

}  // namespace quib_rev
