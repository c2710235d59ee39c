// Internal: a transaction of the engine's own on one connection, for work
// whose statements must all land or none (a CDC apply, a registration reset
// together with the drop of its staging tables).
#pragma once

#include <functional>

#include "duckdb.hpp"

namespace quib_rev {

// BEGIN, then 'steps', then COMMIT on 'con'. When a step throws or the
// COMMIT fails, the transaction is rolled back and the failure passed on
// (the rollback's own failure instead, "DuckDB execute failed: ...", when
// it fails too; a failed COMMIT has ended the transaction itself).
void run_in_transaction(duckdb::Connection& con, const std::function<void()>& steps);

}  // namespace quib_rev
