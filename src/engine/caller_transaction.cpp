// A caller's SQL text that leaves its transaction open is rolled back and
// refused (see caller_transaction.h).
#include "engine/caller_transaction.h"

#include <stdexcept>
#include <string>

namespace quib_rev {

const char* const kOpenTransactionRefused =
    "the SQL text leaves a transaction open (BEGIN without COMMIT or ROLLBACK); it was rolled "
    "back and nothing it wrote is kept: a transaction cannot span calls, end it in the same text";

void refuse_open_transaction(duckdb::Connection& con, const char* prefix) {
  if (con.IsAutoCommit()) return;
  // A failing rollback (the database stopped) leaves the transaction to the
  // connection's end, which rolls it back too; the refusal is what the
  // caller must hear either way.
  try {
    con.Query("ROLLBACK");
  } catch (...) {
  }
  throw std::runtime_error(std::string(prefix) + kOpenTransactionRefused);
}

}  // namespace quib_rev
