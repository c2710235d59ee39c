// The process-wide telemetry client: turns usage reports into events with the
// machine's anonymous identity and the common properties, bounds what it
// keeps, and hands them to the background sender (sender.cpp).
//
// Limits: at most kMaxPendingEvents pending events, kMaxIdentifiedGroups
// announced group pairs, string properties of at most kMaxTextBytes bytes
// (cut at a UTF-8 character boundary). Anything over a limit is dropped
// silently; no operation reports a failure.
//
// Locks: settings_mutex guards the settings, task_queue, groups and
// identified_groups; events_mutex guards pending and send_scheduled. Where
// both are held, settings_mutex is taken first. `enabled` is atomic and read
// without a lock. No client mutex is held while posting.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "telemetry/event.h"
#include "telemetry/sender.h"
#include "telemetry/task_queue.h"
#include "telemetry/telemetry.h"

namespace quib_rev {

inline constexpr std::size_t kMaxPendingEvents = 10000;
inline constexpr std::size_t kMaxIdentifiedGroups = 10000;
inline constexpr std::size_t kMaxTextBytes = 512;

class TelemetryClient {
 public:
  // The process's client, created on first use by CreateTelemetryClient and
  // never destroyed; an exit handler shuts it down.
  static TelemetryClient& Instance();

  // A client whose key and ingestion address come from the settings
  // (TelemetryApiKeySetting, TelemetryBaseUrlSetting).
  TelemetryClient();
  TelemetryClient(std::string api_key, std::string base_url);
  // Shuts down (tests create clients of their own).
  ~TelemetryClient();

  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  bool IsEnabled();
  bool GetEnabled() const { return enabled.load(); }

  void SetDuckDbVersion(const std::string& version);
  void SetProductInfo(const std::string& product, const std::string& version,
                      const std::string& edition);

  void Capture(const std::string& event, TelemetryProperties properties);
  void CaptureFeatureUsed(const std::string& feature, TelemetryProperties properties);
  void CaptureException(const std::string& error_class, TelemetryProperties properties);
  void GroupIdentify(const std::string& group_type, const std::string& group_key,
                     TelemetryProperties properties);

  void SubmitEvent(TelemetryEvent event);
  TelemetryEvent EnrichEvent(const TelemetryEvent& event);
  void EnqueueEvent(TelemetryEvent event);
  TelemetryProperties BuildBaseProperties();

  // Sends what is pending and waits for the worker at most 3000 ms; when the
  // client is switched off, drops what is pending instead.
  void Flush();
  // Switches the client off for good: no new post starts, a post in progress
  // gets at most 3000 ms before its connection is closed, pending events are
  // dropped, and the worker is joined.
  void Shutdown();

  // Sender side (sender.cpp).
  void ScheduleSend();
  void SendPendingEvents();

 private:
  void EnsureTaskQueue();  // requires settings_mutex held

  std::atomic<bool> enabled{true};
  bool shut_down = false;
  std::string api_key;
  std::string base_url;
  std::string product;
  std::string product_version;
  std::string product_edition;
  std::string duckdb_version;
  std::mutex settings_mutex;
  std::shared_ptr<duckdb::TelemetryTaskQueue<int>> task_queue;
  std::vector<TelemetryEvent> pending;
  bool send_scheduled = false;
  std::mutex events_mutex;
  std::map<std::string, std::string> groups;
  std::set<std::string> identified_groups;
  PostAbort post_abort;  // lets Shutdown close a post that outlives its grace
};

TelemetryClient* CreateTelemetryClient();
void ShutdownTelemetryAtExit();

// The current UTC time as "%FT%TZ".
std::string CurrentTimestampUtc();

// Whether a CI variable is switched on (computed once per process).
bool DetectCi();
// The same without the cache: CI, GITHUB_ACTIONS, GITLAB_CI, BUILDKITE,
// JENKINS_URL, TEAMCITY_VERSION, TF_BUILD, CIRCLECI; the first that is set,
// non-empty and neither "false" nor "0" counts.
bool ComputeCi();

// Truncates to at most kMaxTextBytes bytes without splitting a UTF-8
// character.
void CutText(std::string& text);

}  // namespace quib_rev
