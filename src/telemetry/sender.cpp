/*
 * Moves pending events from the client to the ingestion service on the worker thread. ScheduleSend
 * queues one task at a time; SendPendingEvents takes the whole pending list, copies the settings
 * and posts slices through PostBatch. PostBatch lends its socket to a PostAbort, through which a
 * PostDeadline timer or another thread can end the post. No lock of the client is held during
 * network traffic, and where both are needed settings_mutex is taken before events_mutex.
 */
#include "telemetry/sender.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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
  // A variable set to empty text counts as unset, so it cannot blank out the fallback.
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// Cuts the post through `abort` when its time is up; ends with the post.
class PostDeadline {
 public:
  explicit PostDeadline(PostAbort& abort)
      : abort_(abort), thread_([this] { run(); }) {}
  ~PostDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that the timer thread cannot miss it between testing the flag and
      // going to sleep.
      over_ = true;
    }
    changed_.notify_all();
    // Join before End: afterwards no late Cut can arrive and hit the next post.
    thread_.join();
    abort_.End();
  }
  PostDeadline(const PostDeadline&) = delete;
  PostDeadline& operator=(const PostDeadline&) = delete;

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // False only when the time ran out with the post still going. If the post ended before the
    // wait began, the predicate is already true and the wait returns at once.
    if (!changed_.wait_for(lock, std::chrono::seconds(kHttpTimeoutSeconds), [this] { return over_; })) {
      abort_.Cut();
    }
  }

  PostAbort& abort_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace

std::string TelemetryApiKeySetting() {
  return EnvOr("QUIB_REV_TELEMETRY_KEY", QUIB_REV_TELEMETRY_DEFAULT_KEY);
}

std::string TelemetryBaseUrlSetting() {
  return EnvOr("QUIB_REV_TELEMETRY_URL", QUIB_REV_TELEMETRY_DEFAULT_URL);
}

std::string DefaultTelemetryBaseUrl() { return QUIB_REV_TELEMETRY_DEFAULT_URL; }

// Asked again right before sending, so events queued earlier are dropped as well once the variable
// is set.
bool IsTelemetryDisabledByEnv() {
  const char* v = std::getenv("CORVANE_DISABLE_TELEMETRY");
  if (v == nullptr) return false;
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0;
}

bool PostAbort::Begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (aborted_) return false;
  // Clears a cut left from an earlier post; an abort is permanent and is never cleared.
  cut_ = false;
  return true;
}

void PostAbort::Attach(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cut or abort may have come before there was a socket to shut down, so it is checked again
  // here under the same lock.
  if (cut_ || aborted_) {
    ::shutdown(socket, SHUT_RDWR);
    return;
  }
  // Called again within one post, this replaces the older duplicate, which would otherwise leak.
  if (socket_ >= 0) ::close(socket_);
  // Both descriptors share one connection, so a shutdown through the duplicate also ends the
  // client's use of it. If duplicating fails, the -1 reads as no socket.
  socket_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
}

void PostAbort::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  cut_ = false;
}

void PostAbort::Cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void PostAbort::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  // Shut down but not closed: the duplicate stays open until the posting side calls End.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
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
    // These limits apply to single steps and can add up, for example 3 + 3 + 3 seconds;
    // PostDeadline bounds the sum.
    client.set_connection_timeout(kHttpTimeoutSeconds, 0);
    client.set_read_timeout(kHttpTimeoutSeconds, 0);
    client.set_write_timeout(kHttpTimeoutSeconds, 0);
    client.enable_server_certificate_verification(true);
    PostAbort own;  // when the caller has none
    PostAbort& post = abort != nullptr ? *abort : own;
    client.set_socket_options([&post](socket_t socket) { post.Attach(socket); });
    // Must precede the deadline: Begin clears the cut flag and could otherwise erase a cut already
    // made.
    if (!post.Begin()) return;
    // Declared after post and client, so it is destroyed first, also when Post throws, and never
    // refers to a dead object.
    PostDeadline deadline(post);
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
    // Claims the single slot; further callers return above, and their events travel with the task
    // already queued.
    send_scheduled = true;
  }
  std::lock_guard<std::mutex> lock(settings_mutex);
  if (!shut_down && enabled.load()) {
    EnsureTaskQueue();
    task_queue->Enqueue([this](int) { SendPendingEvents(); }, 0);
  } else {
    std::lock_guard<std::mutex> events_lock(events_mutex);
    // Gives the slot back so that a later call can schedule; the events stay pending.
    send_scheduled = false;
  }
}

void TelemetryClient::SendPendingEvents() {
  std::vector<TelemetryEvent> taken;
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    // Cleared together with the swap: an event added after it finds the flag down and can schedule
    // a new task.
    send_scheduled = false;
    if (pending.empty()) return;
    taken.swap(pending);
  }
  std::string key;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    // From here on the taken events belong to this call alone, so each early return drops them.
    if (shut_down || !enabled.load()) return;
    key = api_key;
    url = base_url;
  }
  // Without a key of its own this build has nowhere to send to.
  if (key.empty()) return;
  if (IsTelemetryDisabledByEnv()) return;
  // 600 events go out as [0, 250), [250, 500) and [500, 600).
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
