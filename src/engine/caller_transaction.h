// Internal: SQL handed over by a caller (Z_DUCKDB_QUERY, Z_DUCKDB_OPEN, an
// ingest's boot SQL and DDL, the server's boot SQL) runs within its call.
//
// A text may hold its own transaction (BEGIN ... COMMIT) and it then
// commits as one. A text whose statements leave a transaction open (BEGIN
// without COMMIT or ROLLBACK) is rolled back and refused: its connection
// ends with the call, so what it wrote would be thrown away unseen, and the
// locks of its writes would be held for as long as the transaction stayed
// open. No transaction, and no lock taken for one, outlives its call; a
// transaction spanning calls is not offered.
#pragma once

#include "duckdb.hpp"

namespace quib_rev {

// The text after the failure prefix: "the SQL text leaves a transaction
// open (BEGIN without COMMIT or ROLLBACK); it was rolled back and nothing
// it wrote is kept: a transaction cannot span calls, end it in the same
// text".
extern const char* const kOpenTransactionRefused;

// Ends the open transaction after a failure; a failing rollback is ignored
// (the failure being reported is the one that matters; a database that
// stopped rolls it back when the connection ends).
void rollback_quietly(duckdb::Connection& con) noexcept;

// When the caller's text has left a transaction open on 'con': rolls it
// back, then throws std::runtime_error of 'prefix' and
// kOpenTransactionRefused. Nothing otherwise. Called before the locks the
// text ran under are released, so that its writes end under them.
void refuse_open_transaction(duckdb::Connection& con, const char* prefix);

}  // namespace quib_rev
