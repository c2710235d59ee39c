/*
 * Starts a gateway simulator and the server under test as child processes and carries calls
 * between them. In both setups the gateway comes first, because the port it picks reaches the test
 * through a file and must be in the server's environment before the server starts. Interactive
 * calls then go out as JSON lines on the gateway's stdin and come back as lines on its stdout,
 * while a bench run reads its calls from a file. Teardown ends the server before the gateway.
 */
#include "serve/served.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace serve_test {

using namespace std::chrono_literals;

namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // Six characters and the terminating null fit.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// The database path lies in `dir` too, so servers given the same directory get the same database
// file.
Env quiet_server_env(const TempDir& dir) {
  return {{"CORVANE_DISABLE_TELEMETRY", "1"},
          {"QUIB_REV_NO_TELEMETRY", "1"},
          {"QUIB_REV_TELEMETRY_URL", "https://127.0.0.1:9"},
          {"HOME", dir.path()},
          {"USERPROFILE", dir.path()},
          {"XDG_CONFIG_HOME", dir.path()},
          {"QUIB_REV_LOG_COLOR", "never"},
          {"QUIB_REV_DB_PATH", dir.file("quib-rev.duckdb")}};
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// is closed without ever listening.
int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

GwsimBench::GwsimBench(const TempDir& dir, const std::string& calls_file, int registrations,
                       const std::vector<std::string>& gwsim_args, const Env& server_env,
                       const std::vector<std::string>& server_args) {
  const std::string port_file = dir.file("port");
  std::vector<std::string> gw = {build_dir() + "/gwsim", "bench", "--listen", "127.0.0.1:0",
                                 "--port-file", port_file, "--registrations",
                                 std::to_string(registrations), "--calls", calls_file};
  gw.insert(gw.end(), gwsim_args.begin(), gwsim_args.end());
  gateway = std::make_unique<Process>(gw, Env{});
  port = wait_for_port_file(port_file);
  // `server` stays null here, so callers check it or `port` before use.
  if (port.empty()) return;
  Env env = quiet_server_env(dir);
  env["QUIB_REV_GWHOST"] = "127.0.0.1";
  env["QUIB_REV_GWSERV"] = port;
  env["QUIB_REV_REG_COUNT"] = std::to_string(registrations);
  // Applied last, so a caller's value replaces a quiet default or a gateway setting of the same
  // name.
  for (const auto& [name, value] : server_env) env[name] = value;
  std::vector<std::string> argv = {build_dir() + "/quib_rev_server", "serve"};
  argv.insert(argv.end(), server_args.begin(), server_args.end());
  server = std::make_unique<Process>(argv, env);
}

std::string wait_for_port_file(const std::string& port_file) {
  std::string port;
  // Reopens the file on each try, since it may not exist yet: 1000 tries with 10 ms sleeps give
  // the limit of about 10 s.
  for (int i = 0; i < 1000 && port.empty(); ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) {
      port.clear();
      std::this_thread::sleep_for(10ms);
    }
  }
  return port;
}

Served::Served(int registrations, const Env& server_env,
               const std::vector<std::string>& server_args,
               const std::vector<std::string>& server_unset,
               const std::vector<std::string>& gateway_args) {
  const std::string port_file = dir_.file("gwsim.port");
  std::vector<std::string> gwsim = {build_dir() + "/gwsim", "--listen", "127.0.0.1:0", "--port-file",
                                    port_file, "--registrations", std::to_string(registrations),
                                    "--calls", "-", "--timeout", "60"};
  gwsim.insert(gwsim.end(), gateway_args.begin(), gateway_args.end());
  gateway_ = std::make_unique<Process>(gwsim, Env{});
  const std::string port = wait_for_port_file(port_file);
  if (port.empty()) throw std::runtime_error("gwsim wrote no port: " + gateway_->stderr_text());

  Env env = quiet_server_env(dir_);
  env["QUIB_REV_GWHOST"] = "127.0.0.1";
  env["QUIB_REV_GWSERV"] = port;
  env["QUIB_REV_REG_COUNT"] = std::to_string(registrations);
  env["QUIB_REV_PROGRAM_ID"] = "QUIB_TEST";
  for (const auto& [k, v] : server_env) env[k] = v;
  // Erasing covers only the variables set above; the names also go to Process for those the server
  // would inherit. Unsetting comes after the overrides, so a name in both lists ends up unset.
  for (const auto& name : server_unset) env.erase(name);
  std::vector<std::string> argv = {build_dir() + "/quib_rev_server", "serve"};
  argv.insert(argv.end(), server_args.begin(), server_args.end());
  server_ = std::make_unique<Process>(argv, env, server_unset);
  // A timeout doesn't throw: tests check listening() and can still read the server's stderr.
  listening_ = server_->wait_stderr("listening (Ctrl-C to stop)", 60s);
}

Served::~Served() {
  // SIGKILL needs no cooperation from the server, even one that hangs.
  if (server_ && server_->running()) stop(SIGKILL);
  if (gateway_) {
    // End of input tells the gateway that no more calls come; it has 20 s to exit before it is
    // killed.
    gateway_->close_stdin();
    if (!gateway_->wait(20s)) gateway_->signal(SIGKILL);
  }
}

void Served::send(const std::string& call) { gateway_->write_stdin(call + "\n"); }

// Takes the next unread line, so each send() needs its own answer() or a later call would read an
// earlier answer.
std::string Served::answer() {
  auto line = gateway_->read_stdout_line(600s);  // a guard against hanging, not a timing check
  if (!line) {
    throw std::runtime_error("no answer from gwsim; gwsim stderr: " + gateway_->stderr_text() +
                             "\nserver stderr: " + server_->stderr_text());
  }
  return *line;
}

std::string Served::call_line(const std::string& call) {
  send(call);
  return answer();
}

int Served::stop(int sig) {
  server_->signal(sig);
  auto rc = server_->wait(60s);
  return rc ? *rc : -1;
}

// Parameters keep their order, and values are always written as strings. For example, "F" with
// {"A", "1"} and export "B" gives {"fm":"F","params":{"A":"1"},"exports":["B"]}; empty lists give
// {} and [].
std::string call_json(const std::string& fm,
                      const std::vector<std::pair<std::string, std::string>>& params,
                      const std::vector<std::string>& exports) {
  std::string s = "{\"fm\":" + quote(fm) + ",\"params\":{";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) s += ",";
    s += quote(params[i].first) + ":" + quote(params[i].second);
  }
  s += "},\"exports\":[";
  for (std::size_t i = 0; i < exports.size(); ++i) {
    if (i > 0) s += ",";
    s += quote(exports[i]);
  }
  return s + "]}";
}

}  // namespace serve_test
