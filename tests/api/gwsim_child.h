// Runs the gateway simulator (<build dir>/gwsim) as a child process on an
// ephemeral loopback port for end-to-end tests of the RFC API.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace api_test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GwsimChild {
 public:
  // Starts "gwsim --listen 127.0.0.1:0 --port-file F" plus `args`; `calls`,
  // when not empty, is written to a file passed as --calls.
  GwsimChild(std::vector<std::string> args, const std::string& calls = "") {
    const char* build = std::getenv("QUIB_REV_BUILD_DIR");
    std::string exe = std::string(build ? build : ".") + "/gwsim";
    char tmpl[] = "/tmp/api-gwsim-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::vector<std::string> argv = {exe, "--listen", "127.0.0.1:0", "--port-file", dir_ + "/port"};
    if (!calls.empty()) {
      std::ofstream(dir_ + "/calls") << calls;
      argv.push_back("--calls");
      argv.push_back(dir_ + "/calls");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
    // The port file appears once the simulator listens (renamed into place).
    for (int i = 0; i < 2000 && port_ == 0; ++i) {
      std::string p = slurp(dir_ + "/port");
      if (!p.empty()) {
        port_ = std::stoi(p);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (port_ == 0) throw std::runtime_error("gwsim did not start: " + err());
  }
  GwsimChild(const GwsimChild&) = delete;
  GwsimChild& operator=(const GwsimChild&) = delete;
  ~GwsimChild() {
    if (!exited_) wait(true);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::u16string service() const {
    std::string s = std::to_string(port_);
    return std::u16string(s.begin(), s.end());
  }
  std::string out() const { return slurp(dir_ + "/out"); }
  std::string err() const { return slurp(dir_ + "/err"); }

  // Waits for the exit (sending SIGTERM first when `terminate`); returns the
  // exit code.
  int wait(bool terminate = false) {
    if (exited_) return status_;
    if (terminate) ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool exited_ = false;
  int status_ = -1;
  std::string dir_;
};

// Number of threads of this process.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace api_test
