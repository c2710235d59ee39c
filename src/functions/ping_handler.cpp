// STFC_CONNECTION: the connection test. Unlike the Z_DUCKDB_* modules it
// fails through the error record.
#include <string>

#include "functions/handler_contract.h"
#include "log/log.h"

namespace quib_rev {

namespace {

// Trailing blanks and trailing U+0000 characters: a caller that sends no or a
// short REQUTEXT leaves zero units in the fixed-length buffer, which must not
// be echoed back.
void trim_trailing_blanks_and_nuls(std::string& text) {
  const std::size_t last = text.find_last_not_of(std::string_view(" \0", 2));
  text.resize(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

RfcRc handle_ping(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("STFC_CONNECTION");
  RfcCallTimer timer(spec);
  std::string failure;
  try {
    std::string req = get_chars_field(function, "REQUTEXT", 255);
    trim_trailing_blanks_and_nuls(req);
    set_chars_field(function, "ECHOTEXT", req);
    set_chars_field(function, "RESPTEXT", "PONG from quib-rev: " + req);
    Logger::instance().log(LogLevel::info, "rfc", "STFC_CONNECTION", {LogField("req", req)});
    return RFC_OK;
  } catch (...) {
    failure = current_exception_text();
  }
  timer.fail(spec.failure_kind);
  try {
    Logger::instance().log(LogLevel::error, "rfc", "STFC_CONNECTION failed",
                           {LogField("error", failure)});
  } catch (...) {
  }
  set_external_failure(error, "ping failed: " + failure);
  return RFC_EXTERNAL_FAILURE;
}

}  // namespace quib_rev
