#include "telemetry/sender.h"

#include <httplib.h>

#include <cstdlib>
#include <cstring>

#include "telemetry/client.h"
#include "telemetry/json.h"

#ifndef QUIB_REV_TELEMETRY_DEFAULT_KEY
#define QUIB_REV_TELEMETRY_DEFAULT_KEY ""
#endif
#ifndef QUIB_REV_TELEMETRY_DEFAULT_URL
#define QUIB_REV_TELEMETRY_DEFAULT_URL ""
#endif

namespace quib_rev {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// Clears `current_` whatever way the post ends.
struct PostScope {
  PostAbort* abort;
  ~PostScope() {
    if (abort) abort->End();
  }
};

}  // namespace

std::string TelemetryApiKeySetting() {
  return EnvOr("QUIB_REV_TELEMETRY_KEY", QUIB_REV_TELEMETRY_DEFAULT_KEY);
}

std::string TelemetryBaseUrlSetting() {
  return EnvOr("QUIB_REV_TELEMETRY_URL", QUIB_REV_TELEMETRY_DEFAULT_URL);
}

std::string DefaultTelemetryBaseUrl() { return QUIB_REV_TELEMETRY_DEFAULT_URL; }

bool IsTelemetryDisabledByEnv() {
  const char* v = std::getenv("CORVANE_DISABLE_TELEMETRY");
  if (v == nullptr) return false;
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0;
}

bool PostAbort::Begin(httplib::Client* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (aborted_) return false;
  current_ = client;
  return true;
}

void PostAbort::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = nullptr;
}

void PostAbort::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  // Shuts the socket down under the client's own lock; the posting thread
  // then fails its read or write at once.
  if (current_) current_->stop();
}

bool PostAbort::aborted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_;
}

void PostBatch(const std::string& api_key, const std::string& base_url,
               const std::vector<TelemetryEvent>& events, std::size_t first, std::size_t end,
               PostAbort* abort) {
  try {
    if (first >= end || end > events.size()) return;
    std::string body = BuildBatchBody(api_key, events, first, end);
    std::string base = base_url.empty() ? DefaultTelemetryBaseUrl() : base_url;
    // The key travels in the body: never over plain HTTP.
    if (base.rfind("https://", 0) != 0) return;
    httplib::Client client(base);
    if (!client.is_valid()) return;
    client.set_connection_timeout(kHttpTimeoutSeconds, 0);
    client.set_read_timeout(kHttpTimeoutSeconds, 0);
    client.set_write_timeout(kHttpTimeoutSeconds, 0);
    client.enable_server_certificate_verification(true);
    if (abort && !abort->Begin(&client)) return;
    PostScope scope{abort};
    auto result = client.Post("/batch/", body, "application/json");
    (void)result;  // best effort: the answer is not looked at
    client.stop();
  } catch (...) {
    // Sending never fails a caller.
  }
}

void TelemetryClient::ScheduleSend() {
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    if (send_scheduled || pending.empty()) return;
    send_scheduled = true;
  }
  std::lock_guard<std::mutex> lock(settings_mutex);
  if (!shut_down && enabled.load()) {
    EnsureTaskQueue();
    task_queue->Enqueue([this](int) { SendPendingEvents(); }, 0);
  } else {
    std::lock_guard<std::mutex> events_lock(events_mutex);
    send_scheduled = false;
  }
}

void TelemetryClient::SendPendingEvents() {
  std::vector<TelemetryEvent> taken;
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    send_scheduled = false;
    if (pending.empty()) return;
    taken.swap(pending);
  }
  std::string key;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    if (shut_down || !enabled.load()) return;
    key = api_key;
    url = base_url;
  }
  // Without a key of its own this build has nowhere to send to.
  if (key.empty()) return;
  if (IsTelemetryDisabledByEnv()) return;
  for (std::size_t first = 0; first < taken.size(); first += kBatchSize) {
    if (first > 0) {
      // A shut-down lets the current post finish and drops the rest.
      std::lock_guard<std::mutex> lock(settings_mutex);
      if (shut_down) return;
    }
    std::size_t end = std::min(first + kBatchSize, taken.size());
    PostBatch(key, url, taken, first, end, &post_abort);
  }
}

}  // namespace quib_rev
