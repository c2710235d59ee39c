// The threads behind a launched server: one registration worker per gateway
// registration, each registering, serving the calls of its connection one at
// a time and registering again when the connection ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rfc/server/config.h"
#include "rfc/server/error.h"
#include "rfc/server/exchange.h"
#include "rfc/wire/expected.h"

namespace quib_proto {

// Answers one decoded call. One handler object is shared by all workers of a
// server and called on several threads at once, so it must be thread-safe.
// A handler that throws gets the call answered with an ABAP message of class
// "SR", number "023", type "E" carrying the exception's text.
using CallHandler = std::function<CallOutcome(const InboundCall&)>;

// Shared by the launcher and every worker of one server.
struct ServerShared {
  std::atomic<bool> running{true};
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
  friend Expected<RunningServer, ProtoError> launch_server(const ServerConfig&, std::uint64_t, CallHandler);
  friend void stop_server(RunningServer&&);
  std::vector<std::unique_ptr<Worker>> workers_;  // in start order
  std::shared_ptr<ServerShared> shared_;
};

// Starts max(reg_count, 1) workers and waits until each has reported its
// first registration. On any failure every worker is stopped and joined and
// the first failure to arrive is returned.
Expected<RunningServer, ProtoError> launch_server(const ServerConfig& config, std::uint64_t reg_count,
                                                  CallHandler handler);

// Clears the running flag and joins the workers in start order. Closes no
// connection from outside: each worker sees the flag at its next loop head
// (an idle one within io_timeout) and closes its own connection.
void stop_server(RunningServer&& server);

}  // namespace quib_proto
