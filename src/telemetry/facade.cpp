/*
 * Gates, samples and shapes the server's telemetry before a backend sees it. The public operations
 * of ServerTelemetry ask Gate first; the Track methods then build a property map, let
 * BaseProperties add the shared entries and move the map into the backend. PostHogBackend passes
 * it on to the one TelemetryClient of the process. SetSampleRate turns a rate into a whole-number
 * interval, which TrackRfcCall applies through an atomic counter shared by all calling threads.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "telemetry/client.h"
#include "telemetry/identity.h"
#include "telemetry/telemetry.h"

namespace quib_rev {
namespace {

// The DuckDB version every event reports once the backend is initialised.
constexpr const char* kReportedDuckDbVersion = "1.5.4";

}  // namespace

// The comparison is exact and case-sensitive: "TRUE", "on" or "1 " with a trailing space count as
// not set.
bool EnvFlagSet(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0;
}

// The same account gives the same key on every machine, so its deployments meet in one group,
// while the backend never receives the plain id.
std::string HashAccountId(const std::string& account_id) { return Sha256Hex(account_id); }

// ---------------------------------------------------------------------------
// PostHogBackend

void PostHogBackend::Init(const std::string& product, const std::string& version,
                          const std::string& edition) {
  TelemetryClient& client = TelemetryClient::Instance();
  client.SetDuckDbVersion(kReportedDuckDbVersion);
  client.SetProductInfo(product, version, edition);
}

void PostHogBackend::GroupIdentify(const std::string& group_type, const std::string& group_key) {
  TelemetryClient::Instance().GroupIdentify(group_type, group_key, {});
}

void PostHogBackend::Capture(const std::string& event, TelemetryProperties properties) {
  TelemetryClient::Instance().Capture(event, std::move(properties));
}

void PostHogBackend::CaptureFeatureUsed(const std::string& feature,
                                        TelemetryProperties properties) {
  TelemetryClient::Instance().CaptureFeatureUsed(feature, std::move(properties));
}

void PostHogBackend::CaptureException(const std::string& error_class,
                                      TelemetryProperties properties) {
  TelemetryClient::Instance().CaptureException(error_class, std::move(properties));
}

void PostHogBackend::Flush() { TelemetryClient::Instance().Flush(); }

// ---------------------------------------------------------------------------
// ServerTelemetry

ServerTelemetry& ServerTelemetry::Instance() {
  // The heap object is never deleted, so no destructor runs at exit and late calls still find a
  // live facade. The static makes the first call thread-safe.
  static ServerTelemetry* facade = new ServerTelemetry(std::make_unique<PostHogBackend>());
  return *facade;
}

ServerTelemetry::ServerTelemetry(std::unique_ptr<ITelemetryBackend> backend)
    : backend_(std::move(backend)) {}

void ServerTelemetry::SetEnabled(bool enabled) { enabled_.store(enabled); }

// Examples: 0.1 gives an interval of 10; 0.3 gives round(3.33) = 3; 0.7 gives round(1.43) = 1,
// which reports every call.
void ServerTelemetry::SetSampleRate(double rate) {
  if (rate > 0.0 && rate < 1.0) {  // false for NaN
    sample_rate_ = rate;
    // Nearest integer, halves away from zero. Rates so small that 1/rate is
    // beyond the counter's range report only the first call.
    double inverse = std::round(1.0 / rate);
    // As a double this literal is 2^64, and casting a value that large to uint64 would be
    // undefined. A rate of 1e-20 gives 1e20 and ends up here.
    if (inverse >= 18446744073709551615.0) {
      every_n_ = std::numeric_limits<std::uint64_t>::max();
    } else {
      auto n = static_cast<std::uint64_t>(inverse);
      every_n_ = n == 0 ? 1 : n;
    }
  } else {
    sample_rate_ = 1.0;
    every_n_ = 1;
  }
}

bool ServerTelemetry::Gate() const {
  return enabled_.load() && !EnvFlagSet("QUIB_REV_NO_TELEMETRY") &&
         !EnvFlagSet("CORVANE_DISABLE_TELEMETRY");
}

// Overwrites entries of the same name that the caller put in. The rate is added only to events
// that were really thinned out, so that a reader can scale the counts back up.
void ServerTelemetry::BaseProperties(TelemetryProperties& properties, bool sampled) const {
  properties.insert_or_assign("install_kind", TelemetryValue("server"));
  if (sampled && every_n_ > 1) {
    properties.insert_or_assign("sample_rate", TelemetryValue(sample_rate_));
  }
}

void ServerTelemetry::Init(const std::string& version, const std::string& edition) {
  // The gate must be open at this moment: otherwise the backend gets no product or version, and a
  // later SetEnabled(true) does not make up for it.
  if (!Gate()) return;
  backend_->Init("quib_rev", version, edition);
}

void ServerTelemetry::IdentifyDeployment() {
  if (!Gate()) return;
  backend_->GroupIdentify("deployment", GetDistinctId());
}

void ServerTelemetry::IdentifyAccount(const std::string& account_id) {
  // An empty id would hash to one fixed value and put unrelated deployments into the same group.
  if (!Gate() || account_id.empty()) return;
  backend_->GroupIdentify("account", HashAccountId(account_id));
}

void ServerTelemetry::TrackServerStarted(bool quack_enabled, std::int32_t reg_count) {
  if (!Gate()) return;
  TelemetryProperties props;
  // The Make helpers matter here: TelemetryValue(bool) or TelemetryValue(int) would convert to the
  // double constructor and lose the type.
  props.emplace("quack_enabled", MakeBoolValue(quack_enabled));
  props.emplace("reg_count", MakeInt64Value(reg_count));
  BaseProperties(props, false);
  backend_->Capture("server_started", std::move(props));
}

void ServerTelemetry::TrackRfcCall(const std::string& operation, bool ok, double duration_ms) {
  if (!Gate()) return;
  if (every_n_ > 1) {
    // Counting starts at 0, so with an interval of 10 the calls 1, 11, 21 and so on are reported.
    // Workers share the counter, so the interval holds for all of them together. Calls stopped by
    // the gate are not counted.
    std::uint64_t seen = rfc_call_count_.fetch_add(1);
    if (seen % every_n_ != 0) return;
  }
  TelemetryProperties props;
  props.emplace("fm", TelemetryValue(operation));
  props.emplace("status_class", TelemetryValue(ok ? "2xx" : "5xx"));
  props.emplace("duration_ms", TelemetryValue(duration_ms));
  BaseProperties(props, true);
  backend_->CaptureFeatureUsed("rfc_call", std::move(props));
}

void ServerTelemetry::TrackException(const std::string& error_class,
                                     const std::string& operation) {
  if (!Gate()) return;
  TelemetryProperties props;
  props.emplace("feature", TelemetryValue(operation));
  // Exceptions bypass the sampling, hence false: no sample_rate is attached.
  BaseProperties(props, false);
  backend_->CaptureException(error_class, std::move(props));
}

void ServerTelemetry::Flush() {
  if (!Gate()) return;
  backend_->Flush();
}

}  // namespace quib_rev
