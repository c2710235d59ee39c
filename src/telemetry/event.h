// One telemetry event as the client keeps and sends it.
#pragma once

#include <string>

#include "telemetry/telemetry.h"

namespace quib_rev {

struct TelemetryEvent {
  std::string event;
  std::string distinct_id;
  TelemetryProperties properties;
  std::string timestamp;  // empty until the client enriches the event
};

}  // namespace quib_rev
