// Shows the feedback banner as `serve` does, then flushes telemetry. Started
// by banner_test on a pseudo-terminal.
#include "telemetry/client.h"
#include "telemetry/telemetry.h"

int main() {
  quib_rev::ShowBanner(quib_rev::kBannerInfo, false);
  quib_rev::TelemetryClient::Instance().Flush();
  return 0;
}
