#include "functions/telemetry_bridge.h"

#if QUIB_HAVE_TELEMETRY
#include <string>

#include "telemetry/telemetry.h"
#endif

namespace quib_rev {

#if QUIB_HAVE_TELEMETRY
void telemetry_track_rfc_call(const char* operation, bool ok, double duration_ms) {
  ServerTelemetry::Instance().TrackRfcCall(std::string(operation), ok, duration_ms);
}

void telemetry_track_exception(const char* failure_kind, const char* operation) {
  ServerTelemetry::Instance().TrackException(std::string(failure_kind), std::string(operation));
}
#else
// A build without the telemetry subsystem reports nothing.
void telemetry_track_rfc_call(const char*, bool, double) {}
void telemetry_track_exception(const char*, const char*) {}
#endif

}  // namespace quib_rev
