// The two telemetry reports of the call timer, kept apart so the handlers do
// not depend on the telemetry headers.
#pragma once

namespace quib_rev {

void telemetry_track_rfc_call(const char* operation, bool ok, double duration_ms);
void telemetry_track_exception(const char* failure_kind, const char* operation);

}  // namespace quib_rev
