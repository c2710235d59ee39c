// Z_DUCKDB_INGEST and Z_DUCKDB_SNAPSHOT_MERGE: not part of this server version
// yet; they are described and installed, and every call answers through
// EV_ERROR.
#include <stdexcept>
#include <string>

#include "functions/handler_contract.h"

namespace quib_rev {

RfcRc handle_ingest(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  return run_duckdb_handler(module_spec("Z_DUCKDB_INGEST"), function, error, [&] {
    throw std::runtime_error("Z_DUCKDB_INGEST is not available in this server version yet");
  });
}

RfcRc handle_snapshot_merge(RfcConnectionHandle, RfcFunctionHandle function,
                            RfcErrorInfo* error) {
  return run_duckdb_handler(module_spec("Z_DUCKDB_SNAPSHOT_MERGE"), function, error, [&] {
    throw std::runtime_error(
        "Z_DUCKDB_SNAPSHOT_MERGE is not available in this server version yet");
  });
}

}  // namespace quib_rev
