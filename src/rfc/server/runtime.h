// The threads behind a launched server: one registration worker per gateway
// registration, each registering, serving the calls of its connection one at
// a time and registering again when the connection ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rfc/server/config.h"
#include "rfc/server/error.h"
#include "rfc/server/exchange.h"
#include "rfc/wire/expected.h"

namespace quib_proto {

// Answers one decoded call. One handler object is shared by all workers of a
// server and called on several threads at once, so it must be thread-safe.
// A handler that throws gets the call answered with an ABAP message of class
// "SR", number "023", type "E" carrying the exception's text. The handler
// may take the parameters' values out of the call (a large payload is then
// moved, not copied); the runtime uses only the requested names afterwards.
using CallHandler = std::function<CallOutcome(InboundCall&)>;

// The state of a launched server as a whole: running while every
// registration is up, broken while at least one is lost.
enum class ServerState : std::int32_t { running = 2, broken = 3 };

// Told of every change of the server's state, on the worker thread that
// caused it: running to broken when the first registration is lost (with the
// reason its connection ended), broken to running when the last lost one is
// back. Failed attempts to register again change nothing, so they are not
// reported. Calls are serialised and must not block for long.
using StateListener =
    std::function<void(ServerState old_state, ServerState new_state, const std::string& reason)>;

// A call the runtime answered itself, before any handler ran: its request
// message was larger than the server accepts (it was read to its end and
// answered with an ABAP message of class "SR", number "023").
struct RefusedCall {
  std::string function_name;    // as the request names it; empty when its start does not show it
  std::string conversation_id;  // the APPC conversation's 8 characters
  std::uint64_t size = 0;       // bytes of the request message
  std::uint64_t limit = 0;      // the most accepted
};

// Told of every refused call, on the worker thread that refused it, before
// the answer is sent. Called on several threads at once; must not block.
using RefusedCallListener = std::function<void(const RefusedCall&)>;

// Shared by the launcher and every worker of one server.
struct ServerShared {
  std::atomic<bool> running{true};

  // Registration bookkeeping behind the state; up <= workers.
  std::mutex state_mutex;
  std::size_t workers = 0;
  std::size_t up = 0;
  std::size_t lost = 0;  // registrations lost and not yet back
  ServerState state = ServerState::running;
  StateListener listener;
  RefusedCallListener refused_listener;

  // A worker registered for the first time.
  void registered_first();
  // A worker's connection ended while the server runs.
  void registration_lost(const std::string& reason);
  // A worker registered again after a loss.
  void registration_back();
};

// What launch_server hands out and stop_server consumes.
class RunningServer {
 public:
  RunningServer() = default;
  RunningServer(RunningServer&&) noexcept = default;
  // Stops the server this one held before taking over `other`.
  RunningServer& operator=(RunningServer&& other) noexcept;
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  // A RunningServer that was not stopped is stopped here.
  ~RunningServer();

  std::size_t worker_count() const { return workers_.size(); }

  struct Worker;  // one registration worker; defined with the runtime

 private:
  friend Expected<RunningServer, ProtoError> launch_server(const ServerConfig&, std::uint64_t, CallHandler,
                                                           StateListener, RefusedCallListener);
  friend void stop_server(RunningServer&&);
  std::vector<std::unique_ptr<Worker>> workers_;  // in start order
  std::shared_ptr<ServerShared> shared_;
};

// Starts max(reg_count, 1) workers and waits until each has reported its
// first registration. On any failure every worker is stopped and joined and
// the first failure to arrive is returned. `listener`, when set, hears the state changes afterwards,
// `refused`, when set, the calls refused for their size.
Expected<RunningServer, ProtoError> launch_server(const ServerConfig& config, std::uint64_t reg_count,
                                                  CallHandler handler, StateListener listener = {},
                                                  RefusedCallListener refused = {});

// Clears the running flag and joins the workers in start order. Closes no
// connection from outside: each worker sees the flag at its next loop head
// (an idle one within io_timeout) and closes its own connection.
void stop_server(RunningServer&& server);

}  // namespace quib_proto
