// JSON text of telemetry properties, events and batches.
//
// A batch body is {"api_key":<key>,"batch":[<event>,...]} with no whitespace
// of its own; each event is {"event":..,"distinct_id":..,"properties":{..},
// "timestamp":..}, and only properties objects carry one space after each
// colon. Members of a properties object follow the map's byte-wise order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/event.h"

namespace quib_rev {

// The text as a JSON string literal; bytes >= 0x80 and 0x7f are copied as is.
std::string JsonQuote(std::string_view text);

// {"name": value,...}; "{}" for an empty map. Doubles use "%.17g" (NaN and
// infinities become 0); RawJson texts are written unchanged.
std::string SerializeProperties(const TelemetryProperties& properties);

std::string SerializeEvent(const TelemetryEvent& event);

// The body posting events [first, end) with the key. Requires first <= end <=
// events.size().
std::string BuildBatchBody(const std::string& api_key, const std::vector<TelemetryEvent>& events,
                           std::size_t first, std::size_t end);

}  // namespace quib_rev
