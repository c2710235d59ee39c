// Child processes for the end-to-end tests: spawned with posix_spawnp (argv,
// no shell), standard input as a pipe, standard output read line by line,
// standard error collected by a reader thread so the child never blocks on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace serve_test {

using Env = std::map<std::string, std::string>;

class Process {
 public:
  // Starts `argv` with the current environment changed by `env` (an empty
  // value removes the variable when `unset` names it).
  Process(const std::vector<std::string>& argv, const Env& env,
          const std::vector<std::string>& unset = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running() const { return pid_ > 0 && !exit_code_; }
  pid_t pid() const { return pid_; }

  void write_stdin(const std::string& text);
  void close_stdin();
  // One line of standard output without its newline; empty optional at the
  // end of output or after `timeout`.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);
  // Everything written to standard output until it is closed.
  std::string read_stdout_all(std::chrono::milliseconds timeout);

  // Standard error so far.
  std::string stderr_text();
  // Waits until standard error contains `needle` (true) or the child's
  // standard error ends or `timeout` passes (false).
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout);

  void signal(int sig);
  // The exit code (128 + signal for a killed child); empty after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::optional<int> exit_code_;

  std::mutex err_m_;
  std::condition_variable err_cv_;
  std::string err_buf_;
  bool err_done_ = false;
  std::thread err_reader_;
};

// A fresh, empty temporary directory removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string build_dir();
std::string source_dir();

}  // namespace serve_test
