/*
 * Turns usage calls into events that carry the machine's identity and common properties, and
 * queues them for a background worker. The capture functions build an event, and SubmitEvent
 * completes it, adds it to the pending list and schedules a send. Group calls also record
 * membership that later events carry. Flush waits for the worker for a limited time, while
 * Shutdown closes the client permanently and drops what is left. The shared instance is shut down
 * by an exit handler.
 */
#include "telemetry/client.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <ctime>

#include "telemetry/identity.h"
#include "telemetry/json.h"

namespace quib_rev {
namespace {

// The platform texts of this build.
constexpr const char* kOs = "linux";
constexpr const char* kArch = "amd64";
constexpr const char* kPlatform = "linux_amd64";

// Sets `name` unless the map has it already.
void AddMissing(TelemetryProperties& props, const std::string& name, TelemetryValue value) {
  props.try_emplace(name, std::move(value));
}

void CutStrings(TelemetryProperties& props) {
  for (auto& entry : props) {
    // Only plain strings are shortened; a cut through serialized JSON would leave it malformed.
    if (entry.second.type == TelemetryValueType::String) CutText(entry.second.text);
  }
}

}  // namespace

void CutText(std::string& text) {
  if (text.size() <= kMaxTextBytes) return;
  // text[cut] is the first byte to be dropped and exists because the text is longer than the
  // limit. If it continues a character, the cut moves back to that character's start: a two-byte
  // character at offsets 511 and 512 gives a cut at 511.
  std::size_t cut = kMaxTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
}

std::string CurrentTimestampUtc() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local structure, whereas gmtime shares a static one that concurrent
  // captures could overwrite.
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%FT%TZ", &utc);
  return buf;
}

bool ComputeCi() {
  static const char* const kVars[] = {"CI",        "GITHUB_ACTIONS",   "GITLAB_CI", "BUILDKITE",
                                      "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD",  "CIRCLECI"};
  for (const char* name : kVars) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string value = v;
    // A variable that says "false" or "0" does not end the search; a later one can still report
    // CI.
    if (value != "false" && value != "0") return true;
  }
  return false;
}

bool DetectCi() {
  // -1 means not yet computed, 0 no and 1 yes. Threads racing on the first call may each compute
  // the answer, but none waits for another.
  static std::atomic<int> cached{-1};
  int known = cached.load();
  if (known >= 0) return known == 1;
  int computed = ComputeCi() ? 1 : 0;
  cached.exchange(computed);
  return computed == 1;
}

TelemetryClient* CreateTelemetryClient() {
  OPENSSL_init_ssl(0, nullptr);
  // Constructing one HTTP client before the exit handler is registered makes
  // the HTTP and TLS libraries set up their own process-wide state first, so
  // that state is torn down only after the handler has joined the worker.
  try {
    httplib::Client warm_up(TelemetryBaseUrlSetting());
  } catch (...) {
    // An unusable address is refused again, silently, at send time.
  }
  auto* client = new TelemetryClient();
  // Exit handlers run in reverse order of registration, so this one must be registered after the
  // library set-up above in order to run before its cleanup.
  std::atexit(ShutdownTelemetryAtExit);
  return client;
}

void ShutdownTelemetryAtExit() { TelemetryClient::Instance().Shutdown(); }

TelemetryClient& TelemetryClient::Instance() {
  static TelemetryClient* client = CreateTelemetryClient();
  return *client;
}

TelemetryClient::TelemetryClient()
    : TelemetryClient(TelemetryApiKeySetting(), TelemetryBaseUrlSetting()) {}

TelemetryClient::TelemetryClient(std::string key, std::string url)
    : api_key(std::move(key)), base_url(std::move(url)) {}

TelemetryClient::~TelemetryClient() { Shutdown(); }

bool TelemetryClient::IsEnabled() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return enabled.load() && !shut_down;
}

void TelemetryClient::SetDuckDbVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  duckdb_version = version;
}

void TelemetryClient::SetProductInfo(const std::string& name, const std::string& version,
                                     const std::string& edition) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  product = name;
  product_version = version;
  product_edition = edition;
}

void TelemetryClient::Capture(const std::string& event, TelemetryProperties properties) {
  // Testing the switch first means a disabled client does not even look up the identity.
  if (!enabled.load()) return;  // the map is consumed either way
  TelemetryEvent e;
  e.event = event;
  e.distinct_id = GetIdentity().distinct_id;
  e.properties = std::move(properties);
  SubmitEvent(std::move(e));
}

void TelemetryClient::CaptureFeatureUsed(const std::string& feature,
                                         TelemetryProperties properties) {
  // The argument replaces a "feature" entry the caller may have put in the map.
  properties.insert_or_assign("feature", TelemetryValue(feature));
  Capture("feature_used", std::move(properties));
}

void TelemetryClient::CaptureException(const std::string& error_class,
                                       TelemetryProperties properties) {
  properties.insert_or_assign("error_class", TelemetryValue(error_class));
  std::string quoted = JsonQuote(error_class);
  // The class serves as both type and value, so "IOError" yields one entry naming it twice.
  // AddMissing keeps a list the caller supplied.
  AddMissing(properties, "$exception_list",
             MakeRawJsonValue("[{\"type\":" + quoted + ",\"value\":" + quoted + "}]"));
  std::string product_name;
  {
    // The name is copied and the lock released before Capture, because BuildBaseProperties takes
    // the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> lock(settings_mutex);
    product_name = product;
  }
  if (!product_name.empty()) {
    // Product "quib-rev" with class "IOError" gives "quib-rev/IOError"; while no product name is
    // set, no fingerprint is added here.
    AddMissing(properties, "$exception_fingerprint", TelemetryValue(product_name + "/" + error_class));
  }
  Capture("$exception", std::move(properties));
}

void TelemetryClient::GroupIdentify(const std::string& group_type, const std::string& group_key,
                                    TelemetryProperties properties) {
  // The strings are cut now because they are later serialized into a single raw value.
  CutStrings(properties);
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    groups[group_type] = group_key;  // recorded even while switched off
  }
  if (!enabled.load()) return;
  bool is_new;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    // The separator keeps pairs distinct that would otherwise join to the same text, such as "a"
    // with "bc" and "ab" with "c".
    std::string pair = group_type + '\x1f' + group_key;
    if (identified_groups.size() < kMaxIdentifiedGroups) {
      is_new = identified_groups.insert(std::move(pair)).second;
    } else {
      // Once the set is full it is only read: a pair it already holds stays quiet, while an
      // unknown one is announced on every call because it cannot be remembered.
      is_new = identified_groups.count(pair) == 0;
    }
  }
  if (!is_new) return;
  TelemetryProperties announce;
  announce.emplace("$group_type", TelemetryValue(group_type));
  announce.emplace("$group_key", TelemetryValue(group_key));
  announce.emplace("$group_set", MakeRawJsonValue(SerializeProperties(properties)));
  Capture("$groupidentify", std::move(announce));
}

void TelemetryClient::SubmitEvent(TelemetryEvent event) {
  // The event is in the pending list before the send is scheduled, so the worker can find it.
  EnqueueEvent(EnrichEvent(event));
  ScheduleSend();
}

TelemetryEvent TelemetryClient::EnrichEvent(const TelemetryEvent& event) {
  TelemetryEvent out = event;
  if (out.timestamp.empty()) out.timestamp = CurrentTimestampUtc();
  for (auto& [name, value] : BuildBaseProperties()) {
    // try_emplace lets properties given with the event win over the common ones.
    out.properties.try_emplace(name, std::move(value));
  }
  // Cutting after the merge applies the length limit to the common properties too.
  CutStrings(out.properties);
  return out;
}

void TelemetryClient::EnqueueEvent(TelemetryEvent event) {
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    // The switch is tested again under the lock because Shutdown may have run since Capture
    // looked. Without this, EnsureTaskQueue could create a new queue after Shutdown took the old
    // one.
    if (shut_down || !enabled.load()) return;
    EnsureTaskQueue();
  }
  std::lock_guard<std::mutex> lock(events_mutex);
  // At the limit the new event is dropped and the older ones are kept.
  if (pending.size() < kMaxPendingEvents) pending.push_back(std::move(event));
}

TelemetryProperties TelemetryClient::BuildBaseProperties() {
  // Identity and CI state are obtained before settings_mutex is taken, so other threads are not
  // held up meanwhile.
  const TelemetryIdentity& identity = GetIdentity();
  bool is_ci = DetectCi();
  TelemetryProperties props;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    if (!groups.empty()) {
      std::string json = "{";
      for (const auto& [type, key] : groups) {
        // A length above 1 means an entry already follows the brace, so a comma is due. Two groups
        // give {"account":"A1","deployment":"D7"}, in the map's key order.
        if (json.size() > 1) json += ',';
        json += JsonQuote(type);
        json += ':';
        json += JsonQuote(key);
      }
      json += '}';
      props.emplace("$groups", MakeRawJsonValue(std::move(json)));
    }
    props.emplace("duckdb_version",
                  TelemetryValue(duckdb_version.empty() ? std::string("unknown") : duckdb_version));
    props.emplace("product", TelemetryValue(product));
    props.emplace("product_edition",
                  TelemetryValue(product_edition.empty() ? std::string("oss") : product_edition));
    props.emplace("product_version", TelemetryValue(product_version));
  }
  // The property is added only with the value false; in other cases it is left out rather than
  // sent as true.
  if (identity.identity_source == "ephemeral" || is_ci) {
    props.emplace("$process_person_profile", MakeBoolValue(false));
  }
  props.emplace("$session_id", TelemetryValue(GetSessionId()));
  props.emplace("arch", TelemetryValue(kArch));
  props.emplace("identity_source", TelemetryValue(identity.identity_source));
  props.emplace("is_ci", MakeBoolValue(is_ci));
  props.emplace("is_container", MakeBoolValue(false));
  props.emplace("os", TelemetryValue(kOs));
  props.emplace("platform", TelemetryValue(kPlatform));
  props.emplace("telemetry_schema", MakeInt64Value(2));
  return props;
}

void TelemetryClient::EnsureTaskQueue() {
  if (!task_queue) task_queue = std::make_shared<duckdb::TelemetryTaskQueue<int>>();
}

void TelemetryClient::Flush() {
  if (IsEnabled()) {
    ScheduleSend();
    std::shared_ptr<duckdb::TelemetryTaskQueue<int>> queue;
    {
      std::lock_guard<std::mutex> lock(settings_mutex);
      // The copied pointer keeps the queue alive if Shutdown releases the member meanwhile, and
      // lets the wait run without the lock that captures need.
      queue = task_queue;
    }
    if (queue) queue->WaitUntilIdle(3000);
    return;
  }
  std::lock_guard<std::mutex> lock(events_mutex);
  pending.clear();
  send_scheduled = false;
}

void TelemetryClient::Shutdown() {
  std::shared_ptr<duckdb::TelemetryTaskQueue<int>> queue;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    shut_down = true;
    enabled.exchange(false);
    // Setting shut_down and taking the queue under one lock leaves no gap for EnqueueEvent to
    // create another. A repeated call finds no queue and skips the waiting, which matters because
    // the destructor calls this again.
    queue = std::move(task_queue);
    task_queue.reset();
  }
  if (queue) {
    // A send in progress stops after its current post (it sees shut_down);
    // that post gets the same 3 s as a flush, then its connection is closed.
    queue->WaitUntilIdle(3000);
    // Abort comes after the grace period and before Stop, which joins the worker and could
    // otherwise wait on a stalled post.
    post_abort.Abort();
    queue->Stop();
  }
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    pending.clear();
    send_scheduled = false;
  }
  queue.reset();
}

}  // namespace quib_rev
