// Starts the gateway simulator (<build>/gwsim) as a child process on an
// ephemeral loopback port, for tests that need a gateway to register at.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gateway_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GwsimProcess {
 public:
  // `args` follow "--listen 127.0.0.1:0 --port-file F". Standard output and
  // error go to files; standard input is a pipe kept open until close_stdin.
  explicit GwsimProcess(std::vector<std::string> args) {
    const char* build = std::getenv("QUIB_REV_BUILD_DIR");
    std::string exe = std::string(build ? build : ".") + "/gwsim";
    char tmpl[] = "/tmp/gwsim-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::vector<std::string> argv = {exe, "--listen", "127.0.0.1:0", "--port-file", dir_ + "/port"};
    argv.insert(argv.end(), args.begin(), args.end());
    // gwsim's own wait for the registrations and each answer: time a loaded
    // machine has, unless the test sets its own.
    if (std::find(args.begin(), args.end(), "--timeout") == args.end()) {
      argv.insert(argv.end(), {"--timeout", "120"});
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int in_pipe[2];
    if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    stdin_ = in_pipe[1];
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
    for (int i = 0; i < 6000 && port_ == 0; ++i) {
      std::string p = read_file(dir_ + "/port");
      if (!p.empty()) port_ = std::stoi(p);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("gwsim did not start: " + err());
  }
  ~GwsimProcess() {
    close_stdin();
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  int port() const { return port_; }
  std::string service() const { return std::to_string(port_); }
  std::string out() const { return read_file(dir_ + "/out"); }
  std::string err() const { return read_file(dir_ + "/err"); }
  std::string dir() const { return dir_; }

  void write_stdin(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write to gwsim failed");
      done += std::size_t(n);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Waits until standard error contains `text` (at most ~60 s, a guard
  // against hanging).
  bool wait_err(const std::string& text, int count = 1) const {
    for (int i = 0; i < 6000; ++i) {
      std::string e = err();
      int seen = 0;
      for (std::size_t at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The exit code once the process ended (SIGTERM first when `terminate`).
  int wait(bool terminate = false) {
    if (exited_) return status_;
    if (terminate) kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  bool exited_ = false;
  int status_ = -1;
  std::string dir_;
};

}  // namespace gateway_test
