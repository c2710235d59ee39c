// Z_DUCKDB_CDC_PLAN and Z_DUCKDB_CDC_APPLY: not part of this server version
// yet; they are described and installed, and every call answers through
// EV_ERROR.
#include <stdexcept>
#include <string>

#include "functions/handler_contract.h"

namespace quib_rev {

RfcRc handle_cdc_plan(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  return run_duckdb_handler(
      module_spec("Z_DUCKDB_CDC_PLAN"), function, error,
      [&] {
        throw std::runtime_error("Z_DUCKDB_CDC_PLAN is not available in this server version yet");
      },
      "EV_PLAN");
}

RfcRc handle_cdc_apply(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  return run_duckdb_handler(module_spec("Z_DUCKDB_CDC_APPLY"), function, error, [&] {
    throw std::runtime_error("Z_DUCKDB_CDC_APPLY is not available in this server version yet");
  });
}

}  // namespace quib_rev
