/*
 * Opens and configures TCP sockets and moves bytes over them, turning failures into IoError
 * values. connect_with_timeout makes the socket non-blocking only while it connects, then hands it
 * back in blocking mode, so that the limits set by set_read_timeout and set_write_timeout govern
 * later reads and writes. read_some returns whatever one receive yields, while write_all loops
 * until its buffers are sent. The only state is in the descriptor, which the caller owns.
 */
#include "rfc/server/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace quib_proto {
namespace {

timeval to_timeval(Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // Durations below one microsecond, and negative ones, become 1. A duration of 1500 ms gives 1
  // second and 500000 microseconds.
  if (us <= 0) us = 1;  // 0 would mean "no time-out" to the socket layer
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Expected<std::monostate, IoError> set_timeout(int fd, int option, Duration timeout) {
  timeval tv = to_timeval(timeout);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return unexpected(IoError::from_errno(errno));
  return std::monostate{};
}

// Waits for a non-blocking connect on `fd` to finish within `timeout`.
Expected<std::monostate, IoError> finish_connect(int fd, Duration timeout) {
  // The deadline is fixed once, so interrupted or early waits do not extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than 1 ms counts as expired, and a zero
    // time-out fails without polling.
    if (left.count() <= 0) return unexpected(IoError{ETIMEDOUT, "connection timed out"});
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, int(std::min<long long>(left.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return unexpected(IoError::from_errno(errno));
    if (r == 0) continue;  // re-check the deadline
    // Writability only says that the attempt is over. SO_ERROR tells whether it succeeded: 0 means
    // connected, another value is the errno of the failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return unexpected(IoError::from_errno(errno));
    if (err != 0) return unexpected(IoError::from_errno(err));
    return std::monostate{};
  }
}

}  // namespace

Expected<int, IoError> connect_with_timeout(const std::string& host, std::uint16_t port, Duration timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // The lookup runs before the deadline is taken, so the time-out does not cover it.
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // A resolver failure carries the resolver's own text; "cannot resolve"
  // alone is for a lookup that succeeds with no address.
  if (rc != 0) return unexpected(IoError{0, "cannot resolve " + host + ":" + service + ": " + ::gai_strerror(rc)});
  if (found == nullptr) return unexpected(IoError{0, "cannot resolve " + host + ":" + service});
  // Only the first address is used.
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    // errno is saved first because the clean-up calls may change it.
    int err = errno;
    ::freeaddrinfo(found);
    return unexpected(IoError::from_errno(err));
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int c = ::connect(fd, found->ai_addr, found->ai_addrlen);
  int err = c == 0 ? 0 : errno;
  ::freeaddrinfo(found);
  // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the connect also goes
  // on in the background, and calling it again would fail, so both cases wait in finish_connect.
  if (c != 0 && err != EINPROGRESS && err != EINTR) {
    ::close(fd);
    return unexpected(IoError::from_errno(err));
  }
  if (c != 0) {
    auto done = finish_connect(fd, timeout);
    if (!done) {
      ::close(fd);
      return unexpected(done.error());
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Expected<std::monostate, IoError> set_read_timeout(int fd, Duration timeout) { return set_timeout(fd, SO_RCVTIMEO, timeout); }
Expected<std::monostate, IoError> set_write_timeout(int fd, Duration timeout) { return set_timeout(fd, SO_SNDTIMEO, timeout); }

Expected<std::monostate, IoError> set_no_delay(int fd) {
  // Turns off Nagle's algorithm, so small writes are not held back to be joined with later ones.
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return unexpected(IoError::from_errno(errno));
  return std::monostate{};
}

Expected<std::uint32_t, IoError> local_ipv4(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return unexpected(IoError::from_errno(errno));
  // sockaddr_storage has room for either family. An IPv6 socket reports 0, the value
  // build_registration_packet expects for it.
  if (addr.ss_family != AF_INET) return std::uint32_t{0};
  return ntohl(reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr);
}

Expected<std::size_t, IoError> read_some(int fd, std::uint8_t* data, std::size_t size) {
  while (true) {
    // size must be above zero, since an empty receive also returns 0 and would look like a closed
    // peer. An expired read time-out arrives as an errno and is returned as an error.
    ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    return unexpected(IoError::from_errno(errno));
  }
}

Expected<std::monostate, IoError> write_all(int fd, struct iovec* iov, std::size_t count) {
  // On an error some bytes may already be sent and the caller is not told how many, so the message
  // cannot simply be repeated on the same connection.
  while (count > 0) {
    // Empty buffers are skipped so that each send has at least one byte to offer; a result of 0
    // below then really means no progress.
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    // The system rejects a longer array, so the remainder waits for the next round.
    msg.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would end the process by default.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(IoError::from_errno(errno));
    if (n == 0) return unexpected(IoError{0, "the socket accepted no bytes"});
    // Step over what was written.
    std::size_t done = std::size_t(n);
    // With buffers of 10, 20 and 5 bytes and 15 written, the first is passed, done drops to 5, and
    // the second is moved on by 5 with 15 bytes left.
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return std::monostate{};
}

}  // namespace quib_proto
