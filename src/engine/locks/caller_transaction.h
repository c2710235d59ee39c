// Internal: SQL handed over by a caller (Z_DUCKDB_QUERY, Z_DUCKDB_OPEN, an
// ingest's boot SQL and DDL, the server's boot SQL) runs within its call.
//
// A text may hold its own transaction (BEGIN ... COMMIT) and it then
// commits as one. A text whose statements would leave a transaction open
// (BEGIN without COMMIT or ROLLBACK) is refused before any of it runs: its
// connection ends with the call, so what it wrote after its BEGIN would be
// thrown away unseen, and the locks of its writes would be held for as long
// as the transaction stayed open. Refused before it runs, it keeps nothing,
// also not the statements before its BEGIN, which DuckDB would commit each
// on its own. No transaction, and no lock taken for one, outlives its call;
// a transaction spanning calls is not offered.
#pragma once

#include <string>

#include "duckdb.hpp"

namespace quib_rev {

// The text after the failure prefix: "the SQL text leaves a transaction
// open (BEGIN without COMMIT or ROLLBACK); it was not run, so nothing of it
// is kept: a transaction cannot span calls, end it in the same text".
extern const char* const kOpenTransactionRefused;

// Ends the open transaction after a failure; a failing rollback is ignored
// (the failure being reported is the one that matters; a database that
// stopped rolls it back when the connection ends).
void rollback_quietly(duckdb::Connection& con) noexcept;

// Whether 'sql', run to its end without a failure, leaves a transaction
// open, as DuckDB's parser on 'con' reads it (DuckDB parses the whole text
// before it runs any of it). DuckDB begins and ends a caller's transaction
// only by its transaction statements (BEGIN, START TRANSACTION, COMMIT,
// END, ROLLBACK, ABORT), also under EXPLAIN ANALYZE, which runs what it
// explains; it prepares none of them. A text that does not parse leaves
// none: DuckDB runs none of it.
bool leaves_transaction_open(duckdb::Connection& con, const std::string& sql);

// Throws std::runtime_error of 'prefix' and kOpenTransactionRefused when
// leaves_transaction_open; nothing otherwise. Called before the text runs.
void refuse_open_transaction(duckdb::Connection& con, const std::string& sql, const char* prefix);

}  // namespace quib_rev
