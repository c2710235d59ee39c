// Anonymous usage telemetry and the feedback banner.
//
// The server reports through one facade, ServerTelemetry: its start, every
// RFC call (sampled), every failed call and its telemetry groups. The facade
// applies the opt-outs and hands events to a backend; the PostHog backend
// forwards them to the process-wide telemetry client (telemetry/client.h),
// which batches them and posts them over HTTPS on a background thread.
// Nothing here ever reports a failure or blocks a caller on the network;
// only ServerTelemetry::Flush waits, at most 3 seconds.
//
// The feedback banner is shown on an interactive terminal at most once a day
// and reports its own event straight to the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quib_rev {

// ---------------------------------------------------------------------------
// Event properties

enum class TelemetryValueType : std::int32_t {
  String = 0,
  Int64 = 1,
  UInt64 = 2,
  Double = 3,
  Bool = 4,
  RawJson = 5,  // text that already is JSON, written into the batch unchanged
};

// The value of one event property. Members the type does not use stay zero,
// false or empty.
struct TelemetryValue {
  TelemetryValueType type = TelemetryValueType::String;
  std::string text;  // String, RawJson
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0.0;
  bool bool_value = false;

  TelemetryValue() = default;
  explicit TelemetryValue(std::string s) : text(std::move(s)) {}
  explicit TelemetryValue(const char* s) : text(s ? s : "") {}
  explicit TelemetryValue(double d) : type(TelemetryValueType::Double), double_value(d) {}
};

TelemetryValue MakeRawJsonValue(std::string json);
TelemetryValue MakeInt64Value(std::int64_t v);
TelemetryValue MakeUInt64Value(std::uint64_t v);
TelemetryValue MakeBoolValue(bool v);

// Ordered by byte-wise comparison of the names; this is also the order of the
// members in the JSON sent.
using TelemetryProperties = std::map<std::string, TelemetryValue>;

// ---------------------------------------------------------------------------
// Backend interface

struct ITelemetryBackend {
  virtual ~ITelemetryBackend() = default;
  virtual void Init(const std::string& product, const std::string& version,
                    const std::string& edition) = 0;
  virtual void GroupIdentify(const std::string& group_type, const std::string& group_key) = 0;
  // The property maps are taken over by the callee.
  virtual void Capture(const std::string& event, TelemetryProperties properties) = 0;
  virtual void CaptureFeatureUsed(const std::string& feature, TelemetryProperties properties) = 0;
  virtual void CaptureException(const std::string& error_class, TelemetryProperties properties) = 0;
  virtual void Flush() = 0;
};

// Forwards everything to TelemetryClient::Instance().
class PostHogBackend final : public ITelemetryBackend {
 public:
  void Init(const std::string& product, const std::string& version,
            const std::string& edition) override;
  void GroupIdentify(const std::string& group_type, const std::string& group_key) override;
  void Capture(const std::string& event, TelemetryProperties properties) override;
  void CaptureFeatureUsed(const std::string& feature, TelemetryProperties properties) override;
  void CaptureException(const std::string& error_class, TelemetryProperties properties) override;
  void Flush() override;
};

// ---------------------------------------------------------------------------
// Facade

// One per process (Instance). Gated operations do nothing unless enabled is
// set and neither QUIB_REV_NO_TELEMETRY nor CORVANE_DISABLE_TELEMETRY is
// switched on (EnvFlagSet); the environment is read at every call.
//
// Threads: SetEnabled and SetSampleRate are called by the main thread before
// the RFC server is launched; TrackRfcCall and TrackException run on the
// registration workers, several at once. No lock is taken here.
class ServerTelemetry {
 public:
  // The process's facade with a PostHogBackend; created on first use, never
  // destroyed.
  static ServerTelemetry& Instance();

  // A facade of its own over `backend` (tests use a recording backend).
  explicit ServerTelemetry(std::unique_ptr<ITelemetryBackend> backend);

  void SetEnabled(bool enabled);
  // Rates in (0, 1) report one RFC call in round(1/rate); anything else
  // (NaN included) reports every call.
  void SetSampleRate(double rate);

  void Init(const std::string& version, const std::string& edition);
  void IdentifyDeployment();
  void IdentifyAccount(const std::string& account_id);
  void TrackServerStarted(bool quack_enabled, std::int32_t reg_count);
  void TrackRfcCall(const std::string& operation, bool ok, double duration_ms);
  void TrackException(const std::string& error_class, const std::string& operation);
  void Flush();

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  double sample_rate() const { return sample_rate_; }
  std::uint64_t every_n() const { return every_n_; }

 private:
  bool Gate() const;
  void BaseProperties(TelemetryProperties& properties, bool sampled) const;

  std::unique_ptr<ITelemetryBackend> backend_;
  std::atomic<bool> enabled_{true};
  double sample_rate_ = 1.0;
  std::uint64_t every_n_ = 1;
  std::atomic<std::uint64_t> rfc_call_count_{0};
};

// True when the variable is set to exactly "1", "true" or "yes".
bool EnvFlagSet(const char* name);

// SHA-256 of the identifier's bytes as 64 lower-case hex characters.
std::string HashAccountId(const std::string& account_id);

// The anonymous id of this machine (64 lower-case hex characters).
std::string GetDistinctId();

// ---------------------------------------------------------------------------
// Feedback banner

struct BannerInfo {
  const char* name;
  const char* version;
  const char* repo_url;  // the project's web address
};

// The program's record: "quib-rev", "2026.08.31" and the repository address
// set at build time.
extern const BannerInfo kBannerInfo;

// Shows the box on standard error when both standard output and standard
// error are terminals, nothing silences it and it was not shown within the
// last day; then reports "banner_shown". quiet true returns at once.
void ShowBanner(const BannerInfo& info, bool quiet);

// <base>/.duckdb/corvane_banner/<name>, creating the folders; empty when
// there is no usable base folder.
std::string BannerStatePath(const std::string& name);

std::vector<std::string> BannerLines(const BannerInfo& info);
void PrintBox(const std::vector<std::string>& lines, std::ostream& out);
void TrackBannerShown(const BannerInfo& info, const std::string& surface);

// The variable's value, lower-cased, is "1", "true", "yes" or "on".
bool EnvTruthy(const char* name);
// The variable is set, non-empty and not exactly "0", "false", "FALSE" or "no".
bool EnvNotFalse(const char* name);

// repo_url + "/issues".
std::string IssuesUrl(const BannerInfo& info);
// "\n-> Unexpected? Please report it: " + IssuesUrl.
std::string ReportHint(const BannerInfo& info);

}  // namespace quib_rev
