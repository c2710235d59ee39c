// Posting batches of events to the ingestion service over HTTPS.
//
// Each batch is one POST of BuildBatchBody to "<base>/batch/" with content
// type application/json, on its own connection, with 3-second connection,
// read and write time-outs and certificate verification against the default
// trust store. The whole post (lookup, connect, handshake, request, answer)
// ends within 3 seconds whatever the peer does: then its socket is shut down.
// The answer is ignored and nothing is retried.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/event.h"

namespace quib_rev {

inline constexpr std::size_t kBatchSize = 250;
inline constexpr int kHttpTimeoutSeconds = 3;

// Lets another thread end the post in progress and refuse later ones. It
// ends a post by shutting its socket down, which fails the posting thread's
// connect, handshake, read or write at once; it never waits for a lock of
// the HTTP client, which the posting thread holds through all of these.
class PostAbort {
 public:
  // Starts a post; false when posting was aborted already.
  bool Begin();
  // The post's socket, as soon as it exists (before it connects). Kept as a
  // duplicate until End, so the number cannot name another file meanwhile.
  void Attach(int socket);
  void End();
  // Shuts the socket of the post in progress down (also one attached
  // later), and makes every later Begin fail.
  void Abort();
  // The same for the post in progress only: its time is up.
  void Cut();
  bool aborted();

 private:
  std::mutex mutex_;
  int socket_ = -1;  // duplicate of the current post's socket
  bool cut_ = false;  // the current post is to end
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
