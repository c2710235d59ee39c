// A small tmpfs file system mounted in a fresh folder for one test, to run
// code against a full disk. Needs root; available() is false (with the
// reason) otherwise. Unmounted and removed when the object ends, also when
// the test fails.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quib_test {

class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& size) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("quib_tmpfs_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    if (::geteuid() != 0) {
      reason_ = "needs root to mount a tmpfs";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::string options = "size=" + size;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      reason_ = std::string("mount of a tmpfs failed: ") + std::strerror(errno);
      std::filesystem::remove(dir_, ec);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    std::error_code ec;
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir_, ec);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool available() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // Writes 'name' until the file system is full; returns the bytes written.
  std::size_t fill(const std::string& name) const {
    const int fd = ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const std::vector<char> block(64 * 1024, 'x');
    std::size_t written = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // ENOSPC: full
      }
    }
    ::close(fd);
    return written;
  }
  void remove(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(file(name), ec);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace quib_test
