#include "functions/handler_contract.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "engine/engine.h"
#include "functions/sql_text.h"
#include "functions/telemetry_bridge.h"
#include "log/log.h"

namespace quib_rev {

namespace {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The calls running now: a list through their timers, oldest first. The
// timers live on the handlers' stacks, so joining and leaving cost no
// allocation.
struct RunningCalls {
  std::mutex mutex;
  RfcCallTimer* oldest = nullptr;
  RfcCallTimer* newest = nullptr;
};

RunningCalls& running_calls() {
  static RunningCalls calls;
  return calls;
}

}  // namespace

RfcCallTimer::RfcCallTimer(const FunctionModuleSpec& spec)
    : op(spec.operation), module(spec.name), start_ns(steady_now_ns()) {
  engine_call_started();  // the engine gives memory back only between calls
  RunningCalls& calls = running_calls();
  std::lock_guard<std::mutex> lock(calls.mutex);
  older = calls.newest;
  (older != nullptr ? older->newer : calls.oldest) = this;
  calls.newest = this;
}

RfcCallTimer::~RfcCallTimer() {
  {
    RunningCalls& calls = running_calls();
    std::lock_guard<std::mutex> lock(calls.mutex);
    (older != nullptr ? older->newer : calls.oldest) = newer;
    (newer != nullptr ? newer->older : calls.newest) = older;
  }
  engine_call_ended();
  const double ms = static_cast<double>(steady_now_ns() - start_ns) / 1'000'000.0;
  try {
    telemetry_track_rfc_call(op, ok, ms);
  } catch (...) {
    // Telemetry never fails a call.
  }
}

void RfcCallTimer::fail(const char* failure_kind) {
  ok = false;
  try {
    telemetry_track_exception(failure_kind, op);
  } catch (...) {
  }
}

const FunctionModuleSpec& module_spec(const char* name) {
  const FunctionModuleSpec* spec = find_function_module(name);
  if (spec == nullptr) std::terminate();  // a handler without a catalogue entry
  return *spec;
}

std::string current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      return readable_error_text(e);
    } catch (...) {
      return std::string();
    }
  } catch (...) {
    return "unexpected non-standard exception";
  }
}

std::string reported_failure_text(std::string text) noexcept {
  try {
    const Engine* engine = engine_instance.get();
    if (engine != nullptr) {
      std::string stopped = engine->stopped();
      if (!stopped.empty()) return stopped;
    }
  } catch (...) {
    // The call's own text is reported.
  }
  return text;
}

void set_external_failure(RfcErrorInfo* error, const std::string& text) noexcept {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->code = RFC_EXTERNAL_FAILURE;
  try {
    const std::vector<SAP_UC> units = to_sapuc(text);
    copy_sapuc_bounded(error->message, units.data(), std::size(error->message));
  } catch (...) {
    // Keep only the code: the conversion itself failed.
  }
}

RfcRc report_duckdb_failure(RfcCallTimer& timer, const FunctionModuleSpec& spec,
                            RfcFunctionHandle function, RfcErrorInfo* error,
                            const std::string& text, const char* clear_first) noexcept {
  timer.fail(spec.failure_kind);
  try {
    // The statement is in the request line, cut and without secrets; the
    // excerpt DuckDB quotes from it stays out of this line (EV_ERROR has it),
    // and so do the credentials of the paths and URLs DuckDB names.
    Logger::instance().log(
        LogLevel::error, "rfc", std::string(spec.name) + " failed",
        {LogField("error", redact_secrets_in_text(without_statement_excerpt(text)))});
  } catch (...) {
  }
  try {
    if (clear_first != nullptr) set_string_field(function, clear_first, "");
    set_string_field(function, "EV_ERROR", text);
    return RFC_OK;
  } catch (...) {
    // EV_ERROR could not be written: fail the call at the RFC level instead,
    // so the caller never mistakes it for a success.
    std::string why = current_exception_text();
    set_external_failure(error, std::string(spec.name) + " failed: " + text + " (" + why + ")");
    return RFC_EXTERNAL_FAILURE;
  }
}

std::string running_calls_text() {
  RunningCalls& calls = running_calls();
  std::lock_guard<std::mutex> lock(calls.mutex);
  const std::int64_t now = steady_now_ns();
  std::string out;
  for (const RfcCallTimer* c = calls.oldest; c != nullptr; c = c->newer) {
    if (!out.empty()) out += ", ";
    out += c->module;
    out += " for " + std::to_string((now - c->start_ns) / 1'000'000'000) + " s";
  }
  return out;
}

Engine& installed_engine() {
  Engine* e = engine_instance.get();
  if (e == nullptr) throw std::runtime_error("engine not initialised");
  return *e;
}

}  // namespace quib_rev
