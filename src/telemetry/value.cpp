/*
 * Builds tagged telemetry values: each function stores its argument and sets the matching type
 * tag, leaving the other fields as the constructor made them.
 */
#include "telemetry/telemetry.h"

namespace quib_rev {

TelemetryValue MakeRawJsonValue(std::string json) {
  TelemetryValue v(std::move(json));
  // Set after construction because the constructor receives only a string, which is not checked to
  // be JSON.
  v.type = TelemetryValueType::RawJson;
  return v;
}

TelemetryValue MakeInt64Value(std::int64_t value) {
  TelemetryValue v;
  v.type = TelemetryValueType::Int64;
  v.int_value = value;
  return v;
}

TelemetryValue MakeUInt64Value(std::uint64_t value) {
  TelemetryValue v;
  v.type = TelemetryValueType::UInt64;
  v.uint_value = value;
  return v;
}

TelemetryValue MakeBoolValue(bool value) {
  TelemetryValue v;
  v.type = TelemetryValueType::Bool;
  v.bool_value = value;
  return v;
}

}  // namespace quib_rev
