/*
 * Runs a server as a set of threads, each holding one gateway registration. launch_server starts
 * the workers and blocks on a ReportChannel until their first attempts are reported; one failure
 * there stops them all. After that each worker loops on its own: register, serve calls, and
 * register again when the connection fails. The workers share one handler and one ServerShared,
 * whose atomic running flag ends their loops and whose mutex guards the counts behind the server
 * state. stop_server clears that flag and joins the threads before their Worker objects are freed.
 */
#include "rfc/server/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace quib_proto {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

// Carries one report per worker from the workers to the launcher.
// Invariant: reports + (workers that ended without reporting) <= workers.
struct ReportChannel {
  std::mutex m;
  std::condition_variable cv;
  std::size_t reports = 0;
  std::size_t senders = 0;  // workers still holding their sending end
  std::optional<ProtoError> first_failure;

  void report(const ProtoError* failure) {
    std::lock_guard<std::mutex> lock(m);
    ++reports;
    // The error is copied, because the worker's own attempt is gone once its loop goes round.
    // Later failures are counted but not kept.
    if (failure != nullptr && !first_failure) first_failure = *failure;
    cv.notify_all();
  }
  void drop_sender() {
    std::lock_guard<std::mutex> lock(m);
    --senders;
    cv.notify_all();
  }
  // Waits until `workers` reports arrived or no sender is left.
  std::optional<ProtoError> wait(std::size_t workers) {
    std::unique_lock<std::mutex> lock(m);
    // The second condition keeps the launcher from waiting forever for a worker that ended without
    // a report.
    cv.wait(lock, [&] { return reports >= workers || senders == 0; });
    return first_failure;
  }
};

}  // namespace

void ServerShared::registered_first() {
  std::lock_guard<std::mutex> lock(state_mutex);
  ++up;
}

void ServerShared::registration_lost(const std::string& reason) {
  std::lock_guard<std::mutex> lock(state_mutex);
  --up;
  ++lost;
  // Only the first loss changes the state. With two workers lost, the listener hears of the first;
  // when one is back, lost is 1 and the state stays broken, and only the second return reports
  // running. The listener runs under the lock, so a slow one holds up other workers that lose or
  // regain a registration.
  if (state == ServerState::running) {
    state = ServerState::broken;
    if (listener) listener(ServerState::running, ServerState::broken, reason);
  }
}

void ServerShared::registration_back() {
  std::lock_guard<std::mutex> lock(state_mutex);
  ++up;
  --lost;
  if (state == ServerState::broken && lost == 0) {
    state = ServerState::running;
    if (listener) listener(ServerState::broken, ServerState::running, std::string());
  }
}

struct RunningServer::Worker {
  ServerConfig config;
  std::shared_ptr<CallHandler> handler;
  std::shared_ptr<ServerShared> shared;
  // Null once the first attempt has been reported; run() uses that to tell the first attempt from
  // later ones.
  std::shared_ptr<ReportChannel> channel;  // the sending end until reported
  pthread_t thread{};

  void run();
  void drop_sender() {
    if (channel) {
      channel->drop_sender();
      channel.reset();
    }
  }
  // Sleeps `pause`, waking early when the server stops.
  void pause(Duration pause) const {
    auto until = Clock::now() + pause;
    // Sleeping in slices of at most 20 ms bounds how long a stop waits for a pausing worker, even
    // when the pause itself is long.
    while (shared->running.load() && Clock::now() < until)
      std::this_thread::sleep_for(std::min<Duration>(std::chrono::milliseconds(20), until - Clock::now()));
  }
  CallOutcome handle(InboundCall& call) const;
  Expected<std::monostate, ProtoError> serve_connection(GatewayConnection& connection) const;
};

CallOutcome RunningServer::Worker::handle(InboundCall& call) const {
  // An exception that left the thread's entry function would end the process, so both kinds become
  // an ordinary answer to the caller.
  try {
    return (*handler)(call);
  } catch (const std::exception& e) {
    return AbapMessage{"SR", "023", "E", {e.what()}};
  } catch (...) {
    return AbapMessage{"SR", "023", "E", {"the call handler failed"}};
  }
}

Expected<std::monostate, ProtoError> RunningServer::Worker::serve_connection(GatewayConnection& c) const {
  const CallReadLimits limits{&shared->running, config.call_stall_limit, config.max_request_bytes};
  // Leaves with a value only when the server is stopping; each error return means the connection
  // can no longer be used and run() must replace it. A read time-out comes back to this test,
  // which is how an idle worker notices a stop.
  while (shared->running.load()) {
    auto call = read_inbound_call(c, limits);
    if (!call) {
      if (call.error().is_timeout()) continue;  // idle: keep the connection
      if (call.error().kind == ProtoError::Kind::RequestTooLarge) {
        if (shared->refused_listener) {
          const ProtoError& e = call.error();
          shared->refused_listener(RefusedCall{
              e.function_name, std::string(c.conversation_id.begin(), c.conversation_id.end()), e.size,
              e.limit});
        }
        // Read whole and dropped: the caller gets an error it can read, in
        // one message variable (ABAP shows 50 characters of each).
        auto sent = send_exception_reply(
            c, AbapMessage{"SR", "023", "E",
                           {"request exceeds the limit of " + std::to_string(call.error().limit) + " bytes"}});
        if (!sent) return unexpected(std::move(sent.error()));
        continue;
      }
      return unexpected(std::move(call.error()));
    }
    CallOutcome outcome = handle(*call);
    // A CallReply is sent with the names the caller requested; the other outcome goes out as an
    // exception. The handler may have moved parameter values out of the call, so only the
    // requested names are read here.
    auto sent = std::visit(
        [&](const auto& o) -> Expected<std::monostate, ProtoError> {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, CallReply>)
            return send_server_reply(c, call->requested, o.exports, o.tables);
          else
            return send_exception_reply(c, o);
        },
        outcome);
    if (!sent) return unexpected(std::move(sent.error()));
  }
  return std::monostate{};
}

void RunningServer::Worker::run() {
  std::optional<GatewayConnection> connection;
  bool ever_registered = false;  // later registrations count as "back"
  auto registered_at = Clock::now();
  while (true) {
    // The one place where a stop is carried out: serve_connection returns here with the connection
    // still open, and it is closed before the thread ends.
    if (!shared->running.load()) {
      if (connection) close_connection(*connection);
      drop_sender();
      return;
    }
    if (!connection) {
      auto attempt = register_at_gateway(config);
      if (channel) {  // the first attempt is reported
        channel->report(attempt ? nullptr : &attempt.error());
        drop_sender();
        if (!attempt) {
          // A refusal at the first attempt ends this worker, while other failures are retried.
          // Once the first attempt has been reported, a refusal is retried like any other failure.
          if (attempt.error().kind == ProtoError::Kind::GatewayRefused) return;
          pause(config.retry_pause);
          continue;
        }
      } else if (!attempt) {  // later failures are silent
        pause(config.retry_pause);
        continue;
      }
      connection.emplace(std::move(*attempt));
      registered_at = Clock::now();
      if (ever_registered) {
        shared->registration_back();
      } else {
        shared->registered_first();
        ever_registered = true;
      }
    }
    auto served = serve_connection(*connection);
    if (!served) {
      close_connection(*connection);
      connection.reset();
      // A connection that ends because of a stop is not counted as a loss, so the listener is not
      // told of one.
      if (shared->running.load()) shared->registration_lost(served.error().message());
      // A gateway that accepts and drops at once must not make this a tight
      // reconnect loop.
      if (Clock::now() - registered_at < config.retry_pause) pause(config.retry_pause);
    }
  }
}

namespace {

void* worker_main(void* arg) {
  auto* worker = static_cast<RunningServer::Worker*>(arg);
  worker->run();
  return nullptr;
}

// Starts `worker` on a new thread with a 2 MiB stack and SIGINT/SIGTERM/
// SIGHUP blocked, so that signals reach the main thread. Ends the process when no
// thread can be started.
void start_worker(RunningServer::Worker* worker) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  // A new thread inherits the mask of its creator. Blocking before pthread_create leaves no moment
  // in which the worker could take one of these signals; the caller's mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  int rc = pthread_create(&worker->thread, &attr, worker_main, worker);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) std::abort();
}

}  // namespace

ServerConfig default_server_config() { return ServerConfig{}; }

Expected<RunningServer, ProtoError> launch_server(const ServerConfig& config, std::uint64_t reg_count,
                                                  CallHandler handler, StateListener listener,
                                                  RefusedCallListener refused) {
  const std::size_t workers = reg_count == 0 ? 1 : std::size_t(reg_count);
  auto shared_handler = std::make_shared<CallHandler>(std::move(handler));
  auto channel = std::make_shared<ReportChannel>();
  // Set before any thread starts, since each worker subtracts itself from this count.
  channel->senders = workers;
  RunningServer server;
  server.shared_ = std::make_shared<ServerShared>();
  server.shared_->workers = workers;
  server.shared_->listener = std::move(listener);
  // The listeners are stored before the first worker starts because workers read them without
  // synchronising with this thread.
  server.shared_->refused_listener = std::move(refused);
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<RunningServer::Worker>();
    w->config = config;
    w->handler = shared_handler;
    w->shared = server.shared_;
    w->channel = channel;
    start_worker(w.get());
    // The thread keeps a raw pointer to the Worker. Growth of the vector moves only the owning
    // pointers, so that address stays valid.
    server.workers_.push_back(std::move(w));
  }
  std::optional<ProtoError> failure = channel->wait(workers);
  if (failure) {
    // Workers that did register are stopped too, so a failed launch leaves no thread behind.
    stop_server(std::move(server));
    return unexpected(std::move(*failure));
  }
  return server;
}

void stop_server(RunningServer&& server) {
  if (!server.shared_) return;
  // Cleared once for all workers before the first join, so they wind down side by side and the
  // wait is about that of the slowest, not the sum.
  server.shared_->running.store(false);
  for (auto& w : server.workers_) pthread_join(w->thread, nullptr);
  server.workers_.clear();
  // A null shared_ marks the server as stopped, which makes a second stop and the destructor do
  // nothing.
  server.shared_.reset();
}

RunningServer& RunningServer::operator=(RunningServer&& other) noexcept {
  if (this != &other) {
    // Overwriting workers_ without this would free Worker objects that running threads still use.
    if (shared_) stop_server(std::move(*this));
    workers_ = std::move(other.workers_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

RunningServer::~RunningServer() {
  if (shared_) stop_server(std::move(*this));
}

}  // namespace quib_proto
