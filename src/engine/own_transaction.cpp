/*
 * Wraps a callback in one transaction and rolls it back before passing an exception on.
 */
#include "engine/own_transaction.h"

#include <stdexcept>
#include <string>

#include "engine/engine.h"

namespace quib_rev {

void run_in_transaction(duckdb::Connection& con, const std::function<void()>& steps) {
  exec_sql(con, "BEGIN");
  try {
    steps();
    exec_sql(con, "COMMIT");
  } catch (...) {
    // ROLLBACK without an active transaction would fail and replace the original exception.
    if (!con.HasActiveTransaction()) throw;
    auto r = con.Query("ROLLBACK");
    if (r->HasError()) throw std::runtime_error("DuckDB execute failed: " + r->GetError());
    throw;
  }
}

}  // namespace quib_rev
