// A loopback TLS peer that trickles: it accepts connections and sends one
// byte every 500 ms, either inside the TLS handshake (the header of a large
// handshake record, then its body byte by byte) or after a real handshake
// with the test certificate (the HTTP answer byte by byte). Each connection
// is trickled for at most 30 s, so a client without a deadline of its own
// still ends, just late.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace telemetry_test {

class TricklePeer {
 public:
  enum class Phase { handshake, answer };
  explicit TricklePeer(Phase phase);
  ~TricklePeer();
  TricklePeer(const TricklePeer&) = delete;
  TricklePeer& operator=(const TricklePeer&) = delete;

  // https://127.0.0.1:<port>
  std::string url() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Connections the peer is done with, and of those the ones that the
  // client closed while the peer still had bytes to trickle (rather than
  // the peer sending its last byte or giving up after 30 s).
  int ended() const { return ended_.load(); }
  int closed_by_client() const { return closed_by_client_.load(); }

 private:
  void serve();
  // True when the client closed the connection first.
  bool trickle(int fd);

  Phase phase_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::atomic<int> closed_by_client_{0};
  std::thread thread_;
};

}  // namespace telemetry_test
