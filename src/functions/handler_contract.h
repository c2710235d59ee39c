// The contract every server function follows: a call timer that reports the
// call to telemetry, a guarded block, and failures turned into EV_ERROR.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "functions/functions.h"

namespace quib_rev {

// Made first in every handler. fail() reports an exception event; the
// destructor reports the call with its duration and outcome. While it lives
// the call counts among the running ones (running_calls_text), and the
// engine gives no memory back (engine_call_started).
class RfcCallTimer {
 public:
  explicit RfcCallTimer(const FunctionModuleSpec& spec);
  ~RfcCallTimer();
  RfcCallTimer(const RfcCallTimer&) = delete;
  RfcCallTimer& operator=(const RfcCallTimer&) = delete;

  void fail(const char* failure_kind);

  const char* op;
  const char* module;
  std::int64_t start_ns;
  bool ok = true;
  // Neighbours in the list of running calls, oldest first.
  RfcCallTimer* older = nullptr;
  RfcCallTimer* newer = nullptr;
};

// The catalogue entry of a module; the name must be in the catalogue.
const FunctionModuleSpec& module_spec(const char* name);

class Engine;
// The process-wide engine the handlers work on; throws "engine not
// initialised" when none is installed.
Engine& installed_engine();

// The text of the exception in flight: of a standard exception its text as
// readable_error_text gives it (DuckDB's "<Type> Error: <message>", never
// its JSON form), a fixed text for anything else.
std::string current_exception_text() noexcept;

// The text a failed call reports: `text`, or, once the database has stopped
// (an I/O failure of its file, or DuckDB invalidated it), the stop's own
// text ("DuckDB database stopped after ..."), so that the call whose work
// met the failure reports it as every later call does.
std::string reported_failure_text(std::string text) noexcept;

// Failure path of a Z_DUCKDB_* handler: telemetry, error line, then
// `clear_first` (when not null) set to "" and EV_ERROR set to `text`. When
// writing the exports fails too, the error record carries the failure
// (code 15) and 15 is returned; otherwise RFC_OK.
RfcRc report_duckdb_failure(RfcCallTimer& timer, const FunctionModuleSpec& spec,
                            RfcFunctionHandle function, RfcErrorInfo* error,
                            const std::string& text, const char* clear_first) noexcept;

// Fills the error record: all zero, code 15, message cut to 511 units.
void set_external_failure(RfcErrorInfo* error, const std::string& text) noexcept;

// Runs `body` as the guarded block of a Z_DUCKDB_* handler. Every exception,
// standard or not, ends in the failure path; nothing leaves the handler.
template <class Body>
RfcRc run_duckdb_handler(const FunctionModuleSpec& spec, RfcFunctionHandle function,
                         RfcErrorInfo* error, Body&& body,
                         const char* clear_first = nullptr) noexcept {
  RfcCallTimer timer(spec);
  std::string text;
  try {
    body();
    return RFC_OK;
  } catch (...) {
    text = reported_failure_text(current_exception_text());
  }
  return report_duckdb_failure(timer, spec, function, error, text, clear_first);
}

}  // namespace quib_rev
