/*
 * Runs a child process with its three standard streams on pipes, and provides scratch directories
 * and build paths for the tests. The constructor spawns the child and starts a thread that drains
 * standard error into a buffer guarded by `err_m_`. Standard output is read only when a caller
 * asks, through `out_buf_`, which both stdout readers share. The exit status is collected once by
 * wait() and kept in `exit_code_`, which also tells signal() and the destructor that the child is
 * gone.
 */
#include "serve/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

extern char** environ;

namespace serve_test {

namespace {

// Close-on-exec keeps the original descriptors out of the child; the dup2 copies on 0, 1 and 2
// survive. Otherwise the child would hold the write end of its own standard input and never see it
// end.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const Env& env,
                 const std::vector<std::string>& unset) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both `unset` and `env` ends up set, even to
  // an empty value.
  for (const auto& name : unset) merged.erase(name);
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once `env_strings` is complete, since a growing vector would move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child starts with default signal handling and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  sigaddset(&all, SIGINT);
  sigaddset(&all, SIGTERM);
  sigaddset(&all, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set would be ignored. Only the three signals in
  // `all` are reset; other dispositions are inherited as usual.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawnp(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed in this process, reads from `out_` and `err_` can reach end of
  // file once the child side has closed them.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // posix_spawnp returns the error number itself, so `rc` and not errno goes to strerror.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
  }
  // Started last, when `err_` is set. The blocking read runs without the lock, so stderr_text()
  // and wait_stderr() are not held up by a silent child.
  err_reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(err_m_);
      if (n <= 0) {
        err_done_ = true;
        err_cv_.notify_all();
        return;
      }
      err_buf_.append(buf, static_cast<std::size_t>(n));
      err_cv_.notify_all();
    }
  });
}

// The order matters: killing and reaping the child first closes its end of standard error, which
// lets the reader thread finish. `err_` is closed only after the join, so the thread never reads a
// closed or reused descriptor.
Process::~Process() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (in_ >= 0) ::close(in_);
  if (err_reader_.joinable()) err_reader_.join();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// A pipe may take only part of the text, so the loop goes on from `done` until all of it is
// written.
void Process::write_stdin(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to child failed");
    done += static_cast<std::size_t>(n);
  }
}

void Process::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Makes a second call, and the destructor's own close, do nothing.
  in_ = -1;
}

std::optional<std::string> Process::read_stdout_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a zero timeout. If one read brings "a\nb\nc", two calls return a and b, and c
    // stays buffered until its newline or read_stdout_all().
    const auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<std::size_t>(n));
  }
}

// Begins with whatever read_stdout_line() left in the buffer. On timeout it returns what has
// arrived so far, not an error.
std::string Process::read_stdout_all(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out_buf_.append(buf, static_cast<std::size_t>(n));
  }
  std::string all;
  all.swap(out_buf_);
  return all;
}

std::string Process::stderr_text() {
  std::lock_guard<std::mutex> lock(err_m_);
  return err_buf_;
}

bool Process::wait_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(err_m_);
  // The wait ends on the needle or on the end of the stream; the second search, still under the
  // lock, tells the two apart. Text is never dropped from the buffer, so a needle that came before
  // the call matches at once.
  return err_cv_.wait_for(lock, timeout, [&] {
    return err_buf_.find(needle) != std::string::npos || err_done_;
  }) && err_buf_.find(needle) != std::string::npos;
}

void Process::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, hence the check of
  // `exit_code_`.
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // waitpid can reap a child only once, so later calls answer from the stored code.
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 2 gives 2; death by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // Checked after waitpid, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quib_serve_XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is final only after it returns.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string build_dir() {
  const char* d = std::getenv("QUIB_REV_BUILD_DIR");
  return d != nullptr ? d : ".";
}

std::string source_dir() {
  const char* d = std::getenv("QUIB_REV_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

}  // namespace serve_test
