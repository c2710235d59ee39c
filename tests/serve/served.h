// The gateway simulator and the real server binary wired together on a
// loopback port, for end-to-end calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serve/json_lite.h"
#include "serve/process.h"

namespace serve_test {

// Environment every server of these tests gets: no telemetry leaves the
// machine (the only address named is a closed loopback port), no banner
// state in the user's folder.
Env quiet_server_env(const TempDir& dir);

// A loopback port on which nothing listens.
int closed_loopback_port();

// The port gwsim writes to `port_file` once it listens, read as text; waits
// up to about 10 s and gives "" when none came.
std::string wait_for_port_file(const std::string& port_file);

class Served {
 public:
  // Starts gwsim waiting for `registrations`, then quib_rev_server against it
  // with that many registrations, and waits until the server listens. The
  // variables named in `server_unset` are removed from the server's
  // environment (the quiet defaults and the inherited ones alike);
  // `gateway_args` are added to gwsim's.
  explicit Served(int registrations = 2, const Env& server_env = {},
                  const std::vector<std::string>& server_args = {},
                  const std::vector<std::string>& server_unset = {},
                  const std::vector<std::string>& gateway_args = {});
  ~Served();

  // Sends one call line and returns the simulator's answer line.
  std::string call_line(const std::string& call);
  Json call(const std::string& call) { return parse_json(call_line(call)); }

  // Sends the call without waiting for its answer.
  void send(const std::string& call);
  std::string answer();

  Process& server() { return *server_; }
  Process& gateway() { return *gateway_; }
  const TempDir& dir() const { return dir_; }
  bool listening() const { return listening_; }

  // Signals the server and returns its exit code (-1 when it did not end).
  int stop(int sig);

 private:
  TempDir dir_;
  std::unique_ptr<Process> gateway_;
  std::unique_ptr<Process> server_;
  bool listening_ = false;
};

// gwsim in bench mode sending the calls of `calls_file` over
// `registrations` (`gwsim_args` adds --repeat, --warmup, --timeout and the
// like), and quib_rev_server registered against it with the quiet
// environment changed by `server_env`. `server` is null when gwsim wrote no
// port.
struct GwsimBench {
  GwsimBench(const TempDir& dir, const std::string& calls_file, int registrations,
             const std::vector<std::string>& gwsim_args, const Env& server_env = {},
             const std::vector<std::string>& server_args = {});
  std::string port;
  std::unique_ptr<Process> gateway;
  std::unique_ptr<Process> server;
};

// A call line for gwsim: function module, STRING imports, exports to print.
std::string call_json(const std::string& fm,
                      const std::vector<std::pair<std::string, std::string>>& params,
                      const std::vector<std::string>& exports);

}  // namespace serve_test
