#include "telemetry/trickle_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "telemetry/tls_files.h"

namespace telemetry_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStep = std::chrono::milliseconds(500);
constexpr auto kLongest = std::chrono::seconds(30);

}  // namespace

TricklePeer::TricklePeer(Phase phase) : phase_(phase) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("trickle peer: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TricklePeer::~TricklePeer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string TricklePeer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TricklePeer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    if (trickle(fd)) ++closed_by_client_;
    ::close(fd);
    ++ended_;
  }
}

// Sends `bytes` one at a time, one per step, until they are gone, the client
// closed, the peer stops or kLongest passed. `send_one` sends one byte and
// returns false when the connection is gone. True when it was gone: a
// client that closes is seen at the latest two steps later, when a byte
// meets the reset its close answered the one before with.
template <typename SendOne>
bool trickle_bytes(const std::string& bytes, const std::atomic<bool>& stop, SendOne send_one) {
  const auto until = Clock::now() + kLongest;
  for (char c : bytes) {
    if (stop || Clock::now() >= until) return false;
    if (!send_one(c)) return true;
    std::this_thread::sleep_for(kStep);
  }
  return false;
}

bool TricklePeer::trickle(int fd) {
  if (phase_ == Phase::handshake) {
    // Read the ClientHello, then answer with the header of a 16 KiB
    // handshake record whose body never comes faster than a byte a step.
    char hello[4096];
    if (::recv(fd, hello, sizeof hello, 0) <= 0) return false;
    const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header) return false;
    return trickle_bytes(std::string(16384, '\x02'), stop_, [fd](char c) {
      return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1;
    });
  }
  // A real handshake with the test certificate, then the answer slowly.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, GetTlsFiles().server_cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, GetTlsFiles().server_key.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool closed = false;
  if (SSL_accept(ssl) == 1) {
    char request[65536];
    if (SSL_read(ssl, request, sizeof request) > 0) {
      closed = trickle_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", stop_,
                             [ssl](char c) { return SSL_write(ssl, &c, 1) == 1; });
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return closed;
}

}  // namespace telemetry_test
