// The end of a transaction the engine or its caller left open: quietly after
// a failure, or refused when a caller's text left it (see caller_transaction.h).
#include "engine/caller_transaction.h"

#include <stdexcept>
#include <string>

namespace quib_rev {

const char* const kOpenTransactionRefused =
    "the SQL text leaves a transaction open (BEGIN without COMMIT or ROLLBACK); it was rolled "
    "back and nothing it wrote is kept: a transaction cannot span calls, end it in the same text";

void rollback_quietly(duckdb::Connection& con) noexcept {
  try {
    con.Query("ROLLBACK");
  } catch (...) {
  }
}

void refuse_open_transaction(duckdb::Connection& con, const char* prefix) {
  if (con.IsAutoCommit()) return;
  // The refusal is what the caller must hear, also when the rollback fails.
  rollback_quietly(con);
  throw std::runtime_error(std::string(prefix) + kOpenTransactionRefused);
}

}  // namespace quib_rev
