// Posting batches of events to the ingestion service over HTTPS.
//
// Each batch is one POST of BuildBatchBody to "<base>/batch/" with content
// type application/json, on its own connection, with 3-second connection,
// read and write time-outs and certificate verification against the default
// trust store. The answer is ignored and nothing is retried.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/event.h"

namespace httplib {
class Client;
}

namespace quib_rev {

inline constexpr std::size_t kBatchSize = 250;
inline constexpr int kHttpTimeoutSeconds = 3;

// Lets another thread end the post in progress and refuse later ones.
class PostAbort {
 public:
  // Registers the client of a post; false when posting was aborted already.
  bool Begin(httplib::Client* client);
  void End();
  // Closes the connection of the post in progress, if any, and makes every
  // later Begin fail.
  void Abort();
  bool aborted();

 private:
  std::mutex mutex_;
  httplib::Client* current_ = nullptr;
  bool aborted_ = false;
};

// Posts events [first, end) as one batch to base_url (the built-in address
// when empty). Only https:// addresses are used. Never throws.
void PostBatch(const std::string& api_key, const std::string& base_url,
               const std::vector<TelemetryEvent>& events, std::size_t first, std::size_t end,
               PostAbort* abort = nullptr);

// CORVANE_DISABLE_TELEMETRY is "1", "true" or "yes".
bool IsTelemetryDisabledByEnv();

// QUIB_REV_TELEMETRY_KEY when set and non-empty, else the key built in (empty
// unless the build sets one; with an empty key nothing is posted).
std::string TelemetryApiKeySetting();
// QUIB_REV_TELEMETRY_URL when set and non-empty, else the address built in.
std::string TelemetryBaseUrlSetting();
std::string DefaultTelemetryBaseUrl();

}  // namespace quib_rev
