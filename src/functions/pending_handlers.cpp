// The four modules whose engine work is not part of this server version yet:
// they are described and installed, and every call answers through EV_ERROR.
#include <stdexcept>
#include <string>

#include "functions/handler_contract.h"

namespace quib_rev {

namespace {

RfcRc not_available(const char* name, RfcFunctionHandle function, RfcErrorInfo* error,
                    const char* clear_first = nullptr) {
  const FunctionModuleSpec& spec = module_spec(name);
  return run_duckdb_handler(
      spec, function, error,
      [&] {
        throw std::runtime_error(std::string(name) +
                                 " is not available in this server version yet");
      },
      clear_first);
}

}  // namespace

RfcRc handle_ingest(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  return not_available("Z_DUCKDB_INGEST", function, error);
}

RfcRc handle_snapshot_merge(RfcConnectionHandle, RfcFunctionHandle function,
                            RfcErrorInfo* error) {
  return not_available("Z_DUCKDB_SNAPSHOT_MERGE", function, error);
}

RfcRc handle_cdc_plan(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  return not_available("Z_DUCKDB_CDC_PLAN", function, error, "EV_PLAN");
}

RfcRc handle_cdc_apply(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  return not_available("Z_DUCKDB_CDC_APPLY", function, error);
}

}  // namespace quib_rev
