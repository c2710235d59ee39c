// The serve command: start-up, the wait for SIGINT/SIGTERM/SIGHUP (or the
// stop of the database after an I/O failure or an invalidation) and the
// shut-down,
// in a fixed order around the engine, the RFC server and telemetry.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/numeric_settings.h"
#include "engine/engine.h"
#include "functions/functions.h"
#include "rfc/api/rfc.h"
#include "log/log.h"
#include "shell/shell.h"
#include "shell/telemetry_hooks.h"

namespace quib_rev {

namespace {

// 1 from process start; cleared only by the stop-signal handler.
std::atomic<int> server_running{1};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be signal-safe");

void handle_stop_signal(int) { server_running.store(0); }

// The library reports a change of the server as a whole, once per change:
// broken when the first gateway registration is lost, running again when
// every lost one is back; the retries in between are not reported.
void on_server_state_change(RfcServerHandle, const RfcServerStateChange* change) {
  if (change == nullptr || change->new_state == change->old_state) return;
  Logger& log = Logger::instance();
  log.log(LogLevel::debug, "server", "state change",
          {LogField("old", std::int64_t{change->old_state}),
           LogField("new", std::int64_t{change->new_state})});
  if (change->new_state == RFC_SERVER_BROKEN) {
    log.log(LogLevel::warn, "server", "gateway registration lost, registering again",
            {LogField("reason", from_sapuc(change->reason))});
  } else if (change->new_state == RFC_SERVER_RUNNING && change->old_state == RFC_SERVER_BROKEN) {
    log.log(LogLevel::info, "server", "gateway registration back");
  }
}

// A request larger than the library accepts never reaches a handler: the
// library answers it itself, and this line is what the log keeps of it.
void on_refused_call(RfcServerHandle, const RfcRefusedCall* call) {
  if (call == nullptr) return;
  Logger::instance().log(
      LogLevel::warn, "rfc", "request refused: larger than the limit",
      {LogField("bytes", static_cast<std::int64_t>(call->request_bytes)),
       LogField("limit", static_cast<std::int64_t>(call->limit_bytes)),
       LogField("function", from_sapuc(call->function_name)),
       LogField("conversation", from_sapuc(call->conversation_id))});
}

// SIGHUP (a closed terminal, a supervisor) stops the server like SIGTERM.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A write to a connection its peer or a deadline has closed (a telemetry
// post cut by its time-out, where OpenSSL still sends an alert, a gateway
// gone away) must fail with EPIPE where it happens, never end the process.
void ignore_broken_pipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = handle_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) sigaction(signal, &sa, nullptr);
}

// While blocked on the main thread, every thread started meanwhile (engine,
// telemetry, registration workers) inherits the block, so the stop signals
// reach only the main thread once it unblocks them.
void set_stop_signals_blocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// How long a shut-down lets DuckDB work run on before it interrupts it.
constexpr std::chrono::seconds kStopGrace{10};
// How long DuckDB connections may stay open once interrupted before the
// shut-down stops waiting for them: work blocked in a system call (a read
// of a pipe nobody writes) never sees an interruption.
constexpr std::chrono::seconds kInterruptBound{10};

// A failure that ends serve with the fatal line but without the request to
// report it: its cause lies outside the program (the settings, the disk, a
// statement that cannot be stopped, a database DuckDB invalidated, a
// gateway that cannot be reached). The line says what happened; a remedy,
// when there is one, follows it as a line of its own ("-> ...").
class NotReportedFailure : public std::runtime_error {
 public:
  explicit NotReportedFailure(const std::string& what, std::string remedy = std::string())
      : std::runtime_error(what), remedy_(std::move(remedy)) {}
  const std::string& remedy() const { return remedy_; }

 private:
  std::string remedy_;
};

// The fatal line of a failure the operator mends, and what to do about it.
void log_not_reported(const std::string& what, const std::string& remedy) {
  Logger& log = Logger::instance();
  log.log(LogLevel::error, "server", "fatal", {LogField("error", what)});
  if (!remedy.empty()) log.log(LogLevel::error, "server", "-> " + remedy);
}

// Where the boot SQL came from, as the remedy of a failing one names it.
std::string boot_sql_source(const CommandLineOptions& o) {
  if (o.init_file_given) return "--init-file " + o.init_file;
  if (o.init_sql_given) return "--init-sql";
  return "QUIB_REV_DUCKDB_INIT";
}

// Ends the process at once with exit code 1 after a shut-down gave up on the
// DuckDB work still running: what still runs is logged, then the fatal line.
// Nothing more is written to the database; every committed transaction is in
// its file or its write-ahead log, which the next start reads.
[[noreturn]] void give_up_on_running_work(std::size_t open_connections) {
  Logger& log = Logger::instance();
  log.log(LogLevel::warn, "server", "giving up on the work still running",
          {LogField("calls", running_calls_text()),
           LogField("duckdb_connections", static_cast<std::int64_t>(open_connections))});
  log.log(LogLevel::error, "server", "fatal",
          {LogField("error", "the shut-down stopped waiting for DuckDB work that did not end " +
                                 std::to_string(kInterruptBound.count()) +
                                 " s after its interruption; committed data is kept in the "
                                 "database file and its write-ahead log")});
  std::fflush(stderr);
  ::_exit(1);
}

// From its start until it ends (after the engine is released): after the
// grace period it interrupts the DuckDB work still running, and keeps doing
// so every 50 ms, because DuckDB forgets an interruption when a connection
// starts its next statement (a call that waited for a lock, a cursor's next
// page). When DuckDB connections are still open kInterruptBound after that,
// it gives up on them and ends the process (give_up_on_running_work).
class WorkInterrupter {
 public:
  WorkInterrupter() : thread_([this] { run(); }) {}
  ~WorkInterrupter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  WorkInterrupter(const WorkInterrupter&) = delete;
  WorkInterrupter& operator=(const WorkInterrupter&) = delete;

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, kStopGrace, [this] { return done_; })) return;
    Logger::instance().log(LogLevel::warn, "server", "interrupting the DuckDB work still running",
                           {LogField("grace_seconds", std::int64_t{kStopGrace.count()})});
    // Since when connections have been open without a break; a moment
    // without any (the engine's own release, which writes its checkpoint
    // without one) starts the count again.
    Clock::time_point open_since = Clock::now();
    while (!done_) {
      lock.unlock();
      const std::size_t open = interrupt_engine_work();
      lock.lock();
      if (done_) return;
      if (open == 0) {
        open_since = Clock::now();
      } else if (Clock::now() - open_since >= kInterruptBound) {
        give_up_on_running_work(open);
      }
      changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

// The boot SQL: --init-file (whole content, binary), else --init-sql, else
// empty (the engine then reads QUIB_REV_DUCKDB_INIT). Empty optional when
// the file cannot be read.
std::optional<std::string> read_init_sql(const CommandLineOptions& o) {
  if (o.init_file_given) {
    const int fd = ::open(o.init_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        content.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {  // a directory, an I/O error
        ::close(fd);
        return std::nullopt;
      }
    }
    ::close(fd);
    return content;
  }
  if (o.init_sql_given) return o.init_sql;
  return std::string();
}

// Waits for a stop signal or the stop of the database (an I/O failure of
// its file, an invalidation by DuckDB); returns the stop's text, empty
// after a signal.
std::string wait_for_stop() {
  while (server_running.load() != 0) {
    std::string stopped = engine_stopped();
    if (!stopped.empty()) return stopped;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(500));
  }
  return std::string();
}

// Starts the quack endpoint; a failure is logged and serving goes on.
// Returns whether it started.
bool start_quack_endpoint(const ServeSettings& s) {
  Logger& log = Logger::instance();
  try {
    const bool allow_other_host = quack_allows_other_host(s.quack_listen);
    const std::string connect = engine_start_quack(s.quack_listen, allow_other_host, s.quack_token);
    log.log(LogLevel::info, "quack", "network server started",
            {LogField("listen", s.quack_listen),
             LogField("allow_other_host", allow_other_host ? "true" : "false", false),
             LogField("token_source", s.quack_token.empty() ? "generated" : "supplied (redacted)"),
             LogField("connect", redact_token(connect, s.quack_token))});
    return true;
  } catch (const std::exception& e) {
    log.log(LogLevel::error, "quack", "failed to start (continuing without it)",
            {LogField("listen", s.quack_listen), LogField("error", e.what())});
    return false;
  }
}

// Everything from the engine to the end of the shut-down; standard
// exceptions leave to the fatal handler of run_serve.
int serve_until_stopped(const ServeSettings& s) {
  Logger& log = Logger::instance();
  install_server_functions(s.db_path, s.init_sql);

  // The UTF-16 texts live until the server is destroyed.
  const std::vector<SAP_UC> names[4] = {to_sapuc("program_id"), to_sapuc("gwhost"),
                                        to_sapuc("gwserv"), to_sapuc("reg_count")};
  const std::vector<SAP_UC> values[4] = {to_sapuc(s.program_id), to_sapuc(s.gwhost),
                                         to_sapuc(s.gwserv), to_sapuc(s.reg_count)};
  RfcConnectionParameter params[4];
  for (int i = 0; i < 4; ++i) params[i] = {names[i].data(), values[i].data()};

  RfcErrorInfo info{};
  const RfcServerHandle server = RfcCreateServer(params, 4, &info);
  if (server == 0) {
    // The connection settings themselves are refused (a registration count
    // above the limit): a fault of the configuration.
    if (info.code == RFC_INVALID_PARAMETER) {
      throw NotReportedFailure("RfcCreateServer: " + format_rfc_error(info));
    }
    throw_rfc_error("RfcCreateServer", info);
  }
  RfcAddServerStateChangedListener(server, on_server_state_change, &info);
  RfcAddRefusedCallListener(server, on_refused_call, &info);
  if (const RfcRc rc = RfcLaunchServer(server, &info); rc != RFC_OK) {
    // The destroy leaves the record untouched on success: it still holds
    // the launch error.
    RfcDestroyServer(server, &info);
    // A registration the gateway did not take (none listens at the address,
    // it refused the program ID) is a matter of the settings or the gateway.
    if (rc == RFC_COMMUNICATION_FAILURE) {
      throw NotReportedFailure(
          "RfcLaunchServer: " + format_rfc_error(info),
          "Check that a gateway listens at " + s.gwhost + ":" + s.gwserv +
              " (QUIB_REV_GWHOST, QUIB_REV_GWSERV), that this host reaches it (`quib-rev "
              "doctor` checks) and that it lets program ID " + s.program_id +
              " register (reginfo), then start the server again.");
    }
    throw_rfc_error("RfcLaunchServer", info);
  }
  log.log(LogLevel::info, "server", "listening (Ctrl-C to stop)",
          {LogField("program_id", s.program_id), LogField("gwhost", s.gwhost),
           LogField("gwserv", s.gwserv)});
  shell_telemetry_server_started(s.quack_enabled, reg_count_for_telemetry(s.reg_count));

  bool quack_started = false;
  if (s.quack_enabled) quack_started = start_quack_endpoint(s);

  set_stop_signals_blocked(false);
  std::string stopped = wait_for_stop();

  log.log(LogLevel::info, "server", "shutting down");
  WorkInterrupter interrupter;  // ends after the engine is released
  if (quack_started) {
    try {
      engine_stop_quack(s.quack_listen);
    } catch (const std::exception& e) {
      log.log(LogLevel::warn, "quack", "stop failed", {LogField("error", e.what())});
    }
  }
  shell_telemetry_flush();
  RfcErrorInfo ignored{};
  RfcShutdownServer(server, 5, &ignored);
  RfcDestroyServer(server, &ignored);
  // The calls are over: a failure that came with the stop signal, or while
  // the last calls ended, is known now, and it ends the process as one.
  if (stopped.empty()) stopped = engine_stopped();
  reset_engine();
  // A database that stopped is not reopened here: the process ends through
  // the fatal handler (exit code 1) so that a supervisor starts it again,
  // which reads every committed row from the file.
  if (!stopped.empty()) throw NotReportedFailure(stopped);
  return 0;
}

}  // namespace

int run_serve(const CommandLineOptions& options) {
  Logger& log = Logger::instance();
  ignore_broken_pipes();  // before the banner, whose event may start a post
  shell_show_banner();
  log.log(LogLevel::info, "startup", "Feedback, bugs and stars: " + shell_repo_url());
  install_stop_handlers();
  set_stop_signals_blocked(true);

  ServeSettings settings = resolve_serve_settings(options);
  // A numeric setting with a value that is not accepted ends serve here,
  // like a bad command line, before anything is opened.
  const std::vector<RejectedSetting> rejected = rejected_numeric_settings();
  for (const RejectedSetting& r : rejected) {
    log.log(LogLevel::error, "server", "setting not accepted",
            {LogField("setting", r.name), LogField("value", r.value),
             LogField("accepted", r.accepted)});
  }
  if (!rejected.empty()) return 2;
  std::optional<std::string> init_sql = read_init_sql(options);
  if (!init_sql) {
    log.log(LogLevel::error, "server", "cannot read --init-file",
            {LogField("path", options.init_file)});
    return 1;
  }
  settings.init_sql = std::move(*init_sql);

  shell_telemetry_start(options.no_telemetry);

  try {
    return serve_until_stopped(settings);
  } catch (const DatabaseOpenError& e) {
    // The settings name a database that cannot be opened: nothing to report.
    log.log(LogLevel::error, "server", "fatal", {LogField("error", e.what())});
    return 1;
  } catch (const BootSqlError& e) {
    log_not_reported(e.what(), "Correct the boot SQL (" + boot_sql_source(options) +
                                   ") and start the server again.");
    return 1;
  } catch (const NotReportedFailure& e) {
    log_not_reported(e.what(), e.remedy());
    return 1;
  } catch (const std::exception& e) {
    log.log(LogLevel::error, "server", "fatal", {LogField("error", e.what())});
    log.log(LogLevel::error, "server", shell_report_hint());
    return 1;
  }
}

}  // namespace quib_rev
