// Servers: RfcCreateServer, RfcAddServerStateChangedListener,
// RfcAddRefusedCallListener, RfcLaunchServer, RfcShutdownServer, RfcDestroyServer.
//
// Lock order: `servers` may be held while `installed_functions` is taken
// (RfcLaunchServer only); never the other way round. The workers and the
// dispatcher never take `servers`, so a failed launch can join its workers
// while holding it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rfc/api/dispatch.h"
#include "rfc/api/error_record.h"
#include "rfc/api/handle_registry.h"
#include "rfc/api/registries.h"
#include "rfc/api/rfc.h"
#include "rfc/api/sapuc_text.h"
#include "rfc/api/server_params.h"
#include "rfc/server/server.h"

using namespace quib_proto;

namespace {

constexpr std::uint64_t kFirstServerHandle = 0x91000000;

// A launched server is kept inside the launch result it came in and is never
// moved here: RunningServer's parts are complete only inside the runtime.
using LaunchResult = Expected<RunningServer, ProtoError>;
using Launched = std::unique_ptr<LaunchResult>;  // holds a RunningServer

// More parallel registrations than this are refused: each is a thread and a
// gateway connection.
constexpr std::uint64_t kMaxRegistrations = 64;

struct ServerEntry {
  ServerConfig config;
  std::uint64_t reg_count = 1;
  RfcServerStateChangeListener listener = nullptr;  // the last one added
  RfcRefusedCallListener refused_listener = nullptr;  // the last one added
  Launched running;  // null while not launched
};

// Hands the runtime's state changes to the API listener, the reason as a
// NUL-terminated SAP UC text valid during the call (null when there is none).
StateListener api_listener(RfcServerHandle server, RfcServerStateChangeListener listener) {
  if (listener == nullptr) return {};
  return [server, listener](ServerState old_state, ServerState new_state, const std::string& reason) {
    const std::u16string units = utf8_to_sapuc(reason);
    RfcServerStateChange change{static_cast<std::int32_t>(old_state), static_cast<std::int32_t>(new_state),
                                reason.empty() ? nullptr : reinterpret_cast<const SAP_UC*>(units.c_str())};
    listener(server, &change);
  };
}

// Hands the runtime's refused calls to the API listener, the texts as SAP UC.
RefusedCallListener api_refused_listener(RfcServerHandle server, RfcRefusedCallListener listener) {
  if (listener == nullptr) return {};
  return [server, listener](const RefusedCall& refused) {
    const std::u16string function = utf8_to_sapuc(refused.function_name);
    const std::u16string conversation = utf8_to_sapuc(refused.conversation_id);
    const RfcRefusedCall call{
        refused.function_name.empty() ? nullptr : reinterpret_cast<const SAP_UC*>(function.c_str()),
        reinterpret_cast<const SAP_UC*>(conversation.c_str()), refused.size, refused.limit};
    listener(server, &call);
  };
}

using ServerRegistry = HandleRegistry<RfcServerHandle, ServerEntry>;

ServerRegistry& servers() {
  static auto* registry = new ServerRegistry(kFirstServerHandle);
  return *registry;
}

// Sets one of a server's listeners (replacing the earlier one); it is heard
// from the next launch on. `api` names the call in the failure.
template <class Listener>
RfcRc set_listener(RfcServerHandle server, Listener ServerEntry::*field, Listener listener, const char* api,
                   RfcErrorInfo* error) noexcept {
  auto& reg = servers();
  std::lock_guard lock(reg.mutex);
  ServerEntry* entry = reg.find_locked(server);
  if (entry == nullptr) {
    return fail(error, RFC_INVALID_HANDLE, std::string(api) + " was given a handle no server answers to");
  }
  entry->*field = listener;
  return RFC_OK;
}

// Stops a launched server, if any; called without any registry lock except
// by a failed launch, which never gets here.
void stop_launched(Launched launched) {
  if (launched) stop_server(std::move(launched->value()));
}

}  // namespace

RfcServerHandle RfcCreateServer(const RfcConnectionParameter* params, std::uint32_t count,
                                RfcErrorInfo* error) noexcept {
  std::optional<ServerSettings> settings = server_settings_from(params, count);
  if (!settings) {
    fail(error, RFC_INVALID_PARAMETER, "RfcCreateServer needs a program_id");
    return 0;
  }
  if (settings->reg_count > kMaxRegistrations) {
    fail(error, RFC_INVALID_PARAMETER,
         "reg_count " + std::to_string(settings->reg_count) + " is above the limit of " +
             std::to_string(kMaxRegistrations) + " parallel registrations");
    return 0;
  }
  ServerEntry entry;
  entry.config = std::move(settings->config);
  entry.reg_count = settings->reg_count;

  auto& reg = servers();
  std::lock_guard lock(reg.mutex);
  return reg.issue_locked(std::move(entry));
}

RfcRc RfcAddServerStateChangedListener(RfcServerHandle server, RfcServerStateChangeListener listener,
                                       RfcErrorInfo* error) noexcept {
  return set_listener(server, &ServerEntry::listener, listener, "RfcAddServerStateChangedListener", error);
}

RfcRc RfcAddRefusedCallListener(RfcServerHandle server, RfcRefusedCallListener listener,
                                RfcErrorInfo* error) noexcept {
  return set_listener(server, &ServerEntry::refused_listener, listener, "RfcAddRefusedCallListener", error);
}

RfcRc RfcLaunchServer(RfcServerHandle server, RfcErrorInfo* error) noexcept {
  auto& reg = servers();
  // Held for the whole launch, until every worker has reported.
  std::lock_guard lock(reg.mutex);
  ServerEntry* entry = reg.find_locked(server);
  if (entry == nullptr) {
    return fail(error, RFC_INVALID_HANDLE, "RfcLaunchServer was given a handle no server answers to");
  }
  if (entry->running) return fail(error, RFC_ILLEGAL_STATE, "this server is already launched");
  bool any_installed;
  {
    auto& installed = installed_functions();
    std::lock_guard installed_lock(installed.mutex);
    any_installed = !installed.entries.empty();
  }
  if (!any_installed) {
    return fail(error, RFC_ILLEGAL_STATE,
                "no server function is installed; call RfcInstallServerFunction first");
  }
  // Constructed in place from the returned value, so it is never moved.
  Launched launched(new LaunchResult(launch_server(entry->config, entry->reg_count, CallHandler(dispatch_call_moving),
                                                       api_listener(server, entry->listener),
                                                       api_refused_listener(server, entry->refused_listener))));
  if (!launched->has_value()) {
    return fail(error, RFC_COMMUNICATION_FAILURE,
                "registering " + entry->config.program_id + ": " + launched->error().message());
  }
  entry->running = std::move(launched);
  return RFC_OK;
}

RfcRc RfcShutdownServer(RfcServerHandle server, std::uint32_t /*timeout*/, RfcErrorInfo* error) noexcept {
  Launched running;
  {
    auto& reg = servers();
    std::lock_guard lock(reg.mutex);
    ServerEntry* entry = reg.find_locked(server);
    if (entry == nullptr) {
      return fail(error, RFC_INVALID_HANDLE, "RfcShutdownServer was given a handle no server answers to");
    }
    running = std::move(entry->running);
  }
  stop_launched(std::move(running));
  return RFC_OK;
}

RfcRc RfcDestroyServer(RfcServerHandle server, RfcErrorInfo* error) noexcept {
  Launched running;
  {
    auto& reg = servers();
    std::lock_guard lock(reg.mutex);
    auto it = reg.entries.find(server);
    if (it == reg.entries.end()) {
      return fail(error, RFC_INVALID_HANDLE, "RfcDestroyServer was given a handle no server answers to");
    }
    running = std::move(it->second.running);
    reg.entries.erase(it);
  }
  stop_launched(std::move(running));
  return RFC_OK;
}
